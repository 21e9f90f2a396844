// The generic moves and waits on the PMAC family itself, over the simulated board and its
// motion program: the stage of the shared family fixture with motors 1 to 6, each move taking
// time on the platform clock.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_binding.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_moves.h"
#include "motion/mc_status.h"
#include "platform/plat_clock.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"

namespace {

// Has to agree with the board name in pmac_family_params, or the open finds no such board.
constexpr std::uint32_t kBoard = 3;
// Motor n's move takes n times this.
constexpr std::int64_t kMoveStepNs = 300'000'000;

// Clears the simulator and the binding's process-wide state before adding the board, so nothing
// carries over from an earlier test. Moves then take from 0.3 s for motor 1 to 1.8 s for motor 6.
void install_sim_pmac() {
  sim_pmac::reset();
  plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
  mc_pmac_reset_state_for_test();
  sim_pmac::add_board(kBoard, 2, 4);
  sim_pmac::run_program(kBoard);
  for (int motor = 1; motor <= 6; ++motor) {
    sim_pmac::motor_move_ns(kBoard, motor, kMoveStepNs * motor);
  }
}

void uninstall_sim_pmac() {
  mc_reset_controller(nullptr, nullptr);
  // Checked after the controller reset: a reference that a test forgot to close would keep the
  // library loaded and show up here.
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
  EXPECT_EQ(sim_pmac::violations(), std::vector<std::string>{});
  plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
  sim_pmac::reset();
}

std::vector<mc_family_param_t> pmac_family_params() {
  return {{"SimulatedPmac", "PMAC3", MC_CONTROLLER_PMAC, install_sim_pmac, uninstall_sim_pmac}};
}

int g_abort_from = 0;
int g_abort_calls = 0;
// Answers no until call number g_abort_from, then yes from there on: with 3, two calls pass and
// the third aborts. A g_abort_from of 0 turns it off, though calls are still counted.
int abort_from_nth(void*) { return ++g_abort_calls >= g_abort_from && g_abort_from > 0; }

class PmacFamilyMoves : public McFamilyTest {
 protected:
  void SetUp() override {
    McFamilyTest::SetUp();
    g_abort_from = 0;
    g_abort_calls = 0;
    u_host_hooks.abort_check = abort_from_nth;
    // Axis indexes start at 0 and motor numbers at 1, so X (index 0) is motor 1 and Y is motor 2.
    for (int i = 0; i < 6; ++i) mc->axis[i].motor_num = static_cast<std::int16_t>(i + 1);
    ASSERT_EQ(mc_open_comm_pmac(&sys, GetParam().type, 0, 0), NO_ERROR);
    // Drops whatever the open reported, so a test that expects no messages judges its own calls
    // alone.
    msgs.clear();
  }
  void TearDown() override {
    // A test may have pointed an axis at a table on its own stack, which is gone by now, so the
    // pointers are cleared before anything else uses the record.
    for (mc_axis_t& a : mc->axis) a.move_table = nullptr;
    EXPECT_EQ(mc_close_comm_pmac(&sys, mc), NO_ERROR);
    McFamilyTest::TearDown();
  }
  // The board keeps the position in counts, in P167 for motor 1 and P367 for motor 3; the division
  // turns it into inches.
  static float board_position(int motor) {
    return static_cast<float>(sim_pmac::double_value(kBoard, 'P', 100 * motor + 67) /
                              kCountsPerInch);
  }
};

INSTANTIATE_TEST_SUITE_P(Families, PmacFamilyMoves, ::testing::ValuesIn(pmac_family_params()),
                         mc_family_name);

TEST_P(PmacFamilyMoves, XyMoveWaitsForBothAndGivesTheJoystickBack) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, MC_ALL_AXES), NO_ERROR);
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR) << msgs.text();
  // Y, the slower, sets the pace: its move and at most a few pauses after it.
  const std::int64_t waited = plat_monotonic_ns() - start;
  EXPECT_GE(waited, 2 * kMoveStepNs);
  // The motors need 0.3 s and 0.6 s. Run one after the other they would take 0.9 s, above this
  // limit of 0.7 s, so the bound also proves that they move together.
  EXPECT_LT(waited, 2 * kMoveStepNs + 100'000'000);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 151), 2);
  EXPECT_FLOAT_EQ(board_position(1), 0.5f);
  EXPECT_FLOAT_EQ(board_position(2), -0.25f);
  // Under the joystick the positions come from the board.
  float x = 0, y = 0;
  ASSERT_EQ(mc_get_x_pos(mc, &x), NO_ERROR);
  ASSERT_EQ(mc_get_y_pos(mc, &y), NO_ERROR);
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, -0.25f);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(PmacFamilyMoves, AdjustTakesUpBacklashWithTwoRelativeMoves) {
  // From 0 the axis first overshoots to 0.11 and then comes back by 0.01 to 0.1. The board
  // therefore ends at the target while its last relative distance is negative.
  ASSERT_EQ(mc_adjust_axis(mc, 0, 0.1, 0.01, 1), NO_ERROR) << msgs.text();
  EXPECT_NEAR(board_position(1), 0.1f, 1e-6);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 152), 0);  // relative mode
  // The last move was the take-up back by the backlash.
  EXPECT_NEAR(sim_pmac::double_value(kBoard, 'P', 150), -0.01 * kCountsPerInch, 1e-6);
  EXPECT_GE(plat_monotonic_ns(), 2 * kMoveStepNs);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(PmacFamilyMoves, AnAbortStopsEveryMotorOnTheBoard) {
  // One minute is far longer than the wait lasts, so motor 3 can only have stopped because of the
  // abort.
  sim_pmac::motor_move_ns(kBoard, 3, 60'000'000'000);
  // FLT_MAX leaves an axis where it is; only index 2, motor 3, gets a target.
  float targets[8] = {FLT_MAX, FLT_MAX, 0.25f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  ASSERT_EQ(mc_points(mc, targets), NO_ERROR) << msgs.text();
  EXPECT_TRUE(sim_pmac::motor_moving(kBoard, 3));
  // Set after the move has started, so that the abort falls into the wait and not into mc_points.
  g_abort_from = 3;
  EXPECT_EQ(mc_wait_for_stop(mc, MC_ALL_AXES), ERR_TALLSHIP_ABORTED);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 3));
  // One command character goes to the board as a whole, not one stop for each motor.
  EXPECT_EQ(sim_pmac::commands(kBoard), std::vector<std::string>{"\x01"});
  EXPECT_EQ(sim_pmac::program(kBoard).actions, std::vector<int>{6});
}

TEST_P(PmacFamilyMoves, TheKillSwitchEndsTheWait) {
  sim_pmac::motor_move_ns(kBoard, 1, 60'000'000'000);
  float targets[8] = {0.25f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  ASSERT_EQ(mc_points(mc, targets), NO_ERROR) << msgs.text();
  // The switch is thrown while the move runs, before the wait begins; the wait has to notice it
  // and leave the stop in the record's state.
  sim_pmac::kill_switch(kBoard);
  EXPECT_EQ(mc_wait_for_stop(mc, MC_ALL_AXES), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc->mcState, MC_STATE_ESTOP);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 1));
}

TEST_P(PmacFamilyMoves, AFailedQueuedMoveCancelsTheOthersBeforeTheyStart) {
  // Y's move table ends at 0.1: 0.5 cannot be looked up.
  mc_coord_pair_t pairs[2] = {{-0.1f, -0.1f}, {0.1f, 0.1f}};
  mc_coord_table_t table{2, 2, pairs};
  // Only Y gets the table. X is accepted first and Y then fails, so the move already queued for X
  // has to be withdrawn.
  mc->axis[1].move_table = &table;
  mc->axis[0].mode = 1;
  mc->axis[1].mode = 1;
  float targets[8] = {0.5f, 0.5f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  EXPECT_EQ(mc_points(mc, targets), ERR_MC_RANGE);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 1));
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 28), 0);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 163), 0);
  // Lets motor 1's full move time pass: had X been started after all, it would now stand at 0.5
  // and not at 0.
  plat_clock_advance_ns(kMoveStepNs);
  EXPECT_FLOAT_EQ(board_position(1), 0.0f);
  EXPECT_EQ(msgs.text(), "mc_move_pmac() failed - ERR_MC_RANGE\nmc_points: ERR_MC_RANGE\n");
}

}  // namespace
