/*
 * Checks the StepNet drive model over the bus: reset pulses, refusals, scripted positions and the
 * transfer log. The control functions set up the drive on node 9, the fixture's helpers do the
 * transfers, and the stepnet_ getters show what the model recorded. Time stands still unless a
 * test moves g_now, so stamps can be compared exactly.
 */
#include "sim/canbridge/sim_nodes_stepnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"

namespace {

using namespace sim_can;

// A global because the clock given to add_stepnet is a lambda without captures; SetUp sets it back
// to 0.
std::int64_t g_now = 0;

// A connected bus with a StepNet drive on node 9, stamped by a clock the test moves.
class SimNodesStepnet : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    set_connected(ip_word({10, 0, 0, 5}));
    g_now = 0;
    add_stepnet(
        9, [] { return g_now; }, 0x0011);
  }
  void TearDown() override { reset(); }

  static std::uint32_t read(std::uint16_t index, void* buf, int count) {
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDORead(9, index, 0, buf, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  // Sends the first count bytes of value, which are its low bytes on a little-endian host.
  static std::uint32_t write(std::uint16_t index, std::uint32_t value, int count) {
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDOWrite(9, index, 0, &value, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  static std::uint16_t status() {
    std::uint16_t s = 0;
    EXPECT_EQ(read(STEPNET_STATUS, &s, 2), 0u);
    return s;
  }
  static std::int32_t position() {
    std::int32_t p = 0;
    EXPECT_EQ(read(STEPNET_POSITION, &p, 4), 0u);
    return p;
  }
};

TEST_F(SimNodesStepnet, AWholePulseOfTheResetBitClearsAFaultUnlessItStays) {
  // Both passes use the same drive, so the pulse count runs on to 2: a pulse counts even when the
  // fault stays.
  for (bool stays : {false, true}) {
    SCOPED_TRACE(stays);
    stepnet_set_status(9, 0x0101);
    stepnet_set_fault(9, true);
    stepnet_fault_stays(9, stays);
    // 0x0101 with the fault bits 0x00A0 is 0x01A1; the bits outside the mask must survive both
    // setting and clearing.
    EXPECT_EQ(status(), 0x01A1);
    // Half a pulse is no reset.
    EXPECT_EQ(write(STEPNET_CONTROL, 0x0015, 2), 0u);
    EXPECT_EQ(status(), 0x01A1);
    EXPECT_EQ(write(STEPNET_CONTROL, 0x0011, 2), 0u);
    EXPECT_EQ(status(), stays ? 0x01A1 : 0x0101);
  }
  EXPECT_EQ(stepnet_pulses(9), 2);
  // Clearing a bit that is already clear completes no pulse.
  EXPECT_EQ(write(STEPNET_CONTROL, 0x0011, 2), 0u);
  EXPECT_EQ(stepnet_pulses(9), 2);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SimNodesStepnet, WhatADriveRefusesIsAnAbortAndAViolation) {
  std::uint8_t buf[8] = {};
  EXPECT_EQ(write(STEPNET_CONTROL, 0x0014, 2), ABORT_RANGE);  // bit 0 changed with bit 2
  EXPECT_EQ(stepnet_control(9), 0x0011);
  EXPECT_EQ(read(STEPNET_STATUS, buf, 4), ABORT_LENGTH);
  EXPECT_EQ(write(STEPNET_STATUS, 0, 2), ABORT_WRITE_READ_ONLY);
  // Two bytes are too few for the four-byte counter.
  EXPECT_EQ(write(STEPNET_POSITION, 5, 2), ABORT_LENGTH_LOW);
  EXPECT_EQ(violations().size(), 4u);
  EXPECT_EQ(violations()[0],
            "CAN_SDOWrite(9, 0x2194, 0): control 0x0014 changes bits besides the reset bit of "
            "0x0011");
  // The refused 0x0014 had bit 2 set, so this shows that a refusal opens no pulse.
  EXPECT_EQ(stepnet_pulses(9), 0);
}

TEST_F(SimNodesStepnet, ReadsFollowTheScriptUntilAPresetAndEveryTransferIsStamped) {
  stepnet_script_counts(9, {10, -20, 30});
  g_now = 5;
  EXPECT_EQ(position(), 10);
  EXPECT_EQ(position(), -20);
  g_now = 7;
  EXPECT_EQ(position(), 30);
  EXPECT_EQ(position(), 30);  // the last count stays
  // These counts are never read: the preset drops them, and the next read gives -4 instead of 1.
  stepnet_script_counts(9, {1, 2});
  EXPECT_EQ(write(STEPNET_POSITION, static_cast<std::uint32_t>(-4), 4), 0u);
  EXPECT_EQ(position(), -4);
  EXPECT_EQ(stepnet_presets(9), std::vector<std::int32_t>{-4});
  // A fault arises after the scripted number of position reads.
  stepnet_fault_after_reads(9, 1);
  position();
  EXPECT_EQ(status() & STEPNET_FAULT_BITS, 0);
  position();
  EXPECT_EQ(status() & STEPNET_FAULT_BITS, STEPNET_FAULT_BITS);

  // Ten entries: four scripted reads, the preset at index 4, the read of -4, then two position
  // reads each followed by a status read.
  const std::vector<stepnet_transfer_t> log = stepnet_transfers(9);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[0].ns, 5);
  EXPECT_EQ(log[2].ns, 7);
  EXPECT_EQ(log[1].value, -20);
  EXPECT_TRUE(log[4].write);
  EXPECT_EQ(log[4].index, STEPNET_POSITION);
  EXPECT_EQ(log[4].value, -4);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

}  // namespace
