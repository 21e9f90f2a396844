// The map fit and the joint histogram over a 2048 x 2048 map (4 million samples), each timed
// against a plain sum over the same samples in the same run. The "ratio" counter is ours over
// the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/map_fit.h"
#include "bench/bench_compare.h"

namespace {

constexpr int kSide = 2048;

// A surface-like map with a missing sample in every 97.
struct Grid {
  explicit Grid(std::int32_t scale) : data(std::size_t{kSide} * kSide) {
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = i % 97 == 0 ? BUF_NO_DATA
                            : 1000000 + scale * static_cast<std::int32_t>((i * 7919) % 4001);
    m.size = static_cast<std::int32_t>(data.size());
    m.window = {0, 0, kSide, kSide};
    m.matrix = data.data();
  }
  std::vector<std::int32_t> data;
  buf_matrix_t m{};
};

std::int64_t plain_sum(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  return std::accumulate(a.begin(), a.end(), std::int64_t{0}) +
         std::accumulate(b.begin(), b.end(), std::int64_t{0});
}

void BM_MapFitSubtract(benchmark::State& state) {
  Grid a(3), b(1);
  bench_compare(
      state, [&] { benchmark::DoNotOptimize(u_map_fit_subtract(&a.m, &b.m)); },
      [&] { benchmark::DoNotOptimize(plain_sum(a.data, b.data)); });
}
BENCHMARK(BM_MapFitSubtract)->Unit(benchmark::kMillisecond);

void BM_MapHistogram(benchmark::State& state) {
  Grid a(3), b(1);
  const std::int32_t range_a[3] = {3 * 4000, 0, 1000000};
  const std::int32_t range_b[3] = {4000, 0, 1000000};
  std::vector<std::int32_t> cells(256 * 256);
  buf_matrix_t hist{};
  hist.size = static_cast<std::int32_t>(cells.size());
  hist.window = {0, 0, 256, 256};
  hist.matrix = cells.data();
  bench_compare(
      state,
      [&] { benchmark::DoNotOptimize(u_map_histogram(&a.m, range_a, &b.m, range_b, &hist)); },
      [&] { benchmark::DoNotOptimize(plain_sum(a.data, b.data)); });
}
BENCHMARK(BM_MapHistogram)->Unit(benchmark::kMillisecond);

}  // namespace
