// The converter's output, the spreadsheet-vector file: an 81-byte title record and twelve
// vectors of 100 little-endian doubles, one of them filled from a Zernike fit. Also the
// converter's usage text.
#pragma once

#include <cstddef>

#include "core/errors.h"
#include "datafiles/dat_header.h"
#include "datafiles/zernike_file.h"

constexpr std::size_t VEC_TITLE_BYTES = 81;
constexpr std::size_t VEC_VECTORS = 12;
constexpr std::size_t VEC_CELLS = 100;
constexpr std::size_t VEC_FILE_BYTES = VEC_TITLE_BYTES + VEC_VECTORS * VEC_CELLS * 8;  // 9681

// The vector number of a lower-case letter: a-f are 0 to 5, u-z 6 to 11; -1 for any other.
int vec_vector_number(char letter);

// Writes the usage text on standard error.
void print_usage();

// Writes the spreadsheet-vector file (narrow or wide path) for a lower-case vector letter
// (a-f or u-z). The file appears, replacing any file of that name, only once all of it was
// written, as core/file_replace.h says: a failure leaves an existing file as it was, a link is
// followed, a write-protected target is refused (ERR_CANT_CREATE_FILE) and a device or a pipe
// is written into (a pipe without a reader: ERR_CANT_CREATE_FILE at once).
err_code_t write_vector_file(const char* path, const dat_header_t* header,
                             const dat_zernike_t* zernike, const dat_source_t* source,
                             char letter);
