#include "instrument/board/jw_ramp_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A simulated board of the given personality on system 2's link.
struct JwRampCommands : ::testing::Test {
  std::unique_ptr<JwBoard> board;
  sys_info_t* sys = &sysInfo[2];

  void SetUp() override {
    sb_set_defaults(sys);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    close();
    sb_set_defaults(sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }

  void open(JwPersonality p) {
    board = std::make_unique<JwBoard>(p);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  }
  void close() {
    if (sys->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    }
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
    board.reset();
  }
  void preset_slots(const bytes& ids) {
    JwBoardState s = board->state();
    s.rampSlots = ids;
    board->set_state(s);
  }
};

struct BoardCodes {
  JwPersonality board;
  std::uint8_t request;
  std::uint8_t remove;
  bytes slots;  // what the board holds
  bytes list;   // what the caller's list becomes
};

const BoardCodes kBoards[] = {
    {JwPersonality::LORR,
     27,
     47,
     {3, 0xFF, 9, 1},
     {3, 0xFF, 9, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {JwPersonality::VANT,
     7,
     33,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF}},
    {JwPersonality::HESK,
     23,
     36,
     {0xFF, 0xFF, 0xFF, 44},
     {0xFF, 0xFF, 0xFF, 44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {JwPersonality::BRANT,
     9,
     37,
     {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
     {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
};

TEST_F(JwRampCommands, TheSlotListHoldsWhatTheBoardReportsAndEmptySlotsBeyondIt) {
  for (const BoardCodes& c : kBoards) {
    SCOPED_TRACE(static_cast<int>(c.board));
    open(c.board);
    preset_slots(c.slots);
    bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);  // what the caller's list held before
    EXPECT_EQ(jw_ramp_request(sys, list.data()), NO_ERROR);
    EXPECT_EQ(list, c.list);
    const std::vector<JwRequest> sent = board->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, (bytes{2, c.request, c.request}));
    close();
  }
}

// A well-formed list shorter than the board's table: only the slots the board sent are taken.
TEST_F(JwRampCommands, AShortListFillsOnlyTheSlotsItCarries) {
  open(JwPersonality::VANT);
  preset_slots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  board->inject(JwFault::short_reply(5));
  bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);
  EXPECT_EQ(jw_ramp_request(sys, list.data()), NO_ERROR);
  EXPECT_EQ(list, (bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(board->violations().empty());
  close();
}

TEST_F(JwRampCommands, DeletingASlotSendsItsNumberAndFreesIt) {
  for (const BoardCodes& c : kBoards) {
    SCOPED_TRACE(static_cast<int>(c.board));
    open(c.board);
    preset_slots(c.slots);
    EXPECT_EQ(jw_ramp_delete(sys, 3), NO_ERROR);
    bytes left = c.slots;
    left[3] = 0xFF;
    EXPECT_EQ(board->state().rampSlots, left);
    const std::vector<JwRequest> sent = board->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, (bytes{3, c.remove, 3, static_cast<std::uint8_t>(c.remove + 3)}));
    close();
  }
}

TEST_F(JwRampCommands, OtherBoardsAndMissingArgumentsSendNothing) {
  bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);
  for (INSTR_BD_TYPE type : {BD_NONE, BD_TARN, BD_CAN}) {
    sys->instrBdType = type;
    EXPECT_EQ(jw_ramp_request(sys, list.data()), ERR_WRONG_INSTR_BOARD);
    EXPECT_EQ(list, bytes(JW_RAMP_SLOT_LIST_SIZE, 0xFF));
    EXPECT_EQ(jw_ramp_delete(sys, 0), ERR_WRONG_INSTR_BOARD);
  }
  EXPECT_EQ(jw_ramp_request(nullptr, list.data()), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_ramp_delete(nullptr, 0), ERR_WRONG_INSTR_BOARD);

  open(JwPersonality::LORR);
  EXPECT_EQ(jw_ramp_request(sys, nullptr), ERR_INVALID_PARAM);
  EXPECT_TRUE(board->requests().empty());
}

TEST_F(JwRampCommands, ARefusedCommandFailsAfterThreeTriesAndLeavesTheListEmpty) {
  open(JwPersonality::BRANT);
  preset_slots(bytes(12, 7));
  board->inject(JwFault::refuse(3).on(9));
  board->inject(JwFault::refuse(3).on(37));
  MsgCapture msgs;
  bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);
  EXPECT_EQ(jw_ramp_request(sys, list.data()), ERR_JW_RECV_FAILED);
  EXPECT_EQ(list, bytes(JW_RAMP_SLOT_LIST_SIZE, 0xFF));
  EXPECT_EQ(jw_ramp_delete(sys, 0), ERR_JW_RECV_FAILED);
  EXPECT_EQ(board->state().rampSlots, bytes(12, 7));
  EXPECT_EQ(msgs.text(),
            "ur_writeJW failed: cmd=JW1_RAMP_REQUEST_CMD\n"
            "ur_writeJW failed: cmd=JW1_RAMP_DELETE_CMD\n");
  EXPECT_EQ(board->requests().size(), 6u);
}

}  // namespace
