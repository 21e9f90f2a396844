// PMAC board family: the operations built so far. The port operations (close, open, flush) are
// the board binding's (pmac_binding.cpp); the operations built on the variable access come
// with their own module, and until then the family's fill leaves their slots answering as the
// defaults do.
#include "motion/backends/pmac.h"

#include "motion/mc_records.h"

namespace {

err_code_t check_record_and_axis(mc_info_t* mcp, std::uint16_t axis) {
  err_code_t err = mc_check(mcp);
  if (err == NO_ERROR && axis >= MC_MAX_AXES) err = ERR_MC_INVALID_AXIS;
  return err;
}

// The board has no external closed loop: every query answers false.
err_code_t answer_false(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* flag) {
  err_code_t err = check_record_and_axis(mcp, axis);
  if (err == NO_ERROR && flag != nullptr) *flag = 0;
  return err;
}

}  // namespace

int mc_get_controller_type_pmac() { return 2; }
int mc_get_num_axes_pmac() { return 8; }

// The board takes its start/stop velocity from its own program.
err_code_t mc_set_ss_vel_pmac(mc_info_t* mcp, std::uint16_t, std::uint16_t) {
  return mc_check(mcp);
}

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
  return check_record_and_axis(mcp, axis);
}

err_code_t mc_set_align_view_indicator_pmac(mc_info_t*, int) { return NO_ERROR; }
