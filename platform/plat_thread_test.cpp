/*
 * Runs bodies on real threads and checks what their handles report before and after they end.
 * Where a body must surely still be running, it waits on an event the test has yet to set, so no
 * answer hangs on scheduling. What a body leaves behind is read after a join or, once its handle
 * is closed, through a second event.
 */
#include "platform/plat_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/plat_error.h"
#include "platform/plat_event.h"

namespace {

TEST(PlatThread, RunsTheBodyAndJoins) {
  std::atomic<int> ran{0};
  plat_thread_t t = plat_thread_start([&ran] { ran = 7; });
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
  EXPECT_EQ(ran.load(), 7);
  EXPECT_TRUE(plat_thread_join(t, 0));  // joining again is harmless
  plat_thread_close(t);
}

TEST(PlatThread, ClosingARunningThreadLetsItFinishAlone) {
  plat_event_t go = plat_event_create(true, false);
  plat_event_t done = plat_event_create(true, false);
  plat_thread_t t = plat_thread_start([go, done] {
    plat_event_wait(go, PLAT_WAIT_FOREVER);
    plat_event_set(done);
  });
  // The body cannot get past go yet, so these 10 ms (10 * 1000000 ns) must run out.
  EXPECT_FALSE(plat_thread_join(t, 10 * 1000000));
  plat_thread_close(t);
  // Set only after the handle is gone, so done can come only from the detached thread.
  plat_event_set(go);
  EXPECT_EQ(plat_event_wait(done, PLAT_WAIT_FOREVER), 0);
  plat_event_close(go);
  plat_event_close(done);
}

TEST(PlatThread, ExitCodeIsTheBodysResultOnceItHasEnded) {
  plat_event_t go = plat_event_create(true, false);
  plat_thread_t t = plat_thread_start_code([go] {
    plat_event_wait(go, PLAT_WAIT_FOREVER);
    return 242;
  });
  ASSERT_NE(t, nullptr);
  int code = -1;
  EXPECT_FALSE(plat_thread_exit_code(t, &code));  // still running
  EXPECT_EQ(code, -1);
  plat_event_set(go);
  EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_exit_code(t, &code));
  EXPECT_EQ(code, 242);
  plat_thread_close(t);
  plat_event_close(go);

  plat_thread_t plain = plat_thread_start([] {});
  EXPECT_TRUE(plat_thread_join(plain, PLAT_WAIT_FOREVER));
  // code still holds 242 from above, so reading 0 shows that it was written.
  EXPECT_TRUE(plat_thread_exit_code(plain, &code));
  EXPECT_EQ(code, 0);
  plat_thread_close(plain);
  EXPECT_FALSE(plat_thread_exit_code(nullptr, &code));
}

TEST(PlatThread, EmptyBodyIsRefused) {
  // Calling an empty std::function would throw, so the start itself has to answer null.
  EXPECT_EQ(plat_thread_start_code(std::function<int()>()), nullptr);
  EXPECT_EQ(plat_thread_start(std::function<void()>()), nullptr);
  EXPECT_FALSE(plat_thread_join(nullptr, 0));
}

}  // namespace

TEST(PlatThread, TestSwitchFailsOnlyTheNextStart) {
  plat_thread_fail_next_start_for_test();
  // A plain bool is enough: the join orders the body's write before the read at the end.
  bool ran = false;
  EXPECT_EQ(plat_thread_start([&] { ran = true; }), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_NOT_ENOUGH_MEMORY);
  plat_thread_t t = plat_thread_start([&] { ran = true; });
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
  plat_thread_close(t);
  EXPECT_TRUE(ran);
}
