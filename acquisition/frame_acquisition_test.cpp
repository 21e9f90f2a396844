/*
 * Drives the acquisition operations against a simulated grabber library and simulated instrument
 * boards, and checks what each call returns, sends and prints. Two fixtures share the work:
 * FrameAcquisitionTest covers the HESK integration code, the live and measurement set-ups and the
 * overlay, while GrabTest runs on virtual time to check grabs, frame copies, onboard runs, stops,
 * gain and shutter. The usual path is to load a device description, clear the simulation's
 * records, call one operation, then compare the recorded calls, blocks and board frames. Records,
 * injected faults and hook counters are global state, so the tests clear or reset them between
 * steps, and expected values count from the last clear.
 */
#include "acquisition/frame_acquisition.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "acquisition/acq_test_fixture.h"
#include "acquisition/frame_grabber.h"
#include "core/hooks.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "tests/support/virtual_time.h"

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
    "MEAS INTEGRATION PERIOD=12\n"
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

// Reads the little-endian 32-bit field at byte offset `at` of a parameter block. The top byte is
// widened to unsigned first, because shifting a promoted int of 0x80 or more by 24 would reach the
// sign bit.
std::int32_t get32(const std::uint8_t* b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) | b[at + 1] << 8 |
                                   b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The last value set for a device attribute; NaN when it was never set.
double last_set(const std::string& name) {
  // NaN keeps "not sent" apart from a sent 0, and callers must test it with isnan because NaN
  // compares unequal to itself.
  double v = std::nan("");
  // The scan goes on past the first match so that a later set of the same attribute replaces the
  // earlier one.
  for (const sim_acq::set_record_t& r : sim_acq::sets())
    if (r.name == name) v = r.value;
  return v;
}

// Record of the gain-control and digital-output hooks. It is a global because the hook lambdas
// capture nothing and so cannot reach the fixture.
struct Agc {
  std::vector<int> calls;  // 1 suspend, 0 resume
  std::vector<int> digitalout;
};
Agc g_agc;

class FrameAcquisitionTest : public AcqBoardTest {
 protected:
  // The base set-up comes first, then the device description is loaded and the record emptied, so
  // calls made during start-up do not count. The hooks return 0, so a test that wants a failing
  // bridge has to replace them.
  void SetUp() override {
    AcqBoardTest::SetUp();
    start(kHeskIni);
    g_agc = Agc{};
    pl_can_ops.agc_suspend = [](sys_info_t*, int suspend) -> err_code_t {
      g_agc.calls.push_back(suspend);
      return 0;
    };
    pl_can_ops.bridge_write_digitalout = [](sys_info_t*, std::uint8_t code) -> err_code_t {
      g_agc.digitalout.push_back(code);
      return 0;
    };
  }
  void TearDown() override {
    // The last rate code is a global that outlives the fixture. It is put back to -1 so that the
    // next test does not begin with the code this one left behind.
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

// The expected codes agree with 32 * N + 32 * (t / (0.00033376 * 2^N) - 1), rounded, where N is
// the whole part of n = log2(t / 0.00033376). For t = 0.036 the ratio is 107.86, so N = 6, the
// remainder is 107.86 / 64 = 1.685, and 192 + 21.9 gives 214.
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
    // 99 is not an expected code in either loop, so an output left unwritten shows up here, and in
    // the loop below it proves that a refused time leaves the caller's byte alone.
    std::uint8_t code = 99;
    EXPECT_EQ(pl_hesk_integration_code(c.t, &code), 0) << c.t;
    EXPECT_EQ(code, c.code) << c.t;
  }
  // One negative time, one NaN and one infinity: each must be refused rather than clamped to 0 or
  // 255.
  for (double bad : {-0.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::uint8_t code = 99;
    EXPECT_EQ(pl_hesk_integration_code(bad, &code), ERR_PARAM_OUT_OF_RANGE) << bad;
    EXPECT_EQ(code, 99);
  }
}

// Runs the live set-up once for each live mode of the device description. A mode's readout time is
// READOUT CLOCKS / PIXEL CLOCK, for example 6250 / 12500000 = 0.0005 s, which gives code 16 (0x10)
// and a period of 0.5 ms.
TEST_F(FrameAcquisitionTest, HeskLiveSetUpSendsTheIntegrationCodeAndPeriod) {
  open_board(JwPersonality::HESK, CAM_P62505);
  // In each frame the third byte carries the code or shutter state, and the last byte is the low
  // byte of the sum of the two before it: 0x2A + 0xD6 = 0x100 gives 0x00. The code frame must
  // precede the shutter state frame.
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
    // Without the clear, last_set would find the period of the previous case and the mode without
    // a pixel clock would appear to have sent one.
    sim_acq::clear_records();
    MsgCapture msgs;
    EXPECT_EQ(pl_acq_setup(si, 1), 0) << c.index;
    // No reset of the board is needed between cases, since frames() hands back what arrived after
    // its previous call.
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
  // The last case sent nothing, so this state is the one left by the cases before it.
  EXPECT_EQ(board->state().shutterState, 1);
}

// When the board refuses the integration code, the set-up must fail before live acquisition
// starts, so that no live image runs with an unknown integration time.
TEST_F(FrameAcquisitionTest, HeskCodeFailureEndsTheLiveSetUp) {
  open_board(JwPersonality::HESK, CAM_P62505);
  si->liveModeIndex = 1;
  // The fault is bound to the shutter output command alone, so the missing state command below
  // results from the early return and not from a second refusal.
  board->inject(JwFault::refuse(3).on(HESK_SHUTTER_OUTPUT_CMD));
  MsgCapture msgs;
  EXPECT_NE(pl_acq_setup(si, 1), 0);
  EXPECT_EQ(si->liveAcqActive, 0);
  for (const std::string& call : sim_acq::calls()) EXPECT_NE(call, "AcquireStart(2)");
  EXPECT_EQ(board->state().shutterState, 0);  // the state command never went
}

// Pins the exact order of library calls when the wanted mode is already open: acquisition is
// stopped first, the rate is read, trigger mode and subsampling are set, and the start comes last.
// There is no close or open of the device in this list.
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
  // The gain control is suspended once and resumed once, in that order, so it does not act on the
  // camera during the set-up.
  EXPECT_EQ(g_agc.calls, (std::vector<int>{1, 0}));
  EXPECT_EQ(g_agc.digitalout, std::vector<int>{12});  // 60 Hz
  ASSERT_EQ(sim_acq::start_blocks().size(), 1u);
  // The start block's first word is the request, 2 for live. The remaining words are zero because
  // no grab has yet put a count or skip into the block, which later starts would keep.
  std::array<std::uint8_t, 32> live{};
  live[0] = 2;
  EXPECT_EQ(sim_acq::start_blocks()[0], live);
  EXPECT_EQ(si->liveAcqActive, 1);
}

// Switching from the open live mode to the measurement mode makes the set-up close the device,
// select the new mode, read its geometry and open it again before anything is set. The overlay
// command must come last, and nothing may be started.
TEST_F(FrameAcquisitionTest, MeasurementSetUpTranscript) {
  // On a BRANT board with software 4 the TM6705's rate code goes to the board.
  open_board(JwPersonality::BRANT, CAM_TM6705);
  si->boardSwVersion = 4;
  si->liveAcqActive = 1;
  // A non-zero state is planted so that the 0 expected afterwards shows a real reset.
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
  // The last byte of these frames is also the low byte of the sum of those after the first: 0x1E +
  // 0x10 + 0x7E + 0xF0 = 0x19C gives 0x9C.
  EXPECT_EQ(frames(), (Frames{{0x05, 0x1E, 0x10, 0x7E, 0xF0, 0x9C},
                              {0x05, 0x1E, 0x10, 0x7F, 0x30, 0xDD}}));  // 60 Hz: code 3
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_EQ(si->overlayState, 0);
  // The closing block: the overlay in mode 2.
  std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> mode2{};
  // Byte 0 holds the command, 10 for a mode change, and the word at offset 48 holds the mode. All
  // other bytes must be zero.
  mode2[0] = 10;
  mode2[48] = 2;
  const std::vector<std::uint8_t> block = sim_acq::sets().back().block;
  EXPECT_EQ(std::vector<std::uint8_t>(mode2.begin(), mode2.end()), block);
  // A measurement set-up leaves acquisition idle; frames start with a later grab.
  EXPECT_TRUE(sim_acq::start_blocks().empty());
}

// Shows which set-ups send the camera rate to the board. In this table a BRANT board needs
// software 4, LORR needs avFlag for a live set-up, HESK sends for measurement but not for live,
// and VANT sends nothing for measurement.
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
    // The trace names the whole case, because the assertions inside the loop are the same for each
    // row.
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.board) << " sw " << c.sw << " av "
                                      << c.avFlag << " live " << c.live);
    open_board(c.board, CAM_XC7500S);  // on LORR a resolution, elsewhere the I/O code
    si->boardSwVersion = static_cast<std::uint8_t>(c.sw);
    si->avFlag = static_cast<std::uint8_t>(c.avFlag);
    si->secondaryCamera = si->primaryCamera;  // the live road without avFlag takes it
    si->secondaryModeId = si->primaryModeIds[si->liveModeIndex];
    // The remembered rate is cleared for each case, so that a rate chosen for the previous board
    // cannot influence whether this one sends.
    si->lastRateSelect = -1;
    si->cameraRateCode = 0;
    si->liveModeIndex = 0;  // 60 Hz everywhere: a rate the XC7500S knows
    si->measModeIndex = 0;
    si->secondaryModeId = si->primaryModeIds[0];
    MsgCapture msgs;
    // A set-up that sends nothing must still succeed: skipping the rate is not an error.
    EXPECT_EQ(pl_acq_setup(si, c.live), 0) << msgs.text();
    EXPECT_EQ(!frames().empty(), c.sends);
    // The link has to be closed before the next case opens another board on it. The violations are
    // checked here, while `board` is still the one just used.
    ASSERT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
    // The count of frames already looked at belongs to the old board and would hide the first
    // frames of the next one.
    seen = 0;
  }
}

// Makes one library entry fail per case. Whatever the step, the error must be passed on, the live
// flag must stay 0 and the gain control must be resumed.
TEST_F(FrameAcquisitionTest, FailuresEndTheSetUpAndTheGainControlIsResumed) {
  can_agc_system();
  // `error` is what the library gives as its reason, 0 meaning none, and `skip` is how many calls
  // of the entry succeed first. With skip 1 the second AcqDeviceSet fails, which in the
  // transcripts above is X DATA SCALE, after the trigger mode has been accepted.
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
    // The two indices must differ, and the opposite mode is selected before the call under test.
    // Otherwise the mode would already be open, and the faults in SetCurrentInputMode and
    // OpenDevice would not be reached.
    si->measModeIndex = c.live != 0 ? 0 : 1;
    MsgCapture quiet;
    ASSERT_EQ(pl_select_mode(si, c.live != 0 ? 0 : 1), 0);
    // Clearing after the mode selection keeps its calls out of the checks; the fault is injected
    // last so that the selection does not use it up.
    g_agc.calls.clear();
    sim_acq::clear_records();
    sim_acq::inject(c.entry, c.error, c.skip);
    EXPECT_EQ(pl_acq_setup(si, c.live), c.expect);
    EXPECT_EQ(g_agc.calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(si->liveAcqActive, 0);
    // The failing AcquireStart is itself a recorded call, so this check makes sense for the other
    // entries only.
    if (c.entry != std::string("AcquireStart")) {
      for (const std::string& call : sim_acq::calls()) EXPECT_NE(call, "AcquireStart(2)");
    }
  }
}

// A board that does not take the camera rate is not a reason to refuse an image: the failure is
// printed, the set-up returns 0 and live acquisition runs.
TEST_F(FrameAcquisitionTest, RateSyncFailuresArePrintedAndTheSetUpGoesOn) {
  si->instrBdType = BD_CAN;
  si->cameraType = CAM_TM6705;
  // Replaces the fixture's succeeding hooks, so the rate write finds no bridge and gives
  // ERR_CAN_NOT_CONNECTED.
  pl_can_ops = pl_can_ops_default;  // no bridge
  MsgCapture msgs;
  EXPECT_EQ(pl_acq_setup(si, 1), 0);
  EXPECT_EQ(msgs.text(), "pl_can_setup: ERR_CAN_NOT_CONNECTED\n");
  EXPECT_EQ(si->liveAcqActive, 1);
}

// Checks the overlay blocks byte by byte, then the refusals and the two cases where
// pl_graphics_command returns 0 although nothing was drawn.
TEST_F(FrameAcquisitionTest, OverlayBlocks) {
  si->overlayState = 4;
  EXPECT_EQ(pl_graphics_clear(si), 0);
  EXPECT_EQ(si->overlayState, 0);
  std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> clear{};
  // Command 9 is the rectangle. Its x and y stay zero here, and width and height are little-endian
  // words at offsets 12 and 16, so the rectangle covers the whole display.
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
  // A graphics record holds the command, x, y, width, height and mode. The expected list is in
  // sending order: the clear, the mode, then this rectangle.
  sim_acq::graphics_record_t r{9, 10, 20, 30, 40, 0};
  sim_acq::graphics_record_t m{10, 0, 0, 0, 0, 4};
  sim_acq::graphics_record_t all{9, 0, 0, 1024, 768, 0};
  EXPECT_EQ(sim_acq::graphics(), (std::vector<sim_acq::graphics_record_t>{all, m, r}));

  // Nothing to send: refused before the library is called.
  sim_acq::clear_records();
  // The state is set to 4 again to show that a null rectangle is refused before overlayState is
  // reset.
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

// The device description gives DISPLAY TYPE=2, which has bit 1 set, so the board's 1024 x 768
// applies. Type 1 has that bit clear, and the 640 x 480 measurement image is used instead.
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

// ---- Grabbing, copies, onboard processing, gain and shutter --------------------------------

namespace {

// One 60 Hz camera of 128 x 64 samples of 10 bits that keeps its last 4 frames, on a device
// with onboard processing.
const char kGrabIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nONBOARD PROC=1\nGRAB DATA BUFFERS=4\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=1\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=meas\nDATA RATE=60\nMAX USER WIDTH=128\n"
    "MAX USER HEIGHT=64\nDATA RESOLUTION=10\n";

// 1000000000 / 60 = 16666666.67, rounded to the nearest nanosecond. Tests compare times exactly,
// so this must match the simulation's rounding.
constexpr std::int64_t kPeriod = 16666667;  // ns at 60 Hz
constexpr std::int64_t kSecond = 1000000000;

// Counts of the hooks GrabTest installs, and the result its gain-thread stop returns. pi_flags
// tells a time-out, which sets the flag, from a damaged or lost frame, which does not.
struct CanCalls {
  int pi_flags = 0;
  int agc_stops = 0;
  err_code_t agc_stop_result = 0;
};
CanCalls g_can;

// A frame buffer of `buckets` frames over the whole 128 x 64 image, `elem` bytes a sample.
struct Image {
  buf_blocks_t b{};
  // Two bytes a sample hold the camera's 10 bits; tests pass 1 to get a buffer that is too small.
  // EXPECT is used because the ASSERT macros return from the function and cannot stand in a
  // constructor.
  Image(int buckets = 1, int elem = 2, wn_window_t window = {0, 0, 128, 64}) {
    buf_blocks_init(&b);
    EXPECT_EQ(buf_blocks_alloc(&b, &window, buckets, elem, 10), 0);
  }
  // The Image owns the blocks. A plain copy of `b` shares its matrix and must not be freed as
  // well.
  ~Image() { buf_blocks_free(&b); }
  std::uint16_t at(int x, int y) const {
    // Valid for 2-byte samples and the first frame only. A row is the stored window's width, so x
    // and y count from that window's corner.
    return static_cast<const std::uint16_t*>(b.matrix)[y * b.stored.width + x];
  }
  // The simulation's pattern of frame k: x + y + k, masked to 10 bits.
  bool shows(int k) const {
    // Comparing all samples catches a shifted or partly written frame as well as a wrong frame
    // number. Neighbouring frames differ by 1 in each sample, so frame 2 cannot pass for frame 1.
    for (int y = 0; y < b.stored.height; ++y)
      for (int x = 0; x < b.stored.width; ++x)
        if (at(x, y) != ((x + y + k) & 0x3ff)) return false;
    return true;
  }
};

// Builds an expected start block from up to eight little-endian words: request, a second word,
// count, skip, then x, y, width and height of the window. Words left out stay zero.
std::array<std::uint8_t, 32> start_block(std::initializer_list<std::int32_t> words) {
  std::array<std::uint8_t, 32> b{};
  std::size_t at = 0;
  for (std::int32_t w : words) {
    const auto u = static_cast<std::uint32_t>(w);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
    at += 4;
  }
  return b;
}

// Grab and copy tests on a clock that advances only by simulated waiting, which is why elapsed
// times can be compared with EQ. The clock is a member, so it is in place before SetUp starts the
// device.
class GrabTest : public AcqBoardTest {
 protected:
  ScopedVirtualTime virtual_time;
  void SetUp() override {
    AcqBoardTest::SetUp();
    g_can = CanCalls{};
    // The hooks are installed before the device starts, so a set-up or stop during start-up
    // already meets them.
    pl_can_ops.set_pi_config_flag = [](sys_info_t*) -> err_code_t {
      ++g_can.pi_flags;
      return 0;
    };
    pl_can_ops.agc_stop = [](sys_info_t*) -> err_code_t {
      ++g_can.agc_stops;
      return g_can.agc_stop_result;
    };
    start(kGrabIni);
    MsgCapture quiet;
    // Grabbing needs an open mode, so each test begins with the measurement set-up done. Clearing
    // the records afterwards makes the first block or call a test sees its own.
    ASSERT_EQ(pl_acq_setup(si, 0), 0) << quiet.text();
    sim_acq::clear_records();
  }
  std::int64_t now() const { return plat_monotonic_ns(); }
};

}  // namespace

// Frame k of a grab without skip is complete k + 1 periods after the start, so frame 2 arrives at
// 3 * 16666667 = 50000001 ns.
TEST_F(GrabTest, FramesArriveOnTheCameraClock) {
  std::int64_t t0 = now();
  ASSERT_EQ(pl_grab_frames(si, 3, 0), 0);
  Image img;
  // Frame 2 of a 3-frame grab comes three periods after the start.
  ASSERT_EQ(pl_copy_frame(si, &img.b, 2, 1), 0);
  EXPECT_EQ(now() - t0, 3 * kPeriod);
  EXPECT_TRUE(img.shows(2));
  // Frames already in the buffers are read at once.
  t0 = now();
  ASSERT_EQ(pl_copy_frame(si, &img.b, 0, 1), 0);
  EXPECT_EQ(now(), t0);
  EXPECT_TRUE(img.shows(0));
  // The current frame of a grab that has ended is its last.
  ASSERT_EQ(pl_copy_frame(si, &img.b, -1, 1), 0);
  EXPECT_TRUE(img.shows(2));

  // Frame 5 of 3 never comes: the whole time-out passes.
  MsgCapture msgs;
  t0 = now();
  EXPECT_EQ(pl_copy_frame(si, &img.b, 5, 1), ERR_ACQ_TIMEOUT);
  EXPECT_EQ(now() - t0, kSecond);
  EXPECT_EQ(unstamped(msgs.text()),
            "pl_copy_frame: error reading device\nAcq Error: Timed Out Waiting for Frames\n");
  // The flag is set by the one time-out; the three successful copies did not touch it.
  EXPECT_EQ(g_can.pi_flags, 1);

  // The read blocks: request 3, the frame, the time-out, the stored window, 1, the matrix.
  const auto reads = sim_acq::read_blocks();
  // The four blocks are, in order, frame 2, frame 0, the current frame and frame 5. Refused or
  // failed reads count too once they reach the library.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(get32(reads[0].data(), 0), 3);
  EXPECT_EQ(get32(reads[0].data(), 8), 2);
  // The caller's time-out is in seconds and the block's in milliseconds: 1 becomes 1000.
  EXPECT_EQ(get32(reads[0].data(), 12), 1000);
  EXPECT_EQ(get32(reads[0].data(), 24), 128);
  EXPECT_EQ(get32(reads[0].data(), 28), 64);
  EXPECT_EQ(get32(reads[0].data(), 56), 1);
  // Frame -1 is sent as request 2, the current frame, instead of request 3 with a frame number.
  EXPECT_EQ(get32(reads[2].data(), 0), 2);
  std::uint64_t address = 0;
  // The matrix address fills the last 8 bytes of the 72-byte block. It is copied out because a
  // byte array gives no promise of alignment for a 64-bit read.
  std::memcpy(&address, reads[0].data() + 64, sizeof address);
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(img.b.matrix));
}

// Damages frame 1 of three and checks that the copy reports it with the right error, while frame 2
// of the same grab can still be read.
TEST_F(GrabTest, FrameFaultsMapToTheirErrors) {
  const struct {
    sim_acq::frame_fault_t fault;
    err_code_t expect;
    const char* text;
  } cases[] = {
      {sim_acq::frame_fault_t::lost, ERR_LOST_FRAME, "Missed Frame"},
      {sim_acq::frame_fault_t::field_drop, ERR_LOST_FRAME, "Field Drop"},
      {sim_acq::frame_fault_t::corrupt, ERR_FRAME_DATA_CORRUPT, "Data Corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Faults persist in the simulation, so the previous case's fault is removed before this one is
    // set.
    sim_acq::reset_faults();
    sim_acq::set_frame_fault(1, c.fault);
    ASSERT_EQ(pl_grab_frames(si, 3, 0), 0);
    Image img;
    MsgCapture msgs;
    EXPECT_EQ(pl_copy_frame(si, &img.b, 1, 1), c.expect);
    EXPECT_EQ(unstamped(msgs.text()),
              std::string("pl_copy_frame: error reading device\nAcq Error: ") + c.text + "\n");
    EXPECT_EQ(pl_copy_frame(si, &img.b, 2, 1), 0);  // the next frame is sound
    EXPECT_TRUE(img.shows(2));
  }
  // Unlike a time-out, a lost or corrupt frame does not set the flag.
  EXPECT_EQ(g_can.pi_flags, 0);
}

// Covers frames that are overwritten before they are read and frames that come later than their
// turn.
TEST_F(GrabTest, OverwrittenAndLateFrames) {
  // Eight frames through four buffers: frame 1 is gone once frame 5 has come.
  ASSERT_EQ(pl_grab_frames(si, 8, 0), 0);
  Image img;
  ASSERT_EQ(pl_copy_frame(si, &img.b, 7, 1), 0);
  MsgCapture msgs;
  EXPECT_EQ(pl_copy_frame(si, &img.b, 1, 1), ERR_LOST_FRAME);
  EXPECT_EQ(unstamped(msgs.take()),
            "pl_copy_frame: error reading device\nAcq Error: Frame Buffer Overflow\n");
  // Once frame 7 has come, the four buffers hold frames 4 to 7, so 4 is the oldest that can still
  // be read.
  EXPECT_EQ(pl_copy_frame(si, &img.b, 4, 1), 0);
  EXPECT_TRUE(img.shows(4));

  // A late frame comes late; one later than the time-out is a time-out. A grab with skip 1
  // takes every second frame.
  sim_acq::set_frame_fault(0, sim_acq::frame_fault_t::late, 5 * kPeriod);
  std::int64_t t0 = now();
  ASSERT_EQ(pl_grab_frames(si, 2, 1), 0);
  // 2 / 60 s is rounded once to 33333333 ns; twice kPeriod would be 33333334 and fail the exact
  // comparison.
  const std::int64_t every_second = 33333333;  // 2 / 60 s
  // Frame 1 is read first because the clock cannot go back: waiting for the late frame 0 would
  // already pass frame 1's time of arrival.
  ASSERT_EQ(pl_copy_frame(si, &img.b, 1, 1), 0);
  EXPECT_EQ(now() - t0, 2 * every_second);
  ASSERT_EQ(pl_copy_frame(si, &img.b, 0, 1), 0);
  // Frame 0 was due after 33333333 ns and is five periods late: 33333333 + 83333335 = 116666668
  // ns, still inside the one-second limit.
  EXPECT_EQ(now() - t0, every_second + 5 * kPeriod);
  EXPECT_TRUE(img.shows(0));
  sim_acq::set_frame_fault(0, sim_acq::frame_fault_t::late, 2 * kSecond);
  t0 = now();
  ASSERT_EQ(pl_grab_frames(si, 1, 0), 0);
  EXPECT_EQ(pl_copy_frame(si, &img.b, 0, 1), ERR_ACQ_TIMEOUT);
  EXPECT_EQ(now() - t0, kSecond);
}

// The camera delivers frames 0 and 1 and then stops. Each of the first two copies waits for a new
// frame instead of repeating the last one, and the third gives up after the fixed second.
TEST_F(GrabTest, StalledLiveCameraTimesOut) {
  ASSERT_EQ(pl_acq_setup(si, 1), 0);
  sim_acq::set_stall_from(2);
  Image img;
  std::int64_t t0 = now();
  ASSERT_EQ(pl_copy_fb(si, &img.b), 0);
  EXPECT_TRUE(img.shows(0));
  ASSERT_EQ(pl_copy_fb(si, &img.b), 0);
  EXPECT_TRUE(img.shows(1));
  EXPECT_EQ(now() - t0, 2 * kPeriod);
  MsgCapture msgs;
  EXPECT_EQ(pl_copy_fb(si, &img.b), ERR_ACQ_TIMEOUT);
  EXPECT_EQ(now() - t0, 2 * kPeriod + kSecond);
  EXPECT_EQ(unstamped(msgs.text()),
            "pl_copy_fb: error reading device\nAcq Error: Timed Out Waiting for Frames\n");
  EXPECT_EQ(g_can.pi_flags, 1);
  // The event was signalled again: the next copy waits for its frame as before.
  EXPECT_EQ(pl_copy_fb(si, &img.b), ERR_ACQ_TIMEOUT);
  const auto reads = sim_acq::read_blocks();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(get32(reads[0].data(), 0), 2);
  EXPECT_EQ(get32(reads[0].data(), 12), 1000);
}

// The image is checked before the library is given an address to write to. A frame needs 128 * 64
// * 2 = 16384 bytes, and one byte a sample provides 8192.
TEST_F(GrabTest, CopyFbRefusesWhatItCannotFill) {
  ASSERT_EQ(pl_acq_setup(si, 1), 0);
  const struct {
    const char* name;
    int buckets;
    int elem;
    bool null_image;
    bool null_matrix;
    const char* text;
  } cases[] = {
      {"two buckets", 2, 2, false, false, "pl_copy_fb: only one frame copy allowed\n"},
      {"null image", 1, 2, true, false,
       "pl_copy_fb: image buffer missing or smaller than a frame\n"},
      {"null matrix", 1, 2, false, true,
       "pl_copy_fb: image buffer missing or smaller than a frame\n"},
      // One byte a sample cannot take the camera's 10 bits.
      {"too small", 1, 1, false, false,
       "pl_copy_fb: image buffer missing or smaller than a frame\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.buckets, c.elem);
    // The matrix is nulled in a copy of the structure, so that the destructor of `img` still has
    // the pointer it must free.
    buf_blocks_t copy = img.b;
    if (c.null_matrix) copy.matrix = nullptr;
    sim_acq::clear_records();
    MsgCapture msgs;
    EXPECT_EQ(pl_copy_fb(si, c.null_image ? nullptr : &copy), ERR_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(msgs.text(), c.text);
    EXPECT_TRUE(sim_acq::read_blocks().empty());
    // The event was signalled again: the next copy proceeds.
    Image good;
    EXPECT_EQ(pl_copy_fb(si, &good.b), 0);
    EXPECT_EQ(sim_acq::read_blocks().size(), 1u);
  }
  // pl_copy_frame checks the image too, but not the buckets.
  Image small(1, 1);
  EXPECT_EQ(pl_copy_frame(si, &small.b, -1, 1), ERR_PARAM_OUT_OF_RANGE);
  // Extra frames in the buffer are harmless to pl_copy_frame, which fills the first block.
  Image two(2, 2);
  EXPECT_EQ(pl_copy_frame(si, &two.b, -1, 1), 0);
}

// With the library closed, copies and grabs must return ERR_ACQ_DEVICE_CLOSE without waiting,
// which the unmoved clock confirms.
TEST_F(GrabTest, CopiesWithoutTheLibraryFailAtOnce) {
  acq_mgrclose(si);
  Image img;
  const std::int64_t t0 = now();
  EXPECT_EQ(pl_copy_fb(si, &img.b), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(pl_copy_frame(si, &img.b, -1, 1), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(pl_grab_frames(si, 1, 0), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(now(), t0);
}

// Frame numbers below -1 and negative time-outs are refused before a read is sent. Large time-outs
// are cut to the field's range, since 2147483647 s in milliseconds would overflow 32 bits.
TEST_F(GrabTest, CopyFrameArguments) {
  ASSERT_EQ(pl_grab_frames(si, 1, 0), 0);
  Image img;
  MsgCapture msgs;
  EXPECT_EQ(pl_copy_frame(si, &img.b, -2, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(), "pl_copy_frame: invalid frame number = -2\n");
  EXPECT_EQ(pl_copy_frame(si, &img.b, 0, -1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(), "pl_copy_frame: invalid time-out = -1\n");
  EXPECT_TRUE(sim_acq::read_blocks().empty());
  // A time-out beyond the 32-bit field is the longest it holds; 0 is no limit.
  EXPECT_EQ(pl_copy_frame(si, &img.b, 0, std::numeric_limits<int>::max()), 0);
  EXPECT_EQ(pl_copy_frame(si, &img.b, 0, 0), 0);
  const auto reads = sim_acq::read_blocks();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(get32(reads[0].data(), 12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(get32(reads[1].data(), 12), 0);
  // Time-out 0 for a frame that never comes fails at once.
  const std::int64_t t0 = now();
  EXPECT_EQ(pl_copy_frame(si, &img.b, 1, 0), ERR_ACQ_TIMEOUT);
  EXPECT_EQ(now(), t0);
}

// Two threads copy with pl_copy_fb while the test's own thread stops, grabs and reads. Failed
// copies are allowed in that phase; two pl_copy_fb reads at the same time are not.
TEST_F(GrabTest, CopyFbReadsNeverOverlapAcrossThreads) {
  ASSERT_EQ(pl_acq_setup(si, 1), 0);
  MsgCapture quiet;  // reads ended by the host's starts are reported
  std::atomic<int> copied{0};
  std::atomic<int> copied_after{0};
  // One set must release both copiers, so the event has to stay signalled until it is closed.
  plat_event_t host_done = plat_event_create(true, false);
  // Each copier copies while the host grabs (how many of those succeed depends on how the
  // threads were scheduled), then waits until live acquisition runs undisturbed again and
  // copies twice more, which must succeed.
  auto copier = [&] {
    Image img;
    for (int i = 0; i < 12; ++i)
      if (pl_copy_fb(si, &img.b) == 0) ++copied;
    plat_event_wait(host_done, PLAT_WAIT_FOREVER);
    for (int i = 0; i < 2; ++i)
      if (pl_copy_fb(si, &img.b) == 0) ++copied_after;
  };
  plat_thread_t a = plat_thread_start(copier);
  plat_thread_t b = plat_thread_start(copier);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The host grabs and copies frames on its own meanwhile.
  Image img;
  for (int round = 0; round < 3; ++round) {
    pl_stop(si);
    ASSERT_EQ(pl_grab_frames(si, 4, 0), 0);
    for (int k = 0; k < 4; ++k) {
      // The host waits up to 2 seconds, so its blocks carry 2000 and request 3, and cannot be
      // taken for those of pl_copy_fb below.
      ASSERT_EQ(pl_copy_frame(si, &img.b, k, 2), 0);
      EXPECT_TRUE(img.shows(k));
    }
  }
  pl_stop(si);
  // Live acquisition must be running again before the event is set, or the copies that have to
  // succeed would find no frames.
  ASSERT_EQ(pl_acq_setup(si, 1), 0);
  plat_event_set(host_done);
  EXPECT_TRUE(plat_thread_join(a, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_join(b, PLAT_WAIT_FOREVER));
  plat_thread_close(a);
  plat_thread_close(b);
  plat_event_close(host_done);
  // Two threads with two copies each.
  EXPECT_EQ(copied_after.load(), 4);
  // Recognises a pl_copy_fb read by request 2 together with its fixed time-out of 1000 ms.
  auto is_copy_fb = [](const std::array<std::uint8_t, 72>& block) {
    return get32(block.data(), 0) == 2 && get32(block.data(), 12) == 1000;
  };
  // Overlaps that involve the host's pl_copy_frame are permitted, because that call is not
  // serialised; a pair of pl_copy_fb reads is the failure.
  for (const sim_acq::overlap_t& o : sim_acq::overlapping_reads()) {
    EXPECT_FALSE(is_copy_fb(o.block) && is_copy_fb(o.other_block))
        << "threads " << o.thread << " and " << o.other_thread << " at " << o.time_ns;
  }
}

// The start block is kept between starts and each kind of start writes just its own words. The
// live block therefore still shows count 5 and skip 2 from the grab, while the onboard start
// replaces both and adds the window.
TEST_F(GrabTest, StartBlocksKeepTheFieldsOfEarlierStarts) {
  ASSERT_EQ(pl_grab_frames(si, 5, 2), 0);
  EXPECT_EQ(pl_acquire_stop(si), 0);
  ASSERT_EQ(pl_acq_setup(si, 1), 0);
  const wn_window_t window{16, 8, 64, 32};
  // Live acquisition has to be stopped first, since a start on a running device is answered with
  // ERR_ACQ_DEVICE_BUSY.
  ASSERT_EQ(pl_acquire_stop(si), 0);
  ASSERT_EQ(pl_onboard_start(si, 3, &window, nullptr), 0);
  EXPECT_EQ(sim_acq::start_blocks(),
            (std::vector<std::array<std::uint8_t, 32>>{start_block({1, 0, 5, 2}),
                                                      start_block({2, 0, 5, 2}),
                                                      start_block({4, 0, 3, 0, 16, 8, 64, 32})}));
  // The onboard results come once the run's count of frames has.
  const std::int64_t t0 = now();
  // Room for the 64 x 32 window at 2 bytes a sample, 4096 bytes, which the read fills through the
  // address at offset 64.
  std::vector<std::uint8_t> result(64 * 32 * 2);
  std::array<std::uint8_t, 72> block{};
  block[0] = 5;
  block[24] = 64;
  block[28] = 32;
  const auto address = reinterpret_cast<std::uintptr_t>(result.data());
  std::memcpy(block.data() + 64, &address, sizeof address);
  EXPECT_EQ(pl_read_onboard_result(si, block.data()), 0);
  EXPECT_EQ(now() - t0, 3 * kPeriod);
  // 4 and 8 lie just outside the accepted requests 5 to 7. Together with the null block they must
  // be refused before the library is called, so one read is recorded in the end.
  block[0] = 4;
  EXPECT_EQ(pl_read_onboard_result(si, block.data()), ERR_INVALID_PARAM);
  block[0] = 8;
  EXPECT_EQ(pl_read_onboard_result(si, block.data()), ERR_INVALID_PARAM);
  EXPECT_EQ(pl_read_onboard_result(si, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(sim_acq::read_blocks().size(), 1u);
}

// Two starts with different counts and windows overlap. Each thread must send the values of its
// own call, even though the two compete for one device.
TEST_F(GrabTest, OnboardThreadsEachSendTheirOwnWindow) {
  const wn_window_t first{0, 0, 32, 16};
  const wn_window_t second{8, 4, 64, 32};
  plat_thread_t a = nullptr, b = nullptr;
  ASSERT_EQ(pl_onboard_start(si, 2, &first, &a), 0);
  ASSERT_EQ(pl_onboard_start(si, 4, &second, &b), 0);
  ASSERT_TRUE(plat_thread_join(a, PLAT_WAIT_FOREVER));
  ASSERT_TRUE(plat_thread_join(b, PLAT_WAIT_FOREVER));
  // One run starts; the other finds the device busy, and its thread says so.
  int code_a = -1, code_b = -1;
  ASSERT_TRUE(plat_thread_exit_code(a, &code_a));
  ASSERT_TRUE(plat_thread_exit_code(b, &code_b));
  plat_thread_close(a);
  plat_thread_close(b);
  std::vector<int> codes{code_a, code_b};
  // Either thread may win, so both the exit codes and the blocks are sorted before the comparison.
  // The refused start's block is recorded as well.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, ERR_ACQ_DEVICE_BUSY}));
  auto blocks = sim_acq::start_blocks();
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(blocks, (std::vector<std::array<std::uint8_t, 32>>{
                        start_block({4, 0, 2, 0, 0, 0, 32, 16}),
                        start_block({4, 0, 4, 0, 8, 4, 64, 32})}));

  // Without onboard processing nothing starts.
  acq_onboard_proc = 0;
  sim_acq::clear_records();
  plat_thread_t none = nullptr;
  // The refusal comes before a thread is made, so the caller has nothing to join or close.
  EXPECT_EQ(pl_onboard_start(si, 2, &first, &none), ERR_INVALID_PARAM);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(sim_acq::start_blocks().empty());
  // An unexplained start failure is ERR_INVALID_PARAM, not success.
  acq_onboard_proc = 1;
  // The device is stopped so that the next start fails from the injected fault and not because it
  // is busy.
  ASSERT_EQ(pl_acquire_stop(si), 0);
  sim_acq::inject("AcquireStart", 0);
  EXPECT_EQ(pl_onboard_start(si, 2, &first, nullptr), ERR_INVALID_PARAM);
}

// pl_stop and pl_acquire_stop both stop the gain thread before the library, but only the second
// reports a failure.
TEST_F(GrabTest, StopsReportTheGainThreadAndTheLibrary) {
  ASSERT_EQ(pl_grab_frames(si, 3, 0), 0);
  g_can.agc_stops = 0;
  pl_stop(si);
  EXPECT_EQ(g_can.agc_stops, 1);
  EXPECT_EQ(sim_acq::state().acquiring, 0);
  g_can.agc_stop_result = ERR_CAN_NOT_CONNECTED;
  sim_acq::clear_records();
  EXPECT_EQ(pl_acquire_stop(si), ERR_CAN_NOT_CONNECTED);
  // A gain thread that will not stop ends pl_acquire_stop early, before the library is asked to
  // stop.
  EXPECT_TRUE(sim_acq::calls().empty());
  g_can.agc_stop_result = 0;
  sim_acq::inject("AcquireStop", ACQ_LIB_ERR_NOT_READY);
  MsgCapture msgs;
  EXPECT_EQ(pl_acquire_stop(si), ERR_ACQ_CMD);
  // A failed stop without a reason counts as 0, whereas a failed start without a reason becomes
  // ERR_INVALID_PARAM.
  sim_acq::inject("AcquireStop", 0);
  EXPECT_EQ(pl_acquire_stop(si), 0);  // the library explains nothing
  // A stop from another thread ends a read waiting for its frame.
  ASSERT_EQ(pl_grab_frames(si, 3, 0), 0);
  // With the camera stalled from frame 0, the copy can end only through the stop or its 5-second
  // limit. Ending at 100 ms with ERR_ACQ_CMD shows that it was the stop.
  sim_acq::set_stall_from(0);
  plat_thread_t stopper = plat_thread_start([this] {
    u_sleep(100);
    pl_stop(si);
  });
  Image img;
  const std::int64_t t0 = now();
  EXPECT_EQ(pl_copy_frame(si, &img.b, 0, 5), ERR_ACQ_CMD);
  EXPECT_EQ(now() - t0, 100 * 1000000);
  EXPECT_TRUE(plat_thread_join(stopper, PLAT_WAIT_FOREVER));
  plat_thread_close(stopper);
}

// Gain needs the instrument on, and the shutter needs avFlag as well. A call that is switched off
// returns 0 and leaves no trace, so callers cannot tell from the result whether a value was sent.
TEST_F(GrabTest, GainAndShutter) {
  si->avFlag = 1;
  const struct {
    const char* name;
    int instr_on;
    int av;
    int inject;  // -1 none, else the library error
    err_code_t gain_result;
    err_code_t shutter_result;
    const char* text;
  } cases[] = {
      {"instrument off", 0, 1, -1, 0, 0, ""},
      {"no avFlag", 1, 0, -1, 0, 0, ""},
      {"sent", 1, 1, -1, 0, 0, ""},
      {"refused", 1, 1, ACQ_LIB_ERR_INVALID_PARAM, ERR_ACQ_CMD, ERR_ACQ_CMD,
       "pl_set_gain: error setting camera gain value = 2.5\nAcq Error: Invalid Parameter\n"
       "pl_set_shutter: error setting shutter value = 40\nAcq Error: Invalid Parameter\n"},
      {"unexplained", 1, 1, 0, ERR_INVALID_PARAM, ERR_INVALID_PARAM,
       "pl_set_gain: error setting camera gain value = 2.5\n"
       "pl_set_shutter: error setting shutter value = 40\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    si->instrOn = static_cast<std::uint8_t>(c.instr_on);
    si->avFlag = static_cast<std::uint8_t>(c.av);
    sim_acq::clear_records();
    // The fault covers two calls, one for the gain and one for the shutter.
    if (c.inject >= 0) sim_acq::inject("AcqDeviceSet", c.inject, 0, 2);
    MsgCapture msgs;
    EXPECT_EQ(pl_set_gain(si, 2.5), c.gain_result);
    EXPECT_EQ(pl_set_shutter(si, 40), c.shutter_result);
    EXPECT_EQ(unstamped(msgs.text()), c.text);
    std::vector<std::string> sent;
    // Refused values appear in the records too, so the expected list does not depend on the
    // injected error.
    for (const auto& r : sim_acq::sets()) sent.push_back(r.name + "=" + std::to_string(r.value));
    std::vector<std::string> expect;
    if (c.instr_on) expect.push_back("CHAB_GAIN=2.500000");
    if (c.instr_on && c.av) expect.push_back("MAN SHUTTER=40.000000");
    EXPECT_EQ(sent, expect);
    if (c.inject >= 0) sim_acq::clear_records();  // refusals are not violations here
  }
  // The read: 0 with the instrument off, else the mode's value.
  double shutter = 7;
  si->instrOn = 0;
  EXPECT_EQ(pl_get_shutter(si, &shutter), 0);
  EXPECT_EQ(shutter, 0);
  si->instrOn = 1;
  EXPECT_EQ(pl_get_shutter(si, &shutter), 0);
  EXPECT_EQ(shutter, 40);
  sim_acq::inject("AcqInputModeQuery", 0);
  MsgCapture msgs;
  EXPECT_EQ(pl_get_shutter(si, &shutter), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "pl_get_shutter: error getting shutter value\n");
  // The output is cleared before the query, so after a failure it is 0 and not the 40 read before.
  EXPECT_EQ(shutter, 0);
}

// Checks the limits and the conversion: for the DGFLY1024 camera, level 799 gives 800 - 799 = 1,
// raised to 2, and level 2 gives 798. For P62505, level 500 gives 532 - 500 = 32.
TEST_F(GrabTest, LightLevelAsShutter) {
  si->instrOn = 1;
  si->avFlag = 1;
  const struct {
    SYS_TYPE sys;
    CAMERA_TYPE camera;
    int level;
    err_code_t expect;
    double shutter;  // NaN: nothing sent
  } cases[] = {
      {SYS_ZEB410, CAM_DGFLY1024, 799, 0, 2},
      {SYS_ZEB410, CAM_DGFLY1024, 800, 0, 2},
      {SYS_ZEB410, CAM_DGFLY1024, 801, ERR_PARAM_OUT_OF_RANGE, std::nan("")},
      {SYS_ZEB410, CAM_DGFLY1024, 1, ERR_PARAM_OUT_OF_RANGE, std::nan("")},
      {SYS_ZEB410, CAM_DGFLY1024, 2, 0, 798},
      {SYS_ZEB410, CAM_P62505, 500, 0, 32},
      {SYS_ZEB410, CAM_P62505, 532, 0, 2},
      {SYS_ZEB410, CAM_P62505, 533, ERR_PARAM_OUT_OF_RANGE, std::nan("")},
      {SYS_OLVEXDELTA, CAM_DGFLY1024, 100, ERR_WRONG_SYSTEM_TYPE, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sys << " " << c.camera << " " << c.level);
    si->sysType = c.sys;
    si->cameraType = c.camera;
    // Emptying the records lets a refused level be recognised by the absence of any set.
    sim_acq::clear_records();
    EXPECT_EQ(pl_set_shutter_level(si, c.level), c.expect);
    EXPECT_TRUE(std::isnan(c.shutter) ? sim_acq::sets().empty()
                                      : last_set("MAN SHUTTER") == c.shutter);
  }
  si->sysType = SYS_ZEB410;
  si->cameraType = CAM_DGFLY1024;
  int level = 0;
  // A shutter of 2.5 reads back as 3: max - 3.
  ASSERT_EQ(pl_set_shutter(si, 2.5), 0);
  EXPECT_EQ(pl_get_shutter_level(si, &level), 0);
  EXPECT_EQ(level, 797);
  // Refusals of the shutter are hardware failures.
  MsgCapture msgs;
  sim_acq::inject("AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM);
  // The level functions turn a library refusal into ERR_HW_FAIL, where pl_set_shutter itself gives
  // ERR_ACQ_CMD.
  EXPECT_EQ(pl_set_shutter_level(si, 400), ERR_HW_FAIL);
  sim_acq::inject("AcqInputModeQuery", ACQ_LIB_ERR_INVALID_PARAM);
  EXPECT_EQ(pl_get_shutter_level(si, &level), ERR_HW_FAIL);
  si->sysType = SYS_OLVEXDELTA;
  EXPECT_EQ(pl_get_shutter_level(si, &level), ERR_WRONG_SYSTEM_TYPE);
}

// On a HESK board a grab first sends the mode's measurement integration, then starts. A period of
// 12 ms gives 0.012 / 0.00033376 = 35.95, so N = 5 and the code is 160 + 3.95, rounded to 164
// (0xA4).
TEST_F(FrameAcquisitionTest, HeskGrabSendsTheMeasurementIntegration) {
  open_board(JwPersonality::HESK, CAM_P62505);
  // Mode 2 answers "MEAS INTEGRATION PERIOD" 12 ms: code 164 (N = 5).
  si->measModeIndex = 1;
  MsgCapture msgs;
  ASSERT_EQ(pl_acq_setup(si, 0), 0) << msgs.text();
  // The set-up sends frames of its own, which are read and dropped here so that the next
  // comparison sees the grab's alone.
  frames();
  msgs.clear();
  sim_acq::clear_records();
  ASSERT_EQ(pl_grab_frames(si, 2, 0), 0);
  EXPECT_EQ(frames(), (Frames{{0x03, 0x2A, 0xA4, 0xCE}, {0x03, 0x02, 0x01, 0x03}}));
  EXPECT_EQ(last_set("INTEGRATION PERIOD"), 12);
  EXPECT_EQ(msgs.take(), "");
  pl_stop(si);
  // Stopping sends shutter state 0, which closes what the state 1 of the grab opened.
  EXPECT_EQ(frames(), (Frames{{0x03, 0x02, 0x00, 0x02}}));
  EXPECT_EQ(board->state().shutterState, 0);

  // Mode 1 does not answer: the grab goes on without it.
  si->measModeIndex = 0;
  ASSERT_EQ(pl_acq_setup(si, 0), 0) << msgs.text();
  frames();
  msgs.clear();
  sim_acq::clear_records();
  ASSERT_EQ(pl_grab_frames(si, 2, 0), 0);
  EXPECT_EQ(frames(), Frames{});
  EXPECT_EQ(msgs.take(), "pl_grab_frames: integration period cannot be set\n");
  EXPECT_TRUE(std::isnan(last_set("INTEGRATION PERIOD")));
  // The missing period is printed but does not stop the grab: the start block still goes out.
  EXPECT_EQ(sim_acq::start_blocks().size(), 1u);
}

// The open mode is checked before the library is called, so a grab without one leaves the device
// untouched.
TEST_F(FrameAcquisitionTest, GrabNeedsAnOpenMode) {
  si->openMode = 0;
  MsgCapture msgs;
  EXPECT_EQ(pl_grab_frames(si, 1, 0), ERR_ACQ_DEVICE_CLOSE);
  EXPECT_EQ(msgs.text(), "pl_grab_frames: acquisition device not open for grabbing\n");
  EXPECT_TRUE(sim_acq::calls().empty());
}
