/*
 * Checks the calibration reader from the bottom up: cutting words, looking up keywords,
 * classifying characters, reading numbers, printing messages, the statement table, and last whole
 * reads through sb_readCal. The lower tests mostly run tables of cases through a TextStream and
 * compare the result, the code, the captured messages and in places the unread rest. The fixtures
 * work on global records, CalFile on sysInfo[0] and OneStatement on sysInfo[1], and put them back
 * afterwards. The reporter's count, path and statement are global too, so a test that calls a
 * reader directly and expects messages clears them with reset_reporter, while sb_readCal resets
 * them itself.
 */
#include "calibration/cal_syntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "calibration/cal_statements.h"
#include "calibration/sys_info.h"
#include "core/os_helpers_testing.h"
#include "core/paths_test_hooks.h"
#include "platform/plat_identity.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// A stream over a text, closed at the end of the scope.
struct TextStream {
  sb_stream_t* s = nullptr;
  // EXPECT is used because the fatal ASSERT macros contain a return statement, which a constructor
  // does not allow.
  explicit TextStream(const char* text) { EXPECT_EQ(sb_stream_open_text(text, &s), 0); }
  ~TextStream() { sb_stream_close(&s); }
  // What is left unread.
  std::string rest() const { return std::string(s->data + s->pos, s->size - s->pos); }
};

// Each reader runs with a fresh reporter header, as at the start of a read.
void reset_reporter() {
  // A count of 0 makes the next message print the header again, and with both names null that
  // header is the plain "Error(s) reading system calibration info:".
  sb_err_count = 0;
  sb_set_err_path(nullptr);
  sb_set_err_statement(nullptr);
}

// ---- Words -----------------------------------------------------------------------------------

struct WordStep {
  // Not owned: it points to a literal or into k81, both of which outlive the table.
  const char* word;  // null: no word
  err_code_t err;
};

// The steps are successive calls on one stream, so each starts where the one before it stopped.
struct WordCase {
  const char* name;
  std::string input;
  std::vector<WordStep> steps;
};

// As long as the longest word, SB_WORD_MAX. It must stay defined above kWordCases, which stores
// its c_str() during initialization; objects of one source file are initialized in the order of
// their definitions.
const std::string k81(81, 'w');

// Comma, colon and brackets are words of their own only where a word starts: "[12,3]" gives "["
// and then "12,3]". A double quote ends a plain word and opens the next one, so ab"cd" gives ab
// and cd. Line feed and '#' stay in the stream, which is why asking again gives ERR_EOL again.
const WordCase kWordCases[] = {
    {"plain words and blanks", " ab\tcd  ", {{"ab", 0}, {"cd", 0}, {nullptr, ERR_EOF}}},
    {"quoted word keeps blanks, case and '#'",
     "\"My Instr # 2\" x",
     {{"My Instr # 2", 0}, {"x", 0}}},
    {"81 characters are one word", k81 + " z", {{k81.c_str(), 0}, {"z", 0}}},
    {"an 82nd character starts the next word", k81 + "yz", {{k81.c_str(), 0}, {"yz", 0}}},
    {"carriage return dropped inside a word", "ab\rc d", {{"abc", 0}, {"d", 0}}},
    {"CR LF reads as a line end", "ab\r\ncd", {{"ab", 0}, {nullptr, ERR_EOL}}},
    {"one-character words", ",:[] ", {{",", 0}, {":", 0}, {"[", 0}, {"]", 0}}},
    {"bracket only alone", "[12,3]", {{"[", 0}, {"12,3]", 0}}},
    {"'#' ends the line and stays", "ab # c", {{"ab", 0}, {nullptr, ERR_EOL}, {nullptr, ERR_EOL}}},
    {"'#' inside a word is part of it", "ab#cd", {{"ab#cd", 0}}},
    {"line feed is put back", "ab\ncd", {{"ab", 0}, {nullptr, ERR_EOL}, {nullptr, ERR_EOL}}},
    {"a double quote ends a plain word", "ab\"cd\"", {{"ab", 0}, {"cd", 0}, {nullptr, ERR_EOF}}},
    {"end of file inside a quote", "\"abc", {{nullptr, ERR_EOF}}},
    {"line end inside a quote", "\"ab\ncd\"", {{nullptr, ERR_EOL}}},
    {"end of file ends a plain word", "abc", {{"abc", 0}, {nullptr, ERR_EOF}}},
    {"empty text", "", {{nullptr, ERR_EOF}}},
};

TEST(SbGetWord, CutsTextIntoWords) {
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.name);
    TextStream ts(c.input.c_str());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Fresh for each step, since a code left from the step before would make the reader return
      // without reading.
      err_code_t err = 0;
      char* word = sb_get_word(ts.s, &err);
      EXPECT_EQ(err, c.steps[i].err);
      if (c.steps[i].word == nullptr) {
        EXPECT_EQ(word, nullptr);
      } else {
        ASSERT_NE(word, nullptr);
        EXPECT_STREQ(word, c.steps[i].word);
      }
      // Also reached with a null word, after the steps that expect none.
      sb_free_word(&word);
    }
  }
}

// The unread rest is compared as well, to show that a set code stops the reader before it takes a
// single character.
TEST(SbGetWord, DoesNothingOnceTheStatementFailed) {
  TextStream ts("abc");
  err_code_t err = ERR_SB_CALFILE_SYNTAX;
  EXPECT_EQ(sb_get_word(ts.s, &err), nullptr);
  EXPECT_EQ(err, ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(ts.rest(), "abc");
}

TEST(SbGetWord, WordsGoThroughTheAllocatorHooks) {
  // Declared outside the inner block so that the stream is closed while the hooks still count; its
  // buffer comes from the same allocator and would otherwise still be live at the final check.
  CountingHooks hooks;
  {
    TextStream ts("abc");
    err_code_t err = 0;
    char* word = sb_get_word(ts.s, &err);
    EXPECT_GT(hooks.live(), 0u);
    sb_free_word(&word);
  }
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

// ---- Keywords --------------------------------------------------------------------------------

TEST(SbKeywordTable, HoldsEveryEnumerationKeywordOfTheSystemRecord) {
  const sys_enum_table_t* tables[] = {
      &sys_type_table,         &instr_bd_type_table,  &camera_type_table,
      &light_type_table,       &fg_type_table,        &pos_instr_type_table,
      &temp_sensor_type_table, &llc_instr_type_table, &camera_align_table,
  };
  for (const sys_enum_table_t* t : tables) {
    for (int i = 0; i < t->nKeywords; ++i) {
      SCOPED_TRACE(t->keywords[i].keyword);
      TextStream ts(t->keywords[i].keyword);
      err_code_t err = 0;
      // The keyword tokens run from 0 up to, but not including, SB_TOK_EOF, so one comparison
      // rules out the end-of-file, end-of-line, failed and unknown tokens together.
      EXPECT_LT(sb_get_keyword(ts.s, &err), SB_TOK_EOF);
      EXPECT_EQ(err, 0);
    }
    // The name of each value that a keyword selects is itself a keyword.
    for (int v = 0; v < t->nNames; ++v) {
      // A value may have a name but no keyword that selects it; such a name need not be in the
      // table.
      if (sys_enum_keyword(*t, v) == nullptr) continue;
      std::string low = t->names[v];
      // The character goes to tolower as an unsigned char because a negative argument other than
      // EOF is undefined.
      std::transform(low.begin(), low.end(), low.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      SCOPED_TRACE(low);
      TextStream ts(low.c_str());
      err_code_t err = 0;
      EXPECT_LT(sb_get_keyword(ts.s, &err), SB_TOK_EOF);
    }
  }
}

// The set drops duplicates: 236 rows less the two synonym pairs leave 234 tokens, the value of
// SB_TOK_EOF. A new token without a row, or a row with a token already used, breaks this equality.
// The spellings expected for the pairs follow from the byte order of the table: "config" sorts
// before "configuration", and '_' before 'k' puts "vantavg_k0" before "vantavgk0".
TEST(SbKeywordTable, EveryTokenHasAKeywordAndSynonymsShareOne) {
  std::set<int> tokens;
  for (const sb_keyword_t& row : sb_keyword_table) tokens.insert(row.token);
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(SB_TOK_EOF));  // 234 keyword tokens
  EXPECT_STREQ(sb_token_keyword(SB_TOK_CONFIG), "config");
  EXPECT_STREQ(sb_token_keyword(SB_TOK_VANTAVG_K0), "vantavg_k0");
  EXPECT_EQ(sb_token_keyword(SB_TOK_EOL), nullptr);
}

struct KeywordCase {
  const char* input;
  sb_token_t token;
  err_code_t err;
  // The whole captured text, header included, unlike the message fields of the number cases.
  const char* messages;
};

// Case is ignored in the lookup but kept in the message, so BoGus is reported as typed. The whole
// word must match: "zoomx" is not taken for "zoom". Quotes do not stop a word from being a
// keyword. An empty line, a comment or the end of the text is no error here and leaves the code 0.
const KeywordCase kKeywordCases[] = {
    {"InStrNaMe x", SB_TOK_INSTRNAME, 0, ""},
    {"Configuration", SB_TOK_CONFIG, 0, ""},
    {"config", SB_TOK_CONFIG, 0, ""},
    {"VANTAvgK0", SB_TOK_VANTAVG_K0, 0, ""},
    {",", SB_TOK_COMMA, 0, ""},
    {"]", SB_TOK_RBRACKET, 0, ""},
    {"zoom", SB_TOK_ZOOM, 0, ""},
    {"  \n", SB_TOK_EOL, 0, ""},
    {"# comment", SB_TOK_EOL, 0, ""},
    {"", SB_TOK_EOF, 0, ""},
    {"\"zoom\"", SB_TOK_ZOOM, 0, ""},
    {"BoGus 1", SB_TOK_UNKNOWN, ERR_SB_CALFILE_SYNTAX,
     "Error(s) reading system calibration info:\nUnrecognized token \"BoGus\"\n"},
    {"zoomx", SB_TOK_UNKNOWN, ERR_SB_CALFILE_SYNTAX,
     "Error(s) reading system calibration info:\nUnrecognized token \"zoomx\"\n"},
};

TEST(SbGetKeyword, LooksWordsUpWithoutRegardToCase) {
  for (const KeywordCase& c : kKeywordCases) {
    SCOPED_TRACE(c.input);
    // Needed in every round: without it the second unknown word would be reported without the
    // header its case expects.
    reset_reporter();
    MsgCapture cap;
    TextStream ts(c.input);
    err_code_t err = 0;
    EXPECT_EQ(sb_get_keyword(ts.s, &err), c.token);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(cap.text(), c.messages);
  }
}

TEST(SbGetKeyword, GivesTheFailedTokenOnceTheStatementFailed) {
  TextStream ts("zoom");
  err_code_t err = ERR_EOL;
  EXPECT_EQ(sb_get_keyword(ts.s, &err), SB_TOK_FAILED);
  EXPECT_EQ(err, ERR_EOL);
}

// ---- Character classes -----------------------------------------------------------------------

TEST(SbPeekClass, ClassifiesTheNextCharacterAndLeavesIt) {
  // A plus sign is SB_CLASS_OTHER although the number readers accept "+5", so a caller that looks
  // for SB_CLASS_NUMBER does not see "+1" as a number. A quoted word is not SB_CLASS_LETTER
  // either, and the byte 0xC3 that starts a UTF-8 letter counts as no letter.
  const struct {
    const char* input;
    sb_class_t cls;
  } cases[] = {
      {"  \n", SB_CLASS_END},  {"\r", SB_CLASS_END},         {" # x", SB_CLASS_END},
      {"", SB_CLASS_END},      {" 7", SB_CLASS_NUMBER},      {"-1", SB_CLASS_NUMBER},
      {".5", SB_CLASS_NUMBER}, {"\tR", SB_CLASS_LETTER},     {"[", SB_CLASS_BRACKET},
      {":", SB_CLASS_COLON},   {"+1", SB_CLASS_OTHER},       {"\"a\"", SB_CLASS_OTHER},
      {",", SB_CLASS_OTHER},   {"\xc3\xa9", SB_CLASS_OTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TextStream ts(c.input);
    err_code_t err = 0;
    // The text expected to remain: leading blanks and tabs are consumed, the classified character
    // is not, so " # x" leaves "# x". If nothing but blanks is there, the search gives npos and
    // the whole text is erased.
    std::string after(c.input);
    after.erase(0, after.find_first_not_of(" \t") == std::string::npos
                       ? after.size()
                       : after.find_first_not_of(" \t"));
    EXPECT_EQ(sb_peek_class(ts.s, &err), c.cls);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ts.rest(), after);
  }
  TextStream ts("7");
  err_code_t err = ERR_EOF;
  EXPECT_EQ(sb_peek_class(ts.s, &err), SB_CLASS_OTHER);
}

// ---- Numbers ---------------------------------------------------------------------------------

struct IntCase {
  const char* input;
  // Both ends belong to the range, and the message prints them as [min,max].
  std::int32_t min, max;
  std::int32_t value;
  err_code_t err;
  const char* message;  // after the header
  const char* rest;     // what is left unread
};

// A number refused for its range has been consumed, while text that is no number stays unread,
// sign included: "+-5" is left whole. Reading stops at the first character that cannot belong to
// an integer, so "12.5" gives 12 and leaves ".5". 4294967296 is 2 to the power 32 and would become
// 0 in 32 bits, inside [0,7]; it must be refused before any such narrowing, and the message shows
// all its digits.
const IntCase kIntCases[] = {
    {"42 x", 0, 100, 42, 0, "", " x"},
    {" \n\t 4\n", 0, 7, 4, 0, "", "\n"},
    {"-5", -10, 10, -5, 0, "", ""},
    {"+5", 0, 10, 5, 0, "", ""},
    {"12abc", 0, 100, 12, 0, "", "abc"},
    {"12.5", 0, 100, 12, 0, "", ".5"},
    {"9", 0, 7, 0, ERR_SB_CALFILE_VALUE_RANGE, "9 out of range [0,7]\n", ""},
    {"-1", 0, 7, 0, ERR_SB_CALFILE_VALUE_RANGE, "-1 out of range [0,7]\n", ""},
    {"4294967296", 0, 7, 0, ERR_SB_CALFILE_VALUE_RANGE, "4294967296 out of range [0,7]\n", ""},
    {"123456789012345678901234567890", 0, 7, 0, ERR_SB_CALFILE_VALUE_RANGE,
     "123456789012345678901234567890 out of range [0,7]\n", ""},
    {"x", 0, 7, 0, ERR_SB_CALFILE_SYNTAX, "", "x"},
    {"+-5", -9, 9, 0, ERR_SB_CALFILE_SYNTAX, "", "+-5"},
    {"-", -9, 9, 0, ERR_SB_CALFILE_SYNTAX, "", "-"},
    {"  \n ", 0, 7, 0, ERR_EOF, "", ""},
    {"", 0, 7, 0, ERR_EOF, "", ""},
};

TEST(SbGetInt, ReadsAnIntegerAndChecksItsRange) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.input);
    reset_reporter();
    MsgCapture cap;
    TextStream ts(c.input);
    err_code_t err = 0;
    EXPECT_EQ(sb_get_int(ts.s, &err, c.min, c.max), c.value);
    EXPECT_EQ(err, c.err);
    // The header is expected only when there is a message: a missing number and the end of the
    // file set a code but print nothing.
    std::string expected =
        c.message[0] ? std::string("Error(s) reading system calibration info:\n") + c.message : "";
    EXPECT_EQ(cap.text(), expected);
    EXPECT_EQ(ts.rest(), c.rest);
  }
}

struct DoubleCase {
  const char* input;
  double min, max;
  // The flags also choose the brackets in the message: open below and closed above prints (0,1].
  bool closedLow, closedHigh;
  double value;
  err_code_t err;
  const char* message;
};

// -.25e1 is -2.5. The message prints the converted value, not the text: 1e999 overflows and
// appears as inf. 1e-999 underflows to 0 and is accepted in [0,1]. NaN compares false with
// everything, so it is refused even between -1e308 and 1e308; a check written as "below min or
// above max" would let it through.
const DoubleCase kDoubleCases[] = {
    {"1.5", 0, 2, true, true, 1.5, 0, ""},
    {"\n -.25e1", -3, 0, true, true, -2.5, 0, ""},
    {"+.5", 0, 1, true, true, 0.5, 0, ""},
    {"0", 0, 1, true, true, 0, 0, ""},
    {"0", 0, 1, false, true, 0, ERR_SB_CALFILE_VALUE_RANGE, "0 out of range (0,1]\n"},
    {"1", 0, 1, true, false, 0, ERR_SB_CALFILE_VALUE_RANGE, "1 out of range [0,1)\n"},
    {"1", 0, 1, false, false, 0, ERR_SB_CALFILE_VALUE_RANGE, "1 out of range (0,1)\n"},
    {"2.5", 0, 2, true, true, 0, ERR_SB_CALFILE_VALUE_RANGE, "2.5 out of range [0,2]\n"},
    {"nan", -1e308, 1e308, true, true, 0, ERR_SB_CALFILE_VALUE_RANGE,
     "nan out of range [-1e+308,1e+308]\n"},
    {"1e999", 0, 1, true, true, 0, ERR_SB_CALFILE_VALUE_RANGE, "inf out of range [0,1]\n"},
    {"1e-999", 0, 1, true, true, 0, 0, ""},
    {"x", 0, 1, true, true, 0, ERR_SB_CALFILE_SYNTAX, ""},
    {"", 0, 1, true, true, 0, ERR_EOF, ""},
};

TEST(SbGetDouble, ReadsANumberAndChecksItsInterval) {
  for (const DoubleCase& c : kDoubleCases) {
    SCOPED_TRACE(c.input);
    reset_reporter();
    MsgCapture cap;
    TextStream ts(c.input);
    err_code_t err = 0;
    EXPECT_EQ(sb_get_double_ex(ts.s, &err, c.min, c.max, c.closedLow, c.closedHigh), c.value);
    EXPECT_EQ(err, c.err);
    std::string expected =
        c.message[0] ? std::string("Error(s) reading system calibration info:\n") + c.message : "";
    EXPECT_EQ(cap.text(), expected);
  }
  TextStream ts("7");
  err_code_t err = 0;
  EXPECT_EQ(sb_get_double(ts.s, &err, 0, 7), 7.0);
  // The 7 has been consumed by now, so a reader that ignored the code would set ERR_EOF; ERR_EOL
  // surviving both calls shows that neither touched the stream.
  err = ERR_EOL;
  EXPECT_EQ(sb_get_double(ts.s, &err, 0, 7), 0.0);
  EXPECT_EQ(sb_get_int(ts.s, &err, 0, 7), 0);
  EXPECT_EQ(err, ERR_EOL);
}

// ---- Reporters -------------------------------------------------------------------------------

TEST(SbReadError, PrintsTheHeaderBeforeTheFirstMessageOnly) {
  MsgCapture cap;
  reset_reporter();
  sb_set_err_path("/cal/LAB7.0");
  sb_read_error("first %d", 1);
  sb_read_error("second");
  EXPECT_EQ(cap.take(),
            "Error(s) reading system calibration file \"/cal/LAB7.0\":\nfirst 1\nsecond\n");
  // The header is not counted, just the two messages.
  EXPECT_EQ(sb_err_count, 2);

  // Clears the path of the first part, so that the header names the statement alone.
  reset_reporter();
  sb_set_err_statement("+Unit 9");
  sb_read_error("x");
  EXPECT_EQ(cap.take(), "Error(s) reading system calibration info\n\"+Unit 9\":\nx\n");

  reset_reporter();
  sb_read_error("y");
  EXPECT_EQ(cap.take(), "Error(s) reading system calibration info:\ny\n");
}

TEST(SbWriteError, PrintsItsHeaderOncePerWriterCall) {
  MsgCapture cap;
  sb_write_error_begin("/cal/LAB7.0");
  sb_write_error("a");
  sb_write_error("b");
  EXPECT_EQ(cap.take(), "Error writing system calibration file \"/cal/LAB7.0\":\na\nb\n");
  // Starting again clears both the count and the name: the header is printed a second time, now
  // without a path.
  sb_write_error_begin(nullptr);
  sb_write_error("c");
  EXPECT_EQ(cap.take(), "Error writing system calibration file:\nc\n");
}

// ---- The statement table ---------------------------------------------------------------------

TEST(SbStatementTable, EveryKeywordHasAtMostOneHandler) {
  std::size_t n = 0;
  const sb_statement_set_t* sets = sb_statement_sets(&n);
  std::set<int> seen;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < sets[i].nRows; ++r) {
      const sb_statement_row_t& row = sets[i].rows[r];
      // insert() reports false for a token already in the set, so a second handler for a keyword
      // fails here and its keyword is printed.
      EXPECT_TRUE(seen.insert(row.token).second) << sb_token_keyword(row.token);
      EXPECT_LT(row.token, SB_TOK_EOF);
      EXPECT_NE(row.handler, nullptr);
    }
  }
  EXPECT_NE(sb_find_statement(SB_TOK_VERSION), nullptr);
  EXPECT_NE(sb_find_statement(SB_TOK_SPECIAL), nullptr);
  // A keyword that starts no statement, being an argument as in "Camera Type xc77"; the lookup
  // gives null for it just as for the unknown token.
  EXPECT_EQ(sb_find_statement(SB_TOK_XC77), nullptr);
  EXPECT_EQ(sb_find_statement(SB_TOK_UNKNOWN), nullptr);
}

// ---- Reading a file --------------------------------------------------------------------------

// What a file needs besides the statements under test to pass the checks at its end: a system
// without a board, and the rest of a LORR-board system.
const std::string kNoBoard = "special 1 1 100\nVersion none 0 none\n";
const std::string kLorrRest = "InstrComm COM1\nCamera Type xc77\nLLC Target 150\n";

// A calibration file in a temporary folder, read into sysInfo[0] with messages captured.
class CalFile : public ::testing::Test {
 protected:
  // The record goes back to how the test found it, so that other tests of the process see
  // the records as the process starts them.
  void SetUp() override { saved_ = sysInfo[0]; }
  void TearDown() override {
    sb_set_defaults(&sysInfo[0]);
    // Released on its own before the assignment below overwrites the pointer, after which nothing
    // here would refer to the text.
    sys_free_text(&sysInfo[0].calFilePath);
    sysInfo[0] = saved_;
  }

  // Must run before opening() or header() is used, as both are built from the path stored here.
  // Repeated calls in a test overwrite the same file, so the path stays the same.
  err_code_t read(const std::string& content) {
    path_ = dir_.write("cal.0", content).string();
    return sb_readCal(0, path_.c_str());
  }
  // What reading the file printed before its first message.
  std::string opening() const { return "Reading system calibration file: \"" + path_ + "\"\n"; }
  std::string header() const {
    return "Error(s) reading system calibration file \"" + path_ + "\":\n";
  }

  sys_info_t& rec() { return sysInfo[0]; }

  sys_info_t saved_{};
  TempDir dir_;
  std::string path_;
  MsgCapture cap_;
};

TEST_F(CalFile, ReadsIdentityStatements) {
  EXPECT_EQ(read("# system\n\nlorr 98 12 12345 R\nVersion matrox 3 lorr\n"
                 "iNsTrNaMe \"My Instr\"\nUnit 3 # comment\n" +
                 kLorrRest),
            0);
  EXPECT_EQ(cap_.text(), opening());
  EXPECT_EQ(rec().sysType, SYS_LORR);
  // Year and week are packed as year * 100 + week: 98 * 100 + 12 = 9812.
  EXPECT_EQ(rec().buildDate, 9812);
  EXPECT_EQ(rec().serialNumber, 12345u);
  // Set by the upper-case R after the serial number. Unlike keywords this letter is matched with
  // case: an r is refused as an unrecognized string.
  EXPECT_EQ(rec().serialR, 1);
  EXPECT_EQ(rec().fgType, FG_MATROX);
  EXPECT_EQ(rec().calVersion, 3);
  EXPECT_EQ(rec().instrBdType, BD_LORR);
  EXPECT_STREQ(rec().instrName, "My Instr");
  EXPECT_EQ(rec().unit, 3);
  EXPECT_STREQ(rec().calFilePath, path_.c_str());
}

TEST_F(CalFile, CrLfFileReadsAsLf) {
  EXPECT_EQ(read(kNoBoard + "Unit 3\r\n\r\nInstrName abc\r\n"), 0);
  EXPECT_EQ(rec().unit, 3);
  EXPECT_STREQ(rec().instrName, "abc");
}

TEST_F(CalFile, ExtraWordsAfterAStatementAreIgnored) {
  // InstrName takes one word, so "a b" stores just a; a name with blanks must be quoted.
  EXPECT_EQ(read(kNoBoard + "Unit 3 words after it\nInstrName a b\n"), 0);
  EXPECT_EQ(rec().unit, 3);
  EXPECT_STREQ(rec().instrName, "a");
}

TEST_F(CalFile, NumberIsLookedForOnTheNextLine) {
  // The integer reader skips line ends as white space, so the 4 on the following line still
  // belongs to Unit.
  EXPECT_EQ(read(kNoBoard + "Unit\n4\n"), 0);
  EXPECT_EQ(rec().unit, 4);
}

TEST_F(CalFile, MissingNumberSkipsTheNextLineAsTheRestOfTheStatement) {
  EXPECT_EQ(read("Unit\nVersion matrox 3 lorr\nUnit 2\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(cap_.text(), opening() + header() + "Error in line 1.\n");
  EXPECT_EQ(rec().fgType, FG_NONE);
  EXPECT_EQ(rec().unit, 2);
}

TEST_F(CalFile, RangeFaultIsReportedWithItsLine) {
  EXPECT_EQ(read("Unit 3\nUnit 9\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(cap_.text(), opening() + header() + "9 out of range [0,7]\nError in line 2.\n");
  EXPECT_EQ(rec().unit, 3);
}

TEST_F(CalFile, WithoutFinalLineFeedTheStatementsCodeIsReturned) {
  // When the file ends in the faulty line itself, the caller gets that statement's own code
  // instead of ERR_SB_CALFILE_INVALID.
  EXPECT_EQ(read("Unit 9"), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(cap_.text(), opening() + header() + "9 out of range [0,7]\nError in line 1.\n");
}

TEST_F(CalFile, StatementCutByTheEndOfFileGivesEof) {
  // The end of the file while an argument is being looked for is returned silently: no header and
  // no line number.
  EXPECT_EQ(read("Unit 3\nUnit"), ERR_EOF);
  EXPECT_EQ(cap_.text(), opening());
}

TEST_F(CalFile, FirstWordThatIsNoKeywordEndsTheRead) {
  // An unknown first word stops the read at once: "Unit 5" is never applied and no line number is
  // printed. An unknown word as an argument fails just its statement.
  EXPECT_EQ(read("Unit 3\nbogus 1\nUnit 5\n"), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(cap_.text(), opening() + header() + "Unrecognized token \"bogus\"\n");
  EXPECT_EQ(rec().unit, 3);
}

TEST_F(CalFile, KeywordThatStartsNoStatementIsUnexpected) {
  // A known keyword in the wrong place is milder than an unknown word: the line is skipped and
  // "Unit 5" still takes effect.
  EXPECT_EQ(read("xc77\nUnit 5\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(cap_.text(), opening() + header() + "Unexpected token.\nError in line 1.\n");
  EXPECT_EQ(rec().unit, 5);
}

TEST_F(CalFile, TenMessagesEndTheRead) {
  std::string content;
  for (int i = 1; i <= 6; ++i) content += "Unit " + std::to_string(10 + i) + "\n";
  EXPECT_EQ(read(content), ERR_SB_CALFILE_VALUE_RANGE);
  std::string expected = opening() + header();
  for (int i = 1; i <= 5; ++i) {
    expected +=
        std::to_string(10 + i) + " out of range [0,7]\nError in line " + std::to_string(i) + ".\n";
  }
  EXPECT_EQ(cap_.text(), expected);
  EXPECT_EQ(sb_err_count, 10);
}

struct StatementFault {
  const char* line;
  err_code_t err;
  const char* message;  // before "Error in line 1."
};

// A keyword is checked for its place as well as its spelling: matrox is accepted as the first
// argument of Version but not as the third, and brant is accepted in neither test position. A
// comment counts as the end of the line, so "Version # none" has no argument. The unclosed quote
// prints no message of its own, just the line.
const StatementFault kStatementFaults[] = {
    {"lorr 98 12 12345 r\n", ERR_SB_CALFILE_SYNTAX, "Unrecognized string.\n"},
    {"lorr 98 12 12345 5\n", ERR_SB_CALFILE_SYNTAX, "Expected non-numeric string.\n"},
    {"lorr 98 53 12345\n", ERR_SB_CALFILE_VALUE_RANGE, "53 out of range [1,52]\n"},
    {"lorr 98 12 99\n", ERR_SB_CALFILE_VALUE_RANGE, "99 out of range [100,999999]\n"},
    {"Version\n", ERR_SB_CALFILE_SYNTAX, "Unexpected end-of-line.\n"},
    {"Version # none\n", ERR_SB_CALFILE_SYNTAX, "Unexpected end-of-line.\n"},
    {"Version brant 3 lorr\n", ERR_SB_CALFILE_SYNTAX, "Unexpected token.\n"},
    {"Version matrox 3 matrox\n", ERR_SB_CALFILE_SYNTAX, "Unexpected token.\n"},
    {"Version matrox 3 nonsense\n", ERR_SB_CALFILE_SYNTAX, "Unrecognized token \"nonsense\"\n"},
    {"Version matrox 100000 lorr\n", ERR_SB_CALFILE_VALUE_RANGE, "100000 out of range [0,99999]\n"},
    {"InstrName \"open\n", ERR_EOL, ""},
};

TEST_F(CalFile, StatementFaultsAreReported) {
  for (const StatementFault& f : kStatementFaults) {
    SCOPED_TRACE(f.line);
    // Drops the output of the previous case; the header is expected each time because every
    // sb_readCal call starts with a cleared message count.
    cap_.clear();
    EXPECT_EQ(read(f.line), ERR_SB_CALFILE_INVALID);
    EXPECT_EQ(cap_.text(), opening() + header() + f.message + "Error in line 1.\n");
  }
}

TEST_F(CalFile, FaultyStatementKeepsWhatItStoredBeforeTheFault) {
  // Arguments are stored as they are read, and nothing is rolled back. The system type is kept
  // although week 53 is refused; the date needs both numbers and stays 0. Version likewise keeps
  // its first two arguments when the third is unknown.
  EXPECT_EQ(read("hesk 98 53 12345\nVersion pulsar 7 bogus\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(rec().sysType, SYS_HESK);
  EXPECT_EQ(rec().buildDate, 0);
  EXPECT_EQ(rec().fgType, FG_PULSAR);
  EXPECT_EQ(rec().calVersion, 7);
  EXPECT_EQ(rec().instrBdType, BD_NONE);
}

TEST_F(CalFile, ReadStartsFromTheDefaults) {
  // Leftovers from an earlier read, which must be gone even though the file mentions neither.
  rec().unit = 6;
  sys_set_text(&rec().instrName, "old");
  EXPECT_EQ(read("special 5 1 100\nVersion none 0 none\n"), 0);
  EXPECT_EQ(rec().unit, 0);
  EXPECT_EQ(rec().instrName, nullptr);
  EXPECT_EQ(rec().sysType, SYS_SPECIAL);
}

TEST_F(CalFile, MissingFileLeavesTheRecordUntouched) {
  rec().unit = 6;
  std::string missing = (dir_ / "absent.0").string();
  // The defaults are applied after the file has been opened, so a failed open keeps the old unit
  // 6. The "Reading" line is not printed either.
  EXPECT_EQ(sb_readCal(0, missing.c_str()), ERR_CANT_READ_FILE);
  EXPECT_EQ(cap_.text(),
            "Error(s) reading system calibration file \"" + missing + "\":\nCannot access file.\n");
  EXPECT_EQ(rec().unit, 6);
}

TEST_F(CalFile, PathLongerThanTheBufferIsRefusedNotCut) {
  // Folders of 40 characters are added until the path has at least 261, one more than fits with
  // its NUL. The file really exists, so the refusal can only come from the length.
  std::filesystem::path deep = dir_.path();
  while (deep.string().size() < SB_PATH_SIZE) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  std::string long_path = (deep / "cal.0").string();
  {
    FILE* f = std::fopen(long_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Unit 2\n", f);
    std::fclose(f);
  }
  rec().unit = 6;
  EXPECT_EQ(sb_readCal(0, long_path.c_str()), ERR_CANT_READ_FILE);
  EXPECT_EQ(cap_.text(), "Error(s) reading system calibration file \"" + long_path +
                             "\":\nCannot access file.\n");
  EXPECT_EQ(rec().unit, 6);
}

TEST_F(CalFile, RelativeNameIsFoundInTheCurrentDirectoryFirst) {
  TempDir config;
  ScopedEnv env("QS_CONFIG_DIR", config.path().string());
  u_paths_reset_for_test();
  // Present in both folders with different units: 1 shows that the current directory won, 5 would
  // mean the configuration directory did. there.1 exists in the latter alone.
  dir_.write("here.1", kNoBoard + "Unit 1\n");
  config.write("here.1", kNoBoard + "Unit 5\n");
  config.write("there.1", kNoBoard + "Unit 4\n");
  err_code_t here, there;
  {
    InDir in(dir_.path());
    here = sb_readCal(0, "here.1");
    // Checked between the two reads because the next one replaces the record.
    EXPECT_EQ(rec().unit, 1);
    there = sb_readCal(0, "there.1");
  }
  u_paths_reset_for_test();
  EXPECT_EQ(here, 0);
  EXPECT_EQ(there, 0);
  EXPECT_EQ(rec().unit, 4);
  EXPECT_EQ(std::filesystem::path(rec().calFilePath), config.path() / "there.1");
}

TEST_F(CalFile, DefaultNameIsTheComputerNameAndTheSystemDigit) {
  plat_identity_override(PLAT_ID_COMPUTER_NAME, "LAB7");
  // The caches are dropped after the override is set, so that the new name is seen, and again
  // after it is cleared, so that LAB7 does not reach later tests.
  u_os_helpers_reset_caches();
  dir_.write("LAB7.2", kNoBoard + "Unit 2\n");
  // Must be set before the read, since it supplies the ending: LAB7 and 2 give LAB7.2.
  rec().calDigit = 2;
  err_code_t err;
  {
    InDir in(dir_.path());
    err = sb_readCal(0, "");
  }
  plat_identity_clear_overrides();
  u_os_helpers_reset_caches();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(rec().unit, 2);
  EXPECT_STREQ(rec().calFilePath, "./LAB7.2");
  EXPECT_EQ(cap_.text(), "Reading system calibration file: \"./LAB7.2\"\n");
}

TEST(SbReadCal, RefusesASystemIndexOutsideTheFour) {
  // The index is checked before the text is used, so statement and file mode, even with a null
  // name, give the same code.
  EXPECT_EQ(sb_readCal(4, "+Unit 1"), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(sb_readCal(-1, "+Unit 1"), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(sb_readCal(4, nullptr), ERR_PARAM_OUT_OF_RANGE);
}

// ---- Single-statement mode -------------------------------------------------------------------

class OneStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sysInfo[1];
    // Gives each test a known start, such as unit 0, whatever the process held before; tests that
    // want another value set it themselves.
    sb_set_defaults(&sysInfo[1]);
  }
  void TearDown() override {
    sb_set_defaults(&sysInfo[1]);
    sysInfo[1] = saved_;
  }
  sys_info_t& rec() { return sysInfo[1]; }
  sys_info_t saved_{};
  MsgCapture cap_;
};

TEST_F(OneStatement, AppliesOneStatementOnTopOfTheRecord) {
  // Must survive: unlike a file read, a single statement does not begin by resetting the record.
  rec().unit = 2;
  EXPECT_EQ(sb_readCal(1, "+InstrName \"Lab Two\" ignored"), 0);
  EXPECT_STREQ(rec().instrName, "Lab Two");
  EXPECT_EQ(rec().unit, 2);
  EXPECT_EQ(cap_.text(), "");
}

TEST_F(OneStatement, FaultIsReturnedWithoutALineNumber) {
  // Just the first statement is applied, so the unit stays 0 and does not become 3, though the
  // header quotes the whole text. The fault returns the statement's own code.
  const char* text = "+unit 9\nUnit 3";
  EXPECT_EQ(sb_readCal(1, text), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(
      cap_.text(),
      "Error(s) reading system calibration info\n\"+unit 9\nUnit 3\":\n9 out of range [0,7]\n");
  EXPECT_EQ(rec().unit, 0);
  EXPECT_STREQ(text, "+unit 9\nUnit 3");
}

TEST_F(OneStatement, DefaultsTextResetsTheRecord) {
  rec().unit = 5;
  EXPECT_EQ(sb_readCal(1, "+DEFAULTS"), 0);
  EXPECT_EQ(rec().unit, 0);
  rec().unit = 5;
  // DEFAULTS is matched with case, unlike keywords. In lower case it is looked up as an ordinary
  // first word, is not found, and leaves the record as it was.
  EXPECT_EQ(sb_readCal(1, "+defaults"), ERR_SB_CALFILE_SYNTAX);
  EXPECT_EQ(rec().unit, 5);
  EXPECT_EQ(cap_.text(),
            "Error(s) reading system calibration info\n\"+defaults\":\n"
            "Unrecognized token \"defaults\"\n");
}

TEST_F(OneStatement, PlusAloneChangesNothing) {
  rec().unit = 5;
  EXPECT_EQ(sb_readCal(1, "+"), 0);
  // An empty statement or a bare comment is a success, as an empty line in a file is.
  EXPECT_EQ(sb_readCal(1, "+  # nothing"), 0);
  EXPECT_EQ(rec().unit, 5);
  EXPECT_EQ(cap_.text(), "");
}

TEST_F(OneStatement, ReleasesItsStreamOnEveryReturn) {
  CountingHooks hooks;
  EXPECT_EQ(sb_readCal(1, "+Unit 4"), 0);
  EXPECT_EQ(sb_readCal(1, "+Unit 44"), ERR_SB_CALFILE_VALUE_RANGE);
  EXPECT_EQ(sb_readCal(1, "+nothing"), ERR_SB_CALFILE_SYNTAX);
  // One balance for three ways out: success, a refused value and an unknown word.
  EXPECT_EQ(hooks.live(), 0u);
}

TEST_F(OneStatement, StreamThatCannotBeStoredGivesNoMem) {
  u_malloc_fn_t saved = u_malloc_fn;
  u_malloc_fn = [](std::size_t) -> void* { return nullptr; };
  err_code_t err = sb_readCal(1, "+Unit 4");
  // Put back before the checks, so that nothing after the call under test meets the failing
  // allocator.
  u_malloc_fn = saved;
  EXPECT_EQ(err, ERR_NO_MEM);
  EXPECT_EQ(rec().unit, 0);
}

}  // namespace
