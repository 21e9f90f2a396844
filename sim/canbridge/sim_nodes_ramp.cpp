// Ramp node models: the bridge's ramp objects and the PZT ramp nodes.
//
// Values live in the nodes' dictionaries; the ramp model (busy reads left, counters), the PI
// scanner's ramps and its DDL load live below under their own mutex. Hooks run with the bridge
// simulation's lock held and take the models' mutex inside it; control functions take the
// models' mutex alone and reach the dictionary only after releasing it, so the two locks are
// always taken in that one order.

#include "sim/canbridge/sim_nodes_ramp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/canbridge/sim_canbridge.h"
#include "sim/sim_clock.h"

namespace sim_can {
namespace {

constexpr std::uint16_t kStart = 0x2000;  // write 1: start; read: status
constexpr std::uint16_t kSelect = 0x2001;
// The four slots take 0x2003 to 0x2006; hooks get the slot number back by subtracting this base.
constexpr std::uint16_t kSlot0 = 0x2003;  // slot n at 0x2003 + n
constexpr int kSlots = 4;
constexpr std::uint8_t kValid = 1;
constexpr std::uint8_t kTrigger = 2;
constexpr std::uint8_t kRate = 4;
constexpr std::uint8_t kSamples = 5;
constexpr std::uint16_t kPifocOffset = 0x2009;
constexpr std::uint16_t kBridgeInfo = 0x2010;  // sub 1 status, 2 configuration, 5 trigger select
constexpr std::uint16_t kSyncGen = 0x2030;
constexpr std::uint16_t kPiStatusNew = 0x2040;
constexpr std::uint16_t kPi = 0x2041;
constexpr std::uint8_t kPiSelect = 1;
constexpr std::uint8_t kPiAmplitude = 2;
constexpr std::uint8_t kPiVelocity = 3;
constexpr std::uint8_t kPiStart = 6;
constexpr std::uint8_t kPiStatusOld = 11;
constexpr std::uint8_t kPiDdlLoad = 19;
constexpr std::uint8_t kPiDdlCount = 20;
constexpr std::uint16_t kDigitalOut = 0x6200;
constexpr std::uint16_t kAlignDiode = 0x6220;
constexpr std::uint16_t kAlignEnable = 0x6240;
constexpr std::uint16_t kMfrStatus = 0x1002;
// Two seconds, measured on the simulation clock.
constexpr std::int64_t kDdlLoadNs = 2'000'000'000;

// ---- Models -------------------------------------------------------------------------------

struct player {
  // Copied to busy_left by each accepted start, so changing it does not touch a ramp already
  // running.
  int busy_script = 0;  // busy reads after a start; negative: for ever
  // Anything but 0 means a ramp runs and a new start is refused.
  int busy_left = 0;    // negative: for ever
  int starts = 0;
  int status_reads = 0;
  // Keyed by slot 0..3 and filled only by sample writes; marking a slot valid from a test adds
  // nothing here.
  std::map<int, std::vector<std::uint16_t>> samples;
};

struct pi_ramp {
  float amplitude = 0;
  float velocity = 0;
};

// One instance serves the bridge and the PZT nodes. Everything in it is guarded by m, and a node
// has a player only after its add function has run.
struct models_t {
  std::mutex m;
  std::map<std::uint8_t, player> players;
  // 0 means no scanner. Type 1 has 15 ramps and takes a DDL load; other types have 100 ramps and
  // refuse the load.
  int pi_type = 0;
  std::map<int, pi_ramp> pi_ramps;
  // Set by the test, but shown to the host only once a load has finished.
  int ddl_tables = 0;
  int ddl_loads = 0;
  std::int64_t ddl_ready_ns = -1;  // when the last load is done; -1 none
  bool align_enabled = false;
};

models_t& M() {
  static models_t* m = new models_t;  // never destroyed: hooks may run while the process exits
  return *m;
}

// Reads little-endian bytes, so {0xD2, 0x04} gives 0x04D2 = 1234. Empty data gives 0, and bytes
// past the eighth are ignored.
std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// The reverse of le_value, keeping only the low `size` bytes. The size must not exceed 8, since a
// shift by 64 or more is undefined; the callers here pass 2.
std::vector<std::uint8_t> le_bytes(std::uint64_t v, int size) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::vector<std::uint8_t> float_bytes(float f) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &f, 4);
  return out;
}

// The attribute lets the compiler check arguments against the format. Text beyond 199 characters
// is cut off.
__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Call with the models' mutex held, and keep it while using the reference. Throws for a node that
// was never added instead of creating a player for it.
player& player_of(std::uint8_t node) {
  auto it = M().players.find(node);
  if (it == M().players.end()) {
    throw std::out_of_range("sim_can: no ramp player on node " + std::to_string(node));
  }
  return it->second;
}

// One status read of a player: busy while reads are left.
bool status_read(player& p) {
  // Idle polls count too, so this comes before the early return. With busy_left 2 the results are
  // busy, busy, idle; a negative count is never reduced and stays busy. The last busy read already
  // brings the count to 0, so a start is accepted from then on, even before the host has seen
  // idle.
  ++p.status_reads;
  if (p.busy_left == 0) return false;
  if (p.busy_left > 0) --p.busy_left;
  return true;
}

// A start: refused while busy, and (slots) when the selected slot holds no samples.
std::uint32_t start(node_ctx& ctx, player& p, std::uint16_t index, std::uint8_t sub,
                    std::span<const std::uint8_t> data, bool slots) {
  // The checks run from the value to the running ramp to the slot, and the first failure decides
  // the abort code. A refused start changes neither the counter nor the running ramp.
  if (le_value(data) != 1) {
    ctx.violation(text("CAN_SDOWrite(%u, 0x%04X, %u): start written with %u, not 1", ctx.node(),
                       index, sub, unsigned(le_value(data))));
    return ABORT_RANGE;
  }
  if (p.busy_left != 0) {
    ctx.violation(
        text("CAN_SDOWrite(%u, 0x%04X, %u): start while a ramp runs", ctx.node(), index, sub));
    return ABORT_GENERAL;
  }
  if (slots) {
    // The selected slot is read from the dictionary at start time. Slot 2, for example, is looked
    // up at 0x2005 sub 1, and a missing, empty or zero flag refuses the start.
    auto* sel = ctx.bytes(kSelect, 0);
    const int slot = sel && !sel->empty() ? (*sel)[0] : 0;
    auto* valid = ctx.bytes(static_cast<std::uint16_t>(kSlot0 + slot), kValid);
    if (!valid || valid->empty() || (*valid)[0] == 0) {
      ctx.violation(text("CAN_SDOWrite(%u, 0x%04X, %u): start of slot %d, which holds no ramp",
                         ctx.node(), index, sub, slot));
      return ABORT_GENERAL;
    }
  }
  ++p.starts;
  // With a script of 0 the ramp is over at once, and the first status read shows idle.
  p.busy_left = p.busy_script;
  return 0;
}

// Samples written to a slot make it valid; sizes the domain allows but a node would not take
// (an odd byte count) are refused.
std::uint32_t samples_written(node_ctx& ctx, player& p, std::uint16_t index,
                              std::span<const std::uint8_t> data) {
  if (data.size() % 2 != 0) {
    ctx.violation(text("CAN_SDOWrite(%u, 0x%04X, %u): %zu bytes is no whole number of samples",
                       ctx.node(), index, kSamples, data.size()));
    return ABORT_LENGTH;
  }
  std::vector<std::uint16_t> s(data.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Samples arrive low byte first: 0x34, 0x12 becomes 0x1234.
    s[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  // A new write replaces the slot's whole ramp; index 0x2005 is slot 2.
  p.samples[index - kSlot0] = std::move(s);
  // The host cannot write this flag because the object is read-only on the bus. Without this line
  // every start of a freshly loaded slot would be refused.
  ctx.set_u8(index, kValid, 1);
  return 0;
}

bool is_slot_object(std::uint16_t index) { return index >= kSlot0 && index < kSlot0 + kSlots; }

// ---- Bridge -------------------------------------------------------------------------------

std::uint32_t bridge_read_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t sub) {
  // Computes the live values at the moment of the read and puts them into the dictionary; objects
  // not named here keep what is stored.
  std::lock_guard lk(M().m);
  models_t& m = M();
  player& p = player_of(BRIDGE_NODE);
  if (index == kStart && sub == 0) {
    ctx.set_u8(kStart, 0, status_read(p) ? 1 : 0);
  } else if ((index == kPiStatusNew && sub == 0) || (index == kPi && sub == kPiStatusOld)) {
    // The scanner status shares the bridge's single player, so polling it uses up the same busy
    // reads as 0x2000. Both bytes are set to 1 while busy.
    if (auto* b = ctx.bytes(index, sub)) *b = le_bytes(status_read(p) ? 0x0101 : 0, 2);
  } else if (index == kPi && (sub == kPiAmplitude || sub == kPiVelocity)) {
    auto* sel = ctx.bytes(kPi, kPiSelect);
    const int n = sel && !sel->empty() ? (*sel)[0] : 0;
    // Looks before indexing, because operator[] would add an entry for a ramp nobody defined. Such
    // a ramp reads as amplitude 0 and velocity 0.
    pi_ramp r = m.pi_ramps.count(n) ? m.pi_ramps[n] : pi_ramp{};
    if (auto* b = ctx.bytes(index, sub)) {
      *b = float_bytes(sub == kPiAmplitude ? r.amplitude : r.velocity);
    }
  } else if (index == kPi && sub == kPiDdlCount) {
    // The table count reads 0 before any load and during the two seconds after one.
    const bool ready = m.ddl_ready_ns >= 0 && sim_clock::now_ns() >= m.ddl_ready_ns;
    if (auto* b = ctx.bytes(index, sub)) *b = le_bytes(ready ? m.ddl_tables : 0, 2);
  }
  return 0;
}

std::uint32_t bridge_write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t sub,
                                std::span<const std::uint8_t> data) {
  std::lock_guard lk(M().m);
  models_t& m = M();
  player& p = player_of(BRIDGE_NODE);
  if (index == kStart && sub == 0) {
    // With a scanner fitted, ramps start through 0x2041 sub 6 instead.
    if (m.pi_type != 0) {
      ctx.violation("CAN_SDOWrite(127, 0x2000, 0): bridge ramp start with a PI scanner fitted");
      return ABORT_GENERAL;
    }
    return start(ctx, p, index, sub, data, true);
  }
  if (is_slot_object(index) && sub == kSamples) return samples_written(ctx, p, index, data);
  // Scanner ramps do not come from the sample slots, so the slot check is switched off; the value
  // and busy checks still apply.
  if (index == kPi && sub == kPiStart) return start(ctx, p, index, sub, data, false);
  if (index == kPi && sub == kPiDdlLoad) {
    if (le_value(data) != 0 || m.pi_type != 1) {
      ctx.violation(
          text("CAN_SDOWrite(127, 0x2041, 19): DDL load written with %u on scanner "
               "type %d",
               unsigned(le_value(data)), m.pi_type));
      return ABORT_GENERAL;
    }
    ++m.ddl_loads;
    // A repeated load starts the wait again: loads at 1 s and 2 s make the count readable at 4 s,
    // not 3 s.
    m.ddl_ready_ns = sim_clock::now_ns() + kDdlLoadNs;
    return 0;
  }
  if (index == kAlignEnable && sub == 1) {
    // Only 1 enables; any other value clears the flag and locks the diode again.
    m.align_enabled = le_value(data) == 1;
    return 0;
  }
  // Refuses every diode write while not enabled, including one that switches it off.
  if (index == kAlignDiode && sub == 1 && !m.align_enabled) {
    ctx.violation("CAN_SDOWrite(127, 0x6220, 1): diode switched before 0x6240 was set");
    return ABORT_GENERAL;
  }
  return 0;
}

// ---- PZT nodes ----------------------------------------------------------------------------

std::uint32_t pzt_read_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t sub) {
  // Other reads leave before the lock is taken, as they need nothing from the models.
  if (index != kStart || sub != 0) return 0;
  std::lock_guard lk(M().m);
  ctx.set_u8(kStart, 0, status_read(player_of(ctx.node())) ? 1 : 0);
  return 0;
}

std::uint32_t pzt_write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t sub,
                             std::span<const std::uint8_t> data) {
  // The player is found by the node the hook was called for, so one pair of hooks serves both PZT
  // nodes.
  std::lock_guard lk(M().m);
  player& p = player_of(ctx.node());
  if (index == kStart && sub == 0) return start(ctx, p, index, sub, data, true);
  if (is_slot_object(index) && sub == kSamples) return samples_written(ctx, p, index, data);
  return 0;
}

// The slot objects every ramp player has; the bridge's slots hold exactly 16384 samples.
void define_slots(std::uint8_t node, int min_bytes, double trigger_max, bool gains) {
  define_object(node, obj_u8(kStart, 0, access::rw));
  // The limit of 3 matches kSlots and keeps a start from looking past the last slot object.
  define_object(node, obj_u8(kSelect, 0, access::rw).range(0, 3));
  for (int n = 0; n < kSlots; ++n) {
    const auto index = static_cast<std::uint16_t>(kSlot0 + n);
    define_object(node, obj_u8(index, kValid, access::ro));
    define_object(node, obj_u16(index, kTrigger, access::rw).range(0, trigger_max));
    object_t rate = obj_f32(index, kRate, access::rw);
    // Only the bridge's rate is limited; PZT nodes take any rate the object itself accepts.
    if (!gains) rate.range(0, 200000);
    define_object(node, rate);
    // The maximum of 32768 bytes is 16384 samples. With the bridge's equal minimum just one size
    // passes, while PZT nodes take from 2 bytes up.
    define_object(node, obj_domain(index, kSamples, access::wo, min_bytes, 32768));
    if (gains) {
      for (std::uint8_t sub = 6; sub <= 8; ++sub) {
        define_object(node, obj_u16(index, sub, access::rw).range(0, 0x3FFF));
      }
    }
  }
}

// Creates the player or puts an existing one back to its defaults, dropping samples, counters and
// the busy script.
void reset_player(std::uint8_t node) {
  std::lock_guard lk(M().m);
  M().players[node] = player{};
}

}  // namespace

void add_ramp_bridge(int fw_major, int fw_minor, int pi_scanner) {
  reset_player(BRIDGE_NODE);
  {
    // The block ends the lock before the dictionary calls below. Holding it through them would
    // take the two locks in the opposite order to the hooks.
    std::lock_guard lk(M().m);
    models_t& m = M();
    m.pi_type = pi_scanner;
    m.pi_ramps.clear();
    m.ddl_tables = 0;
    m.ddl_loads = 0;
    m.ddl_ready_ns = -1;
    m.align_enabled = false;
  }
  set_firmware(static_cast<std::uint8_t>(fw_major), static_cast<std::uint8_t>(fw_minor));
  // Objects only some firmware or a scanner has go first, so a bridge set up again is exact.
  remove_object(BRIDGE_NODE, kAlignDiode, 1);
  remove_object(BRIDGE_NODE, kAlignEnable, 1);
  remove_object(BRIDGE_NODE, kPiStatusNew, 0);
  for (std::uint8_t sub :
       {kPiSelect, kPiAmplitude, kPiVelocity, kPiStart, kPiStatusOld, kPiDdlLoad, kPiDdlCount}) {
    remove_object(BRIDGE_NODE, kPi, sub);
  }
  define_slots(BRIDGE_NODE, 32768, 255, false);
  define_object(BRIDGE_NODE, obj_u16(kPifocOffset, 1, access::rw));
  define_object(BRIDGE_NODE, obj_u8(kBridgeInfo, 1, access::ro, 0x08));
  define_object(BRIDGE_NODE, obj_u16(kBridgeInfo, 2, access::rw));
  // The trigger select grows from one byte to two after firmware 1.11: 1.11 still has one byte,
  // 1.12 and 2.0 have two.
  const bool after_1_11 = fw_major > 1 || fw_minor > 11;
  define_object(BRIDGE_NODE, after_1_11 ? obj_u16(kBridgeInfo, 5, access::rw)
                                        : obj_u8(kBridgeInfo, 5, access::rw));
  define_object(BRIDGE_NODE, obj_f32(kSyncGen, 0, access::rw).range(0, 100000));
  define_object(BRIDGE_NODE, obj_u8(kDigitalOut, 1, access::rw));
  // The diode and its enable exist from firmware 10.9 on: 10.8 lacks them, 10.9 and 11.0 have
  // them.
  if (fw_major > 10 || (fw_major == 10 && fw_minor >= 9)) {
    define_object(BRIDGE_NODE, obj_u8(kAlignDiode, 1, access::rw).range(0, 1));
    define_object(BRIDGE_NODE, obj_u8(kAlignEnable, 1, access::rw).range(0, 1));
  }
  if (pi_scanner != 0) {
    const double ramps = pi_scanner == 1 ? 15 : 100;
    if (fw_major > 5 && fw_minor > 5) {
      define_object(BRIDGE_NODE, obj_u16(kPiStatusNew, 0, access::ro));
    } else {
      define_object(BRIDGE_NODE, obj_u16(kPi, kPiStatusOld, access::ro));
    }
    define_object(BRIDGE_NODE, obj_u8(kPi, kPiSelect, access::rw, 1).range(1, ramps));
    define_object(BRIDGE_NODE, obj_f32(kPi, kPiAmplitude, access::ro));
    define_object(BRIDGE_NODE, obj_f32(kPi, kPiVelocity, access::ro));
    define_object(BRIDGE_NODE, obj_u8(kPi, kPiStart, access::wo));
    define_object(BRIDGE_NODE, obj_u8(kPi, kPiDdlLoad, access::wo));
    define_object(BRIDGE_NODE, obj_u16(kPi, kPiDdlCount, access::ro));
  }
  // Hooks go in last, when the player and all the objects they use exist.
  set_node_hooks(BRIDGE_NODE, bridge_read_hook, bridge_write_hook);
}

void bridge_set_status(std::uint8_t status) { set_value(BRIDGE_NODE, kBridgeInfo, 1, {status}); }

void add_pzt_ramp_node(std::uint8_t node) {
  // Checked before anything is changed, so a wrong node number leaves no half-built node behind.
  if (node != TRIPLE_PZT_NODE && node != LARGE_AP_NODE) {
    throw std::out_of_range("sim_can: PZT ramp nodes are 62 and 52");
  }
  reset_player(node);
  add_node(node);
  define_object(node, obj_u32(kMfrStatus, 0, access::ro));
  define_slots(node, 2, 0x3FFF, true);
  set_node_hooks(node, pzt_read_hook, pzt_write_hook);
}

void pzt_set_faults(std::uint8_t node, std::uint8_t flags) {
  // The flags go into the top byte: 0x05 becomes 0x05000000. Widening first matters, since a plain
  // uint8_t would be promoted to int, and shifting 0x80 by 24 does not fit there.
  set_u32(node, kMfrStatus, 0, std::uint32_t{flags} << 24);
}

// Takes effect at the next start; a negative count keeps that ramp busy until ramp_set_running
// changes it.
void ramp_script_busy(std::uint8_t node, int busy_reads) {
  std::lock_guard lk(M().m);
  player_of(node).busy_script = busy_reads;
}

// Puts the node into a running state without a start, so ramp_starts does not change. 0 ends a
// running ramp, a negative count keeps it running.
void ramp_set_running(std::uint8_t node, int busy_reads) {
  std::lock_guard lk(M().m);
  player_of(node).busy_left = busy_reads;
}

// Counts accepted starts only; refused ones show up as violations instead.
int ramp_starts(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return player_of(node).starts;
}

int ramp_status_reads(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return player_of(node).status_reads;
}

// Changes only the flag in the dictionary, so stored samples survive an invalid slot, and a slot
// marked valid can be started without any. The models' mutex is not needed.
void ramp_set_valid(std::uint8_t node, int slot, bool valid) {
  if (slot < 0 || slot >= kSlots) throw std::out_of_range("sim_can: ramp slots are 0..3");
  set_value(node, static_cast<std::uint16_t>(kSlot0 + slot), kValid, {std::uint8_t(valid ? 1 : 0)});
}

// Returns a copy, so the caller can use it after the lock is gone. A slot never written gives an
// empty vector, an unknown node throws.
std::vector<std::uint16_t> ramp_samples(std::uint8_t node, int slot) {
  std::lock_guard lk(M().m);
  player& p = player_of(node);
  auto it = p.samples.find(slot);
  return it == p.samples.end() ? std::vector<std::uint16_t>{} : it->second;
}

// Call after add_ramp_bridge, which clears the ramps. The host sees the values by selecting n and
// reading subs 2 and 3.
void pi_set_ramp(int n, float amplitude, float velocity) {
  std::lock_guard lk(M().m);
  M().pi_ramps[n] = {amplitude, velocity};
}

// Also reset by add_ramp_bridge. After a finished load, a new count shows at the next read without
// another load.
void pi_set_ddl_tables(int count) {
  std::lock_guard lk(M().m);
  M().ddl_tables = count;
}

int pi_ddl_loads() {
  std::lock_guard lk(M().m);
  return M().ddl_loads;
}

}  // namespace sim_can
