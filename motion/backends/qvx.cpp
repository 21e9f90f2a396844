// QVX family: the axis operations through the motion wrapper library.
//   1. shared checks, the failure line and the library calls
//   2. rates and mode
//   3. joystick and position reports
//   4. moves and stops
//   5. status, errors and positions
//   6. queries, home state, closed loop and the align/view indicator
//   7. the connection: open on a worker thread, close
//   8. events
//   9. homing
#include "motion/backends/qvx.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_info.h"
#include "motion/backends/brel.h"
#include "motion/backends/mwi_binding.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"

// ---- 1. shared checks, the failure line and the library calls ----

namespace {

// Axes 0 to 5 belong to this family, while the record has further slots that the loops over
// MC_MAX_AXES also fill. The same number doubles as a second "all axes" selector in the operations
// that use all_axes().
constexpr std::uint16_t kQvxAxes = 6;

// Looks the table up at each call instead of keeping pointers, so code that runs after a load sees
// the entries that load filled in.
const mc_mwi_entry_points_t& dll() { return mc_mwi_entry_points; }

// The table holds a usable library: after a failed load it is empty, and every operation then
// answers ERR_MC_NOT_AVAIL instead of calling through a null pointer.
bool bound() {
  bool all = true;
// Expands to one test for each required entry point. Entry points outside that list may be null
// even when this answers true, so optional ones are tested again where they are used.
#define QVX_REQUIRED_PRESENT(name, result, params) all = all && dll().name != nullptr;
  MC_MWI_REQUIRED_ENTRY_POINTS(QVX_REQUIRED_PRESENT)
#undef QVX_REQUIRED_PRESENT
  return all;
}

// The library's text of its last error for the record's handle; null shows as empty.
const char* library_text(const mc_info_t* mcp) {
  const char* text = nullptr;
  if (dll().GetErrorString_MWI != nullptr) text = dll().GetErrorString_MWI(mcp->handle);
  return text != nullptr ? text : "";
}

// The failure line of an operation whose library call failed, with the library's text; answers
// the code.
err_code_t fail(const mc_info_t* mcp, const char* name, err_code_t err) {
  // The library keeps only the text of its last error, so this has to run before another library
  // call can replace the text that belongs to err.
  msg_timestamped("%s failed: %s; %s\n", name, err_name(err), library_text(mcp));
  return err;
}

// The failure line of a request the family refuses itself, before asking the library: the
// library has no text of its own for it (its last text belongs to an earlier call).
err_code_t refuse(const mc_info_t*, const char* name, err_code_t err) {
  msg_timestamped("%s failed: %s; %s\n", name, err_name(err), "");
  return err;
}

// Turns the library's own error number into the program's code. Results pass through here before
// they are compared with NO_ERROR or shown by err_name().
err_code_t lib(mc_mwi_err_t number) { return mc_mwi_map_error(number); }

// Accepts 6 as well as MC_ALL_AXES. The status, error and position reads do not use this test: for
// them 6 is a single slot of the record, so a caller cannot swap the two values freely.
bool all_axes(std::uint16_t axis) { return axis == MC_ALL_AXES || axis == kQvxAxes; }
// Motor number 0 marks an axis the controller does not drive. This is separate from the active
// flag: an axis can be active without a motor, and the operations that use this test then answer
// for it without asking the library.
bool on_controller(const mc_axis_t& a) { return a.motor_num != 0; }
std::uint16_t u16(int i) { return static_cast<std::uint16_t>(i); }

// The validity and library checks every operation but the stateless ones starts with: mc_check's
// refusal is returned silently, an empty table is reported.
err_code_t start(mc_info_t* mcp, const char* name) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!bound()) return refuse(mcp, name, ERR_MC_NOT_AVAIL);
  return NO_ERROR;
}

// A rate or mode operation on one axis (0 to 5) or on every active axis (8 or 6), in order; the
// first failure stops, the axes before it keep their new values.
template <typename F>
err_code_t for_active_axes(mc_info_t* mcp, const char* name, std::uint16_t axis, F one) {
  if (axis == 7 || axis > MC_ALL_AXES) return refuse(mcp, name, ERR_MC_INVALID_AXIS);
  if (all_axes(axis)) {
    for (int i = 0; i < kQvxAxes; ++i) {
      // An inactive axis is passed over here but refused when named on its own below. A request
      // for all axes with none active therefore succeeds without a library call.
      if (mcp->axis[i].active == 0) continue;
      if (err_code_t err = one(u16(i)); err != NO_ERROR) return fail(mcp, name, err);
    }
    return NO_ERROR;
  }
  if (mcp->axis[axis].active == 0) return refuse(mcp, name, ERR_MC_AXIS_INACTIVE);
  if (err_code_t err = one(axis); err != NO_ERROR) return fail(mcp, name, err);
  return NO_ERROR;
}

}  // namespace

// ---- 2. rates and mode ----

err_code_t mc_get_axis_config_qvx(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word) {
  constexpr const char* kName = "mc_get_axis_config_qvx";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  if (mcp->axis[axis].active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
  // The answer is fixed, so this needs a valid record but no loaded library, which is why mc_check
  // is used here and not start().
  if (word != nullptr) *word = 1;
  return NO_ERROR;
}

err_code_t mc_set_accel_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel) {
  constexpr const char* kName = "mc_set_accel_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  // The upper bound is the largest value the record's 16-bit field can hold; the lower bound keeps
  // a zero out of the division below.
  if (accel < 1 || accel > 32767) return refuse(mcp, kName, ERR_PARAM_OUT_OF_RANGE);
  return for_active_axes(mcp, kName, axis, [&](std::uint16_t i) -> err_code_t {
    mc_axis_t& a = mcp->axis[i];
    // The library's value falls as accel rises. With mult 1, an accel of 1000 gives 977000 and
    // 2000 gives 488500; doubling mult halves the value as well.
    const double value = 9.77e8 / (static_cast<double>(accel) * a.mult);
    err_code_t err = lib(dll().SetAcceleration_MWI(mcp->handle, i, value));
    // The record follows the library, so after a refused call it still holds the last value that
    // was accepted.
    if (err == NO_ERROR) a.accel = static_cast<std::int16_t>(accel);
    return err;
  });
}

err_code_t mc_set_velocity_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate) {
  constexpr const char* kName = "mc_set_velocity_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (rate < 1 || rate > 16383) return refuse(mcp, kName, ERR_PARAM_OUT_OF_RANGE);
  return for_active_axes(mcp, kName, axis, [&](std::uint16_t i) -> err_code_t {
    mc_axis_t& a = mcp->axis[i];
    // Here the library's value grows with the rate. With mult 1, a rate of 4096 gives 4096 * 8e6 /
    // 32768 = 1000000, and with mult 2 it gives 500000.
    const double value = static_cast<double>(rate) * 8e6 / (a.mult * 32768.0);
    err_code_t err = lib(dll().SetVelocity_MWI(mcp->handle, i, value));
    if (err == NO_ERROR) a.velocity = static_cast<std::int16_t>(rate);
    return err;
  });
}

err_code_t mc_set_mode_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode) {
  constexpr const char* kName = "mc_set_mode_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (mode > 1) return refuse(mcp, kName, ERR_PARAM_OUT_OF_RANGE);
  // A single active axis already in the requested mode needs no library call. An inactive or
  // invalid axis falls through so that it still gets its refusal, and a request for all axes is
  // always sent. The range test comes before the record is indexed.
  if (!all_axes(axis) && axis < kQvxAxes && mcp->axis[axis].active != 0 &&
      mcp->axis[axis].mode == mode) {
    return NO_ERROR;
  }
  return for_active_axes(mcp, kName, axis, [&](std::uint16_t i) -> err_code_t {
    err_code_t err = lib(dll().SetMoveMode_MWI(mcp->handle, i, mode));
    if (err == NO_ERROR) mcp->axis[i].mode = mode;
    return err;
  });
}

// ---- 3. joystick and position reports ----

namespace {

// The two directions of the joystick switch.
struct joystick_way_t {
  const char* name;
  const char* routine;  // as the verification lines name it
  const char* verb;
  bool on;
};
constexpr joystick_way_t kJoyOn{"mc_enable_joystick_qvx", "mc_enable_joy()", "enable", true};
constexpr joystick_way_t kJoyOff{"mc_disable_joystick_qvx", "mc_disable_joy()", "disable", false};

// Reads back the joystick state of one axis: 0, the read's failure, or 272 when it is not what
// was asked.
err_code_t verify_joystick(mc_info_t* mcp, const joystick_way_t& way, int i) {
  const mc_axis_t& a = mcp->axis[i];
  // Starts as the opposite of the state asked for, so a call that reports success without writing
  // the flag is taken as a mismatch and not as a confirmation.
  std::uint8_t on = way.on ? 0 : 1;
  err_code_t err = lib(dll().GetIsJoystickEnabled_MWI(mcp->handle, u16(i), &on));
  if (err != NO_ERROR) {
    msg_callback("%s failed getting joystick state for %c - %s\n", way.routine, a.label,
                 err_name(err));
    msg_callback("%s error string: %s\n", way.routine, library_text(mcp));
    return err;
  }
  if ((on != 0) != way.on) {
    msg_callback("Axis %c failed to %s joystick\n", a.label, way.verb);
    return ERR_MC_JOYSTICK_ENABLE;
  }
  return NO_ERROR;
}

// Records a switch that has been verified, keeping joy_on and the axis's bit in joystick_mask in
// step; axis 2 owns bit value 4. Turning the joystick on also forgets last_counts, because the
// axis can now move without a commanded target. Turning it off does not bring the value back: a
// later move in mode 1 does.
void set_joystick(mc_info_t* mcp, const joystick_way_t& way, int i) {
  mc_axis_t& a = mcp->axis[i];
  const auto bit = static_cast<char>(1 << i);
  a.joy_on = way.on ? 1 : 0;
  if (way.on) {
    a.last_counts = MC_NO_POSITION;
    mcp->joystick_mask = static_cast<char>(mcp->joystick_mask | bit);
  } else {
    mcp->joystick_mask = static_cast<char>(mcp->joystick_mask & ~bit);
  }
}

err_code_t switch_joystick(mc_info_t* mcp, std::uint16_t axis, const joystick_way_t& way) {
  if (err_code_t err = start(mcp, way.name); err != NO_ERROR) return err;
  if (axis == 7 || axis > MC_ALL_AXES) return refuse(mcp, way.name, ERR_MC_INVALID_AXIS);
  const bool all = all_axes(axis);
  // An axis whose record already shows the wanted state is not sent to the library or read back.
  // Its mask bit is still written, so the mask agrees with joy_on afterwards.
  if (!all && (mcp->axis[axis].joy_on != 0) == way.on) {
    const auto bit = static_cast<char>(1 << axis);
    mcp->joystick_mask =
        static_cast<char>(way.on ? (mcp->joystick_mask | bit) : (mcp->joystick_mask & ~bit));
    return NO_ERROR;
  }
  mc_mwi_err_t number = 0;
  if (all) {
    number =
        way.on ? dll().EnableJoystick_MWI(mcp->handle) : dll().DisableJoystick_MWI(mcp->handle);
  } else {
    number = way.on ? dll().EnableAxisJoystick_MWI(mcp->handle, axis)
                    : dll().DisableAxisJoystick_MWI(mcp->handle, axis);
  }
  if (err_code_t err = lib(number); err != NO_ERROR) return fail(mcp, way.name, err);

  // The state is read back before the record changes, so joy_on stays as it was when the library
  // accepts the call but the axis does not switch.
  if (!all) {
    if (err_code_t err = verify_joystick(mcp, way, axis); err != NO_ERROR) return err;
    set_joystick(mcp, way, axis);
    return NO_ERROR;
  }
  // All active axes are read back even after a failure, so each one that did not switch gets its
  // message, while the first code is the one returned. The record is updated in a second pass, and
  // only when all of them passed.
  err_code_t first = NO_ERROR;
  for (int i = 0; i < kQvxAxes; ++i) {
    if (mcp->axis[i].active == 0) continue;
    err_code_t err = verify_joystick(mcp, way, i);
    if (first == NO_ERROR) first = err;
  }
  if (first != NO_ERROR) return first;
  for (int i = 0; i < kQvxAxes; ++i) {
    if (mcp->axis[i].active != 0) set_joystick(mcp, way, i);
  }
  // Sets the bits of all six axes, inactive ones included. With only axes 0 and 1 active, the loop
  // above yields 0x03 and this line makes it 0x3F.
  mcp->joystick_mask = way.on ? 0x3F : 0;
  return NO_ERROR;
}

}  // namespace

err_code_t mc_enable_joystick_qvx(mc_info_t* mcp, std::uint16_t axis) {
  return switch_joystick(mcp, axis, kJoyOn);
}

err_code_t mc_disable_joystick_qvx(mc_info_t* mcp, std::uint16_t axis) {
  return switch_joystick(mcp, axis, kJoyOff);
}

err_code_t mc_enable_pos_report_qvx(mc_info_t* mcp) {
  constexpr const char* kName = "mc_enable_pos_report_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  // Reports that are already on are not enabled again, and the enable time keeps its old value, so
  // the quiet period in mc_get_event_qvx does not restart.
  if (mcp->pos_report_state == 1) return NO_ERROR;
  if (err_code_t err = lib(dll().EnablePositionReports_MWI(mcp->handle)); err != NO_ERROR) {
    return fail(mcp, kName, err);
  }
  // mc_get_event_qvx compares this time with the clock and does not read positions during the
  // first three seconds after the reports were enabled.
  mc_pos_report_enable_time = u_seconds_now();
  mcp->pos_report_state = 1;
  return NO_ERROR;
}

err_code_t mc_disable_pos_report_qvx(mc_info_t* mcp) {
  constexpr const char* kName = "mc_disable_pos_report_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (err_code_t err = lib(dll().DisablePositionReports_MWI(mcp->handle)); err != NO_ERROR) {
    return fail(mcp, kName, err);
  }
  mcp->pos_report_state = 0;
  return NO_ERROR;
}

err_code_t mc_axis_pos_report_qvx(mc_info_t* mcp, std::uint16_t axis, int on) {
  constexpr const char* kName = "mc_axis_pos_report_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  // A controller without reports for single axes is not an error: the call succeeds and leaves the
  // record alone.
  if (!mc_supports(MC_FEATURE_AXIS_POS_REPORT, mcp, 0)) return NO_ERROR;
  const auto flag = static_cast<std::uint8_t>(on);
  if (all_axes(axis)) {
    // The library is told first and the record written in a second loop. If axis 3 fails, axes
    // before it have already been switched at the library, but no pos_report_on has changed.
    for (int i = 0; i < kQvxAxes; ++i) {
      if (!on_controller(mcp->axis[i])) continue;
      err_code_t err = lib(dll().SetPositionReport_MWI(mcp->handle, u16(i), flag));
      if (err != NO_ERROR) return fail(mcp, kName, err);
    }
    // Covers the whole record, not just the six axes, so slots past them and axes with no motor
    // end up marked as not reporting.
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mc_axis_t& a = mcp->axis[i];
      a.pos_report_on = i < kQvxAxes && on_controller(a) ? flag : 0;
    }
    return NO_ERROR;
  }
  if (axis >= kQvxAxes) {
    msg_callback("axis %d\n", axis);
    return ERR_MC_INVALID_AXIS;
  }
  if (on_controller(mcp->axis[axis])) {
    err_code_t err = lib(dll().SetPositionReport_MWI(mcp->handle, axis, flag));
    if (err != NO_ERROR) return fail(mcp, kName, err);
  }
  mcp->axis[axis].pos_report_on = flag;
  return NO_ERROR;
}

err_code_t mc_queue_joystick_qvx(mc_info_t* mcp, std::uint16_t axis, int operation) {
  constexpr const char* kName = "mc_queue_joystick_qvx";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // Stricter than the two calls below, which also take the "all axes" values: a queued request
  // must name one axis. The library check is left to those calls.
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  switch (operation) {
    case 0:
      return mc_enable_joystick_qvx(mcp, axis);
    case 1:
      return mc_disable_joystick_qvx(mcp, axis);
    default:  // the controller switches at once: nothing is queued to execute or clear
      return NO_ERROR;
  }
}

// ---- 4. moves and stops ----

err_code_t mc_move_qvx(mc_info_t* mcp, std::uint16_t axis, float position) {
  constexpr const char* kName = "mc_move_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  // A commanded move is refused while the joystick has the axis. The flag is the record's own, so
  // switch_joystick must have succeeded before a move can go through.
  if (a.joy_on != 0) {
    msg_callback("mc_move_qvx failed: joy_on\n");
    return ERR_MC_MISC;
  }
  float value = position;
  // The requested position passes through the axis's table before it becomes counts. A failure
  // here ends the move before the library is asked, so it is reported without a library text.
  if (err_code_t err = mc_move_table_target(mcp, axis, position, &value); err != NO_ERROR) {
    return refuse(mcp, kName, err);
  }
  const int counts = mc_pos_to_steps(mcp, axis, value);
  if (err_code_t err = lib(dll().Move_MWI(mcp->handle, axis, counts)); err != NO_ERROR) {
    return fail(mcp, kName, err);
  }
  a.moved = 1;
  // In mode 1 the counts are the new target; otherwise they are a distance added to the last one.
  // From 1000, a distance of -250 leaves 750. An unknown last position stays unknown, since there
  // is nothing to add to. The addition is made in 64 bits so that it cannot overflow before the
  // range test.
  if (a.mode == 1) {
    a.last_counts = counts;
  } else if (a.last_counts != MC_NO_POSITION) {
    // A sum beyond 32 bits is no position the record can hold.
    const std::int64_t sum = std::int64_t{a.last_counts} + counts;
    a.last_counts = sum < std::numeric_limits<std::int32_t>::min() ||
                            sum > std::numeric_limits<std::int32_t>::max()
                        ? MC_NO_POSITION
                        : static_cast<std::int32_t>(sum);
  }
  return NO_ERROR;
}

err_code_t mc_stop_qvx(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_stop_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  mc_mwi_err_t number = 0;
  // A stop asks for neither an active axis nor a motor, and it is not held back by the joystick:
  // any axis from 0 to 5 is passed on to the library.
  if (all_axes(axis)) {
    number = dll().Stop_MWI(mcp->handle);
  } else if (axis < kQvxAxes) {
    number = dll().StopAxis_MWI(mcp->handle, axis);
  } else {
    return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  }
  if (err_code_t err = lib(number); err != NO_ERROR) return fail(mcp, kName, err);
  return NO_ERROR;
}

// ---- 5. status, errors and positions ----

namespace {

// Status and error share one shape: the axis reader, the controller reader, the value of an
// axis that is not on the controller, and the value of axes 6 and 7 when all are read.
struct axis_read_t {
  const char* name;
  mc_mwi_err_t (*axis_value)(mc_mwi_handle_t, std::uint16_t, std::uint32_t*);
  mc_mwi_err_t (*controller_value)(mc_mwi_handle_t, std::uint32_t*);
  std::uint16_t off_controller;
  std::uint16_t beyond;
};

err_code_t read_axes(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values,
                     const axis_read_t& r) {
  if (err_code_t err = start(mcp, r.name); err != NO_ERROR) return err;
  if (axis > MC_CONTROLLER_AXIS) return refuse(mcp, r.name, ERR_MC_INVALID_AXIS);
  // Reads one slot. An axis without a motor, or a slot past the sixth, gets the fixed value with
  // no library call; on a failed call the output is left untouched. The active flag is not looked
  // at here, so reading all axes also asks for inactive ones that have a motor.
  auto one = [&](int i, std::uint16_t* out) -> err_code_t {
    const mc_axis_t& a = mcp->axis[i];
    if (i >= kQvxAxes || !on_controller(a)) {
      *out = r.off_controller;
      return NO_ERROR;
    }
    std::uint32_t v = 0;
    err_code_t err = lib(r.axis_value(mcp->handle, u16(i), &v));
    if (err == NO_ERROR) *out = static_cast<std::uint16_t>(v);
    return err;
  };
  err_code_t err = NO_ERROR;
  // The caller's array needs one entry for the controller or a single axis, and eight for
  // MC_ALL_AXES. When reading all stops at a failure, the entries before it are already filled.
  if (axis == MC_CONTROLLER_AXIS) {
    std::uint32_t v = 0;
    err = lib(r.controller_value(mcp->handle, &v));
    if (err == NO_ERROR) values[0] = static_cast<std::uint16_t>(v);
  } else if (axis == MC_ALL_AXES) {
    for (int i = 0; i < kQvxAxes && err == NO_ERROR; ++i) err = one(i, &values[i]);
    if (err == NO_ERROR) values[6] = values[7] = r.beyond;
  } else if (mcp->axis[axis].active == 0) {
    // An inactive axis is reported through the value, not the result: the function answers
    // NO_ERROR and values[0] holds the code. Callers have to look at both.
    values[0] = ERR_MC_AXIS_INACTIVE;
  } else {
    err = one(axis, &values[0]);
  }
  return err != NO_ERROR ? fail(mcp, r.name, err) : NO_ERROR;
}

// A position the library gave, as controller counts: truncated toward zero; the preset (no
// position), a value that is not finite and one beyond 32 bits read as no position.
std::int32_t to_counts(double position) {
  if (!std::isfinite(position) || position == std::numeric_limits<double>::max()) {
    return MC_NO_POSITION;
  }
  // Truncating before the range test lets 2147483647.5 pass as 2147483647, while 3e9 is turned
  // away. The test must come before the cast, because converting a double outside the integer's
  // range is undefined. 12.9 reads as 12 and -12.9 as -12.
  const double t = std::trunc(position);
  if (t < std::numeric_limits<std::int32_t>::min() ||
      t > std::numeric_limits<std::int32_t>::max()) {
    return MC_NO_POSITION;
  }
  return static_cast<std::int32_t>(t);
}

}  // namespace

err_code_t mc_get_status_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  static constexpr axis_read_t kStatus{"mc_get_status_qvx", nullptr, nullptr, 4, 4};
  // The constant part carries the name and the fixed values; the two readers are filled in on each
  // call because the table changes when the library is loaded. They may be null here: start()
  // inside read_axes refuses before they are used.
  axis_read_t r = kStatus;
  r.axis_value = dll().GetAxisStatus_MWI;
  r.controller_value = dll().GetStatus_MWI;
  return read_axes(mcp, axis, values, r);
}

err_code_t mc_get_error_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  // An axis with no drive reads as the library's "axis inactive" number.
  static constexpr axis_read_t kError{"mc_get_error_qvx", nullptr, nullptr, 267, 255};
  axis_read_t r = kError;
  r.axis_value = dll().GetAxisError_MWI;
  r.controller_value = dll().GetError_MWI;
  return read_axes(mcp, axis, values, r);
}

err_code_t mc_get_ipos_qvx(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts) {
  constexpr const char* kName = "mc_get_ipos_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis == 7 || axis > MC_ALL_AXES) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  const bool all = axis == MC_ALL_AXES;
  // The outputs are preset before the remaining checks, eight entries for all axes and one
  // otherwise, so a refusal or a failed read leaves "no position" and not an old value.
  for (int i = 0; i < (all ? MC_MAX_AXES : 1); ++i) counts[i] = MC_NO_POSITION;
  // A single axis must be active and homed. The read of all axes makes neither test and asks for
  // every axis that has a motor.
  if (!all) {
    if (mcp->axis[axis].active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
    if (mcp->axis[axis].home_found == 0) return refuse(mcp, kName, ERR_MC_NO_HOME);
  }
  // The commanded position is preferred; the plain position serves when the library lacks that
  // entry point.
  auto reader = dll().GetCommandedPosition_MWI != nullptr ? dll().GetCommandedPosition_MWI
                                                          : dll().GetPosition_MWI;
  if (reader == nullptr) return refuse(mcp, kName, ERR_MC_NOT_AVAIL);
  const int first = all ? 0 : axis;
  const int last = all ? kQvxAxes : axis + 1;
  for (int i = first; i < last && i < kQvxAxes; ++i) {
    // A skipped axis keeps its preset, so a single active, homed axis with no motor answers
    // success with MC_NO_POSITION.
    if (!on_controller(mcp->axis[i])) continue;
    // The same preset that to_counts recognises: if the library succeeds without writing a
    // position, the result is "no position" and not zero.
    double position = std::numeric_limits<double>::max();
    err_code_t err = lib(reader(mcp->handle, u16(i), &position));
    if (err != NO_ERROR) return fail(mcp, kName, err);
    counts[all ? i : 0] = to_counts(position);
  }
  return NO_ERROR;
}

// ---- 6. queries, home state, closed loop and the align/view indicator ----

err_code_t mc_get_revision_qvx(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // The version is a constant, not something the library reports, and it is stored in the record
  // as well as returned. No loaded library is needed.
  mcp->fw_major = 1;
  mcp->fw_minor = 0;
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
  msg_callback("Motion Controller Firmware version: major = %hu\tminor = %hu\n", mcp->fw_major,
               mcp->fw_minor);
  return NO_ERROR;
}

err_code_t mc_get_config_qvx(mc_info_t* mcp, char* name, std::int16_t* first,
                             std::int16_t* second) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // The caller's buffer must hold at least nine characters: the eight of the name and the
  // terminating NUL.
  if (name != nullptr) std::strcpy(name, "file.cfg");
  if (first != nullptr) *first = 1;
  if (second != nullptr) *second = 0;
  return NO_ERROR;
}

err_code_t mc_home_state_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state) {
  constexpr const char* kName = "mc_home_state_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
  // An axis without a motor keeps this 0 and is recorded as not homed. When the library call
  // fails, neither the record nor the output is changed.
  std::uint8_t found = 0;
  if (on_controller(a)) {
    err_code_t err = lib(dll().GetHomeState_MWI(mcp->handle, axis, &found));
    if (err != NO_ERROR) return fail(mcp, kName, err);
  }
  if (state != nullptr) *state = found;
  a.home_found = found;
  return NO_ERROR;
}

err_code_t mc_update_home_states_qvx(mc_info_t* mcp) {
  constexpr const char* kName = "mc_update_home_states_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  // Goes by motor number alone, so inactive axes are refreshed too. A failure stops the loop with
  // the earlier axes already updated.
  for (int i = 0; i < kQvxAxes; ++i) {
    mc_axis_t& a = mcp->axis[i];
    std::uint8_t found = 0;
    if (on_controller(a)) {
      err_code_t err = lib(dll().GetHomeState_MWI(mcp->handle, u16(i), &found));
      if (err != NO_ERROR) return fail(mcp, kName, err);
    }
    a.home_found = found;
  }
  return NO_ERROR;
}

namespace {

constexpr const char* kClosedLoopVersion =
    "Support for motion axes with external closed loop requires v1.5.1.17780 or later of the "
    "motion DLL\n";

// The closed-loop queries: axis checks, then the library's answer for an axis on the controller
// when it has the entry point; otherwise 0 with success, or, when `required`, the version
// message and ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION.
err_code_t closed_loop_query(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* flag,
                             const char* name,
                             mc_mwi_err_t (*query)(mc_mwi_handle_t, std::uint16_t, std::uint8_t*),
                             bool required) {
  if (err_code_t err = start(mcp, name); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, name, ERR_MC_INVALID_AXIS);
  const mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return refuse(mcp, name, ERR_MC_AXIS_INACTIVE);
  std::uint8_t answer = 0;
  // The missing entry point matters only for an axis that has a motor. One without a motor answers
  // 0 with success even when the query is required.
  if (on_controller(a)) {
    if (query != nullptr) {
      err_code_t err = lib(query(mcp->handle, axis, &answer));
      if (err != NO_ERROR) return fail(mcp, name, err);
    } else if (required) {
      msg_callback("%s", kClosedLoopVersion);
      return ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION;
    }
  }
  if (flag != nullptr) *flag = answer;
  return NO_ERROR;
}

}  // namespace

err_code_t mc_get_supports_external_closed_loop_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag) {
  return closed_loop_query(mcp, axis, flag, "mc_get_supports_external_closed_loop_qvx",
                           dll().GetSupportsExternalClosedLoop_MWI, false);
}

err_code_t mc_get_external_closed_loop_enabled_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                   std::uint8_t* flag) {
  return closed_loop_query(mcp, axis, flag, "mc_get_external_closed_loop_enabled_qvx",
                           dll().GetExternalClosedLoopEnabled_MWI, false);
}

err_code_t mc_get_external_closed_loop_amp_fault_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* fault) {
  // The entry point is required here, unlike in the two queries above: answering 0 for a library
  // that cannot tell would read as "no amplifier fault".
  return closed_loop_query(mcp, axis, fault, "mc_get_external_closed_loop_amp_fault_qvx",
                           dll().GetExternalClosedLoopAmplifierFault_MWI, true);
}

err_code_t mc_set_external_closed_loop_enabled_qvx(mc_info_t* mcp, std::uint16_t axis, int on) {
  constexpr const char* kName = "mc_set_external_closed_loop_enabled_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  const mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
  // Tested before the entry point, so an older library is reported only when there is an axis on
  // the controller for it to switch.
  if (!on_controller(a)) return NO_ERROR;
  if (dll().SetExternalClosedLoopEnabled_MWI == nullptr) {
    msg_callback("%s", kClosedLoopVersion);
    return ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION;
  }
  err_code_t err =
      lib(dll().SetExternalClosedLoopEnabled_MWI(mcp->handle, axis, static_cast<std::uint8_t>(on)));
  return err != NO_ERROR ? fail(mcp, kName, err) : NO_ERROR;
}

err_code_t mc_set_align_view_indicator_qvx(mc_info_t* mcp, int indicator) {
  constexpr const char* kName = "mc_set_align_view_indicator_qvx";
  // Only a null record is refused, without the state checks of mc_check, which can answer with the
  // kill switch or reset codes. The indicator can thus be set in those states.
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (!bound()) return refuse(mcp, kName, ERR_MC_NOT_AVAIL);
  if (dll().SetAlignViewIndicator_MWI == nullptr) {
    msg_callback(
        "Support for setting the align/view indicator requires v1.5.1.17787 or later of the "
        "motion DLL\n");
    return ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION;
  }
  // The library call names no axis. It is made once for each axis with a motor, and not at all
  // when there is none, in which case the function still succeeds.
  for (int i = 0; i < kQvxAxes; ++i) {
    if (!on_controller(mcp->axis[i])) continue;
    err_code_t err =
        lib(dll().SetAlignViewIndicator_MWI(mcp->handle, static_cast<std::uint8_t>(indicator)));
    if (err != NO_ERROR) return fail(mcp, kName, err);
  }
  return NO_ERROR;
}

int mc_get_controller_type_qvx() { return 3; }
int mc_get_num_axes_qvx() { return 6; }

// The wrapper library keeps no controller input of its own to discard.
err_code_t mc_flush_comm_qvx(mc_info_t*) { return NO_ERROR; }

// ---- 7. the connection: open on a worker thread, close ----

namespace {

bool on_can_board(const sys_info_t* sip) { return sip != nullptr && sip->instrBdType == BD_CAN; }

// The system's own CAN event handlers take the events back from the library.
void reregister_can_events(sys_info_t* sip) {
  // The outcome is only logged, so it does not alter the result of the open or close that asked
  // for it.
  if (can_register_events(sip, 1) != NO_ERROR) {
    msg_callback("Error registering for QV processing of CAN events\n");
  } else {
    msg_callback("QV registered for processing of CAN events\n");
  }
}

bool can_pass_through() {
  // Both are required together, so the handlers are not registered with a library that offers no
  // way to unregister them at the close.
  return dll().RegisterCanEvents_MWI != nullptr && dll().UnregisterCanEvents_MWI != nullptr;
}

// Passing a null pointer to a %s conversion is undefined, so texts from outside go through here
// before they are printed.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The open's result for the library's failure: the configuration failures are kept, an E-stop
// during the open has its own code, everything else is a communication failure.
err_code_t open_failure(err_code_t c) {
  switch (c) {
    case ERR_MC_CONFIG_CORRUPT:
    case ERR_MC_CONFIG_MISSING:
    case ERR_MC_CONFIRM_INIT:
      return c;
    case ERR_MC_KILL_SWITCH:
      return ERR_MC_KILL_SWITCH_DURING_INIT;
    default:
      return ERR_MC_COMM;
  }
}

err_code_t open_connection(mc_qvx_open_request_t* request) {
  sys_info_t* sip = request->sip;
  mc_info_t* mcp = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  // The controller type is settled before the library is loaded. A request without system
  // information ends here too, because mcp is then null.
  if (mcp == nullptr || mcp->controller_type != MC_CONTROLLER_QVX) return ERR_MC_WRONG_MC;
  // Must come before the first use of dll() in this function, as the load is what fills the table.
  if (err_code_t err = mc_mwi_load_library(); err != NO_ERROR) return err;
  // Closing an open connection closes the interface too: it goes first, so the connection is
  // opened on an interface initialised after it.
  if (mcp->handle != -1) mc_close_comm_qvx(sip, mcp);
  dll().InitMotionWrapperInterface_MWI();

  // With no CAN record the library is given six zero bytes, never a null address.
  static constexpr std::uint8_t kNoMac[6] = {};
  const std::uint8_t* mac = sip->canInfo != nullptr ? sip->canInfo->macAddress : kNoMac;
  // The record's handle changes only on success; the library's text of a failed open is asked
  // for the handle it was given back, -1 unless it wrote one.
  mc_mwi_handle_t h = -1;
  const err_code_t c = lib(dll().OpenComm_MWI(request->config_path, mac, &h,
                                              request->open_flag ? 1 : 0, request->one));
  if (c != NO_ERROR) {
    msg_callback("mc_open_comm_qvx() error opening %s err=%d\n",
                 text_or_empty(request->config_path), static_cast<int>(c));
    msg_callback("mc_open_comm_qvx() error message\n%s\n",
                 text_or_empty(dll().GetErrorString_MWI(h)));
    // On a CAN board the system's handlers are registered again, so that events are not left with
    // a library that has no connection.
    if (on_can_board(sip)) reregister_can_events(sip);
    return open_failure(c);
  }
  // The connection counts as open from here on. What follows, the configuration name and the event
  // registration, can log a problem but no longer fails the open.
  mcp->handle = h;
  const char* config = dll().GetConfigurationFile_MWI != nullptr
                           ? text_or_empty(dll().GetConfigurationFile_MWI(h))
                           : "Unknown - Look in SystemInfo.config";
  msg_callback("  Effective motion config file: %s\n", config);
  if (can_pass_through()) {
    // The handlers are passed as untyped addresses, so the compiler cannot check that their
    // signatures are the ones the library calls.
    const auto pdo = reinterpret_cast<const void*>(&ReceivePdoHandlerMwi);
    const auto emcy = reinterpret_cast<const void*>(&ReceiveEmcyHandlerMwi);
    // Here 0 is the answer for failure. It is logged with the library's text and the open still
    // succeeds.
    if (dll().RegisterCanEvents_MWI(h, pdo, emcy) == 0) {
      msg_callback("mc_open_comm_qvx() failed to register for PDO and EMCY events\n%s\n",
                   text_or_empty(dll().GetErrorString_MWI(h)));
    }
  }
  return NO_ERROR;
}

}  // namespace

void mc_open_comm_qvx(mc_qvx_open_request_t* request) {
  const err_code_t result = open_connection(request);
  request->result = result;
  // The result is stored before this release store, and the waiting thread loads done with
  // acquire, so once it sees 1 it also sees the result.
  request->done.store(1, std::memory_order_release);
}

err_code_t mc_open_comm_thread_qvx(sys_info_t* sip, const char* config_path, std::uint8_t flag1,
                                   std::uint8_t) {
  mc_qvx_open_request_t request;
  request.sip = sip;
  request.config_path = config_path;
  // Only the value 1 sets the flag; any other non-zero value counts as off.
  request.open_flag = flag1 == 1;
  // The platform's default stack: the worker's own needs are small, and no smaller stack can
  // be asked for.
  plat_thread_t worker = plat_thread_start([&request] { mc_open_comm_qvx(&request); });
  // With no worker thread the open runs on the calling thread. It has then set done already, so
  // the wait below is skipped.
  if (worker == nullptr) mc_open_comm_qvx(&request);
  // The caller's thread keeps yielding to the host while the open runs. The sleep is one second,
  // so the return can lag the end of the open by about that much.
  while (request.done.load(std::memory_order_acquire) == 0) {
    u_host_hooks.yield();
    plat_sleep_ns(1'000'000'000);
  }
  // The worker's last act is setting done: joined here, it never outlives the request.
  if (worker != nullptr) {
    plat_thread_join(worker, PLAT_WAIT_FOREVER);
    plat_thread_close(worker);
  }
  return request.result;
}

err_code_t mc_close_comm_qvx(sys_info_t* sip, mc_info_t* mcp) {
  if (mcp == nullptr || mcp->controller_type != MC_CONTROLLER_QVX) return ERR_MC_WRONG_MC;
  // Closing a closed connection succeeds and does nothing, so a repeated close is harmless.
  if (mcp->handle == -1) return NO_ERROR;
  if (!bound()) return refuse(mcp, "mc_close_comm_qvx", ERR_MC_NOT_AVAIL);
  const mc_mwi_handle_t h = mcp->handle;
  // Unregistering needs the handle, so it comes before the close. Its outcome is judged by the
  // library's error text, not by its return value, and it does not stop the close.
  if (can_pass_through()) {
    dll().UnregisterCanEvents_MWI(h);
    const char* text = dll().GetErrorString_MWI(h);
    if (text != nullptr && text[0] != '\0') {
      msg_callback("mc_close_comm_qvx() error unregistering PDO and EMCY events\n%s\n", text);
    }
  }
  // If the close fails the record keeps its handle, so the connection still counts as open and the
  // close can be tried again. The interface and the CAN handlers are then left as they are.
  if (err_code_t err = lib(dll().CloseComm_MWI(h)); err != NO_ERROR) return err;
  mcp->handle = -1;
  dll().CloseMotionWrapperInterface_MWI();
  if (on_can_board(sip)) reregister_can_events(sip);
  return NO_ERROR;
}

// ---- 8. events ----

err_code_t mc_read_event_qvx(mc_info_t* mcp, int* kind) {
  std::uint32_t k = 0;
  // There are no checks here: the caller must supply a record and a table with GetEvent_MWI filled
  // in. On failure *kind is not written, which is why the callers start it at 0.
  if (err_code_t err = lib(dll().GetEvent_MWI(mcp->handle, &k)); err != NO_ERROR) return err;
  // Two kinds of event change the controller's state in the record. No event handled here sets it
  // back to normal.
  if (k == 5) mcp->mcState = MC_STATE_ESTOP;
  if (k == 3) mcp->mcState = MC_STATE_RESET;
  *kind = static_cast<int>(k);
  return NO_ERROR;
}

err_code_t mc_get_event_qvx(mc_info_t* mcp, int* event, int* value) {
  // Cleared first, so an early return reads as "no event". The value output is given nothing else
  // in this function.
  if (event != nullptr) *event = 0;
  if (value != nullptr) *value = 0;
  // Events keep flowing while the controller is stopped or needs a reset.
  if (err_code_t err = mc_check(mcp);
      err != NO_ERROR && err != ERR_MC_KILL_SWITCH && err != ERR_MC_NEEDS_RESET) {
    return err;
  }
  if (!bound()) return ERR_MC_NOT_AVAIL;
  // Reports enabled at 10.0 seconds suppress the position read for an event at 12.5, but not for
  // one at 13.0. The event itself is still taken from the library and returned during that period.
  const bool recent = u_seconds_now() - mc_pos_report_enable_time.load() < 3.0;
  int kind = 0;
  if (err_code_t err = mc_read_event_qvx(mcp, &kind); err != NO_ERROR) return err;
  if (kind == 1 && !recent) {
    auto reader = dll().GetCommandedPosition_MWI != nullptr ? dll().GetCommandedPosition_MWI
                                                            : dll().GetPosition_MWI;
    // All slots of the record are rewritten, and those with no motor or no known position get
    // FLT_MAX. A failed read returns at once with the earlier slots already updated and *event
    // still 0.
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mc_axis_t& a = mcp->axis[i];
      std::int32_t counts = MC_NO_POSITION;
      if (i < kQvxAxes && on_controller(a) && reader != nullptr) {
        double position = std::numeric_limits<double>::max();
        if (err_code_t err = lib(reader(mcp->handle, u16(i), &position)); err != NO_ERROR) {
          return err;
        }
        counts = to_counts(position);
      }
      a.reported_pos = counts == MC_NO_POSITION ? FLT_MAX : mc_steps_to_pos(mcp, u16(i), counts);
    }
  }
  // This kind is kept from the caller, who sees "no event". Kinds 3 and 5 are passed on after
  // mc_read_event_qvx has changed the state.
  if (kind == 2) kind = 0;
  if (event != nullptr) *event = kind;
  return NO_ERROR;
}

int mc_poll_events_qvx(mc_info_t* mcp) {
  int kind = 0;
  // The kind and any error are dropped, so what remains of the poll is a possible change of
  // mcState. A position event taken here does not refresh reported_pos.
  if (mcp != nullptr && dll().GetEvent_MWI != nullptr) mc_read_event_qvx(mcp, &kind);
  return 0;
}

// ---- 9. homing ----

namespace {

// Passes of the homing wait, each followed by half a second of sleep: 100 give about 50 seconds,
// and the 240 used when the Z axis is in the list give about 120.
constexpr int kHomePolls = 100;
constexpr int kZHomePolls = 240;

void sleep_ms(int ms) { plat_sleep_ns(std::int64_t{ms} * 1'000'000); }

struct homing_entry_t {
  std::uint16_t axis;
  float user_zero;  // FLT_MAX: none saved
  float sum;        // position plus user zero when homing started
};

// Steps 1 to 7 of homing the listed axes; *joystick_off tells whether the joystick was turned
// off (and must be turned on again).
err_code_t home_axes(mc_info_t* mcp, const std::uint16_t* axes, int count, bool* joystick_off) {
  int limit = kHomePolls;
  std::vector<homing_entry_t> list;
  for (int k = 0; k < count; ++k) {
    const std::uint16_t axis = axes[k];
    if (axis >= kQvxAxes) continue;  // absent entries (0xFFFF) among them
    mc_axis_t& a = mcp->axis[axis];
    // Returns before the joystick or any motor has been touched, but axes earlier in the request
    // have already lost their home_found flag.
    if (a.active == 0 || !on_controller(a)) return ERR_MC_AXIS_INACTIVE;
    homing_entry_t e{axis, FLT_MAX, FLT_MAX};
    // A user zero is carried over only when the old home was valid. The position is read before
    // home_found is cleared below, because mc_get_ipos_qvx refuses a single axis that has no home.
    // FLT_MAX in the entry means there is nothing to restore.
    if (a.home_type == 5 && a.home_found != 0 && mc_user_zero_is_set(mcp, axis)) {
      e.user_zero = mc_get_user_zero(mcp, axis);
      float p = 0.0f;
      if (err_code_t err = mc_get_pos(mcp, axis, &p); err != NO_ERROR) return err;
      e.sum = p + e.user_zero;
    }
    a.home_found = 0;
    list.push_back(e);
    // One Z axis in the list lengthens the wait for the whole group.
    if (axis == mcp->z_axis) limit = kZHomePolls;
  }

  // With an empty list the joystick is left alone and the steps below have nothing to do, so the
  // function succeeds after one polling pass. Callers that name one axis therefore check it first.
  if (!list.empty()) {
    if (err_code_t err = mc_disable_joystick_qvx(mcp, MC_ALL_AXES); err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_qvx: error executing mc_disable_joystick\n");
      msg_callback("mc_home_multiple_axes_qvx() error string: %s\n", library_text(mcp));
      return err;
    }
    *joystick_off = true;
  }
  // All searches are started before the first poll, so a single wait covers the group.
  for (const homing_entry_t& e : list) {
    if (err_code_t err = lib(dll().FindHome_MWI(mcp->handle, e.axis)); err != NO_ERROR) {
      return err;
    }
  }

  int polls = 0;
  bool moving = false;
  do {
    ++polls;
    moving = false;
    for (const homing_entry_t& e : list) {
      std::uint32_t status = 0;
      if (err_code_t err = lib(dll().GetAxisStatus_MWI(mcp->handle, e.axis, &status));
          err != NO_ERROR) {
        return err;
      }
      // Status 1 means the axis is still moving. One such axis is enough to go on waiting, so the
      // rest are not asked in this pass.
      if (status == 1) {
        moving = true;
        break;
      }
    }
    // The abort is checked in each pass, whatever the axes report. The stop gets 250 ms to take
    // effect before the caller goes on to turn the joystick back on.
    if (u_host_hooks.abort_check(nullptr) != 0) {
      mc_stop_qvx(mcp, MC_ALL_AXES);
      sleep_ms(250);
      return ERR_TALLSHIP_ABORTED;
    }
    sleep_ms(500);
  } while (polls < limit && moving);
  // Reaching the limit counts as a timeout whatever the last pass saw: with a limit of 100, the
  // axes must be found at rest by pass 99.
  if (polls >= limit) {
    mc_stop_qvx(mcp, MC_ALL_AXES);
    sleep_ms(250);
    return ERR_MC_CANT_FIND_HOME;
  }

  // An axis at rest has not necessarily found its home, so the library is asked for each one. The
  // loop continues past a failure so that every axis gets its message, and the first code is kept.
  // No axis is marked homed unless all of them are.
  err_code_t result = NO_ERROR;
  for (const homing_entry_t& e : list) {
    const char label = mcp->axis[e.axis].label;
    std::uint8_t state = 0;
    if (err_code_t err = lib(dll().GetHomeState_MWI(mcp->handle, e.axis, &state));
        err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_qvx() failed getting home state for %c - %s\n", label,
                   err_name(err));
      msg_callback("mc_home_multiple_axes_qvx() error string: %s\n", library_text(mcp));
      if (result == NO_ERROR) result = err;
    } else if (state == 0) {
      msg_callback("mc_home_multiple_axes_qvx() failed to home axis %c\n", label);
      if (result == NO_ERROR) result = ERR_MC_CANT_FIND_HOME;
    }
  }
  if (result != NO_ERROR) return result;

  for (const homing_entry_t& e : list) {
    mc_axis_t& a = mcp->axis[e.axis];
    a.home_found = 1;
    if (a.home_type == 5) mc_free_axis_tables(mcp, e.axis);
    if (e.user_zero != FLT_MAX) {
      // The old position cancels down to its negative. With a user zero of 10 and a position of 4,
      // sum is 14 and the new user zero is 10 - 14 = -4.
      if (err_code_t err = mc_set_user_zero(mcp, e.axis, e.user_zero - e.sum); err != NO_ERROR) {
        return err;
      }
    }
  }
  return NO_ERROR;
}

}  // namespace

err_code_t mc_home_multiple_axes_qvx(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                     std::uint32_t) {
  constexpr const char* kName = "mc_home_multiple_axes_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  bool joystick_off = false;
  err_code_t result = home_axes(mcp, axes, count, &joystick_off);
  // Runs after success and failure alike, so that a failed homing does not leave the joystick off.
  // It turns the joystick on for all active axes, whatever their state was before. An error here
  // replaces a success but not an earlier failure.
  if (joystick_off) {
    if (err_code_t err = mc_enable_joystick_qvx(mcp, MC_ALL_AXES); err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_qvx: error executing mc_enable_joystick\n");
      msg_callback("mc_home_multiple_axes_qvx() error string: %s\n", library_text(mcp));
      if (result == NO_ERROR) result = err;
    }
  }
  if (result != NO_ERROR) {
    // The line is written before the stop, which could otherwise replace the library's text. The
    // stop also covers the errors that left home_axes while searches were still running.
    fail(mcp, kName, result);
    dll().Stop_MWI(mcp->handle);
  }
  return result;
}

err_code_t mc_find_home_qvx(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_find_home_qvx";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // An axis slot 33 would skip is refused, not reported homed.
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  return mc_home_multiple_axes_qvx(mcp, &axis, 1, 0);
}

err_code_t mc_z_home_qvx(mc_info_t* mcp, std::uint32_t serial_number) {
  constexpr const char* kName = "mc_z_home_qvx";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  const std::uint16_t z = mcp->z_axis;
  // A Z axis outside the six is refused here, because home_axes would skip it and the call would
  // report success with nothing homed.
  if (z >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  return mc_home_multiple_axes_qvx(mcp, &z, 1, serial_number);
}
