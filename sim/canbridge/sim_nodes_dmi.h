// Node models of the simulated CAN bus for the closed-loop stage: the two-channel DMI node (48)
// and the closed-loop amplifiers (16, 18, 20, 22, 24). Each is an object dictionary with the
// node's exact sizes and access, and hooks that act as the node does; their state changes are
// counted in transfers. Values a node would refuse are aborted and recorded as violations
// (sim_can::violations). Adding a node puts it in its power-on state; sim_can::reset removes it.
#pragma once

#include <cstdint>
#include <vector>

namespace sim_can {

// ---- DMI node -------------------------------------------------------------------------------

inline constexpr std::uint8_t DMI_NODE = 48;

// Power-on state: status word 0 (no error, no home required), positions and presets 0, an
// empty capture buffer, a reset that is done at the first poll and clears the error.
void add_dmi();

void dmi_set_status(std::uint32_t status);  // the whole status word (0x1002)
std::uint32_t dmi_status();
void dmi_set_error(bool on);          // bit 0
void dmi_set_home_required(bool on);  // bit 22
// After a reset command the busy flag reads 1 for `busy_polls` reads (negative: for ever), then
// 0, and the reset is done: the error bit is cleared unless `clears_error` is false.
void dmi_script_reset(int busy_polls, bool clears_error = true);
int dmi_resets();                // reset commands received
int dmi_busy_reads();            // reads of the busy flag
int dmi_home_required_clears();  // clear-home-required commands received

// Channels 1 and 2. Writing a preset loads it into the channel's position.
void dmi_set_position(int channel, std::int32_t counts);
std::int32_t dmi_position(int channel);
std::int32_t dmi_preset(int channel);

// The capture buffer: its count and its samples, big-endian on the wire. A read of the samples
// of any other size than count x 4 bytes is aborted.
void dmi_set_capture(const std::vector<std::int32_t>& samples);

// ---- Closed-loop amplifiers -----------------------------------------------------------------

// Power-on state: statusword and manufacturer status 0, controlword 0, 0x6063 0, position
// window 0, following error 0, loop mode 0 (open), a fault that a reset clears.
void add_amplifier(std::uint8_t node);

void amp_set_statusword(std::uint8_t node, std::uint16_t statusword);  // 0x6041
std::uint16_t amp_statusword(std::uint8_t node);
void amp_set_mfr_status(std::uint8_t node, std::uint32_t status);  // 0x1002
std::uint32_t amp_mfr_status(std::uint8_t node);
// Sets or clears the statusword fault (bit 3) and the manufacturer fault (bit 19).
void amp_set_fault(std::uint8_t node, bool statusword_fault, bool mfr_fault = false);
// The controlword as the drive last saw it (0x6040), without an edge.
void amp_set_controlword(std::uint8_t node, std::uint16_t control);
// A rising edge of controlword bit 7 clears both faults unless the fault sticks.
void amp_fault_sticks(std::uint8_t node, bool sticks);
int amp_fault_resets(std::uint8_t node);                      // rising edges of controlword bit 7
void amp_set_window(std::uint8_t node, std::int32_t window);  // 0x6067
void amp_set_following_error(std::uint8_t node, std::int32_t error);  // 0x60F4
std::uint16_t amp_loop_mode(std::uint8_t node);                       // 0x21D6
// Every value written to the loop mode, in order.
std::vector<std::uint16_t> amp_loop_writes(std::uint8_t node);

}  // namespace sim_can
