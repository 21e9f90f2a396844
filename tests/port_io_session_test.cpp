// A host drives two register boards on the port-I/O driver at once, as a Tarn system with a
// TOVEN card does: a set-up sequence of writes of every width, status reads, a driver failure
// in the middle of a sequence, and a board that goes away while its handle is open.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/port_io.h"
#include "sim/rtio/rtio_board.h"
#include "tests/support/msg_capture.h"

namespace {

// One step of a host's sequence: a write of a width, or a read that expects a value.
struct Step {
  bool write;
  int width;
  int port;
  std::uint32_t value;
};

// Runs the steps in order and answers the code of each.
std::vector<err_code_t> run(rtio_handle_t handle, const std::vector<Step>& steps,
                            std::vector<std::uint32_t>* read_values) {
  std::vector<err_code_t> codes;
  for (const Step& s : steps) {
    std::uint32_t v = s.write ? s.value : 0xEEEEEEEEu;
    if (!s.write && s.width < 4) v = 0;
    codes.push_back(rtio_in_out(s.write ? 1 : 0, handle, s.port, &v, s.width));
    if (!s.write) read_values->push_back(v);
  }
  return codes;
}

std::int32_t op_of(const Step& s) {
  const std::int32_t base = s.write ? RTIO_OP_OUT_BYTE : RTIO_OP_IN_BYTE;
  return base + (s.width == 1 ? 0 : s.width == 2 ? 1 : 2);
}

TEST(PortIoSession, TwoBoardsRunASequenceEachAndAFailedCallInTheMiddleLosesOnlyItself) {
  sim::RtioBoard tarn(0);
  sim::RtioBoard toven(4);
  rtio_handle_t h_tarn = RTIO_CLOSED;
  rtio_handle_t h_toven = RTIO_CLOSED;
  ASSERT_EQ(rtio_open(0, &h_tarn), NO_ERROR);
  ASSERT_EQ(rtio_open(4, &h_toven), NO_ERROR);
  EXPECT_NE(h_tarn, h_toven);
  tarn.set_register(0x304, 0x5A);
  toven.set_register(0x10, 0x00C0FFEE);

  const std::vector<Step> tarn_steps = {
      {true, 1, 0x300, 0x81},      // control byte
      {true, 2, 0x302, 0x1234},    // a level word
      {true, 4, 0x308, 0xCAFEF00D},  // the third call: the driver fails it
      {false, 1, 0x304, 0x5A},     // status still reads
      {true, 4, 0x308, 0xCAFEF00D},  // the host writes again
      {false, 4, 0x308, 0xCAFEF00D},
  };
  const std::vector<Step> toven_steps = {
      {false, 4, 0x10, 0x00C0FFEE},
      {true, 2, 0x12, 0xBEEF},
      {false, 2, 0x12, 0xBEEF},
  };

  MsgCapture msgs;
  // The failure is set for the third call on the first board only.
  std::vector<std::uint32_t> reads;
  std::vector<err_code_t> codes;
  {
    std::vector<Step> first(tarn_steps.begin(), tarn_steps.begin() + 2);
    codes = run(h_tarn, first, &reads);
    tarn.fail_next(1, 1167);
    std::vector<std::uint32_t> toven_reads;
    std::vector<err_code_t> toven_codes = run(h_toven, toven_steps, &toven_reads);
    EXPECT_EQ(toven_codes, (std::vector<err_code_t>{NO_ERROR, NO_ERROR, NO_ERROR}));
    EXPECT_EQ(toven_reads, (std::vector<std::uint32_t>{0x00C0FFEE, 0xBEEF}));
    std::vector<Step> rest(tarn_steps.begin() + 2, tarn_steps.end());
    std::vector<err_code_t> more = run(h_tarn, rest, &reads);
    codes.insert(codes.end(), more.begin(), more.end());
  }
  EXPECT_EQ(codes, (std::vector<err_code_t>{NO_ERROR, NO_ERROR, ERR_RTIO, NO_ERROR, NO_ERROR,
                                            NO_ERROR}));
  EXPECT_EQ(reads, (std::vector<std::uint32_t>{0x5A, 0xCAFEF00D}));
  EXPECT_EQ(msgs.take(), "rtio_in_out failed: win_err = 1167\n");

  // What each board was sent: every step in order with its op, the failed call among them
  // with the error it got.
  std::vector<sim::RtioAccess> log = tarn.log();
  ASSERT_EQ(log.size(), tarn_steps.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].op, op_of(tarn_steps[i]));
    EXPECT_EQ(log[i].port, tarn_steps[i].port);
    EXPECT_EQ(static_cast<std::uint32_t>(log[i].value), tarn_steps[i].value);
    EXPECT_EQ(log[i].result, i == 2 ? 1167u : 0u);
  }
  EXPECT_EQ(tarn.get_register(0x300), 0x81u);
  EXPECT_EQ(tarn.get_register(0x302), 0x1234u);
  EXPECT_EQ(toven.log().size(), toven_steps.size());
  EXPECT_EQ(toven.get_register(0x12), 0xBEEFu);
  EXPECT_EQ(tarn.get_register(0x12), 0u);

  EXPECT_EQ(rtio_close(&h_tarn), NO_ERROR);
  EXPECT_EQ(rtio_close(&h_toven), NO_ERROR);
  EXPECT_EQ(tarn.violations(), std::vector<std::string>{});
  EXPECT_EQ(toven.violations(), std::vector<std::string>{});
}

TEST(PortIoSession, ABoardThatGoesAwayFailsItsOpenHandleAndTheOtherBoardCarriesOn) {
  auto gone = std::make_unique<sim::RtioBoard>(1);
  sim::RtioBoard stays(2);
  rtio_handle_t h_gone = RTIO_CLOSED;
  rtio_handle_t h_stays = RTIO_CLOSED;
  ASSERT_EQ(rtio_open(1, &h_gone), NO_ERROR);
  ASSERT_EQ(rtio_open(2, &h_stays), NO_ERROR);
  ASSERT_EQ(rtio_out_byte(h_gone, 0x20, 7), NO_ERROR);
  gone.reset();

  MsgCapture msgs;
  std::uint8_t byte = 0xAA;
  EXPECT_EQ(rtio_in_byte(h_gone, 0x20, &byte), ERR_RTIO);
  EXPECT_EQ(byte, 0xAA);
  EXPECT_EQ(msgs.take(), "rtio_in_out failed: win_err = 6\n");
  ASSERT_EQ(rtio_out_word(h_stays, 0x40, 0x55AA), NO_ERROR);
  std::uint16_t word = 0;
  ASSERT_EQ(rtio_in_word(h_stays, 0x40, &word), NO_ERROR);
  EXPECT_EQ(word, 0x55AA);

  // The host closes what it opened; a new board under the old number opens afresh.
  EXPECT_EQ(rtio_close(&h_gone), NO_ERROR);
  EXPECT_EQ(h_gone, RTIO_CLOSED);
  msgs.clear();
  sim::RtioBoard again(1);
  ASSERT_EQ(rtio_open(1, &h_gone), NO_ERROR);
  ASSERT_EQ(rtio_in_byte(h_gone, 0x20, &byte), NO_ERROR);
  EXPECT_EQ(byte, 0);  // the new board's registers start clear
  EXPECT_EQ(rtio_close(&h_gone), NO_ERROR);
  EXPECT_EQ(rtio_close(&h_stays), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(stays.violations(), std::vector<std::string>{});
  EXPECT_EQ(again.violations(), std::vector<std::string>{});
}

}  // namespace
