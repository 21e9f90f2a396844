/*
 * The constructor flushes the stream, then points its descriptor at an unlinked temporary file,
 * keeping a duplicate of the old descriptor for the destructor to restore.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StreamCapture::StreamCapture(int fd) : fd_(fd) {
  flush();
  char name[] = "/tmp/qs-stream-XXXXXX";
  capture_fd_ = ::mkstemp(name);
  if (capture_fd_ < 0) std::abort();
  ::unlink(name);
  saved_fd_ = ::dup(fd_);
  if (saved_fd_ < 0 || ::dup2(capture_fd_, fd_) < 0) std::abort();
}

StreamCapture::~StreamCapture() {
  flush();
  ::dup2(saved_fd_, fd_);
  ::close(saved_fd_);
  ::close(capture_fd_);
}

void StreamCapture::flush() const { std::fflush(fd_ == 1 ? stdout : stderr); }

std::string StreamCapture::text() const {
  flush();
  std::string out;
  char block[4096];
  off_t at = 0;
  ssize_t n;
  // pread takes its own offset, so reading leaves the position used by captured writes alone.
  while ((n = ::pread(capture_fd_, block, sizeof block, at)) > 0) {
    out.append(block, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}
