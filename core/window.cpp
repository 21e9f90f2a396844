/*
 * Computes addresses inside image buffers, compares, aligns, maps and splits rectangular windows,
 * and forms a checksum over bytes. Windows hold 16-bit origins and sizes; the arithmetic runs in
 * wider integers and is narrowed when a window is stored. Addresses are offsets from the origin of
 * the buffer's own window, so a window passed in uses the same coordinates as the buffer. The
 * address functions do no bounds check and need a window that lies within the buffer.
 */
#include "core/window.h"

#include <algorithm>
#include <array>

#include "core/buffers.h"

namespace {

// The last column belongs to the window: x 4 and width 3 give 6. The 32-bit result keeps x + width
// from wrapping in 16 bits.
std::int32_t last_col(const wn_window_t& w) { return w.x + w.width - 1; }
std::int32_t last_row(const wn_window_t& w) { return w.y + w.height - 1; }

// Windows that merely touch share no pixel: columns 0 to 3 and a window starting at 4 are
// disjoint.
bool disjoint(const wn_window_t& a, const wn_window_t& b) {
  return last_col(a) < b.x || last_col(b) < a.x || last_row(a) < b.y || last_row(b) < a.y;
}

bool inside(const wn_window_t& a, const wn_window_t& b) {
  return a.x >= b.x && a.y >= b.y && last_col(a) <= last_col(b) && last_row(a) <= last_row(b);
}

// Rounds [first, first + extent) out to multiples of 4.
void align4(std::int16_t* first, std::int16_t* extent) {
  // Clearing the two low bits rounds down for negative values too: -3 becomes -4. With first 5 and
  // extent 6, start is 4 and end is 12, so the extent becomes 8. Both are computed before either
  // value is overwritten.
  const std::int32_t start = *first & ~3;
  const std::int32_t end = (*first + *extent + 3) & ~3;
  *first = static_cast<std::int16_t>(start);
  *extent = static_cast<std::int16_t>(end - start);
}

// The casts check nothing, so the values must already fit 16 bits.
wn_window_t make_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
          static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
}

// The checksum table is built once, at compile time, so concurrent checksums only read it.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // Takes the byte's bits from the lowest up, and applies the constant whenever a 1 is shifted
    // out.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

// ---- Element and row addresses -------------------------------------------------------------

std::int16_t* wn_pixel_ptr(const buf_matrix_t* m, const wn_window_t* w) {
  // Counts in 16-bit elements, not bytes: in a buffer at (10, 20) of width 100, a window at (12,
  // 23) starts at 2 + 3 x 100 = 302.
  const std::ptrdiff_t offset =
      std::ptrdiff_t{w->x - m->window.x} + std::ptrdiff_t{w->y - m->window.y} * m->window.width;
  return static_cast<std::int16_t*>(m->matrix) + offset;
}

void wn_row_ptrs(const buf_matrix_t* m, const wn_window_t* w, std::int32_t** rows) {
  const wn_window_t& win = w != nullptr ? *w : m->window;
  std::int32_t* row =
      static_cast<std::int32_t*>(m->matrix) +
      (std::ptrdiff_t{win.x - m->window.x} + std::ptrdiff_t{win.y - m->window.y} * m->window.width);
  // Steps by the width of the whole matrix, not of the window. `rows` needs room for win.height
  // pointers.
  for (int i = 0; i < win.height; ++i, row += m->window.width) rows[i] = row;
}

std::uint8_t* wn_pixel_ptr_bottom_up(const buf_mask_t* m, const wn_window_t* w) {
  // Stored rows are padded to a multiple of 4 bytes: for width 5 the padding is 3 and the row
  // takes 8. The last image row comes first in memory, hence the reversed row number in the
  // offset.
  const std::ptrdiff_t padded = m->window.width + ((-m->window.width) & 3);
  const std::ptrdiff_t offset =
      std::ptrdiff_t{w->x - m->window.x} +
      padded * (std::ptrdiff_t{m->window.height} + m->window.y - w->y - 1);
  return static_cast<std::uint8_t*>(m->matrix) + offset;
}

void wn_frame_row_ptrs(const buf_blocks_t* b, const wn_window_t* w, int k, std::uint8_t** rows) {
  const wn_window_t& win = w != nullptr ? *w : b->window;
  const std::ptrdiff_t stride = std::ptrdiff_t{b->stored.width} * b->elem_size;
  // Frames lie either in blocks of their own or one after another in a single matrix, where frame
  // k starts k whole stored frames further on. Positions are relative to `stored`, which may
  // differ from the default window.
  std::uint8_t* frame = b->separate ? static_cast<std::uint8_t*>(b->blocks[k])
                                    : static_cast<std::uint8_t*>(b->matrix) +
                                          stride * b->stored.height * std::ptrdiff_t{k};
  std::uint8_t* row = frame + std::ptrdiff_t{win.y - b->stored.y} * stride +
                      std::ptrdiff_t{win.x - b->stored.x} * b->elem_size;
  // At least one pointer is written even for a height of 0, so `rows` must have room for one.
  const int n = std::max<int>(win.height, 1);
  for (int i = 0; i < n; ++i, row += stride) rows[i] = row;
}

// ---- Relations and alignment ---------------------------------------------------------------

int wn_compare(const wn_window_t* a, const wn_window_t* b) {
  // The order matters: equal windows also lie inside each other, so equality has to be tested
  // before containment.
  if (disjoint(*a, *b)) return WN_DISJOINT;
  if (a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height)
    return WN_EQUAL;
  if (inside(*a, *b)) return WN_A_INSIDE_B;
  if (inside(*b, *a)) return WN_B_INSIDE_A;
  return WN_OVERLAP;
}

err_code_t wn_intersect(const wn_window_t* a, const wn_window_t* b, wn_window_t* out) {
  // Returns before `out` is written. Past this point the width and height are at least 1: columns
  // 0 to 9 and 5 to 14 give x 5 and width 5.
  if (disjoint(*a, *b)) return ERR_WINDOWS_DISJOINT;
  const std::int32_t x = std::max(a->x, b->x);
  const std::int32_t y = std::max(a->y, b->y);
  *out = make_window(x, y, std::min(last_col(*a), last_col(*b)) - x + 1,
                     std::min(last_row(*a), last_row(*b)) - y + 1);
  return 0;
}

void wn_align_x4(wn_window_t* w) { align4(&w->x, &w->width); }
void wn_align_y4(wn_window_t* w) { align4(&w->y, &w->height); }

// ---- Mapping and splitting -----------------------------------------------------------------

err_code_t wn_map_window(const wn_window_t* src, const wn_window_t* w, const wn_window_t* dst,
                         wn_window_t* out, int* fx, int* fy) {
  // Cleared first, so a failed call leaves 0 in both factors.
  if (fx != nullptr) *fx = 0;
  if (fy != nullptr) *fy = 0;
  if (src == nullptr || dst == nullptr) return ERR_INVALID_PARAM;
  // A frame without area has no scale to another one (and would divide by zero).
  if (src->width <= 0 || src->height <= 0 || dst->width <= 0 || dst->height <= 0)
    return ERR_INVALID_PARAM;

  const std::int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  // The larger size modulo the smaller is 0 when one is a whole multiple of the other, in either
  // direction.
  const std::int32_t rw = std::max(sw, dw) % std::min(sw, dw);
  const std::int32_t rh = std::max(sh, dh) % std::min(sh, dh);
  std::int32_t kx = 0, ky = 0;        // signed factors: negative when reducing
  std::int32_t off_x = 0, off_y = 0;  // centring on the axis whose ratio is not integral
  if (rw != 0 && rh != 0) {
    msg_callback("wn_map_window: cannot map windows\n");
    return ERR_IMPROPER_WINDOW;
  }
  // Both ratios are whole, and the axes may have different factors, but they must not go opposite
  // ways: 100 x 100 to 200 x 50 is refused.
  if (rw == 0 && rh == 0) {
    if (dw < sw) {
      if (dh >= sh) return ERR_IMPROPER_WINDOW;
      kx = -(sw / dw);
      ky = -(sh / dh);
    } else {
      if (dh < sh) return ERR_IMPROPER_WINDOW;
      kx = dw / sw;
      ky = dh / sh;
    }
  } else if (rw == 0) {
    // The axis with the whole ratio sets the factor for both, and the other axis is centred. From
    // 100 x 100 to 200 x 250 the factor is 2 and off_y is (250 - 200) / 2 = 25; it turns negative
    // when the scaled frame is taller than the target.
    kx = ky = dw >= sw ? dw / sw : -(sw / dw);
    off_y = (dh - (ky > 0 ? sh * ky : sh / -ky)) / 2;
  } else {
    kx = ky = dh >= sh ? dh / sh : -(sh / dh);
    off_x = (dw - (kx > 0 ? sw * kx : sw / -kx)) / 2;
  }

  if (fx != nullptr) *fx = kx;
  if (fy != nullptr) *fy = ky;
  if (out != nullptr && w != nullptr) {
    // A negative factor divides and drops the remainder: 7 with factor -3 gives 2.
    const auto scale = [](std::int32_t v, std::int32_t k) { return k > 0 ? v * k : v / -k; };
    *out = make_window(scale(w->x, kx) + off_x, scale(w->y, ky) + off_y, scale(w->width, kx),
                       scale(w->height, ky));
  }
  return 0;
}

err_code_t wn_split_window(const wn_size_t* frame, int x_split, int gap, wn_window_t* left,
                           wn_window_t* right) {
  const std::int32_t width = frame->width;
  std::int32_t split = static_cast<std::int16_t>(x_split);
  // Zero or less means the middle. Otherwise the split must lie between a quarter and three
  // quarters of the width, both ends allowed: 25 to 75 for a width of 100.
  if (split <= 0) {
    split = width / 2;
  } else if (split < width / 4 || split > width * 3 / 4) {
    msg_callback("Unreasonable split X coordinate = %d\n", split);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  const std::int32_t gap16 = static_cast<std::int16_t>(gap);
  // Half the gap, rounded up, is taken from both sides, and a negative gap counts as none. Width
  // 100, split 50 and gap 5 give 3 per side: the left window covers 0 to 46, the right one starts
  // at 53, both 47 wide.
  const std::int32_t half = gap16 >= 0 ? (gap16 + 1) / 2 : 0;
  const std::int32_t left_width = split - half;
  const std::int32_t right_width = width - split - half;
  // A gap as wide as a half would leave an empty or negative window.
  if (left_width <= 0 || right_width <= 0) {
    msg_callback("Unreasonable split gap = %d\n", gap16);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  // Reached after the checks have passed, so a failed call changes neither window; either pointer
  // may be null.
  if (left != nullptr) *left = make_window(0, 0, left_width, frame->height);
  if (right != nullptr) *right = make_window(split + half, 0, right_width, frame->height);
  return 0;
}

// ---- Checksum ------------------------------------------------------------------------------

std::uint32_t u_crc32(std::size_t length, const void* data) {
  return u_crc32_update(0, length, data);
}

// Continues from an earlier result: a block checksummed in pieces gives the same value as in one
// call, since nothing is inverted at the start or end. A length of 0 returns `crc` unchanged
// without reading `data`.
std::uint32_t u_crc32_update(std::uint32_t crc, std::size_t length, const void* data) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFFu];
  return crc;
}
