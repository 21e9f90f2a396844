/*
 * Checks the Zernike file writer against exact text, then the reader by round trips, a table of
 * damaged files and a table of accepted layouts. FullRecord serves both sides: as the writer's
 * input, and as a reader's target whose old values must be overwritten or, for the source window,
 * kept. Parts holds the lines of a small valid file, so that a case can bend one line and leave
 * the others good. The two tables also capture standard error, since a message or its absence is
 * part of the expected result.
 */
#include "datafiles/zernike_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

// The text must not be longer than the width: the difference is unsigned and would wrap to a huge
// count.
std::string pad(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// A record with every header field set to a value of its own.
struct FullRecord {
  dat_header_t h{};
  dat_zernike_t z{};
  dat_software_t sw{};
  dat_source_t src{};

  // The comment field is left empty on purpose. The title line is then written from the software
  // record, as "Vorn Quorvent ", while a test that sets a comment gets that comment as its title.
  FullRecord() {
    h.req_s1 = 2;
    h.req_s2 = -3;
    h.req_f1 = 1.5f;
    h.req_f2 = 0.25f;
    h.req_f3 = 0.125f;
    h.tms = 0;
    sw.sw_type = 1;
    sw.sw_v1 = 4;
    sw.sw_v2 = 5;
    sw.sw_v3 = 6;
    std::strcpy(sw.sw_name, "Quorvent");
    h.src = 1;
    src.width = 640;
    src.height = 480;
    h.mag_f1 = 2.5f;
    h.mag_f2 = 3;
    h.mag_f3 = 4;
    h.mag_s = 7;
    h.acq = 1;
    h.iac = 2;
    h.rmp[0] = 3;
    h.rmp[1] = 4;
    h.rmp[2] = 5;
    h.llv_s = 6;
    h.llv_f1 = 0.5f;
    h.llv_f2 = 0.75f;
    h.mod[0] = 8;
    h.mod[1] = 9;
    h.con_i = 10;
    h.con_s1 = 11;
    h.con_f = 1.25f;
    h.con_s2 = 12;
    h.sgn = -1;
    h.sys[0] = 1;
    h.sys[1] = 2;
    h.sys[2] = 3;
    h.sys[3] = 4;
    std::strcpy(h.onm, "obj");
    std::strcpy(h.pnm, "part");
    h.pac = 13;
    h.scf_type = 1;
    h.err = 14;
    std::strcpy(h.err_text, "oops");
    std::strcpy(h.psn, "SN7");
    h.surface = 0;
    h.wavelength = 0.6328e-6f;
    h.lat_scale = 2.0f;
    z.n_terms = 3;
    z.coef[0] = 1.23456;
    z.coef[1] = -2;
    z.coef[2] = 0;
  }
};

// The SSZ value follows from scale type 1 and lateral scale 2: 32768 / 2 = 16384. Quoted texts are
// padded with blanks to a fixed width, 81 for the comment, and the first coefficient, 1.23456, is
// rounded to four decimals. Three coefficients do not fill a line, so a single newline ends the
// file.
const std::string kFullRecordText =
    "! VORNZFR\n"
    "! REQ 2 -3 1.5 0.25 0.125\n"
    "! TMS 0\n"
    "! SWI 1 4 5 6 \"" + pad("Quorvent", 29) + "\"\n"
    "! COM \"" + pad("", 81) + "\"\n"
    "! SRC 1 640 480\n"
    "! MAG 2.5 3 4 7\n"
    "! ACQ 1\n"
    "! IAC 2\n"
    "! RMP 3 4 5\n"
    "! LLV 6 0.5 0.75\n"
    "! MOD 8 9\n"
    "! CON 10 11 1.25 12\n"
    "! SGN -1\n"
    "! SYS 1 2 3 4\n"
    "! ONM \"" + pad("obj", 11) + "\"\n"
    "! PNM \"" + pad("part", 39) + "\"\n"
    "! PAC 13\n"
    "! SCF 1 0\n"
    "! ERR 14 \"" + pad("oops", 27) + "\"\n"
    "! PSN \"" + pad("SN7", 39) + "\"\n"
    "Vorn Quorvent \n"
    "ZFR 3 WFR WVL 0.6328 SSZ 16384.000000\n"
    "      1.2346      -2.0000       0.0000 \n";

TEST(DatWriteZernike, WritesTheExactText) {
  TempDir dir;
  FullRecord r;
  auto path = dir / "full.zfr";
  ASSERT_EQ(dat_write_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), kFullRecordText);
}

TEST(DatWriteZernike, SixTermsALineAndAnEmptyLineAfterAFullLast) {
  TempDir dir;
  FullRecord r;
  std::strcpy(r.h.com, "c");
  r.h.scf_type = 0;
  r.h.lat_scale = 0.5f;
  r.h.sys_wide = 70000;
  // 4464 is 70000 - 65536, the part of the wide value that fits in 16 bits. The file must show the
  // full 70000 in this place, which proves that sys_wide was used.
  r.h.sys[2] = 4464;
  r.z.n_terms = 36;
  for (int i = 0; i < 36; ++i) r.z.coef[i] = i;
  auto path = dir / "36.zfr";
  ASSERT_EQ(dat_write_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  std::string text = read_file_bytes(path);
  EXPECT_NE(text.find("! SYS 1 2 70000 4\n"), std::string::npos);
  // The expected tail begins with the title, here the comment "c". Scale type 0 and lateral scale
  // 0.5 give 4096 / 0.5 = 8192.
  std::string expected = "c\nZFR 36 WFR WVL 0.6328 SSZ 8192.000000\n";
  for (int row = 0; row < 6; ++row) {
    for (int k = 0; k < 6; ++k) {
      char cell[32];
      // Each cell is 12 characters wide and followed by a blank, so every line ends in a blank
      // before its newline.
      std::snprintf(cell, sizeof cell, "%12.4f ", static_cast<double>(row * 6 + k));
      expected += cell;
    }
    expected += "\n";
  }
  // The 36 terms fill exactly six lines, so the newline that closes the coefficients makes an
  // empty line of its own.
  expected += "\n";
  ASSERT_GE(text.size(), expected.size());
  // Only the end of the file is compared; the header lines before it vary in length.
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST(DatWriteZernike, RefusesABadTermCountLeavingTheFileEmpty) {
  TempDir dir;
  FullRecord r;
  r.z.n_terms = 5;
  auto path = dir / "bad.zfr";
  EXPECT_EQ(dat_write_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), ERR_INVALID_PARAM);
  // Unlike the spreadsheet-vector writer, this one opens the output before it checks the count, so
  // a refused fit still leaves a file, an empty one.
  EXPECT_TRUE(u_file_exists(path.c_str()));
  EXPECT_EQ(read_file_bytes(path), "");
}

TEST(DatWriteZernike, CreateAndWriteFailures) {
  TempDir dir;
  FullRecord r;
  auto missing = dir / "no" / "such" / "folder.zfr";
  EXPECT_EQ(dat_write_zernike(missing.c_str(), &r.h, &r.z, &r.sw, &r.src), ERR_CANT_CREATE_FILE);
  // An empty path is reported as a failure to create the file, not as an invalid parameter.
  EXPECT_EQ(dat_write_zernike("", &r.h, &r.z, &r.sw, &r.src), ERR_CANT_CREATE_FILE);
  // The device takes the open and refuses every byte; the failure shows at the latest when
  // the buffered bytes are flushed by the close.
  EXPECT_EQ(dat_write_zernike("/dev/full", &r.h, &r.z, &r.sw, &r.src), ERR_CANT_WRITE_FILE);
}

// The wavelength is compared with a tolerance because it is multiplied by 1e6, printed with %g and
// scaled back, which may change its last bits. The other float fields are compared exactly, so
// callers must choose values that survive being printed, such as 0.25 or 2.5.
void expect_same_header(const dat_header_t& a, const dat_header_t& b) {
  EXPECT_EQ(a.tms, b.tms);
  EXPECT_STREQ(a.com, b.com);
  EXPECT_EQ(a.src, b.src);
  EXPECT_EQ(a.lat_scale, b.lat_scale);
  EXPECT_FLOAT_EQ(a.wavelength, b.wavelength);
  EXPECT_EQ(a.req_f1, b.req_f1);
  EXPECT_EQ(a.req_f2, b.req_f2);
  EXPECT_EQ(a.mag_f1, b.mag_f1);
  EXPECT_EQ(a.req_f3, b.req_f3);
  EXPECT_EQ(a.acq, b.acq);
  EXPECT_EQ(a.iac, b.iac);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.rmp[i], b.rmp[i]) << i;
  EXPECT_EQ(a.mag_f2, b.mag_f2);
  EXPECT_EQ(a.llv_s, b.llv_s);
  EXPECT_EQ(a.llv_f1, b.llv_f1);
  EXPECT_EQ(a.mod[0], b.mod[0]);
  EXPECT_EQ(a.mod[1], b.mod[1]);
  EXPECT_EQ(a.scf_type, b.scf_type);
  EXPECT_EQ(a.con_i, b.con_i);
  EXPECT_EQ(a.con_s1, b.con_s1);
  EXPECT_EQ(a.con_f, b.con_f);
  EXPECT_EQ(a.con_s2, b.con_s2);
  EXPECT_EQ(a.sgn, b.sgn);
  EXPECT_EQ(a.req_s1, b.req_s1);
  EXPECT_EQ(a.req_s2, b.req_s2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.sys[i], b.sys[i]) << i;
  EXPECT_STREQ(a.onm, b.onm);
  EXPECT_STREQ(a.pnm, b.pnm);
  EXPECT_EQ(a.surface, b.surface);
  EXPECT_EQ(a.pac, b.pac);
  EXPECT_EQ(a.err, b.err);
  EXPECT_STREQ(a.psn, b.psn);
  EXPECT_EQ(a.mag_f3, b.mag_f3);
  EXPECT_EQ(a.mag_s, b.mag_s);
  EXPECT_EQ(a.llv_f2, b.llv_f2);
  EXPECT_STREQ(a.err_text, b.err_text);
  EXPECT_EQ(a.sys_wide, b.sys_wide);
}

TEST(DatZernikeRoundTrip, EveryHeaderFieldComesBack) {
  TempDir dir;
  FullRecord w;
  w.h.tms = 1700000000;
  // Quotation marks inside the comment must not be taken for the mark that closes the quoted
  // field.
  std::strcpy(w.h.com, "A comment with \"quotes\" inside");
  w.h.scf_type = 0;  // the reader always leaves 0
  w.h.lat_scale = 0.5f;
  w.h.surface = 1;
  w.h.sys_wide = 70000;
  // Again the low 16 bits of 70000. Both fields have to come back, the narrow one and the wide
  // one, though the file holds a single number for them.
  w.h.sys[2] = 4464;
  w.z.n_terms = 37;
  // Steps of 1/16 need at most four decimals, so the values from -1.125 to 1.125 pass through the
  // %12.4f format unchanged and can be compared exactly. 37 terms fill the coefficient array.
  for (int i = 0; i < 37; ++i) w.z.coef[i] = (i - 18) * 0.0625;
  auto path = dir / "rt.zfr";
  ASSERT_EQ(dat_write_zernike(path.c_str(), &w.h, &w.z, &w.sw, &w.src), NO_ERROR);

  dat_header_t h;
  std::memset(&h, 0x5A, sizeof h);  // the reader clears the record first
  dat_zernike_t z;
  std::memset(&z, 0x5A, sizeof z);
  dat_software_t sw{};
  dat_source_t src{};
  ASSERT_EQ(dat_read_zernike(path.c_str(), &h, &z, &sw, &src), NO_ERROR);
  expect_same_header(h, w.h);
  EXPECT_EQ(z.n_terms, 37);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(z.coef[i], w.z.coef[i]) << i;
  // The file carries no centre or radius, so these zeros come from the clearing of the record and
  // not from the 0x5A fill.
  EXPECT_EQ(z.center_x, 0);
  EXPECT_EQ(z.center_y, 0);
  EXPECT_EQ(z.radius2, 0);
  EXPECT_EQ(sw.sw_type, w.sw.sw_type);
  EXPECT_STREQ(sw.sw_name, w.sw.sw_name);
  EXPECT_EQ(sw.sw_v1, 4);
  EXPECT_EQ(sw.sw_v2, 5);
  EXPECT_EQ(sw.sw_v3, 6);
  EXPECT_EQ(src.width, 640);
  EXPECT_EQ(src.height, 480);
}

TEST(DatZernikeRoundTrip, ScaleTypeIsNotCarriedSoTheScaleReadsBackOnTheSmallBase) {
  TempDir dir;
  FullRecord w;  // scale type 1, lateral scale 2: written with base 32768
  auto path = dir / "scf.zfr";
  ASSERT_EQ(dat_write_zernike(path.c_str(), &w.h, &w.z, &w.sw, &w.src), NO_ERROR);
  // The target starts with scale type 1 and lateral scale 2, so the values checked below can only
  // have been set by the reader.
  FullRecord r;
  ASSERT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  EXPECT_EQ(r.h.scf_type, 0);
  // 32768 / 2 is written as 16384, and the reader computes 4096 / 16384 = 0.25 from it.
  EXPECT_EQ(r.h.lat_scale, 0.25f);
  // An all-blank comment reads back empty and is then filled from the title line.
  EXPECT_STREQ(r.h.com, "Vorn Quorvent");
}

TEST(DatReadZernike, WidePathsAndCrLfFiles) {
  TempDir dir;
  std::string crlf;
  for (char c : kFullRecordText) {
    // Puts a carriage return before each newline, turning the exact text of the writer test into a
    // file with CR LF line ends.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto path = dir.write("cr lf \xC3\xA9.zfr", crlf);
  FullRecord r;
  std::string wide = u_wide_path_make(path.string());
  ASSERT_EQ(dat_read_zernike(wide.data(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  // A carriage return left on the title line would show up here, since the blank comment is filled
  // from that line.
  EXPECT_STREQ(r.h.com, "Vorn Quorvent");
  EXPECT_STREQ(r.h.psn, "SN7");
  // The number read is the one in the text, already rounded to four decimals, and not the 1.23456
  // of the record.
  EXPECT_EQ(r.z.coef[0], 1.2346);

  auto written = dir / "written \xC3\xA9.zfr";
  std::string wide_out = u_wide_path_make(written.string());
  ASSERT_EQ(dat_write_zernike(wide_out.data(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  // Written by the wide path and looked up by the narrow one, so both must name the same file.
  EXPECT_TRUE(u_file_exists(written.c_str()));
}

// The lines of a small valid file, to be bent by each case.
struct Parts {
  // As they stand, the five lines read without error. They also fix the line numbers in the
  // expected messages: magic 1, REQ 2, title 3 and data description 4.
  std::string magic = "! VORNZFR\n";
  std::string header = "! REQ 1 0 1 1 0\n";
  std::string title = "Title\n";
  std::string data = "ZFR 3 SUR WVL 0.6328 SSZ 8192\n";
  std::string coef = "1 2 3\n";
  std::string text() const { return magic + header + title + data + coef; }
};

// messages is the complete text expected on standard error; an empty one means that the failure
// must be silent.
struct ReadCase {
  const char* name;
  std::string text;
  err_code_t result;
  std::string messages;
};

// This and the three helpers after it each replace one line of the valid file. The text given must
// bring its own newline, and it may hold several lines.
Parts with_magic(const char* m) {
  Parts p;
  p.magic = m;
  return p;
}
Parts with_header(const char* h) {
  Parts p;
  p.header = h;
  return p;
}
Parts with_data(const char* d) {
  Parts p;
  p.data = d;
  return p;
}
Parts with_coef(const char* c) {
  Parts p;
  p.coef = c;
  return p;
}

TEST(DatReadZernike, ErrorTable) {
  Parts no_title;
  // Leaves only the magic and header lines, so the file ends where the title is expected.
  no_title.title = no_title.data = no_title.coef = "";
  const ReadCase cases[] = {
      {"empty file", "", ERR_PREMATURE_EOF, ""},
      {"grid magic", with_magic("! VORNGRD\n").text(), ERR_NOT_A_DATA_FILE,
       "Expected line 1 to be \"! VORNZFR\"\n"},
      {"magic cut short", with_magic("! VORNZF\n").text(), ERR_NOT_A_DATA_FILE,
       "Expected line 1 to be \"! VORNZFR\"\n"},
      {"missing REQ", with_header("! TMS 5\n").text(), ERR_CORRUPT_DATA_FILE,
       "Header is missing line beginning with \"! REQ\"\n"},
      {"bad header value", with_header("! REQ 1 0 1 1 0\n! XYZ\n! RMP 1 2\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 4\n"},
      {"no title line", no_title.text(), ERR_CORRUPT_DATA_FILE, ""},
      {"bad term count", with_data("ZFR 5 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, ""},
      {"unreadable term count", with_data("ZFR x SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 4\n"},
      {"unreadable wavelength", with_data("ZFR 3 SUR WVL - SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 4\n"},
      {"unreadable scale", with_data("ZFR 3 SUR WVL 0.6 SSZ x\n").text(), ERR_CORRUPT_DATA_FILE,
       "Error reading line 4\n"},
      {"no ZFR", with_data("SUR WVL 0.6328 SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"no SUR or WFR", with_data("ZFR 3 WVL 0.6328 SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE,
       ""},
      {"no WVL", with_data("ZFR 3 SUR SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"no SSZ", with_data("ZFR 3 SUR WVL 0.6328\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"grid keyword", with_data("GRD 3 3 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"ZRN keyword", with_data("ZRN 3 SUR WVL 0.6328 SSZ 8192\n").text(), ERR_NOT_A_DATA_FILE,
       ""},
      {"unknown keyword", with_data("ZFR 3 SUR FOO WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"NDA takes no value", with_data("ZFR 3 SUR NDA 5 WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"missing coefficient", with_coef("1 2\n").text(), ERR_PREMATURE_EOF, ""},
      {"unreadable coefficient", with_coef("1 x 3\n").text(), ERR_PREMATURE_EOF, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("case.zfr", c.text);
    FullRecord r;
    // The capture is made anew for each case, so a message cannot be counted for the case after
    // it.
    StderrCapture err;
    EXPECT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), c.result) << c.name;
    EXPECT_EQ(err.text(), c.messages) << c.name;
  }
}

TEST(DatReadZernike, FilesThatCannotBeOpened) {
  TempDir dir;
  FullRecord r;
  EXPECT_EQ(dat_read_zernike((dir / "missing.zfr").c_str(), &r.h, &r.z, &r.sw, &r.src),
            ERR_CANT_OPEN_FILE);
  // A folder exists under this path but must be refused at the open, not later as a damaged file.
  EXPECT_EQ(dat_read_zernike(dir.path().c_str(), &r.h, &r.z, &r.sw, &r.src), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(dat_read_zernike("", &r.h, &r.z, &r.sw, &r.src), ERR_CANT_OPEN_FILE);
}

// coef2 is the third and last coefficient, so a match shows that the list was read to its end and
// in step.
struct GoodCase {
  const char* name;
  std::string text;
  double coef2;
};

TEST(DatReadZernike, AcceptedLayouts) {
  // Only the beginning of the first line is compared; the rest of that line is skipped.
  Parts magic_goes_on = with_magic("! VORNZFR and more\n");
  // A value may stand on the line after its keyword, and more keywords may follow it there.
  Parts values_on_next_lines = with_data("ZFR\n3 SUR WVL\n0.6328 SSZ 8192\n");
  Parts ends_with_kind = with_data("ZFR 3 WVL 0.6328 SSZ 8192 SUR\n");
  // NDA is accepted first, in the middle and last, and changes nothing in the result.
  Parts nda_alone = with_data("NDA ZFR 3 NDA SUR WVL 0.6328 SSZ 8192 NDA\n");
  Parts lower_case = with_data("zfr 3 sur wvl 0.6328 ssz 8192\n");
  // The first of each repeated pair would fail the checks below: nine terms are more than the file
  // holds, WFR would give surface 0, and the wavelength would be 1.
  Parts repeated = with_data("ZFR 9 ZFR 3 WFR SUR WVL 1 WVL 0.6328 SSZ 8192\n");
  // Blank lines and extra blanks between the numbers are skipped, and the last number ends with
  // the file instead of a newline.
  Parts coef_layout = with_coef("\n 1\n\n2 \n   3");
  Parts data_at_eof;
  // There is no newline after the last value. This file is kept out of the table because it has no
  // coefficients and must fail.
  data_at_eof.data = "ZFR 3 SUR WVL 0.6328 SSZ 8192";
  data_at_eof.coef = "";
  Parts long_title;
  // The title is 99 T's followed by words that look like a grid description. If the reader left
  // that tail unread, GRD would be taken as the first data keyword and the file refused.
  long_title.title = std::string(99, 'T') + "GRD 1 1\n";
  const GoodCase cases[] = {
      {"magic line going on", magic_goes_on.text(), 3},
      {"values on the next lines", values_on_next_lines.text(), 3},
      {"line ending with a keyword without value", ends_with_kind.text(), 3},
      {"NDA stands alone", nda_alone.text(), 3},
      {"lower-case data keywords", lower_case.text(), 3},
      {"repeated keywords, the last counts", repeated.text(), 3},
      {"coefficients across lines", coef_layout.text(), 3},
      {"title longer than 99 consumed whole", long_title.text(), 3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("good.zfr", c.text);
    // A fresh record for each case, so that values from the case before cannot satisfy the checks.
    FullRecord r;
    StderrCapture err;
    ASSERT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
    EXPECT_EQ(r.z.n_terms, 3) << c.name;
    EXPECT_EQ(r.z.coef[2], c.coef2) << c.name;
    EXPECT_EQ(r.h.surface, 1) << c.name;
    EXPECT_FLOAT_EQ(r.h.wavelength, 0.6328e-6f) << c.name;
    EXPECT_EQ(r.h.lat_scale, 0.5f) << c.name;
    // No SRC line: src is 1 and the source window is left as it was.
    EXPECT_EQ(r.h.src, 1) << c.name;
    EXPECT_EQ(r.src.width, 640) << c.name;
  }
  // The end of the file ends the data-description line; the coefficients are then missing.
  auto path = dir.write("eof.zfr", data_at_eof.text());
  FullRecord r;
  EXPECT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), ERR_PREMATURE_EOF);
}

TEST(DatReadZernike, EmptyCommentIsFilledFromTheTitle) {
  TempDir dir;
  Parts p;
  // 81 blanks are a comment line that is present but empty, which must count as no comment.
  p.header = "! REQ 1 0 1 1 0\n! COM \"" + std::string(81, ' ') + "\"\n";
  p.title = "   The title line  \n";
  auto path = dir.write("t.zfr", p.text());
  FullRecord r;
  ASSERT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  // The blanks on both sides of the title are removed, but those between its words stay.
  EXPECT_STREQ(r.h.com, "The title line");
  // A comment with text wins over the title, and the blanks that pad it to 81 characters are
  // dropped.
  p.header = "! REQ 1 0 1 1 0\n! COM \"" + pad("given", 81) + "\"\n";
  path = dir.write("t.zfr", p.text());
  ASSERT_EQ(dat_read_zernike(path.c_str(), &r.h, &r.z, &r.sw, &r.src), NO_ERROR);
  EXPECT_STREQ(r.h.com, "given");
}

}  // namespace
