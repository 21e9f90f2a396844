// Port-I/O driver access: single port reads and writes on a numbered instance of the port-I/O
// driver, one device control call per access. The Tarn board and the TOVEN card use it.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "platform/plat_portio.h"

// The request exchanged with the driver, input and output of one control call.
struct rtio_request_t {
  std::int32_t op;     // 1..3 read byte/word/dword, 4..6 write byte/word/dword
  std::int32_t port;   // port number
  std::int32_t value;  // value written (zero-extended from its width) or value read
};
static_assert(sizeof(rtio_request_t) == 12);

enum : std::int32_t {
  RTIO_OP_IN_BYTE = 1,
  RTIO_OP_IN_WORD = 2,
  RTIO_OP_IN_DWORD = 3,
  RTIO_OP_OUT_BYTE = 4,
  RTIO_OP_OUT_WORD = 5,
  RTIO_OP_OUT_DWORD = 6,
};

// Device type 0x9C4A, function 0xA00, buffered transfer, any access.
inline constexpr std::uint32_t RTIO_IOCTL_CODE = 0x9C4A2800u;
// Driver instance N is "\\.\WRTdevN".
inline constexpr const char* RTIO_DEVICE_FORMAT = "\\\\.\\WRTdev%d";

using rtio_handle_t = plat_portio_handle_t;
inline constexpr rtio_handle_t RTIO_CLOSED = PLAT_PORTIO_CLOSED;

err_code_t rtio_open(int board, rtio_handle_t* handle);
err_code_t rtio_close(rtio_handle_t* handle);
// direction 1 writes the value, 0 reads into it; value points to an unsigned integer of width
// 1, 2 or 4 bytes, and a read stores exactly that many bytes.
err_code_t rtio_in_out(int direction, rtio_handle_t handle, int port, void* value, int width);

err_code_t rtio_out_byte(rtio_handle_t handle, int port, std::uint32_t value);
err_code_t rtio_out_word(rtio_handle_t handle, int port, std::uint32_t value);
err_code_t rtio_out_dword(rtio_handle_t handle, int port, std::uint32_t value);
err_code_t rtio_in_byte(rtio_handle_t handle, int port, std::uint8_t* value);
err_code_t rtio_in_word(rtio_handle_t handle, int port, std::uint16_t* value);
err_code_t rtio_in_dword(rtio_handle_t handle, int port, std::uint32_t* value);
