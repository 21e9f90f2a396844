#include "acquisition/frame_acquisition.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "acquisition/acq_test_fixture.h"
#include "acquisition/frame_grabber.h"

namespace {

// One device driving a 1024 x 768 display. Camera 1: mode 1 for measurement (60 Hz), then
// live modes whose readout takes 0.0005 s, 0.04 s, 0.0002 s and 0.2 s, one without "READOUT
// CLOCKS" and one without "PIXEL CLOCK".
const char kHeskIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=7\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=meas\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=0.5ms\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nREADOUT CLOCKS=6250\nPIXEL CLOCK=12500000\n"
    "[ACQDEVICE1.CAMERA1.MODE3]\nNAME=40ms\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nREADOUT CLOCKS=500000\nPIXEL CLOCK=12500000\n"
    "[ACQDEVICE1.CAMERA1.MODE4]\nNAME=0.2ms\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nREADOUT CLOCKS=2500\nPIXEL CLOCK=12500000\n"
    "[ACQDEVICE1.CAMERA1.MODE5]\nNAME=200ms\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nREADOUT CLOCKS=2500000\nPIXEL CLOCK=12500000\n"
    "[ACQDEVICE1.CAMERA1.MODE6]\nNAME=no clocks\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nPIXEL CLOCK=12500000\n"
    "[ACQDEVICE1.CAMERA1.MODE7]\nNAME=no pixel clock\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nREADOUT CLOCKS=100\n";

std::int32_t get32(const std::uint8_t* b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) | b[at + 1] << 8 |
                                   b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The last value set for a device attribute; NaN when it was never set.
double last_set(const std::string& name) {
  double v = std::nan("");
  for (const sim_acq::set_record_t& r : sim_acq::sets())
    if (r.name == name) v = r.value;
  return v;
}

struct Agc {
  std::vector<int> calls;  // 1 suspend, 0 resume
  std::vector<int> digitalout;
};
Agc g_agc;

class FrameAcquisitionTest : public AcqBoardTest {
 protected:
  void SetUp() override {
    AcqBoardTest::SetUp();
    start(kHeskIni);
    g_agc = Agc{};
    pl_can_ops.agc_suspend = [](sys_info_t*, int suspend) -> err_code_t {
      g_agc.calls.push_back(suspend);
      return 0;
    };
    pl_can_ops.bridge_write_digitalout = [](std::uint8_t code) -> err_code_t {
      g_agc.digitalout.push_back(code);
      return 0;
    };
  }
  void TearDown() override {
    pl_last_rate_code = -1;
    AcqBoardTest::TearDown();
  }
  // A CAN system with the automatic-gain control.
  void can_agc_system() {
    si->instrBdType = BD_CAN;
    si->sysType = SYS_LORRCAN;
    si->useFocusNdw = 1;
  }
};

}  // namespace

TEST(HeskIntegrationCode, FromTheIntegrationTime) {
  const struct {
    double t;
    int code;
  } cases[] = {
      {0.0005, 16},   // n = 0.58, taken as 0
      {0.036, 214},   // N = 6
      {0.0002, 0},    // below the first step: clamped, not wrapped to 244
      {0.116, 255},   // N = 8 gives 267: clamped, not wrapped to 11
      {0.0, 0},       // a mode without readout clocks
      {0.00033376, 0},
  };
  for (const auto& c : cases) {
    std::uint8_t code = 99;
    EXPECT_EQ(pl_hesk_integration_code(c.t, &code), 0) << c.t;
    EXPECT_EQ(code, c.code) << c.t;
  }
  for (double bad : {-0.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::uint8_t code = 99;
    EXPECT_EQ(pl_hesk_integration_code(bad, &code), ERR_PARAM_OUT_OF_RANGE) << bad;
    EXPECT_EQ(code, 99);
  }
}

TEST_F(FrameAcquisitionTest, HeskLiveSetUpSendsTheIntegrationCodeAndPeriod) {
  open_board(JwPersonality::HESK, CAM_P62505);
  const struct {
    int index;  // live mode index
    Frames frames;
    double period_ms;
  } cases[] = {
      {1, {{0x03, 0x2A, 0x10, 0x3A}, {0x03, 0x02, 0x01, 0x03}}, 0.5},
      {2, {{0x03, 0x2A, 0xD6, 0x00}, {0x03, 0x02, 0x01, 0x03}}, 32},  // t 0.04 -> 0.036, 214
      {3, {{0x03, 0x2A, 0x00, 0x2A}, {0x03, 0x02, 0x01, 0x03}}, 0.2},
      {4, {{0x03, 0x2A, 0xFF, 0x29}, {0x03, 0x02, 0x01, 0x03}}, 32},  // t 0.2 -> 0.116
      {5, {{0x03, 0x2A, 0x00, 0x2A}, {0x03, 0x02, 0x01, 0x03}}, 0},   // no readout clocks
      {6, {}, std::nan("")},                                          // no pixel clock
  };
  for (const auto& c : cases) {
    si->liveModeIndex = static_cast<std::uint8_t>(c.index);
    sim_acq::clear_records();
    MsgCapture msgs;
    EXPECT_EQ(pl_acq_setup(si, 1), 0) << c.index;
    EXPECT_EQ(frames(), c.frames) << c.index;
    const double period = last_set("INTEGRATION PERIOD");
    if (std::isnan(c.period_ms)) {
      EXPECT_TRUE(std::isnan(period)) << c.index;
    } else {
      EXPECT_NEAR(period, c.period_ms, 1e-9) << c.index;
    }
    EXPECT_EQ(si->liveAcqActive, 1);
    EXPECT_EQ(msgs.text(), "");
  }
  EXPECT_EQ(board->state().shutterState, 1);
}

TEST_F(FrameAcquisitionTest, HeskCodeFailureEndsTheLiveSetUp) {
  open_board(JwPersonality::HESK, CAM_P62505);
  si->liveModeIndex = 1;
  board->inject(JwFault::refuse(3).on(HESK_SHUTTER_OUTPUT_CMD));
  MsgCapture msgs;
  EXPECT_NE(pl_acq_setup(si, 1), 0);
  EXPECT_EQ(si->liveAcqActive, 0);
  for (const std::string& call : sim_acq::calls()) EXPECT_NE(call, "AcquireStart(2)");
  EXPECT_EQ(board->state().shutterState, 0);  // the state command never went
}

TEST_F(FrameAcquisitionTest, LiveSetUpTranscript) {
  // The live mode (index 1) is open from start-up and live acquisition runs.
  can_agc_system();
  si->cameraType = CAM_TM6705;
  si->liveAcqActive = 1;
  EXPECT_EQ(pl_acq_setup(si, 1), 0);
  EXPECT_EQ(sim_acq::calls(),
            (std::vector<std::string>{
                "AcquireStop()", "AcqInputModeQuery(\"MAX USER WIDTH\")",
                "AcqInputModeQuery(\"MAX USER HEIGHT\")", "AcqInputModeQuery(\"X DATA SCALE\")",
                "AcqInputModeQuery(\"Y DATA SCALE\")", "AcqInputModeQuery(\"DATA RATE\")",
                "AcqDeviceSet(\"TRIGGER MODE\", 1)", "AcqInputModeQuery(\"X DATA SCALE\")",
                "AcqInputModeQuery(\"Y DATA SCALE\")", "AcqDeviceSet(\"X DATA SCALE\", 1)",
                "AcqDeviceSet(\"Y DATA SCALE\", 1)", "AcqDeviceSet(\"DATA SKIP\", 1)",
                "AcquireStart(2)"}));
  EXPECT_EQ(g_agc.calls, (std::vector<int>{1, 0}));
  EXPECT_EQ(g_agc.digitalout, std::vector<int>{12});  // 60 Hz
  ASSERT_EQ(sim_acq::start_blocks().size(), 1u);
  std::array<std::uint8_t, 32> live{};
  live[0] = 2;
  EXPECT_EQ(sim_acq::start_blocks()[0], live);
  EXPECT_EQ(si->liveAcqActive, 1);
}

TEST_F(FrameAcquisitionTest, MeasurementSetUpTranscript) {
  // On a BRANT board with software 4 the TM6705's rate code goes to the board.
  open_board(JwPersonality::BRANT, CAM_TM6705);
  si->boardSwVersion = 4;
  si->liveAcqActive = 1;
  si->overlayState = 3;
  EXPECT_EQ(pl_acq_setup(si, 0), 0);
  EXPECT_EQ(sim_acq::calls(),
            (std::vector<std::string>{
                "AcquireStop()", "AcquireStop()", "CloseDevice()", "SetCurrentInputMode(1101)",
                "AcqInputModeQuery(\"MAX USER WIDTH\")", "AcqInputModeQuery(\"MAX USER HEIGHT\")",
                "AcqInputModeQuery(\"X DATA SCALE\")", "AcqInputModeQuery(\"Y DATA SCALE\")",
                "AcqInputModeQuery(\"HORZ. PERIOD\")", "AcqInputModeQuery(\"VERT. PERIOD\")",
                "AcqInputModeQuery(\"PIXEL CLOCK\")", "AcqInputDeviceQuery(\"PIXEL SIZE\")",
                "AcqInputModeQuery(\"DATA RATE\")", "AcqInputModeQuery(\"DATA INTERLACE\")",
                "AcqInputModeQuery(\"DATA RATE\")", "GetCurrentInputDevice()",
                "GetCurrentInputMode()", "OpenDevice()", "AcqDeviceSet(\"TRIGGER MODE\", 1)",
                "AcqInputModeQuery(\"X DATA SCALE\")", "AcqInputModeQuery(\"Y DATA SCALE\")",
                "AcqDeviceSet(\"X DATA SCALE\", 1)", "AcqDeviceSet(\"Y DATA SCALE\", 1)",
                "AcqDeviceSet(\"DATA SKIP\", 1)", "AcqDeviceSet(\"GRAPHICS COMMAND\", block)"}));
  EXPECT_EQ(frames(), (Frames{{0x05, 0x1E, 0x10, 0x7E, 0xF0, 0x9C},
                              {0x05, 0x1E, 0x10, 0x7F, 0x30, 0xDD}}));  // 60 Hz: code 3
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_EQ(si->overlayState, 0);
  // The closing block: the overlay in mode 2.
  std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> mode2{};
  mode2[0] = 10;
  mode2[48] = 2;
  const std::vector<std::uint8_t> block = sim_acq::sets().back().block;
  EXPECT_EQ(std::vector<std::uint8_t>(mode2.begin(), mode2.end()), block);
  EXPECT_TRUE(sim_acq::start_blocks().empty());
}

TEST_F(FrameAcquisitionTest, EachRoadSynchronisesOnItsOwnBoards) {
  const struct {
    JwPersonality board;
    int sw;
    int avFlag;
    int live;
    bool sends;
  } cases[] = {
      {JwPersonality::LORR, 0, 1, 1, true},   {JwPersonality::LORR, 0, 0, 1, false},
      {JwPersonality::LORR, 0, 1, 0, true},   {JwPersonality::BRANT, 3, 1, 1, false},
      {JwPersonality::BRANT, 4, 1, 1, true},  {JwPersonality::BRANT, 3, 1, 0, false},
      {JwPersonality::HESK, 0, 1, 1, false},  {JwPersonality::HESK, 0, 1, 0, true},
      {JwPersonality::VANT, 0, 1, 0, false},
  };
  si->nSecondaryModes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.board) << " sw " << c.sw << " av "
                                      << c.avFlag << " live " << c.live);
    open_board(c.board, CAM_XC7500S);  // on LORR a resolution, elsewhere the I/O code
    si->boardSwVersion = static_cast<std::uint8_t>(c.sw);
    si->avFlag = static_cast<std::uint8_t>(c.avFlag);
    si->secondaryCamera = si->primaryCamera;  // the live road without avFlag takes it
    si->secondaryModeId = si->primaryModeIds[si->liveModeIndex];
    si->lastRateSelect = -1;
    si->cameraRateCode = 0;
    si->liveModeIndex = 0;  // 60 Hz everywhere: a rate the XC7500S knows
    si->measModeIndex = 0;
    si->secondaryModeId = si->primaryModeIds[0];
    MsgCapture msgs;
    EXPECT_EQ(pl_acq_setup(si, c.live), 0) << msgs.text();
    EXPECT_EQ(!frames().empty(), c.sends);
    ASSERT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
    seen = 0;
  }
}

TEST_F(FrameAcquisitionTest, FailuresEndTheSetUpAndTheGainControlIsResumed) {
  can_agc_system();
  const struct {
    int live;
    const char* entry;
    int error;
    int skip;
    err_code_t expect;
  } cases[] = {
      {1, "OpenDevice", 0, 0, ERR_INVALID_PARAM},  // unexplained: the fallback
      {1, "OpenDevice", ACQ_LIB_ERR_DEVICE_BUSY, 0, ERR_ACQ_DEVICE_BUSY},
      {1, "AcquireStart", 0, 0, ERR_INVALID_PARAM},
      {1, "SetCurrentInputMode", ACQ_LIB_ERR_INVALID_MODE, 0, ERR_ACQ_INVALID_MODE},
      {1, "AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM, 1, ERR_ACQ_CMD},
      {0, "OpenDevice", 0, 0, ERR_INVALID_PARAM},
      {0, "SetCurrentInputMode", ACQ_LIB_ERR_INVALID_MODE, 0, ERR_ACQ_INVALID_MODE},
      {0, "AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM, 1, ERR_ACQ_CMD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.live << " " << c.entry << " " << c.error);
    // Each case switches mode, so the device is closed and opened again.
    si->liveModeIndex = c.live != 0 ? 1 : 0;
    si->measModeIndex = c.live != 0 ? 0 : 1;
    MsgCapture quiet;
    ASSERT_EQ(pl_select_mode(si, c.live != 0 ? 0 : 1), 0);
    g_agc.calls.clear();
    sim_acq::clear_records();
    sim_acq::inject(c.entry, c.error, c.skip);
    EXPECT_EQ(pl_acq_setup(si, c.live), c.expect);
    EXPECT_EQ(g_agc.calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(si->liveAcqActive, 0);
    if (c.entry != std::string("AcquireStart")) {
      for (const std::string& call : sim_acq::calls()) EXPECT_NE(call, "AcquireStart(2)");
    }
  }
}

TEST_F(FrameAcquisitionTest, RateSyncFailuresArePrintedAndTheSetUpGoesOn) {
  si->instrBdType = BD_CAN;
  si->cameraType = CAM_TM6705;
  pl_can_ops = pl_can_ops_default;  // no bridge
  MsgCapture msgs;
  EXPECT_EQ(pl_acq_setup(si, 1), 0);
  EXPECT_EQ(msgs.text(), "pl_can_setup: ERR_CAN_NOT_CONNECTED\n");
  EXPECT_EQ(si->liveAcqActive, 1);
}

TEST_F(FrameAcquisitionTest, OverlayBlocks) {
  si->overlayState = 4;
  EXPECT_EQ(pl_graphics_clear(si), 0);
  EXPECT_EQ(si->overlayState, 0);
  std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> clear{};
  clear[0] = 9;
  clear[12] = 0x00;  // width 1024 = 0x400
  clear[13] = 0x04;
  clear[16] = 0x00;  // height 768 = 0x300
  clear[17] = 0x03;
  clear[32] = 1;
  clear[36] = 2;
  clear[44] = 1;
  ASSERT_EQ(sim_acq::sets().size(), 1u);
  EXPECT_EQ(sim_acq::sets()[0].block, std::vector<std::uint8_t>(clear.begin(), clear.end()));

  EXPECT_EQ(pl_graphics_mode(4), 0);
  const std::vector<std::uint8_t> mode = sim_acq::sets()[1].block;
  EXPECT_EQ(get32(mode.data(), 0), 10);
  EXPECT_EQ(get32(mode.data(), 48), 4);

  const wn_window_t rect{10, 20, 30, 40};
  EXPECT_EQ(pl_graphics_rect(si, &rect), 0);
  sim_acq::graphics_record_t r{9, 10, 20, 30, 40, 0};
  sim_acq::graphics_record_t m{10, 0, 0, 0, 0, 4};
  sim_acq::graphics_record_t all{9, 0, 0, 1024, 768, 0};
  EXPECT_EQ(sim_acq::graphics(), (std::vector<sim_acq::graphics_record_t>{all, m, r}));

  // Nothing to send: refused before the library is called.
  sim_acq::clear_records();
  si->overlayState = 4;
  EXPECT_EQ(pl_graphics_rect(si, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(pl_graphics_command(nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(si->overlayState, 4);
  EXPECT_TRUE(sim_acq::calls().empty());

  // A rectangle the device refuses is not reported; without the library nothing is sent.
  const wn_window_t outside{1000, 0, 100, 10};
  EXPECT_EQ(pl_graphics_rect(si, &outside), 0);
  EXPECT_EQ(sim_acq::violations().size(), 1u);
  acq_mgrclose(si);
  sim_acq::clear_records();
  EXPECT_EQ(pl_graphics_mode(2), 0);
  EXPECT_TRUE(sim_acq::calls().empty());
}

TEST_F(FrameAcquisitionTest, DisplaySizeIsTheBoardsOrTheMeasurementImage) {
  wn_size_t size{};
  EXPECT_EQ(pl_get_display_size(si, &size), 0);
  EXPECT_EQ(size.width, 1024);
  EXPECT_EQ(size.height, 768);
  si->displayType = 1;
  EXPECT_EQ(pl_get_display_size(si, &size), 0);
  EXPECT_EQ(size.width, si->measSize[0]);
  EXPECT_EQ(size.height, si->measSize[1]);
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(pl_get_display_size(si, nullptr), ERR_INVALID_PARAM);
}
