#include "core/map_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr double kDegPerRad = 57.2957795131;
constexpr std::int32_t ND = BUF_NO_DATA;
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// A 32-bit map over a window, its elements held by the test.
struct Map {
  Map(wn_window_t w, std::vector<std::int32_t> values) : data(std::move(values)) {
    m.size = static_cast<std::int32_t>(data.size());
    m.window = w;
    m.matrix = data.data();
  }
  std::vector<std::int32_t> data;
  buf_matrix_t m{};
};

TEST(ReflectionPhaseNormal, Values) {
  struct Case {
    double n, k, expected;
  };
  const Case cases[] = {
      {1.0, 0.0, 0.0},
      {0.2, 3.0, std::atan2(6.0, 8.04)},
      {1e-6, -1e-6, 0.0},                  // both count as 0
      {1e-6, 3.0, std::atan2(6.0, 8.0)},   // n counts as 0
      {1.5, 1e-7, std::atan2(0.0, 1.25)},  // k counts as 0
      {0.5, 0.0, std::atan2(0.0, -0.75)},  // a dielectric below 1: pi
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(u_reflection_phase_normal(c.n, c.k), c.expected) << c.n << ", " << c.k;
  EXPECT_NEAR(u_reflection_phase_normal(0.2, 3.0), 0.6411, 1e-4);
}

TEST(ReflectionPhase, AtNormalIncidenceBothPhasesMatchTheNormalFormula) {
  // n(1 + i kappa) with kappa = k / n; the ambient index differs from 1 by 3e-4, so the
  // phases agree with the vacuum formula to a few thousandths of a degree.
  const double materials[][2] = {{0.2, 3.0}, {1.2, 4.5}, {2.5, 0.8}, {0.05, 7.0}};
  for (const auto& [n, k] : materials) {
    double s = 0, p = 0;
    const double mean = u_reflection_phase(n, k / n, 0.0, &s, &p);
    const double normal = u_reflection_phase_normal(n, k) * kDegPerRad;
    EXPECT_NEAR(s, normal, 0.02) << n << ", " << k;
    EXPECT_NEAR(p, normal, 0.02) << n << ", " << k;
    EXPECT_DOUBLE_EQ(mean, (s + p) / 2);
  }
}

TEST(ReflectionPhase, ObliqueIncidenceSplitsSAndPAndAcceptsNullOutputs) {
  double s = 0, p = 0;
  const double mean = u_reflection_phase(0.2, 15.0, 60.0, &s, &p);
  EXPECT_GT(std::fabs(s - p), 1.0);
  EXPECT_DOUBLE_EQ(mean, (s + p) / 2);
  EXPECT_LE(std::fabs(s), 90.0);
  EXPECT_LE(std::fabs(p), 90.0);
  EXPECT_DOUBLE_EQ(u_reflection_phase(0.2, 15.0, 60.0, nullptr, nullptr), mean);
  EXPECT_DOUBLE_EQ(u_reflection_phase(0.2, 15.0, 60.0, &s, nullptr), mean);
  EXPECT_DOUBLE_EQ(u_reflection_phase(0.2, 15.0, 60.0, nullptr, &p), mean);
  // A material that does not absorb shifts neither phase.
  EXPECT_DOUBLE_EQ(u_reflection_phase(1.5, 0.0, 30.0, &s, &p), 0.0);
  EXPECT_DOUBLE_EQ(s, 0.0);
  EXPECT_DOUBLE_EQ(p, 0.0);
}

// ---- Histogram -----------------------------------------------------------------------------

const std::int32_t kRange10[3] = {10, 0, 0};

TEST(MapHistogram, HandComputedCellsOnA3x3Map) {
  // Pairs (a, b): (5, 5) lands on one cell; (0, 3) splits between two columns of row 0;
  // (7, 10) splits between two rows of column 2. The rest are missing or out of range.
  Map a({0, 0, 3, 3}, {5, 0, 7, ND, 1, -1, 11, 4, 2});
  Map b({0, 0, 3, 3}, {5, 3, 10, 1, ND, 4, 4, 11, -1});
  Map hist({0, 0, 3, 3}, std::vector<std::int32_t>(9, 123));
  ASSERT_EQ(u_map_histogram(&a.m, kRange10, &b.m, kRange10, &hist.m), 0);
  // (0, 3): 6/10 of a column, wx = 38: 64 x 26 and 64 x 38. (7, 10): wy = 25: 39 x 64, 25 x 64.
  const std::vector<std::int32_t> expected = {1664, 2432, ND,    //
                                              ND,   4096, 2496,  //
                                              ND,   ND,   1600};
  EXPECT_EQ(hist.data, expected);
}

TEST(MapHistogram, CellsTakeTheRangeMinimumAndTheirOwnWindowOrigin) {
  // Samples 1000..1010 map like 0..10; the histogram's own x and y do not shift the cells.
  const std::int32_t range[3] = {10, 99, 1000};
  Map a({4, 4, 1, 1}, {1005});
  Map b({4, 4, 1, 1}, {1005});
  Map hist({7, 9, 3, 3}, std::vector<std::int32_t>(9, 0));
  ASSERT_EQ(u_map_histogram(&a.m, range, &b.m, range, &hist.m), 0);
  EXPECT_EQ(hist.data, (std::vector<std::int32_t>{ND, ND, ND, ND, 4096, ND, ND, ND, ND}));
}

TEST(MapHistogram, NeighbourWithZeroWeightIsMarkedReached) {
  // 67 of 100 over 3 gaps: quotient 2, remainder 1, weight 1 x 64 / 100 = 0.
  const std::int32_t range_b[3] = {100, 0, 0};
  Map a({0, 0, 1, 1}, {0});
  Map b({0, 0, 1, 1}, {67});
  Map hist({0, 0, 4, 1}, std::vector<std::int32_t>(4, 0));
  ASSERT_EQ(u_map_histogram(&a.m, kRange10, &b.m, range_b, &hist.m), 0);
  EXPECT_EQ(hist.data, (std::vector<std::int32_t>{ND, ND, 4096, 0}));
}

TEST(MapHistogram, WideRangesDoNotOverflow) {
  // Sample minus minimum and its product with the cell count both pass 32 bits.
  const std::int32_t range_b[3] = {2147483000, 0, -1073741824};
  Map a({0, 0, 1, 1}, {10});
  Map b({0, 0, 1, 1}, {1073741000});
  Map hist({0, 0, 3, 1}, std::vector<std::int32_t>(3, 0));
  ASSERT_EQ(u_map_histogram(&a.m, kRange10, &b.m, range_b, &hist.m), 0);
  EXPECT_EQ(hist.data, (std::vector<std::int32_t>{ND, 64, 4032}));
}

TEST(MapHistogram, CellSaturatesBelowNoData) {
  // 2^19 pairs of weight 4096 reach 2^31 in one cell.
  Map a({0, 0, 1024, 512}, std::vector<std::int32_t>(1024 * 512, 3));
  Map b({0, 0, 1024, 512}, std::vector<std::int32_t>(1024 * 512, 3));
  Map hist({0, 0, 1, 1}, {0});
  ASSERT_EQ(u_map_histogram(&a.m, kRange10, &b.m, kRange10, &hist.m), 0);
  EXPECT_EQ(hist.data[0], BUF_NO_DATA - 1);
}

TEST(MapHistogram, RefusedArguments) {
  Map a({0, 0, 2, 2}, {1, 2, 3, 4});
  Map b({0, 0, 2, 2}, {1, 2, 3, 4});
  Map far({10, 10, 2, 2}, {1, 2, 3, 4});
  Map hist({0, 0, 2, 2}, {7, 7, 7, 7});
  buf_matrix_t empty{};
  empty.window = {0, 0, 0, 3};
  const std::int32_t zero_span[3] = {0, 0, 0};
  const std::int32_t negative_span[3] = {-5, 0, 0};
  struct Case {
    const char* name;
    const buf_matrix_t* a;
    const std::int32_t* ra;
    const buf_matrix_t* b;
    const std::int32_t* rb;
    buf_matrix_t* hist;
    err_code_t expected;
  };
  const Case cases[] = {
      {"disjoint", &a.m, kRange10, &far.m, kRange10, &hist.m, ERR_WINDOWS_DISJOINT},
      {"zero span of a", &a.m, zero_span, &b.m, kRange10, &hist.m, ERR_PARAM_OUT_OF_RANGE},
      {"negative span of b", &a.m, kRange10, &b.m, negative_span, &hist.m, ERR_PARAM_OUT_OF_RANGE},
      {"empty histogram", &a.m, kRange10, &b.m, kRange10, &empty, ERR_PARAM_OUT_OF_RANGE},
      {"null map", nullptr, kRange10, &b.m, kRange10, &hist.m, ERR_BAD_PARAM},
      {"null range", &a.m, kRange10, &b.m, nullptr, &hist.m, ERR_BAD_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u_map_histogram(c.a, c.ra, c.b, c.rb, c.hist), c.expected) << c.name;
    EXPECT_EQ(hist.data, (std::vector<std::int32_t>{7, 7, 7, 7})) << c.name;
  }
  EXPECT_EQ(ERR_WINDOWS_DISJOINT, 445);
}

// ---- Fit -----------------------------------------------------------------------------------

TEST(MapFitSubtract, ExactLinearRelationLeavesZerosAndHolesUntouched) {
  // a covers columns 0-3, b columns 1-4: column 0 of a is outside the common window.
  Map b({1, 0, 4, 3}, {0, 5, ND, -8,  //
                       2, 9, 11, 13,  //
                       -4, ND, 6, 1});
  std::vector<std::int32_t> av(12);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::int32_t bx = x - 1;  // column of b at frame column x
      av[y * 4 + x] = bx >= 0 && b.data[y * 4 + bx] != ND ? 3 * b.data[y * 4 + bx] + 7 : 50 + x;
    }
  av[1 * 4 + 2] = ND;  // a hole in a where b has data
  Map a({0, 0, 4, 3}, av);
  ASSERT_EQ(u_map_fit_subtract(&a.m, &b.m), 0);
  const std::vector<std::int32_t> expected = {50, 0, 0,  53,  //
                                              50, 0, ND, 0,   //
                                              50, 0, 52, 0};
  EXPECT_EQ(a.data, expected);
}

TEST(MapFitSubtract, RoundsHalvesAwayFromZero) {
  // Both fits are exactly b / 2, so every fitted value is a half.
  struct Case {
    std::vector<std::int32_t> a, b, expected;
  };
  const Case cases[] = {
      {{0, 1, 1, 2}, {1, 1, 3, 3}, {-1, 0, -1, 0}},
      {{0, -1, -1, -2}, {-1, -1, -3, -3}, {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    Map a({0, 0, 4, 1}, c.a);
    Map b({0, 0, 4, 1}, c.b);
    ASSERT_EQ(u_map_fit_subtract(&a.m, &b.m), 0);
    EXPECT_EQ(a.data, c.expected);
  }
}

TEST(MapFitSubtract, ResultsAreClampedToTheValidRange) {
  // The fit is the constant mean; the middle residual leaves the 32-bit range (first case)
  // or would reach BUF_NO_DATA (second case).
  struct Case {
    std::vector<std::int32_t> a, expected;
  };
  const Case cases[] = {
      {{ND - 1, kMin32, ND - 1}, {1431655762, kMin32, 1431655762}},
      {{kMin32, ND - 1, kMin32}, {-1431655762, ND - 1, -1431655762}},
  };
  for (const Case& c : cases) {
    Map a({0, 0, 3, 1}, c.a);
    Map b({0, 0, 3, 1}, {0, 1, 2});
    ASSERT_EQ(u_map_fit_subtract(&a.m, &b.m), 0);
    EXPECT_EQ(a.data, c.expected);
  }
}

TEST(MapFitSubtract, NotEnoughDataLeavesAUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> b;
  };
  const Case cases[] = {
      {"constant b", {4, 4, 4, 4}},
      {"one valid pair", {ND, 4, ND, ND}},
      {"no valid pair", {ND, ND, ND, ND}},
  };
  for (const Case& c : cases) {
    Map a({0, 0, 2, 2}, {1, 2, 3, 4});
    Map b({0, 0, 2, 2}, c.b);
    EXPECT_EQ(u_map_fit_subtract(&a.m, &b.m), ERR_NOT_ENOUGH_DATA) << c.name;
    EXPECT_EQ(a.data, (std::vector<std::int32_t>{1, 2, 3, 4})) << c.name;
  }
  EXPECT_EQ(ERR_NOT_ENOUGH_DATA, 331);
}

TEST(MapFitSubtract, DisjointWindows) {
  Map a({0, 0, 2, 2}, {1, 2, 3, 4});
  Map b({2, 0, 2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(u_map_fit_subtract(&a.m, &b.m), ERR_WINDOWS_DISJOINT);
  EXPECT_EQ(a.data, (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(u_map_fit_subtract(nullptr, &b.m), ERR_BAD_PARAM);
}

// Sums in double precision lose these: the sums of squares reach 4e24 (b near 1e6) and 4e28
// (b near 1e8), far beyond the 53 bits that would keep the determinant exact; a double fit of
// -2b + 123457 near 1e8 misses every sample, and a constant 1e8 gives a determinant.
TEST(MapFitSubtract, ExactOnAFullSizeMapOfLargeValues) {
  constexpr int kSide = 2048;
  constexpr std::size_t kCount = std::size_t{kSide} * kSide;
  for (const std::int32_t base : {1000000, 100000000}) {
    std::vector<std::int32_t> bv(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
      bv[i] = base + static_cast<std::int32_t>((i * 7919) % 2001) - 1000;
    Map b({0, 0, kSide, kSide}, bv);

    Map same({0, 0, kSide, kSide}, bv);
    ASSERT_EQ(u_map_fit_subtract(&same.m, &b.m), 0);
    EXPECT_EQ(std::count(same.data.begin(), same.data.end(), 0), kSide * kSide) << base;

    std::vector<std::int32_t> av(kCount);
    for (std::size_t i = 0; i < kCount; ++i) av[i] = -2 * bv[i] + 123457;
    Map a({0, 0, kSide, kSide}, av);
    ASSERT_EQ(u_map_fit_subtract(&a.m, &b.m), 0);
    EXPECT_EQ(std::count(a.data.begin(), a.data.end(), 0), kSide * kSide) << base;

    Map constant({0, 0, kSide, kSide}, std::vector<std::int32_t>(kCount, base));
    Map c({0, 0, kSide, kSide}, av);
    EXPECT_EQ(u_map_fit_subtract(&c.m, &constant.m), ERR_NOT_ENOUGH_DATA) << base;
    EXPECT_EQ(c.data, av) << base;
  }
}

}  // namespace
