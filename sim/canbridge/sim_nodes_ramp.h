// Node models of the simulated CAN bus for the scan ramps: the bridge's own ramp objects
// (node 127: ramp slots, status, configuration word, triggers, sync generator, digital I/O,
// PIFOC offset and the PI digital scanner interface) and the PZT ramp nodes (62 triple PZT, 52
// large aperture). Objects have the exact sizes, access and ranges of the nodes; a ramp is busy
// for a number of status reads after its start and a start while busy or of a slot without
// samples is refused. What a node would refuse is aborted and recorded as a violation
// (sim_can::violations). sim_can::reset removes it all.
#pragma once

#include <cstdint>
#include <vector>

namespace sim_can {

inline constexpr std::uint8_t TRIPLE_PZT_NODE = 62;
inline constexpr std::uint8_t LARGE_AP_NODE = 52;

// ---- Bridge -----------------------------------------------------------------------------------

// The bridge's ramp objects for firmware major.minor (CAN_GetFirmwareVersion answers it too):
// the frame-grabber trigger select (0x2010 sub 5) is 2 bytes after 1.11, else 1; the align
// diode objects 0x6220 and 0x6240 exist from 10.9. pi_scanner 1 (PI 751, 15 ramps) or 2 (100
// ramps) adds the PI objects, with the status word at 0x2040 when major and minor are both
// above 5, else at 0x2041 sub 11. Power-on state: no ramp running, slots without samples,
// status byte 0x08 (no power fault), configuration word, digital outputs and rates 0.
void add_ramp_bridge(int fw_major, int fw_minor, int pi_scanner = 0);
// The bridge's status byte (0x2010 sub 1): bit 3 clear is an external 12 V fault, bit 2 a
// -12 V trip, bit 1 a +12 V trip.
void bridge_set_status(std::uint8_t status);

// ---- PZT ramp nodes ---------------------------------------------------------------------------

// A PZT ramp node (62 or 52): manufacturer status 0, no ramp running, slots without samples.
void add_pzt_ramp_node(std::uint8_t node);
// The PZT fault flags, byte 3 of the manufacturer status 0x1002.
void pzt_set_faults(std::uint8_t node, std::uint8_t flags);

// ---- Ramp model (bridge ramps, PI scanner ramps and PZT-node ramps alike) ---------------------

// After a start the status reads non-zero for `busy_reads` reads (negative: for ever), then 0.
// Node 127 stands for the bridge ramp and the PI scanner ramp.
void ramp_script_busy(std::uint8_t node, int busy_reads);
// A ramp running now, busy for `busy_reads` more status reads (negative: for ever).
void ramp_set_running(std::uint8_t node, int busy_reads);
int ramp_starts(std::uint8_t node);        // starts taken
int ramp_status_reads(std::uint8_t node);  // status reads
// A slot's valid flag as if samples had been loaded (or lost).
void ramp_set_valid(std::uint8_t node, int slot, bool valid);
// The samples last written to a slot (empty when none).
std::vector<std::uint16_t> ramp_samples(std::uint8_t node, int slot);

// ---- PI digital scanner -----------------------------------------------------------------------

// Ramp n's amplitude and velocity, answered while n is selected (0 for ramps not set).
void pi_set_ramp(int n, float amplitude, float velocity);
// The DDL tables the scanner holds once a load has run for 2 s; before that it reports 0.
void pi_set_ddl_tables(int count);
int pi_ddl_loads();

}  // namespace sim_can
