// Node models of the simulated CAN bus for the instrument's optics: the LED light driver (61),
// the dual brush motor of turret and zoom changer (63) and the dual-motor drivers (64 focus and
// ND wheel, 66 auxiliary motor, 68 ring/spot and diffuser disk, 70 zoom and diffuser disk). Each
// is an object dictionary with the node's exact sizes, access and ranges, and hooks that act as
// the node does. Motion is counted in status reads, or ended by a control call (from a test's
// timeline); a motion change of nodes 64 and 68 is reported by TPDO2 as their decoders read it.
// Adding a node puts it in its power-on state; sim_can::reset removes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim_can {

inline constexpr std::uint8_t LED_NODE = 61;
inline constexpr std::uint8_t BRUSH_MOTOR_NODE = 63;

// ---- LED ------------------------------------------------------------------------------------

// Setup byte 0x2000, level 0x2001 (2 bytes), average current limit 0x2002 (2, 0..1000),
// forward voltage 0x2004 (2, 0..10000), PWM frequency 0x2006 (4, 0..1000000), all read-write;
// the product code in 0x1018 sub 2.
void add_led(std::uint32_t product);

// ---- Dual brush motor -----------------------------------------------------------------------

// Read-only: turret status 0x2001 (bit 7 position known) and position 0x2002, zoom code 0x2012,
// the six zoom-changer codes 0x2015 (6 bytes), configuration 0x2020 sub 1 (2 bytes: zoom
// positions, turret positions). The product code in 0x1018 sub 2.
void add_brush_motor(std::uint32_t product, int zoom_positions, int turret_positions);
// The turret comes to a position (known or not); a change is reported by TPDO1, data[0] the
// position, data[1] the status.
void brmtr_set_turret(std::uint8_t position, bool known);
void brmtr_set_zoom_code(std::uint8_t code);
void brmtr_set_zoom_codes(const std::array<std::uint8_t, 6>& codes);
// A zoom move on the platform clock, reported by TPDO2 (data[0] state, data[1] code): moving
// (0x08) with the old code at start_ns, stopping (0x20, not yet settled) with the new code one
// step later, when the code object changes too, settled (0) another step later.
void brmtr_zoom_move_at(std::int64_t start_ns, std::int64_t step_ns, std::uint8_t from,
                        std::uint8_t to);

// ---- Dual-motor drivers ---------------------------------------------------------------------

// Motor 1: control 0x2000 (bit 0 diffuser disk on), mode 0x2002 (0..4), target velocity 0x2004
// (float, 10..10000). Motor 2: control 0x2020 (3 starts a home search), status 0x2021 (ro: bit 1
// moving, bits 3-4 home 0x08 searching, 0x10 failed), level 0x2028 (2 bytes), current 0x2034
// (signed 2 bytes: positive drives to position 1, negative to 2), max current 0x2036 (ro, 2
// bytes, 1000 at power-on), position 0x2047 (ro, 1 at power-on). Keypress mode 0x2044 sub 8.
void add_dmd(std::uint8_t node);

// How the home search goes: searching for `search_reads` status reads (negative: until
// dmd_end_home), then failed (status 0x10) or done, when the move to the initial position
// runs for `move_reads` status reads (negative: until dmd_end_move).
struct dmd_home_t {
  int search_reads = 0;
  bool fails = false;
  int move_reads = 0;
};
void dmd_script_home(std::uint8_t node, const dmd_home_t& home);
// Current moves: moving for `reads` status reads (negative: until dmd_end_move).
void dmd_script_move(std::uint8_t node, int reads);
// Level writes: a changed level reports moving then stopped by TPDO2; with never_stops only
// moving, and the wheel stays moving. An unchanged level sends nothing.
void dmd_level_never_stops(std::uint8_t node, bool never);
// Called with the raw value of every level write the node takes (changed or not), after the
// write, on the writer's thread; an empty function removes it. The scene of the simulated
// camera follows the ND wheel this way.
void dmd_on_level(std::uint8_t node, std::function<void(std::uint16_t)> hook);
// End the search or the motion now, as the scripts would at their count.
void dmd_end_home(std::uint8_t node);
void dmd_end_move(std::uint8_t node);

void dmd_set_max_current(std::uint8_t node, std::uint16_t max_current);
void dmd_set_position(std::uint8_t node, std::uint8_t position);
std::uint8_t dmd_status(std::uint8_t node);
int dmd_home_commands(std::uint8_t node);  // control writes of 3
int dmd_status_reads(std::uint8_t node);
// Every value written to the motor-2 current, in order.
std::vector<std::int16_t> dmd_currents(std::uint8_t node);

}  // namespace sim_can
