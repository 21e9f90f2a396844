/*
 * Exercises the slot-count, ramp-delete, PI ramp check, ramp-ID and file-name functions, with a
 * simulated JW board and a simulated CAN bridge standing where hardware would be. The fixture
 * works on one global system record, sysInfo[3], and puts its defaults back around each test
 * because the record outlives it. A test fills in the board type, scanner or ramp table by hand,
 * makes its calls, then compares the returned code, the captured messages and what the simulator
 * received. Captured text is drained between steps and several cases build on the state left by
 * the one before, so the steps within a test cannot be reordered freely.
 */
#include "instrument/ramps/ramp_slots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

struct RampSlots : ::testing::Test {
  sys_info_t* sys = &sysInfo[3];
  pifoc_info_t pifoc{};

  void SetUp() override { sb_set_defaults(sys); }
  void TearDown() override {
    // The record is global while pifoc dies with the fixture, so the pointer must not survive the
    // test.
    sys->pifoc = nullptr;
    sb_set_defaults(sys);
  }
};

TEST_F(RampSlots, EachBoardHasItsSlotCount) {
  const struct {
    INSTR_BD_TYPE board;
    int scanner;  // PIFOC scanner type, -1 for no PIFOC record
    int slots;
  } cases[] = {
      {BD_BRANT, -1, 12}, {BD_VANT, -1, 12}, {BD_LORR, -1, 4}, {BD_TARN, -1, 4}, {BD_HESK, -1, 4},
      {BD_CAN, -1, 4},    {BD_CAN, 0, 4},    {BD_CAN, 1, 15},  {BD_CAN, 2, 100}, {BD_BRANT, 2, 12},
  };
  MsgCapture msgs;
  // On BD_CAN the scanner decides: no PIFOC record or type 0 gives 4, type 1 gives 15, type 2
  // gives 100. The last row shows that a type 2 scanner changes nothing on BD_BRANT, which stays
  // at 12.
  for (const auto& c : cases) {
    sys->instrBdType = c.board;
    pifoc.scannerType = c.scanner;
    sys->pifoc = c.scanner >= 0 ? &pifoc : nullptr;
    EXPECT_EQ(rr_get_max_num_instr_ramps(sys), c.slots) << c.board << " " << c.scanner;
  }
  EXPECT_EQ(msgs.take(), "");

  for (INSTR_BD_TYPE board : {BD_NONE, BD_QP, BD_PELTA, BD_NOTNEEDED}) {
    sys->instrBdType = board;
    EXPECT_EQ(rr_get_max_num_instr_ramps(sys), 0);
  }
  // One message per refused board, in loop order; the numbers are the enumerators' values.
  EXPECT_EQ(msgs.take(),
            "rr_get_max_num_instr_ramps: unknown instrBdType 0\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 2\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 4\n"
            "rr_get_max_num_instr_ramps: unknown instrBdType 9\n");
  EXPECT_EQ(rr_get_max_num_instr_ramps(nullptr), 0);
}

TEST_F(RampSlots, ADeleteGoesToJwBoardsOnly) {
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  JwBoard board(JwPersonality::VANT);
  JwBoardState state = board.state();
  // Slots start at 40, so the 0xFF found in slot 11 later can only come from the delete.
  state.rampSlots.assign(12, 40);
  board.set_state(state);
  sys->instrBdType = BD_VANT;
  ASSERT_EQ(sys_set_text(&sys->instrComm, board.path().c_str()), NO_ERROR);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);

  EXPECT_EQ(rr_ramp_delete(sys, 11), NO_ERROR);
  EXPECT_EQ(rr_ramp_delete(sys, 256), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(rr_ramp_delete(sys, -1), ERR_PARAM_OUT_OF_RANGE);
  // Of the three calls one frame went out: 256 and -1 are refused before the link is used. The
  // frame's third byte is the slot, 11.
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(board.requests()[0].frame, (std::vector<std::uint8_t>{3, 33, 11, 44}));
  EXPECT_EQ(board.state().rampSlots[11], 0xFF);

  // The same link, on a record whose board keeps no JW slots: nothing goes.
  for (INSTR_BD_TYPE other : {BD_TARN, BD_CAN, BD_NONE}) {
    sys->instrBdType = other;
    EXPECT_EQ(rr_ramp_delete(sys, 2), NO_ERROR);
  }
  EXPECT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(rr_ramp_delete(nullptr, 0), ERR_SYS_INFO_NOT_AVAIL);

  sys->instrBdType = BD_VANT;
  EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
}

// ---- PI scanner ramp check -------------------------------------------------------------------

TEST_F(RampSlots, PiRampCheckComparesWithinOneAndPassesScannerErrorsOn) {
  sim_can::reset();
  sim_can::add_bridge({{10, 0, 0, 8}, {0, 0x50, 0xC2, 1, 2, 8}, 1});
  sim_can::set_connected(sim_can::ip_word({10, 0, 0, 8}));
  sim_can::add_ramp_bridge(7, 6, 2);
  sys->instrBdType = BD_CAN;
  sys->sysType = SYS_HX4100;
  pifoc.scannerType = 2;
  sys->pifoc = &pifoc;
  rr_ramp_info_t ds{};
  std::snprintf(ds.name, sizeof ds.name, "%s", "scan40");
  ds.hdr.rampID = 40;
  ds.hdr.scanLen = 100;
  // The expected velocity is 200 * 30 / 1000 = 6, and scanRising 0 makes it -6, as the message
  // below shows.
  ds.hdr.rampSlope = 200;
  ds.hdr.cameraRate = 30;  // 6
  ds.hdr.scanRising = 0;
  MsgCapture msgs;
  // Both values are off by exactly 1 (101 against 100, -7 against -6) and still pass, so the
  // tolerance is inclusive. The next case is off by 1.1 and fails.
  sim_can::pi_set_ramp(40, 101, -7);
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x2041, 1), 40);
  sim_can::pi_set_ramp(40, 98.9f, -6);
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), ERR_MISMATCHED_PI_DIG_RAMP_PARAMS);
  EXPECT_EQ(msgs.take(), "PI ramp scan40 amplitude = 98.9, expected 100 um\n");
  sim_can::pi_set_ramp(40, 100, 6);
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), ERR_MISMATCHED_PI_DIG_RAMP_PARAMS);
  EXPECT_EQ(msgs.take(), "PI ramp scan40 velocity = 6, expected -6 nm/s\n");
  // The scanner's errors come back as they are, before anything is compared.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x2041, false));
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), ERR_CAN_SDO_RAMP_ERROR);
  // Drops whatever the aborted transfer logged, so the empty text at the end speaks for the two
  // parameter errors alone.
  msgs.clear();
  ds.hdr.rampID = 101;
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), ERR_PARAM_OUT_OF_RANGE);
  // The ramp ID is still 101 here, yet the code changes: the scanner type is judged before the ID.
  pifoc.scannerType = 0;
  EXPECT_EQ(rr_check_pi_ramp(sys, &ds), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  sim_can::reset();
}


// ---- Ramp IDs and file names -------------------------------------------------------------------

TEST_F(RampSlots, ARampIdIsTheLowestNoOtherSetHolds) {
  std::vector<rr_ramp_info_t> sets(256);
  sys->ramps = sets.data();
  sys->nRamps = 256;
  // Sets 1..255 hold 0..254; set 0 asks.
  for (int i = 1; i < 256; ++i) sets[i].hdr.rampID = i - 1;
  sets[0].hdr.rampID = 77;
  MsgCapture msgs;
  // IDs run from 0 to 254, and the other 255 sets hold them all; on failure the set keeps its old
  // 77.
  EXPECT_EQ(rr_assign_ramp_id(sys, 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(), "rr_assign_ramp_id: no available ramp ID values\n");
  EXPECT_EQ(sets[0].hdr.rampID, 77);
  // IDs of 255 and more, or below 0, block nothing; the set's own ID does not count.
  sets[10].hdr.rampID = 255;
  sets[11].hdr.rampID = 1000;
  sets[12].hdr.rampID = -3;
  EXPECT_EQ(rr_assign_ramp_id(sys, 0), NO_ERROR);
  // Sets 10, 11 and 12 gave up 9, 10 and 11, and the lowest of these is taken.
  EXPECT_EQ(sets[0].hdr.rampID, 9);
  sets[0].hdr.rampID = 9;
  sets[5].hdr.rampID = 9;  // 4 free now
  EXPECT_EQ(rr_assign_ramp_id(sys, 0), NO_ERROR);
  EXPECT_EQ(sets[0].hdr.rampID, 4);
  EXPECT_EQ(rr_assign_ramp_id(sys, 256), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(rr_assign_ramp_id(sys, -1), ERR_INVALID_RAMP_INDEX);
  // The vector ends with this test, so the record must let go of it; the same step gives the case
  // without a table.
  sys->ramps = nullptr;
  sys->nRamps = 0;
  EXPECT_EQ(rr_assign_ramp_id(sys, 0), ERR_NO_RAMP_INFO);
  EXPECT_EQ(msgs.text(), "");
}

TEST(RampFileName, EachTypeHasItsForm) {
  // The fractions show the rounding: scan length 10.2 and slope 81.7 are cut to 10 and 81.
  const auto hdr = [](int type) {
    rr_ramp_hdr_t h{};
    h.rampType = type;
    h.scanLen = 10.2f;
    h.rampSlope = 81.7f;
    h.cameraRate = 25;
    h.polar = 'b';
    h.pztID = 12345;
    h.objMag = 20.5f;
    h.nBuckets = 5;
    return h;
  };
  struct Case {
    const char* what;
    rr_ramp_hdr_t h;
    const char* name;  // null: none
  };
  std::vector<Case> cases = {
      {"SWLI", hdr(RR_TYPE_SWLI), "d10s81c25.b12345"},
      {"BTW", hdr(RR_TYPE_BTW), "d10s81c25m20.b12345"},
      {"PMI progressive", hdr(5), "p5c25.p12345"},
      {"PMI interlaced", hdr(RR_TYPE_PMI_LAST), "p5c25.q12345"},
      {"FR", hdr(RR_TYPE_FR), nullptr},
      {"grab skip", hdr(RR_TYPE_SWLI), "d10s81c13.b12345"},
      {"grab skip -1", hdr(RR_TYPE_SWLI), nullptr},
      {"grab skip -2", hdr(RR_TYPE_SWLI), nullptr},
      {"huge scan", hdr(RR_TYPE_SWLI), nullptr},
      {"NaN rate", hdr(5), nullptr},
  };
  // These lines address cases by position, so a row inserted above shifts them.
  cases[3].h.cameraInterlace = 1;
  // The rate is divided by grabSkip + 1: 25 / 2 = 12.5 is written as 13. A skip of -1 would divide
  // by zero.
  cases[5].h.grabSkip = 1;  // 12.5 rounds away from zero
  cases[6].h.grabSkip = -1;
  cases[7].h.grabSkip = -2;  // would name a rate of -25
  cases[8].h.scanLen = 1e20f;
  cases[9].h.cameraRate = std::numeric_limits<float>::quiet_NaN();
  MsgCapture msgs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-null start value proves that a failed call sets the name to null.
    const char* name = "untouched";
    EXPECT_EQ(rr_get_std_ramp_filename(&c.h, &name), c.name ? NO_ERROR : ERR_INVALID_PARAM);
    if (c.name != nullptr) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  EXPECT_EQ(msgs.take(), "rr_get_std_ramp_filename: unsupported ramp type 19");
  // The buffer is the calling thread's, replaced by its next call.
  const rr_ramp_hdr_t swli = hdr(RR_TYPE_SWLI);
  const rr_ramp_hdr_t pmi = hdr(5);
  const char* first = nullptr;
  const char* second = nullptr;
  ASSERT_EQ(rr_get_std_ramp_filename(&swli, &first), NO_ERROR);
  // With a buffer shared between threads, this call would overwrite the text that first still
  // points to.
  std::thread other([&] {
    const char* mine = nullptr;
    ASSERT_EQ(rr_get_std_ramp_filename(&pmi, &mine), NO_ERROR);
    EXPECT_STREQ(mine, "p5c25.p12345");
  });
  other.join();
  EXPECT_STREQ(first, "d10s81c25.b12345");
  ASSERT_EQ(rr_get_std_ramp_filename(&pmi, &second), NO_ERROR);
  // Equal pointers: the second call reused the buffer, so first now reads as the PMI name.
  EXPECT_EQ(first, second);
  EXPECT_EQ(rr_get_std_ramp_filename(nullptr, &second), ERR_INVALID_PARAM);
}

}  // namespace
