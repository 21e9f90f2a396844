// BREL serial controller family: the controller operations of the dispatch table.
//   1. shared checks, the failure line, command exchanges and reply numbers
//   2. rates, mode and function keys
//   3. joystick and position reports
//   4. moves and stops
//   5. status, errors and positions
//   6. queries and home state
//   7. homing
//   8. events
//   9. closed loop
#include "motion/backends/brel.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "calibration/predicates.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/backends/brel_link.h"
#include "motion/mc_ccl.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "motion/mc_zeros.h"
#include "platform/plat_serial.h"

// One timestamp shared by every controller record: mc_enable_pos_report_brel writes it after a
// successful PE, and mc_get_event_brel drops RP lines read within 3 seconds of it. Being atomic,
// it can be written and read from different threads without a data race.
std::atomic<double> mc_pos_report_enable_time{0.0};

int mc_get_controller_type_brel() { return 1; }
int mc_get_num_axes_brel() { return 6; }

// ---- 1. shared checks, the failure line, command exchanges and reply numbers ----

namespace {

// Doubles as the number of axes and as the axis argument that means "all" in the commands, so a
// single axis is a number strictly below it.
constexpr std::uint16_t kBrelAxes = 6;
// The character '?' is 0x3F, so bits 0 to 5 are set. That is the same mask set_mask_bit would
// build by switching on the six axes one at a time.
constexpr char kAllJoysticks = '?';  // axes 0 to 5

// Logs and hands the same code back, so a caller can write "return fail(...)". Failures of
// mc_check are returned without passing through here.
err_code_t fail(const char* name, err_code_t err) {
  msg_callback("%s() failed - %s\n", name, err_name(err));
  return err;
}

// Axis arguments 0 to 5 and all axes (6, or 8 read as 6); anything else is no axis.
bool axis_or_all(std::uint16_t* axis) {
  // The argument is rewritten in place, so callers compare with kBrelAxes afterwards and never
  // with MC_ALL_AXES. 8 becomes 6 and passes, 3 passes unchanged, 7 is refused.
  if (*axis == MC_ALL_AXES) *axis = kBrelAxes;
  return *axis <= kBrelAxes;
}

std::uint16_t u16(int i) { return static_cast<std::uint16_t>(i); }

// Builds one command text into text (MC_BREL_BUF_SIZE bytes); ERR_INVALID_PARAM when it would
// not fit with the checksum character and LF behind it.
QS_PRINTF(2, 0) err_code_t vformat(char* text, const char* format, std::va_list args) {
  // vsnprintf returns the length the whole text needed, not what it stored, so a cut text shows up
  // as n above the limit. The buffer is then emptied so that no half command is left in it.
  const int n = std::vsnprintf(text, MC_BREL_BUF_SIZE, format, args);
  if (n < 0 || static_cast<std::size_t>(n) > MC_BREL_MAX_TEXT) {
    text[0] = '\0';
    return ERR_INVALID_PARAM;
  }
  return NO_ERROR;
}

// Builds one command text and sends it; the controller's state lines land in the record.
QS_PRINTF(2, 3) err_code_t command(mc_info_t* mcp, const char* format, ...) {
  char text[MC_BREL_BUF_SIZE];
  std::va_list args;
  va_start(args, format);
  const err_code_t err = vformat(text, format, args);
  // va_end comes before the error test so that both ways out of the function have released the
  // argument list.
  va_end(args);
  if (err != NO_ERROR) return err;
  return mc_brel_send(mcp, text, &mcp->mcState);
}

// After a query's command (its result first): the reply line carrying `code` into line.
err_code_t ask(err_code_t sent, mc_info_t* mcp, char* line, const char* code) {
  // The command() call is an argument of ask(), so it has already run when this line is reached.
  // If the send failed there is no reply to wait for, and its error is returned at once.
  if (sent != NO_ERROR) return sent;
  char expect[3] = {code[0], code[1], '\0'};
  int length = -1;
  return mc_brel_recv(mcp, line, &length, MC_BREL_RECV_REPLY, expect, &mcp->mcState);
}

// The words of a reply line behind its code, the checksum character left out.
struct reply_words_t {
  // A view into the caller's line, not a copy: the line buffer must stay alive and unchanged while
  // words are being read.
  std::string_view rest;
  explicit reply_words_t(const char* line) {
    std::string_view all(line);
    // The checksum character follows the last word directly and could be a digit. With "GC 2 5"
    // and a checksum of '7', leaving it in would make the second number 57 instead of 5.
    if (!all.empty()) all.remove_suffix(1);  // the checksum character
    rest = all.size() > 2 ? all.substr(2) : std::string_view{};
  }
  // The next blank-separated word; empty at the end.
  std::string_view next() {
    std::size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) {
      rest = {};
      return {};
    }
    rest.remove_prefix(b);
    std::size_t e = rest.find(' ');
    // When no blank follows, e is npos and substr takes everything to the end, so the last word
    // needs no trailing blank.
    std::string_view w = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return w;
  }
  // The next word as a number of T; false (value untouched) when missing or not a number.
  template <typename T>
  bool number(T* value) {
    // The word is consumed even when it turns out not to be a number, so a failed call cannot be
    // repeated on the same word.
    std::string_view w = next();
    if (w.empty()) return false;
    T v{};
    // from_chars reports values that do not fit T, and the end test refuses words with trailing
    // characters. For a 16-bit unsigned T, "12" is accepted, while "12x", "-1" and "70000" all
    // fail.
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc{} || end != w.data() + w.size()) return false;
    *value = v;
    return true;
  }
};

// Reads up to `count` numbers of a reply into out; the ones missing keep their values.
template <typename T>
int numbers(const char* line, T* out, int count) {
  // Reading stops at the first missing or malformed word, so out[i] always belongs to word i. For
  // "RS 1 x 3" the result is 1 and only out[0] is written. Callers preset the array to the value
  // that should stand for a missing word.
  reply_words_t words(line);
  int got = 0;
  while (got < count && words.number(&out[got])) ++got;
  return got;
}

// The pair "axis value" of GC, HS and FH replies; 290 when either is missing.
err_code_t axis_pair(const char* line, std::uint16_t* axis, std::uint16_t* value) {
  std::uint16_t v[2] = {};
  // The two numbers are copied out only when both were read, so a short reply leaves the caller's
  // variables alone.
  if (numbers(line, v, 2) != 2) return ERR_MC_RECV_FAILED;
  *axis = v[0];
  *value = v[1];
  return NO_ERROR;
}

// The amplifier check of a closed-loop axis before it moves: the check's failure, or 256 on a
// fault.
err_code_t amplifier_ok(mc_info_t* mcp, std::uint16_t axis) {
  // An axis without closed-loop support has no amplifier to ask about and passes without any
  // exchange.
  if (mcp->axis[axis].can_closed_loop == 0) return NO_ERROR;
  std::uint8_t ok = 0;
  if (err_code_t err = mc_ccl_check_amplifier(mcp, axis, 0, &ok); err != NO_ERROR) return err;
  return ok != 0 ? NO_ERROR : ERR_MC_CAN_AMPLIFIER_FAULT;
}

// A command of the form "XX axis value " for one axis or all, after mc_check and the checks of
// axis and value; `update` runs on success with the mapped axis.
template <typename F>
err_code_t axis_value_command(mc_info_t* mcp, const char* name, const char* code,
                              std::uint16_t axis, unsigned value, unsigned lo, unsigned hi,
                              F update) {
  // The order matters: the record is checked before it is used, and axis and value are checked
  // before anything is sent. The update runs last, so a failed send leaves the record with the
  // values it had.
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return fail(name, ERR_MC_INVALID_AXIS);
  if (value < lo || value > hi) return fail(name, ERR_PARAM_OUT_OF_RANGE);
  if (err_code_t err = command(mcp, "%2s %hu %hu ", code, axis, u16(static_cast<int>(value)));
      err != NO_ERROR) {
    return fail(name, err);
  }
  update(axis);
  return NO_ERROR;
}

}  // namespace

// ---- 2. rates, mode and function keys ----

err_code_t mc_set_accel_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel) {
  return axis_value_command(mcp, "mc_set_accel_brel", "AA", axis, accel, 1, 32767,
                            [&](std::uint16_t a) {
                              // With all axes addressed, the acceleration is stored for each of
                              // the six, active or not. mc_set_velocity_brel and mc_set_mode_brel
                              // differ here and store only into active axes. The upper limit of
                              // 32767 is the largest value the signed 16-bit field can hold.
                              for (int i = 0; i < kBrelAxes; ++i) {
                                if (a == kBrelAxes || a == i) {
                                  mcp->axis[i].accel = static_cast<std::int16_t>(accel);
                                }
                              }
                            });
}

err_code_t mc_set_velocity_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate) {
  return axis_value_command(mcp, "mc_set_velocity_brel", "AR", axis, rate, 1, 0x3FFF,
                            [&](std::uint16_t a) {
                              for (int i = 0; i < kBrelAxes; ++i) {
                                mc_axis_t& x = mcp->axis[i];
                                // A single axis is updated even if it is inactive; the active test
                                // applies only when the command went to all axes.
                                if (a == i || (a == kBrelAxes && x.active != 0)) {
                                  x.velocity = static_cast<std::int16_t>(rate);
                                }
                              }
                            });
}

err_code_t mc_set_ss_vel_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate) {
  // The record has no copy of this rate to keep up to date here, so the update step is empty.
  return axis_value_command(mcp, "mc_set_ss_vel_brel", "AS", axis, rate, 1, 5000,
                            [](std::uint16_t) {});
}

err_code_t mc_set_mode_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode) {
  constexpr const char* kName = "mc_set_mode_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  std::uint16_t a = axis;
  if (!axis_or_all(&a)) return fail(kName, ERR_MC_INVALID_AXIS);
  if (mode > 1) return fail(kName, ERR_PARAM_OUT_OF_RANGE);
  // A single axis already in the wanted mode costs no command. For all axes the command is always
  // sent, since the six recorded modes may differ. This relies on the record matching the
  // controller, so the mode should be changed through this function.
  if (a < kBrelAxes && mcp->axis[a].mode == mode) return NO_ERROR;
  return axis_value_command(mcp, kName, "MM", a, mode, 0, 1, [&](std::uint16_t m) {
    for (int i = 0; i < kBrelAxes; ++i) {
      mc_axis_t& x = mcp->axis[i];
      if (m == i || (m == kBrelAxes && x.active != 0)) x.mode = mode;
    }
  });
}

namespace {
// Shared by the commands that carry no arguments: record check, send, and a failure line under the
// caller's name.
err_code_t plain_command(mc_info_t* mcp, const char* name, const char* code) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (err_code_t err = command(mcp, "%2s ", code); err != NO_ERROR) return fail(name, err);
  return NO_ERROR;
}
}  // namespace

err_code_t mc_enable_fkey_brel(mc_info_t* mcp) {
  return plain_command(mcp, "mc_enable_fkey_brel", "FE");
}

err_code_t mc_disable_fkey_brel(mc_info_t* mcp) {
  return plain_command(mcp, "mc_disable_fkey_brel", "FD");
}

err_code_t mc_fkey_label_brel(mc_info_t* mcp, const char* label) {
  constexpr const char* kName = "mc_fkey_label_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // A control character (a CR or LF above all) would end the frame inside the label, and the
  // text must fit its buffer with the checksum and LF behind it.
  if (label == nullptr) return fail(kName, ERR_INVALID_PARAM);
  const std::string_view text(label);
  for (char c : text) {
    if (std::iscntrl(static_cast<unsigned char>(c)) != 0) return fail(kName, ERR_INVALID_PARAM);
  }
  // The width in %4s pads but does not cut: "AB" goes out as two blanks and "AB", and a
  // six-character label is sent whole. Only the buffer limit in vformat bounds the length, and
  // exceeding it gives ERR_INVALID_PARAM.
  if (err_code_t err = command(mcp, "%2s %4s ", "FK", label); err != NO_ERROR) {
    return fail(kName, err);
  }
  return NO_ERROR;
}

// ---- 3. joystick and position reports ----

namespace {

// After a joystick switch: whether every active axis asked reports the joystick status (6) as
// wanted. A failed status read is a failed check.
bool joystick_status_is(mc_info_t* mcp, std::uint16_t axis, bool on) {
  // A status read of all axes writes eight entries, two more than the controller has axes, so an
  // array of kBrelAxes would be too small.
  std::uint16_t values[MC_MAX_AXES] = {};
  if (mc_get_status_brel(mcp, axis == kBrelAxes ? MC_ALL_AXES : axis, values) != NO_ERROR) {
    return false;
  }
  for (int i = 0; i < kBrelAxes; ++i) {
    if (axis != kBrelAxes && axis != i) continue;
    // Inactive axes are passed over, because their status says nothing about the joystick. Asking
    // about a single inactive axis therefore returns true.
    if (mcp->axis[i].active == 0) continue;
    // An all-axes read puts axis i at index i, while a single-axis read puts its one value at
    // index 0.
    const std::uint16_t v = values[axis == kBrelAxes ? i : 0];
    if ((v == 6) != on) return false;
  }
  return true;
}

void set_mask_bit(mc_info_t* mcp, std::uint16_t axis, bool on) {
  // Axis 2 gives bit 4: switching it off in a mask of 0x3F leaves 0x3B, and switching it on again
  // restores 0x3F. The caller must have checked that axis is a single axis, not 6.
  const auto bit = static_cast<char>(1 << axis);
  mcp->joystick_mask =
      static_cast<char>(on ? (mcp->joystick_mask | bit) : (mcp->joystick_mask & ~bit));
}

}  // namespace

err_code_t mc_enable_joy_brel(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_enable_joy";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return fail(kName, ERR_MC_INVALID_AXIS);
  // The record says the joystick is already on, so no command is sent. The mask bit is still set,
  // because the mask is kept separately from joy_on and may not agree with it.
  if (axis < kBrelAxes && mcp->axis[axis].joy_on != 0) {
    set_mask_bit(mcp, axis, true);
    return NO_ERROR;
  }
  if (err_code_t err = command(mcp, "%2s %hu ", "JE", axis); err != NO_ERROR) {
    return fail(kName, err);
  }
  // The record is changed only after this check, so joy_on and the mask stay as they were when the
  // controller does not confirm the switch.
  if (mc_supports(MC_FEATURE_JOY_VERIFY, mcp, 0) && !joystick_status_is(mcp, axis, true)) {
    return fail(kName, ERR_MC_JOYSTICK_ENABLE);
  }
  if (axis == kBrelAxes) {
    for (int i = 0; i < kBrelAxes; ++i) {
      mcp->axis[i].joy_on = 1;
      // Hand movement makes the last commanded target meaningless. Once it is MC_NO_POSITION,
      // mc_move_brel leaves it unknown through relative moves until a move in mode 1 sets it
      // again.
      mcp->axis[i].last_counts = MC_NO_POSITION;
    }
    mcp->joystick_mask = kAllJoysticks;
  } else {
    mcp->axis[axis].joy_on = 1;
    mcp->axis[axis].last_counts = MC_NO_POSITION;
    set_mask_bit(mcp, axis, true);
  }
  return NO_ERROR;
}

err_code_t mc_disable_joy_brel(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_disable_joy";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return fail(kName, ERR_MC_INVALID_AXIS);
  // Mirror of the shortcut in mc_enable_joy_brel: no command is sent, only the mask is brought
  // into line with joy_on.
  if (axis < kBrelAxes && mcp->axis[axis].joy_on == 0) {
    set_mask_bit(mcp, axis, false);
    return NO_ERROR;
  }
  if (err_code_t err = command(mcp, "%2s %hu ", "JD", axis); err != NO_ERROR) {
    return fail(kName, err);
  }
  // Gives the controller 50 ms to act on JD before its status is read. Unlike enabling, the check
  // that follows does not depend on a feature flag.
  u_sleep(50);
  if (!joystick_status_is(mcp, axis, false)) return fail(kName, ERR_MC_JOYSTICK_ENABLE);
  if (axis == kBrelAxes) {
    for (int i = 0; i < kBrelAxes; ++i) mcp->axis[i].joy_on = 0;
    mcp->joystick_mask = 0;
  } else {
    mcp->axis[axis].joy_on = 0;
    set_mask_bit(mcp, axis, false);
  }
  return NO_ERROR;
}

err_code_t mc_queue_joystick_brel(mc_info_t* mcp, std::uint16_t axis, int operation) {
  constexpr const char* kName = "mc_queue_joystick_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(kName, ERR_MC_INVALID_AXIS);
  // Operations 0 and 1 act immediately through the ordinary enable and disable functions, so their
  // errors come back from this call and not from a later execute step.
  switch (operation) {
    case 0:
      return mc_enable_joy_brel(mcp, axis);
    case 1:
      return mc_disable_joy_brel(mcp, axis);
    case 2:
    case 3:  // the controller switches at once: nothing is queued to execute or clear
      return NO_ERROR;
    default:
      return fail(kName, ERR_PARAM_OUT_OF_RANGE);
  }
}

err_code_t mc_enable_pos_report_brel(mc_info_t* mcp) {
  constexpr const char* kName = "mc_enable_pos_report_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // Reports already on: nothing is sent and the enable time is not renewed, so the 3-second quiet
  // period in mc_get_event_brel does not start again.
  if (mcp->pos_report_state == 1) return NO_ERROR;
  if (!mc_supports(MC_FEATURE_POS_REPORT, mcp, 0)) return fail(kName, ERR_NOT_IMPLEMENTED);
  if (err_code_t err = command(mcp, "%2s ", "PE"); err != NO_ERROR) return fail(kName, err);
  // Taken after PE has gone out, so the quiet period for RP lines counts from the moment reports
  // were really requested.
  mc_pos_report_enable_time = u_seconds_now();
  mcp->pos_report_state = 1;
  dev_set_event_state(static_cast<std::intptr_t>(mcp->handle), 1);
  return NO_ERROR;
}

err_code_t mc_disable_pos_report_brel(mc_info_t* mcp) {
  constexpr const char* kName = "mc_disable_pos_report_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  // PD is sent even if the record says reports are off, so this call can also bring a controller
  // into line with the record.
  if (err_code_t err = command(mcp, "%2s ", "PD"); err != NO_ERROR) return fail(kName, err);
  mcp->pos_report_state = 0;
  dev_set_event_state(static_cast<std::intptr_t>(mcp->handle), 0);
  return NO_ERROR;
}

err_code_t mc_axis_pos_report_brel(mc_info_t* mcp, std::uint16_t axis, int on) {
  constexpr const char* kName = "mc_axis_pos_report_brel";
  // A controller without this feature gets success and no command, whereas
  // mc_enable_pos_report_brel answers ERR_NOT_IMPLEMENTED when its own feature is missing.
  if (!mc_supports(MC_FEATURE_AXIS_POS_REPORT, mcp, 0)) return NO_ERROR;
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return fail(kName, ERR_MC_INVALID_AXIS);
  const auto flag = static_cast<std::uint8_t>(on & 0xFF);
  if (err_code_t err = command(mcp, "%2s %hu %hu ", "AP", axis, u16(flag)); err != NO_ERROR) {
    return fail(kName, err);
  }
  if (axis == kBrelAxes) {
    // The record has room for more axes than this controller drives; entries from 6 upward are
    // cleared in the same pass.
    for (int i = 0; i < MC_MAX_AXES; ++i) mcp->axis[i].pos_report_on = i < kBrelAxes ? flag : 0;
  } else {
    mcp->axis[axis].pos_report_on = flag;
  }
  return NO_ERROR;
}

// ---- 4. moves and stops ----

err_code_t mc_move_brel(mc_info_t* mcp, std::uint16_t axis, float position) {
  constexpr const char* kName = "mc_move_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  // A move is refused while the joystick has the axis. Callers have to disable the joystick first,
  // as mc_find_home_brel does before its own motion.
  if (a.joy_on != 0) {
    msg_callback("mc_move_brel failed: joy_on\n");
    return fail(kName, ERR_MC_MISC);
  }
  if (err_code_t err = amplifier_ok(mcp, axis); err != NO_ERROR) return fail(kName, err);
  float value = position;
  // The conversion to steps uses the target that comes back from the table lookup, not the
  // caller's position. Presetting value to position keeps it defined if the lookup leaves it
  // alone.
  if (err_code_t err = mc_move_table_target(mcp, axis, position, &value); err != NO_ERROR) {
    return fail(kName, err);
  }
  const int counts = mc_pos_to_steps(mcp, axis, value);
  if (err_code_t err = command(mcp, "%2s %hu %d", "MV", axis, counts); err != NO_ERROR) {
    return fail(kName, err);
  }
  a.moved = 1;
  // Mode 1 takes counts as the target itself; otherwise counts is a distance added to the last
  // target. With last_counts at 1000 and a move of -250, mode 1 records -250 and the other mode
  // records 750. A distance from an unknown target stays unknown.
  if (a.mode == 1) {
    a.last_counts = counts;
  } else if (a.last_counts != MC_NO_POSITION) {
    // A sum beyond 32 bits is no position the record can hold.
    const std::int64_t sum = std::int64_t{a.last_counts} + counts;
    a.last_counts = sum < std::numeric_limits<std::int32_t>::min() ||
                            sum > std::numeric_limits<std::int32_t>::max()
                        ? MC_NO_POSITION
                        : static_cast<std::int32_t>(sum);
  }
  return NO_ERROR;
}

// Sends ST and returns without waiting for the axis to come to rest. The homing code sleeps 250 ms
// after calling it for that reason.
err_code_t mc_stop_brel(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_stop_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return fail(kName, ERR_MC_INVALID_AXIS);
  if (err_code_t err = command(mcp, "%2s %hu ", "ST", axis); err != NO_ERROR) {
    return fail(kName, err);
  }
  return NO_ERROR;
}

// ---- 5. status, errors and positions ----

namespace {

// Status and error: axis 0..5 one value, 6 all (eight outputs), 7 the controller.
err_code_t read_axis_values(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values,
                            bool status) {
  // Both symbolic axis numbers are mapped to the small numbers used below before the range test,
  // so anything still above 7 is an error.
  if (axis == MC_ALL_AXES) axis = kBrelAxes;
  if (axis == MC_CONTROLLER_AXIS) axis = 7;
  const std::uint16_t preset = status ? 255 : 0;
  if (axis > 7) {
    if (status) msg_callback("mc_get_status_brel failed: %s\n", err_name(ERR_MC_INVALID_AXIS));
    else fail("mc_get_error_brel", ERR_MC_INVALID_AXIS);
    return ERR_MC_INVALID_AXIS;
  }
  // An inactive axis is not an error of the call: the function returns NO_ERROR without any
  // exchange and puts ERR_MC_AXIS_INACTIVE into the value. Callers must look at the value as well
  // as at the return code.
  if (axis < kBrelAxes && mcp->axis[axis].active == 0) {
    values[0] = ERR_MC_AXIS_INACTIVE;
    return NO_ERROR;
  }
  const bool all = axis == kBrelAxes;
  for (int i = 0; i < (all ? kBrelAxes : 1); ++i) values[i] = preset;

  char line[MC_BREL_BUF_SIZE] = {};
  err_code_t err = NO_ERROR;
  // Status is read up to five times, since move and homing loops depend on it; errors are asked
  // for once.
  const int attempts = status ? 5 : 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      msg_callback("mc_get_status_brel retry\n");
      // The pause before a retry comes from the record's settle_ms, so it can differ between
      // controllers.
      u_sleep(mcp->settle_ms);
    }
    if (status) {
      err = command(mcp, "%2s ", "RS");
      if (err != NO_ERROR) {
        msg_callback("mc_get_status_brel: send error %d\n", static_cast<int>(err));
        // err keeps the failure across the continue. If the fifth attempt fails too, the loop ends
        // with it set and the caller gets ERR_MC_CANT_GET_STATUS, whatever the underlying cause
        // was.
        continue;
      }
      int length = -1;
      char code[3] = "RS";
      err = mc_brel_recv(mcp, line, &length, MC_BREL_RECV_REPLY, code, &mcp->mcState);
      if (err != NO_ERROR) {
        msg_callback("mc_get_status_brel: recv error %d\n", static_cast<int>(err));
        continue;
      }
    } else {
      err = ask(command(mcp, "%2s ", "RE"), mcp, line, "RE");
    }
    if (err == NO_ERROR) break;
  }
  if (err != NO_ERROR) {
    if (status) {
      msg_callback("mc_get_status_brel failed: %s\n", err_name(ERR_MC_CANT_GET_STATUS));
      return ERR_MC_CANT_GET_STATUS;
    }
    return fail("mc_get_error_brel", err);
  }
  // The reply carries seven words: axes 0 to 5, then the controller itself. A short reply is still
  // a success, with the missing entries keeping 255 for status or 0 for errors.
  std::uint16_t parsed[7] = {preset, preset, preset, preset, preset, preset, preset};
  numbers(line, parsed, 7);
  if (all) {
    for (int i = 0; i < kBrelAxes; ++i) values[i] = parsed[i];
    // Entries 6 and 7 have no axis behind them and get fixed values, so callers that walk eight
    // entries find something defined.
    values[6] = values[7] = status ? 4 : 255;
  } else {
    // The controller is asked for as 7 but its word is the seventh, at index 6; axis 2 is simply
    // index 2.
    values[0] = parsed[axis == 7 ? 6 : axis];
  }
  return NO_ERROR;
}

}  // namespace

err_code_t mc_get_status_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  return read_axis_values(mcp, axis, values, true);
}

err_code_t mc_get_error_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  return read_axis_values(mcp, axis, values, false);
}

err_code_t mc_get_ipos_brel(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts) {
  auto failed = [](err_code_t err) {
    msg_callback("mc_get_ipos_brel() failed: %s\n", err_name(err));
    return err;
  };
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (!axis_or_all(&axis)) return failed(ERR_MC_INVALID_AXIS);
  const bool all = axis == kBrelAxes;
  // For all axes the caller's array must hold MC_MAX_AXES entries, although only the first six can
  // receive a position. The preset stands in any entry the reply does not fill, and also when a
  // later step fails.
  for (int i = 0; i < (all ? MC_MAX_AXES : 1); ++i) counts[i] = MC_NO_POSITION;
  if (!all) {
    // Only a single-axis request insists on an active, homed axis. The all-axes form skips both
    // tests and returns whatever the controller reports.
    if (mcp->axis[axis].active == 0) return failed(ERR_MC_AXIS_INACTIVE);
    if (mcp->axis[axis].home_found == 0) return failed(ERR_MC_NO_HOME);
  }
  char line[MC_BREL_BUF_SIZE] = {};
  if (err_code_t err = ask(command(mcp, "%2s ", "RP"), mcp, line, "RP"); err != NO_ERROR) {
    return failed(err);
  }
  std::int32_t parsed[kBrelAxes] = {MC_NO_POSITION, MC_NO_POSITION, MC_NO_POSITION,
                                    MC_NO_POSITION, MC_NO_POSITION, MC_NO_POSITION};
  // The result count is ignored on purpose of the presets: a missing word leaves MC_NO_POSITION
  // for that axis while the call succeeds, so callers must test the value.
  numbers(line, parsed, kBrelAxes);
  if (all) {
    for (int i = 0; i < kBrelAxes; ++i) counts[i] = parsed[i];
  } else {
    counts[0] = parsed[axis];
  }
  return NO_ERROR;
}

// ---- 6. queries and home state ----

err_code_t mc_get_axis_config_brel(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word) {
  constexpr const char* kName = "mc_get_axis_config_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(kName, ERR_MC_INVALID_AXIS);
  char line[MC_BREL_BUF_SIZE] = {};
  if (err_code_t err = ask(command(mcp, "%2s %hu ", "GC", axis), mcp, line, "GC"); err != NO_ERROR) {
    return fail(kName, err);
  }
  std::uint16_t got = 0;
  std::uint16_t value = 0;
  if (err_code_t err = axis_pair(line, &got, &value); err != NO_ERROR) return fail(kName, err);
  // The reply repeats the axis number. A different one means the reply belongs to another request,
  // and its value must not be taken for this axis.
  if (got != axis) return fail(kName, ERR_INVALID_PARAM);
  // The word is read as unsigned and then reinterpreted, so a reply of 65535 arrives as -1.
  if (word != nullptr) *word = static_cast<std::int16_t>(value);
  return NO_ERROR;
}

err_code_t mc_get_revision_brel(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor) {
  constexpr const char* kName = "mc_get_revision_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  char line[MC_BREL_BUF_SIZE] = {};
  if (err_code_t err = ask(command(mcp, "%2s ", "RR"), mcp, line, "RR"); err != NO_ERROR) {
    return fail(kName, err);
  }
  std::uint16_t v[2] = {};
  if (numbers(line, v, 2) != 2) return fail(kName, ERR_MC_RECV_FAILED);
  // The record is updated even if the caller passes null for both outputs. mc_z_home_brel later
  // reads fw_major to choose its homing method, so the revision has to be queried before homing Z.
  mcp->fw_major = v[0];
  mcp->fw_minor = v[1];
  if (major != nullptr) *major = v[0];
  if (minor != nullptr) *minor = v[1];
  msg_callback("Motion Controller Firmware version: major = %hu\tminor = %hu\n", v[0], v[1]);
  return NO_ERROR;
}

err_code_t mc_get_config_brel(mc_info_t* mcp, char* name, std::int16_t* first,
                              std::int16_t* second) {
  constexpr const char* kName = "mc_get_config_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  char line[MC_BREL_BUF_SIZE] = {};
  if (err_code_t err = ask(command(mcp, "%2s ", "RC"), mcp, line, "RC"); err != NO_ERROR) {
    return fail(kName, err);
  }
  reply_words_t words(line);
  // The name comes first and the two numbers after it, and the short-circuit test below reads them
  // in that order. Nothing is written to the caller until all three parts have been accepted.
  const std::string_view word = words.next();
  std::uint16_t v[2] = {};
  // The caller's name holds 15 characters and the NUL.
  if (word.empty() || word.size() > 15 || !words.number(&v[0]) || !words.number(&v[1])) {
    return fail(kName, ERR_MC_RECV_FAILED);
  }
  if (name != nullptr) {
    // string_view::copy does not add a terminator, so the NUL is written separately. The limit of
    // 15 above leaves room for it.
    word.copy(name, word.size());
    name[word.size()] = '\0';
  }
  if (first != nullptr) *first = static_cast<std::int16_t>(v[0]);
  if (second != nullptr) *second = static_cast<std::int16_t>(v[1]);
  return NO_ERROR;
}

err_code_t mc_home_state_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state) {
  constexpr const char* kName = "mc_home_state_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return fail(kName, ERR_MC_AXIS_INACTIVE);
  char line[MC_BREL_BUF_SIZE] = {};
  if (err_code_t err = ask(command(mcp, "%2s %hu ", "HS", axis), mcp, line, "HS"); err != NO_ERROR) {
    return fail(kName, err);
  }
  std::uint16_t got = 0;
  std::uint16_t value = 0;
  if (err_code_t err = axis_pair(line, &got, &value); err != NO_ERROR) return fail(kName, err);
  // A reply for another axis shows that requests and replies are out of step, so the link is
  // flushed before returning instead of letting the next query read a stale line.
  if (got != axis) {
    mc_flush_comm_brel(mcp);
    msg_callback("mc_home_state_brel failed\n");
    return ERR_MC_MISC;
  }
  // On a closed-loop axis the controller's own "home found" is not enough: the closed loop must
  // confirm its home too, otherwise both the record and the caller get 0.
  if (value != 0 && a.can_closed_loop != 0) {
    std::uint8_t ok = 0;
    if (err_code_t err = mc_ccl_get_home_ok(mcp, axis, &ok); err != NO_ERROR) {
      return fail(kName, err);
    }
    if (ok == 0) value = 0;
  }
  a.home_found = static_cast<std::uint8_t>(value != 0 ? value : 0);
  if (state != nullptr) *state = value;
  return NO_ERROR;
}

// ---- 7. homing ----

err_code_t mc_find_home_brel(mc_info_t* mcp, std::uint16_t axis) {
  constexpr const char* kName = "mc_find_home_brel";
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(kName, ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[axis];
  if (a.active == 0) return fail(kName, ERR_MC_AXIS_INACTIVE);

  // Has to be remembered now, because mc_disable_joy_brel clears joy_on.
  const bool joystick_was_on = a.joy_on != 0;
  if (joystick_was_on) {
    if (err_code_t err = mc_disable_joy_brel(mcp, axis); err != NO_ERROR) return err;
  }
  // Every return after the joystick was disabled goes through here, so that it is enabled again
  // whatever the outcome. The result of that enable is dropped in favour of the homing result.
  // ERR_MC_MISC is passed on without a failure line.
  auto finish = [&](err_code_t err) {
    if (joystick_was_on) mc_enable_joy_brel(mcp, axis);
    return err == NO_ERROR || err == ERR_MC_MISC ? err : fail(kName, err);
  };
  // For exits where the search may still be running: the axis is stopped and given 250 ms before
  // finish() hands it back to the joystick.
  auto stop_then = [&](err_code_t err) {
    mc_stop_brel(mcp, axis);
    u_sleep(250);
    return finish(err);
  };

  // FLT_MAX in u means there is no user zero to carry across the homing; the test near the end
  // relies on it.
  float u = FLT_MAX;
  float p = FLT_MAX;
  // The user zero and position must be read before FH, while the old home still holds. With a zero
  // of 2 and a current position of 3, p is 5, and after homing the zero is set to u - p = -3.
  if (a.home_type == 5 && a.home_found != 0 && mc_user_zero_is_set(mcp, axis)) {
    u = mc_get_user_zero(mcp, axis);
    float current = 0.0f;
    if (err_code_t err = mc_get_pos(mcp, axis, &current); err != NO_ERROR) return finish(err);
    p = current + u;
  }

  // Cleared before the search starts, so any failure from here on leaves the axis marked as not
  // homed.
  a.home_found = 0;
  if (err_code_t err = command(mcp, "%2s %hu ", "FH", axis); err != NO_ERROR) {
    return finish(err);
  }
  char line[MC_BREL_BUF_SIZE] = {};
  // The FH reply comes only when the search has ended, so receive timeouts are expected and lead
  // to another poll. The sleeps alone add up to 50 seconds over 100 polls. The abort and poll
  // limits are tested before the reply, so a reply on the hundredth poll still counts as failure.
  for (int poll = 1;; ++poll) {
    int length = -1;
    char code[3] = "FH";
    const err_code_t got =
        mc_brel_recv(mcp, line, &length, MC_BREL_RECV_REPLY, code, &mcp->mcState);
    if (u_wait_check() != NO_ERROR) return stop_then(ERR_TALLSHIP_ABORTED);
    u_sleep(500);
    if (poll >= 100) return stop_then(ERR_MC_CANT_FIND_HOME);
    if (got == ERR_MC_RECV_TIMEOUT) continue;
    if (got != NO_ERROR) return finish(got);
    break;
  }
  std::uint16_t got_axis = 0;
  std::uint16_t found = 0;
  if (err_code_t err = axis_pair(line, &got_axis, &found); err != NO_ERROR) return finish(err);
  if (got_axis != axis) {
    mc_flush_comm_brel(mcp);
    msg_callback("mc_find_home_brel failed\n");
    return finish(ERR_MC_MISC);
  }
  if (found == 0) return finish(ERR_MC_CANT_FIND_HOME);
  a.home_found = 1;
  if (u != FLT_MAX) {
    if (err_code_t err = mc_set_user_zero(mcp, axis, u - p); err != NO_ERROR) return finish(err);
  }
  // The axis tables are dropped only for home type 5; mc_z_home_brel drops those of the Z axis
  // after any successful homing.
  if (a.home_type == 5) mc_free_axis_tables(mcp, axis);
  return finish(NO_ERROR);
}

namespace {

// The Z axis's homing against its limit switch, by system serial number.
struct z_home_row_t {
  // Rows are tried in table order and the first match wins, so if ranges overlapped the order
  // would decide.
  bool (*in_range)(std::uint32_t serial);
  int required_type;     // 0: any
  bool else_find_home;   // a wrong home type homes as find home instead of failing
  // Used only when the axis record has no limit position of its own, that is when home_limit_pos
  // is FLT_MAX.
  double travel;
  // Sign applied to the travel in counts when the ZH target is computed; it does not affect the
  // direction of the move to the limit.
  int direction;
  // Each poll sleeps one second, so this is roughly the longest move allowed, in seconds, plus the
  // time the status reads take.
  int polls;
};

bool serial_in_59_73_71k(std::uint32_t s) {
  return sys_serial_in_59k(s) || sys_serial_in_73k(s) || sys_serial_in_71k(s);
}

constexpr z_home_row_t kZHomeRows[] = {
    {sys_serial_in_50k, 5, false, 56.584576, -1, 120},
    {serial_in_59_73_71k, 5, false, 50.0, +1, 120},
    {sys_serial_in_65k, 1, true, 812.7616, +1, 200},
    {sys_serial_in_680k, 0, false, 150.0, -1, 120},
};

constexpr const char* kZName = "mc_z_home_brel";

err_code_t z_failed(err_code_t err) {
  msg_callback("%s failed: %s\n", kZName, err_name(err));
  return err;
}

// The move against the limit and what follows it, with the stacks pushed.
err_code_t z_limit_home(mc_info_t* mcp, std::uint16_t z, const z_home_row_t& row,
                        std::int32_t target, bool* moved) {
  mc_axis_t& a = mcp->axis[z];
  // The move below gives a distance, which is what counts mean outside mode 1. In mode 1 the same
  // number would be taken as a target.
  if (a.mode == 1) {
    if (err_code_t err = mc_set_mode_brel(mcp, z, 0); err != NO_ERROR) return err;
  }
  // 0xFFFFFF is 16777215 counts. The move is meant to be ended by the limit signal, not by
  // reaching its distance, and the checks below accept nothing else.
  if (err_code_t err = command(mcp, "%2s %hu %d", "MV", z, 0xFFFFFF); err != NO_ERROR) {
    return z_failed(err);
  }
  // Both flags are set as soon as the move is out. The caller uses moved to clear a.moved again,
  // on failure as well as on success.
  a.moved = 1;
  *moved = true;

  // Stops the axis, lets it settle and reports one common error. The branches that call it print
  // the specific reason first where they have one.
  auto failure_step = [&]() {
    mc_stop_brel(mcp, z);
    u_sleep(250);
    return z_failed(ERR_MC_CANT_FIND_Z_HOME);
  };
  std::uint16_t status = 255;
  err_code_t status_err = NO_ERROR;
  int poll = 1;
  // Status 1 keeps the loop going. It ends on any other status, on a failed read, on a user abort,
  // or after row.polls rounds. mc_get_status_brel already retries by itself, so a failed read here
  // is final.
  for (;; ++poll) {
    status_err = mc_get_status_brel(mcp, z, &status);
    if (status_err != NO_ERROR || status != 1) break;
    u_sleep(1000);
    if (u_wait_check() != NO_ERROR) {
      mc_stop_brel(mcp, z);
      u_sleep(250);
      return z_failed(ERR_TALLSHIP_ABORTED);
    }
    if (poll >= row.polls) break;
  }
  if (status_err != NO_ERROR) {
    msg_callback("%s failed: %s\n", kZName, err_name(status_err));
    return failure_step();
  }
  // Still 1 after the loop means the polls ran out while the move had not finished.
  if (status == 1) {
    msg_callback("%s: timeout\n", kZName);
    return failure_step();
  }
  if (status != 3) return failure_step();

  std::uint16_t error = 0;
  if (err_code_t err = mc_get_error_brel(mcp, z, &error); err != NO_ERROR) return z_failed(err);
  // Status 3 alone does not prove that the limit was reached. Only error 18 does, and without it
  // the position must not be used as a reference for ZH.
  if (error != 18) {
    msg_callback("%s: mcErr != MC_ERR_LIMIT_SIGNAL\n", kZName);
    return failure_step();
  }
  char line[MC_BREL_BUF_SIZE] = {};
  // With the axis at its limit, ZH passes the computed count to the controller. Its reply starts
  // with an error number, and only 0 counts as success.
  if (err_code_t err = ask(command(mcp, "%2s %d", "ZH", target), mcp, line, "ZH"); err != NO_ERROR) {
    return z_failed(err);
  }
  std::uint16_t zh_error = 0;
  if (numbers(line, &zh_error, 1) != 1) return z_failed(ERR_MC_RECV_FAILED);
  if (zh_error != 0) {
    msg_callback("%s: mcErr != MC_ERR_NO_ERROR\n", kZName);
    return failure_step();
  }
  return NO_ERROR;
}

}  // namespace

err_code_t mc_z_home_brel(mc_info_t* mcp, std::uint32_t serial_number) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  const std::uint16_t z = mcp->z_axis;
  if (z >= kBrelAxes) return z_failed(ERR_MC_INVALID_AXIS);
  mc_axis_t& a = mcp->axis[z];
  if (a.active == 0) return z_failed(ERR_MC_AXIS_INACTIVE);
  // Checked before any homing path is chosen, so the find-home fallbacks are covered by it as
  // well.
  if (err_code_t err = amplifier_ok(mcp, z); err != NO_ERROR) return z_failed(err);

  // On success: home found, the closed loop's home valid, the tables dropped.
  auto homed = [&](err_code_t err) {
    // Passes the error through unchanged, so it can wrap a return value or be called only for its
    // effects. On failure nothing in the record is touched here.
    if (err == NO_ERROR) {
      a.home_found = 1;
      if (a.can_closed_loop != 0) mc_ccl_set_home_ok(mcp, z, 1);
      mc_free_axis_tables(mcp, z);
    }
    return err;
  };
  // Firmware with a major number below 2 does not get the limit procedure and homes as an ordinary
  // axis.
  if (mcp->fw_major < 2) return homed(mc_find_home_brel(mcp, z));

  const z_home_row_t* row = nullptr;
  for (const z_home_row_t& r : kZHomeRows) {
    if (r.in_range(serial_number)) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return homed(mc_find_home_brel(mcp, z));
  // A wrong home type is treated per row: the 65k row falls back to find home, while the others
  // that require a type fail with ERR_MC_INVALID_CONFIG before anything moves.
  if (row->required_type != 0 && a.home_type != row->required_type) {
    if (row->else_find_home) return homed(mc_find_home_brel(mcp, z));
    return z_failed(ERR_MC_INVALID_CONFIG);
  }

  // The limit's count, in double so that a huge or non-finite travel is caught, not converted.
  const double travel = a.home_limit_pos == FLT_MAX ? row->travel : a.home_limit_pos;
  // Travel becomes whole counts, cut toward zero. With a travel of 50, 200 steps, a pitch of 10
  // and 10 microsteps, the product is 1000000 times 0.03937..., which gives n = 39370. The target
  // is then 8427977 for direction +1 and 8349237 for -1.
  const double n = std::trunc(travel * a.steps * static_cast<double>(a.pitch) * a.microsteps *
                              0.03937007874015748);
  const double target = 8388607.0 + row->direction * n;
  if (!std::isfinite(target) || target < std::numeric_limits<std::int32_t>::min() ||
      target > std::numeric_limits<std::int32_t>::max()) {
    return z_failed(ERR_MC_INVALID_CONFIG);
  }

  // Joystick and position reports are pushed before the motion and popped in reverse order. If the
  // second push fails, the first has to be undone here, since the pops at the end are not reached.
  if (err_code_t err = mc_push_joystick(mcp, 0); err != NO_ERROR) return z_failed(err);
  if (err_code_t err = mc_push_pos_report(mcp, 0); err != NO_ERROR) {
    mc_pop_joystick(mcp);
    return z_failed(err);
  }
  bool moved = false;
  err_code_t err = z_limit_home(mcp, z, *row, static_cast<std::int32_t>(target), &moved);
  // Called for its effects only; err already holds the result. The record is updated before the
  // reports and joystick are restored.
  homed(err);
  if (moved) a.moved = 0;
  mc_pop_pos_report(mcp);
  mc_pop_joystick(mcp);
  return err;
}

err_code_t mc_home_multiple_axes_brel(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                      std::uint32_t serial_number) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axes == nullptr && count > 0) return ERR_INVALID_PARAM;
  // Only the joysticks of the axes about to be homed are switched off. Starting from 0x3F, homing
  // axes 0 and 2 pushes a mask of 0x3A, so the others stay usable.
  char mask = mcp->joystick_mask;
  for (int i = 0; i < count; ++i) {
    // Only real axis numbers name a bit: 0xFFFF entries stand for absent axes.
    if (axes[i] < MC_MAX_AXES) mask = static_cast<char>(mask & ~(1 << axes[i]));
  }
  if (err_code_t err = mc_push_joystick(mcp, mask); err != NO_ERROR) return err;
  if (err_code_t err = mc_push_pos_report(mcp, 0); err != NO_ERROR) {
    mc_pop_joystick(mcp);
    return err;
  }
  err_code_t result = NO_ERROR;
  // Axes are homed one after another in the caller's order, and the first failure ends the run,
  // leaving later axes untouched. Z homing pushes and pops the same two stacks again inside this
  // pair, so pushes and pops must stay balanced.
  for (int i = 0; i < count && result == NO_ERROR; ++i) {
    const std::uint16_t axis = axes[i];
    // Entries that are out of range, inactive or without a home type are skipped silently and do
    // not count as failures.
    if (axis < kBrelAxes && mcp->axis[axis].active != 0 && mcp->axis[axis].home_type != 0) {
      result = axis == mcp->z_axis ? mc_z_home_brel(mcp, serial_number)
                                   : mc_find_home_brel(mcp, axis);
    }
    if (result == NO_ERROR && u_wait_check() != NO_ERROR) result = ERR_TALLSHIP_ABORTED;
  }
  const err_code_t pos = mc_pop_pos_report(mcp);
  const err_code_t joy = mc_pop_joystick(mcp);
  // A homing error outranks a failed restore. If homing went well, the position report error is
  // returned before the joystick error.
  if (result != NO_ERROR) return result;
  return pos != NO_ERROR ? pos : joy;
}

// ---- 8. events ----

err_code_t mc_get_event_brel(mc_info_t* mcp, int* event, int* key) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  int dummy_event = 0;
  int dummy_key = 0;
  // Null outputs are pointed at local dummies, so the code below can store through both pointers
  // without testing them again.
  if (event == nullptr) event = &dummy_event;
  if (key == nullptr) key = &dummy_key;
  *event = MC_EVENT_NONE;
  *key = 0;
  // Computed before the receive, so time spent waiting for a line does not count toward the 3
  // seconds.
  const bool recent = u_seconds_now() - mc_pos_report_enable_time.load() < 3.0;
  char line[MC_BREL_BUF_SIZE] = {};
  char code[3] = {};
  int length = -1;
  // No particular code is asked for here: code starts empty and afterwards holds the code of the
  // line that arrived.
  if (err_code_t err = mc_brel_recv(mcp, line, &length, MC_BREL_RECV_EVENT, code, &mcp->mcState);
      err != NO_ERROR) {
    return err;
  }
  const std::string_view c(code);
  if (c == "RP") {
    // An early report is swallowed: the caller sees MC_EVENT_NONE with success, and reported_pos
    // keeps its old values.
    if (recent) return NO_ERROR;
    std::int32_t counts[kBrelAxes] = {MC_NO_POSITION, MC_NO_POSITION, MC_NO_POSITION,
                                      MC_NO_POSITION, MC_NO_POSITION, MC_NO_POSITION};
    numbers(line, counts, kBrelAxes);
    *event = MC_EVENT_POS_REPORT;
    // All entries are rewritten on each report. An axis missing from the line, or one this
    // controller does not have, gets FLT_MAX instead of keeping an outdated position.
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mcp->axis[i].reported_pos = i < kBrelAxes && counts[i] != MC_NO_POSITION
                                      ? mc_steps_to_pos(mcp, u16(i), counts[i])
                                      : FLT_MAX;
    }
  } else if (c == "RF") {
    int k = 0;
    // The key is stored before its range is tested, so on a key outside 1 to 3 the caller gets the
    // error together with the number received.
    if (numbers(line, &k, 1) != 1) return ERR_MC_RECV_FAILED;
    *key = k;
    if (k < 1 || k > 3) return ERR_MC_RECV_FAILED;
    *event = MC_EVENT_FKEY;
  } else if (c == "EP") {
    *event = MC_EVENT_ESTOP;
    mcp->mcState = MC_STATE_ESTOP;
    msg_callback("mc_get_event_brel *mcState = MC_STATE_ESTOP\n");
  } else if (c == "EL") {
    *event = MC_EVENT_RESET;
    mcp->mcState = MC_STATE_RESET;
    msg_callback("mc_get_event_brel *mcState = MC_STATE_RESET\n");
  }
  // A line with any other code also ends here, as MC_EVENT_NONE with success.
  return NO_ERROR;
}

// Drains the waiting input through mc_get_event_brel. The event and key are thrown away; what
// remains are the changes to the record, such as mcState and reported_pos. Returns 0 for a null
// record or when the port cannot be queried, otherwise 1.
int mc_poll_events_brel(mc_info_t* mcp) {
  if (mcp == nullptr) return 0;
  for (;;) {
    std::uint32_t errors = 0;
    plat_comm_status_t status{};
    if (!plat_comm_clear_error(static_cast<plat_comm_t>(mcp->handle), &errors, &status)) {
      return 0;
    }
    // Reading stops at an empty queue and also at a reported line error; both return 1, so the
    // result does not tell them apart.
    if (status.cbInQue == 0 || errors != 0) return 1;
    int event = 0;
    int key = 0;
    mc_get_event_brel(mcp, &event, &key);
  }
}

// ---- 9. closed loop ----

namespace {
// Shared entry check of the closed-loop functions. It prints its own failure line under the
// caller's name, so callers return the error as it is.
err_code_t closed_loop_axis(mc_info_t* mcp, const char* name, std::uint16_t axis) {
  if (err_code_t err = mc_check(mcp); err != NO_ERROR) return err;
  if (axis >= kBrelAxes) return fail(name, ERR_MC_INVALID_AXIS);
  if (mcp->axis[axis].active == 0) return fail(name, ERR_MC_AXIS_INACTIVE);
  return NO_ERROR;
}
}  // namespace

err_code_t mc_get_supports_external_closed_loop_brel(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* flag) {
  if (err_code_t err =
          closed_loop_axis(mcp, "mc_get_supports_external_closed_loop_brel", axis);
      err != NO_ERROR) {
    return err;
  }
  if (flag != nullptr) *flag = mcp->axis[axis].can_closed_loop;
  return NO_ERROR;
}

err_code_t mc_get_external_closed_loop_enabled_brel(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag) {
  constexpr const char* kName = "mc_get_external_closed_loop_enabled_brel";
  if (err_code_t err = closed_loop_axis(mcp, kName, axis); err != NO_ERROR) return err;
  // An axis without closed-loop support is reported as off, without an exchange and without an
  // error.
  std::uint8_t on = 0;
  if (mcp->axis[axis].can_closed_loop != 0) {
    if (err_code_t err = mc_ccl_get_closed_loop(mcp, axis, &on); err != NO_ERROR) {
      return fail(kName, err);
    }
  }
  if (flag != nullptr) *flag = on;
  return NO_ERROR;
}

err_code_t mc_set_external_closed_loop_enabled_brel(mc_info_t* mcp, std::uint16_t axis, int on) {
  constexpr const char* kName = "mc_set_external_closed_loop_enabled_brel";
  if (err_code_t err = closed_loop_axis(mcp, kName, axis); err != NO_ERROR) return err;
  // Switching on an axis that has no closed loop succeeds and changes nothing; callers who need to
  // know must ask for support first.
  if (mcp->axis[axis].can_closed_loop == 0) return NO_ERROR;
  if (err_code_t err = mc_ccl_set_closed_loop(mcp, axis, static_cast<std::uint8_t>(on != 0));
      err != NO_ERROR) {
    return fail(kName, err);
  }
  return NO_ERROR;
}

err_code_t mc_get_external_closed_loop_amp_fault_brel(mc_info_t* mcp, std::uint16_t axis,
                                                      std::uint8_t* fault) {
  constexpr const char* kName = "mc_get_external_closed_loop_amp_fault_brel";
  if (err_code_t err = closed_loop_axis(mcp, kName, axis); err != NO_ERROR) return err;
  // Starts as 1 so that an axis without a closed loop, which is never asked, reports no fault. The
  // output is the inverse: ok = 0 becomes fault = 1.
  std::uint8_t ok = 1;
  if (mcp->axis[axis].can_closed_loop != 0) {
    if (err_code_t err = mc_ccl_check_amplifier(mcp, axis, 0, &ok); err != NO_ERROR) {
      return fail(kName, err);
    }
  }
  if (fault != nullptr) *fault = ok != 0 ? 0 : 1;
  return NO_ERROR;
}
