// Ramp file write and read of a million samples, each timed against stdio writing or reading
// the same bytes of the same file in the same run. The "ratio" counter is ours over the raw
// cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "core/hooks.h"
#include "instrument/ramps/ramp_file.h"

namespace {

constexpr std::int32_t kPoints = 1 << 20;

template <typename Ours, typename Baseline>
void compare(benchmark::State& state, Ours ours, Baseline baseline) {
  bench_compare(state, ours, baseline);
  state.SetBytesProcessed(state.iterations() * (328 + 2 * static_cast<std::int64_t>(kPoints)));
}

struct RampData {
  rr_ramp_hdr_t hdr{};
  std::vector<std::uint16_t> samples;
  std::string path = "/tmp/qs-ramp-bench-" + std::to_string(::getpid());
  std::string raw_path = path + ".raw";

  RampData() : samples(static_cast<std::size_t>(kPoints)) {
    hdr.nPoints = kPoints;
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i);
  }
  ~RampData() {
    std::remove(path.c_str());
    std::remove(raw_path.c_str());
  }
  // The same bytes with no conversion at all.
  void raw_write() const {
    FILE* f = std::fopen(raw_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(&hdr, 1, sizeof hdr, f);
    std::fwrite(samples.data(), 2, samples.size(), f);
    if (std::fclose(f) != 0) std::abort();
  }
};

void BM_RampFileWrite(benchmark::State& state) {
  RampData d;
  compare(
      state,
      [&] {
        if (rr_write_ramp_file(d.path.c_str(), &d.hdr, d.samples.data()) != NO_ERROR) {
          std::abort();
        }
      },
      [&] { d.raw_write(); });
}
BENCHMARK(BM_RampFileWrite)->Unit(benchmark::kMillisecond);

void BM_RampFileRead(benchmark::State& state) {
  RampData d;
  if (rr_write_ramp_file(d.path.c_str(), &d.hdr, d.samples.data()) != NO_ERROR) std::abort();
  d.raw_write();
  compare(
      state,
      [&] {
        rr_ramp_hdr_t h;
        std::uint16_t* s = nullptr;
        if (rr_read_ramp_file(d.path.c_str(), &h, &s) != NO_ERROR) std::abort();
        benchmark::DoNotOptimize(s);
        u_free_fn(s);
      },
      [&] {
        rr_ramp_hdr_t h;
        FILE* f = std::fopen(d.raw_path.c_str(), "rb");
        if (f == nullptr) std::abort();
        if (std::fread(&h, 1, sizeof h, f) != sizeof h) std::abort();
        // A new array every time, as the reader hands out.
        auto* raw = static_cast<std::uint16_t*>(std::malloc(2 * d.samples.size()));
        if (raw == nullptr || std::fread(raw, 2, d.samples.size(), f) != d.samples.size()) {
          std::abort();
        }
        std::fclose(f);
        benchmark::DoNotOptimize(raw);
        std::free(raw);
      });
}
BENCHMARK(BM_RampFileRead)->Unit(benchmark::kMillisecond);

}  // namespace
