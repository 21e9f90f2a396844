/*
 * Checks waits, time-outs and named events through the public calls alone. Tests on the
 * VirtualTime fixture compare elapsed time exactly, as its clock moves straight to the earliest
 * deadline of the blocked threads; they start their threads with plat_thread_start, which does the
 * bookkeeping that clock depends on. The other tests mostly read an event's state with a zero
 * time-out. Such a poll takes the signal of an auto-reset event, so the order of the polls is part
 * of each test.
 */
#include "platform/plat_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"
#include "platform/plat_thread.h"
#include "tests/support/virtual_time.h"

namespace {

// Nanoseconds in a millisecond, the unit of the time-outs and of plat_monotonic_ns: 30 * MS is 30
// ms.
constexpr std::int64_t MS = 1000000;

using VirtualTime = VirtualTimeTest;

TEST(PlatEvent, ManualResetStaysSignalledAutoResetEndsOneWait) {
  plat_event_t manual = plat_event_create(true, true);
  plat_event_t autor = plat_event_create(false, true);
  EXPECT_EQ(plat_event_wait(manual, 0), 0);
  EXPECT_EQ(plat_event_wait(manual, 0), 0);
  // The first poll uses up the signal the event was created with, so the second finds none.
  EXPECT_EQ(plat_event_wait(autor, 0), 0);
  EXPECT_EQ(plat_event_wait(autor, 0), PLAT_WAIT_TIMED_OUT);
  ASSERT_TRUE(plat_event_reset(manual));
  EXPECT_EQ(plat_event_wait(manual, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_close(manual);
  plat_event_close(autor);
}

TEST(PlatEvent, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  plat_event_t e[3] = {plat_event_create(false, false), plat_event_create(false, true),
                       plat_event_create(false, true)};
  // Events 1 and 2 both start signalled. The first call takes 1, which leaves 2 for the second
  // call and nothing for the third.
  EXPECT_EQ(plat_event_wait_any(e, 3, 0), 1);
  EXPECT_EQ(plat_event_wait_any(e, 3, 0), 2);
  EXPECT_EQ(plat_event_wait_any(e, 3, 0), PLAT_WAIT_TIMED_OUT);
  for (plat_event_t x : e) plat_event_close(x);
}

TEST(PlatEvent, BadArgumentsFail) {
  // The event at index 0 is signalled and could end the wait, so the failure below shows that a
  // null later in the array is enough to refuse it.
  plat_event_t none[2] = {plat_event_create(true, true), nullptr};
  EXPECT_EQ(plat_event_wait(nullptr, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_event_wait_any(none, 2, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_event_wait_any(none, 0, 0), PLAT_WAIT_FAILED);
  EXPECT_FALSE(plat_event_set(nullptr));
  EXPECT_FALSE(plat_event_reset(nullptr));
  plat_event_close(none[0]);
}

TEST(PlatEvent, SetFromAnotherThreadEndsAWaitWithoutTimeOut) {
  plat_event_t e = plat_event_create(false, false);
  std::thread setter([e] {
    // The pause lets the main thread block first in the usual case. If the set came earlier, the
    // event would stay signalled and the wait would still answer 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plat_event_set(e);
  });
  EXPECT_EQ(plat_event_wait(e, PLAT_WAIT_FOREVER), 0);
  // The setter uses the handle, so it must have finished before the close.
  setter.join();
  plat_event_close(e);
}

TEST(PlatEvent, RealTimeOutIsMeasuredOnThePlatformClock) {
  plat_event_t e = plat_event_create(true, false);
  std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(plat_event_wait(e, 30 * MS), PLAT_WAIT_TIMED_OUT);
  // Only a lower bound holds on the real clock, because a busy machine may wake the thread late.
  EXPECT_GE(plat_monotonic_ns() - start, 30 * MS);
  plat_event_close(e);
}

TEST_F(VirtualTime, AutoResetSetWakesExactlyOneOfTwoWaiters) {
  plat_event_t e = plat_event_create(false, false);
  std::int64_t start = plat_monotonic_ns();
  std::atomic<int> woken{0};
  auto wait = [&] {
    // A waiter that runs into its time-out is not counted, so woken counts signals received.
    if (plat_event_wait(e, 2000 * MS) == 0) ++woken;
  };
  plat_thread_t a = plat_thread_start(wait);
  plat_thread_t b = plat_thread_start(wait);
  // Neither thread need be waiting yet: an auto-reset event keeps its signal until one wait takes
  // it.
  plat_event_set(e);
  // The pause ends once the woken thread is done and the other waits on.
  plat_sleep_ns(MS);
  EXPECT_EQ(woken.load(), 1);
  plat_event_set(e);
  EXPECT_TRUE(plat_thread_join(a, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_join(b, PLAT_WAIT_FOREVER));
  plat_thread_close(a);
  plat_thread_close(b);
  EXPECT_EQ(woken.load(), 2);
  // Only the 1 ms pause moved the clock; a waiter that had timed out would have moved it to 2000
  // ms.
  EXPECT_EQ(plat_monotonic_ns() - start, MS);
  plat_event_close(e);
}

TEST(PlatEvent, NamedEventsAreSharedUntilTheLastHandleCloses) {
  // Starts as true, so the check below proves that the call writes false.
  bool existed = true;
  plat_event_t a = plat_event_create_named("PlatEventTestName", true, false, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  // Asks for the opposite kind and state, so that a create which applied them would show in the
  // waits that follow.
  plat_event_t b = plat_event_create_named("PlatEventTestName", false, true, &existed);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(existed);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_ALREADY_EXISTS);
  // The second create opened the first event: still manual-reset and unsignalled.
  EXPECT_EQ(plat_event_wait(b, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_t c = plat_event_open_named("PlatEventTestName");
  EXPECT_EQ(c, a);
  plat_event_set(c);
  // The set through c is seen through a, and the second wait succeeds only because the event is
  // still manual-reset.
  EXPECT_EQ(plat_event_wait(a, 0), 0);
  EXPECT_EQ(plat_event_wait(a, 0), 0);
  // The three handles are equal pointers, yet each create or open needs its own close before the
  // name goes.
  plat_event_close(a);
  plat_event_close(b);
  plat_event_close(c);
  EXPECT_EQ(plat_event_open_named("PlatEventTestName"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
  plat_event_t fresh = plat_event_create_named("PlatEventTestName", false, false, &existed);
  EXPECT_FALSE(existed);
  // The earlier event was left signalled, so a time-out here shows that none of its state came
  // back with the name.
  EXPECT_EQ(plat_event_wait(fresh, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_close(fresh);
}

TEST_F(VirtualTime, ALoneTimedWaitMovesTheClockToItsDeadline) {
  plat_event_t e = plat_event_create(true, false);
  std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(plat_event_wait(e, 250000 * MS), PLAT_WAIT_TIMED_OUT);
  EXPECT_EQ(plat_monotonic_ns() - start, 250000 * MS);
  plat_event_close(e);
}

TEST_F(VirtualTime, ClockMovesToTheEarliestDeadlineOfAllBlockedThreads) {
  plat_event_t never = plat_event_create(true, false);
  std::int64_t start = plat_monotonic_ns();
  plat_thread_t t = plat_thread_start([never] {
    // Nobody sets this event, so each wait runs to its deadline: 50, 100, then 150 ms after the
    // start.
    for (int i = 0; i < 3; ++i) plat_event_wait(never, 50 * MS);
  });
  ASSERT_NE(t, nullptr);
  // The join's own deadline is far off; the thread's three pauses move the clock first.
  EXPECT_TRUE(plat_thread_join(t, 1000000 * MS));
  EXPECT_EQ(plat_monotonic_ns() - start, 150 * MS);
  plat_thread_close(t);
  plat_event_close(never);
}

TEST_F(VirtualTime, TimedJoinOfABlockedThreadTimesOutOnTheVirtualClock) {
  plat_event_t go = plat_event_create(true, false);
  plat_thread_t t = plat_thread_start([go] { plat_event_wait(go, PLAT_WAIT_FOREVER); });
  std::int64_t start = plat_monotonic_ns();
  // The thread waits without a deadline, which leaves the join's 5000 ms as the only one the clock
  // can move to.
  EXPECT_FALSE(plat_thread_join(t, 5000 * MS));
  EXPECT_EQ(plat_monotonic_ns() - start, 5000 * MS);
  EXPECT_TRUE(plat_thread_running(t));
  plat_event_set(go);
  // A join that timed out leaves the handle usable, so the same thread can be joined again.
  EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
  EXPECT_FALSE(plat_thread_running(t));
  plat_thread_close(t);
  plat_event_close(go);
}

}  // namespace
