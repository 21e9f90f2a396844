// PMAC variable maps and typed access: every controller variable the back end uses is a
// logical variable of a family (action, general, interrupt, joystick, configuration, motor,
// motor configuration) that a map turns into the controller's letter, number and value type
// for the board's firmware; the typed reads and writes check the record, map and call the
// board binding.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;

// Value types: L a 32-bit integer, D a double, S four characters carried in a long.
inline constexpr char MC_PMAC_TYPE_LONG = 'L';
inline constexpr char MC_PMAC_TYPE_DOUBLE = 'D';
inline constexpr char MC_PMAC_TYPE_STRING = 'S';
// Number of a variable outside its family.
inline constexpr std::uint16_t MC_PMAC_NO_NUMBER = 0xFFFF;

// Family sizes (indices 0 to size - 1).
inline constexpr int MC_PMAC_ACTION_VARS = 9;
inline constexpr int MC_PMAC_GENERAL_VARS = 64;
inline constexpr int MC_PMAC_INTERRUPT_VARS = 10;
inline constexpr int MC_PMAC_JOY_VARS = 22;
inline constexpr int MC_PMAC_CONFIG_VARS = 16;
inline constexpr int MC_PMAC_MOTOR_VARS = 119;
inline constexpr int MC_PMAC_MOTOR_CONFIG_VARS = 51;

// Maps: 0, ERR_MC_VAR_NOT_DEFINED (index outside the family: letter 0, number 0xFFFF, type
// 0), ERR_MC_WRONG_VERSION (the variable does not exist in that firmware; letter, number and
// type are still given) or ERR_PARAM_OUT_OF_RANGE (motor outside 1 to 8). Outputs may be null.
err_code_t mc_pmac_map_general_var(int index, char* letter, std::uint16_t* number, char* type,
                                   int fw_major, int fw_minor);
err_code_t mc_pmac_map_interrupt_var(int index, char* letter, std::uint16_t* number, char* type,
                                     int fw_major, int fw_minor);
err_code_t mc_pmac_map_joy_var(int index, char* letter, std::uint16_t* number, char* type,
                               int fw_major, int fw_minor);
err_code_t mc_pmac_map_config_var(int index, char* letter, std::uint16_t* number, char* type,
                                  int fw_major, int fw_minor);
err_code_t mc_pmac_map_motor_var(int index, int motor, char* letter, std::uint16_t* number,
                                 char* type, int fw_major, int fw_minor);
err_code_t mc_pmac_map_motor_config_var(int index, int motor, char* letter, std::uint16_t* number,
                                        char* type, int fw_major, int fw_minor);

// Action variables (no version rule, all L).
struct mc_pmac_action_var_t {
  char letter;
  std::uint16_t number;
};
extern const mc_pmac_action_var_t mc_pmac_action_vars[MC_PMAC_ACTION_VARS];

// Typed access: 280 for no record or a closed handle, 295 for another controller type, a map
// error, or 345 when the variable's type is not the operation's. A read passes the output's
// value as the library's fallback; the string read stores four characters and a NUL.
err_code_t mc_pmac_get_action_var_long(mc_info_t* mcp, int index, std::int32_t* value);
err_code_t mc_pmac_put_action_var_long(mc_info_t* mcp, int index, std::int32_t value);
err_code_t mc_pmac_get_general_var_long(mc_info_t* mcp, int index, std::int32_t* value);
err_code_t mc_pmac_put_general_var_long(mc_info_t* mcp, int index, std::int32_t value);
err_code_t mc_pmac_get_interrupt_var_long(mc_info_t* mcp, int index, std::int32_t* value);
err_code_t mc_pmac_put_interrupt_var_long(mc_info_t* mcp, int index, std::int32_t value);
err_code_t mc_pmac_put_joy_var_long(mc_info_t* mcp, int index, std::int32_t value);
err_code_t mc_pmac_get_config_var_long(mc_info_t* mcp, int index, std::int32_t* value);
err_code_t mc_pmac_get_config_var_string(mc_info_t* mcp, int index, char text[5]);
err_code_t mc_pmac_get_motor_var_long(mc_info_t* mcp, int index, int motor, std::int32_t* value);
err_code_t mc_pmac_put_motor_var_long(mc_info_t* mcp, int index, int motor, std::int32_t value);
err_code_t mc_pmac_get_motor_var_double(mc_info_t* mcp, int index, int motor, double* value);
err_code_t mc_pmac_put_motor_var_double(mc_info_t* mcp, int index, int motor, double value);
err_code_t mc_pmac_get_motor_config_var_long(mc_info_t* mcp, int index, int motor,
                                             std::int32_t* value);
