// JW ramp and PIFOC commands: the board commands that put scan ramps into the ramp slots of a
// JW board, start, stop, query and delete them, and the PIFOC focus drive's level, reset,
// compensation parameters and ADC readings of the BRANT and VANT systems.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct rr_ramp_hdr_t;

// Bytes of a board's slot list: one ramp ID a slot, for the largest board (BRANT and VANT hold
// 12 slots, LORR and HESK 4).
inline constexpr int JW_RAMP_SLOT_LIST_SIZE = 12;
// A slot list entry of an empty slot.
inline constexpr std::uint8_t JW_RAMP_SLOT_EMPTY = 0xFF;

// Readings of a 24-bit signed converter that hit its limits.
inline constexpr std::uint32_t JW_PIFOC_SATURATED_HIGH = 0x007FFFFF;
inline constexpr std::uint32_t JW_PIFOC_SATURATED_LOW = 0xFF800000;
// A channel-1 ADC reading that carries no value.
inline constexpr std::uint32_t JW_PIFOC_ADC_INVALID = 0x80000000;

// What the compensation read hands back: the two 16-bit values as the board sent them, and
// the five readings scaled by the board's shift byte.
struct jw_pifoc_comp_t {
  std::uint16_t value1;
  std::uint16_t value2;
  std::int64_t min;
  std::int64_t max;
  std::int64_t first;
  std::int64_t mid;
  std::int64_t last;
};

// Compensation converter parameters of the leakage measurement.
struct jw_pifoc_adc_params_t {
  std::uint8_t range;    // 0..3
  std::uint16_t period;  // converter period; the measurement waits period * 9000 / 15625 ms
};

// Every routine picks the command code of the record's board; a board without the command
// gives ERR_WRONG_INSTR_BOARD unless said otherwise. Failures of the link are those of
// ur_writeJW.

// ---- Ramp slots ------------------------------------------------------------------------------

// The ramp DAC value.
err_code_t jw_write_rampDac(sys_info_t* sip, std::uint16_t value);
// Opens the load of a slot: slot, rampID, polar, then nPoints, offset, trigStartAddr,
// trigEndAddr and updateRate as their low 16 bits.
err_code_t jw_write_rampLoad(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr);
// One data block of n <= 512 samples (more is ERR_PARAM_OUT_OF_RANGE, nothing sent); the
// board's reply byte goes to *status (may be null). The result does not depend on the status.
err_code_t jw_write_rampData(sys_info_t* sip, int n, const std::uint16_t* samples,
                             std::uint8_t* status);
// Closes a load.
err_code_t jw_ramp_complete(sys_info_t* sip);
// Idle byte: non-zero when no ramp runs.
err_code_t jw_read_rampIdle(sys_info_t* sip, std::uint8_t* idle);
err_code_t jw_ramp_start(sys_info_t* sip, std::uint8_t slot);

// The ramp ID held in each slot of the board. `list` (JW_RAMP_SLOT_LIST_SIZE bytes) is first
// set to JW_RAMP_SLOT_EMPTY, then the reply's data bytes go in from slot 0 on: 12 on BRANT and
// VANT boards, 4 on LORR and HESK boards. ERR_INVALID_PARAM without a list,
// ERR_WRONG_INSTR_BOARD for a board that does not speak JW, else the link's result.
err_code_t jw_ramp_request(sys_info_t* sip, std::uint8_t* list);

// Deletes the ramp held in a slot of the board. ERR_WRONG_INSTR_BOARD for a board that does
// not speak JW, else the link's result.
err_code_t jw_ramp_delete(sys_info_t* sip, std::uint8_t slot);

// Update rate of a loaded slot (BRANT and VANT boards). A status byte of 23 (BRANT) or 19
// (VANT) in the reply is ERR_INVALID_RAMP_INDEX.
err_code_t jw_ramp_updaterate(sys_info_t* sip, std::uint8_t slot, std::uint16_t rate);
// Stops a running ramp on BRANT and VANT boards; other boards: nothing sent, 0.
err_code_t jw_ramp_abort(sys_info_t* sip);
// One ramp message of a BRANT board: *kind 0 for 0x9B, 1 for 0x9C, *slot its data byte - 1.
// A bad checksum or refusal is ERR_JW_RECV_FAILED.
err_code_t jw_read_ramp_event(sys_info_t* sip, int* kind, int* slot);
// Starts the slot when the board is idle, else ERR_RAMP_BUSY.
err_code_t jw_start_ramp_if_idle(sys_info_t* sip, std::uint8_t slot);
// Uploads a ramp into a slot: the load, ceil(nPoints / 512) blocks, the complete; a failure
// deletes the slot and returns the failing step's error. A negative nPoints, one above 0xFFFF
// or missing samples is ERR_RAMP_LOAD before anything is sent.
err_code_t jw_load_ramp_data(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr,
                             const std::uint16_t* samples);

// ---- PIFOC -----------------------------------------------------------------------------------

// Chosen by system type: the BRANT-board systems (5, 7, 11, 13, 20) and, for the level only,
// the VANT system (16); any other system: nothing sent, 0.
err_code_t jw_write_pifocLevel(sys_info_t* sip, std::uint16_t level);
err_code_t jw_pifoc_reset(sys_info_t* sip, std::uint16_t value, std::uint8_t flag);

// BRANT-board commands.
err_code_t jw_pc_ramp_done(sys_info_t* sip);
// Compensation parameters of a slot: compGain, cameraInterlace, the record's thirdModeIndex,
// then compFilter and nBuckets.
err_code_t jw_ramp_comp_load(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr);
// Channel 0, 1, 5, 6 or 7, range 0..3, enable 0 or 1; others ERR_PARAM_OUT_OF_RANGE.
err_code_t jw_pc_adc_set(sys_info_t* sip, std::uint8_t channel, std::uint8_t range,
                         std::uint8_t enable, std::uint16_t period);
// Channel 0 or 1 (else ERR_PARAM_OUT_OF_RANGE). Channel 1 refuses a saturated or invalid
// reading with ERR_PIFOC_COMP and scales a valid one by 2^(4 - s); channel 0 is unscaled.
err_code_t jw_pifoc_adcRead(sys_info_t* sip, std::uint8_t channel, std::int64_t* value);
// The compensation readings; the first saturated one is ERR_PIFOC_COMP. A shift byte outside
// 0..4 is ERR_PIFOC_COMP as well.
err_code_t jw_pifoc_comp(sys_info_t* sip, jw_pifoc_comp_t* out);
// Mean of ten channel-1 readings after the converter settled (params may be null: range 2,
// period 625).
err_code_t jw_pifoc_leakage(sys_info_t* sip, const jw_pifoc_adc_params_t* params,
                            std::int64_t* leakage);
