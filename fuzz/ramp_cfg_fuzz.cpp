// The ramp configuration file is edited by hand: any text must read without fault, and every
// entry the reader accepts must lie in the ranges it promises and be writable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "fuzz/fuzz_files.h"
#include "instrument/ramps/ramp_cfg.h"

namespace {

// The ramp type decides which limits hold: type 1 must leave scanLen and scanCal at zero, types 0
// and 17 need both inside a range. Limits written as a negated "inside" test also refuse a NaN in
// a floating-point field, because every ordered comparison with NaN is false.
bool in_promised_ranges(const rr_ramp_spec_t& s) {
  const bool pmi = s.rampType == 1;
  const bool btw = s.rampType == 17;
  if (s.rampType != 0 && !pmi && !btw) return false;
  // Only type 17 may carry a non-zero index: index 4 passes with type 17 and fails with type 0.
  if (s.wavelenIndex < 0 || s.wavelenIndex > 4 || (!btw && s.wavelenIndex != 0)) return false;
  // strnlen stops at the end of the array, so a name without its terminator is not read past the
  // field.
  if (::strnlen(s.fileName, sizeof s.fileName) > 80) return false;
  if (pmi ? s.scanLen != 0 : !(s.scanLen > 0 && s.scanLen < 1000)) return false;
  if (!(s.cameraRate > 0 && s.cameraRate <= 50000)) return false;
  if (s.cameraInterlace != 0 && s.cameraInterlace != 1) return false;
  if (s.grabSkip < 0 || s.grabSkip > 99) return false;
  if (!(s.fringesPerFrame > 0 && s.fringesPerFrame < 10)) return false;
  if (!(s.rampSlope >= 0 && s.rampSlope < 4000) || (!pmi && s.rampSlope == 0)) return false;
  if (!(s.objMag >= 0 && s.objMag < 1000) || (btw && s.objMag == 0)) return false;
  if (pmi ? s.scanCal != 0 : !(s.scanCal > 0.5f && s.scanCal < 1.5f)) return false;
  return s.hide == 0 || s.hide == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  msg_callback = msg_none;
  const std::string in = fuzz_write_input("rampcfg.txt", data, size);
  const std::string out = fuzz_path("rampcfg.out");

  rr_ramp_spec_t* specs = nullptr;
  int count = 0;
  if (rr_read_ramp_cfg(in.c_str(), &specs, &count) != NO_ERROR) {
    // A refused file must hand back no list, since this path returns without freeing one.
    if (specs != nullptr) std::abort();
    return 0;
  }
  if (specs == nullptr || count <= 0) std::abort();
  for (int i = 0; i < count; ++i) {
    if (!in_promised_ranges(specs[i])) std::abort();
  }
  // The list must still be alive here, so it is freed only after the write.
  if (rr_write_ramp_cfg(out.c_str(), specs, count) != NO_ERROR) std::abort();
  u_free_fn(specs);
  return 0;
}
