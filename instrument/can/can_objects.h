// CAN object access: every SDO read and write of an instrument node goes through
// can_sdo_read2 and can_sdo_write2. Also the node ids, the mapping of bridge library results to
// error codes, the identity reads every node answers, the bridge firmware tests and the
// version of the bridge library.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "instrument/can/can_bridge.h"

struct sys_info_t;

// CANopen node ids of the instrument's nodes.
inline constexpr std::uint8_t CAN_NODE_ID_RAMP = 127;       // the bridge itself
inline constexpr std::uint8_t CAN_NODE_ID_LED = 61;         // LED light driver
inline constexpr std::uint8_t CAN_NODE_ID_TRIPLEPZT = 62;   // triple PZT phase shifter
inline constexpr std::uint8_t CAN_NODE_ID_BRUSHMOTOR = 63;  // dual brush motor: turret, zoom
inline constexpr std::uint8_t CAN_NODE_ID_FOCUS_NDW = 64;   // focus, ND wheel, encoded zoom
inline constexpr std::uint8_t CAN_NODE_ID_AUX_MOTOR = 66;   // auxiliary motor
inline constexpr std::uint8_t CAN_NODE_ID_DD_RS = 68;       // ring/spot and diffuser disk
inline constexpr std::uint8_t CAN_NODE_ID_DD_ZOOM = 70;     // zoom and diffuser disk
inline constexpr std::uint8_t CAN_NODE_ID_WAND = 72;        // primary hand wand (PDOs only)
inline constexpr std::uint8_t CAN_NODE_ID_WAND2 = 73;       // secondary wand (PDOs only)
inline constexpr std::uint8_t CAN_NODE_ID_LARGEAP = 52;     // large-aperture PZT power node
inline constexpr std::uint8_t CAN_NODE_ID_DMI = 48;         // two-channel DMI node

// One object transfer. An SDO abort is logged with callerName and answered with errCode; a
// library failure is logged and answered with its mapped code. With sleepReset 1 the sleep
// timer is restarted whatever the outcome. The write wrapper's messages are timestamped.
err_code_t can_sdo_read2(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                         void* buffer, int byteCount, int sleepReset, err_code_t errCode,
                         const char* callerName);
err_code_t can_sdo_write2(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                          const void* buffer, int byteCount, int sleepReset, err_code_t errCode,
                          const char* callerName);

// Bridge library result (1 success, -1 to -6) to error code; ERR_UNKNOWN for anything else.
err_code_t can_err_to_error(int result);

// Identity object 0x1018 of a node: sub 2 the product code, sub 3 the revision (major in the
// high 16 bits, minor in the low). ERR_WRONG_INSTR_BOARD unless the board is CAN, ERR_CAN_ERROR
// on an SDO abort.
err_code_t can_read_productID(sys_info_t* sysInfo, std::uint8_t node, std::uint32_t* out);
err_code_t can_read_version(sys_info_t* sysInfo, std::uint8_t node, int* major, int* minor);

// Bridge firmware tests on canInfo; false without the record or canInfo. The last two compare
// major and minor each on its own, so 7.0 passes neither.
bool can_bridge_fw_gt_1_11(const sys_info_t* sysInfo);
bool can_bridge_fw_gt_5_5(const sys_info_t* sysInfo);
bool can_bridge_fw_gt_6_2(const sys_info_t* sysInfo);

// Product version of the loaded bridge library from its version record; the outputs are left
// as they are when it has none.
void can_get_dll_version(int* major, int* minor);
