/*
 * Checks the identity layer against direct system calls, then against its overrides. Each test
 * first reads a real or default value, installs a replacement, and removes it again, because
 * overrides and the fake priority class persist between calls and would otherwise reach later
 * tests.
 */
#include "platform/plat_identity.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

TEST(PlatIdentity, RealValuesComeFromTheSystem) {
  char exe[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(plat_program_path(), std::string(exe, static_cast<std::size_t>(n)));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name;
  ASSERT_TRUE(plat_computer_name(&name, 3));
  EXPECT_EQ(name, std::string(host).substr(0, 3));
}

TEST(PlatIdentity, OverridesReplaceOrFailEachItemUntilCleared) {
  std::string real = plat_program_path();
  plat_identity_override(PLAT_ID_PROGRAM_PATH, "/opt/qs/bin/host");
  plat_identity_override(PLAT_ID_COMPUTER_NAME, "LAB7-MEASUREMENT-STATION");
  // A null override does not restore the real value; it makes the lookup fail, as the check on
  // plat_user_name below shows.
  plat_identity_override(PLAT_ID_USER_NAME, nullptr);
  std::string name;
  EXPECT_EQ(plat_program_path(), "/opt/qs/bin/host");
  ASSERT_TRUE(plat_computer_name(&name, 15));
  // The limit of 15 cuts the 24-character name after "LAB7-" (5) plus "MEASUREMEN" (10).
  EXPECT_EQ(name, "LAB7-MEASUREMEN");
  EXPECT_FALSE(plat_user_name(&name));
  plat_identity_clear_overrides();
  EXPECT_EQ(plat_program_path(), real);
}

TEST(PlatIdentity, OsVersionIsNt10UntilOverriddenOrMadeUnreadable) {
  plat_os_version_t v{};
  ASSERT_TRUE(plat_os_version(&v));
  EXPECT_TRUE(v.nt);
  EXPECT_EQ(v.major, 10);
  EXPECT_EQ(v.minor, 0);
  plat_os_version_t nt4{true, 4, 0};
  plat_os_version_override(&nt4);
  ASSERT_TRUE(plat_os_version(&v));
  EXPECT_EQ(v.major, 4);
  // Null here means an unreadable version; only the clear call brings back 10.0.
  plat_os_version_override(nullptr);
  EXPECT_FALSE(plat_os_version(&v));
  plat_os_version_clear_override();
  ASSERT_TRUE(plat_os_version(&v));
  EXPECT_EQ(v.major, 10);
}

TEST(PlatIdentity, PriorityClassReadsTheNiceValueAndTheFakeKeepsItsOwn) {
  // getpriority may validly return -1, so only errno, cleared beforehand, tells an error from a
  // nice value.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The first matching limit wins: nice -7 gives ABOVE_NORMAL, 0 gives NORMAL and 1 already gives
  // BELOW_NORMAL.
  int expected = nice <= -20   ? PLAT_PRIORITY_REALTIME
                 : nice <= -10 ? PLAT_PRIORITY_HIGH
                 : nice <= -5  ? PLAT_PRIORITY_ABOVE_NORMAL
                 : nice <= 0   ? PLAT_PRIORITY_NORMAL
                 : nice <= 10  ? PLAT_PRIORITY_BELOW_NORMAL
                               : PLAT_PRIORITY_IDLE;
  EXPECT_EQ(plat_priority_class_get(), expected);
  EXPECT_FALSE(plat_priority_class_set(12345));  // not a class

  plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
  EXPECT_TRUE(plat_priority_class_set(PLAT_PRIORITY_REALTIME));
  EXPECT_EQ(plat_priority_class_get(), PLAT_PRIORITY_REALTIME);
  // The plat_sim_ calls answer from the fake too while it is on.
  EXPECT_EQ(plat_sim_priority_class_set(PLAT_PRIORITY_IDLE), 1);
  EXPECT_EQ(plat_sim_priority_class_get(), PLAT_PRIORITY_IDLE);
  plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
  // The real process was never touched.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice);
}
