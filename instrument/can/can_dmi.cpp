/*
 * Reads and controls the DMI node over CAN: positions, status, the home-required flag, reset and
 * the capture buffer. The public functions go through two small helpers that fix the node, the
 * sleep-timer reset and the abort code, so errors are reported alike. Single values are read into
 * a local and handed out only on success, and a null output pointer is accepted for them. The
 * reset also waits until the node stops reporting busy, and captured samples are converted from
 * big-endian order in the caller's array.
 */
#include "instrument/can/can_dmi.h"

#include "core/hooks.h"
#include "instrument/can/can_objects.h"

namespace {

// Every access restarts the sleep timer and answers an SDO abort with the DMI's own code.
constexpr int kSleepReset = 1;

err_code_t dmi_read(std::uint16_t index, std::uint8_t sub, void* buffer, int bytes,
                    const char* caller) {
  return can_sdo_read2(CAN_NODE_ID_DMI, index, sub, buffer, bytes, kSleepReset,
                       ERR_CAN_SDO_DMI_ERROR, caller);
}

err_code_t dmi_write(std::uint16_t index, std::uint8_t sub, const void* buffer, int bytes,
                     const char* caller) {
  return can_sdo_write2(CAN_NODE_ID_DMI, index, sub, buffer, bytes, kSleepReset,
                        ERR_CAN_SDO_DMI_ERROR, caller);
}

// Channel 1 is sub-index 1; any other number, not just 2, selects sub-index 2. There is no range
// check.
std::uint8_t channel_sub(int channel) { return channel == 1 ? 1 : 2; }

}  // namespace

// The output is 0 after a failure, so the returned code is what tells a failed read from a true
// position of 0.
err_code_t can_dmi_read_pos(int channel, std::int32_t* out) {
  if (out) *out = 0;
  std::int32_t counts = 0;
  err_code_t err =
      dmi_read(CAN_DMI_OBJ_POSITION, channel_sub(channel), &counts, 4, "can_dmi_read_pos");
  if (err == NO_ERROR && out) *out = counts;
  return err;
}

err_code_t can_dmi_preset_pos(int channel, std::int32_t value) {
  return dmi_write(CAN_DMI_OBJ_PRESET, channel_sub(channel), &value, 4, "can_dmi_preset_pos");
}

err_code_t can_dmi_read_all_status(std::uint32_t* out) {
  if (out) *out = 0;
  std::uint32_t status = 0;
  err_code_t err = dmi_read(CAN_DMI_OBJ_STATUS, 0, &status, 4, "can_dmi_read_all_status");
  if (err == NO_ERROR && out) *out = status;
  return err;
}

// Reads the same status object as can_dmi_read_all_status and reduces it to one bit, given as 0 or
// 1.
err_code_t can_dmi_read_home_required(std::uint8_t* out) {
  // Until the node has answered, a home is taken to be required.
  if (out) *out = 1;
  std::uint32_t status = 0;
  err_code_t err = dmi_read(CAN_DMI_OBJ_STATUS, 0, &status, 4, "can_dmi_read_home_required");
  if (err == NO_ERROR && out) *out = (status & CAN_DMI_STATUS_HOME_REQUIRED) ? 1 : 0;
  return err;
}

err_code_t can_dmi_reset_home_required() {
  // Sixteen bits wide, to match the two bytes written from it.
  std::uint16_t command = CAN_DMI_CONTROL_CLEAR_HOME_REQUIRED;
  return dmi_write(CAN_DMI_OBJ_CONTROL, 0, &command, 2, "can_dmi_reset_home_required");
}

// Sends the reset command, then polls the busy flag at most CAN_DMI_RESET_POLLS times. A failed
// read ends the wait at once with its code; ERR_HW_FAIL means that the node answered every poll
// and was still busy.
err_code_t can_dmi_reset() {
  constexpr const char* kName = "can_dmi_reset";
  std::uint16_t command = CAN_DMI_CONTROL_RESET;
  err_code_t err = dmi_write(CAN_DMI_OBJ_CONTROL, 0, &command, 2, kName);
  if (err != NO_ERROR) return err;
  // The node needs a moment before its busy flag means anything: every poll comes after a
  // pause, the first one too.
  for (int poll = 0; poll < CAN_DMI_RESET_POLLS; ++poll) {
    // Asked before each pause, so a wait that is to be given up ends here with that code rather
    // than after the remaining polls.
    if (err_code_t rc = u_wait_check(); rc != NO_ERROR) return rc;
    u_wait_sleep(CAN_DMI_RESET_POLL_MS);
    std::uint8_t busy = 0;
    err = dmi_read(CAN_DMI_OBJ_BUSY, 0, &busy, 1, kName);
    if (err != NO_ERROR) return err;
    if ((busy & CAN_DMI_BUSY) == 0) return NO_ERROR;
  }
  char now[U_TIME_TEXT_SIZE];
  u_time_string(now);
  msg_callback("%s %s: not ready after %d iterations\n", now, kName, CAN_DMI_RESET_POLLS);
  return ERR_HW_FAIL;
}

// Unlike the position and status reads, this leaves the output untouched on failure, so the caller
// must check the result before using it.
err_code_t can_dmi_read_capture_buffer_count(std::uint32_t* out) {
  std::uint32_t count = 0;
  err_code_t err = dmi_read(CAN_DMI_OBJ_CAPTURE, CAN_DMI_SUB_CAPTURE_COUNT, &count, 4,
                            "can_dmi_read_capture_buffer_count");
  if (err == NO_ERROR && out) *out = count;
  return err;
}

err_code_t can_dmi_read_capture_buffer_array(std::int32_t* out, std::uint32_t count) {
  constexpr const char* kName = "can_dmi_read_capture_buffer_array";
  // Checked before the multiplication by 4 below, so the byte count is worked out only from a
  // count within the limit.
  if (count > CAN_DMI_CAPTURE_MAX) {
    msg_callback("%s: %u samples asked for, at most %u are read at once\n", kName, count,
                 CAN_DMI_CAPTURE_MAX);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  // Comes before the null check: asking for no samples succeeds even without an array, and nothing
  // is sent to the node.
  if (count == 0) return NO_ERROR;
  if (!out) return ERR_INVALID_PARAM;
  // The samples arrive in the caller's array as bytes and are turned round in place.
  err_code_t err = dmi_read(CAN_DMI_OBJ_CAPTURE, CAN_DMI_SUB_CAPTURE_SAMPLES, out,
                            static_cast<int>(count * 4), kName);
  if (err != NO_ERROR) return err;
  auto* bytes = reinterpret_cast<const unsigned char*>(out);
  // Working in place is possible because all four bytes of a sample are taken into v before its
  // slot is overwritten. The bytes 00 00 01 02 become 258, and FF FF FF FE become -2.
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* b = bytes + 4 * i;
    std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                      std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    out[i] = static_cast<std::int32_t>(v);
  }
  return NO_ERROR;
}
