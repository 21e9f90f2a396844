/*
 * Exercises the dispatch entry points against simulated boards: the EEPROM identity check, the
 * configuration check, the reset, and the choice of power routines. The JW and Tarn cases set up a
 * record and a simulated board through a fixture, call an entry point, and compare the result, the
 * printed text and the record. The routing cases run the dispatcher and then the expected routine
 * directly, on boards prepared the same way, and require equal traces. The CAN cases compare the
 * simulated bridge's call log in the same manner and measure the reset's wait on the virtual
 * clock.
 */
#include "instrument/inst_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "instrument/board/board_errors_testing.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_power.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/power_brant_lorr.h"
#include "instrument/board/power_hesk_vant_tarn.h"
#include "instrument/board/tarn_board_fixture.h"
#include "instrument/inst_dispatch_testing.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using P = JwPersonality;

// The identity the board holds in these tests.
JwBoardState board_identity() {
  // These values also appear in the expected texts of k_mismatches, for example serial number
  // 123456 and date 2231, so a change here must be carried over there.
  JwBoardState s;
  s.systemType = SYS_OLVEXBR;
  s.cameraType = CAM_XC7500;
  // Prints as "Diode" in the mismatch lines.
  s.lightType = 2;
  s.boardType = BD_BRANT;
  s.serialNumber = 123456;
  s.buildDate = 2231;
  return s;
}

using CheckEeprom = JwIdentityTest;

// The record agreeing with the board.
void agree(sys_info_t* sys) {
  // Must mirror board_identity() field by field. The mismatch rows start from this agreement and
  // then change what should differ.
  sys->sysType = SYS_OLVEXBR;
  sys->instrBdType = BD_BRANT;
  sys->cameraType = CAM_XC7500;
  sys->lightType = LIGHT_TYPE{2};
  sys->serialNumber = 123456;
  sys->buildDate = 2231;
}

// The record is first given other values so that adoption shows. The board type is left alone,
// because inst_check_eeprom uses it to decide how to read the board.
TEST_F(CheckEeprom, CompareFlagClearAdoptsTheSixValuesOfTheBoard) {
  open(P::BRANT, board_identity());
  sys->sysType = SYS_HESK;
  sys->cameraType = CAM_SIM200;
  sys->lightType = LIGHT_TYPE{5};
  sys->serialNumber = 999;
  sys->buildDate = 1801;
  MsgCapture msgs;
  ASSERT_EQ(inst_check_eeprom(sys, 0), NO_ERROR);
  EXPECT_EQ(sys->sysType, SYS_OLVEXBR);
  EXPECT_EQ(sys->instrBdType, BD_BRANT);
  EXPECT_EQ(sys->cameraType, CAM_XC7500);
  EXPECT_EQ(sys->lightType, 2);
  EXPECT_EQ(sys->serialNumber, 123456u);
  EXPECT_EQ(sys->buildDate, 2231);
  // Adopting different values is not a mismatch, so nothing may be printed.
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(CheckEeprom, CompareFlagSetPassesARecordThatAgrees) {
  open(P::BRANT, board_identity());
  agree(sys);
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 1), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  // One distinct request for each identity value, which shows that the comparison rests on a full
  // read.
  EXPECT_EQ(distinct_requests().size(), 6u);
}

// One way to make the record and the board disagree, with the complete text expected for it.
struct MismatchCase {
  const char* what;
  // Receives both sides, so a row can alter the record, the board or both before the board is
  // opened.
  void (*change)(sys_info_t*, JwBoardState*);
  const char* printed;
};

// Each row makes one value differ, and a value compared later differ as well, which must not
// be reported.
const MismatchCase k_mismatches[] = {
    {"system type",
     [](sys_info_t* s, JwBoardState*) {
       s->sysType = SYS_VANT;
       s->serialNumber = 1;
     },
     "System type mismatch\nCal file says VANT, instrument EEPROM says OlvexBR\n"},
    {"board type",
     [](sys_info_t*, JwBoardState* b) {
       // The board's side is changed here, because changing the record's board type would also
       // change the path inst_check_eeprom takes.
       b->boardType = BD_LORR;
       // The light type is compared after the board type, so this second difference must stay
       // unreported.
       b->lightType = 1;
     },
     "Instrument board type mismatch\nCal file says BRANT, instrument EEPROM says LORR\n"},
    {"camera type",
     [](sys_info_t* s, JwBoardState*) {
       // The record's camera prints first and the board's second, so the changed value is the one
       // after "Cal file says".
       s->cameraType = CAM_BASLER;
       s->buildDate = 1;
     },
     "Camera type mismatch\nCal file says BASLER, instrument EEPROM says XC7500\n"},
    {"light type",
     [](sys_info_t* s, JwBoardState*) {
       s->lightType = LIGHT_TYPE{3};
       s->serialNumber = 1;
     },
     "Light type mismatch\nCal file says White, instrument EEPROM says Diode\n"},
    {"serial number",
     [](sys_info_t* s, JwBoardState*) {
       // Serial numbers go through the numeric report, so the expected line holds digits instead
       // of names.
       s->serialNumber = 654321;
       s->buildDate = 1;
     },
     "System serial number mismatch\nCal file says 654321, instrument EEPROM says 123456\n"},
    {"build date", [](sys_info_t* s, JwBoardState*) { s->buildDate = 2232; },
     "System date mismatch\nCal file says 2232, instrument EEPROM says 2231\n"},
    // Values outside the name tables are named as row 0.
    {"system type out of range", [](sys_info_t*, JwBoardState* b) { b->systemType = 36; },
     "System type mismatch\nCal file says OlvexBR, instrument EEPROM says Unknown\n"},
    {"board type out of range", [](sys_info_t*, JwBoardState* b) { b->boardType = 10; },
     "Instrument board type mismatch\nCal file says BRANT, instrument EEPROM says None\n"},
    {"camera type out of range", [](sys_info_t*, JwBoardState* b) { b->cameraType = 33; },
     "Camera type mismatch\nCal file says XC7500, instrument EEPROM says Unknown\n"},
    {"light type out of range", [](sys_info_t*, JwBoardState* b) { b->lightType = 6; },
     "Light type mismatch\nCal file says Diode, instrument EEPROM says Unknown\n"},
};

// Runs the table on one fixture: the record is made to agree afresh for each row, so a change from
// one row cannot reach the next.
TEST_F(CheckEeprom, CompareFlagSetReportsTheFirstValueThatDiffers) {
  for (const MismatchCase& c : k_mismatches) {
    SCOPED_TRACE(c.what);
    JwBoardState b = board_identity();
    agree(sys);
    // The change comes before open because open takes the board state as it stands at that moment.
    c.change(sys, &b);
    open(P::BRANT, b);
    // Taken after the change, so the checks below show that a failed comparison adopts nothing
    // from the board.
    const sys_info_t before = *sys;
    MsgCapture msgs;
    EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_SB_INST_CONFIG);
    EXPECT_EQ(msgs.text(), c.printed);
    EXPECT_EQ(sys->sysType, before.sysType);
    EXPECT_EQ(sys->instrBdType, before.instrBdType);
    EXPECT_EQ(sys->serialNumber, before.serialNumber);
  }
}

// The board holds the OlvexBR and BRANT identity while the record says LORR. If a value read
// before the failure were adopted, the checks on the record would show it.
TEST_F(CheckEeprom, AFailedReadIsReturnedAndNothingAdopted) {
  open(P::LORR, board_identity());
  sys->sysType = SYS_LORR;
  // The fault has no end, so repeating the serial number request cannot get past it.
  board->inject(JwFault::refuse(JwFault::FOREVER).on(code_of("EE_SERIAL_READ_CMD")));
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 0), ERR_JW_RECV_FAILED);
  EXPECT_EQ(sys->sysType, SYS_LORR);
  EXPECT_EQ(sys->instrBdType, BD_LORR);
}

// CAN and NOTNEEDED return before a read is tried. The other types reach the JW read, which
// refuses them without printing.
TEST_F(CheckEeprom, BoardsWithoutAnIdentityPassAndOthersAreRefused) {
  struct Case {
    INSTR_BD_TYPE type;
    err_code_t result;
  };
  for (const Case& c : {Case{BD_CAN, NO_ERROR}, Case{BD_NOTNEEDED, NO_ERROR},
                        Case{BD_QP, ERR_WRONG_INSTR_BOARD}, Case{BD_PELTA, ERR_WRONG_INSTR_BOARD},
                        Case{BD_NONE, ERR_WRONG_INSTR_BOARD}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    sys->instrBdType = c.type;
    MsgCapture msgs;
    EXPECT_EQ(inst_check_eeprom(sys, 1), c.result);
    // The outcome must not depend on the compare flag, and with the flag clear the record's board
    // type must survive.
    EXPECT_EQ(inst_check_eeprom(sys, 0), c.result);
    EXPECT_EQ(sys->instrBdType, c.type);
    EXPECT_EQ(msgs.text(), "");
  }
}

// ---- Tarn board: only its board type is kept ------------------------------------------------

struct CheckTarnEeprom : TarnBoardFixture {
  void SetUp() override {
    TarnBoardFixture::SetUp();
    // inst_check_eeprom does not open the link itself, so the board must be open before the
    // register read.
    ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  }
};

// The second call, with compare clear, is where a JW board would replace the record's values; for
// a Tarn board the record stays as it was.
TEST_F(CheckTarnEeprom, ATarnBoardOfTypeFivePassesAndNothingIsAdopted) {
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 1), NO_ERROR);
  EXPECT_EQ(inst_check_eeprom(sys, 0), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(sys->instrBdType, BD_TARN);
  EXPECT_EQ(sys->sysType, SYS_TARN);
}

TEST_F(CheckTarnEeprom, AnotherBoardTypeIsAMismatchOnlyWhenComparing) {
  struct Case {
    // The raw byte the simulated board reports, which need not be a valid type.
    std::uint8_t board;
    const char* name;  // as printed for the board
  };
  // 12 lies outside the name table and is therefore printed as its row 0, "None".
  for (const Case& c : {Case{3, "LORR"}, Case{9, "NOTNEEDED"}, Case{12, "None"}}) {
    SCOPED_TRACE(c.name);
    board.set_board_type(c.board);
    MsgCapture msgs;
    EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_SB_INST_CONFIG);
    // take() also empties the capture, so the text check after the second call sees only what that
    // call printed.
    EXPECT_EQ(msgs.take(), std::string("Instrument board type mismatch\n"
                                       "Cal file says Tarn, instrument EEPROM says ") +
                               c.name + "\n");
    // With compare clear, the same wrong byte is read and ignored: no error and no message.
    EXPECT_EQ(inst_check_eeprom(sys, 0), NO_ERROR);
    EXPECT_EQ(msgs.text(), "");
    EXPECT_EQ(sys->instrBdType, BD_TARN);
  }
}

TEST_F(CheckTarnEeprom, AFailedReadIsReturned) {
  // Closing the board makes the register read fail. The expected message comes from the read
  // routine, since inst_check_eeprom prints nothing for a failed read.
  ASSERT_EQ(tarn_close_board(sys), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_HW_FAIL);
  EXPECT_EQ(msgs.text(), "Error reading instrument board type\n");
}

}  // namespace

// ---- The configuration check after a power-on --------------------------------------------

namespace config {

// One combination of hardware in the record, with the result and the whole text that
// inst_check_config must give for it.
struct Row {
  const char* what;
  FG_TYPE grabber;
  // A plain int, so that a row can hold a number that is no enumerator, such as 200.
  int camera;
  INSTR_BD_TYPE board;
  // Matters only on BRANT and LORR boards with an analogue grabber; the other rows put 0 here.
  int software;
  int light;
  err_code_t expected;
  const char* text;
  bool customFrame;  // the board receives the custom-camera configuration
};

// The expected text of a row that must print nothing.
constexpr const char* kNone = "";

// The software rows sit on both sides of each minimum: LORR 5 and 6, BRANT 6 and 7 for XC7500;
// BRANT 12 and 13, LORR 7 and 8 for CUSTOM. CUSTOM on HESK or Tarn passes the software rule and
// fails in the write, hence an error without text. Rows that only test cameras against grabbers
// use NOTNEEDED, so that no board is involved.
const Row rows[] = {
    {"SIM200 on CameraLink", FG_CAMERALINK, CAM_SIM200, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "CameraLink frame grabber is incompatible with camera type SIM200\n", false},
    {"SIM200 on Matrox", FG_MATROX, CAM_SIM200, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"XC7500S on LORR 5", FG_PULSAR, CAM_XC7500S, BD_LORR, 5, 1, ERR_SB_INST_CONFIG,
     "LORR instr software version 5 is incompatible with camera type XC7500.\n", false},
    {"XC7500S on LORR 6", FG_PULSAR, CAM_XC7500S, BD_LORR, 6, 1, NO_ERROR, kNone, false},
    {"XC7500 on BRANT 6", FG_GENESIS, CAM_XC7500, BD_BRANT, 6, 1, ERR_SB_INST_CONFIG,
     "BRANT instr software version 6 is incompatible with camera type XC7500.\n", false},
    {"XC7500 on BRANT 7", FG_GENESIS, CAM_XC7500, BD_BRANT, 7, 1, NO_ERROR, kNone, false},
    {"XC7500 on HESK 0 (no software rule)", FG_MATROX, CAM_XC7500, BD_HESK, 0, 1, NO_ERROR,
     kNone, false},
    {"CUSTOM on BRANT 12", FG_MATROX, CAM_CUSTOM, BD_BRANT, 12, 1, ERR_SB_INST_CONFIG,
     "BRANT instr software version 12 is incompatible with camera type CUSTOM.\n", false},
    {"CUSTOM on BRANT 13", FG_MATROX, CAM_CUSTOM, BD_BRANT, 13, 1, NO_ERROR, kNone, true},
    {"CUSTOM on LORR 7", FG_CORONA, CAM_CUSTOM, BD_LORR, 7, 1, ERR_SB_INST_CONFIG,
     "LORR instr software version 7 is incompatible with camera type CUSTOM.\n", false},
    {"CUSTOM on LORR 8", FG_CORONA, CAM_CUSTOM, BD_LORR, 8, 1, NO_ERROR, kNone, true},
    {"CUSTOM on HESK", FG_MATROX, CAM_CUSTOM, BD_HESK, 0, 1, ERR_WRONG_INSTR_BOARD, kNone,
     false},
    {"CUSTOM on Tarn", FG_MATROX, CAM_CUSTOM, BD_TARN, 0, 1, ERR_WRONG_INSTR_BOARD, kNone, false},
    {"CUSTOM on CameraLink, not configured", FG_CAMERALINK, CAM_CUSTOM, BD_NOTNEEDED, 0, 1,
     NO_ERROR, kNone, false},
    {"camera 10 on Bandit", FG_BANDIT, CAM_INFRACAMA, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "Bandit frame grabber is incompatible with camera type INFRACAMA\n", false},
    {"camera 17 on PC2Vision", FG_PC2VISION, CAM_DGFLY640, BD_NOTNEEDED, 0, 1,
     ERR_SB_INST_CONFIG, "PC2Vision frame grabber is incompatible with camera type DGFLY640\n",
     false},
    {"camera 18 on Matrox", FG_MATROX, CAM_DGFLY1024, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "Matrox frame grabber is incompatible with camera type DGFLY1024\n", false},
    {"camera 20 on Matrox", FG_MATROX, CAM_ADIMEC1000, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "Matrox frame grabber is incompatible with camera type ADIMEC1000\n", false},
    {"camera 21 on FireWire", FG_FIREWIRE, CAM_A311F, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"camera 23 on FireWire", FG_FIREWIRE, CAM_TM6740, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "FireWire frame grabber is incompatible with camera type TM6740\n", false},
    {"camera 32 on CameraLink", FG_CAMERALINK, CAM_A504K, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone,
     false},
    {"camera 28 on CameraLink", FG_CAMERALINK, CAM_PIA640, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "CameraLink frame grabber is incompatible with camera type PIA640\n", false},
    {"CUSTOM on FlashBus", FG_FLASHBUS, CAM_CUSTOM, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"camera 13 on FlashBus", FG_FLASHBUS, CAM_TM6710, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "FlashBus frame grabber is incompatible with camera type TM6710\n", false},
    {"camera 31 on GigE", FG_GIGE, CAM_SCA640G, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"camera 25 on GigE", FG_GIGE, CAM_SCA640, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "GigE frame grabber is incompatible with camera type SCA640\n", false},
    {"camera 16 on X64LVDS", FG_X64LVDS, CAM_SU320, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"camera 14 on X64LVDS", FG_X64LVDS, CAM_SIM200, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "X64LVDS frame grabber is incompatible with camera type SIM200\n", false},
    {"None unchecked", FG_NONE, CAM_ADIMEC1000, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"TKB unchecked", FG_TKB, CAM_A504K, BD_NOTNEEDED, 0, 1, NO_ERROR, kNone, false},
    {"camera 0", FG_NONE, CAM_UNKNOWN, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "Unknown camera type\n", false},
    {"light type 0", FG_MATROX, CAM_XC77CE, BD_NOTNEEDED, 0, 0, ERR_SB_INST_CONFIG,
     "Unknown light type\n", false},
    {"light type 6", FG_MATROX, CAM_XC77CE, BD_NOTNEEDED, 0, 6, ERR_SB_INST_CONFIG,
     "Unknown light type\n", false},
    {"light type 5", FG_MATROX, CAM_XC77CE, BD_NOTNEEDED, 0, 5, NO_ERROR, kNone, false},
    // A camera type adopted from a board can be any byte: named by row 0, never read past the
    // table.
    {"camera 200 named as row 0", FG_MATROX, 200, BD_NOTNEEDED, 0, 1, ERR_SB_INST_CONFIG,
     "Matrox frame grabber is incompatible with camera type Unknown\n", false},
};

// Lets GoogleTest show the row's name when a case fails, instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.what; }

// Adds the parameter interface to a fixture that is already a test class, which is why
// WithParamInterface is used and not TestWithParam.
struct ConfigCheck : JwBoardFixture, ::testing::WithParamInterface<Row> {};

TEST_P(ConfigCheck, GrabberCameraLightAndBoardSoftware) {
  const Row& r = GetParam();
  // Only rows on these boards get a simulated board. For the others the check needs nothing but
  // the record.
  const bool jw = r.board == BD_BRANT || r.board == BD_LORR || r.board == BD_HESK;
  // The cast relies on the personality numbers being equal to the board type numbers.
  if (jw) open(static_cast<JwPersonality>(r.board));
  // The row's values are written after open, so they are the ones in force when the check runs.
  sys->instrBdType = r.board;
  sys->fgType = r.grabber;
  sys->cameraType = static_cast<CAMERA_TYPE>(r.camera);
  sys->lightType = static_cast<LIGHT_TYPE>(r.light);
  sys->boardSwVersion = static_cast<std::uint8_t>(r.software);
  MsgCapture msgs;
  EXPECT_EQ(inst_check_config(sys), r.expected);
  EXPECT_EQ(msgs.text(), r.text);
  if (jw) {
    // Looked at only when a board was opened. A stored custom camera frame must be present exactly
    // in the rows that expect the write.
    EXPECT_EQ(!board->state().customCamera.empty(), r.customFrame);
  }
  // The configuration check leaves instrOn alone; setting it is the task of inst_on.
  EXPECT_EQ(sys->instrOn, 0);
}

// Without a name generator the cases are numbered from 0, so a failure is found by its index and
// the printed row name.
INSTANTIATE_TEST_SUITE_P(Table, ConfigCheck, ::testing::ValuesIn(rows));

struct IntensAvgRow {
  INSTR_BD_TYPE board;
  int camera;
  std::uint8_t expected;  // from 0
};

// Needs no simulated board: with no frame grabber and a valid light type, the check touches only
// the record.
TEST(ConfigCheckIntensAvg, SetOnTarnAndOnSlowCamerasOfBrantLorrAndHesk) {
  const IntensAvgRow rows[] = {
      {BD_TARN, CAM_XC77CE, 1},      {BD_BRANT, CAM_VIDICON, 1},  {BD_LORR, CAM_INFRACAMA, 1},
      {BD_HESK, CAM_CID2250, 1},     {BD_BRANT, CAM_XC77CE, 0},   {BD_VANT, CAM_VIDICON, 0},
      {BD_CAN, CAM_CID2250, 0},      {BD_NOTNEEDED, CAM_VIDICON, 0},
  };
  for (const IntensAvgRow& r : rows) {
    // The zeroed record starts noIntensAvg at 0, so a 1 afterwards was set by the check.
    sys_info_t si{};
    si.instrBdType = r.board;
    // None has no row in the grabber table, so cameras that an analogue grabber would refuse, such
    // as INFRACAMA, still reach the averaging rule.
    si.fgType = FG_NONE;
    si.cameraType = static_cast<CAMERA_TYPE>(r.camera);
    si.lightType = LIGHT_HENE;
    EXPECT_EQ(inst_check_config(&si), NO_ERROR);
    EXPECT_EQ(si.noIntensAvg, r.expected) << r.board << " " << r.camera;
    // Never cleared.
    si.noIntensAvg = 1;
    // A second run with the flag already set, which also covers the rows that expected 0 before.
    EXPECT_EQ(inst_check_config(&si), NO_ERROR);
    EXPECT_EQ(si.noIntensAvg, 1);
  }
}

}  // namespace config

// ---- Dispatch without a powered instrument -----------------------------------------------

namespace dispatch {

// Board types without power routines: 456 from every entry point and nothing else.
TEST(InstDispatch, BoardTypesWithoutRoutinesAreRefused) {
  // 10 is a value outside the board type table and must be refused like the named types that lack
  // routines.
  for (INSTR_BD_TYPE board : {BD_NONE, BD_QP, BD_PELTA, INSTR_BD_TYPE{10}}) {
    sys_info_t si{};
    si.instrBdType = board;
    // Set by hand so that inst_off passes its first test and reaches the lookup; with 0 it would
    // return NO_ERROR at once.
    si.instrOn = 1;
    si.cameraType = CAM_XC77CE;
    si.lightType = LIGHT_HENE;
    MsgCapture msgs;
    EXPECT_EQ(inst_on(&si, false), ERR_WRONG_INSTR_BOARD) << board;
    EXPECT_EQ(inst_check_power(&si, true, true, true), ERR_WRONG_INSTR_BOARD) << board;
    EXPECT_EQ(inst_off(&si), ERR_WRONG_INSTR_BOARD) << board;
    // The flag is cleared although the power-off returned an error.
    EXPECT_EQ(si.instrOn, 0);
    EXPECT_EQ(msgs.text(), "");
  }
}

// Follows one record through check, on, off and reset. The routines do nothing, so the changes of
// instrOn come from the dispatcher.
TEST(InstDispatch, NotNeededBoardOnlyRunsTheChecks) {
  sys_info_t si{};
  si.instrBdType = BD_NOTNEEDED;
  si.cameraType = CAM_XC77CE;
  si.lightType = LIGHT_HENE;
  EXPECT_EQ(inst_check_power(&si, true, true, true), NO_ERROR);
  EXPECT_EQ(inst_on(&si, true), NO_ERROR);
  EXPECT_EQ(si.instrOn, 1);
  EXPECT_EQ(inst_off(&si), NO_ERROR);
  EXPECT_EQ(si.instrOn, 0);
  // Returns before the link is looked at, so this record needs no port.
  EXPECT_EQ(inst_reset(&si), NO_ERROR);

  // A failed check after the power-on leaves instrOn clear.
  si.lightType = LIGHT_TYPE{0};
  MsgCapture msgs;
  EXPECT_EQ(inst_on(&si, false), ERR_SB_INST_CONFIG);
  // The earlier inst_off left the flag at 0, and a failed check must not raise it.
  EXPECT_EQ(si.instrOn, 0);
  EXPECT_EQ(msgs.text(), "Unknown light type\n");
}

using JwReset = JwBoardFixture;

// Slots of the device table holding the port.
int slots_of(std::intptr_t port) {
  // Serves as a leak check: an open link should hold one slot and a closed one none.
  int n = 0;
  // The comparison yields 0 or 1, which is added to the count; slots with device type 0 are
  // skipped.
  for (const dev_info_t& d : gl_DevInfo.devices) n += d.dev_type != 0 && d.handle == port;
  return n;
}

// Goes through the four JW boards, since the reset treats them alike: close the link, then open
// it.
TEST_F(JwReset, AJwLinkIsClosedAndOpenedAgain) {
  for (JwPersonality p : {JwPersonality::BRANT, JwPersonality::LORR, JwPersonality::HESK,
                          JwPersonality::VANT}) {
    open(p);
    // Kept so that the old port's slot can be checked after the reset.
    const sio_port_t before = sys->jwLink.port;
    ASSERT_EQ(slots_of(before), 1);
    MsgCapture msgs;
    ASSERT_EQ(inst_reset(sys), NO_ERROR);
    EXPECT_NE(sys->jwLink.port, SIO_CLOSED);
    EXPECT_EQ(slots_of(sys->jwLink.port), 1);
    // The new link may get the same port number back. The old slot is then the new one, so it can
    // only be expected empty when the numbers differ.
    if (sys->jwLink.port != before) {
      EXPECT_EQ(slots_of(before), 0);
    }
    EXPECT_EQ(msgs.text(), "");
    // The reopened link works.
    std::uint8_t version = 0;
    // A request with an answer shows that the new port is usable and not just recorded.
    EXPECT_EQ(jw_read_swVersion(sys, &version), NO_ERROR);
  }
  // A closed link is just opened.
  close();
  // A new board that has not been opened: the port is closed, so inst_reset skips the closing
  // step.
  board = std::make_unique<JwBoard>(JwPersonality::LORR);
  sys->instrBdType = BD_LORR;
  // The opening finds the board through the record's instrComm, which must therefore name the new
  // board's path.
  ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
  ASSERT_EQ(inst_reset(sys), NO_ERROR);
  EXPECT_EQ(slots_of(sys->jwLink.port), 1);
}

using TarnReset = TarnBoardFixture;

// A Tarn board is not a JW board, so inst_reset leaves its link open and the opening then refuses
// it.
TEST_F(TarnReset, ATarnBoardGetsTheLinkOpeningsOwnFailureAndStaysOpen) {
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  // A copy made before the call, to show that the refusal changes neither the port nor the Tarn
  // state.
  const jw_link_t link = sys->jwLink;
  MsgCapture msgs;
  EXPECT_EQ(inst_reset(sys), ERR_JW_COMM);
  // The text carries the record's instrComm, or "(null)" when it has none, followed by the name of
  // the inner error. The function itself returns ERR_JW_COMM.
  EXPECT_EQ(msgs.text(), std::string("ur_initJW: error initializing ") +
                             (sys->instrComm != nullptr ? sys->instrComm : "(null)") + ": " +
                             err_name(ERR_WRONG_INSTR_BOARD) + "\n");
  EXPECT_EQ(sys->jwLink.port, link.port);
  EXPECT_EQ(sys->jwLink.tarnOpen, link.tarnOpen);
  // The register layer still answers.
  std::uint8_t boardType = 0;
  EXPECT_EQ(tarn_read_board_info(sys, &boardType, nullptr, nullptr), NO_ERROR);
  EXPECT_EQ(boardType, BD_TARN);
}

}  // namespace dispatch

// ---- Dispatch to the board's own routines ----------------------------------------------------

namespace routines {

using BoardFn = err_code_t (*)(sys_info_t*);
using CheckFn = err_code_t (*)(sys_info_t*, bool large_ap, bool atten_check, bool recover);

// A board type and system type, and the routines the dispatcher must run for it.
struct Row {
  // The label shown when a case fails.
  const char* what;
  JwPersonality board;
  // Tells the three LORR board rows apart: LORR, PRELL and YbLorr share one board type and differ
  // only here.
  SYS_TYPE type;
  // Called directly as the reference for what the dispatcher should have run.
  BoardFn on;
  BoardFn off;
  // Takes the dispatcher's three flags and passes on those its routine uses, so a flag dropped or
  // swapped on the way can show up as a different trace.
  CheckFn check;
};

// States the expected routing a second time, apart from the dispatcher's own tables. A deliberate
// change of routing must be made in both places.
const Row rows[] = {
    {"BRANT", JwPersonality::BRANT, SYS_OLVEXLR, brant_inst_on, brant_inst_off,
     [](sys_info_t* s, bool, bool, bool r) { return brant_ps_test(s, r); }},
    {"LORR 4", JwPersonality::LORR, SYS_LORR, lorr_inst_on, lorr_inst_off,
     [](sys_info_t* s, bool l, bool a, bool r) { return lorr_ps_test(s, l, a, r); }},
    {"PRELL 19", JwPersonality::LORR, SYS_PRELL, prell_inst_on, prell_inst_off,
     [](sys_info_t* s, bool, bool a, bool) { return prell_ps_test(s, a); }},
    {"YbLorr 27", JwPersonality::LORR, SYS_YBLORR, prell_inst_on, lorr_inst_off,
     [](sys_info_t* s, bool l, bool a, bool r) { return lorr_ps_test(s, l, a, r); }},
    {"HESK", JwPersonality::HESK, SYS_HESK, hesk_inst_on, hesk_inst_off,
     [](sys_info_t* s, bool, bool, bool) { return hesk_ps_test(s); }},
    {"VANT", JwPersonality::VANT, SYS_VANT, vant_inst_on, vant_inst_off,
     [](sys_info_t* s, bool, bool, bool) { return vant_ps_test(s); }},
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.what; }

// What one run left behind: the board's requests, the messages, the result, the link state.
struct Trace {
  // The requests in order, so two routines that give the same result by different steps still
  // compare unequal.
  std::vector<JwCall> calls;
  std::string text;
  err_code_t result = NO_ERROR;
  bool linkOpen = false;
  // Compares the four members in turn, so a single EXPECT_EQ covers requests, text, result and
  // link state.
  bool operator==(const Trace&) const = default;
};

struct DispatchByBoard : JwBoardFixture, ::testing::WithParamInterface<Row> {
  // Lives as long as the test, so waits inside the power routines pass on the virtual clock.
  ScopedVirtualTime virtual_time;

  // A fresh board of the row, its identity the record's but for the serial number when
  // `mismatch` is set (the power-on then stops after the opening, at the routine's own
  // failure line), its link opened when `open_link` is set.
  void prepare(bool mismatch, bool open_link) {
    // Rebuilds both the board and the record, because a run can change either. The two runs of a
    // comparison must start from the same state.
    const Row& r = GetParam();
    // The old link is closed before the board behind it is replaced.
    close();
    board = std::make_unique<JwBoard>(r.board);
    // Starts from the board's own state and overwrites only the identity, so the other values keep
    // what the simulation gave them.
    JwBoardState s = board->state();
    s.systemType = static_cast<std::uint8_t>(r.type);
    s.boardType = static_cast<std::uint8_t>(r.board);
    s.cameraType = CAM_XC77CE;
    s.lightType = LIGHT_HENE;
    // 999 against the record's 12345 is the only identity difference, and it is enough to stop a
    // power-on at its identity check.
    s.serialNumber = mismatch ? 999 : 12345;
    s.buildDate = 2231;
    board->set_state(s);
    sb_set_defaults(sys);
    sys->sysReady = 1;
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(r.board);
    sys->sysType = r.type;
    sys->cameraType = CAM_XC77CE;
    sys->lightType = LIGHT_HENE;
    sys->serialNumber = 12345;
    sys->buildDate = 2231;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    // Power-on opens the link itself and so starts without one; power-off and the power check
    // start with it open.
    if (open_link) {
      ASSERT_EQ(ur_initJW(sys), NO_ERROR);
    }
  }
  template <typename Run>
  Trace trace(Run run) {
    // Created inside the call, so the text holds only what this run printed.
    MsgCapture msgs;
    Trace t;
    t.result = run();
    t.calls = board->calls();
    t.text = msgs.text();
    // Recorded after the run, so a routine that closes the link differs from one that leaves it
    // open.
    t.linkOpen = sys->jwLink.port != SIO_CLOSED;
    return t;
  }
};

// Each part follows one pattern: prepare, run the dispatcher, prepare again, run the expected
// routine, compare the traces.
TEST_P(DispatchByBoard, PowerOnOffAndCheckRunTheBoardsRoutines) {
  const Row& r = GetParam();
  // Power-on: stopped at the identity, so only the routine's own failure line tells them apart.
  prepare(true, false);
  const Trace on = trace([&] { return inst_on(sys, true); });
  EXPECT_NE(on.result, NO_ERROR);  // the identity, or the VANT record the test leaves out
  EXPECT_EQ(sys->instrOn, 0);
  prepare(true, false);
  EXPECT_EQ(on, trace([&] { return r.on(sys); }));

  // Power-off of an instrument that is on.
  prepare(false, true);
  // Set by hand because no power-on has run here; without it inst_off would return without calling
  // the routine.
  sys->instrOn = 1;
  const Trace off = trace([&] { return inst_off(sys); });
  EXPECT_EQ(sys->instrOn, 0);
  // Guards the comparison below: two empty traces would be equal whichever routine ran, so the
  // other boards must show requests.
  EXPECT_EQ(off.calls.empty(), r.board == JwPersonality::VANT);  // VANT: no record, nothing
  prepare(false, true);
  EXPECT_EQ(off, trace([&] { return r.off(sys); }));

  // The power check with each flag alone.
  for (int flag = 0; flag < 3; ++flag) {
    // 0 sets only large_ap, 1 only atten_check and 2 only recover.
    SCOPED_TRACE(flag);
    prepare(false, true);
    const Trace check =
        trace([&] { return inst_check_power(sys, flag == 0, flag == 1, flag == 2); });
    // A fresh board again, since the first check may have left changes that the second would see.
    prepare(false, true);
    EXPECT_EQ(check, trace([&] { return r.check(sys, flag == 0, flag == 1, flag == 2); }));
  }

  // An instrument that is off is left alone.
  prepare(false, true);
  // Expects no requests, no text, success and a link still open. The parentheses around the Trace
  // keep the macro from splitting its braces at the commas.
  EXPECT_EQ(trace([&] { return inst_off(sys); }), (Trace{{}, "", NO_ERROR, true}));
}

INSTANTIATE_TEST_SUITE_P(Table, DispatchByBoard, ::testing::ValuesIn(rows));

using TarnDispatch = TarnBoardFixture;

// The tolerant flag reaches the Tarn power-on: a failing shutter is passed over with it.
TEST_F(TarnDispatch, TheTolerantFlagReachesTheTarnPowerOn) {
  // Virtual time covers the waits of the several power-ons in this test.
  ScopedVirtualTime virtual_time;
  sys->sysReady = 1;
  sys->cameraType = CAM_XC77CE;
  sys->lightType = LIGHT_HENE;
  // A first power-on without faults, run only for the register log it leaves.
  ASSERT_EQ(tarn_inst_on(sys, false), NO_ERROR);  // where the shutter write falls
  // If the shutter write is the fifth access of register 0, this ends at 4, and the fault is then
  // placed after four accesses that succeed.
  int reg0 = 0;  // accesses of register 0 before the shutter goes on
  for (const auto& a : board.log()) {
    if (a.port != 0) continue;
    if (a.op == 4 && (a.value & 0x10) != 0) break;
    ++reg0;
  }
  for (bool tolerant : {true, false}) {
    SCOPED_TRACE(tolerant);
    // Board, driver state and record go back to the start, because the count only holds if the
    // next power-on makes the same accesses.
    board.reset();
    tarn_reset_for_tests();
    sys->jwLink.tarnOpen = 0;
    sys->instrOn = 0;
    board.fail_register(0, 1, 31 /* a general failure of the driver */, reg0);
    MsgCapture msgs;
    // The same fault gives success with the flag set and ERR_HW_FAIL without it, and instrOn
    // follows the result.
    EXPECT_EQ(inst_on(sys, tolerant), tolerant ? NO_ERROR : ERR_HW_FAIL);
    EXPECT_EQ(sys->instrOn, tolerant ? 1 : 0);
    // The message about the shutter belongs to the tolerant pass only; the other pass must not
    // print it.
    EXPECT_EQ(msgs.text().find("tarn_change_shutter failed") != std::string::npos, tolerant);
    // A Tarn board never averages intensities.
    if (tolerant) {
      EXPECT_EQ(sys->noIntensAvg, 1);
    }
  }
  // The last pass was the one without tolerance, so instrOn is clear and inst_off returns at once.
  // The closed state checked next is therefore what the failed power-on left behind.
  EXPECT_EQ(inst_off(sys), NO_ERROR);
  EXPECT_EQ(sys->jwLink.tarnOpen, 0);
}

}  // namespace routines

namespace can {

// Used both to add the bridge and to connect it, so the two refer to the same device.
constexpr std::array<std::uint8_t, 4> kIp = {10, 1, 2, 3};
// Copied into the record as well, so that the record and the simulated bridge agree on the
// address.
constexpr std::array<std::uint8_t, 6> kMac = {0x00, 0x50, 0xC2, 0x0A, 0xB1, 0x07};

// A CAN record whose bridge is listed and connected; no nodes.
struct CanDispatch : VirtualTimeTest {
  // A slot of the global record table, not a local, so TearDown has to restore its defaults for
  // later tests.
  sys_info_t* si = &sysInfo[2];
  void SetUp() override {
    sim_can::reset();
    sb_set_defaults(si);
    si->instrBdType = BD_CAN;
    si->sysType = SYS_LORRCAN;
    si->cameraType = CAM_XC77CE;
    si->lightType = LIGHT_HENE;
    // With no node marked present, the power routines have only the bridge to deal with.
    for (std::uint8_t& present : si->nodePresent) present = 0;
    // The CAN information must be allocated before the MAC address can be copied into it.
    ASSERT_EQ(can_info_alloc(si), NO_ERROR);
    std::memcpy(si->canInfo->macAddress, kMac.data(), kMac.size());
    sim_can::add_bridge({kIp, kMac, 1});
    sim_can::set_connected(sim_can::ip_word(kIp));
  }
  void TearDown() override {
    // The simulation's recorded violations are checked before the reset below starts it afresh.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    can_info_free(si);
    for (std::uint8_t& present : si->nodePresent) present = 0;
    sb_set_defaults(si);
    sim_can::reset();
  }
  template <typename Run>
  std::pair<err_code_t, std::string> run(Run r) {
    // Drops the bridge calls of earlier runs, so the log holds only those of this one.
    sim_can::clear_logs();
    MsgCapture msgs;
    const err_code_t err = r();
    std::string text = msgs.text();
    // The bridge calls are appended to the messages, so comparing one string checks both; the "| "
    // prefix keeps them apart.
    for (const std::string& c : sim_can::call_texts()) text += "| " + c + "\n";
    return {err, text};
  }
};

TEST_F(CanDispatch, PowerOnAndCheckRunTheCanRoutines) {
  // The power check takes no recovery flag: every flag combination is the same call.
  const auto direct = run([&] { return can_check_inst_power(si); });
  // Equality covers the result, the messages and the bridge calls, so an added recovery step would
  // show as an extra call.
  EXPECT_EQ(run([&] { return inst_check_power(si, true, true, true); }), direct);
  EXPECT_EQ(run([&] { return inst_check_power(si, false, false, false); }), direct);
  // A power-on that fails is the power-on's own failure, instrOn left clear.
  si->canInfo->macAddress[0] = 0xFF;
  const auto on = run([&] { return inst_on(si, true); });
  // The changed first byte of the MAC address makes the power-on fail with this error before the
  // configuration check is reached.
  EXPECT_EQ(on.first, ERR_CAN_MACADDRESS_ERROR);
  EXPECT_EQ(si->instrOn, 0);
  // The same failure from the direct call shows that the dispatcher adds no message and no bridge
  // call of its own.
  EXPECT_EQ(on, run([&] { return can_inst_on(si); }));
}

TEST_F(CanDispatch, ResetResetsTheBridgeWaitsSixSecondsAndPowersOnAgain) {
  si->canInfo->macAddress[0] = 0xFF;  // the power-on after the wait stops at once
  const std::int64_t t0 = plat_monotonic_ns();
  MsgCapture msgs;
  EXPECT_EQ(inst_reset(si), ERR_CAN_MACADDRESS_ERROR);
  // 6000 ms is 6,000,000,000 ns. The exact match shows that the virtual clock moved only for the
  // wait, not during the bridge reset or the failed power-on.
  EXPECT_EQ(plat_monotonic_ns() - t0, 6'000'000'000);
  EXPECT_FALSE(sim_can::connected());  // the reset dropped the connection
  // A reset the bridge refuses ends there, without the wait.
  sim_can::fail_next(sim_can::call::reset_bridge, CAN_RESULT_ERROR);
  const std::int64_t t1 = plat_monotonic_ns();
  // A different error from the first reset: it comes from the bridge reset, so the bad MAC address
  // is not reached.
  EXPECT_EQ(inst_reset(si), ERR_HW_FAIL);
  // An unchanged virtual clock proves that the call returned before the wait.
  EXPECT_EQ(plat_monotonic_ns(), t1);
}

}  // namespace can
