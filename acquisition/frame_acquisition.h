// The frame-grabber back end's acquisition operations: live and measurement acquisition
// set-up (with the HESK board's camera integration code), the start block handed to the
// library, and the overlay graphics of a board that drives the live display.
#pragma once

#include <cstdint>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "core/window.h"

// Live (1) or measurement (0) acquisition set-up: the mode set up and opened, the camera rate
// synchronised, subsampling set; live acquisition started (live) or the overlay put in mode 2
// (measurement).
err_code_t pl_acq_setup(sys_info_t* si, int live);

// The HESK board's integration code for an integration time t in seconds, clamped to 0..255;
// ERR_PARAM_OUT_OF_RANGE for a t that is negative or not finite.
err_code_t pl_hesk_integration_code(double t, std::uint8_t* code);
// Sends the code of t with the HESK shutter output, then shutter state 1. A refused t sends
// nothing.
err_code_t pl_hesk_set_integration(sys_info_t* si, double t);

// Overlay graphics. The display is the board-driven one (maxDisplaySize) when bit 1 of
// displayType is set, else the measurement image (measSize).
err_code_t pl_get_display_size(const sys_info_t* si, wn_size_t* out);
// A rectangle command over the whole display.
err_code_t pl_graphics_clear(sys_info_t* si);
// The rectangle command for rect; overlayState := 0. A null rect is ERR_INVALID_PARAM.
err_code_t pl_graphics_rect(sys_info_t* si, const wn_window_t* rect);
// The mode command (modes 2 and 4 are used).
err_code_t pl_graphics_mode(int mode);
// Sets "GRAPHICS COMMAND" to the 80-byte block while the library is loaded; the library's
// answer is not reported. A null block is ERR_INVALID_PARAM.
err_code_t pl_graphics_command(const std::uint8_t* block);
