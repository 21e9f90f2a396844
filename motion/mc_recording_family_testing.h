// A recording controller family for tests: filled through the dispatch table's test seam, every
// slot appends its call to a transcript and answers from a script. It behaves as a strict
// controller: the slots keep the record's state as a family must (mode, joystick, reports,
// moves and their counts, the joystick queue, queued moves), scripted statuses change per poll
// or at a platform-clock time, faults are injected per slot or per call text, and every request
// a real controller would refuse is recorded as a violation that tests assert empty.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "motion/mc_dispatch.h"

// One step of an axis's scripted status (slot 15): the value holds for `polls` reads, or, when
// until_ns is set, until the platform clock reaches it.
struct mc_rec_status_step_t {
  std::uint16_t status;
  int polls = 1;
  std::int64_t until_ns = 0;
};

struct mc_rec_script_t {
  std::vector<std::string> calls;  // "53(COM1,1,0)", "16(9)", "7": slot, then its arguments
  std::map<int, std::deque<err_code_t>> results;   // next answers per slot; 0 when none is left
  std::map<std::string, err_code_t> call_results;  // every call with this text answers this
  std::vector<std::string> violations;             // requests a controller would refuse
  int family = 0;                                  // slot 27, set by the fill
  int num_axes = 6;                                // slot 46
  std::int64_t open_handle = 100;                  // slot 53 stores it in the record
  std::uint16_t controller_error = 0;              // slot 16 for the controller (axis 9)
  std::uint16_t axis_error[8] = {};                // slot 16 per axis
  std::string config_name;                         // slot 24
  std::int16_t config_version[2] = {0, 0};
  std::uint16_t fw_major = 0;  // slot 18, also stored in the record
  std::uint16_t fw_minor = 0;
  std::uint16_t home_state = 0;            // slot 25, also the axis's home_found
  std::uint8_t closed_loop_supported = 0;  // slot 47 for axes not in closed_loop_axes
  std::map<std::uint16_t, std::uint8_t> closed_loop_axes;  // slot 47 per axis
  std::uint8_t amp_fault[8] = {};                          // slot 50 per axis
  std::vector<bool> registered_at_close;                   // slot 52: was the handle registered

  // Slot 15: scripted statuses per axis (0 to 7) and for the controller (9); once a script is
  // used up the axis reads idle_status and the controller 0.
  std::map<std::uint16_t, std::deque<mc_rec_status_step_t>> statuses;
  std::uint16_t idle_status = 2;  // not moving
  int status_polls = 0;           // slot 15 calls for all axes

  // The controller's positions (slot 17); a started move sets them to its target.
  std::int32_t ipos[8] = {};
  // The joystick queue (slot 30): (axis, operation 0 enable or 1 disable).
  std::vector<std::pair<std::uint16_t, int>> joy_queue;
  // Queued moves (slot 31 on): started together when the queue is released, dropped by slot 34.
  bool delaying = false;
  std::vector<std::pair<std::uint16_t, float>> delayed_moves;

  // Homing. A successful home (slot 20 for the record's Z axis, 21 for its axis, 33 for every
  // listed axis) takes home_ns[slot] on the platform clock, then the axes read home state 1
  // (slot 25) and their home_found is set. Slot 25 answers axis_home_state for the axes listed
  // there, home_state for the others.
  std::map<int, std::int64_t> home_ns;
  std::map<std::uint16_t, std::uint16_t> axis_home_state;
};
extern mc_rec_script_t mc_rec;

// Clears the script, selects the recording family for every later selection, resets the table.
void mc_rec_install();
// Restores the real family fills and the defaults.
void mc_rec_uninstall();
// The transcript joined with blanks.
std::string mc_rec_transcript();
// The transcript since the last call, and the transcript emptied.
std::string mc_rec_take();

// Scripts: the status of an axis (or the controller, 9) for n polls, or until a clock time.
void mc_rec_status_for(std::uint16_t axis, std::uint16_t status, int polls);
void mc_rec_status_until(std::uint16_t axis, std::uint16_t status, std::int64_t until_ns);
// The next k calls of a slot answer err.
void mc_rec_fail_next(int slot, err_code_t err, int k = 1);

// A controller family for the generic motion scenarios: what the fixture installs and the
// family number slot 27 answers. The back ends add their own entries beside the recording one.
struct mc_family_param_t {
  const char* name;
  const char* type;  // controller-type text the fixture selects with
  int family;        // what slot 27 answers
  void (*install)();
  void (*uninstall)();
};
// The recording family answering as each real family.
std::vector<mc_family_param_t> mc_rec_family_params();
