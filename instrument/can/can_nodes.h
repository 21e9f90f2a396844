// Instrument nodes of the CAN systems other than the bridge and the ramp nodes: the LED light
// driver (61), the dual brush motor of turret and zoom changer (63), and the dual-motor drivers
// (64 focus and ND wheel, 66 auxiliary motor, 68 ring/spot and diffuser disk, 70 zoom and
// diffuser disk). Typed accessors of their objects, per-node wrappers, and the operations
// built on them: ND-wheel homing, ring/spot and align/view moves, the diffuser disks.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Index of each node in the system record's `nodePresent`.
inline constexpr int CAN_PRESENT_TRIPLE_PZT = 0;
inline constexpr int CAN_PRESENT_LARGE_AP = 1;
inline constexpr int CAN_PRESENT_WAND = 2;
inline constexpr int CAN_PRESENT_WAND2 = 3;
inline constexpr int CAN_PRESENT_ZOOM_DD = 4;
inline constexpr int CAN_PRESENT_RING_SPOT_DD = 5;
inline constexpr int CAN_PRESENT_FOCUS_NDW = 6;
inline constexpr int CAN_PRESENT_AUX_MOTOR = 7;
inline constexpr int CAN_PRESENT_BRUSH_MOTOR = 8;

// Brush-motor product codes that tell how its zoom code reads.
inline constexpr std::uint32_t CAN_BRMOTOR_PRODUCT_D5 = 0x267215D5;
inline constexpr std::uint32_t CAN_BRMOTOR_PRODUCT_D7 = 0x267215D7;

// ---- Generic dual-motor accessors ---------------------------------------------------------
// Any of nodes 64, 66, 68, 70. ERR_INVALID_PARAM when the board is not CAN or a value is out
// of range (nothing sent); an SDO abort is ERR_CAN_SDO_DMD_ERROR.

err_code_t can_read_dmd_motor1_control(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out);
err_code_t can_write_dmd_motor1_control(sys_info_t* sysInfo, std::uint8_t node,
                                        std::uint8_t control);
// Mode 0..4; any other prints "<name>: invalid mode=<mode>".
err_code_t can_write_dmd_motor1_mode(sys_info_t* sysInfo, std::uint8_t node, int mode);
// Diffuser-disk target velocity 10..10000.
err_code_t can_write_dmd_motor1_targetVel(sys_info_t* sysInfo, std::uint8_t node, float vel);
err_code_t can_write_dmd_motor2_control(sys_info_t* sysInfo, std::uint8_t node,
                                        std::uint8_t control);
err_code_t can_read_dmd_motor2_status(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out);
// The ND-wheel level, bit-inverted on the wire when invert is non-zero. The write restarts the
// sleep timer only while the gain thread is not running, so its own writes keep nothing awake.
err_code_t can_read_dmd_motor2_llcLevel(sys_info_t* sysInfo, std::uint8_t node, std::uint16_t* out,
                                        int invert);
err_code_t can_write_dmd_motor2_llcLevel(sys_info_t* sysInfo, std::uint8_t node,
                                         std::uint16_t level, int invert);
err_code_t can_read_dmd_motor2_maxCurrent(sys_info_t* sysInfo, std::uint8_t node,
                                          std::uint16_t* out);
// 1 or 2 once the motor is at an end.
err_code_t can_read_dmd_motor2_position(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out);
err_code_t can_read_dmd_keypress_mode(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out);
err_code_t can_write_dmd_keypress_mode(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t mode);
// Reads the max current first (a failed read ends the call), then writes the current as given;
// its sign is the direction.
err_code_t can_write_dmd_motor2_current(sys_info_t* sysInfo, std::uint8_t node,
                                        std::int16_t current);

// ---- Per-node wrappers --------------------------------------------------------------------
// Each checks the node's present flag first (absent: a timestamped "not available" message and
// ERR_CAN_NODE_NOT_AVAIL, nothing sent), then reports an SDO abort with the node's own code.

// Node 68, ring/spot and diffuser disk: ERR_CAN_SDO_ROF_ERROR.
err_code_t can_read_rs_dd_control(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_rs_dd_control(sys_info_t* sysInfo, std::uint8_t control);
err_code_t can_write_rs_dd_mode(sys_info_t* sysInfo, int mode);
err_code_t can_read_rs_status(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_rs_current(sys_info_t* sysInfo, std::int16_t current);
err_code_t can_read_rs_maxCurrent(sys_info_t* sysInfo, std::uint16_t* out);
err_code_t can_read_rs_position(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_read_rs_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_rs_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode);

// Node 70, zoom and diffuser disk: ERR_CAN_SDO_ZOOM_ERROR.
err_code_t can_read_zoom_dd_control(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_zoom_dd_control(sys_info_t* sysInfo, std::uint8_t control);
err_code_t can_write_zoom_dd_mode(sys_info_t* sysInfo, int mode);
// On success the velocity is also kept in `lastZoomDdVel`.
err_code_t can_write_zoom_dd_targetVel(sys_info_t* sysInfo, float vel);
err_code_t can_read_zoom_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_zoom_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode);

// Node 64, focus and ND wheel: ERR_CAN_SDO_NDW_ERROR; its keypress mode ERR_CAN_SDO_FZM_ERROR.
err_code_t can_read_ndw_llcLevel(sys_info_t* sysInfo, std::uint16_t* out, int invert);
// Pumps the CAN events, then resets CAN_NDWHEEL_STOPPED before the write, so a light-level
// wait sees only the move this write starts; a refused write sets it again.
err_code_t can_write_ndw_llcLevel(sys_info_t* sysInfo, std::uint16_t level, int invert);
// Homes the ND wheel: the home search, then the move to the initial position, polled every
// 100 ms by SDO (bySdo non-zero) or by the wheel's PDOs; ERR_CAN_NDW_HOME_ERROR on a failed
// search or after timeoutMs, ERR_TALLSHIP_ABORTED when the host asks to give up.
err_code_t can_home_ndw(sys_info_t* sysInfo, int bySdo, int timeoutMs);
err_code_t can_read_focus_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_write_focus_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode);

// The node-64 check on its own: 0 or ERR_CAN_NODE_NOT_AVAIL, the message only with a name.
err_code_t can_check_focus_ndw_node(sys_info_t* sysInfo, const char* name);

// ---- LED and brush motor ------------------------------------------------------------------
// ERR_WRONG_INSTR_BOARD when the board is not CAN, ERR_PARAM_OUT_OF_RANGE for a value out of
// range (nothing sent); SDO aborts ERR_CAN_SDO_LED_ERROR and ERR_CAN_SDO_BRMOTOR_ERROR.

err_code_t can_write_led_setup(sys_info_t* sysInfo, std::uint8_t setup);
err_code_t can_write_llc(sys_info_t* sysInfo, std::uint16_t level, int invert);
err_code_t can_read_llc(sys_info_t* sysInfo, std::uint16_t* out, int invert);
err_code_t can_write_llc_avgcurlmt(sys_info_t* sysInfo, int limit);      // 0..1000
err_code_t can_write_llc_fwdvlt(sys_info_t* sysInfo, int voltage);       // 0..10000
err_code_t can_write_llc_pwmfreq(sys_info_t* sysInfo, std::int32_t hz);  // 0..1000000
// Turret type 1 or 2 only (else ERR_MOTORIZED_OR_ENCODED_TURRET_NOT_AVAILABLE). The status has
// bit 7 set once the position is known.
err_code_t can_read_turret(sys_info_t* sysInfo, std::uint8_t* out);
err_code_t can_read_turret_status(sys_info_t* sysInfo, std::uint8_t* out);
// Zoom position from the node's code, by zoom type and product (-2 unknown); zoom type 0 is
// ERR_ZOOM_NOT_AVAILABLE. The first read of a mapped code also seeds the PDO decoder's.
err_code_t can_read_zoom(sys_info_t* sysInfo, std::int32_t* out);
// The position of each of the six zoom changers into zoomPos (-2 unknown).
err_code_t can_read_all_zoom(sys_info_t* sysInfo, std::int32_t* zoomPos);
// Sets `zoomPositions` and `turretPositions` from the node's configuration word.
err_code_t can_get_brmtr_config(sys_info_t* sysInfo);

// ---- Operations ---------------------------------------------------------------------------

// LED current limit and forward voltage of range 0 or 1 of the current light, else 1000 and
// 4500; a zero value is not written.
err_code_t can_set_llc_range(sys_info_t* sysInfo, int range);
// Ring/spot position: 0 or 1, 255 unknown. Without the ring/spot node: 255 and 0.
err_code_t can_get_rs_position(sys_info_t* sysInfo, std::uint8_t* out);
// Moves the ring/spot to position 0 or 1 and, with wait, waits for the move (ERR_RS_TIMEOUT);
// the keypress mode is held off meanwhile and restored on every way out.
err_code_t can_set_rs_position(sys_info_t* sysInfo, int position, int wait);
// Align/view mode: 1 align view, 0 not, 255 unknown. A board that is not CAN: 255 and 0.
err_code_t can_get_av_mode(sys_info_t* sysInfo, std::uint8_t* out);
// System type 26: drives the auxiliary motor to align view (on) or back, waiting up to 21
// checks of 250 ms (ERR_AV_TIMEOUT). Other systems: 0.
err_code_t can_set_aux_av_position(sys_info_t* sysInfo, int on);
// Both diffuser disks on or off, each where its node is present (the ring/spot one only with
// `ringSpot`); the first failure is returned.
err_code_t can_set_diffuser_disks(sys_info_t* sysInfo, int on);
// Sets or clears bit 1 (value 2) or bit 0 (value 1) of a keypress-mode byte.
void can_keypress_set_bit1(std::uint8_t* mode, int on);
void can_keypress_set_bit0(std::uint8_t* mode, int on);
// The diffuser-disk target velocity for the measurement mode: `diffDiskRate` when given, else
// from the mode's data rate; 64 without a record or a usable mode index.
float can_dd_target_velocity(sys_info_t* sysInfo);
