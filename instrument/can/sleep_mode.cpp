#include "instrument/can/sleep_mode.h"

#include <atomic>

namespace {
// Node accesses come from the host, the gain thread and the sleep machinery at once.
std::atomic<sleep_mode_reset_fn> reset_signal{nullptr};
}  // namespace

void sleep_mode_signal_reset() {
  if (sleep_mode_reset_fn fn = reset_signal.load(std::memory_order_acquire)) fn();
}

void sleep_mode_set_reset_signal(sleep_mode_reset_fn fn) {
  reset_signal.store(fn, std::memory_order_release);
}
