// Board error tables and EEPROM identity of the JW boards: one table per board type turns a
// fault code the board reported into a message and an error code, and the six identity values
// the board keeps in its EEPROM are read and written in one fixed order.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// One row of a board error table.
struct jw_board_error_t {
  std::uint8_t code;  // as the board reports it
  const char* text;
  err_code_t error;
};

// The tables, searched by code; the same code means a different fault on each board.
extern const jw_board_error_t jw_hesk_errors[12];
extern const jw_board_error_t jw_lorr_errors[20];
extern const jw_board_error_t jw_brant_errors[23];
extern const jw_board_error_t jw_vant_errors[20];

// The error of a board fault code on board type `boardType` (BRANT, LORR, HESK or VANT). Code 0
// is no fault: 0, nothing printed. A code found in the board's table prints "Error: <text>"
// when `print` is set and gives the row's error; any other code, or another board type,
// prints the unrecognized-error line when `print` is set and gives ERR_UNKNOWN.
err_code_t jw_board_error(std::uint8_t code, int boardType, int print);

// Reads the board's identity: system type, camera type, light type, board type, serial number
// and build date, in that order. ERR_WRONG_INSTR_BOARD for a record whose board is not a JW
// board; otherwise the first failing read is returned and nothing after it is read. The record
// is not changed.
err_code_t jw_read_eeprom_config(sys_info_t* sip, std::uint8_t* systemType,
                                 std::uint8_t* cameraType, std::uint8_t* lightType,
                                 std::uint8_t* boardType, std::uint32_t* serialNumber,
                                 std::uint16_t* buildDate);
// Writes the record's six identity values to the board in the order of the read, stopping at
// the first failure. A record whose camera is CUSTOM stops after the system type with
// ERR_INVALID_PARAM, since the camera type of such a system cannot be written.
err_code_t jw_write_eeprom_config(sys_info_t* sip);
