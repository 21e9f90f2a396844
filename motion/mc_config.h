// Motion configuration: the axis set-up file of the BREL and PMAC controller families, read and
// checked into `mc_config_t` by a reader driven from its keyword table, and copied into the
// motion-control record; and the axis set-up the motion wrapper library reports for QVX.
#pragma once

#include <cstdint>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "motion/mc_records.h"

inline constexpr int MC_CFG_LINE_MAX = 512;  // longer lines are refused
inline constexpr int MC_CFG_ENC_ENTRIES = 16;
inline constexpr int MC_CFG_N_KEYWORDS = 146;
inline constexpr int MC_CFG_NAME_MAX = 15;  // characters of a CONFIG name

// Ids that mc_cfg_keyword_id answers besides the table's.
inline constexpr int MC_CFG_ID_EMPTY = 0;
inline constexpr int MC_CFG_ID_UNKNOWN = 1;
inline constexpr int MC_CFG_ID_COMMENT = 6;

// Unit words of ENC_STEPS and PITCH_GEARRATIO.
enum mc_cfg_unit_t : std::uint8_t {
  MC_CFG_REVS_PER_IN = 0,
  MC_CFG_REVS_PER_MM,
  MC_CFG_RATIO,
  MC_CFG_MICRONS,
  MC_CFG_MICROINCHES,
};

inline constexpr int MC_CFG_PID_FAST = 0;
inline constexpr int MC_CFG_PID_SLOW = 1;

// One entry of the PMAC encoder conversion table.
struct mc_enc_entry_t {
  std::int32_t enc_num;  // 1 to 16, preset
  std::int32_t type;     // 0 end of table, 1 to 9
  std::int32_t words;    // 1 to 3
  std::int32_t conv;     // type code in bits 16 to 23, address or flags below
  std::int32_t word2;
  std::int32_t word3;
};

// The statements of one axis section.
struct mc_cfg_axis_t {
  char name;  // axis label, 0 none
  std::int16_t version;

  // Bit fields: GOT_AXIS 0, GOT_ENCODER 1, GOT_LIMITS 2, LIMIT_DELAY 3-5, LIMIT_POL 6, HOME_DIR 7.
  std::uint8_t axis_flags;
  // DRIVE_VCC 0, DRIVE_REV 1, PROG_REV 2, MAN_REV 3, ENC_REV 4.
  std::uint8_t drive_flags;
  // MOTOR_MODE 0, MOTOR_TYPE 1.
  std::uint8_t motor_flags;
  // ENC_GATED_INDEX_SELECT 0, ENC_INDEX_GATE_STATE 1, OUTPUT_MODE_SELECT 2-4,
  // OUTPUT_INVERT_CTRL 5-7, COMMUTATION_ENABLE 8, POWER_UP_MODE 9-11.
  std::uint16_t output_word;

  std::uint8_t drive_low;
  std::uint8_t drive_off;
  std::uint8_t drive_on;
  std::uint8_t got_driver;
  std::uint8_t angle_stage;
  std::uint8_t rotary_stage;
  std::uint8_t park_air_stage;
  std::uint8_t enc_axis_num;  // 255 none
  std::uint8_t enc_decode;
  std::uint8_t home_type;
  std::uint8_t joystick;  // 0 to 4: LEFT_H, LEFT_V, RIGHT_H, RIGHT_V, RIGHT_R; 255 none
  std::uint8_t num_commutation_cycles;
  std::uint8_t pd_percent;
  std::uint8_t pd_time;
  std::uint8_t stick_cross;
  std::uint8_t stick_dead;
  std::uint8_t stick_k;
  std::uint8_t can_closed_loop;

  std::uint16_t avoid_hi;
  std::uint16_t avoid_lo;
  std::uint16_t fine_rate;
  std::uint16_t man_ss_rate;
  std::uint16_t prog_ss_rate;
  std::uint16_t microstep;
  std::uint16_t motor_num;
  std::uint16_t mult;
  std::uint16_t pmac_board;
  std::uint16_t steps_per_rev;
  std::uint16_t commutation_phase_angle;
  std::uint16_t deadband_size;  // sixteenths
  std::int16_t axis_group;      // -1 none; after reading, 1 + the group's lowest axis index
  std::int16_t deadband_gain_factor;
  std::int16_t first_phase_offset;
  std::int16_t second_phase_offset;

  std::uint32_t backlash;
  std::uint32_t enc_cts_per_commutation_cycles;
  std::uint32_t follow_error;
  std::uint32_t follow_warn;
  std::uint32_t home_loc;
  std::uint32_t limit_loc;
  std::int32_t home_zero;
  std::int32_t command_output_address;  // 0x1000000 when not given
  std::int32_t commutation_pos_addr;    // 0x10000 when not given
  std::int32_t power_on_phase_pos_addr;

  // Rates and accelerations, each with its 16-bit copy (0 when the value does not fit it).
  std::uint32_t home_accel;
  std::uint32_t home_rate;
  std::uint32_t man_accel;
  std::uint32_t man_rate;
  std::uint32_t prog_accel;
  std::uint32_t prog_rate;
  std::uint32_t stop_accel;
  std::uint16_t home_accel16;
  std::uint16_t home_rate16;
  std::uint16_t man_accel16;
  std::uint16_t man_rate16;
  std::uint16_t prog_accel16;  // the axis `accel`
  std::uint16_t prog_rate16;   // the axis `velocity`
  std::uint16_t stop_accel16;

  float avg_curr;
  float peak_curr;
  float enc_steps;
  float home_limit_pos;  // FLT_MAX when not given
  float park_delay;
  float pitch;                  // revolutions per inch once the file is read
  float travel[3];              // zero, min, max
  std::uint8_t enc_steps_unit;  // mc_cfg_unit_t
  std::uint8_t pitch_unit;

  pid_vals_t pid;   // FAST and SLOW, laid out as the calibration record's `pidVals`
  char* axis_comp;  // owned, may be null
};

// The whole file.
struct mc_config_t {
  char config_name[MC_CFG_NAME_MAX + 1];
  std::uint16_t config_version[2];

  std::uint16_t af_allowable_error;
  std::uint16_t af_averages;
  std::uint16_t af_maxdelta;
  std::uint8_t af_enabled;
  std::int32_t af_scalar;

  std::uint32_t dac_strobe_word_1_4;
  std::uint32_t dac_strobe_word_5_8;
  std::uint16_t divisors[4];
  // ZT8_DISABLE, SCLK_TYPE, Z_ENC_TYPE, TOVEN X, TOVEN Y, EIB_DISABLE.
  std::uint8_t cfg_flags[6];
  std::int8_t hjoystick[3];
  std::int8_t vjoystick[3];
  std::int8_t rjoystick[3];
  std::int8_t ljoystick[2];
  std::uint16_t hw_clock_ctrl_1_4;
  std::uint16_t hw_clock_ctrl_5_8;
  std::uint16_t in_pos_count;
  std::uint16_t max_phase_freq;
  std::uint16_t z_range;
  std::int16_t zstop_dir;
  std::uint8_t clock_byte;  // PHASE_CLOCK_FREQ in the low four bits, SERVO_CLOCK_FREQ high
  std::uint8_t ms_flags;    // MS_ENABLED 0, MS_AUTOSTART 1
  std::uint8_t park_stage_enabled;

  mc_enc_entry_t mc_enc_table[MC_CFG_ENC_ENTRIES + 1];  // entry k of the file at index k - 1
  mc_cfg_axis_t axis[MC_MAX_AXES];
};

// ---- The keyword table ---------------------------------------------------------------------

struct mc_cfg_reader_t;  // the reader's state, private to the reader
struct mc_cfg_keyword_t;

enum mc_cfg_scope_t : std::uint8_t { MC_CFG_NO_SCOPE, MC_CFG_GLOBAL, MC_CFG_AXIS, MC_CFG_PID };

// How the arguments of a statement are read.
enum mc_cfg_arg_t : std::uint8_t {
  MC_CFG_ARG_NONE,  // not a statement: comment, ENC_TABLE or JOYSTICK word
  MC_CFG_ARG_U16,
  MC_CFG_ARG_I16,
  MC_CFG_ARG_U32,
  MC_CFG_ARG_I32,
  MC_CFG_ARG_FLOAT,
  MC_CFG_ARG_SPECIAL,  // read by the entry's handler alone
};

// Where a value goes.
enum mc_cfg_store_t : std::uint8_t {
  MC_CFG_ST_NONE,
  MC_CFG_ST_U8,
  MC_CFG_ST_I8,
  MC_CFG_ST_U16,
  MC_CFG_ST_I16,
  MC_CFG_ST_U32,
  MC_CFG_ST_I32,
  MC_CFG_ST_F32,
  MC_CFG_ST_FLAG8,  // 1 for a non-zero value
  MC_CFG_ST_BITS8,  // `bits` bits at `shift` of a byte; a flag when `flag` is set
  MC_CFG_ST_BITS16,
  MC_CFG_ST_X16,  // 16-bit sixteenths, truncated
};

using mc_cfg_handler_t = err_code_t (*)(mc_cfg_reader_t* reader, const mc_cfg_keyword_t* kw,
                                        const char* args);

struct mc_cfg_keyword_t {
  const char* text;
  std::int16_t id;
  mc_cfg_scope_t scope;
  mc_cfg_arg_t arg;
  std::uint8_t count;  // numbers read and stored side by side
  double min;          // accepted range of each number
  double max;
  double def;  // default of each number
  mc_cfg_store_t store;
  std::uint16_t offset;  // in mc_config_t, mc_cfg_axis_t or pid_set_t by scope
  std::uint8_t shift;
  std::uint8_t bits;
  bool flag;
  std::uint16_t copy_offset;  // the 16-bit copy in mc_cfg_axis_t, 0 none
  std::uint16_t copy_max;
  mc_cfg_handler_t handler;  // reads the statement itself (special forms) when set
};

// Sorted by text in byte order, searched by bisection.
extern const mc_cfg_keyword_t mc_cfg_keywords[MC_CFG_N_KEYWORDS];

// ---- Entry points --------------------------------------------------------------------------

// The record must hold no texts (new, or released with mc_cfg_release).
err_code_t mc_cfg_set_defaults(mc_config_t* cfg);
err_code_t mc_cfg_default_enc_table(mc_enc_entry_t* table);
err_code_t mc_read_config_file(const char* path, mc_config_t* cfg);
// Releases what the reader allocated (the AXIS_COMP texts); the record stays usable.
void mc_cfg_release(mc_config_t* cfg);

int mc_cfg_keyword_id(char* word);  // upper-cases the word in place
const char* mc_cfg_keyword_name(int id);
void mc_cfg_str_upper(char* text);
bool mc_cfg_valid_axis_name(char* c);
err_code_t mc_cfg_parse_enc_table(mc_enc_entry_t* entry, const char* text);

err_code_t mc_config_from_file(mc_info_t* mi, const char* path);
err_code_t mc_config_from_mwi(mc_info_t* mi);
