/*
 * Exercises the ramp node models through CAN_SDORead and CAN_SDOWrite, as a client of the bridge
 * would. A test scripts a node with the ramp_ and pi_ control functions, moves data over the bus,
 * then compares abort codes, counters and the exact violation text. The simulation's state is
 * global, so the fixture resets it before and after each test, and clear_logs separates the steps
 * within a test. Helpers turn a transfer into one number, 0 for done or the abort code, so a
 * refusal can be compared directly.
 */
#include "sim/canbridge/sim_nodes_ramp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"

namespace {

using namespace sim_can;

// A connected bus with the bridge's ramp objects and the triple PZT node, driven through the
// bridge entry points.
class SimNodesRamp : public ::testing::Test {
 protected:
  // The reset comes first because the nodes and logs belong to the process, not to the fixture.
  // Firmware 10.9 is the lowest with the align diode objects, which the refusal test needs, and
  // leaving out pi_scanner keeps the PI objects absent.
  void SetUp() override {
    reset();
    add_bridge({{10, 0, 0, 6}, {0, 0x50, 0xC2, 1, 2, 6}, 1});
    set_connected(ip_word({10, 0, 0, 6}));
    add_ramp_bridge(10, 9);
    add_pzt_ramp_node(TRIPLE_PZT_NODE);
  }
  void TearDown() override { reset(); }

  // The abort code of a transfer, 0 when it completed.
  static std::uint32_t read(std::uint8_t node, std::uint16_t index, std::uint8_t sub, void* buf,
                            int count) {
    // Two results are kept apart: the call must return CAN_RESULT_OK even when the node aborts,
    // and the abort itself shows only in the status structure.
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDORead(node, index, sub, buf, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  static std::uint32_t write(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                             const void* buf, int count) {
    can_sdo_status_t st{};
    EXPECT_EQ(CAN_SDOWrite(node, index, sub, buf, count, &st), CAN_RESULT_OK);
    return st.result == CAN_SDO_RESULT_DONE ? 0 : st.abortCode;
  }
  static std::uint32_t write_u8(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                std::uint8_t v) {
    return write(node, index, sub, &v, 1);
  }
  static std::uint8_t status(std::uint8_t node) {
    // 0xEE is neither idle nor busy, so a read that leaves the buffer untouched fails the
    // comparison.
    std::uint8_t v = 0xEE;
    EXPECT_EQ(read(node, 0x2000, 0, &v, 1), 0u);
    return v;
  }
};

TEST_F(SimNodesRamp, ARampRunsForItsScriptedReadsAndAStartWhileBusyIsRefused) {
  for (std::uint8_t node : {BRIDGE_NODE, TRIPLE_PZT_NODE}) {
    SCOPED_TRACE(int(node));
    ramp_script_busy(node, 2);
    // The bridge takes only full tables of 16384 samples (32768 bytes), while the PZT node accepts
    // a short one, here 10 samples or 20 bytes.
    std::vector<std::uint16_t> samples(node == BRIDGE_NODE ? 16384 : 10, 3);
    // The start runs the slot selected here, so slot 2 is chosen and its object 0x2005 is filled
    // before 0x2000 is written.
    ASSERT_EQ(write_u8(node, 0x2001, 0, 2), 0u);
    ASSERT_EQ(write(node, 0x2005, 5, samples.data(), int(samples.size() * 2)), 0u);
    EXPECT_EQ(value_u8(node, 0x2005, 1), 1);
    ASSERT_EQ(write_u8(node, 0x2000, 0, 1), 0u);
    // The refused start must neither count nor use up a busy read: the status still reads 1, 1, 0
    // and ramp_starts stays at 1.
    EXPECT_EQ(write_u8(node, 0x2000, 0, 1), ABORT_GENERAL);
    EXPECT_EQ(status(node), 1);
    EXPECT_EQ(status(node), 1);
    EXPECT_EQ(status(node), 0);
    EXPECT_EQ(ramp_starts(node), 1);
    EXPECT_EQ(ramp_status_reads(node), 3);
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_EQ(violations()[0],
              "CAN_SDOWrite(" + std::to_string(node) + ", 0x2000, 0): start while a ramp runs");
    // The next node's pass expects exactly one violation at index 0, so this one's must go.
    clear_logs();
  }
}

TEST_F(SimNodesRamp, WhatTheNodesRefuseIsAnAbortAndAViolation) {
  // Large enough to back the short bridge transfer: 32766 bytes are 16383 samples, one below a
  // full table.
  std::vector<std::uint16_t> samples(16384);
  const struct {
    const char* what;
    std::function<std::uint32_t()> transfer;
    std::uint32_t abort;
  } cases[] = {
      {"start of a slot without samples", [] { return write_u8(127, 0x2000, 0, 1); },
       ABORT_GENERAL},
      {"select 4", [] { return write_u8(127, 0x2001, 0, 4); }, ABORT_RANGE},
      {"bridge trigger 256",
       [] {
         std::uint16_t v = 256;
         return write(127, 0x2003, 2, &v, 2);
       },
       ABORT_RANGE},
      {"PZT trigger 0x4000",
       [] {
         std::uint16_t v = 0x4000;
         return write(62, 0x2003, 2, &v, 2);
       },
       ABORT_RANGE},
      {"PZT gain 0x4000",
       [] {
         std::uint16_t v = 0x4000;
         return write(62, 0x2003, 7, &v, 2);
       },
       ABORT_RANGE},
      {"bridge samples short", [&samples] { return write(127, 0x2003, 5, samples.data(), 32766); },
       ABORT_LENGTH_LOW},
      {"PZT samples odd", [&samples] { return write(62, 0x2003, 5, samples.data(), 3); },
       ABORT_LENGTH},
      {"PZT samples too many",
       [] {
         // 32770 bytes are 16385 samples, one more than a table of 16384.
         std::vector<std::uint8_t> b(32770);
         return write(62, 0x2003, 5, b.data(), 32770);
       },
       ABORT_LENGTH_HIGH},
      {"diode before enable", [] { return write_u8(127, 0x6220, 1, 1); }, ABORT_GENERAL},
      {"sync rate beyond 100000",
       [] {
         float f = 100001;
         return write(127, 0x2030, 0, &f, 4);
       },
       ABORT_RANGE},
      {"no PI scanner", [] { return write_u8(127, 0x2041, 6, 1); }, ABORT_NO_OBJECT},
  };
  // The cases share one fixture, so each must leave the nodes as they were. Clearing the log first
  // ties the single violation to the case just run.
  for (const auto& c : cases) {
    clear_logs();
    EXPECT_EQ(c.transfer(), c.abort) << c.what;
    EXPECT_EQ(violations().size(), 1u) << c.what;
  }
  clear_logs();
  // Enabling through 0x6240 comes after the loop, because earlier it would let the "diode before
  // enable" case succeed.
  ASSERT_EQ(write_u8(127, 0x6240, 1, 1), 0u);
  EXPECT_EQ(write_u8(127, 0x6220, 1, 1), 0u);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SimNodesRamp, FirmwareDecidesWhichObjectsExist) {
  const struct {
    int major, minor;
    int trigger_size;  // of 0x2010 sub 5
    bool diode;
    bool new_pi_status;
  } cases[] = {{1, 11, 1, false, false}, {1, 12, 2, false, false}, {6, 6, 2, false, true},
               {7, 0, 2, false, false},  {10, 8, 2, false, true},  {10, 9, 2, true, true}};
  // Each pass defines the bridge anew with a scanner, so that one of the two PI status objects
  // exists. Version 7.0 is newer than 6.6 yet has the old one, since major and minor must each
  // exceed 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    add_ramp_bridge(c.major, c.minor, 1);
    EXPECT_EQ(value(127, 0x2010, 5).size(), std::size_t(c.trigger_size));
    std::uint8_t b = 0;
    EXPECT_EQ(read(127, 0x6220, 1, &b, 1), c.diode ? 0u : ABORT_NO_OBJECT);
    std::uint16_t w = 0;
    EXPECT_EQ(read(127, 0x2040, 0, &w, 2), c.new_pi_status ? 0u : ABORT_NO_OBJECT);
    // With the new status word the abort names the subindex, as 0x2041 itself still exists with
    // its other entries.
    EXPECT_EQ(read(127, 0x2041, 11, &w, 2), c.new_pi_status ? ABORT_NO_SUBINDEX : 0u);
    clear_logs();
  }
}

TEST_F(SimNodesRamp, PiScannerAnswersTheSelectedRampAndCountsTablesTwoSecondsAfterALoad) {
  add_ramp_bridge(7, 6, 1);
  pi_set_ramp(3, 20.5f, -300);
  ASSERT_EQ(write_u8(127, 0x2041, 1, 3), 0u);
  float f = 0;
  ASSERT_EQ(read(127, 0x2041, 2, &f, 4), 0u);
  EXPECT_EQ(f, 20.5f);
  ASSERT_EQ(read(127, 0x2041, 3, &f, 4), 0u);
  EXPECT_EQ(f, -300.0f);
  // Scanner type 1 has 15 ramps, so 16 is the first number refused.
  EXPECT_EQ(write_u8(127, 0x2041, 1, 16), ABORT_RANGE);
  pi_set_ddl_tables(9);
  ASSERT_EQ(write_u8(127, 0x2041, 19, 0), 0u);
  // Starts at 99 so that the 0 expected below can only come from the node.
  std::uint16_t n = 99;
  ASSERT_EQ(read(127, 0x2041, 20, &n, 2), 0u);
  EXPECT_EQ(n, 0);  // no time has passed on the clock
  EXPECT_EQ(pi_ddl_loads(), 1);
  // A bridge ramp start with the scanner fitted is a fault of the library.
  clear_logs();
  // No samples are loaded either, and that gives the same abort code, so only the violation text
  // shows that the scanner was the reason.
  EXPECT_EQ(write_u8(127, 0x2000, 0, 1), ABORT_GENERAL);
  EXPECT_EQ(violations(), std::vector<std::string>{
                              "CAN_SDOWrite(127, 0x2000, 0): bridge ramp start with a PI scanner "
                              "fitted"});
}

}  // namespace
