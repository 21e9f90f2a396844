// Feeds arbitrary bytes to the VANT materials file reader as the content of the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/vant.h"
#include "core/errors.h"
#include "core/hooks.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  msg_callback = msg_none;
  const std::string path = fuzz_write_input("VantMaterials.txt", data, size);

  vant_material_t* list = nullptr;
  if (vant_read_matls_file(path.c_str(), &list) == 0) {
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
