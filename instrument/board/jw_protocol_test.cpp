/*
 * Checks the JW serial protocol code, first its command tables alone, then the open, write, read
 * and close path over a pseudo-terminal to a simulated board. The fixture ties a board to the
 * first record of the global sysInfo array; a request is built in a shared buffer, ur_writeJW
 * sends it, and the reply overwrites that same buffer. Results are then judged from return codes,
 * the captured message text and what the board recorded. Because sysInfo and gl_DevInfo are
 * global, links must be closed and records reset before the next test starts.
 */
#include "instrument/board/jw_protocol.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

// Measured on the steady clock, so a change of the wall clock during a wait cannot upset the time
// bounds. The cast drops fractions: 9900.9 ms counts as 9900.
long long elapsed_ms(steady::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady::now() - since).count();
}

// Turns the transcript's chars into unsigned bytes, so values from 0x80 up compare correctly even
// where char is signed.
bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---- Tables, names and board tests, without a line ------------------------------------------

TEST(JwTables, AgreeWithTheSimulatedBoardsOwnCopiesOnEveryCode) {
  const JwPersonality boards[] = {JwPersonality::BRANT, JwPersonality::LORR, JwPersonality::HESK,
                                  JwPersonality::VANT};
  for (JwPersonality p : boards) {
    JwBoard board(p);
    int type = static_cast<int>(p);
    const jw_cmd_table_t* table = jw_cmd_table(type);
    ASSERT_NE(table, nullptr);
    // Starts at code 0 and runs past the table's count, so codes without an entry are compared as
    // well: there the look-up gives null, taken as -1, and the board must also answer -1.
    for (int code = 0; code < table->count + 2; ++code) {
      const jw_cmd_t* e = jw_cmd_entry(type, code);
      EXPECT_EQ(e != nullptr ? e->reqLen : -1, board.request_length(code)) << type << ":" << code;
      EXPECT_EQ(e != nullptr ? e->replyLen : -1, board.reply_length(code)) << type << ":" << code;
    }
  }
  // Types that are no JW board have neither a table nor entries, so callers must be ready for null
  // from both look-ups.
  EXPECT_EQ(jw_cmd_table(BD_TARN), nullptr);
  EXPECT_EQ(jw_cmd_entry(BD_CAN, 1), nullptr);
}

TEST(JwTables, NamesLengthsAndCodesOfChosenCommands) {
  struct Case {
    int board;
    int code;
    const char* name;
    int req;
    int reply;
  };
  // Lengths count the code, the data and the checksum, but not the length byte that goes ahead of
  // them. JW1_LLC_SET_CMD has 4: one code, two level bytes, one checksum. A reply length of 0
  // marks a command that is only acknowledged.
  const Case cases[] = {
      {BD_BRANT, JW1_LLC_SET_CMD, "JW1_LLC_SET_CMD", 4, 0},
      {BD_BRANT, JW1_RAMP_DATA_CMD, "JW1_RAMP_DATA_CMD", 4, 3},
      {BD_BRANT, JW1_PC_READ_CMD, "JW1_PC_READ_CMD", 2, 27},
      {BD_BRANT, 58, "JW1_TURRETPOS_REPORT_CMD", 3, 0},
      {BD_LORR, JW2_BRELT_POS_CMD, "JW2_BRELT_POS_CMD", 2, 8},
      {BD_LORR, 62, "JW2_RS_MOVING_CMD", 2, 3},
      {BD_HESK, 2, "HESK_SHUTTER_STATE_CMD", 3, 0},
      {BD_HESK, 42, "HESK_SHUTTER_OUTPUT_CMD", 3, 0},
      {BD_VANT, VANT_RAMP_REQUEST_CMD, "VANT_RAMP_REQUEST_CMD", 2, 14},
      {BD_VANT, 41, "VANT_CUSTOM_CAMERA_CMD", 10, 0},
  };
  for (const Case& c : cases) {
    const jw_cmd_t* e = jw_cmd_entry(c.board, c.code);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->name, c.name);
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->reqLen, c.req) << c.name;
    EXPECT_EQ(e->replyLen, c.reply) << c.name;
  }
}

TEST(JwTables, BoardTestAndChecksum) {
  static sys_info_t record;
  // Walks the whole range of board types, so a type added between the two ends is expected not to
  // be a JW board until it is named in the condition below.
  for (int type = BD_NONE; type <= BD_NOTNEEDED; ++type) {
    record.instrBdType = static_cast<INSTR_BD_TYPE>(type);
    bool jw = type == BD_BRANT || type == BD_LORR || type == BD_HESK || type == BD_VANT;
    EXPECT_EQ(jw_is_jw_board(&record), jw) << type;
  }
  EXPECT_FALSE(jw_is_jw_board(nullptr));

  // The checksum is the byte sum modulo 256. Here 5 + 12 + 23 = 40 = 0x28; in the next array 255 +
  // 2 = 257, which wraps to 1. With no bytes to add it is 0.
  const std::uint8_t frame[] = {0x05, 0x0C, 0x17};
  EXPECT_EQ(ur_checksum(frame, 3), 0x28);
  const std::uint8_t wraps[] = {0xFF, 0x02};
  EXPECT_EQ(ur_checksum(wraps, 2), 0x01);
  EXPECT_EQ(ur_checksum(wraps, 0), 0x00);
}

// ---- Against the simulated board -------------------------------------------------------------

// A board of the given personality on system 0's link, opened by ur_initJW with the device
// table running. The board must have seen no malformed request by the end.
struct JwLink : ::testing::Test {
  std::unique_ptr<JwBoard> board;
  sys_info_t* sys = &sysInfo[0];
  // Holds the request on the way out and the reply on the way back, so arguments are gone after a
  // command. The one byte beyond the largest block lets the block test place a guard value there.
  std::uint8_t buf[JW_BLOCK_MAX + 1] = {};

  // The records are global and may carry values from an earlier test, so all are put to defaults
  // before the device table starts. The table must be running before a link is opened, as
  // ur_initJW registers the port in it.
  void SetUp() override {
    for (sys_info_t& s : sysInfo) sb_set_defaults(&s);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  // The order matters: closing a link takes its port out of the device table, so the links go
  // first, then the count must be 0, and only then is the table shut. The board outlives its port
  // and is asked for violations last.
  void TearDown() override {
    for (sys_info_t& s : sysInfo) {
      if (s.jwLink.port != SIO_CLOSED) {
        EXPECT_EQ(ur_closeJW(&s.jwLink), NO_ERROR);
      }
      sb_set_defaults(&s);
    }
    EXPECT_EQ(gl_DevInfo.count, 0);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
  }

  // Board type and port name must be in the record before ur_initJW, which reads both from it. The
  // type is a plain cast, so the personalities must keep the same values as the board types.
  // Assigning a new board destroys the one before it, so a caller that changes boards closes the
  // old link first.
  void open(JwPersonality p) {
    board = std::make_unique<JwBoard>(p);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  }

  // A request as every command routine builds it: the length from the board's table.
  err_code_t command(std::uint8_t code, const bytes& args, bool wantData) {
    // A code missing from the table yields -100 and nothing is sent. The caller has to pass
    // exactly reqLen - 2 argument bytes, since the code and the checksum take the other two:
    // {0x0C, 0x17} goes with a reqLen of 4. The checksum is left to ur_writeJW.
    const jw_cmd_t* e = jw_cmd_entry(sys->instrBdType, code);
    if (e == nullptr) return -100;
    buf[0] = e->reqLen;
    buf[1] = code;
    std::copy(args.begin(), args.end(), buf + 2);
    return ur_writeJW(&sys->jwLink, buf[0], buf, wantData, 0);
  }

  int port_timeout() {
    // Starts at -1 so that a failed query cannot pass for a real time-out in the comparison that
    // follows.
    int seconds = -1;
    EXPECT_EQ(sio_get_timeout(sys->jwLink.port, &seconds), NO_ERROR);
    return seconds;
  }
};

TEST_F(JwLink, OpensTheBoardPortAt38400WithoutFlowControlAndRegistersIt) {
  open(JwPersonality::BRANT);
  PtySettings s = board->peer().settings();
  EXPECT_EQ(s.baud, 38400u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_FALSE(s.xon_out);
  EXPECT_FALSE(s.xon_in);
  EXPECT_FALSE(s.cts_flow);
  // Two seconds is the port's resting time-out. The reader waits longer than that for a first byte
  // and must put this value back, which later tests check after each command.
  EXPECT_EQ(port_timeout(), 2);
  ASSERT_EQ(gl_DevInfo.count, 1);
  EXPECT_EQ(gl_DevInfo.devices[0].handle, sys->jwLink.port);
  EXPECT_EQ(gl_DevInfo.devices[0].dev_type, DEV_SERIAL_2);
  EXPECT_EQ(gl_DevInfo.devices[0].record, sys);
}

TEST_F(JwLink, LightLevelWriteIsTheFiveBytesOfItsFrame) {
  open(JwPersonality::BRANT);
  // Level 1000 goes to a BRANT board as 4095 - 1000 = 3095 = 0x0C17.
  EXPECT_EQ(command(JW1_LLC_SET_CMD, {0x0C, 0x17}, false), NO_ERROR);
  // The length byte 0x04 covers the four bytes after it, and the checksum leaves it out: 0x05 +
  // 0x0C + 0x17 = 0x28.
  EXPECT_EQ(to_bytes(board->peer().transcript()), (bytes{0x04, 0x05, 0x0C, 0x17, 0x28}));
  EXPECT_EQ(board->state().llcLevel, 3095);
}

TEST_F(JwLink, DataReplyIsCopiedOverTheFrameFromTheEchoedCodeOn) {
  open(JwPersonality::VANT);
  EXPECT_EQ(command(VANT_EE_SERIAL_READ_CMD, {}, true), NO_ERROR);
  std::uint32_t serial = board->state().serialNumber;
  // The reply's length byte is not stored, so the code lands in buf[0] and the serial number in
  // buf[1] to buf[4], highest byte first. The checksum in buf[5] is the sum of the five bytes
  // before it.
  EXPECT_EQ(buf[0], VANT_EE_SERIAL_READ_CMD);
  EXPECT_EQ(buf[1], serial >> 24);
  EXPECT_EQ(buf[4], serial & 0xFF);
  EXPECT_EQ(buf[5], ur_checksum(buf, 5));
}

TEST_F(JwLink, ReplyLengthComesBackWithTheReply) {
  struct Case {
    const char* what;
    std::uint8_t code;
    bool wantData;
    std::vector<JwFault> faults;
    bool bareAck;
    err_code_t result;
    int replyLen;
  };
  // The length is that of the reply actually received, not the one in the table: six is code, four
  // data bytes and checksum, while the shortened reply has one data byte and so gives 3. An
  // ordinary acknowledgement is code and checksum, 2; a bare one and a failure both give 0, so
  // only the return code tells those two apart.
  const Case cases[] = {
      {"data reply", VANT_EE_SERIAL_READ_CMD, true, {}, false, NO_ERROR, 6},
      {"short data reply",
       VANT_EE_SERIAL_READ_CMD,
       true,
       {JwFault::short_reply(1)},
       false,
       NO_ERROR,
       3},
      {"acknowledgement", VANT_RESET_KVT_CMD, false, {}, false, NO_ERROR, 2},
      {"bare acknowledgement", VANT_RESET_KVT_CMD, false, {}, true, NO_ERROR, 0},
      {"failure",
       VANT_EE_SERIAL_READ_CMD,
       true,
       {JwFault::refuse(3)},
       false,
       ERR_JW_RECV_FAILED,
       0},
  };
  open(JwPersonality::VANT);
  MsgCapture msgs;
  for (const Case& c : cases) {
    // The reset has to come before the faults are queued, as it drops those still pending from the
    // case before. The bare acknowledgement mode is set on each pass, so no case inherits it.
    board->reset();
    board->set_bare_ack(c.bareAck);
    for (const JwFault& f : c.faults) board->inject(f);
    const jw_cmd_t* e = jw_cmd_entry(BD_VANT, c.code);
    buf[0] = e->reqLen;
    buf[1] = c.code;
    // Starts at -1 so that an expected 0 proves the call wrote the length even when it failed.
    int replyLen = -1;
    EXPECT_EQ(ur_writeJW_reply(&sys->jwLink, buf[0], buf, c.wantData, 0, &replyLen), c.result)
        << c.what;
    EXPECT_EQ(replyLen, c.replyLen) << c.what;
  }
  // Without a place for the length it is what ur_writeJW is.
  board->reset();
  buf[0] = 2;
  buf[1] = VANT_SW_VERSION_CMD;
  EXPECT_EQ(ur_writeJW_reply(&sys->jwLink, 2, buf, 1, 0, nullptr), NO_ERROR);
  EXPECT_EQ(buf[1], board->state().swVersion);
}

// What one command meets on the line and what comes of it. Every case leaves the port's read
// time-out as it found it.
struct WriteCase {
  const char* what;
  JwPersonality board;
  std::uint8_t code;
  bytes args;
  bool wantData;
  std::vector<JwFault> faults;
  err_code_t result;
  // Requests the board must have seen: 1 means no retry, 3 means every attempt was used.
  std::size_t sends;
  // The exact text logged, in order. An empty string demands silence, so a refusal cured by a
  // retry must leave no trace.
  std::string messages;
};

TEST_F(JwLink, WriterRetriesOnlyOnBadChecksumsAndRefusals) {
  const std::string failed_llc = "ur_writeJW failed: cmd=JW1_LLC_SET_CMD\n";
  const std::string failed_sw = "ur_writeJW failed: cmd=JW1_SW_VERSION_CMD\n";
  // An acknowledgement holds just the code 255, so that is also its sum. The faulty checksum is
  // one too high, and 255 + 1 wraps to 0. In the data case the sum is 31 + 49 = 80, so 81 is
  // received.
  const std::string bad_ack = "ur_readJW: checksum err recv 0 calc 255\n";
  // A bad checksum or a refusal has the frame sent again, up to three sends in all, so two
  // failures still end well and a third is reported. Any other fault ends the command after one
  // send. Within one send the reader takes at most three frames: two unsolicited ones may precede
  // the reply, but with three of them the reply is never reached.
  const WriteCase cases[] = {
      {"bad checksum once",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::bad_checksum(1)},
       NO_ERROR,
       2,
       bad_ack},
      {"bad checksum three times",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::bad_checksum(3)},
       ERR_JW_RECV_FAILED,
       3,
       bad_ack + bad_ack + bad_ack + failed_llc},
      {"bad checksum on a data reply",
       JwPersonality::BRANT,
       JW1_SW_VERSION_CMD,
       {},
       true,
       {JwFault::bad_checksum(1)},
       NO_ERROR,
       2,
       "ur_readJW: checksum err recv 81 calc 80\n"},
      {"refused twice",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::refuse(2)},
       NO_ERROR,
       3,
       ""},
      {"refused three times",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::refuse(3)},
       ERR_JW_RECV_FAILED,
       3,
       failed_llc},
      {"refused data read",
       JwPersonality::BRANT,
       JW1_SW_VERSION_CMD,
       {},
       true,
       {JwFault::refuse(JwFault::FOREVER)},
       ERR_JW_RECV_FAILED,
       3,
       failed_sw},
      {"two unsolicited ahead",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::unsolicited(2, JW_MSG_9B, {0x03})},
       NO_ERROR,
       1,
       ""},
      {"three unsolicited ahead",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::unsolicited(3, JW_MSG_9C, {0x01})},
       ERR_JW_RECV_FAILED,
       1,
       "ur_readJW: received unsolicited info\n" + failed_llc},
      {"unsolicited ahead of data",
       JwPersonality::LORR,
       JW2_SW_VERSION_CMD,
       {},
       true,
       {JwFault::unsolicited(1, JW_MSG_87, {}), JwFault::unsolicited(1, JW_MSG_9D, {})},
       NO_ERROR,
       1,
       ""},
      // 0x81 is a message only when one is awaited; ahead of an acknowledgement it is junk.
      {"0x81 ahead of an ack",
       JwPersonality::LORR,
       JW2_LLC_SET_CMD,
       {50},
       false,
       {JwFault::unsolicited(1, JW_MSG_81, {})},
       ERR_JW_RECV_FAILED,
       1,
       "ur_writeJW failed: cmd=JW2_LLC_SET_CMD\n"},
      {"wrong code for an ack",
       JwPersonality::BRANT,
       JW1_LLC_SET_CMD,
       {0x0C, 0x17},
       false,
       {JwFault::wrong_code(0x05)},
       ERR_JW_RECV_FAILED,
       1,
       failed_llc},
      {"wrong code for data",
       JwPersonality::BRANT,
       JW1_SW_VERSION_CMD,
       {},
       true,
       {JwFault::wrong_code(0x20)},
       ERR_JW_RECV_FAILED,
       1,
       "ur_writeJW: recvd invalid resp  wanted 31  got 32\n" + failed_sw},
      {"ack where data was wanted",
       JwPersonality::BRANT,
       JW1_SW_VERSION_CMD,
       {},
       true,
       {JwFault::wrong_code(JW_ACK)},
       ERR_JW_RECV_FAILED,
       1,
       "ur_writeJW: recvd invalid resp  wanted 31  got 255\n" + failed_sw},
      {"truncated reply",
       JwPersonality::HESK,
       HESK_SW_VERSION_CMD,
       {},
       true,
       {JwFault::truncate(2)},
       ERR_JW_RECV_TIMEOUT,
       1,
       "ur_readJW: sio_read_data failed\nur_writeJW failed: cmd=HESK_SW_VERSION_CMD\n"},
  };
  MsgCapture msgs;
  for (const WriteCase& c : cases) {
    // Neighbouring cases for the same personality share one link. When the personality changes,
    // the port is closed while its board still exists, because open() replaces the board.
    if (!board || board->personality() != c.board) {
      if (board) {
        ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
      }
      open(c.board);
    }
    board->reset();
    // Drops what the last case left unread, such as the acknowledgement behind three unsolicited
    // frames, which would otherwise be waiting when the next case starts.
    ASSERT_EQ(ur_clear_buffer(&sys->jwLink), NO_ERROR);
    for (const JwFault& f : c.faults) board->inject(f);
    // Cleared after any reopening, so the text compared below comes from this one command.
    msgs.clear();
    EXPECT_EQ(command(c.code, c.args, c.wantData), c.result) << c.what;
    EXPECT_EQ(msgs.text(), c.messages) << c.what;
    EXPECT_EQ(board->requests().size(), c.sends) << c.what;
    EXPECT_EQ(port_timeout(), 2) << c.what;
    // Asked on each pass because a board replaced in a later case is gone by the time TearDown
    // looks for violations.
    EXPECT_EQ(board->violations(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(JwLink, BareAcknowledgementEndsTheReadWithNothingRead) {
  open(JwPersonality::HESK);
  // In this mode a command answers with no code and no checksum. That satisfies a caller who
  // wanted only an acknowledgement, but not one who wanted data.
  board->set_bare_ack(true);
  MsgCapture msgs;
  EXPECT_EQ(command(HESK_LLC_SET_CMD, {200}, false), NO_ERROR);
  // Wanting data of a command the board only acknowledges reads as a reply with code 0.
  EXPECT_EQ(command(HESK_LLC_SET_CMD, {201}, true), ERR_JW_RECV_FAILED);
  EXPECT_EQ(msgs.text(),
            "ur_writeJW: recvd invalid resp  wanted 3  got 0\n"
            "ur_writeJW failed: cmd=HESK_LLC_SET_CMD\n");
  // The second level took effect although its command was reported as failed: the error concerns
  // the reply, not whether the board carried out the request.
  EXPECT_EQ(board->state().llcLevel, 201);
}

TEST_F(JwLink, SilentBoardTimesOutAfterTenSecondsAndTheTimeoutIsPutBack) {
  open(JwPersonality::BRANT);
  // Three differs from the two seconds set at opening, so the last check can tell a restored value
  // from one reset to the default.
  ASSERT_EQ(sio_set_timeout(sys->jwLink.port, 3), NO_ERROR);
  // Silence for good, so a second send would also go unanswered and push the elapsed time far
  // beyond the upper bound.
  board->inject(JwFault::silence(JwFault::FOREVER));
  MsgCapture msgs;
  auto start = steady::now();
  EXPECT_EQ(command(JW1_LLC_SET_CMD, {0x0C, 0x17}, false), ERR_JW_RECV_TIMEOUT);
  long long ms = elapsed_ms(start);
  // The lower bound allows a little timer slack below ten seconds; the upper one leaves room for a
  // slow machine yet stays well short of a second wait of ten.
  EXPECT_GE(ms, 9900);
  EXPECT_LT(ms, 12500);
  EXPECT_EQ(msgs.text(),
            "ur_readJW: timed out on first byte, respType=1\n"
            "ur_writeJW failed: cmd=JW1_LLC_SET_CMD\n");
  EXPECT_EQ(board->requests().size(), 1u);  // a time-out is not retried
  EXPECT_EQ(port_timeout(), 3);
}

TEST_F(JwLink, ReplyDelayedThreeSecondsStillArrives) {
  open(JwPersonality::VANT);
  // Longer than the port's resting time-out of two seconds, so the reply is only caught if the
  // reader really extends the wait for the first byte.
  board->inject(JwFault::delayed(milliseconds(3000)));
  auto start = steady::now();
  EXPECT_EQ(command(VANT_SW_VERSION_CMD, {}, true), NO_ERROR);
  EXPECT_GE(elapsed_ms(start), 2900);
  EXPECT_EQ(buf[1], board->state().swVersion);
  EXPECT_EQ(port_timeout(), 2);
}

TEST_F(JwLink, ReaderClassifiesFramesByTheResponseTypeAsked) {
  struct Case {
    const char* what;
    JwPersonality board;
    std::vector<std::string> frames;
    // 1 asks for an acknowledgement, 2 for data and 3 for an unsolicited message. The same frame
    // can be a hit for one type and be passed over for another, as the acknowledgements here show.
    int respType;
    err_code_t result;
    int length;
    std::uint8_t code;  // buf[0] on success with a length
    std::string messages;
  };
  const std::string ack = JwBoard::frame(JW_ACK, {});
  const std::string m9c = JwBoard::frame(JW_MSG_9C, {0x04});
  const std::string m81 = JwBoard::frame(JW_MSG_81, {0x01, 0x02});
  // The true sum is 0x9C + 0x04 = 0xA0, or 160, so a zero in the last place is certain to be wrong
  // and the message must name 160 as calculated.
  std::string bad_sum = m9c;
  bad_sum.back() = 0;
  // Here the reader is called directly, so its own codes for a refusal and a bad checksum come
  // out; the writer retries on these two and finally turns them into ERR_JW_RECV_FAILED. A zero
  // length byte or one with the top bit set ends the read at once with success and length 0,
  // leaving the acknowledgement behind it unread. The zero is built with a count because a string
  // made from a "\0" literal would be empty.
  const Case cases[] = {
      {"message awaited behind two others",
       JwPersonality::BRANT,
       {ack, ack, m9c},
       3,
       NO_ERROR,
       3,
       JW_MSG_9C,
       ""},
      {"no message in three frames",
       JwPersonality::BRANT,
       {ack, ack, ack},
       3,
       ERR_JW_RECV_FAILED,
       0,
       0,
       ""},
      {"0x81 awaited from a LORR board", JwPersonality::LORR, {m81}, 3, NO_ERROR, 4, JW_MSG_81, ""},
      {"0x81 is no BRANT message",
       JwPersonality::BRANT,
       {m81, m81, m81},
       3,
       ERR_JW_RECV_FAILED,
       0,
       0,
       ""},
      {"ack taken as data", JwPersonality::BRANT, {ack}, 2, NO_ERROR, 2, JW_ACK, ""},
      {"refusal",
       JwPersonality::VANT,
       {JwBoard::frame(JW_REFUSE, {})},
       2,
       JW_RECV_REFUSED,
       0,
       0,
       ""},
      {"bad checksum",
       JwPersonality::BRANT,
       {bad_sum},
       3,
       JW_RECV_BAD_CHECKSUM,
       0,
       0,
       "ur_readJW: checksum err recv 0 calc 160\n"},
      {"zero length byte",
       JwPersonality::BRANT,
       {std::string(1, '\0'), ack},
       1,
       NO_ERROR,
       0,
       0,
       ""},
      {"top bit set", JwPersonality::BRANT, {"\x85", ack}, 1, NO_ERROR, 0, 0, ""},
      {"unknown response type", JwPersonality::BRANT, {ack}, 7, NO_ERROR, 0, 0, ""},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    if (!board || board->personality() != c.board) {
      if (board) {
        ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
      }
      open(c.board);
    }
    ASSERT_EQ(ur_clear_buffer(&sys->jwLink), NO_ERROR);
    // The frames go out joined in one piece, so the reader has to part them by their length bytes
    // and not by when they arrive.
    std::string line;
    for (const std::string& f : c.frames) line += f;
    board->peer().send(line);
    msgs.clear();
    int length = -1;
    // Overwrites the frame of the case before, so a code check cannot succeed on old bytes.
    std::memset(buf, 0xEE, JW_FRAME_SIZE);
    EXPECT_EQ(ur_readJW(&sys->jwLink, buf, c.respType, &length), c.result) << c.what;
    EXPECT_EQ(length, c.length) << c.what;
    // With length 0 there is no frame to look at, so the buffer's content is left unchecked for
    // failures and empty reads.
    if (c.length > 0) {
      EXPECT_EQ(buf[0], c.code) << c.what;
    }
    EXPECT_EQ(msgs.text(), c.messages) << c.what;
    EXPECT_EQ(port_timeout(), 2) << c.what;
  }
}

TEST_F(JwLink, UnsolicitedFrameWakesTheDeviceWaitWithTheRecord) {
  open(JwPersonality::BRANT);
  board->send_message(JW_MSG_9B, {0x02});
  dev_info_t out{};
  int fired = DEV_NO_EVENT;
  auto start = steady::now();
  // Polls for up to three seconds, since the frame needs some time to cross the line. The wait
  // only reports that data is there and consumes none of it, so the read below still gets the
  // whole frame.
  while (fired == DEV_NO_EVENT && elapsed_ms(start) < 3000) {
    fired = dev_data_read(DEV_SERIAL_2, &out, 0);
  }
  ASSERT_EQ(fired, DEV_SERIAL_2);
  EXPECT_EQ(out.handle, sys->jwLink.port);
  EXPECT_EQ(out.record, sys);
  int length = 0;
  EXPECT_EQ(ur_readJW(&sys->jwLink, buf, JW_RESP_UNSOLICITED, &length), NO_ERROR);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buf[0], JW_MSG_9B);
  EXPECT_EQ(buf[1], 0x02);
}

TEST_F(JwLink, RampBlockOfFiveHundredTwelvePointsGoesAsIs) {
  open(JwPersonality::BRANT);
  JwBoardState raw = board->state();
  raw.loadsChecked = false;  // a block of its own, without the load that opens one
  board->set_state(raw);
  const int n = JW_RAMP_BLOCK_POINTS;
  // The block opens with an ordinary request frame that carries its own checksum over code and
  // point count: 512 is sent as 2 and 0. The samples follow, and a second checksum covers them
  // alone. In total 5 + 2 * 512 + 1 = 1030 bytes, all prepared by the caller.
  buf[0] = 4;
  buf[1] = JW1_RAMP_DATA_CMD;
  buf[2] = n >> 8;
  buf[3] = n & 0xFF;
  buf[4] = ur_checksum(buf + 1, 3);
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) {
    // Each sample is two bytes, high byte first. The high part stays at or below 511 >> 4 = 31,
    // while the low part is cut to eight bits, which makes neighbouring samples differ.
    buf[5 + 2 * i] = static_cast<std::uint8_t>(i >> 4);
    buf[6 + 2 * i] = static_cast<std::uint8_t>(i * 7);
    sum += buf[5 + 2 * i] + buf[6 + 2 * i];
  }
  buf[5 + 2 * n] = static_cast<std::uint8_t>(sum);
  buf[JW_BLOCK_MAX] = 0xAB;  // must stay: nothing is added after the block
  // The last argument marks a block: the given length is then the full number of bytes to send,
  // and the writer adds no checksum of its own.
  EXPECT_EQ(ur_writeJW(&sys->jwLink, JW_BLOCK_MAX, buf, 1, 1), NO_ERROR);
  EXPECT_EQ(buf[0], JW1_RAMP_DATA_CMD);
  EXPECT_EQ(buf[1], 0);  // block status
  EXPECT_EQ(buf[JW_BLOCK_MAX], 0xAB);
  ASSERT_EQ(board->requests().size(), 1u);
  const JwRequest r = board->requests()[0];
  ASSERT_EQ(r.samples.size(), static_cast<std::size_t>(n));
  // For the last point 511 >> 4 is 0x1F and 511 * 7 = 3577 ends in 0xF9, so the board must have
  // put together 0x1FF9. A swapped byte order or a lost byte would show here.
  EXPECT_EQ(r.samples[511], (511 >> 4) << 8 | ((511 * 7) & 0xFF));
  EXPECT_EQ(r.frame.size(), static_cast<std::size_t>(JW_BLOCK_MAX));
}

TEST_F(JwLink, WriterRefusesLengthsItsBufferCannotHold) {
  open(JwPersonality::BRANT);
  MsgCapture msgs;
  // A valid code, so that the length or the null link is the sole reason for each refusal.
  buf[1] = JW1_SW_VERSION_CMD;
  EXPECT_EQ(ur_writeJW(&sys->jwLink, JW_MAX_LENGTH + 1, buf, 0, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(ur_writeJW(&sys->jwLink, JW_BLOCK_MAX + 1, buf, 1, 1), ERR_INVALID_PARAM);
  // Two is the smallest length, as every request has at least a code and a checksum. The bounds
  // differ by mode: plain requests stop at JW_MAX_LENGTH, blocks at JW_BLOCK_MAX.
  EXPECT_EQ(ur_writeJW(&sys->jwLink, 1, buf, 0, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(ur_writeJW(nullptr, 2, buf, 0, 0), ERR_INVALID_PARAM);
  std::string refused;
  for (int i = 0; i < 4; ++i) refused += "ur_writeJW: ERR_INVALID_PARAM\n";
  EXPECT_EQ(msgs.text(), refused);
  // The parameters are checked before anything is written, so not one byte may have reached the
  // board.
  EXPECT_TRUE(board->peer().transcript().empty());
}

TEST_F(JwLink, PortNoRecordHoldsHasNoOwnerAndNoNames) {
  open(JwPersonality::BRANT);
  JwBoard other(JwPersonality::BRANT);
  // Opened straight through the serial layer, so the port works but no sysInfo record holds its
  // handle. Reader, writer and name look-up all find the board type through that record and must
  // give up without it.
  jw_link_t stray = JW_LINK_CLOSED;
  ASSERT_EQ(sio_open(other.path().c_str(), &stray.port), NO_ERROR);
  ASSERT_EQ(sio_init(stray.port, nullptr, 0), NO_ERROR);
  MsgCapture msgs;
  int length = -1;
  EXPECT_EQ(ur_readJW(&stray, buf, JW_RESP_ACK, &length), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(ur_cmd_str(stray.port, JW1_LLC_SET_CMD), "INVALID_PARAM");
  buf[0] = 2;
  buf[1] = JW1_SW_VERSION_CMD;
  EXPECT_EQ(ur_writeJW(&stray, 2, buf, 1, 0), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(msgs.text(), "ur_writeJW failed: cmd=INVALID_PARAM\n");
  EXPECT_EQ(ur_readJW(nullptr, buf, JW_RESP_ACK, &length), ERR_SYS_INFO_NOT_AVAIL);
  // Idle records all hold SIO_CLOSED as their port, so the look-up must not take one of them for
  // the owner of a closed handle.
  EXPECT_STREQ(ur_cmd_str(SIO_CLOSED, 1), "INVALID_PARAM");
  // Closed through the serial layer as it was opened: the port was never put in the device table,
  // so ur_closeJW would report an error when removing it.
  EXPECT_EQ(sio_close(&stray.port), NO_ERROR);
}

TEST_F(JwLink, PortOwnedByAnotherBoardTypeIsRefused) {
  open(JwPersonality::LORR);
  // System 2 takes the port over as a Tarn system would never do; the first owner is used.
  sysInfo[2].instrBdType = BD_TARN;
  sysInfo[2].jwLink.port = sys->jwLink.port;
  // Records are searched from index 0 up, so the first system wins over system 2 although both
  // hold the handle.
  EXPECT_EQ(jw_owner_of(sys->jwLink.port), sys);
  sys->instrBdType = BD_TARN;
  MsgCapture msgs;
  int length = -1;
  EXPECT_EQ(ur_readJW(&sys->jwLink, buf, JW_RESP_ACK, &length), ERR_WRONG_INSTR_BOARD);
  // An owner of a type without a command table gives an empty name and a message, unlike a missing
  // owner, which gives "INVALID_PARAM". The writer puts UNKNOWN_CMD in its failure text in place
  // of the empty name.
  EXPECT_STREQ(ur_cmd_str(sys->jwLink.port, 3), "");
  EXPECT_EQ(msgs.take(), "ur_cmd_str: unknown instrBdType\n");
  buf[0] = 3;
  buf[1] = JW2_LLC_SET_CMD;
  buf[2] = 10;
  EXPECT_EQ(ur_writeJW(&sys->jwLink, 3, buf, 0, 0), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(), "ur_cmd_str: unknown instrBdType\nur_writeJW failed: cmd=UNKNOWN_CMD\n");
  sys->instrBdType = BD_LORR;
  // Without this TearDown would find the same handle in two records and try to close it a second
  // time.
  sysInfo[2].jwLink.port = SIO_CLOSED;
}

TEST_F(JwLink, CommandNamesByBoardWithEntryZeroBeyondTheList) {
  struct Case {
    JwPersonality board;
    int code;
    const char* name;
  };
  // A code outside a board's list gets the name of entry zero. BRANT ends at 58, so 59 already
  // reads as JW1_INVALID_CMD, and so does a code as far off as 255 on a LORR board with its own
  // prefix.
  const Case cases[] = {
      {JwPersonality::BRANT, 58, "JW1_TURRETPOS_REPORT_CMD"},
      {JwPersonality::BRANT, 59, "JW1_INVALID_CMD"},
      {JwPersonality::LORR, 62, "JW2_RS_MOVING_CMD"},
      {JwPersonality::LORR, 255, "JW2_INVALID_CMD"},
      {JwPersonality::VANT, 41, "VANT_CUSTOM_CAMERA_CMD"},
      {JwPersonality::VANT, 42, "VANT_INVALID_CMD"},
      {JwPersonality::HESK, 2, "HESK_SHUTTER_STATE_CMD"},
      {JwPersonality::HESK, 42, "HESK_SHUTTER_OUTPUT_CMD"},
      {JwPersonality::HESK, 0, "HESK_INVALID_CMD"},
      {JwPersonality::HESK, 43, "HESK_INVALID_CMD"},
  };
  for (const Case& c : cases) {
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(c.board);
    sys->jwLink.port = 1234;  // a name look-up only compares handles
    EXPECT_STREQ(ur_cmd_str(1234, c.code), c.name);
  }
  // The handle 1234 was never opened, so it must be gone before TearDown tries to close each port
  // that is not SIO_CLOSED.
  sys->jwLink.port = SIO_CLOSED;
}

TEST_F(JwLink, ElevenOpenCloseCyclesLeaveTheDeviceTableEmpty) {
  // Set up by hand because open() would make a new board each time, while all the cycles here must
  // reuse one line.
  board = std::make_unique<JwBoard>(JwPersonality::VANT);
  sys->instrBdType = BD_VANT;
  ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(ur_initJW(sys), NO_ERROR) << i;
    // An entry left behind by the cycle before would make this 2.
    EXPECT_EQ(gl_DevInfo.count, 1);
    ASSERT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR) << i;
    EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
    EXPECT_EQ(gl_DevInfo.count, 0);
  }
  // The link is already closed by the loop, so a second close is refused as a bad parameter rather
  // than quietly accepted.
  EXPECT_EQ(ur_closeJW(&sys->jwLink), ERR_INVALID_PARAM);
  EXPECT_EQ(ur_closeJW(nullptr), ERR_INVALID_PARAM);
}

TEST_F(JwLink, CloseClosesThePortEvenWhenTheTableHasLostIt) {
  open(JwPersonality::BRANT);
  // Takes the port out of the table behind the link's back, so the removal inside ur_closeJW
  // fails. That error is returned, but it must not stop the port from being closed.
  ASSERT_EQ(dev_remove_device(sys->jwLink.port), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(ur_closeJW(&sys->jwLink), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(msgs.text(), "dev_remove_device failed: err=ERR_PARAM_OUT_OF_RANGE\n");
  // The port is free again: an exclusive open of the same line succeeds.
  EXPECT_EQ(ur_initJW(sys), NO_ERROR);
}

TEST_F(JwLink, OpenFailuresReportTheCauseAndLeaveNothingOpen) {
  TempDir dir;
  board = std::make_unique<JwBoard>(JwPersonality::BRANT);
  const std::string missing = (dir / "COM9").string();
  const std::string plain = dir.write("plain", "").string();
  struct Case {
    const char* what;
    INSTR_BD_TYPE type;
    std::string port;
    bool table;
    std::string message;
  };
  // The caller gets ERR_JW_COMM for every cause; only the message names the real one. In the last
  // case the port itself opens and the registration then fails, so the open has to be undone.
  const Case cases[] = {
      {"not a JW board", BD_TARN, board->path(), true,
       "ur_initJW: error initializing " + board->path() + ": ERR_WRONG_INSTR_BOARD\n"},
      {"no such port", BD_BRANT, missing, true,
       "ur_initJW: error initializing " + missing + ": ERR_CANT_OPEN_SERIAL\n"},
      {"not a terminal", BD_LORR, plain, true,
       "ur_initJW: error initializing " + plain + ": ERR_CANT_OPEN_SERIAL\n"},
      {"no port named", BD_HESK, "", true,
       "ur_initJW: error initializing : ERR_CANT_OPEN_SERIAL\n"},
      {"no device table", BD_VANT, board->path(), false,
       "dev_add_device failed: err=ERR_DEV_CNTRL\nur_initJW: error initializing " + board->path() +
           ": ERR_DEV_CNTRL\n"},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    if (!c.table) {
      // Stops the table for this case only. It is started again at the end of the pass, since the
      // open after the loop and TearDown both need it running.
      ASSERT_EQ(dev_close_cntrl(), NO_ERROR);
    }
    sys->instrBdType = c.type;
    ASSERT_EQ(sys_set_text(&sys->instrComm, c.port.c_str()), NO_ERROR);
    msgs.clear();
    EXPECT_EQ(ur_initJW(sys), ERR_JW_COMM) << c.what;
    EXPECT_EQ(msgs.text(), c.message) << c.what;
    EXPECT_EQ(sys->jwLink.port, SIO_CLOSED) << c.what;
    if (!c.table) {
      ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // a port is never created
  // A plain file is refused as a port and must come out unchanged, with no bytes written to it.
  EXPECT_EQ(read_file_bytes(plain), "");
  msgs.clear();
  EXPECT_EQ(ur_initJW(nullptr), ERR_JW_COMM);
  EXPECT_EQ(msgs.text(), "ur_initJW: error initializing (null): ERR_WRONG_INSTR_BOARD\n");
  // The line the table-less open let go of can be opened again.
  sys->instrBdType = BD_BRANT;
  ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  EXPECT_EQ(ur_initJW(sys), NO_ERROR);
}

TEST_F(JwLink, ReopeningAnOpenLinkClosesAndUnregistersTheOldPortFirst) {
  open(JwPersonality::LORR);
  MsgCapture msgs;
  // The same line again: the exclusive open only succeeds once the old port has let it go.
  ASSERT_EQ(ur_initJW(sys), NO_ERROR) << msgs.text();
  ASSERT_EQ(gl_DevInfo.count, 1);
  EXPECT_EQ(gl_DevInfo.devices[0].handle, sys->jwLink.port);
  EXPECT_EQ(command(JW2_SW_VERSION_CMD, {}, true), NO_ERROR);

  // Another board's line: the first one is closed and out of the table.
  JwBoard second(JwPersonality::LORR);
  // Changes only the name in the record; the link still holds the first board's port until
  // ur_initJW closes it.
  ASSERT_EQ(sys_set_text(&sys->instrComm, second.path().c_str()), NO_ERROR);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR) << msgs.text();
  ASSERT_EQ(gl_DevInfo.count, 1);
  EXPECT_EQ(gl_DevInfo.devices[0].handle, sys->jwLink.port);
  EXPECT_EQ(command(JW2_SW_VERSION_CMD, {}, true), NO_ERROR);
  // One request on each board shows that the second command went to the new line and not to the
  // old one.
  EXPECT_EQ(board->requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  sio_port_t first_line = SIO_CLOSED;
  EXPECT_EQ(sio_open(board->path().c_str(), &first_line), NO_ERROR);
  EXPECT_EQ(sio_close(&first_line), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  // The second board is local and is destroyed before TearDown runs, so its link is closed and its
  // violations are checked here.
  EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  EXPECT_EQ(second.violations(), std::vector<std::string>{});
}

// Restores the serial layer's system calls however the test ends.
struct SyscallsRestored {
  ~SyscallsRestored() { plat_serial_syscalls() = plat_serial_default_syscalls(); }
};

TEST_F(JwLink, LateReplyToAFailedSendIsDrainedBeforeTheNextCommand) {
  open(JwPersonality::BRANT);
  SyscallsRestored restore;
  // The output queue never shows empty, as on a line held by flow control: the send fails at
  // its bound although the frame went out and the board answers it.
  plat_serial_syscalls().ioctl = [](int fd, unsigned long request, void* arg) {
    // TIOCOUTQ asks how many bytes still wait to be sent. A constant 5 makes the frame look stuck
    // forever, while every other request goes to the real call and the line keeps working.
    if (request == TIOCOUTQ) {
      *static_cast<int*>(arg) = 5;
      return 0;
    }
    return plat_serial_default_syscalls().ioctl(fd, request, arg);
  };
  MsgCapture msgs;
  EXPECT_EQ(command(JW1_LLC_SET_CMD, {0x0C, 0x17}, false), ERR_JW_SEND_FAILED);
  // Put back before the next command, which would otherwise fail to send in the same way.
  plat_serial_syscalls() = plat_serial_default_syscalls();
  EXPECT_EQ(msgs.take(),
            "ur_writeJW: sio_send_data failed  i=0  len=5\n"
            "ur_writeJW failed: cmd=JW1_LLC_SET_CMD\n");
  EXPECT_EQ(board->state().llcLevel, 3095);
  // The stale acknowledgement is length byte, code and checksum, three bytes. Waiting until all
  // have arrived makes sure the next command really starts with them in its input.
  int waiting = 0;
  for (auto start = steady::now(); waiting < 3 && elapsed_ms(start) < 2000;) {
    ASSERT_EQ(sio_bytes_waiting(sys->jwLink.port, &waiting), 0);
  }
  ASSERT_EQ(waiting, 3) << "the acknowledgement of the failed send is on the line";

  // The next command reads its own reply, not that acknowledgement.
  EXPECT_EQ(command(JW1_SW_VERSION_CMD, {}, true), NO_ERROR);
  EXPECT_EQ(buf[0], JW1_SW_VERSION_CMD);
  EXPECT_EQ(buf[1], board->state().swVersion);
  EXPECT_EQ(msgs.text(), "");
  // One request per command: the failed send was not repeated.
  EXPECT_EQ(board->requests().size(), 2u);
}

TEST_F(JwLink, ClearBufferDrainsInputAndFailsOnAClosedLink) {
  open(JwPersonality::LORR);
  board->send_message(JW_MSG_87, {1, 2, 3});
  int waiting = 0;
  // The message is six bytes: length, code, three data bytes and checksum. Draining sooner could
  // let the rest arrive afterwards and spoil the count of 0.
  for (auto start = steady::now(); waiting < 6 && elapsed_ms(start) < 2000;) {
    ASSERT_EQ(sio_bytes_waiting(sys->jwLink.port, &waiting), 0);
  }
  ASSERT_EQ(waiting, 6);
  EXPECT_EQ(ur_clear_buffer(&sys->jwLink), NO_ERROR);
  EXPECT_EQ(sio_bytes_waiting(sys->jwLink.port, &waiting), 0);
  EXPECT_EQ(waiting, 0);

  jw_link_t closed = JW_LINK_CLOSED;
  MsgCapture msgs;
  // With no open port the serial layer's failure comes back as ERR_JW_COMM, and the message has no
  // line break at its end.
  EXPECT_EQ(ur_clear_buffer(&closed), ERR_JW_COMM);
  EXPECT_EQ(msgs.text(), "sio_clear_buffer failed.");
}

}  // namespace
