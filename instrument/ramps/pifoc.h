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

// Optional host callback of the long PIFOC runs (cook, cook cycles): the seconds still to go.
using pifoc_progress_fn = void (*)(void* user, int seconds_left);

// Host settings, read by the start-up: run the cook (1) and the compensation deglitch (1).
extern int pifoc_cook_enabled;
extern int pifoc_deglitch_enabled;

// Size limit of the diagnostic log in bytes: 0 switches the log off, below 0 it grows without
// limit. A log that reaches the limit is cut to its last half. Set by the host.
extern long pifoc_log_limit;

// Appends text to the diagnostic log of the record's PIFOC, "<config dir>/ramps/pifoclog.<id>"
// ("./pifoclog.<id>" without a configuration directory); a null text writes the log's header
// and reports the file and its limit. With the log switched off nothing is written (a null
// text says so).
// ERR_INVALID_PARAM without a PIFOC record; a failed append is reported and returned.
err_code_t brant_log_pifoc_diagnostic(sys_info_t* si, const char* text);

// Every routine refuses a CAN board with ERR_WRONG_INSTR_BOARD, and one that needs the PIFOC
// record answers ERR_INVALID_PARAM without it, sending nothing (the leakage update and the
// time gain have nothing to do then and answer 0).

// Start-up of the PIFOC at power-on: working levels from the ramp table, the time-on model from
// the info file, the diagnostic log, the cook, the working level, the deglitch.
err_code_t brant_init_pifoc(sys_info_t* si);
// Switches the drive between PIFOC (mode 1) and PZT (mode 2) and writes the level of level_kind
// (1 the b level, 2 the u level, else 0).
err_code_t brant_set_pifoc(sys_info_t* si, int mode, int level_kind);
// Writes a level (0..65535, else ERR_PARAM_OUT_OF_RANGE) and notes when; with settle, waits.
err_code_t brant_set_pifoc_level(sys_info_t* si, int level, bool settle);
// Waits on the platform clock until the drive has settled after the last level write.
err_code_t brant_pifoc_settle(sys_info_t* si);

// Time-on model. `when` in seconds (0 or less: now).
err_code_t brant_update_pifoc_time(sys_info_t* si, std::int64_t when);
err_code_t brant_update_pifoc_state(sys_info_t* si);
err_code_t brant_calc_pifoc_time_gain(sys_info_t* si, double* gain_out);
err_code_t brant_print_pifoc_time_on(sys_info_t* si);

// The info file "<config dir>/ramps/pifoc.<id>" ("./pifoc.<id>" without a configuration
// directory): te, t1 and the leakage as whole numbers on one line. The save replaces the file
// whole: a file that cannot be made is ERR_CANT_CREATE_FILE, a failed write ERR_CANT_WRITE_FILE,
// and the old file stays either way.
err_code_t brant_load_pifoc_info(sys_info_t* si);
err_code_t brant_save_pifoc_info(sys_info_t* si);

// Compensation: leakage measurement, the measured gain, the deglitch run. The load and the
// gain need compensation on (else ERR_INVALID_PARAM) and a current set in the table (else
// ERR_NO_RAMP_INFO), checked before the set is read; the load also a set in a slot.
err_code_t brant_update_pifoc_leakage(sys_info_t* si, bool force_log);
bool brant_pifoc_comp_active(const sys_info_t* si);
err_code_t brant_pifoc_comp_load(sys_info_t* si);
err_code_t brant_get_pifoc_comp_gain(sys_info_t* si, double* gain_out);
err_code_t brant_pifoc_comp_deglitch(sys_info_t* si);

// The start-up cook and the cook cycles; progress may be null.
err_code_t brant_pifoc_cook(sys_info_t* si, pifoc_progress_fn progress, void* user);
err_code_t brant_pifoc_cook_cycles(sys_info_t* si, int count, pifoc_progress_fn progress,
                                   void* user);
// Ramps run through the board for the PIFOC: start the data set at index, stop the running one.
// An index outside the table is ERR_INVALID_RAMP_INDEX, a set in no slot ERR_INVALID_PARAM.
err_code_t brant_pifoc_start_ramp(sys_info_t* si, int index);
err_code_t brant_pifoc_stop_ramp(sys_info_t* si, bool settle);
