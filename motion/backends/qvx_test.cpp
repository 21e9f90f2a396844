/*
 * Runs the QVX operations of the dispatch table against a simulated wrapper library in virtual
 * time and compares the exact library calls, the printed messages and the changed record fields.
 * The fixture loads the library and opens the connection directly through the entry points, then
 * selects the controller and takes the axes from the library. A test prepares the simulated
 * controller or arms a failure, calls a slot, and looks at the call log and the messages. Taking
 * either one empties it, so the order of the checks matters. Some tests reopen on a variant
 * library, which keeps its own state and its own count of violations.
 */
#include "motion/backends/qvx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/backends/mwi_binding.h"
#include "motion/mc_config.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "platform/plat_library.h"
#include "sim/libs/mwi/sim_mwi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr double kCountsPerInch = 2000;  // library pitch 2000, one step, one microstep

// The messages with the time stamp of each failure line taken off.
std::string untimed(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    // A stamped line has 19 characters of time and then a blank, so 20 are cut. An unstamped line
    // such as "mc_get_pos() failed: ..." has a colon at index 19 and stays whole. Each line is
    // written back with a newline, even if the last one had none.
    if (line.find(" failed: ") != std::string::npos && line.size() > 20 && line[19] == ' ') {
      line = line.substr(20);
    }
    out += line + "\n";
  }
  return out;
}

// A QVX controller on the simulated wrapper library (or one of its variants): the library
// loaded, initialised and the connection opened here, the axes configured from the library,
// in virtual time; at the end the connection closed, the library released, no violation left.
class Qvx : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_mwi::reset();
    // Set before the open because a connection takes its values from the defaults. With this pitch
    // one inch on X, Y or Z is 2000 counts, the figure behind the move tests.
    sim_mwi::edit_defaults([](sim_mwi::connection_t& c) {
      for (int i = 0; i < 3; ++i) c.axis[i].pitch = 2000.0f;
    });
    open_on("");
  }
  void TearDown() override {
    // Closes whatever connection is current, which may be on a variant, before the main library's
    // violations are read. The reset afterwards would lose them.
    close();
    EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
    sim_mwi::reset();
  }

  // Opens the connection on a variant ("" the main library).
  void open_on(const std::string& variant) {
    {
      // Read again at each open. The inner block gives the variable its old value back after the
      // load, so a second variant is looked for under the base directory and not under the first
      // variant.
      const char* base = std::getenv("QS_LIB_DIR");
      std::string dir = base != nullptr ? base : "";
      if (!variant.empty()) dir += "/variants/" + variant;
      ScopedEnv lib_dir("QS_LIB_DIR", dir);
      ASSERT_EQ(mc_mwi_load_library(), NO_ERROR);
    }
    variant_ = variant;
    const mc_mwi_entry_points_t& ep = mc_mwi_entry_points;
    // The library has to be initialised before the connection is opened, and close() undoes the
    // two in the opposite order.
    ep.InitMotionWrapperInterface_MWI();
    const std::string path = config_dir.write("motion.cfg", "axes\n").string();
    const std::uint8_t mac[6] = {0x00, 0x50, 0xc2, 0x12, 0x34, 0x56};
    // The handle is held locally until the record has been cleared and the controller selected.
    // Storing it in the record earlier would lose it in the assignment below.
    mc_mwi_handle_t h = -1;
    ASSERT_EQ(ep.OpenComm_MWI(path.c_str(), mac, &h, 0, 1), 0);
    mc = mc_info_t{};
    // Selecting the controller happens on a closed record, and a cleared one would have 0 as its
    // handle.
    mc.handle = -1;
    sys.motionCtrlInfo = &mc;
    ASSERT_EQ(mc_select_controller(&sys, &mc, "QuorventX"), NO_ERROR);
    mc.handle = h;
    // Reads the axes through the connection, so the handle must be in the record by now.
    ASSERT_EQ(mc_config_from_mwi(&mc), NO_ERROR);
    mc.x_axis = 0;
    mc.y_axis = 1;
    mc.z_axis = 2;
    mc.pitch_axis = 3;
    mc.roll_axis = 4;
    mc.t_axis = 5;
    // The cleared record has 0 in these fields, which would name axis 0. They are marked as not
    // found so that no second role points at X.
    mc.a_upper_axis = mc.a_lower_axis = mc.b_upper_axis = mc.b_lower_axis = MC_AXIS_NOT_FOUND;
    for (int i = 0; i < MC_MAX_AXES; ++i) mc.axis[i].last_counts = MC_NO_POSITION;
    sim_mwi::clear_calls();
    msgs.clear();
  }
  void close() {
    const mc_mwi_entry_points_t& ep = mc_mwi_entry_points;
    // After a failed load the table is empty and nothing can be called. The record is still
    // cleaned up in that case.
    if (ep.module != nullptr && ep.CloseComm_MWI != nullptr) {
      if (mc.handle != -1) {
        EXPECT_EQ(ep.CloseComm_MWI(mc.handle), 0);
      }
      ep.CloseMotionWrapperInterface_MWI();
      // The count is fetched from the loaded module itself, because a variant keeps its own and
      // the accessors linked into this test see only the main library's.
      auto* count =
          reinterpret_cast<int (*)()>(plat_library_symbol(ep.module, "sim_mwi_violation_count"));
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count(), 0) << "violations in " << variant_;
    }
    mc.handle = -1;
    mc_reset_controller(&sys, &mc);
    u_free_fn(mc.joystick_stack);
    u_free_fn(mc.pos_report_stack);
    // The record outlives this call. If a reopen fails before it clears the record, TearDown
    // closes once more and must not free the same stacks twice.
    mc.joystick_stack = nullptr;
    mc.pos_report_stack = nullptr;
    plat_library_free(mc_mwi_entry_points.module);
    mc_mwi_entry_points = mc_mwi_entry_points_t{};
  }
  void reopen_on(const std::string& variant) {
    // The old connection is closed and its library released first, since loading fills the one
    // global table of entry points.
    close();
    open_on(variant);
  }

  // The calls since the last look, joined with blanks.
  static std::string calls() {
    // Looking empties the log. It belongs to the main library, so calls made on a variant do not
    // appear here.
    std::string out;
    for (const std::string& c : sim_mwi::calls()) out += (out.empty() ? "" : " ") + c;
    sim_mwi::clear_calls();
    return out;
  }
  std::string h() const { return std::to_string(mc.handle); }
  // Gives a copy of the state at this moment. Later operations do not change it, so a test has to
  // ask again after each step.
  sim_mwi::connection_t controller() const { return sim_mwi::connection(mc.handle); }
  void edit(const std::function<void(sim_mwi::connection_t&)>& change) {
    ASSERT_TRUE(sim_mwi::edit(mc.handle, change));
  }
  void joystick_off() {
    // Changes the record alone and tells the controller nothing. Tests that move an axis need it,
    // because a move is refused while joy_on is set.
    for (int i = 0; i < MC_MAX_AXES; ++i) mc.axis[i].joy_on = 0;
  }

  ScopedVirtualTime virtual_time;
  MsgCapture msgs;
  TempDir config_dir;
  sys_info_t sys{};
  mc_info_t mc{};
  std::string variant_;
};

// ---- set-up from the library ----

TEST_F(Qvx, AxesComeFromTheLibrary) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mc.axis[i].active, 1);
    // The number starts at 2 for axis 0. Later tests set it to 0 to stand for an axis that has no
    // drive.
    EXPECT_EQ(mc.axis[i].motor_num, i + 2);  // node + 1
  }
  EXPECT_EQ(mc.axis[2].label, 'Z');
  EXPECT_EQ(mc.axis[6].active, 0);
  EXPECT_EQ(mc.axis[7].active, 0);
  EXPECT_EQ(mc_pos_to_steps(&mc, 0, 1.0f), kCountsPerInch);
}

TEST_F(Qvx, ThePollThreadAsksTheLibraryForEventsOfTheRecordsHandle) {
  EXPECT_FALSE(mc_mwi_has_event(&mc));
  sim_mwi::queue_event(mc.handle, 1);
  EXPECT_TRUE(mc_mwi_has_event(&mc));
  // The poll may come without a record and must then answer that there is no event.
  EXPECT_FALSE(mc_mwi_has_event(nullptr));
  EXPECT_EQ(calls(), "");  // not in the host's call log
}

// ---- rates and mode ----

TEST_F(Qvx, RatesReachTheLibraryAsExactDoubles) {
  ASSERT_EQ(mc_dispatch_table.set_accel(&mc, 0, 100), NO_ERROR);
  EXPECT_EQ(calls(), "SetAcceleration_MWI(" + h() + ", 0, 610625)");  // 9.77e8 / (100 x 16)
  EXPECT_EQ(mc.axis[0].accel, 100);
  EXPECT_EQ(controller().axis[0].accel, 9.77e8 / (100.0 * 16));

  // The loop over all axes passes over this inactive axis without an error, so the expected log
  // goes from 3 to 5. Naming the axis directly is refused further down.
  mc.axis[4].active = 0;
  ASSERT_EQ(mc_dispatch_table.set_velocity(&mc, MC_ALL_AXES, 1000), NO_ERROR);
  const std::string v = ", 15258.7890625)";  // 1000 x 8e6 / (16 x 32768)
  EXPECT_EQ(calls(), "SetVelocity_MWI(" + h() + ", 0" + v + " SetVelocity_MWI(" + h() + ", 1" + v +
                         " SetVelocity_MWI(" + h() + ", 2" + v + " SetVelocity_MWI(" + h() + ", 3" +
                         v + " SetVelocity_MWI(" + h() + ", 5" + v);
  EXPECT_EQ(mc.axis[5].velocity, 1000);
  EXPECT_NE(mc.axis[4].velocity, 1000);

  // Axis 6 stands for all; 7 is no axis; an inactive one is refused.
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 6, 1), NO_ERROR);
  // Five calls: the six axes without the inactive axis 4.
  EXPECT_EQ(sim_mwi::calls().size(), 5u);
  calls();
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 7, 100), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 4, 100), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(untimed(msgs.take()),
            "mc_set_accel_qvx failed: ERR_MC_INVALID_AXIS; \n"
            "mc_set_accel_qvx failed: ERR_MC_AXIS_INACTIVE; \n");
}

TEST_F(Qvx, RatesAndModesOutOfRangeAreRefusedBeforeAnyCall) {
  // Each entry is a lambda without captures, so it converts to a plain function pointer. The
  // dispatch table is read when the entry runs, not when the array is built.
  struct {
    const char* what;
    err_code_t (*op)(mc_info_t*);
    const char* name;
  } cases[] = {
      {"accel 0", [](mc_info_t* m) { return mc_dispatch_table.set_accel(m, 0, 0); },
       "mc_set_accel_qvx"},
      {"accel 32768", [](mc_info_t* m) { return mc_dispatch_table.set_accel(m, 8, 32768); },
       "mc_set_accel_qvx"},
      {"velocity 0", [](mc_info_t* m) { return mc_dispatch_table.set_velocity(m, 0, 0); },
       "mc_set_velocity_qvx"},
      {"velocity 16384", [](mc_info_t* m) { return mc_dispatch_table.set_velocity(m, 8, 16384); },
       "mc_set_velocity_qvx"},
      {"mode 2", [](mc_info_t* m) { return mc_dispatch_table.set_mode(m, 0, 2); },
       "mc_set_mode_qvx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The values lie just outside the range at both ends, such as 0 and 32768 for the
    // acceleration. The upper ones are sent to axis 8 and the lower ones to axis 0, so both paths
    // are seen to check first.
    EXPECT_EQ(c.op(&mc), ERR_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(untimed(msgs.take()), std::string(c.name) + " failed: ERR_PARAM_OUT_OF_RANGE; \n");
  }
}

TEST_F(Qvx, AnAllAxesLoopStopsAtTheFirstFailureAndEarlierAxesKeepTheirValues) {
  for (int i = 0; i < 6; ++i) mc.axis[i].accel = 50;
  // The last argument lets three calls pass, so axes 0, 1 and 2 succeed and the call for axis 3
  // fails with 12, which maps to ERR_MC_AXIS_BUSY.
  sim_mwi::fail_next("SetAcceleration_MWI", 1, 12, "axis 3 busy", 3);
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, MC_ALL_AXES, 200), ERR_MC_AXIS_BUSY);
  const std::string a = ", 305312.5) ";  // 9.77e8 / (200 x 16)
  EXPECT_EQ(calls(), "SetAcceleration_MWI(" + h() + ", 0" + a + "SetAcceleration_MWI(" + h() +
                         ", 1" + a + "SetAcceleration_MWI(" + h() + ", 2" + a +
                         "SetAcceleration_MWI(" + h() + ", 3" + a + "GetErrorString_MWI(" + h() +
                         ")");
  // The record follows the controller axis by axis. The three axes that were set hold 200, while
  // the failed axis and the two not reached keep 50.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].accel, i < 3 ? 200 : 50) << i;
  EXPECT_EQ(untimed(msgs.take()), "mc_set_accel_qvx failed: ERR_MC_AXIS_BUSY; axis 3 busy\n");
}

TEST_F(Qvx, AModeAlreadySetOnOneAxisCallsNothing) {
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);
  EXPECT_EQ(calls(), "SetMoveMode_MWI(" + h() + ", 1, 1)");
  // The record already holds mode 1 for this axis, so the second request is answered without
  // asking the library.
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(mc.axis[1].mode, 1);
}

// ---- a refused record, and no library ----

TEST_F(Qvx, ARefusedRecordIsReturnedSilently) {
  mc.mcState = MC_STATE_ESTOP;
  // The arrays and null pointers given below are not touched, because the state of the record is
  // checked before the outputs.
  std::uint16_t values[8] = {};
  EXPECT_EQ(mc_dispatch_table.move(&mc, 0, 1.0f), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc_dispatch_table.get_axis_status(&mc, 8, values), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc_dispatch_table.get_revision(&mc, nullptr, nullptr), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(msgs.take(), "");
  // The align/view indicator does not check the record.
  EXPECT_EQ(mc_dispatch_table.set_align_view_indicator(&mc, 1), NO_ERROR);
  // Called once for each of the six axes, even though the record is in its e-stop state.
  EXPECT_EQ(controller().align_view_calls, 6);
}

TEST_F(Qvx, AFailedLoadUnderAnOpenConnectionLeavesEveryOperationAnsweringNotAvailable) {
  {
    // The failed load leaves the table without entry points while the record still holds a valid
    // handle. A handle is therefore no proof that calls are possible, and each operation has to
    // look at the table as well.
    ScopedEnv no_library("QS_LIB_DIR", "/nonexistent");
    ASSERT_EQ(mc_mwi_load_library(), ERR_QVX_NO_DLL);
  }
  msgs.clear();
  std::uint16_t values[8] = {};
  std::int32_t counts[8] = {};
  std::uint8_t flag = 0;
  // The elements of a braced list are evaluated from left to right, so the index printed on a
  // failure names the operation in this list.
  const err_code_t got[] = {
      mc_dispatch_table.set_accel(&mc, 0, 100),
      mc_dispatch_table.set_velocity(&mc, 0, 100),
      mc_dispatch_table.set_mode(&mc, 0, 1),
      mc_dispatch_table.enable_joy(&mc, 8),
      mc_dispatch_table.disable_joy(&mc, 0),
      mc_dispatch_table.enable_pos_report(&mc),
      mc_dispatch_table.disable_pos_report(&mc),
      mc_dispatch_table.move(&mc, 0, 1.0f),
      mc_dispatch_table.stop(&mc, 8),
      mc_dispatch_table.get_axis_status(&mc, 8, values),
      mc_dispatch_table.get_error(&mc, 9, values),
      mc_dispatch_table.get_ipos(&mc, 8, counts),
      mc_dispatch_table.home_state(&mc, 0, values),
      mc_dispatch_table.axis_pos_report(&mc, 8, 1),
      mc_dispatch_table.queue_joystick(&mc, 0, 0),
      mc_dispatch_table.get_supports_external_closed_loop(&mc, 2, &flag),
      mc_dispatch_table.get_external_closed_loop_enabled(&mc, 2, &flag),
      mc_dispatch_table.set_external_closed_loop_enabled(&mc, 2, 1),
      mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 2, &flag),
      mc_dispatch_table.set_align_view_indicator(&mc, 1),
      mc_update_home_states_qvx(&mc),
  };
  for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], ERR_MC_NOT_AVAIL) << i;
  EXPECT_NE(msgs.text().find("mc_move_qvx failed: ERR_MC_NOT_AVAIL; \n"), std::string::npos);
  // The stateless queries still answer.
  EXPECT_EQ(mc_dispatch_table.get_revision(&mc, nullptr, nullptr), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 3);
  EXPECT_EQ(mc_dispatch_table.get_num_axes(), 6);
  // The connection is the simulation's to close: the test's teardown has no table to do it.
  sim_mwi::reset();
}

TEST_F(Qvx, ALibraryErrorTextThatIsNullShowsAsEmpty) {
  // The simulated library now returns a null pointer as its error text. Building the message must
  // not read through it, and the part after the semicolon stays empty.
  edit([](sim_mwi::connection_t& c) { c.error_text_null = true; });
  sim_mwi::fail_next("StopAxis_MWI", 1, 275, "");
  EXPECT_EQ(mc_dispatch_table.stop(&mc, 1), ERR_MC_COMM);
  EXPECT_EQ(untimed(msgs.take()), "mc_stop_qvx failed: ERR_MC_COMM; \n");
  EXPECT_EQ(calls(), "StopAxis_MWI(" + h() + ", 1) GetErrorString_MWI(" + h() + ")");
}

// ---- joystick ----

TEST_F(Qvx, AnAxisRefusingTheJoystickFailsTheAllAxesEnableAndEveryAxisIsChecked) {
  joystick_off();
  mc.joystick_mask = 0;
  // Y refuses while the others accept. The single enable call covers all axes, so the refusal
  // shows only when the state of each axis is read back.
  edit([](sim_mwi::connection_t& c) { c.axis[1].refuse_joystick = true; });
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), ERR_MC_JOYSTICK_ENABLE);
  std::string expected = "EnableJoystick_MWI(" + h() + ")";
  // The reads do not stop at Y: all six axes are asked, so every refusing axis could be reported
  // in one go.
  for (int i = 0; i < 6; ++i) {
    expected += " GetIsJoystickEnabled_MWI(" + h() + ", " + std::to_string(i) + ")";
  }
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(msgs.take(), "Axis Y failed to enable joystick\n");
  // Nothing of the record changed.
  EXPECT_EQ(mc.joystick_mask, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].joy_on, 0) << i;

  // One axis: its own failure; the others go on.
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 1), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(msgs.take(), "Axis Y failed to enable joystick\n");
  // Under the joystick an axis can move without a move call, so counts held from before can no
  // longer be relied on. The 1234 has to give way to no position.
  mc.axis[0].last_counts = 1234;
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 0), NO_ERROR);
  EXPECT_EQ(mc.axis[0].joy_on, 1);
  EXPECT_EQ(mc.axis[0].last_counts, MC_NO_POSITION);
  EXPECT_EQ(mc.joystick_mask, 0x01);
  calls();
  // Already on: only the mask bit, nothing called.
  mc.joystick_mask = 0;
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 0), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0x01);
  EXPECT_EQ(calls(), "");
}

TEST_F(Qvx, AJoystickStateThatCannotBeReadIsReportedWithTheLibraryText) {
  joystick_off();
  // Two reads pass and the third, for Z, fails. Unlike a refusal, this gives the library's error
  // and its text.
  sim_mwi::fail_next("GetIsJoystickEnabled_MWI", 1, 256, "link down", 2);
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), ERR_MC_COMM);
  EXPECT_EQ(msgs.take(),
            "mc_enable_joy() failed getting joystick state for Z - ERR_MC_COMM\n"
            "mc_enable_joy() error string: link down\n");
  EXPECT_EQ(mc.joystick_mask, 0);
}

TEST_F(Qvx, TheJoystickOffKeepsTheLastCountsAndClearsTheMask) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), NO_ERROR);
  // One bit for each of the six axes: 0x3F is binary 111111.
  EXPECT_EQ(mc.joystick_mask, 0x3F);
  // A different value on each axis shows that switching the joystick off leaves the held counts
  // alone, while switching it on drops them.
  for (int i = 0; i < 6; ++i) mc.axis[i].last_counts = 100 + i;
  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, 6), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(mc.axis[i].joy_on, 0);
    EXPECT_EQ(mc.axis[i].last_counts, 100 + i);
    EXPECT_FALSE(controller().axis[i].joystick);
  }
  // An axis the controller still holds under the joystick fails the disable.
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), NO_ERROR);
  // Z still reports the joystick as on after the disable call, which only the read-back can show.
  edit([](sim_mwi::connection_t& c) { c.axis[2].joystick_stuck = true; });
  EXPECT_EQ(mc_dispatch_table.disable_joy(&mc, MC_ALL_AXES), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(msgs.take(), "Axis Z failed to disable joystick\n");
  // The failure of one axis keeps the whole record as it was: the mask still has all six bits, and
  // axis 0 stays marked as on.
  EXPECT_EQ(mc.joystick_mask, 0x3F);
  EXPECT_EQ(mc.axis[0].joy_on, 1);
  EXPECT_EQ(mc_dispatch_table.disable_joy(&mc, 2), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(msgs.take(), "Axis Z failed to disable joystick\n");
  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, 1), NO_ERROR);
  // Only the bit of axis 1 goes: 0x3F without 0x02 is 0x3D. The failed disable of Z has left its
  // bit set.
  EXPECT_EQ(mc.joystick_mask, 0x3D);
  EXPECT_EQ(mc_dispatch_table.disable_joy(&mc, 7), ERR_MC_INVALID_AXIS);
  msgs.clear();
}

TEST_F(Qvx, QueuedJoystickOperationsActAtOnceAndExecuteCallsNothing) {
  joystick_off();
  // Operations 2 and 3 make no library call, because 0 and 1 take effect as soon as they are
  // queued: 0 switches the joystick on and 1 switches it off.
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 3), NO_ERROR);
  EXPECT_EQ(calls(), "");
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 3, 0), NO_ERROR);
  EXPECT_EQ(mc.axis[3].joy_on, 1);
  EXPECT_EQ(calls(),
            "EnableAxisJoystick_MWI(" + h() + ", 3) GetIsJoystickEnabled_MWI(" + h() + ", 3)");
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 3, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[3].joy_on, 0);
  calls();
  // The axis is checked before the operation, so even an operation that would do nothing is
  // refused for axis 6.
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 6, 2), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(calls(), "");
  msgs.clear();
}

// ---- moves ----

TEST_F(Qvx, MovesGiveTheLibraryCountsAndKeepTheLastCounts) {
  joystick_off();
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 0, 1), NO_ERROR);
  calls();
  // Mode 1 is absolute: 0.25 inch at 2000 counts per inch is 500, which the library receives and
  // the record then holds.
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.25f), NO_ERROR);
  EXPECT_EQ(calls(), "Move_MWI(" + h() + ", 0, 500)");
  EXPECT_EQ(mc.axis[0].moved, 1);
  EXPECT_EQ(mc.axis[0].last_counts, 500);
  // Relative: added to a held position, never to none.
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 0, 0), NO_ERROR);
  // Mode 0 is relative: -0.5 inch is -1000 counts, added to the held 500 to give -500.
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, -0.5f), NO_ERROR);
  EXPECT_EQ(mc.axis[0].last_counts, -500);
  // This axis holds no position. A distance added to an unknown start gives no known end, so it
  // must stay without one although the move itself succeeds.
  mc.axis[1].mode = 0;
  ASSERT_EQ(mc_dispatch_table.move(&mc, 1, 0.5f), NO_ERROR);
  EXPECT_EQ(mc.axis[1].last_counts, MC_NO_POSITION);
  // A sum beyond 32 bits holds no position.
  mc.axis[0].last_counts = std::numeric_limits<std::int32_t>::max() - 10;
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 1.0f), NO_ERROR);
  EXPECT_EQ(mc.axis[0].last_counts, MC_NO_POSITION);
  calls();

  // Under the joystick, or beyond the axes: refused before any call.
  mc.axis[2].joy_on = 1;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 2, 0.5f), ERR_MC_MISC);
  EXPECT_EQ(msgs.take(), "mc_move_qvx failed: joy_on\n");
  EXPECT_EQ(mc_dispatch_table.move(&mc, 6, 0.5f), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(calls(), "");
  msgs.clear();
}

TEST_F(Qvx, MovesThroughAMoveTable) {
  joystick_off();
  // The relative move has to read the current position, which is refused on an axis that is not
  // homed.
  mc.axis[0].home_found = 1;
  // Between the points the table is linear. On the right side each inch asked for becomes four, so
  // 0.5 gives 2.0 inches or 4000 counts, where the plain conversion would give 1000.
  mc_coord_pair_t pairs[] = {{-1.0f, -2.0f}, {0.0f, 0.0f}, {1.0f, 4.0f}};
  mc_coord_table_t table{3, 3, pairs};
  mc.axis[0].move_table = &table;
  // Absolute: the target's table value.
  mc.axis[0].mode = 1;
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  EXPECT_EQ(calls(), "Move_MWI(" + h() + ", 0, 4000)");  // 2.0 inches
  // Relative: from the current position 0.25 (500 counts) by 0.5: table(0.75) - table(0.25).
  edit([](sim_mwi::connection_t& c) { c.axis[0].actual = c.axis[0].commanded = 500; });
  mc.axis[0].mode = 0;
  // Without held counts the move has to ask the controller where the axis is. The table values at
  // 0.75 and 0.25 are 3.0 and 1.0, so the distance is 2.0 inches or 4000 counts.
  mc.axis[0].last_counts = MC_NO_POSITION;
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  EXPECT_EQ(calls(), "GetPosition_MWI(" + h() + ", 0) Move_MWI(" + h() + ", 0, 4000)");
  // Relative with no position to start from: no move.
  mc.axis[0].home_found = 0;
  mc.axis[0].last_counts = MC_NO_POSITION;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), ERR_MC_RANGE);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(untimed(msgs.take()),
            "mc_get_pos() failed: ERR_MC_NO_HOME\nmc_move_qvx failed: ERR_MC_RANGE; \n");
  // The table is a local of this test, and the record is still used in TearDown.
  mc.axis[0].move_table = nullptr;
}

TEST_F(Qvx, AMoveAndItsWaitEndWhenTheControllerStops) {
  joystick_off();
  for (int i = 0; i < 6; ++i) mc.axis[i].home_found = 1;
  // The simulated move ends only after several status reads, so the wait below has to poll and
  // cannot succeed at its first look.
  edit([](sim_mwi::connection_t& c) { c.axis[0].move_reads = 3; });
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 0, 1), NO_ERROR);
  ASSERT_EQ(mc_point(&mc, 0, 0.5f), NO_ERROR);
  ASSERT_EQ(mc_wait_for_stop(&mc, 0), NO_ERROR);
  float pos = 0;
  ASSERT_EQ(mc_get_pos(&mc, 0, &pos), NO_ERROR);
  EXPECT_FLOAT_EQ(pos, 0.5f);
  EXPECT_EQ(controller().axis[0].actual, 1000);
  EXPECT_EQ(msgs.take(), "");
}

// A host's session on the family: the homes read, the joystick given to the operator, an X-Y
// move with its wait taking the joystick and reports away and giving them back, the positions
// read back.
TEST_F(Qvx, AHostMovesWaitsAndReadsWhileTheJoystickIsGivenBack) {
  edit([](sim_mwi::connection_t& c) {
    // The simulated axes count as homed from the start, and reading the home states below carries
    // this over to the record, which the positions need.
    for (sim_mwi::axis_t& a : c.axis) a.home_state = 1;
    c.axis[0].move_reads = 3;
  });
  mc.settle_ms = 5;
  mc.joystick_index = -1;
  mc.pos_report_index = -1;
  ASSERT_EQ(mc_update_home_states_qvx(&mc), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  ASSERT_EQ(mc.joystick_mask, 0x3F);
  // Clears the calls of the preparation, so the log below holds only the move with its wait.
  calls();

  ASSERT_EQ(mc_move_xy_abs(&mc, 0.5, -0.25, 1), NO_ERROR);
  // The joystick and the reports are taken away for the move. The mask, the report state and the
  // controller's own flags must all be as before once it has returned.
  EXPECT_EQ(mc.joystick_mask, 0x3F);
  EXPECT_EQ(mc.pos_report_state, 1);
  // The wait clears the mark that the move had set, so an axis that has come to rest is not waited
  // for again.
  EXPECT_EQ(mc.axis[0].moved, 0);
  EXPECT_EQ(mc.axis[1].moved, 0);
  const sim_mwi::connection_t c = controller();
  EXPECT_EQ(c.axis[0].actual, 1000);
  EXPECT_EQ(c.axis[1].actual, -500);
  EXPECT_TRUE(c.axis[0].joystick);
  EXPECT_TRUE(c.reports);
  const std::string log = calls();
  // The two moves follow each other directly in the log, so both axes run together: 0.5 inch is
  // 1000 counts and -0.25 inch is -500.
  EXPECT_NE(log.find("Move_MWI(" + h() + ", 0, 1000) Move_MWI(" + h() + ", 1, -500)"),
            std::string::npos)
      << log;

  float x = 0;
  float y = 0;
  ASSERT_EQ(mc_get_x_pos(&mc, &x), NO_ERROR);
  ASSERT_EQ(mc_get_y_pos(&mc, &y), NO_ERROR);
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, -0.25f);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Qvx, StopsAllOrOneAxis) {
  // 8 and 6 both mean all axes and use the one call that stops the whole controller. Only a real
  // axis number leads to the call for a single axis.
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 8), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 6), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 4), NO_ERROR);
  EXPECT_EQ(calls(), "Stop_MWI(" + h() + ") Stop_MWI(" + h() + ") StopAxis_MWI(" + h() + ", 4)");
  EXPECT_EQ(mc_dispatch_table.stop(&mc, 7), ERR_MC_INVALID_AXIS);
  msgs.clear();
}

// ---- status, errors and positions ----

TEST_F(Qvx, AllAxesReadsMarkAxesOffTheControllerAndBeyondSix) {
  // Axis 2 has no drive. The reads over all axes fill in fixed answers for it without asking the
  // library: status 4, error 267 and no position.
  mc.axis[2].motor_num = 0;
  edit([](sim_mwi::connection_t& c) {
    c.axis[1].status = 7;
    c.axis[1].error = 18;
    // The fractions show how positions become counts: they are cut towards zero, so 12.9 gives 12
    // and -7.9 gives -7.
    c.axis[0].actual = 12.9;
    c.axis[4].actual = -7.9;
    c.status = 3;
    c.error = MC_ERR_KILL_SWITCH;
  });
  std::uint16_t v[8] = {};
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, MC_ALL_AXES, v), NO_ERROR);
  EXPECT_EQ(std::vector<std::uint16_t>(v, v + 8),
            (std::vector<std::uint16_t>{2, 7, 4, 2, 2, 2, 4, 4}));
  ASSERT_EQ(mc_dispatch_table.get_error(&mc, MC_ALL_AXES, v), NO_ERROR);
  EXPECT_EQ(std::vector<std::uint16_t>(v, v + 8),
            (std::vector<std::uint16_t>{0, 18, 267, 0, 0, 0, 255, 255}));
  std::int32_t counts[8] = {};
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, MC_ALL_AXES, counts), NO_ERROR);
  EXPECT_EQ(
      std::vector<std::int32_t>(counts, counts + 8),
      (std::vector<std::int32_t>{12, 0, MC_NO_POSITION, 0, -7, 0, MC_NO_POSITION, MC_NO_POSITION}));
  std::string positions;
  for (int i : {0, 1, 3, 4, 5}) {
    positions += " GetPosition_MWI(" + h() + ", " + std::to_string(i) + ")";
  }
  std::string all = calls();
  EXPECT_NE(all.find(positions.substr(1)), std::string::npos) << all;
  // No call of any kind may name axis 2, neither for its status and error nor for its position.
  EXPECT_EQ(all.find(", 2)"), std::string::npos) << all;

  // The controller itself.
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, MC_CONTROLLER_AXIS, v), NO_ERROR);
  // The controller as a whole answers in the first element, with its own status and not that of an
  // axis.
  EXPECT_EQ(v[0], 3);
  ASSERT_EQ(mc_dispatch_table.get_error(&mc, MC_CONTROLLER_AXIS, v), NO_ERROR);
  EXPECT_EQ(v[0], MC_ERR_KILL_SWITCH);
  EXPECT_EQ(mc_dispatch_table.get_axis_status(&mc, 10, v), ERR_MC_INVALID_AXIS);
  msgs.clear();
}

TEST_F(Qvx, AnInactiveAxisReadsAsInactiveAndHasNoPosition) {
  mc.axis[3].active = 0;
  std::uint16_t v[1] = {0};
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 3, v), NO_ERROR);
  // For status and error an inactive axis is an answer, not a failure: the call succeeds and the
  // code stands in the value. Only the position read below returns it as an error.
  EXPECT_EQ(v[0], ERR_MC_AXIS_INACTIVE);
  v[0] = 0;
  ASSERT_EQ(mc_dispatch_table.get_error(&mc, 3, v), NO_ERROR);
  EXPECT_EQ(v[0], ERR_MC_AXIS_INACTIVE);
  // The 5 has to be overwritten even though the call fails, so a caller that ignores the result
  // does not take old counts for a position.
  std::int32_t counts[1] = {5};
  EXPECT_EQ(mc_dispatch_table.get_ipos(&mc, 3, counts), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(counts[0], MC_NO_POSITION);
  // Not homed.
  mc.axis[1].home_found = 0;
  EXPECT_EQ(mc_dispatch_table.get_ipos(&mc, 1, counts), ERR_MC_NO_HOME);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(untimed(msgs.take()),
            "mc_get_ipos_qvx failed: ERR_MC_AXIS_INACTIVE; \n"
            "mc_get_ipos_qvx failed: ERR_MC_NO_HOME; \n");
  // One axis without a drive.
  mc.axis[5].motor_num = 0;
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 5, v), NO_ERROR);
  EXPECT_EQ(v[0], 4);
}

TEST_F(Qvx, PositionsThatAreNoNumberOrDoNotFitReadAsNoPosition) {
  for (int i = 0; i < 6; ++i) mc.axis[i].home_found = 1;
  // The double is cut to a whole number, so 2147483647.5 still fits as 2147483647 while 2147483648
  // does not. Converting a double outside the range, or one that is no number, is undefined in
  // C++, so such values must be caught before the conversion.
  const struct {
    const char* what;
    double position;
    bool none;  // the library leaves the output alone
    std::int32_t counts;
  } cases[] = {
      {"untouched", 0, true, MC_NO_POSITION},
      {"-0.9 truncated", -0.9, false, 0},
      {"2147483647.5", 2147483647.5, false, 2147483647},
      {"2147483648", 2147483648.0, false, MC_NO_POSITION},
      {"-2147483649", -2147483649.0, false, MC_NO_POSITION},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), false, MC_NO_POSITION},
      {"infinite", -std::numeric_limits<double>::infinity(), false, MC_NO_POSITION},
      {"largest double", std::numeric_limits<double>::max(), false, MC_NO_POSITION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    edit([&](sim_mwi::connection_t& s) {
      // With this set the library reports success but writes nothing. The result is right only if
      // the reader has put a no-position value there before the call.
      s.axis[2].no_position = c.none;
      s.axis[2].actual = c.position;
    });
    std::int32_t counts[1] = {0};
    ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 2, counts), NO_ERROR);
    EXPECT_EQ(counts[0], c.counts);
  }
}

TEST_F(Qvx, TheCommandedPositionIsReadWhereTheLibraryHasIt) {
  // The variant is its own instance: a move it has not finished (no status read yet) leaves
  // its actual position behind the commanded one.
  reopen_on("mwi_actual_commanded");
  joystick_off();
  mc.axis[0].home_found = 1;
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 0, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  std::int32_t counts[1] = {};
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 0, counts), NO_ERROR);
  EXPECT_EQ(counts[0], mc_pos_to_steps(&mc, 0, 0.5f));  // the variant's own pitch
  // The actual position has not moved yet, so a result other than 0 shows that the commanded one
  // was read.
  EXPECT_NE(counts[0], 0);
}

// ---- position reports ----

TEST_F(Qvx, PositionReportsRecordWhenTheyWereSwitchedOn) {
  mc.pos_report_state = 0;
  // An impossible time as a mark: it shows whether an enable has written the global switch-on time
  // or left it alone.
  mc_pos_report_enable_time = -1.0;
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  EXPECT_EQ(mc.pos_report_state, 1);
  // Exact equality works because virtual time stands still between the two readings.
  EXPECT_EQ(mc_pos_report_enable_time.load(), u_seconds_now());
  EXPECT_TRUE(controller().reports);
  // Reports are already on in the record, so this second enable makes no call, as the single entry
  // in the log shows.
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  EXPECT_EQ(calls(), "EnablePositionReports_MWI(" + h() + ")");
  ASSERT_EQ(mc_dispatch_table.disable_pos_report(&mc), NO_ERROR);
  EXPECT_EQ(mc.pos_report_state, 0);
  sim_mwi::fail_next("EnablePositionReports_MWI", 1, 271, "needs reset");
  mc_pos_report_enable_time = -1.0;
  EXPECT_EQ(mc_dispatch_table.enable_pos_report(&mc), ERR_MC_NEEDS_RESET);
  // A failed enable must not record a time, since the three-second delay before positions are
  // refreshed is counted from it.
  EXPECT_EQ(mc_pos_report_enable_time.load(), -1.0);
  EXPECT_EQ(untimed(msgs.take()),
            "mc_enable_pos_report_qvx failed: ERR_MC_NEEDS_RESET; needs reset\n");
}

TEST_F(Qvx, AxisPositionReportsForAllAxesAndOne) {
  // The loop passes over an axis without a drive: it makes no call for it and leaves its flag at
  // 0.
  mc.axis[1].motor_num = 0;
  // Entry 6 lies beyond the six axes. Its flag is set here to show that the loop clears it.
  mc.axis[6].pos_report_on = 1;
  ASSERT_EQ(mc_dispatch_table.axis_pos_report(&mc, MC_ALL_AXES, 0), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.axis_pos_report(&mc, 6, 1), NO_ERROR);
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    EXPECT_EQ(mc.axis[i].pos_report_on, i < 6 && i != 1 ? 1 : 0) << i;
  }
  // Two passes over the five axes with a drive. The second pass was asked for with axis 6, which
  // stands for all.
  EXPECT_EQ(sim_mwi::calls().size(), 10u);
  calls();
  // Named directly, the axis without a drive does get its flag, but the library is not called: the
  // log below holds only the call for axis 3.
  ASSERT_EQ(mc_dispatch_table.axis_pos_report(&mc, 1, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[1].pos_report_on, 1);
  ASSERT_EQ(mc_dispatch_table.axis_pos_report(&mc, 3, 0), NO_ERROR);
  EXPECT_EQ(calls(), "SetPositionReport_MWI(" + h() + ", 3, 0)");
  EXPECT_FALSE(controller().axis[3].report);
  EXPECT_EQ(mc_dispatch_table.axis_pos_report(&mc, 7, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(), "axis 7\n");
  // A failure stops the loop and changes no flag.
  sim_mwi::fail_next("SetPositionReport_MWI", 1, 12, "busy", 2);
  EXPECT_EQ(mc_dispatch_table.axis_pos_report(&mc, MC_ALL_AXES, 0), ERR_MC_AXIS_BUSY);
  EXPECT_EQ(mc.axis[0].pos_report_on, 1);
  msgs.clear();
}

// ---- queries and home states ----

TEST_F(Qvx, RevisionAndConfigurationAnswerWithoutTheLibrary) {
  std::uint16_t major = 0;
  // Starts at 9 so that the expected 0 is known to have been written. The same is done with the
  // second configuration value below.
  std::uint16_t minor = 9;
  ASSERT_EQ(mc_dispatch_table.get_revision(&mc, &major, &minor), NO_ERROR);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(mc.fw_major, 1);
  EXPECT_EQ(msgs.take(), "Motion Controller Firmware version: major = 1\tminor = 0\n");
  char name[17] = {};
  std::int16_t first = 0;
  std::int16_t second = 5;
  ASSERT_EQ(mc_dispatch_table.get_config(&mc, name, &first, &second), NO_ERROR);
  EXPECT_STREQ(name, "file.cfg");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  std::int16_t word = 0;
  ASSERT_EQ(mc_dispatch_table.get_axis_config(&mc, 5, &word), NO_ERROR);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(mc_dispatch_table.get_axis_config(&mc, 6, &word), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(calls(), "");
  msgs.clear();
}

TEST_F(Qvx, HomeStatesComeFromTheControllerForAxesWithADrive) {
  edit([](sim_mwi::connection_t& c) { c.axis[0].home_state = 1; });
  mc.axis[1].motor_num = 0;
  // A leftover mark on an axis without a drive: reading its home state must answer 0 and clear the
  // mark.
  mc.axis[1].home_found = 1;
  std::uint16_t state = 9;
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 0, &state), NO_ERROR);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(mc.axis[0].home_found, 1);
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 1, &state), NO_ERROR);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mc.axis[1].home_found, 0);
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, 6, &state), ERR_MC_INVALID_AXIS);
  mc.axis[4].active = 0;
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, 4, &state), ERR_MC_AXIS_INACTIVE);
  msgs.clear();
  calls();

  for (int i = 0; i < 6; ++i) mc.axis[i].home_found = 1;
  edit([](sim_mwi::connection_t& c) { c.axis[3].home_state = 1; });
  ASSERT_EQ(mc_update_home_states_qvx(&mc), NO_ERROR);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].home_found, i == 0 || i == 3 ? 1 : 0) << i;
  // Five reads for six axes: axis 1 has no drive and is set to not homed without a call, while
  // axis 4 is read although it is inactive.
  EXPECT_EQ(sim_mwi::calls().size(), 5u);
  // One read passes, for axis 0. The next goes to axis 2, as axis 1 has no drive, and its failure
  // ends the update.
  sim_mwi::fail_next("GetHomeState_MWI", 1, 275, "gone", 1);
  EXPECT_EQ(mc_update_home_states_qvx(&mc), ERR_MC_COMM);
  EXPECT_EQ(untimed(msgs.take()), "mc_update_home_states_qvx failed: ERR_MC_COMM; gone\n");
}

// ---- closed loop and the align/view indicator, per library form ----

TEST_F(Qvx, ClosedLoopAndAlignViewOnEachLibraryForm) {
  constexpr const char* kLoopMessage =
      "Support for motion axes with external closed loop requires v1.5.1.17780 or later of the "
      "motion DLL\n";
  constexpr const char* kAlignMessage =
      "Support for setting the align/view indicator requires v1.5.1.17787 or later of the motion "
      "DLL\n";
  // The two optional abilities are independent. Each variant lacks one of them, so a check that
  // mixed them up would fail on one of the three forms.
  struct {
    const char* variant;
    bool dmi;
    bool align;
  } cases[] = {{"", true, true}, {"mwi_dmi_12", false, true}, {"mwi_no_optional", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // Gives each form a new record and empty messages, so the axis changes made at the end of one
    // round do not reach the next.
    reopen_on(c.variant);
    std::uint8_t flag = 9;
    // Asking is not an error on a library without the ability: both queries succeed and give 0.
    // Only switching the loop on and reading the amplifier fault are refused.
    ASSERT_EQ(mc_dispatch_table.get_supports_external_closed_loop(&mc, 2, &flag), NO_ERROR);
    EXPECT_EQ(flag, c.dmi ? 1 : 0);
    flag = 9;
    ASSERT_EQ(mc_dispatch_table.get_external_closed_loop_enabled(&mc, 2, &flag), NO_ERROR);
    EXPECT_EQ(flag, 0);
    if (c.dmi) {
      ASSERT_EQ(mc_dispatch_table.set_external_closed_loop_enabled(&mc, 2, 1), NO_ERROR);
      ASSERT_EQ(mc_dispatch_table.get_external_closed_loop_enabled(&mc, 2, &flag), NO_ERROR);
      EXPECT_EQ(flag, 1);
      ASSERT_EQ(mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 2, &flag), NO_ERROR);
      EXPECT_EQ(flag, 0);
    } else {
      EXPECT_EQ(mc_dispatch_table.set_external_closed_loop_enabled(&mc, 2, 1),
                ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
      EXPECT_EQ(mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 2, &flag),
                ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
      // Exactly two messages, one from each refused call, so the two queries before them printed
      // nothing.
      EXPECT_EQ(msgs.take(), std::string(kLoopMessage) + kLoopMessage);
    }
    // Axes without a drive, or inactive, or beyond the six.
    mc.axis[1].motor_num = 0;
    EXPECT_EQ(mc_dispatch_table.set_external_closed_loop_enabled(&mc, 1, 1), NO_ERROR);
    flag = 9;
    EXPECT_EQ(mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 1, &flag), NO_ERROR);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(mc_dispatch_table.get_supports_external_closed_loop(&mc, 6, &flag),
              ERR_MC_INVALID_AXIS);
    mc.axis[4].active = 0;
    EXPECT_EQ(mc_dispatch_table.get_external_closed_loop_enabled(&mc, 4, &flag),
              ERR_MC_AXIS_INACTIVE);
    msgs.clear();

    // The indicator: once per axis with a drive (five here), or the version message.
    if (c.align) {
      ASSERT_EQ(mc_dispatch_table.set_align_view_indicator(&mc, 1), NO_ERROR);
      if (c.variant[0] == '\0') {  // the variants are reached only through their entry points
        // Axis 1 without a drive is left out of the six, while axis 4 is counted although it was
        // made inactive above.
        EXPECT_EQ(controller().align_view_calls, 5);
        EXPECT_EQ(controller().align_view, 1);
      }
    } else {
      EXPECT_EQ(mc_dispatch_table.set_align_view_indicator(&mc, 1),
                ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
      EXPECT_EQ(msgs.take(), kAlignMessage);
    }
  }
}

}  // namespace
