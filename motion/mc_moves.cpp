// Moves, waits and positions.
//
//   1. units
//   2. value checks, the move helpers and the joystick and report hold
//   3. multi-axis moves
//   4. positions
//   5. waits
//   6. relative moves
//   7. absolute moves
#include "motion/mc_moves.h"

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>

#include "core/hooks.h"
#include "motion/mc_ccl.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"

// ---- 1. units ----

namespace {

// An axis is rotary by its role in the record. A role without an axis holds a number past the
// valid indexes, so it matches no axis a caller may pass.
bool is_rotary(const mc_info_t& mc, std::uint16_t axis) {
  return axis == mc.roll_axis || axis == mc.pitch_axis || axis == mc.t_axis;
}

// Counts per user unit. The product is formed in single precision, as the controllers' own
// tables were, and used in double precision; rotary axes give it per 360 degrees.
double counts_per_unit(const mc_info_t& mc, std::uint16_t axis) {
  // The axis must already be a valid index. For example 200 steps, pitch 90 and 10 microsteps give
  // 180000, which on a rotary axis is 180000 / 360 = 500 counts per degree. The result is 0 when
  // any of the three settings is 0, so a caller that divides by it has to test for that first.
  const mc_axis_t& a = mc.axis[axis];
  const float product = static_cast<float>(a.steps) * a.pitch * static_cast<float>(a.microsteps);
  double p = product;
  if (is_rotary(mc, axis)) p /= 360.0;
  return p;
}

bool axis_active(const mc_info_t& mc, std::uint16_t axis) {
  // The bound is tested before the index is used, so a role that has no axis can be passed and
  // simply counts as not active.
  return axis < MC_MAX_AXES && mc.axis[axis].active != 0;
}

}  // namespace

int mc_pos_to_steps(const mc_info_t* mcp, std::uint16_t axis, float position) {
  if (mcp == nullptr || !axis_active(*mcp, axis)) return 0;
  const double e = static_cast<double>(position) * counts_per_unit(*mcp, axis);
  if (std::isnan(e)) return 0;
  const double rounded = std::trunc(e < 0 ? e - 0.5 : e + 0.5);
  // Clamped before the cast, because converting a double outside the range of int is undefined.
  if (rounded >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (rounded <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(rounded);
}

// Turns a controller count into a user position: divide by the scale, map through the axis's table
// if it has one, subtract the zeros, then fold a theta angle. With 20000 counts per inch, zero
// 0.25 and user_zero 0.25, a count of 30000 gives 1.5 - 0.5 = 1.0. FLT_MAX stands for "no
// position", so callers must compare with it before using the result.
float mc_steps_to_pos(const mc_info_t* mcp, std::uint16_t axis, int counts) {
  if (mcp == nullptr || axis >= MC_MAX_AXES) return FLT_MAX;
  const mc_info_t& mc = *mcp;
  const mc_axis_t& a = mc.axis[axis];
  const double p = counts_per_unit(mc, axis);
  if (p == 0) return FLT_MAX;
  // The count passes through single precision, so beyond 16777216 neighbouring counts can give the
  // same position; 16777217 reads as 16777216.
  double e = static_cast<double>(static_cast<float>(counts)) / p;
  if (a.pos_table != nullptr) {
    double mapped = 0;
    // No value is no position: it must not be shifted by the zeros or folded into an angle.
    if (mc_coord_table_lookup(a.pos_table, e, &mapped) != NO_ERROR) return FLT_MAX;
    e = mapped;
  }
  // The reverse of the sum mc_points forms before it sends an absolute target. The user zero takes
  // part only on an active axis, the other zero on any.
  e = e - static_cast<double>(a.zero) - (a.active != 0 ? static_cast<double>(a.user_zero) : 0.0);
  if (axis == mc.t_axis) {
    // fmod keeps the sign of its first argument, leaving a value between -360 and 360. With an
    // active Y axis, 270 then becomes -90 and -200 becomes 160; without one, -90 becomes 270.
    e = std::fmod(e, 360.0);
    if (axis_active(mc, mc.y_axis)) {
      // A theta stage on an X-Y stage reads as a signed angle.
      if (e > 180) {
        e -= 360;
      } else if (e <= -180) {
        e += 360;
      }
    } else if (e < 0) {
      e += 360;
    }
  }
  // A position a float cannot hold is no position either.
  if (!(std::fabs(e) <= FLT_MAX)) return FLT_MAX;
  return static_cast<float>(e);
}

bool mc_in_range(const mc_info_t* mcp, std::uint16_t axis, float value) {
  // FLT_MAX or more means that the axis is to be left alone, so it is accepted even without a
  // record.
  if (value >= FLT_MAX) return true;
  if (mcp == nullptr || axis >= MC_MAX_AXES) return false;
  const mc_axis_t& a = mcp->axis[axis];
  // Home type 5, or equal minimum and maximum, means no travel limits, and then NaN passes as
  // well. With limits NaN fails both comparisons below and is refused.
  if (a.home_type == 5 || a.min == a.max) return true;
  const double v = value;
  return static_cast<double>(a.min) - MC_RANGE_SLACK <= v &&
         v <= static_cast<double>(a.max) + MC_RANGE_SLACK;
}

// Converts a velocity to the controller's 16-bit rate and reports in actual the velocity that this
// whole number stands for. Pitch 10, 200 steps, 10 microsteps and mult 16 give k = 1310.72:
// velocity 1 is sent as 1311, so actual is about 1.0002. Velocity 50 gives 65536 and is refused.
// actual may be null, and it is 0 after any failure.
err_code_t mc_set_lin_velocity(mc_info_t* mcp, std::uint16_t axis, float velocity, float* actual) {
  if (actual != nullptr) *actual = 0;
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR) {
    const mc_axis_t& a = mcp->axis[axis];
    const double k =
        static_cast<double>(a.pitch) * a.steps * a.microsteps * a.mult * 32768.0 / 8000000.0;
    // Still a double here, so that a negative, oversized or NaN rate can be recognised before it
    // is narrowed.
    const double rate = std::trunc(k * static_cast<double>(velocity) + 0.5);
    // The controller takes 16 bits; anything else would arrive wrapped.
    if (!(rate >= 0 && rate <= 65535)) {
      err = ERR_PARAM_OUT_OF_RANGE;
    } else {
      const auto r = static_cast<std::uint16_t>(rate);
      err = mc_dispatch_table.set_velocity(mcp, axis, r);
      // k is 0 when one of the axis settings is 0; rate 0 is then sent for any finite velocity,
      // and actual stays 0 instead of being divided by 0.
      if (err == NO_ERROR && actual != nullptr && k != 0) *actual = static_cast<float>(r / k);
    }
  }
  if (err != NO_ERROR) msg_callback("mc_set_lin_velocity() failed - %s\n", err_name(err));
  return err;
}

// ---- 2. value checks, the move helpers and the joystick and report hold ----

namespace {

// A double that can be handed on as a float.
bool float_value(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

// A value the controller can be sent for the axis: a float whose count fits in 32 bits.
bool movable(const mc_info_t& mc, std::uint16_t axis, double v) {
  // Takes a valid axis and looks at magnitude, not at travel limits. At 20000 counts per inch the
  // limit is about 107374 inches either way.
  return float_value(v) && std::fabs(v * counts_per_unit(mc, axis)) <= static_cast<double>(INT_MAX);
}

// Slot 12 for a value not yet known to be sendable.
err_code_t move_to(mc_info_t* mcp, std::uint16_t axis, double v) {
  // Tested before the cast, since converting a double beyond the range of float is undefined.
  if (!movable(*mcp, axis, v)) return ERR_PARAM_OUT_OF_RANGE;
  return mc_dispatch_table.move(mcp, axis, static_cast<float>(v));
}

err_code_t set_mode(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode) {
  // Mode 0 makes moves relative and 1 makes them absolute. The command is skipped when the record
  // already shows the wanted mode, and mc_points reads the same field to decide how a target is
  // treated.
  if (mcp->axis[axis].mode == mode) return NO_ERROR;
  return mc_dispatch_table.set_mode(mcp, axis, mode);
}

// Backlash take-up: the backlash when it has the delta's sign, else nothing.
double take_up(double delta, double backlash) {
  // Delta 5 with backlash 2 gives 2, so the axis goes +7 and then -2. Delta -5 with backlash 2
  // gives 0 and a single move of -5. Either way the last motion runs against the sign of the
  // backlash, so the mechanism is loaded from the same side.
  return (delta > 0 && backlash > 0) || (delta < 0 && backlash < 0) ? backlash : 0.0;
}

// What a move routine took from the joystick and the position reports.
struct hold_t {
  // Each flag is set only after its push succeeded, so release_stage pops exactly what was pushed
  // and the two stacks stay balanced.
  bool joystick = false;
  bool reports = false;
};

// With wait set: joystick off and reports off, each pushed so it can be given back. Without:
// both switched off for good.
err_code_t hold_stage(mc_info_t* mcp, std::uint8_t wait, hold_t* hold) {
  // Nothing is noted in hold on this path, so the matching release_stage call gives nothing back.
  if (wait == 0) {
    err_code_t err = mc_dispatch_table.disable_joy(mcp, MC_ALL_AXES);
    if (err == NO_ERROR) err = mc_dispatch_table.disable_pos_report(mcp);
    return err;
  }
  // When the second push fails the first one still stands and is marked in hold. Callers therefore
  // have to reach release_stage even after this function returns an error.
  err_code_t err = mc_push_joystick(mcp, MC_JOY_ALL_OFF);
  if (err != NO_ERROR) return err;
  hold->joystick = true;
  err = mc_push_pos_report(mcp, 0);
  if (err == NO_ERROR) hold->reports = true;
  return err;
}

// Gives back what hold_stage pushed, in reverse order. The first failure of the move itself is
// what the caller hears about; a pop's failure counts only when the move succeeded.
err_code_t release_stage(mc_info_t* mcp, const hold_t& hold, err_code_t err) {
  // Both pops are attempted whatever went wrong before, because a skipped pop would leave the
  // stage's joystick or reports held after the routine returned.
  if (hold.reports) {
    err_code_t pop = mc_pop_pos_report(mcp);
    if (err == NO_ERROR) err = pop;
  }
  if (hold.joystick) {
    err_code_t pop = mc_pop_joystick(mcp);
    if (err == NO_ERROR) err = pop;
  }
  return err;
}

// Queued moves: while the queue is on, a failure discards what was queued.
struct queue_t {
  bool on = false;
};

err_code_t queue_on(mc_info_t* mcp, queue_t* q) {
  // Moves sent after this are held by the controller until queue_release, so several axes can be
  // started together.
  err_code_t err = mc_dispatch_table.delay_motion(mcp, 1);
  if (err == NO_ERROR) q->on = true;
  return err;
}

err_code_t queue_release(mc_info_t* mcp, queue_t* q) {
  // On failure the flag stays set, which is how queue_cancel knows that there is still a queue to
  // discard.
  err_code_t err = mc_dispatch_table.delay_motion(mcp, 0);
  if (err == NO_ERROR) q->on = false;
  return err;
}

// Called on a failure: a queue still on (a failed release included) is discarded.
void queue_cancel(mc_info_t* mcp, queue_t* q) {
  if (!q->on) return;
  // The result is ignored: an error is already on its way to the caller and must not be replaced.
  // After a successful release the flag is off, and this point is not reached.
  mc_dispatch_table.cancel_delayed_motion(mcp);
  q->on = false;
}

// The pause between sending a move and the first look at the axis status. mc_points makes it
// itself, so a caller that waits afterwards pauses twice.
void settle(const mc_info_t* mcp) { u_sleep(mcp->settle_ms); }

}  // namespace

// ---- 3. multi-axis moves ----

err_code_t mc_points(mc_info_t* mcp, const float targets[8]) {
  // Moves several axes at once; an entry of FLT_MAX leaves its axis alone. All given targets are
  // checked first, so a bad one stops the call before anything is sent. An axis in mode 1 takes a
  // user position; in other modes the value is a distance, and neither home, travel limits nor
  // zeros are applied to it. The call returns without waiting for the last move to end.
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (targets == nullptr) return ERR_INVALID_PARAM;
  // The zeros are added to a copy; the caller's vector stays in user units.
  std::array<double, MC_MAX_AXES> target{};
  std::array<bool, MC_MAX_AXES> given{};
  err_code_t err = NO_ERROR;
  for (std::uint16_t i = 0; i < MC_MAX_AXES && err == NO_ERROR; ++i) {
    // An exact comparison: infinity and NaN count as given and are then refused as values that
    // cannot be sent.
    given[i] = targets[i] != FLT_MAX;
    if (!given[i]) continue;
    const mc_axis_t& a = mcp->axis[i];
    const double t = targets[i];
    target[i] = t;
    if (a.active == 0) {
      msg_callback("mc_points: axis %d (%c) is inactive\n", i, a.label);
      err = ERR_MC_AXIS_INACTIVE;
      break;
    }
    if (a.joy_on != 0) {
      msg_callback("mc_points: joystick is ON on axis %d (%c)\n", i, a.label);
      err = ERR_MC_MISC;
      break;
    }
    const bool absolute = a.mode == 1;
    if (absolute && a.home_found == 0) {
      msg_callback("mc_points: no home on axis %d (%c)\n", i, a.label);
      err = ERR_MC_NO_HOME;
      break;
    }
    bool in_range = true;
    if (absolute) {
      // Travel limits are in user units, so the value is compared before the zeros are added to
      // it.
      in_range = a.home_type == 5 || a.min == a.max ||
                 (t >= static_cast<double>(a.min) - MC_RANGE_SLACK &&
                  t <= static_cast<double>(a.max) + MC_RANGE_SLACK);
      // With zero 0.25 and user_zero 0.25, a target of 1.0 is sent as 1.5; mc_steps_to_pos takes
      // the same 0.5 off again when the position is read.
      target[i] = t + static_cast<double>(a.zero) + static_cast<double>(a.user_zero);
    }
    // A target the controller cannot be sent (NaN, infinite, or a count beyond 32 bits, also
    // on the approach pass) is out of range whatever the travel says.
    const double approach =
        target[i] + static_cast<double>(a.approach_offset) * MC_MICRONS_TO_INCHES;
    if (!movable(*mcp, i, target[i]) || (a.approach_offset != 0 && !movable(*mcp, i, approach))) {
      in_range = false;
    }
    if (!in_range) {
      msg_callback("mc_points: axis %d (%c) coord=%g out of range [%g,%g]\n", i, a.label, t,
                   static_cast<double>(a.min), static_cast<double>(a.max));
      err = ERR_MC_RANGE;
    }
  }

  queue_t queue;
  bool approach_pass = false;
  // Queued so that the axes start together, and so that a failure halfway through the sends can
  // discard the moves already accepted.
  if (err == NO_ERROR) err = queue_on(mcp, &queue);
  for (std::uint16_t i = 0; i < MC_MAX_AXES && err == NO_ERROR; ++i) {
    if (!given[i]) continue;
    const float offset = mcp->axis[i].approach_offset;
    double to = target[i];
    if (offset != 0) {
      // First pass of a two-step approach: go past the target by the offset, then return to it. If
      // the offset comes to 0.01 inch, an absolute target sent as 1.5 goes to 1.51 first, and a
      // relative 1.5 moves by 1.51. The checks above covered this value too, so the cast to float
      // holds.
      to += static_cast<double>(offset) * MC_MICRONS_TO_INCHES;
      approach_pass = true;
    }
    err = mc_dispatch_table.move(mcp, i, static_cast<float>(to));
  }
  if (err == NO_ERROR) err = queue_release(mcp, &queue);
  if (err != NO_ERROR) queue_cancel(mcp, &queue);
  if (err == NO_ERROR) settle(mcp);

  if (err == NO_ERROR && approach_pass) {
    // The return moves are not queued: each axis is waited for and then sent back before the next
    // one is looked at. Sending earlier would cut the first pass short.
    for (std::uint16_t i = 0; i < MC_MAX_AXES && err == NO_ERROR; ++i) {
      const mc_axis_t& a = mcp->axis[i];
      if (!given[i] || a.approach_offset == 0) continue;
      err = mc_wait_for_stop(mcp, i);
      if (err != NO_ERROR) break;
      // In absolute mode the true target is sent. In relative mode the offset is undone, so 1.51
      // followed by -0.01 adds up to the 1.5 asked for.
      const double to =
          a.mode == 1 ? target[i] : -static_cast<double>(a.approach_offset) * MC_MICRONS_TO_INCHES;
      err = mc_dispatch_table.move(mcp, i, static_cast<float>(to));
    }
    if (err == NO_ERROR) settle(mcp);
  }
  if (err != NO_ERROR) msg_callback("mc_points: %s\n", err_name(err));
  return err;
}

// Goes through mc_points with every other axis marked FLT_MAX. A target of FLT_MAX therefore moves
// nothing and still returns NO_ERROR, so callers to whom that would be a mistake must reject it
// first. The null record is left for mc_points to refuse.
err_code_t mc_point(mc_info_t* mcp, std::uint16_t axis, float target) {
  err_code_t err = ERR_MC_INVALID_AXIS;
  if (axis < MC_MAX_AXES) {
    std::array<float, MC_MAX_AXES> targets;
    targets.fill(FLT_MAX);
    targets[axis] = target;
    err = mc_points(mcp, targets.data());
  }
  if (err != NO_ERROR) msg_callback("mc_point() failed - %s\n", err_name(err));
  return err;
}

// Both indexes must be below MC_MAX_AXES even if one target is FLT_MAX. Activity, home and range
// are checked in mc_points, and only for targets that are given.
err_code_t mc_coordinate(mc_info_t* mcp, std::uint16_t axis1, std::uint16_t axis2, float target1,
                         float target2) {
  err_code_t err = NO_ERROR;
  if (axis1 >= MC_MAX_AXES) {
    msg_callback("mc_coordinate: axis1=%d does not exist\n", axis1);
    err = ERR_MC_INVALID_AXIS;
  } else if (axis2 >= MC_MAX_AXES) {
    msg_callback("mc_coordinate: axis2=%d does not exist\n", axis2);
    err = ERR_MC_INVALID_AXIS;
  } else {
    std::array<float, MC_MAX_AXES> targets;
    targets.fill(FLT_MAX);
    targets[axis1] = target1;
    targets[axis2] = target2;  // the same axis twice: the second value wins
    err = mc_points(mcp, targets.data());
  }
  if (err != NO_ERROR) msg_callback("mc_coordinate() failed - %s\n", err_name(err));
  return err;
}

// ---- 4. positions ----

err_code_t mc_get_pos(mc_info_t* mcp, std::uint16_t axis, float* out) {
  // For MC_ALL_AXES, out needs room for MC_MAX_AXES values. A count cached in last_counts is used
  // without asking the controller, so it must go back to MC_NO_POSITION whenever the axis may have
  // moved. An axis without a position reads as FLT_MAX.
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && out == nullptr) err = ERR_INVALID_PARAM;
  if (err != NO_ERROR) {
    msg_callback("mc_get_pos() failed: %s\n", err_name(err));
    return err;
  }
  const bool all = axis == MC_ALL_AXES;
  const std::uint16_t first = all ? 0 : axis;
  const int n = all ? MC_MAX_AXES : 1;
  std::array<std::int32_t, MC_MAX_AXES> counts{};
  bool read = false;
  for (int k = 0; k < n; ++k) {
    out[k] = FLT_MAX;
    const mc_axis_t& a = mcp->axis[first + k];
    counts[k] = a.last_counts;
    // A single active axis without a cached count is enough to read; when all axes are asked for,
    // that read replaces the cached counts of the others too.
    if (a.active != 0 && a.last_counts == MC_NO_POSITION) read = true;
  }
  // Only a request for one axis insists on an active, homed axis. A request for all reports
  // whatever it can get and leaves FLT_MAX in the rest.
  if (!all && mcp->axis[axis].active == 0) err = ERR_MC_AXIS_INACTIVE;
  if (err == NO_ERROR && !all && mcp->axis[axis].home_found == 0) err = ERR_MC_NO_HOME;
  if (err == NO_ERROR && read) {
    // The slot fills counts from index 0, so for a single axis its answer lands in counts[0],
    // whatever the axis number.
    err = mc_dispatch_table.get_ipos(mcp, axis, counts.data());
    if (err == NO_ERROR) {
      // An axis under the joystick moves on its own: its count is stale as soon as it is read.
      for (int k = 0; k < n; ++k) {
        mc_axis_t& a = mcp->axis[first + k];
        if (a.joy_on == 0) a.last_counts = counts[k];
      }
    }
  }
  if (err == NO_ERROR) {
    for (int k = 0; k < n; ++k) {
      if (counts[k] != MC_NO_POSITION) {
        out[k] = mc_steps_to_pos(mcp, static_cast<std::uint16_t>(first + k), counts[k]);
      }
    }
    // A count that exists but cannot be converted is not an error here: the call succeeds with
    // FLT_MAX in out, and callers that need a real position have to test for it.
    if (!all && counts[0] == MC_NO_POSITION) err = ERR_MC_GET_POS;
  }
  if (err != NO_ERROR) msg_callback("mc_get_pos() failed: %s\n", err_name(err));
  return err;
}

namespace {

// What sets one role's query apart from another's. The pointer to member lets get_role_pos read
// the axis number from whichever record it is given.
struct role_t {
  const char* routine;
  std::uint16_t mc_info_t::*field;
  const char* word;
};

constexpr role_t kXRole = {"mc_get_x_pos", &mc_info_t::x_axis, "X"};
constexpr role_t kYRole = {"mc_get_y_pos", &mc_info_t::y_axis, "Y"};
constexpr role_t kZRole = {"mc_get_z_pos", &mc_info_t::z_axis, "Z"};
constexpr role_t kPitchRole = {"mc_get_pitch_pos", &mc_info_t::pitch_axis, "Pitch"};
constexpr role_t kRollRole = {"mc_get_roll_pos", &mc_info_t::roll_axis, "Roll"};

err_code_t get_role_pos(mc_info_t* mcp, const role_t& role, float* out) {
  // Written before any check, so a caller that ignores the error finds "no position" instead of an
  // old value.
  if (out != nullptr) *out = FLT_MAX;
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && out == nullptr) err = ERR_INVALID_PARAM;
  if (err == NO_ERROR) {
    const std::uint16_t axis = mcp->*role.field;
    if (axis >= MC_MAX_AXES) {
      msg_callback("%s: %s axis does not exist\n", role.routine, role.word);
      err = ERR_MC_INVALID_AXIS;
    } else if (mcp->axis[axis].active == 0) {
      msg_callback("%s: %s axis is inactive\n", role.routine, role.word);
      err = ERR_MC_AXIS_INACTIVE;
    } else if (mcp->axis[axis].home_found == 0) {
      msg_callback("%s: %s axis does not have a home position\n", role.routine, role.word);
      err = ERR_MC_NO_HOME;
    } else {
      // mc_get_pos writes its own message on failure, so an error from there is reported twice,
      // the second time under the role routine's name.
      err = mc_get_pos(mcp, axis, out);
    }
  }
  if (err != NO_ERROR) msg_callback("%s() failed: %s\n", role.routine, err_name(err));
  return err;
}

}  // namespace

err_code_t mc_get_x_pos(mc_info_t* mcp, float* out) { return get_role_pos(mcp, kXRole, out); }
err_code_t mc_get_y_pos(mc_info_t* mcp, float* out) { return get_role_pos(mcp, kYRole, out); }
err_code_t mc_get_z_pos(mc_info_t* mcp, float* out) { return get_role_pos(mcp, kZRole, out); }
err_code_t mc_get_pitch_pos(mc_info_t* mcp, float* out) {
  return get_role_pos(mcp, kPitchRole, out);
}
err_code_t mc_get_roll_pos(mc_info_t* mcp, float* out) { return get_role_pos(mcp, kRollRole, out); }

// ---- 5. waits ----

namespace {

// What a moved axis's status says about it. Sets *stopped when the axis has come to rest.
err_code_t judge_axis(mc_info_t* mcp, std::uint16_t i, std::uint16_t status,
                      std::int64_t* settle_start, bool* stopped) {
  *stopped = false;
  // A moving axis is no error and leaves *stopped false, so the caller polls again. A status that
  // is neither moving nor at rest is treated as a fault below and always ends in an error code.
  if (status == MC_STATUS_MOVING) return NO_ERROR;
  std::uint8_t closed_loop = 0;
  if (status != MC_STATUS_NOT_MOVING) {
    std::uint16_t error = 0;
    err_code_t err = mc_dispatch_table.get_error(mcp, i, &error);
    if (err != NO_ERROR) return err;
    switch (error) {
      case 18:
        return ERR_MC_AXIS_AT_LIMIT;
      case MC_ERR_KILL_SWITCH:
        return ERR_MC_KILL_SWITCH;
      case 19:
        return ERR_MC_Z_AXIS_HIT_Z_STOP;
      default:
        break;
    }
    msg_callback("mc_wait_for_stop: axis %d  err = %d\n", i, error);
    msg_callback("status = %s\n", mc_status_text(status, error));
    // Reached when the error number has no code of its own. The amplifier is asked about a fault
    // only if the axis runs in an external closed loop; otherwise the result is ERR_MC_MISC.
    err = mc_dispatch_table.get_supports_external_closed_loop(mcp, i, &closed_loop);
    if (err != NO_ERROR) return err;
    if (closed_loop != 0) {
      std::uint8_t fault = 0;
      err = mc_dispatch_table.get_external_closed_loop_amp_fault(mcp, i, &fault);
      if (err != NO_ERROR) return err;
      if (fault != 0) return ERR_MC_CAN_AMPLIFIER_FAULT;
    }
    return ERR_MC_MISC;
  }

  err_code_t err = mc_dispatch_table.get_supports_external_closed_loop(mcp, i, &closed_loop);
  if (err != NO_ERROR) return err;
  // Only the serial controller leaves settling to the CAN amplifier.
  if (closed_loop == 0 || mc_dispatch_table.get_controller_type() != MC_CONTROLLER_BREL) {
    *stopped = true;
    return NO_ERROR;
  }
  // The controller says the axis is at rest, but the amplifier has the last word. Its fault bit is
  // tested before its target-reached bit, so a fault wins when both are set. With neither set, the
  // settled check decides.
  std::uint32_t statusword = 0;
  std::uint32_t mfr = 0;
  err = mc_ccl_get_amplifier_status(mcp, i, &statusword, &mfr);
  if (err != NO_ERROR) return err;
  if ((statusword & MC_CCL_STATUS_FAULT) != 0) {
    // A faulted amplifier may have lost the position the home was taken at.
    mc_ccl_set_home_ok(mcp, i, 0);
    return ERR_MC_CAN_AMPLIFIER_FAULT;
  }
  if ((statusword & MC_CCL_STATUS_TARGET_REACHED) != 0) {
    *stopped = true;
    return NO_ERROR;
  }
  // settle_start belongs to the caller and survives from poll to poll, so the time spent at rest
  // can be measured across calls.
  std::uint8_t settled = 0;
  err = mc_ccl_check_settled(mcp, i, settle_start, &settled);
  *stopped = err == NO_ERROR && settled != 0;
  return err;
}

}  // namespace

// Polls until the axis, or with MC_ALL_AXES every moved axis, is at rest. An axis whose moved flag
// is clear counts as stopped, so waiting again returns after one poll. There is no time limit
// here: the loop ends when the axes rest, on an error, or when the host's wait check fails.
err_code_t mc_wait_for_stop(mc_info_t* mcp, std::uint16_t axis) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis > MC_ALL_AXES) return ERR_MC_INVALID_AXIS;
  if (axis < MC_ALL_AXES) {
    // Asked for by number, an inactive or joystick-driven axis is an error. With MC_ALL_AXES such
    // axes are passed over in the loop.
    if (mcp->axis[axis].active == 0) {
      msg_callback("mc_wait_for_stop: axis inactive\n");
      return ERR_MC_AXIS_INACTIVE;
    }
    if (mcp->axis[axis].joy_on != 0) {
      msg_callback("mc_wait_for_stop: joy on\n");
      return ERR_MC_MISC;
    }
  }
  const std::uint16_t first = axis == MC_ALL_AXES ? 0 : axis;
  const std::uint16_t last = axis == MC_ALL_AXES ? MC_MAX_AXES - 1 : axis;
  // One settle clock per axis for the closed loop, started at the first stopped poll.
  std::array<std::int64_t, MC_MAX_AXES> settle_start{};

  for (;;) {
    err_code_t err = mc_check(mcp);
    if (err != NO_ERROR) return err;
    std::uint16_t controller = 0;
    // The kill switch is looked for on the controller itself before the axes are judged, so it is
    // reported as such and not as some axis's fault.
    err = mc_dispatch_table.get_axis_status(mcp, MC_CONTROLLER_AXIS, &controller);
    if (err != NO_ERROR) return err;
    if (controller == MC_ERR_KILL_SWITCH) return ERR_MC_KILL_SWITCH;
    std::array<std::uint16_t, MC_MAX_AXES> status{};
    // All axes are read even when one is waited for, so that status can be indexed by axis number.
    err = mc_dispatch_table.get_axis_status(mcp, MC_ALL_AXES, status.data());
    if (err != NO_ERROR) return err;

    bool moving = false;
    for (std::uint16_t i = first; i <= last; ++i) {
      mc_axis_t& a = mcp->axis[i];
      if (a.active == 0 || a.joy_on != 0 || a.moved == 0) continue;
      bool stopped = false;
      err = judge_axis(mcp, i, status[i], &settle_start[i], &stopped);
      if (err != NO_ERROR) return err;
      // Cleared as soon as the axis rests, so later polls skip it while the others are still
      // moving, and a later wait does not judge it again.
      if (stopped) a.moved = 0;
      if (a.moved != 0) moving = true;
    }
    if (!moving) return NO_ERROR;

    err = u_wait_check();
    if (err != NO_ERROR) {
      // The host gave up: nothing may go on moving behind its back.
      mc_dispatch_table.stop(mcp, MC_ALL_AXES);
      // Leaves the stage time to come to rest after the stop. The host's own error is returned,
      // whatever the stop answered.
      u_wait_sleep(250);
      return err;
    }
    u_wait_sleep(mcp->settle_ms);
  }
}

namespace {

// The role's axis must exist and be active; then it is waited for.
err_code_t wait_role(mc_info_t* mcp, std::uint16_t axis) {
  // The bound comes first because a role without an axis holds a number that must not be used as
  // an index.
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  if (mcp->axis[axis].active == 0) return ERR_MC_AXIS_INACTIVE;
  return mc_wait_for_stop(mcp, axis);
}

// "<what>: ERR_NAME" for a failure.
err_code_t reported(const char* what, err_code_t err) {
  if (err != NO_ERROR) msg_callback("%s: %s\n", what, err_name(err));
  return err;
}

}  // namespace

err_code_t mc_wait_z(mc_info_t* mcp) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL : wait_role(mcp, mcp->z_axis);
  return reported("mc_wait_z failed", err);
}

err_code_t mc_wait_t(mc_info_t* mcp) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL : wait_role(mcp, mcp->t_axis);
  return reported("mc_wait_t failed", err);
}

// Needs both axes: a missing or inactive pitch is reported before the wait for roll begins.
// Waiting for one after the other takes no longer than the slower axis, since both go on moving
// meanwhile.
err_code_t mc_wait_rp(mc_info_t* mcp) {
  err_code_t err = ERR_MC_NOT_AVAIL;
  if (mcp != nullptr) {
    const std::uint16_t roll = mcp->roll_axis;
    const std::uint16_t pitch = mcp->pitch_axis;
    if (roll >= MC_MAX_AXES) {
      err = ERR_MC_INVALID_AXIS;
    } else if (mcp->axis[roll].active == 0) {
      err = ERR_MC_AXIS_INACTIVE;
    } else if (pitch >= MC_MAX_AXES) {
      err = ERR_MC_INVALID_AXIS;
    } else if (mcp->axis[pitch].active == 0) {
      err = ERR_MC_AXIS_INACTIVE;
    } else {
      err = mc_wait_for_stop(mcp, roll);
      if (err == NO_ERROR) err = mc_wait_for_stop(mcp, pitch);
    }
  }
  return reported("mc_wait_rp failed", err);
}

// Unlike mc_wait_rp, this accepts a stage that has just one of the two axes and waits for that
// one. An axis that exists but is inactive is still an error.
err_code_t mc_wait_xy(mc_info_t* mcp) {
  err_code_t err = ERR_MC_NOT_AVAIL;
  if (mcp != nullptr) {
    const std::uint16_t x = mcp->x_axis;
    const std::uint16_t y = mcp->y_axis;
    const bool has_x = x < MC_MAX_AXES;
    const bool has_y = y < MC_MAX_AXES;
    err = NO_ERROR;
    if (!has_x && !has_y) {
      msg_callback("mc_wait_xy: X or Y axes do not exist\n");
      err = ERR_MC_INVALID_AXIS;
    } else if (has_x && mcp->axis[x].active == 0) {
      msg_callback("mc_wait_xy: X axis is inactive\n");
      err = ERR_MC_AXIS_INACTIVE;
    } else if (has_y && mcp->axis[y].active == 0) {
      msg_callback("mc_wait_xy: Y axis is inactive\n");
      err = ERR_MC_AXIS_INACTIVE;
    }
    if (err == NO_ERROR && has_x) err = mc_wait_for_stop(mcp, x);
    if (err == NO_ERROR && has_y) err = mc_wait_for_stop(mcp, y);
  }
  return reported("mc_wait_xy failed", err);
}

// ---- 6. relative moves ----

err_code_t mc_adjust_axis(mc_info_t* mcp, std::uint16_t axis, double delta, double backlash,
                          std::uint8_t wait) {
  // Moves by delta and takes up backlash. Delta 0.5 with backlash 0.1 sends 0.6, waits for rest,
  // then sends -0.1; delta -0.5 with the same backlash sends just -0.5. A NaN delta gets past the
  // test for 0 but is refused by movable before anything is sent.
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  if (mcp->axis[axis].active == 0) return ERR_MC_AXIS_INACTIVE;
  // Returns before hold_stage, so a zero delta does not switch off the joystick or the position
  // reports.
  if (delta == 0) return NO_ERROR;
  const double t = take_up(delta, backlash);
  // Both moves are checked before anything is sent, so a bad value moves nothing.
  if (!float_value(backlash) || !movable(*mcp, axis, delta + t) || !movable(*mcp, axis, -t)) {
    return ERR_PARAM_OUT_OF_RANGE;
  }
  hold_t hold;
  err_code_t err = hold_stage(mcp, wait, &hold);
  if (err == NO_ERROR) err = set_mode(mcp, axis, 0);
  if (err == NO_ERROR) err = move_to(mcp, axis, delta + t);
  // A take-up forces this wait even when the caller asked for none: the second move is relative
  // and has to start from where the first one ends.
  if (err == NO_ERROR && (t != 0 || wait != 0)) {
    settle(mcp);
    err = mc_wait_for_stop(mcp, axis);
  }
  if (err == NO_ERROR && t != 0) {
    err = move_to(mcp, axis, -t);
    if (err == NO_ERROR && wait != 0) {
      settle(mcp);
      err = mc_wait_for_stop(mcp, axis);
    }
  }
  // Reached on failure as well, so the joystick and reports come back in either case. With wait 0
  // both stay off.
  return release_stage(mcp, hold, err);
}

err_code_t mc_adjust_roll(mc_info_t* mcp, double delta, double backlash, std::uint8_t wait) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL
                                  : mc_adjust_axis(mcp, mcp->roll_axis, delta, backlash, wait);
  return reported("mc_adjust_roll failed", err);
}

err_code_t mc_adjust_pitch(mc_info_t* mcp, double delta, double backlash, std::uint8_t wait) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL
                                  : mc_adjust_axis(mcp, mcp->pitch_axis, delta, backlash, wait);
  return reported("mc_adjust_pitch failed", err);
}

err_code_t mc_adjust_tilt(mc_info_t* mcp, double roll_delta, double pitch_delta,
                          double roll_backlash, double pitch_backlash, std::uint8_t wait) {
  // One axis of the tilt. counts is set once the axis takes part and its checks are under way, and
  // the loops below pass over an axis that does not have it.
  struct tilt_axis_t {
    std::uint16_t axis;
    double delta;
    double take_up;
    bool counts;
  };
  err_code_t err = mc_check(mcp);
  std::array<tilt_axis_t, 2> axes{};
  if (err == NO_ERROR) {
    axes = {{{mcp->roll_axis, roll_delta, 0, false}, {mcp->pitch_axis, pitch_delta, 0, false}}};
    const double backlash[2] = {roll_backlash, pitch_backlash};
    // Both axes are judged before the stage is touched, so a bad pitch value also keeps roll from
    // moving.
    for (int k = 0; k < 2 && err == NO_ERROR; ++k) {
      tilt_axis_t& x = axes[k];
      // FLT_MAX or more (or 0) leaves the axis alone; NaN and minus infinity mean nothing.
      if (x.delta >= FLT_MAX || x.delta == 0) continue;
      if (std::isnan(x.delta) || !float_value(backlash[k])) {
        err = ERR_PARAM_OUT_OF_RANGE;
      } else if (x.axis >= MC_MAX_AXES) {
        err = ERR_MC_INVALID_AXIS;
      } else if (mcp->axis[x.axis].active == 0) {
        err = ERR_MC_AXIS_INACTIVE;
      } else {
        x.counts = true;
        x.take_up = take_up(x.delta, backlash[k]);
        if (!movable(*mcp, x.axis, x.delta + x.take_up) || !movable(*mcp, x.axis, -x.take_up)) {
          err = ERR_PARAM_OUT_OF_RANGE;
        }
      }
    }
  }
  if (err != NO_ERROR) return reported("mc_adjust_tilt failed", err);

  hold_t hold;
  queue_t queue;
  // Two queued rounds follow: the full moves, then the take-ups. With roll 1, pitch -1 and both
  // backlashes 0.2, the first round sends roll 1.2 and pitch -1, and the second sends roll -0.2
  // alone.
  err = hold_stage(mcp, wait, &hold);
  if (err == NO_ERROR) err = queue_on(mcp, &queue);
  for (const tilt_axis_t& x : axes) {
    if (err != NO_ERROR || !x.counts) continue;
    err = set_mode(mcp, x.axis, 0);
    if (err == NO_ERROR) err = move_to(mcp, x.axis, x.delta + x.take_up);
  }
  if (err == NO_ERROR) err = queue_release(mcp, &queue);
  // Covers a failed send as well as a failed release. Without it the moves already accepted would
  // stay queued for whatever is sent next.
  if (err != NO_ERROR) queue_cancel(mcp, &queue);
  if (err == NO_ERROR) settle(mcp);
  for (const tilt_axis_t& x : axes) {
    if (err != NO_ERROR || !x.counts) continue;
    // An axis with a take-up must rest before the second round, whatever wait says; one without is
    // waited for only on request.
    if (x.take_up != 0 || wait != 0) err = mc_wait_for_stop(mcp, x.axis);
  }

  if (err == NO_ERROR) err = queue_on(mcp, &queue);
  for (const tilt_axis_t& x : axes) {
    if (err != NO_ERROR || !x.counts || x.take_up == 0) continue;
    err = move_to(mcp, x.axis, -x.take_up);
  }
  if (err == NO_ERROR) err = queue_release(mcp, &queue);
  if (err != NO_ERROR) queue_cancel(mcp, &queue);
  if (err == NO_ERROR) settle(mcp);
  for (const tilt_axis_t& x : axes) {
    // An axis without a take-up was already waited for after the first round, so only those sent
    // again need another wait.
    if (err != NO_ERROR || !x.counts || x.take_up == 0 || wait == 0) continue;
    err = mc_wait_for_stop(mcp, x.axis);
  }
  err = release_stage(mcp, hold, err);
  return reported("mc_adjust_tilt failed", err);
}

// Moves the Z axis by delta times 1e-6, so a delta of 250 becomes 0.00025 in the axis's own units.
// No backlash is taken up, and the routine waits for the axis to stop in every case, so the
// joystick and reports are given back at the end.
err_code_t mc_adjust_focus(mc_info_t* mcp, double delta) {
  err_code_t err = NO_ERROR;
  if (mcp == nullptr) {
    err = ERR_MC_NOT_AVAIL;
  } else if (!(delta < FLT_MAX)) {
    msg_callback("mc_adjust_focus: Z delta value is invalid\n");
    err = ERR_PARAM_OUT_OF_RANGE;
  } else if (mcp->z_axis >= MC_MAX_AXES) {
    err = ERR_MC_INVALID_AXIS;
  } else if (mcp->axis[mcp->z_axis].active == 0) {
    err = ERR_MC_AXIS_INACTIVE;
  } else if (delta == 0) {
    // Placed after the axis checks, so even a zero delta reports a missing or inactive Z axis.
    return NO_ERROR;
  } else if (!movable(*mcp, mcp->z_axis, delta * 1e-6)) {
    err = ERR_PARAM_OUT_OF_RANGE;
  }
  if (err != NO_ERROR) return reported("mc_adjust_focus failed", err);

  const std::uint16_t z = mcp->z_axis;
  hold_t hold;
  err = hold_stage(mcp, 1, &hold);
  if (err == NO_ERROR) err = set_mode(mcp, z, 0);
  if (err == NO_ERROR) err = move_to(mcp, z, delta * 1e-6);
  if (err == NO_ERROR) {
    settle(mcp);
    err = mc_wait_for_stop(mcp, z);
  }
  err = release_stage(mcp, hold, err);
  return reported("mc_adjust_focus failed", err);
}

// ---- 7. absolute moves ----

namespace {

// An absolute move of one axis to a user position, after the caller's checks.
err_code_t move_one_abs(mc_info_t* mcp, std::uint16_t axis, float value, std::uint8_t wait) {
  // Takes no part in judging value: it must be a real position, because FLT_MAX would pass through
  // mc_point without moving anything.
  hold_t hold;
  err_code_t err = hold_stage(mcp, wait, &hold);
  // Must come before mc_point: with mode 1 mc_points checks home and travel and adds the zeros,
  // while in mode 0 the same value would be sent as a distance.
  if (err == NO_ERROR) err = set_mode(mcp, axis, 1);
  if (err == NO_ERROR) err = mc_point(mcp, axis, value);
  if (err == NO_ERROR && wait != 0) {
    settle(mcp);
    err = mc_wait_for_stop(mcp, axis);
  }
  return release_stage(mcp, hold, err);
}

// A value of a routine where FLT_MAX or more means "absent": present, absent, or unusable.
enum class given_t { absent, present, bad };

// Plus infinity is absent like FLT_MAX, while NaN and minus infinity are bad. The bad values are
// kept apart so that a failed calculation upstream is refused and not taken for "leave this axis
// alone".
given_t classify(double v) {
  if (v >= FLT_MAX) return given_t::absent;
  return float_value(v) ? given_t::present : given_t::bad;
}

err_code_t check_role_axis(const mc_info_t* mcp, std::uint16_t axis) {
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  if (mcp->axis[axis].active == 0) return ERR_MC_AXIS_INACTIVE;
  return NO_ERROR;
}

}  // namespace

// With units below 0, value is a controller count; otherwise it is a user position. The two have
// different limits: a count has to fit an int, a position has to be a float below FLT_MAX.
err_code_t mc_move_axis_abs(mc_info_t* mcp, int axis, int units, double value, std::uint8_t wait) {
  err_code_t err = NO_ERROR;
  if (mcp == nullptr) {
    err = ERR_MC_NOT_AVAIL;
  } else if (axis < 0 || axis >= MC_MAX_AXES) {
    err = ERR_MC_INVALID_AXIS;
  } else if (units < 0 ? !(std::isfinite(value) && std::fabs(value) <= INT_MAX)
                       : !(float_value(value) && value < FLT_MAX)) {
    err = ERR_PARAM_OUT_OF_RANGE;
  }
  if (err != NO_ERROR) return reported("mc_move_axis_abs failed", err);

  const auto a = static_cast<std::uint16_t>(axis);
  hold_t hold;
  err = hold_stage(mcp, wait, &hold);
  if (err == NO_ERROR) err = set_mode(mcp, a, 1);
  float target = static_cast<float>(value);
  if (err == NO_ERROR && units < 0) {
    if (mcp->axis[a].home_found == 0) {
      err = ERR_MC_NO_HOME;
    } else {
      // The cast drops any fraction of the count. With 20000 counts per inch and zeros adding up
      // to 0.5, a count of 30000 becomes position 1.0, and mc_points adds the 0.5 again.
      target = mc_steps_to_pos(mcp, a, static_cast<int>(value));
      // FLT_MAX is "no position" here, not a target that leaves the axis alone.
      if (target == FLT_MAX) err = ERR_PARAM_OUT_OF_RANGE;
    }
  }
  if (err == NO_ERROR) err = mc_point(mcp, a, target);
  if (err == NO_ERROR && wait != 0) {
    settle(mcp);
    err = mc_wait_for_stop(mcp, a);
  }
  err = release_stage(mcp, hold, err);
  return reported("mc_move_axis_abs failed", err);
}

err_code_t mc_move_z_abs(mc_info_t* mcp, double value, std::uint8_t wait) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL : check_role_axis(mcp, mcp->z_axis);
  // With a single axis there is nothing else to move, so an absent value is an error here just
  // like a bad one.
  if (err == NO_ERROR && classify(value) != given_t::present) err = ERR_PARAM_OUT_OF_RANGE;
  if (err == NO_ERROR) err = move_one_abs(mcp, mcp->z_axis, static_cast<float>(value), wait);
  return reported("mc_move_z_abs failed", err);
}

err_code_t mc_move_t_abs(mc_info_t* mcp, double value, std::uint8_t wait) {
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL : check_role_axis(mcp, mcp->t_axis);
  if (err == NO_ERROR && classify(value) != given_t::present) err = ERR_PARAM_OUT_OF_RANGE;
  // The angle goes out as given: 370 is not folded to 10, although a position read back through
  // mc_steps_to_pos is.
  if (err == NO_ERROR) err = move_one_abs(mcp, mcp->t_axis, static_cast<float>(value), wait);
  return reported("mc_move_t_abs failed", err);
}

err_code_t mc_move_xy_abs(mc_info_t* mcp, double x, double y, std::uint8_t wait) {
  if (mcp == nullptr) return reported("mc_move_xy_abs failed", ERR_MC_NOT_AVAIL);
  const given_t gx = classify(x);
  const given_t gy = classify(y);
  err_code_t err = NO_ERROR;
  if (gx == given_t::absent && gy == given_t::absent) {
    msg_callback("mc_move_xy_abs: X and Y position values are invalid\n");
    err = ERR_PARAM_OUT_OF_RANGE;
  } else if (gx == given_t::bad || gy == given_t::bad) {
    err = ERR_PARAM_OUT_OF_RANGE;
  }
  // The role of an absent coordinate is not checked here, so an inactive Y axis does not stop a
  // move in X alone.
  if (err == NO_ERROR && gx == given_t::present) err = check_role_axis(mcp, mcp->x_axis);
  if (err == NO_ERROR && gy == given_t::present) err = check_role_axis(mcp, mcp->y_axis);
  if (err != NO_ERROR) return reported("mc_move_xy_abs failed", err);

  hold_t hold;
  err = hold_stage(mcp, wait, &hold);
  // Both modes are set before the shared call, because mc_points reads each axis's mode when it
  // judges the targets.
  if (err == NO_ERROR && gx == given_t::present) err = set_mode(mcp, mcp->x_axis, 1);
  if (err == NO_ERROR && gy == given_t::present) err = set_mode(mcp, mcp->y_axis, 1);
  if (err == NO_ERROR) {
    // An absent coordinate is replaced by FLT_MAX itself, the one value mc_points takes for "not
    // given"; infinity would be refused there.
    const float tx = gx == given_t::present ? static_cast<float>(x) : FLT_MAX;
    const float ty = gy == given_t::present ? static_cast<float>(y) : FLT_MAX;
    err = mc_coordinate(mcp, mcp->x_axis, mcp->y_axis, tx, ty);
  }
  if (err == NO_ERROR && wait != 0) {
    settle(mcp);
    if (gx == given_t::present) err = mc_wait_for_stop(mcp, mcp->x_axis);
    if (err == NO_ERROR && gy == given_t::present) err = mc_wait_for_stop(mcp, mcp->y_axis);
  }
  err = release_stage(mcp, hold, err);
  return reported("mc_move_xy_abs failed", err);
}

err_code_t mc_move_rp_abs(mc_info_t* mcp, double roll, double pitch, std::uint8_t wait) {
  if (mcp == nullptr) return reported("mc_move_rp_abs failed", ERR_MC_NOT_AVAIL);
  struct rp_axis_t {
    std::uint16_t axis;
    double value;
    given_t given;
  };
  // Each value is classified once, and the later loops all go by that result, so checking, sending
  // and waiting agree on which axes take part.
  const std::array<rp_axis_t, 2> axes = {
      {{mcp->roll_axis, roll, classify(roll)}, {mcp->pitch_axis, pitch, classify(pitch)}}};
  err_code_t err = NO_ERROR;
  if (axes[0].given == given_t::absent && axes[1].given == given_t::absent) {
    msg_callback("mc_move_rp_abs: Roll and Pitch position values are invalid\n");
    err = ERR_PARAM_OUT_OF_RANGE;
  }
  for (const rp_axis_t& x : axes) {
    if (err != NO_ERROR) break;
    if (x.given == given_t::bad) err = ERR_PARAM_OUT_OF_RANGE;
    if (x.given == given_t::present) err = check_role_axis(mcp, x.axis);
    if (err == NO_ERROR && x.given == given_t::present) {
      const mc_axis_t& a = mcp->axis[x.axis];
      // The moves go out through move_to and not through mc_points, so the zeros are added here:
      // value 2 with zero 0.5 and user_zero 0.25 is sent as 2.75. The sum is tested, because it is
      // what the controller receives.
      const double to = x.value + static_cast<double>(a.zero) + static_cast<double>(a.user_zero);
      if (!movable(*mcp, x.axis, to)) err = ERR_PARAM_OUT_OF_RANGE;
    }
  }
  if (err != NO_ERROR) return reported("mc_move_rp_abs failed", err);

  hold_t hold;
  queue_t queue;
  err = hold_stage(mcp, wait, &hold);
  // Roll and pitch are queued and released together. If the second axis fails, queue_cancel
  // discards the first one's move instead of leaving the stage half tilted.
  if (err == NO_ERROR) err = queue_on(mcp, &queue);
  for (const rp_axis_t& x : axes) {
    if (err != NO_ERROR || x.given != given_t::present) continue;
    const mc_axis_t& a = mcp->axis[x.axis];
    err = set_mode(mcp, x.axis, 1);
    if (err == NO_ERROR) {
      err = move_to(mcp, x.axis,
                    x.value + static_cast<double>(a.zero) + static_cast<double>(a.user_zero));
    }
  }
  if (err == NO_ERROR) err = queue_release(mcp, &queue);
  if (err != NO_ERROR) queue_cancel(mcp, &queue);
  if (err == NO_ERROR && wait != 0) {
    settle(mcp);
    for (const rp_axis_t& x : axes) {
      if (err == NO_ERROR && x.given == given_t::present) err = mc_wait_for_stop(mcp, x.axis);
    }
  }
  err = release_stage(mcp, hold, err);
  return reported("mc_move_rp_abs failed", err);
}

// Corrects a target through the axis's move table. A position in mode 1 is looked up directly. In
// other modes the result is the difference between two lookups: if the table maps 1.0 to 1.1 and
// 1.5 to 1.7, a distance of 0.5 from 1.0 becomes 0.6. The caller must pass a valid record, axis
// and pointer. On an error *value holds the uncorrected position.
err_code_t mc_move_table_target(mc_info_t* mcp, std::uint16_t axis, float position,
                                float* value) {
  const mc_axis_t& a = mcp->axis[axis];
  *value = position;
  if (a.move_table == nullptr) return NO_ERROR;
  double out = 0.0;
  if (a.mode == 1) {
    if (mc_coord_table_lookup(a.move_table, position, &out) != NO_ERROR) return ERR_MC_RANGE;
    *value = static_cast<float>(out);
    return NO_ERROR;
  }
  float current = 0.0f;
  // A distance can be corrected only from a known starting point. mc_get_pos may succeed and still
  // give FLT_MAX, so both are tested, and either one is reported as ERR_MC_RANGE.
  if (mc_get_pos(mcp, axis, &current) != NO_ERROR || current >= FLT_MAX) return ERR_MC_RANGE;
  double from = 0.0;
  if (mc_coord_table_lookup(a.move_table, current, &from) != NO_ERROR ||
      mc_coord_table_lookup(a.move_table, static_cast<double>(current) + position, &out) !=
          NO_ERROR) {
    return ERR_MC_RANGE;
  }
  *value = static_cast<float>(out - from);
  return NO_ERROR;
}
