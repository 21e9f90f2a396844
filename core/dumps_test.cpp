/*
 * Checks the text that the dump functions write and the strings that the formatters return,
 * comparing most of them character for character with literals. The dump tests fill a record by
 * hand, or allocate one in the DumpBlocks fixture, and pass a lambda to dump_text, which gives it
 * an in-memory stream and hands back what was written. Parts that change from run to run, such as
 * pointers and checksums, are formatted by ptr_text and crc_text and spliced into the expected
 * text. Column widths, label padding and line order are therefore part of what is tested, and a
 * change of format in a dump has to be matched here.
 */
#include "core/dumps.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "datafiles/zernike_file.h"

namespace {

// Everything a dump writes, through an in-memory stream.
std::string dump_text(const std::function<void(FILE*)>& dump) {
  // open_memstream stores the buffer address and length in these two variables when the stream is
  // flushed or closed. They may be read only after fclose, and the buffer then belongs to the
  // caller, who must free it.
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  // gtest's ASSERT macros need a function returning void, and this one returns a string, so a
  // failed open ends the whole test program.
  if (stream == nullptr) std::abort();
  dump(stream);
  std::fclose(stream);
  // Built from the length and not from a terminator, so a stray zero byte written by a dump would
  // stay in the text and fail the comparison.
  std::string text(data, size);
  std::free(data);
  return text;
}

// The pointer as the dumps print it: the low 32 bits as eight upper-case digits, padded with
// zeros. On a 64-bit build the upper half is dropped, so 0x7FFF12345678 becomes "0x12345678".
std::string ptr_text(const void* p) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%8.8X",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu));
  return text;
}

std::string crc_text(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%8.8X", crc);
  return text;
}

// Window dump text shared by two tests: the plain window dump, and the mask nested in the unwrap
// settings. Values are right-aligned in four columns.
const char* const kWindow_1_2_640_480 =
    "x      =    1\n"
    "y      =    2\n"
    "width  =  640\n"
    "height =  480\n";

TEST(DumpWindow, PrintsFourRightAlignedFields) {
  const wn_window_t w{1, 2, 640, 480};
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_window(f, &w); }), kWindow_1_2_640_480);
}

TEST(DumpRecords, NullRecordPrintsNull) {
  // The position in this list is the number shown when a case fails. u_dump_regions and
  // u_dump_bytes are left out because they take an array with a count and not a single record.
  const std::vector<std::function<void(FILE*)>> dumps = {
      [](FILE* f) { u_dump_window(f, nullptr); },
      [](FILE* f) { u_dump_smatrix(f, nullptr); },
      [](FILE* f) { u_dump_usmatrix(f, nullptr); },
      [](FILE* f) { u_dump_imatrix(f, nullptr); },
      [](FILE* f) { u_dump_mask(f, nullptr); },
      [](FILE* f) { u_dump_blocks(f, nullptr); },
      [](FILE* f) { u_dump_acq_settings(f, nullptr); },
      [](FILE* f) { u_dump_unwrap_settings(f, nullptr); },
      [](FILE* f) { u_dump_surface_fit(f, nullptr); },
      [](FILE* f) { u_dump_all_fits(f, nullptr); },
      [](FILE* f) { u_dump_profile_fit(f, nullptr); },
      [](FILE* f) { u_dump_pv_stats(f, nullptr); },
      [](FILE* f) { u_dump_zernike(f, nullptr); },
      [](FILE* f) { u_dump_fiducials(f, nullptr); },
      [](FILE* f) { u_dump_pairs(f, nullptr); },
      [](FILE* f) { u_dump_table30(f, nullptr); },
  };
  for (std::size_t i = 0; i < dumps.size(); ++i)
    EXPECT_EQ(dump_text(dumps[i]), "NULL\n") << "dump " << i;
}

// The expected text ends at the matrix line, so a checksum line for an empty matrix would fail the
// comparison, as would a null pointer printed in another form.
TEST(DumpMatrix, EmptyMatrixHasNoCrcLine) {
  buf_matrix_t m{};
  buf_smatrix_init(&m);
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_smatrix(f, &m); }),
            "size   = 0\n"
            "x      =    0\n"
            "y      =    0\n"
            "width  =    0\n"
            "height =    0\n"
            "matrix = 0x00000000\n");
}

// A record with a negative extent and a block must not be read as a huge length.
TEST(DumpMatrix, NegativeExtentHasNoCrcLine) {
  std::int16_t data[4] = {};
  buf_matrix_t m{};
  m.size = 4;
  // The product of the extents is -4, which as an unsigned 64-bit length would be close to 2^64.
  // Size and matrix are both set, so neither a zero size nor a null pointer can be what keeps the
  // checksum out.
  m.window = {0, 0, -2, 2};
  m.matrix = data;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_smatrix(f, &m); }).find("crc"), std::string::npos);
}

// One record is dumped through all three element types. The window holds 3 x 2 = 6 elements, so
// the checksum must cover 12, 12 and 24 bytes of the same 64-byte block.
TEST(DumpMatrix, CrcCoversWidthTimesHeightElements) {
  struct Case {
    const char* name;
    void (*dump)(FILE*, const buf_matrix_t*);
    std::size_t elem_bytes;
  };
  const Case cases[] = {
      {"smatrix", u_dump_smatrix, 2},
      {"usmatrix", u_dump_usmatrix, 2},
      {"imatrix", u_dump_imatrix, 4},
  };
  // The block is larger than the window: bytes past width x height must not count.
  std::uint8_t data[64];
  // The factor 7 is odd, so all 64 bytes differ from one another modulo 256, and a checksum over a
  // wrong range meets different data.
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  buf_matrix_t m{};
  // Deliberately unequal to the six elements of the window: a dump that took its length from size
  // would cover twice the bytes and give another checksum.
  m.size = 12;
  m.window = {3, 4, 3, 2};
  m.matrix = data;
  for (const Case& c : cases) {
    const std::string expected = std::string("size   = 12\n") +
                                 "x      =    3\n"
                                 "y      =    4\n"
                                 "width  =    3\n"
                                 "height =    2\n"
                                 "matrix = " +
                                 ptr_text(data) +
                                 "\ncrc    = " + crc_text(u_crc32(6 * c.elem_bytes, data)) + "\n";
    EXPECT_EQ(dump_text([&](FILE* f) { c.dump(f, &m); }), expected) << c.name;
  }
}

// In printf's alternate hexadecimal form the 0x prefix is added to nonzero values only, so zero
// prints as the two bare digits "00" while 0x0F prints as "0x0f".
TEST(DumpMask, BitsPrintWithAlternateHexForm) {
  struct Case {
    std::uint8_t bits;
    const char* line;
  };
  const Case cases[] = {{0x00, "bits = 00\n"}, {0x0F, "bits = 0x0f\n"}, {0xFF, "bits = 0xff\n"}};
  for (const Case& c : cases) {
    buf_mask_t m{};
    m.size = 8;
    m.window = {0, 0, 5, 1};
    m.bits = c.bits;
    EXPECT_EQ(dump_text([&](FILE* f) { u_dump_mask(f, &m); }),
              std::string("size = 8\n"
                          "x      =    0\n"
                          "y      =    0\n"
                          "width  =    5\n"
                          "height =    1\n"
                          "matrix = 0x00000000\n") +
                  c.line);
  }
}

// A frame buffer of three frames of 5 x 3 one-byte elements (stored 8 x 4), filled with a
// pattern that differs frame by frame.
class DumpBlocks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    buf_blocks_init(&b_);
    // Set after buf_blocks_init and before buf_blocks_alloc, so that the allocation sees the
    // layout under test: true asks for separate blocks, false for one piece.
    b_.separate = GetParam() ? 1 : 0;
    const wn_window_t w{0, 0, 5, 3};
    // A fatal failure here makes gtest skip the test body, which would otherwise read blocks that
    // were not allocated. TearDown still runs.
    ASSERT_EQ(buf_blocks_alloc(&b_, &w, 3, 1, 8), 0);
    for (int k = 0; k < 3; ++k) {
      auto* block = static_cast<std::uint8_t*>(b_.blocks[k]);
      // The fill runs to alloc_blocksize, so the padding beyond the 5 x 3 window has known values
      // too. The first bytes of the three frames are 1, 32 and 63, so a frame left out or read
      // twice changes the data under the checksum.
      for (std::int64_t i = 0; i < b_.alloc_blocksize; ++i)
        block[i] = static_cast<std::uint8_t>(k * 31 + i * 3 + 1);
    }
  }
  void TearDown() override { buf_blocks_free(&b_); }
  buf_blocks_t b_{};
};

// Runs once for each layout. The expected bytes are gathered here independently of the dump and
// passed through u_crc32 in one call, so a checksum that the dump builds block by block must equal
// the one over the joined bytes.
TEST_P(DumpBlocks, CrcIsThatOfTheFirstNBlocksTimesBlocksizeBytes) {
  // The one piece is read as it lies; separate blocks give the checksum of the blocks joined.
  std::vector<std::uint8_t> joined;
  if (b_.separate != 0) {
    for (int k = 0; k < 3; ++k) {
      const auto* block = static_cast<const std::uint8_t*>(b_.blocks[k]);
      // Takes blocksize bytes of each block, not alloc_blocksize, so any spare room at a block's
      // end stays out of the checksum.
      joined.insert(joined.end(), block, block + b_.blocksize);
    }
  } else {
    const auto* piece = static_cast<const std::uint8_t*>(b_.matrix);
    // Reads 3 * blocksize bytes straight from the start of the piece, without going through the
    // blocks table.
    joined.assign(piece, piece + 3 * b_.blocksize);
  }
  const std::string text = dump_text([&](FILE* f) { u_dump_blocks(f, &b_); });
  const std::string crc_line = "crc    = " + crc_text(u_crc32(joined.size(), joined.data())) + "\n";
  // If the text were shorter than the line, the subtraction below would wrap round and substr
  // would throw; this stops the test with a clear failure instead.
  ASSERT_GE(text.size(), crc_line.size());
  EXPECT_EQ(text.substr(text.size() - crc_line.size()), crc_line);
}

// Bool() supplies false and then true, which SetUp turns into the one-piece and the separate
// layout.
INSTANTIATE_TEST_SUITE_P(OnePieceAndSeparate, DumpBlocks, ::testing::Bool());

TEST(DumpBlocksLayout, PrintsEveryFieldInOrderWithoutCrcWhenEmpty) {
  buf_blocks_t b{};
  // Cut to 32 bits this would print as 705032704, so the expected line shows that the full 64-bit
  // value reaches the output.
  b.alloc_size = 5000000000LL;  // frame buffers may pass 4 GiB
  b.alloc_win = {0, 0, 32, 8};
  b.alloc_blocks = 2;
  b.alloc_blocksize = 256;
  b.alloc_elem_size = 2;
  b.elem_size = 2;
  b.elem_res = 12;
  // With size and blocksize zero and no matrix there is nothing to checksum, and the expected text
  // ends at n_buckets. The record owns no memory, so nothing is freed.
  b.size = 0;
  b.blocksize = 0;
  b.n_blocks = 2;
  b.window = {1, 0, 10, 3};
  b.stored = {0, 0, 16, 4};
  b.qsize = 2;
  b.n_buckets = 2;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_blocks(f, &b); }),
            "alloc_size       = 5000000000\n"
            "[ alloc_win\n"
            "x      =    0\n"
            "y      =    0\n"
            "width  =   32\n"
            "height =    8\n"
            "] alloc_win\n"
            "alloc_blocks     = 2\n"
            "alloc_blocksize  = 256\n"
            "alloc_elem_size  = 2\n"
            "elem_size        = 2\n"
            "elem_res         = 12\n"
            "size             = 0\n"
            "blocksize        = 0\n"
            "n_blocks         = 2\n"
            "[ window\n"
            "x      =    1\n"
            "y      =    0\n"
            "width  =   10\n"
            "height =    3\n"
            "] window\n"
            "[ stored\n"
            "x      =    0\n"
            "y      =    0\n"
            "width  =   16\n"
            "height =    4\n"
            "] stored\n"
            "matrix           = 0x00000000\n"
            "qsize            = 2\n"
            "n_buckets        = 2\n");
}

TEST(DumpSettings, AcquisitionSettingsGolden) {
  u_acq_settings_t s{};
  s.mask = 0x1F;
  s.n_buckets = 5;
  s.ramp_mux = 2;
  s.ramp_cal = 1;
  s.ramp_gain = 300;
  s.ramp_gain_dflt = 256;
  s.sfac_limit = -4;
  s.target_intens = 0.75;
  // Exactly halfway between 0.062 and 0.063, and exact in binary, so printing three decimals
  // rounds to the even digit and gives 0.062.
  s.target_range = 0.0625;
  s.sw_llc = 1;
  s.light_level = 1200;
  s.min_mod = 7;
  s.min_mod_count = 100;
  s.n_sat_skip = 3;
  s.n_bright_skip = 4;
  s.do_avg = 1;
  s.avg_count = 8;
  s.avg_keep_sat = 0;
  s.awm_enable = 1;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_acq_settings(f, &s); }),
            "mask           = 0x00001f\n"
            "n_buckets      = 5\n"
            "ramp_mux       = 2\n"
            "ramp_cal       = 1\n"
            "ramp_gain      = 300\n"
            "ramp_gain_dflt = 256\n"
            "sfac_limit     = -4\n"
            "target_intens  = 0.750\n"
            "target_range   = 0.062\n"
            "sw_llc         = 1\n"
            "light_level    = 1200\n"
            "min_mod        = 7\n"
            "min_mod_count  = 100\n"
            "n_sat_skip     = 3\n"
            "n_bright_skip  = 4\n"
            "do_avg         = 1\n"
            "avg_count      = 8\n"
            "avg_keep_sat   = 0\n"
            "awm_enable     = 1\n");
}

// Float settings print twice, as a short decimal and as their bit pattern, so values that look
// alike in decimal can still be told apart. The mask dump appears unchanged between "ref_mask:["
// and "]".
TEST(DumpSettings, UnwrapSettingsNestTheMaskDump) {
  u_unwrap_settings_t s{};
  s.algorithm = 2;
  s.type = 1;
  s.phase_res = U_PHASE_RES_SUPER;
  s.min_area_pixels = 10;
  s.max_area_pixels = 100000;
  s.pre_filter = 1.0f;
  s.discon_action = 3;
  s.discon_filter = 0.5f;
  s.noise_thresh = -2.0f;
  s.order_by_size = 1;
  s.ref_mask.window = {1, 2, 640, 480};
  s.ref_mask.size = 640 * 480;
  s.ref_mask.bits = 0x80;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_unwrap_settings(f, &s); }),
            std::string("algorithm       = 2\n"
                        "type            = 1\n"
                        "phase_res       = SUPER (2)\n"
                        "min_area_pixels = 10\n"
                        "max_area_pixels = 100000\n"
                        "pre_filter      = 1 (0x3F800000)\n"
                        "discon_action   = 3\n"
                        "discon_filter   = 0.5 (0x3F000000)\n"
                        "noise_thresh    = -2 (0xC0000000)\n"
                        "order_by_size   = 1\n"
                        "ref_mask:[\n"
                        "size = 307200\n") +
                kWindow_1_2_640_480 +
                "matrix = 0x00000000\n"
                "bits = 0x80\n"
                "]\n");
}

TEST(DumpFits, SurfaceFitNamesItsTypeOrUnknown) {
  u_surface_fit_t fit{};
  fit.offset = 1.5;
  fit.x_coef = -0.25;
  // Fills the ten-column field exactly once rounded to four decimals: 12345.6789.
  fit.y_coef = 12345.67891;
  fit.center_x = 320;
  fit.center_y = -1;
  const std::string body =
      "offset    =     1.5000\n"
      "x_coef    =    -0.2500\n"
      "y_coef    = 12345.6789\n"
      "x2y2_coef =     0.0000\n"
      "xy_coef   =     0.0000\n"
      "x2_coef   =     0.0000\n"
      "y2_coef   =     0.0000\n"
      "center_x  =        320\n"
      "center_y  =         -1\n";
  // The known types are 0 to 3; 4 and -1 test the values just outside at each end, which must both
  // print as unknown.
  const std::pair<std::int32_t, const char*> types[] = {
      {0, "type      =     piston\n"}, {1, "type      =      plane\n"},
      {2, "type      =     sphere\n"}, {3, "type      =   cylinder\n"},
      {4, "type      =    unknown\n"}, {-1, "type      =    unknown\n"},
  };
  for (const auto& [type, line] : types) {
    fit.type = type;
    EXPECT_EQ(dump_text([&](FILE* f) { u_dump_surface_fit(f, &fit); }), line + body) << type;
  }
}

TEST(DumpFits, AllFitsInGroupsSeparatedByBlankLines) {
  u_all_fits_t fits{};
  // The loop fills the record by position, so it relies on fourteen doubles lying one after
  // another in the order they print: 1 for pst, 3 for pln, 4 for sph and 6 for cyl. Adding or
  // moving a field in u_all_fits_t means changing this loop and the text below.
  double* v = &fits.pst_offset;
  for (int i = 0; i < 14; ++i) v[i] = i + 0.5;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_all_fits(f, &fits); }),
            "pst_offset    =     0.5000\n"
            "\n"
            "pln_offset    =     1.5000\n"
            "pln_x_coef    =     2.5000\n"
            "pln_y_coef    =     3.5000\n"
            "\n"
            "sph_offset    =     4.5000\n"
            "sph_x_coef    =     5.5000\n"
            "sph_y_coef    =     6.5000\n"
            "sph_x2y2_coef =     7.5000\n"
            "\n"
            "cyl_offset    =     8.5000\n"
            "cyl_x_coef    =     9.5000\n"
            "cyl_y_coef    =    10.5000\n"
            "cyl_xy_coef   =    11.5000\n"
            "cyl_x2_coef   =    12.5000\n"
            "cyl_y2_coef   =    13.5000\n");
}

TEST(DumpFits, ProfileFitGolden) {
  u_profile_fit_t fit{};
  fit.type = U_PROFILE_PARABOLA;
  fit.offset = 2.0;
  fit.x4_coef = -1e-4;
  fit.x0 = 1;
  fit.y0 = 2;
  fit.x1 = 3;
  fit.y1 = 4;
  fit.x2 = 5;
  fit.y2 = 6;
  fit.xn = 7;
  fit.yn = 8;
  fit.length = 1000;
  fit.npoints = 999;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_profile_fit(f, &fit); }),
            "type      =   parabola\n"
            "offset    =     2.0000\n"
            "x_coef    =     0.0000\n"
            "x2_coef   =     0.0000\n"
            "x3_coef   =     0.0000\n"
            "x4_coef   =    -0.0001\n"
            "x0        =          1\n"
            "y0        =          2\n"
            "x1        =          3\n"
            "y1        =          4\n"
            "x2        =          5\n"
            "y2        =          6\n"
            "xn        =          7\n"
            "yn        =          8\n"
            "length    =       1000\n"
            "npoints   =        999\n");
  fit.type = 3;
  // The first line is 23 characters long with its newline: a ten-column label, "= ", a ten-column
  // value and the line end. The rest was compared above.
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_profile_fit(f, &fit); }).substr(0, 23),
            "type      =    unknown\n");
}

TEST(DumpStats, PeakValleyAndFiducialsGolden) {
  u_pv_stats_t pv{};
  pv.pv = 1500;
  pv.peak = 1000;
  pv.valley = -500;
  pv.mean = 12.25;
  pv.peak_x = 10;
  pv.peak_y = 20;
  pv.valley_x = 30;
  pv.valley_y = 40;
  pv.npoints = 307200;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_pv_stats(f, &pv); }),
            "pv       =     1500\n"
            "peak     =     1000\n"
            "valley   =     -500\n"
            "mean     =    12.25\n"
            "peak_x   =       10\n"
            "peak_y   =       20\n"
            "valley_x =       30\n"
            "valley_y =       40\n"
            "npoints  =   307200\n");

  // Initialised by position, in the order the fields print. The values exercise the general format
  // with six significant digits: 1e-7 becomes 1e-07 and 123456789 becomes 1.23457e+08.
  u_fiducials_t fids{0.5, -0.5, 1, 2, 3, 4, 1e-7, 123456789.0, 0.125, 0.03125, 4};
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_fiducials(f, &fids); }),
            "Asin  = 0.5\n"
            "Acos  = -0.5\n"
            "r1    = 1\n"
            "r2    = 2\n"
            "r3    = 3\n"
            "r4    = 4\n"
            "xoff  = 1e-07\n"
            "yoff  = 1.23457e+08\n"
            "pverr = 0.125\n"
            "rmserr= 0.03125\n"
            "nfids = 4\n");
}

TEST(DumpZernike, PrintsUsedTermsAndTheFitCentre) {
  dat_zernike_t z{};
  z.n_terms = 3;
  z.coef[0] = 1.0;
  // Has no exact binary form; the nearest double is slightly larger in magnitude, so four decimals
  // give -0.1235.
  z.coef[1] = -0.12345;
  z.coef[2] = 100.0;
  z.coef[3] = 9.0;  // not used
  z.center_x = 5;
  // Wider than the three columns used for the centre, so it prints in full and pushes the line out
  // instead of being cut.
  z.center_y = 1234;
  z.radius2 = 40000;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_zernike(f, &z); }),
            "coef[ 0] =     1.0000\n"
            "coef[ 1] =    -0.1235\n"
            "coef[ 2] =   100.0000\n"
            "center_x =   5\n"
            "center_y = 1234\n"
            "radius2  = 40000\n");
}

TEST(DumpZernike, TermCountIsClampedToTheRecord) {
  dat_zernike_t z{};
  // Far more than the record holds. The output must stop at coef[36], the 37th term, while a
  // negative count below must give no coefficient lines and leave the centre and radius.
  z.n_terms = 1000;
  std::string text = dump_text([&](FILE* f) { u_dump_zernike(f, &z); });
  EXPECT_NE(text.find("coef[36] ="), std::string::npos);
  EXPECT_EQ(text.find("coef[37]"), std::string::npos);
  z.n_terms = -5;
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_zernike(f, &z); }),
            "center_x =   0\ncenter_y =   0\nradius2  = 0\n");
}

TEST(DumpPairs, ValuesAtTheLargestFloatPrintAsStars) {
  // Stars replace FLT_MAX and also infinity, in either column, and keep the 20-column width so
  // that the pairs stay aligned.
  float pairs[] = {1.5f, -2.25f, FLT_MAX, 3.0f, 4.0f, FLT_MAX, INFINITY, INFINITY};
  buf_vector_t v{4, 4, pairs};
  EXPECT_EQ(dump_text([&](FILE* f) { u_dump_pairs(f, &v); }),
            "              1.5000                  -2.2500\n"
            "********************                   3.0000\n"
            "              4.0000     ********************\n"
            "********************     ********************\n");
}

TEST(DumpRegions, OneLinePerRegionAndReturnsCount) {
  // The record order is not the print order: the first region reads npoints 1234, region 1, dist
  // 7, then xmin, ymin, xmax and ymax, while the dump puts the region number first and dist last.
  const u_region_t regions[] = {{1234, 1, 7, 0, 1, 639, 479}, {5, 12, -3, 10, 20, 11, 21}};
  int result = 0;
  EXPECT_EQ(dump_text([&](FILE* f) { result = u_dump_regions(f, regions, 2); }),
            "region=  1  npoints= 1234  xmin=  0  ymin=  1  xmax=639  ymax=479  dist=  7\n"
            "region= 12  npoints=    5  xmin= 10  ymin= 20  xmax= 11  ymax= 21  dist= -3\n");
  EXPECT_EQ(result, 2);
}

TEST(DumpTable30, UnityThenThirtyNumberedRows) {
  u_table30_t t{};
  // Each value tells its own place: column 2, row 17 holds 217.25, so swapped rows or columns show
  // up in the output.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 30; ++r) t.column[c][r] = c * 100 + r + 0.25;
  t.unity = 4096;
  const std::string text = dump_text([&](FILE* f) { u_dump_table30(f, &t); });
  std::string expected = "unity  =   4096\n";
  for (int r = 0; r < 30; ++r) {
    char line[80];
    std::snprintf(line, sizeof line, "%2d  %10.4f %10.4f %10.4f %10.4f\n", r, r + 0.25,
                  100 + r + 0.25, 200 + r + 0.25, 300 + r + 0.25);
    expected += line;
  }
  EXPECT_EQ(text, expected);
  // Checks the first row against a literal as well, since the loop above builds its text with a
  // format string of its own. The unity line takes 16 characters and each row 48, newlines
  // included.
  EXPECT_EQ(text.substr(16, 48), " 0      0.2500   100.2500   200.2500   300.2500\n");
}

TEST(DumpBytes, TenBytesALineInEachRadix) {
  std::uint8_t bytes[12];
  // The largest value is 11 * 23 = 253, so nothing wraps. The third byte, 46, appears as 46, 2e,
  // 056 and 00101110 in the four radices.
  for (int i = 0; i < 12; ++i) bytes[i] = static_cast<std::uint8_t>(i * 23);
  struct Case {
    int count;
    int radix;
    const char* text;
  };
  // The number that starts a line is the offset of its first byte, in decimal whatever the radix.
  // Ten bytes fill one line with no empty line after it, and zero bytes write nothing.
  const Case cases[] = {
      {12, 0,
       "    0   0  23  46  69  92 115 138 161 184 207\n"
       "   10 230 253\n"},
      {12, 1,
       "    0 00 17 2e 45 5c 73 8a a1 b8 cf\n"
       "   10 e6 fd\n"},
      {3, 2, "    0 000 027 056\n"},
      {3, 3, "    0 00000000 00010111 00101110\n"},
      {10, 1, "    0 00 17 2e 45 5c 73 8a a1 b8 cf\n"},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the empty case shows that zero was really returned and not just left
    // over.
    int result = -1;
    EXPECT_EQ(dump_text([&](FILE* f) { result = u_dump_bytes(f, bytes, c.count, c.radix); }),
              c.text)
        << c.count << " bytes, radix " << c.radix;
    EXPECT_EQ(result, c.count);
  }
}

TEST(Formatters, HexBytes) {
  const std::uint8_t bytes[49] = {0x01, 0xAB, 0x7F, 0x00};
  EXPECT_STREQ(u_hex_bytes(bytes, 4, 1), "0x01AB7F00");
  // Starts at the third byte and walks back through 7F, AB and 01, which is how a little-endian
  // value is read most significant byte first.
  EXPECT_STREQ(u_hex_bytes(bytes + 2, 3, -1), "0x7FAB01");
  EXPECT_STREQ(u_hex_bytes(bytes, 2, 2), "0x017F");
  EXPECT_STREQ(u_hex_bytes(bytes, 0, 1), "0x");
  EXPECT_STREQ(u_hex_bytes(bytes, 49, 1), "0x*");
  // The longest input still written out: 48 bytes give 96 digits after the "0x", and one byte more
  // gives "0x*".
  EXPECT_EQ(std::strlen(u_hex_bytes(bytes, 48, 1)), 2u + 96u);
}

TEST(Formatters, HexFloatAndDoubleAreMostSignificantFirst) {
  EXPECT_STREQ(u_hex_float(1.0f), "0x3F800000");
  EXPECT_STREQ(u_hex_float(-0.0f), "0x80000000");
  EXPECT_STREQ(u_hex_double(1.0), "0x3FF0000000000000");
  // -2.5 is -1.25 * 2^1: the sign bit with the biased exponent 1024 gives C00, and the fraction
  // .25 gives the 4 that follows.
  EXPECT_STREQ(u_hex_double(-2.5), "0xC004000000000000");
}

TEST(Formatters, PhaseResolutionNames) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "LO (0)"}, {1, "HI (1)"}, {2, "SUPER (2)"}, {7, "UNKNOWN (7)"}, {-1, "UNKNOWN (-1)"}};
  for (const auto& [code, text] : cases) EXPECT_STREQ(u_phase_res_name(code), text);
}

}  // namespace
