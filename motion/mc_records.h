// Motion records and set-up: the motion-control record of a system (the system record's
// `motionCtrlInfo`) and its axis records, the host's set-up entry point and the record's
// initialisation, the controller feature test, the record check and the axis lookups.
#pragma once

#include <cstdint>

#include "core/buffers.h"
#include "core/errors.h"

struct sys_info_t;

// A coordinate-pair table: pairs of floats, x then y, x increasing.
using mc_coord_table_t = buf_vector_t;

inline constexpr int MC_MAX_AXES = 8;
inline constexpr std::uint16_t MC_AXIS_NOT_FOUND = 0xFFFF;
inline constexpr std::int32_t MC_NO_POSITION = 0xFFFFFFF;  // seven hex digits
inline constexpr int MC_STATE_RESET = 1;
inline constexpr int MC_STATE_ESTOP = 2;

// One axis. Linear axes are in inches; T, P and R in degrees.
struct mc_axis_t {
  char label;           // X, Y, Z, P, R, T, A, B, or a, b, r
  std::int16_t active;  // the axis is configured
  std::int32_t steps;   // motor steps per revolution
  float pitch;          // revolutions per inch
  std::uint16_t mult;   // velocity multiplier
  std::int16_t version;
  std::int16_t limit_sw;   // the axis has limit switches
  std::int16_t home_type;  // 0 no home, 1 to 6 the method; 5 homed by encoder
  float home_limit_pos;    // FLT_MAX when not given
  std::int16_t accel;      // controller units
  std::int16_t velocity;
  float zero;  // machine zero added to absolute targets
  float min;   // travel limits; equal means none
  float max;
  std::uint16_t mode;  // last move mode: 1 absolute, 0 relative, 0xFFFF none yet
  std::uint8_t home_found;
  std::uint8_t joy_on;
  std::uint8_t moved;  // a move was started and not yet seen to stop
  std::uint8_t pos_report_on;
  std::int32_t last_counts;  // MC_NO_POSITION when no position is held
  float reported_pos;
  mc_coord_table_t* move_table;  // commanded position to controller position, owned
  mc_coord_table_t* pos_table;   // controller position to user position, owned
  float approach_offset;         // micrometres; 0 single-pass moves
  float user_zero;
  std::int16_t motor_num;
  std::int16_t pmac_board;
  std::uint16_t microsteps;
  std::uint8_t user_zero_set;
  std::uint8_t can_closed_loop;  // driven through a CANopen closed-loop amplifier

  // Closed-loop amplifier status.
  std::uint32_t amp_statusword;
  std::uint32_t amp_mfr_status;
  std::int64_t amp_status_time;  // seconds
  std::uint8_t ccl_home_ok;      // the home is valid as far as the DMI is concerned
};

// The motion-control record of one system.
struct mc_info_t {
  std::int64_t handle;  // controller handle, -1 when none is open
  char config_name[16];
  std::int16_t config_version[2];
  std::uint16_t fw_major;
  std::uint16_t fw_minor;
  mc_axis_t axis[MC_MAX_AXES];

  // Index of the axis in each role, MC_AXIS_NOT_FOUND when absent.
  std::uint16_t x_axis;
  std::uint16_t y_axis;
  std::uint16_t z_axis;
  std::uint16_t roll_axis;
  std::uint16_t pitch_axis;
  std::uint16_t t_axis;
  std::uint16_t a_upper_axis;
  std::uint16_t a_lower_axis;
  std::uint16_t b_upper_axis;
  std::uint16_t b_lower_axis;

  std::uint16_t settle_ms;  // pause after starting moves and between status polls

  // Joystick and position-report state, with their stacks of saved states.
  char joystick_mask;  // bit i: axis i under the joystick
  char* joystick_stack;
  std::int32_t joystick_index;  // -1 empty
  std::int32_t joystick_size;
  char pos_report_state;
  char* pos_report_stack;
  std::int32_t pos_report_index;
  std::int32_t pos_report_size;

  void* event_handle;            // signalled on controller interrupts
  std::uint8_t cfg_flags[6];     // from the configuration file, for the host
  std::int32_t controller_type;  // 0 none, 1 BREL, 2 PMAC, 3 QVX
  std::int32_t mcState;          // 0 normal, MC_STATE_RESET, MC_STATE_ESTOP
};

// The host's function-key menu: when set, its label is shown on the controller after set-up.
struct mc_fkey_menu_t {
  int id;             // the host's own
  const char* label;  // function-key label text
};
extern mc_fkey_menu_t* mc_fkey_menu;

// Controller features of mc_supports.
enum : unsigned {
  MC_FEATURE_POS_REPORT = 0,       // position reports can be enabled
  MC_FEATURE_HOME_STATE = 1,       // home state read at initialisation
  MC_FEATURE_Z_ENCODER_HOME = 2,   // Z homed from its encoder (by serial number)
  MC_FEATURE_AXIS_POS_REPORT = 3,  // per-axis position reporting
  MC_FEATURE_4 = 4,
  MC_FEATURE_STATE = 5,       // controller state tracked (mc_check)
  MC_FEATURE_JOY_VERIFY = 6,  // joystick enabling verified through status
};

// Set-up. mc_setup allocates the system's record when it has none and sets up motion control
// from the system's motionCtrlConfig and motionCtrlDevice; on failure the record is released.
// mc_init clears the record held in motionCtrlInfo, opens the controller and configures it.
err_code_t mc_setup(sys_info_t* sip, std::uint8_t flag);
err_code_t mc_init(sys_info_t* sip, const char* config_path, const char* name, std::uint8_t flag1,
                   std::uint8_t flag2);

// Queries.
bool mc_supports(unsigned feature, mc_info_t* mcp, std::uint32_t serial_number);
err_code_t mc_check(mc_info_t* mcp);
std::uint16_t mc_find_axis(const mc_info_t* mcp, char label);
std::uint16_t mc_get_z_home_type(mc_info_t* mcp, std::uint32_t serial_number);
