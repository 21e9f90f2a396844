#include "acquisition/frame_grabber.h"

#include <gtest/gtest.h>

#include "acquisition/acq_test_fixture.h"

namespace {

// What the CAN operations were asked to do.
struct CanCalls {
  int agc_stops = 0;
  err_code_t agc_result = 0;
  std::vector<float> dd_writes;
  std::vector<int> align;
  std::vector<double> syncgen;
  err_code_t syncgen_result = 0;
};
CanCalls g_can;

void record_can_ops() {
  g_can = CanCalls{};
  pl_can_ops.agc_stop = [](sys_info_t*) -> err_code_t {
    ++g_can.agc_stops;
    return g_can.agc_result;
  };
  pl_can_ops.dd_target_velocity = [](sys_info_t*) { return 29.5f; };
  pl_can_ops.write_zoom_dd_target_vel = [](float v) -> err_code_t {
    g_can.dd_writes.push_back(v);
    sysInfo[0].lastZoomDdVel = v;
    return 0;
  };
  pl_can_ops.set_align_illumination_diode = [](int on) -> err_code_t {
    g_can.align.push_back(on);
    return 0;
  };
  pl_can_ops.write_syncgen = [](double rate) -> err_code_t {
    g_can.syncgen.push_back(rate);
    return g_can.syncgen_result;
  };
}

class FrameGrabberTest : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    MsgCapture quiet;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
    record_can_ops();
    sim_acq::clear_records();
  }
};

}  // namespace

TEST_F(FrameGrabberTest, TheOpenCameraAndModeChangeNothing) {
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_EQ(g_can.agc_stops, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(FrameGrabberTest, AnotherModeOfTheOpenCameraClosesAndReopens) {
  si->liveAcqActive = 1;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(g_can.agc_stops, 1);
  EXPECT_EQ(sim_acq::calls(),
            (std::vector<std::string>{"AcquireStop()", "CloseDevice()", "SetCurrentInputMode(1101)",
                                      "GetCurrentInputDevice()", "GetCurrentInputMode()",
                                      "OpenDevice()", "AcqDeviceSet(\"TRIGGER MODE\", 1)"}));
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_EQ(si->openCamera, 1100);
  EXPECT_EQ(si->openMode, 1101);
  // Without opening, the device stays closed.
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 0), 0);
  EXPECT_EQ(si->openMode, 0);
  EXPECT_FALSE(sim_acq::state().open);
}

TEST_F(FrameGrabberTest, AnotherCameraSelectsItsOwnDevice) {
  si->avFlag = 0;
  EXPECT_EQ(pl_device_setup(si, 2100, 2101, 1), 0);
  EXPECT_EQ(si->curAcqDevice, 2000);
  EXPECT_EQ(si->openCamera, 2100);
  EXPECT_EQ(si->openMode, 2101);
  sim_acq::state_t st = sim_acq::state();
  EXPECT_EQ(st.device, 2000);
  EXPECT_TRUE(st.open);
  // And back: the first device is selected again.
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(si->curAcqDevice, 1000);
  EXPECT_EQ(sim_acq::state().device, 1000);
}

TEST_F(FrameGrabberTest, FailuresPrintTheirStepAndTheMappedError) {
  struct Case {
    const char* name;
    int camera, mode;
    const char* entry;
    int error;
    err_code_t code;
    const char* messages;  // without stamps
  } cases[] = {
      {"unknown camera", 4242, 1, nullptr, 0, ERR_INVALID_PARAM,
       "pl_device_setup: could not set the selected acquisition device\n"
       "pl_device_setup: ERR_INVALID_PARAM\n"},
      {"device", 2100, 2101, "SetCurrentAcqDevice", 5, ERR_ACQ_DEVICE_BUSY,
       "pl_device_setup: could not set the selected acquisition device\n"
       "Acq Error: Device Busy\n"
       "pl_device_setup: ERR_ACQ_DEVICE_BUSY\n"},
      {"camera", 2100, 2101, "SetCurrentInputDevice", 0, ERR_INVALID_PARAM,
       "pl_device_setup: could not set the selected input device\n"
       "pl_device_setup: ERR_INVALID_PARAM\n"},
      {"mode of another camera", 2100, 9999, nullptr, 0, ERR_ACQ_INVALID_MODE,
       "pl_device_setup: could not set the selected input mode\n"
       "Acq Error: Invalid Device Mode Specified\n"
       "pl_device_setup: ERR_ACQ_INVALID_MODE\n"},
      {"close", 1100, 1101, "CloseDevice", 6, ERR_ACQ_DEVICE_CLOSE,
       "pl_device_setup: could not close the device\n"
       "Acq Error: Device Closed\n"
       "pl_device_setup: ERR_ACQ_DEVICE_CLOSE\n"},
      {"mode", 1100, 1101, "SetCurrentInputMode", 10, ERR_ACQ_INVALID_MODE,
       "pl_device_setup: error setting selected input mode\n"
       "Acq Error: Invalid Device Mode Specified\n"
       "pl_device_setup: ERR_ACQ_INVALID_MODE\n"},
      {"open", 1100, 1101, "OpenDevice", 0, ERR_INVALID_PARAM,
       "pl_device_open: Could not open the device in the selected mode\n"
       "pl_device_setup: ERR_INVALID_PARAM\n"},
      {"trigger", 1100, 1101, "AcqDeviceSet", 12, ERR_ACQ_CMD,
       "pl_set_trig: error setting trigger mode = 1\n"
       "Acq Error: Invalid Parameter\n"
       "pl_device_setup: ERR_ACQ_CMD\n"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (c.entry != nullptr) sim_acq::inject(c.entry, c.error);
    MsgCapture msgs;
    EXPECT_EQ(pl_device_setup(si, c.camera, c.mode, 1), c.code) << c.name;
    EXPECT_EQ(unstamped(msgs.text()), c.messages) << c.name;
  }
}

TEST_F(FrameGrabberTest, WithoutTheLibraryNothingIsCalled) {
  acq_mgrclose(si);
  sim_acq::clear_records();
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(msgs.text(),
            "pl_device_setup: DLL handle invalid\npl_device_setup: ERR_ACQ_DEVICE_CLOSE\n");
  EXPECT_TRUE(sim_acq::calls().empty());
}

TEST_F(FrameGrabberTest, GainThreadErrorEndsTheChange) {
  g_can.agc_result = ERR_INVALID_PARAM;
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), ERR_INVALID_PARAM);
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_EQ(si->openMode, 1102);
}

TEST_F(FrameGrabberTest, DiffuserDiskVelocityIsWrittenWhenItChanges) {
  si->nodePresent[PL_NODE_ZOOM_DD] = 1;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // same velocity: not written again
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // nothing changed
  EXPECT_EQ(g_can.dd_writes, std::vector<float>{29.5f});
  EXPECT_TRUE(g_can.align.empty());
}

TEST_F(FrameGrabberTest, AlignIlluminationFollowsTheCameraInUseOnSystems30And32) {
  for (SYS_TYPE type : {SYS_PRELL_CAN, SYS_YBLORRCAN}) {
    si->sysType = type;
    g_can.align.clear();
    si->avFlag = 0;
    EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // even when nothing changes
    si->avFlag = 1;
    EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
    EXPECT_EQ(g_can.align, (std::vector<int>{1, 0})) << type;
  }
}

TEST_F(FrameGrabberTest, LiveUpdateTouchesOnlyTheGeometry) {
  si->hPeriod = 1;
  si->vPeriod = 2;
  si->frameRate = 3;
  si->integPeriod = 4;
  si->liveSubsample = 2;
  ASSERT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(pl_update_sysinfo(si, 1), 0);
  EXPECT_EQ(si->liveSize[0], 640);
  EXPECT_EQ(si->liveSize[1], 480);
  EXPECT_EQ(si->displayOffset[0], (1024 - 320) / 2);
  EXPECT_EQ(si->displayOffset[1], (768 - 240) / 2);
  EXPECT_EQ(si->hPeriod, 1);
  EXPECT_EQ(si->vPeriod, 2);
  EXPECT_EQ(si->frameRate, 3);
  EXPECT_EQ(si->integPeriod, 4);
}

TEST_F(FrameGrabberTest, MeasurementUpdateReadsTimingAndSetsTheSyncGenerator) {
  si->instrBdType = BD_CAN;
  si->instrOn = 1;
  si->modeIntegMs[0] = 21;
  // Mode B: 30 Hz, interlaced, no scales; the rate changed from the 60 Hz of start-up.
  EXPECT_EQ(pl_update_sysinfo(si, 0), 0);
  EXPECT_EQ(si->frameRate, 30.0);
  EXPECT_EQ(si->interlaced, 1);
  EXPECT_EQ(si->measSize[0], 648);
  EXPECT_EQ(si->integPeriod, 21.0);
  EXPECT_EQ(g_can.syncgen, std::vector<double>{30.0});
  // An unchanged rate is not sent again.
  EXPECT_EQ(pl_update_sysinfo(si, 0), 0);
  EXPECT_EQ(g_can.syncgen.size(), 1u);

  struct Case {
    err_code_t result;
    err_code_t expect;
    const char* message;
  } cases[] = {
      {ERR_CAN_NOT_CONNECTED, 0, ""},
      {ERR_INVALID_PARAM, ERR_INVALID_PARAM,
       "pl_update_sysinfo: error writing sync gen rate: ERR_INVALID_PARAM\n"},
  };
  for (const Case& c : cases) {
    si->frameRate = 0;
    g_can.syncgen_result = c.result;
    MsgCapture msgs;
    EXPECT_EQ(pl_update_sysinfo(si, 0), c.expect);
    EXPECT_EQ(msgs.text(), c.message);
  }
}

TEST_F(FrameGrabberTest, SmdCameraTakesTheRateOfItsMeasurementMode) {
  si->cameraType = CAM_SMD4M15;
  si->modeDataRate[si->measModeIndex] = 15;
  si->instrBdType = BD_CAN;
  si->instrOn = 1;
  EXPECT_EQ(pl_update_sysinfo(si, 0), 0);
  EXPECT_EQ(si->frameRate, 15.0);
  EXPECT_TRUE(g_can.syncgen.empty());
}

TEST_F(FrameGrabberTest, InterlaceThatDoesNotAnswerCountsAsProgressive) {
  ASSERT_EQ(pl_device_setup(si, 2100, 2101, 1), 0);
  MsgCapture msgs;
  EXPECT_EQ(pl_interlaced(), 0);
  EXPECT_EQ(msgs.text(), "pl_interlaced: error querying interlaced, default to non-interlaced\n");
}

TEST_F(FrameGrabberTest, OpeningNeedsACameraAndAMode) {
  acq_lib.CloseDevice();
  si->openCamera = si->openMode = 0;
  ASSERT_EQ(acq_lib.SetCurrentAcqDevice(2000), 1);  // camera and mode none
  MsgCapture msgs;
  EXPECT_EQ(pl_device_open(si), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(msgs.text(), "pl_device_open: Error opening device\n");
}

TEST_F(FrameGrabberTest, WithoutTheCanModulesSystems30And32StillStart) {
  pl_can_ops = pl_can_ops_default;
  acq_mgrclose(si);
  g_test_sys_type = SYS_PRELL_CAN;
  MsgCapture msgs;
  EXPECT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
}
