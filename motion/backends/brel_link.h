// BREL serial controller: the line protocol. Command frames are the command text, one checksum
// character and LF; the controller answers each with an acknowledgement (0x06 "F") or a refusal
// (0x15 "U"), queries with a reply line carrying the command's code, and sends position
// reports, function keys, emergency stops and resets of its own. Every line it sends ends in
// the checksum character of the bytes before it and a CR or LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"

struct mc_info_t;

// Size of every command text and line buffer: a command text has at most 78 characters, so
// that the checksum character and LF fit behind it.
inline constexpr std::size_t MC_BREL_BUF_SIZE = 80;
inline constexpr std::size_t MC_BREL_MAX_TEXT = MC_BREL_BUF_SIZE - 2;

// What mc_brel_recv waits for.
enum : int {
  MC_BREL_RECV_ACK = 0,    // the acknowledgement of a command
  MC_BREL_RECV_REPLY = 1,  // the line carrying a given code
  MC_BREL_RECV_EVENT = 2,  // one line of the controller's own
};

// Command numbers: the index of each command in mc_brel_cmd_table.
enum : int {
  MC_INVALID_CMD = 0,
  MC_AXIS_ACCEL_CMD,
  MC_AXIS_SS_RATE_CMD,
  MC_AXIS_RATE_CMD,
  MC_AXIS_MOVE_MODE_CMD,
  MC_ENABLE_FKEY_CMD,
  MC_DISABLE_FKEY_CMD,
  MC_ENABLE_JOYSTICK_CMD,
  MC_DISABLE_JOYSTICK_CMD,
  MC_ENABLE_POS_REPORT_CMD,
  MC_DISABLE_POS_REPORT_CMD,
  MC_MOVE_AXIS_CMD,
  MC_FIND_AXIS_HOME_CMD,
  MC_GO_AXIS_HOME_CMD,
  MC_STOP_AXIS_CMD,
  MC_GET_STATUS_CMD,
  MC_GET_AXES_POS_CMD,
  MC_GET_REVISION_CMD,
  MC_GET_ERRNO_CMD,
  MC_EE_JOY_CMD,
  MC_EE_Z_DIV_CMD,
  MC_EE_GOT_AXIS_CMD,
  MC_EE_GOT_ENC_CMD,
  MC_EE_HOME_TYPE_CMD,
  MC_EE_GOT_LMTS_CMD,
  MC_EE_LMT_DELAY_CMD,
  MC_EE_LMT_POL_CMD,
  MC_EE_HOME_DIR_CMD,
  MC_EE_DR_VCC_CMD,
  MC_EE_DR_REV_CMD,
  MC_EE_PROG_REV_CMD,
  MC_EE_MAN_REV_CMD,
  MC_EE_DR_ON_CMD,
  MC_EE_DR_OFF_CMD,
  MC_EE_DR_LOW_CMD,
  MC_EE_STK_CROSS_CMD,
  MC_EE_STK_K_CMD,
  MC_EE_MAN_SS_CMD,
  MC_EE_MAN_ACCEL_CMD,
  MC_EE_PROG_SS_CMD,
  MC_EE_PROG_ACCEL_CMD,
  MC_EE_AVOID_LO_CMD,
  MC_EE_AVOID_HI_CMD,
  MC_EE_MULT_CMD,
  MC_EE_PD_TIME_CMD,
  MC_EE_NAME_CMD,
  MC_EE_ENC_RES_CMD,
  MC_EE_STK_DEAD_CMD,
  MC_EE_ENC_REV_CMD,
  MC_EE_STOP_ACCEL_CMD,
  MC_EE_INIT_AXIS_CMD,
  MC_EE_HOME_LOC_CMD,
  MC_EE_JOY_ZERO_CMD,
  MC_EE_PROG_RATE_CMD,
  MC_EE_Z_RANGE_CMD,
  MC_MOTION_CHIP_CMD,
  MC_EE_FINE_RATE_CMD,
  MC_EE_BACKLASH_CMD,
  MC_FKEY_CMD,
  MC_GET_CONFIG_CMD,
  MC_SET_CONFIG_CMD,
  MC_AXIS_HOME_STATE_CMD,
  MC_Z_AXIS_HOME_CMD,
  MC_SET_AXIS_CONFIG_CMD,
  MC_GET_AXIS_CONFIG_CMD,
  MC_SET_AXIS_JOY_CMD,
  MC_SET_LEFT_JOY_CMD,
  MC_SET_AXIS_POSREP_CMD,
  MC_BREL_CMD_COUNT  // 68
};

struct mc_brel_cmd_t {
  char code[3];      // two letters and NUL
  const char* name;  // the command number's constant name
};
extern const mc_brel_cmd_t mc_brel_cmd_table[MC_BREL_CMD_COUNT];

// The checksum character of count bytes: their 8-bit sum masked with 0x3F, plus 0x40.
char mc_brel_checksum(const void* bytes, std::size_t count);

// Sends the NUL-terminated command text in text (a buffer of MC_BREL_BUF_SIZE bytes) and waits
// for its acknowledgement, sending the same frame again after a refusal (five writes at most).
// The checksum character and LF are stored behind the text, which is then unterminated. A text
// of more than MC_BREL_MAX_TEXT characters is refused with ERR_INVALID_PARAM, nothing sent.
err_code_t mc_brel_send(mc_info_t* mcp, char* text, int* mcState);

// Reads lines into line (MC_BREL_BUF_SIZE bytes) until one ends the wait of the mode; the
// accepted line stays NUL-terminated, its checksum character last, and *length is its length
// (-1 until a line is read). In reply mode code holds the expected code; in event mode the
// code of the line read is written to it. Emergency stops and resets set *mcState in every
// mode. A line of more than MC_BREL_BUF_SIZE - 1 bytes empties the input and fails.
err_code_t mc_brel_recv(mc_info_t* mcp, char* line, int* length, int mode, char code[3],
                        int* mcState);

// The name of a two-letter code; "MC_INVALID_CMD" for none.
const char* mc_brel_cmd_name(const char* code);

// Builds a command text into a buffer of MC_BREL_BUF_SIZE bytes; ERR_INVALID_PARAM when the
// text would not fit in MC_BREL_MAX_TEXT characters (the buffer then holds no command).
err_code_t mc_brel_format(char* text, const char* format, ...) QS_PRINTF(2, 3);
