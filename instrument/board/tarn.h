// The Tarn instrument board (board type 5) on the port-I/O driver. Two layers: the register
// layer (tarnHwInit ... tarnRampStart), which shadows the write-only registers and answers small
// result codes of its own, and the board layer (tarn_* on the system record), which maps those
// codes to err_code_t values with their messages and skips what a system does not have.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// ---------------------------------------------------------------------------------------------
// Register layer: one board per process. Results are the codes below; every routine but
// tarnHwInit answers TARN_NOT_INIT while the layer is not initialised. Failures print on stdout.
// ---------------------------------------------------------------------------------------------

enum : int {
  TARN_OK = 0,
  TARN_ZOOM_TIMEOUT = 4,
  TARN_ZOOM_OC = 5,
  TARN_BAD_SLOT = 16,
  TARN_SLOT_NOT_LOADED = 32,
  TARN_NOT_INIT = 256,
  TARN_IO_FAIL = 512,
  TARN_RAMP_RANGE = 1024,  // ramp too long, or a sample out of range
  TARN_RAMP_FAULTS = 2048,  // faults present at ramp start
};

// Ramp status flags (tarnReadRampStatus).
enum : int {
  TARN_RS_RUNNING = 0x01,
  TARN_RS_STACK_FAULT = 0x02,
  TARN_RS_GROUND_FAULT = 0x04,
  TARN_RS_HV_OFF = 0x08,
  TARN_RS_INST_SUPPLY = 0x40,
  TARN_RS_CTRLR_SUPPLY = 0x80,
};

// Zoom states: at (or moving to) position 0 or 1, stopped, timed out, over current.
enum : int {
  TARN_ZOOM_AT_0 = 0,
  TARN_ZOOM_AT_1 = 1,
  TARN_ZOOM_STOPPED = 3,
  TARN_ZOOM_TIMED_OUT = 4,
  TARN_ZOOM_OVER_CURRENT = 5,
};

inline constexpr int TARN_SLOTS = 4;
inline constexpr int TARN_SLOT_SIZE = 16384;
inline constexpr int TARN_PZT_REST = -8192;  // PZT DAC with the PZT at rest
inline constexpr int TARN_PZT_BASE = -7692;  // PZT DAC powered at its base level
inline constexpr int TARN_MAX_SCALED = 15883;  // largest scaled ramp sample

// Opens driver device 0 and brings the board to rest: both control registers 0, fault latches
// and the zoom over-current trip reset, PZT DAC -8192, light DAC 0.
int tarnHwInit();
// PZT off, light DAC 0, driver closed (always, even after a failed step).
int tarnHwDone();

// shadow := (shadow & ~mask) | bits, written to register 0 or 1. The one-shot bits (motor bit 3,
// ramp bits 0, 3, 5) go out with this write but are never kept in the shadow.
int tarnMotorControl(std::uint8_t mask, std::uint8_t bits);
int tarnRampControl(std::uint8_t mask, std::uint8_t bits);

int tarnReadVersions(std::uint8_t* low, std::uint8_t* high);
int tarnReadBoardType(std::uint8_t* type);

// Drives the zoom to position 0 or 1: up to 20 polls 250 ms apart, then stop and
// TARN_ZOOM_TIMEOUT; TARN_ZOOM_OC on an over-current trip.
int tarnZoomCtrl(int position);
int tarnZoomStop();
int tarnZoomClearOC();
int tarnReadZoomSwitch0(int* set);
int tarnReadZoomSwitch1(int* set);
int tarnReadZoomOC(int* set);
int tarnShutter(int on);

// On: fault resets, high voltage, PZT DAC stepped to -7692, enables A then B. Off: PZT DAC
// stepped to -8192, then enable A, enable B and high voltage cleared in that order.
int tarnPztPower(int on);
int tarnPztRelayA(int on);
int tarnPztRelayB(int on);
int tarnAuxOutput(int on);
int tarnClearStackFault();
int tarnClearGroundFault();

// value is a 14-bit two's-complement DAC value (-8192..8191), written as its low 16 bits.
int tarnWritePztDac(int value);
// Writes every value from the current one to target, both ends included.
int tarnStepPztDac(int target);
// The current DAC value: the one last written, or after a ramp has played the ramp memory word
// at the board's current ramp address.
int tarnReadPztDac(int* value);
int tarnGetPztDac(int* value);

int tarnWriteLLC(int value);
int tarnReadLLC(int* value);  // the value last written

// 1 when the supply is bad.
int tarnReadCtrlrFault(int* fault);
int tarnReadInstFault(int* fault);
int tarnReadRampBusy(int* busy);
int tarnReadStackFault(int* fault);
int tarnReadGroundFault(int* fault);
int tarnReadRampHv(int* on);  // 1 when the ramp high voltage is on
int tarnReadPosA(int* position);  // 1 or 2
int tarnReadPosB(int* position);  // 1 or 2
int tarnReadSwitchA(int* set);    // 0 or 1
int tarnReadRampStatus(int* flags);

// Ramp memory: 65536 words in pages of 8; the page registers are written only on a change.
int tarnSetRampPage(int address);
int tarnWriteRampMem(int address, std::uint16_t word);
int tarnReadRampMem(int address, std::uint16_t* word);

// Loads count samples into slot (its start is slot x 16384), each scaled, offset to the PZT
// base and masked to 14 bits with the sample's bit 15 passed through.
int tarnRampLoad(int slot, double scale, int count, int rate, const std::uint16_t* samples);
int tarnRampStart(int slot);

// ---------------------------------------------------------------------------------------------
// Board layer. A record whose instrBdType is not 5 gives ERR_WRONG_INSTR_BOARD; register-layer
// failures give ERR_HW_FAIL unless said otherwise. On a ZEB410 system, and on a Wendrik system
// whose light-level instrument is not the Tarn board, the zoom, shutter, auxiliary and input
// routines do nothing and answer 0.
// ---------------------------------------------------------------------------------------------

err_code_t tarn_open_board(sys_info_t* si);
err_code_t tarn_close_board(sys_info_t* si);
// Each output may be null.
err_code_t tarn_read_board_info(sys_info_t* si, std::uint8_t* boardType, std::uint8_t* version1,
                                std::uint8_t* version2);
err_code_t tarn_read_ps_faults(sys_info_t* si, int* fault);

err_code_t tarn_change_zoom(sys_info_t* si, int position);
err_code_t tarn_read_zoom_pos(sys_info_t* si, int* position);  // 0, 1, or -1 when unknown
err_code_t tarn_read_zoom_oc(sys_info_t* si, int* flag);
err_code_t tarn_clear_zoom_oc(sys_info_t* si);
err_code_t tarn_change_shutter(sys_info_t* si, int on);
err_code_t tarn_set_aux(sys_info_t* si, int on);
err_code_t tarn_read_switch_a(sys_info_t* si, int* value);
err_code_t tarn_read_position_a(sys_info_t* si, int* value);
err_code_t tarn_read_position_b(sys_info_t* si, int* value);

err_code_t tarn_pzt_power(sys_info_t* si, int on);
// Bit 0 stack fault, bit 1 ground fault.
err_code_t tarn_read_pzt_faults(sys_info_t* si, int* flags);
err_code_t tarn_clear_pzt_faults(sys_info_t* si);
err_code_t tarn_write_pzt_dac(sys_info_t* si, int value);
err_code_t tarn_read_pzt_dac(sys_info_t* si, int* value);
// Answers 0 and leaves the flag as it was when the read fails.
err_code_t tarn_read_ramp_hv(sys_info_t* si, int* flag);
err_code_t tarn_read_ramp_idle(sys_info_t* si, int* flag);

// Light level: 0..4095 on the board's light DAC (written inverted), 0..10000 on a Wendrik
// system's serial controller, the camera shutter on a ZEB410 system.
err_code_t tarn_set_llc(sys_info_t* si, int level);
err_code_t tarn_get_llc(sys_info_t* si, int* level);
err_code_t tarn_set_wend_llc(sys_info_t* si, int level);

// Scales the samples by gain / 4095; a refused load is ERR_RAMP_LOAD.
err_code_t tarn_ramp_load(sys_info_t* si, int slot, int gain, int rate, int count,
                          const std::uint16_t* samples);
err_code_t tarn_ramp_start(sys_info_t* si, int slot);

