/*
 * Builds a cross-process lock from flock on a per-user file. Opening creates and checks the file,
 * acquiring polls flock without blocking and sleeps on the platform clock between tries, and
 * closing releases first. The handle carries the descriptor and a plain held flag with no mutex,
 * so threads sharing one handle must synchronise themselves.
 */
#include "platform/plat_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/plat_clock.h"
#include "platform/plat_error.h"
#include "platform/plat_event.h"

// Owns fd. flock belongs to the open file, not the process, so two handles on one name compete
// even within one process.
struct plat_lock {
  int fd;
  bool held;
};

namespace {

// How often a contended lock is tried again; the wait itself is measured on the platform
// clock, so virtual time runs through it at once.
constexpr std::int64_t kRetryNs = 10'000'000;

}  // namespace

std::string plat_lock_path(const char* name) {
  if (name == nullptr || name[0] == '\0') return std::string();
  std::string base = name;
  // The name becomes a file name, so it must not lead out of the chosen folder.
  if (base.find('/') != std::string::npos || base == "." || base == "..") return std::string();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string path = runtime;
    if (path.back() != '/') path.push_back('/');
    return path + base + ".lock";
  }
  // /tmp is shared by all users, so the uid keeps their lock files apart.
  return "/tmp/" + base + "-" + std::to_string(::getuid()) + ".lock";
}

plat_lock_t plat_lock_open(const char* name) {
  std::string path = plat_lock_path(name);
  if (path.empty()) {
    plat_set_last_error(PLAT_ERROR_INVALID_NAME);
    return nullptr;
  }
  int fd;
  do {
    // O_NOFOLLOW: in a shared folder such as /tmp another user could plant a link here.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    plat_set_last_error_from_errno(errno);
    return nullptr;
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one that will be
  // locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  plat_lock_t lock = new (std::nothrow) plat_lock{fd, false};
  if (lock == nullptr) {
    ::close(fd);
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return lock;
}

bool plat_lock_acquire(plat_lock_t lock, std::int64_t timeout_ns) {
  if (lock == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  // Acquires are not counted: one release gives the lock up however often it was taken.
  if (lock->held) return true;
  // Negative time-outs count as zero; for PLAT_WAIT_FOREVER the deadline is never consulted.
  const std::int64_t deadline = plat_monotonic_ns() + (timeout_ns < 0 ? 0 : timeout_ns);
  for (;;) {
    // Tried before the time is looked at, so a time-out of 0 still gets one attempt. A blocking
    // flock would wait in real time and ignore the virtual clock.
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
      lock->held = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      plat_set_last_error_from_errno(errno);
      return false;
    }
    std::int64_t left = deadline - plat_monotonic_ns();
    if (timeout_ns != PLAT_WAIT_FOREVER && left <= 0) {
      plat_set_last_error(PLAT_WAIT_TIMEOUT);
      return false;
    }
    std::int64_t step = kRetryNs;
    // Shortens the last sleep to end at the deadline: 25 ms sleeps 10, 10 and 5, then tries a
    // fourth and last time.
    if (timeout_ns != PLAT_WAIT_FOREVER && left < step) step = left;
    plat_sleep_ns(step);
  }
}

void plat_lock_release(plat_lock_t lock) {
  if (lock == nullptr || !lock->held) return;
  ::flock(lock->fd, LOCK_UN);
  lock->held = false;
}

bool plat_lock_held(plat_lock_t lock) { return lock != nullptr && lock->held; }

void plat_lock_close(plat_lock_t lock) {
  if (lock == nullptr) return;
  // Unlocks explicitly because closing alone would keep the lock while a forked child still has
  // the descriptor.
  plat_lock_release(lock);
  ::close(lock->fd);
  delete lock;
}
