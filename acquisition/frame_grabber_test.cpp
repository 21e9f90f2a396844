/*
 * Checks how camera and mode changes, mode set-up, measurement and camera selection and the
 * camera-rate output behave, using a simulated acquisition library and, for the most part,
 * recording doubles for the CAN operations. A fixture starts the library, installs the doubles and
 * hands over the system record si; a test then alters fields of si, calls one of the pl_ functions
 * and compares its result with si, the recorded library calls, the CAN log and the printed
 * messages. The library simulation, pl_can_ops, g_can and pl_last_rate_code are shared global
 * state, so the fixtures reset what they use, and tests clear the records again before a step
 * whose calls they compare exactly.
 */
#include "acquisition/frame_grabber.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <memory>

#include "acquisition/acq_test_fixture.h"
#include "instrument/can/can_info.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "tests/support/virtual_time.h"

namespace {

// The table as the library fills it; the fixtures replace it with doubles. It holds only
// function addresses, so it is initialised before this copy is made.
const pl_can_ops_t kInstrumentOps = pl_can_ops;

// What the CAN operations were asked to do.
struct CanCalls {
  int agc_stops = 0;
  err_code_t agc_result = 0;
  std::vector<float> dd_writes;
  std::vector<int> align;
  std::vector<double> syncgen;
  err_code_t syncgen_result = 0;
  std::vector<int> suspends;  // 1 suspend, 0 resume, in call order
  err_code_t suspend_result = 0;
  std::vector<int> digitalout;
};
// Global because the entries of pl_can_ops are plain function addresses: a lambda that captured a
// local log could not be stored there.
CanCalls g_can;

// Empties the log and then overwrites the seven table entries whose use the tests observe; other
// entries keep what the table held. The results start at 0, so a test that wants a CAN failure
// must set its result field after this has run.
void record_can_ops() {
  g_can = CanCalls{};
  pl_can_ops.agc_stop = [](sys_info_t*) -> err_code_t {
    ++g_can.agc_stops;
    return g_can.agc_result;
  };
  // A fixed velocity makes each mode ask for the same disk speed. 29.5 has an exact binary form,
  // so the tests can compare the logged float for equality.
  pl_can_ops.dd_target_velocity = [](sys_info_t*) { return 29.5f; };
  pl_can_ops.write_zoom_dd_target_vel = [](sys_info_t* si, float v) -> err_code_t {
    g_can.dd_writes.push_back(v);
    // The write must also reach the system record, not just the log, so that code comparing a new
    // target with lastZoomDdVel finds the velocity already set.
    si->lastZoomDdVel = v;
    return 0;
  };
  pl_can_ops.set_align_illumination_diode = [](sys_info_t*, int on) -> err_code_t {
    g_can.align.push_back(on);
    return 0;
  };
  pl_can_ops.write_syncgen = [](sys_info_t*, double rate) -> err_code_t {
    g_can.syncgen.push_back(rate);
    return g_can.syncgen_result;
  };
  pl_can_ops.agc_suspend = [](sys_info_t*, int suspend) -> err_code_t {
    g_can.suspends.push_back(suspend);
    // A resume succeeds even when suspend_result holds an error, so a test can refuse the suspend
    // without also disturbing the resume that ends a normal change.
    return suspend != 0 ? g_can.suspend_result : 0;
  };
  pl_can_ops.bridge_write_digitalout = [](sys_info_t*, std::uint8_t code) -> err_code_t {
    g_can.digitalout.push_back(code);
    return 0;
  };
}

// Each test begins with the library started by acq_mgrinit and mode 1102 of camera 1100 open. Ids
// are built from device, camera and mode: 1102 is device 1, camera 1, mode 2, and 2101 is device
// 2, camera 1, mode 1.
class FrameGrabberTest : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    // Start-up messages are swallowed here and shown only if acq_mgrinit fails.
    MsgCapture quiet;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
    // Recording starts after start-up: this call empties the CAN log and the next one empties the
    // library log, so the exact call lists in the tests hold only what the tests themselves cause.
    record_can_ops();
    sim_acq::clear_records();
  }
};

}  // namespace

// Start-up left exactly this camera and mode open, so the call must return before it stops the
// gain thread or touches the library.
TEST_F(FrameGrabberTest, TheOpenCameraAndModeChangeNothing) {
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_EQ(g_can.agc_stops, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(FrameGrabberTest, AnotherModeOfTheOpenCameraClosesAndReopens) {
  // Set to 1 beforehand so that the 0 checked below can only come from closing the device.
  si->liveAcqActive = 1;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(g_can.agc_stops, 1);
  // The order matters: acquisition stops before the device closes, the new mode is selected while
  // it is closed, and the current device and mode are read back just before opening. The trigger
  // mode is set last, on the open device.
  EXPECT_EQ(sim_acq::calls(),
            (std::vector<std::string>{"AcquireStop()", "CloseDevice()", "SetCurrentInputMode(1101)",
                                      "GetCurrentInputDevice()", "GetCurrentInputMode()",
                                      "OpenDevice()", "AcqDeviceSet(\"TRIGGER MODE\", 1)"}));
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_EQ(si->openCamera, 1100);
  EXPECT_EQ(si->openMode, 1101);
  // Without opening, the device stays closed.
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 0), 0);
  // openMode 0 means no mode is open. The new mode 1102 must not be stored here, or a later
  // request for it would look like one that changes nothing.
  EXPECT_EQ(si->openMode, 0);
  EXPECT_FALSE(sim_acq::state().open);
}

TEST_F(FrameGrabberTest, AnotherCameraSelectsItsOwnDevice) {
  si->avFlag = 0;
  EXPECT_EQ(pl_device_setup(si, 2100, 2101, 1), 0);
  // The device id follows from the camera id: camera 2100 belongs to device 2000. The caller
  // passes just the camera and mode, and the set-up has to switch the library to the device that
  // owns them.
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

// Walks through the steps of a change in the order they run and makes each fail in turn, checking
// that the message names the step and that the library's error number becomes the matching
// err_code_t.
TEST_F(FrameGrabberTest, FailuresPrintTheirStepAndTheMappedError) {
  // entry names the library call to fail, or is null where the ids themselves are bad. error is
  // what the library then reports: 5 becomes ERR_ACQ_DEVICE_BUSY and prints an "Acq Error" line,
  // while 0 means the library has no explanation, so that line is missing and the code falls back
  // to ERR_INVALID_PARAM.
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
    // A failed change can leave the device closed or another one selected, so each case restarts
    // the fixture by hand. The calls stay balanced: the framework's own SetUp came before the
    // first TearDown, and its TearDown follows the last SetUp.
    TearDown();
    SetUp();
    // Injected after SetUp, because start-up uses the library too and could otherwise consume the
    // fault.
    if (c.entry != nullptr) sim_acq::inject(c.entry, c.error);
    MsgCapture msgs;
    EXPECT_EQ(pl_device_setup(si, c.camera, c.mode, 1), c.code) << c.name;
    EXPECT_EQ(unstamped(msgs.text()), c.messages) << c.name;
  }
}

TEST_F(FrameGrabberTest, WithoutTheLibraryNothingIsCalled) {
  acq_mgrclose(si);
  // Drops the calls made while closing, so that the empty list checked below speaks for
  // pl_device_setup alone.
  sim_acq::clear_records();
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(msgs.text(),
            "pl_device_setup: DLL handle invalid\npl_device_setup: ERR_ACQ_DEVICE_CLOSE\n");
  EXPECT_TRUE(sim_acq::calls().empty());
}

// The gain thread is stopped before the first library call. If that fails the change is given up
// with its error, and the old mode 1102 is still open and still recorded.
TEST_F(FrameGrabberTest, GainThreadErrorEndsTheChange) {
  g_can.agc_result = ERR_INVALID_PARAM;
  MsgCapture msgs;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), ERR_INVALID_PARAM);
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_EQ(si->openMode, 1102);
}

TEST_F(FrameGrabberTest, DiffuserDiskVelocityIsWrittenWhenItChanges) {
  // Marks the diffuser disk node as fitted, so that its velocity is part of a mode change.
  si->nodePresent[PL_NODE_ZOOM_DD] = 1;
  EXPECT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // same velocity: not written again
  EXPECT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // nothing changed
  // Two real changes, 1102 to 1101 and back, give one write: the double reports 29.5 for both, and
  // after the first write lastZoomDdVel already holds it.
  EXPECT_EQ(g_can.dd_writes, std::vector<float>{29.5f});
  EXPECT_TRUE(g_can.align.empty());
}

// The diode is switched on with avFlag 0 and off with avFlag 1, hence {1, 0} for each system type.
// On the first pass mode 1102 is already open, so its call changes nothing; the second pass starts
// from 1101, which the first one left open, and makes the same call as a real change.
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
  // The four timing fields get distinct values that no mode supplies, so that an unwanted timing
  // update would show up below.
  si->hPeriod = 1;
  si->vPeriod = 2;
  si->frameRate = 3;
  si->integPeriod = 4;
  si->liveSubsample = 2;
  ASSERT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);
  EXPECT_EQ(pl_update_sysinfo(si, 1), 0);
  EXPECT_EQ(si->liveSize[0], 640);
  EXPECT_EQ(si->liveSize[1], 480);
  // liveSize keeps the full 640 x 480, while the display offset centres the subsampled picture:
  // 640 / 2 = 320 gives (1024 - 320) / 2 = 352, and 480 / 2 = 240 gives (768 - 240) / 2 = 264.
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
  // Entry 0 belongs to the measurement mode in use and must come back as the integration period of
  // 21.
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

  // A bridge that is not connected is tolerated: the update returns 0 and prints nothing. Another
  // error from the sync generator is printed and returned.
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
    // Makes the 30 Hz of the mode count as a change again. Without it the rate would not be sent
    // and the injected result would never be seen.
    si->frameRate = 0;
    g_can.syncgen_result = c.result;
    MsgCapture msgs;
    EXPECT_EQ(pl_update_sysinfo(si, 0), c.expect);
    EXPECT_EQ(msgs.text(), c.message);
  }
}

// For this camera the rate comes from modeDataRate at measModeIndex, here 15, and not from the 30
// Hz of the open mode. The sync generator is left alone although the rate changed and a CAN board
// is set.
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
  // Mode 2101 does not answer the interlace query. The caller still gets a usable 0, and the
  // message is the only sign that it is a default and not an answer.
  EXPECT_EQ(pl_interlaced(), 0);
  EXPECT_EQ(msgs.text(), "pl_interlaced: error querying interlaced, default to non-interlaced\n");
}

TEST_F(FrameGrabberTest, OpeningNeedsACameraAndAMode) {
  // Closes through the library directly, which leaves si untouched; the ids in si are therefore
  // cleared by hand to match.
  acq_lib.CloseDevice();
  si->openCamera = si->openMode = 0;
  // This library call reports success as 1, the reverse of the err_code_t functions, where 0 is
  // success.
  ASSERT_EQ(acq_lib.SetCurrentAcqDevice(2000), 1);  // camera and mode none
  MsgCapture msgs;
  EXPECT_EQ(pl_device_open(si), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(msgs.text(), "pl_device_open: Error opening device\n");
}

TEST_F(FrameGrabberTest, WithoutTheCanModulesSystems30And32StillStart) {
  // The default table has to be in place before the restart, because start-up itself is under
  // test: it must return 0 for this system type even though no CAN module has filled the table.
  pl_can_ops = pl_can_ops_default;
  acq_mgrclose(si);
  g_test_sys_type = SYS_PRELL_CAN;
  MsgCapture msgs;
  EXPECT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
}

// ---- Subsampling, mode switches, measurement mode and camera selection ---------------------

namespace {

// Turns the recorded AcqDeviceSet calls into NAME=value strings in call order. %g prints a whole
// number without decimals, so 6.0 becomes "6"; a record that carries a block or text shows "..."
// instead of a number.
std::vector<std::string> set_texts() {
  std::vector<std::string> out;
  for (const sim_acq::set_record_t& r : sim_acq::sets()) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", r.value);
    out.push_back(r.name + "=" + (r.block.empty() && r.text.empty() ? value : "..."));
  }
  return out;
}

}  // namespace

TEST_F(FrameGrabberTest, ModeSetupSetsTheScaledSubsamplingSkipAndAoi) {
  ASSERT_EQ(pl_device_setup(si, 1100, 1101, 1), 0);  // mode A: scales 2 and 2
  si->measSubsample = 3;
  si->measFrameSkip = 4;
  // A non-zero start value, so that the reset to 0 by a successful set-up can be seen.
  si->overlayState = 7;
  sim_acq::clear_records();
  EXPECT_EQ(pl_mode_setup(si, 0), 0);
  // The scale sent is the mode's own scale times the subsampling, 2 * 3 = 6, and DATA SKIP is the
  // number of skipped frames plus one, 4 + 1 = 5. Skipping nothing is therefore sent as 1, as in
  // the live case below.
  EXPECT_EQ(set_texts(),
            (std::vector<std::string>{"X DATA SCALE=6", "Y DATA SCALE=6", "DATA SKIP=5"}));
  EXPECT_EQ(si->overlayState, 0);

  // Live: the live subsampling and no skip; the SMD4M15 camera also takes the AOI origin.
  si->cameraType = CAM_SMD4M15;
  si->liveSubsample = 1;
  si->aoiOrigin[0] = 10;
  si->aoiOrigin[1] = 20;
  sim_acq::clear_records();
  EXPECT_EQ(pl_mode_setup(si, 1), 0);
  EXPECT_EQ(set_texts(), (std::vector<std::string>{"X DATA SCALE=2", "Y DATA SCALE=2",
                                                   "DATA SKIP=1", "AOI ORIGIN X=10",
                                                   "AOI ORIGIN Y=20"}));
  EXPECT_TRUE(sim_acq::violations().empty());
}

// The set-up makes five AcqDeviceSet calls: x scale, y scale, skip, AOI x and AOI y. Letting the
// first n succeed picks the one that fails. The messages give the value sent: mode B has no
// scales, so subsampling stays 2, and a measFrameSkip of 1 is reported as 2.
TEST_F(FrameGrabberTest, ModeSetupFailuresNameTheirValueAndKeepTheOverlayState) {
  ASSERT_EQ(pl_device_setup(si, 1100, 1102, 1), 0);  // mode B: no scales
  si->cameraType = CAM_SMD4M15;
  si->measSubsample = 2;
  si->measFrameSkip = 1;
  si->aoiOrigin[0] = 3;
  si->aoiOrigin[1] = 4;
  const struct {
    int skip;  // AcqDeviceSet calls that succeed first
    const char* message;
  } cases[] = {
      {0, "pl_mode_setup: error setting subsampling = (2,2)\n"},
      {1, "pl_mode_setup: error setting subsampling = (2,2)\n"},
      {2, "pl_mode_setup: error setting frame skip = 2\n"},
      {3, "pl_mode_setup: error setting AOI origin X = 3\n"},
      {4, "pl_mode_setup: error setting AOI origin Y = 4\n"},
  };
  for (const auto& c : cases) {
    si->overlayState = 5;
    sim_acq::inject("AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM, c.skip);
    MsgCapture msgs;
    EXPECT_EQ(pl_mode_setup(si, 0), ERR_ACQ_CMD) << c.skip;
    EXPECT_EQ(unstamped(msgs.text()), std::string(c.message) + "Acq Error: Invalid Parameter\n");
    // The overlay state is cleared only once the settings have all been accepted, so after a
    // failure it still holds its old value.
    EXPECT_EQ(si->overlayState, 5);
  }
  // A failure the library does not explain falls back to ERR_INVALID_PARAM.
  sim_acq::inject("AcqDeviceSet", 0);
  MsgCapture msgs;
  EXPECT_EQ(pl_mode_setup(si, 0), ERR_INVALID_PARAM);
  acq_mgrclose(si);
  EXPECT_EQ(pl_mode_setup(si, 0), ERR_ACQ_DEVICE_CLOSE);
}

// The refusal comes before any library call, so the running live acquisition is not disturbed.
TEST_F(FrameGrabberTest, MeasurementSetupRefusesWhileLiveRuns) {
  si->liveAcqActive = 1;
  EXPECT_EQ(pl_meas_setup(si), ERR_INVALID_PARAM);
  EXPECT_TRUE(sim_acq::calls().empty());
}

TEST_F(FrameGrabberTest, MeasurementSetupSwitchesSynchronisesAndOpens) {
  // Live mode B is open; the measurement mode is A. A CAN board synchronises its rate.
  si->instrBdType = BD_CAN;
  // A camera whose rate has to be sent to the CAN bridge, so that the rate step appears in the
  // sequence.
  si->cameraType = CAM_TM6705;
  si->liveAcqActive = 0;
  MsgCapture msgs;
  EXPECT_EQ(pl_meas_setup(si), 0);
  // Scales and skip are set twice, once after the mode is selected and again after the device is
  // open. The rate is queried and sent to the bridge between closing and opening. The values come
  // from scale 2 with subsampling 1 and from 0 skipped frames plus 1.
  EXPECT_EQ(sim_acq::calls(),
            (std::vector<std::string>{
                "AcquireStop()", "CloseDevice()", "SetCurrentInputMode(1101)",
                "AcqInputModeQuery(\"X DATA SCALE\")", "AcqInputModeQuery(\"Y DATA SCALE\")",
                "AcqDeviceSet(\"X DATA SCALE\", 2)", "AcqDeviceSet(\"Y DATA SCALE\", 2)",
                "AcqDeviceSet(\"DATA SKIP\", 1)", "AcqInputModeQuery(\"DATA RATE\")",
                "GetCurrentInputDevice()", "GetCurrentInputMode()", "OpenDevice()",
                "AcqDeviceSet(\"TRIGGER MODE\", 1)", "AcqInputModeQuery(\"X DATA SCALE\")",
                "AcqInputModeQuery(\"Y DATA SCALE\")", "AcqDeviceSet(\"X DATA SCALE\", 2)",
                "AcqDeviceSet(\"Y DATA SCALE\", 2)", "AcqDeviceSet(\"DATA SKIP\", 1)"}));
  // Mode A runs at 60 Hz: digital-output code 12.
  EXPECT_EQ(g_can.digitalout, std::vector<int>{12});
  EXPECT_EQ(si->openMode, 1101);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(FrameGrabberTest, MeasurementSetupOpenFailureIsMapped) {
  sim_acq::inject("OpenDevice", ACQ_LIB_ERR_DEVICE_BUSY);
  MsgCapture msgs;
  EXPECT_EQ(pl_meas_setup(si), ERR_ACQ_DEVICE_BUSY);
  // The old device was already closed when opening failed, so no mode may be recorded as open; a
  // stale 1102 would make the next set-up skip the opening.
  EXPECT_EQ(si->openMode, 0);
}

// Gain control is suspended before the switch and resumed after it, which the log shows as {1, 0}.
// Choosing measurement also sets avFlag to 1, as the primary camera is then in use.
TEST_F(FrameGrabberTest, SelectModeSwitchesThePrimaryCameraUnderASuspendedGainControl) {
  si->instrBdType = BD_CAN;
  si->sysType = SYS_LORRCAN;
  si->useFocusNdw = 1;
  si->avFlag = 0;
  si->liveAcqActive = 1;
  EXPECT_EQ(pl_select_mode(si, 0), 0);
  EXPECT_EQ(g_can.suspends, (std::vector<int>{1, 0}));
  EXPECT_EQ(si->avFlag, 1);
  EXPECT_EQ(si->openMode, 1101);
  EXPECT_EQ(si->liveAcqActive, 0);  // the device was closed for the change
  const std::vector<std::string> calls = sim_acq::calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "AcquireStop()");  // the running live acquisition
  EXPECT_EQ(calls[1], "AcquireStop()");  // the close for the change
  EXPECT_EQ(calls[2], "CloseDevice()");

  // The mode already open: live acquisition is stopped, but liveAcqActive stays.
  si->liveAcqActive = 1;
  sim_acq::clear_records();
  EXPECT_EQ(pl_select_mode(si, 0), 0);
  EXPECT_EQ(sim_acq::calls().front(), "AcquireStop()");
  EXPECT_EQ(si->liveAcqActive, 1);
  EXPECT_TRUE(sim_acq::violations().empty());
}

// Whatever step fails after a successful suspend, the resume must still follow, or gain control
// would stay suspended after an error. A new early return in pl_select_mode has to keep this
// pairing.
TEST_F(FrameGrabberTest, SelectModeResumesTheGainControlOnEveryPath) {
  si->instrBdType = BD_CAN;
  si->sysType = SYS_LORRCAN;
  si->useFocusNdw = 1;
  // skip 1 lets the trigger-mode call through, so the scale call after it fails. A scale query
  // without an answer is no error: the mode simply counts as having no scale, and the result is 0.
  const struct {
    const char* entry;
    int error;
    int skip;
    err_code_t expect;
  } cases[] = {
      {"SetCurrentInputMode", ACQ_LIB_ERR_INVALID_MODE, 0, ERR_ACQ_INVALID_MODE},
      {"OpenDevice", ACQ_LIB_ERR_DEVICE_BUSY, 0, ERR_ACQ_DEVICE_BUSY},
      {"AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM, 1, ERR_ACQ_CMD},  // after the trigger
      {"AcqInputModeQuery", ACQ_LIB_ERR_INVALID_PARAM, 0, 0},  // a scale that does not answer
  };
  for (const auto& c : cases) {
    // Start from the live mode each time, so the switch to measurement changes the mode.
    MsgCapture quiet;
    ASSERT_EQ(pl_select_mode(si, 1), 0);
    // The preparing switch to live has logged its own suspend and resume, which must not mix with
    // the pair checked below.
    g_can.suspends.clear();
    sim_acq::inject(c.entry, c.error, c.skip);
    EXPECT_EQ(pl_select_mode(si, 0), c.expect) << c.entry;
    EXPECT_EQ(g_can.suspends, (std::vector<int>{1, 0})) << c.entry;
  }
  // A refused suspend is returned and nothing is resumed or switched.
  g_can.suspends.clear();
  g_can.suspend_result = ERR_CAN_BRIDGE_ERROR;
  sim_acq::clear_records();
  EXPECT_EQ(pl_select_mode(si, 1), ERR_CAN_BRIDGE_ERROR);
  // A lone 1: since the suspend was not granted, a resume here would be unmatched.
  EXPECT_EQ(g_can.suspends, std::vector<int>{1});
  EXPECT_TRUE(sim_acq::calls().empty());
}

TEST_F(FrameGrabberTest, MeasurementModeReportsAndFillsTheWindow) {
  // Measurement size 640 x 480 from mode A at start-up, subsampling 1.
  pl_meas_mode_t cur{};
  // Both start at 9, a value the call does not produce here, so the zeros below prove that they
  // were written.
  int zoom = 9, changed = 9;
  EXPECT_EQ(pl_meas_mode(si, &cur, nullptr, &zoom, &changed), 0);
  EXPECT_EQ(cur.modeIndex, 0);
  EXPECT_EQ(cur.frameSkip, 0);
  EXPECT_EQ(cur.subsample, 1);
  EXPECT_EQ(cur.window.width, 640);
  EXPECT_EQ(cur.window.height, 480);
  EXPECT_EQ(zoom, 0);
  EXPECT_EQ(changed, 0);

  // The same values: only the window of new_in is filled.
  pl_meas_mode_t same{0, 0, 1, {1, 2, 3, 4}};
  sim_acq::clear_records();
  // The window passed in holds 1, 2, 3, 4 and must be overwritten with the current one, even
  // though equal values mean no mode switch and no library call.
  EXPECT_EQ(pl_meas_mode(si, &cur, &same, &zoom, &changed), 0);
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(same.window.x, 0);
  EXPECT_EQ(same.window.width, 640);
  EXPECT_EQ(same.window.height, 480);
}

TEST_F(FrameGrabberTest, MeasurementModeSwitchReportsTheZoomFromOldWindowToNew) {
  pl_meas_mode_t cur{};
  pl_meas_mode_t next{0, 2, 2, {}};
  int zoom = 0, changed = 0;
  // Starts as valid, so that the 0 below shows that the switch invalidates the measurement
  // geometry, which belonged to the old window.
  si->measGeomValid = 1;
  EXPECT_EQ(pl_meas_mode(si, &cur, &next, &zoom, &changed), 0);
  EXPECT_EQ(changed, 1);
  // The factor is old size over new size, 640 / 320 = 2, and the sign is negative because the
  // window shrinks.
  EXPECT_EQ(zoom, -2);  // 640 x 480 to 320 x 240
  EXPECT_EQ(si->measSubsample, 2);
  EXPECT_EQ(si->measFrameSkip, 2);
  EXPECT_EQ(si->measGeomValid, 0);
  EXPECT_EQ(next.window.width, 320);
  EXPECT_EQ(next.window.height, 240);
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_TRUE(sim_acq::violations().empty());
}

// The upper limit for skip is 254 and not 255 because the value sent is skip plus one, so 254
// already gives 255. A refused request stores nothing and makes no library call, yet still fills
// the caller's window with the current 640 x 480.
TEST_F(FrameGrabberTest, MeasurementModeRefusesValuesTheRecordCannotHold) {
  const struct {
    pl_meas_mode_t mode;
  } cases[] = {
      {{2, 0, 1, {}}},    // two primary modes only
      {{-1, 0, 1, {}}},   //
      {{0, 0, 0, {}}},    // subsampling 1..255
      {{0, 0, 256, {}}},  //
      {{0, -1, 1, {}}},   // skip 0..254
      {{0, 255, 1, {}}},  //
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and the call writes the window into its argument.
    pl_meas_mode_t in = c.mode;
    int changed = 9;
    sim_acq::clear_records();
    EXPECT_EQ(pl_meas_mode(si, nullptr, &in, nullptr, &changed), ERR_PARAM_OUT_OF_RANGE)
        << in.modeIndex << " " << in.frameSkip << " " << in.subsample;
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(sim_acq::calls().empty());
    EXPECT_EQ(si->measModeIndex, 0);
    EXPECT_EQ(si->measFrameSkip, 0);
    EXPECT_EQ(si->measSubsample, 1);
    EXPECT_EQ(in.window.width, 640);
  }
}

// On this path changed stays 0 although measModeIndex has already moved to 1. A caller that gets
// the error must not read changed == 0 as proof that the old mode is still selected.
TEST_F(FrameGrabberTest, MeasurementModeSetUpFailureIsReturnedUnchanged) {
  pl_meas_mode_t next{1, 0, 1, {}};
  int changed = 9;
  sim_acq::inject("AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM);
  MsgCapture msgs;
  EXPECT_EQ(pl_meas_mode(si, nullptr, &next, nullptr, &changed), ERR_ACQ_CMD);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(si->measModeIndex, 1);  // stored before the set-up ran
}

// Selecting a camera also starts live acquisition, and the primary camera returns to the mode it
// last used, 1102, not to its first one. Index 1 without secondary modes falls back to the primary
// camera; other indices are out of range.
TEST_F(FrameGrabberTest, CameraSelection) {
  // Secondary camera: its mode, avFlag 0; then back to the primary camera's last mode.
  EXPECT_EQ(pl_select_camera(si, 1), 0);
  EXPECT_EQ(si->avFlag, 0);
  EXPECT_EQ(si->openCamera, 2100);
  EXPECT_EQ(si->openMode, 2101);
  EXPECT_EQ(si->liveAcqActive, 1);
  MsgCapture msgs;
  EXPECT_EQ(pl_select_camera(si, 0), 0);
  EXPECT_EQ(unstamped(msgs.text()), "");
  EXPECT_EQ(si->avFlag, 1);
  EXPECT_EQ(si->openCamera, 1100);
  EXPECT_EQ(si->openMode, 1102);

  // Without a secondary mode: the primary camera's last mode, avFlag as it was (1: it turns 0
  // only when a secondary camera is selected).
  si->nSecondaryModes = 0;
  EXPECT_EQ(pl_select_camera(si, 1), 0);
  EXPECT_EQ(si->avFlag, 1);
  EXPECT_EQ(si->openCamera, 1100);
  EXPECT_EQ(si->openMode, 1102);

  sim_acq::clear_records();
  EXPECT_EQ(pl_select_camera(si, 2), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(pl_select_camera(si, -1), ERR_PARAM_OUT_OF_RANGE);
  // No primary mode to fall back on: nothing is read or opened.
  si->nPrimaryModes = 0;
  EXPECT_EQ(pl_select_camera(si, 0), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(pl_select_camera(si, 1), ERR_ACQ_DEVICE_CLOSE);
  // Covers the four refused calls above: neither a bad index nor a missing primary mode may reach
  // the library.
  EXPECT_TRUE(sim_acq::calls().empty());
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(FrameGrabberTest, GeometryAndDisplayPredicates) {
  si->liveSize[0] = si->measSize[0] = 640;
  si->liveSize[1] = si->measSize[1] = 480;
  si->liveSubsample = si->measSubsample = 2;
  // Live and measurement geometry are the same only if width, height and subsampling all agree.
  // The steps below break one of them at a time, and a single line of height is enough.
  EXPECT_EQ(pl_live_is_meas(si), 1);
  si->liveSubsample = 1;
  EXPECT_EQ(pl_live_is_meas(si), 0);
  si->liveSubsample = 2;
  si->liveSize[1] = 479;
  EXPECT_EQ(pl_live_is_meas(si), 0);

  // Portrait needs display type 2 and a height strictly greater than the width: 800 x 800 is not
  // portrait, and neither is 768 x 1024 on type 1.
  const struct {
    int type;
    std::int16_t w, h;
    int portrait;
  } displays[] = {{2, 768, 1024, 1}, {2, 1024, 768, 0}, {2, 800, 800, 0}, {1, 768, 1024, 0}};
  for (const auto& d : displays) {
    si->displayType = d.type;
    si->maxDisplaySize[0] = d.w;
    si->maxDisplaySize[1] = d.h;
    EXPECT_EQ(pl_display_portrait(si), d.portrait) << d.type << " " << d.w << "x" << d.h;
  }
}

// ---- Camera-rate synchronisation -----------------------------------------------------------

namespace {

// One device; camera 1 has a mode per rate the rate tables know, camera 2 the XC77CE's two
// rates, a mode that does not answer "DATA RATE" and one that inverts x and y.
const char kRatesIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=2\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Rates\nMODES=7\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=221.6\nDATA RATE=221.6\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=130\nDATA RATE=130.8\n"
    "[ACQDEVICE1.CAMERA1.MODE3]\nNAME=120\nDATA RATE=119\n"
    "[ACQDEVICE1.CAMERA1.MODE4]\nNAME=60\nDATA RATE=60\n"
    "[ACQDEVICE1.CAMERA1.MODE5]\nNAME=100\nDATA RATE=100\n"
    "[ACQDEVICE1.CAMERA1.MODE6]\nNAME=59.82\nDATA RATE=59.82\n"
    "[ACQDEVICE1.CAMERA1.MODE7]\nNAME=29.97\nDATA RATE=29.97\n"
    "[ACQDEVICE1.CAMERA2]\nNAME=Other\nMODES=3\nINVERTXY=1\n"
    "[ACQDEVICE1.CAMERA2.MODE1]\nNAME=30\nDATA RATE=30\n"
    "[ACQDEVICE1.CAMERA2.MODE2]\nNAME=25\nDATA RATE=25\n"
    "[ACQDEVICE1.CAMERA2.MODE3]\nNAME=silent\n";

// Mode ids as the library numbers them from the table above: device * 1000 + camera * 100 + mode,
// so camera 1, mode 3 is 1103 and camera 2, mode 1 is 1201. Adding or reordering sections in the
// table means changing these too.
enum RateMode : int {
  R221 = 1101, R130 = 1102, R120 = 1103, R60 = 1104, R100 = 1105, R5982 = 1106, R2997 = 1107,
  R30 = 1201, R25 = 1202, R_NONE = 1203,
};

// Runs the rate tests on the table above with the CAN doubles installed after start. A test
// chooses the instrument board itself, through open_board or by setting instrBdType.
class RateSyncTest : public AcqBoardTest {
 protected:
  void SetUp() override {
    AcqBoardTest::SetUp();
    start(kRatesIni);
    record_can_ops();
  }
  void TearDown() override {
    // The last code sent is a global that outlives the fixture. -1 stands for none sent; if an old
    // code remained, the next test to need the same code would see no frames.
    pl_last_rate_code = -1;
    AcqBoardTest::TearDown();
  }
};

}  // namespace

TEST_F(RateSyncTest, Tm6705OnBrantWritesTheRateCodeOnceUnlessForced) {
  open_board(JwPersonality::BRANT, CAM_TM6705);
  // With a base of 0 the code is the rate part alone: 2 for 221.6 Hz.
  si->cameraRateCode = 0;
  select(R221);
  MsgCapture msgs;
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  // frames() hands over the frames sent since the last call and empties the list, so each check
  // sees just the traffic of the step before it.
  EXPECT_EQ(frames(), (Frames{{0x05, 0x1E, 0x10, 0x7E, 0xF0, 0x9C},
                              {0x05, 0x1E, 0x10, 0x7F, 0x20, 0xCD}}));
  // 4222 is 0x107E and 4223 is 0x107F, the addresses seen in the two frames. The second byte
  // written is the code times 16: 2 * 16 = 0x20.
  EXPECT_EQ(board->state().io.at(4222), 0xF0);
  EXPECT_EQ(board->state().io.at(4223), 0x20);
  EXPECT_EQ(pl_last_rate_code, 2);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_TRUE(frames().empty());
  // The last argument forces the write: both frames go out although the code equals the cached
  // one.
  EXPECT_EQ(pl_jw_setup(si, 0, 1), 0);
  EXPECT_EQ(frames().size(), 2u);

  // An unknown rate sends nothing and caches nothing: the 130 Hz code (the low byte of k,
  // 0) still goes afterwards.
  select(R100);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), ERR_ACQ_INVALID_MODE);
  EXPECT_EQ(msgs.take(), "pl_jw_setup: ERR_ACQ_INVALID_MODE\n");
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(pl_last_rate_code, 2);
  select(R130);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(frames(), (Frames{{0x05, 0x1E, 0x10, 0x7E, 0xF0, 0x9C},
                              {0x05, 0x1E, 0x10, 0x7F, 0x00, 0xAD}}));
  // 0 is a real code, which is why the cache uses -1 and not 0 for nothing sent.
  EXPECT_EQ(pl_last_rate_code, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(RateSyncTest, Tm6705CodesFollowTheRateAndAFailedWriteIsNotCached) {
  open_board(JwPersonality::LORR, CAM_TM6705);
  si->cameraRateCode = 0x1F0;  // 130 Hz sends only its low byte
  // The rate part is added to the base: 0x1F0 + 2 = 0x1F2 for 221.6 Hz, + 1 for 120 and + 3 for
  // 60. 130 Hz adds nothing and keeps just the low byte, 0xF0.
  const struct {
    int mode;
    int code;
  } cases[] = {{R221, 0x1F2}, {R130, 0xF0}, {R120, 0x1F1}, {R60, 0x1F3}};
  for (const auto& c : cases) {
    select(c.mode);
    EXPECT_EQ(pl_jw_setup(si, 1, 0), 0) << c.mode;
    EXPECT_EQ(pl_last_rate_code, c.code);
    // The board takes one byte, so the upper bits of the product are lost: 0x1F2 * 16 = 0x1F20 is
    // stored as 0x20.
    EXPECT_EQ(board->state().io.at(4223), static_cast<std::uint8_t>(c.code * 16)) << c.mode;
  }
  // The board refuses the second write: the code is not taken as sent, so it goes again.
  select(R221);
  board->inject(JwFault::refuse(3).on(JW2_WRITE_IO_CMD));
  {
    MsgCapture msgs;
    EXPECT_NE(pl_jw_setup(si, 0, 0), 0);
    EXPECT_THAT(msgs.text(), ::testing::EndsWith("pl_jw_setup: ERR_JW_RECV_FAILED\n"));
  }
  // Still the code of the last successful case, 60 Hz. Caching 0x1F2 before both writes had
  // succeeded would make the retry below send nothing.
  EXPECT_EQ(pl_last_rate_code, 0x1F3);
  board->clear_faults();
  // Discards the frames of the failed attempt, so that the count of 2 below belongs to the retry.
  frames();
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(frames().size(), 2u);
  EXPECT_EQ(pl_last_rate_code, 0x1F2);
}

TEST_F(RateSyncTest, Xc77ceSelectsItsResolutionAndBrantWaitsFor240ms) {
  // Under virtual time the clock moves only when the code waits, so the elapsed time can be
  // compared exactly, 240 ms or 0, without slowing the test.
  ScopedVirtualTime vt;
  open_board(JwPersonality::BRANT, CAM_XC77CE);
  select(R30);
  std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(plat_monotonic_ns() - start, 240 * 1000000LL);
  EXPECT_EQ(frames(), (Frames{{0x03, 0x2C, 0x00, 0x2C}}));
  // lastRateSelect holds the selection and not the rate: 0 for 30 Hz and 1 for 25 Hz, the same
  // value the frame carries.
  EXPECT_EQ(si->lastRateSelect, 0);
  start = plat_monotonic_ns();
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);  // unchanged: nothing sent, no wait
  EXPECT_EQ(plat_monotonic_ns() - start, 0);
  EXPECT_TRUE(frames().empty());
  select(R25);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(frames(), (Frames{{0x03, 0x2C, 0x01, 0x2D}}));
  EXPECT_EQ(si->lastRateSelect, 1);

  // A selection the board did not take is not cached.
  select(R30);
  board->inject(JwFault::refuse(3).on(JW1_CAMERA_RES_CMD));
  {
    MsgCapture msgs;
    EXPECT_NE(pl_jw_setup(si, 0, 0), 0);
  }
  // The refused change to 30 Hz leaves the 1 of the 25 Hz selection, so the next set-up tries
  // again instead of assuming the camera has switched.
  EXPECT_EQ(si->lastRateSelect, 1);
}

TEST_F(RateSyncTest, Xc7500sOnLorrSelectsItsResolutionOnce) {
  open_board(JwPersonality::LORR, CAM_XC7500S);
  select(R5982);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  select(R2997);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  // Three set-ups give two frames: the repeated 59.82 Hz sends nothing, and the list was not
  // emptied in between, so it covers them all.
  EXPECT_EQ(frames(), (Frames{{0x03, 0x36, 0x00, 0x36}, {0x03, 0x36, 0x01, 0x37}}));
}

TEST_F(RateSyncTest, Xc7500sOnOtherBoardsWritesTheCodeEveryTime) {
  open_board(JwPersonality::BRANT, CAM_XC7500S);
  si->cameraRateCode = 4;
  select(R5982);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  // Two writes for each of the two calls: unlike the TM6705 on this board, an unchanged code is
  // sent again.
  EXPECT_EQ(frames().size(), 4u);
  // The base 4 plus 3 for 59.82 Hz makes 7; 29.97 Hz adds 2 and makes 6. As before, the byte is
  // the code times 16.
  EXPECT_EQ(board->state().io.at(4223), 7 * 16);
  select(R2997);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(board->state().io.at(4223), 6 * 16);
  select(R100);
  MsgCapture msgs;
  EXPECT_EQ(pl_jw_setup(si, 0, 0), ERR_ACQ_INVALID_MODE);
  EXPECT_EQ(pl_last_rate_code, -1);  // never cached for this camera
}

// For this camera the code goes to the camera through the acquisition library as MAN SHUTTER, on
// the CAN path and on the JW path alike. One setting is expected from each, and no frame reaches
// the board.
TEST_F(RateSyncTest, Tm6710TakesTheRateCodeAsItsShutter) {
  si->cameraRateCode = 7;
  si->cameraType = CAM_TM6710;
  si->instrBdType = BD_CAN;
  sim_acq::clear_records();
  EXPECT_EQ(pl_can_setup(si), 0);
  open_board(JwPersonality::HESK, CAM_TM6710);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_EQ(set_texts(), (std::vector<std::string>{"MAN SHUTTER=7", "MAN SHUTTER=7"}));
  EXPECT_TRUE(frames().empty());
}

// pl_jw_setup on its own sends nothing for this camera; the shutter frame comes from pl_rate_setup
// when its live argument is 1.
TEST_F(RateSyncTest, Smd4m15OnHeskClosesTheShutterForLive) {
  open_board(JwPersonality::HESK, CAM_SMD4M15);
  EXPECT_EQ(pl_jw_setup(si, 0, 0), 0);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(pl_rate_setup(si, 1), 0);
  EXPECT_EQ(frames(), (Frames{{0x03, 0x02, 0x00, 0x02}}));
}

TEST_F(RateSyncTest, CanCodesGoToTheBridgeDigitalOutputs) {
  si->instrBdType = BD_CAN;
  si->cameraRateCode = 8;
  // The bridge codes use the two rate bits in swapped order compared with the JW codes. Relative
  // to 130 Hz, where the base 8 alone gives 2, a JW part of 2 adds 4, 1 adds 8 and 3 adds 12:
  // 221.6 Hz is 6, 120 Hz is 10 and 60 Hz is 14.
  const struct {
    CAMERA_TYPE camera;
    std::vector<int> modes;
    std::vector<int> codes;
  } cases[] = {{CAM_TM6705, {R221, R130, R120, R60}, {6, 2, 10, 14}},
               {CAM_XC7500S, {R5982, R2997}, {14, 6}}};
  for (const auto& c : cases) {
    si->cameraType = c.camera;
    g_can.digitalout.clear();
    for (int mode : c.modes) {
      select(mode);
      EXPECT_EQ(pl_rate_setup(si, 0), 0) << mode;
    }
    EXPECT_EQ(g_can.digitalout, c.codes) << c.camera;
  }
  MsgCapture msgs;
  // The camera is still the XC7500S from the last pass of the loop, and 100 Hz is not one of its
  // rates.
  select(R100);
  EXPECT_EQ(pl_can_setup(si), ERR_ACQ_INVALID_MODE);
  EXPECT_EQ(msgs.take(), "pl_can_setup: ERR_ACQ_INVALID_MODE\n");
  // Without a connected bridge the write is refused, and said so.
  pl_can_ops = pl_can_ops_default;
  // The 60 Hz mode is accepted for the XC7500S, whose own rate is 59.82, so the error expected
  // next comes from the bridge write and not from the rate look-up.
  select(R60);
  EXPECT_EQ(pl_can_setup(si), ERR_CAN_NOT_CONNECTED);
  EXPECT_EQ(msgs.take(), "pl_can_setup: ERR_CAN_NOT_CONNECTED\n");
  // Other cameras: nothing.
  si->cameraType = CAM_P62505;
  EXPECT_EQ(pl_can_setup(si), 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(RateSyncTest, CanCodesAndTheSyncRateReachTheBridgeThroughTheFilledTable) {
  sim_can::reset();
  sim_can::add_bridge({{10, 0, 0, 9}, {0, 0x50, 0xC2, 1, 2, 9}, 1});
  sim_can::set_connected(sim_can::ip_word({10, 0, 0, 9}));
  sim_can::add_ramp_bridge(10, 9);
  // SetUp installed the doubles, so the table saved at program start is put back to drive the
  // simulated bridge through the real functions.
  pl_can_ops = kInstrumentOps;
  si->instrBdType = BD_CAN;
  si->cameraType = CAM_TM6705;
  si->cameraRateCode = 8;
  select(R60);
  EXPECT_EQ(pl_can_setup(si), 0);
  // The same 14 that the doubles record for 60 Hz with base 8, now read back from the simulated
  // bridge.
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 14);
  // The rate code above went out without this record. The test allocates it for the calls that
  // follow, gives it the same 10 and 9 as the ramp bridge, and must free it itself.
  ASSERT_EQ(can_info_alloc(si), 0);
  si->canInfo->fwMajor = 10;
  si->canInfo->fwMinor = 9;
  EXPECT_EQ(pl_can_ops.set_align_illumination_diode(si, 1), 0);
  EXPECT_EQ(sim_can::value_u8(127, 0x6220, 1), 1);
  EXPECT_EQ(pl_can_ops.write_syncgen(si, 29.97), 0);
  // The rate is passed as a double but stored on the bridge as a 32-bit float, so it is compared
  // with 29.97f; the double 29.97 would not be equal.
  EXPECT_EQ(sim_can::value_f32(127, 0x2030, 0), 29.97f);
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  can_info_free(si);
  // The CAN simulation is global, so its bridge and values are removed before the next test.
  sim_can::reset();
}

TEST_F(RateSyncTest, WrongBoardsAndSilentRates) {
  MsgCapture msgs;
  si->instrBdType = BD_TARN;
  EXPECT_EQ(pl_jw_setup(si, 0, 0), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(pl_can_setup(si), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(),
            "pl_jw_setup: ERR_WRONG_INSTR_BOARD\npl_can_setup: ERR_WRONG_INSTR_BOARD\n");
  // pl_rate_setup picks the path from the board type and treats other boards as having nothing to
  // do, whereas the two specific functions report being called for the wrong board.
  EXPECT_EQ(pl_rate_setup(si, 0), 0);  // neither a CAN nor a JW board: nothing to keep in step
  EXPECT_EQ(msgs.text(), "");

  open_board(JwPersonality::BRANT, CAM_TM6705);
  select(R_NONE);
  // A mode that does not answer "DATA RATE" ends like one with an unknown rate: an error, and
  // nothing sent to the board.
  EXPECT_EQ(pl_jw_setup(si, 0, 0), ERR_ACQ_INVALID_MODE);
  EXPECT_EQ(msgs.take(), "pl_jw_setup: ERR_ACQ_INVALID_MODE\n");
  EXPECT_TRUE(frames().empty());
}

TEST_F(RateSyncTest, InvertXyIsACameraAttribute) {
  EXPECT_EQ(pl_invertxy(), 0);  // camera 1 does not answer
  select(R30);
  // INVERTXY stands in the section of camera 2, not in a mode section, so it holds for whichever
  // of that camera's modes is selected. A camera that does not answer counts as not inverted.
  EXPECT_EQ(pl_invertxy(), 1);
}
