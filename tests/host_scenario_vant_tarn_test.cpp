// Host scenarios of the VANT and Tarn families: a workstation reads its calibration file,
// starts acquisition, powers the instrument on through the dispatcher, checks its supplies,
// sets a light level and waits for it, loads and runs a ramp, grabs and copies frames, sets up
// the motion controller its calibration names, homes and moves the stage, powers off and
// closes. The VANT system has its temperature controller, its materials file and the KVT laser
// of its board; the Tarn system its register board.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "acquisition/fg_facade.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "instrument/board/light_level.h"
#include "instrument/board/power_hesk_vant_tarn.h"
#include "instrument/board/power_hesk_vant_tarn_testing.h"
#include "instrument/board/tarn.h"
#include "instrument/board/tarn_testing.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/pifoc_testing.h"
#include "instrument/ramps/ramp_slots.h"
#include "motion/backends/pmac.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"
#include "sim/rtio/tarn_board.h"
#include "sim/serial/brel_controller.h"
#include "sim/serial/jw_board.h"
#include "sim/serial/temp_controller.h"
#include "tests/host_scenario.h"

namespace {

using host_scenario::expect_virtual_waits;
using host_scenario::give_board_the_records_identity;
using host_scenario::grab_and_copy;
using host_scenario::home_move_and_read;
using host_scenario::Image;
using host_scenario::Workstation;

std::string source_file(const char* name) {
  return read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) + "/examples/" + name);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The calendar text of now as the power lines print it (the tests run in UTC).
std::string calendar_now() {
  const std::time_t now = static_cast<std::time_t>(u_time_now(nullptr));
  char text[32];
  std::tm tm{};
  gmtime_r(&now, &tm);
  asctime_r(&tm, text);
  return text;
}

// The sample stage of the examples on a simulated BREL controller that knows its name.
struct BrelStage {
  BrelController ctl;
  std::string config;
  explicit BrelStage(Workstation& ws) {
    config = ws.dir.write("stage.cfg", source_file("stage.cfg")).string();
    BrelState s = ctl.state();
    s.configName = "bench_xy";
    s.configFirst = 1;
    s.configSecond = 0;
    s.fwMajor = 2;
    s.fwMinor = 3;
    s.moveNs = 300'000'000;
    ctl.set_state(s);
  }
  std::string statement() const { return "MotionCtrl " + config + " " + ctl.path() + "\n"; }
};

// The sample stage of the examples on a simulated PMAC board running its motion program with
// X, Y and Z homed.
struct PmacStage {
  std::string config;
  explicit PmacStage(Workstation& ws) {
    config = ws.dir.write("stage.cfg", source_file("stage.cfg")).string();
    sim_pmac::reset();
    plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
    mc_pmac_reset_state_for_test();
    sim_pmac::add_board(0, 2, 4);
    sim_pmac::set_config(0, "bench_xy", 1, 0);
    sim_pmac::run_program(0);
    for (int motor = 1; motor <= 3; ++motor) {
      EXPECT_TRUE(sim_pmac::set_long(0, 'M', 100 * motor + 45, 1));
      sim_pmac::motor_move_ns(0, motor, 400'000'000LL * motor);
    }
  }
  ~PmacStage() {
    plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
    sim_pmac::reset();
  }
  std::string statement() const { return "MotionCtrl " + config + " PMAC0\n"; }
};

TEST(VantHostScenario, FromTheCalibrationFileToTheClose) {
  const auto real_start = std::chrono::steady_clock::now();
  // The materials format is built once per process, before the counting starts.
  ASSERT_EQ(vant_build_matls_format(), NO_ERROR);
  vant_reset_was_on_for_tests();
  brant_pifoc_reset_for_tests();
  Workstation ws;
  ws.start();
  const std::int64_t virtual_start = ws.now_ms();
  JwBoard board(JwPersonality::VANT);
  board.peer().link_as(ws.dir.path(), "COM1");
  TempController controller;
  controller.peer().link_as(ws.dir.path(), "COM4");
  BrelStage stage(ws);
  ws.dir.write("VantMaterials.txt", source_file("VantMaterials.txt"));
  ws.write_swli_ramp(7);
  sys_info_t* si = ws.si;
  const std::string cal = ws.write_calibration(
      "vant 98 12 12345\nVersion matrox 3 vant\nPifoc 7\nNomMag 1.0\nSysMag 1.0\n"
      "InvertData 0\nTempSensor Euro2216e COM4\nVANTLog VantLog.txt\nInstrComm COM1\n"
      "Camera Type xc7500\nLight hene 0.6328\nLLC Target 150\n" +
      stage.statement());
  const std::string acq = ws.start_acquisition(cal);
  EXPECT_EQ(acq.find("Reading system calibration file: \"" + cal + "\"\n"), 0u) << acq;
  ASSERT_EQ(si->sysReady, 1);
  ASSERT_EQ(si->instrBdType, BD_VANT);
  ASSERT_NE(si->vantInfo, nullptr);
  give_board_the_records_identity(board, si, 14);

  // Power-on through the dispatcher: the ramp table, the materials, the power-on line.
  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  EXPECT_LT(ws.now_ms() - t0, 20000);
  const std::string log = (ws.dir.path() / "VantLog.txt").string();
  const std::string on_line = "VANT Instrument on " + calendar_now();
  EXPECT_EQ(msgs.take(),
            replace_all("Ramp directory: @\nCannot access ramp config file \"@/rampcfg.txt\"\n"
                        "Checking all files in ramp directory\nLoaded ramp file \"d20s81c25.b7\"\n"
                        "Ramp data sets:\n    1 Total\n    1 Loaded\n    0 Derived\n    1 SWLI\n"
                        "    0 BTW\n    0 PMI\n",
                        "@", ws.ramps.path().string()) +
                "Cannot open pifoc info file " + (ws.dir.path() / "ramps" / "pifoc.7").string() +
                "\nReading VANT materials file \"" +
                (ws.dir.path() / "VantMaterials.txt").string() + "\"\n" + on_line +
                "VANT Log File: " + log + "\n");
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_EQ(read_file_bytes(log), "# " + on_line);
  EXPECT_EQ(board.state().kvtResets, 1);
  // The temperature controller was configured on its own port.
  EXPECT_EQ(controller.param("IM"), "0000.");
  EXPECT_EQ(controller.param("QD"), "0002.");
  EXPECT_EQ(inst_check_power(si, false, false, false), NO_ERROR);
  EXPECT_EQ(msgs.take(), "");
  // The host's laser check: locked, no measurement error.
  EXPECT_EQ(vant_check_kvt_laser(si), NO_ERROR);
  EXPECT_EQ(msgs.take(), "");

  // The light: set and waited for on the platform clock.
  t0 = ws.now_ms();
  ASSERT_EQ(ac_set_llc_and_wait(si, 100), NO_ERROR) << msgs.text();
  EXPECT_LE(ws.now_ms() - t0, 1000);
  int level = -1;
  ASSERT_EQ(ac_get_llc(si, &level), NO_ERROR);
  EXPECT_EQ(level, 100);

  // The ramp the power-on found: loaded into a slot, started and waited for.
  ASSERT_GE(si->nRamps, 1);
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR) << msgs.text();
  ASSERT_EQ(rr_ramp_start_index(si, 0), NO_ERROR) << msgs.text();
  t0 = ws.now_ms();
  ASSERT_EQ(rr_wait_ramp_idle(si, 5), NO_ERROR) << msgs.text();
  EXPECT_LE(ws.now_ms() - t0, 1000);
  EXPECT_EQ(board.state().rampStarts, 1);
  EXPECT_EQ(msgs.take(), "");

  grab_and_copy(si, msgs);
  home_move_and_read(ws, msgs, stage.config);

  // Power-off: the light down, both ports closed, the VANT record released.
  ASSERT_EQ(inst_off(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.take(),
            "VANT Instrument off at " + std::to_string(u_time_now(nullptr)) + " " + calendar_now());
  EXPECT_EQ(si->instrOn, 0);
  EXPECT_EQ(si->tempSensorHandle, SIO_CLOSED);
  EXPECT_EQ(si->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(controller.violations(), std::vector<std::string>{});
  EXPECT_EQ(stage.ctl.violations(), std::vector<std::string>{});
  const std::int64_t virtual_ms = ws.now_ms() - virtual_start;
  ws.finish();
  vant_reset_was_on_for_tests();
  brant_pifoc_reset_for_tests();
  expect_virtual_waits(virtual_ms, real_start);
}

TEST(TarnHostScenario, FromTheCalibrationFileToTheClose) {
  const auto real_start = std::chrono::steady_clock::now();
  tarn_reset_for_tests();
  Workstation ws;
  ws.start();
  const std::int64_t virtual_start = ws.now_ms();
  sim::TarnBoard board;
  board.set_zoom_at(-1);  // between the switches: the power-on drives it to 0
  board.set_zoom(sim::TarnBoard::ZoomMode::Arrive, 2);
  board.set_ramp_reads(5);
  PmacStage stage(ws);
  ws.write_pmi_ramp(12345);
  sys_info_t* si = ws.si;
  const std::string cal = ws.write_calibration(
      "tarn 98 12 12345\nVersion matrox 3 tarn\nInvertData 0\nCamera Type xc7500\n"
      "Light hene 0.6328\nLLC Target 150\nLLC Instr tarn\n" +
      stage.statement());
  const std::string acq = ws.start_acquisition(cal);
  EXPECT_EQ(acq.find("Reading system calibration file: \"" + cal + "\"\n"), 0u) << acq;
  ASSERT_EQ(si->sysReady, 1);
  ASSERT_EQ(si->instrBdType, BD_TARN);

  // Power-on through the dispatcher: the ramp table, then the time stamp.
  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  EXPECT_LT(ws.now_ms() - t0, 20000);
  const std::time_t now = static_cast<std::time_t>(u_time_now(nullptr));
  EXPECT_EQ(msgs.take(),
            replace_all("Ramp directory: @\nCannot access ramp config file \"@/rampcfg.txt\"\n"
                        "Checking all files in ramp directory\nLoaded ramp file \"p15c25.p12345\"\n"
                        "Ramp data sets:\n    1 Total\n    1 Loaded\n    0 Derived\n    0 SWLI\n"
                        "    0 BTW\n    1 PMI\n",
                        "@", ws.ramps.path().string()) +
                "Instrument on at " + std::to_string(now) + " " + calendar_now());
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_EQ(si->jwLink.tarnOpen, 1);
  EXPECT_TRUE(board.hv_on());
  EXPECT_EQ(board.zoom_drives(), 1);
  EXPECT_EQ(inst_check_power(si, false, false, false), NO_ERROR);
  EXPECT_EQ(msgs.take(), "");

  // The light: set and waited for on the platform clock.
  t0 = ws.now_ms();
  ASSERT_EQ(ac_set_llc_and_wait(si, 100), NO_ERROR) << msgs.text();
  EXPECT_LE(ws.now_ms() - t0, 1000);
  int level = -1;
  ASSERT_EQ(ac_get_llc(si, &level), NO_ERROR);
  EXPECT_EQ(level, 100);

  // The ramp the power-on found: loaded into the board's memory, started and waited for.
  ASSERT_GE(si->nRamps, 1);
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR) << msgs.text();
  ASSERT_EQ(rr_ramp_start_index(si, 0), NO_ERROR) << msgs.text();
  t0 = ws.now_ms();
  ASSERT_EQ(rr_wait_ramp_idle(si, 5), NO_ERROR) << msgs.text();
  EXPECT_LE(ws.now_ms() - t0, 1000);
  EXPECT_EQ(board.ramp_starts(), 1);
  EXPECT_FALSE(board.ramp_running());
  EXPECT_EQ(msgs.take(), "");

  grab_and_copy(si, msgs);
  home_move_and_read(ws, msgs, stage.config);

  // Power-off: the PZT rested, the light dark, the shutter closed, the board layer closed.
  ASSERT_EQ(inst_off(si), NO_ERROR) << msgs.text();
  const std::time_t off = static_cast<std::time_t>(u_time_now(nullptr));
  EXPECT_EQ(msgs.take(), "Instrument off at " + std::to_string(off) + " " + calendar_now());
  EXPECT_EQ(si->instrOn, 0);
  EXPECT_EQ(si->jwLink.tarnOpen, 0);
  EXPECT_FALSE(board.hv_on());
  EXPECT_EQ(board.light_dac(), 0);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(sim_pmac::violations(), std::vector<std::string>{});
  const std::int64_t virtual_ms = ws.now_ms() - virtual_start;
  ws.finish();
  tarn_reset_for_tests();
  expect_virtual_waits(virtual_ms, real_start);
}

}  // namespace
