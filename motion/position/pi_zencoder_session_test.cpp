// A host's session with a Z-encoder position instrument: the calibration file names the
// instrument and the stage, motion control is set up from the stage's configuration file on the
// recording controller family, and the host reads the instrument around moves of the Z axis.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/units.h"
#include "motion/mc_moves.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "motion/position/pi_dispatch.h"
#include "motion/mc_records_testing.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// The sample stage with its Z axis homed by the encoder.
std::string encoder_homed_z_stage() {
  std::string text =
      read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) + "/examples/stage.cfg");
  const std::string from = "HOME_TYPE 2";
  text.replace(text.find(from), from.size(), "HOME_TYPE 5");
  return text;
}

struct ZEncoderSession : ::testing::Test {
  ScopedVirtualTime virtual_time;
  TempDir dir;
  sys_info_t* si = &sysInfo[0];

  void SetUp() override {
    sb_set_defaults(si);
    mc_rec_install();
    mc_rec.config_name = "bench_xy";
    mc_rec.config_version[0] = 1;
    mc_rec.fw_major = 2;
    mc_rec.fw_minor = 3;
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    EXPECT_EQ(mc_rec.violations, std::vector<std::string>{});
    mc_close_and_free_for_test(si);
    mc_rec_uninstall();
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    sb_set_defaults(si);
    si->posInstr.handle = PI_HANDLE_CLOSED;
    sys_free_text(&si->calFilePath);
  }
};

TEST_F(ZEncoderSession, CalibratedZEncoderMeasuresZMovesFromItsFirstReading) {
  const std::string stage = dir.write("stage.cfg", encoder_homed_z_stage()).string();
  const std::string cal = dir.write("lab.0",
                                    "lorr 98 12 12345\nVersion none 3 lorr\nUnit 1\nInstrComm "
                                    "COM1\nLLC Target 150\nMotionCtrl " +
                                        stage + " COM5\nPosInstr zencoder Z\n")
                              .string();
  {
    MsgCapture msgs;
    ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR) << msgs.text();
  }
  ASSERT_EQ(si->posInstrType, POS_ZENCODER);

  // Motion set-up homes the encoder-homed Z axis once.
  {
    MsgCapture msgs;
    ASSERT_EQ(mc_setup(si, 0), NO_ERROR) << msgs.text();
  }
  mc_info_t* mc = si->motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(mc->z_axis, 2);
  ASSERT_EQ(mc->axis[2].home_type, 5);
  EXPECT_NE(mc_rec_take().find("21(2)"), std::string::npos);
  // The recording family's homing (slot 21) does not mark the home found; a controller does.
  for (mc_axis_t& a : mc->axis) a.home_found = a.active != 0 ? 1 : 0;

  MsgCapture msgs;
  // The first read initialises: Z is homed again and its reading becomes the zero.
  mc_rec.ipos[2] = mc_pos_to_steps(mc, 2, 0.125f);
  double inches = 1;
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_IN, &inches), NO_ERROR) << msgs.text();
  EXPECT_EQ(inches, 0.0);
  EXPECT_EQ(mc_rec_take(), "21(2) 17(2)");
  EXPECT_EQ(si->posInstr.ready, 1);

  // Moves of Z are measured from there, in any length unit.
  ASSERT_EQ(mc_move_z_abs(mc, 0.375, 1), NO_ERROR) << msgs.text();
  mc_rec_take();
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_IN, &inches), NO_ERROR);
  EXPECT_NEAR(inches, 0.25, 1e-6);
  ASSERT_EQ(mc_move_z_abs(mc, -0.125, 1), NO_ERROR);
  double mm = 0;
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR);
  EXPECT_NEAR(mm, -0.25 * 25.4, 1e-5);
  // The move was started before the instrument was read.
  const std::string t = mc_rec_take();
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(t.substr(t.size() - 6), " 17(2)") << t;
  EXPECT_NE(t.find("12(2,"), std::string::npos) << t;

  // The controller losing the position is an error the host sees, and the last reading stays.
  const double before = si->posInstr.position;
  mc_rec.ipos[2] = MC_NO_POSITION;
  EXPECT_EQ(pi_dmiCtrl_readPos(si, U_IN, &inches), ERR_MC_GET_POS);
  EXPECT_EQ(si->posInstr.position, before);
  EXPECT_EQ(msgs.text(),
            "pi_dmiCtrl::readPosZEncoder - The Z axis has no position\n"
            "pi_dmiCtrl_readPos: ERR_MC_GET_POS\npi_dmiCtrl_readPos: ERR_MC_GET_POS\n");
}

}  // namespace
