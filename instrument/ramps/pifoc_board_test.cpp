// The PIFOC support on the simulated BRANT board, in virtual time: levels and settling, the
// start-up with its cook, the leakage measurement, the compensation gain and deglitch, the
// ramps run for the drive, the cook cycles and the change between PIFOC and PZT mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/pifoc_testing.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_slots.h"
#include "platform/plat_clock.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

namespace fs = std::filesystem;

// The start-up test compares the whole log with this text, so a change of the header in the log
// writer, down to a single blank, needs the same change here.
constexpr const char* kHeader =
    "#--------------------------------------------------------------------------\n"
    "# Since  Leakage Meas Scan  First    Mid    Last    Gain    Date     Time  \n"
    "# Start  Current      Len  Current Current Current                         \n"
    "# (secs)   (uA)       (um)   (uA)    (uA)    (uA)                          \n"
    "#------- ------- ---- ---- ------- ------- ------- ------ -------- --------\n";

// Nanoseconds in a millisecond. The clock is virtual, so the tests multiply by this and compare
// elapsed times exactly instead of within a tolerance.
constexpr std::int64_t kMs = 1000000;
constexpr int kB = 30000;  // working level of the table
constexpr int kU = 20000;  // u level of the table

// The local date and time of now as the log writes it.
std::string log_date() {
  // The time has a resolution of one second and comes from the virtual clock, so a test must take
  // it in the same virtual second as the log entry it expects, before it sleeps on.
  const std::tm* tm = u_localtime(u_time_now(nullptr));
  char text[32];
  // tm_mon counts from 0, hence the + 1, and tm_year counts from 1900, so % 100 leaves the two
  // digits of the year: 124 gives 24.
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", tm->tm_mon + 1, tm->tm_mday,
                tm->tm_year % 100, tm->tm_hour, tm->tm_min, tm->tm_sec);
  return text;
}

// Signed readings go to the simulated board as their two's complement bits: -1000 becomes
// 4294966296 and must come back as -1000 in the code under test.
std::uint32_t raw(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// These two are globals because the abort hook is a plain function. A test sets both before it
// installs or reuses the hook, or the count of an earlier run shifts the call that aborts.
int g_abort_calls = 0;
int g_abort_at = 0;  // the abort check answers 1 at this call
// The count goes up before the comparison, so 1 means the first call. The test is for equality:
// later calls answer 0 again, and a g_abort_at of 0 matches no call.
int abort_at(void*) { return ++g_abort_calls == g_abort_at ? 1 : 0; }

// The user pointer must be a std::vector<int>; the values are kept in call order, so a test can
// compare the whole countdown.
void record_progress(void* user, int seconds_left) {
  static_cast<std::vector<int>*>(user)->push_back(seconds_left);
}

// A BRANT system (type 5, board software 12) that is on, with a PIFOC record, a table of three
// SWLI data sets (the first bipolar at kB, a unipolar at kU after it, a compensated 10.2 um set
// of 2 s), its info file and log cleared, in virtual time.
struct PifocBoard : JwBoardFixture {
  // The record lives in the fixture, and sys just points to it. Tests that skip the start-up fill
  // in the fields they need by hand, as the rest start at zero.
  pifoc_info_t pifoc{};
  std::vector<rr_ramp_info_t> sets;
  // One buffer serves all the sets, which hold a pointer into it and its size. Resizing it after
  // add_set would leave them with stale values.
  std::vector<std::uint16_t> samples = std::vector<std::uint16_t>(200, 20000);
  fs::path info;
  fs::path log;
  std::optional<ScopedVirtualTime> vt;

  void SetUp() override {
    JwBoardFixture::SetUp();
    open(JwPersonality::BRANT);
    // Run here and again in TearDown, because tests switch pifoc_cook_enabled and
    // pifoc_deglitch_enabled off without putting them back themselves.
    brant_pifoc_reset_for_tests();
    sys->sysType = SYS_OLVEXBR;
    sys->boardSwVersion = 12;
    sys->instrOn = 1;
    sys->sysReady = 1;
    sys->pifocMode = 1;
    // The source line of the running test goes into the id, so each test of this file has its own
    // info and log file and does not meet those of another test.
    pifoc.id = 500 + ::testing::UnitTest::GetInstance()->current_test_info()->line();
    pifoc.beta = PIFOC_BETA_DEFAULT;
    pifoc.gain = PIFOC_GAIN_DEFAULT;
    sys->pifoc = &pifoc;
    add_set('b', kB, 25.0f, 0);
    add_set('u', kU, 25.0f, 0);
    add_set('b', 25000, 10.2f, 1);
    std::fill(std::begin(sys->slotRampId), std::end(sys->slotRampId), SYS_SLOT_FREE);
    const fs::path ramps = fs::path(u_config_dir()) / "ramps";
    fs::create_directories(ramps);
    info = ramps / ("pifoc." + std::to_string(pifoc.id));
    log = ramps / ("pifoclog." + std::to_string(pifoc.id));
    // Leftovers of an interrupted run would change the result: the start-up tests depend on the
    // info file being missing and on the log starting empty. Removing a file that does not exist
    // is no error.
    fs::remove(info);
    fs::remove(log);
    vt.emplace();
  }
  // sys does not own the table and the record, which are members of this fixture, so its pointers
  // to them are cleared before the base fixture takes the system down.
  void TearDown() override {
    vt.reset();
    u_host_hooks.abort_check = u_default_abort_check;
    sys->ramps = nullptr;
    sys->nRamps = 0;
    sys->pifoc = nullptr;
    brant_pifoc_reset_for_tests();
    fs::remove(info);
    fs::remove(log);
    JwBoardFixture::TearDown();
  }

  // Appends a SWLI set and publishes the table in sys again. The id is the index plus one, and the
  // set starts in no slot, so a test that wants to run it directly must load it first. The
  // returned reference points into the vector.
  rr_ramp_info_t& add_set(char polar, int offset, float scan_len, int comp_filter) {
    rr_ramp_info_t ds{};
    std::snprintf(ds.name, sizeof ds.name, "set%zu", sets.size());
    ds.hdr.rampType = RR_TYPE_SWLI;
    ds.hdr.rampID = static_cast<std::int32_t>(sets.size()) + 1;
    ds.hdr.nPoints = static_cast<std::int32_t>(samples.size());
    ds.hdr.polar = polar;
    ds.hdr.offset = offset;
    ds.hdr.scanLen = scan_len;
    ds.hdr.compFilter = comp_filter;
    ds.hdr.cameraRate = 30;
    ds.hdr.updateRate = 64536;
    ds.hdr.sampleClkFreq = 4;
    ds.hdr.trigStartAddr = 10;
    ds.hdr.trigEndAddr = 20;
    ds.samples = samples.data();
    ds.slot = RR_SLOT_NONE;
    // The two seconds of ramp that the deglitch and cook cycle tests find in their elapsed times.
    ds.durationMs = 2000;
    ds.sortKey = scan_len;
    ds.direction = 1;
    // Room for 16 sets keeps references and the table pointer valid while sets are added; beyond
    // that the vector would move and earlier references would dangle.
    sets.reserve(16);
    sets.push_back(ds);
    sys->ramps = sets.data();
    sys->nRamps = static_cast<int>(sets.size());
    return sets.back();
  }

  // A missing log reads as an empty string, so a test that must tell a missing file from an empty
  // one asks fs::exists instead.
  std::string log_text() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The levels the board accepted, in order. A refused write does not show up here, which the test
  // of the failed cook level relies on.
  std::vector<std::uint16_t> levels() const { return board->state().pifocLevels; }
  void edit(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
};

// ---- Levels and settling ----------------------------------------------------------------------

TEST_F(PifocBoard, ALevelWriteIsTimedAndSettlingWaitsUntil131MillisecondsAfterIt) {
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(brant_set_pifoc_level(sys, 31000, true), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t0, 131 * kMs);
  // The time noted is that of the write, not of the end of the wait, so after settling it lies 131
  // ms in the past.
  EXPECT_NEAR(pifoc.lastLevelTime, u_seconds_now() - 0.131, 0.002);

  // The wait counts from the last write and not from the call: with 50 ms already slept, settling
  // takes the remaining 131 - 50 = 81 ms.
  ASSERT_EQ(brant_set_pifoc_level(sys, 100, false), NO_ERROR);
  u_sleep(50);
  const std::int64_t t1 = plat_monotonic_ns();
  EXPECT_EQ(brant_pifoc_settle(sys), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t1, 81 * kMs);
  // Long settled: no wait.
  u_sleep(500);
  const std::int64_t t2 = plat_monotonic_ns();
  EXPECT_EQ(brant_pifoc_settle(sys), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t2, 0);

  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{31000, 100}));
  // 70000 is above the 16-bit limit of 65535 and must be refused before anything is sent, so the
  // board still holds two levels.
  EXPECT_EQ(brant_set_pifoc_level(sys, 70000, false), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(levels().size(), 2u);
}

TEST_F(PifocBoard, WithoutARecordNoLevelIsSentAndNothingWaits) {
  sys->pifoc = nullptr;
  const std::int64_t t0 = plat_monotonic_ns();
  // Settling is asked for here, yet the missing record has to end the call before both the write
  // and the wait; the clock and the request list are checked for that.
  EXPECT_EQ(brant_set_pifoc_level(sys, 0, true), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_pifoc_settle(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(plat_monotonic_ns() - t0, 0);
  EXPECT_TRUE(levels().empty());
  EXPECT_TRUE(board->requests().empty());
}

// ---- Start-up ---------------------------------------------------------------------------------

TEST_F(PifocBoard, AFirstStartUpWithoutInfoFileCooksAndGoesToTheWorkingLevel) {
  MsgCapture msgs;
  const std::int64_t t0 = plat_monotonic_ns();
  const std::int64_t now = u_time_now(nullptr);
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  // The cook's twelve seconds and the settling at its end.
  EXPECT_EQ(plat_monotonic_ns() - t0, 12131 * kMs);
  const JwBoardState s = board->state();
  // The cook writes 50000, then 10000, and puts kB back; the second kB is the start-up's own write
  // of the working level. That last write does not wait, which is why the total is 12 s plus a
  // single settling.
  EXPECT_EQ(s.pifocLevels, (std::vector<std::uint16_t>{50000, 10000, kB, kB}));
  ASSERT_EQ(s.pifocLevelTimes.size(), 4u);
  EXPECT_EQ(s.pifocLevelTimes[1] - s.pifocLevelTimes[0], 5000 * kMs);
  EXPECT_EQ(s.pifocLevelTimes[2] - s.pifocLevelTimes[1], 7000 * kMs);
  EXPECT_EQ(s.pifocLevelTimes[3] - s.pifocLevelTimes[2], 131 * kMs);
  EXPECT_EQ(msgs.text(), "Cannot open pifoc info file " + info.string() + "\n");
  EXPECT_EQ(pifoc.te, 1);
  EXPECT_EQ(pifoc.t1, now);
  EXPECT_EQ(pifoc.leakage, 0);
  EXPECT_EQ(pifoc.bLevel, kB);
  EXPECT_EQ(pifoc.uLevel, kU);
  EXPECT_EQ(pifoc.levelKind, 1);
  EXPECT_EQ(pifoc.curLevel, kB);
  EXPECT_EQ(pifoc.state, 1);
  EXPECT_EQ(pifoc.cooked, 1);
  EXPECT_EQ(pifoc.staticMode, 0);
  EXPECT_FALSE(fs::exists(log));  // compensation is off
  // On a first start-up both times are the same; a later one moves just the last, as the reset
  // test shows with its difference of 5 s.
  EXPECT_GT(brant_pifoc_first_startup(), 0);
  EXPECT_EQ(brant_pifoc_first_startup(), brant_pifoc_last_startup());
}

TEST_F(PifocBoard, AnInfoFileWithOnlyCommentsLeavesTheStartUpGoingWithATimeOfOne) {
  // The file can be opened but holds no numbers, which gives a message of its own and the same te
  // of 1 as a missing file.
  std::ofstream(info) << "# nothing yet\n";
  pifoc_cook_enabled = 0;
  MsgCapture msgs;
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  EXPECT_EQ(msgs.text(), "brant_load_pifoc_info: empty file " + info.string() +
                             "\nbrant_init_pifoc: skipped pifoc cook\n");
  EXPECT_EQ(pifoc.te, 1);
  EXPECT_EQ(pifoc.cooked, 0);
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{kB}));
}

TEST_F(PifocBoard, ARecordedTimeOnRelaxesForTheTimeTheSystemWasOff) {
  const std::int64_t now = u_time_now(nullptr);
  std::ofstream(info) << "1000 " << now - 3600 << " -1000\n";
  // Marks the cook as done, so the start-up goes straight to the working level and the board sees
  // one write.
  pifoc.cooked = 1;
  MsgCapture msgs;
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  // 1e8 / (1e8 / 1000 + 3600).
  EXPECT_NEAR(static_cast<double>(pifoc.te), 965, 1);
  EXPECT_EQ(pifoc.t1, now);
  EXPECT_EQ(pifoc.leakage, -1000);
  EXPECT_EQ(pifoc.state, 1);
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{kB}));
}

TEST_F(PifocBoard, WithCompensationTheLogStartsWithItsHeaderAndALaterStartUpMarksAReset) {
  sys->pifocCompOn = 1;
  pifoc_cook_enabled = 0;
  {
    MsgCapture msgs;
    ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
    EXPECT_NE(msgs.text().find("Pifoc diagnostic log file is " + log.string() +
                               "\n(size limited to 1000000 bytes)\n"),
              std::string::npos);
  }
  // Since start 0, leakage 0 uA not measured, zeros, the date; the fields under the columns.
  const std::string line = "       0  0.0000   0     0  0.0000  0.0000  0.0000 0.0000 " +
                           log_date() + "\n";
  EXPECT_EQ(log_text(), std::string(kHeader) + line);
  EXPECT_EQ(line.size(), 76u);  // as wide as the header

  // The second start-up appends its mark to the existing log without a second header, and the 5 s
  // slept here are the distance between the two start-up times.
  u_sleep(5000);
  pifoc.cooked = 1;
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  EXPECT_EQ(log_text(), std::string(kHeader) + line + "### RESET\n");
  EXPECT_EQ(brant_pifoc_last_startup() - brant_pifoc_first_startup(), 5);
}

TEST_F(PifocBoard, AStaticDriveKeepsNoTimeAndIsNotCooked) {
  // A gain of 1 with a slope of 0 is what marks the drive as static. The cook is skipped although
  // it is not switched off, and with no info file read there is no message about a missing one.
  pifoc.gain = 1.0;
  pifoc.beta = 0;
  MsgCapture msgs;
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(pifoc.staticMode, 1);
  EXPECT_EQ(pifoc.te, 0);
  EXPECT_EQ(pifoc.cooked, 0);
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{kB}));
}

TEST_F(PifocBoard, AStartUpNeedsARampTableWithAWorkingLevel) {
  const struct {
    const char* what;
    int sets;  // data sets kept of the table
    char first_polar;
    int first_offset;
    err_code_t err;
    int b, u;
  } cases[] = {
      {"no table", 0, 'b', kB, ERR_NO_RAMP_INFO, 0, 0},
      {"no bipolar set", 2, 'u', kB, ERR_NO_RAMP_INFO, 0, 0},
      // A working level of 0 is no level: the next bipolar set gives it.
      {"first bipolar at 0", 3, 'b', 0, NO_ERROR, 25000, 0},
  };
  pifoc_cook_enabled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows change the table in place, and the fields set here are written again for each row,
    // so no row inherits them from the one before. In the second row both remaining sets are
    // unipolar, so no working level can be found.
    sets[0].hdr.polar = c.first_polar;
    sets[0].hdr.offset = c.first_offset;
    sets[1].hdr.polar = 'u';
    sys->nRamps = c.sets;
    if (c.sets == 0) sys->ramps = nullptr;
    MsgCapture msgs;
    EXPECT_EQ(brant_init_pifoc(sys), c.err);
    if (c.err == NO_ERROR) {
      EXPECT_EQ(pifoc.bLevel, c.b);
      // In the last row set 0 is passed over for its offset of 0 and set 2 gives 25000. The
      // unipolar set lies before that one, and just a 'u' set after the working one counts, so the
      // u level is 0.
      EXPECT_EQ(pifoc.uLevel, c.u);
    }
    // The first row takes the table away; the next rows need it back.
    sys->ramps = sets.data();
  }
}

// ---- The cook ---------------------------------------------------------------------------------

TEST_F(PifocBoard, TheCookReportsTheSecondsLeftBeforeEachWait) {
  // The cook puts back the level found in the record, so it has to be set first; the start-up is
  // not run here.
  pifoc.curLevel = kB;
  std::vector<int> progress;
  ASSERT_EQ(brant_pifoc_cook(sys, record_progress, &progress), NO_ERROR);
  // One report comes before the first phase, which gives the double 12. Then each one-second wait
  // is announced: 12 to 8 for the five seconds at 50000, 7 to 1 for the seven at 10000.
  EXPECT_EQ(progress, (std::vector<int>{12, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{50000, 10000, kB}));
  EXPECT_EQ(pifoc.cooked, 1);
}

TEST_F(PifocBoard, AnAbortEndsTheCookAndTheLevelIsWrittenAgain) {
  const struct {
    const char* what;
    // The abort is asked about before the last two waits of each phase: waits 4 and 5 of the
    // first, 6 and 7 of the second. So call 3 comes after 5 + 5 = 10 s, and with the settling
    // after the put-back 10131 ms have passed.
    int abort_at;  // abort check call that answers 1
    std::vector<std::uint16_t> levels;
    std::vector<int> progress;
    std::int64_t waited_ms;
  } cases[] = {
      {"before wait 4", 1, {50000, kB}, {12, 12, 11, 10, 9}, 3131},
      {"before wait 5", 2, {50000, kB}, {12, 12, 11, 10, 9, 8}, 4131},
      {"before wait 6 of the second phase", 3, {50000, 10000, kB}, {12, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}, 10131},
      {"before wait 7 of the second phase", 4, {50000, 10000, kB}, {12, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 11131},
  };
  u_host_hooks.abort_check = abort_at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the levels recorded for the previous row; the list compared below must hold this
    // row's writes alone.
    board->reset();
    g_abort_calls = 0;
    g_abort_at = c.abort_at;
    pifoc.curLevel = kB;
    pifoc.cooked = 0;
    std::vector<int> progress;
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(brant_pifoc_cook(sys, record_progress, &progress), ERR_TALLSHIP_ABORTED);
    EXPECT_EQ(plat_monotonic_ns() - t0, c.waited_ms * kMs);
    EXPECT_EQ(levels(), c.levels);
    EXPECT_EQ(progress, c.progress);
    // An aborted cook does not count as done, so the flag must stay 0 for a later start-up to cook
    // again.
    EXPECT_EQ(pifoc.cooked, 0);
  }
  // Without a callback nothing is asked.
  board->reset();
  g_abort_calls = 0;
  g_abort_at = 1;
  EXPECT_EQ(brant_pifoc_cook(sys, nullptr, nullptr), NO_ERROR);
  EXPECT_EQ(g_abort_calls, 0);
}

TEST_F(PifocBoard, AFailedLevelEndsTheCookAndTheLevelIsStillWrittenAgain) {
  pifoc.curLevel = kB;
  // The fault hits the first write, 50000, which the board therefore does not record. The cook
  // gives up without sending 10000, but still puts kB back, and that write gets through.
  board->inject(JwFault::refuse(3).on(42));
  EXPECT_NE(brant_pifoc_cook(sys, nullptr, nullptr), NO_ERROR);
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{kB}));
  EXPECT_EQ(pifoc.cooked, 0);
}

// ---- Leakage ----------------------------------------------------------------------------------

TEST_F(PifocBoard, TheLeakageIsMeasuredAtTheWorkingLevelAfterAMinuteAndLogged) {
  sys->pifocCompOn = 1;
  const struct {
    const char* what;
    // The limit is exclusive: 60 s at the level are too few, 61 s are enough.
    int quiet_s;   // seconds at the level before the update
    bool at_b;     // the drive is at the working level
    bool on;       // the instrument is on
    bool refuse;   // the board refuses the converter set-up
    // In the gain line test 22326 counts are logged as 0.0100 uA, about 4.48e-7 uA a count. So
    // -40000000 is about -17.9 uA, below the limit of -14, and 3000 is about +0.0013 uA, above the
    // limit of 0.
    std::int32_t reading;
    // Force does not shorten the minute of quiet, as the last row shows. On a good measurement it
    // holds the log line back for the gain that follows; an out-of-range one is logged at once
    // either way, with the stored -500 as -0.0002 when forced and 0.0000 when not.
    bool force;
    err_code_t err;
    int leakage;  // stored afterwards (it starts at -500)
    bool adc_set;  // the board kept a converter set-up (a refused one it does not)
    // A bar splits the text: the date belongs between the two parts, so the loop cuts the string
    // there and puts the date and a line end in.
    std::string logged;  // after the prefix's leakage and flag; "" nothing logged
  } cases[] = {
      {"under a minute", 60, true, true, false, -1000, false, NO_ERROR, -500, false, ""},
      {"off", 61, true, false, false, -1000, false, NO_ERROR, -500, false, ""},
      {"not at the level", 61, false, true, false, -1000, false, NO_ERROR, -500, false, ""},
      {"measured", 61, true, true, false, -1000, false, NO_ERROR, -1000, true,
       "-0.0004   1     0  0.0000  0.0000  0.0000 0.0000 "},
      {"measured, for the gain line", 61, true, true, false, -1000, true, NO_ERROR, -1000, true,
       ""},
      {"out of range", 61, true, true, false, -40000000, false, ERR_PIFOC_LEAKAGE, -500, true,
       " 0.0000   0     0  0.0000  0.0000  0.0000 0.0000 |### LEAKAGE IS OUT OF RANGE [-14,0] uA\n"},
      {"out of range, forced", 61, true, true, false, 3000, true, ERR_PIFOC_LEAKAGE, -500, true,
       "-0.0002   0     0  0.0000  0.0000  0.0000 0.0000 |### LEAKAGE IS OUT OF RANGE [-14,0] uA\n"},
      {"failed", 61, true, true, true, -1000, false, ERR_JW_RECV_FAILED, -500, false,
       " 0.0000   0     0  0.0000  0.0000  0.0000 0.0000 |### INVALID LEAKAGE MEASUREMENT\n"},
      {"not measured, forced", 10, true, true, false, -1000, true, NO_ERROR, -500, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board->reset();
    fs::remove(log);
    pifoc.bLevel = kB;
    pifoc.curLevel = c.at_b ? kB : kU;
    pifoc.leakage = -500;
    sys->instrOn = c.on ? 1 : 0;
    // Stamps the time from which the quiet seconds count. It has to come before the sleep and
    // before the fault is injected.
    ASSERT_EQ(brant_set_pifoc_level(sys, pifoc.curLevel, false), NO_ERROR);
    u_sleep(c.quiet_s * 1000);
    JwBoardState s = board->state();
    s.adcReadings = {raw(c.reading)};
    board->set_state(s);
    if (c.refuse) board->inject(JwFault::refuse(3).on(47));
    MsgCapture msgs;
    const err_code_t err = brant_update_pifoc_leakage(sys, c.force);
    // For this row the code in the table just stands for some failure; the exact error is not
    // checked.
    if (c.err == ERR_JW_RECV_FAILED) {
      EXPECT_NE(err, NO_ERROR);
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(pifoc.leakage, c.leakage);
    EXPECT_EQ(board->state().adcSets.empty(), !c.adc_set);
    if (c.logged.empty()) {
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    std::string want = c.logged;
    const std::size_t bar = want.find('|');
    const std::string note = bar == std::string::npos ? "" : want.substr(bar + 1);
    if (bar != std::string::npos) want.resize(bar);
    char since[16];
    // No start-up has run in this test, so the seconds since start are logged as 0, however long
    // the rows have slept.
    std::snprintf(since, sizeof since, "%8d ", 0);
    EXPECT_EQ(log_text(), since + want + log_date() + "\n" + note);
    if (c.err == ERR_PIFOC_LEAKAGE) {
      EXPECT_NE(msgs.text().find("brant_update_pifoc_leakage: leakage = "), std::string::npos);
    }
  }
}

TEST_F(PifocBoard, WithoutCompensationTheLeakageIsLeftAlone) {
  // The drive is at its working level and the minute passes below, so the switched-off
  // compensation is the one thing that stops the measurement, even when forced.
  pifoc.curLevel = pifoc.bLevel = kB;
  u_sleep(61000);
  EXPECT_EQ(brant_update_pifoc_leakage(sys, true), NO_ERROR);
  EXPECT_TRUE(board->requests().empty());
  EXPECT_FALSE(fs::exists(log));
}

// ---- Compensation -----------------------------------------------------------------------------

// PIFOC compensation on, started up (no cook), the compensated set current and in a slot; its
// mid reading `mid` against an adcMid of 10000 gives the gain 10000 / (mid - leakage).
struct PifocComp : PifocBoard {
  void SetUp() override {
    PifocBoard::SetUp();
    sys->pifocCompOn = 1;
    pifoc_cook_enabled = 0;
    {
      MsgCapture quiet;
      ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
    }
    // The start-up has written the header and its own line; with the file gone, the tests find
    // just the lines their own calls add.
    fs::remove(log);
    sets[2].hdr.adcMid = 10000;
    // The compensation load wants the set in a slot and current. Index 2 is the 10.2 um set, the
    // one with a compensation filter.
    ASSERT_EQ(rr_load_ramp(sys, 2), NO_ERROR);
    sys->curRamp = 2;
  }
  // Builds one scripted compensation read of five values. The log shows the third, fourth and
  // fifth as first, mid and last, and the gain is worked out from the fourth. Setting compReads to
  // 0 makes the script start at its beginning.
  void readings(std::int32_t first, std::int32_t mid, std::int32_t last) {
    JwBoardState s = board->state();
    s.compScript = {{raw(first - 10), raw(last + 10), raw(first), raw(mid), raw(last)}};
    s.compReads = 0;
    board->set_state(s);
  }
};

TEST_F(PifocComp, TheGainRangeIsWiderShortlyAfterAStartUpAndForSkippedFrames) {
  const struct {
    int grab_skip;
    // The two ages lie on either side of the narrowing: the upper limit goes from 1.5 to 1.3
    // without skipped frames and from 3 to 2.2 with them, while the lower one stays. The same mid
    // of 7143, a gain of 1.4, passes at 10 s and fails at 601 s.
    int after_s;  // seconds after the start-up
    int mid;
    err_code_t err;
    // The gain is 10000 / mid, as the leakage is 0: 10000 / 7800 = 1.282 is just inside 1.3, 10000
    // / 12600 = 0.794 just below 0.8. An out-of-range gain is handed back as 0.
    double gain;
    const char* range;
  } cases[] = {
      {0, 10, 7143, NO_ERROR, 1.4, nullptr},  // 10000 / 7143
      {0, 601, 7143, ERR_PIFOC_GAIN, 0, "[0.8,1.3]"},
      {0, 601, 7800, NO_ERROR, 1.282, nullptr},
      {0, 10, 6500, ERR_PIFOC_GAIN, 0, "[0.8,1.5]"},
      {0, 10, 12600, ERR_PIFOC_GAIN, 0, "[0.8,1.5]"},
      {3, 10, 3600, NO_ERROR, 2.778, nullptr},
      {3, 601, 3600, ERR_PIFOC_GAIN, 0, "[0.2,2.2]"},
      {3, 601, 40000, NO_ERROR, 0.25, nullptr},
      {3, 10, 3000, ERR_PIFOC_GAIN, 0, "[0.2,3]"},
      {3, 10, 60000, ERR_PIFOC_GAIN, 0, "[0.2,3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.grab_skip << " " << c.after_s << " " << c.mid);
    // A start-up of its own for each case, the drive at its level.
    pifoc.cooked = 1;
    {
      MsgCapture quiet;
      ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
    }
    u_sleep(c.after_s * 1000);
    // Removed after the start-up, whose reset mark would otherwise be found by the search for
    // "###" in the good rows.
    fs::remove(log);
    sets[2].hdr.grabSkip = c.grab_skip;
    readings(100, c.mid, 200);
    double gain = -1;
    MsgCapture msgs;
    EXPECT_EQ(brant_get_pifoc_comp_gain(sys, &gain), c.err);
    EXPECT_NEAR(gain, c.gain, 0.001);
    const std::string text = log_text();
    if (c.range != nullptr) {
      const std::string note = std::string("### GAIN IS OUT OF RANGE ") + c.range + "\n";
      // Guards the subtraction below: a shorter text would wrap the unsigned position and make
      // substr throw.
      ASSERT_GE(text.size(), note.size());
      EXPECT_EQ(text.substr(text.size() - note.size()), note);
      EXPECT_NE(msgs.text().find(std::string(" is out of range ") + c.range + "\n"),
                std::string::npos);
      EXPECT_EQ(msgs.text().rfind("brant_get_pifoc_comp_gain: gain = ", 0), 0u);
    } else {
      EXPECT_EQ(text.find("###"), std::string::npos);
      EXPECT_EQ(msgs.text(), "");
    }
  }
}

TEST_F(PifocComp, TheGainLineFollowsTheLeakageOfTheCompensationLoad) {
  // A minute at the working level: the load measures the leakage and keeps the line's prefix.
  u_sleep(61000);
  JwBoardState s = board->state();
  s.adcReadings = {raw(-1000)};
  board->set_state(s);
  ASSERT_EQ(brant_pifoc_comp_load(sys), NO_ERROR);
  EXPECT_EQ(pifoc.leakage, -1000);
  EXPECT_FALSE(fs::exists(log));
  // The line takes its seconds and date from the leakage measurement, so the date is noted before
  // the next 3 s pass.
  const std::string date = log_date();
  u_sleep(3000);
  readings(22326, 9000, 44651);  // 10000 / (9000 + 1000) = 1
  double gain = -1;
  ASSERT_EQ(brant_get_pifoc_comp_gain(sys, &gain), NO_ERROR);
  EXPECT_DOUBLE_EQ(gain, 1.0);
  // 61 s since start, the measured leakage with its flag 1, then the scan length of 10.2 um as 10.
  // The readings 22326, 9000 and 44651 appear as 0.0100, 0.0040 and 0.0200 uA.
  EXPECT_EQ(log_text(), "      61 -0.0004   1    10  0.0100  0.0040  0.0200 1.0000 " + date + "\n");
  const JwBoardState after = board->state();
  EXPECT_EQ(after.pcRampDones, 1);
  ASSERT_EQ(after.compLoads.size(), 1u);
  EXPECT_EQ(after.compLoads[0][0], sets[2].slot);
}

TEST_F(PifocComp, AZeroDivisorGivesTheMarkerGainAndTheScanCalibrationDividesAGoodOne) {
  // The divisor mid - leakage is 0 - 0. The log then shows 9.9999 in place of a quotient, while
  // the caller gets an error and a gain of 0.
  readings(0, 0, 0);  // mid equals the leakage of 0
  double gain = -1;
  EXPECT_EQ(brant_get_pifoc_comp_gain(sys, &gain), ERR_PIFOC_GAIN);
  EXPECT_EQ(gain, 0);
  EXPECT_NE(log_text().find(" 9.9999 "), std::string::npos);

  // The range check and the log see 10000 / 10000 = 1.0; the caller gets 1.0 / 1.25 = 0.8.
  sets[2].hdr.scanCal = 1.25f;
  readings(0, 10000, 0);
  EXPECT_EQ(brant_get_pifoc_comp_gain(sys, &gain), NO_ERROR);
  EXPECT_DOUBLE_EQ(gain, 0.8);
  // The line logs the gain before the calibration.
  EXPECT_NE(log_text().find(" 1.0000 "), std::string::npos);
}

TEST_F(PifocComp, EachCompensationReadTakesTheNextScriptedReadingsAndTheLastOneStays) {
  JwBoardState s = board->state();
  // Two entries for three reads: 10000 / 10000 = 1.0, 10000 / 8000 = 1.25, and then the last entry
  // once more.
  s.compScript = {{0, 0, 0, 10000, 0}, {0, 0, 0, 8000, 0}};
  board->set_state(s);
  std::vector<double> gains;
  for (int i = 0; i < 3; ++i) {
    double gain = -1;
    ASSERT_EQ(brant_get_pifoc_comp_gain(sys, &gain), NO_ERROR);
    gains.push_back(gain);
  }
  EXPECT_EQ(gains, (std::vector<double>{1.0, 1.25, 1.25}));
  EXPECT_EQ(board->state().compReads, 3u);
}

TEST_F(PifocComp, TheGainAndTheLoadCheckTheCurrentSetBeforeReadingIt) {
  const struct {
    const char* what;
    int comp_on;
    bool table;
    int cur_ramp;
    int adc_mid;
    int comp_filter;
    bool loaded;
    // The two calls have different needs: the gain wants a mid value but neither a filter nor a
    // slot, the load wants both of those but no mid value. That is why the last three rows differ
    // between the columns.
    err_code_t gain_err, load_err;
  } cases[] = {
      {"compensation off", 0, true, 2, 10000, 1, true, ERR_INVALID_PARAM, ERR_INVALID_PARAM},
      {"no table", 1, false, 2, 10000, 1, true, ERR_NO_RAMP_INFO, ERR_NO_RAMP_INFO},
      {"current set beyond the table", 1, true, 3, 10000, 1, true, ERR_NO_RAMP_INFO,
       ERR_NO_RAMP_INFO},
      {"no current set", 1, true, -1, 10000, 1, true, ERR_NO_RAMP_INFO, ERR_NO_RAMP_INFO},
      {"no mid value", 1, true, 2, 0, 1, true, ERR_INVALID_PARAM, NO_ERROR},
      {"not compensated", 1, true, 2, 10000, 0, true, NO_ERROR, ERR_INVALID_PARAM},
      {"in no slot", 1, true, 2, 10000, 1, false, NO_ERROR, ERR_INVALID_PARAM},
  };
  readings(0, 10000, 0);
  const std::uint8_t slot = sets[2].slot;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys->pifocCompOn = static_cast<std::uint8_t>(c.comp_on);
    sys->curRamp = c.cur_ramp;
    sets[2].hdr.adcMid = c.adc_mid;
    sets[2].hdr.compFilter = c.comp_filter;
    sets[2].slot = c.loaded ? slot : RR_SLOT_NONE;
    sys->ramps = c.table ? sets.data() : nullptr;
    sys->nRamps = c.table ? static_cast<int>(sets.size()) : 0;
    // An unchanged request count shows that the call was refused before it talked to the board.
    const auto before = board->requests().size();
    double gain = -1;
    EXPECT_EQ(brant_get_pifoc_comp_gain(sys, &gain), c.gain_err);
    if (c.gain_err != NO_ERROR) {
      EXPECT_EQ(gain, 0);
      EXPECT_EQ(board->requests().size(), before);
    }
    const auto before_load = board->requests().size();
    EXPECT_EQ(brant_pifoc_comp_load(sys), c.load_err);
    if (c.load_err != NO_ERROR) {
      EXPECT_EQ(board->requests().size(), before_load);
    }
    // Active takes compensation on, a table, a current set inside it and a filter on that set. The
    // mid value and the slot do not count, so the rows without them are still active.
    EXPECT_EQ(brant_pifoc_comp_active(sys),
              c.comp_on == 1 && c.table && c.cur_ramp == 2 && c.comp_filter != 0);
  }
  sys->ramps = sets.data();
  sys->nRamps = static_cast<int>(sets.size());
  sets[2].slot = slot;
  // The last row left the other conditions fulfilled, so the board type alone turns the answer to
  // false. It is put back for the teardown.
  sys->instrBdType = BD_CAN;
  EXPECT_FALSE(brant_pifoc_comp_active(sys));
  sys->instrBdType = BD_BRANT;
}

// ---- The deglitch -----------------------------------------------------------------------------

TEST_F(PifocBoard, AnOldBoardRunsTheDeglitchAtStartUp) {
  sys->pifocCompOn = 1;
  // Software 5 makes the start-up run the deglitch, which finds the 10.2 um set itself, loads it
  // into a slot and makes it current; the test prepares none of that.
  sys->boardSwVersion = 5;
  pifoc_cook_enabled = 0;
  sets[2].hdr.adcMid = 10000;
  JwBoardState s = board->state();
  // The fourth value equals adcMid and the leakage is 0, so the gain is 1.0 and the deglitch ends
  // without an error.
  s.compScript = {{0, 20000, 100, 10000, 19000}};
  board->set_state(s);
  const std::int64_t t0 = plat_monotonic_ns();
  MsgCapture msgs;
  ASSERT_EQ(brant_init_pifoc(sys), NO_ERROR);
  // Settling, the 2 s ramp, 5 ms after its abort.
  EXPECT_EQ(plat_monotonic_ns() - t0, (131 + 2000 + 5) * kMs);
  const JwBoardState after = board->state();
  EXPECT_NE(sets[2].slot, RR_SLOT_NONE);
  EXPECT_EQ(sys->curRamp, 2);
  EXPECT_EQ(after.compLoads.size(), 1u);
  EXPECT_EQ(after.rampStarts, 1);
  EXPECT_EQ(after.rampAborts, 1);
  EXPECT_EQ(after.pcRampDones, 1);
  // The first kB is the working level of the start-up, the second is written back after the ramp
  // is stopped. That second write is not waited for, so the time above holds one settling.
  EXPECT_EQ(after.pifocLevels, (std::vector<std::uint16_t>{kB, kB}));
  EXPECT_GT(sets[2].lastStart, 0);
  EXPECT_EQ(msgs.text().find("deglitch error"), std::string::npos);
  EXPECT_NE(log_text().find(" 1.0000 "), std::string::npos);
}

TEST_F(PifocBoard, ADeglitchErrorIsPrintedAndTheStartUpGoesOn) {
  const struct {
    const char* what;
    float scan_len;
    int comp_filter;
    err_code_t err;
  } cases[] = {
      {"no 10.2 um set", 20.0f, 1, ERR_NO_RAMP_INFO},
      {"not compensated", 10.2f, 0, ERR_RAMP_NOT_COMP},
  };
  sys->pifocCompOn = 1;
  sys->boardSwVersion = 5;
  pifoc_cook_enabled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sets[2].hdr.scanLen = c.scan_len;
    sets[2].hdr.compFilter = c.comp_filter;
    MsgCapture msgs;
    EXPECT_EQ(brant_init_pifoc(sys), NO_ERROR);
    // A direct call shows the error itself; the start-up swallows it into a message and returns
    // NO_ERROR.
    EXPECT_EQ(brant_pifoc_comp_deglitch(sys), c.err);
    const std::string want =
        std::string("brant_init_pifoc: brant_pifoc_comp_deglitch error: ") + err_name(c.err) + "\n";
    const std::string got = msgs.text();
    ASSERT_GE(got.size(), want.size());
    // Just the end is compared, because messages about the missing info file and the skipped cook
    // come first.
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
  }
  pifoc_deglitch_enabled = 0;
  MsgCapture msgs;
  EXPECT_EQ(brant_init_pifoc(sys), NO_ERROR);
  EXPECT_EQ(msgs.text().find("deglitch"), std::string::npos);
  // The set still lacks its filter, so ERR_INVALID_PARAM shows that the compensation switch is
  // checked before the set.
  sys->pifocCompOn = 0;
  EXPECT_EQ(brant_pifoc_comp_deglitch(sys), ERR_INVALID_PARAM);
}

// ---- Ramps for the drive ----------------------------------------------------------------------

TEST_F(PifocBoard, ARampStartsFromTheSlotOfItsSetAndItsStopPutsTheLevelBack) {
  EXPECT_EQ(brant_pifoc_start_ramp(sys, 3), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(brant_pifoc_start_ramp(sys, -1), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(brant_pifoc_start_ramp(sys, 0), ERR_INVALID_PARAM);  // in no slot
  EXPECT_TRUE(board->requests().empty());
  // nRamps still says 3, so the null table has to be noticed on its own before an index is used.
  sys->ramps = nullptr;
  EXPECT_EQ(brant_pifoc_start_ramp(sys, 0), ERR_NO_RAMP_INFO);
  sys->ramps = sets.data();

  ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
  JwBoardState s = board->state();
  // The simulated ramp does not end by itself, so it is the abort that brings runningSlot back to
  // -1 below.
  s.rampRunPolls = JwBoardState::NEVER;
  board->set_state(s);
  const std::int64_t now = u_time_now(nullptr);
  ASSERT_EQ(brant_pifoc_start_ramp(sys, 0), NO_ERROR);
  EXPECT_EQ(sets[0].lastStart, now);
  EXPECT_EQ(board->state().runningSlot, sets[0].slot);

  // Differs from the working level on purpose: the stop has to write back the level in the record,
  // not kB.
  pifoc.curLevel = kU;
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(brant_pifoc_stop_ramp(sys, true), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t0, (5 + 131) * kMs);
  const JwBoardState after = board->state();
  EXPECT_EQ(after.rampAborts, 1);
  EXPECT_EQ(after.runningSlot, -1);
  EXPECT_EQ(after.pifocLevels, (std::vector<std::uint16_t>{kU}));
}

// ---- Cook cycles ------------------------------------------------------------------------------

TEST_F(PifocBoard, CookCyclesWithoutA25MicrometreSetStepTheLevel) {
  // Both 25 um sets are shortened, so no ramp fits and the cycles fall back to switching between
  // two levels.
  sets[0].hdr.scanLen = 20.0f;
  sets[1].hdr.scanLen = 20.0f;
  pifoc.curLevel = kB;
  std::vector<int> progress;
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(brant_pifoc_cook_cycles(sys, 3, record_progress, &progress), NO_ERROR);
  // Three cycles of two levels and the final put-back are seven writes, and each is waited for: 7
  // * 131 = 917 ms.
  EXPECT_EQ(plat_monotonic_ns() - t0, 7 * 131 * kMs);
  EXPECT_EQ(levels(),
            (std::vector<std::uint16_t>{40000, 20000, 40000, 20000, 40000, 20000, kB}));
  // 4 s a cycle at first, then the 0.262 s the last cycle took.
  EXPECT_EQ(progress, (std::vector<int>{12, 1, 0}));
  EXPECT_EQ(pifoc.cooked, 1);

  // An abort before the second half.
  board->reset();
  pifoc.cooked = 0;
  u_host_hooks.abort_check = abort_at;
  g_abort_calls = 0;
  g_abort_at = 2;
  // Unlike the cook, the cycles ask about an abort without a progress callback too. The second
  // call falls between the two halves, so 20000 is not written and kB is put back.
  EXPECT_EQ(brant_pifoc_cook_cycles(sys, 3, nullptr, nullptr), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(levels(), (std::vector<std::uint16_t>{40000, kB}));
  EXPECT_EQ(pifoc.cooked, 0);
}

TEST_F(PifocBoard, CookCyclesRunTheFirst25MicrometreRamp) {
  pifoc.curLevel = kB;
  std::vector<int> progress;
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(brant_pifoc_cook_cycles(sys, 2, record_progress, &progress), NO_ERROR);
  // Each cycle: 2 s of ramp, 5 ms after the abort, the settling.
  EXPECT_EQ(plat_monotonic_ns() - t0, 2 * (2000 + 5 + 131) * kMs);
  EXPECT_EQ(progress, (std::vector<int>{16, 8, 7, 4, 3}));
  EXPECT_NE(sets[0].slot, RR_SLOT_NONE);
  const JwBoardState after = board->state();
  EXPECT_EQ(after.rampStarts, 2);
  EXPECT_EQ(after.rampAborts, 2);
  // The level is written back after each ramp, not once at the end, and the settling after it is
  // part of the cycle time.
  EXPECT_EQ(after.pifocLevels, (std::vector<std::uint16_t>{kB, kB}));
  EXPECT_EQ(pifoc.cooked, 1);

  // An abort during the second second stops the ramp.
  board->reset();
  // The board has been reset, so the set and the slot table are cleared as well; otherwise they
  // would still claim a loaded ramp and the next run would start from a stale slot.
  sets[0].slot = RR_SLOT_NONE;
  std::fill(std::begin(sys->slotRampId), std::end(sys->slotRampId), SYS_SLOT_FREE);
  pifoc.cooked = 0;
  u_host_hooks.abort_check = abort_at;
  g_abort_calls = 0;
  g_abort_at = 2;
  EXPECT_EQ(brant_pifoc_cook_cycles(sys, 2, nullptr, nullptr), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(board->state().rampStarts, 1);
  EXPECT_EQ(board->state().rampAborts, 1);
  EXPECT_EQ(pifoc.cooked, 0);
}

// ---- PIFOC and PZT mode -----------------------------------------------------------------------

std::vector<std::string> names_from(const std::vector<JwRequest>& requests, std::size_t from) {
  std::vector<std::string> names;
  for (std::size_t i = from; i < requests.size(); ++i) names.push_back(requests[i].name);
  return names;
}

TEST_F(PifocBoard, AModeChangeSwitchesThePztDriveAndTheLevelFollowsTheKind) {
  pifoc.bLevel = kB;
  pifoc.uLevel = kU;
  pifoc.curLevel = kB;
  pifoc.state = 1;
  pifoc.te = 1000;
  const std::int64_t now = u_time_now(nullptr);
  pifoc.t1 = now - 100;

  // The level goes to 0 first, and then the PZT drive is switched by a power command, the type and
  // power again. Kind 1 is asked for, but in PZT mode the level and the kind become 0.
  ASSERT_EQ(brant_set_pifoc(sys, 2, 1), NO_ERROR);
  EXPECT_EQ(names_from(board->requests(), 0),
            (std::vector<std::string>{"JW1_PIFOC_LEVEL_CMD", "JW1_PZT_POWER_CMD",
                                      "JW1_PZT_TYPE_CMD", "JW1_PZT_POWER_CMD"}));
  JwBoardState s = board->state();
  EXPECT_EQ(s.pifocLevels, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(s.pztType, 2);
  EXPECT_EQ(s.pztPower, 1);
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_EQ(pifoc.curLevel, 0);
  EXPECT_EQ(pifoc.levelKind, 0);
  EXPECT_EQ(pifoc.state, -1);
  // The 100 s before the change were spent at the working level.
  EXPECT_EQ(pifoc.te, 1100);
  EXPECT_EQ(pifoc.t1, now);
  std::stringstream saved;
  saved << std::ifstream(info).rdbuf();
  EXPECT_EQ(saved.str(), "1100 " + std::to_string(now) + " 0\n");

  std::size_t mark = board->requests().size();
  // On the way back the order is reversed: the drive is switched first and the level follows. kU
  // is below kB, so the state stays -1.
  ASSERT_EQ(brant_set_pifoc(sys, 1, 2), NO_ERROR);
  EXPECT_EQ(names_from(board->requests(), mark),
            (std::vector<std::string>{"JW1_PZT_POWER_CMD", "JW1_PZT_TYPE_CMD", "JW1_PZT_POWER_CMD",
                                      "JW1_PIFOC_LEVEL_CMD"}));
  EXPECT_EQ(board->state().pztType, 1);
  EXPECT_EQ(pifoc.curLevel, kU);
  EXPECT_EQ(pifoc.levelKind, 2);
  EXPECT_EQ(pifoc.state, -1);

  mark = board->requests().size();
  // The mode is already 1, so no PZT command is sent and just the level changes.
  ASSERT_EQ(brant_set_pifoc(sys, 1, 1), NO_ERROR);
  EXPECT_EQ(names_from(board->requests(), mark),
            (std::vector<std::string>{"JW1_PIFOC_LEVEL_CMD"}));
  EXPECT_EQ(pifoc.curLevel, kB);
  EXPECT_EQ(pifoc.state, 1);

  // Old board software has one mode: only the level.
  sys->boardSwVersion = 3;
  mark = board->requests().size();
  // Mode 2 is ignored and the recorded mode stays 1; kind 7 is neither level, so 0 is written.
  ASSERT_EQ(brant_set_pifoc(sys, 2, 7), NO_ERROR);
  EXPECT_EQ(names_from(board->requests(), mark),
            (std::vector<std::string>{"JW1_PIFOC_LEVEL_CMD"}));
  EXPECT_EQ(sys->pifocMode, 1);
  EXPECT_EQ(pifoc.curLevel, 0);
  EXPECT_EQ(pifoc.levelKind, 0);

  // A static drive keeps no file.
  fs::remove(info);
  pifoc.staticMode = 1;
  ASSERT_EQ(brant_set_pifoc(sys, 1, 1), NO_ERROR);
  EXPECT_FALSE(fs::exists(info));
}

}  // namespace
