// PMAC board binding.
//   1. state and loading the library
//   2. the board table
//   3. unsolicited output and interrupts
//   4. variable and command wrappers
//   5. the board's port slots (close, open, flush)
#include "motion/backends/pmac_binding.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_vars.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "platform/plat_identity.h"
#include "platform/plat_library.h"

// ---- 1. state and loading the library ----

mc_pmac_entry_points_t mc_pmac_entry_points{};
mc_pmac_device_t mc_pmac_devices[MC_PMAC_MAX_DEVICES] = {
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}};

namespace {

#define MC_PMAC_BIND_ENTRY(name, result, params) \
  PLAT_LIBRARY_ENTRY(#name, mc_pmac_entry_points.name),
const plat_library_entry_t kEntries[] = {MC_PMAC_ENTRY_POINTS(MC_PMAC_BIND_ENTRY)};
#undef MC_PMAC_BIND_ENTRY
constexpr std::size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];
static_assert(kEntryCount == 17);

mc_pmac_entry_points_t& dll() { return mc_pmac_entry_points; }
bool loaded() { return mc_pmac_entry_points.module != nullptr; }

void unload_library() {
  plat_library_free(mc_pmac_entry_points.module);
  plat_library_unbind(kEntries, kEntryCount);
  mc_pmac_entry_points.module = nullptr;
}

bool all_entries_free() {
  for (const mc_pmac_device_t& d : mc_pmac_devices) {
    if (d.device != -1) return false;
  }
  return true;
}

}  // namespace

err_code_t mc_pmac_load_library() {
  mc_pmac_entry_points.module = nullptr;
  plat_os_version_t version{};
  const char* name = "PComm32.dll";
  if (!plat_os_version(&version)) {
    // The name is a sentence so that the failed load below says why.
    plat_set_last_error(0);
    name = "- unable to get OS information";
  } else if (version.nt && version.major == 4) {
    name = "PMAC.DLL";
  }
  plat_library_t module = plat_library_load(name);
  if (module == nullptr) {
    msg_callback("Error: %d in loading PMAC library %s.", static_cast<int>(plat_last_error()),
                 name);
    return ERR_PMAC_NO_DLL;
  }
  if (!plat_library_bind(module, kEntries, kEntryCount, nullptr)) {
    msg_callback("Error: %d in loading PMAC library functions from %s.",
                 static_cast<int>(plat_last_error()), name);
    plat_library_free(module);
    return ERR_PMAC_FUNCTION_MAP;
  }
  mc_pmac_entry_points.module = module;
  return NO_ERROR;
}

// ---- 2. the board table ----

namespace {

mc_pmac_device_t* find_entry(pmac_device_t device) {
  for (mc_pmac_device_t& d : mc_pmac_devices) {
    if (d.device != -1 && static_cast<pmac_device_t>(d.device) == device) return &d;
  }
  return nullptr;
}

// A long variable of the general or configuration family, mapped for the given firmware;
// false (nothing read or written) when the map refuses it.
bool map_long(bool config, int index, int major, int minor, char* letter, std::uint16_t* number) {
  char type = 0;
  err_code_t err = config ? mc_pmac_map_config_var(index, letter, number, &type, major, minor)
                          : mc_pmac_map_general_var(index, letter, number, &type, major, minor);
  return err == NO_ERROR;
}

// The stored defaults of automatic clamping and focus (M1008) copied into the switches they
// stand for (P93, P87), where this firmware has them.
void apply_stored_defaults(pmac_device_t device, int major, int minor, int* mcState) {
  char letter = 0;
  std::uint16_t number = 0;
  if (!map_long(true, 15, major, minor, &letter, &number)) return;
  std::int32_t stored = mc_pmac_get_var_long(device, letter, number, 0, mcState);
  if (map_long(false, 59, major, minor, &letter, &number)) {
    mc_pmac_set_var_long(device, letter, number, stored & 1, mcState);
  }
  if (map_long(false, 58, major, minor, &letter, &number)) {
    mc_pmac_set_var_long(device, letter, number, (stored >> 1) & 1, mcState);
  }
}

}  // namespace

err_code_t mc_pmac_open_device(pmac_device_t device, int* mcState) {
  mc_pmac_device_t* entry = find_entry(device);
  if (entry == nullptr) {
    for (mc_pmac_device_t& d : mc_pmac_devices) {
      if (d.device == -1) {
        entry = &d;
        break;
      }
    }
    if (entry == nullptr) return ERR_PMAC_TOO_MANY_PMAC_BOARDS;
    *entry = mc_pmac_device_t{-1, 0, 0, 0};
  }
  if (!loaded()) {
    err_code_t err = mc_pmac_load_library();
    if (err != NO_ERROR) return err;
  }
  if (entry->count == 0) {
    if (dll().OpenPmacDevice(device) == 0) {
      msg_callback("Failed to open PMAC Device %d\n", static_cast<int>(device));
      // Nothing else holds the library: it goes, as after the last close.
      if (all_entries_free()) unload_library();
      return ERR_PMAC_OPEN_DEVICE;
    }
    char letter = 0;
    std::uint16_t number = 0;
    // Before the firmware is known the variables are mapped as for the oldest one.
    if (map_long(false, 48, 0, 0, &letter, &number)) {
      mc_pmac_set_var_long(device, letter, number, 0, mcState);
    }
    if (map_long(false, 33, 0, 0, &letter, &number)) {
      entry->fw_major = static_cast<std::int16_t>(
          mc_pmac_get_var_long(device, letter, number, entry->fw_major, mcState));
    }
    if (map_long(false, 34, 0, 0, &letter, &number)) {
      entry->fw_minor = static_cast<std::int16_t>(
          mc_pmac_get_var_long(device, letter, number, entry->fw_minor, mcState));
    }
    apply_stored_defaults(device, entry->fw_major, entry->fw_minor, mcState);
  }
  entry->count += 1;
  entry->device = static_cast<int>(device);
  return NO_ERROR;
}

err_code_t mc_pmac_close_device(pmac_device_t device) {
  if (!loaded()) return NO_ERROR;
  mc_pmac_device_t* entry = find_entry(device);
  if (entry == nullptr) return ERR_PMAC_DEVICE_NOT_OPENED;
  if (entry->count == 1) {
    int state = 0;  // the board is going: what its output says is of no use
    apply_stored_defaults(device, entry->fw_major, entry->fw_minor, &state);
    dll().PmacINTRTerminate(device);
    if (dll().ClosePmacDevice(device) == 0) {
      msg_callback("Failed to close PMAC Device %d\n", static_cast<int>(device));
      return ERR_PMAC_CLOSE_DEVICE;
    }
    entry->device = -1;
  }
  entry->count -= 1;
  if (!all_entries_free()) return ERR_PMAC_DEVICE_STILL_OPEN;
  unload_library();
  return NO_ERROR;
}

err_code_t mc_pmac_get_device(const mc_info_t* mcp, int* device) {
  if (mcp == nullptr || mcp->handle == -1) return ERR_MC_NOT_AVAIL;
  if (mcp->controller_type != MC_CONTROLLER_PMAC) return ERR_MC_WRONG_MC;
  if (device != nullptr) {
    *device = static_cast<int>(static_cast<std::uint32_t>(mcp->handle) ^ MC_PMAC_HANDLE_KEY);
  }
  return NO_ERROR;
}

// ---- 3. unsolicited output and interrupts ----

namespace {

// Reads up to count characters into buffer (count + 1 bytes) and answers how many.
int read_unsolicited(pmac_device_t device, char* buffer, int count) {
  int got = 0;
  if (loaded()) {
    while (got < count && dll().PmacReadReady(device) != 0) {
      // A line read of two: one character and its NUL.
      char line[2] = {0, 0};
      if (dll().PmacGetLineA(device, line, sizeof line) <= 0) break;
      buffer[got++] = line[0];
    }
  }
  buffer[got] = '\0';
  if (got > 0) {
    const mc_pmac_device_t* entry = find_entry(device);
    char letter = 0;
    std::uint16_t number = 0;
    char type = 0;
    // The controller holds further output until the host acknowledges what it read.
    if (entry != nullptr && mc_pmac_map_interrupt_var(8, &letter, &number, &type, entry->fw_major,
                                                      entry->fw_minor) == NO_ERROR) {
      dll().PmacSetVariableLong(device, letter, number, 0);
    }
  }
  return got;
}

// The controller's reset and emergency-stop characters: the last one seen wins.
void scan_states(const char* text, int count, int* mcState) {
  if (mcState == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (text[i] == 0x03) *mcState = MC_STATE_RESET;
    if (text[i] == 0x05) *mcState = MC_STATE_ESTOP;
  }
}

}  // namespace

void mc_pmac_read_unsolicited(pmac_device_t device, char* buffer, int count) {
  if (buffer == nullptr || count < 0) return;
  read_unsolicited(device, buffer, count);
}

void mc_pmac_drain_output(pmac_device_t device, int* mcState) {
  char chunk[1040];
  for (;;) {
    int got = read_unsolicited(device, chunk, MC_PMAC_REPLY_CHARS);
    if (got == 0) break;
    scan_states(chunk, got, mcState);
  }
}

int mc_pmac_intr_init(pmac_device_t device, void* event) {
  if (!loaded()) return 0;
  dll().PmacINTRTerminate(device);
  // The library may leave the process at another priority class when it starts its
  // interrupt service: put the caller's back.
  int before = plat_priority_class_get();
  int accepted = dll().PmacINTRFireEventInit(device, event, MC_PMAC_INTERRUPT_MASK);
  if (plat_priority_class_get() != before) plat_priority_class_set(before);
  return accepted != 0 ? 1 : 0;
}

void mc_pmac_intr_terminate(pmac_device_t device) {
  if (loaded()) dll().PmacINTRTerminate(device);
}

// ---- 4. variable and command wrappers ----

err_code_t mc_pmac_set_var_long(pmac_device_t device, char letter, std::uint16_t number,
                                std::int32_t value, int* mcState) {
  mc_pmac_drain_output(device, mcState);
  if (loaded()) dll().PmacSetVariableLong(device, letter, number, value);
  return NO_ERROR;
}

err_code_t mc_pmac_set_var_double(pmac_device_t device, char letter, std::uint16_t number,
                                  double value, int* mcState) {
  mc_pmac_drain_output(device, mcState);
  if (loaded()) dll().PmacSetVariableDouble(device, letter, number, value);
  return NO_ERROR;
}

std::int32_t mc_pmac_get_var_long(pmac_device_t device, char letter, std::uint16_t number,
                                  std::int32_t fallback, int* mcState) {
  mc_pmac_drain_output(device, mcState);
  if (!loaded()) return fallback;
  return dll().PmacGetVariableLong(device, letter, number, fallback);
}

double mc_pmac_get_var_double(pmac_device_t device, char letter, std::uint16_t number,
                              double fallback, int* mcState) {
  mc_pmac_drain_output(device, mcState);
  if (!loaded()) return fallback;
  return dll().PmacGetVariableDouble(device, letter, number, fallback);
}

err_code_t mc_pmac_send_command(pmac_device_t device, const char* command, char** copy,
                                int* mcState) {
  mc_pmac_drain_output(device, mcState);
  char reply[MC_PMAC_REPLY_CHARS + 1];
  int got = 0;
  if (loaded() && command != nullptr) {
    got = dll().PmacGetResponseA(device, reply, MC_PMAC_REPLY_CHARS, command);
    if (got < 0) got = 0;
    if (got > MC_PMAC_REPLY_CHARS) got = MC_PMAC_REPLY_CHARS;
  }
  reply[got] = '\0';
  scan_states(reply, got, mcState);
  if (copy != nullptr) *copy = ::strdup(reply);
  return NO_ERROR;
}

// ---- 5. the board's port slots ----

namespace {

// The board number of a board name: "pmac" (any case) and the decimal number after it, or the
// whole name as a decimal number. Either is read as atol reads (leading blanks, a sign,
// digits, the rest ignored), as stored names rely on; a negative number or one beyond an int
// is refused.
bool board_number(const char* name, int* device) {
  const char* p = name;
  if (::strncasecmp(p, "pmac", 4) == 0) p += 4;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  if (negative && value != 0) return false;
  *device = static_cast<int>(value);
  return true;
}

// Interrupt variable `index` := value where the firmware has it.
err_code_t put_interrupt_if_present(mc_info_t* mcp, int index, std::int32_t value) {
  char letter = 0;
  std::uint16_t number = 0;
  char type = 0;
  if (mc_pmac_map_interrupt_var(index, &letter, &number, &type, mcp->fw_major, mcp->fw_minor) ==
      ERR_MC_WRONG_VERSION) {
    return NO_ERROR;
  }
  err_code_t err = mc_pmac_put_interrupt_var_long(mcp, index, value);
  return err == ERR_MC_WRONG_VERSION ? NO_ERROR : err;
}

}  // namespace

err_code_t mc_close_comm_pmac(sys_info_t*, mc_info_t* mcp) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (mcp->controller_type != MC_CONTROLLER_PMAC) return ERR_MC_WRONG_MC;
  if (mcp->handle == -1) return NO_ERROR;
  pmac_device_t device = static_cast<std::uint32_t>(mcp->handle) ^ MC_PMAC_HANDLE_KEY;

  // The host flag off, then the controller back to stand-alone mode.
  err_code_t err = put_interrupt_if_present(mcp, 9, 0);
  if (err == NO_ERROR) err = mc_pmac_put_general_var_long(mcp, 2, 1);
  if (err != NO_ERROR) return err;
  if (mcp->event_handle != nullptr) {
    mc_pmac_intr_terminate(device);
    plat_event_close(static_cast<plat_event_t>(mcp->event_handle));
    mcp->event_handle = nullptr;
  }
  err = mc_pmac_close_device(device);
  // With the board still open for another holder (340) this record's reference is gone all the
  // same: it must not be dropped a second time.
  if (err == NO_ERROR || err == ERR_PMAC_DEVICE_STILL_OPEN) mcp->handle = -1;
  return err;
}

err_code_t mc_open_comm_pmac(sys_info_t* sip, const char* board, std::uint8_t, std::uint8_t) {
  mc_info_t* mcp = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (mcp->controller_type != MC_CONTROLLER_PMAC) return ERR_MC_WRONG_MC;
  if (mcp->handle != -1) {
    // The poll thread must be done with the record's event before the close releases it.
    if (dev_is_device(static_cast<std::intptr_t>(mcp->handle))) {
      dev_remove_device(static_cast<std::intptr_t>(mcp->handle));
    }
    mc_close_comm_pmac(sip, mcp);
  }
  const char* name = board != nullptr ? board : "";
  int device = 0;
  if (!board_number(name, &device)) {
    msg_callback("mc_open_comm_pmac() error opening %s err=%d\n", name, ERR_INVALID_PARAM);
    return ERR_MC_COMM;
  }
  err_code_t err = mc_pmac_open_device(static_cast<pmac_device_t>(device), &mcp->mcState);
  if (err != NO_ERROR) {
    msg_callback("mc_open_comm_pmac() error opening %s err=%d\n", name, err);
    return ERR_MC_COMM;
  }
  mcp->handle = static_cast<std::int64_t>(static_cast<std::uint32_t>(device) ^ MC_PMAC_HANDLE_KEY);

  std::int32_t value = mcp->fw_major;
  err = mc_pmac_get_general_var_long(mcp, 33, &value);
  if (err != NO_ERROR) {
    msg_callback(
        "mc_open_comm_pmac() error getting major version number for PMAC board %s err=%d\n", name,
        err);
    return ERR_MC_COMM;
  }
  mcp->fw_major = static_cast<std::uint16_t>(value);
  value = mcp->fw_minor;
  err = mc_pmac_get_general_var_long(mcp, 34, &value);
  if (err != NO_ERROR) {
    msg_callback(
        "mc_open_comm_pmac() error getting minor version number for PMAC board %s err=%d\n", name,
        err);
    return ERR_MC_COMM;
  }
  mcp->fw_minor = static_cast<std::uint16_t>(value);
  err = mc_pmac_put_general_var_long(mcp, 2, 0);
  if (err != NO_ERROR) {
    msg_callback("mc_open_comm_pmac() error setting stand alone mode for PMAC board %s err=%d\n",
                 name, err);
    return ERR_MC_COMM;
  }
  // Output acknowledged, host flag on.
  err = put_interrupt_if_present(mcp, 8, 0);
  if (err == NO_ERROR) err = put_interrupt_if_present(mcp, 9, 1);
  if (err != NO_ERROR) return err;

  plat_event_t event = plat_event_create(true, false);
  if (event != nullptr) {
    if (mc_pmac_intr_init(static_cast<pmac_device_t>(device), event) != 0) {
      mcp->event_handle = event;
    } else {
      plat_event_close(event);
    }
  }
  return NO_ERROR;
}

err_code_t mc_flush_comm_pmac(mc_info_t* mcp) {
  int device = 0;
  if (mc_pmac_get_device(mcp, &device) == NO_ERROR && loaded()) {
    dll().PmacFlush(static_cast<pmac_device_t>(device));
  }
  return NO_ERROR;
}
