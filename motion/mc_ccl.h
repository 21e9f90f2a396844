// CAN closed loop: stage axes whose position loop is closed by a CANopen amplifier on the
// instrument's CAN bus, on the DMI's positions. Node selection, amplifier fault status and reset,
// the closed-loop switch, the settling test of a move, the home-ok flag against the DMI, and the
// start-up of an axis in closed loop. No state of its own: it runs on the caller's thread and
// keeps what it learns in the axis record (can_closed_loop, amp_statusword, amp_mfr_status,
// amp_status_time, ccl_home_ok of mc_axis_t).
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;
struct sys_info_t;

// Amplifier node of each axis role.
inline constexpr std::uint8_t MC_CCL_NODE_X = 16;
inline constexpr std::uint8_t MC_CCL_NODE_Y = 18;
inline constexpr std::uint8_t MC_CCL_NODE_Z = 20;
inline constexpr std::uint8_t MC_CCL_NODE_PITCH = 22;
inline constexpr std::uint8_t MC_CCL_NODE_ROLL = 24;

// Objects of an amplifier node (all sub-index 0) and their sizes in bytes.
inline constexpr std::uint16_t MC_CCL_OBJ_STATUSWORD = 0x6041;       // 2
inline constexpr std::uint16_t MC_CCL_OBJ_MFR_STATUS = 0x1002;       // 4
inline constexpr std::uint16_t MC_CCL_OBJ_CONTROLWORD = 0x6040;      // 2
inline constexpr std::uint16_t MC_CCL_OBJ_6063 = 0x6063;             // 4, written 0 after a reset
inline constexpr std::uint16_t MC_CCL_OBJ_POSITION_WINDOW = 0x6067;  // 4, signed
inline constexpr std::uint16_t MC_CCL_OBJ_FOLLOWING_ERROR = 0x60F4;  // 4, signed
inline constexpr std::uint16_t MC_CCL_OBJ_LOOP_MODE = 0x21D6;        // 2

inline constexpr std::uint16_t MC_CCL_STATUS_FAULT = 0x0008;           // statusword bit 3
inline constexpr std::uint16_t MC_CCL_STATUS_TARGET_REACHED = 0x0400;  // statusword bit 10
inline constexpr std::uint32_t MC_CCL_MFR_FAULT = 0x00080000;          // manufacturer bit 19
inline constexpr std::uint16_t MC_CCL_CONTROL_FAULT_RESET = 0x0080;    // controlword bit 7
inline constexpr std::uint16_t MC_CCL_LOOP_CLOSED = 2;  // loop mode: closed on the DMI
inline constexpr std::uint16_t MC_CCL_LOOP_OPEN = 0;

// Settling: a following error is judged only after this many seconds of waiting.
inline constexpr std::int64_t MC_CCL_SETTLE_SECONDS = 5;

// Every routine but the node lookup refuses an axis without can_closed_loop with
// ERR_INTERNAL_QS and a message; a null record gives ERR_MC_NOT_AVAIL, an axis index outside
// the record or one in no role with an amplifier ERR_MC_INVALID_AXIS.

// The amplifier node of an axis by its role; 0 on failure.
err_code_t mc_ccl_get_node_id(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* node);

// Amplifier status: statusword and manufacturer status, kept in the axis record with the time
// they were read.
err_code_t mc_ccl_get_amplifier_status(mc_info_t* mcp, std::uint16_t axis,
                                       std::uint32_t* statusword, std::uint32_t* mfr_status);
// ok := no fault. A fault clears the axis's home-ok flag; with reset 1 the fault is reset and,
// 2 s later, the status read again. ok may be null.
err_code_t mc_ccl_check_amplifier(mc_info_t* mcp, std::uint16_t axis, std::uint8_t reset,
                                  std::uint8_t* ok);
// Fault reset: the controlword's bit 7 low, then high, then 0 to object 0x6063.
err_code_t mc_ccl_reset_amplifier(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_ccl_get_amplifier_position_window(mc_info_t* mcp, std::uint16_t axis,
                                                std::int32_t* window);
err_code_t mc_ccl_get_amplifier_position_error(mc_info_t* mcp, std::uint16_t axis,
                                               std::int32_t* error);

// The closed-loop switch of an axis, and of the system's Z axis for the host.
err_code_t mc_ccl_get_closed_loop(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* on);
err_code_t mc_ccl_set_closed_loop(mc_info_t* mcp, std::uint16_t axis, std::uint8_t on);
err_code_t mc_ccl_set_z_closed_loop(sys_info_t* sip, std::uint8_t on);

// Home-ok flag: set 1 clears the DMI's home-required state first; get answers 0 and clears the
// flag once the DMI says a home is required.
err_code_t mc_ccl_set_home_ok(mc_info_t* mcp, std::uint16_t axis, std::uint8_t on);
err_code_t mc_ccl_get_home_ok(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* ok);

// Settling test of a stopped axis. *start is the caller's settle clock (platform-clock seconds,
// 0 before the first call, which only starts it). Up to MC_CCL_SETTLE_SECONDS the answer is "not
// settled" without touching the bus; later the loop is opened, the following error compared with
// twice the position window (ERR_MC_CAN_CLOSED_LOOP_TIMEOUT when outside), and the loop closed
// again.
err_code_t mc_ccl_check_settled(mc_info_t* mcp, std::uint16_t axis, std::int64_t* start,
                                std::uint8_t* settled);

// Start-up of an axis in closed loop: clears a DMI error by a reset
// (ERR_MC_CAN_CLOSED_LOOP_DMI_INIT when it stays), resets an amplifier fault
// (ERR_MC_CAN_CLOSED_LOOP_AMP_INIT when it stays), then closes the loop.
err_code_t mc_ccl_init(mc_info_t* mcp, std::uint16_t axis);
