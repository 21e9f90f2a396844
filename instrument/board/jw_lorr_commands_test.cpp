/*
 * Runs the LORR and HESK board commands against a simulated JW board, over the same link layer
 * that real boards use. A test opens the link, gives the simulator a reply, a state or a fault,
 * calls a command routine, then compares the returned code, the output variable and the requests
 * the simulator recorded. Many tests expect an empty request list, because a routine that does not
 * apply to a board returns NO_ERROR and leaves its output alone. The system record is shared and
 * global, so it is put back to defaults around each test, and the link has to be closed before
 * that happens.
 */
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
#include "tests/support/virtual_time.h"

namespace {

// A simulated board of the given personality on system 1's link.
struct JwLorrCommands : ::testing::Test {
  // Null in tests that never open a link. Each open replaces it, and the new board starts with an
  // empty request list.
  std::unique_ptr<JwBoard> board;
  sys_info_t* sys = &sysInfo[1];

  void SetUp() override {
    sb_set_defaults(sys);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  // The link is closed first, while its port is still in the record and the device table still
  // exists; ur_closeJW needs both.
  void TearDown() override {
    // ur_closeJW returns ERR_INVALID_PARAM for a closed link, so tests that closed it themselves,
    // or never opened it, must skip this.
    if (sys->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    }
    sb_set_defaults(sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
  }

  // The personality is cast straight to the board type, so the two enumerations must keep equal
  // values. Path and type are set before ur_initJW, which reads both. A failed ASSERT leaves only
  // this helper, not the calling test.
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
  // The codes are not interchangeable: 39 is the wand mode command on LORR but a different entry
  // in the HESK table, where wand mode is 33.
  const struct {
    JwPersonality board;
    int code;
  } cases[] = {{JwPersonality::LORR, 39}, {JwPersonality::HESK, 33}};
  for (const auto& c : cases) {
    open(c.board);
    board->set_reply(static_cast<std::uint8_t>(c.code), {1});
    // Starts at a value the reply does not hold, so a routine that never stores its result is
    // noticed.
    std::uint8_t mode = 255;
    EXPECT_EQ(jw_av_mode(sys, &mode), NO_ERROR);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(codes_sent(), std::vector<int>{c.code});
    // Checked inside the loop because the next open replaces the board, and TearDown sees only the
    // last one.
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  }
}

TEST_F(JwLorrCommands, OtherBoardsSendNothing) {
  open(JwPersonality::BRANT);
  std::uint8_t value = 7;
  EXPECT_EQ(jw_av_mode(sys, &value), NO_ERROR);
  // With ringSpot on, the board type is the only reason left for sending nothing.
  sys->ringSpot = 1;
  EXPECT_EQ(jw_read_wandMode2(sys, &value), NO_ERROR);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(board->requests().empty());
}

TEST_F(JwLorrCommands, RingSpotPositionOnlyWithRingSpotConfigured) {
  open(JwPersonality::LORR);
  board->set_reply(60, {0});
  std::uint8_t pos = 9;
  // Relies on the defaults from SetUp leaving ringSpot off. The 9 survives although a reply of 0
  // is ready.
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
  // Each frame is length, code, data and checksum. The first sum wraps at 8 bits: 0x2A + 0xD6 =
  // 0x100, stored as 0x00. The second is 0x02 + 0x01 = 0x03.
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
  // Set by hand since no link is opened; the routine must get past its board check to reach the
  // send.
  sys->instrBdType = BD_LORR;
  MsgCapture cap;
  std::uint8_t mode = 255;
  EXPECT_EQ(jw_av_mode(sys, &mode), ERR_JW_SEND_FAILED);
  EXPECT_EQ(mode, 255);
  // One message with i=0 shows that a failed send is not retried, unlike a refused frame. The
  // length 3 is the two request bytes plus the checksum. The name is INVALID_PARAM because no
  // record owns a closed port, so the command cannot be looked up.
  EXPECT_EQ(cap.take(),
            "ur_writeJW: sio_send_data failed  i=0  len=3\nur_writeJW failed: cmd=INVALID_PARAM\n");
}

// ---- Optics changers ----

TEST_F(JwLorrCommands, OpticsRoutinesCheckBoardSoftwareTargetAndRingSpotInThatOrder) {
  // The order shows in rows that break several rules at once. BRANT with target 2 gives NO_ERROR,
  // so the board is checked before the target; software 12 with target 2 gives
  // ERR_NOT_IMPLEMENTED, so software comes before target; ringSpot off with target 2 still gives
  // ERR_INVALID_PARAM, so ringSpot comes last. With ringSpot off and a good target, only the
  // align/view change is sent.
  const struct {
    const char* what;
    JwPersonality board;
    int sw;
    int ringSpot;
    std::uint8_t target;
    err_code_t av;  // jw_change_alignview
    err_code_t rs;  // jw_change_ringspot
    int sent;       // requests of both
  } cases[] = {
      {"BRANT board", JwPersonality::BRANT, 13, 1, 2, NO_ERROR, NO_ERROR, 0},
      {"HESK board", JwPersonality::HESK, 13, 1, 1, NO_ERROR, NO_ERROR, 0},
      {"software 12", JwPersonality::LORR, 12, 1, 2, ERR_NOT_IMPLEMENTED, ERR_NOT_IMPLEMENTED, 0},
      {"target 2", JwPersonality::LORR, 13, 1, 2, ERR_INVALID_PARAM, ERR_INVALID_PARAM, 0},
      {"ringSpot off, target 2", JwPersonality::LORR, 13, 0, 2, ERR_INVALID_PARAM,
       ERR_INVALID_PARAM, 0},
      {"ringSpot off", JwPersonality::LORR, 13, 0, 1, NO_ERROR, NO_ERROR, 1},
      {"software 13", JwPersonality::LORR, 13, 1, 1, NO_ERROR, NO_ERROR, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.board);
    sys->boardSwVersion = static_cast<std::uint8_t>(c.sw);
    sys->ringSpot = static_cast<std::uint8_t>(c.ringSpot);
    EXPECT_EQ(jw_change_alignview(sys, c.target, 0), c.av);
    EXPECT_EQ(jw_change_ringspot(sys, c.target, 0), c.rs);
    // Counted before the moving reads below, which can send requests of their own. The last
    // argument 0 above means no waiting, so a change is a single request.
    EXPECT_EQ(board->requests().size(), static_cast<std::size_t>(c.sent));
    std::uint8_t moving = 9;
    EXPECT_EQ(jw_read_avMoving(sys, &moving),
              c.sw < 13 && c.board == JwPersonality::LORR ? ERR_NOT_IMPLEMENTED : NO_ERROR);
    EXPECT_EQ(jw_read_rsMoving(sys, &moving),
              c.sw < 13 && c.board == JwPersonality::LORR ? ERR_NOT_IMPLEMENTED : NO_ERROR);
    // The ring/spot read clears it first; after a change the changer is still moving.
    EXPECT_EQ(moving, c.sent == 2 ? 1 : 0);
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
  }
}

TEST_F(JwLorrCommands, AChangeWithWaitPollsEveryQuarterSecondAndTimesOutAfterFiveHundredPolls) {
  // A changer that reports moving n times needs n + 1 reads to be seen stopped, so 499 ends on
  // read 500. With 500, read 501 would report it stopped, yet the result is still a time-out: the
  // count decides, not that last answer.
  const struct {
    const char* what;
    bool ring;
    int polls;  // moving reads that report moving
    err_code_t err;
    int reads;
  } cases[] = {
      {"align/view stops at once", false, 0, NO_ERROR, 1},
      {"align/view stops on read 500", false, 499, NO_ERROR, 500},
      {"align/view stops on read 501", false, 500, ERR_AV_TIMEOUT, 501},
      {"align/view never stops", false, JwBoardState::NEVER, ERR_AV_TIMEOUT, 501},
      {"ring/spot stops on read 500", true, 499, NO_ERROR, 500},
      {"ring/spot never stops", true, JwBoardState::NEVER, ERR_RS_TIMEOUT, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without virtual time, each long row would really wait about two minutes.
    ScopedVirtualTime vt;
    open(JwPersonality::LORR);
    sys->boardSwVersion = 13;
    sys->ringSpot = 1;
    // The state is read, changed and written back whole, so the fields not named here keep their
    // values.
    JwBoardState s = board->state();
    s.avPolls = c.polls;
    s.rsPolls = c.polls;
    board->set_state(s);
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(c.ring ? jw_change_ringspot(sys, 1, 1) : jw_change_alignview(sys, 1, 1), c.err);
    // Each read costs one quarter second, the last included: 500 reads take 125 s and 501 take
    // 125.25 s.
    EXPECT_EQ(plat_monotonic_ns() - t0, std::int64_t{250'000'000} * c.reads);
    const std::vector<JwRequest> sent = board->requests();
    // The extra request is the change itself, sent before the first read.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.reads) + 1);
    EXPECT_EQ(sent[0].code, c.ring ? 58 : 59);
    EXPECT_EQ(sent.back().code, c.ring ? 62 : 61);
    // Holds for the time-out rows too: the board took the new position, and giving up the wait
    // does not undo it.
    EXPECT_EQ(c.ring ? board->state().ringSpotPos : board->state().avMode, 1);
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  }
}

TEST_F(JwLorrCommands, AFailedMovingReadEndsTheWait) {
  ScopedVirtualTime vt;
  open(JwPersonality::LORR);
  sys->boardSwVersion = 13;
  // Three refusals use up the writer's three tries; with fewer, a resend would succeed and hide
  // the fault.
  board->inject(JwFault::refuse(3).on(61));
  MsgCapture msgs;
  EXPECT_EQ(jw_change_alignview(sys, 0, 1), ERR_JW_RECV_FAILED);
  board->inject(JwFault::refuse(3).on(59));
  EXPECT_EQ(jw_change_alignview(sys, 0, 1), ERR_JW_RECV_FAILED);
  // Only the first change reached the changer. Its failure came from the moving read, while the
  // second change was itself refused.
  EXPECT_EQ(board->state().avChanges, 1);
}

// ---- Devices ----

TEST_F(JwLorrCommands, DeviceReadsAndWritesReachTheLorrBoard) {
  open(JwPersonality::LORR);
  JwBoardState s = board->state();
  s.wandMotion = 3;
  s.llcStable = 0;
  // A negative value that needs more than two bytes shows a lost sign or a dropped byte.
  s.breltPos = -123456;
  s.breltStatus[0] = 7;
  s.breltStatus[1] = 8;
  s.brelt = 5;
  s.pzt3Connected = 1;
  s.pzt3Switch = 0;
  s.pzt3Trips = 5;
  s.ddVoltChk = 0x21;
  board->set_state(s);
  // Shared by the reads below. Each expected value differs from the one before it, so a read that
  // stores nothing fails its check; keep that when adding reads.
  std::uint8_t b = 0;
  EXPECT_EQ(jw_write_wand(sys, 0x11), NO_ERROR);
  EXPECT_EQ(jw_read_wandMotion(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(jw_llc_stable(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(jw_lock_pos(sys, 2), NO_ERROR);
  EXPECT_EQ(jw_video_pr(sys), NO_ERROR);
  EXPECT_EQ(jw_brelt_init(sys), NO_ERROR);
  std::int32_t pos = 0;
  std::uint8_t status[2] = {};
  // The reply length of 8 covers the code, four position bytes, two status bytes and the checksum.
  EXPECT_EQ(jw_brelt_pos(sys, &pos, status), NO_ERROR);
  EXPECT_EQ(pos, -123456);
  EXPECT_EQ(status[0], 7);
  EXPECT_EQ(status[1], 8);
  EXPECT_EQ(jw_read_brelt(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(jw_read_pzt3(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(jw_read_pzt3PwrChk(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(jw_read_pzt3Status(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(jw_pzt3_reset(sys), NO_ERROR);
  EXPECT_EQ(jw_read_pzt3Status(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 0);
  // All six bytes differ, so swapped bytes or swapped gains would show in the state checked below.
  EXPECT_EQ(jw_write_pzt3Ramp(sys, 0x0102, 0x0304, 0x0506), NO_ERROR);
  EXPECT_EQ(jw_read_ddVoltChk(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 0x21);
  const JwBoardState after = board->state();
  EXPECT_EQ(after.wand, 0x11);
  EXPECT_EQ(after.lockPos, 2);
  EXPECT_EQ(after.videoPrints, 1);
  EXPECT_EQ(after.pzt3Resets, 1);
  EXPECT_EQ(after.pzt3Gains[0], 0x0102);
  EXPECT_EQ(after.pzt3Gains[2], 0x0506);

  // Taken afresh so that the effects of the commands above are not written over. The board still
  // answers normally here; it is the non-zero status in the reply that becomes ERR_BRELT_INIT.
  s = board->state();
  s.breltInitStatus = 1;
  board->set_state(s);
  EXPECT_EQ(jw_brelt_init(sys), ERR_BRELT_INIT);
}

TEST_F(JwLorrCommands, TheDiffuserDiskCheckSkipsJdxSystemsAndHeskSharesTheWandCommands) {
  open(JwPersonality::LORR);
  sys->sysType = SYS_JDX;
  std::uint8_t b = 77;
  EXPECT_EQ(jw_read_ddVoltChk(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 77);
  EXPECT_TRUE(board->requests().empty());
  ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);

  open(JwPersonality::HESK);
  EXPECT_EQ(jw_write_wand(sys, 1), NO_ERROR);
  EXPECT_EQ(jw_llc_stable(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(jw_video_pr(sys), NO_ERROR);
  EXPECT_EQ(jw_read_pzt3(sys, &b), NO_ERROR);  // LORR only: nothing sent
  // These are the HESK codes; the same three commands are 31, 34 and 36 on LORR.
  EXPECT_EQ(codes_sent(), (std::vector<int>{27, 28, 30}));
}

TEST_F(JwLorrCommands, EveryDeviceRoutineSendsNothingOnABrantBoard) {
  open(JwPersonality::BRANT);
  // Version and ringSpot are set to pass the other checks, leaving the board type as the only
  // reason to send nothing.
  sys->boardSwVersion = 13;
  sys->ringSpot = 1;
  std::uint8_t b = 77;
  std::int32_t pos = 5;
  EXPECT_EQ(jw_write_wand(sys, 1), NO_ERROR);
  EXPECT_EQ(jw_read_wandMotion(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_llc_stable(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_lock_pos(sys, 1), NO_ERROR);
  EXPECT_EQ(jw_video_pr(sys), NO_ERROR);
  EXPECT_EQ(jw_brelt_init(sys), NO_ERROR);
  EXPECT_EQ(jw_brelt_pos(sys, &pos, nullptr), NO_ERROR);
  EXPECT_EQ(jw_read_brelt(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_read_pzt3(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_pzt3_reset(sys), NO_ERROR);
  EXPECT_EQ(jw_read_pzt3Status(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_read_pzt3PwrChk(sys, &b), NO_ERROR);
  EXPECT_EQ(jw_write_pzt3Ramp(sys, 1, 2, 3), NO_ERROR);
  EXPECT_EQ(jw_read_ddVoltChk(sys, &b), NO_ERROR);
  EXPECT_EQ(b, 77);
  EXPECT_EQ(pos, 5);
  EXPECT_TRUE(board->requests().empty());
}

// ---- Information messages ----

TEST_F(JwLorrCommands, InformationMessagesHandBackKindAndValue) {
  // A value out of range, such as 3 for 0x87, is an error, but kind and value are both still
  // stored. A code that belongs to the other reader gives NO_ERROR with the value stored and kind
  // untouched, so a caller must preset kind to tell this case apart.
  const struct {
    bool second;  // jw_read_info_event2
    std::uint8_t code;
    std::uint8_t data;
    err_code_t err;
    int kind;  // -1: unchanged
  } cases[] = {
      {false, 0x87, 2, NO_ERROR, 0},
      {false, 0x87, 12, NO_ERROR, 0},
      {false, 0x87, 3, ERR_JW_RECV_FAILED, 0},
      {false, 0x9B, 1, NO_ERROR, 1},
      {false, 0x9B, 2, ERR_JW_RECV_FAILED, 1},
      {false, 0x9D, 0, NO_ERROR, 2},
      {false, 0x81, 102, NO_ERROR, -1},
      {true, 0x81, 109, NO_ERROR, 10},
      {true, 0x81, 110, ERR_JW_RECV_FAILED, 10},
      {true, 0x8B, 1, NO_ERROR, 11},
      {true, 0x8B, 2, ERR_JW_RECV_FAILED, 11},
      {true, 0x87, 8, NO_ERROR, -1},
  };
  open(JwPersonality::LORR);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.second << " " << int{c.code} << " " << int{c.data});
    // One message goes out per read, so nothing is left over to be taken by the next row.
    board->send_message(c.code, {c.data});
    int kind = -1;
    int value = -1;
    EXPECT_EQ(
        c.second ? jw_read_info_event2(sys, &kind, &value) : jw_read_info_event(sys, &kind, &value),
        c.err);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(value, c.data);
  }
  board->send_message(0x9D, {1});
  std::uint8_t byte = 0;
  EXPECT_EQ(jw_read_info_byte(sys, &byte), NO_ERROR);
  EXPECT_EQ(byte, 1);
  std::string bad = JwBoard::frame(0x87, {2});
  // The right checksum is 0x87 + 0x02 = 0x89, so 0x8A is sent. The frame is dropped before its
  // code is looked at, which is why kind stays -1, unlike in the out-of-range rows.
  bad.back() = static_cast<char>(bad.back() + 1);
  board->peer().send(bad);
  MsgCapture msgs;
  int kind = -1, value = -1;
  EXPECT_EQ(jw_read_info_event(sys, &kind, &value), ERR_JW_RECV_FAILED);
  EXPECT_EQ(kind, -1);
}

TEST_F(JwLorrCommands, InformationReadersOnOtherBoards) {
  sys->instrBdType = BD_CAN;
  int kind = -1, value = -1;
  std::uint8_t byte = 0;
  EXPECT_EQ(jw_read_info_event(sys, &kind, &value), NO_ERROR);
  EXPECT_EQ(jw_read_info_event2(sys, &kind, &value), NO_ERROR);
  // The byte reader reports a wrong board as an error, where the two event readers return
  // NO_ERROR.
  EXPECT_EQ(jw_read_info_byte(sys, &byte), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(kind, -1);
}

}  // namespace
