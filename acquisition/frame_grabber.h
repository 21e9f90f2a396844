// The frame-grabber back end (pl_ operations) over the acquisition library bound by the
// acquisition manager: choosing and opening a camera and mode, keeping the system record's
// image geometry and timing in step with the open mode, subsampling, frame skip and area of
// interest, the measurement-mode and camera selection, and keeping the instrument's
// camera-rate selection in step with the camera's data rate (CAN bridge or JW board).
#pragma once

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "core/window.h"

// A measurement mode: camera mode index, frame skip, subsampling, and the image window it
// gives {0, 0, measurement width / subsampling, height / subsampling}.
struct pl_meas_mode_t {
  int modeIndex;
  int frameSkip;
  int subsample;
  wn_window_t window;
};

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

// Sets the live (1) or measurement (0) subsampling (the mode's data scales times it), frame
// skip and, on an SMD4M15 camera, the area-of-interest origin; overlayState := 0 on success.
err_code_t pl_mode_setup(sys_info_t* si, int live);
// Switches the primary camera to its live (1) or measurement (0) mode and opens it; the
// automatic-gain control is suspended around the switch.
err_code_t pl_select_mode(sys_info_t* si, int live);
// Sets up, synchronises the camera rate for and opens the measurement mode; ERR_INVALID_PARAM
// while live acquisition runs.
err_code_t pl_meas_setup(sys_info_t* si);
// Reports the measurement mode in *cur_out and, with new_in, switches to it when its mode
// index, frame skip or subsampling differ (*changed_out := 1, *zoom_out := the x factor from
// the old window to the new). new_in's window is set to the measurement window in every case.
// A mode index outside the primary modes, subsampling outside 1..255 or frame skip outside
// 0..254 is ERR_PARAM_OUT_OF_RANGE and changes nothing.
err_code_t pl_meas_mode(sys_info_t* si, pl_meas_mode_t* cur_out, pl_meas_mode_t* new_in,
                        int* zoom_out, int* changed_out);
// 1 when the live and measurement sizes and subsampling are equal, else 0.
int pl_live_is_meas(const sys_info_t* si);
// Selects the primary (0) or secondary (1) camera and sets up live acquisition on it. Without
// a secondary mode, 1 selects the primary camera and leaves avFlag as it was. Other values:
// ERR_PARAM_OUT_OF_RANGE; no primary mode: ERR_ACQ_DEVICE_CLOSE.
err_code_t pl_select_camera(sys_info_t* si, int which);

// Camera-rate synchronisation: on the board the record names (CAN or JW), for the live (1) or
// measurement (0) set-up. `forced` sends a TM6705's rate code even when it is the one cached.
err_code_t pl_rate_setup(sys_info_t* si, int live);
err_code_t pl_can_setup(sys_info_t* si);
err_code_t pl_jw_setup(sys_info_t* si, int live, int forced);

// 1 when the camera attribute "INVERTXY" answers above 0, else 0.
int pl_invertxy();
// 1 when the board drives the display and that is taller than wide, else 0.
int pl_display_portrait(const sys_info_t* si);
