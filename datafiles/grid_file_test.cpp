/*
 * Checks the grid writer against the exact text it must produce, the reader against hand-bent
 * files, and both together in round trips. Grid owns a sample block and Records holds the header
 * and software values that header_text turns into the expected header. Parts holds a small valid
 * file in pieces, so that a reader case replaces one piece and leaves the rest valid. Table-driven
 * tests write each case to a file in a TempDir, and the case name in the failure message tells
 * which row broke. A Grid or matrix passed to the reader starts without a block, because the
 * reader does not release one it finds there.
 */
#include "datafiles/grid_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datafiles/datafiles_int.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

// Fills text with trailing spaces to the fixed width of a quoted header field. The text must not
// be longer than width: the subtraction is unsigned and would wrap to a huge count.
std::string pad(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// A grid with its own block, freed at the end of the test.
struct Grid {
  buf_matrix_t m{};

  // Leaves the matrix without a block, which serves both as an empty grid for the writer and as a
  // target for the reader, whose block the destructor then frees.
  Grid() { buf_imatrix_init(&m); }
  // Samples are in row order and should number width times height. The copy length comes from the
  // vector, not from the block, so a longer vector would write past the end.
  Grid(std::int16_t width, std::int16_t height, std::vector<std::int32_t> samples) {
    buf_imatrix_init(&m);
    m.window = {0, 0, width, height};
    EXPECT_EQ(buf_imatrix_alloc(&m), NO_ERROR);
    std::memcpy(m.matrix, samples.data(), samples.size() * sizeof(std::int32_t));
  }
  ~Grid() { buf_imatrix_free(&m); }
  // A copy would hold the same block pointer, and both destructors would free it.
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  std::int32_t at(int i) const { return static_cast<const std::int32_t*>(m.matrix)[i]; }
};

// Header and software records as a writer would fill them.
struct Records {
  // Zeroed records matter to the expected text: header_text has 0 or blanks for the fields that
  // the constructor leaves alone.
  dat_header_t h{};
  dat_software_t sw{};

  Records() {
    std::strcpy(h.com, "map");
    h.surface = 1;
    // The record holds metres and the file micrometres, so this value appears as "WVL 0.6328".
    h.wavelength = 0.6328e-6f;
    // With scale type 0 the SSZ value is 4096 / lat_scale / 2^shift, so 2.0 gives 2048 without a
    // shift and 512 with a shift of 2.
    h.lat_scale = 2.0f;
  }
};

// The header lines the writer gives for Records with the grid size and shift count given.
std::string header_text(int scf_type, int shift, int width, int height) {
  // The SRC line carries the size of the grid itself. The comment text appears twice, padded to 81
  // characters inside the COM quotes and bare as the title line that ends the header.
  return "! VORNGRD\n"
         "! REQ 0 0 0 0 0\n"
         "! TMS 0\n"
         "! SWI 0 0 0 0 \"" +
         pad("", 29) +
         "\"\n"
         "! COM \"" +
         pad("map", 81) +
         "\"\n"
         "! SRC 0 " +
         std::to_string(width) + " " + std::to_string(height) +
         "\n"
         "! MAG 0 0 0 0\n"
         "! ACQ 0\n"
         "! IAC 0\n"
         "! RMP 0 0 0\n"
         "! LLV 0 0 0\n"
         "! MOD 0 0\n"
         "! CON 0 0 0 0\n"
         "! SGN 0\n"
         "! SYS 0 0 0 0\n"
         "! ONM \"" +
         pad("", 11) +
         "\"\n"
         "! PNM \"" +
         pad("", 39) +
         "\"\n"
         "! PAC 0\n"
         "! SCF " +
         std::to_string(scf_type) + " " + std::to_string(shift) +
         "\n"
         "! ERR 0 \"" +
         pad("", 27) +
         "\"\n"
         "! PSN \"" +
         pad("", 39) +
         "\"\n"
         "map\n";
}

// ---- Writer ----------------------------------------------------------------------------------

TEST(DatWriteGrid, LineLayoutsAndMissingSamples) {
  struct Case {
    const char* name;
    std::int16_t width, height;
    std::vector<std::int32_t> samples;
    std::string data;
  };
  // Each sample takes seven columns and a line breaks after ten samples, whatever the grid width,
  // so a row of the map does not match a line of text. The final newline is written even when the
  // last line has just been ended, hence the empty line after exactly ten samples. 32767 and
  // -32767 are the extremes that fit without a shift, and samples at or above BUF_NO_DATA become
  // -32768.
  const Case cases[] = {
      {"3 x 4: a full line and a line of two",
       3,
       4,
       {1, -2, 3, 32767, -32767, 0, BUF_NO_DATA, 0x7fffffff, 9, 10, 11, 12},
       "GRD 3 4 SUR WVL 0.6328 SSZ 2048.000000 NDA -32768\n"
       "      1     -2      3  32767 -32767      0 -32768 -32768      9     10\n"
       "     11     12\n"},
      {"2 x 5: a full line and an empty line",
       2,
       5,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "GRD 2 5 SUR WVL 0.6328 SSZ 2048.000000 NDA -32768\n"
       "      0      1      2      3      4      5      6      7      8      9\n"
       "\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Grid g(c.width, c.height, c.samples);
    Records r;
    auto path = dir / "grid.grd";
    ASSERT_EQ(dat_write_grid(path.c_str(), &r.h, &g.m, &r.sw), NO_ERROR) << c.name;
    // Comparing the whole file also pins the header order and the padding, not just the samples.
    EXPECT_EQ(read_file_bytes(path), header_text(0, 0, c.width, c.height) + c.data) << c.name;
  }
}

TEST(DatWriteGrid, LargeSamplesAreHalvedAndTheShiftIsRecorded) {
  struct Case {
    const char* name;
    std::int32_t big;
    int scf_type;
    std::string scf_shift_and_data;
  };
  // The shift is the smallest that brings every valid sample into -32767..32767. 100000 >> 1 is
  // 50000, still too large, and 100000 >> 2 is 25000. For the most negative sample, 16 halvings
  // give -32768, which is reserved for missing points, so a 17th is needed. SSZ shrinks with the
  // shift from a base set by the scale type: 4096, 32768 or 131072 for types 0, 1 and 2, so type 2
  // gives 131072 / 2 / 2^17 = 0.5.
  const Case cases[] = {
      {"100000 needs two halvings", 100000, 0,
       "! SCF 0 2\n" /* header line 18 */
       "GRD 2 1 WFR WVL 0.6328 SSZ 512.000000 NDA -32768\n"
       "  25000     -1\n"},
      {"-32768 is kept for missing samples, so it needs a halving", -32768, 0,
       "! SCF 0 1\n"
       "GRD 2 1 WFR WVL 0.6328 SSZ 1024.000000 NDA -32768\n"
       " -16384     -2\n"},
      {"the most negative sample, scale type 2", -2147483647 - 1, 2,
       "! SCF 2 17\n"
       "GRD 2 1 WFR WVL 0.6328 SSZ 0.500000 NDA -32768\n"
       " -16384     -1\n"},
      {"the largest valid sample, scale type 1", BUF_NO_DATA - 1, 1,
       "! SCF 1 16\n"
       "GRD 2 1 WFR WVL 0.6328 SSZ 0.250000 NDA -32768\n"
       "  32767     -1\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The small second sample shows that one shift applies to the whole grid and rounds downwards:
    // -3 >> 1 is -2, and -3 >> 2 is -1, not 0.
    Grid g(2, 1, {c.big, -3});
    Records r;
    r.h.surface = 0;
    r.h.scf_type = c.scf_type;
    auto path = dir / "big.grd";
    ASSERT_EQ(dat_write_grid(path.c_str(), &r.h, &g.m, &r.sw), NO_ERROR) << c.name;
    std::string text = read_file_bytes(path);
    std::string scf = "! SCF " + std::to_string(c.scf_type) + " ";
    auto at = text.find(scf);
    ASSERT_NE(at, std::string::npos) << c.name;
    auto err_line = text.find("! ERR");
    auto data_line = text.find("\nGRD ");
    ASSERT_NE(data_line, std::string::npos);
    // The ERR line directly follows the SCF line, so the first piece is the SCF line alone. The
    // second starts after the newline that was part of the search for GRD and runs to the end of
    // the file.
    EXPECT_EQ(text.substr(at, err_line - at) + text.substr(data_line + 1), c.scf_shift_and_data)
        << c.name;
  }
}

TEST(DatWriteGrid, AllMissingGridIsRefusedAndNoFileIsTouched) {
  TempDir dir;
  // Values above BUF_NO_DATA count as missing just as the marker itself does, so this grid has no
  // valid sample although its values differ.
  Grid g(2, 2, {BUF_NO_DATA, BUF_NO_DATA + 1, 0x7fffffff, BUF_NO_DATA});
  Records r;
  auto path = dir / "none.grd";
  EXPECT_EQ(dat_write_grid(path.c_str(), &r.h, &g.m, &r.sw), ERR_ALL_BAD_DATA);
  EXPECT_FALSE(u_file_exists(path.c_str()));
  // An earlier file of that name keeps its content.
  auto kept = dir.write("kept.grd", "earlier");
  EXPECT_EQ(dat_write_grid(kept.c_str(), &r.h, &g.m, &r.sw), ERR_ALL_BAD_DATA);
  EXPECT_EQ(read_file_bytes(kept), "earlier");
  // A grid without samples has no valid one either.
  Grid empty;
  EXPECT_EQ(dat_write_grid(path.c_str(), &r.h, &empty.m, &r.sw), ERR_ALL_BAD_DATA);
  EXPECT_FALSE(u_file_exists(path.c_str()));
}

TEST(DatWriteGrid, CreateAndWriteFailures) {
  TempDir dir;
  Records r;
  Grid small(1, 1, {5});
  // The parent folders do not exist, so the failure must be reported as one of creating the file,
  // not of writing it.
  auto missing = dir / "no" / "such" / "folder.grd";
  EXPECT_EQ(dat_write_grid(missing.c_str(), &r.h, &small.m, &r.sw), ERR_CANT_CREATE_FILE);
  EXPECT_EQ(dat_write_grid("", &r.h, &small.m, &r.sw), ERR_CANT_CREATE_FILE);
  // A small file fails at the close, a large one in the sample blocks.
  EXPECT_EQ(dat_write_grid("/dev/full", &r.h, &small.m, &r.sw), ERR_CANT_WRITE_FILE);
  // A million samples of seven characters make about 7 MB of text, so the device reports itself
  // full long before the close.
  Grid large(1000, 1000, std::vector<std::int32_t>(1000000, 7));
  EXPECT_EQ(dat_write_grid("/dev/full", &r.h, &large.m, &r.sw), ERR_CANT_WRITE_FILE);
  EXPECT_EQ(dat_write_grid(nullptr, &r.h, nullptr, &r.sw), ERR_INVALID_PARAM);
}

// ---- Round trip ------------------------------------------------------------------------------

TEST(DatGridRoundTrip, ShiftedSamplesComeBackScaledAndMissingStaysMissing) {
  TempDir dir;
  // The largest sample forces a shift of 2 on the whole grid, so the lowest two bits of each
  // sample are lost. 100001 >> 2 is 25000, which comes back as 100000, the same as its neighbour.
  Grid g(2, 2, {100000, 100001, BUF_NO_DATA, -7});
  Records w;
  w.h.scf_type = 1;
  w.sw.sw_type = 2;
  std::strcpy(w.sw.sw_name, "writer");
  auto path = dir / "rt.grd";
  ASSERT_EQ(dat_write_grid(path.c_str(), &w.h, &g.m, &w.sw), NO_ERROR);

  Records r;
  Grid back;
  ASSERT_EQ(dat_read_grid(path.c_str(), &r.h, &back.m, &r.sw), NO_ERROR);
  EXPECT_EQ(back.m.window.x, 0);
  EXPECT_EQ(back.m.window.y, 0);
  EXPECT_EQ(back.m.window.width, 2);
  EXPECT_EQ(back.m.window.height, 2);
  EXPECT_EQ(back.m.size, 4);
  EXPECT_EQ(back.at(0), 100000);
  EXPECT_EQ(back.at(1), 100000);
  EXPECT_EQ(back.at(2), BUF_NO_DATA);
  EXPECT_EQ(back.at(3), -8);  // -7 >> 2 is -2, and -2 << 2 is -8
  EXPECT_EQ(r.h.scf_type, 1);
  // The shift must cancel out of the lateral scale: the writer stores 32768 / 2 / 4 = 4096, and
  // the reader computes 32768 / 4096 / 4 = 2.
  EXPECT_EQ(r.h.lat_scale, 2.0f);
  EXPECT_EQ(r.h.surface, 1);
  EXPECT_FLOAT_EQ(r.h.wavelength, 0.6328e-6f);
  EXPECT_STREQ(r.h.com, "map");
  EXPECT_EQ(r.sw.sw_type, 2);
  EXPECT_STREQ(r.sw.sw_name, "writer");
}

TEST(DatGridRoundTrip, WidePathsAndTheAllocatorHooks) {
  TempDir dir;
  Grid g(3, 1, {-1, 0, 1});
  Records w;
  // The name has a space and a two-byte UTF-8 character, so a conversion that handled bytes one by
  // one would give a different file name, and the check through the narrow path would fail.
  auto path = dir / "wide \xC3\xA9.grd";
  std::string wide = u_wide_path_make(path.string());
  ASSERT_EQ(dat_write_grid(wide.data(), &w.h, &g.m, &w.sw), NO_ERROR);
  EXPECT_TRUE(u_file_exists(path.c_str()));

  // Installed after g was allocated and the file written, so the counts cover the read alone.
  CountingHooks hooks;
  Records r;
  // A plain matrix instead of a Grid, so that the block can be freed explicitly while the hooks
  // still count.
  buf_matrix_t back{};
  ASSERT_EQ(dat_read_grid(wide.data(), &r.h, &back, &r.sw), NO_ERROR);
  // The one live block is the sample matrix. Any working memory the reader took through the hooks
  // must have been given back by now.
  EXPECT_EQ(hooks.live(), 1u);
  EXPECT_EQ(static_cast<std::int32_t*>(back.matrix)[2], 1);
  buf_imatrix_free(&back);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

// ---- Reader ----------------------------------------------------------------------------------

// The lines of a small valid file, to be bent by each case.
struct Parts {
  std::string magic = "! VORNGRD\n";
  std::string header = "! REQ 1 0 1 1 0\n! SCF 0 0\n";
  std::string title = "Title\n";
  std::string data = "GRD 3 2 SUR WVL 0.6328 SSZ 8192 NDA -32768\n";
  std::string samples = "1 2 3 4 5 6\n";
  std::string text() const { return magic + header + title + data + samples; }
};

Parts with_header(const std::string& h) {
  Parts p;
  p.header = h;
  return p;
}
Parts with_data(const std::string& d) {
  Parts p;
  p.data = d;
  return p;
}
Parts with_samples(const std::string& s) {
  Parts p;
  p.samples = s;
  return p;
}

// Each row pins the result code together with the exact text on stderr. An empty message means
// that the reader must stay silent, which is so for most structural errors.
TEST(DatReadGrid, ErrorTable) {
  struct Case {
    const char* name;
    std::string text;
    err_code_t result;
    std::string messages;
  };
  Parts zfr_magic;
  zfr_magic.magic = "! VORNZFR\n";
  Parts no_title;
  no_title.title = no_title.data = no_title.samples = "";
  // A foreign magic or keyword gives ERR_NOT_A_DATA_FILE, a missing or unreadable item gives
  // ERR_CORRUPT_DATA_FILE, and trouble among the samples gives ERR_PREMATURE_EOF, even for a bad
  // character in mid-file. A width of 40000 does not fit 16 bits and would become 40000 - 65536 =
  // -25536, so it is refused like a negative one. Shifts outside 0..31 are refused as well, since
  // a 32-bit sample cannot be shifted that far.
  const Case cases[] = {
      {"empty file", "", ERR_PREMATURE_EOF, ""},
      {"Zernike magic", zfr_magic.text(), ERR_NOT_A_DATA_FILE,
       "Expected line 1 to be \"! VORNGRD\"\n"},
      {"missing REQ", with_header("! SCF 0 0\n").text(), ERR_CORRUPT_DATA_FILE,
       "Header is missing line beginning with \"! REQ\"\n"},
      {"no title line", no_title.text(), ERR_CORRUPT_DATA_FILE, ""},
      {"Zernike data keyword", with_data("ZFR 3 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"ZRN keyword", with_data("ZRN 3 GRD 3 2 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"unknown keyword", with_data("GRD 3 2 SUR FOO WVL 0.6328 SSZ 8192\n").text(),
       ERR_NOT_A_DATA_FILE, ""},
      {"unreadable height", with_data("GRD 3 x SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 5\n"},
      {"unreadable wavelength", with_data("GRD 3 2 SUR WVL - SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 5\n"},
      {"unreadable scale", with_data("GRD 3 2 SUR WVL 0.6 SSZ x\n").text(), ERR_CORRUPT_DATA_FILE,
       "Error reading line 5\n"},
      {"unreadable no-data value", with_data("GRD 3 2 SUR WVL 0.6 SSZ 1 NDA x\n").text(),
       ERR_CORRUPT_DATA_FILE, "Error reading line 5\n"},
      {"no GRD", with_data("SUR WVL 0.6328 SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"no SUR or WFR", with_data("GRD 3 2 WVL 0.6328 SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE,
       ""},
      {"no WVL", with_data("GRD 3 2 SUR SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"no SSZ", with_data("GRD 3 2 SUR WVL 0.6328\n").text(), ERR_CORRUPT_DATA_FILE, ""},
      {"zero width", with_data("GRD 0 2 SUR WVL 0.6328 SSZ 8192\n").text(), ERR_CORRUPT_DATA_FILE,
       ""},
      {"negative width", with_data("GRD -3 2 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, ""},
      {"negative height", with_data("GRD 3 -2 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, ""},
      {"width wrapping negative", with_data("GRD 40000 2 SUR WVL 0.6328 SSZ 8192\n").text(),
       ERR_CORRUPT_DATA_FILE, ""},
      {"shift of 32", with_header("! REQ 1 0 1 1 0\n! SCF 0 32\n").text(), ERR_CORRUPT_DATA_FILE,
       ""},
      {"huge shift", with_header("! REQ 1 0 1 1 0\n! SCF 0 2147483647\n").text(),
       ERR_CORRUPT_DATA_FILE, ""},
      {"negative shift", with_header("! REQ 1 0 1 1 0\n! SCF 0 -2\n").text(), ERR_CORRUPT_DATA_FILE,
       ""},
      {"a sample short", with_samples("1 2 3\n4 5\n").text(), ERR_PREMATURE_EOF, ""},
      {"no samples at all", with_samples("").text(), ERR_PREMATURE_EOF, ""},
      {"unreadable sample", with_samples("1 2 x 4 5 6\n").text(), ERR_PREMATURE_EOF, ""},
      {"a sign without a digit", with_samples("1 2 - 4 5 6\n").text(), ERR_PREMATURE_EOF, ""},
      {"two signs", with_samples("1 2 +-3 4 5 6\n").text(), ERR_PREMATURE_EOF, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("case.grd", c.text);
    Records r;
    // Zeroed afresh for each row, so that the free below is valid whether the reader failed before
    // or after allocating the samples.
    buf_matrix_t g{};
    StderrCapture err;
    EXPECT_EQ(dat_read_grid(path.c_str(), &r.h, &g, &r.sw), c.result) << c.name;
    EXPECT_EQ(err.text(), c.messages) << c.name;
    buf_imatrix_free(&g);
  }
}

TEST(DatReadGrid, PrematureEndKeepsTheSamplesReadAndTheBlock) {
  TempDir dir;
  // The file ends inside the last field, after its sign.
  auto path = dir.write("short.grd", with_samples("1  2  3\n4  5  -").text());
  Records r;
  Grid g;
  ASSERT_EQ(dat_read_grid(path.c_str(), &r.h, &g.m, &r.sw), ERR_PREMATURE_EOF);
  ASSERT_NE(g.m.matrix, nullptr);
  EXPECT_EQ(g.m.size, 6);
  // The sixth sample was never read, so its value is left unchecked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.at(i), i + 1) << i;
}

TEST(DatReadGrid, AFileFarTooShortForItsSizeAllocatesNothing) {
  TempDir dir;
  // The size asks for 32767 * 32767 samples, over four gigabytes, while the file holds six. The
  // reader must notice this from the file length before it asks for memory.
  auto path = dir.write("huge.grd", with_data("GRD 32767 32767 SUR WVL 0.6328 SSZ 8192\n").text());
  CountingHooks hooks;
  Records r;
  buf_matrix_t g{};
  EXPECT_EQ(dat_read_grid(path.c_str(), &r.h, &g, &r.sw), ERR_PREMATURE_EOF);
  EXPECT_EQ(g.matrix, nullptr);
  EXPECT_EQ(hooks.allocations(), 0u);
}

TEST(DatReadGrid, SampleFieldsAreReadAsSevenCharacterIntegers) {
  struct Case {
    const char* name;
    std::string data;
    std::string samples;
    std::vector<std::int32_t> expected;
  };
  const std::string grd_no_nda = "GRD 3 2 SUR WVL 0.6328 SSZ 8192\n";
  const std::string grd_nda_5 = "GRD 3 2 SUR WVL 0.6328 SSZ 8192 NDA 5\n";
  const std::string grd = Parts{}.data;
  // White space separates fields but is not required: a field takes at most seven characters, sign
  // included, and the next starts right behind it. So "-1234567" gives -123456 and then 7. No-data
  // replacement compares the value read with the NDA value, and without NDA no sample is replaced.
  const Case cases[] = {
      {"any line layout and white space", grd, "\n 1\t2\n\n3\r\n\v4 \f5\n6", {1, 2, 3, 4, 5, 6}},
      {"signs", grd, "+1 -2 +0 -0 -999999 +999999", {1, -2, 0, 0, -999999, 999999}},
      {"a long field is split after seven characters",
       grd,
       "12345678 -1234567 3 4",
       {1234567, 8, -123456, 7, 3, 4}},
      {"the writer's fields",
       grd,
       "      1 -32768  32767\n -32767      0 -32768\n",
       {1, BUF_NO_DATA, 32767, -32767, 0, BUF_NO_DATA}},
      {"without NDA -32768 is a sample",
       grd_no_nda,
       "-32768 1 2 3 4 -32768",
       {-32768, 1, 2, 3, 4, -32768}},
      {"another no-data value",
       grd_nda_5,
       "-32768 5 2 3 5 6",
       {-32768, BUF_NO_DATA, 2, 3, BUF_NO_DATA, 6}},
      {"a field ends at the first other character", grd, "1,2 3 4 5 6", {1}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Parts p;
    p.data = c.data;
    p.samples = c.samples;
    auto path = dir.write("s.grd", p.text());
    Records r;
    Grid g;
    err_code_t result = dat_read_grid(path.c_str(), &r.h, &g.m, &r.sw);
    // A list shorter than the six samples of the 3 x 2 grid marks a row that must fail. Just the
    // samples before the failure are then compared.
    if (c.expected.size() < 6) {
      EXPECT_EQ(result, ERR_PREMATURE_EOF) << c.name;
    } else {
      ASSERT_EQ(result, NO_ERROR) << c.name;
    }
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(g.at(static_cast<int>(i)), c.expected[i]) << c.name << " " << i;
    }
  }
}

TEST(DatReadGrid, ShiftScalesSamplesAndTheLateralScale) {
  struct Case {
    const char* name;
    std::string header;
    std::int32_t sample;  // what "-3" reads as
    float lat_scale;      // from SSZ 8
    int scf_type;
  };
  // The lateral scale is base / SSZ / 2^shift, with the base chosen by the scale type. For type 1
  // and shift 3 that is 32768 / 8 / 8 = 512, and the sample becomes -3 << 3 = -24. With a shift of
  // 31 only the lowest bit of -3, which is 1, survives and lands in the sign bit.
  const Case cases[] = {
      {"no SCF line: no shift, base 4096", "! REQ 1 0 1 1 0\n", -3, 512.0f, 0},
      {"shift 0, scale type 2", "! REQ 1 0 1 1 0\n! SCF 2 0\n", -3, 16384.0f, 2},
      {"shift 3, scale type 1", "! REQ 1 0 1 1 0\n! SCF 1 3\n", -24, 512.0f, 1},
      {"shift 31 keeps the low bit", "! REQ 1 0 1 1 0\n! SCF 0 31\n",
       static_cast<std::int32_t>(0x80000000u), 4096.0f / 8 / 2147483648.0f, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Parts p;
    p.header = c.header;
    p.data = "GRD 1 1 WFR WVL 0.5 SSZ 8\n";
    p.samples = "-3\n";
    auto path = dir.write("shift.grd", p.text());
    Records r;
    Grid g;
    ASSERT_EQ(dat_read_grid(path.c_str(), &r.h, &g.m, &r.sw), NO_ERROR) << c.name;
    EXPECT_EQ(g.at(0), c.sample) << c.name;
    EXPECT_FLOAT_EQ(r.h.lat_scale, c.lat_scale) << c.name;
    EXPECT_EQ(r.h.scf_type, c.scf_type) << c.name;
    EXPECT_EQ(r.h.surface, 0) << c.name;
  }
}

TEST(DatReadGrid, DataLineLayoutsAndTheSourceWindow) {
  TempDir dir;
  Parts p;
  // The SRC size differs from the GRD size on purpose: the window must come from GRD, while the
  // source number is still read from SRC.
  p.header = "! REQ 1 0 1 1 0\n! SRC 4 640 480\n";
  // Keywords in any order, lower case, repeated (the last counting), values on later lines.
  p.data = "wfr ssz 1 GRD 9 9 nda 7 GRD\n3\n2 SUR WVL 0.6328 SSZ 8192 NDA -32768\n";
  p.samples = "1 2 3 4 5 -32768";
  // Every newline becomes a carriage return and newline, so the magic, header, title and data
  // lines must all be accepted with that ending.
  std::string crlf;
  for (char c : p.text()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto path = dir.write("layout.grd", crlf);
  Records r;
  Grid g;
  StderrCapture err;
  ASSERT_EQ(dat_read_grid(path.c_str(), &r.h, &g.m, &r.sw), NO_ERROR);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(r.h.src, 4);
  EXPECT_EQ(g.m.window.width, 3);
  EXPECT_EQ(g.m.window.height, 2);
  EXPECT_EQ(r.h.surface, 1);
  EXPECT_EQ(r.h.lat_scale, 0.5f);
  EXPECT_EQ(g.at(5), BUF_NO_DATA);
  // The title must come back without the carriage return.
  EXPECT_STREQ(r.h.com, "Title");
}

TEST(DatReadGrid, FilesThatCannotBeOpened) {
  TempDir dir;
  Records r;
  buf_matrix_t g{};
  EXPECT_EQ(dat_read_grid((dir / "missing.grd").c_str(), &r.h, &g, &r.sw), ERR_CANT_OPEN_FILE);
  // A directory exists but is no readable file, and it must give the same code as a missing one.
  EXPECT_EQ(dat_read_grid(dir.path().c_str(), &r.h, &g, &r.sw), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(dat_read_grid("", &r.h, &g, &r.sw), ERR_CANT_OPEN_FILE);
  // The null header is reported ahead of the name, which the test never creates as a file.
  EXPECT_EQ(dat_read_grid("x", nullptr, &g, &r.sw), ERR_INVALID_PARAM);
}

}  // namespace
