// User zeros, group homing and smart Z home.
#pragma once

#include "core/errors.h"

struct mc_info_t;

// The Z user zero := the current Z position.
err_code_t mc_set_focus_zero(mc_info_t* mcp);
