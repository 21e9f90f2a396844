#include "calibration/predicates.h"

#include <gtest/gtest.h>

namespace {

struct SerialCase {
  std::uint32_t serial;
  bool in50k, in59k, in71k, in73k, in65k, in680k;
};

// The bounds of every range and the numbers just outside them.
const SerialCase kSerialCases[] = {
    {49999, false, false, false, false, false, false},
    {50000, true, false, false, false, false, false},
    {52999, true, false, false, false, false, false},
    {53000, false, false, false, false, false, false},
    {500999, false, false, false, false, false, false},
    {501000, true, false, false, false, false, false},
    {529999, true, false, false, false, false, false},
    {59000, false, true, false, false, false, false},
    {599999, false, true, false, false, false, false},
    {600000, false, false, false, false, false, false},
    {71000, false, false, true, false, false, false},
    {71999, false, false, true, false, false, false},
    {711000, false, false, false, false, false, false},
    {73999, false, false, false, true, false, false},
    {731000, false, false, false, true, false, false},
    {65000, false, false, false, false, true, false},
    {66000, false, false, false, false, false, false},
    {651000, false, false, false, false, true, false},
    {659999, false, false, false, false, true, false},
    {680000, false, false, false, false, false, true},
    {689999, false, false, false, false, false, true},
    {690000, false, false, false, false, false, false},
    {0, false, false, false, false, false, false},
};

TEST(SerialRanges, EachPredicateHoldsExactlyInsideItsBounds) {
  for (const SerialCase& c : kSerialCases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(sys_serial_in_50k(c.serial), c.in50k);
    EXPECT_EQ(sys_serial_in_59k(c.serial), c.in59k);
    EXPECT_EQ(sys_serial_in_71k(c.serial), c.in71k);
    EXPECT_EQ(sys_serial_in_73k(c.serial), c.in73k);
    EXPECT_EQ(sys_serial_in_65k(c.serial), c.in65k);
    EXPECT_EQ(sys_serial_in_680k(c.serial), c.in680k);
    EXPECT_EQ(sys_serial_in_50k_59k_71k_73k(c.serial), c.in50k || c.in59k || c.in71k || c.in73k);
  }
}

}  // namespace
