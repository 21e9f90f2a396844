// A host runs scan ramps on a CAN workstation whose PIFOC is driven by the bridge: the ramp data
// sets are built from the ramps folder, the PIFOC goes to the working level of the ramp data, a
// data set is put into a bridge slot (samples, trigger frame, rate) as the slot loader does and
// started, a second start while it runs is refused, and the host waits until it has run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// A SWLI ramp for PIFOC 7 that fills a bridge slot: 16384 samples rising from 20000 by 1,
// through the offset at sample offset - 20000, triggered from sample 4000 (frame 25 at 25 Hz
// and 4 kHz).
rr_ramp_hdr_t swli_header(char polar, int offset) {
  rr_ramp_hdr_t h{};
  h.rampType = 0;
  h.pztID = 7;
  h.nPoints = CAN_RAMP_SAMPLES;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.rampSlope = 81;
  h.trigStartAddr = 4000;
  h.trigEndAddr = 14000;
  h.scanLen = 20;
  h.polar = polar;
  h.offset = offset;
  h.nBuckets = 250;
  h.fringesPerFrame = 0.25f;
  h.scanCal = 1;
  h.scanRising = 1;
  return h;
}

std::vector<std::uint16_t> rising_samples() {
  std::vector<std::uint16_t> s(CAN_RAMP_SAMPLES);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(20000 + i);
  return s;
}

struct ForgetPathsAtEnd {
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

TEST(CanRamps, APifocWorkstationSetsItsLevelLoadsABridgeSlotAndRunsTheRamp) {
  ForgetPathsAtEnd forget_paths;
  ScopedVirtualTime virtual_time;
  TempDir ramps;
  ScopedEnv ramps_dir("QS_RAMPS_DIR", ramps.path().string());
  ScopedEnv no_keep("KEEP_RAMPS_LOADED_IN_INSTR", nullptr);
  u_paths_reset_for_test();
  const std::vector<std::uint16_t> samples = rising_samples();
  const std::string folder = ramps.path().string();
  rr_ramp_hdr_t b = swli_header('b', 27500);
  rr_ramp_hdr_t u = swli_header('u', 30000);
  ASSERT_EQ(rr_write_ramp_file((folder + "/d20s81c25.b7").c_str(), &b, samples.data()), NO_ERROR);
  ASSERT_EQ(rr_write_ramp_file((folder + "/d20s81c25.u7").c_str(), &u, samples.data()), NO_ERROR);

  sim_can::reset();
  sim_can::add_bridge({{10, 0, 0, 11}, {0, 0x50, 0xC2, 1, 2, 11}, 1});
  sim_can::set_connected(sim_can::ip_word({10, 0, 0, 11}));
  sim_can::add_ramp_bridge(10, 9);
  sys_info_t* si = &sysInfo[2];
  sb_set_defaults(si);
  si->instrBdType = BD_CAN;
  si->sysType = SYS_HX3100;
  si->sysReady = 1;
  ASSERT_EQ(can_info_alloc(si), NO_ERROR);
  si->canInfo->fwMajor = 10;
  si->canInfo->fwMinor = 9;
  pifoc_info_t pifoc{};
  pifoc.id = 7;
  si->pifoc = &pifoc;

  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  ASSERT_EQ(si->nRamps, 2);
  const int ib = si->ramps[0].hdr.polar == 'b' ? 0 : 1;
  // The unipolar level counts only when its set comes after the working one.
  const int u_level = ib == 0 ? 30000 : 0;

  // Power-on puts the PIFOC at the working level and waits for the bridge to settle.
  sim_can::ramp_set_running(127, 1);
  msgs.clear();
  ASSERT_EQ(can_set_pifoc_offset_from_ramps(si), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(127, 0x2009, 1), 27500);
  EXPECT_EQ(pifoc.bLevel, 27500);
  EXPECT_EQ(pifoc.uLevel, u_level);
  EXPECT_EQ(pifoc.levelKind, 1);
  EXPECT_EQ(pifoc.curLevel, 27500);
  EXPECT_EQ(sim_can::ramp_status_reads(127), 2);

  // The working ramp into slot 0, as the slot loader does it.
  rr_ramp_info_t& ds = si->ramps[ib];
  ASSERT_EQ(can_write_ramp_data(si, 0, ds.samples, ds.hdr.nPoints), NO_ERROR);
  ASSERT_EQ(can_write_ramp_trigger(si, 0, &ds), NO_ERROR);
  ASSERT_EQ(can_write_ramp_rate(si, 0, ds.hdr.sampleClkFreq), NO_ERROR);
  ds.slot = 0;
  si->slotRampId[0] = static_cast<std::uint8_t>(ds.hdr.rampID);
  EXPECT_EQ(sim_can::ramp_samples(127, 0), samples);
  EXPECT_EQ(sim_can::value_u16(127, 0x2003, 2), 25);
  EXPECT_EQ(sim_can::value_f32(127, 0x2003, 4), 4000.0f);

  // Started; while it runs a second start is refused; then the host waits for it.
  sim_can::ramp_script_busy(127, 5);
  ASSERT_EQ(can_start_ramp(si, ib), NO_ERROR);
  EXPECT_EQ(ds.lastStart, u_time_now(nullptr));
  EXPECT_EQ(can_start_ramp(si, ib), ERR_RAMP_BUSY);
  EXPECT_EQ(msgs.take(), "can_start_ramp/pztramp: cannot start ramp, status = 1\n");
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(can_wait_ramp_idle(si), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t0, 400'000'000);  // four busy reads, 100 ms apart
  EXPECT_EQ(sim_can::ramp_starts(127), 1);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});

  for (int i = 0; i < si->nRamps; ++i) u_free_fn(si->ramps[i].samples);
  u_free_fn(si->ramps);
  si->ramps = nullptr;
  si->nRamps = 0;
  si->pifoc = nullptr;
  sb_set_defaults(si);
  sim_can::reset();
}

}  // namespace
