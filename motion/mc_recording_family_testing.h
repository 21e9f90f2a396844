// A recording controller family for tests: filled through the dispatch table's test seam,
// every slot appends its call to a transcript and answers from a script.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "motion/mc_dispatch.h"

struct mc_rec_script_t {
  std::vector<std::string> calls;  // "53(COM1,1,0)", "16(9)", "7": slot, then its arguments
  std::map<int, std::deque<err_code_t>> results;  // next answers per slot; 0 when none is left
  int family = 0;                                 // slot 27, set by the fill
  int num_axes = 6;                               // slot 46
  std::int64_t open_handle = 100;                 // slot 53 stores it in the record
  std::uint16_t controller_error = 0;             // slot 16 for the controller (axis 9)
  std::string config_name;                        // slot 24
  std::int16_t config_version[2] = {0, 0};
  std::uint16_t fw_major = 0;  // slot 18, also stored in the record
  std::uint16_t fw_minor = 0;
  std::uint16_t home_state = 0;            // slot 25, also the axis's home_found
  std::uint8_t closed_loop_supported = 0;  // slot 47
  std::vector<bool> registered_at_close;   // slot 52: was the handle in the device table
};
extern mc_rec_script_t mc_rec;

// Clears the script, selects the recording family for every later selection, resets the table.
void mc_rec_install();
// Restores the real family fills and the defaults.
void mc_rec_uninstall();
// The transcript joined with blanks.
std::string mc_rec_transcript();
