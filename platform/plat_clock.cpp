#include "platform/plat_clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_virtual{false};
// While virtual: the frozen readings, moved only by plat_clock_advance_ns.
std::atomic<std::int64_t> g_virtual_mono{0};
std::atomic<std::int64_t> g_virtual_real{0};

std::int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::int64_t plat_monotonic_ns() {
  return g_virtual.load() ? g_virtual_mono.load() : read_clock(CLOCK_MONOTONIC);
}

std::int64_t plat_realtime_ns() {
  return g_virtual.load() ? g_virtual_real.load() : read_clock(CLOCK_REALTIME);
}

void plat_sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  if (g_virtual.load()) {
    plat_clock_advance_ns(ns);
    return;
  }
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // nanosleep reports the time still to sleep when a signal ends it early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void plat_clock_use_virtual(bool on) {
  if (on) {
    g_virtual_mono.store(read_clock(CLOCK_MONOTONIC));
    g_virtual_real.store(read_clock(CLOCK_REALTIME));
  }
  g_virtual.store(on);
}

bool plat_clock_is_virtual() { return g_virtual.load(); }

void plat_clock_advance_ns(std::int64_t ns) {
  if (ns <= 0) return;
  g_virtual_mono.fetch_add(ns);
  g_virtual_real.fetch_add(ns);
}
