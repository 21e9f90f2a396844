/*
 * Carries each port access as one control call to a numbered driver instance. The width-specific
 * functions narrow or pass on their value and call rtio_in_out, which picks the op code, fills a
 * request and copies a read result back. A handle comes from rtio_open, goes by value to the
 * accesses and is reset to RTIO_CLOSED by rtio_close. Driver failures are printed with the
 * platform's last error and returned as an error code.
 */
#include "core/port_io.h"

#include <cstdio>

#include "platform/plat_error.h"

err_code_t rtio_open(int board, rtio_handle_t* handle) {
  *handle = RTIO_CLOSED;
  char name[64];
  std::snprintf(name, sizeof name, RTIO_DEVICE_FORMAT, board);
  rtio_handle_t h = plat_portio_open(name);
  if (h == RTIO_CLOSED) {
    msg_callback("%s failed: win_err = %d\n", "rtio_open", static_cast<int>(plat_last_error()));
    return ERR_CANT_OPEN_FILE;
  }
  *handle = h;
  return NO_ERROR;
}

// A handle whose close fails keeps its value; only a successful close resets it, so a second close
// of the same variable gets ERR_INVALID_PARAM.
err_code_t rtio_close(rtio_handle_t* handle) {
  if (*handle == RTIO_CLOSED) return ERR_INVALID_PARAM;
  if (!plat_portio_close(*handle)) {
    msg_callback("%s failed: win_err = %d\n", "rtio_close", static_cast<int>(plat_last_error()));
    return ERR_CANT_CLOSE_DEVICE;
  }
  *handle = RTIO_CLOSED;
  return NO_ERROR;
}

err_code_t rtio_in_out(int direction, rtio_handle_t handle, int port, void* value, int width) {
  if (handle == RTIO_CLOSED) return ERR_INVALID_PARAM;
  std::int32_t op;
  // The read op is chosen first and a write adds 3: a word read is 2, a word write 5. Other widths
  // stop here, so default in the later switches can only mean 4 bytes.
  switch (width) {
    case 1: op = RTIO_OP_IN_BYTE; break;
    case 2: op = RTIO_OP_IN_WORD; break;
    case 4: op = RTIO_OP_IN_DWORD; break;
    default: return ERR_INVALID_PARAM;
  }
  // Each call has its own request: port accesses from two threads never share a buffer.
  rtio_request_t request{direction == 1 ? op + 3 : op, port, 0};
  if (direction == 1) {
    switch (width) {
      case 1: request.value = *static_cast<const std::uint8_t*>(value); break;
      case 2: request.value = *static_cast<const std::uint16_t*>(value); break;
      default: request.value = static_cast<std::int32_t>(*static_cast<const std::uint32_t*>(value));
    }
  }
  // A failure returns before the copy below, so a failed read leaves the caller's value as it was.
  if (!plat_portio_ioctl(handle, RTIO_IOCTL_CODE, &request, sizeof request)) {
    msg_callback("%s failed: win_err = %d\n", "rtio_in_out", static_cast<int>(plat_last_error()));
    return ERR_RTIO;
  }
  if (direction != 1) {
    auto v = static_cast<std::uint32_t>(request.value);
    switch (width) {
      case 1: *static_cast<std::uint8_t*>(value) = static_cast<std::uint8_t>(v); break;
      case 2: *static_cast<std::uint16_t*>(value) = static_cast<std::uint16_t>(v); break;
      default: *static_cast<std::uint32_t*>(value) = v;
    }
  }
  return NO_ERROR;
}

// Bits above the width are dropped: 0x1FF goes out as 0xFF.
err_code_t rtio_out_byte(rtio_handle_t handle, int port, std::uint32_t value) {
  auto v = static_cast<std::uint8_t>(value);
  return rtio_in_out(1, handle, port, &v, 1);
}

err_code_t rtio_out_word(rtio_handle_t handle, int port, std::uint32_t value) {
  auto v = static_cast<std::uint16_t>(value);
  return rtio_in_out(1, handle, port, &v, 2);
}

err_code_t rtio_out_dword(rtio_handle_t handle, int port, std::uint32_t value) {
  return rtio_in_out(1, handle, port, &value, 4);
}

err_code_t rtio_in_byte(rtio_handle_t handle, int port, std::uint8_t* value) {
  return rtio_in_out(0, handle, port, value, 1);
}

err_code_t rtio_in_word(rtio_handle_t handle, int port, std::uint16_t* value) {
  return rtio_in_out(0, handle, port, value, 2);
}

err_code_t rtio_in_dword(rtio_handle_t handle, int port, std::uint32_t* value) {
  return rtio_in_out(0, handle, port, value, 4);
}
