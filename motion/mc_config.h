// Motion configuration: the axes of a BREL or PMAC controller read from the motion
// configuration file, and those of a QVX controller asked from the motion wrapper library.
#pragma once

#include "core/errors.h"

struct mc_info_t;

err_code_t mc_config_from_file(mc_info_t* mcp, const char* path);
err_code_t mc_config_from_mwi(mc_info_t* mcp);
