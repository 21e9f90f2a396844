// Serial-port layer: the library's only access to serial communication ports.
#pragma once

#include <cstdint>

// A port handle; all bits set means closed. No open port is ever 0 or 1.
using sio_port_t = std::intptr_t;
inline constexpr sio_port_t SIO_CLOSED = -1;
