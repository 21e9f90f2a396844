// Test helpers: capture of everything the library prints through msg_callback, and a
// temporary directory removed at the end of the test.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.h"

// While one lives, msg_callback appends to a buffer instead of printing. Safe for messages from
// any thread.
class MsgCapture {
 public:
  MsgCapture();
  ~MsgCapture();
  MsgCapture(const MsgCapture&) = delete;
  MsgCapture& operator=(const MsgCapture&) = delete;

  std::string text() const;  // everything captured so far
  std::string take();        // the same, and the buffer is emptied
  void clear();

 private:
  msg_callback_t previous_;
};

// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a file (bytes as given) below the directory and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or an empty text when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);
