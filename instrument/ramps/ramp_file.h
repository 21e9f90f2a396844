// Ramp data file: the 328-byte header that describes one scan ramp, on disk and in memory,
// followed on disk by the ramp's 16-bit samples. Writer, reader, text dump and header swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/errors.h"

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

// Every field sits where files put it; a new member or a changed type must not move any.
static_assert(offsetof(rr_ramp_hdr_t, magicNumber) == 0);
static_assert(offsetof(rr_ramp_hdr_t, rampType) == 4);
static_assert(offsetof(rr_ramp_hdr_t, pztID) == 8);
static_assert(offsetof(rr_ramp_hdr_t, rampID) == 12);
static_assert(offsetof(rr_ramp_hdr_t, nPoints) == 16);
static_assert(offsetof(rr_ramp_hdr_t, rampUp) == 20);
static_assert(offsetof(rr_ramp_hdr_t, rampStart) == 24);
static_assert(offsetof(rr_ramp_hdr_t, rampLinear) == 28);
static_assert(offsetof(rr_ramp_hdr_t, rampEnd) == 32);
static_assert(offsetof(rr_ramp_hdr_t, sampleClkFreq) == 36);
static_assert(offsetof(rr_ramp_hdr_t, cameraRate) == 40);
static_assert(offsetof(rr_ramp_hdr_t, updateRate) == 44);
static_assert(offsetof(rr_ramp_hdr_t, grabSkip) == 48);
static_assert(offsetof(rr_ramp_hdr_t, rampSlope) == 52);
static_assert(offsetof(rr_ramp_hdr_t, trigStartAddr) == 56);
static_assert(offsetof(rr_ramp_hdr_t, trigEndAddr) == 60);
static_assert(offsetof(rr_ramp_hdr_t, rampGainDflt) == 64);
static_assert(offsetof(rr_ramp_hdr_t, rampTriple) == 68);
static_assert(offsetof(rr_ramp_hdr_t, scanLen) == 80);
static_assert(offsetof(rr_ramp_hdr_t, polar) == 84);
static_assert(offsetof(rr_ramp_hdr_t, offset) == 88);
static_assert(offsetof(rr_ramp_hdr_t, nBuckets) == 92);
static_assert(offsetof(rr_ramp_hdr_t, rampLin) == 96);
static_assert(offsetof(rr_ramp_hdr_t, rampTrim) == 100);
static_assert(offsetof(rr_ramp_hdr_t, cameraPClock) == 104);
static_assert(offsetof(rr_ramp_hdr_t, cameraHPeriod) == 108);
static_assert(offsetof(rr_ramp_hdr_t, cameraVPeriod) == 112);
static_assert(offsetof(rr_ramp_hdr_t, cameraInterlace) == 116);
static_assert(offsetof(rr_ramp_hdr_t, rampMux) == 120);
static_assert(offsetof(rr_ramp_hdr_t, instrBdType) == 124);
static_assert(offsetof(rr_ramp_hdr_t, compGain) == 128);
static_assert(offsetof(rr_ramp_hdr_t, compFilter) == 132);
static_assert(offsetof(rr_ramp_hdr_t, leakage) == 136);
static_assert(offsetof(rr_ramp_hdr_t, adcMin) == 140);
static_assert(offsetof(rr_ramp_hdr_t, adcMax) == 144);
static_assert(offsetof(rr_ramp_hdr_t, adcFirst) == 148);
static_assert(offsetof(rr_ramp_hdr_t, adcMid) == 152);
static_assert(offsetof(rr_ramp_hdr_t, adcLast) == 156);
static_assert(offsetof(rr_ramp_hdr_t, scanCal) == 160);
static_assert(offsetof(rr_ramp_hdr_t, reserved41) == 164);
static_assert(offsetof(rr_ramp_hdr_t, fringesPerFrame) == 168);
static_assert(offsetof(rr_ramp_hdr_t, objMag) == 172);
static_assert(offsetof(rr_ramp_hdr_t, wavelenSelect) == 176);
static_assert(offsetof(rr_ramp_hdr_t, reserved45) == 180);
static_assert(offsetof(rr_ramp_hdr_t, scanRising) == 184);
static_assert(offsetof(rr_ramp_hdr_t, reserved47) == 188);
static_assert(offsetof(rr_ramp_hdr_t, spare) == 196);

inline constexpr std::int32_t RR_MAGIC_NUMBER = 0x52414D51;  // "RAMQ" read big-endian
inline constexpr int RR_HDR_SIZE = 328;
inline constexpr int RR_HDR_SWAPPED_WORDS = 42;  // words 0 to 41 are big-endian on disk

// Writes the header (with the magic set, on a copy) and its nPoints samples to `path`. The
// caller's header and samples stay as they are. ERR_INVALID_PARAM without samples. The file is
// replaced as core/file_replace.h says: ERR_CANT_CREATE_FILE when it cannot be made or put in
// place, ERR_CANT_WRITE_FILE for a failed write; either way an old file stays as it was.
err_code_t rr_write_ramp_file(const char* path, const rr_ramp_hdr_t* header,
                              const std::uint16_t* samples);

// Reads a ramp file into `header` and, when `samples_out` is given, into a new array from
// u_malloc_fn that the caller frees with u_free_fn. An array already in *samples_out is freed
// first. On failure no array is left.
err_code_t rr_read_ramp_file(const char* path, rr_ramp_hdr_t* header, std::uint16_t** samples_out);

// Prints the header's named fields (in host order) and, when given, its samples: one per
// line, or ten to a line after the first.
void rr_dump_ramp_file(FILE* stream, const rr_ramp_hdr_t* header, const std::uint16_t* samples,
                       int one_per_line);

// Reverses the byte order of header words 0 to 41 in place (file order <-> host order).
err_code_t rr_swap_ramp_hdr(rr_ramp_hdr_t* header);
