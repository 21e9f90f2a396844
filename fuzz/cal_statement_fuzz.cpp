// Feeds arbitrary bytes to the calibration reader: as one statement given as text when the
// input starts with '+' (the reader's mark for a statement), else as a whole calibration file.
// After each input every block the records own is released, and the allocator hooks must then
// hold no block the read made: a sub-record or text that a refused file left unreachable is a
// leak the records cannot free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/errors.h"
#include "core/hooks.h"
#include "fuzz/fuzz_files.h"

namespace {

// Blocks handed out by the hooks and not yet freed.
std::atomic<long> g_live{0};

void* count_malloc(std::size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) ++g_live;
  return p;
}

void* count_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (p != nullptr) ++g_live;
  return p;
}

void* count_realloc(void* block, std::size_t size) {
  void* p = std::realloc(block, size);
  if (block == nullptr && p != nullptr) ++g_live;
  return p;
}

void count_free(void* block) {
  if (block == nullptr) return;
  --g_live;
  std::free(block);
}

// Everything a read can leave in a record: what the defaults release, and what they keep.
void release_record(sys_info_t* sip) {
  sb_set_defaults(sip);
  u_free_fn(sip->pifoc);
  sip->pifoc = nullptr;
  dyn_wave_gen_free(sip);
  sys_free_text(&sip->wmComm);
  sys_free_text(&sip->calFilePath);
}

void read_input(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == '+') {
    // The text ends at its first NUL, as a C text does.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    sb_readCal(1, text.c_str());
  } else {
    sb_readCal(0, fuzz_write_input("system.cal", data, size).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  msg_callback = msg_none;
  u_malloc_fn = count_malloc;
  u_calloc_fn = count_calloc;
  u_realloc_fn = count_realloc;
  u_free_fn = count_free;
  // Caches that live for the process (directories, names) are filled once here.
  const std::uint8_t warm[] = {'U', 'n', 'i', 't', ' ', '1', '\n'};
  read_input(warm, sizeof warm);
  release_record(&sysInfo[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const long before = g_live.load();
  read_input(data, size);
  release_record(&sysInfo[0]);
  release_record(&sysInfo[1]);
  if (g_live.load() != before) {
    std::fprintf(stderr, "calibration read left %ld blocks the records do not own\n",
                 g_live.load() - before);
    std::abort();
  }
  return 0;
}
