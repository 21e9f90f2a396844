#include "instrument/board/power_brant_lorr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using P = JwPersonality;
using Calls = std::vector<JwCall>;

JwCall c(int code, std::vector<std::uint8_t> args = {}) {
  return {static_cast<std::uint8_t>(code), std::move(args)};
}

// The identity reads of a board, in the order the identity check makes them.
const Calls k_brant_identity = {c(17), c(13), c(15), c(21), c(11), c(19)};
const Calls k_lorr_identity = {c(14), c(10), c(12), c(18), c(8), c(16)};

Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- The common opening ------------------------------------------------------------------------

// A board whose identity the record shares; the link is left closed, as before a power-on.
struct PowerOpening : JwBoardFixture {
  void make(P p, std::uint8_t system_type) {
    close();
    board = std::make_unique<JwBoard>(p);
    JwBoardState s = board->state();
    s.systemType = system_type;
    s.cameraType = CAM_XC7500;
    s.lightType = 2;
    s.serialNumber = 4711;
    s.buildDate = 2231;
    s.swVersion = 14;
    board->set_state(s);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    sys->sysType = static_cast<SYS_TYPE>(system_type);
    sys->cameraType = CAM_XC7500;
    sys->lightType = LIGHT_TYPE{2};
    sys->serialNumber = 4711;
    sys->buildDate = 2231;
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  }
  void set(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
};

TEST_F(PowerOpening, OpensReadsThePowerUpErrorChecksTheIdentityAndKeepsTheVersion) {
  struct Case {
    P board;
    std::uint8_t system;
    Calls calls;
  };
  const Case cases[] = {
      {P::BRANT, SYS_OLVEXBR, cat({{c(26)}, k_brant_identity, {c(31)}})},
      {P::LORR, SYS_LORR, cat({{c(23)}, k_lorr_identity, {c(28)}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.board));
    make(k.board, k.system);
    sys->boardSwVersion = 0;
    MsgCapture msgs;
    ASSERT_EQ(jw_power_on_open(sys), NO_ERROR);
    EXPECT_EQ(board->calls(), k.calls);
    EXPECT_EQ(sys->boardSwVersion, 14);
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
    EXPECT_EQ(msgs.text(), "");
  }
}

TEST_F(PowerOpening, ALinkLeftOpenIsClosedAndOpenedAgain) {
  make(P::BRANT, SYS_OLVEXBR);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  const sio_port_t before = sys->jwLink.port;
  ASSERT_EQ(jw_power_on_open(sys), NO_ERROR);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(jw_owner_of(sys->jwLink.port), sys);
  // The old port went: it is owned by no record any more unless it was handed out again.
  if (sys->jwLink.port != before) {
    EXPECT_EQ(jw_owner_of(before), nullptr);
  }
  EXPECT_EQ(board->calls().size(), 8u);
}

TEST_F(PowerOpening, APowerUpErrorIsPrintedAndEndsTheOpening) {
  make(P::BRANT, SYS_OLVEXBR);
  set([](JwBoardState* s) { s->sysErr = 6; });
  MsgCapture msgs;
  EXPECT_EQ(jw_power_on_open(sys), ERR_INST_POWER);
  EXPECT_EQ(msgs.text(), "Error: Over voltage +15 volt power supply\n");
  EXPECT_EQ(board->calls(), Calls{c(26)});
}

TEST_F(PowerOpening, AnIdentityThatDiffersFromTheCalibrationFileEndsTheOpening) {
  make(P::LORR, SYS_LORR);
  set([](JwBoardState* s) { s->serialNumber = 4712; });
  sys->boardSwVersion = 3;
  MsgCapture msgs;
  EXPECT_EQ(jw_power_on_open(sys), ERR_SB_INST_CONFIG);
  EXPECT_EQ(msgs.text(),
            "System serial number mismatch\nCal file says 4711, instrument EEPROM says 4712\n");
  EXPECT_EQ(board->calls(), cat({{c(23)}, k_lorr_identity}));
  EXPECT_EQ(sys->boardSwVersion, 3);
}

TEST_F(PowerOpening, ABoardThatCannotBeOpenedFails) {
  make(P::BRANT, SYS_OLVEXBR);
  ASSERT_EQ(sys_set_text(&sys->instrComm, "/nonexistent/jw-board"), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(jw_power_on_open(sys), ERR_JW_COMM);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(board->calls(), Calls{});
}

// ---- Time stamps -------------------------------------------------------------------------------

// The calendar text of a time in seconds as the C library writes it (the tests run in UTC).
std::string calendar(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  asctime_r(&tm, text);
  return text;
}

TEST(PowerTimeStamps, PrintTheSecondsAndTheirCalendarText) {
  ScopedVirtualTime virtual_time;  // the clock stands still between the print and the check
  MsgCapture msgs;
  inst_print_on_time();
  const std::int64_t now = u_time_now(nullptr);
  inst_print_off_time();
  const std::string when = std::to_string(now) + " " + calendar(now);
  EXPECT_EQ(msgs.text(), "Instrument on at " + when + "Instrument off at " + when);
  EXPECT_EQ(msgs.text().back(), '\n');
}

}  // namespace
