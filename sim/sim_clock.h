// The platform clock as a simulation sees it. Simulations built as shared libraries link
// nothing of the library (a second copy of its state would be a second clock), so they find
// the platform's plat_sim_ entries in the program with dlsym; test programs export them.
// A simulation writes its waits, holds and due times against this header only.
//
// A program that does not export the entries leaves the simulation on real time, outside
// virtual time: the first use says so on standard error, and missing() turns true so the
// simulation can record it as a violation.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace sim_clock {

struct entries_t {
  int (*is_virtual)();
  void (*attach)();
  void (*detach)();
  void (*thread_starting)();
  void (*thread_not_started)();
  void (*thread_enter)();
  void (*thread_ended)();
  void (*hold)();
  void (*release)();
  std::int64_t (*now_ns)();
  void (*sleep_until)(std::int64_t);
  void* (*event_create)(int, int);
  void (*event_set)(void*);
  void (*event_reset)(void*);
  int (*event_wait)(void*, std::int64_t);
  void (*event_close)(void*);
};

namespace detail {

template <typename F>
bool find(const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  return *fn != nullptr;
}

inline const entries_t* load() {
  static entries_t e{};
  bool all = true;
  auto need = [&all](const char* name, auto* fn) { all = find(name, fn) && all; };
  need("plat_sim_virtual", &e.is_virtual);
  need("plat_sim_attach", &e.attach);
  need("plat_sim_detach", &e.detach);
  need("plat_sim_thread_starting", &e.thread_starting);
  need("plat_sim_thread_not_started", &e.thread_not_started);
  need("plat_sim_thread_enter", &e.thread_enter);
  need("plat_sim_thread_ended", &e.thread_ended);
  need("plat_sim_hold", &e.hold);
  need("plat_sim_release", &e.release);
  need("plat_sim_now_ns", &e.now_ns);
  need("plat_sim_sleep_until", &e.sleep_until);
  need("plat_sim_event_create", &e.event_create);
  need("plat_sim_event_set", &e.event_set);
  need("plat_sim_event_reset", &e.event_reset);
  need("plat_sim_event_wait", &e.event_wait);
  need("plat_sim_event_close", &e.event_close);
  if (!all) {
    std::fputs(
        "simulation: the program exports no platform clock entries (plat_sim_*): running on "
        "real time, outside virtual time\n",
        stderr);
    return nullptr;
  }
  return &e;
}

}  // namespace detail

// The platform's entries, or null when the program exports none (said once).
inline const entries_t* entries() {
  static const entries_t* e = detail::load();
  return e;
}
inline bool missing() { return entries() == nullptr; }

inline bool virtual_time() { return entries() != nullptr && entries()->is_virtual() != 0; }

// The calling thread counts for virtual time from attach to detach.
inline void attach() {
  if (entries() != nullptr) entries()->attach();
}
inline void detach() {
  if (entries() != nullptr) entries()->detach();
}
// A thread of the simulation that counts for virtual time from before it runs until its body
// returns: the simulation's worker that works on the platform clock.
template <typename F>
std::thread start_thread(F body) {
  const entries_t* e = entries();
  if (e == nullptr) return std::thread(std::move(body));
  e->thread_starting();
  try {
    return std::thread([e, body = std::move(body)]() mutable {
      e->thread_enter();
      body();
      e->thread_ended();
    });
  } catch (...) {
    e->thread_not_started();
    throw;
  }
}

// Work ready now: the clock stands still until release.
inline void hold() {
  if (entries() != nullptr) entries()->hold();
}
inline void release() {
  if (entries() != nullptr) entries()->release();
}

// The platform's monotonic clock in nanoseconds (steady_clock without the entries).
inline std::int64_t now_ns() {
  if (entries() != nullptr) return entries()->now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A clocked wait until the clock reads deadline.
inline void sleep_until(std::int64_t deadline_ns) {
  if (entries() != nullptr) {
    entries()->sleep_until(deadline_ns);
    return;
  }
  std::int64_t left = deadline_ns - now_ns();
  if (left > 0) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::nanoseconds(left));
  }
}

// An auto-reset event on the platform clock: the condition a simulation's thread waits on.
class event {
 public:
  static constexpr std::int64_t FOREVER = -1;

  event() {
    if (entries() != nullptr) handle_ = entries()->event_create(0, 0);
  }
  ~event() {
    if (handle_ != nullptr) entries()->event_close(handle_);
  }
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void set() {
    if (handle_ != nullptr) {
      entries()->event_set(handle_);
      return;
    }
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  // True when set within timeout_ns (FOREVER: no limit); consumes the set.
  bool wait(std::int64_t timeout_ns) {
    if (handle_ != nullptr) return entries()->event_wait(handle_, timeout_ns) == 0;
    std::unique_lock lock(m_);
    auto ready = [this] { return set_; };
    bool ok = timeout_ns < 0 ? (cv_.wait(lock, ready), true)
                             : cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns), ready);
    if (ok) set_ = false;
    return ok;
  }

 private:
  void* handle_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace sim_clock
