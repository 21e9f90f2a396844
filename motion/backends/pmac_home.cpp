// PMAC board family: homing, stage clamping and automatic focus. The board's program runs the
// home search, the clamp and the focus itself; these operations start them through the action
// handshake (pmac.cpp) and follow them through the program's variables.
//   1. variables and helpers
//   2. home search
//   3. clamping
//   4. automatic clamping and focus switches
#include <cfloat>
#include <cstdint>

#include "core/hooks.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_vars.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "motion/mc_zeros.h"

// ---- 1. variables and helpers ----

namespace {

// General family.
constexpr int GV_RESULT = 1;         // P27: the program's result of an action
constexpr int GV_HOMING = 19;        // P21: motors to search home
constexpr int GV_HOME_ENDED = 20;    // P22: motors whose search ended
constexpr int GV_HOME_OK = 21;       // P23: motors homed correctly
constexpr int GV_CLAMP = 56;         // P73: motors to clamp
constexpr int GV_CLAMP_CHANGE = 57;  // P74: motors whose clamp state changes
constexpr int GV_AUTO_FOCUS = 58;    // P87
constexpr int GV_AUTO_CLAMP = 59;    // P93
constexpr int GV_FOCUS_STATE = 60;   // P86: bit 0 on, bit 2 focus zero set
constexpr int GV_FOCUS_ZERO = 63;    // M987: 1 set, -1 clear
// Motor family.
constexpr int MV_HOME_COMPLETE = 14;
constexpr int MV_PARK_STATE = 118;  // bit 1 set: not parked
// Motor configuration family.
constexpr int MCV_PARK_CONFIG = 49;  // bit 0x400: parking enabled

constexpr std::int32_t kParkEnabled = 0x400;
constexpr std::int32_t kNotParked = 0x2;
constexpr std::int32_t kAllMotors = -1;

constexpr int ACT_HOME = 14;
constexpr int ACT_CLAMP = 24;
constexpr int kTimeoutMs = 5000;

constexpr int kHomePolls = 100;
constexpr int kZHomePolls = 240;
constexpr int kHomePollMs = 500;
constexpr int kStopSettleMs = 250;

// Joystick queue requests (slot 30).
constexpr int kQueueOn = 0;
constexpr int kQueueOff = 1;
constexpr int kQueueApply = 2;
constexpr int kQueueClear = 3;

int motor_of(const mc_axis_t& a) {
  return a.motor_num >= 1 && a.motor_num <= MC_MAX_AXES ? a.motor_num : 0;
}
std::uint32_t motor_bit(int motor) { return 1u << (motor - 1); }
bool usable(const mc_axis_t& a) { return a.active != 0 && motor_of(a) != 0; }

err_code_t failed(const char* name, err_code_t err) {
  if (err != NO_ERROR) msg_callback("%s() failed - %s\n", name, err_name(err));
  return err;
}

void print_home_bits(const char* when, std::uint32_t mask, std::int32_t ok) {
  msg_callback("mc_find_home_pmac %s: find_home_bits 0x%08X, home_ok_bits 0x%08X\n", when, mask,
               static_cast<std::uint32_t>(ok));
}

// One listed axis of a search.
struct home_entry_t {
  bool listed = false;
  float user_zero = FLT_MAX;  // FLT_MAX: no user zero to carry over
  float sum = FLT_MAX;        // the position plus the user zero before the search
};

struct search_t {
  std::uint32_t motors = 0;  // motor mask of the search (P21)
  std::uint32_t queued = 0;  // axes whose joystick was queued off
  bool apply_tried = false;  // the queue was handed to the board (or the attempt failed)
  bool joysticks_off = false;
  int limit = kHomePolls;
  home_entry_t axes[MC_MAX_AXES];
};

// The listed axes, their joysticks queued off, their user zeros remembered. Every
// listed axis is checked before any is touched, so a refused list leaves the record and the
// joystick queue as they were.
err_code_t list_axes(mc_info_t* mcp, const std::uint16_t* axes, int count, search_t* s) {
  for (int k = 0; k < count; ++k) {
    if (axes[k] < MC_MAX_AXES && !usable(mcp->axis[axes[k]])) return ERR_MC_AXIS_INACTIVE;
  }
  for (int k = 0; k < count; ++k) {
    const std::uint16_t axis = axes[k];
    if (axis >= MC_MAX_AXES) continue;  // absent roles among them
    mc_axis_t& a = mcp->axis[axis];
    s->queued |= 1u << axis;
    if (err_code_t err = mc_queue_joystick_pmac(mcp, axis, kQueueOff); err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_pmac: error queuing joysticks, axis %d\n", axis);
      return err;
    }
    home_entry_t& e = s->axes[axis];
    if (a.home_type == 5 && a.home_found != 0 && mc_user_zero_is_set(mcp, axis)) {
      e.user_zero = mc_get_user_zero(mcp, axis);
      float position = 0.0f;
      if (err_code_t err = mc_get_pos(mcp, axis, &position); err != NO_ERROR) return err;
      e.sum = position + e.user_zero;
    }
    e.listed = true;
    s->motors |= motor_bit(motor_of(a));
    a.home_found = 0;
    if (axis == mcp->z_axis) s->limit = kZHomePolls;
  }
  return NO_ERROR;
}

// The search started and polled until every motor of the mask has ended.
err_code_t run_search(mc_info_t* mcp, search_t* s) {
  err_code_t err =
      mc_pmac_put_general_var_long(mcp, GV_HOMING, static_cast<std::int32_t>(s->motors));
  if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_HOME, 1, 0, kTimeoutMs);
  if (err != NO_ERROR) return err;
  int polls = 0;
  std::uint32_t ended = 0;
  do {
    ++polls;
    std::int32_t value = 255;  // an unreadable P22 ends the polling; P23 then decides
    if (err = mc_pmac_get_general_var_long(mcp, GV_HOME_ENDED, &value); err != NO_ERROR) {
      return err;
    }
    ended = static_cast<std::uint32_t>(value);
    if (u_wait_check() != NO_ERROR) {
      mc_stop_pmac(mcp, MC_ALL_AXES);
      u_sleep(kStopSettleMs);
      return ERR_TALLSHIP_ABORTED;
    }
    std::uint16_t controller = 255;
    if (err = mc_get_error_pmac(mcp, MC_CONTROLLER_AXIS, &controller); err != NO_ERROR) {
      return err;
    }
    if (controller == MC_ERR_KILL_SWITCH) return ERR_MC_KILL_SWITCH;
    u_sleep(kHomePollMs);
  } while (polls < s->limit && (ended & s->motors) != s->motors);
  // A search that ended on the last poll has not run out of polls.
  if ((ended & s->motors) != s->motors) {
    mc_stop_pmac(mcp, MC_ALL_AXES);
    u_sleep(kStopSettleMs);
    return ERR_MC_CANT_FIND_HOME;
  }
  return NO_ERROR;
}

// The board's home-ok bits, read twice, then the motors' own home-complete values.
err_code_t check_home_ok(mc_info_t* mcp, const search_t& s) {
  const std::uint32_t mask = s.motors;
  auto complete = [mask](std::int32_t ok) {
    return (static_cast<std::uint32_t>(ok) & mask) == mask;
  };
  // Preset 0: a P23 the library cannot read must not say every motor homed.
  std::int32_t ok = 0;
  err_code_t err = mc_pmac_get_general_var_long(mcp, GV_HOME_OK, &ok);
  if (err != NO_ERROR || complete(ok)) return err;
  print_home_bits("after try #1", mask, ok);
  ok = 0;
  if (err = mc_pmac_get_general_var_long(mcp, GV_HOME_OK, &ok); err != NO_ERROR || complete(ok)) {
    return err;
  }
  print_home_bits("after try #2", mask, ok);
  std::uint16_t status[MC_MAX_AXES] = {};
  std::uint16_t error[MC_MAX_AXES] = {};
  if (err = mc_get_status_pmac(mcp, MC_ALL_AXES, status); err != NO_ERROR) {
    msg_callback("mc_find_home_pmac failed to get the status of the motors\n");
    return err;
  }
  if (err = mc_get_error_pmac(mcp, MC_ALL_AXES, error); err != NO_ERROR) {
    msg_callback("mc_find_home_pmac failed to get the error of the motors\n");
    return err;
  }
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    const mc_axis_t& a = mcp->axis[i];
    if (motor_of(a) == 0 || (mask & motor_bit(motor_of(a))) == 0) continue;
    msg_callback("\tAxis %c status: %s\n", a.label, mc_status_text(status[i], error[i]));
  }
  for (int motor = 1; motor <= MC_MAX_AXES; ++motor) {
    if ((mask & motor_bit(motor)) == 0) continue;
    std::int32_t home = 0;
    err = mc_pmac_get_motor_var_long(mcp, MV_HOME_COMPLETE, motor, &home);
    if (err == NO_ERROR && home == 0)
      err = mc_pmac_get_motor_var_long(mcp, MV_HOME_COMPLETE, motor, &home);
    if (err != NO_ERROR) return err;
    if (home != 0)
      ok = static_cast<std::int32_t>(static_cast<std::uint32_t>(ok) | motor_bit(motor));
  }
  print_home_bits("after try #3", mask, ok);
  if (complete(ok)) return NO_ERROR;
  msg_callback("mc_find_home_pmac failed: find_home_bits 0x%08X, home_ok_bits 0x%08X\n", mask,
               static_cast<std::uint32_t>(ok));
  return ERR_MC_CANT_FIND_HOME;
}

// The listed axes homed; an encoder-homed axis drops its tables and keeps its user
// zero at the same place of the stage.
err_code_t mark_homed(mc_info_t* mcp, const search_t& s) {
  for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
    const home_entry_t& e = s.axes[i];
    if (!e.listed) continue;
    mc_axis_t& a = mcp->axis[i];
    a.home_found = 1;
    if (a.home_type == 5) mc_free_axis_tables(mcp, i);
    if (e.user_zero != FLT_MAX) {
      if (err_code_t err = mc_set_user_zero(mcp, i, e.user_zero - e.sum); err != NO_ERROR) {
        return err;
      }
    }
  }
  return NO_ERROR;
}

// The joysticks of the queued axes given back (not after a kill switch, which leaves
// the stage to the operator's reset), or a queue never applied cleared.
err_code_t restore_joysticks(mc_info_t* mcp, const search_t& s, err_code_t result) {
  err_code_t first = NO_ERROR;
  if (s.joysticks_off && result != ERR_MC_KILL_SWITCH) {
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
      if ((s.queued & (1u << i)) == 0) continue;
      if (err_code_t err = mc_queue_joystick_pmac(mcp, i, kQueueOn); err != NO_ERROR) {
        msg_callback("mc_home_multiple_axes_pmac: error queuing joysticks, axis %d\n", i);
        if (first == NO_ERROR) first = err;
      }
    }
    if (err_code_t err = mc_queue_joystick_pmac(mcp, 0, kQueueApply); err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_pmac: error executing queue_joystick\n");
      if (first == NO_ERROR) first = err;
    }
  }
  if (s.queued != 0 && !s.apply_tried) {
    if (err_code_t err = mc_queue_joystick_pmac(mcp, 0, kQueueClear); err != NO_ERROR) {
      msg_callback("mc_push_joystick() failed clearing joystick queue - %s\n", err_name(err));
      if (first == NO_ERROR) first = err;
    }
  }
  return result != NO_ERROR ? result : first;
}

}  // namespace

// ---- 2. home search ----

err_code_t mc_home_multiple_axes_pmac(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                      std::uint32_t) {
  err_code_t err = mc_check(mcp);
  if (err != NO_ERROR) return failed(__func__, err);
  search_t s;
  err = list_axes(mcp, axes, count, &s);
  if (err == NO_ERROR && s.queued != 0) {
    s.apply_tried = true;
    err = mc_queue_joystick_pmac(mcp, 0, kQueueApply);
    if (err != NO_ERROR) {
      msg_callback("mc_home_multiple_axes_pmac: error executing queue_joystick\n");
    } else {
      s.joysticks_off = true;
    }
  }
  if (err == NO_ERROR) err = run_search(mcp, &s);
  if (err == NO_ERROR) err = check_home_ok(mcp, s);
  if (err == NO_ERROR) err = mark_homed(mcp, s);
  err = restore_joysticks(mcp, s, err);
  return failed(__func__, err);
}

err_code_t mc_z_home_pmac(mc_info_t* mcp, std::uint32_t serial_number) {
  const std::uint16_t z = mcp != nullptr ? mcp->z_axis : MC_AXIS_NOT_FOUND;
  err_code_t err = mc_home_multiple_axes_pmac(mcp, &z, 1, serial_number);
  if (err != NO_ERROR) msg_callback("mc_z_home_pmac failed: %s\n", err_name(err));
  return err;
}

err_code_t mc_find_home_pmac(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_home_multiple_axes_pmac(mcp, &axis, 1, 0);
  if (err != NO_ERROR) msg_callback("mc_find_home_pmac failed: %s\n", err_name(err));
  return err;
}

// ---- 3. clamping ----

namespace {

// Whether the axis's stage reached the state asked for, where the motor parks at all.
// *no_parking: the firmware has no park configuration (below 1.0), so nothing parks.
err_code_t check_park(mc_info_t* mcp, const mc_axis_t& a, bool clamp, bool* no_parking) {
  std::int32_t config = 0;
  err_code_t err = mc_pmac_get_motor_config_var_long(mcp, MCV_PARK_CONFIG, motor_of(a), &config);
  if (err == ERR_MC_WRONG_VERSION) {
    *no_parking = true;
    return NO_ERROR;
  }
  if (err != NO_ERROR) {
    msg_callback("mc_clamp_stage() failed getting park enable for %c - %s\n", a.label,
                 err_name(err));
    return err;
  }
  if ((config & kParkEnabled) == 0) return NO_ERROR;
  // Preset to the state that fails: an unreadable park state is not taken for success.
  std::int32_t park = clamp ? kNotParked : 0;
  err = mc_pmac_get_motor_var_long(mcp, MV_PARK_STATE, motor_of(a), &park);
  if (err != NO_ERROR) {
    msg_callback("mc_clamp_stage() failed getting park stage for %c - %s\n", a.label,
                 err_name(err));
    return err;
  }
  if (clamp && (park & kNotParked) != 0) {
    msg_callback("Axis %c failed to clamp\n", a.label);
    return ERR_MC_CLAMP_STAGE;
  }
  if (!clamp && (park & kNotParked) == 0) {
    msg_callback("Axis %c failed to unclamp\n", a.label);
    return ERR_MC_CLAMP_STAGE;
  }
  return NO_ERROR;
}

err_code_t clamp_stage(mc_info_t* mcp, std::uint16_t axis, bool clamp) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  // An axis without a motor has no motor bit: nothing can be asked of the board.
  if (err == NO_ERROR && axis < MC_ALL_AXES && motor_of(mcp->axis[axis]) == 0) {
    err = ERR_MC_AXIS_INACTIVE;
  }
  if (err == NO_ERROR) {
    const std::int32_t bits = axis < MC_ALL_AXES
                                  ? static_cast<std::int32_t>(motor_bit(motor_of(mcp->axis[axis])))
                                  : kAllMotors;
    err = mc_pmac_put_general_var_long(mcp, GV_RESULT, 0);
    // Below firmware 2.2 the board has no clamp variables: the maps refuse them (296).
    if (err == NO_ERROR) err = mc_pmac_put_general_var_long(mcp, GV_CLAMP, clamp ? bits : 0);
    if (err == NO_ERROR) err = mc_pmac_put_general_var_long(mcp, GV_CLAMP_CHANGE, bits);
    if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_CLAMP, 1, 1, kTimeoutMs);
    std::int32_t result = 255;
    if (err == NO_ERROR) err = mc_pmac_get_general_var_long(mcp, GV_RESULT, &result);
    if (err == NO_ERROR && result != 0) err = ERR_MC_CLAMP_STAGE;
  }
  bool no_parking = false;
  if (err == NO_ERROR && axis < MC_ALL_AXES) {
    err = check_park(mcp, mcp->axis[axis], clamp, &no_parking);
  } else if (err == NO_ERROR) {
    // Every axis on the board is checked; the first failure is the result.
    for (const mc_axis_t& a : mcp->axis) {
      if (!usable(a)) continue;
      err_code_t e = check_park(mcp, a, clamp, &no_parking);
      if (err == NO_ERROR) err = e;
      if (no_parking) break;
    }
  }
  if (err != NO_ERROR) msg_callback("mc_clamp_stage() failed - %s\n", err_name(err));
  return err;
}

}  // namespace

err_code_t mc_clamp_stage_pmac(mc_info_t* mcp, std::uint16_t axis) {
  return clamp_stage(mcp, axis, true);
}

err_code_t mc_unclamp_stage_pmac(mc_info_t* mcp, std::uint16_t axis) {
  return clamp_stage(mcp, axis, false);
}

// ---- 4. automatic clamping and focus switches ----

namespace {

err_code_t put_switch(const char* name, mc_info_t* mcp, int index, std::int32_t value) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR) err = mc_pmac_put_general_var_long(mcp, index, value);
  return failed(name, err);
}

err_code_t focus_state_bit(const char* name, mc_info_t* mcp, std::int32_t bit, std::uint8_t* on) {
  err_code_t err = mc_check(mcp);
  std::int32_t state = 0;
  if (err == NO_ERROR) err = mc_pmac_get_general_var_long(mcp, GV_FOCUS_STATE, &state);
  if (err == NO_ERROR && on != nullptr) *on = (state & bit) != 0 ? 1 : 0;
  return failed(name, err);
}

}  // namespace

err_code_t mc_enable_auto_clamp_pmac(mc_info_t* mcp) {
  return put_switch("mc_enable_auto_clamp", mcp, GV_AUTO_CLAMP, 1);
}
err_code_t mc_disable_auto_clamp_pmac(mc_info_t* mcp) {
  return put_switch("mc_disable_auto_clamp", mcp, GV_AUTO_CLAMP, 0);
}
err_code_t mc_enable_auto_focus_pmac(mc_info_t* mcp) {
  return put_switch("mc_enable_auto_focus", mcp, GV_AUTO_FOCUS, 1);
}
err_code_t mc_disable_auto_focus_pmac(mc_info_t* mcp) {
  return put_switch("mc_disable_auto_focus", mcp, GV_AUTO_FOCUS, 0);
}
err_code_t mc_auto_focus_zero_set_pmac(mc_info_t* mcp) {
  return put_switch(__func__, mcp, GV_FOCUS_ZERO, 1);
}
err_code_t mc_auto_focus_zero_clear_pmac(mc_info_t* mcp) {
  return put_switch(__func__, mcp, GV_FOCUS_ZERO, -1);
}
err_code_t mc_is_auto_focus_enabled_pmac(mc_info_t* mcp, std::uint8_t* on) {
  return focus_state_bit(__func__, mcp, 0x1, on);
}
err_code_t mc_is_auto_focus_zero_set_pmac(mc_info_t* mcp, std::uint8_t* set) {
  return focus_state_bit(__func__, mcp, 0x4, set);
}

err_code_t mc_is_stage_clamped_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* clamped) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR) {
    const mc_axis_t& a = mcp->axis[axis];
    std::uint8_t answer = 0;
    if (usable(a)) {
      // Preset parked: a state that cannot be read is not taken for a free stage.
      std::int32_t park = 0;
      err = mc_pmac_get_motor_var_long(mcp, MV_PARK_STATE, motor_of(a), &park);
      answer = (park & kNotParked) == 0 ? 1 : 0;
    }
    if (err == NO_ERROR && clamped != nullptr) *clamped = answer;
  }
  return failed(__func__, err);
}
