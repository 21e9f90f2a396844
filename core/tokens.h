// Token parsers for small configuration files (integer, floating point and text values taken
// one after another from a line, range-checked, with a two-line explanation on failure), console
// prompts for a host's set-up dialogue on standard input, and the echo of a text file.
#pragma once

#include <cstdint>

#include "core/errors.h"

// The error buffer of the parsers holds at least this many characters.
constexpr int U_PARSE_ERROR_SIZE = 256;

// ---- Token parsers -------------------------------------------------------------------------
// `text` is the line for the first value and null to go on along the same line (one position
// per thread, shared by the three parsers; the line must stay alive meanwhile). `delimiters`
// null means blank and tab; `what` (null or empty: none) names the value in the explanation.
// `error_text` (may be null) is cleared at entry and on failure receives the explanation.

// INT32_MIN as `min` and INT32_MAX as `max` mean no limit. `*value` is preset to INT32_MAX.
// A non-null `keyword` must equal the token (strxcmp), else the parse fails silently.
bool u_parse_int(const char* text, const char* delimiters, const char* what, std::int32_t min,
                 std::int32_t max, const char* keyword, char* error_text, std::int32_t* value);
// -inf as `min` and +inf as `max` mean no limit. `*value` is preset to +inf. NaN is refused.
bool u_parse_double(const char* text, const char* delimiters, const char* what, double min,
                    double max, const char* keyword, char* error_text, double* value);
// Copies a token of at most `max_chars` (2 or more) characters and its terminator into
// `buffer`, which is emptied first.
bool u_parse_string(const char* text, const char* delimiters, const char* what, int max_chars,
                    char* error_text, char* buffer);

// ---- Console prompts -----------------------------------------------------------------------
// Each prints its prompt (when `format` is not null; the format receives the current value) on
// standard output and reads one line of at most 511 characters from standard input (the rest of
// a longer line is dropped). End of input, an empty line, or a line without a number at its
// start (or with one that does not fit the type) returns false and keeps the value.

bool u_prompt_double(const char* format, double* value);
bool u_prompt_float(const char* format, float* value);  // the prompt receives a double
bool u_prompt_int(const char* format, std::int32_t* value);
bool u_prompt_short(const char* format, std::int16_t* value);  // stores the low 16 bits
// The prompt receives 'y' or 'n'; an answer starting with y or 1 stores 1, n or 0 stores 0.
bool u_prompt_yes_no(const char* format, int* flag);
// The prompt receives the current text; the answer without its line end is copied, cut to
// length - 1 characters, and always terminated.
bool u_prompt_string(const char* format, char* buffer, int length);

// ---- Echo ----------------------------------------------------------------------------------

// Prints every complete line of a text file through msg_callback as prefix + line; an
// unterminated or overlong line ends the echo. "Cannot read file %s\n" when it cannot be opened.
void u_echo_file(const char* path, const char* prefix);
