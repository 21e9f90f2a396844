// A host runs scans on a LORR workstation: acquisition start-up reads the calibration file,
// the board link opens, the ramp data sets are built from the ramps folder, and the host loads
// its ramps into the board's slots, sets the PMI ramp's gain, starts the SWLI scan and waits
// for it to end. The board must hold exactly what the files hold, in the slots the record says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/acq_manager.h"
#include "acquisition/acq_test_fixture.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_slots.h"
#include "platform/plat_clock.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/serial/jw_board.h"
#include "tests/support/lorr_ramp_workstation.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using bytes = std::vector<std::uint8_t>;

using lorr_ramps::free_ramps;
using lorr_ramps::swli_header;
using lorr_ramps::write_ramp;

// The workstation's PMI ramp with the gain triple its gain setting scales.
rr_ramp_hdr_t pmi_header() {
  rr_ramp_hdr_t h = lorr_ramps::pmi_header();
  h.rampTriple[0] = 1.0f;
  h.rampTriple[1] = 0.5f;
  h.rampTriple[2] = 0.25f;
  return h;
}

TEST(RampSlotsSession, ALorrHostLoadsItsRampsStartsAScanAndWaitsForItsEnd) {
  lorr_ramps::Workstation ws;
  ws.start();
  TempDir& dir = ws.dir;
  sys_info_t* si = ws.si;

  const std::string folder = ws.folder();
  write_ramp(folder + "/d20s81c25.b7", swli_header());
  write_ramp(folder + "/p15c25.p12345", pmi_header());
  ws.write_ramp_config();
  ws.read_calibration();
  JwBoard board(JwPersonality::LORR);
  board.peer().link_as(dir.path(), "COM1");
  ASSERT_EQ(ur_initJW(si), NO_ERROR);
  {
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  }
  ASSERT_EQ(si->nRamps, 3);
  ASSERT_EQ(rr_get_max_num_instr_ramps(si), 4);

  MsgCapture msgs;
  // The PMI ramp first, then both scans; each takes the next free slot.
  for (int index : {2, 0, 1}) ASSERT_EQ(rr_load_ramp(si, index), NO_ERROR) << index;
  EXPECT_EQ(si->ramps[2].slot, 0);
  EXPECT_EQ(si->ramps[0].slot, 1);
  EXPECT_EQ(si->ramps[1].slot, 2);
  JwBoardState s = board.state();
  for (int index = 0; index < 3; ++index) {
    const rr_ramp_info_t& ds = si->ramps[index];
    EXPECT_EQ(s.rampSlots[ds.slot], ds.hdr.rampID & 0xFF) << index;
    EXPECT_EQ(si->slotRampId[ds.slot], ds.hdr.rampID & 0xFF) << index;
    const JwBoardState::RampSlot& held = s.slotData[ds.slot];
    EXPECT_EQ(held.nPoints, ds.hdr.nPoints);
    EXPECT_EQ(held.updateRate, ds.hdr.updateRate);
    EXPECT_EQ(held.samples,
              std::vector<std::uint16_t>(ds.samples, ds.samples + ds.hdr.nPoints));
  }
  EXPECT_EQ(s.rampSlots[3], 0xFF);
  // Loading again sends nothing.
  const auto uploads = board.requests().size();
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(board.requests().size(), uploads);

  // The PMI ramp's gain: its triple goes to the PZT.
  si->curRamp = 2;
  ASSERT_EQ(rr_setRampGain(si, 1200), NO_ERROR);
  s = board.state();
  EXPECT_EQ(std::vector<std::uint16_t>(s.pztGains, s.pztGains + 3),
            (std::vector<std::uint16_t>{1200, 600, 300}));
  EXPECT_EQ(si->ramps[2].gain, 1200);

  // The scan: started by its data set, the board busy for five idle polls.
  s.rampRunPolls = 5;
  board.set_state(s);
  {
    ScopedVirtualTime vt;
    ASSERT_EQ(rr_ramp_start_index(si, 0), NO_ERROR);
    EXPECT_EQ(board.state().runningSlot, 1);
    const std::int64_t t0 = plat_monotonic_ns();
    ASSERT_EQ(rr_wait_ramp_idle(si, 2), NO_ERROR);
    EXPECT_EQ(plat_monotonic_ns() - t0, 5 * 50 * 1000000LL);
  }
  EXPECT_EQ(board.state().runningSlot, -1);
  EXPECT_EQ(board.state().rampStarts, 1);
  EXPECT_EQ(board.state().io.count(4240), 0u);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(board.violations(), std::vector<std::string>{});

  ASSERT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
  acq_mgrclose(si);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  free_ramps(si);
  u_free_fn(si->pifoc);
  si->pifoc = nullptr;
  sb_set_defaults(si);
  si->sysReady = 0;
  sys_free_text(&si->calFilePath);
}

}  // namespace
