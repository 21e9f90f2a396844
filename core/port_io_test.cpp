/*
 * Tests the port access functions against a simulated board that answers the platform's control
 * calls. The PortIo fixture plugs in board 3 and opens a handle; its tests compare returned codes,
 * stored values and printed messages with the board's registers, access log and violation list.
 * Separate tests cover opening and closing, the device name, a board destroyed while a read is
 * inside it, and two boards sharing one number. The fixture fails a test that leaves a violation
 * recorded, so a test that provokes one must reset the board before it ends.
 */
#include "core/port_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/plat_error.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/rtio/rtio_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// Members are built before SetUp runs, so board 3 exists when rtio_open looks for it, and it is
// still there for the close in TearDown.
class PortIo : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rtio_open(3, &handle_), NO_ERROR); }
  void TearDown() override {
    if (handle_ != RTIO_CLOSED) rtio_close(&handle_);
    EXPECT_TRUE(board_.violations().empty());
  }

  sim::RtioBoard board_{3};
  rtio_handle_t handle_ = RTIO_CLOSED;
};

}  // namespace

TEST_F(PortIo, EachWidthUsesItsOpCodeAndZeroExtendsWrites) {
  struct Case {
    int direction;
    int width;
    std::int32_t op;
  };
  // A row is direction, width and expected op; the writes use the codes of the reads plus 3. The
  // board records a value wider than its write as a violation, so the check in TearDown also
  // covers what these writes sent.
  const Case cases[] = {{0, 1, 1}, {0, 2, 2}, {0, 4, 3}, {1, 1, 4}, {1, 2, 5}, {1, 4, 6}};
  board_.set_register(0x300, 0xA1B2C3D4u);
  for (const auto& c : cases) {
    std::uint32_t value = 0xA1B2C3D4u;
    ASSERT_EQ(rtio_in_out(c.direction, handle_, 0x300, &value, c.width), NO_ERROR);
    EXPECT_EQ(board_.log().back().op, c.op) << c.width << " " << c.direction;
  }
  // Only the low byte of 0x1FF may go out, so both the request and the register hold 0xFF. The
  // word write below drops the leading 1 of 0x12345 in the same way.
  ASSERT_EQ(rtio_out_byte(handle_, 0x10, 0x1FF), NO_ERROR);
  EXPECT_EQ(board_.log().back().op, RTIO_OP_OUT_BYTE);
  EXPECT_EQ(board_.log().back().value, 0xFF);
  EXPECT_EQ(board_.get_register(0x10), 0xFFu);
  ASSERT_EQ(rtio_out_word(handle_, 0x12, 0x12345), NO_ERROR);
  EXPECT_EQ(board_.get_register(0x12), 0x2345u);
}

TEST_F(PortIo, ReadStoresExactlyTheWidthAsked) {
  board_.set_register(0x20, 0x11223344u);
  unsigned char bytes[4];
  // The 0xEE fill shows whether a read touches bytes past its width: the byte read puts 0x44, the
  // low byte of the register, in bytes[0] and must leave bytes[1] alone.
  std::memset(bytes, 0xEE, sizeof bytes);
  ASSERT_EQ(rtio_in_byte(handle_, 0x20, bytes), NO_ERROR);
  EXPECT_EQ(bytes[0], 0x44);
  EXPECT_EQ(bytes[1], 0xEE);
  std::uint16_t word = 0;
  ASSERT_EQ(rtio_in_word(handle_, 0x20, &word), NO_ERROR);
  EXPECT_EQ(word, 0x3344);
  std::uint32_t dword = 0;
  ASSERT_EQ(rtio_in_dword(handle_, 0x20, &dword), NO_ERROR);
  EXPECT_EQ(dword, 0x11223344u);
}

TEST_F(PortIo, BadWidthOrClosedHandleIsRefusedWithoutADriverCall) {
  std::uint32_t value = 0;
  EXPECT_EQ(rtio_in_out(0, handle_, 1, &value, 3), ERR_INVALID_PARAM);
  EXPECT_EQ(rtio_in_out(0, RTIO_CLOSED, 1, &value, 1), ERR_INVALID_PARAM);
  // The empty log is the proof that both calls were refused before they reached the driver.
  EXPECT_TRUE(board_.log().empty());
}

TEST_F(PortIo, FailingControlCallPrintsItsErrorNumberAndIsLogged) {
  MsgCapture cap;
  // The next two calls fail with error 31 and the third goes through, which gives the results 31,
  // 31, 0 expected in the log below.
  board_.fail_next(2, 31);
  EXPECT_EQ(rtio_out_byte(handle_, 1, 2), ERR_RTIO);
  EXPECT_EQ(cap.take(), "rtio_in_out failed: win_err = 31\n");
  std::uint8_t byte = 0xEE;
  EXPECT_EQ(rtio_in_byte(handle_, 1, &byte), ERR_RTIO);
  // The old 0xEE shows that a failed read stores nothing.
  EXPECT_EQ(byte, 0xEE);
  EXPECT_EQ(cap.take(), "rtio_in_out failed: win_err = 31\n");
  EXPECT_EQ(board_.get_register(1), 0u);  // the failed write wrote nothing
  EXPECT_EQ(rtio_out_byte(handle_, 1, 2), NO_ERROR);

  const std::vector<sim::RtioAccess> log = board_.log();
  ASSERT_EQ(log.size(), 3u);
  const std::int32_t ops[] = {RTIO_OP_OUT_BYTE, RTIO_OP_IN_BYTE, RTIO_OP_OUT_BYTE};
  const std::uint32_t results[] = {31, 31, 0};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].op, ops[i]);
    EXPECT_EQ(log[i].port, 1);
    EXPECT_EQ(log[i].code, RTIO_IOCTL_CODE);
    EXPECT_EQ(log[i].size, sizeof(rtio_request_t));
    EXPECT_EQ(log[i].result, results[i]);
  }
}

// Requests the library's own calls never make, sent on a handle it opened: the board refuses
// and records each one, as the hardware driver would refuse it.
TEST_F(PortIo, BadRequestIsRefusedAndRecordedAsAViolation) {
  // A row holds the request to send, then the expected last error (0 when the call succeeds) and
  // the expected violation text.
  struct Case {
    std::uint32_t code;
    std::size_t size;
    bool null_buffer;
    std::int32_t op;
    std::int32_t value;
    std::uint32_t result;
    const char* violation;
  };
  // The texts print the control code in decimal: 0x9C4A2800 is 2622105600, and the first row's
  // code is 4 higher.
  const Case cases[] = {
      {RTIO_IOCTL_CODE + 4, 12, false, 1, 0, 87, "bad control call: code 2622105604, size 12"},
      {RTIO_IOCTL_CODE, 8, false, 1, 0, 87, "bad control call: code 2622105600, size 8"},
      {RTIO_IOCTL_CODE, 16, false, 1, 0, 87, "bad control call: code 2622105600, size 16"},
      {RTIO_IOCTL_CODE, 12, true, 1, 0, 87, "bad control call: code 2622105600, size 12"},
      {RTIO_IOCTL_CODE, 12, false, 0, 0, 87, "bad op 0"},
      {RTIO_IOCTL_CODE, 12, false, 7, 0, 87, "bad op 7"},
      // Carried out, but a byte write of more than a byte is the host's fault.
      {RTIO_IOCTL_CODE, 12, false, RTIO_OP_OUT_BYTE, 0x1FF, 0, "value 511 wider than the write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violation);
    // Sixteen bytes cover the largest size in the table, so the oversized request still lies
    // within the buffer.
    unsigned char buffer[16] = {};
    rtio_request_t request{c.op, 0x40, c.value};
    std::memcpy(buffer, &request, sizeof request);
    // Cleared for each row, so that an 87 read afterwards comes from this call and not from the
    // row before.
    plat_set_last_error(0);
    bool ok = plat_portio_ioctl(handle_, c.code, c.null_buffer ? nullptr : buffer, c.size);
    EXPECT_EQ(ok, c.result == 0);
    if (!ok) {
      EXPECT_EQ(plat_last_error(), c.result);
    }
    ASSERT_FALSE(board_.violations().empty());
    EXPECT_EQ(board_.violations().back(), c.violation);
    ASSERT_FALSE(board_.log().empty());
    const sim::RtioAccess last = board_.log().back();
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.size, c.size);
    EXPECT_EQ(last.result, c.result);
  }
  // Both counts must equal the number of rows: each call adds exactly one violation and one log
  // entry, even when it is refused.
  EXPECT_EQ(board_.violations().size(), std::size(cases));
  EXPECT_EQ(board_.log().size(), std::size(cases));
  board_.reset();  // the fixture asserts no violations were left
}

TEST_F(PortIo, ResetClearsRegistersLogViolationsAndPendingFailures) {
  board_.set_register(0x50, 0x1234);
  ASSERT_EQ(rtio_out_word(handle_, 0x52, 0xBEEF), NO_ERROR);
  // Op 9 lies outside 1 to 6, so this direct call leaves a violation for reset to clear.
  rtio_request_t bad{9, 0, 0};
  EXPECT_FALSE(plat_portio_ioctl(handle_, RTIO_IOCTL_CODE, &bad, sizeof bad));
  // Five pending failures outnumber the two reads made after the reset, so both reads would fail
  // if reset kept them.
  board_.fail_next(5, 31);
  ASSERT_FALSE(board_.log().empty());
  ASSERT_FALSE(board_.violations().empty());

  board_.reset();
  EXPECT_TRUE(board_.log().empty());
  EXPECT_TRUE(board_.violations().empty());
  std::uint16_t word = 0xEEEE;
  EXPECT_EQ(rtio_in_word(handle_, 0x50, &word), NO_ERROR);  // no failure left pending
  EXPECT_EQ(word, 0);
  EXPECT_EQ(rtio_in_word(handle_, 0x52, &word), NO_ERROR);
  EXPECT_EQ(word, 0);
  // Just the two reads made since the reset are counted; the earlier accesses are gone.
  EXPECT_EQ(board_.log().size(), 2u);
}

TEST(PortIoOpen, AbsentBoardAndClosingTwice) {
  MsgCapture cap;
  // The start value differs from RTIO_CLOSED, so the check below proves that a failed open
  // overwrites the handle.
  rtio_handle_t handle = 12345;
  EXPECT_EQ(rtio_open(7, &handle), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(handle, RTIO_CLOSED);
  EXPECT_EQ(cap.take(), "rtio_open failed: win_err = 2\n");
  EXPECT_EQ(rtio_close(&handle), ERR_INVALID_PARAM);

  sim::RtioBoard board(0);
  ASSERT_EQ(rtio_open(0, &handle), NO_ERROR);
  EXPECT_NE(handle, 0);
  EXPECT_NE(handle, 1);
  // The copy keeps the old number after handle is reset. Closing it therefore reaches the driver
  // and fails there with error 6, unlike a handle equal to RTIO_CLOSED, which is refused earlier
  // and prints nothing.
  rtio_handle_t copy = handle;
  EXPECT_EQ(rtio_close(&handle), NO_ERROR);
  EXPECT_EQ(handle, RTIO_CLOSED);
  EXPECT_EQ(rtio_close(&copy), ERR_CANT_CLOSE_DEVICE);
  EXPECT_EQ(cap.take(), "rtio_close failed: win_err = 6\n");
}

TEST(PortIoOpen, DeviceNameIsTheDriverInstancePath) {
  char name[64];
  std::snprintf(name, sizeof name, RTIO_DEVICE_FORMAT, 12);
  EXPECT_STREQ(name, "\\\\.\\WRTdev12");
}

namespace {

// A board with a read that blocks until the test lets it go, as a slow board does.
class BlockingBoard : public sim::RtioBoard {
 public:
  explicit BlockingBoard(int number) : RtioBoard(number) {}
  // Off the driver before this board's overrides and members go.
  ~BlockingBoard() override {
    unplug();
    plat_event_close(entered_);
    plat_event_close(release_);
  }

  plat_event_t entered() const { return entered_; }
  plat_event_t release() const { return release_; }

 protected:
  std::uint32_t on_read(std::int32_t port, int width) override {
    // Signalled before the wait, so a test that sees entered_ knows the read is inside the board
    // and stays there until release_ is set.
    plat_event_set(entered_);
    plat_event_wait(release_, PLAT_WAIT_FOREVER);
    return RtioBoard::on_read(port, width);
  }

 private:
  plat_event_t entered_ = plat_event_create(true, false);
  plat_event_t release_ = plat_event_create(true, false);
};

// Virtual time: a timed join that nothing can end returns at once, telling the test that a
// thread is blocked, not how long it took.
using PortIoBoardLifetime = VirtualTimeTest;

}  // namespace

TEST_F(PortIoBoardLifetime, ABoardDestroyedDuringACallGoesOnlyAfterTheCallEnded) {
  auto board = std::make_unique<BlockingBoard>(8);
  board->set_register(0x30, 0x5A);
  // Fetched now because the destroyer thread resets the board pointer, after which the test must
  // not go through it.
  plat_event_t release = board->release();
  rtio_handle_t handle = RTIO_CLOSED;
  ASSERT_EQ(rtio_open(8, &handle), NO_ERROR);

  // Starts as an error, so the NO_ERROR expected at the end can only come from the finished read.
  err_code_t read_code = ERR_UNKNOWN;
  std::uint8_t byte = 0;
  plat_thread_t reader = plat_thread_start([&] { read_code = rtio_in_byte(handle, 0x30, &byte); });
  // Without this wait the destroyer might unplug the board before the read got in, and the test
  // would miss the overlap it is about.
  ASSERT_EQ(plat_event_wait(board->entered(), PLAT_WAIT_FOREVER), 0);
  // Another thread destroys the board while the read is inside it.
  plat_thread_t destroyer = plat_thread_start([&] { board.reset(); });
  // The join has to time out: the destroyer waits for the read to end, and the read waits for the
  // release event.
  EXPECT_FALSE(plat_thread_join(destroyer, 1000000000)) << "destroyed with a call in progress";
  // The board (and its release event) still stand: the call ends normally.
  plat_event_set(release);
  EXPECT_TRUE(plat_thread_join(reader, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_join(destroyer, PLAT_WAIT_FOREVER));
  plat_thread_close(reader);
  plat_thread_close(destroyer);
  EXPECT_EQ(read_code, NO_ERROR);
  EXPECT_EQ(byte, 0x5A);

  MsgCapture cap;
  // Once the board is gone an access on the open handle fails with error 6, yet closing that
  // handle still succeeds.
  EXPECT_EQ(rtio_in_byte(handle, 0x30, &byte), ERR_RTIO);
  EXPECT_EQ(cap.take(), "rtio_in_out failed: win_err = 6\n");
  EXPECT_EQ(rtio_close(&handle), NO_ERROR);
}

TEST(PortIoBoards, ABoardReplacedByOneOfItsNumberLeavesTheNewOneWhenItGoes) {
  auto first = std::make_unique<sim::RtioBoard>(9);
  sim::RtioBoard second(9);
  // The first board goes while the second holds number 9. The open must still succeed and the
  // write must land in the second board's register, which shows that the first did not take the
  // newer entry with it.
  first.reset();
  rtio_handle_t handle = RTIO_CLOSED;
  ASSERT_EQ(rtio_open(9, &handle), NO_ERROR);
  ASSERT_EQ(rtio_out_byte(handle, 0x10, 3), NO_ERROR);
  EXPECT_EQ(second.get_register(0x10), 3u);
  EXPECT_EQ(rtio_close(&handle), NO_ERROR);
}
