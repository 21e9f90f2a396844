// Events, waitable timers and the virtual-time scheduler.
//
// Divisions, in order: the records; the shared state and the counting of threads; timers; the
// scheduler that moves virtual time; events and waits; the entries for simulations.
//
// All events share one lock: waits on several events need no lock ordering, and the scheduler
// sees every waiter, timer, hold and probe at once.

#include "platform/plat_event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"
#include "platform/plat_event_testing.h"
#include "platform/plat_int.h"
#include "platform/plat_vtime.h"

struct plat_event {
  bool manual = false;
  bool signalled = false;
  int handles = 1;  // open handles
  int waiters = 0;  // threads inside a wait on it
  std::string name;
  // Timers only.
  bool timer = false;
  bool armed = false;
  std::int64_t due = 0;     // monotonic reading it fires at
  std::int64_t period = 0;  // ns; 0 for a one-shot timer
  std::uint64_t seq = 0;    // when it was set, for ties with waits
};

namespace {

// ---- Records ------------------------------------------------------------------------------

constexpr int PENDING = -3;

// One thread inside a wait. Whoever ends the wait (a set, a timer, the scheduler) writes the
// result, so a counted thread runs again from that moment, not from when it is scheduled:
// nothing else may see the system idle and move the clock on in between.
struct waiter_t {
  const plat_event_t* events;
  std::size_t count;
  bool counted;
  bool timed;
  std::int64_t deadline;
  std::uint64_t seq;  // the order waits began, for ties
  int result = PENDING;
  bool deadlocked = false;
  std::thread::id thread;
};

struct probe_t {
  int id;
  plat_vt_probe_fn fn;
  void* context;
};

// ---- Shared state and counting ------------------------------------------------------------

// Never destroyed: a thread left running when the process ends (a closed, detached platform
// thread) may still take the lock and notify on its way out.
struct shared_t {
  std::mutex mutex;
  std::condition_variable cv;
  std::list<waiter_t*> waiters;  // in the order the waits began
  std::map<std::string, plat_event*, std::less<>> named;
  std::vector<plat_event*> timers;
  std::vector<probe_t> probes;
  int next_probe = 1;
  int running = 0;  // counted threads outside a clocked wait
  int holds = 0;
  std::uint64_t seq = 0;
  bool switcher_added = false;  // the switching thread was counted by the switch
  std::thread::id switcher;
  bool deadlocked = false;
  std::string deadlock_report;
};
shared_t& shared() {
  static shared_t* s = new shared_t;
  return *s;
}

// Why the calling thread counts: started by the platform, attached (depth).
thread_local bool t_platform = false;
thread_local int t_attached = 0;

bool counted_here(const shared_t& s) {
  return t_platform || t_attached > 0 || s.switcher == std::this_thread::get_id();
}

void schedule(shared_t& s);

// ---- Timers -------------------------------------------------------------------------------

// Brings a timer up to the clock: signalled once its due time has passed, the next period
// armed (a period missed while nobody looked is skipped, as a periodic timer does).
void refresh_timer(plat_event* t, std::int64_t now) {
  if (!t->timer || !t->armed || t->due > now) return;
  t->signalled = true;
  if (t->period > 0) {
    std::int64_t missed = (now - t->due) / t->period;
    t->due += (missed + 1) * t->period;
    t->seq = ++shared().seq;
  } else {
    t->armed = false;
  }
}

bool waits_on(const waiter_t* w, const plat_event* e) {
  return std::find(w->events, w->events + w->count, e) != w->events + w->count;
}

// ---- Events and hand-over -----------------------------------------------------------------

// The lowest signalled index, consuming an auto-reset event; -1 when none is signalled.
int try_take(const plat_event_t* events, std::size_t count) {
  std::int64_t now = plat_monotonic_ns();
  for (std::size_t i = 0; i < count; ++i) refresh_timer(events[i], now);
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i]->signalled) {
      if (!events[i]->manual) events[i]->signalled = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void finish(shared_t& s, waiter_t* w, int result) {
  w->result = result;
  if (w->counted) ++s.running;
}

// Hands a signalled event to the waiters in the order they came; an auto-reset event ends one.
void hand_over(shared_t& s, plat_event* event) {
  for (waiter_t* w : s.waiters) {
    if (!event->signalled) break;
    if (w->result != PENDING || !waits_on(w, event)) continue;
    int index = try_take(w->events, w->count);
    if (index >= 0) finish(s, w, index);
  }
}

void release_if_unused(shared_t& s, plat_event* e) {
  if (e->handles != 0 || e->waiters != 0) return;
  if (e->timer) s.timers.erase(std::find(s.timers.begin(), s.timers.end(), e));
  delete e;
}

// ---- Scheduler ----------------------------------------------------------------------------

bool probes_busy(const shared_t& s) {
  for (const probe_t& p : s.probes) {
    if (p.fn(p.context)) return true;
  }
  return false;
}

std::string describe_event(const plat_event* e) {
  std::ostringstream out;
  out << (e->timer ? "timer" : "event");
  if (!e->name.empty()) out << " \"" << e->name << '"';
  out << " @" << static_cast<const void*>(e);
  return out.str();
}

// Every counted thread waits without a time-out and nothing can end any wait: report it once,
// then end those waits with a failure rather than leave the process hanging.
void report_deadlock(shared_t& s) {
  std::ostringstream out;
  out << "virtual time: deadlock: every counted thread waits without a time-out and nothing is "
         "due\n";
  bool any = false;
  for (waiter_t* w : s.waiters) {
    if (w->result != PENDING || !w->counted) continue;
    any = true;
    out << "  thread " << w->thread << " waits on";
    for (std::size_t i = 0; i < w->count; ++i) {
      out << (i == 0 ? " " : ", ") << describe_event(w->events[i]);
    }
    out << '\n';
  }
  if (!any) return;
  s.deadlocked = true;
  s.deadlock_report = out.str();
  std::fputs(s.deadlock_report.c_str(), stderr);
  std::fflush(stderr);
  for (waiter_t* w : s.waiters) {
    if (w->result != PENDING || !w->counted) continue;
    w->deadlocked = true;
    finish(s, w, PLAT_WAIT_FAILED);
  }
  s.cv.notify_all();
}

// Moves virtual time while nothing runs: to the earliest deadline of a pending wait or of an
// armed timer that a pending wait is on, ending that one wait or firing that one timer, until
// something counted runs again. One at a time, so ties resolve in the order the waits began
// and every run sees the same sequence of wake-ups.
void schedule(shared_t& s) {
  while (plat_clock_is_virtual() && s.running == 0 && s.holds == 0 && !probes_busy(s)) {
    waiter_t* best_wait = nullptr;
    plat_event* best_timer = nullptr;
    std::int64_t best = 0;
    std::uint64_t best_seq = 0;
    auto consider = [&](std::int64_t when, std::uint64_t seq) {
      bool earlier = (best_wait == nullptr && best_timer == nullptr) || when < best ||
                     (when == best && seq < best_seq);
      if (earlier) {
        best = when;
        best_seq = seq;
      }
      return earlier;
    };
    for (waiter_t* w : s.waiters) {
      if (w->result == PENDING && w->timed && consider(w->deadline, w->seq)) {
        best_wait = w;
        best_timer = nullptr;
      }
    }
    for (plat_event* t : s.timers) {
      if (!t->armed) continue;
      bool waited = std::any_of(s.waiters.begin(), s.waiters.end(), [t](const waiter_t* w) {
        return w->result == PENDING && waits_on(w, t);
      });
      if (waited && consider(t->due, t->seq)) {
        best_timer = t;
        best_wait = nullptr;
      }
    }
    if (best_wait == nullptr && best_timer == nullptr) {
      report_deadlock(s);
      return;
    }
    std::int64_t now = plat_monotonic_ns();
    if (best > now) plat_clock_bump_ns(best - now);
    if (best_wait != nullptr) {
      finish(s, best_wait, PLAT_WAIT_TIMED_OUT);
    } else {
      refresh_timer(best_timer, plat_monotonic_ns());
      hand_over(s, best_timer);
    }
    s.cv.notify_all();
  }
}

// Counting changes of the calling thread, under the lock.
void count_in(shared_t& s) { ++s.running; }
void count_out(shared_t& s) {
  --s.running;
  schedule(s);
  s.cv.notify_all();
}

}  // namespace

// ---- Events -------------------------------------------------------------------------------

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
  if (name == nullptr || *name == '\0') return plat_event_create(manual_reset, initially_set);
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.named.find(std::string_view(name));
  if (it != s.named.end()) {
    ++it->second->handles;
    if (existed != nullptr) *existed = true;
    plat_set_last_error(PLAT_ERROR_ALREADY_EXISTS);
    return it->second;
  }
  plat_event_t e = plat_event_create(manual_reset, initially_set);
  if (e == nullptr) return nullptr;
  e->name = name;
  s.named.emplace(e->name, e);
  plat_set_last_error(PLAT_ERROR_SUCCESS);
  return e;
}

plat_event_t plat_event_open_named(const char* name) {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = name != nullptr && *name != '\0' ? s.named.find(std::string_view(name)) : s.named.end();
  if (it == s.named.end()) {
    plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ++it->second->handles;
  return it->second;
}

void plat_event_close(plat_event_t event) {
  if (event == nullptr) return;
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--event->handles == 0 && !event->name.empty()) {
    auto it = s.named.find(event->name);
    if (it != s.named.end() && it->second == event) s.named.erase(it);
  }
  release_if_unused(s, event);
}

void plat_event_forget_names_for_tests() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& [name, e] : s.named) e->name.clear();
  s.named.clear();
}

bool plat_event_set(plat_event_t event) {
  if (event == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  event->signalled = true;
  hand_over(s, event);
  s.cv.notify_all();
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

// ---- Timers -------------------------------------------------------------------------------

plat_event_t plat_timer_create(bool manual_reset) {
  plat_event_t t = plat_event_create(manual_reset, false);
  if (t == nullptr) return nullptr;
  t->timer = true;
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    s.timers.push_back(t);
  } catch (const std::bad_alloc&) {
    delete t;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return t;
}

bool plat_timer_set(plat_event_t timer, std::int64_t due_100ns, std::int32_t period_ms) {
  if (timer == nullptr || !timer->timer) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  // Keeps the due time from overflowing the clock's 64-bit nanoseconds.
  constexpr std::int64_t LONGEST_100NS = INT64_MAX / 400;
  if (due_100ns < 0 || period_ms < 0) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return false;
  }
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  timer->signalled = false;
  timer->armed = true;
  timer->due = plat_monotonic_ns() + std::min(due_100ns, LONGEST_100NS) * 100;
  timer->period = std::int64_t{period_ms} * 1000000;
  timer->seq = ++s.seq;
  // Real-time waiters on it look again at when to wake.
  s.cv.notify_all();
  return true;
}

bool plat_timer_cancel(plat_event_t timer) {
  if (timer == nullptr || !timer->timer) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(shared().mutex);
  timer->armed = false;
  return true;
}

// ---- Waits --------------------------------------------------------------------------------

int plat_event_wait(plat_event_t event, std::int64_t timeout_ns) {
  return plat_event_wait_any(&event, 1, timeout_ns);
}

int plat_event_wait_any(const plat_event_t* events, std::size_t count, std::int64_t timeout_ns) {
  if (events == nullptr || count == 0 ||
      std::find(events, events + count, nullptr) != events + count) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return PLAT_WAIT_FAILED;
  }
  // Keeps the deadline from overflowing.
  constexpr std::int64_t LONGEST = INT64_MAX / 4;
  shared_t& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  int index = try_take(events, count);
  if (index >= 0) return index;
  if (timeout_ns == 0) return PLAT_WAIT_TIMED_OUT;

  bool timed = timeout_ns > 0;
  waiter_t w{events,
             count,
             counted_here(s),
             timed,
             timed ? plat_monotonic_ns() + std::min(timeout_ns, LONGEST) : 0,
             ++s.seq,
             PENDING,
             false,
             std::this_thread::get_id()};
  auto pos = s.waiters.insert(s.waiters.end(), &w);
  for (std::size_t i = 0; i < count; ++i) ++events[i]->waiters;
  if (w.counted) --s.running;
  schedule(s);

  while (w.result == PENDING) {
    if (plat_clock_is_virtual()) {
      // Only the scheduler, a set or an explicit advance ends the wait; each notifies.
      s.cv.wait(lock);
      continue;
    }
    std::int64_t now = plat_monotonic_ns();
    index = try_take(events, count);
    if (index >= 0) {
      finish(s, &w, index);
      break;
    }
    if (timed && now >= w.deadline) {
      finish(s, &w, PLAT_WAIT_TIMED_OUT);
      break;
    }
    // Wake at the deadline or when the first armed timer waited on is due.
    bool wake_at_all = timed;
    std::int64_t wake = w.deadline;
    for (std::size_t i = 0; i < count; ++i) {
      if (events[i]->timer && events[i]->armed && (!wake_at_all || events[i]->due < wake)) {
        wake = events[i]->due;
        wake_at_all = true;
      }
    }
    if (wake_at_all) {
      s.cv.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(wake - now, 0)));
    } else {
      s.cv.wait(lock);
    }
  }

  s.waiters.erase(pos);
  for (std::size_t i = 0; i < count; ++i) {
    --events[i]->waiters;
    release_if_unused(s, events[i]);
  }
  if (w.deadlocked) plat_set_last_error(PLAT_ERROR_POSSIBLE_DEADLOCK);
  return w.result;
}

// ---- Counting of threads ------------------------------------------------------------------

void plat_wait_thread_started() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  count_in(s);
}

void plat_wait_thread_not_started() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  count_out(s);
}

void plat_wait_thread_enter() { t_platform = true; }

void plat_wait_thread_ended() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  t_platform = false;
  count_out(s);
}

void plat_vt_switched(bool on) {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (on == plat_clock_is_virtual()) return;
  if (on) {
    s.deadlocked = false;
    s.deadlock_report.clear();
    s.switcher = std::this_thread::get_id();
    s.switcher_added = !(t_platform || t_attached > 0);
    if (s.switcher_added) count_in(s);
    plat_clock_switch(true);
  } else {
    plat_clock_switch(false);
    if (s.switcher_added) --s.running;
    s.switcher_added = false;
    s.switcher = std::thread::id();
  }
  s.cv.notify_all();
}

void plat_vt_expire_due() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::int64_t now = plat_monotonic_ns();
  for (plat_event* t : s.timers) {
    if (t->armed && t->due <= now) {
      refresh_timer(t, now);
      hand_over(s, t);
    }
  }
  for (waiter_t* w : s.waiters) {
    if (w->result == PENDING && w->timed && w->deadline <= now) {
      finish(s, w, PLAT_WAIT_TIMED_OUT);
    }
  }
  s.cv.notify_all();
}

void plat_vt_attach() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  bool was = counted_here(s);
  ++t_attached;
  if (!was) count_in(s);
}

void plat_vt_detach() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (t_attached == 0) return;
  --t_attached;
  if (!counted_here(s)) count_out(s);
}

void plat_vt_hold() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.holds;
}

void plat_vt_release() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.holds == 0) return;
  --s.holds;
  schedule(s);
}

int plat_vt_add_probe(plat_vt_probe_fn probe, void* context) {
  if (probe == nullptr) return 0;
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  int id = s.next_probe++;
  s.probes.push_back({id, probe, context});
  return id;
}

void plat_vt_remove_probe(int id) {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.probes, [id](const probe_t& p) { return p.id == id; });
  schedule(s);
}

void plat_vt_kick() {
  shared_t& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  schedule(s);
}

bool plat_vt_deadlocked() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return shared().deadlocked;
}

std::string plat_vt_deadlock_report() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return shared().deadlock_report;
}

// ---- Entries for simulations --------------------------------------------------------------

extern "C" {
int plat_sim_virtual(void) { return plat_clock_is_virtual() ? 1 : 0; }
void plat_sim_attach(void) { plat_vt_attach(); }
void plat_sim_thread_starting(void) { plat_wait_thread_started(); }
void plat_sim_thread_not_started(void) { plat_wait_thread_not_started(); }
void plat_sim_thread_enter(void) { plat_wait_thread_enter(); }
void plat_sim_thread_ended(void) { plat_wait_thread_ended(); }
void plat_sim_detach(void) { plat_vt_detach(); }
void plat_sim_hold(void) { plat_vt_hold(); }
void plat_sim_release(void) { plat_vt_release(); }
std::int64_t plat_sim_now_ns(void) { return plat_monotonic_ns(); }
void plat_sim_sleep_until(std::int64_t deadline_ns) {
  plat_sleep_ns(deadline_ns - plat_monotonic_ns());
}
void* plat_sim_event_create(int manual_reset, int initially_set) {
  return plat_event_create(manual_reset != 0, initially_set != 0);
}
void plat_sim_event_set(void* event) { plat_event_set(static_cast<plat_event_t>(event)); }
void plat_sim_event_reset(void* event) { plat_event_reset(static_cast<plat_event_t>(event)); }
int plat_sim_event_wait(void* event, std::int64_t timeout_ns) {
  return plat_event_wait(static_cast<plat_event_t>(event), timeout_ns);
}
void plat_sim_event_close(void* event) { plat_event_close(static_cast<plat_event_t>(event)); }
}
