// The simulated motion wrapper library, libMotionWrapperInterface.so: the library's "_MWI"
// entry points (motion/backends/mwi_binding.h) over connections opened on a configuration file,
// each a controller of six axes with its status, errors, events, DMI and closed-loop state; and
// a control API for tests. Test programs link it, so the control API reaches the instance the
// binding loads. The variants in build/lib/variants/ are separate instances reached only through
// their entry points (and sim_mwi_violation_count).
//
// Strict: a call before InitMotionWrapperInterface_MWI, an unknown handle, an axis above 5 or
// not present (GetLabel_MWI answers non-zero for an absent axis 0 to 7 instead), a null output,
// a double that is not finite, a mode, flag or channel out of range, a capture count beyond the
// buffer, an OpenComm_MWI whose last argument is not 1 or without a MAC address, and any call
// of an entry point the system only resolves, are violations. A configuration path that does
// not exist answers 278. Every entry point appends "Name(arguments)" to the call log (inputs
// only; doubles in their shortest exact form).
//
// A failed open's text is answered by GetErrorString_MWI for handle -1 (the handle a caller
// holds when the open wrote none).
//
// A move leaves its axis moving (status 1) for the axis's move_reads status reads, then
// stopped (status 2) at its target.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#define SIM_MWI_API __attribute__((visibility("default")))

namespace sim_mwi {

struct axis_t {
  bool present = true;
  char label = 'X';
  std::uint16_t node = 0;  // CAN node of the drive
  float pitch = 10.0f;
  std::uint16_t home_type = 1;
  float travel_min = -1.0f;
  float travel_max = 1.0f;
  float travel_zero = 0.0f;
  double accel = 5000.0;  // library units
  double velocity = 100000.0;
  std::uint16_t mode = 0;  // 1 absolute, 0 relative
  double commanded = 0.0;
  double actual = 0.0;
  bool joystick = false;
  bool report = false;  // per-axis position report
  bool closed_loop_supported = false;
  bool closed_loop = false;
  std::uint8_t amp_fault = 0;
  std::uint32_t status = 2;  // when not moving
  std::uint32_t error = 0;
  std::uint8_t home_state = 0;
  int move_reads = 2;  // status reads a move stays at 1
  int moving_left = 0;
  bool refuse_joystick = false;  // enabling leaves it off
  bool joystick_stuck = false;   // disabling leaves it on
  bool no_position = false;      // position reads leave the output as it was
  // Homing (FindHome_MWI): the axis reads moving for home_reads status reads (-1: it never
  // stops), or, when home_ns is above 0, until that long after the call on the platform clock;
  // it then reads homed unless home_fails.
  int home_reads = 2;
  std::int64_t home_ns = 0;
  std::int64_t home_due_ns = 0;
  bool home_fails = false;
};

struct connection_t {
  std::int64_t handle = 0;
  std::string config_path;
  std::uint8_t mac[6] = {};
  std::uint8_t flag = 0;
  axis_t axis[6];
  std::uint32_t status = 0;  // controller
  std::uint32_t error = 0;   // controller; 21 kill switch
  std::deque<std::uint32_t> events;
  bool reports = false;  // position reports on
  std::uint32_t dmi_status = 0;
  std::int32_t dmi_position[2] = {};
  std::int32_t dmi_preset[2] = {};
  std::vector<std::int32_t> capture;
  std::uint8_t align_view = 0;
  int align_view_calls = 0;
  std::string config_name = "sim_motion.cfg";
  bool config_name_null = false;
  std::string error_text;
  bool error_text_null = false;
  const void* pdo_handler = nullptr;
  const void* emcy_handler = nullptr;
  bool registered = false;
  // Connection, E-stop and open.
  bool estop = false;        // motion calls (Move_MWI, FindHome_MWI) answer 21 until a reset
  std::int64_t open_ns = 0;  // OpenComm_MWI takes this long on the platform clock
  // DMI reset (DmiReset_MWI): it zeroes both positions, counts itself, clears the status
  // word's error bit (bit 0) unless the error is kept, and, when told, drops every axis's home
  // state (the controller must home again).
  int dmi_resets = 0;
  bool dmi_reset_keeps_error = false;
  bool dmi_reset_unhomes = false;
  // The sample count GetDmiCaptureBufferSize_MWI answers instead of the buffer's size, when
  // not negative (a count the buffer does not hold).
  std::int64_t dmi_capture_count = -1;
};

// Forgets connections, faults, the call log and violations; the defaults go back to six axes
// X, Y, Z, P, R, T on nodes 1 to 6, Z supporting the external closed loop.
SIM_MWI_API void reset();
// The controller every later open starts from.
SIM_MWI_API void edit_defaults(const std::function<void(connection_t&)>& change);
// Changes an open connection under the library's lock; false when the handle is not open.
SIM_MWI_API bool edit(std::int64_t handle, const std::function<void(connection_t&)>& change);
// A copy of an open connection (handle 0 when it is not open) and the open handles.
SIM_MWI_API connection_t connection(std::int64_t handle);
SIM_MWI_API std::vector<std::int64_t> handles();
SIM_MWI_API bool initialised();
SIM_MWI_API void queue_event(std::int64_t handle, std::uint32_t kind);

// After `skip` calls that pass, the next k calls of the entry point answer the error number,
// the connection's error text becoming text (still answered as null while error_text_null).
SIM_MWI_API void fail_next(const std::string& name, int k, std::int32_t number,
                           const std::string& text, int skip = 0);

// The controller's E-stop: error 21, event 5 queued, motion calls failing 21; a reset clears
// it and queues event 3. False when the handle is not open.
SIM_MWI_API bool estop(std::int64_t handle);
SIM_MWI_API bool reset_controller(std::int64_t handle);
// The library's own thread (counted for virtual time): at due_ns on the platform clock the
// E-stop; every period_ns, `count` times, a position report (event 1) while reports are on.
// reset() and join_library_threads() wait for them.
SIM_MWI_API void estop_at(std::int64_t handle, std::int64_t due_ns);
SIM_MWI_API void report_every(std::int64_t handle, std::int64_t period_ns, int count);
SIM_MWI_API void join_library_threads();
// Delivers a PDO (8 data bytes) or an EMCY message (5 bytes) to the handlers registered on the
// connection, as the library's own thread does; false when none is registered.
// UnregisterCanEvents_MWI returns only after a running delivery.
SIM_MWI_API bool deliver_pdo(std::int64_t handle, std::uint32_t cob_id, std::uint32_t value,
                             const std::uint8_t* data);
SIM_MWI_API bool deliver_emcy(std::int64_t handle, int a, int b, int c, std::uint8_t d,
                              const std::uint8_t* p, std::uint8_t e);

SIM_MWI_API std::vector<std::string> calls();
SIM_MWI_API void clear_calls();
SIM_MWI_API std::vector<std::string> violations();

}  // namespace sim_mwi

extern "C" SIM_MWI_API int sim_mwi_violation_count();
