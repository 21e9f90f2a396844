// Test seam of the motion set-up: the configuration readers mc_init calls, and the host's
// release of the motion record at the end of a test.
#pragma once

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "core/hooks.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"

using mc_config_file_fn = err_code_t (*)(mc_info_t* mcp, const char* path);
using mc_config_mwi_fn = err_code_t (*)(mc_info_t* mcp);

// Replaces mc_config_from_file and mc_config_from_mwi for mc_init; null restores each.
void mc_set_config_readers_for_test(mc_config_file_fn from_file, mc_config_mwi_fn from_mwi);

// Closes the system's motion controller as a host does and frees its record with the stacks
// that are the host's to release; nothing without a record.
inline void mc_close_and_free_for_test(sys_info_t* si) {
  mc_info_t* mc = si->motionCtrlInfo;
  if (mc == nullptr) return;
  mc_close(si, mc);
  u_free_fn(mc->joystick_stack);
  u_free_fn(mc->pos_report_stack);
  u_free_fn(mc);
  si->motionCtrlInfo = nullptr;
}
