// Ramp configuration file: the text file listing the scan ramps a system offers. Holds the
// entry record, the reader and the writers, the check of an entry against its ramp data file,
// and the derivation (with resampling) of a ramp from another.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct rr_ramp_info_t;  // instrument/ramps/ramp_sets.h
struct sys_info_t;      // calibration/sys_info.h

inline constexpr int RR_CFG_NAME_MAX = 80;      // characters of a file name
inline constexpr int RR_CFG_LINE_MAX = 200;     // characters of a line, line end included
inline constexpr int RR_CFG_MAX_ERRORS = 20;    // bad lines tolerated in one file
inline constexpr int RR_CFG_MAX_ENTRIES = 254;  // entries rr_save_ramp_cfg writes

// One configuration entry. The reals are floats because they are compared exactly with the
// floats of a ramp file header.
struct rr_ramp_spec_t {
  std::int32_t rampType;               // 0 SWLI, 1 PMI, 17 BTW
  std::int32_t wavelenIndex;           // 1 to 4 for BTW1 to BTW4, else 0
  char fileName[RR_CFG_NAME_MAX + 1];  // ramp data file, "+" for a derived ramp
  float scanLen;                       // um
  float cameraRate;                    // Hz
  std::int32_t cameraInterlace;        // 0 or 1
  std::int32_t grabSkip;               // 0 to 99
  float fringesPerFrame;
  float rampSlope;  // nm per frame
  float objMag;
  float scanCal;
  std::int32_t hide;  // 1 hides the ramp from the user
};

// Reads and checks a configuration file. On success *specs_out is a new array from the
// allocator hooks (the caller frees it with u_free_fn) and *count_out its length. *specs_out
// must be null on entry.
err_code_t rr_read_ramp_cfg(const char* path, rr_ramp_spec_t** specs_out, int* count_out);

// Writes `count` entries in the file's own layout, replacing the file as core/file_replace.h
// says: ERR_CANT_OPEN_FILE when it cannot be made or put in place, ERR_CANT_WRITE_FILE for a
// failed write; either way an old file stays as it was.
err_code_t rr_write_ramp_cfg(const char* path, const rr_ramp_spec_t* specs, int count);

// Writes the configuration of the system's current ramp data sets.
err_code_t rr_save_ramp_cfg(sys_info_t* si, const char* path);

// Checks an entry against the header of the ramp data file loaded for it; ERR_INVALID_PARAM
// with one message for the first value that does not match.
err_code_t rr_check_ramp_cfg(const rr_ramp_spec_t* spec, const rr_ramp_info_t* data_set);

// Fills `derived` (which must have no samples) from the SWLI data set `base` for the values
// of `spec`, resampling when the scan is shorter. On failure `derived` may hold samples that
// the caller frees.
err_code_t rr_derive_ramp(const rr_ramp_info_t* base, rr_ramp_info_t* derived,
                          const rr_ramp_spec_t* spec);
