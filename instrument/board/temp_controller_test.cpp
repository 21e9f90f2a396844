/*
 * Runs the controller routines against a simulated controller on a pseudo-terminal and checks
 * return codes, printed messages and the bytes that reached the simulator. The fixture opens the
 * port before each of its tests and afterwards closes it and checks that the simulator saw no
 * malformed request. Faults are queued in the simulator before the request they should spoil. Line
 * silence and failing settings are instead produced by replacing entries of the process-wide
 * system call table, which have to be put back before later tests use the port.
 */
#include "instrument/board/temp_controller.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/temp_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A separate computation of the BCC, so that expected values do not come from the code under test.
char bcc_of(const std::string& text) {
  char bcc = 0;
  for (char c : text) bcc = static_cast<char>(bcc ^ c);
  return bcc;
}

// The "char: 0x%x" lines of a status dump of these bytes.
std::string dump_lines(const std::string& answer) {
  std::string out;
  for (char c : answer) {
    char line[32];
    // Formats exactly as the library's dump does, including the unsigned char step; the longest
    // line, "char: 0xff" with its newline, fits easily in 32 bytes.
    std::snprintf(line, sizeof line, "char: 0x%x\n",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += line;
  }
  return out;
}

// A controller on its own line, the port opened by temp_comm_open; nothing malformed may have
// reached the controller by the end of the test.
struct TempControllerTest : VirtualTimeTest {
  TempController sim;
  sio_port_t port = SIO_CLOSED;
  MsgCapture msgs;

  void SetUp() override { ASSERT_EQ(temp_comm_open(&port, sim.path().c_str()), NO_ERROR); }
  // Closing an already closed port gives NO_ERROR, so a test may close the port itself.
  void TearDown() override {
    EXPECT_EQ(temp_comm_close(&port), NO_ERROR);
    EXPECT_EQ(sim.violations(), std::vector<std::string>{});
  }

  err_code_t write(const std::string& text, char* out = nullptr) {
    char buffer[TEMP_STR_MAX_LEN];
    std::strcpy(buffer, text.c_str());
    err_code_t err = temp_comm_write(port, buffer, static_cast<int>(text.size()), TEMP_WRITE);
    if (out != nullptr) std::strcpy(out, buffer);
    return err;
  }
  // The buffer is handed back whatever the result, so a test can also see that a failed read left
  // the mnemonic in place.
  err_code_t read(const std::string& mnemonic, std::string* value) {
    char buffer[TEMP_STR_MAX_LEN];
    std::strcpy(buffer, mnemonic.c_str());
    err_code_t err = temp_comm_write(port, buffer, static_cast<int>(mnemonic.size()), TEMP_READ);
    *value = buffer;
    return err;
  }
};

TEST_F(TempControllerTest, OpenLeavesSevenBitsEvenParityWithoutFlowControl) {
  PtySettings s = sim.settings();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.parity, 2);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_FALSE(s.xon_out);
  EXPECT_FALSE(s.xon_in);
  EXPECT_TRUE(s.raw);
}

TEST_F(TempControllerTest, WriteFramesTextWithAddressAndBlockCheck) {
  EXPECT_EQ(write("IM0002."), NO_ERROR);
  // EOT, "0011", STX, the seven characters, ETX and the BCC. The exclusive-or runs 0x49 ^ 0x4D =
  // 0x04, the three zeros make it 0x34, then 0x32 gives 0x06, 0x2E gives 0x28 and the ETX gives
  // 0x2B.
  EXPECT_EQ(sim.transcript(), bytes({0x04, 0x30, 0x30, 0x31, 0x31, 0x02, 0x49, 0x4D, 0x30, 0x30,
                                     0x30, 0x32, 0x2E, 0x03, 0x2B}));
  EXPECT_EQ(sim.param("IM"), "0002.");
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(TempControllerTest, ReadReplacesTheTextWithTheValueAfterTheMnemonic) {
  sim.set_param("PV", "23.5");
  std::string value;
  EXPECT_EQ(read("PV", &value), NO_ERROR);
  EXPECT_EQ(value, "23.5");
  // A read frame carries no STX, ETX or BCC: the mnemonic follows the address directly and ENQ
  // ends it.
  EXPECT_EQ(sim.transcript(), bytes({0x04, 0x30, 0x30, 0x31, 0x31, 0x50, 0x56, 0x05}));
}

TEST_F(TempControllerTest, ReadTakesTheLongestReplyAndRefusesALongerOne) {
  sim.set_param("PV", std::string(252, '7'));  // 254 characters with the mnemonic
  std::string value;
  EXPECT_EQ(read("PV", &value), NO_ERROR);
  EXPECT_EQ(value, std::string(252, '7'));

  // With the mnemonic this is 255 characters, so the ETX would be the 256th byte and is refused
  // although it ends the text. The value remains "PV" because text is replaced only on success.
  sim.set_param("PV", std::string(253, '7'));  // no ETX among the first 255 bytes
  EXPECT_EQ(read("PV", &value), ERR_TEMP_SENSOR_READ);
  EXPECT_EQ(value, "PV");
  EXPECT_EQ(msgs.take(), "temp_comm_read: i=TEMP_STR_MAX_LEN\n");
}

// How a controller's misbehaviour ends a request, with what the library prints.
struct ReplyCase {
  const char* name;
  TempFault fault;
  int kind;
  err_code_t expected;
  // The complete expected output, compared for equality; empty means that nothing may be printed.
  std::string message;
};

TEST_F(TempControllerTest, FaultyRepliesEndTheRequestAsTheReaderRules) {
  const std::string body = std::string("PV23.5") + '\x03';
  // The simulator's wrong BCC is expected to be the right one with 0x5A flipped in. For "PV23.5"
  // and ETX the right one is 0x1F, so the message reads sent=69 calc=31. The signed char matches
  // how the library prints both.
  const int sent = static_cast<signed char>(bcc_of(body) ^ 0x5A);
  const int calc = static_cast<signed char>(bcc_of(body));
  // The literal is split after \x02 because a hex escape takes in every following hex digit, and
  // "EE0000" consists of nothing else.
  const std::string nakDump =
      "temp_comm_read: received NAK\n" + dump_lines(std::string("\x02"
                                                                "EE0000\x03"));
  const ReplyCase cases[] = {
      {"write refused", TempFault::Nak, TEMP_WRITE, ERR_TEMP_SENSOR_COMM, nakDump},
      {"write answered EOT", TempFault::Eot, TEMP_WRITE, NO_ERROR, ""},
      {"write answered an unknown byte", TempFault::UnknownByte, TEMP_WRITE, NO_ERROR, ""},
      {"read with a wrong BCC", TempFault::BadBcc, TEMP_READ, ERR_TEMP_SENSOR_CHECKSUM,
       "temp_comm_read: checksums mismatched: sent=" + std::to_string(sent) +
           " calc=" + std::to_string(calc) + "\n"},
      {"read answered EOT", TempFault::Eot, TEMP_READ, ERR_TEMP_SENSOR_COMM,
       "temp_comm_read: received EOT, respType=2\n"},
      {"read answered an unknown byte", TempFault::UnknownByte, TEMP_READ, ERR_TEMP_SENSOR_COMM,
       "temp_comm_read: received unknown response character 0x3f\n"},
      {"read answered NAK", TempFault::Nak, TEMP_READ, ERR_TEMP_SENSOR_COMM,
       "temp_comm_read: received unknown response character 0x15\n"},
      {"read without ETX", TempFault::NoEtx, TEMP_READ, ERR_TEMP_SENSOR_READ,
       "temp_comm_read: i=TEMP_STR_MAX_LEN\n"},
      {"read answered for another mnemonic", TempFault::OtherMnemonic, TEMP_READ,
       ERR_TEMP_SENSOR_READ, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of an endless reply would spoil the next case: each gets a fresh line.
    ASSERT_EQ(temp_comm_close(&port), NO_ERROR);
    sim.reset();
    ASSERT_EQ(temp_comm_open(&port, sim.path().c_str()), NO_ERROR);
    sim.set_param("PV", "23.5");
    sim.add_fault(c.fault, 1, "PV");
    // Drops whatever closing and reopening printed, so the comparison sees only the request's own
    // output.
    msgs.clear();
    std::string value;
    // Both kinds use the mnemonic PV, which is the one the fault is tied to.
    err_code_t err = c.kind == TEMP_WRITE ? write("PV23.5") : read("PV", &value);
    EXPECT_EQ(err, c.expected);
    EXPECT_EQ(msgs.take(), c.message);
    if (c.fault == TempFault::Nak && c.kind == TEMP_WRITE) {
      // The last 8 bytes sent must be the status query that follows a refusal: EOT, "0011", "EE"
      // and ENQ.
      EXPECT_EQ(sim.transcript().substr(sim.transcript().size() - 8),
                bytes({0x04, 0x30, 0x30, 0x31, 0x31, 0x45, 0x45, 0x05}));
    }
  }
}

// Makes a read's wait for data end at once, as if the line stayed silent through its
// time-out, and notes the longest wait the library asked for.
struct SilentLine {
  // Static because the replacement poll captures nothing and could not reach an ordinary member.
  static inline int longest_ms = 0;
  SilentLine() {
    longest_ms = 0;
    plat_serial_syscalls().poll = [](pollfd* fds, nfds_t count, int timeout_ms) -> int {
      // Only a wait for input on a single descriptor is failed; other waits go to the real call,
      // so sending still works.
      if (count == 1 && (fds[0].events & POLLIN) != 0) {
        longest_ms = std::max(longest_ms, timeout_ms);
        // The wait fails rather than expiring, which serves the same purpose: the library reports
        // any failed read of the first byte as a time-out.
        errno = EIO;
        return -1;
      }
      return plat_serial_default_syscalls().poll(fds, count, timeout_ms);
    };
  }
  ~SilentLine() { plat_serial_syscalls().poll = plat_serial_default_syscalls().poll; }
};

TEST_F(TempControllerTest, SilenceTimesOutAndPutsThePortsTimeoutBack) {
  // Differs from the library's 10 s, so the check at the end can tell a restored time-out from one
  // left behind.
  ASSERT_EQ(sio_set_timeout(port, 3), NO_ERROR);
  sim.add_fault(TempFault::Silence, 1);
  std::string value;
  {
    // The inner block ends the replacement of poll before the rest of the test and the teardown
    // use the port.
    SilentLine silent;
    EXPECT_EQ(read("PV", &value), ERR_TEMP_SENSOR_TIMEOUT);
    // The bounds in milliseconds show that the wait followed the library's 10 s and not the port's
    // 3 s.
    EXPECT_GT(SilentLine::longest_ms, 9000);
    EXPECT_LE(SilentLine::longest_ms, 10000);
  }
  EXPECT_EQ(msgs.take(), "temp_comm_read: timeout on first byte, respType=2\n");
  int timeout = 0;
  ASSERT_EQ(sio_get_timeout(port, &timeout), NO_ERROR);
  EXPECT_EQ(timeout, 3);
}

TEST_F(TempControllerTest, StatusDumpAfterARefusalStopsAt256Bytes) {
  // Two faults act in turn: the write of IM is refused, then the answer to the status query never
  // brings an ETX.
  sim.add_fault(TempFault::Nak, 1, "IM");
  sim.add_fault(TempFault::NoEtx, 1, "EE");
  EXPECT_EQ(write("IM0002."), ERR_TEMP_SENSOR_COMM);
  // STX, "EE" and 253 nines make 256 bytes, the dump's limit. The dump ends by count, so no read
  // error line follows.
  const std::string answer =
      "\x02"
      "EE" +
      std::string(253, '9');
  EXPECT_EQ(msgs.take(), "temp_comm_read: received NAK\n" + dump_lines(answer));
}

TEST_F(TempControllerTest, ReadShorterThanItsMnemonicIsRefusedBeforeSending) {
  char text[TEMP_STR_MAX_LEN] = "P";
  EXPECT_EQ(temp_comm_write(port, text, 1, TEMP_READ), ERR_TEMP_SENSOR_COMM);
  EXPECT_EQ(msgs.take(), "temp_comm_write: read request without a mnemonic: length=1\n");
  // An empty transcript shows that the refusal came before any byte was sent.
  EXPECT_EQ(sim.transcript(), "");
  EXPECT_EQ(sim.requests(), std::vector<TempRequest>{});
}

TEST_F(TempControllerTest, UnknownKindsAndClosedPorts) {
  char text[TEMP_STR_MAX_LEN] = "IM0002.";
  // An unknown kind is refused without a message, so the only line captured below comes from
  // temp_comm_read.
  EXPECT_EQ(temp_comm_write(port, text, 7, 3), ERR_TEMP_SENSOR_COMM);
  EXPECT_EQ(temp_comm_read(port, text, 0), ERR_TEMP_SENSOR_COMM);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(msgs.take(), "temp_comm_read: unknown response type 0\n");
  // The refused read has just emptied the buffer, so the text is put back for the next call.
  std::strcpy(text, "IM0002.");
  EXPECT_EQ(temp_comm_write(SIO_CLOSED, text, 7, TEMP_WRITE), NO_ERROR);
  EXPECT_EQ(temp_comm_read(SIO_CLOSED, text, TEMP_READ), NO_ERROR);
  // No write is sent on a closed port, yet the settling pause still runs.
  EXPECT_EQ(temp_init_controller(SIO_CLOSED), NO_ERROR);
  EXPECT_EQ(temp_comm_close(nullptr), NO_ERROR);
  EXPECT_EQ(sim.transcript(), "");
}

TEST_F(TempControllerTest, InitWritesTheConfigurationInOrderThenWaitsFiveSeconds) {
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(temp_init_controller(port), NO_ERROR);
  EXPECT_GE(plat_monotonic_ns() - start, 5000000000LL);
  // Each entry is the request kind, the mnemonic and the value, so "Q10000." appears as Q1 with
  // 0000.
  EXPECT_EQ(sim.requests(),
            (std::vector<TempRequest>{
                {1, "IM", "0002."}, {1, "QD", "0002."}, {1, "Q1", "0000."}, {1, "IM", "0000."}}));
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(TempControllerTest, InitStopsAtTheFirstRefusedWrite) {
  sim.add_fault(TempFault::Nak, 1, "QD");
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(temp_init_controller(port), ERR_TEMP_SENSOR_COMM);
  // Less than the 5 s pause has passed, since a refused write returns before it.
  EXPECT_LT(plat_monotonic_ns() - start, 5000000000LL);
  // The status query (kind 2) follows the refused QD, and neither Q1 nor the second IM is sent.
  EXPECT_EQ(sim.requests(),
            (std::vector<TempRequest>{{1, "IM", "0002."}, {1, "QD", "0002."}, {2, "EE", ""}}));
}

// Does without the fixture, whose setup requires an open that succeeds.
TEST(TempCommOpen, FailedOpenPrintsAndLeavesThePortClosed) {
  MsgCapture msgs;
  sio_port_t port = SIO_CLOSED;
  EXPECT_EQ(temp_comm_open(&port, "/nonexistent/tty"), ERR_TEMP_SENSOR_COMM);
  EXPECT_EQ(port, SIO_CLOSED);
  EXPECT_EQ(msgs.take(),
            "temp_comm_open: error initializing device /nonexistent/tty: ERR_CANT_OPEN_SERIAL\n");
}

TEST(TempCommOpen, FailedSettingsCloseTheOpenedPort) {
  TempController sim;
  MsgCapture msgs;
  sio_port_t port = SIO_CLOSED;
  // The open's own setting of the line goes through; the first change after it fails.
  static int settings;
  // Reset because a static keeps its count if the test is run again in the same process.
  settings = 0;
  plat_serial_syscalls().tcsetattr = [](int fd, int when, const termios* tio) -> int {
    if (settings++ == 0) return plat_serial_default_syscalls().tcsetattr(fd, when, tio);
    errno = EIO;
    return -1;
  };
  err_code_t err = temp_comm_open(&port, sim.path().c_str());
  // Put back before the checks, so that a failing one cannot leave the replacement in place for
  // later tests.
  plat_serial_syscalls().tcsetattr = plat_serial_default_syscalls().tcsetattr;
  EXPECT_EQ(err, ERR_TEMP_SENSOR_COMM);
  EXPECT_EQ(port, SIO_CLOSED);
  // At least two calls prove that the failing one was reached, so the error comes from a setting
  // after the open.
  EXPECT_GE(settings, 2);
  // Searches for the line instead of comparing all output, so other messages around it do not
  // matter.
  EXPECT_NE(msgs.text().find("temp_comm_open: error initializing device " + sim.path() +
                             ": ERR_CANT_SET_SERIAL\n"),
            std::string::npos);
}

}  // namespace
