/*
 * Runs a body on a std::thread and reports its end through an event in a state block that handle
 * and thread share. Join, running and exit_code all look at that one event, so it has to stay set
 * once the body has returned. The plat_wait_thread calls keep a count of running threads in step
 * with starts, failed starts and ends.
 */
#include "platform/plat_thread.h"

#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "platform/plat_error.h"
#include "platform/plat_event.h"

namespace {

// Shared by the handle and the thread, so either may go first.
struct thread_state {
  plat_event_t done = nullptr;
  int exit_code = 0;  // written before done is set, read after it is seen set
  ~thread_state() { plat_event_close(done); }
};

// Taken back by the exchange in the next start, so one request fails one start.
std::atomic<bool> g_fail_next_start{false};

}  // namespace

struct plat_thread {
  std::thread thread;
  std::shared_ptr<thread_state> state;
};

plat_thread_t plat_thread_start(std::function<void()> body) {
  // An empty body is passed on empty; wrapped in the lambda below it would look valid and escape
  // the parameter check.
  if (!body) return plat_thread_start_code(std::function<int()>());
  return plat_thread_start_code([body = std::move(body)] {
    body();
    return 0;
  });
}

void plat_thread_fail_next_start_for_test() { g_fail_next_start.store(true); }

plat_thread_t plat_thread_start_code(std::function<int()> body) {
  if (g_fail_next_start.exchange(false)) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto state = std::make_shared<thread_state>();
  state->done = plat_event_create(true, false);
  auto* handle = new (std::nothrow) plat_thread;
  if (state->done == nullptr || handle == nullptr || !body) {
    delete handle;
    plat_set_last_error(body ? PLAT_ERROR_NOT_ENOUGH_MEMORY : PLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  handle->state = state;
  // Counted as running from here, so no waiter takes the system for idle before it starts.
  plat_wait_thread_started();
  try {
    // The lambda owns a reference to the state, so closing the handle early leaves the event and
    // exit code alive.
    handle->thread = std::thread([state, body = std::move(body)]() {
      plat_wait_thread_enter();
      state->exit_code = body();
      plat_event_set(state->done);
      plat_wait_thread_ended();
    });
  } catch (const std::system_error& e) {
    // Undoes the count made before the try, as no thread will report its end.
    plat_wait_thread_not_started();
    delete handle;
    plat_set_last_error_from_errno(e.code().value());
    return nullptr;
  }
  return handle;
}

bool plat_thread_join(plat_thread_t thread, std::int64_t timeout_ns) {
  if (thread == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  // Already joined, so a repeated join succeeds at once.
  if (!thread->thread.joinable()) return true;
  if (plat_event_wait(thread->state->done, timeout_ns) != 0) {
    plat_set_last_error(PLAT_WAIT_TIMEOUT);
    return false;
  }
  // The body has returned; what is left of the thread ends without waiting on anything.
  thread->thread.join();
  return true;
}

bool plat_thread_running(plat_thread_t thread) {
  return thread != nullptr && thread->thread.joinable() &&
         plat_event_wait(thread->state->done, 0) != 0;
}

bool plat_thread_exit_code(plat_thread_t thread, int* code) {
  if (thread == nullptr || code == nullptr) {
    plat_set_last_error(thread == nullptr ? PLAT_ERROR_INVALID_HANDLE
                                          : PLAT_ERROR_INVALID_PARAMETER);
    return false;
  }
  if (plat_event_wait(thread->state->done, 0) != 0) return false;
  *code = thread->state->exit_code;
  return true;
}

void plat_thread_close(plat_thread_t thread) {
  if (thread == nullptr) return;
  // Destroying a joinable std::thread would terminate the process; detached, the body runs on
  // without the handle.
  if (thread->thread.joinable()) thread->thread.detach();
  delete thread;
}
