// A simulation library loaded at run time that takes part in virtual time through the
// program's exported clock entries: the tests of sim/sim_clock.h load it.
#include <cstdint>

#include "sim/sim_clock.h"

#define QS_EXPORT extern "C" __attribute__((visibility("default")))

// Sleeps ns on the platform clock from a thread that counts; *elapsed is what the clock moved.
// Answers 0 when the program exports no clock entries (the sleep then ran on real time).
QS_EXPORT int qs_sim_clock_nap(std::int64_t ns, std::int64_t* elapsed) {
  sim_clock::attach();
  std::int64_t start = sim_clock::now_ns();
  sim_clock::sleep_until(start + ns);
  *elapsed = sim_clock::now_ns() - start;
  sim_clock::detach();
  return sim_clock::missing() ? 0 : 1;
}
