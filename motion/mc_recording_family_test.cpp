// The recording controller family of the motion tests.
//
//   1. the transcript, faults and violations
//   2. the slots that keep state
//   3. the fill, install and scripts
//   4. the family's own behaviour
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "motion/mc_dispatch_testing.h"
#include "motion/mc_family_fixture.h"
#include "motion/mc_moves.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "platform/plat_clock.h"

mc_rec_script_t mc_rec;

namespace {

// ---- 1. the transcript, faults and violations ----

template <typename T>
void append_arg(std::ostringstream& out, bool& first, T value) {
  if constexpr (std::is_same_v<T, const char*>) {
    // Streaming a null char pointer is undefined behaviour, so a null name is written as the word
    // null.
    out << (first ? "(" : ",") << (value != nullptr ? value : "null");
  } else if constexpr (std::is_pointer_v<T>) {
    // Returning here leaves first unchanged, so a skipped pointer adds neither a comma nor an
    // opening parenthesis.
    return;  // outputs are not part of the call
  } else if constexpr (std::is_floating_point_v<T>) {
    char text[32];
    // Nine significant digits are enough to tell any two floats apart, yet simple values stay
    // short: 0.5f gives 0.5 and 1.0f gives 1, which the expected transcripts rely on.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    out << (first ? "(" : ",") << text;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // A uint8_t streams as a character, so without the cast a flag of 1 would put an unprintable
    // byte in the transcript.
    out << (first ? "(" : ",") << static_cast<int>(value);
  } else {
    out << (first ? "(" : ",") << value;
  }
  first = false;
}

template <typename... A>
std::string call_text(int slot, A... args) {
  std::ostringstream out;
  out << slot;
  bool first = true;
  (append_arg(out, first, args), ...);
  // first is still true when nothing was written, so a call without arguments, or with nothing but
  // output pointers, is the bare slot number: 7 rather than 7().
  if (!first) out << ")";
  return out.str();
}

// Appends the call; its answer comes from the call-text faults, then the slot's queue.
err_code_t record_text(int slot, const std::string& text) {
  mc_rec.calls.push_back(text);
  err_code_t err = NO_ERROR;
  auto it = mc_rec.results.find(slot);
  if (it != mc_rec.results.end() && !it->second.empty()) {
    // The queued answer is used up even when a call-text fault overrides it below, so a queue
    // counts calls of the slot, not answers delivered.
    err = it->second.front();
    it->second.pop_front();
  }
  auto by_text = mc_rec.call_results.find(text);
  // This entry is not removed, so the same text gets the same answer on every call. It also wins
  // when it is NO_ERROR, which hides a queued fault.
  if (by_text != mc_rec.call_results.end()) err = by_text->second;
  return err;
}

template <typename... A>
err_code_t record(int slot, A... args) {
  return record_text(slot, call_text(slot, args...));
}

void violation(const std::string& call, const char* why) {
  mc_rec.violations.push_back(call + ": " + why);
}

// An axis argument outside what the slot takes is a violation; the slot then does nothing.
bool axis_ok(const std::string& call, std::uint16_t axis, std::uint16_t highest) {
  // The upper bound is the caller's choice: 7 for slots that need a single axis, MC_ALL_AXES or
  // MC_CONTROLLER_AXIS for those that also take these pseudo axes. Callers that index by axis must
  // test the result first.
  if (axis <= highest) return true;
  violation(call, "axis out of range");
  return false;
}

// The argument types are deduced from the table field each instance is assigned to, so one
// template fits slots of many signatures. Output pointers are left unwritten, and a caller must
// not read them after such a slot.
template <int N, typename... A>
err_code_t rec(mc_info_t*, A... args) {
  return record(N, args...);
}

// Slots whose only argument is an axis, with the highest axis each takes.
template <int N, std::uint16_t Highest>
err_code_t rec_axis(mc_info_t*, std::uint16_t axis) {
  std::string text = call_text(N, axis);
  // The result is ignored because these slots keep no state. A refused axis is still recorded and
  // still gets the scripted answer, so the violation is the only sign of it.
  axis_ok(text, axis, Highest);
  return record_text(N, text);
}
template <int N, std::uint16_t Highest, typename V>
err_code_t rec_axis_value(mc_info_t*, std::uint16_t axis, V value) {
  std::string text = call_text(N, axis, value);
  axis_ok(text, axis, Highest);
  return record_text(N, text);
}

// ---- 2. the slots that keep state ----

// A move takes effect: the axis has moved, and its count is the target (absolute mode) or moves
// by the distance when it is known (relative mode).
void start_move(mc_info_t* mcp, std::uint16_t axis, float position) {
  mc_axis_t& a = mcp->axis[axis];
  const int counts = mc_pos_to_steps(mcp, axis, position);
  a.moved = 1;
  if (a.mode == 1) {
    a.last_counts = counts;
    mc_rec.ipos[axis] = counts;
  } else {
    // MC_NO_POSITION marks an unknown count, and adding a distance to it would make it look like a
    // real one. The simulated controller knows its own position, so ipos moves either way.
    if (a.last_counts != MC_NO_POSITION) a.last_counts += counts;
    mc_rec.ipos[axis] += counts;
  }
}

// Keeps the axis flag and its mask bit in step; axis 3 is bit 0x08. Turning the joystick on makes
// the last count unknown, since the axis can then move without a move call. Turning it off does
// not bring the count back.
void joystick_on(mc_info_t* mcp, std::uint16_t axis, bool on) {
  mc_axis_t& a = mcp->axis[axis];
  a.joy_on = on ? 1 : 0;
  if (on) a.last_counts = MC_NO_POSITION;
  const auto bit = static_cast<char>(1u << axis);
  mcp->joystick_mask = static_cast<char>(on ? mcp->joystick_mask | bit : mcp->joystick_mask & ~bit);
}

err_code_t rec_set_mode(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode) {
  std::string text = call_text(5, axis, mode);
  bool ok = axis_ok(text, axis, 7);
  if (mode > 1) {
    violation(text, "mode neither 0 nor 1");
    ok = false;
  }
  // Recording comes after the checks but does not depend on them, so a refused request also
  // appears in the transcript and uses up a queued answer. The other checked slots keep the same
  // order.
  err_code_t err = record_text(5, text);
  if (err == NO_ERROR && ok) mcp->axis[axis].mode = mode;
  return err;
}

err_code_t rec_enable_joy(mc_info_t* mcp, std::uint16_t axis) {
  std::string text = call_text(8, axis);
  bool ok = axis_ok(text, axis, MC_ALL_AXES);
  err_code_t err = record_text(8, text);
  if (err != NO_ERROR || !ok) return err;
  if (axis == MC_ALL_AXES) {
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
      if (mcp->axis[i].active != 0) joystick_on(mcp, i, true);
    }
    // Set after the loop, so the mask has all six low bits whichever axes are active, while joy_on
    // is set just for the active ones. The two can therefore differ after an enable of all axes.
    mcp->joystick_mask = 0x3F;
  } else {
    joystick_on(mcp, axis, true);
  }
  return NO_ERROR;
}

err_code_t rec_disable_joy(mc_info_t* mcp, std::uint16_t axis) {
  std::string text = call_text(9, axis);
  bool ok = axis_ok(text, axis, MC_ALL_AXES);
  err_code_t err = record_text(9, text);
  if (err != NO_ERROR || !ok) return err;
  if (axis == MC_ALL_AXES) {
    // Unlike the enable, this goes through inactive axes too, so no joy_on flag is left set beside
    // a zero mask.
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) joystick_on(mcp, i, false);
    mcp->joystick_mask = 0;
  } else {
    joystick_on(mcp, axis, false);
  }
  return NO_ERROR;
}

err_code_t rec_enable_pos_report(mc_info_t* mcp) {
  err_code_t err = record(10);
  // The record changes only on success, so after a failed call it still shows the earlier report
  // state.
  if (err == NO_ERROR) mcp->pos_report_state = 1;
  return err;
}

err_code_t rec_disable_pos_report(mc_info_t* mcp) {
  err_code_t err = record(11);
  if (err == NO_ERROR) mcp->pos_report_state = 0;
  return err;
}

err_code_t rec_move(mc_info_t* mcp, std::uint16_t axis, float position) {
  std::string text = call_text(12, axis, position);
  bool ok = axis_ok(text, axis, 7);
  // The range check must come first: with axis 8 the short circuit keeps the record's axis array
  // from being indexed.
  if (ok && mcp->axis[axis].active == 0) {
    violation(text, "move of an inactive axis");
    ok = false;
  }
  if (!std::isfinite(position)) {
    violation(text, "move to a non-finite position");
    ok = false;
  }
  err_code_t err = record_text(12, text);
  if (err != NO_ERROR || !ok) return err;
  if (mc_rec.delaying) {
    // Only the axis and the raw position are kept. The conversion to counts and all changes to the
    // record wait for the release in slot 31.
    mc_rec.delayed_moves.emplace_back(axis, position);
  } else {
    start_move(mcp, axis, position);
  }
  return NO_ERROR;
}

// The scripted status of one axis (or the controller) at this poll.
std::uint16_t status_of(std::uint16_t axis) {
  auto it = mc_rec.statuses.find(axis);
  const std::uint16_t idle = axis == MC_CONTROLLER_AXIS ? 0 : mc_rec.idle_status;
  if (it == mc_rec.statuses.end()) return idle;
  auto& steps = it->second;
  const std::int64_t now = plat_monotonic_ns();
  // A loop rather than a single test, because several clock steps may have run out since the last
  // read. A zero until_ns marks a poll step and stops it.
  while (!steps.empty() && steps.front().until_ns != 0 && now >= steps.front().until_ns) {
    steps.pop_front();
  }
  if (steps.empty()) return idle;
  mc_rec_status_step_t& step = steps.front();
  // The status is copied before the pop below, which destroys the step that the reference names.
  const std::uint16_t status = step.status;
  // A clock step is not counted down, so it can be read any number of times before its time. A
  // poll step is read at least once, even if its count was given as zero.
  if (step.until_ns == 0 && --step.polls <= 0) steps.pop_front();
  return status;
}

err_code_t rec_get_axis_status(mc_info_t*, std::uint16_t axis, std::uint16_t* values) {
  std::string text = call_text(15, axis);
  bool ok = axis_ok(text, axis, MC_CONTROLLER_AXIS);
  err_code_t err = record_text(15, text);
  if (err != NO_ERROR || !ok) return err;
  if (axis == MC_ALL_AXES) {
    ++mc_rec.status_polls;
    // One poll of all axes takes a read from every axis script, so per-poll steps on different
    // axes advance together. The controller's own script is untouched. The caller's array needs
    // MC_MAX_AXES entries.
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) values[i] = status_of(i);
  } else {
    values[0] = status_of(axis);
  }
  return NO_ERROR;
}

// The errors are plain values that reading does not clear, so they stay until a test changes them.
// The output is left unwritten when the call fails or the axis is refused.
err_code_t rec_get_error(mc_info_t*, std::uint16_t axis, std::uint16_t* values) {
  std::string text = call_text(16, axis);
  bool ok = axis_ok(text, axis, MC_CONTROLLER_AXIS);
  err_code_t err = record_text(16, text);
  if (err != NO_ERROR || !ok) return err;
  if (axis == MC_CONTROLLER_AXIS) {
    values[0] = mc_rec.controller_error;
  } else if (axis == MC_ALL_AXES) {
    for (int i = 0; i < MC_MAX_AXES; ++i) values[i] = mc_rec.axis_error[i];
  } else {
    values[0] = mc_rec.axis_error[axis];
  }
  return NO_ERROR;
}

err_code_t rec_get_ipos(mc_info_t*, std::uint16_t axis, std::int32_t* counts) {
  std::string text = call_text(17, axis);
  bool ok = axis_ok(text, axis, MC_ALL_AXES);
  err_code_t err = record_text(17, text);
  if (err != NO_ERROR || !ok) return err;
  if (axis == MC_ALL_AXES) {
    // These are the simulated controller's own counts, not the record's last_counts, so they stay
    // known after a joystick enable has made the record's count unknown.
    for (int i = 0; i < MC_MAX_AXES; ++i) counts[i] = mc_rec.ipos[i];
  } else {
    counts[0] = mc_rec.ipos[axis];
  }
  return NO_ERROR;
}

err_code_t rec_get_revision(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor) {
  err_code_t err = record(18);
  if (err == NO_ERROR) {
    *major = mcp->fw_major = mc_rec.fw_major;
    *minor = mcp->fw_minor = mc_rec.fw_minor;
  }
  return err;
}

err_code_t rec_get_config(mc_info_t*, char* name, std::int16_t* first, std::int16_t* second) {
  err_code_t err = record(24);
  if (err == NO_ERROR) {
    // Writes exactly 16 bytes, padding a shorter name with zeros, so the caller's buffer needs
    // room for all 16.
    std::strncpy(name, mc_rec.config_name.c_str(), 16);
    *first = mc_rec.config_version[0];
    *second = mc_rec.config_version[1];
  }
  return err;
}

err_code_t rec_home_state(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state) {
  std::string text = call_text(25, axis);
  bool ok = axis_ok(text, axis, 7);
  err_code_t err = record_text(25, text);
  if (err == NO_ERROR && ok) {
    auto it = mc_rec.axis_home_state.find(axis);
    *state = it != mc_rec.axis_home_state.end() ? it->second : mc_rec.home_state;
    // Any state but 0 counts as found, so a scripted state of 3 also sets the flag to 1. A state
    // of 0 clears a flag that was set before.
    mcp->axis[axis].home_found = static_cast<std::uint8_t>(*state != 0);
  }
  return err;
}

// ---- homing: slots 20, 21 and 33 take their time, then the axes have found home ----

// Waits out the slot's homing time on the platform clock.
void homing_time(int slot) {
  auto it = mc_rec.home_ns.find(slot);
  if (it != mc_rec.home_ns.end() && it->second > 0) plat_sleep_ns(it->second);
}

// Both places must be set. With the flag alone, a later slot 25 call would fall back to the
// script's home_state and could clear home_found again.
void home_found(mc_info_t* mcp, std::uint16_t axis) {
  mc_rec.axis_home_state[axis] = 1;
  mcp->axis[axis].home_found = 1;
}

// The controller homes its own Z axis, whatever the record maps; the record's Z, when it has
// one, has then found home.
err_code_t rec_z_home(mc_info_t* mcp, std::uint32_t serial_number) {
  err_code_t err = record(20, serial_number);
  if (err != NO_ERROR) return err;
  homing_time(20);
  const std::uint16_t z = mcp->z_axis;
  // z_axis may hold MC_AXIS_NOT_FOUND, so the range test guards the index. Without a usable Z the
  // call still takes its time and succeeds, but no axis is marked.
  if (z < MC_MAX_AXES && mcp->axis[z].active != 0) home_found(mcp, z);
  return NO_ERROR;
}

err_code_t rec_find_home(mc_info_t* mcp, std::uint16_t axis) {
  std::string text = call_text(21, axis);
  bool ok = axis_ok(text, axis, 7);
  // As in the move slot, the range check guards the index, and an inactive axis is refused before
  // any time passes.
  if (ok && mcp->axis[axis].active == 0) {
    violation(text, "home of an inactive axis");
    ok = false;
  }
  err_code_t err = record_text(21, text);
  if (err != NO_ERROR || !ok) return err;
  homing_time(21);
  home_found(mcp, axis);
  return NO_ERROR;
}

err_code_t rec_queue_joystick(mc_info_t* mcp, std::uint16_t axis, int operation) {
  std::string text = call_text(30, axis, operation);
  bool ok = true;
  // Operations 0 and 1 add an enable or a disable for one axis, 2 runs the queue and 3 drops it.
  // The last two concern the whole queue, so axis 0 is the only one accepted with them.
  if (operation == 0 || operation == 1) {
    ok = axis_ok(text, axis, 7);
  } else if (operation == 2 || operation == 3) {
    if (axis != 0) {
      violation(text, "queue execute or clear on an axis but 0");
      ok = false;
    }
  } else {
    violation(text, "unknown queue operation");
    ok = false;
  }
  err_code_t err = record_text(30, text);
  if (err != NO_ERROR || !ok) return err;
  if (operation <= 1) {
    mc_rec.joy_queue.emplace_back(axis, operation);
  } else {
    if (operation == 2) {
      // Entries run in the order they were added, so for two entries on one axis the later one
      // decides. Enabling here also makes the last count unknown, as a direct enable does.
      for (const auto& [a, op] : mc_rec.joy_queue) joystick_on(mcp, a, op == 0);
    }
    // Both execute and clear end with an empty queue, so a second execute does nothing. A scripted
    // failure returns earlier and leaves the entries waiting.
    mc_rec.joy_queue.clear();
  }
  return NO_ERROR;
}

err_code_t rec_delay_motion(mc_info_t* mcp, int on) {
  std::string text = call_text(31, on);
  bool ok = true;
  // Turning the queue on twice is accepted and keeps the moves already waiting; releasing it while
  // it is off is refused.
  if (on == 0 && !mc_rec.delaying) {
    violation(text, "release without a queue");
    ok = false;
  }
  err_code_t err = record_text(31, text);
  if (err != NO_ERROR || !ok) return err;
  if (on != 0) {
    mc_rec.delaying = true;
  } else {
    mc_rec.delaying = false;
    // The moves start in the order they were queued. Two relative moves of one axis add up, while
    // of two absolute ones the last sets the final count.
    for (const auto& [axis, position] : mc_rec.delayed_moves) start_move(mcp, axis, position);
    mc_rec.delayed_moves.clear();
  }
  return NO_ERROR;
}

err_code_t rec_cancel_delayed_motion(mc_info_t*) {
  bool ok = true;
  if (!mc_rec.delaying) {
    // The text is written out because the slot has no arguments, which makes its call text the
    // bare number.
    violation("34", "cancel without a queue");
    ok = false;
  }
  err_code_t err = record(34);
  // On a scripted failure the queue stays on with its moves, so a later release would still start
  // them.
  if (err == NO_ERROR && ok) {
    mc_rec.delaying = false;
    mc_rec.delayed_moves.clear();
  }
  return err;
}

// The text is built by hand because call_text drops pointers, and the list must show. Axes 0, none
// and 3 with serial 0 give 33([0,65535,3],3,0); a null list is written as [] with its count
// unchanged.
err_code_t rec_home_multiple_axes(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                  std::uint32_t serial_number) {
  std::ostringstream list;
  list << "[";
  for (int i = 0; i < count && axes != nullptr; ++i) list << (i ? "," : "") << axes[i];
  list << "]";
  std::string text = "33(" + list.str() + "," + std::to_string(count) + "," +
                     std::to_string(serial_number) + ")";
  bool ok = true;
  // The whole list is checked before anything is homed, so one bad entry keeps the good ones from
  // being marked. Entries of MC_AXIS_NOT_FOUND are skipped, and each bad entry adds its own
  // violation.
  for (int i = 0; i < count && axes != nullptr; ++i) {
    if (axes[i] == MC_AXIS_NOT_FOUND) continue;
    if (!axis_ok(text, axes[i], 7)) {
      ok = false;
    } else if (mcp->axis[axes[i]].active == 0) {
      violation(text, "home of an inactive axis");
      ok = false;
    }
  }
  err_code_t err = record_text(33, text);
  if (err != NO_ERROR || !ok) return err;
  // One wait covers the whole list, however many axes it names.
  homing_time(33);
  for (int i = 0; i < count && axes != nullptr; ++i) {
    if (axes[i] != MC_AXIS_NOT_FOUND) home_found(mcp, axes[i]);
  }
  return NO_ERROR;
}

int rec_poll_events(mc_info_t*) {
  // The answer from record is dropped because this slot returns an int of its own. A fault queued
  // for it is used up without any effect; slots 27 and 46 behave the same way.
  record(23);
  return 0;
}
int rec_controller_type() {
  record(27);
  return mc_rec.family;
}
int rec_num_axes() {
  record(46);
  return mc_rec.num_axes;
}

template <int N>
err_code_t rec_axis_flag(mc_info_t*, std::uint16_t axis, std::uint8_t* flag) {
  std::string text = call_text(N, axis);
  bool ok = axis_ok(text, axis, 7);
  err_code_t err = record_text(N, text);
  // A refused axis still gets NO_ERROR, so the flag is cleared first and the caller does not read
  // an unset value. On a scripted failure the flag is left alone.
  if (err == NO_ERROR) *flag = 0;
  if (err != NO_ERROR || !ok) return err;
  // The slot number picks the source at compile time. Slot 47 looks for an entry of the axis
  // before the general value, slot 50 reads the axis's fault, and slot 48 keeps the 0 set above.
  if constexpr (N == 47) {
    auto it = mc_rec.closed_loop_axes.find(axis);
    *flag = it != mc_rec.closed_loop_axes.end() ? it->second : mc_rec.closed_loop_supported;
  } else if constexpr (N == 50) {
    *flag = mc_rec.amp_fault[axis];
  }
  return NO_ERROR;
}

err_code_t rec_close_comm(sys_info_t*, mc_info_t* mcp) {
  // Has to come before the handle becomes -1, since the lookup needs the old value. It is noted
  // even when the close then fails.
  mc_rec.registered_at_close.push_back(dev_is_device(mcp->handle));
  err_code_t err = record(52);
  if (err == NO_ERROR) mcp->handle = -1;
  return err;
}
err_code_t rec_open_comm(sys_info_t* sip, const char* name, std::uint8_t flag1,
                         std::uint8_t flag2) {
  err_code_t err = record(53, name, flag1, flag2);
  // The handle goes into the record reached through sip, as this slot gets no mcp. A failed open
  // leaves the old handle in place.
  if (err == NO_ERROR) sip->motionCtrlInfo->handle = mc_rec.open_handle;
  return err;
}

// ---- 3. the fill, install and scripts ----

void rec_fill(mc_dispatch_t* t, int family) {
  mc_rec.family = family;
  // Designated initialisers must follow the order of the table's fields, and a field left out
  // would become null. Building a complete table first lets unused_13 be carried over from the old
  // one before the assignment replaces everything.
  mc_dispatch_t filled = {
      .get_axis_config = rec<1>,
      .set_accel = rec_axis_value<2, MC_ALL_AXES, std::uint16_t>,
      .set_velocity = rec_axis_value<3, MC_ALL_AXES, std::uint16_t>,
      .set_ss_vel = rec_axis_value<4, 7, std::uint16_t>,
      .set_mode = rec_set_mode,
      .enable_fkey = rec<6>,
      .disable_fkey = rec<7>,
      .enable_joy = rec_enable_joy,
      .disable_joy = rec_disable_joy,
      .enable_pos_report = rec_enable_pos_report,
      .disable_pos_report = rec_disable_pos_report,
      .move = rec_move,
      .unused_13 = t->unused_13,  // no family fills it
      .stop = rec_axis<14, MC_ALL_AXES>,
      .get_axis_status = rec_get_axis_status,
      .get_error = rec_get_error,
      .get_ipos = rec_get_ipos,
      .get_revision = rec_get_revision,
      .fkey_label = rec<19>,
      .z_home = rec_z_home,
      .find_home = rec_find_home,
      .get_event = rec<22>,
      .poll_events = rec_poll_events,
      .get_config = rec_get_config,
      .home_state = rec_home_state,
      .axis_pos_report = rec_axis_value<26, 7, int>,
      .get_controller_type = rec_controller_type,
      .vect_motion = rec<28>,
      .get_vect_motion = rec<29>,
      .queue_joystick = rec_queue_joystick,
      .delay_motion = rec_delay_motion,
      .get_delay_motion = rec<32>,
      .home_multiple_axes = rec_home_multiple_axes,
      .cancel_delayed_motion = rec_cancel_delayed_motion,
      .clamp_stage = rec_axis<35, 7>,
      .unclamp_stage = rec_axis<36, 7>,
      .enable_auto_clamp = rec<37>,
      .disable_auto_clamp = rec<38>,
      .enable_auto_focus = rec<39>,
      .disable_auto_focus = rec<40>,
      .auto_focus_zero_set = rec<41>,
      .auto_focus_zero_clear = rec<42>,
      .is_auto_focus_enabled = rec<43>,
      .is_auto_focus_zero_set = rec<44>,
      .is_stage_clamped = rec<45>,
      .get_num_axes = rec_num_axes,
      .get_supports_external_closed_loop = rec_axis_flag<47>,
      .get_external_closed_loop_enabled = rec_axis_flag<48>,
      .set_external_closed_loop_enabled = rec_axis_value<49, 7, int>,
      .get_external_closed_loop_amp_fault = rec_axis_flag<50>,
      .set_align_view_indicator = rec<51>,
      .close_comm = rec_close_comm,
      .open_comm = rec_open_comm,
      .flush_comm = rec<54>,
  };
  *t = filled;
}

}  // namespace

// The script is cleared first because rec_fill stores the family number in it; clearing after a
// fill would set that back to 0. The fill is hooked in before the reset so that the reset already
// finds it.
void mc_rec_install() {
  mc_rec = mc_rec_script_t{};
  mc_set_family_fill_for_test(rec_fill);
  mc_reset_controller(nullptr, nullptr);
}

// The hook goes before the reset, so the reset no longer finds the recording fill. The script
// itself is kept until the next install, so its transcript can still be read.
void mc_rec_uninstall() {
  mc_set_family_fill_for_test(nullptr);
  mc_reset_controller(nullptr, nullptr);
}

std::string mc_rec_transcript() {
  std::string text;
  for (const std::string& call : mc_rec.calls) {
    if (!text.empty()) text += ' ';
    text += call;
  }
  return text;
}

std::string mc_rec_take() {
  std::string text = mc_rec_transcript();
  // Just the calls are emptied. Violations, queued answers, scripted statuses and simulated state
  // carry on, so a test can check its transcript in stages.
  mc_rec.calls.clear();
  return text;
}

void mc_rec_status_for(std::uint16_t axis, std::uint16_t status, int polls) {
  // The zero time marks this as a poll step. Steps are appended, so calls for one axis form a
  // sequence.
  mc_rec.statuses[axis].push_back({status, polls, 0});
}

void mc_rec_status_until(std::uint16_t axis, std::uint16_t status, std::int64_t until_ns) {
  // until_ns is an absolute time on the plat_monotonic_ns clock, not a duration. Zero would turn
  // this into a poll step that is read once.
  mc_rec.statuses[axis].push_back({status, 0, until_ns});
}

void mc_rec_fail_next(int slot, err_code_t err, int k) {
  std::deque<err_code_t>& answers = mc_rec.results[slot];
  // Answers go behind those already queued, so queuing NO_ERROR first lets a call succeed before
  // the failure. A count of zero adds nothing.
  for (int i = 0; i < k; ++i) answers.push_back(err);
}

// All three entries install the same slots. They differ in the text used to select the controller
// and in the family number, so each test below runs once per family.
std::vector<mc_family_param_t> mc_rec_family_params() {
  return {
      {"RecordingBrel", "COM1", MC_CONTROLLER_BREL, mc_rec_install, mc_rec_uninstall},
      {"RecordingPmac", "PMAC0", MC_CONTROLLER_PMAC, mc_rec_install, mc_rec_uninstall},
      {"RecordingQvx", "QuorventX", MC_CONTROLLER_QVX, mc_rec_install, mc_rec_uninstall},
  };
}

// ---- 4. the family's own behaviour ----

namespace {

class RecordingFamily : public McFamilyTest {
 protected:
  // The violations so far, and the list emptied so the fixture's check sees only new ones.
  std::vector<std::string> take_violations() {
    std::vector<std::string> v;
    // Swapping with an empty vector hands over the list and clears the original in one step. A
    // test that provokes a violation must take it this way before it ends.
    v.swap(mc_rec.violations);
    return v;
  }
};

INSTANTIATE_TEST_SUITE_P(Families, RecordingFamily, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

TEST_P(RecordingFamily, RequestsAControllerWouldRefuseAreViolations) {
  std::uint16_t status[8];
  std::uint8_t flag = 0;
  // Each request pairs a call with the exact text it must leave. Axis 6 stands for an inactive
  // axis and 8 for all axes, which is why 8 is refused where a slot needs a single axis.
  struct {
    const char* what;
    err_code_t (*call)(mc_info_t*);
    const char* violation;
  } cases[] = {
      {"move of an inactive axis", [](mc_info_t* m) { return mc_dispatch_table.move(m, 6, 1.0f); },
       "12(6,1): move of an inactive axis"},
      {"move to NaN", [](mc_info_t* m) { return mc_dispatch_table.move(m, 0, std::nanf("")); },
       "12(0,nan): move to a non-finite position"},
      {"move beyond the axes", [](mc_info_t* m) { return mc_dispatch_table.move(m, 8, 1.0f); },
       "12(8,1): axis out of range"},
      {"mode of all axes", [](mc_info_t* m) { return mc_dispatch_table.set_mode(m, 8, 0); },
       "5(8,0): axis out of range"},
      {"mode 2", [](mc_info_t* m) { return mc_dispatch_table.set_mode(m, 0, 2); },
       "5(0,2): mode neither 0 nor 1"},
      {"joystick of axis 9", [](mc_info_t* m) { return mc_dispatch_table.enable_joy(m, 9); },
       "8(9): axis out of range"},
      {"execute on axis 1", [](mc_info_t* m) { return mc_dispatch_table.queue_joystick(m, 1, 2); },
       "30(1,2): queue execute or clear on an axis but 0"},
      {"clear on axis 3", [](mc_info_t* m) { return mc_dispatch_table.queue_joystick(m, 3, 3); },
       "30(3,3): queue execute or clear on an axis but 0"},
      {"queue for all axes", [](mc_info_t* m) { return mc_dispatch_table.queue_joystick(m, 8, 0); },
       "30(8,0): axis out of range"},
      {"release without a queue", [](mc_info_t* m) { return mc_dispatch_table.delay_motion(m, 0); },
       "31(0): release without a queue"},
      {"cancel without a queue",
       [](mc_info_t* m) { return mc_dispatch_table.cancel_delayed_motion(m); },
       "34: cancel without a queue"},
      {"stop of axis 9", [](mc_info_t* m) { return mc_dispatch_table.stop(m, 9); },
       "14(9): axis out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call(mc);
    // Comparing the whole list also proves that a bad request leaves one violation and not
    // several. The call's own answer is ignored, as a refusal shows in this list.
    EXPECT_EQ(take_violations(), std::vector<std::string>{c.violation});
  }
  // Axis 0 was sent a NaN move above, so this shows that a refused move leaves the record alone.
  EXPECT_EQ(mc->axis[0].moved, 0);
  EXPECT_EQ(mc_dispatch_table.get_axis_status(mc, 10, status), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.get_supports_external_closed_loop(mc, 8, &flag), NO_ERROR);
  EXPECT_EQ(take_violations(),
            (std::vector<std::string>{"15(10): axis out of range", "47(8): axis out of range"}));
}

TEST_P(RecordingFamily, MovesKeepTheRecordAndQueuedMovesStartAtTheRelease) {
  // Axis 0 moves in absolute mode and axis 1 in relative mode. The expected counts follow from
  // 20000 counts per unit: 0.5 gives 10000 and -0.25 gives -5000, so axis 1 goes from 100 to
  // -4900.
  mc->axis[0].mode = 1;
  mc->axis[1].last_counts = 100;
  ASSERT_EQ(mc_dispatch_table.delay_motion(mc, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(mc, 0, 0.5f), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(mc, 1, -0.25f), NO_ERROR);
  EXPECT_EQ(mc->axis[0].moved, 0);
  ASSERT_EQ(mc_dispatch_table.delay_motion(mc, 0), NO_ERROR);
  EXPECT_EQ(mc->axis[0].moved, 1);
  EXPECT_EQ(mc->axis[0].last_counts, 10000);
  EXPECT_EQ(mc->axis[1].last_counts, 100 - 5000);  // relative: moved by the distance
  // No move was sent to axis 2, so its count is still unknown.
  EXPECT_EQ(mc->axis[2].last_counts, MC_NO_POSITION);

  ASSERT_EQ(mc_dispatch_table.delay_motion(mc, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(mc, 2, 0.5f), NO_ERROR);
  // The cancel drops the queued move and also ends queuing, so axis 2 does not move and a further
  // release would be a violation.
  ASSERT_EQ(mc_dispatch_table.cancel_delayed_motion(mc), NO_ERROR);
  EXPECT_EQ(mc->axis[2].moved, 0);
  EXPECT_FALSE(mc_rec.delaying);

  const std::uint16_t axes[] = {0, MC_AXIS_NOT_FOUND, 2};
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(mc, axes, 3, 65001), NO_ERROR);
  EXPECT_EQ(mc_rec_take(),
            "31(1) 12(0,0.5) 12(1,-0.25) 31(0) 31(1) 12(2,0.5) 34 33([0,65535,2],3,65001)");
}

TEST_P(RecordingFamily, JoystickSlotsKeepTheMaskAndTheQueueRunsOnExecute) {
  mc->axis[0].last_counts = 5;
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, 0), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, 0x01);
  EXPECT_EQ(mc->axis[0].last_counts, MC_NO_POSITION);
  // Queues a disable of axis 0 and an enable of axis 3. On execute the mask goes from 0x01 to 0
  // and then to 0x08.
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 3, 0), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, 0x01);  // nothing happens before the execute
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 2), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, 0x08);
  EXPECT_EQ(mc->axis[3].joy_on, 1);
  EXPECT_EQ(mc->axis[0].joy_on, 0);
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 1, 0), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 3), NO_ERROR);
  // Running an empty queue is allowed, so this execute succeeds and would expose an entry that had
  // survived the clear.
  ASSERT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 2), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, 0x08);  // the cleared entry never ran
  ASSERT_EQ(mc_dispatch_table.enable_joy(mc, 8), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, MC_JOY_ALL_ON);
  ASSERT_EQ(mc_dispatch_table.disable_joy(mc, 8), NO_ERROR);
  EXPECT_EQ(mc->joystick_mask, 0);
  EXPECT_EQ(mc->axis[3].joy_on, 0);
}

TEST_P(RecordingFamily, StatusesFollowTheirScriptPerPollOrByTheClock) {
  // Axis 0 reads 1 twice and then idles at 2. Axis 1 reads 1 until 10 ms have passed, then 5 once,
  // then 2. Axis 2 has no script and reads 2 throughout.
  mc_rec_status_for(0, 1, 2);
  mc_rec_status_until(1, 1, plat_monotonic_ns() + 10'000'000);
  mc_rec_status_for(1, 5, 1);
  mc_rec_status_for(MC_CONTROLLER_AXIS, MC_ERR_KILL_SWITCH, 1);
  auto poll = [&] {
    std::uint16_t v[8];
    EXPECT_EQ(mc_dispatch_table.get_axis_status(mc, 8, v), NO_ERROR);
    return std::to_string(v[0]) + std::to_string(v[1]) + std::to_string(v[2]);
  };
  EXPECT_EQ(poll(), "112");
  EXPECT_EQ(poll(), "112");
  plat_sleep_ns(10'000'000);
  EXPECT_EQ(poll(), "252");  // axis 1's clock step is over: its next step, then idle
  EXPECT_EQ(poll(), "222");
  // The four polls of all axes did not touch the controller's script, so its single step is still
  // there for this read. The next read finds it used up and gives 0.
  std::uint16_t controller = 0;
  ASSERT_EQ(mc_dispatch_table.get_axis_status(mc, 9, &controller), NO_ERROR);
  EXPECT_EQ(controller, MC_ERR_KILL_SWITCH);
  ASSERT_EQ(mc_dispatch_table.get_axis_status(mc, 9, &controller), NO_ERROR);
  EXPECT_EQ(controller, 0);
  // Reads of the controller alone are not counted, so the two above leave the count at 4.
  EXPECT_EQ(mc_rec.status_polls, 4);
}

TEST_P(RecordingFamily, FaultsComeByCallTextOrForTheNextCallsOfASlot) {
  // The text fault hits both executes, while the queued fault for slot 9 lasts for two calls and
  // the third succeeds. Failed calls still appear in the transcript.
  mc_rec.call_results["30(0,2)"] = ERR_MC_COMM;
  mc_rec_fail_next(9, ERR_MC_NAK, 2);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 0), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 2), ERR_MC_COMM);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(mc, 0, 2), ERR_MC_COMM);
  EXPECT_EQ(mc->axis[0].joy_on, 0);  // a failed execute changes nothing
  EXPECT_EQ(mc_dispatch_table.disable_joy(mc, 1), ERR_MC_NAK);
  EXPECT_EQ(mc_dispatch_table.disable_joy(mc, 1), ERR_MC_NAK);
  EXPECT_EQ(mc_dispatch_table.disable_joy(mc, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "30(0,0) 30(0,2) 30(0,2) 9(1) 9(1) 9(1)");
}

}  // namespace

// ---- 5. homing ----

namespace {

TEST_P(RecordingFamily, HomesTakeTheirTimeAndThenTheAxesHaveFoundHome) {
  // Cleared first so that a flag found set later must come from one of the home slots.
  for (mc_axis_t& a : mc->axis) a.home_found = 0;
  mc_rec.home_ns[33] = 5'000'000'000;
  mc_rec.home_ns[20] = 250'000'000'000;
  const std::uint16_t axes[] = {0, MC_AXIS_NOT_FOUND, 3};
  std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_dispatch_table.home_multiple_axes(mc, axes, 3, 0), NO_ERROR);
  // Two real axes are in the list, yet the time passes once. The exact comparison needs a platform
  // clock that moves by the sleep and nothing else.
  EXPECT_EQ(plat_monotonic_ns() - start, 5'000'000'000);
  EXPECT_EQ(mc->axis[0].home_found + mc->axis[3].home_found, 2);
  EXPECT_EQ(mc->axis[1].home_found, 0);

  start = plat_monotonic_ns();
  ASSERT_EQ(mc_dispatch_table.z_home(mc, 65001), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - start, 250'000'000'000);
  // Slot 20 takes a serial number and no axis; axis 2 is marked because the fixture's record has
  // its Z there.
  EXPECT_EQ(mc->axis[2].home_found, 1);

  // A failed home finds nothing and takes no time.
  mc_rec_fail_next(21, ERR_MC_CANT_FIND_HOME);
  start = plat_monotonic_ns();
  EXPECT_EQ(mc_dispatch_table.find_home(mc, 1), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(plat_monotonic_ns(), start);
  EXPECT_EQ(mc->axis[1].home_found, 0);
  // home_ns has no entry for slot 21, so this home finishes without a wait.
  ASSERT_EQ(mc_dispatch_table.find_home(mc, 4), NO_ERROR);
  EXPECT_EQ(mc->axis[4].home_found, 1);

  // Slot 25 answers per axis: the homed axes, then the script for the others.
  mc_rec.home_state = 0;
  mc_rec.axis_home_state[5] = 3;
  std::string states;
  for (std::uint16_t i = 0; i < 6; ++i) {
    // Starts at a value that no axis is scripted to give, so an output left unwritten would show
    // up in the string.
    std::uint16_t state = 9;
    ASSERT_EQ(mc_dispatch_table.home_state(mc, i, &state), NO_ERROR);
    states += std::to_string(state);
  }
  // Axes 0 and 3 were homed by the list, 2 by the Z home and 4 by its own call, so they read 1.
  // Axis 1 failed and falls back to home_state 0, and axis 5 has its scripted 3.
  EXPECT_EQ(states, "101113");
  EXPECT_EQ(mc->axis[5].home_found, 1);
  EXPECT_EQ(mc_rec_take(),
            "33([0,65535,3],3,0) 20(65001) 21(1) 21(4) 25(0) 25(1) 25(2) 25(3) 25(4) 25(5)");
}

TEST_P(RecordingFamily, HomingAnInactiveAxisIsAViolation) {
  // Axis 6 is inactive and axis 1 is usable, so this list shows that one bad entry stops the
  // homing of the good one as well.
  const std::uint16_t axes[] = {6, 1};
  mc->axis[1].home_found = 0;
  // Refused homes still answer NO_ERROR, as no fault is scripted; the violations are what tell
  // them apart from a real home.
  EXPECT_EQ(mc_dispatch_table.find_home(mc, 7), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.find_home(mc, 8), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(mc, axes, 2, 0), NO_ERROR);
  EXPECT_EQ(take_violations(),
            (std::vector<std::string>{"21(7): home of an inactive axis",
                                      "21(8): axis out of range",
                                      "33([6,1],2,0): home of an inactive axis"}));
  EXPECT_EQ(mc->axis[7].home_found, 0);
  EXPECT_EQ(mc->axis[1].home_found, 0);  // a refused list homes none of its axes
}

}  // namespace
