/*
 * Checks the token parsers, the console prompts and the file echo for their exact results and
 * exact wording. The parser tests mostly run tables of lines and preload the outputs with stale
 * values, so a missing reset shows up. The parsers remember their position between calls, so tests
 * that pass a null text depend on the order of their calls. Prompts run in a fixture that puts a
 * pipe in place of standard input and, where the printed prompt is checked, a temporary file in
 * place of standard output. Echoed lines are collected by a message capture.
 */
#include "core/tokens.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "tests/support/msg_capture.h"

namespace {

// These two serve both as extreme values and as the "no limit" markers; kMaxInt is also what a
// failed integer parse leaves behind.
constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Token parsers -------------------------------------------------------------------------

struct IntCase {
  const char* line;
  std::int32_t min, max;
  const char* what;
  bool ok;
  std::int32_t value;
  // The whole explanation, compared character by character; empty when the parse succeeds, because
  // the buffer is cleared at entry.
  const char* error;
};

// The cases cover the three wordings of the limits: a range, a lower limit alone and an upper
// limit alone. With neither limit set, the explanation uses the upper wording and prints
// 2147483647. The last case shows that the description is cut to its first 40 characters.
TEST(ParseInt, TokensAndLimitsGiveValueOrExplanation) {
  const IntCase cases[] = {
      {"42", 0, 100, "count", true, 42, ""},
      {"  \t+7\t", 0, 100, nullptr, true, 7, ""},
      {"-2147483648", kMinInt, kMaxInt, nullptr, true, kMinInt, ""},
      {"2147483647", kMinInt, kMaxInt, nullptr, true, kMaxInt, ""},
      {"12x", 0, 100, "count", false, kMaxInt,
       "Extra characters after number.\nExpected 'count' an integer value in the range [0,100]\n"},
      {"", 0, 100, "count", false, kMaxInt,
       "Missing number.\nExpected 'count' an integer value in the range [0,100]\n"},
      {" \t ", 0, 100, "", false, kMaxInt,
       "Missing number.\nExpected an integer value in the range [0,100]\n"},
      {"abc", 0, 100, nullptr, false, kMaxInt,
       "Not a number.\nExpected an integer value in the range [0,100]\n"},
      {"+-7", 0, 100, nullptr, false, kMaxInt,
       "Not a number.\nExpected an integer value in the range [0,100]\n"},
      {"-", 0, 100, nullptr, false, kMaxInt,
       "Not a number.\nExpected an integer value in the range [0,100]\n"},
      {"101", 0, 100, nullptr, false, kMaxInt,
       "Number out of range.\nExpected an integer value in the range [0,100]\n"},
      {"11", kMinInt, 10, "x", false, kMaxInt,
       "Number out of range.\nExpected 'x' an integer value less than or equal to 10\n"},
      {"-1", 0, kMaxInt, "x", false, kMaxInt,
       "Number out of range.\nExpected 'x' an integer value greater than or equal to 0\n"},
      // Numbers that do not fit 32 bits are out of range even without an upper limit.
      {"2147483648", 0, kMaxInt, nullptr, false, kMaxInt,
       "Number out of range.\nExpected an integer value greater than or equal to 0\n"},
      {"99999999999999999999", kMinInt, kMaxInt, nullptr, false, kMaxInt,
       "Number out of range.\nExpected an integer value less than or equal to 2147483647\n"},
      {"-2147483649", kMinInt, kMaxInt, nullptr, false, kMaxInt,
       "Number out of range.\nExpected an integer value less than or equal to 2147483647\n"},
      {"99999999999x", kMinInt, kMaxInt, nullptr, false, kMaxInt,
       "Extra characters after number.\n"
       "Expected an integer value less than or equal to 2147483647\n"},
      {"5", 0, 1, "a description much longer than forty characters, cut", false, kMaxInt,
       "Number out of range.\n"
       "Expected 'a description much longer than forty cha' an integer value in the range "
       "[0,1]\n"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The stale text proves that the buffer is cleared even on success, where no explanation is
    // written.
    char error[U_PARSE_ERROR_SIZE] = "old text";
    std::int32_t value = -99;
    EXPECT_EQ(u_parse_int(c.line, nullptr, c.what, c.min, c.max, nullptr, error, &value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_STREQ(error, c.error);
  }
}

struct DoubleCase {
  const char* line;
  double min, max;
  const char* what;
  bool ok;
  double value;
  const char* error;
};

// The word inf is accepted when there is no upper limit, but 1e999 is out of range even then,
// since it is a finite number too large for a double. NaN is refused as not a number, with or
// without limits.
TEST(ParseDouble, TokensAndLimitsGiveValueOrExplanation) {
  const DoubleCase cases[] = {
      {"2.5", 0, 10, "gain", true, 2.5, ""},
      {"+1e3", -kInf, kInf, nullptr, true, 1000, ""},
      {"-.5", -1, 1, nullptr, true, -0.5, ""},
      {"inf", -kInf, kInf, nullptr, true, kInf, ""},
      {"-0.5", 0, 1, "gain", false, kInf,
       "Number out of range.\nExpected 'gain' a floating point value in the range [0,1]\n"},
      {"3", -kInf, 2.5, nullptr, false, kInf,
       "Number out of range.\nExpected a floating point value less than or equal to 2.5\n"},
      {"-3", 0, kInf, nullptr, false, kInf,
       "Number out of range.\nExpected a floating point value greater than or equal to 0\n"},
      {"inf", 0, 10, nullptr, false, kInf,
       "Number out of range.\nExpected a floating point value in the range [0,10]\n"},
      {"1e999", -kInf, kInf, nullptr, false, kInf,
       "Number out of range.\nExpected a floating point value less than or equal to inf\n"},
      {"nan", -kInf, kInf, nullptr, false, kInf,
       "Not a number.\nExpected a floating point value less than or equal to inf\n"},
      {"nan", 0, 10, nullptr, false, kInf,
       "Not a number.\nExpected a floating point value in the range [0,10]\n"},
      {"1.5e", 0, 10, nullptr, false, kInf,
       "Extra characters after number.\nExpected a floating point value in the range [0,10]\n"},
      {"x1", 0, 10, nullptr, false, kInf,
       "Not a number.\nExpected a floating point value in the range [0,10]\n"},
      {"", 0, 10, nullptr, false, kInf,
       "Missing number.\nExpected a floating point value in the range [0,10]\n"},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.line);
    char error[U_PARSE_ERROR_SIZE] = "old text";
    double value = -99;
    EXPECT_EQ(u_parse_double(c.line, nullptr, c.what, c.min, c.max, nullptr, error, &value), c.ok);
    // Exact comparison works here because 2.5, 1000 and -0.5 have exact binary forms and infinity
    // equals itself.
    EXPECT_EQ(value, c.value);
    EXPECT_STREQ(error, c.error);
  }
}

// The limit of 10 is tested on both sides: ten characters are copied, eleven fail and leave an
// empty buffer instead of a cut token. The name appears here without quotes and followed by a
// comma, unlike in the number parsers.
TEST(ParseString, TokenUpToMaxCharsIsCopied) {
  struct Case {
    const char* line;
    const char* what;
    bool ok;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"abcdefghij", "name", true, "abcdefghij", ""},
      {"  ab  cd", nullptr, true, "ab", ""},
      {"abcdefghijk", "name", false, "",
       "String longer than maximum of 10 characters.\n"
       "Expected name, a string of up to 10 characters\n"},
      {"", nullptr, false, "", "Missing string.\nExpected a string of up to 10 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char error[U_PARSE_ERROR_SIZE] = "old text";
    // Ten characters and the terminator fill these 11 bytes exactly.
    char buffer[11] = "old";
    EXPECT_EQ(u_parse_string(c.line, nullptr, c.what, 10, error, buffer), c.ok);
    EXPECT_STREQ(buffer, c.value);
    EXPECT_STREQ(error, c.error);
  }
}

TEST(ParseString, RefusesAMissingBufferOrTooSmallALimitAtOnce) {
  char error[U_PARSE_ERROR_SIZE] = "old text";
  char buffer[4] = "old";
  // A limit of 1 is below the smallest allowed, 2. The error text is cleared all the same, but the
  // buffer keeps its old content because the refusal comes before it is emptied.
  EXPECT_FALSE(u_parse_string("a", nullptr, nullptr, 1, error, buffer));
  EXPECT_STREQ(error, "");
  EXPECT_STREQ(buffer, "old");
  // The call fails for want of a buffer yet takes up the new line, which is why the next call can
  // pass null and still find the token. The literal outlives both calls, as the remembered
  // position requires.
  EXPECT_FALSE(u_parse_string("a", nullptr, nullptr, 3, error, nullptr));
  // Nothing was consumed: the line is still there for the next parser.
  EXPECT_TRUE(u_parse_string(nullptr, nullptr, nullptr, 3, error, buffer));
  EXPECT_STREQ(buffer, "a");
}

TEST(ParseString, ExplanationNeverRunsPastItsBuffer) {
  // The description is printed whole; the buffer of the documented size bounds it.
  std::string what(400, 'w');
  // Left without a preset on purpose of the check: the parser has to write the terminator itself.
  char error[U_PARSE_ERROR_SIZE];
  char buffer[4];
  EXPECT_FALSE(u_parse_string("", nullptr, what.c_str(), 3, error, buffer));
  // "Missing string.", the line break and "Expected " take 25 characters, so 230 of the 400
  // letters fit before the terminator in the last of the 256 bytes.
  EXPECT_EQ(std::string(error), ("Missing string.\nExpected " + what).substr(0, 255));
}

// One call after another takes the next token, whichever parser took the previous one. The array
// must stay alive until the last call with a null text.
TEST(Parsers, ContinueAlongOneLine) {
  const char line[] = "5 2.5\tname";
  char error[U_PARSE_ERROR_SIZE];
  std::int32_t n = 0;
  double d = 0;
  char name[16];
  // ASSERT stops the test at the first failure, since the later calls would start from a wrong
  // position.
  ASSERT_TRUE(u_parse_int(line, nullptr, "n", 0, 10, nullptr, error, &n));
  ASSERT_TRUE(u_parse_double(nullptr, nullptr, "d", 0, 10, nullptr, error, &d));
  ASSERT_TRUE(u_parse_string(nullptr, nullptr, "name", 15, error, name));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(name, "name");
  // The line is used up by now, so going on reports a missing number instead of starting again at
  // the front.
  EXPECT_FALSE(u_parse_int(nullptr, nullptr, "n", 0, 10, nullptr, error, &n));
  EXPECT_STREQ(error, "Missing number.\nExpected 'n' an integer value in the range [0,10]\n");

  // Own delimiters; an empty field between two of them is skipped.
  const char csv[] = "1,,2;3";
  ASSERT_TRUE(u_parse_int(csv, ",;", nullptr, 0, 10, nullptr, error, &n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(u_parse_int(nullptr, ",;", nullptr, 0, 10, nullptr, error, &n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(u_parse_int(nullptr, ",;", nullptr, 0, 10, nullptr, error, &n));
  EXPECT_EQ(n, 3);
}

// Both 7 and 8 lie within 0 to 10, so the keyword alone decides the result. A mismatch clears the
// error text and leaves the preset in the value, which lets a caller try another keyword without
// an explanation to discard.
TEST(Parsers, KeywordMustMatchTheTokenAndFailsSilently) {
  char error[U_PARSE_ERROR_SIZE] = "old text";
  std::int32_t n = 0;
  double d = 0;
  EXPECT_FALSE(u_parse_int("8", nullptr, "n", 0, 10, "7", error, &n));
  EXPECT_STREQ(error, "");
  EXPECT_EQ(n, kMaxInt);
  // Blanks around the keyword do not count in the comparison: " 7 " matches the token 7.
  EXPECT_TRUE(u_parse_int("7", nullptr, "n", 0, 10, " 7 ", error, &n));
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(u_parse_double("2.5", nullptr, "d", 0, 10, "1.5", error, &d));
  EXPECT_STREQ(error, "");
  EXPECT_TRUE(u_parse_double("1.5", nullptr, "d", 0, 10, "1.5", error, &d));
  EXPECT_EQ(d, 1.5);
}

TEST(Parsers, WithoutAnErrorBufferOrValueTheyFailQuietly) {
  std::int32_t n = 0;
  double d = 0;
  EXPECT_FALSE(u_parse_int("x", nullptr, nullptr, 0, 10, nullptr, nullptr, &n));
  EXPECT_FALSE(u_parse_double("x", nullptr, nullptr, 0, 10, nullptr, nullptr, &d));
  char error[U_PARSE_ERROR_SIZE] = "old text";
  // The token is valid and in range, so the null value pointer is the sole cause of the failure;
  // the error text is cleared but not filled.
  EXPECT_FALSE(u_parse_int("5", nullptr, nullptr, 0, 10, nullptr, error, nullptr));
  EXPECT_STREQ(error, "");
  EXPECT_FALSE(u_parse_double("5", nullptr, nullptr, 0, 10, nullptr, error, nullptr));
}

// ---- Console prompts -----------------------------------------------------------------------

// Standard input comes from a pipe filled with the test's answers; what the prompt prints on
// standard output is captured only while the prompt runs, so test failures still show.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a second descriptor for the real standard input, because feed replaces descriptor 0
    // and TearDown has to put it back.
    saved_in_ = ::dup(0);
    ASSERT_GE(saved_in_, 0);
  }
  void TearDown() override {
    ::dup2(saved_in_, 0);
    ::close(saved_in_);
    // The end-of-file mark and buffered characters belong to the stream, not to the descriptor, so
    // both must be dropped or they would carry over into the next test.
    std::clearerr(stdin);
    __fpurge(stdin);
  }

  // Makes `input` the complete standard input; a later call replaces whatever was not read. The
  // write end is closed after writing, so the reader meets end of input after the last character,
  // or at once when `input` is empty.
  void feed(const std::string& input) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Everything is written before anyone reads, so the input has to fit the pipe's own buffer; a
    // larger one would block here.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    // Without this, an end of input met in an earlier round would stick to the stream and hide the
    // new answers, and unread old characters would come first.
    std::clearerr(stdin);
    __fpurge(stdin);
  }

  // Runs a prompt and answers what it printed.
  std::string shown(const std::function<void()>& prompt) {
    // Sends output that is still pending to the real standard output, so that it does not land in
    // the captured text.
    std::fflush(stdout);
    // mkstemp writes the final name into this array, so it cannot be a literal. The name is
    // unlinked right away, and the file itself goes when its descriptors are closed.
    char name[] = "/tmp/qs-stdout-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    int saved_out = ::dup(1);
    ::dup2(fd, 1);
    prompt();
    // The prompt may still sit in the stream's buffer; it must reach the file before descriptor 1
    // is switched back.
    std::fflush(stdout);
    ::dup2(saved_out, 1);
    ::close(saved_out);
    std::string out;
    char block[1024];
    ssize_t n;
    off_t at = 0;
    // The duplicated descriptors share one file offset, which stands at the end after the prompt
    // has written. pread takes its own offset and so reads from the start.
    while ((n = ::pread(fd, block, sizeof block, at)) > 0) {
      out.append(block, static_cast<std::size_t>(n));
      at += n;
    }
    ::close(fd);
    return out;
  }

  // The real standard input from SetUp to TearDown, -1 before that.
  int saved_in_ = -1;
};

// Upper and lower case both count. An unknown letter, a bare line end (also a carriage return with
// a line feed) and end of input return false and keep the flag.
TEST_F(Console, YesNoTakesTheFirstCharacterOfTheAnswer) {
  struct Case {
    const char* answer;
    int flag_before;
    bool ok;
    int flag_after;
  };
  const Case cases[] = {
      {"Yes\n", 0, true, 1}, {"1\n", 0, true, 1},   {"no\n", 1, true, 0},
      {"N\n", 1, true, 0},   {"0\n", 1, true, 0},   {"maybe\n", 1, false, 1},
      {"\n", 1, false, 1},   {"\r\n", 0, false, 0}, {"", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    feed(c.answer);
    int flag = c.flag_before;
    bool ok = false;
    std::string out = shown([&] { ok = u_prompt_yes_no("Again [%c]? ", &flag); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(flag, c.flag_after);
    // The prompt must show the flag as it was before the answer: 1 as y, 0 as n.
    EXPECT_EQ(out, c.flag_before ? "Again [y]? " : "Again [n]? ");
  }
}

// The calls consume the ten fed lines strictly in order, one line per call whether it succeeds or
// not, so adding or removing a call shifts the answers of those after it.
TEST_F(Console, NumberPromptsReadTheNumberAtTheStartOfTheLine) {
  feed("2.5\nabc\n7 apples\n\n-2\n12x\n99999999999\n1.5\n70000\n-2\n");
  double d = 1;
  std::int32_t i = 3;
  std::int16_t s = 4;
  float f = 0.25f;
  bool ok = false;
  EXPECT_EQ(shown([&] { ok = u_prompt_double("Gain [%g]: ", &d); }), "Gain [1]: ");
  EXPECT_TRUE(ok);
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(u_prompt_double(nullptr, &d));  // abc
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(shown([&] { ok = u_prompt_int("Count [%d]: ", &i); }), "Count [3]: ");
  EXPECT_TRUE(ok);  // 7 apples
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(u_prompt_int(nullptr, &i));  // empty line
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(u_prompt_int(nullptr, &i));
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(u_prompt_int(nullptr, &i));  // 12x: the number at the start counts
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(u_prompt_int(nullptr, &i));  // does not fit 32 bits
  EXPECT_EQ(i, 12);
  EXPECT_EQ(shown([&] { ok = u_prompt_float("Level [%.2f]: ", &f); }), "Level [0.25]: ");
  EXPECT_TRUE(ok);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(shown([&] { ok = u_prompt_short("Port [%d]: ", &s); }), "Port [4]: ");
  EXPECT_TRUE(ok);
  // 70000 is 65536 + 4464, so the low 16 bits give 4464.
  EXPECT_EQ(s, static_cast<std::int16_t>(70000 & 0xFFFF));
  EXPECT_TRUE(u_prompt_short(nullptr, &s));
  EXPECT_EQ(s, -2);
  EXPECT_FALSE(u_prompt_double(nullptr, &d));  // end of input
  EXPECT_EQ(d, 2.5);
}

// The text nan does convert to a double, so the prompt has to reject it separately and keep the
// old value.
TEST_F(Console, NotANumberIsRefused) {
  feed("nan\n");
  double d = 1;
  EXPECT_FALSE(u_prompt_double(nullptr, &d));
  EXPECT_EQ(d, 1);
}

TEST_F(Console, AnOverlongLineDoesNotAnswerTheNextPrompt) {
  // This line has 701 characters; the prompt takes 511 and must drop the other 190. Left in the
  // stream, they would answer the second prompt in place of the 5.
  feed("1" + std::string(700, 'x') + "\n5\n");
  std::int32_t i = 0;
  EXPECT_TRUE(u_prompt_int(nullptr, &i));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(u_prompt_int(nullptr, &i));
  EXPECT_EQ(i, 5);
}

// Seven characters and the terminator fill the buffer of 8, so the first answer is cut after the
// blank. A carriage return before the line feed is removed as well.
TEST_F(Console, StringPromptAlwaysTerminatesItsCopy) {
  feed("longer than eight\nab\r\n\n");
  char buffer[8] = "abc";
  bool ok = false;
  EXPECT_EQ(shown([&] { ok = u_prompt_string("Name [%s]: ", buffer, sizeof buffer); }),
            "Name [abc]: ");
  EXPECT_TRUE(ok);
  EXPECT_STREQ(buffer, "longer ");
  EXPECT_TRUE(u_prompt_string(nullptr, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "ab");
  EXPECT_FALSE(u_prompt_string(nullptr, buffer, sizeof buffer));  // empty line
  EXPECT_STREQ(buffer, "ab");
  EXPECT_FALSE(u_prompt_string(nullptr, buffer, sizeof buffer));  // end of input
  EXPECT_STREQ(buffer, "ab");
}

// ---- Echo ----------------------------------------------------------------------------------

TEST(EchoFile, PrintsEveryTerminatedLineWithThePrefix) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string content;
    const char* prefix;
    const char* printed;
  };
  // Only lines that end in a line feed are printed, with the carriage return removed. The overlong
  // line stops the echo, so the b after it does not appear either; a null prefix prints like an
  // empty one.
  const Case cases[] = {
      {"unterminated last line", "a\nb\r\nc", "> ", "> a\n> b\n"},
      {"no prefix", "a\n\nb\n", nullptr, "a\n\nb\n"},
      {"overlong line ends the echo", "a\n" + std::string(600, 'x') + "\nb\n", "", "a\n"},
      {"empty file", "", "> ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = tmp.write("settings.ini", c.content);
    // A new capture in each round keeps the output of one case out of the next.
    MsgCapture msgs;
    u_echo_file(path.c_str(), c.prefix);
    EXPECT_EQ(msgs.text(), c.printed);
  }
  // Tries a file name with bytes outside ASCII, passed through u_wide_path_make.
  auto path = tmp.write("\xc3\xa9.ini", "wide\n");
  MsgCapture msgs;
  u_echo_file(u_wide_path_make(path.string()).data(), "");
  // take also empties the capture, so the next comparison sees nothing but the message about the
  // missing file.
  EXPECT_EQ(msgs.take(), "wide\n");
  u_echo_file((tmp / "missing.ini").c_str(), "");
  EXPECT_EQ(msgs.take(), "Cannot read file " + (tmp / "missing.ini").string() + "\n");
}

}  // namespace
