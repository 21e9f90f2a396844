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
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A SWLI ramp of 20 um at 81 nm a frame for PIFOC 7: 400 samples rising from 20000 by 50,
// through the offset 27500 at sample 150, triggered from 50 to 350, at 4 kHz.
rr_ramp_hdr_t swli_header() {
  rr_ramp_hdr_t h{};
  h.rampType = 0;
  h.pztID = 7;
  h.nPoints = 400;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.rampSlope = 81;
  h.trigStartAddr = 50;
  h.trigEndAddr = 350;
  h.scanLen = 20;
  h.polar = 'b';
  h.offset = 27500;
  h.nBuckets = 300;
  h.fringesPerFrame = 0.25f;
  h.scanCal = 1;
  h.scanRising = 1;
  return h;
}

// A PMI ramp of 15 buckets for PZT 12345.
rr_ramp_hdr_t pmi_header() {
  rr_ramp_hdr_t h{};
  h.rampType = 1;
  h.pztID = 12345;
  h.nPoints = 200;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.trigEndAddr = 200;
  h.polar = 'p';
  h.nBuckets = 15;
  h.fringesPerFrame = 0.125f;
  h.rampGainDflt = 1200;
  h.rampTriple[0] = 1.0f;
  h.rampTriple[1] = 0.5f;
  h.rampTriple[2] = 0.25f;
  return h;
}

void write_ramp(const std::string& path, const rr_ramp_hdr_t& h) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(h.nPoints));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(20000 + 50 * i);
  ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, s.data()), NO_ERROR);
}

// A host's own release of the table at shut-down.
void free_ramps(sys_info_t* si) {
  for (int i = 0; i < si->nRamps; ++i) u_free_fn(si->ramps[i].samples);
  u_free_fn(si->ramps);
  si->ramps = nullptr;
  si->nRamps = 0;
}

struct ForgetPathsAtEnd {
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

TEST(RampSlotsSession, ALorrHostLoadsItsRampsStartsAScanAndWaitsForItsEnd) {
  ForgetPathsAtEnd forget_paths;
  TempDir dir;
  TempDir ramps;
  ScopedEnv root("SystemRoot", dir.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  ScopedEnv serial_dir("QS_SERIAL_DIR", dir.path().string());
  ScopedEnv ramps_dir("QS_RAMPS_DIR", ramps.path().string());
  ScopedEnv no_keep("KEEP_RAMPS_LOADED_IN_INSTR", nullptr);
  u_paths_reset_for_test();
  dir.write("QvAcq.ini", kTwoDevicesIni);
  sim_acq::reset();
  sys_info_t* si = &sysInfo[0];
  sb_set_defaults(si);
  si->sysReady = 0;
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);

  const std::string folder = ramps.path().string();
  write_ramp(folder + "/d20s81c25.b7", swli_header());
  write_ramp(folder + "/p15c25.p12345", pmi_header());
  ramps.write("lab_ramps.txt",
              "# RT  FN              SL CR CI GS FPF   RS OM SC H\n"
              "SWLI  d20s81c25.b*    20 25 0  0  0.25  81 0  1\n"
              "SWLI  +               10 25 0  0  0.75 243 0  1\n"
              "PMI   p15c25.p*        0 25 0  0  0.125  0 0  0 1\n");
  const std::string cal = dir.write("lab.0",
                                    "lorr 98 12 12345\nVersion none 3 lorr\nInstrComm COM1\n"
                                    "LLC Target 150\nPifoc 7\nRamp Config lab_ramps.txt\n")
                              .string();
  {
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(0, cal.c_str(), 0), NO_ERROR) << msgs.text();
  }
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
