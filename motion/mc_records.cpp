// Motion records and set-up.
//
//   1. features, checks and lookups
//   2. the record's owned parts
//   3. mc_init
//   4. mc_setup
#include "motion/mc_records.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <memory>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "motion/mc_ccl.h"
#include "motion/mc_config.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records_testing.h"
#include "motion/mc_zeros.h"

mc_fkey_menu_t* mc_fkey_menu = nullptr;

namespace {

// open_and_configure calls the readers through these two pointers, so a substitute takes effect at
// the next mc_init.
mc_config_file_fn g_config_from_file = mc_config_from_file;
mc_config_mwi_fn g_config_from_mwi = mc_config_from_mwi;

}  // namespace

// Null puts that reader's default back, so a call with two nulls undoes an earlier substitution.
void mc_set_config_readers_for_test(mc_config_file_fn from_file, mc_config_mwi_fn from_mwi) {
  g_config_from_file = from_file != nullptr ? from_file : mc_config_from_file;
  g_config_from_mwi = from_mwi != nullptr ? from_mwi : mc_config_from_mwi;
}

// ---- 1. features, checks and lookups ----

namespace {

// Oldest firmware with a feature, per family; major -1 means never.
struct mc_fw_min_t {
  int major;
  int minor;
};
struct mc_feature_row_t {
  mc_fw_min_t brel;
  mc_fw_min_t pmac;
  bool by_serial;  // decided by the serial number alone
};

constexpr mc_fw_min_t kNever = {-1, 0};
// Indexed directly by the feature number, so the rows must stay in the order of the MC_FEATURE_
// values. The array's size is also the limit that mc_supports tests, so a new feature needs a row
// here.
constexpr std::array<mc_feature_row_t, 7> kFeatures = {{
    {{0, 4}, {0, 5}, false},  // 0 position reports
    {{0, 4}, {0, 5}, false},  // 1 home state at initialisation
    {kNever, kNever, true},   // 2 Z homed from its encoder
    {{2, 1}, {0, 5}, false},  // 3 per-axis position reports
    {kNever, {0, 6}, false},  // 4
    {{2, 3}, {1, 8}, false},  // 5 controller state tracking
    {{2, 3}, {1, 8}, false},  // 6 joystick enabling verified
}};

bool firmware_at_least(const mc_info_t* mcp, mc_fw_min_t min) {
  if (mcp == nullptr || min.major < 0) return false;
  return mcp->fw_major > min.major || (mcp->fw_major == min.major && mcp->fw_minor >= min.minor);
}

}  // namespace

bool mc_supports(unsigned feature, mc_info_t* mcp, std::uint32_t serial_number) {
  int family = mc_dispatch_table.get_controller_type();
  // This answer comes before the range test, so a QVX controller supports even a number beyond the
  // table. With no family selected the next test answers false, whatever the serial number.
  if (family == MC_CONTROLLER_QVX) return true;
  if ((family != MC_CONTROLLER_BREL && family != MC_CONTROLLER_PMAC) ||
      feature >= kFeatures.size()) {
    return false;
  }
  const mc_feature_row_t& row = kFeatures[feature];
  // Serial-number rows hold kNever for both families, so the firmware comparison below would
  // refuse them. They also work with a null record.
  if (row.by_serial) {
    return sys_serial_in_65k(serial_number) || sys_serial_in_680k(serial_number) ||
           sys_serial_in_50k_59k_71k_73k(serial_number);
  }
  return firmware_at_least(mcp, family == MC_CONTROLLER_BREL ? row.brel : row.pmac);
}

// On a controller without state tracking mcState is ignored and the check passes, even if the
// field holds MC_STATE_ESTOP. The serial number can be 0 because the state feature is decided by
// firmware.
err_code_t mc_check(mc_info_t* mcp) {
  if (mcp == nullptr) return ERR_MC_NOT_AVAIL;
  if (!mc_supports(MC_FEATURE_STATE, mcp, 0)) return NO_ERROR;
  switch (mcp->mcState) {
    case 0:
      return NO_ERROR;
    case MC_STATE_ESTOP:
      return ERR_MC_KILL_SWITCH;
    case MC_STATE_RESET:
      return ERR_MC_NEEDS_RESET;
    default:
      return ERR_MC_MISC;
  }
}

// The lowest matching index wins when a label occurs twice. Case matters, since 'A' and 'a' are
// different axes, and an inactive axis is passed over even when its label matches.
std::uint16_t mc_find_axis(const mc_info_t* mcp, char label) {
  if (mcp == nullptr) return MC_AXIS_NOT_FOUND;
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    if (mcp->axis[i].active != 0 && mcp->axis[i].label == label) {
      return static_cast<std::uint16_t>(i);
    }
  }
  return MC_AXIS_NOT_FOUND;
}

std::uint16_t mc_get_z_home_type(mc_info_t* mcp, std::uint32_t serial_number) {
  // The range test also catches MC_AXIS_NOT_FOUND, which is 0xFFFF, before it can be used as an
  // index.
  if (mcp == nullptr || mcp->z_axis >= MC_MAX_AXES || mcp->axis[mcp->z_axis].active == 0) {
    return 0;
  }
  std::int16_t home_type = mcp->axis[mcp->z_axis].home_type;
  // The serial test is narrower than the feature's own. With home type 5, serial 50000 gives 1,
  // while 65000 has the feature too but keeps 5.
  if (sys_serial_in_50k_59k_71k_73k(serial_number) &&
      mc_supports(MC_FEATURE_Z_ENCODER_HOME, mcp, serial_number) && home_type == 5) {
    return 1;
  }
  return static_cast<std::uint16_t>(home_type);
}

// ---- 2. the record's owned parts ----

namespace {

void free_coord_table(mc_coord_table_t** table) {
  if (*table == nullptr) return;
  // The vector's contents go first, while the structure that points to them still exists.
  buf_vec8_free(*table);
  u_free_fn(*table);
  *table = nullptr;
}

// Releases the stacks and coordinate tables the record owns, leaving their pointers null.
void free_owned(mc_info_t* mcp) {
  u_free_fn(mcp->joystick_stack);
  mcp->joystick_stack = nullptr;
  u_free_fn(mcp->pos_report_stack);
  mcp->pos_report_stack = nullptr;
  for (mc_axis_t& axis : mcp->axis) {
    free_coord_table(&axis.move_table);
    free_coord_table(&axis.pos_table);
  }
}

// The record must be zeroed or already in use, since the pointers it holds are freed before the
// assignment overwrites them. The handle is overwritten without being closed, so an open
// controller must be closed beforehand. It becomes -1 because the tests for an open controller
// would take 0 as a handle.
void clear_record(mc_info_t* mcp) {
  free_owned(mcp);
  *mcp = mc_info_t{};
  mcp->controller_type = MC_CONTROLLER_NONE;
  mcp->handle = -1;
}

}  // namespace

// ---- 3. mc_init ----

namespace {

// Opens the controller and fills the axes: a QVX controller describes its own axes, the
// others are described by the configuration file.
err_code_t open_and_configure(sys_info_t* sip, mc_info_t* mcp, const char* config_path,
                              const char* name, std::uint8_t flag1, std::uint8_t flag2) {
  // The order differs by family. QVX must be open before it can be asked for its axes, while for
  // the others a configuration file that cannot be read ends set-up before mc_open is tried.
  if (name != nullptr && strcasecmp(name, "QuorventX") == 0) {
    err_code_t err = mc_open_qvx(sip, config_path, name, flag1, flag2);
    if (err == NO_ERROR) err = g_config_from_mwi(mcp);
    return err;
  }
  err_code_t err = g_config_from_file(mcp, config_path);
  if (err == NO_ERROR) err = mc_open(sip, name, flag1, flag2);
  return err;
}

// The configuration stored in the controller must be the one the file describes.
err_code_t check_stored_config(mc_info_t* mcp) {
  // One byte longer than config_name and zero-filled, which leaves a terminator after a name of 16
  // characters.
  char name[17] = {};
  std::int16_t first = 0;
  std::int16_t second = 0;
  err_code_t err = mc_dispatch_table.get_config(mcp, name, &first, &second);
  if (err != NO_ERROR) return err;
  if (std::strncmp(name, mcp->config_name, sizeof mcp->config_name) != 0) {
    msg_callback("file name\n");
    return ERR_MC_CONFIG;
  }
  // Both numbers must be equal, so a file at 3, 1 is refused against a stored 3, 0 as well as
  // against 4, 1.
  if (first != mcp->config_version[0] || second != mcp->config_version[1]) {
    msg_callback("vers number\n");
    return ERR_MC_CONFIG;
  }
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  return mc_dispatch_table.get_revision(mcp, &major, &minor);
}

void map_roles(mc_info_t* mcp) {
  mcp->x_axis = mc_find_axis(mcp, 'X');
  // 'r' is only a fallback: with 'r' at index 0 and 'X' at index 1, x_axis is 1.
  if (mcp->x_axis == MC_AXIS_NOT_FOUND) mcp->x_axis = mc_find_axis(mcp, 'r');
  mcp->y_axis = mc_find_axis(mcp, 'Y');
  mcp->z_axis = mc_find_axis(mcp, 'Z');
  mcp->roll_axis = mc_find_axis(mcp, 'R');
  mcp->pitch_axis = mc_find_axis(mcp, 'P');
  mcp->t_axis = mc_find_axis(mcp, 'T');
  mcp->a_upper_axis = mc_find_axis(mcp, 'A');
  mcp->a_lower_axis = mc_find_axis(mcp, 'a');
  mcp->b_upper_axis = mc_find_axis(mcp, 'B');
  mcp->b_lower_axis = mc_find_axis(mcp, 'b');
}

// Returns at the first error and leaves the controller open; mc_init does the closing.
err_code_t init_controller(sys_info_t* sip, mc_info_t* mcp, const char* config_path,
                           const char* name, std::uint8_t flag1, std::uint8_t flag2) {
  err_code_t err = open_and_configure(sip, mcp, config_path, name, flag1, flag2);
  if (err != NO_ERROR) return err;

  std::uint16_t controller_error[MC_MAX_AXES] = {};
  err = mc_dispatch_table.get_error(mcp, MC_CONTROLLER_AXIS, controller_error);
  if (err != NO_ERROR) return err;
  // Only the kill switch stops set-up here. Any other code in element 0 lets it go on.
  if (controller_error[0] == MC_ERR_KILL_SWITCH) {
    mcp->mcState = MC_STATE_ESTOP;
    return ERR_MC_KILL_SWITCH;
  }

  // Only the second enable below counts.
  mc_dispatch_table.enable_joy(mcp, MC_ALL_AXES);
  // clear_record reset controller_type, so the value tested here was set during opening. QVX axes
  // did not come from the file, so there is nothing to compare.
  if (mcp->controller_type != MC_CONTROLLER_QVX) {
    err = check_stored_config(mcp);
    if (err != NO_ERROR) return err;
  }
  err = mc_dispatch_table.enable_joy(mcp, MC_ALL_AXES);
  if (err == NO_ERROR) err = mc_dispatch_table.disable_fkey(mcp);
  if (err == NO_ERROR) err = mc_dispatch_table.disable_pos_report(mcp);
  if (err != NO_ERROR) return err;

  // clear_record left both at 0, which is not the value for an empty stack.
  mcp->joystick_index = -1;
  mcp->pos_report_index = -1;

  if (mc_supports(MC_FEATURE_HOME_STATE, mcp, 0)) {
    for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
      if (mcp->axis[i].active == 0) continue;
      std::uint16_t state = 0;
      err = mc_dispatch_table.home_state(mcp, i, &state);
      if (err != NO_ERROR) return err;
    }
  }

  // Needs the labels from the configuration and must precede the use of z_axis below. Until then
  // the cleared roles are all 0, which would name axis 0.
  map_roles(mcp);

  for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
    mc_axis_t& axis = mcp->axis[i];
    if (axis.active == 0) continue;
    // The cleared record holds 0, which is also the relative mode requested next. 0xFFFF marks
    // that no mode has been sent yet.
    axis.mode = 0xFFFF;
    err = mc_dispatch_table.set_mode(mcp, i, 0);
    if (err != NO_ERROR) return err;
    if (axis.can_closed_loop == 1) {
      err = mc_ccl_init(mcp, i);
      // A DMI that is not ready does not stop set-up. err may still hold that code after the loop,
      // and with no Z axis nothing overwrites it, so the function ends with NO_ERROR rather than
      // err.
      if (err != NO_ERROR && err != ERR_MC_CAN_CLOSED_LOOP_DMI_INIT) return err;
    }
  }

  if (mcp->z_axis != MC_AXIS_NOT_FOUND) {
    err = mc_dispatch_table.get_supports_external_closed_loop(mcp, mcp->z_axis,
                                                              &sip->zExternalClosedLoop);
    if (err != NO_ERROR) return err;
  }

  mcp->settle_ms = mcp->controller_type == MC_CONTROLLER_PMAC ? 60 : 5;
  return NO_ERROR;
}

}  // namespace

// Works on a record that is already in place and never allocates one. On failure it closes what
// was opened but leaves the record with the system; mc_setup is the one that frees it.
err_code_t mc_init(sys_info_t* sip, const char* config_path, const char* name, std::uint8_t flag1,
                   std::uint8_t flag2) {
  mc_info_t* mcp = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  if (mcp == nullptr) {
    msg_callback("mc_init failed: %s\n", err_name(ERR_MC_NOT_AVAIL));
    return ERR_MC_NOT_AVAIL;
  }
  clear_record(mcp);
  err_code_t err = init_controller(sip, mcp, config_path, name, flag1, flag2);
  if (err != NO_ERROR) {
    msg_callback("mc_init failed: %s\n", err_name(err));
    // A failure before or during opening leaves the handle at -1, and then there is nothing to
    // close.
    if (mcp->handle != -1) mc_close(sip, mcp);
  } else if (mc_fkey_menu != nullptr) {
    mc_dispatch_table.fkey_label(mcp, mc_fkey_menu->label);
  }
  return err;
}

// ---- 4. mc_setup ----

namespace {

// System types whose Z axis, on the serial numbers of feature 2, is homed from its encoder by
// the controller itself.
constexpr std::array<std::int32_t, 12> kZEncoderSystems = {5,  6,  7,  11, 12, 13,
                                                           22, 28, 29, 31, 34, 35};

// Both conditions are needed: type 22 with serial 65000 qualifies, but type 22 with serial 66000
// does not on a BREL or PMAC controller. On QVX the feature test is always true, so the list alone
// decides.
bool z_homed_by_encoder(const sys_info_t* sip, mc_info_t* mcp) {
  bool listed = false;
  for (std::int32_t t : kZEncoderSystems) listed = listed || sip->sysType == t;
  return listed && mc_supports(MC_FEATURE_Z_ENCODER_HOME, mcp, sip->serialNumber);
}

struct u_free_deleter {
  void operator()(char* text) const { u_free_fn(text); }
};
using u_text_ptr = std::unique_ptr<char, u_free_deleter>;

// Makes an owned copy, so set_up_motion holds the same kind of string from either branch and frees
// it on each return.
err_code_t copy_text(const char* text, u_text_ptr* copy) {
  std::size_t size = std::strlen(text) + 1;
  copy->reset(static_cast<char*>(u_malloc_fn(size)));
  if (*copy == nullptr) return ERR_NO_MEM;
  std::memcpy(copy->get(), text, size);
  return NO_ERROR;
}

// Runs after mc_init, which sets z_axis. The first failure ends the loop and leaves the later axes
// unhomed.
err_code_t home_axes(sys_info_t* sip, mc_info_t* mcp) {
  for (std::uint16_t i = 0; i < MC_MAX_AXES; ++i) {
    mc_axis_t& axis = mcp->axis[i];
    if (axis.active == 0) continue;
    bool is_z = i == mcp->z_axis;
    // Applies whatever the home type, so it stands before that test. A pitch of 4 with a
    // calibration of 2 becomes 2. The pitch is changed in place, so a second pass without a fresh
    // configuration would divide again.
    if (is_z && sip->zAxisCal != 0.0f) axis.pitch /= sip->zAxisCal;
    if (axis.home_type != 5) continue;
    err_code_t err = NO_ERROR;
    if (is_z && z_homed_by_encoder(sip, mcp)) {
      continue;
    } else if (axis.home_found == 0) {
      err = mc_dispatch_table.find_home(mcp, i);
    } else if (is_z) {
      // Reached by a Z axis whose home is already found; other axes in that state need nothing.
      err = mc_set_focus_zero(mcp);
    }
    if (err != NO_ERROR) return err;
  }
  return NO_ERROR;
}

err_code_t set_up_motion(sys_info_t* sip, std::uint8_t flag) {
  // Comes before the names are checked, so even a call refused for its parameters leaves the old
  // controller closed.
  if (sip->motionCtrlInfo != nullptr && sip->motionCtrlInfo->handle != -1) {
    mc_close(sip, sip->motionCtrlInfo);
  }
  const char* config = sip->motionCtrlConfig;
  const char* device = sip->motionCtrlDevice;
  if (config == nullptr || config[0] == '\0' || device == nullptr || device[0] == '\0') {
    msg_callback("Missing motion controller config file or device file specification\n");
    return ERR_INVALID_PARAM;
  }
  u_text_ptr resolved;
  err_code_t err = NO_ERROR;
  // An absolute path is passed on without a search, so a file that does not exist is noticed only
  // when it is read.
  if (config[0] == '/') {
    err = copy_text(config, &resolved);
  } else {
    const char* found = nullptr;
    if (u_find_file(config, &found) != NO_ERROR) {
      msg_callback("Cannot access motion controller config file %s\n", config);
      return ERR_CANT_READ_FILE;
    }
    err = copy_text(found, &resolved);
  }
  if (err != NO_ERROR) return err;

  if (sip->motionCtrlInfo == nullptr) {
    // Zeroed memory matters, because mc_init starts by freeing the pointers it finds in the
    // record.
    sip->motionCtrlInfo = static_cast<mc_info_t*>(u_calloc_fn(1, sizeof(mc_info_t)));
    if (sip->motionCtrlInfo == nullptr) return ERR_NO_MEM;
    sip->motionCtrlInfo->handle = -1;
  }
  mc_info_t* mcp = sip->motionCtrlInfo;

  msg_callback("Initializing motion controller\n");
  msg_callback("\tConfig file: %s\n", resolved.get());
  msg_callback("\tDevice file: %s\n", device);
  err = mc_init(sip, resolved.get(), device, 1, flag);
  if (err == NO_ERROR) err = home_axes(sip, mcp);
  // 'a' is handled before 'b'. After an error the loop makes no more controller calls.
  for (char label : {'a', 'b'}) {
    std::uint16_t i = mc_find_axis(mcp, label);
    if (err == NO_ERROR && i != MC_AXIS_NOT_FOUND) {
      err = mc_dispatch_table.axis_pos_report(mcp, i, 0);
    }
  }
  return err;
}

}  // namespace

// Any failure with a non-null system releases the record, including one that existed before the
// call, so pointers kept to it become stale. Success keeps the record, and a later call reuses it.
err_code_t mc_setup(sys_info_t* sip, std::uint8_t flag) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = set_up_motion(sip, flag);
  if (err != NO_ERROR) {
    if (mc_info_t* mcp = sip->motionCtrlInfo; mcp != nullptr) {
      // Closed before the release, so that neither the port nor the device-table entry
      // outlives the record.
      if (mcp->handle != -1) mc_close(sip, mcp);
      // The owned parts go before the record that holds their pointers.
      free_owned(mcp);
      u_free_fn(mcp);
      sip->motionCtrlInfo = nullptr;
    }
    msg_callback("mc_setup failed: %s\n", err_name(err));
  }
  return err;
}
