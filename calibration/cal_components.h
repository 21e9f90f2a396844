// Component statements of the calibration file: stage motion and axes, position instrument,
// temperature sensor, wave monitor and wave generators, encoded zoom, radius scales, the VANT
// instrument, SdcCal, node and option flags, turret, zoom, ramp configuration and the sleep
// timeout. Their rows join the reader's statement table through sb_component_statements
// (calibration/cal_statements.h); this header holds the time readers they share.
#pragma once

#include <cstdint>

#include "calibration/cal_syntax.h"
#include "core/errors.h"

// A time written as parts separated by ":" words, each part a real 0..100, the first part
// worth unitSeconds[0] seconds, the next unitSeconds[1] and so on, at most nUnits parts. After
// each part the running total is compared with limitSeconds and, while it is not above it,
// stored in *seconds truncated to whole seconds. A larger total gives "Value out-of-range."
// with ERR_SB_CALFILE_VALUE_RANGE; a word other than ":" after a part gives "Syntax error.".
// Answers the number of parts read (0 when the first one failed).
int sb_get_time(sb_stream_t* stream, err_code_t* err, const double* unitSeconds, int nUnits,
                double limitSeconds, std::int64_t* seconds);

// d[:h[:m[:s]]], at most 100 days (8640000 s): the VANT periods.
inline constexpr double SB_VANT_TIME_UNITS[] = {86400, 3600, 60, 1};
inline constexpr double SB_VANT_TIME_LIMIT = 8640000;
// h[:m[:s]], at most 20864 s: the sleep timeout.
inline constexpr double SB_SLEEP_TIME_UNITS[] = {3600, 60, 1};
inline constexpr double SB_SLEEP_TIME_LIMIT = 20864;
