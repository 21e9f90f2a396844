// Buffer fills, grid min/max and frame-buffer allocation, each timed against the standard
// library (or raw malloc) doing the same work on the same memory in the same run. The
// "ratio" counter is ours over the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/buffers.h"
#include "bench/bench_compare.h"

namespace {


buf_matrix_t grid_2048() {
  buf_matrix_t m{};
  buf_imatrix_init(&m);
  m.window = {0, 0, 2048, 2048};
  if (buf_imatrix_alloc(&m) != 0) std::abort();
  auto* e = static_cast<std::int32_t*>(m.matrix);
  for (std::int32_t i = 0; i < m.size; ++i) e[i] = (i % 97 == 0) ? BUF_NO_DATA : i % 4099 - 2000;
  return m;
}

void BM_FillI32(benchmark::State& state) {
  buf_matrix_t m = grid_2048();
  auto* e = static_cast<std::int32_t*>(m.matrix);
  bench_compare(
      state, [&] { buf_fill_i32(&m, 17); }, [&] { std::fill(e, e + m.size, 18); });
  buf_imatrix_free(&m);
}
BENCHMARK(BM_FillI32);

void BM_GridMinmax(benchmark::State& state) {
  buf_matrix_t m = grid_2048();
  const auto* e = static_cast<const std::int32_t*>(m.matrix);
  std::int32_t lo = 0, hi = 0;
  bench_compare(
      state,
      [&] {
        buf_grid_minmax(&m, &lo, &hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
      },
      [&] {
        auto r = std::minmax_element(e, e + m.size);
        benchmark::DoNotOptimize(r);
      });
  buf_imatrix_free(&m);
}
BENCHMARK(BM_GridMinmax);

// 64 frames of 1024 x 1024 x 2 bytes in one piece, then a resize to other frames without
// keeping the block, against the same two allocations through malloc.
void BM_FrameBufferAllocResize(benchmark::State& state) {
  const wn_window_t big{0, 0, 1024, 1024};
  const wn_window_t other{0, 0, 1000, 1000};
  bench_compare(
      state,
      [&] {
        buf_blocks_t b{};
        buf_blocks_init(&b);
        if (buf_blocks_alloc(&b, &big, 64, 2, 12) != 0) std::abort();
        if (buf_blocks_resize(&b, &other, 64, 2, 12, false) != 0) std::abort();
        benchmark::DoNotOptimize(b.matrix);
        buf_blocks_free(&b);
      },
      [&] {
        void* table = std::malloc(64 * sizeof(void*));
        void* p = std::malloc(std::size_t{64} * 1024 * 1024 * 2);
        benchmark::DoNotOptimize(p);
        std::free(p);
        p = std::malloc(std::size_t{64} * 1000 * 1000 * 2);
        benchmark::DoNotOptimize(p);
        std::free(p);
        std::free(table);
      });
}
BENCHMARK(BM_FrameBufferAllocResize);

}  // namespace
