#include "platform/plat_event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"

struct plat_event {
  bool manual = false;
  bool signalled = false;
  int handles = 1;  // open handles
  int waiters = 0;  // threads inside a wait on it
  std::string name;
};

namespace {

constexpr int PENDING = -3;

// One thread inside a wait. Whoever ends the wait (a set, or the thread that moves virtual
// time past the deadline) writes the result, so the thread counts as running again from that
// moment, not from when it is scheduled: another waiter must not see the system idle and move
// the clock on in between.
struct waiter_t {
  const plat_event_t* events;
  std::size_t count;
  bool platform;
  bool timed;
  std::int64_t deadline;
  int result = PENDING;
};

// All events share one lock: waits on several events then need no lock ordering, and the
// virtual-time bookkeeping sees every waiter at once.
// They are never destroyed: a thread left running when the process ends (a closed, detached
// platform thread) may still take the lock and notify on its way out.
struct shared_t {
  std::mutex mutex;
  std::condition_variable cv;
  std::list<waiter_t*> waiters;
  std::map<std::string, plat_event*, std::less<>> named;
};
shared_t& shared() {
  static shared_t* s = new shared_t;
  return *s;
}
// Platform threads not blocked in a wait.
int g_running = 0;
thread_local bool t_platform = false;

// In virtual time the clock can be moved by plat_clock_advance_ns on another thread without a
// notification, so a waiter looks at it again after this much real time.
constexpr auto VIRTUAL_RECHECK = std::chrono::milliseconds(1);

// The lowest signalled index, consuming an auto-reset event; -1 when none is signalled.
int try_take(const plat_event_t* events, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i]->signalled) {
      if (!events[i]->manual) events[i]->signalled = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void finish(waiter_t* w, int result) {
  w->result = result;
  if (w->platform) ++g_running;
}

void release_if_unused(plat_event* e) {
  if (e->handles == 0 && e->waiters == 0) delete e;
}

// Nothing that runs can end any wait: move the clock to the earliest deadline and end every
// wait that is then due.
void advance_virtual_clock() {
  bool any = false;
  std::int64_t earliest = 0;
  for (waiter_t* w : shared().waiters) {
    if (w->result == PENDING && w->timed && (!any || w->deadline < earliest)) {
      earliest = w->deadline;
      any = true;
    }
  }
  if (!any) return;
  std::int64_t now = plat_monotonic_ns();
  if (earliest > now) plat_clock_advance_ns(earliest - now);
  now = plat_monotonic_ns();
  for (waiter_t* w : shared().waiters) {
    if (w->result == PENDING && w->timed && w->deadline <= now) finish(w, PLAT_WAIT_TIMED_OUT);
  }
  shared().cv.notify_all();
}

}  // namespace

plat_event_t plat_event_create(bool manual_reset, bool initially_set) {
  auto* e = new (std::nothrow) plat_event;
  if (e == nullptr) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->manual = manual_reset;
  e->signalled = initially_set;
  return e;
}

plat_event_t plat_event_create_named(const char* name, bool manual_reset, bool initially_set,
                                     bool* existed) {
  if (existed != nullptr) *existed = false;
  if (name == nullptr) return plat_event_create(manual_reset, initially_set);
  std::lock_guard<std::mutex> lock(shared().mutex);
  auto it = shared().named.find(std::string_view(name));
  if (it != shared().named.end()) {
    ++it->second->handles;
    if (existed != nullptr) *existed = true;
    plat_set_last_error(PLAT_ERROR_ALREADY_EXISTS);
    return it->second;
  }
  plat_event_t e = plat_event_create(manual_reset, initially_set);
  if (e == nullptr) return nullptr;
  e->name = name;
  shared().named.emplace(e->name, e);
  plat_set_last_error(PLAT_ERROR_SUCCESS);
  return e;
}

plat_event_t plat_event_open_named(const char* name) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  auto it = name != nullptr ? shared().named.find(std::string_view(name)) : shared().named.end();
  if (it == shared().named.end()) {
    plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ++it->second->handles;
  return it->second;
}

void plat_event_close(plat_event_t event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(shared().mutex);
  if (--event->handles == 0 && !event->name.empty()) shared().named.erase(event->name);
  release_if_unused(event);
}

bool plat_event_set(plat_event_t event) {
  if (event == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(shared().mutex);
  event->signalled = true;
  // Hand the event to the waiters in the order they came; an auto-reset event ends one wait.
  for (waiter_t* w : shared().waiters) {
    if (!event->signalled) break;
    if (w->result != PENDING) continue;
    if (std::find(w->events, w->events + w->count, event) == w->events + w->count) continue;
    int index = try_take(w->events, w->count);
    if (index >= 0) finish(w, index);
  }
  shared().cv.notify_all();
  return true;
}

bool plat_event_reset(plat_event_t event) {
  if (event == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(shared().mutex);
  event->signalled = false;
  return true;
}

int plat_event_wait(plat_event_t event, std::int64_t timeout_ns) {
  return plat_event_wait_any(&event, 1, timeout_ns);
}

int plat_event_wait_any(const plat_event_t* events, std::size_t count, std::int64_t timeout_ns) {
  if (events == nullptr || count == 0 ||
      std::find(events, events + count, nullptr) != events + count) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return PLAT_WAIT_FAILED;
  }
  std::unique_lock<std::mutex> lock(shared().mutex);
  int index = try_take(events, count);
  if (index >= 0) return index;
  if (timeout_ns == 0) return PLAT_WAIT_TIMED_OUT;

  waiter_t w{events, count, t_platform, timeout_ns >= 0,
             timeout_ns >= 0 ? plat_monotonic_ns() + timeout_ns : 0};
  auto pos = shared().waiters.insert(shared().waiters.end(), &w);
  for (std::size_t i = 0; i < count; ++i) ++events[i]->waiters;
  if (w.platform) --g_running;
  shared().cv.notify_all();  // this thread blocking may leave the system idle

  while (w.result == PENDING) {
    std::int64_t now = plat_monotonic_ns();
    if (w.timed && now >= w.deadline) {
      finish(&w, PLAT_WAIT_TIMED_OUT);
      break;
    }
    bool virtual_time = plat_clock_is_virtual();
    if (virtual_time && g_running == 0) {
      advance_virtual_clock();
      if (w.result != PENDING) break;
    }
    if (virtual_time) {
      shared().cv.wait_for(lock, VIRTUAL_RECHECK);
    } else if (w.timed) {
      shared().cv.wait_for(lock, std::chrono::nanoseconds(w.deadline - now));
    } else {
      shared().cv.wait(lock);
    }
  }

  shared().waiters.erase(pos);
  for (std::size_t i = 0; i < count; ++i) {
    --events[i]->waiters;
    release_if_unused(events[i]);
  }
  return w.result;
}

void plat_wait_thread_started() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  ++g_running;
}

void plat_wait_thread_enter() { t_platform = true; }

void plat_wait_thread_ended() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  --g_running;
  shared().cv.notify_all();
}
