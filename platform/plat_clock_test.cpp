/*
 * Tests the clock through its public functions, in virtual and in real time. Virtual tests take a
 * reading, sleep or advance, and compare differences exactly, because a frozen clock moves only by
 * what was asked of it. The real-time test can set lower bounds only, as a real sleep may overrun.
 */
#include "platform/plat_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t MS = 1000000;
constexpr std::int64_t S = 1000 * MS;

using VirtualClock = VirtualTimeTest;

TEST_F(VirtualClock, LongSleepEndsAtOnceAndMovesBothClocksByItsLength) {
  std::int64_t mono = plat_monotonic_ns();
  std::int64_t real = plat_realtime_ns();
  // The standard clock keeps running in real time, so it can show that 250 virtual seconds cost
  // less than one real second.
  auto real_start = std::chrono::steady_clock::now();
  plat_sleep_ns(250 * S);
  EXPECT_EQ(plat_monotonic_ns() - mono, 250 * S);
  EXPECT_EQ(plat_realtime_ns() - real, 250 * S);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(1));
  // Zero and negative lengths return before any wait, so the total stays at 250 s.
  plat_sleep_ns(0);
  plat_sleep_ns(-S);
  EXPECT_EQ(plat_monotonic_ns() - mono, 250 * S);
}

TEST_F(VirtualClock, StandsStillUntilMovedAndNeverGoesBack) {
  std::int64_t mono = plat_monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(plat_monotonic_ns(), mono);
  plat_clock_advance_ns(3 * S);
  plat_clock_advance_ns(-S);
  EXPECT_EQ(plat_monotonic_ns(), mono + 3 * S);
  // A second switch-on keeps the time virtual time has reached.
  plat_clock_use_virtual(true);
  EXPECT_EQ(plat_monotonic_ns(), mono + 3 * S);
  // Back in real time the readings keep what virtual time added.
  std::int64_t real = plat_realtime_ns();
  plat_clock_use_virtual(false);
  EXPECT_FALSE(plat_clock_is_virtual());
  // At least, not equal: real time has been running again since the switch-off.
  EXPECT_GE(plat_monotonic_ns(), mono + 3 * S);
  EXPECT_GE(plat_realtime_ns(), real);
  plat_clock_advance_ns(1000 * S);  // real time: no effect
  EXPECT_LT(plat_monotonic_ns(), mono + 1000 * S);
  // The new virtual period starts from the real reading plus the 3 s kept from the first one.
  plat_clock_use_virtual(true);
  EXPECT_GE(plat_monotonic_ns(), mono + 3 * S);
}

// Two platform threads sleep side by side: virtual time passes once for both, not once each.
TEST_F(VirtualClock, ConcurrentSleepsOfPlatformThreadsShareTheTime) {
  // Manual reset, so one set lets both threads through; an auto-reset event would release just
  // one.
  plat_event_t go = plat_event_create(true, false);
  std::int64_t start = plat_monotonic_ns();
  std::atomic<std::int64_t> woke[2] = {0, 0};
  plat_thread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = plat_thread_start([&, i] {
      plat_event_wait(go, PLAT_WAIT_FOREVER);
      plat_sleep_ns(100 * MS);
      woke[i] = plat_monotonic_ns();
    });
    ASSERT_NE(threads[i], nullptr);
  }
  // Each thread counts as running until it sleeps, so the first sleeper cannot move the clock
  // before the second has fixed its deadline. Both deadlines are therefore start + 100 ms, not 100
  // and 200.
  plat_event_set(go);
  for (plat_thread_t t : threads) {
    EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
    plat_thread_close(t);
  }
  EXPECT_EQ(woke[0] - start, 100 * MS);
  EXPECT_EQ(woke[1] - start, 100 * MS);
  EXPECT_EQ(plat_monotonic_ns() - start, 100 * MS);
  plat_event_close(go);
}

// A sleep does not move the clock while a platform thread is still at work.
TEST_F(VirtualClock, SleepWaitsForRunningPlatformThreads) {
  std::int64_t start = plat_monotonic_ns();
  std::atomic<std::int64_t> seen_by_worker{-1};
  plat_thread_t worker = plat_thread_start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // work, not a clocked wait
    seen_by_worker = plat_monotonic_ns();
  });
  ASSERT_NE(worker, nullptr);
  plat_sleep_ns(50 * MS);
  // Read before the join on purpose: the sleep can return only once the worker no longer runs, so
  // its reading is already stored. It equals start because 20 ms of real work adds no virtual
  // time.
  EXPECT_EQ(seen_by_worker.load(), start);
  EXPECT_EQ(plat_monotonic_ns() - start, 50 * MS);
  EXPECT_TRUE(plat_thread_join(worker, PLAT_WAIT_FOREVER));
  plat_thread_close(worker);
}

TEST(RealClock, SleepLastsAtLeastItsLengthAndClocksAdvance) {
  std::int64_t mono = plat_monotonic_ns();
  std::int64_t real = plat_realtime_ns();
  plat_sleep_ns(3 * MS);
  EXPECT_GE(plat_monotonic_ns() - mono, 3 * MS);
  EXPECT_GT(plat_realtime_ns(), real);
}

}  // namespace
