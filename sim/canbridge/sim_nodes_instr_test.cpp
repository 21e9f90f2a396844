/*
 * Drives the simulated LED driver, brush motor and dual-motor nodes through the CAN_ calls and
 * checks what comes back. Every test starts from a connected bridge with freshly added nodes, and
 * the motion tests set something moving by a control call or an object write, then follow it in
 * status reads and queued reports. Status reads are not neutral: they advance a scripted motion,
 * so their number and order matter. The refusal test expects an abort code and exactly one logged
 * violation for each bad transfer.
 */
#include "sim/canbridge/sim_nodes_instr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"

namespace {

using namespace sim_can;

// A connected bus with the optics nodes, driven through the bridge entry points; the motion
// reports of nodes 63, 64 and 68 registered and taken with CAN_GetPDO.
class SimNodesInstr : public ::testing::Test {
 protected:
  // The simulation is global, so it is reset before and after each test. The ids follow the
  // CANopen scheme: 0x1BF is 0x180 + 63 (TPDO1), 0x2C0 is 0x280 + 64 (TPDO2). 0x2C2 belongs to
  // node 66, which should stay silent; it is registered so that a report from it would show up.
  void SetUp() override {
    reset();
    add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    set_connected(ip_word({10, 0, 0, 5}));
    add_led(0x11);
    add_brush_motor(0x267215D5, 5, 6);
    for (std::uint8_t node : {64, 66, 68, 70}) add_dmd(node);
    for (std::uint32_t cob : {0x1BFu, 0x2BFu, 0x2C0u, 0x2C4u, 0x2C2u}) {
      can_pdo_t pdo{};
      pdo.cobId = cob;
      ASSERT_EQ(CAN_RegisterPDO(&pdo), CAN_RESULT_OK);
    }
  }
  void TearDown() override { reset(); }

  static std::uint32_t read(std::uint8_t node, std::uint16_t index, std::uint8_t sub, void* buf,
                            int count) {
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDORead(node, index, sub, buf, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  // Sends the first `count` bytes of the value, which are its low bytes on a little-endian host.
  // The result is 0 for a finished transfer, otherwise the abort code.
  static std::uint32_t write(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                             std::uint32_t value, int count) {
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDOWrite(node, index, sub, &value, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  // Uses up one scripted read on each call. The 0xEE start value keeps an unfilled buffer from
  // passing as a stopped motor (0).
  static std::uint8_t status(std::uint8_t node) {
    std::uint8_t s = 0xEE;
    EXPECT_EQ(read(node, 0x2021, 0, &s, 1), 0u);
    return s;
  }
  // The reports waiting, as "cob: data[0] data[1] data[2]".
  static std::vector<std::string> reports() {
    // Delivery has to finish first, or a report still on its way would be missed here and turn up
    // in the next call. The loop empties the queue, so each call returns only what came since the
    // last one.
    wait_delivered();
    std::vector<std::string> out;
    can_pdo_t pdo{};
    while (waiting_pdos() > 0 && CAN_GetPDO(&pdo) == CAN_RESULT_OK) {
      char text[48];
      std::snprintf(text, sizeof text, "%03X: %02X %02X %02X", pdo.cobId, pdo.data[0], pdo.data[1],
                    pdo.data[2]);
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(SimNodesInstr, WhatARealNodeRefusesIsAnAbortAndAViolation) {
  std::uint8_t buf[8] = {};
  struct {
    const char* what;
    std::uint32_t abort;
    std::function<std::uint32_t()> transfer;
  } cases[] = {
      {"LED limit above 1000", ABORT_RANGE, [] { return write(61, 0x2002, 0, 1001, 2); }},
      {"LED voltage above 10000", ABORT_RANGE, [] { return write(61, 0x2004, 0, 10001, 2); }},
      {"LED PWM above 1 MHz", ABORT_RANGE, [] { return write(61, 0x2006, 0, 1000001, 4); }},
      {"LED level of one byte", ABORT_LENGTH_LOW, [] { return write(61, 0x2001, 0, 1, 1); }},
      {"turret status written", ABORT_WRITE_READ_ONLY, [] { return write(63, 0x2001, 0, 1, 1); }},
      {"zoom codes short read", ABORT_LENGTH_LOW, [&] { return read(63, 0x2015, 0, buf, 4); }},
      {"configuration sub 0", ABORT_NO_SUBINDEX, [&] { return read(63, 0x2020, 0, buf, 2); }},
      {"mode 5", ABORT_RANGE, [] { return write(70, 0x2002, 0, 5, 1); }},
      {"velocity below 10", ABORT_RANGE,
       [] {
         // The helper takes an integer, so the float's bit pattern is copied over: 9.0f becomes
         // 0x41100000. A plain conversion would send the integer 9 instead.
         float v = 9.0f;
         std::uint32_t bits;
         std::memcpy(&bits, &v, 4);
         return write(70, 0x2004, 0, bits, 4);
       }},
      {"status written", ABORT_WRITE_READ_ONLY, [] { return write(68, 0x2021, 0, 0, 1); }},
      {"max current written", ABORT_WRITE_READ_ONLY, [] { return write(68, 0x2036, 0, 9, 2); }},
      {"keypress sub 0", ABORT_NO_SUBINDEX, [] { return write(64, 0x2044, 0, 1, 1); }},
      {"current of four bytes", ABORT_LENGTH_HIGH, [] { return write(66, 0x2034, 0, 1, 4); }},
  };
  for (const auto& c : cases) {
    // Clearing per case makes the count of one below belong to this transfer alone.
    clear_logs();
    EXPECT_EQ(c.transfer(), c.abort) << c.what;
    EXPECT_EQ(violations().size(), 1u) << c.what;
  }
}

TEST_F(SimNodesInstr, HomeSearchCountedInStatusReads) {
  // Two reads of searching, no failure, one read of moving: the fourth read is the first to see
  // the motor stopped.
  dmd_script_home(64, {2, false, 1});
  ASSERT_EQ(write(64, 0x2020, 0, 3, 1), 0u);
  EXPECT_EQ(status(64), 0x0A);  // searching, moving
  EXPECT_EQ(status(64), 0x0A);
  EXPECT_EQ(status(64), 0x02);  // found, moving to the initial position
  EXPECT_EQ(status(64), 0x00);
  EXPECT_EQ(dmd_home_commands(64), 1);
  // Reports follow status changes, not reads: the second 0x0A adds none, so four reads leave three
  // reports.
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"2C0: 0A 00 01", "2C0: 02 00 01", "2C0: 00 00 01"}));
  // With no search reads the first read already shows the failure, and it stays until another
  // search.
  dmd_script_home(64, {0, true, 0});
  ASSERT_EQ(write(64, 0x2020, 0, 3, 1), 0u);
  EXPECT_EQ(status(64), 0x10);
  EXPECT_EQ(status(64), 0x10);
  // Ended by a call (a test's timeline) rather than by reads.
  dmd_script_home(64, {-1, false, -1});
  ASSERT_EQ(write(64, 0x2020, 0, 3, 1), 0u);
  EXPECT_EQ(status(64), 0x0A);
  // Ending the search starts the move to the initial position, which with -1 lasts until
  // dmd_end_move.
  dmd_end_home(64);
  EXPECT_EQ(status(64), 0x02);
  dmd_end_move(64);
  EXPECT_EQ(status(64), 0x00);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SimNodesInstr, CurrentMovesToAnEndAndRingSpotReportsIt) {
  dmd_script_move(68, 1);
  // The cast keeps the two's complement pattern: -300 goes out as 0xFED4 and is read back as -300
  // below.
  ASSERT_EQ(write(68, 0x2034, 0, static_cast<std::uint16_t>(-300), 2), 0u);
  EXPECT_EQ(status(68), 0x02);
  EXPECT_EQ(status(68), 0x00);
  std::uint8_t pos = 0;
  ASSERT_EQ(read(68, 0x2047, 0, &pos, 1), 0u);
  EXPECT_EQ(pos, 2);
  // The last byte is the position: still 1 while moving, 2 only once stopped.
  EXPECT_EQ(reports(), (std::vector<std::string>{"2C4: 02 00 01", "2C4: 00 00 02"}));
  // The auxiliary motor moves the same way but sends no reports.
  dmd_script_move(66, 0);
  ASSERT_EQ(write(66, 0x2034, 0, 500, 2), 0u);
  EXPECT_EQ(status(66), 0x00);
  EXPECT_EQ(reports(), std::vector<std::string>{});
  EXPECT_EQ(dmd_currents(68), std::vector<std::int16_t>{-300});
}

TEST_F(SimNodesInstr, NdLevelReportsMovingThenStoppedOnlyForAChange) {
  ASSERT_EQ(write(64, 0x2028, 0, 700, 2), 0u);
  EXPECT_EQ(reports(), (std::vector<std::string>{"2C0: 02 00 01", "2C0: 00 00 01"}));
  ASSERT_EQ(write(64, 0x2028, 0, 700, 2), 0u);
  EXPECT_EQ(reports(), std::vector<std::string>{});
  dmd_level_never_stops(64, true);
  ASSERT_EQ(write(64, 0x2028, 0, 701, 2), 0u);
  EXPECT_EQ(reports(), std::vector<std::string>{"2C0: 02 00 01"});
  // No stop was reported and the status agrees: the wheel is still moving.
  EXPECT_EQ(status(64), 0x02);
}

TEST_F(SimNodesInstr, TurretAndZoomOfTheBrushMotor) {
  brmtr_set_turret(3, true);
  brmtr_set_turret(3, true);  // no change: no report
  EXPECT_EQ(reports(), std::vector<std::string>{"1BF: 03 80 00"});
  std::uint8_t config[2] = {};
  ASSERT_EQ(read(63, 0x2020, 1, config, 2), 0u);
  EXPECT_EQ(config[0], 5);
  EXPECT_EQ(config[1], 6);
  // The steps are due at 0, 1 and 2 ms on the platform clock, all past by now, so the single read
  // below sees the final code 5 and all three reports are sent.
  brmtr_zoom_move_at(0, 1000000, 2, 5);  // due at once: carried out at the next call
  std::uint8_t code = 0;
  ASSERT_EQ(read(63, 0x2012, 0, &code, 1), 0u);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"2BF: 08 02 00", "2BF: 20 05 00", "2BF: 00 05 00"}));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

}  // namespace
