// CAN closed loop: axes whose position loop is closed through a CANopen amplifier and a DMI.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;

err_code_t mc_ccl_init(mc_info_t* mcp, std::uint16_t axis);
