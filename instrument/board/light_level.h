// Light-level control of the instrument's current light, whatever hardware carries it: a JW
// board, the Tarn board, the CAN LED node or ND wheel, or the camera shutter of a system
// without an instrument board. The ac_ routines set, read and wait for the level and keep the
// current light record (llc[curLight]) up to date; percent and scale conversions for the host;
// and the two system predicates the wave-monitor ramp entries are chosen by.
#pragma once

#include "core/errors.h"

struct sys_info_t;  // calibration/sys_info.h

// ---- Setting and reading the level ---------------------------------------------------------

// Clamps the level to the light's range and writes it by board type; on success (and on a
// board-less system type 21 whatever the shutter answers) the light becomes manual, prevLevel
// takes the old level and level the clamped one. A BRANT board carries light 0 only: for the
// other light nothing is written or recorded. On an ND-wheel CAN system the gain control is
// stopped first. ERR_WRONG_SYSTEM_TYPE for a board-less system other than type 21,
// ERR_WRONG_INSTR_BOARD for a board without light control.
err_code_t ac_set_llc(sys_info_t* sysInfo, int level);
// Reads the level from the hardware into *out and the record; *out := 0 on a failure. An
// ND-wheel CAN system without its wheel in use reads nothing and answers the recorded level.
err_code_t ac_read_llc(sys_info_t* sysInfo, int* out);
// The recorded level; no hardware access.
err_code_t ac_get_llc(sys_info_t* sysInfo, int* out);
// Mode 0 manual (the level read back), 1 automatic, 2 automatic-high (the level the target);
// an automatic mode on a system without automatic light control does nothing. Other modes:
// ERR_INVALID_PARAM.
err_code_t ac_llc_mode(sys_info_t* sysInfo, int mode);
// The level read from the hardware and the mode the board or the gain control runs (0 where
// neither tells).
err_code_t ac_get_llc_and_mode(sys_info_t* sysInfo, int* level, int* mode);
// Back to the level before the last change.
err_code_t ac_restore_llc(sys_info_t* sysInfo);
// Sets the level and waits for the light to settle; an unchanged level is skipped except on
// LORR, CAN and HESK boards.
err_code_t ac_set_llc_and_wait(sys_info_t* sysInfo, int level);
// Waits until the light has settled after a change, as the hardware allows (see the source).
err_code_t ac_llc_wait(sys_info_t* sysInfo);

// ---- Percent and scale ---------------------------------------------------------------------
// Percent runs against the level: 100 is rangeMin, 0 is rangeMax. Percent arithmetic is single
// precision, scale arithmetic double; levels are rounded half away from zero. An empty range
// (rangeMax not above rangeMin) has no percent: ERR_INVALID_PARAM where there is an output.

// absolute 0: the percent is added to the current one. Clamped to [0, 100].
err_code_t ac_set_llc_percent(sys_info_t* sysInfo, float percent, int absolute);
err_code_t ac_get_llc_percent(sys_info_t* sysInfo, float* out);
err_code_t ac_llc_percent_per_count(sys_info_t* sysInfo, float* out);
// x in [low, high] mapped onto the light's range; an empty scale (high = low) gives rangeMin.
int ac_llc_from_scale(const sys_info_t* sysInfo, double x, double low, double high);
// The level mapped onto [low, high]; an empty range gives low.
double ac_scale_from_llc(const sys_info_t* sysInfo, int level, double low, double high);
// The host's percent step: 0.5 or 0.01 on system types 22, 28, 29, 31, 34 and 35, else (and
// without a record) 1.0 or 0.2; coarse non-zero picks the first.
float ac_llc_pct_step(const sys_info_t* sysInfo, int coarse);

// ---- System predicates ---------------------------------------------------------------------

// A board is present (not None) and the system type is one with wave-monitor ramps: 19, 27,
// 30, 32 or 33. False without a record.
bool sys_has_wm_ramps(const sys_info_t* sysInfo);
// A board is present and the system type is 19 or 30: the wave monitor tunes the source
// itself and the system gets its own small ramp table. False without a record.
bool sys_has_wm_type30(const sys_info_t* sysInfo);
