// QVX family: the operations the dispatch table holds when the controller type is
// "QuorventX", driving the axes through the motion wrapper library, with its connection,
// event and homing operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct mc_info_t;

err_code_t mc_get_axis_config_qvx(mc_info_t* mcp, std::uint16_t axis, std::int16_t* word);
err_code_t mc_set_accel_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t accel);
err_code_t mc_set_velocity_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t rate);
err_code_t mc_set_mode_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t mode);
err_code_t mc_enable_joystick_qvx(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_disable_joystick_qvx(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_enable_pos_report_qvx(mc_info_t* mcp);
err_code_t mc_disable_pos_report_qvx(mc_info_t* mcp);
err_code_t mc_move_qvx(mc_info_t* mcp, std::uint16_t axis, float position);
err_code_t mc_stop_qvx(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_get_status_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_error_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* values);
err_code_t mc_get_ipos_qvx(mc_info_t* mcp, std::uint16_t axis, std::int32_t* counts);
err_code_t mc_get_revision_qvx(mc_info_t* mcp, std::uint16_t* major, std::uint16_t* minor);
err_code_t mc_get_config_qvx(mc_info_t* mcp, char* name, std::int16_t* first, std::int16_t* second);
err_code_t mc_home_state_qvx(mc_info_t* mcp, std::uint16_t axis, std::uint16_t* state);
err_code_t mc_axis_pos_report_qvx(mc_info_t* mcp, std::uint16_t axis, int on);
int mc_get_controller_type_qvx();  // 3
err_code_t mc_queue_joystick_qvx(mc_info_t* mcp, std::uint16_t axis, int operation);
int mc_get_num_axes_qvx();  // 6
err_code_t mc_get_supports_external_closed_loop_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                    std::uint8_t* flag);
err_code_t mc_get_external_closed_loop_enabled_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                   std::uint8_t* flag);
err_code_t mc_set_external_closed_loop_enabled_qvx(mc_info_t* mcp, std::uint16_t axis, int on);
err_code_t mc_get_external_closed_loop_amp_fault_qvx(mc_info_t* mcp, std::uint16_t axis,
                                                     std::uint8_t* fault);
err_code_t mc_set_align_view_indicator_qvx(mc_info_t* mcp, int indicator);

// Every axis's home_found from the controller's home state (not homed for an axis with no
// drive); the first failure stops.
err_code_t mc_update_home_states_qvx(mc_info_t* mcp);

// Connection, events and homing.

// The open request the worker thread is given. The worker writes result, then sets done with
// release ordering on every path; the caller reads done with acquire ordering.
struct mc_qvx_open_request_t {
  sys_info_t* sip = nullptr;
  const char* config_path = nullptr;
  err_code_t result = NO_ERROR;
  std::atomic<int> done{0};
  bool open_flag = false;  // the caller's first flag was 1
  int one = 1;
};

// The worker: binds and initialises the library, closes an open handle, opens the connection
// and passes the CAN events through it; stores the result, then sets done.
void mc_open_comm_qvx(mc_qvx_open_request_t* request);
// One event from the library (GetEvent_MWI): kind 5 sets mcState to the E-stop state, kind 3
// to the reset state.
err_code_t mc_read_event_qvx(mc_info_t* mcp, int* kind);
err_code_t mc_z_home_qvx(mc_info_t* mcp, std::uint32_t serial_number);
err_code_t mc_find_home_qvx(mc_info_t* mcp, std::uint16_t axis);
err_code_t mc_get_event_qvx(mc_info_t* mcp, int* event, int* value);
int mc_poll_events_qvx(mc_info_t* mcp);
err_code_t mc_home_multiple_axes_qvx(mc_info_t* mcp, const std::uint16_t* axes, int count,
                                     std::uint32_t flag);
err_code_t mc_close_comm_qvx(sys_info_t* sip, mc_info_t* mcp);
err_code_t mc_open_comm_thread_qvx(sys_info_t* sip, const char* config_path, std::uint8_t flag1,
                                   std::uint8_t flag2);
err_code_t mc_flush_comm_qvx(mc_info_t* mcp);
