// DMI and closed-loop amplifier node models.
//
// Values live in the nodes' dictionaries; what the dictionary cannot hold (the reset script,
// counters, the controlword's last value, the loop-mode history) lives in the models below
// under their own mutex. Hooks run with the bridge simulation's lock held and take the models'
// mutex inside it; control functions take the models' mutex alone and reach the dictionary
// only after releasing it, so the two locks are always taken in that one order.

#include "sim/canbridge/sim_nodes_dmi.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/canbridge/sim_canbridge.h"

namespace sim_can {
namespace {

// ---- Models -------------------------------------------------------------------------------

struct dmi_model {
  int busy_polls = 0;  // busy reads after a reset; negative: for ever
  bool clears_error = true;
  // Stays true until a busy read finds busy_left at 0, so without polling the reset does not
  // finish and the hook does not clear the error bit.
  bool reset_running = false;
  int busy_left = 0;
  int resets = 0;
  int busy_reads = 0;
  int home_clears = 0;
};

// control is what the next controlword write is compared with to find a rising edge. loop_writes
// also keeps values that the write hook refuses.
struct amp_model {
  bool sticks = false;
  std::uint16_t control = 0;
  int fault_resets = 0;
  std::vector<std::uint16_t> loop_writes;
};

struct models_t {
  std::mutex m;
  dmi_model dmi;
  std::map<std::uint8_t, amp_model> amps;
};

models_t& M() {
  static models_t* m = new models_t;  // never destroyed: hooks may run while the process exits
  return *m;
}

// Bytes after the eighth are ignored, as a shift by 64 or more would be undefined; an empty span
// gives 0. For example, {0x00, 0x80} gives 0x8000.
std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

std::vector<std::uint8_t> le_bytes(std::uint64_t v, int size) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

void set_u16(node_ctx& ctx, std::uint16_t index, std::uint8_t sub, std::uint16_t v) {
  if (auto* b = ctx.bytes(index, sub)) *b = le_bytes(v, 2);
}

std::uint16_t u16(node_ctx& ctx, std::uint16_t index, std::uint8_t sub) {
  auto* b = ctx.bytes(index, sub);
  return b ? static_cast<std::uint16_t>(le_value(*b)) : 0;
}

__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// The channel number doubles as the subindex, so it is checked before the narrowing cast: 257
// would otherwise become 1.
std::uint8_t channel_sub(int channel) {
  if (channel != 1 && channel != 2) throw std::out_of_range("sim_can: DMI channels are 1 and 2");
  return static_cast<std::uint8_t>(channel);
}

// ---- DMI ----------------------------------------------------------------------------------

constexpr std::uint16_t kDmiStatus = 0x1002;
constexpr std::uint16_t kDmiBusy = 0x2000;
constexpr std::uint16_t kDmiCapture = 0x2002;
constexpr std::uint16_t kDmiControl = 0x2100;
constexpr std::uint16_t kDmiPreset = 0x6010;
constexpr std::uint16_t kDmiPosition = 0x6020;
constexpr std::uint32_t kDmiError = 1u << 0;
constexpr std::uint32_t kDmiHomeRequired = 1u << 22;
// This and kDmiClearHome are whole command words compared for equality, so a combination such as
// 0x8040 counts as unknown.
constexpr std::uint16_t kDmiReset = 0x8000;
constexpr std::uint16_t kDmiClearHome = 0x0040;

// Moves a running reset on by one step per busy read, before the value is answered. With
// busy_polls 2, the reads give 1 (count goes to 1), 1 (count goes to 0) and 0, and the third one
// ends the reset.
std::uint32_t dmi_read_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t) {
  if (index != kDmiBusy) return 0;
  std::lock_guard lk(M().m);
  dmi_model& d = M().dmi;
  ++d.busy_reads;
  std::uint8_t busy = 0;
  if (d.reset_running) {
    if (d.busy_left != 0) {
      busy = 1;
      // A negative count is left as it is, so busy stays 1 until a new reset command reloads the
      // count or add_dmi replaces the model.
      if (d.busy_left > 0) --d.busy_left;
    } else {
      // The error bit goes in the same read that first answers 0, so a client that sees the node
      // idle finds the status already updated.
      d.reset_running = false;
      if (d.clears_error) ctx.set_u32(kDmiStatus, 0, ctx.u32(kDmiStatus, 0) & ~kDmiError);
    }
  }
  ctx.set_u8(kDmiBusy, 0, busy);
  return 0;
}

std::uint32_t dmi_write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t sub,
                             std::span<const std::uint8_t> data) {
  if (index == kDmiPreset) {
    // The preset's subindex is also the position's, so a preset for channel 2 loads 0x6020
    // subindex 2. Only the dictionary changes, so the models' mutex is not needed.
    ctx.set_u32(kDmiPosition, sub, static_cast<std::uint32_t>(le_value(data)));
    return 0;
  }
  if (index != kDmiControl) return 0;
  std::lock_guard lk(M().m);
  dmi_model& d = M().dmi;
  auto command = static_cast<std::uint16_t>(le_value(data));
  if (command == kDmiReset) {
    ++d.resets;
    d.reset_running = true;
    // A reset received while one is running starts the countdown again. With busy_polls 0 the next
    // busy read already answers 0 and ends the reset.
    d.busy_left = d.busy_polls;
    return 0;
  }
  if (command == kDmiClearHome) {
    ++d.home_clears;
    ctx.set_u32(kDmiStatus, 0, ctx.u32(kDmiStatus, 0) & ~kDmiHomeRequired);
    return 0;
  }
  ctx.violation(
      text("CAN_SDOWrite(%u, 0x%04X, 0): unknown DMI command 0x%04X", ctx.node(), index, command));
  return ABORT_RANGE;
}

// ---- Amplifiers ---------------------------------------------------------------------------

constexpr std::uint16_t kAmpStatusword = 0x6041;
constexpr std::uint16_t kAmpMfrStatus = 0x1002;
constexpr std::uint16_t kAmpControlword = 0x6040;
constexpr std::uint16_t kAmp6063 = 0x6063;
constexpr std::uint16_t kAmpWindow = 0x6067;
constexpr std::uint16_t kAmpFollowingError = 0x60F4;
constexpr std::uint16_t kAmpLoopMode = 0x21D6;
constexpr std::uint16_t kAmpFault = 0x0008;
constexpr std::uint32_t kAmpMfrFault = 0x00080000;
constexpr std::uint16_t kAmpFaultReset = 0x0080;

std::uint32_t amp_write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t,
                             std::span<const std::uint8_t> data) {
  std::lock_guard lk(M().m);
  auto it = M().amps.find(ctx.node());
  if (it == M().amps.end()) return 0;
  amp_model& a = it->second;
  auto v = static_cast<std::uint16_t>(le_value(data));
  if (index == kAmpControlword) {
    // The fault is reset on the rising edge of bit 7 only.
    bool rising = (a.control & kAmpFaultReset) == 0 && (v & kAmpFaultReset) != 0;
    // Stored on each write, edge or not: a write with bit 7 low arms the next edge. Writing
    // 0x000F, 0x008F, 0x008F gives one edge, at the second write.
    a.control = v;
    if (rising) {
      // Counted even when the fault sticks, so the counter shows attempts, not cleared faults.
      ++a.fault_resets;
      if (!a.sticks) {
        // Goes through ctx because the hook already runs under the bridge's lock. Other status
        // bits survive: 0x0408 becomes 0x0400.
        set_u16(ctx, kAmpStatusword, 0, u16(ctx, kAmpStatusword, 0) & ~kAmpFault);
        ctx.set_u32(kAmpMfrStatus, 0, ctx.u32(kAmpMfrStatus, 0) & ~kAmpMfrFault);
      }
    }
  } else if (index == kAmpLoopMode) {
    // Recorded before the range check, so a refused value appears in the history though the
    // transfer aborts.
    a.loop_writes.push_back(v);
    if (v != 0 && v != 2) {
      ctx.violation(text("CAN_SDOWrite(%u, 0x%04X, 0): loop mode %u is neither 0 nor 2", ctx.node(),
                         index, v));
      return ABORT_RANGE;
    }
  }
  return 0;
}

// The caller must hold the models' mutex for as long as it uses the reference. An unknown node
// throws; operator[] would silently add one.
amp_model& amp(std::uint8_t node) {
  auto it = M().amps.find(node);
  if (it == M().amps.end()) {
    throw std::out_of_range("sim_can: no amplifier on node " + std::to_string(node));
  }
  return it->second;
}

// Runs f on an amplifier's model under the models' mutex.
template <typename F>
auto with_amp(std::uint8_t node, F f) {
  std::lock_guard lk(M().m);
  return f(amp(node));
}

}  // namespace

// ---- DMI control ----------------------------------------------------------------------------

void add_dmi() {
  {
    // The inner scope releases the mutex before add_node and the dictionary calls, which keeps the
    // lock order. Replacing the model also clears the counters and the reset script.
    std::lock_guard lk(M().m);
    M().dmi = {};
  }
  add_node(DMI_NODE);
  define_object(DMI_NODE, obj_u32(kDmiStatus, 0, access::ro));
  define_object(DMI_NODE, obj_u8(kDmiBusy, 0, access::ro));
  define_object(DMI_NODE, obj_u16(kDmiControl, 0, access::wo));
  for (std::uint8_t sub : {1, 2}) {
    define_object(DMI_NODE, obj_i32(kDmiPreset, sub, access::rw));
    define_object(DMI_NODE, obj_i32(kDmiPosition, sub, access::ro));
  }
  dmi_set_capture({});
  set_node_hooks(DMI_NODE, dmi_read_hook, dmi_write_hook);
}

void dmi_set_status(std::uint32_t status) { set_u32(DMI_NODE, kDmiStatus, 0, status); }
std::uint32_t dmi_status() { return value_u32(DMI_NODE, kDmiStatus, 0); }

void dmi_set_error(bool on) {
  std::uint32_t s = dmi_status();
  dmi_set_status(on ? s | kDmiError : s & ~kDmiError);
}

void dmi_set_home_required(bool on) {
  std::uint32_t s = dmi_status();
  dmi_set_status(on ? s | kDmiHomeRequired : s & ~kDmiHomeRequired);
}

// busy_polls takes effect at the next reset command, but clears_error is read when a reset ends,
// so it also applies to one already running.
void dmi_script_reset(int busy_polls, bool clears_error) {
  std::lock_guard lk(M().m);
  M().dmi.busy_polls = busy_polls;
  M().dmi.clears_error = clears_error;
}

int dmi_resets() {
  std::lock_guard lk(M().m);
  return M().dmi.resets;
}

int dmi_busy_reads() {
  std::lock_guard lk(M().m);
  return M().dmi.busy_reads;
}

int dmi_home_required_clears() {
  std::lock_guard lk(M().m);
  return M().dmi.home_clears;
}

void dmi_set_position(int channel, std::int32_t counts) {
  set_u32(DMI_NODE, kDmiPosition, channel_sub(channel), static_cast<std::uint32_t>(counts));
}

std::int32_t dmi_position(int channel) {
  return value_i32(DMI_NODE, kDmiPosition, channel_sub(channel));
}

std::int32_t dmi_preset(int channel) {
  return value_i32(DMI_NODE, kDmiPreset, channel_sub(channel));
}

// Replaces the count and the samples together. Each sample is stored high byte first, so {1, -2}
// becomes 00 00 00 01 FF FF FF FE.
void dmi_set_capture(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> wire;
  wire.reserve(samples.size() * 4);
  for (std::int32_t s : samples) {
    auto v = static_cast<std::uint32_t>(s);
    for (int shift = 24; shift >= 0; shift -= 8)
      wire.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Taken before wire is moved from, as the order in which the arguments below are evaluated is
  // not fixed.
  const int size = static_cast<int>(wire.size());
  define_object(DMI_NODE,
                obj_u32(kDmiCapture, 3, access::ro, static_cast<std::uint32_t>(samples.size())));
  // Exactly the samples held: a read of any other size is refused by the node.
  define_object(DMI_NODE, obj_domain(kDmiCapture, 4, access::ro, size, size, std::move(wire)));
}

// ---- Amplifier control ----------------------------------------------------------------------

void add_amplifier(std::uint8_t node) {
  {
    // Creates the model or replaces an old one, which drops its history, counter and stick
    // setting.
    std::lock_guard lk(M().m);
    M().amps[node] = {};
  }
  add_node(node);
  define_object(node, obj_u16(kAmpStatusword, 0, access::ro));
  define_object(node, obj_u32(kAmpMfrStatus, 0, access::ro));
  define_object(node, obj_u16(kAmpControlword, 0, access::rw));
  define_object(node, obj_i32(kAmp6063, 0, access::rw));
  define_object(node, obj_i32(kAmpWindow, 0, access::rw));
  define_object(node, obj_i32(kAmpFollowingError, 0, access::ro));
  define_object(node, obj_u16(kAmpLoopMode, 0, access::rw));
  set_node_hooks(node, nullptr, amp_write_hook);
}

void amp_set_statusword(std::uint8_t node, std::uint16_t statusword) {
  set_value(node, kAmpStatusword, 0, le_bytes(statusword, 2));
}

std::uint16_t amp_statusword(std::uint8_t node) { return value_u16(node, kAmpStatusword, 0); }

void amp_set_mfr_status(std::uint8_t node, std::uint32_t status) {
  set_u32(node, kAmpMfrStatus, 0, status);
}

std::uint32_t amp_mfr_status(std::uint8_t node) { return value_u32(node, kAmpMfrStatus, 0); }

// Both bits are set to the states given, so leaving mfr_fault at its default clears bit 19. Other
// bits are kept: 0x0400 becomes 0x0408.
void amp_set_fault(std::uint8_t node, bool statusword_fault, bool mfr_fault) {
  std::uint16_t sw = amp_statusword(node);
  std::uint32_t mfr = amp_mfr_status(node);
  amp_set_statusword(node, statusword_fault ? sw | kAmpFault : sw & ~kAmpFault);
  amp_set_mfr_status(node, mfr_fault ? mfr | kAmpMfrFault : mfr & ~kAmpMfrFault);
}

// Updates the model as well as the dictionary, since the write hook finds edges against the model.
// After a call with 0x0080, a bus write with bit 7 high is no edge and resets no fault.
void amp_set_controlword(std::uint8_t node, std::uint16_t control) {
  with_amp(node, [control](amp_model& a) {
    a.control = control;
    return 0;
  });
  set_value(node, kAmpControlword, 0, le_bytes(control, 2));
}

// Takes effect at the next rising edge; faults already cleared do not come back.
void amp_fault_sticks(std::uint8_t node, bool sticks) {
  with_amp(node, [sticks](amp_model& a) {
    a.sticks = sticks;
    return 0;
  });
}

int amp_fault_resets(std::uint8_t node) {
  return with_amp(node, [](amp_model& a) { return a.fault_resets; });
}

void amp_set_window(std::uint8_t node, std::int32_t window) {
  set_u32(node, kAmpWindow, 0, static_cast<std::uint32_t>(window));
}

void amp_set_following_error(std::uint8_t node, std::int32_t error) {
  set_u32(node, kAmpFollowingError, 0, static_cast<std::uint32_t>(error));
}

// Reads the dictionary, so a refused mode does not show here, although amp_loop_writes lists it.
std::uint16_t amp_loop_mode(std::uint8_t node) { return value_u16(node, kAmpLoopMode, 0); }

std::vector<std::uint16_t> amp_loop_writes(std::uint8_t node) {
  return with_amp(node, [](amp_model& a) { return a.loop_writes; });
}

}  // namespace sim_can
