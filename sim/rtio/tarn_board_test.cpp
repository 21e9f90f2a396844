/*
 * Drives the simulated board through the public port calls and compares what the caller reads with
 * the state and violations the board recorded. The fixture's board exists before SetUp opens
 * instance 0, and the handle is closed before the board is destroyed. Checks run through refused
 * accesses, zoom timing, ramp timing and injected failures, with progress counted in status reads
 * rather than time.
 */
#include "sim/rtio/tarn_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/port_io.h"
#include "tests/support/msg_capture.h"

namespace {

struct TarnBoardSim : ::testing::Test {
  sim::TarnBoard board;
  rtio_handle_t h = RTIO_CLOSED;
  MsgCapture msgs;  // the driver layer's failure lines

  void SetUp() override { ASSERT_EQ(rtio_open(0, &h), NO_ERROR); }
  void TearDown() override { (void)rtio_close(&h); }

  // A failed ASSERT leaves only this helper, so the calling test carries on.
  void out(int port, unsigned v) { ASSERT_EQ(rtio_out_byte(h, port, v), NO_ERROR); }
  std::uint8_t in(int port) {
    std::uint8_t v = 0;
    EXPECT_EQ(rtio_in_byte(h, port, &v), NO_ERROR);
    return v;
  }
};

TEST_F(TarnBoardSim, RefusesWhatTheBoardCannotTake) {
  struct Case {
    const char* violation;
    std::function<void()> access;
  };
  const Case cases[] = {
      {"non-byte write of register 0", [&] { ASSERT_EQ(rtio_out_word(h, 0, 1), NO_ERROR); }},
      {"read of unknown register 40", [&] { in(40); }},
      {"write of read-only register 4", [&] { out(4, 1); }},
      {"read of write-only register 2", [&] { in(2); }},
      {"PZT DAC value 8447", [&] { out(14, 0xFF), out(15, 0x20); }},
      {"light level 4096 above 4095", [&] { out(12, 0x00), out(13, 0x10); }},
      {"ramp word 16384 with bit 14 at address 0",
       [&] { out(11, 0), out(10, 0), out(16, 0), out(17, 0x40); }},
      {"ramp memory write outside memory, page 8192", [&] { out(11, 0x20), out(10, 0), out(16, 1); }},
      {"ramp started with a fault present", [&] {
         board.set_faults(true, false);
         out(1, 0x41);
       }},
      {"ramp started with a fault present", [&] { out(1, 0x01); }},  // high voltage off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violation);
    // A fresh board keeps the list to one entry per case. It also clears the fault set by the
    // next-to-last case, so the last one fails only because high voltage is off.
    board.reset();
    c.access();
    EXPECT_EQ(board.violations(), std::vector<std::string>{c.violation});
  }
  // The edges of the ranges are fine.
  board.reset();
  // The low byte goes first and the high byte latches the value: 0xE000 as a signed 16-bit number
  // is 57344 - 65536 = -8192.
  out(14, 0x00), out(15, 0xE0);  // -8192
  out(14, 0xFF), out(15, 0x1F);  // 8191
  out(12, 0xFF), out(13, 0x0F);  // 4095
  // Page 0x1FFF is 8191 and ports 30 and 31 hold its word 7, giving 8191 * 8 + 7 = 65535.
  out(11, 0x1F), out(10, 0xFF), out(30, 0xFF), out(31, 0xBF);  // address 65535, bits 15 and 0-13
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(board.pzt_history(), (std::vector<int>{-8192, 8191}));
  EXPECT_EQ(board.memory(65535), 0xBFFF);
}

TEST_F(TarnBoardSim, ZoomReachesItsSwitchAfterItsReadsOrTrips) {
  board.set_zoom(sim::TarnBoard::ZoomMode::Arrive, 2);
  out(0, 0x02);  // toward position 1
  EXPECT_EQ(in(0) & 0x1C, 0);
  EXPECT_EQ(in(0) & 0x1C, 0x08);
  board.set_zoom(sim::TarnBoard::ZoomMode::Trip, 1);
  out(0, 0x01);
  EXPECT_EQ(in(0) & 0x1C, 0x10);
  EXPECT_EQ(in(0) & 0x1C, 0x10);  // latched
  out(0, 0x08);                    // reset pulse
  EXPECT_EQ(in(0) & 0x1C, 0x00);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
}

TEST_F(TarnBoardSim, ARampPlaysForItsReadsAndStopsAtItsEnd) {
  board.set_ramp_reads(2);
  out(2, 0x00), out(3, 0x40), out(6, 0x10), out(7, 0x40);  // 0x4000 .. 0x4010
  // Bit 6 goes on before bit 0 starts the ramp; 0x01 alone is refused in the first test.
  out(1, 0x40), out(1, 0x41);
  EXPECT_TRUE(board.ramp_running());
  EXPECT_EQ(in(1) & 0x02, 0x02);
  EXPECT_EQ(in(1) & 0x02, 0x00);
  EXPECT_EQ(in(4), 0x10);
  EXPECT_EQ(in(5), 0x40);
  EXPECT_EQ(board.ramp_starts(), 1);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
}

TEST_F(TarnBoardSim, AChosenRegisterFailsAfterItsSkip) {
  // One access passes, then two fail. Reads and writes of register 0 use up the same count.
  board.fail_register(0, 2, 31, 1);
  std::uint8_t v = 0;
  EXPECT_EQ(rtio_in_byte(h, 0, &v), NO_ERROR);
  EXPECT_EQ(rtio_in_byte(h, 1, &v), NO_ERROR);  // another register is untouched
  EXPECT_EQ(rtio_in_byte(h, 0, &v), ERR_RTIO);
  EXPECT_EQ(rtio_out_byte(h, 0, 1), ERR_RTIO);
  EXPECT_EQ(rtio_in_byte(h, 0, &v), NO_ERROR);
  EXPECT_EQ(board.motor_control(), 0);  // the failed write was not carried out
}

}  // namespace
