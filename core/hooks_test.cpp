/*
 * Checks the hooks, sleeps, time texts and counter through their public functions. Tests built on
 * the Waits fixture run in virtual time with counting hooks, so long waits finish at once and
 * durations can be compared exactly; plain tests leave the clock and the hooks as they find them.
 * Hooks and clock mode are process-wide, so the fixture puts both back after each test. Expected
 * values sit in case tables around the edges of rounding, clamping and buffer size.
 */
#include "core/hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/plat_clock.h"
#include "tests/support/msg_capture.h"

namespace {

// A static initialiser of another file allocating through the hooks: they must already be set.
void* g_early_block = u_malloc_fn(16);

TEST(AllocatorHooks, AreTheRuntimeAllocatorBeforeMain) {
  ASSERT_NE(g_early_block, nullptr);
  u_free_fn(g_early_block);
  g_early_block = nullptr;
  void* z = u_calloc_fn(4, 8);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::memcmp(z, std::string(32, '\0').data(), 32), 0);
  // A successful realloc takes over z, so only the block it returns is freed.
  void* grown = u_realloc_fn(z, 4096);
  ASSERT_NE(grown, nullptr);
  u_free_fn(grown);
  EXPECT_EQ(u_host_hooks.abort_check, u_default_abort_check);
  EXPECT_EQ(u_host_hooks.idle(), 0);
}

// Virtual time for every test that sleeps, with a host whose hooks count what a wait does.
struct Waits : ::testing::Test {
  void SetUp() override {
    plat_clock_use_virtual(true);
    saved = u_host_hooks;
    checks = 0;
    yields = 0;
    abort_on = 0;
    // The hooks are plain function pointers, so these lambdas can capture nothing; that is why the
    // counters they touch are static members and need resetting in SetUp.
    u_host_hooks.abort_check = [](void* context) {
      EXPECT_EQ(context, nullptr);
      ++checks;
      // With abort_on at 3 the answers run 0, 0, 1 and stay 1; at 0 no check aborts.
      return abort_on != 0 && checks >= abort_on ? 1 : 0;
    };
    u_host_hooks.yield = [] { ++yields; };
  }
  void TearDown() override {
    u_host_hooks = saved;
    plat_clock_use_virtual(false);
  }

  // A wait as the instrument modules write it: up to timeout_ms in 100 ms steps.
  static err_code_t wait_for_nothing(int timeout_ms, int* sleeps) {
    // The abort check comes before the timeout test, so an abort wins even on the last pass. A
    // 1000 ms timeout makes passes at 0, 100, ... 1000: eleven checks but ten sleeps, because the
    // last pass returns before sleeping.
    for (int elapsed = 0;; elapsed += 100) {
      if (err_code_t rc = u_wait_check(); rc != NO_ERROR) return rc;
      if (elapsed >= timeout_ms) return ERR_CAN_TIMEOUT;
      u_wait_sleep(100);
      ++*sleeps;
    }
  }

  u_host_hooks_t saved{};
  static inline int checks = 0;
  static inline int yields = 0;
  static inline int abort_on = 0;
};

TEST_F(Waits, AbortCheckEndsTheWaitAtItsAnswerAndEverySleepYields) {
  struct Case {
    int abort_on;  // 0: never
    err_code_t result;
    int checks;
    int sleeps;
  };
  const Case cases[] = {
      {0, ERR_CAN_TIMEOUT, 11, 10},
      {3, ERR_TALLSHIP_ABORTED, 3, 2},
      {1, ERR_TALLSHIP_ABORTED, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abort_on);
    checks = 0;
    yields = 0;
    abort_on = c.abort_on;
    int sleeps = 0;
    std::int64_t start = plat_monotonic_ns();
    EXPECT_EQ(wait_for_nothing(1000, &sleeps), c.result);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(yields, sleeps);
    // Virtual time moves by the sleeps alone, so the match is exact: two sleeps give 200000000 ns.
    EXPECT_EQ(plat_monotonic_ns() - start, c.sleeps * 100 * 1000000LL);
  }
}

TEST_F(Waits, DefaultHooksNeverAbort) {
  // Puts back the hooks SetUp saved, replacing the counting ones for this wait.
  u_host_hooks = saved;
  int sleeps = 0;
  EXPECT_EQ(wait_for_nothing(500, &sleeps), ERR_CAN_TIMEOUT);
  EXPECT_EQ(sleeps, 5);
}

TEST_F(Waits, LongSleepsRunAtOnceAndMoveEveryClockByTheirLength) {
  double timer = u_timer_start();
  double seconds = u_seconds_now();
  std::int64_t wall = u_time_now(nullptr);
  std::int64_t counter = u_qpc_now();
  // 250000 ms is 2.5e11 ns, which fits only because u_sleep widens to 64 bits before multiplying.
  u_sleep(250000);
  // Near 1.7e9 seconds, neighbouring doubles lie about 0.24 microseconds apart, so differences of
  // such times need a tolerance.
  EXPECT_NEAR(u_timer_elapsed(), 250.0, 1e-6);
  EXPECT_NEAR(u_seconds_now() - seconds, 250.0, 1e-6);
  EXPECT_EQ(u_time_now(nullptr) - wall, 250);
  EXPECT_EQ(u_qpc_usec(counter, u_qpc_now()), 250000000);
  // This call also restarts the timer, so the elapsed times below count from here and leave out
  // the 250 s.
  EXPECT_NEAR(u_timer_start() - timer, 250.0, 1e-6);

  u_sleep_seconds(3600);
  EXPECT_NEAR(u_timer_elapsed(), 3600.0, 1e-6);
  u_sleep(0);
  u_sleep(-5);
  u_sleep_seconds(-1);
  EXPECT_NEAR(u_timer_elapsed(), 3600.0, 1e-6);
}

TEST_F(Waits, TimeOfDayHasMillisecondResolution) {
  std::int64_t s = 0;
  // Starts at -1 so that an output left unwritten fails the range check below.
  std::int32_t us = -1;
  std::int32_t answered = u_time_of_day(&s, &us);
  EXPECT_EQ(answered, us);
  EXPECT_EQ(us % 1000, 0);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  EXPECT_EQ(s, u_time_now(nullptr));
  std::int64_t stored = 0;
  EXPECT_EQ(u_time_now(&stored), stored);
  EXPECT_EQ(u_time_of_day(nullptr, nullptr), us);
  // Sub-millisecond steps do not show; a whole millisecond does.
  plat_clock_advance_ns(1000000 - (plat_realtime_ns() % 1000000));
  // The clock now stands on a millisecond boundary: 999999 ns more stays inside that millisecond,
  // and one further nanosecond enters the next.
  std::int32_t before = u_time_of_day(nullptr, nullptr);
  plat_clock_advance_ns(999999);
  EXPECT_EQ(u_time_of_day(nullptr, nullptr), before);
  plat_clock_advance_ns(1);
  // Adding 1000000 before the remainder covers a step into a new second: from 999000 to 0 gives
  // 1000.
  EXPECT_EQ((u_time_of_day(nullptr, nullptr) - before + 1000000) % 1000000, 1000);
}

TEST_F(Waits, TimeStringStaysWithinOneSecondAndFollowsTheClock) {
  // Moves to the start of a second, so that adding 999 ms stays within it.
  plat_clock_advance_ns(1000000000 - (plat_realtime_ns() % 1000000000));
  char a[U_TIME_TEXT_SIZE];
  char b[U_TIME_TEXT_SIZE];
  char c[U_TIME_TEXT_SIZE];
  ASSERT_EQ(u_time_string(a), 19);
  plat_clock_advance_ns(999000000);
  ASSERT_EQ(u_time_string(b), 19);
  EXPECT_STREQ(a, b);
  // Formats the coming second in advance; the clock text must equal it once the last millisecond
  // has passed.
  ASSERT_EQ(u_format_time(u_time_now(nullptr) + 1, c), 19);
  plat_clock_advance_ns(1000000);
  ASSERT_EQ(u_time_string(b), 19);
  EXPECT_STREQ(b, c);
  EXPECT_STRNE(a, b);
}

TEST_F(Waits, TimestampedMessagesCarryTheTimeString) {
  MsgCapture cap;
  char now[U_TIME_TEXT_SIZE];
  // Virtual time stands still between this call and the message, so both show the same second.
  u_time_string(now);
  msg_timestamped("power %s\n", "on");
  EXPECT_EQ(cap.text(), std::string(now) + " power on\n");
}

// CTest runs every test in UTC.
TEST(TimeTexts, FormatLocalTimeInUtc) {
  struct Case {
    std::int64_t time;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},         {u_time_zero(), "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"}, {4102444799, "2099-12-31 23:59:59"},
      {-1, "1969-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    char text[U_TIME_TEXT_SIZE] = "junk";
    EXPECT_EQ(u_format_time(c.time, text), 19) << c.time;
    EXPECT_STREQ(text, c.text);
  }
  // One day plus 1 h 1 min 1 s, hence 2 January at 01:01:01; tm_year counts from 1900.
  const std::tm* t = u_localtime(86400 + 3661);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tm_year, 70);
  EXPECT_EQ(t->tm_mday, 2);
  EXPECT_EQ(t->tm_hour, 1);
  EXPECT_EQ(t->tm_min, 1);
  EXPECT_EQ(t->tm_sec, 1);
  // A year beyond what the broken-down time holds converts to nothing, not to garbage.
  char text[U_TIME_TEXT_SIZE] = "junk";
  EXPECT_EQ(u_localtime(std::numeric_limits<std::int64_t>::max()), nullptr);
  EXPECT_EQ(u_format_time(std::numeric_limits<std::int64_t>::max(), text), 0);
  EXPECT_STREQ(text, "");
}

TEST(TimeTexts, FormatHms) {
  struct Case {
    double seconds;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // For 86399.7 the hours and minutes are floored to 23 and 59, and the remaining 59.7 prints as
  // 60 without a carry. Two digits are a minimum width, so 100 hours print in full.
  const Case cases[] = {
      {3725, "01:02:05"}, {86399.7, "23:59:60"}, {inf, "        "}, {0, "00:00:00"},
      {59.4, "00:00:59"}, {360000, "100:00:00"}, {1e300, nullptr},  // huge: cut to the buffer,
                                                                    // never past it
  };
  for (const Case& c : cases) {
    // The eight extra bytes hold '#', so a write past the stated size would show.
    char text[U_TIME_TEXT_SIZE + 8];
    std::memset(text, '#', sizeof text);
    u_format_hms(text, c.seconds);
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text) << c.seconds;
    } else {
      EXPECT_EQ(std::strlen(text), U_TIME_TEXT_SIZE - 1);
    }
    EXPECT_EQ(text[U_TIME_TEXT_SIZE], '#');
  }
}

TEST(Counter, QpcUsecRoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    std::int64_t start;
    std::int64_t end;
    std::int32_t usec;
  };
  constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The last two rows differ by more than 64 bits can hold, so the subtraction falls back to
  // doubles and the result clamps.
  const Case cases[] = {
      {1000, 1250, 0},  // a quarter microsecond
      {1000, 500, -1},  // minus half a microsecond
      {0, 500, 1},      // half a microsecond
      {0, 1499, 1},
      {0, 1500, 2},
      {0, 2147483647000LL, 2147483647},
      {0, 2147483648000LL, 2147483647},  // past 32 bits: clamped
      {big, -big, std::numeric_limits<std::int32_t>::min()},
      {-big, big, std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u_qpc_usec(c.start, c.end), c.usec) << c.start << " " << c.end;
  }
}

TEST_F(Waits, UsecSinceLastMeasuresFromTheLastReadingLessTheReadCost) {
  u_qpc_calibrate();
  // The virtual counter stands still, so a read costs nothing here.
  plat_clock_advance_ns(1500);
  // 1500 ns is 1.5 microseconds, truncated here, whereas u_qpc_usec would round it to 2.
  EXPECT_EQ(u_usec_since_last(), 1);
  // The call above made its own reading the last one, so the dropped half microsecond is not
  // carried over.
  EXPECT_EQ(u_usec_since_last(), 0);
  u_sleep(7);
  EXPECT_EQ(u_usec_since_last(), 7000);
  u_sleep_seconds(3000);  // beyond 32 bits of microseconds
  EXPECT_EQ(u_usec_since_last(), std::numeric_limits<std::int32_t>::max());
  std::int64_t now = u_qpc_now();
  std::int32_t usec = u_usec_now();
  EXPECT_EQ(u_qpc_now(), now) << "u_usec_now moves nothing";
  // The counter's starting value is not fixed, so either the exact or the clamped result may
  // apply.
  if (now / 1000 < std::numeric_limits<std::int32_t>::max()) {
    EXPECT_EQ(usec, now / 1000);
  } else {
    EXPECT_EQ(usec, std::numeric_limits<std::int32_t>::max());
  }
}

TEST(Counter, RealCounterMovesForwardAndSleepsLastAtLeastTheirLength) {
  u_qpc_calibrate();
  std::int64_t start = u_qpc_now();
  u_sleep(5);
  std::int64_t end = u_qpc_now();
  // Only lower bounds are checked, since a real sleep may overrun.
  EXPECT_GE(u_qpc_usec(start, end), 5000);
  // The last reading is still the one from calibration, taken before start, so this interval
  // encloses the sleep too.
  EXPECT_GE(u_usec_since_last(), 5000);
  EXPECT_GE(u_usec_now(), 0);
}

}  // namespace
