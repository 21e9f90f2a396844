/*
 * Runs the controller routines against simulated serial peers and checks the bytes sent, the
 * results returned and the state of the port. The fixture opens the Tarn register layer and attach
 * puts a fresh simulated controller of a chosen model on the record's port; tests then inject
 * faults, call the code and look at the levels or transcript the controller collected. Some tests
 * swap entries in the serial layer's system call table, which is shared by the process, so every
 * swap is undone when its scope ends. The last two tests wait out real time-outs and together take
 * about a minute.
 */
#include "instrument/board/wend_llc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/serial_port.h"
#include "instrument/board/tarn_board_fixture.h"
#include "platform/plat_portio.h"
#include "platform/plat_serial_sys.h"
#include "sim/serial/llc_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

using steady = std::chrono::steady_clock;

// Records every byte the serial layer writes, as the library sent it. (A drain right after a
// send may discard bytes a pseudo-terminal peer has not read yet, so the peer's transcript can
// miss them.)
struct SentBytes {
  // The hook is a plain function pointer, so its lambda can capture nothing and the text has to be
  // static. Two live objects would therefore share one record, and the first destroyed would end
  // the recording for both.
  SentBytes() {
    text().clear();
    plat_serial_syscalls().write = [](int fd, const void* data, size_t count) -> ssize_t {
      ssize_t n = plat_serial_default_syscalls().write(fd, data, count);
      // Records what write accepted, not what was asked: a short write adds its n bytes and a
      // failed one adds nothing.
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex());
        text().append(static_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      return n;
    };
  }
  ~SentBytes() { plat_serial_syscalls().write = plat_serial_default_syscalls().write; }
  // Swapping empties the record, so a later take returns just the bytes sent since this one.
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex());
    std::string out;
    out.swap(text());
    return out;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
};

// A Wendrik record on a Tarn board with a controller of one model on its light-level port; the
// register layer is open unless a test closes it.
struct WendFixture : TarnBoardFixture {
  std::unique_ptr<LlcController> llc;

  void SetUp() override {
    TarnBoardFixture::SetUp();
    sys->sysType = SYS_WENDRIK;
    // This is the start level wendInitLLC sends, seen below as "S500".
    sys->llc[0].rangeMin = 500;
    ASSERT_EQ(tarnHwInit(), TARN_OK);
  }
  void TearDown() override {
    if (llc) {
      EXPECT_EQ(llc->violations(), std::vector<std::string>{});
    }
    // The base class is torn down while the controller still exists, so the port's other end does
    // not vanish under a handle that may still be open.
    TarnBoardFixture::TearDown();
    llc.reset();
  }
  // Leaves the port closed, with path and type set; a test opens it through open_port, wendInitLLC
  // or the board layer. It may be called again within one test, so it first closes the old port
  // and checks the old controller's violations before replacing it.
  void attach(int model) {
    if (sys->llcInstrHandle != SIO_CLOSED) (void)sio_close(&sys->llcInstrHandle);
    if (llc) {
      EXPECT_EQ(llc->violations(), std::vector<std::string>{});
    }
    llc = std::make_unique<LlcController>(model);
    sys->llcInstrType = model == 1 ? LLC_INSTR_LQ240KS : LLC_INSTR_LQ240KS_B;
    ASSERT_EQ(sys_set_text(&sys->llcInstrPort, llc->path().c_str()), NO_ERROR);
  }
  // The model comes from the record's type, so attach or a direct assignment has to come before
  // this, send and read.
  err_code_t open_port() {
    return sys->llcInstrType == LLC_INSTR_LQ240KS ? wend_llc1_open(sys) : wend_llc2_open(sys);
  }
  err_code_t send(const char* text) {
    return sys->llcInstrType == LLC_INSTR_LQ240KS ? wend_llc1_send(sys, text)
                                                  : wend_llc2_send(sys, text);
  }
  err_code_t read(const char* command, int* value) {
    return sys->llcInstrType == LLC_INSTR_LQ240KS ? wend_llc1_read(sys, command, value)
                                                  : wend_llc2_read(sys, command, value);
  }
};

// ---- Bytes on the line ----------------------------------------------------------------------

TEST_F(WendFixture, CommandsGoOutWithEachModelsLineEnd) {
  struct Case {
    int model;
    const char* init;   // what wendInitLLC sends
    const char* level;  // what a level of 5000 sends
  };
  // "F" has no line end, so the check and the start level run together as "FS500\n". Model 2 puts
  // the lone CR of its check in front. No "H" appears because "F" was answered.
  for (const Case& c : {Case{1, "FS500\n", "S5000\n"}, Case{2, "\rFS500\r", "S5000\r"}}) {
    SCOPED_TRACE(c.model);
    attach(c.model);
    SentBytes sent;
    ASSERT_EQ(wendInitLLC(sys), NO_ERROR);
    EXPECT_EQ(sent.take(), c.init);
    ASSERT_EQ(wend_set_llc(sys, 5000), NO_ERROR);
    EXPECT_EQ(sent.take(), c.level);
    // The controller's own list shows that it understood both levels, which the sent bytes alone
    // would not prove.
    EXPECT_EQ(llc->levels(), (std::vector<int>{500, 5000}));
    int level = 0;
    ASSERT_EQ(tarn_get_llc(sys, &level), NO_ERROR);
    EXPECT_EQ(level, 5000);  // the level last sent, not inverted
  }
}

// ---- Replies --------------------------------------------------------------------------------

TEST_F(WendFixture, RepliesAreCheckedAsEachModelGivesThem) {
  struct Case {
    const char* name;
    int model;
    const char* command;
    LlcFault fault;
    bool emptyLine;
    const char* homeReply;
    err_code_t result;
    // A value of -1 means that read left the caller's variable alone, which is expected after a
    // failure and after a good model 2 "H", whose reply yields no number even for "Pos: 3".
    int value;
  };
  const Case cases[] = {
      {"1 F", 1, "F", LlcFault::None, false, "", NO_ERROR, 120},
      {"1 S", 1, "S77", LlcFault::None, false, "", NO_ERROR, 77},
      {"1 wrong echo", 1, "F", LlcFault::WrongEcho, false, "", ERR_LLC_INSTR_COMM, -1},
      {"1 no colon", 1, "F", LlcFault::MissingColon, false, "", ERR_LLC_INSTR_COMM, -1},
      {"1 busy", 1, "F", LlcFault::Busy, false, "", ERR_LLC_INSTR_COMM, -1},
      {"1 endless line", 1, "F", LlcFault::EndlessLine, false, "", ERR_LLC_INSTR_COMM, -1},
      {"2 F", 2, "F", LlcFault::None, false, "Done", NO_ERROR, 120},
      {"2 F after an empty line", 2, "F", LlcFault::None, true, "Done", NO_ERROR, 120},
      {"2 S", 2, "S77", LlcFault::None, false, "Done", NO_ERROR, 77},
      {"2 H done", 2, "H", LlcFault::None, false, "Done", NO_ERROR, -1},
      {"2 H position", 2, "H", LlcFault::None, false, "Pos: 3", NO_ERROR, -1},
      {"2 H busy", 2, "H", LlcFault::None, false, "Busy", ERR_LLC_INSTR_COMM, -1},
      {"2 H other", 2, "H", LlcFault::None, false, "Done!", ERR_LLC_INSTR_COMM, -1},
      {"2 wrong echo", 2, "F", LlcFault::WrongEcho, false, "Done", ERR_LLC_INSTR_COMM, -1},
      {"2 no colon", 2, "F", LlcFault::MissingColon, false, "Done", ERR_LLC_INSTR_COMM, -1},
      {"2 endless line", 2, "F", LlcFault::EndlessLine, false, "Done", ERR_LLC_INSTR_COMM, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attach(c.model);
    llc->set_fault(c.fault);
    llc->set_empty_line(c.emptyLine);
    llc->set_home_reply(c.homeReply);
    ASSERT_EQ(open_port(), NO_ERROR);
    // The check is not run here, so the time-out is set by hand; 2 s also replaces model 2's 40 s
    // and keeps a missing line from stalling the test.
    ASSERT_EQ(sio_set_timeout(sys->llcInstrHandle, 2), NO_ERROR);
    ASSERT_EQ(send(c.command), NO_ERROR);
    int value = -1;
    const auto t0 = steady::now();
    EXPECT_EQ(read(c.command, &value), c.result);
    EXPECT_EQ(value, c.value);
    if (c.fault == LlcFault::EndlessLine) {
      // Refused once the line is too long, not when the bytes stop (2 s later).
      EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 1.5);
    }
  }
}

TEST_F(WendFixture, Model1CommandDHasNoReplyLine) {
  PtyPeer peer;
  // Two lines answer "D", the echo and a closing one. Any other command would take "bye" as its
  // reply, find no colon and fail.
  peer.on("D", "D\r\nbye\r\n");
  sys->llcInstrType = LLC_INSTR_LQ240KS;
  ASSERT_EQ(sys_set_text(&sys->llcInstrPort, peer.path().c_str()), NO_ERROR);
  ASSERT_EQ(wend_llc1_open(sys), NO_ERROR);
  ASSERT_EQ(sio_set_timeout(sys->llcInstrHandle, 2), NO_ERROR);
  ASSERT_EQ(wend_llc1_send(sys, "D"), NO_ERROR);
  EXPECT_EQ(wend_llc1_read(sys, "D", nullptr), NO_ERROR);
  // No LF follows the letter, since a line end is added just to texts starting with "S".
  EXPECT_EQ(peer.transcript(), "D");
}

TEST_F(WendFixture, CheckFallsBackToHAndModel2ClosesOnFailure) {
  for (int model : {1, 2}) {
    SCOPED_TRACE(model);
    attach(model);
    // The fault hits one "F" and then clears, so the first check fails on "F" and recovers with
    // "H".
    llc->set_fault(LlcFault::MissingColon, 1, 'F');
    ASSERT_EQ(open_port(), NO_ERROR);
    SentBytes sent;
    EXPECT_EQ(model == 1 ? wend_llc1_check(sys) : wend_llc2_check(sys), NO_ERROR);
    EXPECT_EQ(sent.take(), model == 1 ? "FH" : "\rFH");
    // Now "F" and "H" both fail on the port that is still open from the first check.
    llc->set_fault(LlcFault::Busy, LlcController::FOREVER);
    EXPECT_EQ(model == 1 ? wend_llc1_check(sys) : wend_llc2_check(sys), ERR_LLC_INSTR_COMM);
    // Model 1 leaves closing to its caller, while model 2 has closed the port itself.
    EXPECT_EQ(sys->llcInstrHandle == SIO_CLOSED, model == 2);
  }
}

// ---- Start-up and levels --------------------------------------------------------------------

TEST_F(WendFixture, InitRefusesUnknownTypesAndSaysWhenThereIsNone) {
  MsgCapture msgs;
  sys->llcInstrType = LLC_INSTR_NONE;
  EXPECT_EQ(wendInitLLC(sys), NO_ERROR);
  EXPECT_EQ(msgs.take(), "wendInitLLC: No LLC hardware.  SW LLC Unavailable.\n");
  // With no controller a level is accepted and dropped, which lets callers set levels without
  // asking whether one is fitted.
  EXPECT_EQ(wend_set_llc(sys, 10), NO_ERROR);
  // A type the enumeration knows but these routines do not serve, so both switches reach their
  // default.
  sys->llcInstrType = LLC_INSTR_TARN;
  EXPECT_EQ(wendInitLLC(sys), ERR_INVALID_LLC_INSTR);
  EXPECT_EQ(wend_set_llc(sys, 10), ERR_INVALID_LLC_INSTR);
  EXPECT_EQ(msgs.text(), "");
  // A routine of the other model, or a closed port, is refused.
  attach(1);
  EXPECT_EQ(wend_llc2_open(sys), ERR_INVALID_PARAM);
  // The model is right this time; the refusal comes from the port, which attach left closed.
  EXPECT_EQ(wend_llc1_send(sys, "F"), ERR_INVALID_PARAM);
  EXPECT_EQ(llc->transcript(), "");
}

TEST_F(WendFixture, AControllerRefusingTheStartLevelIsClosedSilently) {
  attach(2);
  // Limited to "S", so the check on "F" passes and the start level is what fails.
  llc->set_fault(LlcFault::Busy, LlcController::FOREVER, 'S');
  MsgCapture msgs;
  EXPECT_EQ(wendInitLLC(sys), NO_ERROR);
  EXPECT_EQ(sys->llcInstrHandle, SIO_CLOSED);
  // The closed handle makes the send refuse, so the caller learns of the lost controller here and
  // not from wendInitLLC.
  EXPECT_EQ(wend_set_llc(sys, 10), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(WendFixture, LevelsNeedTheTarnLayerOpen) {
  attach(1);
  ASSERT_EQ(wendInitLLC(sys), NO_ERROR);
  ASSERT_EQ(tarnHwDone(), TARN_OK);
  // The start has already sent "F" and "S500"; clearing them lets the empty transcript below prove
  // that the refused level never reached the line, although the port is still open.
  llc->peer().clear_transcript();
  EXPECT_EQ(wend_set_llc(sys, 10), ERR_INVALID_PARAM);
  EXPECT_EQ(llc->transcript(), "");
}

TEST_F(WendFixture, Model1ReportsAFailedSetupOnStderr) {
  attach(1);
  // Count the terminal settings a bare open and default set-up make; the next one is the baud.
  static int calls = 0;
  static int failAt = 0;
  // Puts back the whole call table even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { plat_serial_syscalls() = plat_serial_default_syscalls(); }
  } restore;
  plat_serial_syscalls().tcsetattr = [](int fd, int when, const termios* tio) {
    // Calls are counted from 1, so a failAt of -1 never matches and each call goes to the real
    // function. The EIO set on the chosen call is the error whose text model 1 prints.
    if (++calls == failAt) {
      errno = EIO;
      return -1;
    }
    return plat_serial_default_syscalls().tcsetattr(fd, when, tio);
  };
  calls = 0;
  failAt = -1;
  sio_port_t port = SIO_CLOSED;
  ASSERT_EQ(sio_open(llc->path().c_str(), &port), NO_ERROR);
  ASSERT_EQ(sio_init_xonxoff(port, nullptr), NO_ERROR);
  ASSERT_EQ(sio_close(&port), NO_ERROR);
  const int setupCalls = calls;
  for (int model : {1, 2}) {
    SCOPED_TRACE(model);
    attach(model);
    // Reset after attach, which may close a port, so that counting starts with the open under
    // test. If the set-up made 2 calls, failAt would be 3 and the third call would fail.
    calls = 0;
    failAt = setupCalls + 1;
    StderrCapture err;
    EXPECT_EQ(open_port(), ERR_LLC_INSTR_COMM);
    failAt = -1;
    EXPECT_EQ(sys->llcInstrHandle, SIO_CLOSED);
    const std::string text = err.text();
    if (model == 1) {
      EXPECT_TRUE(text.starts_with("serial setup failed: ")) << text;
      EXPECT_TRUE(text.ends_with("\n")) << text;
    } else {
      // Model 2 meets the same failure and returns the same error, but prints nothing.
      EXPECT_EQ(text, "");
    }
  }
}

// ---- Through the Tarn board layer -----------------------------------------------------------

TEST_F(WendFixture, AWendrikBoardSetsLevelsOnItsControllerAndZeroesItBeforeClosing) {
  // SetUp has opened the register layer; it is closed here because tarn_open_board is to open it
  // itself.
  ASSERT_EQ(tarnHwDone(), TARN_OK);
  attach(1);
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  EXPECT_EQ(llc->levels(), (std::vector<int>{500}));
  // Refused by the board layer before anything is sent: 10001 is absent from the list of levels
  // checked at the end.
  EXPECT_EQ(tarn_set_llc(sys, 10001), ERR_PARAM_OUT_OF_RANGE);
  ASSERT_EQ(tarn_set_llc(sys, 7500), NO_ERROR);
  int level = 0;
  ASSERT_EQ(tarn_get_llc(sys, &level), NO_ERROR);
  EXPECT_EQ(level, 7500);
  EXPECT_EQ(board.light_dac(), 0);  // the board's own DAC is not used

  // Level 0 reaches the controller while the register layer is still open to allow it.
  EXPECT_EQ(tarn_close_board(sys), NO_ERROR);
  // The closing 0 was sent by tarn_close_board. Had the register layer been closed first,
  // wend_set_llc would have refused it and the list would end at 7500.
  EXPECT_EQ(llc->levels(), (std::vector<int>{500, 7500, 0}));
  EXPECT_EQ(sys->llcInstrHandle, SIO_CLOSED);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
}

TEST_F(WendFixture, AFailedControllerStartClosesTheBoardAgain) {
  ASSERT_EQ(tarnHwDone(), TARN_OK);
  sys->llcInstrType = LLC_INSTR_LQ240KS;
  // No controller is attached, so the open itself fails; the error must pass up through
  // wendInitLLC and undo the board's opening.
  ASSERT_EQ(sys_set_text(&sys->llcInstrPort, "/nonexistent/tty"), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(tarn_open_board(sys), ERR_LLC_INSTR_COMM);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
  std::uint8_t type = 0;
  EXPECT_EQ(tarnReadBoardType(&type), TARN_NOT_INIT);
}

// ---- Silence (real time-outs) ---------------------------------------------------------------

TEST_F(WendFixture, SilentModel1TimesOutAfterTwentySeconds) {
  attach(1);
  ASSERT_EQ(wend_llc1_open(sys), NO_ERROR);
  llc->set_fault(LlcFault::Silence, 1, 'F');
  const auto t0 = steady::now();
  // The check sets the 20 s time-out; "F" goes unanswered, then "H" is answered.
  EXPECT_EQ(wend_llc1_check(sys), NO_ERROR);
  const double s = std::chrono::duration<double>(steady::now() - t0).count();
  EXPECT_GE(s, 19.5);
  // A single time-out fits below 30 s, whereas silence on "H" as well would take about 40 s.
  EXPECT_LT(s, 30.0);
}

TEST_F(WendFixture, SilentModel2TimesOutAfterFortySeconds) {
  attach(2);
  ASSERT_EQ(wend_llc2_open(sys), NO_ERROR);
  llc->set_fault(LlcFault::Silence, LlcController::FOREVER);
  const auto t0 = steady::now();
  // No check runs before this, so the 40 s must come from the open. The two settling pauses add 2
  // x 100 ms, well inside the upper bound.
  ASSERT_EQ(wend_llc2_send(sys, "F"), NO_ERROR);
  EXPECT_EQ(wend_llc2_read(sys, "F", nullptr), ERR_LLC_INSTR_COMM);
  const double s = std::chrono::duration<double>(steady::now() - t0).count();
  EXPECT_GE(s, 39.5);
  EXPECT_LT(s, 50.0);
}

}  // namespace
