// Unit conversion: the unit codes, the table of how many of each unit make one metre (or one
// radian), and conversions between decimal prefixes, from interferometer counts to lengths, and
// between length units. Unknown codes give +inf (HUGE_VAL).
#pragma once

#include <array>
#include <cstddef>

// Length units 11-22 (units per metre), laser vacuum wavelengths 24-25 (metres), code 26, and
// the decimal prefixes 1101-1105. The table also holds angles 31-36 (units per radian: minute,
// second, degree, microradian, milliradian, radian) and the squares and cubes of codes 11-22 at
// 41-52 and 61-72; no conversion accepts those.
enum u_unit_t : int {
  U_ANGSTROM = 11,
  U_CM = 12,
  U_FT = 13,
  U_IN = 14,
  U_M = 15,
  U_UIN = 16,
  U_UM = 17,
  U_MICRON = 18,
  U_MM = 19,
  U_MIL = 20,
  U_NIN = 21,
  U_NM = 22,
  U_LASER_WL_A = 24,
  U_LASER_WL_B = 25,
  U_PREFIX_NONE = 1101,
  U_PREFIX_KILO = 1102,
  U_PREFIX_MEGA = 1103,
  U_PREFIX_GIGA = 1104,
  U_PREFIX_TERA = 1105,
};

// The factor of each code 0-99; unlisted codes hold 0. The table is constant from the start of
// the program, so readers on any thread need no lock.
inline constexpr std::size_t U_UNIT_TABLE_SIZE = 100;
extern const std::array<double, U_UNIT_TABLE_SIZE> u_unit_table;

// Kept for callers that prepare the table before first use; it is already complete.
void u_units_init();

// x x factor(from) / factor(to) for prefix codes 1101-1105.
double u_convert_prefix(double x, int from, int to);
// The length of `counts` interferometer counts, for a laser of wavelength code 24 or 25 and an
// optical fold factor, in unit `out` (11-26 but not 23), at 254 or 256 counts per wavelength
// division: table[wavelength] / (fold x 254) x counts x table[out].
double u_counts_to_length_254(double counts, double fold, int wavelength_code, int out);
double u_counts_to_length_256(double counts, double fold, int wavelength_code, int out);
// x in unit `from` as unit `to`, both length codes 11-22.
double u_convert_length(double x, int from, int to);
