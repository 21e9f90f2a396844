// Device table and poll thread.
//
//   1. the table and the poll thread's state
//   2. poll functions
//   3. the poll thread
//   4. set-up and registration
//   5. dev_data_read
//   6. keyboard and console
#include "core/dev_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/dev_table_testing.h"
#include "platform/plat_serial.h"
#include "platform/plat_thread.h"

// ---- 1. the table and the poll thread's state ----

dev_table_t gl_DevInfo;
dev_poll_hooks_t dev_poll_hooks;

namespace {

constexpr std::int64_t MS = 1000000;
// The pause between full sweeps, and how long dev_data_read lets one request run.
constexpr std::int64_t SWEEP_PAUSE_NS = 50 * MS;
constexpr std::int64_t REQUEST_NS = 100 * MS;
// How long dev_close_cntrl waits for the thread to leave a poll function and end.
constexpr std::int64_t JOIN_NS = 5000 * MS;

// Guards the slots and the count. Held only to read or change a slot, never while a poll
// function runs, so a poll may take as long as it likes and registration never waits on it.
std::mutex g_table_mutex;

std::atomic<int> g_wait_mask{0};
std::atomic<int> g_fired_type{0};
std::atomic<int> g_fired_slot{-1};
std::atomic<bool> g_one_shot{false};
std::atomic<bool> g_quit{false};

plat_event_t g_start = nullptr;  // start sweeping
plat_event_t g_stop = nullptr;   // stop sweeping; also the pause between sweeps
plat_event_t g_done1 = nullptr;  // a device fired, or a one-shot sweep ended
plat_event_t g_done2 = nullptr;  // the thread has stopped sweeping
plat_thread_t g_thread = nullptr;

void report_failure(const char* routine, err_code_t err) {
  msg_callback("%s failed: err=%s\n", routine, err_name(err));
}

void clear_slot_locked(int slot) {
  dev_info_t& d = gl_DevInfo.devices[slot];
  d.handle = -1;
  d.in_use = -1;
  d.dev_type = 0;
  d.event_state = 0;
  d.poll = nullptr;
  d.record = nullptr;
}

int find_slot_locked(std::intptr_t handle) {
  for (int i = 0; i < DEV_MAX_DEVICES; ++i) {
    if (gl_DevInfo.devices[i].in_use == 1 && gl_DevInfo.devices[i].handle == handle) return i;
  }
  return -1;
}

}  // namespace

// ---- 2. poll functions ----

bool dev_poll_serial(std::intptr_t handle, void* /*record*/) {
  std::uint32_t errors = 0;
  plat_comm_status_t status{};
  return plat_comm_clear_error(handle, &errors, &status) && errors == 0 && status.cbInQue > 0;
}

bool dev_poll_mc_event(std::intptr_t /*handle*/, void* record) {
  if (dev_poll_hooks.mc_event_handle == nullptr || record == nullptr) return false;
  plat_event_t event = dev_poll_hooks.mc_event_handle(record);
  if (event == nullptr || plat_event_wait(event, 0) != 0) return false;
  plat_event_reset(event);
  return true;
}

bool dev_poll_mc_dll(std::intptr_t /*handle*/, void* record) {
  return dev_poll_hooks.mc_has_event != nullptr && record != nullptr &&
         dev_poll_hooks.mc_has_event(record);
}

bool dev_poll_can(std::intptr_t /*handle*/, void* record) {
  return dev_poll_hooks.can_events_pending != nullptr && dev_poll_hooks.can_events_pending(record);
}

// ---- 3. the poll thread ----

namespace {

// One request: sweep until a device fires, the one-shot sweep ends, nothing is pollable, or
// StopEvent comes.
void sweep() {
  int index = 0;
  int polled = 0;
  for (;;) {
    dev_info_t slot;
    {
      std::lock_guard<std::mutex> lock(g_table_mutex);
      slot = gl_DevInfo.devices[index];
    }
    if (slot.in_use == 1 && slot.event_state == 1 && (slot.dev_type & g_wait_mask.load()) != 0 &&
        slot.poll != nullptr) {
      ++polled;
      if (slot.poll(slot.handle, slot.record)) {
        // The table is not locked while a poll runs, so the device may have been removed in
        // the meantime: it fires only if it is still there, decided under the lock that
        // dev_remove_device takes to clear a fired slot.
        bool still_there;
        {
          std::lock_guard<std::mutex> lock(g_table_mutex);
          const dev_info_t& now = gl_DevInfo.devices[index];
          still_there = now.in_use == 1 && now.handle == slot.handle;
          if (still_there) {
            g_fired_type = slot.dev_type;
            g_fired_slot = index;
          }
        }
        if (still_there) {
          plat_event_set(g_done1);
          return;
        }
      }
    }
    std::int64_t pause = 0;
    if (++index == DEV_MAX_DEVICES) {
      if (g_one_shot.load()) {
        plat_event_set(g_done1);
        return;
      }
      if (polled == 0) return;
      index = 0;
      polled = 0;
      pause = SWEEP_PAUSE_NS;
    }
    if (plat_event_wait(g_stop, pause) != PLAT_WAIT_TIMED_OUT) return;
  }
}

void poll_thread() {
  while (!g_quit.load()) {
    if (plat_event_wait(g_start, PLAT_WAIT_FOREVER) != 0) return;
    if (g_quit.load()) return;
    g_fired_type = 0;
    g_fired_slot = -1;
    sweep();
    // Hold still until the caller has seen the result, then say the sweep is over.
    if (plat_event_wait(g_stop, PLAT_WAIT_FOREVER) != 0) return;
    plat_event_reset(g_start);
    plat_event_set(g_done2);
  }
}

plat_event_t* const k_events[] = {&g_start, &g_stop, &g_done1, &g_done2};
const char* const k_event_names[] = {"StartEvent", "StopEvent", "DoneEvent1", "DoneEvent2"};

void close_events() {
  for (plat_event_t* e : k_events) {
    plat_event_close(*e);
    *e = nullptr;
  }
}

}  // namespace

// ---- 4. set-up and registration ----

err_code_t dev_init_cntrl(int force) {
  if (gl_DevInfo.initialized && !force) return NO_ERROR;
  // A close that timed out left its thread inside a poll function, on its way out: give it
  // as long as a close does to end before another thread is started on the same events.
  if (g_thread != nullptr && g_quit.load()) {
    if (!plat_thread_join(g_thread, JOIN_NS)) {
      msg_callback("%s failed: %s\n", "dev_init_cntrl", err_name(ERR_DEV_CNTRL));
      return ERR_DEV_CNTRL;
    }
    plat_thread_close(g_thread);
    g_thread = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    gl_DevInfo.initialized = 0;
    gl_DevInfo.count = 0;
    for (int i = 0; i < DEV_MAX_DEVICES; ++i) clear_slot_locked(i);
  }
  g_fired_type = 0;
  g_fired_slot = -1;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    if (*k_events[i] == nullptr) {
      *k_events[i] = plat_event_create_named(k_event_names[i], true, false, nullptr);
      ok = *k_events[i] != nullptr;
    }
  }
  if (ok && g_thread == nullptr) {
    // A stopped thread may have left StartEvent set, which would send the new one sweeping.
    for (plat_event_t* e : k_events) plat_event_reset(*e);
    g_quit = false;
    g_thread = plat_thread_start(poll_thread);
    ok = g_thread != nullptr;
  }
  if (!ok) {
    // The thread is only started after all four events exist, so a failure has no thread.
    close_events();
    msg_callback("%s failed: %s\n", "dev_init_cntrl", err_name(ERR_DEV_CNTRL));
    return ERR_DEV_CNTRL;
  }
  std::lock_guard<std::mutex> lock(g_table_mutex);
  gl_DevInfo.initialized = 1;
  return NO_ERROR;
}

err_code_t dev_close_cntrl() {
  if (g_thread != nullptr) {
    // The thread may be anywhere in a request; StartEvent gets it out of its idle wait and
    // StopEvent out of a sweep, and it checks the quit flag before sweeping again.
    g_quit = true;
    plat_event_set(g_stop);
    plat_event_set(g_start);
    if (!plat_thread_join(g_thread, JOIN_NS)) {
      // The thread is still inside a poll function; it ends once that returns, and may wait on
      // the events until then, so they stay. The table is closed all the same: a read would
      // otherwise wait for ever on a thread that no longer answers. dev_init_cntrl takes the
      // thread up once it has ended.
      {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        gl_DevInfo.initialized = 0;
      }
      report_failure("dev_close_cntrl", ERR_DEV_CNTRL);
      return ERR_DEV_CNTRL;
    }
    plat_thread_close(g_thread);
    g_thread = nullptr;
  }
  close_events();
  // With its events gone the table is unusable until it is initialised again.
  std::lock_guard<std::mutex> lock(g_table_mutex);
  gl_DevInfo.initialized = 0;
  return NO_ERROR;
}

void dev_clear_slot(int slot) {
  if (slot < 0 || slot >= DEV_MAX_DEVICES) return;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  clear_slot_locked(slot);
}

bool dev_type_valid(int type) {
  switch (type) {
    case DEV_MOTION:
    case DEV_SERIAL_2:
    case DEV_SERIAL_4:
    case DEV_SERIAL_8:
    case DEV_SERIAL_16:
    case DEV_KEYBOARD:
    case DEV_CAN:
      return true;
    default:
      msg_callback("%s: dev_type=%d is invalid\n", "dev_type_valid", type);
      return false;
  }
}

err_code_t dev_add_device(int type, std::intptr_t handle, void* record) {
  err_code_t err = NO_ERROR;
  dev_poll_fn poll = nullptr;
  std::unique_lock<std::mutex> lock(g_table_mutex);
  int free_slot = -1;
  for (int i = 0; i < DEV_MAX_DEVICES && free_slot < 0; ++i) {
    if (gl_DevInfo.devices[i].in_use != 1) free_slot = i;
  }
  if (!gl_DevInfo.initialized) {
    err = ERR_DEV_CNTRL;
  } else if (!dev_type_valid(type)) {
    err = ERR_DEV_CNTRL;
  } else if (gl_DevInfo.count >= DEV_MAX_DEVICES || free_slot < 0) {
    msg_callback("gl_DevInfo table is full");
    err = ERR_DEV_CNTRL;
  } else if (type == DEV_MOTION) {
    int family = -1;
    if (record == nullptr) {
      err = ERR_INVALID_PARAM;
    } else if (dev_poll_hooks.mc_controller_type != nullptr) {
      family = dev_poll_hooks.mc_controller_type(record);
    }
    if (err == NO_ERROR) {
      switch (family) {
        case DEV_MC_BREL:
          poll = dev_poll_serial;
          break;
        case DEV_MC_PMAC:
          poll = dev_poll_mc_event;
          break;
        case DEV_MC_QVX:
          poll = dev_poll_mc_dll;
          break;
        default:
          err = ERR_MC_NOT_AVAIL;
          break;
      }
    }
  } else if (type == DEV_CAN) {
    poll = dev_poll_can;
  } else if (type != DEV_KEYBOARD) {
    poll = dev_poll_serial;
  }
  if (err != NO_ERROR) {
    lock.unlock();
    report_failure("dev_add_device", err);
    return err;
  }
  dev_info_t& d = gl_DevInfo.devices[free_slot];
  d.handle = handle;
  d.in_use = 1;
  d.dev_type = type;
  d.event_state = 1;
  d.poll = poll;
  d.record = record;
  ++gl_DevInfo.count;
  return NO_ERROR;
}

err_code_t dev_remove_device(std::intptr_t handle) {
  err_code_t err = NO_ERROR;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    int slot = -1;
    if (!gl_DevInfo.initialized) {
      err = ERR_DEV_CNTRL;
    } else if (handle == -1) {
      err = ERR_INVALID_PARAM;
    } else if (gl_DevInfo.count == 0 || (slot = find_slot_locked(handle)) < 0) {
      err = ERR_PARAM_OUT_OF_RANGE;
    } else {
      clear_slot_locked(slot);
      --gl_DevInfo.count;
      // A stale slot must never be copied out as the one that fired.
      int fired = slot;
      if (g_fired_slot.compare_exchange_strong(fired, -1)) g_fired_type = 0;
    }
  }
  if (err != NO_ERROR) report_failure("dev_remove_device", err);
  return err;
}

bool dev_is_device(std::intptr_t handle) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return gl_DevInfo.initialized && handle != -1 && gl_DevInfo.count > 0 &&
         find_slot_locked(handle) >= 0;
}

err_code_t dev_set_event_state(std::intptr_t handle, int state) {
  err_code_t err = NO_ERROR;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    int slot = -1;
    if ((state != 0 && state != 1) || handle == -1) {
      err = ERR_INVALID_PARAM;
    } else if (!gl_DevInfo.initialized) {
      err = ERR_DEV_CNTRL;
    } else if ((slot = find_slot_locked(handle)) < 0) {
      err = ERR_PARAM_OUT_OF_RANGE;
    } else {
      gl_DevInfo.devices[slot].event_state = state;
    }
  }
  if (err != NO_ERROR) report_failure("dev_set_event_state", err);
  return err;
}

// ---- 5. dev_data_read ----

int dev_data_read(int mask, dev_info_t* out, int waitForever) {
  bool initialized;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    initialized = gl_DevInfo.initialized != 0;
  }
  if (!initialized || (mask != DEV_ANY && !dev_type_valid(mask))) {
    msg_callback("%s: %s\n", "dev_data_read", err_name(ERR_DEV_CNTRL));
    return 0;
  }
  g_fired_type = 0;
  g_fired_slot = -1;
  g_wait_mask = mask;
  bool check_keyboard = (mask & DEV_KEYBOARD) != 0;
  for (;;) {
    int key_slot = -1;
    if (check_keyboard && dev_keyboard_hit(&key_slot)) return DEV_KEYBOARD;
    plat_event_reset(g_done1);
    plat_event_reset(g_done2);
    plat_event_reset(g_stop);
    g_one_shot = waitForever == 0;
    plat_event_set(g_start);
    int first = plat_event_wait(g_done1, REQUEST_NS);
    plat_event_set(g_stop);
    int second = plat_event_wait(g_done2, PLAT_WAIT_FOREVER);
    if (first == PLAT_WAIT_FAILED || second != 0) return DEV_NO_EVENT;
    // Decided only now that the thread has stopped: a device that fired just after the
    // request's time-out is reported, not lost.
    int fired = g_fired_type.load();
    if (fired != 0) {
      std::lock_guard<std::mutex> lock(g_table_mutex);
      int slot = g_fired_slot.load();
      // A slot freed since it fired is never reported: its record is gone.
      if (slot >= 0 && gl_DevInfo.devices[slot].in_use == 1) {
        if (out != nullptr) {
          const dev_info_t& d = gl_DevInfo.devices[slot];
          out->handle = d.handle;
          out->in_use = d.in_use;
          out->dev_type = d.dev_type;
          out->record = d.record;
        }
        return fired;
      }
    }
    if (!waitForever) return DEV_NO_EVENT;
  }
}

void dev_fired_for_test(int* type, int* slot) {
  if (type != nullptr) *type = g_fired_type.load();
  if (slot != nullptr) *slot = g_fired_slot.load();
}

// ---- 6. keyboard and console ----

bool dev_keyboard_hit(int* slot) {
  if (slot != nullptr) *slot = -1;
  return false;
}

bool dev_console_key_pending() {
  // A byte waiting on a terminal's input is a key press; FIONREAD only peeks.
  int pending = 0;
  return isatty(STDIN_FILENO) && ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending > 0;
}

std::uint64_t* dev_clear_static() {
  static std::uint64_t cell;
  cell = 0;
  return &cell;
}
