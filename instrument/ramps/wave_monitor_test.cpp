/*
 * Runs the wave-monitor routines against a simulated instrument behind a pseudo-terminal and
 * checks the bytes sent, the values read back, the printed lines and the record fields left
 * behind. Most tests share one global system record: the fixture fills it with defaults, open()
 * starts the simulator and connects the record's port to it, and TearDown restores the host hooks,
 * closes the port and releases the ramp tables. The reader is tested apart from the simulator, on
 * bare peers that send prepared bytes. Send, drain and settings failures are forced by replacing
 * system calls of the serial layer, and the laser polls run on virtual time. Pure record logic
 * such as limits, ramp requests and tables needs no port at all.
 */
#include "instrument/ramps/wave_monitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/hooks.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_sets_int.h"
#include "platform/plat_clock.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/pty_peer.h"
#include "sim/serial/wave_monitor.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Commands = std::vector<std::string>;
constexpr std::uint32_t kCal = WM_FLAG_CALIBRATED;
constexpr std::uint32_t kModel30 = WM_FLAG_MODEL_30;
constexpr std::uint32_t kModel31 = WM_FLAG_MODEL_31;

// A timed line "<local time> <rest>": the time is checked for its form and cut off.
bool is_time_stamp(const std::string& text) {
  // A 'd' stands for one digit and the other characters for themselves. Without its terminating
  // null the form is 20 characters long, the same 20 that untimed cuts off.
  static const char form[] = "dddd-dd-dd dd:dd:dd ";
  if (text.size() < sizeof form - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof form; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'd' ? !digit : text[i] != form[i]) return false;
  }
  return true;
}

// Splits at newlines and keeps each newline with its line, so the result can be compared with
// literal text. A last line without a newline is handled too, and a line without a time stamp
// passes unchanged.
std::string untimed(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (is_time_stamp(line)) line = line.substr(20);
    out += line;
    start = end;
  }
  return out;
}

// Frees what the wave-monitor routines leave in a record: the system's table (the wave-monitor
// table with it when current) and the table set aside.
void release_tables(sys_info_t* si) {
  // wmRamps can point at the same table as ramps. It is freed here when the two differ; otherwise
  // rr_free_ramp_table below frees it, so the shared block is not freed twice.
  if (si->wmRamps != nullptr && si->wmRamps != si->ramps) {
    u_free_fn(si->wmRamps);
  }
  // Cleared pointers and counts make a second call harmless. Some tests release the tables
  // themselves, and TearDown then calls this again.
  si->wmRamps = nullptr;
  si->nWmRamps = 0;
  rr_free_ramp_table(si);
  if (si->wmSavedRamps != nullptr) {
    // The samples go before the array, because their pointers are stored in it.
    for (int i = 0; i < si->wmSavedRampCount; ++i) u_free_fn(si->wmSavedRamps[i].samples);
    u_free_fn(si->wmSavedRamps);
  }
  si->wmSavedRamps = nullptr;
  si->wmSavedRampCount = 0;
}

// A file-based table of `count` data sets with samples, through the allocator hooks.
void give_file_table(sys_info_t* si, int count) {
  si->ramps = static_cast<rr_ramp_info_t*>(u_calloc_fn(count, sizeof(rr_ramp_info_t)));
  for (int i = 0; i < count; ++i) {
    // Starting without a slot number lets the tests see that wm_init_ramp_info assigned one.
    si->ramps[i].slot = RR_SLOT_NONE;
    // A different bucket count in each data set shows which one was picked: index 2 has 102.
    si->ramps[i].hdr.nBuckets = 100 + i;
    si->ramps[i].hdr.nPoints = 8;
    si->ramps[i].samples = static_cast<std::uint16_t*>(u_malloc_fn(8 * sizeof(std::uint16_t)));
  }
  si->nRamps = count;
}

// One system record with a simulated wave monitor on its port.
class WaveMonitor : public ::testing::Test {
 protected:
  sys_info_t* si = &sysInfo[0];
  // Constructed before SetUp overwrites the record with defaults, and destroyed after TearDown has
  // released the tables.
  KeptRecord kept{sysInfo[0]};
  std::unique_ptr<WaveMonitorSim> wm;

  void SetUp() override {
    sb_set_defaults(si);
    // Tests may replace single hooks such as abort_check, so the whole set is copied here and put
    // back in TearDown.
    saved_hooks_ = u_host_hooks;
  }
  void TearDown() override {
    // The hooks come back first, so that the tables are released through the saved allocator
    // hooks.
    u_host_hooks = saved_hooks_;
    // Closing a closed port gives 0, so this also holds for tests that opened none.
    EXPECT_EQ(wm_comm_close(&si->wmHandle), NO_ERROR);
    release_tables(si);
    // Tests of pure record logic leave wm null. For the others, an unexpected command fails the
    // test here even when its own checks passed.
    if (wm) {
      EXPECT_EQ(wm->violations(), Commands{});
    }
  }
  // The state is set before the port opens, so the first command already meets it. The simulator's
  // path goes into the record because wm_comm_open takes the device name from there. A failed
  // assertion marks the test as failed but returns from this helper alone.
  void open(const WmSimState& state = {}) {
    wm = std::make_unique<WaveMonitorSim>();
    wm->set_state(state);
    ASSERT_EQ(sys_set_text(&si->wmComm, wm->path().c_str()), NO_ERROR);
    ASSERT_EQ(wm_comm_open(si), NO_ERROR);
  }
  sio_port_t port() const { return si->wmHandle; }

 private:
  u_host_hooks_t saved_hooks_{};
};

// ---- Link ------------------------------------------------------------------------------------

TEST_F(WaveMonitor, OpensAt115200WithoutParityOrFlowControl) {
  open();
  // Read from the peer's side, so these are the settings the terminal really has. Baud rate,
  // parity and XON/XOFF are set explicitly by the open; the rest comes from the defaults of the
  // serial layer.
  PtySettings s = wm->peer().settings();
  EXPECT_EQ(s.baud, 115200u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_FALSE(s.xon_in);
  EXPECT_FALSE(s.xon_out);
  EXPECT_TRUE(s.raw);
}

// Two codes are involved: the caller gets ERR_WM_COMM, while the printed line names the serial
// layer's own error.
TEST_F(WaveMonitor, OpenFailureNamesTheDeviceAndLeavesNoPort) {
  MsgCapture msgs;
  sio_port_t p = SIO_CLOSED;
  EXPECT_EQ(wm_comm_open_fd(&p, "/nonexistent/ttyWM"), ERR_WM_COMM);
  EXPECT_EQ(p, SIO_CLOSED);
  EXPECT_EQ(msgs.text(),
            "wm_comm_open_fd: error initializing device /nonexistent/ttyWM: "
            "ERR_CANT_OPEN_SERIAL\n");
}

// A closed port is accepted by close and write, which have nothing to do, but refused by read,
// which could not deliver a reply.
TEST_F(WaveMonitor, ClosedPortIsNoPort) {
  sio_port_t p = SIO_CLOSED;
  EXPECT_EQ(wm_comm_close(&p), NO_ERROR);
  EXPECT_EQ(wm_comm_write(SIO_CLOSED, "LO?"), NO_ERROR);
  MsgCapture msgs;
  buf_vector_t reply{};
  EXPECT_EQ(wm_comm_read(SIO_CLOSED, &reply, 4, 0, WM_RESP_READ_ACK, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(untimed(msgs.text()), "wm_comm_read: ERR_INVALID_PARAM\n");
}

// Restores the serial layer's system calls however the test ends.
struct SyscallsRestored {
  // The system-call table is shared by the whole process, so a replacement left in place would
  // reach later tests. As a local object this is destroyed before TearDown closes the port.
  ~SyscallsRestored() { plat_serial_syscalls() = plat_serial_default_syscalls(); }
};

// The replacement functions capture nothing, so their counters live at namespace scope and each
// test sets them before use.
int g_write_calls = 0;
int g_failing_write = 0;  // the write call (1 = the first) that fails

// A command takes two writes, the text and then the carriage return, so failing call 1 or call 2
// tells the two messages apart: 4 bytes for "LO=1", 1 byte for the return.
TEST_F(WaveMonitor, FailedSendsAndDrainsAreReported) {
  open();
  SyscallsRestored restore;
  plat_serial_syscalls().write = [](int fd, const void* data, size_t count) -> ssize_t {
    // Counted before the comparison, so the first call is 1 and a target of 0 matches no call.
    if (++g_write_calls == g_failing_write) {
      errno = EIO;
      return -1;
    }
    return plat_serial_default_syscalls().write(fd, data, count);
  };
  struct {
    int failing;
    const char* text;
  } cases[] = {
      {1, "wm_comm_write: sio_send_data failed, sendPacket = \"LO=1\", nbytes = 4\n"},
      {2, "wm_comm_write: sio_send_data failed, nbytes = 1\n"},
  };
  for (const auto& c : cases) {
    g_write_calls = 0;
    g_failing_write = c.failing;
    MsgCapture msgs;
    EXPECT_EQ(wm_set_laser(port(), 1), ERR_WM_COMM) << c.failing;
    EXPECT_EQ(msgs.text(), c.text);
    // Disarmed before the next round, so nothing sent in between can fail by accident.
    g_failing_write = 0;
    wm->reset();  // drops a command left without its CR
  }
  plat_serial_syscalls().tcflush = [](int, int) {
    errno = EIO;
    return -1;
  };
  MsgCapture msgs;
  EXPECT_EQ(wm_flush_inp(port()), ERR_WM_COMM);
  EXPECT_EQ(msgs.text(), "wm_flush_inp: sio_clear_buffer failed\n");
}

int g_tcsetattr_calls = 0;
int g_failing_tcsetattr = 0;  // the call (1 = the first) that fails, 0 none

// Uses the simulator's path directly instead of open(), because the failing open is itself the
// subject. The record's own handle stays closed.
TEST_F(WaveMonitor, PortThatRefusesItsSettingsIsClosedAgain) {
  wm = std::make_unique<WaveMonitorSim>();
  SyscallsRestored restore;
  plat_serial_syscalls().tcsetattr = [](int fd, int when, const termios* tio) {
    if (++g_tcsetattr_calls == g_failing_tcsetattr) {
      errno = EIO;
      return -1;
    }
    return plat_serial_default_syscalls().tcsetattr(fd, when, tio);
  };
  // The baud rate, the second setting after the open, fails.
  sio_port_t p = SIO_CLOSED;
  g_tcsetattr_calls = 0;
  // A plain open first counts how many settings calls the serial layer makes by itself. If it
  // makes k, wm_comm_open_fd's first setting is call k + 1 and the baud rate k + 2, so the test
  // does not depend on k.
  ASSERT_EQ(sio_open(wm->path().c_str(), &p), NO_ERROR);
  g_failing_tcsetattr = g_tcsetattr_calls + 2;
  ASSERT_EQ(sio_close(&p), NO_ERROR);
  // Counting starts again, since the target is a position within one open.
  g_tcsetattr_calls = 0;
  MsgCapture msgs;
  EXPECT_EQ(wm_comm_open_fd(&p, wm->path().c_str()), ERR_WM_COMM);
  EXPECT_EQ(p, SIO_CLOSED);
  EXPECT_EQ(msgs.text(),
            "wm_comm_open_fd: error initializing device " + wm->path() + ": ERR_CANT_SET_SERIAL\n");
  // Closed, so the port can be opened again (ports are exclusive).
  g_failing_tcsetattr = 0;
  EXPECT_EQ(wm_comm_open_fd(&p, wm->path().c_str()), NO_ERROR);
  EXPECT_EQ(wm_comm_close(&p), NO_ERROR);
}

// ---- Commands --------------------------------------------------------------------------------

struct GoldenCase {
  const char* name;
  std::function<err_code_t(sio_port_t)> send;
  const char* bytes;  // what the monitor received
};

// The expected bytes show the scaling: 2.5 x 10000000 gives 25000000, a range of 20e6 divided by
// 1000000 gives 20, and the gain is printed with six decimals. The queries discard their answers,
// because just the outgoing bytes matter here.
TEST_F(WaveMonitor, CommandsGoOutAsTextThenCarriageReturn) {
  const GoldenCase cases[] = {
      {"laser on", [](sio_port_t p) { return wm_set_laser(p, 1); }, "LO=1\r"},
      {"laser off", [](sio_port_t p) { return wm_set_laser(p, 0); }, "LO=0\r"},
      {"opd", [](sio_port_t p) { return wm_set_opd(p, 2.5); }, "CL=25000000\r"},
      {"negative opd", [](sio_port_t p) { return wm_set_opd(p, -0.25); }, "CL=-2500000\r"},
      {"gain", [](sio_port_t p) { return wm_set_sys_gain(p, 1.5); }, "SS=1.500000\r"},
      {"range", [](sio_port_t p) { return wm_set_ramp_range(p, 20e6, 1200, nullptr, nullptr); },
       "RR=20,1200\r"},
      {"laser state",
       [](sio_port_t p) {
         std::int32_t w = 0;
         return wm_get_laser(p, &w);
       },
       "LO?\r"},
      {"status",
       [](sio_port_t p) {
         std::uint32_t w[WM_STATUS_WORDS];
         return wm_get_status(p, w);
       },
       "MS?\r"},
      {"system gain",
       [](sio_port_t p) {
         float g = 0;
         return wm_get_sys_gain(p, &g);
       },
       "CC?\r"},
  };
  open();
  for (const GoldenCase& c : cases) {
    // Cleared for each row, so the transcript holds that row's command alone.
    wm->peer().clear_transcript();
    EXPECT_EQ(c.send(port()), NO_ERROR) << c.name;
    EXPECT_EQ(wm->peer().transcript(), c.bytes) << c.name;
  }
  // The simulator keeps the last value it received. Two rows set the OPD, so the negative one,
  // -2500000, is what remains.
  WmSimState s = wm->state();
  EXPECT_EQ(s.opd, -2500000);
  EXPECT_EQ(s.gain, 1.5);
  EXPECT_EQ(s.range, 20);
  EXPECT_EQ(s.buckets, 1200);
}

// The test values have different bytes in each position, so a swapped byte order would show:
// 0x01020304 must not arrive as 0x04030201. The -7 checks that the sign survives.
TEST_F(WaveMonitor, RepliesAreReadLittleEndian) {
  WmSimState state;
  state.laser = true;
  state.sysGain = 1.25f;
  state.rangeAnswer[0] = 0x01020304;
  state.rangeAnswer[1] = -7;
  state.calAge = 0x0A0B0C0D;
  state.flags = kCal | kModel31;
  open(state);
  std::int32_t word = 0;
  ASSERT_EQ(wm_get_laser(port(), &word), NO_ERROR);
  // Bit 15 alone, which is the laser-on flag.
  EXPECT_EQ(word, 0x8000);
  float gain = 0;
  ASSERT_EQ(wm_get_sys_gain(port(), &gain), NO_ERROR);
  EXPECT_EQ(gain, 1.25f);
  std::int32_t a = 0;
  std::int32_t b = 0;
  ASSERT_EQ(wm_set_ramp_range(port(), 5e6, 10, &a, &b), NO_ERROR);
  EXPECT_EQ(a, 0x01020304);
  EXPECT_EQ(b, -7);
  std::uint32_t st[WM_STATUS_WORDS];
  ASSERT_EQ(wm_get_status(port(), st), NO_ERROR);
  EXPECT_EQ(st[6], 0x0A0B0C0Du);
  // The flags given to the simulator did not include bit 15; it appears in the status because the
  // laser is on.
  EXPECT_EQ(st[8], kCal | kModel31 | WM_FLAG_LASER_ON);
}

// 300 x 10000000 is 3e9, and so is 3e15 / 1000000, both above the 32-bit limit of 2147483647. The
// check comes before anything is sent, hence the empty transcript, and the messages show the
// caller's value, not the scaled one.
TEST_F(WaveMonitor, ValuesThatDoNotFitAnIntAreNotSent) {
  open();
  MsgCapture msgs;
  EXPECT_EQ(wm_set_opd(port(), 300.0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(wm_set_opd(port(), NAN), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(wm_set_ramp_range(port(), 3e15, 10, nullptr, nullptr), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(wm_set_ramp_range(port(), -3e15, 10, nullptr, nullptr), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(wm->peer().transcript(), "");
  EXPECT_EQ(msgs.text(),
            "wm_set_opd: OPD 300 out of range\nwm_set_opd: OPD nan out of range\n"
            "wm_set_ramp_range: range 3e+15 out of range\n"
            "wm_set_ramp_range: range -3e+15 out of range\n");
}

TEST_F(WaveMonitor, CommandsLongerThan255CharactersAreNotSent) {
  open();
  MsgCapture msgs;
  // "%f" of 1e244 has 245 digits: with "SS=" and ".000000" just 255 characters.
  EXPECT_EQ(wm_set_sys_gain(port(), 1e244), NO_ERROR);
  // The recorded command does not include its carriage return, which is also outside the limit of
  // 255.
  EXPECT_EQ(wm->commands().at(0).size(), 255u);
  wm->peer().clear_transcript();
  // One digit more: 3 characters of "SS=", 246 digits and 7 of ".000000" make 256.
  EXPECT_EQ(wm_set_sys_gain(port(), 1e245), ERR_INVALID_PARAM);
  EXPECT_EQ(wm->peer().transcript(), "");
  EXPECT_EQ(msgs.text(), "wm_comm_write: command of 256 characters is longer than 255\n");
}

struct FaultCase {
  const char* name;
  WmFault fault;
  std::function<err_code_t(sio_port_t)> call;
  err_code_t code;
  const char* read_text;  // after "wm_comm_read: <code>"
  const char* command;
};

// Used by the rows that need a reply with data: "LO?" answers 4 data bytes and an ACK, 5 in all.
// The word itself is discarded.
err_code_t poll_laser(sio_port_t p) {
  std::int32_t w = 0;
  return wm_get_laser(p, &w);
}

// The character number in a message is the first one that did not arrive. A NAK sent in place of
// data counts as data byte 1, so "LO?" fails at character 2 of 5 with ERR_WM_READ and not
// ERR_WM_NAK; the NAK code is given when it stands where the ACK belongs. Two bytes received fail
// at 3, and four without the final ACK at 5.
TEST_F(WaveMonitor, FaultyRepliesFailWithTheReadersTexts) {
  const FaultCase cases[] = {
      {"nak", WmFault::make(WmFaultKind::Nak), [](sio_port_t p) { return wm_set_laser(p, 1); },
       ERR_WM_NAK, ": WM_RESP_ACK: received NAK", "LO=1"},
      {"wrong ack", WmFault::make(WmFaultKind::WrongByte),
       [](sio_port_t p) { return wm_set_opd(p, 1.0); }, ERR_WM_READ,
       ": WM_RESP_ACK: invalid response 0x41, expected ACK or NAK", "CL=10000000"},
      {"wrong final ack", WmFault::make(WmFaultKind::WrongByte), poll_laser, ERR_WM_READ,
       ": WM_RESP_READ_ACK: invalid response 0x41, expected ACK or NAK", "LO?"},
      {"nak to a query", WmFault::make(WmFaultKind::Nak), poll_laser, ERR_WM_READ,
       ": WM_RESP_READ_ACK: sio_read_data failed reading response char 2 of 5", "LO?"},
      {"truncated", WmFault::make(WmFaultKind::Truncated), poll_laser, ERR_WM_READ,
       ": WM_RESP_READ_ACK: sio_read_data failed reading response char 3 of 5", "LO?"},
      {"no final ack", WmFault::make(WmFaultKind::NoFinalAck), poll_laser, ERR_WM_READ,
       ": WM_RESP_READ_ACK: sio_read_data failed reading response char 5 of 5", "LO?"},
  };
  open();
  // The rest of a reply is waited for with the port's own time-out.
  ASSERT_EQ(sio_set_timeout(port(), 1), NO_ERROR);
  for (const FaultCase& c : cases) {
    wm->inject(c.fault);
    MsgCapture msgs;
    EXPECT_EQ(c.call(port()), c.code) << c.name;
    std::string name = err_name(c.code);
    // One failure prints two lines: the reader gives the reason, then wm_comm_write_rd adds the
    // command. The time stamp is cut off before comparing.
    EXPECT_EQ(untimed(msgs.text()), "wm_comm_read: " + name + c.read_text +
                                        "\nwm_comm_write_rd: error reading response to command \"" +
                                        c.command + "\": " + name + "\n")
        << c.name;
    // Leftover bytes of a faulty reply would otherwise be read as the start of the next row's
    // answer.
    EXPECT_EQ(wm_flush_inp(port()), NO_ERROR);
  }
}

// 300 ms is well inside the ten seconds a command waits for its first byte.
TEST_F(WaveMonitor, DelayedReplyIsWaitedFor) {
  open();
  wm->inject(WmFault::delayed(std::chrono::milliseconds(300)));
  EXPECT_EQ(wm_set_laser(port(), 1), NO_ERROR);
}

// ---- The reader ------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  int type;
  int n;
  int size;
  // An empty string stands for a silent peer, which gives ERR_WM_TIMEOUT unless the length is
  // refused first.
  std::string sent;  // what the peer sends
  err_code_t code;
  // Compared as a C string, so the successful replies of this table contain no zero byte.
  const char* text;  // after "wm_comm_read: <code>"; the reply on success
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A sized reply for n = 2 and size = 4: a 4-byte header whose first byte gives the count 3, 2
// fixed bytes, 3 x 4 = 12 element bytes and the ACK, 19 bytes in all. It must be defined before
// the table, which copies parts of it and keeps a pointer to its text.
const std::string kSized = std::string("\x03xyz") + "ab" + std::string(12, 'e') + "\x06";

// The numbers follow from the lengths. With n = 4 a plain read expects 4 bytes and accepts any
// values, so "AAAA" is good and a lone NAK is merely byte 1; with an ACK it expects 5. The first
// 18 bytes of kSized leave room for a different final byte, and its first 9 fail at byte 10 of 19.
// A length below 1 is refused for the two plain data types. An unknown type, 9 here, returns its
// single byte unchecked.
const ReadCase kReadCases[] = {
    {"ack good", WM_RESP_ACK, 0, 0, "\x06", NO_ERROR, "\x06"},
    {"ack nak", WM_RESP_ACK, 0, 0, "\x15", ERR_WM_NAK, ": WM_RESP_ACK: received NAK\n"},
    {"ack wrong", WM_RESP_ACK, 0, 0, "A", ERR_WM_READ,
     ": WM_RESP_ACK: invalid response 0x41, expected ACK or NAK\n"},
    {"ack silent", WM_RESP_ACK, 0, 0, "", ERR_WM_TIMEOUT, "\n"},
    {"read good", WM_RESP_READ, 4, 0, "abcd", NO_ERROR, "abcd"},
    {"read nak", WM_RESP_READ, 4, 0, "\x15", ERR_WM_READ,
     ": WM_RESP_READ: sio_read_data failed reading response byte 2 of 4\n"},
    {"read wrong", WM_RESP_READ, 4, 0, "AAAA", NO_ERROR, "AAAA"},
    {"read truncated", WM_RESP_READ, 4, 0, "ab", ERR_WM_READ,
     ": WM_RESP_READ: sio_read_data failed reading response byte 3 of 4\n"},
    {"read silent", WM_RESP_READ, 4, 0, "", ERR_WM_TIMEOUT, "\n"},
    {"read no length", WM_RESP_READ, 0, 0, "", ERR_INVALID_PARAM,
     ": WM_RESP_READ: invalid respLen = 0\n"},
    {"read ack good", WM_RESP_READ_ACK, 4, 0, "abcd\x06", NO_ERROR, "abcd\x06"},
    {"read ack nak", WM_RESP_READ_ACK, 4, 0, "abcd\x15", ERR_WM_NAK,
     ": WM_RESP_READ_ACK: received NAK\n"},
    {"read ack wrong", WM_RESP_READ_ACK, 4, 0, "abcdA", ERR_WM_READ,
     ": WM_RESP_READ_ACK: invalid response 0x41, expected ACK or NAK\n"},
    {"read ack truncated", WM_RESP_READ_ACK, 4, 0, "ab", ERR_WM_READ,
     ": WM_RESP_READ_ACK: sio_read_data failed reading response char 3 of 5\n"},
    {"read ack silent", WM_RESP_READ_ACK, 4, 0, "", ERR_WM_TIMEOUT, "\n"},
    {"read ack no length", WM_RESP_READ_ACK, -1, 0, "", ERR_INVALID_PARAM,
     ": WM_RESP_READ_ACK: invalid respLen = -1\n"},
    {"sized good", WM_RESP_SIZE_READ_ACK, 2, 4, kSized, NO_ERROR, kSized.c_str()},
    {"sized nak", WM_RESP_SIZE_READ_ACK, 2, 4, kSized.substr(0, 18) + "\x15", ERR_WM_NAK,
     ": WM_RESP_SIZE_READ_ACK: received NAK\n"},
    {"sized wrong", WM_RESP_SIZE_READ_ACK, 2, 4, kSized.substr(0, 18) + "A", ERR_WM_READ,
     ": WM_RESP_SIZE_READ_ACK: invalid response 0x41, expected ACK or NAK\n"},
    {"sized truncated header", WM_RESP_SIZE_READ_ACK, 2, 4, "\x03x", ERR_WM_READ,
     ": WM_RESP_SIZE_READ_ACK: sio_read_data failed reading byte 3 of 4\n"},
    {"sized truncated", WM_RESP_SIZE_READ_ACK, 2, 4, kSized.substr(0, 9), ERR_WM_READ,
     ": WM_RESP_SIZE_READ_ACK: sio_read_data failed reading byte 10 of 19\n"},
    {"sized silent", WM_RESP_SIZE_READ_ACK, 2, 4, "", ERR_WM_TIMEOUT, "\n"},
    {"other type", 9, 4, 0, "Q", NO_ERROR, "Q"},
};

// Each case on its own peer and port, so that the cases that wait run side by side.
class WaveMonitorReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WaveMonitorReader, ReadsItsBytesOrReportsTheFailure) {
  const ReadCase& c = GetParam();
  PtyPeer peer;
  sio_port_t port = SIO_CLOSED;
  ASSERT_EQ(wm_comm_open_fd(&port, peer.path().c_str()), NO_ERROR);
  // The port's own time-out (for the bytes after the first) differs from the first byte's.
  ASSERT_EQ(sio_set_timeout(port, 2), NO_ERROR);
  buf_vector_t reply;
  buf_vec1_init(&reply);
  // Starting with two elements checks both directions: longer replies must grow the vector, and a
  // one-byte reply or a failure must not leave the old size.
  ASSERT_EQ(buf_vec1_resize(&reply, 2, false), NO_ERROR);  // grown as the reply needs
  // Sent before the read begins; the bytes wait in the terminal's input, which wm_comm_read does
  // not empty.
  if (!c.sent.empty()) peer.send(c.sent);
  MsgCapture msgs;
  EXPECT_EQ(wm_comm_read(port, &reply, c.n, c.size, c.type, 1), c.code);
  if (c.code == NO_ERROR) {
    EXPECT_EQ(std::string(static_cast<const char*>(reply.data), reply.size), c.text);
    EXPECT_EQ(msgs.text(), "");
  } else {
    EXPECT_EQ(reply.size, 0);
    EXPECT_EQ(untimed(msgs.text()), std::string("wm_comm_read: ") + err_name(c.code) + c.text);
  }
  int timeout = 0;
  EXPECT_EQ(sio_get_timeout(port, &timeout), NO_ERROR);
  EXPECT_EQ(timeout, 2);
  buf_vec1_free(&reply);
  EXPECT_EQ(wm_comm_close(&port), NO_ERROR);
}

// GoogleTest accepts letters, digits and underscores in parameter names, so the spaces are
// replaced.
std::string read_case_name(const ::testing::TestParamInfo<ReadCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Types, WaveMonitorReader, ::testing::ValuesIn(kReadCases), read_case_name);

// Count byte 255 with 8-byte elements gives 4 + 2040 + 1 = 2045 bytes. Read as a signed char the
// count would be -1, so this also checks that it is taken as unsigned.
TEST(WaveMonitorReply, LargestElementCountComesIntoAGrownReply) {
  PtyPeer peer;
  sio_port_t port = SIO_CLOSED;
  ASSERT_EQ(wm_comm_open_fd(&port, peer.path().c_str()), NO_ERROR);
  buf_vector_t reply;
  buf_vec1_init(&reply);
  // The explicit length of 4 keeps the header's zero bytes, at which a plain C string would end.
  const std::string sent = std::string("\xff\0\0\0", 4) + std::string(255 * 8, 'z') + "\x06";
  peer.send(sent);
  ASSERT_EQ(wm_comm_read(port, &reply, 0, 8, WM_RESP_SIZE_READ_ACK, 1), NO_ERROR);
  EXPECT_EQ(std::string(static_cast<const char*>(reply.data), reply.size), sent);
  buf_vec1_free(&reply);
  EXPECT_EQ(wm_comm_close(&port), NO_ERROR);
}

// The byte comes after 1.5 seconds, later than the port's own time-out of one second. It can
// arrive in time just because a request of 0 is replaced by the longer default.
TEST(WaveMonitorReply, FirstByteWaitsTenSecondsWhenAskedForLessThanOne) {
  PtyPeer peer;
  sio_port_t port = SIO_CLOSED;
  ASSERT_EQ(wm_comm_open_fd(&port, peer.path().c_str()), NO_ERROR);
  ASSERT_EQ(sio_set_timeout(port, 1), NO_ERROR);
  buf_vector_t reply;
  buf_vec1_init(&reply);
  peer.send_after("\x06", std::chrono::milliseconds(1500));
  EXPECT_EQ(wm_comm_read(port, &reply, 0, 0, WM_RESP_ACK, 0), NO_ERROR);
  buf_vec1_free(&reply);
  EXPECT_EQ(wm_comm_close(&port), NO_ERROR);
}

// ---- Laser -----------------------------------------------------------------------------------

int g_abort_at = -1;  // the abort check that asks to give up (1 = the first), -1 never
// Counts down and asks at zero: with 2, the first check leaves 1 and continues, and the second
// reaches 0 and aborts. Starting from -1 moves away from zero.
int abort_check(void*) { return --g_abort_at == 0 ? 1 : 0; }

class WaveMonitorLaser : public WaveMonitor {
 protected:
  // Belongs to the fixture, so it covers the whole test; the one-second waits between polls then
  // cost no real time.
  ScopedVirtualTime virtual_time;
};

// The laser changes state at the third poll. Exactly three seconds for three polls means that a
// one-second wait goes before each poll, and that nothing is waited for after the match.
TEST_F(WaveMonitorLaser, SwitchesOnAtTheThirdPollAfterThreeSeconds) {
  WmSimState state;
  state.laserSwitchPolls = 3;
  open(state);
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(wm_set_laser_with_wait(port(), 1), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - start, 3000000000LL);
  EXPECT_EQ(wm->commands(), (Commands{"LO=1", "LO?", "LO?", "LO?"}));
  EXPECT_TRUE(wm->state().laser);
}

TEST_F(WaveMonitorLaser, GivesUpAfterTenPolls) {
  WmSimState state;
  state.laser = true;
  // With -1 the simulated laser does not follow the command, so all ten polls fail to match.
  state.laserSwitchPolls = -1;
  open(state);
  MsgCapture msgs;
  EXPECT_EQ(wm_set_laser_with_wait(port(), 0), ERR_WM_LASER_CONTROL_TIMEOUT);
  Commands expected{"LO=0"};
  expected.insert(expected.end(), 10, "LO?");
  EXPECT_EQ(wm->commands(), expected);
  EXPECT_EQ(msgs.text(), "wm_set_laser_with_wait: timeout waiting for laser to switch OFF\n");
}

TEST_F(WaveMonitorLaser, AbortCheckAfterAPollThatDoesNotMatch) {
  WmSimState state;
  state.laserSwitchPolls = -1;
  open(state);
  // The second check asks to abort. One check follows each poll that does not match, so two "LO?"
  // go out before the call ends.
  g_abort_at = 2;
  u_host_hooks.abort_check = abort_check;
  EXPECT_EQ(wm_set_laser_with_wait(port(), 1), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(wm->commands(), (Commands{"LO=1", "LO?", "LO?"}));
}

// The very first abort check would ask to stop, yet the result is 0, because a poll that matches
// returns before the check is made.
TEST_F(WaveMonitorLaser, AMatchingPollIsNotAborted) {
  WmSimState state;
  state.laserSwitchPolls = 1;
  open(state);
  g_abort_at = 1;
  u_host_hooks.abort_check = abort_check;
  EXPECT_EQ(wm_set_laser_with_wait(port(), 1), NO_ERROR);
}

// ---- Calibration -----------------------------------------------------------------------------

WmSimState calibrated_monitor(std::uint32_t model) {
  // The fractions are exact in binary floating point, so the tests can compare with plain
  // equality. Range and rates are in millions, as the instrument reports them: 20.0 becomes 20e6
  // in the record.
  WmSimState s;
  s.status1 = 1.5f;
  s.status2 = -2.25f;
  s.rangeMax = 20.0f;
  s.rateMin = 0.5f;
  s.rateMax = 4.0f;
  s.calAge = 3600;
  s.status7 = 77;
  s.flags = kCal | model;
  s.adcGain[0] = 1.0f;
  s.adcGain[1] = 1.25f;
  s.adcGain[2] = 1.5f;
  s.adcGain[3] = 1.75f;
  s.sysGain = 0.875f;
  s.adcOffset[0] = 10;
  s.adcOffset[1] = 20;
  s.adcOffset[2] = 300;
  // The largest 16-bit value, which would come out as -1 if the offset were read as signed.
  s.adcOffset[3] = 65535;
  s.phaseOffset[0] = 0.5f;
  s.phaseOffset[1] = -0.5f;
  s.phaseOffset[2] = 0.25f;
  return s;
}

// Leftovers of an earlier read, which a short calibration reply must clear.
void dirty_calibration(sys_info_t* si) {
  for (int i = 0; i < 4; ++i) {
    si->wmAdcGain[i] = 9.0f;
    si->wmAdcOffset[i] = 9;
  }
  for (double& p : si->wmPhaseOffset) p = 9.0;
  si->wmCalTime = 12345;
}

// Without the calibrated flag the calibration query is not sent and the calibration time is
// cleared to 0. The status values are still stored: the range limit and model bits come from "MS?"
// alone.
TEST_F(WaveMonitor, UncalibratedMonitorGivesNoCalibrationTime) {
  WmSimState s = calibrated_monitor(kModel30);
  s.flags = kModel30;
  open(s);
  dirty_calibration(si);
  ASSERT_EQ(wm_read_cal(si), NO_ERROR);
  EXPECT_EQ(wm->commands(), (Commands{"MS?"}));
  EXPECT_EQ(si->wmCalibrated, 0);
  EXPECT_EQ(si->wmCalTime, 0);
  EXPECT_EQ(si->wmRangeMax, 20e6);
  EXPECT_EQ(si->wmModelBits, static_cast<std::int32_t>(kModel30));
  MsgCapture msgs;
  EXPECT_EQ(wm_print_cal(si), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Wave monitor not calibrated\n");
}

TEST_F(WaveMonitor, ExtendedCalibrationFillsTheRecord) {
  open(calibrated_monitor(kModel30));
  // Presets that differ from the expected results, so that the later checks prove these fields
  // were written.
  si->wmSysGain = 3.0f;
  si->wmRangeMin = 5.0;
  // The calibration time is the current time minus the reported age of 3600 seconds. The clock may
  // tick during the call, so the result is bracketed by readings before and after it.
  const std::int64_t before = u_time_now(nullptr);
  ASSERT_EQ(wm_read_cal(si), NO_ERROR);
  const std::int64_t after = u_time_now(nullptr);
  EXPECT_EQ(wm->commands(), (Commands{"MS?", "CC?"}));
  EXPECT_EQ(si->wmStatus1, 1.5f);
  EXPECT_EQ(si->wmStatus2, -2.25f);
  EXPECT_EQ(si->wmRangeMin, 0.0);
  EXPECT_EQ(si->wmRangeMax, 20e6);
  EXPECT_EQ(si->wmRateMin, 0.5e6);
  EXPECT_EQ(si->wmRateMax, 4e6);
  EXPECT_EQ(si->wmCalAge, 3600);
  EXPECT_EQ(si->wmStatus7, 77);
  EXPECT_EQ(si->wmStatusFlags, static_cast<std::int32_t>(kCal | kModel30));
  EXPECT_EQ(si->wmModelBits, static_cast<std::int32_t>(kModel30));
  EXPECT_EQ(si->wmCalibrated, 1);
  EXPECT_GE(si->wmCalTime, before - 3600);
  EXPECT_LE(si->wmCalTime, after - 3600);
  EXPECT_EQ(si->wmSysGain, 0.875f);
  EXPECT_EQ(si->wmAdcGain[1], 1.25f);
  EXPECT_EQ(si->wmAdcGain[3], 1.75f);
  EXPECT_EQ(si->wmAdcOffset[2], 300);
  EXPECT_EQ(si->wmAdcOffset[3], 65535);
  EXPECT_EQ(si->wmPhaseOffset[0], 0.5);
  EXPECT_EQ(si->wmPhaseOffset[2], 0.25);

  // A fixed time replaces the computed one to make the printed text predictable.
  si->wmCalTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  MsgCapture msgs;
  EXPECT_EQ(wm_print_cal(si), NO_ERROR);
  EXPECT_EQ(msgs.text(),
            "Wave monitor calibrated 2023-11-14 22:13:20\n"
            "ADC Gain A : 1.000000\nADC Gain B : 1.250000\nADC Gain C : 1.500000\n"
            "ADC Gain D : 1.750000\n"
            "ADC Offs A : 10\nADC Offs B : 20\nADC Offs C : 300\nADC Offs D : 65535\n"
            "Phs Offs 01: 0.500000\nPhs Offs 12: -0.500000\nPhs Offs 23: 0.250000\n"
            "System Gain: 0.875000\n");
}

// Model bit 31 selects the short form, whose reply holds the system gain alone. The converter
// gains, offsets and phases must be zeroed instead of keeping earlier values, and the print-out
// then leaves those lines out.
TEST_F(WaveMonitor, ShortCalibrationZeroesWhatItLacks) {
  open(calibrated_monitor(kModel31));
  dirty_calibration(si);
  ASSERT_EQ(wm_read_cal(si), NO_ERROR);
  EXPECT_EQ(wm->commands(), (Commands{"MS?", "CC?"}));
  EXPECT_EQ(si->wmSysGain, 0.875f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(si->wmAdcGain[i], 0.0f);
    EXPECT_EQ(si->wmAdcOffset[i], 0);
  }
  for (double p : si->wmPhaseOffset) EXPECT_EQ(p, 0.0);
  si->wmCalTime = 1700000000;
  MsgCapture msgs;
  EXPECT_EQ(wm_print_cal(si), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Wave monitor calibrated 2023-11-14 22:13:20\nSystem Gain: 0.875000\n");
}

TEST_F(WaveMonitor, StatusWithoutAModelIsAskedAgainBeforeTheCalibration) {
  // Neither answer names a model: the short form.
  open(calibrated_monitor(0));
  ASSERT_EQ(wm_read_cal(si), NO_ERROR);
  EXPECT_EQ(wm->commands(), (Commands{"MS?", "MS?", "CC?"}));
  EXPECT_EQ(si->wmSysGain, 0.875f);
  EXPECT_EQ(si->wmAdcGain[0], 0.0f);

  // The second answer names model bit 30: the extended form.
  WmSimState s = calibrated_monitor(0);
  // Two successive status answers: the first is calibrated without a model, the second adds bit
  // 30.
  s.nextFlags = {kCal, kCal | kModel30};
  wm->set_state(s);
  wm->clear_commands();
  ASSERT_EQ(wm_read_cal(si), NO_ERROR);
  EXPECT_EQ(wm->commands(), (Commands{"MS?", "MS?", "CC?"}));
  EXPECT_EQ(si->wmAdcGain[0], 1.0f);
  // The second status decides the form of the calibration reply, but the record keeps the model
  // bits of the first.
  EXPECT_EQ(si->wmModelBits, 0);
}

TEST_F(WaveMonitor, CalibrationReadFailureIsReturned) {
  open(calibrated_monitor(kModel30));
  // Tied to "CC?", so the status query before it succeeds. The lone NAK is taken as the first data
  // byte, and the missing rest gives ERR_WM_READ after the shortened one-second wait.
  wm->inject(WmFault::make(WmFaultKind::Nak).on("CC?"));
  MsgCapture msgs;
  ASSERT_EQ(sio_set_timeout(port(), 1), NO_ERROR);
  EXPECT_EQ(wm_read_cal(si), ERR_WM_READ);
}

// ---- Limits and verification -----------------------------------------------------------------

struct LimitCase {
  const char* name;
  SYS_TYPE type;
  INSTR_BD_TYPE board;
  bool calibrated;
  double expected[WM_N_LIMITS];
};

// The calibration file's limits and the instrument's own, as every limit case sets them.
void set_limits(sys_info_t* si, SYS_TYPE type, INSTR_BD_TYPE board, bool calibrated) {
  // The two sets overlap without matching, so each limit reveals its source: the file allows
  // ranges to 20000 and rates from 10 to 1000, the instrument ranges to 15000 and rates from 50 to
  // 2000.
  si->sysType = type;
  si->instrBdType = board;
  si->wmCalibrated = calibrated ? 1 : 0;
  si->wmTuneRange[0] = 0.0;
  si->wmTuneRange[1] = 20000.0;
  si->wmTuneRate[0] = 10.0;
  si->wmTuneRate[1] = 1000.0;
  si->wmRangeMin = 0.0;
  si->wmRangeMax = 15000.0;
  si->wmRateMin = 50.0;
  si->wmRateMax = 2000.0;
  si->measModeIndex = 1;
  si->modeDataRate[1] = 100.0;
}

// Narrowing takes the larger minimum and the smaller maximum: rates 50 to 1000, range 0 to 15000.
// Systems that use the file's limits ignore the instrument's even when calibrated. An uncalibrated
// narrowing system gets four zeros, which refuse any positive range, and a system without
// wave-monitor ramps or board has no upper rate limit.
TEST_F(WaveMonitor, RampLimitsPerSystem) {
  const LimitCase cases[] = {
      {"no wave monitor", SYS_LORR, BD_LORR, true, {0, HUGE_VAL, 0, 150000000000.0}},
      {"no board", SYS_PRELL, BD_NONE, true, {0, HUGE_VAL, 0, 150000000000.0}},
      {"file limits", SYS_YBLORR, BD_LORR, true, {10, 1000, 0, 20000}},
      {"file limits uncalibrated", SYS_HESK_CAN, BD_CAN, false, {10, 1000, 0, 20000}},
      {"narrowed", SYS_PRELL_CAN, BD_CAN, true, {50, 1000, 0, 15000}},
      {"uncalibrated", SYS_PRELL, BD_LORR, false, {0, 0, 0, 0}},
  };
  for (const LimitCase& c : cases) {
    set_limits(si, c.type, c.board, c.calibrated);
    double out[WM_N_LIMITS];
    ASSERT_EQ(wm_get_ramp_limits(si, out), NO_ERROR);
    for (int i = 0; i < WM_N_LIMITS; ++i) EXPECT_EQ(out[i], c.expected[i]) << c.name << " " << i;
  }
  double out[WM_N_LIMITS];
  // No record counts as a system without wave-monitor ramps, while a missing output array is an
  // error.
  ASSERT_EQ(wm_get_ramp_limits(nullptr, out), NO_ERROR);
  EXPECT_EQ(out[WM_LIMIT_RATE_MAX], HUGE_VAL);
  EXPECT_EQ(out[WM_LIMIT_RANGE_MAX], 150000000000.0);
  EXPECT_EQ(wm_get_ramp_limits(si, nullptr), ERR_INVALID_PARAM);
}

struct VerifyCase {
  const char* name;
  SYS_TYPE type;
  bool calibrated;
  double range;
  int buckets;
  err_code_t code;
  const char* text;
  // Defaults at the end let the table rows leave out the data rate and mode unless they test them.
  double dataRate = 100.0;
  int mode = 1;
};

// With a data rate of 100 Hz and 100 buckets the rate equals the range.
const VerifyCase kVerifyCases[] = {
    {"within", SYS_YBLORR, true, 500, 100, NO_ERROR, ""},
    {"range just within", SYS_YBLORR, true, 20000.0005, 2000, NO_ERROR, ""},
    {"range too large", SYS_YBLORR, true, 20000.002, 2000, ERR_WM_TUNE_RANGE_TOO_LARGE,
     "wm_verify_ramp_in_limits: req_range = 20000 too large\n"},
    {"rate just within", SYS_YBLORR, true, 1000.0005, 100, NO_ERROR, ""},
    {"rate too fast", SYS_YBLORR, true, 1000.002, 100, ERR_WM_TUNE_RANGE_TOO_LARGE,
     "wm_verify_ramp_in_limits: req_rate = 1000 too fast\n"},
    {"most buckets", SYS_YBLORR, true, 19000, 3800, NO_ERROR, ""},
    {"too many buckets", SYS_YBLORR, true, 19000, 3801, ERR_WM_NUM_BUCKETS_TOO_LARGE,
     "wm_verify_ramp_in_limits: req_buckets = 3801 is too big\n"},
    {"rate at the minimum", SYS_YBLORR, true, 10, 100, ERR_WM_TUNE_RATE_TOO_SLOW,
     "wm_verify_ramp_in_limits: req_rate = 10 is too slow\n"},
    {"rate above the minimum", SYS_YBLORR, true, 10.002, 100, NO_ERROR, ""},
    {"uncalibrated system 30", SYS_PRELL_CAN, false, 1, 100, ERR_WM_TUNE_RANGE_TOO_LARGE,
     "wm_verify_ramp_in_limits: req_range = 1 too large\n"},
    {"narrowed range", SYS_PRELL_CAN, true, 15000.002, 2000, ERR_WM_TUNE_RANGE_TOO_LARGE,
     "wm_verify_ramp_in_limits: req_range = 15000 too large\n"},
    {"narrowed slow rate", SYS_PRELL_CAN, true, 40, 100, ERR_WM_TUNE_RATE_TOO_SLOW,
     "wm_verify_ramp_in_limits: req_rate = 40 is too slow\n"},
    {"no buckets", SYS_YBLORR, true, 0, 0, ERR_INVALID_PARAM,
     "wm_verify_ramp_in_limits: req_buckets = 0 invalid\n"},
    {"negative buckets", SYS_YBLORR, true, 500, -5, ERR_INVALID_PARAM,
     "wm_verify_ramp_in_limits: req_buckets = -5 invalid\n"},
    {"no data rate", SYS_YBLORR, true, 500, 100, ERR_INVALID_PARAM,
     "wm_verify_ramp_in_limits: no data rate for measurement mode 1\n", 0.0},
    {"no such mode", SYS_YBLORR, true, 500, 100, ERR_INVALID_PARAM,
     "wm_verify_ramp_in_limits: no data rate for measurement mode 7\n", 100.0, 7},
    {"range not a number", SYS_YBLORR, true, NAN, 100, ERR_INVALID_PARAM, ""},
};

// The rate is range x data rate / buckets, so 19000 over 3800 buckets at 100 Hz gives 500. The
// upper limits have a small tolerance: an excess of 0.0005 passes and 0.002 fails. The lower rate
// limit is strict the other way: exactly 10 is too slow and 10.002 passes. Rows for one limit keep
// the other values inside theirs, as 3801 buckets still give a rate near 500. A range that is not
// a number is refused without a message.
TEST_F(WaveMonitor, VerifyTestsRangeFastRateBucketsAndSlowRateInThatOrder) {
  for (const VerifyCase& c : kVerifyCases) {
    set_limits(si, c.type, c.type == SYS_PRELL_CAN ? BD_CAN : BD_LORR, c.calibrated);
    // Set after set_limits, which would put back 100 Hz and mode 1.
    si->modeDataRate[1] = c.dataRate;
    si->measModeIndex = static_cast<std::uint8_t>(c.mode);
    wm_ramp_request_t request{c.range, c.buckets};
    MsgCapture msgs;
    EXPECT_EQ(wm_verify_ramp_in_limits(si, &request), c.code) << c.name;
    EXPECT_EQ(msgs.text(), c.text) << c.name;
  }
  EXPECT_EQ(wm_verify_ramp_in_limits(nullptr, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(wm_verify_ramp_in_limits(si, nullptr), ERR_INVALID_PARAM);
}

// ---- Ramp request and table ------------------------------------------------------------------

TEST_F(WaveMonitor, RampRequestTakesTheCurrentDataSet) {
  give_file_table(si, 3);
  si->wmSysGain = 1.5f;
  si->curRamp = 2;
  wm_ramp_request_t r{};
  ASSERT_EQ(wm_ramp_request(si, 4, &r), NO_ERROR);
  EXPECT_EQ(r.buckets, 102);
  EXPECT_EQ(r.range, 6e6);

  MsgCapture msgs;
  // Below the first index, just past the last of three, and far outside.
  for (int cur : {-1, 3, 200}) {
    si->curRamp = cur;
    EXPECT_EQ(wm_ramp_request(si, 4, &r), ERR_NO_RAMP_INFO) << cur;
  }
  const std::string once = "wm_ramp_request: no current ramp data set\n";
  EXPECT_EQ(msgs.take(), once + once + once);
  // With no table even index 0 is refused.
  release_tables(si);
  si->curRamp = 0;
  EXPECT_EQ(wm_ramp_request(si, 4, &r), ERR_NO_RAMP_INFO);
  EXPECT_EQ(msgs.text(), "wm_ramp_request: no current ramp data set\n");
}

TEST_F(WaveMonitor, RampTableOfSystemsWithoutTheirOwnTableGetsSlotNumbers) {
  for (SYS_TYPE type : {SYS_YBLORR, SYS_YBLORRCAN, SYS_HESK_CAN}) {
    si->sysType = type;
    si->instrBdType = BD_CAN;
    give_file_table(si, 3);
    // Kept to show that these systems go on using the very same table, with its slots numbered in
    // place.
    rr_ramp_info_t* table = si->ramps;
    ASSERT_EQ(wm_init_ramp_info(si), NO_ERROR) << type;
    EXPECT_EQ(si->ramps, table);
    EXPECT_EQ(si->nRamps, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(si->ramps[i].slot, i) << type;
    EXPECT_EQ(si->wmRamps, nullptr);
    EXPECT_EQ(si->wmSavedRamps, nullptr);
    // Each pass makes a new table, so the old one is released before the next.
    release_tables(si);
  }
}

TEST_F(WaveMonitor, RampTableOfSystem30SetsTheFileTableAside) {
  // Declared before the first table is made, so that its blocks are counted too.
  CountingHooks hooks;
  si->sysType = SYS_PRELL_CAN;
  si->instrBdType = BD_CAN;
  give_file_table(si, 3);
  rr_ramp_info_t* file_table = si->ramps;
  ASSERT_EQ(wm_init_ramp_info(si), NO_ERROR);
  EXPECT_EQ(si->wmSavedRamps, file_table);
  EXPECT_EQ(si->wmSavedRampCount, 3);
  // The slots were numbered before the table was set aside, so the saved copy carries them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file_table[i].slot, i);
  ASSERT_NE(si->ramps, nullptr);
  // Both pointers name one block, which is why release_tables compares them before freeing.
  EXPECT_EQ(si->wmRamps, si->ramps);
  EXPECT_EQ(si->nRamps, 2);
  EXPECT_EQ(si->nWmRamps, 2);
  EXPECT_EQ(si->ramps[0].slot, 0);
  EXPECT_EQ(si->ramps[1].slot, 1);
  EXPECT_EQ(si->ramps[1].samples, nullptr);

  // Called again with its own table current: the file table stays set aside.
  ASSERT_EQ(wm_init_ramp_info(si), NO_ERROR);
  EXPECT_EQ(si->wmSavedRamps, file_table);
  EXPECT_EQ(si->nRamps, 2);

  // A second power-on with a new file table: the earlier one is freed with its samples.
  rr_free_ramp_table(si);
  give_file_table(si, 4);
  rr_ramp_info_t* second = si->ramps;
  ASSERT_EQ(wm_init_ramp_info(si), NO_ERROR);
  EXPECT_EQ(si->wmSavedRamps, second);
  EXPECT_EQ(si->wmSavedRampCount, 4);
  // Released here instead of in TearDown, so that the count of live blocks can be checked while
  // the counting hooks still exist. Zero also proves that the first file table and its samples
  // were freed.
  release_tables(si);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

// With nothing to set aside, the two-entry table is still built.
TEST_F(WaveMonitor, RampTableWithoutAFileTable) {
  CountingHooks hooks;
  si->sysType = SYS_PRELL;
  si->instrBdType = BD_LORR;
  ASSERT_EQ(wm_init_ramp_info(si), NO_ERROR);
  EXPECT_EQ(si->wmSavedRamps, nullptr);
  EXPECT_EQ(si->nRamps, 2);
  release_tables(si);
  EXPECT_EQ(hooks.live(), 0u);
}

TEST_F(WaveMonitor, RampTableRefusesOtherSystems) {
  MsgCapture msgs;
  si->sysType = SYS_LORR;
  si->instrBdType = BD_LORR;
  EXPECT_EQ(wm_init_ramp_info(si), ERR_UNKNOWN);
  si->sysType = SYS_PRELL_CAN;
  // The right system type is not enough: without a board the table is refused as well, and ramps
  // stays null.
  si->instrBdType = BD_NONE;
  EXPECT_EQ(wm_init_ramp_info(si), ERR_UNKNOWN);
  EXPECT_EQ(msgs.text(),
            "wm_init_ramp_info: invalid system type\nwm_init_ramp_info: invalid system type\n");
  EXPECT_EQ(si->ramps, nullptr);
}

TEST(WaveMonitorModels, ModelValuesByModelBit) {
  ASSERT_NE(wm_model_values_of(static_cast<std::int32_t>(kModel30)), nullptr);
  EXPECT_EQ(wm_model_values_of(static_cast<std::int32_t>(kModel30))->value[3], 1250);
  EXPECT_EQ(wm_model_values_of(static_cast<std::int32_t>(kModel31))->value[3], 1.625);
  EXPECT_EQ(wm_model_values_of(static_cast<std::int32_t>(kModel31))->flag, 2);
  // Bit 28 lies inside the model mask but has no entry, so the lookup gives null.
  EXPECT_EQ(wm_model_values_of(0x10000000), nullptr);
}

}  // namespace
