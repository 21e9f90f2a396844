// The serial light-level controllers of a Wendrik system on a Tarn board: models 1 (LQ240KS)
// and 2 (LQ240KS_B), one-letter commands "F", "H" and "S<level>" with an echo and a reply line.
// The Tarn board layer opens the controller with wendInitLLC and sets levels with wend_set_llc.
#pragma once

#include "core/errors.h"

struct sys_info_t;

// Longest controller line taken; a longer one is a communication failure.
inline constexpr int WEND_LLC_MAX_LINE = 255;

// Type 0: a message, 0. Models 1 and 2: the port closed, opened and checked, then the start
// level (rangeMin of light 0) set; a controller refusing that level is closed again and 0
// answered. Other types: ERR_INVALID_LLC_INSTR.
err_code_t wendInitLLC(sys_info_t* si);
// ERR_INVALID_PARAM unless the Tarn register layer is open; the level sent becomes its light
// value.
err_code_t wend_set_llc(sys_info_t* si, int level);

// Each model's routines refuse (ERR_INVALID_PARAM) a record of the other model, and all but open
// and close a closed port.
err_code_t wend_llc1_open(sys_info_t* si);
err_code_t wend_llc2_open(sys_info_t* si);
err_code_t wend_llc1_close(sys_info_t* si);
err_code_t wend_llc2_close(sys_info_t* si);
err_code_t wend_llc1_check(sys_info_t* si);
err_code_t wend_llc2_check(sys_info_t* si);
// "S" commands get the model's line end (LF for model 1, CR for model 2); others go as they are.
err_code_t wend_llc1_send(sys_info_t* si, const char* text);
err_code_t wend_llc2_send(sys_info_t* si, const char* text);
// Reads the echo and reply of command; value (may be null) takes the reply's number.
err_code_t wend_llc1_read(sys_info_t* si, const char* command, int* value);
err_code_t wend_llc2_read(sys_info_t* si, const char* command, int* value);
