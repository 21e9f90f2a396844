// The frame-grabber back end (pl_ operations) over the acquisition library bound by the
// acquisition manager: choosing and opening a camera and mode, and keeping the system
// record's image geometry and timing in step with the open mode.
#pragma once

#include "calibration/sys_info.h"
#include "core/errors.h"

// Camera-rate code last written to the instrument board; -1 = unknown (set at every load).
extern int pl_last_rate_code;

// Makes camera and mode current, opening the device when `open` is non-zero.
err_code_t pl_device_setup(sys_info_t* si, int camera, int mode, int open);
// Opens the current camera and mode; on success the trigger is internal and openCamera and
// openMode name them. A refused open answers ERR_ACQ_DEVICE_OPEN, which callers map.
err_code_t pl_device_open(sys_info_t* si);
// Refreshes geometry (and, for the measurement mode, timing) from the current mode.
err_code_t pl_update_sysinfo(sys_info_t* si, int live);
// "TRIGGER MODE" := mode (1 internal, 2 external).
err_code_t pl_set_trig(sys_info_t* si, int mode);
// 1 when "DATA INTERLACE" answers above 0, else 0.
int pl_interlaced();
