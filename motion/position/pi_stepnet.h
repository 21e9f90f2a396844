// StepNet and Renishaw position readers (position-instrument kinds 12 and 11): the position
// counter of a StepNet servo drive on the instrument's CAN bus, scaled by the calibration's
// factor (kind 12), or the counter of the Renishaw interferometric encoder behind the drive,
// scaled by the laser wavelength (kind 11). The drive's node is `posInstrDevice`; the bus needs
// no handle of its own, so `handle` is 1 while a reader is open.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct pi_reading_t;

// Drive objects (sub-index 0).
inline constexpr std::uint16_t PI_STEPNET_OBJ_STATUS = 0x2190;    // 2 bytes
inline constexpr std::uint16_t PI_STEPNET_OBJ_CONTROL = 0x2194;   // 2 bytes
inline constexpr std::uint16_t PI_STEPNET_OBJ_POSITION = 0x2240;  // 4 bytes, signed
inline constexpr std::uint16_t PI_STEPNET_FAULT_MASK = 0x00A0;    // status bits 5 and 7
inline constexpr std::uint16_t PI_STEPNET_RESET_BIT = 0x0004;     // control bit 2, pulsed
// The highest CAN node id.
inline constexpr int PI_STEPNET_NODE_MAX = 127;

// ---- Device texts ----
// node := the decimal number that starts `posInstrDevice` (what follows it is ignored), 1 to
// 127. factor := `posInstrConfig`, a finite decimal number other than 0. Each output is 0
// unless the text is valid; an invalid or missing text prints its message and is
// ERR_INVALID_PARAM.
err_code_t get_can_node_id_for_stepnet_device(sys_info_t* system, int* node);
err_code_t get_scale_factor_for_stepnet_device(sys_info_t* system, double* factor);

// ---- Drive objects ----
// Each transfer answers an SDO abort with ERR_CAN_SDO_DMI_ERROR and restarts the sleep timer.
// fault := the status word's fault bits (0 when none).
err_code_t get_status(std::uint8_t node, std::uint16_t* fault);
// A pulse of control bit 2 (100 ms), then 1000 ms for the interface to settle.
err_code_t reset_stepnet(std::uint8_t node);
err_code_t set_position(std::uint8_t node, std::int32_t value);
err_code_t get_position(std::uint8_t node, std::int32_t* counts);
// The same for the Renishaw reader, under their own names.
err_code_t get_renishaw_status(std::uint8_t node, std::uint16_t* fault);
err_code_t reset_renishaw(std::uint8_t node);
err_code_t set_renishaw_position(std::uint8_t node, std::int32_t value);
err_code_t get_renishaw_position(std::uint8_t node, std::int32_t* counts);

// ---- StepNet reader (kind 12) ----
// Open: ERR_SYS_INFO_NOT_AVAIL, ERR_WRONG_INSTR_BOARD (not the CAN bridge), ERR_INVALID_PARAM
// (another kind, or no valid node); then handle 1.
err_code_t pi_stepnet_open(sys_info_t* system);
// ERR_NO_POSITION_INSTR while closed. force 1 resets the drive at once, else only a fault
// does; a fault that outlives the reset is ERR_POS_INSTR_INIT. Then the counter is preset to 0.
err_code_t pi_stepnet_init(sys_info_t* system, std::uint8_t force);
// mm := factor x counts; a drive fault is ERR_POS_INSTR_READ and leaves *mm alone.
err_code_t pi_stepnet_read_pos(sys_info_t* system, double* mm);
err_code_t pi_stepnet_close(sys_info_t* system);

// ---- Renishaw reader (kind 11) ----
// mm := 2 x (6.32992e-7 / airIndex) x counts / 64 x 1000.
err_code_t pi_renishaw_stepnet_open(sys_info_t* system);
err_code_t pi_renishaw_stepnet_init(sys_info_t* system, std::uint8_t force);
err_code_t pi_renishaw_stepnet_read_pos(sys_info_t* system, double airIndex, double* mm);
// The mean of n readings (n above 0, else ERR_INVALID_PARAM), the status checked before and
// after them.
err_code_t pi_renishaw_stepnet_read_avg_pos(sys_info_t* system, double airIndex, int n, double* mm);
err_code_t pi_renishaw_stepnet_close(sys_info_t* system);

// The reader-table rows of kinds 11 and 12.
err_code_t pi_stepnet_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_stepnet_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_stepnet_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                  std::int32_t* status);
err_code_t pi_renishaw_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_renishaw_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_renishaw_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                   std::int32_t* status);
