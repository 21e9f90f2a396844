// The generic moves, joystick and report stacks and user zeros on the BREL family itself, over
// the simulated controller on a pseudo-terminal: the stage of the shared family fixture, each
// move taking time on the platform clock.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_moves.h"
#include "motion/mc_status.h"
#include "motion/mc_zeros.h"
#include "platform/plat_clock.h"
#include "sim/serial/brel_controller.h"

namespace {

// Nanoseconds, so 0.3 s. SetUp gives it to the simulated controller as the duration of each move,
// and the timing checks below are multiples of it; a test that needs a move still running raises
// the duration to 60 s.
constexpr std::int64_t kMoveNs = 300'000'000;

// Null until install_sim_brel has run. SetUp asks it for its port path right after the base SetUp,
// so the controller must exist by then.
std::unique_ptr<BrelController> g_ctl;

void install_sim_brel() { g_ctl = std::make_unique<BrelController>(); }
// The recorded violations have to be read before reset() destroys the controller. One entry is
// enough to fail the test, whatever its own checks found.
void uninstall_sim_brel() {
  mc_reset_controller(nullptr, nullptr);
  EXPECT_EQ(g_ctl->violations(), std::vector<std::string>{});
  g_ctl.reset();
}

// The port name here is not the one the tests talk to: SetUp opens the path of the simulated
// controller's pseudo-terminal.
std::vector<mc_family_param_t> brel_family_params() {
  return {{"SimulatedBrel", "COM1", MC_CONTROLLER_BREL, install_sim_brel, uninstall_sim_brel}};
}

// Zero means no abort, though calls are still counted. With 3, the third call counted since SetUp
// and every later one report an abort.
int g_abort_from = 0;
int g_abort_calls = 0;
int abort_from_nth(void*) { return ++g_abort_calls >= g_abort_from && g_abort_from > 0; }

class BrelFamily : public McFamilyTest {
 protected:
  // The base fixture goes first, since sys, mc and msgs are used here. Both abort counters are
  // cleared before the hook goes in, so a threshold left by an earlier test cannot abort the
  // opening.
  void SetUp() override {
    McFamilyTest::SetUp();
    g_abort_from = 0;
    g_abort_calls = 0;
    u_host_hooks.abort_check = abort_from_nth;
    // Opened as a host opens it: the port registered as the motion device.
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    ASSERT_EQ(mc_open(&sys, g_ctl->path().c_str(), 0, 0), NO_ERROR);
    // The state is copied, changed and written back whole, so fields not named here keep the
    // values they had after mc_open.
    BrelState s = g_ctl->state();
    for (std::uint16_t& h : s.homeState) h = 1;
    for (int i = 0; i < 6; ++i) mc->axis[i].home_type = 1;
    s.fwMajor = 2;
    s.fwMinor = 3;
    s.moveNs = kMoveNs;
    g_ctl->set_state(s);
    msgs.clear();
  }
  void TearDown() override {
    // A test may have hung a table from its own stack frame on an axis. That frame is gone by now,
    // so the pointers are dropped before anything else uses the axes.
    for (mc_axis_t& a : mc->axis) a.move_table = nullptr;
    mc_reset_controller(&sys, mc);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    McFamilyTest::TearDown();
  }
  // Returns the received frames in order, without their last two characters; an empty code selects
  // all of them. A blank before the ending stays, which is why a command without a value reads "ST
  // 6 ".
  std::vector<std::string> frames(const std::string& code = "") const {
    std::vector<std::string> out;
    for (const BrelCommand& c : g_ctl->commands()) {
      if (code.empty() || c.code == code) out.push_back(c.frame.substr(0, c.frame.size() - 2));
    }
    return out;
  }
  static std::int32_t position(int axis) { return g_ctl->state().position[axis]; }
};

INSTANTIATE_TEST_SUITE_P(Families, BrelFamily, ::testing::ValuesIn(brel_family_params()),
                         mc_family_name);

TEST_P(BrelFamily, XyMoveWaitsForTheControllerAndGivesTheJoystickBack) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, MC_ALL_AXES), NO_ERROR);
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR) << msgs.text();
  const std::int64_t waited = plat_monotonic_ns() - start;
  EXPECT_GE(waited, kMoveNs);
  EXPECT_LT(waited, kMoveNs + 500'000'000);
  EXPECT_EQ(position(0), 10000);
  EXPECT_EQ(position(1), -5000);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_TRUE(g_ctl->state().joystick[0]);
  // The moves went in absolute mode with the joystick off.
  const std::vector<std::string> moves = frames("MV");
  EXPECT_EQ(moves, (std::vector<std::string>{"MV 0 10000", "MV 1 -5000"}));
  EXPECT_EQ(g_ctl->state().mode[0], 1);
  EXPECT_EQ(msgs.text(), "");
}

// The distance 0.1 is 2000 counts and the backlash 0.01 is 200. The axis overshoots to 2200 and
// comes back 200, ending at 2000. The second move may start only after the first has finished,
// hence at least twice the move time.
TEST_P(BrelFamily, AdjustTakesUpBacklashWithTwoRelativeMoves) {
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_adjust_axis(mc, 0, 0.1, 0.01, 1), NO_ERROR) << msgs.text();
  EXPECT_EQ(frames("MV"), (std::vector<std::string>{"MV 0 2200", "MV 0 -200"}));
  EXPECT_EQ(position(0), 2000);
  EXPECT_EQ(g_ctl->state().mode[0], 0);
  EXPECT_GE(plat_monotonic_ns() - start, 2 * kMoveNs);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(BrelFamily, AnAbortStopsEveryAxis) {
  BrelState s = g_ctl->state();
  s.moveNs = 60'000'000'000;
  g_ctl->set_state(s);
  // FLT_MAX marks an axis that is to stay where it is, so only axis 2 moves.
  float targets[8] = {FLT_MAX, FLT_MAX, 0.25f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  ASSERT_EQ(mc_points(mc, targets), NO_ERROR) << msgs.text();
  const std::int64_t start = plat_monotonic_ns();
  // Set only once the move has been started, so the abort strikes during the wait. The stop is
  // then one frame for axis 6, one past the last axis, instead of a frame per axis.
  g_abort_from = 3;
  EXPECT_EQ(mc_wait_for_stop(mc, MC_ALL_AXES), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(frames("ST"), std::vector<std::string>{"ST 6 "});
  EXPECT_EQ(g_ctl->state().status[2], 2);
  EXPECT_LT(plat_monotonic_ns() - start, 10'000'000'000);
}

TEST_P(BrelFamily, TheKillSwitchEndsTheWaitAndRefusesWhatFollows) {
  BrelState s = g_ctl->state();
  s.moveNs = 60'000'000'000;
  g_ctl->set_state(s);
  float targets[8] = {0.25f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  ASSERT_EQ(mc_points(mc, targets), NO_ERROR) << msgs.text();
  g_ctl->kill_switch();
  EXPECT_EQ(mc_wait_for_stop(mc, MC_ALL_AXES), ERR_MC_KILL_SWITCH);
  // The emergency-stop line came ahead of the status request's acknowledgement.
  EXPECT_EQ(mc->mcState, MC_STATE_ESTOP);
  // An unchanged frame count shows that the later move is refused on the host's side, with nothing
  // sent to the controller.
  const std::size_t n = g_ctl->frames();
  EXPECT_EQ(mc_dispatch_table.move(mc, 0, 0.0f), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(g_ctl->frames(), n);
}

TEST_P(BrelFamily, AFailedLookupMovesNothing) {
  // The table's values run from -0.1 to 0.1, so the target 0.5 on axis 1 falls outside and the
  // lookup fails with a range error before any MV is sent.
  mc_coord_pair_t pairs[2] = {{-0.1f, -0.1f}, {0.1f, 0.1f}};
  mc_coord_table_t table{2, 2, pairs};
  mc->axis[1].move_table = &table;
  mc->axis[0].mode = 1;
  mc->axis[1].mode = 1;
  float targets[8] = {FLT_MAX, 0.5f, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  EXPECT_EQ(mc_points(mc, targets), ERR_MC_RANGE);
  EXPECT_EQ(frames("MV"), std::vector<std::string>{});
  EXPECT_EQ(g_ctl->state().moves, 0);
}

TEST_P(BrelFamily, JoystickStackSwitchesTheControllerOffAndBackPerAxis) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, 0), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, 2), NO_ERROR);
  ASSERT_EQ(mc_push_joystick(mc, 0), NO_ERROR) << msgs.text();
  BrelState s = g_ctl->state();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(s.joystick[i]) << i;
  EXPECT_EQ(mc->joystick_mask, 0);
  ASSERT_EQ(mc_push_pos_report(mc, 1), NO_ERROR) << msgs.text();
  EXPECT_TRUE(g_ctl->state().posReport);

  ASSERT_EQ(mc_pop_pos_report(mc), NO_ERROR);
  EXPECT_FALSE(g_ctl->state().posReport);
  ASSERT_EQ(mc_pop_joystick(mc), NO_ERROR);
  // Read again after the pop: this copy is written back below with the stuck flag added. The
  // earlier copy, with all joysticks off, would undo what the pop restored.
  s = g_ctl->state();
  EXPECT_TRUE(s.joystick[0]);
  EXPECT_FALSE(s.joystick[1]);
  EXPECT_TRUE(s.joystick[2]);
  // Bits 0 and 2, the two axes enabled at the start. An index of -1 means an empty stack.
  EXPECT_EQ(mc->joystick_mask, 0x05);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);

  // A joystick that does not let go: the push fails and pushes nothing.
  s.joystickStuck[2] = true;
  g_ctl->set_state(s);
  EXPECT_EQ(mc_push_joystick(mc, 0), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->axis[2].joy_on, 1);
}

TEST_P(BrelFamily, FocusZeroMakesTheControllersZPositionReadZero) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, MC_ALL_AXES), NO_ERROR);
  BrelState s = g_ctl->state();
  s.position[2] = 12345;
  g_ctl->set_state(s);
  mc->axis[2].zero = 0.125f;
  ASSERT_EQ(mc_set_focus_zero(mc), NO_ERROR) << msgs.text();
  // 12345 counts are 0.61725 inches; less the 0.125 already held as the axis zero, the user zero
  // is 0.49225.
  EXPECT_FLOAT_EQ(mc_get_focus_user_zero(mc), 12345 / kCountsPerInch - 0.125);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_TRUE(g_ctl->state().joystick[2]);
  // Starts away from zero so that a call which leaves it unwritten fails the check.
  float z = 1.0f;
  ASSERT_EQ(mc_get_z_pos(mc, &z), NO_ERROR);
  EXPECT_NEAR(z, 0.0f, 1e-6);

  // A move to the user's 0.1 goes to the zero plus 0.1 on the controller.
  ASSERT_EQ(mc_move_axis_abs(mc, 2, 0, 0.1, 1), NO_ERROR) << msgs.text();
  // 0.1 inch is 2000 counts, so the target is 14345; one count is allowed for rounding.
  EXPECT_NEAR(position(2), 12345 + 0.1 * kCountsPerInch, 1);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(BrelFamily, HomingTheStageHomesEachAxisOnTheController) {
  mc->axis[0].home_found = 0;
  ASSERT_EQ(mc_home_stage(mc), NO_ERROR) << msgs.text();
  std::vector<std::string> fh = frames("FH");
  EXPECT_EQ(fh, (std::vector<std::string>{"FH 0 ", "FH 1 ", "FH 5 "}));  // X, Y and theta
  EXPECT_EQ(mc->axis[0].home_found, 1);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);
}

TEST_P(BrelFamily, TiltZeroTakesRollAndPitchFromTheController) {
  BrelState s = g_ctl->state();
  s.position[3] = 450;   // 45 degrees
  s.position[4] = -100;  // -10 degrees
  g_ctl->set_state(s);
  ASSERT_EQ(mc_set_tilt_zero(mc), NO_ERROR) << msgs.text();
  // Ten counts make a degree here, and axis 3 is pitch while axis 4 is roll. The controller's own
  // position stays at 450; the pitch reads zero because the user zero is taken off.
  EXPECT_FLOAT_EQ(mc_get_pitch_user_zero(mc), 45.0f);
  EXPECT_FLOAT_EQ(mc_get_roll_user_zero(mc), -10.0f);
  float pitch = 1.0f;
  ASSERT_EQ(mc_get_pos(mc, 3, &pitch), NO_ERROR);
  EXPECT_NEAR(pitch, 0.0f, 1e-6);
  ASSERT_EQ(mc_unset_tilt_zero(mc), NO_ERROR);
  EXPECT_FALSE(mc_pitch_user_zero_is_set(mc));
  EXPECT_FALSE(mc_roll_user_zero_is_set(mc));
  EXPECT_EQ(msgs.text(), "");
}

// The smart Z home of a system whose Z is homed against its limit: the move runs on the
// platform clock, the second status poll a second later finds Z at its limit, and ZH takes it
// to the limit's count (travel 56.584576 at 20000 counts per inch: 44554 counts below the
// middle).
TEST_P(BrelFamily, SmartZHomeRunsToTheLimitOnTheControllersClock) {
  BrelState s = g_ctl->state();
  s.moveEndStatus[2] = 3;
  s.moveEndError[2] = 18;
  g_ctl->set_state(s);
  sys.sysType = static_cast<SYS_TYPE>(4);
  sys.serialNumber = 50500;
  mc->axis[2].home_type = 5;
  mc->axis[2].home_found = 0;
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_smart_z_home(&sys, mc), NO_ERROR) << msgs.text();
  // The match is exact: one poll at once and one a second later, with no other wait on the way.
  EXPECT_EQ(plat_monotonic_ns() - start, 1'000'000'000);
  s = g_ctl->state();
  EXPECT_EQ(s.zHomes, 1);
  EXPECT_EQ(s.zHomeTarget, 8344053);
  EXPECT_EQ(s.position[2], 8344053);
  EXPECT_EQ(mc->axis[2].home_found, 1);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);
}

}  // namespace
