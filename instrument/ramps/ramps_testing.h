// Test helpers of the ramp modules: ramp headers of the two common kinds, and allocator hooks
// that refuse after a given number of successful allocations, so that every allocation's
// failure path can be reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/hooks.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"

// A bipolar ('b') SWLI ramp for PIFOC 7: a 20 um scan at 81 nm a frame, played at 4 kHz
// (update rate 65536 - 1000) for a 25 Hz camera, triggered from trig_start to trig_end.
inline rr_ramp_hdr_t rr_test_swli_header(std::int32_t points, std::int32_t trig_start,
                                         std::int32_t trig_end, std::int32_t offset,
                                         std::int32_t buckets) {
  rr_ramp_hdr_t h{};
  h.rampType = RR_TYPE_SWLI;
  h.pztID = 7;
  h.nPoints = points;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.rampSlope = 81;
  h.trigStartAddr = trig_start;
  h.trigEndAddr = trig_end;
  h.scanLen = 20;
  h.polar = 'b';
  h.offset = offset;
  h.nBuckets = buckets;
  h.fringesPerFrame = 0.25f;
  h.scanCal = 1;
  h.scanRising = 1;
  return h;
}

// A PMI ramp of 15 buckets for PZT 12345, triggered over all its points, at 4 kHz.
inline rr_ramp_hdr_t rr_test_pmi_header(std::int32_t points, std::int32_t gain) {
  rr_ramp_hdr_t h{};
  h.rampType = RR_TYPE_PMI;
  h.pztID = 12345;
  h.nPoints = points;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.trigEndAddr = points;
  h.polar = 'p';
  h.nBuckets = 15;
  h.fringesPerFrame = 0.125f;
  h.rampGainDflt = gain;
  return h;
}

class RefusingHooks {
 public:
  // Allocations (malloc, calloc and realloc) succeed `allowed` times, then fail.
  explicit RefusingHooks(int allowed)
      : malloc_(u_malloc_fn), realloc_(u_realloc_fn), calloc_(u_calloc_fn) {
    left_ = allowed;
    u_malloc_fn = [](std::size_t n) { return left_-- > 0 ? std::malloc(n) : nullptr; };
    u_realloc_fn = [](void* p, std::size_t n) {
      return left_-- > 0 ? std::realloc(p, n) : nullptr;
    };
    u_calloc_fn = [](std::size_t count, std::size_t n) {
      return left_-- > 0 ? std::calloc(count, n) : nullptr;
    };
  }
  ~RefusingHooks() {
    u_malloc_fn = malloc_;
    u_realloc_fn = realloc_;
    u_calloc_fn = calloc_;
  }
  RefusingHooks(const RefusingHooks&) = delete;
  RefusingHooks& operator=(const RefusingHooks&) = delete;

 private:
  static inline int left_ = 0;
  u_malloc_fn_t malloc_;
  u_realloc_fn_t realloc_;
  u_calloc_fn_t calloc_;
};
