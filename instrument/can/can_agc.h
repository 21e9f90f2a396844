// Automatic gain control of the ND-wheel CAN systems: a background thread that holds the light
// reaching the camera at its target by turning the ND wheel with a proportional-derivative step
// on the bright end of each frame's histogram. One controller per process: the thread handle,
// the stop event, the running and saved modes and the suspend count live here.
#pragma once

#include "core/errors.h"

struct sys_info_t;  // calibration/sys_info.h

// Every entry that takes a record does nothing (0) on a system the control does not apply to
// (board CAN, system type 23, 25, 26, 30, 32 or 33, the focus and ND wheel in use).

// Creates the stop event and clears the modes and the count, once; ERR_INTERNAL_QS when the
// event cannot be made.
err_code_t can_agc_init();
// Starts the control in light-level mode `mode` (not 0: ERR_INVALID_PARAM). Nothing in align
// view. The mode is kept for a later resume; the thread starts only when nothing holds it
// suspended and live acquisition runs. A thread already held is stopped first.
err_code_t can_agc_start(sys_info_t* sysInfo, int mode);
err_code_t can_agc_start_thread(sys_info_t* sysInfo);
// Asks the thread to stop and waits up to 5 s for it; on time-out ERR_INTERNAL_QS and the
// handle is kept.
err_code_t can_agc_stop_thread();
// Stops the thread, clears both modes and the count, and records the wheel's level as the
// light's level; the read's result.
err_code_t can_agc_stop(sys_info_t* sysInfo);
// suspend non-zero: one level deeper, the thread stopped with its mode saved. 0: one level
// out; leaving the last level restarts the saved mode when live acquisition runs.
err_code_t can_agc_suspend(sys_info_t* sysInfo, int suspend);
// Stops the thread and closes the stop event (kept when the thread would not stop).
err_code_t can_agc_close();
// Gives up a suspension that will not be resumed (a power-on that failed after suspending):
// the thread stopped when one is held, both modes and the suspend count cleared, so a later
// can_agc_start starts the control again. The stop's result.
err_code_t can_agc_drop_suspension(sys_info_t* sysInfo);

// True while a gain-control thread handle is held (from its start until it is stopped, also
// after the thread has ended on its own).
bool can_agc_running();
// The mode the thread runs in; 0 when it does not run.
int can_agc_get_mode();

// The thread's body: its exit code, 0 when stopped by the event.
err_code_t can_agc_thread_func(sys_info_t* sysInfo);
