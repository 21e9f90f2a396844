// Files for the fuzz targets whose readers take a path: one private folder per run below the
// system temporary folder ($TMPDIR), removed with everything in it when the run ends, so a run
// leaves nothing behind however many inputs it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/msg_capture.h"

// The run's folder, made at the first use.
inline const TempDir& fuzz_dir() {
  static const TempDir dir;
  return dir;
}

// The path of `name` in the run's folder (nothing is written).
inline std::string fuzz_path(const char* name) { return (fuzz_dir() / name).string(); }

// Writes the input as the whole content of `name` in the run's folder; answers its path.
inline std::string fuzz_write_input(const char* name, const std::uint8_t* data, std::size_t size) {
  return fuzz_dir().write(name, std::string(reinterpret_cast<const char*>(data), size)).string();
}
