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
// mode Set entry points take nothing. A refused value is error 12 and a violation. A mode that
// gives "MAN SHUTTER MIN" or "MAN SHUTTER MAX" (device units) refuses a shutter outside them.
//
// Frames come in time on the platform clock: from AcquireStart frame k (from 0) arrives
// (k + 1) spacings later, the spacing being the mode's "DATA RATE" period times "DATA SKIP"
// times the grab's skip + 1 (a mode without a rate sends none). A grab ends once its count has
// arrived; a start while one runs is error 5. The device keeps the last "GRAB DATA BUFFERS"
// frames (every frame of the run when it does not answer); a read of an older one is error 17.
// ReadDevice waits for its frame, the library's lock released, up to the block's time-out in
// ms (0: no limit); a frame that does not come in time is error 16 once the time-out has passed,
// and at once under time-out 0 for a frame that never will. The current frame (request 2) is
// the next to arrive, or the last of a grab that has ended. A stop, close or free from another
// thread ends a waiting read with error 7. Onboard results (requests 5 to 7) are ready once the
// onboard run's count of frames has arrived.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
  int acquiring = 0;  // 0, or the start request of the run (1 grab, 2 live, 4 onboard)
  int frames = 0;     // frames of the run arrived so far
  bool run_ended = false;  // a grab or onboard run whose count has arrived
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

// Faults of single frames, for every run from now on (frames counted from 0 in each run).
enum class frame_fault_t {
  late,        // arrives late_ns after its time
  lost,        // never delivered: a read of it is error 21
  field_drop,  // error 25
  corrupt,     // error 18
};
SIM_ACQ_API void set_frame_fault(int frame, frame_fault_t fault, std::int64_t late_ns = 0);
// Takes every frame fault and the stall away.
SIM_ACQ_API void reset_faults();
// The camera stalls: no frame from `frame` on (-1 takes the stall away).
SIM_ACQ_API void set_stall_from(int frame);
// The scene's brightness as a function of a frame's arrival time on the platform clock:
// samples are scaled by it, rounded and clamped to the resolution. An empty function is 1.
SIM_ACQ_API void set_brightness(std::function<double(std::int64_t arrival_ns)> brightness);
// When frame k of the current run arrives on the platform clock; -1 when it never will.
SIM_ACQ_API std::int64_t frame_arrival_ns(int frame);

// Every call with the platform clock's time and the calling thread (numbered from 1 in the
// order threads first call the library).
struct transcript_entry_t {
  std::int64_t time_ns = 0;
  int thread = 0;
  std::string call;
};
SIM_ACQ_API std::vector<transcript_entry_t> transcript();
// A ReadDevice that began while another was still in the library (waiting for its frame).
struct overlap_t {
  std::int64_t time_ns = 0;
  int thread = 0;
  std::array<std::uint8_t, 72> block{};
  int other_thread = 0;
  std::array<std::uint8_t, 72> other_block{};
};
SIM_ACQ_API std::vector<overlap_t> overlapping_reads();

}  // namespace sim_acq
