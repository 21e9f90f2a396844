// Serial-port layer: the library's only access to serial communication ports. Open and close,
// one configuration routine driven by a settings text ("9600,8,0,1": baud, data bits, parity,
// stop bits), single-setting changes, and blocking send, read, drain and queue-size calls.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "platform/plat_serial.h"

// A port handle; all bits set means closed. No open port is ever 0 or 1.
using sio_port_t = std::intptr_t;
inline constexpr sio_port_t SIO_CLOSED = -1;

// The port's control block, as sio_get_state answers it and sio_set_state takes it.
using sio_state_t = plat_comm_state_t;

// Flow-control characters and limits written by every routine that touches flow control.
inline constexpr char SIO_XON_CHAR = 0x11;
inline constexpr char SIO_XOFF_CHAR = 0x13;
inline constexpr std::uint16_t SIO_XON_LIMIT = 100;
inline constexpr std::uint16_t SIO_XOFF_LIMIT = 3996;

// Time-outs written by sio_init, in milliseconds.
inline constexpr std::uint32_t SIO_READ_INTERVAL_MS = 100;
inline constexpr std::uint32_t SIO_READ_TOTAL_MS = 2000;
inline constexpr std::uint32_t SIO_WRITE_TOTAL_MS = 1000;

// Queue sizes asked for at open.
inline constexpr std::uint32_t SIO_QUEUE_SIZE = 4096;

// Opening and closing. sio_open leaves SIO_CLOSED in *port when the open fails; a port that
// opened but refused its event mask or queue sizes stays open for the caller to close.
err_code_t sio_open(const char* name, sio_port_t* port);
err_code_t sio_close(sio_port_t* port);

// Configuration. settings is a text of four comma-separated fields or NULL for 9600,8,0,1;
// the fopen modes "r", "r+", "w", "w+", "a", "a+" are ignored with a message.
err_code_t sio_init(sio_port_t port, const char* settings, int xonxoff);
err_code_t sio_init_xonxoff(sio_port_t port, const char* settings);
err_code_t sio_set_baud(sio_port_t port, std::uint32_t baud);
err_code_t sio_set_parity(sio_port_t port, int parity);
err_code_t sio_set_databits(sio_port_t port, int bits);
err_code_t sio_xonxoff_on(sio_port_t port);
err_code_t sio_xonxoff_off(sio_port_t port);
err_code_t sio_get_state(sio_port_t port, sio_state_t* state);
err_code_t sio_set_state(sio_port_t port, const sio_state_t* state);

// The read time-out (the total constant) in whole seconds.
err_code_t sio_get_timeout(sio_port_t port, int* seconds);
err_code_t sio_set_timeout(sio_port_t port, int seconds);

// Transfers: 0 on success, 1 otherwise (not error codes; each caller maps 1 to its own).
// sio_send_data: all count bytes written and sent (the wait for the output queue to empty is
// bounded). sio_read_data: exactly count bytes read within the port's time-outs; *got tells
// how many came.
int sio_send_data(sio_port_t port, const void* data, std::uint32_t count, std::uint32_t* written);
int sio_read_data(sio_port_t port, void* buffer, std::uint32_t count, std::uint32_t* got);
int sio_bytes_waiting(sio_port_t port, int* count);
// Empties the input: 0 when it is empty, 1 when bytes kept coming (the drain is bounded),
// ERR_SERIAL_NOT_OPEN for a closed port.
int sio_clear_buffer(sio_port_t port);
