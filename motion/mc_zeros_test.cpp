/*
 * Runs the user zero, homing and smart Z home routines against a recorder that stands in for the
 * controller, and compares error codes, record fields, messages and the exact list of slot calls.
 * Most tests go through a fixture whose record is altered by a table of cases, called on, checked
 * and put back before the next case. A transcript entry such as "17(2)" is a dispatch slot with
 * its arguments, so the strings pin the order of controller traffic as well as its content. The
 * closed loop tests without a motion record use a simulated CAN bus instead, and the last test
 * follows the focus zero through the whole of mc_setup. Transcript, messages and recorder settings
 * are shared state, so each check has to empty or reset what the next one reads.
 */
#include "motion/mc_zeros.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/can/sleep_mode.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_moves.h"
#include "motion/mc_records_testing.h"
#include "motion/mc_status.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_dispatch_testing.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"

namespace {

// The transcript since the last call without the family queries (slot 27) that every controller
// check makes, and the transcript emptied.
std::string take_calls() {
  std::string out;
  for (const std::string& call : mc_rec.calls) {
    if (call == "27") continue;
    // The separator goes in front of every entry but the first, so the result has no trailing
    // space and can be compared whole.
    out += out.empty() ? "" : " ";
    out += call;
  }
  // Dropped entries go too: the next call starts from an empty transcript, so a test that does not
  // want set-up traffic in its comparison must empty it beforehand.
  mc_rec.calls.clear();
  return out;
}

// The fixture's stage (X, Y, Z, P, R, T on axes 0 to 5, all active and homed) with a home
// method on every axis.
class Zeros : public McFamilyTest {
 protected:
  // The base set-up has to run first because it provides the record behind mc. Home type 1 gets
  // past the setters' test for type 0, and since it is not 5 the smart Z home leaves the position
  // instrument alone.
  void SetUp() override {
    McFamilyTest::SetUp();
    for (int i = 0; i < 6; ++i) mc->axis[i].home_type = 1;
  }

  // Puts back a copy of the record taken before a case, keeping the stacks the record owns now.
  void restore(const mc_info_t& saved) {
    // The saved copy is shallow, so its stack pointers are those from before the case. Assigning
    // it whole would bring back old pointers and sizes in place of the ones the record owns now,
    // hence these four fields are carried across the assignment.
    char* joystick_stack = mc->joystick_stack;
    const std::int32_t joystick_size = mc->joystick_size;
    char* pos_report_stack = mc->pos_report_stack;
    const std::int32_t pos_report_size = mc->pos_report_size;
    *mc = saved;
    mc->joystick_stack = joystick_stack;
    mc->joystick_size = joystick_size;
    mc->pos_report_stack = pos_report_stack;
    mc->pos_report_size = pos_report_size;
  }
};

// Each TEST_P of this fixture runs once per parameter, so one expected transcript has to hold for
// every controller family in the list.
INSTANTIATE_TEST_SUITE_P(Families, Zeros, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

// ---- reading, setting and clearing ----

TEST_P(Zeros, ReadersAnswerOnlyForAnActiveAxis) {
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    // Multiples of 1/8 are exact in a float, so the readers can be compared with EXPECT_EQ. Axis 0
    // holds 0.125, Z on axis 2 holds 0.375, pitch on axis 3 holds 0.5 and roll on axis 4 holds
    // 0.625.
    mc->axis[i].user_zero = 0.125f * static_cast<float>(i + 1);
    mc->axis[i].user_zero_set = 1;
  }
  // Axis 1 keeps its stored 0.25 and its set flag, so a 0 from the readers can come only from the
  // active test.
  mc->axis[1].active = 0;
  EXPECT_EQ(mc_get_user_zero(mc, 0), 0.125f);
  EXPECT_TRUE(mc_user_zero_is_set(mc, 0));
  // An inactive axis reads 0 whatever its field holds, as do axes 6 and 7 and index 8.
  for (std::uint16_t axis : {1, 6, 7, 8, 0xFFFF}) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(mc_get_user_zero(mc, axis), 0.0f);
    EXPECT_FALSE(mc_user_zero_is_set(mc, axis));
  }
  EXPECT_EQ(mc_get_focus_user_zero(mc), 0.375f);
  EXPECT_EQ(mc_get_pitch_user_zero(mc), 0.5f);
  EXPECT_EQ(mc_get_roll_user_zero(mc), 0.625f);
  EXPECT_TRUE(mc_focus_user_zero_is_set(mc));
  EXPECT_TRUE(mc_pitch_user_zero_is_set(mc));
  EXPECT_TRUE(mc_roll_user_zero_is_set(mc));
  // A missing role becomes an index beyond the eight axes and so reads 0. Axis 4 loses its flag
  // but keeps 0.625, which shows that the flag, not the value, answers whether a zero is set.
  mc->pitch_axis = MC_AXIS_NOT_FOUND;
  mc->axis[4].user_zero_set = 0;
  EXPECT_EQ(mc_get_pitch_user_zero(mc), 0.0f);
  EXPECT_FALSE(mc_pitch_user_zero_is_set(mc));
  EXPECT_FALSE(mc_roll_user_zero_is_set(mc));
  // Reading a user zero is a matter of the record alone and costs no controller traffic.
  EXPECT_EQ(take_calls(), "");
}

// A null record is no record: the readers answer 0 and false, the setters ERR_MC_NOT_AVAIL.
TEST_P(Zeros, NullRecordIsRefusedByEveryRoutine) {
  // The role readers must survive null as well: the role lookup answers MC_AXIS_NOT_FOUND without
  // touching the record, and the axis lookup then tests the pointer before the index.
  EXPECT_EQ(mc_get_user_zero(nullptr, 0), 0.0f);
  EXPECT_EQ(mc_get_focus_user_zero(nullptr), 0.0f);
  EXPECT_EQ(mc_get_pitch_user_zero(nullptr), 0.0f);
  EXPECT_EQ(mc_get_roll_user_zero(nullptr), 0.0f);
  EXPECT_FALSE(mc_user_zero_is_set(nullptr, 0));
  EXPECT_FALSE(mc_focus_user_zero_is_set(nullptr));
  EXPECT_FALSE(mc_pitch_user_zero_is_set(nullptr));
  EXPECT_FALSE(mc_roll_user_zero_is_set(nullptr));
  // The focus setters turn a null record into an axis index that does not exist, yet they still
  // answer ERR_MC_NOT_AVAIL, because the null test precedes the index test in the routine they
  // call.
  const std::function<err_code_t()> calls[] = {
      [] { return mc_set_user_zero(nullptr, 0, 1.0f); },
      [] { return mc_set_focus_user_zero(nullptr, 1.0f); },
      [] { return mc_set_tilt_zero_to(nullptr, 1.0f, 1.0f); },
      [] { return mc_unset_user_zero(nullptr, 0); },
      [] { return mc_unset_focus_zero(nullptr); },
      [] { return mc_unset_tilt_zero(nullptr); },
      [] { return mc_set_focus_zero(nullptr); },
      [] { return mc_home_stage(nullptr); },
      [] { return mc_home_tilt(nullptr); },
      [] { return mc_home_all(nullptr, 1); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i](), ERR_MC_NOT_AVAIL);
  }
  EXPECT_FALSE(mc_all_homed(nullptr));
  EXPECT_EQ(msgs.take(), "");
  // This routine stands apart from the table because it reports every failure in a closing
  // message, where the others stay silent on null.
  EXPECT_EQ(mc_set_tilt_zero(nullptr), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(msgs.take(), "mc_set_tilt_zero failed: ERR_MC_NOT_AVAIL\n");
  EXPECT_EQ(take_calls(), "");
}

// Cases with two faults show which check wins. Unsetting asks only for a valid, active axis, so an
// axis that has no home or has not been homed can still be cleared, and the two expected codes
// differ there.
TEST_P(Zeros, SetAndUnsetCheckTheAxisInOrderWithoutAMessage) {
  struct {
    const char* what;
    std::uint16_t axis;
    std::function<void(mc_axis_t&)> setup;
    err_code_t set;
    err_code_t unset;
  } cases[] = {
      {"set", 2, nullptr, NO_ERROR, NO_ERROR},
      {"index 8", 8, nullptr, ERR_MC_INVALID_AXIS, ERR_MC_INVALID_AXIS},
      {"index 0xFFFF", MC_AXIS_NOT_FOUND, nullptr, ERR_MC_INVALID_AXIS, ERR_MC_INVALID_AXIS},
      {"inactive before no home", 2,
       [](mc_axis_t& a) {
         a.active = 0;
         a.home_type = 0;
       },
       ERR_MC_AXIS_INACTIVE, ERR_MC_AXIS_INACTIVE},
      {"no home before not homed", 2,
       [](mc_axis_t& a) {
         a.home_type = 0;
         a.home_found = 0;
       },
       ERR_MC_NO_HOME, NO_ERROR},
      {"not homed", 2, [](mc_axis_t& a) { a.home_found = 0; }, ERR_MC_AXIS_NOT_HOMED, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_axis_t saved = mc->axis[2];
    // A value of 0.75 with the flag down marks the axis as untouched: a refused set must leave
    // exactly this pair, and an accepted one must give -0.5 and 1.
    mc->axis[2].user_zero = 0.75f;
    mc->axis[2].user_zero_set = 0;
    // A case built with nullptr holds an empty std::function, and calling one throws, hence the
    // test.
    if (c.setup) c.setup(mc->axis[2]);
    EXPECT_EQ(mc_set_user_zero(mc, c.axis, -0.5f), c.set);
    EXPECT_EQ(mc->axis[2].user_zero, c.set == NO_ERROR ? -0.5f : 0.75f);
    EXPECT_EQ(mc->axis[2].user_zero_set, c.set == NO_ERROR ? 1 : 0);
    // The flag is raised by hand because the set above may have been refused; otherwise a flag of
    // 0 after the unset would prove nothing.
    mc->axis[2].user_zero_set = 1;
    EXPECT_EQ(mc_unset_user_zero(mc, c.axis), c.unset);
    if (c.unset == NO_ERROR) {
      EXPECT_EQ(mc->axis[2].user_zero, 0.0f);
      EXPECT_EQ(mc->axis[2].user_zero_set, 0);
    } else {
      // The refused index 8 or 0xFFFF must not spill over onto axis 2, and an inactive axis 2
      // keeps its flag.
      EXPECT_EQ(mc->axis[2].user_zero_set, 1);
    }
    mc->axis[2] = saved;
  }
  // The focus routines act on the Z role.
  mc->z_axis = 1;
  // With the Z role moved from axis 2 to axis 1, a routine with a fixed index would write to the
  // wrong axis and fail here.
  EXPECT_EQ(mc_set_focus_user_zero(mc, 0.25f), NO_ERROR);
  EXPECT_EQ(mc->axis[1].user_zero, 0.25f);
  EXPECT_EQ(mc_unset_focus_zero(mc), NO_ERROR);
  EXPECT_EQ(mc->axis[1].user_zero_set, 0);
  mc->z_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_set_focus_user_zero(mc, 0.25f), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_unset_focus_zero(mc), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(take_calls(), "");
}

// The checks go level by level over both axes, existence, active, home type, homed, so a pitch
// that is both inactive and without a home reports inactive. The message names both axes whichever
// one is at fault.
TEST_P(Zeros, TiltZeroToChecksBothAxesBeforeSettingEither) {
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    err_code_t result;
    const char* message;
  } cases[] = {
      {"no roll", [](mc_info_t& m) { m.roll_axis = MC_AXIS_NOT_FOUND; }, ERR_MC_INVALID_AXIS,
       "does not exist"},
      {"pitch at 8", [](mc_info_t& m) { m.pitch_axis = 8; }, ERR_MC_INVALID_AXIS, "does not exist"},
      {"roll inactive", [](mc_info_t& m) { m.axis[4].active = 0; }, ERR_MC_AXIS_INACTIVE,
       "does is not active"},
      {"pitch inactive and without home",
       [](mc_info_t& m) {
         m.axis[3].active = 0;
         m.axis[3].home_type = 0;
       },
       ERR_MC_AXIS_INACTIVE, "does is not active"},
      {"roll without home", [](mc_info_t& m) { m.axis[4].home_type = 0; }, ERR_MC_NO_HOME,
       "does not have a home"},
      {"pitch not homed", [](mc_info_t& m) { m.axis[3].home_found = 0; }, ERR_MC_AXIS_NOT_HOMED,
       "has not been homed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    c.setup(*mc);
    EXPECT_EQ(mc_set_tilt_zero_to(mc, 0.5f, -0.25f), c.result);
    EXPECT_EQ(msgs.take(),
              std::string("mc_set_tilt_zero_to: The Roll and/or Pitch axis ") + c.message + "\n");
    // A sum of 0 means that neither flag went up, so a fault in one axis also keeps the good axis
    // from being zeroed.
    EXPECT_EQ(mc->axis[3].user_zero_set + mc->axis[4].user_zero_set, 0);
    restore(saved);
  }
  // The first value is the pitch zero, the second the roll zero.
  EXPECT_EQ(mc_set_tilt_zero_to(mc, 0.5f, -0.25f), NO_ERROR);
  // The two values differ in size and sign, so swapped arguments would show up here.
  EXPECT_EQ(mc_get_pitch_user_zero(mc), 0.5f);
  EXPECT_EQ(mc_get_roll_user_zero(mc), -0.25f);
  EXPECT_TRUE(mc_pitch_user_zero_is_set(mc));
  EXPECT_TRUE(mc_roll_user_zero_is_set(mc));
  EXPECT_EQ(msgs.text(), "");
}

// Both axes must exist and be active before either is cleared. The existence test comes first, so
// a missing pitch hides an inactive roll, and the homed state is not looked at.
TEST_P(Zeros, UnsetTiltZeroClearsBothOrNeither) {
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    err_code_t result;
    const char* message;
  } cases[] = {
      {"both", nullptr, NO_ERROR, ""},
      {"not homed is no matter", [](mc_info_t& m) { m.axis[3].home_found = 0; }, NO_ERROR, ""},
      {"roll inactive", [](mc_info_t& m) { m.axis[4].active = 0; }, ERR_MC_AXIS_INACTIVE,
       "mc_unset_tilt_zero: The Roll and/or Pitch axis does is not active\n"},
      {"no pitch", [](mc_info_t& m) { m.pitch_axis = MC_AXIS_NOT_FOUND; }, ERR_MC_INVALID_AXIS,
       "mc_unset_tilt_zero: The Roll and/or Pitch axis does not exist\n"},
      {"no pitch, roll inactive",
       [](mc_info_t& m) {
         m.pitch_axis = MC_AXIS_NOT_FOUND;
         m.axis[4].active = 0;
       },
       ERR_MC_INVALID_AXIS, "mc_unset_tilt_zero: The Roll and/or Pitch axis does not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    // Both tilt axes start with a zero that is set, so a partly done clear would leave the two
    // flags unequal.
    for (int i : {3, 4}) {
      mc->axis[i].user_zero = 1.5f;
      mc->axis[i].user_zero_set = 1;
    }
    if (c.setup) c.setup(*mc);
    EXPECT_EQ(mc_unset_tilt_zero(mc), c.result);
    EXPECT_EQ(msgs.take(), c.message);
    // Despite its name this is the flag value expected afterwards: 0 when the call succeeded and
    // cleared the axes, 1 when it was refused and left them alone.
    const int cleared = c.result == NO_ERROR ? 0 : 1;
    EXPECT_EQ(mc->axis[3].user_zero_set, cleared);
    EXPECT_EQ(mc->axis[4].user_zero_set, cleared);
    EXPECT_EQ(mc->axis[4].user_zero, cleared ? 1.5f : 0.0f);
    restore(saved);
  }
}

// ---- zero at the current position ----

TEST_P(Zeros, FocusZeroChecksInOrder) {
  // Most cases carry a second fault that a later check would report, for example a kill switch
  // together with a missing Z role, so the code returned proves the order of the checks.
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    err_code_t result;
    const char* message;
  } cases[] = {
      {"kill switch first",
       [](mc_info_t& m) {
         m.mcState = MC_STATE_ESTOP;
         m.z_axis = MC_AXIS_NOT_FOUND;
       },
       ERR_MC_KILL_SWITCH, ""},
      {"no Z", [](mc_info_t& m) { m.z_axis = MC_AXIS_NOT_FOUND; }, ERR_MC_INVALID_AXIS, ""},
      {"Z inactive",
       [](mc_info_t& m) {
         m.axis[2].active = 0;
         m.axis[2].home_type = 0;
       },
       ERR_MC_AXIS_INACTIVE, ""},
      {"no home",
       [](mc_info_t& m) {
         m.axis[2].home_type = 0;
         m.axis[2].home_found = 0;
       },
       ERR_MC_NO_HOME, "mc_set_focus_zero: Z axis does not have a home\n"},
      {"not homed", [](mc_info_t& m) { m.axis[2].home_found = 0; }, ERR_MC_AXIS_NOT_HOMED,
       "mc_set_focus_zero: Z has not found home\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    // The old zero has to survive every refusal, since all the checks run before the step that
    // clears it.
    mc->axis[2].user_zero = 0.5f;
    c.setup(*mc);
    EXPECT_EQ(mc_set_focus_zero(mc), c.result);
    EXPECT_EQ(msgs.take(), c.message);
    EXPECT_EQ(mc->axis[2].user_zero, 0.5f);
    // No slot call at all means that the joystick was not taken away either.
    EXPECT_EQ(take_calls(), "");
    restore(saved);
  }
}

// The joystick is on every axis, so the push and pop show in the transcript.
void joystick_on_all(mc_info_t* mc) {
  // A failed ASSERT in a helper leaves only the helper, not the test that called it. The calls are
  // cleared so that switching the joystick on does not show in the test's transcript.
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, MC_ALL_AXES), NO_ERROR);
  mc_rec.calls.clear();
}

// The read converts 12345 counts and takes off the axis's own zero of 0.125: at 20000 counts per
// inch, 0.61725 - 0.125 = 0.49225. The old user zero of 0.5 is cleared before the read, otherwise
// it would be part of the new one.
TEST_P(Zeros, FocusZeroMakesTheCurrentZPositionReadZero) {
  joystick_on_all(mc);
  mc->axis[2].zero = 0.125f;
  mc->axis[2].user_zero = 0.5f;  // an old zero is not part of the reading
  mc_rec.ipos[2] = 12345;
  ASSERT_EQ(mc_set_focus_zero(mc), NO_ERROR) << msgs.text();
  // Slot 9 takes the joystick away, slot 17 reads axis 2 and slot 8 gives the joystick back. The
  // order matters, as an operator could otherwise move Z during the read.
  EXPECT_EQ(take_calls(), "9(8) 17(2) 8(8)");
  EXPECT_FLOAT_EQ(mc_get_focus_user_zero(mc), 12345 / kCountsPerInch - 0.125);
  EXPECT_TRUE(mc_focus_user_zero_is_set(mc));
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  // An index of -1 is the empty joystick stack: the push has been matched by its pop.
  EXPECT_EQ(mc->joystick_index, -1);
  float z = 1.0f;
  // The output starts at 1.0, so a read that left it unwritten could not pass for a position of 0.
  ASSERT_EQ(mc_get_z_pos(mc, &z), NO_ERROR);
  EXPECT_NEAR(z, 0.0f, 1e-6);
  EXPECT_EQ(take_calls(), "17(2)");  // read again: the joystick is back on Z
  EXPECT_EQ(msgs.text(), "");
}

// The three failures leave different states. A failed or unusable read comes after the clearing,
// so the zero is 0 and the joystick is given back; a failed push comes before it, so the old zero
// stays and there is nothing to give back.
TEST_P(Zeros, FailedZReadLeavesTheZeroClearedAndTheJoystickGivenBack) {
  joystick_on_all(mc);
  mc->axis[2].user_zero = 0.5f;
  mc_rec_fail_next(17, ERR_MC_COMM);
  EXPECT_EQ(mc_set_focus_zero(mc), ERR_MC_COMM);
  EXPECT_EQ(take_calls(), "9(8) 17(2) 8(8)");
  EXPECT_EQ(mc->axis[2].user_zero, 0.0f);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  EXPECT_EQ(mc->joystick_index, -1);
  // The text comes from the position read itself; mc_set_focus_zero passes the code on without
  // adding a message of its own.
  EXPECT_EQ(msgs.take(), "mc_get_pos() failed: ERR_MC_COMM\n");

  // A count the axis cannot place is no position, and no zero.
  mc->axis[2].steps = 0;
  // With 0 steps the counts have no scale, so the read succeeds but yields FLT_MAX. zero_here
  // turns that into ERR_MC_GET_POS and does not store it as a zero.
  EXPECT_EQ(mc_set_focus_zero(mc), ERR_MC_GET_POS);
  EXPECT_EQ(take_calls(), "9(8) 17(2) 8(8)");
  EXPECT_EQ(mc->axis[2].user_zero, 0.0f);
  EXPECT_EQ(msgs.take(), "");
  // The scale is put back, so the failure that follows can come only from the joystick push.
  mc->axis[2].steps = 200;

  // A joystick that cannot be taken away is not given back, and nothing is read.
  mc->axis[2].user_zero = 0.5f;
  mc_rec_fail_next(9, ERR_MC_NAK);
  EXPECT_EQ(mc_set_focus_zero(mc), ERR_MC_NAK);
  EXPECT_EQ(take_calls(), "9(8)");
  // The early return on a failed push skips zero_here altogether, so 0.5 is still there, unlike
  // the 0 after the failed read above.
  EXPECT_EQ(mc->axis[2].user_zero, 0.5f);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(msgs.take(), "mc_push_joystick() failed - ERR_MC_NAK\n");
}

// Roll passes through all its checks before pitch is looked at, so a roll that is not homed is
// reported even when pitch has no home. A single missing axis is skipped; it is an error only when
// both are missing.
TEST_P(Zeros, TiltZeroChecksRollThenPitchWithItsOwnCodes) {
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    err_code_t result;
    const char* message;
  } cases[] = {
      {"kill switch", [](mc_info_t& m) { m.mcState = MC_STATE_ESTOP; }, ERR_MC_KILL_SWITCH, ""},
      {"neither axis",
       [](mc_info_t& m) {
         m.roll_axis = MC_AXIS_NOT_FOUND;
         m.pitch_axis = 8;
       },
       ERR_MC_INVALID_AXIS, ""},
      // The home type comes before the active flag, and gives the zero code.
      {"roll without home, inactive",
       [](mc_info_t& m) {
         m.axis[4].home_type = 0;
         m.axis[4].active = 0;
       },
       ERR_MC_SET_ZERO, "mc_set_tilt_zero: Roll axis does not have a home\n"},
      {"roll inactive", [](mc_info_t& m) { m.axis[4].active = 0; }, ERR_MC_AXIS_INACTIVE,
       "mc_set_tilt_zero: Roll axis is inactive\n"},
      {"roll not homed before pitch",
       [](mc_info_t& m) {
         m.axis[4].home_found = 0;
         m.axis[3].home_type = 0;
       },
       ERR_MC_AXIS_NOT_HOMED, "mc_set_tilt_zero: Roll has not found home\n"},
      {"pitch without home", [](mc_info_t& m) { m.axis[3].home_type = 0; }, ERR_MC_SET_ZERO,
       "mc_set_tilt_zero: Pitch axis does not have a home\n"},
      {"pitch inactive", [](mc_info_t& m) { m.axis[3].active = 0; }, ERR_MC_AXIS_INACTIVE,
       "mc_set_tilt_zero: Pitch axis is inactive\n"},
      {"pitch not homed", [](mc_info_t& m) { m.axis[3].home_found = 0; }, ERR_MC_AXIS_NOT_HOMED,
       "mc_set_tilt_zero: Pitch has not found home\n"},
      {"zero read fails", [](mc_info_t&) { mc_rec_fail_next(17, ERR_MC_COMM); }, ERR_MC_COMM,
       "mc_get_pos() failed: ERR_MC_COMM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    c.setup(*mc);
    EXPECT_EQ(mc_set_tilt_zero(mc), c.result);
    // Whatever the cause, and with or without a message from the check itself, the failure ends
    // with one summary line that names the code.
    EXPECT_EQ(msgs.take(),
              std::string(c.message) + "mc_set_tilt_zero failed: " + err_name(c.result) + "\n");
    // The case with a failed read does reach the controller, so its calls are dropped to keep them
    // out of the next case.
    mc_rec.calls.clear();
    restore(saved);
  }
  // The same roll without a home fails the zero-to routine with the no-home code.
  mc->axis[4].home_type = 0;
  // The two tilt routines answer the same fault differently: ERR_MC_NO_HOME here, ERR_MC_SET_ZERO
  // when zeroing at the current position. A caller that tests the code has to know which one it
  // called.
  EXPECT_EQ(mc_set_tilt_zero_to(mc, 0.0f, 0.0f), ERR_MC_NO_HOME);
  msgs.clear();
}

TEST_P(Zeros, TiltZeroZeroesRollThenPitch) {
  joystick_on_all(mc);
  // Tilt positions run at 10 counts per degree here, so 15 counts give a pitch zero of 1.5 and -25
  // counts give a roll zero of -2.5.
  mc_rec.ipos[3] = 15;  // 1.5 degrees
  mc_rec.ipos[4] = -25;
  ASSERT_EQ(mc_set_tilt_zero(mc), NO_ERROR) << msgs.text();
  // Roll on axis 4 is read before pitch on axis 3, and one push and pop spans both reads.
  EXPECT_EQ(take_calls(), "9(8) 17(4) 17(3) 8(8)");
  EXPECT_FLOAT_EQ(mc_get_pitch_user_zero(mc), 1.5f);
  EXPECT_FLOAT_EQ(mc_get_roll_user_zero(mc), -2.5f);
  float roll = 1.0f, pitch = 1.0f;
  ASSERT_EQ(mc_get_roll_pos(mc, &roll), NO_ERROR);
  ASSERT_EQ(mc_get_pitch_pos(mc, &pitch), NO_ERROR);
  EXPECT_NEAR(roll, 0.0f, 1e-6);
  EXPECT_NEAR(pitch, 0.0f, 1e-6);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(Zeros, TiltZeroOfAStageWithPitchAloneZeroesThePitch) {
  mc->axis[4].active = 0;
  mc->axis[4].user_zero = 3.0f;
  // Without the role, axis 4 is no longer roll. Its 3.0 must stay, which shows that the routine
  // goes by the roles and not by fixed axis numbers.
  mc->roll_axis = MC_AXIS_NOT_FOUND;
  mc_rec.ipos[3] = 40;
  ASSERT_EQ(mc_set_tilt_zero(mc), NO_ERROR) << msgs.text();
  EXPECT_EQ(take_calls(), "17(3)");  // the joystick was off: nothing to take or give back
  EXPECT_FLOAT_EQ(mc_get_pitch_user_zero(mc), 4.0f);
  EXPECT_EQ(mc->axis[4].user_zero, 3.0f);
}

// ---- group homing and the all-homed test ----

// An X, Y, Z, R, P stage: no theta, no upper A or B.
class GroupHoming : public Zeros {
 protected:
  // The record's home flags start at 0, so those raised after a call tell which axes the homing
  // slot was given.
  void SetUp() override {
    Zeros::SetUp();
    mc->axis[5].active = 0;
    // The role has to go as well as the active flag: the homing list is built from the roles and
    // does not look at whether an axis is active.
    mc->t_axis = MC_AXIS_NOT_FOUND;
    for (int i = 0; i < 6; ++i) mc->axis[i].home_found = 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Families, GroupHoming, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

// A missing role keeps its place as 65535, so the count is the length of the role list: X, Y and
// three absent roles give 5. The tilt list has roll before pitch, [4,3], while the full list ends
// with pitch before roll, 3,4. The flag 7 shows that the caller's value is passed on unchanged.
TEST_P(GroupHoming, EachRoutineHomesItsRolesThroughOneCall) {
  struct {
    const char* what;
    std::function<err_code_t()> call;
    const char* transcript;
    std::vector<int> homed;
  } cases[] = {
      {"stage", [&] { return mc_home_stage(mc); }, "33([0,1,65535,65535,65535],5,0)", {0, 1}},
      {"tilt", [&] { return mc_home_tilt(mc); }, "33([4,3],2,0)", {3, 4}},
      {"all",
       [&] { return mc_home_all(mc, 7); },
       "33([2,0,1,65535,65535,65535,3,4],8,7)",
       {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flags raised by the previous case are lowered, otherwise they would be counted as this
    // case's work.
    for (int i = 0; i < 5; ++i) mc->axis[i].home_found = 0;
    EXPECT_EQ(c.call(), NO_ERROR);
    EXPECT_EQ(take_calls(), c.transcript);
    std::vector<int> homed;
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      if (mc->axis[i].home_found != 0) homed.push_back(i);
    }
    EXPECT_EQ(homed, c.homed);
  }
  EXPECT_EQ(msgs.text(), "");
}

// The stage routine asks the controller check first and sends nothing after a stop. The tilt and
// full routines test only for a null record, so their call still goes out in the same state.
TEST_P(GroupHoming, OnlyTheStageHomingChecksTheControllerAndFailuresPassThrough) {
  mc->mcState = MC_STATE_ESTOP;
  EXPECT_EQ(mc_home_stage(mc), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(take_calls(), "");
  EXPECT_EQ(mc_home_tilt(mc), NO_ERROR);
  EXPECT_EQ(mc_home_all(mc, 0), NO_ERROR);
  EXPECT_EQ(take_calls(), "33([4,3],2,0) 33([2,0,1,65535,65535,65535,3,4],8,0)");
  mc->mcState = 0;
  // Three failures are queued, one for each of the calls below; each routine returns the slot's
  // code as it is and prints nothing.
  mc_rec_fail_next(33, ERR_MC_CANT_FIND_HOME, 3);
  EXPECT_EQ(mc_home_stage(mc), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(mc_home_tilt(mc), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(mc_home_all(mc, 0), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(msgs.text(), "");
}

// The answer is settled by the first axis that is not homed or cannot be read, so the transcript
// ends there: with Z on axis 2 not homed, axes 3 and 4 are not asked. With no active axis the
// answer is false, although no axis has failed.
TEST_P(GroupHoming, AllHomedAsksEveryActiveAxisInOrder) {
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    bool homed;
    const char* transcript;
  } cases[] = {
      {"all homed", nullptr, true, "25(0) 25(1) 25(2) 25(3) 25(4)"},
      {"Z not homed", [](mc_info_t&) { mc_rec.axis_home_state[2] = 0; }, false,
       "25(0) 25(1) 25(2)"},
      {"read fails", [](mc_info_t&) { mc_rec.call_results["25(1)"] = ERR_MC_COMM; }, false,
       "25(0) 25(1)"},
      {"inactive axes are not asked",
       [](mc_info_t& m) {
         m.axis[0].active = 0;
         m.axis[3].active = 0;
         // Axis 3 would answer not homed, so a true result proves that the inactive axis was left
         // out.
         mc_rec.axis_home_state[3] = 0;
       },
       true, "25(1) 25(2) 25(4)"},
      {"no active axis",
       [](mc_info_t& m) {
         for (mc_axis_t& a : m.axis) a.active = 0;
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    // restore() covers the motion record only, so the recorder's default state, its states per
    // axis and its forced results have to be reset here for every case.
    mc_rec.home_state = 1;
    mc_rec.axis_home_state.clear();
    mc_rec.call_results.clear();
    if (c.setup) c.setup(*mc);
    EXPECT_EQ(mc_all_homed(mc), c.homed);
    EXPECT_EQ(take_calls(), c.transcript);
    restore(saved);
  }
}

// ---- smart Z home ----

class SmartZHome : public Zeros {
 protected:
  void SetUp() override {
    Zeros::SetUp();
    // The number turns up as the argument in "20(123456)", which shows that slot 20 is given the
    // serial number and not an axis.
    sys.serialNumber = 123456;
    set_block(&sys.posInstr);
  }
  // The recording reader is taken out before the base tear-down, and the reader table goes back to
  // its defaults so that later tests do not inherit this one's instrument.
  void TearDown() override {
    pi_rec_uninstall();
    EXPECT_EQ(pi_rec.violations, std::vector<std::string>{});
    pi_reader_table = pi_reader_defaults;
    Zeros::TearDown();
  }

  static void set_block(pi_runtime_t* rt) {
    *rt = pi_runtime_t{
        PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT, PI_AIR_INDEX_DEFAULT, 1, 0, 0, 0, 0};
  }

  // Z homed by encoder with a position instrument of the recording reader (millimetres,
  // zeroed at its initialisation), ready and reading `mm` next, and the encoded radius scale on.
  void instrument_reads(double mm) {
    // These three settings are the conditions for zeroing Z on the instrument, and all must hold;
    // the cases below undo them one at a time.
    mc->axis[2].home_type = 5;
    sys.posInstrType = POS_METRONICS;
    sys.encodedRadiusScale.mode = 1;
    // The recorder goes in before the instrument is initialised, since initialisation takes a
    // reading. That first reading is 0 mm and becomes the reference; the one queued after it is
    // what the home will see, measured from there.
    pi_rec_install(POS_METRONICS);
    pi_rec_read_mm(0.0);
    ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
    pi_rec_read_mm(mm);
    // The calls made by the initialisation are dropped, so the transcript shows only what the home
    // itself reads.
    pi_rec.calls.clear();
  }
};

INSTANTIATE_TEST_SUITE_P(Families, SmartZHome, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

// Listed types go to slot 20 whether Z is homed or not, and type 17 goes to slot 21 even when it
// is. Any other type searches with slot 21 when Z is not homed and otherwise zeroes the focus, a
// read through slot 17. Types 3, 8, 10, 14, 18, 24, 26 and 36 sit just outside the listed ranges
// and catch a range that is one too wide.
TEST_P(SmartZHome, TheSystemTypePicksTheHomingMethod) {
  struct {
    int type;
    bool found;
    const char* transcript;
  } cases[] = {
      {4, false, "20(123456)"},  {5, true, "20(123456)"},   {13, false, "20(123456)"},
      {19, true, "20(123456)"},  {23, false, "20(123456)"}, {27, true, "20(123456)"},
      {31, false, "20(123456)"}, {35, true, "20(123456)"},  {17, false, "21(2)"},
      {17, true, "21(2)"},       {0, false, "21(2)"},       {0, true, "17(2)"},
      {3, true, "17(2)"},        {8, false, "21(2)"},       {10, true, "17(2)"},
      {14, false, "21(2)"},      {18, true, "17(2)"},       {24, false, "21(2)"},
      {26, true, "17(2)"},       {36, false, "21(2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << (c.found ? " found" : ""));
    sys.sysType = static_cast<SYS_TYPE>(c.type);
    mc->axis[2].home_found = c.found ? 1 : 0;
    // The last count and the user zero are set afresh for every type, so no case depends on what
    // the one before it left.
    mc->axis[2].last_counts = MC_NO_POSITION;
    mc->axis[2].user_zero = 0.5f;
    // At 20000 counts per inch 3000 counts are 0.15 inch, the user zero expected when the focus
    // zero is the method chosen.
    mc_rec.ipos[2] = 3000;
    EXPECT_EQ(mc_smart_z_home(&sys, mc), NO_ERROR) << msgs.text();
    const std::string transcript = take_calls();
    EXPECT_EQ(transcript, c.transcript);
    EXPECT_EQ(mc->axis[2].home_found, 1);  // a home found by either slot
    // Only the focus zero touches the user zero.
    EXPECT_FLOAT_EQ(mc->axis[2].user_zero, transcript == "17(2)" ? 0.15f : 0.5f);
  }
  EXPECT_EQ(msgs.text(), "");
}

// The null system test precedes the controller check and returns at once with its own message.
// Every later failure ends in the summary line, after the message of the routine that failed, if
// it has one.
TEST_P(SmartZHome, ChecksComeBeforeAnySlotCall) {
  struct {
    const char* what;
    std::function<void(sys_info_t&, mc_info_t&)> setup;
    bool null_system;
    err_code_t result;
    const char* message;
    const char* transcript;
  } cases[] = {
      {"no system", nullptr, true, ERR_INVALID_PARAM,
       "mc_smart_z_home: System info parameter is NULL\n", ""},
      {"kill switch", [](sys_info_t&, mc_info_t& m) { m.mcState = MC_STATE_ESTOP; }, false,
       ERR_MC_KILL_SWITCH, "mc_smart_z_home failed: ERR_MC_KILL_SWITCH\n", ""},
      {"no Z, type 17",
       [](sys_info_t& s, mc_info_t& m) {
         s.sysType = static_cast<SYS_TYPE>(17);
         m.z_axis = MC_AXIS_NOT_FOUND;
       },
       false, ERR_MC_INVALID_AXIS, "mc_smart_z_home failed: ERR_MC_INVALID_AXIS\n", ""},
      {"no Z, type 1",
       [](sys_info_t& s, mc_info_t& m) {
         s.sysType = static_cast<SYS_TYPE>(1);
         m.z_axis = MC_AXIS_NOT_FOUND;
       },
       false, ERR_MC_INVALID_AXIS, "mc_smart_z_home failed: ERR_MC_INVALID_AXIS\n", ""},
      // The controller homes Z by serial number whatever the record says.
      {"no Z, type 4",
       [](sys_info_t& s, mc_info_t& m) {
         s.sysType = static_cast<SYS_TYPE>(4);
         m.z_axis = MC_AXIS_NOT_FOUND;
       },
       false, NO_ERROR, "", "20(123456)"},
      {"homing fails",
       [](sys_info_t& s, mc_info_t&) {
         s.sysType = static_cast<SYS_TYPE>(17);
         // The armed failure is used up by the slot 21 call of this case and does not reach the
         // next one.
         mc_rec_fail_next(21, ERR_MC_CANT_FIND_HOME);
       },
       false, ERR_MC_CANT_FIND_HOME, "mc_smart_z_home failed: ERR_MC_CANT_FIND_HOME\n", "21(2)"},
      {"focus zero fails",
       [](sys_info_t& s, mc_info_t& m) {
         s.sysType = static_cast<SYS_TYPE>(1);
         // Type 1 with Z homed leads to the focus zero, which then refuses because of the home
         // type. That gives two messages and no slot call.
         m.axis[2].home_type = 0;
       },
       false, ERR_MC_NO_HOME,
       "mc_set_focus_zero: Z axis does not have a home\nmc_smart_z_home failed: ERR_MC_NO_HOME\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_info_t saved = *mc;
    // The system block is not put back between cases, so a case that depends on the system type
    // has to set it itself.
    if (c.setup) c.setup(sys, *mc);
    EXPECT_EQ(mc_smart_z_home(c.null_system ? nullptr : &sys, mc), c.result);
    EXPECT_EQ(msgs.take(), c.message);
    EXPECT_EQ(take_calls(), c.transcript);
    restore(saved);
  }
}

// The zero is minus the reading in inches: 12.7 mm is 0.5 inch, so Z gets -0.5. Each further case
// takes away one condition, after which the instrument is not read and the user zero stays unset.
TEST_P(SmartZHome, EncoderHomedZTakesItsUserZeroFromThePositionInstrument) {
  struct {
    const char* what;
    std::function<void(sys_info_t&, mc_info_t&)> setup;
    bool reads;
  } cases[] = {
      {"home type 5, instrument, scale on", nullptr, true},
      {"home type 1", [](sys_info_t&, mc_info_t& m) { m.axis[2].home_type = 1; }, false},
      // Serial numbers whose controller homes Z from its encoder report home type 1.
      {"serial 50000", [](sys_info_t& s, mc_info_t&) { s.serialNumber = 50000; }, false},
      {"no instrument", [](sys_info_t& s, mc_info_t&) { s.posInstrType = POS_NONE; }, false},
      {"scale off", [](sys_info_t& s, mc_info_t&) { s.encodedRadiusScale.mode = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys_info_t saved_sys = sys;
    mc_info_t saved = *mc;
    // The instrument is set up before the case's own change, which would otherwise be overwritten.
    instrument_reads(12.7);
    sys.sysType = static_cast<SYS_TYPE>(1);
    // A Z that is not homed sends type 1 to slot 21 and not to the focus zero, so a user zero
    // found afterwards can come only from the instrument.
    mc->axis[2].home_found = 0;
    if (c.setup) c.setup(sys, *mc);
    EXPECT_EQ(mc_smart_z_home(&sys, mc), NO_ERROR) << msgs.text();
    EXPECT_EQ(take_calls(), "21(2)");
    EXPECT_EQ(pi_rec_take(), c.reads ? "read(1.0002714)" : "");
    EXPECT_NEAR(mc_get_focus_user_zero(mc), c.reads ? -0.5f : 0.0f, 1e-6);
    EXPECT_EQ(mc_focus_user_zero_is_set(mc), c.reads);
    EXPECT_EQ(msgs.take(), "");
    // Each pass installs the recorder anew, so it is taken out here before the system block and
    // the record are put back.
    pi_rec_uninstall();
    sys = saved_sys;
    restore(saved);
  }
}

TEST_P(SmartZHome, FailedInstrumentReadFailsTheHome) {
  instrument_reads(0.0);
  // The queued reading of 0 is removed so that the next read meets the failure instead.
  pi_rec.reads.clear();
  pi_rec_fail_read(ERR_POS_INSTR_COMM);
  sys.sysType = static_cast<SYS_TYPE>(17);
  // Z has been homed by now, yet the result is the instrument's error, because a failed zeroing
  // counts as a failed home.
  EXPECT_EQ(mc_smart_z_home(&sys, mc), ERR_POS_INSTR_COMM);
  EXPECT_EQ(take_calls(), "21(2)");
  EXPECT_FALSE(mc_focus_user_zero_is_set(mc));
  const std::string text = msgs.take();
  // Only the instrument's line and the end of the text are pinned, which leaves room for other
  // text from the instrument code.
  EXPECT_NE(text.find("pi_dmiCtrl_readPos: ERR_POS_INSTR_COMM\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("mc_smart_z_home failed: ERR_POS_INSTR_COMM\n")) << text;
}

// A kill switch while Z was homing: the zeroing still runs, and the stop is the answer.
TEST_P(SmartZHome, StopAfterHomingIsTheAnswerAndTheZeroIsStillTaken) {
  // The dispatch table takes a plain function pointer, and only a lambda without captures converts
  // to one. The original routine is therefore kept in a static, which the lambda can use without a
  // capture.
  static err_code_t (*home)(mc_info_t*, std::uint16_t) = nullptr;
  home = mc_dispatch_table.find_home;
  mc_dispatch_table.find_home = [](mc_info_t* m, std::uint16_t axis) {
    const err_code_t err = home(m, axis);
    // The stop is raised after the homing has succeeded, so the first controller check passes and
    // the second one fails.
    m->mcState = MC_STATE_ESTOP;
    return err;
  };
  instrument_reads(-25.4);
  sys.sysType = static_cast<SYS_TYPE>(17);
  EXPECT_EQ(mc_smart_z_home(&sys, mc), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(take_calls(), "21(2)");
  EXPECT_EQ(pi_rec_take(), "read(1.0002714)");
  // -25.4 mm is -1 inch, and its negative is 1.0. Setting a user zero changes the record without
  // asking the controller check, so the stop does not prevent it.
  EXPECT_NEAR(mc_get_focus_user_zero(mc), 1.0f, 1e-6);
  EXPECT_EQ(msgs.take(), "mc_smart_z_home failed: ERR_MC_KILL_SWITCH\n");
  // The table is shared by all tests, so the routine has to be put back.
  mc_dispatch_table.find_home = home;
}

// The instrument of kind 6 is the Z axis's own encoder on the controller, read through slot 17
// relative to its initialisation: half an inch above it gives a user zero of -0.5.
TEST_P(SmartZHome, ZEncoderInstrumentZeroesZOnTheController) {
  mc->axis[2].home_type = 5;
  sys.posInstrType = POS_ZENCODER;
  sys.encodedRadiusScale.mode = 1;
  mc_rec.ipos[2] = 20000;
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
  // Initialising the instrument takes its reference at 20000 counts through the controller, and
  // those calls are not part of the home.
  mc_rec.calls.clear();
  mc_rec.ipos[2] = 30000;  // where the controller's home left Z
  sys.sysType = static_cast<SYS_TYPE>(17);
  ASSERT_EQ(mc_smart_z_home(&sys, mc), NO_ERROR) << msgs.text();
  EXPECT_EQ(take_calls(), "21(2) 17(2)");
  // The reading is (30000 - 20000) / 20000 = 0.5 inch, stored with its sign turned.
  EXPECT_FLOAT_EQ(mc_get_focus_user_zero(mc), -0.5f);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(SmartZHome, LongHomeRunsOnThePlatformClock) {
  // Slot 21 is made to last 250 seconds. The bounds below demand that the whole of it passes on
  // the platform clock and that the rest of the routine adds less than one second.
  mc_rec.home_ns[21] = 250'000'000'000;
  sys.sysType = static_cast<SYS_TYPE>(17);
  mc->axis[2].home_found = 0;
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_smart_z_home(&sys, mc), NO_ERROR);
  const std::int64_t took = plat_monotonic_ns() - start;
  EXPECT_GE(took, 250'000'000'000);
  EXPECT_LT(took, 251'000'000'000);
  EXPECT_EQ(mc->axis[2].home_found, 1);
  // The controller now reports Z homed, and only Z.
  std::uint16_t state = 0;
  ASSERT_EQ(mc_dispatch_table.home_state(mc, 2, &state), NO_ERROR);
  EXPECT_EQ(state, 1);
  // The fixture's record has axis 1 homed while the controller answers 0 for it, so the record's
  // flag and the answer of slot 25 are separate things.
  ASSERT_EQ(mc_dispatch_table.home_state(mc, 1, &state), NO_ERROR);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(take_calls(), "21(2) 25(2) 25(1)");
}

// ---- the Z closed loop ----

TEST_P(Zeros, ZClosedLoopGoesThroughTheControllerForAZAxis) {
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(mc, 1), NO_ERROR);
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(mc, 0), NO_ERROR);
  // The arguments are the Z axis index and the switch value.
  EXPECT_EQ(take_calls(), "49(2,1) 49(2,0)");
  mc_rec_fail_next(49, ERR_MC_COMM);
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(mc, 1), ERR_MC_COMM);
  mc_rec.calls.clear();
  // Index 8 is as far out of range as MC_AXIS_NOT_FOUND and gets the same code and the same
  // message, before any slot call.
  for (std::uint16_t z : {MC_AXIS_NOT_FOUND, std::uint16_t{8}}) {
    mc->z_axis = z;
    EXPECT_EQ(mc_set_z_external_closed_loop_enabled(mc, 1), ERR_MC_INVALID_AXIS);
    EXPECT_EQ(msgs.take(), "mcinfo->z_axis == MC_AXIS_NOT_FOUND\n");
  }
  EXPECT_EQ(take_calls(), "");
}

// Without a motion record the Z amplifier on the bus is switched directly.
class ZClosedLoopOnTheBus : public VirtualTimeTest {
 protected:
  // The bus is built from nothing for each test: a bridge, its connection, then the amplifier at
  // node 20. The logs are cleared last, so that they hold only the test's own transfers.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_amplifier(20);
    sim_can::clear_logs();
    sleep_resets = 0;
    sleep_mode_set_reset_signal([] { ++sleep_resets; });
  }
  void TearDown() override {
    // The signal hook is global and is removed first, so accesses made after the test no longer
    // count.
    sleep_mode_set_reset_signal(nullptr);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  static inline int sleep_resets = 0;  // every access restarts the sleep timer

  // The transfers since the last clear: "W20:21D6:0 0200" (node, object, sub-index, bytes on
  // the wire).
  static std::string writes() {
    std::string out;
    for (const auto& e : sim_can::sdo_log()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%u:%04X:%u ", e.write ? "W" : "R", e.node, e.index, e.sub);
      out += out.empty() ? "" : " ";
      out += buf;
      for (std::uint8_t b : e.bytes) {
        // The bytes are printed in the order sent. The mode is a 16-bit value with its low byte
        // first, so 2 appears as 0200.
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
    }
    return out;
  }
};

TEST_F(ZClosedLoopOnTheBus, WritesTheLoopModeOfNode20) {
  MsgCapture msgs;
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(nullptr, 1), NO_ERROR);
  EXPECT_EQ(sim_can::amp_loop_mode(20), 2);
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(nullptr, 0), NO_ERROR);
  EXPECT_EQ(sim_can::amp_loop_mode(20), 0);
  // An on value of 5 is written as mode 2: whatever is not 0 means on, and the caller's number
  // does not reach the amplifier.
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(nullptr, 5), NO_ERROR);
  EXPECT_EQ(writes(), "W20:21D6:0 0200 W20:21D6:0 0000 W20:21D6:0 0200");
  EXPECT_EQ(sim_can::amp_loop_writes(20), (std::vector<std::uint16_t>{2, 0, 2}));
  EXPECT_EQ(sleep_resets, 3);
  EXPECT_EQ(msgs.text(), "");
}

// The error code is the one that the routine hands to the write for this purpose, and the message
// carries its name, so a failure on the bus can be traced to the closed loop switch.
TEST_F(ZClosedLoopOnTheBus, AnAbortAnswersTheClosedLoopCodeAndNamesTheRoutine) {
  MsgCapture msgs;
  // One abort is armed, and only for writes to this object on node 20, so no other transfer could
  // use it up.
  sim_can::abort_next_sdo(0x06090030, 1, sim_can::transfers_of(20, 0x21D6, true));
  EXPECT_EQ(mc_set_z_external_closed_loop_enabled(nullptr, 1), ERR_CAN_SDO_CLM_ERROR);
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  // The time stamp changes from run to run and is cut out before the text is compared.
  EXPECT_EQ(std::regex_replace(msgs.text(), stamp, ""),
            "can_sdo_write2 called by mc_set_z_external_closed_loop_enabled: "
            "err=ERR_CAN_SDO_CLM_ERROR, result=0, abortcode=06090030\n");
  // The aborted write has left the amplifier's mode alone, though the attempt still restarted the
  // sleep timer once.
  EXPECT_EQ(sim_can::amp_loop_mode(20), 0);
  EXPECT_EQ(sleep_resets, 1);
}

}  // namespace

// ---- set-up ----

namespace {

// A configuration of X and Z (axes 0 and 1), both homed by encoder, 20000 counts per inch.
err_code_t x_and_z_config(mc_info_t* mcp, const char*) {
  // The name has to agree with the one that the test gives the recorder as the controller's
  // configuration.
  std::strncpy(mcp->config_name, "CFG1", sizeof mcp->config_name - 1);
  const char labels[] = {'X', 'Z'};
  for (int i = 0; i < 2; ++i) {
    mc_axis_t& a = mcp->axis[i];
    a.label = labels[i];
    a.active = 1;
    a.home_type = 5;
    // 200 steps times 10 microsteps times a pitch of 10 make the 20000 counts per inch.
    a.steps = 200;
    a.pitch = 10.0f;
    a.microsteps = 10;
    a.last_counts = MC_NO_POSITION;
  }
  return NO_ERROR;
}

// With Z already homed the set-up needs no search and goes straight to the focus zero. Z is axis 1
// in this configuration, and 4000 counts at 20000 per inch give a user zero of 0.2.
TEST(ZerosSetup, SetupZeroesTheFocusOfAHomedEncoderHomedZ) {
  ScopedVirtualTime virtual_time;
  mc_rec_install();
  mc_rec.config_name = "CFG1";
  mc_rec.fw_major = 2;
  mc_rec.fw_minor = 3;
  mc_rec.home_state = 1;  // the controller had found home before
  mc_rec.ipos[1] = 4000;
  // The configuration comes from the function above and not from a file, so the path given below
  // is merely a name.
  mc_set_config_readers_for_test(x_and_z_config, nullptr);
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  sys_info_t sys{};
  std::string config = "/cfg/motion.cfg";
  std::string device = "COM5";
  // The block holds bare pointers into the two strings, so these must live until the controller is
  // closed; the pointers are set to null afterwards.
  sys.motionCtrlConfig = config.data();
  sys.motionCtrlDevice = device.data();
  {
    MsgCapture msgs;
    EXPECT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  }
  ASSERT_NE(sys.motionCtrlInfo, nullptr);
  const std::string calls = take_calls();
  // The transcript ends with the joystick taken away, one read of axis 1 and the joystick given
  // back, so the focus zero is the last thing the set-up does on the controller.
  EXPECT_TRUE(calls.ends_with(" 47(1) 9(8) 17(1) 8(8)")) << calls;
  EXPECT_EQ(calls.find("21("), std::string::npos) << calls;
  EXPECT_FLOAT_EQ(mc_get_focus_user_zero(sys.motionCtrlInfo), 0.2f);
  EXPECT_EQ(mc_rec.violations, std::vector<std::string>{});

  // The close frees the motion record, so all checks on it come before this. The test readers and
  // the recorder are taken out after it.
  mc_close_and_free_for_test(&sys);
  sys.motionCtrlConfig = nullptr;
  sys.motionCtrlDevice = nullptr;
  mc_set_config_readers_for_test(nullptr, nullptr);
  mc_rec_uninstall();
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
}

}  // namespace
