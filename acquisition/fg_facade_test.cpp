/*
 * Drives the acquisition facade against a simulated device library and checks results, outputs,
 * messages, record fields and the calls the library received. The fixtures start acquisition from
 * an ini text, replace the CAN operations with recorders, and let a test clear the records, make
 * its call and read them back. Forwarders are compared with the back-end routine from the same
 * rebuilt state, while the other operations are checked against tables of expected values. Tests
 * that involve waits run on virtual time, so a delay can be compared to the nanosecond. The
 * shut-down and restart tests start a second process that takes the same named lock, which proves
 * that the lock was really let go.
 */
#include "acquisition/fg_facade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include "acquisition/acq_test_fixture.h"
#include "core/os_helpers_testing.h"
#include "core/paths_test_hooks.h"
#include "instrument/ramps/pifoc.h"
#include "platform/plat_clock.h"
#include "platform/plat_identity.h"
#include "tests/support/virtual_time.h"

// Handed to posix_spawn so that the lock holder inherits this process's environment. POSIX leaves
// the declaration of this variable to the program.
extern char** environ;

namespace {

// One device driving a 1024 x 768 display, with onboard processing. Its camera has three
// modes: 60 Hz and 119 Hz at 640 x 480 and 30 Hz at 320 x 240; the first two take a shutter of
// 0.5 to 4095 device units.
const char kFacadeIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nONBOARD PROC=1\nGRAB DATA BUFFERS=8\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=3\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=60\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nDATA RESOLUTION=10\nMAN SHUTTER MIN=0.5\nMAN SHUTTER MAX=4095\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=120\nDATA RATE=119\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nDATA RESOLUTION=10\nMAN SHUTTER MIN=0.5\nMAN SHUTTER MAX=4095\n"
    "[ACQDEVICE1.CAMERA1.MODE3]\nNAME=30\nDATA RATE=30\nMAX USER WIDTH=320\n"
    "MAX USER HEIGHT=240\nDATA RESOLUTION=10\n";

// Nanoseconds in a millisecond, the unit of plat_monotonic_ns and of the transcript times: 200 *
// kMs is the 200000000 ns of the overlay delay.
constexpr std::int64_t kMs = 1000000;

// The overlay mode commands the device took, in order.
std::vector<int> overlay_modes() {
  // Graphics records with a command other than 10 are skipped, so a clear or a rectangle does not
  // disturb the comparison. Repeats are kept: two overlay commands with mode 2 give {2, 2}.
  std::vector<int> modes;
  for (const sim_acq::graphics_record_t& g : sim_acq::graphics())
    if (g.command == 10) modes.push_back(g.mode);
  return modes;
}

// The values set for a device attribute, in order.
std::vector<double> sets_of(const std::string& name) {
  // Repeated sets of the same attribute are all kept, so comparing with a one-element vector also
  // proves that the attribute was set once.
  std::vector<double> values;
  for (const sim_acq::set_record_t& r : sim_acq::sets())
    if (r.name == name) values.push_back(r.value);
  return values;
}

// A one-frame buffer over the whole 640 x 480 image, two bytes a sample.
struct Image {
  buf_blocks_t b{};
  Image() {
    buf_blocks_init(&b);
    const wn_window_t window{0, 0, 640, 480};
    // EXPECT is used because googletest's ASSERT macros do not compile in a constructor. A failed
    // allocation is reported and the test goes on.
    EXPECT_EQ(buf_blocks_alloc(&b, &window, 1, 2, 10), 0);
  }
  ~Image() { buf_blocks_free(&b); }
  // The destructor frees the buffer, so copying is forbidden; otherwise two objects would free the
  // same block.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
};

// What the CAN instrument operations were asked.
struct CanCalls {
  std::vector<std::string> log;  // "agc stop", "trigger 0", ...
};
// Global because the recorders below capture nothing and need a fixed place to write to.
CanCalls g_can;

void record_can_ops() {
  // Drops what an earlier test left in the global log before the recorders are installed.
  g_can = CanCalls{};
  pl_can_ops.agc_stop = [](sys_info_t*) -> err_code_t {
    // The entry tells whether the live-display library was still loaded at that moment. This lets
    // the shut-down tests check the order of the two steps from the log text alone.
    g_can.log.push_back(qv_ld_loaded() ? "agc stop (live display loaded)" : "agc stop");
    return 0;
  };
  // The write fails on purpose: if fg_set_trigger passed this result on, the trigger tests that
  // expect 0 would fail.
  pl_can_ops.write_fg_trigger = [](sys_info_t*, int value) -> err_code_t {
    g_can.log.push_back("trigger " + std::to_string(value));
    return ERR_CAN_NOT_CONNECTED;  // not looked at
  };
}

// Base of the tests that need a started device. It adds the CAN recorders and a start with the
// facade's ini text to the board fixture.
class FacadeTest : public AcqBoardTest {
 protected:
  void SetUp() override {
    AcqBoardTest::SetUp();
    // Comes after the base set-up, so that nothing done there can replace the recorders.
    record_can_ops();
  }
  void TearDown() override {
    // The last rate code lives outside the system record. A code left behind, such as the 1 of the
    // JW test, would carry over into the next test.
    pl_last_rate_code = -1;
    AcqBoardTest::TearDown();
  }
  // Acquisition started for a camera type with the facade's settings.
  void start_camera(CAMERA_TYPE camera) {
    // Set before the start, so that start-up already runs with this camera type.
    g_test_camera_type = camera;
    start(kFacadeIni);
  }
};

// ---- Forwarders ---------------------------------------------------------------------------

// Everything a call shows: its result, its outputs, the library calls, the messages and the
// record fields the back end keeps.
struct Trace {
  // One text holds everything, so a single comparison covers results, calls, messages and state,
  // and a failure shows both sides in full.
  std::string text;
  bool operator==(const Trace&) const = default;
};
// googletest prints a failed comparison through this operator; without it the trace would appear
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const Trace& t) { return os << t.text; }

// Runs a call from a reproducible state and turns its effects into a Trace. Both runs of a case
// must go through fresh() first, because the call under test changes the library and the record.
class ForwarderTest : public FacadeTest {
 protected:
  // With virtual time two runs of the same work take exactly the same number of nanoseconds, so
  // the duration can be part of the compared text.
  ScopedVirtualTime virtual_time;

  // The same state before each call: the library freshly started (unless `started` is
  // false), then `prepare`.
  void fresh(bool started, const std::function<void()>& prepare) {
    // The previous run is closed before the simulators are reset, so that the close still meets
    // the state it belongs to.
    acq_mgrclose(si);
    qv_ld_free();
    sim_acq::reset();
    sim_ld::reset();
    // The defaults come first and the fields below afterwards, so that the defaults cannot
    // overwrite them.
    sb_set_defaults(si);
    si->instrOn = 1;
    si->instrBdType = BD_NONE;
    pl_last_rate_code = -1;
    g_test_camera_type = CAM_P62505;
    write_ini(kFacadeIni);
    if (started) {
      // Start-up messages are caught here and shown only if the start fails; they do not get into
      // the trace of the call.
      MsgCapture quiet;
      // A failed ASSERT leaves fresh() but not its caller: the test is marked as failed and the
      // case still runs.
      ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
    }
    if (prepare) prepare();
    // Cleared last, so that the records of the start and of prepare do not count as work of the
    // call being traced.
    sim_acq::clear_records();
  }

  // The call gets the stream so that it can write its output parameters first; run() then appends
  // the result, the elapsed time, the library records and the state.
  Trace run(const std::function<int(std::ostream&)>& call) {
    std::ostringstream os;
    MsgCapture msgs;
    // Taken just before the call, so a back end and a facade that wait for different times give
    // different texts.
    const std::int64_t t0 = plat_monotonic_ns();
    const int result = call(os);
    os << "\nresult " << result << " after " << plat_monotonic_ns() - t0 << " ns\n";
    for (const std::string& c : sim_acq::calls()) os << c << "\n";
    // Converts to int because a stream would print an 8-bit value as a character, which could be
    // unreadable or end a line.
    auto bytes = [&os](const auto& block) {
      for (std::uint8_t b : block) os << ' ' << int{b};
      os << "\n";
    };
    for (const auto& b : sim_acq::start_blocks()) bytes(b);
    for (const auto& b : sim_acq::read_blocks()) bytes(b);
    for (const sim_acq::set_record_t& r : sim_acq::sets()) {
      os << r.entry << " " << r.name << " " << r.value << " " << r.text;
      bytes(r.block);
    }
    // The time stamps are removed so that only the wording and the order of the messages are
    // compared.
    os << unstamped(msgs.text());
    const sim_acq::state_t st = sim_acq::state();
    os << "library: open " << st.open << " acquiring " << st.acquiring << " mode " << st.mode
       << " inits " << st.init_calls << "\n";
    // The calibration digit belongs here because of the init case: fg_init is given 3 while the
    // back end is given 1, and the traces match only if fg_init ignores its argument.
    os << "record: live " << int{si->liveAcqActive} << " camera " << si->openCamera << " mode "
       << si->openMode << " digit " << int{si->calDigit} << " ready " << int{si->sysReady}
       << " overlay " << int{si->overlayState} << " lock " << acq_lock_held() << "\n";
    return Trace{os.str()};
  }
};

}  // namespace

// The expected side is the back end's own trace rather than fixed values, so the test keeps
// checking that the two agree when the back end changes. A new forwarder needs one more row with
// both calls given the same arguments.
TEST_F(ForwarderTest, EachForwarderDoesWhatItsBackEndRoutineDoes) {
  Image image;
  const wn_window_t rect{10, 20, 100, 50};
  const wn_window_t onboard{0, 0, 64, 32};
  std::uint8_t mode_block[ACQ_GRAPHICS_SIZE] = {10};
  mode_block[48] = 4;
  // The prepare steps call the back end directly, so both runs of a case start from the same
  // set-up and the facade takes part just in the traced call.
  auto live = [this] { ASSERT_EQ(pl_acq_setup(si, 1), 0); };
  auto meas = [this] { ASSERT_EQ(pl_acq_setup(si, 0), 0); };
  // Grabs 2 frames so that the copy_frame case has something to copy when it asks for n 1.
  auto grab = [this] {
    ASSERT_EQ(pl_acq_setup(si, 0), 0);
    ASSERT_EQ(pl_grab_frames(si, 2, 0), 0);
  };
  using Call = std::function<int(std::ostream&)>;
  // Builds the back-end or the facade version of one call, so both write their outputs with the
  // same code. zoom and changed start at -1, which makes an output left unwritten visible in the
  // trace.
  auto meas_mode = [this](bool facade) {
    return [this, facade](std::ostream& os) {
      pl_meas_mode_t cur{}, next{2, 1, 2, {}};
      int zoom = -1, changed = -1;
      const err_code_t err = facade ? fg_meas_mode(si, &cur, &next, &zoom, &changed)
                                    : pl_meas_mode(si, &cur, &next, &zoom, &changed);
      os << cur.modeIndex << " " << cur.frameSkip << " " << cur.subsample << " " << cur.window.width
         << "x" << cur.window.height << " zoom " << zoom << " changed " << changed;
      return err;
    };
  };
  // Works like meas_mode above; size starts at zero, so a call that does not fill it shows up as
  // 0x0.
  auto display_size = [this](bool facade) {
    return [this, facade](std::ostream& os) {
      wn_size_t size{};
      const err_code_t err =
          facade ? fg_get_display_size(si, &size) : pl_get_display_size(si, &size);
      os << size.width << "x" << size.height;
      return err;
    };
  };
  const struct {
    const char* name;
    // False for the init case alone: there the start itself is the traced call, so fresh() must
    // leave the library closed.
    bool started;
    std::function<void()> prepare;
    Call back_end;
    Call facade;
  } cases[] = {
      {"init", false, nullptr, [](std::ostream&) { return acq_mgrinit(1, nullptr, 0); },
       [](std::ostream&) { return fg_init(3, nullptr, 0); }},
      {"select_mode", true, nullptr, [this](std::ostream&) { return pl_select_mode(si, 1); },
       [this](std::ostream&) { return fg_select_mode(si, 1); }},
      {"acq_setup live", true, nullptr, [this](std::ostream&) { return pl_acq_setup(si, 1); },
       [this](std::ostream&) { return fg_acq_setup(si, 1); }},
      {"acq_setup meas", true, live, [this](std::ostream&) { return pl_acq_setup(si, 0); },
       [this](std::ostream&) { return fg_acq_setup(si, 0); }},
      {"grab_frames", true, meas, [this](std::ostream&) { return pl_grab_frames(si, 3, 1); },
       [this](std::ostream&) { return fg_grab_frames(si, 3, 1); }},
      {"stop", true, live,
       [this](std::ostream&) {
         pl_stop(si);
         return 0;
       },
       [this](std::ostream&) {
         // fg_stop has no result, so both versions return 0 and a difference can show up just in
         // the calls, the messages or the state.
         fg_stop(si);
         return 0;
       }},
      {"copy_fb", true, live, [&](std::ostream&) { return pl_copy_fb(si, &image.b); },
       [&](std::ostream&) { return fg_copy_fb(si, &image.b); }},
      {"copy_frame", true, grab, [&](std::ostream&) { return pl_copy_frame(si, &image.b, 1, 1); },
       [&](std::ostream&) { return fg_copy_frame(si, &image.b, 1, 1); }},
      {"meas_mode", true, nullptr, meas_mode(false), meas_mode(true)},
      {"live_is_meas", true, nullptr, [this](std::ostream&) { return pl_live_is_meas(si); },
       [this](std::ostream&) { return fg_live_is_meas(si); }},
      {"meas_setup", true, nullptr, [this](std::ostream&) { return pl_meas_setup(si); },
       [this](std::ostream&) { return fg_meas_setup(si); }},
      {"meas_setup while live", true, live, [this](std::ostream&) { return pl_meas_setup(si); },
       [this](std::ostream&) { return fg_meas_setup(si); }},
      {"select_camera", true, nullptr, [this](std::ostream&) { return pl_select_camera(si, 0); },
       [this](std::ostream&) { return fg_select_camera(si, 0); }},
      {"get_display_size", true, nullptr, display_size(false), display_size(true)},
      {"graphics_clear", true, nullptr, [this](std::ostream&) { return pl_graphics_clear(si); },
       [this](std::ostream&) { return fg_graphics_clear(si); }},
      {"graphics_rect", true, nullptr, [&](std::ostream&) { return pl_graphics_rect(si, &rect); },
       [&](std::ostream&) { return fg_graphics_rect(si, &rect); }},
      {"graphics_command", true, nullptr,
       [&](std::ostream&) { return pl_graphics_command(mode_block); },
       [&](std::ostream&) { return fg_graphics_command(mode_block); }},
      {"rate_setup", true, nullptr, [this](std::ostream&) { return pl_rate_setup(si, 1); },
       [this](std::ostream&) { return fg_rate_setup(si, 1); }},
      {"invert_xy", true, nullptr, [](std::ostream&) { return pl_invertxy(); },
       [](std::ostream&) { return fg_invert_xy(); }},
      {"display_portrait", true, nullptr, [this](std::ostream&) { return pl_display_portrait(si); },
       [this](std::ostream&) { return fg_display_portrait(si); }},
      {"onboard_start", true, meas,
       [&](std::ostream&) { return pl_onboard_start(si, 2, &onboard, nullptr); },
       [&](std::ostream&) { return fg_onboard_start(si, 2, &onboard, nullptr); }},
      {"acquire_stop", true, live, [this](std::ostream&) { return pl_acquire_stop(si); },
       [this](std::ostream&) { return fg_acquire_stop(si); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.started, c.prepare);
    const Trace expected = run(c.back_end);
    // The state is rebuilt because the first run has used it up: after the stop case, for example,
    // live acquisition is no longer running.
    fresh(c.started, c.prepare);
    EXPECT_EQ(run(c.facade), expected);
  }
}

// ---- System count -------------------------------------------------------------------------

namespace {

// The computer is BENCH3, so the default calibration file of digit 1 is "BENCH3.1".
class SystemCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_identity_override(PLAT_ID_COMPUTER_NAME, "BENCH3");
    // The caches are dropped after the name is overridden; a computer name or path remembered from
    // an earlier test would otherwise be used for the lookup.
    u_os_helpers_reset_caches();
    u_paths_reset_for_test();
  }
  void TearDown() override {
    plat_identity_clear_overrides();
    // Dropped again on the way out, so that BENCH3 does not remain cached for later tests.
    u_os_helpers_reset_caches();
    u_paths_reset_for_test();
  }
};

}  // namespace

TEST_F(SystemCountTest, OneSystemWhenTheDefaultCalibrationFileIsFound) {
  const struct {
    const char* where;  // "here", "config" or none
    const char* name;
    err_code_t err;
    int n;
    int index;
  } cases[] = {
      {"here", "BENCH3.1", 0, 1, 0},
      {"config", "BENCH3.1", 0, 1, 0},
      {nullptr, nullptr, ERR_CANT_READ_FILE, 0, -1},
      {"here", "BENCH3.0", ERR_CANT_READ_FILE, 0, -1},  // another digit's file
  };
  for (const auto& c : cases) {
    // The null test keeps the row without a file from building a std::string from a null pointer,
    // which is undefined behaviour.
    SCOPED_TRACE(c.where != nullptr ? std::string(c.where) + "/" + c.name : "none");
    TempDir cwd;
    TempDir cfg;
    ScopedEnv env("QS_CONFIG_DIR", cfg.path().string());
    // Each row has its own configuration directory, so the remembered paths are dropped once the
    // environment variable points to the new one.
    u_paths_reset_for_test();
    if (c.where != nullptr) (std::string(c.where) == "here" ? cwd : cfg).write(c.name, "x\n");
    // Declared after the two directories and so destroyed before them: the process leaves the
    // directory before it is removed.
    InDir in(cwd.path());
    // 7 is none of the expected values 0, 1 and -1, so an output that was not written is noticed.
    int n = 7, index = 7;
    EXPECT_EQ(fg_get_num_systems(&n, &index), c.err);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(index, c.index);
  }
  int n = 7;
  EXPECT_EQ(fg_get_num_systems(&n, nullptr), ERR_INVALID_PARAM);
  // The output that was given stays untouched too: the null check comes before anything is stored.
  EXPECT_EQ(n, 7);
  EXPECT_EQ(fg_get_num_systems(nullptr, &n), ERR_INVALID_PARAM);
}

// ---- Shutter --------------------------------------------------------------------------------

TEST(ShutterLimits, ByCameraAndFrameRate) {
  const double inf = std::numeric_limits<double>::infinity();
  // The 20 us cameras follow the frame period: at 50 Hz it is 20000 us and the maximum 19650 us, a
  // factor of 0.9825; at 100 Hz it is 10000 us and gives 9825. At 10 Hz the factor would give
  // 98250 us, but the maximum stays at 81900, which is 4095 units of 20 us. The BASLER camera
  // takes its maximum from the nearest listed rate, so 29.2 Hz gives the 33330 of 30 Hz.
  const struct {
    CAMERA_TYPE camera;
    double rate;
    double min;
    double max;
    // Rows that leave this out get false, which keeps the light condition out of the way of the
    // other rows.
    bool led_bit2 = false;
  } cases[] = {
      {CAM_BASLER, 30, 3, 33330},
      {CAM_BASLER, 29.2, 3, 33330},
      {CAM_BASLER, 31.5, 100, 100},  // not within 1 Hz of a listed rate
      {CAM_BASLER, 43, 3, 23000},
      {CAM_BASLER, 60, 3, 16663},
      {CAM_BASLER, 0, 100, 100},
      {CAM_A311F, 50, 20, 19650},
      {CAM_A312F, 10, 20, 81900},
      {CAM_SCA640, 10, 100, 81900},
      {CAM_SCA640, 100, 100, 9825},
      {CAM_IMPERXVGA, 30, 1, 100},
      {CAM_A504K, 0, 1, 100},
      {CAM_SU320, 30, 100, 100},
      {CAM_DGFLY640, 30, 100, 100},
      {CAM_DGFLY1024, 30, 100, 100},
      {CAM_E2V7899, 30, 100, 100},
      {CAM_SIM200, 30, 100, 100},  // type 14
      {static_cast<CAMERA_TYPE>(33), 30, 100, 100},
      {CAM_A311F, 50, 100, 100, true},  // an LED light with bit 2 of its configuration
      // A rate that gives no frame period leaves the cameras that need one without a range.
      {CAM_A311F, 0, 100, 100},
      {CAM_A312F, -50, 100, 100},
      {CAM_SCA640, std::nan(""), 100, 100},
      {CAM_A311F, inf, 100, 100},
  };
  sys_info_t si{};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.camera) + " at " + std::to_string(c.rate));
    si.cameraType = c.camera;
    si.frameRate = c.rate;
    // Both light fields are written for each row because the record is reused; the LED setting
    // would otherwise remain for the rows after it. The 4 is bit 2 set.
    si.lightType = c.led_bit2 ? LIGHT_LED : LIGHT_HENE;
    si.llc[0].ledConfig = c.led_bit2 ? 4 : 0;
    // -1 lies outside the expected limits, so it gives away an output that was not written.
    double min = -1, max = -1;
    EXPECT_EQ(fg_get_shutter_limits(&si, &min, &max), 0);
    EXPECT_DOUBLE_EQ(min, c.min);
    EXPECT_DOUBLE_EQ(max, c.max);
  }
  double min = -1, max = -1;
  // A missing record is not an error here: it gets the same 100 to 100 as a camera without a
  // range. A missing output is refused.
  EXPECT_EQ(fg_get_shutter_limits(nullptr, &min, &max), 0);
  EXPECT_EQ(min, 100);
  EXPECT_EQ(max, 100);
  EXPECT_EQ(fg_get_shutter_limits(&si, nullptr, &max), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_get_shutter_limits(&si, &min, nullptr), ERR_INVALID_PARAM);
}

namespace {

// Starts with an A311F camera at 50 Hz: a period of 20000 us, with limits of 20 to 19650 us or 1
// to 982.5 device units. Tests change the camera type and the rate in the record without a new
// start.
class ShutterTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    start_camera(CAM_A311F);
    // These fields are set after the start, so that they hold whatever start-up wrote to them.
    si->instrOn = 1;
    si->avFlag = 1;
    si->frameRate = 50;
  }
  // Asks the library directly instead of fg_get_shutter, so the number is in device units and does
  // not depend on the conversion under test. The query returns non-zero on success; if it fails,
  // -1 is returned.
  double device_shutter() {
    double v = -1;
    EXPECT_NE(acq_lib.AcqInputModeQuery("MAN SHUTTER", &v), 0);
    return v;
  }
};

}  // namespace

TEST_F(ShutterTest, TwentyMicrosecondCamerasCountDeviceUnits) {
  MsgCapture msgs;
  ASSERT_EQ(fg_set_shutter(si, 1000), 0);
  // 1000 us divided by 20 us a unit is 50; reading back multiplies by 20 again.
  EXPECT_EQ(device_shutter(), 50);
  double us = 0;
  ASSERT_EQ(fg_get_shutter(si, &us), 0);
  EXPECT_EQ(us, 1000);

  // 50 % of the 20000 us frame period.
  ASSERT_EQ(fg_set_shutter_pct(si, 50), 0);
  // Half the period is 10000 us, which is 500 units of 20 us.
  EXPECT_EQ(device_shutter(), 500);
  double pct = 0;
  ASSERT_EQ(fg_get_shutter_pct(si, &pct), 0);
  EXPECT_DOUBLE_EQ(pct, 50);
  // Clamped to 20 .. 19650 us.
  ASSERT_EQ(fg_set_shutter_pct(si, 120), 0);
  // 120 % would be 24000 us and is cut to 19650 us, or 982.5 units. The fraction is kept: the unit
  // count is not rounded.
  EXPECT_DOUBLE_EQ(device_shutter(), 19650.0 / 20);
  ASSERT_EQ(fg_set_shutter_pct(si, 0), 0);
  // 0 % would be 0 us and is raised to the minimum of 20 us, which is 1 unit.
  EXPECT_EQ(device_shutter(), 1);
  // Clamping is silent: a percentage out of range gives neither an error nor a message.
  EXPECT_EQ(msgs.text(), "");

  // Other cameras take microseconds as they are.
  si->cameraType = CAM_BASLER;
  si->frameRate = 30;
  ASSERT_EQ(fg_set_shutter(si, 1000), 0);
  EXPECT_EQ(device_shutter(), 1000);
  ASSERT_EQ(fg_set_shutter_pct(si, 10), 0);  // of 33333 us
  // The period of 1000000 / 30 us is not a whole number, hence the tolerance; 3333.33 us lies
  // inside the limits of 3 to 33330, so nothing is clamped.
  EXPECT_NEAR(device_shutter(), 3333.33, 0.01);
  ASSERT_EQ(fg_get_shutter_pct(si, &pct), 0);
  EXPECT_NEAR(pct, 10, 1e-9);
  si->cameraType = CAM_IMPERXVGA;
  ASSERT_EQ(fg_set_shutter_pct(si, 150), 0);  // in the camera's own units, at most 100
  EXPECT_EQ(device_shutter(), 100);
  ASSERT_EQ(fg_get_shutter_pct(si, &pct), 0);
  EXPECT_EQ(pct, 100);
}

TEST_F(ShutterTest, RefusedSetsAreReportedAndNothingIsSentWithoutAUsableValue) {
  {
    MsgCapture msgs;
    sim_acq::inject("AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM);
    EXPECT_EQ(fg_set_shutter(si, 1000), ERR_ACQ_CMD);
    // The back end's line names 50, not 1000, because the facade converts to device units before
    // it calls. The facade then adds its own line with the error name.
    EXPECT_EQ(unstamped(msgs.text()),
              "pl_set_shutter: error setting shutter value = 50\n"
              "Acq Error: Invalid Parameter\n"
              "fg_set_shutter: ERR_ACQ_CMD\n");
  }
  // Removes the refused set above, so that the empty checks after the loop speak for the table
  // rows alone.
  sim_acq::clear_records();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The rows give three reasons to refuse: a camera without a percentage shutter, a rate of 0,
  // below 0, NaN or infinity that yields no period, and a percentage that is NaN or infinite.
  const struct {
    CAMERA_TYPE camera;
    double rate;
    double pct;
  } refused[] = {
      {CAM_SU320, 30, 50},   {CAM_DGFLY640, 30, 50}, {CAM_DGFLY1024, 30, 50},
      {CAM_E2V7899, 30, 50}, {CAM_SIM200, 30, 50},   {static_cast<CAMERA_TYPE>(33), 30, 50},
      {CAM_A311F, 0, 50},    {CAM_A312F, -1, 50},    {CAM_SCA640, nan, 50},
      {CAM_BASLER, inf, 50}, {CAM_A311F, 50, nan},   {CAM_IMPERXVGA, 30, inf},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.camera) + " at " + std::to_string(c.rate));
    si->cameraType = c.camera;
    si->frameRate = c.rate;
    EXPECT_EQ(fg_set_shutter_pct(si, c.pct), ERR_INVALID_PARAM);
    // These four types compute the percentage from the frame period, so reading it back fails as
    // well when the rate gives none.
    if (c.camera == CAM_A311F || c.camera == CAM_A312F || c.camera == CAM_SCA640 ||
        c.camera == CAM_BASLER) {
      double pct = 7;
      // The row with a NaN percentage has a usable rate of 50 Hz, so there is no reason for its
      // read to fail and it is left out.
      if (std::isfinite(c.pct)) {
        EXPECT_EQ(fg_get_shutter_pct(si, &pct), ERR_INVALID_PARAM);
      }
      EXPECT_EQ(pct, 7);
    }
  }
  EXPECT_TRUE(sim_acq::sets().empty());
  // No library call at all, not even a query: the refused reads also stop before they reach the
  // device.
  EXPECT_EQ(sim_acq::calls(), std::vector<std::string>{});

  // Cameras without a shutter of their own read it and still refuse a percentage.
  ASSERT_EQ(pl_set_shutter(si, 100), 0);
  si->cameraType = CAM_SU320;
  double pct = 7;
  EXPECT_EQ(fg_get_shutter_pct(si, &pct), ERR_INVALID_PARAM);
  EXPECT_EQ(pct, 7);
  EXPECT_EQ(fg_get_shutter_pct(si, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_get_shutter(si, nullptr), ERR_INVALID_PARAM);
}

// At a frame rate so high that the share of the period is below the minimum, the clamp keeps
// to the maximum rather than an empty range.
TEST_F(ShutterTest, AnEmptyRangeClampsToItsMaximum) {
  si->frameRate = 50000;  // P = 20 us: 20 .. 19.65
  double min = 0, max = 0;
  ASSERT_EQ(fg_get_shutter_limits(si, &min, &max), 0);
  EXPECT_EQ(min, 20);
  EXPECT_DOUBLE_EQ(max, 19.65);
  // 100 % is 20 us, above the maximum. 0 % is first raised to the minimum of 20 us and then cut to
  // 19.65 us as well, so the maximum must be applied last. std::clamp could not be used with such
  // limits: a minimum above the maximum is undefined behaviour.
  for (double pct : {100.0, 0.0}) {
    SCOPED_TRACE(pct);
    ASSERT_EQ(fg_set_shutter_pct(si, pct), 0);
    // 19.65 us is 0.9825 units, less than one whole unit but still above the 0.5 that the camera
    // mode in the ini text accepts.
    EXPECT_DOUBLE_EQ(device_shutter(), 19.65 / 20);
  }
}

// ---- Trigger, camera rate, onboard results --------------------------------------------------

TEST_F(FacadeTest, TriggerSelectAndModeByBoard) {
  start_camera(CAM_P62505);
  // Just the value 1 means external; 2 is handled like 0. Going external writes the trigger select
  // on a CAN board alone, while going internal writes it on both boards.
  const struct {
    const char* name;
    INSTR_BD_TYPE board;
    SYS_TYPE sys;
    int external;
    std::vector<std::string> can;
    double mode;
  } cases[] = {
      {"CAN external", BD_CAN, SYS_LORRCAN, 1, {"trigger 0"}, 2},
      {"CAN internal", BD_CAN, SYS_LORRCAN, 0, {"trigger 1"}, 1},
      {"JW external", BD_BRANT, SYS_OLVEXBR, 1, {}, 2},
      {"JW internal", BD_BRANT, SYS_OLVEXBR, 0, {"trigger 1"}, 1},
      {"other value", BD_BRANT, SYS_OLVEXBR, 2, {"trigger 1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    si->instrBdType = c.board;
    si->sysType = c.sys;
    // Both logs are emptied for each row, so the exact comparisons below also catch an extra
    // write.
    g_can.log.clear();
    sim_acq::clear_records();
    // The result is 0 although the recorder returns ERR_CAN_NOT_CONNECTED for the trigger select.
    EXPECT_EQ(fg_set_trigger(si, c.external), 0);
    EXPECT_EQ(g_can.log, c.can);
    EXPECT_EQ(sets_of("TRIGGER MODE"), std::vector<double>{c.mode});
  }
  // The trigger mode's failure is the result.
  MsgCapture msgs;
  // The last row left a JW board in the record, so this external call writes no trigger select and
  // the injected error can come from the trigger mode alone.
  sim_acq::inject("AcqDeviceSet", ACQ_LIB_ERR_INVALID_PARAM);
  EXPECT_EQ(fg_set_trigger(si, 1), ERR_ACQ_CMD);
  EXPECT_EQ(unstamped(msgs.text()),
            "pl_set_trig: error setting trigger mode = 2\nAcq Error: Invalid Parameter\n");
}

TEST_F(FacadeTest, NoTriggerSelectWithAPiDigitalScanner) {
  start_camera(CAM_P62505);
  si->instrBdType = BD_CAN;
  si->sysType = SYS_LORRCAN;
  pifoc_info_t pifoc{};
  // Points to a local object, so it must be set back to null before the test ends; the fixture's
  // tear-down still uses the record.
  si->pifoc = &pifoc;
  // Both scanner types count as PI digital scanners.
  for (int scanner : {1, 2}) {
    SCOPED_TRACE(scanner);
    pifoc.scannerType = static_cast<decltype(pifoc.scannerType)>(scanner);
    EXPECT_TRUE(sys_has_pi_scanner(si));
    g_can.log.clear();
    sim_acq::clear_records();
    EXPECT_EQ(fg_set_trigger(si, 0), 0);
    EXPECT_EQ(g_can.log, std::vector<std::string>{});
    EXPECT_EQ(sets_of("TRIGGER MODE"), std::vector<double>{1});
    // The scanner suppresses just the select of the internal trigger; going external still writes
    // 0 on a CAN board. The log holds this one entry because the internal call before it wrote
    // nothing.
    EXPECT_EQ(fg_set_trigger(si, 1), 0);
    EXPECT_EQ(g_can.log, std::vector<std::string>{"trigger 0"});
  }
  si->pifoc = nullptr;
}

TEST_F(FacadeTest, JwSetupIsForcedAndFollowsLiveAcquisition) {
  start_camera(CAM_TM6705);
  open_board(JwPersonality::BRANT, CAM_TM6705);
  si->boardSwVersion = 4;  // the live set-up keeps the camera rate in step
  si->cameraRateCode = 0;
  // Live in the 119 Hz mode (code 1), measurement in the 60 Hz mode (code 3).
  si->liveModeIndex = 1;
  si->measModeIndex = 0;
  MsgCapture msgs;
  ASSERT_EQ(pl_acq_setup(si, 1), 0) << msgs.text();
  // Takes out the frames of the set-up, so that the comparison below sees just what fg_jw_setup
  // sends.
  frames();
  ASSERT_EQ(si->liveAcqActive, 1);
  // Confirms that the live code is already remembered; without this the test could not tell a
  // forced set-up from an ordinary first one.
  ASSERT_EQ(pl_last_rate_code, 1);
  // The code is cached, yet the forced set-up sends it again.
  ASSERT_EQ(fg_jw_setup(si), 0);
  EXPECT_EQ(frames(),
            (Frames{{0x05, 0x1E, 0x10, 0x7E, 0xF0, 0x9C}, {0x05, 0x1E, 0x10, 0x7F, 0x10, 0xBD}}));
  // Other boards: nothing, 0.
  si->instrBdType = BD_CAN;
  EXPECT_EQ(fg_jw_setup(si), 0);
  si->instrBdType = BD_NONE;
  EXPECT_EQ(fg_jw_setup(si), 0);
  EXPECT_EQ(fg_jw_setup(nullptr), 0);
  si->instrBdType = BD_BRANT;
  // One check covers the three calls above: neither another board type nor a null record sent a
  // frame.
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(FacadeTest, OnboardResultsAreReadWithTheirOwnBlock) {
  ScopedVirtualTime vt;
  start_camera(CAM_P62505);
  // Onboard processing is started on a measurement set-up, the same order as in the forwarder
  // test.
  ASSERT_EQ(pl_acq_setup(si, 0), 0);
  const wn_window_t window{8, 4, 64, 32};
  ASSERT_EQ(fg_onboard_start(si, 2, &window, nullptr), 0);
  // Holds one 16-bit sample for each of the 64 x 32 pixels, 2048 in all.
  std::vector<std::uint16_t> buffer(64 * 32);
  using Reader = err_code_t (*)(sys_info_t*, const wn_window_t*, void*, int);
  const Reader readers[] = {fg_read_onboard_result5, fg_read_onboard_result6,
                            fg_read_onboard_result7};
  sim_acq::clear_records();
  // The reader at index k belongs to result k + 5.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 5);
    ASSERT_EQ(readers[k](si, &window, buffer.data(), 2000), 0);
    const auto blocks = sim_acq::read_blocks();
    // The records are not cleared between the readers, so the count grows by one each time and the
    // newest block is the last.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(k + 1));
    // Starts as zeros and is compared whole, so a byte set outside the fields below fails the
    // test. The window's position of 8, 4 therefore must not appear in the block: just its size is
    // sent.
    std::array<std::uint8_t, ACQ_READ_SIZE> expected{};
    expected[ACQ_READ_REQUEST] = static_cast<std::uint8_t>(k + 5);
    // The timeout is stored low byte first: 2000 is 7 * 256 + 208, so the bytes are 208 and 7.
    expected[ACQ_READ_TIMEOUT_MS] = 2000 & 0xFF;
    expected[ACQ_READ_TIMEOUT_MS + 1] = 2000 >> 8;
    // Both sizes fit into one byte, and the higher bytes of the fields stay zero.
    expected[ACQ_READ_WIDTH] = 64;
    expected[ACQ_READ_HEIGHT] = 32;
    // The address is widened to 64 bits so that the expected field has the same length whatever
    // the pointer size.
    const auto address =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
    std::memcpy(expected.data() + ACQ_READ_DATA, &address, sizeof address);
    EXPECT_EQ(blocks.back(), expected);
  }
  // Without a window or a buffer nothing is read.
  EXPECT_EQ(fg_read_onboard_result5(si, nullptr, buffer.data(), 0), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_read_onboard_result6(si, &window, nullptr, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_read_onboard_result7(si, nullptr, nullptr, 0), ERR_INVALID_PARAM);
  // Still the three blocks of the loop: the refused calls added none.
  EXPECT_EQ(sim_acq::read_blocks().size(), 3u);
}

// ---- Live view geometry ---------------------------------------------------------------------

TEST(DisplayWindow, LiveOrMeasurementGeometryAndZoom) {
  // The window is the size of the running set-up divided by its subsampling, so 640 x 480 at 2
  // gives 320 x 240, and a subsampling of 0 counts as 1. The zoom is 2 while live runs and the
  // measurement image is below three quarters of the live image: 480 x 360 is exactly 3/4 of 640 x
  // 480 and gives 1, while 470 x 359 gives 2. Outside live acquisition the zoom stays 1.
  const struct {
    const char* name;
    int live;
    std::int16_t live_size[2];
    int live_sub;
    std::int16_t meas_size[2];
    int meas_sub;
    wn_window_t window;
    int zoom;
  } cases[] = {
      {"live", 1, {640, 480}, 1, {640, 480}, 1, {0, 0, 640, 480}, 1},
      {"live subsampled", 1, {640, 480}, 2, {640, 480}, 1, {0, 0, 320, 240}, 1},
      {"measurement halved", 1, {640, 480}, 1, {640, 480}, 2, {0, 0, 640, 480}, 2},
      {"measurement halved, not live", 0, {640, 480}, 1, {640, 480}, 2, {0, 0, 320, 240}, 1},
      {"measurement 3/4 of live", 1, {640, 480}, 1, {480, 360}, 1, {0, 0, 640, 480}, 1},
      {"measurement below 3/4", 1, {640, 480}, 1, {470, 359}, 1, {0, 0, 640, 480}, 2},
      {"below 3/4, not live", 0, {640, 480}, 1, {470, 359}, 1, {0, 0, 470, 359}, 1},
      {"subsampling never set", 1, {640, 480}, 0, {640, 480}, 0, {0, 0, 640, 480}, 1},
  };
  sys_info_t si{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    si.liveAcqActive = static_cast<std::uint8_t>(c.live);
    si.liveSize[0] = c.live_size[0];
    si.liveSize[1] = c.live_size[1];
    si.liveSubsample = static_cast<std::uint8_t>(c.live_sub);
    si.measSize[0] = c.meas_size[0];
    si.measSize[1] = c.meas_size[1];
    si.measSubsample = static_cast<std::uint8_t>(c.meas_sub);
    // No expected window or zoom has a -1 in it, so fields left unwritten are noticed.
    wn_window_t w{-1, -1, -1, -1};
    int zoom = -1;
    ASSERT_EQ(fg_get_display_window(&si, &w, &zoom), 0);
    EXPECT_EQ(w.x, c.window.x);
    EXPECT_EQ(w.y, c.window.y);
    EXPECT_EQ(w.width, c.window.width);
    EXPECT_EQ(w.height, c.window.height);
    EXPECT_EQ(zoom, c.zoom);
  }
  wn_window_t w{};
  int zoom = 0;
  EXPECT_EQ(fg_get_display_window(nullptr, &w, &zoom), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_get_display_window(&si, nullptr, &zoom), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_get_display_window(&si, &w, nullptr), ERR_INVALID_PARAM);
}

TEST(ModeResolution, DifferentBitsAtOneRate) {
  // The first non-zero resolution at the rate is the reference for the later ones: with 0, 8 and
  // 10 bits the 8 becomes the reference and the 10 differs. A zero resolution is passed over, but
  // a rate of 0 ends the list, so the 10 bits behind it are not seen.
  const struct {
    const char* name;
    std::vector<std::pair<double, int>> modes;  // rate, bits
    double rate;
    int result;
  } cases[] = {
      {"8 and 10 bits at 30 Hz", {{30, 8}, {30, 10}}, 30, 1},
      {"30 and 60 Hz", {{30, 8}, {60, 10}}, 30, 0},
      {"within 1 Hz", {{29.5, 8}, {31, 10}}, 30, 1},
      {"beyond 1 Hz", {{30, 8}, {31.2, 10}}, 30, 0},
      {"same bits", {{30, 8}, {30, 8}}, 30, 0},
      {"zero bits replaced", {{30, 0}, {30, 8}, {30, 10}}, 30, 1},
      {"zero bits later do not count", {{30, 8}, {30, 0}}, 30, 0},
      {"rate 0 stops", {{30, 8}, {0, 0}, {30, 10}}, 30, 0},
      {"seventh mode ignored",
       {{60, 8}, {60, 8}, {60, 8}, {60, 8}, {60, 8}, {30, 8}, {30, 10}},
       30,
       0},
      {"sixth mode counts", {{60, 8}, {60, 8}, {60, 8}, {60, 8}, {30, 8}, {30, 10}}, 30, 1},
  };
  sys_info_t si{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that modes of a longer row do not remain behind a shorter one; the
    // zero rates left over end the list.
    si = sys_info_t{};
    for (std::size_t m = 0; m < c.modes.size(); ++m) {
      si.modeDataRate[m] = c.modes[m].first;
      si.modeResBits[m] = c.modes[m].second;
    }
    EXPECT_EQ(fg_check_mode_resolution(&si, c.rate), c.result);
  }
  EXPECT_EQ(fg_check_mode_resolution(nullptr, 30), 0);
}

namespace {

// Runs the live view on virtual time and measures from t0, so that a test can tell what happened
// at once from what came after the overlay delay.
class FieldModeTest : public FacadeTest {
 protected:
  ScopedVirtualTime virtual_time;
  std::int64_t t0 = 0;
  // Brings up live acquisition through the back end, then clears the records and takes t0 last, so
  // that elapsed() and overlay_modes() start with the test's own calls.
  void live(CAMERA_TYPE camera) {
    start_camera(camera);
    MsgCapture msgs;
    ASSERT_EQ(pl_acq_setup(si, 1), 0) << msgs.text();
    sim_acq::clear_records();
    t0 = plat_monotonic_ns();
  }
  std::int64_t elapsed() const { return plat_monotonic_ns() - t0; }
  // Every library call that came after `at` ns from t0 on, by name.
  std::vector<std::string> calls_at(std::int64_t at) const {
    // Matches the time exactly, which works because virtual time moves on by waits. Calls are cut
    // at the opening bracket; an entry without one is kept whole.
    std::vector<std::string> out;
    for (const sim_acq::transcript_entry_t& e : sim_acq::transcript())
      if (e.time_ns - t0 == at) out.push_back(e.call.substr(0, e.call.find('(')));
    return out;
  }
};

}  // namespace

TEST_F(FieldModeTest, ListedCameraRunsLiveInTheMeasurementModeAndBack) {
  live(CAM_TM6705);  // live and measurement mode index 1
  const int primary_live = si->primaryModeIds[1];
  // Differs from the live mode index 1, so the switch has something to set up.
  si->measModeIndex = 2;
  // Set by hand so that its change to 0 shows that the live geometry was set up anew.
  si->measGeomValid = 1;
  int mode = -1, sub = -1;
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), 0);
  // The live mode index and subsampling from before the switch, saved for the way back.
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(sub, 1);
  EXPECT_EQ(si->liveModeIndex, 2);
  EXPECT_EQ(si->liveSubsample, 1);
  EXPECT_EQ(si->measGeomValid, 0);
  EXPECT_EQ(si->liveAcqActive, 1);
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[2]);
  EXPECT_EQ(sim_acq::state().acquiring, ACQ_START_LIVE);
  // The set-up at once, the overlay 200 ms later.
  EXPECT_EQ(elapsed(), 200 * kMs);
  // The one library call at that time is the overlay command; the mode change and the live start
  // came earlier.
  EXPECT_EQ(calls_at(200 * kMs), (std::vector<std::string>{"AcqDeviceSet"}));
  EXPECT_EQ(overlay_modes(), std::vector<int>{2});

  sim_acq::clear_records();
  si->measGeomValid = 1;
  t0 = plat_monotonic_ns();
  // mode and sub still hold the 1 and 1 that going on stored, and these are now put back into the
  // record.
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode, &sub), 0);
  EXPECT_EQ(si->liveModeIndex, 1);
  EXPECT_EQ(si->measGeomValid, 0);
  EXPECT_EQ(sim_acq::state().mode, primary_live);
  EXPECT_EQ(sim_acq::state().acquiring, ACQ_START_LIVE);
  EXPECT_EQ(elapsed(), 200 * kMs);
  EXPECT_EQ(overlay_modes(), std::vector<int>{4});

  // Nothing differs: no set-up, the overlay all the same.
  sim_acq::clear_records();
  si->measGeomValid = 1;
  t0 = plat_monotonic_ns();
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode, &sub), 0);
  // The flag survives, which shows together with the empty call list that no set-up ran.
  EXPECT_EQ(si->measGeomValid, 1);
  EXPECT_EQ(calls_at(0), std::vector<std::string>{});
  EXPECT_EQ(overlay_modes(), std::vector<int>{4});
  EXPECT_EQ(elapsed(), 200 * kMs);
  // Same mode, other subsampling: a switch.
  si->measModeIndex = 1;
  si->measSubsample = 2;
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), 0);
  EXPECT_EQ(si->liveSubsample, 2);
  EXPECT_EQ(si->measGeomValid, 0);
}

TEST_F(FieldModeTest, OtherCamerasRunTheMeasurementSetUpUnlessLiveIsMeasurement) {
  live(CAM_P62505);  // live mode index 1, measurement 0, both 640 x 480
  // The precondition for this part: with equal geometry the live view already shows the
  // measurement image, so going on needs no set-up.
  ASSERT_EQ(pl_live_is_meas(si), 1);
  int mode = -1, sub = -1;
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(sub, 1);
  EXPECT_EQ(si->liveAcqActive, 1);  // nothing set up
  EXPECT_EQ(calls_at(0), std::vector<std::string>{});
  EXPECT_EQ(overlay_modes(), std::vector<int>{2});
  EXPECT_EQ(elapsed(), 200 * kMs);

  // Off: live is still on, nothing to set up.
  sim_acq::clear_records();
  t0 = plat_monotonic_ns();
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode, &sub), 0);
  EXPECT_EQ(calls_at(0), std::vector<std::string>{});
  EXPECT_EQ(overlay_modes(), std::vector<int>{4});

  // The measurement subsampling differs: the measurement set-up stops live (and puts the
  // overlay in mode 2 itself), then the switch's own overlay follows.
  si->measSubsample = 2;
  ASSERT_EQ(pl_live_is_meas(si), 0);
  sim_acq::clear_records();
  t0 = plat_monotonic_ns();
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), 0);
  EXPECT_EQ(si->liveAcqActive, 0);
  // The library has moved to the mode of measurement index 0, away from the live index 1.
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[0]);
  EXPECT_EQ(overlay_modes(), (std::vector<int>{2, 2}));
  EXPECT_EQ(elapsed(), 200 * kMs);
  // Off again: live comes back, whatever mode_io says (these cameras do not use it).
  sim_acq::clear_records();
  mode = 99;
  // 99 is outside the primary modes and would be refused for a camera that takes its live mode
  // back from mode_io.
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode, &sub), 0);
  EXPECT_EQ(si->liveAcqActive, 1);
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[1]);
  EXPECT_EQ(overlay_modes(), std::vector<int>{4});
}

TEST_F(FieldModeTest, AFailingMeasurementSetUpEndsTheSwitchAfterTheOverlay) {
  live(CAM_P62505);
  // Makes the measurement differ from live, so that a set-up is really tried and can fail.
  si->measSubsample = 2;
  sim_acq::inject("SetCurrentInputMode", ACQ_LIB_ERR_INVALID_MODE);
  MsgCapture msgs;
  int mode = -1, sub = -1;
  EXPECT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), ERR_ACQ_INVALID_MODE);
  EXPECT_EQ(overlay_modes(), std::vector<int>{2});
  // On failure the overlay is drawn straight away: the 200 ms wait is skipped and no second
  // overlay command follows.
  EXPECT_EQ(elapsed(), 0);
}

TEST_F(FieldModeTest, OnWithoutLiveAcquisitionDrawsTheOverlayAndRefuses) {
  start_camera(CAM_TM6705);
  ASSERT_EQ(si->liveAcqActive, 0);
  // Taken by hand because this test starts the camera without live(), which would otherwise set
  // it.
  t0 = plat_monotonic_ns();
  int mode = -1, sub = -1;
  EXPECT_EQ(fg_switch_field_mode(si, 1, &mode, &sub), ERR_INVALID_PARAM);
  EXPECT_EQ(overlay_modes(), std::vector<int>{2});
  // The host's values stay as they were: nothing is saved when there is no live view to come back
  // to.
  EXPECT_EQ(mode, -1);
  EXPECT_EQ(sub, -1);
  EXPECT_EQ(elapsed(), 0);
}

TEST_F(FieldModeTest, ValuesFromTheHostAreCheckedBeforeAnythingChanges) {
  live(CAM_TM6705);
  ASSERT_EQ(si->nPrimaryModes, 3);
  // With three primary modes the valid indexes are 0 to 2, so 3 is the first one refused. The
  // subsampling has to be tested as an int: 256 narrowed to 8 bits would become 0 and -1 would
  // become 255.
  const struct {
    int mode;
    int sub;
  } bad[] = {{3, 1}, {-1, 1}, {255, 1}, {1, 0}, {1, 256}, {1, -1}};
  for (const auto& c : bad) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.sub));
    int mode = c.mode, sub = c.sub;
    EXPECT_EQ(fg_switch_field_mode(si, 0, &mode, &sub), ERR_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(si->liveModeIndex, 1);
    EXPECT_EQ(si->liveSubsample, 1);
  }
  int v = 1;
  EXPECT_EQ(fg_switch_field_mode(si, 0, nullptr, &v), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_switch_field_mode(si, 1, &v, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(fg_switch_field_mode(nullptr, 1, &v, &v), ERR_INVALID_PARAM);
  // Not even the overlay was drawn, and together with the zero time below this shows that the
  // checks come before every other step.
  EXPECT_EQ(sim_acq::calls(), std::vector<std::string>{});
  EXPECT_EQ(elapsed(), 0);
}

// ---- Shut-down and restart ------------------------------------------------------------------

namespace {

// Another process that takes the lock "VORNQVCAL" and says so; it holds it until stopped.
struct LockHolder {
  pid_t pid = 0;
  int to_child = -1;
  int from_child = -1;
  std::string said;

  LockHolder() {
    // QS_BIN_DIR must be set for these tests, because a std::string cannot be built from the null
    // that getenv returns otherwise.
    const std::string holder = std::string(std::getenv("QS_BIN_DIR")) + "/qs_lock_holder";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends. With a copy of in[1] it would hold its own input
    // open and not see it end, and the wait in the destructor would hang.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv takes pointers to writable characters, hence the array instead of a literal.
    char name[] = "VORNQVCAL";
    char* argv[] = {const_cast<char*>(holder.c_str()), name, nullptr};
    const int rc = ::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now, so the read below meets end of file
    // instead of blocking for ever if the child exits without a word.
    to_child = in[1];
    from_child = out[0];
    if (rc != 0) {
      // After a failed spawn the value of pid is unspecified; 0 keeps the destructor from waiting
      // for a process that does not exist.
      pid = 0;
      return;
    }
    // Four characters and a terminating zero. The read blocks until the child reports, so the lock
    // is settled before the test goes on.
    char buf[5] = {};
    if (::read(from_child, buf, 4) == 4) said = buf;
  }
  ~LockHolder() {
    ::close(to_child);  // its input ends: it lets go and exits
    // Waits for the exit, so that the child no longer holds the lock when the code after this
    // object continues.
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(from_child);
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
};

// What the calibration read of a restart saw.
struct RestartSeen {
  bool checked = false;
  // This and the next two start with the opposite of what the test expects, so a value that was
  // not filled in cannot pass.
  bool lock_held = true;
  bool live_display = true;
  bool library = true;
  std::string other_process;
};
RestartSeen g_restart;

// Stands in for the calibration read during a restart, a moment between the close and the renewed
// start that a test cannot see from outside. It notes the state in g_restart and passes the call
// on, so that the restart can continue.
err_code_t checking_cal_reader(int sys, const char* path) {
  g_restart.checked = true;
  g_restart.lock_held = acq_lock_held();
  g_restart.live_display = qv_ld_loaded();
  g_restart.library = acq_lib_module != nullptr;
  {
    // The inner block ends the other process before the restart goes on; the restart could not
    // take the lock while that process still held it.
    LockHolder other;
    g_restart.other_process = other.said;
  }
  return test_cal_reader(sys, path);
}

}  // namespace

TEST_F(FacadeTest, CloseStopsTheGainThreadAndReleasesEverything) {
  start_camera(CAM_P62505);
  ASSERT_TRUE(acq_lock_held());
  ASSERT_TRUE(qv_ld_loaded());
  g_can.log.clear();
  fg_close(si);
  // One entry, made while the live-display library was still loaded: the gain thread is stopped
  // before the unload.
  EXPECT_EQ(g_can.log, std::vector<std::string>{"agc stop (live display loaded)"});
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_FALSE(acq_lock_held());
  EXPECT_EQ(acq_lib_module, nullptr);
  EXPECT_EQ(sim_acq::state().free_calls, 1);
  // The flag above is this process's own view; a second process that gets the lock proves the
  // release to the rest of the system.
  LockHolder other;
  EXPECT_EQ(other.said, "held");
}

TEST_F(FacadeTest, ReinitRestartsWithDigitOneAndSetsUpLive) {
  g_test_camera_type = CAM_P62505;
  start(kFacadeIni);
  // Changed from the digit of the first start, so that the 1 checked later can come from the
  // restart alone.
  si->calDigit = 0;
  g_restart = RestartSeen{};
  // Installed after the first start, so that it sees the calibration read of the restart and not
  // the earlier one.
  acq_set_cal_reader_for_test(checking_cal_reader);
  g_can.log.clear();
  MsgCapture msgs;
  ASSERT_EQ(fg_reinit(si), 0) << msgs.text();
  EXPECT_TRUE(g_restart.checked);
  EXPECT_FALSE(g_restart.lock_held);
  EXPECT_FALSE(g_restart.live_display);
  EXPECT_FALSE(g_restart.library);
  // Another process could take the lock in the middle of the restart, so fg_reinit does not hold
  // it throughout.
  EXPECT_EQ(g_restart.other_process, "held");
  // The gain thread is stopped first, while the library is still there (the restart's own
  // device set-up stops it again).
  ASSERT_FALSE(g_can.log.empty());
  EXPECT_EQ(g_can.log.front(), "agc stop (live display loaded)");
  EXPECT_EQ(si->calDigit, 1);
  EXPECT_TRUE(acq_lock_held());
  EXPECT_TRUE(qv_ld_loaded());
  // One start by the fixture and one by fg_reinit.
  EXPECT_EQ(sim_acq::state().init_calls, 2);
  EXPECT_EQ(si->liveAcqActive, 1);
  EXPECT_EQ(sim_acq::state().acquiring, ACQ_START_LIVE);
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[si->liveModeIndex]);
}

TEST_F(FacadeTest, AFailingReinitLeavesEverythingUnloaded) {
  start_camera(CAM_P62505);
  // Makes the second start fail after the close has succeeded, so that fg_reinit is left with
  // nothing running.
  sim_acq::inject("InitDeviceMgr", 24);
  MsgCapture msgs;
  EXPECT_NE(fg_reinit(si), 0);
  // What the failed start had already loaded or locked must be given back, leaving the same state
  // as after fg_close.
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_FALSE(acq_lock_held());
  EXPECT_EQ(acq_lib_module, nullptr);
  EXPECT_EQ(si->sysReady, 0);
  // The live set-up was not reached: it follows a successful start.
  EXPECT_EQ(sim_acq::state().acquiring, 0);
}
