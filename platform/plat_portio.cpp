#include "platform/plat_portio.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/plat_error.h"

namespace {

struct Device {
  plat_portio_entry_t entry;
  bool registered = true;
};

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<Device>> g_devices;
std::map<plat_portio_handle_t, std::shared_ptr<Device>> g_handles;
// Handles count up from here so that no open handle is 0, 1 or the closed value.
plat_portio_handle_t g_next_handle = 0x100;

}  // namespace

bool plat_portio_register(const std::string& name, plat_portio_entry_t entry) {
  if (name.empty() || !entry) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_devices.find(name);
  if (it != g_devices.end()) it->second->registered = false;
  g_devices[name] = std::make_shared<Device>(Device{std::move(entry)});
  return true;
}

void plat_portio_unregister(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_devices.find(name);
  if (it == g_devices.end()) return;
  it->second->registered = false;
  g_devices.erase(it);
}

plat_portio_handle_t plat_portio_open(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_devices.find(name);
  if (it == g_devices.end()) {
    plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
    return PLAT_PORTIO_CLOSED;
  }
  plat_portio_handle_t handle = g_next_handle++;
  g_handles[handle] = it->second;
  return handle;
}

bool plat_portio_close(plat_portio_handle_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_handles.erase(handle) == 0) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool plat_portio_ioctl(plat_portio_handle_t handle, std::uint32_t code, void* buffer,
                       std::size_t size) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(handle);
    if (it != g_handles.end() && it->second->registered) device = it->second;
  }
  if (!device) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  // The device runs outside the registry lock: a board may take its time or call back.
  std::uint32_t err = device->entry(code, buffer, size);
  if (err != 0) {
    plat_set_last_error(err);
    return false;
  }
  return true;
}
