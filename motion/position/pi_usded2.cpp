// ED2 encoder reader.
//   1. the library binding
//   2. the device number
//   3. the encoder
//   4. the reader-table adapters
#include "motion/position/pi_usded2.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "calibration/sys_info.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_int.h"
#include "platform/plat_library.h"

// ---- 1. the library binding ----

namespace {

// The driver's entry points; 0 is success unless said otherwise.
using sei_init_fn = std::int32_t (*)(std::int32_t number, std::int32_t mode);
using sei_void_fn = std::int32_t (*)();
using sei_dev_fn = std::int32_t (*)(std::int32_t number);
using sei_get_fn = std::int32_t (*)(std::int32_t number, float* position);
using sei_set_fn = std::int32_t (*)(std::int32_t number, float position);

// The one instance below is shared by the whole process. loaded becomes 1 only after every entry
// point has been bound, so a function that has checked loaded may call through any of these
// pointers without a null test of its own.
struct sei_t {
  plat_library_t module = nullptr;
  sei_init_fn InitializeSEI = nullptr;
  sei_void_fn IsInitialized = nullptr;  // non-zero while the bus is initialised
  sei_void_fn CloseSEI = nullptr;       // result ignored
  sei_void_fn ResetSEI = nullptr;
  sei_dev_fn ED2SetOrigin = nullptr;
  sei_get_fn ED2GetPosition1 = nullptr;
  sei_get_fn ED2GetPosition2 = nullptr;  // resolved, never called
  sei_set_fn ED2SetPosition1 = nullptr;  // resolved, never called
  sei_set_fn ED2SetPosition2 = nullptr;  // resolved, never called
  int loaded = 0;
};
sei_t sei;

// One table drives both the bind and the unbind. An entry added here is resolved at load and
// cleared at unload, and it also becomes mandatory, because the load refuses a library that lacks
// it.
const plat_library_entry_t kEntries[] = {
    PLAT_LIBRARY_ENTRY("InitializeSEI", sei.InitializeSEI),
    PLAT_LIBRARY_ENTRY("IsInitialized", sei.IsInitialized),
    PLAT_LIBRARY_ENTRY("CloseSEI", sei.CloseSEI),
    PLAT_LIBRARY_ENTRY("ResetSEI", sei.ResetSEI),
    PLAT_LIBRARY_ENTRY("ED2SetOrigin", sei.ED2SetOrigin),
    PLAT_LIBRARY_ENTRY("ED2GetPosition1", sei.ED2GetPosition1),
    PLAT_LIBRARY_ENTRY("ED2GetPosition2", sei.ED2GetPosition2),
    PLAT_LIBRARY_ENTRY("ED2SetPosition1", sei.ED2SetPosition1),
    PLAT_LIBRARY_ENTRY("ED2SetPosition2", sei.ED2SetPosition2),
};

// Also serves a failed bind, where sei.module is still null and the work left is clearing the
// pointers. The bus is not closed here; pi_usded2_close acts only while loaded is set, so it has
// to run before the library is freed.
void unload() {
  plat_library_free(sei.module);
  sei.module = nullptr;
  plat_library_unbind(kEntries, std::size(kEntries));
  sei.loaded = 0;
}

bool is_kind7(const sys_info_t* sip) { return sip != nullptr && sip->posInstrType == POS_USDED2; }

}  // namespace

err_code_t pi_usded2_load_library(sys_info_t* sip) {
  if (!is_kind7(sip)) return ERR_INVALID_PARAM;
  // Loads are not counted: a repeated load succeeds without doing anything, and a single free
  // undoes them all.
  if (sei.loaded) return NO_ERROR;
  plat_library_t module = plat_library_load(PI_USDED2_LIBRARY);
  if (module == nullptr) return ERR_USDED2_UNABLE_TO_LOAD_LIB;
  // All or nothing: a library lacking any entry point is released again, so nothing of it
  // stays mapped or reachable through a pointer.
  if (!plat_library_bind(module, kEntries, std::size(kEntries), nullptr)) {
    // The module is still held only by the local variable here, so unload() cannot release it
    // through sei.module.
    plat_library_free(module);
    unload();
    return ERR_USDED2_UNABLE_TO_LOAD_LIB;
  }
  sei.module = module;
  sei.loaded = 1;
  return NO_ERROR;
}

err_code_t pi_usded2_free_library() {
  if (!sei.loaded) return ERR_USDED2_LIB_NOT_LOADED;
  unload();
  return NO_ERROR;
}

int pi_usded2_lib_loaded() { return sei.loaded; }

// ---- 2. the device number ----

err_code_t pi_device_digit(const char* device, int* number) {
  // Turning away the empty text also keeps length - 1 below from wrapping round.
  if (device == nullptr || device[0] == '\0') return ERR_INVALID_PARAM;
  const char last = device[std::char_traits<char>::length(device) - 1];
  // Only the final character counts: "COM3" gives 3 and "COM12" gives 2. On failure *number keeps
  // its old value.
  if (last < '0' || last > '9') {
    msg_callback("\"%s\" does not end with a digit\r\n", device);
    return ERR_INVALID_PARAM;
  }
  *number = last - '0';
  return NO_ERROR;
}

// ---- 3. the encoder ----

err_code_t pi_usded2_open(sys_info_t* sip, std::uint8_t force) {
  if (!is_kind7(sip)) return ERR_INVALID_PARAM;
  std::int32_t mode = 44;
  err_code_t err = NO_ERROR;
  int number = 0;
  // Each later step runs only while err is still NO_ERROR, so the first failure is the one
  // returned.
  if (!sei.loaded) err = pi_usded2_load_library(sip);
  if (err == NO_ERROR) err = pi_device_digit(sip->posInstrDevice, &number);
  // Only the value 1 forces; any other non-zero value opens like 0, in mode 44.
  if (err == NO_ERROR && force == 1) {
    // A bus that is down skips the reset but still gets mode 4. A failed reset leaves err set,
    // which skips InitializeSEI.
    if (sei.IsInitialized() != 0) err = pi_usded2_reset(sip);
    mode = 4;
  }
  if (err == NO_ERROR && sei.InitializeSEI(number, mode) != 0) {
    msg_callback("InitializeSEI() failed\n");
    err = ERR_POS_INSTR_COMM;
  }
  // A zero from InitializeSEI is not enough; the driver must also report the bus as up.
  if (err == NO_ERROR && sei.IsInitialized() == 0) {
    msg_callback("IsInitialized() returned NOT INITIALIZED\n");
    err = ERR_POS_INSTR_COMM;
  }
  // After a failed load this does nothing, since loaded is 0. The result of the close is dropped
  // so that err survives.
  if (err != NO_ERROR) pi_usded2_close(sip);
  return err;
}

err_code_t pi_usded2_close(sys_info_t* sip) {
  if (sei.loaded && is_kind7(sip)) sei.CloseSEI();
  return NO_ERROR;
}

err_code_t pi_usded2_reset(sys_info_t* sip) {
  // Tested before the kind, so an unloaded library is an error even for a system of another kind.
  if (!sei.loaded) return ERR_USDED2_LIB_NOT_LOADED;
  if (!is_kind7(sip)) return NO_ERROR;
  if (sei.ResetSEI() != 0) {
    msg_callback("pi_usded2_reset() failed");
    return ERR_POS_INSTR_COMM;
  }
  return NO_ERROR;
}

err_code_t pi_usded2_zero(sys_info_t* sip) {
  if (!sei.loaded) return ERR_USDED2_LIB_NOT_LOADED;
  if (!is_kind7(sip)) return NO_ERROR;
  int number = 0;
  err_code_t err = pi_device_digit(sip->posInstrDevice, &number);
  if (err != NO_ERROR) return err;
  if (sei.ED2SetOrigin(number) != 0) {
    msg_callback("pi_usded2_zero() failed");
    return ERR_POS_INSTR_COMM;
  }
  return NO_ERROR;
}

err_code_t pi_usded2_pos(sys_info_t* sip, double* value) {
  if (!sei.loaded) return ERR_USDED2_LIB_NOT_LOADED;
  // Has to precede the store of infinity. That store in turn precedes the kind test, so another
  // kind gets NO_ERROR together with an infinite value.
  if (value == nullptr) return ERR_INVALID_PARAM;
  *value = HUGE_VAL;
  if (!is_kind7(sip)) return NO_ERROR;
  int number = 0;
  err_code_t err = pi_device_digit(sip->posInstrDevice, &number);
  if (err != NO_ERROR) return err;
  float position = 0;
  // The driver writes into a local float, so a failed call cannot disturb the infinity already in
  // *value.
  if (sei.ED2GetPosition1(number, &position) != 0) {
    msg_callback("pi_usded2_pos() failed");
    return ERR_POS_INSTR_COMM;
  }
  *value = position;
  return NO_ERROR;
}

// ---- 4. the reader-table adapters ----

err_code_t pi_usded2_reader_open(sys_info_t* sip, std::uint8_t force) {
  return pi_usded2_open(sip, force);
}

err_code_t pi_usded2_reader_read(sys_info_t* sip, double, pi_reading_t* value,
                                 std::int32_t* status) {
  *status = 0;
  // The air index goes unused and status is always 0; a failure shows only in the returned code.
  return pi_usded2_pos(sip, &value->mm);
}
