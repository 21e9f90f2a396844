// StepNet and Renishaw position readers.
//   1. device texts
//   2. drive objects
//   3. the two readers, written once for both
//   4. the reader-table adapters
#include "motion/position/pi_stepnet.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_objects.h"
#include "motion/position/pi_dispatch.h"

namespace {

// The vacuum wavelength of the encoder's laser, in metres.
constexpr double kWavelength = 6.32992e-7;
constexpr int kSleepReset = 1;
// Time between the two control writes of reset_of, during which the reset bit stays set.
constexpr int kPulseMs = 100;
// Wait after the bit is back; init_twin reads the status directly after it.
constexpr int kSettleMs = 1000;

// One count is 1/64 of two wavelengths in air, and the factor 1000 turns metres into millimetres.
// With an index of 1, 64 counts are 2 * 6.32992e-7 * 1000 = 0.001265984 mm. counts is a double so
// that a fractional mean can be passed, and air_index must not be 0 because it divides.
double renishaw_mm(double air_index, double counts) {
  return 2 * (kWavelength / air_index) * counts / 64 * 1000;
}

}  // namespace

// ---- 1. device texts ----

err_code_t get_can_node_id_for_stepnet_device(sys_info_t* system, int* node) {
  constexpr const char* kName = "get_can_node_id_for_stepnet_device";
  // Cleared before the first check, so a refused call leaves 0, which is no valid node.
  if (node != nullptr) *node = 0;
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  const char* text = system->posInstrDevice;
  if (text == nullptr) {
    msg_callback("%s: posInstrDevice value is NULL\n", kName);
    return ERR_INVALID_PARAM;
  }
  // The number that starts the text; a node id is one byte on the bus and at most 127, so a
  // larger number (or one that overflows) names no node rather than another one.
  int value = 0;
  // from_chars skips no blanks and takes no plus sign: "12 left" gives 12, while " 12" and "+12"
  // are refused. "0" and "128" parse but fail the range check below.
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  if (ec != std::errc{} || end == text || value <= 0 || value > PI_STEPNET_NODE_MAX) {
    msg_callback("%s: posInstrDevice value \"%s\" is not a valid CAN node ID\n", kName, text);
    return ERR_INVALID_PARAM;
  }
  if (node != nullptr) *node = value;
  return NO_ERROR;
}

err_code_t get_scale_factor_for_stepnet_device(sys_info_t* system, double* factor) {
  constexpr const char* kName = "get_scale_factor_for_stepnet_device";
  if (factor != nullptr) *factor = 0;
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  const char* text = system->posInstrConfig;
  if (text == nullptr) {
    msg_callback("%s: posInstrConfig value is NULL\n", kName);
    return ERR_INVALID_PARAM;
  }
  // As the node: the number that starts the text. NaN, infinities and numbers beyond a double
  // would make every reading garbage.
  double value = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  // from_chars accepts the texts "inf" and "nan" as numbers, so they need the finite check of
  // their own, while "1e999" already fails as out of range. A factor of 0 would turn any count
  // into position 0. Negative factors are allowed and reverse the direction.
  if (ec != std::errc{} || end == text || value == 0 || !std::isfinite(value)) {
    msg_callback("%s: posInstrConfig value \"%s\" is not a valid scale factor\n", kName, text);
    return ERR_INVALID_PARAM;
  }
  if (factor != nullptr) *factor = value;
  return NO_ERROR;
}

// ---- 2. drive objects ----

namespace {

// The byte count must fit both the object and the buffer: 2 for the status and control words, 4
// for the position.
err_code_t sdo_read(std::uint8_t node, std::uint16_t index, void* buffer, int bytes,
                    const char* name) {
  return can_sdo_read2(node, index, 0, buffer, bytes, kSleepReset, ERR_CAN_SDO_DMI_ERROR, name);
}

err_code_t sdo_write(std::uint8_t node, std::uint16_t index, const void* buffer, int bytes,
                     const char* name) {
  return can_sdo_write2(node, index, 0, buffer, bytes, kSleepReset, ERR_CAN_SDO_DMI_ERROR, name);
}

// *fault holds just the bits of the fault mask, so 0 means no fault whatever else the status word
// says. It is written on success alone; on an error the caller's value stays.
err_code_t status_of(std::uint8_t node, std::uint16_t* fault, const char* name) {
  std::uint16_t status = 0;
  const err_code_t err = sdo_read(node, PI_STEPNET_OBJ_STATUS, &status, 2, name);
  if (err == NO_ERROR && fault != nullptr) *fault = status & PI_STEPNET_FAULT_MASK;
  return err;
}

err_code_t reset_of(std::uint8_t node, const char* name) {
  std::uint16_t control = 0;
  err_code_t err = sdo_read(node, PI_STEPNET_OBJ_CONTROL, &control, 2, name);
  if (err != NO_ERROR) return err;
  // The interface resets on a whole pulse of the reset bit; the other bits stay as they were.
  const std::uint16_t pulse = control | PI_STEPNET_RESET_BIT;
  err = sdo_write(node, PI_STEPNET_OBJ_CONTROL, &pulse, 2, name);
  if (err != NO_ERROR) return err;
  u_sleep(kPulseMs);
  // Writing back the word read at the start ends the pulse and leaves the other bits unchanged. If
  // this write fails, the settling wait is skipped and the error returned.
  err = sdo_write(node, PI_STEPNET_OBJ_CONTROL, &control, 2, name);
  if (err != NO_ERROR) return err;
  u_sleep(kSettleMs);
  return NO_ERROR;
}

// Writes the same object that counts_of reads, so the present place takes on the given count and
// later readings are relative to it.
err_code_t preset_of(std::uint8_t node, std::int32_t value, const char* name) {
  return sdo_write(node, PI_STEPNET_OBJ_POSITION, &value, 4, name);
}

err_code_t counts_of(std::uint8_t node, std::int32_t* counts, const char* name) {
  std::int32_t value = 0;
  const err_code_t err = sdo_read(node, PI_STEPNET_OBJ_POSITION, &value, 4, name);
  if (err == NO_ERROR && counts != nullptr) *counts = value;
  return err;
}

}  // namespace

err_code_t get_status(std::uint8_t node, std::uint16_t* fault) {
  return status_of(node, fault, "get_status");
}
err_code_t reset_stepnet(std::uint8_t node) { return reset_of(node, "reset_stepnet"); }
err_code_t set_position(std::uint8_t node, std::int32_t value) {
  return preset_of(node, value, "set_position");
}
err_code_t get_position(std::uint8_t node, std::int32_t* counts) {
  return counts_of(node, counts, "get_position");
}
err_code_t get_renishaw_status(std::uint8_t node, std::uint16_t* fault) {
  return status_of(node, fault, "get_renishaw_status");
}
err_code_t reset_renishaw(std::uint8_t node) { return reset_of(node, "reset_renishaw"); }
err_code_t set_renishaw_position(std::uint8_t node, std::int32_t value) {
  return preset_of(node, value, "set_renishaw_position");
}
err_code_t get_renishaw_position(std::uint8_t node, std::int32_t* counts) {
  return counts_of(node, counts, "get_renishaw_position");
}

// ---- 3. the two readers, written once for both ----

namespace {

// What tells the twins apart: their kind, their names and their object routines.
struct twin_t {
  int kind;
  const char* open_name;
  const char* init_name;
  const char* close_name;
  // The public routines are used here rather than the shared helpers behind them, so that each
  // twin hands its own routine name down to the bus calls.
  err_code_t (*status)(std::uint8_t, std::uint16_t*);
  err_code_t (*reset)(std::uint8_t);
  err_code_t (*preset)(std::uint8_t, std::int32_t);
  err_code_t (*counts)(std::uint8_t, std::int32_t*);
};

constexpr twin_t kStepnet = {POS_STEPNET, "pi_stepnet_open", "pi_stepnet_init", "pi_stepnet_close",
                             get_status,  reset_stepnet,     set_position,      get_position};
constexpr twin_t kRenishaw = {POS_RENISHAW_STEPNET,       "pi_renishaw_stepnet_open",
                              "pi_renishaw_stepnet_init", "pi_renishaw_stepnet_close",
                              get_renishaw_status,        reset_renishaw,
                              set_renishaw_position,      get_renishaw_position};

// The system's node, after the system and kind checks.
err_code_t node_of(sys_info_t* system, const twin_t& t, std::uint8_t* node) {
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (system->posInstrType != t.kind) return ERR_INVALID_PARAM;
  int id = 0;
  const err_code_t err = get_can_node_id_for_stepnet_device(system, &id);
  if (err == NO_ERROR) *node = static_cast<std::uint8_t>(id);
  return err;
}

// The pointer is cleared after the release, so calling this again, by a second open or by the
// close, does not free the block twice.
void release_driver_data(sys_info_t* system) {
  if (system->posInstr.driverData != nullptr) u_free_fn(system->posInstr.driverData);
  system->posInstr.driverData = nullptr;
}

// Checks the settings and marks the system open; nothing is sent on the bus, so an absent drive
// first shows up in the init. The board is checked before the kind. A refused open leaves the
// handle and driver data as they were.
err_code_t open_twin(sys_info_t* system, const twin_t& t) {
  err_code_t err = NO_ERROR;
  std::uint8_t node = 0;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->instrBdType != BD_CAN) {
    err = ERR_WRONG_INSTR_BOARD;
  } else {
    err = node_of(system, t, &node);
  }
  if (err != NO_ERROR) {
    msg_callback("%s: %s\n", t.open_name, err_name(err));
    return err;
  }
  // There is no port behind this number; it just has to differ from PI_HANDLE_CLOSED, which
  // init_twin and close_twin test for.
  system->posInstr.handle = 1;
  release_driver_data(system);
  return NO_ERROR;
}

err_code_t init_twin(sys_info_t* system, std::uint8_t force, const twin_t& t) {
  std::uint8_t node = 0;
  err_code_t err = NO_ERROR;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->posInstrType != t.kind) {
    err = ERR_INVALID_PARAM;
  } else if (system->posInstr.handle == PI_HANDLE_CLOSED) {
    err = ERR_NO_POSITION_INSTR;
  } else {
    err = node_of(system, t, &node);
  }
  std::uint16_t fault = 0;
  // With force set, the first status is not read, since the reset follows whatever it would say.
  if (err == NO_ERROR && force == 0) err = t.status(node, &fault);
  if (err == NO_ERROR && (force != 0 || fault != 0)) {
    err = t.reset(node);
    // This second status replaces the first one: a fault that the reset cleared no longer counts,
    // and one that persists ends the init before the position is preset.
    if (err == NO_ERROR) err = t.status(node, &fault);
    if (err == NO_ERROR && fault != 0) err = ERR_POS_INSTR_INIT;
  }
  // Reached on a healthy drive without a reset too, so each successful init makes the present
  // place the new zero, forced or not.
  if (err == NO_ERROR) err = t.preset(node, 0);
  if (err != NO_ERROR) {
    char now[U_TIME_TEXT_SIZE];
    u_time_string(now);
    msg_callback("%s %s: Error initializing: %s\n", now, t.init_name, err_name(err));
  }
  return err;
}

// One reading in counts: the status first, a fault giving no value.
err_code_t counts_twin(sys_info_t* system, const twin_t& t, std::int32_t* counts) {
  std::uint8_t node = 0;
  err_code_t err = node_of(system, t, &node);
  std::uint16_t fault = 0;
  if (err == NO_ERROR) err = t.status(node, &fault);
  if (err == NO_ERROR && fault != 0) err = ERR_POS_INSTR_READ;
  if (err == NO_ERROR) err = t.counts(node, counts);
  return err;
}

err_code_t close_twin(sys_info_t* system, const twin_t& t) {
  err_code_t err = NO_ERROR;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->posInstrType != t.kind) {
    err = ERR_INVALID_PARAM;
  }
  if (err != NO_ERROR) {
    msg_callback("%s: %s\n", t.close_name, err_name(err));
    return err;
  }
  // Closing a system that is already closed does nothing and succeeds.
  if (system->posInstr.handle != PI_HANDLE_CLOSED) {
    system->posInstr.handle = PI_HANDLE_CLOSED;
    release_driver_data(system);
  }
  return NO_ERROR;
}

}  // namespace

err_code_t pi_stepnet_open(sys_info_t* system) { return open_twin(system, kStepnet); }

err_code_t pi_stepnet_init(sys_info_t* system, std::uint8_t force) {
  return init_twin(system, force, kStepnet);
}

err_code_t pi_stepnet_read_pos(sys_info_t* system, double* mm) {
  if (mm == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t node = 0;
  err_code_t err = node_of(system, kStepnet, &node);
  double factor = 0;
  // The factor is parsed from the configuration text at each reading, and before the first bus
  // access, so a bad text fails without traffic and a changed one takes effect at the next
  // reading. A factor of 0.001 with 5000 counts gives 5.
  if (err == NO_ERROR) err = get_scale_factor_for_stepnet_device(system, &factor);
  std::uint16_t fault = 0;
  if (err == NO_ERROR) err = get_status(node, &fault);
  if (err == NO_ERROR && fault != 0) err = ERR_POS_INSTR_READ;
  std::int32_t counts = 0;
  if (err == NO_ERROR) err = get_position(node, &counts);
  if (err == NO_ERROR) *mm = factor * counts;
  return err;
}

err_code_t pi_stepnet_close(sys_info_t* system) { return close_twin(system, kStepnet); }

err_code_t pi_renishaw_stepnet_open(sys_info_t* system) { return open_twin(system, kRenishaw); }

err_code_t pi_renishaw_stepnet_init(sys_info_t* system, std::uint8_t force) {
  return init_twin(system, force, kRenishaw);
}

err_code_t pi_renishaw_stepnet_read_pos(sys_info_t* system, double airIndex, double* mm) {
  if (mm == nullptr) return ERR_INVALID_PARAM;
  std::int32_t counts = 0;
  const err_code_t err = counts_twin(system, kRenishaw, &counts);
  if (err == NO_ERROR) *mm = renishaw_mm(airIndex, counts);
  return err;
}

// The drive's status is read before the first sample and again after the last, so a fault that
// arises in between discards the whole average. *mm is written after both checks have passed.
err_code_t pi_renishaw_stepnet_read_avg_pos(sys_info_t* system, double airIndex, int n,
                                            double* mm) {
  if (mm == nullptr || n <= 0) return ERR_INVALID_PARAM;
  std::uint8_t node = 0;
  err_code_t err = node_of(system, kRenishaw, &node);
  std::uint16_t fault = 0;
  if (err == NO_ERROR) err = get_renishaw_status(node, &fault);
  if (err == NO_ERROR && fault != 0) err = ERR_POS_INSTR_READ;
  // A double holds sums that a 32-bit integer cannot: two counts of 2000000000 already exceed its
  // limit of 2147483647.
  double sum = 0;
  for (int i = 0; err == NO_ERROR && i < n; ++i) {
    std::int32_t counts = 0;
    err = get_renishaw_position(node, &counts);
    sum += counts;
  }
  if (err == NO_ERROR) err = get_renishaw_status(node, &fault);
  if (err == NO_ERROR && fault != 0) err = ERR_POS_INSTR_READ;
  // The division is done in double and keeps the fraction: counts of 1 and 2 give 1.5, which
  // renishaw_mm converts without rounding. n is at least 1 by the check at the top.
  if (err == NO_ERROR) *mm = renishaw_mm(airIndex, sum / n);
  return err;
}

err_code_t pi_renishaw_stepnet_close(sys_info_t* system) { return close_twin(system, kRenishaw); }

// ---- 4. the reader-table adapters ----

err_code_t pi_stepnet_reader_open(sys_info_t* sip, std::uint8_t) { return pi_stepnet_open(sip); }

// Faults of these drives come back as error codes, so the adapters of both readers set the status
// to 0 even when the call fails.
err_code_t pi_stepnet_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status) {
  *status = 0;
  return pi_stepnet_init(sip, force);
}

// The air index is not used: the StepNet scale comes from the configuration text alone. value->mm
// keeps its old content when the reading fails.
err_code_t pi_stepnet_reader_read(sys_info_t* sip, double, pi_reading_t* value,
                                  std::int32_t* status) {
  *status = 0;
  return pi_stepnet_read_pos(sip, &value->mm);
}

err_code_t pi_renishaw_reader_open(sys_info_t* sip, std::uint8_t) {
  return pi_renishaw_stepnet_open(sip);
}

err_code_t pi_renishaw_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status) {
  *status = 0;
  return pi_renishaw_stepnet_init(sip, force);
}

// Unlike the StepNet adapter, this one passes the air index on, because the length of a count
// depends on the wavelength in air.
err_code_t pi_renishaw_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                   std::int32_t* status) {
  *status = 0;
  return pi_renishaw_stepnet_read_pos(sip, air_index, &value->mm);
}
