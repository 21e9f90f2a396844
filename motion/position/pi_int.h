// Helpers the position-instrument readers share.
#pragma once

#include "core/errors.h"

// The number a device text ends with: its last character, a decimal digit ("COM3" is 3).
// A missing or empty text is ERR_INVALID_PARAM; one that does not end with a digit prints
// "\"%s\" does not end with a digit\r\n" and is ERR_INVALID_PARAM too.
err_code_t pi_device_digit(const char* device, int* number);
