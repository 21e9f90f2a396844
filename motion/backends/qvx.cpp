// QVX family: the axis operations through the motion wrapper library.
//   1. shared checks, the failure line and the library calls
//   2. rates and mode
//   3. joystick and position reports
//   4. moves and stops
//   5. status, errors and positions
//   6. queries, home state, closed loop and the align/view indicator
#include "motion/backends/qvx.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/backends/mwi_binding.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"

// ---- 1. shared checks, the failure line and the library calls ----

namespace {

constexpr std::uint16_t kQvxAxes = 6;

const mc_mwi_entry_points_t& dll() { return mc_mwi_entry_points; }

// The table holds a usable library: after a failed load it is empty, and every operation then
// answers ERR_MC_NOT_AVAIL instead of calling through a null pointer.
bool bound() {
  bool all = true;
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
  msg_timestamped("%s failed: %s; %s\n", name, err_name(err), library_text(mcp));
  return err;
}

// The failure line of a request the family refuses itself, before asking the library: the
// library has no text of its own for it (its last text belongs to an earlier call).
err_code_t refuse(const mc_info_t*, const char* name, err_code_t err) {
  msg_timestamped("%s failed: %s; %s\n", name, err_name(err), "");
  return err;
}

err_code_t lib(mc_mwi_err_t number) { return mc_mwi_map_error(number); }

bool all_axes(std::uint16_t axis) { return axis == MC_ALL_AXES || axis == kQvxAxes; }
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
  if (word != nullptr) *word = 1;
  return NO_ERROR;
}

err_code_t mc_set_accel_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel) {
  constexpr const char* kName = "mc_set_accel_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (accel < 1 || accel > 32767) return refuse(mcp, kName, ERR_PARAM_OUT_OF_RANGE);
  return for_active_axes(mcp, kName, axis, [&](std::uint16_t i) -> err_code_t {
    mc_axis_t& a = mcp->axis[i];
    const double value = 9.77e8 / (static_cast<double>(accel) * a.mult);
    err_code_t err = lib(dll().SetAcceleration_MWI(mcp->handle, i, value));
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

  if (!all) {
    if (err_code_t err = verify_joystick(mcp, way, axis); err != NO_ERROR) return err;
    set_joystick(mcp, way, axis);
    return NO_ERROR;
  }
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
  if (mcp->pos_report_state == 1) return NO_ERROR;
  if (err_code_t err = lib(dll().EnablePositionReports_MWI(mcp->handle)); err != NO_ERROR) {
    return fail(mcp, kName, err);
  }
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
  if (!mc_supports(MC_FEATURE_AXIS_POS_REPORT, mcp, 0)) return NO_ERROR;
  const auto flag = static_cast<std::uint8_t>(on);
  if (all_axes(axis)) {
    for (int i = 0; i < kQvxAxes; ++i) {
      if (!on_controller(mcp->axis[i])) continue;
      err_code_t err = lib(dll().SetPositionReport_MWI(mcp->handle, u16(i), flag));
      if (err != NO_ERROR) return fail(mcp, kName, err);
    }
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

namespace {

// The controller position a commanded value stands for, through the axis's move table.
err_code_t through_move_table(mc_info_t* mcp, std::uint16_t axis, float position, float* value) {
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

}  // namespace

err_code_t mc_move_qvx(mc_info_t* mcp, std::uint16_t axis, float position) {
  constexpr const char* kName = "mc_move_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  if (a.joy_on != 0) {
    msg_callback("mc_move_qvx failed: joy_on\n");
    return ERR_MC_MISC;
  }
  float value = position;
  if (err_code_t err = through_move_table(mcp, axis, position, &value); err != NO_ERROR) {
    return refuse(mcp, kName, err);
  }
  const int counts = mc_pos_to_steps(mcp, axis, value);
  if (err_code_t err = lib(dll().Move_MWI(mcp->handle, axis, counts)); err != NO_ERROR) {
    return fail(mcp, kName, err);
  }
  a.moved = 1;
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
  if (axis == MC_CONTROLLER_AXIS) {
    std::uint32_t v = 0;
    err = lib(r.controller_value(mcp->handle, &v));
    if (err == NO_ERROR) values[0] = static_cast<std::uint16_t>(v);
  } else if (axis == MC_ALL_AXES) {
    for (int i = 0; i < kQvxAxes && err == NO_ERROR; ++i) err = one(i, &values[i]);
    if (err == NO_ERROR) values[6] = values[7] = r.beyond;
  } else if (mcp->axis[axis].active == 0) {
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
  for (int i = 0; i < (all ? MC_MAX_AXES : 1); ++i) counts[i] = MC_NO_POSITION;
  if (!all) {
    if (mcp->axis[axis].active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
    if (mcp->axis[axis].home_found == 0) return refuse(mcp, kName, ERR_MC_NO_HOME);
  }
  auto reader = dll().GetCommandedPosition_MWI != nullptr ? dll().GetCommandedPosition_MWI
                                                          : dll().GetPosition_MWI;
  if (reader == nullptr) return refuse(mcp, kName, ERR_MC_NOT_AVAIL);
  const int first = all ? 0 : axis;
  const int last = all ? kQvxAxes : axis + 1;
  for (int i = first; i < last && i < kQvxAxes; ++i) {
    if (!on_controller(mcp->axis[i])) continue;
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
  return closed_loop_query(mcp, axis, fault, "mc_get_external_closed_loop_amp_fault_qvx",
                           dll().GetExternalClosedLoopAmplifierFault_MWI, true);
}

err_code_t mc_set_external_closed_loop_enabled_qvx(mc_info_t* mcp, std::uint16_t axis, int on) {
  constexpr const char* kName = "mc_set_external_closed_loop_enabled_qvx";
  if (err_code_t err = start(mcp, kName); err != NO_ERROR) return err;
  if (axis >= kQvxAxes) return refuse(mcp, kName, ERR_MC_INVALID_AXIS);
  const mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return refuse(mcp, kName, ERR_MC_AXIS_INACTIVE);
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
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (!bound()) return refuse(mcp, kName, ERR_MC_NOT_AVAIL);
  if (dll().SetAlignViewIndicator_MWI == nullptr) {
    msg_callback(
        "Support for setting the align/view indicator requires v1.5.1.17787 or later of the "
        "motion DLL\n");
    return ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION;
  }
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
