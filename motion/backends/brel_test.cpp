/*
 * Drives the BREL motion backend through mc_dispatch_table against a simulated controller in
 * virtual time, then checks return codes, cached axis fields, logged text and the exact frames the
 * controller received. The Brel fixture opens the port itself and fills in the axis data by hand,
 * while BrelSetup lets mc_setup do this from a configuration file. BrelZHome and BrelClosedLoop
 * build on Brel by preparing the Z axis and then a simulated CAN amplifier and DMI. Tests shape
 * the controller's answers by editing its state or injecting faults before a call. On tear-down
 * each fixture also requires that the controller recorded no violations, so a test can fail after
 * its own checks have passed.
 */
#include "motion/backends/brel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/serial_port.h"
#include "motion/backends/brel_link.h"
#include "motion/mc_ccl.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "motion/mc_zeros.h"
#include "platform/plat_clock.h"
#include "platform/plat_serial_sys.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "sim/serial/brel_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty pattern would match at every position, so callers pass real text.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A BREL stage (X, Y, Z, P, R, T) on the simulated controller, opened through the dispatch
// table, firmware 2.3, in virtual time. The controller must see nothing malformed.
struct Brel : ::testing::Test {
  ScopedVirtualTime virtual_time;
  BrelController ctl;
  sys_info_t sys{};
  mc_info_t mc{};
  MsgCapture msgs;
  // Copied when the fixture is constructed, before a test can install its own abort check, so that
  // TearDown can put the original hooks back.
  u_host_hooks_t saved_hooks = u_host_hooks;

  void SetUp() override {
    mc.handle = SIO_CLOSED;
    sys.motionCtrlInfo = &mc;
    ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
    ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
    // These tests do not run mc_setup, so the firmware version, the settle time and the empty
    // stacks (index -1) are set here. Version 2.3 selects the checked joystick and the state
    // tracking that several tests rely on.
    mc.fw_major = 2;
    mc.fw_minor = 3;
    mc.settle_ms = 7;
    mc.joystick_index = -1;
    mc.pos_report_index = -1;
    const char labels[] = {'X', 'Y', 'Z', 'P', 'R', 'T'};
    // Every slot gets the "nothing known" markers, but only the first six become real axes. With
    // 200 steps, 10 microsteps and pitch 10, an axis has 200 * 10 * 10 = 20000 counts per inch,
    // the factor behind the expected counts in the tests.
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mc_axis_t& a = mc.axis[i];
      a.last_counts = MC_NO_POSITION;
      a.reported_pos = FLT_MAX;
      a.home_limit_pos = FLT_MAX;
      if (i >= 6) continue;
      a.label = labels[i];
      a.active = 1;
      a.home_found = 1;
      a.home_type = 1;
      a.steps = 200;
      a.pitch = 10.0f;
      a.microsteps = 10;
    }
    mc.x_axis = 0;
    mc.y_axis = 1;
    mc.z_axis = 2;
    mc.pitch_axis = 3;
    mc.roll_axis = 4;
    mc.t_axis = 5;
  }
  void TearDown() override {
    // The hooks go back first, so that no test's abort check is still installed for later tests.
    // The stacks are then freed and their pointers cleared before the controller record is reset,
    // which leaves no stale pointer in mc.
    u_host_hooks = saved_hooks;
    u_free_fn(mc.joystick_stack);
    u_free_fn(mc.pos_report_stack);
    mc.joystick_stack = nullptr;
    mc.pos_report_stack = nullptr;
    mc_reset_controller(&sys, &mc);
    EXPECT_EQ(ctl.violations(), std::vector<std::string>{});
  }

  // Cuts the last two characters off each recorded frame. What is left keeps the space after the
  // last argument where the command has one, so "RS " and "AA 6 32767 " must be written with it,
  // while "MV 0 10000" has none.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const BrelCommand& c : ctl.commands()) out.push_back(c.frame.substr(0, c.frame.size() - 2));
    return out;
  }
  // Counts commands over the controller's whole history, retries included, so a test that wants
  // the effect of one call compares with an earlier count.
  int sent(const std::string& code) const {
    int n = 0;
    for (const BrelCommand& c : ctl.commands()) n += c.code == code ? 1 : 0;
    return n;
  }
  // Changes a copy of the controller's state and writes it back whole, so fields the callback
  // leaves alone keep their present values. The parameter is a plain function pointer: a lambda
  // passed here cannot capture anything.
  void state(void (*change)(BrelState&)) {
    BrelState s = ctl.state();
    change(s);
    ctl.set_state(s);
  }
};

// Acceleration is refused at 0 and 32768 and accepted at 32767, velocity is refused at 16384, and
// axis 7 is no valid axis. The zero frame count shows that these refusals come before any traffic.
TEST_F(Brel, ArgumentsAreCheckedBeforeAnythingIsSentAndCachesFollowTheAck) {
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 32768), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_velocity(&mc, 0, 16384), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_ss_vel(&mc, 7, 10), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 7), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(ctl.frames(), 0u);
  EXPECT_NE(msgs.text().find("mc_set_accel_brel() failed - ERR_PARAM_OUT_OF_RANGE\n"),
            std::string::npos);

  // Axis number 8 means all axes to the caller and goes out as 6 on the wire. With axis 4 inactive
  // the two caches differ: acceleration is stored for all six axes, velocity skips the inactive
  // one and leaves it at 0.
  mc.axis[4].active = 0;
  ASSERT_EQ(mc_dispatch_table.set_accel(&mc, 8, 32767), NO_ERROR);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].accel, 32767) << i;
  ASSERT_EQ(mc_dispatch_table.set_velocity(&mc, 8, 100), NO_ERROR);
  EXPECT_EQ(mc.axis[4].velocity, 0);
  EXPECT_EQ(mc.axis[3].velocity, 100);

  // The cached mode already equals the requested one, which is what makes the next call a success
  // without a frame. The "MM 6 1 " in the expected list comes from the call after it.
  mc.axis[1].mode = 1;
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);  // cached: nothing sent
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 6, 1), NO_ERROR);
  EXPECT_EQ(frames(), (std::vector<std::string>{"AA 6 32767 ", "AR 6 100 ", "MM 6 1 "}));

  // A refused command changes no cache.
  ctl.inject(BrelFault::make(BrelFaultKind::Nak, 5));
  // The refusal is repeated five times so that no attempt gets through. The cache must still hold
  // 32767 from the earlier call, because it is written only after an acknowledgement.
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 5), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc.axis[0].accel, 32767);
}

TEST_F(Brel, StatusRetriesFiveTimesWithAFreshRequestAndPresets) {
  // Each axis gets its own value, 10 to 15, and the controller 21, so a result taken from the
  // wrong place in the reply shows up at once: axis 2 must read 12.
  state([](BrelState& s) {
    for (int i = 0; i < 6; ++i) s.status[i] = static_cast<std::uint16_t>(10 + i);
    s.controllerStatus = 21;
  });
  // Four bad replies leave the fifth attempt as the last that can succeed. That gives five RS
  // commands, four retry lines and four waits of 7 ms, 28 ms in all.
  ctl.inject(BrelFault::make(BrelFaultKind::BadChecksum, 4).on("RS").in_reply());
  std::uint16_t v[8] = {};
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 2, v), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - start, 4 * 7'000'000);  // settle_ms before each retry
  EXPECT_EQ(v[0], 12);
  EXPECT_EQ(count_of(msgs.text(), "mc_get_status_brel retry\n"), 4);
  EXPECT_EQ(sent("RS"), 5);
  for (const std::string& f : frames()) EXPECT_EQ(f, "RS ");

  // Number 9 asks for the controller's own status, and 8 for the whole set. In the whole set the
  // entries 6 and 7, which have no axis on this stage, read 4.
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 9, v), NO_ERROR);
  EXPECT_EQ(v[0], 21);
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 8, v), NO_ERROR);
  EXPECT_EQ(v[5], 15);
  EXPECT_EQ(v[6], 4);
  EXPECT_EQ(v[7], 4);
  // An inactive axis is answered locally with 254, so the RS count must not move.
  mc.axis[3].active = 0;
  const int before = sent("RS");
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 3, v), NO_ERROR);
  EXPECT_EQ(v[0], 254);
  EXPECT_EQ(sent("RS"), before);

  // Silence on all five attempts uses up the retries. The caller then gets the error and 255 in
  // its first entry, not a value left over from the call before.
  ctl.inject(BrelFault::make(BrelFaultKind::Silence, 5).on("RS").in_reply());
  msgs.clear();
  EXPECT_EQ(mc_dispatch_table.get_axis_status(&mc, 1, v), ERR_MC_CANT_GET_STATUS);
  EXPECT_EQ(v[0], 255);

  // A reply short of numbers keeps the preset; errors read 0.
  ctl.inject(BrelFault::fewer_numbers(2).on("RS"));
  // Entry 1 was in the shortened reply and reads 11, while entry 2 was not and keeps 255. For
  // errors the preset differs: a missing number of a real axis reads 0, and entry 6, which has no
  // axis, reads 255.
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 8, v), NO_ERROR);
  EXPECT_EQ(v[1], 11);
  EXPECT_EQ(v[2], 255);
  ctl.inject(BrelFault::fewer_numbers(1).on("RE"));
  ASSERT_EQ(mc_dispatch_table.get_error(&mc, 8, v), NO_ERROR);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[6], 255);
}

TEST_F(Brel, PositionsOfAnUnhomedAxisAreRefused) {
  std::int32_t c[8] = {};
  mc.axis[1].home_found = 0;
  // A request for one axis puts its result in entry 0, whatever the axis number. Here that entry
  // must hold the no-position marker, so a caller that ignores the error does not read a stale
  // count.
  EXPECT_EQ(mc_dispatch_table.get_ipos(&mc, 1, c), ERR_MC_NO_HOME);
  EXPECT_EQ(c[0], MC_NO_POSITION);
  state([](BrelState& s) { s.position[0] = -5; s.position[5] = 77; });
  // Axis 1 is still unhomed, yet the request for all axes succeeds: the refusal applies to asking
  // for that axis by itself. Entries without an axis, and numbers missing from a short reply, read
  // as the no-position marker.
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 8, c), NO_ERROR);
  EXPECT_EQ(c[0], -5);
  EXPECT_EQ(c[5], 77);
  EXPECT_EQ(c[6], MC_NO_POSITION);
  ctl.inject(BrelFault::fewer_numbers(3).on("RP"));
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 8, c), NO_ERROR);
  EXPECT_EQ(c[5], MC_NO_POSITION);
}

TEST_F(Brel, JoystickIsVerifiedThroughStatus) {
  // The mask has one bit per axis, so axis 1 gives 1 << 1 = 2. Enabling it again finds the axis
  // already on and returns without a command.
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[1].joy_on, 1);
  EXPECT_EQ(mc.joystick_mask, 2);
  const std::size_t n = ctl.frames();
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);  // already on: nothing sent
  EXPECT_EQ(ctl.frames(), n);
  state([](BrelState& s) { s.joystickStuck[3] = true; });
  // One stuck axis fails the request for all of them, and axis 0 is not marked as on although only
  // axis 3 was stuck. The caches follow the status that was read back, not the command that was
  // sent.
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 8), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(mc.axis[0].joy_on, 0);
  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0);
}

// Read time-outs of the open port shortened (defined with the scenarios below).
void short_read_timeout(const mc_info_t& mc, std::uint32_t ms);

TEST_F(Brel, FindHomeOutcomes) {
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 0), NO_ERROR);
  EXPECT_EQ(mc.axis[0].home_found, 1);

  // The controller answers but reports no home, so home_found, which SetUp had set to 1, must drop
  // to 0.
  state([](BrelState& s) { s.homeFound[1] = 0; });
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 1), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(mc.axis[1].home_found, 0);

  // Another axis answers: the input is emptied, the joystick that was on is on again.
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 3), NO_ERROR);
  state([](BrelState& s) { s.fhReplyAxis[3] = 4; });
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 3), ERR_MC_MISC);
  EXPECT_NE(msgs.text().find("mc_find_home_brel failed\n"), std::string::npos);
  EXPECT_EQ(mc.axis[3].joy_on, 1);
  EXPECT_EQ(ctl.state().joystick[3], true);
  // What came behind the wrong reply is dropped with it (no joystick exchange follows here).
  state([](BrelState& s) { s.fhReplyAxis[4] = 5; });
  // The key line is queued behind the wrong reply. If it stayed in the input, the next exchange
  // would read it in place of its own answer.
  ctl.send_after_reply(BrelController::function_key(1));
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 4), ERR_MC_MISC);
  // Starts at -1, so a query that failed without writing a value could not pass for an empty
  // input.
  int waiting = -1;
  sio_bytes_waiting(static_cast<sio_port_t>(mc.handle), &waiting);
  EXPECT_EQ(waiting, 0);

  // Abort at the third poll: stopped, 308.
  state([](BrelState& s) { s.fhReplyAxis[3] = -1; });
  ctl.inject(BrelFault::make(BrelFaultKind::Silence).on("FH").in_reply());
  // The abort hook takes a captureless lambda, which can still reach a static local. The separate
  // assignment is needed because a static is initialised only once, so a repeated run of this test
  // would otherwise start from the old count.
  static int polls = 0;
  polls = 0;
  u_host_hooks.abort_check = [](void*) { return ++polls >= 3 ? 1 : 0; };
  // The poll limit counts receive time-outs, which are real time: shortened so a hundred of
  // them take seconds, not minutes, yet long enough for the controller's acknowledgement of
  // the FH command itself on a busy machine (a sanitizer build under full load).
  short_read_timeout(mc, 120);
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 2), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(ctl.state().stops[2], 1);
  EXPECT_EQ(polls, 3);

  // Silence to poll 100: stopped, 260.
  u_host_hooks = saved_hooks;
  ctl.inject(BrelFault::make(BrelFaultKind::Silence).on("FH").in_reply());
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 2), ERR_MC_CANT_FIND_HOME);
  // The stop count adds up over the test: one from the aborted search above and one from this
  // time-out.
  EXPECT_EQ(ctl.state().stops[2], 2);
}

TEST_F(Brel, FindHomeOfAnEncoderAxisKeepsItsUserZeroWhereItWas) {
  mc_axis_t& a = mc.axis[0];
  a.home_type = 5;
  a.mode = 1;
  a.user_zero = 0.25f;
  a.user_zero_set = 1;
  a.last_counts = 4000;  // 0.2 in of 20000 counts
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 0), NO_ERROR);
  EXPECT_EQ(a.home_found, 1);
  EXPECT_EQ(a.user_zero_set, 1);
}

// Z home against its limit: serial 50500, home type 5, 400 steps, pitch 10, 8 microsteps.
struct BrelZHome : Brel {
  // The base set-up must run first, because it writes the steps, pitch and home type of every axis
  // and would undo the Z values set here. Z then has 400 * 8 * 10 = 32000 counts per inch.
  void SetUp() override {
    Brel::SetUp();
    mc_axis_t& z = mc.axis[2];
    z.home_type = 5;
    z.steps = 400;
    z.pitch = 10.0f;
    z.microsteps = 8;
    z.mode = 1;
    // A move reports moving for three polls and then ends with status 3 and error 18, the pair
    // that Z homing accepts as having reached the limit. Failure tests change one of these values
    // at a time.
    state([](BrelState& s) {
      s.movePolls = 3;
      s.moveEndStatus[2] = 3;
      s.moveEndError[2] = 18;
    });
  }
};

TEST_F(BrelZHome, LimitThenZhAtTheComputedTarget) {
  // SetUp marks every axis as homed, so the flag is cleared here to show that Z homing itself sets
  // it.
  mc.axis[2].home_found = 0;
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 50500), NO_ERROR);
  BrelState s = ctl.state();
  EXPECT_EQ(s.zHomes, 1);
  EXPECT_EQ(s.zHomeTarget, 8317320);
  EXPECT_EQ(mc.axis[2].home_found, 1);
  EXPECT_EQ(mc.axis[2].moved, 0);
  EXPECT_EQ(mc.axis[2].mode, 0);
  // An index of -1 is an empty stack: what Z homing saved of the joystick and the position reports
  // has been taken off again.
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  std::vector<std::string> f = frames();
  EXPECT_NE(std::find(f.begin(), f.end(), "MV 2 16777215"), f.end());
}

// The same call picks its method from three inputs. Serial 50500 with home type 3 is a
// configuration error, while serial 65500 with that type uses a plain find home. Type 5 on serial
// 50500 also falls back to find home when the firmware major is 1, so ZH is never sent here.
TEST_F(BrelZHome, ChoicesBySerialTypeAndFirmware) {
  mc.axis[2].home_type = 3;
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_INVALID_CONFIG);
  EXPECT_EQ(ctl.frames(), 0u);
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 65500), NO_ERROR);
  EXPECT_EQ(sent("FH"), 1);
  EXPECT_EQ(sent("MV"), 0);
  mc.axis[2].home_type = 5;
  mc.fw_major = 1;
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 50500), NO_ERROR);
  EXPECT_EQ(sent("FH"), 2);
  EXPECT_EQ(sent("ZH"), 0);
}

// The cases share one controller, so each has to undo the setting that made the one before it
// fail. Otherwise it would stop at the earlier fault and never reach the step it is meant to test.
TEST_F(BrelZHome, FailuresStopTheAxisAndRestoreTheStacks) {
  // Stopped short of the limit.
  state([](BrelState& s) { s.moveEndStatus[2] = 2; });
  msgs.clear();
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_EQ(ctl.state().stops[2], 1);
  // Exactly one failure line is wanted, so an inner step must not log the same failure again.
  EXPECT_EQ(count_of(msgs.text(), "mc_z_home_brel failed"), 1) << msgs.text();
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  // Another error.
  state([](BrelState& s) { s.moveEndStatus[2] = 3; s.moveEndError[2] = 5; });
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_NE(msgs.text().find("mc_z_home_brel: mcErr != MC_ERR_LIMIT_SIGNAL\n"),
            std::string::npos);
  // ZH answers an error.
  state([](BrelState& s) { s.moveEndError[2] = 18; s.zHomeError = 4; });
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_NE(msgs.text().find("mc_z_home_brel: mcErr != MC_ERR_NO_ERROR\n"), std::string::npos);
  // Time-out: still moving after 120 polls.
  state([](BrelState& s) { s.movePolls = 500; s.zHomeError = 0; });
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_NE(msgs.text().find("mc_z_home_brel: timeout\n"), std::string::npos);
  EXPECT_EQ(mc.joystick_index, -1);
}

TEST_F(BrelZHome, AHugeOrNonFiniteTravelIsAConfigurationErrorBeforeAnyMove) {
  // At 32000 counts per inch, 1.0e7 makes 3.2e11 counts, far outside a 32-bit integer, and 3.0e38
  // overflows a float when scaled. FLT_MAX, the value from SetUp, is deliberately not in the list:
  // the other Z home tests run with it and succeed.
  for (float travel : {3.0e38f, std::numeric_limits<float>::infinity(), 1.0e7f}) {
    mc.axis[2].home_limit_pos = travel;
    EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_INVALID_CONFIG) << travel;
  }
  EXPECT_EQ(ctl.frames(), 0u);
}

// Of the five entries only 0 and 4 are homed, in list order. 0xFFFF is no axis, axis 1 is inactive
// and axis 3 has home type 0. Skipped entries are no error, and both stacks must still end up
// empty.
TEST_F(Brel, GroupHomingClearsOnlyRealAxisBitsAndSkipsEntries) {
  mc.joystick_mask = 0x21;
  mc.axis[1].active = 0;
  mc.axis[3].home_type = 0;
  const std::uint16_t axes[] = {0xFFFF, 1, 3, 0, 4};
  ASSERT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 5, 0), NO_ERROR);
  std::vector<std::string> fh;
  for (const BrelCommand& c : ctl.commands()) {
    if (c.code == "FH") fh.push_back(c.frame.substr(0, c.frame.size() - 2));
  }
  EXPECT_EQ(fh, (std::vector<std::string>{"FH 0 ", "FH 4 "}));
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
}

TEST_F(Brel, EventsReportsKeysStopsAndResets) {
  int event = -1;
  int key = -1;
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  // Axis 0 is at 20000 counts, which is 1.0 at 20000 counts per inch. 0xFFFFFFF stands for no
  // position, so axis 1 must keep FLT_MAX even when the report is accepted.
  const std::int32_t counts[6] = {20000, 0xFFFFFFF, 0, 0, 0, 0};
  // Reports in the first three seconds after enabling are dropped. The first one arrives at 2 s
  // and yields event 0; the second, after another 2 s, arrives at 4 s and counts.
  u_sleep(2000);
  ctl.send_line(BrelController::position_report(counts));
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 0);
  EXPECT_EQ(mc.axis[0].reported_pos, FLT_MAX);
  u_sleep(2000);
  ctl.send_line(BrelController::position_report(counts));
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 1);
  EXPECT_FLOAT_EQ(mc.axis[0].reported_pos, 1.0f);
  EXPECT_EQ(mc.axis[1].reported_pos, FLT_MAX);

  ctl.send_line(BrelController::function_key(4));
  // Key 4 is refused, but its number is still written to key. A caller therefore has to look at
  // the return code before it uses the key.
  EXPECT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), ERR_MC_RECV_FAILED);
  EXPECT_EQ(key, 4);
  ctl.send_line(BrelController::function_key(2));
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 2);

  ctl.send_line(BrelController::estop());
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, 5);
  EXPECT_EQ(mc.mcState, MC_STATE_ESTOP);
  EXPECT_NE(msgs.text().find("mc_get_event_brel *mcState = MC_STATE_ESTOP\n"), std::string::npos);
  // Once the emergency stop is recorded in mcState, even the stop command is refused, and the
  // unchanged frame count shows that nothing went out.
  const std::size_t n = ctl.frames();
  EXPECT_EQ(mc_dispatch_table.stop(&mc, 0), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(ctl.frames(), n);
}

// Replies the library must not trust: a name too long for the caller, numbers missing, labels
// that would split the frame.
TEST_F(Brel, RepliesAndLabelsThatDoNotFitAreRefused) {
  // Room for 15 characters and the terminating zero. The 16-character name would need 17 bytes and
  // must be refused, while the 15-character one fills the buffer exactly.
  char name[16] = {};
  std::int16_t a = 0;
  std::int16_t b = 0;
  state([](BrelState& s) { s.configName = "ABCDEFGHIJKLMNOP"; });  // 16 characters
  EXPECT_EQ(mc_dispatch_table.get_config(&mc, name, &a, &b), ERR_MC_RECV_FAILED);
  state([](BrelState& s) { s.configName = "ABCDEFGHIJKLMNO"; });
  ASSERT_EQ(mc_dispatch_table.get_config(&mc, name, &a, &b), NO_ERROR);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");

  // One shortened reply is queued for each command used below, and each fault waits for its own
  // code. The numbers missing here have no preset to fall back on, so each call must report a
  // receive failure.
  for (const char* code : {"GC", "HS", "FH", "RR", "RC"}) {
    ctl.inject(BrelFault::fewer_numbers(std::string(code) == "RC" ? 1 : 1).on(code));
  }
  std::int16_t word = 0;
  std::uint16_t v = 0;
  std::uint16_t major = 0;
  EXPECT_EQ(mc_dispatch_table.get_axis_config(&mc, 0, &word), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, 0, &v), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 0), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc_dispatch_table.get_revision(&mc, &major, &v), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc_dispatch_table.get_config(&mc, name, &a, &b), ERR_MC_RECV_FAILED);

  const std::size_t n = ctl.frames();
  const std::string long_label(80, 'k');
  EXPECT_EQ(mc_dispatch_table.fkey_label(&mc, "A\rB"), ERR_INVALID_PARAM);
  EXPECT_EQ(mc_dispatch_table.fkey_label(&mc, "A\nB"), ERR_INVALID_PARAM);
  EXPECT_EQ(mc_dispatch_table.fkey_label(&mc, long_label.c_str()), ERR_INVALID_PARAM);
  EXPECT_EQ(ctl.frames(), n);
  // The label reaches the controller with two spaces in front, so the expected text is not the
  // bare "Go".
  ASSERT_EQ(mc_dispatch_table.fkey_label(&mc, "Go"), NO_ERROR);
  EXPECT_EQ(ctl.state().keyLabel, "  Go");
}

TEST_F(Brel, MovesKeepCountsAndRefuseUnderJoystick) {
  mc.axis[0].mode = 1;
  // 0.5 at 20000 counts per inch is 10000 counts, which must appear both in last_counts and in the
  // frame.
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  EXPECT_EQ(mc.axis[0].last_counts, 10000);
  EXPECT_EQ(mc.axis[0].moved, 1);
  EXPECT_EQ(frames().back(), "MV 0 10000");
  // Only the cached flag is set and the controller is told nothing, so the refusal that follows
  // comes from the library's own record.
  mc.axis[1].joy_on = 1;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 1, 0.5f), ERR_MC_MISC);
  EXPECT_NE(msgs.text().find("mc_move_brel failed: joy_on\n"), std::string::npos);
}

TEST_F(Brel, HomeStatePerAxisAndAReplyForAnotherAxis) {
  state([](BrelState& s) { s.homeState[1] = 1; s.homeState[2] = 0; });
  // Starts at a value the call does not return, so both the 1 and the 0 below must have been
  // written. A reply of 0 also takes away the home_found flag that SetUp had given axis 2.
  std::uint16_t v = 9;
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 1, &v), NO_ERROR);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 2, &v), NO_ERROR);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(mc.axis[2].home_found, 0);
  ctl.inject(BrelFault::other_code("HS").on("HS").in_reply());  // still HS: the same line
  mc.axis[0].active = 0;
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, 0, &v), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, 6, &v), ERR_MC_INVALID_AXIS);
  ctl.clear_faults();
}

TEST_F(Brel, PollingEventsDrainsEveryWaitingLine) {
  ctl.send_line(BrelController::function_key(1));
  ctl.send_line(BrelController::reset_line());
  u_sleep(10);
  int waiting = 0;
  // The lines reach the port through a real serial path, so their arrival is awaited. The limit of
  // 100 rounds makes a lost line fail the test and not hang it.
  for (int i = 0; i < 100 && waiting == 0; ++i) {
    sio_bytes_waiting(static_cast<sio_port_t>(mc.handle), &waiting);
    if (waiting == 0) u_sleep(10);
  }
  // The reset line is second in the queue, so the reset state shows that polling went on past the
  // function key, and the zero count that nothing was left behind.
  EXPECT_NE(mc_dispatch_table.poll_events(&mc), 0);
  EXPECT_EQ(mc.mcState, MC_STATE_RESET);
  sio_bytes_waiting(static_cast<sio_port_t>(mc.handle), &waiting);
  EXPECT_EQ(waiting, 0);
}

// ---- scenarios: set-up, homing, events and the closed loop against the controller ----

// Read time-outs of the open port shortened, so that polls that time out take little real time.
void short_read_timeout(const mc_info_t& mc, std::uint32_t ms) {
  // The present time-outs are read first and only the constant part is replaced, so the other
  // settings of the port stay as they were opened. The ASSERT macros need a function that returns
  // void, and a failure in here leaves only this helper, not the test that called it.
  plat_comm_timeouts_t t{};
  ASSERT_TRUE(plat_comm_get_timeouts(static_cast<plat_comm_t>(mc.handle), &t));
  t.ReadTotalTimeoutConstant = ms;
  ASSERT_TRUE(plat_comm_set_timeouts(static_cast<plat_comm_t>(mc.handle), &t));
}

// The host's abort check asks to stop from its nth call on.
int g_abort_from = 0;
int g_abort_calls = 0;
// The counter is raised on every call, before the comparison, so it also shows how often the host
// was asked. With g_abort_from at 2 the first call returns 0 and every later one 1; with 0 it
// never aborts.
int abort_from_nth(void*) { return ++g_abort_calls >= g_abort_from && g_abort_from > 0; }

// The motion set-up of a host: the sample stage configuration (X, Y, Z) on the controller.
struct BrelSetup : ::testing::Test {
  ScopedVirtualTime virtual_time;
  BrelController ctl;
  TempDir dir;
  // These strings own the text that sys points into. Assigning a new value can move the buffer, so
  // the pointer in sys has to be set again after each change.
  std::string config;
  std::string device;
  sys_info_t sys{};
  MsgCapture msgs;

  void SetUp() override {
    // QS_SOURCE_DIR has to be set in the environment, because a std::string cannot be built from a
    // null pointer. The sample file is copied to a temporary directory so that a test may rewrite
    // it.
    config = dir.write("stage.cfg", read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) +
                                                    "/examples/stage.cfg"))
                 .string();
    device = ctl.path();
    BrelState s = ctl.state();
    // The stored name has to match the one in the configuration file: set-up compares them and
    // gives up with ERR_MC_CONFIG when they differ.
    s.configName = "bench_xy";
    s.configFirst = 1;
    s.configSecond = 0;
    s.fwMajor = 2;
    s.fwMinor = 3;
    ctl.set_state(s);
    // Pairs with dev_close_cntrl in TearDown, just as the text set below for calFilePath pairs
    // with sys_free_text.
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    sys.motionCtrlConfig = config.data();
    sys.motionCtrlDevice = device.data();
    sys.zAxisCal = 1.0f;
    ASSERT_EQ(sys_set_text(&sysInfo[0].calFilePath, "bench.cal"), NO_ERROR);
  }
  void TearDown() override {
    // A set-up that failed leaves this pointer null, so there is nothing to close. After a
    // successful one the port is closed first, because mc_close still needs the record that is
    // freed next.
    if (sys.motionCtrlInfo != nullptr) {
      mc_close(&sys, sys.motionCtrlInfo);
      u_free_fn(sys.motionCtrlInfo);
    }
    mc_reset_controller(nullptr, nullptr);
    sys_free_text(&sysInfo[0].calFilePath);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(ctl.violations(), std::vector<std::string>{});
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const BrelCommand& c : ctl.commands()) out.push_back(c.frame.substr(0, c.frame.size() - 2));
    return out;
  }
  // The port is free again: the library holds it no longer.
  bool port_free() const {
    sio_port_t port = SIO_CLOSED;
    // Opening the port is the test itself. It is closed again at once, so the probe does not hold
    // the port it has just found free.
    if (sio_open(device.c_str(), &port) != NO_ERROR) return false;
    sio_close(&port);
    return true;
  }
};

TEST_F(BrelSetup, TheControllerSeesTheSetUpCommandsOfTheFileInOrder) {
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  ASSERT_NE(sys.motionCtrlInfo, nullptr);
  // The first joystick enable goes before the firmware is known and is not checked; the second,
  // on firmware 2.3, is verified through the status of every axis.
  EXPECT_EQ(frames(), (std::vector<std::string>{"RE ", "JE 6 ", "RC ", "RR ", "JE 6 ", "RS ",
                                                "FD ", "PD ", "HS 0 ", "HS 1 ", "HS 2 ",
                                                "MM 0 0 ", "MM 1 0 ", "MM 2 0 "}));
  const mc_info_t* mc = sys.motionCtrlInfo;
  EXPECT_EQ(mc->fw_major, 2);
  EXPECT_EQ(mc->fw_minor, 3);
  // The character '?' has the value 63, or 0x3F: bits 0 to 5 set, one for each of the six axes,
  // although the file configures only three.
  EXPECT_EQ(mc->joystick_mask, '?');
  EXPECT_EQ(mc->axis[2].label, 'Z');
  EXPECT_TRUE(dev_is_device(mc->handle));
  EXPECT_FALSE(port_free());
  EXPECT_NE(msgs.text().find("Motion Controller Firmware version: major = 2\tminor = 3\n"),
            std::string::npos);
}

TEST_F(BrelSetup, OlderFirmwareEnablesTheJoystickUncheckedAndHomesEncoderAxes) {
  std::string text = read_file_bytes(config);
  // "HOME_TYPE " is ten characters long, so at + 10 is the first character of the value. Only that
  // one character is replaced, which keeps the length of the text and the rest of the file as they
  // were.
  for (auto at = text.find("HOME_TYPE "); at != std::string::npos;
       at = text.find("HOME_TYPE ", at + 1)) {
    text[at + 10] = '5';
  }
  config = dir.write("stage.cfg", text).string();
  sys.motionCtrlConfig = config.data();
  BrelState s = ctl.state();
  s.fwMinor = 2;
  s.homeState[1] = 1;  // Y kept its home; X and Z are homed by the controller
  ctl.set_state(s);
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  EXPECT_EQ(frames(), (std::vector<std::string>{"RE ", "JE 6 ", "RC ", "RR ", "JE 6 ", "FD ",
                                                "PD ", "HS 0 ", "HS 1 ", "HS 2 ", "MM 0 0 ",
                                                "MM 1 0 ", "MM 2 0 ",
                                                // the joystick off (always verified) around
                                                // each find home, and on again unverified
                                                "JD 0 ", "RS ", "FH 0 ", "JE 0 ",
                                                "JD 2 ", "RS ", "FH 2 ", "JE 2 "}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sys.motionCtrlInfo->axis[i].home_found, 1) << i;
}

// The first joystick enable is not checked, so the stuck axis is noticed only at the RS after the
// second one. The expected frames end there, and the failure has to release both the record and
// the port.
TEST_F(BrelSetup, AJoystickThatDoesNotTakeOverFailsTheSetUp) {
  BrelState s = ctl.state();
  s.joystickStuck[1] = true;
  ctl.set_state(s);
  EXPECT_EQ(mc_setup(&sys, 0), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  EXPECT_EQ(frames(), (std::vector<std::string>{"RE ", "JE 6 ", "RC ", "RR ", "JE 6 ", "RS "}));
  EXPECT_TRUE(port_free());
}

// The name arrives with the RC reply, so nothing after RC may be sent. The device count of 0 shows
// that the port was also taken off the list of devices.
TEST_F(BrelSetup, AStoredNameOtherThanTheFilesClosesThePort) {
  BrelState s = ctl.state();
  s.configName = "bench_yz";
  ctl.set_state(s);
  EXPECT_EQ(mc_setup(&sys, 0), ERR_MC_CONFIG);
  EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  EXPECT_EQ(frames(), (std::vector<std::string>{"RE ", "JE 6 ", "RC "}));
  EXPECT_NE(msgs.text().find("file name\n"), std::string::npos);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_TRUE(port_free());
}

TEST_F(BrelSetup, TheKillSwitchStopsTheSetUpAfterTheControllersError) {
  ctl.kill_switch();
  EXPECT_EQ(mc_setup(&sys, 0), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(frames(), std::vector<std::string>{"RE "});
  EXPECT_TRUE(port_free());
}

// Z home against its limit with the joystick and position reports on before it.
TEST_F(BrelZHome, LimitThenZhZeroGivesTheJoystickAndReportsBack) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 8), NO_ERROR);
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  // The recorded commands include the two enabling calls above. Their number is kept so that they
  // can be cut off the front, leaving only the frames of the Z home.
  const std::size_t before = ctl.commands().size();
  msgs.clear();
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 50500), NO_ERROR) << msgs.text();
  std::vector<std::string> f = frames();
  f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(before));
  // Joystick off (verified), reports off, relative mode, the move, three polls moving and the
  // fourth at the limit, the error, ZH; then reports and joystick back as they were.
  const std::vector<std::string> expected = {
      "JD 6 ", "RS ", "PD ", "MM 2 0 ", "MV 2 16777215", "RS ", "RS ", "RS ", "RS ", "RE ",
      "ZH 8317320", "PE ", "JE 6 ", "RS "};
  EXPECT_EQ(f, expected);
  EXPECT_EQ(mc.joystick_mask, '?');
  EXPECT_EQ(mc.pos_report_state, 1);
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  EXPECT_EQ(mc.axis[2].home_found, 1);
  EXPECT_EQ(mc.axis[2].moved, 0);
  BrelState s = ctl.state();
  // After ZH the controller takes the position sent with it, so its count equals the target and
  // not the place where the limit stopped the move.
  EXPECT_EQ(s.position[2], 8317320);
  EXPECT_TRUE(s.joystick[2]);
  EXPECT_TRUE(s.posReport);
  EXPECT_EQ(msgs.text().find("mc_z_home_brel"), std::string::npos) << msgs.text();
}

TEST_F(BrelZHome, AnAbortStopsZAndGivesTheStacksBack) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 8), NO_ERROR);
  // Fifty moving polls keep the move running well past the second abort check, so the abort and
  // not the end of the move decides the outcome.
  state([](BrelState& s) { s.movePolls = 50; });
  g_abort_from = 2;
  g_abort_calls = 0;
  u_host_hooks.abort_check = abort_from_nth;
  mc.axis[2].home_found = 0;
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_TALLSHIP_ABORTED);
  // The host is asked no further once it has aborted. Z is stopped once, no ZH is sent and the
  // axis stays unhomed, but joystick and reports must still come back.
  EXPECT_EQ(g_abort_calls, 2);
  BrelState s = ctl.state();
  EXPECT_EQ(s.stops[2], 1);
  EXPECT_EQ(s.zHomes, 0);
  EXPECT_EQ(mc.axis[2].home_found, 0);
  EXPECT_EQ(mc.axis[2].moved, 0);
  EXPECT_EQ(mc.joystick_mask, '?');
  EXPECT_TRUE(s.joystick[2]);
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  EXPECT_NE(msgs.text().find("mc_z_home_brel failed: ERR_TALLSHIP_ABORTED\n"), std::string::npos);
}

TEST_F(BrelZHome, EarlyStopIsOneFailureLineAndTheStopCommand) {
  state([](BrelState& s) { s.moveEndStatus[2] = 2; });
  msgs.clear();
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_EQ(count_of(msgs.text(), "mc_z_home_brel"), 1) << msgs.text();
  EXPECT_NE(msgs.text().find("mc_z_home_brel failed: ERR_MC_CANT_FIND_Z_HOME\n"),
            std::string::npos);
  // Stopped after the last poll, before the stacks give back what they saved.
  const std::vector<std::string> f = frames();
  // Position reports were off before the call, so restoring them sends PD and not PE. The joystick
  // was off as well, so no JE follows.
  EXPECT_EQ(std::vector<std::string>(f.end() - 2, f.end()),
            (std::vector<std::string>{"ST 2 ", "PD "}));
}

// The controller's emergency stop and reset lines met inside an exchange: with firmware 2.3
// the next operation is refused without a command; older firmware does not track the state.
TEST_F(Brel, StopAndResetLinesRefuseTheNextOperationOnFirmwareThatTracksThem) {
  struct {
    const char* name;
    std::uint16_t minor;
    bool estop;
    bool before_reply;
    err_code_t next;
  } cases[] = {
      {"estop ahead of an ACK", 3, true, false, ERR_MC_KILL_SWITCH},
      {"reset between ACK and reply", 3, false, true, ERR_MC_NEEDS_RESET},
      {"estop on firmware 2.2", 2, true, false, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state left by the case before would refuse the first command of this one, so it is
    // cleared for each round.
    mc.mcState = 0;
    mc.fw_minor = c.minor;
    const std::string own = c.estop ? BrelController::estop() : BrelController::reset_line();
    std::uint16_t v[8] = {};
    if (c.before_reply) {
      ctl.send_before_reply(own);
      ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 0, v), NO_ERROR);
    } else {
      ctl.send_ahead(own);
      ASSERT_EQ(mc_dispatch_table.set_accel(&mc, 0, 5), NO_ERROR);
    }
    // The state is recorded on firmware 2.2 as well. What differs is the next operation: there the
    // stop command goes out and adds one frame, while 2.3 refuses it and adds none.
    EXPECT_EQ(mc.mcState, c.estop ? MC_STATE_ESTOP : MC_STATE_RESET);
    const std::size_t n = ctl.frames();
    EXPECT_EQ(mc_dispatch_table.stop(&mc, 0), c.next);
    EXPECT_EQ(ctl.frames(), n + (c.next == NO_ERROR ? 1 : 0));
  }
  // A reset line read as an event: event 3 and its line.
  mc.mcState = 0;
  ctl.send_line(BrelController::reset_line());
  int event = -1;
  int key = -1;
  ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
  EXPECT_EQ(event, MC_EVENT_RESET);
  EXPECT_EQ(mc.mcState, MC_STATE_RESET);
  EXPECT_NE(msgs.text().find("mc_get_event_brel *mcState = MC_STATE_RESET\n"), std::string::npos);
}

TEST_F(Brel, PeriodicReportsWakeTheHostsDeviceWaitUntilReportsGoOff) {
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  // Opened through the motion layer, so that the port is registered as the motion device.
  ASSERT_EQ(mc_dispatch_table.close_comm(&sys, &mc), NO_ERROR);
  ASSERT_EQ(mc_open(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
  state([](BrelState& s) {
    s.reportPeriodNs = 1'000'000'000;
    s.position[0] = 20000;
  });
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(&mc), NO_ERROR);
  const std::int64_t enabled = plat_monotonic_ns();
  // Reports inside the first 3 s are read and dropped; the first one after counts.
  int event = MC_EVENT_NONE;
  int dropped = 0;
  // The 10 s limit ends the loop if no report is ever accepted. With one report a second, those at
  // 1 s and 2 s are dropped and the one at 3 s counts, hence the two drops expected below.
  while (event != MC_EVENT_POS_REPORT && plat_monotonic_ns() - enabled < 10'000'000'000) {
    dev_info_t fired{};
    ASSERT_EQ(dev_data_read(DEV_MOTION, &fired, 1), DEV_MOTION);
    EXPECT_EQ(fired.handle, static_cast<std::intptr_t>(mc.handle));
    int key = 0;
    ASSERT_EQ(mc_dispatch_table.get_event(&mc, &event, &key), NO_ERROR);
    if (event == MC_EVENT_NONE) ++dropped;
  }
  EXPECT_EQ(event, MC_EVENT_POS_REPORT);
  EXPECT_EQ(dropped, 2);
  EXPECT_GE(plat_monotonic_ns() - enabled, 3'000'000'000);
  EXPECT_FLOAT_EQ(mc.axis[0].reported_pos, 1.0f);

  ASSERT_EQ(mc_dispatch_table.disable_pos_report(&mc), NO_ERROR);
  // Reads what was already waiting when the reports went off. A line left in the input would
  // otherwise make the device read below return an event.
  mc_dispatch_table.poll_events(&mc);
  const int sent = ctl.state().reportsSent;
  u_sleep(3000);
  EXPECT_EQ(ctl.state().reportsSent, sent);
  dev_info_t fired{};
  EXPECT_EQ(dev_data_read(DEV_MOTION, &fired, 0), DEV_NO_EVENT);
  // The port was registered with the device list by mc_open, so it is given up before that list is
  // closed. TearDown resets the same record once more.
  mc_reset_controller(&sys, &mc);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
}

TEST_F(Brel, FindHomeOfAnEncoderAxisSetsItsUserZeroToUMinusP) {
  mc_axis_t& a = mc.axis[0];
  a.home_type = 5;
  a.mode = 1;
  a.user_zero = 0.25f;
  a.user_zero_set = 1;
  a.last_counts = 4000;
  // The controller has to agree with the cached 4000 counts, which are 0.2 at 20000 counts per
  // inch, because the position before homing enters the new user zero.
  state([](BrelState& s) { s.position[0] = 4000; });
  // u = 0.25; the position before homing reads 0.2 - 0.25, so p = -0.05 + u = 0.2: u - p.
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 0), NO_ERROR) << msgs.text();
  EXPECT_NEAR(a.user_zero, 0.05f, 1e-6);
  EXPECT_EQ(a.user_zero_set, 1);
  // Without a user zero it stays unset.
  mc.axis[1].home_type = 5;
  mc.axis[1].user_zero_set = 0;
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[1].user_zero_set, 0);
}

TEST_F(Brel, FindHomeWaitsForADelayedAnswerAcrossTimedOutPolls) {
  // Time-outs are real time: short, yet long enough for the acknowledgement of FH itself.
  short_read_timeout(mc, 200);
  state([](BrelState& s) { s.homeNs = 1'200'000'000; });
  const std::int64_t start = plat_monotonic_ns();
  mc.axis[0].home_found = 0;
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 0), NO_ERROR) << msgs.text();
  EXPECT_EQ(mc.axis[0].home_found, 1);
  // Each poll that timed out waited 500 ms: the answer came with the fourth.
  EXPECT_EQ(plat_monotonic_ns() - start, 2'000'000'000);
  EXPECT_EQ(ctl.state().stops[0], 0);
  // Polls that time out while homing is still under way are normal waiting, so they must leave no
  // message, and the axis must not be stopped.
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(BrelZHome, GroupHomingTakesZThroughZHomeAndKeepsTheStacksBalanced) {
  // The mask, the axis flag and the controller's own state all have to say that joystick 1 is on.
  // Otherwise the restored state could not be told from a wrong starting point.
  mc.joystick_mask = 0x02;
  mc.axis[1].joy_on = 1;
  state([](BrelState& s) { s.joystick[1] = true; });
  const std::uint16_t axes[] = {0, 2, 3};
  ASSERT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 3, 50500), NO_ERROR) << msgs.text();
  std::vector<std::string> homing;
  for (const std::string& f : frames()) {
    if (f.rfind("FH", 0) == 0 || f.rfind("ZH", 0) == 0 || f.rfind("MV", 0) == 0) {
      homing.push_back(f);
    }
  }
  // Axes 0 and 3 keep home type 1 and use FH, while Z, with type 5 and serial 50500, goes through
  // its limit move and ZH. The order is that of the list.
  EXPECT_EQ(homing, (std::vector<std::string>{"FH 0 ", "MV 2 16777215", "ZH 8317320", "FH 3 "}));
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  EXPECT_EQ(mc.joystick_mask, 0x02);
  // Not listed: find home leaves its joystick alone; Z home switches every joystick off and
  // gives it back.
  EXPECT_TRUE(ctl.state().joystick[1]);
  EXPECT_EQ(mc.axis[1].joy_on, 1);
  std::vector<std::string> joystick;
  for (const std::string& f : frames()) {
    if (f.rfind("J", 0) == 0) joystick.push_back(f);
  }
  // Switching off addresses all axes at once, but switching on names only axis 1, because the
  // saved mask held just that bit.
  EXPECT_EQ(joystick, (std::vector<std::string>{"JD 6 ", "JE 1 "}));
}

TEST_F(Brel, GroupHomingStopsAtAnAbortAfterTheFirstAxis) {
  // The find home of axis 0 asks once (its first poll answers); the check after it stops.
  g_abort_from = 2;
  g_abort_calls = 0;
  u_host_hooks.abort_check = abort_from_nth;
  const std::uint16_t axes[] = {0, 1, 4};
  // The abort comes back from the whole group call, so axes 1 and 4 are not started, and the
  // stacks must be empty in spite of the early return.
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 3, 0), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(sent("FH"), 1);
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
}

// An axis whose loop is closed by an amplifier on the CAN bus, with the DMI: Z on node 20.
struct BrelClosedLoop : BrelZHome {
  void SetUp() override {
    BrelZHome::SetUp();
    // The simulated bus is shared by all tests in the process, so it is emptied before the bridge,
    // the DMI and the amplifier are added.
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    sim_can::add_amplifier(20);
    mc.axis[2].can_closed_loop = 1;
    // This stage has none of these four axes, and the marker says so. Left at zero from the
    // initialiser, the fields would name axis 0.
    mc.a_upper_axis = mc.a_lower_axis = mc.b_upper_axis = mc.b_lower_axis = MC_AXIS_NOT_FOUND;
  }
  void TearDown() override {
    // The violations are read before the reset, which puts the bus back to its starting state. The
    // base tear-down runs last and checks the BREL controller.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    BrelZHome::TearDown();
  }
};

TEST_F(BrelClosedLoop, AFaultedAmplifierRefusesTheMoveAndTheZHome) {
  // The amplifier fault is looked up before the motion command, so both calls fail while the
  // controller's frame count stays at 0. Once the fault is cleared, the same move is accepted and
  // sends 0.1 * 32000 = 3200 counts.
  sim_can::amp_set_fault(20, true, false);
  EXPECT_EQ(mc_dispatch_table.move(&mc, 2, 0.1f), ERR_MC_CAN_AMPLIFIER_FAULT);
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CAN_AMPLIFIER_FAULT);
  std::uint8_t fault = 0;
  ASSERT_EQ(mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 2, &fault), NO_ERROR);
  EXPECT_EQ(fault, 1);
  EXPECT_EQ(ctl.frames(), 0u);
  EXPECT_NE(msgs.text().find("mc_move_brel() failed - ERR_MC_CAN_AMPLIFIER_FAULT\n"),
            std::string::npos);

  sim_can::amp_set_fault(20, false, false);
  ASSERT_EQ(mc_dispatch_table.move(&mc, 2, 0.1f), NO_ERROR);
  EXPECT_EQ(frames(), std::vector<std::string>{"MV 2 3200"});  // 32000 counts per inch
}

TEST_F(BrelClosedLoop, ZHomeMakesTheHomeValidAndHomeStateAsksTheDmi) {
  // The DMI starts out asking for a home, so the single clear counted below must have come from
  // the Z home.
  sim_can::dmi_set_home_required(true);
  mc.axis[2].home_found = 0;
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 50500), NO_ERROR) << msgs.text();
  EXPECT_EQ(mc.axis[2].ccl_home_ok, 1);
  EXPECT_EQ(sim_can::dmi_home_required_clears(), 1);

  // The controller says homed: confirmed while the DMI needs no home, refused once it does.
  state([](BrelState& s) { s.homeState[2] = 1; });
  std::uint16_t v = 9;
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 2, &v), NO_ERROR);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(mc.axis[2].home_found, 1);
  sim_can::dmi_set_home_required(true);
  // The controller still reports Z as homed, but the DMI's demand overrides it: the answer is 0,
  // and both home_found and ccl_home_ok are withdrawn.
  ASSERT_EQ(mc_dispatch_table.home_state(&mc, 2, &v), NO_ERROR);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(mc.axis[2].home_found, 0);
  EXPECT_EQ(mc.axis[2].ccl_home_ok, 0);
}

}  // namespace
