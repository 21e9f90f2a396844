// Test helper: captures everything written to the standard error stream (the data-file
// routines and the converter print there directly, not through msg_callback), or to the
// standard output stream (the Tarn register layer prints there).
#pragma once

#include <string>

// While one lives, file descriptor fd (1 or 2) goes to a temporary file; text() gives what was
// written.
class StreamCapture {
 public:
  explicit StreamCapture(int fd);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string text() const;  // everything written so far

 private:
  void flush() const;

  int fd_;
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(2) {}
};

class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(1) {}
};
