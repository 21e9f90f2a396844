// Ramp data sets: the table of scan ramps a system offers, each a ramp header with its samples
// and the values derived from them.
#pragma once

#include <cstdint>

#include "instrument/ramps/ramp_file.h"

inline constexpr int RR_MAX_RAMPS = 254;  // data sets in one table
inline constexpr int RR_NAME_SIZE = 80;
inline constexpr std::uint8_t RR_SLOT_NONE = 255;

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
