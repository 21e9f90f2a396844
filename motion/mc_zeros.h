// User zeros, group homing and the model-dependent Z home: reading, setting, setting from the
// current position and clearing each axis's user zero (user_zero, user_zero_set of mc_axis_t),
// for any axis and for the focus (Z) and tilt (roll and pitch) roles; homing sets of role axes
// through dispatch slot 33; the all-homed test; the Z home chosen by system type; the switch of
// the Z axis's external closed loop. No state beyond the axis fields; the caller's thread.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;
struct sys_info_t;

// ---- Reading ----
// A null record, an index of 8 or more or an inactive axis gives 0 (false), whatever the field.

float mc_get_user_zero(const mc_info_t* mcp, std::uint16_t axis);
float mc_get_focus_user_zero(const mc_info_t* mcp);
float mc_get_pitch_user_zero(const mc_info_t* mcp);
float mc_get_roll_user_zero(const mc_info_t* mcp);

bool mc_user_zero_is_set(const mc_info_t* mcp, std::uint16_t axis);
bool mc_focus_user_zero_is_set(const mc_info_t* mcp);
bool mc_pitch_user_zero_is_set(const mc_info_t* mcp);
bool mc_roll_user_zero_is_set(const mc_info_t* mcp);

// ---- Setting and clearing ----
// A null record answers ERR_MC_NOT_AVAIL.

// ERR_MC_INVALID_AXIS, ERR_MC_AXIS_INACTIVE, ERR_MC_NO_HOME (home type 0), ERR_MC_AXIS_NOT_HOMED,
// in that order; no message.
err_code_t mc_set_user_zero(mc_info_t* mcp, std::uint16_t axis, float value);
err_code_t mc_set_focus_user_zero(mc_info_t* mcp, float value);
// The first value is the pitch zero, the second the roll zero; both axes are checked first.
err_code_t mc_set_tilt_zero_to(mc_info_t* mcp, float pitch_zero, float roll_zero);

err_code_t mc_unset_user_zero(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_unset_focus_zero(mc_info_t* mcp);
err_code_t mc_unset_tilt_zero(mc_info_t* mcp);

// ---- Zero at the current position ----
// The joystick is taken away (mask 0) for the reads and given back. The user zero is cleared
// before the position is read, so a failed read leaves it at 0; afterwards the axis reads 0.

err_code_t mc_set_focus_zero(mc_info_t* mcp);
// Roll, then pitch, each when the stage has it.
err_code_t mc_set_tilt_zero(mc_info_t* mcp);

// ---- Homing ----
// Each group homing routine passes slot 33 its list of role indices, an absent role as
// MC_AXIS_NOT_FOUND.

// X, Y, T, B, A (upper A and B), flag 0, after mc_check.
err_code_t mc_home_stage(mc_info_t* mcp);
// Roll, pitch, flag 0.
err_code_t mc_home_tilt(mc_info_t* mcp);
// Z, X, Y, T, B, A, pitch, roll with the caller's flag.
err_code_t mc_home_all(mc_info_t* mcp, int flag);
// True when at least one axis is active and slot 25 reports every active axis homed.
bool mc_all_homed(mc_info_t* mcp);

// Homes Z the way the system type asks (slot 20 with the serial number, slot 21, or the focus
// zero when Z has found home), then, on a Z homed by encoder with a position instrument and the
// encoded radius scale on, sets the Z user zero to minus the instrument's reading in inches.
err_code_t mc_smart_z_home(sys_info_t* sip, mc_info_t* mcp);

// Switches the Z axis's external closed loop: through slot 49, or, with no motion record,
// directly on the Z amplifier (CAN node 20, object 0x21D6, 2 when on, 0 when off).
err_code_t mc_set_z_external_closed_loop_enabled(mc_info_t* mcp, std::uint8_t on);
