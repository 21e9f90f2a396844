// The one clock behind every sleep, time reading and timed wait of the library. Real time in
// production; a test may switch to virtual time, in which the clock stands still until the
// process has nothing to do but wait, and then jumps to the earliest deadline at once.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC and CLOCK_REALTIME in nanoseconds, plus what virtual time has added. Neither
// reading ever goes back, not even when virtual time is switched off again.
std::int64_t plat_monotonic_ns();
std::int64_t plat_realtime_ns();

// Suspends the calling thread for ns nanoseconds, resuming after signals until the time has
// passed. In virtual time it is a clocked wait like the timed event waits of plat_event.h: it
// returns when the clock reaches its deadline, and the clock moves there once no counted thread
// runs (plat_vtime.h). With no other counted thread (the single-thread case) that is at once,
// and the clock has moved by exactly ns.
void plat_sleep_ns(std::int64_t ns);

// Test control. Switching virtual time on freezes both clocks at their current readings (a
// second switch-on changes nothing) and counts the calling thread; switching it off returns to
// real time, the readings keeping what virtual time added. Switch only while no other thread
// uses the clock.
void plat_clock_use_virtual(bool on);
bool plat_clock_is_virtual();
// Moves both virtual clocks forward by ns (real time: no effect) and ends, in the order they
// began, the waits whose deadline the clock has then reached.
void plat_clock_advance_ns(std::int64_t ns);
