/*
 * Checks the life of the CAN record through its two functions: the unset values after creation, a
 * second creation that changes nothing, and the refusals for no storage and no system record.
 * Allocation is watched or replaced through the process-wide hooks.
 */
#include "instrument/can/can_info.h"

#include <gtest/gtest.h>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"

namespace {

TEST(CanInfo, CreatedWithEveryValueUnset) {
  CountingHooks hooks;
  sys_info_t s{};
  ASSERT_EQ(can_info_alloc(&s), 0);
  ASSERT_NE(s.canInfo, nullptr);
  const can_info_t& ci = *s.canInfo;
  EXPECT_EQ(ci.ipAddress[0], 0xFF);
  EXPECT_EQ(ci.macAddress[0], 0xFF);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(ci.macAddress[i], 0) << i;
  EXPECT_EQ(ci.fwMajor, 0);
  EXPECT_EQ(ci.fwMinor, 0);
  for (int pos : ci.zoomPos) EXPECT_EQ(pos, CAN_ZOOM_POS_UNKNOWN);
  EXPECT_EQ(ci.ledProductId, -1);
  EXPECT_EQ(ci.brMotorProductId, -1);
  EXPECT_EQ(ci.rsKeypressMode, 0);
  EXPECT_EQ(ci.zoomKeypressMode, 0);
  EXPECT_EQ(ci.focusKeypressMode, 0);
  // The record is one block, so the release below must bring the live count to zero.
  EXPECT_EQ(hooks.allocations(), 1u);

  can_info_free(&s);
  EXPECT_EQ(s.canInfo, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  can_info_free(&s);  // absent: nothing
}

TEST(CanInfo, ExistingRecordIsLeftUnchanged) {
  sys_info_t s{};
  ASSERT_EQ(can_info_alloc(&s), 0);
  can_info_t* first = s.canInfo;
  // Both values differ from the unset ones (0xFF and 0), so a second initialisation would show.
  first->macAddress[0] = 0x00;
  first->fwMajor = 6;
  EXPECT_EQ(can_info_alloc(&s), 0);
  EXPECT_EQ(s.canInfo, first);
  EXPECT_EQ(s.canInfo->macAddress[0], 0x00);
  EXPECT_EQ(s.canInfo->fwMajor, 6);
  can_info_free(&s);
}

void* refuse_calloc(std::size_t, std::size_t) { return nullptr; }

TEST(CanInfo, NoStorageGivesNoMem) {
  sys_info_t s{};
  u_calloc_fn_t saved = u_calloc_fn;
  u_calloc_fn = refuse_calloc;
  err_code_t rc = can_info_alloc(&s);
  // The hook is process-wide, so it is put back before anything else allocates.
  u_calloc_fn = saved;
  EXPECT_EQ(rc, ERR_NO_MEM);
  EXPECT_EQ(s.canInfo, nullptr);
  EXPECT_EQ(can_info_alloc(nullptr), ERR_INVALID_PARAM);
}

}  // namespace
