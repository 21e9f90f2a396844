// A host's sessions with the position instruments on the instrument's CAN bus and behind the
// QVX motion controller, named by the calibration file: the KVT730 DMI node, a StepNet drive and
// the Renishaw encoder behind one, and the KVT730 read through the motion wrapper library. Each
// reads through the dispatcher as a host does, in virtual time, and the simulations check every
// access they receive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/units.h"
#include "motion/backends/mwi_binding.h"
#include "motion/backends/qvx.h"
#include "motion/mc_config.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_kvt730.h"
#include "motion/position/pi_stepnet.h"
#include "platform/plat_library.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "sim/canbridge/sim_nodes_stepnet.h"
#include "sim/libs/mwi/sim_mwi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// One DMI count in millimetres at an air index of 1, and one Renishaw count.
constexpr double kDmiCount = 2 * 6.32992e-7 / 512 * 1000;
constexpr double kRenishawCount = 2 * 6.32992e-7 / 64 * 1000;

struct CanPositionReaderSession : ::testing::Test {
  ScopedVirtualTime virtual_time;
  TempDir dir;
  sys_info_t* si = &sysInfo[2];

  void SetUp() override {
    sb_set_defaults(si);
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 7}, {0, 1, 2, 3, 4, 5}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 7}));
  }
  void TearDown() override {
    si->posInstrType = POS_NONE;
    si->posInstr.handle = PI_HANDLE_CLOSED;
    si->motionCtrlInfo = nullptr;
    sb_set_defaults(si);
    sys_free_text(&si->posInstrDevice);
    sys_free_text(&si->posInstrConfig);
    sys_free_text(&si->calFilePath);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }
  // A CAN-bridge instrument with the position instrument of `pos_instr`.
  void read_cal(const std::string& pos_instr) {
    const std::string cal =
        dir.write("lab.2",
                  "hx3100 98 12 12345\nVersion none 1 can\nMacAddress 0 1 2 3 4 5\n"
                  "Pifoc 3\nPosInstr " +
                      pos_instr + "\n")
            .string();
    MsgCapture msgs;
    ASSERT_EQ(sb_readCal(2, cal.c_str()), NO_ERROR) << msgs.text();
    ASSERT_EQ(si->instrBdType, BD_CAN);
  }
  double read(int unit) {
    MsgCapture msgs;
    double out = 0;
    EXPECT_EQ(pi_dmiCtrl_readPos(si, unit, &out), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text(), "");
    return out;
  }
};

TEST_F(CanPositionReaderSession, Kvt730NodeIsPresetAtInitAndReadNegatedUnderTheDefaultCode) {
  sim_can::add_dmi();
  sim_can::dmi_set_position(1, 9999);
  sim_can::dmi_set_position(2, 4444);
  read_cal("kvt730 23");
  ASSERT_EQ(si->posInstrType, POS_KVT730);
  si->posInstr.airIndex = 1.0;

  // The first read opens, presets both selected channels and answers 0.
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(sim_can::dmi_position(1), 0);
  EXPECT_EQ(sim_can::dmi_position(2), 0);
  sim_can::dmi_set_position(2, 5120);
  EXPECT_NEAR(read(U_UM), -5120 * kDmiCount * 1000, 1e-9);
  si->posInstr.wavelengthCode = U_LASER_WL_A + 1;
  EXPECT_NEAR(read(U_MM), 5120 * kDmiCount, 1e-12);

  // Channel 2 loses its signal: no position, the report, the last position kept.
  sim_can::dmi_set_status(0x0101);
  MsgCapture msgs;
  double mm = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(si, U_MM, &mm), ERR_POS_INSTR_READ);
  EXPECT_NEAR(si->posInstr.position, 5120 * kDmiCount, 1e-12);
  EXPECT_NE(msgs.text().find("KVT730 channel 2 errors:\n\t\tNo measurement signal present\n"),
            std::string::npos);
  EXPECT_NE(msgs.text().find("pi_dmiCtrl::readPosKvt730 - Error calling pi_kvt730_read_pos: "
                             "ERR_POS_INSTR_READ\n"),
            std::string::npos);
  // A forced re-initialisation resets the node, which clears the error.
  ASSERT_EQ(pi_dmiCtrl_initDmi(si, 1), NO_ERROR) << msgs.text();
  EXPECT_EQ(sim_can::dmi_resets(), 1);
  EXPECT_EQ(pi_kvt730_close(si), NO_ERROR);
}

TEST_F(CanPositionReaderSession, StepnetDriveIsReadScaledAndNotNegated) {
  sim_can::add_stepnet(12, plat_monotonic_ns, 0x0001);
  sim_can::stepnet_set_position(12, 31337);
  sim_can::stepnet_set_fault(12, true);
  read_cal("stepnet 12 0.0005");
  ASSERT_EQ(si->posInstrType, POS_STEPNET);

  // The fault at the first read's initialisation is cleared by a reset pulse.
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(plat_monotonic_ns() - start, 1'100'000'000);
  EXPECT_EQ(sim_can::stepnet_pulses(12), 1);
  EXPECT_EQ(sim_can::stepnet_presets(12), std::vector<std::int32_t>{0});
  sim_can::stepnet_script_counts(12, {20000, -40000});
  EXPECT_DOUBLE_EQ(read(U_MM), 10.0);
  EXPECT_DOUBLE_EQ(read(U_MM), -20.0);
  EXPECT_EQ(pi_stepnet_close(si), NO_ERROR);
  EXPECT_EQ(si->posInstr.handle, PI_HANDLE_CLOSED);
}

TEST_F(CanPositionReaderSession, RenishawEncoderIsReadInWavelengthsOfAir) {
  sim_can::add_stepnet(7, plat_monotonic_ns, 0x0001);
  read_cal("renishaw_stepnet 7");
  ASSERT_EQ(si->posInstrType, POS_RENISHAW_STEPNET);
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(sim_can::stepnet_pulses(7), 0);  // no fault, no force: no reset
  sim_can::stepnet_set_position(7, 64);
  EXPECT_NEAR(read(U_MM), kRenishawCount / PI_AIR_INDEX_DEFAULT * 64, 1e-15);
}

// The QVX controller opened as the motion set-up opens it, and the DMI read through it.
TEST_F(CanPositionReaderSession, QvxKvt730IsReadThroughTheMotionControllersLibrary) {
  sim_mwi::reset();
  read_cal("qvxkvt730 13");
  ASSERT_EQ(si->posInstrType, POS_QVXKVT730);
  si->posInstr.airIndex = 1.0;
  mc_info_t mc{};
  mc.handle = -1;
  si->motionCtrlInfo = &mc;
  ASSERT_EQ(mc_select_controller(si, &mc, "QuorventX"), NO_ERROR);
  const std::string path = dir.write("motion.cfg", "axes\n").string();
  {
    MsgCapture open_msgs;
    ASSERT_EQ(mc_open_comm_thread_qvx(si, path.c_str(), 1, 0), NO_ERROR) << open_msgs.text();
    ASSERT_EQ(mc_config_from_mwi(&mc), NO_ERROR);
  }
  ASSERT_TRUE(sim_mwi::edit(mc.handle, [](sim_mwi::connection_t& c) {
    c.dmi_position[0] = 1000;
    c.dmi_status = 0x0001;  // an error the reset cures
    for (sim_mwi::axis_t& a : c.axis) a.home_state = 1;
  }));
  EXPECT_EQ(read(U_MM), 0.0);
  EXPECT_EQ(sim_mwi::connection(mc.handle).dmi_resets, 1);
  EXPECT_EQ(mc.axis[2].home_found, 1);
  ASSERT_TRUE(sim_mwi::edit(mc.handle, [](sim_mwi::connection_t& c) {
    c.dmi_position[0] = 1024;  // the reset zeroed the counts
  }));
  EXPECT_NEAR(read(U_MM), -1024 * kDmiCount, 1e-12);

  MsgCapture msgs;
  EXPECT_EQ(pi_qvx_kvt730_close(si), NO_ERROR);
  EXPECT_EQ(mc_close_comm_qvx(si, &mc), NO_ERROR) << msgs.text();
  mc_reset_controller(si, &mc);
  u_free_fn(mc.joystick_stack);
  u_free_fn(mc.pos_report_stack);
  if (mc_mwi_entry_points.module != nullptr) plat_library_free(mc_mwi_entry_points.module);
  mc_mwi_entry_points = mc_mwi_entry_points_t{};
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
  sim_mwi::reset();
}

}  // namespace
