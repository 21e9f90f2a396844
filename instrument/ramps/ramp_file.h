// Ramp data file: the 328-byte header that describes one scan ramp, on disk and in memory.
// The header is followed on disk by the ramp's 16-bit samples.
#pragma once

#include <cstdint>

// Header of a ramp data file. Words 0 to 41 (bytes 0 to 167) are big-endian on disk; the rest
// lies on disk exactly as in memory.
struct rr_ramp_hdr_t {
  std::int32_t magicNumber;  // "RAMQ"
  std::int32_t rampType;     // 0 SWLI, 1 to 15 PMI, 17 BTW, 19 FR
  std::int32_t pztID;        // PZT serial number (PMI) or PIFOC number (SWLI, BTW)
  std::int32_t rampID;
  std::int32_t nPoints;  // samples after the header
  std::int32_t rampUp;   // ramp shape values, carried as read
  std::int32_t rampStart;
  std::int32_t rampLinear;
  std::int32_t rampEnd;
  float sampleClkFreq;         // kHz
  float cameraRate;            // Hz
  std::int32_t updateRate;     // sample timer reload value
  std::int32_t grabSkip;       // frames skipped between grabbed frames
  float rampSlope;             // nm per frame
  std::int32_t trigStartAddr;  // sample index where frame triggering starts
  std::int32_t trigEndAddr;    // and ends
  std::int32_t rampGainDflt;
  float rampTriple[3];    // gain factors of a PMI ramp
  float scanLen;          // micrometres
  std::int32_t polar;     // polarity letter
  std::int32_t offset;    // sample value of the scan centre
  std::int32_t nBuckets;  // frames grabbed during the triggered part
  float rampLin;
  float rampTrim;
  float cameraPClock;  // camera timing when the ramp was made
  std::int32_t cameraHPeriod;
  std::int32_t cameraVPeriod;
  std::int32_t cameraInterlace;
  std::int32_t rampMux;
  std::int32_t instrBdType;  // 0 any
  std::int32_t compGain;     // compensation values of PIFOC ramps
  std::int32_t compFilter;
  std::int32_t leakage;
  std::int32_t adcMin;
  std::int32_t adcMax;
  std::int32_t adcFirst;
  std::int32_t adcMid;
  std::int32_t adcLast;
  float scanCal;
  std::int32_t reserved41;
  // From here on the header is stored in host order.
  float fringesPerFrame;
  float objMag;
  std::int32_t wavelenSelect;
  std::int32_t reserved45;
  std::int32_t scanRising;
  std::uint8_t reserved47[8];
  std::uint8_t spare[132];
};

static_assert(sizeof(rr_ramp_hdr_t) == 328, "the ramp header has a fixed file layout");

inline constexpr std::int32_t RR_MAGIC_NUMBER = 0x52414D51;
