// The instrument-board DMI reader against the simulated LORR board, on its own and through the
// dispatcher.
#include "motion/position/pi_brelt.h"

#include <gtest/gtest.h>

#include "instrument/board/jw_board_fixture.h"
#include "motion/position/pi_dispatch.h"
#include "tests/support/msg_capture.h"

namespace {

constexpr std::uint8_t kBreltInit = 32;
constexpr std::uint8_t kBreltPos = 33;

struct Brelt : JwBoardFixture {
  void SetUp() override {
    // The base fixture runs first because the lines below write through sys.
    JwBoardFixture::SetUp();
    sys->posInstrType = POS_BRELT;
    sys->posInstr = pi_runtime_t{PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT,
                                 PI_AIR_INDEX_DEFAULT, 1, 0, 0, 0, 0};
  }
  void script(std::vector<JwBoardState::BreltReading> readings) {
    // Copying the whole state and replacing just the script keeps the other simulated board
    // settings as they were.
    JwBoardState s = board->state();
    s.breltScript = std::move(readings);
    board->set_state(s);
  }
  int sent(std::uint8_t code) const {
    int n = 0;
    // Each comparison adds 1 for a matching request code and 0 otherwise.
    for (const JwRequest& r : board->requests()) n += r.code == code;
    return n;
  }
  MsgCapture msgs;
};

TEST_F(Brelt, BoardStatusBytesBecomeTheReadingsStatus) {
  open(JwPersonality::LORR);
  struct Case {
    std::uint8_t valid, flag;
    std::int32_t status;
  };
  // Each row is valid byte, flag byte, expected status. The rows 0,1 and 1,2 pin the edges: an
  // invalid reading stays invalid when flagged, and a flag other than 1 is ignored. The 7 shows
  // that any non-zero valid byte is accepted.
  const Case cases[] = {{0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 1, 2}, {1, 2, 0}, {7, 1, 2}};
  std::vector<JwBoardState::BreltReading> readings;
  for (const Case& c : cases) readings.push_back({100, c.valid, c.flag});
  script(readings);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.valid) << "," << int(c.flag));
    std::int32_t count = 0, status = -1;
    ASSERT_EQ(pi_brelt_pos(sys, &count, &status), NO_ERROR);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(Brelt, CountIsSignedBigEndian) {
  open(JwPersonality::LORR);
  // The first four bytes form 0xFFFFFFF6, which is -10 as a signed 32-bit value; the last two are
  // valid 1 and flag 0.
  board->set_reply(kBreltPos, {0xFF, 0xFF, 0xFF, 0xF6, 1, 0});
  std::int32_t count = 0, status = -1;
  ASSERT_EQ(pi_brelt_pos(sys, &count, &status), NO_ERROR);
  EXPECT_EQ(count, -10);
  EXPECT_EQ(status, 0);
}

TEST_F(Brelt, DispatcherCountsTheBoardsReadingsNegatedWithCode24) {
  open(JwPersonality::LORR);
  script({{10, 1, 0}, {15, 1, 0}});
  ASSERT_EQ(pi_dmiCtrl_initDmi(sys, 0), NO_ERROR) << msgs.text();
  ASSERT_EQ(pi_dmiCtrl_readDmi(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(sys->posInstr.position, -10);
  ASSERT_EQ(pi_dmiCtrl_readDmi(sys), NO_ERROR) << msgs.text();
  // The second reading replaces the first instead of adding to it: 15 becomes -15, not -25.
  EXPECT_EQ(sys->posInstr.position, -15);
  EXPECT_EQ(sent(kBreltInit), 1);
  EXPECT_EQ(sent(kBreltPos), 2);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Brelt, RefusedInitIsReportedByTheDispatcher) {
  open(JwPersonality::LORR);
  JwBoardState s = board->state();
  // A non-zero init status makes the simulated board refuse the command.
  s.breltInitStatus = 1;
  board->set_state(s);
  std::int32_t status = -1;
  EXPECT_EQ(pi_brelt_init(sys, &status), ERR_BRELT_INIT);
  // The status was cleared before the command went out, so it reads 0 despite the refusal; only
  // the return code reports the failure.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pi_dmiCtrl_initDmi(sys, 0), ERR_BRELT_INIT);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::initBrelt - Error calling pi_brelt_init: ERR_BRELT_INIT\n"
            "pi_dmiCtrl_initDmi: ERR_BRELT_INIT\n");
  // A failed init must leave the instrument not ready.
  EXPECT_EQ(sys->posInstr.ready, 0);
}

// Off a LORR board the board commands would answer 0 with nothing read.
TEST_F(Brelt, OtherBoardsHaveNoBreltAxis) {
  open(JwPersonality::BRANT);
  // Neither start value is one the reader would produce here, so an untouched count and a
  // rewritten status can be told apart.
  std::int32_t count = 1234, status = -1;
  EXPECT_EQ(pi_brelt_init(sys, &status), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(status, 0);
  status = -1;
  EXPECT_EQ(pi_brelt_pos(sys, &count, &status), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(count, 1234);
  EXPECT_EQ(status, 0);
  // No request of either kind reached the board, which shows the refusal comes before any command
  // is sent.
  EXPECT_EQ(sent(kBreltInit) + sent(kBreltPos), 0);
  EXPECT_EQ(pi_dmiCtrl_initDmi(sys, 0), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::initBrelt - Error calling pi_brelt_init: ERR_WRONG_INSTR_BOARD\n"
            "pi_dmiCtrl_initDmi: ERR_WRONG_INSTR_BOARD\n");
}

}  // namespace
