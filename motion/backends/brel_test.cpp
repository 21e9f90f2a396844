#include "motion/backends/brel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/serial_port.h"
#include "motion/backends/brel_link.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/brel_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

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
  u_host_hooks_t saved_hooks = u_host_hooks;

  void SetUp() override {
    mc.handle = SIO_CLOSED;
    sys.motionCtrlInfo = &mc;
    ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
    ASSERT_EQ(mc_dispatch_table.open_comm(&sys, ctl.path().c_str(), 0, 0), NO_ERROR);
    mc.fw_major = 2;
    mc.fw_minor = 3;
    mc.settle_ms = 7;
    mc.joystick_index = -1;
    mc.pos_report_index = -1;
    const char labels[] = {'X', 'Y', 'Z', 'P', 'R', 'T'};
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
    u_host_hooks = saved_hooks;
    u_free_fn(mc.joystick_stack);
    u_free_fn(mc.pos_report_stack);
    mc.joystick_stack = nullptr;
    mc.pos_report_stack = nullptr;
    mc_reset_controller(&sys, &mc);
    EXPECT_EQ(ctl.violations(), std::vector<std::string>{});
  }

  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const BrelCommand& c : ctl.commands()) out.push_back(c.frame.substr(0, c.frame.size() - 2));
    return out;
  }
  int sent(const std::string& code) const {
    int n = 0;
    for (const BrelCommand& c : ctl.commands()) n += c.code == code ? 1 : 0;
    return n;
  }
  void state(void (*change)(BrelState&)) {
    BrelState s = ctl.state();
    change(s);
    ctl.set_state(s);
  }
};

TEST_F(Brel, ArgumentsAreCheckedBeforeAnythingIsSentAndCachesFollowTheAck) {
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 32768), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_velocity(&mc, 0, 16384), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(mc_dispatch_table.set_ss_vel(&mc, 7, 10), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 7), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(ctl.frames(), 0u);
  EXPECT_NE(msgs.text().find("mc_set_accel_brel() failed - ERR_PARAM_OUT_OF_RANGE\n"),
            std::string::npos);

  mc.axis[4].active = 0;
  ASSERT_EQ(mc_dispatch_table.set_accel(&mc, 8, 32767), NO_ERROR);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].accel, 32767) << i;
  ASSERT_EQ(mc_dispatch_table.set_velocity(&mc, 8, 100), NO_ERROR);
  EXPECT_EQ(mc.axis[4].velocity, 0);
  EXPECT_EQ(mc.axis[3].velocity, 100);

  mc.axis[1].mode = 1;
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 1, 1), NO_ERROR);  // cached: nothing sent
  ASSERT_EQ(mc_dispatch_table.set_mode(&mc, 6, 1), NO_ERROR);
  EXPECT_EQ(frames(), (std::vector<std::string>{"AA 6 32767 ", "AR 6 100 ", "MM 6 1 "}));

  // A refused command changes no cache.
  ctl.inject(BrelFault::make(BrelFaultKind::Nak, 5));
  EXPECT_EQ(mc_dispatch_table.set_accel(&mc, 0, 5), ERR_MC_RECV_FAILED);
  EXPECT_EQ(mc.axis[0].accel, 32767);
}

TEST_F(Brel, StatusRetriesFiveTimesWithAFreshRequestAndPresets) {
  state([](BrelState& s) {
    for (int i = 0; i < 6; ++i) s.status[i] = static_cast<std::uint16_t>(10 + i);
    s.controllerStatus = 21;
  });
  ctl.inject(BrelFault::make(BrelFaultKind::BadChecksum, 4).on("RS").in_reply());
  std::uint16_t v[8] = {};
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 2, v), NO_ERROR);
  EXPECT_EQ(v[0], 12);
  EXPECT_EQ(count_of(msgs.text(), "mc_get_status_brel retry\n"), 4);
  EXPECT_EQ(sent("RS"), 5);
  for (const std::string& f : frames()) EXPECT_EQ(f, "RS ");

  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 9, v), NO_ERROR);
  EXPECT_EQ(v[0], 21);
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 8, v), NO_ERROR);
  EXPECT_EQ(v[5], 15);
  EXPECT_EQ(v[6], 4);
  EXPECT_EQ(v[7], 4);
  mc.axis[3].active = 0;
  const int before = sent("RS");
  ASSERT_EQ(mc_dispatch_table.get_axis_status(&mc, 3, v), NO_ERROR);
  EXPECT_EQ(v[0], 254);
  EXPECT_EQ(sent("RS"), before);

  ctl.inject(BrelFault::make(BrelFaultKind::Silence, 5).on("RS").in_reply());
  msgs.clear();
  EXPECT_EQ(mc_dispatch_table.get_axis_status(&mc, 1, v), ERR_MC_CANT_GET_STATUS);
  EXPECT_EQ(v[0], 255);

  // A reply short of numbers keeps the preset; errors read 0.
  ctl.inject(BrelFault::fewer_numbers(2).on("RS"));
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
  EXPECT_EQ(mc_dispatch_table.get_ipos(&mc, 1, c), ERR_MC_NO_HOME);
  EXPECT_EQ(c[0], MC_NO_POSITION);
  state([](BrelState& s) { s.position[0] = -5; s.position[5] = 77; });
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 8, c), NO_ERROR);
  EXPECT_EQ(c[0], -5);
  EXPECT_EQ(c[5], 77);
  EXPECT_EQ(c[6], MC_NO_POSITION);
  ctl.inject(BrelFault::fewer_numbers(3).on("RP"));
  ASSERT_EQ(mc_dispatch_table.get_ipos(&mc, 8, c), NO_ERROR);
  EXPECT_EQ(c[5], MC_NO_POSITION);
}

TEST_F(Brel, JoystickIsVerifiedThroughStatus) {
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.axis[1].joy_on, 1);
  EXPECT_EQ(mc.joystick_mask, 2);
  const std::size_t n = ctl.frames();
  ASSERT_EQ(mc_dispatch_table.enable_joy(&mc, 1), NO_ERROR);  // already on: nothing sent
  EXPECT_EQ(ctl.frames(), n);
  state([](BrelState& s) { s.joystickStuck[3] = true; });
  EXPECT_EQ(mc_dispatch_table.enable_joy(&mc, 8), ERR_MC_JOYSTICK_ENABLE);
  EXPECT_EQ(mc.axis[0].joy_on, 0);
  ASSERT_EQ(mc_dispatch_table.disable_joy(&mc, 1), NO_ERROR);
  EXPECT_EQ(mc.joystick_mask, 0);
}

TEST_F(Brel, FindHomeOutcomes) {
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, 0), NO_ERROR);
  EXPECT_EQ(mc.axis[0].home_found, 1);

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

  // Abort at the third poll: stopped, 308.
  state([](BrelState& s) { s.fhReplyAxis[3] = -1; });
  ctl.inject(BrelFault::make(BrelFaultKind::Silence).on("FH").in_reply());
  static int polls = 0;
  polls = 0;
  u_host_hooks.abort_check = [](void*) { return ++polls >= 3 ? 1 : 0; };
  // The poll limit counts receive time-outs, which are real time: shortened so a hundred of
  // them take seconds, not minutes, yet long enough for the controller's acknowledgement of
  // the FH command itself on a busy machine.
  plat_comm_timeouts_t t{};
  ASSERT_TRUE(plat_comm_get_timeouts(static_cast<plat_comm_t>(mc.handle), &t));
  t.ReadTotalTimeoutConstant = 50;
  ASSERT_TRUE(plat_comm_set_timeouts(static_cast<plat_comm_t>(mc.handle), &t));
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 2), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(ctl.state().stops[2], 1);
  EXPECT_EQ(polls, 3);

  // Silence to poll 100: stopped, 260.
  u_host_hooks = saved_hooks;
  ctl.inject(BrelFault::make(BrelFaultKind::Silence).on("FH").in_reply());
  EXPECT_EQ(mc_dispatch_table.find_home(&mc, 2), ERR_MC_CANT_FIND_HOME);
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
  void SetUp() override {
    Brel::SetUp();
    mc_axis_t& z = mc.axis[2];
    z.home_type = 5;
    z.steps = 400;
    z.pitch = 10.0f;
    z.microsteps = 8;
    z.mode = 1;
    state([](BrelState& s) {
      s.movePolls = 3;
      s.moveEndStatus[2] = 3;
      s.moveEndError[2] = 18;
    });
  }
};

TEST_F(BrelZHome, LimitThenZhAtTheComputedTarget) {
  mc.axis[2].home_found = 0;
  ASSERT_EQ(mc_dispatch_table.z_home(&mc, 50500), NO_ERROR);
  BrelState s = ctl.state();
  EXPECT_EQ(s.zHomes, 1);
  EXPECT_EQ(s.zHomeTarget, 8317320);
  EXPECT_EQ(mc.axis[2].home_found, 1);
  EXPECT_EQ(mc.axis[2].moved, 0);
  EXPECT_EQ(mc.axis[2].mode, 0);
  EXPECT_EQ(mc.joystick_index, -1);
  EXPECT_EQ(mc.pos_report_index, -1);
  std::vector<std::string> f = frames();
  EXPECT_NE(std::find(f.begin(), f.end(), "MV 2 16777215"), f.end());
}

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

TEST_F(BrelZHome, FailuresStopTheAxisAndRestoreTheStacks) {
  // Stopped short of the limit.
  state([](BrelState& s) { s.moveEndStatus[2] = 2; });
  msgs.clear();
  EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_CANT_FIND_Z_HOME);
  EXPECT_EQ(ctl.state().stops[2], 1);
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
  for (float travel : {3.0e38f, std::numeric_limits<float>::infinity(), 1.0e7f}) {
    mc.axis[2].home_limit_pos = travel;
    EXPECT_EQ(mc_dispatch_table.z_home(&mc, 50500), ERR_MC_INVALID_CONFIG) << travel;
  }
  EXPECT_EQ(ctl.frames(), 0u);
}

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
  const std::int32_t counts[6] = {20000, 0xFFFFFFF, 0, 0, 0, 0};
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
  const std::size_t n = ctl.frames();
  EXPECT_EQ(mc_dispatch_table.stop(&mc, 0), ERR_MC_KILL_SWITCH);
  EXPECT_EQ(ctl.frames(), n);
}

// Replies the library must not trust: a name too long for the caller, numbers missing, labels
// that would split the frame.
TEST_F(Brel, RepliesAndLabelsThatDoNotFitAreRefused) {
  char name[16] = {};
  std::int16_t a = 0;
  std::int16_t b = 0;
  state([](BrelState& s) { s.configName = "ABCDEFGHIJKLMNOP"; });  // 16 characters
  EXPECT_EQ(mc_dispatch_table.get_config(&mc, name, &a, &b), ERR_MC_RECV_FAILED);
  state([](BrelState& s) { s.configName = "ABCDEFGHIJKLMNO"; });
  ASSERT_EQ(mc_dispatch_table.get_config(&mc, name, &a, &b), NO_ERROR);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");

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
  ASSERT_EQ(mc_dispatch_table.fkey_label(&mc, "Go"), NO_ERROR);
  EXPECT_EQ(ctl.state().keyLabel, "  Go");
}

TEST_F(Brel, MovesKeepCountsAndRefuseUnderJoystick) {
  mc.axis[0].mode = 1;
  ASSERT_EQ(mc_dispatch_table.move(&mc, 0, 0.5f), NO_ERROR);
  EXPECT_EQ(mc.axis[0].last_counts, 10000);
  EXPECT_EQ(mc.axis[0].moved, 1);
  EXPECT_EQ(frames().back(), "MV 0 10000");
  mc.axis[1].joy_on = 1;
  EXPECT_EQ(mc_dispatch_table.move(&mc, 1, 0.5f), ERR_MC_MISC);
  EXPECT_NE(msgs.text().find("mc_move_brel failed: joy_on\n"), std::string::npos);
}

TEST_F(Brel, HomeStatePerAxisAndAReplyForAnotherAxis) {
  state([](BrelState& s) { s.homeState[1] = 1; s.homeState[2] = 0; });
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
  for (int i = 0; i < 100 && waiting == 0; ++i) {
    sio_bytes_waiting(static_cast<sio_port_t>(mc.handle), &waiting);
    if (waiting == 0) u_sleep(10);
  }
  EXPECT_NE(mc_dispatch_table.poll_events(&mc), 0);
  EXPECT_EQ(mc.mcState, MC_STATE_RESET);
  sio_bytes_waiting(static_cast<sio_port_t>(mc.handle), &waiting);
  EXPECT_EQ(waiting, 0);
}

}  // namespace
