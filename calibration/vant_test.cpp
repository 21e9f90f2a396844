#include "calibration/vant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"

namespace {

// Lets the first `allowed` allocations through (to the hooks in place before it) and refuses
// the rest while it lives.
class RefuseAfter {
 public:
  explicit RefuseAfter(int allowed) : malloc_(u_malloc_fn), calloc_(u_calloc_fn) {
    left_ = allowed;
    next_malloc_ = malloc_;
    next_calloc_ = calloc_;
    u_malloc_fn = [](std::size_t n) { return left_-- > 0 ? next_malloc_(n) : nullptr; };
    u_calloc_fn = [](std::size_t c, std::size_t n) {
      return left_-- > 0 ? next_calloc_(c, n) : nullptr;
    };
  }
  ~RefuseAfter() {
    u_malloc_fn = malloc_;
    u_calloc_fn = calloc_;
  }

 private:
  static inline int left_ = 0;
  static inline u_malloc_fn_t next_malloc_ = nullptr;
  static inline u_calloc_fn_t next_calloc_ = nullptr;
  u_malloc_fn_t malloc_;
  u_calloc_fn_t calloc_;
};

TEST(VantInfo, CreatedWithItsCreationValues) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  ASSERT_NE(s.vantInfo, nullptr);
  const vant_info_t& vi = *s.vantInfo;
  EXPECT_STREQ(vi.materialsFile, "VantMaterials.txt");
  EXPECT_STREQ(vi.logFile, "VantLog.txt");
  ASSERT_NE(vi.magTable, nullptr);
  const double mags[] = {0.8, 1.0, 1.7, 4.0};
  for (int i = 0; i < VANT_N_MAGS; ++i) EXPECT_EQ(vi.magTable->mag[i], mags[i]) << i;
  EXPECT_EQ(vi.magTable->materials, nullptr);
  EXPECT_EQ(vi.regionCount, 0);
  EXPECT_EQ(vi.regionImage.matrix, nullptr);
  EXPECT_EQ(vi.regionMask.matrix, nullptr);
  EXPECT_EQ(vi.workPos[0], HUGE_VAL);
  EXPECT_EQ(vi.workPos[1], HUGE_VAL);
  EXPECT_EQ(vi.dmiScale, 2.0);
  EXPECT_EQ(vi.imageRot, 0.0);
  for (double v : vi.sys) EXPECT_EQ(v, HUGE_VAL);
  EXPECT_EQ(vi.zeroPtPos[1], HUGE_VAL);
  EXPECT_EQ(vi.disper[14][9], HUGE_VAL);
  EXPECT_EQ(vi.avgK0[0][0], HUGE_VAL);
  EXPECT_EQ(vi.dmiCenter[3].x, 0.0f);
  EXPECT_EQ(vi.tiltCenter[14].y, 0.0f);
  EXPECT_EQ(vi.zeroGagePer, 1800);
  EXPECT_EQ(vi.tempPer, 1800);
  EXPECT_EQ(vi.temperature, 1.0);
  for (int idx : vi.magIndex) EXPECT_EQ(idx, -1);
  EXPECT_EQ(vi.magState, 0);
  EXPECT_EQ(vi.workA[0], HUGE_VAL);
  EXPECT_EQ(vi.workB[14], HUGE_VAL);
  EXPECT_EQ(vi.sumA[7], 0.0);
  EXPECT_EQ(vi.matName[9][0], '\0');
  EXPECT_EQ(vi.valD[9], HUGE_VAL);
  EXPECT_EQ(vi.flagB[9], 0);
  for (double v : vi.workVals) EXPECT_EQ(v, HUGE_VAL);
  EXPECT_EQ(vi.logLimit, 1000000);
  EXPECT_EQ(vi.logKeep, 500000);
  vant_free_info(&s);
}

TEST(VantInfo, ResetPutsTheWorkingStateBackButKeepsTheCalibration) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* vi = s.vantInfo;
  vi->magState = 3;
  vi->workA[2] = 1.5;
  vi->workCount[4] = 9;
  std::strcpy(vi->matName[1], "Aluminum");
  vi->valB[1] = 2.0;
  vi->flagA[0] = 1;
  vi->workVals[5] = 0.5;
  vi->dmiScale = 3.0;
  vi->magIndex[0] = 2;
  vant_reset_mag_state(vi);
  EXPECT_EQ(vi->magState, 0);
  EXPECT_EQ(vi->workA[2], HUGE_VAL);
  EXPECT_EQ(vi->workCount[4], 0);
  EXPECT_EQ(vi->matName[1][0], '\0');
  EXPECT_EQ(vi->valB[1], HUGE_VAL);
  EXPECT_EQ(vi->flagA[0], 0);
  EXPECT_EQ(vi->workVals[5], HUGE_VAL);
  EXPECT_EQ(vi->dmiScale, 3.0);
  EXPECT_EQ(vi->magIndex[0], 2);
  vant_free_info(&s);
}

TEST(VantInfo, ExistingRecordIsKept) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* first = s.vantInfo;
  first->dmiScale = 4.0;
  EXPECT_EQ(vant_alloc_info(&s), 0);
  EXPECT_EQ(s.vantInfo, first);
  EXPECT_EQ(s.vantInfo->dmiScale, 4.0);
  vant_free_info(&s);
}

TEST(VantInfo, FailedCreationLeavesNothingBehind) {
  for (int allowed = 0; allowed < 4; ++allowed) {
    CountingHooks hooks;
    sys_info_t s{};
    {
      RefuseAfter refuse(allowed);
      EXPECT_EQ(vant_alloc_info(&s), ERR_NO_MEM) << allowed;
    }
    EXPECT_EQ(s.vantInfo, nullptr) << allowed;
    EXPECT_EQ(hooks.live(), 0u) << allowed;
  }
  EXPECT_EQ(vant_alloc_info(nullptr), ERR_INVALID_PARAM);
}

TEST(VantInfo, FreeReleasesEverythingItOwns) {
  CountingHooks hooks;
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* vi = s.vantInfo;
  vi->magTable->materials = static_cast<vant_material_t*>(u_calloc_fn(5, sizeof(vant_material_t)));
  vi->regionImage.window = {0, 0, 16, 8};
  ASSERT_EQ(buf_smatrix_alloc(&vi->regionImage), 0);
  vi->regionMask.window = {0, 0, 16, 8};
  ASSERT_EQ(buf_mask_alloc(&vi->regionMask), 0);
  vant_free_info(&s);
  EXPECT_EQ(s.vantInfo, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  vant_free_info(&s);  // absent: nothing
}

}  // namespace
