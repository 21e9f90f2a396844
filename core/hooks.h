// Allocator and host hooks, time and sleep: the replaceable functions through which every module
// allocates and through which long waits ask the host whether to give up; the wait helpers that
// carry that protocol; the sleeps, wall-clock times, time texts and the high-resolution counter.
// Every reading comes from the platform clock (platform/plat_clock.h), so tests can run waits in
// virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/errors.h"

// ---- Allocator hooks ---------------------------------------------------------------------

// The four allocator hooks. They start as the runtime library's functions before any other
// static initialiser can run; a host replaces all four together before its first call.
using u_malloc_fn_t = void* (*)(std::size_t size);
using u_realloc_fn_t = void* (*)(void* block, std::size_t size);
using u_calloc_fn_t = void* (*)(std::size_t count, std::size_t size);
using u_free_fn_t = void (*)(void* block);

extern constinit u_malloc_fn_t u_malloc_fn;
extern constinit u_realloc_fn_t u_realloc_fn;
extern constinit u_calloc_fn_t u_calloc_fn;
extern constinit u_free_fn_t u_free_fn;

// ---- Host hooks and the wait protocol ----------------------------------------------------

struct u_host_hooks_t {
  int (*abort_check)(void* context);  // non-zero asks the running wait to give up
  int (*idle)();                      // for hosts; the library never calls it
  void (*yield)();                    // called after each sleep inside a wait
};

int u_default_abort_check(void* context);
int u_default_idle();
void u_default_yield();

// Read without a lock: a host sets it before using the library from more than one thread.
extern constinit u_host_hooks_t u_host_hooks;

// Every bounded wait of the instrument, acquisition and motion code is built from these two,
// so the host sees one protocol: u_wait_check at the top of each pass, u_wait_sleep for the
// pause between passes.
//
//   for (int elapsed = 0;; elapsed += 100) {
//     if (err_code_t rc = u_wait_check(); rc != NO_ERROR) return rc;  // stop axes first
//     if (done()) return NO_ERROR;
//     if (elapsed >= timeout_ms) return ERR_..._TIMEOUT;
//     u_wait_sleep(100);
//   }
//
// u_wait_check asks the host's abort check with a null context: ERR_TALLSHIP_ABORTED (308)
// when it answers non-zero, else NO_ERROR. It prints nothing; a wait that must undo something
// (stop its axes) does that before it passes the code on.
err_code_t u_wait_check();
// u_sleep(milliseconds), then the host's yield hook.
void u_wait_sleep(int milliseconds);

// ---- Sleep -------------------------------------------------------------------------------

// Suspends the calling thread; signals do not end the sleep early. Zero or less returns at once.
void u_sleep(int milliseconds);
void u_sleep_seconds(int seconds);

// ---- Wall time ---------------------------------------------------------------------------

// Seconds since 1970-01-01 UTC and the microseconds of the current second, at millisecond
// resolution (always a multiple of 1000); returns the microseconds. Either output may be null.
// The first call reads the time zone from the environment.
std::int32_t u_time_of_day(std::int64_t* seconds, std::int32_t* microseconds);
// The same reading as seconds with a fraction.
double u_seconds_now();
// The one process-wide interval timer: u_timer_start stores u_seconds_now() and returns it;
// u_timer_elapsed answers the seconds since. Meaningful for one thread at a time.
double u_timer_start();
double u_timer_elapsed();

// The current time in whole seconds, stored through out (unless null) and returned.
std::int64_t u_time_now(std::int64_t* out);
// The local broken-down time of a time in seconds, in a buffer per thread that the next call
// replaces; null when it cannot be converted.
std::tm* u_localtime(std::int64_t time);

// Buffer size for the time texts below; "%Y-%m-%d %H:%M:%S" takes 19 characters.
inline constexpr std::size_t U_TIME_TEXT_SIZE = 40;
// The current local time as "%Y-%m-%d %H:%M:%S" into a buffer of U_TIME_TEXT_SIZE bytes; returns
// the characters written (0 and an empty text when the time cannot be converted).
int u_time_string(char* buffer);
// A given time in seconds, the same way.
int u_format_time(std::int64_t time, char* buffer);
// A duration as "hh:mm:ss" ("%02.0f" each; the seconds are rounded, so 59.6 s shows as 60),
// into a buffer of U_TIME_TEXT_SIZE bytes (longer texts are cut); +inf gives eight blanks.
void u_format_hms(char* buffer, double seconds);
std::int64_t u_time_zero();

// ---- High-resolution counter -------------------------------------------------------------
// The counter is the monotonic platform clock in nanoseconds (frequency 1e9). Results that do
// not fit in 32 bits are clamped to INT32_MIN..INT32_MAX. The counter state is unlocked and
// meaningful for one thread at a time.

// Reads the frequency and measures the cost of one counter read; the second reading becomes
// the last reading.
void u_qpc_calibrate();
// Microseconds since the last reading, less the cost of a read (0 when negative); the first
// call measures from the calibration. The new reading becomes the last one.
std::int32_t u_usec_since_last();
// The counter (less the cost of a read) in microseconds, truncated; changes no state.
std::int32_t u_usec_now();
// The raw counter.
std::int64_t u_qpc_now();
// Microseconds from start to end counter readings, rounded half away from zero.
std::int32_t u_qpc_usec(std::int64_t start, std::int64_t end);
