// The position-instrument dispatcher through the recording reader, and kind 6 on the recording
// controller family.
//
//   1. kinds without a reader, no system, no output
//   2. every reader kind: open, init, zeroing and two reads
//   3. counting kinds 1 and 2
//   4. absolute readouts and the zero
//   5. the exact messages of every failure
//   6. kind 6 on the recording controller family
//   7. the recording reader's own strictness
#include "motion/position/pi_dispatch.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/units.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "motion/position/pi_dispatch_testing.h"
#include "tests/support/msg_capture.h"

namespace {

// The readers are handed this index on each read, which is why the transcripts below show
// read(1.0002714).
constexpr double kAir = PI_AIR_INDEX_DEFAULT;
// The name err_name gives for the code, as it appears in the dispatcher's messages.
const std::string kNoDmi = "ERR_NO_ACTIVE_DMI_FOR_INSTR";

// Closed, continuous and not ready, so the first pi_dmiCtrl_readPos of a test initialises. The
// values are given by position: a field added to pi_runtime_t must be added here at the same
// place.
void set_block_defaults(pi_runtime_t* rt) {
  *rt = pi_runtime_t{PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT, kAir, 1, 0, 0, 0, 0};
}

// A system of one kind whose row holds the recording reader (when `recorded`).
class PiDispatch : public ::testing::Test {
 protected:
  void TearDown() override {
    // Violations are checked before the table is restored. The copy that follows also puts back
    // rows a test has edited by hand, so nothing leaks into the next test.
    finish();
    pi_reader_table = pi_reader_defaults;
  }

  // The reader's violations are checked before its row is given back.
  void finish() {
    // A test that provokes violations on purpose must clear the list itself, or it fails here.
    EXPECT_EQ(pi_rec.violations, std::vector<std::string>{});
    pi_rec_uninstall();
  }

  // Sets a fresh block each time, so a loop over kinds starts each one closed and not ready. The
  // cast lets a test store values outside the table, such as 13 and -1. With recorded false the
  // default row stays in use.
  void use(int kind, bool recorded = true) {
    sys.posInstrType = static_cast<POS_INSTR_TYPE>(kind);
    set_block_defaults(&sys.posInstr);
    if (recorded) pi_rec_install(kind);
  }

  double read(int unit) {
    double out = 0;
    // A failure prints the captured messages, which name the step that went wrong. The test goes
    // on, so callers still get a value to compare.
    EXPECT_EQ(pi_dmiCtrl_readPos(&sys, unit, &out), NO_ERROR) << msgs.text();
    return out;
  }

  sys_info_t sys{};
  MsgCapture msgs;
};

// ---- 1. kinds without a reader, no system, no output ----

class NoReaderKind : public PiDispatch, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override { PiDispatch::TearDown(); }
};

TEST_P(NoReaderKind, EveryEntryPointAnswersNoActiveDmi) {
  const int kind = GetParam();
  use(kind, false);
  // A position that is neither 0 nor infinite shows two things at the end: kind 5 hands it back
  // unconverted, and the refused calls leave it alone.
  sys.posInstr.position = 3.25;

  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 1), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(msgs.take(), "pi_dmiCtrl_initDmi: " + kNoDmi + "\n");
  EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(msgs.take(), "pi_dmiCtrl_readPos: " + kNoDmi + "\n");

  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(out, HUGE_VAL);
  // Kind 0 is refused at once; the others are refused by the initialisation they start.
  EXPECT_EQ(msgs.take(), std::string(kind == 0 ? "" : "pi_dmiCtrl_initDmi: " + kNoDmi + "\n") +
                             "pi_dmiCtrl_readPos: " + kNoDmi + "\n");

  // Only kind 5 has a conversion: it hands the position back as it is.
  EXPECT_EQ(pi_dmiCtrl_convertPos(&sys, U_MM), kind == POS_MICROLYNX ? 3.25 : HUGE_VAL);
  EXPECT_EQ(sys.posInstr.ready, 0);
  EXPECT_EQ(sys.posInstr.position, 3.25);
}

// Kinds 0 and 5 are rows without a reader; 13 and -1 are the first values past either end of the
// table and exercise the range tests.
INSTANTIATE_TEST_SUITE_P(Kinds, NoReaderKind, ::testing::Values(0, 5, 13, -1));

TEST_F(PiDispatch, NoSystemAnswersNoActiveDmiFromEveryEntryPoint) {
  EXPECT_EQ(pi_dmiCtrl_initDmi(nullptr, 0), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(pi_dmiCtrl_readDmi(nullptr), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(nullptr, U_MM, &out), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(out, HUGE_VAL);
  // The system is checked before the output.
  EXPECT_EQ(pi_dmiCtrl_readPos(nullptr, U_MM, nullptr), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  // The conversion prints nothing, so the five calls of this test leave four lines.
  EXPECT_EQ(pi_dmiCtrl_convertPos(nullptr, U_MM), HUGE_VAL);
  EXPECT_EQ(msgs.text(), "pi_dmiCtrl_initDmi: " + kNoDmi + "\npi_dmiCtrl_readPos: " + kNoDmi +
                             "\npi_dmiCtrl_readPos: " + kNoDmi + "\npi_dmiCtrl_readPos: " + kNoDmi +
                             "\n");
}

TEST_F(PiDispatch, ReadWithoutOutputIsRefusedBeforeTheInstrumentIsTouched) {
  // A working recorded kind is used so that the null output is the sole reason for the refusal.
  // The empty transcript and the closed handle show that the check comes before the open.
  use(POS_HEID);
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, nullptr), ERR_BAD_PARAM);
  EXPECT_EQ(msgs.text(), "pi_dmiCtrl_readPos: ERR_BAD_PARAM\n");
  EXPECT_EQ(pi_rec_transcript(), "");
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
}

// Every kind but 0 and 5 has a reader: its row holds every entry its kind needs.
TEST_F(PiDispatch, EveryKindButNoneAndMicroLynxHasAFullReaderRow) {
  for (int kind = 0; kind < PI_KIND_COUNT; ++kind) {
    SCOPED_TRACE(kind);
    const pi_kind_t& k = pi_kind_table[kind];
    // The defaults are examined and not the table in use, since the latter may hold recorded rows.
    const pi_reader_t& r = pi_reader_defaults[kind];
    const bool none = kind == POS_NONE || kind == POS_MICROLYNX;
    EXPECT_EQ(k.has_reader, !none);
    EXPECT_EQ(r.read != nullptr, !none);
    // Tested in both directions: an open that the kind's row does not mention fails just as a
    // missing one does. The next line does the same for the init.
    EXPECT_EQ(r.open != nullptr, !none && k.open_call != nullptr);
    EXPECT_EQ(r.init != nullptr, !none && k.has_init);
  }
}

// A row holding the read but lacking the open or the init its kind needs is no reader.
TEST_F(PiDispatch, RowMissingAnEntryItsKindNeedsIsEmpty) {
  use(POS_KVT);
  // The read and the init are still in the row, so the refusal can come only from the missing
  // open.
  pi_reader_table[POS_KVT].open = nullptr;
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  // The full row is put back and recorded anew before the init is removed. Otherwise the open
  // would still be missing and would hide the second case.
  finish();
  pi_rec_install(POS_KVT);
  pi_reader_table[POS_KVT].init = nullptr;
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  // No entry of the incomplete row was called: the row is judged before anything is opened.
  EXPECT_EQ(pi_rec_transcript(), "");
}

// ---- 2. every reader kind: open, init, zeroing and two reads ----

struct kind_case_t {
  int kind;
  const char* first;   // transcript of the first read, which initialises
  const char* reinit;  // transcript of an explicit initialisation with force 1
  double at_init;      // the zeroing reading (absolute kinds) in millimetres
  double later;        // the next reading: counts for kinds 1 and 2, else millimetres
  double inches;       // what the second read answers in inches
  // The handle expected after the first read; -1 stands for kinds whose reader keeps none.
  std::int64_t handle;
};

// 1000 counts at code 24 are negated, hence -1000. The expected value comes from the same
// conversion the dispatcher calls, so these cases check the sign and the arguments, not the
// conversion formula.
const double kCounts254 = u_counts_to_length_254(-1000, kAir, 24, U_IN);
const double kCounts256 = u_counts_to_length_256(-1000, kAir, 24, U_IN);

// For absolute kinds the answer is the difference of the two readings: kind 3 gives (13.77 - 12.5)
// / 25.4 = 0.05 inches, and kind 9 gives (0.27 + 1.0) / 25.4, the same. Kinds 4, 8 and 10 negate
// 2.54 mm to -0.1 inches, while 11 and 12 keep the sign.
const kind_case_t kKindCases[] = {
    {1, "init(0)", "init(0)", 0, 1000, kCounts254, PI_HANDLE_CLOSED},
    {2, "open(0) init(0)", "init(0)", 0, 1000, kCounts256, 102},
    {3, "open(0) init(0) read(1.0002714)", "init(0) read(1.0002714)", 12.5, 13.77, 0.05, 103},
    {4, "open(0) init(0)", "init(0)", 0, 2.54, -0.1, 104},
    // The ED2 driver keeps no handle: every initialisation opens it again, with the force.
    {7, "open(0) read(1.0002714)", "open(1) read(1.0002714)", 12.5, 13.77, 0.05, PI_HANDLE_CLOSED},
    {8, "open(0) init(0)", "init(1)", 0, 2.54, -0.1, 1},
    {9, "open(0) init(0) read(1.0002714)", "init(0) read(1.0002714)", -1.0, 0.27, 0.05, 109},
    {10, "open(0) init(0)", "init(1)", 0, 2.54, -0.1, 110},
    {11, "open(0) init(0)", "init(1)", 0, 2.54, 0.1, 1},
    {12, "open(0) init(0)", "init(1)", 0, 2.54, 0.1, 1},
};

class EveryReaderKind : public PiDispatch, public ::testing::WithParamInterface<kind_case_t> {
 protected:
  void TearDown() override { PiDispatch::TearDown(); }
};

// Takes one kind through its life: a first read that initialises, a read that measures, and a
// forced initialisation that sets a new zero.
TEST_P(EveryReaderKind, OpensOnceInitialisesZeroesAndConverts) {
  const kind_case_t& c = GetParam();
  use(c.kind);
  const bool counting = c.kind <= 2;
  // These are the recorded kinds whose table row sets zero_at_init; a kind that gains that flag
  // must be added here too. Kind 6 has it as well but is tested on the controller below.
  const bool absolute = c.kind == 3 || c.kind == 7 || c.kind == 9;
  // A reading is queued for these kinds alone, because the others take none while initialising.
  // For them it would stay in the script and be answered by the next read.
  if (absolute) pi_rec_read_mm(c.at_init);

  // The first read is the initialisation itself, so it answers 0 whatever the instrument shows.
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(pi_rec_take(), c.first);
  EXPECT_EQ(sys.posInstr.ready, 1);
  EXPECT_EQ(sys.posInstr.handle, c.handle);
  EXPECT_EQ(sys.posInstr.zeroOffset, c.at_init);

  if (counting) {
    pi_rec_read_count(static_cast<std::int32_t>(c.later));
  } else {
    pi_rec_read_mm(c.later);
  }
  // A tolerance is needed because the zero subtraction and the unit conversion round: 13.77 - 12.5
  // is not exactly 1.27 in binary.
  EXPECT_NEAR(read(U_IN), c.inches, 1e-12);
  EXPECT_EQ(pi_rec_take(), "read(1.0002714)");

  // A later initialisation re-zeroes without reopening; the force reaches the kinds that take
  // it.
  if (absolute) pi_rec_read_mm(c.at_init + 1);
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 1), NO_ERROR) << msgs.text();
  // No open appears for kinds that kept their handle, while kind 7, still at -1, is opened again.
  EXPECT_EQ(pi_rec_take(), c.reinit);
  EXPECT_EQ(sys.posInstr.position, 0.0);
  EXPECT_EQ(sys.posInstr.lastCount, 0);
  // The second zeroing reading is 1 mm off the first, so a zero left over from the first
  // initialisation would be noticed.
  EXPECT_EQ(sys.posInstr.zeroOffset, absolute ? c.at_init + 1 : 0.0);
  EXPECT_EQ(msgs.text(), "");
}

// The result becomes part of a test name, so the names in the kind table must be unique and
// consist of letters, digits and underscores.
std::string kind_case_name(const ::testing::TestParamInfo<kind_case_t>& info) {
  return pi_kind_table[info.param.kind].name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryReaderKind, ::testing::ValuesIn(kKindCases), kind_case_name);

TEST_F(PiDispatch, ForceOnlyReachesTheKindsThatTakeIt) {
  // force at open: 7; at init: 8, 10, 11, 12.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "init(0)"},
      {2, "open(0) init(0)"},
      {3, "open(0) init(0) read(1.0002714)"},
      {4, "open(0) init(0)"},
      {7, "open(1) read(1.0002714)"},
      {8, "open(0) init(1)"},
      {9, "open(0) init(0) read(1.0002714)"},
      {10, "open(0) init(1)"},
      {11, "open(0) init(1)"},
      {12, "open(0) init(1)"},
  };
  for (const auto& [kind, transcript] : expected) {
    SCOPED_TRACE(kind);
    // A new block closes the handle, so each kind is seen opening from the start.
    use(kind);
    // The force is 1 for each kind, so a 0 in a transcript shows that the dispatcher held it back.
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 1), NO_ERROR);
    EXPECT_EQ(pi_rec_take(), transcript);
    // The row is given back before the next kind is recorded, and the violations are checked kind
    // by kind.
    finish();
  }
}

TEST_F(PiDispatch, ClosedInstrumentIsOpenedAgainByTheNextInitialisation) {
  use(POS_KVT730);
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  pi_rec_close(&sys);
  // The driver's close leaves ready: reads go on to the closed reader until the host
  // initialises again.
  EXPECT_EQ(sys.posInstr.ready, 1);
  // The open runs again because the handle is back at -1; ready plays no part in that decision.
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  EXPECT_EQ(pi_rec_take(), "open(0) init(0) close open(0) init(0)");
}

// ---- 3. counting kinds 1 and 2 ----

struct count_step_t {
  // The count and the status are what the reader answers. The fields from err on describe the
  // block after the step, so a refused step repeats the values of the one before.
  std::int32_t count;
  std::int32_t status;
  err_code_t err;
  double position;  // accumulated counts after the read
  std::int32_t last_count;
  std::uint8_t continuous;
};

// Code 24 turns the sign and 25 does not, which lets a case show either the raw or the negated
// sum.
struct count_case_t {
  const char* name;
  int kind;
  std::uint8_t wavelength_code;
  std::vector<count_step_t> steps;
};

// Steps start from a last count of 0. In the 2^31 case, 2147483600 is folded to -48 and negated to
// 48; the next step is 96, which leaves -48. The upward overflow adds 647 + 1000 = 1647 before the
// sign, and the downward one adds 2147483600 - 2147483548 = 52.
const count_case_t kCountCases[] = {
    {"BreltNegatesWithCode24",
     1,
     24,
     {{10, 0, NO_ERROR, -10, 10, 1}, {15, 0, NO_ERROR, -15, 15, 1}}},
    {"BreltKeepsTheSignWithCode25",
     1,
     25,
     {{10, 0, NO_ERROR, 10, 10, 1}, {4, 1, NO_ERROR, 4, 4, 1}}},
    {"BreltRefusesAFlaggedReadingWhileContinuous",
     1,
     24,
     {{10, 0, NO_ERROR, -10, 10, 1},
      {20, 2, ERR_POS_INSTR_READ, -10, 10, 1},
      {10, 2, NO_ERROR, -10, 10, 1}}},
    // -2^29 then 2^29 + 1 doubled differ by 2^31 + 2: a jump. The 2^30 + 1 raw step is taken
    // back by 2^31, and flagged readings pass from then on.
    {"BreltJumpEndsContinuityAndIsFoldedBy2To31",
     1,
     24,
     {{-536870912, 0, NO_ERROR, 536870912, -536870912, 1},
      {536870913, 0, NO_ERROR, 536870912.0 + 1073741823.0, 536870913, 0},
      {536870923, 2, NO_ERROR, 536870912.0 + 1073741823.0 - 10, 536870923, 0}}},
    {"BreltCountsAcross2To31",
     1,
     24,
     {{2147483600, 0, NO_ERROR, 48, 2147483600, 1},
      {-2147483600, 0, NO_ERROR, -48, -2147483600, 1}}},
    {"KvtWrapsAt32Bits",
     2,
     24,
     {{2147483000, 0, NO_ERROR, -2147483000.0, 2147483000, 1},
      {-2147483000, 0, NO_ERROR, -2147483000.0 - 1296, -2147483000, 1}}},
    {"KvtBridgesAnOverflowUpward",
     2,
     24,
     {{2147483000, 0, NO_ERROR, -2147483000.0, 2147483000, 1},
      {1000, 6, NO_ERROR, -2147483000.0 - 1647, 1000, 1}}},
    {"KvtBridgesAnOverflowDownward",
     2,
     25,
     {{-100, 0, NO_ERROR, -100, -100, 1}, {2147483600, 6, NO_ERROR, -100 + 52, 2147483600, 1}}},
    {"KvtRefusesAnotherStatus",
     2,
     24,
     {{50, 0, NO_ERROR, -50, 50, 1}, {70, 3, ERR_POS_INSTR_READ, -50, 50, 1}}},
};

class CountingKind : public PiDispatch, public ::testing::WithParamInterface<count_case_t> {
 protected:
  void TearDown() override { PiDispatch::TearDown(); }
};

TEST_P(CountingKind, AccumulatesEachReading) {
  const count_case_t& c = GetParam();
  use(c.kind);
  // Changed after the defaults are set and before the first reading. An initialisation does not
  // touch the code, so it holds for all steps.
  sys.posInstr.wavelengthCode = c.wavelength_code;
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  for (const count_step_t& s : c.steps) {
    SCOPED_TRACE(s.count);
    // One reading is queued per step, so a step that took more or fewer than one reading would
    // upset those after it.
    pi_rec_read_count(s.count, s.status);
    // pi_dmiCtrl_readDmi is used so that the position can be compared in counts, before any
    // conversion to a length.
    EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), s.err);
    // Exact comparison is right here: whole counts of this size are held exactly by a double.
    EXPECT_EQ(sys.posInstr.position, s.position);
    EXPECT_EQ(sys.posInstr.lastCount, s.last_count);
    EXPECT_EQ(sys.posInstr.continuous, s.continuous);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CountingKind, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PiDispatch, InitialisationRestoresContinuityAndCountsFromZero) {
  use(POS_BRELT);
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  // Doubled, these two counts differ by 2147483650, just past the limit of 2147483647, so the
  // second read ends the continuity.
  pi_rec_read_count(-536870912);
  pi_rec_read_count(536870913);
  ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR);
  ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR);
  ASSERT_EQ(sys.posInstr.continuous, 0);
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  EXPECT_EQ(sys.posInstr.continuous, 1);
  // Status 2 is refused only while the motion is continuous, so the refusal proves that the flag
  // was restored. The count must not be 0, because an unchanged count is accepted before its
  // status is looked at.
  pi_rec_read_count(7, 2);
  EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), ERR_POS_INSTR_READ);
  EXPECT_EQ(sys.posInstr.position, 0.0);
}

// ---- 4. absolute readouts and the zero ----

TEST_F(PiDispatch, HeidReadsRelativeToItsReadingAtInitialisation) {
  // 12.5 and 13.0 are exact in binary, so the difference 0.5 can be compared without a tolerance.
  use(POS_HEID);
  pi_rec_read_mm(12.5);
  pi_rec_read_mm(13.0);
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(read(U_MM), 0.5);
  EXPECT_EQ(sys.posInstr.zeroOffset, 12.5);
}

TEST_F(PiDispatch, FailedReadKeepsThePosition) {
  use(POS_KVT730);
  // The script holds a reading, a failure and a reading. This kind takes none at initialisation,
  // so the first read answers 0 and leaves the script untouched.
  pi_rec_read_mm(1.5);
  pi_rec_fail_read(ERR_POS_INSTR_COMM);
  pi_rec_read_mm(2.0);
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(read(U_MM), -1.5);
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), ERR_POS_INSTR_COMM);
  // The failed read answers +inf, while the stored position, converted just below, is still the
  // last good one.
  EXPECT_EQ(out, HUGE_VAL);
  EXPECT_EQ(sys.posInstr.position, -1.5);
  EXPECT_EQ(pi_dmiCtrl_convertPos(&sys, U_MM), -1.5);
  // The next read works without a new initialisation, since a failed read leaves ready set.
  EXPECT_EQ(read(U_MM), -2.0);
}

TEST_F(PiDispatch, HeidStatusOtherThanZeroIsRefused) {
  use(POS_HEID);
  pi_rec_read_mm(1.0);
  // The second reading carries a status of 1. Its call succeeds, so it is the dispatcher's own
  // status check that turns it down.
  pi_rec_read_mm(9.0, 1);
  EXPECT_EQ(read(U_MM), 0.0);
  msgs.clear();
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), ERR_POS_INSTR_READ);
  // The last line comes twice because pi_dmiCtrl_readDmi and pi_dmiCtrl_readPos print the same
  // text.
  EXPECT_EQ(msgs.text(),
            "pi_dmiCtrl::readPosHeid - pi_heid_pos status: 1\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\npi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n");
  EXPECT_EQ(sys.posInstr.position, 0.0);
}

// A re-initialisation whose zeroing read fails leaves a zeroed block: it must not stay ready,
// or the next read would answer the absolute reading.
TEST_F(PiDispatch, FailedZeroingReadOfAReinitialisationClearsReady) {
  // These kinds take a zeroing read at initialisation, which is the read that fails here.
  for (int kind : {POS_HEID, POS_USDED2, POS_METRONICS}) {
    SCOPED_TRACE(kind);
    use(kind);
    pi_rec_read_mm(5.0);
    pi_rec_read_mm(6.0);
    EXPECT_EQ(read(U_MM), 0.0);
    EXPECT_EQ(read(U_MM), 1.0);
    // Queued after two good reads, so the instrument is ready and has a zero of 5.0 when the
    // initialisation starts.
    pi_rec_fail_read(ERR_POS_INSTR_COMM);
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_POS_INSTR_COMM);
    EXPECT_EQ(sys.posInstr.ready, 0);
    pi_rec_read_mm(6.5);
    pi_rec_take();
    // 6.5 is taken as the new zero and the answer is 0. Had ready stayed set, the read would have
    // answered 6.5.
    EXPECT_EQ(read(U_MM), 0.0);
    // Kind 7 is opened again because it keeps no handle; the other two still hold theirs and only
    // repeat the init.
    EXPECT_EQ(pi_rec_take(),
              kind == POS_USDED2 ? "open(0) read(1.0002714)" : "init(0) read(1.0002714)");
    finish();
  }
}

TEST_F(PiDispatch, FailedInitOfAReinitialisationKeepsTheInstrumentReady) {
  use(POS_STEPNET);
  pi_rec_read_mm(2.0);
  EXPECT_EQ(read(U_MM), 0.0);
  // In contrast to a failed zeroing read, a failed init stops before the block is cleared, so the
  // old zero and ready are still valid.
  pi_rec_fail_init(ERR_POS_INSTR_COMM);
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_POS_INSTR_COMM);
  EXPECT_EQ(sys.posInstr.ready, 1);
  // The queued 2.0 was not used up earlier, as this kind reads nothing while initialising. It
  // comes out positive because its row does not negate.
  EXPECT_EQ(read(U_MM), 2.0);
}

// ---- 5. the exact messages of every failure ----

enum failing_t { FAIL_OPEN, FAIL_INIT, FAIL_INIT_STATUS, FAIL_READ, FAIL_READ_STATUS };

// One case per step that can fail for a kind. kind_line is the message of the per-kind level; the
// test adds the lines of the levels above it.
struct message_case_t {
  int kind;
  failing_t failing;
  err_code_t err;  // what the entry point answers
  const char* kind_line;
};

// The reader's own failures are ERR_POS_INSTR_COMM; status failures use status 4.
const message_case_t kMessageCases[] = {
    {1, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initBrelt - Error calling pi_brelt_init: ERR_POS_INSTR_COMM\n"},
    {1, FAIL_INIT_STATUS, ERR_POS_INSTR_READ, "pi_dmiCtrl::initBrelt - pi_brelt_init status: 4\n"},
    {1, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosBrelt - Error calling pi_brelt_pos: ERR_POS_INSTR_COMM\n"},
    {1, FAIL_READ_STATUS, ERR_POS_INSTR_READ,
     "pi_dmiCtrl::readPosBrelt - Error reading the position instrument\n"},
    {2, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initKvt - Error calling pi_kvt_open: ERR_POS_INSTR_COMM\n"},
    {2, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initKvt - Error calling pi_kvt_init: ERR_POS_INSTR_COMM\n"},
    {2, FAIL_INIT_STATUS, ERR_POS_INSTR_READ, "pi_dmiCtrl::initKvt - pi_kvt_init status: 4\n"},
    {2, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosKvt - Error calling pi_kvt_pos: ERR_POS_INSTR_COMM\n"},
    {2, FAIL_READ_STATUS, ERR_POS_INSTR_READ, "pi_dmiCtrl::readPosKvt - pi_kvt_pos status: 4\n"},
    {3, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initHeid - Error calling pi_heid_open: ERR_POS_INSTR_COMM\n"},
    {3, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initHeid - Error calling pi_heid_init: ERR_POS_INSTR_COMM\n"},
    {3, FAIL_INIT_STATUS, ERR_POS_INSTR_READ, "pi_dmiCtrl::initHeid - pi_heid_init status: 4\n"},
    {3, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosHeid - Error calling pi_heid_pos: ERR_POS_INSTR_COMM\n"},
    {3, FAIL_READ_STATUS, ERR_POS_INSTR_READ, "pi_dmiCtrl::readPosHeid - pi_heid_pos status: 4\n"},
    {4, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initToven - Error calling pi_toven_open: ERR_POS_INSTR_COMM\n"},
    {4, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initToven - Error calling pi_toven_init: ERR_POS_INSTR_COMM\n"},
    {4, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosToven - Error calling pi_toven_read_pos: ERR_POS_INSTR_COMM\n"},
    // Any failed ED2 open is reported as the encoder being out of reach.
    {7, FAIL_OPEN, ERR_CANT_ACCESS_USDED2,
     "pi_dmiCtrl::initUsded2 - Error calling pi_usded2_open: ERR_POS_INSTR_COMM\n"},
    {7, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosUsded2 - Error calling pi_usded2_pos: ERR_POS_INSTR_COMM\n"},
    {8, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initKvt730 - Error calling pi_kvt730_open: ERR_POS_INSTR_COMM\n"},
    {8, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initKvt730 - Error calling pi_kvt730_init: ERR_POS_INSTR_COMM\n"},
    {8, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosKvt730 - Error calling pi_kvt730_read_pos: ERR_POS_INSTR_COMM\n"},
    {9, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initMetronics - Error calling pi_metronics_open: ERR_POS_INSTR_COMM\n"},
    {9, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initMetronics - Error calling pi_metronics_init: ERR_POS_INSTR_COMM\n"},
    {9, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosMetronics - Error calling pi_metronics_pos: ERR_POS_INSTR_COMM\n"},
    {10, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initQvxKvt730 - Error calling pi_qvx_kvt730_open: ERR_POS_INSTR_COMM\n"},
    {10, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initQvxKvt730 - Error calling pi_qvx_kvt730_init: ERR_POS_INSTR_COMM\n"},
    {10, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readPosQvxKvt730 - Error calling pi_qvx_kvt730_read_pos: ERR_POS_INSTR_COMM\n"},
    {11, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initRenishawStepnet - Error calling pi_renishaw_stepnet_open: "
     "ERR_POS_INSTR_COMM\n"},
    {11, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initRenishawStepnet - Error calling pi_renishaw_stepnet_init: "
     "ERR_POS_INSTR_COMM\n"},
    {11, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readRenishawStepnet - Error calling pi_renishaw_stepnet_read_pos: "
     "ERR_POS_INSTR_COMM\n"},
    {12, FAIL_OPEN, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initStepnet - Error calling pi_stepnet_open: ERR_POS_INSTR_COMM\n"},
    {12, FAIL_INIT, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::initStepnet - Error calling pi_stepnet_init: ERR_POS_INSTR_COMM\n"},
    {12, FAIL_READ, ERR_POS_INSTR_COMM,
     "pi_dmiCtrl::readStepnet - Error calling pi_stepnet_read_pos: ERR_POS_INSTR_COMM\n"},
};

class FailureMessages : public PiDispatch, public ::testing::WithParamInterface<message_case_t> {
 protected:
  void TearDown() override { PiDispatch::TearDown(); }
};

// Through pi_dmiCtrl_readPos: an initialisation failure ends with the dispatcher's init line and
// then the read line; a read failure gets the read line from the read and again from readPos.
TEST_P(FailureMessages, KindLineThenTheDispatchersLines) {
  const message_case_t& c = GetParam();
  use(c.kind);
  const bool reading = c.failing == FAIL_READ || c.failing == FAIL_READ_STATUS;
  const bool absolute = c.kind == 3 || c.kind == 7 || c.kind == 9;
  // A read can fail on its own only once the instrument is ready. Without this preparation the
  // failure would hit the initialisation and print other lines.
  if (reading) {
    // This reading is used up by the zeroing read of the initialisation that follows.
    if (absolute) pi_rec_read_mm(0);
    ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
    // A count of 0 leaves the last count at 0, on which the flagged reading below depends.
    pi_rec_read_count(0);
    ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR);
  }
  switch (c.failing) {
    case FAIL_OPEN:
      pi_rec_fail_open(ERR_POS_INSTR_COMM);
      break;
    case FAIL_INIT:
      pi_rec_fail_init(ERR_POS_INSTR_COMM);
      break;
    case FAIL_INIT_STATUS:
      pi_rec_init_status(4);
      break;
    case FAIL_READ:
      pi_rec_fail_read(ERR_POS_INSTR_COMM);
      break;
    // Kind 1 refuses its flagged status 2 while continuous; 2 and 3 any status but 0 (6 on 2).
    case FAIL_READ_STATUS:
      // The count must differ from the last one: kind 1 accepts an unchanged count before it looks
      // at the status. For kind 3 the status alone decides, since the reading is refused before
      // its value is used.
      pi_rec_read_count(5, c.kind == 1 ? 2 : 4);
      break;
  }
  pi_rec_read_mm(0);
  // The preparation must have been silent, as the full text is compared below.
  ASSERT_EQ(msgs.take(), "");
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), c.err);
  const std::string name = err_name(c.err);
  const std::string dispatcher =
      reading ? "pi_dmiCtrl_readPos: " + name + "\n" : "pi_dmiCtrl_initDmi: " + name + "\n";
  EXPECT_EQ(msgs.text(), c.kind_line + dispatcher + "pi_dmiCtrl_readPos: " + name + "\n");
  EXPECT_EQ(out, HUGE_VAL);
  // A failed read leaves the instrument ready, while a first initialisation that fails never sets
  // ready.
  EXPECT_EQ(sys.posInstr.ready, reading ? 1 : 0);
}

std::string message_case_name(const ::testing::TestParamInfo<message_case_t>& info) {
  // Indexed by failing_t, so the words must stay in the order of the enumerators.
  static const char* const words[] = {"Open", "Init", "InitStatus", "Read", "ReadStatus"};
  return std::string(pi_kind_table[info.param.kind].name) + words[info.param.failing];
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureMessages, ::testing::ValuesIn(kMessageCases),
                         message_case_name);

TEST_F(PiDispatch, FailedZeroingReadPrintsTheReadLinesThenTheInitLines) {
  use(POS_METRONICS);
  pi_rec_fail_read(ERR_POS_INSTR_COMM);
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), ERR_POS_INSTR_COMM);
  // The lines run from the innermost call outward: the kind's read, pi_dmiCtrl_readDmi,
  // pi_dmiCtrl_initDmi and pi_dmiCtrl_readPos. The zeroing read goes through the ordinary read,
  // which is where the second line comes from.
  EXPECT_EQ(msgs.text(),
            "pi_dmiCtrl::readPosMetronics - Error calling pi_metronics_pos: ERR_POS_INSTR_COMM\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_COMM\n"
            "pi_dmiCtrl_initDmi: ERR_POS_INSTR_COMM\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_COMM\n");
  EXPECT_EQ(sys.posInstr.ready, 0);
}

// ---- 6. kind 6 on the recording controller family ----

// Z (axis 2) has 20000 counts per inch.
class ZEncoder : public McFamilyTest {
 protected:
  // The base SetUp must run first, since the lines after it use mc. Home type 1 keeps an
  // initialisation from homing the axis unless a test asks for it.
  void SetUp() override {
    McFamilyTest::SetUp();
    sys.posInstrType = POS_ZENCODER;
    set_block_defaults(&sys.posInstr);
    mc->axis[2].home_type = 1;
  }
  void TearDown() override {
    // One test sets this pointer to null, so it is put back before the base TearDown runs.
    sys.motionCtrlInfo = mc;
    McFamilyTest::TearDown();
  }
};

TEST_P(ZEncoder, WithoutAMotionRecordAnswersNotAvailable) {
  sys.motionCtrlInfo = nullptr;
  // The code comes through as it is, and no "Error calling" line appears, because row 6 leaves the
  // reporting to its reader.
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::initZEncoder - No active motion controller\n"
            "pi_dmiCtrl_initDmi: ERR_MC_NOT_AVAIL\n");
  EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::readPosZEncoder - No active motion controller\n"
            "pi_dmiCtrl_readPos: ERR_MC_NOT_AVAIL\n");
  // Neither call reached the controller.
  EXPECT_EQ(mc_rec_transcript(), "");
}

TEST_P(ZEncoder, WithoutAZAxisAnswersNoActiveZEncoder) {
  for (bool unconfigured : {false, true}) {
    SCOPED_TRACE(unconfigured);
    if (unconfigured) {
      mc->axis[2].active = 0;
    } else {
      mc->z_axis = MC_AXIS_NOT_FOUND;
    }
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_MC_NO_ACTIVE_ZENCODER);
    EXPECT_EQ(msgs.take(),
              "pi_dmiCtrl::initZEncoder - No Z axis\n"
              "pi_dmiCtrl_initDmi: ERR_MC_NO_ACTIVE_ZENCODER\n");
    EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), ERR_MC_NO_ACTIVE_ZENCODER);
    EXPECT_EQ(msgs.take(),
              "pi_dmiCtrl::readPosZEncoder - No Z axis\n"
              "pi_dmiCtrl_readPos: ERR_MC_NO_ACTIVE_ZENCODER\n");
    // Puts the index back after the first pass, so that the second is refused for the inactive
    // axis alone.
    mc->z_axis = 2;
  }
  EXPECT_EQ(mc_rec_transcript(), "");
}

TEST_P(ZEncoder, EncoderHomedAxisIsHomedAtEveryInitialisation) {
  mc->axis[2].home_type = 5;
  // 20000 counts are 1 inch on this axis, which gives the zero of 25.4 mm expected below.
  mc_rec.ipos[2] = 20000;
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
  // Slot 21 homes axis 2 and slot 17 then reads it: the zero is taken after the homing. A second
  // initialisation repeats both, and its force changes nothing.
  EXPECT_EQ(mc_rec_take(), "21(2) 17(2)");
  EXPECT_EQ(sys.posInstr.zeroOffset, 25.4);
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "21(2) 17(2)");
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(ZEncoder, OtherHomeTypesAreNotHomed) {
  for (std::int16_t type : {0, 1, 2, 6}) {
    mc->axis[2].home_type = type;
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
    // The single call is the zeroing read; none of these types leads to slot 21.
    EXPECT_EQ(mc_rec_take(), "17(2)");
  }
}

TEST_P(ZEncoder, FailedHomingAnswersInitFailure) {
  mc->axis[2].home_type = 5;
  mc_rec_fail_next(21, ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_POS_INSTR_INIT);
  EXPECT_EQ(msgs.text(),
            "pi_dmiCtrl::initZEncoder - Error calling mc_find_home: ERR_MC_CANT_FIND_HOME\n"
            "pi_dmiCtrl_initDmi: ERR_POS_INSTR_INIT\n");
  // The failed homing ends the initialisation, so no zeroing read follows.
  EXPECT_EQ(mc_rec_transcript(), "21(2)");
  EXPECT_EQ(sys.posInstr.ready, 0);
}

TEST_P(ZEncoder, ReadsTheZCountsInInchesRelativeToTheInitialisation) {
  // The zero is 20000 counts. 30000 then lies 10000 counts above it, or 0.5 inch, and 10000 lies
  // as far below, or -12.7 mm.
  mc_rec.ipos[2] = 20000;
  double out = 0;
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_IN, &out), NO_ERROR) << msgs.text();
  EXPECT_EQ(out, 0.0);
  mc_rec.ipos[2] = 30000;
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_IN, &out), NO_ERROR);
  EXPECT_NEAR(out, 0.5, 1e-12);
  mc_rec.ipos[2] = 10000;
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &out), NO_ERROR);
  EXPECT_NEAR(out, -12.7, 1e-12);
  // Three reads give three controller calls: the first was the zeroing read and was not followed
  // by another.
  EXPECT_EQ(mc_rec_transcript(), "17(2) 17(2) 17(2)");
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(ZEncoder, FailedCountReadKeepsThePosition) {
  mc_rec.ipos[2] = 20000;
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  // Queued after the initialisation, so it hits the next count read and not the zeroing one.
  mc_rec_fail_next(17, ERR_MC_COMM);
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_IN, &out), ERR_MC_COMM);
  EXPECT_EQ(msgs.text(),
            "pi_dmiCtrl::readPosZEncoder - Error calling mc_get_ipos: ERR_MC_COMM\n"
            "pi_dmiCtrl_readPos: ERR_MC_COMM\npi_dmiCtrl_readPos: ERR_MC_COMM\n");
  EXPECT_EQ(sys.posInstr.position, 0.0);
}

// The controller's no-position count, and a count the axis cannot convert, are no reading.
TEST_P(ZEncoder, NoPositionIsRefusedAndKeepsThePosition) {
  mc_rec.ipos[2] = 30000;
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
  mc_rec.ipos[2] = 40000;
  ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR);
  const double before = sys.posInstr.position;
  // 40000 less the zero of 30000 is half an inch, or 12.7 mm. A position other than 0 is needed to
  // see that the refused reads leave it alone.
  EXPECT_NEAR(before, 25.4 / 2, 1e-9);
  for (bool unconvertible : {false, true}) {
    SCOPED_TRACE(unconvertible);
    if (unconvertible) {
      // An ordinary count, so that in this pass the refusal comes from the conversion and not from
      // the no-position value.
      mc_rec.ipos[2] = 50000;
      mc->axis[2].steps = 0;  // no counts per inch
    } else {
      mc_rec.ipos[2] = MC_NO_POSITION;
    }
    double out = 0;
    EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_IN, &out), ERR_MC_GET_POS);
    EXPECT_EQ(out, HUGE_VAL);
    EXPECT_EQ(msgs.take(),
              "pi_dmiCtrl::readPosZEncoder - The Z axis has no position\n"
              "pi_dmiCtrl_readPos: ERR_MC_GET_POS\npi_dmiCtrl_readPos: ERR_MC_GET_POS\n");
    EXPECT_EQ(sys.posInstr.position, before);
  }
}

// Repeats each of these tests for every parameter set that mc_rec_family_params returns.
INSTANTIATE_TEST_SUITE_P(Families, ZEncoder, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

// ---- 7. the recording reader's own strictness ----

TEST_F(PiDispatch, RecordingReaderRecordsWhatADriverWouldRefuse) {
  // The row is called directly, past the dispatcher, which would not make these calls in this
  // order.
  use(POS_KVT);
  const pi_reader_t& row = pi_reader_table[POS_KVT];
  pi_reading_t value{};
  std::int32_t status = 0;
  // The recorder still answers success and only notes the violation, so the fault shows up when
  // the list is checked.
  EXPECT_EQ(row.read(&sys, kAir, &value, &status), NO_ERROR);
  EXPECT_EQ(row.open(&sys, 0), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, 102);
  EXPECT_EQ(row.open(&sys, 0), NO_ERROR);
  // The system now claims another kind than the row it is used with, which provokes the third
  // violation.
  sys.posInstrType = POS_HEID;
  EXPECT_EQ(row.init(&sys, 0, &status), NO_ERROR);
  EXPECT_EQ(pi_rec.violations, (std::vector<std::string>{
                                   "read(1.0002714): not initialised", "open(0): opened while open",
                                   "init(0): called for a system of kind 3"}));
  // Without this, the check in TearDown would fail the test for the violations it wanted.
  pi_rec.violations.clear();
}

TEST_F(PiDispatch, RecordingReaderAnswersItsScriptInOrderThenStandsStill) {
  use(POS_METRONICS);
  const pi_reader_t& row = pi_reader_table[POS_METRONICS];
  // Failures, statuses and readings are queued in advance, and each of them is used once by the
  // matching call.
  pi_rec_fail_open(ERR_POS_INSTR_COMM);
  pi_rec_init_status(7);
  pi_rec_read_mm(1.25);
  pi_rec_fail_read(ERR_POS_INSTR_COMM);
  std::int32_t status = 0;
  EXPECT_EQ(row.open(&sys, 1), ERR_POS_INSTR_COMM);
  // A failed open must leave the handle closed, or the dispatcher would skip the open at its next
  // attempt.
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  EXPECT_EQ(row.open(&sys, 1), NO_ERROR);
  EXPECT_EQ(row.init(&sys, 0, &status), NO_ERROR);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(row.init(&sys, 0, &status), NO_ERROR);
  // The queued status is used up, so a further init reports 0.
  EXPECT_EQ(status, 0);
  pi_reading_t value{};
  EXPECT_EQ(row.read(&sys, 1.5, &value, &status), NO_ERROR);
  EXPECT_EQ(value.mm, 1.25);
  // Cleared so that the repeated 1.25 below must come from the recorder and not from the earlier
  // read.
  value.mm = 0;
  EXPECT_EQ(row.read(&sys, 1.5, &value, &status), ERR_POS_INSTR_COMM);
  EXPECT_EQ(row.read(&sys, 1.5, &value, &status), NO_ERROR);
  // With the script at its end, the last good reading is repeated, like an instrument that stands
  // still.
  EXPECT_EQ(value.mm, 1.25);
  EXPECT_EQ(pi_rec_transcript(), "open(1) open(1) init(0) init(0) read(1.5) read(1.5) read(1.5)");
  pi_rec_uninstall();
  // Uninstalling puts the default row back, so a test can go on with the real reader table.
  EXPECT_EQ(pi_reader_table[POS_METRONICS].read, pi_reader_defaults[POS_METRONICS].read);
}

}  // namespace
