/*
 * Tests the ramp, PIFOC and converter commands by running them against a simulated serial board
 * and comparing error codes, exact request frames, printed messages and the board state
 * afterwards. A test opens a board personality, presets its state or injects faults, calls the
 * command through the shared sys record, then reads the board's request log. Tables of cases
 * repeat this across personalities, with a close before the next open. Presets and faults must
 * follow open and precede the call under test, since they shape the reply it gets.
 */
#include "instrument/board/jw_ramp_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/paths.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/board/jw_board_fixture.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A simulated board of the given personality on system 2's link.
struct JwRampCommands : JwBoardFixture {
  JwRampCommands() : JwBoardFixture(2) {}
  // Works on a copy of the whole state and writes it back, so that only the slot table changes. It
  // bypasses the serial link, which is why tests can still expect exactly one logged request after
  // a preset.
  void preset_slots(const bytes& ids) {
    JwBoardState s = board->state();
    s.rampSlots = ids;
    board->set_state(s);
  }
};

// The request and remove codes differ by board, while the caller's list has the same length for
// the four of them.
struct BoardCodes {
  JwPersonality board;
  std::uint8_t request;
  std::uint8_t remove;
  bytes slots;  // what the board holds
  bytes list;   // what the caller's list becomes
};

// LORR and HESK hold four slots here, VANT and BRANT twelve. The expected list is padded to twelve
// with 0xFF, the mark of an empty slot, so a caller need not know the size of the board's table.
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

// A command without payload is framed as length, code, checksum. The length counts the bytes after
// itself, here 2, and the checksum of a lone code is the code again: LORR gives 2, 27, 27.
TEST_F(JwRampCommands, TheSlotListHoldsWhatTheBoardReportsAndEmptySlotsBeyondIt) {
  for (const BoardCodes& c : kBoards) {
    SCOPED_TRACE(static_cast<int>(c.board));
    open(c.board);
    preset_slots(c.slots);
    // 0x5A is neither the empty mark nor a slot value in the table, so an entry the call failed to
    // write would show up in the comparison.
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
  // Cuts the reply to five of the twelve slots. The call still succeeds, and the seven missing
  // entries must read as empty rather than keep the 0x5A put there beforehand.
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
    // Slot 3 is the last one on the four-slot boards, so the same index fits each personality.
    // Slots that were already empty must stay as they were.
    bytes left = c.slots;
    left[3] = 0xFF;
    EXPECT_EQ(board->state().rampSlots, left);
    const std::vector<JwRequest> sent = board->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The payload joins the checksum: for LORR the code 47 plus slot 3 gives 50, so the frame is
    // 3, 47, 3, 50. The cast keeps the low byte only.
    EXPECT_EQ(sent[0].frame, (bytes{3, c.remove, 3, static_cast<std::uint8_t>(c.remove + 3)}));
    close();
  }
}

// The board type is set by hand and no simulated board is opened for the first part, so these
// refusals have to come before any traffic. The list is still filled with 0xFF, which means a
// caller that ignores the error sees empty slots, not stale ones.
TEST_F(JwRampCommands, OtherBoardsAndMissingArgumentsSendNothing) {
  bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);
  for (INSTR_BD_TYPE type : {BD_NONE, BD_TARN, BD_CAN}) {
    sys->instrBdType = type;
    EXPECT_EQ(jw_ramp_request(sys, list.data()), ERR_WRONG_INSTR_BOARD);
    EXPECT_EQ(list, bytes(JW_RAMP_SLOT_LIST_SIZE, 0xFF));
    EXPECT_EQ(jw_ramp_delete(sys, 0), ERR_WRONG_INSTR_BOARD);
  }
  // A null system record is reported as a wrong board, not as an invalid parameter.
  EXPECT_EQ(jw_ramp_request(nullptr, list.data()), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_ramp_delete(nullptr, 0), ERR_WRONG_INSTR_BOARD);

  // A board that does support the command is needed here, so that the error can only come from the
  // null list.
  open(JwPersonality::LORR);
  EXPECT_EQ(jw_ramp_request(sys, nullptr), ERR_INVALID_PARAM);
  EXPECT_TRUE(board->requests().empty());
}

TEST_F(JwRampCommands, ARefusedCommandFailsAfterThreeTriesAndLeavesTheListEmpty) {
  open(JwPersonality::BRANT);
  // The parentheses matter: this is twelve bytes of value 7, where braces would make a two-entry
  // table holding 12 and 7.
  preset_slots(bytes(12, 7));
  // A command is tried three times, so three refusals exhaust it. The faults are tied to codes 9
  // and 37, BRANT's request and delete, so each command meets its own three.
  board->inject(JwFault::refuse(3).on(9));
  board->inject(JwFault::refuse(3).on(37));
  MsgCapture msgs;
  bytes list(JW_RAMP_SLOT_LIST_SIZE, 0x5A);
  EXPECT_EQ(jw_ramp_request(sys, list.data()), ERR_JW_RECV_FAILED);
  EXPECT_EQ(list, bytes(JW_RAMP_SLOT_LIST_SIZE, 0xFF));
  EXPECT_EQ(jw_ramp_delete(sys, 0), ERR_JW_RECV_FAILED);
  EXPECT_EQ(board->state().rampSlots, bytes(12, 7));
  // One message per failed command, not one per try, although the six logged requests show that
  // each was sent three times.
  EXPECT_EQ(msgs.text(),
            "ur_writeJW failed: cmd=JW1_RAMP_REQUEST_CMD\n"
            "ur_writeJW failed: cmd=JW1_RAMP_DELETE_CMD\n");
  EXPECT_EQ(board->requests().size(), 6u);
}

// ---- Ramp upload ----

std::vector<std::string> names_sent(const JwBoard& b) {
  // Lists one name per logged request, so repeated tries of a command appear as repeated names.
  std::vector<std::string> names;
  for (const JwRequest& r : b.requests()) names.push_back(r.name);
  return names;
}

// The step of 37 keeps the samples distinct for the sizes used here: the last of 1025 is 1024 * 37
// + 1 = 37889, still inside 16 bits. A block that is lost, repeated or swapped therefore changes
// the data.
std::vector<std::uint16_t> ramp_samples(int n) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 37 + 1);
  return v;
}

// The multi-byte fields hold different high and low bytes, which exposes a swapped byte order. The
// trigger end is n - 10, so a two-point ramp gives -8, sent as 0xFF 0xF8.
rr_ramp_hdr_t ramp_header(int n) {
  rr_ramp_hdr_t h{};
  h.rampID = 42;
  h.polar = 'b';
  h.nPoints = n;
  h.offset = 0x1234;
  h.trigStartAddr = 10;
  h.trigEndAddr = n - 10;
  h.updateRate = 0x0BCD;
  return h;
}

// A data block has two parts, each with its own sum. The header is 4, 0x22, the count 0x0002 and
// the checksum 0x24, and its length byte does not cover the samples. These follow high byte first
// and end with their own sum: 1 + 2 + 3 + 4 = 0x0A.
TEST_F(JwRampCommands, ABlockCarriesItsHeaderSamplesBigEndianAndTheSampleSum) {
  open(JwPersonality::BRANT);
  rr_ramp_hdr_t h = ramp_header(2);
  ASSERT_EQ(jw_write_rampLoad(sys, 0, &h), NO_ERROR);
  const std::uint16_t samples[] = {0x0102, 0x0304};
  // Starts non-zero, so the zero expected below proves that the call stored the block's status.
  std::uint8_t status = 0x55;
  EXPECT_EQ(jw_write_rampData(sys, 2, samples, &status), NO_ERROR);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(jw_ramp_complete(sys), NO_ERROR);
  const std::vector<JwRequest> sent = board->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].frame,
            (bytes{15, 32, 0, 42, 'b', 0, 2, 0x12, 0x34, 0, 10, 0xFF, 0xF8, 0x0B, 0xCD,
                   static_cast<std::uint8_t>(ur_checksum(sent[0].frame.data() + 1, 14))}));
  EXPECT_EQ(sent[1].frame, (bytes{0x04, 0x22, 0x00, 0x02, 0x24, 0x01, 0x02, 0x03, 0x04, 0x0A}));
  EXPECT_EQ(board->state().rampSlots[0], 42);
  EXPECT_EQ(board->state().slotData[0].samples, (std::vector<std::uint16_t>{0x0102, 0x0304}));
  EXPECT_EQ(jw_write_rampDac(sys, 0xBEEF), NO_ERROR);
  EXPECT_EQ(board->state().rampDac, 0xBEEF);
  // The checksum wraps to one byte: 0x21 + 0xBE + 0xEF = 0x1CE, sent as 0xCE.
  EXPECT_EQ(board->requests().back().frame, (bytes{4, 33, 0xBE, 0xEF, 0xCE}));
}

TEST_F(JwRampCommands, BlocksAndUploadsTheLoadCannotCarryAreRefusedBeforeSending) {
  open(JwPersonality::BRANT);
  // 513 is one more than a block may carry. The buffer also serves the 0x10000-point upload below,
  // which must be refused before its samples are read, since they are not there.
  const std::vector<std::uint16_t> many = ramp_samples(513);
  EXPECT_EQ(jw_write_rampData(sys, 513, many.data(), nullptr), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(jw_write_rampData(sys, -1, many.data(), nullptr), ERR_PARAM_OUT_OF_RANGE);
  // 0x10000 is the first count that no longer fits the two-byte point field of the load header.
  for (int n : {-1, 0x10000}) {
    rr_ramp_hdr_t h = ramp_header(n);
    EXPECT_EQ(jw_load_ramp_data(sys, 0, &h, many.data()), ERR_RAMP_LOAD);
  }
  // A valid header, so that the next two refusals can only be due to the null samples and the null
  // header.
  rr_ramp_hdr_t h = ramp_header(4);
  EXPECT_EQ(jw_load_ramp_data(sys, 0, &h, nullptr), ERR_RAMP_LOAD);
  EXPECT_EQ(jw_load_ramp_data(sys, 0, nullptr, many.data()), ERR_RAMP_LOAD);
  EXPECT_TRUE(board->requests().empty());
}

// An upload sends one load, blocks of up to 512 samples, then a complete. A block that fails gets
// one more round of tries; if the upload still fails, the complete is sent all the same, followed
// by a delete that frees the slot, and the caller gets the first error.
TEST_F(JwRampCommands, UploadSendsBlocksRetriesOnceAndCleansUpAFailure) {
  const std::string L = "JW1_RAMP_LOAD_CMD", D = "JW1_RAMP_DATA_CMD", C = "JW1_RAMP_COMPLETE_CMD",
                    X = "JW1_RAMP_DELETE_CMD";
  // Expands name and count pairs into the flat list that names_sent returns, so {D, 3} stands for
  // three data requests in a row.
  auto seq = [](std::initializer_list<std::pair<std::string, int>> parts) {
    std::vector<std::string> v;
    for (const auto& [name, count] : parts)
      v.insert(v.end(), static_cast<std::size_t>(count), name);
    return v;
  };
  const struct {
    const char* what;
    int points;
    // A refusal count of 3 uses up one round of tries and 6 uses up two; after(1) lets the first
    // block through. With the second block failing once, the data requests are 1 good, 3 refused
    // and 1 resent, 5 in all. Failing twice gives 1 + 6 = 7.
    std::vector<JwFault> faults;
    // Statuses the board returns for accepted blocks. A non-zero one does not stop the upload but
    // uses up the resend: after status 5 the second block gets its three tries only, hence 1 + 3 =
    // 4 data requests.
    std::vector<std::uint8_t> statuses;
    std::vector<std::string> log;
    err_code_t err;
    bool loaded;
  } cases[] = {
      {"1024 points: two full blocks", 1024, {}, {}, seq({{L, 1}, {D, 2}, {C, 1}}), NO_ERROR, true},
      {"1025 points: three blocks", 1025, {}, {}, seq({{L, 1}, {D, 3}, {C, 1}}), NO_ERROR, true},
      {"first block fails once and is sent again",
       1024,
       {JwFault::refuse(3).on(34)},
       {},
       seq({{L, 1}, {D, 5}, {C, 1}}),
       NO_ERROR,
       true},
      {"second block fails once",
       1024,
       {JwFault::refuse(3).on(34).after(1)},
       {},
       seq({{L, 1}, {D, 5}, {C, 1}}),
       NO_ERROR,
       true},
      {"second block fails twice",
       1024,
       {JwFault::refuse(6).on(34).after(1)},
       {},
       seq({{L, 1}, {D, 7}, {C, 1}, {X, 1}}),
       ERR_JW_RECV_FAILED,
       false},
      {"a non-zero status, then a failure without retry",
       1024,
       {JwFault::refuse(3).on(34).after(1)},
       {5},
       seq({{L, 1}, {D, 4}, {C, 1}, {X, 1}}),
       ERR_JW_RECV_FAILED,
       false},
      {"the load refused",
       1024,
       {JwFault::refuse(3).on(32)},
       {},
       seq({{L, 3}, {C, 1}, {X, 1}}),
       ERR_JW_RECV_FAILED,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(JwPersonality::BRANT);
    JwBoardState s = board->state();
    s.rampBlockStatuses = c.statuses;
    board->set_state(s);
    for (const JwFault& f : c.faults) board->inject(f);
    const std::vector<std::uint16_t> samples = ramp_samples(c.points);
    rr_ramp_hdr_t h = ramp_header(c.points);
    MsgCapture msgs;
    EXPECT_EQ(jw_load_ramp_data(sys, 5, &h, samples.data()), c.err);
    EXPECT_EQ(names_sent(*board), c.log);
    const JwBoardState after = board->state();
    // 42 is the ramp ID from ramp_header. After a failure the slot must be empty again, or a
    // half-loaded ramp could be started later.
    EXPECT_EQ(after.rampSlots[5], c.loaded ? 42 : 0xFF);
    if (c.loaded) {
      EXPECT_EQ(after.slotData[5].samples, samples);
      EXPECT_EQ(after.slotData[5].nPoints, c.points);
      EXPECT_EQ(after.slotData[5].updateRate, 0x0BCD);
    }
    std::vector<std::size_t> block_sizes;
    for (const JwRequest& r : board->requests()) {
      if (r.code == 34 && !r.samples.empty()) block_sizes.push_back(r.samples.size());
    }
    // 1025 points leave a remainder of one after two full blocks, and it travels in a block of its
    // own.
    if (c.points == 1025) {
      EXPECT_EQ(block_sizes, (std::vector<std::size_t>{512, 512, 1}));
    }
    close();
  }
}

// ---- Slots, rates and messages ----

TEST_F(JwRampCommands, UpdateRateAndAbortByBoard) {
  // The update rate needs a board that supports it and a filled slot. LORR and HESK refuse it even
  // with the slot filled, yet an abort on them succeeds without sending anything, so callers can
  // abort without checking the board.
  const struct {
    JwPersonality board;
    bool loaded;
    err_code_t rate;
    int abort_code;  // 0: nothing sent
  } cases[] = {
      {JwPersonality::BRANT, false, ERR_INVALID_RAMP_INDEX, 36},
      {JwPersonality::BRANT, true, NO_ERROR, 36},
      {JwPersonality::VANT, false, ERR_INVALID_RAMP_INDEX, 32},
      {JwPersonality::VANT, true, NO_ERROR, 32},
      {JwPersonality::LORR, true, ERR_WRONG_INSTR_BOARD, 0},
      {JwPersonality::HESK, true, ERR_WRONG_INSTR_BOARD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.board));
    open(c.board);
    bytes slots(board->state().rampSlots.size(), 0xFF);
    if (c.loaded) slots[1] = 9;
    preset_slots(slots);
    EXPECT_EQ(jw_ramp_updaterate(sys, 1, 300), c.rate);
    if (c.rate == NO_ERROR) {
      EXPECT_EQ(board->state().slotData[1].updateRate, 300);
    }
    // get() is spelled out to reach the board's own reset, not that of the smart pointer holding
    // it. It empties the request log, so the count below covers the abort alone, and the slots are
    // then set up again.
    board.get()->reset();
    preset_slots(slots);
    EXPECT_EQ(jw_ramp_abort(sys), NO_ERROR);
    if (c.abort_code == 0) {
      EXPECT_TRUE(board->requests().empty());
    } else {
      ASSERT_EQ(board->requests().size(), 1u);
      EXPECT_EQ(board->requests()[0].code, c.abort_code);
      EXPECT_EQ(board->state().rampAborts, 1);
    }
    close();
  }
}

// One idle poll keeps the ramp running for the first check after a start. The first call starts
// it, the second finds it busy and uses up that poll, and the third finds it idle and starts it
// again, which makes two starts from three calls.
TEST_F(JwRampCommands, AStartedRampRunsForItsIdlePollsAndAStartWhileBusyIsRefused) {
  for (JwPersonality p :
       {JwPersonality::LORR, JwPersonality::HESK, JwPersonality::VANT, JwPersonality::BRANT}) {
    SCOPED_TRACE(static_cast<int>(p));
    open(p);
    bytes slots(board->state().rampSlots.size(), 0xFF);
    slots[2] = 4;
    preset_slots(slots);
    JwBoardState s = board->state();
    s.rampRunPolls = 1;
    board->set_state(s);
    EXPECT_EQ(jw_start_ramp_if_idle(sys, 2), NO_ERROR);
    EXPECT_EQ(jw_start_ramp_if_idle(sys, 2), ERR_RAMP_BUSY);  // still running at this poll
    EXPECT_EQ(jw_start_ramp_if_idle(sys, 2), NO_ERROR);       // done by this one
    EXPECT_EQ(board->state().rampStarts, 2);
    // The three refusals exhaust the tries, so the caller sees a receive error rather than a busy
    // ramp.
    board->inject(JwFault::refuse(3));
    EXPECT_EQ(jw_start_ramp_if_idle(sys, 2), ERR_JW_RECV_FAILED);
    close();
  }
}

TEST_F(JwRampCommands, RampMessagesNameTheirKindAndSlot) {
  open(JwPersonality::BRANT);
  // Set to -1, which no expected message yields, so a value left unwritten cannot pass. The two
  // messages also differ in both kind and slot.
  int kind = -1, slot = -1;
  board->send_ramp_message(false, 3);
  EXPECT_EQ(jw_read_ramp_event(sys, &kind, &slot), NO_ERROR);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(slot, 3);
  board->send_ramp_message(true, 0);
  EXPECT_EQ(jw_read_ramp_event(sys, &kind, &slot), NO_ERROR);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(slot, 0);
  // Raising the last byte by one breaks the checksum and leaves the rest of the frame intact. The
  // bytes go out through the peer because send_ramp_message takes only a kind and a slot.
  std::string bad = JwBoard::frame(0x9B, {1});
  bad.back() = static_cast<char>(bad.back() + 1);
  board->peer().send(bad);
  MsgCapture msgs;
  EXPECT_EQ(jw_read_ramp_event(sys, &kind, &slot), ERR_JW_RECV_FAILED);
  close();
  open(JwPersonality::LORR);
  EXPECT_EQ(jw_read_ramp_event(sys, &kind, &slot), ERR_WRONG_INSTR_BOARD);
}

// ---- PIFOC ----

TEST_F(JwRampCommands, PifocLevelAndResetChooseBySystemType) {
  // The system type decides, not the board alone: type 4 on BRANT sends nothing, while type 5 on
  // the same board sends both commands. Type 16 on VANT sends the level only. A command that does
  // not apply still returns NO_ERROR.
  const struct {
    int sysType;
    JwPersonality board;
    int level_code;  // 0: nothing sent
    int reset_code;
  } cases[] = {
      {5, JwPersonality::BRANT, 42, 43},  {7, JwPersonality::BRANT, 42, 43},
      {11, JwPersonality::BRANT, 42, 43}, {13, JwPersonality::BRANT, 42, 43},
      {20, JwPersonality::BRANT, 42, 43}, {16, JwPersonality::VANT, 37, 0},
      {4, JwPersonality::BRANT, 0, 0},    {3, JwPersonality::LORR, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysType);
    open(c.board);
    sys->sysType = static_cast<SYS_TYPE>(c.sysType);
    EXPECT_EQ(jw_write_pifocLevel(sys, 0xC350), NO_ERROR);
    EXPECT_EQ(jw_pifoc_reset(sys, 0x0102, 3), NO_ERROR);
    std::vector<int> codes;
    for (const JwRequest& r : board->requests()) codes.push_back(r.code);
    std::vector<int> want;
    if (c.level_code) want.push_back(c.level_code);
    if (c.reset_code) want.push_back(c.reset_code);
    EXPECT_EQ(codes, want);
    if (c.level_code) {
      EXPECT_EQ(board->state().pifocLevels, std::vector<std::uint16_t>{0xC350});
    }
    if (c.reset_code) {
      ASSERT_EQ(board->state().pifocResets.size(), 1u);
      EXPECT_EQ(board->state().pifocResets[0].value, 0x0102);
      EXPECT_EQ(board->state().pifocResets[0].flag, 3);
    }
    close();
  }
}

// The payload is the slot, gain, interlace and third mode index, one byte each, then the filter
// and bucket count high byte first: 3, 3, 1, 7, 1, 2, 3, 4. The mode index comes from the system
// record and not from the ramp header.
TEST_F(JwRampCommands, CompensationLoadSendsTheHeaderAndTheThirdModeIndex) {
  open(JwPersonality::BRANT);
  preset_slots({0xFF, 0xFF, 0xFF, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  sys->thirdModeIndex = 7;
  rr_ramp_hdr_t h = ramp_header(16);
  h.compGain = 3;
  h.cameraInterlace = 1;
  h.compFilter = 0x0102;
  h.nBuckets = 0x0304;
  EXPECT_EQ(jw_ramp_comp_load(sys, 3, &h), NO_ERROR);
  EXPECT_EQ(jw_pc_ramp_done(sys), NO_ERROR);
  ASSERT_EQ(board->state().compLoads.size(), 1u);
  EXPECT_EQ(board->state().compLoads[0], (bytes{3, 3, 1, 7, 1, 2, 3, 4}));
  EXPECT_EQ(board->state().pcRampDones, 1);
  close();
  open(JwPersonality::VANT);
  EXPECT_EQ(jw_ramp_comp_load(sys, 3, &h), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_pc_ramp_done(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_pc_adc_set(sys, 1, 2, 1, 625), ERR_WRONG_INSTR_BOARD);
  EXPECT_TRUE(board->requests().empty());
}

// The accepted set-ups use channels 0, 1, 5, 6 and 7, the top range 3 and enable 0. Range 4,
// enable 2 and the channels in the gap are refused before anything is sent.
TEST_F(JwRampCommands, ConverterSetUpTakesOnlyItsChannelsRangesAndEnables) {
  open(JwPersonality::BRANT);
  for (int ch : {2, 3, 4, 8}) {
    EXPECT_EQ(jw_pc_adc_set(sys, static_cast<std::uint8_t>(ch), 0, 1, 625), ERR_PARAM_OUT_OF_RANGE);
  }
  EXPECT_EQ(jw_pc_adc_set(sys, 1, 4, 1, 625), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(jw_pc_adc_set(sys, 1, 3, 2, 625), ERR_PARAM_OUT_OF_RANGE);
  std::int64_t v = 0;
  EXPECT_EQ(jw_pifoc_adcRead(sys, 2, &v), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_TRUE(board->requests().empty());
  for (int ch : {0, 1, 5, 6, 7}) {
    EXPECT_EQ(jw_pc_adc_set(sys, static_cast<std::uint8_t>(ch), 3, 0, 0x1234), NO_ERROR);
  }
  EXPECT_EQ(board->state().adcSets.size(), 5u);
  EXPECT_EQ(board->state().adcSets[4].period, 0x1234);
}

// A PIFOC record whose diagnostic log is a fresh file of the configuration's ramps folder.
struct PifocLogged {
  pifoc_info_t pifoc{};
  std::filesystem::path log;
  // Makes the system record point at this object's own member, so the pointer must be cleared
  // before the object goes away; the tests do this at the end of each case. An old log is removed
  // first because the whole text is compared.
  explicit PifocLogged(sys_info_t* sys, int id) {
    pifoc.id = id;
    sys->pifoc = &pifoc;
    std::filesystem::create_directories(std::filesystem::path(u_config_dir()) / "ramps");
    log = std::filesystem::path(u_config_dir()) / "ramps" / ("pifoclog." + std::to_string(id));
    std::filesystem::remove(log);
  }
  // A log that was never created reads as an empty string, which is what the cases without a
  // diagnostic expect.
  std::string text() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~PifocLogged() { std::filesystem::remove(log); }
};

TEST_F(JwRampCommands, CompensationReadingsAreCheckedThenScaledByTheShift) {
  // Readings stand in the order min, max, first, mid, last and are checked in that order, so with
  // max and last both saturated the message names max. The two refused values are the ends of the
  // signed 24-bit range.
  const struct {
    const char* what;
    std::uint32_t readings[5];
    // A reading is multiplied by 2 to the power (4 - shift): shift 4 leaves it alone, shift 2
    // gives 4 times and shift 0 gives 16 times. The raw 0xFFFFFFFC is taken as -4 and becomes -16.
    // A shift above 4 is refused.
    std::uint8_t shift;
    err_code_t err;
    const char* message;
    std::int64_t scaled[5];
  } cases[] = {
      {"min saturated",
       {0x007FFFFF, 1, 2, 3, 4},
       4,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad min value 0x007fffff\n",
       {}},
      {"max and last saturated: max named",
       {1, 0xFF800000, 2, 3, 0x007FFFFF},
       4,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad max value 0xff800000\n",
       {}},
      {"first saturated",
       {1, 2, 0xFF800000, 3, 4},
       4,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad first value 0xff800000\n",
       {}},
      {"mid saturated",
       {1, 2, 3, 0x007FFFFF, 4},
       4,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad mid value 0x007fffff\n",
       {}},
      {"last saturated",
       {1, 2, 3, 4, 0xFF800000},
       4,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad last value 0xff800000\n",
       {}},
      {"shift 2 multiplies by 4",
       {1, 2, 3, 0xFFFFFFFC, 0x007FFFFE},
       2,
       NO_ERROR,
       "",
       {4, 8, 12, -16, 0x007FFFFE * 4LL}},
      {"shift 4 keeps the readings", {1, 2, 3, 4, 5}, 4, NO_ERROR, "", {1, 2, 3, 4, 5}},
      {"shift 0 multiplies by 16", {1, 2, 3, 4, 5}, 0, NO_ERROR, "", {16, 32, 48, 64, 80}},
      {"shift 5 refused",
       {1, 2, 3, 4, 5},
       5,
       ERR_PIFOC_COMP,
       "### jw_pifoc_comp: bad shift value 0x00000005\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(JwPersonality::BRANT);
    PifocLogged logged(sys, 4711);
    JwBoardState s = board->state();
    s.compValues[0] = 0xABCD;
    s.compValues[1] = 0x0102;
    std::copy(std::begin(c.readings), std::end(c.readings), s.compReadings);
    s.compShift = c.shift;
    board->set_state(s);
    jw_pifoc_comp_t out{};
    MsgCapture msgs;
    EXPECT_EQ(jw_pifoc_comp(sys, &out), c.err);
    EXPECT_EQ(msgs.text(), c.message);
    EXPECT_EQ(logged.text(), c.message);
    if (c.err == NO_ERROR) {
      EXPECT_EQ(out.value1, 0xABCD);
      EXPECT_EQ(out.value2, 0x0102);
      const std::int64_t got[5] = {out.min, out.max, out.first, out.mid, out.last};
      for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.scaled[i]) << i;
    }
    sys->pifoc = nullptr;
    close();
  }
}

TEST_F(JwRampCommands, WithoutAPifocRecordTheDiagnosticIsPrintedOnly) {
  open(JwPersonality::BRANT);
  JwBoardState s = board->state();
  s.compReadings[0] = 0x007FFFFF;
  board->set_state(s);
  jw_pifoc_comp_t out{};
  MsgCapture msgs;
  EXPECT_EQ(jw_pifoc_comp(sys, &out), ERR_PIFOC_COMP);
  EXPECT_EQ(msgs.text(), "### jw_pifoc_comp: bad min value 0x007fffff\n");
}

TEST_F(JwRampCommands, AdcReadingsOfChannelOneAreCheckedAndScaled) {
  // Channel 1 is checked and scaled, so 0xFFFFFF9C, which is -100, becomes -200 at shift 3.
  // Channel 0 is passed on as a signed 32-bit value: its shift is ignored, and 0x80000000 is a
  // valid reading there although channel 1 refuses it.
  const struct {
    std::uint8_t channel;
    std::uint32_t raw;
    std::uint8_t shift;
    err_code_t err;
    const char* message;
    std::int64_t value;
  } cases[] = {
      {1, 0x80000000, 4, ERR_PIFOC_COMP, "### jw_pifoc_adcRead: invalid ADC value = 0x80000000\n",
       0},
      {1, 0x007FFFFF, 4, ERR_PIFOC_COMP, "### jw_pifoc_adcRead: invalid ADC value = 0x007fffff\n",
       0},
      {1, 0xFF800000, 4, ERR_PIFOC_COMP, "### jw_pifoc_adcRead: invalid ADC value = 0xff800000\n",
       0},
      {1, 100, 2, NO_ERROR, "", 400},
      {1, 0xFFFFFF9C, 3, NO_ERROR, "", -200},
      {1, 100, 5, ERR_PIFOC_COMP, "### jw_pifoc_adcRead: invalid ADC shift = 0x00000005\n", 0},
      {0, 100, 2, NO_ERROR, "", 100},
      {0, 0x80000000, 4, NO_ERROR, "", -2147483648LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    open(JwPersonality::BRANT);
    PifocLogged logged(sys, 4712);
    JwBoardState s = board->state();
    if (c.channel == 1)
      s.adcReadings = {c.raw};
    else
      s.adcChannel0 = c.raw;
    s.adcShift = c.shift;
    board->set_state(s);
    // The 7 must survive a failed read, since the output is written on success only.
    std::int64_t value = 7;
    MsgCapture msgs;
    EXPECT_EQ(jw_pifoc_adcRead(sys, c.channel, &value), c.err);
    EXPECT_EQ(msgs.text(), c.message);
    EXPECT_EQ(logged.text(), c.message);
    EXPECT_EQ(value, c.err == NO_ERROR ? c.value : 7);
    sys->pifoc = nullptr;
    close();
  }
}

// Ten readings falling by one from -10 sum to -145, and the mean -14.5 is cut toward zero to -14;
// from 19 down to 10 the sum is 145 and the mean 14. Rounding down would give -15 in the first
// case.
TEST_F(JwRampCommands, LeakageIsTheTruncatedMeanOfTenReadingsAfterTheSettlingTime) {
  const struct {
    // Null selects the defaults, range 2 and period 625. The settling time follows the period:
    // twice the period, 1250, doubles the wait from 360 to 720 ms.
    const jw_pifoc_adc_params_t* params;
    std::uint8_t range;
    std::uint16_t period;
    std::int64_t wait_ms;
    std::int32_t first;  // readings first, first - 1, ... after the discarded one
    std::int64_t mean;
  } defaults_case{nullptr, 2, 625, 360, -10, -14};
  static const jw_pifoc_adc_params_t given{1, 1250};
  const decltype(defaults_case) cases[] = {defaults_case, {&given, 1, 1250, 720, 19, 14}};
  for (const auto& c : cases) {
    // Virtual time lets the wait be compared exactly, to the nanosecond, without the test really
    // sleeping.
    ScopedVirtualTime vt;
    open(JwPersonality::BRANT);
    JwBoardState s = board->state();
    // Large enough to shift the mean by more than 100000 if it were counted.
    s.adcReadings = {0x00100000};  // the discarded first reading
    for (int i = 0; i < 10; ++i) {
      const std::int32_t v = c.first - i;
      s.adcReadings.push_back(static_cast<std::uint32_t>(v));
    }
    board->set_state(s);
    std::int64_t leakage = 0;
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(jw_pifoc_leakage(sys, c.params, &leakage), NO_ERROR);
    EXPECT_EQ(plat_monotonic_ns() - t0, c.wait_ms * 1000000);
    EXPECT_EQ(leakage, c.mean);
    const JwBoardState after = board->state();
    ASSERT_EQ(after.adcSets.size(), 2u);
    EXPECT_EQ(after.adcSets[0].channel, 1);
    EXPECT_EQ(after.adcSets[1].channel, 0);
    for (const auto& set : after.adcSets) {
      EXPECT_EQ(set.range, c.range);
      EXPECT_EQ(set.enable, 1);
      EXPECT_EQ(set.period, c.period);
    }
    // One discarded reading plus the ten that are averaged.
    EXPECT_EQ(after.adcReads, 11);
    close();
  }
}

}  // namespace
