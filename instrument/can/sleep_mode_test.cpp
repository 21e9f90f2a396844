#include "instrument/can/sleep_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/sleep_mode_testing.h"
#include "platform/plat_clock.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_zoom.h"
#include "tests/support/msg_capture.h"
#include "tests/support/timeline.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t S = 1000000000;
constexpr std::int64_t MS = 1000000;

// A sleeping system (sleepTimeout 10 s) on the CAN board, the simulated bridge connected with
// the focus node on it, empty event queues, in virtual time.
class SleepMode : public VirtualTimeTest {
 protected:
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_enc_zoom(4, 3);
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
    sip_->sysType = SYS_LORRCAN;
    sip_->instrBdType = BD_CAN;
    sip_->sleepTimeout = 10;
  }
  void TearDown() override {
    sleep_mode_stop_thread();
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
  }

  // A node access that restarts the sleep timer, as every wrapper call of the library makes.
  static void node_access() {
    std::uint32_t rev = 0;
    EXPECT_EQ(can_sdo_read2(CAN_NODE_ID_FOCUS_NDW, 0x1018, 3, &rev, 4, 1, ERR_CAN_ERROR, "test"),
              NO_ERROR);
  }
  // Takes the queued node events, each of which must be the sleep timeout with a zero PDO.
  static int take_posts() {
    int n = 0;
    can_node_event_t e{};
    while (can_events_take_node_event(&e)) {
      const can_node_event_t expected{CAN_EVENT_SLEEP_TIMEOUT, {}};
      EXPECT_EQ(e.id, CAN_EVENT_SLEEP_TIMEOUT);
      EXPECT_EQ(std::memcmp(&e, &expected, sizeof e), 0) << "the PDO is not all zero";
      ++n;
    }
    return n;
  }

  sys_info_t* sip_ = &sysInfo[2];
};

// One timeline case: host actions at their times and the posts counted at probes.
struct Action {
  double at_s;
  enum { access, asleep, awake, probe, stop } what;
  int posts = 0;  // probe: posts taken since the previous probe
};
struct TimelineCase {
  const char* name;
  std::vector<Action> actions;
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class SleepTimeline : public SleepMode, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(SleepTimeline, PostsWhereTheHostExpectsThem) {
  sleep_mode_start_thread(sip_);
  Timeline t;
  std::vector<int> seen;
  std::vector<int> want;
  for (const Action& a : GetParam().actions) {
    const auto at = static_cast<std::int64_t>(a.at_s * 1000) * MS;
    switch (a.what) {
      case Action::access:
        t.at(at, [] { node_access(); });
        break;
      case Action::asleep:
        t.at(at, [] { sleep_mode_notify_asleep(); });
        break;
      case Action::awake:
        t.at(at, [] { sleep_mode_notify_awake(); });
        break;
      case Action::stop:
        t.at(at, [] { EXPECT_TRUE(sleep_mode_stop_thread()); });
        break;
      case Action::probe:
        want.push_back(a.posts);
        t.at(at, [this, &seen] { seen.push_back(take_posts()); });
        break;
    }
  }
  t.start();
  t.join();
  EXPECT_EQ(seen, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SleepTimeline,
    ::testing::Values(
        // Accesses at 4, 8 and 12 s keep the timer back: first post at 22 s, then one a second.
        TimelineCase{"AccessesRearm",
                     {{4, Action::access},
                      {8, Action::access},
                      {12, Action::access},
                      {21.9, Action::probe, 0},
                      {22.1, Action::probe, 1},
                      {25.5, Action::probe, 3}}},
        // Node traffic while posting does not stop the posts.
        TimelineCase{"TrafficWhilePostingKeepsPosting",
                     {{10.3, Action::access}, {11.3, Action::access}, {12.5, Action::probe, 3}}},
        // The sleep report stops the posts; the wake-up re-arms the full time from then.
        TimelineCase{"AsleepStopsAwakeRearms",
                     {{10.5, Action::asleep},
                      {40, Action::probe, 1},
                      {40.2, Action::awake},
                      {50.1, Action::probe, 0},
                      {50.3, Action::probe, 1},
                      {52.5, Action::probe, 2}}},
        // Traffic while asleep: the timer starts again at once after the wake-up.
        TimelineCase{"TrafficWhileAsleepRearmsAfterWakeup",
                     {{10.5, Action::asleep},
                      {20.3, Action::access},
                      {30.7, Action::probe, 1},
                      {40.2, Action::awake},
                      {50.1, Action::probe, 0},
                      {50.3, Action::probe, 1}}},
        // A wake-up reported right after the sleep is kept.
        TimelineCase{"AsleepThenAwakeBackToBack",
                     {{10.5, Action::asleep},
                      {10.5, Action::awake},
                      {20.4, Action::probe, 1},
                      {20.6, Action::probe, 1}}},
        // Stop while posting: no post after it.
        TimelineCase{"StopWhilePosting",
                     {{12.5, Action::probe, 3}, {13.7, Action::stop}, {60, Action::probe, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SleepMode, StopRightAfterStartEndsTheThread) {
  sleep_mode_start_thread(sip_);
  EXPECT_TRUE(sleep_mode_stop_thread());
  EXPECT_FALSE(sleep_mode_stop_thread());
  plat_sleep_ns(60 * S);
  EXPECT_EQ(take_posts(), 0);
}

TEST_F(SleepMode, StartingTwiceLeavesOneThread) {
  sleep_mode_start_thread(sip_);
  sleep_mode_start_thread(sip_);
  plat_sleep_ns(10 * S + 500 * MS);
  EXPECT_EQ(take_posts(), 1);
  EXPECT_TRUE(sleep_mode_stop_thread());
  EXPECT_FALSE(sleep_mode_stop_thread());
}

TEST_F(SleepMode, DefaultTimeoutOfFourHoursExpiresOnTime) {
  sip_->sleepTimeout = 14400;
  sleep_mode_start_thread(sip_);
  plat_sleep_ns(14400 * S - 500 * MS);
  EXPECT_EQ(take_posts(), 0);
  plat_sleep_ns(S);
  EXPECT_EQ(take_posts(), 1);
}

TEST_F(SleepMode, EnabledOnSleepingSystemsWithATimeout) {
  struct {
    SYS_TYPE type;
    INSTR_BD_TYPE board;
    std::uint16_t timeout;
    bool enabled;
  } cases[] = {
      {SYS_LORRCAN, BD_CAN, 10, true},     {SYS_HOLLINPH, BD_CAN, 14400, true},
      {SYS_PRELL_CAN, BD_CAN, 1, true},    {SYS_YBLORRCAN, BD_CAN, 1, true},
      {SYS_LORRCAN, BD_CAN, 0, false},     {SYS_LORRCAN, BD_LORR, 10, false},
      {SYS_TYPE(24), BD_CAN, 10, false},
  };
  for (const auto& c : cases) {
    sip_->sysType = c.type;
    sip_->instrBdType = c.board;
    sip_->sleepTimeout = c.timeout;
    EXPECT_EQ(sleep_mode_enabled(sip_), c.enabled) << c.type << " " << c.timeout;
  }
  EXPECT_FALSE(sleep_mode_enabled(nullptr));
}

TEST_F(SleepMode, AHandleThatCannotBeMadeStartsNothing) {
  const char* texts[] = {"Timer", "Exit Event", "Reset Event", "Wakeup Event", "Sleep Event"};
  for (int which = SLEEP_MODE_TIMER; which <= SLEEP_MODE_SLEEP_EVENT; ++which) {
    MsgCapture msgs;
    sleep_mode_fail_creation_for_tests(which, 8);
    sleep_mode_start_thread(sip_);
    EXPECT_EQ(msgs.text(), std::string("Error creating Sleep Mode ") + texts[which] + " (8)\n");
    EXPECT_FALSE(sleep_mode_stop_thread());
    // The thread body reports the same and ends with ERR_NO_MEM.
    msgs.clear();
    sleep_mode_fail_creation_for_tests(which, 8);
    EXPECT_EQ(sleep_mode_thread_func(sip_), ERR_NO_MEM);
    EXPECT_EQ(msgs.text(), std::string("Error creating Sleep Mode ") + texts[which] + " (8)\n");
  }
  sleep_mode_fail_creation_for_tests(-1, 0);
  plat_sleep_ns(30 * S);
  EXPECT_EQ(take_posts(), 0);
}

// Node accesses from two threads while the thread starts and stops over and over: a reset
// never reaches a closed event.
TEST_F(SleepMode, AccessesRacingStartAndStopAreSafe) {
  std::atomic<bool> done{false};
  auto worker = [&] {
    while (!done.load()) node_access();
  };
  plat_thread_t a = plat_thread_start(worker);
  plat_thread_t b = plat_thread_start(worker);
  for (int i = 0; i < 50; ++i) {
    sleep_mode_start_thread(sip_);
    EXPECT_TRUE(sleep_mode_stop_thread());
  }
  done = true;
  EXPECT_TRUE(plat_thread_join(a, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_join(b, PLAT_WAIT_FOREVER));
  plat_thread_close(a);
  plat_thread_close(b);
  EXPECT_EQ(take_posts(), 0);
}

}  // namespace
