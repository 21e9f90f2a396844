// Encoded zoom: the settings of the encoded zoom motor of the ND-wheel CAN systems and its
// magnification calibration (the system record's `lorrEncZoom`), their creation and release, the
// node's set-up at power-on (firmware, motion mode, soft limits, backlash) and the calibration
// file's reader.
#pragma once

#include <cstddef>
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

// Limits of the calibration file.
inline constexpr int LORR_ENC_ZOOM_CAL_MAX_PAIRS = 100;
inline constexpr int LORR_ENC_ZOOM_CAL_MIN_PAIRS = 2;
inline constexpr double LORR_ENC_ZOOM_CAL_MIN_MAG = 0.5;
inline constexpr double LORR_ENC_ZOOM_CAL_MAX_MAG = 6.0;
// Oldest node firmware that has the encoded-zoom objects.
inline constexpr int LORR_ENC_ZOOM_FW_MAJOR = 4;
inline constexpr int LORR_ENC_ZOOM_FW_MINOR = 3;

// Creates `lorrEncZoom` zero-filled unless it exists. 0, ERR_INVALID_PARAM without a record,
// ERR_NO_MEM.
err_code_t lorr_enc_zoom_alloc(sys_info_t* sip);
// Releases the calibration table, both paths and the record, and clears the field.
void lorr_enc_zoom_free(sys_info_t* sip);
// True when the record exists and its configuration enables the encoded zoom (bit 0).
bool lorr_enc_zoom_enabled(const sys_info_t* sip);

// ---- The node (CAN_NODE_ID_FOCUS_NDW); every SDO failure is ERR_CAN_SDO_ENC_ZOOM_ERROR -------

// Soft limits: object 0x607D sub 1 = low, then sub 2 = high (4 bytes each).
err_code_t lorr_enc_zoom_set_soft_limits(std::int32_t low, std::int32_t high);
// Motion mode 3 (object 0x2002, 1 byte), then the soft limits from the wand limits.
err_code_t lorr_enc_zoom_set_motion_mode(sys_info_t* sysInfo);
// The node's firmware version: the read's error unchanged; below 4.3 reported and
// ERR_LORR_ENC_ZOOM_FIRMWARE_VERSION_OLD.
err_code_t lorr_enc_zoom_check_firmware(sys_info_t* sysInfo);
// The power-on set-up: nothing (0) unless the encoded zoom is enabled; else the firmware check,
// motion mode and soft limits, the backlash (object 0x2019, 4 bytes), then the calibration
// file, a missing one counting as success.
err_code_t lorr_enc_zoom_set_backlash(sys_info_t* sysInfo);

// ---- The calibration file -------------------------------------------------------------------
// errText, when not null, receives the explanation of a failure (empty on success), cut to
// errTextSize bytes with its terminator.

// Loads the record's calibration table: skipped while the file last loaded keeps its
// modification and change times; else the file last loaded, or calFile (the default when
// null) found by u_find_file. ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE when it is not found or
// cannot be opened, ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE, ERR_NO_MEM; any failure empties the
// table and forgets the resolved path.
err_code_t lorr_enc_zoom_load_cal(lorr_enc_zoom_t* encZoom, char* errText, std::size_t errTextSize);
// Parses one file (a heading line, then one "position magnification" pair a line) into table,
// sized to the pairs; on failure the table is left as it was.
err_code_t lorr_enc_zoom_read_cal(const char* path, buf_vector_t* table, char* errText,
                                  std::size_t errTextSize);
