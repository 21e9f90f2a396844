// Instrument profiles of the simulated CAN bus: the bridge and the nodes of one whole system
// family, built from the node models, so a power-on scenario starts from one call. A profile
// is a plain record a test adjusts before bringing it up: each node's enumeration byte, find
// status, state script and identity, which nodes are there at all, the bridge firmware and the
// PI digital scanner variant.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"

namespace sim_can {

// The families: the LED systems (bridge ramp, LED, dual brush motor), the hx310P systems (the
// same and the triple PZT) and the ND-wheel systems (triple PZT, large aperture, two wands, the
// four dual-motor drivers, encoded zoom on the focus and ND-wheel node).
enum class family { led, hx310p, nd_wheel };

struct profile_node_t {
  std::uint8_t id = 0;
  node_t bus;                  // enumeration byte, find status, state script
  std::uint32_t product = 0;   // identity 0x1018 sub 2
  std::uint32_t revision = 0;  // identity 0x1018 sub 3 (major in the high 16 bits)
};

struct profile_t {
  family fam = family::led;
  bridge_t bridge;
  int fw_major = 7;
  int fw_minor = 6;
  int pi_scanner = 0;      // 0 none, 1 PI 751, 2 the second scanner type
  float pi_amplitude = 0;  // amplitude of PI ramp 1 (with a scanner)
  int pi_ddl_tables = 0;   // tables a PI 751 holds once loaded
  int zoom_positions = 5;  // brush-motor configuration
  int turret_positions = 6;
  std::uint8_t rs_position = 2;       // ring/spot at power-on: 1 or 2 (2: a move to 0 runs)
  int rs_move_reads = 2;              // status reads a ring/spot move lasts
  dmd_home_t ndw_home{3, false, 2};   // the ND wheel's home search and move to its start
  int aux_move_reads = 1;             // status reads an auxiliary-motor move lasts
  std::vector<profile_node_t> nodes;  // the bridge (127) first

  bool has(std::uint8_t id) const;
  // The listed node; std::out_of_range when it is not listed.
  profile_node_t& node(std::uint8_t id);
  // Takes a node off the bus of this profile (nothing when it is not listed).
  void drop(std::uint8_t id);
};

// Product codes the profiles give their nodes. LED and brush motor: accepted codes of those
// nodes; the others answer codes of their own kind.
inline constexpr std::uint32_t PROFILE_LED_PRODUCT = 0x2672137D;
inline constexpr std::uint32_t PROFILE_BRUSH_MOTOR_PRODUCT = 0x267215D5;
std::uint32_t profile_product(std::uint8_t id);

// The bridge every profile has: one on the network, visible from the first pass.
inline constexpr std::array<std::uint8_t, 4> PROFILE_BRIDGE_IP = {192, 168, 10, 31};
inline constexpr std::array<std::uint8_t, 6> PROFILE_BRIDGE_MAC = {0x00, 0x50, 0xC2,
                                                                   0x4E, 0x21, 0x07};

// With a PI scanner (1 or 2) the bridge has the PI objects and the scanner passes its checks
// (ramp 1 amplitude 12.5, three DDL tables) until the test changes that.
profile_t led_profile(std::uint32_t brush_product = PROFILE_BRUSH_MOTOR_PRODUCT,
                      int pi_scanner = 0);
profile_t hx310p_profile(std::uint32_t brush_product = PROFILE_BRUSH_MOTOR_PRODUCT,
                         int pi_scanner = 0);
profile_t nd_wheel_profile(int pi_scanner = 0);
profile_t profile_of(family fam, int pi_scanner = 0);

// Empties the simulation (sim_can::reset), then puts the profile's bridge on the network and
// its nodes on the bus in their power-on state, each with its answers and identity. Not
// connected: power-on finds and connects the bridge itself.
void bring_up(const profile_t& profile);

}  // namespace sim_can
