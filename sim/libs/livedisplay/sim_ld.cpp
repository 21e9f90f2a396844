/*
 * Keeps a log of the live-display calls it receives, so that a test can read back what a host
 * sent. Each exported entry point turns its name and argument into text and hands it to record(),
 * which appends it under g_mutex; calls() copies the log out and reset() empties it under the same
 * mutex.
 */
#include "sim/libs/livedisplay/sim_ld.h"

#include <cstdio>
#include <mutex>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef SIM_LD_TAG
#define SIM_LD_TAG 1
#endif

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;

void record(std::string text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.push_back(std::move(text));
}

// %g keeps six significant digits: 0.25 is logged as 0.25, but 1234567 as 1.23457e+06.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

SIM_EXPORT int SetLDNFringes(int fringes) {
  record("SetLDNFringes(" + std::to_string(fringes) + ")");
  return 1;
}

SIM_EXPORT int SetLDPhaseRes(double resolution) {
  record("SetLDPhaseRes(" + number(resolution) + ")");
  return 1;
}

SIM_EXPORT int SetLDVornScale(double scale) {
  record("SetLDVornScale(" + number(scale) + ")");
  return 1;
}

SIM_EXPORT int SetLDMinArea(int area) {
  record("SetLDMinArea(" + std::to_string(area) + ")");
  return 1;
}

#ifndef SIM_LD_OMIT_COMMAND
SIM_EXPORT int RunLDCommand(const char* command) {
  record("RunLDCommand(\"" + std::string(command != nullptr ? command : "") + "\")");
  return SIM_LD_TAG;
}
#endif

namespace sim_ld {

void reset() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.clear();
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_calls;
}

}  // namespace sim_ld
