// The ramp players of a CAN instrument: the bridge (node 127, its ramp slots, status,
// configuration word, triggers, sync generator, digital outputs, PIFOC offset and PI digital
// scanner interface) and the PZT ramp nodes (62 or 52 by rampMux). Holds both object tables,
// their accessors, and the ramp start, the PIFOC offset from the ramp data and the idle wait.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct rr_ramp_info_t;

// ---- Object tables ----------------------------------------------------------------------------

// One object of a ramp player's dictionary: index (of slot 0 for the per-slot objects), sub-index,
// size in bytes (the most a domain takes), and the error an SDO failure gives (0 for the PZT
// node: its code depends on the node in use).
struct can_ramp_object_t {
  std::uint16_t index;
  std::uint8_t sub;
  int size;
  err_code_t err;
  const char* meaning;
};

inline constexpr int CAN_RAMP_SLOTS = 4;            // slots 0..3 on the bridge and a PZT node
inline constexpr int CAN_RAMP_SAMPLES = 16384;      // 16-bit samples a slot holds
inline constexpr int CAN_PZT_MAX_TRIGGER = 0x3FFF;  // PZT-node trigger frame limit
inline constexpr int CAN_BRIDGE_MAX_TRIGGER = 255;  // bridge trigger frame limit
inline constexpr int CAN_PZT_MAX_GAIN = 0x3FFF;
inline constexpr std::uint16_t CAN_CONFIG_INSTR_ON = 0x100;
inline constexpr std::uint16_t CAN_CONFIG_PI_TRIGGER = 0x800;
inline constexpr std::uint16_t CAN_CONFIG_PI_FLAG = 0x2000;

extern const can_ramp_object_t can_bridge_objects[];
extern const int can_bridge_object_count;
extern const can_ramp_object_t can_pztramp_objects[];
extern const int can_pztramp_object_count;

// Every routine below answers 0 or an error code: ERR_WRONG_INSTR_BOARD when the board is not
// CAN (or there is no record), ERR_PARAM_OUT_OF_RANGE for an argument out of range (nothing is
// sent then), the object's SDO error for a failed transfer.

// ---- Bridge -----------------------------------------------------------------------------------

// Start, status and select of the bridge ramp; with a PI digital scanner these use the PI
// objects (the PI start, status and select below).
err_code_t can_ramp_start(sys_info_t* sysInfo);
err_code_t can_read_ramp_status(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_ramp_select(sys_info_t* sysInfo, int slot);
// A slot's valid flag; a PI scanner's ramps are always valid (1, nothing read).
err_code_t can_read_ramp_valid(sys_info_t* sysInfo, int slot, std::uint8_t* out);
// Rate 0..200 (kHz), sent as a float of rate x 1000.
err_code_t can_write_ramp_rate(sys_info_t* sysInfo, int slot, double rate);
// A slot holds 16384 samples: fewer points are refused, a longer set sends its first 16384.
err_code_t can_write_ramp_data(sys_info_t* sysInfo, int slot, const std::uint16_t* samples,
                               int points);
// The trigger frame of a data set (below 256), from its header.
err_code_t can_write_ramp_trigger(sys_info_t* sysInfo, int slot, const rr_ramp_info_t* dataSet);
// Status byte: bit 3 clear = external 12 V fault, bit 2 = -12 V trip, bit 1 = +12 V trip.
err_code_t can_read_bridge_status(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_bridge_read_config(sys_info_t* sysInfo, std::uint16_t* out);
err_code_t can_bridge_write_config(sys_info_t* sysInfo, std::uint16_t word);
// Frame-grabber trigger select, 0..0xFFFF: two bytes on firmware after 1.11, else its low byte.
err_code_t can_write_fg_trigger(sys_info_t* sysInfo, int value);
// Sync generator rate (the camera frame rate), 0..100000.
err_code_t can_write_syncgen(sys_info_t* sysInfo, double rate);
err_code_t can_bridge_write_digitalout(sys_info_t* sysInfo, std::uint8_t byte);
// Align illumination on (1) or off (0). Nothing without the CAN record or on firmware 0.x;
// before 10.9 bit 0 of the digital outputs (clear for on), later the diode objects.
err_code_t can_set_align_illumination_diode(sys_info_t* sysInfo, int on);
// PIFOC offset 0..0xFFFF; nothing with a PI scanner. Success stamps the PIFOC record's
// lastLevelTime; with wait the idle wait follows (its result is not returned).
err_code_t can_write_pifoc_offset(sys_info_t* sysInfo, int offset, int wait);

// ---- PI digital scanner (ERR_INVALID_PARAM without one) ---------------------------------------

err_code_t can_pi_ramp_start(sys_info_t* sysInfo);
// Ramp 1..15 (scanner type 1) or 1..100 (type 2).
err_code_t can_write_pi_ramp_select(sys_info_t* sysInfo, int n);
// 3 when the scanner's status word is non-zero, else 0.
err_code_t can_read_pi_ramp_status(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_read_pi_ramp_amplitude(sys_info_t* sysInfo, float* out);
err_code_t can_read_pi_ramp_velocity(sys_info_t* sysInfo, float* out);
// Loads the PI 751's DDL tables (scanner type 1 only), waits 2 s, reads how many it holds.
err_code_t can_pi_load_ddl_tables(sys_info_t* sysInfo, int* count);
// The scanner's ramp count: 15 for type 1, 100 for type 2, else 0.
int can_pi_max_ramps(const sys_info_t* sysInfo);
// Sets configuration bit 0x2000 on firmware after 1.11 with a PI scanner; else nothing (0).
err_code_t can_bridge_set_pi_config_flag(sys_info_t* sysInfo);

// ---- PZT ramp node (62 with rampMux 0, 52 with rampMux 1) --------------------------------------

// Each resolves the node first: ERR_CAN_NODE_NOT_AVAIL when it is absent, ERR_INVALID_PARAM for
// another rampMux. Failures are ERR_CAN_SDO_PZT_ERROR (62) or ERR_CAN_SDO_LAP_ERROR (52).
err_code_t can_pztramp_start(sys_info_t* sysInfo);
err_code_t can_read_pztramp_status(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_pztramp_select(sys_info_t* sysInfo, int slot);
err_code_t can_read_pztramp_valid(sys_info_t* sysInfo, int slot, std::uint8_t* out);
// The trigger frame of a data set, 0..16383; on system 25 the node is sent 2 x frame + 1.
err_code_t can_write_pztramp_trigger(sys_info_t* sysInfo, int slot, const rr_ramp_info_t* dataSet);
// Rate (kHz), a finite value of 0 or more, sent as a float of rate x 1000.
err_code_t can_write_pztramp_rate(sys_info_t* sysInfo, int slot, double rate);
// 1..16384 points, two bytes each.
err_code_t can_write_pztramp_data(sys_info_t* sysInfo, int slot, const std::uint16_t* samples,
                                  int points);
// Gain 1, 2 or 3 of a slot, 0..0x3FFF.
err_code_t can_write_pztramp_gain(sys_info_t* sysInfo, int slot, int which, int gain);
// The PZT fault flags: byte 3 of the node's manufacturer status.
err_code_t can_read_pztramp_errchk(sys_info_t* sysInfo, std::uint8_t* out);

// ---- Operations -------------------------------------------------------------------------------

// Starts data set `index` in its slot on the bridge or the PZT node: ERR_WRONG_INSTR_BOARD,
// ERR_NO_RAMP_INFO, ERR_INVALID_RAMP_INDEX for an index outside the table, ERR_INTERNAL_QS on a
// system without bridge or PZT-node ramps; a never-started set on a PI scanner is checked
// against the scanner first; ERR_INVALID_RAMP_INDEX for a slot not valid, ERR_RAMP_BUSY while a
// ramp runs. Success stamps the data set's lastStart.
err_code_t can_start_ramp(sys_info_t* sysInfo, int index);
// The PIFOC levels from the ramp data (the first 'b' set, then the first 'u' set after it) and
// the working level written with wait. ERR_WRONG_SYSTEM_TYPE without a PIFOC system,
// ERR_INVALID_PARAM without the PIFOC record, ERR_NO_RAMP_INFO without data sets or a 'b' set.
err_code_t can_set_pifoc_offset_from_ramps(sys_info_t* sysInfo);
// Up to 20 reads of the ramp status 100 ms apart until it reads 0: ERR_WRONG_SYSTEM_TYPE without
// a PIFOC system, ERR_RAMP_WAIT_TIMEOUT when it never does, a read error as it is.
err_code_t can_wait_ramp_idle(sys_info_t* sysInfo);
