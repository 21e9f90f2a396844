// JW board link layer: the serial line to the BRANT, LORR, HESK and VANT instrument boards.
// Holds the link record kept in the system record; the framing and the reader and writer
// build on it.
#pragma once

#include <cstdint>

#include "core/serial_port.h"

// The board link of one system. `port` is the board's open serial port or SIO_CLOSED. The
// Tarn board has no serial port; whether its register layer is open is kept apart in
// `tarnOpen`, so a flag value is never mistaken for a port handle.
struct jw_link_t {
  sio_port_t port;
  std::uint8_t tarnOpen;
};

inline constexpr jw_link_t JW_LINK_CLOSED = {SIO_CLOSED, 0};
