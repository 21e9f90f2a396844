// The two-channel DMI node (CAN_NODE_ID_DMI): reading and presetting its channel positions,
// its status word and home-required flag, its capture buffer, and its reset. Plain accessors
// over can_sdo_read2/can_sdo_write2: no state, no thread, no board-type check.
#pragma once

#include <cstdint>

#include "core/errors.h"

// Objects of the DMI node and their sizes in bytes.
inline constexpr std::uint16_t CAN_DMI_OBJ_STATUS = 0x1002;  // sub 0, 4: the status word
inline constexpr std::uint16_t CAN_DMI_OBJ_BUSY = 0x2000;    // sub 0, 1: bit 0 reset running
inline constexpr std::uint16_t CAN_DMI_OBJ_CAPTURE = 0x2002;
inline constexpr std::uint8_t CAN_DMI_SUB_CAPTURE_COUNT = 3;    // 4: samples held
inline constexpr std::uint8_t CAN_DMI_SUB_CAPTURE_SAMPLES = 4;  // 4 per sample, big-endian
inline constexpr std::uint16_t CAN_DMI_OBJ_CONTROL = 0x2100;    // sub 0, 2: commands below
inline constexpr std::uint16_t CAN_DMI_OBJ_PRESET = 0x6010;     // sub 1, 2 (channel), 4
inline constexpr std::uint16_t CAN_DMI_OBJ_POSITION = 0x6020;   // sub 1, 2 (channel), 4: counts

// Status word bits.
inline constexpr std::uint32_t CAN_DMI_STATUS_ERROR = 1u << 0;           // an error is present
inline constexpr std::uint32_t CAN_DMI_STATUS_HOME_REQUIRED = 1u << 22;  // home required
// Bit 0 of the busy byte: a reset is still in progress.
inline constexpr std::uint8_t CAN_DMI_BUSY = 0x01;
// Commands written to the control object.
inline constexpr std::uint16_t CAN_DMI_CONTROL_RESET = 0x8000;
inline constexpr std::uint16_t CAN_DMI_CONTROL_CLEAR_HOME_REQUIRED = 0x0040;

// A reset is polled this many times, CAN_DMI_RESET_POLL_MS apart, before the node is given up.
inline constexpr int CAN_DMI_RESET_POLLS = 10;
inline constexpr int CAN_DMI_RESET_POLL_MS = 50;
// The most samples one capture read takes.
inline constexpr std::uint32_t CAN_DMI_CAPTURE_MAX = 16384;

// Positions. Channel 1 is sub-index 1; any other channel is sub-index 2.
err_code_t can_dmi_read_pos(int channel, std::int32_t* out);
err_code_t can_dmi_preset_pos(int channel, std::int32_t value);

// Status. The home-required output is 1 unless the status word was read.
err_code_t can_dmi_read_all_status(std::uint32_t* out);
err_code_t can_dmi_read_home_required(std::uint8_t* out);
err_code_t can_dmi_reset_home_required();

// Resets the node and polls until it is no longer busy: ERR_HW_FAIL after
// CAN_DMI_RESET_POLLS busy polls, ERR_TALLSHIP_ABORTED as soon as the host asks to give up.
err_code_t can_dmi_reset();

// Capture buffer: the number of samples it holds, and count samples in host order. More than
// CAN_DMI_CAPTURE_MAX samples are refused with ERR_PARAM_OUT_OF_RANGE before any transfer; a
// count of 0 reads nothing.
err_code_t can_dmi_read_capture_buffer_count(std::uint32_t* out);
err_code_t can_dmi_read_capture_buffer_array(std::int32_t* out, std::uint32_t count);
