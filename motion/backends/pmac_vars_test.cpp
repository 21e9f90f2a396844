/*
 * Checks the variable maps against the simulated controller, then the typed reads and writes that
 * rest on them. The map tests open no board: admitted() runs the maps over their index ranges, and
 * over motors 1 to 8 for the motor families, and the result is compared with the simulator's
 * table, while a table of named cases pins single answers. The access tests share a fixture that
 * opens a simulated board and then clears its call transcript. They plant or inspect values under
 * the controller's own names and use the transcript to tell which binding calls an access made.
 */
#include "motion/backends/pmac_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "motion/backends/pmac_testing.h"
#include "tests/support/msg_capture.h"

namespace {

using Strings = std::vector<std::string>;

// ---- the maps against the controller's own table ----

// Every variable the maps admit for a firmware, as "P938:L" (a text variable is a long to the
// controller).
std::set<std::string> admitted(int major, int minor, Strings* type_clashes) {
  std::set<std::string> out;
  // Adds one map answer to the set and looks for the same name under the other type. Whichever
  // type arrives second finds the first, so the order of the families does not matter: with
  // "P406:L" already in the set, adding P406 as a double reports "P406" as a clash.
  auto add = [&](err_code_t err, char letter, std::uint16_t number, char type) {
    // The error decides, not the outputs: for ERR_MC_WRONG_VERSION the maps still give a letter,
    // number and type, which would otherwise enter the set as an admitted variable.
    if (err != NO_ERROR) return;
    char t = type == MC_PMAC_TYPE_STRING ? MC_PMAC_TYPE_LONG : type;
    std::string name = std::string(1, letter) + std::to_string(number);
    out.insert(name + ":" + t);
    char other = t == MC_PMAC_TYPE_LONG ? MC_PMAC_TYPE_DOUBLE : MC_PMAC_TYPE_LONG;
    if (out.count(name + ":" + other) != 0) type_clashes->push_back(name);
  };
  char letter = 0;
  std::uint16_t number = 0;
  char type = 0;
  // The action family is a plain table with no map function and no version rule, so its entries go
  // in for every firmware tested.
  for (const mc_pmac_action_var_t& a : mc_pmac_action_vars) add(NO_ERROR, a.letter, a.number, 'L');
  using map_fn = err_code_t (*)(int, char*, std::uint16_t*, char*, int, int);
  const std::pair<map_fn, int> plain[] = {{mc_pmac_map_general_var, MC_PMAC_GENERAL_VARS},
                                          {mc_pmac_map_interrupt_var, MC_PMAC_INTERRUPT_VARS},
                                          {mc_pmac_map_joy_var, MC_PMAC_JOY_VARS},
                                          {mc_pmac_map_config_var, MC_PMAC_CONFIG_VARS}};
  for (auto [map, size] : plain) {
    for (int i = 0; i < size; ++i) {
      err_code_t err = map(i, &letter, &number, &type, major, minor);
      add(err, letter, number, type);
    }
  }
  using motor_fn = err_code_t (*)(int, int, char*, std::uint16_t*, char*, int, int);
  const std::pair<motor_fn, int> motors[] = {
      {mc_pmac_map_motor_var, MC_PMAC_MOTOR_VARS},
      {mc_pmac_map_motor_config_var, MC_PMAC_MOTOR_CONFIG_VARS}};
  for (auto [map, size] : motors) {
    for (int i = 0; i < size; ++i) {
      // A motor variable stands for one controller variable per motor, so all eight are expanded:
      // index 59 gives P159 for motor 1 and P359 for motor 3.
      for (int n = 1; n <= 8; ++n) {
        err_code_t err = map(i, n, &letter, &number, &type, major, minor);
        add(err, letter, number, type);
      }
    }
  }
  return out;
}

TEST(PmacVarMaps, EveryFamilyAgreesWithTheControllerAtEachVersionBoundary) {
  // The versions sit on both sides of the points where a map changes its answer, such as 1.3 and
  // 1.4, 2.3 and 2.4, or 2.9 and 3.0. A new version rule in a map needs its two neighbours here,
  // or the rule goes untested.
  const std::pair<int, int> versions[] = {{0, 0}, {0, 6}, {0, 7}, {0, 9}, {1, 0}, {1, 3},
                                          {1, 4}, {1, 9}, {2, 0}, {2, 1}, {2, 2}, {2, 3},
                                          {2, 4}, {2, 9}, {3, 0}, {3, 1}, {3, 2}, {4, 0}};
  for (auto [major, minor] : versions) {
    SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
    Strings clashes;
    std::set<std::string> maps = admitted(major, minor, &clashes);
    Strings table = sim_pmac::variables_of(major, minor);
    std::set<std::string> controller(table.begin(), table.end());
    // Copying the table into a set drops repeats, and the two differences below would not show
    // them, so the sizes are compared first.
    EXPECT_EQ(table.size(), controller.size()) << "the controller's table repeats a variable";
    Strings only_maps, only_controller;
    // The comparison runs both ways: this difference finds variables a map admits but the
    // controller lacks, the next one finds controller variables no map reaches.
    // std::set_difference needs sorted input, which the two sets provide whatever the order of the
    // simulator's table.
    std::set_difference(maps.begin(), maps.end(), controller.begin(), controller.end(),
                        std::back_inserter(only_maps));
    std::set_difference(controller.begin(), controller.end(), maps.begin(), maps.end(),
                        std::back_inserter(only_controller));
    EXPECT_EQ(only_maps, Strings{});
    EXPECT_EQ(only_controller, Strings{});
    EXPECT_EQ(clashes, Strings{});
  }
}

// One call of a map and its full expected answer. Exactly one of map and plain is set; for a plain
// family motor is unused and left 0. The letter, number and type are expected for failing cases
// too, since a wrong version still fills them and an undefined index or motor clears them.
struct MapCase {
  const char* what;
  err_code_t (*map)(int, int, char*, std::uint16_t*, char*, int, int);  // motor families
  err_code_t (*plain)(int, char*, std::uint16_t*, char*, int, int);
  int index;
  int motor;
  int major;
  int minor;
  err_code_t code;
  char letter;
  std::uint16_t number;
  char type;
};

TEST(PmacVarMaps, NamedCases) {
  // Pairs of rows hold the two sides of a version change. General 10 and general 58 both name P87,
  // the first accepted at 1.9 and refused at 2.0, the second refused at 2.9 and accepted at 3.0.
  // Motor config 51 of motor 9 is wrong twice and shows that the motor check comes before the
  // index check.
  const MapCase cases[] = {
      {"general 58 at 2.9", nullptr, mc_pmac_map_general_var, 58, 0, 2, 9, ERR_MC_WRONG_VERSION,
       'P', 87, 'L'},
      {"general 58 at 3.0", nullptr, mc_pmac_map_general_var, 58, 0, 3, 0, NO_ERROR, 'P', 87, 'L'},
      {"general 10 at 1.9", nullptr, mc_pmac_map_general_var, 10, 0, 1, 9, NO_ERROR, 'P', 87, 'L'},
      {"general 10 at 2.0", nullptr, mc_pmac_map_general_var, 10, 0, 2, 0, ERR_MC_WRONG_VERSION,
       'P', 87, 'L'},
      {"general 64", nullptr, mc_pmac_map_general_var, 64, 0, 3, 0, ERR_MC_VAR_NOT_DEFINED, 0,
       0xFFFF, 0},
      {"interrupt 8 at 1.9", nullptr, mc_pmac_map_interrupt_var, 8, 0, 1, 9, ERR_MC_WRONG_VERSION,
       'M', 113, 'L'},
      {"interrupt 8 at 2.3", nullptr, mc_pmac_map_interrupt_var, 8, 0, 2, 3, NO_ERROR, 'M', 113,
       'L'},
      {"interrupt 8 at 2.4", nullptr, mc_pmac_map_interrupt_var, 8, 0, 2, 4, NO_ERROR, 'M', 513,
       'L'},
      {"interrupt 8 at 2.9", nullptr, mc_pmac_map_interrupt_var, 8, 0, 2, 9, NO_ERROR, 'M', 513,
       'L'},
      {"interrupt 8 at 3.0", nullptr, mc_pmac_map_interrupt_var, 8, 0, 3, 0, NO_ERROR, 'M', 813,
       'L'},
      {"interrupt -1", nullptr, mc_pmac_map_interrupt_var, -1, 0, 3, 0, ERR_MC_VAR_NOT_DEFINED, 0,
       0xFFFF, 0},
      {"config 0", nullptr, mc_pmac_map_config_var, 0, 0, 1, 0, NO_ERROR, 'P', 3, 'S'},
      {"joy 12 at 1.9", nullptr, mc_pmac_map_joy_var, 12, 0, 1, 9, NO_ERROR, 'P', 949, 'D'},
      {"motor 59 of 3", mc_pmac_map_motor_var, nullptr, 59, 3, 3, 0, NO_ERROR, 'P', 359, 'L'},
      {"motor 28 of 3", mc_pmac_map_motor_var, nullptr, 28, 3, 3, 0, NO_ERROR, 'I', 932, 'L'},
      {"motor 96 of 3", mc_pmac_map_motor_var, nullptr, 96, 3, 3, 0, NO_ERROR, 'P', 969, 'L'},
      {"motor 0", mc_pmac_map_motor_var, nullptr, 59, 0, 3, 0, ERR_PARAM_OUT_OF_RANGE, 0, 0xFFFF,
       0},
      {"motor 9", mc_pmac_map_motor_var, nullptr, 59, 9, 3, 0, ERR_PARAM_OUT_OF_RANGE, 0, 0xFFFF,
       0},
      {"motor 99 at 0.9", mc_pmac_map_motor_var, nullptr, 99, 2, 0, 9, ERR_MC_WRONG_VERSION, 'P',
       207, 'L'},
      {"motor 99 at 1.3", mc_pmac_map_motor_var, nullptr, 99, 2, 1, 3, NO_ERROR, 'P', 207, 'L'},
      {"motor 99 at 1.4", mc_pmac_map_motor_var, nullptr, 99, 2, 1, 4, ERR_MC_WRONG_VERSION, 'P',
       207, 'L'},
      {"motor 100 at 1.3", mc_pmac_map_motor_var, nullptr, 100, 2, 1, 3, ERR_MC_WRONG_VERSION, 'P',
       207, 'L'},
      {"motor 100 at 1.4", mc_pmac_map_motor_var, nullptr, 100, 2, 1, 4, NO_ERROR, 'P', 207, 'L'},
      {"motor 119", mc_pmac_map_motor_var, nullptr, 119, 2, 3, 0, ERR_MC_VAR_NOT_DEFINED, 0, 0xFFFF,
       0},
      {"motor config 51", mc_pmac_map_motor_config_var, nullptr, 51, 1, 3, 0,
       ERR_MC_VAR_NOT_DEFINED, 0, 0xFFFF, 0},
      {"motor config 51 of 9", mc_pmac_map_motor_config_var, nullptr, 51, 9, 3, 0,
       ERR_PARAM_OUT_OF_RANGE, 0, 0xFFFF, 0},
      {"motor config 6 at 0.9", mc_pmac_map_motor_config_var, nullptr, 6, 4, 0, 9, NO_ERROR, 'P',
       406, 'L'},
      {"motor config 48 at 1.0", mc_pmac_map_motor_config_var, nullptr, 48, 4, 1, 0, NO_ERROR, 'P',
       406, 'D'},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The outputs start with values that no row expects, so a map that leaves one of them
    // unwritten fails the case.
    char letter = 'x';
    std::uint16_t number = 1;
    char type = 'x';
    err_code_t err = c.map != nullptr
                         ? c.map(c.index, c.motor, &letter, &number, &type, c.major, c.minor)
                         : c.plain(c.index, &letter, &number, &type, c.major, c.minor);
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(type, c.type);
  }
  // Every output is optional.
  EXPECT_EQ(mc_pmac_map_motor_var(0, 1, nullptr, nullptr, nullptr, 3, 0), NO_ERROR);
}

// ---- typed access ----

struct PmacVarAccess : PmacFixture {
  void SetUp() override {
    PmacFixture::SetUp();
    sim_pmac::add_board(3, 3, 0);
    ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
    // The open makes library calls of its own; without this the tests that expect an empty
    // transcript would see them.
    sim_pmac::clear_transcript();
  }
  void TearDown() override {
    EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
    PmacFixture::TearDown();
  }
};

TEST_F(PmacVarAccess, ReadsAndWritesReachTheMappedVariables) {
  // Values are planted by controller name and read back by logical index, so a wrong map entry
  // shows as a wrong value. They all differ, which also matters because v is reused: a read that
  // stored nothing would leave the previous answer and fail.
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 950, 12));
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 27, 21));
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 995, 4));
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 7, 17));
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 359, 0x40));
  ASSERT_TRUE(sim_pmac::set_double(3, 'P', 367, 1.5));
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 482, 0x400));
  std::int32_t v = 0;
  EXPECT_EQ(mc_pmac_get_action_var_long(&mc, 3, &v), NO_ERROR);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(mc_pmac_get_general_var_long(&mc, 1, &v), NO_ERROR);
  EXPECT_EQ(v, 21);
  EXPECT_EQ(mc_pmac_get_interrupt_var_long(&mc, 2, &v), NO_ERROR);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(mc_pmac_get_config_var_long(&mc, 4, &v), NO_ERROR);
  EXPECT_EQ(v, 17);
  EXPECT_EQ(mc_pmac_get_motor_var_long(&mc, 59, 3, &v), NO_ERROR);
  EXPECT_EQ(v, 0x40);
  EXPECT_EQ(mc_pmac_get_motor_config_var_long(&mc, 49, 4, &v), NO_ERROR);
  EXPECT_EQ(v, 0x400);
  double d = 0;
  EXPECT_EQ(mc_pmac_get_motor_var_double(&mc, 67, 3, &d), NO_ERROR);
  EXPECT_EQ(d, 1.5);

  // The writes are checked the other way round, by logical index here and by controller name
  // below. For example, motor variable 63 of motor 2 must arrive in P263, and -2000.5 shows that
  // sign and fraction survive a double write.
  EXPECT_EQ(mc_pmac_put_action_var_long(&mc, 5, 9), NO_ERROR);
  EXPECT_EQ(mc_pmac_put_general_var_long(&mc, 19, 0x5), NO_ERROR);
  EXPECT_EQ(mc_pmac_put_interrupt_var_long(&mc, 7, 1), NO_ERROR);
  EXPECT_EQ(mc_pmac_put_joy_var_long(&mc, 0, 0x3), NO_ERROR);
  EXPECT_EQ(mc_pmac_put_motor_var_long(&mc, 63, 2, 1), NO_ERROR);
  EXPECT_EQ(mc_pmac_put_motor_var_double(&mc, 50, 2, -2000.5), NO_ERROR);
  EXPECT_EQ(sim_pmac::long_value(3, 'P', 952), 9);
  EXPECT_EQ(sim_pmac::long_value(3, 'P', 21), 5);
  EXPECT_EQ(sim_pmac::long_value(3, 'P', 976), 1);
  EXPECT_EQ(sim_pmac::long_value(3, 'P', 71), 3);
  EXPECT_EQ(sim_pmac::long_value(3, 'P', 263), 1);
  EXPECT_EQ(sim_pmac::double_value(3, 'P', 250), -2000.5);
}

TEST_F(PmacVarAccess, ConfigurationTextComesLowestByteFirst) {
  // The lowest byte, 0x41, is 'A' and the highest, 0x44, is 'D', so the text must read "ABCD" and
  // not "DCBA".
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 3, 0x44434241));
  char text[5] = "zzzz";
  EXPECT_EQ(mc_pmac_get_config_var_string(&mc, 0, text), NO_ERROR);
  EXPECT_STREQ(text, "ABCD");
  // The string read passes 0 as the fallback.
  Strings t = sim_pmac::transcript();
  EXPECT_EQ(t.back(), "PmacGetVariableLong(3,P,3,0)");
}

TEST_F(PmacVarAccess, ReadThatCannotBeDoneKeepsTheCallersValue) {
  // A failed library read is not turned into an error code: the access answers NO_ERROR and the
  // output keeps what it held. A caller that must notice has to seed the output with a value it
  // can recognise, as 255 does here; the transcript shows it travelling as the fallback argument.
  sim_pmac::inject("PmacGetVariableLong", sim_pmac::FAULT_FAIL);
  std::int32_t status = 255;
  EXPECT_EQ(mc_pmac_get_motor_var_long(&mc, 59, 1, &status), NO_ERROR);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(sim_pmac::transcript().back(), "PmacGetVariableLong(3,P,159,255)");
}

TEST_F(PmacVarAccess, OutputBeforeAnAccessSetsTheRecordsState) {
  // Output waiting on the board is handled as part of the access, before the test looks at the
  // record. The read still answers NO_ERROR, so its result alone does not tell that the controller
  // has gone into the E-stop state.
  sim_pmac::queue_output(3, "\x05");
  std::int32_t v = 0;
  EXPECT_EQ(mc_pmac_get_general_var_long(&mc, 1, &v), NO_ERROR);
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
}

// One access that must fail. The access is a plain function pointer, so the lambdas in the table
// cannot capture and must work from the record they are handed.
struct FailCase {
  const char* what;
  err_code_t (*access)(mc_info_t*);
  err_code_t code;
  const char* message;
};

TEST_F(PmacVarAccess, FailuresNameTheOperationAndCallNothing) {
  // The rows cover the ways an access can be refused before the binding is called: wrong value
  // type in both directions, wrong firmware, undefined index, motor out of range, no record,
  // closed handle and another controller type. The expected line carries the name of the public
  // function called, so shared helpers must pass that name through.
  const FailCase cases[] = {
      {"long read of a double",
       [](mc_info_t* m) {
         std::int32_t v = 0;
         return mc_pmac_get_motor_var_long(m, 42, 1, &v);
       },
       ERR_PMAC_WRONG_VAR_TYPE, "mc_pmac_get_motor_var_long() failed - ERR_PMAC_WRONG_VAR_TYPE\n"},
      {"double write of a long",
       [](mc_info_t* m) { return mc_pmac_put_motor_var_double(m, 59, 1, 1.0); },
       ERR_PMAC_WRONG_VAR_TYPE,
       "mc_pmac_put_motor_var_double() failed - ERR_PMAC_WRONG_VAR_TYPE\n"},
      {"string read of a long",
       [](mc_info_t* m) {
         char text[5];
         return mc_pmac_get_config_var_string(m, 4, text);
       },
       ERR_PMAC_WRONG_VAR_TYPE,
       "mc_pmac_get_config_var_string() failed - ERR_PMAC_WRONG_VAR_TYPE\n"},
      {"long read of a text",
       [](mc_info_t* m) {
         std::int32_t v = 0;
         return mc_pmac_get_config_var_long(m, 0, &v);
       },
       ERR_PMAC_WRONG_VAR_TYPE, "mc_pmac_get_config_var_long() failed - ERR_PMAC_WRONG_VAR_TYPE\n"},
      {"old joystick variable", [](mc_info_t* m) { return mc_pmac_put_joy_var_long(m, 2, 1); },
       ERR_MC_WRONG_VERSION, "mc_pmac_put_joy_var_long() failed - ERR_MC_WRONG_VERSION\n"},
      {"action 9", [](mc_info_t* m) { return mc_pmac_put_action_var_long(m, 9, 1); },
       ERR_MC_VAR_NOT_DEFINED, "mc_pmac_put_action_var_long() failed - ERR_MC_VAR_NOT_DEFINED\n"},
      {"motor 9",
       [](mc_info_t* m) {
         std::int32_t v = 0;
         return mc_pmac_get_motor_config_var_long(m, 1, 9, &v);
       },
       ERR_PARAM_OUT_OF_RANGE,
       "mc_pmac_get_motor_config_var_long() failed - ERR_PARAM_OUT_OF_RANGE\n"},
      {"no record", [](mc_info_t*) { return mc_pmac_put_general_var_long(nullptr, 2, 1); },
       ERR_MC_NOT_AVAIL, "mc_pmac_put_general_var_long() failed - ERR_MC_NOT_AVAIL\n"},
      {"closed handle",
       [](mc_info_t* m) {
         // The handle is changed in a copy, because the fixture's own record must stay open for
         // the rows that follow and for the close in TearDown.
         mc_info_t closed = *m;
         closed.handle = -1;
         std::int32_t v = 0;
         return mc_pmac_get_interrupt_var_long(&closed, 2, &v);
       },
       ERR_MC_NOT_AVAIL, "mc_pmac_get_interrupt_var_long() failed - ERR_MC_NOT_AVAIL\n"},
      {"other controller",
       [](mc_info_t* m) {
         mc_info_t other = *m;
         other.controller_type = MC_CONTROLLER_BREL;
         double d = 0;
         return mc_pmac_get_motor_var_double(&other, 67, 1, &d);
       },
       ERR_MC_WRONG_MC, "mc_pmac_get_motor_var_double() failed - ERR_MC_WRONG_MC\n"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row, so the text compared holds that row's line alone.
    MsgCapture msgs;
    EXPECT_EQ(c.access(&mc), c.code);
    EXPECT_EQ(msgs.text(), c.message);
    // The transcript is not cleared between rows, so it must still be empty after the last one.
    EXPECT_EQ(sim_pmac::transcript(), Strings{});
  }
}

}  // namespace
