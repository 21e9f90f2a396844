#include "instrument/board/jw_lorr_commands.h"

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

// A simulated board of the given personality on system 1's link.
struct JwLorrCommands : ::testing::Test {
  std::unique_ptr<JwBoard> board;
  sys_info_t* sys = &sysInfo[1];

  void SetUp() override {
    sb_set_defaults(sys);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    if (sys->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    }
    sb_set_defaults(sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
  }

  void open(JwPersonality p) {
    board = std::make_unique<JwBoard>(p);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  }

  std::vector<int> codes_sent() const {
    std::vector<int> codes;
    for (const JwRequest& r : board->requests()) codes.push_back(r.code);
    return codes;
  }
};

TEST_F(JwLorrCommands, AlignViewModeUsesTheCodeOfEachBoard) {
  const struct {
    JwPersonality board;
    int code;
  } cases[] = {{JwPersonality::LORR, 39}, {JwPersonality::HESK, 33}};
  for (const auto& c : cases) {
    open(c.board);
    board->set_reply(static_cast<std::uint8_t>(c.code), {1});
    std::uint8_t mode = 255;
    EXPECT_EQ(jw_av_mode(sys, &mode), NO_ERROR);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(codes_sent(), std::vector<int>{c.code});
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  }
}

TEST_F(JwLorrCommands, OtherBoardsSendNothing) {
  open(JwPersonality::BRANT);
  std::uint8_t value = 7;
  EXPECT_EQ(jw_av_mode(sys, &value), NO_ERROR);
  sys->ringSpot = 1;
  EXPECT_EQ(jw_read_wandMode2(sys, &value), NO_ERROR);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(board->requests().empty());
}

TEST_F(JwLorrCommands, RingSpotPositionOnlyWithRingSpotConfigured) {
  open(JwPersonality::LORR);
  board->set_reply(60, {0});
  std::uint8_t pos = 9;
  EXPECT_EQ(jw_read_wandMode2(sys, &pos), NO_ERROR);
  EXPECT_EQ(pos, 9);
  EXPECT_TRUE(board->requests().empty());

  sys->ringSpot = 1;
  EXPECT_EQ(jw_read_wandMode2(sys, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(codes_sent(), std::vector<int>{60});
}

TEST_F(JwLorrCommands, HeskShutterOutputAndStateReachTheBoard) {
  open(JwPersonality::HESK);
  EXPECT_EQ(jw_write_shutterOutput(sys, 0xD6), NO_ERROR);
  EXPECT_EQ(jw_write_shutterState(sys, 1), NO_ERROR);
  std::vector<std::vector<std::uint8_t>> frames;
  for (const JwRequest& r : board->requests()) frames.push_back(r.frame);
  EXPECT_EQ(frames, (std::vector<std::vector<std::uint8_t>>{{0x03, 0x2A, 0xD6, 0x00},
                                                            {0x03, 0x02, 0x01, 0x03}}));
  EXPECT_EQ(board->state().shutterOutput, 0xD6);
  EXPECT_EQ(board->state().shutterState, 1);
  EXPECT_EQ(jw_write_shutterState(sys, 0), NO_ERROR);
  EXPECT_EQ(board->state().shutterState, 0);
}

TEST_F(JwLorrCommands, ShutterCommandsSendNothingOnOtherBoards) {
  for (JwPersonality p : {JwPersonality::LORR, JwPersonality::BRANT}) {
    open(p);
    EXPECT_EQ(jw_write_shutterOutput(sys, 16), NO_ERROR);
    EXPECT_EQ(jw_write_shutterState(sys, 1), NO_ERROR);
    EXPECT_TRUE(board->requests().empty());
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  }
}

TEST_F(JwLorrCommands, ClosedLinkFailsToSend) {
  sys->instrBdType = BD_LORR;
  MsgCapture cap;
  std::uint8_t mode = 255;
  EXPECT_EQ(jw_av_mode(sys, &mode), ERR_JW_SEND_FAILED);
  EXPECT_EQ(mode, 255);
  EXPECT_EQ(cap.take(),
            "ur_writeJW: sio_send_data failed  i=0  len=3\nur_writeJW failed: cmd=INVALID_PARAM\n");
}

}  // namespace
