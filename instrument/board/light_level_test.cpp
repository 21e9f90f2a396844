/*
 * Drives the light-level routines against simulated hardware and checks three things after each
 * call: what reached the device, what the light record then holds, and how much time passed. The
 * fixtures open a simulated board, serial controller or CAN bridge and fill the record with a
 * known range and level, from which each test works out its expected numbers. Waits run on a
 * virtual clock, so durations can mostly be compared exactly. The conversion, percent-step and
 * predicate tests need only a record and touch no device. Several tests share global state, such
 * as the system records and host hooks, and put it back before they end.
 */
#include "instrument/board/light_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/tarn_board_fixture.h"
#include "instrument/board/wend_llc.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_agc_testing.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/sleep_mode.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"
#include "sim/serial/llc_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// Nanoseconds in a millisecond, for converting to and from the monotonic clock's unit.
constexpr std::int64_t MS = 1000000;

// Whole milliseconds, rounded down. Tests subtract two readings to get the length of a wait; the
// exact comparisons hold only because the clock is virtual and advances by the waits themselves.
std::int64_t now_ms() { return plat_monotonic_ns() / MS; }

// Every system type with and without a board: only the listed types with a board qualify.
TEST(WaveMonitorPredicates, HoldForTheirSystemTypesWithABoard) {
  // The qualifying types are spelled out here as plain numbers, so a change to the predicates or
  // to the enum's values shows up as a mismatch. The second set is a subset of the first.
  const std::set<int> wm_ramps = {19, 27, 30, 32, 33};
  const std::set<int> wm_type30 = {19, 30};
  sys_info_t s{};
  for (int type = SYS_UNKNOWN; type <= SYS_SPECIAL; ++type) {
    s.sysType = static_cast<SYS_TYPE>(type);
    s.instrBdType = BD_LORR;
    EXPECT_EQ(sys_has_wm_ramps(&s), wm_ramps.count(type) == 1) << type;
    EXPECT_EQ(sys_has_wm_type30(&s), wm_type30.count(type) == 1) << type;
    s.instrBdType = BD_NONE;
    EXPECT_FALSE(sys_has_wm_ramps(&s)) << type;
    EXPECT_FALSE(sys_has_wm_type30(&s)) << type;
  }
  EXPECT_FALSE(sys_has_wm_ramps(nullptr));
  EXPECT_FALSE(sys_has_wm_type30(nullptr));
}

// ---- Conversions ----------------------------------------------------------------------------

struct Conversions : ::testing::Test {
  sys_info_t s{};
  // A shorthand for light 0, which is also the current light because the record is
  // zero-initialised and curLight is therefore 0.
  llc_info_t& l = s.llc[0];
  void SetUp() override {
    // The range spans 4000 counts, and a non-zero lower end makes a forgotten offset visible in
    // every expected value below.
    l.rangeMin = 100;
    l.rangeMax = 4100;
  }
};

TEST_F(Conversions, PercentRunsAgainstTheLevelAndRoundsHalvesAwayFromZero) {
  float pct = 0;
  l.level = 4100;
  ASSERT_EQ(ac_get_llc_percent(&s, &pct), NO_ERROR);
  EXPECT_FLOAT_EQ(pct, 0);
  l.level = 100;
  ASSERT_EQ(ac_get_llc_percent(&s, &pct), NO_ERROR);
  EXPECT_FLOAT_EQ(pct, 100);
  // Level 1100 lies 3000 counts below rangeMax, and 3000 of 4000 counts is 75 percent. One count
  // is 100 / 4000 = 0.025 percent.
  l.level = 1100;
  ASSERT_EQ(ac_get_llc_percent(&s, &pct), NO_ERROR);
  EXPECT_FLOAT_EQ(pct, 75);
  ASSERT_EQ(ac_llc_percent_per_count(&s, &pct), NO_ERROR);
  EXPECT_FLOAT_EQ(pct, 0.025f);
  int level = 0;
  ASSERT_EQ(ac_get_llc(&s, &level), NO_ERROR);  // the record, no hardware
  EXPECT_EQ(level, 1100);

  // Scale: 0..4000 counts over [0, 8]; x = 0.0005 is half a count: 100.5 rounds to 101.
  EXPECT_EQ(ac_llc_from_scale(&s, 0.001, 0, 8), 101);
  // One count is 8 / 4000 = 0.002 on this scale, so 0.0003 is 0.15 of a count and 100.15 rounds
  // down to 100, while the 0.001 above is exactly half a count and rounds up.
  EXPECT_EQ(ac_llc_from_scale(&s, 0.0003, 0, 8), 100);
  EXPECT_EQ(ac_llc_from_scale(&s, 4, 0, 8), 2100);
  EXPECT_EQ(ac_llc_from_scale(&s, 9, 0, 8), 4100);  // x clamped to the scale
  EXPECT_EQ(ac_llc_from_scale(&s, -1, 0, 8), 100);
  EXPECT_DOUBLE_EQ(ac_scale_from_llc(&s, 2100, 0, 8), 4);
  EXPECT_DOUBLE_EQ(ac_scale_from_llc(&s, 9000, 0, 8), 8);  // level clamped to the range
  // Level 0 is below rangeMin, so it is clamped to 100 first and lands on the low end of the
  // scale, here a negative one.
  EXPECT_DOUBLE_EQ(ac_scale_from_llc(&s, 0, -2, 2), -2);
}

TEST_F(Conversions, AnEmptyRangeOrScaleIsRefusedOrGivesItsLowEnd) {
  l.rangeMin = l.rangeMax = 0;  // as the defaults leave it
  // The starting value of -1 can't be a valid percent, so finding it again afterwards proves that
  // a refused call leaves its output alone.
  float pct = -1;
  EXPECT_EQ(ac_get_llc_percent(&s, &pct), ERR_INVALID_PARAM);
  EXPECT_EQ(ac_llc_percent_per_count(&s, &pct), ERR_INVALID_PARAM);
  EXPECT_FLOAT_EQ(pct, -1);
  // The scale functions return their value directly and have no error to give, so an empty range
  // has to answer with a usable number, the low end.
  EXPECT_DOUBLE_EQ(ac_scale_from_llc(&s, 0, 3, 9), 3);
  l.rangeMin = 100;
  l.rangeMax = 4100;
  EXPECT_EQ(ac_llc_from_scale(&s, 5, 5, 5), 100);  // empty scale: the low end of the range
}

TEST(PercentStep, FineOnTheHxFamiliesElseCoarser) {
  sys_info_t s{};
  // Both steps change together by system type: 0.5 and 0.01 for these types, 1.0 and 0.2 for the
  // rest. A null record takes the second pair.
  const std::set<int> fine = {22, 28, 29, 31, 34, 35};
  for (int type = SYS_UNKNOWN; type <= SYS_SPECIAL; ++type) {
    s.sysType = static_cast<SYS_TYPE>(type);
    EXPECT_FLOAT_EQ(ac_llc_pct_step(&s, 1), fine.count(type) ? 0.5f : 1.0f) << type;
    EXPECT_FLOAT_EQ(ac_llc_pct_step(&s, 0), fine.count(type) ? 0.01f : 0.2f) << type;
  }
  EXPECT_FLOAT_EQ(ac_llc_pct_step(nullptr, 1), 1.0f);
  EXPECT_FLOAT_EQ(ac_llc_pct_step(nullptr, 0), 0.2f);
}

// ---- JW boards ------------------------------------------------------------------------------

struct JwLight : JwBoardFixture {
  ScopedVirtualTime vt;
  void SetUp() override { JwBoardFixture::SetUp(); }
  // Opens the board with the given personality and resets every light's range, level and mode.
  // Tests call it again for each case, so a level or mode left by the previous case can't leak
  // into the next.
  void open_with_range(JwPersonality p) {
    open(p);
    for (llc_info_t& l : sys->llc) {
      l.rangeMin = 10;
      l.rangeMax = 150;  // within every board's wire range
      l.level = 70;
      l.prevLevel = 0;
      l.mode = 0;
    }
  }
  // Names of the requests the board has received since index from. Take the request count just
  // before the call under test, after the board is opened, or the opening traffic is counted too.
  std::vector<std::string> sent(std::size_t from) const {
    std::vector<std::string> out;
    const auto r = board->requests();
    for (std::size_t i = from; i < r.size(); ++i) out.push_back(r[i].name);
    return out;
  }
};

TEST_F(JwLight, SetLlcWritesByBoardAndKeepsTheRecord) {
  struct Case {
    const char* what;
    JwPersonality p;
    int light;
    int mode;
    int level;
    std::vector<std::string> sent;
    int recorded;  // level afterwards; the record is unchanged when it is 70
  } cases[] = {
      {"BRANT light 0", JwPersonality::BRANT, 0, 0, 123, {"JW1_LLC_SET_CMD"}, 123},
      {"BRANT light 1", JwPersonality::BRANT, 1, 0, 123, {}, 70},
      {"HESK", JwPersonality::HESK, 0, 0, 123, {"HESK_LLC_SET_CMD"}, 123},
      {"VANT above range", JwPersonality::VANT, 0, 0, 9000, {"VANT_LLC_SET_CMD"}, 150},
      {"LORR manual", JwPersonality::LORR, 0, 0, 123, {"JW2_LLC_SET_CMD"}, 123},
      {"LORR automatic", JwPersonality::LORR, 0, 1, 5, {"JW2_LLC_MODE_SET_CMD"}, 10},
  };
  // The out-of-range cases show the clamp: 9000 becomes rangeMax 150 and 5 becomes rangeMin 10.
  // Light 1 on the BRANT board returns success although nothing is sent or recorded.
  for (const Case& c : cases) {
    open_with_range(c.p);
    sys->curLight = static_cast<std::uint8_t>(c.light);
    sys->llc[c.light].mode = c.mode;
    const auto from = board->requests().size();
    EXPECT_EQ(ac_set_llc(sys, c.level), NO_ERROR) << c.what;
    EXPECT_EQ(sent(from), c.sent) << c.what;
    const llc_info_t& l = sys->llc[c.light];
    EXPECT_EQ(l.level, c.recorded) << c.what;
    // A recorded level of 70 doubles as the mark for "nothing written", because that is the level
    // every case starts from. A new case that really sets 70 would skip these checks.
    if (c.recorded != 70) {
      EXPECT_EQ(l.prevLevel, 70) << c.what;
      EXPECT_EQ(l.mode, 0) << c.what;
      int back = 0;
      // Reads back through the board rather than from the record, so the conversion used for
      // writing and the one used for reading must be inverses of each other.
      ASSERT_EQ(ac_read_llc(sys, &back), NO_ERROR) << c.what;
      EXPECT_EQ(back, c.recorded) << c.what;
    }
    if (c.p == JwPersonality::LORR && c.mode == 1) {
      const auto r = board->requests();
      // Leaving automatic mode takes one mode command that carries both mode 0 and the clamped
      // level 10, which is why no separate level command is expected.
      EXPECT_EQ(r[from].args, (std::vector<std::uint8_t>{0, 10})) << "back to manual";
    }
  }
}

TEST_F(JwLight, AWriteErrorLeavesTheRecord) {
  open_with_range(JwPersonality::HESK);
  // The refusal stays in force until clear_faults, so it covers the write and the later read
  // alike.
  board->inject(JwFault::refuse(JwFault::FOREVER));
  MsgCapture msgs;
  EXPECT_NE(ac_set_llc(sys, 123), NO_ERROR);
  EXPECT_EQ(sys->llc[0].level, 70);
  EXPECT_EQ(sys->llc[0].prevLevel, 0);
  // Starts non-zero so that the zeroing of the output on a failed read can be seen; the recorded
  // level must stay at 70 all the same.
  int out = 5;
  EXPECT_NE(ac_read_llc(sys, &out), NO_ERROR);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(sys->llc[0].level, 70);
  board->clear_faults();
}

TEST_F(JwLight, PercentAndRestoreGoThroughTheBoard) {
  open_with_range(JwPersonality::VANT);
  ASSERT_EQ(ac_set_llc_percent(sys, 0, 1), NO_ERROR);
  EXPECT_EQ(sys->llc[0].level, 150);
  ASSERT_EQ(ac_set_llc_percent(sys, 100, 1), NO_ERROR);
  EXPECT_EQ(sys->llc[0].level, 10);
  // 150 percent is clamped to 100, which is rangeMin.
  ASSERT_EQ(ac_set_llc_percent(sys, 150, 1), NO_ERROR);
  EXPECT_EQ(sys->llc[0].level, 10);
  // Relative: from 100 % down 12.5 %: 87.5 % of 140 counts is 122.5, 123 rounded.
  ASSERT_EQ(ac_set_llc_percent(sys, -12.5f, 0), NO_ERROR);
  // Rounding applies to the counts taken off rangeMax, not to the resulting level: 150 - 123 gives
  // 27, whereas rounding 150 - 122.5 = 27.5 would give 28.
  EXPECT_EQ(sys->llc[0].level, 150 - 123);
  ASSERT_EQ(ac_restore_llc(sys), NO_ERROR);
  EXPECT_EQ(sys->llc[0].level, 10);
  // Checks that the restore reached the hardware and not just the record. This board holds the
  // level inverted, so level 10 is stored as 3675.
  EXPECT_EQ(board->state().llcLevel, static_cast<std::uint16_t>(3685 - 10));  // complement
}

TEST_F(JwLight, ModesGoToTheBoardWithTheirLevels) {
  open_with_range(JwPersonality::LORR);
  sys->llc[0].target = 100;
  ASSERT_EQ(ac_llc_mode(sys, 2), NO_ERROR);
  EXPECT_EQ(board->state().llcMode, 2);
  // Automatic-high records the target as the level, so the former 70 is replaced by 100 without a
  // separate level being set.
  EXPECT_EQ(sys->llc[0].level, 100);
  EXPECT_EQ(sys->llc[0].mode, 2);
  int level = 0, mode = -1;
  ASSERT_EQ(ac_get_llc_and_mode(sys, &level, &mode), NO_ERROR);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(ac_llc_mode(sys, 3), ERR_INVALID_PARAM);
  board->inject(JwFault::refuse(JwFault::FOREVER).on(5));
  MsgCapture msgs;
  EXPECT_NE(ac_llc_mode(sys, 1), NO_ERROR);
  EXPECT_NE(msgs.text().find("ac_llc_mode: jw_write_llcMode failed\n"), std::string::npos)
      << msgs.text();
  // The mode is recorded only after the board has accepted it, so the refused change to 1 leaves
  // the earlier 2 in place.
  EXPECT_EQ(sys->llc[0].mode, 2);
  board->clear_faults();
  // A board without automatic light control takes no automatic mode.
  open_with_range(JwPersonality::VANT);
  const auto from = board->requests().size();
  EXPECT_EQ(ac_llc_mode(sys, 1), NO_ERROR);
  // The call reports success, so a caller can't tell from the result that no automatic mode was
  // started; only the record's mode, still 0, shows it.
  EXPECT_EQ(sent(from), std::vector<std::string>{});
  EXPECT_EQ(sys->llc[0].mode, 0);
}

TEST_F(JwLight, SetAndWaitSkipsAnUnchangedLevelOnlyWhereNothingMovesOnItsOwn) {
  open_with_range(JwPersonality::BRANT);
  auto from = board->requests().size();
  std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_set_llc_and_wait(sys, 70), NO_ERROR);
  EXPECT_EQ(sent(from), std::vector<std::string>{});
  EXPECT_EQ(now_ms(), t0);
  EXPECT_EQ(ac_set_llc_and_wait(sys, 80), NO_ERROR);
  // Measured from the same start as the skipped call above, which is valid because that call took
  // no time. The 700 ms are the BRANT settling wait alone.
  EXPECT_EQ(now_ms() - t0, 700);
  open_with_range(JwPersonality::LORR);
  from = board->requests().size();
  t0 = now_ms();
  EXPECT_EQ(ac_set_llc_and_wait(sys, 70), NO_ERROR);
  // The level equals the recorded 70 but is still sent, and the board is then asked whether the
  // light is stable. One check after 250 ms is enough here.
  EXPECT_EQ(sent(from), (std::vector<std::string>{"JW2_LLC_SET_CMD", "JW2_LLC_STABLE_CMD"}));
  EXPECT_EQ(now_ms() - t0, 250);
}

TEST_F(JwLight, WaitTimesPerBoardAndMode) {
  struct Case {
    JwPersonality p;
    int mode;
    err_code_t result;
    std::int64_t ms;
  } cases[] = {
      {JwPersonality::BRANT, 0, NO_ERROR, 700},
      {JwPersonality::BRANT, 1, ERR_INVALID_PARAM, 0},
      {JwPersonality::VANT, 0, NO_ERROR, 1000},
      {JwPersonality::VANT, 1, ERR_INVALID_PARAM, 0},
  };
  // For these two boards the wait is a fixed time and applies to manual mode only; with an
  // automatic mode in the record it is refused at once, without waiting.
  for (const Case& c : cases) {
    open_with_range(c.p);
    sys->llc[0].mode = c.mode;
    const std::int64_t t0 = now_ms();
    EXPECT_EQ(ac_llc_wait(sys), c.result);
    EXPECT_EQ(now_ms() - t0, c.ms);
  }
}

TEST_F(JwLight, LorrSettlesWhenTwoReadingsAgree) {
  open_with_range(JwPersonality::LORR);
  // Automatic mode: a reference after 250 ms, then readings every 250 ms until one lies
  // within 2 of the one before.
  JwBoardState st = board->state();
  // 100 is the reference. The next readings differ by 40, 30 and 15, and only 187 is within 2 of
  // the one before, so five readings at 250 ms each are needed. The last one also becomes the
  // recorded level.
  st.llcReadings = {100, 140, 170, 185, 187};
  board->set_state(st);
  sys->llc[0].mode = 1;
  std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 250 + 4 * 250);
  EXPECT_EQ(sys->llc[0].level, 187);
  // Mode 2 starts from a reference of 0: a first reading of 1 is settled.
  st = board->state();
  st.llcReadings = {1};
  board->set_state(st);
  sys->llc[0].mode = 2;
  t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 250);
  // Manual: the board's flag, asked every 250 ms.
  st = board->state();
  // Three unstable answers followed by a stable one make four checks, hence four periods of 250 ms
  // and a count of 4.
  st.llcUnstableReads = 3;
  st.llcStableReads = 0;
  board->set_state(st);
  sys->llc[0].mode = 0;
  t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 4 * 250);
  EXPECT_EQ(board->state().llcStableReads, 4);
}

TEST_F(JwLight, AFlagThatNeverComesIsUnstableAfterEightyChecks) {
  open_with_range(JwPersonality::HESK);
  JwBoardState st = board->state();
  st.llcUnstableReads = JwBoardState::NEVER;
  board->set_state(st);
  MsgCapture msgs;
  const std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), ERR_HW_FAIL);
  // The limit is 80 checks 250 ms apart, 20 seconds in all, which cost no real time on the virtual
  // clock.
  EXPECT_EQ(now_ms() - t0, 80 * 250);
  EXPECT_EQ(board->state().llcStableReads, 80);
  EXPECT_EQ(msgs.text(), "ac_llc_wait: LLC unstable\n");
  // A failed read of the flag ends the wait with its error.
  board->inject(JwFault::refuse(JwFault::FOREVER));
  msgs.clear();
  EXPECT_NE(ac_llc_wait(sys), NO_ERROR);
  board->clear_faults();
  EXPECT_NE(msgs.text().find("ac_llc_wait: jw_llc_stable failed\n"), std::string::npos)
      << msgs.text();
}

// Kept at file scope because the hook is a plain function and can't capture a test's local state.
// Reset it before installing the hook.
int g_abort_calls = 0;
int abort_on_third(void*) { return ++g_abort_calls >= 3; }

TEST_F(JwLight, TheHostMayEndAStabilityWait) {
  open_with_range(JwPersonality::LORR);
  JwBoardState st = board->state();
  st.llcUnstableReads = JwBoardState::NEVER;
  board->set_state(st);
  // The hooks are global, so they are saved here and put back straight after the wait; otherwise
  // the abort would carry over into later tests.
  const u_host_hooks_t saved = u_host_hooks;
  g_abort_calls = 0;
  u_host_hooks.abort_check = abort_on_third;
  const std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), ERR_TALLSHIP_ABORTED);
  u_host_hooks = saved;
  // The first two abort checks let the wait go on for 250 ms each, and the third ends it before
  // another period passes.
  EXPECT_EQ(now_ms() - t0, 2 * 250);
}

// ---- Tarn board and Wendrik controller -----------------------------------------------------

struct TarnLight : TarnBoardFixture {
  ScopedVirtualTime vt;
  // Stays null except in the test that uses a serial controller; TearDown tests for this.
  std::unique_ptr<LlcController> llc;
  void SetUp() override {
    TarnBoardFixture::SetUp();
    sys->llc[0].rangeMin = 0;
    sys->llc[0].rangeMax = 4095;
    sys->llc[0].level = 50;
  }
  // The board is closed first so that protocol violations during closing are caught as well. The
  // controller is destroyed last, after the base fixture has finished with the record that names
  // its port.
  void TearDown() override {
    (void)tarn_close_board(sys);
    if (llc) {
      EXPECT_EQ(llc->violations(), std::vector<std::string>{});
    }
    TarnBoardFixture::TearDown();
    llc.reset();
  }
};

TEST_F(TarnLight, TheBoardsLightDacCarriesTheLevel) {
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  ASSERT_EQ(ac_set_llc(sys, 5000), NO_ERROR);  // clamped to the range
  // The DAC runs against the level: its value is 4095 minus the level. The request for 5000 is
  // clamped to 4095 and gives 0, and level 1000 gives 3095.
  EXPECT_EQ(board.light_dac(), 0);
  EXPECT_EQ(sys->llc[0].level, 4095);
  ASSERT_EQ(ac_set_llc(sys, 1000), NO_ERROR);
  EXPECT_EQ(board.light_dac(), 3095);
  int level = 0;
  ASSERT_EQ(ac_read_llc(sys, &level), NO_ERROR);
  EXPECT_EQ(level, 1000);
  // The automatic modes are not the Tarn board's: nothing changes.
  EXPECT_EQ(ac_llc_mode(sys, 1), NO_ERROR);
  EXPECT_EQ(sys->llc[0].mode, 0);
  EXPECT_EQ(sys->llc[0].level, 1000);
  std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(sys), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 50);
  // The mode is put into the record by hand, since ac_llc_mode has just shown that it won't set an
  // automatic mode on this board.
  sys->llc[0].mode = 1;
  EXPECT_EQ(ac_llc_wait(sys), ERR_INVALID_PARAM);
}

TEST_F(TarnLight, AWendrikSystemSetsItsSerialController) {
  sys->sysType = SYS_WENDRIK;
  sys->llc[0].rangeMax = 10000;
  llc = std::make_unique<LlcController>(1);
  sys->llcInstrType = LLC_INSTR_LQ240KS;
  ASSERT_EQ(sys_set_text(&sys->llcInstrPort, llc->path().c_str()), NO_ERROR);
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  ASSERT_EQ(ac_set_llc_percent(sys, 25, 1), NO_ERROR);
  // 25 percent of 10000 counts is 2500, taken off rangeMax: 7500.
  EXPECT_EQ(llc->levels().back(), 7500);
  int level = 0;
  ASSERT_EQ(ac_read_llc(sys, &level), NO_ERROR);
  EXPECT_EQ(level, 7500);
  EXPECT_EQ(sys->llc[0].level, 7500);
  EXPECT_EQ(board.light_dac(), 0);  // the board's own DAC stays unused
}

// ---- Boards without light control and the camera shutter ------------------------------------

TEST(OtherBoards, NoBoardsLightIsRefusedAndTheShutterNeedsTypeTwentyOne) {
  // A slot of the global record table, set to its defaults both before and after use so that the
  // changes don't reach other tests.
  sys_info_t* s = &sysInfo[3];
  sb_set_defaults(s);
  s->llc[0].rangeMax = 1000;
  s->llc[0].level = 5;
  for (INSTR_BD_TYPE bd : {BD_QP, BD_PELTA}) {
    s->instrBdType = bd;
    EXPECT_EQ(ac_set_llc(s, 100), ERR_WRONG_INSTR_BOARD);
    EXPECT_EQ(s->llc[0].level, 5);
  }
  s->instrBdType = BD_NOTNEEDED;
  s->sysType = SYS_HESK;
  EXPECT_EQ(ac_set_llc(s, 100), ERR_WRONG_SYSTEM_TYPE);
  int out = 9;
  EXPECT_EQ(ac_read_llc(s, &out), ERR_WRONG_SYSTEM_TYPE);
  EXPECT_EQ(s->llc[0].level, 5);
  // The output started at 9, so 0 shows that it is cleared even when the system type is refused
  // before any hardware is read.
  EXPECT_EQ(out, 0);
  // Type 21 asks the camera shutter; a level it refuses is recorded all the same.
  s->sysType = SYS_ZEB410;
  MsgCapture msgs;
  EXPECT_EQ(ac_set_llc(s, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(s->llc[0].level, 1);
  // The old level moves to prevLevel although the shutter returned an error. Callers on this
  // system type can't take an error to mean that the record is unchanged.
  EXPECT_EQ(s->llc[0].prevLevel, 5);
  sb_set_defaults(s);
}

TEST(OtherBoards, ShutterSystemsWaitForTheSlowCamerasOnly) {
  ScopedVirtualTime vt;
  sys_info_t* s = &sysInfo[3];
  sb_set_defaults(s);
  s->instrBdType = BD_NOTNEEDED;
  s->sysType = SYS_ZEB410;
  for (auto [camera, ms] :
       {std::pair{CAM_DGFLY640, 200}, std::pair{CAM_DGFLY1024, 200}, std::pair{CAM_DGFLY6200, 0}}) {
    s->cameraType = camera;
    const std::int64_t t0 = now_ms();
    EXPECT_EQ(ac_llc_wait(s), NO_ERROR);
    EXPECT_EQ(now_ms() - t0, ms) << camera;
  }
  sb_set_defaults(s);
}

// ---- CAN: LED node and ND wheel ------------------------------------------------------------

int g_sleep_resets = 0;
void count_sleep_reset() { ++g_sleep_resets; }

// A CAN record on a connected simulated bridge with the LED node and the ND wheel, in virtual
// time, its events registered so the wheel's reports reach CAN_NDWHEEL_STOPPED.
class CanLight : public VirtualTimeTest {
 protected:
  sys_info_t* s = &sysInfo[2];
  plat_event_t stopped = nullptr;

  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_led(0x1234);
    sim_can::add_dmd(64);
    can_events_clear_for_tests();
    sb_set_defaults(s);
    s->instrBdType = BD_CAN;
    s->sysType = SYS_LORRCAN;  // the wheel's reports registered
    s->nodePresent[CAN_PRESENT_FOCUS_NDW] = 1;
    s->llc[0].rangeMin = 0;
    s->llc[0].rangeMax = 60000;
    s->llc[0].level = 77;
    ASSERT_EQ(can_info_alloc(s), NO_ERROR);
    ASSERT_EQ(can_agc_init(), NO_ERROR);
    g_sleep_resets = 0;
    sleep_mode_set_reset_signal(count_sleep_reset);
    stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, true, nullptr);
    ASSERT_EQ(can_register_events(s, 1), NO_ERROR);
    // Switched only after registration, which depends on the system type. Tests that need the
    // wheel change the type back through nd_wheel_system.
    s->sysType = SYS_HOLLINFP;  // an LED system
  }
  void TearDown() override {
    EXPECT_EQ(can_register_events(s, 0), NO_ERROR);
    EXPECT_EQ(can_agc_close(), NO_ERROR);
    sleep_mode_set_reset_signal(nullptr);
    plat_event_close(stopped);
    // Must come before the reset below, which starts the simulation afresh.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    can_events_clear_for_tests();
    can_info_free(s);
    sb_set_defaults(s);
  }
  void nd_wheel_system(int use_wheel) {
    s->sysType = SYS_LORRCAN;
    s->useFocusNdw = static_cast<std::uint8_t>(use_wheel);
  }
  // Lists the logged writes as "node:value", with the 16-bit value taken low byte first, and skips
  // reads. It also clears the logs, so a second call sees only what was written in between.
  static std::vector<std::string> level_writes() {
    std::vector<std::string> out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      if (!e.write) continue;
      out.push_back(std::to_string(e.node) + ":" + std::to_string(e.bytes[0] | e.bytes[1] << 8));
    }
    sim_can::clear_logs();
    return out;
  }
};

TEST_F(CanLight, SetLlcWritesTheLedOrTheWheelInverted) {
  struct Case {
    const char* what;
    SYS_TYPE type;
    int use_wheel;
    std::vector<std::string> writes;
    int recorded;
  } cases[] = {
      {"LED node", SYS_HOLLINFP, 0, {"61:" + std::to_string(65535 - 1234)}, 1234},
      {"ND wheel", SYS_LORRCAN, 1, {"64:" + std::to_string(65535 - 1234)}, 1234},
      {"ND-wheel system without the wheel", SYS_LORRCAN, 0, {}, 1234},
  };
  for (const Case& c : cases) {
    s->sysType = c.type;
    s->useFocusNdw = static_cast<std::uint8_t>(c.use_wheel);
    // Each case starts from 77 again, so that prevLevel can be checked the same way after every
    // set.
    s->llc[0].level = 77;
    sim_can::clear_logs();
    EXPECT_EQ(ac_set_llc(s, 1234), NO_ERROR) << c.what;
    EXPECT_EQ(level_writes(), c.writes) << c.what;
    EXPECT_EQ(s->llc[0].level, c.recorded) << c.what;
    EXPECT_EQ(s->llc[0].prevLevel, 77) << c.what;
    int back = -1;
    EXPECT_EQ(ac_read_llc(s, &back), NO_ERROR) << c.what;
    // Without the wheel nothing was written and nothing is read; 1234 then comes from the record.
    // In the other two cases it comes from the node, inverted back from 64301.
    EXPECT_EQ(back, 1234) << c.what;
  }
  // A refused write leaves the record.
  nd_wheel_system(1);
  // Aborts just one transfer of node 64, the wheel, so the level write fails and 999 must not
  // reach the record.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(64));
  MsgCapture msgs;
  EXPECT_EQ(ac_set_llc(s, 999), ERR_CAN_SDO_NDW_ERROR);
  EXPECT_EQ(s->llc[0].level, 1234);
}

TEST_F(CanLight, SetLlcStopsAGainThreadFirstAndLeavesTheModeManual) {
  nd_wheel_system(1);
  s->llc[0].mode = 1;
  plat_event_t release = plat_event_create(true, false);
  plat_thread_t thread =
      plat_thread_start([release] { plat_event_wait(release, PLAT_WAIT_FOREVER); });
  // A thread that ends when asked to stop: it waits on the controller's stop event through the
  // release event set below, before the stop is asked.
  plat_event_set(release);
  // Hands the thread to the gain control as if it had started it, which makes can_agc_running true
  // without a real control loop.
  can_agc_hold_thread_for_tests(thread);
  ASSERT_TRUE(can_agc_running());
  EXPECT_EQ(ac_set_llc(s, 4000), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(s->llc[0].mode, 0);
  EXPECT_EQ(s->llc[0].level, 4000);
  // The thread waits on this event, so it is closed only after the set has stopped the gain
  // control.
  plat_event_close(release);
}

TEST_F(CanLight, TheWheelWaitEndsWithItsStoppedReport) {
  nd_wheel_system(1);
  // A write whose move ends: the report sets the event on a pump.
  ASSERT_EQ(ac_set_llc(s, 3000), NO_ERROR);
  // Lets the wheel's report arrive before the wait begins, so the wait should end within a single
  // 10 ms step.
  sim_can::wait_delivered();
  std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(s), NO_ERROR);
  EXPECT_LE(now_ms() - t0, 10);
  // A wheel that never stops: 300 waits of 10 ms.
  sim_can::dmd_level_never_stops(64, true);
  ASSERT_EQ(ac_set_llc(s, 3100), NO_ERROR);
  t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(s), ERR_HW_FAIL);
  EXPECT_EQ(now_ms() - t0, 3000);
  // Without the event: a plain 1300 ms.
  plat_event_close(stopped);
  stopped = nullptr;
  t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(s), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 1300);
  stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, true, nullptr);
  // Other CAN systems: 250 ms.
  s->sysType = SYS_HOLLINFP;
  t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(s), NO_ERROR);
  EXPECT_EQ(now_ms() - t0, 250);
}

TEST_F(CanLight, TheWheelWaitPumpsUntilTheReportComes) {
  nd_wheel_system(1);
  // Suppresses the wheel's own report, so only the one injected below can end the wait. Its id
  // combines 0x280, the CANopen default base for a second transmit PDO, with node 64.
  sim_can::dmd_level_never_stops(64, true);
  ASSERT_EQ(ac_set_llc(s, 3000), NO_ERROR);
  // The stopped report comes 95 ms later: the tenth pump decodes it.
  sim_can::send_pdo_at(plat_monotonic_ns() + 95 * MS, 0x280 | 64, {0, 0, 0, 0, 0, 0, 0, 0});
  const std::int64_t t0 = now_ms();
  EXPECT_EQ(ac_llc_wait(s), NO_ERROR);
  // The wait can't end before the report at 95 ms. The upper bound allows for the 10 ms pump
  // steps, so this duration is checked as a range instead of an exact value.
  EXPECT_GE(now_ms() - t0, 95);
  EXPECT_LE(now_ms() - t0, 110);
}

TEST_F(CanLight, AutomaticModesStartTheGainControlOnlyWhereItApplies) {
  // An LED system has no automatic light control: nothing happens.
  EXPECT_EQ(ac_llc_mode(s, 1), NO_ERROR);
  EXPECT_EQ(s->llc[0].mode, 0);
  // An ND-wheel system without live acquisition keeps the mode for later, starts no thread.
  nd_wheel_system(1);
  s->avFlag = 1;
  s->llc[0].target = 150;
  ASSERT_EQ(ac_llc_mode(s, 2), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(s->llc[0].mode, 2);
  // The target is recorded as the level even though no gain control runs.
  EXPECT_EQ(s->llc[0].level, 150);
  int level = 0, mode = -1;
  ASSERT_EQ(ac_get_llc_and_mode(s, &level, &mode), NO_ERROR);
  // The answer reflects what is actually running, so it differs here from the 2 kept in the
  // record.
  EXPECT_EQ(mode, 0);  // the controller runs nothing
  EXPECT_EQ(ac_llc_mode(s, 0), NO_ERROR);
  EXPECT_EQ(s->llc[0].mode, 0);
}

}  // namespace
