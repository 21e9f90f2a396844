// Map of this file:
//   1. element blocks: the allocation and reallocation rule every family shares
//   2. matrix families, described by a small table and expanded from one core
//   3. grid, fill and mask operations
//   4. plain integer matrices, vectors and pointer arrays
//   5. multi-block frame buffers and their frame and queue interfaces
//   6. typed arrays and row blocks
#include "core/buffers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "core/hooks.h"

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// ---- 1. Element blocks ---------------------------------------------------------------------

// n elements of elem bytes through the hooks, zeroed only when asked. A count that the records'
// 32-bit fields cannot hold is refused like an allocation the hooks refuse.
void* alloc_elems(std::int64_t n, std::size_t elem, bool zero) {
  if (n <= 0 || n > kMaxCount) return nullptr;
  const auto count = static_cast<std::size_t>(n);
  return zero ? u_calloc_fn(count, elem) : u_malloc_fn(count * elem);
}

template <typename T>
void release(T** block) {
  if (*block != nullptr) u_free_fn(*block);
  *block = nullptr;
}

// The rule all families follow for a non-empty request of n elements: a block that is too
// small, or larger than needed without `keep`, is released and replaced by a new one. Contents
// are never carried over, so there is nothing to copy. On failure no block is left and *size is
// 0.
err_code_t block_fit(void** block, std::int32_t* size, std::int64_t n, std::size_t elem,
                     bool keep) {
  const std::int64_t have = *block != nullptr ? *size : 0;
  if (have == n || (have > n && keep)) return 0;
  release(block);
  *size = 0;
  *block = alloc_elems(n, elem, false);
  if (*block == nullptr) return ERR_NO_MEM;
  *size = static_cast<std::int32_t>(n);
  return 0;
}

// Mask rows are padded to a multiple of 4 bytes.
std::int64_t padded_width(std::int32_t width) { return width + ((-width) & 3); }

// Elements that cover a window (padded rows for masks) in `depth` layers; -1 for a negative
// extent.
std::int64_t window_count(const wn_window_t& w, bool padded, std::int64_t depth) {
  if (w.width < 0 || w.height < 0 || depth < 0) return -1;
  return (padded ? padded_width(w.width) : w.width) * std::int64_t{w.height} * depth;
}

// Products of 64-bit byte counts, false when they do not fit.
bool mul_fits(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// ---- 2. Matrix families --------------------------------------------------------------------

struct mat_family_t {
  std::size_t elem;    // bytes per element
  bool padded;         // rows padded to 4 bytes and stored bottom-up
  bool clear_on_fail;  // a failed alloc also zeroes width and height (and depth)
  bool layered;        // `depth` layers of the window
};

constexpr mat_family_t k_imatrix{4, false, false, false};
constexpr mat_family_t k_smatrix{2, false, true, false};
constexpr mat_family_t k_mask{1, true, true, false};
constexpr mat_family_t k_mat4{4, false, false, false};
constexpr mat_family_t k_mat8{8, false, false, false};
constexpr mat_family_t k_smatrix3{2, false, true, true};

std::int32_t layers(const buf_matrix_t& m, const mat_family_t& f) {
  return f.layered ? m.depth : 1;
}

void mat_init(buf_matrix_t* m) {
  if (m != nullptr) *m = buf_matrix_t{};
}

// For an empty record: the old block, if any, is not released.
err_code_t mat_alloc(buf_matrix_t* m, const mat_family_t& f, bool zero) {
  if (m == nullptr) return ERR_BAD_PARAM;
  const std::int64_t n = window_count(m->window, f.padded, layers(*m, f));
  // The zeroed allocations take an empty window and give an empty matrix.
  if (n < 0 || (n == 0 && !zero)) return ERR_PARAM_OUT_OF_RANGE;
  m->size = 0;
  m->matrix = nullptr;
  if (n == 0) return 0;
  m->matrix = alloc_elems(n, f.elem, zero);
  if (m->matrix == nullptr) {
    if (f.clear_on_fail) {
      m->window.width = 0;
      m->window.height = 0;
      if (f.layered) m->depth = 0;
    }
    return ERR_NO_MEM;
  }
  m->size = static_cast<std::int32_t>(n);
  return 0;
}

err_code_t mat_resize(buf_matrix_t* m, const mat_family_t& f, const wn_window_t* window,
                      std::int32_t depth, bool keep) {
  if (m == nullptr || window == nullptr) return ERR_BAD_PARAM;
  const wn_window_t w = *window;  // may be the record's own window
  const std::int64_t n = window_count(w, f.padded, depth);
  if (n < 0) return ERR_PARAM_OUT_OF_RANGE;
  if (n == 0) {
    release(&m->matrix);
    m->size = 0;
    return 0;
  }
  if (const err_code_t err = block_fit(&m->matrix, &m->size, n, f.elem, keep)) return err;
  m->window = w;
  if (f.layered) m->depth = depth;
  return 0;
}

void mat_free(buf_matrix_t* m, const mat_family_t& f) {
  if (m == nullptr) return;
  release(&m->matrix);
  m->size = 0;
  m->window.width = 0;
  m->window.height = 0;
  if (f.layered) m->depth = 0;
}

err_code_t mat_resize_aligned(buf_matrix_t* m, const mat_family_t& f) {
  if (m == nullptr) return ERR_BAD_PARAM;
  wn_window_t w = m->window;
  wn_align_x4(&w);
  wn_align_y4(&w);
  return mat_resize(m, f, &w, 1, true);
}

// The elements a matrix holds for its window; empty when it has no block or a block smaller
// than the window (after an empty resize, a failed one, or a window changed by hand).
template <typename T>
std::span<T> mat_elems(const buf_matrix_t& m, bool padded = false) {
  const std::int64_t n = window_count(m.window, padded, 1);
  if (m.matrix == nullptr || n <= 0 || m.size < n) return {};
  return {static_cast<T*>(m.matrix), static_cast<std::size_t>(n)};
}

}  // namespace

#define BUF_DEFINE_MATRIX_FAMILY(family)                                                       \
  void buf_##family##_init(buf_matrix_t* m) { mat_init(m); }                                   \
  err_code_t buf_##family##_alloc(buf_matrix_t* m) { return mat_alloc(m, k_##family, false); } \
  err_code_t buf_##family##_resize(buf_matrix_t* m, const wn_window_t* window, bool keep) {    \
    return mat_resize(m, k_##family, window, 1, keep);                                         \
  }                                                                                            \
  void buf_##family##_free(buf_matrix_t* m) { mat_free(m, k_##family); }
BUF_MATRIX_FAMILIES(BUF_DEFINE_MATRIX_FAMILY)
#undef BUF_DEFINE_MATRIX_FAMILY

void buf_smatrix3_init(buf_matrix_t* m) { mat_init(m); }
err_code_t buf_smatrix3_alloc(buf_matrix_t* m) { return mat_alloc(m, k_smatrix3, false); }
err_code_t buf_smatrix3_resize(buf_matrix_t* m, const wn_window_t* window, std::int32_t depth,
                               bool keep) {
  return mat_resize(m, k_smatrix3, window, depth, keep);
}
void buf_smatrix3_free(buf_matrix_t* m) { mat_free(m, k_smatrix3); }

err_code_t buf_mat4_alloc_zero(buf_matrix_t* m) { return mat_alloc(m, k_mat4, true); }
err_code_t buf_mat8_alloc_zero(buf_matrix_t* m) { return mat_alloc(m, k_mat8, true); }
err_code_t buf_imatrix_resize_aligned(buf_matrix_t* m) { return mat_resize_aligned(m, k_imatrix); }
err_code_t buf_mat8_resize_aligned(buf_matrix_t* m) { return mat_resize_aligned(m, k_mat8); }

// ---- 3. Grid, fill and mask operations -----------------------------------------------------

err_code_t buf_grid_minmax(const buf_matrix_t* m, std::int32_t* min, std::int32_t* max) {
  if (m == nullptr || min == nullptr || max == nullptr) return ERR_BAD_PARAM;
  constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kBottom = std::numeric_limits<std::int32_t>::min();
  std::int32_t lo = kTop;
  std::int32_t hi = kBottom;
  // Missing samples are replaced by the neutral value of each side instead of being skipped,
  // which keeps the loop free of branches so that it vectorises.
  for (const std::int32_t v : mat_elems<const std::int32_t>(*m)) {
    const bool valid = v < BUF_NO_DATA;
    lo = std::min(lo, valid ? v : kTop);
    hi = std::max(hi, valid ? v : kBottom);
  }
  *min = lo;
  *max = hi;
  // Any valid sample leaves lo <= hi.
  return lo <= hi ? 0 : ERR_ALL_BAD_DATA;
}

void buf_fill_i32(buf_matrix_t* m, std::int32_t value) {
  if (m == nullptr) return;
  std::ranges::fill(mat_elems<std::int32_t>(*m), value);
}

void buf_fill_i16(buf_matrix_t* m, std::int16_t value) {
  if (m == nullptr) return;
  std::ranges::fill(mat_elems<std::int16_t>(*m), value);
}

err_code_t buf_fill_window_i16(buf_matrix_t* m, const wn_window_t* window, std::int16_t value) {
  if (m == nullptr || m->matrix == nullptr || window == nullptr) return ERR_BAD_PARAM;
  const int relation = wn_compare(window, &m->window);
  if (relation != WN_EQUAL && relation != WN_A_INSIDE_B) return ERR_IMPROPER_WINDOW;
  if (mat_elems<std::int16_t>(*m).empty()) return ERR_BAD_PARAM;
  std::int16_t* row = wn_pixel_ptr(m, window);
  for (int r = 0; r < window->height; ++r, row += m->window.width)
    std::fill_n(row, window->width, value);
  return 0;
}

void buf_mask_fill(buf_mask_t* m, std::uint8_t value) {
  if (m == nullptr) return;
  std::ranges::fill(mat_elems<std::uint8_t>(*m, true), value);
}

err_code_t buf_mask_set_rect(buf_mask_t* m, const wn_window_t* window, std::uint8_t value) {
  if (m == nullptr) return ERR_BAD_PARAM;
  const wn_window_t w = window != nullptr ? *window : m->window;
  const int relation = wn_compare(&w, &m->window);
  if (relation != WN_EQUAL && relation != WN_A_INSIDE_B) return ERR_IMPROPER_WINDOW;
  if (mat_elems<std::uint8_t>(*m, true).empty()) return ERR_BAD_PARAM;
  const std::uint8_t bits = m->bits;
  const std::uint8_t set = value & bits;
  const std::uint8_t keep = static_cast<std::uint8_t>(~bits);
  const std::int64_t stride = padded_width(m->window.width);
  // Rows are stored bottom-up: each next row of the window lies one padded row lower.
  std::uint8_t* row = wn_pixel_ptr_bottom_up(m, &w);
  for (int r = 0; r < w.height; ++r, row -= stride) {
    for (std::uint8_t& byte : std::span(row, static_cast<std::size_t>(w.width)))
      byte = static_cast<std::uint8_t>(set | (byte & keep));
  }
  return 0;
}

// ---- 4. Plain integer matrices, vectors and pointer arrays ---------------------------------

void buf_plain_imatrix_init(buf_plain_imatrix_t* m) {
  if (m != nullptr) *m = buf_plain_imatrix_t{};
}

namespace {
void plain_clear(buf_plain_imatrix_t* m) {
  m->size = 0;
  m->width = 0;
  m->height = 0;
}
}  // namespace

err_code_t buf_plain_imatrix_alloc(buf_plain_imatrix_t* m) {
  if (m == nullptr) return ERR_BAD_PARAM;
  const std::int64_t n = window_count({0, 0, m->width, m->height}, false, 1);
  if (n <= 0) return ERR_PARAM_OUT_OF_RANGE;
  m->size = 0;
  m->matrix = static_cast<std::int32_t*>(alloc_elems(n, sizeof(std::int32_t), false));
  if (m->matrix == nullptr) {
    plain_clear(m);
    return ERR_NO_MEM;
  }
  m->size = static_cast<std::int32_t>(n);
  return 0;
}

err_code_t buf_plain_imatrix_resize(buf_plain_imatrix_t* m, std::int16_t width, std::int16_t height,
                                    bool keep) {
  if (m == nullptr) return ERR_BAD_PARAM;
  const std::int64_t n = window_count({0, 0, width, height}, false, 1);
  if (n < 0) return ERR_PARAM_OUT_OF_RANGE;
  if (n == 0) {
    release(&m->matrix);
    plain_clear(m);
    return 0;
  }
  void* block = m->matrix;
  const err_code_t err = block_fit(&block, &m->size, n, sizeof(std::int32_t), keep);
  m->matrix = static_cast<std::int32_t*>(block);
  if (err != 0) {
    plain_clear(m);
    return err;
  }
  m->width = width;
  m->height = height;
  return 0;
}

void buf_plain_imatrix_free(buf_plain_imatrix_t* m) {
  if (m == nullptr) return;
  release(&m->matrix);
  plain_clear(m);
}

namespace {

void vec_init(buf_vector_t* v) {
  if (v != nullptr) *v = buf_vector_t{};
}

// A vector whose allocation failed holds no data and no elements in use.
err_code_t vec_alloc(buf_vector_t* v, std::size_t elem) {
  if (v == nullptr) return ERR_BAD_PARAM;
  if (v->size <= 0) return ERR_PARAM_OUT_OF_RANGE;
  v->alloc_size = 0;
  v->data = alloc_elems(v->size, elem, false);
  if (v->data == nullptr) {
    v->size = 0;
    return ERR_NO_MEM;
  }
  v->alloc_size = v->size;
  return 0;
}

void vec_free(buf_vector_t* v) {
  if (v == nullptr) return;
  release(&v->data);
  v->alloc_size = 0;
  v->size = 0;
}

err_code_t vec_resize(buf_vector_t* v, std::int32_t n, std::size_t elem, bool keep) {
  if (v == nullptr) return ERR_BAD_PARAM;
  if (n < 0) return ERR_PARAM_OUT_OF_RANGE;
  if (n == 0) {
    vec_free(v);
    return 0;
  }
  const err_code_t err = block_fit(&v->data, &v->alloc_size, n, elem, keep);
  v->size = err == 0 ? n : 0;
  return err;
}

}  // namespace

#define BUF_DEFINE_VECTOR_FAMILY(family, elem_bytes)                                    \
  void buf_##family##_init(buf_vector_t* v) { vec_init(v); }                            \
  err_code_t buf_##family##_alloc(buf_vector_t* v) { return vec_alloc(v, elem_bytes); } \
  err_code_t buf_##family##_resize(buf_vector_t* v, std::int32_t n, bool keep) {        \
    return vec_resize(v, n, elem_bytes, keep);                                          \
  }                                                                                     \
  void buf_##family##_free(buf_vector_t* v) { vec_free(v); }
BUF_VECTOR_FAMILIES(BUF_DEFINE_VECTOR_FAMILY)
#undef BUF_DEFINE_VECTOR_FAMILY

void buf_ptr_array_init(buf_ptr_array_t* a) {
  if (a != nullptr) *a = buf_ptr_array_t{};
}

err_code_t buf_ptr_array_alloc(buf_ptr_array_t* a) {
  if (a == nullptr) return ERR_BAD_PARAM;
  if (a->count < 1) return ERR_PARAM_OUT_OF_RANGE;
  // Zeroed, so that a table only partly filled by its user can still be freed.
  a->table = static_cast<void**>(u_calloc_fn(static_cast<std::size_t>(a->count), sizeof(void*)));
  if (a->table == nullptr) {
    a->count = 0;
    return ERR_NO_MEM;
  }
  return 0;
}

void buf_ptr_array_free(buf_ptr_array_t* a) {
  if (a == nullptr) return;
  if (a->table != nullptr) {
    for (void*& block : std::span(a->table, static_cast<std::size_t>(std::max(a->count, 0))))
      release(&block);
  }
  release(&a->table);
  a->count = 0;
}

// ---- 5. Multi-block frame buffers ----------------------------------------------------------
// A buffer is one piece cut into blocks (alloc_size > 0) or one allocation per block
// (alloc_size 0, alloc_blocks blocks of alloc_blocksize bytes). Release and zero go by what was
// allocated, not by the `separate` flag, which its user may have changed since.

namespace {

wn_window_t aligned(const wn_window_t& w) {
  wn_window_t s = w;
  wn_align_x4(&s);
  wn_align_y4(&s);
  return s;
}

// Bytes of one stored frame, false when it does not fit 64 bits.
bool frame_bytes(const wn_window_t& stored, std::int32_t elem_size, std::int64_t* out) {
  return mul_fits(std::int64_t{stored.width} * stored.height, elem_size, out);
}

void set_in_use(buf_blocks_t* b, const wn_window_t& window, const wn_window_t& stored,
                std::int32_t count, std::int32_t elem_size, std::int32_t elem_res) {
  b->stored = stored;
  b->window = window;
  b->n_blocks = count;
  b->elem_size = elem_size;
  b->elem_res = elem_res;
  b->blocksize = std::int64_t{window.width} * window.height * elem_size;
  b->size = b->blocksize * count;
  b->qsize = count;
  b->n_buckets = static_cast<std::int16_t>(count);
}

// Points the table entries at consecutive blocks of the one piece.
void cut_piece(buf_blocks_t* b, std::int32_t count, std::int64_t block_bytes) {
  auto* piece = static_cast<std::uint8_t*>(b->matrix);
  for (std::int32_t i = 0; i < count; ++i) b->blocks[i] = piece + block_bytes * i;
}

}  // namespace

void buf_blocks_init(buf_blocks_t* b) {
  if (b != nullptr) *b = buf_blocks_t{};
}

err_code_t buf_blocks_alloc(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                            std::int32_t elem_size, std::int32_t elem_res) {
  if (b == nullptr || window == nullptr) return ERR_INVALID_PARAM;
  const wn_window_t win = *window;  // may be the record's own window
  buf_blocks_release(b);
  const wn_window_t stored = aligned(win);
  b->stored = stored;
  if (elem_size <= 0 || elem_res <= 0 || count <= 0 || win.width <= 0 || win.height <= 0)
    return ERR_PARAM_OUT_OF_RANGE;
  std::int64_t block_bytes = 0;
  std::int64_t total = 0;
  if (!frame_bytes(stored, elem_size, &block_bytes) || !mul_fits(block_bytes, count, &total))
    return ERR_NO_MEM;
  if (total == 0) return ERR_PARAM_OUT_OF_RANGE;

  auto** table = static_cast<void**>(u_malloc_fn(static_cast<std::size_t>(count) * sizeof(void*)));
  if (table == nullptr) return ERR_NO_MEM;
  void* piece = nullptr;
  if (b->separate) {
    for (std::int32_t i = 0; i < count; ++i) {
      table[i] = u_malloc_fn(static_cast<std::size_t>(block_bytes));
      if (table[i] == nullptr) {
        while (i > 0) u_free_fn(table[--i]);
        u_free_fn(table);
        return ERR_NO_MEM;
      }
    }
  } else {
    piece = u_malloc_fn(static_cast<std::size_t>(total));
    if (piece == nullptr) {
      u_free_fn(table);
      return ERR_NO_MEM;
    }
  }

  b->blocks = table;
  b->matrix = piece != nullptr ? piece : table[0];
  b->alloc_size = piece != nullptr ? total : 0;
  // Informational only: the scaled fields keep their low 16 bits.
  const auto scaled = [elem_size](std::int16_t v) {
    return static_cast<std::int16_t>(std::int64_t{v} * elem_size);
  };
  b->alloc_win = {scaled(stored.x), scaled(stored.y), scaled(stored.width), scaled(stored.height)};
  b->alloc_blocks = count;
  b->alloc_blocksize = block_bytes;
  b->alloc_elem_size = elem_size;
  b->table_size = count;
  if (piece != nullptr) cut_piece(b, count, block_bytes);
  set_in_use(b, win, stored, count, elem_size, elem_res);
  return 0;
}

err_code_t buf_blocks_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                             std::int32_t elem_size, std::int32_t elem_res, bool keep) {
  if (b == nullptr || window == nullptr) return ERR_INVALID_PARAM;
  const wn_window_t win = *window;
  const wn_window_t stored = aligned(win);
  if (elem_size <= 0 || elem_res <= 0 || count <= 0 || win.width < 0 || win.height < 0)
    return ERR_PARAM_OUT_OF_RANGE;
  if (win.width == 0 || win.height == 0) {
    buf_blocks_release(b);
    return 0;
  }
  std::int64_t block_bytes = 0;
  std::int64_t need = 0;
  // A size that does not fit is refused by the allocation below, after a release.
  if (!frame_bytes(stored, elem_size, &block_bytes) ||
      !mul_fits(block_bytes, b->separate ? 1 : count, &need))
    return buf_blocks_alloc(b, &win, count, elem_size, elem_res);
  const bool held = b->matrix != nullptr && b->blocks != nullptr;
  const std::int64_t have = !held ? 0 : b->separate ? b->alloc_blocksize : b->alloc_size;
  if (have < need || (need < have && !keep) || (b->separate && b->alloc_blocks < count))
    return buf_blocks_alloc(b, &win, count, elem_size, elem_res);

  if (!b->separate && b->table_size < count) {
    auto** table =
        static_cast<void**>(u_malloc_fn(static_cast<std::size_t>(count) * sizeof(void*)));
    if (table == nullptr) {
      buf_blocks_release(b);
      return ERR_NO_MEM;
    }
    u_free_fn(b->blocks);
    b->blocks = table;
    b->table_size = count;
  }
  if (!b->separate) cut_piece(b, count, block_bytes);
  set_in_use(b, win, stored, count, elem_size, elem_res);
  return 0;
}

void buf_blocks_release(buf_blocks_t* b) {
  if (b == nullptr) return;
  if (b->alloc_size > 0) {
    release(&b->matrix);
  } else if (b->blocks != nullptr) {
    for (void*& block : std::span(b->blocks, static_cast<std::size_t>(b->alloc_blocks)))
      release(&block);
  }
  release(&b->blocks);
  b->matrix = nullptr;
  b->alloc_size = 0;
  b->alloc_win.width = 0;
  b->alloc_win.height = 0;
  b->alloc_blocks = 0;
  b->alloc_blocksize = 0;
  b->alloc_elem_size = 0;
  b->table_size = 0;
  b->size = 0;
  b->blocksize = 0;
  b->stored.width = 0;
  b->stored.height = 0;
}

void buf_blocks_free(buf_blocks_t* b) { buf_blocks_release(b); }

void buf_blocks_zero(buf_blocks_t* b) {
  if (b == nullptr || b->blocks == nullptr) return;
  if (b->alloc_size > 0) {
    std::memset(b->matrix, 0, static_cast<std::size_t>(b->alloc_size));
    return;
  }
  const std::int32_t n = std::min(b->n_blocks, b->alloc_blocks);
  for (void* block : std::span(b->blocks, static_cast<std::size_t>(std::max(n, 0))))
    std::memset(block, 0, static_cast<std::size_t>(b->alloc_blocksize));
}

void buf_frames_init(buf_blocks_t* b) { buf_blocks_init(b); }

err_code_t buf_frames_alloc(buf_blocks_t* b) {
  if (b == nullptr) return ERR_INVALID_PARAM;
  return buf_blocks_alloc(b, &b->window, b->n_buckets, b->elem_size, b->elem_res);
}

err_code_t buf_frames_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                             bool keep) {
  if (b == nullptr) return ERR_INVALID_PARAM;
  return buf_blocks_resize(b, window, count, b->elem_size, b->elem_res, keep);
}

void buf_frames_free(buf_blocks_t* b) { buf_blocks_free(b); }

void buf_queue_init(buf_blocks_t* b) { buf_blocks_init(b); }
void buf_queue_release(buf_blocks_t* b) { buf_blocks_release(b); }
void buf_queue_zero(buf_blocks_t* b) { buf_blocks_zero(b); }

err_code_t buf_queue_alloc(buf_blocks_t* b) {
  if (b == nullptr) return ERR_INVALID_PARAM;
  b->n_buckets = static_cast<std::int16_t>(b->qsize);
  return buf_frames_alloc(b);
}

err_code_t buf_queue_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                            bool keep) {
  return buf_frames_resize(b, window, count, keep);
}

void buf_queue_free(buf_blocks_t* b) { buf_blocks_free(b); }

// ---- 6. Typed arrays and row blocks --------------------------------------------------------

namespace {

template <typename T>
void* heap_value(T value) {
  void* p = u_malloc_fn(sizeof value);
  if (p != nullptr) std::memcpy(p, &value, sizeof value);
  return p;
}

// A heap copy of the type's no-data value, with the type's element size; null for a type
// outside the list or no memory.
void* new_no_data(std::int32_t type, std::int32_t* elem_size) {
  switch (type) {
    case BUF_CHAR:
      *elem_size = 1;
      return heap_value<std::int8_t>(127);
    case BUF_UCHAR:
      *elem_size = 1;
      return heap_value<std::uint8_t>(255);
    case BUF_SHORT:
      *elem_size = 2;
      return heap_value<std::int16_t>(32767);
    case BUF_USHORT:
      *elem_size = 2;
      return heap_value<std::uint16_t>(65535);
    case BUF_INT:
    case BUF_LONG:
      *elem_size = 4;
      return heap_value(std::numeric_limits<std::int32_t>::max());
    case BUF_UINT:
    case BUF_ULONG:
      *elem_size = 4;
      return heap_value(std::numeric_limits<std::uint32_t>::max());
    case BUF_FLOAT:
      *elem_size = 4;
      return heap_value(std::numeric_limits<float>::max());
    case BUF_DOUBLE:
      *elem_size = 8;
      return heap_value(std::numeric_limits<double>::infinity());
    default:
      return nullptr;
  }
}

// A zeroed typed-array record allocated through the hooks, holding the type's no-data value and
// element size; null for a bad type or no memory.
template <typename R>
R* new_typed(std::int32_t type) {
  std::int32_t elem_size = 0;
  void* no_data = new_no_data(type, &elem_size);
  if (no_data == nullptr) return nullptr;
  void* p = u_malloc_fn(sizeof(R));
  if (p == nullptr) {
    u_free_fn(no_data);
    return nullptr;
  }
  R* r = new (p) R{};
  r->no_data = no_data;
  r->type = static_cast<buf_elem_type_t>(type);
  r->elem_size = elem_size;
  return r;
}

buf_typed_vec_t* typed_vec_new(std::int32_t count, std::int32_t type, bool zero) {
  if (count <= 0) return nullptr;
  auto* v = new_typed<buf_typed_vec_t>(type);
  if (v == nullptr) return nullptr;
  v->data = alloc_elems(count, static_cast<std::size_t>(v->elem_size), zero);
  if (v->data == nullptr) {
    buf_typed_vec_free(v);
    return nullptr;
  }
  v->count = count;
  v->alloc_count = count;
  return v;
}

buf_typed_mat_t* typed_mat_new(std::int32_t width, std::int32_t height, std::int32_t type,
                               bool zero) {
  constexpr std::int32_t kMaxSide = std::numeric_limits<std::int16_t>::max();
  // The sides must fit the record's 16-bit window.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  auto* m = new_typed<buf_typed_mat_t>(type);
  if (m == nullptr) return nullptr;
  const std::int32_t n = width * height;
  m->data = alloc_elems(n, static_cast<std::size_t>(m->elem_size), zero);
  m->rows = static_cast<void**>(alloc_elems(height, sizeof(void*), false));
  if (m->data == nullptr || m->rows == nullptr) {
    buf_typed_mat_free(m);
    return nullptr;
  }
  auto* data = static_cast<std::uint8_t*>(m->data);
  const std::int64_t row_bytes = std::int64_t{width} * m->elem_size;
  for (std::int32_t i = 0; i < height; ++i) m->rows[i] = data + row_bytes * i;
  m->window = {0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
  m->count = n;
  m->alloc_count = n;
  return m;
}

}  // namespace

buf_typed_vec_t* buf_typed_vec_new(std::int32_t count, std::int32_t type) {
  return typed_vec_new(count, type, false);
}

buf_typed_vec_t* buf_typed_vec_new_zero(std::int32_t count, std::int32_t type) {
  return typed_vec_new(count, type, true);
}

void buf_typed_vec_free(buf_typed_vec_t* v) {
  if (v == nullptr) return;
  release(&v->no_data);
  release(&v->data);
  u_free_fn(v);
}

buf_typed_mat_t* buf_typed_mat_new(std::int32_t width, std::int32_t height, std::int32_t type) {
  return typed_mat_new(width, height, type, false);
}

buf_typed_mat_t* buf_typed_mat_new_zero(std::int32_t width, std::int32_t height,
                                        std::int32_t type) {
  return typed_mat_new(width, height, type, true);
}

void buf_typed_mat_free(buf_typed_mat_t* m) {
  if (m == nullptr) return;
  release(&m->no_data);
  release(&m->data);
  release(&m->rows);
  u_free_fn(m);
}

void** buf_rows_alloc(std::int32_t count, std::int32_t a, std::int32_t b) {
  if (count < 0 || a < 0 || b < 0) return nullptr;
  const std::int64_t row_bytes = std::int64_t{a} * b;
  const std::int64_t table_bytes = std::int64_t{count} * std::int64_t{sizeof(void*)};
  std::int64_t rows_bytes = 0;
  std::int64_t total = 0;
  if (!mul_fits(row_bytes, count, &rows_bytes) ||
      __builtin_add_overflow(table_bytes, rows_bytes, &total) || total == 0)
    return nullptr;
  auto** table = static_cast<void**>(u_malloc_fn(static_cast<std::size_t>(total)));
  if (table == nullptr) return nullptr;
  auto* rows = reinterpret_cast<std::uint8_t*>(table + count);
  for (std::int32_t i = 0; i < count; ++i) table[i] = rows + row_bytes * i;
  return table;
}

void** buf_rows_new(std::int32_t count, std::int32_t a, std::int32_t b) {
  if (count == 0 || a == 0 || b == 0) return nullptr;
  return buf_rows_alloc(count, a, b);
}

bool buf_is_mult4(std::int32_t n) { return (n & 3) == 0; }
