// Node model of the simulated CAN bus for a StepNet servo drive at any node id: its status
// word (fault bits 5 and 7), its control word (a pulse of bit 2 resets the encoder interface)
// and its signed position counter, which a write presets. The model stamps every transfer it
// takes with a clock the test chooses and records what a drive would refuse as a violation
// (sim_can::violations). Adding a drive puts it in its power-on state; sim_can::reset removes
// it (add it again to clear its model).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim_can {

inline constexpr std::uint16_t STEPNET_STATUS = 0x2190;    // u16, read only
inline constexpr std::uint16_t STEPNET_CONTROL = 0x2194;   // u16, read and write
inline constexpr std::uint16_t STEPNET_POSITION = 0x2240;  // i32, read and write (preset)
inline constexpr std::uint16_t STEPNET_FAULT_BITS = 0x00A0;
inline constexpr std::uint16_t STEPNET_RESET_BIT = 0x0004;

// The clock transfers are stamped with, in nanoseconds; the default is the platform clock.
using stepnet_clock_t = std::function<std::int64_t()>;

// Power-on state: status 0, control `control` (bit 2 clear), position 0, no script, a fault
// that a pulse clears.
void add_stepnet(std::uint8_t node, stepnet_clock_t clock = {}, std::uint16_t control = 0x0001);

// The status word as the drive reports it; set_fault sets or clears both fault bits.
void stepnet_set_status(std::uint8_t node, std::uint16_t status);
std::uint16_t stepnet_status(std::uint8_t node);
void stepnet_set_fault(std::uint8_t node, bool on);
// A fault that stays through a reset pulse.
void stepnet_fault_stays(std::uint8_t node, bool stays);
// After `reads` more reads of the position counter, the fault bits are set (negative: never).
void stepnet_fault_after_reads(std::uint8_t node, int reads);
// Whole pulses of control bit 2 seen (set, then cleared with every other bit unchanged).
int stepnet_pulses(std::uint8_t node);
std::uint16_t stepnet_control(std::uint8_t node);

// The position counter. Reads take the scripted counts one by one, the last one staying; a
// preset (a write) replaces the counter and drops what is left of the script.
void stepnet_set_position(std::uint8_t node, std::int32_t counts);
std::int32_t stepnet_position(std::uint8_t node);
void stepnet_script_counts(std::uint8_t node, const std::vector<std::int32_t>& counts);
std::vector<std::int32_t> stepnet_presets(std::uint8_t node);  // every value written, in order

// One transfer the drive took (a completed read or an accepted write), with its clock stamp.
struct stepnet_transfer_t {
  std::int64_t ns;
  bool write;
  std::uint16_t index;
  std::int64_t value;  // what was read or written
};
std::vector<stepnet_transfer_t> stepnet_transfers(std::uint8_t node);

}  // namespace sim_can
