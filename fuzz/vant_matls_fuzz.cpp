// Feeds arbitrary bytes to the VANT materials file reader as the content of the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/vant.h"
#include "core/errors.h"
#include "core/hooks.h"

namespace {

const std::string& file_path() {
  static const std::string path = [] {
    char name[] = "/tmp/vant_matls_fuzz_XXXXXX";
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
  FILE* f = std::fopen(file_path().c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  vant_material_t* list = nullptr;
  if (vant_read_matls_file(file_path().c_str(), &list) == 0) {
    // Every accepted list ends with an all-zero entry and holds bounded texts.
    std::size_t n = 0;
    const vant_material_t zero{};
    while (std::memcmp(&list[n], &zero, sizeof zero) != 0) {
      if (std::strlen(list[n].name) >= sizeof list[n].name ||
          std::strlen(list[n].comment) >= sizeof list[n].comment) {
        std::abort();
      }
      ++n;
    }
  }
  u_free_fn(list);
  return 0;
}
