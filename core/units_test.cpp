/*
 * Checks the factor table directly, then the three kinds of conversion through one list of cases.
 * The list mixes ordinary values with codes just outside the accepted ranges, which must give
 * +inf.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

const double INF = HUGE_VAL;

TEST(Units, TableHoldsTheDefinitions) {
  u_units_init();
  // A quotient may differ from the decimal literal in its last bits, so these use a comparison
  // with a small tolerance; entries stored as plain literals are compared exactly.
  EXPECT_DOUBLE_EQ(u_unit_table[U_FT], 3.280839895013123);
  EXPECT_DOUBLE_EQ(u_unit_table[U_IN], 39.37007874015748);
  EXPECT_DOUBLE_EQ(u_unit_table[U_UIN], 39370078.74015748);
  EXPECT_DOUBLE_EQ(u_unit_table[U_MIL], 39370.07874015748);
  EXPECT_DOUBLE_EQ(u_unit_table[U_NIN], 39370078740.15748);
  EXPECT_EQ(u_unit_table[U_LASER_WL_A], 6.32991528e-07);
  EXPECT_EQ(u_unit_table[U_LASER_WL_B], 6.32991501e-07);
  EXPECT_EQ(u_unit_table[26], 0.0005);
  // Codes 23, 0 and 73 are gaps that must stay 0; 73 lies just past the last cube, 72.
  EXPECT_EQ(u_unit_table[23], 0.0);
  EXPECT_EQ(u_unit_table[0], 0.0);
  EXPECT_DOUBLE_EQ(u_unit_table[33], 180 / std::numbers::pi);
  // Multiplies in another order than the table does, so the last bits may differ.
  EXPECT_DOUBLE_EQ(u_unit_table[32], 3600 * 180 / std::numbers::pi);
  EXPECT_EQ(u_unit_table[36], 1.0);
  EXPECT_EQ(u_unit_table[U_MM + 30], 1e6);  // square millimetres per square metre
  EXPECT_EQ(u_unit_table[U_CM + 50], 1e6);  // cubic centimetres per cubic metre
  EXPECT_EQ(u_unit_table[73], 0.0);
}

TEST(Units, Conversions) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // The conversions run while this list is built; the loop below just compares the results and
  // prints `what` when one is wrong.
  const Case cases[] = {
      {"inch to mm", u_convert_length(1.0, U_IN, U_MM), 25.4},
      {"same unit", u_convert_length(5.0, U_MM, U_MM), 5.0},
      {"foot to inch", u_convert_length(1.0, U_FT, U_IN), 12.0},
      {"nm to angstrom", u_convert_length(3.0, U_NM, U_ANGSTROM), 30.0},
      {"mil to uin", u_convert_length(1.0, U_MIL, U_UIN), 1000.0},
      {"length from 23", u_convert_length(1.0, 23, U_MM), INF},
      {"length to 24", u_convert_length(1.0, U_MM, U_LASER_WL_A), INF},
      {"length 10", u_convert_length(1.0, 10, 10), INF},
      {"counts 256 in nm", u_counts_to_length_256(256, 1, U_LASER_WL_A, U_NM), 632.991528},
      {"counts 254 in nm", u_counts_to_length_254(254, 1, U_LASER_WL_A, U_NM), 632.991528},
      {"counts fold 2", u_counts_to_length_256(512, 2, U_LASER_WL_B, U_NM), 632.991501},
      {"counts to code 26", u_counts_to_length_256(256, 1, U_LASER_WL_A, 26),
       6.32991528e-07 * 0.0005},
      {"counts out 23", u_counts_to_length_254(254, 1, U_LASER_WL_A, 23), INF},
      {"counts out 27", u_counts_to_length_254(254, 1, U_LASER_WL_A, 27), INF},
      {"counts out 10", u_counts_to_length_256(256, 1, U_LASER_WL_A, 10), INF},
      {"wavelength 22", u_counts_to_length_254(254, 1, U_NM, U_NM), INF},
      {"wavelength 26", u_counts_to_length_256(256, 1, 26, U_NM), INF},
      {"mega to none", u_convert_prefix(2.5, U_PREFIX_MEGA, U_PREFIX_NONE), 2500000},
      {"none to tera", u_convert_prefix(3e12, U_PREFIX_NONE, U_PREFIX_TERA), 3},
      {"kilo to giga", u_convert_prefix(1.0, U_PREFIX_KILO, U_PREFIX_GIGA), 1e-6},
      {"prefix 1100", u_convert_prefix(1.0, 1100, U_PREFIX_NONE), INF},
      {"prefix 1106", u_convert_prefix(1.0, U_PREFIX_NONE, 1106), INF},
  };
  for (const Case& c : cases) {
    // The difference of two infinities is NaN, which no tolerance accepts, so expected infinities
    // are compared for equality.
    if (std::isinf(c.want)) {
      EXPECT_EQ(c.got, c.want) << c.what;
    } else {
      // The tolerance scales with the expected value, because the results run from below 1e-9 to
      // 2500000: for 25.4 it is 2.54e-14.
      EXPECT_NEAR(c.got, c.want, std::fabs(c.want) * 1e-15) << c.what;
    }
  }
}

}  // namespace
