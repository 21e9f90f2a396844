// Encoded zoom: the settings of the encoded zoom motor of the ND-wheel CAN systems and its
// magnification calibration (the system record's `lorrEncZoom`), and their creation and release.
#pragma once

#include <cstdint>

#include "core/buffers.h"
#include "core/errors.h"

struct sys_info_t;

inline constexpr int LORR_ENC_ZOOM_MAX_MAGS = 15;
inline constexpr const char* LORR_ENC_ZOOM_CAL_DEFAULT = "LORR\\ZoomCal.txt";

// One calibration pair: encoder position and the magnification it gives.
struct lorr_enc_zoom_cal_t {
  double position;
  float magnification;
};

struct lorr_enc_zoom_t {
  std::int32_t config;      // bit 0: encoded zoom enabled
  std::int32_t progLim[2];  // program limits, kept for the host
  std::int32_t wandLim[2];  // written to the node as its soft limits
  std::int32_t backlash;
  double stdMags[LORR_ENC_ZOOM_MAX_MAGS];  // standard magnifications
  std::int32_t nStdMags;
  char* calFile;          // calibration file as written; null means the default
  char* calPath;          // resolved path of the file last loaded
  std::int64_t calMtime;  // modification and change times of that file, in ns
  std::int64_t calCtime;
  buf_vector_t calTable;  // lorr_enc_zoom_cal_t pairs of the loaded calibration
};

// Creates `lorrEncZoom` zero-filled unless it exists. 0, ERR_INVALID_PARAM without a record,
// ERR_NO_MEM.
err_code_t lorr_enc_zoom_alloc(sys_info_t* sip);
// Releases the calibration table, both paths and the record, and clears the field.
void lorr_enc_zoom_free(sys_info_t* sip);
// True when the record exists and its configuration enables the encoded zoom (bit 0).
bool lorr_enc_zoom_enabled(const sys_info_t* sip);
