/*
 * Tests the diagnostic log, the effective time-on model and the saved info file of the PIFOC
 * routines. The fixtures hang a record owned by the test on the shared entry sysInfo[3], call the
 * routines through that entry, and compare return codes, record fields, files on disk and captured
 * messages. The record has to be detached before the fixture is destroyed, because sysInfo
 * outlives it. The files live in the ramps folder of the configuration directory, under names that
 * end in the record's id.
 */
#include "instrument/ramps/pifoc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/ramps/pifoc_testing.h"
#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the start of a new log, so the column spacing and trailing blanks
// count.
constexpr const char* kHeader =
    "#--------------------------------------------------------------------------\n"
    "# Since  Leakage Meas Scan  First    Mid    Last    Gain    Date     Time  \n"
    "# Start  Current      Len  Current Current Current                         \n"
    "# (secs)   (uA)       (um)   (uA)    (uA)    (uA)                          \n"
    "#------- ------- ---- ---- ------- ------- ------- ------ -------- --------\n";

// A system with a PIFOC record whose log starts empty; the log limit is put back afterwards.
struct PifocLog : ::testing::Test {
  sys_info_t* sys = &sysInfo[3];
  pifoc_info_t pifoc{};
  fs::path log;
  // Read when the fixture is constructed, which is before SetUp and the test body can change the
  // global limit.
  long saved_limit = pifoc_log_limit;

  void SetUp() override {
    sb_set_defaults(sys);
    // Tests run in parallel processes over one configuration folder: each has its own log.
    pifoc.id = 800 + ::testing::UnitTest::GetInstance()->current_test_info()->line();
    sys->pifoc = &pifoc;
    fs::create_directories(fs::path(u_config_dir()) / "ramps");
    // The id is 800 plus the line of the running TEST_F, so no two tests of this fixture share a
    // log name.
    log = fs::path(u_config_dir()) / "ramps" / ("pifoclog." + std::to_string(pifoc.id));
    fs::remove(log);
  }
  void TearDown() override {
    pifoc_log_limit = saved_limit;
    // The record is a member of this fixture, so the global entry would otherwise keep a dangling
    // pointer into the next test.
    sys->pifoc = nullptr;
    sb_set_defaults(sys);
    fs::remove(log);
  }
  // A log that does not exist also reads as an empty string, so a test for absence has to ask the
  // file system instead.
  std::string text() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(PifocLog, TheHeaderAndLinesGoToTheRampsFolderOfTheConfiguration) {
  // A positive limit is announced in bytes and -1 as unlimited; zero has its own test below.
  const struct {
    long limit;
    const char* size_line;
  } cases[] = {{1000000, "(size limited to 1000000 bytes)\n"}, {-1, "(size unlimited)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The second case needs a fresh start, or the text left by the first would still precede its
    // header.
    fs::remove(log);
    pifoc_log_limit = c.limit;
    MsgCapture msgs;
    // A null line opens the log and announces it. The exact message check below also shows that
    // the following append reports nothing more.
    EXPECT_EQ(brant_log_pifoc_diagnostic(sys, nullptr), NO_ERROR);
    EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "### RESET\n"), NO_ERROR);
    EXPECT_EQ(text(), std::string(kHeader) + "### RESET\n");
    EXPECT_EQ(msgs.text(), "Pifoc diagnostic log file is " + log.string() + "\n" + c.size_line);
  }
}

// With logging off both calls still succeed, so callers need not check the limit first. The notice
// appears once for the two calls, and no file is created.
TEST_F(PifocLog, ALimitOfZeroSwitchesTheLogOff) {
  pifoc_log_limit = 0;
  MsgCapture msgs;
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, nullptr), NO_ERROR);
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "### RESET\n"), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Pifoc diagnostic log disabled\n");
  EXPECT_FALSE(fs::exists(log));
}

// Twenty lines of 21 bytes make 420 bytes against a limit of 100, so the log has to be cut several
// times on the way. The newest line must survive each cut and the oldest must be gone at the end.
TEST_F(PifocLog, AFullLogIsCutToItsLastHalf) {
  pifoc_log_limit = 100;
  for (int i = 0; i < 20; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %02d ............\n", i);  // 21 bytes
    ASSERT_EQ(brant_log_pifoc_diagnostic(sys, line), NO_ERROR);
    // The limit may be passed by one line: a log of up to 100 bytes can take 21 more, which gives
    // 121.
    ASSERT_LE(fs::file_size(log), 100u + 21u);
  }
  const std::string t = text();
  const std::string last = "line 19 ............\n";
  // Guards the subtraction below: on a shorter text the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(t.size(), last.size());
  EXPECT_EQ(t.substr(t.size() - last.size()), last);
  EXPECT_EQ(t.find("line 00"), std::string::npos);
}

// Covers two separate failures: no record at all, and a record whose log path cannot be opened for
// appending. The limit stays at its starting value, since 0 would switch the write off and hide
// the second failure.
TEST_F(PifocLog, WithoutARecordOrWithAFailedAppendTheLogIsNotWritten) {
  sys->pifoc = nullptr;
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "x\n"), ERR_INVALID_PARAM);
  sys->pifoc = &pifoc;
  // This id lies below the 800 range of the fixture, so the blocking folder cannot collide with
  // another test's log.
  pifoc.id = 700;
  fs::create_directories(fs::path(u_config_dir()) / "ramps" / "pifoclog.700");  // a folder
  MsgCapture msgs;
  const err_code_t err = brant_log_pifoc_diagnostic(sys, "x\n");
  EXPECT_NE(err, NO_ERROR);
  const std::string want =
      std::string("brant_log_pifoc_diagnostic: u_log_to_file failed: ") + err_name(err) + "\n";
  // Only the end of the messages is compared, because other messages may come before the final
  // report.
  const std::string got = msgs.text();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(got.size() - want.size()), want);
  // TearDown removes only the path computed in SetUp from the earlier id, so this folder has to be
  // removed here.
  fs::remove_all(fs::path(u_config_dir()) / "ramps" / "pifoclog.700");
}

// ---- The time-on model ------------------------------------------------------------------------

// A record with the default model, on a system of no particular board.
struct PifocModel : ::testing::Test {
  sys_info_t* sys = &sysInfo[3];
  pifoc_info_t pifoc{};

  void SetUp() override {
    sb_set_defaults(sys);
    pifoc.beta = PIFOC_BETA_DEFAULT;
    pifoc.gain = PIFOC_GAIN_DEFAULT;
    sys->pifoc = &pifoc;
  }
  void TearDown() override {
    sys->pifoc = nullptr;
    sb_set_defaults(sys);
  }
};

// The result is gain + beta * log10(te). For te = 100000000, gain 1.1 and beta 0.01 that is 1.1 +
// 0.01 * 8 = 1.18, above the upper bound of 1.15. For te = 10, gain 0.7 and beta 0.0144 it is
// 0.7144, below 0.8. At te = 1 the logarithm is 0 and the base gain remains.
TEST_F(PifocModel, TheTimeGainGrowsWithTheLogarithmOfTheTimeOn) {
  const struct {
    std::int64_t te;
    double gain, beta;
    err_code_t err;
    double want;
  } cases[] = {
      {10, PIFOC_GAIN_DEFAULT, PIFOC_BETA_DEFAULT, NO_ERROR, 0.943055},
      {1, PIFOC_GAIN_DEFAULT, PIFOC_BETA_DEFAULT, NO_ERROR, PIFOC_GAIN_DEFAULT},
      // Never below the base gain, even before te is set.
      {0, PIFOC_GAIN_DEFAULT, PIFOC_BETA_DEFAULT, NO_ERROR, PIFOC_GAIN_DEFAULT},
      {100000000, 1.1, 0.01, ERR_PIFOC_GAIN, 0},  // 1.18
      {10, 0.7, 0.0144, ERR_PIFOC_GAIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te);
    pifoc.te = c.te;
    pifoc.gain = c.gain;
    pifoc.beta = c.beta;
    // Starting from -1 shows that the routine stores a result even when it fails: an out-of-range
    // gain comes back as 0.
    double g = -1;
    MsgCapture msgs;
    EXPECT_EQ(brant_calc_pifoc_time_gain(sys, &g), c.err);
    EXPECT_NEAR(g, c.want, 1e-9);
    if (c.err != NO_ERROR) {
      EXPECT_NE(msgs.text().find("brant_calc_pifoc_time_gain: gain = "), std::string::npos);
      EXPECT_NE(msgs.text().find(" is out of range [0.8,1.15]\n"), std::string::npos);
    }
  }
  // A system without a record is not an error here: the gain is 0 and the call succeeds.
  sys->pifoc = nullptr;
  double g = -1;
  EXPECT_EQ(brant_calc_pifoc_time_gain(sys, &g), NO_ERROR);
  EXPECT_EQ(g, 0);
}

// At the level the elapsed time is added: 1000 + (8600 - 5000) = 4600. Away from it with beta 0 it
// is subtracted, 5000 - 3600 = 1400, and stops at 1. With a slope te becomes 1e8 / (1e8 / te +
// elapsed), so te = 100 after 9900 seconds gives 99. In each case t1 moves to the time of the
// update, so no interval is counted twice.
TEST_F(PifocModel, TheTimeOnGrowsAtTheLevelAndRelaxesAwayFromIt) {
  const struct {
    const char* what;
    int state;
    double beta;
    std::int64_t te, t1, when;
    std::int64_t want_te, want_t1;
  } cases[] = {
      {"at the level", 1, PIFOC_BETA_DEFAULT, 1000, 5000, 8600, 4600, 8600},
      {"away, no slope", -1, 0, 5000, 5000, 8600, 1400, 8600},
      {"away, no slope, at least 1", -1, 0, 1000, 5000, 8600, 1, 8600},
      // 1e8 / (1e6 + 9900): the falling curve from where a te of 100 sits on it.
      {"away, falling curve", -1, PIFOC_BETA_DEFAULT, 100, 5000, 14900, 99, 14900},
      {"away, falling curve, long", -1, PIFOC_BETA_DEFAULT, 100000, 5000, 100005000, 0, 100005000},
      {"no time passed", 1, PIFOC_BETA_DEFAULT, 1000, 5000, 5000, 1000, 5000},
      // A clock set back only moves the reference: nothing is subtracted at the level, and the
      // falling curve is not asked for the logarithm of a negative time.
      {"clock set back, at the level", 1, PIFOC_BETA_DEFAULT, 1000, 5000, 1400, 1000, 1400},
      {"clock set back, away", -1, PIFOC_BETA_DEFAULT, 1000, 5000, 1400, 1000, 1400},
      {"clock set back, no slope", -1, 0, 1000, 5000, 1400, 1000, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pifoc.state = c.state;
    pifoc.beta = c.beta;
    pifoc.te = c.te;
    pifoc.t1 = c.t1;
    EXPECT_EQ(brant_update_pifoc_time(sys, c.when), NO_ERROR);
    // A want_te of 0 marks the long relaxation, where the quotient is just under 1 and the result
    // is accepted as 1 or 2.
    if (c.want_te > 0) {
      EXPECT_EQ(pifoc.te, c.want_te);
    } else {
      EXPECT_GE(pifoc.te, 1);
      EXPECT_LE(pifoc.te, 2);  // 1e8 / (1e8 + 1000)
    }
    EXPECT_EQ(pifoc.t1, c.want_t1);
  }
}

// A time of 0 stands for the current time. With t1 set 100 seconds back and state 1, te goes from
// 10 to 110; the two extra seconds allow for the clock moving on during the test.
TEST_F(PifocModel, AnUpdateWithoutATimeIsAnUpdateToNow) {
  pifoc.state = 1;
  pifoc.te = 10;
  const std::int64_t now = u_time_now(nullptr);
  pifoc.t1 = now - 100;
  EXPECT_EQ(brant_update_pifoc_time(sys, 0), NO_ERROR);
  EXPECT_GE(pifoc.te, 110);
  EXPECT_LE(pifoc.te, 112);
  EXPECT_GE(pifoc.t1, now);
}

// Both conditions are needed: the system is on and curLevel is at least bLevel, equality included.
// Otherwise the state is -1, which makes the time update relax te instead of growing it.
TEST_F(PifocModel, TheStateIsOneOnlyWhenOnAtOrAboveTheWorkingLevel) {
  const struct {
    int on, cur, b, want;
  } cases[] = {{1, 30000, 30000, 1}, {1, 40000, 30000, 1}, {1, 0, 30000, -1}, {0, 30000, 30000, -1}};
  for (const auto& c : cases) {
    sys->instrOn = static_cast<std::uint8_t>(c.on);
    pifoc.curLevel = c.cur;
    pifoc.bLevel = c.b;
    EXPECT_EQ(brant_update_pifoc_state(sys), NO_ERROR);
    EXPECT_EQ(pifoc.state, c.want);
  }
}

// 90061 is 86400 + 3600 + 60 + 1, so every unit shows a 1. For 5000000000, 57870 days take
// 4999968000 seconds and the remaining 32000 are 08:53:20.
TEST_F(PifocModel, TheTimeOnPrintsAsDaysAndHoursMinutesSeconds) {
  const struct {
    std::int64_t te;
    const char* want;
  } cases[] = {
      {90061, "Pifoc effective time on: 1 days, 01:01:01 (90061 secs)\n"},
      {59, "Pifoc effective time on: 0 days, 00:00:59 (59 secs)\n"},
      // Beyond 32 bits the seconds still print whole.
      {5000000000, "Pifoc effective time on: 57870 days, 08:53:20 (5000000000 secs)\n"},
  };
  for (const auto& c : cases) {
    pifoc.te = c.te;
    MsgCapture msgs;
    EXPECT_EQ(brant_print_pifoc_time_on(sys), NO_ERROR);
    EXPECT_EQ(msgs.text(), c.want);
  }
}

TEST_F(PifocModel, EveryRoutineRefusesACanBoardAndTheBoardRoutinesASystemWithoutRecord) {
  // The record from SetUp is still attached, so these refusals come from the board type and not
  // from a missing record.
  sys->instrBdType = BD_CAN;
  double g = -1;
  EXPECT_EQ(brant_calc_pifoc_time_gain(sys, &g), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_update_pifoc_time(sys, 100), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_update_pifoc_state(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_print_pifoc_time_on(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_load_pifoc_info(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_save_pifoc_info(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "x\n"), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_set_pifoc_level(sys, 100, true), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_settle(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_init_pifoc(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_set_pifoc(sys, 1, 1), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_update_pifoc_leakage(sys, true), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_comp_load(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_get_pifoc_comp_gain(sys, &g), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_comp_deglitch(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_cook(sys, nullptr, nullptr), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_cook_cycles(sys, 1, nullptr, nullptr), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_start_ramp(sys, 0), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_pifoc_stop_ramp(sys, false), ERR_WRONG_INSTR_BOARD);
  EXPECT_FALSE(brant_pifoc_comp_active(sys));

  // With an accepted board type the missing record becomes the reason for refusal. The time gain
  // is left out of this list because it succeeds without a record, as its own test shows.
  sys->instrBdType = BD_BRANT;
  sys->pifoc = nullptr;
  EXPECT_EQ(brant_update_pifoc_time(sys, 100), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_update_pifoc_state(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_print_pifoc_time_on(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_load_pifoc_info(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_save_pifoc_info(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_init_pifoc(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_set_pifoc(sys, 1, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_pifoc_cook(sys, nullptr, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_pifoc_start_ramp(sys, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_pifoc_stop_ramp(sys, false), ERR_INVALID_PARAM);
  EXPECT_EQ(brant_pifoc_comp_deglitch(sys), ERR_INVALID_PARAM);
  // The leakage update has nothing to do without a record.
  EXPECT_EQ(brant_update_pifoc_leakage(sys, true), NO_ERROR);
}

// ---- The info file -----------------------------------------------------------------------------

struct PifocInfoFile : PifocModel {
  fs::path file;

  void SetUp() override {
    // The base fixture goes first because it resets the system and attaches the record; the id set
    // below then names the file.
    PifocModel::SetUp();
    brant_pifoc_reset_for_tests();
    pifoc.id = 900 + ::testing::UnitTest::GetInstance()->current_test_info()->line();
    fs::create_directories(fs::path(u_config_dir()) / "ramps");
    file = fs::path(u_config_dir()) / "ramps" / ("pifoc." + std::to_string(pifoc.id));
    // Uses remove_all because one test puts a folder at this path, which may be left over from an
    // interrupted run.
    fs::remove_all(file);
  }
  void TearDown() override {
    fs::remove_all(file);
    PifocModel::TearDown();
  }
  // Binary mode keeps the \r\n of the test texts as given. The temporary stream closes at the end
  // of the statement, so the text is on disk before the routine under test opens the file.
  void write(const std::string& text) const { std::ofstream(file, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A file holds te, t1 and an optional leakage on one line, after any comments and blank lines.
// Values pass only if te is at least 1, t1 is not below te nor in the future, and the leakage lies
// within [-14,0] uA. One count is about 4.47931e-07 uA, so -40000000 counts give -17.9172 uA and
// are refused.
TEST_F(PifocInfoFile, TheFileIsReadFromTheRampsFolderOfTheConfigurationNotTheRampsDirectory) {
  // The test environment keeps the two apart.
  ASSERT_NE(fs::path(u_ramps_dir()), fs::path(u_config_dir()) / "ramps");
  const std::int64_t now = u_time_now(nullptr);
  const std::string p = file.string();
  const std::string future = std::to_string(now + 100000);
  const struct {
    const char* what;
    std::string text;  // "" for no file
    err_code_t err;
    // An empty string means that the messages of this case are not compared.
    std::string msgs;
    // The expected 7, 8 and 9 are the values put in before the call: a failed load must leave the
    // record untouched, even when the line was parsed and only the range check refused it.
    std::int64_t te, t1;
    int leakage;
  } cases[] = {
      {"missing", "", ERR_CANT_OPEN_FILE, "Cannot open pifoc info file " + p + "\n", 7, 8, 9},
      {"comments only", "# pifoc\n\n  \t\n#x\n", ERR_CANT_READ_FILE,
       "brant_load_pifoc_info: empty file " + p + "\n", 7, 8, 9},
      {"a field that does not convert", "# c\n12 x\n", ERR_CANT_READ_FILE,
       "brant_load_pifoc_info: error in file " + p + "\nLine 2:\n12 x\n", 7, 8, 9},
      {"t1 missing", "12\n", ERR_CANT_READ_FILE,
       "brant_load_pifoc_info: error in file " + p + "\nLine 1:\n12\n", 7, 8, 9},
      {"te beyond 64 bits", "99999999999999999999 100\n", ERR_CANT_READ_FILE,
       "brant_load_pifoc_info: error in file " + p + "\nLine 1:\n99999999999999999999 100\n", 7,
       8, 9},
      {"t1 below te", "100 50\n", ERR_PARAM_OUT_OF_RANGE,
       "Pifoc info file is " + p + "\nte = 100  t1 = 50  leakage = 0 (0 uA)\n" +
           "brant_load_pifoc_info: unreasonable te or t1 value\nte  = 100\nt1  = 50\nnow = " +
           std::to_string(now) + "\n",
       7, 8, 9},
      {"te below 1", "0 50\n", ERR_PARAM_OUT_OF_RANGE, "", 7, 8, 9},
      {"t1 in the future", "10 " + future + "\n", ERR_PARAM_OUT_OF_RANGE, "", 7, 8, 9},
      {"leakage out of range", "50 100 -40000000\n", ERR_PARAM_OUT_OF_RANGE,
       "Pifoc info file is " + p +
           "\nte = 50  t1 = 100  leakage = -40000000 (-17.9172 uA)\n"
           "brant_load_pifoc_info: leakage = -17.9172 uA is out of range [-14,0]\n",
       7, 8, 9},
      {"positive leakage", "50 100 3000\n", ERR_PARAM_OUT_OF_RANGE, "", 7, 8, 9},
      {"te 50, t1 100, leakage -1000", "# saved\r\n50\t100  -1000\r\n", NO_ERROR,
       "Pifoc info file is " + p + "\nte = 50  t1 = 100  leakage = -1000 (-0.000447931 uA)\n", 50,
       100, -1000},
      {"no leakage", "50 100\n", NO_ERROR, "", 50, 100, 0},
      // Values beyond 32 bits print whole.
      {"beyond 32 bits", "5000000000 5000000001 -1\n", ERR_PARAM_OUT_OF_RANGE,
       "Pifoc info file is " + p +
           "\nte = 5000000000  t1 = 5000000001  leakage = -1 (-4.47931e-07 uA)\n"
           "brant_load_pifoc_info: unreasonable te or t1 value\nte  = 5000000000\n"
           "t1  = 5000000001\nnow = " + std::to_string(now) + "\n",
       7, 8, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the "missing" case could find a file, and no case may see the text of the one
    // before.
    fs::remove(file);
    if (!c.text.empty()) write(c.text);
    pifoc.te = 7;
    pifoc.t1 = 8;
    pifoc.leakage = 9;
    MsgCapture msgs;
    EXPECT_EQ(brant_load_pifoc_info(sys), c.err);
    if (!c.msgs.empty()) {
      EXPECT_EQ(msgs.text(), c.msgs);
    }
    EXPECT_EQ(pifoc.te, c.te);
    EXPECT_EQ(pifoc.t1, c.t1);
    EXPECT_EQ(pifoc.leakage, c.leakage);
  }
}

TEST_F(PifocInfoFile, ASavedFileReadsBack) {
  // Also covers the upper edge of the time check: a t1 equal to the moment of saving must load
  // again.
  const std::int64_t now = u_time_now(nullptr);
  pifoc.te = 1234567;
  pifoc.t1 = now;
  pifoc.leakage = -2000;
  ASSERT_EQ(brant_save_pifoc_info(sys), NO_ERROR);
  EXPECT_EQ(read(), "1234567 " + std::to_string(now) + " -2000\n");
  const int id = pifoc.id;
  // Clears the values so that they can come only from the file. The id is put back because the
  // file name is built from it, and sys still points to this same object.
  pifoc = pifoc_info_t{};
  pifoc.id = id;
  MsgCapture msgs;
  ASSERT_EQ(brant_load_pifoc_info(sys), NO_ERROR);
  EXPECT_EQ(pifoc.te, 1234567);
  EXPECT_EQ(pifoc.t1, now);
  EXPECT_EQ(pifoc.leakage, -2000);
}

TEST_F(PifocInfoFile, AFileThatCannotBeMadeOrWrittenIsReportedAndTheOldOneKept) {
  // A folder in the file's place cannot be removed as a file nor replaced.
  fs::create_directories(file);
  {
    MsgCapture msgs;
    EXPECT_EQ(brant_save_pifoc_info(sys), ERR_CANT_CREATE_FILE);
    EXPECT_EQ(msgs.text(), "brant_save_pifoc_info: cannot create " + file.string() + "\n");
  }
  // The path has to be free again, as a symbolic link cannot be created over an existing name.
  fs::remove_all(file);
  // A full disk: every write fails.
  fs::create_symlink("/dev/full", file);
  {
    // Opening the link succeeds and the failure shows only on writing, hence the different error
    // code. This works because the save opens the existing path first; if it removed the file
    // beforehand, the link would be gone and the write would succeed.
    MsgCapture msgs;
    EXPECT_EQ(brant_save_pifoc_info(sys), ERR_CANT_WRITE_FILE);
    EXPECT_EQ(msgs.text(), "brant_save_pifoc_info: cannot write " + file.string() + "\n");
  }
  // Removes the link itself, not the device it points to.
  fs::remove(file);
  // A write-protected file is replaced: at once by root, else after its removal.
  write("1 2 3\n");
  fs::permissions(file, fs::perms::owner_read);
  pifoc.te = 10;
  pifoc.t1 = 20;
  // The leakage was not set in this test, so it is saved as the 0 of the value-initialised record.
  EXPECT_EQ(brant_save_pifoc_info(sys), NO_ERROR);
  EXPECT_EQ(read(), "10 20 0\n");
}

}  // namespace
