#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/qs-stderr-XXXXXX";
  capture_fd_ = ::mkstemp(name);
  if (capture_fd_ < 0) std::abort();
  ::unlink(name);
  saved_fd_ = ::dup(2);
  if (saved_fd_ < 0 || ::dup2(capture_fd_, 2) < 0) std::abort();
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
  ::close(capture_fd_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char block[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(capture_fd_, block, sizeof block, at)) > 0) {
    out.append(block, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}
