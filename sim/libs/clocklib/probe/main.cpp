// A program that exports no platform clock entries: loads the clock test library in virtual
// time and prints what its nap reported, so a test can see the library say it is outside.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "platform/plat_clock.h"
#include "platform/plat_library.h"

int main() {
  plat_library_t lib = plat_library_load("QsSimClock.dll");
  if (lib == nullptr) {
    std::printf("no library\n");
    return 2;
  }
  using nap_fn = int (*)(std::int64_t, std::int64_t*);
  auto nap = reinterpret_cast<nap_fn>(plat_library_symbol(lib, "qs_sim_clock_nap"));
  if (nap == nullptr) {
    std::printf("no entry\n");
    return 2;
  }
  plat_clock_use_virtual(true);
  std::int64_t elapsed = 0;
  int found = nap(1000000, &elapsed);
  plat_clock_use_virtual(false);
  std::printf("found=%d\n", found);
  return 0;
}
