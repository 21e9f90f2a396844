#include "instrument/can/enc_zoom.h"

#include <gtest/gtest.h>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"

namespace {

TEST(EncZoomRecord, CreatedZeroedOnceAndReleasedWithTableAndPaths) {
  CountingHooks hooks;
  sys_info_t s{};
  ASSERT_EQ(lorr_enc_zoom_alloc(&s), 0);
  ASSERT_NE(s.lorrEncZoom, nullptr);
  lorr_enc_zoom_t* ez = s.lorrEncZoom;
  EXPECT_EQ(ez->config, 0);
  EXPECT_EQ(ez->nStdMags, 0);
  EXPECT_EQ(ez->calFile, nullptr);
  EXPECT_EQ(ez->calTable.data, nullptr);

  ez->config = 1;
  EXPECT_EQ(lorr_enc_zoom_alloc(&s), 0);
  EXPECT_EQ(s.lorrEncZoom, ez);
  EXPECT_EQ(ez->config, 1);

  ASSERT_EQ(sys_set_text(&ez->calFile, "zoom.txt"), 0);
  ASSERT_EQ(sys_set_text(&ez->calPath, "/cfg/zoom.txt"), 0);
  ez->calTable.size = 4;
  ASSERT_EQ(buf_vec8_alloc(&ez->calTable), 0);

  lorr_enc_zoom_free(&s);
  EXPECT_EQ(s.lorrEncZoom, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  lorr_enc_zoom_free(&s);  // absent: nothing
}

}  // namespace
