// PMAC variable maps and typed access.
//   1. version rules and map entries
//   2. the family tables
//   3. the maps
//   4. typed access
#include "motion/backends/pmac_vars.h"

#include <cstdio>
#include <cstring>

#include "motion/backends/pmac_binding.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"

// ---- 1. version rules and map entries ----

namespace {

struct version_t {
  int major;
  int minor;
};

// True when firmware major.minor is v or later. The parts are compared as integers, not as a
// decimal fraction, so 2.10 counts as later than 2.4: the majors match and 10 >= 4.
constexpr bool at_least(int major, int minor, version_t v) {
  return major > v.major || (major == v.major && minor >= v.minor);
}

// A variable exists from `from` (inclusive) and below `below`; {0, 0} from and {999, 0} below
// are no limit.
struct rule_t {
  version_t from;
  version_t below;
  // The range is half open, so two rules that meet at one version never overlap. With between(1,
  // 0, 1, 4), firmware 1.0 and 1.3 are admitted, while 1.4 is refused here and accepted by from(1,
  // 4).
  constexpr bool admits(int major, int minor) const {
    return at_least(major, minor, from) && !at_least(major, minor, below);
  }
};
constexpr rule_t ALWAYS{{0, 0}, {999, 0}};
constexpr rule_t from(int major, int minor) { return {{major, minor}, {999, 0}}; }
constexpr rule_t below(int major, int minor) { return {{0, 0}, {major, minor}}; }
constexpr rule_t between(int from_major, int from_minor, int below_major, int below_minor) {
  return {{from_major, from_minor}, {below_major, below_minor}};
}

// One logical variable: the controller number is base + step * motor (step 0 outside the
// motor families).
struct entry_t {
  char letter;
  // The tables use 100, 10 or 1 for motor entries. With step 0 the motor drops out of the sum,
  // which is why the motorless maps can pass motor 0.
  int step;
  int base;
  // One of the MC_PMAC_TYPE_ codes. Typed access compares it with the type the caller asks for and
  // converts nothing, so a wrong type here makes the variable unreachable through its proper
  // accessor.
  char type;
  rule_t rule;
};

constexpr entry_t L(char letter, int base, rule_t rule = ALWAYS) {
  return {letter, 0, base, MC_PMAC_TYPE_LONG, rule};
}
constexpr entry_t D(char letter, int base, rule_t rule = ALWAYS) {
  return {letter, 0, base, MC_PMAC_TYPE_DOUBLE, rule};
}
// Takes no rule, unlike the other builders, so a string variable is admitted on the same terms as
// ALWAYS.
constexpr entry_t S(char letter, int base) {
  return {letter, 0, base, MC_PMAC_TYPE_STRING, ALWAYS};
}
// Per motor n: letter(step * n + base).
constexpr entry_t ML(char letter, int step, int base, rule_t rule = ALWAYS) {
  return {letter, step, base, MC_PMAC_TYPE_LONG, rule};
}
constexpr entry_t MD(char letter, int step, int base, rule_t rule = ALWAYS) {
  return {letter, step, base, MC_PMAC_TYPE_DOUBLE, rule};
}

// ---- 2. the family tables ----
//
// Each line starts with the index of its first entry.

// clang-format off

constexpr entry_t kGeneral[MC_PMAC_GENERAL_VARS] = {
    /*   0 */ L('P', 938), L('P', 27), L('P', 12), L('P', 38),
    /*   4 */ L('P', 39), L('P', 965), L('P', 966), L('Q', 107),
    /*   8 */ L('P', 89), L('P', 88), L('P', 87, below(2, 0)), L('P', 86, below(2, 0)),
    /*  12 */ L('P', 85), L('P', 77), L('P', 80, below(2, 0)), L('P', 79),
    /*  16 */ L('P', 78), L('P', 67), L('P', 56, below(2, 0)), L('P', 21),
    /*  20 */ L('P', 22), L('P', 23), L('P', 24), L('P', 25),
    /*  24 */ L('P', 26), L('P', 28), L('P', 29), L('P', 912),
    /*  28 */ L('P', 913), L('P', 914), L('P', 915), L('P', 946),
    /*  32 */ L('P', 947), L('P', 1), L('P', 2), L('P', 90),
    /*  36 */ L('P', 91), L('P', 92), L('I', 51), L('P', 958),
    /*  40 */ L('P', 962), L('P', 963), L('P', 964), L('M', 999),
    /*  44 */ L('M', 1010, from(0, 7)), L('M', 1011, from(0, 7)), L('M', 1012, from(0, 7)),
    /*  47 */ L('M', 1013, from(0, 7)), L('I', 64), L('I', 900), L('I', 901),
    /*  51 */ L('I', 902), L('I', 903), L('I', 907), L('I', 905),
    /*  55 */ L('I', 909), L('P', 73, from(2, 2)), L('P', 74, from(2, 2)), L('P', 87, from(3, 0)),
    /*  59 */ L('P', 93, from(3, 0)), L('P', 86, from(3, 0)), L('M', 1009, from(3, 1)),
    /*  62 */ L('M', 986, from(3, 2)), L('M', 987, from(3, 2)),
};

// Index 8, the output acknowledgement, is M113 here: its number moves with the firmware (see
// the map).
constexpr entry_t kInterruptVars[MC_PMAC_INTERRUPT_VARS] = {
    /*   0 */ L('M', 112), L('M', 111), L('P', 995), L('P', 996),
    /*   4 */ L('P', 997), L('P', 987), L('P', 975), L('P', 976),
    /*   8 */ L('M', 113, from(2, 0)), L('M', 1002, from(2, 0)),
};

// Entries 0, 1, 4 and 21 have no version limit; the others end at firmware 2.0. Some of their
// controller numbers come back under another family: P73 is entry 2 here below 2.0 and general
// entry 56 from 2.2, with no entry for it in between.
constexpr entry_t kJoy[MC_PMAC_JOY_VARS] = {
    /*   0 */ L('P', 71), L('P', 72), L('P', 73, below(2, 0)), L('P', 74, below(2, 0)),
    /*   4 */ L('P', 75), L('P', 76, below(2, 0)), L('P', 68, below(2, 0)), L('P', 69, below(2, 0)),
    /*   8 */ L('P', 60, below(2, 0)), L('P', 59, below(2, 0)), L('P', 58, below(2, 0)),
    /*  11 */ L('P', 57, below(2, 0)), D('P', 949, below(2, 0)), D('P', 956, below(2, 0)),
    /*  14 */ L('P', 70, below(2, 0)), L('P', 65, below(2, 0)), D('P', 929, below(2, 0)),
    /*  17 */ D('P', 930, below(2, 0)), D('P', 931, below(2, 0)), D('P', 932, below(2, 0)),
    /*  20 */ L('P', 62, below(2, 0)), L('P', 52),
};

// The first four entries are strings and have to be read through the string getter; the long
// getter refuses them with ERR_PMAC_WRONG_VAR_TYPE.
constexpr entry_t kConfig[MC_PMAC_CONFIG_VARS] = {
    /*   0 */ S('P', 3), S('P', 4), S('P', 5), S('P', 6),
    /*   4 */ L('P', 7), L('P', 8), L('P', 9), L('P', 10),
    /*   8 */ L('P', 33), L('P', 34), L('P', 35), L('P', 36),
    /*  12 */ L('P', 37), L('P', 62, from(3, 0)), L('P', 80, from(3, 0)), L('M', 1008, from(3, 0)),
};

// Callers address variables by position, so an entry may not be moved or removed, only corrected
// in place or added at the end together with the family's size. The step differs between entries:
// for motor 3, entry 0 is I307 (100 * 3 + 7), entry 28 is I932 (10 * 3 + 902) and entry 96 is P969
// (3 + 966). Entries 99 and 100 give the same number for different firmware ranges, so the caller
// has to pick the index that fits the firmware.
constexpr entry_t kMotor[MC_PMAC_MOTOR_VARS] = {
    /*   0 */ ML('I', 100, 7), ML('I', 100, 8), ML('I', 100, 9), ML('M', 100, 1),
    /*   4 */ ML('M', 100, 20), ML('M', 100, 21), ML('M', 100, 22), ML('M', 100, 30),
    /*   8 */ ML('M', 100, 31), ML('M', 100, 32), ML('M', 100, 33), ML('M', 100, 35),
    /*  12 */ ML('M', 100, 40), ML('M', 100, 42), ML('M', 100, 45), ML('M', 100, 62),
    /*  16 */ ML('M', 100, 64), ML('M', 100, 66), ML('M', 100, 69), ML('M', 100, 67),
    /*  20 */ ML('M', 100, 75), MD('M', 100, 72), ML('I', 100, 13), ML('I', 100, 14),
    /*  24 */ MD('I', 100, 22), ML('I', 100, 25), ML('I', 100, 26), MD('I', 100, 23),
    /*  28 */ ML('I', 10, 902), ML('I', 10, 903), ML('I', 10, 908), ML('I', 100, 30),
    /*  32 */ ML('I', 100, 31), ML('I', 100, 32), ML('I', 100, 33), ML('I', 100, 34),
    /*  36 */ ML('I', 100, 35), MD('I', 100, 38), MD('I', 100, 39), MD('I', 100, 36),
    /*  40 */ MD('I', 100, 37), ML('I', 100, 0), MD('I', 100, 16), MD('I', 100, 17),
    /*  44 */ MD('I', 100, 15), MD('I', 100, 19), ML('I', 100, 86), ML('I', 100, 3),
    /*  48 */ ML('I', 100, 4), ML('I', 10, 900), MD('P', 100, 50), ML('P', 100, 51),
    /*  52 */ ML('P', 100, 52), MD('P', 100, 53), MD('P', 100, 54), MD('P', 100, 55),
    /*  56 */ ML('P', 100, 56), ML('P', 100, 57), ML('P', 100, 58), ML('P', 100, 59),
    /*  60 */ MD('P', 100, 60), ML('P', 100, 61), ML('P', 100, 62), ML('P', 100, 63),
    /*  64 */ ML('P', 100, 64), ML('P', 100, 65), ML('P', 100, 66), MD('P', 100, 67),
    /*  68 */ ML('P', 100, 68), ML('P', 100, 69), MD('P', 100, 28), MD('P', 100, 29),
    /*  72 */ ML('P', 100, 30), ML('P', 100, 31), ML('P', 100, 32), ML('P', 100, 40),
    /*  76 */ ML('P', 100, 41), ML('P', 100, 42), ML('P', 100, 70), ML('P', 100, 71),
    /*  80 */ ML('P', 100, 33), ML('P', 100, 34), ML('P', 100, 35), MD('P', 100, 36),
    /*  84 */ MD('P', 100, 37), MD('P', 100, 38), MD('P', 100, 39), ML('P', 100, 43),
    /*  88 */ ML('P', 100, 44), ML('P', 100, 45), MD('P', 100, 46), MD('P', 100, 47),
    /*  92 */ MD('P', 100, 48), MD('P', 100, 49), ML('I', 100, 11), ML('I', 100, 12),
    /*  96 */ ML('P', 1, 966), ML('I', 100, 65), ML('M', 100, 37, from(1, 4)),
    /*  99 */ ML('P', 100, 7, between(1, 0, 1, 4)), ML('P', 100, 7, from(1, 4)),
    /* 101 */ ML('P', 100, 12, from(1, 4)), ML('I', 100, 69), ML('I', 10, 904), ML('I', 10, 905),
    /* 105 */ ML('I', 10, 906), ML('I', 10, 907), ML('I', 100, 64), ML('I', 100, 1),
    /* 109 */ ML('I', 100, 2), ML('I', 100, 29), ML('I', 100, 79), ML('I', 100, 70),
    /* 113 */ ML('I', 100, 71), ML('I', 100, 72), ML('I', 100, 80), ML('I', 100, 81),
    /* 117 */ ML('I', 100, 83), ML('M', 100, 97, from(2, 2)),
};

// A controller number can change type with the firmware, and then it has two entries. For motor 1,
// P106 is a long at entry 6 below 1.0 and a double at entry 48 from 1.0. P114 is a long at entry
// 25 below 1.0 and a double at entry 50 from 2.1; firmware from 1.0 up to 2.1 gets
// ERR_MC_WRONG_VERSION for both.
constexpr entry_t kMotorConfig[MC_PMAC_MOTOR_CONFIG_VARS] = {
    /*   0 */ ML('P', 100, 0), ML('P', 100, 1), ML('P', 100, 2), MD('P', 100, 3),
    /*   4 */ MD('P', 100, 4), ML('P', 100, 5), ML('P', 100, 6, below(1, 0)),
    /*   7 */ ML('P', 100, 7, below(1, 0)), ML('P', 100, 8), ML('P', 100, 9), ML('P', 100, 10),
    /*  11 */ ML('P', 100, 11), ML('P', 100, 12, below(1, 0)), ML('P', 100, 13, below(1, 0)),
    /*  14 */ ML('P', 100, 16), ML('P', 100, 17), ML('P', 100, 18), ML('P', 100, 19),
    /*  18 */ ML('P', 100, 20), ML('P', 100, 21), MD('P', 100, 22), MD('P', 100, 23),
    /*  22 */ MD('P', 100, 24), MD('P', 100, 25), MD('P', 100, 26), ML('P', 100, 14, below(1, 0)),
    /*  26 */ MD('P', 100, 15), ML('P', 100, 27), ML('P', 100, 77, below(1, 0)),
    /*  29 */ ML('P', 100, 78, below(1, 0)), ML('P', 100, 79, below(1, 0)),
    /*  31 */ ML('P', 100, 80, below(1, 0)), ML('P', 100, 81), ML('P', 100, 82, below(1, 0)),
    /*  34 */ ML('P', 100, 83), ML('P', 100, 84, below(3, 0)), MD('P', 100, 85), ML('P', 100, 86),
    /*  38 */ ML('P', 100, 87), ML('P', 100, 88), ML('P', 100, 89), ML('P', 100, 90),
    /*  42 */ MD('P', 100, 91), MD('P', 100, 92), ML('P', 100, 93), MD('P', 100, 73),
    /*  46 */ MD('P', 100, 74), MD('P', 100, 72), MD('P', 100, 6, from(1, 0)),
    /*  49 */ ML('P', 100, 82, from(1, 0)), MD('P', 100, 14, from(2, 1)),
};

// clang-format on

// A table shorter than its family would leave zeroed entries behind.
constexpr bool all_filled(const entry_t* table, int size) {
  for (int i = 0; i < size; ++i) {
    // Every builder call in the tables passes a real letter, so letter 0 can only come from an
    // element without an initializer.
    if (table[i].letter == 0) return false;
  }
  return true;
}
// Checked at compile time. Too many entries already fail to compile as excess initializers; this
// catches too few. An entry dropped from the middle shows up as a zeroed last element, but two
// swapped entries pass unnoticed.
static_assert(all_filled(kGeneral, MC_PMAC_GENERAL_VARS));
static_assert(all_filled(kInterruptVars, MC_PMAC_INTERRUPT_VARS));
static_assert(all_filled(kJoy, MC_PMAC_JOY_VARS));
static_assert(all_filled(kConfig, MC_PMAC_CONFIG_VARS));
static_assert(all_filled(kMotor, MC_PMAC_MOTOR_VARS));
static_assert(all_filled(kMotorConfig, MC_PMAC_MOTOR_CONFIG_VARS));

// ---- 3. the maps ----

void put_outputs(char letter, std::uint16_t number, char type, char* letter_out,
                 std::uint16_t* number_out, char* type_out) {
  // Each output is optional: a caller passes null for what it does not need.
  if (letter_out != nullptr) *letter_out = letter;
  if (number_out != nullptr) *number_out = number;
  if (type_out != nullptr) *type_out = type;
}

// Shared lookup of the table families. An index outside the table clears the outputs to letter 0,
// MC_PMAC_NO_NUMBER and type 0. A variable the firmware does not have still gets its letter,
// number and type written along with ERR_MC_WRONG_VERSION, so filled outputs alone do not mean
// success.
err_code_t map_entry(const entry_t* table, int size, int index, int motor, char* letter,
                     std::uint16_t* number, char* type, int fw_major, int fw_minor) {
  if (index < 0 || index >= size) {
    put_outputs(0, MC_PMAC_NO_NUMBER, 0, letter, number, type);
    return ERR_MC_VAR_NOT_DEFINED;
  }
  const entry_t& e = table[index];
  // For example, motor 2 with step 100 and base 20 gives 100 * 2 + 20 = 220.
  put_outputs(e.letter, static_cast<std::uint16_t>(e.base + e.step * motor), e.type, letter, number,
              type);
  return e.rule.admits(fw_major, fw_minor) ? NO_ERROR : ERR_MC_WRONG_VERSION;
}

// Motors count from 1. Motor 0 would otherwise turn a per-motor number into a different variable,
// such as I107 into I7.
bool motor_in_range(int motor) { return motor >= 1 && motor <= MC_MAX_AXES; }

}  // namespace

// These have no version rule and no type column: map_family() treats each as a long on every
// firmware.
const mc_pmac_action_var_t mc_pmac_action_vars[MC_PMAC_ACTION_VARS] = {
    {'P', 30},  {'P', 31},  {'P', 32},  {'P', 950}, {'P', 951},
    {'P', 952}, {'P', 953}, {'P', 954}, {'P', 955},
};

err_code_t mc_pmac_map_general_var(int index, char* letter, std::uint16_t* number, char* type,
                                   int fw_major, int fw_minor) {
  return map_entry(kGeneral, MC_PMAC_GENERAL_VARS, index, 0, letter, number, type, fw_major,
                   fw_minor);
}

// Entry 8 is M113 for firmware 2.0 up to 2.4, M513 from 2.4 up to 3.0 and M813 from 3.0. Only the
// number is replaced; letter and type stay as the table has them. When the lookup refuses the
// firmware, the table's number 113 is left in the output.
err_code_t mc_pmac_map_interrupt_var(int index, char* letter, std::uint16_t* number, char* type,
                                     int fw_major, int fw_minor) {
  err_code_t err = map_entry(kInterruptVars, MC_PMAC_INTERRUPT_VARS, index, 0, letter, number, type,
                             fw_major, fw_minor);
  // The output acknowledgement moved as the firmware's memory layout grew.
  if (index == 8 && err == NO_ERROR && number != nullptr) {
    // The newest layout is tested first, because firmware 3.0 and later also passes the 2.4 test
    // and would otherwise get 513.
    if (at_least(fw_major, fw_minor, {3, 0})) {
      *number = 813;
    } else if (at_least(fw_major, fw_minor, {2, 4})) {
      *number = 513;
    }
  }
  return err;
}

err_code_t mc_pmac_map_joy_var(int index, char* letter, std::uint16_t* number, char* type,
                               int fw_major, int fw_minor) {
  return map_entry(kJoy, MC_PMAC_JOY_VARS, index, 0, letter, number, type, fw_major, fw_minor);
}

err_code_t mc_pmac_map_config_var(int index, char* letter, std::uint16_t* number, char* type,
                                  int fw_major, int fw_minor) {
  return map_entry(kConfig, MC_PMAC_CONFIG_VARS, index, 0, letter, number, type, fw_major,
                   fw_minor);
}

err_code_t mc_pmac_map_motor_var(int index, int motor, char* letter, std::uint16_t* number,
                                 char* type, int fw_major, int fw_minor) {
  if (!motor_in_range(motor)) {
    put_outputs(0, MC_PMAC_NO_NUMBER, 0, letter, number, type);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return map_entry(kMotor, MC_PMAC_MOTOR_VARS, index, motor, letter, number, type, fw_major,
                   fw_minor);
}

err_code_t mc_pmac_map_motor_config_var(int index, int motor, char* letter, std::uint16_t* number,
                                        char* type, int fw_major, int fw_minor) {
  // The motor is checked before the index.
  if (!motor_in_range(motor)) {
    put_outputs(0, MC_PMAC_NO_NUMBER, 0, letter, number, type);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return map_entry(kMotorConfig, MC_PMAC_MOTOR_CONFIG_VARS, index, motor, letter, number, type,
                   fw_major, fw_minor);
}

// ---- 4. typed access ----

namespace {

// An index means something only within its family: index 0 is P938 in general, P71 in joy and P3
// in config.
enum class family { action, general, interrupt, joy, config, motor, motor_config };

// Sends the lookup to the family's map with the firmware version stored in the record, so that
// version must be set before any typed access. The motor is used by the two motor families and
// ignored by the rest.
err_code_t map_family(family f, int index, int motor, const mc_info_t* mcp, char* letter,
                      std::uint16_t* number, char* type) {
  int major = mcp->fw_major;
  int minor = mcp->fw_minor;
  switch (f) {
    case family::action:
      if (index < 0 || index >= MC_PMAC_ACTION_VARS) {
        put_outputs(0, MC_PMAC_NO_NUMBER, 0, letter, number, type);
        return ERR_MC_VAR_NOT_DEFINED;
      }
      put_outputs(mc_pmac_action_vars[index].letter, mc_pmac_action_vars[index].number,
                  MC_PMAC_TYPE_LONG, letter, number, type);
      return NO_ERROR;
    case family::general:
      return mc_pmac_map_general_var(index, letter, number, type, major, minor);
    case family::interrupt:
      return mc_pmac_map_interrupt_var(index, letter, number, type, major, minor);
    case family::joy:
      return mc_pmac_map_joy_var(index, letter, number, type, major, minor);
    case family::config:
      return mc_pmac_map_config_var(index, letter, number, type, major, minor);
    case family::motor:
      return mc_pmac_map_motor_var(index, motor, letter, number, type, major, minor);
    case family::motor_config:
      return mc_pmac_map_motor_config_var(index, motor, letter, number, type, major, minor);
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enumeration. A new family needs its own case, or its accesses end here.
  return ERR_MC_VAR_NOT_DEFINED;
}

// The variable of an access once the record and the type are checked.
struct target_t {
  pmac_device_t device;
  char letter;
  std::uint16_t number;
};

// Turns a family and index into a device, letter and number, stopping at the first error: device,
// then motor, index and version, then type. A variable that is both too new and of another type
// therefore reports ERR_MC_WRONG_VERSION. The target may be partly filled on failure, so callers
// use it only after NO_ERROR.
err_code_t resolve(mc_info_t* mcp, family f, int index, int motor, char want, target_t* t) {
  int device = 0;
  err_code_t err = mc_pmac_get_device(mcp, &device);
  if (err != NO_ERROR) return err;
  char type = 0;
  err = map_family(f, index, motor, mcp, &t->letter, &t->number, &type);
  if (err != NO_ERROR) return err;
  // The access width has to match the table; a long read of a double entry is refused here before
  // anything is sent to the controller.
  if (type != want) return ERR_PMAC_WRONG_VAR_TYPE;
  t->device = static_cast<pmac_device_t>(device);
  return NO_ERROR;
}

// Passes the error through so that callers can return it directly. The name comes from __func__ in
// the public function, so the message shows the call the user made and not the shared helper.
err_code_t report(const char* name, err_code_t err) {
  if (err != NO_ERROR) msg_callback("%s() failed - %s\n", name, err_name(err));
  return err;
}

// On an error from resolve() the caller's value stays untouched. Otherwise its present content is
// read and handed to the library getter, so it must be initialized before the call. The returned
// code is that of resolve(); the read itself gets the record's mcState to work with. The wanted
// type is a parameter because the string getter reads through here too.
err_code_t get_long(const char* name, mc_info_t* mcp, family f, int index, int motor, char want,
                    std::int32_t* value) {
  target_t t{};
  err_code_t err = resolve(mcp, f, index, motor, want, &t);
  if (err == NO_ERROR) {
    *value = mc_pmac_get_var_long(t.device, t.letter, t.number, *value, &mcp->mcState);
  }
  return report(name, err);
}

// Differs from get_long() in that the setter's own error code is returned and reported as well,
// not just that of resolve().
err_code_t put_long(const char* name, mc_info_t* mcp, family f, int index, int motor,
                    std::int32_t value) {
  target_t t{};
  err_code_t err = resolve(mcp, f, index, motor, MC_PMAC_TYPE_LONG, &t);
  if (err == NO_ERROR) {
    err = mc_pmac_set_var_long(t.device, t.letter, t.number, value, &mcp->mcState);
  }
  return report(name, err);
}

}  // namespace

err_code_t mc_pmac_get_action_var_long(mc_info_t* mcp, int index, std::int32_t* value) {
  return get_long(__func__, mcp, family::action, index, 0, MC_PMAC_TYPE_LONG, value);
}
err_code_t mc_pmac_put_action_var_long(mc_info_t* mcp, int index, std::int32_t value) {
  return put_long(__func__, mcp, family::action, index, 0, value);
}
err_code_t mc_pmac_get_general_var_long(mc_info_t* mcp, int index, std::int32_t* value) {
  return get_long(__func__, mcp, family::general, index, 0, MC_PMAC_TYPE_LONG, value);
}
err_code_t mc_pmac_put_general_var_long(mc_info_t* mcp, int index, std::int32_t value) {
  return put_long(__func__, mcp, family::general, index, 0, value);
}
err_code_t mc_pmac_get_interrupt_var_long(mc_info_t* mcp, int index, std::int32_t* value) {
  return get_long(__func__, mcp, family::interrupt, index, 0, MC_PMAC_TYPE_LONG, value);
}
err_code_t mc_pmac_put_interrupt_var_long(mc_info_t* mcp, int index, std::int32_t value) {
  return put_long(__func__, mcp, family::interrupt, index, 0, value);
}
// Joy entries 12, 13 and 16 to 19 are doubles, so on firmware that has them this call returns
// ERR_PMAC_WRONG_VAR_TYPE.
err_code_t mc_pmac_put_joy_var_long(mc_info_t* mcp, int index, std::int32_t value) {
  return put_long(__func__, mcp, family::joy, index, 0, value);
}
err_code_t mc_pmac_get_config_var_long(mc_info_t* mcp, int index, std::int32_t* value) {
  return get_long(__func__, mcp, family::config, index, 0, MC_PMAC_TYPE_LONG, value);
}

// A config string is four characters packed in one 32-bit variable, so it is read as a long but
// checked against the string type. The buffer needs room for five characters and is left unchanged
// on failure.
err_code_t mc_pmac_get_config_var_string(mc_info_t* mcp, int index, char text[5]) {
  // Initialized because get_long() reads the old value before it stores the new one.
  std::int32_t packed = 0;
  err_code_t err = get_long(__func__, mcp, family::config, index, 0, MC_PMAC_TYPE_STRING, &packed);
  if (err == NO_ERROR) {
    // The first character is in the lowest byte.
    std::uint32_t bits = static_cast<std::uint32_t>(packed);
    // For example, 0x44434241 unpacks to 'A' (0x41), 'B', 'C', 'D'. Shifting the unsigned copy
    // keeps a set top bit from being sign-extended.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    text[4] = '\0';
  }
  return err;
}

err_code_t mc_pmac_get_motor_var_long(mc_info_t* mcp, int index, int motor, std::int32_t* value) {
  return get_long(__func__, mcp, family::motor, index, motor, MC_PMAC_TYPE_LONG, value);
}
err_code_t mc_pmac_put_motor_var_long(mc_info_t* mcp, int index, int motor, std::int32_t value) {
  return put_long(__func__, mcp, family::motor, index, motor, value);
}

// Serves only the entries built with MD: for motor 1, index 21 reads M172, while index 0 is a long
// and gets ERR_PMAC_WRONG_VAR_TYPE. As in get_long(), the value must be initialized by the caller
// and is kept if the lookup fails.
err_code_t mc_pmac_get_motor_var_double(mc_info_t* mcp, int index, int motor, double* value) {
  target_t t{};
  err_code_t err = resolve(mcp, family::motor, index, motor, MC_PMAC_TYPE_DOUBLE, &t);
  if (err == NO_ERROR) {
    *value = mc_pmac_get_var_double(t.device, t.letter, t.number, *value, &mcp->mcState);
  }
  return report(__func__, err);
}

// The double counterpart of put_long(): a lookup error stops the write, and a failed write is
// reported under this function's name.
err_code_t mc_pmac_put_motor_var_double(mc_info_t* mcp, int index, int motor, double value) {
  target_t t{};
  err_code_t err = resolve(mcp, family::motor, index, motor, MC_PMAC_TYPE_DOUBLE, &t);
  if (err == NO_ERROR) {
    err = mc_pmac_set_var_double(t.device, t.letter, t.number, value, &mcp->mcState);
  }
  return report(__func__, err);
}

// Reaches only the long entries. On firmware 1.0 and later, P106 of motor 1 cannot be read here:
// index 6 gives ERR_MC_WRONG_VERSION, and index 48 gives ERR_PMAC_WRONG_VAR_TYPE because it is a
// double.
err_code_t mc_pmac_get_motor_config_var_long(mc_info_t* mcp, int index, int motor,
                                             std::int32_t* value) {
  return get_long(__func__, mcp, family::motor_config, index, motor, MC_PMAC_TYPE_LONG, value);
}
