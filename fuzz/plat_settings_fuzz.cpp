// Settings files come from outside: any bytes must parse without fault, and a value read
// back must fit the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_files.h"
#include "platform/plat_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = fuzz_write_input("settings.ini", data, size);
  // Ask for the section and key the input itself names, so lookups can succeed.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string section, key;
  std::size_t open = text.find('[');
  std::size_t close = text.find(']', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    section = text.substr(open + 1, close - open - 1);
    std::size_t eq = text.find('=', close);
    std::size_t line = text.rfind('\n', eq);
    if (eq != std::string::npos && line != std::string::npos && line > close) {
      key = text.substr(line + 1, eq - line - 1);
    }
  }
  char buf[16];
  std::size_t n = plat_settings_get_string(section.c_str(), key.c_str(), "default value", buf,
                                           sizeof buf, file.c_str());
  if (n >= sizeof buf || std::strlen(buf) != n) std::abort();
  (void)plat_settings_get_int(section.c_str(), key.c_str(), 7, file.c_str());
  return 0;
}
