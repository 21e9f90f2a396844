// LED, brush-motor and dual-motor driver node models.
//
// Values live in the nodes' dictionaries; the motion scripts and counters live in the models
// below under their own mutex. Hooks run with the bridge simulation's lock held and take the
// models' mutex inside it; control functions take the models' mutex alone and reach the
// dictionary and the PDO output only after releasing it, so the two locks are always taken in
// that one order.

#include "sim/canbridge/sim_nodes_instr.h"

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/canbridge/sim_canbridge.h"

namespace sim_can {
namespace {

// ---- Objects --------------------------------------------------------------------------------

constexpr std::uint16_t kLedSetup = 0x2000;
constexpr std::uint16_t kLedLevel = 0x2001;
constexpr std::uint16_t kLedAvgCurLimit = 0x2002;
constexpr std::uint16_t kLedFwdVoltage = 0x2004;
constexpr std::uint16_t kLedPwmFreq = 0x2006;

constexpr std::uint16_t kBrTurretStatus = 0x2001;
constexpr std::uint16_t kBrTurretPosition = 0x2002;
constexpr std::uint16_t kBrZoomCode = 0x2012;
constexpr std::uint16_t kBrZoomCodes = 0x2015;
constexpr std::uint16_t kBrConfig = 0x2020;

constexpr std::uint16_t kM1Control = 0x2000;
constexpr std::uint16_t kM1Mode = 0x2002;
constexpr std::uint16_t kM1TargetVel = 0x2004;
constexpr std::uint16_t kM2Control = 0x2020;
constexpr std::uint16_t kM2Status = 0x2021;
constexpr std::uint16_t kM2Level = 0x2028;
constexpr std::uint16_t kM2Current = 0x2034;
constexpr std::uint16_t kM2MaxCurrent = 0x2036;
constexpr std::uint16_t kKeypress = 0x2044;
constexpr std::uint8_t kKeypressSub = 8;
constexpr std::uint16_t kM2Position = 0x2047;

constexpr std::uint8_t kMoving = 0x02;
constexpr std::uint8_t kSearching = 0x08;
constexpr std::uint8_t kHomeFailed = 0x10;
constexpr std::uint8_t kHomeCommand = 3;

constexpr std::uint32_t kTpdo1 = 0x180;
constexpr std::uint32_t kTpdo2 = 0x280;

// ---- Models ---------------------------------------------------------------------------------

enum class phase { idle, searching, homing_move, moving };

struct dmd_model {
  dmd_home_t home;
  int move_reads = 0;
  bool level_never_stops = false;
  phase now = phase::idle;
  int left = 0;  // status reads before the phase ends; negative: until ended by a call
  std::uint8_t target = 1;
  std::uint8_t status = 0;
  std::uint8_t position = 1;
  std::uint16_t last_level = 0;
  int home_commands = 0;
  int status_reads = 0;
  std::vector<std::int16_t> currents;
  std::function<void(std::uint16_t)> on_level;
};

struct models_t {
  std::mutex m;
  std::map<std::uint8_t, dmd_model> dmds;
};

models_t& M() {
  static models_t* m = new models_t;  // never destroyed: hooks may run while the process exits
  return *m;
}

dmd_model& dmd(std::uint8_t node) {
  auto it = M().dmds.find(node);
  if (it == M().dmds.end()) {
    throw std::out_of_range("sim_can: no dual-motor driver on node " + std::to_string(node));
  }
  return it->second;
}

std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// The motion report of nodes 64 and 68 as their decoders read it: data[0] the status byte,
// data[2] the position (ring/spot). Other nodes send no motion reports.
bool reports_motion(std::uint8_t node) { return node == 64 || node == 68; }
std::array<std::uint8_t, 8> motion_report(const dmd_model& d) {
  return {d.status, 0, d.position, 0, 0, 0, 0, 0};
}

// The reports a change makes, sent once the models' mutex is released: by a hook through its
// context, by a control call through the control API.
struct reporter {
  std::uint8_t node = 0;
  std::vector<std::array<std::uint8_t, 8>> reports;
  void report(const dmd_model& d) {
    if (reports_motion(node)) reports.push_back(motion_report(d));
  }
};

// The end of the phase the node is in.
void end_phase(dmd_model& d, reporter& r) {
  switch (d.now) {
    case phase::searching:
      if (d.home.fails) {
        d.status = kHomeFailed;
        d.now = phase::idle;
      } else {
        d.status = kMoving;
        d.now = phase::homing_move;
        // The report that ends the search is the first of the move's moving ones.
        d.left = d.home.move_reads > 0 ? d.home.move_reads - 1 : d.home.move_reads;
      }
      r.report(d);
      if (d.now == phase::homing_move && d.home.move_reads == 0) end_phase(d, r);
      return;
    case phase::homing_move:
    case phase::moving:
      if (d.now == phase::moving) d.position = d.target;
      d.status &= static_cast<std::uint8_t>(~kMoving);
      d.now = phase::idle;
      r.report(d);
      return;
    case phase::idle:
      return;
  }
}

// One status read: the phase runs for its count of reads, then ends before the answer.
void on_status_read(dmd_model& d, reporter& r) {
  ++d.status_reads;
  if (d.now == phase::idle || d.left < 0) return;
  if (d.left == 0) {
    end_phase(d, r);
  } else {
    --d.left;
  }
}

void store(node_ctx& ctx, const dmd_model& d) {
  ctx.set_u8(kM2Status, 0, d.status);
  ctx.set_u8(kM2Position, 0, d.position);
}

std::uint32_t dmd_read_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t) {
  if (index != kM2Status) return 0;
  reporter r{ctx.node(), {}};
  {
    std::lock_guard lk(M().m);
    dmd_model& d = dmd(ctx.node());
    on_status_read(d, r);
    store(ctx, d);
  }
  for (const auto& data : r.reports) ctx.send_pdo(kTpdo2 | ctx.node(), data);
  return 0;
}

std::uint32_t dmd_write_hook(node_ctx& ctx, std::uint16_t index, std::uint8_t,
                             std::span<const std::uint8_t> data) {
  reporter r{ctx.node(), {}};
  std::function<void(std::uint16_t)> level_hook;
  {
    std::lock_guard lk(M().m);
    dmd_model& d = dmd(ctx.node());
    const auto v = le_value(data);
    if (index == kM2Control && v == kHomeCommand) {
      ++d.home_commands;
      d.now = phase::searching;
      d.left = d.home.search_reads;
      d.status = kSearching | kMoving;
      r.report(d);
    } else if (index == kM2Current) {
      const auto current = static_cast<std::int16_t>(v);
      d.currents.push_back(current);
      if (current != 0) {
        d.target = current > 0 ? 1 : 2;
        d.now = phase::moving;
        d.left = d.move_reads;
        d.status |= kMoving;
        r.report(d);
      }
    } else if (index == kM2Level) {
      const auto level = static_cast<std::uint16_t>(v);
      level_hook = d.on_level;
      if (level != d.last_level) {
        d.last_level = level;
        d.status |= kMoving;
        r.report(d);
        if (!d.level_never_stops) {
          d.status &= static_cast<std::uint8_t>(~kMoving);
          r.report(d);
        }
      }
    }
    store(ctx, d);
  }
  // Outside the models' lock: the hook may drive another simulation.
  if (level_hook) level_hook(static_cast<std::uint16_t>(le_value(data)));
  for (const auto& report : r.reports) ctx.send_pdo(kTpdo2 | ctx.node(), report);
  return 0;
}

// Runs f on a driver's model under the models' mutex, then writes its status and position to
// the dictionary and sends the reports f made.
template <typename F>
void with_dmd(std::uint8_t node, F f) {
  reporter r{node, {}};
  std::uint8_t status = 0;
  std::uint8_t position = 0;
  {
    std::lock_guard lk(M().m);
    dmd_model& d = dmd(node);
    f(d, r);
    status = d.status;
    position = d.position;
  }
  set_value(node, kM2Status, 0, {status});
  set_value(node, kM2Position, 0, {position});
  for (const auto& data : r.reports) send_pdo(kTpdo2 | node, data);
}

}  // namespace

// ---- LED ------------------------------------------------------------------------------------

void add_led(std::uint32_t product) {
  add_node(LED_NODE);
  define_identity(LED_NODE, 0, product, 0);
  define_object(LED_NODE, obj_u8(kLedSetup, 0, access::rw));
  define_object(LED_NODE, obj_u16(kLedLevel, 0, access::rw));
  define_object(LED_NODE, obj_u16(kLedAvgCurLimit, 0, access::rw).range(0, 1000));
  define_object(LED_NODE, obj_u16(kLedFwdVoltage, 0, access::rw).range(0, 10000));
  define_object(LED_NODE, obj_u32(kLedPwmFreq, 0, access::rw).range(0, 1000000));
}

// ---- Dual brush motor -----------------------------------------------------------------------

void add_brush_motor(std::uint32_t product, int zoom_positions, int turret_positions) {
  add_node(BRUSH_MOTOR_NODE);
  define_identity(BRUSH_MOTOR_NODE, 0, product, 0);
  define_object(BRUSH_MOTOR_NODE, obj_u8(kBrTurretStatus, 0, access::ro));
  define_object(BRUSH_MOTOR_NODE, obj_u8(kBrTurretPosition, 0, access::ro));
  define_object(BRUSH_MOTOR_NODE, obj_u8(kBrZoomCode, 0, access::ro));
  define_object(BRUSH_MOTOR_NODE,
                obj_domain(kBrZoomCodes, 0, access::ro, 6, 6, std::vector<std::uint8_t>(6, 15)));
  const auto config =
      static_cast<std::uint16_t>((zoom_positions & 0xFF) | (turret_positions & 0xFF) << 8);
  define_object(BRUSH_MOTOR_NODE, obj_u16(kBrConfig, 1, access::ro, config));
}

void brmtr_set_turret(std::uint8_t position, bool known) {
  const std::uint8_t status = known ? 0x80 : 0x00;
  const bool changed = value_u8(BRUSH_MOTOR_NODE, kBrTurretPosition, 0) != position ||
                       value_u8(BRUSH_MOTOR_NODE, kBrTurretStatus, 0) != status;
  set_value(BRUSH_MOTOR_NODE, kBrTurretStatus, 0, {status});
  set_value(BRUSH_MOTOR_NODE, kBrTurretPosition, 0, {position});
  if (changed) send_pdo(kTpdo1 | BRUSH_MOTOR_NODE, {position, status, 0, 0, 0, 0, 0, 0});
}

void brmtr_set_zoom_code(std::uint8_t code) { set_value(BRUSH_MOTOR_NODE, kBrZoomCode, 0, {code}); }

void brmtr_set_zoom_codes(const std::array<std::uint8_t, 6>& codes) {
  set_value(BRUSH_MOTOR_NODE, kBrZoomCodes, 0, {codes.begin(), codes.end()});
}

void brmtr_zoom_move_at(std::int64_t start_ns, std::int64_t step_ns, std::uint8_t from,
                        std::uint8_t to) {
  const std::uint32_t cob = kTpdo2 | BRUSH_MOTOR_NODE;
  send_pdo_at(start_ns, cob, {0x08, from, 0, 0, 0, 0, 0, 0});
  set_value_at(start_ns + step_ns, BRUSH_MOTOR_NODE, kBrZoomCode, 0, {to});
  send_pdo_at(start_ns + step_ns, cob, {0x20, to, 0, 0, 0, 0, 0, 0});
  send_pdo_at(start_ns + 2 * step_ns, cob, {0x00, to, 0, 0, 0, 0, 0, 0});
}

// ---- Dual-motor drivers ---------------------------------------------------------------------

void add_dmd(std::uint8_t node) {
  {
    std::lock_guard lk(M().m);
    M().dmds[node] = {};
  }
  add_node(node);
  define_object(node, obj_u8(kM1Control, 0, access::rw));
  define_object(node, obj_u8(kM1Mode, 0, access::rw).range(0, 4));
  define_object(node, obj_f32(kM1TargetVel, 0, access::rw, 10).range(10, 10000));
  define_object(node, obj_u8(kM2Control, 0, access::rw));
  define_object(node, obj_u8(kM2Status, 0, access::ro));
  define_object(node, obj_u16(kM2Level, 0, access::rw));
  define_object(node, obj_i16(kM2Current, 0, access::rw));
  define_object(node, obj_u16(kM2MaxCurrent, 0, access::ro, 1000));
  define_object(node, obj_u8(kKeypress, kKeypressSub, access::rw));
  define_object(node, obj_u8(kM2Position, 0, access::ro, 1));
  set_node_hooks(node, dmd_read_hook, dmd_write_hook);
}

void dmd_script_home(std::uint8_t node, const dmd_home_t& home) {
  std::lock_guard lk(M().m);
  dmd(node).home = home;
}

void dmd_script_move(std::uint8_t node, int reads) {
  std::lock_guard lk(M().m);
  dmd(node).move_reads = reads;
}

void dmd_level_never_stops(std::uint8_t node, bool never) {
  std::lock_guard lk(M().m);
  dmd(node).level_never_stops = never;
}

void dmd_on_level(std::uint8_t node, std::function<void(std::uint16_t)> hook) {
  std::lock_guard lk(M().m);
  dmd(node).on_level = std::move(hook);
}

void dmd_end_home(std::uint8_t node) {
  with_dmd(node, [](dmd_model& d, reporter& r) {
    if (d.now == phase::searching) end_phase(d, r);
  });
}

void dmd_end_move(std::uint8_t node) {
  with_dmd(node, [](dmd_model& d, reporter& r) {
    if (d.now == phase::moving || d.now == phase::homing_move) end_phase(d, r);
  });
}

void dmd_set_max_current(std::uint8_t node, std::uint16_t max_current) {
  set_value(node, kM2MaxCurrent, 0,
            {static_cast<std::uint8_t>(max_current), static_cast<std::uint8_t>(max_current >> 8)});
}

void dmd_set_position(std::uint8_t node, std::uint8_t position) {
  with_dmd(node, [position](dmd_model& d, reporter&) { d.position = position; });
}

std::uint8_t dmd_status(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return dmd(node).status;
}

int dmd_home_commands(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return dmd(node).home_commands;
}

int dmd_status_reads(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return dmd(node).status_reads;
}

std::vector<std::int16_t> dmd_currents(std::uint8_t node) {
  std::lock_guard lk(M().m);
  return dmd(node).currents;
}

}  // namespace sim_can
