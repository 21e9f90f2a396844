// A host switches the measurement mode of a CAN system whose zoom changer carries a diffuser
// disk: the frame grabber gives the zoom and diffuser-disk node the disk velocity of the new
// mode's data rate through the instrument node accessors, over the simulated bridge, and
// only when it changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acquisition/acq_test_fixture.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"

namespace {

class CanDiskVelocity : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmd(CAN_NODE_ID_DD_ZOOM);
    sim_can::add_dmd(CAN_NODE_ID_DD_RS);
    g_test_sys_type = SYS_HOLLINPH;
    si->sysType = SYS_HOLLINPH;
    si->instrBdType = BD_CAN;
    si->diffDiskFraction = 0.85f;
    si->nodePresent[CAN_PRESENT_ZOOM_DD] = 1;
    si->nodePresent[CAN_PRESENT_RING_SPOT_DD] = 1;
  }
  void TearDown() override {
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
    sim_can::reset();
    AcqTest::TearDown();
  }
  // The disk-velocity writes the bridge carried since the last call.
  static std::vector<float> velocity_writes() {
    std::vector<float> out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      if (!e.write || e.index != 0x2004) continue;
      EXPECT_EQ(e.node, CAN_NODE_ID_DD_ZOOM);
      EXPECT_EQ(e.byte_count, 4);
      float v = 0;
      std::memcpy(&v, e.bytes.data(), sizeof v);
      out.push_back(v);
    }
    sim_can::clear_logs();
    return out;
  }
  void switch_to(int index, err_code_t expected = 0) {
    pl_meas_mode_t next{index, 0, 1, {}};
    int changed = 0;
    EXPECT_EQ(pl_meas_mode(si, nullptr, &next, nullptr, &changed), expected);
  }
};

TEST_F(CanDiskVelocity, ModeChangesGiveTheZoomDiskTheirVelocityOnce) {
  MsgCapture msgs;
  // Start-up opens the measurement mode A (60 Hz): 60 x 0.85; then the live mode B, for which
  // the measurement mode's velocity holds.
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  EXPECT_EQ(velocity_writes(), std::vector<float>{51.0f});
  EXPECT_FLOAT_EQ(sim_can::value_f32(CAN_NODE_ID_DD_ZOOM, 0x2004, 0), 51.0f);
  EXPECT_EQ(pl_select_mode(si, 0), 0);  // back to A: the same velocity
  EXPECT_EQ(velocity_writes(), std::vector<float>{});
  // Measurement in mode B (30 Hz): 30 / 0.85.
  switch_to(1);
  EXPECT_EQ(velocity_writes(), std::vector<float>{30 / 0.85f});
  EXPECT_FLOAT_EQ(si->lastZoomDdVel, 30 / 0.85f);
  // Another frame skip in the same mode re-opens it at the same velocity: nothing written.
  pl_meas_mode_t skip{1, 2, 1, {}};
  EXPECT_EQ(pl_meas_mode(si, nullptr, &skip, nullptr, nullptr), 0);
  EXPECT_EQ(velocity_writes(), std::vector<float>{});
  // A calibrated rate wins over the mode's.
  si->diffDiskRate = 40.0f;
  switch_to(0);
  EXPECT_EQ(velocity_writes(), std::vector<float>{40.0f});
  // The ring/spot disk is never touched by a mode change.
  for (const sim_can::sdo_entry& e : sim_can::sdo_log()) EXPECT_NE(e.node, CAN_NODE_ID_DD_RS);
}

TEST_F(CanDiskVelocity, ARefusedVelocityEndsTheModeChangeAndIsNotKept) {
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  ASSERT_EQ(pl_select_mode(si, 0), 0);
  velocity_writes();
  msgs.clear();
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1,
                          sim_can::transfers_of(CAN_NODE_ID_DD_ZOOM, 0x2004));
  switch_to(1, ERR_CAN_SDO_ZOOM_ERROR);
  EXPECT_NE(msgs.text().find("pl_device_setup: ERR_CAN_SDO_ZOOM_ERROR\n"), std::string::npos)
      << msgs.text();
  EXPECT_FLOAT_EQ(si->lastZoomDdVel, 51.0f);  // the refused value is not kept
  switch_to(0);
  EXPECT_EQ(velocity_writes(), std::vector<float>{30 / 0.85f});  // the refused one only: A has 51
  // Without the node nothing is sent at all.
  si->nodePresent[CAN_PRESENT_ZOOM_DD] = 0;
  switch_to(1);
  EXPECT_EQ(velocity_writes(), std::vector<float>{});
}

}  // namespace
