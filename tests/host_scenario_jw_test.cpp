// Host scenarios of the JW-board families: a workstation reads its calibration file, starts
// acquisition, powers the instrument on through the dispatcher, checks its supplies, sets a
// light level and waits for it, loads and runs a ramp, grabs and copies frames, sets up the
// motion controller its calibration names, homes and moves the stage, powers off and closes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acquisition/fg_facade.h"
#include "calibration/sys_info.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/light_level.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/ramp_slots.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_zeros.h"
#include "sim/serial/brel_controller.h"
#include "sim/serial/jw_board.h"
#include "tests/host_scenario.h"

namespace {

using host_scenario::Image;
using host_scenario::Workstation;

// The board agrees with the calibration file the record was read from.
void give_board_the_records_identity(JwBoard& board, const sys_info_t* si, std::uint8_t version) {
  JwBoardState s = board.state();
  s.systemType = static_cast<std::uint8_t>(si->sysType);
  s.cameraType = static_cast<std::uint8_t>(si->cameraType);
  s.lightType = static_cast<std::uint8_t>(si->lightType);
  s.serialNumber = static_cast<std::uint16_t>(si->serialNumber);
  s.buildDate = static_cast<std::uint16_t>(si->buildDate);
  s.swVersion = version;
  board.set_state(s);
}

// The motion controller of the sample stage: the stage configuration of the examples on a
// simulated BREL controller that knows its name.
struct BrelStage {
  BrelController ctl;
  std::string config;
  explicit BrelStage(Workstation& ws) {
    config = ws.dir.write("stage.cfg", read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) +
                                                       "/examples/stage.cfg"))
                 .string();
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

TEST(HostScenario, LorrWithABrelStage) {
  Workstation ws;
  ws.start();
  JwBoard board(JwPersonality::LORR);
  board.peer().link_as(ws.dir.path(), "COM1");
  BrelStage stage(ws);
  ws.write_pmi_ramp(12345);
  sys_info_t* si = ws.si;
  const std::string cal = ws.write_calibration(
      "lorr 98 12 12345\nVersion matrox 3 lorr\nInstrComm COM1\nCamera Type xc7500\n"
      "Light hene 0.6328\nLLC Target 150\n" +
      stage.statement());
  std::string seen = ws.start_acquisition(cal);
  std::cerr << "ACQ[" << seen << "]\n";
  give_board_the_records_identity(board, si, 14);

  MsgCapture msgs;
  std::int64_t t0 = ws.now_ms();
  EXPECT_EQ(inst_on(si, false), NO_ERROR);
  std::cerr << "ON " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";
  EXPECT_EQ(si->instrOn, 1);
  EXPECT_EQ(inst_check_power(si, false, false, false), NO_ERROR);
  std::cerr << "PWR [" << msgs.take() << "]\n";
  t0 = ws.now_ms();
  EXPECT_EQ(ac_set_llc_and_wait(si, 100), NO_ERROR);
  std::cerr << "LLC " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";
  std::cerr << "nRamps " << si->nRamps << "\n";
  EXPECT_EQ(rr_load_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(rr_ramp_start_index(si, 0), NO_ERROR);
  t0 = ws.now_ms();
  EXPECT_EQ(rr_wait_ramp_idle(si, 5), NO_ERROR);
  std::cerr << "RAMP " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";

  ASSERT_EQ(fg_acq_setup(si, 0), 0);
  ASSERT_EQ(fg_grab_frames(si, 4, 0), 0) << msgs.text();
  {
    Image img({0, 0, 64, 48});
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(fg_copy_frame(si, &img.b, k, 1), 0) << msgs.text();
      EXPECT_EQ(img.frame(), k);
    }
  }
  fg_stop(si);
  std::cerr << "FG [" << msgs.take() << "]\n";

  t0 = ws.now_ms();
  ASSERT_EQ(mc_setup(si, 0), NO_ERROR);
  std::cerr << "MC " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";
  mc_info_t* mc = si->motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  t0 = ws.now_ms();
  EXPECT_EQ(mc_home_stage(mc), NO_ERROR);
  std::cerr << "HOME " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";
  t0 = ws.now_ms();
  EXPECT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR);
  std::cerr << "MOVE " << ws.now_ms() - t0 << "ms [" << msgs.take() << "]\n";
  float x = 0, y = 0;
  EXPECT_EQ(mc_get_pos(mc, mc->x_axis, &x), NO_ERROR);
  EXPECT_EQ(mc_get_pos(mc, mc->y_axis, &y), NO_ERROR);
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, -0.25f);
  ws.close_motion();

  EXPECT_EQ(inst_off(si), NO_ERROR);
  std::cerr << "OFF [" << msgs.take() << "]\n";
  if (si->jwLink.port != SIO_CLOSED) {
    EXPECT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
  }
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(stage.ctl.violations(), std::vector<std::string>{});
  ws.finish();
}

}  // namespace
