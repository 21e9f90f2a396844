#include "platform/plat_vtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "platform/plat_event_testing.h"
#include "platform/plat_library.h"
#include "platform/plat_thread.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t MS = 1000000;
constexpr std::int64_t S = 1000 * MS;
constexpr std::int64_t UNITS_PER_S = 10000000;  // timer due times: 100 ns units

std::int64_t now() { return plat_monotonic_ns(); }

// Real work that takes real time, done outside any clocked wait.
void busy_for(std::chrono::milliseconds length) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < length) std::this_thread::yield();
}

void join_and_close(plat_thread_t t) {
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
  plat_thread_close(t);
}

// ---- Counted threads ----------------------------------------------------------------------

// One thread waits 120 s on a timer while the other takes 6000 sleeps of 10 ms and then waits
// for the first: the timer fires after exactly 120 s with every sleep done, on every run.
TEST(VirtualTimeScenario, TimerFiresAfterTheSleeperOnEveryRun) {
  for (int run = 0; run < 50; ++run) {
    ScopedVirtualTime vt;
    plat_event_t timer = plat_timer_create(false);
    plat_event_t done = plat_event_create(true, false);
    std::int64_t start = now();
    std::atomic<int> sleeps{0};
    std::int64_t fired_at = -1;
    int sleeps_when_fired = -1;
    std::int64_t sleeper_woke = -1;
    plat_thread_t waiter = plat_thread_start([&] {
      plat_timer_set(timer, 120 * UNITS_PER_S, 0);
      plat_event_wait(timer, PLAT_WAIT_FOREVER);
      fired_at = now() - start;
      sleeps_when_fired = sleeps.load();
      plat_event_set(done);
    });
    plat_thread_t sleeper = plat_thread_start([&] {
      for (int i = 0; i < 6000; ++i) {
        plat_sleep_ns(10 * MS);
        ++sleeps;
      }
      plat_event_wait(done, PLAT_WAIT_FOREVER);
      sleeper_woke = now() - start;
    });
    join_and_close(waiter);
    join_and_close(sleeper);
    ASSERT_EQ(fired_at, 120 * S) << "run " << run;
    ASSERT_EQ(sleeps_when_fired, 6000) << "run " << run;
    ASSERT_EQ(sleeper_woke, 120 * S) << "run " << run;
    plat_event_close(timer);
    plat_event_close(done);
  }
}

// Before, the thread that switched virtual time on did not count: the clock jumped while it
// was still at work.
TEST(VirtualTimeCounting, TheSwitchingThreadKeepsTheClockStillWhileItRuns) {
  ScopedVirtualTime vt;
  std::int64_t start = now();
  std::atomic<std::int64_t> woke{-1};
  plat_thread_t t = plat_thread_start([&] {
    plat_sleep_ns(100 * MS);
    woke = now() - start;
  });
  busy_for(std::chrono::milliseconds(20));
  EXPECT_EQ(now(), start);
  EXPECT_EQ(woke.load(), -1);
  join_and_close(t);
  EXPECT_EQ(woke.load(), 100 * MS);
}

TEST(VirtualTimeCounting, AnAttachedThreadCountsUntilItDetaches) {
  ScopedVirtualTime vt;
  std::int64_t start = now();
  std::atomic<std::int64_t> seen{-1};
  std::atomic<bool> attached{false};
  std::thread worker([&] {
    plat_vt_attach();
    attached = true;
    busy_for(std::chrono::milliseconds(20));
    seen = now() - start;
    plat_vt_detach();
  });
  while (!attached) std::this_thread::yield();
  plat_sleep_ns(50 * MS);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(now() - start, 50 * MS);
  worker.join();
}

// ---- Ties ---------------------------------------------------------------------------------

// Two waits due at the same time end one at a time, the one that began first first.
TEST(VirtualTimeOrder, TiesEndInTheOrderTheWaitsBegan) {
  for (int run = 0; run < 20; ++run) {
    ScopedVirtualTime vt;
    std::mutex m;
    std::vector<int> order;
    auto note = [&](int who) {
      std::lock_guard lock(m);
      order.push_back(who);
    };
    // The second thread's last wait begins at 5 ms, after the first thread's began at 0; both
    // are due at 10 ms.
    plat_thread_t second = plat_thread_start([&] {
      plat_sleep_ns(5 * MS);
      plat_sleep_ns(5 * MS);
      note(2);
    });
    plat_thread_t first = plat_thread_start([&] {
      plat_sleep_ns(10 * MS);
      note(1);
    });
    join_and_close(first);
    join_and_close(second);
    ASSERT_EQ(order, (std::vector<int>{1, 2})) << "run " << run;
  }
}

// ---- Holds and probes ---------------------------------------------------------------------

// A peer that holds the clock while it computes a reply: the library's wait of 10 s sees the
// reply, never the time-out, although the peer takes real milliseconds.
TEST(VirtualTimeHolds, AWaitSeesTheReplyOfAPeerThatHoldsTheClock) {
  ScopedVirtualTime vt;
  plat_event_t reply = plat_event_create(false, false);
  plat_vt_hold();  // the peer has the request: work ready now
  std::thread peer([reply] {
    busy_for(std::chrono::milliseconds(30));
    plat_event_set(reply);
    plat_vt_release();
  });
  std::int64_t start = now();
  EXPECT_EQ(plat_event_wait(reply, 10 * S), 0);
  EXPECT_EQ(now(), start);
  peer.join();
  plat_event_close(reply);
}

TEST(VirtualTimeHolds, AProbeReportingWorkKeepsTheClockStillUntilItsKick) {
  ScopedVirtualTime vt;
  static std::atomic<bool> busy{true};
  busy = true;
  int id = plat_vt_add_probe([](void*) { return busy.load(); }, nullptr);
  plat_event_t reply = plat_event_create(false, false);
  std::thread peer([reply] {
    busy_for(std::chrono::milliseconds(30));
    plat_event_set(reply);
    busy = false;
    plat_vt_kick();
  });
  std::int64_t start = now();
  EXPECT_EQ(plat_event_wait(reply, 10 * S), 0);
  EXPECT_EQ(now(), start);
  peer.join();
  // Idle again: the next wait moves the clock at once.
  EXPECT_EQ(plat_event_wait(reply, 10 * S), PLAT_WAIT_TIMED_OUT);
  EXPECT_EQ(now() - start, 10 * S);
  plat_vt_remove_probe(id);
  plat_event_close(reply);
}

// ---- Deadlocks ----------------------------------------------------------------------------

TEST(VirtualTimeDeadlock, ThreadsWaitingOnEachOtherAreReportedNotHung) {
  StderrCapture err;
  plat_clock_use_virtual(true);
  plat_event_t a = plat_event_create(false, false);
  plat_event_t b = plat_event_create(false, false);
  int results[2] = {0, 0};
  std::uint32_t errors[2] = {0, 0};
  plat_thread_t ta = plat_thread_start([&] {
    results[0] = plat_event_wait(a, PLAT_WAIT_FOREVER);
    errors[0] = plat_last_error();
    plat_event_set(b);
  });
  plat_thread_t tb = plat_thread_start([&] {
    results[1] = plat_event_wait(b, PLAT_WAIT_FOREVER);
    errors[1] = plat_last_error();
    plat_event_set(a);
  });
  // This join is part of the deadlock too, and fails with it.
  EXPECT_FALSE(plat_thread_join(ta, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_vt_deadlocked());
  EXPECT_TRUE(plat_thread_join(ta, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_join(tb, PLAT_WAIT_FOREVER));
  plat_thread_close(ta);
  plat_thread_close(tb);
  std::string report = plat_vt_deadlock_report();
  plat_clock_use_virtual(false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], PLAT_WAIT_FAILED);
    EXPECT_EQ(errors[i], PLAT_ERROR_POSSIBLE_DEADLOCK);
  }
  std::string text = err.text();
  EXPECT_EQ(text, report);
  EXPECT_EQ(text.rfind("virtual time: deadlock:", 0), 0u) << text;
  // The three waits: two threads on their events and the join.
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;
  plat_event_close(a);
  plat_event_close(b);
}

TEST(VirtualTimeDeadlock, SwitchingOnAgainClearsTheFlag) {
  plat_clock_use_virtual(true);
  EXPECT_FALSE(plat_vt_deadlocked());
  EXPECT_EQ(plat_vt_deadlock_report(), "");
  plat_clock_use_virtual(false);
}

// A timer waited on without a time-out is a deadline, not a deadlock.
TEST_F(VirtualTimeTest, AnUntimedWaitOnASetTimerEndsAtItsDueTime) {
  plat_event_t timer = plat_timer_create(true);
  std::int64_t start = now();
  ASSERT_TRUE(plat_timer_set(timer, 3 * UNITS_PER_S, 0));
  EXPECT_EQ(plat_event_wait(timer, PLAT_WAIT_FOREVER), 0);
  EXPECT_EQ(now() - start, 3 * S);
  plat_event_close(timer);
}

// ---- Waitable timers ----------------------------------------------------------------------

TEST_F(VirtualTimeTest, APeriodicTimerFiresEveryPeriodUntilCancelled) {
  plat_event_t timer = plat_timer_create(false);
  std::int64_t start = now();
  ASSERT_TRUE(plat_timer_set(timer, UNITS_PER_S / 10, 100));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(plat_event_wait(timer, 10 * S), 0);
    EXPECT_EQ(now() - start, i * 100 * MS);
  }
  ASSERT_TRUE(plat_timer_cancel(timer));
  EXPECT_EQ(plat_event_wait(timer, S), PLAT_WAIT_TIMED_OUT);
  EXPECT_EQ(now() - start, 1300 * MS);
  plat_event_close(timer);
}

TEST_F(VirtualTimeTest, AManualTimerStaysSignalledUntilResetOrSetAgain) {
  plat_event_t timer = plat_timer_create(true);
  ASSERT_TRUE(plat_timer_set(timer, 0, 0));
  EXPECT_EQ(plat_event_wait(timer, 0), 0);
  EXPECT_EQ(plat_event_wait(timer, 0), 0);
  ASSERT_TRUE(plat_timer_set(timer, UNITS_PER_S, 0));  // setting makes it unsignalled
  EXPECT_EQ(plat_event_wait(timer, 0), PLAT_WAIT_TIMED_OUT);
  plat_clock_advance_ns(S);
  EXPECT_EQ(plat_event_wait(timer, 0), 0);
  ASSERT_TRUE(plat_event_reset(timer));
  EXPECT_EQ(plat_event_wait(timer, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_close(timer);
}

TEST_F(VirtualTimeTest, ATimerAmongEventsAnswersItsIndex) {
  plat_event_t set[3] = {plat_event_create(false, false), plat_timer_create(false),
                         plat_event_create(false, false)};
  std::int64_t start = now();
  ASSERT_TRUE(plat_timer_set(set[1], UNITS_PER_S / 20, 0));
  EXPECT_EQ(plat_event_wait_any(set, 3, PLAT_WAIT_FOREVER), 1);
  EXPECT_EQ(now() - start, 50 * MS);
  // The timer's due time is earlier than the wait's own deadline.
  ASSERT_TRUE(plat_timer_set(set[1], UNITS_PER_S, 0));
  EXPECT_EQ(plat_event_wait_any(set, 3, 5 * S), 1);
  EXPECT_EQ(now() - start, 1050 * MS);
  for (plat_event_t e : set) plat_event_close(e);
}

TEST(PlatTimer, BadArgumentsAreRefused) {
  plat_event_t timer = plat_timer_create(false);
  plat_event_t plain = plat_event_create(false, false);
  EXPECT_FALSE(plat_timer_set(nullptr, 1, 0));
  EXPECT_FALSE(plat_timer_set(plain, 1, 0));
  EXPECT_FALSE(plat_timer_set(timer, -1, 0));
  EXPECT_FALSE(plat_timer_set(timer, 1, -1));
  EXPECT_FALSE(plat_timer_cancel(plain));
  EXPECT_FALSE(plat_timer_cancel(nullptr));
  plat_event_close(timer);
  plat_event_close(plain);
}

TEST(PlatTimer, FiresInRealTime) {
  plat_event_t timer = plat_timer_create(false);
  std::int64_t start = now();
  ASSERT_TRUE(plat_timer_set(timer, 50000, 0));  // 5 ms
  EXPECT_EQ(plat_event_wait(timer, PLAT_WAIT_FOREVER), 0);
  EXPECT_GE(now() - start, 5 * MS);
  plat_event_close(timer);
}

// ---- Named events -------------------------------------------------------------------------

// Before, an empty name was registered and never removed: the next create answered the freed
// event.
TEST(PlatEventNames, AnEmptyNameMakesAnUnnamedEvent) {
  bool existed = true;
  plat_event_t a = plat_event_create_named("", true, false, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat_event_open_named(""), nullptr);
  plat_event_close(a);
  plat_event_t b = plat_event_create_named("", false, true, &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat_event_wait(b, 0), 0);
  EXPECT_EQ(plat_event_wait(b, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_close(b);
}

TEST(PlatEventNames, ForgettingNamesLeavesOpenEventsWorking) {
  bool existed = false;
  plat_event_t old = plat_event_create_named("QsForgetMe", true, false, &existed);
  plat_event_forget_names_for_tests();
  EXPECT_EQ(plat_event_open_named("QsForgetMe"), nullptr);
  plat_event_t fresh = plat_event_create_named("QsForgetMe", true, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(plat_event_set(old));
  EXPECT_EQ(plat_event_wait(old, 0), 0);
  EXPECT_EQ(plat_event_wait(fresh, 0), PLAT_WAIT_TIMED_OUT);
  plat_event_close(old);  // must not drop the new event's name
  plat_event_t again = plat_event_open_named("QsForgetMe");
  EXPECT_EQ(again, fresh);
  plat_event_close(again);
  plat_event_close(fresh);
}

// ---- Simulations loaded at run time -------------------------------------------------------

TEST_F(VirtualTimeTest, ALoadedSimulationFindsTheEntriesAndSleepsOnTheVirtualClock) {
  plat_library_t lib = plat_library_load("QsSimClock.dll");
  ASSERT_NE(lib, nullptr) << plat_library_error();
  using nap_fn = int (*)(std::int64_t, std::int64_t*);
  auto nap = reinterpret_cast<nap_fn>(plat_library_symbol(lib, "qs_sim_clock_nap"));
  ASSERT_NE(nap, nullptr);
  std::int64_t elapsed = 0;
  auto real_start = std::chrono::steady_clock::now();
  EXPECT_EQ(nap(250 * S, &elapsed), 1);
  EXPECT_EQ(elapsed, 250 * S);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  plat_library_free(lib);
}

TEST(SimClockEntries, ALoadedSimulationInAProgramWithoutThemSaysSo) {
  const char* bin = std::getenv("QS_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  std::string command = std::string(bin) + "/qs_sim_clock_probe 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, child) != nullptr) out += buf;
  EXPECT_EQ(::pclose(child), 0) << out;
  EXPECT_NE(out.find("simulation: the program exports no platform clock entries"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("found=0"), std::string::npos) << out;
}

}  // namespace
