// BREL serial controller family: the operations the dispatch table holds when the controller
// type is a serial port name, and the port operations of its line protocol.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct mc_info_t;

// When position reports were last switched on, in seconds of u_seconds_now, by any family;
// every family reads and drops the reports that arrive less than 3.0 s after it. Written by the
// host's thread, read by the device table's poll thread: atomic. 0 until reports are first on.
extern std::atomic<double> mc_pos_report_enable_time;

err_code_t mc_get_axis_config_brel(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word);
err_code_t mc_set_accel_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel);
err_code_t mc_set_velocity_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate);
err_code_t mc_set_ss_vel_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate);
err_code_t mc_set_mode_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode);
err_code_t mc_enable_fkey_brel(mc_info_t* mcp);
err_code_t mc_disable_fkey_brel(mc_info_t* mcp);
err_code_t mc_enable_joy_brel(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_disable_joy_brel(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_enable_pos_report_brel(mc_info_t* mcp);
err_code_t mc_disable_pos_report_brel(mc_info_t* mcp);
err_code_t mc_move_brel(mc_info_t* mcp, std::uint16_t axis, float position);
err_code_t mc_stop_brel(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_get_status_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_error_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_ipos_brel(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts);
err_code_t mc_get_revision_brel(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor);
err_code_t mc_fkey_label_brel(mc_info_t* mcp, const char* label);
err_code_t mc_z_home_brel(mc_info_t* mcp, std::uint32_t serial_number);
err_code_t mc_find_home_brel(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_get_event_brel(mc_info_t* mcp, int* event, int* key);
int mc_poll_events_brel(mc_info_t* mcp);
err_code_t mc_get_config_brel(mc_info_t* mcp, char* name, std::int16_t* first,
                              std::int16_t* second);
err_code_t mc_home_state_brel(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state);
err_code_t mc_axis_pos_report_brel(mc_info_t* mcp, std::uint16_t axis, int on);
int mc_get_controller_type_brel();  // 1
err_code_t mc_queue_joystick_brel(mc_info_t* mcp, std::uint16_t axis, int operation);
err_code_t mc_home_multiple_axes_brel(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                      std::uint32_t serial_number);
int mc_get_num_axes_brel();  // 6
err_code_t mc_get_supports_external_closed_loop_brel(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* flag);
err_code_t mc_get_external_closed_loop_enabled_brel(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag);
err_code_t mc_set_external_closed_loop_enabled_brel(mc_info_t* mcp, std::uint16_t axis, int on);
err_code_t mc_get_external_closed_loop_amp_fault_brel(mc_info_t* mcp, std::uint16_t axis,
                                                      std::uint8_t* fault);

// Port operations of the line protocol.
err_code_t mc_close_comm_brel(sys_info_t* sip, mc_info_t* mcp);
err_code_t mc_open_comm_brel(sys_info_t* sip, const char* port, std::uint8_t flag1,
                             std::uint8_t flag2);
err_code_t mc_flush_comm_brel(mc_info_t* mcp);
