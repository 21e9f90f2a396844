// PIFOC support: the record of a system's piezo focus drive, with its working levels and the
// time-on model that corrects its gain.
#pragma once

#include <cstdint>

#include "core/errors.h"

// The PIFOC record (the system record's `pifoc`), allocated zeroed by the calibration reader.
struct pifoc_info_t {
  std::int32_t id;           // PIFOC number: info and log file suffix, matched by ramp files
  std::int32_t scannerType;  // 0 none, 1 and 2 the two digital scanners
  std::int32_t levelKind;    // level in use: 0 none, 1 the b level, 2 the u level
  std::int32_t curLevel;     // level last written to the board
  std::int32_t bLevel;       // working level
  std::int32_t uLevel;       // level of the first 'u' ramp after the working one
  double lastLevelTime;      // seconds, when a level was last written
  std::int32_t state;        // 1 at or above the working level, -1 otherwise
  std::uint8_t staticMode;   // 1: no time model
  double beta;               // slope of the time-gain model
  double gain;               // base gain of the time-gain model
  std::int64_t te;           // effective time on, seconds
  std::int64_t t1;           // time of the last `te` update, seconds
  std::int32_t leakage;      // leakage in ADC counts
  std::uint8_t cooked;       // the start-up cook has run
};

inline constexpr double PIFOC_BETA_DEFAULT = 0.0144;
inline constexpr double PIFOC_GAIN_DEFAULT = 0.928655;

struct sys_info_t;

// Size limit of the diagnostic log in bytes: 0 switches the log off, below 0 it grows without
// limit. A log that reaches the limit is cut to its last half. Set by the host.
extern long pifoc_log_limit;

// Appends text to the diagnostic log of the record's PIFOC, "<config dir>/ramps/pifoclog.<id>"
// ("./pifoclog.<id>" without a configuration directory); a null text writes the log's header
// and reports the file and its limit. With the log switched off nothing is written (a null
// text says so).
// ERR_INVALID_PARAM without a PIFOC record; a failed append is reported and returned.
err_code_t brant_log_pifoc_diagnostic(sys_info_t* si, const char* text);
