// A host's session on a PMAC board: set-up from a calibration file that names the motion
// configuration file and the board, a two-axis move with its wait in virtual time, the
// positions read back, and the close that releases the library, against the simulated board's
// motion program.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_binding.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_records_testing.h"
#include "platform/plat_clock.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::uint32_t kBoard = 0;

class PmacSession : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sysInfo[0];
    sb_set_defaults(&sysInfo[0]);
    sim_pmac::reset();
    plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
    mc_pmac_reset_state_for_test();
    sim_pmac::add_board(kBoard, 2, 4);
    sim_pmac::set_config(kBoard, "bench_xy", 1, 0);
    sim_pmac::run_program(kBoard);
    // X, Y and Z are homed on the board.
    for (int motor = 1; motor <= 3; ++motor) {
      ASSERT_TRUE(sim_pmac::set_long(kBoard, 'M', 100 * motor + 45, 1));
      sim_pmac::motor_move_ns(kBoard, motor, 400'000'000LL * motor);
    }
    const std::string stage =
        read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) + "/examples/stage.cfg");
    const std::string config = dir.write("stage.cfg", stage).string();
    cal = dir.write("bench.cal",
                    "special 5 1 100\n"
                    "Version none 0 none\n"
                    "Camera Type xc77\n"
                    "MotionCtrl " +
                        config + " PMAC0\n")
              .string();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    sys_info_t& sys = sysInfo[0];
    mc_close_and_free_for_test(&sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(sim_pmac::violations(), std::vector<std::string>{});
    sys_free_text(&sys.motionCtrlConfig);
    sys_free_text(&sys.motionCtrlDevice);
    sys_release_for_test(&sys);
    sysInfo[0] = saved_;
    plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
    sim_pmac::reset();
  }

  ScopedVirtualTime virtual_time_;
  MsgCapture msgs;
  TempDir dir;
  std::string cal;

 private:
  sys_info_t saved_{};
};

TEST_F(PmacSession, SetUpMoveWaitReadAndClose) {
  sys_info_t& sys = sysInfo[0];
  ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR) << msgs.text();
  ASSERT_NE(sys.motionCtrlDevice, nullptr);
  EXPECT_STREQ(sys.motionCtrlDevice, "PMAC0");
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  mc_info_t* mc = sys.motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->controller_type, MC_CONTROLLER_PMAC);
  EXPECT_EQ(mc->fw_major, 2);
  EXPECT_EQ(mc->joystick_mask, '?');
  EXPECT_EQ(mc->axis[0].home_found, 1);
  EXPECT_EQ(mc->axis[2].motor_num, 3);
  EXPECT_NE(mc_pmac_entry_points.module, nullptr);
  // The set-up left the joystick on every motor and the mode written once per axis.
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 151), 2);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 352), 0);
  const sim_pmac::program_t program = sim_pmac::program(kBoard);
  EXPECT_EQ(program.actions, (std::vector<int>{9, 9}));
  ASSERT_FALSE(program.displays.empty());

  // X and Y together, the joystick taken away for the move and given back; X takes 0.4 s and Y
  // 0.8 s on the board.
  msgs.clear();
  std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR) << msgs.text();
  std::int64_t waited = plat_monotonic_ns() - start;
  EXPECT_GE(waited, 800'000'000);
  EXPECT_LT(waited, 1'200'000'000);
  EXPECT_EQ(mc->joystick_mask, '?');
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 251), 2);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 1));
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 2));
  EXPECT_DOUBLE_EQ(sim_pmac::double_value(kBoard, 'P', 150),
                   mc_pos_to_steps(mc, mc->x_axis, 0.5f + mc->axis[mc->x_axis].zero));

  // Under host control: Z alone with mc_points, then the wait.
  ASSERT_EQ(mc_dispatch_table.disable_joy(mc, MC_ALL_AXES), NO_ERROR);
  float targets[8];
  for (float& t : targets) t = FLT_MAX;
  targets[mc->z_axis] = 0.125f;
  start = plat_monotonic_ns();
  ASSERT_EQ(mc_points(mc, targets), NO_ERROR) << msgs.text();
  ASSERT_EQ(mc_wait_for_stop(mc, MC_ALL_AXES), NO_ERROR) << msgs.text();
  waited = plat_monotonic_ns() - start;
  EXPECT_GE(waited, 1'200'000'000);
  EXPECT_LT(waited, 1'600'000'000);
  EXPECT_FALSE(sim_pmac::motor_moving(kBoard, 3));

  float x = 0, y = 0;
  ASSERT_EQ(mc_get_pos(mc, mc->x_axis, &x), NO_ERROR) << msgs.text();
  ASSERT_EQ(mc_get_pos(mc, mc->y_axis, &y), NO_ERROR) << msgs.text();
  EXPECT_NEAR(x, 0.5f, 1e-4);
  EXPECT_NEAR(y, -0.25f, 1e-4);
  float z = 0;
  ASSERT_EQ(mc_get_z_pos(mc, &z), NO_ERROR) << msgs.text();
  EXPECT_NEAR(z, 0.125f, 1e-4);
  EXPECT_EQ(msgs.text(), "");

  // Position reports switch the handle's event polling in the device table.
  auto polled = [&] {
    for (const dev_info_t& d : gl_DevInfo.devices) {
      if (d.handle == static_cast<std::intptr_t>(mc->handle)) return d.event_state;
    }
    return -1;
  };
  EXPECT_EQ(polled(), 0);
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(mc), NO_ERROR);
  EXPECT_EQ(polled(), 1);
  ASSERT_EQ(mc_dispatch_table.disable_pos_report(mc), NO_ERROR);
  EXPECT_EQ(polled(), 0);

  ASSERT_EQ(mc_close(&sys, mc), NO_ERROR);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
  EXPECT_FALSE(sim_pmac::board(kBoard).open);
}

}  // namespace
