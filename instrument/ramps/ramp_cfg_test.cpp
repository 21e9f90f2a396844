/*
 * Drives the reader, the writers, the entry check and the ramp derivation through their public
 * functions and compares results, headers and whole message texts. Reader tests put a text into a
 * temporary file, read it and keep a copy of the entries; writer tests compare the bytes of the
 * file and read them back as entries. Derivation tests start from a synthetic linear ramp whose
 * resampled values can be worked out by hand. The allocator hooks are process-wide state: a test
 * that replaces them does so in a scope, and a block has to be released while the hooks it came
 * from, or compatible ones, are in place.
 */
#include "instrument/ramps/ramp_cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramps_testing.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"

namespace {

// Expected both in the message for a file without usable entries and at the head of a written
// file. It ends without a line end, so each user adds its own; a change of wording in the reader
// or writer has to be repeated here.
constexpr const char kDescription[] =
    "#\n"
    "# RT  = RampType: PMI, SWLI, BTW, or BTWX where X is a filter number\n"
    "# FN  = FileName: name of ramp data file or \"+\" if derived from previous\n"
    "# SL  = ScanLen: scan length in microns for SWLI or BTW ramps\n"
    "# CR  = CameraRate: frame rate in Hz\n"
    "# CI  = CameraInterlace: 1 if interlaced fields, otherwise 0\n"
    "# GS  = GrabSkip: (GrabSkip+1 specifies camera frame sampling)\n"
    "# FPF = FringesPerFrame: normal 0.125 or 0.25, subnyquist 0.75 or 1.25\n"
    "# RS  = RampSlope: nm/frm for SWLI or BTW ramps\n"
    "# OM  = ObjMag: nominal objective magnification, required for BTW ramps\n"
    "# SC  = ScanCal: factor near 1.0 to calibrate SWLI or BTW ramps\n"
    "# H   = Optional hide flag: 0 is normal, 1 to hide ramp from user\n"
    "#\n"
    "# RT    FN                     SL    CR   CI GS  FPF    RS       OM   SC      H";

// Printed after the description in the "no acceptable" message only; a written file does not
// contain it. The zero-padded numbers are part of the exact text compared.
constexpr const char kSample[] =
    " SWLI d10s81c25.b12345      010.20 025.00 00 00 0.250 081.0000 000.00 1.00000 0";

// Carries its own line end so that lines can be joined into a file. Put before a bad line it
// leaves one accepted entry, which keeps the result at NO_ERROR.
constexpr const char kGoodLine[] = "SWLI d10s81c25.b7 10.2 25 0 0 0.25 81 0 1.0\n";

// Reads a configuration file made of the given text; keeps the result, entries and messages.
struct CfgRead {
  // The file lives in this directory, so it exists as long as the object and a test may write
  // further files beside it.
  TempDir dir;
  std::string path;
  err_code_t result;
  std::vector<rr_ramp_spec_t> specs;
  // Tells "no array" from "array of length 0", which an empty `specs` alone could not.
  bool array_handed_over = false;
  std::string messages;

  explicit CfgRead(const std::string& text) {
    path = dir.write("rampcfg.txt", text).string();
    // Must be null, since the reader refuses a pointer that is already set.
    rr_ramp_spec_t* out = nullptr;
    int count = -1;
    MsgCapture msgs;
    result = rr_read_ramp_cfg(path.c_str(), &out, &count);
    messages = msgs.text();
    if (out != nullptr) {
      // The entries are copied and the reader's array is freed at once through the hook, so the
      // tests have no ownership to follow.
      array_handed_over = true;
      specs.assign(out, out + count);
      u_free_fn(out);
    }
  }
  // Comes once, before the first report on a file, however many reports follow.
  std::string opening() const { return "Error reading ramp config file \"" + path + "\"\n"; }
  // `of` counts entry lines, good and bad, but no comments or blank lines: one good line, one
  // comment and one bad line give "1 of 2". A read without errors prints no such summary.
  std::string accepted(int n, int of) const {
    return "Accepted " + std::to_string(n) + " of " + std::to_string(of) +
           " ramp specs in ramp config file \"" + path + "\"\n";
  }
  // Ends the messages when no entry was accepted, whether lines were bad or there were none. It
  // follows the opening text only if some error was reported.
  std::string none_acceptable() const {
    return "No acceptable ramp specs in ramp config file \"" + path +
           "\"\nFormat description and sample:\n" + kDescription + "\n" + kSample + "\n";
  }
};

// Takes the values in the column order of the file, with the wavelength index split off from the
// type word. The name is copied without a length check, so it may have at most 80 characters.
rr_ramp_spec_t spec_of(std::int32_t type, std::int32_t wl, const char* name, float len, float rate,
                       std::int32_t interlace, std::int32_t skip, float fpf, float slope, float mag,
                       float cal, std::int32_t hide) {
  rr_ramp_spec_t s{};
  s.rampType = type;
  s.wavelenIndex = wl;
  std::strcpy(s.fileName, name);
  s.scanLen = len;
  s.cameraRate = rate;
  s.cameraInterlace = interlace;
  s.grabSkip = skip;
  s.fringesPerFrame = fpf;
  s.rampSlope = slope;
  s.objMag = mag;
  s.scanCal = cal;
  s.hide = hide;
  return s;
}

// Reals are compared exactly, not within a tolerance, because an entry read from text must equal
// the float of a ramp file header. Each field is an EXPECT, so one run shows all the differing
// fields.
void expect_spec(const rr_ramp_spec_t& got, const rr_ramp_spec_t& want) {
  EXPECT_EQ(got.rampType, want.rampType);
  EXPECT_EQ(got.wavelenIndex, want.wavelenIndex);
  EXPECT_STREQ(got.fileName, want.fileName);
  EXPECT_EQ(got.scanLen, want.scanLen);
  EXPECT_EQ(got.cameraRate, want.cameraRate);
  EXPECT_EQ(got.cameraInterlace, want.cameraInterlace);
  EXPECT_EQ(got.grabSkip, want.grabSkip);
  EXPECT_EQ(got.fringesPerFrame, want.fringesPerFrame);
  EXPECT_EQ(got.rampSlope, want.rampSlope);
  EXPECT_EQ(got.objMag, want.objMag);
  EXPECT_EQ(got.scanCal, want.scanCal);
  EXPECT_EQ(got.hide, want.hide);
}

// A one-line file and the entry it must give, with no message printed.
struct GoodLineCase {
  const char* line;
  rr_ramp_spec_t want;
};

// Covers leading blanks and tabs, a word that merely begins with SWLI, a trailing comment, a
// missing hide flag (read as 0) and a last line without a line end. BTW alone gives wavelength
// index 0; BTW1 and BTW4 give their digit.
TEST(RampCfgRead, AcceptsEveryValidFormOfALine) {
  const std::string name80(80, 'n');
  const GoodLineCase cases[] = {
      {"SWLI d10s81c25.b7 10.2 25 0 0 0.25 81 0 1.0\n",
       spec_of(0, 0, "d10s81c25.b7", 10.2f, 25, 0, 0, 0.25f, 81, 0, 1.0f, 0)},
      {"SWLIX d.b7 10.2 25 0 0 0.25 81 0 1.0 1\n",
       spec_of(0, 0, "d.b7", 10.2f, 25, 0, 0, 0.25f, 81, 0, 1.0f, 1)},
      {"\t PMI\tp5c25.p*  0 50000 1 99 0.125 0 0 0 # trailing comment\n",
       spec_of(1, 0, "p5c25.p*", 0, 50000, 1, 99, 0.125f, 0, 0, 0, 0)},
      {"BTW + 5 25 0 0 0.75 243 20 0.99 0\n",
       spec_of(17, 0, "+", 5, 25, 0, 0, 0.75f, 243, 20, 0.99f, 0)},
      {"BTW1 a.b7 5 25 0 0 0.25 81 10 1.0\n",
       spec_of(17, 1, "a.b7", 5, 25, 0, 0, 0.25f, 81, 10, 1.0f, 0)},
      {"BTW4 a.b7 999.9 0.5 0 0 9.99 3999.9 999.9 1.4999\n",
       spec_of(17, 4, "a.b7", 999.9f, 0.5f, 0, 0, 9.99f, 3999.9f, 999.9f, 1.4999f, 0)},
      {"SWLI extprofile3.bn 10.1 29.97 0 1 1.25 405 0 0.51",
       spec_of(0, 0, "extprofile3.bn", 10.1f, 29.97f, 0, 1, 1.25f, 405, 0, 0.51f, 0)},
      // Numbers convert as far as they read: "25Hz" is 25.
      {"SWLI a.b7 +10.2 25Hz 0 +1 0.25 81 0 1.0\n",
       spec_of(0, 0, "a.b7", 10.2f, 25, 0, 1, 0.25f, 81, 0, 1.0f, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CfgRead r(c.line);
    ASSERT_EQ(r.result, NO_ERROR) << r.messages;
    EXPECT_EQ(r.messages, "");
    ASSERT_EQ(r.specs.size(), 1u);
    expect_spec(r.specs[0], c.want);
  }
  // The longest name that fits, 80 characters plus the terminator in an array of 81. Its line is
  // built at run time, so it is read outside the table of literals.
  CfgRead r("SWLI " + name80 + " 10.2 25 0 0 0.25 81 0 1.0\n");
  // Has to stop the test on failure, because specs[0] does not exist after a failed read.
  ASSERT_EQ(r.result, NO_ERROR) << r.messages;
  EXPECT_EQ(r.specs[0].fileName, name80);
}

// `line` must end in a line end: the report repeats the line as it stands and the explanation
// follows directly.
struct BadLineCase {
  std::string line;
  std::string error;        // the first text
  std::string explanation;  // the second, may be empty
};

// Fields are checked from left to right and only the first bad one is reported. The value shown is
// the converted one: "abc" gives 0, 99999999999 is held at 2147483647, and 50000.01 appears as
// 50000 because six significant digits are printed. An integer field with nothing to convert is
// refused even where 0 would be allowed, as "x" for CameraInterlace shows.
TEST(RampCfgRead, ReportsTheFirstBadFieldOfALineAndSkipsIt) {
  const std::string name81(81, 'n');
  const BadLineCase cases[] = {
      {"XYZ a.b7 10 25 0 0 0.25 81 0 1.0\n", "Invalid RampType value (field 1)",
       "Allowed RampType values are SWLI, PMI, BTW, and BTWX\nwhere X is a wavelength index in "
       "the range [1,4]\n"},
      {"PMIX a.b7 0 25 0 0 0.25 0 0 0\n", "Invalid RampType value (field 1)",
       "Allowed RampType values are SWLI, PMI, BTW, and BTWX\nwhere X is a wavelength index in "
       "the range [1,4]\n"},
      {"BTW5 a.b7 10 25 0 0 0.25 81 20 1.0\n", "Invalid BTW wavelength index (field 1)",
       "Wavelength index must be an integer in the range [1,4]\n"},
      {"BTWx a.b7 10 25 0 0 0.25 81 20 1.0\n", "Invalid BTW wavelength index (field 1)",
       "Wavelength index must be an integer in the range [1,4]\n"},
      {"SWLI\n", "Missing FileName value (field 2)", ""},
      {"SWLI a.b7 10 25 0 0 0.25 81 0\n", "Missing ScanCal value (field 10)", ""},
      {"SWLI " + name81 + " 10 25 0 0 0.25 81 0 1.0\n", "FileName is too long (field 2)",
       "The FileName may be up to 80 characters\n"},
      {"SWLI a.b7 0 25 0 0 0.25 81 0 1.0\n", "Invalid ScanLen value 0 (field 3)",
       "For PMI ramps, the ScanLen value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 1000 (um)\n"},
      {"SWLI a.b7 1000 25 0 0 0.25 81 0 1.0\n", "Invalid ScanLen value 1000 (field 3)",
       "For PMI ramps, the ScanLen value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 1000 (um)\n"},
      {"PMI a.p1 1 25 0 0 0.25 0 0 0\n", "Invalid ScanLen value 1 (field 3)",
       "For PMI ramps, the ScanLen value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 1000 (um)\n"},
      {"SWLI a.b7 abc 25 0 0 0.25 81 0 1.0\n", "Invalid ScanLen value 0 (field 3)",
       "For PMI ramps, the ScanLen value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 1000 (um)\n"},
      {"SWLI a.b7 nan 25 0 0 0.25 81 0 1.0\n", "Invalid ScanLen value nan (field 3)",
       "For PMI ramps, the ScanLen value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 1000 (um)\n"},
      {"SWLI a.b7 10 50000.01 0 0 0.25 81 0 1.0\n", "Invalid CameraRate value 50000 (field 4)",
       "The CameraRate value must be greater than 0 and less than 50000 (Hz)\n"},
      {"SWLI a.b7 10 0 0 0 0.25 81 0 1.0\n", "Invalid CameraRate value 0 (field 4)",
       "The CameraRate value must be greater than 0 and less than 50000 (Hz)\n"},
      {"SWLI a.b7 10 25 2 0 0.25 81 0 1.0\n", "Invalid CameraInterlace value 2 (field 5)",
       "The CameraInterlace value must be 0 or 1\n"},
      {"SWLI a.b7 10 25 x 0 0.25 81 0 1.0\n", "Invalid CameraInterlace value 0 (field 5)",
       "The CameraInterlace value must be 0 or 1\n"},
      // One sign at most: nothing of "+-1" converts.
      {"SWLI a.b7 10 25 +-1 0 0.25 81 0 1.0\n", "Invalid CameraInterlace value 0 (field 5)",
       "The CameraInterlace value must be 0 or 1\n"},
      {"SWLI a.b7 10 25 0 100 0.25 81 0 1.0\n", "Invalid GrabSkip value 100 (field 6)",
       "The GrabSkip value must be greater than or equal to 0 and less than 100\n"},
      {"SWLI a.b7 10 25 0 -1 0.25 81 0 1.0\n", "Invalid GrabSkip value -1 (field 6)",
       "The GrabSkip value must be greater than or equal to 0 and less than 100\n"},
      {"SWLI a.b7 10 25 0 99999999999 0.25 81 0 1.0\n",
       "Invalid GrabSkip value 2147483647 (field 6)",
       "The GrabSkip value must be greater than or equal to 0 and less than 100\n"},
      {"SWLI a.b7 10 25 0 0 10 81 0 1.0\n", "Invalid FringesPerFrame value 10 (field 7)",
       "The FringesPerFrame value must be greater than 0 and less than 10\n"},
      {"SWLI a.b7 10 25 0 0 0.25 0 0 1.0\n", "Invalid RampSlope value 0 (field 8)",
       "For PMI ramps, the RampSlope value may be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 4000 (nm/frm)\n"},
      {"PMI a.p1 0 25 0 0 0.25 4000 0 0\n", "Invalid RampSlope value 4000 (field 8)",
       "For PMI ramps, the RampSlope value may be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0 and less than 4000 (nm/frm)\n"},
      {"BTW a.b7 10 25 0 0 0.25 81 0 1.0\n", "Invalid ObjMag value 0 (field 9)",
       "For PMI or SWLI ramps, the ObjMag value may be 0\nFor BTW ramps, it must be greater "
       "than 0 and less than 1000\n"},
      {"PMI a.p1 0 25 0 0 0.25 0 0 1.0\n", "Invalid ScanCal value 1 (field 10)",
       "For PMI ramps, the ScanCal value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0.5 and less than 1.5\n"},
      {"SWLI a.b7 10 25 0 0 0.25 81 0 1.5\n", "Invalid ScanCal value 1.5 (field 10)",
       "For PMI ramps, the ScanCal value must be 0\nFor SWLI or BTW ramps, it must be greater "
       "than 0.5 and less than 1.5\n"},
      {"SWLI a.b7 10 25 0 0 0.25 81 0 1.0 2\n", "Invalid Hide value 2 (field 11)",
       "The Hide value must be blank, 0 or 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CfgRead r(std::string(kGoodLine) + "# a comment\n" + c.line);
    ASSERT_EQ(r.result, NO_ERROR);
    ASSERT_EQ(r.specs.size(), 1u);
    EXPECT_EQ(r.messages, r.opening() + c.error + " in line 3:\n  " + c.line + c.explanation +
                              r.accepted(1, 2));
  }
}

std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// Valid up to its last field, so it passes the other checks and fails only at field 11.
constexpr const char kBadLine[] = "SWLI a.b7 10 25 0 0 0.25 81 0 1.0 7\n";

// Line numbers start at 1 and count physical lines of the file.
std::string bad_report(int line_no) {
  return std::string("Invalid Hide value 7 (field 11) in line ") + std::to_string(line_no) +
         ":\n  " + kBadLine + "The Hide value must be blank, 0 or 1\n";
}

// RR_CFG_MAX_ERRORS is 20, so the 21st bad line is still reported and then ends the read. The good
// line at 22 is not reached, so nothing was accepted and the format description follows.
TEST(RampCfgRead, TwentyOneBadLinesEndTheRead) {
  CfgRead r(repeat(kBadLine, 21) + kGoodLine);
  EXPECT_EQ(r.result, ERR_CORRUPT_RAMP_CFG_FILE);
  EXPECT_FALSE(r.array_handed_over);
  std::string want = r.opening();
  for (int i = 1; i <= 21; ++i) want += bad_report(i);
  want += "Too many errors reading ramp config file \"" + r.path + "\"\n";
  want += r.none_acceptable();
  EXPECT_EQ(r.messages, want);
}

TEST(RampCfgRead, TwentyBadLinesAndOneGoodAreAccepted) {
  CfgRead r(repeat(kBadLine, 20) + kGoodLine);
  EXPECT_EQ(r.result, NO_ERROR);
  ASSERT_EQ(r.specs.size(), 1u);
  std::string want = r.opening();
  for (int i = 1; i <= 20; ++i) want += bad_report(i);
  EXPECT_EQ(r.messages, want + r.accepted(1, 21));
}

// A file without entry lines has no bad line to report, so the opening text is missing, yet the
// result is still an error. Lines of blanks only and comments after a tab count as nothing to
// read, and an empty file behaves the same.
TEST(RampCfgRead, CommentsOnlyGiveTheFormatDescription) {
  CfgRead r("# Quorvent Ramp Configuration File\n#\n   \n\t# indented comment\n\n");
  EXPECT_EQ(r.result, ERR_CORRUPT_RAMP_CFG_FILE);
  EXPECT_FALSE(r.array_handed_over);
  EXPECT_EQ(r.messages, r.none_acceptable());
  CfgRead empty("");
  EXPECT_EQ(empty.result, ERR_CORRUPT_RAMP_CFG_FILE);
  EXPECT_EQ(empty.messages, empty.none_acceptable());
}

TEST(RampCfgRead, ALineLongerThanTwoHundredCharactersEndsTheRead) {
  // 199 characters and the line end is the longest line there may be.
  std::string longest = "# " + std::string(197, 'x') + "\n";
  // One character more: 2 + 198 + the line end make 201. Being a comment does not exempt a line
  // from the limit.
  std::string too_long = "# " + std::string(198, 'x') + "\n";
  // Guards the arithmetic of the test itself: 2 + 197 + 1 characters.
  ASSERT_EQ(longest.size(), 200u);
  CfgRead fits(std::string(kGoodLine) + longest + kGoodLine);
  EXPECT_EQ(fits.result, NO_ERROR);
  EXPECT_EQ(fits.specs.size(), 2u);

  CfgRead r(std::string(kGoodLine) + too_long + kGoodLine);
  EXPECT_EQ(r.result, ERR_CORRUPT_RAMP_CFG_FILE);
  EXPECT_FALSE(r.array_handed_over);
  EXPECT_EQ(r.messages, r.opening() + "Line longer than 200 characters in line 2\n");

  // Longer than one read: still one line, and fatal.
  CfgRead huge(std::string(600, 'y') + "\n" + kGoodLine);
  // Here no entry came before the long line, so the format description does follow the error. A
  // single report shows that the pieces of the line were not taken for lines of their own.
  EXPECT_EQ(huge.result, ERR_CORRUPT_RAMP_CFG_FILE);
  EXPECT_EQ(huge.messages, huge.opening() + "Line longer than 200 characters in line 1\n" +
                               huge.none_acceptable());
}

// Adds a carriage return before each line end; a last line without a line end stays as it is.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// With its carriage return the longest line has 201 characters and must still be accepted, so the
// return may not count towards the limit of 200.
TEST(RampCfgRead, CrLfLinesReadAsLf) {
  const std::string longest = "# " + std::string(197, 'x') + "\n";
  const std::string text = std::string("# title\n") + kGoodLine + longest +
                           "BTW2 + 5 25 0 0 0.25 81 20 1.0 1\n" + kBadLine;
  CfgRead lf(text);
  CfgRead crlf(with_crlf(text));
  EXPECT_EQ(crlf.result, NO_ERROR);
  ASSERT_EQ(crlf.specs.size(), 2u);
  ASSERT_EQ(lf.specs.size(), 2u);
  for (int i = 0; i < 2; ++i) expect_spec(crlf.specs[i], lf.specs[i]);
  // The bad line is fifth in the file, after three lines that are entries or comments and the BTW2
  // entry. Its report must hold the line without the carriage return, since bad_report builds it
  // from the plain text.
  EXPECT_EQ(crlf.messages, crlf.opening() + bad_report(5) + crlf.accepted(2, 3));
}

// Opening failures print a message, whereas misuse of the arguments only returns a code. A
// directory counts as a file that cannot be opened, even where the system would let it be opened
// for reading.
TEST(RampCfgRead, RefusesWhatItCannotRead) {
  TempDir dir;
  std::string missing = (dir / "missing.txt").string();
  rr_ramp_spec_t* out = nullptr;
  int count = 0;
  MsgCapture msgs;
  EXPECT_EQ(rr_read_ramp_cfg(missing.c_str(), &out, &count), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(msgs.take(), "Cannot open ramp config file \"" + missing + "\"\n");
  EXPECT_EQ(rr_read_ramp_cfg(dir.path().c_str(), &out, &count), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(msgs.take(), "Cannot open ramp config file \"" + dir.path().string() + "\"\n");

  std::string path = dir.write("rampcfg.txt", kGoodLine).string();
  // Stands for an array the caller still holds. The reader must refuse it and leave the pointer
  // alone; overwriting it would lose the caller's only reference.
  rr_ramp_spec_t held{};
  out = &held;
  EXPECT_EQ(rr_read_ramp_cfg(path.c_str(), &out, &count), ERR_INVALID_PARAM);
  EXPECT_EQ(out, &held);
  EXPECT_EQ(rr_read_ramp_cfg(path.c_str(), nullptr, &count), ERR_INVALID_PARAM);
  // Set back to null so that the missing count is the only reason left for the refusal.
  out = nullptr;
  EXPECT_EQ(rr_read_ramp_cfg(path.c_str(), &out, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "");
}

// Twelve entries outgrow the first two sizes, five and ten, so the array has to move more than
// once.
TEST(RampCfgRead, GrowsTheArrayThroughTheHooks) {
  TempDir dir;
  std::string path = dir.write("rampcfg.txt", repeat(kGoodLine, 12)).string();
  {
    CountingHooks hooks;
    rr_ramp_spec_t* out = nullptr;
    int count = 0;
    ASSERT_EQ(rr_read_ramp_cfg(path.c_str(), &out, &count), NO_ERROR);
    EXPECT_EQ(count, 12);
    // One live block after the growth means that the outgrown arrays were released and only the
    // result is left.
    EXPECT_EQ(hooks.live(), 1u);
    // Freed inside the scope, while the counting hooks are still installed, so that the count can
    // return to zero.
    u_free_fn(out);
    EXPECT_EQ(hooks.live(), 0u);
  }
  // The second growth (from five entries to ten) fails at the sixth entry.
  rr_ramp_spec_t* out = nullptr;
  int count = 0;
  MsgCapture msgs;
  {
    // Lets one allocation through and refuses the next. The first gives room for five entries; the
    // sixth has been parsed when growth fails, hence "5 of 6".
    RefusingHooks refusing(1);
    EXPECT_EQ(rr_read_ramp_cfg(path.c_str(), &out, &count), ERR_NO_MEM);
  }
  // The five entries already read are given up with the failure, not returned as a partial result.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(msgs.text(), "Error reading ramp config file \"" + path + "\"\nOut of memory\n" +
                             "Accepted 5 of 6 ramp specs in ramp config file \"" + path + "\"\n");
}

// ---- Writers ---------------------------------------------------------------------------------

std::vector<rr_ramp_spec_t> writer_entries() {
  // The order is part of the test: neighbours decide where the blank lines go, and SavedSystem
  // renames entries 2 and 3 by index. The values have no more decimals than the file keeps (two
  // for the rate, five for the scan factor), so they read back as the same floats. All are also
  // valid for the reader.
  return {
      spec_of(0, 0, "d10s81c25.b12345", 10.2f, 25, 0, 0, 0.25f, 81, 0, 1.0f, 0),
      spec_of(0, 0, "d10s81c25.b12345", 10.2f, 25.9f, 0, 1, 0.75f, 243, 0, 1.0f, 1),
      spec_of(0, 0, "+", 5, 25, 0, 0, 0.25f, 81, 0, 1.0f, 0),
      spec_of(0, 0, "+", 2.5f, 23.9f, 0, 0, 0.125f, 40.5f, 0, 0.99f, 0),
      spec_of(17, 2, "d5s81c25m20.b7", 5, 25, 0, 0, 0.25f, 81, 20, 1.01234f, 0),
      spec_of(17, 0, "d5s81c25m20.b7", 5, 25, 0, 0, 0.25f, 81, 20, 1.0f, 0),
      spec_of(1, 0, "p5c25.p*", 0, 25, 1, 0, 0.25f, 0, 0, 0, 0),
  };
}

// The first two entries share type and name and so form one group; BTW2 and BTW do too, since the
// wavelength index does not split a group. Each "+" entry starts its own, even directly after
// another "+".
constexpr const char kWriterEntries[] =
    "\n"
    " SWLI d10s81c25.b12345        10.20  25.00  0  0 0.250  81.0000   0.00 1.00000 0\n"
    " SWLI d10s81c25.b12345        10.20  25.90  0  1 0.750 243.0000   0.00 1.00000 1\n"
    "\n"
    " SWLI +                        5.00  25.00  0  0 0.250  81.0000   0.00 1.00000 0\n"
    "\n"
    " SWLI +                        2.50  23.90  0  0 0.125  40.5000   0.00 0.99000 0\n"
    "\n"
    " BTW2 d5s81c25m20.b7           5.00  25.00  0  0 0.250  81.0000  20.00 1.01234 0\n"
    " BTW  d5s81c25m20.b7           5.00  25.00  0  0 0.250  81.0000  20.00 1.00000 0\n"
    "\n"
    " PMI  p5c25.p*                 0.00  25.00  1  0 0.250   0.0000   0.00 0.00000 0\n";

// The title and description are there even when `entries` is empty.
std::string written_file(const std::string& entries) {
  return std::string("# Quorvent Ramp Configuration File\n") + kDescription + "\n" + entries;
}

// The bytes pin the layout; reading them back shows that the reader accepts what the writer
// produces and that no value is lost in the formatting.
TEST(RampCfgWrite, WritesTheLayoutWithABlankLineBeforeEachGroup) {
  TempDir dir;
  std::string path = (dir / "rampcfg.txt").string();
  std::vector<rr_ramp_spec_t> e = writer_entries();
  ASSERT_EQ(rr_write_ramp_cfg(path.c_str(), e.data(), static_cast<int>(e.size())), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), written_file(kWriterEntries));

  // Writes the bytes to a second file in its own directory, so this reads a copy of the output.
  CfgRead back(read_file_bytes(path));
  ASSERT_EQ(back.result, NO_ERROR) << back.messages;
  EXPECT_EQ(back.messages, "");
  ASSERT_EQ(back.specs.size(), e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    expect_spec(back.specs[i], e[i]);
  }
}

// The writer does not refuse what the reader would: type 5 is written as PMI, an index above 4 is
// dropped to plain BTW, and an unknown type becomes XXX. The three entries share the name "a", so
// the blank lines between them come from the change of type.
TEST(RampCfgWrite, TypeWordsForEveryType) {
  std::vector<rr_ramp_spec_t> e = {
      spec_of(5, 0, "a", 0, 25, 0, 0, 0.25f, 0, 0, 0, 0),
      spec_of(17, 5, "a", 0, 25, 0, 0, 0.25f, 0, 0, 0, 0),
      spec_of(19, 0, "a", 0, 25, 0, 0, 0.25f, 0, 0, 0, 0),
  };
  TempDir dir;
  std::string path = (dir / "rampcfg.txt").string();
  ASSERT_EQ(rr_write_ramp_cfg(path.c_str(), e.data(), 3), NO_ERROR);
  EXPECT_EQ(
      read_file_bytes(path),
      written_file(
          "\n PMI  a                        0.00  25.00  0  0 0.250   0.0000   0.00 0.00000 0\n"
          "\n BTW  a                        0.00  25.00  0  0 0.250   0.0000   0.00 0.00000 0\n"
          "\n XXX  a                        0.00  25.00  0  0 0.250   0.0000   0.00 0.00000 0\n"));
}

// The writer reports by return code alone and prints nothing. A null path counts as a file that
// cannot be opened, not as an invalid parameter.
TEST(RampCfgWrite, ReportsEachFailure) {
  TempDir dir;
  std::vector<rr_ramp_spec_t> e = writer_entries();
  MsgCapture msgs;
  EXPECT_EQ(rr_write_ramp_cfg((dir / "x").c_str(), nullptr, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_write_ramp_cfg((dir / "missing/x").c_str(), e.data(), 1), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(rr_write_ramp_cfg(nullptr, e.data(), 1), ERR_CANT_OPEN_FILE);
  // A full disk is not passed off as a written file.
  EXPECT_EQ(rr_write_ramp_cfg("/dev/full", e.data(), 1), ERR_CANT_WRITE_FILE);
  // No entries is a valid request: the result is a file with the title and description only.
  std::string empty = (dir / "empty.txt").string();
  EXPECT_EQ(rr_write_ramp_cfg(empty.c_str(), e.data(), 0), NO_ERROR);
  EXPECT_EQ(read_file_bytes(empty), written_file(""));
  EXPECT_EQ(msgs.text(), "");
}

// The comparison is by byte, so the sample file has to be kept in the writer's exact column
// layout; an edit that merely reads correctly would fail here.
TEST(RampCfgWrite, TheSampleConfigurationReadsAndWritesBackUnchanged) {
  const char* source = std::getenv("QS_SOURCE_DIR");
  // The environment must name the source directory. Without it the test stops here, because a null
  // pointer cannot be made into a path.
  ASSERT_NE(source, nullptr);
  std::string sample = read_file_bytes(std::filesystem::path(source) / "examples/rampcfg.txt");
  ASSERT_FALSE(sample.empty());
  CfgRead r(sample);
  ASSERT_EQ(r.result, NO_ERROR) << r.messages;
  EXPECT_EQ(r.messages, "");
  std::string path = (r.dir / "again.txt").string();
  ASSERT_EQ(rr_write_ramp_cfg(path.c_str(), r.specs.data(), static_cast<int>(r.specs.size())),
            NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), sample);
}

// A system record with data sets made from the writer's entries.
struct SavedSystem {
  // The record only points at the array in `sets`; it is the vector that owns the data sets.
  std::unique_ptr<sys_info_t> si = std::make_unique<sys_info_t>();
  std::vector<rr_ramp_info_t> sets;

  SavedSystem() {
    for (const rr_ramp_spec_t& e : writer_entries()) {
      rr_ramp_info_t ds{};
      std::strcpy(ds.name, e.fileName);
      ds.hdr.rampType = e.rampType;
      ds.hdr.wavelenSelect = e.wavelenIndex;
      ds.hdr.scanLen = e.scanLen;
      ds.hdr.cameraRate = e.cameraRate;
      ds.hdr.cameraInterlace = e.cameraInterlace;
      ds.hdr.grabSkip = e.grabSkip;
      ds.hdr.fringesPerFrame = e.fringesPerFrame;
      ds.hdr.rampSlope = e.rampSlope;
      ds.hdr.objMag = e.objMag;
      ds.hdr.scanCal = e.scanCal;
      ds.hide = e.hide;
      sets.push_back(ds);
    }
    // A derived set is named after its base; the file says "+".
    std::strcpy(sets[2].name, "+d10s81c25.b12345");
    // Data sets 2 and 3 are the two "+" entries. Saving must cut "+d10s81c25.b12345" down to "+",
    // or the expected text would not match.
    std::strcpy(sets[3].name, "+d10s81c25.b12345");
    // Done after the last push_back, since a growing vector moves its elements and would leave the
    // record with a stale pointer.
    si->ramps = sets.data();
    si->nRamps = static_cast<int>(sets.size());
  }
};

// Expects the same text as the direct write of the entries, which shows that each header value
// ends up in its own column.
TEST(RampCfgSave, WritesOneEntryPerDataSet) {
  SavedSystem sys;
  TempDir dir;
  std::string path = (dir / "rampcfg.txt").string();
  ASSERT_EQ(rr_save_ramp_cfg(sys.si.get(), path.c_str()), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), written_file(kWriterEntries));
}

// Each step spoils one more thing, and the code returned shows which check comes first. The null
// path is an invalid parameter here, unlike in rr_write_ramp_cfg.
TEST(RampCfgSave, RefusesWhatItCannotSave) {
  TempDir dir;
  std::string path = (dir / "rampcfg.txt").string();
  EXPECT_EQ(rr_save_ramp_cfg(nullptr, path.c_str()), ERR_SYS_INFO_NOT_AVAIL);
  SavedSystem sys;
  EXPECT_EQ(rr_save_ramp_cfg(sys.si.get(), nullptr), ERR_INVALID_PARAM);
  sys.si->nRamps = 0;
  EXPECT_EQ(rr_save_ramp_cfg(sys.si.get(), path.c_str()), ERR_INVALID_RAMP_INDEX);
  // One more than RR_CFG_MAX_ENTRIES. The array holds just seven sets, so the count has to be
  // refused before the sets are read.
  sys.si->nRamps = 255;
  EXPECT_EQ(rr_save_ramp_cfg(sys.si.get(), path.c_str()), ERR_INVALID_RAMP_INDEX);
  // The count is still 255, so this code shows that the missing array is noticed before the count
  // is judged.
  sys.si->ramps = nullptr;
  EXPECT_EQ(rr_save_ramp_cfg(sys.si.get(), path.c_str()), ERR_NO_RAMP_INFO);
  // None of the refusals may have created the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- Consistency check -----------------------------------------------------------------------

struct CheckCase {
  // `change` turns a matching pair of entry and header into the case; a plain function pointer is
  // enough because the lambdas capture nothing.
  const char* name;
  void (*change)(rr_ramp_spec_t* spec, rr_ramp_hdr_t* hdr);
  const char* message;  // null when the entry fits
};

// The camera rate has a tolerance of 0.1 Hz and the other reals have none. The edge needs some
// slack for rounding: 25.1f is about 25.1000004, so its distance from 25 is slightly above 0.1,
// and a bare comparison with 0.1 would refuse a case that must pass.
TEST(RampCfgCheck, NamesTheFirstMismatch) {
  const CheckCase cases[] = {
      {"same values", [](rr_ramp_spec_t*, rr_ramp_hdr_t*) {}, nullptr},
      {"BTW entry, SWLI file", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->rampType = 17; },
       "Error: mismatched rampType\n"},
      {"PMI file type 5, entry PMI",
       [](rr_ramp_spec_t* s, rr_ramp_hdr_t* h) {
         // A file of type 5 goes with an entry of type 1, because the configuration text has a
         // single word, PMI, for both.
         s->rampType = 1;
         h->rampType = 5;
       },
       nullptr},
      {"PMI file type 5, entry type 5",
       [](rr_ramp_spec_t* s, rr_ramp_hdr_t* h) {
         s->rampType = 5;
         h->rampType = 5;
       },
       nullptr},
      {"PMI file type 5, entry type 3",
       [](rr_ramp_spec_t* s, rr_ramp_hdr_t* h) {
         // The match is not open to just any number: the entry must say 1 or the file's own type.
         s->rampType = 3;
         h->rampType = 5;
       },
       "Error: mismatched rampType\n"},
      {"PMI file ignores scan length and slope",
       [](rr_ramp_spec_t* s, rr_ramp_hdr_t* h) {
         // The header keeps 10.2 and 81 against the zeros of the entry. For a PMI file these two
         // are not compared, in line with the zero scan length a PMI entry must have.
         s->rampType = 1;
         h->rampType = 1;
         s->scanLen = 0;
         s->rampSlope = 0;
       },
       nullptr},
      {"rate 0.1 Hz higher", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->cameraRate = 25.1f; },
       nullptr},
      {"rate 0.1 Hz lower", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->cameraRate = 24.9f; },
       nullptr},
      {"rate 0.11 Hz higher", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->cameraRate = 25.11f; },
       "Error: mismatched cameraRate\n"},
      {"rate 0.11 Hz lower", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->cameraRate = 24.89f; },
       "Error: mismatched cameraRate\n"},
      {"interlace", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->cameraInterlace = 1; },
       "Error: mismatched cameraInterlace\n"},
      {"grab skip", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->grabSkip = 1; },
       "Error: mismatched grabSkip\n"},
      {"fringes per frame", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->fringesPerFrame = 0.75f; },
       "Error: mismatched fringesPerFrame\n"},
      {"scan length", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->scanLen = 10.21f; },
       "Error: mismatched scanLen\n"},
      {"ramp slope", [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) { s->rampSlope = 81.5f; },
       "Error: mismatched rampSlope\n"},
      {"first mismatch wins",
       [](rr_ramp_spec_t* s, rr_ramp_hdr_t*) {
         // Two values are wrong; only the grab skip is named because it is compared before the
         // slope and the check stops at the first mismatch.
         s->grabSkip = 1;
         s->rampSlope = 1;
       },
       "Error: mismatched grabSkip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry and header are built afresh for each case, so a change cannot leak into the next one.
    rr_ramp_spec_t spec = spec_of(0, 0, "d10s81c25.b7", 10.2f, 25, 0, 0, 0.25f, 81, 0, 1.0f, 0);
    rr_ramp_info_t ds{};
    ds.hdr.rampType = 0;
    ds.hdr.cameraRate = 25;
    ds.hdr.scanLen = 10.2f;
    ds.hdr.fringesPerFrame = 0.25f;
    ds.hdr.rampSlope = 81;
    ds.hdr.scanCal = 0.5f;  // not compared
    c.change(&spec, &ds.hdr);
    MsgCapture msgs;
    EXPECT_EQ(rr_check_ramp_cfg(&spec, &ds), c.message ? ERR_INVALID_PARAM : NO_ERROR);
    EXPECT_EQ(msgs.text(), c.message ? c.message : "");
  }
  rr_ramp_info_t ds{};
  EXPECT_EQ(rr_check_ramp_cfg(nullptr, &ds), ERR_INVALID_PARAM);
}

// 10.2, 0.3 and 80.9 have no exact binary form, so the match holds only if the text is converted
// to the same float as the header value. An entry kept in double precision would differ from the
// header.
TEST(RampCfgCheck, AValueReadFromTheFileMatchesTheHeaderExactly) {
  CfgRead r("SWLI a.b7 10.2 29.97 0 0 0.3 80.9 0 1.0\n");
  ASSERT_EQ(r.specs.size(), 1u);
  rr_ramp_info_t ds{};
  ds.hdr.cameraRate = 29.97f;
  ds.hdr.scanLen = 10.2f;
  ds.hdr.fringesPerFrame = 0.3f;
  ds.hdr.rampSlope = 80.9f;
  EXPECT_EQ(rr_check_ramp_cfg(&r.specs[0], &ds), NO_ERROR);
}

// ---- Derivation ------------------------------------------------------------------------------

// Hands out blocks with a guard region behind them and remembers the last one.
class GuardHooks {
 public:
  // In bytes, room for 32 samples of 16 bits.
  static constexpr std::size_t kGuard = 64;
  static constexpr unsigned char kFill = 0xA5;

  // The previous hooks are saved before they are replaced and come back in the destructor.
  GuardHooks() : malloc_(u_malloc_fn), free_(u_free_fn) {
    last_ = nullptr;
    u_malloc_fn = [](std::size_t n) -> void* {
      auto* p = static_cast<unsigned char*>(std::malloc(n + kGuard));
      // The block itself is filled as well as the guard, so a sample that was not written can be
      // recognised by the pattern 0xA5A5.
      if (p != nullptr) std::memset(p, kFill, n + kGuard);
      last_ = p;
      last_size_ = n;
      return p;
    };
    // Replaced together with the allocation, so that blocks from std::malloc go back to std::free.
    u_free_fn = [](void* p) { std::free(p); };
  }
  ~GuardHooks() {
    u_malloc_fn = malloc_;
    u_free_fn = free_;
  }
  GuardHooks(const GuardHooks&) = delete;
  GuardHooks& operator=(const GuardHooks&) = delete;

  // Looks at the latest block only. There must have been an allocation and the block must not have
  // been freed yet.
  bool guard_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (last_[last_size_ + i] != kFill) return false;
    }
    return true;
  }
  std::size_t last_size() const { return last_size_; }

 private:
  // Static because the hook lambdas capture nothing and cannot reach an object; two instances at a
  // time would share this state.
  static inline unsigned char* last_ = nullptr;
  static inline std::size_t last_size_ = 0;
  u_malloc_fn_t malloc_;
  u_free_fn_t free_;
};

// A SWLI base ramp: a straight rise from 20000 in steps of 500, through the offset 30000.
struct BaseRamp {
  // `ds.samples` points into this vector, so the vector must neither be resized nor go away while
  // the data set is in use.
  std::vector<std::uint16_t> samples;
  rr_ramp_info_t ds{};

  BaseRamp(int n_points, int trig_start, int trig_end) {
    // Sample i is 20000 + 500 * i, so the offset 30000 is met at sample 20 and 40 points end at
    // 39500. From sample 92 on the value wraps around 16 bits; the resampling tests stay at 40
    // points, and the longer ramps are used only where samples are copied.
    samples.resize(static_cast<std::size_t>(n_points));
    for (int i = 0; i < n_points; ++i)
      samples[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(20000 + 500 * i);
    std::strcpy(ds.name, "d20s81c25.b7");
    ds.hdr.rampType = 0;
    ds.hdr.nPoints = n_points;
    ds.hdr.trigStartAddr = trig_start;
    ds.hdr.trigEndAddr = trig_end;
    ds.hdr.offset = 30000;
    ds.hdr.scanLen = 20;
    ds.hdr.cameraRate = 25;
    ds.hdr.grabSkip = 0;
    ds.hdr.rampSlope = 81;
    ds.hdr.sampleClkFreq = 4.5f;
    ds.hdr.fringesPerFrame = 0.25f;
    ds.hdr.scanCal = 1;
    // An entry has no such value, so finding it in a derived header shows that the rest of the
    // header comes from the base.
    ds.hdr.pztID = 7;
    ds.samples = samples.data();
  }
};

// Agrees with BaseRamp in rate, skip and fringes per frame, so that only the scan length and the
// slope can cause a change.
rr_ramp_spec_t derived_spec(float len, float slope) {
  return spec_of(0, 0, "+", len, 25, 0, 0, 0.25f, slope, 0, 1.0f, 0);
}

// Owns the derived samples and frees them on success and failure alike. A copy would free them a
// second time, so it is passed by pointer.
struct DeriveResult {
  err_code_t rc;
  rr_ramp_info_t ds{};
  std::string messages;
  ~DeriveResult() {
    if (ds.samples != nullptr) u_free_fn(ds.samples);
  }
};

// The result must be fresh, because rr_derive_ramp refuses a target that already has samples.
void derive(const rr_ramp_info_t* base, const rr_ramp_spec_t& spec, DeriveResult* out) {
  MsgCapture msgs;
  out->rc = rr_derive_ramp(base, &out->ds, &spec);
  out->messages = msgs.text();
}

// Each call spoils one argument and must return the same code without a message.
TEST(RampCfgDerive, RefusesUnusableArgumentsSilently) {
  BaseRamp base(40, 5, 35);
  rr_ramp_spec_t spec = derived_spec(10, 81);
  rr_ramp_info_t derived{};
  MsgCapture msgs;
  EXPECT_EQ(rr_derive_ramp(nullptr, &derived, &spec), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_derive_ramp(&base.ds, nullptr, &spec), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_derive_ramp(&base.ds, &derived, nullptr), ERR_INVALID_PARAM);
  // A target that already has samples is refused with its pointer untouched; replacing it would
  // leak the caller's array.
  std::uint16_t held = 0;
  derived.samples = &held;
  EXPECT_EQ(rr_derive_ramp(&base.ds, &derived, &spec), ERR_INVALID_PARAM);
  EXPECT_EQ(derived.samples, &held);
  derived.samples = nullptr;
  // A shallow copy that shares the samples of `base`; nothing here frees them, as the refusals
  // leave them alone.
  rr_ramp_info_t pmi = base.ds;
  pmi.hdr.rampType = 1;
  EXPECT_EQ(rr_derive_ramp(&pmi, &derived, &spec), ERR_INVALID_PARAM);
  rr_ramp_info_t external = base.ds;  // an external-profile set has no samples
  external.samples = nullptr;
  EXPECT_EQ(rr_derive_ramp(&external, &derived, &spec), ERR_INVALID_PARAM);
  EXPECT_EQ(derived.samples, nullptr);
  EXPECT_EQ(msgs.text(), "");
}

// `message` is empty where the derivation must succeed.
struct DeriveSpecCase {
  const char* name;
  rr_ramp_spec_t spec;
  err_code_t expected;
  const char* message;
};

TEST(RampCfgDerive, ChecksTheEntry) {
  const DeriveSpecCase cases[] = {
      {"PMI", spec_of(1, 0, "+", 0, 25, 0, 0, 0.25f, 0, 0, 0, 0), ERR_INVALID_PARAM,
       "Error: derived ramp must be type SWLI or BTW\n"},
      {"longer scan", derived_spec(20.5f, 81), ERR_PARAM_OUT_OF_RANGE,
       "Error: derived ramp must have smaller scan length\n"},
      {"fpf 0.3", spec_of(0, 0, "+", 10, 25, 0, 0, 0.3f, 81, 0, 1, 0), ERR_INVALID_PARAM,
       "Error: fringesPerFrame = 0.3 is invalid for derived ramp\n"},
      {"BTW without magnification", spec_of(17, 1, "+", 10, 25, 0, 0, 0.25f, 81, 0, 1, 0),
       ERR_INVALID_PARAM, "Error: BTW ramp must specify an objective mag\n"},
      {"fpf 0.125", spec_of(0, 0, "+", 10, 25, 0, 0, 0.125f, 81, 0, 1, 0), NO_ERROR, ""},
      {"fpf 0.5", spec_of(0, 0, "+", 10, 25, 0, 0, 0.5f, 81, 0, 1, 0), NO_ERROR, ""},
      {"fpf 0.75", spec_of(0, 0, "+", 10, 25, 0, 0, 0.75f, 81, 0, 1, 0), NO_ERROR, ""},
      {"BTW with magnification", spec_of(17, 3, "+", 10, 25, 0, 0, 0.25f, 81, 20, 1, 0), NO_ERROR,
       ""},
      {"same scan length", derived_spec(20, 81), NO_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseRamp base(40, 5, 35);
    DeriveResult r;
    derive(&base.ds, c.spec, &r);
    EXPECT_EQ(r.rc, c.expected);
    EXPECT_EQ(r.messages, c.message);
    // A refused entry leaves no samples, so these checks come before the allocation.
    EXPECT_EQ(r.ds.samples != nullptr, c.expected == NO_ERROR);
  }
}

TEST(RampCfgDerive, EqualLengthCopiesTheSamplesAndRescalesTheClock) {
  BaseRamp base(4000, 500, 3500);
  // Replaces the wrapping ramp by a pattern that stays within 16 bits (3999 * 7 = 27993) and
  // repeats no value, so a shifted or partial copy would show.
  for (std::size_t i = 0; i < base.samples.size(); ++i)
    base.samples[i] = static_cast<std::uint16_t>(i * 7);
  // Every header value an entry can set differs from the base except the scan length, so a value
  // left over from the base would be noticed below.
  rr_ramp_spec_t spec = spec_of(17, 2, "+", 20, 50, 1, 1, 0.5f, 162, 20, 0.98f, 1);
  DeriveResult r;
  derive(&base.ds, spec, &r);
  ASSERT_EQ(r.rc, NO_ERROR) << r.messages;
  // Equal length still needs an array of its own, as the caller frees the derived samples
  // separately from the base.
  ASSERT_NE(r.ds.samples, base.ds.samples);
  EXPECT_EQ(std::memcmp(r.ds.samples, base.ds.samples, 4000 * 2), 0);
  const rr_ramp_hdr_t& h = r.ds.hdr;
  EXPECT_EQ(h.rampType, 17);
  EXPECT_EQ(h.wavelenSelect, 2);
  EXPECT_EQ(h.cameraRate, 50.0f);
  EXPECT_EQ(h.cameraInterlace, 1);
  EXPECT_EQ(h.grabSkip, 1);
  EXPECT_EQ(h.fringesPerFrame, 0.5f);
  EXPECT_EQ(h.rampSlope, 162.0f);
  EXPECT_EQ(h.objMag, 20.0f);
  EXPECT_EQ(h.scanCal, 0.98f);
  EXPECT_EQ(h.scanLen, 20.0f);
  // Twice the slope at the same grabbed-frame rate (50 Hz, every second frame): twice the clock.
  EXPECT_EQ(h.sampleClkFreq, 9.0f);
  EXPECT_EQ(h.updateRate, 65092);  // 65536 - 4000 / 9 = 65091.56
  EXPECT_EQ(h.nBuckets, 8);        // 25 Hz x 3000 samples / 9000 Hz = 8.33
  EXPECT_EQ(h.pztID, 7);
  EXPECT_EQ(h.nPoints, 4000);
  EXPECT_STREQ(r.ds.name, "d20s81c25.b7");  // the caller names the derived set
}

// Expected compensation values for one slope; the gain runs from 0 to 2 in these cases.
struct CompCase {
  float slope;  // with the base at 81, the speed factor is slope / 81
  std::int32_t gain_before;
  std::int32_t gain_after;
  std::int32_t adc_after;  // adcMin of 1000 times the factor
};

// The stored values are scaled by the speed factor whether or not the gain can move, so gain 2 at
// factor 0.25 stays 2 while 1000 still becomes 250.
TEST(RampCfgDerive, CompensationFollowsTheSpeedFactor) {
  const CompCase cases[] = {
      {20.25f, 1, 2, 250},                        // factor 0.25: one gain step up
      {20.25f, 2, 2, 250},                        // already at the top
      {324, 1, 0, 4000},                          // factor 4: one gain step down
      {324, 0, 0, 4000},   {121.5f, 1, 1, 1500},  // factor 1.5: gain kept, values scaled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slope);
    BaseRamp base(4000, 500, 3500);
    base.ds.hdr.compFilter = 1;
    base.ds.hdr.compGain = c.gain_before;
    base.ds.hdr.adcMin = 1000;
    base.ds.hdr.adcLast = -1001;
    // Keeps the timer in range for all factors: the clock runs from 10 to 160 kHz, which is 400
    // down to 25 counts of the 16-bit timer.
    base.ds.hdr.sampleClkFreq = 40;
    DeriveResult r;
    derive(&base.ds, derived_spec(20, c.slope), &r);
    ASSERT_EQ(r.rc, NO_ERROR) << r.messages;
    EXPECT_EQ(r.ds.hdr.compGain, c.gain_after);
    EXPECT_EQ(r.ds.hdr.adcMin, c.adc_after);
    // The product is cut towards zero, not rounded: -1001 * 0.25 = -250.25 gives -250, and -1001 *
    // 1.5 = -1501.5 gives -1501.
    EXPECT_EQ(r.ds.hdr.adcLast, static_cast<std::int32_t>(-1001 * (c.slope / 81.0)));
  }
  // Without a compensation filter nothing of it changes.
  BaseRamp base(4000, 500, 3500);
  // The filter flag stays 0 from the initialisation of the data set, while the slope is the one
  // that moved the gain above.
  base.ds.hdr.compGain = 1;
  base.ds.hdr.adcMin = 1000;
  DeriveResult r;
  derive(&base.ds, derived_spec(20, 20.25f), &r);
  EXPECT_EQ(r.ds.hdr.compGain, 1);
  EXPECT_EQ(r.ds.hdr.adcMin, 1000);
}

TEST(RampCfgDerive, RefusesAClockTooLowForTheTimer) {
  BaseRamp base(40, 5, 35);
  // Half the speed of a 0.0625 kHz clock: 4000 / 0.03125 is beyond the 16-bit timer.
  base.ds.hdr.sampleClkFreq = 0.0625f;
  // The base clock alone would fit, 4000 / 0.0625 = 64000 counts; halved it needs 128000, more
  // than the 65536 of the timer.
  DeriveResult r;
  derive(&base.ds, derived_spec(20, 40.5f), &r);
  EXPECT_EQ(r.rc, ERR_INVALID_PARAM);
  EXPECT_EQ(r.messages, "Error: sampleClkFreq = 0.03125 KHz is too low\n");
  EXPECT_NE(r.ds.samples, nullptr) << "the caller frees the samples of a failed derivation";
}

// The derived ramp keeps the number of points of the base although it covers half the scan, so the
// part used is stretched and the clock rises to match.
TEST(RampCfgDerive, ShorterScanResamplesTheMiddleIntoExactlyNSamples) {
  BaseRamp base(40, 5, 35);
  GuardHooks guard;
  // Declared after the guard and so destroyed before it: the samples are freed while the guard's
  // hooks are still in place.
  DeriveResult r;
  derive(&base.ds, derived_spec(10, 81), &r);
  ASSERT_EQ(r.rc, NO_ERROR) << r.messages;
  // 40 samples of two bytes; a different size would put the guard region in the wrong place for
  // the next check.
  ASSERT_EQ(guard.last_size(), 80u);
  EXPECT_TRUE(guard.guard_intact()) << "no sample is written past the array";
  const std::uint16_t* d = r.ds.samples;
  // 0xA5A5 is 42405, above any value the ramp reaches here, so it can only be the fill pattern.
  for (int i = 0; i < 40; ++i) EXPECT_NE(d[i], 0xA5A5) << "sample " << i << " never written";
  // Half the scan: the triggered part is samples 12 to 27 of the base (26000 to 33500),
  // stretched by (40 - 5) / (27 + 5 - 12) = 1.75. The lead-in is scaled by 4000 / 7500 about
  // the offset so that it arrives at 26000.
  const std::uint16_t lead_in[] = {24667, 24934, 25200, 25467, 25734};
  // Each distance from the offset is scaled and cut towards zero before the offset is added. For
  // sample 1: (20500 - 30000) * 4000 / 7500 = -5066.67, cut to -5066, gives 24934; rounding the
  // final sum would give 24933.
  for (int j = 0; j < 5; ++j) EXPECT_EQ(d[j], lead_in[j]) << j;
  // One value per base step and, when the fraction (0.75 a step) carries over 1, the mean of
  // the last value and the next; at exactly 1 it does not carry yet.
  const std::uint16_t walk[] = {26000, 26285, 26428, 26857, 26999, 27428, 27714};
  // The plain values lie on 26000 + j * 500 / 1.75, cut to whole numbers: 26285 for j = 1, 26857
  // for j = 3. The fraction runs 0.75, 1.5, 1.25, 1.0, so the second and third steps each put in a
  // mean first: (26285 + 26571) / 2 = 26428 and (26857 + 27142) / 2 = 26999. The fourth, at
  // exactly 1, adds only 27714.
  for (int j = 0; j < 7; ++j) EXPECT_EQ(d[5 + j], walk[j]) << j;
  for (int j = 1; j < 40; ++j) EXPECT_GE(d[j], d[j - 1]) << j;
  // The bound is base sample 32, five past the end of the triggered part at 27, just as the base
  // has five samples from its trigger end to the end of the array.
  EXPECT_LE(d[39], 20000 + 500 * 32);
  EXPECT_EQ(r.ds.hdr.scanLen, 10.0f);
  EXPECT_EQ(r.ds.hdr.sampleClkFreq, 4.5f * 1.75f);
  EXPECT_EQ(r.ds.hdr.updateRate, 65028);  // 65536 - 4000 / 7.875 = 65028.06
  // 25 Hz x 30 samples / 7875 Hz is about 0.095, which is cut to 0.
  EXPECT_EQ(r.ds.hdr.nBuckets, 0);
}

// These headers are refused without a message, as unusable arguments are. The trigger range must
// be non-empty and lie within the samples, or the walk would read outside the array.
TEST(RampCfgDerive, ResamplingRefusesHeadersItCannotFollow) {
  struct Case {
    const char* name;
    int n_points, trig_start, trig_end;
    std::int32_t offset;
  };
  const Case cases[] = {
      // s[5] lies at the offset level: no scale takes the lead-in from it to s[12].
      {"trigger start at the offset", 40, 5, 35, 22500},
      {"trigger end beyond the samples", 40, 5, 41, 30000},
      {"trigger start before the samples", 40, -1, 35, 30000},
      {"empty trigger range", 40, 20, 20, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseRamp base(c.n_points, c.trig_start, c.trig_end);
    base.ds.hdr.offset = c.offset;
    DeriveResult r;
    derive(&base.ds, derived_spec(10, 81), &r);
    EXPECT_EQ(r.rc, ERR_INVALID_PARAM);
    EXPECT_EQ(r.messages, "");
  }
  // Without a lead-in the offset level does not matter.
  BaseRamp base(40, 0, 35);
  // Half the scan drops a quarter of the 35 triggered samples at the front, 8.75 cut to 8, so the
  // offset is set to the level of sample 8. With the trigger start at 0 there are no lead-in
  // samples to scale.
  base.ds.hdr.offset = 20000 + 500 * 8;  // i0 = 8
  DeriveResult r;
  derive(&base.ds, derived_spec(10, 81), &r);
  EXPECT_EQ(r.rc, NO_ERROR);
}

// The scale is (26000 - 26000) / (22500 - 26000) = 0, which is usable: the lead-in collapses onto
// the offset. Only a zero divisor, the trigger start at the offset, is refused.
TEST(RampCfgDerive, LeadInIsFlatAtTheOffsetWhenTheTriggeredPartStartsThere) {
  BaseRamp base(40, 5, 35);
  base.ds.hdr.offset = 26000;  // s[12], where the triggered part of the half scan begins
  DeriveResult r;
  derive(&base.ds, derived_spec(10, 81), &r);
  ASSERT_EQ(r.rc, NO_ERROR) << r.messages;
  EXPECT_EQ(r.messages, "");
  const std::uint16_t* d = r.ds.samples;
  for (int j = 0; j < 5; ++j) EXPECT_EQ(d[j], 26000) << j;
  // The walk does not depend on the offset: the same as with the offset at 30000.
  const std::uint16_t walk[] = {26000, 26285, 26428, 26857, 26999, 27428, 27714};
  for (int j = 0; j < 7; ++j) EXPECT_EQ(d[5 + j], walk[j]) << j;
}

TEST(RampCfgDerive, NoMemoryForTheSamples) {
  BaseRamp base(40, 5, 35);
  DeriveResult r;
  {
    // Refuses the very first allocation. The scope ends before the result is destroyed, so the
    // normal hooks are back by then.
    RefusingHooks hooks(0);
    derive(&base.ds, derived_spec(10, 81), &r);
  }
  EXPECT_EQ(r.rc, ERR_NO_MEM);
  // A header copied from the base with its pointer left in would make DeriveResult free memory
  // that belongs to the vector of `base`.
  EXPECT_EQ(r.ds.samples, nullptr) << "the base's array is never handed to the derived set";
}

}  // namespace
