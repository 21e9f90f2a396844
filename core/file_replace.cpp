// Divisions: failures, the target (links, folder, umask), beginning (temporary file or a device
// written directly), writing, committing and giving up.
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// ---- Failures ------------------------------------------------------------------------------

// Records the first failure only: later steps fail because of it and would hide its cause.
bool fail(u_replace_t* r, u_replace_step_t step, int error) {
  if (r->failed == U_REPLACE_OK) {
    r->failed = step;
    r->error = error != 0 ? error : EIO;
  }
  return false;
}

void remove_temp(u_replace_t* r) {
  if (r->temp_made) ::unlink(r->temp.c_str());
  r->temp_made = false;
}

// ---- The target ----------------------------------------------------------------------------

// Follows a chain of symbolic links to the path that is not one, which need not exist. False
// with errno set when the chain cannot be read or does not end.
bool follow_links(std::string* path) {
  // The kernel gives up on one lookup after as many links.
  constexpr int kMaxLinks = 40;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    // A missing file is a new one; any other failure stops here.
    if (::lstat(path->c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(*path, ec);
    if (ec) {
      errno = ec.value();
      return false;
    }
    // A relative link is relative to the folder that holds it.
    if (next.is_relative()) next = std::filesystem::path(*path).parent_path() / next;
    *path = next.string();
  }
  errno = ELOOP;
  return false;
}

// The name of `name` in the folder of `path`, so that the rename stays on one file system.
std::string beside(const std::string& path, const char* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string("./") + name;
  return path.substr(0, slash + 1) + name;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The process's file-creation mask, read without changing it (umask() would change it, for a
// moment, for every thread).
mode_t current_umask() {
  constexpr mode_t kUsual = 022;
  std::unique_ptr<FILE, FileCloser> status(std::fopen("/proc/self/status", "re"));
  if (!status) return kUsual;
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) != 0) continue;
    const char* p = line + 6;
    while (*p == ' ' || *p == '\t') ++p;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p, p + std::strlen(p), value, 8);
    (void)end;
    return ec == std::errc{} ? static_cast<mode_t>(value & 0777) : kUsual;
  }
  return kUsual;
}

// ---- Beginning -----------------------------------------------------------------------------

// A device, FIFO or socket takes the bytes itself.
bool open_direct(u_replace_t* r) {
  r->direct = true;
  int fd;
  // Without O_NONBLOCK, opening a FIFO that has no reader would wait for one; with it the open
  // fails at once (ENXIO). The writes then block as usual.
  do {
    fd = ::open(r->target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(r, U_REPLACE_OPEN, errno);
  r->fd = fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    u_replace_abandon(r);
    return fail(r, U_REPLACE_OPEN, err);
  }
  return true;
}

}  // namespace

u_replace_t::~u_replace_t() { u_replace_abandon(this); }

bool u_replace_begin(u_replace_t* r, const char* path, const char* prefix, mode_t new_mode) {
  std::string target;
  if (path == nullptr || prefix == nullptr || !u_wide_path_native(path, &target) ||
      target.empty()) {
    return fail(r, U_REPLACE_OPEN, EINVAL);
  }
  if (!follow_links(&target)) return fail(r, U_REPLACE_OPEN, errno);
  r->target = target;

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A directory goes the way of a file, so that the rename refuses it with the writer's
  // message for a target that cannot be replaced.
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return open_direct(r);

  const std::string pattern = beside(target, prefix) + "XXXXXX";
  r->temp = pattern;
  const int fd = ::mkostemp(r->temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    r->temp = pattern;  // what was tried, for the message
    return fail(r, U_REPLACE_OPEN, err);
  }
  r->fd = fd;
  r->temp_made = true;
  // mkostemp makes the file for its owner alone; it takes the mode the target has, or that of
  // a file newly created.
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777)
                                                    : (new_mode & ~current_umask() & 07777);
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    u_replace_abandon(r);
    return fail(r, U_REPLACE_OPEN, err);
  }
  return true;
}

bool u_replace_set_mode(u_replace_t* r, mode_t mode) {
  if (r->failed != U_REPLACE_OK) return false;
  if (r->direct) return true;
  if (::fchmod(r->fd, mode & 07777) != 0) {
    const int err = errno;
    u_replace_abandon(r);
    return fail(r, U_REPLACE_OPEN, err);
  }
  return true;
}

// ---- Writing -------------------------------------------------------------------------------

FILE* u_replace_stream(u_replace_t* r) {
  if (r->failed != U_REPLACE_OK || r->fd < 0) return nullptr;
  if (r->stream == nullptr) {
    r->stream = ::fdopen(r->fd, "w");
    if (r->stream == nullptr) fail(r, U_REPLACE_WRITE, errno);
  }
  return r->stream;
}

bool u_replace_write(u_replace_t* r, const void* data, std::size_t size) {
  if (r->failed != U_REPLACE_OK) return false;
  if (r->fd < 0) return fail(r, U_REPLACE_WRITE, EBADF);
  // Text the stream still holds comes before the block.
  if (r->stream != nullptr && std::fflush(r->stream) != 0) return fail(r, U_REPLACE_WRITE, errno);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(r->fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(r, U_REPLACE_WRITE, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    r->unflushed += static_cast<std::size_t>(n);
  }
  // The commit's fsync would wait for every byte at once: a large file starts going to the disk
  // while the writer formats the rest. Pages already on their way are left alone.
  constexpr std::size_t kFlushStep = std::size_t{4} << 20;
  if (!r->direct && r->unflushed >= kFlushStep) {
    (void)::sync_file_range(r->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    r->unflushed = 0;
  }
  return true;
}

// ---- Committing and giving up --------------------------------------------------------------

bool u_replace_commit(u_replace_t* r) {
  if (r->failed == U_REPLACE_OK && r->fd < 0) fail(r, U_REPLACE_WRITE, EBADF);
  if (r->failed == U_REPLACE_OK && r->stream != nullptr) {
    // A failed fprintf leaves only the stream's error flag behind.
    errno = 0;
    if (std::fflush(r->stream) != 0 || std::ferror(r->stream)) fail(r, U_REPLACE_WRITE, errno);
  }
  if (r->failed == U_REPLACE_OK && !r->direct) {
    int rc;
    do {
      rc = ::fsync(r->fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fail(r, U_REPLACE_WRITE, errno);
  }
  if (r->fd >= 0) {
    // close is not retried: the descriptor is gone either way.
    const int closed = r->stream != nullptr ? std::fclose(r->stream) : ::close(r->fd);
    const int err = errno;
    r->stream = nullptr;
    r->fd = -1;
    if (closed != 0) fail(r, U_REPLACE_WRITE, err);
  }
  if (r->failed != U_REPLACE_OK) {
    remove_temp(r);
    return false;
  }
  if (r->direct) return true;

  // The target's protection is decided now, just before it is replaced: a file this process
  // may not open for writing is not replaced either.
  if (::faccessat(AT_FDCWD, r->target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    fail(r, U_REPLACE_PLACE, errno);
  } else if (::rename(r->temp.c_str(), r->target.c_str()) != 0) {
    fail(r, U_REPLACE_PLACE, errno);
  } else {
    r->temp_made = false;  // it is the target now
    return true;
  }
  if (r->keep_unplaced) {
    r->temp_made = false;  // the writer's now
  } else {
    remove_temp(r);
  }
  return false;
}

void u_replace_abandon(u_replace_t* r) {
  if (r->stream != nullptr) {
    std::fclose(r->stream);
  } else if (r->fd >= 0) {
    ::close(r->fd);
  }
  r->stream = nullptr;
  r->fd = -1;
  remove_temp(r);
}

err_code_t u_replace_error(const u_replace_t* r, err_code_t create_code, err_code_t write_code) {
  switch (r->failed) {
    case U_REPLACE_OK:
      return NO_ERROR;
    case U_REPLACE_WRITE:
      return write_code;
    case U_REPLACE_OPEN:
    case U_REPLACE_PLACE:
      break;
  }
  return create_code;
}
