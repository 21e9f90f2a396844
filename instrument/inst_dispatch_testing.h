// Test access to the dispatcher's configuration check, the part of inst_on after the power-on.
#pragma once

#include "core/errors.h"

struct sys_info_t;

// Frame grabber against camera (with the board software rules), the CUSTOM camera's
// configuration, the light type, then `noIntensAvg`. Does not touch `instrOn`.
err_code_t inst_check_config(sys_info_t* sip);
