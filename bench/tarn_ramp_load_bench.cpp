// A full Tarn ramp slot (16384 samples) loaded through the register layer, timed against as many
// plain byte writes through the port-I/O driver to the same simulated board in the same run.
// The "ratio" counter is ours over the raw cost of the driver writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/bench_compare.h"
#include "core/port_io.h"
#include "instrument/board/tarn.h"
#include "sim/rtio/tarn_board.h"

namespace {

// Two byte writes per word and two page writes per 8 words.
constexpr int kWrites = 2 * TARN_SLOT_SIZE + 2 * (TARN_SLOT_SIZE / 8);

void BM_TarnFullSlotLoad(benchmark::State& state) {
  sim::TarnBoard board;
  if (tarnHwInit() != TARN_OK) std::abort();
  rtio_handle_t raw = RTIO_CLOSED;
  if (rtio_open(0, &raw) != 0) std::abort();
  std::vector<std::uint16_t> samples(TARN_SLOT_SIZE);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(i % 15884);
  }
  bench_compare(
      state,
      [&] {
        board.RtioBoard::reset();  // the board's access log, not its state
        if (tarnRampLoad(1, 1.0, TARN_SLOT_SIZE, 10, samples.data()) != TARN_OK) std::abort();
      },
      [&] {
        board.RtioBoard::reset();
        for (int i = 0; i < kWrites; ++i) {
          if (rtio_out_byte(raw, 16 + 2 * (i % 8), 0x12) != 0) std::abort();
        }
      });
  state.SetItemsProcessed(state.iterations() * TARN_SLOT_SIZE);
  (void)rtio_close(&raw);
  (void)tarnHwDone();
}
BENCHMARK(BM_TarnFullSlotLoad)->Unit(benchmark::kMillisecond);

}  // namespace
