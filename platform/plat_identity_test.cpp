#include "platform/plat_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

TEST(PlatIdentity, RealValuesComeFromTheSystem) {
  char exe[PATH_MAX];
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
  plat_identity_override(PLAT_ID_USER_NAME, nullptr);
  std::string name;
  EXPECT_EQ(plat_program_path(), "/opt/qs/bin/host");
  ASSERT_TRUE(plat_computer_name(&name, 15));
  EXPECT_EQ(name, "LAB7-MEASUREMEN");
  EXPECT_FALSE(plat_user_name(&name));
  plat_identity_clear_overrides();
  EXPECT_EQ(plat_program_path(), real);
}
