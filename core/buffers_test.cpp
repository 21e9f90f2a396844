/*
 * Runs the buffer operations through tables of cases and checks return codes, record fields, block
 * addresses and the requests that reach the allocator. Two layers of hooks make this possible:
 * CountingHooks at the bottom tracks live blocks and frees, and HookSpy on top of it notes request
 * sizes and turns down chosen calls. The fixture installs both before a test body and checks in
 * TearDown that nothing is left over, so a test must release what it allocates. A refusal is armed
 * just before the call under test, because it counts from the requests made so far. The last test
 * uses the counting layer alone.
 */
#include "core/buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "tests/support/counting_hooks.h"

namespace {

// Sits on top of the counting hooks: records what the buffers ask for and refuses on demand.
class HookSpy {
 public:
  // The hooks found at construction are saved first and become the ones the spy forwards to, so a
  // spy built after CountingHooks keeps that layer's counts right. current_ is set before the
  // hooks are installed because the spy functions dereference it.
  HookSpy() : malloc_(u_malloc_fn), realloc_(u_realloc_fn), calloc_(u_calloc_fn) {
    current_ = this;
    u_malloc_fn = spy_malloc;
    u_realloc_fn = spy_realloc;
    u_calloc_fn = spy_calloc;
  }
  // Puts back the saved hooks, which is only right while hook layers are taken down in the reverse
  // of the order they were installed.
  ~HookSpy() {
    u_malloc_fn = malloc_;
    u_realloc_fn = realloc_;
    u_calloc_fn = calloc_;
    current_ = nullptr;
  }
  HookSpy(const HookSpy&) = delete;
  HookSpy& operator=(const HookSpy&) = delete;

  // The three counters include refused requests, so a test can tell that an allocation was tried
  // even when it failed.
  int mallocs = 0;
  int callocs = 0;
  int reallocs = 0;
  std::size_t last_request = 0;  // bytes of the last malloc or calloc
  // A running maximum: a test that wants the peak of a single call must set it back to 0 before
  // that call.
  std::size_t largest_request = 0;
  std::size_t refuse_above = std::numeric_limits<std::size_t>::max();
  // Held as an absolute position in the combined count of mallocs and callocs; -1 matches no call,
  // since the count starts at 0.
  int refuse_call = -1;  // the n-th (from 0) malloc or calloc from now is refused

  // With 3 mallocs and 1 calloc behind it, refuse_next(0) stores 4, the position of the very next
  // request, and refuse_next(2) stores 6. It fires once, because the count then moves past the
  // stored position.
  void refuse_next(int n) { refuse_call = mallocs + callocs + n; }

 private:
  // Must run before the caller raises its counter, because the position of the current request is
  // the number of requests made before it. A request of exactly refuse_above bytes still passes.
  bool refuse(std::size_t bytes) {
    const int call = mallocs + callocs;
    last_request = bytes;
    largest_request = std::max(largest_request, bytes);
    return bytes > refuse_above || call == refuse_call;
  }
  static void* spy_malloc(std::size_t size) {
    HookSpy& s = *current_;
    const bool no = s.refuse(size);
    ++s.mallocs;
    return no ? nullptr : s.malloc_(size);
  }
  // A calloc is judged and recorded by its total bytes, so size expectations read the same for
  // zeroed and plain allocations.
  static void* spy_calloc(std::size_t count, std::size_t size) {
    HookSpy& s = *current_;
    const bool no = s.refuse(count * size);
    ++s.callocs;
    return no ? nullptr : s.calloc_(count, size);
  }
  // Only counted and passed on: a realloc is never refused and leaves last_request alone. TearDown
  // expects the count to be 0.
  static void* spy_realloc(void* block, std::size_t size) {
    ++current_->reallocs;
    return current_->realloc_(block, size);
  }

  // The hooks are plain functions without a context argument, so they find their spy through this
  // static. That limits the tests to one live spy at a time.
  static inline HookSpy* current_ = nullptr;
  u_malloc_fn_t malloc_;
  u_realloc_fn_t realloc_;
  u_calloc_fn_t calloc_;
};

// Every test runs on counting hooks and must leave nothing allocated and free nothing twice.
class Buffers : public testing::Test {
 protected:
  // Runs before the members are destroyed, so both hook layers are still in place and their counts
  // cover the whole test body.
  void TearDown() override {
    EXPECT_EQ(counting.live(), 0u);
    EXPECT_FALSE(counting.freed_unknown_block());
    EXPECT_EQ(spy.reallocs, 0) << "resizes allocate afresh, they never reallocate";
  }
  // The order of these two members matters: counting is built first so that the spy forwards to
  // it, and the spy is destroyed first so that it hands the hooks back to counting.
  CountingHooks counting;
  HookSpy spy;
};

// Windows are compared as text, so a failed expectation prints all four fields of both sides.
std::string show(const wn_window_t& w) {
  return "(" + std::to_string(w.x) + ", " + std::to_string(w.y) + ", " + std::to_string(w.width) +
         ", " + std::to_string(w.height) + ")";
}

// Returns an allocated matrix that the caller must free. It uses EXPECT because the ASSERT macros
// return without a value and cannot stand in a function that returns one.
buf_matrix_t imatrix(wn_window_t window) {
  buf_matrix_t m{};
  buf_imatrix_init(&m);
  m.window = window;
  EXPECT_EQ(buf_imatrix_alloc(&m), 0);
  return m;
}

// ---- Matrices --------------------------------------------------------------------------

TEST_F(Buffers, ImatrixResizeFollowsKeepRule) {
  // `to`, `keep` and `refuse` are the inputs and the rest is the expected outcome; `allocates`
  // means that the hook was asked, even if it refused.
  struct Case {
    const char* name;
    wn_window_t to;
    bool keep;
    bool refuse;
    err_code_t err;
    std::int32_t size;
    bool allocates;
    bool has_block;
    wn_window_t window;
  };
  // The origin is not zero, so a window that was left alone can be told from one that was
  // overwritten.
  const wn_window_t start{1, 2, 10, 10};
  // The block starts with 100 elements. A 5 x 5 window needs 25: with keep the block and its size
  // of 100 stay, without keep a new block of 25 is taken. The negative row has two negative sides
  // whose product is +25, so a check of the product alone would let it through.
  const Case cases[] = {
      {"smaller, keep", {0, 0, 5, 5}, true, false, 0, 100, false, true, {0, 0, 5, 5}},
      {"smaller", {0, 0, 5, 5}, false, false, 0, 25, true, true, {0, 0, 5, 5}},
      {"same", {3, 3, 10, 10}, false, false, 0, 100, false, true, {3, 3, 10, 10}},
      {"larger, keep", {0, 0, 20, 10}, true, false, 0, 200, true, true, {0, 0, 20, 10}},
      {"to empty", {0, 0, 0, 5}, false, false, 0, 0, false, false, start},
      {"to empty, keep", {0, 0, 5, 0}, true, false, 0, 0, false, false, start},
      {"negative", {0, 0, -5, -5}, false, false, ERR_PARAM_OUT_OF_RANGE, 100, false, true, start},
      {"hook refuses", {0, 0, 20, 20}, true, true, ERR_NO_MEM, 0, true, false, start},
      {"hook refuses smaller", {0, 0, 2, 2}, false, true, ERR_NO_MEM, 0, true, false, start},
  };
  for (const Case& c : cases) {
    buf_matrix_t m = imatrix(start);
    void* old = m.matrix;
    const int before = spy.mallocs;
    // Armed after the helper's own allocation, so the refusal falls on the resize.
    if (c.refuse) spy.refuse_next(0);
    EXPECT_EQ(buf_imatrix_resize(&m, &c.to, c.keep), c.err) << c.name;
    EXPECT_EQ(m.size, c.size) << c.name;
    EXPECT_EQ(spy.mallocs > before, c.allocates) << c.name;
    EXPECT_EQ(m.matrix != nullptr, c.has_block) << c.name;
    EXPECT_EQ(show(m.window), show(c.window)) << c.name;
    // No request and a surviving block must mean the very same address.
    if (!c.allocates && c.has_block) {
      EXPECT_EQ(m.matrix, old) << c.name;
    }
    // A new block is asked for at its exact size, 4 bytes per element, with no spare room.
    if (c.allocates && c.has_block) {
      EXPECT_EQ(spy.last_request, static_cast<std::size_t>(c.size) * 4) << c.name;
    }
    // Also runs on rows that have already lost their block, so free must accept a record without
    // one.
    buf_imatrix_free(&m);
  }
}

// Keep does not stop the first allocation: a record of size 0 is too small for 12 elements.
TEST_F(Buffers, ResizeOfEmptyRecordAllocates) {
  buf_matrix_t m{};
  buf_imatrix_init(&m);
  const wn_window_t w{0, 0, 3, 4};
  ASSERT_EQ(buf_imatrix_resize(&m, &w, true), 0);
  EXPECT_EQ(m.size, 12);
  EXPECT_NE(m.matrix, nullptr);
  buf_imatrix_free(&m);
  EXPECT_EQ(m.size, 0);
  EXPECT_EQ(m.matrix, nullptr);
}

// The operations of one matrix family, for tables of cases.
struct MatrixOps {
  const char* name;
  err_code_t (*alloc)(buf_matrix_t*);
  err_code_t (*resize)(buf_matrix_t*, const wn_window_t*, bool);
  void (*free)(buf_matrix_t*);
};
// Expands the header's family list into one k_<family> record each, with the family's own
// functions, so that a table of cases can call them through pointers.
#define MATRIX_OPS(family)                                                         \
  const MatrixOps k_##family{#family, buf_##family##_alloc, buf_##family##_resize, \
                             buf_##family##_free};
BUF_MATRIX_FAMILIES(MATRIX_OPS)
#undef MATRIX_OPS

// The families differ in element size, padding and what a failed alloc clears.
TEST_F(Buffers, MatrixFamiliesAllocAndFailByTheirOwnRule) {
  struct Case {
    const MatrixOps& f;
    std::size_t bytes_for_5x3;
    bool failure_clears_window;
  };
  // 5 x 3 is 15 elements: 30 bytes at 2 each, 60 at 4 and 120 at 8. The mask pads its rows from 5
  // to 8 bytes, giving 8 x 3 = 24.
  const Case cases[] = {
      {k_imatrix, 60, false}, {k_smatrix, 30, true}, {k_mask, 24, true},
      {k_mat4, 60, false},    {k_mat8, 120, false},
  };
  const wn_window_t w{7, 8, 5, 3};
  for (const Case& c : cases) {
    const MatrixOps& f = c.f;
    buf_matrix_t m{};
    // The record is used without calling init: an all-zero record with a window is enough for
    // alloc.
    m.window = w;
    ASSERT_EQ(f.alloc(&m), 0) << f.name;
    EXPECT_EQ(spy.last_request, c.bytes_for_5x3) << f.name;
    EXPECT_EQ(spy.callocs, 0) << f.name << ": nothing is zeroed unless asked";
    f.free(&m);
    // Free clears width and height but leaves the origin, so the window must be set again before
    // the next alloc.
    EXPECT_EQ(show(m.window), show({7, 8, 0, 0})) << f.name;

    m.window = w;
    spy.refuse_next(0);
    EXPECT_EQ(f.alloc(&m), ERR_NO_MEM) << f.name;
    EXPECT_EQ(m.size, 0) << f.name;
    EXPECT_EQ(m.matrix, nullptr) << f.name;
    EXPECT_EQ(show(m.window), show(c.failure_clears_window ? wn_window_t{7, 8, 0, 0} : w))
        << f.name;

    // A failed resize leaves the old window in every family.
    m.window = w;
    ASSERT_EQ(f.alloc(&m), 0) << f.name;
    const wn_window_t bigger{0, 0, 50, 50};
    // The request for 50 x 50 is refused after the old block has been given up, which is why the
    // record ends with its old window but no matrix.
    spy.refuse_next(0);
    EXPECT_EQ(f.resize(&m, &bigger, true), ERR_NO_MEM) << f.name;
    EXPECT_EQ(show(m.window), show(w)) << f.name;
    EXPECT_EQ(m.matrix, nullptr) << f.name;

    m.window = {0, 0, 0, 3};
    EXPECT_EQ(f.alloc(&m), ERR_PARAM_OUT_OF_RANGE) << f.name;
    // Both sides are negative and their product is +6, so the sides have to be checked one by one.
    m.window = {0, 0, -2, -3};
    EXPECT_EQ(f.alloc(&m), ERR_PARAM_OUT_OF_RANGE) << f.name;
    f.free(&m);
  }
}

// Unlike the plain alloc, the zeroing one takes an empty window as success with no block, while a
// negative side is still an error.
TEST_F(Buffers, ZeroedAllocationsAreZeroAndTakeEmptyWindows) {
  struct Family {
    const char* name;
    err_code_t (*alloc_zero)(buf_matrix_t*);
    void (*free)(buf_matrix_t*);
    std::size_t elem;
  };
  const Family families[] = {{"mat4", buf_mat4_alloc_zero, buf_mat4_free, 4},
                             {"mat8", buf_mat8_alloc_zero, buf_mat8_free, 8}};
  for (const Family& f : families) {
    buf_matrix_t m{};
    m.window = {0, 0, 4, 3};
    ASSERT_EQ(f.alloc_zero(&m), 0) << f.name;
    EXPECT_EQ(m.size, 12);
    EXPECT_EQ(spy.callocs, 1) << f.name;
    const std::vector<std::uint8_t> zeros(12 * f.elem);
    EXPECT_EQ(std::memcmp(m.matrix, zeros.data(), zeros.size()), 0) << f.name;
    f.free(&m);

    m.window = {0, 0, 0, 3};
    EXPECT_EQ(f.alloc_zero(&m), 0) << f.name;
    EXPECT_EQ(m.size, 0) << f.name;
    EXPECT_EQ(m.matrix, nullptr) << f.name;
    m.window = {0, 0, -4, 3};
    EXPECT_EQ(f.alloc_zero(&m), ERR_PARAM_OUT_OF_RANGE) << f.name;
    // The next family expects exactly one calloc of its own. Lowering the counter does no harm
    // here because no refusal is armed in this test.
    spy.callocs = 0;
  }
}

// Depth counts as a third factor of the size: 4 x 3 x 5 = 60 elements of 2 bytes, 120 bytes. It
// follows the window's rules on resize and is cleared with width and height when alloc fails.
TEST_F(Buffers, SmatrixThreeHoldsDepthLayers) {
  buf_matrix_t m{};
  buf_smatrix3_init(&m);
  m.window = {0, 0, 4, 3};
  m.depth = 5;
  ASSERT_EQ(buf_smatrix3_alloc(&m), 0);
  EXPECT_EQ(m.size, 60);
  EXPECT_EQ(spy.last_request, 120u);

  const wn_window_t w{0, 0, 2, 2};
  ASSERT_EQ(buf_smatrix3_resize(&m, &w, 10, true), 0);  // 40 elements fit in 60
  EXPECT_EQ(m.size, 60);
  EXPECT_EQ(m.depth, 10);
  // The bad depth is turned down before the record is touched, so the depth of the last good
  // resize stays.
  EXPECT_EQ(buf_smatrix3_resize(&m, &w, -1, true), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(m.depth, 10);

  spy.refuse_next(0);
  // 20 x 20 x 10 needs 4000 elements and the block holds 60, so even with keep the hook is asked.
  // After the refusal depth and window still describe the earlier 2 x 2 x 10 shape.
  const wn_window_t big{0, 0, 20, 20};
  EXPECT_EQ(buf_smatrix3_resize(&m, &big, 10, true), ERR_NO_MEM);
  EXPECT_EQ(m.depth, 10);
  EXPECT_EQ(show(m.window), show(w));

  // The failed resize left no block, so the record can be described afresh by hand and allocated
  // without leaking one.
  m.window = {0, 0, 4, 3};
  m.depth = 2;
  spy.refuse_next(0);
  EXPECT_EQ(buf_smatrix3_alloc(&m), ERR_NO_MEM);
  EXPECT_EQ(m.depth, 0);
  EXPECT_EQ(show(m.window), show({0, 0, 0, 0}));

  m.window = {0, 0, 4, 3};
  m.depth = 2;
  ASSERT_EQ(buf_smatrix3_alloc(&m), 0);
  buf_smatrix3_free(&m);
  EXPECT_EQ(m.depth, 0);
  EXPECT_EQ(m.size, 0);
}

// The target comes from the record's own window, rounded outwards to multiples of 4. Columns 5 to
// 10 grow to 4 to 11 and rows 2 to 4 grow to 0 to 7, so {5, 2, 6, 3} becomes {4, 0, 8, 8} with 64
// elements.
TEST_F(Buffers, ResizeAlignedWidensOwnWindowAndKeepsBlock) {
  buf_matrix_t m = imatrix({5, 2, 6, 3});  // 18 elements
  ASSERT_EQ(buf_imatrix_resize_aligned(&m), 0);
  EXPECT_EQ(show(m.window), show({4, 0, 8, 8}));
  EXPECT_EQ(m.size, 64);
  void* block = m.matrix;
  // This window rounds to 4 x 4, 16 elements, which fit in the 64 already held, so block and size
  // stay.
  m.window = {4, 0, 3, 2};
  ASSERT_EQ(buf_imatrix_resize_aligned(&m), 0);
  EXPECT_EQ(show(m.window), show({4, 0, 4, 4}));
  EXPECT_EQ(m.matrix, block);
  EXPECT_EQ(m.size, 64);
  buf_imatrix_free(&m);

  buf_matrix_t d{};
  d.window = {1, 1, 2, 2};
  ASSERT_EQ(buf_mat8_alloc(&d), 0);
  ASSERT_EQ(buf_mat8_resize_aligned(&d), 0);
  EXPECT_EQ(show(d.window), show({0, 0, 4, 4}));
  EXPECT_EQ(spy.last_request, 16u * 8);
  buf_mat8_free(&d);
}

// This record has no window to preserve: an empty resize and a failed one both zero width, height
// and size, where the matrix families keep the old window.
TEST_F(Buffers, PlainImatrixClearsItsSizesOnEmptyOrFailure) {
  buf_plain_imatrix_t m{};
  buf_plain_imatrix_init(&m);
  m.width = 4;
  m.height = 5;
  ASSERT_EQ(buf_plain_imatrix_alloc(&m), 0);
  EXPECT_EQ(m.size, 20);
  ASSERT_EQ(buf_plain_imatrix_resize(&m, 2, 2, true), 0);
  EXPECT_EQ(m.size, 20);
  EXPECT_EQ(m.width, 2);
  ASSERT_EQ(buf_plain_imatrix_resize(&m, 3, 3, false), 0);
  EXPECT_EQ(m.size, 9);
  EXPECT_EQ(m.height, 3);

  EXPECT_EQ(buf_plain_imatrix_resize(&m, 0, 3, false), 0);
  EXPECT_EQ(m.matrix, nullptr);
  EXPECT_EQ(m.size + m.width + m.height, 0);

  ASSERT_EQ(buf_plain_imatrix_resize(&m, 3, 3, false), 0);
  spy.refuse_next(0);
  EXPECT_EQ(buf_plain_imatrix_resize(&m, 30, 30, false), ERR_NO_MEM);
  EXPECT_EQ(m.matrix, nullptr);
  EXPECT_EQ(m.size + m.width + m.height, 0);

  m.width = 2;
  m.height = 2;
  spy.refuse_next(0);
  EXPECT_EQ(buf_plain_imatrix_alloc(&m), ERR_NO_MEM);
  EXPECT_EQ(m.size + m.width + m.height, 0);
  // The failed alloc just above cleared both sides, so a plain retry is refused as out of range; a
  // caller must set width and height again first.
  EXPECT_EQ(buf_plain_imatrix_alloc(&m), ERR_PARAM_OUT_OF_RANGE);
  buf_plain_imatrix_free(&m);
}

// ---- Grids and fills -------------------------------------------------------------------

TEST_F(Buffers, GridMinmaxSkipsMissingData) {
  // `min` and `max` are checked for failing rows too, since both outputs are written along with
  // ERR_ALL_BAD_DATA.
  struct Case {
    const char* name;
    std::vector<std::int32_t> cells;
    err_code_t err;
    std::int32_t min, max;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // BUF_NO_DATA - 1 is the largest value that still counts as data. With only missing cells the
  // results stay crossed, minimum at the largest integer and maximum at the smallest, so a caller
  // must look at the return code before using them.
  const Case cases[] = {
      {"values", {3, -7, 12, 0, 5, 1}, 0, -7, 12},
      {"some missing",
       {BUF_NO_DATA, 4, kMax, BUF_NO_DATA + 3, -2, BUF_NO_DATA - 1},
       0,
       -2,
       BUF_NO_DATA - 1},
      {"extremes", {kMin, BUF_NO_DATA, 0, 0, 0, 0}, 0, kMin, 0},
      {"only missing",
       {BUF_NO_DATA, BUF_NO_DATA, BUF_NO_DATA, kMax, BUF_NO_DATA, BUF_NO_DATA},
       ERR_ALL_BAD_DATA,
       kMax,
       kMin},
  };
  for (const Case& c : cases) {
    buf_matrix_t m = imatrix({0, 0, 3, 2});
    std::memcpy(m.matrix, c.cells.data(), 6 * sizeof(std::int32_t));
    // No row expects 1, so an output that was left unwritten would show up.
    std::int32_t lo = 1, hi = 1;
    EXPECT_EQ(buf_grid_minmax(&m, &lo, &hi), c.err) << c.name;
    EXPECT_EQ(lo, c.min) << c.name;
    EXPECT_EQ(hi, c.max) << c.name;
    buf_imatrix_free(&m);
  }
}

// An empty resize keeps the window but drops the block, and a window set by hand can outgrow
// the block; fills must not write through either.
TEST_F(Buffers, FillsWriteNothingWithoutABlockCoveringTheWindow) {
  struct Case {
    const MatrixOps& f;
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    err_code_t (*fill)(buf_matrix_t*);  // every fill of the family; the last one's answer
    err_code_t err;
  };
  const Case cases[] = {
      {k_imatrix,
       [](buf_matrix_t* m) {
         buf_fill_i32(m, 7);
         std::int32_t lo = 0, hi = 0;
         return buf_grid_minmax(m, &lo, &hi);
       },
       ERR_ALL_BAD_DATA},
      {k_smatrix,
       [](buf_matrix_t* m) {
         buf_fill_i16(m, 1);
         return buf_fill_window_i16(m, &m->window, 1);
       },
       ERR_BAD_PARAM},
      {k_mask,
       [](buf_matrix_t* m) {
         buf_mask_fill(m, 0xFF);
         // A null window asks for the whole plane, which must be refused here as well when the
         // block cannot hold it.
         return buf_mask_set_rect(m, nullptr, 0xFF);
       },
       ERR_BAD_PARAM},
  };
  const wn_window_t empty{0, 0, 0, 0};
  const wn_window_t small{0, 0, 2, 2};
  for (const Case& c : cases) {
    buf_matrix_t m{};
    m.window = {0, 0, 5, 4};
    ASSERT_EQ(c.f.alloc(&m), 0) << c.f.name;
    // This empty resize gives the dangerous state: the window still says 5 x 4 while the matrix is
    // null.
    ASSERT_EQ(c.f.resize(&m, &empty, false), 0) << c.f.name;
    ASSERT_EQ(m.matrix, nullptr) << c.f.name;
    EXPECT_EQ(show(m.window), show({0, 0, 5, 4})) << c.f.name;
    EXPECT_EQ(c.fill(&m), c.err) << c.f.name;

    ASSERT_EQ(c.f.resize(&m, &small, false), 0) << c.f.name;
    // The block was sized for 2 x 2, which is 4 elements, or 8 bytes for a padded mask. An 8 x 8
    // window claims 64, so a fill that trusted the window would run past the end.
    m.window = {0, 0, 8, 8};
    EXPECT_EQ(c.fill(&m), c.err) << c.f.name;
    c.f.free(&m);
  }
}

// The rectangle is given in the matrix's own coordinates: with the origin at (10, 20), x 11 and y
// 21 mean column 1 and row 1. The picture shows rows top-down, 5 cells each.
TEST_F(Buffers, FillWindowI16SetsOnlyTheWindow) {
  buf_matrix_t m{};
  m.window = {10, 20, 5, 4};
  ASSERT_EQ(buf_smatrix_alloc(&m), 0);
  buf_fill_i16(&m, 0);
  const wn_window_t w{11, 21, 3, 2};
  ASSERT_EQ(buf_fill_window_i16(&m, &w, -32768), 0);
  const auto* e = static_cast<const std::int16_t*>(m.matrix);
  std::string picture;
  for (int i = 0; i < 20; ++i) picture += e[i] == -32768 ? '#' : '.';
  EXPECT_EQ(picture,
            "....."
            ".###."
            ".###."
            ".....");

  // Columns 8 to 10 touch the matrix only at column 10; a window that sticks out is rejected whole
  // and is not clipped.
  const wn_window_t outside{8, 20, 3, 2};
  EXPECT_EQ(buf_fill_window_i16(&m, &outside, 1), ERR_IMPROPER_WINDOW);
  EXPECT_EQ(buf_fill_window_i16(&m, nullptr, 1), ERR_BAD_PARAM);
  EXPECT_EQ(buf_fill_window_i16(nullptr, &w, 1), ERR_BAD_PARAM);
  // The record's own window is a valid argument and covers everything, down to the last element at
  // index 19.
  ASSERT_EQ(buf_fill_window_i16(&m, &m.window, 3), 0);
  EXPECT_EQ(e[19], 3);
  buf_smatrix_free(&m);
}

// ---- Mask planes -----------------------------------------------------------------------

TEST_F(Buffers, MaskRowsArePaddedAndStoredBottomUp) {
  buf_mask_t m{};
  buf_mask_init(&m);
  // A width of 5 is padded to 8, so 3 rows take 24 bytes, and the origin is not zero so that the
  // row arithmetic is tested.
  m.window = {3, 10, 5, 3};
  ASSERT_EQ(buf_mask_alloc(&m), 0);
  EXPECT_EQ(m.size, 24);  // rows of 8 bytes
  buf_mask_fill(&m, 0xA0);
  const auto* plane = static_cast<const std::uint8_t*>(m.matrix);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(plane[i], 0xA0) << "padding included, byte " << i;

  // Only the bits set in `bits` take the new value: writing 0xFF through 0x0F turns 0xA0 into 0xAF
  // and keeps the upper half.
  m.bits = 0x0F;
  // Row 10 lies at 3 + 10 - 10 - 1 = 2 rows into the plane, bytes 16 to 23. Columns 4 and 5 are
  // offsets 1 and 2, so bytes 17 and 18 change.
  const wn_window_t first_row{4, 10, 2, 1};  // row y = window.y lies last in memory
  ASSERT_EQ(buf_mask_set_rect(&m, &first_row, 0xFF), 0);
  std::string picture;
  for (int i = 0; i < 24; ++i) picture += plane[i] == 0xAF ? '#' : plane[i] == 0xA0 ? '.' : '?';
  EXPECT_EQ(picture,
            "........"
            "........"
            ".##.....");

  // Now only the upper half is writable: 0x5C turns 0xA0 into 0x50, and the two bytes at 0xAF into
  // 0x5F. The padding stays at 0xA0, which is how the picture tells it apart.
  m.bits = 0xF0;
  ASSERT_EQ(buf_mask_set_rect(&m, nullptr, 0x5C), 0);  // the whole plane, not its padding
  picture.clear();
  for (int i = 0; i < 24; ++i) {
    picture += plane[i] == 0x50 ? '0' : plane[i] == 0x5F ? '#' : plane[i] == 0xA0 ? '.' : '?';
  }
  EXPECT_EQ(picture,
            "00000..."
            "00000..."
            "0##00...");

  // The plane covers columns 3 to 7 and this window runs from 6 to 9, so it is refused although it
  // partly overlaps.
  const wn_window_t overlapping{6, 10, 4, 1};
  EXPECT_EQ(buf_mask_set_rect(&m, &overlapping, 0xFF), ERR_IMPROPER_WINDOW);
  buf_mask_free(&m);
}

// Sizes are compared after padding. Rows of 5 and of 8 both take 8 bytes, so the block fits
// exactly and stays even without keep, while rows of 9 take 12 and two of them need 24.
TEST_F(Buffers, MaskResizeUsesPaddedSizes) {
  buf_mask_t m{};
  m.window = {0, 0, 8, 2};  // 16 bytes
  ASSERT_EQ(buf_mask_alloc(&m), 0);
  void* block = m.matrix;
  const wn_window_t w{0, 0, 5, 2};  // also 16 padded bytes
  ASSERT_EQ(buf_mask_resize(&m, &w, false), 0);
  EXPECT_EQ(m.matrix, block);
  const wn_window_t wider{0, 0, 9, 2};  // 24
  ASSERT_EQ(buf_mask_resize(&m, &wider, false), 0);
  EXPECT_EQ(m.size, 24);
  buf_mask_free(&m);
}

// ---- Vectors and pointer arrays --------------------------------------------------------

struct VectorFamily {
  const char* name;
  void (*init)(buf_vector_t*);
  err_code_t (*alloc)(buf_vector_t*);
  err_code_t (*resize)(buf_vector_t*, std::int32_t, bool);
  void (*free)(buf_vector_t*);
  std::size_t elem;
};

// Builds the table from the same list that declares the functions, so a family added to the header
// is tested without further work here.
#define VECTOR_FAMILY_ROW(family, elem_bytes) \
  VectorFamily{#family,                       \
               buf_##family##_init,           \
               buf_##family##_alloc,          \
               buf_##family##_resize,         \
               buf_##family##_free,           \
               elem_bytes},
const VectorFamily kVectorFamilies[] = {BUF_VECTOR_FAMILIES(VECTOR_FAMILY_ROW)};
#undef VECTOR_FAMILY_ROW

TEST_F(Buffers, VectorFamiliesFollowTheVectorRule) {
  // Guards against a family dropping out of the list unnoticed; the number must change together
  // with the list.
  ASSERT_EQ(std::size(kVectorFamilies), 10u);
  for (const VectorFamily& f : kVectorFamilies) {
    buf_vector_t v{};
    f.init(&v);
    // The element count is an input to alloc, and the fresh record still has 0.
    EXPECT_EQ(f.alloc(&v), ERR_PARAM_OUT_OF_RANGE) << f.name;
    v.size = 10;
    ASSERT_EQ(f.alloc(&v), 0) << f.name;
    EXPECT_EQ(spy.last_request, 10 * f.elem) << f.name;
    EXPECT_EQ(v.alloc_size, 10) << f.name;
    void* block = v.data;

    ASSERT_EQ(f.resize(&v, 4, true), 0) << f.name;
    EXPECT_EQ(v.data, block) << f.name;
    EXPECT_EQ(v.alloc_size, 10) << f.name;
    EXPECT_EQ(v.size, 4) << f.name;
    // The count is unchanged, but 4 elements in a block of 10 are too few without keep, so the
    // block is replaced by one of 4.
    ASSERT_EQ(f.resize(&v, 4, false), 0) << f.name;
    EXPECT_EQ(v.alloc_size, 4) << f.name;
    EXPECT_EQ(f.resize(&v, -1, false), ERR_PARAM_OUT_OF_RANGE) << f.name;
    EXPECT_EQ(v.size, 4) << f.name;

    spy.refuse_next(0);
    // After a failure both counts are 0 as well, where a matrix would keep its old window.
    EXPECT_EQ(f.resize(&v, 40, true), ERR_NO_MEM) << f.name;
    EXPECT_EQ(v.data, nullptr) << f.name;
    EXPECT_EQ(v.alloc_size, 0) << f.name;
    EXPECT_EQ(v.size, 0) << f.name;

    ASSERT_EQ(f.resize(&v, 3, true), 0) << f.name;
    ASSERT_EQ(f.resize(&v, 0, true), 0) << f.name;
    EXPECT_EQ(v.data, nullptr) << f.name;
    EXPECT_EQ(v.alloc_size + v.size, 0) << f.name;

    v.size = 2;
    spy.refuse_next(0);
    EXPECT_EQ(f.alloc(&v), ERR_NO_MEM) << f.name;
    EXPECT_EQ(v.alloc_size + v.size, 0) << f.name;
    f.free(&v);
  }
}

// Free releases the blocks held in the table and then the table itself, so handing a block to a
// slot hands over its ownership.
TEST_F(Buffers, PointerArrayFreesTheBlocksItsUserAllocated) {
  buf_ptr_array_t a{};
  buf_ptr_array_init(&a);
  EXPECT_EQ(buf_ptr_array_alloc(&a), ERR_PARAM_OUT_OF_RANGE);
  a.count = 4;
  ASSERT_EQ(buf_ptr_array_alloc(&a), 0);
  // The table must come zeroed: slots 1 and 3 are never filled, and free has to be able to tell
  // them from real blocks.
  EXPECT_EQ(spy.callocs, 1);
  // Blocks put in the table have to come from the hooks because free returns them there; any other
  // source would be reported as an unknown block.
  a.table[0] = u_malloc_fn(10);
  a.table[2] = u_malloc_fn(20);
  buf_ptr_array_free(&a);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.table, nullptr);

  a.count = 2;
  spy.refuse_next(0);
  EXPECT_EQ(buf_ptr_array_alloc(&a), ERR_NO_MEM);
  EXPECT_EQ(a.count, 0);
}

// ---- Frame buffers ---------------------------------------------------------------------

TEST_F(Buffers, BlocksStoreAlignedWindowAndScaledAllocWindow) {
  buf_blocks_t b{};
  buf_blocks_init(&b);
  // Columns 3 to 12 round outwards to 0 to 15 and rows 5 to 10 to 4 to 11, so the stored window is
  // {0, 4, 16, 8}. The allocated window is the same with all four fields times the element size of
  // 2.
  const wn_window_t w{3, 5, 10, 6};
  ASSERT_EQ(buf_blocks_alloc(&b, &w, 3, 2, 12), 0);
  EXPECT_EQ(show(b.stored), show({0, 4, 16, 8}));
  EXPECT_EQ(show(b.alloc_win), show({0, 8, 32, 16}));
  EXPECT_EQ(show(b.window), show(w));
  // The allocated sizes follow the stored window, 16 x 8 x 2 = 256 bytes a frame, while blocksize
  // and size follow the window as asked, 10 x 6 x 2 = 120. Steps between frames in memory must use
  // the former.
  EXPECT_EQ(b.alloc_blocksize, 16 * 8 * 2);
  EXPECT_EQ(b.alloc_size, 3 * 16 * 8 * 2);
  EXPECT_EQ(b.blocksize, 10 * 6 * 2);
  EXPECT_EQ(b.size, 3 * 10 * 6 * 2);
  EXPECT_EQ(b.n_blocks, 3);
  EXPECT_EQ(b.alloc_blocks, 3);
  EXPECT_EQ(b.table_size, 3);
  EXPECT_EQ(b.alloc_elem_size, 2);
  EXPECT_EQ(b.elem_res, 12);
  EXPECT_EQ(b.qsize, 3);
  EXPECT_EQ(b.n_buckets, 3);
  buf_blocks_free(&b);
}

TEST_F(Buffers, BlocksAreOnePieceOrSeparate) {
  // Both sides are multiples of 4 already, so stored and asked frames have the same 64 bytes.
  const wn_window_t w{0, 0, 8, 4};
  const std::int64_t frame = 8 * 4 * 2;
  for (int separate : {0, 1}) {
    buf_blocks_t b{};
    b.separate = separate;
    const int before = spy.mallocs;
    ASSERT_EQ(buf_blocks_alloc(&b, &w, 5, 2, 10), 0);
    // The pointer table takes one request in both modes; the frames take one more as a single
    // piece, or five when separate.
    EXPECT_EQ(spy.mallocs - before, separate ? 1 + 5 : 2) << separate;
    EXPECT_EQ(spy.callocs, 0);
    EXPECT_EQ(b.matrix, b.blocks[0]);
    for (int i = 1; i < 5 && !separate; ++i)
      EXPECT_EQ(b.blocks[i], static_cast<std::uint8_t*>(b.matrix) + frame * i);
    // Dirties the last frame so that the check of its final byte proves the zeroing reaches the
    // end in both modes.
    std::memset(b.blocks[4], 0x55, static_cast<std::size_t>(frame));
    buf_blocks_zero(&b);
    EXPECT_EQ(static_cast<std::uint8_t*>(b.blocks[4])[frame - 1], 0) << separate;

    // Release keeps what a repeated alloc needs.
    buf_blocks_release(&b);
    EXPECT_EQ(b.matrix, nullptr);
    EXPECT_EQ(b.blocks, nullptr);
    EXPECT_EQ(b.alloc_size + b.alloc_blocksize + b.size + b.blocksize, 0);
    EXPECT_EQ(b.alloc_blocks + b.table_size + b.alloc_elem_size, 0);
    EXPECT_EQ(b.stored.width + b.stored.height + b.alloc_win.width + b.alloc_win.height, 0);
    EXPECT_EQ(show(b.window), show(w));
    EXPECT_EQ(b.elem_size, 2);
    EXPECT_EQ(b.elem_res, 10);
    EXPECT_EQ(b.n_blocks, 5);
    EXPECT_EQ(b.n_buckets, 5);
    EXPECT_EQ(b.separate, separate);
    buf_blocks_zero(&b);  // nothing left to zero: must not walk the freed table
    buf_blocks_release(&b);
    // Takes window, count, element size and resolution from the record itself, which works only
    // because release left them in place.
    ASSERT_EQ(buf_frames_alloc(&b), 0);
    EXPECT_EQ(b.alloc_blocks, 5);
    EXPECT_EQ(b.alloc_blocksize, frame);
    buf_frames_free(&b);
  }
}

TEST_F(Buffers, BlocksAllocRefusesBadArguments) {
  struct Case {
    wn_window_t window;
    std::int32_t count, elem_size, elem_res;
    err_code_t err;
  };
  // {3, 0, -1, 8} shows why the window is checked before it is aligned: rounding 3 down to 0 and 3
  // - 1 = 2 up to 4 would give a plausible width of 4. The last row asks for about 2^92 bytes.
  const Case cases[] = {
      {{0, 0, 8, 8}, 0, 2, 12, ERR_PARAM_OUT_OF_RANGE},
      {{0, 0, 8, 8}, -3, 2, 12, ERR_PARAM_OUT_OF_RANGE},
      {{0, 0, 8, 8}, 2, 0, 12, ERR_PARAM_OUT_OF_RANGE},
      {{0, 0, 8, 8}, 2, 2, 0, ERR_PARAM_OUT_OF_RANGE},
      {{0, 0, 0, 8}, 2, 2, 12, ERR_PARAM_OUT_OF_RANGE},
      {{3, 0, -1, 8}, 2, 2, 12, ERR_PARAM_OUT_OF_RANGE},
      // More bytes than 64 bits can count.
      {{0, 0, 32767, 32767}, 0x7fffffff, 0x7fffffff, 12, ERR_NO_MEM},
  };
  for (const Case& c : cases) {
    buf_blocks_t b{};
    EXPECT_EQ(buf_blocks_alloc(&b, &c.window, c.count, c.elem_size, c.elem_res), c.err)
        << show(c.window) << " x " << c.count;
    EXPECT_EQ(b.matrix, nullptr);
    EXPECT_EQ(b.blocks, nullptr);
  }
  // All rows are turned down before any request is made, including the one whose size cannot be
  // counted.
  EXPECT_EQ(spy.mallocs, 0);
  const wn_window_t w{0, 0, 4, 4};
  EXPECT_EQ(buf_blocks_alloc(nullptr, &w, 1, 1, 8), ERR_INVALID_PARAM);
  EXPECT_EQ(buf_blocks_resize(nullptr, &w, 1, 1, 8, true), ERR_INVALID_PARAM);
}

TEST_F(Buffers, BlocksAllocFailureReleasesEverything) {
  for (int separate : {0, 1}) {
    // The bounds are the numbers of requests alloc makes for 3 frames: table and piece, or table
    // and three blocks. Refusing each in turn covers the cases where part of the buffer already
    // exists.
    for (int refuse = 0; refuse < (separate ? 4 : 2); ++refuse) {
      buf_blocks_t b{};
      b.separate = separate;
      const wn_window_t w{0, 0, 4, 4};
      spy.refuse_next(refuse);
      EXPECT_EQ(buf_blocks_alloc(&b, &w, 3, 1, 8), ERR_NO_MEM) << separate << " " << refuse;
      EXPECT_EQ(b.matrix, nullptr);
      EXPECT_EQ(b.blocks, nullptr);
      // Checked before the free below, so it is alloc itself that must have cleaned up.
      EXPECT_EQ(counting.live(), 0u) << separate << " " << refuse;
      buf_blocks_free(&b);
    }
  }
}

// One buffer of 1900 frames of 1024 x 1024 x 2 bytes is asked for as one 3.8 GiB piece; the
// hook refuses it, so nothing that large is ever allocated.
TEST_F(Buffers, LargeFrameBufferIsSizedWithoutWrapping) {
  // Lets the small pointer table through and stops the frame block: 1900 x 2 MiB is 3984588800
  // bytes, beyond a signed 32-bit integer, so a narrower calculation would show as a different
  // request.
  spy.refuse_above = std::size_t{1} << 30;
  buf_blocks_t b{};
  const wn_window_t w{0, 0, 1024, 1024};
  EXPECT_EQ(buf_blocks_alloc(&b, &w, 1900, 2, 12), ERR_NO_MEM);
  EXPECT_EQ(spy.largest_request, std::size_t{1900} * 1024 * 1024 * 2);
  EXPECT_EQ(spy.largest_request, 3984588800u);
  EXPECT_EQ(b.matrix, nullptr);
  EXPECT_EQ(b.blocks, nullptr);
  EXPECT_EQ(counting.live(), 0u);

  // Without this reset the figure from the alloc above would satisfy the check on the resize.
  spy.largest_request = 0;
  EXPECT_EQ(buf_blocks_resize(&b, &w, 1900, 2, 12, true), ERR_NO_MEM);
  EXPECT_EQ(spy.largest_request, 3984588800u);
  buf_blocks_free(&b);
}

TEST_F(Buffers, BlocksResizeFollowsKeepRule) {
  struct Case {
    const char* name;
    int separate;
    wn_window_t to;
    std::int32_t count;
    bool keep;
    err_code_t err;
    bool reallocated;
    bool has_block;
  };
  const wn_window_t start{0, 0, 16, 8};  // 4 frames of 256 bytes
  // The single piece holds 4 x 256 = 1024 bytes. Sixteen frames of 4 x 4 x 2 = 32 bytes need 512
  // and stay in it; four of 512 bytes need 2048 and do not. Separate blocks are compared by count
  // and by block size. An empty window at (5, 5) would round out to 4 x 4, so emptiness is judged
  // on the window as asked.
  const Case cases[] = {
      {"smaller, keep", 0, {0, 0, 8, 8}, 4, true, 0, false, true},
      {"smaller", 0, {0, 0, 8, 8}, 4, false, 0, true, true},
      {"more frames in the piece, keep", 0, {0, 0, 4, 4}, 16, true, 0, false, true},
      {"larger", 0, {0, 0, 32, 8}, 4, true, 0, true, true},
      {"separate, fewer", 1, {0, 0, 16, 8}, 2, true, 0, false, true},
      {"separate, more", 1, {0, 0, 16, 8}, 5, true, 0, true, true},
      {"empty window", 0, {0, 0, 0, 8}, 4, true, 0, false, false},
      {"empty window, unaligned", 1, {5, 5, 0, 0}, 4, true, 0, false, false},
      {"no frames", 0, {0, 0, 16, 8}, 0, true, ERR_PARAM_OUT_OF_RANGE, false, true},
      {"negative frames", 1, {0, 0, 16, 8}, -2, true, ERR_PARAM_OUT_OF_RANGE, false, true},
  };
  for (const Case& c : cases) {
    buf_blocks_t b{};
    b.separate = c.separate;
    ASSERT_EQ(buf_blocks_alloc(&b, &start, 4, 2, 12), 0) << c.name;
    void* old = b.matrix;
    spy.largest_request = 0;
    EXPECT_EQ(buf_blocks_resize(&b, &c.to, c.count, 2, 12, c.keep), c.err) << c.name;
    EXPECT_EQ(b.matrix != nullptr, c.has_block) << c.name;
    if (c.err == 0 && c.has_block) {
      // Anything larger than a new table is a new frame block.
      const std::size_t table = static_cast<std::size_t>(c.count) * sizeof(void*);
      // Growing the pointer table alone is not a reallocation of frames: 16 entries need 128 bytes
      // with 8-byte pointers, less than any new frame block in these rows.
      EXPECT_EQ(spy.largest_request > table, c.reallocated) << c.name;
      if (!c.reallocated) {
        EXPECT_EQ(b.matrix, old) << c.name;
      }
      EXPECT_EQ(b.n_blocks, c.count) << c.name;
      EXPECT_EQ(b.n_buckets, c.count) << c.name;
      EXPECT_EQ(show(b.window), show(c.to)) << c.name;
      EXPECT_EQ(b.blocksize, std::int64_t{c.to.width} * c.to.height * 2) << c.name;
      // Every frame the table names lies inside what was allocated.
      const std::int64_t frame = std::int64_t{b.stored.width} * b.stored.height * 2;
      for (int k = 0; k < c.count && !c.separate; ++k) {
        EXPECT_EQ(b.blocks[k], static_cast<std::uint8_t*>(b.matrix) + frame * k) << c.name;
        EXPECT_LE(frame * (k + 1), b.alloc_size) << c.name;
      }
      // Writes through the table in both modes, since the addresses of separate blocks cannot be
      // calculated beforehand.
      for (int k = 0; k < c.count; ++k)
        std::memset(b.blocks[k], 1, static_cast<std::size_t>(frame));
    }
    buf_blocks_free(&b);
  }
}

// Smaller frames fit more of them into the same piece, but the table must grow; when it
// cannot, nothing is left half-built.
TEST_F(Buffers, BlocksResizeGrowsTableOrReleasesEverything) {
  for (bool refuse : {false, true}) {
    buf_blocks_t b{};
    // Two frames of 64 bytes make a piece of 128, which is exactly eight frames of 16, so only the
    // table has to grow, from 2 entries to 8.
    const wn_window_t large{0, 0, 8, 8};
    ASSERT_EQ(buf_blocks_alloc(&b, &large, 2, 1, 8), 0);
    void* piece = b.matrix;
    const wn_window_t small{0, 0, 4, 4};
    // The table is the first thing requested, so this refuses it. The piece is then given up too,
    // although it was large enough.
    if (refuse) spy.refuse_next(0);
    EXPECT_EQ(buf_blocks_resize(&b, &small, 8, 1, 8, true), refuse ? ERR_NO_MEM : 0);
    if (refuse) {
      EXPECT_EQ(b.matrix, nullptr);
      EXPECT_EQ(b.blocks, nullptr);
      EXPECT_EQ(b.alloc_size, 0);
    } else {
      EXPECT_EQ(b.matrix, piece);
      EXPECT_EQ(b.table_size, 8);
      EXPECT_EQ(b.blocks[7], static_cast<std::uint8_t*>(piece) + 7 * 16);
    }
    buf_blocks_free(&b);
  }
}

// Here the frame count comes from qsize, and the caller fills in window, element size and
// resolution before alloc. Resize has no element arguments and reuses those of the record.
TEST_F(Buffers, QueueAllocUsesQsizeFrames) {
  buf_blocks_t b{};
  buf_queue_init(&b);
  b.window = {0, 0, 8, 8};
  b.elem_size = 1;
  b.elem_res = 8;
  b.qsize = 6;
  ASSERT_EQ(buf_queue_alloc(&b), 0);
  EXPECT_EQ(b.n_blocks, 6);
  EXPECT_EQ(b.n_buckets, 6);
  const wn_window_t w{0, 0, 4, 4};
  ASSERT_EQ(buf_queue_resize(&b, &w, 2, true), 0);
  EXPECT_EQ(b.elem_size, 1);
  EXPECT_EQ(b.n_blocks, 2);
  buf_queue_zero(&b);
  buf_queue_release(&b);
  // The resize to 2 frames replaced the original 6, and release keeps that number for a later
  // alloc.
  EXPECT_EQ(b.qsize, 2);
  buf_queue_free(&b);
}

// ---- Typed arrays and row blocks -------------------------------------------------------

TEST_F(Buffers, TypedVectorsDescribeTheirType) {
  struct Case {
    std::int32_t type;
    std::int32_t elem;
    std::vector<std::uint8_t> no_data;
  };
  // Gives the raw bytes of a value, so no-data values of different types fit in one table and
  // compare with memcmp.
  auto bytes = [](auto v) {
    std::vector<std::uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
  };
  const Case cases[] = {
      {BUF_CHAR, 1, bytes(std::int8_t{127})},
      {BUF_UCHAR, 1, bytes(std::uint8_t{255})},
      {BUF_SHORT, 2, bytes(std::int16_t{32767})},
      {BUF_USHORT, 2, bytes(std::uint16_t{65535})},
      {BUF_INT, 4, bytes(std::int32_t{2147483647})},
      {BUF_UINT, 4, bytes(std::uint32_t{4294967295u})},
      {BUF_LONG, 4, bytes(std::int32_t{2147483647})},
      {BUF_ULONG, 4, bytes(std::uint32_t{4294967295u})},
      {BUF_FLOAT, 4, bytes(std::numeric_limits<float>::max())},
      {BUF_DOUBLE, 8, bytes(std::numeric_limits<double>::infinity())},
  };
  for (const Case& c : cases) {
    buf_typed_vec_t* v = buf_typed_vec_new(3, c.type);
    ASSERT_NE(v, nullptr) << c.type;
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->count, 3);
    EXPECT_EQ(v->alloc_count, 3);
    EXPECT_EQ(v->elem_size, c.elem) << c.type;
    EXPECT_EQ(v->flag, 0);
    EXPECT_EQ(std::memcmp(v->no_data, c.no_data.data(), c.no_data.size()), 0) << c.type;
    // The last request is the data block, so the record and its no-data copy have been allocated
    // before it.
    EXPECT_EQ(spy.last_request, 3u * static_cast<std::size_t>(c.elem)) << c.type;
    buf_typed_vec_free(v);
  }
  EXPECT_EQ(spy.callocs, 0);
  buf_typed_vec_t* z = buf_typed_vec_new_zero(5, BUF_DOUBLE);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<const double*>(z->data)[i], 0.0);
  buf_typed_vec_free(z);

  EXPECT_EQ(buf_typed_vec_new(0, BUF_INT), nullptr);
  EXPECT_EQ(buf_typed_vec_new(-1, BUF_INT), nullptr);
  EXPECT_EQ(buf_typed_vec_new(3, 12), nullptr);
  EXPECT_EQ(buf_typed_vec_new(3, -1), nullptr);
  buf_typed_vec_free(nullptr);
}

// The row pointers step through one data block without padding: 5 elements of 2 bytes put the rows
// at offsets 0, 10 and 20.
TEST_F(Buffers, TypedMatrixRowsPointIntoOneBlock) {
  buf_typed_mat_t* m = buf_typed_mat_new(5, 3, BUF_SHORT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(show(m->window), show({0, 0, 5, 3}));
  EXPECT_EQ(m->count, 15);
  EXPECT_EQ(m->elem_size, 2);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(m->rows[i], static_cast<std::uint8_t*>(m->data) + i * 5 * 2);
  EXPECT_EQ(*static_cast<const std::int16_t*>(m->no_data), 32767);
  buf_typed_mat_free(m);

  buf_typed_mat_t* z = buf_typed_mat_new_zero(2, 2, BUF_INT);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<const std::int32_t*>(z->data)[i], 0);
  buf_typed_mat_free(z);

  EXPECT_EQ(buf_typed_mat_new(0, 3, BUF_INT), nullptr);
  EXPECT_EQ(buf_typed_mat_new(3, -3, BUF_INT), nullptr);
  EXPECT_EQ(buf_typed_mat_new(3, 3, 10), nullptr);
  // A side of 40000 is refused for its length alone, as the data would take only 40000 bytes.
  EXPECT_EQ(buf_typed_mat_new(40000, 1, BUF_CHAR), nullptr);
  buf_typed_mat_free(nullptr);
}

// Refuses one request after another: a typed matrix makes at least four and a typed vector at
// least three, so whatever was obtained before the refusal must be given back. If a constructor
// gains an allocation, these bounds must grow with it.
TEST_F(Buffers, TypedArraysLeaveNothingWhenAnAllocationFails) {
  for (int refuse = 0; refuse < 4; ++refuse) {
    spy.refuse_next(refuse);
    EXPECT_EQ(buf_typed_mat_new(4, 4, BUF_FLOAT), nullptr) << refuse;
    EXPECT_EQ(counting.live(), 0u) << refuse;
  }
  for (int refuse = 0; refuse < 3; ++refuse) {
    spy.refuse_next(refuse);
    EXPECT_EQ(buf_typed_vec_new_zero(4, BUF_UINT), nullptr) << refuse;
    EXPECT_EQ(counting.live(), 0u) << refuse;
  }
}

// Three pointers come first and three rows of 2 x 5 = 10 bytes follow, 24 + 30 = 54 bytes with
// 8-byte pointers. It is a single block, so one free releases both parts.
TEST_F(Buffers, RowBlocksHoldPointersThenRows) {
  void** rows = buf_rows_alloc(3, 2, 5);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(spy.last_request, 3 * sizeof(void*) + 3 * 10);
  auto* first = reinterpret_cast<std::uint8_t*>(rows + 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i], first + 10 * i);
  std::memset(rows[2], 7, 10);
  u_free_fn(rows);

  EXPECT_EQ(buf_rows_alloc(0, 2, 5), nullptr);
  EXPECT_EQ(buf_rows_alloc(-1, 2, 5), nullptr);
  // Rows of no bytes are accepted by buf_rows_alloc but refused by buf_rows_new, so the two differ
  // in more than name.
  void** flat = buf_rows_alloc(2, 0, 5);  // pointers only
  ASSERT_NE(flat, nullptr);
  u_free_fn(flat);
  EXPECT_EQ(buf_rows_new(2, 0, 5), nullptr);
  EXPECT_EQ(buf_rows_new(2, 5, 0), nullptr);
  void** made = buf_rows_new(1, 1, 1);
  ASSERT_NE(made, nullptr);
  u_free_fn(made);
  spy.refuse_next(0);
  EXPECT_EQ(buf_rows_new(1, 1, 1), nullptr);

  EXPECT_TRUE(buf_is_mult4(0));
  EXPECT_TRUE(buf_is_mult4(-8));
  EXPECT_FALSE(buf_is_mult4(6));
}

// ---- The host's hooks see everything -----------------------------------------------------

TEST(BufferHooks, EveryBlockGoesThroughTheHostHooksAndIsFreedOnce) {
  // Declared outside the scope below so that the totals can be read after all records have been
  // freed.
  CountingHooks hooks;
  {
    buf_matrix_t m{};
    m.window = {0, 0, 7, 7};
    ASSERT_EQ(buf_imatrix_alloc(&m), 0);
    const wn_window_t w{0, 0, 9, 9};
    ASSERT_EQ(buf_imatrix_resize(&m, &w, false), 0);
    // The 9 x 9 window rounds up to 12 x 12, 144 elements against the 81 held, so this allocates
    // once more.
    ASSERT_EQ(buf_imatrix_resize_aligned(&m), 0);
    buf_imatrix_free(&m);

    buf_mask_t k{};
    k.window = {0, 0, 5, 5};
    ASSERT_EQ(buf_mask_alloc(&k), 0);
    buf_mask_free(&k);

    buf_matrix_t z{};
    z.window = {0, 0, 3, 3};
    ASSERT_EQ(buf_mat8_alloc_zero(&z), 0);
    buf_mat8_free(&z);

    buf_vector_t v{};
    v.size = 3;
    ASSERT_EQ(buf_vec12_alloc(&v), 0);
    ASSERT_EQ(buf_vec12_resize(&v, 30, true), 0);
    buf_vec12_free(&v);

    for (int separate : {0, 1}) {
      buf_blocks_t b{};
      b.separate = separate;
      const wn_window_t f{0, 0, 64, 64};
      ASSERT_EQ(buf_blocks_alloc(&b, &f, 4, 2, 12), 0);
      ASSERT_EQ(buf_blocks_resize(&b, &f, 8, 2, 12, true), 0);
      buf_blocks_release(&b);
      ASSERT_EQ(buf_frames_alloc(&b), 0);
      buf_frames_free(&b);
      // A second free on the same record must find nothing to release; a repeated release would be
      // caught by the checks at the end.
      buf_frames_free(&b);
    }

    buf_typed_mat_free(buf_typed_mat_new(3, 3, BUF_DOUBLE));
    buf_typed_vec_free(buf_typed_vec_new(3, BUF_CHAR));
    u_free_fn(buf_rows_alloc(2, 2, 2));
  }
  // Makes the next comparison meaningful, since equal counts would also hold if no block had gone
  // through the hooks.
  EXPECT_GT(hooks.allocations(), 20u);
  EXPECT_EQ(hooks.frees(), hooks.allocations());
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

}  // namespace
