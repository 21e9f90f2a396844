#include "platform/plat_portio.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/plat_error.h"
#include "platform/plat_event.h"

namespace {

// A registered device. Its entry usually captures a board by pointer, so the registry keeps
// count of the calls running in it: a device is retired (unregistered or replaced) only once
// they have ended, and its entry is released then, while the board still exists.
struct Device {
  plat_portio_entry_t entry;
  const void* owner = nullptr;
  bool registered = true;
  int calls = 0;                      // calls in progress, under g_mutex
  bool release_after_calls = false;   // retired from inside its own call: the last call
                                      // to end releases the entry
  plat_event_t call_ended = nullptr;  // set as each call ends; a retiring thread waits on it

  Device(plat_portio_entry_t e, const void* o, plat_event_t ended)
      : entry(std::move(e)), owner(o), call_ended(ended) {}
  ~Device() { plat_event_close(call_ended); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
};

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<Device>> g_devices;
std::map<plat_portio_handle_t, std::shared_ptr<Device>> g_handles;
// Handles count up from here so that no open handle is 0, 1 or the closed value.
plat_portio_handle_t g_next_handle = 0x100;

// The devices whose entries the calling thread is inside, innermost last: a device that
// retires itself (or a device it called) from inside a call must not wait for that call.
thread_local std::vector<const Device*> t_in_calls;

// Waits, with the registry locked and `device` already out of the name map, until every call
// in progress on it has ended (but those of this thread), then releases its entry. The wait
// is a platform event wait, so in virtual time a retiring thread counts as blocked.
void retire(const std::shared_ptr<Device>& device, std::unique_lock<std::mutex>& lock) {
  const auto own = std::count(t_in_calls.begin(), t_in_calls.end(), device.get());
  while (device->calls > own) {
    // Reset under the lock, before the count is looked at again: a call that ends after the
    // look sets the event after this reset, so the wait below cannot miss it.
    plat_event_reset(device->call_ended);
    lock.unlock();
    plat_event_wait(device->call_ended, PLAT_WAIT_FOREVER);
    lock.lock();
  }
  // An entry this thread is still inside is released when its last call ends.
  plat_portio_entry_t released;
  if (device->calls == 0) {
    released = std::move(device->entry);
  } else {
    device->release_after_calls = true;
  }
  lock.unlock();
  // `released` goes here, outside the lock: what the entry captured may call back.
}

// One call in progress on a device, from its count up to its count down (also when the entry
// throws).
class CallInProgress {
 public:
  explicit CallInProgress(std::shared_ptr<Device> device) : device_(std::move(device)) {
    t_in_calls.push_back(device_.get());
  }
  ~CallInProgress() {
    t_in_calls.pop_back();
    plat_portio_entry_t released;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      --device_->calls;
      plat_event_set(device_->call_ended);
      if (device_->calls == 0 && device_->release_after_calls) {
        released = std::move(device_->entry);
      }
    }
  }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  std::shared_ptr<Device> device_;
};

}  // namespace

bool plat_portio_register(const std::string& name, plat_portio_entry_t entry, const void* owner) {
  if (name.empty() || !entry) return false;
  plat_event_t ended = plat_event_create(true, false);
  if (ended == nullptr) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto device = std::make_shared<Device>(std::move(entry), owner, ended);
  std::unique_lock<std::mutex> lock(g_mutex);
  std::shared_ptr<Device>& slot = g_devices[name];
  std::shared_ptr<Device> old = std::move(slot);
  slot = std::move(device);
  if (old) {
    old->registered = false;
    retire(old, lock);
  }
  return true;
}

void plat_portio_unregister(const std::string& name, const void* owner) {
  std::unique_lock<std::mutex> lock(g_mutex);
  auto it = g_devices.find(name);
  if (it == g_devices.end()) return;
  if (owner != nullptr && it->second->owner != owner) return;
  std::shared_ptr<Device> device = std::move(it->second);
  g_devices.erase(it);
  device->registered = false;
  retire(device, lock);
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
    if (it != g_handles.end() && it->second->registered) {
      device = it->second;
      ++device->calls;  // counted under the lock that retiring takes: no call slips past it
    }
  }
  if (!device) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::uint32_t err;
  {
    // The device runs outside the registry lock: a board may take its time or call back.
    CallInProgress call(device);
    err = device->entry(code, buffer, size);
  }
  if (err != 0) {
    plat_set_last_error(err);
    return false;
  }
  return true;
}
