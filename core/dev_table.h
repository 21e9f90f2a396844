// Device table and poll thread: instrument boards, motion controllers and the CAN bridge
// register here, and a host waits for data on any of them with dev_data_read while one
// background thread sweeps the registered devices with a poll function chosen by type.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "platform/plat_event.h"

// True when the device has data or an event waiting.
using dev_poll_fn = bool (*)(std::intptr_t handle, void* record);

struct dev_info_t {
  std::intptr_t handle;  // -1 when free
  int in_use;            // 1 used, -1 free
  int dev_type;          // one of the types below; 0 when free
  int event_state;       // 1 polled, 0 muted
  dev_poll_fn poll;      // none for the keyboard type
  void* record;          // handed to the poll function
};

inline constexpr int DEV_MAX_DEVICES = 10;

// Device types are bits, so that a wait can name several at once.
enum : int {
  DEV_MOTION = 1,
  DEV_SERIAL_2 = 2,  // the instrument board's port
  DEV_SERIAL_4 = 4,
  DEV_SERIAL_8 = 8,
  DEV_SERIAL_16 = 16,
  DEV_KEYBOARD = 32,
  DEV_CAN = 64,
  DEV_ANY = 0xFFFF,
  DEV_NO_EVENT = 0x10000,
};

struct dev_table_t {
  dev_info_t devices[DEV_MAX_DEVICES];
  int count;        // slots in use
  int initialized;  // set by dev_init_cntrl
};

extern dev_table_t gl_DevInfo;

// What the poll functions need from modules above this one: the motion record's controller
// family (mc_controller_type) and interrupt event (event_handle), the motion wrapper
// library's event query with the record's handle, and the CAN event test
// (can_events_pending). Each module sets its entries when it is built in; an unset entry
// polls as "nothing waiting", and motion devices cannot be registered without the family.
struct dev_poll_hooks_t {
  int (*mc_controller_type)(void* record);
  plat_event_t (*mc_event_handle)(void* record);
  bool (*mc_has_event)(void* record);
  bool (*can_events_pending)(void* record);
};
extern dev_poll_hooks_t dev_poll_hooks;

// Motion controller families of the motion record.
enum : int { DEV_MC_BREL = 1, DEV_MC_PMAC = 2, DEV_MC_QVX = 3 };

// Set-up. dev_init_cntrl clears the table and starts the poll thread and its four named
// events ("StartEvent", "StopEvent", "DoneEvent1", "DoneEvent2"); force clears an initialised
// table again. dev_close_cntrl stops and joins the thread, then closes the events. A thread
// that does not end within 5 s (a poll function that blocks) gives ERR_DEV_CNTRL: the table is
// closed all the same, its events kept for the thread, and a later dev_init_cntrl starts again
// once that thread has ended.
err_code_t dev_init_cntrl(int force);
err_code_t dev_close_cntrl();
void dev_clear_slot(int slot);

// Registration.
err_code_t dev_add_device(int type, std::intptr_t handle, void* record);
err_code_t dev_remove_device(std::intptr_t handle);
bool dev_is_device(std::intptr_t handle);
err_code_t dev_set_event_state(std::intptr_t handle, int state);
bool dev_type_valid(int type);

// Waits for a device of the mask's type (DEV_ANY or one type) to fire: the fired type with
// its slot's handle, in-use value, type and record copied into *out, or DEV_NO_EVENT. Without
// waitForever it gives up after one sweep or 100 ms. One caller at a time.
int dev_data_read(int mask, dev_info_t* out, int waitForever);

// Poll functions by device type.
bool dev_poll_serial(std::intptr_t handle, void* record);
bool dev_poll_mc_event(std::intptr_t handle, void* record);
bool dev_poll_mc_dll(std::intptr_t handle, void* record);
bool dev_poll_can(std::intptr_t handle, void* record);

// Keyboard and console.
bool dev_keyboard_hit(int* slot);
bool dev_console_key_pending();

// Clears a process-wide 64-bit cell and returns its address.
std::uint64_t* dev_clear_static();
