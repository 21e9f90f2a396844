// Virtual time for one test: switched on for the test's life, a virtual deadlock reported as a
// failure at its end, then switched off, and the named-event registry emptied so no name
// leaks into the next test.
#pragma once

#include <gtest/gtest.h>

#include "platform/plat_clock.h"
#include "platform/plat_event_testing.h"
#include "platform/plat_vtime.h"

struct ScopedVirtualTime {
  ScopedVirtualTime() { plat_clock_use_virtual(true); }
  ~ScopedVirtualTime() {
    EXPECT_FALSE(plat_vt_deadlocked()) << plat_vt_deadlock_report();
    plat_clock_use_virtual(false);
    plat_event_forget_names_for_tests();
  }
  ScopedVirtualTime(const ScopedVirtualTime&) = delete;
  ScopedVirtualTime& operator=(const ScopedVirtualTime&) = delete;
};

struct VirtualTimeTest : ::testing::Test {
  ScopedVirtualTime virtual_time;
};
