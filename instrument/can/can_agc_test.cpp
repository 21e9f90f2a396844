/*
 * Checks the histogram pass and bright-bin search on hand-made data, then the controller's entries
 * without running the real control loop. The entry tests share a fixture that creates the stop
 * event before each test and closes it afterwards, because the controller's state is global to the
 * process. Where a thread is needed, a test lends one of its own through
 * can_agc_hold_thread_for_tests and must have it stopped before the fixture closes. Time is
 * virtual, so the five-second time-out can be compared exactly.
 */
#include "instrument/can/can_agc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "calibration/sys_info.h"
#include "instrument/can/can_agc_testing.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// ---- The histogram pass ---------------------------------------------------------------------

TEST(AgcHistogram, ValuesAboveTheTopBinAreCountedThere) {
  // Two rows of four 16-bit pixels, 4-bit histogram (16 bins).
  const std::vector<std::uint16_t> row0 = {0, 5, 15, 16}, row1 = {4000, 5, 1, 0xFFFF};
  // The pass takes rows of bytes and puts 16-bit pixels together low byte first, so this view of
  // the words fits a little-endian machine.
  const std::uint8_t* rows[2] = {reinterpret_cast<const std::uint8_t*>(row0.data()),
                                 reinterpret_cast<const std::uint8_t*>(row1.data())};
  // Filled with 99 so that the comparison also fails if the pass does not clear the counters
  // first.
  std::vector<std::uint32_t> hist(16, 99);
  can_agc_histogram(rows, 4, 2, 2, hist.data(), 16);
  std::vector<std::uint32_t> want(16, 0);
  want[0] = 1;
  want[1] = 1;
  want[5] = 2;
  // The values 15, 16, 4000 and 0xFFFF: one belongs in the top bin and three are clamped into it.
  want[15] = 4;
  EXPECT_EQ(hist, want);
  // Bytes: 8-bit values into 256 bins.
  const std::vector<std::uint8_t> bytes = {0, 255, 255, 7};
  const std::uint8_t* brow[1] = {bytes.data()};
  std::vector<std::uint32_t> h8(256, 1);
  can_agc_histogram(brow, 4, 1, 1, h8.data(), 256);
  EXPECT_EQ(h8[255], 2u);
  EXPECT_EQ(h8[7], 1u);
  // No pixel has the value 1, so the 1 put there beforehand must have been cleared.
  EXPECT_EQ(h8[1], 0u);
}

// Covers the limit from both sides: 100 pixels in bin 200 are enough, while 99 there need one more
// from bin 150, which then becomes the answer. In the third case 60 and 40 reach 100 exactly at
// bin 254.
TEST(AgcHistogram, TheBrightBinIsWhereTheTopHundredEnd) {
  struct Case {
    std::vector<std::pair<int, std::uint32_t>> counts;
    int bright;
  } cases[] = {
      {{{200, 100}, {50, 1000}}, 200},
      {{{200, 99}, {150, 1}, {50, 1000}}, 150},
      {{{255, 60}, {254, 40}}, 254},
      {{{10, 99}}, 0},  // fewer than 100 pixels in all
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> hist(256, 0);
    for (auto [bin, n] : c.counts) hist[bin] = n;
    EXPECT_EQ(can_agc_bright_bin(hist.data(), 256), c.bright);
  }
}

// ---- Entries without a thread of their own ----------------------------------------------------

struct AgcEntries : VirtualTimeTest {
  sys_info_t s{};
  // Sets up a system the control applies to; single tests change the record from there.
  void SetUp() override {
    s.instrBdType = BD_CAN;
    s.sysType = SYS_LORRCAN;
    s.useFocusNdw = 1;
    ASSERT_EQ(can_agc_init(), NO_ERROR);
  }
  // Expects success, so a test that leaves behind a thread that will not stop fails here.
  void TearDown() override { EXPECT_EQ(can_agc_close(), NO_ERROR); }
};

// Mode 0 serves as a probe: where the control applies it is refused with ERR_INVALID_PARAM before
// anything starts, elsewhere the call succeeds with a message. Each row changes the system type,
// the wheel or the board.
TEST_F(AgcEntries, OnlyTheNdWheelSystemsWithTheWheelInUseHaveTheControl) {
  for (auto [type, wheel, bd, applies] :
       {std::tuple{SYS_LORRCAN, 1, BD_CAN, true}, std::tuple{SYS_HOLLINPH, 1, BD_CAN, true},
        std::tuple{SYS_HESK_CAN, 1, BD_CAN, true}, std::tuple{SYS_LORRCAN, 0, BD_CAN, false},
        std::tuple{SYS_HOLLINFP, 1, BD_CAN, false}, std::tuple{SYS_LORRCAN, 1, BD_LORR, false}}) {
    s.sysType = type;
    s.useFocusNdw = static_cast<std::uint8_t>(wheel);
    s.instrBdType = bd;
    MsgCapture msgs;
    EXPECT_EQ(can_agc_start(&s, 0), applies ? ERR_INVALID_PARAM : NO_ERROR) << type;
    EXPECT_EQ(msgs.text(), applies ? "" : "can_agc_start: CAN AGC is not applicable\n") << type;
    // The pair brings the suspend count back to 0 for the next row, and with no mode saved the
    // resume starts nothing.
    EXPECT_EQ(can_agc_suspend(&s, 1), NO_ERROR);
    EXPECT_EQ(can_agc_suspend(&s, 0), NO_ERROR);
    EXPECT_EQ(can_agc_stop(&s), NO_ERROR);
    EXPECT_FALSE(can_agc_running());
  }
}

TEST_F(AgcEntries, WithoutLiveAcquisitionTheModeIsOnlySaved) {
  s.avFlag = 1;
  s.liveAcqActive = 0;
  ASSERT_EQ(can_agc_start(&s, 1), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(can_agc_get_mode(), 0);
}

TEST_F(AgcEntries, AThreadThatWillNotStopKeepsItsHandleAfterFiveSeconds) {
  // The thread waits on this event and not on the controller's stop event, so can_agc_stop_thread
  // cannot end it.
  plat_event_t release = plat_event_create(true, false);
  plat_thread_t thread =
      plat_thread_start([release] { plat_event_wait(release, PLAT_WAIT_FOREVER); });
  can_agc_hold_thread_for_tests(thread);
  MsgCapture msgs;
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(can_agc_stop_thread(), ERR_INTERNAL_QS);
  EXPECT_EQ(plat_monotonic_ns() - t0, 5000000000LL);
  EXPECT_EQ(msgs.text(), "can_agc_stop_thread: failed to stop thread within 5 sec\n");
  EXPECT_TRUE(can_agc_running());
  // Closing keeps the stop event the thread may still wait on.
  EXPECT_EQ(can_agc_close(), ERR_INTERNAL_QS);
  // Lets the thread finish, so the second stop can join it and drop the handle that the time-out
  // had kept.
  plat_event_set(release);
  EXPECT_EQ(can_agc_stop_thread(), NO_ERROR);  // ends now
  EXPECT_FALSE(can_agc_running());
  // Only after the join, since the thread was waiting on this event.
  plat_event_close(release);
}

TEST_F(AgcEntries, AThreadWithoutItsStopEventEndsAtOnce) {
  ASSERT_EQ(can_agc_close(), NO_ERROR);
  MsgCapture msgs;
  s.liveAcqActive = 1;
  // Called directly on the test's own thread: with no event the body returns before it reaches the
  // control loop.
  EXPECT_EQ(can_agc_thread_func(&s), ERR_INTERNAL_QS);
  EXPECT_NE(msgs.text().find("can_agc_thread_func: can_agc_stop_event = NULL\n"), std::string::npos)
      << msgs.text();
  ASSERT_EQ(can_agc_init(), NO_ERROR);
}

}  // namespace
