// A host driving a Tarn instrument board as it does between power-on and power-off: identity,
// supplies, PZT, light, zoom, shutter and a ramp played to its end; and a Wendrik system whose
// light level comes from a serial controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/serial_port.h"
#include "instrument/board/tarn.h"
#include "instrument/board/tarn_testing.h"
#include "instrument/inst_dispatch.h"
#include "sim/rtio/tarn_board.h"
#include "sim/serial/llc_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

struct TarnInstrument : ::testing::Test {
  sim::TarnBoard board;
  sys_info_t* sys = &sysInfo[0];
  MsgCapture msgs;

  void SetUp() override {
    tarn_reset_for_tests();
    sb_set_defaults(sys);
    sys->instrBdType = BD_TARN;
    sys->sysType = SYS_TARN;
    sys->llcInstrType = LLC_INSTR_TARN;
  }
  void TearDown() override {
    tarn_reset_for_tests();
    if (sys->llcInstrHandle != SIO_CLOSED) (void)sio_close(&sys->llcInstrHandle);
    sys_free_text(&sys->llcInstrPort);
    sys_release_for_test(sys);
    EXPECT_EQ(board.violations(), std::vector<std::string>{});
  }
};

TEST_F(TarnInstrument, AHostRunsARampAndPowersTheBoardDown) {
  ScopedVirtualTime virtual_time;  // the zoom's polls
  board.set_zoom_at(0);
  board.set_zoom(sim::TarnBoard::ZoomMode::Arrive, 4);
  board.set_ramp_reads(5);
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  ASSERT_EQ(inst_check_eeprom(sys, 1), NO_ERROR);
  int fault = -1;
  ASSERT_EQ(tarn_read_ps_faults(sys, &fault), NO_ERROR);
  EXPECT_EQ(fault, 0);

  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  ASSERT_EQ(tarn_set_llc(sys, 2000), NO_ERROR);
  EXPECT_EQ(board.light_dac(), 2095);
  ASSERT_EQ(tarn_change_zoom(sys, 1), NO_ERROR);
  int pos = -1;
  ASSERT_EQ(tarn_read_zoom_pos(sys, &pos), NO_ERROR);
  EXPECT_EQ(pos, 1);
  ASSERT_EQ(tarn_change_shutter(sys, 1), NO_ERROR);

  // A ramp rising from the PZT base by 4 counts a sample.
  std::vector<std::uint16_t> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::uint16_t>(4 * i);
  }
  ASSERT_EQ(tarn_ramp_load(sys, 2, 4095, 200, 1000, ramp.data()), NO_ERROR);
  ASSERT_EQ(tarn_ramp_start(sys, 2), NO_ERROR);
  int idle = 0;
  int polls = 0;
  while (idle == 0 && polls < 100) {
    ASSERT_EQ(tarn_read_ramp_idle(sys, &idle), NO_ERROR);
    ++polls;
  }
  EXPECT_EQ(idle, 1);
  EXPECT_EQ(board.ramp_end_address(), 2 * 16384 + 999);

  // Power-off takes the PZT down from where the ramp left it.
  board.clear_pzt_history();
  ASSERT_EQ(tarn_pzt_power(sys, 0), NO_ERROR);
  const std::vector<int> steps = board.pzt_history();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), -7692 + 4 * 999);
  EXPECT_EQ(steps.back(), -8192);
  EXPECT_EQ(steps.size(), static_cast<std::size_t>(4 * 999 + 500 + 1));
  ASSERT_EQ(tarn_change_shutter(sys, 0), NO_ERROR);
  ASSERT_EQ(tarn_close_board(sys), NO_ERROR);
  EXPECT_EQ(board.light_dac(), 0);
  EXPECT_FALSE(board.hv_on());
  EXPECT_EQ(board.motor_control() & 0x10, 0);
  EXPECT_EQ(msgs.text(), "");
}

// In real time: the controller's check drains the line right after a lone CR, which on a
// pseudo-terminal can discard the CR before the peer reads it, and the peer kit would then hold
// the virtual clock for a byte it never gets.
TEST_F(TarnInstrument, AWendrikSystemTakesItsLightFromTheSerialController) {
  LlcController llc(2);
  sys->sysType = SYS_WENDRIK;
  sys->llcInstrType = LLC_INSTR_LQ240KS_B;
  sys->llc[0].rangeMin = 250;
  ASSERT_EQ(sys_set_text(&sys->llcInstrPort, llc.path().c_str()), NO_ERROR);
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  ASSERT_EQ(tarn_set_llc(sys, 9000), NO_ERROR);
  int level = 0;
  ASSERT_EQ(tarn_get_llc(sys, &level), NO_ERROR);
  EXPECT_EQ(level, 9000);
  // The board's own zoom and shutter are not this system's.
  const auto accesses = board.log().size();
  ASSERT_EQ(tarn_change_zoom(sys, 1), NO_ERROR);
  ASSERT_EQ(tarn_change_shutter(sys, 1), NO_ERROR);
  EXPECT_EQ(board.log().size(), accesses);
  ASSERT_EQ(tarn_close_board(sys), NO_ERROR);
  EXPECT_EQ(llc.levels(), (std::vector<int>{250, 9000, 0}));
  EXPECT_EQ(llc.violations(), std::vector<std::string>{});
  EXPECT_EQ(msgs.text(), "");
}

}  // namespace
