// Sleep mode of the CAN instruments. Every node access that asks for it restarts the sleep
// timer through sleep_mode_signal_reset; the sleep-mode thread owns the reset event behind it.
#pragma once

// Sets the sleep-mode reset event when it exists (while the sleep-mode thread runs); does
// nothing otherwise. Safe from any thread.
void sleep_mode_signal_reset();

// The sleep-mode thread installs the routine that sets its reset event while the event exists,
// and removes it (null) before closing the event.
using sleep_mode_reset_fn = void (*)();
void sleep_mode_set_reset_signal(sleep_mode_reset_fn fn);
