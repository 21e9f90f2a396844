// Two-channel DMI readers.
//   1. the two ways to the board: the CAN node and the motion wrapper library
//   2. device text, status and error report
//   3. init, read and capture, written once for both
//   4. the CAN reader
//   5. the library reader
//   6. the reader-table adapters
#include "motion/position/pi_kvt730.h"

#include <cmath>
#include <limits>
#include <utility>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_dmi.h"
#include "motion/backends/mwi_binding.h"
#include "motion/backends/qvx.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "motion/position/pi_dispatch.h"

namespace {

// The vacuum wavelength of the board's laser, in metres.
constexpr double kWavelength = 6.32992e-7;

// One count is 1/256 of the wavelength in air, and the factor 1000 turns metres into millimetres.
// With an air index of 1.0, 512 counts give 2 x 6.32992e-7 x 512 / 512 x 1000 = 0.001265984 mm.
// The counts arrive as a double, so the division by 512 keeps fractions, and negative counts give
// negative positions.
double scaled(double air_index, double counts) {
  return 2 * (kWavelength / air_index) * counts / 512 * 1000;
}

// ---- 1. the two ways to the board ----

// One reader's board access and texts. The handle is the library connection; the CAN node has
// none and ignores it.
struct board_t {
  // Compared with the system's posInstrType at every entry that takes a system, so one reader
  // cannot work on the other's record. It also selects how connection() finds the handle.
  int kind;
  const char* device_name;  // in the device-text messages
  const char* log_name;     // in the error-report headers
  const char* init_name;
  const char* init_text;   // "Error initializing KVT730"
  const char* close_name;  // "KVT 730"
  // The board steps share one shape, handle first and error code back, so that init_board,
  // read_board and capture_board run unchanged over either way to the board.
  err_code_t (*status)(std::int64_t h, std::uint32_t* status);
  err_code_t (*reset)(std::int64_t h);
  err_code_t (*preset)(std::int64_t h, int channel);
  err_code_t (*position)(std::int64_t h, int channel, std::int32_t* counts);
  err_code_t (*count)(std::int64_t h, std::uint32_t* count);
  err_code_t (*samples)(std::int64_t h, std::int32_t* out, std::uint32_t count);
  std::uint32_t most_samples;  // the most one read of the samples takes
};

// The can_ functions drop the handle only to fit the signatures in board_t; the node's error codes
// pass through unchanged.
err_code_t can_status(std::int64_t, std::uint32_t* status) {
  return can_dmi_read_all_status(status);
}
err_code_t can_reset(std::int64_t) { return can_dmi_reset(); }
// Presetting to 0 makes the channel's present position the new zero.
err_code_t can_preset(std::int64_t, int channel) { return can_dmi_preset_pos(channel, 0); }
err_code_t can_position(std::int64_t, int channel, std::int32_t* counts) {
  return can_dmi_read_pos(channel, counts);
}
err_code_t can_count(std::int64_t, std::uint32_t* count) {
  return can_dmi_read_capture_buffer_count(count);
}
err_code_t can_samples(std::int64_t, std::int32_t* out, std::uint32_t count) {
  return can_dmi_read_capture_buffer_array(out, count);
}

// Refers to the global table instead of copying it, so each step sees the entry points of the
// library loaded at that moment. An entry is null when the library does not have it, hence the
// test before each call below.
const mc_mwi_entry_points_t& dll() { return mc_mwi_entry_points; }

// A DMI step of a library without the DMI group.
err_code_t unsupported() {
  // Printed at each refused step, so a caller that tries several steps gets the message several
  // times.
  msg_callback(
      "Support for motion DLL controlled DMI position instrument requires v1.5.1.17780 or "
      "later of the motion DLL\n");
  return ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION;
}

// The output is cleared before the entry point is tested, so the caller finds 0 there even when
// the library cannot answer.
err_code_t mwi_status(std::int64_t h, std::uint32_t* status) {
  *status = 0;
  if (dll().GetDmiStatus_MWI == nullptr) return unsupported();
  return mc_mwi_map_error(dll().GetDmiStatus_MWI(h, status));
}
err_code_t mwi_reset(std::int64_t h) {
  if (dll().DmiReset_MWI == nullptr) return unsupported();
  return mc_mwi_map_error(dll().DmiReset_MWI(h));
}
err_code_t mwi_preset(std::int64_t h, int channel) {
  if (dll().SetDmiPreset_MWI == nullptr) return unsupported();
  // The narrowing loses nothing, since init_board presets only channels 1 and 2.
  return mc_mwi_map_error(dll().SetDmiPreset_MWI(h, static_cast<std::uint16_t>(channel), 0));
}
err_code_t mwi_position(std::int64_t h, int channel, std::int32_t* counts) {
  *counts = 0;
  if (dll().GetDmiPosition_MWI == nullptr) return unsupported();
  return mc_mwi_map_error(dll().GetDmiPosition_MWI(h, static_cast<std::uint16_t>(channel), counts));
}
// A library without the sample count holds no samples, as far as the reader can tell.
err_code_t mwi_count(std::int64_t h, std::uint32_t* count) {
  *count = 0;
  // Success with a count of 0 makes capture_board end with ERR_POS_INSTR_READ and no version
  // message, unlike the other steps.
  if (dll().GetDmiCaptureBufferSize_MWI == nullptr) return NO_ERROR;
  return mc_mwi_map_error(dll().GetDmiCaptureBufferSize_MWI(h, count));
}
err_code_t mwi_samples(std::int64_t h, std::int32_t* out, std::uint32_t count) {
  // The caller must have room for count samples at out; capture_board allocates exactly that many
  // and has already bounded the count.
  if (dll().GetDmiCaptureBuffer_MWI == nullptr) return unsupported();
  std::uint32_t unused = 0;
  return mc_mwi_map_error(dll().GetDmiCaptureBuffer_MWI(h, out, count, &unused));
}

// The initialisers follow the field order of board_t, so a field added or moved there must be
// added or moved in both tables.
constexpr board_t kCan = {
    POS_KVT730, "KVT730",    "KVT730",           "pi_kvt730_init", "Error initializing KVT730",
    "KVT 730",  can_status,  can_reset,          can_preset,       can_position,
    can_count,  can_samples, CAN_DMI_CAPTURE_MAX};
// The sample limit is the largest 32-bit count, which leaves the caller's own room as the only
// bound on a capture through the library.
constexpr board_t kQvx = {POS_QVXKVT730,
                          "QVXKVT730",
                          "QVX KVT730",
                          "pi_qvx_kvt730_init",
                          "Error initializing QVX KVT730",
                          "QVX KVT 730",
                          mwi_status,
                          mwi_reset,
                          mwi_preset,
                          mwi_position,
                          mwi_count,
                          mwi_samples,
                          std::numeric_limits<std::uint32_t>::max()};

// ---- 2. device text, status and error report ----

err_code_t parse(const board_t& b, sys_info_t* system, int* chan_id, int* chan_select) {
  // The two tests before the text is looked at print nothing; only a wrong character has a message
  // of its own.
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  const char* text = system->posInstrDevice;
  if (text == nullptr) return ERR_INVALID_PARAM;
  // The outputs are filled one after the other, so a bad second character still leaves the first
  // one stored: "14" sets chan_id to 1 and then fails on '4'.
  if (chan_id != nullptr) {
    if (text[0] != '1' && text[0] != '2') {
      msg_callback(
          "First character of %s device parameter is the chan_id; it must be '1' or "
          "'2'\n",
          b.device_name);
      return ERR_INVALID_PARAM;
    }
    *chan_id = text[0] - '0';
  }
  if (chan_select != nullptr) {
    // A one-character text ends before its second character.
    const char second = text[0] != '\0' ? text[1] : '\0';
    // The digit is a bit mask: '1' selects channel 1, '2' channel 2 and '3' both. It is
    // independent of the channel read, so "21" reads channel 2 but presets and reports channel 1.
    if (second < '1' || second > '3') {
      msg_callback(
          "Second character of %s device parameter is the chan_select; it must be "
          "'1', '2' or '3'\n",
          b.device_name);
      return ERR_INVALID_PARAM;
    }
    *chan_select = second - '0';
  }
  return NO_ERROR;
}

// The header line is printed even when the reference signal is present, so a report has the same
// frame whichever flag caused it.
void log_general(const board_t& b, std::uint32_t status) {
  char now[U_TIME_TEXT_SIZE];
  u_time_string(now);
  msg_callback("%s %s general errors:\n", now, b.log_name);
  // This bit means that the signal is there, so the clear bit is the one reported.
  if ((status & PI_KVT730_REFERENCE) == 0) msg_callback("\t\tNo reference signal present\n");
}

// Expects the flags already moved down to bits 2 to 6, as check() does for channel 1. The channel
// number only goes into the header.
void log_channel(const board_t& b, int channel, std::uint32_t flags) {
  char now[U_TIME_TEXT_SIZE];
  u_time_string(now);
  msg_callback("%s %s channel %d errors:\n", now, b.log_name, channel);
  // The measurement bit reports presence, opposite to the four error bits after it. Flags of 0x04
  // therefore print the header alone, and flags of 0 print the missing signal.
  if ((flags & PI_KVT730_MEASUREMENT) == 0) msg_callback("\t\tNo measurement signal present\n");
  if ((flags & PI_KVT730_QUADRATURE) != 0) msg_callback("\t\tQuadrature velocity error\n");
  if ((flags & PI_KVT730_FILTER) != 0) msg_callback("\t\tDigital filter overflow error\n");
  if ((flags & PI_KVT730_INTERPOLATION) != 0) msg_callback("\t\tInterpolation overflow error\n");
  if ((flags & PI_KVT730_OVERFLOW) != 0) msg_callback("\t\tPosition overflow error\n");
}

// The return value tells only whether the status could be read. A board in error still gives
// NO_ERROR, so callers must look at ok as well; it is cleared first and stays 0 when the read
// fails.
err_code_t check(const board_t& b, std::int64_t h, int chan_select, int report, int* ok) {
  if (ok != nullptr) *ok = 0;
  std::uint32_t status = 0;
  const err_code_t err = b.status(h, &status);
  if (err != NO_ERROR) return err;
  // Bit 0 alone decides. A status of 0x0000 counts as good although neither the reference nor a
  // measurement signal is marked present.
  const bool good = (status & PI_KVT730_ERROR) == 0;
  if (ok != nullptr) *ok = good ? 1 : 0;
  if (!good && report == 1) {
    // For status 0x0E01, channel 1 gets (0x0E01 >> 6) & 0xFC = 0x38: no measurement signal, with
    // quadrature, filter and interpolation errors. Channel 2 would get 0x00 from the low byte.
    log_general(b, status);
    // Channel 1's flags sit six bits above channel 2's.
    if ((chan_select & 1) != 0) log_channel(b, 1, (status >> 6) & 0xFC);
    if ((chan_select & 2) != 0) log_channel(b, 2, status & 0xFC);
  }
  return NO_ERROR;
}

// ---- 3. init, read and capture, written once for both ----

// The connection the board is reached through now: 1 for the CAN node, the QVX controller's
// current handle for the library (the one kept at open is stale once the controller reopens).
err_code_t connection(const board_t& b, sys_info_t* system, int* chan_id, int* chan_select,
                      std::int64_t* h) {
  if (b.kind == POS_KVT730) {
    *h = 1;
    // The device text is parsed again at each call, so a changed text takes effect without
    // reopening the reader.
    return pi_kvt730_parse_device(system, chan_id, chan_select);
  }
  // A bad device text wins over a closed controller, because the handle is only judged once the
  // parse has succeeded.
  const err_code_t err = pi_qvx_kvt730_parse_device(system, chan_id, chan_select, h);
  if (err == NO_ERROR && *h == PI_HANDLE_CLOSED) return ERR_POS_INSTR_COMM;
  return err;
}

// The checks every entry point starts with.
err_code_t opened(const board_t& b, sys_info_t* system) {
  // The order matters: the system must exist before its kind is read, and the kind must match
  // before the handle says anything about this reader.
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (system->posInstrType != b.kind) return ERR_INVALID_PARAM;
  // The stored handle serves as the open marker only; the board calls use the one connection()
  // delivers.
  if (system->posInstr.handle == PI_HANDLE_CLOSED) return ERR_NO_POSITION_INSTR;
  return NO_ERROR;
}

// An error found at any step skips the later ones by way of err, and everything ends in the single
// report at the bottom. Presets come last because they are only wanted on a board whose status is
// good.
err_code_t init_board(const board_t& b, sys_info_t* system, std::uint8_t force) {
  int chan_select = 0;
  std::int64_t h = PI_HANDLE_CLOSED;
  err_code_t err = opened(b, system);
  if (err == NO_ERROR) err = connection(b, system, nullptr, &chan_select, &h);
  int ok = 1;
  // Asked without a report, because a reset may still cure the error. The check after the reset is
  // the one that reports. A forced init skips this read altogether.
  if (err == NO_ERROR && force == 0) err = check(b, h, chan_select, 0, &ok);
  if (err == NO_ERROR && (force != 0 || ok == 0)) {
    err = b.reset(h);
    if (err == NO_ERROR) err = check(b, h, chan_select, 1, &ok);
    // A status that was read but still shows an error becomes a failure here, before the home
    // flags or the presets are touched.
    if (err == NO_ERROR && ok == 0) err = ERR_POS_INSTR_INIT;
    // A reset of the board through the controller drops the controller's home flags.
    if (err == NO_ERROR && b.kind == POS_QVXKVT730) {
      err = mc_update_home_states_qvx(system->motionCtrlInfo);
    }
  }
  for (int channel = 1; err == NO_ERROR && channel <= 2; ++channel) {
    // Channel numbers 1 and 2 are also their mask bits, so the number can be tested directly
    // against the selection. When channel 1 fails, channel 2 is not tried.
    if ((chan_select & channel) != 0) err = b.preset(h, channel);
  }
  if (err != NO_ERROR) {
    char now[U_TIME_TEXT_SIZE];
    u_time_string(now);
    msg_callback("%s %s: %s: %s\n", now, b.init_name, b.init_text, err_name(err));
  }
  return err;
}

err_code_t read_board(const board_t& b, sys_info_t* system, double air_index, double* mm) {
  // These tests overlap with opened() because mm has to be known good before it is zeroed, and it
  // is zeroed before the open check so that a closed reader also yields 0.
  if (system == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (system->posInstrType != b.kind || mm == nullptr) return ERR_INVALID_PARAM;
  *mm = 0;
  int chan_id = 0;
  int chan_select = 0;
  std::int64_t h = PI_HANDLE_CLOSED;
  err_code_t err = opened(b, system);
  if (err == NO_ERROR) err = connection(b, system, &chan_id, &chan_select, &h);
  std::int32_t counts = 0;
  // The counts are taken before the status, so an error that is present by the end of the reading
  // still discards them.
  if (err == NO_ERROR) err = b.position(h, chan_id, &counts);
  int ok = 0;
  if (err == NO_ERROR) err = check(b, h, chan_select, 1, &ok);
  if (err == NO_ERROR && ok == 0) err = ERR_POS_INSTR_READ;
  // The only place a position is stored; after any failure the caller keeps the 0 from above.
  if (err == NO_ERROR) *mm = scaled(air_index, counts);
  return err;
}

err_code_t capture_board(const board_t& b, sys_info_t* system, double air_index, double* values,
                         int n) {
  err_code_t err = opened(b, system);
  if (err != NO_ERROR) return err;
  // Refused before values is written, so the caller's array stays as it was.
  if (values == nullptr || n <= 0) return ERR_INVALID_PARAM;
  int chan_select = 0;
  std::int64_t h = PI_HANDLE_CLOSED;
  err = connection(b, system, nullptr, &chan_select, &h);
  if (err != NO_ERROR) return err;
  // Done once the connection is known and before the board is asked anything. Status, count and
  // sample failures thus leave +inf in all n places, while a closed controller leaves the array
  // untouched.
  for (int i = 0; i < n; ++i) values[i] = HUGE_VAL;
  int ok = 0;
  err = check(b, h, chan_select, 1, &ok);
  if (err == NO_ERROR && ok == 0) err = ERR_POS_INSTR_READ;
  std::uint32_t count = 0;
  if (err == NO_ERROR) err = b.count(h, &count);
  if (err != NO_ERROR) return err;
  // The count is the board's own: bounded by what the caller has room for and by what one
  // read of the samples takes, compared without narrowing it.
  if (count == 0 || std::cmp_greater(count, n) || count > b.most_samples) {
    // With room for 100 samples and 150 held, nothing is fetched and no part of the capture is
    // handed over.
    return ERR_POS_INSTR_READ;
  }
  // Raw samples need their own buffer, since a 32-bit count and a double differ in size. The count
  // is at most n here, so the loop below stays inside values.
  auto* samples = static_cast<std::int32_t*>(u_malloc_fn(count * sizeof(std::int32_t)));
  if (samples == nullptr) return ERR_NO_MEM;
  err = b.samples(h, samples, count);
  if (err == NO_ERROR) {
    // Only the first count places are overwritten; with 3 samples and n = 5, the last two stay
    // +inf.
    for (std::uint32_t i = 0; i < count; ++i) values[i] = scaled(air_index, samples[i]);
  }
  // Reached after a failed fetch too, so the buffer is released on both paths.
  u_free_fn(samples);
  return err;
}

// Clearing the pointer makes a second release do nothing. The record must come from the allocator
// that u_free_fn belongs to.
void release_driver_data(sys_info_t* system) {
  if (system->posInstr.driverData != nullptr) u_free_fn(system->posInstr.driverData);
  system->posInstr.driverData = nullptr;
}

// Ends the use of the record only; neither the board nor the controller's connection is touched.
err_code_t close_board(const board_t& b, sys_info_t* system) {
  err_code_t err = NO_ERROR;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->posInstrType != b.kind) {
    err = ERR_INVALID_PARAM;
  }
  if (err != NO_ERROR) {
    msg_callback("Error closing %s: %s\r\n", b.close_name, err_name(err));
    return err;
  }
  // Closing a reader that is already closed succeeds and changes nothing.
  if (system->posInstr.handle != PI_HANDLE_CLOSED) {
    system->posInstr.handle = PI_HANDLE_CLOSED;
    release_driver_data(system);
  }
  return NO_ERROR;
}

}  // namespace

// ---- 4. the CAN reader ----

err_code_t pi_kvt730_parse_device(sys_info_t* system, int* chan_id, int* chan_select) {
  return parse(kCan, system, chan_id, chan_select);
}

err_code_t pi_kvt730_open(sys_info_t* system) {
  err_code_t err = NO_ERROR;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->instrBdType != BD_CAN) {
    err = ERR_WRONG_INSTR_BOARD;
  } else if (system->posInstrType != POS_KVT730 || system->posInstrDevice == nullptr) {
    err = ERR_INVALID_PARAM;
  } else {
    int chan_id = 0;
    int chan_select = 0;
    // Only the validity of the text matters here; both numbers are dropped and parsed again at
    // each later call.
    err = pi_kvt730_parse_device(system, &chan_id, &chan_select);
  }
  if (err != NO_ERROR) {
    msg_callback("Error opening KVT730: %s\n", err_name(err));
    return err;
  }
  system->posInstr.handle = 1;
  // A driver record still attached to the system is freed, as this reader keeps none of its own.
  release_driver_data(system);
  return NO_ERROR;
}

// Needs no system and no open reader, since the node is reached without a handle.
err_code_t pi_kvt730_check_status(int chan_select, int report, int* ok) {
  return check(kCan, 1, chan_select, report, ok);
}

void pi_kvt730_log_general_errors(std::uint32_t status) { log_general(kCan, status); }

void pi_kvt730_log_channel_errors(int channel, std::uint32_t flags) {
  log_channel(kCan, channel, flags);
}

err_code_t pi_kvt730_init(sys_info_t* system, std::uint8_t force) {
  return init_board(kCan, system, force);
}

err_code_t pi_kvt730_read_pos(sys_info_t* system, double airIndex, double* mm) {
  return read_board(kCan, system, airIndex, mm);
}

err_code_t pi_kvt730_read_capture(sys_info_t* system, double airIndex, double* values, int n) {
  return capture_board(kCan, system, airIndex, values, n);
}

err_code_t pi_kvt730_close(sys_info_t* system) { return close_board(kCan, system); }

// ---- 5. the library reader ----

err_code_t pi_qvx_kvt730_parse_device(sys_info_t* system, int* chan_id, int* chan_select,
                                      std::int64_t* handle) {
  // The handle is filled before the text is parsed, so it is valid output even when the text is
  // refused. A missing system also gives the closed value.
  if (handle != nullptr) {
    const mc_info_t* mc = system != nullptr ? system->motionCtrlInfo : nullptr;
    *handle = mc != nullptr ? mc->handle : PI_HANDLE_CLOSED;
  }
  return parse(kQvx, system, chan_id, chan_select);
}

err_code_t pi_qvx_kvt730_open(sys_info_t* system) {
  err_code_t err = NO_ERROR;
  std::int64_t handle = PI_HANDLE_CLOSED;
  if (system == nullptr) {
    err = ERR_SYS_INFO_NOT_AVAIL;
  } else if (system->posInstrType != POS_QVXKVT730 || system->posInstrDevice == nullptr) {
    err = ERR_INVALID_PARAM;
  } else if (system->motionCtrlInfo == nullptr) {
    err = ERR_MC_NOT_AVAIL;
  } else if (mc_dispatch_table.get_controller_type == nullptr ||
             mc_dispatch_table.get_controller_type() != MC_CONTROLLER_QVX) {
    // With no controller type function in the dispatch table, the controller counts as the wrong
    // one too.
    err = ERR_MC_WRONG_MC;
  } else {
    int chan_id = 0;
    int chan_select = 0;
    err = pi_qvx_kvt730_parse_device(system, &chan_id, &chan_select, &handle);
    if (err == NO_ERROR && handle == PI_HANDLE_CLOSED) {
      msg_callback("Cannot open QVX KVT730, QVX motion not available\n");
      err = ERR_POS_INSTR_COMM;
    }
  }
  if (err != NO_ERROR) {
    msg_callback("Error opening QVX KVT730: %s\n", err_name(err));
    return err;
  }
  // Kept as the open marker; after the controller reconnects this value may differ from the handle
  // in use.
  system->posInstr.handle = handle;
  release_driver_data(system);
  return NO_ERROR;
}

err_code_t pi_qvx_kvt730_check_status(std::int64_t handle, int chan_select, int report, int* ok) {
  // Returns before check(), so ok keeps whatever the caller had in it.
  if (handle == PI_HANDLE_CLOSED) return ERR_POS_INSTR_COMM;
  return check(kQvx, handle, chan_select, report, ok);
}

void pi_qvx_kvt730_log_general_errors(std::uint32_t status) { log_general(kQvx, status); }

void pi_qvx_kvt730_log_channel_errors(int channel, std::uint32_t flags) {
  log_channel(kQvx, channel, flags);
}

err_code_t pi_qvx_kvt730_init(sys_info_t* system, std::uint8_t force) {
  return init_board(kQvx, system, force);
}

err_code_t pi_qvx_kvt730_read_pos(sys_info_t* system, double airIndex, double* mm) {
  return read_board(kQvx, system, airIndex, mm);
}

err_code_t pi_qvx_kvt730_read_capture(sys_info_t* system, double airIndex, double* values, int n) {
  return capture_board(kQvx, system, airIndex, values, n);
}

err_code_t pi_qvx_kvt730_close(sys_info_t* system) { return close_board(kQvx, system); }

// ---- 6. the reader-table adapters ----

err_code_t pi_kvt730_reader_open(sys_info_t* sip, std::uint8_t) { return pi_kvt730_open(sip); }

// The status output is set to 0 whatever happens; a failure travels in the return value alone.
err_code_t pi_kvt730_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status) {
  *status = 0;
  return pi_kvt730_init(sip, force);
}

err_code_t pi_kvt730_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                 std::int32_t* status) {
  *status = 0;
  // Only the mm member of the reading is written, and it is 0 after a failure.
  return pi_kvt730_read_pos(sip, air_index, &value->mm);
}

// The force argument exists for the table's signature and has no effect on an open.
err_code_t pi_qvx_kvt730_reader_open(sys_info_t* sip, std::uint8_t) {
  return pi_qvx_kvt730_open(sip);
}

err_code_t pi_qvx_kvt730_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status) {
  *status = 0;
  return pi_qvx_kvt730_init(sip, force);
}

err_code_t pi_qvx_kvt730_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                     std::int32_t* status) {
  *status = 0;
  return pi_qvx_kvt730_read_pos(sip, air_index, &value->mm);
}
