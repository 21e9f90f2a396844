// User zeros, group homing and smart Z home.
//
//   1. reading and the checks every setter shares
//   2. setting and clearing
//   3. zero at the current position
//   4. group homing and the all-homed test
//   5. smart Z home and the Z closed loop
#include "motion/mc_zeros.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "calibration/sys_info.h"
#include "core/units.h"
#include "instrument/can/can_objects.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "motion/position/pi_dispatch.h"

// ---- 1. reading and the checks every setter shares ----

namespace {

// The axis a role or index names when it is one of the record's eight and configured.
const mc_axis_t* active_axis(const mc_info_t* mcp, std::uint16_t axis) {
  if (mcp == nullptr || axis >= MC_MAX_AXES || mcp->axis[axis].active == 0) return nullptr;
  return &mcp->axis[axis];
}

std::uint16_t role(const mc_info_t* mcp, std::uint16_t mc_info_t::*field) {
  return mcp != nullptr ? mcp->*field : MC_AXIS_NOT_FOUND;
}

// The checks before a user zero is set, in the order callers report them.
err_code_t check_settable(const mc_info_t* mcp, std::uint16_t axis) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  const mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return ERR_MC_AXIS_INACTIVE;
  if (a.home_type == 0) return ERR_MC_NO_HOME;
  if (a.home_found == 0) return ERR_MC_AXIS_NOT_HOMED;
  return NO_ERROR;
}

}  // namespace

float mc_get_user_zero(const mc_info_t* mcp, std::uint16_t axis) {
  const mc_axis_t* a = active_axis(mcp, axis);
  return a != nullptr ? a->user_zero : 0.0f;
}
float mc_get_focus_user_zero(const mc_info_t* mcp) {
  return mc_get_user_zero(mcp, role(mcp, &mc_info_t::z_axis));
}
float mc_get_pitch_user_zero(const mc_info_t* mcp) {
  return mc_get_user_zero(mcp, role(mcp, &mc_info_t::pitch_axis));
}
float mc_get_roll_user_zero(const mc_info_t* mcp) {
  return mc_get_user_zero(mcp, role(mcp, &mc_info_t::roll_axis));
}

bool mc_user_zero_is_set(const mc_info_t* mcp, std::uint16_t axis) {
  const mc_axis_t* a = active_axis(mcp, axis);
  return a != nullptr && a->user_zero_set != 0;
}
bool mc_focus_user_zero_is_set(const mc_info_t* mcp) {
  return mc_user_zero_is_set(mcp, role(mcp, &mc_info_t::z_axis));
}
bool mc_pitch_user_zero_is_set(const mc_info_t* mcp) {
  return mc_user_zero_is_set(mcp, role(mcp, &mc_info_t::pitch_axis));
}
bool mc_roll_user_zero_is_set(const mc_info_t* mcp) {
  return mc_user_zero_is_set(mcp, role(mcp, &mc_info_t::roll_axis));
}

// ---- 2. setting and clearing ----

err_code_t mc_set_user_zero(mc_info_t* mcp, std::uint16_t axis, float value) {
  const err_code_t err = check_settable(mcp, axis);
  if (err != NO_ERROR) return err;
  mcp->axis[axis].user_zero = value;
  mcp->axis[axis].user_zero_set = 1;
  return NO_ERROR;
}

err_code_t mc_set_focus_user_zero(mc_info_t* mcp, float value) {
  return mc_set_user_zero(mcp, role(mcp, &mc_info_t::z_axis), value);
}

err_code_t mc_set_tilt_zero_to(mc_info_t* mcp, float pitch_zero, float roll_zero) {
  constexpr const char* kName = "mc_set_tilt_zero_to";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  const std::uint16_t pitch = mcp->pitch_axis;
  const std::uint16_t roll = mcp->roll_axis;
  if (roll >= MC_MAX_AXES || pitch >= MC_MAX_AXES) {
    msg_callback("%s: The Roll and/or Pitch axis does not exist\n", kName);
    return ERR_MC_INVALID_AXIS;
  }
  const mc_axis_t& p = mcp->axis[pitch];
  const mc_axis_t& r = mcp->axis[roll];
  if (r.active == 0 || p.active == 0) {
    msg_callback("%s: The Roll and/or Pitch axis does is not active\n", kName);
    return ERR_MC_AXIS_INACTIVE;
  }
  if (r.home_type == 0 || p.home_type == 0) {
    msg_callback("%s: The Roll and/or Pitch axis does not have a home\n", kName);
    return ERR_MC_NO_HOME;
  }
  if (r.home_found == 0 || p.home_found == 0) {
    msg_callback("%s: The Roll and/or Pitch axis has not been homed\n", kName);
    return ERR_MC_AXIS_NOT_HOMED;
  }
  mc_set_user_zero(mcp, pitch, pitch_zero);
  mc_set_user_zero(mcp, roll, roll_zero);
  return NO_ERROR;
}

err_code_t mc_unset_user_zero(mc_info_t* mcp, std::uint16_t axis) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return ERR_MC_AXIS_INACTIVE;
  a.user_zero = 0.0f;
  a.user_zero_set = 0;
  return NO_ERROR;
}

err_code_t mc_unset_focus_zero(mc_info_t* mcp) {
  return mc_unset_user_zero(mcp, role(mcp, &mc_info_t::z_axis));
}

err_code_t mc_unset_tilt_zero(mc_info_t* mcp) {
  constexpr const char* kName = "mc_unset_tilt_zero";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  const std::uint16_t pitch = mcp->pitch_axis;
  const std::uint16_t roll = mcp->roll_axis;
  if (roll >= MC_MAX_AXES || pitch >= MC_MAX_AXES) {
    msg_callback("%s: The Roll and/or Pitch axis does not exist\n", kName);
    return ERR_MC_INVALID_AXIS;
  }
  if (mcp->axis[roll].active == 0 || mcp->axis[pitch].active == 0) {
    msg_callback("%s: The Roll and/or Pitch axis does is not active\n", kName);
    return ERR_MC_AXIS_INACTIVE;
  }
  mc_unset_user_zero(mcp, pitch);
  mc_unset_user_zero(mcp, roll);
  return NO_ERROR;
}

// ---- 3. zero at the current position ----

namespace {

// Clears the axis's user zero, reads its position and makes that position the user zero, so
// that the axis then reads 0. A failed read leaves the zero cleared. A count the axis cannot
// place reads FLT_MAX, which is no position: as a zero it would be added to every target.
err_code_t zero_here(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_set_user_zero(mcp, axis, 0.0f);
  float position = 0.0f;
  if (err == NO_ERROR) err = mc_get_pos(mcp, axis, &position);
  if (err == NO_ERROR && !(std::fabs(position) < FLT_MAX)) err = ERR_MC_GET_POS;
  if (err == NO_ERROR) err = mc_set_user_zero(mcp, axis, position);
  return err;
}

// Zeroes the axes in order with the joystick taken away; the mask is given back only when it
// was taken. The first failure is the result.
template <std::size_t N>
err_code_t zero_here_without_joystick(mc_info_t* mcp, const std::array<std::uint16_t, N>& axes) {
  err_code_t err = mc_push_joystick(mcp, MC_JOY_ALL_OFF);
  if (err != NO_ERROR) return err;
  for (std::uint16_t axis : axes) {
    if (err == NO_ERROR && axis < MC_MAX_AXES) err = zero_here(mcp, axis);
  }
  const err_code_t pop = mc_pop_joystick(mcp);
  return err != NO_ERROR ? err : pop;
}

// The home checks of one tilt axis, with the axis's word in the messages.
err_code_t check_tilt_axis(const mc_info_t* mcp, std::uint16_t axis, const char* word) {
  constexpr const char* kName = "mc_set_tilt_zero";
  if (axis >= MC_MAX_AXES) return NO_ERROR;
  const mc_axis_t& a = mcp->axis[axis];
  if (a.home_type == 0) {
    msg_callback("%s: %s axis does not have a home\n", kName, word);
    return ERR_MC_SET_ZERO;
  }
  if (a.active == 0) {
    msg_callback("%s: %s axis is inactive\n", kName, word);
    return ERR_MC_AXIS_INACTIVE;
  }
  if (a.home_found == 0) {
    msg_callback("%s: %s has not found home\n", kName, word);
    return ERR_MC_AXIS_NOT_HOMED;
  }
  return NO_ERROR;
}

}  // namespace

err_code_t mc_set_focus_zero(mc_info_t* mcp) {
  constexpr const char* kName = "mc_set_focus_zero";
  err_code_t err = mc_check(mcp);
  if (err != NO_ERROR) return err;
  const std::uint16_t z = mcp->z_axis;
  if (z >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  const mc_axis_t& a = mcp->axis[z];
  if (a.active == 0) return ERR_MC_AXIS_INACTIVE;
  if (a.home_type == 0) {
    msg_callback("%s: Z axis does not have a home\n", kName);
    return ERR_MC_NO_HOME;
  }
  if (a.home_found == 0) {
    msg_callback("%s: Z has not found home\n", kName);
    return ERR_MC_AXIS_NOT_HOMED;
  }
  return zero_here_without_joystick(mcp, std::array<std::uint16_t, 1>{z});
}

err_code_t mc_set_tilt_zero(mc_info_t* mcp) {
  err_code_t err = mc_check(mcp);
  const std::uint16_t roll = role(mcp, &mc_info_t::roll_axis);
  const std::uint16_t pitch = role(mcp, &mc_info_t::pitch_axis);
  if (err == NO_ERROR && roll >= MC_MAX_AXES && pitch >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR) err = check_tilt_axis(mcp, roll, "Roll");
  if (err == NO_ERROR) err = check_tilt_axis(mcp, pitch, "Pitch");
  if (err == NO_ERROR) err = zero_here_without_joystick(mcp, std::array{roll, pitch});
  if (err != NO_ERROR) msg_callback("mc_set_tilt_zero failed: %s\n", err_name(err));
  return err;
}

// ---- 4. group homing and the all-homed test ----

namespace {

// The role lists of the group homing routines.
using role_list_t = std::uint16_t mc_info_t::*;
constexpr std::array<role_list_t, 5> kStageRoles = {&mc_info_t::x_axis, &mc_info_t::y_axis,
                                                    &mc_info_t::t_axis, &mc_info_t::b_upper_axis,
                                                    &mc_info_t::a_upper_axis};
constexpr std::array<role_list_t, 2> kTiltRoles = {&mc_info_t::roll_axis, &mc_info_t::pitch_axis};
constexpr std::array<role_list_t, 8> kAllRoles = {
    &mc_info_t::z_axis,     &mc_info_t::x_axis,       &mc_info_t::y_axis,
    &mc_info_t::t_axis,     &mc_info_t::b_upper_axis, &mc_info_t::a_upper_axis,
    &mc_info_t::pitch_axis, &mc_info_t::roll_axis};

// Slot 33 with the indices of the roles; a role the stage lacks goes as MC_AXIS_NOT_FOUND,
// which every family skips.
template <std::size_t N>
err_code_t home_roles(mc_info_t* mcp, const std::array<role_list_t, N>& roles, int flag) {
  std::array<std::uint16_t, N> axes{};
  std::transform(roles.begin(), roles.end(), axes.begin(), [mcp](role_list_t r) {
    const std::uint16_t axis = mcp->*r;
    return axis < MC_MAX_AXES ? axis : MC_AXIS_NOT_FOUND;
  });
  return mc_dispatch_table.home_multiple_axes(mcp, axes.data(), static_cast<int>(N),
                                              static_cast<std::uint32_t>(flag));
}

}  // namespace

err_code_t mc_home_stage(mc_info_t* mcp) {
  const err_code_t err = mc_check(mcp);
  if (err != NO_ERROR) return err;
  return home_roles(mcp, kStageRoles, 0);
}

err_code_t mc_home_tilt(mc_info_t* mcp) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  return home_roles(mcp, kTiltRoles, 0);
}

err_code_t mc_home_all(mc_info_t* mcp, int flag) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  return home_roles(mcp, kAllRoles, flag);
}

bool mc_all_homed(mc_info_t* mcp) {
  if (mcp == nullptr) return false;
  bool any = false;
  for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
    if (mcp->axis[i].active == 0) continue;
    std::uint16_t state = 0;
    if (mc_dispatch_table.home_state(mcp, i, &state) != NO_ERROR || state == 0) return false;
    any = true;
  }
  return any;
}

// ---- 5. smart Z home and the Z closed loop ----

namespace {

// System types whose controller homes Z itself, given the system's serial number (slot 20).
constexpr std::array<std::int32_t, 21> kZHomeBySerialTypes = {
    4, 5, 6, 7, 11, 12, 13, 19, 20, 21, 22, 23, 27, 28, 29, 30, 31, 32, 33, 34, 35};
// The system type whose Z is always homed again (slot 21), found or not.
constexpr std::int32_t kZAlwaysFindHomeType = 17;

bool homes_z_by_serial(std::int32_t type) {
  return std::find(kZHomeBySerialTypes.begin(), kZHomeBySerialTypes.end(), type) !=
         kZHomeBySerialTypes.end();
}

err_code_t home_z(const sys_info_t* sip, mc_info_t* mcp) {
  const std::int32_t type = sip->sysType;
  if (homes_z_by_serial(type)) return mc_dispatch_table.z_home(mcp, sip->serialNumber);
  // The other methods act on the Z axis itself.
  const std::uint16_t z = mcp->z_axis;
  if (z >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  if (type == kZAlwaysFindHomeType || mcp->axis[z].home_found == 0) {
    return mc_dispatch_table.find_home(mcp, z);
  }
  return mc_set_focus_zero(mcp);
}

// On a Z homed by encoder, a position instrument with the encoded radius scale on sets the
// focus zero: Z then reads 0 where the instrument reads 0.
err_code_t zero_z_on_instrument(sys_info_t* sip, mc_info_t* mcp) {
  if (mc_get_z_home_type(mcp, sip->serialNumber) != 5 || sip->posInstrType == POS_NONE ||
      sip->encodedRadiusScale.mode != 1) {
    return NO_ERROR;
  }
  double reading = 0.0;
  err_code_t err = pi_dmiCtrl_readPos(sip, U_IN, &reading);
  if (err == NO_ERROR) err = mc_set_focus_user_zero(mcp, static_cast<float>(-reading));
  return err;
}

}  // namespace

err_code_t mc_smart_z_home(sys_info_t* sip, mc_info_t* mcp) {
  if (sip == nullptr) {
    msg_callback("mc_smart_z_home: System info parameter is NULL\n");
    return ERR_INVALID_PARAM;
  }
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR) err = home_z(sip, mcp);
  if (err == NO_ERROR) {
    // A controller stopped after homing (a kill switch) stays the answer; the zeroing still
    // runs, and only its own failure takes precedence.
    const err_code_t check = mc_check(mcp);
    err = zero_z_on_instrument(sip, mcp);
    if (err == NO_ERROR) err = check;
  }
  if (err != NO_ERROR) msg_callback("mc_smart_z_home failed: %s\n", err_name(err));
  return err;
}

err_code_t mc_set_z_external_closed_loop_enabled(mc_info_t* mcp, std::uint8_t on) {
  constexpr const char* kName = "mc_set_z_external_closed_loop_enabled";
  if (mcp == nullptr) {
    // Without a controller record the Z amplifier is switched directly.
    constexpr std::uint8_t kZAmplifierNode = 20;
    constexpr std::uint16_t kLoopModeObject = 0x21D6;
    const std::uint16_t mode = on != 0 ? 2 : 0;
    return can_sdo_write2(kZAmplifierNode, kLoopModeObject, 0, &mode, 2, 1, ERR_CAN_SDO_CLM_ERROR,
                          kName);
  }
  // An index beyond the eight axes is no axis either.
  if (mcp->z_axis >= MC_MAX_AXES) {
    msg_callback("mcinfo->z_axis == MC_AXIS_NOT_FOUND\n");
    return ERR_MC_INVALID_AXIS;
  }
  return mc_dispatch_table.set_external_closed_loop_enabled(mcp, mcp->z_axis, on);
}
