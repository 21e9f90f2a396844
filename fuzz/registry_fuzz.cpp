// The simulated registry file is read from outside: any bytes must parse without fault, and
// a value read back must fit the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/os_helpers.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = fuzz_path("registry.txt");
  static const int named = ::setenv("QS_REGISTRY_FILE", file.c_str(), 1);
  if (named != 0) std::abort();
  fuzz_write_input("registry.txt", data, size);
  // Ask for the key and value names the input itself mentions, so lookups can succeed.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string first_line = text.substr(0, text.find('\n'));
  std::size_t eq = first_line.find('=');
  std::string path = first_line.substr(0, eq);
  std::size_t root_end = path.find('\\');
  std::size_t value_at = path.rfind('\\');
  std::string subkey, value;
  if (root_end != std::string::npos && value_at > root_end) {
    subkey = path.substr(root_end + 1, value_at - root_end - 1);
    value = path.substr(value_at + 1);
  }
  char buf[64];
  for (u_reg_root_t root : {U_HKEY_LOCAL_MACHINE, U_HKEY_CURRENT_USER}) {
    if (u_reg_read_string(root, subkey.c_str(), value.c_str(), buf, sizeof buf) == 0 &&
        std::strlen(buf) >= sizeof buf) {
      std::abort();
    }
  }
  return 0;
}
