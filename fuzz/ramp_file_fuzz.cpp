// Ramp data files come from instruments and copies of copies: any bytes must read without
// fault, a file that reads must write back to the same bytes, and a SWLI ramp that reads must
// derive a shorter one without touching memory outside its samples.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"

namespace {

std::string temp_name(const char* what) {
  return "/tmp/qs-ramp-fuzz-" + std::to_string(::getpid()) + "-" + what;
}

std::string read_all(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
  std::fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string in = temp_name("in");
  static const std::string out = temp_name("out");
  msg_callback = msg_none;
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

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
    std::string back = read_all(out);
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
