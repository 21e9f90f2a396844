// Debug dumps. Divisions: helpers; buffer dumps; analysis-record dumps; array dumps;
// formatters. Every line goes through msg_file so that a dump reaches the stream in order even
// when it is shared with the library's messages.
#include "core/dumps.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstring>

#include "datafiles/zernike_file.h"

namespace {

// Pointers are shown as their low 32 bits: enough to tell two blocks apart in a dump.
unsigned low32(const void* p) {
  // The detour through uintptr_t makes the pointer an integer that can be masked down to what %X
  // expects: 0x7F0012345678 is shown as 0x12345678.
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
}

// Shared body of the three matrix dumps. elem_bytes affects only how far the checksum reads, so it
// must match the real storage: the crc covers width * height * elem_bytes bytes from the start of
// matrix.
void dump_matrix(FILE* stream, const buf_matrix_t* m, std::int64_t elem_bytes) {
  if (m == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "size   = %d\n", m->size);
  u_dump_window(stream, &m->window);
  msg_file(stream, "matrix = 0x%8.8X\n", low32(m->matrix));
  // A negative extent covers no elements; reading its "length" would run off the block.
  const std::int64_t n = std::int64_t{m->window.width} * m->window.height;
  // The product is taken in 64 bits because two 32-bit extents can overflow: 70000 x 70000 is
  // 4.9e9. An empty window or a null data pointer only drops the crc line; the header lines above
  // are printed regardless. A 640 x 480 window of 2-byte elements checksums 614400 bytes.
  if (n > 0 && m->matrix != nullptr)
    msg_file(stream, "crc    = 0x%8.8X\n",
             u_crc32(static_cast<std::size_t>(n * elem_bytes), m->matrix));
}

// The name is repeated on the closing bracket so that several windows inside one dump can be told
// apart.
void dump_bracketed_window(FILE* stream, const char* name, const wn_window_t* w) {
  msg_file(stream, "[ %s\n", name);
  u_dump_window(stream, w);
  msg_file(stream, "] %s\n", name);
}

// Separate blocks are not contiguous: each is checksummed in turn, carrying the running value,
// which gives the checksum of the blocks joined without reading past the first one.
std::uint32_t blocks_crc(const buf_blocks_t* b) {
  // Widening to size_t turns a negative size into a huge one, so the caller must have checked that
  // blocksize and n_blocks are positive, as u_dump_blocks does.
  const auto blocksize = static_cast<std::size_t>(b->blocksize);
  // Contiguous blocks are read in one run from matrix: 5 blocks of 1000 bytes give a single
  // 5000-byte checksum. The same path is taken when there is no block pointer table to walk.
  if (b->separate == 0 || b->blocks == nullptr)
    return u_crc32(blocksize * static_cast<std::size_t>(b->n_blocks), b->matrix);
  // The running value starts at 0, which is also the result when no block pointer is set.
  std::uint32_t crc = 0;
  // A null block adds nothing to the checksum, so the result is that of the remaining blocks
  // joined, not of the full size with zeros in the gap.
  for (std::int32_t k = 0; k < b->n_blocks; ++k)
    if (b->blocks[k] != nullptr) crc = u_crc32_update(crc, blocksize, b->blocks[k]);
  return crc;
}

// The code is range-checked before it indexes the table, so a corrupt record still dumps: 2 gives
// "sphere", while -1 or 4 gives "unknown". The bound 4 must follow the table's length.
const char* surface_fit_name(std::int32_t type) {
  static constexpr const char* kNames[] = {"piston", "plane", "sphere", "cylinder"};
  return type >= 0 && type < 4 ? kNames[type] : "unknown";
}

// Same scheme as surface_fit_name with a shorter table; code 2 is "parabola" here but "sphere"
// there, so the two lookups are not interchangeable.
const char* profile_fit_name(std::int32_t type) {
  static constexpr const char* kNames[] = {"piston", "line", "parabola"};
  return type >= 0 && type < 3 ? kNames[type] : "unknown";
}

constexpr int kMaxHexBytes = 48;

}  // namespace

// ---- Buffer dumps --------------------------------------------------------------------------

void u_dump_window(FILE* stream, const wn_window_t* window) {
  if (window == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "x      = %4d\n", window->x);
  msg_file(stream, "y      = %4d\n", window->y);
  msg_file(stream, "width  = %4d\n", window->width);
  msg_file(stream, "height = %4d\n", window->height);
}

// Signed and unsigned 16-bit matrices share one element size because the checksum works on raw
// bytes, where the sign plays no part.
void u_dump_smatrix(FILE* stream, const buf_matrix_t* m) { dump_matrix(stream, m, 2); }
void u_dump_usmatrix(FILE* stream, const buf_matrix_t* m) { dump_matrix(stream, m, 2); }
void u_dump_imatrix(FILE* stream, const buf_matrix_t* m) { dump_matrix(stream, m, 4); }

void u_dump_mask(FILE* stream, const buf_mask_t* m) {
  if (m == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "size = %d\n", m->size);
  u_dump_window(stream, &m->window);
  msg_file(stream, "matrix = 0x%8.8X\n", low32(m->matrix));
  // The precision pads to two digits and # adds the prefix, so 5 prints as 0x05. Zero is the
  // exception: printf gives it no prefix and it appears as 00.
  msg_file(stream, "bits = %#2.2x\n", m->bits);
}

void u_dump_blocks(FILE* stream, const buf_blocks_t* b) {
  if (b == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // The cast makes the argument match %lld whatever integer type the field is declared with; the
  // other wide sizes below need it for the same reason.
  msg_file(stream, "alloc_size       = %lld\n", static_cast<long long>(b->alloc_size));
  dump_bracketed_window(stream, "alloc_win", &b->alloc_win);
  msg_file(stream, "alloc_blocks     = %d\n", b->alloc_blocks);
  msg_file(stream, "alloc_blocksize  = %lld\n", static_cast<long long>(b->alloc_blocksize));
  msg_file(stream, "alloc_elem_size  = %d\n", b->alloc_elem_size);
  msg_file(stream, "elem_size        = %d\n", b->elem_size);
  msg_file(stream, "elem_res         = %d\n", b->elem_res);
  msg_file(stream, "size             = %lld\n", static_cast<long long>(b->size));
  msg_file(stream, "blocksize        = %lld\n", static_cast<long long>(b->blocksize));
  msg_file(stream, "n_blocks         = %d\n", b->n_blocks);
  dump_bracketed_window(stream, "window", &b->window);
  dump_bracketed_window(stream, "stored", &b->stored);
  msg_file(stream, "matrix           = 0x%8.8X\n", low32(b->matrix));
  msg_file(stream, "qsize            = %d\n", b->qsize);
  msg_file(stream, "n_buckets        = %d\n", b->n_buckets);
  // Both factors must be positive before blocks_crc converts them to size_t. A null matrix drops
  // the crc line even for separate blocks, although their checksum is taken through the pointer
  // table.
  if (b->n_blocks > 0 && b->blocksize > 0 && b->matrix != nullptr)
    msg_file(stream, "crc    = 0x%8.8X\n", blocks_crc(b));
}

// ---- Analysis-record dumps -----------------------------------------------------------------

void u_dump_acq_settings(FILE* stream, const u_acq_settings_t* s) {
  if (s == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // Padded to six hex digits: 0x15 prints as 0x000015, and zero as 000000 without a prefix.
  msg_file(stream, "mask           = %#6.6x\n", static_cast<unsigned>(s->mask));
  msg_file(stream, "n_buckets      = %d\n", s->n_buckets);
  msg_file(stream, "ramp_mux       = %d\n", s->ramp_mux);
  msg_file(stream, "ramp_cal       = %d\n", s->ramp_cal);
  msg_file(stream, "ramp_gain      = %d\n", s->ramp_gain);
  msg_file(stream, "ramp_gain_dflt = %d\n", s->ramp_gain_dflt);
  msg_file(stream, "sfac_limit     = %d\n", s->sfac_limit);
  msg_file(stream, "target_intens  = %5.3f\n", s->target_intens);
  msg_file(stream, "target_range   = %5.3f\n", s->target_range);
  msg_file(stream, "sw_llc         = %d\n", s->sw_llc);
  msg_file(stream, "light_level    = %d\n", s->light_level);
  msg_file(stream, "min_mod        = %d\n", s->min_mod);
  msg_file(stream, "min_mod_count  = %d\n", s->min_mod_count);
  msg_file(stream, "n_sat_skip     = %d\n", s->n_sat_skip);
  msg_file(stream, "n_bright_skip  = %d\n", s->n_bright_skip);
  msg_file(stream, "do_avg         = %d\n", s->do_avg);
  msg_file(stream, "avg_count      = %d\n", s->avg_count);
  msg_file(stream, "avg_keep_sat   = %d\n", s->avg_keep_sat);
  msg_file(stream, "awm_enable     = %d\n", s->awm_enable);
}

void u_dump_unwrap_settings(FILE* stream, const u_unwrap_settings_t* s) {
  if (s == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "algorithm       = %d\n", s->algorithm);
  msg_file(stream, "type            = %d\n", s->type);
  msg_file(stream, "phase_res       = %s\n", u_phase_res_name(s->phase_res));
  msg_file(stream, "min_area_pixels = %d\n", s->min_area_pixels);
  msg_file(stream, "max_area_pixels = %d\n", s->max_area_pixels);
  // The decimal form is rounded to six significant digits, so the bit pattern is added to show the
  // exact value: 0.1f prints as 0.1 (0x3DCCCCCD). Each call formats a single float because
  // u_hex_float reuses one buffer per thread; two results in one argument list would both show the
  // same text.
  msg_file(stream, "pre_filter      = %g (%s)\n", static_cast<double>(s->pre_filter),
           u_hex_float(s->pre_filter));
  msg_file(stream, "discon_action   = %d\n", s->discon_action);
  msg_file(stream, "discon_filter   = %g (%s)\n", static_cast<double>(s->discon_filter),
           u_hex_float(s->discon_filter));
  msg_file(stream, "noise_thresh    = %g (%s)\n", static_cast<double>(s->noise_thresh),
           u_hex_float(s->noise_thresh));
  msg_file(stream, "order_by_size   = %d\n", s->order_by_size);
  msg_file(stream, "ref_mask:[\n");
  u_dump_mask(stream, &s->ref_mask);
  msg_file(stream, "]\n");
}

void u_dump_surface_fit(FILE* stream, const u_surface_fit_t* fit) {
  if (fit == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // The type only selects the name. All coefficients are printed whatever it says, so a plane fit
  // also lists its quadratic terms as stored.
  msg_file(stream, "type      = %10s\n", surface_fit_name(fit->type));
  msg_file(stream, "offset    = %10.4f\n", fit->offset);
  msg_file(stream, "x_coef    = %10.4f\n", fit->x_coef);
  msg_file(stream, "y_coef    = %10.4f\n", fit->y_coef);
  msg_file(stream, "x2y2_coef = %10.4f\n", fit->x2y2_coef);
  msg_file(stream, "xy_coef   = %10.4f\n", fit->xy_coef);
  msg_file(stream, "x2_coef   = %10.4f\n", fit->x2_coef);
  msg_file(stream, "y2_coef   = %10.4f\n", fit->y2_coef);
  msg_file(stream, "center_x  = %10d\n", fit->center_x);
  msg_file(stream, "center_y  = %10d\n", fit->center_y);
}

// This record holds the piston, plane, sphere and cylinder results side by side, so there is no
// type to look up; the prefix of each label tells them apart.
void u_dump_all_fits(FILE* stream, const u_all_fits_t* fits) {
  if (fits == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "pst_offset    = %10.4f\n", fits->pst_offset);
  msg_file(stream, "\n");
  msg_file(stream, "pln_offset    = %10.4f\n", fits->pln_offset);
  msg_file(stream, "pln_x_coef    = %10.4f\n", fits->pln_x_coef);
  msg_file(stream, "pln_y_coef    = %10.4f\n", fits->pln_y_coef);
  msg_file(stream, "\n");
  msg_file(stream, "sph_offset    = %10.4f\n", fits->sph_offset);
  msg_file(stream, "sph_x_coef    = %10.4f\n", fits->sph_x_coef);
  msg_file(stream, "sph_y_coef    = %10.4f\n", fits->sph_y_coef);
  msg_file(stream, "sph_x2y2_coef = %10.4f\n", fits->sph_x2y2_coef);
  msg_file(stream, "\n");
  msg_file(stream, "cyl_offset    = %10.4f\n", fits->cyl_offset);
  msg_file(stream, "cyl_x_coef    = %10.4f\n", fits->cyl_x_coef);
  msg_file(stream, "cyl_y_coef    = %10.4f\n", fits->cyl_y_coef);
  msg_file(stream, "cyl_xy_coef   = %10.4f\n", fits->cyl_xy_coef);
  msg_file(stream, "cyl_x2_coef   = %10.4f\n", fits->cyl_x2_coef);
  msg_file(stream, "cyl_y2_coef   = %10.4f\n", fits->cyl_y2_coef);
}

void u_dump_profile_fit(FILE* stream, const u_profile_fit_t* fit) {
  if (fit == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // An unknown type does not stop the dump: the coefficients up to x4_coef and the point fields
  // are printed as stored.
  msg_file(stream, "type      = %10s\n", profile_fit_name(fit->type));
  msg_file(stream, "offset    = %10.4f\n", fit->offset);
  msg_file(stream, "x_coef    = %10.4f\n", fit->x_coef);
  msg_file(stream, "x2_coef   = %10.4f\n", fit->x2_coef);
  msg_file(stream, "x3_coef   = %10.4f\n", fit->x3_coef);
  msg_file(stream, "x4_coef   = %10.4f\n", fit->x4_coef);
  msg_file(stream, "x0        = %10d\n", fit->x0);
  msg_file(stream, "y0        = %10d\n", fit->y0);
  msg_file(stream, "x1        = %10d\n", fit->x1);
  msg_file(stream, "y1        = %10d\n", fit->y1);
  msg_file(stream, "x2        = %10d\n", fit->x2);
  msg_file(stream, "y2        = %10d\n", fit->y2);
  msg_file(stream, "xn        = %10d\n", fit->xn);
  msg_file(stream, "yn        = %10d\n", fit->yn);
  msg_file(stream, "length    = %10d\n", fit->length);
  msg_file(stream, "npoints   = %10d\n", fit->npoints);
}

void u_dump_pv_stats(FILE* stream, const u_pv_stats_t* stats) {
  if (stats == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "pv       = %8d\n", stats->pv);
  msg_file(stream, "peak     = %8d\n", stats->peak);
  msg_file(stream, "valley   = %8d\n", stats->valley);
  msg_file(stream, "mean     = %8g\n", stats->mean);
  msg_file(stream, "peak_x   = %8d\n", stats->peak_x);
  msg_file(stream, "peak_y   = %8d\n", stats->peak_y);
  msg_file(stream, "valley_x = %8d\n", stats->valley_x);
  msg_file(stream, "valley_y = %8d\n", stats->valley_y);
  msg_file(stream, "npoints  = %8d\n", stats->npoints);
}

void u_dump_zernike(FILE* stream, const dat_zernike_t* zernike) {
  if (zernike == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // The record has room for 37 terms whatever its count says.
  const int n = std::clamp<int>(zernike->n_terms, 0, 37);
  // With the count clamped, a record claiming 50 terms prints coef[ 0] to coef[36], and one with a
  // negative count prints none but still shows its centre and radius.
  for (int i = 0; i < n; ++i) msg_file(stream, "coef[%2d] = %10.4f\n", i, zernike->coef[i]);
  msg_file(stream, "center_x = %3d\n", zernike->center_x);
  msg_file(stream, "center_y = %3d\n", zernike->center_y);
  msg_file(stream, "radius2  = %d\n", zernike->radius2);
}

void u_dump_fiducials(FILE* stream, const u_fiducials_t* fids) {
  if (fids == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // %g keeps small values visible where the fixed four decimals of the fit dumps would not:
  // 0.00001234 prints as 1.234e-05 instead of 0.0000.
  msg_file(stream, "Asin  = %g\n", fids->a_sin);
  msg_file(stream, "Acos  = %g\n", fids->a_cos);
  msg_file(stream, "r1    = %g\n", fids->r1);
  msg_file(stream, "r2    = %g\n", fids->r2);
  msg_file(stream, "r3    = %g\n", fids->r3);
  msg_file(stream, "r4    = %g\n", fids->r4);
  msg_file(stream, "xoff  = %g\n", fids->xoff);
  msg_file(stream, "yoff  = %g\n", fids->yoff);
  msg_file(stream, "pverr = %g\n", fids->pverr);
  msg_file(stream, "rmserr= %g\n", fids->rmserr);
  msg_file(stream, "nfids = %d\n", fids->nfids);
}

// ---- Array dumps ---------------------------------------------------------------------------

void u_dump_pairs(FILE* stream, const buf_vector_t* vector) {
  if (vector == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  // A vector without data prints nothing at all, unlike a null vector, which prints NULL.
  if (vector->data == nullptr) return;
  static constexpr const char* kStars = "********************";
  const auto* v = static_cast<const float*>(vector->data);
  // size counts pairs, not floats, so data must hold 2 * size floats: a size of 3 reads v[0] to
  // v[5].
  for (std::int32_t i = 0; i < vector->size; ++i) {
    const float first = v[2 * i], second = v[2 * i + 1];
    // Values of FLT_MAX and above, infinity included, become 20 stars. Printed as a number,
    // FLT_MAX would take 39 digits before the point and break the 20-character columns. A NaN
    // fails the comparison and is left to %f.
    if (first >= FLT_MAX)
      msg_file(stream, "%20.20s", kStars);
    else
      msg_file(stream, "%20.4f", static_cast<double>(first));
    if (second >= FLT_MAX)
      msg_file(stream, "     %20.20s\n", kStars);
    else
      msg_file(stream, "     %20.4f\n", static_cast<double>(second));
  }
}

// Returns count unchanged on every path, a null array included, so the result does not tell
// whether anything was printed. A zero or negative count prints no lines.
int u_dump_regions(FILE* stream, const u_region_t* regions, int count) {
  if (regions == nullptr) {
    msg_file(stream, "NULL\n");
    return count;
  }
  for (int i = 0; i < count; ++i) {
    const u_region_t& r = regions[i];
    msg_file(stream, "region=%3d  npoints=%5d  xmin=%3d  ymin=%3d  xmax=%3d  ymax=%3d  dist=%3d",
             r.region, r.npoints, r.xmin, r.ymin, r.xmax, r.ymax, r.dist);
    msg_file(stream, "\n");
  }
  return count;
}

void u_dump_table30(FILE* stream, const u_table30_t* table) {
  if (table == nullptr) {
    msg_file(stream, "NULL\n");
    return;
  }
  msg_file(stream, "unity  = %6.0f\n", table->unity);
  // The table is stored by column, with the row as second index, but printed by row: line i
  // gathers entry i of the four columns. The 30 rows are fixed, with no count in the record to
  // limit them.
  for (int i = 0; i < 30; ++i)
    msg_file(stream, "%2d  %10.4f %10.4f %10.4f %10.4f\n", i, table->column[0][i],
             table->column[1][i], table->column[2][i], table->column[3][i]);
}

// radix is a selector, not a number base: 1 is hex, 2 octal, 3 binary, and everything else
// decimal, so passing 16 prints decimal. The return value is count, even for null data.
int u_dump_bytes(FILE* stream, const void* data, int count, int radix) {
  if (data == nullptr) {
    msg_file(stream, "NULL\n");
    return count;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (int i = 0; i < count; ++i) {
    // Every tenth byte starts a line with its offset: 12 bytes give lines headed 0 and 10.
    if (i % 10 == 0) msg_file(stream, "%5d", i);
    switch (radix) {
      case 1:
        msg_file(stream, " %2.2x", p[i]);
        break;
      case 2:
        msg_file(stream, " %3.3o", p[i]);
        break;
      case 3:
        msg_file(stream, " ");
        // Bits go out from the highest down, so 0xA5 reads 10100101.
        for (int bit = 7; bit >= 0; --bit) msg_file(stream, "%1d", (p[i] >> bit) & 1);
        break;
      default:
        msg_file(stream, " %3d", p[i]);
        break;
    }
    // The line ends after its tenth byte or after the last one. Testing both in one condition
    // gives a single newline when they coincide, as at i = 19 of 20 bytes.
    if (i % 10 == 9 || i == count - 1) msg_file(stream, "\n");
  }
  return count;
}

// ---- Formatters ----------------------------------------------------------------------------

const char* u_hex_bytes(const void* data, int count, int step) {
  // Holds the prefix, two digits for each of at most 48 bytes and the terminator, 99 characters in
  // all. The buffer belongs to the thread and is overwritten by its next call, so a caller that
  // keeps the text must copy it.
  thread_local char text[2 + 2 * kMaxHexBytes + 1];
  std::strcpy(text, "0x");
  // Longer input is not cut short but replaced as a whole: 49 bytes give "0x*".
  if (count > kMaxHexBytes) {
    std::strcpy(text + 2, "*");
    return text;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  char* out = text + 2;
  // step is the distance in bytes between the bytes shown, and a negative one walks backwards:
  // from the last byte of 12 34 with step -1, the text is 0x3412. Each snprintf writes two digits
  // and a terminator that the next one overwrites. Null data or a count of zero leaves just "0x".
  for (int i = 0; i < count && p != nullptr; ++i, out += 2)
    std::snprintf(out, 3, "%2.2X", p[std::ptrdiff_t{i} * step]);
  *out = '\0';
  return text;
}

const char* u_hex_float(float value) {
  thread_local char text[16];
  // bit_cast copies the bits without converting the value: 1.0f gives 0x3F800000. The text stays
  // valid until the same thread calls this function again.
  std::snprintf(text, sizeof text, "0x%8.8X", std::bit_cast<std::uint32_t>(value));
  return text;
}

const char* u_hex_double(double value) {
  thread_local char text[24];
  // Sixteen digits cover the whole double: 1.0 gives 0x3FF0000000000000. Its buffer is separate
  // from u_hex_float's, so one result of each can share an argument list.
  std::snprintf(text, sizeof text, "0x%16.16llX",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

const char* u_phase_res_name(std::int32_t code) {
  static constexpr const char* kNames[] = {"LO", "HI", "SUPER"};
  thread_local char text[32];
  // The number is always shown beside the name, so an unlisted code stays identifiable: 1 gives
  // "HI (1)" and 7 gives "UNKNOWN (7)". The longest text, "UNKNOWN (-2147483648)", is 21
  // characters and fits the buffer.
  std::snprintf(text, sizeof text, "%s (%d)", code >= 0 && code < 3 ? kNames[code] : "UNKNOWN",
                code);
  return text;
}
