/*
 * Each test hands text held in memory to the header, title or data-word readers, or has a writer
 * fill a small buffer or a device that refuses writes, and compares the outcome with literal
 * values. HeaderRead carries the header tests: it runs the reader once and keeps the parsed
 * records, the result, the messages and the text left in the stream, so a test can check both what
 * was read and where reading stopped. Successful header reads need a REQ line, which most of them
 * take from kReq.
 */
#include "datafiles/dat_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datafiles/datafiles_int.h"
#include "tests/support/stderr_capture.h"

namespace {

// The two tables reuse the same numbers (2 is both DAT_HK_ACQ and DAT_DK_GRD), so each word is
// tried against both and a code means something only with its table.
struct KeywordCase {
  const char* word;
  int header_code;
  int data_code;
  const char* upper;  // the word after the lookup
};

TEST(DatKeyword, LooksUpUpperCasedWordsInBothTables) {
  // REQS shows that a longer word does not match by its first letters. The empty string counts as
  // unknown (1), while code 0 takes a leading line feed, and such a word keeps its text.
  const KeywordCase cases[] = {
      {"REQ", DAT_HK_REQ, DAT_KW_UNKNOWN, "REQ"}, {"req", DAT_HK_REQ, DAT_KW_UNKNOWN, "REQ"},
      {"Scf", DAT_HK_SCF, DAT_KW_UNKNOWN, "SCF"}, {"ACQ", DAT_HK_ACQ, DAT_KW_UNKNOWN, "ACQ"},
      {"TMS", DAT_HK_TMS, DAT_KW_UNKNOWN, "TMS"}, {"swi", DAT_HK_SWI, DAT_KW_UNKNOWN, "SWI"},
      {"zfr", DAT_KW_UNKNOWN, DAT_DK_ZFR, "ZFR"}, {"GRD", DAT_KW_UNKNOWN, DAT_DK_GRD, "GRD"},
      {"nda", DAT_KW_UNKNOWN, DAT_DK_NDA, "NDA"}, {"ZRN", DAT_KW_UNKNOWN, DAT_DK_ZRN, "ZRN"},
      {"WVL", DAT_KW_UNKNOWN, DAT_DK_WVL, "WVL"}, {"XYZ", DAT_KW_UNKNOWN, DAT_KW_UNKNOWN, "XYZ"},
      {"REQS", DAT_KW_UNKNOWN, DAT_KW_UNKNOWN, "REQS"}, {"", DAT_KW_UNKNOWN, DAT_KW_UNKNOWN, ""},
      {"\nREQ", DAT_KW_EMPTY, DAT_KW_EMPTY, "\nREQ"},
  };
  for (const auto& c : cases) {
    // The lookups change the word in place, so they need a writable copy, not the literal.
    char word[16];
    std::strcpy(word, c.word);
    EXPECT_EQ(dat_header_keyword(word), c.header_code) << c.word;
    EXPECT_STREQ(word, c.upper);
    // The first lookup has already upper-cased the word; without a fresh copy the data table would
    // not be tested with lower case.
    std::strcpy(word, c.word);
    EXPECT_EQ(dat_data_keyword(word), c.data_code) << c.word;
  }
}

// Runs the header reader over the given lines.
struct HeaderRead {
  dat_header_t header{};
  dat_software_t software{};
  // The nines are markers: one still there after the read shows that the reader left that field
  // alone.
  dat_source_t source{9, 9, 9, 9};
  int shift = 99;
  // Stands for a magic line already read, so the first header line is number 2 in the messages.
  int line = 1;
  err_code_t result = NO_ERROR;
  std::string messages;
  std::string after;  // what the stream holds after the header

  // The input and the capture live only as long as this constructor, so what the tests need is
  // copied into members. The capture starts after the open and so holds just what is written from
  // then on.
  explicit HeaderRead(const std::string& text) {
    dat_input_t in;
    EXPECT_EQ(dat_open_bytes(text, &in), NO_ERROR);
    StderrCapture err;
    result = dat_read_header(in.stream, &header, &software, &source, &shift, &line);
    messages = err.text();
    // An int keeps EOF apart from every byte value.
    int c;
    while ((c = std::getc(in.stream)) != EOF) after.push_back(static_cast<char>(c));
  }
};

const char kReq[] = "! REQ 1 2 3 4 5\n";

TEST(DatReadHeader, StopsAtTheFirstLineWithoutBangAndLeavesItWhole) {
  HeaderRead r(std::string(kReq) + "Title line\nZFR 3\n");
  EXPECT_EQ(r.result, NO_ERROR);
  EXPECT_EQ(r.line, 2);
  EXPECT_EQ(r.after, "Title line\nZFR 3\n");
  EXPECT_EQ(r.header.req_s1, 1);
  EXPECT_EQ(r.header.req_f3, 5.0f);
  // Without SRC and SCF lines: src 1, the source window untouched, scale type 0, shift -1.
  EXPECT_EQ(r.header.src, 1);
  EXPECT_EQ(r.source.width, 9);
  EXPECT_EQ(r.header.scf_type, 0);
  EXPECT_EQ(r.shift, -1);
  EXPECT_EQ(r.messages, "");
}

TEST(DatReadHeader, LowerCaseKeywordsAreFoundAndUnknownLinesSkippedWhole) {
  HeaderRead r("! xyz 1 2 3\n!\n! src 4 320 240\n! scf 2 3\n! req 7 8 1 2 3\n");
  EXPECT_EQ(r.result, NO_ERROR);
  // Five lines take the count from 1 to 6: the unknown keyword and the bare "!" count as well.
  EXPECT_EQ(r.line, 6);
  EXPECT_EQ(r.header.src, 4);
  EXPECT_EQ(r.source.width, 320);
  EXPECT_EQ(r.source.height, 240);
  EXPECT_EQ(r.source.x, 9);
  EXPECT_EQ(r.header.scf_type, 2);
  EXPECT_EQ(r.shift, 3);
  EXPECT_EQ(r.header.req_s1, 7);
}

TEST(DatReadHeader, SysThirdValueAbove65535GoesToTheWideField) {
  HeaderRead wide(std::string(kReq) + "! SYS 1 2 70000 4\n");
  // 70000 - 65536 = 4464 is what 16 bits keep; the full value survives only in sys_wide.
  EXPECT_EQ(wide.header.sys[2], 4464);
  EXPECT_EQ(wide.header.sys_wide, 70000);
  EXPECT_EQ(wide.header.sys[3], 4);
  HeaderRead negative(std::string(kReq) + "! SYS 1 2 -5 4\n");
  EXPECT_EQ(negative.header.sys[2], -5);
  EXPECT_EQ(negative.header.sys_wide, 0);
  HeaderRead edge(std::string(kReq) + "! SYS 1 2 65535 4\n");
  // 65535 still fits in 16 bits, where its signed reading is -1, so the wide field stays 0.
  EXPECT_EQ(edge.header.sys[2], -1);
  EXPECT_EQ(edge.header.sys_wide, 0);
}

// The text must not be longer than width: the subtraction is unsigned and would wrap to a huge
// count.
std::string quoted(const std::string& text, std::size_t width) {
  return "\"" + text + std::string(width - text.size(), ' ') + "\"";
}

TEST(DatReadHeader, QuotedFieldsAreReadAtTheirWidthAndTrimmed) {
  std::string text = std::string(kReq) + "! COM " + quoted("  first comment, long", 81) + "\n" +
                     "! COM \"short\"\n" + "! ONM " +
                     quoted("a \"quote\"", 11) + "\n" + "! PNM " + quoted("part", 39) + "\n" +
                     "! PSN " + quoted("SN-1", 39) + "\n" + "! ERR 42 " +
                     quoted("bad thing", 27) + "\n" + "! SWI 3 1 2 3 " +
                     quoted("writer", 29) + "\n";
  HeaderRead r(text);
  ASSERT_EQ(r.result, NO_ERROR);
  // The second line is shorter than the field: what there is is taken (the closing quote
  // too, as the C library's %81c does at the end of its input), and nothing of the first stays.
  EXPECT_STREQ(r.header.com, "short\"");
  // The inner quotes stay because the width ends the field, not the next quote: nine characters
  // and two blanks of padding make eleven.
  EXPECT_STREQ(r.header.onm, "a \"quote\"");
  EXPECT_STREQ(r.header.pnm, "part");
  EXPECT_STREQ(r.header.psn, "SN-1");
  EXPECT_EQ(r.header.err, 42);
  EXPECT_STREQ(r.header.err_text, "bad thing");
  EXPECT_EQ(r.software.sw_type, 3);
  EXPECT_EQ(r.software.sw_v3, 3);
  EXPECT_STREQ(r.software.sw_name, "writer");
}

TEST(DatReadHeader, QuotedTextRunningPastItsWidthKeepsOnlyTheWidth) {
  HeaderRead r(std::string(kReq) + "! ONM \"" + std::string(30, 'n') + "\"\n");
  ASSERT_EQ(r.result, NO_ERROR);
  EXPECT_EQ(std::string(r.header.onm), std::string(11, 'n'));
}

TEST(DatReadHeader, LineLongerThan511IsConsumedWhole) {
  // The tail after character 511 looks like an SRC line; it must not be read as one.
  std::string tail = "! SRC 1 7 7";
  std::string text =
      "! XYZ " + std::string(511, 'a') + tail + "\n" + "! SRC 1 64 48\n" + kReq + "T\n";
  HeaderRead r(text);
  ASSERT_EQ(r.result, NO_ERROR);
  // Three header lines take the count from 1 to 4, so the overlong line counts once.
  EXPECT_EQ(r.line, 4);
  EXPECT_EQ(r.source.width, 64);
  EXPECT_EQ(r.after, "T\n");
}

struct HeaderErrorCase {
  const char* name;
  std::string text;
  err_code_t result;
  const char* messages;
  int line;
};

TEST(DatReadHeader, ErrorsAndTheirMessages) {
  // A missing REQ shows only once the header has ended, so its message has no line number, and a
  // bad value on an earlier line is reported first. A keyword cut off by the end of the file gives
  // ERR_PREMATURE_EOF and is not counted: the line stays 2, where a complete line would make it 3.
  const HeaderErrorCase cases[] = {
      {"no REQ", "! TMS 5\nTitle\n", ERR_CORRUPT_DATA_FILE,
       "Header is missing line beginning with \"! REQ\"\n", 2},
      {"empty stream", "", ERR_CORRUPT_DATA_FILE,
       "Header is missing line beginning with \"! REQ\"\n", 1},
      {"too few values", std::string(kReq) + "! MAG 1 2 3\n", ERR_CORRUPT_DATA_FILE,
       "Error reading line 3\n", 3},
      {"value not a number", "! XYZ\n! TMS now\n", ERR_CORRUPT_DATA_FILE,
       "Error reading line 3\n", 3},
      {"keyword without values", std::string(kReq) + "! SRC\n", ERR_CORRUPT_DATA_FILE,
       "Error reading line 3\n", 3},
      {"no opening quote", std::string(kReq) + "! PSN " + std::string(41, 'x') + "\n",
       ERR_CORRUPT_DATA_FILE, "Error reading line 3\n", 3},
      {"ERR without its text", std::string(kReq) + "! ERR 4\n", ERR_CORRUPT_DATA_FILE,
       "Error reading line 3\n", 3},
      {"end of file after the keyword", std::string(kReq) + "! REQ", ERR_PREMATURE_EOF,
       "Error reading line 2\n", 2},
  };
  for (const auto& c : cases) {
    HeaderRead r(c.text);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.messages, c.messages) << c.name;
    EXPECT_EQ(r.line, c.line) << c.name;
  }
}

std::string written_title(const dat_header_t& h, const dat_software_t& sw) {
  char buffer[256] = {};
  // Leaving out the last byte keeps a terminating zero whatever is written, and the close flushes
  // the text into buffer before it is returned.
  FILE* f = ::fmemopen(buffer, sizeof buffer - 1, "w");
  EXPECT_EQ(dat_write_title(f, &h, &sw), NO_ERROR);
  std::fclose(f);
  return buffer;
}

TEST(DatWriteTitle, CommentOrWriterWordAndTime) {
  dat_header_t h{};
  dat_software_t sw{};
  EXPECT_EQ(written_title(h, sw), "Vorn Unknown Software \n");
  sw.sw_type = 2;
  EXPECT_EQ(written_title(h, sw), "Vorn Quorscript \n");
  sw.sw_type = 3;
  h.tms = 86400;  // tests run with TZ=UTC
  EXPECT_EQ(written_title(h, sw), "Vorn t4hex Fri Jan  2 00:00:00 1970\n");
  // A type read from a file may be anything: only 0 to 3 have a word.
  sw.sw_type = 4;
  h.tms = 0;
  EXPECT_EQ(written_title(h, sw), "Vorn \n");
  sw.sw_type = -1;
  EXPECT_EQ(written_title(h, sw), "Vorn \n");
  // 81 characters fill com up to its last byte, which is still zero and ends the string; the title
  // carries 80 of them.
  std::memset(h.com, 'c', 81);
  EXPECT_EQ(written_title(h, sw), std::string(80, 'c') + "\n");
}

TEST(DatCtime, IsTheRuntimeTextOfTheStamp) {
  dat_header_t h{};
  h.tms = 1700000000;
  EXPECT_STREQ(dat_ctime(&h), "Tue Nov 14 22:13:20 2023\n");
  // Stamps are signed: -1 is the second before the epoch.
  h.tms = -1;
  EXPECT_STREQ(dat_ctime(&h), "Wed Dec 31 23:59:59 1969\n");
}

TEST(DatReadTitle, FillsOnlyAnEmptyCommentAndConsumesLongLines) {
  dat_input_t in;
  // The first 99 characters are 3 blanks and 96 t's, so trimming leaves 96, which are then cut to
  // 81.
  std::string title = "   " + std::string(120, 't') + "\nnext\n";
  ASSERT_EQ(dat_open_bytes(title, &in), NO_ERROR);
  dat_header_t h{};
  ASSERT_EQ(dat_read_title(in.stream, &h), NO_ERROR);
  // At most 99 characters are read, then trimmed, then at most 81 kept.
  EXPECT_EQ(std::string(h.com), std::string(81, 't'));
  std::strcpy(h.com, "kept");
  // The line "next" is consumed although the comment is kept, so the read after it finds the end
  // of the file.
  ASSERT_EQ(dat_read_title(in.stream, &h), NO_ERROR);
  EXPECT_STREQ(h.com, "kept");
  EXPECT_EQ(dat_read_title(in.stream, &h), ERR_CORRUPT_DATA_FILE);
}

TEST(DatDataWord, StopsAtTheLineFeedAndNeverCrossesIt) {
  dat_input_t in;
  ASSERT_EQ(dat_open_bytes("  zfr\t 12 SUR  \nWVL", &in), NO_ERROR);
  char word[96];
  EXPECT_EQ(dat_next_data_word(in.stream, word), DAT_DK_ZFR);
  std::int16_t n = 0;
  EXPECT_TRUE(dat_scan_short(in.stream, &n));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(dat_next_data_word(in.stream, word), DAT_DK_SUR);
  // The blanks after SUR are already skipped, so this call meets the line feed and takes it; the
  // next one starts on the following line.
  EXPECT_EQ(dat_next_data_word(in.stream, word), -1);
  EXPECT_EQ(dat_next_data_word(in.stream, word), DAT_DK_WVL);
  EXPECT_EQ(dat_next_data_word(in.stream, word), -1);  // the end of the file ends the line
}

TEST(DatScan, NumbersSkipLineFeedsAndFollowTheCLibraryRules) {
  dat_input_t in;
  // The scans share one stream, so each starts where the one before stopped and their order must
  // follow this text. The last meets "x" and fails.
  ASSERT_EQ(dat_open_bytes("\n\n  -7 70000 +2.5e1 \n .5 x", &in), NO_ERROR);
  std::int16_t s = 0;
  std::int32_t i = 0;
  float f = 0;
  double d = 0;
  EXPECT_TRUE(dat_scan_short(in.stream, &s));
  EXPECT_EQ(s, -7);
  EXPECT_TRUE(dat_scan_short(in.stream, &s));
  EXPECT_EQ(s, 4464);  // stored in 16 bits as the C library stores %hd
  EXPECT_TRUE(dat_scan_float(in.stream, &f));
  EXPECT_EQ(f, 25.0f);
  EXPECT_TRUE(dat_scan_double(in.stream, &d));
  EXPECT_EQ(d, 0.5);
  EXPECT_FALSE(dat_scan_int(in.stream, &i));
}

TEST(DatOpenBytes, CrLfBecomesLfButALoneCrStays) {
  dat_input_t in;
  // Two of the four carriage returns stand before a line feed and are folded; the one before "c"
  // and the one at the very end have none after them and stay.
  ASSERT_EQ(dat_open_bytes("a\r\nb\rc\r\n\r", &in), NO_ERROR);
  EXPECT_EQ(in.text(), "a\nb\rc\n\r");
}

TEST(DatWriteHeader, FailedWriteIsReported) {
  FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // Without a buffer the device's refusal reaches the write itself; a short title could otherwise
  // sit in the buffer and seem written until the close. The call must come before any output on
  // the stream.
  std::setvbuf(f, nullptr, _IONBF, 0);
  dat_header_t h{};
  dat_software_t sw{};
  dat_source_t src{};
  EXPECT_EQ(dat_write_header(f, &h, &sw, 0, &src), ERR_CANT_WRITE_FILE);
  EXPECT_EQ(dat_write_title(f, &h, &sw), ERR_CANT_WRITE_FILE);
  std::fclose(f);
}

}  // namespace
