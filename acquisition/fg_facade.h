// The host's entry to image acquisition (fg_ operations): start-up and shut-down, mode and
// camera selection, grabbing and copying frames, overlay graphics, the field-mode switch of the
// live view, and the camera shutter in microseconds or as a percentage of the frame period.
// Most operations forward to the back end unchanged; the facade keeps no state of its own and
// always works with calibration digit 1 and system record 0.
#pragma once

#include <cstdint>

#include "acquisition/frame_acquisition.h"
#include "acquisition/frame_grabber.h"
#include "calibration/sys_info.h"
#include "core/buffers.h"
#include "core/errors.h"
#include "core/window.h"
#include "platform/plat_thread.h"

// ---- Forwarders: the back end's arguments and results, unchanged ---------------------------

// Starts acquisition with calibration digit 1 (the first argument is not used).
err_code_t fg_init(int ignored, const char* cal_path, int flag);
err_code_t fg_select_mode(sys_info_t* si, int live);
err_code_t fg_acq_setup(sys_info_t* si, int live);
err_code_t fg_grab_frames(sys_info_t* si, int count, int skip);
void fg_stop(sys_info_t* si);
err_code_t fg_copy_fb(sys_info_t* si, buf_blocks_t* image);
err_code_t fg_copy_frame(sys_info_t* si, buf_blocks_t* image, int n, int timeout_s);
err_code_t fg_meas_mode(sys_info_t* si, pl_meas_mode_t* cur_out, pl_meas_mode_t* new_in,
                        int* zoom_out, int* changed_out);
int fg_live_is_meas(const sys_info_t* si);
err_code_t fg_meas_setup(sys_info_t* si);
err_code_t fg_select_camera(sys_info_t* si, int which);
err_code_t fg_get_display_size(const sys_info_t* si, wn_size_t* out);
err_code_t fg_graphics_clear(sys_info_t* si);
err_code_t fg_graphics_rect(sys_info_t* si, const wn_window_t* rect);
err_code_t fg_graphics_command(const std::uint8_t* block);
err_code_t fg_rate_setup(sys_info_t* si, int live);
int fg_invert_xy();
int fg_display_portrait(const sys_info_t* si);
err_code_t fg_onboard_start(sys_info_t* si, int count, const wn_window_t* window,
                            plat_thread_t* thread_out);
err_code_t fg_acquire_stop(sys_info_t* si);

// ---- Start-up and shut-down -----------------------------------------------------------------

// *n_out := 1 and *index_out := 0 when the default calibration file of digit 1 is found in the
// current directory or the configuration directory, else 0 and -1; the lookup's result (0 when
// found). Null outputs: ERR_INVALID_PARAM and nothing looked up.
err_code_t fg_get_num_systems(int* n_out, int* index_out);
// Stops the automatic-gain thread, unloads the live-display library and closes acquisition
// (the lock is released), starts it again (digit 1, no path) and on success sets up live
// acquisition of system record 0.
err_code_t fg_reinit(sys_info_t* si);
// Stops the automatic-gain thread, unloads the live-display library, closes acquisition.
void fg_close(sys_info_t* si);

// ---- Trigger, camera rate, onboard results --------------------------------------------------

// external 1: trigger select 0 on a CAN board, then "TRIGGER MODE" 2. Otherwise trigger select
// 1 (not on a system with a PI digital scanner), then "TRIGGER MODE" 1. The trigger-select
// results are not looked at; the result is that of the trigger mode.
err_code_t fg_set_trigger(sys_info_t* si, int external);
// Forced camera-rate synchronisation of the live or measurement set-up (by liveAcqActive) on
// a JW board; 0 on other boards.
err_code_t fg_jw_setup(sys_info_t* si);
// Reads onboard result 5, 6 or 7 of window's width x height into buffer, waiting up to
// timeout_ms. A null window or buffer: ERR_INVALID_PARAM and nothing read.
err_code_t fg_read_onboard_result5(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms);
err_code_t fg_read_onboard_result6(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms);
err_code_t fg_read_onboard_result7(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms);

// ---- Live view geometry ---------------------------------------------------------------------

// The image window of the live (while live acquisition runs) or measurement set-up, and the
// zoom (1 or 2) that shows the measurement geometry in the live view.
err_code_t fg_get_display_window(const sys_info_t* si, wn_window_t* win_out, int* zoom_out);
// Shows the measurement geometry in the live view (on 1) or restores the live view (on 0).
// Going on saves the live mode index and subsampling in *mode_io and *sub_io; going off takes
// them back from there (a mode index outside the primary modes or a subsampling outside
// 1..255 is ERR_PARAM_OUT_OF_RANGE and changes nothing). Overlay mode 2 (on) or 4 (off) is
// drawn 200 ms after the set-up; the set-up's result.
err_code_t fg_switch_field_mode(sys_info_t* si, int on, int* mode_io, int* sub_io);
// 1 when two of the first six camera modes whose rate is within 1 Hz of rate have different
// non-zero resolutions, else 0.
int fg_check_mode_resolution(const sys_info_t* si, double rate);

// ---- Shutter --------------------------------------------------------------------------------
// Microseconds; the A311F, A312F and SCA640 cameras count the device value in 20 us units.

err_code_t fg_set_shutter(sys_info_t* si, double us);
err_code_t fg_get_shutter(sys_info_t* si, double* out);
// The shutter range of the camera at its frame rate (100 to 100 where it has none).
err_code_t fg_get_shutter_limits(const sys_info_t* si, double* min_out, double* max_out);
// The shutter as a percentage of the frame period (BASLER, A311F, A312F, SCA640) or in the
// camera's own units (other types 19 to 32); clamped to the limits. Cameras without a
// shutter, a frame rate that gives no period and a percentage that is not finite:
// ERR_INVALID_PARAM and nothing set.
err_code_t fg_set_shutter_pct(sys_info_t* si, double pct);
err_code_t fg_get_shutter_pct(sys_info_t* si, double* out);
