// The one clock behind every sleep, time reading and timed wait of the library. Real time in
// production; a test may switch to virtual time, in which the clock stands still until a sleep
// (or a timed wait that nothing ends) moves it forward at once.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC and CLOCK_REALTIME in nanoseconds, plus what virtual time has added.
std::int64_t plat_monotonic_ns();
std::int64_t plat_realtime_ns();

// Suspends the calling thread for ns nanoseconds, resuming after signals until the time has
// passed. In virtual time it advances the clock by ns and returns at once.
void plat_sleep_ns(std::int64_t ns);

// Test control. Switching virtual time on freezes both clocks at their current readings;
// switching it off returns to real time.
void plat_clock_use_virtual(bool on);
bool plat_clock_is_virtual();
void plat_clock_advance_ns(std::int64_t ns);
