// The simulated acquisition library, libQvAcq.so: the 31 entry points the acquisition
// manager loads at run time, over devices, cameras and modes described by its settings file,
// and a control API for tests. Test programs link it, so the control API reaches the same
// instance that the manager loads.
//
// Settings file (the name given to InitDeviceMgr; a bare name lies in $SystemRoot):
//   [QVACQ]                      DEVICES=n
//   [ACQDEVICE<d>]               NAME=, ID= (default d*1000), CAMERAS=n, device attributes
//   [ACQDEVICE<d>.CAMERA<c>]     NAME=, ID= (default d*1000 + c*100), MODES=n, camera attributes
//   [ACQDEVICE<d>.CAMERA<c>.MODE<m>]  NAME=, ID= (default camera id + m), mode attributes
// Every other key of a section is an attribute that its query answers (as a number); a key
// left out does not answer. Counts may exceed the sections given (a name then is missing).
// GetLastAcqError answers the error of the last call, 0 when that call succeeded.
//
// AcqDeviceSet takes the attributes the system sets and nothing else, with finite values in
// range: the data scales and "DATA SKIP" whole from 1, "TRIGGER MODE" 1 or 2, the AOI origin
// whole and inside the current mode's sensor, shutter, gain and integration period from 0; a
// device selected but not open takes them. "GRAPHICS COMMAND" needs bit 1 of the device's
// "DISPLAY TYPE" (else error 26, which is no violation) and a well-formed block. The camera and
// mode Set entry points take nothing. A refused value is error 12 and a violation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#define SIM_ACQ_API __attribute__((visibility("default")))

namespace sim_acq {

// One call of AcqDeviceSet, AcqInputDeviceSet or AcqInputModeSet.
struct set_record_t {
  std::string entry;                // the entry point
  std::string name;                 // the attribute
  double value = 0;                 // numeric attributes
  std::string text;                 // "CFG FILE PATH"
  std::vector<std::uint8_t> block;  // "GRAPHICS COMMAND" (80 bytes)
};

// One overlay command the device took through "GRAPHICS COMMAND": the rectangle command 9
// (x, y, width, height inside the display) or the mode command 10 (mode).
struct graphics_record_t {
  int command = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int mode = 0;
  bool operator==(const graphics_record_t&) const = default;
};

// Where the library stands.
struct state_t {
  bool initialised = false;
  std::string ini_path;
  int device = 0;  // current ids, 0 = none
  int camera = 0;
  int mode = 0;
  bool open = false;
  int acquiring = 0;  // 0, or the start request that runs (1 grab, 2 live, 4 onboard)
  int frames = 0;     // frames of the running grab, or frames delivered in live acquisition
  int last_error = 0;
  int init_calls = 0;
  int free_calls = 0;
};

// Forgets everything: topology, state, records, injected failures and the scene.
SIM_ACQ_API void reset();

// The next `count` calls of `entry` after `skip` calls fail with library error `error` (which
// may be 0, a failure the library does not explain). A failing query does not answer.
SIM_ACQ_API void inject(const char* entry, int error, int skip = 0, int count = 1);

SIM_ACQ_API state_t state();
SIM_ACQ_API std::vector<std::string> calls();  // "Name(arguments)" in call order
SIM_ACQ_API std::vector<set_record_t> sets();
SIM_ACQ_API std::vector<std::array<std::uint8_t, 32>> start_blocks();
SIM_ACQ_API std::vector<std::array<std::uint8_t, 72>> read_blocks();
SIM_ACQ_API std::vector<graphics_record_t> graphics();  // the overlay commands taken
// What was refused as malformed (request blocks, values), one text each.
SIM_ACQ_API std::vector<std::string> violations();
SIM_ACQ_API void clear_records();  // calls, sets, blocks, graphics and violations only

// Frames show this scene (row after row, `width` samples a row, repeated as needed) instead of
// the pattern x + y + frame number; an empty scene brings the pattern back. Samples are masked
// to the mode's resolution.
SIM_ACQ_API void set_scene(int width, std::vector<std::uint16_t> samples);

}  // namespace sim_acq
