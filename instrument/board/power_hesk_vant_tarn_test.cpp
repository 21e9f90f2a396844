#include "instrument/board/power_hesk_vant_tarn.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/tarn_board_fixture.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "platform/plat_portio.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// The calendar text of a time in seconds as the C library writes it (the tests run in UTC).
std::string calendar(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  asctime_r(&tm, text);
  return text;
}

// The time-stamp line of now; the virtual clock stands still between the print and the check.
std::string stamp(const char* what) {
  const std::int64_t now = u_time_now(nullptr);
  return std::string(what) + " at " + std::to_string(now) + " " + calendar(now);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- JW boards: HESK and VANT -------------------------------------------------------------------

using P = JwPersonality;
using Calls = std::vector<JwCall>;

JwCall c(int code, std::vector<std::uint8_t> args = {}) {
  return {static_cast<std::uint8_t>(code), std::move(args)};
}

Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// code[0] .. code[count - 1]: one query per ramp slot.
Calls slot_queries(int code, int count) {
  Calls out;
  for (int i = 0; i < count; ++i) out.push_back(c(code, {static_cast<std::uint8_t>(i)}));
  return out;
}

struct ForgetPathsAtEnd {
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

// A JW board whose identity the record shares, a ramps folder of the test's own, and the link
// closed as before a power-on; in virtual time.
struct JwPower : JwBoardFixture {
  ScopedVirtualTime virtual_time;
  ForgetPathsAtEnd forget_paths;
  TempDir ramps;
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  MsgCapture msgs;

  void SetUp() override {
    u_paths_reset_for_test();
    JwBoardFixture::SetUp();
  }

  void make(P p, SYS_TYPE system) {
    close();
    board = std::make_unique<JwBoard>(p);
    JwBoardState s = board->state();
    s.systemType = static_cast<std::uint8_t>(system);
    s.cameraType = CAM_XC7500;
    s.lightType = 2;
    s.serialNumber = 4711;
    s.buildDate = 2231;
    s.swVersion = 14;
    board->set_state(s);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    sys->sysType = system;
    sys->cameraType = CAM_XC7500;
    sys->lightType = LIGHT_TYPE{2};
    sys->serialNumber = 4711;
    sys->buildDate = 2231;
    sys->sysReady = 1;
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  }
  void set(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
  // A ramp data file in the ramps folder.
  void write_ramp(const std::string& name, const rr_ramp_hdr_t& h) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(h.nPoints));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::uint16_t>(20000 + 50 * i);
    }
    ASSERT_EQ(rr_write_ramp_file((ramps / name).c_str(), &h, samples.data()), NO_ERROR);
  }
  void TearDown() override {
    for (int i = 0; i < sys->nRamps; ++i) u_free_fn(sys->ramps[i].samples);
    u_free_fn(sys->ramps);
    sys->ramps = nullptr;
    sys->nRamps = 0;
    JwBoardFixture::TearDown();
  }
};

// A PMI ramp of 15 buckets for the PZT of serial number 4711.
rr_ramp_hdr_t pmi_header() {
  rr_ramp_hdr_t h{};
  h.rampType = 1;
  h.pztID = 4711;
  h.nPoints = 200;
  h.sampleClkFreq = 4;
  h.cameraRate = 25;
  h.updateRate = 65536 - 1000;
  h.trigEndAddr = 200;
  h.polar = 'p';
  h.nBuckets = 15;
  h.fringesPerFrame = 0.125f;
  h.rampGainDflt = 1200;
  return h;
}

// While one lives, notes how many requests the board had received when a message line was
// printed; every message still reaches the callback that was set before.
struct CallsAtLine {
  static inline const JwBoard* board = nullptr;
  static inline const char* line = nullptr;
  static inline long calls = -1;
  static inline msg_callback_t previous = nullptr;
  CallsAtLine(const JwBoard* b, const char* l) {
    board = b;
    line = l;
    calls = -1;
    previous = msg_callback;
    msg_callback = note;
  }
  ~CallsAtLine() { msg_callback = previous; }

  static int note(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    if (std::strcmp(format, line) == 0) calls = static_cast<long>(board->calls().size());
    std::va_list args;
    va_start(args, format);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return previous("%s", text);
  }
};

// ---- HESK ------------------------------------------------------------------------------------

// The opening of a HESK power-on: power-up error, identity, software version.
const Calls k_hesk_opening = {c(20), c(12), c(8), c(10), c(16), c(6), c(14), c(24)};

using HeskPower = JwPower;

TEST_F(HeskPower, PowerOnLocksTheShutterPositionOpensTheShutterAndChecksSupplies) {
  make(P::HESK, SYS_HESK);
  write_ramp("p15c25.p4711", pmi_header());
  sys->pifocMode = 1;
  sys->largeApActive = 1;
  sys->llc[0].mode = 1;
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(board->calls(),
            cat({k_hesk_opening, {c(31, {3}), c(2, {1}), c(38)}, slot_queries(36, 12)}));
  EXPECT_EQ(board->state().shutterState, 1);
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_EQ(sys->largeApActive, 0);
  EXPECT_EQ(sys->llc[0].mode, 0);
  EXPECT_EQ(sys->nRamps, 1);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

TEST_F(HeskPower, PowerOnWithoutRampsIsStillOn) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  EXPECT_NE(msgs.text().find("rr_get_ramp_info: ERR_NO_RAMP_INFO\n"), std::string::npos);
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

TEST_F(HeskPower, PowerOffPrintsBeforeTheShutterGoesOffThenClosesTheLink) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  const std::size_t before = board->calls().size();
  msgs.clear();
  {
    // The line must be out before the board hears of the shutter.
    CallsAtLine watch(board.get(), "Disabling shutter gate\n");
    ASSERT_EQ(hesk_inst_off(sys), NO_ERROR);
    EXPECT_EQ(CallsAtLine::calls, static_cast<long>(before));
  }
  const Calls calls = board->calls();
  EXPECT_EQ(Calls(calls.begin() + static_cast<long>(before), calls.end()), Calls{c(2, {0})});
  EXPECT_EQ(board->state().shutterState, 0);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

TEST_F(HeskPower, PowerOffPrintsItsLines) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  msgs.clear();
  ASSERT_EQ(hesk_inst_off(sys), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Disabling shutter gate\n" + stamp("Instrument off"));
}

TEST_F(HeskPower, ASupplyFaultFailsThePowerOnAndClosesTheLink) {
  make(P::HESK, SYS_HESK);
  set([](JwBoardState* s) {
    s->powerChk = 1;
    s->adcP12 = 190;
  });
  const err_code_t err = hesk_inst_on(sys);
  EXPECT_NE(err, NO_ERROR);
  EXPECT_TRUE(
      ends_with(msgs.text(), std::string("+12V PS test value 190 out of range [197,210]\n") +
                                 "hesk_inst_on: " + err_name(err) + "\n"))
      << msgs.text();
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

// The supply named by each fault code, with the board's window and the reading beside it.
struct SupplyCase {
  P board;
  std::uint8_t code;
  std::string line;
};

TEST_F(JwPower, SupplyChecksNameTheFaultySupplyWithItsWindow) {
  const SupplyCase cases[] = {
      {P::HESK, 1, "+12V PS test value 12 out of range [197,210]\n"},
      {P::HESK, 2, "+12V PS test value 12 out of range [197,210]\n"},
      {P::HESK, 3, "+15V PS test value 15 out of range [215,231]\n"},
      {P::HESK, 4, "+15V PS test value 15 out of range [215,231]\n"},
      {P::HESK, 5, "-15V PS test value 30 out of range [7,22]\n"},
      {P::HESK, 6, "-15V PS test value 30 out of range [7,22]\n"},
      {P::HESK, 7, ""},
      {P::VANT, 1, ""},
      {P::VANT, 2, "+12V PS test value 12 out of range [197,210]\n"},
      {P::VANT, 3, "+12V PS test value 12 out of range [197,210]\n"},
      {P::VANT, 4, "+15V PS test value 15 out of range [212,228]\n"},
      {P::VANT, 5, "+15V PS test value 15 out of range [212,228]\n"},
      {P::VANT, 6, "-15V PS test value 30 out of range [7,22]\n"},
      {P::VANT, 7, "-15V PS test value 30 out of range [7,22]\n"},
  };
  for (const SupplyCase& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.board)) + " code " + std::to_string(k.code));
    open(k.board);
    JwBoardState s = board->state();
    s.powerChk = k.code;
    s.adcP12 = 12;
    s.adcP15 = 15;
    s.adcN15 = 30;
    board->set_state(s);
    msgs.clear();
    const err_code_t expected = jw_board_error(k.code, static_cast<int>(k.board), 0);
    const err_code_t err = k.board == P::HESK ? hesk_ps_test(sys) : vant_ps_test(sys);
    EXPECT_EQ(err, expected);
    EXPECT_NE(err, NO_ERROR);
    EXPECT_TRUE(ends_with(msgs.text(), k.line)) << msgs.text();
    if (k.line.empty()) {
      EXPECT_EQ(msgs.text().find("PS test value"), std::string::npos);
    }
  }
  // A sound board passes; another board is not a VANT board.
  open(P::HESK);
  msgs.clear();
  EXPECT_EQ(hesk_ps_test(sys), NO_ERROR);
  EXPECT_EQ(vant_ps_test(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.text(), "vant_inst_on: Not an VANT instrument board\n");
}

// ---- Tarn ------------------------------------------------------------------------------------

constexpr std::uint32_t kGenFailure = 31;
constexpr int kRead = 1;
constexpr int kWrite = 4;

// A Tarn system ready for power-on, in virtual time (the zoom polls 250 ms apart).
struct TarnPower : TarnBoardFixture {
  ScopedVirtualTime virtual_time;
  MsgCapture msgs;

  void SetUp() override {
    TarnBoardFixture::SetUp();
    sys->sysReady = 1;
  }

  // The board's accesses from log entry `from` on: "w<port>=<hex>" for writes, "r<port>" for
  // reads; the PZT DAC's writes (registers 14 and 15, stepped one value at a time) are left
  // out and checked through the DAC's history instead.
  std::vector<std::string> accesses(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto log = board.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& a = log[i];
      char text[16];
      if (a.op == kWrite && a.port != 14 && a.port != 15) {
        std::snprintf(text, sizeof text, "w%d=%02x", a.port, a.value);
        out.push_back(text);
      } else if (a.op == kRead) {
        out.push_back("r" + std::to_string(a.port));
      }
    }
    return out;
  }
  // The index of the first access to port that writes `bit`, from `from` on.
  std::size_t first_write_with(int port, int bit, std::size_t from = 0) const {
    const auto log = board.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].op == kWrite && log[i].port == port && (log[i].value & bit) != 0) return i;
    }
    return log.size();
  }
  // How many accesses of port come before log entry `end`.
  int accesses_of(int port, std::size_t end) const {
    const auto log = board.log();
    int n = 0;
    for (std::size_t i = 0; i < end && i < log.size(); ++i) n += log[i].port == port ? 1 : 0;
    return n;
  }
};

using Strings = std::vector<std::string>;

const Strings k_tarn_init = {"w0=00", "w1=00", "w1=08", "w1=20", "w0=08", "w12=00", "w13=00"};
const Strings k_tarn_pzt_on = {"w1=08", "w1=20", "w1=40", "w1=44", "w1=54"};
// Supplies (twice register 0), stack and ground faults (register 1), the zoom trip.
const Strings k_tarn_fault_reads = {"r0", "r0", "r1", "r1", "r0"};

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TarnPower, PowerOnInitialisesChecksAndDrivesAnUnknownZoomToZero) {
  board.set_zoom_at(-1);
  board.set_zoom(sim::TarnBoard::ZoomMode::Arrive, 2);
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  EXPECT_EQ(accesses(), cat({k_tarn_init,
                             {"r13"},  // the board type against the record
                             k_tarn_pzt_on,
                             k_tarn_fault_reads,
                             {"w0=10"},                 // shutter on
                             {"r0", "r0"},              // neither zoom switch made
                             {"w0=11", "r0", "r0"}}));  // driven to 0, there on the 2nd poll
  EXPECT_EQ(board.pzt_dac(), -7692);
  EXPECT_TRUE(board.hv_on());
  EXPECT_EQ(sys->jwLink.tarnOpen, 1);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

TEST_F(TarnPower, AZoomOnEitherSwitchStaysWhereItIs) {
  for (int at : {0, 1}) {
    SCOPED_TRACE(at);
    board.reset();
    board.set_zoom_at(at);
    ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
    EXPECT_EQ(board.zoom_drives(), 0);
  }
}

TEST_F(TarnPower, PowerOnAgainClosesTheOpenBoardLayerFirst) {
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  const std::size_t from = mark();
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  // The close takes the PZT down (relays, then high voltage) and darkens the light.
  const Strings again = accesses(from);
  ASSERT_GE(again.size(), 5u);
  EXPECT_EQ(Strings(again.begin(), again.begin() + 5),
            (Strings{"w1=50", "w1=40", "w1=00", "w12=00", "w13=00"}));
  EXPECT_EQ(sys->jwLink.tarnOpen, 1);
  EXPECT_NE(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
}

TEST_F(TarnPower, PowerOffRestsThePztDarkensTheLightClosesTheShutterAndTheBoard) {
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  ASSERT_EQ(tarn_set_llc(sys, 2000), NO_ERROR);
  msgs.clear();
  const std::size_t from = mark();
  ASSERT_EQ(tarn_inst_off(sys), NO_ERROR);
  const Strings off = accesses(from);
  ASSERT_GE(off.size(), 6u);
  EXPECT_EQ(Strings(off.begin(), off.begin() + 6),
            (Strings{"w1=50", "w1=40", "w1=00",  // enables A and B, then high voltage, off
                     "w12=ff", "w13=0f",         // light 0 (the DAC takes it inverted)
                     "w0=00"}));                 // shutter off
  EXPECT_EQ(board.pzt_dac(), -8192);
  EXPECT_FALSE(board.hv_on());
  EXPECT_EQ(sys->jwLink.tarnOpen, 0);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
  EXPECT_EQ(msgs.text(), stamp("Instrument off"));
}

TEST_F(TarnPower, OtherBoardsAreRefused) {
  sys->instrBdType = BD_VANT;
  EXPECT_EQ(tarn_inst_on(sys, false), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(tarn_inst_off(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(tarn_check_faults(sys, true), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.text(), "tarn_inst_on: ERR_WRONG_INSTR_BOARD\n");
  EXPECT_EQ(board.log().size(), 0u);
}

TEST_F(TarnPower, AFailingShutterIsPassedOverOnlyWhenTolerant) {
  // Where the shutter write falls among the accesses of register 0, from a clean power-on.
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  const int skip = accesses_of(0, first_write_with(0, 0x10));
  for (bool tolerant : {true, false}) {
    SCOPED_TRACE(tolerant);
    board.reset();
    tarn_reset_for_tests();
    sys->jwLink.tarnOpen = 0;
    board.fail_register(0, 1, kGenFailure, skip);
    msgs.clear();
    const err_code_t err = tarn_inst_on(sys, tolerant);
    const std::string text = msgs.take();
    if (tolerant) {
      EXPECT_EQ(err, NO_ERROR);
      EXPECT_NE(text.find("tarn_inst_on: tarn_change_shutter failed: ERR_HW_FAIL\n"),
                std::string::npos)
          << text;
      EXPECT_TRUE(ends_with(text, stamp("Instrument on"))) << text;
      EXPECT_EQ(sys->jwLink.tarnOpen, 1);
    } else {
      EXPECT_EQ(err, ERR_HW_FAIL);
      EXPECT_TRUE(ends_with(text, "tarn_inst_on: ERR_HW_FAIL\n")) << text;
      EXPECT_EQ(text.find("tarn_change_shutter failed"), std::string::npos);
      // The board layer went down with the failure.
      EXPECT_EQ(sys->jwLink.tarnOpen, 0);
      EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
    }
  }
}

TEST_F(TarnPower, AZoomThatNeverArrivesIsPassedOverOnlyWhenTolerant) {
  for (bool tolerant : {true, false}) {
    SCOPED_TRACE(tolerant);
    board.reset();
    board.set_zoom_at(-1);
    board.set_zoom(sim::TarnBoard::ZoomMode::Never, 0);
    msgs.clear();
    const err_code_t err = tarn_inst_on(sys, tolerant);
    const std::string text = msgs.take();
    EXPECT_NE(text.find("tarn_change_zoom: time out error\n"), std::string::npos) << text;
    if (tolerant) {
      EXPECT_EQ(err, NO_ERROR);
      EXPECT_NE(text.find("tarn_inst_on: tarn_change_zoom failed: ERR_HW_FAIL\n"),
                std::string::npos);
      EXPECT_TRUE(ends_with(text, stamp("Instrument on"))) << text;
    } else {
      EXPECT_EQ(err, ERR_HW_FAIL);
      EXPECT_TRUE(ends_with(text, "tarn_inst_on: ERR_HW_FAIL\n")) << text;
      EXPECT_EQ(sys->jwLink.tarnOpen, 0);
    }
  }
}

TEST_F(TarnPower, ASupplyFaultAtPowerOnFailsAndClosesTheBoard) {
  board.set_supplies(true, false);
  EXPECT_EQ(tarn_inst_on(sys, true), ERR_INST_POWER);
  EXPECT_TRUE(ends_with(msgs.text(), "tarn_inst_on: ERR_INST_POWER\n")) << msgs.text();
  EXPECT_EQ(sys->jwLink.tarnOpen, 0);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
}

// The fault check on an open board, with and without recovery.
struct FaultCase {
  const char* name;
  void (*arrange)(sim::TarnBoard& board);
  bool recover;
  err_code_t expected;
  std::string message;
  Strings accesses;  // what the check did on the board
};

TEST_F(TarnPower, FaultCheckGoesSuppliesPztZoomAndRecoversWhenAsked) {
  auto none = [](sim::TarnBoard&) {};
  auto supply = [](sim::TarnBoard& b) { b.set_supplies(false, true); };
  auto stack = [](sim::TarnBoard& b) { b.set_faults(true, false); };
  auto trip = [](sim::TarnBoard& b) {
    b.set_zoom(sim::TarnBoard::ZoomMode::Trip, 1);
    ASSERT_EQ(tarnZoomCtrl(1), TARN_ZOOM_OC);
  };
  auto unreadable = [](sim::TarnBoard& b) { b.fail_register(1, 1, kGenFailure); };
  const FaultCase cases[] = {
      {"no fault", none, false, NO_ERROR, "", k_tarn_fault_reads},
      {"supply fault",
       supply,
       true,
       ERR_INST_POWER,
       "Controller board power supply fault\n",
       {"r0", "r0"}},
      {"PZT fault kept", stack, false, NO_ERROR, "Tarn pzt stack fault\n", k_tarn_fault_reads},
      {"PZT fault recovered", stack, true, NO_ERROR, "Tarn pzt stack fault\n",
       cat({{"r0", "r0", "r1", "r1"}, k_tarn_pzt_on, {"r0"}})},
      {"zoom trip kept", trip, false, ERR_HW_FAIL, "Tarn zoom motor over current trip\n",
       k_tarn_fault_reads},
      {"zoom trip recovered", trip, true, NO_ERROR, "Tarn zoom motor over current trip\n",
       cat({k_tarn_fault_reads, {"w0=0a"}})},
      {"fault register unreadable", unreadable, true, ERR_HW_FAIL, "", {"r0", "r0", "r1"}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    board.reset();
    tarn_reset_for_tests();
    ASSERT_EQ(tarnHwInit(), TARN_OK);
    c.arrange(board);
    msgs.clear();
    const std::size_t from = mark();
    EXPECT_EQ(tarn_check_faults(sys, c.recover), c.expected);
    // A refused access prints the driver's line first.
    std::string text = msgs.take();
    const std::string driver = "rtio_in_out failed: win_err = 31\n";
    if (text.starts_with(driver)) text.erase(0, driver.size());
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(accesses(from), c.accesses);
  }
}

}  // namespace
