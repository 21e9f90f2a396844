// The QVX connection, events and homing against the simulated wrapper library, in virtual time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "motion/backends/brel.h"
#include "motion/backends/mwi_binding.h"
#include "motion/backends/qvx.h"
#include "motion/mc_config.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "platform/plat_clock.h"
#include "platform/plat_library.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/libs/mwi/sim_mwi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// The log text expected later depends on these bytes: kMac must show up as 0050c2010203 in the
// OpenComm call of the set-up test, and the close test checks byte 1 for 0x50.
constexpr std::array<std::uint8_t, 4> kIp = {10, 1, 2, 3};
constexpr std::array<std::uint8_t, 6> kMac = {0x00, 0x50, 0xC2, 0x01, 0x02, 0x03};

// The yield hook takes no argument that could lead back to the fixture, so its count is kept in a
// global, which SetUp clears for each test.
int g_yields = 0;
void count_yield() { ++g_yields; }
int g_abort_after = -1;  // abort checks answered 0 before answering 1; -1 never
// Counts down and answers 1 a single time. With g_abort_after at 2 the first two checks return 0,
// the third returns 1 and leaves -1 behind, and later checks return 0 again.
int abort_check(void*) {
  if (g_abort_after < 0) return 0;
  return g_abort_after-- == 0 ? 1 : 0;
}

// A system record whose motion record is a QVX controller, closed; the library's directory
// from the environment. Opens through slot 53 as mc_open does; at the end everything is closed
// and no violation is left in either simulation.
class QvxConn : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_mwi::reset();
    sim_can::reset();
    can_events_clear_for_tests();
    // The hooks are global to the process. They are saved before being replaced so that TearDown
    // can put them back for tests outside this fixture.
    saved_hooks_ = u_host_hooks;
    u_host_hooks.yield = count_yield;
    u_host_hooks.abort_check = abort_check;
    g_yields = 0;
    g_abort_after = -1;
    // The record is zero-initialised, and 0 would not read as closed: TearDown takes a handle
    // other than -1 for an open connection and would try to close it.
    mc.handle = -1;
    sys.motionCtrlInfo = &mc;
    // Has to come before an open, because both open and close refuse a record whose
    // controller_type is not the QVX one.
    ASSERT_EQ(mc_select_controller(&sys, &mc, "QuorventX"), NO_ERROR);
    path = config_dir.write("motion.cfg", "axes\n").string();
  }
  // The order matters. The connection is closed while the record is still a QVX one and the
  // library is loaded, then the record is reset, and only then is the library released.
  void TearDown() override {
    if (mc.handle != -1) {
      EXPECT_EQ(mc_close_comm_qvx(&sys, &mc), NO_ERROR);
    }
    mc_reset_controller(&sys, &mc);
    u_free_fn(mc.joystick_stack);
    u_free_fn(mc.pos_report_stack);
    if (mc_mwi_entry_points.module != nullptr) plat_library_free(mc_mwi_entry_points.module);
    // The table holds pointers into the library just released, so it is emptied for the next test
    // to fill again.
    mc_mwi_entry_points = mc_mwi_entry_points_t{};
    can_info_free(&sys);
    u_host_hooks = saved_hooks_;
    // Read before the resets below, which start both simulations afresh and would lose what was
    // recorded.
    EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_mwi::reset();
    sim_can::reset();
    can_events_clear_for_tests();
  }

  // flag1 travels through to the library: after open(0) the simulated connection's flag reads 0.
  // The return value is the result of the whole open, even though the work may run on another
  // thread.
  err_code_t open(std::uint8_t flag1 = 1) {
    return mc_open_comm_thread_qvx(&sys, path.c_str(), flag1, 0);
  }
  // Open, the axes configured from the library as set-up does.
  void open_configured() {
    // A failed ASSERT leaves only this helper, not the test that called it, so a test whose open
    // failed goes on and shows further failures.
    ASSERT_EQ(open(), NO_ERROR);
    ASSERT_EQ(mc_config_from_mwi(&mc), NO_ERROR);
    mc.x_axis = 0;
    mc.y_axis = 1;
    mc.z_axis = 2;
    mc.pitch_axis = 3;
    mc.roll_axis = 4;
    mc.t_axis = 5;
    // No axis starts with held counts, so a position wanted by a test has to be read from the
    // controller and cannot come from a leftover value.
    for (int i = 0; i < MC_MAX_AXES; ++i) mc.axis[i].last_counts = MC_NO_POSITION;
    // Opening and configuring make calls and messages of their own. Both are dropped here so that
    // a test compares only what it caused itself.
    sim_mwi::clear_calls();
    msgs.clear();
  }
  // A CAN-bridge board with its bridge connected, so the system's handlers can be registered.
  void on_can_board() {
    sys.instrBdType = BD_CAN;
    ASSERT_EQ(can_info_alloc(&sys), NO_ERROR);
    // The record and the simulated bridge get the same address. The open later hands the record's
    // address to the library, in place of the six zero bytes used when there is no CAN record.
    std::copy(kMac.begin(), kMac.end(), sys.canInfo->macAddress);
    sim_can::add_bridge({kIp, kMac, 1});
    ASSERT_EQ(CAN_Connect(sim_can::ip_word(kIp)), CAN_RESULT_OK);
  }

  static std::string calls() {
    // Reading also empties the log, so each look shows just the calls since the one before. A bare
    // calls() statement in a test is there to drop what came earlier.
    std::string out;
    for (const std::string& c : sim_mwi::calls()) out += (out.empty() ? "" : " ") + c;
    sim_mwi::clear_calls();
    return out;
  }
  // Uses the handle of this moment. After a close it would give -1, so a test that checks the
  // calls of a close saves the text first.
  std::string h() const { return std::to_string(mc.handle); }

  // Members are built in this order and destroyed in reverse, so virtual time is in force before
  // the others exist and ends after them.
  ScopedVirtualTime virtual_time;
  MsgCapture msgs;
  TempDir config_dir;
  std::string path;
  sys_info_t sys{};
  mc_info_t mc{};
  u_host_hooks_t saved_hooks_{};
};

// ---- open ----

TEST_F(QvxConn, OpenBindsInitialisesOpensAndPassesCanEventsThrough) {
  ASSERT_EQ(open(), NO_ERROR);
  ASSERT_NE(mc.handle, -1);
  // No CAN record: six zero bytes as the MAC address; the first flag passed as 1.
  EXPECT_EQ(calls(), "InitMotionWrapperInterface_MWI() OpenComm_MWI(" + path +
                         ", 000000000000, 1, 1) GetConfigurationFile_MWI(" + h() +
                         ") RegisterCanEvents_MWI(" + h() + ")");
  EXPECT_NE(msgs.text().find("  Effective motion config file: sim_motion.cfg\n"),
            std::string::npos);
  EXPECT_TRUE(sim_mwi::connection(mc.handle).registered);
}

TEST_F(QvxConn, ALongOpenYieldsAboutOnceASecond) {
  // Changed before the open, since a new connection starts from the defaults. The five seconds
  // pass in virtual time and cost the test run almost nothing.
  sim_mwi::edit_defaults([](sim_mwi::connection_t& c) { c.open_ns = 5'000'000'000; });
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(open(0), NO_ERROR);
  const std::int64_t took = plat_monotonic_ns() - t0;
  EXPECT_GE(took, 5'000'000'000);
  // The caller looks for the end of the open about once a second, so it can notice it up to one
  // wait late. This gives 5 to 6 seconds here, and 5 to 6 yields below.
  EXPECT_LE(took, 6'000'000'000);
  EXPECT_GE(g_yields, 5);
  EXPECT_LE(g_yields, 6);
  EXPECT_EQ(sim_mwi::connection(mc.handle).flag, 0);
}

TEST_F(QvxConn, AThreadThatCannotStartOpensInTheCallersThread) {
  // Makes the next thread start fail, which forces the fallback: the open then runs to its end in
  // this thread, and the waiting loop has nothing left to wait for.
  plat_thread_fail_next_start_for_test();
  ASSERT_EQ(open(), NO_ERROR);
  EXPECT_NE(mc.handle, -1);
  EXPECT_EQ(g_yields, 0);  // done before the first look
}

TEST_F(QvxConn, NoLibraryFailsWith307AndCallsNothing) {
  // The directory holds only the configuration file written by SetUp, so the load finds no
  // library. The variable gets its old value back when the test ends.
  ScopedEnv lib_dir("QS_LIB_DIR", config_dir.path().string());
  EXPECT_EQ(open(), ERR_QVX_NO_DLL);
  EXPECT_EQ(mc.handle, -1);
  EXPECT_EQ(calls(), "");
}

TEST_F(QvxConn, WrongControllerTypeIs295) {
  mc.controller_type = MC_CONTROLLER_PMAC;
  EXPECT_EQ(open(), ERR_MC_WRONG_MC);
  EXPECT_EQ(mc_close_comm_qvx(&sys, &mc), ERR_MC_WRONG_MC);
  // Put back so that TearDown resets the record as the type that SetUp selected.
  mc.controller_type = MC_CONTROLLER_QVX;
}

// One number from the library leads to two codes: the one printed in the message and the one
// returned. They can differ: 267 is printed as ERR_MC_AXIS_INACTIVE but returned as ERR_MC_COMM,
// and 21 is returned as the kill switch code meant for initialisation.
struct open_failure_case {
  std::int32_t number;  // the library's
  err_code_t mapped;    // as printed
  err_code_t result;
};

TEST_F(QvxConn, FailedOpensKeepTheConfigurationFailuresAndReRegisterOnACanBoard) {
  const open_failure_case cases[] = {
      {278, ERR_MC_CONFIG_MISSING, ERR_MC_CONFIG_MISSING},
      {279, ERR_MC_CONFIG_CORRUPT, ERR_MC_CONFIG_CORRUPT},
      {277, ERR_MC_CONFIRM_INIT, ERR_MC_CONFIRM_INIT},
      {21, ERR_MC_KILL_SWITCH, ERR_MC_KILL_SWITCH_DURING_INIT},
      {256, ERR_MC_COMM, ERR_MC_COMM},
      {267, ERR_MC_AXIS_INACTIVE, ERR_MC_COMM},
      {268, ERR_MC_CONFIG, ERR_MC_COMM},
      {274, ERR_MC_NEEDS_RESET, ERR_MC_COMM},
      {99, ERR_MC_MISC, ERR_MC_COMM},
  };
  on_can_board();
  for (const open_failure_case& c : cases) {
    SCOPED_TRACE(c.number);
    // Arms a single failure, so each case needs its own. The text carries the number, which ties
    // the message found below to this case and not to an earlier one.
    sim_mwi::fail_next("OpenComm_MWI", 1, c.number, "open failed " + std::to_string(c.number));
    // Each round starts with the system's own handlers registered. Messages are cleared only
    // afterwards, so the registration message looked for below can come only from the failed open.
    ASSERT_EQ(can_register_events(&sys, 1), NO_ERROR);
    sim_can::clear_logs();
    msgs.clear();
    EXPECT_EQ(open(), c.result);
    EXPECT_EQ(mc.handle, -1);
    const std::string text = msgs.text();
    EXPECT_NE(text.find("mc_open_comm_qvx() error opening " + path +
                        " err=" + std::to_string(c.mapped) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mc_open_comm_qvx() error message\nopen failed " +
                        std::to_string(c.number) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("QV registered for processing of CAN events\n"), std::string::npos);
    // This would also hold if the open had not touched the registration at all. Together with the
    // message above it shows that the handlers were given up and then registered again.
    EXPECT_TRUE(sim_can::events_registered());
    // The CAN record's MAC address was given.
    EXPECT_NE(sim_mwi::calls().back().find("GetErrorString_MWI(-1)"), std::string::npos);
  }
  // None of the failed opens may leave a connection behind in the library.
  EXPECT_TRUE(sim_mwi::handles().empty());
}

TEST_F(QvxConn, AFailedRegistrationPrintsAndStillOpens) {
  // Losing the event pass-through does not fail the open. The library's text is printed, the
  // handle stays valid, and TearDown expects to close this connection without an error.
  sim_mwi::fail_next("RegisterCanEvents_MWI", 1, 1, "no pass-through");
  ASSERT_EQ(open(), NO_ERROR);
  EXPECT_NE(msgs.text().find(
                "mc_open_comm_qvx() failed to register for PDO and EMCY events\nno pass-through\n"),
            std::string::npos);
}

TEST_F(QvxConn, ASecondOpenClosesTheFirst) {
  ASSERT_EQ(open(), NO_ERROR);
  const std::int64_t first = mc.handle;
  ASSERT_EQ(open(), NO_ERROR);
  EXPECT_NE(mc.handle, first);
  // Comparing the whole list shows that the first connection was closed and not just forgotten,
  // which overwriting the handle would have done.
  EXPECT_EQ(sim_mwi::handles(), std::vector<std::int64_t>{mc.handle});
}

// ---- close ----

TEST_F(QvxConn, CloseUnregistersClosesAndReRegistersOnACanBoard) {
  on_can_board();
  // Registers the system's handlers only if they are not registered yet, so that the open has
  // something to take over and the close something to give back.
  ASSERT_TRUE(sim_can::events_registered() || can_register_events(&sys, 1) == NO_ERROR);
  ASSERT_EQ(open(), NO_ERROR);
  EXPECT_EQ(sim_mwi::connection(mc.handle).mac[1], 0x50);
  EXPECT_FALSE(sim_can::events_registered());  // the library has the bridge's events
  // Kept as text because the close sets mc.handle to -1 before the calls are compared.
  const std::string handle = h();
  calls();
  msgs.clear();
  ASSERT_EQ(mc_close_comm_qvx(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc.handle, -1);
  // Events are switched off before the connection goes, and the library is shut down last. The
  // error text is asked for even after an unregister that succeeded; the message check below shows
  // that nothing is printed in that case.
  EXPECT_EQ(calls(), "UnregisterCanEvents_MWI(" + handle + ") GetErrorString_MWI(" + handle +
                         ") CloseComm_MWI(" + handle + ") CloseMotionWrapperInterface_MWI()");
  EXPECT_EQ(msgs.text(), "QV registered for processing of CAN events\n");
  EXPECT_TRUE(sim_can::events_registered());
  EXPECT_EQ(mc_close_comm_qvx(&sys, &mc), NO_ERROR);  // closed: nothing called
  EXPECT_EQ(calls(), "");
}

TEST_F(QvxConn, AnUnregisterErrorPrintsAndAFailedCloseKeepsTheHandle) {
  ASSERT_EQ(open(), NO_ERROR);
  // Both failures are armed for one call. The failed unregister is only printed and the close goes
  // on, while the failed CloseComm is returned. TearDown can then close the kept handle without an
  // error.
  sim_mwi::fail_next("UnregisterCanEvents_MWI", 1, 1, "still delivering");
  sim_mwi::fail_next("CloseComm_MWI", 1, 256, "link down");
  msgs.clear();
  const std::int64_t handle = mc.handle;
  EXPECT_EQ(mc_close_comm_qvx(&sys, &mc), ERR_MC_COMM);
  EXPECT_EQ(mc.handle, handle);
  EXPECT_EQ(msgs.text(),
            "mc_close_comm_qvx() error unregistering PDO and EMCY events\nstill delivering\n");
  // With the connection still open the wrapper interface must stay initialised, or the kept handle
  // would be useless for a second try.
  EXPECT_TRUE(sim_mwi::initialised());
}

TEST_F(QvxConn, CanTrafficReachesTheSystemThroughTheLibraryUntilTheClose) {
  ASSERT_EQ(open(), NO_ERROR);
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(sim_mwi::deliver_emcy(mc.handle, 0x81, 0x1000, 2, 7, bytes, 9));
  EXPECT_TRUE(can_events_pending(&sys));  // moved to the host's queue
  can_event_t event{};
  EXPECT_TRUE(can_events_take_event(&event));
  // Saved because the last check asks for a delivery on the old handle after the close has cleared
  // the record's.
  const std::int64_t handle = mc.handle;
  ASSERT_EQ(mc_close_comm_qvx(&sys, &mc), NO_ERROR);
  EXPECT_FALSE(sim_mwi::deliver_emcy(handle, 0x81, 0x1000, 2, 7, bytes, 9));
}

// ---- events ----

TEST_F(QvxConn, AnEStopStopsEverythingButEventReading) {
  open_configured();
  ASSERT_TRUE(sim_mwi::estop(mc.handle));
  // Both outputs start at -1, a value the checks below do not expect, so a 0 found in them was
  // really written by the call.
  int kind = -1;
  int value = -1;
  // Reading the event also moves the record to the e-stop state. In the kinds seen here 5 is the
  // e-stop, 3 a controller reset, 1 a position report and 0 no event.
  EXPECT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
  EXPECT_EQ(mc_move_qvx(&mc, 0, 0.5f), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 0), ERR_MC_KILL_SWITCH);
  // Event reading must go on working during an e-stop. If it were refused like the move and the
  // homing above, the reset event that ends the state could not be read.
  EXPECT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 0);
  ASSERT_TRUE(sim_mwi::reset_controller(mc.handle));
  EXPECT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(mc.mcState, MC_STATE_RESET);
  sim_mwi::queue_event(mc.handle, 2);
  EXPECT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 0);  // a function key is no event
  EXPECT_EQ(mc_dispatch_table.poll_events(&mc), 0);
}

TEST_F(QvxConn, APositionReportRefreshesTheCacheOnlyThreeSecondsAfterReportsWentOn) {
  open_configured();
  // 1.25 marks the cached value as old, so it can be told apart from a refreshed position and from
  // FLT_MAX.
  for (int i = 0; i < MC_MAX_AXES; ++i) mc.axis[i].reported_pos = 1.25f;
  sim_mwi::edit(mc.handle, [](sim_mwi::connection_t& c) {
    c.axis[0].commanded = c.axis[0].actual = 1000.0;
    c.axis[1].no_position = true;
  });
  ASSERT_EQ(mc_enable_pos_report_qvx(&mc), NO_ERROR);
  // The first report comes 2 s after reports went on, inside the three seconds, so the event is
  // passed on but the cache keeps 1.25. The second comes at 2 + 3 = 5 s and refreshes it.
  plat_sleep_ns(2'000'000'000);
  sim_mwi::queue_event(mc.handle, 1);
  int kind = 0;
  int value = 0;
  ASSERT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(mc.axis[0].reported_pos, 1.25f);
  plat_sleep_ns(3'000'000'000);
  sim_mwi::queue_event(mc.handle, 1);
  ASSERT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 1);
  EXPECT_FLOAT_EQ(mc.axis[0].reported_pos, mc_steps_to_pos(&mc, 0, 1000));
  // An axis without a position must not keep its old 1.25. The refresh writes FLT_MAX for it, as
  // it does for entries 6 and 7 beyond the six axes.
  EXPECT_EQ(mc.axis[1].reported_pos, FLT_MAX);  // no position
  EXPECT_EQ(mc.axis[6].reported_pos, FLT_MAX);
  EXPECT_EQ(mc.axis[7].reported_pos, FLT_MAX);
}

// ---- homing ----

struct homing_case {
  const char* name;
  // 0xFFFF stands for an absent entry. The test decides from the first entry whether any axis is
  // listed.
  std::vector<std::uint16_t> axes;
  int home_reads;  // of every axis; -1 never stops
  bool second_fails_find;
  bool first_not_homed;
  // Goes into g_abort_after: the number of abort checks that pass before one answers yes, or -1
  // for no abort.
  int abort_after;
  err_code_t result;
  std::int64_t min_ns;  // virtual time taken, at least
};

TEST_F(QvxConn, HomingTable) {
  // The times are lower bounds built from polls 500 ms apart. Three polls give 1.5 s, 100 polls
  // give 50 s, and a list with Z may take 120 s. The timeouts and the abort take a further 0.25 s.
  // An axis found stopped only at the last poll still counts as not homed.
  const homing_case cases[] = {
      {"at once", {0, 1}, 0, false, false, -1, NO_ERROR, 500'000'000},
      {"after three polls", {0, 1}, 3, false, false, -1, NO_ERROR, 1'500'000'000},
      {"never stops", {0, 1}, -1, false, false, -1, ERR_MC_CANT_FIND_HOME, 50'250'000'000},
      {"Z listed", {2}, -1, false, false, -1, ERR_MC_CANT_FIND_HOME, 120'250'000'000},
      {"stopped only at poll 100",
       {0},
       99,  // the 100th status read finds it stopped
       false,
       false,
       -1,
       ERR_MC_CANT_FIND_HOME,
       50'250'000'000},
      {"abort", {0, 1}, -1, false, false, 2, ERR_TALLSHIP_ABORTED, 1'250'000'000},
      {"second find fails", {0, 1}, 0, true, false, -1, ERR_MC_NO_HOME, 0},
      {"home state 0", {0, 1}, 0, false, true, -1, ERR_MC_CANT_FIND_HOME, 500'000'000},
      {"absent entries only", {0xFFFF, 0xFFFF}, 0, false, false, -1, NO_ERROR, 500'000'000},
  };
  open_configured();
  for (const homing_case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all the cases, so every axis is set again here and nothing is left
    // from the case before.
    sim_mwi::edit(mc.handle, [&](sim_mwi::connection_t& con) {
      for (sim_mwi::axis_t& a : con.axis) {
        a.home_reads = c.home_reads;
        a.home_fails = false;
        a.moving_left = 0;
      }
      con.axis[0].home_fails = c.first_not_homed;
    });
    // The last argument lets one call pass first. Axis 0 has therefore begun to home when the call
    // for axis 1 fails, and the stop expected below has a moving axis to act on.
    if (c.second_fails_find) sim_mwi::fail_next("FindHome_MWI", 1, 17, "no home", 1);
    g_abort_after = c.abort_after;
    // Homing gives the joystick back only if it was on, so it is switched on in the record for
    // each case.
    for (int i = 0; i < MC_MAX_AXES; ++i) mc.axis[i].joy_on = 1;
    msgs.clear();
    calls();
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(mc_home_multiple_axes_qvx(&mc, c.axes.data(), static_cast<int>(c.axes.size()), 0),
              c.result);
    EXPECT_GE(plat_monotonic_ns() - t0, c.min_ns);
    const std::string log = calls();
    const bool listed = c.axes[0] != 0xFFFF;
    EXPECT_EQ(log.find("DisableJoystick_MWI") != std::string::npos, listed) << log;
    // The joystick must come back after failures and aborts too. A list of absent entries leaves
    // it alone, so neither call may appear then.
    EXPECT_EQ(log.find("EnableJoystick_MWI") != std::string::npos, listed) << log;
    // A failed or aborted homing must stop all axes. The text Stop_MWI does not match
    // StopAxis_MWI, so stopping single axes would not satisfy this check.
    const bool stop_all = c.result != NO_ERROR;
    EXPECT_EQ(log.find("Stop_MWI") != std::string::npos, stop_all) << log;
    if (c.first_not_homed) {
      EXPECT_NE(msgs.text().find("mc_home_multiple_axes_qvx() failed to home axis X\n"),
                std::string::npos);
    }
    if (c.result != NO_ERROR) {
      EXPECT_NE(
          msgs.text().find(std::string("mc_home_multiple_axes_qvx failed: ") + err_name(c.result)),
          std::string::npos)
          << msgs.text();
    } else {
      for (std::uint16_t a : c.axes) {
        // Keeps the absent entry 0xFFFF from being used as an index into the axis array.
        if (a < 6) {
          EXPECT_EQ(mc.axis[a].home_found, 1);
        }
      }
    }
  }
}

TEST_F(QvxConn, HomingRefusesAnInactiveAxisAndSlotsRefuseWhatSlot33WouldSkip) {
  open_configured();
  mc.axis[3].active = 0;
  // Axis 0 could be homed, but the list is checked as a whole first: no FindHome may be sent for
  // it when axis 3 is refused.
  const std::uint16_t inactive[] = {0, 3};
  EXPECT_EQ(mc_home_multiple_axes_qvx(&mc, inactive, 2, 0), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(calls().find("FindHome_MWI"), std::string::npos);
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 6), ERR_MC_INVALID_AXIS);
  // Without a Z axis the slot has no axis number to give the library, so it must refuse before
  // making a call.
  mc.z_axis = MC_AXIS_NOT_FOUND;
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 0), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(calls(), "");
  mc.z_axis = 2;
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 0), NO_ERROR);
  EXPECT_NE(calls().find("FindHome_MWI(" + h() + ", 2)"), std::string::npos);
}

TEST_F(QvxConn, AType5AxisKeepsItsUserZeroAcrossHoming) {
  open_configured();
  mc.axis[0].home_type = 5;
  // A position can be read only from a homed axis, and both the user zero and the position read
  // below depend on that.
  mc.axis[0].home_found = 1;
  sim_mwi::edit(mc.handle, [](sim_mwi::connection_t& c) {
    c.axis[0].commanded = c.axis[0].actual = 4000.0;
    c.axis[0].home_reads = 0;
  });
  ASSERT_EQ(mc_set_user_zero(&mc, 0, 0.5f), NO_ERROR);
  float before = 0.0f;
  ASSERT_EQ(mc_get_pos(&mc, 0, &before), NO_ERROR);
  const std::uint16_t list[] = {0};
  ASSERT_EQ(mc_home_multiple_axes_qvx(&mc, list, 1, 0), NO_ERROR);
  EXPECT_TRUE(mc_user_zero_is_set(&mc, 0));
  // Keeping the zero is more than leaving the flag set: afterwards it must equal the negated
  // position that was read just before the homing.
  EXPECT_FLOAT_EQ(mc_get_user_zero(&mc, 0), -before);
}

}  // namespace

namespace {

// ---- a host's set-up ----

// The calls of the log in order, each found after the one before.
void expect_in_order(const std::string& log, const std::vector<std::string>& parts) {
  // The search resumes behind each match, so a part listed twice needs two occurrences, as with
  // the GetHomeState calls around FindHome. Other calls may lie between the parts.
  std::size_t at = 0;
  for (const std::string& p : parts) {
    const std::size_t found = log.find(p, at);
    EXPECT_NE(found, std::string::npos) << p << " after position " << at << " in " << log;
    // A missing part leaves the position where it was, so the parts after it are still looked for
    // and one gap does not hide the rest.
    if (found != std::string::npos) at = found + p.size();
  }
}

TEST_F(QvxConn, SetUpOnACanBridgeSystemOpensRegistersAndHomesAType5Axis) {
  on_can_board();
  sim_mwi::edit_defaults([](sim_mwi::connection_t& c) {
    c.axis[0].home_type = 5;
    c.axis[0].home_reads = 1;
  });
  // The copy shares the CAN record allocated above, which TearDown frees through sys. The
  // fixture's own motion record stays closed throughout this test.
  sys_info_t host = sys;
  // With no motion record given, the set-up has to make one itself. The test owns that record and
  // frees it at the end.
  host.motionCtrlInfo = nullptr;
  // The system record takes pointers to writable text, so a local array and a copy of the path are
  // given instead of literals.
  char device[] = "QuorventX";
  std::string config = path;
  host.motionCtrlConfig = config.data();
  host.motionCtrlDevice = device;
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  ASSERT_EQ(mc_setup(&host, 1), NO_ERROR) << msgs.text();
  mc_info_t* m = host.motionCtrlInfo;
  ASSERT_NE(m, nullptr);
  const std::string hh = std::to_string(m->handle);
  expect_in_order(calls(), {
                               "InitMotionWrapperInterface_MWI()",
                               "OpenComm_MWI(" + path + ", 0050c2010203, 1, 1)",
                               "GetConfigurationFile_MWI(" + hh + ")",
                               "RegisterCanEvents_MWI(" + hh + ")",
                               "GetLabel_MWI(" + hh + ", 0)",
                               "GetError_MWI(" + hh + ")",
                               "EnableJoystick_MWI(" + hh + ")",
                               "DisablePositionReports_MWI(" + hh + ")",
                               "GetHomeState_MWI(" + hh + ", 0)",
                               "SetMoveMode_MWI(" + hh + ", 0, 0)",
                               "FindHome_MWI(" + hh + ", 0)",
                               "GetHomeState_MWI(" + hh + ", 0)",
                           });
  EXPECT_TRUE(dev_is_device(m->handle));
  EXPECT_EQ(m->axis[0].home_found, 1);
  // The poll thread asks the library whether the controller has an event.
  dev_info_t fired{};
  // Checked before an event is queued, so that the hit below is known to come from the event and
  // not from an earlier state.
  EXPECT_EQ(dev_data_read(DEV_MOTION, &fired, 0), DEV_NO_EVENT);
  sim_mwi::queue_event(m->handle, 1);
  EXPECT_EQ(dev_data_read(DEV_MOTION, &fired, 1), DEV_MOTION);
  EXPECT_EQ(fired.record, m);
  int kind = 0;
  int value = 0;
  EXPECT_EQ(mc_dispatch_table.get_event(m, &kind, &value), NO_ERROR);
  EXPECT_EQ(kind, 1);
  EXPECT_TRUE(sim_mwi::connection(m->handle).registered);
  ASSERT_EQ(mc_close(&host, m), NO_ERROR);
  EXPECT_EQ(m->handle, -1);
  EXPECT_TRUE(sim_can::events_registered());  // handed back to the system
  // mc_close leaves the record allocated. Its two stacks are freed first, because their pointers
  // are lost once the record is gone.
  u_free_fn(m->joystick_stack);
  u_free_fn(m->pos_report_stack);
  u_free_fn(m);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
}

}  // namespace

namespace {

// ---- threads ----

// Repeated opens and closes while the library's thread delivers CAN traffic: the done flag and
// the join, and a delivery running while the close unregisters.
TEST_F(QvxConn, RepeatedOpensAndClosesWhileTheLibraryDelivers) {
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(open(), NO_ERROR);
    // The delivering thread uses this copy, because the close changes mc.handle in the main thread
    // while deliveries are still running.
    const std::int64_t handle = mc.handle;
    std::atomic<int> delivered{0};
    // The library's own thread, outside the system's counted threads.
    std::thread library([&] {
      while (sim_mwi::deliver_emcy(handle, 0x81, 0x1000, 2, 7, bytes, 9)) ++delivered;
    });
    while (delivered.load() == 0) std::this_thread::yield();
    ASSERT_EQ(mc_close_comm_qvx(&sys, &mc), NO_ERROR);
    // The loop in the thread ends when a delivery is refused, so this join also shows that the
    // close really cut off the traffic.
    library.join();
    EXPECT_FALSE(sim_mwi::deliver_emcy(handle, 0x81, 0x1000, 2, 7, bytes, 9));
    // Drops the events that this round delivered but nobody read, so they do not pile up over the
    // rounds.
    can_events_clear_for_tests();
  }
}

}  // namespace

namespace {

TEST_F(QvxConn, AnEStopAndReportsFromTheLibrarysThread) {
  open_configured();
  sim_mwi::edit(mc.handle,
                [](sim_mwi::connection_t& c) { c.axis[0].commanded = c.axis[0].actual = 1000.0; });
  ASSERT_EQ(mc_enable_pos_report_qvx(&mc), NO_ERROR);
  // Four reports come at 1, 2, 3 and 4 s and the e-stop at 4.5 s, all within the sleep of 5 s.
  // Reading starts afterwards and must find them in this order.
  sim_mwi::report_every(mc.handle, 1'000'000'000, 4);
  sim_mwi::estop_at(mc.handle, plat_monotonic_ns() + 4'500'000'000);
  plat_sleep_ns(5'000'000'000);
  // Waits for the library's threads, so that all five events are queued before the first is read.
  sim_mwi::join_library_threads();
  std::vector<int> kinds;
  // Five events are expected. The sixth read shows that the queue is then empty.
  for (int i = 0; i < 6; ++i) {
    int kind = -1;
    int value = -1;
    ASSERT_EQ(mc_get_event_qvx(&mc, &kind, &value), NO_ERROR);
    kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 1, 5, 0}));
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
  EXPECT_EQ(mc_stop_qvx(&mc, 0), ERR_MC_KILL_SWITCH);
  // Refreshed by the reports that came 3 s and more after reports went on.
  EXPECT_NE(mc.axis[0].reported_pos, 0.0f);
}

}  // namespace

namespace {

TEST_F(QvxConn, HomingThatTakesTimeOnThePlatformClockIsPolledUntilDone) {
  open_configured();
  // Axis 0 needs 2.2 s of clock time while axis 1 is found stopped at its first read, so the wait
  // has to last as long as the slower axis.
  sim_mwi::edit(mc.handle, [](sim_mwi::connection_t& c) {
    c.axis[0].home_ns = 2'200'000'000;
    c.axis[1].home_reads = 0;
  });
  const std::uint16_t list[] = {0, 1};
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(mc_home_multiple_axes_qvx(&mc, list, 2, 0), NO_ERROR);
  const std::int64_t took = plat_monotonic_ns() - t0;
  EXPECT_GE(took, 2'500'000'000);  // polls every 500 ms: the one at 2.5 s finds it stopped
  EXPECT_LT(took, 3'100'000'000);
  EXPECT_EQ(mc.axis[0].home_found, 1);
  EXPECT_EQ(mc.axis[1].home_found, 1);
}

}  // namespace
