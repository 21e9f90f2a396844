// Reads a grid file with the library's reader: one side of the whole-process comparison.
#include <cstdio>

#include "core/buffers.h"
#include "datafiles/grid_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dat_header_t header{};
  dat_software_t software{};
  buf_matrix_t grid{};
  const err_code_t result = dat_read_grid(argv[1], &header, &grid, &software);
  buf_imatrix_free(&grid);
  return result == NO_ERROR ? 0 : 1;
}
