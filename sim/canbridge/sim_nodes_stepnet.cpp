// StepNet drive node model.
//
// Values live in the node's dictionary; the script, the pulse tracking, the presets and the
// transfer log live in the models below under their own mutex. Hooks run with the bridge
// simulation's lock held and take the models' mutex inside it; control functions take the
// models' mutex alone and reach the dictionary only after releasing it, so the two locks are
// always taken in that one order.

#include "sim/canbridge/sim_nodes_stepnet.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/canbridge/sim_canbridge.h"
#include "sim/sim_clock.h"

namespace sim_can {
namespace {

// What the dictionary can't hold for one drive. The mutex in models_t guards every field, and a
// new add_stepnet on the node replaces the whole model.
struct stepnet_model {
  stepnet_clock_t clock;
  std::uint16_t control = 0;  // as the drive last took it
  bool pulse_open = false;    // bit 2 was set by the last change of the control word
  bool stays = false;
  // Position reads still to pass before the fault; negative is off.
  int fault_after = -1;
  int pulses = 0;
  // The front is the next count to be read; the last one is never popped by a read.
  std::deque<std::int32_t> script;
  std::vector<std::int32_t> presets;
  std::vector<stepnet_transfer_t> transfers;
};

struct models_t {
  std::mutex m;
  std::map<std::uint8_t, stepnet_model> drives;
};

models_t& M() {
  static models_t* m = new models_t;  // never destroyed: hooks may run while the process exits
  return *m;
}

// Call with M().m held, and use the reference only while it is. An unknown node throws, so a
// control function on a drive that was never added fails loudly.
stepnet_model& drive(std::uint8_t node) {
  auto it = M().drives.find(node);
  if (it == M().drives.end()) {
    throw std::out_of_range("sim_can: no StepNet drive on node " + std::to_string(node));
  }
  return it->second;
}

// The plain auto return type makes the result a copy taken under the mutex, so a caller can keep a
// list from stepnet_transfers while the bus goes on adding to it.
template <typename F>
auto with_drive(std::uint8_t node, F f) {
  std::lock_guard lk(M().m);
  return f(drive(node));
}

// Sign-extends four-byte values only: FC FF FF FF gives -4, while the two-byte word A1 01 gives
// 0x01A1 and stays positive even with its top bit set. Bytes after the eighth are ignored.
std::int64_t le_signed(const std::vector<std::uint8_t>& b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  if (b.size() == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

std::vector<std::uint8_t> le_bytes(std::uint64_t v, int size) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Runs with the models' mutex held, so a test's clock must not call a stepnet_ function that locks
// it again.
std::int64_t stamp(const stepnet_model& d) { return d.clock ? d.clock() : sim_clock::now_ns(); }

// Changes the status from inside a hook through ctx, since the object is read only on the bus.
// Clearing is applied last, so a bit in both masks ends up 0.
void set_status_bits(node_ctx& ctx, std::uint16_t set, std::uint16_t clear) {
  if (auto* b = ctx.bytes(STEPNET_STATUS, 0)) {
    auto s = static_cast<std::uint16_t>(le_signed(*b));
    *b = le_bytes(static_cast<std::uint16_t>((s | set) & ~clear), 2);
  }
}

// Runs before the value is answered, so a count put into the dictionary here is what this same
// read returns. Returning 0 lets the transfer go on.
std::uint32_t read_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t) {
  std::lock_guard lk(M().m);
  auto it = M().drives.find(ctx.node());
  if (it == M().drives.end()) return 0;
  stepnet_model& d = it->second;
  if (index == STEPNET_POSITION) {
    if (!d.script.empty()) {
      ctx.set_u32(STEPNET_POSITION, 0, static_cast<std::uint32_t>(d.script.front()));
      // Keeping the last entry makes later reads repeat it: the script 10, -20, 30 reads as 10,
      // -20, 30, 30.
      if (d.script.size() > 1) d.script.pop_front();
    }
    // The counter is tested before it drops: with 1 the first read passes and the second sets the
    // fault bits, with 0 the first read does. It then rests at -1, so the fault is raised once.
    if (d.fault_after >= 0 && d.fault_after-- == 0) set_status_bits(ctx, STEPNET_FAULT_BITS, 0);
  }
  // Fetched after the script step, so the log holds the count just answered and not the one before
  // it.
  const auto* b = ctx.bytes(index, 0);
  d.transfers.push_back({stamp(d), false, index, b ? le_signed(*b) : 0});
  return 0;
}

// Checks a write before the drive takes it. A refused control word returns early, leaving the
// model's control word, the pulse tracking and the transfer log unchanged.
std::uint32_t write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t,
                         std::span<const std::uint8_t> data) {
  std::lock_guard lk(M().m);
  auto it = M().drives.find(ctx.node());
  if (it == M().drives.end()) return 0;
  stepnet_model& d = it->second;
  const std::int64_t value = le_signed(std::vector<std::uint8_t>(data.begin(), data.end()));
  if (index == STEPNET_CONTROL) {
    const auto v = static_cast<std::uint16_t>(value);
    // Only the reset bit is the host's to change: the other bits run the drive.
    if (((v ^ d.control) & ~STEPNET_RESET_BIT) != 0) {
      char text[120];
      std::snprintf(text, sizeof text,
                    "CAN_SDOWrite(%u, 0x%04X, 0): control 0x%04X changes bits besides the reset "
                    "bit of 0x%04X",
                    ctx.node(), index, v, d.control);
      ctx.violation(text);
      return ABORT_RANGE;
    }
    // Both edges are judged against the previous word, so d.control may be updated only after
    // them. From 0x0011, writing 0x0015 opens a pulse and writing 0x0011 again completes it.
    const bool was = (d.control & STEPNET_RESET_BIT) != 0;
    const bool now = (v & STEPNET_RESET_BIT) != 0;
    if (!was && now) d.pulse_open = true;
    if (was && !now && d.pulse_open) {
      d.pulse_open = false;
      ++d.pulses;
      if (!d.stays) set_status_bits(ctx, 0, STEPNET_FAULT_BITS);
    }
    d.control = v;
  } else if (index == STEPNET_POSITION) {
    d.presets.push_back(static_cast<std::int32_t>(value));
    // Without this the next read would replace the preset with the script's front count.
    d.script.clear();
  }
  d.transfers.push_back({stamp(d), true, index, value});
  return 0;
}

}  // namespace

void add_stepnet(std::uint8_t node, stepnet_clock_t clock, std::uint16_t control) {
  // A set reset bit would hide the first rising edge from write_hook, so 0x0005 starts as 0x0001.
  control &= static_cast<std::uint16_t>(~STEPNET_RESET_BIT);
  {
    std::lock_guard lk(M().m);
    stepnet_model d;
    d.clock = std::move(clock);
    d.control = control;
    // Assignment discards the model of an earlier drive on this node. It is stored before the
    // hooks are installed, so the first transfer already finds it.
    M().drives[node] = std::move(d);
  }
  add_node(node);
  define_object(node, obj_u16(STEPNET_STATUS, 0, access::ro));
  // Starts equal to the model's control word: write_hook compares with the model, while
  // stepnet_control reports this object.
  define_object(node, obj_u16(STEPNET_CONTROL, 0, access::rw, control));
  define_object(node, obj_i32(STEPNET_POSITION, 0, access::rw));
  set_node_hooks(node, read_hook, write_hook);
}

void stepnet_set_status(std::uint8_t node, std::uint16_t status) {
  set_value(node, STEPNET_STATUS, 0, le_bytes(status, 2));
}

std::uint16_t stepnet_status(std::uint8_t node) { return value_u16(node, STEPNET_STATUS, 0); }

// Keeps the other status bits: 0x0101 becomes 0x01A1 and back. The word is read and written in two
// steps, so use it while no transfer is changing the status.
void stepnet_set_fault(std::uint8_t node, bool on) {
  const std::uint16_t s = stepnet_status(node);
  stepnet_set_status(node, on ? static_cast<std::uint16_t>(s | STEPNET_FAULT_BITS)
                              : static_cast<std::uint16_t>(s & ~STEPNET_FAULT_BITS));
}

void stepnet_fault_stays(std::uint8_t node, bool stays) {
  with_drive(node, [stays](stepnet_model& d) {
    d.stays = stays;
    return 0;
  });
}

void stepnet_fault_after_reads(std::uint8_t node, int reads) {
  with_drive(node, [reads](stepnet_model& d) {
    d.fault_after = reads;
    return 0;
  });
}

int stepnet_pulses(std::uint8_t node) {
  return with_drive(node, [](stepnet_model& d) { return d.pulses; });
}

std::uint16_t stepnet_control(std::uint8_t node) { return value_u16(node, STEPNET_CONTROL, 0); }

// The script goes first, or the next read would overwrite the new counter.
void stepnet_set_position(std::uint8_t node, std::int32_t counts) {
  with_drive(node, [](stepnet_model& d) {
    d.script.clear();
    return 0;
  });
  set_u32(node, STEPNET_POSITION, 0, static_cast<std::uint32_t>(counts));
}

std::int32_t stepnet_position(std::uint8_t node) { return value_i32(node, STEPNET_POSITION, 0); }

// Replaces any script still running. The counter itself moves only at the next bus read, and an
// empty list leaves it where it is.
void stepnet_script_counts(std::uint8_t node, const std::vector<std::int32_t>& counts) {
  with_drive(node, [&counts](stepnet_model& d) {
    d.script.assign(counts.begin(), counts.end());
    return 0;
  });
}

std::vector<std::int32_t> stepnet_presets(std::uint8_t node) {
  return with_drive(node, [](stepnet_model& d) { return d.presets; });
}

std::vector<stepnet_transfer_t> stepnet_transfers(std::uint8_t node) {
  return with_drive(node, [](stepnet_model& d) { return d.transfers; });
}

}  // namespace sim_can
