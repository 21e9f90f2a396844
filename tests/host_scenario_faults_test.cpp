// Faults across the system as a host meets them: a board that goes silent in the middle of a
// power-on, a calibration file edited between two power-ons, the host's abort during a homing
// wait and during the PIFOC cook, and a second system driven from another thread at the same
// time. Each ends in its error with the instrument left as it should be, never in a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_power.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/can/sleep_mode.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/pifoc.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_profiles.h"
#include "sim/serial/brel_controller.h"
#include "sim/serial/jw_board.h"
#include "tests/host_scenario.h"

namespace {

using host_scenario::give_board_the_records_identity;
using host_scenario::Workstation;

const char k_lorr_cal[] =
    "lorr 98 12 12345\nVersion matrox 3 lorr\nInstrComm COM1\nCamera Type xc7500\n"
    "Light hene 0.6328\nLLC Target 150\n";

// The host's abort check answers "abort" from its nth call on (0: never).
std::atomic<int> g_abort_from{0};
std::atomic<int> g_abort_calls{0};
int abort_from_nth(void*) {
  const int n = ++g_abort_calls;
  return g_abort_from > 0 && n >= g_abort_from ? 1 : 0;
}
struct AbortHook {
  u_host_hooks_t saved = u_host_hooks;
  explicit AbortHook(int from) {
    g_abort_from = from;
    g_abort_calls = 0;
    u_host_hooks.abort_check = abort_from_nth;
  }
  ~AbortHook() {
    u_host_hooks = saved;
    g_abort_from = 0;
  }
};

// A LORR workstation with its board on COM1 and a PMI ramp, acquisition started.
struct LorrWorkstation {
  Workstation ws;
  JwBoard board{JwPersonality::LORR};
  std::string cal;
  sys_info_t* si = ws.si;
  explicit LorrWorkstation(const std::string& more = "") {
    ws.start();
    board.peer().link_as(ws.dir.path(), "COM1");
    ws.write_pmi_ramp(12345);
    cal = ws.write_calibration(k_lorr_cal + more);
    ws.start_acquisition(cal);
    give_board_the_records_identity(board, si, 14);
  }
};

TEST(HostScenarioFaults, ABoardSilentInTheMiddleOfAPowerOnFailsItAndTheNextPowerOnSucceeds) {
  LorrWorkstation w;
  sys_info_t* si = w.si;
  // The board stops answering its software-version read, after the identity.
  w.board.inject(JwFault::silence(JwFault::FOREVER).on(28));
  MsgCapture msgs;
  const auto real_start = std::chrono::steady_clock::now();
  const std::int64_t t0 = w.ws.now_ms();
  EXPECT_EQ(inst_on(si, false), ERR_JW_RECV_TIMEOUT);
  EXPECT_EQ(msgs.take(),
            "ur_readJW: timed out on first byte, respType=2\n"
            "ur_writeJW failed: cmd=JW2_SW_VERSION_CMD\nlorr_inst_on: ERR_JW_RECV_TIMEOUT\n");
  EXPECT_EQ(si->instrOn, 0);
  // The serial read's first-byte time-out runs on the real clock, not the platform clock: the
  // silent board costs the host its 10 s, and no virtual time.
  EXPECT_EQ(w.ws.now_ms() - t0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));

  // The board talks again: the host powers on once more.
  w.board.clear_faults();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  EXPECT_EQ(si->instrOn, 1);
  ASSERT_EQ(inst_off(si), NO_ERROR);
  EXPECT_EQ(w.board.violations(), std::vector<std::string>{});
  w.ws.finish();
}

TEST(HostScenarioFaults, ACalibrationFileEditedBetweenTwoPowerOnsIsCheckedAgainstTheBoard) {
  LorrWorkstation w;
  sys_info_t* si = w.si;
  MsgCapture msgs;
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  ASSERT_EQ(inst_off(si), NO_ERROR);
  msgs.take();

  // The file now names another serial number; the host reads it again and powers on.
  w.ws.write_calibration(std::string(k_lorr_cal).replace(11, 5, "12346"));
  ASSERT_EQ(sb_readCal(0, w.cal.c_str()), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.take(), "Reading system calibration file: \"" + w.cal + "\"\n");
  EXPECT_EQ(si->serialNumber, 12346);
  EXPECT_EQ(inst_on(si, false), ERR_SB_INST_CONFIG);
  EXPECT_EQ(msgs.take(),
            "System serial number mismatch\nCal file says 12346, instrument EEPROM says 12345\n"
            "lorr_inst_on: ERR_SB_INST_CONFIG\n");
  EXPECT_EQ(si->instrOn, 0);

  // Mended again, the power-on goes through.
  w.ws.write_calibration(k_lorr_cal);
  ASSERT_EQ(sb_readCal(0, w.cal.c_str()), NO_ERROR);
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  ASSERT_EQ(inst_off(si), NO_ERROR);
  EXPECT_EQ(w.board.violations(), std::vector<std::string>{});
  w.ws.finish();
}

// The stage of the examples on a simulated BREL controller whose find-home answers come late
// on the platform clock.
struct BrelHomingStage {
  BrelController ctl;
  std::string config;
  explicit BrelHomingStage(Workstation& ws) {
    config = ws.dir
                 .write("stage.cfg", read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) +
                                                     "/examples/stage.cfg"))
                 .string();
    BrelState s = ctl.state();
    s.configName = "bench_xy";
    s.configFirst = 1;
    s.configSecond = 0;
    s.fwMajor = 2;
    s.fwMinor = 3;
    ctl.set_state(s);
  }
  std::string statement() const { return "MotionCtrl " + config + " " + ctl.path() + "\n"; }
};

// X's home search takes a minute on the controller; the host aborts at its first check, after
// the first poll for the answer: the axis is stopped, not homed, its joystick given back.
TEST(HostScenarioFaults, AnAbortDuringAHomingWaitStopsTheAxis) {
  Workstation ws;
  ws.start();
  BrelHomingStage stage(ws);
  const std::string cal = ws.write_calibration(k_lorr_cal + stage.statement());
  ws.start_acquisition(cal);
  sys_info_t* si = ws.si;
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(si, 0), NO_ERROR) << msgs.text();
  mc_info_t* mc = si->motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  msgs.take();
  BrelState s = stage.ctl.state();
  s.homeNs = 60'000'000'000;
  stage.ctl.set_state(s);
  mc->axis[0].home_found = 0;
  const std::size_t before = stage.ctl.commands().size();
  const std::int64_t t0 = ws.now_ms();
  const auto real_start = std::chrono::steady_clock::now();
  {
    AbortHook abort(1);
    EXPECT_EQ(mc_home_stage(mc), ERR_TALLSHIP_ABORTED);
  }
  EXPECT_EQ(msgs.take(), "mc_find_home_brel() failed - ERR_TALLSHIP_ABORTED\n");
  EXPECT_LE(ws.now_ms() - t0, 1000);
  // Each poll for the answer is a serial read that waits out its time-out on the real clock.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
  EXPECT_EQ(mc->axis[0].home_found, 0);
  std::vector<std::string> frames;
  const std::vector<BrelCommand> all = stage.ctl.commands();
  for (std::size_t i = before; i < all.size(); ++i) {
    frames.push_back(all[i].frame.substr(0, all[i].frame.size() - 2));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"JD 0 ", "RS ", "JD 1 ", "RS ", "PD ", "FH 0 ",
                                              "ST 0 ", "PD ", "JE 6 ", "RS "}));
  ws.close_motion();
  EXPECT_EQ(stage.ctl.violations(), std::vector<std::string>{});
  ws.finish();
}

// A second system, a HESK instrument on COM2, powered on, lit, run and powered off from a thread
// of the host's while the first system does the same on the host's own thread.
TEST(HostScenarioFaults, ASecondSystemDrivenFromAnotherThreadAtTheSameTime) {
  LorrWorkstation w;
  JwBoard hesk(JwPersonality::HESK);
  hesk.peer().link_as(w.ws.dir.path(), "COM2");
  sys_info_t* second = &sysInfo[1];
  sb_set_defaults(second);
  const std::string cal1 = w.ws.dir
                               .write("lab.1",
                                      "hesk 98 12 12345\nVersion matrox 3 hesk\nInstrComm COM2\n"
                                      "Camera Type xc7500\nLight hene 0.6328\nLLC Target 150\n")
                               .string();
  MsgCapture msgs;
  ASSERT_EQ(sb_readCal(1, cal1.c_str()), NO_ERROR) << msgs.text();
  second->sysReady = 1;
  give_board_the_records_identity(hesk, second, 14);
  msgs.take();

  auto drive = [](sys_info_t* sip) -> int {
    if (err_code_t err = inst_on(sip, false); err != NO_ERROR) return 1000 + err;
    for (int level : {100, 200, 300}) {
      if (err_code_t err = ac_set_llc_and_wait(sip, level); err != NO_ERROR) return 2000 + err;
      if (err_code_t err = inst_check_power(sip, false, false, false); err != NO_ERROR)
        return 3000 + err;
    }
    if (err_code_t err = inst_off(sip); err != NO_ERROR) return 4000 + err;
    return 0;
  };
  plat_thread_t worker = plat_thread_start_code([&] { return drive(second); });
  ASSERT_NE(worker, nullptr);
  const int mine = drive(w.si);
  ASSERT_TRUE(plat_thread_join(worker, PLAT_WAIT_FOREVER));
  int theirs = -1;
  EXPECT_TRUE(plat_thread_exit_code(worker, &theirs));
  plat_thread_close(worker);
  EXPECT_EQ(mine, 0) << msgs.text();
  EXPECT_EQ(theirs, 0) << msgs.text();
  EXPECT_EQ(w.si->instrOn, 0);
  EXPECT_EQ(second->instrOn, 0);
  // Each board saw only its own system's traffic, whole.
  EXPECT_EQ(w.board.violations(), std::vector<std::string>{});
  EXPECT_EQ(hesk.violations(), std::vector<std::string>{});
  EXPECT_GT(w.board.calls().size(), 10u);
  EXPECT_GT(hesk.calls().size(), 10u);
  const std::string text = msgs.take();
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  {
    MsgCapture quiet;
    if (second->jwLink.port != SIO_CLOSED) ur_closeJW(&second->jwLink);
    for (int i = 0; i < second->nRamps; ++i) u_free_fn(second->ramps[i].samples);
    u_free_fn(second->ramps);
    second->ramps = nullptr;
    second->nRamps = 0;
    sys_release_for_test(second);
  }
  w.ws.finish();
}

// The host's progress callback of a long PIFOC run: the seconds it was told were left.
void note_progress(void* user, int seconds_left) {
  static_cast<std::vector<int>*>(user)->push_back(seconds_left);
}

// The power-on's own cook has no progress callback and runs to its end; a cook the host starts
// with a callback asks the host's abort before its later waits and stops there, the PIFOC back
// at its working level and the cook not marked done.
TEST(HostScenarioFaults, AnAbortDuringAPifocCookStopsItAtItsWorkingLevel) {
  Workstation ws;
  ws.start();
  JwBoard board(JwPersonality::BRANT);
  board.peer().link_as(ws.dir.path(), "COM1");
  ws.write_swli_ramp(7);
  sys_info_t* si = ws.si;
  const std::string cal = ws.write_calibration(
      "olvexbr 98 12 12345\nVersion matrox 3 brant\nPifoc 7\nInstrComm COM1\n"
      "Camera Type xc7500\nLight hene 0.6328\n");
  ws.start_acquisition(cal);
  give_board_the_records_identity(board, si, 14);
  MsgCapture msgs;
  {
    AbortHook abort(1);  // asked at once by anything that asks
    ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  }
  ASSERT_NE(si->pifoc, nullptr);
  EXPECT_EQ(si->pifoc->cooked, 1);
  msgs.take();

  si->pifoc->cooked = 0;
  std::vector<int> progress;
  const std::size_t levels_before = board.state().pifocLevels.size();
  const std::int64_t t0 = ws.now_ms();
  {
    AbortHook abort(1);
    EXPECT_EQ(brant_pifoc_cook(si, note_progress, &progress), ERR_TALLSHIP_ABORTED);
  }
  // The high level's fourth second asks first: three seconds of the twelve went.
  EXPECT_EQ(progress, (std::vector<int>{12, 12, 11, 10, 9}));
  EXPECT_LT(ws.now_ms() - t0, 4000);
  EXPECT_EQ(si->pifoc->cooked, 0);
  const std::vector<std::uint16_t> levels = board.state().pifocLevels;
  ASSERT_GT(levels.size(), levels_before);
  EXPECT_EQ(levels.back(), si->pifoc->curLevel);
  EXPECT_EQ(msgs.take(), "");
  ASSERT_EQ(inst_off(si), NO_ERROR);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  ws.finish();
}

// A CAN bridge found, connected and listing its nodes that then stops answering: every SDO
// transfer after the first few times out. The power-on ends in the bridge's error, the
// instrument is left off with the bridge's device given back, and nothing waits for ever.
TEST(HostScenarioFaults, ACanBridgeSilentInTheMiddleOfAPowerOnFailsIt) {
  const auto real_start = std::chrono::steady_clock::now();
  Workstation ws;
  ws.start();
  sim_can::bring_up(sim_can::profile_of(sim_can::family::led));
  sim_can::set_restart_ms(2000);
  ws.write_swli_ramp(7, CAN_RAMP_SAMPLES);
  sys_info_t* si = ws.si;
  const std::string cal = ws.write_calibration(
      "hx4100 21 10 5555\nVersion gige 4 can\nCamera Type pia640\nPifoc 7\n"
      "MacAddress 00 50 C2 4E 21 07\nLLC Target 150\n");
  ws.start_acquisition(cal);
  ASSERT_EQ(si->sysReady, 1);
  constexpr int kForever = 1'000'000;
  sim_can::fail_next(sim_can::call::sdo_read, CAN_RESULT_TIMEOUT, kForever, 10);
  sim_can::fail_next(sim_can::call::sdo_write, CAN_RESULT_TIMEOUT, kForever, 3);
  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  EXPECT_EQ(inst_on(si, false), ERR_CAN_TIMEOUT);
  EXPECT_LT(ws.now_ms() - t0, 20000);
  // The first write the silent bridge leaves unanswered is the LED's current limit.
  EXPECT_EQ(
      std::regex_replace(msgs.take(), std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"), "$1"),
      "Found CAN bridge\nMAC address: 00 50 C2 4E 21 07\nIP  address: 192.168.10.31\n"
      "Bridge firmware version: major = 7, minor = 6\nDLL version: major = 1, minor = 0\n"
      "Instrument CAN node status:\n  Ramper           : Yes  \n  LED              : Yes  \n"
      "  Dual Brush Motor : Yes\n  Triple PZT       : No\n"
      "can_sdo_write2 called by can_write_llc_avgcurlmt: err=ERR_CAN_TIMEOUT\n"
      "can_set_llc_range failed: ERR_CAN_TIMEOUT\ncan_inst_on: ERR_CAN_TIMEOUT\n");
  EXPECT_EQ(si->instrOn, 0);
  EXPECT_FALSE(dev_is_device(CAN_DEV_HANDLE));
  // A failed power-on stops the gain control and reports; it does not disconnect the bridge
  // (the next power-on connects again).
  EXPECT_TRUE(sim_can::connected());
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});

  // The bridge restarted and answering again: the next power-on succeeds.
  sim_can::reset();
  sim_can::bring_up(sim_can::profile_of(sim_can::family::led));
  t0 = ws.now_ms();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  EXPECT_EQ(ws.now_ms() - t0, 0);
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_TRUE(dev_is_device(CAN_DEV_HANDLE));
  msgs.take();
  ASSERT_EQ(inst_off(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(si->instrOn, 0);
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  sleep_mode_stop_thread();
  EXPECT_EQ(can_agc_close(), NO_ERROR);
  ws.finish();
  sim_can::reset();
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - real_start)
                           .count();
  EXPECT_LT(real_ms, 30000);
}

}  // namespace
