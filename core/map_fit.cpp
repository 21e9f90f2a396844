// Optical phase and map fitting. Divisions: reflection phase; helpers for walking two maps over
// their common window; the joint histogram; the linear fit.
#include "core/map_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/window.h"

// ---- Reflection phase ----------------------------------------------------------------------

double u_reflection_phase_normal(double n, double k) {
  if (std::fabs(n) <= 1e-6) n = 0.0;
  if (std::fabs(k) <= 1e-6) k = 0.0;
  if (n == 0.0 && k == 0.0) return 0.0;
  const double x = n * n + k * k - 1.0;
  if (x == 0.0 && k == 0.0) return 0.0;
  return std::atan2(2.0 * k, x);
}

double u_reflection_phase(double n, double kappa, double angle, double* phase_s, double* phase_p) {
  constexpr double kDegPerRad = 57.2957795131;
  constexpr double na = 1.0002714;  // index of the ambient air
  const double t = angle / kDegPerRad;
  const double s2 = std::sin(t) * std::sin(t);
  const double c = std::cos(t);
  const double c2 = c * c;
  const double n2 = n * n;
  const double n4 = n2 * n2;
  const double kappa2 = kappa * kappa;
  const double na2 = na * na;

  const double l = n2 * (1.0 - kappa2) - na2 * s2;
  const double m = std::sqrt(l * l + 4.0 * n4 * kappa2);
  const double U = (l + m) / 2.0;
  const double V = (m - l) / 2.0;
  const double u = std::sqrt(U);
  const double v = std::sqrt(V);

  // Single-argument arctangents: both phases lie within -90 to +90 degrees.
  const double ds = std::atan(2.0 * v * na * c / (U + V - na2 * c2));
  const double dp = std::atan(2.0 * na * n2 * c * (2.0 * kappa * u - (1.0 - kappa2) * v) /
                              (n4 * (1.0 + kappa2) * (1.0 + kappa2) * c2 - na2 * (U + V)));
  if (phase_s != nullptr) *phase_s = ds * kDegPerRad;
  if (phase_p != nullptr) *phase_p = dp * kDegPerRad;
  return (ds + dp) / 2.0 * kDegPerRad;
}

// ---- Two maps over their common window -----------------------------------------------------

namespace {

__extension__ typedef __int128 int128_t;

bool has_elements(const buf_matrix_t* m) {
  return m->matrix != nullptr && m->window.width > 0 && m->window.height > 0;
}

// The element of m at frame column x, row y (inside m's window).
template <typename T>
T* element(T* base, const buf_matrix_t* m, std::int32_t x, std::int32_t y) {
  return base + (std::ptrdiff_t{y - m->window.y} * m->window.width + (x - m->window.x));
}

// Calls f(a sample, b sample) for every position of the common window where both maps have
// data, row by row; A is const std::int32_t when a is only read.
template <typename A, typename F>
void for_each_pair(const buf_matrix_t* a, const buf_matrix_t* b, const wn_window_t& common, F&& f) {
  auto* a_base = static_cast<A*>(a->matrix);
  const auto* b_base = static_cast<const std::int32_t*>(b->matrix);
  for (std::int32_t y = common.y; y < common.y + common.height; ++y) {
    A* pa = element(a_base, a, common.x, y);
    const std::int32_t* pb = element(b_base, b, common.x, y);
    for (std::int32_t i = 0; i < common.width; ++i)
      if (pa[i] < BUF_NO_DATA && pb[i] < BUF_NO_DATA) f(pa[i], pb[i]);
  }
}

// Rounds half away from zero, bounded far outside any sample so that the difference with one
// stays within 64 bits. Truncation and one comparison: the fraction v - trunc(v) is exact.
std::int64_t round_half_away(long double v) {
  constexpr long double kLimit = 0x1p62L;
  if (!(v > -kLimit)) return -(std::int64_t{1} << 62);
  if (!(v < kLimit)) return std::int64_t{1} << 62;
  auto t = static_cast<std::int64_t>(v);
  const long double frac = v - static_cast<long double>(t);
  if (frac >= 0.5L) ++t;
  if (frac <= -0.5L) --t;
  return t;
}

std::int32_t clamp_sample(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), BUF_NO_DATA - 1));
}

// One axis of a histogram cell: quotient, the next cell when between two, and the weight of
// the next cell in 64ths.
struct axis_pos_t {
  std::int32_t q;
  std::int32_t q1;
  std::int64_t w;
};

// One axis of the histogram: its range and cell count. All arithmetic is 64-bit: a sample
// minus the minimum, and that times the cell count, pass 32 bits.
struct axis_t {
  std::int64_t span;
  std::int64_t minimum;
  std::int64_t gaps;  // cells - 1
};

// False when the sample lies outside [minimum, minimum + span].
bool axis_position(std::int32_t sample, const axis_t& axis, axis_pos_t* pos) {
  const std::int64_t d = std::int64_t{sample} - axis.minimum;
  if (d < 0 || d > axis.span) return false;
  const std::int64_t scaled = d * axis.gaps;
  const std::int64_t q = scaled / axis.span, r = scaled % axis.span;
  pos->q = static_cast<std::int32_t>(q);
  pos->q1 = static_cast<std::int32_t>(r != 0 ? q + 1 : q);
  pos->w = r * 64 / axis.span;
  return true;
}

void mark_reached(std::int32_t* cell) {
  if (*cell == BUF_NO_DATA) *cell = 0;
}

void add_weight(std::int32_t* cell, std::int64_t weight) {
  *cell = static_cast<std::int32_t>(std::min<std::int64_t>(*cell + weight, BUF_NO_DATA - 1));
}

}  // namespace

// ---- Joint histogram -----------------------------------------------------------------------

err_code_t u_map_histogram(const buf_matrix_t* a, const std::int32_t range_a[3],
                           const buf_matrix_t* b, const std::int32_t range_b[3],
                           buf_matrix_t* hist) {
  if (a == nullptr || b == nullptr || range_a == nullptr || range_b == nullptr || hist == nullptr)
    return ERR_BAD_PARAM;
  // A span of 0 would divide by zero; an empty histogram has no cell to put a pair in.
  if (range_a[0] <= 0 || range_b[0] <= 0 || !has_elements(hist)) return ERR_PARAM_OUT_OF_RANGE;
  wn_window_t common{};
  if (wn_intersect(&a->window, &b->window, &common) != 0) return ERR_WINDOWS_DISJOINT;
  if ((common.width > 0 && common.height > 0) && (a->matrix == nullptr || b->matrix == nullptr))
    return ERR_BAD_PARAM;

  buf_fill_i32(hist, BUF_NO_DATA);
  auto* cells = static_cast<std::int32_t*>(hist->matrix);
  const std::int32_t width = hist->window.width;
  const axis_t cols{range_b[0], range_b[2], width - 1};
  const axis_t rows{range_a[0], range_a[2], hist->window.height - 1};
  for_each_pair<const std::int32_t>(a, b, common, [&](std::int32_t va, std::int32_t vb) {
    axis_pos_t col{}, row{};
    if (!axis_position(vb, cols, &col) || !axis_position(va, rows, &row)) return;
    std::int32_t* c00 = cells + std::ptrdiff_t{row.q} * width + col.q;
    std::int32_t* c10 = cells + std::ptrdiff_t{row.q} * width + col.q1;
    std::int32_t* c01 = cells + std::ptrdiff_t{row.q1} * width + col.q;
    std::int32_t* c11 = cells + std::ptrdiff_t{row.q1} * width + col.q1;
    mark_reached(c00);
    mark_reached(c10);
    mark_reached(c01);
    mark_reached(c11);
    add_weight(c00, (64 - row.w) * (64 - col.w));
    add_weight(c10, (64 - row.w) * col.w);
    add_weight(c01, row.w * (64 - col.w));
    add_weight(c11, row.w * col.w);
  });
  return 0;
}

// ---- Linear fit ----------------------------------------------------------------------------

err_code_t u_map_fit_subtract(buf_matrix_t* a, const buf_matrix_t* b) {
  if (a == nullptr || b == nullptr) return ERR_BAD_PARAM;
  wn_window_t common{};
  if (wn_intersect(&a->window, &b->window, &common) != 0) return ERR_WINDOWS_DISJOINT;
  if ((common.width > 0 && common.height > 0) && (a->matrix == nullptr || b->matrix == nullptr))
    return ERR_BAD_PARAM;

  // The sums are exact: samples are 32-bit and a map has fewer than 2^30 of them, so the plain
  // sums fit 64 bits and the sums of squares and products, and the determinant built from
  // them, fit 128 bits. Summing in floating point would lose the determinant of a large map
  // of large values entirely.
  std::int64_t n = 0, sum_b = 0, sum_a = 0;
  int128_t sum_bb = 0, sum_ab = 0;
  for_each_pair<const std::int32_t>(a, b, common, [&](std::int32_t va, std::int32_t vb) {
    ++n;
    sum_a += va;
    sum_b += vb;
    sum_bb += std::int64_t{vb} * vb;
    sum_ab += std::int64_t{va} * vb;
  });
  const int128_t det = int128_t{n} * sum_bb - int128_t{sum_b} * sum_b;
  if (det == 0) return ERR_NOT_ENOUGH_DATA;
  const int128_t slope_num = int128_t{n} * sum_ab - int128_t{sum_b} * sum_a;

  // Divide only now. The whole part of the slope is exact, so a slope that is an integer (and
  // then the offset, from the exact sums) carries no rounding at all.
  using real = long double;
  const real slope = static_cast<real>(slope_num / det) +
                     static_cast<real>(slope_num % det) / static_cast<real>(det);
  const real offset =
      (static_cast<real>(sum_a) - slope * static_cast<real>(sum_b)) / static_cast<real>(n);

  for_each_pair<std::int32_t>(a, b, common, [&](std::int32_t& va, std::int32_t vb) {
    va = clamp_sample(std::int64_t{va} - round_half_away(slope * vb + offset));
  });
  return 0;
}
