// Grid interferogram files ("! VORNGRD"): a whole surface or wavefront map of integer samples,
// scaled into 16-bit text values by a shift count, with a no-data value for missing points.
// The reader and writer share the header, title and data-description code of the ZFR files.
#pragma once

#include "core/buffers.h"
#include "core/errors.h"
#include "datafiles/dat_header.h"

// Writes a grid file (narrow or wide path), replacing any file of that name as
// core/file_replace.h says: a failed write (ERR_CANT_WRITE_FILE) or a target that cannot be
// replaced (ERR_CANT_CREATE_FILE) leaves the old file as it was. The grid is a 32-bit integer
// matrix; samples at or above BUF_NO_DATA are missing. A grid without a valid sample gives
// ERR_ALL_BAD_DATA and no file is created or touched.
err_code_t dat_write_grid(const char* path, const dat_header_t* header, const buf_matrix_t* grid,
                          const dat_software_t* software);

// Reads a grid file into the records. On success the grid holds newly allocated samples that
// the caller frees with buf_imatrix_free; after a failure in the samples it keeps what was read
// and its block, which the caller frees too. A block the grid held before is not released.
err_code_t dat_read_grid(const char* path, dat_header_t* header, buf_matrix_t* grid,
                         dat_software_t* software);
