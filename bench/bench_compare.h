// Benchmarks measure our code against a baseline doing the same raw work in the same run, so
// the "ratio" counter (ours over baseline) holds from one machine to another.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

// Times `ours` and `baseline` alternately in every iteration and reports their ratio.
template <typename Ours, typename Baseline>
void bench_compare(benchmark::State& state, Ours ours, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{}, base_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    baseline();
    benchmark::ClobberMemory();
    ours_time += t1 - t0;
    base_time += Clock::now() - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours_time).count() /
                            std::chrono::duration<double>(base_time).count();
}
