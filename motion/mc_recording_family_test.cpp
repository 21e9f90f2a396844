// The recording controller family of the motion tests.
#include <cstring>
#include <sstream>
#include <type_traits>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "motion/mc_dispatch_testing.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"

mc_rec_script_t mc_rec;

namespace {

err_code_t next_result(int slot) {
  auto it = mc_rec.results.find(slot);
  if (it == mc_rec.results.end() || it->second.empty()) return NO_ERROR;
  err_code_t err = it->second.front();
  it->second.pop_front();
  return err;
}

template <typename T>
void append_arg(std::ostringstream& out, bool& first, T value) {
  if constexpr (std::is_same_v<T, const char*>) {
    out << (first ? "(" : ",") << (value != nullptr ? value : "null");
  } else if constexpr (std::is_pointer_v<T>) {
    return;  // outputs are not part of the call
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out << (first ? "(" : ",") << static_cast<int>(value);
  } else {
    out << (first ? "(" : ",") << value;
  }
  first = false;
}

template <typename... A>
err_code_t record(int slot, A... args) {
  std::ostringstream out;
  out << slot;
  bool first = true;
  (append_arg(out, first, args), ...);
  if (!first) out << ")";
  mc_rec.calls.push_back(out.str());
  return next_result(slot);
}

template <int N, typename... A>
err_code_t rec(mc_info_t*, A... args) {
  return record(N, args...);
}

int rec_poll_events(mc_info_t*) {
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

err_code_t rec_get_error(mc_info_t*, std::uint16_t axis, std::uint16_t* values) {
  err_code_t err = record(16, axis);
  if (err == NO_ERROR && axis == MC_CONTROLLER_AXIS) values[0] = mc_rec.controller_error;
  return err;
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
    std::strncpy(name, mc_rec.config_name.c_str(), 16);
    *first = mc_rec.config_version[0];
    *second = mc_rec.config_version[1];
  }
  return err;
}
err_code_t rec_home_state(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state) {
  err_code_t err = record(25, axis);
  if (err == NO_ERROR) {
    *state = mc_rec.home_state;
    mcp->axis[axis].home_found = static_cast<std::uint8_t>(mc_rec.home_state != 0);
  }
  return err;
}
err_code_t rec_supports_closed_loop(mc_info_t*, std::uint16_t axis, std::uint8_t* flag) {
  err_code_t err = record(47, axis);
  if (err == NO_ERROR) *flag = mc_rec.closed_loop_supported;
  return err;
}
err_code_t rec_close_comm(sys_info_t*, mc_info_t* mcp) {
  mc_rec.registered_at_close.push_back(dev_is_device(mcp->handle));
  err_code_t err = record(52);
  if (err == NO_ERROR) mcp->handle = -1;
  return err;
}
err_code_t rec_open_comm(sys_info_t* sip, const char* name, std::uint8_t flag1,
                         std::uint8_t flag2) {
  err_code_t err = record(53, name, flag1, flag2);
  if (err == NO_ERROR) sip->motionCtrlInfo->handle = mc_rec.open_handle;
  return err;
}

void rec_fill(mc_dispatch_t* t, int family) {
  mc_rec.family = family;
  mc_dispatch_t filled = {
      .get_axis_config = rec<1>,
      .set_accel = rec<2>,
      .set_velocity = rec<3>,
      .set_ss_vel = rec<4>,
      .set_mode = rec<5>,
      .enable_fkey = rec<6>,
      .disable_fkey = rec<7>,
      .enable_joy = rec<8>,
      .disable_joy = rec<9>,
      .enable_pos_report = rec<10>,
      .disable_pos_report = rec<11>,
      .move = rec<12>,
      .unused_13 = t->unused_13,  // no family fills it
      .stop = rec<14>,
      .get_axis_status = rec<15>,
      .get_error = rec_get_error,
      .get_ipos = rec<17>,
      .get_revision = rec_get_revision,
      .fkey_label = rec<19>,
      .z_home = rec<20>,
      .find_home = rec<21>,
      .get_event = rec<22>,
      .poll_events = rec_poll_events,
      .get_config = rec_get_config,
      .home_state = rec_home_state,
      .axis_pos_report = rec<26>,
      .get_controller_type = rec_controller_type,
      .vect_motion = rec<28>,
      .get_vect_motion = rec<29>,
      .queue_joystick = rec<30>,
      .delay_motion = rec<31>,
      .get_delay_motion = rec<32>,
      .home_multiple_axes = rec<33>,
      .cancel_delayed_motion = rec<34>,
      .clamp_stage = rec<35>,
      .unclamp_stage = rec<36>,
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
      .get_supports_external_closed_loop = rec_supports_closed_loop,
      .get_external_closed_loop_enabled = rec<48>,
      .set_external_closed_loop_enabled = rec<49>,
      .get_external_closed_loop_amp_fault = rec<50>,
      .set_align_view_indicator = rec<51>,
      .close_comm = rec_close_comm,
      .open_comm = rec_open_comm,
      .flush_comm = rec<54>,
  };
  *t = filled;
}

}  // namespace

void mc_rec_install() {
  mc_rec = mc_rec_script_t{};
  mc_set_family_fill_for_test(rec_fill);
  mc_reset_controller(nullptr, nullptr);
}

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
