// Test helpers for checks that must run in a child process: ones that change process-wide
// limits or identities for good (a file-size limit, an ordinary user's rights).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Runs body (a callable answering a text of mismatches, empty when all is well) in a forked
// child; the child prints the mismatches and the test fails when there are any.
#define EXPECT_IN_CHILD(body)             \
  EXPECT_EXIT(                            \
      {                                   \
        std::string why_ = (body)();      \
        std::fputs(why_.c_str(), stderr); \
        std::fflush(stderr);              \
        ::_exit(why_.empty() ? 0 : 1);    \
      },                                  \
      ::testing::ExitedWithCode(0), "")

// Permission checks bind root only without its override: a child gives it up for good and
// runs on as the unprivileged "nobody" (ends the child with status 2 when it cannot).
inline void become_unprivileged() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
}
