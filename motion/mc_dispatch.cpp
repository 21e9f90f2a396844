// Motion dispatch table.
//
//   1. defaults and empty operations
//   2. the family tables
//   3. selection and reset
//   4. open and close
#include "motion/mc_dispatch.h"

#include <cctype>
#include <string>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "motion/backends/brel.h"
#include "motion/backends/mwi_binding.h"
#include "motion/backends/pmac.h"
#include "motion/backends/qvx.h"
#include "motion/mc_dispatch_testing.h"
#include "motion/mc_records.h"

// ---- 1. defaults and empty operations ----

int mc_default_poll_events(mc_info_t*) {
  u_noop();
  return 0;
}
// Slots 27 and 46 return plain numbers, so an error code from mc_not_avail would be taken for a
// controller type or an axis count; they need defaults of their own.
int mc_default_controller_type() { return MC_CONTROLLER_NONE; }
int mc_default_num_axes() { return MC_MAX_AXES; }
err_code_t mc_close_comm_not_avail(sys_info_t*, mc_info_t*) { return ERR_MC_NOT_AVAIL; }
err_code_t mc_open_comm_not_avail(sys_info_t*, const char*, std::uint8_t, std::uint8_t) {
  return ERR_MC_NOT_AVAIL;
}
err_code_t mc_flush_comm_not_avail(mc_info_t*) { return ERR_MC_NOT_AVAIL; }

err_code_t mc_stub_flag(mc_info_t*, std::uint8_t* flag) {
  // The flag is cleared as well as success returned, so a caller that looks only at the flag reads
  // "off" and not whatever its byte held before. A null flag is accepted.
  if (flag != nullptr) *flag = 0;
  return NO_ERROR;
}
err_code_t mc_stub_axis_flag(mc_info_t*, std::uint16_t, std::uint8_t* flag) {
  if (flag != nullptr) *flag = 0;
  return NO_ERROR;
}

namespace {

// mc_not_avail is a template, and each slot's pointer type picks the matching instance, so one
// name serves many signatures. The initializers must follow the declaration order in
// mc_dispatch_t. A slot added there but left out here would be a null pointer, and calling it
// through the table would crash.
constexpr mc_dispatch_t kDefaults = {
    .get_axis_config = mc_not_avail,
    .set_accel = mc_not_avail,
    .set_velocity = mc_not_avail,
    .set_ss_vel = mc_not_avail,
    .set_mode = mc_not_avail,
    .enable_fkey = mc_not_avail,
    .disable_fkey = mc_not_avail,
    .enable_joy = mc_not_avail,
    .disable_joy = mc_not_avail,
    .enable_pos_report = mc_not_avail,
    .disable_pos_report = mc_not_avail,
    .move = mc_not_avail,
    .unused_13 = mc_not_avail,
    .stop = mc_not_avail,
    .get_axis_status = mc_not_avail,
    .get_error = mc_not_avail,
    .get_ipos = mc_not_avail,
    .get_revision = mc_not_avail,
    .fkey_label = mc_not_avail,
    .z_home = mc_not_avail,
    .find_home = mc_not_avail,
    .get_event = mc_not_avail,
    .poll_events = mc_default_poll_events,
    .get_config = mc_not_avail,
    .home_state = mc_not_avail,
    .axis_pos_report = mc_not_avail,
    .get_controller_type = mc_default_controller_type,
    .vect_motion = mc_not_avail,
    .get_vect_motion = mc_not_avail,
    .queue_joystick = mc_not_avail,
    .delay_motion = mc_not_avail,
    .get_delay_motion = mc_not_avail,
    .home_multiple_axes = mc_not_avail,
    .cancel_delayed_motion = mc_not_avail,
    .clamp_stage = mc_not_avail,
    .unclamp_stage = mc_not_avail,
    .enable_auto_clamp = mc_not_avail,
    .disable_auto_clamp = mc_not_avail,
    .enable_auto_focus = mc_not_avail,
    .disable_auto_focus = mc_not_avail,
    .auto_focus_zero_set = mc_not_avail,
    .auto_focus_zero_clear = mc_not_avail,
    .is_auto_focus_enabled = mc_not_avail,
    .is_auto_focus_zero_set = mc_not_avail,
    .is_stage_clamped = mc_not_avail,
    .get_num_axes = mc_default_num_axes,
    .get_supports_external_closed_loop = mc_not_avail,
    .get_external_closed_loop_enabled = mc_not_avail,
    .set_external_closed_loop_enabled = mc_not_avail,
    .get_external_closed_loop_amp_fault = mc_not_avail,
    .set_align_view_indicator = mc_not_avail,
    .close_comm = mc_close_comm_not_avail,
    .open_comm = mc_open_comm_not_avail,
    .flush_comm = mc_flush_comm_not_avail,
};

// ---- 2. the family tables ----
// Each family starts from the defaults and fills every slot but 13, which answers
// ERR_MC_NOT_AVAIL as an unselected controller does.

// Vector, delayed and clamped motion and the focus aids, which the BREL and QVX controllers
// do not have: each succeeds doing nothing, and each flag reads as off.
constexpr void fill_empty_operations(mc_dispatch_t* t) {
  t->vect_motion = mc_stub;
  // mc_stub ignores its arguments and would leave the caller's byte unset, so slots with a flag
  // output take mc_stub_flag, or mc_stub_axis_flag where an axis comes before the flag.
  t->get_vect_motion = mc_stub_flag;
  t->delay_motion = mc_stub;
  t->get_delay_motion = mc_stub_flag;
  t->cancel_delayed_motion = mc_stub;
  t->clamp_stage = mc_stub;
  t->unclamp_stage = mc_stub;
  t->enable_auto_clamp = mc_stub;
  t->disable_auto_clamp = mc_stub;
  t->enable_auto_focus = mc_stub;
  t->disable_auto_focus = mc_stub;
  t->auto_focus_zero_set = mc_stub;
  t->auto_focus_zero_clear = mc_stub;
  t->is_auto_focus_enabled = mc_stub_flag;
  t->is_auto_focus_zero_set = mc_stub_flag;
  t->is_stage_clamped = mc_stub_axis_flag;
}

// A slot missed here stays callable through the copied default, so the omission shows up as
// ERR_MC_NOT_AVAIL at run time and not as a compile error.
constexpr mc_dispatch_t make_brel_table() {
  mc_dispatch_t t = kDefaults;
  t.get_axis_config = mc_get_axis_config_brel;
  t.set_accel = mc_set_accel_brel;
  t.set_velocity = mc_set_velocity_brel;
  t.set_ss_vel = mc_set_ss_vel_brel;
  t.set_mode = mc_set_mode_brel;
  t.enable_fkey = mc_enable_fkey_brel;
  t.disable_fkey = mc_disable_fkey_brel;
  t.enable_joy = mc_enable_joy_brel;
  t.disable_joy = mc_disable_joy_brel;
  t.enable_pos_report = mc_enable_pos_report_brel;
  t.disable_pos_report = mc_disable_pos_report_brel;
  t.move = mc_move_brel;
  t.stop = mc_stop_brel;
  t.get_axis_status = mc_get_status_brel;
  t.get_error = mc_get_error_brel;
  t.get_ipos = mc_get_ipos_brel;
  t.get_revision = mc_get_revision_brel;
  t.fkey_label = mc_fkey_label_brel;
  t.z_home = mc_z_home_brel;
  t.find_home = mc_find_home_brel;
  t.get_event = mc_get_event_brel;
  t.poll_events = mc_poll_events_brel;
  t.get_config = mc_get_config_brel;
  t.home_state = mc_home_state_brel;
  t.axis_pos_report = mc_axis_pos_report_brel;
  t.get_controller_type = mc_get_controller_type_brel;
  t.queue_joystick = mc_queue_joystick_brel;
  t.home_multiple_axes = mc_home_multiple_axes_brel;
  t.close_comm = mc_close_comm_brel;
  t.open_comm = mc_open_comm_brel;
  t.flush_comm = mc_flush_comm_brel;
  // Overwrites its sixteen slots whatever they held, so a BREL function for one of them would have
  // to be assigned after this call.
  fill_empty_operations(&t);
  t.get_num_axes = mc_get_num_axes_brel;
  t.get_supports_external_closed_loop = mc_get_supports_external_closed_loop_brel;
  t.get_external_closed_loop_enabled = mc_get_external_closed_loop_enabled_brel;
  t.set_external_closed_loop_enabled = mc_set_external_closed_loop_enabled_brel;
  t.get_external_closed_loop_amp_fault = mc_get_external_closed_loop_amp_fault_brel;
  // Kept out of fill_empty_operations because QVX, which shares that helper, has a real function
  // for this slot.
  t.set_align_view_indicator = mc_stub;
  return t;
}

// The one family with a function of its own in every slot but 13; it uses no empty operations, so
// vector, delayed and clamped motion and the focus aids really reach the controller code.
constexpr mc_dispatch_t make_pmac_table() {
  mc_dispatch_t t = kDefaults;
  t.get_axis_config = mc_get_axis_config_pmac;
  t.set_accel = mc_set_accel_pmac;
  t.set_velocity = mc_set_velocity_pmac;
  t.set_mode = mc_set_mode_pmac;
  t.enable_fkey = mc_enable_fkey_pmac;
  t.disable_fkey = mc_disable_fkey_pmac;
  t.enable_joy = mc_enable_joy_pmac;
  t.disable_joy = mc_disable_joy_pmac;
  t.enable_pos_report = mc_enable_pos_report_pmac;
  t.disable_pos_report = mc_disable_pos_report_pmac;
  t.move = mc_move_pmac;
  t.stop = mc_stop_pmac;
  t.get_axis_status = mc_get_status_pmac;
  t.get_error = mc_get_error_pmac;
  t.get_ipos = mc_get_ipos_pmac;
  t.get_revision = mc_get_revision_pmac;
  t.fkey_label = mc_fkey_label_pmac;
  t.z_home = mc_z_home_pmac;
  t.find_home = mc_find_home_pmac;
  t.get_event = mc_get_event_pmac;
  t.poll_events = mc_poll_events_pmac;
  t.get_config = mc_get_config_pmac;
  t.home_state = mc_home_state_pmac;
  t.axis_pos_report = mc_axis_pos_report_pmac;
  t.vect_motion = mc_vect_motion_pmac;
  t.get_vect_motion = mc_get_vect_motion_pmac;
  t.queue_joystick = mc_queue_joystick_pmac;
  t.delay_motion = mc_delay_motion_pmac;
  t.get_delay_motion = mc_get_delay_motion_pmac;
  t.home_multiple_axes = mc_home_multiple_axes_pmac;
  t.cancel_delayed_motion = mc_cancel_delayed_motion_pmac;
  t.clamp_stage = mc_clamp_stage_pmac;
  t.unclamp_stage = mc_unclamp_stage_pmac;
  t.enable_auto_clamp = mc_enable_auto_clamp_pmac;
  t.disable_auto_clamp = mc_disable_auto_clamp_pmac;
  t.enable_auto_focus = mc_enable_auto_focus_pmac;
  t.disable_auto_focus = mc_disable_auto_focus_pmac;
  t.auto_focus_zero_set = mc_auto_focus_zero_set_pmac;
  t.auto_focus_zero_clear = mc_auto_focus_zero_clear_pmac;
  t.is_auto_focus_enabled = mc_is_auto_focus_enabled_pmac;
  t.is_auto_focus_zero_set = mc_is_auto_focus_zero_set_pmac;
  t.is_stage_clamped = mc_is_stage_clamped_pmac;
  t.set_ss_vel = mc_set_ss_vel_pmac;
  t.get_controller_type = mc_get_controller_type_pmac;
  t.get_num_axes = mc_get_num_axes_pmac;
  t.get_supports_external_closed_loop = mc_get_supports_external_closed_loop_pmac;
  t.get_external_closed_loop_enabled = mc_get_external_closed_loop_enabled_pmac;
  t.set_external_closed_loop_enabled = mc_set_external_closed_loop_enabled_pmac;
  t.get_external_closed_loop_amp_fault = mc_get_external_closed_loop_amp_fault_pmac;
  t.set_align_view_indicator = mc_set_align_view_indicator_pmac;
  t.close_comm = mc_close_comm_pmac;
  t.open_comm = mc_open_comm_pmac;
  t.flush_comm = mc_flush_comm_pmac;
  return t;
}

constexpr mc_dispatch_t make_qvx_table() {
  mc_dispatch_t t = kDefaults;
  t.get_axis_config = mc_get_axis_config_qvx;
  t.set_accel = mc_set_accel_qvx;
  t.set_velocity = mc_set_velocity_qvx;
  // Succeeds without doing anything, as do the function-key slots and fkey_label below, so generic
  // code can call them without asking which family is selected. A zero return here does not mean
  // that a setting was changed.
  t.set_ss_vel = mc_stub;
  t.set_mode = mc_set_mode_qvx;
  t.enable_fkey = mc_stub;
  t.disable_fkey = mc_stub;
  t.enable_joy = mc_enable_joystick_qvx;
  t.disable_joy = mc_disable_joystick_qvx;
  t.enable_pos_report = mc_enable_pos_report_qvx;
  t.disable_pos_report = mc_disable_pos_report_qvx;
  t.move = mc_move_qvx;
  t.stop = mc_stop_qvx;
  t.get_axis_status = mc_get_status_qvx;
  t.get_error = mc_get_error_qvx;
  t.get_ipos = mc_get_ipos_qvx;
  t.get_revision = mc_get_revision_qvx;
  t.fkey_label = mc_stub;
  t.get_config = mc_get_config_qvx;
  t.home_state = mc_home_state_qvx;
  t.axis_pos_report = mc_axis_pos_report_qvx;
  t.get_controller_type = mc_get_controller_type_qvx;
  t.queue_joystick = mc_queue_joystick_qvx;
  t.z_home = mc_z_home_qvx;
  t.find_home = mc_find_home_qvx;
  t.get_event = mc_get_event_qvx;
  t.poll_events = mc_poll_events_qvx;
  t.home_multiple_axes = mc_home_multiple_axes_qvx;
  fill_empty_operations(&t);
  t.get_num_axes = mc_get_num_axes_qvx;
  t.get_supports_external_closed_loop = mc_get_supports_external_closed_loop_qvx;
  t.get_external_closed_loop_enabled = mc_get_external_closed_loop_enabled_qvx;
  t.set_external_closed_loop_enabled = mc_set_external_closed_loop_enabled_qvx;
  t.get_external_closed_loop_amp_fault = mc_get_external_closed_loop_amp_fault_qvx;
  t.set_align_view_indicator = mc_set_align_view_indicator_qvx;
  t.close_comm = mc_close_comm_qvx;
  // The name this receives depends on the entry point: mc_open_qvx passes the configuration path,
  // while mc_open passes the controller-type text itself.
  t.open_comm = mc_open_comm_thread_qvx;
  t.flush_comm = mc_flush_comm_qvx;
  return t;
}

// All three tables are built at compile time, so selecting a family is a plain structure copy that
// cannot fail halfway.
constexpr mc_dispatch_t kBrelTable = make_brel_table();
constexpr mc_dispatch_t kPmacTable = make_pmac_table();
constexpr mc_dispatch_t kQvxTable = make_qvx_table();

// While this is set, mc_select_controller calls it in place of the three family fills; null means
// normal selection.
mc_family_fill_fn g_test_fill = nullptr;

}  // namespace

// constinit guarantees that the table is filled before any dynamic initialization, so a
// constructor of a global object elsewhere that calls through it finds the defaults and not null
// pointers.
constinit mc_dispatch_t mc_dispatch_table = kDefaults;
const mc_dispatch_t mc_dispatch_defaults = kDefaults;

// Each fill replaces the whole table, so no slot of the previously selected family survives a
// change.
void mc_fill_brel(mc_dispatch_t* table) { *table = kBrelTable; }
void mc_fill_pmac(mc_dispatch_t* table) { *table = kPmacTable; }
void mc_fill_qvx(mc_dispatch_t* table) { *table = kQvxTable; }

void mc_set_family_fill_for_test(mc_family_fill_fn fill) { g_test_fill = fill; }

// ---- 3. selection and reset ----

err_code_t mc_select_controller(sys_info_t* sip, mc_info_t* mcp, const char* type) {
  // Null text means no controller: whatever the record has open is closed, the defaults return and
  // the caller gets an error. Other text replaces the table without closing anything, so an open
  // controller has to be closed before another is selected.
  if (type == nullptr) {
    mc_reset_controller(sip, mcp);
    return ERR_MC_NOT_AVAIL;
  }
  // The caller's text is also the port path: compare an upper-cased copy, never the text.
  std::string upper(type);
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII text; hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // BREL is the fallback, so text that matches neither test below, such as a serial port name,
  // selects it.
  int family = MC_CONTROLLER_BREL;
  // The whole text must match here, while PMAC needs only its first four letters: "pmac1" selects
  // PMAC but "quorventx1" falls through to BREL. Text shorter than four characters simply compares
  // unequal.
  if (upper == "QUORVENTX") {
    family = MC_CONTROLLER_QVX;
  } else if (upper.compare(0, 4, "PMAC") == 0) {
    family = MC_CONTROLLER_PMAC;
  }
  if (g_test_fill != nullptr) {
    g_test_fill(&mc_dispatch_table, family);
  } else if (family == MC_CONTROLLER_QVX) {
    mc_fill_qvx(&mc_dispatch_table);
  } else if (family == MC_CONTROLLER_PMAC) {
    mc_fill_pmac(&mc_dispatch_table);
  } else {
    mc_fill_brel(&mc_dispatch_table);
  }
  // Without a record the table is still switched, but mc_close and mc_reset_controller have no
  // controller_type to go by.
  if (mcp != nullptr) mcp->controller_type = family;
  return NO_ERROR;
}

void mc_reset_controller(sys_info_t* sip, mc_info_t* mcp) {
  // A handle of -1 marks a record with nothing open. Such a record, one with no family, or a null
  // one skips the closing and only has the defaults restored.
  if (mcp != nullptr && mcp->controller_type != MC_CONTROLLER_NONE && mcp->handle != -1) {
    // The poll thread must never poll a closed handle or a record about to be released.
    if (dev_is_device(mcp->handle)) dev_remove_device(mcp->handle);
    mc_dispatch_table.close_comm(sip, mcp);
  }
  // Must come after close_comm: the default in that slot only answers ERR_MC_NOT_AVAIL and would
  // leave the connection open. Errors from the removal and the close are dropped, so a reset
  // always ends with the defaults in place.
  mc_dispatch_table = kDefaults;
  if (mcp != nullptr) mcp->controller_type = MC_CONTROLLER_NONE;
}

// ---- 4. open and close ----

namespace {

// The device table hands records back as void*. The cast holds because open_and_register registers
// the mc_info_t pointer itself.
int record_family(void* record) { return static_cast<mc_info_t*>(record)->controller_type; }
plat_event_t record_event(void* record) {
  return static_cast<plat_event_t>(static_cast<mc_info_t*>(record)->event_handle);
}

// The device table learns the family and the interrupt event of a motion record through its
// hooks; they are written before the first motion device is registered, never while one polls.
void install_poll_hooks() {
  // Comparing first means that a later open, when a device may already be polling, finds the hooks
  // in place and writes nothing the poll thread could be reading.
  if (dev_poll_hooks.mc_controller_type != record_family) {
    dev_poll_hooks.mc_controller_type = record_family;
  }
  if (dev_poll_hooks.mc_event_handle != record_event) dev_poll_hooks.mc_event_handle = record_event;
  // The wrapper library's controllers are polled through the library.
  if (dev_poll_hooks.mc_has_event != mc_mwi_has_event) dev_poll_hooks.mc_has_event = mc_mwi_has_event;
}

// select_name decides the family and open_name is what that family's open_comm receives. Each step
// runs only if the one before succeeded, and nothing is undone on failure: a failed open leaves
// the family selected, and a failed registration leaves the connection open for mc_close to end.
err_code_t open_and_register(sys_info_t* sip, const char* select_name, const char* open_name,
                             std::uint8_t flag1, std::uint8_t flag2) {
  mc_info_t* mcp = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  // Checked before selection, so a system without a motion record leaves the current table
  // untouched.
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  err_code_t err = mc_select_controller(sip, mcp, select_name);
  if (err == NO_ERROR) err = mc_dispatch_table.open_comm(sip, open_name, flag1, flag2);
  if (err == NO_ERROR) {
    // Has to come before dev_add_device, since polling may ask for the record's family and event
    // as soon as the device is registered.
    install_poll_hooks();
    // The handle is read only now because open_comm works on this same record,
    // sip->motionCtrlInfo; before the open it would be out of date.
    err = dev_add_device(DEV_MOTION, static_cast<std::intptr_t>(mcp->handle), mcp);
  }
  return err;
}

}  // namespace

err_code_t mc_open(sys_info_t* sip, const char* name, std::uint8_t flag1, std::uint8_t flag2) {
  // One text does both jobs: with "pmac1" the first four letters select the family, and the whole
  // text, in its original case, goes to open_comm.
  return open_and_register(sip, name, name, flag1, flag2);
}

err_code_t mc_open_qvx(sys_info_t* sip, const char* config_path, const char* name,
                       std::uint8_t flag1, std::uint8_t flag2) {
  // The name comes first and the path second, the reverse of this function's own parameters. The
  // family still follows from the name: anything but "quorventx", in any case, would hand the
  // configuration path to another family's open_comm.
  return open_and_register(sip, name, config_path, flag1, flag2);
}

err_code_t mc_close(sys_info_t* sip, mc_info_t* mcp) {
  // A record with no family has nothing to close, which counts as success; a second mc_close after
  // a successful one ends here, because the reset set the type to MC_CONTROLLER_NONE.
  if (mcp == nullptr || mcp->controller_type < MC_CONTROLLER_BREL ||
      mcp->controller_type > MC_CONTROLLER_QVX) {
    return NO_ERROR;
  }
  err_code_t err = NO_ERROR;
  // A controller that was opened but never registered (its registration failed) must still
  // be closed: only a registered handle is removed.
  if (dev_is_device(mcp->handle)) err = dev_remove_device(mcp->handle);
  // Skipped when removal failed, since the poll thread might still use the handle; the family then
  // stays selected and the close can be tried again. The call goes through the global table, not
  // the record's own type, so the table must still hold the family that opened this record.
  if (err == NO_ERROR) err = mc_dispatch_table.close_comm(sip, mcp);
  // The reset calls close_comm once more unless the handle is -1 by now, so a family's close has
  // to set that or accept a second call.
  if (err == NO_ERROR) mc_reset_controller(sip, mcp);
  return err;
}
