// One measurement frame copied out of the simulated acquisition library (the request block,
// the library's read into the frame buffer, the copy-out), timed against a memcpy of the same
// bytes in the same run. The "ratio" counter is ours over the memcpy.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/acq_can_ops_testing.h"
#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"
#include "acquisition/acq_manager_testing.h"
#include "acquisition/frame_acquisition.h"
#include "bench/bench_compare.h"
#include "calibration/sys_info.h"
#include "core/buffers.h"
#include "core/errors.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 1024;

const char kIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nONBOARD PROC=1\nGRAB DATA BUFFERS=4\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=1\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=meas\nDATA RATE=60\nMAX USER WIDTH=1280\n"
    "MAX USER HEIGHT=1024\nDATA RESOLUTION=10\n";

err_code_t bench_cal_reader(int sys, const char*) {
  sysInfo[sys].cameraType = CAM_BASLER;
  sysInfo[sys].sysType = SYS_LORR;
  return 0;
}

int quiet(const char*, ...) { return 0; }

void BM_FrameCopy(benchmark::State& state) {
  // The settings file and the lock live in a folder of this run; the simulated library is
  // found in the build's library folder unless the caller names another.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qs_bench_acq_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "QvAcq.ini") << kIni;
  ::setenv("SystemRoot", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("QS_LIB_DIR", QS_BENCH_LIB_DIR, 0);

  sys_info_t* si = &sysInfo[0];
  sb_set_defaults(si);
  si->instrBdType = BD_NONE;
  pl_can_ops = pl_can_ops_default;
  acq_set_cal_reader_for_test(bench_cal_reader);
  const msg_callback_t previous = msg_callback;
  if (std::getenv("QS_BENCH_VERBOSE") == nullptr) msg_callback = quiet;
  if (acq_mgrinit(1, nullptr, 0) != 0) std::abort();
  if (pl_acq_setup(si, 0) != 0) std::abort();

  buf_blocks_t image;
  buf_blocks_init(&image);
  const wn_window_t window{0, 0, kWidth, kHeight};
  if (buf_blocks_alloc(&image, &window, 1, 2, 10) != 0) std::abort();
  // One grabbed frame, read again and again from the grabber's buffers.
  if (pl_grab_frames(si, 1, 0) != 0 || pl_copy_frame(si, &image, 0, 5) != 0) std::abort();

  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 2;
  std::vector<std::uint8_t> source(bytes, 0x5A);
  std::vector<std::uint8_t> target(bytes);
  bench_compare(
      state,
      [&] {
        if (pl_copy_frame(si, &image, 0, 5) != 0) std::abort();
        benchmark::DoNotOptimize(image.matrix);
      },
      [&] {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));

  buf_blocks_free(&image);
  acq_mgrclose(si);
  acq_set_cal_reader_for_test(nullptr);
  msg_callback = previous;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond);

}  // namespace
