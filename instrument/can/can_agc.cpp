#include "instrument/can/can_agc.h"

#include <atomic>

#include "instrument/can/can_agc_testing.h"

namespace {

// The gain thread's handle. Set and cleared by the host's calls, read by the ND-wheel
// accessors on the gain thread itself: atomic.
std::atomic<plat_thread_t> agc_thread{nullptr};

}  // namespace

bool can_agc_running() { return agc_thread.load() != nullptr; }

void can_agc_hold_thread_for_tests(plat_thread_t thread) { agc_thread.store(thread); }
