// Serial position readers: the KVT interferometer (kind 2), which reports raw counts and a
// status, the METRONICS readout (kind 9), which reports a length with its unit, and the
// Heidenhain readout (kind 3), which reports a signed length. Each keeps its open port in the
// system's posInstr.handle (closed: -1) and no other state; the port is posInstrDevice.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "motion/position/pi_dispatch.h"

struct sys_info_t;

// KVT status values, from the status flags of the reply to "R? 1,G".
inline constexpr std::int32_t KVT_STAT_OK = 0;
inline constexpr std::int32_t KVT_STAT_NOT_STABLE = 1;
inline constexpr std::int32_t KVT_STAT_NO_REF_SIG = 2;
inline constexpr std::int32_t KVT_STAT_REF_SIG_ERR = 3;
inline constexpr std::int32_t KVT_STAT_NO_MEAS_SIG = 4;
inline constexpr std::int32_t KVT_STAT_MEAS_SIG_ERR = 5;
inline constexpr std::int32_t KVT_STAT_OVERFLOW = 6;  // counter overflow, cleared on reading
inline constexpr std::int32_t KVT_STAT_VELOCITY = 7;
inline constexpr std::int32_t KVT_STAT_LOW_PWR = 8;  // never produced by the reader
inline constexpr std::int32_t KVT_STAT_UNKNOWN = 9;

// Every routine refuses a null system or one of another kind with ERR_INVALID_PARAM; a port
// failure is ERR_POS_INSTR_COMM unless said otherwise.

// ---- KVT (kind 2) ----
// 19200 baud, no flow control. A failed open leaves the port closed.
err_code_t pi_kvt_open(sys_info_t* sip);
err_code_t pi_kvt_close(sys_info_t* sip);
// Sends "*CLS" and "*RST".
err_code_t pi_kvt_reset(sys_info_t* sip);
// One reply line (up to a line feed) as a signed 32-bit number: leading blanks, a sign and
// digits, anything after them ignored. No digits, a value beyond 32 bits or 95 characters
// without a line feed (the input is then drained) give ERR_POS_INSTR_COMM.
err_code_t pi_kvt_read_reply(sys_info_t* sip, std::int32_t* value);
// Asks for the status flags and sets *status by the status table; an overflow is cleared on
// the instrument ("WR 1,A,#H8") before KVT_STAT_OVERFLOW is answered.
err_code_t pi_kvt_read_status(sys_info_t* sip, std::int32_t* status);
// Reset, then the status.
err_code_t pi_kvt_init(sys_info_t* sip, std::int32_t* status);
// The count ("R? 1,M"), then the status.
err_code_t pi_kvt_pos(sys_info_t* sip, std::int32_t* counts, std::int32_t* status);
// The status value's name; values outside 0 to 9 are KVT_STAT_UNKNOWN.
const char* pi_kvt_status_name(std::int32_t value);

// ---- METRONICS (kind 9) ----
// 115200 baud, no parity, 8 bits, no XON/XOFF (RTS/CTS). The settings' own failure codes are
// answered as the serial layer gives them.
err_code_t pi_metronics_open(sys_info_t* sip);
err_code_t pi_metronics_close(sys_info_t* sip);
// One reading, discarded.
err_code_t pi_metronics_init(sys_info_t* sip);
err_code_t pi_metronics_pos(sys_info_t* sip, double* mm);
// Sends "KEY 1", reads one line (at most 79 characters before CR or LF), drains the input and
// converts the line to millimetres (inches when it holds "in"). *mm is +inf unless it succeeds.
err_code_t metronics_read_pos(sys_info_t* sip, double* mm);

// ---- Heidenhain (kind 3) ----
// 2400 baud, even parity, 7 bits, XON/XOFF.
err_code_t pi_heid_open(sys_info_t* sip);
err_code_t pi_heid_close(sys_info_t* sip);
// One reading, discarded; a failed reading is status 1 (the result stays 0).
err_code_t pi_heid_init(sys_info_t* sip, std::int32_t* status);
// One reading; a failed reading is status 1 (the result stays 0).
err_code_t pi_heid_pos(sys_info_t* sip, double* value, std::int32_t* status);
// Sends STX, reads one line (at most 79 characters before CR or LF), drains the input and
// converts the line. *value is +inf unless the line was read.
err_code_t heid_read_val(sys_info_t* sip, double* value);

// ---- The dispatcher's rows for kinds 2, 3 and 9 ----
err_code_t pi_kvt_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_kvt_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_kvt_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                              std::int32_t* status);
err_code_t pi_heid_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_heid_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_heid_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                               std::int32_t* status);
err_code_t pi_metronics_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_metronics_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_metronics_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                    std::int32_t* status);

inline constexpr pi_reader_t PI_KVT_READER = {pi_kvt_reader_open, pi_kvt_reader_init,
                                              pi_kvt_reader_read};
inline constexpr pi_reader_t PI_HEID_READER = {pi_heid_reader_open, pi_heid_reader_init,
                                               pi_heid_reader_read};
inline constexpr pi_reader_t PI_METRONICS_READER = {
    pi_metronics_reader_open, pi_metronics_reader_init, pi_metronics_reader_read};
