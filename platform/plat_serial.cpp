// Serial ports on termios.
//
//   1. system-call table
//   2. port registry: handle -> open port with its shadow control block
//   3. control block <-> termios
//   4. open and close
//   5. settings, time-outs, queues, modem lines
//   6. read and write under the time-out rules
#include "platform/plat_serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/plat_error.h"
#include "platform/plat_serial_sys.h"

// ---- 1. system-call table ----

namespace {

int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

const plat_serial_syscalls_t k_default_syscalls = {sys_open,  ::close,   ::read,      ::write,
                                                   ::poll,    sys_ioctl, ::tcgetattr, ::tcsetattr,
                                                   ::tcflush, ::flock};

plat_serial_syscalls_t g_sys = k_default_syscalls;

bool fail(std::uint32_t code) {
  plat_set_last_error(code);
  return false;
}

bool fail_errno() {
  plat_set_last_error_from_errno(errno);
  return false;
}

}  // namespace

plat_serial_syscalls_t& plat_serial_syscalls() { return g_sys; }
const plat_serial_syscalls_t& plat_serial_default_syscalls() { return k_default_syscalls; }

// ---- 2. port registry ----

namespace {

struct port_t {
  int fd = -1;
  // Transfers hold it shared for their whole length; close takes it alone, so the descriptor
  // is never closed under a transfer or a queue test on another thread.
  std::shared_mutex life;
  bool closed = false;
  // Guards the fields below: the shadow settings and the error-counter baseline.
  std::mutex m;
  plat_comm_state_t dcb{};
  plat_comm_timeouts_t timeouts{};
  std::uint32_t mask = 0;
  std::uint32_t in_queue = 0;
  std::uint32_t out_queue = 0;
  bool have_counters = false;
  serial_icounter_struct counters{};
  // The device's count of bytes written through any port, for a simulated peer.
  std::atomic<std::uint64_t>* sent = nullptr;
  // A pseudo-terminal's slave: what is written is in the peer's input at once.
  bool pty = false;
};

std::mutex g_ports_mutex;
std::map<plat_comm_t, std::shared_ptr<port_t>> g_ports;
// Handles are counted from here, well clear of 0, 1 and -1.
plat_comm_t g_next_handle = 0x100;

// An open port held for one operation.
struct port_ref {
  std::shared_ptr<port_t> port;
  std::shared_lock<std::shared_mutex> lock;
  explicit operator bool() const { return port != nullptr; }
  port_t* operator->() const { return port.get(); }
};

port_ref find_port(plat_comm_t handle) {
  std::shared_ptr<port_t> p;
  {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    auto it = g_ports.find(handle);
    if (it != g_ports.end()) p = it->second;
  }
  if (p == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return {};
  }
  std::shared_lock<std::shared_mutex> lock(p->life);
  if (p->closed) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return {};
  }
  return {std::move(p), std::move(lock)};
}

int retry_ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = g_sys.ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// ---- 3. control block <-> termios ----

struct speed_entry {
  std::uint32_t baud;
  speed_t code;
};
constexpr speed_entry k_speeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

bool speed_code(std::uint32_t baud, speed_t* code) {
  for (const speed_entry& s : k_speeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

std::uint32_t speed_baud(speed_t code) {
  for (const speed_entry& s : k_speeds) {
    if (s.code == code) return s.baud;
  }
  return 9600;
}

// The control block a port starts with: its current speed, size, parity and stop bits, no flow
// control, and the usual characters and limits.
plat_comm_state_t state_from_termios(const termios& tio) {
  plat_comm_state_t s{};
  s.DCBlength = sizeof s;
  s.BaudRate = speed_baud(cfgetospeed(&tio));
  s.fBinary = 1;
  s.fParity = (tio.c_iflag & INPCK) != 0;
  s.fDtrControl = PLAT_DTR_CONTROL_ENABLE;
  s.fRtsControl = PLAT_RTS_CONTROL_ENABLE;
  s.XonLim = 2048;
  s.XoffLim = 512;
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      s.ByteSize = 5;
      break;
    case CS6:
      s.ByteSize = 6;
      break;
    case CS7:
      s.ByteSize = 7;
      break;
    default:
      s.ByteSize = 8;
      break;
  }
  if ((tio.c_cflag & PARENB) == 0) {
    s.Parity = PLAT_NOPARITY;
  } else if ((tio.c_cflag & CMSPAR) != 0) {
    s.Parity = (tio.c_cflag & PARODD) != 0 ? PLAT_MARKPARITY : PLAT_SPACEPARITY;
  } else {
    s.Parity = (tio.c_cflag & PARODD) != 0 ? PLAT_ODDPARITY : PLAT_EVENPARITY;
  }
  s.StopBits = (tio.c_cflag & CSTOPB) != 0 ? PLAT_TWOSTOPBITS : PLAT_ONESTOPBIT;
  s.XonChar = static_cast<char>(tio.c_cc[VSTART]);
  s.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
  return s;
}

// The termios settings for a control block, on top of the port's current ones; false with
// PLAT_ERROR_INVALID_PARAMETER for values the line cannot take. Raw always: no echo, no line
// editing, no CR/LF translation, no signal characters, flow characters only when asked for.
bool termios_from_state(const plat_comm_state_t& s, termios* tio) {
  speed_t speed;
  if (!speed_code(s.BaudRate, &speed) || s.ByteSize < 5 || s.ByteSize > 8 ||
      s.Parity > PLAT_SPACEPARITY || s.StopBits > PLAT_TWOSTOPBITS) {
    return fail(PLAT_ERROR_INVALID_PARAMETER);
  }
  tio->c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF | IXANY | IMAXBEL | INPCK | IGNPAR | IUCLC | IUTF8);
  if (s.fParity) tio->c_iflag |= INPCK;
  if (s.fOutX) tio->c_iflag |= IXON;
  if (s.fInX) tio->c_iflag |= IXOFF;
  tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN |
                                         NOFLSH | TOSTOP);
  tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  tio->c_cflag |= CREAD | CLOCAL | sizes[s.ByteSize - 5];
  switch (s.Parity) {
    case PLAT_ODDPARITY:
      tio->c_cflag |= PARENB | PARODD;
      break;
    case PLAT_EVENPARITY:
      tio->c_cflag |= PARENB;
      break;
    case PLAT_MARKPARITY:
      tio->c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case PLAT_SPACEPARITY:
      tio->c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // The line has no 1.5 stop bits; 2 is the nearer safe choice, and the shadow keeps 1.5.
  if (s.StopBits != PLAT_ONESTOPBIT) tio->c_cflag |= CSTOPB;
  if (s.fOutxCtsFlow) tio->c_cflag |= CRTSCTS;
  // One byte at least, so that a read with nothing there answers EAGAIN and 0 means hang-up.
  tio->c_cc[VMIN] = 1;
  tio->c_cc[VTIME] = 0;
  tio->c_cc[VSTART] = static_cast<cc_t>(s.XonChar);
  tio->c_cc[VSTOP] = static_cast<cc_t>(s.XoffChar);
  cfsetispeed(tio, speed);
  cfsetospeed(tio, speed);
  return true;
}

// A pseudo-terminal has no line: its driver keeps 8 bits without parity whatever is asked,
// and the C library reports that as EINVAL. Everything else must have been taken.
bool is_pty(int fd) {
  struct stat st {};
  // Unix98 pseudo-terminal slaves have majors 136 to 143.
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) <= 143;
}

bool pty_took(int fd, const termios& asked) {
  termios now{};
  if (!is_pty(fd) || g_sys.tcgetattr(fd, &now) != 0) return false;
  constexpr tcflag_t line_bits = CSIZE | PARENB | PARODD | CMSPAR;
  return now.c_iflag == asked.c_iflag && now.c_oflag == asked.c_oflag &&
         now.c_lflag == asked.c_lflag &&
         (now.c_cflag & ~line_bits) == (asked.c_cflag & ~line_bits) &&
         cfgetospeed(&now) == cfgetospeed(&asked);
}

// The control block last applied to each device, by device number, for a simulated peer on
// a pseudo-terminal to see the size and parity its line would have had.
std::mutex g_lines_mutex;
std::map<dev_t, plat_comm_state_t> g_lines;
// Bytes written to each device through the ports, never erased, so a peer may keep a pointer.
std::map<dev_t, std::atomic<std::uint64_t>> g_line_sent;

std::atomic<std::uint64_t>* line_sent(dev_t device) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return &g_line_sent[device];
}

void record_line(int fd, const plat_comm_state_t& s) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines[st.st_rdev] = s;
}

bool set_modem_line(int fd, int line, bool on) {
  return retry_ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

bool apply_state(int fd, const plat_comm_state_t& s) {
  termios tio{};
  if (g_sys.tcgetattr(fd, &tio) != 0) return fail_errno();
  if (!termios_from_state(s, &tio)) return false;
  int r;
  do {
    r = g_sys.tcsetattr(fd, TCSANOW, &tio);
  } while (r < 0 && errno == EINTR);
  if (r != 0 && !(errno == EINVAL && pty_took(fd, tio))) return fail_errno();
  record_line(fd, s);
  // The modem lines follow the control block where the device has them (a pseudo-terminal
  // has none, which is no failure).
  if (s.fDtrControl != PLAT_DTR_CONTROL_HANDSHAKE) {
    set_modem_line(fd, TIOCM_DTR, s.fDtrControl == PLAT_DTR_CONTROL_ENABLE);
  }
  if (s.fRtsControl == PLAT_RTS_CONTROL_ENABLE || s.fRtsControl == PLAT_RTS_CONTROL_DISABLE) {
    set_modem_line(fd, TIOCM_RTS, s.fRtsControl == PLAT_RTS_CONTROL_ENABLE);
  }
  return true;
}

}  // namespace

// ---- 4. open and close ----

std::string plat_comm_device_path(const char* name) {
  if (name == nullptr) return {};
  std::string_view text(name);
  if (text.find('/') != std::string_view::npos) return std::string(text);
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  if (text.size() > 3 && upper(text[0]) == 'C' && upper(text[1]) == 'O' && upper(text[2]) == 'M') {
    unsigned n = 0;
    const char* first = text.data() + 3;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && end == last && n >= 1 && *first != '+') {
      const char* dir = std::getenv("QS_SERIAL_DIR");
      if (dir != nullptr && *dir != '\0') return std::string(dir) + "/COM" + std::to_string(n);
      return "/dev/ttyS" + std::to_string(n - 1);
    }
  }
  return std::string(text);
}

plat_comm_t plat_comm_open(const char* name) {
  std::string path = plat_comm_device_path(name);
  if (path.empty()) {
    plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
    return PLAT_COMM_INVALID;
  }
  // Non-blocking, so that opening a line without carrier does not hang; every transfer waits
  // in poll() under its own time-out instead.
  int fd;
  do {
    fd = g_sys.open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    plat_set_last_error_from_errno(errno);
    return PLAT_COMM_INVALID;
  }
  auto give_up = [fd](std::uint32_t code) {
    g_sys.close(fd);
    plat_set_last_error(code);
    return PLAT_COMM_INVALID;
  };
  termios tio{};
  // tcgetattr fails with ENOTTY on anything that is not a terminal.
  if (g_sys.tcgetattr(fd, &tio) != 0) return give_up(PLAT_ERROR_INVALID_NAME);
  int r;
  do {
    r = g_sys.flock(fd, LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    return give_up(errno == EWOULDBLOCK ? PLAT_ERROR_SHARING_VIOLATION
                                        : plat_error_from_errno(errno));
  }
  auto port = std::make_shared<port_t>();
  port->fd = fd;
  port->dcb = state_from_termios(tio);
  // A fresh port is bounded: 100 ms between bytes, 2 s per read, 1 s per write.
  port->timeouts = {100, 0, 2000, 0, 1000};
  if (!apply_state(fd, port->dcb)) return give_up(plat_last_error());
  port->have_counters = retry_ioctl(fd, TIOCGICOUNT, &port->counters) == 0;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    port->sent = line_sent(st.st_rdev);
    // Unix98 pseudo-terminal slaves have majors 136 to 143.
    port->pty = major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  }
  std::lock_guard<std::mutex> lock(g_ports_mutex);
  plat_comm_t handle = g_next_handle++;
  g_ports.emplace(handle, std::move(port));
  plat_set_last_error(PLAT_ERROR_SUCCESS);
  return handle;
}

bool plat_comm_close(plat_comm_t handle) {
  std::shared_ptr<port_t> p;
  {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    auto it = g_ports.find(handle);
    if (it == g_ports.end()) return fail(PLAT_ERROR_INVALID_HANDLE);
    p = it->second;
    g_ports.erase(it);
  }
  std::unique_lock<std::shared_mutex> lock(p->life);
  p->closed = true;
  // The descriptor is gone whatever close answers, so it is not retried.
  if (g_sys.close(p->fd) != 0) return fail_errno();
  return true;
}

// ---- 5. settings, time-outs, queues, modem lines ----

bool plat_comm_get_state(plat_comm_t handle, plat_comm_state_t* state) {
  port_ref p = find_port(handle);
  if (!p) return false;
  if (state == nullptr) return fail(PLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(p->m);
  *state = p->dcb;
  state->DCBlength = sizeof *state;
  return true;
}

bool plat_comm_set_state(plat_comm_t handle, const plat_comm_state_t* state) {
  port_ref p = find_port(handle);
  if (!p) return false;
  if (state == nullptr) return fail(PLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(p->m);
  if (!apply_state(p->fd, *state)) return false;
  p->dcb = *state;
  p->dcb.DCBlength = sizeof p->dcb;
  return true;
}

bool plat_comm_get_timeouts(plat_comm_t handle, plat_comm_timeouts_t* timeouts) {
  port_ref p = find_port(handle);
  if (!p) return false;
  if (timeouts == nullptr) return fail(PLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(p->m);
  *timeouts = p->timeouts;
  return true;
}

bool plat_comm_set_timeouts(plat_comm_t handle, const plat_comm_timeouts_t* timeouts) {
  port_ref p = find_port(handle);
  if (!p) return false;
  if (timeouts == nullptr) return fail(PLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(p->m);
  p->timeouts = *timeouts;
  return true;
}

bool plat_comm_set_mask(plat_comm_t handle, std::uint32_t mask) {
  port_ref p = find_port(handle);
  if (!p) return false;
  std::lock_guard<std::mutex> lock(p->m);
  p->mask = mask;
  return true;
}

bool plat_comm_get_mask(plat_comm_t handle, std::uint32_t* mask) {
  port_ref p = find_port(handle);
  if (!p) return false;
  if (mask == nullptr) return fail(PLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(p->m);
  *mask = p->mask;
  return true;
}

// The terminal driver's queues have fixed sizes; the request is kept for what it tells.
bool plat_comm_setup(plat_comm_t handle, std::uint32_t in_queue, std::uint32_t out_queue) {
  port_ref p = find_port(handle);
  if (!p) return false;
  std::lock_guard<std::mutex> lock(p->m);
  p->in_queue = in_queue;
  p->out_queue = out_queue;
  return true;
}

bool plat_comm_escape(plat_comm_t handle, int function) {
  port_ref p = find_port(handle);
  if (!p) return false;
  int r;
  switch (function) {
    case PLAT_SETDTR:
      return set_modem_line(p->fd, TIOCM_DTR, true) || fail_errno();
    case PLAT_CLRDTR:
      return set_modem_line(p->fd, TIOCM_DTR, false) || fail_errno();
    case PLAT_SETRTS:
      return set_modem_line(p->fd, TIOCM_RTS, true) || fail_errno();
    case PLAT_CLRRTS:
      return set_modem_line(p->fd, TIOCM_RTS, false) || fail_errno();
    case PLAT_SETBREAK:
      r = retry_ioctl(p->fd, TIOCSBRK, nullptr);
      break;
    case PLAT_CLRBREAK:
      r = retry_ioctl(p->fd, TIOCCBRK, nullptr);
      break;
    case PLAT_SETXOFF:
      r = tcflow(p->fd, TCIOFF);
      break;
    case PLAT_SETXON:
      r = tcflow(p->fd, TCION);
      break;
    default:
      return fail(PLAT_ERROR_INVALID_PARAMETER);
  }
  return r == 0 || fail_errno();
}

bool plat_comm_purge(plat_comm_t handle, std::uint32_t flags) {
  port_ref p = find_port(handle);
  if (!p) return false;
  bool in = (flags & (PLAT_PURGE_RXCLEAR | PLAT_PURGE_RXABORT)) != 0;
  bool out = (flags & (PLAT_PURGE_TXCLEAR | PLAT_PURGE_TXABORT)) != 0;
  // A line drops only what it has not sent yet. A pseudo-terminal has nothing unsent: its
  // output flush would take bytes out of the peer's input, which no line can do.
  if (p->pty) out = false;
  if (!in && !out) return true;
  int r;
  do {
    r = g_sys.tcflush(p->fd, in && out ? TCIOFLUSH : in ? TCIFLUSH : TCOFLUSH);
  } while (r < 0 && errno == EINTR);
  return r == 0 || fail_errno();
}

bool plat_comm_clear_error(plat_comm_t handle, std::uint32_t* errors, plat_comm_status_t* status) {
  port_ref p = find_port(handle);
  if (!p) return false;
  int in = 0;
  int out = 0;
  // FIONREAD: bytes received and not yet read; TIOCOUTQ: bytes written and not yet sent.
  if (retry_ioctl(p->fd, FIONREAD, &in) != 0 || retry_ioctl(p->fd, TIOCOUTQ, &out) != 0) {
    return fail_errno();
  }
  std::uint32_t flags = 0;
  {
    // Line errors come from the UART's counters where the driver keeps them; a flag is raised
    // for each counter that moved since the last call.
    std::lock_guard<std::mutex> lock(p->m);
    serial_icounter_struct now{};
    if (p->have_counters && retry_ioctl(p->fd, TIOCGICOUNT, &now) == 0) {
      if (now.buf_overrun != p->counters.buf_overrun) flags |= PLAT_CE_RXOVER;
      if (now.overrun != p->counters.overrun) flags |= PLAT_CE_OVERRUN;
      if (now.parity != p->counters.parity) flags |= PLAT_CE_RXPARITY;
      if (now.frame != p->counters.frame) flags |= PLAT_CE_FRAME;
      if (now.brk != p->counters.brk) flags |= PLAT_CE_BREAK;
      p->counters = now;
    }
  }
  if (errors != nullptr) *errors = flags;
  if (status != nullptr) {
    status->cbInQue = static_cast<std::uint32_t>(std::max(in, 0));
    status->cbOutQue = static_cast<std::uint32_t>(std::max(out, 0));
  }
  return true;
}

// ---- 6. read and write under the time-out rules ----

namespace {

using steady = std::chrono::steady_clock;

// Waits for the descriptor to become ready up to the deadline (none: no limit); false on
// time-out or failure (errno 0 for a time-out).
bool wait_ready(int fd, short events, bool bounded, steady::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
      if (left <= 0) {
        errno = 0;
        return false;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd pfd{fd, events, 0};
    int r = g_sys.poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

}  // namespace

bool plat_comm_read(plat_comm_t handle, void* buffer, std::uint32_t count, std::uint32_t* got) {
  if (got != nullptr) *got = 0;
  port_ref p = find_port(handle);
  if (!p) return false;
  if (buffer == nullptr && count > 0) return fail(PLAT_ERROR_INVALID_PARAMETER);
  plat_comm_timeouts_t t;
  {
    std::lock_guard<std::mutex> lock(p->m);
    t = p->timeouts;
  }
  auto start = steady::now();
  bool return_at_once = t.ReadIntervalTimeout == PLAT_MAXDWORD &&
                        t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  bool first_byte_only =
      t.ReadIntervalTimeout == PLAT_MAXDWORD && t.ReadTotalTimeoutMultiplier == PLAT_MAXDWORD &&
      t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != PLAT_MAXDWORD;
  bool total_bounded = return_at_once || first_byte_only || t.ReadTotalTimeoutMultiplier != 0 ||
                       t.ReadTotalTimeoutConstant != 0;
  std::uint64_t total_ms = return_at_once    ? 0
                           : first_byte_only ? t.ReadTotalTimeoutConstant
                                             : std::uint64_t{t.ReadTotalTimeoutMultiplier} * count +
                                                   t.ReadTotalTimeoutConstant;
  bool interval_used = !first_byte_only && !return_at_once && t.ReadIntervalTimeout != 0;
  auto total_deadline = start + std::chrono::milliseconds(total_ms);
  auto last_byte = start;

  auto* out = static_cast<unsigned char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    ssize_t n = g_sys.read(p->fd, out + done, count - done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      last_byte = steady::now();
      if (first_byte_only) break;
      continue;
    }
    if (n == 0) break;  // the line hung up: nothing more will come
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (got != nullptr) *got = done;
      return fail_errno();
    }
    if (return_at_once) break;
    bool bounded = total_bounded;
    auto deadline = total_deadline;
    if (interval_used && done > 0) {
      auto interval_deadline = last_byte + std::chrono::milliseconds(t.ReadIntervalTimeout);
      deadline = bounded ? std::min(deadline, interval_deadline) : interval_deadline;
      bounded = true;
    }
    if (!wait_ready(p->fd, POLLIN, bounded, deadline)) {
      if (errno == 0) break;  // time-out: the count tells
      if (got != nullptr) *got = done;
      return fail_errno();
    }
  }
  if (got != nullptr) *got = done;
  return true;
}

bool plat_comm_write(plat_comm_t handle, const void* data, std::uint32_t count,
                     std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  port_ref p = find_port(handle);
  if (!p) return false;
  if (data == nullptr && count > 0) return fail(PLAT_ERROR_INVALID_PARAMETER);
  plat_comm_timeouts_t t;
  {
    std::lock_guard<std::mutex> lock(p->m);
    t = p->timeouts;
  }
  bool bounded = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
  auto deadline = steady::now() +
                  std::chrono::milliseconds(std::uint64_t{t.WriteTotalTimeoutMultiplier} * count +
                                            t.WriteTotalTimeoutConstant);
  const auto* in = static_cast<const unsigned char*>(data);
  std::uint32_t done = 0;
  bool ok = true;
  while (done < count) {
    ssize_t n = g_sys.write(p->fd, in + done, count - done);
    if (n >= 0) {
      done += static_cast<std::uint32_t>(n);
      if (p->sent != nullptr) p->sent->fetch_add(static_cast<std::uint64_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ok = fail_errno();
      break;
    }
    if (!wait_ready(p->fd, POLLOUT, bounded, deadline)) {
      if (errno != 0) ok = fail_errno();
      break;
    }
  }
  if (written != nullptr) *written = done;
  return ok;
}

bool plat_comm_line_settings(const char* device, plat_comm_state_t* state) {
  struct stat st {};
  if (device == nullptr || state == nullptr || stat(device, &st) != 0) {
    return fail(PLAT_ERROR_FILE_NOT_FOUND);
  }
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  auto it = g_lines.find(st.st_rdev);
  if (it == g_lines.end()) return fail(PLAT_ERROR_FILE_NOT_FOUND);
  *state = it->second;
  return true;
}

void plat_comm_line_forget(const char* device) {
  struct stat st {};
  if (device == nullptr || stat(device, &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.erase(st.st_rdev);
  g_line_sent[st.st_rdev] = 0;
}

const std::atomic<std::uint64_t>* plat_comm_line_sent(const char* device) {
  struct stat st {};
  if (device == nullptr || stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  return line_sent(st.st_rdev);
}
