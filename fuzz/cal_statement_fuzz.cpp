// Feeds arbitrary bytes to the calibration reader: as one statement given as text when the
// first byte is even, else as a whole calibration file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/errors.h"

namespace {

const std::string& file_path() {
  static const std::string path = [] {
    char name[] = "/tmp/cal_statement_fuzz_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  msg_callback = msg_none;
  if (size == 0) return 0;
  const bool statement = (data[0] & 1) == 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (statement) {
    // The text ends at its first NUL, as a C text does.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    text.insert(0, "+");
    sb_readCal(1, text.c_str());
  } else {
    FILE* f = std::fopen(file_path().c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    sb_readCal(0, file_path().c_str());
  }
  return 0;
}
