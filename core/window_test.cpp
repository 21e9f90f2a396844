/*
 * Checks the window arithmetic, the row addresses and the checksum against values worked out by
 * hand. Most tests walk a table of cases and prefill the outputs with marker values, so that a
 * result left unwritten on failure shows as clearly as a wrong one. Where messages matter, a
 * MsgCapture lives for one case or one test and its text is compared as well. The address tests
 * build small buffer records and compare pointers without reading through them.
 */
#include "core/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffers.h"
#include "tests/support/msg_capture.h"

namespace {

// wn_window_t has no comparison operator, so the tests compare this text; one check then covers
// all four fields and a failure prints both rectangles.
std::string show(const wn_window_t& w) {
  return "(" + std::to_string(w.x) + ", " + std::to_string(w.y) + ", " + std::to_string(w.width) +
         ", " + std::to_string(w.height) + ")";
}

TEST(WindowCompare, ClassifiesPairs) {
  struct Case {
    wn_window_t a, b;
    int expected;
  };
  // The last column is x + width - 1, so a window from 0 with width 10 ends at 9: a neighbour
  // starting at 9 overlaps it, one starting at 10 is disjoint. In the last case -8 + 4 - 1 = -5,
  // so the two share just the pixel (-5, -5).
  const Case cases[] = {
      {{0, 0, 10, 10}, {9, 9, 5, 5}, WN_OVERLAP},
      {{0, 0, 10, 10}, {2, 2, 3, 3}, WN_B_INSIDE_A},
      {{2, 2, 3, 3}, {0, 0, 10, 10}, WN_A_INSIDE_B},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, WN_DISJOINT},
      {{0, 0, 10, 10}, {0, 10, 5, 5}, WN_DISJOINT},  // below
      {{0, 0, 10, 10}, {0, 0, 10, 10}, WN_EQUAL},
      {{0, 0, 10, 10}, {0, 0, 10, 5}, WN_B_INSIDE_A},  // shares three edges
      {{0, 0, 10, 10}, {9, 0, 5, 10}, WN_OVERLAP},     // one shared column
      {{-8, -8, 4, 4}, {-5, -5, 2, 2}, WN_OVERLAP},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wn_compare(&c.a, &c.b), c.expected) << show(c.a) << " vs " << show(c.b);
}

TEST(WindowIntersect, GivesCommonRectangleOrDisjoint) {
  struct Case {
    wn_window_t a, b;
    err_code_t err;
    wn_window_t out;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 0, {5, 5, 5, 5}},
      {{5, 5, 10, 10}, {0, 0, 10, 10}, 0, {5, 5, 5, 5}},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, 0, {2, 3, 4, 5}},
      {{0, 0, 10, 10}, {9, 9, 5, 5}, 0, {9, 9, 1, 1}},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, ERR_WINDOWS_DISJOINT, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    // The disjoint case expects these sevens back: on that error the output must stay untouched.
    wn_window_t out{7, 7, 7, 7};
    EXPECT_EQ(wn_intersect(&c.a, &c.b, &out), c.err) << show(c.a) << " and " << show(c.b);
    EXPECT_EQ(show(out), show(c.out)) << show(c.a) << " and " << show(c.b);
  }
}

TEST(WindowAlign, WidensToMultiplesOfFour) {
  struct Case {
    std::int16_t first, extent, aligned_first, aligned_extent;
  };
  // The start rounds down and the end rounds up, each on its own. For {3, 10} the end 13 goes to
  // 16 and the start to 0, giving width 16; rounding the width alone would give 12 and lose column
  // 12. Negative starts round toward minus infinity, so -3 becomes -4, not 0.
  const Case cases[] = {
      {5, 6, 4, 8}, {-3, 2, -4, 4}, {0, 8, 0, 8}, {3, 10, 0, 16}, {4, 1, 4, 4}, {-8, 3, -8, 4},
  };
  for (const Case& c : cases) {
    wn_window_t w{c.first, 100, c.extent, 7};
    wn_align_x4(&w);
    EXPECT_EQ(show(w), show({c.aligned_first, 100, c.aligned_extent, 7}));
    wn_window_t v{100, c.first, 7, c.extent};
    wn_align_y4(&v);
    EXPECT_EQ(show(v), show({100, c.aligned_first, 7, c.aligned_extent}));
  }
}

TEST(WindowMap, MapsBetweenFrameSizes) {
  struct Case {
    std::int16_t dst_width, dst_height;
    err_code_t err;
    wn_window_t out;
    int fx, fy;
    const char* message;
  };
  const wn_window_t src{0, 0, 640, 480};
  const wn_window_t w{100, 50, 200, 100};
  // A positive factor multiplies and a negative one divides: 640 to 320 is -2. Enlarging one axis
  // while the other keeps its size is accepted, but shrinking just one axis is refused. With a
  // centred axis the offset is added after scaling: for height 1000 it is (1000 - 960) / 2 = 20,
  // so y is 50 * 2 + 20 = 120. For width 701 it is -579 / 2 = -289, so x is 200 - 289 = -89.
  const Case cases[] = {
      {320, 240, 0, {50, 25, 100, 50}, -2, -2, ""},
      {1280, 960, 0, {200, 100, 400, 200}, 2, 2, ""},
      {640, 480, 0, {100, 50, 200, 100}, 1, 1, ""},
      {1280, 480, 0, {200, 50, 400, 100}, 2, 1, ""},
      {320, 480, ERR_IMPROPER_WINDOW, {-1, -1, -1, -1}, 0, 0, ""},
      {1280, 240, ERR_IMPROPER_WINDOW, {-1, -1, -1, -1}, 0, 0, ""},
      {800,
       600,
       ERR_IMPROPER_WINDOW,
       {-1, -1, -1, -1},
       0,
       0,
       "wn_map_window: cannot map windows\n"},
      // Widths integral, heights not: one factor, centred vertically.
      {1280, 1000, 0, {200, 120, 400, 200}, 2, 2, ""},
      {320, 250, 0, {50, 30, 100, 50}, -2, -2, ""},
      // Heights integral, widths not: centred horizontally.
      {701, 960, 0, {-89, 100, 400, 200}, 2, 2, ""},  // offset (701 - 1280) / 2 truncates
      {300, 240, 0, {40, 25, 100, 50}, -2, -2, ""},
  };
  for (const Case& c : cases) {
    MsgCapture capture;
    const wn_window_t dst{0, 0, c.dst_width, c.dst_height};
    wn_window_t out{-1, -1, -1, -1};
    // Refused mappings must set both factors to 0, which 99 makes visible, while the output window
    // keeps its -1 fields.
    int fx = 99, fy = 99;
    EXPECT_EQ(wn_map_window(&src, &w, &dst, &out, &fx, &fy), c.err) << show(dst);
    EXPECT_EQ(show(out), show(c.out)) << show(dst);
    EXPECT_EQ(fx, c.fx) << show(dst);
    EXPECT_EQ(fy, c.fy) << show(dst);
    EXPECT_EQ(capture.text(), c.message) << show(dst);
  }
}

TEST(WindowMap, RefusesMissingOrEmptyFrames) {
  MsgCapture capture;
  const wn_window_t good{0, 0, 640, 480};
  const wn_window_t w{1, 2, 3, 4};
  const wn_window_t empty[] = {{0, 0, 0, 480}, {0, 0, 640, 0}, {0, 0, -640, 480}};
  int fx = 5, fy = 5;
  wn_window_t out{};
  EXPECT_EQ(wn_map_window(nullptr, &w, &good, &out, &fx, &fy), ERR_INVALID_PARAM);
  EXPECT_EQ(wn_map_window(&good, &w, nullptr, &out, &fx, &fy), ERR_INVALID_PARAM);
  // A negative width counts as empty, and an empty frame is refused on either side, as source or
  // as destination.
  for (const wn_window_t& e : empty) {
    fx = fy = 5;
    EXPECT_EQ(wn_map_window(&good, &w, &e, &out, &fx, &fy), ERR_INVALID_PARAM) << show(e);
    EXPECT_EQ(wn_map_window(&e, &w, &good, &out, &fx, &fy), ERR_INVALID_PARAM) << show(e);
    EXPECT_EQ(fx, 0);
    EXPECT_EQ(fy, 0);
  }
  EXPECT_EQ(capture.text(), "");
}

// The window to map is optional: a null one asks for the factors alone, and the output window is
// not written.
TEST(WindowMap, WithoutWindowSetsOnlyFactors) {
  const wn_window_t src{0, 0, 640, 480};
  const wn_window_t dst{0, 0, 320, 240};
  int fx = 0, fy = 0;
  wn_window_t out{9, 9, 9, 9};
  EXPECT_EQ(wn_map_window(&src, nullptr, &dst, &out, &fx, &fy), 0);
  EXPECT_EQ(fx, -2);
  EXPECT_EQ(fy, -2);
  EXPECT_EQ(show(out), show({9, 9, 9, 9}));
}

TEST(WindowSplit, SplitsFrameAroundGap) {
  struct Case {
    int x_split, gap;
    err_code_t err;
    wn_window_t left, right;
    const char* message;
  };
  const wn_window_t none{-1, -1, -1, -1};
  // A split of 0 or less means the middle, 320 here. Half the gap, rounded up, comes off both
  // sides, so gaps 9 and 10 both give 320 - 5 = 315 and a right start of 325. A negative gap
  // counts as 0. Splits at 160 and 480, a quarter and three quarters of the width, still pass. Gap
  // 640 at the middle, or 320 at 160, would leave the left window no columns.
  const Case cases[] = {
      {0, 10, 0, {0, 0, 315, 480}, {325, 0, 315, 480}, ""},
      {0, 0, 0, {0, 0, 320, 480}, {320, 0, 320, 480}, ""},
      {0, 9, 0, {0, 0, 315, 480}, {325, 0, 315, 480}, ""},
      {0, -4, 0, {0, 0, 320, 480}, {320, 0, 320, 480}, ""},
      {0, 65535, 0, {0, 0, 320, 480}, {320, 0, 320, 480}, ""},  // -1 as 16 bits
      {160, 2, 0, {0, 0, 159, 480}, {161, 0, 479, 480}, ""},
      {480, 2, 0, {0, 0, 479, 480}, {481, 0, 159, 480}, ""},
      {-7, 4, 0, {0, 0, 318, 480}, {322, 0, 318, 480}, ""},
      {100, 10, ERR_PARAM_OUT_OF_RANGE, none, none, "Unreasonable split X coordinate = 100\n"},
      {481, 10, ERR_PARAM_OUT_OF_RANGE, none, none, "Unreasonable split X coordinate = 481\n"},
      {0, 640, ERR_PARAM_OUT_OF_RANGE, none, none, "Unreasonable split gap = 640\n"},
      {160, 320, ERR_PARAM_OUT_OF_RANGE, none, none, "Unreasonable split gap = 320\n"},
  };
  const wn_size_t frame{640, 480};
  for (const Case& c : cases) {
    MsgCapture capture;
    wn_window_t left = none, right = none;
    EXPECT_EQ(wn_split_window(&frame, c.x_split, c.gap, &left, &right), c.err)
        << c.x_split << " " << c.gap;
    EXPECT_EQ(show(left), show(c.left)) << c.x_split << " " << c.gap;
    EXPECT_EQ(show(right), show(c.right)) << c.x_split << " " << c.gap;
    EXPECT_EQ(capture.text(), c.message);
  }
  // Either half may be wanted alone: a null left pointer is skipped and the right window is still
  // filled in.
  wn_window_t right{};
  EXPECT_EQ(wn_split_window(&frame, 0, 10, nullptr, &right), 0);
  EXPECT_EQ(show(right), show({325, 0, 315, 480}));
}

// These differ from the common CRC-32 values (0xCBF43926 for "123456789") because the register
// starts at 0 and is not inverted at the end. For the same reason empty input gives 0.
TEST(Crc32, MatchesKnownValues) {
  struct Case {
    const char* text;
    std::uint32_t crc;
  };
  const Case cases[] = {{"abc", 0xCA6598D0u}, {"123456789", 0x2DFD2D88u}, {"", 0u}};
  for (const Case& c : cases) EXPECT_EQ(u_crc32(std::strlen(c.text), c.text), c.crc) << c.text;
}

TEST(Crc32, ThreadsComputeAtOnce) {
  // The table is shared; checksums taken at the same time must not disturb each other.
  std::vector<std::uint32_t> results(4);
  // The results vector has its full size before the threads start and never grows, so the
  // references they hold stay valid, and no two threads write the same element.
  std::vector<std::thread> threads;
  for (std::uint32_t& r : results) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 200; ++i) r = u_crc32(9, "123456789");
    });
  }
  // Joining first makes the results visible to this thread; a thread still joinable at destruction
  // would end the program.
  for (std::thread& t : threads) t.join();
  for (std::uint32_t r : results) EXPECT_EQ(r, 0x2DFD2D88u);
}

// ---- Addresses inside buffers ----------------------------------------------------------

TEST(WindowAddress, PixelAndRowPointersFollowTheMatrixWindow) {
  std::vector<std::int32_t> cells(6 * 4);
  buf_matrix_t m{};
  m.window = {10, 20, 6, 4};
  m.size = 24;
  m.matrix = cells.data();
  // Offsets are relative to the matrix window: column 12 - 10 = 2, row 21 - 20 = 1, so element 2 +
  // 1 * 6 = 8. The pixel routine counts it in 16-bit elements, the row routine in 32-bit ones.
  const wn_window_t w{12, 21, 3, 2};
  EXPECT_EQ(static_cast<void*>(wn_pixel_ptr(&m, &w)),
            static_cast<void*>(reinterpret_cast<std::int16_t*>(cells.data()) + 2 + 1 * 6));
  std::int32_t* rows[4] = {};
  wn_row_ptrs(&m, &w, rows);
  EXPECT_EQ(rows[0], &cells[2 + 6]);
  EXPECT_EQ(rows[1], &cells[2 + 12]);
  EXPECT_EQ(rows[2], nullptr);
  // Without a window the matrix's own is used, so four row pointers are written; above, a window
  // of height 2 left rows[2] null.
  wn_row_ptrs(&m, nullptr, rows);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i], &cells[6 * i]);
}

TEST(WindowAddress, MaskRowsAreBottomUpAndPadded) {
  std::vector<std::uint8_t> plane(8 * 3);
  buf_mask_t m{};
  m.window = {2, 5, 5, 3};  // padded rows of 8 bytes
  m.matrix = plane.data();
  // The top row, y = 5, is stored last, at 2 * 8 bytes. The bottom row, y = 7, is stored first, so
  // x = 4 lies at byte 4 - 2 = 2.
  const wn_window_t first_row{2, 5, 1, 1};
  const wn_window_t last_row{4, 7, 1, 1};
  EXPECT_EQ(wn_pixel_ptr_bottom_up(&m, &first_row), &plane[2 * 8]);
  EXPECT_EQ(wn_pixel_ptr_bottom_up(&m, &last_row), &plane[2]);
}

TEST(WindowAddress, FrameRowsInOnePieceAndSeparateBlocks) {
  for (int separate : {0, 1}) {
    buf_blocks_t b{};
    b.separate = separate;
    const wn_window_t asked{3, 1, 6, 3};  // stored as (0, 0, 12, 4)
    ASSERT_EQ(buf_blocks_alloc(&b, &asked, 3, 2, 12), 0);
    const std::ptrdiff_t stride = 12 * 2;
    // Stored rows start at column 0 and row 0 and are 24 bytes long, so this window begins 2 * 24
    // + 4 * 2 = 56 bytes into its block.
    const wn_window_t w{4, 2, 2, 2};
    std::uint8_t* rows[2] = {};
    wn_frame_row_ptrs(&b, &w, 2, rows);
    auto* frame2 = static_cast<std::uint8_t*>(b.blocks[2]);
    EXPECT_EQ(rows[0], frame2 + 2 * stride + 4 * 2) << separate;
    EXPECT_EQ(rows[1], frame2 + 3 * stride + 4 * 2) << separate;
    if (!separate) {
      EXPECT_EQ(frame2, static_cast<std::uint8_t*>(b.matrix) + stride * 4 * 2);
    }

    // A null window stands for the one asked for at allocation, not the widened one in storage:
    // the first address is row 1, column 3, or 24 + 6 = 30 bytes in, and three rows follow from
    // there.
    std::uint8_t* own[3] = {};
    wn_frame_row_ptrs(&b, nullptr, 0, own);
    EXPECT_EQ(own[0], static_cast<std::uint8_t*>(b.blocks[0]) + stride + 3 * 2);
    EXPECT_EQ(own[2], own[0] + 2 * stride);

    // An empty window still gives the address of its first row.
    const wn_window_t flat{0, 0, 4, 0};
    std::uint8_t* one[1] = {};
    wn_frame_row_ptrs(&b, &flat, 1, one);
    EXPECT_EQ(one[0], static_cast<std::uint8_t*>(b.blocks[1]));
    buf_blocks_free(&b);
  }
}

}  // namespace
