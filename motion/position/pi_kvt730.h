// Two-channel DMI readers (position-instrument kinds 8 and 10): the KVT730 board read as the DMI
// node on the instrument's CAN bus (kind 8), or through the motion wrapper library's DMI entry
// points while the QVX controller owns the board (kind 10). Both take the device text "IS": I
// the channel read ('1' or '2'), S the channels preset and reported (bit mask '1' to '3').
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct pi_reading_t;

// Status word bits: bit 0 an error is present (the only one that decides), bit 1 the reference
// signal is present; channel 2's flags are bits 2 to 6, channel 1's bits 8 to 12.
inline constexpr std::uint32_t PI_KVT730_ERROR = 0x1;
inline constexpr std::uint32_t PI_KVT730_REFERENCE = 0x2;
// Channel flags (bits 2 to 6 of a channel's byte).
inline constexpr std::uint32_t PI_KVT730_MEASUREMENT = 0x04;  // measurement signal present
inline constexpr std::uint32_t PI_KVT730_QUADRATURE = 0x08;
inline constexpr std::uint32_t PI_KVT730_FILTER = 0x10;
inline constexpr std::uint32_t PI_KVT730_INTERPOLATION = 0x20;
inline constexpr std::uint32_t PI_KVT730_OVERFLOW = 0x40;

// ---- CAN reader (kind 8) ----
// Either output may be null: that character is then not checked. ERR_INVALID_PARAM (with its
// message for a bad character) unless the text is valid.
err_code_t pi_kvt730_parse_device(sys_info_t* system, int* chan_id, int* chan_select);
// ERR_WRONG_INSTR_BOARD unless the board is the CAN bridge; handle := 1.
err_code_t pi_kvt730_open(sys_info_t* system);
// ok := 1 when the status word shows no error; else, with report 1, the error report of the
// selected channels.
err_code_t pi_kvt730_check_status(int chan_select, int report, int* ok);
void pi_kvt730_log_general_errors(std::uint32_t status);
void pi_kvt730_log_channel_errors(int channel, std::uint32_t flags);
// Resets the board when forced or in error (ERR_POS_INSTR_INIT when the error stays), then
// presets every selected channel to 0, channel 1 first.
err_code_t pi_kvt730_init(sys_info_t* system, std::uint8_t force);
// mm := 2 x (6.32992e-7 / airIndex) x counts / 512 x 1000 of channel chan_id; an error in the
// status word after the reading is ERR_POS_INSTR_READ.
err_code_t pi_kvt730_read_pos(sys_info_t* system, double airIndex, double* mm);
// The capture buffer scaled into values[0 .. count-1]; all n values are +inf first, and stay
// so when the board is in error or holds no samples, more than n or more than one read takes.
err_code_t pi_kvt730_read_capture(sys_info_t* system, double airIndex, double* values, int n);
err_code_t pi_kvt730_close(sys_info_t* system);

// ---- Library reader (kind 10) ----
// As the CAN reader, through the motion wrapper library on the handle of the system's QVX
// controller as it is at each call (handle := -1 without a motion-control record); a closed
// controller is ERR_POS_INSTR_COMM. Without the library's DMI group each DMI step is
// ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION with its message.
err_code_t pi_qvx_kvt730_parse_device(sys_info_t* system, int* chan_id, int* chan_select,
                                      std::int64_t* handle);
// ERR_MC_NOT_AVAIL without a motion-control record, ERR_MC_WRONG_MC unless the controller is
// the QVX; handle := the controller's.
err_code_t pi_qvx_kvt730_open(sys_info_t* system);
err_code_t pi_qvx_kvt730_check_status(std::int64_t handle, int chan_select, int report, int* ok);
void pi_qvx_kvt730_log_general_errors(std::uint32_t status);
void pi_qvx_kvt730_log_channel_errors(int channel, std::uint32_t flags);
// After a reset the controller's home flags are refreshed before the presets.
err_code_t pi_qvx_kvt730_init(sys_info_t* system, std::uint8_t force);
err_code_t pi_qvx_kvt730_read_pos(sys_info_t* system, double airIndex, double* mm);
err_code_t pi_qvx_kvt730_read_capture(sys_info_t* system, double airIndex, double* values, int n);
err_code_t pi_qvx_kvt730_close(sys_info_t* system);

// The reader-table rows of kinds 8 and 10.
err_code_t pi_kvt730_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_kvt730_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_kvt730_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                 std::int32_t* status);
err_code_t pi_qvx_kvt730_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_qvx_kvt730_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_qvx_kvt730_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                     std::int32_t* status);
