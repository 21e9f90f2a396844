// Configuration lines come from outside: the token parsers must take any bytes along a line
// without fault, keep explanations inside their buffer, and store only values inside the limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the parsers, the rest is the line.
  const std::uint8_t plan = data[0];
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\0'));
  msg_callback = msg_none;

  const char* text = line.c_str();
  for (int i = 0; i < 4; ++i) {
    char error[U_PARSE_ERROR_SIZE];
    switch ((plan >> (2 * i)) & 3) {
      case 0: {
        std::int32_t v;
        if (u_parse_int(text, nullptr, "n", -100, 100, nullptr, error, &v) &&
            (v < -100 || v > 100)) {
          std::abort();
        }
        break;
      }
      case 1: {
        double v;
        if (u_parse_double(text, nullptr, "d", -1.0, 1.0, nullptr, error, &v) &&
            !(v >= -1.0 && v <= 1.0)) {
          std::abort();
        }
        break;
      }
      case 2: {
        char buffer[9];
        if (u_parse_string(text, " \t,", "s", 8, error, buffer) && std::strlen(buffer) > 8) {
          std::abort();
        }
        break;
      }
      default: {
        double v;
        if (u_parse_double(text, nullptr, nullptr, -INFINITY, INFINITY, nullptr, error, &v) &&
            std::isnan(v)) {
          std::abort();
        }
        break;
      }
    }
    if (std::strlen(error) >= sizeof error) std::abort();
    text = nullptr;
  }
  return 0;
}
