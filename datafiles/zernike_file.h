// Zernike interferogram files ("! VORNZFR"): the Zernike record, and the reader and writer of
// the header lines, title, data-description line and coefficients.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "datafiles/dat_header.h"

// A Zernike fit: the first n_terms of coef are used. The centre and squared radius of the fit
// are carried by no file; the reader leaves them 0.
struct dat_zernike_t {
  std::int16_t n_terms;  // 3, 4, 9, 16, 25, 36 or 37
  double coef[37];
  std::int16_t center_x;
  std::int16_t center_y;
  std::int32_t radius2;
};

// True for the term counts a Zernike fit may have.
bool dat_zernike_count_valid(int n_terms);

// Reads a Zernike file (narrow or wide path) into the records; the source window is changed
// only by an SRC line.
err_code_t dat_read_zernike(const char* path, dat_header_t* header, dat_zernike_t* zernike,
                            dat_software_t* software, dat_source_t* source);
// Writes a Zernike file, replacing any file of that name as core/file_replace.h says: a failed
// write (ERR_CANT_WRITE_FILE) or a target that cannot be replaced (ERR_CANT_CREATE_FILE) leaves
// the old file as it was. A term count the format does not have gives ERR_INVALID_PARAM and an
// empty file.
err_code_t dat_write_zernike(const char* path, const dat_header_t* header,
                             const dat_zernike_t* zernike, const dat_software_t* software,
                             const dat_source_t* source);
