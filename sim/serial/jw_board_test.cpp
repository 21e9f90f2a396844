/*
 * Drives simulated boards over their pseudo-terminals as a host would and compares the raw reply
 * bytes, then the board's state and logs. Apart from the table-length test and the printing test,
 * each test builds a board, opens its path with Host, sends frames made by request() or written
 * out by hand, and collects answers with get(). The board works on its peer's thread, so a test
 * waits for the reply before it looks at state(), requests(), calls() or violations(). Expected
 * bytes are mostly literals, so a framing change in the board shows up here rather than being
 * mirrored.
 */
#include "sim/serial/jw_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace {

using std::chrono::milliseconds;
using bytes = std::vector<std::uint8_t>;

// The host's end of the line, opened plainly: raw bytes in and out.
struct Host {
  // Owned by this struct, which closes it on destruction; a copied Host would close the same
  // descriptor twice, so pass it by reference.
  int fd;
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal. A
  // failed open leaves -1 here, which the destructor skips and the first put() reports as a failed
  // write.
  explicit Host(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Host() {
    if (fd >= 0) close(fd);
  }
  // A gtest ASSERT returns from the function it stands in, so a short write ends put() and marks
  // the test failed, but the test body carries on to its next line.
  void put(const bytes& b) const { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
  // What arrives: waits up to 2 s for count bytes, then takes whatever follows within 50 ms,
  // so a reply longer than expected shows.
  bytes get(std::size_t count) const {
    bytes out;
    std::uint8_t buf[2048];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The time-out is chosen anew before each read: long while bytes are still owed, short once
      // count is reached. With count 0 the first wait is already the short one, so get(0) is how a
      // test checks that the line stays silent for 50 ms.
      if (poll(&p, 1, out.size() < count ? 2000 : 50) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

// A request as the library frames it: length, code, arguments, checksum.
bytes request(std::uint8_t code, const bytes& args) {
  bytes out;
  // The length byte counts the code, the arguments and the checksum but not itself, hence the 2.
  // Code 5 with 0C 17 gives length 4.
  out.push_back(static_cast<std::uint8_t>(args.size() + 2));
  out.push_back(code);
  // The checksum covers the code and the arguments, not the length byte, and keeps the low eight
  // bits: 05 + 0C + 17 = 28.
  unsigned sum = code;
  for (std::uint8_t b : args) {
    out.push_back(b);
    sum += b;
  }
  out.push_back(static_cast<std::uint8_t>(sum));
  return out;
}

// Both answers are ordinary frames without data, so the checksum simply repeats the code: FF for
// an acknowledgement, FE for a refusal.
const bytes ACK = {0x02, 0xFF, 0xFF};
const bytes REFUSAL = {0x02, 0xFE, 0xFE};

TEST(JwBoard, CarriesOutSetCommandsAndAnswersReadsWithTheTablesReplyLength) {
  JwBoard board(JwPersonality::BRANT);
  Host host(board.path());
  // 4095 - 1000 = 3095 = 0x0C17, sent high byte first. The board stores the value as it came, so
  // the state below holds 3095, not 1000.
  host.put(request(5, {0x0C, 0x17}));  // light level, sent as 4095 - 1000
  EXPECT_EQ(host.get(3), ACK);
  EXPECT_EQ(board.state().llcLevel, 3095);
  host.put(request(6, {}));
  EXPECT_EQ(host.get(5), (bytes{0x04, 0x06, 0x0C, 0x17, 0x29}));
  host.put(request(10, {0x00, 0x01, 0xE2, 0x40}));  // serial number 123456
  EXPECT_EQ(host.get(3), ACK);
  host.put(request(11, {}));
  // 123456 is 0x0001E240; the sum 0B + 00 + 01 + E2 + 40 is 0x12E, of which 2E goes out.
  EXPECT_EQ(host.get(7), (bytes{0x06, 0x0B, 0x00, 0x01, 0xE2, 0x40, 0x2E}));
  // Two frames go out before anything is read, so the board has to split them itself and answer in
  // order: three bytes of acknowledgement, then six of the read. The read reply repeats the
  // address ahead of the value 5A.
  host.put(request(30, {0x10, 0x02, 0x5A}));  // I/O write, then read back
  host.put(request(29, {0x10, 0x02}));
  EXPECT_EQ(host.get(9), (bytes{0x02, 0xFF, 0xFF, 0x05, 0x1D, 0x10, 0x02, 0x5A, 0x89}));

  std::vector<JwRequest> log = board.requests();
  // Six frames were sent, in the order 5, 6, 10, 11, 30, 29, so index 0 is the light level and
  // index 5 the I/O read.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].name, "JW1_LLC_SET_CMD");
  EXPECT_EQ(log[0].args, (bytes{0x0C, 0x17}));
  EXPECT_EQ(log[0].frame, (bytes{0x04, 0x05, 0x0C, 0x17, 0x28}));
  EXPECT_EQ(log[5].name, "JW1_READ_IO_CMD");
  EXPECT_TRUE(board.violations().empty());
}

TEST(JwBoard, PersonalitiesKeepTheirOwnTables) {
  struct Case {
    JwPersonality personality;
    int code;
    int request;
    int reply;
  };
  // Lengths are those of the frame's length byte, data plus 2. BRANT's code 9 takes no arguments
  // (2) and answers twelve slot IDs (14); VANT's code 41 takes eight bytes (10). A reply length of
  // 0 goes with a plain acknowledgement, a request length of 0 marks a code only the board sends,
  // and -1 a code that personality lacks.
  const Case cases[] = {
      {JwPersonality::BRANT, 9, 2, 14}, {JwPersonality::BRANT, 55, 0, 3},
      {JwPersonality::LORR, 33, 2, 8},  {JwPersonality::LORR, 62, 2, 3},
      {JwPersonality::HESK, 0, -1, -1}, {JwPersonality::HESK, 42, 3, 0},
      {JwPersonality::VANT, 41, 10, 0}, {JwPersonality::VANT, 42, -1, -1},
  };
  for (const Case& c : cases) {
    JwBoard board(c.personality);
    EXPECT_EQ(board.request_length(c.code), c.request) << c.code;
    EXPECT_EQ(board.reply_length(c.code), c.reply) << c.code;
  }
}

TEST(JwBoard, RefusesMalformedRequestsAndRecordsWhy) {
  struct Case {
    const char* what;
    bytes sent;
    std::string violation;
  };
  // Each frame is wrong in one respect only, so the violation names the check that caught it. The
  // first has a correct checksum (05 + 0C = 11) and one argument byte too few; the second has the
  // right length and a checksum one too low. 0x3B is 59 and 0x37 is 55.
  const Case cases[] = {
      {"length", {0x03, 0x05, 0x0C, 0x11}, "JW1_LLC_SET_CMD: length 3, the table says 4"},
      {"checksum", {0x04, 0x05, 0x0C, 0x17, 0x27}, "JW1_LLC_SET_CMD: checksum 0x27, expected 0x28"},
      {"unknown code", {0x02, 0x3B, 0x3B}, "unknown code 59 (length 2)"},
      {"board only", {0x02, 0x37, 0x37}, "JW1_ZOOM_POSITION_CMD: sent only by the board"},
  };
  JwBoard board(JwPersonality::BRANT);
  Host host(board.path());
  for (const Case& c : cases) {
    // Clears the log between cases, so each comparison sees just the violation of its own frame.
    board.reset();
    host.put(c.sent);
    EXPECT_EQ(host.get(3), REFUSAL) << c.what;
    EXPECT_EQ(board.violations(), std::vector<std::string>{c.violation}) << c.what;
  }
  EXPECT_EQ(board.state().llcLevel, 4095);  // nothing refused was carried out

  board.reset();
  // Neither byte can start a request, so each is dropped alone and logged. No refusal is sent for
  // them: the four bytes read below are all that arrives, and the good frame behind them is still
  // found.
  host.put({0x00, 0x90});
  host.put(request(31, {}));
  EXPECT_EQ(host.get(4), (bytes{0x03, 0x1F, 0x31, 0x50}));
  EXPECT_EQ(board.violations(),
            (std::vector<std::string>{"bad length byte 0x00", "bad length byte 0x90"}));
}

TEST(JwBoard, TakesARampBlockWithItsSamplesAndSampleChecksum) {
  JwBoard board(JwPersonality::BRANT);
  // Goes through a whole copy of the state, so other fields keep their defaults. Anything the
  // board changed between state() and set_state() would be overwritten, which is why this is done
  // while no request is under way.
  JwBoardState raw = board.state();
  raw.loadsChecked = false;  // a block of its own, without the load that opens one
  board.set_state(raw);
  Host host(board.path());
  // A ramp block is a normal frame followed by bytes its length does not count. The frame 04 22 00
  // 02 24 announces two samples; then come 0102 and 0304, high byte first, and their own sum 01 +
  // 02 + 03 + 04 = 0A.
  bytes block = {0x04, 0x22, 0x00, 0x02, 0x24, 0x01, 0x02, 0x03, 0x04, 0x0A};
  host.put(block);
  // The data byte 00 is the block status, rampBlockStatus in the board's state.
  EXPECT_EQ(host.get(4), (bytes{0x03, 0x22, 0x00, 0x22}));
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(board.requests()[0].samples, (std::vector<std::uint16_t>{0x0102, 0x0304}));
  EXPECT_EQ(board.requests()[0].frame, block);
  EXPECT_TRUE(board.violations().empty());

  // Only the trailing sample sum changes. The header's checksum still fits, so the refusal must
  // come from the second check, made after all samples are in.
  block.back() = 0x0B;
  host.put(block);
  EXPECT_EQ(host.get(3), REFUSAL);
  EXPECT_EQ(board.violations(),
            std::vector<std::string>{"JW1_RAMP_DATA_CMD: sample checksum 0x0b, expected 0x0a"});
}

TEST(JwBoard, FaultsChangeTheRepliesTheyAreSetFor) {
  const bytes read = request(31, {});  // software version: 03 1F 31 50
  struct Case {
    const char* what;
    JwFault fault;
    bytes first;   // reply to the first request
    bytes second;  // and to the second
  };
  // The undisturbed reply is 03 1F 31 50. A wrong code and a short reply are still valid frames
  // with recomputed checksums (20 + 31 = 51, and 1F alone), so a host can notice them only by code
  // or length. Unless told otherwise a fault lasts one reply, which is why the second answer is
  // normally whole again.
  const Case cases[] = {
      {"bad checksum", JwFault::bad_checksum(), {0x03, 0x1F, 0x31, 0x51}, {0x03, 0x1F, 0x31, 0x50}},
      {"refuse twice", JwFault::refuse(2), REFUSAL, REFUSAL},
      {"silence", JwFault::silence(), {}, {0x03, 0x1F, 0x31, 0x50}},
      {"truncate", JwFault::truncate(2), {0x03, 0x1F}, {0x03, 0x1F, 0x31, 0x50}},
      {"wrong code", JwFault::wrong_code(0x20), {0x03, 0x20, 0x31, 0x51}, {0x03, 0x1F, 0x31, 0x50}},
      {"short reply", JwFault::short_reply(0), {0x02, 0x1F, 0x1F}, {0x03, 0x1F, 0x31, 0x50}},
      {"unsolicited ahead",
       JwFault::unsolicited(2, 0x9B, {0x03}),
       {0x03, 0x9B, 0x03, 0x9E, 0x03, 0x9B, 0x03, 0x9E, 0x03, 0x1F, 0x31, 0x50},
       {0x03, 0x1F, 0x31, 0x50}},
      {"other code only",
       JwFault::refuse().on(6),
       {0x03, 0x1F, 0x31, 0x50},
       {0x03, 0x1F, 0x31, 0x50}},
      {"this code only", JwFault::refuse(JwFault::FOREVER).on(31), REFUSAL, REFUSAL},
  };
  JwBoard board(JwPersonality::BRANT);
  Host host(board.path());
  for (const Case& c : cases) {
    // Also removes faults left from the case before; the FOREVER refusal, and a fault that never
    // matched, would otherwise stay active.
    board.reset();
    board.inject(c.fault);
    host.put(read);
    // For the silence case first is empty, so this checks a quiet line for 50 ms before the second
    // request is sent.
    EXPECT_EQ(host.get(c.first.size()), c.first) << c.what;
    host.put(read);
    EXPECT_EQ(host.get(c.second.size()), c.second) << c.what;
    EXPECT_TRUE(board.violations().empty()) << c.what;
  }
}

TEST(JwBoard, RefusedAndUnheardCommandsAreNotCarriedOut) {
  JwBoard board(JwPersonality::LORR);
  Host host(board.path());
  // Both faults match the first request and both are used up by it, though only the silence shows.
  // The second request therefore finds no fault left and is acknowledged.
  board.inject(JwFault::refuse());
  board.inject(JwFault::silence().on(3));
  host.put(request(3, {100}));
  EXPECT_EQ(host.get(0), bytes{});  // both faults matched: silence wins
  host.put(request(3, {101}));
  EXPECT_EQ(host.get(3), ACK);
  EXPECT_EQ(board.state().llcLevel, 101);
}

TEST(JwBoard, DelayedReplyComesLate) {
  JwBoard board(JwPersonality::VANT);
  Host host(board.path());
  // The delay has to be longer than the 50 ms that get(0) listens and shorter than the 2 s the
  // next get() waits, or one of the two checks fails.
  board.inject(JwFault::delayed(milliseconds(400)));
  host.put(request(27, {}));
  EXPECT_EQ(host.get(0), bytes{});
  EXPECT_EQ(host.get(4), (bytes{0x03, 0x1B, 0x41, 0x5C}));
}

TEST(JwBoard, SendsBareAcknowledgementsAndMessagesOfItsOwn) {
  JwBoard board(JwPersonality::HESK);
  Host host(board.path());
  board.set_bare_ack(true);
  host.put(request(3, {7}));
  EXPECT_EQ(host.get(1), bytes{0x00});
  board.send_message(0x87, {0x01, 0x02});
  EXPECT_EQ(host.get(5), (bytes{0x04, 0x87, 0x01, 0x02, 0x8A}));
  // The literal can be turned into a std::string this way only because the frame holds no zero
  // byte; a 00 would end the string early.
  EXPECT_EQ(JwBoard::frame(0x9D, {}), std::string("\x02\x9D\x9D"));
}

TEST(JwBoard, SetReplyFixesAReadCommandsData) {
  JwBoard board(JwPersonality::BRANT);
  Host host(board.path());
  // Three bytes are given and the table wants twelve, so nine zero bytes follow. The length byte
  // becomes 14, the data sits at reply[2] to reply[13], and the checksum is 9 + 1 + FF + 3 =
  // 0x10C, cut to 0C.
  board.set_reply(9, {0x01, 0xFF, 0x03});  // slot list, padded to twelve bytes
  host.put(request(9, {}));
  bytes reply = host.get(15);
  ASSERT_EQ(reply.size(), 15u);
  EXPECT_EQ(reply[0], 14);
  EXPECT_EQ(reply[2], 0x01);
  EXPECT_EQ(reply[4], 0x03);
  EXPECT_EQ(reply[13], 0x00);
  EXPECT_EQ(reply[14], static_cast<std::uint8_t>(9 + 1 + 0xFF + 3));
  // The reply stood in for the command, which the board still logged once, as it came.
  std::vector<JwRequest> log = board.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "JW1_RAMP_REQUEST_CMD");
  EXPECT_EQ(log[0].frame, request(9, {}));
  EXPECT_TRUE(board.violations().empty());
}

TEST(JwBoard, ShortReplyKeepsItsFrameWholeAndLeavesAcknowledgementsAlone) {
  JwBoard board(JwPersonality::BRANT);
  Host host(board.path());
  board.inject(JwFault::short_reply(2, JwFault::FOREVER));
  // 10001 is 0x2711, so the full data would be 00 00 27 11. The first two bytes go, with length 4
  // and checksum 0B to match them.
  host.put(request(11, {}));  // serial number 10001: four data bytes, two go
  EXPECT_EQ(host.get(4), (bytes{0x04, 0x0B, 0x00, 0x00, 0x0B}));
  // The fault is still active here, being FOREVER, yet the acknowledgement comes back complete.
  host.put(request(30, {0x10, 0x00, 0x01}));
  EXPECT_EQ(host.get(3), ACK);
  EXPECT_TRUE(board.violations().empty());
}

TEST(JwBoard, RampSlotsAnswerTheListRequestAndADeleteFreesOneSlot) {
  struct Case {
    JwPersonality personality;
    std::uint8_t request;
    std::uint8_t remove;
    std::size_t slots;
    std::string violation;  // of a delete of slot 12
  };
  // The slot limit in the refusal is 11 for all four personalities, even those that hold only four
  // slots, so the last column is the same apart from the command name.
  const Case cases[] = {
      {JwPersonality::BRANT, 9, 37, 12, "JW1_RAMP_DELETE_CMD: slot 12, the last slot is 11"},
      {JwPersonality::LORR, 27, 47, 4, "JW2_RAMP_DELETE_CMD: slot 12, the last slot is 11"},
      {JwPersonality::HESK, 23, 36, 4, "HESK_RAMP_DELETE_CMD: slot 12, the last slot is 11"},
      {JwPersonality::VANT, 7, 33, 12, "VANT_RAMP_DELETE_CMD: slot 12, the last slot is 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.personality));
    JwBoard board(c.personality);
    Host host(board.path());
    ASSERT_EQ(board.state().rampSlots, bytes(c.slots, 0xFF));
    JwBoardState state = board.state();
    // Gives slot i the ID i + 1, so that each slot is distinct and none looks free (0xFF).
    for (std::size_t i = 0; i < c.slots; ++i) state.rampSlots[i] = static_cast<std::uint8_t>(i + 1);
    board.set_state(state);

    // The list: every slot's ID, in the reply length of the board's table (a reply is laid out
    // as a request is: length, code, data, checksum).
    host.put(request(c.request, {}));
    EXPECT_EQ(host.get(c.slots + 3), request(c.request, state.rampSlots));

    // A delete frees its slot; on a 4-slot board one of slots 4 to 11 changes nothing.
    for (std::uint8_t slot : {1, 4, 11}) {
      // On a 4-slot board slots 4 and 11 are acknowledged although nothing is there to free; a
      // host cannot tell this from a real delete by the reply.
      host.put(request(c.remove, {slot}));
      EXPECT_EQ(host.get(3), ACK);
    }
    bytes expected = state.rampSlots;
    expected[1] = 0xFF;
    if (c.slots == 12) expected[4] = expected[11] = 0xFF;
    EXPECT_EQ(board.state().rampSlots, expected);
    EXPECT_TRUE(board.violations().empty());

    // No board has a slot 12.
    host.put(request(c.remove, {12}));
    EXPECT_EQ(host.get(3), REFUSAL);
    EXPECT_EQ(board.violations(), std::vector<std::string>{c.violation});
    EXPECT_EQ(board.state().rampSlots, expected);
    // The list request, three deletes and the refused delete: a well-framed request is logged even
    // when its argument is refused.
    EXPECT_EQ(board.requests().size(), 5u);
  }
}

TEST(JwBoard, AFaultCanWaitForItsTurn) {
  JwBoard board(JwPersonality::LORR);
  Host host(board.path());
  // on() and after() each return a changed copy, so the order of the chain is the order of the
  // settings. Only replies to code 47 count towards the two that pass: slots 0 and 1 are
  // acknowledged, code 31 is ignored, the third 47 is refused, and the fourth passes because the
  // fault covers one reply.
  board.inject(JwFault::refuse().on(47).after(2));
  for (std::uint8_t slot : {0, 1}) {
    host.put(request(47, {slot}));
    EXPECT_EQ(host.get(3), ACK);
  }
  host.put(request(31, {0}));  // another code does not count
  EXPECT_EQ(host.get(3), ACK);
  host.put(request(47, {2}));
  EXPECT_EQ(host.get(3), REFUSAL);
  host.put(request(47, {2}));
  EXPECT_EQ(host.get(3), ACK);
  EXPECT_TRUE(board.violations().empty());
}

TEST(JwBoard, PztCameraAndUartCommandsChangeTheirState) {
  struct Case {
    JwPersonality personality;
    bytes sent;  // code, then arguments
    std::function<bool(const JwBoardState&)> holds;
    const char* what;
  };
  // Each row is one set command and a check of the field it should change. Two-byte values travel
  // high byte first, so 01 23 04 56 0F FF becomes the gains 0x0123, 0x0456 and 0x0FFF.
  const Case cases[] = {
      {JwPersonality::BRANT,
       {3, 0x01, 0x23, 0x04, 0x56, 0x0F, 0xFF},
       [](const JwBoardState& s) {
         return s.pztGains[0] == 0x0123 && s.pztGains[1] == 0x0456 && s.pztGains[2] == 0x0FFF;
       },
       "BRANT gains"},
      {JwPersonality::HESK,
       {1, 0x01, 0x23},
       [](const JwBoardState& s) { return s.pztGains[0] == 0x0123 && s.pztGains[1] == 0; },
       "HESK first gain only"},
      {JwPersonality::LORR,
       {2, 1},
       [](const JwBoardState& s) { return s.pztPower == 1; },
       "LORR PZT power"},
      {JwPersonality::BRANT,
       {45, 2},
       [](const JwBoardState& s) { return s.pztType == 2; },
       "PZT type"},
      {JwPersonality::LORR,
       {54, 1},
       [](const JwBoardState& s) { return s.cameraRes == 1; },
       "camera resolution"},
      {JwPersonality::LORR,
       {56, 1, 9},
       [](const JwBoardState& s) {
         return s.customCamera == bytes{1, 9};
       },
       "LORR custom camera"},
      {JwPersonality::VANT,
       {41, 1, 2, 3, 4, 5, 7, 6, 8},
       [](const JwBoardState& s) { return s.customCamera == bytes{1, 2, 3, 4, 5, 7, 6, 8}; },
       "VANT custom camera"},
      {JwPersonality::BRANT,
       {52, 0x33},
       [](const JwBoardState& s) { return s.lczDrive == 0x33; },
       "LCZ drive"},
      {JwPersonality::BRANT,
       {40, 1},
       [](const JwBoardState& s) { return s.pzt3Disconnect == 1; },
       "PZT3 disconnect"},
      {JwPersonality::BRANT,
       {57, 1},
       [](const JwBoardState& s) { return s.zoomReport == 1; },
       "zoom report"},
      {JwPersonality::BRANT,
       {58, 1},
       [](const JwBoardState& s) { return s.turretReport == 1; },
       "turret report"},
      {JwPersonality::HESK,
       {21},
       [](const JwBoardState& s) { return s.uartResets == 1; },
       "UART reset"},
  };
  for (const Case& c : cases) {
    JwBoard board(c.personality);
    Host host(board.path());
    // Splits the row into code and arguments; length and checksum are added by request(). A row
    // with the code alone, like the UART reset, gives an empty argument list.
    host.put(request(c.sent[0], bytes(c.sent.begin() + 1, c.sent.end())));
    EXPECT_EQ(host.get(3), ACK) << c.what;
    EXPECT_TRUE(c.holds(board.state())) << c.what;
    EXPECT_TRUE(board.violations().empty()) << c.what;
  }
}

TEST(JwBoard, ReportsExpansionBoardAndKvtFlagsFromItsState) {
  JwBoard brant(JwPersonality::BRANT);
  JwBoardState s = brant.state();
  s.expansionBd = 0x42;
  brant.set_state(s);
  Host host(brant.path());
  host.put(request(51, {}));
  EXPECT_EQ(host.get(4), (bytes{0x03, 0x33, 0x42, 0x75}));

  JwBoard vant(JwPersonality::VANT);
  Host vhost(vant.path());
  vhost.put(request(5, {}));
  EXPECT_EQ(vhost.get(4), (bytes{0x03, 0x05, 0x01, 0x06}));  // locked from the start
  s = vant.state();
  s.kvtLocked = 0;
  s.kvtMeasErr = 1;
  vant.set_state(s);
  // Both reads are sent at once; the replies come back in request order, four bytes each.
  vhost.put(request(5, {}));
  vhost.put(request(6, {}));
  EXPECT_EQ(vhost.get(8), (bytes{0x03, 0x05, 0x00, 0x05, 0x03, 0x06, 0x01, 0x07}));
  // A reset of the KVT clears its measurement error and is counted.
  vhost.put(request(39, {}));
  EXPECT_EQ(vhost.get(3), ACK);
  vhost.put(request(6, {}));
  EXPECT_EQ(vhost.get(4), (bytes{0x03, 0x06, 0x00, 0x06}));
  EXPECT_EQ(vant.state().kvtResets, 1);
  EXPECT_TRUE(brant.violations().empty());
  EXPECT_TRUE(vant.violations().empty());
}

TEST(JwBoard, TurretMoveIsReachedAfterItsPollsOrNever) {
  struct Case {
    int polls;
    bytes positions;  // what five reads report after the move to 3
  };
  // motorPolls counts the reads that still report the old position. With 2 the first two reads
  // give 1 and the third gives 3; with 0 the first read already gives 3; NEVER leaves it at 1
  // however often it is read.
  const Case cases[] = {
      {0, {3, 3, 3, 3, 3}},
      {2, {1, 1, 3, 3, 3}},
      {JwBoardState::NEVER, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    JwBoard board(JwPersonality::BRANT);
    JwBoardState s = board.state();
    s.motorPolls = c.polls;
    board.set_state(s);
    Host host(board.path());
    // The arguments are motor 0, value byte 2 and target position 3; the value byte is checked
    // below as motorValue[0].
    host.put(request(1, {0, 2, 3}));
    EXPECT_EQ(host.get(3), ACK) << c.polls;
    bytes seen;
    for (int i = 0; i < 5; ++i) {
      host.put(request(2, {0}));
      bytes reply = host.get(4);
      ASSERT_EQ(reply.size(), 4u) << c.polls;
      seen.push_back(reply[2]);
    }
    EXPECT_EQ(seen, c.positions) << c.polls;
    EXPECT_EQ(board.state().motorValue[0], 2) << c.polls;
    EXPECT_EQ(board.state().motorPos[1], 1) << c.polls;  // the other motor stays
    EXPECT_TRUE(board.violations().empty()) << c.polls;
  }
}

TEST(JwBoard, RefusesArgumentsTheLibraryChecksBeforeSending) {
  struct Case {
    JwPersonality personality;
    bytes sent;  // code, then arguments
    std::string violation;
  };
  // These frames have correct lengths and checksums, so only the argument checks can refuse them.
  // Numbers sit just past a limit where there is one: 10 00 is 4096, 0E 66 is 3686, 0F FF is the
  // address 4095 and 18 00 is 6144.
  const Case cases[] = {
      {JwPersonality::BRANT, {5, 0x10, 0x00}, "JW1_LLC_SET_CMD: level 4096 above 4095"},
      {JwPersonality::VANT, {3, 0x0E, 0x66}, "VANT_LLC_SET_CMD: level 3686 above 3685"},
      {JwPersonality::LORR, {3, 160}, "JW2_LLC_SET_CMD: level 160 above 159"},
      {JwPersonality::BRANT, {57, 2}, "JW1_ZOOMPOS_REPORT_CMD: flag 2, not 0 or 1"},
      {JwPersonality::BRANT, {58, 0xFF}, "JW1_TURRETPOS_REPORT_CMD: flag 255, not 0 or 1"},
      {JwPersonality::BRANT, {1, 2, 2, 3}, "JW1_MOTOR_MOVE_CMD: motor 2, not 0 or 1"},
      {JwPersonality::BRANT, {1, 0, 2, 0}, "JW1_MOTOR_MOVE_CMD: position 0, not 1..5"},
      {JwPersonality::BRANT, {1, 0, 2, 6}, "JW1_MOTOR_MOVE_CMD: position 6, not 1..5"},
      {JwPersonality::BRANT, {2, 2}, "JW1_MOTOR_READ_CMD: motor 2, not 0 or 1"},
      {JwPersonality::BRANT, {29, 0x0F, 0xFF}, "JW1_READ_IO_CMD: address 4095 outside 4096..6143"},
      {JwPersonality::HESK,
       {41, 0x18, 0x00, 7},
       "HESK_WRITE_IO_CMD: address 6144 outside 4096..6143"},
  };
  for (const Case& c : cases) {
    JwBoard board(c.personality);
    // Taken before sending, since the defaults differ by personality and the refused command must
    // leave them as they were.
    JwBoardState before = board.state();
    Host host(board.path());
    host.put(request(c.sent[0], bytes(c.sent.begin() + 1, c.sent.end())));
    EXPECT_EQ(host.get(3), REFUSAL) << c.violation;
    EXPECT_EQ(board.violations(), std::vector<std::string>{c.violation});
    JwBoardState after = board.state();
    EXPECT_EQ(after.llcLevel, before.llcLevel) << c.violation;
    EXPECT_EQ(after.motorTarget[0], before.motorTarget[0]) << c.violation;
    EXPECT_EQ(after.io, before.io) << c.violation;
  }
  // The edges themselves are taken.
  JwBoard board(JwPersonality::VANT);
  Host host(board.path());
  // 0E 65 is 3685, the highest VANT level, and 17 FF below is 6143, the last I/O address. Both
  // acknowledgements are collected together.
  host.put(request(3, {0x0E, 0x65}));
  host.put(request(26, {0x17, 0xFF, 1}));
  EXPECT_EQ(host.get(6), (bytes{0x02, 0xFF, 0xFF, 0x02, 0xFF, 0xFF}));
  EXPECT_EQ(board.state().llcLevel, 3685);
  EXPECT_EQ(board.state().io.at(6143), 1);
  EXPECT_TRUE(board.violations().empty());
}

TEST(JwBoard, LorrReportsItsDiffuserDiskStatusFromItsState) {
  JwBoard lorr(JwPersonality::LORR);
  Host host(lorr.path());
  host.put(request(51, {}));
  EXPECT_EQ(host.get(4), (bytes{0x03, 0x33, 0x00, 0x33}));
  // Status 255 must travel as plain data and not be taken for an acknowledgement code. Its
  // checksum wraps: 0x33 + 0xFF = 0x132, so 32 is sent; for 18 the sum is 0x45.
  for (std::uint8_t status : {std::uint8_t{18}, std::uint8_t{255}}) {
    JwBoardState s = lorr.state();
    s.ddVoltChk = status;
    lorr.set_state(s);
    host.put(request(51, {}));
    EXPECT_EQ(host.get(4), (bytes{0x03, 0x33, status, static_cast<std::uint8_t>(0x33 + status)}));
  }
  EXPECT_TRUE(lorr.violations().empty());
}

// A BRANT ramp block as the board takes it: header frame, samples, sample sum.
bytes block(const std::vector<std::uint16_t>& samples) {
  const auto n = static_cast<std::uint8_t>(samples.size());
  // The count is sent in two bytes, but the high one is fixed at 0 here, so this helper serves
  // blocks of up to 255 samples.
  bytes b = {0x04, 0x22, 0x00, n, static_cast<std::uint8_t>(0x22 + n)};
  std::uint8_t sum = 0;
  for (std::uint16_t v : samples) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    // Adds both bytes of each sample and keeps the low eight bits. This sum is separate from the
    // header's checksum: samples 1 and 2 give 03.
    sum = static_cast<std::uint8_t>(sum + (v >> 8) + (v & 0xFF));
  }
  b.push_back(sum);
  return b;
}

// Load of slot s with ID 9 and n points, then the other header fields 0.
bytes load(std::uint8_t slot, std::uint8_t n) {
  // Thirteen argument bytes: slot, ID, 'b', the point count high byte first, then eight zeros for
  // four 16-bit fields.
  return request(32, {slot, 9, 'b', 0, n, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST(JwBoard, RampLoadsAreCheckedAgainstTheirHeaderAndSlots) {
  const struct {
    const char* what;
    std::vector<bytes> sent;
    std::vector<bytes> replies;
    std::vector<std::string> violations;
    // The ID slot 0 holds at the end: 9 only when a load was completed with all its points, 0xFF
    // in the other cases.
    std::uint8_t slot0;
  } cases[] = {
      {"a whole load fills the slot",
       {load(0, 2), block({1, 2}), request(35, {})},
       {ACK, {0x03, 0x22, 0x00, 0x22}, ACK},
       {},
       9},
      {"a block outside a load",
       {block({1, 2})},
       {REFUSAL},
       {"ramp data block outside a load"},
       0xFF},
      {"more samples than announced",
       {load(0, 1), block({1, 2})},
       {ACK, REFUSAL},
       {"ramp data block of 2 points after 0 of 1 announced"},
       0xFF},
      {"a short complete must be followed by its delete",
       {load(0, 2), block({1}), request(35, {}), request(38, {})},
       {ACK, {0x03, 0x22, 0x00, 0x22}, ACK, REFUSAL},
       {"code 38 after a load of slot 0 completed short, not its delete"},
       0xFF},
      {"a short complete and its delete",
       {load(0, 2), block({1}), request(35, {}), request(37, {0})},
       {ACK, {0x03, 0x22, 0x00, 0x22}, ACK, ACK},
       {},
       0xFF},
      {"an empty slot does not start",
       {request(39, {4})},
       {REFUSAL},
       {"ramp start of empty slot 4"},
       0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JwBoard board(JwPersonality::BRANT);
    Host host(board.path());
    // Waits for each reply before the next frame goes out, so a mismatch is reported at its own
    // step. sent and replies must have equal lengths, as one index walks both.
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      host.put(c.sent[i]);
      EXPECT_EQ(host.get(c.replies[i].size()), c.replies[i]) << i;
    }
    EXPECT_EQ(board.violations(), c.violations);
    EXPECT_EQ(board.state().rampSlots[0], c.slot0);
  }
}

}  // namespace

// ---- Power state and the (code, argument bytes) log ----

namespace {

TEST(JwBoard, HighVoltageReadsInItsWindowOnlyWhileThePztPowerIsOn) {
  struct Case {
    JwPersonality personality;
    std::uint8_t power, read;
  };
  for (const Case& k : {Case{JwPersonality::BRANT, 4, 25}, Case{JwPersonality::LORR, 2, 22}}) {
    JwBoard board(k.personality);
    JwBoardState s = board.state();
    s.adcP200 = 0xC8;
    // The two values are far apart, so a reading shows at once which of them the board used.
    s.adcP200Off = 3;
    board.set_state(s);
    Host host(board.path());
    auto reading = [&] {
      host.put(request(k.read, {}));
      return host.get(4);
    };
    // The board starts with the PZT power off, so the first reading is the off value even though
    // adcP200 is already set.
    EXPECT_EQ(reading(), (bytes{0x03, k.read, 3, static_cast<std::uint8_t>(k.read + 3)}));
    host.put(request(k.power, {1}));
    EXPECT_EQ(host.get(3), ACK);
    EXPECT_EQ(reading(), (bytes{0x03, k.read, 0xC8, static_cast<std::uint8_t>(k.read + 0xC8)}));
    host.put(request(k.power, {0}));
    EXPECT_EQ(host.get(3), ACK);
    EXPECT_EQ(reading()[2], 3);

    const std::vector<JwCall> calls = board.calls();
    // Read, power on, read, power off, read. Index 1 is therefore the switch-on with its argument
    // and index 2 the reading after it.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1], (JwCall{k.power, {1}}));
    EXPECT_EQ(calls[2], (JwCall{k.read, {}}));
    EXPECT_TRUE(board.violations().empty());
  }
}

TEST(JwBoard, LoggedCallsPrintAsCodeAndHexArguments) {
  std::ostringstream out;
  out << JwCall{26, {}} << ' ' << JwCall{5, {0x04, 0x00}};
  // The code prints in decimal and the arguments as two-digit hex separated by blanks; without
  // arguments the brackets are left out too.
  EXPECT_EQ(out.str(), "26 5[04 00]");
}

}  // namespace
