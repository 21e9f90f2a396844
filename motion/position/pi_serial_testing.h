// The reply parsers of the serial position readers, free of any port: each takes the text of
// one line as it was read (without its line end; a NUL ends it, as it would a C string) and
// gives the reading. Used by the readers, their tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"

// Longest KVT reply line, and longest METRONICS or Heidenhain line, in characters before the
// line end.
inline constexpr std::size_t PI_KVT_LINE_MAX = 95;
inline constexpr std::size_t PI_READOUT_LINE_MAX = 79;

// A KVT reply as a signed 32-bit number: blanks, a sign, digits, then anything. No digits or a
// value beyond 32 bits: ERR_POS_INSTR_COMM.
err_code_t pi_kvt_parse_reply(std::string_view text, std::int32_t* value);
// The status value of a KVT status-flag word; *clear_overflow tells whether the overflow must
// be cleared on the instrument first.
std::int32_t pi_kvt_status_of(std::int32_t flags, bool* clear_overflow);
// A METRONICS line (at most 79 characters) in millimetres, with the reader's messages.
err_code_t pi_metronics_parse_line(std::string_view line, double* mm);
// A Heidenhain line (at most 79 characters): blanks after a leading sign become zeros, then the
// number (0 when there is none).
double pi_heid_parse_line(std::string_view line);
