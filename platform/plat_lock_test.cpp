/*
 * Checks lock file placement, contention between two handles and the refusal of unsuitable files.
 * Tests that open locks point XDG_RUNTIME_DIR at a temporary folder, so they leave the user's real
 * lock files alone.
 */
#include "platform/plat_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

TEST(PlatLock, LockFileLiesInTheRuntimeDirectoryElseInTmpPerUser) {
  {
    // The folder need not exist, as only the path text is built.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(plat_lock_path("VORNQVCAL"), "/run/user/7/VORNQVCAL.lock");
    EXPECT_EQ(plat_lock_path("a/b"), "");
    EXPECT_EQ(plat_lock_path(""), "");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(plat_lock_path("VORNQVCAL"), "/tmp/VORNQVCAL-" + std::to_string(::getuid()) + ".lock");
}

TEST(PlatLock, SecondHandleWaitsOutItsTimeOnThePlatformClock) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  // Lets the half-second wait below pass without real waiting.
  plat_clock_use_virtual(true);
  // Each open gets its own open file, so flock treats the two handles as rivals although they
  // share a process.
  plat_lock_t first = plat_lock_open("QsTestLock");
  plat_lock_t second = plat_lock_open("QsTestLock");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(plat_lock_acquire(first, 0));
  EXPECT_TRUE(plat_lock_acquire(first, 0));  // already held
  std::int64_t t0 = plat_monotonic_ns();
  EXPECT_FALSE(plat_lock_acquire(second, 500'000'000));
  EXPECT_EQ(plat_last_error(), PLAT_WAIT_TIMEOUT);
  // Exact equality holds because virtual time moves only by the sleeps: 50 steps of 10 ms.
  EXPECT_EQ(plat_monotonic_ns() - t0, 500'000'000);
  EXPECT_FALSE(plat_lock_held(second));
  plat_lock_release(first);
  EXPECT_TRUE(plat_lock_acquire(second, 0));
  plat_lock_close(second);
  plat_lock_close(first);
  plat_clock_use_virtual(false);
  // The file stays, with only the owner allowed in.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "QsTestLock.lock").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatLock, ALinkInPlaceOfTheLockFileIsRefused) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  std::filesystem::create_symlink(dir / "target", dir / "Linked.lock");
  EXPECT_EQ(plat_lock_open("Linked"), nullptr);
  // The link dangles, so an open that followed it would have created the target.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  // A directory cannot be opened for writing, so this fails at open, before the file type check.
  std::filesystem::create_directory(dir / "Dir.lock");
  EXPECT_EQ(plat_lock_open("Dir"), nullptr);
}
