// The simulated acquisition library. Map of this file:
//   1. topology read from the settings file
//   2. state, records and injected failures
//   3. entry points: set-up, enumeration, selection, attributes, acquisition
//   4. control API
#include "sim/libs/acq/sim_acq.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "acquisition/acq_library.h"
#include "platform/plat_settings.h"
#include "sim/sim_clock.h"

// C linkage keeps the entry points' plain names and default visibility exports them even from a
// build that hides its symbols, so they can be looked up by name at run time.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- 1. Topology ---------------------------------------------------------------------------

struct Mode {
  int id = 0;
  std::string name;
  // False when the settings give no NAME: the name calls then answer null and the id look-ups pass
  // the entry over.
  bool has_name = false;
  // Such as ACQDEVICE1.CAMERA3.MODE2. Attributes are looked up here when they are queried, not
  // stored in the tree.
  std::string section;
};

struct Camera {
  int id = 0;
  std::string name;
  bool has_name = false;
  std::string section;
  int n_modes = 0;
  std::vector<Mode> modes;
};

// Devices hold their cameras, and cameras their modes, by value: pointers and name strings taken
// from the tree die when read_topology or reset clears it.
struct Device {
  int id = 0;
  std::string name;
  bool has_name = false;
  std::string section;
  int n_cameras = 0;
  std::vector<Camera> cameras;
};

// Counts beyond these are not simulated (the manager reads at most 3 devices of 3 cameras and
// refuses 8 modes or more).
constexpr int kMaxDevices = 8;
// With no IDs in the settings, these limits keep the default ids apart: mode 16 of camera 8 of
// device 1 is 1816, still below device 2 at 2000.
constexpr int kMaxCameras = 8;
constexpr int kMaxModes = 16;

// ---- 2. State ------------------------------------------------------------------------------

struct Injection {
  // One scripted failure of an entry point, matched by its exact name. begin counts skip down over
  // the calls let through, then count over the calls that fail.
  std::string entry;
  int error;
  int skip;
  int count;
};

// The run AcquireStart began: its frames' times follow from these.
struct Run {
  int request = 0;           // 0: none since the last reset
  int id = 0;                // distinct per run, so a waiting read sees a new one
  bool stopped = false;      // by AcquireStop, CloseDevice or FreeDeviceResources
  std::int64_t t0 = 0;       // platform clock at the start
  std::int64_t spacing = 0;  // between frames; 0: the mode sends none
  int count = 0;             // grab and onboard runs; 0 for live
  int buffers = 0;           // frames kept; 0: all of the run
};

// Kept per frame index. A late frame arrives late_ns after its time; the other kinds make the read
// of that frame fail once it is due.
struct Fault {
  sim_acq::frame_fault_t kind;
  std::int64_t late_ns;
};

// Marks both a frame that does not arrive and a read without a deadline. It is below real clock
// times, so test for it before comparing times.
constexpr std::int64_t kNever = -1;

// A read that is still inside the library, kept so that a second one beginning meanwhile can be
// recorded as an overlap with both blocks.
struct ActiveRead {
  int thread;
  std::array<std::uint8_t, 72> block;
};

// Everything the library remembers, guarded by the mutex. Entry points and control calls hold it
// while they work; wait_until alone lets it go, while a read sleeps.
struct Sim {
  std::mutex mutex;
  Run run;
  // Not cleared by reset, so a read that slept through a reset cannot take a later run for its
  // own.
  int run_serial = 0;
  std::map<int, Fault> faults;
  // First frame that no longer arrives; negative for no stall.
  int stall_from = -1;
  // Gain applied to a frame's samples, by its arrival time; empty leaves the samples unscaled.
  std::function<double(std::int64_t)> brightness;
  std::vector<sim_acq::transcript_entry_t> transcript;
  // Threads are numbered from 1 in the order of their first logged call, which keeps transcripts
  // comparable between test runs.
  std::map<std::thread::id, int> threads;
  std::map<int, ActiveRead> active_reads;  // by a serial of the read
  int read_serial = 0;
  std::vector<sim_acq::overlap_t> overlaps;
  // The events live on the stacks of the sleeping reads. Each read takes its own pointer out,
  // under the lock, before the event is gone.
  std::vector<sim_clock::event*> waiters;  // reads waiting for a frame
  sim_acq::state_t st;
  std::vector<Device> devices;
  // Enumeration cursors.
  std::size_t next_device = 0;
  // Selecting another device or camera leaves these cursors where they are; the GetFirst calls
  // restart them.
  std::size_t next_camera = 0;
  std::size_t next_mode = 0;
  std::vector<Injection> injections;
  std::vector<std::string> calls;
  std::vector<sim_acq::set_record_t> sets;
  std::vector<std::array<std::uint8_t, 32>> starts;
  std::vector<std::array<std::uint8_t, 72>> reads;
  std::vector<std::string> violations;
  // These outlive closing, a change of mode and new runs; InitDeviceMgr and reset empty them.
  std::map<std::string, double> device_values;  // last value set per attribute
  std::vector<sim_acq::graphics_record_t> graphics;
  int scene_width = 0;
  std::vector<std::uint16_t> scene;
};

// The entry points and the control API share this one instance. As a local static it is built on
// first use, even when two threads arrive together.
Sim& sim() {
  static Sim s;
  return s;
}

std::int32_t get32(const std::uint8_t* block, std::size_t offset) {
  // Built byte by byte, low byte first, so the block needs no alignment: 10 27 00 00 (hex) reads
  // as 10000. Going through unsigned avoids shifting into a sign bit.
  std::uint32_t v = static_cast<std::uint32_t>(block[offset]) |
                    (static_cast<std::uint32_t>(block[offset + 1]) << 8) |
                    (static_cast<std::uint32_t>(block[offset + 2]) << 16) |
                    (static_cast<std::uint32_t>(block[offset + 3]) << 24);
  return static_cast<std::int32_t>(v);
}

// The whole text must be a number: "12.5" and "+3" pass, while "12 ms", " 5" and an empty text
// fail. *out is written only on success.
bool parse_number(const std::string& text, double* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars does not take a leading plus sign, so it is stepped over here.
  if (first != last && *first == '+') ++first;
  double v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return false;
  *out = v;
  return true;
}

// Reads shared state, so the lock must be held; the same goes for the look-ups built on it.
std::string ini() { return sim().st.ini_path; }

bool lookup(const std::string& section, const char* key, std::string* value) {
  return plat_settings_lookup(section.c_str(), key, ini().c_str(), value);
}

int lookup_int(const std::string& section, const char* key, int def) {
  return plat_settings_get_int(section.c_str(), key, def, ini().c_str());
}

void read_named(const std::string& section, int default_id, int* id, std::string* name,
                bool* has_name) {
  *id = lookup_int(section, "ID", default_id);
  *has_name = lookup(section, "NAME", name);
}

// Rebuilds the tree from numbered sections. Without an ID of its own, mode 2 of camera 3 of device
// 1 gets 1 * 1000 + 3 * 100 + 2 = 1302.
void read_topology(Sim& s) {
  s.devices.clear();
  // A missing or negative count means no devices, and 20 would give 8; the camera and mode counts
  // are held the same way.
  int n = std::clamp(lookup_int("QVACQ", "DEVICES", 0), 0, kMaxDevices);
  for (int d = 1; d <= n; ++d) {
    Device dev;
    dev.section = "ACQDEVICE" + std::to_string(d);
    read_named(dev.section, d * 1000, &dev.id, &dev.name, &dev.has_name);
    dev.n_cameras = std::clamp(lookup_int(dev.section, "CAMERAS", 0), 0, kMaxCameras);
    for (int c = 1; c <= dev.n_cameras; ++c) {
      Camera cam;
      cam.section = dev.section + ".CAMERA" + std::to_string(c);
      read_named(cam.section, d * 1000 + c * 100, &cam.id, &cam.name, &cam.has_name);
      cam.n_modes = std::clamp(lookup_int(cam.section, "MODES", 0), 0, kMaxModes);
      for (int m = 1; m <= cam.n_modes; ++m) {
        Mode mode;
        mode.section = cam.section + ".MODE" + std::to_string(m);
        // Counted from the camera's actual id, so a camera given ID 50 has modes 51, 52 and on by
        // default.
        read_named(mode.section, cam.id + m, &mode.id, &mode.name, &mode.has_name);
        cam.modes.push_back(mode);
      }
      dev.cameras.push_back(cam);
    }
    s.devices.push_back(dev);
  }
}

// Id 0 stands for nothing selected and so finds no device, even if the settings gave one that id.
// Of devices sharing an id, the first wins.
Device* find_device(Sim& s, int id) {
  if (id == 0) return nullptr;
  for (Device& d : s.devices)
    if (d.id == id) return &d;
  return nullptr;
}

Camera* find_camera(Device* dev, int id) {
  // Taking null lets the look-ups chain: with no device selected, the current camera and mode come
  // out null as well.
  if (dev == nullptr || id == 0) return nullptr;
  for (Camera& c : dev->cameras)
    if (c.id == id) return &c;
  return nullptr;
}

Mode* find_mode(Camera* cam, int id) {
  if (cam == nullptr || id == 0) return nullptr;
  for (Mode& m : cam->modes)
    if (m.id == id) return &m;
  return nullptr;
}

// The selection is kept as ids and resolved anew on each call, so no pointer goes stale when the
// tree is rebuilt.
Device* cur_device(Sim& s) { return find_device(s, s.st.device); }
Camera* cur_camera(Sim& s) { return find_camera(cur_device(s), s.st.camera); }
Mode* cur_mode(Sim& s) { return find_mode(cur_camera(s), s.st.mode); }

// A call begins: logs it, clears the last error and answers whether an injected failure hits
// it (its error is then the last error).
int thread_number(Sim& s) {
  // emplace leaves a known thread's entry alone. The new number is worked out before the
  // insertion, so the first thread gets 1.
  auto [it, added] =
      s.threads.emplace(std::this_thread::get_id(), static_cast<int>(s.threads.size()) + 1);
  return it->second;
}

void log_call(Sim& s, std::string call) {
  // The transcript takes a copy first; the next line moves the text away.
  s.transcript.push_back({sim_clock::now_ns(), thread_number(s), call});
  s.calls.push_back(std::move(call));
}

// Must run before an entry point sets an error of its own, since it clears the last one. On true
// the caller returns its failure value without doing its work.
bool begin(Sim& s, const char* entry, const std::string& args) {
  log_call(s, std::string(entry) + "(" + args + ")");
  // The last error tells of the last call only: a call that succeeds leaves none.
  s.st.last_error = 0;
  for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
    if (it->entry != entry) continue;
    // With skip 2 and count 1, two calls pass and the third fails. The oldest injection for an
    // entry decides alone; a later one for the same entry waits until it is used up.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    s.st.last_error = it->error;
    // The erase makes the iterator invalid, so the loop must be left at once. A count of 0 still
    // fails one call.
    if (--it->count <= 0) s.injections.erase(it);
    return true;
  }
  return false;
}

// Returns 0, the failure value of the int entry points apart from OpenDevice and CloseDevice.
// Those fail with 1 and set the last error themselves.
int fail(Sim& s, int error) {
  s.st.last_error = error;
  return 0;
}

std::string quoted(const char* text) {
  return text == nullptr ? std::string("null") : "\"" + std::string(text) + "\"";
}

std::string number(double v) {
  char buf[64];
  // Six significant digits, for logs and messages only: 0.1234567 shows as 0.123457, while the
  // records keep the full value.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A missing attribute is a quiet false; a malformed one is also recorded as a violation. *value
// stays as it was on failure, which lets callers preset a default.
bool query_section(Sim& s, const std::string& section, const char* name, double* value) {
  std::string text;
  double v = 0;
  if (!lookup(section, name, &text)) return false;
  if (!parse_number(text, &v)) {
    s.violations.push_back(section + ": \"" + name + "\" is not a number: " + text);
    return false;
  }
  *value = v;
  return true;
}

// Attributes that the camera reports back as they were last set.
bool reported_as_set(std::string_view name) {
  return name == "MAN SHUTTER" || name == "CHAB_GAIN" || name == "INTEGRATION PERIOD" ||
         name == "TRIGGER MODE";
}

// Geometry of the open mode's frames.
struct Frame {
  int width;
  int height;
  int bits;
};

// The frame is the mode's largest size divided by the data scales: a width of 1024 at X DATA SCALE
// 2 gives 512.
Frame frame_of(Sim& s) {
  Frame f{0, 0, 8};
  Mode* mode = cur_mode(s);
  // Without a mode the frame is 0 by 0, and window_fits then refuses whatever window is asked for.
  if (mode == nullptr) return f;
  double w = 0, h = 0, xs = 1, ys = 1, bits = 8;
  query_section(s, mode->section, "MAX USER WIDTH", &w);
  query_section(s, mode->section, "MAX USER HEIGHT", &h);
  query_section(s, mode->section, "X DATA SCALE", &xs);
  query_section(s, mode->section, "Y DATA SCALE", &ys);
  // A scale set through AcqDeviceSet outranks the one in the mode's settings.
  if (auto it = s.device_values.find("X DATA SCALE"); it != s.device_values.end()) xs = it->second;
  if (auto it = s.device_values.find("Y DATA SCALE"); it != s.device_values.end()) ys = it->second;
  // Keeps a zero or negative scale from the settings out of the divisions below.
  if (xs < 1) xs = 1;
  if (ys < 1) ys = 1;
  query_section(s, mode->section, "DATA RESOLUTION", &bits);
  f.width = static_cast<int>(w / xs);
  f.height = static_cast<int>(h / ys);
  // A resolution above 16 bits would need more than the two bytes per sample that fill writes, so
  // it counts as 8.
  f.bits = bits > 0 && bits <= 16 ? static_cast<int>(bits) : 8;
  return f;
}

bool window_fits(const Frame& f, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // Added in 64 bits, since x + w could overflow 32. In a frame 512 wide, x = 500 fits a width of
  // 12 but not 13.
  return x >= 0 && y >= 0 && w > 0 && h > 0 && static_cast<std::int64_t>(x) + w <= f.width &&
         static_cast<std::int64_t>(y) + h <= f.height;
}

// Writes the window row after row without padding, so dest needs w * h samples of one or two
// bytes. The caller has checked the window against f.
void fill(Sim& s, const Frame& f, std::uint8_t* dest, std::int32_t x0, std::int32_t y0,
          std::int32_t w, std::int32_t h, int frame, int extra, std::int64_t arrival) {
  // The largest sample value, 4095 for 12 bits.
  const std::uint32_t mask = (1u << f.bits) - 1;
  // Taken once, so the whole frame has the brightness of the moment it arrived.
  const double gain = s.brightness ? s.brightness(arrival) : 1.0;
  // Rounded up to whole bytes: 8 bits take one, 10 or 12 bits take two.
  const int bpp = (f.bits + 7) / 8;
  for (std::int32_t j = 0; j < h; ++j) {
    for (std::int32_t i = 0; i < w; ++i) {
      std::uint32_t x = static_cast<std::uint32_t>(x0 + i);
      std::uint32_t y = static_cast<std::uint32_t>(y0 + j);
      std::uint32_t v;
      if (!s.scene.empty() && s.scene_width > 0) {
        // The index wraps, so a scene smaller than the frame repeats. With 8 samples in rows of 4,
        // pixel x = 1, y = 2 is index 9 and takes sample 1.
        std::size_t at = (static_cast<std::size_t>(y) * s.scene_width + x) % s.scene.size();
        v = s.scene[at];
      } else {
        // The built-in pattern tells both position and frame: x = 3, y = 4 in frame 2 gives 9. It
        // follows the sensor's coordinates, so shifted windows agree where they overlap.
        v = x + y + static_cast<std::uint32_t>(frame) + static_cast<std::uint32_t>(extra);
      }
      if (s.brightness) {
        // A gain that is not finite gives black, as NaN would pass through the clamp and has no
        // integer value. An overbright sample stops at the mask instead of wrapping round.
        const double scaled = std::isfinite(gain) ? std::round(v * gain) : 0.0;
        v = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, static_cast<double>(mask)));
      }
      v &= mask;
      std::size_t at = (static_cast<std::size_t>(j) * w + i) * bpp;
      // Two-byte samples are stored low byte first.
      dest[at] = static_cast<std::uint8_t>(v);
      if (bpp == 2) dest[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

int count_of_devices(Sim& s) { return static_cast<int>(s.devices.size()); }

// ---- Frames in time

std::int64_t arrival(const Sim& s, int k) {
  const Run& r = s.run;
  if (r.request == 0 || r.spacing <= 0 || k < 0) return kNever;
  // A grab or onboard run sends frames 0 to count - 1; a live run has count 0 and no last frame.
  if (r.count > 0 && k >= r.count) return kNever;
  if (s.stall_from >= 0 && k >= s.stall_from) return kNever;
  // A frame arrives at the end of its interval: with 10 ms spacing, frame 0 comes 10 ms after the
  // start and frame 4 after 50 ms.
  std::int64_t t = r.t0 + (static_cast<std::int64_t>(k) + 1) * r.spacing;
  auto f = s.faults.find(k);
  // Only this frame moves; those after it keep their times.
  if (f != s.faults.end() && f->second.kind == sim_acq::frame_fault_t::late) t += f->second.late_ns;
  return t;
}

// Frames of the run whose time has come (nominally).
int frames_due(const Sim& s, std::int64_t now) {
  const Run& r = s.run;
  if (r.request == 0 || r.spacing <= 0 || now < r.t0) return 0;
  // Whole intervals passed: 35 ms into a run with 10 ms spacing, 3 frames are due. A single
  // frame's lateness is left out.
  std::int64_t n = (now - r.t0) / r.spacing;
  if (r.count > 0) n = std::min<std::int64_t>(n, r.count);
  if (s.stall_from >= 0) n = std::min<std::int64_t>(n, s.stall_from);
  // Keeps a very long live run within the range of int.
  return static_cast<int>(std::min<std::int64_t>(n, 1 << 30));
}

// A grab or onboard run whose count of frames has arrived.
bool run_ended(const Sim& s, std::int64_t now) {
  const Run& r = s.run;
  if (r.request == 0 || r.count <= 0) return false;
  // Uses the last frame's real arrival, so a late last frame delays the end, and a stall before it
  // keeps the run from ending by itself.
  std::int64_t last = arrival(s, r.count - 1);
  return last != kNever && now >= last;
}

// Wakes the sleeping reads, which see the stop once they get the lock the caller still holds. That
// lock also keeps their events alive while the loop touches them.
void end_run(Sim& s) {
  s.run.stopped = true;
  s.st.acquiring = 0;
  for (sim_clock::event* ev : s.waiters) ev->set();
}

// Waits, the lock released, until the clock reads `until`: 0, or error 7 when the run is
// stopped or replaced meanwhile.
int wait_until(Sim& s, std::unique_lock<std::mutex>& lock, std::int64_t until, int run_id) {
  for (;;) {
    // Checked anew on each pass, as the run may have changed while the lock was free. It comes
    // before the time check, so a run stopped just as its frame falls due gives the error.
    if (s.run.id != run_id || s.run.stopped) return ACQ_LIB_ERR_NOT_READY;
    const std::int64_t now = sim_clock::now_ns();
    if (now >= until) return 0;
    sim_clock::event ev;
    // Registered before the unlock, so an end_run that gets in before the wait still finds the
    // event.
    s.waiters.push_back(&ev);
    lock.unlock();
    ev.wait(until - now);
    lock.lock();
    // Back under the lock, and before ev goes out of scope: a pointer left in the list would
    // dangle.
    s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &ev));
  }
}

// Falls back to def when no device is selected or its section has no usable number.
double device_number(Sim& s, const char* name, double def) {
  double v = def;
  if (Device* dev = cur_device(s); dev != nullptr) query_section(s, dev->section, name, &v);
  return v;
}

}  // namespace

// ---- 3. Entry points -----------------------------------------------------------------------

#define SIM_LOCK  \
  Sim& s = sim(); \
  std::lock_guard<std::mutex> guard(s.mutex)

// Returns an int, so the name calls, which return pointers, test the flag themselves. It belongs
// after begin, which would clear the error set here.
#define SIM_NEED_INIT \
  if (!s.st.initialised) return fail(s, 22)

SIM_EXPORT int InitDeviceMgr(const char* ini_name) {
  SIM_LOCK;
  // Kept aside because the fresh state below would wipe both counters. An injected or otherwise
  // failed call is counted too.
  const int init_calls = ++s.st.init_calls;
  const int free_calls = s.st.free_calls;
  if (begin(s, "InitDeviceMgr", quoted(ini_name))) return 0;
  std::string path = plat_settings_path(ini_name);
  // Opened only to see that it can be read; the settings functions go by the path later.
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(s, ACQ_LIB_ERR_NO_FILE);
  std::fclose(f);
  // Ends the old run first, so no read keeps waiting for its frames.
  end_run(s);
  s.st = sim_acq::state_t{};
  s.st.initialised = true;
  // Has to be set before read_topology, whose look-ups take the path from the state.
  s.st.ini_path = path;
  s.st.init_calls = init_calls;
  s.st.free_calls = free_calls;
  read_topology(s);
  for (const Device& d : s.devices) {
    // A device without a name makes the set-up fail; a nameless camera or mode does not.
    if (!d.has_name) return fail(s, ACQ_LIB_ERR_CONFIG_INVALID);
  }
  s.next_device = s.next_camera = s.next_mode = 0;
  s.device_values.clear();
  return 1;
}

SIM_EXPORT int FreeDeviceResources() {
  SIM_LOCK;
  ++s.st.free_calls;
  if (begin(s, "FreeDeviceResources", "")) return 0;
  s.st.initialised = false;
  s.st.open = false;
  end_run(s);
  // The tree itself stays, but without the initialised flag the calls that use it refuse.
  s.st.device = s.st.camera = s.st.mode = 0;
  return 1;
}

SIM_EXPORT int GetNumAcqDevices() {
  SIM_LOCK;
  if (begin(s, "GetNumAcqDevices", "")) return 0;
  SIM_NEED_INIT;
  return count_of_devices(s);
}

namespace {
const char* device_name(Sim& s, bool first) {
  if (first) s.next_device = 0;
  if (s.next_device >= s.devices.size()) return nullptr;
  // The cursor moves on even when the entry has no name and the answer is null. The string
  // returned belongs to the tree and lasts until it is rebuilt.
  Device& d = s.devices[s.next_device++];
  return d.has_name ? d.name.c_str() : nullptr;
}
}  // namespace

SIM_EXPORT const char* GetFirstAcqDeviceName() {
  SIM_LOCK;
  if (begin(s, "GetFirstAcqDeviceName", "") || !s.st.initialised) return nullptr;
  return device_name(s, true);
}

SIM_EXPORT const char* GetNextAcqDeviceName() {
  SIM_LOCK;
  if (begin(s, "GetNextAcqDeviceName", "") || !s.st.initialised) return nullptr;
  return device_name(s, false);
}

SIM_EXPORT int GetAcqDeviceId(const char* name) {
  SIM_LOCK;
  if (begin(s, "GetAcqDeviceId", quoted(name))) return 0;
  SIM_NEED_INIT;
  if (name != nullptr) {
    for (const Device& d : s.devices) {
      // A call that fails returns 0, so a device with id 0 cannot be reported and counts as
      // invalid.
      if (d.has_name && d.name == name)
        return d.id != 0 ? d.id : fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
    }
  }
  return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
}

SIM_EXPORT int SetCurrentAcqDevice(int id) {
  SIM_LOCK;
  if (begin(s, "SetCurrentAcqDevice", std::to_string(id))) return 0;
  SIM_NEED_INIT;
  if (find_device(s, id) == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  // Selecting the current device again succeeds even while it is open; only a change is refused
  // then.
  if (id == s.st.device) return 1;
  if (s.st.open) return fail(s, ACQ_LIB_ERR_DEVICE_BUSY);
  s.st.device = id;
  // The old camera and mode belonged to the other device and must be selected again.
  s.st.camera = s.st.mode = 0;
  return 1;
}

// Returns 0 on success and 1 on failure, the reverse of most entry points; CloseDevice does the
// same.
SIM_EXPORT int OpenDevice() {
  SIM_LOCK;
  if (begin(s, "OpenDevice", "")) return 1;
  if (!s.st.initialised) {
    s.st.last_error = 22;
    return 1;
  }
  if (s.st.open) {
    s.st.last_error = ACQ_LIB_ERR_DEVICE_OPEN;
    return 1;
  }
  // A current mode implies a current camera and device, so this one test covers the whole
  // selection.
  if (cur_mode(s) == nullptr) {
    s.st.last_error = ACQ_LIB_ERR_INPUT_DEVICE_OPEN;
    return 1;
  }
  s.st.open = true;
  return 0;
}

SIM_EXPORT int CloseDevice() {
  SIM_LOCK;
  if (begin(s, "CloseDevice", "")) return 1;
  if (!s.st.open) {
    s.st.last_error = ACQ_LIB_ERR_DEVICE_CLOSED;
    return 1;
  }
  // The run ends with the device, but the selection stays, so it can be opened again directly.
  s.st.open = false;
  end_run(s);
  return 0;
}

// Checks the request block, picks the frame it asks for, sleeps until that frame arrives or the
// time-out passes, then reports a fault or fills the caller's buffer. It takes a unique_lock of
// its own because wait_until must release it.
SIM_EXPORT int ReadDevice(void* request) {
  Sim& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (request == nullptr) {
    begin(s, "ReadDevice", "null");
    s.violations.push_back("ReadDevice: null request");
    return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  }
  const auto* b = static_cast<const std::uint8_t*>(request);
  std::array<std::uint8_t, 72> copy{};
  // The caller's block must be at least 72 bytes. The copy is recorded before any check, so
  // refused and injected reads show up as well.
  std::memcpy(copy.data(), b, copy.size());
  s.reads.push_back(copy);
  const std::int32_t req = get32(b, ACQ_READ_REQUEST);
  if (begin(s, "ReadDevice", std::to_string(req))) return 0;
  // Reads still in the library when this one begins, and this one until it returns.
  const int me = thread_number(s);
  // A read waiting in wait_until has let the lock go but is still listed, so another thread's read
  // meets it here.
  for (const auto& [serial, other] : s.active_reads) {
    s.overlaps.push_back({sim_clock::now_ns(), me, copy, other.thread, other.block});
  }
  const int serial = ++s.read_serial;
  s.active_reads.emplace(serial, ActiveRead{me, copy});
  // Takes this read off the list on whichever return comes. It is destroyed before lock, which was
  // declared earlier, so the erase happens with the lock held.
  struct Leave {
    Sim& s;
    int serial;
    ~Leave() { s.active_reads.erase(serial); }
  } leave{s, serial};
  SIM_NEED_INIT;
  if (!s.st.open) return fail(s, ACQ_LIB_ERR_DEVICE_CLOSED);
  const std::int32_t n = get32(b, ACQ_READ_FRAME);
  const std::int32_t timeout = get32(b, ACQ_READ_TIMEOUT_MS);
  const std::int32_t x = get32(b, ACQ_READ_X), y = get32(b, ACQ_READ_Y);
  const std::int32_t w = get32(b, ACQ_READ_WIDTH), h = get32(b, ACQ_READ_HEIGHT);
  std::uint64_t address = 0;
  std::memcpy(&address, b + ACQ_READ_DATA, sizeof address);
  const bool onboard = req >= ACQ_READ_ONBOARD_FIRST && req <= ACQ_READ_ONBOARD_LAST;
  const std::int32_t one = get32(b, ACQ_READ_ONE);
  Frame f = frame_of(s);
  std::string bad;
  // The first rule broken names the violation; the order of the tests decides which one is
  // reported.
  if (req != ACQ_READ_CURRENT && req != ACQ_READ_FRAME_N && !onboard) {
    bad = "request " + std::to_string(req);
  } else if (get32(b, ACQ_READ_ZERO) != 0) {
    bad = "field at 4 is not 0";
  } else if (one != 1 && !(onboard && one == 0)) {
    // The onboard results' blocks come from the caller, who may leave the field 0.
    bad = "field at 56 is not 1";
  } else if (timeout < 0) {
    bad = "time-out " + std::to_string(timeout);
  } else if (!window_fits(f, x, y, w, h)) {
    bad = "window " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
          std::to_string(h) + " outside " + std::to_string(f.width) + "x" +
          std::to_string(f.height);
  } else if (address == 0) {
    bad = "no destination";
  } else if (req == ACQ_READ_FRAME_N && n < 0) {
    bad = "frame " + std::to_string(n);
  }
  if (!bad.empty()) {
    s.violations.push_back("ReadDevice: " + bad);
    return fail(s, ACQ_LIB_ERR_INVALID_PARAM);
  }
  auto* dest = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  // A copy, because s.run may be replaced while the lock is free; its id tells wait_until whether
  // the run is still the same.
  const Run run = s.run;
  const bool frames_run =
      !run.stopped && (run.request == ACQ_START_GRAB || run.request == ACQ_START_LIVE);
  // Onboard results need an onboard run and frames need a grab or live run, in both cases one that
  // was not stopped.
  if (onboard ? run.stopped || run.request != ACQ_START_ONBOARD : !frames_run) {
    return fail(s, ACQ_LIB_ERR_NOT_READY);
  }
  const std::int64_t start = sim_clock::now_ns();
  // The frame this read waits for: onboard results follow the run's last frame.
  int frame;
  if (onboard) {
    frame = run.count - 1;
  } else if (req == ACQ_READ_FRAME_N) {
    frame = n;
  } else {
    // The frame now under way, not the last one finished: 25 ms into a run with 10 ms spacing that
    // is frame 2, which arrives at 30 ms. Once a grab is over, it stays at the last frame.
    frame = run.spacing > 0 && start > run.t0
                ? static_cast<int>(std::min<std::int64_t>((start - run.t0) / run.spacing, 1 << 30))
                : 0;
    if (run.count > 0 && frame >= run.count) frame = run.count - 1;
  }
  const std::int64_t due = arrival(s, frame);
  // Milliseconds to nanoseconds; a time-out of 0 sets no deadline.
  const std::int64_t deadline = timeout > 0 ? start + timeout * std::int64_t{1000000} : kNever;
  // Neither the frame nor a deadline would end the wait, so it fails at once instead of sleeping
  // for good.
  if (due == kNever && deadline == kNever) return fail(s, ACQ_LIB_ERR_TIMEOUT);
  // The read still spends its full time-out: a frame due in 50 ms with 20 ms allowed fails after
  // 20 ms. If the run is stopped during that wait, its error is given instead.
  if (due == kNever || (deadline != kNever && due > deadline)) {
    int err = wait_until(s, lock, deadline, run.id);
    return fail(s, err != 0 ? err : ACQ_LIB_ERR_TIMEOUT);
  }
  if (int err = wait_until(s, lock, due, run.id); err != 0) return fail(s, err);
  if (!onboard) {
    // With 4 buffers, frame 2 is overwritten when frame 6 arrives, so a read after that is too
    // late. The bound on frame keeps the sum within int.
    if (run.buffers > 0 && frame <= std::numeric_limits<int>::max() - run.buffers) {
      std::int64_t newer = arrival(s, frame + run.buffers);
      if (newer != kNever && newer <= sim_clock::now_ns()) return fail(s, 17);
    }
    // Looked at only after the wait, so the failure comes when the frame was due. Lateness is
    // already part of due.
    if (auto it = s.faults.find(frame); it != s.faults.end()) {
      switch (it->second.kind) {
        case sim_acq::frame_fault_t::lost: return fail(s, 21);
        case sim_acq::frame_fault_t::field_drop: return fail(s, 25);
        case sim_acq::frame_fault_t::corrupt: return fail(s, 18);
        case sim_acq::frame_fault_t::late: break;
      }
    }
  }
  // Worked out again because a data scale set during the wait may have changed the frame; the
  // window checked earlier may no longer fit.
  f = frame_of(s);
  if (!window_fits(f, x, y, w, h)) return fail(s, ACQ_LIB_ERR_NOT_READY);
  // An onboard result has no frame number, so its request code times 1000 tells one result's
  // pattern from another's.
  fill(s, f, dest, x, y, w, h, onboard ? 0 : frame, onboard ? req * 1000 : 0, due);
  // Calls on other threads may have left an error while this read slept, and a success must leave
  // none.
  s.st.last_error = 0;
  return 1;
}

// Returns at once: nothing runs in the background, and the frames' times are worked out from the
// record made here whenever they are needed.
SIM_EXPORT int AcquireStart(void* request) {
  SIM_LOCK;
  if (request == nullptr) {
    begin(s, "AcquireStart", "null");
    s.violations.push_back("AcquireStart: null request");
    return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  }
  const auto* b = static_cast<const std::uint8_t*>(request);
  std::array<std::uint8_t, 32> copy{};
  std::memcpy(copy.data(), b, copy.size());
  s.starts.push_back(copy);
  const std::int32_t req = get32(b, ACQ_START_REQUEST);
  if (begin(s, "AcquireStart", std::to_string(req))) return 0;
  SIM_NEED_INIT;
  if (!s.st.open) return fail(s, ACQ_LIB_ERR_DEVICE_CLOSED);
  const std::int64_t now = sim_clock::now_ns();
  // A grab or onboard run that has delivered its last frame may be followed directly; a live run
  // has no end of its own and must be stopped first.
  if (s.run.request != 0 && !s.run.stopped && !run_ended(s, now)) {
    return fail(s, ACQ_LIB_ERR_DEVICE_BUSY);
  }
  const std::int32_t count = get32(b, ACQ_START_COUNT), skip = get32(b, ACQ_START_SKIP);
  std::string bad;
  if (req != ACQ_START_GRAB && req != ACQ_START_LIVE && req != ACQ_START_ONBOARD) {
    bad = "request " + std::to_string(req);
  } else if (get32(b, ACQ_START_ZERO) != 0) {
    bad = "field at 4 is not 0";
  } else if (req != ACQ_START_LIVE && count <= 0) {
    bad = "count " + std::to_string(count);
  } else if (req == ACQ_START_GRAB && skip < 0) {
    bad = "skip " + std::to_string(skip);
  } else if (req == ACQ_START_ONBOARD &&
             !window_fits(frame_of(s), get32(b, ACQ_START_X), get32(b, ACQ_START_Y),
                          get32(b, ACQ_START_WIDTH), get32(b, ACQ_START_HEIGHT))) {
    bad = "onboard window outside the frame";
  }
  if (!bad.empty()) {
    s.violations.push_back("AcquireStart: " + bad);
    return fail(s, ACQ_LIB_ERR_INVALID_PARAM);
  }
  // A running read of the run before ends: its frames are gone.
  end_run(s);
  Run r;
  r.request = req;
  r.id = ++s.run_serial;
  r.t0 = now;
  r.count = req == ACQ_START_LIVE ? 0 : count;
  double rate = 0;
  if (Mode* mode = cur_mode(s); mode != nullptr) {
    query_section(s, mode->section, "DATA RATE", &rate);
  }
  double data_skip = 1;
  if (auto it = s.device_values.find("DATA SKIP"); it != s.device_values.end()) {
    data_skip = it->second;
  }
  // The skip counts frames dropped between two kept ones, so 0 keeps each frame; live and onboard
  // runs ignore it.
  const double grab_skip = req == ACQ_START_GRAB ? static_cast<double>(skip) + 1 : 1;
  // A DATA RATE of 100, a DATA SKIP of 2 and a grab skip of 1 give 10 ms * 2 * 2 = 40 ms between
  // frames. Without a positive rate no frames come.
  const double spacing = rate > 0 ? 1e9 / rate * data_skip * grab_skip : 0;
  // A spacing beyond a day stands for a camera that sends nothing.
  r.spacing = spacing >= 1 && spacing < 86400e9 ? std::llround(spacing) : 0;
  const double buffers = device_number(s, "GRAB DATA BUFFERS", 0);
  // A missing or unusable buffer count means that no frame is overwritten.
  r.buffers = buffers >= 1 && buffers < 1e6 ? static_cast<int>(buffers) : 0;
  s.run = r;
  s.st.acquiring = req;
  return 1;
}

SIM_EXPORT int AcquireStop() {
  SIM_LOCK;
  if (begin(s, "AcquireStop", "")) return 0;
  SIM_NEED_INIT;
  // Succeeds without a run as well. Frames that had already arrived can no longer be read.
  end_run(s);
  return 1;
}

SIM_EXPORT int AcqDeviceQuery(const char* name, double* value) {
  SIM_LOCK;
  if (begin(s, "AcqDeviceQuery", quoted(name))) return 0;
  SIM_NEED_INIT;
  Device* dev = cur_device(s);
  if (dev == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  if (name == nullptr || value == nullptr) return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  return query_section(s, dev->section, name, value) ? 1 : fail(s, ACQ_LIB_ERR_INVALID_PARAM);
}

namespace {
// Records a set before judging it, so refused and injected ones are kept too. A result of 1
// promises the caller that name and value are not null.
int record_set(Sim& s, const char* entry, const char* name, const void* value) {
  sim_acq::set_record_t rec;
  rec.entry = entry;
  rec.name = name != nullptr ? name : "";
  std::string args = quoted(name);
  // The name decides what value points to: text, a graphics block of ACQ_GRAPHICS_SIZE bytes, or a
  // double.
  if (value != nullptr && rec.name == "CFG FILE PATH") {
    rec.text = static_cast<const char*>(value);
    args += ", " + quoted(rec.text.c_str());
  } else if (value != nullptr && rec.name == "GRAPHICS COMMAND") {
    const auto* b = static_cast<const std::uint8_t*>(value);
    rec.block.assign(b, b + ACQ_GRAPHICS_SIZE);
    args += ", block";
  } else if (value != nullptr) {
    rec.value = *static_cast<const double*>(value);
    args += ", " + number(rec.value);
  }
  bool injected = begin(s, entry, args);
  s.sets.push_back(rec);
  if (injected) return 0;
  if (!s.st.initialised) return fail(s, 22);
  if (name == nullptr || value == nullptr) {
    s.violations.push_back(std::string(entry) + ": no name or value");
    return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  }
  return 1;
}
}  // namespace

namespace {

// ---- Shutter range
// A mode may give the range its shutter takes, in device units ("MAN SHUTTER MIN" and
// "MAN SHUTTER MAX"); a value outside it is refused like any malformed value. Empty when the
// value is inside or the mode gives no range.
std::string check_shutter_range(Sim& s, double v) {
  Mode* mode = cur_mode(s);
  if (mode == nullptr) return "";
  double min = 0, max = 0;
  // Each bound is optional and belongs to the range itself; a mode may give just one of them.
  if (query_section(s, mode->section, "MAN SHUTTER MIN", &min) && v < min) {
    return "below the mode's minimum " + number(min);
  }
  if (query_section(s, mode->section, "MAN SHUTTER MAX", &max) && v > max) {
    return "above the mode's maximum " + number(max);
  }
  return "";
}

// What the device set-up accepts, by attribute; a refusal is a violation and error 12.
std::string check_device_value(Sim& s, std::string_view name, double v) {
  // Comes first because infinity equals its own floor and would pass as a whole number below.
  if (!std::isfinite(v)) return "not finite";
  const bool whole = v == std::floor(v);
  if (name == "X DATA SCALE" || name == "Y DATA SCALE" || name == "DATA SKIP") {
    return whole && v >= 1 ? "" : "not a whole number from 1";
  }
  if (name == "TRIGGER MODE") return v == 1 || v == 2 ? "" : "neither 1 nor 2";
  if (name == "AOI ORIGIN X" || name == "AOI ORIGIN Y") {
    // An origin must lie on the sensor: a width of 1024 allows 0 to 1023. Without a mode or its
    // size only the lower bound is checked.
    if (!whole || v < 0) return "not a whole number from 0";
    Mode* mode = cur_mode(s);
    double extent = 0;
    if (mode != nullptr &&
        query_section(s, mode->section,
                      name == "AOI ORIGIN X" ? "MAX USER WIDTH" : "MAX USER HEIGHT", &extent) &&
        v >= extent) {
      return "outside the sensor";
    }
    return "";
  }
  // MAN SHUTTER, CHAB_GAIN, INTEGRATION PERIOD.
  if (v < 0) return "negative";
  return name == "MAN SHUTTER" ? check_shutter_range(s, v) : "";
}

bool display_size(Sim& s, Device* dev, double* w, double* h) {
  return query_section(s, dev->section, "MAX DISPLAY WIDTH", w) &&
         query_section(s, dev->section, "MAX DISPLAY HEIGHT", h);
}

// A "GRAPHICS COMMAND" block: the rectangle command 9 or the mode command 10, each with its
// fixed words and every other byte 0. Empty when it is well formed (and then decoded).
std::string check_graphics(Sim& s, Device* dev, const std::uint8_t* b,
                           sim_acq::graphics_record_t* out) {
  // Covers the bytes from first up to but not including last.
  auto zero = [b](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const std::int32_t command = get32(b, 0);
  out->command = command;
  if (command == 9) {
    if (get32(b, 32) != 1 || get32(b, 36) != 2 || get32(b, 40) != 0 || get32(b, 44) != 1)
      return "rectangle without its fixed words";
    // The rectangle takes bytes 4 to 19 and the fixed words 32 to 47; what lies between and after
    // must be 0.
    if (!zero(20, 32) || !zero(48, ACQ_GRAPHICS_SIZE)) return "rectangle with stray bytes";
    out->x = get32(b, 4);
    out->y = get32(b, 8);
    out->width = get32(b, 12);
    out->height = get32(b, 16);
    double w = 0, h = 0;
    if (!display_size(s, dev, &w, &h)) return "rectangle without a display size";
    // The sums are made in double, so large positions cannot overflow. A rectangle may touch the
    // display's edge.
    if (out->x < 0 || out->y < 0 || out->width <= 0 || out->height <= 0 ||
        static_cast<double>(out->x) + out->width > w ||
        static_cast<double>(out->y) + out->height > h) {
      return "rectangle " + std::to_string(out->x) + "," + std::to_string(out->y) + " " +
             std::to_string(out->width) + "x" + std::to_string(out->height) + " outside " +
             number(w) + "x" + number(h);
    }
    return "";
  }
  if (command == 10) {
    if (!zero(4, 48) || !zero(52, ACQ_GRAPHICS_SIZE)) return "mode command with stray bytes";
    out->mode = get32(b, 48);
    return "";
  }
  return "command " + std::to_string(command);
}

// Names must match exactly, case included. A name added here gets only the finite and not-negative
// checks unless check_device_value or AcqDeviceSet treats it apart.
bool is_device_attribute(std::string_view n) {
  static const char* const names[] = {
      "CFG FILE PATH", "X DATA SCALE", "Y DATA SCALE", "DATA SKIP",
      "AOI ORIGIN X",  "AOI ORIGIN Y", "TRIGGER MODE", "MAN SHUTTER",
      "CHAB_GAIN",     "INTEGRATION PERIOD", "GRAPHICS COMMAND"};
  return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

// Unlike fail alone, this also records a violation, for sets the simulation counts as malformed.
int refuse(Sim& s, const std::string& entry, std::string_view name, const std::string& why) {
  s.violations.push_back(entry + ": \"" + std::string(name) + "\" " + why);
  return fail(s, ACQ_LIB_ERR_INVALID_PARAM);
}

}  // namespace

SIM_EXPORT int AcqDeviceSet(const char* name, const void* value) {
  SIM_LOCK;
  if (!record_set(s, "AcqDeviceSet", name, value)) return 0;
  Device* dev = cur_device(s);
  if (dev == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  std::string_view n = name;
  if (!is_device_attribute(n)) return refuse(s, "AcqDeviceSet", n, "is not a device attribute");
  if (n == "CFG FILE PATH") {
    if (*static_cast<const char*>(value) == '\0') return refuse(s, "AcqDeviceSet", n, "empty");
    // The path is only recorded; nothing opens it here.
    return 1;
  }
  if (n == "GRAPHICS COMMAND") {
    // Overlay graphics need a board that drives the display.
    double type = 0;
    // Tests the bit worth 2, so types 2, 3 and 6 have a display while 1 and 4 do not. Lacking one
    // is an ordinary error, not a violation.
    if (!query_section(s, dev->section, "DISPLAY TYPE", &type) ||
        (static_cast<long long>(type) & 2) == 0) {
      return fail(s, ACQ_LIB_ERR_UNSUPPORTED);
    }
    sim_acq::graphics_record_t g;
    std::string bad = check_graphics(s, dev, static_cast<const std::uint8_t*>(value), &g);
    if (!bad.empty()) return refuse(s, "AcqDeviceSet", n, bad);
    s.graphics.push_back(g);
    return 1;
  }
  const double v = *static_cast<const double*>(value);
  std::string bad = check_device_value(s, n, v);
  if (!bad.empty()) return refuse(s, "AcqDeviceSet", n, "= " + number(v) + ": " + bad);
  // Later calls pick the value up: the scales in frame_of, DATA SKIP at the next AcquireStart, and
  // the reported attributes in AcqInputModeQuery.
  s.device_values[name] = v;
  return 1;
}

SIM_EXPORT int GetLastAcqError() {
  SIM_LOCK;
  // Logged without begin, which would clear the very error asked for. Reading it leaves it in
  // place, so asking twice gives the same answer.
  log_call(s, "GetLastAcqError()");
  return s.st.last_error;
}

SIM_EXPORT int GetNumInputDevices() {
  SIM_LOCK;
  if (begin(s, "GetNumInputDevices", "")) return 0;
  SIM_NEED_INIT;
  Device* dev = cur_device(s);
  if (dev == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  return dev->n_cameras;
}

namespace {
const char* camera_name(Sim& s, bool first) {
  Device* dev = cur_device(s);
  if (dev == nullptr) return nullptr;
  if (first) s.next_camera = 0;
  if (s.next_camera >= dev->cameras.size()) return nullptr;
  Camera& c = dev->cameras[s.next_camera++];
  // A camera without a name answers null, just as the end of the list does, though the cursor has
  // moved past it; mode_name works alike.
  return c.has_name ? c.name.c_str() : nullptr;
}

const char* mode_name(Sim& s, bool first) {
  Camera* cam = cur_camera(s);
  if (cam == nullptr) return nullptr;
  if (first) s.next_mode = 0;
  if (s.next_mode >= cam->modes.size()) return nullptr;
  Mode& m = cam->modes[s.next_mode++];
  return m.has_name ? m.name.c_str() : nullptr;
}
}  // namespace

SIM_EXPORT const char* GetFirstInputDeviceName() {
  SIM_LOCK;
  if (begin(s, "GetFirstInputDeviceName", "") || !s.st.initialised) return nullptr;
  return camera_name(s, true);
}

SIM_EXPORT const char* GetNextInputDeviceName() {
  SIM_LOCK;
  if (begin(s, "GetNextInputDeviceName", "") || !s.st.initialised) return nullptr;
  return camera_name(s, false);
}

SIM_EXPORT int GetInputDeviceId(const char* name) {
  SIM_LOCK;
  if (begin(s, "GetInputDeviceId", quoted(name))) return 0;
  SIM_NEED_INIT;
  Device* dev = cur_device(s);
  if (dev != nullptr && name != nullptr) {
    for (const Camera& c : dev->cameras) {
      if (c.has_name && c.name == name)
        return c.id != 0 ? c.id : fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
    }
  }
  return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
}

SIM_EXPORT int SetCurrentInputDevice(int id) {
  SIM_LOCK;
  if (begin(s, "SetCurrentInputDevice", std::to_string(id))) return 0;
  SIM_NEED_INIT;
  if (find_camera(cur_device(s), id) == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  if (id == s.st.camera) return 1;
  if (s.st.open) return fail(s, ACQ_LIB_ERR_DEVICE_BUSY);
  s.st.camera = id;
  // Mode ids are looked up within the camera, so the old choice is dropped.
  s.st.mode = 0;
  return 1;
}

SIM_EXPORT int GetCurrentInputDevice() {
  SIM_LOCK;
  if (begin(s, "GetCurrentInputDevice", "")) return 0;
  // 0 when no camera is selected; this call does not ask for initialisation.
  return s.st.camera;
}

SIM_EXPORT int AcqInputDeviceQuery(const char* name, double* value) {
  SIM_LOCK;
  if (begin(s, "AcqInputDeviceQuery", quoted(name))) return 0;
  SIM_NEED_INIT;
  Camera* cam = cur_camera(s);
  if (cam == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  if (name == nullptr || value == nullptr) return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  return query_section(s, cam->section, name, value) ? 1 : fail(s, ACQ_LIB_ERR_INVALID_PARAM);
}

// The camera and mode take no attribute from the system: every set is refused.
SIM_EXPORT int AcqInputDeviceSet(const char* name, const void* value) {
  SIM_LOCK;
  if (!record_set(s, "AcqInputDeviceSet", name, value)) return 0;
  // Tested before the refusal, so a set without a camera is a plain error and leaves no violation.
  if (cur_camera(s) == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  return refuse(s, "AcqInputDeviceSet", name, "is not a camera attribute");
}

SIM_EXPORT int GetNumInputModes() {
  SIM_LOCK;
  if (begin(s, "GetNumInputModes", "")) return 0;
  SIM_NEED_INIT;
  Camera* cam = cur_camera(s);
  if (cam == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_DEVICE);
  return cam->n_modes;
}

SIM_EXPORT const char* GetFirstInputModeName() {
  SIM_LOCK;
  if (begin(s, "GetFirstInputModeName", "") || !s.st.initialised) return nullptr;
  return mode_name(s, true);
}

SIM_EXPORT const char* GetNextInputModeName() {
  SIM_LOCK;
  if (begin(s, "GetNextInputModeName", "") || !s.st.initialised) return nullptr;
  return mode_name(s, false);
}

SIM_EXPORT int GetInputModeId(const char* name) {
  SIM_LOCK;
  if (begin(s, "GetInputModeId", quoted(name))) return 0;
  SIM_NEED_INIT;
  Camera* cam = cur_camera(s);
  if (cam != nullptr && name != nullptr) {
    for (const Mode& m : cam->modes) {
      if (m.has_name && m.name == name) return m.id != 0 ? m.id : fail(s, ACQ_LIB_ERR_INVALID_MODE);
    }
  }
  return fail(s, ACQ_LIB_ERR_INVALID_MODE);
}

SIM_EXPORT int SetCurrentInputMode(int id) {
  SIM_LOCK;
  if (begin(s, "SetCurrentInputMode", std::to_string(id))) return 0;
  SIM_NEED_INIT;
  if (find_mode(cur_camera(s), id) == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_MODE);
  if (id == s.st.mode) return 1;
  if (s.st.open) return fail(s, ACQ_LIB_ERR_DEVICE_BUSY);
  s.st.mode = id;
  return 1;
}

SIM_EXPORT int GetCurrentInputMode() {
  SIM_LOCK;
  if (begin(s, "GetCurrentInputMode", "")) return 0;
  return s.st.mode;
}

SIM_EXPORT int AcqInputModeQuery(const char* name, double* value) {
  SIM_LOCK;
  if (begin(s, "AcqInputModeQuery", quoted(name))) return 0;
  SIM_NEED_INIT;
  Mode* mode = cur_mode(s);
  if (mode == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_MODE);
  if (name == nullptr || value == nullptr) return fail(s, ACQ_LIB_ERR_MISSING_PARAM);
  // The last value set outranks the settings, so a caller reads back what it wrote. The null test
  // above must come first, as a string_view cannot be made from null.
  if (reported_as_set(name)) {
    if (auto it = s.device_values.find(name); it != s.device_values.end()) {
      *value = it->second;
      return 1;
    }
  }
  return query_section(s, mode->section, name, value) ? 1 : fail(s, ACQ_LIB_ERR_INVALID_PARAM);
}

// A variant of the library lacks this one entry point, for the tests of the binding.
#ifndef SIM_ACQ_OMIT_INPUT_MODE_SET
SIM_EXPORT int AcqInputModeSet(const char* name, const void* value) {
  SIM_LOCK;
  if (!record_set(s, "AcqInputModeSet", name, value)) return 0;
  if (cur_mode(s) == nullptr) return fail(s, ACQ_LIB_ERR_INVALID_MODE);
  return refuse(s, "AcqInputModeSet", name, "is not a mode attribute");
}
#endif

// ---- 4. Control API ------------------------------------------------------------------------

namespace sim_acq {

void reset() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.st = state_t{};
  s.devices.clear();
  s.next_device = s.next_camera = s.next_mode = 0;
  s.injections.clear();
  s.calls.clear();
  s.sets.clear();
  s.starts.clear();
  s.reads.clear();
  s.violations.clear();
  s.device_values.clear();
  s.graphics.clear();
  s.scene_width = 0;
  s.scene.clear();
  // Wakes reads still sleeping in the old run. Its id is gone after the next line, so they end
  // with an error even though the stopped flag is cleared again.
  end_run(s);
  s.run = Run{};
  s.faults.clear();
  s.stall_from = -1;
  s.brightness = nullptr;
  s.transcript.clear();
  s.threads.clear();
  s.overlaps.clear();
}

void inject(const char* entry, int error, int skip, int count) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Appended, so injections for the same entry take effect one after the other.
  s.injections.push_back({entry, error, skip, count});
}

state_t state() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  state_t st = s.st;
  // The frame count and the end follow from the clock at this moment, and are worked out only
  // while a run is on.
  if (st.acquiring != 0) {
    const std::int64_t now = sim_clock::now_ns();
    st.frames = frames_due(s, now);
    st.run_ended = run_ended(s, now);
  }
  return st;
}

std::vector<std::string> calls() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Returned as a copy, like the other records, so a test can go through it while other threads
  // keep calling.
  return s.calls;
}

std::vector<set_record_t> sets() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.sets;
}

std::vector<std::array<std::uint8_t, 32>> start_blocks() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.starts;
}

std::vector<std::array<std::uint8_t, 72>> read_blocks() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.reads;
}

std::vector<graphics_record_t> graphics() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.graphics;
}

std::vector<std::string> violations() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.violations;
}

// Empties the records only. The selection, run, injections, faults, scene and thread numbers stay,
// so a test can drop its set-up calls and go on.
void clear_records() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.calls.clear();
  s.sets.clear();
  s.starts.clear();
  s.reads.clear();
  s.violations.clear();
  s.graphics.clear();
  s.transcript.clear();
  s.overlaps.clear();
}

void set_scene(int width, std::vector<std::uint16_t> samples) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // The width is the length of a scene row. A width of 0 or no samples brings back the built-in
  // pattern.
  s.scene_width = width;
  s.scene = std::move(samples);
}

void set_frame_fault(int frame, frame_fault_t fault, std::int64_t late_ns) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Replaces an earlier fault of the same frame. It goes by frame index, so it hits that frame in
  // later runs too, until reset_faults or reset.
  s.faults[frame] = {fault, late_ns};
}

void reset_faults() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.faults.clear();
  s.stall_from = -1;
}

void set_stall_from(int frame) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.stall_from = frame;
}

void set_brightness(std::function<double(std::int64_t)> brightness) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // The function is called with the lock held, so it must not call the library or this control
  // API.
  s.brightness = std::move(brightness);
}

std::int64_t frame_arrival_ns(int frame) {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Includes a set lateness; -1 when the current run does not deliver the frame.
  return arrival(s, frame);
}

std::vector<transcript_entry_t> transcript() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.transcript;
}

std::vector<overlap_t> overlapping_reads() {
  Sim& s = sim();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.overlaps;
}

}  // namespace sim_acq
