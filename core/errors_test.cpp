/*
 * Checks the error names, message callbacks, path tests and string helpers by calling them
 * directly and comparing exact texts and counts. Output sent through msg_callback is read back
 * from a MsgCapture, or from a child's stderr in the exit test. Tests that change process-wide
 * state, the callback or the current folder, put it back themselves. The trimming and comparing
 * tests run over tables of cases, so a new case needs just one more row.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/msg_capture.h"

TEST(ErrName, NamesZeroTheTableAndOutOfRangeCodes) {
  EXPECT_STREQ(err_name(0), "NO_ERROR");
  EXPECT_STREQ(err_name(1), "ERR_AC_CANT_AGC");
  EXPECT_STREQ(err_name(308), "ERR_TALLSHIP_ABORTED");
  EXPECT_STREQ(err_name(462), "ERR_ZOOM_TIMEOUT");
  // 462 is the last code with a name; 463 is the index of the table's closing null, which must be
  // refused before it reaches the formatter.
  EXPECT_STREQ(err_name(463), "invalid error number 463");
  EXPECT_STREQ(err_name(-1), "invalid error number -1");
  EXPECT_STREQ(err_name_text(ERR_CANT_OPEN_FILE), "ERR_CANT_OPEN_FILE");
  // Pins the numbers themselves, since inserting a name into the list earlier would shift the
  // codes after it.
  EXPECT_EQ(ERR_CANT_WRITE_FILE, 125);
  EXPECT_EQ(ERR_CORRUPT_DATA_FILE, 134);
}

TEST(ErrName, TableHasEmptyFirstEntryAndNullEnd) {
  EXPECT_STREQ(err_name_table[0], "");
  EXPECT_EQ(err_name_table[463], nullptr);
  for (int i = 1; i <= 462; ++i) ASSERT_NE(err_name_table[i], nullptr) << i;
}

TEST(ErrName, TwoCallsInOneArgumentListShareTheBuffer) {
  const char* a = err_name(1);
  const char* b = err_name(2);
  // Both pointers are the same thread's buffer, so the second call has overwritten the first name;
  // a caller needing two names must copy one.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "ERR_AC_CANT_CALIBRATE");
}

TEST(ErrReport, PrintsNameAndNewlineExceptForZero) {
  MsgCapture cap;
  err_report(0);
  err_report(ERR_NO_MEM);
  EXPECT_EQ(cap.text(), "ERR_NO_MEM\n");
}

TEST(ErrFatalDeathTest, ExitsWithStatusOne) {
  // The call runs in a child process, and the pattern is matched against its stderr.
  EXPECT_EXIT(err_fatal(ERR_IO), testing::ExitedWithCode(1), "ERR_IO");
  // Runs in the test process itself: if code zero ended the program, the whole run would stop
  // here.
  err_fatal(0);
}

TEST(MsgStream, FollowsTheInstalledCallback) {
  // The callback is global, so the old one is kept and restored for the tests that follow.
  msg_callback_t saved = msg_callback;
  msg_callback = msg_stdout;
  EXPECT_EQ(msg_stream(), stdout);
  msg_callback = msg_stderr;
  EXPECT_EQ(msg_stream(), stderr);
  msg_callback = msg_none;
  EXPECT_EQ(msg_stream(), nullptr);
  msg_callback = saved;
  EXPECT_EQ(msg_aux_callback, msg_none);
}

TEST(MsgTimestamped, PrefixesLocalTimeAndCutsAt511) {
  MsgCapture cap;
  std::string long_text(600, 'x');
  // A message function of the callback type, answering what it printed.
  msg_callback_t timestamped = msg_timestamped;
  int printed = timestamped("%s", long_text.c_str());
  std::string out = cap.text();
  // "YYYY-MM-DD HH:MM:SS " then the first 511 characters.
  ASSERT_EQ(out.size(), 20u + 511u);
  // The count is the sum of both callback calls, the time with its space and then the cut text.
  EXPECT_EQ(printed, 20 + 511);
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out[19], ' ');
  EXPECT_EQ(out.substr(20), std::string(511, 'x'));
}

TEST(SystemErrorText, CutsToOneLineOrNamesUnknownCode) {
  char buffer[512];
  u_system_error_text(2, buffer);
  EXPECT_STREQ(buffer, "The system cannot find the file specified.");
  u_system_error_text(0x1234ABCD, buffer);
  EXPECT_STREQ(buffer, "System error code 0x1234ABCD");
  MsgCapture cap;
  u_print_system_error(5);
  EXPECT_EQ(cap.text(), "Access is denied.\n");
}

TEST(FileExists, OnlyRegularFilesNarrowOrWide) {
  TempDir dir;
  auto file = dir.write("a file \xC3\xA9.txt", "x");
  EXPECT_TRUE(u_file_exists(file.c_str()));
  EXPECT_TRUE(u_file_exists_narrow(file.c_str()));
  EXPECT_FALSE(u_file_exists(dir.path().c_str()));
  EXPECT_FALSE(u_file_exists((dir / "missing").c_str()));
  EXPECT_FALSE(u_file_exists(nullptr));
  EXPECT_FALSE(u_file_exists(""));
  // The path exists but names a character device, so existence alone is not enough.
  EXPECT_FALSE(u_file_exists("/dev/null"));
  std::string wide = u_wide_path_make(file.string());
  EXPECT_TRUE(u_wide_path_is_wide(wide.data()));
  EXPECT_TRUE(u_file_exists(wide.data()));
  std::string wide_dir = u_wide_path_make(dir.path().string());
  // The conversion succeeds here; the answer is false because the path names a folder.
  EXPECT_FALSE(u_file_exists(wide_dir.data()));
}

TEST(FileExists, NarrowTestNeverReadsMarkBytesAsWide) {
  TempDir dir;
  // In either byte order these two bytes match the mark, so u_file_exists would take this name as
  // wide.
  std::string name = "\xFF\xFE" "x";
  auto file = dir.write(name, "x");
  // A relative name beginning with the mark bytes is a narrow name for the narrow test.
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  // The name has to be passed relative, because an absolute path starts with a slash and the mark
  // bytes would no longer come first.
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(u_file_exists_narrow(name.c_str()));
  std::filesystem::current_path(cwd, ec);
  EXPECT_TRUE(u_file_exists_narrow(file.c_str()));
}

// One row of the trimming table: the input, the text left in the buffer and the number of
// characters taken away.
struct TrimCase {
  const char* in;
  const char* out;
  int removed;
};

TEST(Strtrim, RemovesBlanksTabsAndLineFeedsAtBothEnds) {
  const TrimCase cases[] = {
      {"\t abc \n", "abc", 4},
      {"    ", "", 4},
      {"", "", 0},
      {"abc\r\n", "abc\r", 1},
      {"a b", "a b", 0},
  };
  for (const auto& c : cases) {
    // The function edits its argument, so each literal is copied first; a new case must fit these
    // 32 bytes with its terminator.
    char buffer[32];
    std::strcpy(buffer, c.in);
    EXPECT_EQ(u_strtrim(buffer), c.removed) << c.in;
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

TEST(Strsqueeze, KeepsQuotedWhiteSpaceAndTheQuotes) {
  char buffer[64];
  std::strcpy(buffer, "one two \"three four\" five");
  // The three blanks outside the quotes go; the one between "three" and "four" stays and is not
  // counted.
  EXPECT_EQ(u_strsqueeze(buffer), 3);
  EXPECT_STREQ(buffer, "onetwo\"three four\"five");
  std::strcpy(buffer, "a \t\r\n\v\fb");
  EXPECT_EQ(u_strsqueeze(buffer), 6);
  EXPECT_STREQ(buffer, "ab");
}

struct CmpCase {
  const char* a;
  const char* b;
  int result;
};

TEST(Strxcmp, IgnoresCaseBlanksAndColonsOfTheFirstText) {
  const CmpCase cases[] = {
      {"Camera: Type", "camera type", 0},
      {"CameraType", "camera type", 0},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"ab", "abc", -1},
      {"a\x80", "a\x7f", 1},  // unsigned byte order
      {"a:b", "a:b", 1},      // the second text keeps its colon
      {"\"a b\"", "\"A B\"", 0},
      {"\"a b\"", "\"ab\"", -1},
      {"", "", 0},
  };
  // In "a:b" against "a:b" the first side drops its colon, so B (66) meets the colon (58) and the
  // answer is 1. In the last quoted pair a space (32) meets B, giving -1.
  for (const auto& c : cases) EXPECT_EQ(strxcmp(c.a, c.b), c.result) << c.a << " | " << c.b;
}

TEST(Pow, RepeatedSquaringForEveryExponent) {
  // Computed as 1 / 2^3.
  EXPECT_DOUBLE_EQ(u_pow(2.0, -3), 0.125);
  EXPECT_DOUBLE_EQ(u_pow(0.0, 0), 1.0);
  EXPECT_DOUBLE_EQ(u_pow(3.0, 5), 243.0);
  EXPECT_DOUBLE_EQ(u_pow(-2.0, 3), -8.0);
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int
  // literal. Base 1 keeps the result exact while the loop runs through all 32 bits.
  EXPECT_DOUBLE_EQ(u_pow(1.0, -2147483647 - 1), 1.0);
  EXPECT_DOUBLE_EQ(u_ipow(10.0, 2), 100.0);
}
