#include "instrument/can/sleep_mode.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "instrument/can/can_events.h"
#include "instrument/can/sleep_mode_testing.h"
#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStopWaitNs = 5000 * kMs;
constexpr std::int64_t kPostPeriodNs = 1000 * kMs;
constexpr std::int64_t k100nsPerSecond = 10000000;

constexpr int kHandles = 5;
constexpr const char* kHandleName[kHandles] = {"Timer", "Exit Event", "Reset Event", "Wakeup Event",
                                               "Sleep Event"};

// The timer and the four events, in creation order (sleep_mode_handle_t). Node accesses set the
// reset event from any thread while the sleep-mode thread may be closing it: the lock makes
// the two exclusive, and the thread waits on the handles without it because only the thread
// itself closes them.
std::mutex handles_lock;
std::array<plat_event_t, kHandles> handles{};

// The thread handle; start and stop come from the host, one at a time, but are kept safe.
std::mutex thread_lock;
plat_thread_t sleep_thread = nullptr;

std::atomic<sleep_mode_reset_fn> test_reset_signal{nullptr};
int fail_which = -1;
std::uint32_t fail_error = 0;

plat_event_t make_handle(int which) {
  if (which == fail_which) {
    fail_which = -1;
    plat_set_last_error(fail_error);
    return nullptr;
  }
  switch (which) {
    case SLEEP_MODE_TIMER:
      return plat_timer_create(true);
    case SLEEP_MODE_WAKEUP_EVENT:
      return plat_event_create(true, true);
    default:
      return plat_event_create(true, false);
  }
}

// Makes the handles that do not exist yet; a failure is reported and closes those this call
// made, so nothing is left half made. Call with handles_lock held.
err_code_t create_missing_handles() {
  std::array<bool, kHandles> made{};
  for (int i = 0; i < kHandles; ++i) {
    if (handles[i] != nullptr) continue;
    handles[i] = make_handle(i);
    if (handles[i] == nullptr) {
      msg_callback("Error creating Sleep Mode %s (%d)\n", kHandleName[i],
                   static_cast<int>(plat_last_error()));
      for (int j = i - 1; j >= 0; --j) {
        if (!made[j]) continue;
        plat_event_close(handles[j]);
        handles[j] = nullptr;
      }
      return ERR_NO_MEM;
    }
    made[i] = true;
  }
  return NO_ERROR;
}

void close_handles() {
  std::lock_guard lock(handles_lock);
  for (int i = kHandles - 1; i >= 0; --i) {
    if (handles[i] != nullptr) plat_event_close(handles[i]);
    handles[i] = nullptr;
  }
}

bool is_set(plat_event_t event) { return plat_event_wait(event, 0) == 0; }

}  // namespace

bool sleep_mode_enabled(const sys_info_t* sysInfo) {
  return sys_has_sleep_mode(sysInfo) && sysInfo->sleepTimeout != 0;
}

err_code_t sleep_mode_thread_func(sys_info_t* sysInfo) {
  {
    std::lock_guard lock(handles_lock);
    if (err_code_t err = create_missing_handles(); err != NO_ERROR) return err;
  }
  plat_event_t timer = handles[SLEEP_MODE_TIMER];
  plat_event_t exit_event = handles[SLEEP_MODE_EXIT_EVENT];
  plat_event_t reset_event = handles[SLEEP_MODE_RESET_EVENT];
  plat_event_t wakeup_event = handles[SLEEP_MODE_WAKEUP_EVENT];
  plat_event_t sleep_event = handles[SLEEP_MODE_SLEEP_EVENT];
  // 14400 s is 1.44e11 units of 100 ns: beyond 32 bits.
  const std::int64_t due_100ns =
      static_cast<std::int64_t>(sysInfo != nullptr ? sysInfo->sleepTimeout : 0) * k100nsPerSecond;

  err_code_t result = NO_ERROR;
  bool running = true;
  while (running && !is_set(exit_event)) {
    if (!plat_timer_set(timer, due_100ns, 0)) {
      msg_callback("Error setting Sleep Mode timer (%d)\n", static_cast<int>(plat_last_error()));
      result = ERR_SLEEP_TIMER_SET;
      break;
    }
    // Exit first: a stop wins over a reset or an expiry that fall due with it.
    const plat_event_t armed[] = {exit_event, reset_event, timer};
    const int woke = plat_event_wait_any(armed, 3, PLAT_WAIT_FOREVER);
    if (woke == 1) {
      plat_event_reset(reset_event);
      continue;
    }
    if (woke != 2) break;

    // Expired: tell the host once a second until it reports the sleep. Node traffic meanwhile
    // only leaves the reset event set, which re-arms the timer at once after the wake-up.
    plat_event_reset(sleep_event);
    const plat_event_t posting[] = {exit_event, sleep_event};
    int answer = PLAT_WAIT_TIMED_OUT;
    while (answer == PLAT_WAIT_TIMED_OUT) {
      can_node_event_t event{};
      event.id = CAN_EVENT_SLEEP_TIMEOUT;
      can_events_post(&event);
      answer = plat_event_wait_any(posting, 2, kPostPeriodNs);
    }
    if (answer != 1) break;
    // Asleep. The wake-up event was reset by the report of the sleep itself, so a wake-up
    // reported right after it is not lost.
    const plat_event_t asleep[] = {exit_event, wakeup_event};
    const int waking = plat_event_wait_any(asleep, 2, PLAT_WAIT_FOREVER);
    if (waking == 1) plat_event_reset(wakeup_event);
    plat_event_reset(sleep_event);
    if (waking != 1) running = false;
  }
  close_handles();
  return result;
}

void sleep_mode_start_thread(sys_info_t* sysInfo) {
  std::lock_guard lock(thread_lock);
  if (sleep_thread != nullptr) {
    if (plat_thread_running(sleep_thread)) return;
    plat_thread_close(sleep_thread);
    sleep_thread = nullptr;
  }
  // The handles exist before the thread runs, so a stop right after this start finds the exit
  // event and the thread ends instead of posting after power-off.
  {
    std::lock_guard handles_guard(handles_lock);
    if (create_missing_handles() != NO_ERROR) return;
  }
  sleep_thread = plat_thread_start([sysInfo] { sleep_mode_thread_func(sysInfo); });
  if (sleep_thread == nullptr) {
    msg_callback("Failed to start Sleep Mode thread\n");
    close_handles();
  }
}

bool sleep_mode_stop_thread() {
  std::lock_guard lock(thread_lock);
  if (sleep_thread == nullptr) return false;
  {
    std::lock_guard handles_guard(handles_lock);
    if (handles[SLEEP_MODE_EXIT_EVENT] != nullptr) plat_event_set(handles[SLEEP_MODE_EXIT_EVENT]);
  }
  plat_thread_join(sleep_thread, kStopWaitNs);
  plat_thread_close(sleep_thread);
  sleep_thread = nullptr;
  return true;
}

void sleep_mode_notify_asleep() {
  std::lock_guard lock(handles_lock);
  if (handles[SLEEP_MODE_SLEEP_EVENT] == nullptr) return;
  plat_event_reset(handles[SLEEP_MODE_WAKEUP_EVENT]);
  plat_event_set(handles[SLEEP_MODE_SLEEP_EVENT]);
}

void sleep_mode_notify_awake() {
  std::lock_guard lock(handles_lock);
  if (handles[SLEEP_MODE_WAKEUP_EVENT] != nullptr) plat_event_set(handles[SLEEP_MODE_WAKEUP_EVENT]);
}

void sleep_mode_signal_reset() {
  if (sleep_mode_reset_fn fn = test_reset_signal.load(std::memory_order_acquire)) fn();
  std::lock_guard lock(handles_lock);
  if (handles[SLEEP_MODE_RESET_EVENT] != nullptr) plat_event_set(handles[SLEEP_MODE_RESET_EVENT]);
}

void sleep_mode_set_reset_signal(sleep_mode_reset_fn fn) {
  test_reset_signal.store(fn, std::memory_order_release);
}

void sleep_mode_fail_creation_for_tests(int which, std::uint32_t error) {
  std::lock_guard lock(handles_lock);
  fail_which = which;
  fail_error = error;
}
