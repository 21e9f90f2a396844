// PMAC board family: the operations the dispatch table holds for a PMAC board. The board runs
// a motion program of its own; these operations write and read its variables (pmac_vars.h),
// hand it numbered actions through the variable handshake, and send it the stop and display
// commands. The port operations (close, open, flush) are the board binding's
// (pmac_binding.cpp).
//   1. variables, helpers and process-wide state
//   2. the action handshake
//   3. settings, function keys and position reports
//   4. joystick
//   5. moves and stop
//   6. status, errors, positions and configuration
//   7. function-key label
//   8. events
//   9. vector motion, delayed motion and the empty slots
#include "motion/backends/pmac.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/backends/pmac_binding.h"
#include "motion/backends/pmac_vars.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "platform/plat_clock.h"

// ---- 1. variables, helpers and process-wide state ----

namespace {

// Action family.
constexpr int AV_IN_PROGRESS = 0;  // P30: the action the program is running
// mc_pmac_wait_for_action() reads this until it is 0, so a single flag left set keeps a waiting
// caller there until its time runs out.
constexpr int AV_BUSY = 1;         // P31: busy flags
constexpr int AV_NUMBER = 3;       // P950
constexpr int AV_FLAG = 4;         // P951
constexpr int AV_REQUEST = 5;      // P952
constexpr int AV_TOGGLE = 6;       // P953: acknowledge toggle
// General family.
constexpr int GV_ERROR = 1;          // P27
constexpr int GV_HOMING = 19;        // P21: motors searching home
constexpr int GV_HOME_STOPPED = 20;  // P22
constexpr int GV_DELAY = 25;         // P28
constexpr int GV_VECTOR = 26;        // P29
constexpr int GV_FW_MAJOR = 33;      // P1
constexpr int GV_FW_MINOR = 34;      // P2
// Interrupt family.
constexpr int IV_EVENT = 2;   // P995
constexpr int IV_KEY = 3;     // P996
constexpr int IV_FKEY = 6;    // P975
constexpr int IV_REPORT = 7;  // P976
constexpr int IV_OUTPUT_ACK = 8;
// Joystick family.
constexpr int JV_ON = 0;        // P71
constexpr int JV_AFFECTED = 1;  // P72
// Configuration family.
constexpr int CV_NAME = 0;  // P3 to P6, four characters each
constexpr int CV_FIRST = 4;
constexpr int CV_SECOND = 5;
// Motor family.
constexpr int MV_HOME_COMPLETE = 14;
constexpr int MV_HOME_FLAGS = 25;
constexpr int MV_VELOCITY = 42;
constexpr int MV_ACCEL = 43;
constexpr int MV_TARGET = 50;
constexpr int MV_JOY_STATE = 51;
constexpr int MV_MODE = 52;
constexpr int MV_ERROR = 58;
constexpr int MV_STATUS = 59;
constexpr int MV_CS = 62;
constexpr int MV_GO = 63;
constexpr int MV_POSITION = 67;
constexpr int MV_REPORT = 68;
// Motor configuration family.
constexpr int MCV_CONFIG = 1;

// Actions of the board's program.
constexpr int ACT_VECTOR = 4;
constexpr int ACT_STOP_WAITED = 5;
constexpr int ACT_STOP = 6;
constexpr int ACT_JOYSTICK = 9;
constexpr int HOME_IN_PROGRESS = 11;  // P30 while the program searches home

// At one poll per 250 ms this gives 5000 / 250 = 20 polls for a handshake, shared between the
// acknowledgement and the wait that may follow it.
constexpr int kTimeoutMs = 5000;
constexpr int kPollMs = 250;
// Position reads are preset to this value, -2^31. A variable read that leaves the preset alone is
// therefore turned into MC_NO_POSITION by counts_of() and not into a real count.
constexpr double kNoReading = -2147483648.0;
// As a bit mask, -1 has every bit set, so a request for all axes covers each motor without
// collecting the motor numbers from the record.
constexpr std::int32_t kAllMotors = -1;
constexpr int kDisplayChars = 80;
constexpr int kLineChars = 40;
constexpr double kRecentReportS = 3.0;
constexpr double kDebounceS = 0.5;

const char kHostControl[] =
    "************* HOST CONTROL ************************** HOST CONTROL *************";
// The text must be exactly 80 characters plus the NUL, because only that length makes
// mc_pmac_format_fkey_label() take a label as it stands. Any other length would be split or
// centred.
static_assert(sizeof kHostControl == kDisplayChars + 1);

// Queued joystick masks (slot 30): motors to switch on, motors affected.
std::uint32_t g_queue_on = 0;
// A motor's bit is set in g_queue_on only together with its bit here, and the two masks are
// cleared together, so the motors to switch on are always among the affected ones. A zero here
// means that there is nothing to apply.
std::uint32_t g_queue_affected = 0;
// Event debounce of the event-code variable.
bool g_event_time_taken = false;
// Code and time of the last event reported from the event-code variable. The path that reads the
// board's unsolicited output does not use them as a filter.
int g_last_event = 0;
double g_last_event_s = 0;

// Seconds on the monotonic clock, so a change of the wall clock cannot stretch or shorten the
// debounce or the report delay. Times compared with each other must all come from here, as
// mc_pos_report_enable_time does.
double now_s() { return static_cast<double>(plat_monotonic_ns()) / 1e9; }

// Logs a failure under the caller's name and hands the code back unchanged, so an operation can
// end with return failed(__func__, err). Success passes through silently.
err_code_t failed(const char* name, err_code_t err) {
  if (err != NO_ERROR) msg_callback("%s() failed - %s\n", name, err_name(err));
  return err;
}

// The axis's motor, 0 when it has none.
int motor_of(const mc_axis_t& a) {
  return a.motor_num >= 1 && a.motor_num <= MC_MAX_AXES ? a.motor_num : 0;
}
// Motor 1 is bit 0, so motor 3 gives 1 << 2 = 4. The motor must be at least 1: the 0 that
// motor_of() returns for an axis without a motor would shift by -1, which is undefined, so callers
// test for it first.
std::uint32_t motor_bit(int motor) { return 1u << (motor - 1); }

// Stricter than motor_of() alone. Settings go through this test, while several status, position
// and report loops ask only for a motor and so include inactive axes.
bool usable(const mc_axis_t& a) { return a.active != 0 && motor_of(a) != 0; }

// Runs f(index, motor) for one axis (active with a motor, else 254) or for every active axis
// with a motor, stopping at the first failure.
template <typename F>
err_code_t each_axis(mc_info_t* mcp, std::uint16_t axis, F f) {
  // Callers have already refused an axis above MC_ALL_AXES. A larger value arriving here would be
  // treated as a request for all axes.
  if (axis < MC_ALL_AXES) {
    if (!usable(mcp->axis[axis])) return ERR_MC_AXIS_INACTIVE;
    return f(axis, motor_of(mcp->axis[axis]));
  }
  for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
    if (!usable(mcp->axis[i])) continue;
    err_code_t err = f(i, motor_of(mcp->axis[i]));
    // Axes handled before the failure keep their new value, on the board and in the record;
    // nothing is rolled back.
    if (err != NO_ERROR) return err;
  }
  // A request for all axes succeeds even when no axis is usable, whereas a single unusable axis is
  // an error.
  return NO_ERROR;
}

// The label of the axis with this motor, 0 when none has it.
char label_of_motor(const mc_info_t* mcp, int motor) {
  // The first match wins, and inactive axes count too. Calling it with motor 0 would match an axis
  // that has no motor, so callers pass 1 or more.
  for (const mc_axis_t& a : mcp->axis) {
    if (motor_of(a) == motor) return a.label;
  }
  return 0;
}

// A controller count as an int: no reading, NaN, infinity or beyond an int is no position.
std::int32_t counts_of(double value) {
  // Casting a double that does not fit an int is undefined, so the range is tested first. The cast
  // drops the fraction, which is why the lower bound is one below the smallest int: -2147483648.5
  // still becomes -2147483648, and 2147483647.9 becomes 2147483647.
  if (value == kNoReading || !std::isfinite(value) || value <= -2147483649.0 ||
      value >= 2147483648.0) {
    return MC_NO_POSITION;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Clearing g_event_time_taken makes the next poll take a fresh start time.
// mc_pos_report_enable_time is not touched here.
void mc_pmac_reset_state_for_test() {
  g_queue_on = 0;
  g_queue_affected = 0;
  g_event_time_taken = false;
  g_last_event = 0;
  g_last_event_s = 0;
}

// ---- 2. the action handshake ----

err_code_t mc_pmac_run_action(mc_info_t* mcp, int action, int flag, int wait, int timeout_ms) {
  // Whole polls only: 5000 ms gives 20, and 600 ms gives 2. Below 250 ms the result is 0, yet the
  // loop still reads the toggle once and sleeps once before it gives up.
  const int polls = timeout_ms / kPollMs;
  err_code_t err = mc_check(mcp);
  bool toggle_read = false;
  bool taken = false;
  std::int32_t t0 = 0;
  std::int32_t t = 0;
  int counted = 0;
  // The toggle is read before anything is written, because the acknowledgement is recognised as a
  // change from this value. Read after the request, it might already have changed, and the loop
  // would then wait for a second change until the timeout.
  if (err == NO_ERROR) err = mc_pmac_get_action_var_long(mcp, AV_TOGGLE, &t0);
  if (err == NO_ERROR) {
    toggle_read = true;
    t = t0;
    // A toggle of 0: the program is not running and would never take the request.
    if (t0 == 0) err = ERR_MC_RECV_TIMEOUT;
  }
  if (err == NO_ERROR) err = mc_pmac_put_action_var_long(mcp, AV_REQUEST, 1);
  if (err == NO_ERROR) err = mc_pmac_put_action_var_long(mcp, AV_FLAG, flag != 0 ? 1 : 0);
  // The number goes last, so when it arrives on the board the request mark and the flag that
  // belong to it are already in place.
  if (err == NO_ERROR) err = mc_pmac_put_action_var_long(mcp, AV_NUMBER, action);
  while (err == NO_ERROR) {
    err = mc_pmac_get_action_var_long(mcp, AV_TOGGLE, &t);
    if (err != NO_ERROR) break;
    if (t == 0) {
      err = ERR_MC_RECV_TIMEOUT;  // the program stopped with the request pending
    } else if (t != t0) {
      taken = true;
      break;
    } else {
      // Only the sleeps are counted, not the time the variable reads take, so the real wait can be
      // longer than timeout_ms.
      u_sleep(kPollMs);
      if (++counted >= polls) err = ERR_MC_RECV_TIMEOUT;
    }
  }
  // The wait gets what the acknowledgement left over: after 4 sleeps, 5000 - 4 * 250 = 4000 ms, or
  // 16 more polls. With wait 0 the function returns once the request is taken, and the action may
  // still be running.
  if (err == NO_ERROR && wait != 0) {
    err = mc_pmac_wait_for_action(mcp, timeout_ms - kPollMs * counted);
  }
  if (err != NO_ERROR) {
    msg_callback("mc_pmac_run_action(%d) failed - %s\n\t%d msec\n", action, err_name(err),
                 timeout_ms);
  }
  // Tells a request that was never taken from one that was taken but did not finish. The second
  // value is 0 when the program stopped meanwhile, and equals the first when the toggle did not
  // move.
  if (toggle_read && !taken) {
    msg_callback("mc_pmac_run_action(%d) failed - Toggle Flag %d, %d\n", action, t0, t);
  }
  return err;
}

// Polls the busy flags until they are all 0. The read comes before the sleep, so an idle program
// costs no delay, and a zero or negative timeout still allows one read. A failing read ends the
// wait at once with its own error and no timeout message.
err_code_t mc_pmac_wait_for_action(mc_info_t* mcp, int timeout_ms) {
  const int polls = timeout_ms / kPollMs;
  std::int32_t busy = 1;
  int counted = 0;
  for (;;) {
    err_code_t err = mc_check(mcp);
    if (err == NO_ERROR) err = mc_pmac_get_action_var_long(mcp, AV_BUSY, &busy);
    if (err != NO_ERROR) return err;
    if (busy == 0) return NO_ERROR;
    u_sleep(kPollMs);
    if (++counted >= polls) break;
  }
  msg_callback("mc_pmac_wait_for_action() failed - %s\n\t%d msec\n", err_name(ERR_MC_RECV_TIMEOUT),
               timeout_ms);
  return ERR_MC_RECV_TIMEOUT;
}

// ---- 3. settings, function keys and position reports ----

err_code_t mc_get_axis_config_pmac(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word) {
  // Each check runs only if the one before it passed, because the axis must be in range before the
  // record's array is indexed. On any error *word keeps the caller's value.
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && !usable(mcp->axis[axis])) err = ERR_MC_AXIS_INACTIVE;
  if (err == NO_ERROR) {
    std::int32_t value = 0;
    err = mc_pmac_get_motor_config_var_long(mcp, MCV_CONFIG, motor_of(mcp->axis[axis]), &value);
    if (err == NO_ERROR && word != nullptr) *word = static_cast<std::int16_t>(value);
  }
  return failed(__func__, err);
}

err_code_t mc_set_accel_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  // The upper limit keeps the value within the 16-bit signed field of the record.
  if (err == NO_ERROR && (accel < 1 || accel > 32767)) err = ERR_PARAM_OUT_OF_RANGE;
  if (err == NO_ERROR) {
    // The board's variable falls as the acceleration rises: with mult 1, accel 100 writes 977 /
    // 100 = 9.77 and accel 977 writes 1.0. The record takes the new value after the board has
    // accepted it, so the two agree when a write fails.
    err = each_axis(mcp, axis, [&](std::uint16_t i, int motor) {
      mc_axis_t& a = mcp->axis[i];
      err_code_t e = mc_pmac_put_motor_var_double(mcp, MV_ACCEL, motor,
                                                  977.0 / (static_cast<double>(accel) * a.mult));
      if (e == NO_ERROR) a.accel = static_cast<std::int16_t>(accel);
      return e;
    });
  }
  return failed(__func__, err);
}

err_code_t mc_set_velocity_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && (rate < 1 || rate > 16383)) err = ERR_PARAM_OUT_OF_RANGE;
  if (err == NO_ERROR) {
    // The rate is scaled by 8000 / 32768 and divided by the axis's mult: rate 4096 writes 1000.0
    // with mult 1 and 20.0 with mult 50. As with the acceleration, the record follows only a
    // successful write.
    err = each_axis(mcp, axis, [&](std::uint16_t i, int motor) {
      mc_axis_t& a = mcp->axis[i];
      err_code_t e = mc_pmac_put_motor_var_double(
          mcp, MV_VELOCITY, motor, rate * 8000.0 / (static_cast<double>(a.mult) * 32768.0));
      if (e == NO_ERROR) a.velocity = static_cast<std::int16_t>(rate);
      return e;
    });
  }
  return failed(__func__, err);
}

// The board takes its start/stop velocity from its own program.
err_code_t mc_set_ss_vel_pmac(mc_info_t* mcp, std::uint16_t, std::uint16_t) {
  // Neither the axis nor the value is looked at, so an out-of-range axis is accepted here. Only
  // the record itself is checked.
  return mc_check(mcp);
}

err_code_t mc_set_mode_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && mode > 1) err = ERR_PARAM_OUT_OF_RANGE;
  // When the record already holds the mode, the board is not contacted and the axis is not tested
  // for being active. A request for all axes has no such shortcut and writes each usable axis.
  // mc_move_pmac() treats mode 1 as absolute and mode 0 as relative.
  if (err == NO_ERROR && axis < MC_ALL_AXES && mcp->axis[axis].mode == mode) return NO_ERROR;
  if (err == NO_ERROR) {
    err = each_axis(mcp, axis, [&](std::uint16_t i, int motor) {
      err_code_t e = mc_pmac_put_motor_var_long(mcp, MV_MODE, motor, mode);
      if (e == NO_ERROR) mcp->axis[i].mode = mode;
      return e;
    });
  }
  return failed(__func__, err);
}

namespace {

// Event polling of the record's handle, when the handle is in the device table (the open
// puts it there; a board opened by the binding alone has no polling to switch).
void set_event_polling(mc_info_t* mcp, int state) {
  const auto handle = static_cast<std::intptr_t>(mcp->handle);
  if (dev_is_device(handle)) dev_set_event_state(handle, state);
}

// Takes the public function's name because __func__ in here would put the helper's own name in the
// message.
err_code_t put_interrupt(const char* name, mc_info_t* mcp, int index, std::int32_t value) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR) err = mc_pmac_put_interrupt_var_long(mcp, index, value);
  return failed(name, err);
}

}  // namespace

err_code_t mc_enable_fkey_pmac(mc_info_t* mcp) { return put_interrupt(__func__, mcp, IV_FKEY, 1); }
err_code_t mc_disable_fkey_pmac(mc_info_t* mcp) { return put_interrupt(__func__, mcp, IV_FKEY, 0); }

err_code_t mc_enable_pos_report_pmac(mc_info_t* mcp) {
  err_code_t err = mc_check(mcp);
  // A repeated enable ends here, before the feature test, and leaves the enable time as it was, so
  // it does not start a new period in which reports are dropped.
  if (err == NO_ERROR && mcp->pos_report_state == 1) return NO_ERROR;
  if (err == NO_ERROR && !mc_supports(MC_FEATURE_POS_REPORT, mcp, 0)) err = ERR_NOT_IMPLEMENTED;
  if (err == NO_ERROR) err = mc_pmac_put_interrupt_var_long(mcp, IV_REPORT, 1);
  if (err == NO_ERROR) {
    // mc_get_event_pmac() measures from this time and drops position reports for the first 3
    // seconds, so it has to be set whenever reports are switched on.
    mc_pos_report_enable_time = now_s();
    mcp->pos_report_state = 1;
    set_event_polling(mcp, 1);
  }
  return failed(__func__, err);
}

err_code_t mc_disable_pos_report_pmac(mc_info_t* mcp) {
  err_code_t err = mc_check(mcp);
  // There is no shortcut on the record's state, unlike in the enable: the 0 is written even when
  // the record says that reports are off already.
  if (err == NO_ERROR) err = mc_pmac_put_interrupt_var_long(mcp, IV_REPORT, 0);
  if (err == NO_ERROR) {
    mcp->pos_report_state = 0;
    set_event_polling(mcp, 0);
  }
  return failed(__func__, err);
}

err_code_t mc_axis_pos_report_pmac(mc_info_t* mcp, std::uint16_t axis, int on) {
  err_code_t err = mc_check(mcp);
  if (err != NO_ERROR) return failed(__func__, err);
  // Without the feature the request counts as done. This test comes before the axis check, so on
  // such a board even an invalid axis returns NO_ERROR.
  if (!mc_supports(MC_FEATURE_AXIS_POS_REPORT, mcp, 0)) return NO_ERROR;
  if (axis > MC_ALL_AXES) {
    msg_callback("axis %d\n", axis);
    return ERR_MC_INVALID_AXIS;
  }
  // Only the low byte of the switch counts: 0x100 means off and 0x101 means on.
  const std::uint8_t flag = (on & 0xFF) != 0 ? 1 : 0;
  if (axis < MC_ALL_AXES) {
    // An axis without a motor has no report flag on the board.
    if (motor_of(mcp->axis[axis]) == 0) return failed(__func__, ERR_MC_AXIS_INACTIVE);
    err = mc_pmac_put_motor_var_long(mcp, MV_REPORT, motor_of(mcp->axis[axis]), flag);
    if (err == NO_ERROR) mcp->axis[axis].pos_report_on = flag;
    return failed(__func__, err);
  }
  // For all axes the board is written first and the record is updated in a second pass, once no
  // write has failed. If a write fails midway, none of the pos_report_on fields change.
  for (const mc_axis_t& a : mcp->axis) {
    if (motor_of(a) == 0) continue;
    err = mc_pmac_put_motor_var_long(mcp, MV_REPORT, motor_of(a), flag);
    if (err != NO_ERROR) return failed(__func__, err);
  }
  for (mc_axis_t& a : mcp->axis) a.pos_report_on = motor_of(a) != 0 ? flag : 0;
  return NO_ERROR;
}

// ---- 4. joystick ----

namespace {

// The label the host has set for its function keys, or 80 blanks.
void show_host_label(mc_info_t* mcp) {
  // The label is a courtesy to the operator: its result is ignored, so a display failure does not
  // turn a successful joystick enable into an error.
  if (mc_fkey_menu != nullptr && mc_fkey_menu->label != nullptr) {
    mc_fkey_label_pmac(mcp, mc_fkey_menu->label);
  } else {
    const std::string blanks(kDisplayChars, ' ');
    mc_fkey_label_pmac(mcp, blanks.c_str());
  }
}

// Writes the masks and has the program apply them; P27 tells whether it could.
err_code_t apply_joystick(mc_info_t* mcp, std::int32_t on, std::int32_t affected) {
  // P27 is cleared first, so a value left by an earlier error cannot be taken for this action's
  // result. It is read back only after the action was run with waiting, and the preset 255 counts
  // as failure too. Enabling passes the same bits in both masks; disabling passes 0 as the first,
  // which switches off just the affected motors.
  err_code_t err = mc_pmac_put_general_var_long(mcp, GV_ERROR, 0);
  if (err == NO_ERROR) err = mc_pmac_put_joy_var_long(mcp, JV_ON, on);
  if (err == NO_ERROR) err = mc_pmac_put_joy_var_long(mcp, JV_AFFECTED, affected);
  if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_JOYSTICK, 1, 1, kTimeoutMs);
  std::int32_t result = 255;
  if (err == NO_ERROR) err = mc_pmac_get_general_var_long(mcp, GV_ERROR, &result);
  if (err == NO_ERROR && result != 0) err = ERR_MC_JOYSTICK_ENABLE;
  return err;
}

// States 2 and 3 are on, 0 and 1 are off. Anything else, including the preset 255, is neither, so
// it fails the check after an enable and also the one after a disable.
bool joystick_on(std::int32_t state) { return state == 2 || state == 3; }
bool joystick_off(std::int32_t state) { return state == 0 || state == 1; }

}  // namespace

err_code_t mc_enable_joy_pmac(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && axis < MC_ALL_AXES) {
    // The record decides: if it already shows the joystick on, just the mask is brought into line
    // and the board is not asked.
    if (mcp->axis[axis].joy_on != 0) {
      mcp->joystick_mask = static_cast<char>(mcp->joystick_mask | (1 << axis));
      return NO_ERROR;
    }
    // No motor, no motor bit: nothing can be asked of the board.
    if (motor_of(mcp->axis[axis]) == 0) err = ERR_MC_AXIS_INACTIVE;
  }
  if (err == NO_ERROR) {
    // The board's masks are indexed by motor, but joystick_mask is indexed by axis. Axis 0 driven
    // by motor 3 is 4 in the first and 1 in the second, so the two must not be exchanged.
    const std::int32_t bits = axis < MC_ALL_AXES
                                  ? static_cast<std::int32_t>(motor_bit(motor_of(mcp->axis[axis])))
                                  : kAllMotors;
    err = apply_joystick(mcp, bits, bits);
  }
  if (err == NO_ERROR) {
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
      const mc_axis_t& a = mcp->axis[i];
      // Picks the axes to verify: the single one requested, or each usable one. The loop carries
      // on after a failure, so each axis that did not switch is logged, while the first error is
      // the one returned.
      if (axis < MC_ALL_AXES ? i != axis : !usable(a)) continue;
      std::int32_t state = 255;
      err_code_t e = mc_pmac_get_motor_var_long(mcp, MV_JOY_STATE, motor_of(a), &state);
      if (e != NO_ERROR) {
        msg_callback("mc_enable_joy() failed getting joystick state for %c - %s\n", a.label,
                     err_name(e));
      }
      // A state that cannot be read is reported as ERR_MC_JOYSTICK_ENABLE for a single axis. For
      // all axes the read's own error code is kept.
      if ((e != NO_ERROR && axis < MC_ALL_AXES) || (e == NO_ERROR && !joystick_on(state))) {
        msg_callback("Axis %c failed to enable joystick\n", a.label);
        e = ERR_MC_JOYSTICK_ENABLE;
      }
      if (err == NO_ERROR) err = e;
    }
  }
  if (err == NO_ERROR) {
    if (axis == MC_ALL_AXES) {
      // Every axis is marked, usable or not. The last commanded position is dropped because the
      // operator can now move the axis; it stays unknown through relative moves until an absolute
      // move sets it again.
      for (mc_axis_t& a : mcp->axis) {
        a.joy_on = 1;
        a.last_counts = MC_NO_POSITION;
      }
      mcp->joystick_mask = '?';
    } else {
      mcp->axis[axis].joy_on = 1;
      mcp->axis[axis].last_counts = MC_NO_POSITION;
      mcp->joystick_mask = static_cast<char>(mcp->joystick_mask | (1 << axis));
    }
    show_host_label(mcp);
  }
  if (err != NO_ERROR) msg_callback("mc_enable_joy() failed - %s\n", err_name(err));
  return err;
}

err_code_t mc_disable_joy_pmac(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && axis < MC_ALL_AXES) {
    // The mirror of the enable's shortcut: with the joystick already off in the record, its mask
    // bit is cleared and nothing is sent.
    if (mcp->axis[axis].joy_on == 0) {
      mcp->joystick_mask = static_cast<char>(mcp->joystick_mask & ~(1 << axis));
      return NO_ERROR;
    }
    if (motor_of(mcp->axis[axis]) == 0) err = ERR_MC_AXIS_INACTIVE;
  }
  if (err == NO_ERROR) {
    const std::int32_t bits = axis < MC_ALL_AXES
                                  ? static_cast<std::int32_t>(motor_bit(motor_of(mcp->axis[axis])))
                                  : kAllMotors;
    err = apply_joystick(mcp, 0, bits);
  }
  if (err == NO_ERROR && axis < MC_ALL_AXES) {
    mc_axis_t& a = mcp->axis[axis];
    std::int32_t state = 255;
    err = mc_pmac_get_motor_var_long(mcp, MV_JOY_STATE, motor_of(a), &state);
    if (err != NO_ERROR) {
      msg_callback("mc_disble_joy() failed getting joystick state for %c - %s\n", a.label,
                   err_name(err));
    } else if (!joystick_off(state)) {
      msg_callback("Axis %c failed to disable joystick\n", a.label);
      err = ERR_MC_JOYSTICK_ENABLE;
    }
    // The board has taken the joystick back even when its state could not be read.
    if (err != ERR_MC_JOYSTICK_ENABLE) {
      a.joy_on = 0;
      mcp->joystick_mask = static_cast<char>(mcp->joystick_mask & ~(1 << axis));
    }
  } else if (err == NO_ERROR) {
    // Each usable axis is checked even after one has failed, and the first error is kept. The
    // records are cleared only if no axis failed, so after an error joy_on still reads as before
    // for all of them. The HOST CONTROL label also belongs to this branch; disabling one axis
    // leaves the display alone.
    for (const mc_axis_t& a : mcp->axis) {
      if (!usable(a)) continue;
      std::int32_t state = 255;
      err_code_t e = mc_pmac_get_motor_var_long(mcp, MV_JOY_STATE, motor_of(a), &state);
      if (e != NO_ERROR) {
        msg_callback("mc_disable_joy() failed getting joystick state for %c - %s\n", a.label,
                     err_name(e));
      } else if (!joystick_off(state)) {
        msg_callback("Axis %c failed to disable joystick\n", a.label);
        e = ERR_MC_JOYSTICK_ENABLE;
      }
      if (err == NO_ERROR) err = e;
    }
    if (err == NO_ERROR) {
      for (mc_axis_t& a : mcp->axis) a.joy_on = 0;
      mcp->joystick_mask = 0;
      mc_fkey_label_pmac(mcp, kHostControl);
    }
  }
  if (err != NO_ERROR) msg_callback("mc_disable_joy() failed - %s\n", err_name(err));
  return err;
}

// Collects joystick changes so that several motors switch in one action. Operation 0 queues an
// axis to be switched on, 1 queues it to be switched off, 2 applies the queue and 3 clears it. The
// axis is looked at only for 0 and 1, and the queue is shared by the whole process, not kept per
// record.
err_code_t mc_queue_joystick_pmac(mc_info_t* mcp, std::uint16_t axis, int operation) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && (operation < 0 || operation > 3)) err = ERR_PARAM_OUT_OF_RANGE;
  if (err == NO_ERROR && operation <= 1) {
    if (axis >= MC_MAX_AXES) {
      err = ERR_MC_INVALID_AXIS;
    } else if (int motor = motor_of(mcp->axis[axis]); motor != 0) {
      // Queuing motors 1 and 3 on and motor 2 off gives on = 5 and affected = 7. An axis without a
      // motor adds nothing and is not an error.
      g_queue_affected |= motor_bit(motor);
      if (operation == 0) g_queue_on |= motor_bit(motor);
    }
  } else if (err == NO_ERROR && operation == 2 && g_queue_affected != 0) {
    err = mc_pmac_put_joy_var_long(mcp, JV_ON, static_cast<std::int32_t>(g_queue_on));
    if (err == NO_ERROR) {
      err = mc_pmac_put_joy_var_long(mcp, JV_AFFECTED, static_cast<std::int32_t>(g_queue_affected));
    }
    if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_JOYSTICK, 1, 1, kTimeoutMs);
    // This path does not read P27; success is judged by the state of each affected motor. The loop
    // condition ends the check at the first failure, so later motors are neither checked nor
    // logged.
    for (int motor = 1; err == NO_ERROR && motor <= MC_MAX_AXES; ++motor) {
      if ((g_queue_affected & motor_bit(motor)) == 0) continue;
      const char label = label_of_motor(mcp, motor);
      const bool on = (g_queue_on & motor_bit(motor)) != 0;
      std::int32_t state = 255;
      err_code_t e = mc_pmac_get_motor_var_long(mcp, MV_JOY_STATE, motor, &state);
      if (e != NO_ERROR) {
        if (label != 0) {
          msg_callback("mc_queue_joystick() failed getting joystick state for %c - %s\n", label,
                       err_name(e));
        } else {
          msg_callback("mc_queue_joystick() failed getting joystick state for motor #%d - %s\n",
                       motor, err_name(e));
        }
      } else if (on ? !joystick_on(state) : !joystick_off(state)) {
        const char* what = on ? "enable" : "disable";
        if (label != 0) {
          msg_callback("Axis %c failed to %s joystick\n", label, what);
        } else {
          msg_callback("Motor #%d failed to %s joystick\n", motor, what);
        }
        e = ERR_MC_JOYSTICK_ENABLE;
      }
      err = e;
    }
    // The queue is emptied whether or not the apply worked. To try again, a caller has to queue
    // the axes anew.
    g_queue_on = 0;
    g_queue_affected = 0;
  } else if (err == NO_ERROR) {
    // Applying nothing, or clearing.
    g_queue_on = 0;
    g_queue_affected = 0;
  }
  return failed(__func__, err);
}

// ---- 5. moves and stop ----

err_code_t mc_move_pmac(mc_info_t* mcp, std::uint16_t axis, float position) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err != NO_ERROR) return failed(__func__, err);
  mc_axis_t& a = mcp->axis[axis];
  // While the joystick holds the axis, a host move is refused before anything is sent to the
  // board.
  if (a.joy_on != 0) {
    msg_callback("mc_move_pmac failed: joy_on\n");
    return failed(__func__, ERR_MC_MISC);
  }
  if (motor_of(a) == 0) return failed(__func__, ERR_MC_AXIS_INACTIVE);
  const bool absolute = a.mode == 1;
  float target = position;
  err = mc_move_table_target(mcp, axis, position, &target);
  const int counts = mc_pos_to_steps(mcp, axis, target);
  // The target must be on the board before the go flag is set, since the flag is what starts the
  // motion towards it. If the target write fails, the flag is not written and the axis stays put.
  if (err == NO_ERROR) err = mc_pmac_put_motor_var_double(mcp, MV_TARGET, motor_of(a), counts);
  if (err == NO_ERROR) err = mc_pmac_put_motor_var_long(mcp, MV_GO, motor_of(a), 1);
  if (err == NO_ERROR) {
    a.moved = 1;
    // Absolute counts replace the last commanded position and relative ones add to it: from 1000,
    // a relative move of 250 gives 1250. An unknown position stays unknown under a relative move,
    // because there is no base to add to.
    if (absolute) {
      a.last_counts = counts;
    } else if (a.last_counts != MC_NO_POSITION) {
      a.last_counts += counts;
    }
  }
  return failed(__func__, err);
}

namespace {

// The stop of a home search (P30 holds 11): the homing motors' home flags are cleared, the
// stopped ones recorded in P22, and once every searching motor is stopped the program's
// search is ended.
err_code_t stop_home_search(mc_info_t* mcp, std::uint16_t axis) {
  std::int32_t searching = 0;
  err_code_t err = mc_pmac_get_general_var_long(mcp, GV_HOMING, &searching);
  std::int32_t stopped = 0;
  if (err != NO_ERROR) return err;
  if (axis == MC_ALL_AXES) {
    for (const mc_axis_t& a : mcp->axis) {
      const int motor = motor_of(a);
      // Motors without a limit switch, and those whose bit is not set in P21, have their home
      // flags left alone.
      if (a.limit_sw == 0 || motor == 0 ||
          (static_cast<std::uint32_t>(searching) & motor_bit(motor)) == 0) {
        continue;
      }
      std::int32_t flags = 0;
      err = mc_pmac_get_motor_var_long(mcp, MV_HOME_FLAGS, motor, &flags);
      if (err == NO_ERROR)
        err = mc_pmac_put_motor_var_long(mcp, MV_HOME_FLAGS, motor, flags & 0xFDFFFF);
      if (err != NO_ERROR) return err;
    }
    // Every searching motor counts as stopped, so the comparison below holds and the search is
    // ended in this same call.
    stopped = searching;
    err = mc_pmac_put_general_var_long(mcp, GV_HOME_STOPPED, stopped);
  } else {
    const mc_axis_t& a = mcp->axis[axis];
    const int motor = motor_of(a);
    if (motor == 0) return ERR_MC_AXIS_INACTIVE;
    // The mask 0xFDFFFF clears bit 17 and keeps the other bits of the low 24, so 0x120000 becomes
    // 0x100000. The flags are read first because the rest of the word must survive the write.
    if (a.limit_sw != 0) {
      std::int32_t flags = 0;
      err = mc_pmac_get_motor_var_long(mcp, MV_HOME_FLAGS, motor, &flags);
      if (err != NO_ERROR) return err;
      // The write's outcome does not hold the stop up.
      mc_pmac_put_motor_var_long(mcp, MV_HOME_FLAGS, motor, flags & 0xFDFFFF);
    }
    // Stopped motors accumulate in P22 over several calls. With motors 1 and 2 searching (3),
    // stopping motor 1 records 1 and the search goes on; stopping motor 2 makes it 3, and the
    // search is ended.
    err = mc_pmac_get_general_var_long(mcp, GV_HOME_STOPPED, &stopped);
    if (err == NO_ERROR) {
      stopped = static_cast<std::int32_t>(static_cast<std::uint32_t>(stopped) | motor_bit(motor));
      err = mc_pmac_put_general_var_long(mcp, GV_HOME_STOPPED, stopped);
    }
  }
  if (err == NO_ERROR && stopped == searching) {
    std::int32_t busy = 0;
    err = mc_pmac_get_action_var_long(mcp, AV_BUSY, &busy);
    // Bit 11 of the busy flags must be cleared before the waited stop action. That action's wait
    // ends only when all flags are 0, so a bit left set would run it into the timeout.
    if (err == NO_ERROR) err = mc_pmac_put_action_var_long(mcp, AV_BUSY, busy & ~0x800);
    if (err == NO_ERROR) err = mc_pmac_put_action_var_long(mcp, AV_IN_PROGRESS, 0);
    if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_STOP_WAITED, 1, 1, kTimeoutMs);
  }
  // This runs whether the search was ended or other motors are still searching, and returns as
  // soon as the program has taken the request.
  if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_STOP, 1, 0, kTimeoutMs);
  return err;
}

}  // namespace

err_code_t mc_stop_pmac(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  int device = 0;
  if (err == NO_ERROR) err = mc_pmac_get_device(mcp, &device);
  if (err != NO_ERROR) return failed(__func__, err);
  std::int32_t cs = 0;
  if (axis < MC_ALL_AXES) {
    err_code_t e = mc_pmac_get_motor_var_long(mcp, MV_CS, motor_of(mcp->axis[axis]), &cs);
    if (e != NO_ERROR) {
      msg_callback(
          "mc_stop_pmac() warning - Failed to get C.S. for axis %c.  Stopping all axes.  "
          "Error: %s\n",
          mcp->axis[axis].label, err_name(e));
      cs = 0;
    }
    // An axis without a coordinate system, or one whose system could not be read, cannot be
    // stopped on its own, so the request widens to all axes. From here on axis itself is changed,
    // and the home-search stop then covers all motors too.
    if (cs == 0) axis = MC_ALL_AXES;
  }
  char command[32];
  // Control-A aborts motion on the whole board. The other form addresses one coordinate system and
  // aborts it, for example &2 A, which stops every motor assigned to that system and not just the
  // requested axis.
  if (axis == MC_ALL_AXES) {
    std::snprintf(command, sizeof command, "\x01");
  } else {
    std::snprintf(command, sizeof command, "&%d A", cs);
  }
  err = mc_pmac_send_command(static_cast<pmac_device_t>(device), command, nullptr, &mcp->mcState);
  std::int32_t in_progress = 0;
  // The abort has already gone out before the program's state is read, so a failure from here on
  // affects the program's bookkeeping and not the sending of the stop.
  if (err == NO_ERROR) err = mc_pmac_get_action_var_long(mcp, AV_IN_PROGRESS, &in_progress);
  if (err == NO_ERROR) {
    if (in_progress != HOME_IN_PROGRESS) {
      err = mc_pmac_run_action(mcp, ACT_STOP, 1, 0, kTimeoutMs);
    } else {
      err = stop_home_search(mcp, axis);
    }
  }
  return failed(__func__, err);
}

// ---- 6. status, errors, positions and configuration ----

namespace {

// Status (variable 59, read again when it answers 0) or error (58) of one axis's motor; the
// preset 255 stands when the value cannot be read.
err_code_t read_axis_word(mc_info_t* mcp, int motor, int variable, std::uint16_t* value) {
  std::int32_t v = 255;
  err_code_t err = mc_pmac_get_motor_var_long(mcp, variable, motor, &v);
  // The second answer is final, even if it is 0 again. The preset is restored first, so a failed
  // second read does not leave the first 0 standing.
  if (err == NO_ERROR && v == 0 && variable == MV_STATUS) {
    v = 255;
    err = mc_pmac_get_motor_var_long(mcp, variable, motor, &v);
  }
  *value = static_cast<std::uint16_t>(v);
  return err;
}

// Shared by the status and error queries. The caller provides one word for a single axis or the
// controller, and MC_MAX_AXES words for all axes. The last argument is what an axis without a
// motor gets in the all-axes answer: 4 for status and 255 for error.
err_code_t read_words(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values, int variable,
                      std::uint16_t all_no_motor) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_CONTROLLER_AXIS) err = ERR_MC_INVALID_AXIS;
  if (err != NO_ERROR) return err;
  if (axis < MC_ALL_AXES) {
    const mc_axis_t& a = mcp->axis[axis];
    // An inactive axis answers 254 and one without a motor 255, both with NO_ERROR, so a caller
    // must look at the value as well as at the return code.
    if (a.active == 0) {
      values[0] = 254;
      return NO_ERROR;
    }
    if (motor_of(a) == 0) {
      values[0] = 255;
      return NO_ERROR;
    }
    return read_axis_word(mcp, motor_of(a), variable, &values[0]);
  }
  if (axis == MC_ALL_AXES) {
    // The words are gathered locally and copied out at the end, so a failure on any axis leaves
    // the caller's array untouched. The controller's error is read as well: its value is not
    // returned, but a failure to read it fails the call.
    std::uint16_t words[MC_MAX_AXES];
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      const mc_axis_t& a = mcp->axis[i];
      words[i] = all_no_motor;
      if (motor_of(a) == 0) continue;
      err = read_axis_word(mcp, motor_of(a), variable, &words[i]);
      if (err != NO_ERROR) return err;
    }
    std::int32_t controller = 255;
    err = mc_pmac_get_general_var_long(mcp, GV_ERROR, &controller);
    if (err == NO_ERROR) std::memcpy(values, words, sizeof words);
    return err;
  }
  std::int32_t controller = 255;
  err = mc_pmac_get_general_var_long(mcp, GV_ERROR, &controller);
  if (err == NO_ERROR) values[0] = static_cast<std::uint16_t>(controller);
  return err;
}

}  // namespace

err_code_t mc_get_status_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  err_code_t err = read_words(mcp, axis, values, MV_STATUS, 4);
  if (err != NO_ERROR) msg_callback("mc_get_status_pmac failed: %s\n", err_name(err));
  return err;
}

err_code_t mc_get_error_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  return failed(__func__, read_words(mcp, axis, values, MV_ERROR, 255));
}

err_code_t mc_get_ipos_pmac(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis > MC_ALL_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR) {
    const int first = axis == MC_ALL_AXES ? 0 : axis;
    const int last = axis == MC_ALL_AXES ? MC_MAX_AXES : axis + 1;
    // The output is filled before the remaining checks, so an inactive or unhomed axis leaves
    // MC_NO_POSITION and not stale data. An invalid axis is refused earlier and writes nothing.
    for (int i = 0; i < last - first; ++i) counts[i] = MC_NO_POSITION;
    if (axis < MC_ALL_AXES && mcp->axis[axis].active == 0) err = ERR_MC_AXIS_INACTIVE;
    // Homing is required only when one axis is asked for. A request for all axes also reads those
    // that have not been homed.
    if (err == NO_ERROR && axis < MC_ALL_AXES && mcp->axis[axis].home_found == 0) {
      err = ERR_MC_NO_HOME;
    }
    // Results are stored from index 0: for axis 3 alone, first is 3 and the count goes to
    // counts[0]. An axis without a motor keeps MC_NO_POSITION, and the first failed read ends the
    // loop.
    for (int i = first; err == NO_ERROR && i < last; ++i) {
      const int motor = motor_of(mcp->axis[i]);
      if (motor == 0) continue;
      double value = kNoReading;
      err = mc_pmac_get_motor_var_double(mcp, MV_POSITION, motor, &value);
      if (err == NO_ERROR) counts[i - first] = counts_of(value);
    }
  }
  if (err != NO_ERROR) msg_callback("mc_get_ipos_pmac() failed: %s\n", err_name(err));
  return err;
}

err_code_t mc_get_revision_pmac(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor) {
  err_code_t err = mc_check(mcp);
  std::int32_t hi = 0;
  std::int32_t lo = 0;
  if (err == NO_ERROR) err = mc_pmac_get_general_var_long(mcp, GV_FW_MAJOR, &hi);
  if (err == NO_ERROR) err = mc_pmac_get_general_var_long(mcp, GV_FW_MINOR, &lo);
  // Both numbers must have been read before either is stored, so the record does not mix two
  // versions. mc_pmac_poll_event() depends on them to choose the key character and to look up a
  // variable.
  if (err == NO_ERROR) {
    mcp->fw_major = static_cast<std::uint16_t>(hi);
    mcp->fw_minor = static_cast<std::uint16_t>(lo);
    if (major != nullptr) *major = mcp->fw_major;
    if (minor != nullptr) *minor = mcp->fw_minor;
    msg_callback("Motion Controller Firmware version: major = %hu\tminor = %hu\n", mcp->fw_major,
                 mcp->fw_minor);
  }
  return failed(__func__, err);
}

// The name is the four texts of four characters joined: 16 characters and the NUL, so the
// caller's buffer holds 17 bytes (the record's configuration name does).
err_code_t mc_get_config_pmac(mc_info_t* mcp, char* name, std::int16_t* first,
                              std::int16_t* second) {
  err_code_t err = mc_check(mcp);
  char joined[17] = {};
  // Each text is read into its own zeroed five-byte buffer and lands at offset 0, 4, 8 or 12. A
  // text shorter than four characters leaves a NUL in the joined name, and the copy to the caller
  // ends there. If any read fails, name is not written.
  for (int i = 0; err == NO_ERROR && i < 4; ++i) {
    char text[5] = {};
    err = mc_pmac_get_config_var_string(mcp, CV_NAME + i, text);
    if (err == NO_ERROR) std::memcpy(joined + 4 * i, text, 4);
  }
  if (err == NO_ERROR && name != nullptr) {
    // At most 16 characters and the NUL, whatever the texts hold.
    std::memcpy(name, joined, std::strlen(joined) + 1);
  }
  if (err == NO_ERROR) {
    std::int32_t v1 = 0;
    std::int32_t v2 = 0;
    mc_pmac_get_config_var_long(mcp, CV_FIRST, &v1);
    if (first != nullptr) *first = static_cast<std::int16_t>(v1);
    err = mc_pmac_get_config_var_long(mcp, CV_SECOND, &v2);
    if (second != nullptr) *second = static_cast<std::int16_t>(v2);
  }
  return failed(__func__, err);
}

err_code_t mc_home_state_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  if (err == NO_ERROR && mcp->axis[axis].active == 0) err = ERR_MC_AXIS_INACTIVE;
  if (err == NO_ERROR) {
    mc_axis_t& a = mcp->axis[axis];
    std::int32_t home = 0;
    // Without a motor the board is not asked and the axis is reported as not homed, with no error.
    if (motor_of(a) != 0)
      err = mc_pmac_get_motor_var_long(mcp, MV_HOME_COMPLETE, motor_of(a), &home);
    // The record's home_found is updated along with the answer. mc_get_ipos_pmac() refuses a
    // single axis while it is 0, so this query is what opens that path after a home search.
    if (err == NO_ERROR) {
      if (state != nullptr) *state = static_cast<std::uint16_t>(home);
      a.home_found = static_cast<std::uint8_t>(home);
    }
  }
  return failed(__func__, err);
}

// ---- 7. function-key label ----

err_code_t mc_pmac_format_fkey_label(const char* label, char** text) {
  // A null label is treated as an empty one and gives 80 blanks, which clears the display.
  std::string_view given = label != nullptr ? label : "";
  // Blanks what would end the quoted display text or reach the board as a command.
  auto printable = [](std::string_view part) {
    std::string s(part);
    for (char& c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || u < 0x20 || u == 0x7F) c = ' ';
    }
    return s;
  };
  std::string display(kDisplayChars, ' ');
  // Exactly 80 characters are taken as both display lines, already laid out: no splitting and no
  // centring, and a newline among them becomes a blank.
  if (given.size() == static_cast<std::size_t>(kDisplayChars)) {
    display = printable(given);
  } else {
    std::string first;
    std::string second;
    // The first newline separates the two lines. Any later one is a control character inside the
    // second line and is blanked.
    const std::size_t newline = given.find('\n');
    if (newline != std::string_view::npos) {
      first = printable(given.substr(0, newline));
      second = printable(given.substr(newline + 1));
    } else {
      first = printable(given);
      // Outer blanks are removed only when the text is too long, since that alone may make it fit
      // one line. A text of nothing but blanks becomes empty.
      if (first.size() > static_cast<std::size_t>(kLineChars)) {
        const std::size_t b = first.find_first_not_of(' ');
        const std::size_t e = first.find_last_not_of(' ');
        first = b == std::string::npos ? std::string() : first.substr(b, e - b + 1);
      }
      if (first.size() > static_cast<std::size_t>(kLineChars)) {
        // Splits at the first blank from the middle onwards, else at the last one before it. For
        // 50 characters with a blank at index 28, the lines get 28 and 21 characters, and the
        // blank itself is dropped.
        const std::size_t middle = first.size() / 2;
        std::size_t cut = first.find(' ', middle);
        if (cut == std::string::npos) cut = first.rfind(' ', middle);
        if (cut != std::string::npos) {
          second = first.substr(cut + 1);
          first.resize(cut);
        }
      }
    }
    // A line that is still too long (one long word, or a long line before the newline) is cut.
    if (first.size() > static_cast<std::size_t>(kLineChars)) first.resize(kLineChars);
    if (second.size() > static_cast<std::size_t>(kLineChars)) second.resize(kLineChars);
    // Centres each line: 11 characters start at (40 - 11) / 2 = 14, leaving 14 blanks before and
    // 15 after. Both lines must be cut to 40 beforehand, because the unsigned subtraction would
    // wrap for a longer one.
    const std::size_t start1 = (kLineChars - first.size()) / 2;
    const std::size_t start2 = (kLineChars - second.size()) / 2;
    display.replace(start1, first.size(), first);
    display.replace(kLineChars + start2, second.size(), second);
  }
  // The caller owns the 81 bytes and releases them with u_free_fn, as mc_fkey_label_pmac() does.
  // If the allocation fails, *text is not set.
  char* copy = static_cast<char*>(u_malloc_fn(kDisplayChars + 1));
  if (copy == nullptr) return ERR_NO_MEM;
  std::memcpy(copy, display.c_str(), kDisplayChars + 1);
  *text = copy;
  return NO_ERROR;
}

err_code_t mc_fkey_label_pmac(mc_info_t* mcp, const char* label) {
  err_code_t err = mc_check(mcp);
  int device = 0;
  if (err == NO_ERROR) err = mc_pmac_get_device(mcp, &device);
  std::uint16_t controller = 255;
  if (err == NO_ERROR) err = mc_get_error_pmac(mcp, MC_CONTROLLER_AXIS, &controller);
  // With the kill switch reported, nothing is sent to the display and the call still counts as
  // successful.
  if (err == NO_ERROR && controller == MC_ERR_KILL_SWITCH) return NO_ERROR;
  char* text = nullptr;
  if (err == NO_ERROR) err = mc_pmac_format_fkey_label(label, &text);
  if (err == NO_ERROR) {
    // The command is a copy of its own, so the formatted text can be freed before sending and is
    // released whatever the send returns.
    const std::string command = std::string("DISPLAY \"") + text + "\"";
    u_free_fn(text);
    err = mc_pmac_send_command(static_cast<pmac_device_t>(device), command.c_str(), nullptr,
                               &mcp->mcState);
  }
  return failed(__func__, err);
}

// ---- 8. events ----

err_code_t mc_pmac_poll_event(mc_info_t* mcp, int* event) {
  *event = 0;
  const double now = now_s();
  // The first poll only sets the time base. g_last_event is still 0 then, which is not a valid
  // code, so a first event is not held back by the debounce.
  if (!g_event_time_taken) {
    g_event_time_taken = true;
    g_last_event_s = now;
  }
  // With this feature, events arrive as single control characters in the board's unsolicited
  // output; otherwise they are read from the event-code variable further down. The debounce
  // applies only to that second path.
  if (mc_supports(MC_FEATURE_STATE, mcp, 0)) {
    int device = 0;
    err_code_t err = mc_pmac_get_device(mcp, &device);
    if (err != NO_ERROR) return err;
    // Zero-filled and one character longer than the limit passed to the read, so the scan below
    // finds a NUL even when the read delivers nothing.
    char output[MC_PMAC_REPLY_CHARS + 1] = {};
    mc_pmac_read_unsolicited(static_cast<pmac_device_t>(device), output, MC_PMAC_REPLY_CHARS);
    const int key_char = mcp->fw_major < 2 ? 2 : 14;
    // The last recognised character decides the event, but state changes from earlier ones remain:
    // 5 followed by 1 reports event 1 and leaves mcState at MC_STATE_ESTOP. Other characters are
    // skipped.
    for (const char* p = output; *p != '\0'; ++p) {
      const int c = static_cast<unsigned char>(*p);
      if (c == 1) {
        *event = 1;
      } else if (c == key_char) {
        *event = 2;
      } else if (c == 3) {
        *event = 3;
        mcp->mcState = MC_STATE_RESET;
      } else if (c == 4) {
        *event = 4;
      } else if (c == 5) {
        *event = 5;
        mcp->mcState = MC_STATE_ESTOP;
      }
    }
    // The lookup with null outputs merely asks whether this firmware has the variable. Where it
    // does not, the poll ends without an acknowledgement and without an error.
    if (mc_pmac_map_interrupt_var(IV_OUTPUT_ACK, nullptr, nullptr, nullptr, mcp->fw_major,
                                  mcp->fw_minor) == NO_ERROR) {
      return mc_pmac_put_interrupt_var_long(mcp, IV_OUTPUT_ACK, 0);
    }
    return NO_ERROR;
  }
  std::int32_t code = 0;
  err_code_t err = mc_pmac_get_interrupt_var_long(mcp, IV_EVENT, &code);
  if (err != NO_ERROR || code < 1 || code > 5) return err;
  // The state is set before the debounce, so a repeated stop or reset code still updates mcState
  // even when the event itself is held back.
  if (code == 5) mcp->mcState = MC_STATE_ESTOP;
  if (code == 3) mcp->mcState = MC_STATE_RESET;
  // Only a repeat of the same code is dropped, and a dropped one does not restart the period. Code
  // 2 at 10.0 s is reported, at 10.3 s dropped and at 10.6 s reported again; code 1 at 10.3 s
  // would pass.
  if (code == g_last_event && now - g_last_event_s < kDebounceS) return NO_ERROR;
  g_last_event = code;
  g_last_event_s = now;
  *event = code;
  return NO_ERROR;
}

err_code_t mc_get_event_pmac(mc_info_t* mcp, int* event, int* key) {
  *event = 0;
  *key = 0;
  // Taken before the poll, so time spent talking to the board cannot carry a report past the
  // 3-second limit.
  const bool recent = now_s() - mc_pos_report_enable_time.load() < kRecentReportS;
  int code = 0;
  err_code_t err = mc_pmac_poll_event(mcp, &code);
  if (err != NO_ERROR) return err;
  // A report that close after switching reports on still carries the old positions.
  if (code == 1 && recent) code = 0;
  *event = code;
  if (code == 1) {
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mc_axis_t& a = mcp->axis[i];
      // FLT_MAX marks an axis with no position to report, either because it has no motor or
      // because its reading is unusable. A failed read ends the loop with *event already 1 and the
      // remaining axes keeping their earlier positions.
      if (motor_of(a) == 0) {
        a.reported_pos = FLT_MAX;
        continue;
      }
      double value = kNoReading;
      err = mc_pmac_get_motor_var_double(mcp, MV_POSITION, motor_of(a), &value);
      if (err != NO_ERROR) return err;
      const std::int32_t counts = counts_of(value);
      a.reported_pos = counts == MC_NO_POSITION
                           ? FLT_MAX
                           : mc_steps_to_pos(mcp, static_cast<std::uint16_t>(i), counts);
    }
  } else if (code == 2) {
    std::int32_t value = 0;
    err = mc_pmac_get_interrupt_var_long(mcp, IV_KEY, &value);
    // Valid keys are 1 to 6. Anything else is treated as a bad reception, and *key stays 0.
    if (err == NO_ERROR && (value < 1 || value > 6)) err = ERR_MC_RECV_FAILED;
    if (err == NO_ERROR) *key = value;
  }
  return err;
}

int mc_poll_events_pmac(mc_info_t* mcp) {
  int event = 0;
  // The event code is dropped. What remains of the poll is its effect on mcState and on the
  // debounce marks.
  return mc_pmac_poll_event(mcp, &event);
}

// ---- 9. vector motion, delayed motion and the empty slots ----

err_code_t mc_get_vect_motion_pmac(mc_info_t* mcp, std::uint8_t* on) {
  std::int32_t value = 0;
  err_code_t err = mc_pmac_get_general_var_long(mcp, GV_VECTOR, &value);
  if (err == NO_ERROR && on != nullptr) *on = value != 0 ? 1 : 0;
  return failed(__func__, err);
}

err_code_t mc_vect_motion_pmac(mc_info_t* mcp, int on) {
  std::uint8_t current = 0;
  err_code_t err = mc_get_vect_motion_pmac(mcp, &current);
  // The action runs only when the state really changes, so repeating a setting costs one read. P29
  // has to be written first, because the action that follows takes no value of its own.
  if (err == NO_ERROR && static_cast<std::uint8_t>(on & 0xFF) != current) {
    err = mc_pmac_put_general_var_long(mcp, GV_VECTOR, on != 0 ? 1 : 0);
    if (err == NO_ERROR) err = mc_pmac_run_action(mcp, ACT_VECTOR, 1, 1, kTimeoutMs);
  }
  return failed(__func__, err);
}

err_code_t mc_delay_motion_pmac(mc_info_t* mcp, int on) {
  err_code_t err = mc_pmac_put_general_var_long(mcp, GV_DELAY, on != 0 ? 1 : 0);
  // The program takes a moment to start what it held back.
  if (err == NO_ERROR && on == 0) u_sleep(100);
  return failed(__func__, err);
}

err_code_t mc_get_delay_motion_pmac(mc_info_t* mcp, std::uint8_t* on) {
  std::int32_t value = 0;
  err_code_t err = mc_pmac_get_general_var_long(mcp, GV_DELAY, &value);
  if (err == NO_ERROR && on != nullptr) *on = value != 0 ? 1 : 0;
  return failed(__func__, err);
}

err_code_t mc_cancel_delayed_motion_pmac(mc_info_t* mcp) {
  err_code_t err = mcp != nullptr ? NO_ERROR : ERR_MC_NOT_AVAIL;
  // The go flags are cleared before the delay is lifted. In the other order, lifting it would
  // start the very moves that are to be cancelled. If clearing a flag fails, the delay is left on.
  for (int i = 0; err == NO_ERROR && i < MC_MAX_AXES; ++i) {
    const int motor = motor_of(mcp->axis[i]);
    if (motor != 0) err = mc_pmac_put_motor_var_long(mcp, MV_GO, motor, 0);
  }
  if (err == NO_ERROR) err = mc_pmac_put_general_var_long(mcp, GV_DELAY, 0);
  return failed(__func__, err);
}

namespace {

err_code_t check_record_and_axis(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  return err;
}

// The board has no external closed loop: every query answers false.
err_code_t answer_false(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* flag) {
  // An inactive axis also gets the answer; only a bad record or an axis out of range is an error,
  // and then *flag is not written.
  err_code_t err = check_record_and_axis(mcp, axis);
  if (err == NO_ERROR && flag != nullptr) *flag = 0;
  return err;
}

}  // namespace

int mc_get_controller_type_pmac() { return 2; }
int mc_get_num_axes_pmac() { return 8; }

err_code_t mc_get_supports_external_closed_loop_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* flag) {
  return answer_false(mcp, axis, flag);
}
err_code_t mc_get_external_closed_loop_enabled_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag) {
  return answer_false(mcp, axis, flag);
}
err_code_t mc_get_external_closed_loop_amp_fault_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                      std::uint8_t* fault) {
  return answer_false(mcp, axis, fault);
}
err_code_t mc_set_external_closed_loop_enabled_pmac(mc_info_t* mcp, std::uint16_t axis, int) {
  // The requested state is ignored: switching the loop on returns NO_ERROR for a valid axis, but
  // the enabled query goes on answering 0.
  return check_record_and_axis(mcp, axis);
}

// Does nothing and does not look at the record, so even a null one returns NO_ERROR.
err_code_t mc_set_align_view_indicator_pmac(mc_info_t*, int) { return NO_ERROR; }
