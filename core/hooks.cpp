// Divisions: allocator hooks; host hooks and waits; sleep; wall time and time texts;
// high-resolution counter.
#include "core/hooks.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/plat_clock.h"

namespace {

// Doubles outside the 32-bit range (and NaN) have no defined conversion; these clamp.
std::int32_t clamp_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (x <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(x);
}

std::int32_t truncate_i32(double x) { return clamp_i32(std::trunc(x)); }
std::int32_t round_i32(double x) { return clamp_i32(std::round(x)); }

}  // namespace

// ---- Allocator hooks ---------------------------------------------------------------------

namespace {
void* std_malloc(std::size_t size) { return std::malloc(size); }
void* std_realloc(void* block, std::size_t size) { return std::realloc(block, size); }
void* std_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void std_free(void* block) { std::free(block); }
}  // namespace

constinit u_malloc_fn_t u_malloc_fn = std_malloc;
constinit u_realloc_fn_t u_realloc_fn = std_realloc;
constinit u_calloc_fn_t u_calloc_fn = std_calloc;
constinit u_free_fn_t u_free_fn = std_free;

// ---- Host hooks and waits ----------------------------------------------------------------

int u_default_abort_check(void*) { return 0; }
int u_default_idle() { return 0; }
void u_default_yield() {}

constinit u_host_hooks_t u_host_hooks = {u_default_abort_check, u_default_idle, u_default_yield};

err_code_t u_wait_check() {
  return u_host_hooks.abort_check(nullptr) != 0 ? ERR_TALLSHIP_ABORTED : NO_ERROR;
}

void u_wait_sleep(int milliseconds) {
  u_sleep(milliseconds);
  u_host_hooks.yield();
}

// ---- Sleep -------------------------------------------------------------------------------

void u_sleep(int milliseconds) {
  if (milliseconds > 0) plat_sleep_ns(static_cast<std::int64_t>(milliseconds) * 1000000);
}

void u_sleep_seconds(int seconds) {
  if (seconds > 0) plat_sleep_ns(static_cast<std::int64_t>(seconds) * 1000000000);
}

// ---- Wall time and time texts ------------------------------------------------------------

namespace {

constexpr std::int64_t NS_PER_S = 1000000000;

// Set once the time zone has been read from TZ; localtime_r need not read it itself.
std::once_flag g_tz_set;
void set_time_zone() {
  std::call_once(g_tz_set, [] { tzset(); });
}

// Whole seconds and nanoseconds of the wall clock, the remainder never negative.
void wall_now(std::int64_t* seconds, std::int64_t* nanoseconds) {
  std::int64_t ns = plat_realtime_ns();
  std::int64_t s = ns / NS_PER_S;
  std::int64_t rest = ns % NS_PER_S;
  if (rest < 0) {
    rest += NS_PER_S;
    --s;
  }
  *seconds = s;
  *nanoseconds = rest;
}

// Written by u_timer_start, read by u_timer_elapsed; atomic so that a second thread reads a
// whole value, although only one thread's timings mean anything.
std::atomic<double> g_timer_start{0.0};

}  // namespace

std::int32_t u_time_of_day(std::int64_t* seconds, std::int32_t* microseconds) {
  set_time_zone();
  std::int64_t s = 0;
  std::int64_t ns = 0;
  wall_now(&s, &ns);
  // The millisecond clock's resolution: whole milliseconds, shown as microseconds.
  auto us = static_cast<std::int32_t>(ns / 1000000 * 1000);
  if (seconds != nullptr) *seconds = s;
  if (microseconds != nullptr) *microseconds = us;
  return us;
}

double u_seconds_now() {
  std::int64_t s = 0;
  std::int32_t us = 0;
  u_time_of_day(&s, &us);
  return static_cast<double>(s) + us / 1e6;
}

double u_timer_start() {
  double now = u_seconds_now();
  g_timer_start.store(now, std::memory_order_relaxed);
  return now;
}

double u_timer_elapsed() { return u_seconds_now() - g_timer_start.load(std::memory_order_relaxed); }

std::int64_t u_time_now(std::int64_t* out) {
  std::int64_t s = 0;
  std::int64_t ns = 0;
  wall_now(&s, &ns);
  if (out != nullptr) *out = s;
  return s;
}

std::tm* u_localtime(std::int64_t time) {
  thread_local std::tm local{};
  set_time_zone();
  auto t = static_cast<std::time_t>(time);
  if (static_cast<std::int64_t>(t) != time) return nullptr;
  return localtime_r(&t, &local);
}

int u_format_time(std::int64_t time, char* buffer) {
  buffer[0] = '\0';
  const std::tm* local = u_localtime(time);
  if (local == nullptr) return 0;
  // 0 when the text would not fit, which leaves the buffer's content undefined.
  std::size_t n = std::strftime(buffer, U_TIME_TEXT_SIZE, "%Y-%m-%d %H:%M:%S", local);
  if (n == 0) buffer[0] = '\0';
  return static_cast<int>(n);
}

int u_time_string(char* buffer) { return u_format_time(u_time_now(nullptr), buffer); }

void u_format_hms(char* buffer, double seconds) {
  if (seconds == std::numeric_limits<double>::infinity()) {
    std::snprintf(buffer, U_TIME_TEXT_SIZE, "%s", "        ");
    return;
  }
  double hours = std::floor(seconds / 3600);
  double minutes = std::floor((seconds - 3600 * hours) / 60);
  double rest = seconds - 3600 * hours - 60 * minutes;
  std::snprintf(buffer, U_TIME_TEXT_SIZE, "%02.0f:%02.0f:%02.0f", hours, minutes, rest);
}

std::int64_t u_time_zero() { return 0; }

// ---- High-resolution counter -------------------------------------------------------------

namespace {

// Counts per second of the counter: the platform clock counts nanoseconds.
constexpr std::int64_t COUNTER_FREQUENCY = NS_PER_S;

// Atomic so that use from two threads is not undefined, though its results then mean little.
std::atomic<std::int64_t> g_frequency{0};   // 0 until read
std::atomic<std::int64_t> g_read_cost{-1};  // -1 until measured
std::atomic<std::int64_t> g_last_reading{0};

std::int64_t frequency() {
  std::int64_t f = g_frequency.load(std::memory_order_relaxed);
  if (f <= 0) {
    f = COUNTER_FREQUENCY;
    g_frequency.store(f, std::memory_order_relaxed);
  }
  return f;
}

std::int64_t read_cost() {
  if (g_read_cost.load(std::memory_order_relaxed) < 0) u_qpc_calibrate();
  return g_read_cost.load(std::memory_order_relaxed);
}

}  // namespace

void u_qpc_calibrate() {
  g_frequency.store(COUNTER_FREQUENCY, std::memory_order_relaxed);
  std::int64_t first = u_qpc_now();
  std::int64_t second = u_qpc_now();
  g_read_cost.store(second - first, std::memory_order_relaxed);
  g_last_reading.store(second, std::memory_order_relaxed);
}

std::int32_t u_usec_since_last() {
  std::int64_t cost = read_cost();
  std::int64_t now = u_qpc_now();
  std::int64_t elapsed = now - g_last_reading.load(std::memory_order_relaxed) - cost;
  if (elapsed < 0) elapsed = 0;
  g_last_reading.store(now, std::memory_order_relaxed);
  return truncate_i32(static_cast<double>(elapsed) * 1e6 / static_cast<double>(frequency()));
}

std::int32_t u_usec_now() {
  std::int64_t cost = read_cost();
  std::int64_t counts = u_qpc_now() - cost;
  if (counts < 0) counts = 0;
  return truncate_i32(static_cast<double>(counts) * 1e6 / static_cast<double>(frequency()));
}

std::int64_t u_qpc_now() { return plat_monotonic_ns(); }

std::int32_t u_qpc_usec(std::int64_t start, std::int64_t end) {
  std::int64_t f = frequency();
  // Readings of one counter do not overflow when subtracted; outside values might.
  std::int64_t diff = 0;
  double counts = __builtin_sub_overflow(end, start, &diff)
                      ? static_cast<double>(end) - static_cast<double>(start)
                      : static_cast<double>(diff);
  return round_i32(1e6 * counts / static_cast<double>(f));
}
