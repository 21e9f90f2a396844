#include "instrument/ramps/ramp_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

struct RampSlots : ::testing::Test {
  sys_info_t* sys = &sysInfo[3];
  pifoc_info_t pifoc{};

  void SetUp() override { sb_set_defaults(sys); }
  void TearDown() override {
    sys->pifoc = nullptr;
    sb_set_defaults(sys);
  }
};

TEST_F(RampSlots, EachBoardHasItsSlotCount) {
  const struct {
    INSTR_BD_TYPE board;
    int scanner;  // PIFOC scanner type, -1 for no PIFOC record
    int slots;
  } cases[] = {
      {BD_BRANT, -1, 12}, {BD_VANT, -1, 12}, {BD_LORR, -1, 4}, {BD_TARN, -1, 4}, {BD_HESK, -1, 4},
      {BD_CAN, -1, 4},    {BD_CAN, 0, 4},    {BD_CAN, 1, 15},  {BD_CAN, 2, 100}, {BD_BRANT, 2, 12},
  };
  MsgCapture msgs;
  for (const auto& c : cases) {
    sys->instrBdType = c.board;
    pifoc.scannerType = c.scanner;
    sys->pifoc = c.scanner >= 0 ? &pifoc : nullptr;
    EXPECT_EQ(rr_get_max_num_instr_ramps(sys), c.slots) << c.board << " " << c.scanner;
  }
  EXPECT_EQ(msgs.take(), "");

  for (INSTR_BD_TYPE board : {BD_NONE, BD_QP, BD_PELTA, BD_NOTNEEDED}) {
    sys->instrBdType = board;
    EXPECT_EQ(rr_get_max_num_instr_ramps(sys), 0);
  }
  EXPECT_EQ(msgs.take(),
            "rr_get_max_num_instr_ramps: unknown instrBdType 0\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 2\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 4\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 9\n");
  EXPECT_EQ(rr_get_max_num_instr_ramps(nullptr), 0);
}

TEST_F(RampSlots, ADeleteGoesToJwBoardsOnly) {
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  JwBoard board(JwPersonality::VANT);
  JwBoardState state = board.state();
  state.rampSlots.assign(12, 40);
  board.set_state(state);
  sys->instrBdType = BD_VANT;
  ASSERT_EQ(sys_set_text(&sys->instrComm, board.path().c_str()), NO_ERROR);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);

  EXPECT_EQ(rr_ramp_delete(sys, 11), NO_ERROR);
  EXPECT_EQ(rr_ramp_delete(sys, 256), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(rr_ramp_delete(sys, -1), ERR_PARAM_OUT_OF_RANGE);
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(board.requests()[0].frame, (std::vector<std::uint8_t>{3, 33, 11, 44}));
  EXPECT_EQ(board.state().rampSlots[11], 0xFF);

  // The same link, on a record whose board keeps no JW slots: nothing goes.
  for (INSTR_BD_TYPE other : {BD_TARN, BD_CAN, BD_NONE}) {
    sys->instrBdType = other;
    EXPECT_EQ(rr_ramp_delete(sys, 2), NO_ERROR);
  }
  EXPECT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(rr_ramp_delete(nullptr, 0), ERR_SYS_INFO_NOT_AVAIL);

  sys->instrBdType = BD_VANT;
  EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
}

}  // namespace
