#include "calibration/bad_pixels.h"

#include <gtest/gtest.h>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"

namespace {

TEST(CamPedFree, ReleasesEveryPixelVectorAndTheArrayAndClearsTheCount) {
  CountingHooks hooks;
  sys_info_t s{};
  s.camBadBlocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  ASSERT_NE(s.camBadBlocks, nullptr);
  for (int i = 0; i < 3; ++i) {
    s.camBadBlocks[i].pixels.size = 2 + i;
    ASSERT_EQ(buf_vec12_alloc(&s.camBadBlocks[i].pixels), 0);
  }
  s.nCamBadBlocks = 3;

  cam_ped_free(&s);
  EXPECT_EQ(s.camBadBlocks, nullptr);
  EXPECT_EQ(s.nCamBadBlocks, 0);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

TEST(CamPedFree, CountBeyondTheArrayIsNotFollowed) {
  CountingHooks hooks;
  sys_info_t s{};
  s.camBadBlocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  s.nCamBadBlocks = 5000;
  cam_ped_free(&s);
  EXPECT_EQ(s.nCamBadBlocks, 0);
  EXPECT_EQ(hooks.live(), 0u);
  cam_ped_free(nullptr);
}

}  // namespace
