#include "instrument/board/light_level.h"

#include <gtest/gtest.h>

#include <set>

#include "calibration/sys_info.h"

namespace {

// Every system type with and without a board: only the listed types with a board qualify.
TEST(WaveMonitorPredicates, HoldForTheirSystemTypesWithABoard) {
  const std::set<int> wm_ramps = {19, 27, 30, 32, 33};
  const std::set<int> wm_type30 = {19, 30};
  sys_info_t s{};
  for (int type = SYS_UNKNOWN; type <= SYS_SPECIAL; ++type) {
    s.sysType = static_cast<SYS_TYPE>(type);
    s.instrBdType = BD_LORR;
    EXPECT_EQ(sys_has_wm_ramps(&s), wm_ramps.count(type) == 1) << type;
    EXPECT_EQ(sys_has_wm_type30(&s), wm_type30.count(type) == 1) << type;
    s.instrBdType = BD_CAN;
    EXPECT_EQ(sys_has_wm_ramps(&s), wm_ramps.count(type) == 1) << type;
    s.instrBdType = BD_NONE;
    EXPECT_FALSE(sys_has_wm_ramps(&s)) << type;
    EXPECT_FALSE(sys_has_wm_type30(&s)) << type;
  }
}

TEST(WaveMonitorPredicates, AreFalseWithoutARecord) {
  EXPECT_FALSE(sys_has_wm_ramps(nullptr));
  EXPECT_FALSE(sys_has_wm_type30(nullptr));
}

}  // namespace
