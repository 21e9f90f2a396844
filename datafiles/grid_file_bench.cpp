// Grid file reader and writer on a 2048 x 2048 map (about 30 MB of text), each timed in the
// same run against a baseline that only moves the same bytes: reading the file and converting
// every field with std::from_chars, or converting every sample with std::to_chars and writing
// the text. "ours_ms" and "base_ms" are per iteration; "ratio" is ours over the baseline.
// BM_GridReadProcess makes the same read comparison as two whole programs on the same file
// (qs_bench_grd_read against qs_bench_generic_read), where page faults and start-up count too.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/buffers.h"
#include "datafiles/grid_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int16_t kSide = 2048;

// A map with a spread wide enough to need one halving and a missing sample now and then.
buf_matrix_t make_grid() {
  buf_matrix_t m{};
  buf_imatrix_init(&m);
  m.window = {0, 0, kSide, kSide};
  if (buf_imatrix_alloc(&m) != NO_ERROR) std::abort();
  auto* e = static_cast<std::int32_t*>(m.matrix);
  for (std::int32_t i = 0; i < m.size; ++i) {
    e[i] = (i % 101 == 0) ? BUF_NO_DATA : (i * 7919) % 120001 - 60000;
  }
  return m;
}

std::filesystem::path bench_path(const char* name) {
  return std::filesystem::temp_directory_path() /
         ("qs_grid_bench_" + std::to_string(::getpid()) + "_" + name);
}

void report(benchmark::State& state, Clock::duration ours, Clock::duration base) {
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double base_s = std::chrono::duration<double>(base).count();
  state.counters["ours_ms"] = ours_s * 1e3 / n;
  state.counters["base_ms"] = base_s * 1e3 / n;
  state.counters["ratio"] = ours_s / base_s;
}

// The baseline reader: the whole file into memory, then every field through from_chars.
std::int64_t baseline_read(const std::filesystem::path& path, std::int32_t* out, std::int64_t max) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::filesystem::file_size(path)));
  char block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, got);
  std::fclose(f);
  // The samples follow the data-description line.
  std::size_t at = bytes.find("\nGRD ");
  at = bytes.find('\n', at + 1) + 1;
  const char* p = bytes.data() + at;
  const char* end = bytes.data() + bytes.size();
  std::int64_t n = 0;
  while (n < max) {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    const auto r = std::from_chars(p, end, out[n]);
    if (r.ec != std::errc{}) break;
    p = r.ptr;
    ++n;
  }
  return n;
}

// The baseline writer: every sample through to_chars into a large buffer, written in blocks.
void baseline_write(const std::filesystem::path& path, const std::int32_t* samples,
                    std::int64_t n) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  char* out = buffer.get();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t v = samples[i] >= BUF_NO_DATA ? -32768 : samples[i] >> 1;
    out = std::to_chars(out, out + 12, v).ptr;
    *out++ = (i + 1) % 10 == 0 ? '\n' : ' ';
    if (out - buffer.get() > static_cast<std::ptrdiff_t>(kBlock - 16)) {
      std::fwrite(buffer.get(), 1, static_cast<std::size_t>(out - buffer.get()), f);
      out = buffer.get();
    }
  }
  std::fwrite(buffer.get(), 1, static_cast<std::size_t>(out - buffer.get()), f);
  std::fclose(f);
}

void BM_GridWrite(benchmark::State& state) {
  buf_matrix_t grid = make_grid();
  dat_header_t header{};
  dat_software_t software{};
  header.lat_scale = 1.0f;
  header.wavelength = 0.6328e-6f;
  const auto ours_path = bench_path("ours.grd");
  const auto base_path = bench_path("base.txt");
  Clock::duration ours{}, base{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (dat_write_grid(ours_path.c_str(), &header, &grid, &software) != NO_ERROR) std::abort();
    const auto t1 = Clock::now();
    baseline_write(base_path, static_cast<const std::int32_t*>(grid.matrix), grid.size);
    base += Clock::now() - t1;
    ours += t1 - t0;
  }
  report(state, ours, base);
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(ours_path)) / 1e6;
  std::filesystem::remove(ours_path);
  std::filesystem::remove(base_path);
  buf_imatrix_free(&grid);
}
BENCHMARK(BM_GridWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GridRead(benchmark::State& state) {
  buf_matrix_t grid = make_grid();
  dat_header_t header{};
  dat_software_t software{};
  header.lat_scale = 1.0f;
  const auto path = bench_path("read.grd");
  if (dat_write_grid(path.c_str(), &header, &grid, &software) != NO_ERROR) std::abort();
  auto scratch =
      std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(grid.size));
  Clock::duration ours{}, base{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    buf_matrix_t back{};
    if (dat_read_grid(path.c_str(), &header, &back, &software) != NO_ERROR) std::abort();
    benchmark::DoNotOptimize(back.matrix);
    buf_imatrix_free(&back);
    const auto t1 = Clock::now();
    if (baseline_read(path, scratch.get(), grid.size) != grid.size) std::abort();
    benchmark::DoNotOptimize(scratch.get());
    base += Clock::now() - t1;
    ours += t1 - t0;
  }
  report(state, ours, base);
  std::filesystem::remove(path);
  buf_imatrix_free(&grid);
}
BENCHMARK(BM_GridRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs one of the comparison programs beside this one on a file; aborts when it fails.
void run_program(const char* name, const std::filesystem::path& file) {
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
  const std::string arg = file.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

void BM_GridReadProcess(benchmark::State& state) {
  buf_matrix_t grid = make_grid();
  dat_header_t header{};
  dat_software_t software{};
  header.lat_scale = 1.0f;
  const auto path = bench_path("process.grd");
  if (dat_write_grid(path.c_str(), &header, &grid, &software) != NO_ERROR) std::abort();
  buf_imatrix_free(&grid);
  Clock::duration ours{}, base{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run_program("qs_bench_grd_read", path);
    const auto t1 = Clock::now();
    run_program("qs_bench_generic_read", path);
    base += Clock::now() - t1;
    ours += t1 - t0;
  }
  report(state, ours, base);
  std::filesystem::remove(path);
}
BENCHMARK(BM_GridReadProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
