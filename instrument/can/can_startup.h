// Node discovery and start-up of the CAN instruments, per system family.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Accepted product codes of the LED and brush-motor nodes.
inline constexpr std::uint32_t CAN_LED_PRODUCT_CODES[] = {0x2672137D, 0x2672150D, 0x26722381};
inline constexpr std::uint32_t CAN_BRUSH_MOTOR_PRODUCT_CODES[] = {0x267215D5, 0x267215D7};

bool find_node(std::uint8_t nodeId, const char* name);
bool wait_for_node_operational(std::uint8_t nodeId, const char* name);
bool get_operational_node(sys_info_t* sysInfo, std::uint8_t nodeId, const char* name,
                          std::uint32_t* productId);
err_code_t can_init_hx_node_availability(sys_info_t* sysInfo);

err_code_t can_hx3100_hx4100_on(sys_info_t* sysInfo);
err_code_t can_hx310P_or_hx410p_on(sys_info_t* sysInfo);
err_code_t can_lorr_on(sys_info_t* sysInfo);
