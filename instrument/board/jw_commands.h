// JW board command layer: one routine per board command of the BRANT, LORR, HESK and VANT
// boards with one signature for all four. Holds the frame builders every JW command routine
// sends through, the commands the boards share, and the commands of single boards.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Every routine takes the system record and picks the command code of the record's board. A
// board that does not speak JW, or a JW board without the command, gives ERR_WRONG_INSTR_BOARD;
// refused arguments give ERR_PARAM_OUT_OF_RANGE or ERR_INVALID_PARAM. Every check is made
// before anything is sent, and a failed read leaves its output as it was. Failures of the link
// are those of ur_writeJW; a data reply shorter than the command's reply length in the board's
// table is ERR_JW_RECV_FAILED.

// ---- Frame builders -------------------------------------------------------------------------

// Byte 0 of every request is the request length of `code` in the board's table, byte 1 the
// code; a code whose table length does not fit the builder's arguments is ERR_INVALID_PARAM.
// The write builders expect an acknowledgement.
err_code_t jw_write_cmd(sys_info_t* sip, std::uint8_t code);
err_code_t jw_write_byte(sys_info_t* sip, std::uint8_t code, std::uint8_t value);
err_code_t jw_write_2bytes(sys_info_t* sip, std::uint8_t code, std::uint8_t first,
                           std::uint8_t second);
err_code_t jw_write_u16(sys_info_t* sip, std::uint8_t code, std::uint16_t value);
err_code_t jw_write_u32(sys_info_t* sip, std::uint8_t code, std::uint32_t value);
// A command without arguments that is answered with data. The reply goes into `reply`
// (JW_FRAME_SIZE bytes) from byte 0, the echoed code, on: its first data byte is reply[1].
err_code_t jw_read_cmd(sys_info_t* sip, std::uint8_t code, std::uint8_t* reply);

// ---- Commands of every JW board ---------------------------------------------------------------

// Supply and PZT status: 0 is no fault, anything else a board error code.
err_code_t jw_read_powerChk(sys_info_t* sip, std::uint8_t* status);
// The three PZT ramp gains; a HESK board takes only the first.
err_code_t jw_write_pztSet(sys_info_t* sip, std::uint16_t gain1, std::uint16_t gain2,
                           std::uint16_t gain3);
// PZT drive power, 0 off, 1 on. LORR and BRANT boards.
err_code_t jw_write_pztPower(sys_info_t* sip, std::uint8_t on);

// Light level: below 160 on LORR, 256 on HESK, 3686 on VANT and 4096 on BRANT boards, else
// ERR_PARAM_OUT_OF_RANGE. VANT and BRANT boards are sent the complement to 3685 or 4095, so a
// brighter light is a smaller number on their wire; the read undoes it and refuses a reply
// above the maximum.
err_code_t jw_write_llcLevel(sys_info_t* sip, std::uint16_t level);
err_code_t jw_read_llcLevel(sys_info_t* sip, std::uint16_t* level);
// Light mode with the level that goes with it: LORR boards take the level in one byte (above
// 255 is ERR_PARAM_OUT_OF_RANGE), BRANT boards in 16 bits as given, without the complement of
// the level command.
err_code_t jw_write_llcMode(sys_info_t* sip, std::uint8_t mode, std::uint16_t level);
err_code_t jw_read_llcMode(sys_info_t* sip, std::uint8_t* mode);

// EEPROM identity.
err_code_t jw_write_serialNum(sys_info_t* sip, std::uint32_t serialNumber);
err_code_t jw_read_serialNum(sys_info_t* sip, std::uint32_t* serialNumber);
// ERR_INVALID_PARAM without sending while the record's camera is CUSTOM.
err_code_t jw_write_cameraType(sys_info_t* sip, std::uint8_t cameraType);
err_code_t jw_read_cameraType(sys_info_t* sip, std::uint8_t* cameraType);
err_code_t jw_write_lightType(sys_info_t* sip, std::uint8_t lightType);
err_code_t jw_read_lightType(sys_info_t* sip, std::uint8_t* lightType);
err_code_t jw_write_systemType(sys_info_t* sip, std::uint8_t systemType);
err_code_t jw_read_systemType(sys_info_t* sip, std::uint8_t* systemType);
// Build date, year * 100 + week.
err_code_t jw_write_buildDate(sys_info_t* sip, std::uint16_t buildDate);
err_code_t jw_read_buildDate(sys_info_t* sip, std::uint16_t* buildDate);
err_code_t jw_write_boardType(sys_info_t* sip, std::uint8_t boardType);
err_code_t jw_read_boardType(sys_info_t* sip, std::uint8_t* boardType);

// Supply test values: +12 V, -15 V, +15 V, and the PZT high voltage (LORR and BRANT boards).
err_code_t jw_read_adcP12(sys_info_t* sip, std::uint8_t* value);
err_code_t jw_read_adcN15(sys_info_t* sip, std::uint8_t* value);
err_code_t jw_read_adcP15(sys_info_t* sip, std::uint8_t* value);
err_code_t jw_read_adcP200(sys_info_t* sip, std::uint8_t* value);
// Power-up error (0 none) and PZT status (LORR and BRANT boards), as board error codes.
err_code_t jw_read_sysErr(sys_info_t* sip, std::uint8_t* code);
err_code_t jw_read_pztChk(sys_info_t* sip, std::uint8_t* status);
err_code_t jw_reset_uart(sys_info_t* sip);

// Board I/O space, addresses 4096..6143 (else ERR_PARAM_OUT_OF_RANGE).
err_code_t jw_read_io(sys_info_t* sip, std::uint16_t address, std::uint8_t* value);
err_code_t jw_write_io(sys_info_t* sip, std::uint16_t address, std::uint8_t value);
// Board software version; callers keep it in `boardSwVersion`.
err_code_t jw_read_swVersion(sys_info_t* sip, std::uint8_t* version);

// Camera resolution byte (LORR and BRANT boards); ERR_INVALID_PARAM while the record's camera
// is CUSTOM.
err_code_t jw_write_cameraRes(sys_info_t* sip, std::uint8_t resolution);
// The record's custom-camera bytes (LORR, VANT and BRANT boards); ERR_INVALID_PARAM unless the
// record's camera is CUSTOM. LORR boards get `interlaceFlag` and `customCamParam`; VANT and
// BRANT boards `customCamConfig` bytes 0 to 4, then 6, then 5, then `fieldCtrl`.
err_code_t jw_write_customCamConfig(sys_info_t* sip);

// ---- Commands of one board ------------------------------------------------------------------
// Another board type gives ERR_WRONG_INSTR_BOARD.

// BRANT motors: motor 0 or 1, a value byte passed through, position 1..5 (else
// ERR_PARAM_OUT_OF_RANGE). The read reports the motor's position; another motor is
// ERR_INVALID_PARAM.
err_code_t jw_motor_move(sys_info_t* sip, std::uint8_t motor, std::uint8_t value,
                         std::uint8_t position);
err_code_t jw_read_motor(sys_info_t* sip, std::uint8_t motor, std::uint8_t* position);
// BRANT bytes passed through: large-aperture PZT disconnect, PIFOC/PZT mode, LCZ drive; and
// the expansion-board byte.
err_code_t jw_pzt3_disconnect(sys_info_t* sip, std::uint8_t value);
err_code_t jw_write_pztType(sys_info_t* sip, std::uint8_t mode);
err_code_t jw_read_expansionBd(sys_info_t* sip, std::uint8_t* value);
err_code_t jw_lczdrive(sys_info_t* sip, std::uint8_t value);
// BRANT position reports of the zoom and the turret, 0 off or 1 on (else ERR_INVALID_PARAM).
err_code_t jw_zoompos_report(sys_info_t* sip, std::uint8_t on);
err_code_t jw_turretpos_report(sys_info_t* sip, std::uint8_t on);

// VANT KVT laser: locked flag (0 = not locked), measurement-error flag (non-zero = the beam
// was interrupted), and its reset.
err_code_t vant_read_kvt_locked(sys_info_t* sip, std::uint8_t* locked);
err_code_t vant_read_kvt_measerr(sys_info_t* sip, std::uint8_t* error);
err_code_t vant_reset_kvt(sys_info_t* sip);
