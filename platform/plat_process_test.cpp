/*
 * Checks the command-line splitter and the wildcard matcher against tables of cases, and runs real
 * children through spawn and wait. Each child that starts is waited for before the next one.
 */
#include "platform/plat_process.h"

#include <gtest/gtest.h>

#include "platform/plat_dir.h"
#include "platform/plat_error.h"

TEST(PlatProcess, CommandLinesSplitAsWindowsProgramsSplitThem) {
  // The lines are C++ literals: the case with "a\b c" as its result reaches the splitter as a, two
  // backslashes, then a quoted b c. The pair is halved to one and the quote groups.
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  ", {"prog", "a"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog C:\\dir\\file.txt", {"prog", "C:\\dir\\file.txt"}},
      {"prog \\\"x\\\"", {"prog", "\"x\""}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog \"\"", {"prog", ""}},
      {"prog ;rm -rf x", {"prog", ";rm", "-rf", "x"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plat_split_command_line(c.line), c.args) << c.line;
}

TEST(PlatProcess, SpawnsWithoutAShellAndReadsTheExitStatus) {
  pid_t pid = 0;
  ASSERT_EQ(plat_process_spawn({"sh", "-c", "exit 4"}, false, &pid), PLAT_ERROR_SUCCESS);
  int code = -1;
  ASSERT_TRUE(plat_process_wait(pid, &code));
  EXPECT_EQ(code, 4);
  // The shell replaces $$ with its own process id and so kills itself with signal 9, which the
  // wait reports as 137.
  ASSERT_EQ(plat_process_spawn({"sh", "-c", "kill -9 $$"}, false, &pid), PLAT_ERROR_SUCCESS);
  ASSERT_TRUE(plat_process_wait(pid, &code));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_EQ(plat_process_spawn({"no-such-program-qs"}, false, &pid), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_process_spawn({}, false, &pid), PLAT_ERROR_FILE_NOT_FOUND);
}

// Matching ignores case, "*.*" also takes names without a dot, and "?" needs a character of its
// own, so "r?mp*.dat" refuses "rmp.dat".
TEST(PlatDir, WildcardsFollowTheWindowsRule) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "noext", true},
      {"*.*", ".", true},
      {"*", "a.b", true},
      {"*.txt", "a.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"r?mp*.dat", "RAMP12.dat", true},
      {"r?mp*.dat", "rmp.dat", false},
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}
