// The system calls of the serial-port layer, gathered in one table so that a test can make a
// single call fail (and restore it) without hardware.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

// The system calls the port layer makes, for tests to replace one entry (and restore it) to
// make a call fail without hardware.
struct plat_serial_syscalls_t {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* data, size_t count);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*tcgetattr)(int fd, termios* tio);
  int (*tcsetattr)(int fd, int when, const termios* tio);
  int (*tcflush)(int fd, int queue);
  int (*flock)(int fd, int operation);
};
plat_serial_syscalls_t& plat_serial_syscalls();
// The table as the process started with it.
const plat_serial_syscalls_t& plat_serial_default_syscalls();
