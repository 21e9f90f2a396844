// Joystick and position-report stacks, status texts and dumps: around every programmed move the
// motion layer takes the stage from the operator's joystick and silences position reports, then
// gives back what was there. The saved states live only in the record's two stacks
// (joystick_stack, pos_report_stack of mc_info_t); the texts name the axis status values of
// slot 15 of the dispatch table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/errors.h"

struct mc_info_t;

// Axis status values (slot 15).
enum : std::uint16_t {
  MC_STATUS_UNKNOWN = 0,
  MC_STATUS_MOVING = 1,
  MC_STATUS_NOT_MOVING = 2,
  MC_STATUS_NOT_MOVING_ERROR = 3,
  MC_STATUS_UNAVAILABLE = 4,
  MC_STATUS_INVALID_MOVE = 5,
  MC_STATUS_JOYSTICK = 6,
  MC_STATUS_KILL_SWITCH = 7,
};

// Joystick masks with a meaning of their own.
inline constexpr char MC_JOY_ALL_OFF = 0;
inline constexpr char MC_JOY_ALL_ON = 0x3F;  // "?"

// The stacks grow by this many entries and never shrink.
inline constexpr int MC_STACK_GROWTH = 10;

// Joystick stack: push saves the current mask and applies the new one; pop re-applies the last
// saved mask. A damaged index is reported and left harmless.
err_code_t mc_push_joystick(mc_info_t* mcp, char mask);
err_code_t mc_pop_joystick(mc_info_t* mcp);
// Position-report stack: push saves the current state and turns reports on or off (the slot is
// called even when nothing changes); pop re-applies the saved state.
err_code_t mc_push_pos_report(mc_info_t* mcp, std::uint8_t on);
err_code_t mc_pop_pos_report(mc_info_t* mcp);

// The joy_on flags of the eight axes.
void mc_get_joystick_states(const mc_info_t* mcp, char states[8]);
// Enables the joystick on each axis whose entry is non-zero; the others are left as they are.
err_code_t mc_restore_joystick(mc_info_t* mcp, const char states[8]);
// 1 when no active axis is under the joystick, else 0.
int mc_joysticks_all_off(const mc_info_t* mcp);

// One line per active axis (status, short name, error) on the stream, flushed.
err_code_t mc_show_status(mc_info_t* mcp, FILE* stream);
// Every axis record through msg_callback.
void mc_show_config(const mc_info_t* mcp);
// The short name of a status value (16 characters); values above 7 get the name of 0.
const char* mc_status_name(std::uint16_t status);
// The long text of a status value; for an invalid move the error tells why.
const char* mc_status_text(std::uint16_t status, int error);
