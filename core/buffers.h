// Data buffers: the matrices, mask planes, vectors, pointer arrays, multi-block frame buffers
// and typed arrays that images, grids, ramps and scans travel in. Every block is allocated
// through the allocator hooks (core/hooks.h); a resize never copies the old contents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/window.h"

// In 32-bit integer grids every value at or above this one is missing data.
constexpr std::int32_t BUF_NO_DATA = 0x7ffffff8;

// ---- Records -------------------------------------------------------------------------------

// A 2-D matrix: `size` elements allocated, covering `window` row by row from window.y. The
// element type is that of the family of operations used on it.
struct buf_matrix_t {
  std::int32_t size;
  wn_window_t window;
  union {
    std::uint8_t bits;   // mask planes: the bits buf_mask_set_rect writes
    std::int32_t depth;  // the 3-D 16-bit family
  };
  void* matrix;
};

// buf_mask_t (declared in core/window.h) is a buf_matrix_t of bytes whose rows are padded to a
// multiple of 4 bytes and stored bottom-up: row y lies at (height + window.y - y - 1) rows.

// A 1-D vector: `alloc_size` elements allocated, `size` in use.
struct buf_vector_t {
  std::int32_t alloc_size;
  std::int32_t size;
  void* data;
};

// A table of `count` blocks, each allocated by the user through the hooks.
struct buf_ptr_array_t {
  std::int32_t count;
  void** table;
};

// An integer matrix without a window origin.
struct buf_plain_imatrix_t {
  std::int32_t size;
  std::int16_t width;
  std::int16_t height;
  std::int32_t* matrix;
};

// A multi-block frame buffer. Byte counts are 64-bit: one buffer may hold GiB of frames.
struct buf_blocks_t {
  std::int64_t alloc_size;       // bytes allocated (one piece: the piece)
  wn_window_t alloc_win;         // the stored window with every field times the element size
  std::int32_t alloc_blocks;     // blocks allocated
  std::int64_t alloc_blocksize;  // bytes of one allocated block
  std::int32_t alloc_elem_size;
  std::int32_t table_size;  // capacity of the block table
  std::int32_t separate;    // set by the user: one allocation per block
  std::int32_t elem_size;   // bytes per element
  std::int32_t elem_res;    // bits of resolution per element
  std::int64_t size;        // bytes in use: n_blocks x blocksize
  std::int64_t blocksize;   // window width x height x element size
  std::int32_t n_blocks;
  wn_window_t window;  // as asked
  wn_window_t stored;  // the window aligned to multiples of 4
  void* matrix;        // the one piece, or the first block
  void** blocks;       // block pointers
  std::int32_t qsize;
  std::int16_t n_buckets;  // the block count asked for
};

// Typed arrays describe their own element type.
enum buf_elem_type_t : std::int32_t {
  BUF_CHAR = 0,
  BUF_UCHAR = 1,
  BUF_SHORT = 2,
  BUF_USHORT = 3,
  BUF_INT = 4,
  BUF_UINT = 5,
  BUF_LONG = 6,  // 4 bytes
  BUF_ULONG = 7,
  BUF_FLOAT = 8,
  BUF_DOUBLE = 9,
};

struct buf_typed_vec_t {
  void* data;
  buf_elem_type_t type;
  std::int32_t count;
  void* no_data;  // a heap copy of the type's no-data value
  std::uint8_t flag;
  std::int32_t alloc_count;
  std::int32_t elem_size;
};

struct buf_typed_mat_t {
  void** rows;  // `height` row pointers into data
  buf_elem_type_t type;
  wn_window_t window;  // x = y = 0
  std::int32_t count;
  void* no_data;
  std::uint8_t flag;
  void* data;
  std::int32_t alloc_count;
  std::int32_t elem_size;
};

// ---- Matrix families -----------------------------------------------------------------------
// Each family of the list has buf_<family>_init, _alloc, _resize and _free: imatrix (32-bit
// integers), smatrix (16-bit integers), mask (padded byte planes), mat4 (4-byte elements) and
// mat8 (8-byte elements). alloc allocates window width x height elements for an empty record
// (ERR_PARAM_OUT_OF_RANGE for an empty or negative window, ERR_NO_MEM with `size` 0). resize
// reallocates only when the block is too small, or larger without `keep`; an empty window
// releases the block and leaves the window as it was; a failure leaves no block, `size` 0 and
// the old window. free releases the block and zeroes size, width and height. smatrix and mask
// also zero width and height when alloc fails.
#define BUF_MATRIX_FAMILIES(X) X(imatrix) X(smatrix) X(mask) X(mat4) X(mat8)

#define BUF_DECLARE_MATRIX_FAMILY(family)                                                  \
  void buf_##family##_init(buf_matrix_t* m);                                               \
  err_code_t buf_##family##_alloc(buf_matrix_t* m);                                        \
  err_code_t buf_##family##_resize(buf_matrix_t* m, const wn_window_t* window, bool keep); \
  void buf_##family##_free(buf_matrix_t* m);
BUF_MATRIX_FAMILIES(BUF_DECLARE_MATRIX_FAMILY)
#undef BUF_DECLARE_MATRIX_FAMILY

// Integer grids.
err_code_t buf_grid_minmax(const buf_matrix_t* m, std::int32_t* min, std::int32_t* max);
err_code_t buf_imatrix_resize_aligned(buf_matrix_t* m);
void buf_fill_i32(buf_matrix_t* m, std::int32_t value);

// 16-bit matrices.
void buf_fill_i16(buf_matrix_t* m, std::int16_t value);
err_code_t buf_fill_window_i16(buf_matrix_t* m, const wn_window_t* window, std::int16_t value);

// 3-D 16-bit matrices: depth x width x height elements.
void buf_smatrix3_init(buf_matrix_t* m);
err_code_t buf_smatrix3_alloc(buf_matrix_t* m);
err_code_t buf_smatrix3_resize(buf_matrix_t* m, const wn_window_t* window, std::int32_t depth,
                               bool keep);
void buf_smatrix3_free(buf_matrix_t* m);

// 4- and 8-byte matrices allocated zeroed.
err_code_t buf_mat4_alloc_zero(buf_matrix_t* m);
err_code_t buf_mat8_alloc_zero(buf_matrix_t* m);
err_code_t buf_mat8_resize_aligned(buf_matrix_t* m);

// Mask planes.
void buf_mask_fill(buf_mask_t* m, std::uint8_t value);
err_code_t buf_mask_set_rect(buf_mask_t* m, const wn_window_t* window, std::uint8_t value);

// Plain integer matrices.
void buf_plain_imatrix_init(buf_plain_imatrix_t* m);
err_code_t buf_plain_imatrix_alloc(buf_plain_imatrix_t* m);
err_code_t buf_plain_imatrix_resize(buf_plain_imatrix_t* m, std::int16_t width, std::int16_t height,
                                    bool keep);
void buf_plain_imatrix_free(buf_plain_imatrix_t* m);

// ---- Vector families -----------------------------------------------------------------------
// Each family (name, element bytes) has buf_<family>_init, _alloc (allocates `size` elements,
// set by the caller), _resize(v, n, keep) (the matrix rule with n elements; n = 0 releases and
// zeroes both counts) and _free.
#define BUF_VECTOR_FAMILIES(X)                                                                     \
  X(vec12, 12)                                                                                     \
  X(vec12b, 12) X(vec12c, 12) X(vec8, 8) X(vec8b, 8) X(vec8c, 8) X(vec4, 4) X(vec4b, 4) X(vec2, 2) \
      X(vec1, 1)

#define BUF_DECLARE_VECTOR_FAMILY(family, elem_bytes)                           \
  void buf_##family##_init(buf_vector_t* v);                                    \
  err_code_t buf_##family##_alloc(buf_vector_t* v);                             \
  err_code_t buf_##family##_resize(buf_vector_t* v, std::int32_t n, bool keep); \
  void buf_##family##_free(buf_vector_t* v);
BUF_VECTOR_FAMILIES(BUF_DECLARE_VECTOR_FAMILY)
#undef BUF_DECLARE_VECTOR_FAMILY

// ---- Pointer arrays ------------------------------------------------------------------------
void buf_ptr_array_init(buf_ptr_array_t* a);
err_code_t buf_ptr_array_alloc(buf_ptr_array_t* a);  // `count` set by the caller
void buf_ptr_array_free(buf_ptr_array_t* a);

// ---- Frame buffers -------------------------------------------------------------------------
void buf_blocks_init(buf_blocks_t* b);
err_code_t buf_blocks_alloc(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                            std::int32_t elem_size, std::int32_t elem_res);
err_code_t buf_blocks_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                             std::int32_t elem_size, std::int32_t elem_res, bool keep);
void buf_blocks_release(buf_blocks_t* b);
void buf_blocks_free(buf_blocks_t* b);
void buf_blocks_zero(buf_blocks_t* b);

// The same record as frames: its own window, n_buckets, elem_size and elem_res.
void buf_frames_init(buf_blocks_t* b);
err_code_t buf_frames_alloc(buf_blocks_t* b);
err_code_t buf_frames_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                             bool keep);
void buf_frames_free(buf_blocks_t* b);

// And as a queue of qsize frames.
void buf_queue_init(buf_blocks_t* b);
void buf_queue_release(buf_blocks_t* b);
void buf_queue_zero(buf_blocks_t* b);
err_code_t buf_queue_alloc(buf_blocks_t* b);
err_code_t buf_queue_resize(buf_blocks_t* b, const wn_window_t* window, std::int32_t count,
                            bool keep);
void buf_queue_free(buf_blocks_t* b);

// ---- Typed arrays --------------------------------------------------------------------------
// Null for a count of 0, a type outside 0-9 or no memory.
buf_typed_vec_t* buf_typed_vec_new(std::int32_t count, std::int32_t type);
buf_typed_vec_t* buf_typed_vec_new_zero(std::int32_t count, std::int32_t type);
void buf_typed_vec_free(buf_typed_vec_t* v);
buf_typed_mat_t* buf_typed_mat_new(std::int32_t width, std::int32_t height, std::int32_t type);
buf_typed_mat_t* buf_typed_mat_new_zero(std::int32_t width, std::int32_t height, std::int32_t type);
void buf_typed_mat_free(buf_typed_mat_t* m);

// ---- Row blocks ----------------------------------------------------------------------------
// One block (release it with u_free_fn) holding `count` row pointers followed by the `count`
// rows of a x b bytes they point at.
void** buf_rows_alloc(std::int32_t count, std::int32_t a, std::int32_t b);
void** buf_rows_new(std::int32_t count, std::int32_t a, std::int32_t b);
bool buf_is_mult4(std::int32_t n);
