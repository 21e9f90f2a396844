#include "core/dev_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/dev_table_testing.h"
#include "core/serial_port.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/serial/pty_peer.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

long long elapsed_ms(steady::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady::now() - since).count();
}

// A motion record as the motion module will have it: a controller family and, for the
// PMAC family, an interrupt event.
struct FakeMotion {
  int family = DEV_MC_PMAC;
  plat_event_t event = nullptr;
  std::atomic<int> polls{0};
  int fire_on_poll = 0;  // the poll that finds the event set (0: never set by polling)
};

int fake_family(void* record) { return static_cast<FakeMotion*>(record)->family; }
plat_event_t fake_event(void* record) {
  auto* m = static_cast<FakeMotion*>(record);
  if (++m->polls == m->fire_on_poll) plat_event_set(m->event);
  return m->event;
}

struct DevTable : ::testing::Test {
  void SetUp() override {
    dev_poll_hooks = {};
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    dev_poll_hooks = {};
  }
};

// A fresh table and a pty port registered in it as the instrument board's.
struct DevSerial : DevTable {
  PtyPeer peer;
  sio_port_t port = SIO_CLOSED;
  int record = 42;
  void SetUp() override {
    DevTable::SetUp();
    ASSERT_EQ(sio_open(peer.path().c_str(), &port), NO_ERROR);
    ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
    ASSERT_EQ(dev_add_device(DEV_SERIAL_2, port, &record), NO_ERROR);
  }
  void TearDown() override {
    DevTable::TearDown();
    sio_close(&port);
  }
  void input_arrives(const std::string& bytes) {
    peer.send(bytes);
    int n = 0;
    for (int i = 0; i < 400 && n < static_cast<int>(bytes.size()); ++i) {
      sio_bytes_waiting(port, &n);
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(n, static_cast<int>(bytes.size()));
  }
};

// ---- registration ----

TEST_F(DevTable, DevicesTakeTheLowestFreeSlotUntilTheTableIsFull) {
  MsgCapture capture;
  for (int i = 0; i < DEV_MAX_DEVICES; ++i)
    ASSERT_EQ(dev_add_device(DEV_SERIAL_4, 100 + i, nullptr), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 10);
  EXPECT_EQ(dev_add_device(DEV_SERIAL_4, 200, nullptr), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "gl_DevInfo table is fulldev_add_device failed: err=ERR_DEV_CNTRL\n");
  ASSERT_EQ(dev_remove_device(104), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 9);
  EXPECT_EQ(gl_DevInfo.devices[4].in_use, -1);
  EXPECT_EQ(gl_DevInfo.devices[4].handle, -1);
  EXPECT_FALSE(dev_is_device(104));
  ASSERT_EQ(dev_add_device(DEV_SERIAL_8, 300, nullptr), NO_ERROR);
  const dev_info_t& d = gl_DevInfo.devices[4];
  EXPECT_EQ(d.handle, 300);
  EXPECT_EQ(d.in_use, 1);
  EXPECT_EQ(d.dev_type, DEV_SERIAL_8);
  EXPECT_EQ(d.event_state, 1);
  EXPECT_EQ(d.poll, &dev_poll_serial);
  EXPECT_TRUE(dev_is_device(300));
  EXPECT_EQ(capture.text(), "");
}

struct AddCase {
  int type;
  int family;  // for DEV_MOTION; -1: no family hook
  bool record;
  err_code_t err;
  const char* message;
  dev_poll_fn poll;
};

TEST_F(DevTable, RegistrationChoosesThePollByTypeOrRefuses) {
  const AddCase cases[] = {
      {DEV_SERIAL_2, 0, false, NO_ERROR, "", dev_poll_serial},
      {DEV_SERIAL_16, 0, false, NO_ERROR, "", dev_poll_serial},
      {DEV_CAN, 0, true, NO_ERROR, "", dev_poll_can},
      {DEV_KEYBOARD, 0, false, NO_ERROR, "", nullptr},
      {DEV_MOTION, DEV_MC_BREL, true, NO_ERROR, "", dev_poll_serial},
      {DEV_MOTION, DEV_MC_PMAC, true, NO_ERROR, "", dev_poll_mc_event},
      {DEV_MOTION, DEV_MC_QVX, true, NO_ERROR, "", dev_poll_mc_dll},
      {DEV_MOTION, DEV_MC_PMAC, false, ERR_INVALID_PARAM,
       "dev_add_device failed: err=ERR_INVALID_PARAM\n", nullptr},
      {DEV_MOTION, 0, true, ERR_MC_NOT_AVAIL, "dev_add_device failed: err=ERR_MC_NOT_AVAIL\n",
       nullptr},
      {DEV_MOTION, 4, true, ERR_MC_NOT_AVAIL, "dev_add_device failed: err=ERR_MC_NOT_AVAIL\n",
       nullptr},
      {DEV_MOTION, -1, true, ERR_MC_NOT_AVAIL, "dev_add_device failed: err=ERR_MC_NOT_AVAIL\n",
       nullptr},
      {3, 0, false, ERR_DEV_CNTRL,
       "dev_type_valid: dev_type=3 is invalid\ndev_add_device failed: err=ERR_DEV_CNTRL\n",
       nullptr},
      {DEV_ANY, 0, false, ERR_DEV_CNTRL,
       "dev_type_valid: dev_type=65535 is invalid\ndev_add_device failed: err=ERR_DEV_CNTRL\n",
       nullptr},
      {0, 0, false, ERR_DEV_CNTRL,
       "dev_type_valid: dev_type=0 is invalid\ndev_add_device failed: err=ERR_DEV_CNTRL\n",
       nullptr},
  };
  MsgCapture capture;
  std::intptr_t handle = 500;
  for (const AddCase& c : cases) {
    FakeMotion motion;
    motion.family = c.family;
    dev_poll_hooks.mc_controller_type = c.family >= 0 ? fake_family : nullptr;
    int before = gl_DevInfo.count;
    EXPECT_EQ(dev_add_device(c.type, ++handle, c.record ? &motion : nullptr), c.err) << c.type;
    EXPECT_EQ(capture.take(), c.message) << c.type;
    if (c.err == NO_ERROR) {
      const dev_info_t& d = gl_DevInfo.devices[before];
      EXPECT_EQ(d.handle, handle);
      EXPECT_EQ(d.poll, c.poll) << c.type;
      ASSERT_EQ(dev_remove_device(handle), NO_ERROR);
    } else {
      EXPECT_EQ(gl_DevInfo.count, before);
    }
  }
}

TEST_F(DevTable, RemoveAndMuteCheckTheirArguments) {
  MsgCapture capture;
  EXPECT_EQ(dev_remove_device(7), ERR_PARAM_OUT_OF_RANGE);  // empty table
  EXPECT_EQ(capture.take(), "dev_remove_device failed: err=ERR_PARAM_OUT_OF_RANGE\n");
  ASSERT_EQ(dev_add_device(DEV_SERIAL_2, 7, nullptr), NO_ERROR);
  EXPECT_EQ(dev_remove_device(-1), ERR_INVALID_PARAM);
  EXPECT_EQ(capture.take(), "dev_remove_device failed: err=ERR_INVALID_PARAM\n");
  EXPECT_EQ(dev_remove_device(8), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(capture.take(), "dev_remove_device failed: err=ERR_PARAM_OUT_OF_RANGE\n");
  EXPECT_EQ(dev_set_event_state(7, 2), ERR_INVALID_PARAM);
  EXPECT_EQ(capture.take(), "dev_set_event_state failed: err=ERR_INVALID_PARAM\n");
  EXPECT_EQ(dev_set_event_state(-1, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(dev_set_event_state(8, 0), ERR_PARAM_OUT_OF_RANGE);
  capture.clear();
  EXPECT_EQ(dev_set_event_state(7, 0), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.devices[0].event_state, 0);
  EXPECT_TRUE(dev_is_device(7));
  EXPECT_FALSE(dev_is_device(-1));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(DevTable, ClosedTableRefusesEverythingUntilInitialisedAgain) {
  ASSERT_EQ(dev_add_device(DEV_SERIAL_2, 7, nullptr), NO_ERROR);
  ASSERT_EQ(dev_close_cntrl(), NO_ERROR);
  MsgCapture capture;
  EXPECT_EQ(dev_add_device(DEV_SERIAL_2, 8, nullptr), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "dev_add_device failed: err=ERR_DEV_CNTRL\n");
  EXPECT_EQ(dev_remove_device(7), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "dev_remove_device failed: err=ERR_DEV_CNTRL\n");
  EXPECT_EQ(dev_set_event_state(7, 1), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "dev_set_event_state failed: err=ERR_DEV_CNTRL\n");
  EXPECT_FALSE(dev_is_device(7));
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), 0);
  EXPECT_EQ(capture.take(), "dev_data_read: ERR_DEV_CNTRL\n");
  // A second close has nothing left to stop.
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  ASSERT_EQ(dev_init_cntrl(0), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_FALSE(dev_is_device(7));
  // Initialised again without force, it is left alone.
  ASSERT_EQ(dev_add_device(DEV_SERIAL_2, 9, nullptr), NO_ERROR);
  ASSERT_EQ(dev_init_cntrl(0), NO_ERROR);
  EXPECT_TRUE(dev_is_device(9));
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  EXPECT_FALSE(dev_is_device(9));
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(DevTable, OnlyAnyOrASingleTypeIsAMask) {
  MsgCapture capture;
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_KEYBOARD | DEV_CAN, &out, 0), 0);
  EXPECT_EQ(capture.take(),
            "dev_type_valid: dev_type=96 is invalid\ndev_data_read: ERR_DEV_CNTRL\n");
  EXPECT_EQ(dev_data_read(DEV_KEYBOARD, &out, 0), DEV_NO_EVENT);
  EXPECT_EQ(dev_data_read(DEV_CAN, &out, 0), DEV_NO_EVENT);
  EXPECT_EQ(capture.text(), "");
}

TEST(DevTableKeyboard, KeyboardNeverReportsAKeyAndTheStaticCellIsCleared) {
  int slot = 5;
  EXPECT_FALSE(dev_keyboard_hit(&slot));
  EXPECT_EQ(slot, -1);
  std::uint64_t* cell = dev_clear_static();
  *cell = 99;
  EXPECT_EQ(dev_clear_static(), cell);
  EXPECT_EQ(*cell, 0u);
}

// ---- the poll thread with a serial port ----

TEST_F(DevSerial, PortWithInputFiresWithItsHandleAndRecord) {
  input_arrives("x");
  dev_info_t out{};
  out.event_state = 77;
  out.poll = dev_poll_can;
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_SERIAL_2);
  EXPECT_EQ(out.handle, port);
  EXPECT_EQ(out.in_use, 1);
  EXPECT_EQ(out.dev_type, DEV_SERIAL_2);
  EXPECT_EQ(out.record, &record);
  // Event state and poll function are not copied.
  EXPECT_EQ(out.event_state, 77);
  EXPECT_EQ(out.poll, dev_poll_can);
  // The data is still there for its owner; the device fires again.
  EXPECT_EQ(dev_data_read(DEV_SERIAL_2, &out, 0), DEV_SERIAL_2);
}

TEST_F(DevSerial, OneShotWithoutDataEndsAfterOneSweep) {
  dev_info_t out{};
  auto start = steady::now();
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  EXPECT_LT(elapsed_ms(start), 150);
  EXPECT_EQ(out.handle, 0);
}

TEST_F(DevSerial, WaitForeverReturnsWhenAByteComesLater) {
  peer.send_after("z", milliseconds(300));
  dev_info_t out{};
  auto start = steady::now();
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 1), DEV_SERIAL_2);
  long long ms = elapsed_ms(start);
  EXPECT_EQ(out.handle, port);
  EXPECT_GE(ms, 280);
  EXPECT_LT(ms, 2000);
}

TEST_F(DevSerial, MutedOrOtherTypeDevicesAreNotPolled) {
  input_arrives("data");
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_SERIAL_4, &out, 0), DEV_NO_EVENT);
  ASSERT_EQ(dev_set_event_state(port, 0), NO_ERROR);
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  // Waiting for ever on muted devices restarts the sweep until one is switched back on.
  std::thread unmute([this] {
    std::this_thread::sleep_for(milliseconds(250));
    dev_set_event_state(port, 1);
  });
  auto start = steady::now();
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 1), DEV_SERIAL_2);
  EXPECT_GE(elapsed_ms(start), 200);
  unmute.join();
}

TEST_F(DevSerial, RemovedPortIsNoLongerPolled) {
  input_arrives("d");
  ASSERT_EQ(dev_remove_device(port), NO_ERROR);
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  EXPECT_EQ(out.handle, 0);
}

// ---- event devices ----

TEST_F(DevTable, EventDeviceIsReportedExactlyOnce) {
  FakeMotion motion;
  motion.event = plat_event_create(true, false);
  dev_poll_hooks.mc_controller_type = fake_family;
  dev_poll_hooks.mc_event_handle = fake_event;
  ASSERT_EQ(dev_add_device(DEV_MOTION, 900, &motion), NO_ERROR);
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  plat_event_set(motion.event);
  EXPECT_EQ(dev_data_read(DEV_MOTION, &out, 0), DEV_MOTION);
  EXPECT_EQ(out.handle, 900);
  EXPECT_EQ(out.record, &motion);
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  ASSERT_EQ(dev_remove_device(900), NO_ERROR);
  plat_event_close(motion.event);
}

TEST_F(DevTable, MotionLibraryAndCanPollsAskTheirModules) {
  static std::atomic<int> dll_calls{0};
  static std::atomic<bool> can_pending{false};
  dll_calls = 0;
  can_pending = false;
  dev_poll_hooks.mc_controller_type = fake_family;
  dev_poll_hooks.mc_has_event = [](void*) {
    ++dll_calls;
    return false;
  };
  dev_poll_hooks.can_events_pending = [](void*) { return can_pending.load(); };
  FakeMotion qvx;
  qvx.family = DEV_MC_QVX;
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_MOTION, 901, &qvx), NO_ERROR);
  ASSERT_EQ(dev_add_device(DEV_CAN, 902, &sys), NO_ERROR);
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  EXPECT_GT(dll_calls.load(), 0);
  can_pending = true;
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_CAN);
  EXPECT_EQ(out.handle, 902);
  EXPECT_EQ(out.record, &sys);
}

// A poll that answers only after the request's 100 ms are over: the fire must not be lost
// between the time-out and the stop.
TEST_F(DevTable, FireAfterTheRequestTimeOutIsStillReported) {
  static std::atomic<int> calls{0};
  calls = 0;
  dev_poll_hooks.can_events_pending = [](void*) {
    std::this_thread::sleep_for(milliseconds(180));
    return ++calls == 1;
  };
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_CAN, 903, &sys), NO_ERROR);
  dev_info_t out{};
  auto start = steady::now();
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_CAN);
  EXPECT_GE(elapsed_ms(start), 170);
  EXPECT_EQ(out.handle, 903);
  EXPECT_EQ(calls.load(), 1);
}

// Registration from inside a poll would hang if the table stayed locked while polling.
TEST_F(DevTable, PollRunsWithTheTableUnlocked) {
  dev_poll_hooks.can_events_pending = [](void*) {
    return dev_is_device(904) && dev_set_event_state(904, 0) == NO_ERROR;
  };
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_CAN, 904, &sys), NO_ERROR);
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 1), DEV_CAN);
  EXPECT_EQ(gl_DevInfo.devices[0].event_state, 0);
}

// ---- a device removed while it is polled ----

constexpr std::intptr_t kSelfRemoving = 906;

TEST_F(DevTable, DeviceThatRemovesItselfWhileFiringIsNotReported) {
  dev_poll_hooks.can_events_pending = [](void*) {
    return dev_remove_device(kSelfRemoving) == NO_ERROR;
  };
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_CAN, kSelfRemoving, &sys), NO_ERROR);
  dev_info_t out{};
  out.handle = 77;
  out.in_use = 5;
  out.dev_type = 3;
  out.record = &out;
  MsgCapture capture;
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_NO_EVENT);
  EXPECT_EQ(out.handle, 77);
  EXPECT_EQ(out.in_use, 5);
  EXPECT_EQ(out.dev_type, 3);
  EXPECT_EQ(out.record, &out);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(DevTable, RemovingTheDeviceThatFiredLastForgetsTheFiredSlot) {
  dev_poll_hooks.can_events_pending = [](void* record) { return record != nullptr; };
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_SERIAL_4, 907, nullptr), NO_ERROR);
  ASSERT_EQ(dev_add_device(DEV_CAN, 908, &sys), NO_ERROR);
  ASSERT_EQ(dev_add_device(DEV_SERIAL_8, 909, nullptr), NO_ERROR);
  dev_info_t out{};
  ASSERT_EQ(dev_data_read(DEV_CAN, &out, 0), DEV_CAN);
  int type = 0;
  int slot = -1;
  dev_fired_for_test(&type, &slot);
  EXPECT_EQ(type, DEV_CAN);
  EXPECT_EQ(slot, 1);
  // Another device going leaves the fired one alone.
  ASSERT_EQ(dev_remove_device(907), NO_ERROR);
  dev_fired_for_test(&type, &slot);
  EXPECT_EQ(type, DEV_CAN);
  EXPECT_EQ(slot, 1);
  // A new device taking the slot must not be reported as the one that fired.
  ASSERT_EQ(dev_remove_device(908), NO_ERROR);
  dev_fired_for_test(&type, &slot);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(slot, -1);
}

// ---- a poll that outlasts the close ----

// A CAN poll that blocks until the test lets it go, after saying it has begun.
struct BlockingPoll {
  static inline plat_event_t entered = nullptr;
  static inline plat_event_t release = nullptr;
  BlockingPoll() {
    entered = plat_event_create(true, false);
    release = plat_event_create(true, false);
    dev_poll_hooks.can_events_pending = [](void*) {
      plat_event_set(entered);
      plat_event_wait(release, PLAT_WAIT_FOREVER);
      return true;
    };
  }
  // Lets a poll still running go, so no test leaves the thread blocked.
  ~BlockingPoll() {
    plat_event_set(release);
    plat_event_close(entered);
    plat_event_close(release);
  }
};

// A host thread of the platform (it counts for virtual time), joined however the test ends.
// Made before the poll it waits on, so that poll lets go before the join.
struct HostThread {
  plat_thread_t thread = nullptr;
  bool start(std::function<void()> body) {
    thread = plat_thread_start(std::move(body));
    return thread != nullptr;
  }
  void join() {
    if (thread != nullptr) plat_thread_join(thread, PLAT_WAIT_FOREVER);
  }
  ~HostThread() {
    join();
    plat_thread_close(thread);
  }
};

TEST_F(DevTable, CloseThatTimesOutLeavesTheTableClosedUntilTheThreadHasEnded) {
  ScopedVirtualTime virtual_time;
  HostThread host;
  BlockingPoll poll;
  int sys = 0;
  ASSERT_EQ(dev_add_device(DEV_CAN, 910, &sys), NO_ERROR);
  // A host thread's wait sends the poll thread into the poll.
  ASSERT_TRUE(host.start([] {
    dev_info_t out{};
    dev_data_read(DEV_ANY, &out, 0);
  }));
  ASSERT_EQ(plat_event_wait(BlockingPoll::entered, PLAT_WAIT_FOREVER), 0);

  MsgCapture capture;
  std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(dev_close_cntrl(), ERR_DEV_CNTRL);
  EXPECT_GE(plat_monotonic_ns() - start, 5000 * 1000000LL);
  EXPECT_EQ(capture.take(), "dev_close_cntrl failed: err=ERR_DEV_CNTRL\n");
  // Nothing may wait on the thread that is stuck: reads and registrations are refused.
  ASSERT_FALSE(dev_is_device(910));
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), 0);
  EXPECT_EQ(capture.take(), "dev_data_read: ERR_DEV_CNTRL\n");
  EXPECT_EQ(dev_add_device(DEV_CAN, 911, &sys), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "dev_add_device failed: err=ERR_DEV_CNTRL\n");
  // While the old thread is still in its poll, no new one is started beside it.
  EXPECT_EQ(dev_init_cntrl(1), ERR_DEV_CNTRL);
  EXPECT_EQ(capture.take(), "dev_init_cntrl failed: ERR_DEV_CNTRL\n");
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), 0);
  capture.clear();

  // Once the poll returns the old thread ends, and the table starts again with a new one.
  plat_event_set(BlockingPoll::release);
  host.join();
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 0);
  ASSERT_EQ(dev_add_device(DEV_CAN, 912, &sys), NO_ERROR);
  EXPECT_EQ(dev_data_read(DEV_ANY, &out, 0), DEV_CAN);
  EXPECT_EQ(out.handle, 912);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(DevTable, WaitForeverRunsOnTheVirtualClock) {
  plat_clock_use_virtual(true);
  FakeMotion motion;
  motion.event = plat_event_create(true, false);
  motion.fire_on_poll = 7;
  dev_poll_hooks.mc_controller_type = fake_family;
  dev_poll_hooks.mc_event_handle = fake_event;
  ASSERT_EQ(dev_add_device(DEV_MOTION, 905, &motion), NO_ERROR);
  dev_info_t out{};
  std::int64_t start = plat_monotonic_ns();
  auto real_start = steady::now();
  EXPECT_EQ(dev_data_read(DEV_MOTION, &out, 1), DEV_MOTION);
  std::int64_t virtual_ms = (plat_monotonic_ns() - start) / 1000000;
  EXPECT_LT(elapsed_ms(real_start), 200);
  plat_clock_use_virtual(false);
  EXPECT_EQ(motion.polls.load(), 7);
  // Each 100 ms request polls at its start and after every 50 ms pause: two or three polls,
  // depending on whether the pause or the request ends first at the shared deadline.
  EXPECT_GE(virtual_ms, 200);
  EXPECT_LE(virtual_ms, 300);
  ASSERT_EQ(dev_remove_device(905), NO_ERROR);
  plat_event_close(motion.event);
}

}  // namespace
