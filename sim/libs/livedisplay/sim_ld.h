// The simulated live-display library, libpulsaracq.so: the five live-display entry points,
// each recording its argument, and a control API for tests (test programs link it). Variants:
// libQvLiveNoCmd.so without RunLDCommand, and libQvLive.so, the same
// library under another name for the settings file's MODULE key. RunLDCommand answers the
// build's tag: 1 for libpulsaracq.so, 2 for libQvLive.so.
#pragma once

#include <string>
#include <vector>

namespace sim_ld {

__attribute__((visibility("default"))) void reset();
// "SetLDNFringes(5)", "RunLDCommand(\"text\")", ... in call order.
__attribute__((visibility("default"))) std::vector<std::string> calls();

}  // namespace sim_ld
