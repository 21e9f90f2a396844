// CAN instrument record: what the library knows of a system's CANopen bridge and of the nodes
// behind it (the system record's `canInfo`), and its creation and release.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

inline constexpr int CAN_ZOOM_CHANGERS = 6;
inline constexpr int CAN_ZOOM_POS_UNKNOWN = -2;

struct can_info_t {
  std::uint8_t ipAddress[4];   // bridge address as the bridge library lists it; [0] 0xFF unset
  std::uint8_t macAddress[6];  // from the calibration file; [0] 0xFF unset
  std::uint8_t fwMajor;        // bridge firmware version
  std::uint8_t fwMinor;
  std::int32_t zoomPos[CAN_ZOOM_CHANGERS];  // position of each zoom changer, -2 unknown
  std::int32_t ledProductId;                // product codes read from the nodes, -1 unread
  std::int32_t brMotorProductId;
  std::uint8_t rsKeypressMode;    // keypress-mode bytes of the ring/spot, zoom and
  std::uint8_t zoomKeypressMode;  // focus nodes
  std::uint8_t focusKeypressMode;
};

// Creates `canInfo` with the unset values above unless it exists. 0, ERR_INVALID_PARAM
// without a record, ERR_NO_MEM.
err_code_t can_info_alloc(sys_info_t* sip);
// Releases `canInfo` and clears the field; nothing when it is absent.
void can_info_free(sys_info_t* sip);
