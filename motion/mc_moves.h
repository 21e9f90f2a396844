// Moves, waits and positions: the conversion between user units (inches; degrees for theta,
// pitch and roll) and controller counts, the multi-axis move with its approach pass, the relative
// adjust moves with backlash take-up, the absolute moves by role, the stop wait with the host's
// abort hook, and the position readers. No state of their own: every routine runs on the
// caller's thread and reaches the controller only through the dispatch table.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;

// Micrometres to inches, for the approach offsets.
inline constexpr double MC_MICRONS_TO_INCHES = 3.937007874015748e-5;
// Travel limits are widened by this much either way.
inline constexpr double MC_RANGE_SLACK = 1e-6;

// ---- Units ----

// Counts for a position, rounded half away from zero and saturated to the int range; 0 for an
// index of 8 or more, an inactive axis or a NaN position.
int mc_pos_to_steps(const mc_info_t* mcp, std::uint16_t axis, float position);
// The user position of a count; FLT_MAX when the axis has no counts per unit or its position
// table has no value there.
float mc_steps_to_pos(const mc_info_t* mcp, std::uint16_t axis, int counts);
// True when the value is FLT_MAX or more, the axis has no travel check, or the value is within
// the travel (widened by MC_RANGE_SLACK).
bool mc_in_range(const mc_info_t* mcp, std::uint16_t axis, float value);
// Sets the rate of an axis in units per second (slot 3); actual, when given, receives the rate
// the controller got (0 on failure). A rate outside the controller's 16 bits is refused.
err_code_t mc_set_lin_velocity(mc_info_t* mcp, std::uint16_t axis, float velocity, float* actual);

// ---- Multi-axis moves ----

// Moves the axes whose target is not FLT_MAX together, in the axis's mode (absolute targets get
// the axis zero and user zero added), with an approach pass for axes with an approach offset.
err_code_t mc_points(mc_info_t* mcp, const float targets[8]);
err_code_t mc_point(mc_info_t* mcp, std::uint16_t axis, float target);
err_code_t mc_coordinate(mc_info_t* mcp, std::uint16_t axis1, std::uint16_t axis2, float target1,
                         float target2);

// ---- Positions ----

// The controller position a commanded value stands for, through the axis's move table (the
// value itself without one): absolute mode (1) looks the target up; relative mode moves by the
// table's difference between the current position and the current position plus the value.
// ERR_MC_RANGE when a lookup fails or the current position is not known. For the back ends.
err_code_t mc_move_table_target(mc_info_t* mcp, std::uint16_t axis, float position,
                                float* value);

// Axis 0 to 7 (one output) or 8 (eight outputs, FLT_MAX where no position is known).
err_code_t mc_get_pos(mc_info_t* mcp, std::uint16_t axis, float* out);
err_code_t mc_get_x_pos(mc_info_t* mcp, float* out);
err_code_t mc_get_y_pos(mc_info_t* mcp, float* out);
err_code_t mc_get_z_pos(mc_info_t* mcp, float* out);
err_code_t mc_get_pitch_pos(mc_info_t* mcp, float* out);
err_code_t mc_get_roll_pos(mc_info_t* mcp, float* out);

// ---- Waits ----

// Waits until the axis (0 to 7) or every axis (8) that was moved has stopped. No time limit: the
// wait ends on stop, on an axis error, or when the host's abort check asks (all axes are stopped
// first, ERR_TALLSHIP_ABORTED).
err_code_t mc_wait_for_stop(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_wait_rp(mc_info_t* mcp);
err_code_t mc_wait_xy(mc_info_t* mcp);
err_code_t mc_wait_z(mc_info_t* mcp);
err_code_t mc_wait_t(mc_info_t* mcp);

// ---- Relative moves ----
// With wait set a routine takes the joystick and position reports away for its moves and gives
// back what was there on every way out; with wait clear it turns both off and leaves them so.
// Backlash take-up: a backlash of the delta's sign is added to the first move and taken back by
// a second one, so the final approach always comes from one side.

err_code_t mc_adjust_axis(mc_info_t* mcp, std::uint16_t axis, double delta, double backlash,
                          std::uint8_t wait);
err_code_t mc_adjust_roll(mc_info_t* mcp, double delta, double backlash, std::uint8_t wait);
err_code_t mc_adjust_pitch(mc_info_t* mcp, double delta, double backlash, std::uint8_t wait);
// A delta of FLT_MAX or more, or 0, leaves its axis alone.
err_code_t mc_adjust_tilt(mc_info_t* mcp, double roll_delta, double pitch_delta,
                          double roll_backlash, double pitch_backlash, std::uint8_t wait);
// delta in millionths of an inch; always waits for Z.
err_code_t mc_adjust_focus(mc_info_t* mcp, double delta);

// ---- Absolute moves ----
// Values that are NaN, infinite or beyond the float range are refused with
// ERR_PARAM_OUT_OF_RANGE, except where a value of FLT_MAX or more means "absent" (xy and rp).

// units negative: value is a controller count.
err_code_t mc_move_axis_abs(mc_info_t* mcp, int axis, int units, double value, std::uint8_t wait);
err_code_t mc_move_xy_abs(mc_info_t* mcp, double x, double y, std::uint8_t wait);
err_code_t mc_move_rp_abs(mc_info_t* mcp, double roll, double pitch, std::uint8_t wait);
err_code_t mc_move_z_abs(mc_info_t* mcp, double value, std::uint8_t wait);
err_code_t mc_move_t_abs(mc_info_t* mcp, double value, std::uint8_t wait);
