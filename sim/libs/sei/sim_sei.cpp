// The simulated SEI bus driver library.
//   1. state
//   2. the library's entry points
//   3. the control API
#include "sim/libs/sei/sim_sei.h"

#include <array>
#include <map>
#include <mutex>

// C linkage keeps each entry point's name unmangled, so a lookup by its plain name finds it, and
// default visibility exports it even where the build hides symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- 1. state ----

namespace {

// position is the raw value a test sets; origin is the raw position at the last ED2SetOrigin.
// ED2GetPosition1 answers the difference, so position 12.5 with origin 10 reads as 2.5.
struct device_t {
  bool present = false;
  float position = 0;
  float origin = 0;
};

// Shared by the entry points and the control API. Its one mutex guards every field, and whoever
// calls st() takes it before touching anything else here.
struct state_t {
  std::mutex mutex;
  bool bus_up = false;
  std::vector<int> modes;
  std::array<device_t, 10> devices{};
  std::map<std::string, int> failures;
  std::vector<std::string> calls;
  std::vector<std::string> violations;
};

// A function-local static is built on first use, even when two threads arrive together. No lock is
// taken here.
state_t& st() {
  static state_t s;
  return s;
}

// Logs the call and answers whether an injected failure takes it (mutex held).
bool log_call(state_t& s, const char* name, const std::string& args) {
  // Logged before the failure is looked up, so a call that is made to fail still shows in calls().
  s.calls.push_back(std::string(name) + "(" + args + ")");
  auto it = s.failures.find(name);
  // A used-up entry stays in the map at 0 and counts as no failure. After fail_next("CloseSEI", 2)
  // two closes fail and the third goes through.
  if (it == s.failures.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

// An ED2 call needs the bus up and the device there; the device, or null (mutex held).
device_t* ed2_device(state_t& s, const char* name, std::int32_t number) {
  const std::string call = std::string(name) + "(" + std::to_string(number) + ")";
  // The bus is checked first and ends the check, so a call that is wrong in both ways adds one
  // violation, not two.
  if (!s.bus_up) {
    s.violations.push_back(call + " on a bus not initialised");
    return nullptr;
  }
  // The range test must stay ahead of the lookup: the cast would turn -1 into a huge index.
  if (number < 0 || number > 9 || !s.devices[static_cast<std::size_t>(number)].present) {
    s.violations.push_back(call + " for an absent device");
    return nullptr;
  }
  // Points into the shared array, so the caller may use it only while it still holds the mutex.
  return &s.devices[static_cast<std::size_t>(number)];
}

void never_called(state_t& s, const char* name, std::int32_t number) {
  s.violations.push_back(std::string(name) + "(" + std::to_string(number) +
                         ") is never called by the reader");
}

}  // namespace

// ---- 2. the library's entry points ----

SIM_EXPORT std::int32_t InitializeSEI(std::int32_t number, std::int32_t mode) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // An injected failure returns before the mode is looked at: it adds no violation and leaves the
  // bus as it was.
  if (log_call(s, "InitializeSEI", std::to_string(number) + ", " + std::to_string(mode))) {
    return 1;
  }
  // A refused mode does not take down a bus that is already up.
  if (mode != 44 && mode != 4) {
    s.violations.push_back("InitializeSEI mode " + std::to_string(mode));
    return 1;
  }
  // Initialising a bus that is already up is accepted too, and adds its mode to the list again.
  s.bus_up = true;
  s.modes.push_back(mode);
  return 0;
}

SIM_EXPORT std::int32_t IsInitialized() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // The sense is reversed here: 0 is the failing answer, the same as for a bus that is down, and
  // bus_up itself stays unchanged.
  if (log_call(s, "IsInitialized", "")) return 0;
  return s.bus_up ? 1 : 0;
}

SIM_EXPORT std::int32_t CloseSEI() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  const bool fail = log_call(s, "CloseSEI", "");
  // A close that is made to fail leaves the bus up, so later ED2 calls still work.
  if (!fail) s.bus_up = false;
  return fail ? 1 : 0;
}

SIM_EXPORT std::int32_t ResetSEI() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // A failed reset leaves the bus up. A successful one touches bus_up alone: devices keep their
  // positions and origins.
  if (log_call(s, "ResetSEI", "")) return 1;
  // A reset bus must be initialised again.
  s.bus_up = false;
  return 0;
}

SIM_EXPORT std::int32_t ED2SetOrigin(std::int32_t number) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  if (log_call(s, "ED2SetOrigin", std::to_string(number))) return 1;
  device_t* d = ed2_device(s, "ED2SetOrigin", number);
  if (d == nullptr) return 1;
  // ED2GetPosition1 answers 0 from here until the position changes.
  d->origin = d->position;
  return 0;
}

#ifndef SIM_SEI_OMIT_GETPOS1
SIM_EXPORT std::int32_t ED2GetPosition1(std::int32_t number, float* position) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  if (log_call(s, "ED2GetPosition1", std::to_string(number))) return 1;
  device_t* d = ed2_device(s, "ED2GetPosition1", number);
  if (d == nullptr) return 1;
  // Checked after the device, so a null result for an absent device is reported as the absent
  // device.
  if (position == nullptr) {
    s.violations.push_back("ED2GetPosition1 without a result");
    return 1;
  }
  *position = d->position - d->origin;
  return 0;
}
#endif

SIM_EXPORT std::int32_t ED2GetPosition2(std::int32_t number, float*) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // The answer is ignored because the call fails either way, but a pending injected failure is
  // still used up.
  log_call(s, "ED2GetPosition2", std::to_string(number));
  never_called(s, "ED2GetPosition2", number);
  return 1;
}

SIM_EXPORT std::int32_t ED2SetPosition1(std::int32_t number, float) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  log_call(s, "ED2SetPosition1", std::to_string(number));
  never_called(s, "ED2SetPosition1", number);
  return 1;
}

#ifndef SIM_SEI_OMIT_SETPOS2
SIM_EXPORT std::int32_t ED2SetPosition2(std::int32_t number, float) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  log_call(s, "ED2SetPosition2", std::to_string(number));
  never_called(s, "ED2SetPosition2", number);
  return 1;
}
#endif

// ---- 3. the control API ----

namespace sim_sei {

void reset() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  s.bus_up = false;
  s.modes.clear();
  // Every device becomes absent, with position and origin 0.
  s.devices = {};
  s.failures.clear();
  s.calls.clear();
  s.violations.clear();
}

void set_device(int number, bool present, float position) {
  if (number < 0 || number > 9) return;
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // The origin goes back to 0, so a device that is set again reads its raw position.
  s.devices[static_cast<std::size_t>(number)] = {present, position, 0};
}

void set_position(int number, float position) {
  if (number < 0 || number > 9) return;
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // Keeps the origin, unlike set_device: with origin 10, moving to 15 reads as 5.
  s.devices[static_cast<std::size_t>(number)].position = position;
}

float origin(int number) {
  if (number < 0 || number > 9) return 0;
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  return s.devices[static_cast<std::size_t>(number)].origin;
}

bool bus_up() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  return s.bus_up;
}

void set_bus_up(bool up) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // Changes the flag without a log entry or an init mode, as if the bus changed state behind the
  // reader's back.
  s.bus_up = up;
}

std::vector<int> init_modes() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // A copy made under the lock, so the caller can go through it while further calls come in.
  return s.modes;
}

void fail_next(const std::string& name, int count) {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  // Replaces a count still pending rather than adding to it. The name is not checked, so a
  // misspelled one never takes effect.
  s.failures[name] = count;
}

std::vector<std::string> calls() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

std::vector<std::string> violations() {
  state_t& s = st();
  std::lock_guard lock(s.mutex);
  return s.violations;
}

}  // namespace sim_sei
