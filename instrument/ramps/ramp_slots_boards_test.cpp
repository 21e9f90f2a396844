// The ramp slots on the simulated boards: loads, starts, waits, gains and slope changes as each
// board family sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/board/tarn.h"
#include "instrument/board/tarn_board_fixture.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_slots.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "sim/serial/wave_monitor.h"
#include "instrument/ramps/wave_monitor.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// A table of data sets with samples, owned by the test and put into the record.
struct SetTable {
  // The record's ramp table points straight into this vector, so the table object must outlive any
  // use of the record's ramps, and the elements must not move while a test holds a reference from
  // add.
  std::vector<rr_ramp_info_t> sets;
  // Holds one sample buffer per set, at the same index as in sets. Each set's samples pointer
  // leads into its buffer, so a test that changes values here changes what the next load sends.
  std::vector<std::vector<std::uint16_t>> samples;

  // The first set also frees every slot, as a power-on leaves them.
  rr_ramp_info_t& add(sys_info_t* si, const char* name, int rampID, int type, int points) {
    // Only the first set clears the slots. Later calls must leave them alone, because sets added
    // earlier may already be loaded. Assigning a new SetTable therefore also resets the slots at
    // its first add.
    if (sets.empty()) std::fill(std::begin(si->slotRampId), std::end(si->slotRampId), SYS_SLOT_FREE);
    // The reserved room keeps push_back from reallocating, so references returned by earlier calls
    // and the record's table pointer stay valid for up to 300 sets.
    sets.reserve(300);
    samples.reserve(300);
    rr_ramp_info_t ds{};
    std::snprintf(ds.name, sizeof ds.name, "%s", name);
    ds.hdr.rampType = type;
    ds.hdr.rampID = rampID;
    ds.hdr.nPoints = points;
    ds.hdr.polar = 'b';
    ds.hdr.sampleClkFreq = 4;
    ds.hdr.cameraRate = 30;
    // Matches the clock of 4 above by the rule the slope tests check: 65536 - 4000 / 4 = 64536. A
    // test that changes one of the two without the other gives the set an inconsistent timing.
    ds.hdr.updateRate = 64536;
    ds.hdr.trigStartAddr = 10;
    ds.hdr.trigEndAddr = 20;
    // The factors 1, 0.5 and 0.25 are exact in binary, so the gain tests can compare whole
    // numbers: gain 4000 gives 4000, 2000 and 1000.
    ds.hdr.rampTriple[0] = 1.0f;
    ds.hdr.rampTriple[1] = 0.5f;
    ds.hdr.rampTriple[2] = 0.25f;
    ds.slot = RR_SLOT_NONE;
    samples.emplace_back();
    // Samples form a rising count cut to 14 bits, so sample 16383 is 16383 and sample 16384 starts
    // again at 0.
    for (int i = 0; i < points; ++i) samples.back().push_back(static_cast<std::uint16_t>(i & 0x3FFF));
    // With no points the pointer stays null, which is how a test makes a set without samples. A
    // load refuses such a set on a plain CAN bridge but takes it with a PI scanner.
    ds.samples = points > 0 ? samples.back().data() : nullptr;
    sets.push_back(ds);
    si->ramps = sets.data();
    si->nRamps = static_cast<int>(sets.size());
    return sets.back();
  }
  // Run this before the table is destroyed: the record does not own the vectors, and its pointer
  // would otherwise lead into freed memory.
  static void detach(sys_info_t* si) {
    si->ramps = nullptr;
    si->nRamps = 0;
  }
};

// Counts by the end of the name because the same command carries a different prefix for each board
// family, as in JW1_RAMP_UPDATERATE_CMD and VANT_RAMP_UPDATERATE_CMD.
int count_named(const std::vector<JwRequest>& requests, const std::string& suffix) {
  int n = 0;
  for (const auto& r : requests) {
    // The length test must come first. For a name shorter than the suffix the unsigned subtraction
    // would wrap to a huge position, and compare would throw.
    if (r.name.size() >= suffix.size() &&
        r.name.compare(r.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++n;
    }
  }
  return n;
}

// Runs the slot functions against a simulated JW board. Each test opens the board family it needs
// and fills the table, and the slot state is then compared in three places: the data set, the
// record and the board.
struct JwSlots : JwBoardFixture {
  SetTable table;
  // The table is detached before the base class tears down, while its vectors still exist. The
  // abort hook is global, so it is put back here as well, in case a failed assertion left a test
  // early.
  void TearDown() override {
    SetTable::detach(sys);
    u_host_hooks.abort_check = u_default_abort_check;
    JwBoardFixture::TearDown();
  }
  // Copies only the first four entries, which is the whole slot table of a LORR, Tarn or HESK
  // board but not of a BRANT or VANT board with its 12.
  std::vector<std::uint8_t> slot_ids() const {
    return {sys->slotRampId, sys->slotRampId + 4};
  }
};

// ---- Loading and eviction ---------------------------------------------------------------------

TEST_F(JwSlots, AFullLorrBoardEvictsTheLoadedSetStartedLongestAgo) {
  const std::int64_t now = u_time_now(nullptr);
  // The rows cover the order of eviction. In the third row sets 2 and 3 share the earliest start,
  // now - 9, and table order picks 2. In the last row each start lies ahead of the clock, so a
  // search that accepted only starts before the current time would find no victim.
  const struct {
    const char* pattern;
    std::int64_t starts[4];  // lastStart of sets 0..3 once loaded
    // Serves both as a set index and as a slot number, which works because sets 0 to 3 are loaded
    // in order into four free slots.
    int victim;
  } cases[] = {
      {"never started", {0, 0, 0, 0}, 0},
      {"one recent", {now, 0, 0, 0}, 1},
      {"earlier ones", {now, now - 5, now - 9, now - 9}, 2},
      {"all this second", {now + 2, now + 2, now + 2, now + 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    open(JwPersonality::LORR);
    // Drops the sets of the last row. The record still points at the old table until the next add,
    // so nothing may use its ramps in between.
    table = SetTable{};
    for (int i = 0; i < 5; ++i) {
      table.add(sys, ("set" + std::to_string(i)).c_str(), 40 + i, RR_TYPE_SWLI, 600);
    }
    table.sets[4].hdr.rampID = 0x1FF;  // only the low byte goes into the slot table
    MsgCapture msgs;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rr_load_ramp(sys, i), NO_ERROR);
    EXPECT_EQ(slot_ids(), (std::vector<std::uint8_t>{40, 41, 42, 43}));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(table.sets[i].slot, i);
      table.sets[i].lastStart = c.starts[i];
    }
    ASSERT_EQ(rr_load_ramp(sys, 4), NO_ERROR);
    // The slot kept in the data set is what proves the load here. The new ID 0x1FF is stored as
    // 0xFF, the same byte a freed slot shows elsewhere in these tests, so the ID alone could not
    // tell the two apart.
    EXPECT_EQ(table.sets[4].slot, c.victim);
    EXPECT_EQ(table.sets[c.victim].slot, RR_SLOT_NONE);
    std::vector<std::uint8_t> ids{40, 41, 42, 43};
    ids[c.victim] = 0xFF;
    EXPECT_EQ(slot_ids(), ids);
    EXPECT_EQ(board->state().rampSlots, ids);
    EXPECT_EQ(board->state().slotData[c.victim].samples.size(), 600u);
    // A set already in a slot is not sent again.
    const auto sent = board->requests().size();
    EXPECT_EQ(rr_load_ramp(sys, 4), NO_ERROR);
    EXPECT_EQ(board->requests().size(), sent);
    EXPECT_EQ(msgs.text(), "");
    close();
  }
}

// Covers the refusals of a load: no slot to evict, an index past the table, and a board type
// without slots. Each must fail before a request reaches the board.
TEST_F(JwSlots, SlotsHeldByNoDataSetRefuseTheLoadAndChangeNothing) {
  open(JwPersonality::LORR);
  table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
  // The IDs 90 to 93 belong to no set in the table, so each slot reads as taken while there is no
  // start time to compare and no set that could be unloaded.
  for (int s = 0; s < 4; ++s) sys->slotRampId[s] = static_cast<std::uint8_t>(90 + s);
  MsgCapture msgs;
  EXPECT_EQ(rr_load_ramp(sys, 0), ERR_RAMP_LOAD);
  EXPECT_EQ(msgs.take(), "rr_load_ramp failed: ERR_RAMP_LOAD\n");
  EXPECT_EQ(slot_ids(), (std::vector<std::uint8_t>{90, 91, 92, 93}));
  EXPECT_EQ(table.sets[0].slot, RR_SLOT_NONE);
  EXPECT_TRUE(board->requests().empty());

  EXPECT_EQ(rr_load_ramp(sys, 1), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(msgs.take(), "rr_load_ramp failed: ERR_INVALID_RAMP_INDEX\n");
  // This board type has a slot count of 0. The count function reports the unknown board first and
  // the load then reports its own failure, hence two message lines.
  sys->instrBdType = BD_QP;
  EXPECT_EQ(rr_load_ramp(sys, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(),
            "rr_get_max_num_instr_ramps: unknown instrBdType 2\n"
            "rr_load_ramp failed: ERR_INVALID_PARAM\n");
  sys->instrBdType = BD_LORR;
}

// ---- Starting ---------------------------------------------------------------------------------

TEST_F(JwSlots, StartsGoToTheSlotOfTheSetAndRefuseSetsInNoSlot) {
  open(JwPersonality::HESK);
  table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
  table.add(sys, "b", 8, RR_TYPE_SWLI, 100);
  // Set 1 goes into slot 0, so index and slot differ. A start that passed the index on as the slot
  // would address the empty slot 1.
  ASSERT_EQ(rr_load_ramp(sys, 1), NO_ERROR);  // slot 0
  EXPECT_EQ(rr_ramp_start_index(sys, 1), NO_ERROR);
  EXPECT_EQ(board->state().rampStarts, 1);
  const auto sent = board->requests().size();
  EXPECT_EQ(rr_ramp_start_index(sys, 0), ERR_INVALID_PARAM);  // in no slot
  EXPECT_EQ(rr_ramp_start_index(sys, 2), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(rr_ramp_start_index(sys, -1), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(rr_ramp_start_slot(sys, 255), ERR_INVALID_PARAM);
  // The board has four slots, 0 to 3, so 4 is the first one outside them.
  EXPECT_EQ(rr_ramp_start_slot(sys, 4), ERR_INVALID_PARAM);
  // An unchanged request count shows that the five refusals above are decided from the record
  // alone.
  EXPECT_EQ(board->requests().size(), sent);

  MsgCapture msgs;
  sys->instrBdType = BD_PELTA;
  EXPECT_EQ(rr_ramp_start_slot(sys, 0), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(rr_ramp_start_index(sys, 1), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(),
            "rr_ramp_start_slot: invalid instrBdType 4\n"
            "rr_ramp_start_index: invalid instrBdType 4\n");
  sys->instrBdType = BD_HESK;
}

// ---- Waiting ----------------------------------------------------------------------------------

TEST_F(JwSlots, TheIdleWaitPollsEveryFiftyMillisecondsAndTellsTheBoardOfATimeOut) {
  // The clock is virtual, so the waits below can be compared to the exact millisecond and a wait
  // of four seconds costs no real time.
  ScopedVirtualTime vt;
  // The poll limit is max(1, 20 x seconds): 4 s gives 80 polls and 0 s still gives one. Pauses
  // fall only between polls, so 80 polls take 79 x 50 = 3950 ms, and a ramp found idle at the
  // third poll took two pauses, 100 ms.
  const struct {
    const char* what;
    int run_polls;  // RAMP_IDLE polls a started ramp runs for
    int seconds;
    err_code_t err;
    int polls;
    std::int64_t waited_ms;
    bool io_written;
  } cases[] = {
      {"0 s, idle", 0, 0, NO_ERROR, 1, 0, false},
      {"0 s, running", JwBoardState::NEVER, 0, ERR_RAMP_WAIT_TIMEOUT, 1, 0, true},
      {"idle at the third poll", 2, 4, NO_ERROR, 3, 100, false},
      {"never", JwBoardState::NEVER, 4, ERR_RAMP_WAIT_TIMEOUT, 80, 79 * 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(JwPersonality::LORR);
    table = SetTable{};
    table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
    ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
    // The state is a copy, so a change counts only once it is handed back. That happens ahead of
    // the start, because the poll count applies to a ramp being started.
    JwBoardState s = board->state();
    s.rampRunPolls = c.run_polls;
    board->set_state(s);
    ASSERT_EQ(rr_ramp_start_slot(sys, 0), NO_ERROR);
    // Requests up to here belong to the load and the start. Only those sent after this mark are
    // counted as polls of the wait.
    const auto before = board->requests().size();
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(rr_wait_ramp_idle(sys, c.seconds), c.err);
    EXPECT_EQ(plat_monotonic_ns() - t0, c.waited_ms * 1000000);
    const std::vector<JwRequest> all = board->requests();
    const std::vector<JwRequest> after(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(count_named(after, "RAMP_IDLE_CMD"), c.polls);
    const auto io = board->state().io;
    if (c.io_written) {
      // Stops the test when the address was not written, since the lookup on the next line would
      // throw for a missing key.
      ASSERT_EQ(io.count(4240), 1u);
      EXPECT_EQ(io.at(4240), 255);
    } else {
      EXPECT_EQ(io.count(4240), 0u);
    }
    close();
  }
}

// The hook is a plain function without access to the test object, so its count is a global that a
// test must set to 0 before it installs the hook.
int g_abort_calls = 0;
// Answers non-zero at the third call alone; calls before and after it let the wait go on.
int abort_on_third(void*) { return ++g_abort_calls == 3 ? 1 : 0; }

// The wait asks the hook before each poll, so an abort at the third question leaves exactly two
// polls sent. An abort is no time-out, and address 4240 must stay unwritten.
TEST_F(JwSlots, AnAbortEndsTheIdleWaitWithoutTellingTheBoard) {
  ScopedVirtualTime vt;
  open(JwPersonality::VANT);
  table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
  ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
  JwBoardState s = board->state();
  s.rampRunPolls = JwBoardState::NEVER;
  board->set_state(s);
  ASSERT_EQ(rr_ramp_start_slot(sys, 0), NO_ERROR);
  g_abort_calls = 0;
  u_host_hooks.abort_check = abort_on_third;
  EXPECT_EQ(rr_wait_ramp_idle(sys, 4), ERR_TALLSHIP_ABORTED);
  u_host_hooks.abort_check = u_default_abort_check;
  EXPECT_EQ(count_named(board->requests(), "RAMP_IDLE_CMD"), 2);
  EXPECT_EQ(board->state().io.count(4240), 0u);
  // The abort stopped nothing: the ramp still runs.
  EXPECT_EQ(board->state().runningSlot, 0);
}

// ---- Gain -------------------------------------------------------------------------------------

TEST_F(JwSlots, GainsAreCheckedWholeThenSentToThePztOrTheLargeAperture) {
  using G = std::vector<std::uint16_t>;
  // A PMI gain is multiplied by each factor of the triple: 100 gives 100, 50 and 25. For 4096 the
  // products 2048 and 1024 would fit, but the first does not, and the whole set is refused. The
  // other types use the gain itself, followed by two zeros.
  const struct {
    const char* what;
    JwPersonality board;
    int type;
    int mux;
    int largeAp;
    int gain;
    err_code_t err;
    G pzt;   // gains the PZT holds afterwards
    G pzt3;  // and the large aperture
    const char* message;
  } cases[] = {
      {"PMI, PZT", JwPersonality::LORR, 3, 0, 0, 4000, NO_ERROR, {4000, 2000, 1000}, {0, 0, 0}, ""},
      {"PMI, PZT, aperture zeroed", JwPersonality::LORR, 3, 0, 1, 100, NO_ERROR, {100, 50, 25},
       {0, 0, 0}, ""},
      {"PMI, large aperture", JwPersonality::LORR, 3, 1, 1, 100, NO_ERROR, {0, 0, 0}, {100, 50, 25},
       ""},
      {"SWLI", JwPersonality::BRANT, RR_TYPE_SWLI, 0, 0, 300, NO_ERROR, {300, 0, 0}, {0, 0, 0}, ""},
      {"PMI 4096", JwPersonality::LORR, 3, 0, 0, 4096, ERR_PARAM_OUT_OF_RANGE, {9, 9, 9}, {0, 0, 0},
       "rr_setRampGain: g[0]=4096 is out of range [0,4095]  gain=4096  t[0]=1.000\n"},
      {"negative", JwPersonality::LORR, RR_TYPE_BTW, 0, 0, -1, ERR_PARAM_OUT_OF_RANGE, {9, 9, 9},
       {0, 0, 0}, "rr_setRampGain: g[0]=-1 is out of range [0,4095]  gain=-1  t[0]=1.000\n"},
      {"no large aperture", JwPersonality::LORR, 3, 1, 0, 100, ERR_INVALID_PARAM, {9, 9, 9},
       {0, 0, 0}, "rr_setRampGain: large aperture not available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.board);
    JwBoardState s = board->state();
    // The start value 9 is a gain that no row sends, so finding it afterwards shows that a refused
    // call left the PZT untouched.
    s.pztGains[0] = s.pztGains[1] = s.pztGains[2] = 9;
    board->set_state(s);
    table = SetTable{};
    // The earlier gain of 55 differs from the gain in each row, so the check further down can tell
    // whether the data set was updated.
    table.add(sys, "a", 7, c.type, 100).gain = 55;
    sys->curRamp = 0;
    sys->rampMux = c.mux;
    sys->largeApActive = static_cast<std::uint8_t>(c.largeAp);
    MsgCapture msgs;
    EXPECT_EQ(rr_setRampGain(sys, c.gain), c.err);
    EXPECT_EQ(msgs.text(), c.message);
    const JwBoardState after = board->state();
    EXPECT_EQ(G(after.pztGains, after.pztGains + 3), c.pzt);
    EXPECT_EQ(G(after.pzt3Gains, after.pzt3Gains + 3), c.pzt3);
    EXPECT_EQ(table.sets[0].gain, c.err == NO_ERROR ? c.gain : 55);
    if (c.err != NO_ERROR) {
      // A refusal must come before the first request. Otherwise the PZT and the large aperture
      // could end up with gains from different calls.
      EXPECT_TRUE(board->requests().empty());
    }
    close();
  }
}

// Covers the cases that must end without a request: no table, a current index past the table, a
// gain that is no number, and boards the function does not serve.
TEST_F(JwSlots, AGainHasNoEffectWithoutACurrentSetOrOnAnotherBoard) {
  open(JwPersonality::LORR);
  MsgCapture msgs;
  sys->curRamp = 0;
  EXPECT_EQ(rr_setRampGain(sys, 10), ERR_NO_RAMP_INFO);
  table.add(sys, "a", 7, 3, 100);
  // The table has one set, so index 1 is the first outside it.
  sys->curRamp = 1;
  EXPECT_EQ(rr_setRampGain(sys, 10), ERR_NO_RAMP_INFO);
  sys->curRamp = 0;
  // The first product, 10, is in range, so the refusal comes from the second. NaN compares false
  // with everything and is printed as 0 here, so testing the converted number alone would let it
  // through.
  table.sets[0].hdr.rampTriple[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(rr_setRampGain(sys, 10), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(), "rr_setRampGain: g[1]=0 is out of range [0,4095]  gain=10  t[1]=  nan\n");
  // The set still has the NaN factor from above. The answer is nevertheless the board error, which
  // shows that the board type is examined before the gains.
  for (INSTR_BD_TYPE other : {BD_NONE, BD_QP, BD_PELTA, BD_NOTNEEDED}) {
    sys->instrBdType = other;
    EXPECT_EQ(rr_setRampGain(sys, 10), ERR_WRONG_INSTR_BOARD);
  }
  EXPECT_EQ(msgs.take(),
            "rr_setRampGain: invalid instrBdType 0\nrr_setRampGain: invalid instrBdType 2\n"
            "rr_setRampGain: invalid instrBdType 4\nrr_setRampGain: invalid instrBdType 9\n");
  sys->instrBdType = BD_LORR;
  EXPECT_TRUE(board->requests().empty());
}

// ---- Slope ------------------------------------------------------------------------------------

TEST_F(JwSlots, ASlopeChangeRetimesTheSetAndItsLoadedCopy) {
  // Software 11 and 12 lie on either side of the limit for changing the rate in place. Below it
  // the loaded copy is deleted, so a later load has to send the set again with its new timing.
  const struct {
    const char* what;
    JwPersonality board;
    int software;
    const char* last_request;  // "" when nothing goes
    bool still_loaded;
  } cases[] = {
      {"BRANT 11: deleted", JwPersonality::BRANT, 11, "JW1_RAMP_DELETE_CMD", false},
      {"BRANT 12: rate in place", JwPersonality::BRANT, 12, "JW1_RAMP_UPDATERATE_CMD", true},
      {"VANT 12", JwPersonality::VANT, 12, "VANT_RAMP_UPDATERATE_CMD", true},
      {"LORR keeps", JwPersonality::LORR, 12, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.board);
    sys->boardSwVersion = static_cast<std::uint8_t>(c.software);
    table = SetTable{};
    rr_ramp_info_t& ds = table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
    ds.hdr.rampSlope = 80;
    ds.hdr.sampleClkFreq = 4;  // update rate 64536
    ds.hdr.cameraRate = 60;
    // With one frame skipped, the 60 frames a second count as 60 / 2 = 30, which enters the bucket
    // count below.
    ds.hdr.grabSkip = 1;
    ds.hdr.trigStartAddr = 0;
    ds.hdr.trigEndAddr = 4000;
    ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
    const auto sent = board->requests().size();
    EXPECT_EQ(rr_adjust_ramp_slope(sys, 0, 2.0), NO_ERROR);
    const rr_ramp_hdr_t& h = table.sets[0].hdr;
    EXPECT_EQ(h.rampSlope, 160.0f);
    EXPECT_EQ(h.sampleClkFreq, 8.0f);
    // Doubling the clock from 4 to 8 gives 65536 - 4000 / 8 = 65036.
    EXPECT_EQ(h.updateRate, 65036);
    // 30 frames a second over 4000 samples of 1/8 ms: 15 buckets.
    EXPECT_EQ(h.nBuckets, 15);
    const std::vector<JwRequest> all = board->requests();
    if (*c.last_request == '\0') {
      EXPECT_EQ(all.size(), sent);
    } else {
      // Exactly one request may follow. A rate change in place is a single command, not a delete
      // and a new load.
      ASSERT_EQ(all.size(), sent + 1);
      EXPECT_EQ(all.back().name, c.last_request);
    }
    EXPECT_EQ(table.sets[0].slot == 0, c.still_loaded);
    EXPECT_EQ(sys->slotRampId[0], c.still_loaded ? 7 : 0xFF);
    // The board's own copy is compared only where the rate command went out. The LORR board
    // received nothing, so its copy cannot have the new rate.
    if (c.still_loaded && c.software >= 12 && c.board != JwPersonality::LORR) {
      EXPECT_EQ(board->state().slotData[0].updateRate, 65036);
    }
    close();
  }
}

// The board refuses the rate command for a slot it no longer holds. The record must then free the
// slot, so that a later load sends the set again, and the header must stay as it was.
TEST_F(JwSlots, ASlotTheBoardLostIsFreedAndTheSetKeepsItsTiming) {
  for (JwPersonality p : {JwPersonality::BRANT, JwPersonality::VANT}) {
    open(p);
    sys->boardSwVersion = 12;
    table = SetTable{};
    rr_ramp_info_t& ds = table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
    ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
    // Calls the board command directly, which leaves the data set and the record's slot table
    // still showing slot 0 as loaded.
    ASSERT_EQ(jw_ramp_delete(sys, 0), NO_ERROR);  // lost behind the record's back
    const rr_ramp_hdr_t before = ds.hdr;
    // Index 0 is valid in the table. The error is the board's answer about the slot, passed on to
    // the caller.
    EXPECT_EQ(rr_adjust_ramp_slope(sys, 0, 2.0), ERR_INVALID_RAMP_INDEX);
    EXPECT_EQ(std::memcmp(&before, &ds.hdr, sizeof before), 0);
    EXPECT_EQ(ds.slot, RR_SLOT_NONE);
    EXPECT_EQ(sys->slotRampId[0], 0xFF);
    close();
  }
}

// Uses software 11, where a successful change would delete the loaded copy. An unchanged request
// count therefore shows that the checks come before the delete.
TEST_F(JwSlots, ABadSlopeFactorOrTypeChangesNothing) {
  open(JwPersonality::BRANT);
  sys->boardSwVersion = 11;
  rr_ramp_info_t& ds = table.add(sys, "a", 7, RR_TYPE_SWLI, 100);
  table.add(sys, "p", 8, 3, 100);
  ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
  const rr_ramp_hdr_t before = ds.hdr;
  const auto sent = board->requests().size();
  MsgCapture msgs;
  const struct {
    int index;
    double factor;
    err_code_t err;
  } cases[] = {
      {0, 0.0, ERR_INVALID_PARAM},
      {0, -1.0, ERR_INVALID_PARAM},
      {0, std::numeric_limits<double>::quiet_NaN(), ERR_INVALID_PARAM},
      {0, std::numeric_limits<double>::infinity(), ERR_INVALID_PARAM},
      {0, 0.01, ERR_PARAM_OUT_OF_RANGE},  // 65536 - 4000 / 0.04 is below 0
      {1, 2.0, ERR_INVALID_PARAM},        // PMI
      {2, 2.0, ERR_NO_RAMP_INFO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rr_adjust_ramp_slope(sys, c.index, c.factor), c.err) << c.factor;
  }
  // Of the rows above, only the wrong ramp type prints a message; the others are told by their
  // error code alone.
  EXPECT_EQ(msgs.take(), "rr_adjust_ramp_slope: ramp must be type SWLI or BTW\n");
  EXPECT_EQ(std::memcmp(&before, &ds.hdr, sizeof before), 0);
  EXPECT_EQ(ds.slot, 0);
  EXPECT_EQ(board->requests().size(), sent);
  // A set in no slot: retimed, nothing freed or deleted.
  ds.slot = RR_SLOT_NONE;
  EXPECT_EQ(rr_adjust_ramp_slope(sys, 0, 2.0), NO_ERROR);
  EXPECT_EQ(board->requests().size(), sent);
  // The data set no longer names a slot, so the ID left in slot 0 is not this call's to free.
  EXPECT_EQ(sys->slotRampId[0], 7);
}


// ---- CAN --------------------------------------------------------------------------------------

// A CAN system on a connected bridge with the ramp objects.
struct CanSlots : VirtualTimeTest {
  sys_info_t* si = &sysInfo[1];
  // The fixture owns this record and the system only borrows it, so the pointer is cleared in
  // TearDown.
  pifoc_info_t pifoc{};
  SetTable table;

  // The bridge is added before it is connected, and the CAN record is allocated last, once the
  // system type is set. It must exist before bridge() runs, because that writes the firmware
  // version into it.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 7}, {0, 0x50, 0xC2, 1, 2, 7}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 7}));
    sb_set_defaults(si);
    for (std::uint8_t& present : si->nodePresent) present = 0;
    si->instrBdType = BD_CAN;
    si->sysType = SYS_HX3100;  // bridge ramps and a PIFOC
    ASSERT_EQ(can_info_alloc(si), NO_ERROR);
  }
  void TearDown() override {
    // The violations are read first, because the reset at the end starts the simulation afresh.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    SetTable::detach(si);
    si->pifoc = nullptr;
    can_info_free(si);
    for (std::uint8_t& present : si->nodePresent) present = 0;
    sb_set_defaults(si);
    sim_can::reset();
  }
  // The version goes both to the simulated bridge and to the record, so the two agree without a
  // handshake. A scanner type of 1 or 2 also attaches the PIFOC record, which changes the slot
  // count and what a load writes.
  void bridge(int major, int minor, int pi_scanner = 0) {
    sim_can::add_ramp_bridge(major, minor, pi_scanner);
    si->canInfo->fwMajor = static_cast<std::uint8_t>(major);
    si->canInfo->fwMinor = static_cast<std::uint8_t>(minor);
    if (pi_scanner != 0) {
      pifoc.scannerType = pi_scanner;
      si->pifoc = &pifoc;
    }
  }
  // Each node has to exist in the simulation and be marked present in the record.
  void pzt_nodes() {
    si->sysType = SYS_LORRCAN;
    sim_can::add_pzt_ramp_node(sim_can::TRIPLE_PZT_NODE);
    sim_can::add_pzt_ramp_node(sim_can::LARGE_AP_NODE);
    si->nodePresent[CAN_PRESENT_TRIPLE_PZT] = 1;
    si->nodePresent[CAN_PRESENT_LARGE_AP] = 1;
  }
};

// A bridge slot holds exactly 16384 samples. A longer set is cut to that length, and a shorter one
// is refused with its slot left free.
TEST_F(CanSlots, TheBridgeTakesExactlyOneSlotOfSamples) {
  bridge(10, 9);
  const struct {
    const char* what;
    int points;
    err_code_t err;
    std::size_t written;
  } cases[] = {
      {"16384", CAN_RAMP_SAMPLES, NO_ERROR, CAN_RAMP_SAMPLES},
      {"longer: its first 16384", 20000, NO_ERROR, CAN_RAMP_SAMPLES},
      {"1000", 1000, ERR_PARAM_OUT_OF_RANGE, 0},
      {"no samples", 0, ERR_INVALID_PARAM, 0},
  };
  // Moves on only after a successful load, so it names the next free slot. The last two rows both
  // aim at slot 2, since the refused set of 1000 points did not take it.
  int slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rr_ramp_info_t& ds = table.add(si, c.what, 20 + slot, RR_TYPE_SWLI, c.points);
    ds.hdr.sampleClkFreq = 5;
    ds.hdr.trigStartAddr = 0;
    const int index = si->nRamps - 1;
    MsgCapture msgs;
    EXPECT_EQ(rr_load_ramp(si, index), c.err);
    EXPECT_EQ(sim_can::ramp_samples(127, slot).size(), c.written);
    if (c.err == NO_ERROR) {
      EXPECT_EQ(table.sets[index].slot, slot);
      EXPECT_EQ(si->slotRampId[slot], 20 + slot);
      // The clock of 5 in the header reaches the bridge multiplied by 1000. Each slot has its own
      // object, 0x2003 for slot 0 and 0x2004 for slot 1.
      EXPECT_EQ(sim_can::value_f32(127, static_cast<std::uint16_t>(0x2003 + slot), 4), 5000.0f);
      EXPECT_EQ(msgs.text(), "");
      ++slot;
    } else {
      EXPECT_EQ(table.sets[index].slot, RR_SLOT_NONE);
      EXPECT_EQ(si->slotRampId[slot], 0xFF);
      EXPECT_EQ(msgs.text(), std::string("rr_load_ramp failed: ") + err_name(c.err) + "\n");
    }
  }
}

// The header's rampMux selects the node and is copied to the system on success. A set of 1000
// points loads here, so the bridge's fixed length of 16384 does not apply to these nodes.
TEST_F(CanSlots, ThePztNodeIsChosenByTheHeadersMultiplexer) {
  bridge(10, 9);
  pzt_nodes();
  const struct {
    int mux;
    err_code_t err;
    std::uint8_t node;
  } cases[] = {{0, NO_ERROR, 62}, {1, NO_ERROR, 52}, {2, ERR_INVALID_PARAM, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mux);
    table = SetTable{};
    for (int s = 0; s < 4; ++s) si->slotRampId[s] = 0xFF;
    // The value 7 occurs in none of the rows, so it shows both the copy after a load and its
    // absence after a refusal.
    si->rampMux = 7;
    table.add(si, "pmi", 30, 3, 1000).hdr.rampMux = c.mux;
    MsgCapture msgs;
    EXPECT_EQ(rr_load_ramp(si, 0), c.err);
    if (c.err == NO_ERROR) {
      EXPECT_EQ(si->rampMux, c.mux);
      EXPECT_EQ(sim_can::ramp_samples(c.node, 0).size(), 1000u);
      EXPECT_EQ(table.sets[0].slot, 0);
    } else {
      EXPECT_EQ(si->rampMux, 7);
      EXPECT_EQ(table.sets[0].slot, RR_SLOT_NONE);
      EXPECT_EQ(msgs.text(), "rr_load_ramp failed: ERR_INVALID_PARAM\n");
    }
  }
}

// The first load only takes a slot; the scanner's ramp 40 is not set up until afterwards. The
// second load finds the set in its slot and compares it with the scanner, as long as the set has
// not been started.
TEST_F(CanSlots, AScannerSetInASlotIsOnlyCheckedBeforeItsFirstStart) {
  bridge(7, 6, 2);
  si->sysType = SYS_HX4100;
  rr_ramp_info_t& ds = table.add(si, "scan40", 40, RR_TYPE_SWLI, 0);
  ds.hdr.scanLen = 100;
  ds.hdr.rampSlope = 200;
  ds.hdr.cameraRate = 30;
  ds.hdr.scanRising = 1;
  // Loading writes nothing to the scanner: its ramps are its own.
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(ds.slot, 0);
  // The amplitude of 100 equals the scan length, so only the velocity differs: 200 x 30 / 1000 = 6
  // is expected, and 3 is more than 1 away.
  sim_can::pi_set_ramp(40, 100, 3);  // velocity 6 expected
  MsgCapture msgs;
  EXPECT_EQ(rr_load_ramp(si, 0), ERR_MISMATCHED_PI_DIG_RAMP_PARAMS);
  EXPECT_EQ(msgs.take(),
            "PI ramp scan40 velocity = 3, expected 6 nm/s\n"
            "rr_load_ramp failed: ERR_MISMATCHED_PI_DIG_RAMP_PARAMS\n");
  // Any start time other than 0 counts as started. The velocity still differs, yet the load
  // succeeds because the comparison is skipped.
  ds.lastStart = 5;
  EXPECT_EQ(rr_load_ramp(si, 0), NO_ERROR);
}

// On CAN a start by slot first looks up the data set that holds the slot. Set 1 sits in slot 0
// here, so its index cannot pass for the slot number.
TEST_F(CanSlots, StartsGoByTheSetHoldingTheSlot) {
  bridge(10, 9);
  table.add(si, "a", 1, RR_TYPE_SWLI, CAN_RAMP_SAMPLES);
  table.add(si, "b", 2, RR_TYPE_SWLI, CAN_RAMP_SAMPLES);
  ASSERT_EQ(rr_load_ramp(si, 1), NO_ERROR);  // slot 0
  sim_can::ramp_script_busy(127, 2);
  EXPECT_EQ(rr_ramp_start_slot(si, 0), NO_ERROR);
  EXPECT_EQ(sim_can::ramp_starts(127), 1);
  // A start records its time in the data set, which is what a later load compares when it has to
  // choose a slot to free.
  EXPECT_NE(table.sets[1].lastStart, 0);
  // Busy for two status reads: idle at the third poll, 100 ms on.
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(rr_wait_ramp_idle(si, 1), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - t0, 100 * 1000000);
  // Slot 1 is within the four slots of the system, but without a data set there is nothing to
  // start.
  EXPECT_EQ(rr_ramp_start_slot(si, 1), ERR_INVALID_PARAM);  // no set holds slot 1
  EXPECT_EQ(rr_ramp_start_index(si, 0), ERR_INVALID_PARAM);  // set in no slot
  EXPECT_EQ(rr_ramp_start_index(si, 2), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(sim_can::ramp_starts(127), 1);

  // A CAN system without ramp players.
  si->sysType = SYS_HESK_CAN;
  EXPECT_EQ(rr_wait_ramp_idle(si, 1), ERR_INTERNAL_QS);
  si->sysType = SYS_HX3100;
}

// The products are four times those on a JW board. With a first factor of 1 the limit still falls
// at the same gain: 4095 x 4 = 16380 fits, while 4096 x 4 = 16384 is one above 16383.
TEST_F(CanSlots, PztGainsAreFourTimesTheTripleAtMost16383) {
  bridge(10, 9);
  pzt_nodes();
  si->rampMux = 0;
  rr_ramp_info_t& ds = table.add(si, "pmi", 30, 1, 1000);
  ds.gain = 11;
  si->curRamp = 0;
  MsgCapture msgs;
  EXPECT_EQ(rr_setRampGain(si, 100), ERR_INVALID_PARAM);  // not loaded
  EXPECT_EQ(msgs.take(), "rr_setRampGain: ramp not loaded\n");
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(rr_setRampGain(si, 4000), NO_ERROR);
  // Gain 4000 gives 4000 x 1 x 4 = 16000, then 8000 and 4000 for the factors 0.5 and 0.25.
  EXPECT_EQ(sim_can::value_u16(62, 0x2003, 6), 16000);
  EXPECT_EQ(sim_can::value_u16(62, 0x2003, 7), 8000);
  EXPECT_EQ(sim_can::value_u16(62, 0x2003, 8), 4000);
  EXPECT_EQ(ds.gain, 4000);
  sim_can::clear_logs();
  EXPECT_EQ(rr_setRampGain(si, 4096), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(),
            "rr_setRampGain: g[0]=16384 is out of range [0,16383]  gain=4096  t[0]=1.000\n");
  EXPECT_EQ(sim_can::value_u16(62, 0x2003, 7), 8000);
  EXPECT_EQ(ds.gain, 4000);
  // Other types than 1 are not acted on.
  ds.hdr.rampType = 3;
  // The same gain was refused a moment ago for type 1. For type 3 the call succeeds without
  // writing, and the node keeps 16000.
  EXPECT_EQ(rr_setRampGain(si, 4096), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(62, 0x2003, 6), 16000);
}

// The slot is given up instead of being changed in place, so the next load writes samples and rate
// again. Half the speed takes the clock from 4 to 2 and the rate to 65536 - 4000 / 2 = 63536.
TEST_F(CanSlots, ASlopeChangeFreesTheCanSlot) {
  bridge(10, 9);
  rr_ramp_info_t& ds = table.add(si, "a", 9, RR_TYPE_BTW, CAN_RAMP_SAMPLES);
  ASSERT_EQ(rr_load_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(rr_adjust_ramp_slope(si, 0, 0.5), NO_ERROR);
  EXPECT_EQ(ds.slot, RR_SLOT_NONE);
  EXPECT_EQ(si->slotRampId[0], 0xFF);
  EXPECT_EQ(ds.hdr.sampleClkFreq, 2.0f);
  EXPECT_EQ(ds.hdr.updateRate, 63536);
}

// ---- Tarn -------------------------------------------------------------------------------------

struct TarnSlots : TarnBoardFixture {
  SetTable table;
  void SetUp() override {
    TarnBoardFixture::SetUp();
    ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  }
  void TearDown() override {
    SetTable::detach(sys);
    TarnBoardFixture::TearDown();
  }
};

TEST_F(TarnSlots, SetsAreLoadedScaledByTheirGainAndReloadedForANewOne) {
  ScopedVirtualTime vt;
  rr_ramp_info_t& ds = table.add(sys, "a", 3, 2, 8);
  // The set's pointer leads into this same buffer, so the values replace the default count before
  // the load reads them.
  for (int i = 0; i < 8; ++i) table.samples[0][i] = static_cast<std::uint16_t>(1000 * i);
  // Samples are scaled by gain / 4095, so this gain sends them unchanged.
  ds.gain = 4095;
  ds.hdr.updateRate = 77;
  sys->curRamp = 0;
  MsgCapture msgs;
  EXPECT_EQ(rr_setRampGain(sys, 100), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "rr_setRampGain: ramp not loaded\n");
  ASSERT_EQ(rr_load_ramp(sys, 0), NO_ERROR);
  EXPECT_EQ(ds.slot, 0);
  // The board keeps a sample as its offset from the rest level, in 14 bits.
  const auto word = [](double scaled) { return (static_cast<int>(scaled) - 7692) & 0x3FFF; };
  // Sample 1 gives 1000 - 7692 = -6692, which is 9692 in 14 bits.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(board.memory(i), word(1000 * i)) << i;

  // Same gain: nothing happens.
  const auto log_size = board.log().size();
  EXPECT_EQ(rr_setRampGain(sys, 4095), NO_ERROR);
  // An unchanged log shows that setting the gain already in force neither waits nor reloads.
  EXPECT_EQ(board.log().size(), log_size);

  // A running ramp is waited for first, then the slot is reloaded with the new gain.
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  board.set_ramp_reads(3);
  ASSERT_EQ(rr_ramp_start_index(sys, 0), NO_ERROR);
  EXPECT_TRUE(board.ramp_running());
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(rr_setRampGain(sys, 2048), NO_ERROR);
  // The call had to pause at least once for the running ramp. Reloading earlier would have
  // overwritten the samples being played.
  EXPECT_GT(plat_monotonic_ns() - t0, 0);
  EXPECT_FALSE(board.ramp_running());
  EXPECT_EQ(ds.gain, 2048);
  // 7000 x 2048 / 4095 is about 3500.85; adding 0.5 and cutting off the fraction gives 3501, which
  // the board keeps as 3501 - 7692 in 14 bits.
  EXPECT_EQ(board.memory(7), word(std::trunc(7000 * 2048 / 4095.0 + 0.5)));
  // A gain that scales a sample beyond the board's range: the refused reload unloads the set.
  EXPECT_EQ(rr_setRampGain(sys, 40000), ERR_RAMP_LOAD);
  // Sample 1 scales to 9768 and still fits; sample 2 gives 2000 x 40000 / 4095, about 19536, and
  // is the first beyond the limit.
  EXPECT_EQ(msgs.take(), "tarnRampLoad: scaledValue = 19536 out of range [0,15883]\n");
  // The gain stays at its last successful value although the set is no longer loaded, so a new
  // load would scale the samples by 2048 again.
  EXPECT_EQ(ds.gain, 2048);
  EXPECT_EQ(ds.slot, RR_SLOT_NONE);
  EXPECT_EQ(sys->slotRampId[0], 0xFF);
}


// ---- Wave-monitor systems ---------------------------------------------------------------------

TEST(WaveMonitorGain, TheGainIsSentAsTheMonitorsRampRange) {
  sys_info_t* si = &sysInfo[2];
  // Pairs each wave-monitor system with its board, JW and CAN alike. The gain must take the same
  // path to the monitor on all of them.
  const struct {
    SYS_TYPE type;
    INSTR_BD_TYPE board;
  } systems[] = {{SYS_PRELL, BD_LORR}, {SYS_YBLORR, BD_HESK}, {SYS_PRELL_CAN, BD_CAN},
                 {SYS_YBLORRCAN, BD_CAN}, {SYS_HESK_CAN, BD_CAN}};
  for (const auto& sys_case : systems) {
    SCOPED_TRACE(sys_case.type);
    sb_set_defaults(si);
    si->sysType = sys_case.type;
    si->instrBdType = sys_case.board;
    si->wmCalibrated = 1;
    si->wmRangeMax = 2e7;
    si->wmRateMax = 1e9;
    si->wmTuneRange[1] = 2e7;
    si->wmTuneRate[0] = 0;
    si->wmTuneRate[1] = 1e9;
    si->measModeIndex = 1;
    si->modeDataRate[1] = 100.0;
    si->wmSysGain = 1.5f;
    SetTable table;
    // The set needs no samples, since only its bucket count goes to the monitor, as the second
    // number of the command.
    table.add(si, "wm", 1, RR_TYPE_SWLI, 0).hdr.nBuckets = 100;
    table.sets[0].gain = 3;
    si->curRamp = 0;
    WaveMonitorSim wm;
    ASSERT_EQ(sys_set_text(&si->wmComm, wm.path().c_str()), NO_ERROR);
    ASSERT_EQ(wm_comm_open(si), NO_ERROR);

    EXPECT_EQ(rr_setRampGain(si, 4), NO_ERROR);  // 4 x 1.5 x 1e6
    // The range of 4 x 1.5 x 1e6 = 6e6 is sent in units of 1e6, hence the 6.
    EXPECT_EQ(wm.commands(), std::vector<std::string>{"RR=6,100"});
    EXPECT_EQ(wm.state().range, 6);
    EXPECT_EQ(wm.state().buckets, 100);
    EXPECT_EQ(table.sets[0].gain, 4);
    // A range beyond the monitor's limit: nothing is sent, the gain stays.
    wm.clear_commands();
    MsgCapture msgs;
    // 20 x 1.5 x 1e6 = 3e7 exceeds the limit of 2e7 set above. The check runs before the command
    // is sent, so the monitor keeps its old range.
    EXPECT_EQ(rr_setRampGain(si, 20), ERR_WM_TUNE_RANGE_TOO_LARGE);
    EXPECT_EQ(msgs.text(), "wm_verify_ramp_in_limits: req_range = 3e+07 too large\n");
    EXPECT_EQ(wm.commands(), std::vector<std::string>{});
    EXPECT_EQ(table.sets[0].gain, 4);

    EXPECT_EQ(wm_comm_close(&si->wmHandle), NO_ERROR);
    EXPECT_EQ(wm.violations(), std::vector<std::string>{});
    // The table lives only for this pass of the loop, while the record is global and is used again
    // in the next.
    SetTable::detach(si);
    sys_free_text(&si->wmComm);
    sb_set_defaults(si);
  }
}

}  // namespace
