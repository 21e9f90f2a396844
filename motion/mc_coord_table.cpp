// Coordinate-pair tables and their file.
#include "motion/mc_coord_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/buffers.h"
#include "core/file_replace.h"
#include "core/hooks.h"
#include "platform/plat_file.h"

err_code_t mc_coord_table_lookup(const mc_coord_table_t* table, double x, double* out) {
  if (table == nullptr || table->size <= 0 || table->data == nullptr || out == nullptr) {
    return ERR_INVALID_PARAM;
  }
  const auto* p = static_cast<const mc_coord_pair_t*>(table->data);
  const int n = table->size;
  const double x0 = p[0].x;
  const double xn = p[n - 1].x;
  // Written so that a NaN fails the test too.
  if (!(x >= x0 && x <= xn)) return ERR_PARAM_OUT_OF_RANGE;
  // One pair, or every x the same (x is then that x): the first y, without dividing by 0.
  if (n == 1 || xn == x0) {
    *out = p[0].y;
    return 0;
  }

  // First guess from even spacing, then walk to the interval that holds x. Rounding can put
  // the guess past either end, so it is kept inside the table.
  const double step = (xn - x0) / (n - 1);
  const double t = (x - x0) / step;
  int lo = std::clamp(static_cast<int>(std::floor(t)), 0, n - 1);
  int hi = std::clamp(static_cast<int>(std::ceil(t)), 0, n - 1);
  if (p[lo].x > x) {
    while (lo > 0 && p[lo].x > x) --lo;
    if (p[lo].x == x) {
      *out = p[lo].y;
      return 0;
    }
    hi = std::min(lo + 1, n - 1);
  } else if (x > p[hi].x) {
    while (hi < n - 1 && x > p[hi].x) ++hi;
    if (p[hi].x == x) {
      *out = p[hi].y;
      return 0;
    }
    lo = std::max(hi - 1, 0);
  }
  const double xl = p[lo].x;
  const double xh = p[hi].x;
  if (lo == hi || xh == xl) {
    *out = p[lo].y;
    return 0;
  }
  const double yl = p[lo].y;
  const double yh = p[hi].y;
  *out = yl + (x - xl) * (yh - yl) / (xh - xl);
  return 0;
}

namespace {

void free_table(mc_coord_table_t** table) {
  if (*table == nullptr) return;
  buf_vec8_free(*table);
  u_free_fn(*table);
  *table = nullptr;
}

}  // namespace

err_code_t mc_free_axis_tables(mc_info_t* mi, int axis) {
  if (mi == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis < 0 || axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  free_table(&mi->axis[axis].move_table);
  free_table(&mi->axis[axis].pos_table);
  return 0;
}

namespace {

constexpr std::string_view kSeparators = " ,\t";

// The number a word starts with, as strtod reads it; anything after it is ignored. The value
// must be a finite float, or the table could not be searched.
bool leading_number(std::string_view w, float* out) {
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
    if (!w.empty() && (w.front() == '+' || w.front() == '-')) return false;
  }
  // strtod also reads hexadecimal numbers ("0x10", "0x1.8p3"); from_chars wants them without
  // their prefix. A "0x" with no hexadecimal digit after it is the number 0, as for strtod.
  auto format = std::chars_format::general;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X') &&
      (std::isxdigit(static_cast<unsigned char>(w[2])) != 0 ||
       (w[2] == '.' && w.size() > 3 && std::isxdigit(static_cast<unsigned char>(w[3])) != 0))) {
    w.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, format);
  if (ec != std::errc() || !std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
  if (negative) v = -v;
  *out = static_cast<float>(v);
  return true;
}

// The pairs read so far, in a block through the allocator hooks that grows 100 pairs at a time.
class PairBuffer {
 public:
  PairBuffer() = default;
  ~PairBuffer() { u_free_fn(data_); }
  PairBuffer(const PairBuffer&) = delete;
  PairBuffer& operator=(const PairBuffer&) = delete;

  bool push(mc_coord_pair_t pair) {
    if (size_ == capacity_) {
      const std::size_t grown = capacity_ + 100;
      void* p = u_realloc_fn(data_, grown * sizeof(mc_coord_pair_t));
      if (p == nullptr) return false;
      data_ = static_cast<mc_coord_pair_t*>(p);
      capacity_ = grown;
    }
    data_[size_++] = pair;
    return true;
  }
  std::size_t size() const { return size_; }
  const mc_coord_pair_t* data() const { return data_; }

 private:
  mc_coord_pair_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

err_code_t mc_read_coord_file(const char* path, mc_coord_table_t* table) {
  if (path == nullptr || table == nullptr) return ERR_INVALID_PARAM;
  // A read that fails part-way leaves the lines before it, which are checked as any others.
  std::string text;
  if (plat_read_file(path, &text) == PLAT_READ_CANT_OPEN) return ERR_CANT_OPEN_FILE;

  PairBuffer pairs;
  int line_no = 0;
  std::string_view last;
  bool ok = true;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    // An overlong line is wrong as a whole; its tail is never taken for a pair.
    if (line.size() > MC_COORD_LINE_MAX) {
      last = line.substr(0, MC_COORD_LINE_MAX);
      ok = false;
      break;
    }
    last = line;
    if (!line.empty() && line.front() == '#') continue;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

    float xy[2];
    std::string_view words = line;
    int got = 0;
    for (; got < 2; ++got) {
      const std::size_t first = words.find_first_not_of(kSeparators);
      if (first == std::string_view::npos) break;
      words.remove_prefix(first);
      const std::size_t end = std::min(words.find_first_of(kSeparators), words.size());
      if (!leading_number(words.substr(0, end), &xy[got])) break;
      words.remove_prefix(end);
    }
    if (got < 2) {
      ok = false;
      break;
    }
    if (!pairs.push({xy[0], xy[1]})) {
      msg_callback("Out of memory\n");
      ok = false;
      break;
    }
  }
  if (ok && pairs.size() == 0) {
    msg_callback("No coordinate pair data found.\n");
    ok = false;
  }
  if (ok && buf_vec8_resize(table, static_cast<std::int32_t>(pairs.size()), false) != 0) {
    ok = false;
  }
  if (!ok) {
    buf_vec8_free(table);
    msg_callback("Error in data file %s\n", path);
    if (line_no > 0) {
      const std::string shown(last);
      msg_callback("Line %d:\n%s\n", line_no, shown.c_str());
    }
    return ERR_CANT_READ_FILE;
  }
  std::memcpy(table->data, pairs.data(), pairs.size() * sizeof(mc_coord_pair_t));
  return 0;
}

err_code_t mc_write_coord_file(const char* path, const mc_coord_table_t* table) {
  if (path == nullptr || table == nullptr || (table->size > 0 && table->data == nullptr)) {
    return ERR_INVALID_PARAM;
  }
  u_replace_t out;
  std::FILE* f = nullptr;
  if (u_replace_begin(&out, path, ".qs-coord-", 0666)) f = u_replace_stream(&out);
  if (f == nullptr) return u_replace_error(&out, ERR_CANT_OPEN_FILE, ERR_CANT_WRITE_FILE);
  const auto* p = static_cast<const mc_coord_pair_t*>(table->data);
  bool ok = true;
  for (std::int32_t i = 0; ok && i < table->size; ++i) {
    ok = std::fprintf(f, "%13.6g %13.6g\n", static_cast<double>(p[i].x),
                      static_cast<double>(p[i].y)) > 0;
  }
  if (!ok) return ERR_CANT_WRITE_FILE;  // the record gives the file up
  // A full disk often shows only when the buffer is flushed at the commit.
  u_replace_commit(&out);
  return u_replace_error(&out, ERR_CANT_OPEN_FILE, ERR_CANT_WRITE_FILE);
}
