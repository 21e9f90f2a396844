// The gain thread's histogram of one frame (1024 x 1024 pixels of 16 bits, 12-bit histogram)
// against a plain pass over the same rows that only sums the pixels. The "ratio" counter is the
// histogram's cost over that pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_compare.h"
#include "instrument/can/can_agc_testing.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 1024;
constexpr int kBins = 1 << 12;

void BM_AgcHistogram(benchmark::State& state) {
  std::vector<std::uint16_t> frame(std::size_t{kWidth} * kHeight);
  std::uint32_t seed = 12345;
  for (std::uint16_t& v : frame) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>(seed >> 19);  // 13 bits: some above the top bin
  }
  std::vector<const std::uint8_t*> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) {
    rows[y] = reinterpret_cast<const std::uint8_t*>(frame.data() + std::size_t{kWidth} * y);
  }
  std::vector<std::uint32_t> hist(kBins);
  std::uint64_t sum = 0;
  bench_compare(
      state, [&] { can_agc_histogram(rows.data(), kWidth, kHeight, 2, hist.data(), kBins); },
      [&] {
        for (int y = 0; y < kHeight; ++y) {
          const auto* row = reinterpret_cast<const std::uint16_t*>(rows[y]);
          for (int x = 0; x < kWidth; ++x) sum += row[x];
        }
        benchmark::DoNotOptimize(sum);
      });
  benchmark::DoNotOptimize(hist.data());
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_AgcHistogram)->Unit(benchmark::kMillisecond);

}  // namespace
