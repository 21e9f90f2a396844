// Ramp data sets: the table of scan ramps a system offers, each a ramp header with its samples
// and the values derived from them. Holds the data set record and the ramp type names, the
// table builder, the offset-crossing time and distance, the scan direction, the matching of a
// data set against a request and the two fringes-per-frame code tables.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "instrument/ramps/ramp_file.h"

struct sys_info_t;  // calibration/sys_info.h

inline constexpr int RR_MAX_RAMPS = 254;              // data sets in one table
inline constexpr int RR_NAME_MAX = 80;                // characters of a data set's name
inline constexpr int RR_NAME_SIZE = RR_NAME_MAX + 1;  // with its terminator
inline constexpr std::uint8_t RR_SLOT_NONE = 255;
inline constexpr int RR_N_RAMP_TYPES = 20;     // entries of the type name table, types 0 to 19
inline constexpr int RR_MATCH_MSG_SIZE = 128;  // bytes of rr_ramp_match's reason buffer

// Ramp types of a header: 0 SWLI, 1 to 15 PMI (the bucket count's variants), 17 BTW, 19 FR.
// SWLI and BTW ramps drive a PIFOC, PMI ramps a PZT.
inline constexpr std::int32_t RR_TYPE_SWLI = 0;
inline constexpr std::int32_t RR_TYPE_PMI = 1;
inline constexpr std::int32_t RR_TYPE_PMI_LAST = 15;
inline constexpr std::int32_t RR_TYPE_BTW = 17;
inline constexpr std::int32_t RR_TYPE_FR = 19;

// One ramp data set (an entry of the system record's `ramps`).
struct rr_ramp_info_t {
  char name[RR_NAME_SIZE];  // file name, or "+" and the base set's name for a derived ramp
  rr_ramp_hdr_t hdr;
  std::uint16_t* samples;  // hdr.nPoints samples, owned; none for external-profile ramps
  std::uint8_t slot;       // instrument slot holding the ramp, RR_SLOT_NONE when not loaded
  std::int64_t lastStart;  // seconds, 0 = never started
  std::int32_t durationMs;
  std::int32_t direction;  // 1 or 2
  double sortKey;
  double offsetDist;  // distance from the first triggered frame to the offset crossing
  std::int32_t gain;
  double tCross;      // seconds from the first triggered frame to the offset crossing
  std::int32_t hide;  // 1 = hidden from the user
};

// "SWLI", "PMI" (1 to 5, 11 to 15), "BTW" (17), "FR" (19) and "?" for the others.
extern const char* const rr_ramp_type_names[RR_N_RAMP_TYPES];

// ---- The table --------------------------------------------------------------------------------

// Builds the system's table of ramp data sets, from the ramp configuration file of the ramps
// folder or, when there is none, from every ramp data file there made for the system's PIFOC or
// PZT, and brings the instrument's ramp slots in line with it. The old table goes first. 0 or an
// error, each failure reported as "rr_get_ramp_info: %s"; ERR_NO_RAMP_INFO when no data set is
// usable.
err_code_t rr_get_ramp_info(sys_info_t* si);

// ---- Derived values ---------------------------------------------------------------------------

// Sets a SWLI or BTW data set's `tCross`, the time from its first triggered frame to the sample
// where the scan reaches its offset level, for a sample clock of clock_khz. ERR_NO_RAMP_INFO
// without a data set or samples, ERR_INVALID_PARAM for another type or a clock or camera rate
// that is not a positive number, ERR_CORRUPT_RAMP_FILE when the samples never reach the offset
// (or the crossing cannot be placed between two samples).
err_code_t rr_calc_time_til_offset_crossing(rr_ramp_info_t* ds, double clock_khz);
// The same for a PI digital scanner, which plays the scan itself: half the scan at the ramp's
// speed. Needs no samples.
err_code_t rr_calc_time_til_offset_crossing_pi(rr_ramp_info_t* ds, double clock_khz);
// The scan distance to the offset crossing, tCross x rampSlope x cameraRate / 1000, into *out.
// ERR_NO_RAMP_INFO without a data set, ERR_INVALID_PARAM for another type than SWLI or BTW or
// no out.
err_code_t rr_calc_offset_distance(const rr_ramp_info_t* ds, double* out);
// The scan direction of a ramp that rises (rising non-zero) or falls on this system: 1 or 2.
int rr_ramp_direction(const sys_info_t* si, int rising);

// ---- Finding a data set -----------------------------------------------------------------------

// 1 when data set `index` fits the request, else 0 with the reason in msg (when given, a buffer
// of RR_MATCH_MSG_SIZE bytes; emptied first). nBuckets and scanLen count when above 0,
// rampMux and grabSkip when 0 or more, cameraRate when above 0.
int rr_ramp_match(const sys_info_t* si, int index, int rampType, int nBuckets, double scanLen,
                  int rampMux, double cameraRate, int grabSkip, char* msg);
// The index of the first data set that fits, -1 for none (and before acquisition start-up).
int rr_find_ramp(const sys_info_t* si, int rampType, int nBuckets, double scanLen, int rampMux,
                 double cameraRate, int grabSkip);

// ---- Fringes per frame ------------------------------------------------------------------------

// The code of a fringes-per-frame value (0.25 -> 1, 0.75 -> 3, ... 2.75 -> 11, 5.25 -> 21, each
// within 0.001). ERR_INTERNAL_QS with a message for any other value, ERR_INVALID_PARAM without
// out.
err_code_t rr_fpf_to_code(double fpf, int* out);
// The fringes per frame of a scan type (1 -> 0.25, 5 -> 0.75, 9 -> 1.25, 17 -> 1.75,
// 33 -> 2.25, 65 -> 2.75). ERR_INTERNAL_QS with a message for any other type, ERR_INVALID_PARAM
// without out.
err_code_t rr_scan_type_fpf(int scanType, double* out);
// x rounded to the nearest integer, except that 95 gives 100 and 145 gives 150.
int rr_nominal_value(double x);
