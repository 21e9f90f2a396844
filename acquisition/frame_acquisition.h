// The frame-grabber back end's acquisition operations: live and measurement acquisition
// set-up (with the HESK board's camera integration code), grabbing, stopping, copying frames
// into frame buffers, onboard processing, the overlay graphics of a board that drives the live
// display, and camera gain and shutter (with light level as shutter on one system type).
#pragma once

#include <cstdint>

#include "calibration/sys_info.h"
#include "core/buffers.h"
#include "core/errors.h"
#include "core/window.h"
#include "platform/plat_thread.h"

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

// Grabbing and stopping. A grab starts `count` frames with `skip` frames between them in the
// measurement set-up of the open mode.
err_code_t pl_grab_frames(sys_info_t* si, int count, int skip);
// Stops the automatic-gain thread and acquisition (and the HESK shutter); nothing reported.
void pl_stop(sys_info_t* si);
// The same, reporting the gain thread's stop failure, then the library's (0 when it gives
// none).
err_code_t pl_acquire_stop(sys_info_t* si);

// Frame copies into the first block of `image` over its stored window; the library writes
// stored width x height x the open mode's bytes per pixel there, so a null image or matrix or
// a smaller block is ERR_PARAM_OUT_OF_RANGE and nothing is read.
// The current frame, one copy at a time across threads (the frame-copy event); one block
// only. Without a loaded library: ERR_ACQ_DEVICE_CLOSE at once.
err_code_t pl_copy_fb(sys_info_t* si, buf_blocks_t* image);
// Frame n (-1: the current frame) within timeout_s seconds (0: no limit); not serialised.
err_code_t pl_copy_frame(sys_info_t* si, buf_blocks_t* image, int n, int timeout_s);
// An onboard result (request 5, 6 or 7) read with the caller's 72-byte read block.
err_code_t pl_read_onboard_result(sys_info_t* si, std::uint8_t* block);
// Starts onboard processing of `count` frames over `window`: on a new thread whose exit code
// is the start's result when thread_out is given (the caller joins and closes it), else at
// once. Each start sends its own count and window.
err_code_t pl_onboard_start(sys_info_t* si, int count, const wn_window_t* window,
                            plat_thread_t* thread_out);

// Gain and shutter, only while the instrument is on (the shutter also needs avFlag): else 0
// and nothing is sent.
err_code_t pl_set_gain(sys_info_t* si, double gain);
err_code_t pl_set_shutter(sys_info_t* si, double value);
// *out := 0, then with the instrument on the mode's "MAN SHUTTER".
err_code_t pl_get_shutter(sys_info_t* si, double* out);
// Light level as shutter (system type ZEB410 only): shutter = max - level, at least 2, where
// max is 800 for a DGFLY1024 camera and 532 for others; level 2 .. max.
err_code_t pl_set_shutter_level(sys_info_t* si, int level);
err_code_t pl_get_shutter_level(sys_info_t* si, int* out);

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
