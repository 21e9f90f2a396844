// Feeds arbitrary bytes to the coordinate-pair file reader, then looks up points in what it
// read: nothing may crash or read past the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/buffers.h"
#include "core/errors.h"
#include "fuzz/fuzz_files.h"
#include "motion/mc_coord_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  msg_callback = msg_none;
  const std::string path = fuzz_write_input("coords.txt", data, size);
  mc_coord_table_t table{};
  if (mc_read_coord_file(path.c_str(), &table) == 0) {
    const auto* p = static_cast<const mc_coord_pair_t*>(table.data);
    const double lo = p[0].x;
    const double hi = p[table.size - 1].x;
    double y = 0;
    for (int i = 0; i <= 16; ++i) mc_coord_table_lookup(&table, lo + (hi - lo) * i / 16, &y);
  }
  buf_vec8_free(&table);
  return 0;
}
