// CAN closed loop.
//
// Divisions, in order: the axis check and the node table; amplifier status, check and reset;
// window and following error; the loop switch; home ok; settling; start-up.

#include "motion/mc_ccl.h"

#include <cstdlib>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_dmi.h"
#include "instrument/can/can_objects.h"
#include "motion/mc_records.h"

namespace {

// ---- Axis check and node table ----

// Every amplifier access restarts the sleep timer and answers an SDO abort with the closed
// loop's own code.
constexpr int kSleepReset = 1;

err_code_t amp_read(std::uint8_t node, std::uint16_t index, void* buffer, int bytes,
                    const char* caller) {
  return can_sdo_read2(node, index, 0, buffer, bytes, kSleepReset, ERR_CAN_SDO_CLM_ERROR, caller);
}

err_code_t amp_write(std::uint8_t node, std::uint16_t index, const void* buffer, int bytes,
                     const char* caller) {
  return can_sdo_write2(node, index, 0, buffer, bytes, kSleepReset, ERR_CAN_SDO_CLM_ERROR, caller);
}

// The record and the index come first, so an index outside the record is never used to read
// it.
err_code_t check_axis(const mc_info_t* mcp, std::uint16_t axis, const char* routine) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (axis >= MC_MAX_AXES) return ERR_MC_INVALID_AXIS;
  if (mcp->axis[axis].can_closed_loop == 0) {
    msg_callback("%s: mci->axis[axis].can_closed_loop == FALSE\n", routine);
    return ERR_INTERNAL_QS;
  }
  return NO_ERROR;
}

// The amplifier of each role, tried in this order. Axes above 5 have no amplifier.
err_code_t node_of(const mc_info_t& mc, std::uint16_t axis, std::uint8_t* node) {
  *node = 0;
  if (axis > 5) return ERR_MC_INVALID_AXIS;
  const struct {
    std::uint16_t mc_info_t::*role;
    std::uint8_t node;
  } roles[] = {
      {&mc_info_t::x_axis, MC_CCL_NODE_X},       {&mc_info_t::y_axis, MC_CCL_NODE_Y},
      {&mc_info_t::z_axis, MC_CCL_NODE_Z},       {&mc_info_t::pitch_axis, MC_CCL_NODE_PITCH},
      {&mc_info_t::roll_axis, MC_CCL_NODE_ROLL},
  };
  for (const auto& r : roles) {
    if (mc.*r.role == axis) {
      *node = r.node;
      return NO_ERROR;
    }
  }
  return ERR_MC_INVALID_AXIS;
}

// What every amplifier access starts with: the axis check, then the axis's node.
err_code_t amp_node(const mc_info_t* mcp, std::uint16_t axis, const char* routine,
                    std::uint8_t* node) {
  *node = 0;
  err_code_t err = check_axis(mcp, axis, routine);
  if (err == NO_ERROR) err = node_of(*mcp, axis, node);
  return err;
}

bool faulted(std::uint32_t statusword, std::uint32_t mfr_status) {
  return (statusword & MC_CCL_STATUS_FAULT) != 0 || (mfr_status & MC_CCL_MFR_FAULT) != 0;
}

// A failure of the routines that report their own outcome: "routine: ERR_NAME".
err_code_t reported(const char* routine, err_code_t err) {
  if (err != NO_ERROR) msg_callback("%s: %s\n", routine, err_name(err));
  return err;
}

}  // namespace

err_code_t mc_ccl_get_node_id(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* node) {
  std::uint8_t found = 0;
  err_code_t err = mcp == nullptr ? ERR_MC_NOT_AVAIL : node_of(*mcp, axis, &found);
  if (node) *node = found;
  return err;
}

// ---- Amplifier status, check and reset ----

err_code_t mc_ccl_get_amplifier_status(mc_info_t* mcp, std::uint16_t axis,
                                       std::uint32_t* statusword, std::uint32_t* mfr_status) {
  constexpr const char* kName = "mc_ccl_get_amplifier_status";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  if (err != NO_ERROR) return err;
  std::uint16_t status = 0;
  std::uint32_t mfr = 0;
  err = amp_read(node, MC_CCL_OBJ_STATUSWORD, &status, 2, kName);
  if (err == NO_ERROR) err = amp_read(node, MC_CCL_OBJ_MFR_STATUS, &mfr, 4, kName);
  if (err != NO_ERROR) return err;
  mc_axis_t& a = mcp->axis[axis];
  a.amp_statusword = status;
  a.amp_mfr_status = mfr;
  a.amp_status_time = u_time_now(nullptr);
  if (statusword) *statusword = status;
  if (mfr_status) *mfr_status = mfr;
  return NO_ERROR;
}

err_code_t mc_ccl_check_amplifier(mc_info_t* mcp, std::uint16_t axis, std::uint8_t reset,
                                  std::uint8_t* ok) {
  std::uint32_t status = 0;
  std::uint32_t mfr = 0;
  err_code_t err = mc_ccl_get_amplifier_status(mcp, axis, &status, &mfr);
  if (err != NO_ERROR) return err;
  if (!faulted(status, mfr)) {
    if (ok) *ok = 1;
    return NO_ERROR;
  }
  if (ok) *ok = 0;
  // A faulted amplifier may have lost its position: the home no longer counts.
  err = mc_ccl_set_home_ok(mcp, axis, 0);
  if (err != NO_ERROR || reset != 1) return err;
  err = mc_ccl_reset_amplifier(mcp, axis);
  if (err != NO_ERROR) return err;
  // The amplifier takes its time to come out of the fault.
  u_wait_sleep(2000);
  err = mc_ccl_get_amplifier_status(mcp, axis, &status, &mfr);
  if (err == NO_ERROR && ok) *ok = faulted(status, mfr) ? 0 : 1;
  return err;
}

err_code_t mc_ccl_reset_amplifier(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_ccl_reset_amplifier";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  if (err != NO_ERROR) return err;
  std::uint16_t control = 0;
  err = amp_read(node, MC_CCL_OBJ_CONTROLWORD, &control, 2, kName);
  if (err != NO_ERROR) return err;
  // The fault is reset on the rising edge of bit 7, so it is written low first.
  std::uint16_t low = control & static_cast<std::uint16_t>(~MC_CCL_CONTROL_FAULT_RESET);
  std::uint16_t high = control | MC_CCL_CONTROL_FAULT_RESET;
  std::int32_t zero = 0;
  err = amp_write(node, MC_CCL_OBJ_CONTROLWORD, &low, 2, kName);
  if (err == NO_ERROR) err = amp_write(node, MC_CCL_OBJ_CONTROLWORD, &high, 2, kName);
  if (err == NO_ERROR) err = amp_write(node, MC_CCL_OBJ_6063, &zero, 4, kName);
  return err;
}

// ---- Window and following error ----

err_code_t mc_ccl_get_amplifier_position_window(mc_info_t* mcp, std::uint16_t axis,
                                                std::int32_t* window) {
  constexpr const char* kName = "mc_ccl_get_amplifier_position_window";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  std::int32_t value = 0;
  if (err == NO_ERROR) err = amp_read(node, MC_CCL_OBJ_POSITION_WINDOW, &value, 4, kName);
  if (err == NO_ERROR && window) *window = value;
  return err;
}

err_code_t mc_ccl_get_amplifier_position_error(mc_info_t* mcp, std::uint16_t axis,
                                               std::int32_t* error) {
  constexpr const char* kName = "mc_ccl_get_amplifier_position_error";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  std::int32_t value = 0;
  if (err == NO_ERROR) err = amp_read(node, MC_CCL_OBJ_FOLLOWING_ERROR, &value, 4, kName);
  if (err == NO_ERROR && error) *error = value;
  return err;
}

// ---- Loop switch ----

err_code_t mc_ccl_get_closed_loop(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* on) {
  constexpr const char* kName = "mc_ccl_get_closed_loop";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  std::uint16_t mode = 0;
  if (err == NO_ERROR) err = amp_read(node, MC_CCL_OBJ_LOOP_MODE, &mode, 2, kName);
  if (err == NO_ERROR && on) *on = (mode >> 1) & 1;
  return err;
}

err_code_t mc_ccl_set_closed_loop(mc_info_t* mcp, std::uint16_t axis, std::uint8_t on) {
  constexpr const char* kName = "mc_ccl_set_closed_loop";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  std::uint16_t mode = on == 1 ? MC_CCL_LOOP_CLOSED : MC_CCL_LOOP_OPEN;
  if (err == NO_ERROR) err = amp_write(node, MC_CCL_OBJ_LOOP_MODE, &mode, 2, kName);
  return err;
}

err_code_t mc_ccl_set_z_closed_loop(sys_info_t* sip, std::uint8_t on) {
  err_code_t err = ERR_INTERNAL_QS;
  const mc_info_t* mci = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  if (sip == nullptr) {
    msg_callback("sip == NULL\n");
  } else if (sip->zExternalClosedLoop == 0) {
    msg_callback("sip->zExternalClosedLoop == FALSE\n");
  } else if (mci == nullptr) {
    msg_callback("sip->motionCtrlInfo == NULL\n");
  } else if (mci->z_axis == MC_AXIS_NOT_FOUND) {
    msg_callback("mci->z_axis == MC_AXIS_NOT_FOUND\n");
  } else if (mci->z_axis < MC_MAX_AXES && mci->axis[mci->z_axis].can_closed_loop == 0) {
    msg_callback("mci->axis[mci->z_axis].can_closed_loop == FALSE\n");
  } else {
    // A Z index outside the record is refused by the switch's own axis check.
    err = mc_ccl_set_closed_loop(sip->motionCtrlInfo, mci->z_axis, on);
  }
  return reported("mc_ccl_set_z_closed_loop", err);
}

// ---- Home ok ----

err_code_t mc_ccl_set_home_ok(mc_info_t* mcp, std::uint16_t axis, std::uint8_t on) {
  constexpr const char* kName = "mc_ccl_set_home_ok";
  err_code_t err = check_axis(mcp, axis, kName);
  if (err == NO_ERROR) {
    if (on == 1) {
      // The DMI forgets that it wanted a home before the home counts again.
      err = can_dmi_reset_home_required();
      if (err == NO_ERROR) mcp->axis[axis].ccl_home_ok = 1;
    } else {
      mcp->axis[axis].ccl_home_ok = 0;
    }
  }
  return reported(kName, err);
}

err_code_t mc_ccl_get_home_ok(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* ok) {
  constexpr const char* kName = "mc_ccl_get_home_ok";
  if (ok) *ok = 0;
  err_code_t err = check_axis(mcp, axis, kName);
  if (err == NO_ERROR && mcp->axis[axis].ccl_home_ok == 1) {
    std::uint8_t required = 1;
    err = can_dmi_read_home_required(&required);
    if (err == NO_ERROR) {
      if (required == 1) {
        mcp->axis[axis].ccl_home_ok = 0;
      } else if (ok) {
        *ok = 1;
      }
    }
  }
  return reported(kName, err);
}

// ---- Settling ----

err_code_t mc_ccl_check_settled(mc_info_t* mcp, std::uint16_t axis, std::int64_t* start,
                                std::uint8_t* settled) {
  constexpr const char* kName = "mc_ccl_check_settled";
  if (settled) *settled = 0;
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  if (err != NO_ERROR) return err;
  if (start == nullptr) return ERR_INVALID_PARAM;
  std::int64_t now = u_time_now(nullptr);
  if (*start == 0) {
    *start = now;
    return NO_ERROR;
  }
  // The loop needs time to pull the axis in; before that a following error means nothing.
  if (now - *start <= MC_CCL_SETTLE_SECONDS) return NO_ERROR;

  // The following error is read with the loop open, so the amplifier does not chase it while
  // it is judged.
  err = mc_ccl_set_closed_loop(mcp, axis, 0);
  if (err != NO_ERROR) return err;
  std::int32_t window = 0;
  std::int32_t error = 0;
  err = mc_ccl_get_amplifier_position_window(mcp, axis, &window);
  if (err == NO_ERROR) err = mc_ccl_get_amplifier_position_error(mcp, axis, &error);
  if (err == NO_ERROR) {
    // Both come from the node: in 64 bits neither |INT32_MIN| nor twice a large window
    // overflows. The limit is 2w + 0.5 cut towards zero.
    std::int64_t limit = static_cast<std::int64_t>(2.0 * window + 0.5);
    if (std::llabs(std::int64_t{error}) > limit) {
      err = ERR_MC_CAN_CLOSED_LOOP_TIMEOUT;
    } else if (settled) {
      *settled = 1;
    }
  }
  // The axis is never left with its loop open; what closing answers does not change the
  // outcome of the test.
  mc_ccl_set_closed_loop(mcp, axis, 1);
  return err;
}

// ---- Start-up ----

err_code_t mc_ccl_init(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_ccl_init";
  std::uint8_t node = 0;
  err_code_t err = amp_node(mcp, axis, kName, &node);
  std::uint32_t status = 0;
  if (err == NO_ERROR) err = can_dmi_read_all_status(&status);
  if (err == NO_ERROR && (status & CAN_DMI_STATUS_ERROR) != 0) {
    err = can_dmi_reset();
    if (err == NO_ERROR) {
      u_wait_sleep(1000);
      err = can_dmi_read_all_status(&status);
    }
    if (err == NO_ERROR && (status & CAN_DMI_STATUS_ERROR) != 0) {
      err = ERR_MC_CAN_CLOSED_LOOP_DMI_INIT;
    }
  }
  std::uint8_t ok = 0;
  if (err == NO_ERROR) err = mc_ccl_check_amplifier(mcp, axis, 1, &ok);
  if (err == NO_ERROR && ok == 0) err = ERR_MC_CAN_CLOSED_LOOP_AMP_INIT;
  if (err == NO_ERROR) err = mc_ccl_set_closed_loop(mcp, axis, 1);
  if (err != NO_ERROR) msg_callback("%s failed: %s\n", kName, err_name(err));
  return err;
}
