// Test-only replacement of the LORR and HESK board commands, so that code asking the board can
// be tested without one. A null routine puts the built-in one back.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

using jw_byte_cmd_fn = err_code_t (*)(sys_info_t* sip, std::uint8_t* out);

void jw_lorr_set_av_mode_double(jw_byte_cmd_fn fn);
void jw_lorr_set_wand_mode2_double(jw_byte_cmd_fn fn);
