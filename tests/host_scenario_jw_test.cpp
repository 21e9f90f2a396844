// Host scenarios of the JW-board families: a workstation reads its calibration file, starts
// acquisition, powers the instrument on through the dispatcher, checks its supplies, sets a
// light level and waits for it, loads and runs a ramp, grabs and copies frames, sets up the
// motion controller its calibration names, homes and moves the stage, powers off and closes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/fg_facade.h"
#include "calibration/sys_info.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/light_level.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_slots.h"
#include "instrument/ramps/wave_monitor.h"
#include "motion/backends/pmac.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"
#include "sim/serial/brel_controller.h"
#include "sim/serial/jw_board.h"
#include "sim/serial/wave_monitor.h"
#include "tests/host_scenario.h"

namespace {

using host_scenario::expect_virtual_waits;
using host_scenario::give_board_the_records_identity;
using host_scenario::grab_and_copy;
using host_scenario::home_move_and_read;
using host_scenario::Image;
using host_scenario::Workstation;

std::string stage_config(Workstation& ws) {
  return ws.dir
      .write("stage.cfg",
             read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) + "/examples/stage.cfg"))
      .string();
}

// The motion controller of the sample stage: the stage configuration of the examples, on a
// simulated BREL controller that knows its name or on a simulated PMAC board running its
// motion program with X, Y and Z homed.
struct Stage {
  virtual ~Stage() = default;
  virtual std::string statement() const = 0;
  virtual std::vector<std::string> violations() const = 0;
  std::string config;
};

struct BrelStage : Stage {
  BrelController ctl;
  explicit BrelStage(Workstation& ws) {
    config = stage_config(ws);
    BrelState s = ctl.state();
    s.configName = "bench_xy";
    s.configFirst = 1;
    s.configSecond = 0;
    s.fwMajor = 2;
    s.fwMinor = 3;
    s.moveNs = 300'000'000;
    ctl.set_state(s);
  }
  std::string statement() const override {
    return "MotionCtrl " + config + " " + ctl.path() + "\n";
  }
  std::vector<std::string> violations() const override { return ctl.violations(); }
};

struct PmacStage : Stage {
  explicit PmacStage(Workstation& ws) {
    config = stage_config(ws);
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
  ~PmacStage() override {
    plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
    sim_pmac::reset();
  }
  std::string statement() const override { return "MotionCtrl " + config + " PMAC0\n"; }
  std::vector<std::string> violations() const override { return sim_pmac::violations(); }
};

enum class Motion { brel, pmac };

// One family as a host has it: its board, the calibration file's first lines, the board's
// software version, what else the workstation holds, and what the host sees.
struct JwFamily {
  const char* name;
  JwPersonality board;
  std::string calibration;  // before the port, light and motion statements
  std::uint8_t version;
  Motion motion;
  std::function<void(Workstation&)> prepare;  // ramp files and the like
  std::string power_on;   // the power-on lines before the time stamp, "@" for the ramps folder
  std::string power_off;  // before the time stamp
  const char* on_stamp;   // the time-stamp line's words
  const char* off_stamp;
  std::string after_on;       // what follows the power-on's time stamp
  bool wave_monitor = false;  // a calibrated wave monitor on COM7
  // The ramp table's data sets are the board's: on a PRELL system the wave monitor numbers
  // them as its own, so the board's slots stay empty and no ramp is run on the board.
  bool board_runs_ramps = true;
};

void PrintTo(const JwFamily& f, std::ostream* os) { *os << f.name; }

// The calibrated wave monitor of a PRELL system on COM7.
std::unique_ptr<WaveMonitorSim> wave_monitor_on_com7(Workstation& ws) {
  auto wm = std::make_unique<WaveMonitorSim>();
  wm->peer().link_as(ws.dir.path(), "COM7");
  WmSimState w;
  w.laser = true;
  w.rangeMax = 25.0f;
  w.rateMin = 0.00005f;
  w.rateMax = 2.0f;
  w.flags = WM_FLAG_CALIBRATED | WM_FLAG_MODEL_30;
  w.sysGain = 4.0f;
  wm->set_state(w);
  return wm;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The calendar text of now as the power lines print it (the tests run in UTC).
std::string stamp(const char* what) {
  const std::time_t now = static_cast<std::time_t>(u_time_now(nullptr));
  char text[32];
  std::tm tm{};
  gmtime_r(&now, &tm);
  asctime_r(&tm, text);
  return std::string(what) + " at " + std::to_string(now) + " " + text;
}

// What the power-on prints of the calibrated wave monitor of wave_monitor_on_com7: calibrated
// now, the gains and offsets at 0 and the system gain.
std::string wave_monitor_lines() {
  const std::time_t now = static_cast<std::time_t>(u_time_now(nullptr));
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string("Wave monitor calibrated ") + when +
         "\nADC Gain A : 0.000000\nADC Gain B : 0.000000\nADC Gain C : 0.000000\n"
         "ADC Gain D : 0.000000\nADC Offs A : 0\nADC Offs B : 0\nADC Offs C : 0\nADC Offs D : 0\n"
         "Phs Offs 01: 0.000000\nPhs Offs 12: 0.000000\nPhs Offs 23: 0.000000\n"
         "System Gain: 4.000000\n";
}

class JwHostScenario : public ::testing::TestWithParam<JwFamily> {};

TEST_P(JwHostScenario, FromTheCalibrationFileToTheClose) {
  const JwFamily& f = GetParam();
  const auto real_start = std::chrono::steady_clock::now();
  Workstation ws;
  ws.start();
  const std::int64_t virtual_start = ws.now_ms();
  JwBoard board(f.board);
  board.peer().link_as(ws.dir.path(), "COM1");
  std::unique_ptr<Stage> stage;
  if (f.motion == Motion::brel) {
    stage = std::make_unique<BrelStage>(ws);
  } else {
    stage = std::make_unique<PmacStage>(ws);
  }
  if (f.prepare) f.prepare(ws);
  std::unique_ptr<WaveMonitorSim> wm;
  if (f.wave_monitor) wm = wave_monitor_on_com7(ws);
  sys_info_t* si = ws.si;
  const std::string cal =
      ws.write_calibration(f.calibration +
                           "InstrComm COM1\nCamera Type xc7500\n"
                           "Light hene 0.6328\nLLC Target 150\n" +
                           (wm ? "wmComm COM7\nwmMonOPD 2.5\n" : "") + stage->statement());
  const std::string acq = ws.start_acquisition(cal);
  EXPECT_EQ(acq.find("Reading system calibration file: \"" + cal + "\"\n"), 0u) << acq;
  EXPECT_NE(acq.find("Primary camera type        = XC7500\n"), std::string::npos) << acq;
  ASSERT_EQ(si->sysReady, 1);
  give_board_the_records_identity(board, si, f.version);

  // Power-on through the dispatcher: the family's lines, then the time stamp.
  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  const std::int64_t on_ms = ws.now_ms() - t0;
  std::string expected_on = replace_all(replace_all(f.power_on, "@", ws.ramps.path().string()), "#",
                                        ws.dir.path().string());
  if (wm) expected_on = wave_monitor_lines() + expected_on;
  EXPECT_EQ(msgs.take(), expected_on + stamp(f.on_stamp) + f.after_on);
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_LT(on_ms, 20000);
  EXPECT_EQ(inst_check_power(si, false, false, false), NO_ERROR);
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
  if (f.board_runs_ramps) {
    ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR) << msgs.text();
    ASSERT_EQ(rr_ramp_start_index(si, 0), NO_ERROR)
        << msgs.text() << ::testing::PrintToString(board.violations()) << int{si->ramps[0].slot}
        << " running " << board.state().runningSlot;
    t0 = ws.now_ms();
    ASSERT_EQ(rr_wait_ramp_idle(si, 5), NO_ERROR) << msgs.text();
    EXPECT_LE(ws.now_ms() - t0, 1000);
    EXPECT_EQ(board.state().rampStarts, 1);
    EXPECT_EQ(msgs.take(), "");
  }

  // Frames: four grabbed in the measurement set-up, each copied in turn.
  grab_and_copy(si, msgs);

  // The motion controller the calibration names: set up, the stage homed, moved and read.
  home_move_and_read(ws, msgs, stage->config);

  // Power-off and the close.
  ASSERT_EQ(inst_off(si), NO_ERROR) << msgs.text();
  std::string expected_off = f.power_off;
  if (si->pifoc != nullptr) {
    // The whole seconds of the PIFOC's time on depend on where in its second the scenario began.
    const std::int64_t te = si->pifoc->te;
    EXPECT_GE(te, 15);
    EXPECT_LE(te, 16);
    expected_off = replace_all(expected_off, "{te}", std::to_string(te));
  }
  EXPECT_EQ(msgs.take(), expected_off + stamp(f.off_stamp));
  EXPECT_EQ(si->instrOn, 0);
  if (si->pifoc != nullptr) {  // the PIFOC's time on is kept for the next power-on
    EXPECT_TRUE(std::filesystem::exists(ws.dir.path() / "ramps" / "pifoc.7"));
  }
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(stage->violations(), std::vector<std::string>{});
  if (wm) {
    EXPECT_EQ(wm->violations(), std::vector<std::string>{});
    EXPECT_EQ(si->wmHandle, SIO_CLOSED);
  }
  // The scenario's waits (seconds on the platform clock) cost the host no real time.
  const std::int64_t virtual_ms = ws.now_ms() - virtual_start;
  ws.finish();
  expect_virtual_waits(virtual_ms, real_start);
}

const std::string k_pmi_ramp_table =
    "Ramp directory: @\nCannot access ramp config file \"@/rampcfg.txt\"\n"
    "Checking all files in ramp directory\nLoaded ramp file \"p15c25.p12345\"\n"
    "Ramp data sets:\n    1 Total\n    1 Loaded\n    0 Derived\n    0 SWLI\n    0 BTW\n"
    "    1 PMI\n";

const std::string k_swli_ramp_table =
    "Ramp directory: @\nCannot access ramp config file \"@/rampcfg.txt\"\n"
    "Checking all files in ramp directory\nLoaded ramp file \"d20s81c25.b7\"\n"
    "Ramp data sets:\n    1 Total\n    1 Loaded\n    0 Derived\n    1 SWLI\n    0 BTW\n"
    "    0 PMI\n";

std::vector<JwFamily> families() {
  auto pmi = [](Workstation& ws) { ws.write_pmi_ramp(12345); };
  auto swli = [](Workstation& ws) { ws.write_swli_ramp(7); };
  return {
      {"BrantWithPifoc", JwPersonality::BRANT,
       "olvexbr 98 12 12345\nVersion matrox 3 brant\nPifoc 7\n", 14, Motion::brel, swli,
       k_swli_ramp_table + "Cannot open pifoc info file #/ramps/pifoc.7\n",
       // The PIFOC's time on: the power-on's settling, the light, homing, the moves.
       "Pifoc effective time on: 0 days, 00:00:{te} ({te} secs)\n", "Instrument on",
       "Instrument off", "Pifoc effective time on: 0 days, 00:00:01 (1 secs)\n"},
      {"Hesk", JwPersonality::HESK, "hesk 98 12 12345\nVersion matrox 3 hesk\n", 14, Motion::pmac,
       pmi, k_pmi_ramp_table, "Disabling shutter gate\n", "Instrument on", "Instrument off", ""},
      {"Lorr", JwPersonality::LORR, "lorr 98 12 12345\nVersion matrox 3 lorr\n", 14, Motion::brel,
       pmi, k_pmi_ramp_table, "", "Instrument on", "Instrument off", ""},
      {"Prell", JwPersonality::LORR, "prell 98 12 12345\nVersion matrox 3 lorr\n", 14, Motion::pmac,
       pmi, k_pmi_ramp_table, "", "Instrument on", "Instrument off", "", true, false},
  };
}

INSTANTIATE_TEST_SUITE_P(Families, JwHostScenario, ::testing::ValuesIn(families()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
