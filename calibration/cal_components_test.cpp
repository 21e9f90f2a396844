/*
 * Feeds single calibration statements to sb_readCal and checks the return code, the exact text
 * printed and the fields left in the system record. A leading "+" makes the reader take its
 * argument as a statement instead of a file path, and the last test passes a path to go through a
 * real file. The tests work on one slot of the global sysInfo array, which the fixture resets to
 * the defaults before each test but not between statements, so later checks in a test often rely
 * on what earlier statements stored. Many cases pin down partial results: values read before a
 * fault usually stay in the record, while some statements clear their result instead.
 */
#include "calibration/cal_components.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "calibration/vant.h"
#include "instrument/can/enc_zoom.h"
#include "tests/support/msg_capture.h"

namespace {

// The index passed to the reader and the record that rec() returns must be the same slot, so both
// take it from here.
constexpr int kSys = 2;

// Statements applied one at a time to a record reset to the calibration defaults.
class CalComponents : public ::testing::Test {
 protected:
  // As a member this is constructed before SetUp resets the shared record and destroyed after the
  // test body has finished, so it spans all changes a test makes.
  KeptRecord kept_{sysInfo[kSys]};
  // A fatal failure here makes the test framework skip the test body, so no test runs on a record
  // that was not reset.
  void SetUp() override { ASSERT_EQ(sb_readCal(kSys, "+DEFAULTS"), 0); }

  // Returns a reference to the live global record, not a copy, so a check made after apply() sees
  // what the statement stored and a test can also set up fields through it.
  static sys_info_t& rec() { return sysInfo[kSys]; }

  // Applies one statement; `messages` gets what the reader printed, header removed.
  static err_code_t apply(const std::string& statement, std::string* messages = nullptr) {
    // The capture has to exist before the reader runs. It is local, so each call collects only its
    // own output.
    MsgCapture cap;
    std::string text = "+" + statement;
    err_code_t err = sb_readCal(kSys, text.c_str());
    std::string out = cap.take();
    // The reader quotes the statement in its header, so the header is rebuilt with the "+"
    // included. It is cut off only when it matches from the first character; other output stays
    // whole and makes the comparison in the test fail visibly.
    std::string header = "Error(s) reading system calibration info\n\"" + text + "\":\n";
    if (out.compare(0, header.size(), header) == 0) out.erase(0, header.size());
    // The string is replaced, not appended to, so a test can reuse one variable for several
    // statements. An empty result means nothing was left after the header.
    if (messages != nullptr) *messages = out;
    return err;
  }
};

// ---------------------------------------------------------------------------------------------
// Time values
// ---------------------------------------------------------------------------------------------

struct time_case_t {
  const char* statement;
  err_code_t err;
  const char* messages;
  std::int64_t seconds;  // the field afterwards
};

TEST_F(CalComponents, TimeValuesAddUpTheirPartsWithinTheLimit) {
  // The first part counts hours: 5:47:44 is 18000 + 2820 + 44 = 20864, exactly the limit. 5:48
  // would be 20880, so only the 18000 of the hours is kept, and 5:47:45 keeps 20820. The rows with
  // a wrong separator keep the 3600 already stored, while 101 fails the check of the part itself,
  // so the default of 14400 stays.
  const time_case_t sleep[] = {
      {"SleepTimeout 5:47:44", 0, "", 20864},
      {"SleepTimeout 4", 0, "", 14400},
      {"SleepTimeout 0:30:15", 0, "", 1815},
      {"SleepTimeout 0:0:1.9", 0, "", 1},
      // The hours alone fit and are kept; the minutes take the total past the limit.
      {"SleepTimeout 5:48", ERR_SB_CALFILE_VALUE_RANGE, "Value out-of-range.\n", 18000},
      {"SleepTimeout 5:47:45", ERR_SB_CALFILE_VALUE_RANGE, "Value out-of-range.\n", 20820},
      {"SleepTimeout 1,30", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n", 3600},
      {"SleepTimeout 1 30", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n", 3600},
      {"SleepTimeout 101", ERR_SB_CALFILE_VALUE_RANGE, "101 out of range [0,100]\n", 14400},
  };
  for (const time_case_t& c : sleep) {
    // The reset is needed for each row because faulty statements leave partial totals. Without it
    // the 101 row would find the 3600 of the row before it instead of the default.
    sb_readCal(kSys, "+DEFAULTS");
    std::string messages;
    EXPECT_EQ(apply(c.statement, &messages), c.err) << c.statement;
    EXPECT_EQ(messages, c.messages) << c.statement;
    EXPECT_EQ(rec().sleepTimeout, c.seconds) << c.statement;
  }

  // Here the first part counts days, so 0:0:30 is 30 minutes or 1800 s. 100 days is exactly the
  // limit and accepted; one second more is refused and leaves the 8640000 stored after the days.
  const time_case_t vant[] = {
      {"VANTZeroGagePer 0:0:30", 0, "", 1800},
      {"VANTSysInitPer 1", 0, "", 86400},
      {"VANTZeroGagePer 1:2:3:4", 0, "", 86400 + 7200 + 180 + 4},
      {"VANTZeroGagePer 100", 0, "", 8640000},
      {"VANTZeroGagePer 100:0:0:1", ERR_SB_CALFILE_VALUE_RANGE, "Value out-of-range.\n", 8640000},
      // The period the record is created with stays.
      {"VANTZeroGagePer 101", ERR_SB_CALFILE_VALUE_RANGE, "101 out of range [0,100]\n", 1800},
  };
  for (const time_case_t& c : vant) {
    sb_readCal(kSys, "+DEFAULTS");
    std::string messages;
    EXPECT_EQ(apply(c.statement, &messages), c.err) << c.statement;
    EXPECT_EQ(messages, c.messages) << c.statement;
    // The period lives in a separately allocated record, so the pointer is checked before it is
    // used. The refused 101 row also expects the record to exist, holding its initial period.
    ASSERT_NE(rec().vantInfo, nullptr) << c.statement;
    EXPECT_EQ(rec().vantInfo->zeroGagePer, c.seconds) << c.statement;
  }
}

// All four time parts must be present before a temperature can follow. In 0:0:1:0 the 1 is a
// minute, giving 60 s, and 2.5 is then read as the temperature. After 0:2 the reader still expects
// ":", so 1.5 is a syntax error: the period has already become 7200, but the temperature keeps the
// 2.5 of the first statement.
TEST_F(CalComponents, TemperatureValueOnlyFollowsAFullTime) {
  EXPECT_EQ(apply("VANTTemperature 0:0:1:0 2.5"), 0);
  EXPECT_EQ(rec().vantInfo->tempPer, 60);
  EXPECT_EQ(rec().vantInfo->temperature, 2.5);

  std::string messages;
  EXPECT_EQ(apply("VANTTemperature 0:2 1.5", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Syntax error.\n");
  EXPECT_EQ(rec().vantInfo->tempPer, 7200);
  EXPECT_EQ(rec().vantInfo->temperature, 2.5);
}

// ---------------------------------------------------------------------------------------------
// Motion and axes
// ---------------------------------------------------------------------------------------------

TEST_F(CalComponents, PidValuesGoToTheSetTheWordNames) {
  // The leading space lets the same ten values be appended directly to a statement with or without
  // a set word.
  const char* ten = " 1 -2 3 4 1 6 0.5 -0.5 1 -1";
  ASSERT_EQ(apply(std::string("PidVals_X Slow") + ten), 0);
  ASSERT_EQ(apply(std::string("PidVals_Y") + ten), 0);
  ASSERT_EQ(apply(std::string("PidVals_Z fast") + ten), 0);

  // Without a set word, as for Y, the values go to both slow and fast. With one, in either case of
  // its first letter, the other set must still equal PID_SET_DEFAULT.
  const pid_set_t read = {1, -2, 3, 4, 1, 6, 0.5f, -0.5f, 1.0f, -1.0f};
  auto same = [](const pid_set_t& a, const pid_set_t& b) {
    return a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3 && a.p4 == b.p4 && a.flag == b.flag &&
           a.p6 == b.p6 && a.g1 == b.g1 && a.g2 == b.g2 && a.g3 == b.g3 && a.g4 == b.g4;
  };
  // X, Y and Z use entries 5, 6 and 7 of the array. The entries are pointers filled on demand, so
  // those of axes without a statement must still be null at the end.
  const pid_vals_t* x = rec().pidVals[5];
  const pid_vals_t* y = rec().pidVals[6];
  const pid_vals_t* z = rec().pidVals[7];
  ASSERT_TRUE(x && y && z);
  EXPECT_TRUE(same(x->slow, read));
  EXPECT_TRUE(same(x->fast, PID_SET_DEFAULT));
  EXPECT_TRUE(same(y->slow, read));
  EXPECT_TRUE(same(y->fast, read));
  EXPECT_TRUE(same(z->fast, read));
  EXPECT_TRUE(same(z->slow, PID_SET_DEFAULT));
  for (int axis : {0, 1, 2, 3, 4}) EXPECT_EQ(rec().pidVals[axis], nullptr);
}

TEST_F(CalComponents, PidValuesFaultKeepsTheValuesBeforeIt) {
  std::string messages;
  // A word that is neither a number nor a known set name is refused with its own message.
  EXPECT_EQ(apply("PidVals_A Medium 1 2 3 4 0 6 0 0 0 0", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Unrecognized string.\n");

  // The third value is above 8388607, so reading stops there. 11 and 12 are already stored, and
  // with no set word they went to both sets, which is why one is checked in fast and the other in
  // slow; p3 keeps its default.
  EXPECT_EQ(apply("PidVals_B 11 12 9000000 4 0 6 0 0 0 0", &messages), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(messages, "9000000 out of range [0,8388607]\n");
  const pid_vals_t* b = rec().pidVals[1];
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->fast.p1, 11);
  EXPECT_EQ(b->slow.p2, 12);
  EXPECT_EQ(b->slow.p3, PID_SET_DEFAULT.p3);
}

TEST_F(CalComponents, MotionStatementsStoreTheirFields) {
  EXPECT_EQ(apply("MotionCtrl motion.cfg COM2"), 0);
  EXPECT_STREQ(rec().motionCtrlConfig, "motion.cfg");
  EXPECT_STREQ(rec().motionCtrlDevice, "COM2");
  EXPECT_EQ(apply("XAxisBacklash 0.1"), 0);
  // The expected value is 0.1 rounded to float and then widened. A plain double 0.1 differs in its
  // low bits and would not compare equal.
  EXPECT_EQ(rec().xAxisBacklash, static_cast<double>(0.1f));
  std::string messages;
  EXPECT_EQ(apply("ZAxisBacklash 101", &messages), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(messages, "101 out of range [0,100]\n");
  // Quotes let a file name contain a space; they are not part of the stored name.
  EXPECT_EQ(apply("AxisComp_T \"comp t.txt\""), 0);
  EXPECT_STREQ(rec().axisComp[4], "comp t.txt");
  EXPECT_EQ(apply("ZCanClosedLoop 1"), 0);
  EXPECT_EQ(rec().zExternalClosedLoop, 1);
  // Only the successful return is checked: the word after Remote is accepted whatever it says
  // here.
  EXPECT_EQ(apply("Remote anything"), 0);
}

// ---------------------------------------------------------------------------------------------
// Position instrument, wave monitor and generators
// ---------------------------------------------------------------------------------------------

TEST_F(CalComponents, PosInstrWithoutConfigReleasesTheEarlierOne) {
  ASSERT_EQ(apply("PosInstr toven /dev/toven0 toven.cfg"), 0);
  EXPECT_EQ(rec().posInstrType, POS_TOVEN);
  EXPECT_STREQ(rec().posInstrConfig, "toven.cfg");
  // The configuration name is optional. Leaving it out must set the pointer to null, or the new
  // instrument would be paired with the configuration of the one before.
  ASSERT_EQ(apply("PosInstr kvt COM3"), 0);
  EXPECT_EQ(rec().posInstrType, POS_KVT);
  EXPECT_STREQ(rec().posInstrDevice, "COM3");
  EXPECT_EQ(rec().posInstrConfig, nullptr);

  std::string messages;
  // An unknown instrument word and a missing one return the same code and differ only in the
  // message.
  EXPECT_EQ(apply("PosInstr lorr COM3", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Unexpected token.\n");
  EXPECT_EQ(apply("PosInstr", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Unexpected end-of-file.\n");
}

TEST_F(CalComponents, TempSensorAcceptsOnlyItsOneType) {
  EXPECT_EQ(apply("TempSensor Euro2216e COM4"), 0);
  EXPECT_EQ(rec().tempSensorType, TEMP_SENSOR_EURO2216E);
  EXPECT_STREQ(rec().tempSensorPort, "COM4");
  std::string messages;
  // An unknown type fails without printing anything, and the port on the line is not stored, so
  // COM4 from the first statement remains.
  EXPECT_EQ(apply("TempSensor other COM5", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "");
  EXPECT_STREQ(rec().tempSensorPort, "COM4");
}

TEST_F(CalComponents, WaveMonitorPairsNeedTheirSecondValue) {
  // The first number goes to element 1 and the second to element 0, both multiplied by 1e9.
  ASSERT_EQ(apply("wmTuneRange 2 1"), 0);
  EXPECT_EQ(rec().wmTuneRange[1], 2e9);
  EXPECT_EQ(rec().wmTuneRange[0], 1e9);
  std::string messages;
  EXPECT_EQ(apply("wmTuneRate 3", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");
  // The first value is stored before the second is looked for, so the failed statement still
  // changes element 1 and leaves element 0 at zero.
  EXPECT_EQ(rec().wmTuneRate[1], 3e9);
  EXPECT_EQ(rec().wmTuneRate[0], 0);

  ASSERT_EQ(apply("wmMaxBuckets 5000 2047"), 0);
  EXPECT_EQ(rec().wmMaxBuckets, 5000);
  // The memory size is given in MiB and kept in bytes. 2047 * 1048576 is 2146435072, which still
  // fits a signed 32-bit integer; 2048 would give 2147483648, one above its maximum.
  EXPECT_EQ(rec().wmMaxMemory, 2047 * 1048576);
  // 2048 MiB does not fit the byte count: refused instead of wrapping.
  EXPECT_EQ(apply("wmMaxBuckets 10 2048", &messages), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(messages, "2048 out of range [0,2047]\n");
  // The bucket count is stored before the memory size is checked, so it changes to 10 although the
  // statement is refused, while the memory size keeps its earlier value.
  EXPECT_EQ(rec().wmMaxBuckets, 10);
  EXPECT_EQ(rec().wmMaxMemory, 2047 * 1048576);
  EXPECT_EQ(apply("wmMaxBuckets 10", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");
}

struct dyn_case_t {
  const char* statement;
  err_code_t err;
  const char* messages;
  // Whether the record must hold a generator after the statement.
  bool kept;
};

TEST_F(CalComponents, DynWaveGenFaultLeavesNoGenerator) {
  // The third number may be 0 or 96 to 126, so both edges, 0 and the neighbour 127 are tried.
  // Words that are not numbers fail without a message. 99999999999 does not fit a 32-bit integer
  // and gets the general range message instead of the one naming the limits.
  const dyn_case_t cases[] = {
      {"DynWaveGen 0 5 96", 0, "", true},
      {"DynWaveGen 1 30 0", 0, "", true},
      {"DynWaveGen 2 5 126", 0, "", true},
      {"DynWaveGen 0 5 50", ERR_SB_CALFILE_VALUE_RANGE, "50 out of range [96,126] and 0\n", false},
      {"DynWaveGen 0 5 127", ERR_SB_CALFILE_VALUE_RANGE, "127 out of range [96,126] and 0\n",
       false},
      {"DynWaveGen gpib0 5 96", ERR_SB_CALFILE_SYNTAX, "", false},
      {"DynWaveGen 0 5 sad", ERR_SB_CALFILE_SYNTAX, "", false},
      {"DynWaveGen 0 31 96", ERR_SB_CALFILE_VALUE_RANGE, "31 out of range [0,30]\n", false},
      {"DynWaveGen 0 5 99999999999", ERR_SB_CALFILE_VALUE_RANGE, "Value out-of-range.\n", false},
  };
  for (const dyn_case_t& c : cases) {
    // An earlier generator is dropped too when the statement fails.
    ASSERT_EQ(dyn_wave_gen_alloc(&rec()), 0);
    std::string messages;
    EXPECT_EQ(apply(c.statement, &messages), c.err) << c.statement;
    EXPECT_EQ(messages, c.messages) << c.statement;
    EXPECT_EQ(rec().dynWaveGen != nullptr, c.kept) << c.statement;
    // Releases the generator of a successful row before the next row allocates one. It is also
    // called after failed rows, when the record holds none.
    dyn_wave_gen_free(&rec());
  }
  ASSERT_EQ(apply("DynWaveGen 3 5 96"), 0);
  EXPECT_EQ(rec().dynWaveGen->gpibBoard, 3);
  EXPECT_EQ(rec().dynWaveGen->gpibPrimary, 5);
  EXPECT_EQ(rec().dynWaveGen->gpibSecondary, 96);
  // The statement has no value for this field, so it must read -1.
  EXPECT_EQ(rec().dynWaveGen->gpibSpare, -1);
}

// ---------------------------------------------------------------------------------------------
// Encoded zoom and radius scales
// ---------------------------------------------------------------------------------------------

TEST_F(CalComponents, EncodedZoomStatementsCreateTheRecord) {
  // No encoded zoom record is set up by the test beforehand; the statement itself has to create
  // it.
  ASSERT_EQ(apply("LorrEncZoomConfig 1"), 0);
  ASSERT_NE(rec().lorrEncZoom, nullptr);
  EXPECT_TRUE(lorr_enc_zoom_enabled(&rec()));
  ASSERT_EQ(apply("LorrEncZoomWandLim 100 59000"), 0);
  EXPECT_EQ(rec().lorrEncZoom->wandLim[1], 59000);
  ASSERT_EQ(apply("LorrEncZoomStdMags 0.5 1 2"), 0);
  EXPECT_EQ(rec().lorrEncZoom->nStdMags, 3);
  EXPECT_EQ(rec().lorrEncZoom->stdMags[2], 2);

  // Builds a statement with the values 1 to 16, more than the list accepts. The count then drops
  // to 0, so neither the first values of this line nor the three magnifications stored before
  // remain in use.
  std::string sixteen = "LorrEncZoomStdMags";
  for (int i = 1; i <= 16; ++i) sixteen += " " + std::to_string(i);
  std::string messages;
  EXPECT_EQ(apply(sixteen, &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Too many LorrEncZoomStdMag values.\n");
  EXPECT_EQ(rec().lorrEncZoom->nStdMags, 0);
  EXPECT_EQ(apply("LorrEncZoomStdMags x", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");
}

TEST_F(CalComponents, RadiusScalesTakeTheirLastValueAsStated) {
  ASSERT_EQ(apply("EncodedRadiusScale 1 0.5 0.25 7"), 0);
  // This refers to the live record, so the checks further down see the result of the later
  // statements too.
  const radius_scale_t& e = rec().encodedRadiusScale;
  EXPECT_EQ(e.given, 1);
  EXPECT_EQ(e.mode, 1);
  EXPECT_EQ(e.count, 7);
  // The fifth value is optional in this statement and becomes 0 when left out. A word in its place
  // that is not a number is still an error.
  EXPECT_EQ(e.scaleC, 0);
  ASSERT_EQ(apply("EncodedRadiusScale 0 0.5 0.25 7 0.125"), 0);
  EXPECT_EQ(e.scaleC, 0.125);
  std::string messages;
  EXPECT_EQ(apply("EncodedRadiusScale 0 0.5 0.25 7 x", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");

  EXPECT_EQ(apply("IntfRadiusScale 1 0.5 0.25 7 0.75"), 0);
  EXPECT_EQ(rec().intfRadiusScale.scaleC, 0.75);
  // Here the fifth value is required, and a line that ends too early returns ERR_EOF, not the
  // syntax code.
  EXPECT_EQ(apply("IntfRadiusScale 1 0.5 0.25 7"), ERR_EOF);
}

// ---------------------------------------------------------------------------------------------
// VANT
// ---------------------------------------------------------------------------------------------

struct disper_case_t {
  const char* statement;
  err_code_t err;
  const char* messages;
  std::vector<double> row;  // row 3 of the table afterwards (first values; HUGE_VAL not given)
};

TEST_F(CalComponents, VantTableRowsHoldTwoToTenValues) {
  // The table statements need a nonzero magnification count; with a count of zero they print a
  // message and store nothing.
  rec().magCount = 4;
  // Values are stored as they are read and the count is judged afterwards. One value is too few
  // but stays in the table; of eleven, the first ten stay. 7 is outside plus or minus two pi, so
  // only the 0.1 before it is kept.
  const disper_case_t cases[] = {
      {"VANTDisper 3 0.1",
       ERR_SB_CALFILE_SYNTAX,
       "Not enough VANTDisper or VANTAvg_K0 values.\n",
       {0.1, HUGE_VAL}},
      {"VANTDisper 3 0.1 -0.2", 0, "", {0.1, -0.2, HUGE_VAL}},
      {"VANTDisper 3 1 2 3 4 5 6 -1 -2 -3 -4 5",
       ERR_SB_CALFILE_SYNTAX,
       "Too many VANTDisper or VANTAvg_K0 values.\n",
       {1, 2, 3, 4, 5, 6, -1, -2, -3, -4}},
      {"VANTDisper 3 x", ERR_SB_CALFILE_SYNTAX, "Expected number.\n", {HUGE_VAL}},
      {"VANTDisper 3 0.1 7",
       ERR_SB_CALFILE_VALUE_RANGE,
       "7 out of range [-6.28319,6.28319]\n",
       {0.1, HUGE_VAL}},
  };
  for (const disper_case_t& c : cases) {
    // Dropping the record makes the statement create a new one, so entries not given in this row
    // read HUGE_VAL and not a value from an earlier row.
    vant_free_info(&rec());
    std::string messages;
    EXPECT_EQ(apply(c.statement, &messages), c.err) << c.statement;
    EXPECT_EQ(messages, c.messages) << c.statement;
    ASSERT_NE(rec().vantInfo, nullptr);
    for (std::size_t k = 0; k < c.row.size(); ++k)
      EXPECT_EQ(rec().vantInfo->disper[3][k], c.row[k]) << c.statement << " value " << k;
  }

  // Both spellings fill the same table. Its values are not bound by the angle range of VANTDisper,
  // so 10 to 40 are accepted.
  ASSERT_EQ(apply("VANTAvg_K0 2 10 20"), 0);
  ASSERT_EQ(apply("VANTAvgK0 4 30 40"), 0);
  EXPECT_EQ(rec().vantInfo->avgK0[2][1], 20);
  EXPECT_EQ(rec().vantInfo->avgK0[4][0], 30);
}

TEST_F(CalComponents, VantIndexedStatementsNeedMagnificationsFirst) {
  const char* cases[][2] = {
      {"VANTDisper 0 1 2", "VANTDisper or VANTAvg_K0"},
      {"VANTAvgK0 0 1 2", "VANTDisper or VANTAvg_K0"},
      {"VANTDmiCenter 0 1 2", "VANTDmiCenter"},
      {"VANTTiltCenter 0 1 2", "VANTTiltCenter"},
  };
  for (const auto& c : cases) {
    std::string messages;
    // The return code is 0 although the values are not used: the message acts as a warning and
    // reading can go on.
    EXPECT_EQ(apply(c[0], &messages), 0) << c[0];
    EXPECT_EQ(messages, std::string("A NomMag or SysMag specification must appear\nbefore an ") +
                            c[1] + " specification.\n");
  }
  EXPECT_EQ(rec().vantInfo->disper[0][0], HUGE_VAL);
  // Any nonzero count used here is enough: index 14 is accepted with a count of 1.
  rec().magCount = 1;
  ASSERT_EQ(apply("VANTTiltCenter 14 -1.5 2.5"), 0);
  EXPECT_EQ(rec().vantInfo->tiltCenter[14].x, -1.5f);
  EXPECT_EQ(rec().vantInfo->tiltCenter[14].y, 2.5f);
}

TEST_F(CalComponents, VantLogTakesOptionalSizes) {
  // The sizes are read as real numbers and truncated, so 2e6 is a valid limit and 1234.9 becomes
  // 1234.
  ASSERT_EQ(apply("VANTLog vant.log 2e6 1234.9"), 0);
  EXPECT_STREQ(rec().vantInfo->logFile, "vant.log");
  EXPECT_EQ(rec().vantInfo->logLimit, 2000000);
  EXPECT_EQ(rec().vantInfo->logKeep, 1234);
  std::string messages;
  EXPECT_EQ(apply("VANTLog other.log x", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");
  EXPECT_EQ(apply("VANTZeroPtPos 1 y", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Expected number.\n");
  // The first coordinate is stored before the second one fails.
  EXPECT_EQ(rec().vantInfo->zeroPtPos[0], 1);
}

// ---------------------------------------------------------------------------------------------
// Flags, turret, ramp configuration, SdcCal
// ---------------------------------------------------------------------------------------------

struct ring_case_t {
  INSTR_BD_TYPE board;
  SYS_TYPE sysType;
  std::uint8_t ringSpot;
};

TEST_F(CalComponents, RingSpotOnlyOnBoardsThatDriveIt) {
  // For the CAN board the system type decides as well: SYS_YBLORRCAN leaves the flag at 0 where
  // the other three CAN types set it. Where the ring spot is not driven, the statement still
  // succeeds and has no effect.
  const ring_case_t cases[] = {
      {BD_NONE, SYS_LORR, 0},     {BD_LORR, SYS_HOLLIN, 1},  {BD_CAN, SYS_LORRCAN, 1},
      {BD_CAN, SYS_PRELL_CAN, 1}, {BD_CAN, SYS_HESK_CAN, 1}, {BD_CAN, SYS_YBLORRCAN, 0},
      {BD_BRANT, SYS_OLVEXBR, 0},
  };
  for (const ring_case_t& c : cases) {
    // Cleared for each row, so that a 1 can only come from the statement just applied.
    rec().ringSpot = 0;
    rec().instrBdType = c.board;
    rec().sysType = c.sysType;
    EXPECT_EQ(apply("RingSpot"), 0);
    EXPECT_EQ(rec().ringSpot, c.ringSpot) << c.board << " " << c.sysType;
  }
}

TEST_F(CalComponents, IgnoreStatementsClearTheirNode) {
  // Pointers to members let one loop check a different flag of the record for each statement.
  const std::pair<const char*, std::uint8_t sys_info_t::*> cases[] = {
      {"IgnorePZT", &sys_info_t::useTriplePzt},
      {"IgnoreLAPS", &sys_info_t::useLargeAp},
      {"IgnoreWand", &sys_info_t::useWand},
      {"IgnoreZoom", &sys_info_t::useZoom},
      {"IgnoreDualBrushMotor", &sys_info_t::useDualBrushMotor},
      {"IgnoreFocusNDW", &sys_info_t::useFocusNdw},
  };
  for (const auto& [statement, field] : cases) {
    // The defaults switch the node on. Checking this first shows that the 0 afterwards is the work
    // of the statement.
    EXPECT_EQ(rec().*field, 1) << statement;
    EXPECT_EQ(apply(statement), 0);
    EXPECT_EQ(rec().*field, 0) << statement;
  }
}

TEST_F(CalComponents, TurretAndRampConfig) {
  ASSERT_EQ(apply("Turret 1 6"), 0);
  EXPECT_EQ(rec().turretType, 1);
  EXPECT_EQ(rec().turretPositions, 6);
  std::string messages;
  EXPECT_EQ(apply("Turret 2 x", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "");
  // The type is stored before the number of positions is read, so it changes although the
  // statement fails, here without a message.
  EXPECT_EQ(rec().turretType, 2);

  ASSERT_EQ(rec().rampConfigName, SYS_RAMP_CONFIG_DEFAULT);
  ASSERT_EQ(apply("Ramp Configuration ramps1.txt"), 0);
  EXPECT_STREQ(rec().rampConfigName, "ramps1.txt");
  // The short form of the second word is accepted too, and the new name replaces the earlier one.
  ASSERT_EQ(apply("Ramp config ramps2.txt"), 0);
  EXPECT_STREQ(rec().rampConfigName, "ramps2.txt");
  EXPECT_EQ(apply("Ramp File x.txt", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Unexpected token.\n");
  EXPECT_EQ(apply("Ramp", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "Unexpected end-of-file.\n");
  // Neither failed statement may touch the name set before them.
  EXPECT_STREQ(rec().rampConfigName, "ramps2.txt");
}

TEST_F(CalComponents, SdcCalFillsItsEntryAsFarAsTheLineGoes) {
  std::string messages;
  // The first number selects one of 15 entries, 0 to 14.
  EXPECT_EQ(apply("SdcCal 15 1", &messages), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(messages, "15 out of range [0,14]\n");

  ASSERT_EQ(apply("SdcCal 3 1 2"), 0);
  const sdc_cal_t& e = rec().sdcCal[3];
  EXPECT_EQ(e.sdc1, 1.0f);
  EXPECT_EQ(e.sdc2, 2.0f);
  // Values missing from the end of the line are no error. The first six fields are then marked
  // with FLT_MAX and the last two with 0, and an entry filled only in part does not count as set.
  for (float f : {e.sdc3, e.sdc4, e.sdc5, e.sdc6}) EXPECT_EQ(f, FLT_MAX);
  EXPECT_EQ(e.sdc7, 0);
  EXPECT_EQ(e.sdc8, 0);
  EXPECT_FALSE(sys_sdc_cal_is_set(e));

  // The first six values may be negative or as large as FLT_MAX, which is also the mark for a
  // value not given. The seventh must not be below 0, as the next range fault shows.
  ASSERT_EQ(apply("SdcCal 4 -1 -2 -3 -4 -5 3.4028235e38 7 8"), 0);
  const sdc_cal_t& f = rec().sdcCal[4];
  EXPECT_EQ(f.sdc6, FLT_MAX);
  EXPECT_EQ(f.sdc7, 7);
  EXPECT_EQ(f.sdc8, 8);
  EXPECT_EQ(f.sdc5, -5.0f);
  EXPECT_EQ(apply("SdcCal 5 1 2 3 4 5 6 -7", &messages), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(messages, "-7 out of range [0,3.40282e+38]\n");
  EXPECT_EQ(apply("SdcCal 5 1 x", &messages), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(rec().sdcCal[5].sdc1, 1.0f);
}

// A whole file goes through the reader's statement loop with these statements in it.
TEST_F(CalComponents, FileStatementsReachTheirHandlers) {
  // The directory object must live until the reader has finished with the file written in it.
  TempDir dir;
  auto path = dir.write("sys.cal",
                        "lorrcan 19 12 12345\n"
                        "Version none 3 can\n"
                        "MacAddress 0 1 2 3 4 5\n"
                        "LLC Target 150\n"
                        "RingSpot\n"
                        "SleepTimeout 1:30\n"
                        "IgnoreWand\n"
                        "PosInstr heid COM7\n"
                        "wmComm COM2\n");
  // Collects what the reader prints during the load; this test checks only the return code and the
  // fields.
  MsgCapture cap;
  EXPECT_EQ(sb_readCal(kSys, path.c_str()), 0);
  EXPECT_EQ(rec().ringSpot, 1);
  // 1:30 is hours and minutes: 3600 + 1800 = 5400 s.
  EXPECT_EQ(rec().sleepTimeout, 5400);
  EXPECT_EQ(rec().useWand, 0);
  EXPECT_EQ(rec().posInstrType, POS_HEID);
  EXPECT_STREQ(rec().wmComm, "COM2");
}

}  // namespace
