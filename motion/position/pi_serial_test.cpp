// The serial position readers: their reply parsers on their own, then each reader against its
// simulated instrument on a pseudo-terminal (serial I/O runs in real time).
//
//   1. the parsers
//   2. every routine refuses another kind
//   3. KVT
//   4. METRONICS
//   5. Heidenhain
//   6. a port that refuses its settings
#include "motion/position/pi_serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "motion/position/pi_serial_testing.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/heid_peer.h"
#include "sim/serial/kvt_peer.h"
#include "sim/serial/metronics_peer.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

// ---- 1. the parsers ----

TEST(PiSerialParse, KvtReplyTakesWhatAtoiTakesAndRefusesTheRest) {
  // The text is a std::string with its own length so that a row can carry a NUL: the four
  // characters "42", NUL, "9" must give 42. The range rows sit one step to either side of the
  // 32-bit limits, and 4294967296 is 2 to the 32nd, which cut down to 32 bits would pass for a
  // count of 0. One sign is taken and the digits must follow it directly, so "+-5" and "- 5" are
  // refused.
  struct Case {
    std::string text;
    err_code_t err;
    std::int32_t value;
  } cases[] = {
      {"768\r", NO_ERROR, 768},
      {" \t-12 counts", NO_ERROR, -12},
      {"+5x", NO_ERROR, 5},
      {"-2147483648", NO_ERROR, INT32_MIN},
      {"2147483647\r", NO_ERROR, INT32_MAX},
      {std::string("42\0"
                   "9",
                   4),
       NO_ERROR, 42},
      {"abc", ERR_POS_INSTR_COMM, 0},
      {"", ERR_POS_INSTR_COMM, 0},
      {"\r", ERR_POS_INSTR_COMM, 0},
      {"4294967296", ERR_POS_INSTR_COMM, 0},
      {"2147483648", ERR_POS_INSTR_COMM, 0},
      {"-2147483649", ERR_POS_INSTR_COMM, 0},
      {"99999999999999999999999", ERR_POS_INSTR_COMM, 0},
      {"+-5", ERR_POS_INSTR_COMM, 0},
      {"- 5", ERR_POS_INSTR_COMM, 0},
      {"+", ERR_POS_INSTR_COMM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t value = 0;
    EXPECT_EQ(pi_kvt_parse_reply(c.text, &value), c.err);
    EXPECT_EQ(value, c.value);
  }
}

// The mixed rows fix the order of the tests. In 0x0F0 the bits 0x10, 0x20, 0x40 and 0x80 are all
// set and 0x10 decides; without it (0x0E0) 0x20 decides, and then (0x0C0) 0x40 comes before 0x80.
// With 0x100 and 0x200 both set, as in 0x3F0 and -1, the answer is OK whatever the lower bits say.
// 0x100 added to 0x10 turns REF_SIG_ERR into NO_REF_SIG, and 0x200 added to 0x20 turns NO_MEAS_SIG
// into MEAS_SIG_ERR.
TEST(PiSerialParse, KvtStatusTableFirstMatchDecides) {
  struct Case {
    std::int32_t flags;
    std::int32_t status;
  } cases[] = {
      {0x300, KVT_STAT_OK},          {0x100, KVT_STAT_NOT_STABLE},  {0x110, KVT_STAT_NO_REF_SIG},
      {0x010, KVT_STAT_REF_SIG_ERR}, {0x020, KVT_STAT_NO_MEAS_SIG}, {0x220, KVT_STAT_MEAS_SIG_ERR},
      {0x040, KVT_STAT_OVERFLOW},    {0x080, KVT_STAT_VELOCITY},    {0x200, KVT_STAT_OK},
      {0x000, KVT_STAT_OK},          {0x3F0, KVT_STAT_OK},          {0x0F0, KVT_STAT_REF_SIG_ERR},
      {0x0E0, KVT_STAT_NO_MEAS_SIG}, {0x0C0, KVT_STAT_OVERFLOW},    {-1, KVT_STAT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Starts as true so that a parser which leaves the flag unwritten fails on the rows that are
    // no overflow.
    bool clear = true;
    EXPECT_EQ(pi_kvt_status_of(c.flags, &clear), c.status);
    EXPECT_EQ(clear, c.status == KVT_STAT_OVERFLOW);
  }
}

// 12 and -1 lie on either side of the table, so both ends of the range check are covered; 8 has a
// name although the reader does not produce it.
TEST(PiSerialParse, KvtStatusNames) {
  EXPECT_STREQ(pi_kvt_status_name(0), "KVT_STAT_OK");
  EXPECT_STREQ(pi_kvt_status_name(6), "KVT_STAT_OVERFLOW");
  EXPECT_STREQ(pi_kvt_status_name(8), "KVT_STAT_LOW_PWR");
  EXPECT_STREQ(pi_kvt_status_name(9), "KVT_STAT_UNKNOWN");
  EXPECT_STREQ(pi_kvt_status_name(12), "KVT_STAT_UNKNOWN");
  EXPECT_STREQ(pi_kvt_status_name(-1), "KVT_STAT_UNKNOWN");
}

// Blanks directly behind a leading sign count as zeros: "+   12.345" is converted as "+00012.345".
// In "+ 1 2" this stops at the second blank and leaves 1. In " - 3" the sign is not the first
// character, so nothing is filled in and no number is found. A tab is not filled either, so "-
// \t4" ends after "-0". The negative zeros that arise here compare equal to 0.
TEST(PiSerialParse, HeidenhainLinesWithBlanksAfterTheSign) {
  struct Case {
    std::string line;
    double value;
  } cases[] = {
      {"+   12.345", 12.345},
      {"-  1.5", -1.5},
      {"-1.5", -1.5},
      {"  7.25", 7.25},
      {"+", 0},
      {"- ", 0},
      {"", 0},
      {"abc", 0},
      {"+ 1 2", 1},
      {" - 3", 0},
      {"- \t4", 0},
      {"-   ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pi_heid_parse_line(c.line), c.value);
  }
}

// ---- 2. every routine refuses another kind ----

TEST(PiSerialKind, EveryRoutineRefusesAnotherKindAndNoSystem) {
  sys_info_t sys{};
  // A zeroed handle would not mean closed, since the closed mark is -1. The same value is checked
  // after the loop to show that no refused call touched it.
  sys.posInstr.handle = PI_HANDLE_CLOSED;
  std::int32_t i = 0;
  double d = 0;
  // -1 stands for the null system. 0, 1 and 12 belong to none of the three readers, so all three
  // blocks run for them; 2, 3 and 9 skip the block of their own reader, whose calls would go on to
  // the port.
  for (int kind : {-1, 0, 1, 2, 3, 9, 12}) {
    SCOPED_TRACE(kind);
    sys.posInstrType = static_cast<POS_INSTR_TYPE>(kind);
    sys_info_t* s = kind == -1 ? nullptr : &sys;
    const bool kvt = kind == POS_KVT;
    const bool heid = kind == POS_HEID;
    const bool metr = kind == POS_METRONICS;
    if (!kvt) {
      EXPECT_EQ(pi_kvt_open(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_close(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_reset(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_read_reply(s, &i), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_read_status(s, &i), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_init(s, &i), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_kvt_pos(s, &i, &i), ERR_INVALID_PARAM);
    }
    if (!metr) {
      EXPECT_EQ(pi_metronics_open(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_metronics_close(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_metronics_init(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_metronics_pos(s, &d), ERR_INVALID_PARAM);
      EXPECT_EQ(metronics_read_pos(s, &d), ERR_INVALID_PARAM);
      EXPECT_EQ(d, HUGE_VAL);
    }
    if (!heid) {
      EXPECT_EQ(pi_heid_open(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_heid_close(s), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_heid_init(s, &i), ERR_INVALID_PARAM);
      EXPECT_EQ(pi_heid_pos(s, &d, &i), ERR_INVALID_PARAM);
      // The METRONICS block above may have left d at +inf already; cleared here, the check below
      // proves that heid_read_val itself wrote the value.
      d = 0;
      EXPECT_EQ(heid_read_val(s, &d), ERR_INVALID_PARAM);
      EXPECT_EQ(d, HUGE_VAL);
    }
  }
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
}

// A system of one serial kind whose device is the peer's port. Its port is closed at the end,
// and the peer saw nothing it refuses.
template <typename Peer>
class SerialReader : public ::testing::Test {
 protected:
  // posInstrDevice points into the fixture's own string, so device has to live, and stay
  // unchanged, as long as the system uses it. The kind is left to the derived SetUp, which must
  // set it before it opens the port.
  void SetUp() override {
    sys.posInstr.handle = PI_HANDLE_CLOSED;
    device = peer.path();
    sys.posInstrDevice = device.data();
  }
  // Runs after a failed assertion too, so a port left open by a broken-off test is closed here.
  // The close works on a copy of the handle, and sys keeps the old number, which nothing reads
  // afterwards. A test that provokes a violation on purpose has to reset the peer before it ends,
  // or the last check fails it.
  void TearDown() override {
    sio_port_t port = static_cast<sio_port_t>(sys.posInstr.handle);
    if (port != SIO_CLOSED) sio_close(&port);
    peer.peer().stop_stream();
    EXPECT_EQ(peer.violations(), std::vector<std::string>{});
  }
  void use(int kind) { sys.posInstrType = static_cast<POS_INSTR_TYPE>(kind); }
  // Assigning to device may move its characters, so the pointer in sys must be taken again. The
  // open port is not touched: a test closes it first and then calls this.
  void use_missing_device() {
    device = "/nonexistent/ttyPI0";
    sys.posInstrDevice = device.data();
  }

  Peer peer;
  sys_info_t sys{};
  std::string device;
  // Built with the fixture, before SetUp opens the port, so a check for empty text at the end of a
  // test covers the opening as well.
  MsgCapture msgs;
};

// ---- 3. KVT ----

class KvtReader : public SerialReader<KvtPeer> {
 protected:
  // The kind has to be set between the base SetUp and the open, because pi_kvt_open refuses a
  // system of another kind.
  void SetUp() override {
    SerialReader::SetUp();
    use(POS_KVT);
    ASSERT_EQ(pi_kvt_open(&sys), NO_ERROR);
  }
};

TEST_F(KvtReader, OpensAt19200WithoutFlowControlAndCloses) {
  EXPECT_NE(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // The mismatch comes back as text, empty when the line's settings agree with the device's, so a
  // failure prints what differs.
  EXPECT_EQ(readout_settings_mismatch(peer.peer().settings(), KvtPeer::device_settings()), "");
  EXPECT_EQ(pi_kvt_close(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // Closing a port that is already closed is a success, so callers need not keep track of it.
  EXPECT_EQ(pi_kvt_close(&sys), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(KvtReader, MissingPortIsCommFailureAndLeavesItClosed) {
  ASSERT_EQ(pi_kvt_close(&sys), NO_ERROR);
  use_missing_device();
  EXPECT_EQ(pi_kvt_open(&sys), ERR_POS_INSTR_COMM);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // A null device name is answered like a port that cannot be opened, not as an invalid parameter.
  sys.posInstrDevice = nullptr;
  EXPECT_EQ(pi_kvt_open(&sys), ERR_POS_INSTR_COMM);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
}

TEST_F(KvtReader, StatusTableAgainstTheInstrument) {
  // These are the flag words of the parser table in decimal, as the instrument sends them: 768 is
  // 0x300, 272 is 0x110 and 544 is 0x220. Here they pass through the request, the reply line and
  // the number parser before the table is applied.
  struct Case {
    std::uint32_t flags;
    std::int32_t status;
  } cases[] = {{768, 0}, {256, 1}, {272, 2}, {16, 3}, {32, 4},
               {544, 5}, {64, 6},  {128, 7}, {512, 0}};
  // The peer answers in order, so once the last reply is in, every command before it was seen.
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    peer.set_flags(c.flags);
    std::int32_t status = -1;
    ASSERT_EQ(pi_kvt_read_status(&sys, &status), NO_ERROR);
    EXPECT_EQ(status, c.status);
    // The clearing command belongs to the overflow row alone. It must follow the request and come
    // before the next row's request, since the reader sends it before it answers.
    expected += c.flags == 64 ? "R? 1,G\nWR 1,A,#H8\n" : "R? 1,G\n";
  }
  EXPECT_EQ(peer.transcript(), expected);
  EXPECT_EQ(peer.state().overflow_clears, 1);
}

TEST_F(KvtReader, InitResetsThenReadsTheStatusAndPosReadsCountThenStatus) {
  peer.set_flags(0x100);
  std::int32_t status = -1;
  ASSERT_EQ(pi_kvt_init(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, KVT_STAT_NOT_STABLE);
  EXPECT_EQ(peer.transcript(), "*CLS\n*RST\nR? 1,G\n");
  EXPECT_EQ(peer.state().cls, 1);
  EXPECT_EQ(peer.state().rst, 1);

  // Drops the commands of the init, so the transcript checked at the end holds those of the
  // readings alone.
  peer.peer().clear_transcript();
  peer.push_reading(-123456, 0x300);
  // An overflow does not suppress the count: the call succeeds, and the count arrives together
  // with KVT_STAT_OVERFLOW. The caller has to look at the status to know of it.
  peer.push_reading(2147483000, 0x40);
  std::int32_t counts = 0;
  ASSERT_EQ(pi_kvt_pos(&sys, &counts, &status), NO_ERROR);
  EXPECT_EQ(counts, -123456);
  EXPECT_EQ(status, KVT_STAT_OK);
  ASSERT_EQ(pi_kvt_pos(&sys, &counts, &status), NO_ERROR);
  EXPECT_EQ(counts, 2147483000);
  EXPECT_EQ(status, KVT_STAT_OVERFLOW);
  // The overflow was cleared: the next status is the reading's own.
  ASSERT_EQ(pi_kvt_read_status(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, KVT_STAT_OK);
  // Two commands for the first reading, three for the second with its clearing, and one for the
  // separate status request.
  EXPECT_EQ(peer.transcript(), "R? 1,M\nR? 1,G\nR? 1,M\nR? 1,G\nWR 1,A,#H8\nR? 1,G\n");
}

// A garbled or oversized reply is a failure, never a count or status of 0; a reply line
// longer than the reader keeps is drained so that the next reply is read whole.
TEST_F(KvtReader, BadRepliesAreCommFailures) {
  // The second row has no line feed at all and the last has 96 characters before it, one more than
  // the reader keeps; both end in the drain. The other two are complete lines whose text is not a
  // 32-bit number.
  const std::string cases[] = {"abc\r\n", std::string(200, '7'), "4294967296\r\n",
                               std::string(96, '1') + "\n"};
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    peer.push_raw(reply);
    std::int32_t status = -1;
    EXPECT_EQ(pi_kvt_read_status(&sys, &status), ERR_POS_INSTR_COMM);
    // The status began at -1, so the failed call has written 0 to it. That equals KVT_STAT_OK,
    // which is why the error code must be looked at before the status.
    EXPECT_EQ(status, KVT_STAT_OK);
    // The line is clean again.
    peer.set_flags(0x110);
    ASSERT_EQ(pi_kvt_read_status(&sys, &status), NO_ERROR);
    EXPECT_EQ(status, KVT_STAT_NO_REF_SIG);
  }
  // The longest line kept is read.
  peer.push_raw(std::string(92, ' ') + "272\n");
  std::int32_t status = -1;
  // The 92 blanks and three digits make 95 characters, exactly PI_KVT_LINE_MAX, and the line feed
  // is not counted. 272 is 0x110, the missing reference signal.
  EXPECT_EQ(pi_kvt_read_status(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, KVT_STAT_NO_REF_SIG);

  peer.push_raw("abc\r\n");
  std::int32_t counts = 5;
  EXPECT_EQ(pi_kvt_pos(&sys, &counts, &status), ERR_POS_INSTR_COMM);
  // Two status requests for each of the four bad replies and one for the longest line make nine.
  // The failed pi_kvt_pos adds none, because it gives up at the count and does not go on to the
  // status.
  EXPECT_EQ(peer.state().status_reads, 9);
}

TEST_F(KvtReader, SilentInstrumentIsCommFailure) {
  peer.inject({.kind = ReadoutFaultKind::Silence});
  std::int32_t status = -1;
  EXPECT_EQ(pi_kvt_init(&sys, &status), ERR_POS_INSTR_COMM);
  EXPECT_EQ(status, KVT_STAT_OK);
}

TEST_F(KvtReader, UnknownLinesAreViolationsOfTheInstrument) {
  std::uint32_t written = 0;
  // Written past the reader, straight to its port, because no reader routine sends this command.
  // The length 7 includes the line feed that ends it.
  ASSERT_EQ(sio_send_data(static_cast<sio_port_t>(sys.posInstr.handle), "R? 2,M\n", 7, &written),
            0);
  // The peer takes lines in order: once the status is answered, the line before was judged.
  std::int32_t status = -1;
  ASSERT_EQ(pi_kvt_read_status(&sys, &status), NO_ERROR);
  EXPECT_EQ(peer.violations(), std::vector<std::string>{"unknown command \"R? 2,M\""});
  // Forgets the violation just checked; TearDown expects an empty list and would fail the test
  // otherwise.
  peer.reset();
}

// ---- 4. METRONICS ----

class MetronicsReader : public SerialReader<MetronicsPeer> {
 protected:
  void SetUp() override {
    SerialReader::SetUp();
    use(POS_METRONICS);
    ASSERT_EQ(pi_metronics_open(&sys), NO_ERROR);
  }
};

TEST_F(MetronicsReader, OpensAt115200EightBitsNoParityWithHardwareHandshake) {
  EXPECT_EQ(readout_settings_mismatch(peer.peer().settings(), MetronicsPeer::device_settings()),
            "");
  EXPECT_EQ(pi_metronics_close(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(MetronicsReader, MissingPortPrintsTheOpenFailure) {
  ASSERT_EQ(pi_metronics_close(&sys), NO_ERROR);
  use_missing_device();
  EXPECT_EQ(pi_metronics_open(&sys), ERR_POS_INSTR_COMM);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // Two messages in order: the first with the serial layer's own code, the second naming the
  // reader. The code returned is the reader's, not the one printed.
  EXPECT_EQ(msgs.text(), "sio_open() failed: " + std::to_string(ERR_CANT_OPEN_SERIAL) +
                             "\npi_metronics_open() failed\n");
}

TEST_F(MetronicsReader, LineTable) {
  const std::string who = "metronics_read_pos: ";
  // 1.25 inches times 25.4 are 31.75 mm. Text in front of the number is skipped, as in "X=  +2.0
  // mm". 76 blanks and "2.5" make 79 characters, the longest line taken, while 80 digits without
  // an end are one too many. A byte above 0x7F matters when it stands before the number; after the
  // number it is ignored.
  struct Case {
    std::string reply;
    err_code_t err;
    double mm;
    // The message prints the offending byte as a signed decimal behind "0x": 0xE9 is 233, less 256
    // gives -23, hence "0x-23".
    std::string message;
  } cases[] = {
      {MetronicsPeer::line_of(1.25, "in"), NO_ERROR, 31.75, ""},
      {"-0.5000 mm\r\n", NO_ERROR, -0.5, ""},
      {"1.2500 in\n", NO_ERROR, 31.75, ""},
      {"X=  +2.0 mm\r", NO_ERROR, 2.0, ""},
      {std::string(76, ' ') + "2.5\r\n", NO_ERROR, 2.5, ""},
      {"     \r\n", ERR_POS_INSTR_COMM, HUGE_VAL, who + "received unexpected string \"     \"\n"},
      {"\r\n", ERR_POS_INSTR_COMM, HUGE_VAL, who + "received empty string\n"},
      {std::string(80, '1'), ERR_POS_INSTR_COMM, HUGE_VAL, who + "received more than 79 chars\n"},
      {"1.0\xE9 mm\r\n", NO_ERROR, 1.0, ""},
      {" \xE9"
       "1.0 mm\r\n",
       ERR_POS_INSTR_COMM, HUGE_VAL, who + "received non-ASCII character 0x-23\n"},
      {".\r\n", ERR_POS_INSTR_COMM, HUGE_VAL, who + "received invalid number \".\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    peer.push_raw(c.reply);
    peer.peer().clear_transcript();
    double mm = 0;
    EXPECT_EQ(pi_metronics_pos(&sys, &mm), c.err);
    EXPECT_DOUBLE_EQ(mm, c.mm);
    EXPECT_EQ(msgs.take(), c.message);
    // One request whatever the outcome: a bad line is not asked for again.
    EXPECT_EQ(peer.transcript(), "KEY 1\n");
  }
}

// Whatever follows the line within the wait is discarded, so the next reading is its own.
TEST_F(MetronicsReader, BytesAfterTheLineAreDrained) {
  peer.set_value(3.0, "mm");
  // The second line arrives directly behind the first. If it stayed in the input, the next reading
  // would return 9.0 instead of the 4.0 set below.
  peer.inject({.kind = ReadoutFaultKind::Trailing, .bytes = "  9.0000 mm\r\n"});
  double mm = 0;
  ASSERT_EQ(pi_metronics_pos(&sys, &mm), NO_ERROR);
  EXPECT_EQ(mm, 3.0);
  peer.push_value(4.0);
  ASSERT_EQ(pi_metronics_pos(&sys, &mm), NO_ERROR);
  EXPECT_EQ(mm, 4.0);
  ASSERT_EQ(pi_metronics_init(&sys), NO_ERROR);
  EXPECT_EQ(peer.state().requests, 3);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(MetronicsReader, LateAnswerIsReadAndAHighByteIsRefused) {
  peer.set_value(-2.5, "mm");
  // The reader has to wait longer than 300 ms for the first byte; a shorter wait would make this
  // slow but correct answer a failure.
  peer.inject({.kind = ReadoutFaultKind::Delay, .delay = std::chrono::milliseconds(300)});
  double mm = 0;
  EXPECT_EQ(pi_metronics_pos(&sys, &mm), NO_ERROR);
  EXPECT_EQ(mm, -2.5);
  // The answer's first blank goes as 0xB0.
  peer.inject({.kind = ReadoutFaultKind::HighByte, .byte = 0xB0});
  EXPECT_EQ(pi_metronics_pos(&sys, &mm), ERR_POS_INSTR_COMM);
  EXPECT_EQ(mm, HUGE_VAL);
  // 0xB0 is 176, less 256 gives -80. The delayed reading before it printed nothing, so this is the
  // whole text.
  EXPECT_EQ(msgs.text(), "metronics_read_pos: received non-ASCII character 0x-80\n");
}

TEST_F(MetronicsReader, SilentReadoutPrintsTheReadFailure) {
  peer.inject({.kind = ReadoutFaultKind::Silence});
  EXPECT_EQ(pi_metronics_init(&sys), ERR_POS_INSTR_COMM);
  EXPECT_EQ(msgs.text(), "metronics_read_pos: sio_read_data failed\n");
}

// ---- 5. Heidenhain ----

class HeidReader : public SerialReader<HeidPeer> {
 protected:
  void SetUp() override {
    SerialReader::SetUp();
    use(POS_HEID);
    ASSERT_EQ(pi_heid_open(&sys), NO_ERROR);
  }
};

TEST_F(HeidReader, OpensAt2400SevenBitsEvenParityWithXonXoff) {
  EXPECT_EQ(readout_settings_mismatch(peer.peer().settings(), HeidPeer::device_settings()), "");
  EXPECT_EQ(pi_heid_close(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  use_missing_device();
  EXPECT_EQ(pi_heid_open(&sys), ERR_POS_INSTR_COMM);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // One line alone: unlike the METRONICS reader, this one does not report the serial layer's code
  // first.
  EXPECT_EQ(msgs.text(), "pi_heid_open() failed\n");
}

TEST_F(HeidReader, ReadsSignedReadingsPaddedWithBlanks) {
  // An empty line is a reading of 0 and not a failure, unlike for the METRONICS reader. "+ 000.5"
  // becomes "+0000.5" and gives 0.5.
  struct Case {
    std::string reply;
    double value;
  } cases[] = {
      {"+   12.345\r\n", 12.345},
      {"-  1.5\r\n", -1.5},
      {HeidPeer::line_of(-0.25), -0.25},
      {"\r\n", 0},
      {"+ 000.5\r", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    peer.push_raw(c.reply);
    peer.peer().clear_transcript();
    double value = 0;
    std::int32_t status = -1;
    EXPECT_EQ(pi_heid_pos(&sys, &value, &status), NO_ERROR);
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(value, c.value);
    EXPECT_EQ(peer.transcript(), "\x02");
  }
  std::int32_t status = -1;
  EXPECT_EQ(pi_heid_init(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, 0);
  // Five rows and the init, one STX each.
  EXPECT_EQ(peer.state().requests, 6);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(HeidReader, FailedReadingsAreStatusOne) {
  struct Case {
    ReadoutFault fault;
    std::string message;
  } cases[] = {
      // 80 bytes without an end: no message.
      {{.kind = ReadoutFaultKind::Unended, .count = 80}, ""},
      // The readout does not stop sending: the drain fails.
      {{.kind = ReadoutFaultKind::Endless, .bytes = "+    1.000\r\n"}, ""},
  };
  for (const Case& c : cases) {
    peer.inject(c.fault);
    double value = 0;
    std::int32_t status = -1;
    // The call itself succeeds and the failure shows in the status alone, so a caller that checks
    // just the error code would take the value for a reading.
    EXPECT_EQ(pi_heid_pos(&sys, &value, &status), NO_ERROR);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(msgs.take(), c.message);
    // Ends the endless row's stream, which would otherwise run on into whatever is read next.
    peer.peer().stop_stream();
  }
}

// A drain that fails is a communication failure, not the drain's own 1.
TEST_F(HeidReader, ReadoutThatKeepsSendingIsCommFailure) {
  peer.inject({.kind = ReadoutFaultKind::Endless, .bytes = "+    1.000\r\n"});
  double value = 0;
  EXPECT_EQ(heid_read_val(&sys, &value), ERR_POS_INSTR_COMM);
  peer.peer().stop_stream();
  std::int32_t status = -1;
  // The port stayed open through the failed drain: once the stream stops, the same handle gives a
  // good reading without being opened again.
  EXPECT_EQ(pi_heid_init(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, 0);
}

TEST_F(HeidReader, SilentReadoutPrintsTheReadFailureWithoutLineEnd) {
  peer.inject({.kind = ReadoutFaultKind::Silence});
  std::int32_t status = -1;
  EXPECT_EQ(pi_heid_init(&sys, &status), NO_ERROR);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(msgs.text(), "heid_read_val() sio_read_data() failed");
}

// ---- 6. a port that refuses its settings ----

// The n-th change of the line's settings fails (0: none); every change is counted.
int g_setattr_calls = 0;
int g_setattr_fail_at = 0;
int counting_tcsetattr(int fd, int when, const termios* tio) {
  // Counted before the comparison, so the first change is number 1 and a limit of 0 matches none.
  // Just the n-th change fails; later ones go through to the real call again.
  if (++g_setattr_calls == g_setattr_fail_at) {
    // Set because the KVT reader prints the text of errno, and the test expects that of EIO.
    errno = EIO;
    return -1;
  }
  return plat_serial_default_syscalls().tcsetattr(fd, when, tio);
}

struct SetupCase {
  int kind;
  err_code_t (*open)(sys_info_t*);
  int xonxoff;            // how the reader first initialises the port
  err_code_t late_error;  // a later setting's failure
  std::string open_msgs;  // what a failed port open prints
  std::string init_msgs;  // what a failed first initialisation prints
};

// Every change of the settings fails once in turn: the open fails with the reader's code and
// leaves the port closed.
TEST(PiSerialSetup, EachFailedSettingFailsTheOpenAndClosesThePort) {
  // The system call table is global. A destructor puts it back even when an ASSERT leaves the test
  // early, so the tests that follow do not run on the counting version.
  struct Restore {
    ~Restore() { plat_serial_syscalls() = plat_serial_default_syscalls(); }
  } restore;
  const SetupCase cases[] = {
      {POS_KVT, pi_kvt_open, 1, ERR_POS_INSTR_COMM, "", ""},
      {POS_METRONICS, pi_metronics_open, 0, ERR_CANT_SET_SERIAL,
       // The device is set raw as it opens: that failure is the open's own.
       "sio_open() failed: " + std::to_string(ERR_CANT_OPEN_SERIAL) +
           "\npi_metronics_open() failed\n",
       "sio_init() failed: " + std::to_string(ERR_CANT_SET_SERIAL) +
           "\npi_metronics_open() failed\n"},
      {POS_HEID, pi_heid_open, 1, ERR_CANT_SET_SERIAL, "pi_heid_open() failed\n",
       "pi_heid_open() failed\n"},
  };
  PtyPeer peer;
  std::string device = peer.path();
  plat_serial_syscalls().tcsetattr = counting_tcsetattr;
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.kind);
    sys_info_t sys{};
    sys.posInstrType = static_cast<POS_INSTR_TYPE>(c.kind);
    sys.posInstrDevice = device.data();
    sys.posInstr.handle = PI_HANDLE_CLOSED;

    // How many changes the first initialisation makes, and the whole open.
    g_setattr_fail_at = 0;
    g_setattr_calls = 0;
    sio_port_t port = SIO_CLOSED;
    ASSERT_EQ(sio_open(device.c_str(), &port), NO_ERROR);
    // The counter is not cleared between the open and the init, so at_open and at_init are both
    // counted from the start of the sequence and can be compared with n below.
    const int at_open = g_setattr_calls;
    {
      MsgCapture quiet;
      ASSERT_EQ(sio_init(port, nullptr, c.xonxoff), NO_ERROR);
    }
    const int at_init = g_setattr_calls;
    sio_close(&port);
    g_setattr_calls = 0;
    ASSERT_EQ(c.open(&sys), NO_ERROR);
    const int in_all = g_setattr_calls;
    sio_close(reinterpret_cast<sio_port_t*>(&sys.posInstr.handle));
    // The three limits must rise strictly so that each phase has at least one change to fail. With
    // limits of 1, 3 and 5, for example, n = 1 would fail in the open, 2 and 3 in the first
    // initialisation, 4 and 5 in a later setting.
    ASSERT_GT(at_open, 0);
    ASSERT_GT(at_init, at_open);
    ASSERT_GT(in_all, at_init);

    for (int n = 1; n <= in_all; ++n) {
      SCOPED_TRACE(n);
      g_setattr_calls = 0;
      g_setattr_fail_at = n;
      MsgCapture msgs;
      StderrCapture err;
      const err_code_t got = c.open(&sys);
      EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
      // Up to the first initialisation all three readers answer with the common communication
      // error. Beyond it they differ: METRONICS and Heidenhain pass on ERR_CANT_SET_SERIAL, and
      // KVT still gives ERR_POS_INSTR_COMM.
      if (n <= at_init) {
        EXPECT_EQ(got, ERR_POS_INSTR_COMM);
        const std::string& own = n <= at_open ? c.open_msgs : c.init_msgs;
        EXPECT_NE(msgs.text().find(own), std::string::npos) << msgs.text();
        EXPECT_EQ(err.text(), "");
      } else {
        EXPECT_EQ(got, c.late_error);
        EXPECT_EQ(msgs.text(), "");
        // A late failure prints no message through the callback; the KVT reader alone writes one,
        // to the standard error stream.
        EXPECT_EQ(err.text(), c.kind == POS_KVT
                                  ? "serial setup failed: " + std::string(std::strerror(EIO)) + "\n"
                                  : "");
      }
    }
  }
  EXPECT_EQ(peer.violations(), std::vector<std::string>{});
}

}  // namespace
