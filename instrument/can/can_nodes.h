// Instrument nodes of the CAN systems other than the bridge and the ramp nodes: here the
// optics positions that the capability checks ask for, the ring/spot position and the
// align/view mode.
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

// Ring/spot position: 0 or 1, 255 unknown. Without the ring/spot node: 255 and 0.
err_code_t can_get_rs_position(sys_info_t* sysInfo, std::uint8_t* out);
// Align/view mode: 1 align view, 0 not, 255 unknown. A board that is not CAN: 255 and 0.
err_code_t can_get_av_mode(sys_info_t* sysInfo, std::uint8_t* out);
