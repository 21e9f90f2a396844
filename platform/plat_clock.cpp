#include "platform/plat_clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/plat_event.h"
#include "platform/plat_int.h"

namespace {

std::atomic<bool> g_virtual{false};
// What virtual time has added to each clock over all earlier virtual periods.
std::atomic<std::int64_t> g_mono_offset{0};
std::atomic<std::int64_t> g_real_offset{0};
// While virtual: the frozen readings, moved only by plat_clock_advance_ns, and the monotonic
// reading at switch-on, so switch-off knows how far the period advanced.
std::atomic<std::int64_t> g_virtual_mono{0};
std::atomic<std::int64_t> g_virtual_real{0};
std::atomic<std::int64_t> g_virtual_start{0};

std::int64_t read_clock(clockid_t id) {
  timespec ts{};
  // Cannot fail for these two clocks on Linux; a zero reading would show it.
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A never-signalled event per thread, so a virtual sleep is an ordinary timed wait and the
// event layer's idle accounting decides when the clock may move.
struct sleep_event {
  plat_event_t event = nullptr;
  ~sleep_event() { plat_event_close(event); }
};

void virtual_sleep(std::int64_t ns) {
  // Keeps the deadline the event layer computes from overflowing.
  constexpr std::int64_t LONGEST = INT64_MAX / 4;
  if (ns > LONGEST) ns = LONGEST;
  thread_local sleep_event sleeper;
  if (sleeper.event == nullptr) sleeper.event = plat_event_create(true, false);
  if (sleeper.event != nullptr) {
    plat_event_wait(sleeper.event, ns);
  } else {
    // Out of memory for the event: behave as a lone thread would.
    plat_clock_advance_ns(ns);
  }
}

}  // namespace

std::int64_t plat_monotonic_ns() {
  return g_virtual.load() ? g_virtual_mono.load() : read_clock(CLOCK_MONOTONIC) + g_mono_offset;
}

std::int64_t plat_realtime_ns() {
  return g_virtual.load() ? g_virtual_real.load() : read_clock(CLOCK_REALTIME) + g_real_offset;
}

void plat_sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  if (g_virtual.load()) {
    virtual_sleep(ns);
    return;
  }
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // nanosleep reports the time still to sleep when a signal ends it early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void plat_clock_switch(bool on) {
  if (on == g_virtual.load()) return;
  if (on) {
    std::int64_t mono = read_clock(CLOCK_MONOTONIC) + g_mono_offset;
    g_virtual_mono.store(mono);
    g_virtual_start.store(mono);
    g_virtual_real.store(read_clock(CLOCK_REALTIME) + g_real_offset);
    g_virtual.store(true);
  } else {
    std::int64_t added = g_virtual_mono.load() - g_virtual_start.load();
    g_mono_offset.fetch_add(added);
    g_real_offset.fetch_add(added);
    g_virtual.store(false);
  }
}

void plat_clock_bump_ns(std::int64_t ns) {
  if (ns <= 0 || !g_virtual.load()) return;
  g_virtual_mono.fetch_add(ns);
  g_virtual_real.fetch_add(ns);
}

// The event layer makes the switch under its lock, so no waiter misses it.
void plat_clock_use_virtual(bool on) { plat_vt_switched(on); }

bool plat_clock_is_virtual() { return g_virtual.load(); }

void plat_clock_advance_ns(std::int64_t ns) {
  if (ns <= 0 || !g_virtual.load()) return;
  plat_clock_bump_ns(ns);
  plat_vt_expire_due();
}
