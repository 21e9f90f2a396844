/*
 * Drives the power-on, power-off, supply check, materials, laser and fault check calls against
 * simulated instrument boards, and compares the requests the board received, the printed messages
 * and the fields of the shared record. The fixtures build on one another: JwPower gives a JW board
 * and a ramps folder, VantPower adds the VANT record and a configuration folder, VantPowerOn adds
 * a PIFOC with its ramp, and TarnPower stands apart on a register board. A test prepares the
 * simulated state, makes one call or a few, then checks order and text exactly. Virtual time lets
 * time stamps be rebuilt after the call. State that lives for the whole process, such as the VANT
 * "was on" flag and the looked-up paths, is reset around the tests, because a leftover would
 * change what the next power-on does.
 */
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
#include "calibration/vant.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/power_hesk_vant_tarn_testing.h"
#include "instrument/board/tarn_board_fixture.h"
#include "instrument/board/temp_controller.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/pifoc_testing.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramps_testing.h"
#include "platform/plat_clock.h"
#include "platform/plat_portio.h"
#include "sim/serial/jw_board.h"
#include "sim/serial/temp_controller.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// The calendar text of a time in seconds as the C library writes it (the tests run in UTC).
std::string calendar(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // asctime_r writes 26 bytes for a four-digit year, the newline and the terminator included. The
  // text returned therefore ends in a newline, and lines built from it add none of their own.
  char text[32];
  asctime_r(&tm, text);
  return text;
}

// The time-stamp line of now; the virtual clock stands still between the print and the check.
std::string stamp(const char* what) {
  const std::int64_t now = u_time_now(nullptr);
  return std::string(what) + " at " + std::to_string(now) + " " + calendar(now);
}

// The size is compared first because the subtraction is unsigned and would wrap for a tail longer
// than the text. An empty tail matches any text, so a case that expects no line needs a further
// check.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- JW boards: HESK and VANT -------------------------------------------------------------------

using P = JwPersonality;
using Calls = std::vector<JwCall>;

// The code is narrowed to the one byte of a request; without args the request carries no data
// bytes, as in c(20).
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
  // The slot number is the one data byte: slot_queries(36, 2) gives 36 with 0, then 36 with 1.
  Calls out;
  for (int i = 0; i < count; ++i) out.push_back(c(code, {static_cast<std::uint8_t>(i)}));
  return out;
}

// Members are destroyed in reverse order of declaration, so in JwPower this reset runs after the
// ramps variable has been restored and its folder object is gone. No later test then starts from
// paths looked up in this one.
struct ForgetPathsAtEnd {
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

// A JW board whose identity the record shares, a ramps folder of the test's own, and the link
// closed as before a power-on; in virtual time.
struct JwPower : JwBoardFixture {
  ScopedVirtualTime virtual_time;
  ForgetPathsAtEnd forget_paths;
  TempDir ramps;
  // The variable takes its value from ramps, so the folder must be declared before it.
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  MsgCapture msgs;

  void SetUp() override {
    // The environment variables of the fixture are already set here, since members are constructed
    // before SetUp; lookups after this reset see the test's folders.
    u_paths_reset_for_test();
    JwBoardFixture::SetUp();
  }

  // Replaces the board and writes the same identity into board and record, so that the identity
  // queries of a power-on find no difference. The link is left closed: the power-on has to open it
  // itself. A failed ASSERT in here ends this helper but not the test that called it.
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
    // The record names the simulated board's own path, which is what the power-on opens.
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  }
  // Takes a plain function pointer, so a lambda passed here can't capture; values such as the
  // faulty reading are written out inside it. The rest of the state is kept, because the whole
  // state is read, changed and put back.
  void set(void (*change)(JwBoardState*)) {
    JwBoardState s = board->state();
    change(&s);
    board->set_state(s);
  }
  // A ramp data file in the ramps folder.
  void write_ramp(const std::string& name, const rr_ramp_hdr_t& h) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(h.nPoints));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The values rise by 50 a point: 200 points run from 20000 to 29950. They fit 16 bits up to
      // index 910 (65500); a longer ramp would wrap.
      samples[i] = static_cast<std::uint16_t>(20000 + 50 * i);
    }
    ASSERT_EQ(rr_write_ramp_file((ramps / name).c_str(), &h, samples.data()), NO_ERROR);
  }
  // The samples go before the array that holds their pointers. Pointer and count are then cleared
  // before the base fixture tears the record down, so that it meets no ramp that is already freed.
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
  // Equal to the serial number that make() gives board and record, which ties this ramp to that
  // system.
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
  // The message callback is a plain function without a context argument, so what it needs is
  // static. Two of these objects alive at once would overwrite each other's board, line and count.
  static inline const JwBoard* board = nullptr;
  static inline const char* line = nullptr;
  static inline long calls = -1;
  static inline msg_callback_t previous = nullptr;
  CallsAtLine(const JwBoard* b, const char* l) {
    board = b;
    line = l;
    // Stays at -1 when the line is never printed, which no request count can equal.
    calls = -1;
    // The callback in place must be saved before it is replaced, since note() forwards to it and
    // the destructor puts it back.
    previous = msg_callback;
    msg_callback = note;
  }
  ~CallsAtLine() { msg_callback = previous; }

  static int note(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    // The format is compared, not the finished text, so a watched line has to be given exactly as
    // the caller's format string. If it is printed more than once, the last count stays.
    if (std::strcmp(format, line) == 0) calls = static_cast<long>(board->calls().size());
    std::va_list args;
    va_start(args, format);
    char text[1024];
    // The arguments can't be handed on to another variadic function, so the line is formatted here
    // and forwarded through "%s". That also keeps a percent sign in the finished text from being
    // read as a format. Text beyond 1023 characters is cut.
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
  // These three fields start at values other than the ones expected below, so the checks show that
  // the power-on wrote them.
  sys->pifocMode = 1;
  sys->largeApActive = 1;
  sys->llc[0].mode = 1;
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR) << msgs.text();
  // The whole request list is compared: after the opening come the position lock with 3, the
  // shutter on, the supply status and one query for each of the 12 ramp slots. A request added,
  // dropped or moved fails here.
  EXPECT_EQ(board->calls(),
            cat({k_hesk_opening, {c(31, {3}), c(2, {1}), c(38)}, slot_queries(36, 12)}));
  EXPECT_EQ(board->state().shutterState, 1);
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_EQ(sys->largeApActive, 0);
  EXPECT_EQ(sys->llc[0].mode, 0);
  EXPECT_EQ(sys->nRamps, 1);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  // Only the end is compared, because ramp loading and the opening may print before the time
  // stamp.
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

// The ramps folder is empty here, so rr_get_ramp_info answers ERR_NO_RAMP_INFO. hesk_on_steps
// turns that one answer into success, while the line about it is still printed.
TEST_F(HeskPower, PowerOnWithoutRampsIsStillOn) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  EXPECT_NE(msgs.text().find("rr_get_ramp_info: ERR_NO_RAMP_INFO\n"), std::string::npos);
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

TEST_F(HeskPower, PowerOffPrintsBeforeTheShutterGoesOffThenClosesTheLink) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  // The board's list goes on growing across calls, so the requests of the power-off are those from
  // this index on.
  const std::size_t before = board->calls().size();
  msgs.clear();
  {
    // The line must be out before the board hears of the shutter.
    CallsAtLine watch(board.get(), "Disabling shutter gate\n");
    ASSERT_EQ(hesk_inst_off(sys), NO_ERROR);
    // A count equal to the one before the call means that the board had received nothing new when
    // the line was printed.
    EXPECT_EQ(CallsAtLine::calls, static_cast<long>(before));
  }
  const Calls calls = board->calls();
  // The shutter request is the sole one; closing the link sends the board nothing.
  EXPECT_EQ(Calls(calls.begin() + static_cast<long>(before), calls.end()), Calls{c(2, {0})});
  EXPECT_EQ(board->state().shutterState, 0);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

TEST_F(HeskPower, PowerOffPrintsItsLines) {
  make(P::HESK, SYS_HESK);
  ASSERT_EQ(hesk_inst_on(sys), NO_ERROR);
  msgs.clear();
  ASSERT_EQ(hesk_inst_off(sys), NO_ERROR);
  // The full text is compared here, so an additional line during power-off fails the test.
  EXPECT_EQ(msgs.text(), "Disabling shutter gate\n" + stamp("Instrument off"));
}

TEST_F(HeskPower, ASupplyFaultFailsThePowerOnAndClosesTheLink) {
  make(P::HESK, SYS_HESK);
  set([](JwBoardState* s) {
    // Status 1 belongs to the +12V row of the HESK table, and 190 lies below its window of 197 to
    // 210. The status alone makes the check fail; the reading is merely printed.
    s->powerChk = 1;
    s->adcP12 = 190;
  });
  const err_code_t err = hesk_inst_on(sys);
  EXPECT_NE(err, NO_ERROR);
  EXPECT_TRUE(
      ends_with(msgs.text(), std::string("+12V PS test value 190 out of range [197,210]\n") +
                                 "hesk_inst_on: " + err_name(err) + "\n"))
      << msgs.text();
  // A failed HESK power-on closes the link again, unlike a failed VANT power-on, which leaves it
  // open.
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
}

// The supply named by each fault code, with the board's window and the reading beside it.
struct SupplyCase {
  P board;
  std::uint8_t code;
  // Empty for a code that is in no row of the board's table; the check then fails without a supply
  // line.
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
  // The same code can mean different supplies: 3 is +15V on HESK but +12V on VANT, and 5 is -15V
  // on HESK but +15V on VANT. The windows differ too, as +15V is 215 to 231 on HESK and 212 to 228
  // on VANT.
  for (const SupplyCase& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.board)) + " code " + std::to_string(k.code));
    open(k.board);
    JwBoardState s = board->state();
    s.powerChk = k.code;
    // The three readings differ from one another, so the number in the printed line shows which
    // supply was read.
    s.adcP12 = 12;
    s.adcP15 = 15;
    s.adcN15 = 30;
    board->set_state(s);
    msgs.clear();
    // The expected code comes from the same translation that ps_test uses, so this checks that the
    // board's error is handed on and that the later reading of the supply does not replace it.
    const err_code_t expected = jw_board_error(k.code, static_cast<int>(k.board), 0);
    const err_code_t err = k.board == P::HESK ? hesk_ps_test(sys) : vant_ps_test(sys);
    EXPECT_EQ(err, expected);
    EXPECT_NE(err, NO_ERROR);
    EXPECT_TRUE(ends_with(msgs.text(), k.line)) << msgs.text();
    // ends_with() accepts any text for an empty line, so the absence of a supply line is checked
    // on its own.
    if (k.line.empty()) {
      EXPECT_EQ(msgs.text().find("PS test value"), std::string::npos);
    }
  }
  // A sound board passes; another board is not a VANT board.
  open(P::HESK);
  msgs.clear();
  // The sound board prints nothing, and the refusal of the VANT check comes before it asks the
  // board anything; the text below therefore holds the refusal alone.
  EXPECT_EQ(hesk_ps_test(sys), NO_ERROR);
  EXPECT_EQ(vant_ps_test(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.text(), "vant_inst_on: Not an VANT instrument board\n");
}

// ---- VANT ------------------------------------------------------------------------------------

const std::string kMaterials =
    "## Quorvent VANT Materials File - Format 1\n"
    "\"Aluminum\"              023.000000  085.000000  00.035766  00.000000  00.000000  "
    "00.000000  00.000000  # 606\n";

// A VANT system with its VANT record, a configuration folder holding the materials file, one
// magnification of 1.0 and a light range of 0..3685; the process has had no VANT on yet.
struct VantPower : JwPower {
  TempDir config;
  ScopedEnv config_dir{"QS_CONFIG_DIR", config.path().string()};

  void SetUp() override {
    JwPower::SetUp();
    // The flag lasts for the whole process, so without this an earlier test's power-on would turn
    // the first one here into a reset.
    vant_reset_was_on_for_tests();
    ASSERT_EQ(vant_build_matls_format(), NO_ERROR);
    config.write("VantMaterials.txt", kMaterials);
    ASSERT_EQ(vant_alloc_info(sys), NO_ERROR);
    sys->magCount = 1;
    sys->nomMag[0] = 1.0;
    sys->modeSize[0] = {640, 480};
    sys->llc[0].rangeMin = 0;
    // 3685 is 0x0E65, the two bytes 0E 65 seen in the light requests. The value sent is 3685 minus
    // the level: level 0 sends 3685 for full light, level 3685 sends 0 for none.
    sys->llc[0].rangeMax = 3685;
  }
  void TearDown() override {
    // An EXPECT, so that a failing close still lets the releases below run.
    EXPECT_EQ(temp_comm_close(&sys->tempSensorHandle), NO_ERROR);
    sys_free_text(&sys->tempSensorPort);
    // Tests that powered the instrument off arrive here with the record already released and the
    // pointer null.
    vant_free_info(sys);
    vant_reset_was_on_for_tests();
    JwPower::TearDown();
  }
  // Reads the pointer anew at each use, because some tests release the record and allocate
  // another. It is null in between.
  vant_info_t* vi() const { return sys->vantInfo; }
};

struct MaterialsCase {
  const char* name;
  std::string file;  // "" leaves no name; "@" stands for the configuration folder
  err_code_t expected;
  std::string tail;      // the end of what is printed
  std::string resolved;  // materialsFile afterwards ("@" as above), on success
};

TEST_F(VantPower, MaterialsAreLookedUpUnlessTheNameStartsWithASeparator) {
  TempDir elsewhere;
  elsewhere.write("Mine.txt", kMaterials);
  const std::string other = (elsewhere / "Mine.txt").string();
  const std::string missing = (elsewhere / "Missing.txt").string();
  const MaterialsCase cases[] = {
      {"bare name found in the configuration folder", "VantMaterials.txt", NO_ERROR, "",
       "@/VantMaterials.txt"},
      {"absolute name read as it is", other, NO_ERROR, "", other},
      {"bare name nowhere", "Nowhere.txt", ERR_VANT_CANT_READ_MATLS_FILE,
       "Cannot access VANT materials file \"Nowhere.txt\"\nERR_CANT_READ_FILE\n", ""},
      {"absolute name that cannot be read", missing, ERR_VANT_CANT_READ_MATLS_FILE,
       "Error reading VANT materials file \"" + missing + "\"\nERR_CANT_OPEN_FILE\n", ""},
      {"no name", "", ERR_INVALID_PARAM, "VANT materials file name is NULL\n", ""},
  };
  auto at = [this](std::string text) {
    // Only a leading "@" is replaced, so "@/VantMaterials.txt" becomes the configuration folder
    // followed by that name, and other paths pass unchanged.
    if (text.starts_with("@")) text.replace(0, 1, config.path().string());
    return text;
  };
  // The cases share one record and their order matters. "Nowhere.txt" comes right after a good
  // load, so it is the case which shows that a failed load drops the list already held.
  for (const MaterialsCase& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.file.empty()) {
      sys_free_text(&vi()->materialsFile);
    } else {
      ASSERT_EQ(sys_set_text(&vi()->materialsFile, k.file.c_str()), NO_ERROR);
    }
    // A value the magnification check replaces: with the magnification of 1.0 it becomes 1, so
    // finding 1 later proves that the check ran after the file was read.
    vi()->magIndex[0] = -1;
    msgs.clear();
    EXPECT_EQ(vant_load_materials(sys), k.expected);
    EXPECT_TRUE(ends_with(msgs.text(), k.tail)) << msgs.text();
    if (k.expected == NO_ERROR) {
      // A bare name is replaced in the record by the full path that was found, so a later load
      // reads that path without a new search.
      EXPECT_STREQ(vi()->materialsFile, at(k.resolved).c_str());
      ASSERT_NE(vi()->magTable->materials, nullptr);
      EXPECT_STREQ(vi()->magTable->materials[0].name, "Aluminum");
      EXPECT_EQ(vi()->magIndex[0], 1);  // the magnification check ran
    } else {
      // The previous list went, whatever became of the new one.
      EXPECT_EQ(vi()->magTable->materials, nullptr);
    }
  }
  vant_free_info(sys);
  // A missing record and a missing system give different errors, and the record is tested before
  // its file name is looked at.
  EXPECT_EQ(vant_load_materials(sys), ERR_VANT_NO_VANT_INFO);
  EXPECT_EQ(vant_load_materials(nullptr), ERR_SYS_INFO_NOT_AVAIL);
}

struct LaserCase {
  const char* name;
  std::uint8_t locked;
  std::uint8_t measErr;
  err_code_t expected;
  std::string message;
  // Request 5 asks for the lock and 6 for the measurement error. The second is sent only when the
  // laser is locked, so the unlocked case has just the first.
  Calls calls;
};

TEST_F(VantPower, KvtLaserCheckClearsTheMagnificationFlagsWhateverItFinds) {
  const LaserCase cases[] = {
      {"locked and clear", 1, 0, NO_ERROR, "", {c(5), c(6)}},
      {"not locked", 0, 0, ERR_KVT_LASER_UNSTABLE, "KVT laser unstable\n", {c(5)}},
      {"beam interrupted",
       1,
       3,
       ERR_KVT_BEAM_INTERRUPTED,
       "KVT laser beam interrupted\n",
       {c(5), c(6)}},
  };
  for (const LaserCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A board opened afresh for each case starts with an empty request list, so the list can be
    // compared whole.
    open(P::VANT);
    JwBoardState s = board->state();
    s.kvtLocked = k.locked;
    s.kvtMeasErr = k.measErr;
    board->set_state(s);
    // The flags are set beforehand, as they would otherwise be zero whether or not the check
    // cleared them.
    std::memset(vi()->magFlag, 1, sizeof vi()->magFlag);
    msgs.clear();
    EXPECT_EQ(vant_check_kvt_laser(sys), k.expected);
    EXPECT_EQ(msgs.text(), k.message);
    EXPECT_EQ(board->calls(), k.calls);
    for (std::uint8_t flag : vi()->magFlag) EXPECT_EQ(flag, 0);
  }
  // A board that cannot be asked: the flags are cleared all the same.
  close();
  std::memset(vi()->magFlag, 1, sizeof vi()->magFlag);
  // Which error a closed link gives is left open here; what counts is that the flags are cleared
  // after a failed read too.
  EXPECT_NE(vant_check_kvt_laser(sys), NO_ERROR);
  for (std::uint8_t flag : vi()->magFlag) EXPECT_EQ(flag, 0);
}

TEST_F(VantPower, PowerOnRefusesAMissingRecordAndOtherBoards) {
  sys->instrBdType = BD_HESK;
  EXPECT_EQ(vant_inst_on(sys), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(msgs.take(),
            "vant_inst_on: Not an VANT instrument board\n"
            "vant_inst_on failed: ERR_WRONG_INSTR_BOARD\n");
  // The board type is still HESK at this point. The answer changes to the missing record because
  // vant_on_steps tests the record before the board.
  vant_free_info(sys);
  EXPECT_EQ(vant_inst_on(sys), ERR_VANT_NO_VANT_INFO);
  EXPECT_EQ(msgs.take(),
            "vant_inst_on: vantInfo is NULL\nvant_inst_on failed: ERR_VANT_NO_VANT_INFO\n");
}

TEST_F(VantPower, PowerOffReappliesTheLightClosesBothPortsAndReleasesTheRecord) {
  open(P::VANT);
  TempController controller;
  // The port is opened directly, without a power-on, so the board's request list below holds
  // nothing but what the power-off sends.
  ASSERT_EQ(temp_comm_open(&sys->tempSensorHandle, controller.path().c_str()), NO_ERROR);
  sys->llc[0].level = 0;  // full light
  msgs.clear();
  ASSERT_EQ(vant_inst_off(sys), NO_ERROR);
  // With 0 as its last argument, ac_set_llc_percent sends the level the record already holds, in
  // spite of the 0 percent: level 0 gives 3685, bytes 0E 65. The power-on passes 1 there, and 0
  // percent then sends 00 00.
  EXPECT_EQ(board->calls(), Calls{c(3, {0x0E, 0x65})});
  EXPECT_EQ(sys->tempSensorHandle, SIO_CLOSED);
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sys->vantInfo, nullptr);
  const std::int64_t now = u_time_now(nullptr);
  EXPECT_EQ(msgs.text(), "VANT Instrument off at " + std::to_string(now) + " " + calendar(now));
  EXPECT_EQ(controller.violations(), std::vector<std::string>{});
}

TEST_F(VantPower, PowerOffOnAnotherBoardDoesNothing) {
  open(P::HESK);
  // Another board is no error for the VANT power-off: it returns early with record and link
  // untouched. The Tarn power-off refuses in the same place.
  EXPECT_EQ(vant_inst_off(sys), NO_ERROR);
  EXPECT_EQ(board->calls(), Calls{});
  EXPECT_NE(sys->vantInfo, nullptr);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(msgs.text(), "");
}

// A bipolar SWLI ramp for PIFOC 7 whose scan crosses its offset at mid range.
rr_ramp_hdr_t swli_b_header() { return rr_test_swli_header(400, 50, 350, 32768, 300); }

// The VANT system above on a VANT board, with PIFOC 7 (cook off) and its 'b' ramp.
struct VantPowerOn : VantPower {
  pifoc_info_t pifoc{};

  void SetUp() override {
    VantPower::SetUp();
    // The PIFOC state is reset before and after each test, as it outlives the fixture; a level
    // remembered from another test could change the requests seen here.
    brant_pifoc_reset_for_tests();
    pifoc_cook_enabled = 0;
    make(P::VANT, SYS_VANT);
    pifoc.id = 7;
    pifoc.beta = PIFOC_BETA_DEFAULT;
    pifoc.gain = PIFOC_GAIN_DEFAULT;
    sys->pifoc = &pifoc;
    write_ramp("d20s81c25.b7", swli_b_header());
  }
  void TearDown() override {
    // The PIFOC record is a member of this fixture and not owned by the system, so the pointer is
    // taken away before the base fixtures release what the system holds.
    sys->pifoc = nullptr;
    brant_pifoc_reset_for_tests();
    VantPower::TearDown();
  }
  std::string log_path() const { return (config / "VantLog.txt").string(); }
  std::int16_t region_at(int x, int y) const {
    const wn_window_t at = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1};
    return *wn_pixel_ptr(&vi()->regionImage, &at);
  }
  std::uint8_t mask_at(int x, int y) const {
    const wn_window_t at = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1};
    // The mask is reached through the bottom-up accessor and the image through the plain one, so
    // that the same x and y name the same camera pixel in both, with y 0 as the first row.
    return *wn_pixel_ptr_bottom_up(&vi()->regionMask, &at);
  }
};

// The opening of a VANT power-on: power-up error, identity, software version.
const Calls k_vant_opening = {c(23), c(15), c(11), c(13), c(19), c(9), c(17), c(27)};

TEST_F(VantPowerOn, FirstPowerOnRunsItsStepsInOrderAndLogsTheLine) {
  sys->cameraSplit[0] = 0;
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  // The order is the point of this list. The light is dark and the PIFOC at 0 before the supplies
  // are tested, and full light comes after the PIFOC has its working level, 80 00 or 32768, the
  // value given to swli_b_header(). The KVT reset is last, since regions and materials send the
  // board nothing.
  EXPECT_EQ(board->calls(), cat({k_vant_opening,
                                 {c(3, {0x00, 0x00}),   // light 0 percent: the complement of 3685
                                  c(37, {0x00, 0x00}),  // PIFOC level 0
                                  c(36)},               // supplies
                                 slot_queries(33, 12),
                                 {c(37, {0x80, 0x00}),  // the working level of the 'b' ramp
                                  c(3, {0x0E, 0x65}),   // light 100 percent
                                  c(39)}}));            // KVT reset
  EXPECT_EQ(sys->pifocMode, 1);
  EXPECT_EQ(sys->pifocCompOn, 0);
  EXPECT_EQ(sys->llc[0].prevLevel, sys->llc[0].level);
  // No split: one region over the whole image.
  EXPECT_EQ(vi()->regionCount, 1);
  EXPECT_EQ(vi()->regionImage.window.width, 640);
  EXPECT_EQ(vi()->regionImage.window.height, 480);
  for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {0, 479}, {320, 240}}) {
    EXPECT_EQ(mask_at(x, y), 1);
    EXPECT_EQ(region_at(x, y), 0);
  }
  EXPECT_EQ(vi()->magIndex[0], 1);
  const std::string line = "VANT Instrument on " + calendar(u_time_now(nullptr));
  EXPECT_TRUE(ends_with(msgs.text(), line + "VANT Log File: " + log_path() + "\n")) << msgs.text();
  // The log gets the power-on line alone, behind "# "; the line that names the log file goes to
  // the messages only.
  EXPECT_EQ(read_file_bytes(log_path()), "# " + line);
  // The bare log name has been joined to the configuration folder and stored in the record, so the
  // next power-on finds an absolute name and does not join it again.
  EXPECT_STREQ(vi()->logFile, log_path().c_str());
}

TEST_F(VantPowerOn, ASecondPowerOnIsAResetThatChecksTheLaserFirst) {
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  const std::size_t first = board->calls().size();
  msgs.clear();
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  const Calls calls = board->calls();
  // Guarantees that the last three requests all belong to the second power-on, and that stepping
  // back three from the end stays inside the list.
  ASSERT_GE(calls.size(), first + 3);
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{c(5), c(6), c(39)}));
  const std::string line = "VANT Instrument reset " + calendar(u_time_now(nullptr));
  EXPECT_NE(msgs.text().find(line + "VANT Log File: "), std::string::npos) << msgs.text();
  EXPECT_TRUE(ends_with(read_file_bytes(log_path()), "# " + line));
}

// The flag that makes a power-on a reset belongs to the process and not to the record, so neither
// the power-off nor a newly allocated record clears it.
TEST_F(VantPowerOn, OnOffOnAfterTheRecordIsReadAgainIsAReset) {
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  ASSERT_EQ(vant_inst_off(sys), NO_ERROR);
  EXPECT_EQ(sys->vantInfo, nullptr);
  ASSERT_EQ(vant_alloc_info(sys), NO_ERROR);  // the calibration read again
  msgs.clear();
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_NE(msgs.text().find("VANT Instrument reset "), std::string::npos);
}

TEST_F(VantPowerOn, AnXSplitMakesTwoRegionsBelowTheirFirstRow) {
  sys->cameraSplit[0] = 1;
  // The split has to be at half the width, 640 / 2 = 320. The sides are columns 0 to 319 and 320
  // to 639; each then starts one row lower with one row less, rows 1 to 479. Row 0 keeps the fill
  // values, -32768 in the image and 0 in the mask.
  sys->cameraSplit[1] = 320;
  sys->cameraSplit[2] = 0;
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(vi()->regionCount, 2);
  EXPECT_EQ(region_at(10, 0), -32768);
  EXPECT_EQ(mask_at(10, 0), 0);
  EXPECT_EQ(region_at(10, 1), 0);
  EXPECT_EQ(mask_at(10, 1), 1);
  // Columns 319 and 320 are the last of region 0 and the first of region 1, so a border that is
  // off by one shows here.
  EXPECT_EQ(region_at(319, 479), 0);
  EXPECT_EQ(region_at(320, 479), 1);
  EXPECT_EQ(region_at(639, 1), 1);
  EXPECT_EQ(mask_at(639, 1), 1);
  EXPECT_EQ(region_at(639, 0), -32768);
}

// Power-ons that stop part way, with what they print.
struct VantFailCase {
  const char* name;
  // A plain function pointer that is handed the fixture, since the entries are lambdas without
  // captures.
  void (*arrange)(VantPowerOn& t);
  err_code_t expected;
  std::string tail;  // the end of what is printed
};

TEST_F(VantPowerOn, FailuresPrintTheirLineAndKeepTheLink) {
  const VantFailCase cases[] = {
      {"split off the middle",
       [](VantPowerOn& t) {
         t.sys->cameraSplit[0] = 1;
         t.sys->cameraSplit[1] = 300;
       },
       ERR_INVALID_PARAM, "Camera split loc must be 320 instead of 300\n"},
      {"unknown split", [](VantPowerOn& t) { t.sys->cameraSplit[0] = 2; }, ERR_PARAM_OUT_OF_RANGE,
       "Invalid camera split type = 2\n"},
      {"camera selection", [](VantPowerOn& t) { t.sys->maxCameraSel = 1; }, ERR_INVALID_PARAM,
       "Invalid maxCameraSel = 1\n"},
      {"materials missing",
       [](VantPowerOn& t) {
         ASSERT_EQ(sys_set_text(&t.vi()->materialsFile, "Gone.txt"), NO_ERROR);
       },
       ERR_VANT_CANT_READ_MATLS_FILE,
       "Cannot access VANT materials file \"Gone.txt\"\nERR_CANT_READ_FILE\n"},
      {"supply fault",
       [](VantPowerOn& t) {
         t.set([](JwBoardState* s) {
           // Status 4 is the +15V row of the VANT table, and 200 is below its window of 212 to
           // 228. This case stops before the regions and materials are reached.
           s->powerChk = 4;
           s->adcP15 = 200;
         });
       },
       jw_board_error(4, BD_VANT, 0), "+15V PS test value 200 out of range [212,228]\n"},
  };
  for (const VantFailCase& k : cases) {
    SCOPED_TRACE(k.name);
    // One fixture serves all the cases, so whatever an earlier one changed is put back first: a
    // new board clears a supply fault, and split, camera selection and materials name are set
    // again. A new case that changes another field needs its own line here.
    make(P::VANT, SYS_VANT);
    sys->cameraSplit[0] = 0;
    sys->maxCameraSel = 0;
    ASSERT_EQ(sys_set_text(&vi()->materialsFile, "VantMaterials.txt"), NO_ERROR);
    k.arrange(*this);
    msgs.clear();
    EXPECT_EQ(vant_inst_on(sys), k.expected);
    EXPECT_TRUE(
        ends_with(msgs.text(), k.tail + "vant_inst_on failed: " + err_name(k.expected) + "\n"))
        << msgs.text();
    // A failed VANT power-on leaves the link open; the next case's make() closes it.
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  }
}

TEST_F(VantPowerOn, WithoutAPifocRecordThePowerOnStopsAtTheLevelWrite) {
  sys->pifoc = nullptr;
  EXPECT_EQ(vant_inst_on(sys), ERR_INVALID_PARAM);
  // The light has already been set to 0 percent when the level write fails for want of a record.
  // The list ends there, so the level was not sent and the supplies were not asked.
  EXPECT_EQ(board->calls(), cat({k_vant_opening, {c(3, {0x00, 0x00})}}));
  EXPECT_TRUE(ends_with(msgs.text(), "vant_inst_on failed: ERR_INVALID_PARAM\n"));
}

TEST_F(VantPowerOn, TheTemperatureControllerIsConfiguredAfterTheKvtReset) {
  TempController controller;
  // A type other than 0 is what makes the power-on open and configure the port; with 0 it only
  // closes it.
  sys->tempSensorType = TEMP_SENSOR_EURO2216E;
  ASSERT_EQ(sys_set_text(&sys->tempSensorPort, controller.path().c_str()), NO_ERROR);
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_EQ(controller.requests(),
            (std::vector<TempRequest>{
                {1, "IM", "0002."}, {1, "QD", "0002."}, {1, "Q1", "0000."}, {1, "IM", "0000."}}));
  EXPECT_NE(sys->tempSensorHandle, SIO_CLOSED);
  EXPECT_EQ(controller.settings().data_bits, 7);
  // A power-on again closes the port before it opens it afresh.
  const sio_port_t first = sys->tempSensorHandle;
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_NE(sys->tempSensorHandle, SIO_CLOSED);
  // The new handle differs from the old one, which shows that the port was really opened again and
  // not kept.
  EXPECT_NE(sys->tempSensorHandle, first);
  // Four requests for each of the two power-ons.
  EXPECT_EQ(controller.requests().size(), 8u);
  EXPECT_EQ(controller.violations(), std::vector<std::string>{});
}

TEST_F(VantPowerOn, ATemperatureControllerThatRefusesFailsThePowerOn) {
  TempController controller;
  // QD is the second of the four configuration requests, so the controller has already answered
  // one when it refuses.
  controller.add_fault(TempFault::Nak, 1, "QD");
  sys->tempSensorType = TEMP_SENSOR_EURO2216E;
  ASSERT_EQ(sys_set_text(&sys->tempSensorPort, controller.path().c_str()), NO_ERROR);
  EXPECT_EQ(vant_inst_on(sys), ERR_TEMP_SENSOR_INIT);
  // The controller's own error appears in the message only; the caller gets ERR_TEMP_SENSOR_INIT
  // in its place.
  EXPECT_TRUE(ends_with(msgs.text(),
                        "Error initializing temperature sensor: ERR_TEMP_SENSOR_COMM\n"
                        "vant_inst_on failed: ERR_TEMP_SENSOR_INIT\n"))
      << msgs.text();
  // The power-on line comes after the temperature controller, so a failure there leaves it
  // unprinted and the next power-on does not count as a reset.
  EXPECT_EQ(msgs.text().find("VANT Instrument on"), std::string::npos);
  EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(controller.violations(), std::vector<std::string>{});
}

TEST_F(VantPowerOn, TheLogLineIsAppendedAndAnAbsoluteLogNameKept) {
  TempDir logs;
  const std::string log = logs.write("measure.log", "earlier line\n").string();
  ASSERT_EQ(sys_set_text(&vi()->logFile, log.c_str()), NO_ERROR);
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  // The name starts with a separator, so it is taken as it is and not joined to the configuration
  // folder.
  EXPECT_STREQ(vi()->logFile, log.c_str());
  EXPECT_EQ(read_file_bytes(log),
            "earlier line\n# VANT Instrument on " + calendar(u_time_now(nullptr)));
  EXPECT_TRUE(ends_with(msgs.text(), "VANT Log File: " + log + "\n"));
}

TEST_F(VantPowerOn, WithoutALogFileOnlyTheLineIsPrinted) {
  // Without a name the log step ends right after printing the line and still succeeds.
  sys_free_text(&vi()->logFile);
  ASSERT_EQ(vant_inst_on(sys), NO_ERROR) << msgs.text();
  EXPECT_TRUE(ends_with(msgs.text(), "VANT Instrument on " + calendar(u_time_now(nullptr))));
  EXPECT_EQ(msgs.text().find("VANT Log File"), std::string::npos);
}

// ---- Tarn ------------------------------------------------------------------------------------

constexpr std::uint32_t kGenFailure = 31;
// The operation codes in the board's log that accesses() tells apart; entries with another code
// are skipped there.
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
      // Ports 14 and 15 are left out for writes only; a read of either would still be listed.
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
    // The log's size means that no such write was found. Passed on to accesses_of() as the end, it
    // counts the whole log.
    return log.size();
  }
  // How many accesses of port come before log entry `end`.
  int accesses_of(int port, std::size_t end) const {
    const auto log = board.log();
    int n = 0;
    // Counts log entries of whatever operation, reads as well as writes.
    for (std::size_t i = 0; i < end && i < log.size(); ++i) n += log[i].port == port ? 1 : 0;
    return n;
  }
};

using Strings = std::vector<std::string>;

const Strings k_tarn_init = {"w0=00", "w1=00", "w1=08", "w1=20", "w0=08", "w12=00", "w13=00"};
// The last three writes add one bit each: 40 is the high voltage, 44 and 54 bring in the two
// enables. Going down, 50, 40 and 00 clear both enables before the high voltage.
const Strings k_tarn_pzt_on = {"w1=08", "w1=20", "w1=40", "w1=44", "w1=54"};
// Supplies (twice register 0), stack and ground faults (register 1), the zoom trip.
const Strings k_tarn_fault_reads = {"r0", "r0", "r1", "r1", "r0"};

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TarnPower, PowerOnInitialisesChecksAndDrivesAnUnknownZoomToZero) {
  // -1 stands for neither zoom switch being made, the one position at which the power-on drives
  // the zoom; 0 and 1 are left alone.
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
  // 500 above the -8192 at which the power-off test finds the DAC.
  EXPECT_EQ(board.pzt_dac(), -7692);
  EXPECT_TRUE(board.hv_on());
  EXPECT_EQ(sys->jwLink.tarnOpen, 1);
  // An open Tarn board is recorded in the link's own flag, so the port handle stays closed even
  // while the instrument is on.
  EXPECT_EQ(sys->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sys->pifocMode, 2);
  EXPECT_TRUE(ends_with(msgs.text(), stamp("Instrument on"))) << msgs.text();
}

TEST_F(TarnPower, AZoomOnEitherSwitchStaysWhereItIs) {
  for (int at : {0, 1}) {
    SCOPED_TRACE(at);
    // The simulated board is reset but the record still says open after the first pass, so the
    // second power-on begins by closing the board layer.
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
  // Gives the light a level other than 0 first, so that the dark level written at power-off is a
  // change.
  ASSERT_EQ(tarn_set_llc(sys, 2000), NO_ERROR);
  msgs.clear();
  const std::size_t from = mark();
  ASSERT_EQ(tarn_inst_off(sys), NO_ERROR);
  const Strings off = accesses(from);
  ASSERT_GE(off.size(), 6u);
  // The light value 0 is inverted over 12 bits to FFF, which goes out as ff in register 12 and 0f
  // in register 13. Only the first six accesses are compared, because closing the board may add
  // more.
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
  // Only the power-on prints its refusal; the other two just return the error. The empty log below
  // shows that the board type is tested before any register is touched.
  EXPECT_EQ(msgs.text(), "tarn_inst_on: ERR_WRONG_INSTR_BOARD\n");
  EXPECT_EQ(board.log().size(), 0u);
}

TEST_F(TarnPower, AFailingShutterIsPassedOverOnlyWhenTolerant) {
  // Where the shutter write falls among the accesses of register 0, from a clean power-on.
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);
  // The place is measured on a real run, so it follows if the start-up sequence changes. The reads
  // and writes of register 0 before the shutter's 10 are the writes 00 and 08 of the
  // initialisation and three fault reads.
  const int skip = accesses_of(0, first_write_with(0, 0x10));
  for (bool tolerant : {true, false}) {
    SCOPED_TRACE(tolerant);
    board.reset();
    tarn_reset_for_tests();
    // The flag has to be cleared together with the board and the driver. Left at 1, tarn_inst_on
    // would start by closing a board layer that has just been reset.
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
      // The line naming the step is printed only when the failure is passed over; a strict
      // power-on reports the error once, under its own name.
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
    // The zoom runs into its time-out, which virtual time keeps from being a real wait.
    board.set_zoom(sim::TarnBoard::ZoomMode::Never, 0);
    msgs.clear();
    const err_code_t err = tarn_inst_on(sys, tolerant);
    const std::string text = msgs.take();
    // Printed by the zoom step itself, so it appears whether or not the power-on is tolerant.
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
  // Called as tolerant on purpose: tolerance covers the shutter and the zoom, and a supply fault
  // still stops the power-on.
  EXPECT_EQ(tarn_inst_on(sys, true), ERR_INST_POWER);
  EXPECT_TRUE(ends_with(msgs.text(), "tarn_inst_on: ERR_INST_POWER\n")) << msgs.text();
  EXPECT_EQ(sys->jwLink.tarnOpen, 0);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
}

// The fault check on an open board, with and without recovery.
struct FaultCase {
  const char* name;
  void (*arrange)(sim::TarnBoard& board);
  // Decides between putting a PZT fault or a zoom trip right and leaving it. A supply fault fails
  // either way.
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
    // The trip needs a driven motor, so this works only once the driver is initialised; the loop
    // therefore calls tarnHwInit() before it arranges the case.
    ASSERT_EQ(tarnZoomCtrl(1), TARN_ZOOM_OC);
  };
  auto unreadable = [](sim::TarnBoard& b) { b.fail_register(1, 1, kGenFailure); };
  // A PZT fault that is kept still returns NO_ERROR and the check goes on to the zoom, whereas a
  // kept zoom trip gives ERR_HW_FAIL. With recovery, the PZT is powered on again between the PZT
  // reads and the zoom read, and a trip is cleared by one write after the reads. A supply fault
  // stops after its two reads.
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
    // Initialises the driver directly and not through tarn_inst_on, which would run a fault check
    // of its own.
    ASSERT_EQ(tarnHwInit(), TARN_OK);
    c.arrange(board);
    msgs.clear();
    // Marked after the case is arranged, so that the accesses of the zoom drive in the trip cases
    // are not counted as the check's.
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
