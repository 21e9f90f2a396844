// A serial line for the fuzz targets: the platform's serial system-call table pointed at a byte
// buffer, so a port opens without hardware, every byte the library reads comes from the
// fuzzer's input and every byte it writes is kept. The line hangs up when the input is used
// up, so a short input ends a read at once instead of after the port's time-outs.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/serial_port.h"
#include "platform/plat_serial_sys.h"

struct fuzz_serial_line_t {
  std::string input;     // what the peer sends
  std::size_t next = 0;  // the first byte of it not yet read
  std::string sent;      // what the library wrote
  termios tio{};         // the settings last applied to the line
};

inline fuzz_serial_line_t& fuzz_serial_line() {
  static fuzz_serial_line_t line;
  return line;
}

namespace fuzz_serial_detail {

// The descriptor is /dev/null, so the port layer's own fstat and close work on it.
inline int open_line(const char*, int flags) {
  return ::open("/dev/null", flags & (O_RDWR | O_CLOEXEC | O_NONBLOCK));
}

inline ssize_t read_line(int, void* buffer, size_t count) {
  fuzz_serial_line_t& line = fuzz_serial_line();
  std::size_t n = std::min(count, line.input.size() - line.next);
  std::memcpy(buffer, line.input.data() + line.next, n);
  line.next += n;
  return static_cast<ssize_t>(n);  // 0 once the input is used up: the line hung up
}

inline ssize_t write_line(int, const void* data, size_t count) {
  fuzz_serial_line().sent.append(static_cast<const char*>(data), count);
  return static_cast<ssize_t>(count);
}

inline int poll_line(pollfd* fds, nfds_t count, int) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
  return static_cast<int>(count);
}

inline int ioctl_line(int, unsigned long request, void* arg) {
  const fuzz_serial_line_t& line = fuzz_serial_line();
  switch (request) {
    case FIONREAD:
      *static_cast<int*>(arg) = static_cast<int>(line.input.size() - line.next);
      return 0;
    case TIOCOUTQ:  // every byte written has left at once
      *static_cast<int*>(arg) = 0;
      return 0;
    case TIOCMBIS:
    case TIOCMBIC:
      return 0;
    default:  // no UART counters and nothing else a real line would have
      errno = EINVAL;
      return -1;
  }
}

inline int tcgetattr_line(int, termios* tio) {
  *tio = fuzz_serial_line().tio;
  return 0;
}

inline int tcsetattr_line(int, int, const termios* tio) {
  fuzz_serial_line().tio = *tio;
  return 0;
}

// Purging drops nothing: the whole input is the peer's answer to what the library sends.
inline int tcflush_line(int, int) { return 0; }
inline int flock_line(int, int) { return 0; }

}  // namespace fuzz_serial_detail

// Points the system-call table at the line (once per process is enough).
inline void fuzz_serial_install() {
  using namespace fuzz_serial_detail;
  plat_serial_syscalls() = {open_line,  ::close,        read_line,      write_line,   poll_line,
                            ioctl_line, tcgetattr_line, tcsetattr_line, tcflush_line, flock_line};
}

// Opens a port on a fresh line that will send `input`: 9600 baud, 8 bits, raw. Aborts when
// the port does not open, which would be a fault of the port layer itself.
inline sio_port_t fuzz_serial_open(std::string input) {
  fuzz_serial_line_t& line = fuzz_serial_line();
  line.input = std::move(input);
  line.next = 0;
  line.sent.clear();
  line.tio = termios{};
  ::cfmakeraw(&line.tio);
  ::cfsetspeed(&line.tio, B9600);
  sio_port_t port = SIO_CLOSED;
  if (sio_open("/dev/ttyFUZZ0", &port) != NO_ERROR) std::abort();
  return port;
}
