// Test helper: captures everything written to the standard error stream (the data-file
// routines and the converter print there directly, not through msg_callback).
#pragma once

#include <string>

// While one lives, file descriptor 2 goes to a temporary file; text() gives what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;  // everything written so far

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};
