// Joystick and position-report stacks, status texts and dumps.
//
//   1. applying a joystick mask, and the stacks' growth
//   2. the joystick stack and restore
//   3. the position-report stack
//   4. status texts and dumps
#include "motion/mc_status.h"

#include <array>

#include "core/hooks.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"

// ---- 1. applying a joystick mask, and the stacks' growth ----

namespace {

// Puts mask m in place of the current mask. Masks that differ in a few bits are changed through
// the joystick queue, so the axes change together; every message carries the caller's name.
err_code_t apply_mask(mc_info_t* mcp, char m, const char* routine) {
  // Both masks become unsigned so that the XOR and bit tests below work on plain values 0 to 255,
  // whether or not char is signed on the platform.
  const auto want = static_cast<unsigned char>(m);
  const auto have = static_cast<unsigned char>(mcp->joystick_mask);
  // An unchanged mask reaches no slot of the dispatch table. Callers still do their stack
  // bookkeeping, so a push of the current mask stays paired with its pop.
  if (want == have) return NO_ERROR;
  err_code_t err = NO_ERROR;
  bool queued = false;  // the queue holds entries that were not executed
  // The two full masks take one call for all axes instead of a queue entry per changed bit.
  // Neither branch sets queued, so a failure here is reported without a clear.
  if (m == MC_JOY_ALL_OFF) {
    err = mc_dispatch_table.disable_joy(mcp, MC_ALL_AXES);
  } else if (m == MC_JOY_ALL_ON) {
    err = mc_dispatch_table.enable_joy(mcp, MC_ALL_AXES);
  } else {
    // Bit i stands for axis i, and the last argument is 0 to enable or 1 to disable. Going from
    // 0x01 to 0x06 the XOR is 0x07, so axis 0 is queued with 1, axes 1 and 2 with 0. The first
    // failure ends the loop.
    for (int i = 0; i < 8 && err == NO_ERROR; ++i) {
      const unsigned bit = 1u << i;
      if (((want ^ have) & bit) == 0) continue;
      err = mc_dispatch_table.queue_joystick(mcp, static_cast<std::uint16_t>(i),
                                             (want & bit) != 0 ? 0 : 1);
      if (err != NO_ERROR) {
        msg_callback("%s: error queuing joysticks, axis %d\n", routine, i);
      } else {
        queued = true;
      }
    }
    // Command 2 executes what was queued. It is sent only when every entry was accepted, so a
    // partly built change is not carried out.
    if (err == NO_ERROR) {
      err = mc_dispatch_table.queue_joystick(mcp, 0, 2);
      if (err != NO_ERROR) {
        msg_callback("%s: error executing queue_joystick\n", routine);
      } else {
        queued = false;
      }
    }
  }
  if (err != NO_ERROR) {
    msg_callback("%s() failed - %s\n", routine, err_name(err));
    // Entries left in the queue would be executed by the next caller's execute.
    if (queued) {
      // Command 3 empties the queue. Its result is kept apart from err, so the caller gets the
      // error that stopped the change and a failed clear is only reported.
      err_code_t clear = mc_dispatch_table.queue_joystick(mcp, 0, 3);
      if (clear != NO_ERROR) {
        msg_callback("%s() failed clearing joystick queue - %s\n", routine, err_name(clear));
      }
    }
  }
  return err;
}

// Makes room for one more entry above index, growing the array by MC_STACK_GROWTH entries
// through the allocator hook. The first growth, from no array, is silent.
err_code_t make_room(char** stack, std::int32_t index, std::int32_t* size, const char* routine) {
  // The next entry goes to index + 1, which must lie below the size. With size 10, index 8 still
  // fits (9 < 10), while index 9 makes the array grow to 20.
  if (*stack != nullptr && index + 1 < *size) return NO_ERROR;
  const bool existed = *stack != nullptr;
  // Without an array the recorded size is ignored and counting starts at 0. The loop below covers
  // an index that one growth step would not reach.
  std::int32_t new_size = (existed ? *size : 0) + MC_STACK_GROWTH;
  while (new_size <= index + 1) new_size += MC_STACK_GROWTH;
  // The result goes to a local first: when memory runs out, the record keeps its old array pointer
  // and its old size.
  auto* grown = static_cast<char*>(u_realloc_fn(*stack, static_cast<std::size_t>(new_size)));
  if (grown == nullptr) return ERR_NO_MEM;
  *stack = grown;
  *size = new_size;
  if (existed) msg_callback("%s: stack size has increased to %d\n", routine, new_size);
  return NO_ERROR;
}

// Calls the slot without comparing with the current state, so a push or pop of an unchanged state
// still reaches the controller.
err_code_t set_pos_report(mc_info_t* mcp, bool on) {
  return on ? mc_dispatch_table.enable_pos_report(mcp) : mc_dispatch_table.disable_pos_report(mcp);
}

}  // namespace

// ---- 2. the joystick stack and restore ----

err_code_t mc_push_joystick(mc_info_t* mcp, char mask) {
  constexpr const char* kName = "mc_push_joystick";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  // Taken before apply_mask, because a successful change updates joystick_mask in the record.
  const char current = mcp->joystick_mask;
  // A damaged index is reset to empty and the call ends there: the mask is not applied and nothing
  // is saved. mc_push_pos_report differs, as it resets the index and goes on.
  if (mcp->joystick_index < -1) {
    msg_callback("%s: invalid stack index %d\n", kName, mcp->joystick_index);
    mcp->joystick_index = -1;
    return NO_ERROR;
  }
  // Room is made before the mask is applied, so running out of memory leaves the joysticks as they
  // were. The entry is written last, so a failed push needs no pop.
  err_code_t err = make_room(&mcp->joystick_stack, mcp->joystick_index, &mcp->joystick_size, kName);
  if (err == NO_ERROR) err = apply_mask(mcp, mask, kName);
  if (err != NO_ERROR) return err;
  mcp->joystick_stack[++mcp->joystick_index] = current;
  return NO_ERROR;
}

err_code_t mc_pop_joystick(mc_info_t* mcp) {
  constexpr const char* kName = "mc_pop_joystick";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  // Popping an empty stack changes nothing and counts as success; the message is the sole sign of
  // an unpaired pop.
  if (mcp->joystick_index < 0) {
    msg_callback("%s: invalid stack index %d\n", kName, mcp->joystick_index);
    return NO_ERROR;
  }
  // Reading at this index would go past the array. The index is left as found, so later pops
  // report the same error.
  if (mcp->joystick_index >= mcp->joystick_size) {
    msg_callback("%s: stack index %d >= stack size %d\n", kName, mcp->joystick_index,
                 mcp->joystick_size);
    return ERR_INTERNAL_QS;
  }
  if (mcp->joystick_stack == nullptr) {
    msg_callback("%s: joystick_stack is NULL\n", kName);
    return NO_ERROR;
  }
  // The entry goes whatever the apply answers: a failed pop is not retried by the next one.
  const char mask = mcp->joystick_stack[mcp->joystick_index--];
  // The mask in force now is not saved anywhere. If it already equals the popped one, no slot is
  // called.
  return apply_mask(mcp, mask, kName);
}

// Reads the joy_on flag of each axis, not joystick_mask. With a null argument the caller's array
// stays unwritten.
void mc_get_joystick_states(const mc_info_t* mcp, char states[8]) {
  if (mcp == nullptr || states == nullptr) return;
  for (int i = 0; i < MC_MAX_AXES; ++i) states[i] = static_cast<char>(mcp->axis[i].joy_on);
}

// Works from the caller's flags and leaves the joystick stack alone.
err_code_t mc_restore_joystick(mc_info_t* mcp, const char states[8]) {
  constexpr const char* kName = "mc_restore_joystick";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (states == nullptr) return ERR_INVALID_PARAM;
  // The single call for all axes needs all the entries non-zero, including those beyond the
  // controller's own axis count.
  bool all = true;
  for (int i = 0; i < MC_MAX_AXES; ++i) all = all && states[i] != 0;
  if (all) return mc_dispatch_table.enable_joy(mcp, MC_ALL_AXES);

  const int axes = mc_dispatch_table.get_num_axes();
  err_code_t err = NO_ERROR;
  bool queued = false;
  // Entries at or above the controller's axis count are ignored. With six axes, a non-zero
  // states[7] queues nothing.
  for (int j = 0; j < axes && j < MC_MAX_AXES && err == NO_ERROR; ++j) {
    if (states[j] == 0) continue;
    err = mc_dispatch_table.queue_joystick(mcp, static_cast<std::uint16_t>(j), 0);
    if (err != NO_ERROR) {
      msg_callback("%s: error queuing joysticks, axis %d\n", kName, j);
    } else {
      queued = true;
    }
  }
  // The execute is sent even when no entry was queued, as with an array of zeros.
  if (err == NO_ERROR) {
    err = mc_dispatch_table.queue_joystick(mcp, 0, 2);
    if (err != NO_ERROR) {
      msg_callback("%s: error executing queue_joystick\n", kName);
    } else {
      queued = false;
    }
  }
  if (err != NO_ERROR) {
    msg_callback("%s() failed - %s\n", kName, err_name(err));
    // As in apply_mask, leftover entries are cleared so that a later execute does not carry them
    // out, and err keeps the first failure.
    if (queued) {
      err_code_t clear = mc_dispatch_table.queue_joystick(mcp, 0, 3);
      if (clear != NO_ERROR) {
        msg_callback("%s() failed clearing joystick queue - %s\n", kName, err_name(clear));
      }
    }
  }
  return err;
}

int mc_joysticks_all_off(const mc_info_t* mcp) {
  // Without a record no axis can be under the joystick, so the answer is 1.
  if (mcp == nullptr) return 1;
  for (const mc_axis_t& a : mcp->axis) {
    if (a.active != 0 && a.joy_on != 0) return 0;
  }
  return 1;
}

// ---- 3. the position-report stack ----

err_code_t mc_push_pos_report(mc_info_t* mcp, std::uint8_t on) {
  constexpr const char* kName = "mc_push_pos_report";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  // Saved before the slot is called, since switching reports changes pos_report_state.
  const char saved = mcp->pos_report_state;
  // After the reset the push carries on as on an empty stack: index -5 becomes -1 and the saved
  // state lands in entry 0.
  if (mcp->pos_report_index < -1) {
    msg_callback("%s: invalid stack index %d\n", kName, mcp->pos_report_index);
    mcp->pos_report_index = -1;
  }
  err_code_t err =
      make_room(&mcp->pos_report_stack, mcp->pos_report_index, &mcp->pos_report_size, kName);
  if (err == NO_ERROR) err = set_pos_report(mcp, on != 0);
  if (err != NO_ERROR) return err;
  mcp->pos_report_stack[++mcp->pos_report_index] = saved;
  return NO_ERROR;
}

err_code_t mc_pop_pos_report(mc_info_t* mcp) {
  constexpr const char* kName = "mc_pop_pos_report";
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (mcp->pos_report_index < 0) {
    msg_callback("%s: invalid stack index %d\n", kName, mcp->pos_report_index);
    return NO_ERROR;
  }
  if (mcp->pos_report_index >= mcp->pos_report_size) {
    msg_callback("%s: stack index %d >= stack size %d\n", kName, mcp->pos_report_index,
                 mcp->pos_report_size);
    return ERR_INTERNAL_QS;
  }
  if (mcp->pos_report_stack == nullptr) {
    msg_callback("%s: stack is NULL\n", kName);
    return NO_ERROR;
  }
  // The index drops before the slot is called, so the entry is gone even if the switch fails and
  // the next pop takes the one below.
  const char saved = mcp->pos_report_stack[mcp->pos_report_index--];
  return set_pos_report(mcp, saved != 0);
}

// ---- 4. status texts and dumps ----

namespace {

// Indexed by the MC_STATUS_ values, so the order must follow that enum. Each name is padded to 16
// characters to keep the columns of mc_show_status aligned.
constexpr std::array<const char*, 8> kStatusNames = {
    "Unknown         ", "Moving          ", "Not Moving      ", "Not Moving Error",
    "Unavailable     ", "Invalid Move    ", "Joystick Cntrl  ", "Kill Switch     ",
};

const char* yes_no(int flag) { return flag != 0 ? "yes" : "no"; }

}  // namespace

const char* mc_status_name(std::uint16_t status) {
  return kStatusNames[status < kStatusNames.size() ? status : 0];
}

// Unlike mc_status_name, this gives MC_STATUS_UNKNOWN the default text, while 255 has a text of
// its own. The error matters only for MC_STATUS_INVALID_MOVE.
const char* mc_status_text(std::uint16_t status, int error) {
  switch (status) {
    case MC_STATUS_MOVING:
      return "Axis is moving";
    case MC_STATUS_NOT_MOVING:
      return "Axis is not moving";
    case MC_STATUS_NOT_MOVING_ERROR:
      return "Axis not moving error";
    case MC_STATUS_UNAVAILABLE:
      return "Axis unavailable";
    case MC_STATUS_INVALID_MOVE:
      switch (error) {
        case 12:
          return "Invalid axis move: axis busy";
        case 17:
          return "Invalid axis move: no home";
        case 22:
          return "Invalid axis move: joystick enabled";
        case 23:
          return "Invalid axis move: move too large";
        default:
          return "Invalid axis move: no error ?";
      }
    case MC_STATUS_JOYSTICK:
      return "Axis under joystick control";
    case MC_STATUS_KILL_SWITCH:
      return "Kill switch";
    case 255:
      return "unknown status value";
    default:
      return "bad status value";
  }
}

err_code_t mc_show_status(mc_info_t* mcp, FILE* stream) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  // Zeroed so that an entry the slot leaves unwritten reads as status 0 without an error.
  std::uint16_t status[MC_MAX_AXES] = {};
  std::uint16_t error[MC_MAX_AXES] = {};
  err_code_t err = mc_dispatch_table.get_axis_status(mcp, MC_ALL_AXES, status);
  // Both queries must succeed before the first line is printed, so a failure leaves the stream
  // untouched.
  if (err == NO_ERROR) err = mc_dispatch_table.get_error(mcp, MC_ALL_AXES, error);
  if (err != NO_ERROR) {
    msg_callback("mc_show_status failed: %s\n", err_name(err));
    return err;
  }
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    const mc_axis_t& a = mcp->axis[i];
    if (a.active == 0) continue;
    msg_file(stream, "Axis %c  %2d", a.label, status[i]);
    msg_file(stream, " %s", mc_status_name(status[i]));
    if (error[i] > 0) {
      msg_file(stream, "err=%d\n", error[i]);
    } else {
      msg_file(stream, "\n");
    }
  }
  return NO_ERROR;
}

// Prints what the record holds and asks the controller nothing, so the values are as fresh as the
// last update of the record.
void mc_show_config(const mc_info_t* mcp) {
  if (mcp == nullptr) return;
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    const mc_axis_t& a = mcp->axis[i];
    msg_callback("axis %d\n", i);
    if (a.active == 0) {
      msg_callback(" not active\n");
      continue;
    }
    msg_callback("     label: %c\n", a.label);
    msg_callback("     steps: %d\n", a.steps);
    msg_callback("microsteps: %d\n", a.microsteps);
    msg_callback("     pitch: %f\n", static_cast<double>(a.pitch));
    msg_callback("  limit sw: %s\n", yes_no(a.limit_sw));
    msg_callback(" home type: %d\n", a.home_type);
    msg_callback("       min: %f\n", static_cast<double>(a.min));
    msg_callback("       max: %f\n", static_cast<double>(a.max));
    msg_callback("      zero: %f\n", static_cast<double>(a.zero));
    msg_callback(" user zero: %f\n", static_cast<double>(a.user_zero));
    // Only mode 1 prints as abs; every other value prints as rel.
    msg_callback("      mode: %s\n", a.mode == 1 ? "abs" : "rel");
    msg_callback("      home: %s\n", yes_no(a.home_found));
    msg_callback("     moved: %s\n", yes_no(a.moved));
    msg_callback("   pos rep: %f\n", static_cast<double>(a.reported_pos));
    msg_callback("    joy on: %s\n", yes_no(a.joy_on));
  }
}
