// The simulated motion wrapper library.
//   1. state, log and checks
//   2. the entry points, by group
//   3. the control API
#include "sim/libs/mwi/sim_mwi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "motion/backends/mwi_binding.h"
#include "sim/sim_clock.h"

// C linkage keeps the exported names unmangled, so that a host can resolve them by name at run
// time.
#define SIM_MWI_EXPORT extern "C" SIM_MWI_API

namespace sim_mwi {
namespace {

// ---- 1. state, log and checks ----

constexpr mc_mwi_err_t kCommError = 256;
// Answered by OpenComm_MWI when the configuration path is null or is not a regular file.
constexpr mc_mwi_err_t kConfigMissing = 278;
// The answer for an axis number out of range and for an axis that is not present.
constexpr mc_mwi_err_t kAxisInactive = 267;
// The answer to a bad argument: a null output, a value that is not finite, a number out of range.
constexpr mc_mwi_err_t kConfigError = 268;

// One per entry point name. skip runs down first, then left: with skip 1 and left 2 the first call
// passes, the second and third fail, and from the fourth on the entry has no effect.
struct fault_t {
  int skip = 0;  // calls that pass before the failing ones
  int left = 0;
  mc_mwi_err_t number = 0;
  std::string text;
};

connection_t make_defaults();

// Everything the entry points and the control API share, guarded by mu. Where both mutexes are
// needed, delivery is taken before mu; the other order could deadlock with a delivery in progress.
struct state_t {
  state_t() : defaults(make_defaults()) {}
  std::mutex mu;
  bool initialised = false;
  connection_t defaults;
  std::map<std::int64_t, connection_t> open;
  // Goes up with each successful open and is not put back by reset(), so a stale handle cannot
  // match a later connection: after 0x5100, 0x5101 and a reset, the next is 0x5102.
  std::int64_t next_handle = 0x5100;
  // std::less<> lets call_t look a fault up by string_view without building a string.
  std::map<std::string, fault_t, std::less<>> faults;
  std::vector<std::string> calls;
  std::vector<std::string> violations;
  std::string open_error_text;  // of the last failed open
  // Taken around a delivery to the registered handlers and by UnregisterCanEvents_MWI, before mu.
  std::mutex delivery;
};

// The connection that each open starts from: nodes 1 to 6, pitch 1 and zero travel on the last
// three axes, and external closed loop on axis 2 (Z) only. Fields not set here keep the defaults
// of their types.
connection_t make_defaults() {
  connection_t c;
  const char labels[] = {'X', 'Y', 'Z', 'P', 'R', 'T'};
  for (int i = 0; i < 6; ++i) {
    axis_t& a = c.axis[i];
    a.label = labels[i];
    a.node = static_cast<std::uint16_t>(i + 1);
    if (i >= 3) {
      a.pitch = 1.0f;
      a.travel_min = a.travel_max = 0.0f;
    }
  }
  c.axis[2].closed_loop_supported = true;
  return c;
}

// The state is built on first use, and the language makes that first use safe between threads, so
// it can be called before mu is held.
state_t& st() {
  static state_t s;
  return s;
}

std::string text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Callers write std::int64_t{x} for smaller integers, since a plain uint16_t would be ambiguous
// between this overload and the double one.
std::string text(std::int64_t v) { return std::to_string(v); }

// One call: logged, its fault (if any) taken. Holds the lock for the entry point's body.
class call_t {
 public:
  // The call is logged before any check, so refused calls appear in the log too. The fault is also
  // counted here, so a call later refused for its handle or axis still uses up one skip or one
  // failure. The name is kept as a view and must outlive the object; callers pass literals.
  call_t(std::string_view name, std::string args) : lock_(st().mu), name_(name) {
    st().calls.push_back(std::string(name) + "(" + args + ")");
    auto it = st().faults.find(name);
    if (it != st().faults.end() && it->second.left > 0) {
      if (it->second.skip > 0) {
        --it->second.skip;
      } else {
        --it->second.left;
        fault_ = &it->second;
      }
    }
  }
  // Takes no lock itself: the object already holds mu, and the mutex is not recursive.
  void violation(const std::string& what) {
    st().violations.push_back(std::string(name_) + ": " + what);
  }
  bool initialised() {
    if (!st().initialised) violation("called before InitMotionWrapperInterface_MWI");
    return st().initialised;
  }
  // The connection of a handle, or null (a violation).
  connection_t* connection(mc_mwi_handle_t h) {
    // Checked first, so that a call before initialisation is recorded once, and not again as an
    // unknown handle.
    if (!initialised()) return nullptr;
    auto it = st().open.find(h);
    if (it == st().open.end()) {
      violation("unknown handle " + std::to_string(h));
      return nullptr;
    }
    // Points into the map's own node, so it stays valid while mu is held and until the handle is
    // erased.
    return &it->second;
  }
  // The axis of a connection, or null (a violation).
  axis_t* axis(connection_t* c, std::uint16_t a) {
    // A null connection was already recorded by connection(), so nothing is added here.
    if (c == nullptr) return nullptr;
    if (a > 5) {
      violation("axis " + std::to_string(a) + " out of range");
      return nullptr;
    }
    if (!c->axis[a].present) {
      violation("axis " + std::to_string(a) + " not present");
      return nullptr;
    }
    return &c->axis[a];
  }
  // Records a null pointer and answers false; callers test it before writing through the pointer.
  template <typename T>
  bool output(T* p) {
    if (p == nullptr) violation("null output");
    return p != nullptr;
  }
  bool finite(double v) {
    if (!std::isfinite(v)) violation("value not finite: " + text(v));
    return std::isfinite(v);
  }
  // Both ends are allowed: within(v, 0, 1) takes 0 and 1 and refuses 2.
  bool within(unsigned v, unsigned lo, unsigned hi, const char* what) {
    if (v < lo || v > hi) violation(std::string(what) + " " + std::to_string(v) + " out of range");
    return v >= lo && v <= hi;
  }
  // The injected fault's number (its text becoming the connection's), or 0.
  mc_mwi_err_t fault(connection_t* c) {
    // Only reports the fault that the constructor took, so asking again does not use up another
    // one.
    if (fault_ == nullptr) return 0;
    // GetErrorString_MWI answers this text for the connection's handle until something replaces
    // it.
    if (c != nullptr) c->error_text = fault_->text;
    return fault_->number;
  }
  std::string fault_text() const { return fault_ != nullptr ? fault_->text : std::string(); }

 private:
  // Declared first, so it is taken before the constructor body touches the state and released
  // last. While a call_t lives, its thread must not enter another entry point or control function
  // that locks mu, because it would block on itself.
  std::lock_guard<std::mutex> lock_;
  std::string_view name_;
  // Points into the faults map, whose entries are erased only by reset() under mu, so it cannot
  // dangle during the call.
  fault_t* fault_ = nullptr;
};

std::string args(mc_mwi_handle_t h) { return text(h); }
// The leading arguments as the log shows them: handle 0x5100 and axis 2 give "20736, 2".
std::string args(mc_mwi_handle_t h, std::uint16_t axis) {
  return text(h) + ", " + text(std::int64_t{axis});
}

// The shape of most axis entry points: the connection, the axis, the fault; body on success.
template <typename F>
mc_mwi_err_t axis_call(const char* name, mc_mwi_handle_t h, std::uint16_t axis, std::string extra,
                       F body) {
  // extra brings its own leading comma: a move of axis 0 to 1.5 is logged as Move_MWI(20736, 0,
  // 1.5).
  call_t call(name, args(h, axis) + extra);
  connection_t* c = call.connection(h);
  if (c == nullptr) return kCommError;
  axis_t* a = call.axis(c, axis);
  if (a == nullptr) return kAxisInactive;
  // An injected failure returns before the body, so the axis keeps its state as if the command had
  // not arrived. Misuse of the handle or axis is found first and hides the fault.
  if (mc_mwi_err_t e = call.fault(c); e != 0) return e;
  return body(call, *c, *a);
}

// The same order as axis_call for entry points that act on a whole connection: log, handle, fault,
// body.
template <typename F>
mc_mwi_err_t handle_call(const char* name, mc_mwi_handle_t h, std::string extra, F body) {
  call_t call(name, args(h) + extra);
  connection_t* c = call.connection(h);
  if (c == nullptr) return kCommError;
  if (mc_mwi_err_t e = call.fault(c); e != 0) return e;
  return body(call, *c);
}

// An entry point the system resolves and never calls.
mc_mwi_err_t never_called(const char* name, mc_mwi_handle_t h) {
  // The handle is not looked up, so a call adds just this one violation whatever handle it brings,
  // and still answers success.
  call_t call(name, args(h));
  call.violation("never called by the system");
  return 0;
}

// value runs under mu once the checks have passed, and it gets the axis by reference, so a reader
// may also change the axis, as GetAxisStatus_MWI does. On any error *out is left untouched.
template <typename T, typename V>
mc_mwi_err_t read_axis(const char* name, mc_mwi_handle_t h, std::uint16_t axis, T* out, V value) {
  return axis_call(name, h, axis, "", [&](call_t& call, connection_t&, axis_t& a) {
    if (!call.output(out)) return kConfigError;
    *out = static_cast<T>(value(a));
    return 0;
  });
}

mc_mwi_err_t read_position(const char* name, mc_mwi_handle_t h, std::uint16_t axis, double* out,
                           bool commanded) {
  return axis_call(name, h, axis, "", [&](call_t& call, connection_t&, axis_t& a) {
    if (!call.output(out)) return kConfigError;
    // With no_position set, the call succeeds but leaves *out alone, so a caller that trusts the
    // return code alone keeps whatever its variable held before.
    if (!a.no_position) *out = commanded ? a.commanded : a.actual;
    return 0;
  });
}

}  // namespace
}  // namespace sim_mwi

using namespace sim_mwi;

// ---- 2. the entry points, by group ----

SIM_MWI_EXPORT mc_mwi_err_t InitMotionWrapperInterface_MWI() {
  call_t call("InitMotionWrapperInterface_MWI", "");
  // Calling it again only sets the flag again; connections that are already open are kept.
  st().initialised = true;
  return 0;
}

SIM_MWI_EXPORT mc_mwi_err_t CloseMotionWrapperInterface_MWI() {
  call_t call("CloseMotionWrapperInterface_MWI", "");
  // Called for the violation it records; closing without an open interface still answers 0.
  call.initialised();
  // Connections are not closed. Their handles are refused while the flag is false and work again
  // after the next initialisation.
  st().initialised = false;
  return 0;
}

namespace {
// The library shares the CAN bridge named by the MAC address: opening it takes the bridge's
// event handlers from whoever had them (the bridge library of the program, when it has one).
void displace_bridge_handlers(const std::uint8_t* mac) {
  // A null or all-zero address names no bridge, so no handlers are displaced.
  if (mac == nullptr || std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0; })) return;
  using register_fn = int (*)(void*, void*);
  // Looked up among the symbols loaded in the process, so this library needs no link to the bridge
  // library and carries on when the entry is absent.
  auto reg = reinterpret_cast<register_fn>(dlsym(RTLD_DEFAULT, "CAN_RegisterEvents"));
  if (reg != nullptr) reg(nullptr, nullptr);
}
}  // namespace

SIM_MWI_EXPORT mc_mwi_err_t OpenComm_MWI(const char* config_path, const std::uint8_t* mac,
                                         mc_mwi_handle_t* h, std::uint8_t flag, std::int32_t one) {
  std::int64_t open_ns = 0;
  {
    // The delay is copied out under a short lock, because sleeping with mu held would stall all
    // other users of the state for the whole open. The call is therefore logged when the delay
    // ends, not when it starts.
    std::lock_guard<std::mutex> lock(st().mu);
    open_ns = st().defaults.open_ns;
  }
  if (open_ns > 0) sim_clock::sleep_until(sim_clock::now_ns() + open_ns);
  // Done before call_t takes mu, so the bridge library's code does not run under this library's
  // lock. It also comes before the checks, so an open that then fails has displaced the handlers
  // all the same.
  displace_bridge_handlers(mac);
  std::string mac_text = "null";
  if (mac != nullptr) {
    mac_text.clear();
    static const char hex[] = "0123456789abcdef";
    // Two lower-case digits a byte, high half first and no separators: byte 0x0a gives 0a.
    for (int i = 0; i < 6; ++i) {
      mac_text += hex[mac[i] >> 4];
      mac_text += hex[mac[i] & 15];
    }
  }
  call_t call("OpenComm_MWI", std::string(config_path != nullptr ? config_path : "null") + ", " +
                                  mac_text + ", " + text(std::int64_t{flag}) + ", " +
                                  text(std::int64_t{one}));
  if (!call.initialised()) return kConfigError;
  if (mac == nullptr) call.violation("no MAC address");
  // Recorded only; the open goes on and can still succeed.
  if (one != 1) call.violation("last argument " + std::to_string(one) + ", not 1");
  // The output is tested first, so a null h is recorded even when the address is null too.
  if (!call.output(h) || mac == nullptr) return kConfigError;
  // There is no connection yet to hold the fault's text, so it goes to open_error_text, which
  // GetErrorString_MWI answers for handle -1.
  if (mc_mwi_err_t e = call.fault(nullptr); e != 0) {
    st().open_error_text = call.fault_text();
    return e;
  }
  std::error_code ec;
  // The overload with an error code answers false on a file system error instead of throwing
  // through a C entry point. The file only has to exist; its content is not read.
  if (config_path == nullptr || !std::filesystem::is_regular_file(config_path, ec)) {
    st().open_error_text = "configuration file not found";
    return kConfigMissing;
  }
  // A copy, so a later edit_defaults() changes future connections and leaves this one alone.
  connection_t c = st().defaults;
  c.handle = st().next_handle++;
  c.config_path = config_path;
  std::copy(mac, mac + 6, c.mac);
  c.flag = flag;
  *h = c.handle;
  st().open[c.handle] = c;
  return 0;
}

SIM_MWI_EXPORT mc_mwi_err_t CloseComm_MWI(mc_mwi_handle_t h) {
  call_t call("CloseComm_MWI", args(h));
  connection_t* c = call.connection(h);
  if (c == nullptr) return kCommError;
  if (mc_mwi_err_t e = call.fault(c); e != 0) return e;  // the connection stays open
  // From here on c dangles, and further use of the handle is recorded as an unknown handle.
  st().open.erase(h);
  return 0;
}

#ifndef SIM_MWI_OMIT_REQUIRED
SIM_MWI_EXPORT mc_mwi_err_t CheckForEStopEvent_MWI(mc_mwi_handle_t h) {
  return never_called("CheckForEStopEvent_MWI", h);
}
#endif

SIM_MWI_EXPORT mc_mwi_err_t DisableAxisJoystick_MWI(mc_mwi_handle_t h, std::uint16_t axis) {
  return axis_call("DisableAxisJoystick_MWI", h, axis, "", [](call_t&, connection_t&, axis_t& a) {
    // A stuck joystick stays on after a disable that reports success, but one that was already off
    // is not turned on.
    a.joystick = a.joystick && a.joystick_stuck;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t DisableJoystick_MWI(mc_mwi_handle_t h) {
  return handle_call("DisableJoystick_MWI", h, "", [](call_t&, connection_t& c) {
    for (axis_t& a : c.axis) a.joystick = a.joystick && a.joystick_stuck;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t DisablePositionReports_MWI(mc_mwi_handle_t h) {
  return handle_call("DisablePositionReports_MWI", h, "", [](call_t&, connection_t& c) {
    // Threads of report_every() keep running; they add no events while this is false.
    c.reports = false;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t EnableAxisJoystick_MWI(mc_mwi_handle_t h, std::uint16_t axis) {
  return axis_call("EnableAxisJoystick_MWI", h, axis, "", [](call_t&, connection_t&, axis_t& a) {
    // A refusal still answers 0; the host can see it only by asking GetIsJoystickEnabled_MWI.
    a.joystick = !a.refuse_joystick;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t EnableJoystick_MWI(mc_mwi_handle_t h) {
  return handle_call("EnableJoystick_MWI", h, "", [](call_t&, connection_t& c) {
    // Absent axes are set to off as well, so an axis added later by a test does not start with its
    // joystick on.
    for (axis_t& a : c.axis) a.joystick = a.present && !a.refuse_joystick;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t EnablePositionReports_MWI(mc_mwi_handle_t h) {
  return handle_call("EnablePositionReports_MWI", h, "", [](call_t&, connection_t& c) {
    c.reports = true;
    return 0;
  });
}

#ifndef SIM_MWI_OMIT_REQUIRED
SIM_MWI_EXPORT mc_mwi_err_t FindHome_MWI(mc_mwi_handle_t h, std::uint16_t axis) {
  return axis_call("FindHome_MWI", h, axis, "", [](call_t&, connection_t& c, axis_t& a) {
    // The same number that estop() puts in the connection's error. Motion stays refused until
    // reset_controller().
    if (c.estop) return mc_mwi_err_t{21};
    // The target becomes zero at once; the actual position follows only when the homing ends.
    a.commanded = 0.0;
    a.home_due_ns = 0;
    // Homing ends in one of two ways. A positive home_ns ends it by the clock, and any count left
    // from an earlier move is dropped; otherwise it ends after home_reads reads of the axis
    // status.
    if (a.home_ns > 0) {
      a.home_due_ns = sim_clock::now_ns() + a.home_ns;
      a.moving_left = 0;
    } else {
      // A negative count stands for a homing that does not end: the axis goes on reading as moving
      // for as long as a test could poll it.
      a.moving_left = a.home_reads < 0 ? std::numeric_limits<int>::max() : a.home_reads;
    }
    // With neither a time nor a count to wait for, the axis is home before the call returns.
    if (a.moving_left == 0 && a.home_due_ns == 0) a.actual = a.commanded;
    // Set when homing starts, not when it ends, so the home state alone does not tell that the
    // axis has arrived. A failing home still answers 0 and still moves; only this value shows the
    // failure.
    a.home_state = a.home_fails ? 0 : 1;
    return mc_mwi_err_t{0};
  });
}
#endif

SIM_MWI_EXPORT mc_mwi_err_t GetAcceleration_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                double* out) {
  return read_axis("GetAcceleration_MWI", h, axis, out, [](axis_t& a) { return a.accel; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetAxisError_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                             std::uint32_t* out) {
  return read_axis("GetAxisError_MWI", h, axis, out, [](axis_t& a) { return a.error; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetAxisStatus_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                              std::uint32_t* out) {
  // Motion advances here, when the host polls; reading the position does not advance it. Answer 1
  // means still moving.
  return read_axis("GetAxisStatus_MWI", h, axis, out, [](axis_t& a) -> std::uint32_t {
    if (a.home_due_ns > 0) {
      // Homing started at 2000000 with home_ns 5000000 is due at 7000000: a read at 6999999
      // answers 1, and a read at 7000000 puts the axis at its target and goes on below.
      if (sim_clock::now_ns() < a.home_due_ns) return 1;
      a.home_due_ns = 0;
      a.actual = a.commanded;
    }
    if (a.moving_left > 0) {
      // With two reads left, the first answers 1; the second moves the axis to its target but
      // still answers 1; the third answers the stored status.
      if (--a.moving_left == 0) a.actual = a.commanded;
      return 1;
    }
    return a.status;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetError_MWI(mc_mwi_handle_t h, std::uint32_t* out) {
  return handle_call("GetError_MWI", h, "", [&](call_t& call, connection_t& c) {
    if (!call.output(out)) return kConfigError;
    *out = c.error;
    return 0;
  });
}

SIM_MWI_EXPORT const char* GetErrorString_MWI(mc_mwi_handle_t h) {
  call_t call("GetErrorString_MWI", args(h));
  // Handle -1 belongs to no connection, so it is served before the lookup would record it as
  // unknown. Before initialisation it falls through and is recorded as such.
  if (h == -1 && st().initialised) return st().open_error_text.c_str();
  connection_t* c = call.connection(h);
  if (c == nullptr) return "";
  // The caller gets a pointer into the connection's string after mu is released, so it holds only
  // until the text changes or the connection is closed.
  return c->error_text_null ? nullptr : c->error_text.c_str();
}

SIM_MWI_EXPORT mc_mwi_err_t GetEvent_MWI(mc_mwi_handle_t h, std::uint32_t* kind) {
  return handle_call("GetEvent_MWI", h, "", [&](call_t& call, connection_t& c) {
    if (!call.output(kind)) return kConfigError;
    *kind = 0;
    // Oldest event first, one a call; an empty queue succeeds with kind 0. An injected fault
    // returns earlier, so the event is not lost and waits for the next call.
    if (!c.events.empty()) {
      *kind = c.events.front();
      c.events.pop_front();
    }
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetHomeState_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                             std::uint8_t* out) {
  return read_axis("GetHomeState_MWI", h, axis, out, [](axis_t& a) { return a.home_state; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetHomeType_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                            std::uint16_t* out) {
  return read_axis("GetHomeType_MWI", h, axis, out, [](axis_t& a) { return a.home_type; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetIsJoystickEnabled_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                     std::uint8_t* out) {
  return read_axis("GetIsJoystickEnabled_MWI", h, axis, out,
                   [](axis_t& a) { return a.joystick ? 1 : 0; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetLabel_MWI(mc_mwi_handle_t h, std::uint16_t axis, char* out) {
  // Does not use axis_call because labels may be asked of axes that do not exist: 6, 7 and absent
  // axes answer inactive without a violation, and only 8 and above is misuse. A single character
  // is written, with no terminating zero.
  call_t call("GetLabel_MWI", args(h, axis));
  connection_t* c = call.connection(h);
  if (c == nullptr) return kCommError;
  if (axis > 7) {
    call.violation("axis " + std::to_string(axis) + " out of range");
    return kAxisInactive;
  }
  if (!call.output(out)) return kConfigError;
  if (axis > 5 || !c->axis[axis].present) return kAxisInactive;
  if (mc_mwi_err_t e = call.fault(c); e != 0) return e;
  *out = c->axis[axis].label;
  return 0;
}

SIM_MWI_EXPORT mc_mwi_err_t GetNodeId_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                          std::uint16_t* out) {
  return read_axis("GetNodeId_MWI", h, axis, out, [](axis_t& a) { return a.node; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetPitch_MWI(mc_mwi_handle_t h, std::uint16_t axis, float* out) {
  return read_axis("GetPitch_MWI", h, axis, out, [](axis_t& a) { return a.pitch; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetStatus_MWI(mc_mwi_handle_t h, std::uint32_t* out) {
  return handle_call("GetStatus_MWI", h, "", [&](call_t& call, connection_t& c) {
    if (!call.output(out)) return kConfigError;
    *out = c.status;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetTravelMax_MWI(mc_mwi_handle_t h, std::uint16_t axis, float* out) {
  return read_axis("GetTravelMax_MWI", h, axis, out, [](axis_t& a) { return a.travel_max; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetTravelMin_MWI(mc_mwi_handle_t h, std::uint16_t axis, float* out) {
  return read_axis("GetTravelMin_MWI", h, axis, out, [](axis_t& a) { return a.travel_min; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetTravelZero_MWI(mc_mwi_handle_t h, std::uint16_t axis, float* out) {
  return read_axis("GetTravelZero_MWI", h, axis, out, [](axis_t& a) { return a.travel_zero; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetVelocity_MWI(mc_mwi_handle_t h, std::uint16_t axis, double* out) {
  return read_axis("GetVelocity_MWI", h, axis, out, [](axis_t& a) { return a.velocity; });
}

// Asked by the poll thread: not logged, so that the log shows only the host's calls.
SIM_MWI_EXPORT std::int32_t HasEvent_MWI(mc_mwi_handle_t h) {
  // Without call_t no injected fault is taken and the initialised flag is not looked at; an
  // unknown handle still counts as a violation.
  std::lock_guard<std::mutex> lock(st().mu);
  auto it = st().open.find(h);
  if (it == st().open.end()) {
    st().violations.push_back("HasEvent_MWI: unknown handle " + std::to_string(h));
    return 0;
  }
  return it->second.events.empty() ? 0 : 1;
}

SIM_MWI_EXPORT mc_mwi_err_t Move_MWI(mc_mwi_handle_t h, std::uint16_t axis, double target) {
  return axis_call("Move_MWI", h, axis, ", " + text(target),
                   [&](call_t& call, connection_t& c, axis_t& a) {
                     if (c.estop) return mc_mwi_err_t{21};
                     if (!call.finite(target)) return kConfigError;
                     // Mode 1 is absolute. Otherwise the target is added to the commanded
                     // position, not the actual one: with commanded 5 and actual 3, a move by 2
                     // goes to 7, so moves sent in quick succession add up.
                     a.commanded = a.mode == 1 ? target : a.commanded + target;
                     a.moving_left = a.move_reads;
                     // With move_reads 0 the move is complete on return; otherwise
                     // GetAxisStatus_MWI completes it.
                     if (a.moving_left == 0) a.actual = a.commanded;
                     return 0;
                   });
}

SIM_MWI_EXPORT mc_mwi_err_t SetAcceleration_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                double value) {
  return axis_call("SetAcceleration_MWI", h, axis, ", " + text(value),
                   [&](call_t& call, connection_t&, axis_t& a) {
                     if (!call.finite(value)) return kConfigError;
                     // Stored to be read back. Like the velocity, it does not change how long a
                     // move takes; move_reads alone decides that.
                     a.accel = value;
                     return 0;
                   });
}

SIM_MWI_EXPORT mc_mwi_err_t SetMoveMode_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                            std::uint16_t mode) {
  return axis_call("SetMoveMode_MWI", h, axis, ", " + text(std::int64_t{mode}),
                   [&](call_t& call, connection_t&, axis_t& a) {
                     if (!call.within(mode, 0, 1, "mode")) return kConfigError;
                     a.mode = mode;
                     return 0;
                   });
}

SIM_MWI_EXPORT mc_mwi_err_t SetPositionReport_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                  std::uint8_t on) {
  return axis_call("SetPositionReport_MWI", h, axis, ", " + text(std::int64_t{on}),
                   [&](call_t& call, connection_t&, axis_t& a) {
                     if (!call.within(on, 0, 1, "flag")) return kConfigError;
                     // Stored for tests to inspect; report_every() goes by the connection's
                     // reports flag, not by this one.
                     a.report = on != 0;
                     return 0;
                   });
}

SIM_MWI_EXPORT mc_mwi_err_t SetVelocity_MWI(mc_mwi_handle_t h, std::uint16_t axis, double value) {
  return axis_call("SetVelocity_MWI", h, axis, ", " + text(value),
                   [&](call_t& call, connection_t&, axis_t& a) {
                     if (!call.finite(value)) return kConfigError;
                     a.velocity = value;
                     return 0;
                   });
}

SIM_MWI_EXPORT mc_mwi_err_t Stop_MWI(mc_mwi_handle_t h) {
  return handle_call("Stop_MWI", h, "", [](call_t&, connection_t& c) {
    for (axis_t& a : c.axis) {
      a.moving_left = 0;
      a.home_due_ns = 0;
      // Drops the rest of the move, so the next relative move starts from where the axis stands:
      // stopped at 4 on the way to 10, a move by 1 goes to 5. The home state is not changed.
      a.commanded = a.actual;
    }
    return 0;
  });
}

#ifndef SIM_MWI_OMIT_REQUIRED
SIM_MWI_EXPORT mc_mwi_err_t StopAxis_MWI(mc_mwi_handle_t h, std::uint16_t axis) {
  return axis_call("StopAxis_MWI", h, axis, "", [](call_t&, connection_t&, axis_t& a) {
    a.moving_left = 0;
    a.commanded = a.actual;
    return 0;
  });
}
#endif

// Position forms: GetPosition_MWI alone, or the actual and commanded pair (SIM_MWI_PAIR);
// SIM_MWI_BOTH_FORMS exports all three, SIM_MWI_POSITION_COMMANDED the first with the
// commanded reader only.
#if !defined(SIM_MWI_PAIR)
SIM_MWI_EXPORT mc_mwi_err_t GetPosition_MWI(mc_mwi_handle_t h, std::uint16_t axis, double* out) {
  return read_position("GetPosition_MWI", h, axis, out, false);
}
#endif
#if defined(SIM_MWI_PAIR) || defined(SIM_MWI_BOTH_FORMS)
SIM_MWI_EXPORT mc_mwi_err_t GetActualPosition_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                  double* out) {
  return read_position("GetActualPosition_MWI", h, axis, out, false);
}
#endif
#if defined(SIM_MWI_PAIR) || defined(SIM_MWI_BOTH_FORMS) || defined(SIM_MWI_POSITION_COMMANDED)
SIM_MWI_EXPORT mc_mwi_err_t GetCommandedPosition_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                     double* out) {
  return read_position("GetCommandedPosition_MWI", h, axis, out, true);
}
#endif

// CAN pass-through pair.
SIM_MWI_EXPORT std::uint8_t RegisterCanEvents_MWI(mc_mwi_handle_t h, const void* pdo_handler,
                                                  const void* emcy_handler) {
  // Answers 1 for success and 0 for failure, the reverse of the entry points that return an error
  // number.
  call_t call("RegisterCanEvents_MWI", args(h));
  connection_t* c = call.connection(h);
  if (c == nullptr) return 0;
  if (pdo_handler == nullptr || emcy_handler == nullptr) {
    call.violation("null handler");
    return 0;
  }
  // The fault's number cannot be returned here, but its text is left for GetErrorString_MWI.
  if (call.fault(c) != 0) return 0;
  c->pdo_handler = pdo_handler;
  c->emcy_handler = emcy_handler;
  c->registered = true;
  return 1;
}

#ifndef SIM_MWI_OMIT_UNREGISTER
SIM_MWI_EXPORT std::uint8_t UnregisterCanEvents_MWI(mc_mwi_handle_t h) {
  // Waits for a handler that is running, so none is inside the host's code once this returns. It
  // must come before call_t: a delivery holds this mutex while it takes mu. For the same reason a
  // handler must not unregister from within itself.
  std::lock_guard<std::mutex> delivery(st().delivery);
  call_t call("UnregisterCanEvents_MWI", args(h));
  connection_t* c = call.connection(h);
  if (c == nullptr) return 0;
  if (call.fault(c) != 0) return 0;
  c->pdo_handler = c->emcy_handler = nullptr;
  c->registered = false;
  return 1;
}
#endif

// DMI and external closed loop.
#ifndef SIM_MWI_OMIT_DMI
namespace {
// Channels count from 1 and the arrays from 0, so this must pass before channel - 1 is used as an
// index; channel 0 would fall before the array.
bool channel_ok(call_t& call, std::uint16_t channel) {
  return call.within(channel, 1, 2, "channel");
}
}  // namespace

SIM_MWI_EXPORT mc_mwi_err_t DmiReset_MWI(mc_mwi_handle_t h) {
  return handle_call("DmiReset_MWI", h, "", [](call_t&, connection_t& c) {
    c.dmi_position[0] = c.dmi_position[1] = 0;
    ++c.dmi_resets;
    // Clears bit 0 alone and keeps the others: status 5 becomes 4. With dmi_reset_keeps_error the
    // reset succeeds but the bit remains.
    if (!c.dmi_reset_keeps_error) c.dmi_status &= ~std::uint32_t{1};
    if (c.dmi_reset_unhomes) {
      for (axis_t& a : c.axis) a.home_state = 0;
    }
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetDmiCaptureBufferSize_MWI(mc_mwi_handle_t h, std::uint32_t* count) {
  // A dmi_capture_count of zero or more replaces the real size, so a test can announce more or
  // fewer samples than the buffer holds; a negative one gives the real size.
  return handle_call("GetDmiCaptureBufferSize_MWI", h, "", [&](call_t& call, connection_t& c) {
    if (!call.output(count)) return kConfigError;
    *count = c.dmi_capture_count >= 0 ? static_cast<std::uint32_t>(c.dmi_capture_count)
                                      : static_cast<std::uint32_t>(c.capture.size());
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetDmiCaptureBuffer_MWI(mc_mwi_handle_t h, std::int32_t* samples,
                                                    std::uint32_t count, std::uint32_t* unused) {
  return handle_call("GetDmiCaptureBuffer_MWI", h, ", " + text(std::int64_t{count}),
                     [&](call_t& call, connection_t& c) {
                       if (!call.output(samples) || !call.output(unused)) return kConfigError;
                       // Compared with the samples really held, not with the announced count, so
                       // the copy cannot run past the buffer. Nothing is copied when it fails.
                       if (count > c.capture.size()) {
                         call.violation("count beyond the capture buffer");
                         return kConfigError;
                       }
                       std::copy(c.capture.begin(), c.capture.begin() + count, samples);
                       *unused = count;
                       return 0;
                     });
}

SIM_MWI_EXPORT mc_mwi_err_t GetDmiPosition_MWI(mc_mwi_handle_t h, std::uint16_t channel,
                                               std::int32_t* counts) {
  return handle_call("GetDmiPosition_MWI", h, ", " + text(std::int64_t{channel}),
                     [&](call_t& call, connection_t& c) {
                       if (!channel_ok(call, channel) || !call.output(counts)) return kConfigError;
                       *counts = c.dmi_position[channel - 1] - c.dmi_preset[channel - 1];
                       return 0;
                     });
}

SIM_MWI_EXPORT mc_mwi_err_t GetDmiPreset_MWI(mc_mwi_handle_t h) {
  return never_called("GetDmiPreset_MWI", h);
}

SIM_MWI_EXPORT mc_mwi_err_t GetDmiStatus_MWI(mc_mwi_handle_t h, std::uint32_t* status) {
  return handle_call("GetDmiStatus_MWI", h, "", [&](call_t& call, connection_t& c) {
    if (!call.output(status)) return kConfigError;
    *status = c.dmi_status;
    return 0;
  });
}

SIM_MWI_EXPORT mc_mwi_err_t GetExternalClosedLoopAmplifierFault_MWI(mc_mwi_handle_t h,
                                                                    std::uint16_t axis,
                                                                    std::uint8_t* out) {
  return read_axis("GetExternalClosedLoopAmplifierFault_MWI", h, axis, out,
                   [](axis_t& a) { return a.amp_fault; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetExternalClosedLoopEnabled_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                             std::uint8_t* out) {
  return read_axis("GetExternalClosedLoopEnabled_MWI", h, axis, out,
                   [](axis_t& a) { return a.closed_loop ? 1 : 0; });
}

SIM_MWI_EXPORT mc_mwi_err_t GetIsDmiBufferReady_MWI(mc_mwi_handle_t h) {
  return never_called("GetIsDmiBufferReady_MWI", h);
}

SIM_MWI_EXPORT mc_mwi_err_t GetSupportsExternalClosedLoop_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                              std::uint8_t* out) {
  return read_axis("GetSupportsExternalClosedLoop_MWI", h, axis, out,
                   [](axis_t& a) { return a.closed_loop_supported ? 1 : 0; });
}

#ifndef SIM_MWI_OMIT_ONE_DMI
SIM_MWI_EXPORT mc_mwi_err_t SetDmiCaptureTrigger_MWI(mc_mwi_handle_t h) {
  return never_called("SetDmiCaptureTrigger_MWI", h);
}
#endif

SIM_MWI_EXPORT mc_mwi_err_t SetDmiPreset_MWI(mc_mwi_handle_t h, std::uint16_t channel,
                                             std::int32_t preset) {
  return handle_call("SetDmiPreset_MWI", h,
                     ", " + text(std::int64_t{channel}) + ", " + text(std::int64_t{preset}),
                     [&](call_t& call, connection_t& c) {
                       if (!channel_ok(call, channel)) return kConfigError;
                       // Stores an offset, not the preset itself, and GetDmiPosition_MWI subtracts
                       // it. At position 100 a preset of 30 stores 70, so the next read gives 30,
                       // and after 10 more counts it gives 40.
                       c.dmi_preset[channel - 1] = c.dmi_position[channel - 1] - preset;
                       return 0;
                     });
}

SIM_MWI_EXPORT mc_mwi_err_t SetExternalClosedLoopEnabled_MWI(mc_mwi_handle_t h, std::uint16_t axis,
                                                             std::uint8_t on) {
  return axis_call("SetExternalClosedLoopEnabled_MWI", h, axis, ", " + text(std::int64_t{on}),
                   [&](call_t& call, connection_t&, axis_t& a) {
                     if (!call.within(on, 0, 1, "flag")) return kConfigError;
                     // Applies to switching off as well: any call for such an axis is misuse.
                     if (!a.closed_loop_supported) {
                       call.violation("axis without external closed loop");
                       return kConfigError;
                     }
                     a.closed_loop = on != 0;
                     return 0;
                   });
}
#endif  // SIM_MWI_OMIT_DMI

#ifndef SIM_MWI_OMIT_OPTIONAL
SIM_MWI_EXPORT mc_mwi_err_t SetAlignViewIndicator_MWI(mc_mwi_handle_t h, std::uint8_t indicator) {
  return handle_call("SetAlignViewIndicator_MWI", h, ", " + text(std::int64_t{indicator}),
                     [&](call_t& call, connection_t& c) {
                       if (!call.within(indicator, 0, 1, "indicator")) return kConfigError;
                       c.align_view = indicator;
                       ++c.align_view_calls;
                       return 0;
                     });
}

SIM_MWI_EXPORT const char* GetConfigurationFile_MWI(mc_mwi_handle_t h) {
  call_t call("GetConfigurationFile_MWI", args(h));
  connection_t* c = call.connection(h);
  // The name comes from config_name, which is separate from the path given to OpenComm_MWI. The
  // pointer returned below holds only while the connection is open and the name unchanged.
  if (c == nullptr || c->config_name_null) return nullptr;
  return c->config_name.c_str();
}
#endif

// ---- 3. the control API ----

namespace sim_mwi {

void reset() {
  // Must come before mu is taken: the threads need mu for their edits, so joining them with it
  // held would never end. It waits until their scheduled work has run out.
  join_library_threads();
  std::lock_guard<std::mutex> lock(st().mu);
  state_t& s = st();
  s.initialised = false;
  s.defaults = make_defaults();
  s.open.clear();
  s.faults.clear();
  s.calls.clear();
  s.violations.clear();
  s.open_error_text.clear();
}

// The callback runs with mu held, so it must not call back into the control API or the entry
// points.
void edit_defaults(const std::function<void(connection_t&)>& change) {
  std::lock_guard<std::mutex> lock(st().mu);
  change(st().defaults);
}

// The same rule holds for this callback, and the reference it gets must not be kept. False means
// that the handle is not open and change was not called.
bool edit(std::int64_t handle, const std::function<void(connection_t&)>& change) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto it = st().open.find(handle);
  if (it == st().open.end()) return false;
  change(it->second);
  return true;
}

// A snapshot that later calls do not alter. An unknown handle gives a plain connection_t without
// the values that make_defaults() sets.
connection_t connection(std::int64_t handle) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto it = st().open.find(handle);
  return it == st().open.end() ? connection_t{} : it->second;
}

// In ascending order, which is also the order of opening because handles only grow.
std::vector<std::int64_t> handles() {
  std::lock_guard<std::mutex> lock(st().mu);
  std::vector<std::int64_t> out;
  for (const auto& [h, c] : st().open) out.push_back(h);
  return out;
}

bool initialised() {
  std::lock_guard<std::mutex> lock(st().mu);
  return st().initialised;
}

// An event for a handle that is not open is dropped silently.
void queue_event(std::int64_t handle, std::uint32_t kind) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto it = st().open.find(handle);
  if (it != st().open.end()) it->second.events.push_back(kind);
}

// name must be the full entry point name, such as Move_MWI. A new call replaces what was left of
// the earlier fault for that name, and k of 0 cancels it.
void fail_next(const std::string& name, int k, std::int32_t number, const std::string& text,
               int skip) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().faults[name] = fault_t{skip, k, number, text};
}

// ---- connection, E-stop and CAN delivery ----

bool estop(std::int64_t handle) {
  // Move_MWI and FindHome_MWI are refused from now on. Axes already moving are not stopped here,
  // and the host learns of the stop from the queued event or from GetError_MWI.
  return edit(handle, [](connection_t& c) {
    c.estop = true;
    c.error = 21;
    c.events.push_back(5);
  });
}

bool reset_controller(std::int64_t handle) {
  return edit(handle, [](connection_t& c) {
    c.estop = false;
    c.error = 0;
    c.events.push_back(3);
  });
}

namespace {
// Guards only the list of threads, so starting one does not need mu, which the threads themselves
// take.
std::mutex g_threads_mu;
std::vector<std::thread> g_threads;

// Threads are kept to be joined later. Destroying one that is still joinable ends the program, so
// a test that starts any must call join_library_threads() or reset() before it exits.
void start_library_thread(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(g_threads_mu);
  g_threads.push_back(sim_clock::start_thread(std::move(body)));
}
}  // namespace

// due_ns is a point on the clock, not a delay. If the connection is closed by then, nothing
// happens.
void estop_at(std::int64_t handle, std::int64_t due_ns) {
  start_library_thread([handle, due_ns] {
    sim_clock::sleep_until(due_ns);
    estop(handle);
  });
}

void report_every(std::int64_t handle, std::int64_t period_ns, int count) {
  // Read on the caller's thread, so the schedule counts from this call and not from whenever the
  // new thread gets to run.
  const std::int64_t start = sim_clock::now_ns();
  start_library_thread([handle, period_ns, count, start] {
    for (int i = 1; i <= count; ++i) {
      // Each deadline is worked out from start, so lateness does not build up: start 1000 and
      // period 500 give 1500, 2000, 2500.
      sim_clock::sleep_until(start + i * period_ns);
      edit(handle, [](connection_t& c) {
        // A tick that falls while reports are off is skipped and not made up later.
        if (c.reports) c.events.push_back(1);
      });
    }
  });
}

void join_library_threads() {
  // The list is swapped out so that the joins run without the lock; a thread started meanwhile
  // goes into the emptied list and waits for the next join.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_threads_mu);
    threads.swap(g_threads);
  }
  for (std::thread& t : threads) t.join();
}

namespace {
using pdo_handler_t = void (*)(std::uint32_t, std::uint32_t, const std::uint8_t*);
using emcy_handler_t = void (*)(int, int, int, std::uint8_t, const std::uint8_t*, std::uint8_t);

// The registered handlers of a connection, read under the delivery guard.
bool registered(std::int64_t handle, const void** pdo, const void** emcy) {
  // The pointers are copied out and mu is released on return, so the handler itself runs without
  // it.
  std::lock_guard<std::mutex> lock(st().mu);
  auto it = st().open.find(handle);
  if (it == st().open.end() || !it->second.registered) return false;
  *pdo = it->second.pdo_handler;
  *emcy = it->second.emcy_handler;
  return true;
}
}  // namespace

bool deliver_pdo(std::int64_t handle, std::uint32_t cob_id, std::uint32_t value,
                 const std::uint8_t* data) {
  // Held until the handler returns, which is what UnregisterCanEvents_MWI waits for.
  std::lock_guard<std::mutex> delivery(st().delivery);
  const void* pdo = nullptr;
  const void* emcy = nullptr;
  if (!registered(handle, &pdo, &emcy)) return false;
  // The handler may call entry points that need only mu, but unregistering or starting another
  // delivery on this thread would block on itself. The type is not checked: the registered pointer
  // must really have this signature.
  reinterpret_cast<pdo_handler_t>(const_cast<void*>(pdo))(cob_id, value, data);
  return true;
}

bool deliver_emcy(std::int64_t handle, int a, int b, int c, std::uint8_t d,
                  const std::uint8_t* p, std::uint8_t e) {
  std::lock_guard<std::mutex> delivery(st().delivery);
  const void* pdo = nullptr;
  const void* emcy = nullptr;
  // False means that the connection is closed or has no handlers, and nothing was called.
  if (!registered(handle, &pdo, &emcy)) return false;
  reinterpret_cast<emcy_handler_t>(const_cast<void*>(emcy))(a, b, c, d, p, e);
  return true;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(st().mu);
  return st().calls;
}

// Empties the log only; violations, pending faults and connections stay.
void clear_calls() {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.clear();
}

std::vector<std::string> violations() {
  std::lock_guard<std::mutex> lock(st().mu);
  return st().violations;
}

}  // namespace sim_mwi

// Counts since the last reset(); clear_calls() does not lower it.
int sim_mwi_violation_count() {
  std::lock_guard<std::mutex> lock(st().mu);
  return static_cast<int>(st().violations.size());
}
