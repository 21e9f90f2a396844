/*
 * Runs controller set-up and the record queries against a recording controller family that notes
 * each call as a slot number with its arguments, so a test can compare the exact order of calls.
 * Test readers fill the axes from g_config in place of a real configuration file. The fixtures
 * build on one another: the base one supplies a zeroed record and a running device table, one adds
 * a simulated bus for closed-loop axes, and one adds the configuration and device names that
 * mc_setup reads. Faults are scripted through the recording family or the bus simulation before
 * the call under test.
 */
#include "motion/mc_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records_testing.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// An entry's position in the list becomes the axis index in the record.
struct AxisSpec {
  char label;
  bool active;
  std::int16_t home_type = 0;
};

// What the configuration reader of the test puts into the record.
struct ConfigSpec {
  std::vector<AxisSpec> axes;
  std::string name = "CFG1";
  // Agrees with the stored version the fixture gives the recording family, so the configuration
  // check passes unless a test changes one side.
  std::int16_t version[2] = {3, 1};
  std::vector<std::string> paths;  // every path the reader was given
  int mwi_calls = 0;
};
// Global because the readers are plain function pointers and have no other way to reach the test's
// data. SetUp replaces it for each test.
ConfigSpec g_config;

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Entries beyond MC_MAX_AXES are ignored. Fields not set here keep the zeros that mc_init left.
void fill_axes(mc_info_t* mcp) {
  for (std::size_t i = 0; i < g_config.axes.size() && i < MC_MAX_AXES; ++i) {
    mc_axis_t& a = mcp->axis[i];
    a.label = g_config.axes[i].label;
    a.active = g_config.axes[i].active ? 1 : 0;
    a.home_type = g_config.axes[i].home_type;
    a.pitch = 4.0f;
    a.last_counts = MC_NO_POSITION;
  }
}

err_code_t test_config_from_file(mc_info_t* mcp, const char* path) {
  g_config.paths.emplace_back(path);
  // Copies at most 15 characters and relies on the cleared record for the terminator.
  std::strncpy(mcp->config_name, g_config.name.c_str(), sizeof mcp->config_name - 1);
  mcp->config_version[0] = g_config.version[0];
  mcp->config_version[1] = g_config.version[1];
  fill_axes(mcp);
  return NO_ERROR;
}

// Sets no name or version, which a QVX controller does not need because its stored configuration
// is not compared.
err_code_t test_config_from_mwi(mc_info_t* mcp) {
  ++g_config.mwi_calls;
  fill_axes(mcp);
  return NO_ERROR;
}

// A system with a zeroed motion record, the recording family answering as a controller whose
// stored configuration matches the file, and the device table running.
struct Motion : ::testing::Test {
  sys_info_t sys{};
  mc_info_t* mc = nullptr;

  void SetUp() override {
    g_config = ConfigSpec{};
    g_config.axes = {{'X', true}, {'Y', true}, {'Z', true}, {'T', false}};
    mc_rec_install();
    mc_rec.config_name = "CFG1";
    mc_rec.config_version[0] = 3;
    mc_rec.config_version[1] = 1;
    // Firmware 2.3 is the lowest at which a BREL controller has both home states and state
    // tracking, so tests run with these unless they lower it.
    mc_rec.fw_major = 2;
    mc_rec.fw_minor = 3;
    mc_set_config_readers_for_test(test_config_from_file, test_config_from_mwi);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    mc = static_cast<mc_info_t*>(u_calloc_fn(1, sizeof(mc_info_t)));
    // In a zeroed record the handle would be 0, which counts as open.
    mc->handle = -1;
    sys.motionCtrlInfo = mc;
    // A calibration of 1 leaves the Z pitch as configured.
    sys.zAxisCal = 1.0f;
  }
  void TearDown() override {
    // Goes through sys rather than mc, because mc_setup frees the record when it fails and then mc
    // points to nothing valid.
    if (sys.motionCtrlInfo != nullptr) {
      mc_close(&sys, sys.motionCtrlInfo);
      u_free_fn(sys.motionCtrlInfo);
    }
    mc_set_config_readers_for_test(nullptr, nullptr);
    mc_rec_uninstall();
    mc_fkey_menu = nullptr;
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }

  // Selects the recording family with the given firmware, without opening anything.
  void select(const char* type, std::uint16_t major, std::uint16_t minor) {
    ASSERT_EQ(mc_select_controller(&sys, mc, type), NO_ERROR);
    mc->fw_major = major;
    mc->fw_minor = minor;
  }
};

// ---- mc_init ----

TEST_F(Motion, InitRunsTheSlotsInOrder) {
  MsgCapture msgs;
  mc_rec.closed_loop_supported = 1;
  // Without a menu the last call of mc_init is 47(2); with one, 19 follows with the label.
  mc_fkey_menu_t menu{7, "F1 F2"};
  mc_fkey_menu = &menu;
  ASSERT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), NO_ERROR);
  // 8(8) occurs twice because joystick enabling is sent before and after the stored configuration
  // is checked by 24 and 18. 25 and 5 run over axes 0 to 2, since T at index 3 is inactive, and 47
  // asks about Z at index 2.
  EXPECT_EQ(mc_rec_transcript(),
            "53(COM3,1,0) 16(9) 8(8) 24 18 8(8) 7 11 27 25(0) 25(1) 25(2) "
            "5(0,0) 5(1,0) 5(2,0) 47(2) 19(F1 F2)");
  EXPECT_EQ(g_config.paths, std::vector<std::string>{"/cfg/m.cfg"});
  EXPECT_EQ(mc->handle, 100);
  // The handle also has to be known to the device table, not just stored in the record.
  EXPECT_TRUE(dev_is_device(100));
  EXPECT_EQ(mc->controller_type, MC_CONTROLLER_BREL);
  EXPECT_EQ(mc->fw_major, 2);
  EXPECT_EQ(mc->fw_minor, 3);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->pos_report_index, -1);
  EXPECT_EQ(mc->settle_ms, 5);
  // Every active axis was put in relative mode (the family keeps the mode it was sent); the
  // inactive one was never touched.
  EXPECT_EQ(mc->axis[0].mode, 0);
  EXPECT_EQ(mc->axis[3].mode, 0);
  EXPECT_EQ(mc_rec.violations, std::vector<std::string>{});
  EXPECT_EQ(sys.zExternalClosedLoop, 1);
  EXPECT_EQ(mc->x_axis, 0);
  EXPECT_EQ(mc->z_axis, 2);
  // T is configured at index 3 but inactive, so it gets no role.
  EXPECT_EQ(mc->t_axis, MC_AXIS_NOT_FOUND);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Motion, InitOfPmacSettlesLongerAndOldFirmwareSkipsHomeStates) {
  // PMAC needs 0.5 for home states, so 0.4 drops the calls to slot 25. The same 0.4 would be
  // enough on a BREL controller.
  mc_rec.fw_major = 0;
  mc_rec.fw_minor = 4;
  ASSERT_EQ(mc_init(&sys, "/cfg/m.cfg", "PMAC0", 1, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(),
            "53(PMAC0,1,0) 16(9) 8(8) 24 18 8(8) 7 11 27 5(0,0) 5(1,0) 5(2,0) 47(2)");
  EXPECT_EQ(mc->settle_ms, 60);
}

TEST_F(Motion, InitOfQvxOpensWithTheConfigurationAndAsksTheLibraryForAxes) {
  // The lower-case first letter shows that the name is matched without regard to case. The open
  // call then carries the configuration path instead of the name, and 24 and 18 are absent because
  // nothing is compared with a file.
  ASSERT_EQ(mc_init(&sys, "/cfg/q.cfg", "quorventX", 1, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(),
            "53(/cfg/q.cfg,1,0) 16(9) 8(8) 8(8) 7 11 27 25(0) 25(1) 25(2) 5(0,0) 5(1,0) "
            "5(2,0) 47(2)");
  EXPECT_EQ(g_config.mwi_calls, 1);
  EXPECT_TRUE(g_config.paths.empty());
}

TEST_F(Motion, KillSwitchFailsInitAndClosesTheController) {
  MsgCapture msgs;
  mc_rec.controller_error = MC_ERR_KILL_SWITCH;
  EXPECT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc->mcState, MC_STATE_ESTOP);
  // The error is read straight after opening, so the transcript goes from 16(9) to the close, 52,
  // and the joystick is never enabled.
  EXPECT_EQ(mc_rec_transcript(), "53(COM3,1,0) 16(9) 52");
  // One entry means one close, and false means that the handle had already left the device table
  // when the close slot ran.
  EXPECT_EQ(mc_rec.registered_at_close, std::vector<bool>{false});
  EXPECT_EQ(mc->handle, -1);
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 0);
  EXPECT_EQ(msgs.text(), "mc_init failed: ERR_MC_KILL_SWITCH\n");
}

TEST_F(Motion, StoredConfigurationMustMatchTheFile) {
  // Each case differs from the file's CFG1, 3, 1 in a single value. The last one shows that a
  // lower stored number is refused too.
  struct {
    const char* name;
    std::int16_t first, second;
    const char* message;
  } cases[] = {
      {"CFG2", 3, 1, "file name\n"},
      {"CFG1", 4, 1, "vers number\n"},
      {"CFG1", 3, 0, "vers number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The transcript is compared whole, so the calls of the previous case must go first.
    mc_rec.calls.clear();
    mc_rec.config_name = c.name;
    mc_rec.config_version[0] = c.first;
    mc_rec.config_version[1] = c.second;
    MsgCapture msgs;
    EXPECT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), ERR_MC_CONFIG);
    // Stops after 24: the revision, 18, is asked for only once name and version agree, and the
    // second joystick enabling is not reached.
    EXPECT_EQ(mc_rec_transcript(), "53(COM3,1,0) 16(9) 8(8) 24 52");
    EXPECT_EQ(msgs.text(), std::string(c.message) + "mc_init failed: ERR_MC_CONFIG\n");
    EXPECT_EQ(mc->handle, -1);
    EXPECT_FALSE(dev_is_device(100));
  }
}

TEST_F(Motion, FailedOpenLeavesNothingToClose) {
  MsgCapture msgs;
  // Scripts the open slot to fail. The handle then stays at -1, so no 52 follows.
  mc_rec.results[53] = {ERR_MC_COMM};
  EXPECT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), ERR_MC_COMM);
  EXPECT_EQ(mc_rec_transcript(), "53(COM3,1,0)");
  EXPECT_EQ(msgs.text(), "mc_init failed: ERR_MC_COMM\n");
}

TEST_F(Motion, InitOfReusedRecordReleasesWhatItOwns) {
  // Starts counting after SetUp has allocated the record, so the live count covers the blocks made
  // below and must return to zero.
  CountingHooks hooks;
  mc->joystick_stack = static_cast<char*>(u_malloc_fn(8));
  mc->pos_report_stack = static_cast<char*>(u_malloc_fn(8));
  auto* table = static_cast<mc_coord_table_t*>(u_calloc_fn(1, sizeof(mc_coord_table_t)));
  table->size = 4;
  ASSERT_EQ(buf_vec8_alloc(table), NO_ERROR);
  // Axis 5 lies outside the configured axes, so this passes only if the release walks the whole
  // array rather than the active axes.
  mc->axis[5].pos_table = table;
  // A leftover state must not survive into the new set-up.
  mc->mcState = MC_STATE_RESET;
  ASSERT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), NO_ERROR);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  EXPECT_EQ(mc->joystick_stack, nullptr);
  EXPECT_EQ(mc->axis[5].pos_table, nullptr);
  EXPECT_EQ(mc->mcState, 0);
}

// The Z axis in closed loop, on a bus with the DMI and the Z amplifier, in virtual time (the
// closed loop's start-up waits for the DMI and the amplifier).
struct MotionClosedLoop : Motion {
  ScopedVirtualTime virtual_time;

  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    sim_can::add_amplifier(20);
    Motion::SetUp();
    // Has to follow Motion::SetUp, which installs the plain readers. The substitute fills the axes
    // as before and then marks Z, at index 2, as closed loop.
    mc_set_config_readers_for_test(
        [](mc_info_t* mcp, const char* path) {
          err_code_t err = test_config_from_file(mcp, path);
          mcp->axis[2].can_closed_loop = 1;
          return err;
        },
        nullptr);
  }
  void TearDown() override {
    Motion::TearDown();
    // Checked after the base fixture has closed the controller, so anything the closing does on
    // the bus is covered too.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }
};

TEST_F(MotionClosedLoop, InitStartsTheClosedLoopOfTheAxis) {
  // The two DMI columns separate an error that a reset clears from one that stays. A lasting DMI
  // error leaves the loop mode at 0 but the result at NO_ERROR, while a lasting amplifier fault
  // fails mc_init.
  struct {
    const char* what;
    bool dmi_error, dmi_clears, amp_fault;
    err_code_t result;
    const char* messages;
    std::uint16_t loop_mode;
  } cases[] = {
      {"all well", false, true, false, NO_ERROR, "", 2},
      {"DMI error cleared", true, true, false, NO_ERROR, "", 2},
      // The DMI can be seen to later; set-up goes on without the loop.
      {"DMI error stays", true, false, false, NO_ERROR,
       "mc_ccl_init failed: ERR_MC_CAN_CLOSED_LOOP_DMI_INIT\n", 0},
      {"amplifier fault stays", false, true, true, ERR_MC_CAN_CLOSED_LOOP_AMP_INIT,
       "mc_ccl_init failed: ERR_MC_CAN_CLOSED_LOOP_AMP_INIT\n"
       "mc_init failed: ERR_MC_CAN_CLOSED_LOOP_AMP_INIT\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_can::add_dmi();
    // Each case sets all the fault switches itself, so none carries over from the case before.
    sim_can::dmi_set_error(c.dmi_error);
    sim_can::dmi_script_reset(2, c.dmi_clears);
    sim_can::add_amplifier(20);
    sim_can::amp_set_fault(20, c.amp_fault);
    sim_can::amp_fault_sticks(20, c.amp_fault);
    mc_rec.calls.clear();
    mc_rec.closed_loop_supported = 1;
    MsgCapture msgs;
    EXPECT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), c.result);
    EXPECT_EQ(msgs.text(), c.messages);
    // Exactly one reset is expected whenever there is an error, whether or not it helps.
    EXPECT_EQ(sim_can::dmi_resets(), c.dmi_error ? 1 : 0);
    EXPECT_EQ(sim_can::amp_fault_resets(20), c.amp_fault ? 1 : 0);
    EXPECT_EQ(sim_can::amp_loop_mode(20), c.loop_mode);
    if (c.result == NO_ERROR) {
      // Set-up went on to the Z axis's closed-loop support and the settle time.
      EXPECT_TRUE(ends_with(mc_rec_transcript(), "5(2,0) 47(2)")) << mc_rec_transcript();
      EXPECT_EQ(sys.zExternalClosedLoop, 1);
      EXPECT_EQ(mc->handle, 100);
      EXPECT_EQ(mc->settle_ms, 5);
      // The next mc_init clears the record without closing it, so a successful case has to close
      // its own controller.
      ASSERT_EQ(mc_close(&sys, mc), NO_ERROR);
    } else {
      // The controller is closed again.
      EXPECT_TRUE(ends_with(mc_rec_transcript(), "5(2,0) 52")) << mc_rec_transcript();
      EXPECT_EQ(mc->handle, -1);
      EXPECT_EQ(mc->axis[2].ccl_home_ok, 0);
    }
  }
}

// ---- role map and axis lookup ----

TEST_F(Motion, RolesMapToTheFirstActiveAxisOfEachLabel) {
  // The rows cover 'r' standing in for X, 'X' winning over an earlier 'r', an inactive 'Y' being
  // skipped for the first active one at index 1, and lower-case 'x' and 'z' getting no role.
  struct {
    std::vector<AxisSpec> axes;
    std::uint16_t x, y, z, a_lower;
  } cases[] = {
      {{{'X', true}, {'Y', true}, {'Z', true}}, 0, 1, 2, MC_AXIS_NOT_FOUND},
      {{{'Y', true}, {'r', true}}, 1, 0, MC_AXIS_NOT_FOUND, MC_AXIS_NOT_FOUND},
      {{{'r', true}, {'X', true}}, 1, MC_AXIS_NOT_FOUND, MC_AXIS_NOT_FOUND, MC_AXIS_NOT_FOUND},
      {{{'Y', false}, {'Y', true}, {'Y', true}},
       MC_AXIS_NOT_FOUND,
       1,
       MC_AXIS_NOT_FOUND,
       MC_AXIS_NOT_FOUND},
      {{{'X', true}, {'Z', false}, {'a', true}}, 0, MC_AXIS_NOT_FOUND, MC_AXIS_NOT_FOUND, 2},
      {{{'x', true}, {'z', true}},
       MC_AXIS_NOT_FOUND,
       MC_AXIS_NOT_FOUND,
       MC_AXIS_NOT_FOUND,
       MC_AXIS_NOT_FOUND},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    g_config.axes = cases[k].axes;
    ASSERT_EQ(mc_init(&sys, "/cfg/m.cfg", "COM3", 1, 0), NO_ERROR);
    EXPECT_EQ(mc->x_axis, cases[k].x);
    EXPECT_EQ(mc->y_axis, cases[k].y);
    EXPECT_EQ(mc->z_axis, cases[k].z);
    EXPECT_EQ(mc->a_lower_axis, cases[k].a_lower);
    // Holds in each row, also where 'a' is active, because the two cases of the letter are
    // separate roles.
    EXPECT_EQ(mc->a_upper_axis, MC_AXIS_NOT_FOUND);
    ASSERT_EQ(mc_close(&sys, mc), NO_ERROR);
  }
  EXPECT_EQ(mc_find_axis(nullptr, 'X'), MC_AXIS_NOT_FOUND);
}

// ---- features, checks, Z home type ----

TEST_F(Motion, SupportsFollowsFamilyFirmwareAndSerialNumber) {
  // Most rows sit on either side of a limit: on BREL, feature 3 is refused at 2.0 and granted at
  // 2.1. PMAC 1.10 passes a minimum of 1.8 because minors are numbers, not decimals. Feature 7 is
  // past the table and refused, yet QVX accepts even 9.
  struct {
    const char* type;  // null: no family selected
    std::uint16_t major, minor;
    unsigned feature;
    std::uint32_t serial;
    bool expected;
  } cases[] = {
      {"COM1", 2, 0, 3, 0, false},      {"COM1", 2, 1, 3, 0, true},
      {"COM1", 3, 0, 3, 0, true},       {"PMAC", 0, 5, 3, 0, true},
      {"PMAC", 0, 4, 3, 0, false},      {"COM1", 0, 3, 0, 0, false},
      {"COM1", 0, 4, 0, 0, true},       {"PMAC", 0, 5, 1, 0, true},
      {"COM1", 9, 9, 4, 0, false},      {"PMAC", 0, 6, 4, 0, true},
      {"COM1", 2, 2, 5, 0, false},      {"COM1", 2, 3, 5, 0, true},
      {"PMAC", 1, 7, 6, 0, false},      {"PMAC", 1, 10, 6, 0, true},
      {"COM1", 9, 0, 7, 0, false},      {"PMAC", 0, 1, 2, 65000, true},
      {"COM1", 0, 0, 2, 659999, true},  {"COM1", 0, 0, 2, 680000, true},
      {"PMAC", 0, 0, 2, 71500, true},   {"COM1", 9, 9, 2, 66000, false},
      {"QuorventX", 0, 0, 9, 0, true},  {"QuorventX", 0, 0, 2, 1, true},
      {nullptr, 9, 9, 0, 65000, false}, {nullptr, 9, 9, 2, 65000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.type ? c.type : "none") << " " << c.major << "."
                                      << c.minor << " feature " << c.feature);
    if (c.type != nullptr) {
      select(c.type, c.major, c.minor);
    } else {
      // Returns to no selected family. Serial 65000 would qualify for feature 2 on its own, so the
      // false result shows that the family is tested first.
      mc_reset_controller(&sys, mc);
      mc->fw_major = c.major;
      mc->fw_minor = c.minor;
    }
    EXPECT_EQ(mc_supports(c.feature, mc, c.serial), c.expected);
  }
}

TEST_F(Motion, CheckConsultsTheStateOnlyWithStateTracking) {
  // 2.3 is the first BREL firmware with state tracking. The same states that give errors there are
  // ignored at 2.2, and 7 stands for a state with no code of its own.
  struct {
    std::uint16_t minor;  // firmware 2.minor of a BREL controller
    int state;
    err_code_t expected;
  } cases[] = {
      {3, 0, NO_ERROR},
      {3, MC_STATE_RESET, ERR_MC_NEEDS_RESET},
      {3, MC_STATE_ESTOP, ERR_MC_KILL_SWITCH},
      {3, 7, ERR_MC_MISC},
      {2, MC_STATE_ESTOP, NO_ERROR},
      {2, 7, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "2." << c.minor << " state " << c.state);
    select("COM1", 2, c.minor);
    mc->mcState = c.state;
    EXPECT_EQ(mc_check(mc), c.expected);
  }
  EXPECT_EQ(mc_check(nullptr), ERR_MC_NOT_AVAIL);
}

TEST_F(Motion, ZHomeTypeOfEncoderHomedSystems) {
  // 65000 supports the encoder home but lies outside the narrower serial test, so its 5 is kept.
  // Type 3 is unchanged even for serial 50000, and an inactive Z gives 0 whatever its type.
  struct {
    bool z_active;
    std::int16_t home_type;
    std::uint32_t serial;
    std::uint16_t expected;
  } cases[] = {
      {true, 5, 50000, 1}, {true, 5, 731000, 1}, {true, 5, 65000, 5},
      {true, 3, 50000, 3}, {true, 5, 12345, 5},  {false, 5, 50000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.home_type << " " << c.serial);
    // Firmware 0.0 shows that the serial number alone decides this feature.
    select("COM1", 0, 0);
    mc->z_axis = 2;
    mc->axis[2].active = c.z_active ? 1 : 0;
    mc->axis[2].home_type = c.home_type;
    EXPECT_EQ(mc_get_z_home_type(mc, c.serial), c.expected);
  }
  // 0xFFFF must be caught before it is used to index the axes.
  mc->z_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_get_z_home_type(mc, 50000), 0);
}

// ---- mc_setup ----

struct Setup : Motion {
  // Being absolute, the path skips the search, and the test reader never opens it, so no such file
  // has to exist.
  std::string config = "/cfg/motion.cfg";
  std::string device = "COM5";

  void SetUp() override {
    Motion::SetUp();
    sys.motionCtrlConfig = config.data();
    sys.motionCtrlDevice = device.data();
  }
  void TearDown() override {
    // The names belong to this fixture's strings, so sys gives up its pointers to them before the
    // base fixture runs.
    sys.motionCtrlConfig = nullptr;
    sys.motionCtrlDevice = nullptr;
    Motion::TearDown();
  }
};

TEST_F(Setup, MissingNamesAreRefusedAndTheRecordReleased) {
  // Round 0 has a null configuration, round 1 a null device and round 2 an empty device name.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    // The failed mc_setup of the previous round released the record, so rounds 1 and 2 need a new
    // one to show that it is released again.
    if (sys.motionCtrlInfo == nullptr) {
      sys.motionCtrlInfo = static_cast<mc_info_t*>(u_calloc_fn(1, sizeof(mc_info_t)));
      sys.motionCtrlInfo->handle = -1;
    }
    std::string empty;
    sys.motionCtrlConfig = which == 0 ? nullptr : config.data();
    sys.motionCtrlDevice = which == 1 ? nullptr : (which == 2 ? empty.data() : device.data());
    MsgCapture msgs;
    EXPECT_EQ(mc_setup(&sys, 0), ERR_INVALID_PARAM);
    EXPECT_EQ(msgs.text(),
              "Missing motion controller config file or device file specification\n"
              "mc_setup failed: ERR_INVALID_PARAM\n");
    EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  }
}

TEST_F(Setup, UnresolvableConfigurationIsReported) {
  std::string name = "no_such_motion_file.cfg";
  sys.motionCtrlConfig = name.data();
  MsgCapture msgs;
  EXPECT_EQ(mc_setup(&sys, 0), ERR_CANT_READ_FILE);
  EXPECT_EQ(msgs.text(),
            "Cannot access motion controller config file no_such_motion_file.cfg\n"
            "mc_setup failed: ERR_CANT_READ_FILE\n");
  EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  // The search fails before mc_init is reached, so the controller sees no call at all.
  EXPECT_EQ(mc_rec_transcript(), "");
}

TEST_F(Setup, RelativeNameIsResolvedAndPassedOn) {
  TempDir dir;
  dir.write("motion.cfg", "# axes\n");
  std::string name = "motion.cfg";
  sys.motionCtrlConfig = name.data();
  MsgCapture msgs;
  {
    // The working directory changes only for the call, which is where the relative name is looked
    // up.
    InDir in_dir(dir.path());
    ASSERT_EQ(mc_setup(&sys, 1), NO_ERROR);
  }
  // The leading ./ shows that the reader gets the path that was found, not the name as configured.
  EXPECT_EQ(g_config.paths, std::vector<std::string>{"./motion.cfg"});
  EXPECT_EQ(msgs.text(),
            "Initializing motion controller\n\tConfig file: ./motion.cfg\n\tDevice file: COM5\n");
  // The last argument is the flag given to mc_setup; the 1 before it is fixed by set_up_motion.
  EXPECT_EQ(mc_rec.calls.front(), "53(COM5,1,1)");
}

TEST_F(Setup, AllocatesARecordWhenTheSystemHasNone) {
  // From here on mc is stale, so the test reads the record through sys.
  u_free_fn(sys.motionCtrlInfo);
  sys.motionCtrlInfo = nullptr;
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  ASSERT_NE(sys.motionCtrlInfo, nullptr);
  EXPECT_EQ(sys.motionCtrlInfo->handle, 100);
  EXPECT_TRUE(dev_is_device(100));
}

TEST_F(Setup, EncoderHomedAxesAreHomedThroughFindHome) {
  // X and Z have type 5 and are homed. Y has another type, and T has type 5 but is inactive. The
  // system type and serial number are 0 here, so Z is not left to the controller.
  g_config.axes = {{'X', true, 5}, {'Y', true, 2}, {'Z', true, 5}, {'T', false, 5}};
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  std::string t = mc_rec_transcript();
  // Homing starts right after 47(2), the last call of mc_init, and goes in index order.
  EXPECT_NE(t.find("47(2) 21(0) 21(2)"), std::string::npos) << t;
  EXPECT_EQ(t.find("21(1)"), std::string::npos) << t;
}

TEST_F(Setup, ZOfEncoderHomedSystemIsLeftToTheController) {
  g_config.axes = {{'X', true, 5}, {'Z', true, 5}};
  // 22 is one of the listed system types and 65000 a serial number with the feature; both are
  // needed. Z is at index 1 here, so 21(1) would be its homing.
  sys.sysType = static_cast<SYS_TYPE>(22);
  sys.serialNumber = 65000;
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  std::string t = mc_rec_transcript();
  EXPECT_NE(t.find("21(0)"), std::string::npos) << t;
  EXPECT_EQ(t.find("21(1)"), std::string::npos) << t;
}

TEST_F(Setup, ZPitchIsDividedByTheZCalibration) {
  // 4 divided by 2 gives 2, and a calibration of 0 means no division.
  struct {
    float cal;
    float pitch;
  } cases[] = {{0.0f, 4.0f}, {2.0f, 2.0f}, {1.0f, 4.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cal);
    // Later rounds reuse the record, but the reader writes the pitch of 4 afresh each time, so the
    // divisions do not add up. X shows that other axes are left alone.
    sys.zAxisCal = c.cal;
    MsgCapture msgs;
    ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
    EXPECT_EQ(sys.motionCtrlInfo->axis[2].pitch, c.pitch);
    EXPECT_EQ(sys.motionCtrlInfo->axis[0].pitch, 4.0f);
  }
}

TEST_F(Setup, LowerAuxiliaryAxesStopReporting) {
  g_config.axes = {{'X', true}, {'b', true}, {'a', true}, {'a', true}};
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  std::string t = mc_rec_transcript();
  // 'a' is looked up before 'b', so index 2 comes before index 1. The second 'a', at index 3, gets
  // no call because the lookup stops at the first match.
  EXPECT_TRUE(ends_with(t, " 26(2,0) 26(1,0)")) << t;
}

TEST_F(Setup, FailedHomingClosesTheControllerAndReleasesTheRecord) {
  g_config.axes = {{'X', true, 5}, {'Z', true}};
  // X is the only axis of type 5, so its homing is the call that fails.
  mc_rec.results[21] = {ERR_MC_CANT_FIND_HOME};
  MsgCapture msgs;
  EXPECT_EQ(mc_setup(&sys, 0), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  std::string t = mc_rec_transcript();
  // The close follows the failed homing directly; the auxiliary axes are not touched after an
  // error.
  EXPECT_TRUE(ends_with(t, " 21(0) 52")) << t;
  EXPECT_EQ(mc_rec.registered_at_close, std::vector<bool>{false});
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 0);
  // mc_init had succeeded, so the only failure line comes from mc_setup.
  EXPECT_EQ(msgs.text(),
            "Initializing motion controller\n\tConfig file: /cfg/motion.cfg\n"
            "\tDevice file: COM5\nmc_setup failed: ERR_MC_CANT_FIND_HOME\n");
}

TEST_F(Setup, SecondSetupClosesAndReusesTheRecord) {
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  mc_info_t* first = sys.motionCtrlInfo;
  mc_rec.calls.clear();
  // A different handle tells the second opening from the first in the device table.
  mc_rec.open_handle = 101;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR);
  EXPECT_EQ(sys.motionCtrlInfo, first);
  // The old controller is closed before anything else is sent, and the same record then serves the
  // new one.
  EXPECT_EQ(mc_rec.calls.front(), "52");
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_TRUE(dev_is_device(101));
}

}  // namespace
