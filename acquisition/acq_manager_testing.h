// Test-only control of the acquisition manager.
#pragma once

#include "core/errors.h"

// The calibration read of the start-up; null gives the built-in reader back.
using acq_cal_reader_fn = err_code_t (*)(int sys, const char* path);
void acq_set_cal_reader_for_test(acq_cal_reader_fn reader);
