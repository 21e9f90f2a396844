/*
 * Plugs in a simulated card as instance 3 and talks to it through the public port calls. Values
 * set on the card must come back through reads, and writes must show up in its records. The other
 * tests check the violation text of badly formed accesses and the counting of injected failures.
 */
#include "sim/rtio/toven_card.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/port_io.h"
#include "tests/support/msg_capture.h"

namespace {

struct TovenCardSim : ::testing::Test {
  // The number must match the one SetUp opens.
  sim::TovenCard card{3};
  rtio_handle_t h = RTIO_CLOSED;
  MsgCapture msgs;  // the driver layer's failure lines

  void SetUp() override { ASSERT_EQ(rtio_open(3, &h), NO_ERROR); }
  void TearDown() override { (void)rtio_close(&h); }
};

TEST_F(TovenCardSim, RefusesWhatTheCardCannotTake) {
  struct Case {
    const char* violation;
    std::function<void()> access;
  };
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  std::uint32_t d = 0;
  // The return codes are ignored here; the recorded violation is what counts. Each access breaks a
  // single rule, so exactly one text is expected.
  const Case cases[] = {
      {"16-bit write of port 0", [&] { rtio_out_word(h, 0, 8); }},
      {"32-bit write of port 4", [&] { rtio_out_dword(h, 4, 1); }},
      {"8-bit read of port 4", [&] { rtio_in_byte(h, 4, &b); }},
      {"32-bit read of port 18", [&] { rtio_in_dword(h, 18, &d); }},
      {"16-bit read of port 1", [&] { rtio_in_word(h, 1, &w); }},
      {"read of write-only port 28", [&] { rtio_in_dword(h, 28, &d); }},
      {"write of read-only port 18", [&] { rtio_out_word(h, 18, 1); }},
      {"read of unknown port 30", [&] { rtio_in_byte(h, 30, &b); }},
      {"write of unknown port 6", [&] { rtio_out_word(h, 6, 1); }},
      {"port 0 written with 3", [&] { rtio_out_dword(h, 0, 3); }},
      {"control word 1024 of port 8 sets bits above 9", [&] { rtio_out_word(h, 8, 0x400); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violation);
    // Clears the previous case's violation, which would otherwise make the list two entries long.
    card.reset_card();
    c.access();
    EXPECT_EQ(card.violations(), std::vector<std::string>{c.violation});
  }
}

TEST_F(TovenCardSim, ReadsAndWritesOfOnePortAreApart) {
  card.set_count(1, -10);
  card.set_channel_status(2, 0x40);
  card.set_strength(3, 777);
  card.set_general_status(0x3C);
  // Port 4 takes this control word, yet the read below must still give the count of -10 set above.
  ASSERT_EQ(rtio_out_word(h, 4, 0x3FF), NO_ERROR);
  std::uint32_t d = 0;
  std::uint16_t w = 0;
  std::uint8_t b = 0;
  ASSERT_EQ(rtio_in_dword(h, 4, &d), NO_ERROR);
  EXPECT_EQ(static_cast<std::int32_t>(d), -10);
  ASSERT_EQ(rtio_in_byte(h, 2, &b), NO_ERROR);
  EXPECT_EQ(b, 0x40);
  ASSERT_EQ(rtio_in_word(h, 22, &w), NO_ERROR);
  EXPECT_EQ(w, 777);
  ASSERT_EQ(rtio_in_byte(h, 0, &b), NO_ERROR);
  EXPECT_EQ(b, 0x3C);
  EXPECT_EQ(card.control_word(1), 0x3FF);
  const sim::TovenCard::ControlWord c = card.decoded(1);
  EXPECT_TRUE(c.disabled && c.polarity && c.outputType);
  EXPECT_EQ(c.resolution, 3);
  EXPECT_EQ(c.filterCutoff, 7);
  EXPECT_EQ(c.dataRate, 3);
  // The value 2 is the bit of channel 2, not its number; channel 3 would be 4.
  ASSERT_EQ(rtio_out_dword(h, 0, 2), NO_ERROR);
  EXPECT_EQ(card.latches(2), 1);
  EXPECT_TRUE(card.violations().empty());
}

TEST_F(TovenCardSim, FailsChosenAccessesOfOnePort) {
  // Skip 1, count 1: the write uses up the skip, the first read fails and the second passes,
  // because both directions share one counter. Port 8 has no entry and is unaffected.
  card.fail_port(4, 1, 31, 1);
  std::uint32_t d = 0;
  EXPECT_EQ(rtio_out_word(h, 4, 1), NO_ERROR);  // skipped
  EXPECT_EQ(rtio_in_dword(h, 4, &d), ERR_RTIO);
  EXPECT_EQ(rtio_in_dword(h, 4, &d), NO_ERROR);
  EXPECT_EQ(rtio_out_word(h, 8, 1), NO_ERROR);
  EXPECT_TRUE(card.violations().empty());
}

}  // namespace
