// Power-on and power-off of CAN instruments: the bridge found, configured and cleared of errors,
// the family's nodes started, and everything released again at power-off.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct can_info_t;

inline constexpr std::uint32_t CAN_DEV_HANDLE = 0x0043414E;
inline constexpr int CAN_BRIDGE_NODE_ID = 127;
inline constexpr int CAN_BRIDGE_RATE = 1000;

err_code_t can_inst_on(sys_info_t* sysInfo);
err_code_t can_inst_off(sys_info_t* sysInfo);
// Fills `ipAddress` of the bridge whose MAC address equals `macAddress`.
err_code_t find_bridge(can_info_t* canInfo);
err_code_t can_check_inst_power(sys_info_t* sysInfo);
err_code_t can_reset_bridge(sys_info_t* sysInfo);
