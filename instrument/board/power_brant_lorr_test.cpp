/*
 * Drives the power-on, power-off, supply-check and turret code against a simulated board and
 * compares the ordered calls the board recorded, the printed messages and the fields left in the
 * instrument record. A fixture's `make` gives the board and the record the same identity; `set`
 * then alters the board alone, so a test provokes a mismatch or a fault with one field. Expected
 * traffic is assembled from shared call lists, which makes the order of calls part of what is
 * tested. The later fixtures run in virtual time, so waits are asserted to the millisecond. Call
 * codes belong to a board type: one number can mean different things on BRANT and LORR.
 */
#include "instrument/board/power_brant_lorr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_sets_int.h"
#include "instrument/ramps/ramps_testing.h"
#include "instrument/ramps/wave_monitor.h"
#include "platform/plat_clock.h"
#include "sim/serial/jw_board.h"
#include "sim/serial/wave_monitor.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using P = JwPersonality;
using Calls = std::vector<JwCall>;

// Takes an int so that tests can write bare literals, and narrows it to the byte the board
// records; a code above 255 would wrap. Leaving out the arguments means that the call is expected
// to carry no argument bytes at all.
JwCall c(int code, std::vector<std::uint8_t> args = {}) {
  return {static_cast<std::uint8_t>(code), std::move(args)};
}

// The identity reads of a board, in the order the identity check makes them.
const Calls k_brant_identity = {c(17), c(13), c(15), c(21), c(11), c(19)};
// These are the six BRANT reads with each code three lower: 17 becomes 14, 13 becomes 10 and so
// on. The power-up error (26 and 23) and the version (31 and 28) differ by three as well, but
// other codes don't follow this, such as the slot deletes 37 and 47.
const Calls k_lorr_identity = {c(14), c(10), c(12), c(18), c(8), c(16)};

// Joins the parts in the order given and leaves them untouched, so the shared lists can be reused.
// A single call needs its own braces, as in `{c(26)}`, to count as a list of one.
Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- The common opening ------------------------------------------------------------------------

// A board whose identity the record shares; the link is left closed, as before a power-on.
struct PowerOpening : JwBoardFixture {
  // Closes the link before the old board is destroyed, then writes identical identity values to
  // the board and the record so that the identity check passes. The version, 14, goes to the board
  // alone. A failed ASSERT in here returns from this helper, not from the calling test.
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
  // Reads the whole state, changes it and writes it back. The record is left as it was, which is
  // how an identity mismatch is made. The parameter is a plain function pointer, so the lambda
  // passed in can't capture anything.
  void set(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
};

// Pins the order on both boards: power-up error, six identity reads, then the version. A new board
// is made for each case, so its call list starts empty and can be compared whole.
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
    // Zeroed for each case, because the 14 stored by the first case would otherwise satisfy the
    // check in the second even if nothing had been stored.
    sys->boardSwVersion = 0;
    MsgCapture msgs;
    ASSERT_EQ(jw_power_on_open(sys), NO_ERROR);
    EXPECT_EQ(board->calls(), k.calls);
    EXPECT_EQ(sys->boardSwVersion, 14);
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
    EXPECT_EQ(msgs.text(), "");
  }
}

// Starts with an open link and requires the opening to end with a port owned by this record,
// whether or not the system hands out the same port number again.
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
  // One power-up error read, six identity reads and one version read make eight. The earlier
  // `ur_initJW` and the closing in between add no recorded calls.
  EXPECT_EQ(board->calls().size(), 8u);
}

TEST_F(PowerOpening, APowerUpErrorIsPrintedAndEndsTheOpening) {
  make(P::BRANT, SYS_OLVEXBR);
  set([](JwBoardState* s) { s->sysErr = 6; });
  MsgCapture msgs;
  EXPECT_EQ(jw_power_on_open(sys), ERR_INST_POWER);
  EXPECT_EQ(msgs.text(), "Error: Over voltage +15 volt power supply\n");
  // The error read is the sole call: with a power-up error pending, neither the identity nor the
  // version is asked for.
  EXPECT_EQ(board->calls(), Calls{c(26)});
}

TEST_F(PowerOpening, AnIdentityThatDiffersFromTheCalibrationFileEndsTheOpening) {
  make(P::LORR, SYS_LORR);
  set([](JwBoardState* s) { s->serialNumber = 4712; });
  // A value unlike the board's 14, so that finding 3 afterwards proves the version is stored only
  // once the identity has passed.
  sys->boardSwVersion = 3;
  MsgCapture msgs;
  EXPECT_EQ(jw_power_on_open(sys), ERR_SB_INST_CONFIG);
  EXPECT_EQ(msgs.text(),
            "System serial number mismatch\nCal file says 4711, instrument EEPROM says 4712\n");
  // All six identity reads are made even though the serial number differs; the version read, 28,
  // is what's missing.
  EXPECT_EQ(board->calls(), cat({{c(23)}, k_lorr_identity}));
  EXPECT_EQ(sys->boardSwVersion, 3);
}

// Replaces the path after `make`, so the board exists but the link can't reach it. The port must
// read as closed afterwards, or a later close would act on a port that was not opened.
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
  // `asctime_r` needs 26 bytes for a four-digit year, which fit in the 32 of `text`, and it ends
  // the text in a new line. Callers rely on that and add no line ending of their own.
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
  // Both messages share this one string, since virtual time doesn't advance between the two
  // prints. It already ends in a new line, so the second message can follow the first directly.
  const std::string when = std::to_string(now) + " " + calendar(now);
  EXPECT_EQ(msgs.text(), "Instrument on at " + when + "Instrument off at " + when);
  EXPECT_EQ(msgs.text().back(), '\n');
}

// ---- Power-on and power-off ---------------------------------------------------------------------

// The ramps folder is resolved once per process: forgotten again once the variables are back.
struct ForgetPathsAtEnd {
  // Forgets on entry too: an earlier test may have had the folder resolved from other variables,
  // and that answer would otherwise be reused here.
  ForgetPathsAtEnd() { u_paths_reset_for_test(); }
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

// Counts from `first` to `last` inclusive, with the counter as the single argument byte: 0 to 11
// gives twelve calls.
Calls repeat(int code, int first, int last) {
  Calls out;
  for (int i = first; i <= last; ++i) out.push_back(c(code, {static_cast<std::uint8_t>(i)}));
  return out;
}

// The twelve slot deletes a ramp build sends to bring the board's slots in line.
const Calls k_brant_deletes = repeat(37, 0, 11);
// On a BRANT board, code 47 appears in the leakage measurement instead, so this list must not be
// used for one.
const Calls k_lorr_deletes = repeat(47, 0, 11);

// A BRANT, LORR or PRELL instrument on system 0, the way a host has it before power-on: the
// record ready after acquisition start-up with a configuration folder and its ramps folder, the
// device table running, and a board whose identity is the calibration file's. Runs in virtual
// time, so the power-on's waits pass at once and can be measured.
struct PowerOn : ::testing::Test {
  // Members are destroyed in reverse order, so the position in this list matters: `config` has to
  // come before the variables that take its path, and this one before them all.
  ForgetPathsAtEnd forget_paths;  // first: runs after the variables are put back
  TempDir config;
  ScopedEnv config_dir{"QS_CONFIG_DIR", config.path().string()};
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", (config.path() / "ramps").string()};
  ScopedEnv serial_dir{"QS_SERIAL_DIR", config.path().string()};
  ScopedEnv keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  ScopedVirtualTime virtual_time;
  sys_info_t* sys = &sysInfo[0];
  KeptRecord kept{sysInfo[0]};
  std::unique_ptr<JwBoard> board;
  std::unique_ptr<WaveMonitorSim> wm;
  // The record may point at this object, which belongs to the fixture. `TearDown` therefore clears
  // `sys->pifoc` before the fixture goes away.
  pifoc_info_t pifoc{};

  void SetUp() override {
    std::filesystem::create_directories(config.path() / "ramps");
    sb_set_defaults(sys);
    // The ramp build needs this set; with 0 it ends in ERR_SYS_INFO_NOT_AVAIL and the power-on
    // fails with it.
    sys->sysReady = 1;
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  // Cleans up after any outcome: power-ons leave the link open or closed depending on the board
  // and the failure, so it is closed only if still open. The simulators must have no protocol
  // violations to report. The tables are freed here because the fixture's members, the kept record
  // among them, are destroyed only after this method.
  void TearDown() override {
    if (sys->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    }
    EXPECT_EQ(wm_comm_close(&sys->wmHandle), NO_ERROR);
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
    if (wm) {
      EXPECT_EQ(wm->violations(), std::vector<std::string>{});
    }
    release_tables();
    if (sys->pifoc == &pifoc) sys->pifoc = nullptr;
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }
  // Frees the samples of each ramp, then the table that holds them, using the count that belongs
  // to that table. `wmRamps` is not freed: after a PRELL power-on it can be the same pointer as
  // `ramps`, and freeing both would free one table twice. A null table skips the loop.
  void release_tables() {
    for (rr_ramp_info_t* t : {sys->ramps, sys->wmSavedRamps}) {
      const int n = t == sys->ramps ? sys->nRamps : sys->wmSavedRampCount;
      for (int i = 0; t != nullptr && i < n; ++i) u_free_fn(t[i].samples);
      u_free_fn(t);
    }
    // Cleared together with the counts, so nothing can walk a freed table through the global
    // record afterwards.
    sys->ramps = sys->wmRamps = sys->wmSavedRamps = nullptr;
    sys->nRamps = sys->nWmRamps = sys->wmSavedRampCount = 0;
  }

  // A board of personality p and software version, its identity the record's; system type and
  // serial number as given.
  void make(P p, SYS_TYPE type, std::uint8_t version) {
    // Unlike the `make` of PowerOpening, this leaves an open link alone. Tests that call it in a
    // loop depend on the next power-on closing the link left from the previous board before it
    // opens the new one.
    board = std::make_unique<JwBoard>(p);
    JwBoardState s = board->state();
    s.systemType = static_cast<std::uint8_t>(type);
    s.cameraType = CAM_XC7500;
    s.lightType = 2;
    s.serialNumber = 12345;
    s.buildDate = 2231;
    s.swVersion = version;
    // A simulated board reports a large-aperture PZT by default. Turning it off keeps a LORR
    // power-on on its short road; `board->reset()` brings the default back, which
    // LargeAperturePztFaultsAreNamed uses.
    s.pzt3Connected = 0;
    board->set_state(s);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    sys->sysType = type;
    sys->cameraType = CAM_XC7500;
    sys->lightType = LIGHT_TYPE{2};
    sys->serialNumber = 12345;
    sys->buildDate = 2231;
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    // The light expectations follow from these limits. On BRANT the frame holds the distance from
    // the maximum: level 3071 is sent as 4095 - 3071 = 1024, the bytes 0x04 0x00. On LORR the
    // target of 150 is sent as it is, in `c(5, {1, 150})`.
    if (p == P::BRANT) {
      sys->llc[0].rangeMin = 0;
      sys->llc[0].rangeMax = 4095;
    } else {
      sys->llc[0].rangeMin = 10;
      sys->llc[0].rangeMax = 159;
      sys->llc[0].target = 150;
    }
  }
  void set(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
  // The wave monitor of a PRELL system on COM7, calibrated.
  void make_wave_monitor() {
    wm = std::make_unique<WaveMonitorSim>();
    // The simulated port gets the name COM7 inside the folder that QS_SERIAL_DIR names, which is
    // where the record's port name is looked up. A name without such a link, like the COM9 used
    // further down, can't be opened.
    wm->peer().link_as(config.path(), "COM7");
    ASSERT_EQ(sys_set_text(&sys->wmComm, "COM7"), NO_ERROR);
    WmSimState w;
    w.laser = true;
    w.rangeMax = 25.0f;
    w.rateMin = 0.00005f;
    w.rateMax = 2.0f;
    w.flags = WM_FLAG_CALIBRATED | WM_FLAG_MODEL_30;
    // Differs on purpose from the 3.0 that the record holds in the test that sends the gain, so a
    // gain of 3.0 on the simulator afterwards must have been written by the power-on.
    w.sysGain = 4.0f;
    wm->set_state(w);
  }
  // A PMI ramp file made for the system's PZT (its serial number).
  void write_pmi_ramp() {
    const rr_ramp_hdr_t h = rr_test_pmi_header(50, 100);
    std::vector<std::uint16_t> samples(50);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // A straight ramp: sample 0 is 1000 and sample 49 is 1000 + 4900 = 5900, well inside 16
      // bits.
      samples[i] = static_cast<std::uint16_t>(1000 + 100 * i);
    }
    // The number after `.p` has to equal the serial number that `make` puts in the record, or the
    // ramp would not be taken as this system's.
    const std::string path = (config.path() / "ramps" / "p15c25.p12345").string();
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, samples.data()), NO_ERROR);
  }
  // Whole milliseconds of the monotonic clock. Under virtual time the clock moves only through
  // waits, so a difference of two readings is exactly the time the code asked to wait.
  std::int64_t now_ms() const { return plat_monotonic_ns() / 1000000; }
  // The last lines of the messages, from the first that begins with `from`.
  static std::string from(const std::string& text, const std::string& first) {
    const auto at = text.find(first);
    return at == std::string::npos ? "" : text.substr(at);
  }
};

// Counts the host's yield calls while it lives.
struct CountYields {
  // Static because the hook is a plain function pointer that can't carry an object. Two counters
  // alive at once would therefore share this number, and creating the second would set it back to
  // zero.
  static inline int count = 0;
  // Taken by the member initialiser, before the constructor body installs the counting hook; the
  // other way round the destructor would restore the wrong function.
  void (*previous)() = u_host_hooks.yield;
  CountYields() {
    count = 0;
    u_host_hooks.yield = [] { ++count; };
  }
  ~CountYields() { u_host_hooks.yield = previous; }
};

// The time-stamp line of now.
std::string stamp(const char* what) {
  // Rebuilds the line from the current time, so it matches only if no wait has passed since the
  // code under test printed it.
  const std::int64_t now = u_time_now(nullptr);
  return std::string(what) + " at " + std::to_string(now) + " " + calendar(now);
}

// ---- BRANT without a PIFOC ---------------------------------------------------------------------

TEST_F(PowerOn, BrantWithNeitherPifocNorPztBuildsTheRampTableAndEndsAtAQuarterLight) {
  make(P::BRANT, SYS_OLVEX, 14);
  write_pmi_ramp();
  MsgCapture msgs;
  const std::int64_t start = now_ms();
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  // Without a PZT the calls that set its type, power it and read its high voltage (45, 4 and 25)
  // are absent. The supplies are still checked by 27 and 41. The slot deletes appear because a
  // ramp file for this system exists.
  EXPECT_EQ(board->calls(), cat({{c(26)},
                                 k_brant_identity,
                                 {c(31), c(27), c(41)},
                                 k_brant_deletes,
                                 {c(5, {0x04, 0x00})}}));
  EXPECT_EQ(now_ms() - start, 0);  // no PZT power, so no wait for it
  EXPECT_EQ(sys->pifocMode, 0);
  EXPECT_EQ(sys->pifocCompOn, 0);
  EXPECT_EQ(sys->nRamps, 1);
  // Three quarters of the range up, since BRANT levels run opposite to brightness: 4095 - 1024 =
  // 3071, sent as 0x04 0x00.
  EXPECT_EQ(sys->llc[0].level, 3071);
  EXPECT_EQ(sys->llc[0].prevLevel, 3071);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(from(msgs.take(), "Instrument on"), stamp("Instrument on"));

  // The board's list keeps growing, so the power-off is compared from this index on. The list is
  // copied into `all` first so that both iterators belong to the same vector.
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR);
  const Calls all = board->calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()),
            (Calls{c(5, {0x00, 0x00}), c(4, {0})}));
  EXPECT_EQ(msgs.take(), stamp("Instrument off"));
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);  // a BRANT power-off keeps the link
}

TEST_F(PowerOn, BrantWithTheSecondLightInUseSendsNoLightFrame) {
  make(P::BRANT, SYS_OLVEX, 14);
  // With this set, the frames with code 5 disappear from both the power-on and the power-off. The
  // slot deletes are missing for another reason: this test writes no ramp file.
  sys->curLight = 1;
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(board->calls(), cat({{c(26)}, k_brant_identity, {c(31), c(27), c(41)}}));
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR);
  // One call more than before: the PZT power is switched off even though this power-on didn't
  // switch it on.
  EXPECT_EQ(board->calls().size(), before + 1);
  EXPECT_EQ(board->calls().back(), c(4, {0}));
}

TEST_F(PowerOn, BrantWithAPztSetsItsModePowersItAndChecksTheHighVoltage) {
  struct Case {
    std::uint8_t version;
    Calls calls;
  };
  // Shared by both versions: PZT power on, the supply check after the wait, the turret position
  // read because a turret is fitted, the high-voltage reading, and last the light. The light comes
  // on only after the high voltage has passed.
  const Calls tail = {c(4, {1}), c(27), c(41), c(2, {0}), c(25), c(5, {0x04, 0x00})};
  // The two versions sit either side of a limit: version 4 is told its PZT type with `c(45, {2})`,
  // version 3 is not, and its `pztType` stays 0. Both are too old for the expansion byte, so 51 is
  // missing.
  const Case cases[] = {
      {4, cat({{c(26)}, k_brant_identity, {c(31), c(45, {2})}, tail})},
      {3, cat({{c(26)}, k_brant_identity, {c(31)}, tail})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.version));
    make(P::BRANT, SYS_OLVEXLR, k.version);
    sys->turretType = 1;
    set([](JwBoardState* s) { s->motorPos[0] = 3; });
    MsgCapture msgs;
    CountYields yields;
    const std::int64_t start = now_ms();
    ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
    EXPECT_EQ(board->calls(), k.calls);
    EXPECT_EQ(now_ms() - start, 1000);
    EXPECT_EQ(CountYields::count, 1);  // after the wait for the PZT power
    EXPECT_EQ(sys->pifocMode, 2);
    // Comes from the board's `motorPos[0]` through `c(2, {0})`; the power-on reads where the
    // turret stands and doesn't move it.
    EXPECT_EQ(sys->curTurretPos, 3);
    EXPECT_EQ(board->state().pztPower, 1);
    EXPECT_EQ(board->state().pztType, k.version > 3 ? 2 : 0);
    // No ramp file: the build reports it and the power-on goes on.
    EXPECT_NE(msgs.text().find("rr_get_ramp_info: ERR_NO_RAMP_INFO\n"), std::string::npos);
    EXPECT_EQ(from(msgs.text(), "Instrument on"), stamp("Instrument on"));
  }
}

TEST_F(PowerOn, BrantWithAPztOnSoftware5ReadsItsExpansionByteAndReportsAnEncodedTurret) {
  make(P::BRANT, SYS_OLVEXLRICO, 14);
  sys->turretType = 2;
  sys->zoomType = 1;
  set([](JwBoardState* s) { s->expansionBd = 1; });
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  // Code 51 is added after the PZT type and before its power, and its answer of 1 turns on
  // `pifocCompOn`. Codes 57 and 58 are added around the turret read.
  EXPECT_EQ(board->calls(), cat({{c(26)},
                                 k_brant_identity,
                                 {c(31), c(45, {2}), c(51), c(4, {1}), c(27), c(41), c(57, {1}),
                                  c(2, {0}), c(58, {1}), c(25), c(5, {0x04, 0x00})}}));
  EXPECT_EQ(sys->pifocCompOn, 1);
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR);
  const Calls all = board->calls();
  // Undoes the power-on roughly backwards: light first, then the PZT power, then 58 before 57, the
  // reverse of the order in which they were switched on.
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()),
            (Calls{c(5, {0x00, 0x00}), c(4, {0}), c(58, {0}), c(57, {0})}));
}

// ---- BRANT failures
// ------------------------------------------------------------------------------

TEST_F(PowerOn, BrantPowerUpErrorSixIsTheOverVoltageOfTheFifteenVoltSupply) {
  make(P::BRANT, SYS_OLVEXLR, 14);
  set([](JwBoardState* s) { s->sysErr = 6; });
  MsgCapture msgs;
  EXPECT_EQ(brant_inst_on(sys), ERR_INST_POWER);
  EXPECT_EQ(msgs.text(),
            "Error: Over voltage +15 volt power supply\nbrant_inst_on failed: ERR_INST_POWER\n");
  EXPECT_EQ(board->calls(), Calls{c(26)});
  // A failed BRANT power-on leaves the link open. Most LORR failures and the PRELL ones close it,
  // so a caller can't assume either.
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
}

TEST_F(PowerOn, BrantIdentityMismatchFailsWithTheLinkOpen) {
  make(P::BRANT, SYS_OLVEXLR, 14);
  set([](JwBoardState* s) { s->systemType = SYS_OLVEXLRICO; });
  MsgCapture msgs;
  EXPECT_EQ(brant_inst_on(sys), ERR_SB_INST_CONFIG);
  EXPECT_EQ(msgs.text(),
            "System type mismatch\nCal file says OlvexLR, instrument EEPROM says OlvexLRICO\n"
            "brant_inst_on failed: ERR_SB_INST_CONFIG\n");
  EXPECT_EQ(board->calls(), cat({{c(26)}, k_brant_identity}));
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
}

// Tries the values just outside the window and then its two ends, which shows that the limits are
// inclusive: 158 and 229 fail, 159 and 228 pass. The failure prints the window line alone, without
// the usual `brant_inst_on failed` line, and stops before the light is set.
TEST_F(PowerOn, BrantHighVoltageOutsideItsWindowFailsWithoutTheFailureLine) {
  for (std::uint8_t value : {std::uint8_t{158}, std::uint8_t{229}}) {
    SCOPED_TRACE(static_cast<int>(value));
    make(P::BRANT, SYS_OLVEXLR, 4);
    // Written out instead of calling `set`, because the value comes from the loop and a capturing
    // lambda doesn't convert to a function pointer.
    JwBoardState s = board->state();
    s.adcP200 = value;
    board->set_state(s);
    MsgCapture msgs;
    EXPECT_EQ(brant_inst_on(sys), ERR_INST_POWER);
    EXPECT_EQ(msgs.text(),
              "+200 PS test value " + std::to_string(value) + " out of range [159,228]\n");
    EXPECT_EQ(
        board->calls(),
        cat({{c(26)}, k_brant_identity, {c(31), c(45, {2}), c(4, {1}), c(27), c(41), c(25)}}));
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  }
  // The window's ends pass.
  for (std::uint8_t value : {std::uint8_t{159}, std::uint8_t{228}}) {
    make(P::BRANT, SYS_OLVEXLR, 4);
    JwBoardState s = board->state();
    s.adcP200 = value;
    board->set_state(s);
    MsgCapture msgs;
    EXPECT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  }
}

TEST_F(PowerOn, BrantOnAnotherBoardOrAPifocSystemWithoutItsRecordSendsNothing) {
  make(P::BRANT, SYS_OLVEXBR, 14);
  sys->pifoc = nullptr;
  MsgCapture msgs;
  EXPECT_EQ(brant_inst_on(sys), ERR_WRONG_SYSTEM_TYPE);
  // `take` also empties the capture, so the next comparison sees only what the second attempt
  // prints.
  EXPECT_EQ(msgs.take(), "No pifoc info\nbrant_inst_on failed: ERR_WRONG_SYSTEM_TYPE\n");
  make(P::LORR, SYS_OLVEXLR, 14);
  EXPECT_EQ(brant_inst_on(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(), "brant_inst_on failed: ERR_WRONG_INSTR_BOARD\n");
  // The power-off, the supply check and the turret move refuse a foreign board with the same error
  // but print nothing; only the power-on adds a line.
  EXPECT_EQ(brant_inst_off(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_ps_test(sys, true), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(brant_move_turret(sys, 2), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(board->calls(), Calls{});
  EXPECT_EQ(msgs.text(), "");
}

// ---- BRANT power check and turret ---------------------------------------------------------------

TEST_F(PowerOn, BrantPowerCheckRearmsAStackFaultAndReturnsTheSuppliesResult) {
  make(P::BRANT, SYS_OLVEXLR, 14);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  // Set by hand because no power-on runs here. The check uses the mode to choose how a stack fault
  // is re-armed; with 2 it is a bare `c(4, {1})`, without the detour through rest that a PIFOC
  // gets.
  sys->pifocMode = 2;
  set([](JwBoardState* s) { s->pztChk = 2; });
  MsgCapture msgs;
  EXPECT_EQ(brant_ps_test(sys, true), NO_ERROR);
  EXPECT_EQ(msgs.take(), "Error: PZT stack fault\n");
  // The supplies are still checked by 41 after the fault has been re-armed, and their result is
  // what the function returns. That is why a printed PZT fault can go with NO_ERROR.
  EXPECT_EQ(board->calls(), (Calls{c(27), c(4, {1}), c(41)}));

  // Without recovery the fault is printed and nothing is re-armed; a ground fault alike.
  set([](JwBoardState* s) { s->pztChk = 3; });
  EXPECT_EQ(brant_ps_test(sys, false), NO_ERROR);
  EXPECT_EQ(msgs.take(), "Error: PZT ground fault\n");
  // Three calls from the first check plus 27 and 41 from this one. The missing sixth call shows
  // that nothing was re-armed.
  EXPECT_EQ(board->calls().size(), 5u);
  // Another PZT status is printed, never re-armed.
  set([](JwBoardState* s) { s->pztChk = 1; });
  EXPECT_EQ(brant_ps_test(sys, true), NO_ERROR);
  EXPECT_EQ(msgs.take(), "Error: Motor movement has timed out\n");
  EXPECT_EQ(board->calls().size(), 7u);
}

// Follows each fault code to the reading printed beside it. Codes for over and under voltage of
// one supply share a read code, and 10 has none. The readings 192, 193 and 64 are what the
// simulator answers when nothing sets them, so each lies outside its window here.
TEST_F(PowerOn, BrantPowerCheckPrintsTheSupplyBesideItsWindow) {
  struct Case {
    std::uint8_t code;
    int read;  // the supply's read code, 0 for none
    const char* printed;
  };
  const Case cases[] = {
      {4, 22,
       "Error: Over voltage +12 volt power supply\n+12V PS test value 192 out of range "
       "[197,210]\n"},
      {5, 22,
       "Error: Under voltage +12 volt power supply\n+12V PS test value 192 out of range "
       "[197,210]\n"},
      {6, 24,
       "Error: Over voltage +15 volt power supply\n+15V PS test value 193 out of range "
       "[212,228]\n"},
      {7, 24,
       "Error: Under voltage +15 volt power supply\n+15V PS test value 193 out of range "
       "[212,228]\n"},
      {8, 23,
       "Error: Over voltage -15 volt power supply\n-15V PS test value 64 out of range [7,22]\n"},
      {9, 23,
       "Error: Under voltage -15 volt power supply\n-15V PS test value 64 out of range [7,22]\n"},
      {10, 0, "Error: Over voltage +200 volt power supply\n"},
  };
  make(P::BRANT, SYS_OLVEXLR, 14);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.code));
    // Clears the recorded calls and restores the default state while the link stays open. It must
    // come before the fault code is set, or it would wipe it.
    board->reset();
    JwBoardState s = board->state();
    s.powerChk = k.code;
    board->set_state(s);
    MsgCapture msgs;
    EXPECT_EQ(brant_ps_test(sys, true), ERR_INST_POWER);
    EXPECT_EQ(msgs.text(), k.printed);
    Calls expected = {c(27), c(41)};
    if (k.read != 0) expected.push_back(c(k.read));
    EXPECT_EQ(board->calls(), expected);
  }
  // A failed reading prints nothing beside the fault.
  board->reset();
  JwBoardState s = board->state();
  s.powerChk = 4;
  board->set_state(s);
  board->inject(JwFault::refuse(JwFault::FOREVER).on(22));
  MsgCapture msgs;
  EXPECT_EQ(brant_ps_test(sys, true), ERR_INST_POWER);
  // Checks the start of the text and not the whole, since the link may add messages of its own
  // about the refused reading. Finding the text at position 0 means that the output begins with
  // it.
  EXPECT_EQ(msgs.text().rfind("Error: Over voltage +12 volt power supply\n", 0), 0u);
  EXPECT_EQ(msgs.text().find("PS test value"), std::string::npos) << msgs.text();
}

// Two unfinished answers and then the position: three polls of 250 ms make 750 ms. When the turret
// doesn't arrive, eight polls give 2000 ms and ERR_MOVE_TURRET. The host gets one yield per poll,
// so it stays responsive during a move.
TEST_F(PowerOn, BrantTurretMoveWaitsForThePositionOrGivesUpAfterEightPolls) {
  make(P::BRANT, SYS_OLVEXLR, 14);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  sys->turretType = 1;
  set([](JwBoardState* s) {
    s->motorPos[0] = 2;
    s->motorPolls = 2;
  });
  CountYields yields;
  std::int64_t start = now_ms();
  ASSERT_EQ(brant_move_turret(sys, 4), NO_ERROR);
  EXPECT_EQ(sys->curTurretPos, 4);
  EXPECT_EQ(now_ms() - start, 750);  // reached on the third poll
  EXPECT_EQ(CountYields::count, 3);
  // The last byte of the move is the wanted position. The middle byte isn't taken from the record:
  // it is 2 again in the next move, when the record already holds 4.
  EXPECT_EQ(board->calls(), (Calls{c(1, {0, 2, 4}), c(2, {0}), c(2, {0}), c(2, {0})}));

  board->reset();
  set([](JwBoardState* s) {
    s->motorPos[0] = 2;
    s->motorPolls = JwBoardState::NEVER;
  });
  start = now_ms();
  EXPECT_EQ(brant_move_turret(sys, 3), ERR_MOVE_TURRET);
  EXPECT_EQ(now_ms() - start, 2000);
  EXPECT_EQ(board->calls(), cat({{c(1, {0, 2, 3})}, Calls(8, c(2, {0}))}));
  // A move that gives up leaves the record at the last position actually confirmed, 4, and doesn't
  // store the one requested.
  EXPECT_EQ(sys->curTurretPos, 4);

  // A failed poll ends the move with its error.
  board->reset();
  set([](JwBoardState* s) { s->motorPolls = JwBoardState::NEVER; });
  // Refuses the position read alone, so the move command itself is accepted. The error of the
  // failed poll is returned as it is and not turned into ERR_MOVE_TURRET.
  board->inject(JwFault::refuse(JwFault::FOREVER).on(2));
  EXPECT_EQ(brant_move_turret(sys, 3), ERR_JW_RECV_FAILED);
}

TEST_F(PowerOn, BrantTurretMoveRefusesAMissingTurretAndPositionsOutsideOneToFive) {
  make(P::BRANT, SYS_OLVEXLR, 14);
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  // Position 2 would be valid, so the error can only come from the missing turret. The range is
  // tested next with 0 and 6, the values just outside one to five, and nothing reaches the board
  // in either case.
  EXPECT_EQ(brant_move_turret(sys, 2), ERR_INVALID_PARAM);
  sys->turretType = 2;
  EXPECT_EQ(brant_move_turret(sys, 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(brant_move_turret(sys, 6), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(board->calls(), Calls{});
}

// ---- LORR
// ------------------------------------------------------------------------------------------

// The LORR power-on of a board with software 13, the PZT on its 200 V supply.
const Calls k_lorr_on =
    cat({{c(23)},
         k_lorr_identity,
         {c(28), c(2, {1}), c(49), c(51), c(24), c(22), c(40), c(6), c(5, {1, 150})},
         k_lorr_deletes,
         {c(39)}});

TEST_F(PowerOn, LorrPowersThePztChecksTheSuppliesAndSetsAutomaticLight) {
  make(P::LORR, SYS_LORR, 13);
  write_pmi_ramp();
  sys->pztPwr = 0;
  sys->ringSpot = 1;
  // Set beforehand to show that the power-on clears it when the board reports no large-aperture
  // PZT.
  sys->largeApActive = 1;
  set([](JwBoardState* s) { s->llcMode = 2; });
  MsgCapture msgs;
  CountYields yields;
  const std::int64_t start = now_ms();
  ASSERT_EQ(lorr_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(board->calls(), k_lorr_on);
  EXPECT_EQ(now_ms() - start, 1000);
  EXPECT_EQ(CountYields::count, 0);  // a LORR board just waits
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_EQ(sys->ringSpot, 1);
  EXPECT_EQ(sys->largeApActive, 0);
  EXPECT_EQ(sys->llc[0].mode, 1);  // read as 2, then automatic
  EXPECT_EQ(sys->nRamps, 1);
  for (const JwRequest& r : board->requests()) {
    if (r.code == 5) {
      // Checks the raw bytes of the light frame once. After the first byte, 0x04, four bytes
      // follow, and the last one is the sum of the code and its arguments: 0x05 + 0x01 + 0x96 =
      // 0x9C.
      EXPECT_EQ(r.frame, (std::vector<std::uint8_t>{0x04, 0x05, 0x01, 0x96, 0x9C}));
    }
  }
  EXPECT_EQ(from(msgs.take(), "Instrument on"), stamp("Instrument on"));
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);

  const std::size_t before = board->calls().size();
  ASSERT_EQ(lorr_inst_off(sys), NO_ERROR);
  const Calls all = board->calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()),
            (Calls{c(5, {1, 150}), c(2, {0})}));
  EXPECT_EQ(msgs.take(), stamp("Instrument off"));
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

TEST_F(PowerOn, LorrWithALargeAperturePztResetsAndChecksIt) {
  make(P::LORR, SYS_LORR, 13);
  sys->pztPwr = 0;
  set([](JwBoardState* s) { s->pzt3Connected = 1; });
  MsgCapture msgs;
  ASSERT_EQ(lorr_inst_on(sys), NO_ERROR) << msgs.text();
  // The first 40 finds the PZT connected. Then 41 resets it and the check runs again with the
  // large aperture asked for: 49 and 51 as before, but 40, 43 and 42 for connection, switch and
  // trips in place of 24.
  EXPECT_EQ(board->calls(), cat({{c(23)},
                                 k_lorr_identity,
                                 {c(28), c(2, {1}), c(49), c(51), c(24), c(22), c(40), c(41), c(49),
                                  c(51), c(40), c(43), c(42), c(6), c(5, {1, 150}), c(39)}}));
  EXPECT_EQ(sys->largeApActive, 1);
  EXPECT_EQ(board->state().pzt3Resets, 1);
}

TEST_F(PowerOn, LorrRoadsWithoutPztPowerOrOnAJdxSystem) {
  struct Case {
    const char* what;
    SYS_TYPE type;
    int pztPwr;
    std::uint8_t version;
    Calls calls;
    Calls off;
    std::int64_t waited_ms;
  };
  // A `pztPwr` of -1 means that the PZT isn't powered: no `c(2, {1})`, no wait, no PZT check and
  // no high-voltage reading, and nothing to switch off later. The JDX system powers its PZT but
  // skips the diffuser check, code 51.
  const Case cases[] = {
      {"no PZT power",
       SYS_LORR,
       -1,
       13,
       cat({{c(23)}, k_lorr_identity, {c(28), c(49), c(51), c(40), c(6), c(5, {1, 150}), c(39)}}),
       {c(5, {1, 150})},
       0},
      {"JDX",
       SYS_JDX,
       0,
       13,
       cat({{c(23)},
            k_lorr_identity,
            {c(28), c(2, {1}), c(49), c(24), c(22), c(40), c(6), c(5, {1, 150}), c(39)}}),
       {c(5, {1, 150}), c(2, {0})},
       1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    make(P::LORR, k.type, k.version);
    sys->pztPwr = k.pztPwr;
    MsgCapture msgs;
    const std::int64_t start = now_ms();
    ASSERT_EQ(lorr_inst_on(sys), NO_ERROR) << msgs.text();
    EXPECT_EQ(board->calls(), k.calls);
    EXPECT_EQ(now_ms() - start, k.waited_ms);
    EXPECT_EQ(sys->pifocMode, 2);
    const std::size_t before = board->calls().size();
    ASSERT_EQ(lorr_inst_off(sys), NO_ERROR);
    const Calls all = board->calls();
    EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()), k.off);
    EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  }
}

// Version 12 is the last one without the setting, so a 1 in the record is cleared to match the
// board. With version 13, used by the full LORR test, it stays 1.
TEST_F(PowerOn, LorrSoftwareBefore13ClearsRingSpot) {
  make(P::LORR, SYS_LORR, 12);
  sys->pztPwr = -1;
  sys->ringSpot = 1;
  MsgCapture msgs;
  ASSERT_EQ(lorr_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(sys->ringSpot, 0);
  EXPECT_EQ(sys->boardSwVersion, 12);
}

TEST_F(PowerOn, LorrHighVoltageOutsideItsWindowFailsWithTheLinkOpen) {
  struct Case {
    int pztPwr;
    std::uint8_t value;
    const char* printed;
  };
  // Each value is one step outside its window. A `pztPwr` of 250 is checked against [162,211]; 200
  // and 0 share [159,207]. The same reading of 161 would therefore pass as a 200 V supply and fail
  // as a 250 V one.
  const Case cases[] = {
      {250, 161, "+250 PS test value 161 out of range [162,211]\n"},
      {250, 212, "+250 PS test value 212 out of range [162,211]\n"},
      {200, 158, "+200 PS test value 158 out of range [159,207]\n"},
      {0, 208, "+200 PS test value 208 out of range [159,207]\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.printed);
    make(P::LORR, SYS_LORR, 13);
    sys->pztPwr = k.pztPwr;
    JwBoardState s = board->state();
    s.adcP200 = k.value;
    board->set_state(s);
    MsgCapture msgs;
    EXPECT_EQ(lorr_inst_on(sys), ERR_INST_POWER);
    // The whole text is compared, so this also proves that no `lorr_inst_on` line is printed. Of
    // the LORR failures tested, this is the one that leaves the link open.
    EXPECT_EQ(msgs.text(), k.printed);
    EXPECT_EQ(board->calls(),
              cat({{c(23)}, k_lorr_identity, {c(28), c(2, {1}), c(49), c(51), c(24), c(22)}}));
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  }
}

TEST_F(PowerOn, LorrFailuresArePrintedAndCloseTheLink) {
  struct Case {
    const char* what;
    void (*change)(JwBoardState*);
    err_code_t error;
    const char* printed;
    // The number of calls at the point of failure, which shows how far the power-on got: 1 is the
    // power-up error, 7 adds the identity, 10 reaches the power check 49, and 11 adds one more
    // read. With 0, neither the count nor the full text is checked.
    std::size_t calls;
  };
  const Case cases[] = {
      {"identity", [](JwBoardState* s) { s->buildDate = 2232; }, ERR_SB_INST_CONFIG,
       "System date mismatch\nCal file says 2231, instrument EEPROM says 2232\n"
       "lorr_inst_on: ERR_SB_INST_CONFIG\n",
       7},
      {"power-up error", [](JwBoardState* s) { s->sysErr = 18; }, ERR_HW_FAIL,
       "Error: Diffuser disc error voltage too high\nlorr_inst_on: ERR_HW_FAIL\n", 1},
      {"attenuator out passes without its check", [](JwBoardState* s) { s->ddVoltChk = 20; },
       NO_ERROR, "Error: Attenuator in out position\n", 0},
      {"power check 20 always fails", [](JwBoardState* s) { s->powerChk = 20; }, ERR_HW_FAIL,
       "Error: Attenuator in out position\nlorr_inst_on: ERR_HW_FAIL\n", 10},
      {"diffuser disk", [](JwBoardState* s) { s->ddVoltChk = 18; }, ERR_HW_FAIL,
       "Error: Diffuser disc error voltage too high\nlorr_inst_on: ERR_HW_FAIL\n", 11},
      {"supply", [](JwBoardState* s) { s->powerChk = 6; }, ERR_INST_POWER,
       "Error: Under voltage +15 volt power supply\n+15V PS test value 193 out of range "
       "[215,231]\nlorr_inst_on: ERR_INST_POWER\n",
       11},
      {"view mode selects the second camera, which acquisition has not set up",
       [](JwBoardState* s) { s->avMode = 1; }, ERR_ACQ_DEVICE_CLOSE,
       "lorr_inst_on: ERR_ACQ_DEVICE_CLOSE\n", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    make(P::LORR, SYS_LORR, 13);
    sys->pztPwr = 0;
    set(k.change);
    MsgCapture msgs;
    EXPECT_EQ(lorr_inst_on(sys), k.error);
    // The attenuator case is a warning and not a failure. It has to leave the loop body here, as
    // the checks below expect the link to be closed.
    if (k.error == NO_ERROR) {
      EXPECT_NE(msgs.text().find(k.printed), std::string::npos) << msgs.text();
      EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
      continue;
    }
    const std::string text = msgs.text();
    // Compares the end of the text, because other messages may come first. Taking the smaller of
    // the two lengths keeps the subtraction from going below zero when less text was printed than
    // expected.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::string(k.printed).size())),
              k.printed);
    if (k.calls != 0) {
      EXPECT_EQ(board->calls().size(), k.calls);
      EXPECT_EQ(text, k.printed);
    }
    EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  }
}

// A missing ramp file is tolerated, as other tests show, but this error is not. Both boards print
// the build's line and then their own, and they differ only in the link: BRANT keeps it open, LORR
// closes it.
TEST_F(PowerOn, ARampBuildErrorOtherThanNoRampInfoFailsThePowerOn) {
  struct Case {
    P board;
    SYS_TYPE type;
    err_code_t (*on)(sys_info_t*);
    const char* line;
    bool link_open;
  };
  const Case cases[] = {
      {P::BRANT, SYS_OLVEX, brant_inst_on, "brant_inst_on failed: ERR_SYS_INFO_NOT_AVAIL\n", true},
      {P::LORR, SYS_LORR, lorr_inst_on, "lorr_inst_on: ERR_SYS_INFO_NOT_AVAIL\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    make(k.board, k.type, 14);
    sys->pztPwr = -1;
    sys->sysReady = 0;  // acquisition start-up has not run: no ramps can be built
    MsgCapture msgs;
    EXPECT_EQ(k.on(sys), ERR_SYS_INFO_NOT_AVAIL);
    EXPECT_EQ(msgs.text(), std::string("rr_get_ramp_info: ERR_SYS_INFO_NOT_AVAIL\n") + k.line);
    EXPECT_EQ(sys->jwLink.port != SIO_CLOSED, k.link_open);
    sys->sysReady = 1;
  }
}

TEST_F(PowerOn, LorrLargeApertureFaultAtPowerOnClosesTheLink) {
  make(P::LORR, SYS_LORR, 13);
  sys->pztPwr = 0;
  set([](JwBoardState* s) {
    s->pzt3Connected = 1;
    s->pzt3Switch = 0;
  });
  MsgCapture msgs;
  EXPECT_EQ(lorr_inst_on(sys), ERR_INST_POWER);
  EXPECT_EQ(msgs.text(), "Large Aperture PZT Switch Not On\nlorr_inst_on: ERR_INST_POWER\n");
  // Ends at 43, the switch question. The trips, 42, are not asked for, the light isn't touched,
  // and `largeApActive` stays 0 even though the PZT is connected.
  EXPECT_EQ(board->calls(), cat({{c(23)},
                                 k_lorr_identity,
                                 {c(28), c(2, {1}), c(49), c(51), c(24), c(22), c(40), c(41), c(49),
                                  c(51), c(40), c(43)}}));
  EXPECT_EQ(sys->largeApActive, 0);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

// ---- LORR power check
// ------------------------------------------------------------------------------

struct LorrCheck : PowerOn {
  // The base set-up comes first because it resets the record to defaults, which would undo what
  // `make` writes. The link is opened here because the supply checks use an open link and don't
  // open one themselves.
  void SetUp() override {
    PowerOn::SetUp();
    make(P::LORR, SYS_LORR, 13);
    ASSERT_EQ(ur_initJW(sys), NO_ERROR);
    sys->pztPwr = 0;
  }
};

TEST_F(LorrCheck, AttenuatorOutPassesOnlyFromTheDiffuserCheckWithItsFlagClear) {
  set([](JwBoardState* s) { s->ddVoltChk = 20; });
  MsgCapture msgs;
  // The flags are, in order, large aperture, attenuator check and recovery. With the attenuator
  // flag clear, answer 20 from the diffuser check is printed but accepted, and the check goes on
  // to the PZT.
  EXPECT_EQ(lorr_ps_test(sys, false, false, false), NO_ERROR);
  EXPECT_EQ(msgs.take(), "Error: Attenuator in out position\n");
  EXPECT_EQ(board->calls(), (Calls{c(49), c(51), c(24)}));
  EXPECT_EQ(lorr_ps_test(sys, false, true, false), ERR_HW_FAIL);
  EXPECT_EQ(msgs.take(), "Error: Attenuator in out position\n");
  EXPECT_EQ(board->calls().size(), 5u);  // no PZT check after a failed diffuser check
  EXPECT_EQ(prell_ps_test(sys, false), NO_ERROR);
  EXPECT_EQ(prell_ps_test(sys, true), ERR_HW_FAIL);
}

// The trip byte is a bit mask whose lowest bit is trip #1: 5 is binary 101 and names #1 and #3, 7
// names all three. With recovery, a trip causes one reset and still returns ERR_HW_FAIL; without
// it the error is ERR_PZT_TRIP. A missing PZT or an open switch is not reset in either case.
TEST_F(LorrCheck, LargeAperturePztFaultsAreNamed) {
  struct Case {
    void (*change)(JwBoardState*);
    bool recover;
    err_code_t error;
    const char* printed;
    int resets;
  };
  const Case cases[] = {
      {[](JwBoardState* s) { s->pzt3Connected = 0; }, true, ERR_INST_POWER,
       "Large Aperture PZT Not Connected\n", 0},
      {[](JwBoardState* s) { s->pzt3Switch = 0; }, true, ERR_INST_POWER,
       "Large Aperture PZT Switch Not On\n", 0},
      {[](JwBoardState* s) { s->pzt3Trips = 2; }, true, ERR_HW_FAIL,
       "Large Aperture PZT Overcurrent Trip #2\n", 1},
      {[](JwBoardState* s) { s->pzt3Trips = 7; }, false, ERR_PZT_TRIP,
       "Large Aperture PZT Overcurrent Trip #1 #2 #3\n", 0},
      {[](JwBoardState* s) { s->pzt3Trips = 5; }, true, ERR_HW_FAIL,
       "Large Aperture PZT Overcurrent Trip #1 #3\n", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.printed);
    // Also sets the reset counter back to zero, so `pzt3Resets` below counts this case alone.
    board->reset();
    set(k.change);
    MsgCapture msgs;
    EXPECT_EQ(lorr_ps_test(sys, true, false, k.recover), k.error);
    EXPECT_EQ(msgs.text(), k.printed);
    EXPECT_EQ(board->state().pzt3Resets, k.resets);
  }
}

TEST_F(LorrCheck, AStackFaultIsRearmedWithRecoveryAndAFailedReadEndsTheCheck) {
  set([](JwBoardState* s) { s->pztChk = 1; });
  MsgCapture msgs;
  EXPECT_EQ(lorr_ps_test(sys, false, false, true), NO_ERROR);
  EXPECT_EQ(msgs.take(), "Error: PZT stack fault\n");
  // LORR reports a stack fault as 1, where BRANT uses 2, and it is re-armed by `c(2, {1})`.
  EXPECT_EQ(board->calls(), (Calls{c(49), c(51), c(24), c(2, {1})}));
  // Here LORR is stricter than BRANT: without recovery the stack fault is returned as an error,
  // while BRANT prints it and returns the result of the supplies.
  EXPECT_EQ(lorr_ps_test(sys, false, false, false), ERR_PZT_STACK_FAULT);
  // The power check's reading fails: nothing else is asked.
  board->reset();
  board->inject(JwFault::refuse(JwFault::FOREVER).on(49));
  EXPECT_EQ(lorr_ps_test(sys, false, false, true), ERR_JW_RECV_FAILED);
  // The same request appears three times because a refused one is repeated. Nothing follows it, so
  // the diffuser and PZT checks were not started.
  EXPECT_EQ(board->calls(), Calls(3, c(49)));
}

// ---- PRELL
// -----------------------------------------------------------------------------------------

const Calls k_prell_on = cat({{c(23)},
                              k_lorr_identity,
                              {c(28), c(49), c(51), c(6), c(5, {1, 150})},
                              k_lorr_deletes,
                              {c(39)}});

TEST_F(PowerOn, PrellType19SendsTheOpdAndBuildsTheBadPixelName) {
  make(P::LORR, SYS_PRELL, 13);
  make_wave_monitor();
  write_pmi_ramp();
  sys->wmMonOPD = 2.5;
  MsgCapture msgs;
  ASSERT_EQ(prell_inst_on(sys), NO_ERROR) << msgs.text();
  // Compared with the LORR sequence there is no PZT power, no PZT check and no high-voltage
  // reading; the power check, the diffuser check, the light and the ramps remain.
  EXPECT_EQ(board->calls(), k_prell_on);
  // The record's 2.5 is sent scaled by ten million, 25000000. The calibration answer that follows
  // is what sets `wmCalibrated`.
  EXPECT_EQ(wm->commands(), (std::vector<std::string>{"CL=25000000", "MS?", "CC?"}));
  EXPECT_EQ(sys->wmCalibrated, 1);
  EXPECT_EQ(sys->wmRamps, sys->ramps);  // the wave monitor's own table in place
  EXPECT_EQ(from(msgs.take(), "Instrument on"), stamp("Instrument on"));
  EXPECT_NE(sys->wmHandle, SIO_CLOSED);

  const std::size_t before = board->calls().size();
  ASSERT_EQ(prell_inst_off(sys), NO_ERROR);
  EXPECT_EQ(board->calls().size(), before + 1);
  EXPECT_EQ(board->calls().back(), c(5, {1, 150}));
  EXPECT_EQ(msgs.take(), stamp("Instrument off"));
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sys->wmHandle, SIO_CLOSED);
}

TEST_F(PowerOn, PrellType27SendsTheSystemGainInstead) {
  make(P::LORR, SYS_YBLORR, 13);
  make_wave_monitor();
  write_pmi_ramp();
  sys->wmSysGain = 3.0f;
  MsgCapture msgs;
  ASSERT_EQ(prell_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(board->calls(), k_prell_on);
  // Tests the command's name alone, leaving the number format open. The value is checked on the
  // simulator, which started with a gain of 4.0.
  EXPECT_EQ(wm->commands().front().rfind("SS=", 0), 0u);
  EXPECT_EQ(wm->state().gain, 3.0);
  EXPECT_FALSE(wm->state().opdWritten);
}

TEST_F(PowerOn, PrellFailuresCloseBothPorts) {
  make(P::LORR, SYS_PRELL, 13);
  make_wave_monitor();
  set([](JwBoardState* s) { s->powerChk = 3; });
  MsgCapture msgs;
  EXPECT_EQ(prell_inst_on(sys), ERR_INST_POWER);
  EXPECT_EQ(msgs.text(),
            "Error: Over voltage +12 volt power supply\n+12V PS test value 192 out of range "
            "[197,210]\nprell_inst_on: ERR_INST_POWER\n");
  // Stops at the power check: 49 reports the fault, 19 reads the supply behind it, and the
  // diffuser check 51 is not reached. The BRANT code for the same reading is 22.
  EXPECT_EQ(board->calls(), cat({{c(23)}, k_lorr_identity, {c(28), c(49), c(19)}}));
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sys->wmHandle, SIO_CLOSED);

  // A wave monitor that cannot be opened.
  make(P::LORR, SYS_PRELL, 13);
  ASSERT_EQ(sys_set_text(&sys->wmComm, "COM9"), NO_ERROR);
  msgs.clear();
  EXPECT_NE(prell_inst_on(sys), NO_ERROR);
  EXPECT_NE(msgs.text().find("prell_inst_on: ERR_WM_COMM\n"), std::string::npos) << msgs.text();
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

// ---- BRANT with a PIFOC
// ---------------------------------------------------------------------------

// An OlvexBR with PIFOC 7, encoded zoom and turret, and a 'b' SWLI ramp for the PIFOC whose
// offset is mid-range.
struct BrantPifoc : PowerOn {
  // These three keep the process-wide switches as they were before `SetUp` changes them;
  // `TearDown` puts them back, so other tests aren't affected.
  int cook_was = pifoc_cook_enabled;
  int deglitch_was = pifoc_deglitch_enabled;
  long log_was = pifoc_log_limit;

  void SetUp() override {
    PowerOn::SetUp();
    // Off by default, as the cook would add about twelve seconds and extra PIFOC levels to every
    // sequence. The test for it turns it on again.
    pifoc_cook_enabled = 0;
    pifoc_deglitch_enabled = 0;
    pifoc_log_limit = 0;
    make(P::BRANT, SYS_OLVEXBR, 14);
    pifoc.id = 7;
    pifoc.gain = PIFOC_GAIN_DEFAULT;
    pifoc.beta = PIFOC_BETA_DEFAULT;
    sys->pifoc = &pifoc;
    sys->zoomType = 1;
    sys->turretType = 2;
    write_swli_ramp();
  }
  void TearDown() override {
    pifoc_cook_enabled = cook_was;
    pifoc_deglitch_enabled = deglitch_was;
    pifoc_log_limit = log_was;
    PowerOn::TearDown();
  }
  void write_swli_ramp() {
    const rr_ramp_hdr_t h = rr_test_swli_header(100, 10, 90, 32768, 80);
    std::vector<std::uint16_t> samples(100);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Rises from 28768 to 38668 and passes 32768 at sample 40, the same value as the offset
      // given to the header. That offset is the working level the power-on ends at.
      samples[i] = static_cast<std::uint16_t>(28768 + 100 * i);
    }
    // The ending `.b7` ties the file to the PIFOC with id 7, as the serial number does for a PMI
    // ramp.
    const std::string path = (config.path() / "ramps" / "d20s81c25.b7").string();
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, samples.data()), NO_ERROR);
  }
  std::filesystem::path info_file() const { return config.path() / "ramps" / "pifoc.7"; }
};

// The light goes dark and the PIFOC is sent to level 0 before `c(4, {1})` powers the drive, so
// power arrives with the PIFOC at rest. The type sent with 45 is 1 here and 2 for a PZT. The slot
// deletes come after the high voltage has passed.
const Calls k_pifoc_on_head =
    cat({{c(26)},
         k_brant_identity,
         {c(31), c(45, {1}), c(5, {0x00, 0x00}), c(42, {0x00, 0x00}), c(51), c(4, {1}), c(27),
          c(41), c(57, {1}), c(2, {0}), c(58, {1}), c(25)},
         k_brant_deletes});
const Calls k_pifoc_off = {c(5, {0x00, 0x00}), c(42, {0x00, 0x00}), c(4, {0}), c(58, {0}),
                           c(57, {0})};

TEST_F(BrantPifoc, PowersOnToTheWorkingLevelAndOffToRestKeepingTheInfoFile) {
  MsgCapture msgs;
  const std::int64_t start = now_ms();
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  // Levels are sent with the high byte first: 0x80 0x00 is 32768, the ramp's offset. The light is
  // again the last call, after the PIFOC has been sent to its working level.
  EXPECT_EQ(board->calls(), cat({k_pifoc_on_head, {c(42, {0x80, 0x00}), c(5, {0x04, 0x00})}}));
  // The rest level settles (131 ms), then the drive's second to power up.
  EXPECT_EQ(now_ms() - start, 1131);
  EXPECT_EQ(sys->pifocMode, 1);
  EXPECT_EQ(sys->pifocCompOn, 0);
  EXPECT_EQ(board->state().pztType, 1);
  EXPECT_EQ(pifoc.curLevel, 32768);
  EXPECT_NE(msgs.text().find(stamp("Instrument on")), std::string::npos) << msgs.text();

  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR) << msgs.text();
  const Calls all = board->calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()), k_pifoc_off);
  EXPECT_TRUE(std::filesystem::exists(info_file()));
  EXPECT_EQ(from(msgs.text(), "Instrument off"), stamp("Instrument off"));
}

TEST_F(BrantPifoc, TheCookRunsBeforeTheWorkingLevel) {
  pifoc_cook_enabled = 1;
  MsgCapture msgs;
  const std::int64_t start = now_ms();
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  const std::int64_t plain = now_ms() - start;
  // The cook goes high, low and back to the middle: 0xC350 is 50000, 0x2710 is 10000 and 0x8000 is
  // 32768. The second 0x8000 is the ordinary move to the working level, sent even though the PIFOC
  // is already there.
  EXPECT_EQ(board->calls(), cat({k_pifoc_on_head,
                                 {c(42, {0xC3, 0x50}), c(42, {0x27, 0x10}), c(42, {0x80, 0x00}),
                                  c(42, {0x80, 0x00}), c(5, {0x04, 0x00})}}));
  // The cook's twelve seconds on top of the plain road's wait.
  EXPECT_GE(plain, 1131 + 12000);
  EXPECT_LT(plain, 1131 + 13000);
}

TEST_F(BrantPifoc, WithoutThePifocRecordNothingIsSent) {
  sys->pifoc = nullptr;
  MsgCapture msgs;
  EXPECT_EQ(brant_inst_on(sys), ERR_WRONG_SYSTEM_TYPE);
  EXPECT_EQ(msgs.text(), "No pifoc info\nbrant_inst_on failed: ERR_WRONG_SYSTEM_TYPE\n");
  EXPECT_EQ(board->calls(), Calls{});
}

TEST_F(BrantPifoc, AStaticPifocIsOnlyPoweredOff) {
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  // Set after the power-on so that only the power-off is affected. It leaves out the move to rest,
  // `c(42, {0x00, 0x00})`, and keeps the rest of the sequence.
  pifoc.staticMode = 1;
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR) << msgs.text();
  const Calls all = board->calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()),
            (Calls{c(5, {0x00, 0x00}), c(4, {0}), c(58, {0}), c(57, {0})}));
}

TEST_F(BrantPifoc, AStackFaultIsRearmedThroughRestAndBackToTheLevel) {
  ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  sys->pifocMode = 1;
  pifoc.curLevel = 30000;
  set([](JwBoardState* s) { s->pztChk = 2; });
  MsgCapture msgs;
  EXPECT_EQ(brant_ps_test(sys, true), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Error: PZT stack fault\n");
  // The drive is powered again only after the PIFOC has been sent to 0, and the old level is
  // restored before the supplies are checked: 30000 is 0x7530. Re-arming at full level would apply
  // the power with the PIFOC still deflected.
  EXPECT_EQ(board->calls(),
            (Calls{c(27), c(42, {0x00, 0x00}), c(4, {1}), c(42, {0x75, 0x30}), c(41)}));
}

TEST_F(BrantPifoc, WithCompensationAQuietPifocHasItsLeakageMeasuredBeforeItGoesToRest) {
  set([](JwBoardState* s) {
    s->expansionBd = 1;
    s->adcReadings = {static_cast<std::uint32_t>(-100000)};
  });
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(sys->pifocCompOn, 1);
  sys->instrOn = 1;  // as the dispatch leaves it after a complete power-on
  // 61 seconds is just over the minute the PIFOC must have been still; the next test waits 59 and
  // expects no measurement.
  u_sleep(61000);    // more than a minute since the last PIFOC level
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR) << msgs.text();
  const Calls all = board->calls();
  Calls off(all.begin() + static_cast<long>(before), all.end());
  ASSERT_GE(off.size(), 2u);
  EXPECT_EQ(off.front(), c(5, {0x00, 0x00}));
  // Between the light and the rest, nothing but the converter's set-up and readings.
  ASSERT_GE(off.size(), 6u);
  EXPECT_EQ(off[1].code, 47);
  // Covers everything between the light frame at the front and the last four calls. Code 48 must
  // appear at least ten times with argument 1, so the leakage comes from several readings and not
  // from one.
  EXPECT_TRUE(std::all_of(off.begin() + 1, off.end() - 4,
                          [](const JwCall& k) { return k.code == 47 || k.code == 48; }));
  EXPECT_GE(std::count(off.begin(), off.end(), c(48, {1})), 10);
  EXPECT_EQ(Calls(off.end() - 4, off.end()),
            (Calls{c(42, {0x00, 0x00}), c(4, {0}), c(58, {0}), c(57, {0})}));
  // The simulator held the value as an unsigned 32-bit number, so getting -100000 back shows that
  // the reading is treated as signed.
  EXPECT_EQ(pifoc.leakage, -100000);
}

TEST_F(BrantPifoc, WithCompensationAPifocMovedWithinTheMinuteIsNotMeasured) {
  set([](JwBoardState* s) { s->expansionBd = 1; });
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  sys->instrOn = 1;
  u_sleep(59000);
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR) << msgs.text();
  const Calls all = board->calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()), k_pifoc_off);
}

TEST_F(BrantPifoc, WithTheSecondLightInUseNoLightFrameIsSent) {
  sys->curLight = 1;
  MsgCapture msgs;
  ASSERT_EQ(brant_inst_on(sys), NO_ERROR) << msgs.text();
  Calls expected = cat({k_pifoc_on_head, {c(42, {0x80, 0x00})}});
  // Index 9 follows one error read, six identity reads, the version and the PIFOC type. A call
  // added earlier in `k_pifoc_on_head` would shift it, and this line would then remove the wrong
  // one.
  expected.erase(expected.begin() + 9);  // the dark light before the PIFOC's rest
  EXPECT_EQ(board->calls(), expected);
  const std::size_t before = board->calls().size();
  ASSERT_EQ(brant_inst_off(sys), NO_ERROR) << msgs.text();
  const Calls all = board->calls();
  // Drops the first call of the expected power-off, which is the light frame; the PIFOC still goes
  // to rest before its power is removed.
  EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()),
            Calls(k_pifoc_off.begin() + 1, k_pifoc_off.end()));
}

}  // namespace
