// Ramp data files come from instruments and copies of copies: any bytes must read without
// fault, a file that reads must write back to the same bytes, and a SWLI ramp that reads must
// derive a shorter one without touching memory outside its samples.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "fuzz/fuzz_files.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  msg_callback = msg_none;
  const std::string in = fuzz_write_input("ramp.in", data, size);
  const std::string out = fuzz_path("ramp.out");

  rr_ramp_info_t ds{};
  if (rr_read_ramp_file(in.c_str(), &ds.hdr, &ds.samples) != NO_ERROR) {
    if (ds.samples != nullptr) std::abort();
    return 0;
  }
  const std::int32_t n = ds.hdr.nPoints;
  if (n > 0 && (ds.samples == nullptr || size < 328 + 2 * static_cast<std::size_t>(n))) {
    std::abort();
  }
  if (n >= 0) {
    std::uint16_t none = 0;
    if (rr_write_ramp_file(out.c_str(), &ds.hdr, n > 0 ? ds.samples : &none) != NO_ERROR) {
      std::abort();
    }
    std::string back = read_file_bytes(out);
    if (back.size() != 328 + 2 * static_cast<std::size_t>(n) ||
        std::memcmp(back.data(), data, back.size()) != 0) {
      std::abort();
    }
  }
  FILE* null = std::fopen("/dev/null", "w");
  if (null != nullptr) {
    rr_dump_ramp_file(null, &ds.hdr, ds.samples, 0);
    std::fclose(null);
  }
  if (ds.samples != nullptr) {
    rr_ramp_spec_t spec{};
    spec.rampType = 0;
    std::strcpy(spec.fileName, "+");
    spec.scanLen = ds.hdr.scanLen / 2;
    spec.cameraRate = 25;
    spec.fringesPerFrame = 0.25f;
    spec.rampSlope = 81;
    spec.scanCal = 1;
    rr_ramp_info_t derived{};
    rr_derive_ramp(&ds, &derived, &spec);
    if (derived.samples != nullptr) u_free_fn(derived.samples);
    u_free_fn(ds.samples);
  }
  return 0;
}
