// The port-I/O driver: a process-local registry from a driver device name ("\\.\WRTdev0") to a
// device object with one ioctl-shaped entry. Boards (simulated on this platform) register
// there; the library opens a name and sends control calls to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One device control call: control code, a buffer that is both input and output, its size.
// Answers 0 on success or a Windows-style error number.
using plat_portio_entry_t =
    std::function<std::uint32_t(std::uint32_t code, void* buffer, std::size_t size)>;

using plat_portio_handle_t = std::intptr_t;
inline constexpr plat_portio_handle_t PLAT_PORTIO_CLOSED = -1;

// Registers a device under its name; false for an empty name or no entry. A device already
// under the name is replaced: handles opened on it fail from then on, and the call returns
// only once every call in progress on it has ended, so whatever its entry uses may go then.
// `owner` tags the registration for plat_portio_unregister.
bool plat_portio_register(const std::string& name, plat_portio_entry_t entry,
                          const void* owner = nullptr);
// Removes the device under the name (with an owner: only when that owner registered it, so a
// board that was replaced does not remove its replacement). Handles opened on it fail from
// then on with ERROR_INVALID_HANDLE. Returns once every call in progress on the device has
// ended, except the caller's own (a device may remove itself from inside a call); the entry
// is released before it returns.
void plat_portio_unregister(const std::string& name, const void* owner = nullptr);

// Opens a registered device. Sets the last error (plat_last_error) and answers
// PLAT_PORTIO_CLOSED when no device has that name.
plat_portio_handle_t plat_portio_open(const std::string& name);
// Closes a handle; false (and the last error set) for a handle that is not open.
bool plat_portio_close(plat_portio_handle_t handle);
// Sends one control call; false with the last error set when the handle is not open or the
// device refuses the call.
bool plat_portio_ioctl(plat_portio_handle_t handle, std::uint32_t code, void* buffer,
                       std::size_t size);
