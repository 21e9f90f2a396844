/*
 * Drives the serial port routines through a pseudo-terminal whose other end, the peer, reports the
 * line settings it sees and the bytes it receives. A setting is usually checked twice: in the
 * state the port hands back and on the line itself, because the two can differ. Device failures
 * and stalls are produced by replacing entries of the table behind plat_serial_syscalls(), which
 * outlives a single test and so has to be put back after each use. Timing tests compare elapsed
 * time with the configured timeouts and leave slack for a busy machine.
 */
#include "core/serial_port.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "platform/plat_serial_sys.h"
#include "sim/serial/pty_peer.h"
#include "tests/support/msg_capture.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set. The result is cut to whole
// milliseconds, so 99.9 ms counts as 99.
long long elapsed_ms(steady::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady::now() - since).count();
}

// A port opened on a fresh pty peer.
struct PortTest : ::testing::Test {
  PtyPeer peer;
  sio_port_t port = SIO_CLOSED;
  // A fatal failure here skips the test body, but TearDown still runs, possibly with the port
  // still SIO_CLOSED.
  void SetUp() override { ASSERT_EQ(sio_open(peer.path().c_str(), &port), NO_ERROR); }
  void TearDown() override {
    // The default calls go back before the close, so the real close runs and the next test does
    // not inherit a fake.
    plat_serial_syscalls() = plat_serial_default_syscalls();
    // A test that closed the port itself leaves SIO_CLOSED here, and nothing is closed twice.
    if (port != SIO_CLOSED) sio_close(&port);
  }
  // Reads the state anew on each call, so a test can call it again after a change. A failed read
  // is recorded but does not stop the test.
  sio_state_t state() {
    sio_state_t s{};
    EXPECT_EQ(sio_get_state(port, &s), NO_ERROR);
    return s;
  }
  // Bytes the peer sent that have reached the port.
  int waiting_after(std::size_t count) {
    int n = 0;
    // Bytes cross the pseudo-terminal with some delay, so the count is polled up to 200 times, 5
    // ms apart, for about a second. On giving up, the last count seen is returned, and the caller
    // must compare it.
    for (int i = 0; i < 200 && n < static_cast<int>(count); ++i) {
      sio_bytes_waiting(port, &n);
      if (n < static_cast<int>(count)) std::this_thread::sleep_for(milliseconds(5));
    }
    return n;
  }
};

// ---- settings texts ----

struct SettingsCase {
  // Null is a case of its own: the call is then made without any settings text.
  const char* text;
  err_code_t err;
  // The exact message expected, line end included; an empty text means that nothing may be
  // printed.
  const char* message;
  // From here on the fields hold the settings expected after the call. For a refused text they are
  // the starting ones, 300 baud, 5 bits, parity 1 and two stop bits.
  std::uint32_t baud;
  // The check field is the expected parity-checking flag, and stop holds a PLAT_ constant, not a
  // number of bits.
  int bits, parity, check, stop;
};

class SettingsTable : public PortTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, InitSetsWhatTheTextSaysOrLeavesThePortAlone) {
  const SettingsCase& c = GetParam();
  // Start from something unlike every case, so untouched settings show.
  ASSERT_EQ(sio_init(port, "300,5,1,2", 0), NO_ERROR);
  // Capturing starts after the first sio_init, so only messages of the call under test are
  // compared.
  MsgCapture capture;
  EXPECT_EQ(sio_init(port, c.text, 0), c.err);
  EXPECT_EQ(capture.text(), c.message);
  sio_state_t s = state();
  EXPECT_EQ(s.DCBlength, sizeof(sio_state_t));
  EXPECT_EQ(s.BaudRate, c.baud);
  EXPECT_EQ(s.ByteSize, c.bits);
  EXPECT_EQ(s.Parity, c.parity);
  EXPECT_EQ(s.fParity, static_cast<std::uint32_t>(c.check));
  EXPECT_EQ(s.StopBits, c.stop);
  // The state could be right while the terminal was never changed, so the peer's view of the line
  // is checked as well.
  PtySettings line = peer.settings();
  EXPECT_EQ(line.baud, c.baud);
  EXPECT_EQ(line.data_bits, c.bits);
  EXPECT_EQ(line.parity, c.parity);
  EXPECT_EQ(line.parity_check, c.check != 0);
  // A terminal can hold only one or two stop bits. For "38400,7,2,1.5" the state therefore says
  // PLAT_ONE5STOPBITS while the line shows 2.
  EXPECT_EQ(line.stop_bits, c.stop == PLAT_ONESTOPBIT ? 1 : 2);
  EXPECT_TRUE(line.raw);
}

// A null text and the two texts without commas succeed with the defaults 9600,8,0,1, and the
// latter two also print that they are ignored. Refused texts come next, and the error depends on
// the field: an unlisted speed such as 14400 gives ERR_INVALID_PARAM, while a stop value of 3
// gives ERR_PARAM_OUT_OF_RANGE. A parity of x is refused without a message. The last three rows
// are accepted as written.
const SettingsCase k_settings[] = {
    {nullptr, NO_ERROR, "", 9600, 8, 0, 0, PLAT_ONESTOPBIT},
    {"w+", NO_ERROR, "Com Settings Parameter: w+ is ignored.\n", 9600, 8, 0, 0, PLAT_ONESTOPBIT},
    {"r", NO_ERROR, "Com Settings Parameter: r is ignored.\n", 9600, 8, 0, 0, PLAT_ONESTOPBIT},
    {"9600,8,0", ERR_INVALID_PARAM, "Com Settings Parameter: 9600,8,0 is Invalid.\n", 300, 5, 1, 1,
     PLAT_TWOSTOPBITS},
    {"9600,8,x,1", ERR_PARAM_OUT_OF_RANGE, "", 300, 5, 1, 1, PLAT_TWOSTOPBITS},
    {"9600,8,0,3", ERR_PARAM_OUT_OF_RANGE, "Com Settings Parameter: 9600,8,0,3 is Invalid.\n", 300,
     5, 1, 1, PLAT_TWOSTOPBITS},
    {"14400,8,0,1", ERR_INVALID_PARAM, "Com Settings Parameter: 14400,8,0,1 is Invalid.\n", 300, 5,
     1, 1, PLAT_TWOSTOPBITS},
    {"9600,9,0,1", ERR_INVALID_PARAM, "Com Settings Parameter: 9600,9,0,1 is Invalid.\n", 300, 5, 1,
     1, PLAT_TWOSTOPBITS},
    {"9600,8,3,1", ERR_INVALID_PARAM, "Com Settings Parameter: 9600,8,3,1 is Invalid.\n", 300, 5, 1,
     1, PLAT_TWOSTOPBITS},
    {"38400,7,2,1.5", NO_ERROR, "", 38400, 7, 2, 1, PLAT_ONE5STOPBITS},
    {"115200,6,1,2", NO_ERROR, "", 115200, 6, 1, 1, PLAT_TWOSTOPBITS},
    {"150,8,0,1.0", NO_ERROR, "", 150, 8, 0, 0, PLAT_ONESTOPBIT},
};
INSTANTIATE_TEST_SUITE_P(SerialPort, SettingsTable, ::testing::ValuesIn(k_settings));

// With a last argument of 0, output is held by the CTS line and not by flow characters.
TEST_F(PortTest, InitWithoutXonXoffUsesCtsFlowAndAbortOnError) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  sio_state_t s = state();
  EXPECT_EQ(s.fOutX, 0u);
  EXPECT_EQ(s.fInX, 0u);
  EXPECT_EQ(s.fOutxCtsFlow, 1u);
  EXPECT_EQ(s.fAbortOnError, 1u);
  EXPECT_EQ(s.fRtsControl, PLAT_RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(s.fDtrControl, PLAT_DTR_CONTROL_ENABLE);
  EXPECT_EQ(s.fBinary, 1u);
  EXPECT_EQ(s.XonChar, 0x11);
  EXPECT_EQ(s.XoffChar, 0x13);
  EXPECT_EQ(s.XonLim, 100);
  EXPECT_EQ(s.XoffLim, 3996);
  // The same choice must have reached the terminal, where CTS flow is on and both XON/XOFF
  // directions are off.
  PtySettings line = peer.settings();
  EXPECT_FALSE(line.xon_out);
  EXPECT_FALSE(line.xon_in);
  EXPECT_TRUE(line.cts_flow);
}

// The two kinds of flow control exclude each other here: turning on XON/XOFF clears CTS flow, and
// aborting on errors goes off with it.
TEST_F(PortTest, InitWithXonXoffTakesFlowCharactersOnTheLine) {
  ASSERT_EQ(sio_init_xonxoff(port, nullptr), NO_ERROR);
  sio_state_t s = state();
  EXPECT_EQ(s.fOutX, 1u);
  EXPECT_EQ(s.fInX, 1u);
  EXPECT_EQ(s.fOutxCtsFlow, 0u);
  EXPECT_EQ(s.fAbortOnError, 0u);
  PtySettings line = peer.settings();
  EXPECT_TRUE(line.xon_out);
  EXPECT_TRUE(line.xon_in);
  EXPECT_FALSE(line.cts_flow);
  EXPECT_EQ(line.xon_char, 0x11);
  EXPECT_EQ(line.xoff_char, 0x13);
}

TEST_F(PortTest, SingleSettingChangesKeepTheRest) {
  // The board link's order: XON/XOFF defaults, then speed, then flow control off.
  ASSERT_EQ(sio_init_xonxoff(port, nullptr), NO_ERROR);
  ASSERT_EQ(sio_set_baud(port, 38400), NO_ERROR);
  // Turning XON/XOFF off does not bring CTS flow back. sio_init_xonxoff cleared it, so the line
  // ends up with no output flow control at all.
  ASSERT_EQ(sio_xonxoff_off(port), NO_ERROR);
  ASSERT_EQ(sio_set_parity(port, 2), NO_ERROR);
  ASSERT_EQ(sio_set_databits(port, 7), NO_ERROR);
  sio_state_t s = state();
  EXPECT_EQ(s.BaudRate, 38400u);
  EXPECT_EQ(s.Parity, 2);
  // A parity other than 0 also turns parity checking on; setting parity 0 further down turns it
  // off again.
  EXPECT_EQ(s.fParity, 1u);
  EXPECT_EQ(s.ByteSize, 7);
  EXPECT_EQ(s.fOutX, 0u);
  EXPECT_EQ(s.fOutxCtsFlow, 0u);
  EXPECT_EQ(s.fRtsControl, PLAT_RTS_CONTROL_HANDSHAKE);
  PtySettings line = peer.settings();
  EXPECT_EQ(line.baud, 38400u);
  EXPECT_EQ(line.parity, 2);
  EXPECT_EQ(line.data_bits, 7);
  EXPECT_FALSE(line.xon_out);
  EXPECT_FALSE(line.cts_flow);
  ASSERT_EQ(sio_set_parity(port, 0), NO_ERROR);
  EXPECT_EQ(state().fParity, 0u);
  ASSERT_EQ(sio_xonxoff_on(port), NO_ERROR);
  EXPECT_TRUE(peer.settings().xon_out);
}

TEST_F(PortTest, ASettingTheLineCannotTakeFailsAndChangesNothing) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // As a single change, 14400 baud gives ERR_CANT_SET_SERIAL, whereas the same speed in a settings
  // text gives ERR_INVALID_PARAM.
  EXPECT_EQ(sio_set_baud(port, 14400), ERR_CANT_SET_SERIAL);
  EXPECT_EQ(sio_set_databits(port, 9), ERR_CANT_SET_SERIAL);
  EXPECT_EQ(state().BaudRate, 9600u);
  EXPECT_EQ(state().ByteSize, 8);
  EXPECT_EQ(peer.settings().baud, 9600u);
  // The terminal refusing the change leaves the shadow as it was, too.
  plat_serial_syscalls().tcsetattr = [](int, int, const termios*) {
    // A replacement must set errno as well as return -1, as the real call does on failure.
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(sio_set_baud(port, 19200), ERR_CANT_SET_SERIAL);
  EXPECT_EQ(sio_xonxoff_on(port), ERR_CANT_SET_SERIAL);
  EXPECT_EQ(state().BaudRate, 9600u);
  EXPECT_EQ(state().fOutX, 0u);
}

// A terminal has no place for some of these fields, such as 1.5 stop bits or DSR flow, so they can
// only come back from a copy kept beside it.
TEST_F(PortTest, SetStateAnswersBackWhatTheLineCannotHold) {
  sio_state_t s = state();
  s.StopBits = PLAT_ONE5STOPBITS;
  s.fOutxDsrFlow = 1;
  s.XonLim = 7;
  s.EvtChar = 'E';
  ASSERT_EQ(sio_set_state(port, &s), NO_ERROR);
  sio_state_t back = state();
  EXPECT_EQ(back.StopBits, PLAT_ONE5STOPBITS);
  EXPECT_EQ(back.fOutxDsrFlow, 1u);
  EXPECT_EQ(back.XonLim, 7);
  EXPECT_EQ(back.EvtChar, 'E');
  // A null state is reported with the same error as a change that failed.
  EXPECT_EQ(sio_set_state(port, nullptr), ERR_CANT_SET_SERIAL);
}

TEST_F(PortTest, TimeoutIsTheReadTotalInWholeSeconds) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  int seconds = -1;
  ASSERT_EQ(sio_get_timeout(port, &seconds), NO_ERROR);
  // The two seconds come from sio_init, which sets the timeouts along with the line.
  EXPECT_EQ(seconds, 2);
  ASSERT_EQ(sio_set_timeout(port, 10), NO_ERROR);
  ASSERT_EQ(sio_get_timeout(port, &seconds), NO_ERROR);
  EXPECT_EQ(seconds, 10);
  // The lower layer counts in milliseconds, so 10 seconds must appear as 10000. The interval and
  // write timeouts stay as they were.
  plat_comm_timeouts_t t{};
  ASSERT_TRUE(plat_comm_get_timeouts(port, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 100u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 10000u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
  // A negative time is refused, and the 10 seconds set before remain in force.
  EXPECT_EQ(sio_set_timeout(port, -1), ERR_CANT_SET_SERIAL);
  EXPECT_EQ(sio_get_timeout(port, &seconds), NO_ERROR);
  EXPECT_EQ(seconds, 10);
}

// ---- closed and unknown ports ----

TEST(SerialPort, ClosedPortIsRefusedBeforeAnythingIsTouched) {
  const sio_port_t closed = SIO_CLOSED;
  sio_state_t s{};
  int seconds = 5;
  // Wrapping the calls lets one loop demand the same error from each, despite their different
  // arguments.
  const std::function<err_code_t()> calls[] = {
      [&] { return sio_init(closed, nullptr, 0); },
      [&] { return sio_init_xonxoff(closed, nullptr); },
      [&] { return sio_set_baud(closed, 9600); },
      [&] { return sio_set_parity(closed, 0); },
      [&] { return sio_set_databits(closed, 8); },
      [&] { return sio_get_timeout(closed, &seconds); },
      [&] { return sio_set_timeout(closed, 1); },
      [&] { return sio_xonxoff_on(closed); },
      [&] { return sio_xonxoff_off(closed); },
      [&] { return sio_get_state(closed, &s); },
      [&] { return sio_set_state(closed, &s); },
      [&] { return sio_clear_buffer(closed); },
  };
  MsgCapture capture;
  for (const auto& call : calls) EXPECT_EQ(call(), ERR_SERIAL_NOT_OPEN);
  // The refusal comes before the output is written, so the 5 survives. With an unknown handle the
  // same routine writes 0.
  EXPECT_EQ(seconds, 5);
  sio_port_t p = SIO_CLOSED;
  EXPECT_EQ(sio_close(&p), ERR_SERIAL_NOT_OPEN);
  EXPECT_EQ(p, SIO_CLOSED);
  EXPECT_EQ(capture.text(), "");
}

TEST(SerialPort, UnknownHandleFailsEachRoutineItsOwnWay) {
  // This is not SIO_CLOSED, so it gets past the check for a closed port and fails only when the
  // port is used.
  const sio_port_t stale = 0x7fff0000;
  MsgCapture capture;
  EXPECT_EQ(sio_init(stale, nullptr, 0), ERR_CANT_GET_SERIAL);
  // Taking the text also empties the capture, so the next comparison sees only its own message. A
  // null settings text is printed as (null).
  EXPECT_EQ(capture.take(), "Com Settings Parameter: (null) is Invalid.\n");
  EXPECT_EQ(sio_init(stale, "9600,8,0,1", 0), ERR_CANT_GET_SERIAL);
  EXPECT_EQ(capture.take(), "Com Settings Parameter: 9600,8,0,1 is Invalid.\n");
  EXPECT_EQ(sio_set_baud(stale, 9600), ERR_CANT_GET_SERIAL);
  EXPECT_EQ(sio_xonxoff_off(stale), ERR_CANT_GET_SERIAL);
  int seconds = 5;
  EXPECT_EQ(sio_get_timeout(stale, &seconds), ERR_CANT_GET_SERIAL);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(sio_set_timeout(stale, 3), ERR_CANT_SET_SERIAL);
  // The count starts at 5 to show that a failure sets it to 0. The transfer routines report
  // failure as 1, not as an error code.
  int count = 5;
  EXPECT_EQ(sio_bytes_waiting(stale, &count), 1);
  EXPECT_EQ(count, 0);
  char byte;
  std::uint32_t n = 9;
  EXPECT_EQ(sio_read_data(stale, &byte, 1, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sio_send_data(stale, "x", 1, &n), 1);
  // An unknown handle gives 1 here, while a closed port gives ERR_SERIAL_NOT_OPEN from the same
  // routine.
  EXPECT_EQ(sio_clear_buffer(stale), 1);
  sio_port_t p = stale;
  EXPECT_EQ(sio_close(&p), ERR_CANT_CLOSE_SERIAL);
  // A close that fails leaves the caller's handle alone; only a successful one replaces it with
  // SIO_CLOSED.
  EXPECT_EQ(p, stale);
  EXPECT_EQ(capture.text(), "");
}

// ---- opening and closing ----

// A pseudo-terminal has no transmit queue: what was written is already with the other end,
// as bytes a real line has sent are, so clearing the buffers takes nothing from the peer.
TEST(SerialPort, ClearingABufferOnAPseudoTerminalLeavesWhatThePeerWasSent) {
  // The test holds the master end itself so it can read the raw byte. O_NOCTTY keeps the terminal
  // from becoming the process's controlling one.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // Access has to be granted and the slave unlocked before sio_open can open it by name.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // If the clearing did take the byte, the read below fails at once instead of waiting forever.
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  sio_port_t p = SIO_CLOSED;
  ASSERT_EQ(sio_open(ptsname(master), &p), NO_ERROR);
  std::uint32_t sent = 0;
  ASSERT_TRUE(plat_comm_write(p, "\r", 1, &sent));
  ASSERT_EQ(sent, 1u);
  EXPECT_EQ(sio_clear_buffer(p), 0);
  char got = 0;
  EXPECT_EQ(read(master, &got, 1), 1);
  EXPECT_EQ(got, '\r');
  EXPECT_EQ(sio_close(&p), NO_ERROR);
  close(master);
}

TEST(SerialPort, OpenRefusesMissingFilesAndNonTerminalsWithoutCreatingAnything) {
  TempDir dir;
  // Starting from a value other than SIO_CLOSED shows that a failed open writes the handle.
  sio_port_t p = 12345;
  std::string missing = (dir / "nothing").string();
  EXPECT_EQ(sio_open(missing.c_str(), &p), ERR_CANT_OPEN_SERIAL);
  EXPECT_EQ(p, SIO_CLOSED);
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::string file = dir.write("plain", "data").string();
  EXPECT_EQ(sio_open(file.c_str(), &p), ERR_CANT_OPEN_SERIAL);
  EXPECT_EQ(p, SIO_CLOSED);
  EXPECT_EQ(sio_open(dir.path().c_str(), &p), ERR_CANT_OPEN_SERIAL);
  EXPECT_EQ(sio_open(nullptr, &p), ERR_CANT_OPEN_SERIAL);
}

TEST_F(PortTest, PortIsExclusiveAndClosesOnce) {
  EXPECT_NE(port, 0);
  EXPECT_NE(port, 1);
  std::uint32_t mask = 0;
  // Opening alone already selects the received-character event; no sio_init has run yet.
  ASSERT_TRUE(plat_comm_get_mask(port, &mask));
  EXPECT_EQ(mask, PLAT_EV_RXCHAR);
  sio_port_t second = SIO_CLOSED;
  // While the first handle is open, the same device cannot be opened again, and the second handle
  // stays closed.
  EXPECT_EQ(sio_open(peer.path().c_str(), &second), ERR_CANT_OPEN_SERIAL);
  EXPECT_EQ(second, SIO_CLOSED);
  EXPECT_EQ(sio_close(&port), NO_ERROR);
  EXPECT_EQ(port, SIO_CLOSED);
  // The first close stored SIO_CLOSED, so this one is refused without reaching the device.
  EXPECT_EQ(sio_close(&port), ERR_SERIAL_NOT_OPEN);
  // Closed, the port can be opened again and the line is still up.
  ASSERT_EQ(sio_open(peer.path().c_str(), &second), NO_ERROR);
  ASSERT_EQ(sio_init(second, nullptr, 0), NO_ERROR);
  std::uint32_t n = 0;
  // From here the fixture's own port is closed, so this test has to close the second handle
  // itself.
  EXPECT_EQ(sio_send_data(second, "ok", 2, &n), 0);
  EXPECT_TRUE(peer.wait_received(2, milliseconds(2000)));
  EXPECT_EQ(sio_close(&second), NO_ERROR);
}

TEST_F(PortTest, FailedCloseKeepsTheHandle) {
  plat_serial_syscalls().close = [](int) {
    errno = EIO;
    return -1;
  };
  // Closing through a copy leaves the fixture's handle available for the comparison.
  sio_port_t p = port;
  EXPECT_EQ(sio_close(&p), ERR_CANT_CLOSE_SERIAL);
  EXPECT_EQ(p, port);
  port = SIO_CLOSED;  // the descriptor is gone either way
}

// One name to map, the directory setting in force and the device path expected.
struct NameCase {
  const char* name;
  const char* serial_dir;  // null: unset
  const char* path;
};

TEST(SerialPort, PortNamesMapToDevices) {
  // Without a directory, COMn maps to ttyS(n-1) in either letter case, so com12 gives /dev/ttyS11.
  // A directory takes the COM name as it stands, and an empty one counts as unset. Names that do
  // not fit the pattern, such as COM0, COM2x or COM+2, pass through unchanged.
  const NameCase cases[] = {
      {"COM1", nullptr, "/dev/ttyS0"},
      {"com12", nullptr, "/dev/ttyS11"},
      {"COM3", "/tmp/ports", "/tmp/ports/COM3"},
      {"COM3", "", "/dev/ttyS2"},
      {"/dev/ttyUSB0", "/tmp/ports", "/dev/ttyUSB0"},
      {"COM0", nullptr, "COM0"},
      {"COM", nullptr, "COM"},
      {"COM2x", nullptr, "COM2x"},
      {"COM+2", nullptr, "COM+2"},
      {"ttyS1", nullptr, "ttyS1"},
  };
  const char* saved = std::getenv("QS_SERIAL_DIR");
  // The text is copied because the pointer from getenv may stop being valid once setenv or
  // unsetenv runs.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const NameCase& c : cases) {
    if (c.serial_dir != nullptr) {
      setenv("QS_SERIAL_DIR", c.serial_dir, 1);
    } else {
      // Clears what an earlier row or the caller's environment left, so the row really runs
      // without a directory.
      unsetenv("QS_SERIAL_DIR");
    }
    EXPECT_EQ(plat_comm_device_path(c.name), c.path) << c.name;
  }
  if (keep) {
    setenv("QS_SERIAL_DIR", keep->c_str(), 1);
  } else {
    unsetenv("QS_SERIAL_DIR");
  }
}

TEST(SerialPort, ComNameOpensTheLinkUnderTheSerialDirectory) {
  TempDir dir;
  PtyPeer peer;
  peer.link_as(dir.path(), "COM4");
  setenv("QS_SERIAL_DIR", dir.path().c_str(), 1);
  sio_port_t p = SIO_CLOSED;
  EXPECT_EQ(sio_open("COM4", &p), NO_ERROR);
  // The name is resolved while opening, so the variable can go before the port is used.
  unsetenv("QS_SERIAL_DIR");
  std::uint32_t n = 0;
  // The byte arriving at this peer proves that the name led to its link.
  EXPECT_EQ(sio_send_data(p, "4", 1, &n), 0);
  EXPECT_TRUE(peer.wait_received(1, milliseconds(2000)));
  EXPECT_EQ(sio_close(&p), NO_ERROR);
}

// ---- transfers ----

TEST_F(PortTest, EveryByteValuePassesUnchangedBothWays) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // The length is given because the text holds a zero byte; without it the string would end after
  // four bytes. A terminal in line mode would translate or act on several of these values.
  const std::string bytes("\x11\x13\r\n\x00\xff\x03\x1a\x7f", 9);
  std::uint32_t n = 0;
  ASSERT_EQ(sio_send_data(port, bytes.data(), 9, &n), 0);
  EXPECT_EQ(n, 9u);
  ASSERT_TRUE(peer.wait_received(9, milliseconds(2000)));
  EXPECT_EQ(peer.transcript(), bytes);
  peer.send(bytes);
  char in[9] = {};
  ASSERT_EQ(sio_read_data(port, in, 9, &n), 0);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::string(in, 9), bytes);
}

TEST_F(PortTest, PartialReadEndsOneIntervalAfterTheLastByte) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  peer.send("abc");
  // With all three bytes queued before the clock starts, the time measured is only the wait after
  // the last one.
  ASSERT_EQ(waiting_after(3), 3);
  char in[10];
  std::uint32_t n = 0;
  auto start = steady::now();
  // A short read returns 1 but still delivers what came, so the caller has to look at the count.
  EXPECT_EQ(sio_read_data(port, in, 10, &n), 1);
  long long ms = elapsed_ms(start);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(in, 3), "abc");
  // The interval timeout is 100 ms. The upper bound stays well below the two-second total, which
  // shows that the interval ended the read.
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 1000);
}

TEST_F(PortTest, BytesTricklingInKeepTheReadGoingUntilTheCount) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  peer.send("a");
  // The gaps of about 60 ms are below the 100 ms interval, but the whole 120 ms is above it. The
  // read completes only if each byte restarts the interval.
  peer.send_after("b", milliseconds(60));
  peer.send_after("c", milliseconds(120));
  char in[3];
  std::uint32_t n = 0;
  EXPECT_EQ(sio_read_data(port, in, 3, &n), 0);
  EXPECT_EQ(std::string(in, n), "abc");
}

TEST_F(PortTest, EmptyReadEndsAtTheTotalTimeout) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  char in[4];
  std::uint32_t n = 7;
  auto start = steady::now();
  EXPECT_EQ(sio_read_data(port, in, 4, &n), 1);
  long long ms = elapsed_ms(start);
  EXPECT_EQ(n, 0u);
  // With no byte at all, the interval never starts and the two-second total applies.
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, 3000);
}

TEST_F(PortTest, BytesWaitingCountsTheInputQueue) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  int n = -1;
  EXPECT_EQ(sio_bytes_waiting(port, &n), 0);
  EXPECT_EQ(n, 0);
  peer.send("12345");
  EXPECT_EQ(waiting_after(5), 5);
  // Replaced only after the bytes were counted, since the counting needs the real call. A failed
  // query gives 1 and a count of 0.
  plat_serial_syscalls().ioctl = [](int, unsigned long, void*) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(sio_bytes_waiting(port, &n), 1);
  EXPECT_EQ(n, 0);
}

TEST_F(PortTest, FailedWriteIsReported) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // The error is not a temporary one, so the write is reported as failed with nothing sent.
  plat_serial_syscalls().write = [](int, const void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  std::uint32_t n = 5;
  EXPECT_EQ(sio_send_data(port, "abc", 3, &n), 1);
  EXPECT_EQ(n, 0u);
}

TEST_F(PortTest, WriteThatTheLineNeverTakesEndsAtTheWriteTimeout) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // The device is never ready to take more.
  plat_serial_syscalls().write = [](int, const void*, size_t) -> ssize_t {
    // EAGAIN means try later, so the sender polls and retries until its 1000 ms write timeout is
    // over.
    errno = EAGAIN;
    return -1;
  };
  plat_serial_syscalls().poll = [](pollfd*, nfds_t, int timeout) {
    // Sleeping stands in for a real wait, so the retries do not spin. Returning 0 tells the sender
    // that nothing became ready.
    std::this_thread::sleep_for(milliseconds(std::min(timeout, 50)));
    return 0;
  };
  std::uint32_t n = 5;
  auto start = steady::now();
  EXPECT_EQ(sio_send_data(port, "abc", 3, &n), 1);
  long long ms = elapsed_ms(start);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 2000);
}

TEST_F(PortTest, SendWaitsForTheOutputQueueOnlyUpToItsBound) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // A line held by flow control: the output queue never empties.
  plat_serial_syscalls().ioctl = [](int fd, unsigned long request, void* arg) {
    if (request == TIOCOUTQ) {
      *static_cast<int*>(arg) = 3;
      return 0;
    }
    // Other requests go to the default table; calling through the current one would enter this
    // function again without end.
    return plat_serial_default_syscalls().ioctl(fd, request, arg);
  };
  std::uint32_t n = 0;
  auto start = steady::now();
  // The write itself succeeded, hence the count of 3, but the queue did not drain in time and the
  // call returns 1.
  EXPECT_EQ(sio_send_data(port, "abc", 3, &n), 1);
  long long ms = elapsed_ms(start);
  EXPECT_EQ(n, 3u);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 2000);
}

TEST_F(PortTest, ClearBufferDropsJunkAndRestoresTheTimeout) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // Five seconds differs from the two that sio_init sets, so a reset to the default would be
  // noticed.
  ASSERT_EQ(sio_set_timeout(port, 5), NO_ERROR);
  peer.send_garbage(300);
  // All the junk must have arrived first, or bytes landing after the clearing would spoil the
  // count below.
  ASSERT_EQ(waiting_after(300), 300);
  EXPECT_EQ(sio_clear_buffer(port), 0);
  int n = -1;
  EXPECT_EQ(sio_bytes_waiting(port, &n), 0);
  EXPECT_EQ(n, 0);
  plat_comm_timeouts_t t{};
  ASSERT_TRUE(plat_comm_get_timeouts(port, &t));
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 5000u);
}

TEST_F(PortTest, ClearBufferOnAnEmptyLineTakesOneShortRead) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  auto start = steady::now();
  EXPECT_EQ(sio_clear_buffer(port), 0);
  long long ms = elapsed_ms(start);
  // Finding the line quiet costs about one 100 ms interval, not the two-second read timeout.
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 600);
  int seconds = 0;
  ASSERT_EQ(sio_get_timeout(port, &seconds), NO_ERROR);
  EXPECT_EQ(seconds, 2);
}

TEST_F(PortTest, ClearBufferGivesUpOnAnEndlessStream) {
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  // With something arriving every 2 ms, the line never stays quiet for an interval, so only a
  // limit of its own can end the clearing.
  peer.stream("junk", milliseconds(2));
  ASSERT_GT(waiting_after(4), 0);
  auto start = steady::now();
  EXPECT_EQ(sio_clear_buffer(port), 1);
  long long ms = elapsed_ms(start);
  peer.stop_stream();
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2000);
  plat_comm_timeouts_t t{};
  ASSERT_TRUE(plat_comm_get_timeouts(port, &t));
  // The read timeout is put back even when the clearing gives up.
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 2000u);
}

}  // namespace
