// Test seam of the motion set-up: the configuration readers mc_init calls.
#pragma once

#include "core/errors.h"

struct mc_info_t;

using mc_config_file_fn = err_code_t (*)(mc_info_t* mcp, const char* path);
using mc_config_mwi_fn = err_code_t (*)(mc_info_t* mcp);

// Replaces mc_config_from_file and mc_config_from_mwi for mc_init; null restores each.
void mc_set_config_readers_for_test(mc_config_file_fn from_file, mc_config_mwi_fn from_mwi);
