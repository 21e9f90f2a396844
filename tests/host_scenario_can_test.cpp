// Host scenarios of the CAN families: an LED system and an ND-wheel system on the simulated
// bridge and nodes of their family, with the motion wrapper library as their motion controller,
// from the calibration file to the close.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "acquisition/fg_facade.h"
#include "calibration/sys_info.h"
#include "core/units.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/can/sleep_mode.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/ramp_slots.h"
#include "motion/backends/mwi_binding.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_kvt730.h"
#include "platform/plat_library.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "sim/canbridge/sim_profiles.h"
#include "sim/libs/mwi/sim_mwi.h"
#include "tests/host_scenario.h"

namespace {

using host_scenario::expect_virtual_waits;
using host_scenario::grab_and_copy;
using host_scenario::Image;
using host_scenario::Workstation;

// Drops the time stamps of the CAN lines, so a transcript compares as text.
std::string plain(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1");
}

struct CanFamily {
  const char* name;
  sim_can::family fam;
  std::string calibration;  // the system's statements before the bridge's address
  bool swli_ramp;           // a SWLI ramp for PIFOC 7, else a PMI ramp for PZT 5555
  std::string nodes;        // the node status table of the power-on
  std::string ramp_file;
  std::string ramp_counts;  // the SWLI, BTW and PMI lines of the table
  std::string before_on;    // what comes between the ramp table and "Instrument ON"
  std::int64_t on_ms;       // the power-on's time on the platform clock
  bool kvt730 = false;      // a KVT730 DMI node on the bus as the position instrument
};

// One DMI count in millimetres at an air index of 1.
constexpr double kDmiCount = 2 * 6.32992e-7 / 512 * 1000;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void PrintTo(const CanFamily& f, std::ostream* os) { *os << f.name; }

class CanHostScenario : public ::testing::TestWithParam<CanFamily> {};

TEST_P(CanHostScenario, FromTheCalibrationFileToTheClose) {
  const CanFamily& f = GetParam();
  const auto real_start = std::chrono::steady_clock::now();
  Workstation ws;
  ws.start();
  const std::int64_t virtual_start = ws.now_ms();
  sim_mwi::reset();
  sim_can::bring_up(sim_can::profile_of(f.fam));
  sim_can::set_restart_ms(2000);
  if (f.kvt730) sim_can::add_dmi();
  if (f.swli_ramp) {
    ws.write_swli_ramp(7, CAN_RAMP_SAMPLES);
  } else {
    ws.write_pmi_ramp(5555, CAN_RAMP_SAMPLES);
  }
  const std::string motion = ws.dir.write("motion.cfg", "axes\n").string();
  sys_info_t* si = ws.si;
  const std::string cal =
      ws.write_calibration(f.calibration +
                           "MacAddress 00 50 C2 4E 21 07\nLLC Target 150\n"
                           "MotionCtrl " +
                           motion + " QuorventX\n" + (f.kvt730 ? "PosInstr kvt730 23\n" : ""));
  const std::string acq = ws.start_acquisition(cal);
  EXPECT_EQ(acq.find("Reading system calibration file: \"" + cal + "\"\n"), 0u) << acq;
  ASSERT_EQ(si->sysReady, 1);

  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  ASSERT_EQ(inst_on(si, false), NO_ERROR) << msgs.text();
  EXPECT_EQ(ws.now_ms() - t0, f.on_ms);
  EXPECT_EQ(plain(msgs.take()),
            "Found CAN bridge\nMAC address: 00 50 C2 4E 21 07\nIP  address: 192.168.10.31\n"
            "Bridge firmware version: major = 7, minor = 6\nDLL version: major = 1, minor = 0\n"
            "Instrument CAN node status:\n" +
                f.nodes +
                replace_all("Ramp directory: @\nCannot access ramp config file \"@/rampcfg.txt\"\n",
                            "@", ws.ramps.path().string()) +
                "Checking all files in ramp directory\nLoaded ramp file \"" + f.ramp_file +
                "\"\nRamp data sets:\n    1 Total\n    1 Loaded\n    0 Derived\n" + f.ramp_counts +
                f.before_on + "Instrument ON\n");
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_EQ(inst_check_power(si, false, false, false), NO_ERROR);
  EXPECT_EQ(msgs.take(), "");
  t0 = ws.now_ms();
  ASSERT_EQ(ac_set_llc_and_wait(si, 100), NO_ERROR) << msgs.text();
  EXPECT_LE(ws.now_ms() - t0, 1000);
  EXPECT_EQ(msgs.take(), "");
  ASSERT_GE(si->nRamps, 1);
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR) << msgs.text();
  ASSERT_EQ(rr_ramp_start_index(si, 0), NO_ERROR) << msgs.text();
  t0 = ws.now_ms();
  ASSERT_EQ(rr_wait_ramp_idle(si, 5), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.take(), "");

  grab_and_copy(si, msgs);

  t0 = ws.now_ms();
  ASSERT_EQ(mc_setup(si, 1), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.take(), "Initializing motion controller\n\tConfig file: " + motion +
                             "\n\tDevice file: QuorventX\n"
                             "  Effective motion config file: sim_motion.cfg\n");
  mc_info_t* mc = si->motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  t0 = ws.now_ms();
  ASSERT_EQ(mc_home_stage(mc), NO_ERROR) << msgs.text();
  EXPECT_GE(ws.now_ms() - t0, 1000);  // the library's homing, polled on the platform clock
  EXPECT_LE(ws.now_ms() - t0, 10000);
  EXPECT_EQ(msgs.take(), "");
  t0 = ws.now_ms();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.2, 1), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.take(), "");
  float x = 0, y = 0;
  ASSERT_EQ(mc_get_pos(mc, mc->x_axis, &x), NO_ERROR) << msgs.text();
  ASSERT_EQ(mc_get_pos(mc, mc->y_axis, &y), NO_ERROR) << msgs.text();
  EXPECT_NEAR(x, 0.5f, 1e-4);
  EXPECT_NEAR(y, -0.2f, 1e-4);  // whole counts: 10 a unit
  if (f.kvt730) {
    // The position instrument: its first read presets both channels and answers 0; the
    // second reads channel 2 negated, in the air of the default index.
    sim_can::dmi_set_position(2, 777);
    double mm = -1;
    ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR) << msgs.text();
    EXPECT_EQ(mm, 0.0);
    EXPECT_EQ(sim_can::dmi_position(2), 0);
    sim_can::dmi_set_position(2, 5120);
    ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR) << msgs.text();
    EXPECT_NEAR(mm, -5120 * kDmiCount / PI_AIR_INDEX_DEFAULT, 1e-9);
    EXPECT_EQ(msgs.take(), "");
    EXPECT_EQ(pi_kvt730_close(si), NO_ERROR);
  }
  ws.close_motion();
  EXPECT_EQ(msgs.take(), "QV registered for processing of CAN events\n");  // handed back
  if (mc_mwi_entry_points.module != nullptr) plat_library_free(mc_mwi_entry_points.module);
  mc_mwi_entry_points = mc_mwi_entry_points_t{};

  ASSERT_EQ(inst_off(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(plain(msgs.take()), "Instrument OFF\n");
  EXPECT_EQ(si->instrOn, 0);
  EXPECT_EQ(si->canInfo, nullptr);
  EXPECT_FALSE(sim_can::connected());
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
  sleep_mode_stop_thread();
  EXPECT_EQ(can_agc_close(), NO_ERROR);
  const std::int64_t virtual_ms = ws.now_ms() - virtual_start;
  ws.finish();
  sim_can::reset();
  sim_mwi::reset();
  expect_virtual_waits(virtual_ms, real_start, 0);
}

std::vector<CanFamily> can_families() {
  return {
      {"LedHx4100", sim_can::family::led,
       "hx4100 21 10 5555\nVersion gige 4 can\nCamera Type pia640\nPifoc 7\n", true,
       "  Ramper           : Yes  \n  LED              : Yes  \n  Dual Brush Motor : Yes\n"
       "  Triple PZT       : No\n",
       "d20s81c25.b7", "    1 SWLI\n    0 BTW\n    0 PMI\n",
       "Num objective turret positions = 6\nNum zoom changer positions = 5\n", 0, true},
      {"NdWheelLorrCan", sim_can::family::nd_wheel,
       "lorrcan 21 10 5555\nVersion gige 4 can\nCamera Type pia640\n", false,
       "  Triple PZT          : Yes\n  Large Aperture      : Yes\n  Primary Wand        : Yes\n"
       "  Secondary Wand      : Yes\n  Zoom & Diffuser Disk: Yes\n  RoF & Diffuser Disk : Yes\n"
       "  Focus & ND Wheel    : Yes\n  Auxiliary Motor     : Yes\n",
       "p15c25.p5555", "    0 SWLI\n    0 BTW\n    1 PMI\n", "", 1350},
  };
}

INSTANTIATE_TEST_SUITE_P(Families, CanHostScenario, ::testing::ValuesIn(can_families()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
