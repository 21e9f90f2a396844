/*
 * Brings simulated instrument profiles up on the simulated CAN bus and checks, through the bridge
 * library's own calls, that the bus answers what the profile records. A test takes a profile,
 * edits its nodes if needed and hands it to bring_up. It then connects by the bridge's address,
 * since bring_up leaves the bridge unconnected, and only after that enumerates nodes or reads
 * objects. The simulation is global, so the fixture empties it after each test, once it has
 * checked that no violation was recorded.
 */
#include "sim/canbridge/sim_profiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/canbridge/sim_canbridge.h"

namespace {

using namespace sim_can;

// The table is indexed by node id, so the ids come out ascending and the expected lists must be
// sorted the same way.
std::vector<int> enumerated() {
  std::uint8_t table[CAN_NODE_TABLE_SIZE] = {};
  EXPECT_EQ(CAN_EnumerateNodes(table), CAN_RESULT_OK);
  std::vector<int> out;
  for (int id = 0; id < CAN_NODE_TABLE_SIZE; ++id) {
    if (table[id] == CAN_NODE_PRESENT) out.push_back(id);
  }
  return out;
}

// The call's result and the transfer's status are checked apart: a transfer the node aborts can
// still return CAN_RESULT_OK, as the last test shows.
std::uint32_t product(std::uint8_t node) {
  std::uint32_t v = 0;
  can_sdo_status_t st{};
  EXPECT_EQ(CAN_SDORead(node, 0x1018, 2, &v, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE) << int(node);
  return v;
}

class SimProfiles : public ::testing::Test {
 protected:
  void TearDown() override {
    // Read before reset, which empties the simulation.
    EXPECT_EQ(violations(), std::vector<std::string>{});
    reset();
  }
  void connect(const profile_t& p) { set_connected(ip_word(p.bridge.ip)); }
};

TEST_F(SimProfiles, EachFamilyPutsItsNodesOnTheBusWithTheirIdentities) {
  struct row {
    family fam;
    std::vector<int> nodes;
  };
  for (const row& r : {row{family::led, {61, 63, 127}}, row{family::hx310p, {61, 62, 63, 127}},
                       row{family::nd_wheel, {52, 62, 64, 66, 68, 70, 72, 73, 127}}}) {
    profile_t p = profile_of(r.fam);
    bring_up(p);
    EXPECT_FALSE(connected());
    connect(p);
    EXPECT_EQ(enumerated(), r.nodes);
    for (int id : r.nodes) {
      const auto node = static_cast<std::uint8_t>(id);
      std::uint8_t status = 0, state = 0;
      ASSERT_EQ(CAN_FindNode(node, &status), CAN_RESULT_OK);
      EXPECT_EQ(status, CAN_NODE_FOUND) << id;
      ASSERT_EQ(CAN_GetNodeState(node, &state), CAN_RESULT_OK);
      EXPECT_EQ(state, CAN_NODE_OPERATIONAL) << id;
      EXPECT_EQ(product(node), p.node(node).product) << id;
    }
  }
}

TEST_F(SimProfiles, NodeAnswersFollowTheProfile) {
  profile_t p = nd_wheel_profile();
  p.node(72).bus.mode = node_state_mode::operational;
  p.node(72).bus.polls = 3;
  p.node(73).bus.mode = node_state_mode::stuck;
  p.node(73).bus.waiting_state = 0x04;
  p.node(66).bus.mode = node_state_mode::error;
  p.node(66).bus.error_result = CAN_RESULT_TIMEOUT;
  // Find status and enumeration byte are independent: node 70 stays in the enumeration below,
  // while node 68, with byte 0, drops out of it.
  p.node(70).bus.find_status = 1;
  p.node(68).bus.enum_byte = 0;
  p.drop(52);
  bring_up(p);
  connect(p);
  EXPECT_EQ(enumerated(), (std::vector<int>{62, 64, 66, 70, 72, 73, 127}));
  std::uint8_t v = 0;
  // With polls at 3, three reads answer 0x7F and the fourth is operational.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(CAN_GetNodeState(72, &v), CAN_RESULT_OK);
    EXPECT_EQ(v, 0x7F);
  }
  ASSERT_EQ(CAN_GetNodeState(72, &v), CAN_RESULT_OK);
  EXPECT_EQ(v, CAN_NODE_OPERATIONAL);
  ASSERT_EQ(CAN_GetNodeState(73, &v), CAN_RESULT_OK);
  EXPECT_EQ(v, 0x04);
  EXPECT_EQ(CAN_GetNodeState(66, &v), CAN_RESULT_TIMEOUT);
  ASSERT_EQ(CAN_FindNode(70, &v), CAN_RESULT_OK);
  EXPECT_EQ(v, 1);
  // Absence shows in the status, not in the result: the call for the dropped node still succeeds.
  ASSERT_EQ(CAN_FindNode(52, &v), CAN_RESULT_OK);
  EXPECT_EQ(v, 0);
  EXPECT_THROW(p.node(52), std::out_of_range);
}

TEST_F(SimProfiles, PiScannerVariantsCarryTheScannerObjects) {
  for (int scanner : {1, 2}) {
    // A brush product other than the default shows that the argument reaches node 63.
    profile_t p = led_profile(0x267215D7, scanner);
    bring_up(p);
    connect(p);
    EXPECT_EQ(product(63), 0x267215D7u);
    std::uint8_t n = 1;
    can_sdo_status_t st{};
    ASSERT_EQ(CAN_SDOWrite(127, 0x2041, 1, &n, 1, &st), CAN_RESULT_OK);
    EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
    float amplitude = 0;
    ASSERT_EQ(CAN_SDORead(127, 0x2041, 2, &amplitude, 4, &st), CAN_RESULT_OK);
    EXPECT_EQ(amplitude, 12.5f);
  }
  // Brought up over the scanner profile, so this also shows that its objects do not outlive a
  // bring_up.
  bring_up(led_profile());
  set_connected(ip_word(PROFILE_BRIDGE_IP));
  float amplitude = 0;
  can_sdo_status_t st{};
  ASSERT_EQ(CAN_SDORead(127, 0x2041, 2, &amplitude, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.abortCode, ABORT_NO_OBJECT);
  clear_logs();  // the read of a missing object was this test's own doing
}

}  // namespace
