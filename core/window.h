// Windows and checksum: the rectangle of the camera frame that an image, matrix or mask covers,
// the addresses of its rows inside the data buffers, relations between windows, alignment,
// mapping between frame sizes and the left/right split; and the CRC-32 the dumps print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"

// x and y are the first column and row; the last column is x + width - 1. Arithmetic on the
// fields is done in 32 bits and stored back as 16 bits.
struct wn_window_t {
  std::int16_t x;
  std::int16_t y;
  std::int16_t width;
  std::int16_t height;
};

// A frame size for the split.
struct wn_size_t {
  std::int16_t width;
  std::int16_t height;
};

// The buffer records (core/buffers.h) that the address routines look into. Declared here so
// that this header need not include that one, which includes this one.
struct buf_matrix_t;
struct buf_blocks_t;
using buf_mask_t = buf_matrix_t;

// Element and row addresses; w is the window asked for, inside the record's own window.
std::int16_t* wn_pixel_ptr(const buf_matrix_t* m, const wn_window_t* w);
void wn_row_ptrs(const buf_matrix_t* m, const wn_window_t* w, std::int32_t** rows);
std::uint8_t* wn_pixel_ptr_bottom_up(const buf_mask_t* m, const wn_window_t* w);
void wn_frame_row_ptrs(const buf_blocks_t* b, const wn_window_t* w, int k, std::uint8_t** rows);

// Relations. wn_compare answers WN_DISJOINT, WN_EQUAL, WN_OVERLAP, WN_A_INSIDE_B or
// WN_B_INSIDE_A.
enum : int { WN_DISJOINT = 1, WN_EQUAL = 2, WN_OVERLAP = 3, WN_A_INSIDE_B = 4, WN_B_INSIDE_A = 5 };
int wn_compare(const wn_window_t* a, const wn_window_t* b);
err_code_t wn_intersect(const wn_window_t* a, const wn_window_t* b, wn_window_t* out);

// Widen in place so that x and width (y and height) are multiples of 4.
void wn_align_x4(wn_window_t* w);
void wn_align_y4(wn_window_t* w);

// Mapping between frame sizes (only the width and height of src and dst are used) and the
// split of a frame into a left and a right window.
err_code_t wn_map_window(const wn_window_t* src, const wn_window_t* w, const wn_window_t* dst,
                         wn_window_t* out, int* fx, int* fy);
err_code_t wn_split_window(const wn_size_t* frame, int x_split, int gap, wn_window_t* left,
                           wn_window_t* right);

// Reflected CRC-32 (0xEDB88320), initial value 0, no final inversion.
std::uint32_t u_crc32(std::size_t length, const void* data);
// The same, continued from a running value: without a final inversion, feeding pieces one
// after the other from 0 gives the checksum of the pieces joined.
std::uint32_t u_crc32_update(std::uint32_t crc, std::size_t length, const void* data);
