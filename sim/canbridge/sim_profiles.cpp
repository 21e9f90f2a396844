/*
 * Describes whole simulated instruments as data and builds them on the bus. A family function
 * starts from base, appends its nodes and returns a profile_t by value, which a test can change
 * with node and drop before passing it to bring_up. That function resets the simulation and turns
 * each listed node into its model, so a node left out of the list does not exist on the bus.
 */
#include "sim/canbridge/sim_profiles.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/canbridge/sim_nodes_ramp.h"
#include "sim/canbridge/sim_nodes_zoom.h"

namespace sim_can {
namespace {

constexpr std::uint8_t kWand = 72;
constexpr std::uint8_t kWand2 = 73;
// Must stay equal to ENC_ZOOM_NODE, as add_enc_zoom takes no id and always defines its objects
// there.
constexpr std::uint8_t kFocusNdw = 64;
constexpr std::uint8_t kAuxMotor = 66;
constexpr std::uint8_t kRingSpot = 68;
constexpr std::uint8_t kZoomDisk = 70;
constexpr std::uint32_t kVendor = 0x000000A7;
// The encoded zoom needs node firmware 4.3 or later.
constexpr std::uint32_t kEncZoomRevision = 0x00040003;

profile_node_t listed(std::uint8_t id, std::uint32_t revision = 0x00010000) {
  profile_node_t n;
  n.id = id;
  n.product = profile_product(id);
  n.revision = revision;
  return n;
}

// Puts the bridge node first in the list, so bring_up defines its ramp objects before any other
// node.
profile_t base(family fam, int pi_scanner) {
  profile_t p;
  p.fam = fam;
  p.bridge = {PROFILE_BRIDGE_IP, PROFILE_BRIDGE_MAC, 1};
  p.pi_scanner = pi_scanner;
  if (pi_scanner != 0) {
    p.pi_amplitude = 12.5f;
    p.pi_ddl_tables = 3;
  }
  p.nodes.push_back(listed(BRIDGE_NODE));
  return p;
}

}  // namespace

bool profile_t::has(std::uint8_t id) const {
  return std::any_of(nodes.begin(), nodes.end(), [id](const auto& n) { return n.id == id; });
}

// The reference points into the nodes vector, so adding or dropping a node makes it invalid.
profile_node_t& profile_t::node(std::uint8_t id) {
  auto it = std::find_if(nodes.begin(), nodes.end(), [id](const auto& n) { return n.id == id; });
  if (it == nodes.end()) {
    throw std::out_of_range("sim_can: node " + std::to_string(id) + " is not in the profile");
  }
  return *it;
}

void profile_t::drop(std::uint8_t id) {
  std::erase_if(nodes, [id](const auto& n) { return n.id == id; });
}

std::uint32_t profile_product(std::uint8_t id) {
  switch (id) {
    case LED_NODE:
      return PROFILE_LED_PRODUCT;
    case BRUSH_MOTOR_NODE:
      return PROFILE_BRUSH_MOTOR_PRODUCT;
    default:
      // Codes of the node's own kind, one per node id.
      return 0x26720000u | (std::uint32_t{id} << 4) | 0x9;
  }
}

profile_t led_profile(std::uint32_t brush_product, int pi_scanner) {
  profile_t p = base(family::led, pi_scanner);
  p.nodes.push_back(listed(LED_NODE));
  profile_node_t brush = listed(BRUSH_MOTOR_NODE);
  brush.product = brush_product;
  p.nodes.push_back(brush);
  return p;
}

profile_t hx310p_profile(std::uint32_t brush_product, int pi_scanner) {
  profile_t p = led_profile(brush_product, pi_scanner);
  // led_profile has already set its own family, so it is overwritten here.
  p.fam = family::hx310p;
  p.nodes.push_back(listed(TRIPLE_PZT_NODE));
  return p;
}

profile_t nd_wheel_profile(int pi_scanner) {
  profile_t p = base(family::nd_wheel, pi_scanner);
  for (std::uint8_t id : {TRIPLE_PZT_NODE, LARGE_AP_NODE, kWand, kWand2}) {
    p.nodes.push_back(listed(id));
  }
  p.nodes.push_back(listed(kFocusNdw, kEncZoomRevision));
  for (std::uint8_t id : {kAuxMotor, kRingSpot, kZoomDisk}) p.nodes.push_back(listed(id));
  return p;
}

profile_t profile_of(family fam, int pi_scanner) {
  switch (fam) {
    case family::led:
      return led_profile(PROFILE_BRUSH_MOTOR_PRODUCT, pi_scanner);
    case family::hx310p:
      return hx310p_profile(PROFILE_BRUSH_MOTOR_PRODUCT, pi_scanner);
    // Leaves the switch for the final return, which also gives a result for a value outside the
    // enumerators.
    case family::nd_wheel:
      break;
  }
  return nd_wheel_profile(pi_scanner);
}

// Discards everything simulated so far, so scripts and status changes belong after this call. It
// does not call set_connected; that is left to the caller.
void bring_up(const profile_t& p) {
  reset();
  add_bridge(p.bridge);
  for (const profile_node_t& n : p.nodes) {
    switch (n.id) {
      case BRIDGE_NODE:
        add_ramp_bridge(p.fw_major, p.fw_minor, p.pi_scanner);
        if (p.pi_scanner != 0) {
          // Only ramp 1 gets values; the others answer 0.
          pi_set_ramp(1, p.pi_amplitude, 1.0f);
          pi_set_ddl_tables(p.pi_ddl_tables);
        }
        break;
      case LED_NODE:
        add_led(n.product);
        break;
      case BRUSH_MOTOR_NODE:
        add_brush_motor(n.product, p.zoom_positions, p.turret_positions);
        break;
      case TRIPLE_PZT_NODE:
      case LARGE_AP_NODE:
        add_pzt_ramp_node(n.id);
        break;
      case kFocusNdw:
        add_dmd(n.id);
        // Splits the revision back into its halves, 0x00040003 into 4 and 3, so changing the
        // profile's revision changes the firmware the node reports.
        add_enc_zoom(static_cast<int>(n.revision >> 16), static_cast<int>(n.revision & 0xFFFF));
        dmd_script_home(n.id, p.ndw_home);
        break;
      case kAuxMotor:
        add_dmd(n.id);
        dmd_script_move(n.id, p.aux_move_reads);
        break;
      case kRingSpot:
        add_dmd(n.id);
        dmd_set_position(n.id, p.rs_position);
        dmd_script_move(n.id, p.rs_move_reads);
        break;
      case kZoomDisk:
        add_dmd(n.id);
        break;
      default:
        // The wands and any other node: a bus presence and an identity, no objects of its own.
        break;
    }
    add_node(n.id, n.bus);
    // Comes after the switch because add_enc_zoom sets vendor and product to 0 for its node; this
    // puts the profile's identity in place.
    define_identity(n.id, kVendor, n.product, n.revision);
  }
  // A test then starts with empty logs, free of anything the set-up recorded.
  clear_logs();
}

}  // namespace sim_can
