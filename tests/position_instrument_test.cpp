// A host's session with a position instrument named by the calibration file: the recording
// reader stands in for the instrument's driver in its kind's row. The instrument opens on the
// first read, reads relative to its first reading, and a calibration re-read makes the next read
// initialise again on the connection that stayed open.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/units.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_dispatch_testing.h"
#include "tests/support/msg_capture.h"

namespace {

const char kCalibration[] =
    "lorr 98 12 12345\nVersion none 3 lorr\nUnit 1\nInstrComm COM1\nLLC Target 150\n"
    "PosInstr heid COM3\n";

struct PositionInstrumentSession : ::testing::Test {
  TempDir dir;
  sys_info_t* si = &sysInfo[1];

  void SetUp() override {
    sb_set_defaults(si);
    pi_rec_install(POS_HEID);
  }
  void TearDown() override {
    EXPECT_EQ(pi_rec.violations, std::vector<std::string>{});
    pi_rec_uninstall();
    sb_set_defaults(si);
    si->posInstrType = POS_NONE;
    si->posInstr.handle = PI_HANDLE_CLOSED;
    sys_free_text(&si->posInstrDevice);
    sys_free_text(&si->calFilePath);
  }
};

TEST_F(PositionInstrumentSession, ReadoutIsZeroedAtFirstUseAndAgainAfterACalibrationReread) {
  const std::string cal = dir.write("lab.1", kCalibration).string();
  {
    MsgCapture msgs;
    ASSERT_EQ(sb_readCal(1, cal.c_str()), NO_ERROR) << msgs.text();
  }
  ASSERT_EQ(si->posInstrType, POS_HEID);
  ASSERT_STREQ(si->posInstrDevice, "COM3");

  MsgCapture msgs;
  pi_rec_read_mm(12.5);
  pi_rec_read_mm(13.0);
  pi_rec_read_mm(12.0);
  double value = 1;
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &value), NO_ERROR) << msgs.text();
  EXPECT_EQ(value, 0.0);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_UM, &value), NO_ERROR);
  EXPECT_NEAR(value, 500.0, 1e-9);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_IN, &value), NO_ERROR);
  EXPECT_NEAR(value, -0.5 / 25.4, 1e-12);
  EXPECT_EQ(pi_rec_take(), "open(0) init(0) read(1.0002714) read(1.0002714) read(1.0002714)");
  const std::int64_t port = si->posInstr.handle;
  EXPECT_NE(port, PI_HANDLE_CLOSED);

  // The calibration is read again: the instrument keeps its connection but is no longer ready,
  // so the next read initialises it there and takes a new zero.
  ASSERT_EQ(sb_readCal(1, cal.c_str()), NO_ERROR);
  msgs.clear();
  EXPECT_EQ(si->posInstr.ready, 0);
  EXPECT_EQ(si->posInstr.handle, port);
  pi_rec_read_mm(20.0);
  pi_rec_read_mm(20.25);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &value), NO_ERROR) << msgs.text();
  EXPECT_EQ(value, 0.0);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &value), NO_ERROR);
  EXPECT_EQ(value, 0.25);
  EXPECT_EQ(pi_rec_take(), "init(0) read(1.0002714) read(1.0002714)");

  // System 0 has no instrument; asking it touches nothing of system 1.
  EXPECT_EQ(sysInfo[0].posInstrType, POS_NONE);
  EXPECT_EQ(pi_dmiCtrl_readPos(&sysInfo[0], U_MM, &value), ERR_NO_ACTIVE_DMI_FOR_INSTR);
  EXPECT_EQ(value, HUGE_VAL);
  EXPECT_EQ(pi_rec_transcript(), "");
  EXPECT_EQ(msgs.text(), "pi_dmiCtrl_readPos: ERR_NO_ACTIVE_DMI_FOR_INSTR\n");
}

}  // namespace
