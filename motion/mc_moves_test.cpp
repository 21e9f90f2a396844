/*
 * Drives the unit conversions, moves, waits and position readers against a recording controller
 * and checks three things together: the returned code, the text of the messages, and the exact
 * sequence of dispatch calls. That sequence is a string of slot numbers with arguments, so
 * "12(0,0.5)" is slot 12 called for axis 0 with 0.5, and mc_rec_take() hands back what was
 * recorded since the last take. A call left untaken therefore shows up in the next comparison,
 * which is why set-up steps clear the recording. The closed-loop fixture adds a simulated CAN
 * bridge and amplifier, and the session fixture adds real set-up and close around the same
 * routines. Each suite is run once per controller family.
 */
#include "motion/mc_moves.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/dev_table.h"
#include "motion/mc_ccl.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_records_testing.h"
#include "motion/mc_status.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The host's abort check: answers non-zero from its n-th call on (0: never).
int g_abort_from = 0;
// Counts even while aborting is switched off, so a test can also use it to learn how often a wait
// consulted the host.
int g_abort_calls = 0;
// The count goes up before the comparison: with g_abort_from = 3 the first two calls answer 0 and
// the third answers 1. The second condition keeps 0 meaning never, since any count is at least 0.
int abort_from_nth(void*) { return ++g_abort_calls >= g_abort_from && g_abort_from > 0; }
int g_yields = 0;
void count_yield() { ++g_yields; }

// Base of the suites here: a family's recording controller plus host hooks whose behaviour a test
// steers through the globals above.
class McMoves : public McFamilyTest {
 protected:
  // The counters are globals that outlive a test within the process, so they are reset here. The
  // hooks are installed after the base set-up, so nothing it does to them can replace these two.
  void SetUp() override {
    McFamilyTest::SetUp();
    g_abort_from = 0;
    g_abort_calls = 0;
    u_host_hooks.abort_check = abort_from_nth;
    g_yields = 0;
    u_host_hooks.yield = count_yield;
  }
  // The family's own calls into the record, as a host's earlier operations would have left it.
  void joystick_all_on() {
    // ASSERT leaves only this helper, not the calling test. The recording is cleared so that the
    // caller's expected string starts with the routine under test.
    ASSERT_EQ(mc_dispatch_table.enable_joy(mc, MC_ALL_AXES), NO_ERROR);
    mc_rec.calls.clear();
  }
  // Whole milliseconds, cut off. Two readings that lie a whole number of milliseconds apart still
  // differ by exactly that number, wherever the first one falls. The exact comparisons below also
  // need a clock that advances by the code's own pauses alone.
  static std::int64_t now_ms() { return plat_monotonic_ns() / 1000000; }
};

// A derived fixture does not inherit this: each suite needs its own instantiation, or its
// parameterised tests have no family to run with.
INSTANTIATE_TEST_SUITE_P(Families, McMoves, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

// ---- Units ----

TEST_P(McMoves, StepsToPosFoldsThetaByTheStageItSitsOn) {
  // Theta has 10 counts per degree here, so 1900 counts is 190 degrees. With Y active the result
  // is folded to above -180 up to 180: 190 - 360 = -170, and -180 itself becomes 180. Without Y
  // the angle is kept positive: -10 + 360 = 350 and 370 - 360 = 10.
  struct {
    const char* what;
    bool y_active;
    int counts;
    float expected;
  } cases[] = {
      {"190 with Y", true, 1900, -170.0f},    {"190 without Y", false, 1900, 190.0f},
      {"-180 with Y", true, -1800, 180.0f},   {"180 with Y", true, 1800, 180.0f},
      {"-10 without Y", false, -100, 350.0f}, {"370 without Y", false, 3700, 10.0f},
      {"-190 with Y", true, -1900, 170.0f},   {"-180 without Y", false, -1800, 180.0f},
      {"-10 with Y", true, -100, -10.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Axis 1 is Y. Its active flag alone selects the folding range for theta, so no theta field
    // changes between cases.
    mc->axis[1].active = c.y_active ? 1 : 0;
    EXPECT_FLOAT_EQ(mc_steps_to_pos(mc, 5, c.counts), c.expected);
  }
}

TEST_P(McMoves, StepsToPosTakesOffBothZerosAndUsesThePositionTable) {
  // Axis 0 has 20000 counts per inch, so 20000 counts is 1.0 at the controller; 1.0 - 0.25 - 0.5
  // leaves 0.25 in user units.
  mc->axis[0].zero = 0.25f;
  mc->axis[0].user_zero = 0.5f;
  EXPECT_FLOAT_EQ(mc_steps_to_pos(mc, 0, 20000), 0.25f);
  mc->axis[0].active = 0;  // an inactive axis has no user zero
  EXPECT_FLOAT_EQ(mc_steps_to_pos(mc, 0, 20000), 0.75f);
  mc->axis[0].active = 1;
  mc->axis[0].zero = 0;
  mc->axis[0].user_zero = 0;

  // The first column is the controller position and the second the user position. With the zeros
  // cleared, 20000 counts looks up 1.0, halfway between the two points, and gets 2.0.
  mc_coord_pair_t pairs[] = {{0.0f, 0.0f}, {2.0f, 4.0f}};
  mc_coord_table_t table{2, 2, pairs};
  mc->axis[0].pos_table = &table;
  EXPECT_FLOAT_EQ(mc_steps_to_pos(mc, 0, 20000), 2.0f);
  // The table lives on this function's stack, so the axis must not keep pointing at it.
  mc->axis[0].pos_table = nullptr;

  // Zero steps make the counts per unit zero; the conversion has to answer FLT_MAX here instead of
  // dividing.
  mc->axis[0].steps = 0;
  EXPECT_EQ(mc_steps_to_pos(mc, 0, 20000), FLT_MAX);
  // So few counts per unit that the position is beyond any float.
  mc->axis[0].steps = 1;
  mc->axis[0].microsteps = 1;
  // Counts per unit are steps x pitch x microsteps, here about 1e-38. A million counts then stand
  // for about 1e44, far above the largest float of roughly 3.4e38.
  mc->axis[0].pitch = 1e-38f;
  EXPECT_EQ(mc_steps_to_pos(mc, 0, 1000000), FLT_MAX);
}

// A position the table has no value for is no position at all: neither shifted by the zeros
// nor folded into an angle.
TEST_P(McMoves, ALookupFailureGivesFltMaxUntouched) {
  // The table ends at 90 while 1900 counts is 190 degrees, so the lookup has no answer.
  mc_coord_pair_t pairs[] = {{0.0f, 0.0f}, {90.0f, 90.0f}};
  mc_coord_table_t table{2, 2, pairs};
  // Both foldings are tried because either one would turn FLT_MAX into an ordinary-looking angle
  // if it were applied after the failed lookup.
  for (bool y : {true, false}) {
    SCOPED_TRACE(y ? "with Y" : "without Y");
    mc->axis[1].active = y ? 1 : 0;
    mc->axis[5].pos_table = &table;
    mc->axis[5].zero = 1.0f;
    mc->axis[5].user_zero = 2.0f;
    EXPECT_EQ(mc_steps_to_pos(mc, 5, 1900), FLT_MAX);
    mc->axis[5].pos_table = nullptr;
  }
}

TEST_P(McMoves, PosToStepsRoundsHalfAwayFromZeroAndSaturates) {
  // With one count per unit the expected counts are the rounded positions themselves, which
  // isolates the rounding from the scaling.
  mc_axis_t& a = mc->axis[6];  // one count per unit
  a.active = 1;
  a.steps = 1;
  a.pitch = 1.0f;
  a.microsteps = 1;
  // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, where round-half-to-even would
  // give 2 and -2. The huge values and NaN matter because converting a float that does not fit an
  // int is undefined in C++; they must be caught before the cast.
  struct {
    float position;
    int counts;
  } cases[] = {
      {2.5f, 3}, {-2.5f, -3},      {2.4f, 2},         {-2.4f, -2},
      {0.0f, 0}, {1e30f, INT_MAX}, {-1e30f, INT_MIN}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc_pos_to_steps(mc, 6, c.position), c.counts) << c.position;
  }
  EXPECT_EQ(mc_pos_to_steps(mc, 0, 0.5f), 10000);
  // Theta's counts per unit are per turn: 3600 counts x 90 / 360 = 900. A linear axis multiplies
  // directly, as in 0.5 x 20000 above.
  EXPECT_EQ(mc_pos_to_steps(mc, 5, 90.0f), 900);  // theta: per 360 degrees
  EXPECT_EQ(mc_pos_to_steps(mc, 7, 1.0f), 0);     // inactive
  EXPECT_EQ(mc_pos_to_steps(mc, 8, 1.0f), 0);
}

TEST_P(McMoves, InRangeAllowsTheSlackAndAxesWithoutTravel) {
  // Travel is -1 to 1. Adding 1e-7 gives the next float above 1, about 1.00000012, which lies
  // within the slack of 1e-6; 1.00001 is ten times the slack beyond the limit.
  EXPECT_TRUE(mc_in_range(mc, 0, 1.0f + 1e-7f));
  EXPECT_FALSE(mc_in_range(mc, 0, 1.00001f));
  EXPECT_FALSE(mc_in_range(mc, 0, -1.00001f));
  // FLT_MAX means that no target was given, so it has to pass although it is far beyond the
  // travel.
  EXPECT_TRUE(mc_in_range(mc, 0, FLT_MAX));
  // NaN compares false with both limits, so a check written as "below min or above max" would let
  // it through.
  EXPECT_FALSE(mc_in_range(mc, 0, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(mc_in_range(mc, 3, 500.0f));  // min = max
  // Home type 5 switches the travel check off for the axis, so 50 passes against limits of -1 and
  // 1.
  mc->axis[0].home_type = 5;
  EXPECT_TRUE(mc_in_range(mc, 0, 50.0f));
}

TEST_P(McMoves, LinearVelocityIsSentAsSixteenBitRate) {
  // k = 10 x 200 x 10 x 16 x 32768 / 8000000 = 1310.72 rate units per inch per second.
  struct {
    // The rate is rounded to a whole number and the actual velocity is computed back from it: 1.0
    // x 1310.72 rounds to 1311, and 1311 / 1310.72 is slightly above 1. Refused velocities stop
    // before slot 3, so their recording ends at 27.
    float velocity;
    err_code_t result;
    const char* calls;
    float actual;
  } cases[] = {
      {1.0f, NO_ERROR, "27 3(0,1311)", 1311 / 1310.72f},
      {0.0f, NO_ERROR, "27 3(0,0)", 0.0f},
      {50.0f, NO_ERROR, "27 3(0,65536)", 0.0f},  // replaced below: 50 x k is out of range
      {100.0f, ERR_PARAM_OUT_OF_RANGE, "27", 0.0f},
      {-1.0f, ERR_PARAM_OUT_OF_RANGE, "27", 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), ERR_PARAM_OUT_OF_RANGE, "27", 0.0f},
  };
  // The largest rate is 65535. 50 x 1310.72 is exactly 65536, one too many, while 49.99 x 1310.72
  // = 65522.9 rounds to 65523 and fits.
  cases[2] = {49.99f, NO_ERROR, "27 3(0,65523)", 65523 / 1310.72f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velocity);
    // Starts at a value that no case expects, so a 0 on refusal proves that the routine wrote it.
    float actual = -1;
    EXPECT_EQ(mc_set_lin_velocity(mc, 0, c.velocity, &actual), c.result);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_FLOAT_EQ(actual, c.actual);
    msgs.clear();
  }
  // The receiver for the actual rate is optional: the remaining calls pass null, on a controller
  // failure and on an index past the last axis.
  mc_rec_fail_next(3, ERR_MC_COMM);
  EXPECT_EQ(mc_set_lin_velocity(mc, 0, 1.0f, nullptr), ERR_MC_COMM);
  EXPECT_EQ(msgs.take(), "mc_set_lin_velocity() failed - ERR_MC_COMM\n");
  EXPECT_EQ(mc_set_lin_velocity(mc, 8, 1.0f, nullptr), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(), "mc_set_lin_velocity() failed - ERR_MC_INVALID_AXIS\n");
}

// ---- Multi-axis moves ----

TEST_P(McMoves, PointsChecksEveryTargetInIndexOrder) {
  // Each case spoils axis 1 in one way. Axis 0 always has a valid target, so the empty recording
  // shows that the whole vector is checked before the first controller call and that no axis moves
  // when another is refused.
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    float target;
    err_code_t result;
    const char* message;
  } cases[] = {
      {"inactive", [](mc_info_t& m) { m.axis[1].active = 0; }, 0.5f, ERR_MC_AXIS_INACTIVE,
       "mc_points: axis 1 (Y) is inactive\n"},
      {"joystick", [](mc_info_t& m) { m.axis[1].joy_on = 1; }, 0.5f, ERR_MC_MISC,
       "mc_points: joystick is ON on axis 1 (Y)\n"},
      {"no home",
       [](mc_info_t& m) {
         // Home is required of absolute targets only, hence the switch to mode 1 before the home
         // is taken away.
         m.axis[1].mode = 1;
         m.axis[1].home_found = 0;
       },
       0.5f, ERR_MC_NO_HOME, "mc_points: no home on axis 1 (Y)\n"},
      {"beyond max", [](mc_info_t& m) { m.axis[1].mode = 1; }, 1.00001f, ERR_MC_RANGE,
       "mc_points: axis 1 (Y) coord=1.00001 out of range [-1,1]\n"},
      {"NaN",
       [](mc_info_t& m) {
         // Home type 5 removes the travel check, so NaN has to be refused by a check of its own
         // rather than by the comparison with the limits.
         m.axis[1].mode = 1;
         m.axis[1].home_type = 5;
       },
       std::numeric_limits<float>::quiet_NaN(), ERR_MC_RANGE,
       "mc_points: axis 1 (Y) coord=nan out of range [-1,1]\n"},
      {"infinite relative", nullptr, std::numeric_limits<float>::infinity(), ERR_MC_RANGE,
       "mc_points: axis 1 (Y) coord=inf out of range [-1,1]\n"},
      {"count beyond 32 bits", [](mc_info_t& m) { m.axis[1].min = m.axis[1].max = 0; }, 2e5f,
       ERR_MC_RANGE, "mc_points: axis 1 (Y) coord=200000 out of range [0,0]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case may change mode, home or limits. The whole record is copied and put back so that none
    // of it reaches the next case.
    mc_info_t saved = *mc;
    if (c.setup) c.setup(*mc);
    // Axis 0's own failure would come first: it is left valid.
    float targets[8] = {0.1f, c.target, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    EXPECT_EQ(mc_points(mc, targets), c.result);
    EXPECT_EQ(mc_rec_take(), "");
    // A refusal leaves two lines: the specific reason naming the axis, then the routine with the
    // error's name. In the 32-bit case, equal limits disable the travel check and 200000 x 20000 =
    // 4e9 counts exceeds INT_MAX.
    EXPECT_EQ(msgs.take(), std::string(c.message) + "mc_points: " + err_name(c.result) + "\n");
    *mc = saved;
  }
}

TEST_P(McMoves, AbsoluteTargetsGetBothZerosAndTheSlack) {
  mc->axis[0].mode = 1;
  // The travel check uses the user value, not the sum: 1.0000001 passes within the slack, although
  // 1.0000001 + 0.25 + 0.125 = 1.3750001 would lie outside the travel of 1. The count kept
  // afterwards comes from the sum: 1.375 x 20000 = 27500.
  mc->axis[0].zero = 0.25f;
  mc->axis[0].user_zero = 0.125f;
  mc->axis[1].mode = 0;
  mc->axis[1].home_found = 0;  // relative: neither home nor travel counts
  float targets[8] = {1.0000001f, 5.0f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  EXPECT_EQ(mc_points(mc, targets), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "31(1) 12(0,1.37500012) 12(1,5) 31(0)");
  EXPECT_EQ(targets[0], 1.0000001f);  // the caller's vector is left in user units
  EXPECT_EQ(mc->axis[0].moved, 1);
  EXPECT_EQ(mc->axis[0].last_counts, 27500);
  EXPECT_EQ(msgs.text(), "");

  // With no axis to move, the queue is still opened and released, and the result is success.
  float none[8] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  EXPECT_EQ(mc_points(mc, none), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "31(1) 31(0)");
}

// 25.4 micrometres is 0.001 inch. In absolute mode the first pass goes to 0.5 + 0.001 = 0.501 and
// the second to 0.5. In relative mode the offset is added and then taken back: 0.01 - 0.002 =
// 0.008, followed by +0.002, for a total of 0.01.
TEST_P(McMoves, ApproachOffsetAddsASecondPassFromOneSide) {
  mc->axis[0].mode = 1;
  mc->axis[0].approach_offset = 25.4f;   // 0.001 inch
  mc->axis[2].approach_offset = -50.8f;  // relative
  const std::int64_t start = now_ms();
  float targets[8] = {0.5f, FLT_MAX, 0.01f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  EXPECT_EQ(mc_points(mc, targets), NO_ERROR);
  // The first pass is queued between 31(1) and 31(0), so the axes start together. The second is
  // not: each axis is waited for and then sent its final move in turn, because an axis must finish
  // its first move before it approaches.
  EXPECT_EQ(mc_rec_take(),
            "31(1) 12(0,0.500999987) 12(2,0.00799999945) 31(0) "
            "27 15(9) 15(8) 47(0) 12(0,0.5) "
            "27 15(9) 15(8) 47(2) 12(2,0.00199999986)");
  EXPECT_EQ(now_ms() - start, 10);  // a settle pause after each pass
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McMoves, AFailureCancelsQueuedMovesOnlyBeforeTheRelease) {
  mc->axis[0].approach_offset = 25.4f;
  // Slot 34 drops queued moves. It must follow a failure between opening and releasing the queue,
  // the failed release included. It has no place once the release succeeded, since the moves are
  // already running, nor when the queue never opened.
  struct {
    const char* what;
    const char* failing;
    const char* calls;
  } cases[] = {
      {"first move", "12(0,0.000999999931)", "31(1) 12(0,0.000999999931) 34"},
      {"release", "31(0)", "31(1) 12(0,0.000999999931) 31(0) 34"},
      {"approach pass", "12(0,-0.000999999931)",
       "31(1) 12(0,0.000999999931) 31(0) 27 15(9) 15(8) 47(0) 12(0,-0.000999999931)"},
      {"queue", "31(1)", "31(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Results are keyed by the recorded text of a call, so one move can fail while another on the
    // same axis succeeds. The target of 0 with a 0.001 inch offset gives the pair 0.001 and -0.001
    // that tells the two passes apart.
    mc_rec.call_results = {{c.failing, ERR_MC_COMM}};
    EXPECT_EQ(mc_point(mc, 0, 0.0f), ERR_MC_COMM);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(msgs.take(), "mc_points: ERR_MC_COMM\nmc_point() failed - ERR_MC_COMM\n");
    // Whatever failed, the controller must not be left queueing: later moves would be accepted
    // without starting.
    EXPECT_FALSE(mc_rec.delaying);
    // Some cases got as far as a first move that marks the axis as moved; the next case needs the
    // mark gone.
    mc->axis[0].moved = 0;
  }
}

TEST_P(McMoves, CoordinateNamesAMissingAxisAndTheSecondValueWins) {
  // Both indexes are checked before anything is queued. 0xFFFF is the value that a missing role
  // axis holds, so a caller may well pass it on.
  EXPECT_EQ(mc_coordinate(mc, 8, 0, 0.1f, 0.2f), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_coordinate(mc, 0, 0xFFFF, 0.1f, 0.2f), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(),
            "mc_coordinate: axis1=8 does not exist\n"
            "mc_coordinate() failed - ERR_MC_INVALID_AXIS\n"
            "mc_coordinate: axis2=65535 does not exist\n"
            "mc_coordinate() failed - ERR_MC_INVALID_AXIS\n");
  // Each value is stored in the slot of its axis, so with one axis named twice the second
  // overwrites the first and a single move goes out.
  EXPECT_EQ(mc_coordinate(mc, 1, 1, 0.1f, 0.2f), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "31(1) 12(1,0.200000003) 31(0)");
  EXPECT_EQ(mc_point(mc, 8, 0.1f), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(), "mc_point() failed - ERR_MC_INVALID_AXIS\n");
}

// ---- Positions ----

TEST_P(McMoves, GetPosReadsOnlyWhatIsNotHeldAndNeverCachesJoystickAxes) {
  // At 20000 counts per inch these stand for 0.5 and -1.0.
  mc_rec.ipos[0] = 10000;
  mc_rec.ipos[1] = -20000;
  float pos = 0;
  EXPECT_EQ(mc_get_pos(mc, 0, &pos), NO_ERROR);
  EXPECT_FLOAT_EQ(pos, 0.5f);
  EXPECT_EQ(mc_rec_take(), "27 17(0)");
  // The first read left its count in last_counts, so this call answers without slot 17.
  EXPECT_EQ(mc_get_pos(mc, 0, &pos), NO_ERROR);  // held now
  EXPECT_EQ(mc_rec_take(), "27");

  // Under the joystick an axis can move without a command from the host, so a held count could be
  // stale at any time.
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, 1), NO_ERROR);
  mc_rec.calls.clear();
  // The second round is the real check: had the first one kept its count, slot 17 would be missing
  // here.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mc_get_pos(mc, 1, &pos), NO_ERROR);
    EXPECT_FLOAT_EQ(pos, -1.0f);
    EXPECT_EQ(mc_rec_take(), "27 17(1)");
    EXPECT_EQ(mc->axis[1].last_counts, MC_NO_POSITION);
  }

  // All axes: a read because axis 1 holds nothing; the controller has no count for axis 2.
  mc_rec.ipos[2] = MC_NO_POSITION;
  // Index 8 writes eight values through the pointer, so the buffer must have room for all of them.
  float all[8];
  EXPECT_EQ(mc_get_pos(mc, 8, all), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "27 17(8)");
  EXPECT_FLOAT_EQ(all[0], 0.5f);
  EXPECT_FLOAT_EQ(all[1], -1.0f);
  EXPECT_EQ(all[2], FLT_MAX);
  EXPECT_EQ(mc->axis[1].last_counts, MC_NO_POSITION);
  EXPECT_EQ(msgs.text(), "");

  // The same unknown position is an error when asked for alone, but just an FLT_MAX entry when all
  // axes are read.
  EXPECT_EQ(mc_get_pos(mc, 2, &pos), ERR_MC_GET_POS);
  EXPECT_EQ(pos, FLT_MAX);
  EXPECT_EQ(msgs.take(), "mc_get_pos() failed: ERR_MC_GET_POS\n");
}

TEST_P(McMoves, GetPosRefusesWhatItCannotRead) {
  float pos = 0;
  // Axis 6 is given a home so that being inactive is the one thing left to refuse it for.
  mc->axis[6].home_found = 1;
  EXPECT_EQ(mc_get_pos(mc, 6, &pos), ERR_MC_AXIS_INACTIVE);
  mc->axis[0].home_found = 0;
  EXPECT_EQ(mc_get_pos(mc, 0, &pos), ERR_MC_NO_HOME);
  EXPECT_EQ(mc_get_pos(mc, 9, &pos), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(),
            "mc_get_pos() failed: ERR_MC_AXIS_INACTIVE\n"
            "mc_get_pos() failed: ERR_MC_NO_HOME\n"
            "mc_get_pos() failed: ERR_MC_INVALID_AXIS\n");
  // Each refusal comes after the state check in slot 27 but before any position read.
  EXPECT_EQ(mc_rec_take(), "27 27 27");
  mc->mcState = MC_STATE_ESTOP;
  EXPECT_EQ(mc_get_pos(mc, 1, &pos), ERR_MC_KILL_SWITCH);
  msgs.clear();
}

TEST_P(McMoves, RoleReadersNameTheirAxis) {
  // The role is a pointer to the record's axis index, so one loop can both find the axis and later
  // remove the role.
  struct {
    err_code_t (*call)(mc_info_t*, float*);
    std::uint16_t mc_info_t::*role;
    const char* routine;
    const char* word;
  } roles[] = {
      {mc_get_x_pos, &mc_info_t::x_axis, "mc_get_x_pos", "X"},
      {mc_get_y_pos, &mc_info_t::y_axis, "mc_get_y_pos", "Y"},
      {mc_get_z_pos, &mc_info_t::z_axis, "mc_get_z_pos", "Z"},
      {mc_get_pitch_pos, &mc_info_t::pitch_axis, "mc_get_pitch_pos", "Pitch"},
      {mc_get_roll_pos, &mc_info_t::roll_axis, "mc_get_roll_pos", "Roll"},
  };
  for (const auto& r : roles) {
    SCOPED_TRACE(r.routine);
    const std::string name = r.routine;
    const std::uint16_t axis = mc->*r.role;
    float pos = 0;
    mc_rec.ipos[axis] = 4000;
    EXPECT_EQ(r.call(mc, &pos), NO_ERROR);
    // 4000 counts is 0.2 inch at 20000 per inch, or 400 at the 10 counts per degree of pitch and
    // roll. The 400 is not reduced to 40: folding into one turn applies to theta only.
    EXPECT_FLOAT_EQ(pos, axis < 3 ? 0.2f : 400.0f);

    // The faults pile up without being undone, which fixes the order of the checks: a missing axis
    // is reported before an inactive one, and an inactive one before a missing home.
    mc->axis[axis].home_found = 0;
    EXPECT_EQ(r.call(mc, &pos), ERR_MC_NO_HOME);
    EXPECT_EQ(pos, FLT_MAX);
    mc->axis[axis].active = 0;
    EXPECT_EQ(r.call(mc, &pos), ERR_MC_AXIS_INACTIVE);
    mc->*r.role = MC_AXIS_NOT_FOUND;
    EXPECT_EQ(r.call(mc, &pos), ERR_MC_INVALID_AXIS);
    EXPECT_EQ(msgs.take(), name + ": " + r.word + " axis does not have a home position\n" + name +
                               "() failed: ERR_MC_NO_HOME\n" + name + ": " + r.word +
                               " axis is inactive\n" + name + "() failed: ERR_MC_AXIS_INACTIVE\n" +
                               name + ": " + r.word + " axis does not exist\n" + name +
                               "() failed: ERR_MC_INVALID_AXIS\n");
  }
}

// ---- Waits ----

TEST_P(McMoves, AxisErrorsEndTheWaitWithTheirCodes) {
  // An error status makes the wait read the axis's error in slot 16. Errors 18, 19 and 21 map to
  // results of their own and leave no message; the others listed are described in two lines. Where
  // closed loop is supported, slot 50 is also asked, and a fault found there replaces the general
  // ERR_MC_MISC.
  struct {
    const char* what;
    std::uint16_t status, error;
    std::uint8_t closed_loop, fault;
    err_code_t result;
    const char* calls;
    const char* messages;
  } cases[] = {
      {"limit", 3, 18, 0, 0, ERR_MC_AXIS_AT_LIMIT, "27 15(9) 15(8) 16(2)", ""},
      {"kill switch", 3, 21, 0, 0, ERR_MC_KILL_SWITCH, "27 15(9) 15(8) 16(2)", ""},
      {"Z stop", 5, 19, 0, 0, ERR_MC_Z_AXIS_HIT_Z_STOP, "27 15(9) 15(8) 16(2)", ""},
      {"other", 3, 7, 0, 0, ERR_MC_MISC, "27 15(9) 15(8) 16(2) 47(2)",
       "mc_wait_for_stop: axis 2  err = 7\nstatus = Axis not moving error\n"},
      {"invalid move", 5, 17, 1, 0, ERR_MC_MISC, "27 15(9) 15(8) 16(2) 47(2) 50(2)",
       "mc_wait_for_stop: axis 2  err = 17\nstatus = Invalid axis move: no home\n"},
      {"amplifier fault", 4, 0, 1, 1, ERR_MC_CAN_AMPLIFIER_FAULT,
       "27 15(9) 15(8) 16(2) 47(2) 50(2)",
       "mc_wait_for_stop: axis 2  err = 0\nstatus = Axis unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A wait on index 8 watches only axes marked as moved; without the mark the error status would
    // go unnoticed.
    mc->axis[2].moved = 1;
    mc_rec.statuses.clear();
    mc_rec_status_for(2, c.status, 1);
    mc_rec.axis_error[2] = c.error;
    mc_rec.closed_loop_supported = c.closed_loop;
    mc_rec.amp_fault[2] = c.fault;
    EXPECT_EQ(mc_wait_for_stop(mc, 8), c.result);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(msgs.take(), c.messages);
  }
}

TEST_P(McMoves, WaitSkipsAxesItNeedNotWatchAndRefusesBadOnes) {
  mc->axis[0].moved = 1;
  mc->axis[1].moved = 1;
  mc->axis[1].joy_on = 1;  // under the joystick: not watched
  mc->axis[6].moved = 1;   // inactive
  // Axis 0 reports moving for two polls and stops on the third, which gives the three groups in
  // the recording. Axis 1 carries an error status throughout and would end the wait if it were
  // watched.
  mc_rec_status_for(0, 1, 2);
  mc_rec_status_for(1, 3, 10);
  EXPECT_EQ(mc_wait_for_stop(mc, 8), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "27 15(9) 15(8) 27 15(9) 15(8) 27 15(9) 15(8) 47(0)");
  EXPECT_EQ(mc->axis[0].moved, 0);
  EXPECT_EQ(mc->axis[1].moved, 1);
  // The host is asked only after a poll that found the axis still moving: three polls, two
  // questions.
  EXPECT_EQ(g_abort_calls, 2);

  EXPECT_EQ(mc_wait_for_stop(mc, 9), ERR_MC_INVALID_AXIS);
  // Named directly, an inactive or joystick-driven axis is refused; the same two axes were merely
  // skipped under index 8.
  EXPECT_EQ(mc_wait_for_stop(mc, 6), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_wait_for_stop(mc, 1), ERR_MC_MISC);
  EXPECT_EQ(msgs.take(), "mc_wait_for_stop: axis inactive\nmc_wait_for_stop: joy on\n");
  EXPECT_EQ(mc_rec_take(), "");
}

TEST_P(McMoves, KillSwitchEndsTheWait) {
  mc->axis[0].moved = 1;
  // The controller's own status is polled before the axes, so the kill switch ends the wait
  // without slot 15(8). A bad state in the record, as below, ends it earlier still.
  mc_rec_status_for(MC_CONTROLLER_AXIS, MC_ERR_KILL_SWITCH, 1);
  EXPECT_EQ(mc_wait_for_stop(mc, 0), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc_rec_take(), "27 15(9)");
  mc->mcState = MC_STATE_RESET;
  EXPECT_EQ(mc_wait_for_stop(mc, 0), ERR_MC_NEEDS_RESET);
  EXPECT_EQ(mc_rec_take(), "27");
}

TEST_P(McMoves, AnAbortStopsEveryAxisAndWaitsAQuarterSecond) {
  mc->axis[0].moved = 1;
  mc_rec_status_for(0, 1, 1000);
  // Each round polls, asks the host, then pauses. The third question aborts, so there are two
  // pauses of 5 ms before slot 14 stops the axes, then 250 ms for them to come to rest: 260 ms and
  // three yields.
  g_abort_from = 3;
  const std::int64_t start = now_ms();
  EXPECT_EQ(mc_wait_for_stop(mc, 0), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(mc_rec_take(), "27 15(9) 15(8) 27 15(9) 15(8) 27 15(9) 15(8) 14(8)");
  EXPECT_EQ(now_ms() - start, 2 * 5 + 250);
  EXPECT_EQ(g_yields, 3);  // the host gets its yield after every pause of the wait
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McMoves, ALongMoveIsWaitedForWithoutALimit) {
  // The settle time is also the poll interval. 300 s / 60 ms is 5000 pauses, and the poll before
  // the first pause makes 5001.
  mc->settle_ms = 60;
  mc->axis[0].moved = 1;
  const std::int64_t start = plat_monotonic_ns();
  mc_rec_status_until(0, 1, start + 300'000'000'000LL);
  EXPECT_EQ(mc_wait_for_stop(mc, 0), NO_ERROR);
  const std::int64_t waited = plat_monotonic_ns() - start;
  EXPECT_GE(waited, 300'000'000'000LL);
  // The wait may overrun the end of the move by at most one poll interval.
  EXPECT_LT(waited, 300'060'000'001LL);
  EXPECT_EQ(mc_rec.status_polls, 5001);
}

TEST_P(McMoves, RoleWaitsCheckTheirAxes) {
  // The pairs differ: roll and pitch must both exist, whereas X or Y may be missing as long as the
  // other is there. An axis that exists but is inactive is refused in either pair.
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    err_code_t (*call)(mc_info_t*);
    err_code_t result;
    const char* messages;
  } cases[] = {
      {"z", nullptr, mc_wait_z, NO_ERROR, ""},
      {"z missing", [](mc_info_t& m) { m.z_axis = 8; }, mc_wait_z, ERR_MC_INVALID_AXIS,
       "mc_wait_z failed: ERR_MC_INVALID_AXIS\n"},
      {"t inactive", [](mc_info_t& m) { m.axis[5].active = 0; }, mc_wait_t, ERR_MC_AXIS_INACTIVE,
       "mc_wait_t failed: ERR_MC_AXIS_INACTIVE\n"},
      {"rp", nullptr, mc_wait_rp, NO_ERROR, ""},
      {"rp no pitch", [](mc_info_t& m) { m.pitch_axis = MC_AXIS_NOT_FOUND; }, mc_wait_rp,
       ERR_MC_INVALID_AXIS, "mc_wait_rp failed: ERR_MC_INVALID_AXIS\n"},
      {"rp roll inactive", [](mc_info_t& m) { m.axis[4].active = 0; }, mc_wait_rp,
       ERR_MC_AXIS_INACTIVE, "mc_wait_rp failed: ERR_MC_AXIS_INACTIVE\n"},
      {"xy without X", [](mc_info_t& m) { m.x_axis = MC_AXIS_NOT_FOUND; }, mc_wait_xy, NO_ERROR,
       ""},
      {"xy neither", [](mc_info_t& m) { m.x_axis = m.y_axis = MC_AXIS_NOT_FOUND; }, mc_wait_xy,
       ERR_MC_INVALID_AXIS,
       "mc_wait_xy: X or Y axes do not exist\nmc_wait_xy failed: ERR_MC_INVALID_AXIS\n"},
      {"xy X inactive", [](mc_info_t& m) { m.axis[0].active = 0; }, mc_wait_xy,
       ERR_MC_AXIS_INACTIVE,
       "mc_wait_xy: X axis is inactive\nmc_wait_xy failed: ERR_MC_AXIS_INACTIVE\n"},
      {"xy Y inactive", [](mc_info_t& m) { m.axis[1].active = 0; }, mc_wait_xy,
       ERR_MC_AXIS_INACTIVE,
       "mc_wait_xy: Y axis is inactive\nmc_wait_xy failed: ERR_MC_AXIS_INACTIVE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    if (c.setup) c.setup(*mc);
    EXPECT_EQ(c.call(mc), c.result);
    EXPECT_EQ(msgs.take(), c.messages);
    *mc = saved;
  }
  mc_rec.calls.clear();
  // With nothing moved, each of the two axes is still polled once, and slot 47 is absent because
  // no moved axis came to a stop.
  EXPECT_EQ(mc_wait_rp(mc), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "27 15(9) 15(8) 27 15(9) 15(8)");
}

// ---- Relative moves ----

TEST_P(McMoves, AdjustAxisTakesUpBacklashAndGivesBackTheJoystick) {
  // Joystick, reports and absolute mode are all on beforehand, so the routine has to change each
  // of them.
  joystick_all_on();
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(mc), NO_ERROR);
  mc->axis[0].mode = 1;
  mc_rec.calls.clear();
  EXPECT_EQ(mc_adjust_axis(mc, 0, 0.01, 0.002, 1), NO_ERROR);
  // The delta and the backlash have the same sign, so the axis first goes 0.01 + 0.002 = 0.012 and
  // then returns 0.002. The joystick is taken away first and given back last, around the reports,
  // and 5(0,0) puts the axis in relative mode before its first move.
  EXPECT_EQ(mc_rec_take(),
            "9(8) 11 5(0,0) 12(0,0.0120000001) 27 15(9) 15(8) 47(0) "
            "12(0,-0.00200000009) 27 15(9) 15(8) 47(0) 10 8(8)");
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_EQ(mc->pos_report_state, 1);
  // An index of -1 means that no saved state is left; anything else would make a later restore
  // return the wrong one.
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);
  // The mode is not given back: the axis stays relative after the call.
  EXPECT_EQ(mc->axis[0].mode, 0);

  // Against the backlash: one move; without wait nothing is waited for.
  joystick_all_on();
  EXPECT_EQ(mc_adjust_axis(mc, 0, -0.01, 0.002, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 12(0,-0.00999999978)");
  EXPECT_EQ(mc->joystick_mask, 0);
  EXPECT_EQ(mc->pos_report_state, 0);

  // Without wait, a take-up is still waited for between its two moves.
  EXPECT_EQ(mc_adjust_axis(mc, 0, 0.01, 0.002, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 12(0,0.0120000001) 27 15(9) 15(8) 47(0) 12(0,-0.00200000009)");
  EXPECT_EQ(msgs.text(), "");

  // A delta of 0 succeeds without touching the controller, although a backlash is given. The
  // refusals after it are also decided before the joystick or the reports are touched.
  EXPECT_EQ(mc_adjust_axis(mc, 0, 0, 0.002, 1), NO_ERROR);
  EXPECT_EQ(mc_adjust_axis(mc, 8, 0.01, 0, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_adjust_axis(mc, 6, 0.01, 0, 1), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_adjust_axis(mc, 0, kNaN, 0, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_adjust_axis(mc, 0, 0.01, kInf, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_adjust_axis(mc, 0, 1e6, 0, 1), ERR_PARAM_OUT_OF_RANGE);  // 2e10 counts
  EXPECT_EQ(mc_rec_take(), "");
  EXPECT_EQ(msgs.text(), "");
}

// Pops come back in reverse order on every way out, only for what was pushed, and the move's
// error wins over a pop's.
TEST_P(McMoves, AFailedMoveStillPopsWhatWasPushed) {
  joystick_all_on();
  // The last two rows show partial undoing: if the report step fails, just the joystick is given
  // back; if the joystick step fails, nothing is. Reports were off beforehand, so giving them back
  // is another 11 and not a 10.
  struct {
    const char* what;
    std::map<std::string, err_code_t> failing;
    err_code_t result;
    const char* calls;
  } cases[] = {
      {"move",
       {{"12(0,0.00999999978)", ERR_MC_COMM}},
       ERR_MC_COMM,
       "9(8) 11 12(0,0.00999999978) 11 8(8)"},
      {"move and pop",
       {{"12(0,0.00999999978)", ERR_MC_COMM}, {"8(8)", ERR_MC_NAK}},
       ERR_MC_COMM,
       "9(8) 11 12(0,0.00999999978) 11 8(8)"},
      {"pop only",
       {{"8(8)", ERR_MC_NAK}},
       ERR_MC_NAK,
       "9(8) 11 12(0,0.00999999978) 27 15(9) 15(8) 47(0) 11 8(8)"},
      {"report push", {{"11", ERR_MC_COMM}}, ERR_MC_COMM, "9(8) 11 8(8)"},
      {"joystick push", {{"9(8)", ERR_MC_COMM}}, ERR_MC_COMM, "9(8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_rec.call_results = c.failing;
    EXPECT_EQ(mc_adjust_axis(mc, 0, 0.01, 0, 1), c.result);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(mc->joystick_index, -1);
    EXPECT_EQ(mc->pos_report_index, -1);
    mc_rec.call_results.clear();
    msgs.clear();
    mc->axis[0].moved = 0;
    // A case can end with the joystick off, for example when its return failed, and the next one
    // needs it on.
    joystick_all_on();
  }
}

TEST_P(McMoves, AdjustTiltQueuesBothAxesThenTakesUpTogether) {
  // Pitch starts absolute so that the mode change is visible: 5(3,0) appears inside the queue,
  // directly before the pitch move. Roll goes 0.5 + 0.1 = 0.6 and then -0.1, while -0.25 opposes
  // its backlash of 0.1 and needs no second move.
  mc->axis[3].mode = 1;
  EXPECT_EQ(mc_adjust_tilt(mc, 0.5, -0.25, 0.1, 0.1, 1), NO_ERROR);
  // Roll (axis 4) takes up 0.1; pitch (axis 3) moves against its backlash in one go.
  EXPECT_EQ(mc_rec_take(),
            "27 11 31(1) 12(4,0.600000024) 5(3,0) 12(3,-0.25) 31(0) "
            "27 15(9) 15(8) 47(4) 27 15(9) 15(8) 47(3) "
            "31(1) 12(4,-0.100000001) 31(0) 27 15(9) 15(8) 47(4) 11");
  EXPECT_EQ(msgs.text(), "");

  // A delta of FLT_MAX or 0 leaves its axis alone; without wait only the take-up is waited for.
  EXPECT_EQ(mc_adjust_tilt(mc, FLT_MAX, 0.25, 0, 0.1, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(),
            "27 9(8) 11 31(1) 12(3,0.349999994) 31(0) 27 15(9) 15(8) 47(3) "
            "31(1) 12(3,-0.100000001) 31(0)");

  // The last row is no refusal: a role that is missing does not matter while its delta is 0.
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    double roll;
    err_code_t result;
  } refusals[] = {
      {"no roll axis", [](mc_info_t& m) { m.roll_axis = MC_AXIS_NOT_FOUND; }, 0.5,
       ERR_MC_INVALID_AXIS},
      {"roll inactive", [](mc_info_t& m) { m.axis[4].active = 0; }, 0.5, ERR_MC_AXIS_INACTIVE},
      {"NaN", nullptr, kNaN, ERR_PARAM_OUT_OF_RANGE},
      {"minus infinity", nullptr, -kInf, ERR_PARAM_OUT_OF_RANGE},
      {"absent roll on no axis", [](mc_info_t& m) { m.roll_axis = MC_AXIS_NOT_FOUND; }, 0,
       NO_ERROR},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    if (c.setup) c.setup(*mc);
    EXPECT_EQ(mc_adjust_tilt(mc, c.roll, 0, 0, 0, 1), c.result);
    if (c.result != NO_ERROR) {
      EXPECT_EQ(mc_rec_take(), "27");
      EXPECT_EQ(msgs.take(), std::string("mc_adjust_tilt failed: ") + err_name(c.result) + "\n");
    }
    mc_rec.calls.clear();
    *mc = saved;
  }

  // A failure while moves are queued discards them.
  mc_rec.call_results = {{"12(3,0.25)", ERR_MC_COMM}};
  // Roll was already queued when pitch failed. Dropping the queue keeps roll from moving alone,
  // and the saved report state is given back afterwards.
  EXPECT_EQ(mc_adjust_tilt(mc, 0.5, 0.25, 0, 0, 1), ERR_MC_COMM);
  EXPECT_EQ(mc_rec_take(), "27 11 31(1) 12(4,0.5) 12(3,0.25) 34 11");
  EXPECT_EQ(msgs.take(), "mc_adjust_tilt failed: ERR_MC_COMM\n");
}

TEST_P(McMoves, AdjustFocusMovesZInMillionthsAndWaits) {
  // 250 millionths is 0.00025 inch; the recording shows the nearest float.
  EXPECT_EQ(mc_adjust_focus(mc, 250), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "11 12(2,0.000250000012) 27 15(9) 15(8) 47(2) 11");
  EXPECT_EQ(mc_adjust_focus(mc, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "");
  EXPECT_EQ(msgs.text(), "");
  // Here FLT_MAX is an error, unlike in the tilt adjustment, where it means that the axis is left
  // alone.
  EXPECT_EQ(mc_adjust_focus(mc, FLT_MAX), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_adjust_focus(mc, kNaN), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(),
            "mc_adjust_focus: Z delta value is invalid\n"
            "mc_adjust_focus failed: ERR_PARAM_OUT_OF_RANGE\n"
            "mc_adjust_focus: Z delta value is invalid\n"
            "mc_adjust_focus failed: ERR_PARAM_OUT_OF_RANGE\n");
  EXPECT_EQ(mc_adjust_focus(mc, -kInf), ERR_PARAM_OUT_OF_RANGE);
  mc->axis[2].active = 0;
  EXPECT_EQ(mc_adjust_focus(mc, 250), ERR_MC_AXIS_INACTIVE);
  mc->z_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_adjust_focus(mc, 250), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_rec_take(), "");
  msgs.clear();
}

TEST_P(McMoves, AdjustRollAndPitchNameThemselves) {
  EXPECT_EQ(mc_adjust_roll(mc, 0.5, 0, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 12(4,0.5)");
  EXPECT_EQ(mc_adjust_pitch(mc, 0.5, 0, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 12(3,0.5)");
  // One role is made inactive and the other removed, so each wrapper shows a different refusal
  // under its own name.
  mc->axis[4].active = 0;
  mc->pitch_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_adjust_roll(mc, 0.5, 0, 0), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_adjust_pitch(mc, 0.5, 0, 0), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(),
            "mc_adjust_roll failed: ERR_MC_AXIS_INACTIVE\n"
            "mc_adjust_pitch failed: ERR_MC_INVALID_AXIS\n");
}

// ---- Absolute moves ----

TEST_P(McMoves, MoveAxisAbsTakesUserUnitsOrCounts) {
  mc->axis[0].zero = 0.5f;
  // 0.25 plus the zero of 0.5 is 0.75 at the controller. 5(0,1) appears in this call alone, as the
  // axis is already absolute for the next one.
  EXPECT_EQ(mc_move_axis_abs(mc, 0, 0, 0.25, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "11 5(0,1) 31(1) 12(0,0.75) 31(0) 27 15(9) 15(8) 47(0) 11");
  // A count is a controller position: the zero comes off and goes back on.
  EXPECT_EQ(mc_move_axis_abs(mc, 0, -1, 30000, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 31(1) 12(0,1.5) 31(0)");
  EXPECT_EQ(msgs.text(), "");

  mc->axis[0].home_found = 0;
  // The home check belongs to the multi-axis move, so it comes after the reports were taken away,
  // and both 11s are recorded. The refusals below are decided earlier and record nothing.
  EXPECT_EQ(mc_move_axis_abs(mc, 0, -1, 30000, 1), ERR_MC_NO_HOME);
  EXPECT_EQ(mc_rec_take(), "11 11");
  EXPECT_EQ(msgs.take(), "mc_move_axis_abs failed: ERR_MC_NO_HOME\n");
  mc->axis[0].home_found = 1;

  // FLT_MAX must be refused here: passed on, it would mean "no target", and the call would succeed
  // without moving. 3e9 is an ordinary float but exceeds INT_MAX as a count.
  struct {
    int axis, units;
    double value;
    err_code_t result;
  } refusals[] = {
      {-1, 0, 0.1, ERR_MC_INVALID_AXIS},       {8, 0, 0.1, ERR_MC_INVALID_AXIS},
      {INT_MIN, 0, 0.1, ERR_MC_INVALID_AXIS},  {0, 0, kNaN, ERR_PARAM_OUT_OF_RANGE},
      {0, 0, kInf, ERR_PARAM_OUT_OF_RANGE},    {0, 0, 1e39, ERR_PARAM_OUT_OF_RANGE},
      {0, 0, FLT_MAX, ERR_PARAM_OUT_OF_RANGE}, {0, -1, 3e9, ERR_PARAM_OUT_OF_RANGE},
      {0, -1, kNaN, ERR_PARAM_OUT_OF_RANGE},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mc_move_axis_abs(mc, c.axis, c.units, c.value, 1), c.result);
    EXPECT_EQ(mc_rec_take(), "");
    EXPECT_EQ(msgs.take(), std::string("mc_move_axis_abs failed: ") + err_name(c.result) + "\n");
  }
}

TEST_P(McMoves, MoveZAndThetaAbsByRole) {
  EXPECT_EQ(mc_move_z_abs(mc, 0.125, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "11 5(2,1) 31(1) 12(2,0.125) 31(0) 27 15(9) 15(8) 47(2) 11");
  EXPECT_EQ(mc_move_t_abs(mc, 45, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 5(5,1) 31(1) 12(5,45) 31(0)");
  EXPECT_EQ(msgs.text(), "");
  // An unusable value and an unusable role are both refused before the reports are touched, so the
  // recording stays empty for all four calls.
  EXPECT_EQ(mc_move_z_abs(mc, kNaN, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_move_t_abs(mc, -1e39, 1), ERR_PARAM_OUT_OF_RANGE);
  mc->axis[2].active = 0;
  mc->t_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_move_z_abs(mc, 0.1, 1), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_move_t_abs(mc, 0.1, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_rec_take(), "");
  EXPECT_EQ(msgs.take(),
            "mc_move_z_abs failed: ERR_PARAM_OUT_OF_RANGE\n"
            "mc_move_t_abs failed: ERR_PARAM_OUT_OF_RANGE\n"
            "mc_move_z_abs failed: ERR_MC_AXIS_INACTIVE\n"
            "mc_move_t_abs failed: ERR_MC_INVALID_AXIS\n");
}

TEST_P(McMoves, MoveXyAbsTakesEitherValue) {
  EXPECT_EQ(mc_move_xy_abs(mc, 0.5, -0.5, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(),
            "11 5(0,1) 5(1,1) 31(1) 12(0,0.5) 12(1,-0.5) 31(0) "
            "27 15(9) 15(8) 47(0) 27 15(9) 15(8) 47(1) 11");
  // X is absent, so axis 0 gets neither a mode change nor a move. Y is still absolute from the
  // call before, hence no 5(1,1).
  EXPECT_EQ(mc_move_xy_abs(mc, FLT_MAX, 0.25, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 31(1) 12(1,0.25) 31(0)");
  EXPECT_EQ(msgs.text(), "");

  // Infinity is not below FLT_MAX and so counts as absent, which leaves no value at all. NaN is
  // not absent and is refused as a value in the next call.
  EXPECT_EQ(mc_move_xy_abs(mc, FLT_MAX, kInf, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(),
            "mc_move_xy_abs: X and Y position values are invalid\n"
            "mc_move_xy_abs failed: ERR_PARAM_OUT_OF_RANGE\n");
  EXPECT_EQ(mc_move_xy_abs(mc, kNaN, 0.25, 1), ERR_PARAM_OUT_OF_RANGE);
  msgs.clear();

  // Only Y on a stage without X: mc_coordinate finds no axis for X.
  mc->x_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_move_xy_abs(mc, FLT_MAX, 0.25, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_rec_take(), "11 11");
  EXPECT_EQ(msgs.take(),
            "mc_coordinate: axis1=65535 does not exist\n"
            "mc_coordinate() failed - ERR_MC_INVALID_AXIS\n"
            "mc_move_xy_abs failed: ERR_MC_INVALID_AXIS\n");
  // A missing axis that does have a value is found before anything is sent, as is the inactive Y
  // below. The shared empty recording covers both.
  EXPECT_EQ(mc_move_xy_abs(mc, 0.25, FLT_MAX, 1), ERR_MC_INVALID_AXIS);
  mc->axis[1].active = 0;
  EXPECT_EQ(mc_move_xy_abs(mc, FLT_MAX, 0.25, 1), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_rec_take(), "");
  msgs.clear();
}

TEST_P(McMoves, MoveRpAbsGoesStraightToTheControllerWithTheZeros) {
  // Both zeros are added here without mc_points: 10 + 1 + 0.5 = 11.5. The mode changes therefore
  // fall inside the queue, each before its own move, and not ahead of it.
  mc->axis[4].zero = 1.0f;
  mc->axis[4].user_zero = 0.5f;
  mc->axis[4].home_found = 0;  // no home or travel check here
  EXPECT_EQ(mc_move_rp_abs(mc, 10, 20, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(),
            "11 31(1) 5(4,1) 12(4,11.5) 5(3,1) 12(3,20) 31(0) "
            "27 15(9) 15(8) 47(4) 27 15(9) 15(8) 47(3) 11");
  EXPECT_EQ(mc_move_rp_abs(mc, FLT_MAX, 5, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "9(8) 11 31(1) 12(3,5) 31(0)");
  EXPECT_EQ(msgs.text(), "");

  mc_rec.call_results = {{"12(3,5)", ERR_MC_COMM}};
  // Roll goes in as 1 + 1.5 = 2.5 before pitch fails. Slot 34 drops it, so neither axis moves, and
  // then the reports are given back.
  EXPECT_EQ(mc_move_rp_abs(mc, 1, 5, 1), ERR_MC_COMM);
  EXPECT_EQ(mc_rec_take(), "11 31(1) 12(4,2.5) 12(3,5) 34 11");
  EXPECT_EQ(msgs.take(), "mc_move_rp_abs failed: ERR_MC_COMM\n");
  mc_rec.call_results.clear();

  EXPECT_EQ(mc_move_rp_abs(mc, FLT_MAX, FLT_MAX, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(),
            "mc_move_rp_abs: Roll and Pitch position values are invalid\n"
            "mc_move_rp_abs failed: ERR_PARAM_OUT_OF_RANGE\n");
  EXPECT_EQ(mc_move_rp_abs(mc, kNaN, 5, 1), ERR_PARAM_OUT_OF_RANGE);
  mc->axis[3].active = 0;
  EXPECT_EQ(mc_move_rp_abs(mc, 1, 5, 1), ERR_MC_AXIS_INACTIVE);
  mc->roll_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_move_rp_abs(mc, 1, FLT_MAX, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_rec_take(), "");
  msgs.clear();
}

// ---- The closed loop: only the serial controller settles on the CAN amplifier ----

class McClosedLoopWait : public McMoves {
 protected:
  void SetUp() override {
    McMoves::SetUp();
    // The simulator is shared by the whole process, so it is emptied before the bridge, the DMI
    // and the amplifier are added.
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    sim_can::add_amplifier(MC_CCL_NODE_Z);
    mc->axis[2].can_closed_loop = 1;
    mc->axis[2].ccl_home_ok = 1;
    mc->axis[2].moved = 1;
    mc_rec.closed_loop_axes[2] = 1;
  }
  void TearDown() override {
    // Must be read before the reset below discards it. EXPECT rather than ASSERT lets the reset
    // and the base tear-down run even when it fails.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    McMoves::TearDown();
  }
  // The same waits run on each family; this chooses the expectation. Elsewhere the amplifier is
  // ignored and the controller's stop is enough.
  bool settles_on_amplifier() const { return GetParam().family == MC_CONTROLLER_BREL; }
};

INSTANTIATE_TEST_SUITE_P(Families, McClosedLoopWait, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

TEST_P(McClosedLoopWait, TargetReachedEndsTheWait) {
  sim_can::amp_set_statusword(MC_CCL_NODE_Z, MC_CCL_STATUS_TARGET_REACHED);
  EXPECT_EQ(mc_wait_for_stop(mc, 2), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "27 15(9) 15(8) 47(2) 27");
  EXPECT_EQ(mc->axis[2].moved, 0);
  // A status word still at 0 proves that the other families never asked the amplifier, although
  // their recorded calls are the same.
  EXPECT_EQ(mc->axis[2].amp_statusword, settles_on_amplifier() ? MC_CCL_STATUS_TARGET_REACHED : 0u);
}

TEST_P(McClosedLoopWait, AStoppedAxisSettlesAfterFiveSecondsWithinTheWindow) {
  // Target reached is not set, so the wait has to judge the following error instead. -15 is
  // accepted for a window of 10, while the next test's 25 is not.
  sim_can::amp_set_window(MC_CCL_NODE_Z, 10);
  sim_can::amp_set_following_error(MC_CCL_NODE_Z, -15);
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(mc_wait_for_stop(mc, 2), NO_ERROR);
  const std::int64_t waited = plat_monotonic_ns() - start;
  if (settles_on_amplifier()) {
    // The wait gives the amplifier more than five seconds before it judges the error. The upper
    // bound leaves room for the polling around it.
    EXPECT_GT(waited, 5'000'000'000LL);
    EXPECT_LT(waited, 7'000'000'000LL);
    EXPECT_EQ(sim_can::amp_loop_mode(MC_CCL_NODE_Z), MC_CCL_LOOP_CLOSED);
  } else {
    EXPECT_EQ(waited, 0);
  }
  EXPECT_EQ(mc->axis[2].moved, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McClosedLoopWait, AFollowingErrorOutsideTheWindowEndsTheWait) {
  sim_can::amp_set_window(MC_CCL_NODE_Z, 10);
  sim_can::amp_set_following_error(MC_CCL_NODE_Z, 25);
  EXPECT_EQ(mc_wait_for_stop(mc, 2),
            settles_on_amplifier() ? ERR_MC_CAN_CLOSED_LOOP_TIMEOUT : NO_ERROR);
}

TEST_P(McClosedLoopWait, AnAmplifierFaultEndsTheWaitAndTheHome) {
  sim_can::amp_set_fault(MC_CCL_NODE_Z, true);
  if (settles_on_amplifier()) {
    EXPECT_EQ(mc_wait_for_stop(mc, 2), ERR_MC_CAN_AMPLIFIER_FAULT);
    // A fault invalidates the closed-loop home, so the axis must be homed again before it is
    // relied on. The moved mark stays because the wait never saw a proper stop.
    EXPECT_EQ(mc->axis[2].ccl_home_ok, 0);
    EXPECT_EQ(mc->axis[2].moved, 1);
  } else {
    EXPECT_EQ(mc_wait_for_stop(mc, 2), NO_ERROR);
    EXPECT_EQ(mc->axis[2].ccl_home_ok, 1);
  }
  EXPECT_EQ(msgs.text(), "");
}

// ---- A host's session: set up, move, wait, read, close ----

// The configuration the session's controller is set up from: an X-Y-Z stage.
err_code_t stage_config(mc_info_t* mcp) {
  const char labels[] = {'X', 'Y', 'Z'};
  for (int i = 0; i < 3; ++i) {
    mc_axis_t& a = mcp->axis[i];
    a.label = labels[i];
    a.active = 1;
    a.steps = 200;
    a.pitch = 10.0f;
    a.microsteps = 10;
    a.mult = 16;
    a.min = -1.0f;
    a.max = 1.0f;
    // Marks the position as unknown, so that the first read goes to the controller instead of
    // reporting a count of 0.
    a.last_counts = MC_NO_POSITION;
  }
  // Name and version are the ones McSession has the controller report, so that set-up finds both
  // sides in agreement.
  std::snprintf(mcp->config_name, sizeof mcp->config_name, "STAGE");
  mcp->config_version[0] = 1;
  mcp->config_version[1] = 2;
  return NO_ERROR;
}
// Stands in for the reader that takes a path. The path is ignored, so the name given to mc_init
// need not exist.
err_code_t stage_config_file(mc_info_t* mcp, const char*) { return stage_config(mcp); }

// Runs a controller through mc_init and mc_close instead of starting from a record that is already
// filled in.
class McSession : public McMoves {
 protected:
  void SetUp() override {
    McMoves::SetUp();
    mc_rec.config_name = "STAGE";
    mc_rec.config_version[0] = 1;
    mc_rec.config_version[1] = 2;
    mc_rec.fw_major = 2;
    mc_rec.fw_minor = 3;
    mc_rec.home_state = 1;
    // The readers must be in place before a test calls mc_init, which obtains the axes through
    // them.
    mc_set_config_readers_for_test(stage_config_file, stage_config);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    // Undoes the set-up backwards: the controller is closed while its device is still open, and
    // the readers are removed after both.
    EXPECT_EQ(mc_close(&sys, mc), NO_ERROR);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    mc_set_config_readers_for_test(nullptr, nullptr);
    McMoves::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Families, McSession, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

TEST_P(McSession, AHostMovesWaitsAndReadsWhileTheJoystickIsGivenBack) {
  ASSERT_EQ(mc_init(&sys, "/cfg/stage.cfg", GetParam().type, 1, 0), NO_ERROR);
  EXPECT_EQ(mc->controller_type, GetParam().family);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  // Drops the calls made by the set-up, so the string compared at the end begins with the move.
  mc_rec.calls.clear();

  // The stage takes three polls to get there; the host's yield runs after each pause.
  mc_rec_status_for(0, MC_STATUS_MOVING, 3);
  mc_rec_status_for(1, MC_STATUS_MOVING, 2);
  const std::int64_t start = now_ms();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR);
  // The pauses after the release and before the wait, then three poll pauses.
  EXPECT_EQ(now_ms() - start, 5 * mc->settle_ms);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);
  EXPECT_EQ(mc->axis[0].moved, 0);
  EXPECT_EQ(mc->axis[1].moved, 0);

  // Under the joystick again: the positions come from the controller.
  float x = 0, y = 0;
  // The joystick is back on, so the count left by the move is not used and slot 17 is called for
  // each axis. The values match the two targets because the recording controller takes over the
  // positions it was sent to.
  ASSERT_EQ(mc_get_x_pos(mc, &x), NO_ERROR);
  ASSERT_EQ(mc_get_y_pos(mc, &y), NO_ERROR);
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, -0.25f);
  EXPECT_EQ(mc_rec_take(),
            "9(8) 11 5(0,1) 5(1,1) 31(1) 12(0,0.5) 12(1,-0.25) 31(0) "
            // X is waited for alone, then Y, which has stopped by then.
            "27 15(9) 15(8) 27 15(9) 15(8) 27 15(9) 15(8) 27 15(9) 15(8) 47(0) "
            "27 15(9) 15(8) 47(1) 11 8(8) 27 27 17(0) 27 27 17(1)");
  EXPECT_EQ(msgs.text(), "");
}
}  // namespace
