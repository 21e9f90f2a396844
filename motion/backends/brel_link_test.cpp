/*
 * Checks the BREL line protocol and port operations, first as plain functions on texts and the
 * command table, then against a simulated controller. The BrelLink fixture opens its record
 * through mc_dispatch_table before each test; afterwards it restores the system calls, resets the
 * record and demands that the controller noted no violations. Tests give the controller faults or
 * lines to send, call mc_brel_send or mc_brel_recv, and compare the result, the state, the
 * recorded frames and the bytes still waiting. Some replace entries of plat_serial_syscalls and
 * count calls in variables at namespace scope.
 */
#include "motion/backends/brel_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/serial_port.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/brel_controller.h"
#include "tests/support/msg_capture.h"

namespace {

using std::chrono::milliseconds;

// Two literals, because "\x06F" would be read as the single character 0x6F. 'F' is the checksum of
// 0x06: 0x06 + 0x40 = 0x46.
const std::string kAckLine = std::string("\x06") + "F";

// ---- Checksum, table and names, without a line -----------------------------------------------

TEST(BrelTable, ChecksumsOfKnownTexts) {
  // "FE " for example sums to 0x46 + 0x45 + 0x20 = 0xAB; the low six bits are 0x2B, plus 0x40
  // gives 0x6B, 'k'.
  struct Case {
    const char* text;
    char sum;
  } cases[] = {{"RS ", 'E'}, {"FE ", 'k'}, {"AA 0 100 ", 'c'}, {"\x06", 'F'}, {"\x15", 'U'}};
  for (const Case& c : cases) {
    EXPECT_EQ(mc_brel_checksum(c.text, std::strlen(c.text)), c.sum) << c.text;
  }
  // With a count of zero the pointer is not read and the sum stays 0, which leaves the bare 0x40.
  EXPECT_EQ(mc_brel_checksum(nullptr, 0), 0x40);
  const unsigned char high[] = {0xFF, 0xFF, 0xC1};  // sum 0x2BF: 0x3F + 0x40
  EXPECT_EQ(mc_brel_checksum(high, 3), 0x7F);
}

TEST(BrelTable, EveryCodeMapsToItsNameAndAgreesWithTheControllersCopy) {
  ASSERT_EQ(MC_BREL_CMD_COUNT, 68);
  ASSERT_EQ(BrelController::command_count(), 68);
  for (int i = 0; i < MC_BREL_CMD_COUNT; ++i) {
    EXPECT_EQ(std::strlen(mc_brel_cmd_table[i].code), 2u) << i;
    EXPECT_EQ(mc_brel_cmd_table[i].code, BrelController::code_of(i)) << i;
    // Looking each code up again also shows that no code occurs twice: the search stops at the
    // first match, so the later row would come back with the wrong name.
    if (i > 0) {
      EXPECT_STREQ(mc_brel_cmd_name(mc_brel_cmd_table[i].code), mc_brel_cmd_table[i].name);
    }
  }
  // The loop above compares rows with rows and would not notice constants that are out of step
  // with them. These cases tie constants to codes at the start, in the middle and at the end of
  // the table.
  struct Case {
    int number;
    const char* code;
    const char* name;
  } cases[] = {
      {MC_AXIS_ACCEL_CMD, "AA", "MC_AXIS_ACCEL_CMD"},
      {MC_GET_STATUS_CMD, "RS", "MC_GET_STATUS_CMD"},
      {MC_FKEY_CMD, "FK", "MC_FKEY_CMD"},
      {MC_Z_AXIS_HOME_CMD, "ZH", "MC_Z_AXIS_HOME_CMD"},
      {MC_SET_AXIS_POSREP_CMD, "AP", "MC_SET_AXIS_POSREP_CMD"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(mc_brel_cmd_table[c.number].code, c.code);
    EXPECT_STREQ(mc_brel_cmd_table[c.number].name, c.name);
  }
  EXPECT_STREQ(mc_brel_cmd_name("ZH"), "MC_Z_AXIS_HOME_CMD");
  EXPECT_STREQ(mc_brel_cmd_name("ZH 1 "), "MC_Z_AXIS_HOME_CMD");  // two characters compared
  EXPECT_STREQ(mc_brel_cmd_name("  "), "MC_INVALID_CMD");
  EXPECT_STREQ(mc_brel_cmd_name("XX"), "MC_INVALID_CMD");
  EXPECT_STREQ(mc_brel_cmd_table[MC_INVALID_CMD].code, "  ");
}

TEST(BrelTable, CommandTextsThatDoNotFitAreRefusedNotShortened) {
  char text[MC_BREL_BUF_SIZE];
  ASSERT_EQ(mc_brel_format(text, "%2s %hu %hu ", "AA", 0, 100), NO_ERROR);
  EXPECT_STREQ(text, "AA 0 100 ");
  // Two letters and 76 characters make 78, the limit. With 77 the text would still fit the 80
  // bytes with its NUL, but not with checksum and LF, so the buffer comes back empty.
  const std::string fits(76, 'n');
  ASSERT_EQ(mc_brel_format(text, "%2s%s", "FK", fits.c_str()), NO_ERROR);
  EXPECT_EQ(std::strlen(text), 78u);
  const std::string over(77, 'n');
  EXPECT_EQ(mc_brel_format(text, "%2s%s", "FK", over.c_str()), ERR_INVALID_PARAM);
  EXPECT_STREQ(text, "");
}

// ---- Against the simulated controller ---------------------------------------------------------

// A BREL record opened through the dispatch table on the simulated controller's line. The
// controller must have seen nothing malformed by the end.
struct BrelLink : ::testing::Test {
  BrelController ctl;
  sys_info_t sys{};
  mc_info_t mc{};
  int state = 0;

  void SetUp() override {
    // Set before the open, since mc_open_comm_brel first closes any handle that differs from
    // SIO_CLOSED.
    mc.handle = SIO_CLOSED;
    sys.motionCtrlInfo = &mc;
    // Selection comes first: the open refuses a record whose controller_type is not
    // MC_CONTROLLER_BREL.
    ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
    ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
  }
  void TearDown() override {
    // Put back before the reset, so that a counting or failing replacement from the test takes no
    // part in closing the port.
    plat_serial_syscalls() = plat_serial_default_syscalls();
    mc_reset_controller(&sys, &mc);
    EXPECT_EQ(mc.handle, SIO_CLOSED);
    EXPECT_EQ(ctl.violations(), std::vector<std::string>{});
  }

  sio_port_t port() const { return static_cast<sio_port_t>(mc.handle); }

  // Copies the command into a buffer of full size, because mc_brel_send writes the checksum and LF
  // behind the text and a string literal can't take them. The -1 marks a test text that is too
  // long.
  err_code_t send(const char* command) {
    char text[MC_BREL_BUF_SIZE];
    if (mc_brel_format(text, "%s", command) != NO_ERROR) return -1;
    return mc_brel_send(&mc, text, &state);
  }
  // The number of received bytes nobody has read yet; it tells input that was emptied from input
  // that was left alone.
  int waiting() {
    int n = -1;
    EXPECT_EQ(sio_bytes_waiting(port(), &n), 0);
    return n;
  }
};

TEST_F(BrelLink, FramesGoAsTextChecksumAndLineFeed) {
  const char* texts[] = {"RS ", "FE ", "AA 0 100 "};
  const char* frames[] = {"RS E\n", "FE k\n", "AA 0 100 c\n"};
  char reply[MC_BREL_BUF_SIZE];
  int length = 0;
  char code[3] = "RS";
  for (const char* t : texts) {
    ASSERT_EQ(send(t), NO_ERROR) << t;
    // Of the three commands only "RS " is answered with a reply line. Left unread, it would meet
    // the next send, which waits for an acknowledgement and would fail on it.
    if (t[0] == 'R') {
      ASSERT_EQ(mc_brel_recv(&mc, reply, &length, MC_BREL_RECV_REPLY, code, &state), NO_ERROR);
    }
  }
  auto cmds = ctl.commands();
  ASSERT_EQ(cmds.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cmds[i].frame, frames[i]);
  EXPECT_EQ(cmds[2].args, (std::vector<long long>{0, 100}));
  EXPECT_EQ(ctl.state().accel[0], 100);
  EXPECT_TRUE(ctl.state().fkeys);

  // The checksum and LF stand where the NUL was; the text is no longer terminated.
  char text[MC_BREL_BUF_SIZE];
  // The filling shows where the writing ends: 'u' replaces the NUL at index 3, LF goes to index 4
  // and index 5 keeps its '#'.
  std::memset(text, '#', sizeof text);
  std::memcpy(text, "PE ", 4);
  ASSERT_EQ(mc_brel_send(&mc, text, &state), NO_ERROR);
  EXPECT_EQ(std::string(text, 6), "PE u\n#");
}

// Four and five refusals both give 5 frames, as there are five writes at most; with four the last
// write is acknowledged, with five the send fails. Lines of the controller's own sent ahead are
// passed over within the same wait, so one frame is enough. Garbled or foreign answers fail
// without a second write.
TEST_F(BrelLink, SendOutcomes) {
  const std::int32_t counts[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::function<void(BrelController&)> arrange;
    err_code_t result;
    std::size_t frames;
    int state;
    int left = 0;  // bytes still waiting after the send
  } cases[] = {
      {"ack", [](BrelController&) {}, NO_ERROR, 1, 0},
      {"four naks then ack",
       [](BrelController& c) { c.inject(BrelFault::make(BrelFaultKind::Nak, 4)); }, NO_ERROR,
       5, 0},
      {"five naks", [](BrelController& c) { c.inject(BrelFault::make(BrelFaultKind::Nak, 5)); },
       ERR_MC_RECV_FAILED, 5, 0},
      {"position report lost",
       [&](BrelController& c) { c.send_ahead(BrelController::position_report(counts)); }, NO_ERROR,
       1, 0},
      {"function key lost",
       [](BrelController& c) { c.send_ahead(BrelController::function_key(2)); }, NO_ERROR, 1, 0},
      {"emergency stop kept", [](BrelController& c) { c.send_ahead(BrelController::estop()); },
       NO_ERROR, 1, MC_STATE_ESTOP},
      {"reset kept", [](BrelController& c) { c.send_ahead(BrelController::reset_line()); },
       NO_ERROR, 1, MC_STATE_RESET},
      {"bare ack", [](BrelController& c) { c.inject(BrelFault::make(BrelFaultKind::BareAck)); },
       ERR_MC_RECV_FAILED, 1, 0},
      {"bad checksum", [](BrelController& c) { c.inject(BrelFault::make(BrelFaultKind::BadChecksum)); },
       ERR_MC_RECV_FAILED, 1, 0},
      {"empty line", [](BrelController& c) { c.inject(BrelFault::make(BrelFaultKind::EmptyLine)); },
       ERR_MC_RECV_FAILED, 1, 0, 3},  // the ACK behind the empty line stays
      {"another code",
       [](BrelController& c) { c.inject(BrelFault::other_code("GC")); },
       ERR_MC_RECV_FAILED, 1, 0},
      {"overlong line",
       [](BrelController& c) { c.inject(BrelFault::overlong(300)); },
       ERR_MC_RECV_FAILED, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the record of commands, so the frames counted below belong to this case alone.
    ctl.reset();
    state = 0;
    c.arrange(ctl);
    EXPECT_EQ(send("ST 2 "), c.result);
    EXPECT_EQ(state, c.state);
    auto cmds = ctl.commands();
    ASSERT_EQ(cmds.size(), c.frames);
    // A repeated frame must be the same byte for byte. "ST 2 " sums to 0x119; the low six bits are
    // 0x19, plus 0x40 gives 'Y'.
    for (const BrelCommand& cmd : cmds) EXPECT_EQ(cmd.frame, "ST 2 Y\n");
    // The empty line leaves 3 bytes: 0x06, its checksum and the terminator. A line with a bad
    // checksum is read to its end, so nothing remains although the input is not emptied.
    EXPECT_EQ(waiting(), c.left);
    // Drops what a case left behind, which the next case would otherwise read as its own answer.
    EXPECT_EQ(mc_dispatch_table.flush_comm(&mc), NO_ERROR);
    EXPECT_EQ(ctl.violations(), std::vector<std::string>{});
  }
}

TEST_F(BrelLink, UnexpectedLineEmptiesTheInput) {
  ctl.inject(BrelFault::make(BrelFaultKind::Garbage));
  EXPECT_EQ(send("PD "), ERR_MC_RECV_FAILED);
  EXPECT_EQ(waiting(), 0);
  // The link is usable at once.
  EXPECT_EQ(send("PD "), NO_ERROR);
}

TEST_F(BrelLink, LeftOverLineFeedOfCrLfFailsTheNextExchangeWithoutEmptyingIt) {
  ctl.inject(BrelFault::make(BrelFaultKind::CrLf));
  EXPECT_EQ(send("FD "), NO_ERROR);
  // The CR ended the first answer and its LF is still waiting. It reads as an empty line, which
  // fails before this command's own acknowledgement is reached.
  EXPECT_EQ(send("FD "), ERR_MC_RECV_FAILED);
  // The second command's ACK was not thrown away: it is still there to read.
  char line[MC_BREL_BUF_SIZE];
  int length = 0;
  char code[3] = {};
  ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_ACK, code, &state), NO_ERROR);
  EXPECT_EQ(std::string(line), kAckLine);
  // The length counts 0x06 and the checksum, not the terminator.
  EXPECT_EQ(length, 2);
}

TEST_F(BrelLink, SilentControllerTimesOut) {
  ctl.inject(BrelFault::make(BrelFaultKind::Silence));
  EXPECT_EQ(send("JD 1 "), ERR_MC_RECV_TIMEOUT);
  // One frame: a time-out is not answered with another write, unlike a refusal.
  EXPECT_EQ(ctl.commands().size(), 1u);
}

// At namespace scope, so that the replacement calls, lambdas without captures, can reach them.
// Each test that uses one sets it to zero first.
int g_writes = 0;
int g_frame_starts = 0;

TEST_F(BrelLink, ShortWriteFailsAtOnceWithoutASecondWrite) {
  // The line takes all but the last byte of the frame, then nothing more.
  g_writes = 0;
  g_frame_starts = 0;
  plat_serial_syscalls().write = [](int fd, const void* data, size_t count) -> ssize_t {
    // The frame is "RS E\n", so a buffer starting with 'R' is the start of a frame. An attempt to
    // write just the missing byte does not count, but a repeat by mc_brel_send would.
    if (count > 0 && static_cast<const char*>(data)[0] == 'R') ++g_frame_starts;
    if (g_writes++ > 0) {
      errno = EIO;
      return -1;
    }
    return plat_serial_default_syscalls().write(fd, data, count > 1 ? count - 1 : count);
  };
  EXPECT_EQ(send("RS "), ERR_MC_SEND_FAILED);
  EXPECT_EQ(g_frame_starts, 1);
  plat_serial_syscalls() = plat_serial_default_syscalls();
  EXPECT_EQ(ctl.commands().size(), 0u);
  // The LF was the byte left out, so the controller has no complete frame to record.
  EXPECT_EQ(ctl.frames(), 0u);
}

TEST_F(BrelLink, OverlongTextIsRefusedAndNothingIsWritten) {
  g_writes = 0;
  // Counts the writes and passes them on unchanged, so a frame sent by mistake would reach the
  // controller as well as the count.
  plat_serial_syscalls().write = [](int fd, const void* data, size_t count) -> ssize_t {
    ++g_writes;
    return plat_serial_default_syscalls().write(fd, data, count);
  };
  char text[MC_BREL_BUF_SIZE];
  std::memset(text, 'A', sizeof text);
  text[79] = '\0';  // 79 characters
  EXPECT_EQ(mc_brel_send(&mc, text, &state), ERR_INVALID_PARAM);
  // The length is tested before anything is stored. With 79 characters the checksum would go to
  // index 79 and the LF to index 80, one past the buffer.
  EXPECT_EQ(text[79], '\0');
  std::memset(text, 'A', sizeof text);  // no NUL at all
  // The search for the NUL stops after 80 bytes, which is over the limit too.
  EXPECT_EQ(mc_brel_send(&mc, text, &state), ERR_INVALID_PARAM);
  EXPECT_EQ(g_writes, 0);
}

TEST_F(BrelLink, ReceiveByMode) {
  const std::string rs = "RS 1 2 3 4 5 6 7";
  // One row is one call of mc_brel_recv. code_in is the code handed over and code_out what must
  // stand there after success: unchanged in reply and acknowledgement mode, the code of the line
  // in event mode.
  struct Case {
    const char* what;
    int mode;
    const char* code_in;
    std::vector<std::string> lines;  // sent in one piece, then a trailing "RR 2 0 " line
    err_code_t result;
    std::string accepted;  // text of the accepted line, checksum not included
    const char* code_out;
    int state;
    bool emptied;  // nothing is left after the call
  } cases[] = {
      {"reply", MC_BREL_RECV_REPLY, "RS", {rs}, NO_ERROR, rs, "RS", 0, false},
      {"reply with code RP", MC_BREL_RECV_REPLY, "RP", {"RP 1 2 3 4 5 6"}, NO_ERROR,
       "RP 1 2 3 4 5 6", "RP", 0, false},
      {"report dropped", MC_BREL_RECV_REPLY, "RS", {"RP 1 2 3 4 5 6", rs}, NO_ERROR, rs, "RS", 0,
       false},
      {"key dropped", MC_BREL_RECV_REPLY, "RS", {"RF 1 ", rs}, NO_ERROR, rs, "RS", 0, false},
      {"estop noted", MC_BREL_RECV_REPLY, "RS", {"EP ", rs}, NO_ERROR, rs, "RS", MC_STATE_ESTOP,
       false},
      {"reset noted", MC_BREL_RECV_REPLY, "RS", {"EL ", rs}, NO_ERROR, rs, "RS", MC_STATE_RESET,
       false},
      {"reply of another code", MC_BREL_RECV_REPLY, "RS", {"GC 1 2 "}, ERR_MC_RECV_FAILED, "",
       "RS", 0, true},
      {"ack in reply mode", MC_BREL_RECV_REPLY, "RS", {"\x06"}, ERR_MC_RECV_FAILED, "", "RS", 0,
       true},
      {"ack after report", MC_BREL_RECV_ACK, "", {"RF 3 ", "\x06"}, NO_ERROR, "\x06", "", 0,
       false},
      {"nak", MC_BREL_RECV_ACK, "", {"\x15"}, ERR_MC_NAK, "\x15", "", 0, false},
      {"other line in ack mode", MC_BREL_RECV_ACK, "", {"ZZ "}, ERR_MC_RECV_FAILED, "", "", 0,
       true},
      {"event report", MC_BREL_RECV_EVENT, "", {"RP 1 2 3 4 5 6"}, NO_ERROR, "RP 1 2 3 4 5 6",
       "RP", 0, false},
      {"event key", MC_BREL_RECV_EVENT, "", {"RF 2 "}, NO_ERROR, "RF 2 ", "RF", 0, false},
      {"event estop", MC_BREL_RECV_EVENT, "", {"EP "}, NO_ERROR, "EP ", "EP", MC_STATE_ESTOP,
       false},
      {"event reset", MC_BREL_RECV_EVENT, "", {"EL "}, NO_ERROR, "EL ", "EL", MC_STATE_RESET,
       false},
      {"event of another code", MC_BREL_RECV_EVENT, "", {rs}, ERR_MC_RECV_FAILED, "", "", 0, true},
      {"ack as event", MC_BREL_RECV_EVENT, "", {"\x06"}, ERR_MC_RECV_FAILED, "", "", 0, true},
  };
  // A valid line behind those of every case. Whether it can still be read afterwards shows if the
  // call emptied the input.
  const std::string tail = BrelController::line("RR 2 0 ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = 0;
    std::string bytes;
    for (const std::string& l : c.lines) bytes += BrelController::line(l);
    // In one piece, so that the tail is already behind the lines under test when the call decides
    // about the rest. Sent later, it would outlast the emptying.
    ctl.peer().send(bytes + tail);
    auto line = std::make_unique<char[]>(MC_BREL_BUF_SIZE);  // exact size, for ASan
    int length = 0;
    char code[3] = {};
    // At most two characters are copied into a zeroed array, so the third stays NUL.
    std::strncpy(code, c.code_in, 2);
    ASSERT_EQ(mc_brel_recv(&mc, line.get(), &length, c.mode, code, &state), c.result);
    EXPECT_EQ(state, c.state);
    // A refusal is reported as an error, yet its line is complete in the buffer, checksum
    // included, just like an accepted one.
    if (c.result == NO_ERROR || c.result == ERR_MC_NAK) {
      std::string expect = c.accepted + BrelController::checksum(c.accepted);
      EXPECT_EQ(std::string(line.get()), expect);
      EXPECT_EQ(length, static_cast<int>(expect.size()));
      EXPECT_STREQ(code, c.code_out);
    }
    // A refusal leaves the input alone, so the tail must be read before nothing is waiting. In the
    // emptied cases it is gone already.
    if (c.emptied || c.result == ERR_MC_NAK) {
      if (c.result == ERR_MC_NAK) {
        std::strncpy(code, "RR", 3);
        ASSERT_EQ(mc_brel_recv(&mc, line.get(), &length, MC_BREL_RECV_REPLY, code, &state),
                  NO_ERROR);
      }
      EXPECT_EQ(waiting(), 0);
    } else {
      // The line behind is still there.
      std::strncpy(code, "RR", 3);
      ASSERT_EQ(mc_brel_recv(&mc, line.get(), &length, MC_BREL_RECV_REPLY, code, &state),
                NO_ERROR)
          << "reading the tail";
      EXPECT_EQ(std::string(line.get(), 7), "RR 2 0 ");
    }
  }
}

TEST_F(BrelLink, LinesLongerThanTheBufferFailWithoutWritingPastIt) {
  // The length limit applies while the line is being read, before the mode is looked at, so the
  // outcome is the same in all three.
  for (int mode : {MC_BREL_RECV_ACK, MC_BREL_RECV_REPLY, MC_BREL_RECV_EVENT}) {
    SCOPED_TRACE(mode);
    ctl.peer().send_overlong_line(200, 'x', "\r");
    auto line = std::make_unique<char[]>(MC_BREL_BUF_SIZE);
    int length = 0;
    char code[3] = "RS";
    EXPECT_EQ(mc_brel_recv(&mc, line.get(), &length, mode, code, &state), ERR_MC_RECV_FAILED);
    // Set to -1 before the read and replaced only by the length of a complete line.
    EXPECT_EQ(length, -1);
    // The read gives up at the 80th byte; the rest of the 200 and the CR must have been dropped,
    // or they would pass for the next line.
    EXPECT_EQ(waiting(), 0);
  }
  // 79 bytes with the checksum is the longest line that fits.
  const std::string text = "RC " + std::string(74, 'N') + " ";
  // 3 + 74 + 1 characters. The checksum takes index 78 and the NUL index 79, the last of the
  // buffer.
  ASSERT_EQ(text.size(), 78u);
  ctl.send_line(text);
  char line[MC_BREL_BUF_SIZE];
  int length = 0;
  char code[3] = "RC";
  ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_REPLY, code, &state), NO_ERROR);
  EXPECT_EQ(length, 79);
}

TEST_F(BrelLink, ControllerAnswersQueriesFromItsState) {
  BrelState s;
  s.status[3] = 4;
  s.controllerStatus = 9;
  s.fwMajor = 3;
  s.fwMinor = 7;
  s.axisConfig[2] = 513;
  // The status reply lists the six axes and then controllerStatus, so status[3] = 4 comes back as
  // the fourth number and 9 as the last.
  ctl.set_state(s);
  struct Case {
    const char* command;
    const char* code;
    const char* reply;
  } cases[] = {
      {"RS ", "RS", "RS 0 0 0 4 0 0 9"},
      {"RR ", "RR", "RR 3 7 "},
      {"GC 2 ", "GC", "GC 2 513 "},
      {"RC ", "RC", "RC BRELSTD 1 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The send ends with the acknowledgement; the reply is a line of its own and needs the second
    // call below.
    ASSERT_EQ(send(c.command), NO_ERROR);
    char line[MC_BREL_BUF_SIZE];
    int length = 0;
    char code[3] = {};
    std::strncpy(code, c.code, 2);
    ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_REPLY, code, &state), NO_ERROR);
    // length - 1 cuts off the checksum, which mc_brel_recv has already compared.
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length - 1)), c.reply);
  }
}

// Tests the simulated controller itself: the empty list of violations that the fixture demands
// after each test means something only if wrong frames do get recorded.
TEST_F(BrelLink, ControllerRecordsWhatTheLibraryMustNeverSend) {
  struct Case {
    const char* frame;
  } cases[] = {
      {"RS F\n"},          // bad checksum
      {"AA 0 0 "},         // acceleration out of range
      {"AA 7 10 "},        // no axis 7
      {"AA 0 10"},         // trailing blank missing
      {"AA  0 10 "},       // two blanks
      {"GH 1 "},           // a command only named
      {"XX "},             // unknown code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ctl.reset();
    std::string frame = c.frame;
    // Cases without LF get a matching checksum, so the text alone is at fault. The first case
    // brings its own frame with 'F' where 'E' would be right.
    if (frame.back() != '\n') frame += std::string(1, BrelController::checksum(frame)) + "\n";
    std::uint32_t written = 0;
    // Written straight to the port, because mc_brel_send would supply a correct checksum and
    // repeat the frame after each refusal, giving more than one violation.
    ASSERT_EQ(sio_send_data(port(), frame.data(), static_cast<std::uint32_t>(frame.size()),
                            &written),
              0);
    char line[MC_BREL_BUF_SIZE];
    int length = 0;
    char code[3] = {};
    EXPECT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_ACK, code, &state), ERR_MC_NAK);
    EXPECT_EQ(ctl.violations().size(), 1u);
  }
  // The violations were caused on purpose; without this the check in TearDown would fail.
  ctl.reset();
}

TEST_F(BrelLink, ReplyFaultsOfTheController) {
  char line[MC_BREL_BUF_SIZE];
  int length = 0;
  // In reply mode the code is read and not written, so one "RR" serves all the receives here.
  char code[3] = "RR";
  // A reply cut short still carries its code and checksum; the reading operation sees fewer
  // numbers than its layout.
  ctl.inject(BrelFault::fewer_numbers(1).on("RR"));
  ASSERT_EQ(send("RR "), NO_ERROR);
  // Succeeds because the receive checks the code and the checksum, not how many numbers the line
  // carries.
  ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_REPLY, code, &state), NO_ERROR);
  EXPECT_EQ(std::string(line, static_cast<std::size_t>(length - 1)), "RR 2 ");
  // A reply of another code empties the input.
  ctl.inject(BrelFault::other_code("GC").in_reply());
  ASSERT_EQ(send("RR "), NO_ERROR);
  EXPECT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_REPLY, code, &state),
            ERR_MC_RECV_FAILED);
  // The controller's own lines between the ACK and the reply: the stop is noted, the key lost.
  ctl.send_before_reply(BrelController::estop());
  ctl.send_before_reply(BrelController::function_key(1));
  ASSERT_EQ(send("RR "), NO_ERROR);
  // Still 0: the stop comes behind the acknowledgement, and the send reads no further than that.
  EXPECT_EQ(state, 0);
  ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_REPLY, code, &state), NO_ERROR);
  EXPECT_EQ(state, MC_STATE_ESTOP);
  EXPECT_EQ(std::string(line, 7), "RR 2 0 ");
  // A delayed answer still comes within the port's time-out.
  ctl.inject(BrelFault::delayed(milliseconds(300)));
  EXPECT_EQ(send("PD "), NO_ERROR);
  // A fault for one code leaves the others alone.
  ctl.inject(BrelFault::make(BrelFaultKind::Nak, BrelFault::FOREVER).on("FE"));
  EXPECT_EQ(send("FD "), NO_ERROR);
  // The refusal lasts through all five writes, so the send gives up with the same error as for a
  // garbled answer.
  EXPECT_EQ(send("FE "), ERR_MC_RECV_FAILED);
  EXPECT_FALSE(ctl.state().fkeys);  // refused commands are not carried out
  ctl.clear_faults();
  EXPECT_EQ(send("FE "), NO_ERROR);
  EXPECT_TRUE(ctl.state().fkeys);
}

TEST_F(BrelLink, ControllerCarriesOutTheCommandsItDecodes) {
  // AA with axis 8 reaches all six axes, as the loop over accel shows. JD 4 follows JE 6, so axis
  // 4 must end up disabled whatever JE 6 did to it.
  const char* texts[] = {"AA 8 200 ", "AR 3 16383 ", "AS 1 5000 ", "MM 2 1 ", "MV 2 -40",
                         "MV 2 -40", "JE 6 ", "JD 4 ", "AP 1 1 ", "FK   F1 ", "PE ", "ST 5 "};
  for (const char* t : texts) ASSERT_EQ(send(t), NO_ERROR) << t;
  BrelState s = ctl.state();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.accel[i], 200) << i;
  EXPECT_EQ(s.rate[3], 16383);
  EXPECT_EQ(s.ssRate[1], 5000);
  EXPECT_EQ(s.mode[2], 1);
  EXPECT_EQ(s.position[2], -40);  // absolute: the same move twice ends at the same place
  EXPECT_EQ(s.moves, 2);
  EXPECT_TRUE(s.joystick[0]);
  EXPECT_FALSE(s.joystick[4]);
  EXPECT_EQ(s.axisPosReport[1], 1);
  // Of the three blanks after FK the first is the separator; the other two belong to the label.
  EXPECT_EQ(s.keyLabel, "  F1");
  EXPECT_TRUE(s.posReport);
  EXPECT_EQ(s.stops[5], 1);
  auto cmds = ctl.commands();
  ASSERT_EQ(cmds.size(), std::size(texts));
  // Index 4 is the first of the two moves. They are the texts without a trailing blank, and the
  // negative count must come through with its sign.
  EXPECT_EQ(cmds[4].code, "MV");
  EXPECT_EQ(cmds[4].args, (std::vector<long long>{2, -40}));
  ctl.reset();
  EXPECT_TRUE(ctl.commands().empty());
  // A reset puts the simulated axes back as well as clearing the record of commands.
  EXPECT_EQ(ctl.state().moves, 0);
}

// ---- Open, close and flush --------------------------------------------------------------------

TEST_F(BrelLink, OpenLeavesTheLineAt9600EightNoneOneWithXonXoff) {
  // Nothing is configured here; these are the settings that the open in SetUp left on the line.
  PtySettings s = ctl.peer().settings();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_TRUE(s.xon_out);
  EXPECT_TRUE(s.xon_in);
  EXPECT_FALSE(s.cts_flow);
  EXPECT_TRUE(s.raw);
}

int g_closes = 0;

TEST_F(BrelLink, ReopenClosesTheOpenPortFirst) {
  g_closes = 0;
  plat_serial_syscalls().close = [](int fd) {
    ++g_closes;
    return plat_serial_default_syscalls().close(fd);
  };
  // The last two arguments are ignored by mc_open_comm_brel, so 1, 1 opens the port just as 0, 0
  // does in SetUp.
  ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 1, 1), NO_ERROR);
  // One close, that of the old port; the new one must stay open for the send below.
  EXPECT_EQ(g_closes, 1);
  EXPECT_NE(mc.handle, SIO_CLOSED);
  EXPECT_EQ(send("FE "), NO_ERROR);
}

TEST_F(BrelLink, OpenFailuresLeaveTheHandleClosed) {
  MsgCapture msgs;
  // The port from SetUp is closed before the new path is tried, so the failure leaves no port
  // open.
  EXPECT_EQ(mc_dispatch_table.open_comm(&sys, "/nonexistent/brel0", 0, 0), ERR_MC_COMM);
  EXPECT_EQ(mc.handle, SIO_CLOSED);
  EXPECT_EQ(msgs.take(), "mc_open_comm_brel() error opening /nonexistent/brel0 err=121\n");

  // Configuration refused: the port that opened is closed again.
  ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
  // Set to zero after the reopening above, so the count covers just the failing open.
  g_closes = 0;
  plat_serial_syscalls().close = [](int fd) {
    ++g_closes;
    return plat_serial_default_syscalls().close(fd);
  };
  // Fails the configuration, not the opening, which leads to the branch that has a new port to
  // close.
  plat_serial_syscalls().tcsetattr = [](int, int, const termios*) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), ERR_MC_COMM);
  EXPECT_EQ(mc.handle, SIO_CLOSED);
  EXPECT_EQ(g_closes, 2);  // the old port, then the new one
  std::string msg = msgs.take();
  // Compared up to "err=" only; the number behind it is left open.
  EXPECT_EQ(msg.rfind("mc_open_comm_brel() error opening " + ctl.path() + " err=", 0), 0u) << msg;
}

TEST_F(BrelLink, OtherFamiliesAreRefusedAndLeftAlone) {
  const std::int64_t open_handle = mc.handle;
  // Changes the type under an open port: both operations must refuse before they touch the handle.
  mc.controller_type = MC_CONTROLLER_PMAC;
  EXPECT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), ERR_MC_WRONG_MC);
  EXPECT_EQ(mc.handle, open_handle);
  EXPECT_EQ(mc_dispatch_table.close_comm(&sys, &mc), ERR_MC_WRONG_MC);
  EXPECT_EQ(mc.handle, open_handle);
  mc.controller_type = MC_CONTROLLER_BREL;
  // With the type restored the same port still works, so the refused calls left it open.
  EXPECT_EQ(send("FD "), NO_ERROR);
}

TEST_F(BrelLink, CloseClosesOnceAndForgetsTheHandleEvenWhenTheCloseFails) {
  ASSERT_EQ(mc_dispatch_table.close_comm(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc.handle, SIO_CLOSED);
  EXPECT_EQ(mc_dispatch_table.close_comm(&sys, &mc), NO_ERROR);  // closed: nothing to do

  ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
  // Really closes the descriptor and then reports a failure, so the test leaks nothing while the
  // library sees a failed close.
  plat_serial_syscalls().close = [](int fd) {
    plat_serial_default_syscalls().close(fd);
    errno = EIO;
    return -1;
  };
  EXPECT_NE(mc_dispatch_table.close_comm(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc.handle, SIO_CLOSED);
}

TEST_F(BrelLink, FlushDropsWaitingInput) {
  ctl.peer().send(BrelController::line("RF 1 ") + BrelController::line("RF 2 ") +
                  BrelController::line("RF 3 "));
  char line[MC_BREL_BUF_SIZE];
  int length = 0;
  char code[3] = {};
  // Waits for the first line, which shows that the bytes are arriving, and leaves the two behind
  // it for the flush. Counting at once could find nothing yet.
  ASSERT_EQ(mc_brel_recv(&mc, line, &length, MC_BREL_RECV_EVENT, code, &state), NO_ERROR);
  EXPECT_GT(waiting(), 0);
  EXPECT_EQ(mc_dispatch_table.flush_comm(&mc), NO_ERROR);
  EXPECT_EQ(waiting(), 0);
}

}  // namespace
