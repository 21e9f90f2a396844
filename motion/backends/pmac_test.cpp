/*
 * Tests the PMAC backend call by call against a simulated board, checking return codes, logged
 * messages, cached axis records and the exact variable writes and commands sent. The fixture opens
 * the board, fills four axis records and clears the transcript, so each test sees what its own
 * calls caused. Most calls go through mc_dispatch_table, which the fixture fills before it opens
 * the connection. Time is virtual: timeouts, motor travel and debounce intervals are exact numbers
 * that a test advances or measures. The label formatter is tested on its own, without a board.
 */
#include "motion/backends/pmac.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/backends/pmac_binding.h"
#include "motion/backends/pmac_testing.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "platform/plat_clock.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Strings = std::vector<std::string>;
// Has to agree with the "PMAC3" device name given in open_board and with the leading 3 in the
// expected call strings.
constexpr std::uint32_t kBoard = 3;

// An X-Y-Z stage on board 3 (motors 1 to 3), a fourth active axis R without a motor, the
// board's program running, the family's table filled, in virtual time.
class PmacBackend : public PmacFixture {
 protected:
  // Firmware 2.4 is the default; PmacOldFirmware overrides this to open the same stage with 1.4.
  void SetUp() override { open_board(2, 4); }

  // The board must exist and its program must run before the controller is selected and opened.
  // The axis records are filled after that, and the transcript and messages are cleared last, so
  // the set-up traffic does not show up in a test's expectations.
  void open_board(int fw_major, int fw_minor) {
    PmacFixture::SetUp();
    mc_pmac_reset_state_for_test();
    // Position reports are dropped for three seconds after this time, in seconds. A value far in
    // the past keeps that window closed until a test enables the reports itself.
    mc_pos_report_enable_time = -100.0;
    sim_pmac::add_board(kBoard, fw_major, fw_minor);
    sim_pmac::run_program(kBoard);
    ASSERT_EQ(mc_select_controller(&sys, &mc, "PMAC3"), NO_ERROR);
    ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
    const char labels[] = {'X', 'Y', 'Z', 'R'};
    for (int i = 0; i < 4; ++i) {
      mc_axis_t& a = mc.axis[i];
      a.label = labels[i];
      a.active = 1;
      // Motor number 0 means the axis has no motor. R is active all the same, which lets the tests
      // tell "inactive" from "active but nothing to drive".
      a.motor_num = static_cast<std::int16_t>(i < 3 ? i + 1 : 0);
      // These values give 200 steps * 10 microsteps * pitch 10 = 20000 counts per unit of
      // position, so a move to 0.5 is written as 10000. The multiplier 2 has no part in that
      // figure; it shows in the acceleration and velocity values.
      a.mult = 2;
      a.steps = 200;
      a.pitch = 10.0f;
      a.microsteps = 10;
      a.home_found = 1;
      a.mode = 1;
      a.last_counts = MC_NO_POSITION;
    }
    mc.x_axis = 0;
    mc.y_axis = 1;
    mc.z_axis = 2;
    mc.roll_axis = 3;
    mc.pitch_axis = mc.t_axis = mc.a_upper_axis = mc.a_lower_axis = mc.b_upper_axis =
        mc.b_lower_axis = MC_AXIS_NOT_FOUND;
    sim_pmac::clear_transcript();
    msgs.clear();
  }
  // The connection is closed while the controller's record is still filled in, and the record is
  // reset afterwards. The global menu pointer is cleared because a test may have aimed it at a
  // local variable that is gone by now.
  void TearDown() override {
    EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
    mc_reset_controller(&sys, &mc);
    mc_fkey_menu = nullptr;
    PmacFixture::TearDown();
  }

  // The board's writes and commands since the last look, without the reads and the drains.
  static Strings writes() {
    // Each entry keeps the text from the opening parenthesis on, so
    // "PmacSetVariable...(3,P,150,10000)" becomes "(3,P,150,10000)". Reading also clears the
    // transcript: a second call returns just what came later, and a bare writes() throws away what
    // has gathered so far.
    Strings out;
    for (const std::string& call : sim_pmac::transcript()) {
      if (call.rfind("PmacSetVariable", 0) == 0 || call.rfind("PmacGetResponseA", 0) == 0) {
        out.push_back(call.substr(call.find('(')));
      }
    }
    sim_pmac::clear_transcript();
    return out;
  }
  static std::int64_t now_ms() { return plat_monotonic_ns() / 1000000; }

  ScopedVirtualTime virtual_time_;
  MsgCapture msgs;
};

// ---- the action handshake ----

// clang-format off
TEST_F(PmacBackend, HandshakeTakesPollsAndWaitsForTheBusyFlags) {
  // The request is three writes in a fixed order: P952 and P951 are raised first and the action
  // number goes to P950 last. The two numbers after "Toggle Flag" are the flag at the start and at
  // the end, so "1, 0" is a program that was running and then stopped.
  const std::string timeout = "mc_pmac_run_action(9) failed - ERR_MC_RECV_TIMEOUT\n\t5000 msec\n";
  const std::string toggle = "mc_pmac_run_action(9) failed - Toggle Flag ";
  const Strings request = {"(3,P,952,1)", "(3,P,951,1)", "(3,P,950,9)"};
  // One poll takes 250 ms, so 19 polls end at 4750 ms and still fit the 5000 ms limit, while a
  // request that is not taken fails at 5000. Taking and finishing share that one limit: in the
  // last case two polls use 500 ms, which leaves the 4500 ms named in the inner message. A program
  // that is already stopped fails at once, without a write.
  struct {
    const char* what;
    int take_polls;  // -1 never
    int busy_polls;  // -1 stuck
    bool running;
    int stop_polls;  // the program stops on this poll; -1 never
    err_code_t result;
    std::int64_t elapsed_ms;
    std::string lines;
    Strings writes;
  } cases[] = {
      {"taken at once", 0, 0, true, -1, NO_ERROR, 0, "", request},
      {"taken after one poll", 1, 0, true, -1, NO_ERROR, 250, "", request},
      {"taken after 19 polls", 19, 0, true, -1, NO_ERROR, 4750, "", request},
      {"never taken", -1, 0, true, -1, ERR_MC_RECV_TIMEOUT, 5000,
       timeout + toggle + "1, 1\n", request},
      {"program stopped: toggle 0", 0, 0, false, -1, ERR_MC_RECV_TIMEOUT, 0,
       timeout + toggle + "0, 0\n", {}},
      {"program stops while polled: toggle 0", -1, 0, true, 2, ERR_MC_RECV_TIMEOUT, 500,
       timeout + toggle + "1, 0\n", request},
      {"busy for three polls", 0, 3, true, -1, NO_ERROR, 750, "", request},
      {"busy stuck", 2, -1, true, -1, ERR_MC_RECV_TIMEOUT, 5000,
       "mc_pmac_wait_for_action() failed - ERR_MC_RECV_TIMEOUT\n\t4500 msec\n" + timeout, request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The simulated program keeps its settings between cases, so all of them are set again each
    // time, with -1 to switch the stop off.
    sim_pmac::program_stop_after(kBoard, c.stop_polls);
    // A restarted program has no request pending.
    sim_pmac::run_program(kBoard, c.running);
    sim_pmac::program_take_after(kBoard, c.take_polls);
    sim_pmac::program_busy_for(kBoard, c.busy_polls);
    sim_pmac::clear_transcript();
    const std::int64_t start = now_ms();
    // The fourth argument asks for the wait on the busy flags and the last is the time limit in
    // milliseconds.
    EXPECT_EQ(mc_pmac_run_action(&mc, 9, 1, 1, 5000), c.result);
    EXPECT_EQ(now_ms() - start, c.elapsed_ms);
    EXPECT_EQ(msgs.take(), c.lines);
    EXPECT_EQ(writes(), c.writes);
    sim_pmac::clear_transcript();
  }
}
// clang-format on

TEST_F(PmacBackend, ActionWithoutWaitDoesNotLookAtTheBusyFlags) {
  // The busy flags stay stuck here, so any wait on them would run into the time limit. With the
  // wait argument at 0 the call returns as soon as the program has taken action 6.
  sim_pmac::program_busy_for(kBoard, -1);
  EXPECT_EQ(mc_pmac_run_action(&mc, 6, 1, 0, 5000), NO_ERROR);
  EXPECT_EQ(sim_pmac::program(kBoard).actions, std::vector<int>{6});
  EXPECT_EQ(msgs.text(), "");
}

// ---- settings ----

TEST_F(PmacBackend, AccelerationAndVelocityAreScaledByTheMultiplier) {
  // The value sent falls as the acceleration rises: 977 / (2 * 100) = 4.885, and 977 / (2 * 977) =
  // 0.5 further down. The record keeps the caller's 100, not the scaled value.
  ASSERT_EQ(mc_dispatch_table.set_accel(&mc, 0, 100), NO_ERROR);
  EXPECT_DOUBLE_EQ(sim_pmac::double_value(kBoard, 'I', 117), 4.885);
  EXPECT_EQ(mc.axis[0].accel, 100);
  // Velocity scales the other way, in proportion: 100 * 2 / 16.384 = 12.20703125.
  ASSERT_EQ(mc_dispatch_table.set_velocity(&mc, 0, 100), NO_ERROR);
  EXPECT_DOUBLE_EQ(sim_pmac::double_value(kBoard, 'I', 116), 12.20703125);
  EXPECT_EQ(mc.axis[0].velocity, 100);
  writes();

  // Every active axis with a motor; R has none.
  ASSERT_EQ(mc_dispatch_table.set_accel(&mc, MC_ALL_AXES, 977), NO_ERROR);
  EXPECT_EQ(writes(), (Strings{"(3,I,117,0.5)", "(3,I,217,0.5)", "(3,I,317,0.5)"}));
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 3, 100), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(msgs.take(), "mc_set_accel_pmac() failed - ERR_MC_AXIS_INACTIVE\n");

  // The values lie just outside the accepted ranges: 0 and 32768 for acceleration, 0 and 16384 for
  // velocity. Lambdas without captures convert to plain function pointers, so one table can hold
  // calls of different slots.
  struct {
    err_code_t err;
    err_code_t (*call)(mc_info_t*);
  } refused[] = {
      {ERR_PARAM_OUT_OF_RANGE, [](mc_info_t* m) { return mc_dispatch_table.set_accel(m, 0, 0); }},
      {ERR_PARAM_OUT_OF_RANGE,
       [](mc_info_t* m) { return mc_dispatch_table.set_accel(m, 0, 32768); }},
      {ERR_PARAM_OUT_OF_RANGE,
       [](mc_info_t* m) { return mc_dispatch_table.set_velocity(m, 0, 0); }},
      {ERR_PARAM_OUT_OF_RANGE,
       [](mc_info_t* m) { return mc_dispatch_table.set_velocity(m, 0, 16384); }},
      {ERR_PARAM_OUT_OF_RANGE, [](mc_info_t* m) { return mc_dispatch_table.set_mode(m, 0, 2); }},
      {ERR_MC_INVALID_AXIS, [](mc_info_t* m) { return mc_dispatch_table.set_accel(m, 9, 1); }},
  };
  for (const auto& r : refused) EXPECT_EQ(r.call(&mc), r.err);
  // The arguments are checked before anything is sent, so a refused call leaves the board as it
  // was.
  EXPECT_EQ(writes(), Strings{});
}

TEST_F(PmacBackend, SameModeTwiceIsWrittenOnce) {
  // The fixture sets the cached mode to 1, which would make even the first call a repeat. Starting
  // from 0 makes the first call write and the second find the cache up to date.
  mc.axis[1].mode = 0;
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);
  EXPECT_EQ(writes(), Strings{"(3,P,252,1)"});
  EXPECT_EQ(mc.axis[1].mode, 1);
}

TEST_F(PmacBackend, FunctionKeysAndPositionReportsSwitchTheirInterrupts) {
  ASSERT_EQ(mc_dispatch_table.enable_fkey(&mc), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.disable_fkey(&mc), NO_ERROR);
  // Moves the clock on so that the recorded enable time is clearly a new one and not the fixture's
  // -100.
  plat_clock_advance_ns(7'000'000'000);
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  EXPECT_DOUBLE_EQ(mc_pos_report_enable_time.load(), plat_monotonic_ns() / 1e9);
  EXPECT_EQ(mc.pos_report_state, 1);
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);  // already on: nothing
  ASSERT_EQ(mc_dispatch_table.disable_pos_report(&mc), NO_ERROR);
  EXPECT_EQ(mc.pos_report_state, 0);
  EXPECT_EQ(writes(), (Strings{"(3,P,975,1)", "(3,P,975,0)", "(3,P,976,1)", "(3,P,976,0)"}));
}

// ---- joystick ----

TEST_F(PmacBackend, JoystickOnOneAxisAndOnAll) {
  // Axis 1 has motor 2, which is bit 1, so P71 and P72 both get 2. P27 is cleared first because
  // the program reports a joystick error there. With no menu set, the display is overwritten with
  // 80 blanks.
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[1].joy_on, 1);
  EXPECT_EQ(mc.joystick_mask, 0x02);
  const std::string blanks(80, ' ');
  EXPECT_EQ(writes(),
            (Strings{"(3,P,27,0)", "(3,P,71,2)", "(3,P,72,2)", "(3,P,952,1)", "(3,P,951,1)",
                     "(3,P,950,9)", "(3,1024,DISPLAY \"" + blanks + "\")"}));
  // Already on: only the mask.
  mc.joystick_mask = 0;
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0x02);
  EXPECT_EQ(writes(), Strings{});

  mc_fkey_menu_t menu{1, "Stage\nReady"};
  mc_fkey_menu = &menu;
  // Under the joystick the operator can move the stage, so a remembered target no longer holds.
  // This planted count has to be replaced by MC_NO_POSITION.
  mc.axis[0].last_counts = 5;
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, '?');
  for (const mc_axis_t& a : mc.axis) {
    EXPECT_EQ(a.joy_on, 1);
    EXPECT_EQ(a.last_counts, MC_NO_POSITION);
  }
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 71), -1);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 351), 2);
  // The first entry is the blank display from the single-axis call, the second the menu text.
  // "Stage" starts at column (40 - 5) / 2 = 17.
  ASSERT_EQ(sim_pmac::program(kBoard).displays.size(), 2u);
  EXPECT_EQ(sim_pmac::program(kBoard).displays[1].substr(17, 5), "Stage");

  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, 0), NO_ERROR);
  EXPECT_EQ(mc.axis[0].joy_on, 0);
  // The full mask '?' is 0x3F; taking away bit 0 for axis 0 leaves 0x3E.
  EXPECT_EQ(mc.joystick_mask, 0x3E);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 151), 0);
  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, MC_ALL_AXES), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0);
  EXPECT_EQ(sim_pmac::program(kBoard).displays.back(),
            "************* HOST CONTROL ************************** HOST CONTROL *************");
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(PmacBackend, RefusingMotorFailsTheJoystickAndKeepsTheCaches) {
  // One refusing motor fails the whole request. The mask and joy_on stay unset even for X, whose
  // motor did not refuse, because the records change on full success and not motor by motor.
  sim_pmac::motor_refuse_joystick(kBoard, 2);
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, MC_ALL_AXES), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(msgs.take(),
            "Axis Y failed to enable joystick\nmc_enable_joy() failed - ERR_MC_JOYSTICK_ENABLE\n");
  EXPECT_EQ(mc.joystick_mask, 0);
  EXPECT_EQ(mc.axis[0].joy_on, 0);

  // The program says no through P27.
  sim_pmac::motor_refuse_joystick(kBoard, 2, false);
  sim_pmac::program_joystick_error(kBoard, 4);
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 0), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(mc.axis[0].joy_on, 0);
  EXPECT_EQ(sim_pmac::program(kBoard).displays.size(), 0u);
}

TEST_F(PmacBackend, SingleAxisWithoutAMotorSendsNothing) {
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 3), ERR_MC_AXIS_INACTIVE);
  // Set by hand so that the disable has something to switch off and must reach the motor check. It
  // is cleared again before the move, since a move with joy_on set is refused with ERR_MC_MISC.
  mc.axis[3].joy_on = 1;
  EXPECT_EQ(mc_dispatch_table.disable_joy(&mc, 3), ERR_MC_AXIS_INACTIVE);
  mc.axis[3].joy_on = 0;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 3, 1.0f), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(writes(), Strings{});
}

TEST_F(PmacBackend, QueuedJoystickIsAppliedTogether) {
  // Nothing queued: nothing sent.
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
  // The last argument is 0 to queue an enable, 1 to queue a disable and 2 to send what is queued.
  // Here motor 1 is to go on and motor 3 off, so P72 gets both motors, bits 0 and 2 = 5, and P71
  // just the one to enable, bit 0 = 1.
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 0), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 2, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 3, 0), NO_ERROR);  // no motor: nothing
  EXPECT_EQ(writes(), Strings{});
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
  EXPECT_EQ(writes(),
            (Strings{"(3,P,71,1)", "(3,P,72,5)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,9)"}));
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 151), 2);
  EXPECT_EQ(mc.axis[0].joy_on, 0);  // the record is not this slot's

  // A motor no axis has any more, refusing: the failure names the motor; the masks go.
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 0), NO_ERROR);
  // The queue holds motor bits, not axes, so taking the motor from the axis after queueing does
  // not withdraw the request. With no axis left to name, the message falls back to the motor
  // number.
  mc.axis[0].motor_num = 0;
  sim_pmac::motor_refuse_joystick(kBoard, 1);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(msgs.take(),
            "Motor #1 failed to enable joystick\n"
            "mc_queue_joystick_pmac() failed - ERR_MC_JOYSTICK_ENABLE\n");
  // Discards the failed attempt's writes, so that the next check shows the queue was emptied by
  // the failure and is not sent again.
  writes();
  ASSERT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
  EXPECT_EQ(writes(), Strings{});
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 4), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 8, 0), ERR_MC_INVALID_AXIS);
}

// ---- moves and stop ----

TEST_F(PmacBackend, MoveWritesTheCountsAndStartsTheMotor) {
  sim_pmac::motor_move_ns(kBoard, 1, 2'000'000'000);
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  // The target goes to P150 before P163 starts the motor; the other way round, the motor could
  // start towards the old target.
  EXPECT_EQ(writes(), (Strings{"(3,P,150,10000)", "(3,P,163,1)"}));
  EXPECT_EQ(mc.axis[0].moved, 1);
  EXPECT_EQ(mc.axis[0].last_counts, 10000);
  EXPECT_TRUE(sim_pmac::motor_moving(kBoard, 1));
  plat_clock_advance_ns(2'000'000'000);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 1));
  EXPECT_DOUBLE_EQ(sim_pmac::double_value(kBoard, 'P', 167), 10000);

  // Relative: the count grows.
  mc.axis[0].mode = 0;
  // In mode 0 the distance is added to the remembered count: 10000 + (-0.25 * 20000) = 5000.
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, -0.25f), NO_ERROR);
  EXPECT_EQ(mc.axis[0].last_counts, 5000);

  mc.axis[0].joy_on = 1;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), ERR_MC_MISC);
  EXPECT_EQ(msgs.take(), "mc_move_pmac failed: joy_on\nmc_move_pmac() failed - ERR_MC_MISC\n");
}

TEST_F(PmacBackend, StopByCoordinateSystem) {
  // P362 holds the coordinate system of motor 3. A nonzero system is addressed by name, "&3 A"; 0
  // or an unreadable one falls back to control-A, which stops every axis, so doubt about the
  // system leads to the wider stop. Action 6 follows in each case.
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 362, 3));
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 2), NO_ERROR);
  EXPECT_EQ(writes(), (Strings{"(3,1024,&3 A)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,6)"}));
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 1), NO_ERROR);  // system 0: everything
  EXPECT_EQ(writes(), (Strings{"(3,1024,\x01)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,6)"}));
  // R has no motor: its system cannot be read.
  ASSERT_EQ(mc_dispatch_table.stop(&mc, 3), NO_ERROR);
  EXPECT_EQ(writes()[0], "(3,1024,\x01)");
  EXPECT_EQ(msgs.take(),
            "mc_pmac_get_motor_var_long() failed - ERR_PARAM_OUT_OF_RANGE\n"
            "mc_stop_pmac() warning - Failed to get C.S. for axis R.  Stopping all axes.  "
            "Error: ERR_PARAM_OUT_OF_RANGE\n");
}

TEST_F(PmacBackend, StopDuringAHomeSearchEndsTheSearch) {
  mc.axis[0].limit_sw = 1;
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 30, 11));
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 31, 0x801));
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 21, 0x3));
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'I', 125, 0x7FFFFFF));
  ASSERT_EQ(mc_dispatch_table.stop(&mc, MC_ALL_AXES), NO_ERROR);
  // 16646143 is 0xFDFFFF: the old 0x7FFFFFF cut to 24 bits with bit 17 cleared. P22 receives the
  // motors from P21 as finished, P31 drops from 0x801 to 1 and P30 returns to 0. Action 5 then
  // ends the search before action 6 completes the stop.
  EXPECT_EQ(writes(), (Strings{"(3,1024,\x01)", "(3,I,125,16646143)", "(3,P,22,3)", "(3,P,31,1)",
                               "(3,P,30,0)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,5)",
                               "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,6)"}));
  EXPECT_EQ(sim_pmac::program(kBoard).actions, (std::vector<int>{5, 6}));
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(PmacBackend, StopOfOneSearchingAxisEndsTheSearchOnceNoneIsLeft) {
  // P21 marks the searching motors and P22 those that are done. Stopping X sets P22 to 1. With P21
  // = 1 that covers everyone, so the search is closed with action 5; with P21 = 3 motor 2 is still
  // out, and P30 and P31 must stay untouched for it.
  struct {
    std::int32_t searching;
    Strings writes;
    std::vector<int> actions;
  } cases[] = {
      {0x1,
       {"(3,1024,&2 A)", "(3,I,125,16646143)", "(3,P,22,1)", "(3,P,31,1)", "(3,P,30,0)",
        "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,5)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,6)"},
       {5, 6}},
      // Y is still searching: only the stop.
      {0x3,
       {"(3,1024,&2 A)", "(3,I,125,16646143)", "(3,P,22,1)", "(3,P,952,1)", "(3,P,951,1)",
        "(3,P,950,6)"},
       {6}},
  };
  mc.axis[0].limit_sw = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.searching);
    sim_pmac::run_program(kBoard);
    // Actions from the earlier case may still be in the list, so just the ones added after this
    // point are compared.
    const std::size_t before = sim_pmac::program(kBoard).actions.size();
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 162, 2));
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 30, 11));
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 31, 0x801));
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 21, c.searching));
    // The previous case leaves P22 at 1 and the search variables changed; each case starts from
    // the same search in progress.
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 22, 0));
    ASSERT_TRUE(sim_pmac::set_long(kBoard, 'I', 125, 0x7FFFFFF));
    writes();
    ASSERT_EQ(mc_dispatch_table.stop(&mc, 0), NO_ERROR);
    EXPECT_EQ(writes(), c.writes);
    const std::vector<int> actions = sim_pmac::program(kBoard).actions;
    EXPECT_EQ(std::vector<int>(actions.begin() + static_cast<long>(before), actions.end()),
              c.actions);
  }
  EXPECT_EQ(msgs.text(), "");
}

// ---- status, errors, positions ----

TEST_F(PmacBackend, StatusOfAxesAndController) {
  std::uint16_t v[8] = {};
  mc.axis[5].active = 0;
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 5, v), NO_ERROR);
  EXPECT_EQ(v[0], 254);
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 3, v), NO_ERROR);
  EXPECT_EQ(v[0], 255);
  sim_pmac::clear_transcript();
  // A status of zero is read a second time before it is believed, hence the two reads of P159
  // counted below. The read's fallback value is 255.
  sim_pmac::motor_status_zero_once(kBoard, 1);
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 0, v), NO_ERROR);
  EXPECT_EQ(v[0], 2);
  int reads = 0;
  for (const std::string& c : sim_pmac::transcript())
    reads += c == "PmacGetVariableLong(3,P,159,255)";
  EXPECT_EQ(reads, 2);
  // The two forms answer differently for axes that cannot move: asked singly, an inactive axis
  // gives 254 and one without a motor 255, but the all-axes form gives 4 for both.
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, MC_ALL_AXES, v), NO_ERROR);
  EXPECT_EQ((std::vector<std::uint16_t>(v, v + 8)),
            (std::vector<std::uint16_t>{2, 2, 2, 4, 4, 4, 4, 4}));
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 27, 21));
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, MC_CONTROLLER_AXIS, v), NO_ERROR);
  EXPECT_EQ(v[0], 21);
  ASSERT_EQ(mc_dispatch_table.get_error(&mc, MC_ALL_AXES, v), NO_ERROR);
  EXPECT_EQ(v[3], 255);
  EXPECT_EQ(mc_dispatch_table.get_axis_status(&mc, 10, v), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(), "mc_get_status_pmac failed: ERR_MC_INVALID_AXIS\n");
}

TEST_F(PmacBackend, IntegerPositionsGuardTheConversion) {
  std::int32_t counts[8] = {};
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Fractions are cut towards zero, so -1234.75 gives -1234. Converting NaN, an infinity or a
  // value beyond 32 bits to an integer is undefined in C++, so such values must be caught first
  // and become MC_NO_POSITION.
  struct {
    double value;
    std::int32_t counts;
  } values[] = {{1234.75, 1234},         {-1234.75, -1234},
                {kNaN, MC_NO_POSITION},  {1e12, MC_NO_POSITION},
                {-1e12, MC_NO_POSITION}, {std::numeric_limits<double>::infinity(), MC_NO_POSITION}};
  for (const auto& c : values) {
    ASSERT_TRUE(sim_pmac::set_double(kBoard, 'P', 167, c.value));
    ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 0, counts), NO_ERROR);
    EXPECT_EQ(counts[0], c.counts) << c.value;
  }
  // Unreadable: the fallback is no position.
  sim_pmac::inject("PmacGetVariableDouble", sim_pmac::FAULT_FAIL);
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 0, counts), NO_ERROR);
  EXPECT_EQ(counts[0], MC_NO_POSITION);
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 3, counts), NO_ERROR);
  EXPECT_EQ(counts[0], MC_NO_POSITION);
  mc.axis[1].home_found = 0;
  EXPECT_EQ(mc_dispatch_table.get_ipos(&mc, 1, counts), ERR_MC_NO_HOME);
  EXPECT_EQ(counts[0], MC_NO_POSITION);
  EXPECT_EQ(msgs.take(), "mc_get_ipos_pmac() failed: ERR_MC_NO_HOME\n");
  // All axes skip the homed test.
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, MC_ALL_AXES, counts), NO_ERROR);
  EXPECT_EQ(counts[7], MC_NO_POSITION);
}

TEST_F(PmacBackend, RevisionConfigurationAndHomeState) {
  std::uint16_t major = 0, minor = 0;
  ASSERT_EQ(mc_dispatch_table.get_revision(&mc, &major, &minor), NO_ERROR);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 4);
  EXPECT_EQ(msgs.take(), "Motion Controller Firmware version: major = 2\tminor = 4\n");

  // Room for sixteen characters and the terminating zero.
  char name[17];
  std::int16_t first = 0, second = 0;
  sim_pmac::set_config(kBoard, "default", 7, 9);
  ASSERT_EQ(mc_dispatch_table.get_config(&mc, name, &first, &second), NO_ERROR);
  EXPECT_STREQ(name, "default");
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 9);
  // Sixteen characters fill the 17 bytes exactly.
  sim_pmac::set_config(kBoard, "ABCDEFGHIJKLMNOP", 1, 2);
  ASSERT_EQ(mc_dispatch_table.get_config(&mc, name, &first, &second), NO_ERROR);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNOP");

  std::uint16_t state = 9;
  // M245 is the homed flag of motor 2, which is axis 1. Asking for the home state also refreshes
  // home_found: it rises to 1 here, and for R, which has no motor, it falls from the fixture's 1
  // to 0.
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'M', 245, 1));
  mc.axis[1].home_found = 0;
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 1, &state), NO_ERROR);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(mc.axis[1].home_found, 1);
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 3, &state), NO_ERROR);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mc.axis[3].home_found, 0);
}

// ---- function-key labels ----

std::string format_label(const char* label) {
  // The formatter allocates the text and the caller owns it, so it is freed through the matching
  // hook once copied. A null result becomes an empty string, which then fails the comparison.
  char* text = nullptr;
  EXPECT_EQ(mc_pmac_format_fkey_label(label, &text), NO_ERROR);
  std::string out = text != nullptr ? text : "";
  u_free_fn(text);
  return out;
}

TEST(PmacLabel, TwoCentredLinesOfForty) {
  const std::string a26(26, 'a');
  const std::string b23(23, 'b');
  const std::string w60(60, 'w');
  // Builds the expected 80 characters. An odd remainder goes to the right: five letters get 17
  // blanks before them and 18 after, so the second line's word starts at 40 + 17 = 57.
  auto lines = [](const std::string& first, const std::string& second) {
    std::string text(80, ' ');
    text.replace((40 - first.size()) / 2, first.size(), first);
    text.replace(40 + (40 - second.size()) / 2, second.size(), second);
    return text;
  };
  // A newline decides the split; without one, a blank at or after the middle is preferred, then
  // one before it. A line over 40 characters is cut and its rest dropped, not wrapped. Exactly 80
  // characters are kept in place. Quotes and control characters become blanks, since the text
  // travels inside a quoted DISPLAY command, and they still count in the centring.
  struct {
    const char* what;
    std::string label;
    std::string text;
  } cases[] = {
      {"two words", "Stage\nReady", lines("Stage", "Ready")},
      {"eighty as given", std::string(80, 'x'), std::string(80, 'x')},
      {"blank after the middle", "  " + a26 + " " + b23 + "  ", lines(a26, b23)},
      {"blank only before the middle", "ab " + w60.substr(0, 45), lines("ab", w60.substr(0, 40))},
      {"no blank", w60, lines(w60.substr(0, 40), "")},
      {"long line before the newline", w60 + "\nEnd", lines(w60.substr(0, 40), "End")},
      {"second line cut", "A\n" + w60, lines("A", w60.substr(0, 40))},
      {"a quote and a CR blanked", "Say \"go\"\r\nNow\x7f", lines("Say  go  ", "Now ")},
      {"quote in eighty", "\"" + std::string(79, 'y'), " " + std::string(79, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = format_label(c.label.c_str());
    EXPECT_EQ(text.size(), 80u);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(format_label("Stage\nReady").substr(17, 5), "Stage");
  EXPECT_EQ(format_label("Stage\nReady").substr(57, 5), "Ready");
}

void* no_memory(std::size_t) { return nullptr; }

TEST(PmacLabel, NoMemoryForTheText) {
  const u_malloc_fn_t saved = u_malloc_fn;
  u_malloc_fn = no_memory;
  char* text = nullptr;
  EXPECT_EQ(mc_pmac_format_fkey_label("Stage", &text), ERR_NO_MEM);
  // The hook is global, so it is put back before anything else can allocate through it.
  u_malloc_fn = saved;
  EXPECT_EQ(text, nullptr);
}

TEST_F(PmacBackend, LabelIsDisplayedUnlessTheKillSwitchIsOn) {
  ASSERT_EQ(mc_dispatch_table.fkey_label(&mc, "Home\"\rX"), NO_ERROR);
  ASSERT_EQ(sim_pmac::program(kBoard).displays.size(), 1u);
  // The quote and the carriage return each leave a blank, so the text stays seven characters long
  // and starts at (40 - 7) / 2 = 16.
  EXPECT_EQ(sim_pmac::program(kBoard).displays[0].substr(16, 7), "Home  X");
  // With 21 in P27 the label is skipped and the call still succeeds, so the display keeps what it
  // shows.
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 27, 21));
  ASSERT_EQ(mc_dispatch_table.fkey_label(&mc, "Gone"), NO_ERROR);
  EXPECT_EQ(sim_pmac::program(kBoard).displays.size(), 1u);
}

// ---- events ----

TEST_F(PmacBackend, OutputCharactersGiveTheLastEvent) {
  // Two characters are waiting, and the drain reads both: the later one, 5, is the event returned.
  sim_pmac::queue_output(kBoard, "\x01\x05");
  int event = -1, key = -1;
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 5);
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
  // The drain acknowledges what it read, and the event poll once more.
  EXPECT_EQ(writes(), (Strings{"(3,M,513,0)", "(3,M,513,0)"}));
  mc.mcState = 0;
  sim_pmac::press_key(kBoard, 4);
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 2);
  EXPECT_EQ(key, 4);
  // Key 7 is not accepted: the call reports a receive failure instead of passing the number on.
  sim_pmac::press_key(kBoard, 7);
  EXPECT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), ERR_MC_RECV_FAILED);
}

TEST_F(PmacBackend, PositionReportsAreDroppedForThreeSecondsAfterEnabling) {
  ASSERT_TRUE(sim_pmac::set_double(kBoard, 'P', 167, 20000));
  ASSERT_TRUE(sim_pmac::set_double(kBoard, 'P', 267, 1e300));
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  // One second after enabling, the report is swallowed and the event is 0. After three more
  // seconds, 4 s in all, it is delivered, and 20000 counts / 20000 give position 1.0.
  plat_clock_advance_ns(1'000'000'000);
  sim_pmac::report_positions(kBoard);
  int event = -1, key = -1;
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 0);
  plat_clock_advance_ns(3'000'000'000);
  sim_pmac::report_positions(kBoard);
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 1);
  EXPECT_FLOAT_EQ(mc.axis[0].reported_pos, 1.0f);
  EXPECT_EQ(mc.axis[1].reported_pos, FLT_MAX);  // beyond any float
  EXPECT_EQ(mc.axis[3].reported_pos, FLT_MAX);  // no motor
  ASSERT_EQ(mc_dispatch_table.disable_pos_report(&mc), NO_ERROR);
}

class PmacOldFirmware : public PmacBackend {
 protected:
  // Replaces the base SetUp and does not call it, since open_board already does the whole set-up
  // and must run once.
  void SetUp() override { open_board(1, 4); }
};

TEST_F(PmacOldFirmware, EventCodeIsDebouncedForHalfASecond) {
  int event = -1, key = -1;
  sim_pmac::press_key(kBoard, 3);
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 2);
  EXPECT_EQ(key, 3);
  // The same key code is still on the board. At 0.4 s it is taken for the same press and gives 0;
  // at 1.0 s it counts as a new event.
  plat_clock_advance_ns(400'000'000);
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 0);
  plat_clock_advance_ns(600'000'000);
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 2);
  // No time passes after the last key event, yet the kill switch still gets through to mcState.
  sim_pmac::kill_switch(kBoard);
  EXPECT_EQ(mc_dispatch_table.poll_events(&mc), NO_ERROR);
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
}

// ---- vector and delayed motion ----

TEST_F(PmacBackend, VectorMotionRunsItsActionOnlyOnAChange) {
  // Starts at a value the call cannot leave behind by chance, so the later check proves that it
  // was written.
  std::uint8_t on = 9;
  ASSERT_EQ(mc_dispatch_table.vect_motion(&mc, 0), NO_ERROR);
  EXPECT_EQ(writes(), Strings{});
  ASSERT_EQ(mc_dispatch_table.vect_motion(&mc, 1), NO_ERROR);
  EXPECT_EQ(writes(), (Strings{"(3,P,29,1)", "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,4)"}));
  ASSERT_EQ(mc_dispatch_table.get_vect_motion(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 1);
}

TEST_F(PmacBackend, DelayedMovesStartWhenReleasedOrAreCancelled) {
  ASSERT_EQ(mc_dispatch_table.delay_motion(&mc, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 1));
  // Travel time can be set after the move was requested because the motor has not started; it does
  // so when the delay is released.
  sim_pmac::motor_move_ns(kBoard, 1, 1'000'000'000);
  const std::int64_t start = now_ms();
  ASSERT_EQ(mc_dispatch_table.delay_motion(&mc, 0), NO_ERROR);
  EXPECT_EQ(now_ms() - start, 100);
  EXPECT_TRUE(sim_pmac::motor_moving(kBoard, 1));

  ASSERT_EQ(mc_dispatch_table.delay_motion(&mc, 1), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.move(&mc, 1, 0.5f), NO_ERROR);
  writes();
  ASSERT_EQ(mc_dispatch_table.cancel_delayed_motion(&mc), NO_ERROR);
  // The start flags of all three motors are cleared before P28 ends the delay, because ending it
  // with a flag still set would start that move.
  EXPECT_EQ(writes(), (Strings{"(3,P,163,0)", "(3,P,263,0)", "(3,P,363,0)", "(3,P,28,0)"}));
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 2));
  std::uint8_t on = 9;
  ASSERT_EQ(mc_dispatch_table.get_delay_motion(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 0);
}

}  // namespace
