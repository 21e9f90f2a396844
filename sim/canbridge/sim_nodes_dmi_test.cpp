/*
 * Drives the DMI and amplifier models through the bridge's SDO calls and checks the results
 * through the control functions. The fixture resets the simulation, connects one bridge and adds
 * both nodes; its read and write helpers turn each transfer into an abort code, with 0 for
 * success. The tests cover refused transfers, the scripted DMI reset, and fault edges with the
 * loop-mode history. Loops that repeat a scenario add the node again, which puts its counters back
 * to 0.
 */
#include "sim/canbridge/sim_nodes_dmi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"

namespace {

using namespace sim_can;

// A connected bus with the DMI and the Z amplifier, driven through the bridge entry points.
class SimNodesDmi : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    set_connected(ip_word({10, 0, 0, 5}));
    add_dmi();
    add_amplifier(20);
  }
  void TearDown() override { reset(); }

  // The abort code of a transfer, 0 when it completed.
  static std::uint32_t read(std::uint8_t node, std::uint16_t index, std::uint8_t sub, void* buf,
                            int count) {
    can_sdo_status_t st{};
    // A refused transfer still returns CAN_RESULT_OK; the refusal shows only in the status, which
    // the next line turns into the abort code.
    EXPECT_EQ(CAN_SDORead(node, index, sub, buf, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  static std::uint32_t write(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                             std::uint32_t value, int count) {
    can_sdo_status_t st{};
    // Sends the first count bytes of value, which on a little-endian host are its low bytes:
    // 0x8000 with count 2 goes out as 00 80.
    EXPECT_EQ(CAN_SDOWrite(node, index, sub, &value, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
};

TEST_F(SimNodesDmi, WhatARealNodeRefusesIsAnAbortAndAViolation) {
  // Two samples make the domain exactly 8 bytes, so reads of 4 and 12 fall on either side of it.
  dmi_set_capture({1, 2});
  std::uint8_t buf[16] = {};
  struct {
    const char* what;
    std::uint32_t abort;
    std::function<std::uint32_t()> transfer;
  } cases[] = {
      {"capture read of another size", ABORT_LENGTH_LOW,
       [&] { return read(48, 0x2002, 4, buf, 4); }},
      {"capture read too long", ABORT_LENGTH_HIGH, [&] { return read(48, 0x2002, 4, buf, 12); }},
      {"status read of two bytes", ABORT_LENGTH, [&] { return read(48, 0x1002, 0, buf, 2); }},
      {"control read", ABORT_READ_WRITE_ONLY, [&] { return read(48, 0x2100, 0, buf, 2); }},
      {"unknown DMI command", ABORT_RANGE, [&] { return write(48, 0x2100, 0, 0x1234, 2); }},
      {"position written", ABORT_WRITE_READ_ONLY, [&] { return write(48, 0x6020, 1, 5, 4); }},
      {"third channel", ABORT_NO_SUBINDEX, [&] { return read(48, 0x6020, 3, buf, 4); }},
      {"statusword of four bytes", ABORT_LENGTH, [&] { return read(20, 0x6041, 0, buf, 4); }},
      {"loop mode 1", ABORT_RANGE, [&] { return write(20, 0x21D6, 0, 1, 2); }},
      {"following error written", ABORT_WRITE_READ_ONLY,
       [&] { return write(20, 0x60F4, 0, 0, 4); }},
      {"amplifier on no node", ABORT_TIMEOUT, [&] { return read(22, 0x6041, 0, buf, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty log, so the one violation expected belongs to its transfer
    // alone.
    clear_logs();
    EXPECT_EQ(c.transfer(), c.abort);
    EXPECT_EQ(violations().size(), 1u);
  }
  // The refused mode 1 stays out of the dictionary but is in the write history.
  EXPECT_EQ(amp_loop_mode(20), 0);
  EXPECT_EQ(amp_loop_writes(20), (std::vector<std::uint16_t>{1}));
}

TEST_F(SimNodesDmi, DmiResetIsBusyForItsPollsThenClearsTheErrorUnlessScripted) {
  std::uint8_t busy = 0;
  for (bool clears : {true, false}) {
    SCOPED_TRACE(clears);
    add_dmi();
    dmi_set_status(0x00400001);
    dmi_script_reset(2, clears);
    // Before any reset the node is not busy.
    EXPECT_EQ(read(48, 0x2000, 0, &busy, 1), 0u);
    EXPECT_EQ(busy, 0);
    ASSERT_EQ(write(48, 0x2100, 0, 0x8000, 2), 0u);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(read(48, 0x2000, 0, &busy, 1), 0u);
      seen.push_back(busy);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(dmi_status(), clears ? 0x00400000u : 0x00400001u);
    EXPECT_EQ(dmi_resets(), 1);
    // One read before the reset and four after it.
    EXPECT_EQ(dmi_busy_reads(), 5);
  }
  // The home-required flag goes with its own command.
  ASSERT_EQ(write(48, 0x2100, 0, 0x0040, 2), 0u);
  // The last pass ran with clears false, so bit 0 is still set and only bit 22 goes: 0x00400001
  // becomes 0x00000001.
  EXPECT_EQ(dmi_status(), 0x00000001u);
  EXPECT_EQ(dmi_home_required_clears(), 1);
  // A preset is loaded into its channel.
  ASSERT_EQ(write(48, 0x6010, 2, 0xFFFFFFF0, 4), 0u);
  EXPECT_EQ(dmi_preset(2), -16);
  EXPECT_EQ(dmi_position(2), -16);
  EXPECT_EQ(dmi_position(1), 0);
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimNodesDmi, AmplifierFaultClearsOnTheRisingEdgeOfControlBit7UnlessItSticks) {
  for (bool sticks : {false, true}) {
    SCOPED_TRACE(sticks);
    // Also sets the remembered controlword back to 0; otherwise bit 7, left high by the first
    // pass, would still be remembered at the start of the second.
    add_amplifier(20);
    amp_set_statusword(20, 0x0400);
    amp_set_fault(20, true, true);
    amp_fault_sticks(20, sticks);
    EXPECT_EQ(amp_statusword(20), 0x0408);
    EXPECT_EQ(amp_mfr_status(20), 0x00080000u);
    // Bit 7 low does nothing; high is the edge; high again is no new edge.
    ASSERT_EQ(write(20, 0x6040, 0, 0x000F, 2), 0u);
    EXPECT_EQ(amp_fault_resets(20), 0);
    EXPECT_EQ(amp_statusword(20), 0x0408);
    ASSERT_EQ(write(20, 0x6040, 0, 0x008F, 2), 0u);
    ASSERT_EQ(write(20, 0x6040, 0, 0x008F, 2), 0u);
    EXPECT_EQ(amp_fault_resets(20), 1);
    EXPECT_EQ(amp_statusword(20), sticks ? 0x0408 : 0x0400);
    EXPECT_EQ(amp_mfr_status(20), sticks ? 0x00080000u : 0u);
  }
  amp_set_window(20, -3);
  amp_set_following_error(20, INT32_MIN);
  std::int32_t v = 0;
  EXPECT_EQ(read(20, 0x6067, 0, &v, 4), 0u);
  EXPECT_EQ(v, -3);
  EXPECT_EQ(read(20, 0x60F4, 0, &v, 4), 0u);
  EXPECT_EQ(v, INT32_MIN);
  ASSERT_EQ(write(20, 0x21D6, 0, 2, 2), 0u);
  ASSERT_EQ(write(20, 0x21D6, 0, 0, 2), 0u);
  // The history starts empty because the loop's last pass added the amplifier again.
  EXPECT_EQ(amp_loop_writes(20), (std::vector<std::uint16_t>{2, 0}));
  EXPECT_TRUE(violations().empty());
  // The fixture adds an amplifier on node 20 only, so node 22 has no model.
  EXPECT_THROW(amp_fault_sticks(22, true), std::out_of_range);
}

}  // namespace
