// A full ramp (8192 samples: the load, 16 data blocks, the complete) uploaded to a simulated
// BRANT board over a pseudo-terminal, timed against the raw exchange of the same frames and
// their acknowledgements over the same link in the same run: each frame written, its reply
// read. The "ratio" counter is ours over the raw exchange.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/serial_port.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/ramps/ramp_file.h"
#include "sim/serial/jw_board.h"

namespace {

constexpr int kPoints = 8192;

// One reply frame: its length byte, then that many bytes.
void read_reply(sio_port_t port) {
  std::uint8_t buffer[256];
  std::uint32_t got = 0;
  if (sio_read_data(port, buffer, 1, &got) != 0 || got != 1) std::abort();
  const std::uint32_t rest = buffer[0];
  if (sio_read_data(port, buffer + 1, rest, &got) != 0 || got != rest) std::abort();
}

void BM_JwRampUpload(benchmark::State& state) {
  JwBoard board(JwPersonality::BRANT);
  sys_info_t* si = &sysInfo[0];
  sb_set_defaults(si);
  si->instrBdType = BD_BRANT;
  if (dev_init_cntrl(1) != NO_ERROR) std::abort();
  if (sys_set_text(&si->instrComm, board.path().c_str()) != NO_ERROR) std::abort();
  if (ur_initJW(si) != NO_ERROR) std::abort();

  rr_ramp_hdr_t hdr{};
  hdr.rampID = 7;
  hdr.polar = 'b';
  hdr.nPoints = kPoints;
  hdr.offset = 32768;
  hdr.trigStartAddr = 100;
  hdr.trigEndAddr = kPoints - 100;
  hdr.updateRate = 0x0400;
  std::vector<std::uint16_t> samples(kPoints);
  for (int i = 0; i < kPoints; ++i) samples[i] = static_cast<std::uint16_t>(i * 7);

  // The frames of one upload, as the board received them.
  if (jw_load_ramp_data(si, 3, &hdr, samples.data()) != NO_ERROR) std::abort();
  std::vector<std::string> frames;
  for (const JwRequest& r : board.requests()) frames.emplace_back(r.frame.begin(), r.frame.end());
  if (frames.size() != 18) std::abort();

  const sio_port_t port = si->jwLink.port;
  bench_compare(
      state,
      [&] {
        board.reset();  // the board's logs and slots
        if (jw_load_ramp_data(si, 3, &hdr, samples.data()) != NO_ERROR) std::abort();
      },
      [&] {
        board.reset();
        for (const std::string& f : frames) {
          std::uint32_t written = 0;
          if (sio_send_data(port, f.data(), static_cast<std::uint32_t>(f.size()), &written) != 0 ||
              written != f.size()) {
            std::abort();
          }
          read_reply(port);
        }
      });
  state.SetItemsProcessed(state.iterations() * kPoints);
  if (!board.violations().empty()) std::abort();
  (void)ur_closeJW(&si->jwLink);
  (void)dev_close_cntrl();
  sys_free_text(&si->instrComm);
}
BENCHMARK(BM_JwRampUpload)->Unit(benchmark::kMillisecond);

}  // namespace
