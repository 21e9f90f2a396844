/*
 * Exercises the table of named port devices: an entry is registered under a name, called through
 * an opened handle, then retired. The first test runs a call on one thread and the retirement on
 * another, with Gate holding the call open so that the order of events is fixed. The other tests
 * stay on one thread and cover a device that unregisters itself during its call, removal by owner,
 * and refused registrations. Each test uses a device name of its own.
 */
#include "platform/plat_portio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t kSecond = 1000000000;

// What a board entry captures by pointer: the state the call works on.
struct Board {
  int calls_done = 0;
};

// The test's hold on a call: the entry says it has been entered, then blocks until released.
struct Gate {
  plat_event_t entered = plat_event_create(true, false);
  plat_event_t release = plat_event_create(true, false);
  // Closing is right only once no entry can still wait on the events, so the test joins the caller
  // before its gate leaves scope.
  ~Gate() {
    plat_event_close(entered);
    plat_event_close(release);
  }
};

// The token is captured by value, so each live copy of the entry adds one to its use count. Board
// and gate are plain pointers and must outlive the call.
plat_portio_entry_t blocking_entry(Board* board, Gate* gate, std::shared_ptr<int> token) {
  return [board, gate, token](std::uint32_t, void*, std::size_t) -> std::uint32_t {
    plat_event_set(gate->entered);
    plat_event_wait(gate->release, PLAT_WAIT_FOREVER);
    ++board->calls_done;  // after the release: the board must still be there
    return 0;
  };
}

// Virtual time: a timed join that nothing can end returns at once, telling the test a thread
// is blocked rather than how long it took.
using PortIoRegistry = VirtualTimeTest;

TEST_F(PortIoRegistry, RetiringADeviceWaitsForTheCallInProgressAndReleasesItsEntry) {
  enum class Retire { Unregister, Replace };
  for (Retire how : {Retire::Unregister, Retire::Replace}) {
    SCOPED_TRACE(how == Retire::Unregister ? "unregister" : "replace");
    const std::string name = "\\\\.\\WRTdevTest";
    Gate gate;
    auto board = std::make_unique<Board>();
    auto token = std::make_shared<int>(0);
    ASSERT_TRUE(plat_portio_register(name, blocking_entry(board.get(), &gate, token)));
    plat_portio_handle_t handle = plat_portio_open(name);
    ASSERT_NE(handle, PLAT_PORTIO_CLOSED);

    bool call_ok = false;
    plat_thread_t caller = plat_thread_start([&] {
      char buffer[12] = {};
      call_ok = plat_portio_ioctl(handle, 1, buffer, sizeof buffer);
    });
    // Without this wait the retirement could run before the call has begun and find nothing to
    // wait for.
    ASSERT_EQ(plat_event_wait(gate.entered, PLAT_WAIT_FOREVER), 0);

    // The retiring thread goes on to destroy the board, as a board's destructor does.
    long token_uses_after_retire = -1;
    plat_thread_t retirer = plat_thread_start([&] {
      if (how == Retire::Unregister) {
        plat_portio_unregister(name);
      } else {
        plat_portio_register(name, [](std::uint32_t, void*, std::size_t) { return 0u; });
      }
      // Read before anything else can change it: 1 means only the test's own pointer is left, so
      // every copy of the old entry is gone.
      token_uses_after_retire = token.use_count();
      board.reset();
    });
    // The call is still blocked here, so the join must time out. Releasing the gate any earlier
    // would let a retirement that does wait finish, and the check would prove nothing.
    EXPECT_FALSE(plat_thread_join(retirer, kSecond)) << "returned with a call in progress";
    plat_event_set(gate.release);
    EXPECT_TRUE(plat_thread_join(caller, PLAT_WAIT_FOREVER));
    EXPECT_TRUE(plat_thread_join(retirer, PLAT_WAIT_FOREVER));
    plat_thread_close(caller);
    plat_thread_close(retirer);
    EXPECT_TRUE(call_ok);
    EXPECT_EQ(token_uses_after_retire, 1) << "entry still held after the device was retired";

    char buffer[12] = {};
    // A handle stays tied to the registration it was opened on: it fails even when the name has a
    // new entry, yet can still be closed.
    EXPECT_FALSE(plat_portio_ioctl(handle, 1, buffer, sizeof buffer));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(plat_portio_close(handle));
    plat_portio_handle_t fresh = plat_portio_open(name);
    EXPECT_EQ(fresh != PLAT_PORTIO_CLOSED, how == Retire::Replace);
    if (fresh != PLAT_PORTIO_CLOSED) {
      EXPECT_TRUE(plat_portio_ioctl(fresh, 1, buffer, sizeof buffer));
      plat_portio_close(fresh);
    }
    plat_portio_unregister(name);
  }
}

TEST(PortIoRegistryCalls, ADeviceMayUnregisterItselfFromInsideACall) {
  const std::string name = "\\\\.\\WRTdevSelf";
  int calls = 0;
  ASSERT_TRUE(plat_portio_register(name, [&](std::uint32_t, void*, std::size_t) {
    ++calls;
    plat_portio_unregister(name);  // must not wait for this very call
    return 0u;
  }));
  plat_portio_handle_t handle = plat_portio_open(name);
  char buffer[12] = {};
  EXPECT_TRUE(plat_portio_ioctl(handle, 1, buffer, sizeof buffer));
  // The call that removed the device succeeded; the next one on the same handle fails before
  // reaching the entry, so calls stays at 1.
  EXPECT_FALSE(plat_portio_ioctl(handle, 1, buffer, sizeof buffer));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(plat_portio_open(name), PLAT_PORTIO_CLOSED);
  EXPECT_TRUE(plat_portio_close(handle));
}

TEST(PortIoRegistryCalls, AnOwnerRemovesOnlyItsOwnRegistration) {
  const std::string name = "\\\\.\\WRTdevOwned";
  int first = 0, second = 0;
  auto entry = [](int* hits) {
    return [hits](std::uint32_t, void*, std::size_t) {
      ++*hits;
      return 0u;
    };
  };
  ASSERT_TRUE(plat_portio_register(name, entry(&first), &first));
  // Registering a taken name succeeds and replaces the entry. The last argument marks the owner,
  // here the address of the counter.
  ASSERT_TRUE(plat_portio_register(name, entry(&second), &second));
  plat_portio_unregister(name, &first);  // replaced already: leaves the second in place
  plat_portio_handle_t handle = plat_portio_open(name);
  ASSERT_NE(handle, PLAT_PORTIO_CLOSED);
  char buffer[12] = {};
  EXPECT_TRUE(plat_portio_ioctl(handle, 1, buffer, sizeof buffer));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  plat_portio_unregister(name, &second);
  EXPECT_FALSE(plat_portio_ioctl(handle, 1, buffer, sizeof buffer));
  EXPECT_EQ(plat_portio_open(name), PLAT_PORTIO_CLOSED);
  plat_portio_close(handle);
}

TEST(PortIoRegistryCalls, EmptyNameOrNoEntryIsRefused) {
  EXPECT_FALSE(plat_portio_register("", [](std::uint32_t, void*, std::size_t) { return 0u; }));
  EXPECT_FALSE(plat_portio_register("\\\\.\\WRTdevNone", plat_portio_entry_t()));
  // Shows that the refused registration left no name behind.
  EXPECT_EQ(plat_portio_open("\\\\.\\WRTdevNone"), PLAT_PORTIO_CLOSED);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
}

}  // namespace
