// Serial link of a VANT instrument's temperature controller: requests framed with the
// controller's address and a block check character (BCC), acknowledgement and refusal of
// writes, and value replies of reads; and the controller's working configuration.
#pragma once

#include "core/errors.h"
#include "core/serial_port.h"

// Size of every text buffer the routines fill: a reply holds at most 254 characters before its
// ETX, so 256 bytes take any reply with its terminating zero.
inline constexpr int TEMP_STR_MAX_LEN = 256;
// Longest reply text (characters between STX and ETX).
inline constexpr int TEMP_REPLY_MAX_LEN = 254;

// Request kinds of temp_comm_write, and the matching response types of temp_comm_read.
inline constexpr int TEMP_WRITE = 1;  // set a parameter: the reply is one byte, NAK refuses
inline constexpr int TEMP_READ = 2;   // query a parameter: the reply is STX text ETX BCC

// Control characters. A request is EOT, the address "0011", then for a write STX, the text,
// ETX and the BCC (the exclusive-or of every byte after STX through ETX); for a read the
// mnemonic and ENQ.
inline constexpr char TEMP_EOT = 0x04;
inline constexpr char TEMP_STX = 0x02;
inline constexpr char TEMP_ETX = 0x03;
inline constexpr char TEMP_ENQ = 0x05;
inline constexpr char TEMP_NAK = 0x15;

// Opens the port at 9600 baud, 7 data bits, even parity, 1 stop bit, no XON/XOFF. A failure
// prints its line, closes the port unless the open itself failed, and gives
// ERR_TEMP_SENSOR_COMM.
err_code_t temp_comm_open(sio_port_t* port, const char* name);
// A null or closed port is nothing to close (0).
err_code_t temp_comm_close(sio_port_t* port);

// Sends a request of `kind` for the first `length` characters of text and reads its reply. A
// read's value (the reply after its two-character mnemonic) replaces text, which must hold
// TEMP_STR_MAX_LEN bytes; a read request shorter than its mnemonic is refused before sending.
// A closed port is no controller: 0.
err_code_t temp_comm_write(sio_port_t port, char* text, int length, int kind);
// Reads one reply of respType into reply (TEMP_STR_MAX_LEN bytes, emptied first): the first
// byte within 10 s (the port's read time-out is put back afterwards on every path).
err_code_t temp_comm_read(sio_port_t port, char* reply, int respType);

// The four configuration writes, then 5 s for the controller to take them up.
err_code_t temp_init_controller(sio_port_t port);
