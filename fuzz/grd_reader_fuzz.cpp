// Feeds arbitrary bytes to the grid file reader: it must never crash, read out of bounds or
// leak the grid it allocates. (Run with -close_fd_mask=2 to keep the reader's line messages
// off the terminal.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/buffers.h"
#include "datafiles/datafiles_int.h"
#include "datafiles/grid_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dat_input_t in;
  // Loaded, not streamed: the reader folds its lines as it reads, as it does for a file.
  if (dat_load_bytes(std::string_view(reinterpret_cast<const char*>(data), size), &in) !=
      NO_ERROR) {
    return 0;
  }
  dat_header_t header;
  dat_software_t software;
  buf_matrix_t grid{};
  dat_read_grid_input(&in, &header, &grid, &software);
  buf_imatrix_free(&grid);
  return 0;
}
