/*
 * Translates the one-byte error codes of four instrument boards into the library's error codes,
 * and moves a board's identity settings between its EEPROM and the program. The same number means
 * different things on different boards, so a lookup first picks the table for the board type and
 * then searches it for the code. The EEPROM routines refuse a board that is not a JW board, then
 * make their transfers one after another and stop at the first failure, whose error they return.
 */
#include "instrument/board/board_errors.h"

#include <span>

#include "calibration/sys_info.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"

// Each row holds the board's code, the text to print and the library error. Lookup compares the
// stored code and not the position, so rows may be reordered, but a duplicated code would only
// ever find its first row. Code 7 is a hardware failure here and a power supply fault in the LORR
// table.
constinit const jw_board_error_t jw_hesk_errors[12] = {
    {1, "Over voltage +12 volt power supply", ERR_INST_POWER},
    {2, "Under voltage +12 volt power supply", ERR_INST_POWER},
    {3, "Over voltage +15 volt power supply", ERR_INST_POWER},
    {4, "Under voltage +15 volt power supply", ERR_INST_POWER},
    {5, "Over voltage -15 volt power supply", ERR_INST_POWER},
    {6, "Under voltage -15 volt power supply", ERR_INST_POWER},
    {7, "LCA INIT* stuck high", ERR_HW_FAIL},
    {8, "LCA INIT* stuck low", ERR_HW_FAIL},
    {9, "LCA READY* stuck low", ERR_HW_FAIL},
    {10, "LCA READY* stuck high", ERR_HW_FAIL},
    {11, "LCA early done", ERR_HW_FAIL},
    {12, "LCA no done", ERR_HW_FAIL},
};

// The two PZT faults keep errors of their own so a caller can tell them apart, while supply faults
// share ERR_INST_POWER and the rest share ERR_HW_FAIL; for those the printed text alone tells
// which one occurred.
constinit const jw_board_error_t jw_lorr_errors[20] = {
    {1, "PZT stack fault", ERR_PZT_STACK_FAULT},
    {2, "PZT ground fault", ERR_PZT_GROUND_FAULT},
    {3, "Over voltage +12 volt power supply", ERR_INST_POWER},
    {4, "Under voltage +12 volt power supply", ERR_INST_POWER},
    {5, "Over voltage +15 volt power supply", ERR_INST_POWER},
    {6, "Under voltage +15 volt power supply", ERR_INST_POWER},
    {7, "Over voltage -15 volt power supply", ERR_INST_POWER},
    {8, "Under voltage -15 volt power supply", ERR_INST_POWER},
    {9, "Over voltage +200 volt power supply", ERR_INST_POWER},
    {10, "Under voltage +200 volt power supply", ERR_INST_POWER},
    {11, "No LCA installed", ERR_HW_FAIL},
    {12, "LCA INIT* stuck high", ERR_HW_FAIL},
    {13, "LCA INIT* stuck low", ERR_HW_FAIL},
    {14, "LCA READY* stuck low", ERR_HW_FAIL},
    {15, "LCA READY* stuck high", ERR_HW_FAIL},
    {16, "LCA early done", ERR_HW_FAIL},
    {17, "LCA no done", ERR_HW_FAIL},
    {18, "Diffuser disc error voltage too high", ERR_HW_FAIL},
    {19, "Ramp DAC output voltage incorrect", ERR_HW_FAIL},
    {20, "Attenuator in out position", ERR_HW_FAIL},
};

// Codes 2 to 18 report the same faults as LORR codes 1 to 17, moved up by one because the motor
// time-out comes first. Codes 20, 21 and 23 map to ERR_INVALID_PARAM, as they concern the request
// and not the hardware.
constinit const jw_board_error_t jw_brant_errors[23] = {
    {1, "Motor movement has timed out", ERR_TURRET_TIMEOUT},
    {2, "PZT stack fault", ERR_PZT_STACK_FAULT},
    {3, "PZT ground fault", ERR_PZT_GROUND_FAULT},
    {4, "Over voltage +12 volt power supply", ERR_INST_POWER},
    {5, "Under voltage +12 volt power supply", ERR_INST_POWER},
    {6, "Over voltage +15 volt power supply", ERR_INST_POWER},
    {7, "Under voltage +15 volt power supply", ERR_INST_POWER},
    {8, "Over voltage -15 volt power supply", ERR_INST_POWER},
    {9, "Under voltage -15 volt power supply", ERR_INST_POWER},
    {10, "Over voltage +200 volt power supply", ERR_INST_POWER},
    {11, "Under voltage +200 volt power supply", ERR_INST_POWER},
    {12, "No LCA installed", ERR_HW_FAIL},
    {13, "LCA INIT* stuck hi", ERR_HW_FAIL},
    {14, "LCA INIT* stuck lo", ERR_HW_FAIL},
    {15, "LCA READY* stuck low", ERR_HW_FAIL},
    {16, "LCA READY* stuck high", ERR_HW_FAIL},
    {17, "LCA early done", ERR_HW_FAIL},
    {18, "LCA no done", ERR_HW_FAIL},
    {19, "Fatal turret hardware problem", ERR_HW_FAIL},
    {20, "Invalid ramp type", ERR_INVALID_PARAM},
    {21, "Invalid motor type", ERR_INVALID_PARAM},
    {22, "Motor already moving", ERR_HW_FAIL},
    {23, "Invalid ramp index", ERR_INVALID_PARAM},
};

// With no PZT or +200 volt rows, the numbers drift from BRANT's after code 1: a missing LCA is 8
// here and 12 there, so the tables can't stand in for each other.
constinit const jw_board_error_t jw_vant_errors[20] = {
    {1, "Motor movement has timed out", ERR_TURRET_TIMEOUT},
    {2, "Over voltage +12 volt power supply", ERR_INST_POWER},
    {3, "Under voltage +12 volt power supply", ERR_INST_POWER},
    {4, "Over voltage +15 volt power supply", ERR_INST_POWER},
    {5, "Under voltage +15 volt power supply", ERR_INST_POWER},
    {6, "Over voltage -15 volt power supply", ERR_INST_POWER},
    {7, "Under voltage -15 volt power supply", ERR_INST_POWER},
    {8, "No LCA installed", ERR_HW_FAIL},
    {9, "LCA INIT* stuck hi", ERR_HW_FAIL},
    {10, "LCA INIT* stuck lo", ERR_HW_FAIL},
    {11, "LCA READY* stuck low", ERR_HW_FAIL},
    {12, "LCA READY* stuck high", ERR_HW_FAIL},
    {13, "LCA early done", ERR_HW_FAIL},
    {14, "LCA no done", ERR_HW_FAIL},
    {15, "Fatal turret hardware problem", ERR_HW_FAIL},
    {16, "Invalid ramp type", ERR_INVALID_PARAM},
    {17, "Invalid motor type", ERR_INVALID_PARAM},
    {18, "Motor already moving", ERR_HW_FAIL},
    {19, "Invalid ramp index", ERR_INVALID_PARAM},
    // The leading blank is the board's own wording.
    {20, " Invalid motor position", ERR_INVALID_PARAM},
};

namespace {

// The span carries its table's length, so the caller can walk tables of 12, 20 or 23 rows alike.
// An unknown board type gives an empty span, which makes the search find nothing instead of
// failing separately.
std::span<const jw_board_error_t> board_table(int boardType) {
  switch (boardType) {
    case BD_BRANT:
      return jw_brant_errors;
    case BD_LORR:
      return jw_lorr_errors;
    case BD_HESK:
      return jw_hesk_errors;
    case BD_VANT:
      return jw_vant_errors;
    default:
      return {};
  }
}

}  // namespace

// The print flag affects only the message, never the result. Code 0 is success whatever the board
// type, even an unknown one. Code 4 on a BRANT board gives ERR_INST_POWER; code 24 matches no row
// there and gives ERR_UNKNOWN.
err_code_t jw_board_error(std::uint8_t code, int boardType, int print) {
  if (code == 0) return NO_ERROR;
  for (const jw_board_error_t& row : board_table(boardType)) {
    if (row.code == code) {
      if (print) msg_callback("Error: %s\n", row.text);
      return row.error;
    }
  }
  // Reached both for a code missing from the board's table and for a board type without a table.
  if (print) msg_callback("Error: Unrecognized instrument board error %d\n", code);
  return ERR_UNKNOWN;
}

// Results go to the caller's variables, and nothing is assigned to sip here. After a failure the
// remaining reads are skipped, so their variables keep what the caller had in them; use the values
// only when NO_ERROR comes back.
err_code_t jw_read_eeprom_config(sys_info_t* sip, std::uint8_t* systemType,
                                 std::uint8_t* cameraType, std::uint8_t* lightType,
                                 std::uint8_t* boardType, std::uint32_t* serialNumber,
                                 std::uint16_t* buildDate) {
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  err_code_t err = jw_read_systemType(sip, systemType);
  if (err == NO_ERROR) err = jw_read_cameraType(sip, cameraType);
  if (err == NO_ERROR) err = jw_read_lightType(sip, lightType);
  if (err == NO_ERROR) err = jw_read_boardType(sip, boardType);
  if (err == NO_ERROR) err = jw_read_serialNum(sip, serialNumber);
  if (err == NO_ERROR) err = jw_read_buildDate(sip, buildDate);
  return err;
}

// Writes are not undone on failure: if the light type can't be written, the system and camera
// types have already been sent and the later fields have not.
err_code_t jw_write_eeprom_config(sys_info_t* sip) {
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  // The one-byte fields keep only the low 8 bits of the record's value, so 300 would go out as 44.
  err_code_t err = jw_write_systemType(sip, static_cast<std::uint8_t>(sip->sysType));
  if (err == NO_ERROR) err = jw_write_cameraType(sip, static_cast<std::uint8_t>(sip->cameraType));
  if (err == NO_ERROR) err = jw_write_lightType(sip, static_cast<std::uint8_t>(sip->lightType));
  if (err == NO_ERROR) err = jw_write_boardType(sip, static_cast<std::uint8_t>(sip->instrBdType));
  if (err == NO_ERROR) err = jw_write_serialNum(sip, sip->serialNumber);
  // The build date is cut to 16 bits in the same way.
  if (err == NO_ERROR) err = jw_write_buildDate(sip, static_cast<std::uint16_t>(sip->buildDate));
  return err;
}
