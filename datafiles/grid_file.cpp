// Grid interferogram files.
//
//   scale      the SSZ base of the scale types
//   reader     header and data-description line through the shared stream code, then the
//              samples parsed straight from the in-memory file
//   writer     header lines through the stream, then the samples formatted into a large
//              buffer written in blocks, all into a replacement of the file
//              (core/file_replace.h)
#include "datafiles/grid_file.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "datafiles/datafiles_int.h"

namespace {

constexpr const char* kMagic = "! VORNGRD";
// The value a missing sample is written as; without an NDA keyword it is a sample like any.
constexpr std::int32_t kFileNoData = -32768;
// The widest sample field: "%7d" reads at most seven characters, the sign counted.
constexpr std::ptrdiff_t kFieldWidth = 7;
constexpr int kSamplesPerLine = 10;
// The largest shift whose halvings still leave a bit of a 32-bit sample.
constexpr int kMaxShift = 31;

double ssz_base(const dat_header_t* h) {
  return h->scf_type == 2 ? 131072.0 : h->scf_type == 1 ? 32768.0 : 4096.0;
}

// ---- Reader ----------------------------------------------------------------------------------

// White space as the C library's %d skips it in the "C" locale.
bool is_c_space(char c) {
  // Bits 9 to 13 (tab to carriage return) and 32 (blank): one test for all six.
  constexpr std::uint64_t kSpaces = (std::uint64_t{1} << 32) | (std::uint64_t{0x1F} << 9);
  const auto u = static_cast<unsigned char>(c);
  return u <= 32 && ((kSpaces >> u) & 1) != 0;
}

// Reads the samples from text the way "%7d" does, one after the other: white space (line
// feeds and carriage returns too) is skipped, then at most seven characters of an optional sign
// and digits are taken. A field that runs on past seven characters leaves its tail to the next
// sample.
err_code_t read_samples(const char* p, const char* end, buf_matrix_t* g, int shift, bool have_nda,
                        std::int32_t nda) {
  auto* out = static_cast<std::int32_t*>(g->matrix);
  const std::int64_t n = std::int64_t{g->window.width} * g->window.height;
  // Shifting in unsigned arithmetic keeps a negative sample's bits without undefined behaviour.
  const unsigned ushift = shift > 0 ? static_cast<unsigned>(shift) : 0u;
  for (std::int64_t i = 0; i < n; ++i) {
    while (p < end && is_c_space(*p)) ++p;
    const char* stop = end - p > kFieldWidth ? p + kFieldWidth : end;
    const bool negative = p < stop && *p == '-';
    if (p < stop && (*p == '-' || *p == '+')) ++p;
    // One sign only: "+-5" or "--5" has no digit after it and fails, as it does for %d.
    if (p >= stop || static_cast<unsigned char>(*p - '0') > 9) return ERR_PREMATURE_EOF;
    // Seven characters hold at most 9999999, so the magnitude fits and negates safely.
    std::int32_t magnitude = 0;
    do {
      magnitude = magnitude * 10 + (*p++ - '0');
    } while (p < stop && static_cast<unsigned char>(*p - '0') <= 9);
    const std::int32_t v = negative ? -magnitude : magnitude;
    if (have_nda && v == nda) {
      out[i] = BUF_NO_DATA;
    } else {
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << ushift);
    }
  }
  return NO_ERROR;
}

}  // namespace

err_code_t dat_read_grid_input(dat_input_t* in, dat_header_t* h, buf_matrix_t* g,
                               dat_software_t* sw) {
  // A file only loaded is read through a stream that folds its lines as it goes: the samples
  // after them are then never passed over more than once.
  if (in->stream == nullptr) {
    const err_code_t opened = dat_stream_folding(in);
    if (opened != NO_ERROR) return opened;
  }
  FILE* f = in->stream;
  int line = 0;
  err_code_t result = dat_read_magic(f, kMagic, &line);
  if (result != NO_ERROR) return result;

  *h = dat_header_t{};
  g->size = 0;
  g->window = wn_window_t{};
  g->matrix = nullptr;
  *sw = dat_software_t{};
  int shift = 0;
  result = dat_read_header(f, h, sw, &g->window, &shift, &line);
  if (result != NO_ERROR) return result;

  result = dat_read_title(f, h);
  if (result != NO_ERROR) return result;
  ++line;

  ++line;
  bool have_grd = false, have_kind = false, have_wvl = false, have_ssz = false;
  bool have_nda = false;
  std::int32_t nda = 0;
  const double base = ssz_base(h);
  char word[96];
  for (;;) {
    const int code = dat_next_data_word(f, word);
    if (code < 0) break;
    switch (code) {
      case DAT_DK_GRD:
        if (!dat_scan_short(f, &g->window.width) || !dat_scan_short(f, &g->window.height)) {
          return dat_line_corrupt(line);
        }
        have_grd = true;
        break;
      case DAT_DK_SUR:
      case DAT_DK_WFR:
        h->surface = code == DAT_DK_SUR ? 1 : 0;
        have_kind = true;
        break;
      case DAT_DK_WVL: {
        float w;
        if (!dat_scan_float(f, &w)) return dat_line_corrupt(line);
        h->wavelength = static_cast<float>(w * 1e-6);
        have_wvl = true;
        break;
      }
      case DAT_DK_SSZ: {
        float s;
        if (!dat_scan_float(f, &s)) return dat_line_corrupt(line);
        if (shift > 0) {
          // ldexp takes any shift without overflow; a shift above 31 is refused below anyway.
          const double scale = static_cast<double>(s) * std::ldexp(1.0, shift);
          h->lat_scale = static_cast<float>(base / scale);
        } else {
          h->lat_scale = static_cast<float>(base) / s;
        }
        have_ssz = true;
        break;
      }
      case DAT_DK_NDA:
        if (!dat_scan_int(f, &nda)) return dat_line_corrupt(line);
        have_nda = true;
        break;
      default:
        return ERR_NOT_A_DATA_FILE;
    }
  }
  if (!have_grd || !have_kind || !have_wvl || !have_ssz) return ERR_CORRUPT_DATA_FILE;
  // -1 is the header reader's answer for a file without an SCF line: no shift.
  if (g->window.width <= 0 || g->window.height <= 0 || shift < -1 || shift > kMaxShift) {
    return ERR_CORRUPT_DATA_FILE;
  }

  // The samples are parsed from the file's bytes, right after the data-description line.
  const char* p = in->data + dat_stream_offset(in);
  const char* end = in->data + in->size;
  // Every sample takes a digit and a separator (but the last), so a file too short for its
  // size line fails before a block of up to 4 GiB is allocated for it.
  const std::int64_t n = std::int64_t{g->window.width} * g->window.height;
  if (end - p < 2 * n - 1) return ERR_PREMATURE_EOF;
  result = buf_imatrix_alloc(g);
  if (result != NO_ERROR) return result;
  return read_samples(p, end, g, shift, have_nda, nda);
}

err_code_t dat_read_grid(const char* path, dat_header_t* header, buf_matrix_t* grid,
                         dat_software_t* software) {
  if (header == nullptr || grid == nullptr || software == nullptr) return ERR_INVALID_PARAM;
  dat_input_t in;
  const err_code_t result = dat_load_file(path, &in, true);
  if (result != NO_ERROR) return result;
  return dat_read_grid_input(&in, header, grid, software);
}

// ---- Writer ----------------------------------------------------------------------------------

namespace {

// The samples go out in blocks of this size; one line never straddles a flush.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kLineBytes = kSamplesPerLine * kFieldWidth + 1;

// Writes v right-aligned in seven characters, as "%7d" does for the values a grid file holds
// (-32768 to 32767 after the shift, so the field never overflows).
char* put_sample(char* out, std::int32_t v) {
  char digits[12];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  const std::size_t len = static_cast<std::size_t>(r.ptr - digits);
  // A fixed-size copy of the blanks is one store; the digits then overwrite its right end.
  std::memcpy(out, "       ", static_cast<std::size_t>(kFieldWidth));
  std::memcpy(out + (kFieldWidth - static_cast<std::ptrdiff_t>(len)), digits, len);
  return out + kFieldWidth;
}

// The blocks go straight to the file, past the stream that carried the header lines.
err_code_t write_samples(u_replace_t* out_file, const buf_matrix_t* g, int shift) {
  const auto* samples = static_cast<const std::int32_t*>(g->matrix);
  const std::int64_t n = std::int64_t{g->window.width} * g->window.height;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlockSize);
  char* out = buffer.get();
  char* const flush_at = buffer.get() + kBlockSize - kLineBytes;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t v = samples[i];
    out = put_sample(out, v >= BUF_NO_DATA ? kFileNoData : v >> shift);
    if ((i + 1) % kSamplesPerLine == 0) {
      *out++ = '\n';
      if (out >= flush_at) {
        if (!u_replace_write(out_file, buffer.get(),
                             static_cast<std::size_t>(out - buffer.get()))) {
          return ERR_CANT_WRITE_FILE;
        }
        out = buffer.get();
      }
    }
  }
  // Ends the last line, or leaves an empty one after a full last line.
  *out++ = '\n';
  return u_replace_write(out_file, buffer.get(), static_cast<std::size_t>(out - buffer.get()))
             ? NO_ERROR
             : ERR_CANT_WRITE_FILE;
}

err_code_t write_grid_stream(u_replace_t* out, FILE* f, const dat_header_t* h,
                             const buf_matrix_t* g, const dat_software_t* sw, std::int32_t lo,
                             std::int32_t hi) {
  double ssz = ssz_base(h) / h->lat_scale;
  // Halve the samples until every valid one fits the 16-bit text values; -32768 stays free
  // for missing samples.
  int shift = 0;
  while (lo < -32767 || hi > 32767) {
    lo >>= 1;
    hi >>= 1;
    ssz /= 2;
    ++shift;
  }
  if (!dat_print(f, "%s\n", kMagic)) return ERR_CANT_WRITE_FILE;
  err_code_t result = dat_write_header(f, h, sw, shift, &g->window);
  if (result == NO_ERROR) result = dat_write_title(f, h, sw);
  if (result != NO_ERROR) return result;
  const float wvl_um = static_cast<float>(h->wavelength * 1e6);
  if (!dat_print(f, "GRD %hd %hd %s WVL %g SSZ %f NDA %d\n", g->window.width, g->window.height,
                 h->surface != 0 ? "SUR" : "WFR", wvl_um, ssz, kFileNoData)) {
    return ERR_CANT_WRITE_FILE;
  }
  return write_samples(out, g, shift);
}

}  // namespace

err_code_t dat_write_grid(const char* path, const dat_header_t* header, const buf_matrix_t* grid,
                          const dat_software_t* software) {
  if (header == nullptr || grid == nullptr || software == nullptr) return ERR_INVALID_PARAM;
  // The grid is checked before the file is opened, so that a grid that cannot be written
  // leaves an existing file of that name as it was and creates none.
  std::int32_t lo = 0, hi = 0;
  err_code_t result = buf_grid_minmax(grid, &lo, &hi);
  if (result != NO_ERROR) return result;
  u_replace_t out;
  FILE* f = nullptr;
  result = dat_open_output(path, &out, &f);
  if (result != NO_ERROR) return result;
  result = write_grid_stream(&out, f, header, grid, software, lo, hi);
  return dat_close_output(&out, result);
}
