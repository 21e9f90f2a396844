// A host's sessions with the position instruments that have their own drivers, named by the
// calibration file: the TOVEN card on the port-I/O driver with its configuration file, and the
// ED2 encoder on the SEI bus library loaded at run time. Each reads through the dispatcher as a
// host does, and the simulated instrument checks every access it receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/units.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_toven.h"
#include "motion/position/pi_usded2.h"
#include "sim/libs/sei/sim_sei.h"
#include "sim/rtio/toven_card.h"
#include "tests/support/msg_capture.h"

namespace {

struct PositionReaderSession : ::testing::Test {
  TempDir dir;
  sys_info_t* si = &sysInfo[2];

  void SetUp() override { sb_set_defaults(si); }
  void TearDown() override {
    sb_set_defaults(si);
    si->posInstrType = POS_NONE;
    si->posInstr.handle = PI_HANDLE_CLOSED;
    si->posInstr.driverData = nullptr;
    sys_free_text(&si->posInstrDevice);
    sys_free_text(&si->posInstrConfig);
    sys_free_text(&si->calFilePath);
  }
  void read_cal(const std::string& pos_instr) {
    const std::string cal =
        dir.write("lab.2", "lorr 98 12 12345\nVersion none 3 lorr\nUnit 1\nInstrComm COM1\n"
                           "LLC Target 150\nPosInstr " + pos_instr + "\n")
            .string();
    MsgCapture msgs;
    ASSERT_EQ(sb_readCal(2, cal.c_str()), NO_ERROR) << msgs.text();
  }
};

TEST_F(PositionReaderSession, TovenCardIsSetUpFromItsFileAndReadsItsPrimaryChannel) {
  sim::TovenCard card{2};
  const std::string cfg = dir.write("toven.cfg",
                                    "Version 3\n# X interferometer\n"
                                    "Channel 1 1 0 0 0 0 0 1 spare\n"
                                    "Channel 2 0 0 1 2 3 1 0.5 X\n")
                              .string();
  read_cal("toven WRT2 " + cfg);
  ASSERT_EQ(si->posInstrType, POS_TOVEN);
  si->posInstr.airIndex = 1.0;

  MsgCapture msgs;
  double um = 1;
  // The first read opens and programs the card.
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_UM, &um), NO_ERROR) << msgs.text();
  EXPECT_EQ(um, 0.0);
  card.set_count(2, 6400);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_UM, &um), NO_ERROR) << msgs.text();
  // Channel 2, scale 0.5, negated with the default wavelength code.
  EXPECT_NEAR(um, -6400 * 0.632992 / 64 * 0.5, 1e-9);
  EXPECT_EQ(card.decoded(2).polarity, true);
  EXPECT_EQ(card.decoded(2).resolution, 2);
  EXPECT_EQ(card.decoded(2).filterCutoff, 3);
  EXPECT_EQ(card.decoded(1).disabled, true);
  EXPECT_EQ(card.setups(), 1);

  card.set_count(2, 12800);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_UM, &um), NO_ERROR) << msgs.text();
  EXPECT_NEAR(um, -12800 * 0.632992 / 64 * 0.5, 1e-9);
  // A lost measurement signal gives no position; the last one stays.
  card.set_channel_status(2, 0x08);
  EXPECT_EQ(pi_dmiCtrl_readPos(si, U_UM, &um), ERR_POS_INSTR_READ);
  EXPECT_NEAR(si->posInstr.position, -12800 * 0.000632992 / 64 * 0.5, 1e-12);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::readPosToven - Error calling pi_toven_read_pos: ERR_POS_INSTR_READ\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\npi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n");
  EXPECT_EQ(pi_toven_close(si), NO_ERROR);
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

TEST_F(PositionReaderSession, Ed2EncoderReadsRelativeToItsFirstReading) {
  sim_sei::reset();
  sim_sei::set_device(4, true, 10.0f);
  read_cal("usded2 COM4");
  ASSERT_EQ(si->posInstrType, POS_USDED2);

  MsgCapture msgs;
  double mm = 1;
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR) << msgs.text();
  EXPECT_EQ(mm, 0.0);
  sim_sei::set_position(4, 10.25f);
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR) << msgs.text();
  EXPECT_NEAR(mm, 0.25, 1e-6);
  // A forced re-initialisation resets the live bus and zeroes again.
  ASSERT_EQ(pi_dmiCtrl_initDmi(si, 1), NO_ERROR) << msgs.text();
  ASSERT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), NO_ERROR);
  EXPECT_EQ(mm, 0.0);
  EXPECT_EQ(sim_sei::calls(),
            (std::vector<std::string>{"InitializeSEI(4, 44)", "IsInitialized()",
                                      "ED2GetPosition1(4)", "ED2GetPosition1(4)",
                                      "IsInitialized()", "ResetSEI()", "InitializeSEI(4, 4)",
                                      "IsInitialized()", "ED2GetPosition1(4)",
                                      "ED2GetPosition1(4)"}));
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(pi_usded2_free_library(), NO_ERROR);
  EXPECT_EQ(sim_sei::violations(), std::vector<std::string>{});
}

}  // namespace
