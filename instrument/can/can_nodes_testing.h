// Test-only replacement of the CAN optics position reads, so that code asking the instrument
// can be tested without a bridge. A null routine puts the built-in one back.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

using can_byte_read_fn = err_code_t (*)(sys_info_t* sysInfo, std::uint8_t* out);

void can_nodes_set_rs_position_double(can_byte_read_fn fn);
void can_nodes_set_av_mode_double(can_byte_read_fn fn);
