// Sleep mode of the CAN instruments: a background thread holds a one-shot timer of
// `sleepTimeout` seconds that every node access restarts (sleep_mode_signal_reset); when it
// runs out the thread queues CAN_EVENT_SLEEP_TIMEOUT once a second until the host reports that
// the instrument sleeps, then waits for the wake-up before arming the timer again.
#pragma once

#include "core/errors.h"

struct sys_info_t;

// True on systems that sleep (sys_has_sleep_mode) with a sleepTimeout other than 0.
bool sleep_mode_enabled(const sys_info_t* sysInfo);

// Creates the timer and the four events, then starts sleep_mode_thread_func on them. Does
// nothing while the thread runs. A creation failure is reported and starts nothing; a thread
// that cannot be started is reported ("Failed to start Sleep Mode thread") and the caller goes
// on without sleep mode.
void sleep_mode_start_thread(sys_info_t* sysInfo);
// False when no thread was started; else sets the exit event, waits up to 5 s for the thread,
// drops the handle whether or not it ended, true.
bool sleep_mode_stop_thread();
// The thread's body: creates whichever handles do not exist yet, arms the timer and serves
// the events until the exit event is set, then closes the handles. 0, ERR_NO_MEM when a
// handle cannot be made, ERR_SLEEP_TIMER_SET when the timer cannot be armed.
err_code_t sleep_mode_thread_func(sys_info_t* sysInfo);

// The host's reports: the instrument has gone to sleep (the wake-up event is reset and the
// sleep event set, so a wake-up reported right after is kept), and it has woken up. Nothing
// while the thread's events do not exist.
void sleep_mode_notify_asleep();
void sleep_mode_notify_awake();

// Sets the reset event when it exists (while the sleep-mode thread runs); does nothing
// otherwise. Safe from any thread: it is serialised with the closing of the event.
void sleep_mode_signal_reset();

// A test's own routine called by every sleep_mode_signal_reset as well (null removes it).
using sleep_mode_reset_fn = void (*)();
void sleep_mode_set_reset_signal(sleep_mode_reset_fn fn);
