// VANT instrument record: the record a VANT system carries beside its system record (its
// `vantInfo`), with the allowed magnifications and the materials list; its creation, reset and
// release, the check of the configured magnifications, and the reader of the materials file.
#pragma once

#include <cstdint>

#include "core/buffers.h"
#include "core/errors.h"

struct sys_info_t;

inline constexpr int VANT_N_MAGS = 4;     // magnifications a VANT system allows
inline constexpr int VANT_MAX_MAGS = 15;  // configured magnifications
inline constexpr int VANT_N_DISPER = 10;
inline constexpr int VANT_N_MATERIALS = 10;  // materials in use by the VANT routines
inline constexpr int VANT_NAME_SIZE = 21;    // 20 characters and a NUL
inline constexpr int VANT_COMMENT_SIZE = 101;

// One entry of the materials list. The list is a zero-filled array that always ends with an
// all-zero entry.
struct vant_material_t {
  std::int16_t index;  // number in file order; -1 for an entry carrying only a comment line
  char name[VANT_NAME_SIZE];
  double n;
  double k;
  double pcor;
  double disper[VANT_N_MAGS];  // per allowed magnification; HUGE_VAL when not given
  char comment[VANT_COMMENT_SIZE];
};

struct vant_mag_table_t {
  double mag[VANT_N_MAGS];     // 0.8, 1.0, 1.7, 4.0
  vant_material_t* materials;  // list of the last successful materials-file read, or null
};

struct vant_point_t {
  float x;
  float y;
};

struct vant_info_t {
  char* materialsFile;  // materials file name, replaced by its resolved path at power-on
  vant_mag_table_t* magTable;
  std::int32_t regionCount;  // regions of the region image
  buf_matrix_t regionImage;  // 16-bit region numbers
  buf_mask_t regionMask;
  double workPos[2];
  double dmiScale;
  double imageRot;
  double sys[4];
  double zeroPtPos[2];
  double disper[VANT_MAX_MAGS][VANT_N_DISPER];  // per configured magnification
  double avgK0[VANT_MAX_MAGS][VANT_N_DISPER];
  vant_point_t dmiCenter[VANT_MAX_MAGS];
  vant_point_t tiltCenter[VANT_MAX_MAGS];
  std::int64_t zeroGagePer;  // seconds
  std::int64_t tempPer;      // seconds
  double temperature;
  std::int32_t magIndex[VANT_MAX_MAGS];  // entry of magTable per magnification, -1 none

  // Working state of the VANT routines, reset at each power-on.
  std::uint8_t magState;
  double workA[VANT_MAX_MAGS];
  double workB[VANT_MAX_MAGS];
  std::int32_t workCount[VANT_MAX_MAGS];
  double sumA[VANT_MAX_MAGS];
  double sumB[VANT_MAX_MAGS];
  std::uint8_t magFlag[VANT_MAX_MAGS];
  char matName[VANT_N_MATERIALS][VANT_NAME_SIZE];
  double valA[VANT_N_MATERIALS];
  double valB[VANT_N_MATERIALS];
  double valC[VANT_N_MATERIALS];
  double valD[VANT_N_MATERIALS];
  std::uint8_t flagA[VANT_N_MATERIALS];
  std::uint8_t flagB[VANT_N_MATERIALS];
  double workVals[6];

  // Measurement log.
  char* logFile;
  std::int32_t logLimit;  // size at which the log is cut
  std::int32_t logKeep;   // bytes kept when it is cut
};

// Creates `vantInfo` with its creation values unless it exists. 0, ERR_INVALID_PARAM without a
// record, ERR_NO_MEM (nothing created).
err_code_t vant_alloc_info(sys_info_t* sip);
// Releases `vantInfo` with everything it owns and clears the field; nothing when absent.
void vant_free_info(sys_info_t* sip);
// Puts the working state of the VANT routines back to its creation values.
void vant_reset_mag_state(vant_info_t* vi);
// Sets the four allowed magnifications. Returns 0.
int vant_init_mag_table(vant_mag_table_t* t);

// Sets `magIndex` for each of the first magCount nominal magnifications: the allowed
// magnification within 0.001 of it. ERR_SYS_INFO_NOT_AVAIL, ERR_VANT_NO_VANT_INFO,
// ERR_VANT_INVALID_MAGNIFICATION (printed).
err_code_t vant_check_magnifications(sys_info_t* sip, vant_info_t* vi);

// Materials file.

inline constexpr int VANT_MATLS_LINE_MAX = 200;  // characters of a line without its line end
inline constexpr int VANT_MATLS_FORMAT = 1;      // the only file format
inline constexpr const char* VANT_MATLS_TITLE = "Quorvent VANT Materials File";

// Builds the description of the file's line format printed for a file without an acceptable
// material, once per process. 0 or ERR_NO_MEM.
err_code_t vant_build_matls_format();
// The description, or null before it was built.
const char* vant_matls_format();

// Reads a materials file. On success the new list (through u_calloc_fn) replaces *list, whose
// old list is released; on failure *list is unchanged. ERR_INVALID_PARAM, ERR_CANT_OPEN_FILE,
// ERR_VANT_CORRUPT_MATLS_FILE, ERR_NO_MEM; every fault is printed.
err_code_t vant_read_matls_file(const char* path, vant_material_t** list);
