// Feeds arbitrary bytes to the TOVEN card's configuration file reader and dumps what it read:
// neither may crash, read or write out of bounds, or write past the error text's capacity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "fuzz/fuzz_files.h"
#include "motion/position/pi_toven.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    msg_callback = msg_none;
    return true;
  }();
  (void)ready;

  const std::string path = fuzz_write_input("toven.cfg", data, size);
  toven_config_t record{};
  char text[TOVEN_ERROR_TEXT_SIZE];
  std::memset(text, 'x', sizeof text);
  const err_code_t err = toven_read_config_file(path.c_str(), &record, text);
  if (err != NO_ERROR && std::memchr(text, '\0', sizeof text) == nullptr) __builtin_trap();
  if (err == NO_ERROR && text[0] != '\0') __builtin_trap();
  char dump[TOVEN_TEXT_SIZE];
  toven_format_config(&record, dump);
  if (std::strlen(dump) >= sizeof dump) __builtin_trap();
  return 0;
}
