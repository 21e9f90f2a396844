// PMAC board family: the operations the dispatch table holds when the controller type begins
// with "PMAC", with the homing, clamping and focus operations and the board's port operations.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct mc_info_t;

err_code_t mc_get_axis_config_pmac(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word);
err_code_t mc_set_accel_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel);
err_code_t mc_set_velocity_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate);
err_code_t mc_set_ss_vel_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate);
err_code_t mc_set_mode_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode);
err_code_t mc_enable_fkey_pmac(mc_info_t* mcp);
err_code_t mc_disable_fkey_pmac(mc_info_t* mcp);
err_code_t mc_enable_joy_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_disable_joy_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_enable_pos_report_pmac(mc_info_t* mcp);
err_code_t mc_disable_pos_report_pmac(mc_info_t* mcp);
err_code_t mc_move_pmac(mc_info_t* mcp, std::uint16_t axis, float position);
err_code_t mc_stop_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_get_status_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_error_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_ipos_pmac(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts);
err_code_t mc_get_revision_pmac(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor);
err_code_t mc_fkey_label_pmac(mc_info_t* mcp, const char* label);
err_code_t mc_get_event_pmac(mc_info_t* mcp, int* event, int* key);
int mc_poll_events_pmac(mc_info_t* mcp);
err_code_t mc_get_config_pmac(mc_info_t* mcp, char* name, std::int16_t* first,
                              std::int16_t* second);
err_code_t mc_home_state_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state);
err_code_t mc_axis_pos_report_pmac(mc_info_t* mcp, std::uint16_t axis, int on);
int mc_get_controller_type_pmac();  // 2
err_code_t mc_vect_motion_pmac(mc_info_t* mcp, int on);
err_code_t mc_get_vect_motion_pmac(mc_info_t* mcp, std::uint8_t* on);
err_code_t mc_queue_joystick_pmac(mc_info_t* mcp, std::uint16_t axis, int operation);
err_code_t mc_delay_motion_pmac(mc_info_t* mcp, int on);
err_code_t mc_get_delay_motion_pmac(mc_info_t* mcp, std::uint8_t* on);
err_code_t mc_cancel_delayed_motion_pmac(mc_info_t* mcp);
int mc_get_num_axes_pmac();  // 8
// The board has no external closed loop: these check the record and the axis (0 to 7) and
// answer false.
err_code_t mc_get_supports_external_closed_loop_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* flag);
err_code_t mc_get_external_closed_loop_enabled_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag);
err_code_t mc_set_external_closed_loop_enabled_pmac(mc_info_t* mcp, std::uint16_t axis, int on);
err_code_t mc_get_external_closed_loop_amp_fault_pmac(mc_info_t* mcp, std::uint16_t axis,
                                                      std::uint8_t* fault);
err_code_t mc_set_align_view_indicator_pmac(mc_info_t* mcp, int indicator);

// Homing, clamping and focus (pmac_home.cpp). One home search for the motors of all listed
// axes (entries above 7 skipped), polled every 500 ms up to 100 times (240 with Z), then the
// board's home-ok bits checked; the joysticks of the listed axes are off through the search.
// Clamp and unclamp need firmware 2.2; the focus switches 3.0, the focus zero 3.2.
err_code_t mc_z_home_pmac(mc_info_t* mcp, std::uint32_t serial_number);
err_code_t mc_find_home_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_home_multiple_axes_pmac(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                      std::uint32_t serial_number);
err_code_t mc_clamp_stage_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_unclamp_stage_pmac(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_enable_auto_clamp_pmac(mc_info_t* mcp);
err_code_t mc_disable_auto_clamp_pmac(mc_info_t* mcp);
err_code_t mc_enable_auto_focus_pmac(mc_info_t* mcp);
err_code_t mc_disable_auto_focus_pmac(mc_info_t* mcp);
err_code_t mc_auto_focus_zero_set_pmac(mc_info_t* mcp);
err_code_t mc_auto_focus_zero_clear_pmac(mc_info_t* mcp);
err_code_t mc_is_auto_focus_enabled_pmac(mc_info_t* mcp, std::uint8_t* on);
err_code_t mc_is_auto_focus_zero_set_pmac(mc_info_t* mcp, std::uint8_t* set);
err_code_t mc_is_stage_clamped_pmac(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* clamped);

// The action handshake: hands an action to the board's program (request, flag and number,
// then the acknowledge toggle polled every 250 ms) and, with wait set, waits for its busy flags
// to clear. 0, ERR_MC_RECV_TIMEOUT, or an error of the record check or a variable access. An
// acknowledge toggle of 0 (the program does not take actions) fails as a time-out.
err_code_t mc_pmac_run_action(mc_info_t* mcp, int action, int flag, int wait, int timeout_ms);
err_code_t mc_pmac_wait_for_action(mc_info_t* mcp, int timeout_ms);
// The 80-character display text of a function-key label (two centred lines of 40), as a copy
// from u_malloc_fn the caller frees; ERR_NO_MEM when there is none. Quotes and control
// characters are blanked so the text cannot end the display command.
err_code_t mc_pmac_format_fkey_label(const char* label, char** text);
// Decodes one event of the board into *event (0 none); the debounce state is process-wide.
err_code_t mc_pmac_poll_event(mc_info_t* mcp, int* event);
// Forgets the queued joystick masks and the event debounce state (a new process's state).
void mc_pmac_reset_state_for_test();

// Port operations of the board binding.
err_code_t mc_close_comm_pmac(sys_info_t* sip, mc_info_t* mcp);
err_code_t mc_open_comm_pmac(sys_info_t* sip, const char* board, std::uint8_t flag1,
                             std::uint8_t flag2);
err_code_t mc_flush_comm_pmac(mc_info_t* mcp);
