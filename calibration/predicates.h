// Capability predicates: what a system has, answered from its record, and the serial-number
// ranges that select motion behaviour.
#pragma once

#include <cstdint>

// Serial-number ranges, bounds inclusive.
bool sys_serial_in_50k(std::uint32_t serial);
bool sys_serial_in_59k(std::uint32_t serial);
bool sys_serial_in_73k(std::uint32_t serial);
bool sys_serial_in_71k(std::uint32_t serial);
bool sys_serial_in_50k_59k_71k_73k(std::uint32_t serial);
bool sys_serial_in_65k(std::uint32_t serial);
bool sys_serial_in_680k(std::uint32_t serial);
