/*
 * Converts values through a constant table of factors that the compiler fills in. Length
 * conversions and interferometer counts go through metres, dividing or multiplying by table
 * entries, while decimal prefixes use their own small switch. The public functions check their
 * codes first and return +inf for one they do not accept, so the zeros in the table's gaps are not
 * used as factors.
 */
#include "core/units.h"

#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr std::array<double, U_UNIT_TABLE_SIZE> make_table() {
  // Starting from zeros makes an unlisted code recognisable by its 0.
  std::array<double, U_UNIT_TABLE_SIZE> t{};
  t[U_ANGSTROM] = 1e10;
  t[U_CM] = 100;
  t[U_FT] = 1 / 0.3048;
  t[U_IN] = 1 / 0.0254;
  t[U_M] = 1;
  t[U_UIN] = 1 / 2.54e-8;
  t[U_UM] = 1e6;
  t[U_MICRON] = 1e6;
  t[U_MM] = 1000;
  t[U_MIL] = 1 / 2.54e-5;
  t[U_NIN] = 1 / 2.54e-11;
  t[U_NM] = 1e9;
  // Unlike the entries above, these are lengths in metres, so counts_to_length multiplies by them
  // to get metres.
  t[U_LASER_WL_A] = 6.32991528e-07;
  t[U_LASER_WL_B] = 6.32991501e-07;
  t[26] = 0.0005;

  constexpr double DEGREES_PER_RADIAN = 180 / std::numbers::pi;
  t[31] = DEGREES_PER_RADIAN * 60;    // minutes of arc
  t[32] = DEGREES_PER_RADIAN * 3600;  // seconds of arc
  t[33] = DEGREES_PER_RADIAN;
  t[34] = 1e6;  // microradians
  t[35] = 1e3;  // milliradians
  t[36] = 1;

  // Runs after the lengths are set, since it derives from them: centimetres, code 12, give 100 x
  // 100 = 1e4 at 42 and 1e6 at 62.
  for (int code = U_ANGSTROM; code <= U_NM; ++code) {
    t[code + 30] = t[code] * t[code];
    t[code + 50] = t[code] * t[code] * t[code];
  }
  return t;
}

bool is_length(int code) { return code >= U_ANGSTROM && code <= U_NM; }

double counts_to_length(double counts, double fold, int wavelength_code, int out,
                        double per_division) {
  bool wavelength_ok = wavelength_code == U_LASER_WL_A || wavelength_code == U_LASER_WL_B;
  // Code 23 has a 0 in the table and would give a length of 0 instead of +inf.
  bool out_ok = out >= U_ANGSTROM && out <= 26 && out != 23;
  if (!wavelength_ok || !out_ok) return HUGE_VAL;
  // Metres per count, times counts, times units per metre: 256 counts at 256 per division, fold 1
  // and code 24 give 6.32991528e-07 m, or 632.991528 nm.
  return u_unit_table[wavelength_code] / (fold * per_division) * counts * u_unit_table[out];
}

}  // namespace

constinit const std::array<double, U_UNIT_TABLE_SIZE> u_unit_table = make_table();

void u_units_init() {}

double u_convert_prefix(double x, int from, int to) {
  auto factor = [](int code) {
    switch (code) {
      case U_PREFIX_NONE:
        return 1.0;
      case U_PREFIX_KILO:
        return 1e3;
      case U_PREFIX_MEGA:
        return 1e6;
      case U_PREFIX_GIGA:
        return 1e9;
      case U_PREFIX_TERA:
        return 1e12;
      default:
        // No real prefix has the factor 0, so it marks an unknown code; the check below catches it
        // before the division.
        return 0.0;
    }
  };
  double f = factor(from);
  double t = factor(to);
  if (f == 0 || t == 0) return HUGE_VAL;
  return x * f / t;
}

double u_counts_to_length_254(double counts, double fold, int wavelength_code, int out) {
  return counts_to_length(counts, fold, wavelength_code, out, 254);
}

double u_counts_to_length_256(double counts, double fold, int wavelength_code, int out) {
  return counts_to_length(counts, fold, wavelength_code, out, 256);
}

double u_convert_length(double x, int from, int to) {
  // Comes before the shortcut for equal codes, so converting 10 to 10 still gives +inf.
  if (!is_length(from) || !is_length(to)) return HUGE_VAL;
  if (from == to) return x;
  return u_unit_table[to] / u_unit_table[from] * x;
}
