// Motion dispatch table: the 54 controller operations every generic motion routine calls
// through, the defaults that answer while no controller family is selected, the selection of
// a family from the controller-type text, and the open and close of a controller around it.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;
struct mc_info_t;

// Controller families (mc_info_t::controller_type).
enum mc_controller_type : int {
  MC_CONTROLLER_NONE = 0,
  MC_CONTROLLER_BREL = 1,  // serial controller
  MC_CONTROLLER_PMAC = 2,
  MC_CONTROLLER_QVX = 3,  // motion wrapper library
};

inline constexpr std::uint16_t MC_ALL_AXES = 8;
inline constexpr std::uint16_t MC_CONTROLLER_AXIS = 9;   // slots 15 and 16: the controller itself
inline constexpr std::uint16_t MC_ERR_KILL_SWITCH = 21;  // slots 15 and 16 for the controller

// Slot 22 event kinds.
enum : int {
  MC_EVENT_NONE = 0,
  MC_EVENT_POS_REPORT = 1,
  MC_EVENT_FKEY = 2,
  MC_EVENT_RESET = 3,
  MC_EVENT_ESTOP = 5,
};

// One named, typed pointer per slot, in slot order. Flag outputs are single bytes.
struct mc_dispatch_t {
  err_code_t (*get_axis_config)(mc_info_t*, std::uint16_t axis, std::int16_t* word);  // 1
  err_code_t (*set_accel)(mc_info_t*, std::uint16_t axis, std::uint16_t accel);       // 2
  err_code_t (*set_velocity)(mc_info_t*, std::uint16_t axis, std::uint16_t rate);     // 3
  err_code_t (*set_ss_vel)(mc_info_t*, std::uint16_t axis, std::uint16_t rate);       // 4
  err_code_t (*set_mode)(mc_info_t*, std::uint16_t axis, std::uint16_t mode);         // 5
  err_code_t (*enable_fkey)(mc_info_t*);                                              // 6
  err_code_t (*disable_fkey)(mc_info_t*);                                             // 7
  err_code_t (*enable_joy)(mc_info_t*, std::uint16_t axis);                           // 8
  err_code_t (*disable_joy)(mc_info_t*, std::uint16_t axis);                          // 9
  err_code_t (*enable_pos_report)(mc_info_t*);                                        // 10
  err_code_t (*disable_pos_report)(mc_info_t*);                                       // 11
  err_code_t (*move)(mc_info_t*, std::uint16_t axis, float position);                 // 12
  err_code_t (*unused_13)(mc_info_t*);                 // 13: no family fills it
  err_code_t (*stop)(mc_info_t*, std::uint16_t axis);  // 14
  err_code_t (*get_axis_status)(mc_info_t*, std::uint16_t axis, std::uint16_t* values);  // 15
  err_code_t (*get_error)(mc_info_t*, std::uint16_t axis, std::uint16_t* values);        // 16
  err_code_t (*get_ipos)(mc_info_t*, std::uint16_t axis, std::int32_t* counts);          // 17
  err_code_t (*get_revision)(mc_info_t*, std::uint16_t* major, std::uint16_t* minor);    // 18
  err_code_t (*fkey_label)(mc_info_t*, const char* label);                               // 19
  err_code_t (*z_home)(mc_info_t*, std::uint32_t serial_number);                         // 20
  err_code_t (*find_home)(mc_info_t*, std::uint16_t axis);                               // 21
  err_code_t (*get_event)(mc_info_t*, int* event, int* value);                           // 22
  int (*poll_events)(mc_info_t*);  // 23: not an error code
  // 24: name receives 16 characters.
  err_code_t (*get_config)(mc_info_t*, char* name, std::int16_t* first, std::int16_t* second);
  err_code_t (*home_state)(mc_info_t*, std::uint16_t axis, std::uint16_t* state);  // 25
  err_code_t (*axis_pos_report)(mc_info_t*, std::uint16_t axis, int on);           // 26
  int (*get_controller_type)();                                                    // 27
  err_code_t (*vect_motion)(mc_info_t*, int on);                                   // 28
  err_code_t (*get_vect_motion)(mc_info_t*, std::uint8_t* on);                     // 29
  err_code_t (*queue_joystick)(mc_info_t*, std::uint16_t axis, int operation);     // 30
  err_code_t (*delay_motion)(mc_info_t*, int on);                                  // 31
  err_code_t (*get_delay_motion)(mc_info_t*, std::uint8_t* on);                    // 32
  // 33: entries 0xFFFF are absent axes.
  err_code_t (*home_multiple_axes)(mc_info_t*, const std::uint16_t* axes, int count,
                                   std::uint32_t serial_number);
  err_code_t (*cancel_delayed_motion)(mc_info_t*);                                   // 34
  err_code_t (*clamp_stage)(mc_info_t*, std::uint16_t axis);                         // 35
  err_code_t (*unclamp_stage)(mc_info_t*, std::uint16_t axis);                       // 36
  err_code_t (*enable_auto_clamp)(mc_info_t*);                                       // 37
  err_code_t (*disable_auto_clamp)(mc_info_t*);                                      // 38
  err_code_t (*enable_auto_focus)(mc_info_t*);                                       // 39
  err_code_t (*disable_auto_focus)(mc_info_t*);                                      // 40
  err_code_t (*auto_focus_zero_set)(mc_info_t*);                                     // 41
  err_code_t (*auto_focus_zero_clear)(mc_info_t*);                                   // 42
  err_code_t (*is_auto_focus_enabled)(mc_info_t*, std::uint8_t* on);                 // 43
  err_code_t (*is_auto_focus_zero_set)(mc_info_t*, std::uint8_t* set);               // 44
  err_code_t (*is_stage_clamped)(mc_info_t*, std::uint16_t axis, std::uint8_t* on);  // 45
  int (*get_num_axes)();                                                             // 46
  err_code_t (*get_supports_external_closed_loop)(mc_info_t*, std::uint16_t axis,
                                                  std::uint8_t* flag);  // 47
  err_code_t (*get_external_closed_loop_enabled)(mc_info_t*, std::uint16_t axis,
                                                 std::uint8_t* flag);                      // 48
  err_code_t (*set_external_closed_loop_enabled)(mc_info_t*, std::uint16_t axis, int on);  // 49
  err_code_t (*get_external_closed_loop_amp_fault)(mc_info_t*, std::uint16_t axis,
                                                   std::uint8_t* fault);  // 50
  err_code_t (*set_align_view_indicator)(mc_info_t*, int indicator);      // 51
  err_code_t (*close_comm)(sys_info_t*, mc_info_t*);                      // 52
  // 53: opens into the system's motionCtrlInfo record.
  err_code_t (*open_comm)(sys_info_t*, const char* name, std::uint8_t flag1, std::uint8_t flag2);
  err_code_t (*flush_comm)(mc_info_t*);  // 54: each family takes its handle from the record
};

// The table every caller goes through, and the contents it has at start and after a reset.
extern mc_dispatch_t mc_dispatch_table;
extern const mc_dispatch_t mc_dispatch_defaults;

// Defaults.
template <typename... A>
err_code_t mc_not_avail(A...) {
  return ERR_MC_NOT_AVAIL;
}
int mc_default_poll_events(mc_info_t* mcp);  // does nothing
int mc_default_controller_type();            // 0
int mc_default_num_axes();                   // 8
err_code_t mc_close_comm_not_avail(sys_info_t* sip, mc_info_t* mcp);
err_code_t mc_open_comm_not_avail(sys_info_t* sip, const char* name, std::uint8_t flag1,
                                  std::uint8_t flag2);
err_code_t mc_flush_comm_not_avail(mc_info_t* mcp);

// Empty operations a family fills where its controller has nothing to do: return 0, and a
// flag output, where there is one, reads 0.
template <typename... A>
err_code_t mc_stub(mc_info_t*, A...) {
  return NO_ERROR;
}
err_code_t mc_stub_flag(mc_info_t* mcp, std::uint8_t* flag);
err_code_t mc_stub_axis_flag(mc_info_t* mcp, std::uint16_t axis, std::uint8_t* flag);

// The fill of each family: every slot but 13.
void mc_fill_brel(mc_dispatch_t* table);
void mc_fill_pmac(mc_dispatch_t* table);
void mc_fill_qvx(mc_dispatch_t* table);

// Selection and reset.
err_code_t mc_select_controller(sys_info_t* sip, mc_info_t* mcp, const char* type);
void mc_reset_controller(sys_info_t* sip, mc_info_t* mcp);

// Open (select, open through slot 53, register in the device table) and close.
err_code_t mc_open(sys_info_t* sip, const char* name, std::uint8_t flag1, std::uint8_t flag2);
err_code_t mc_open_qvx(sys_info_t* sip, const char* config_path, const char* name,
                       std::uint8_t flag1, std::uint8_t flag2);
err_code_t mc_close(sys_info_t* sip, mc_info_t* mcp);
