// Test-only control of the sleep-mode module: making one of its handles fail to be created.
#pragma once

#include <cstdint>

// The handles in creation order.
enum sleep_mode_handle_t {
  SLEEP_MODE_TIMER = 0,
  SLEEP_MODE_EXIT_EVENT,
  SLEEP_MODE_RESET_EVENT,
  SLEEP_MODE_WAKEUP_EVENT,
  SLEEP_MODE_SLEEP_EVENT,
};
// The next creation of handle `which` fails with the system error `error`; -1 clears it.
void sleep_mode_fail_creation_for_tests(int which, std::uint32_t error);
