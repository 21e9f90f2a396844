#include "instrument/inst_dispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/board/board_errors_testing.h"
#include "instrument/board/tarn_board_fixture.h"
#include "tests/support/msg_capture.h"

namespace {

using P = JwPersonality;

// The identity the board holds in these tests.
JwBoardState board_identity() {
  JwBoardState s;
  s.systemType = SYS_OLVEXBR;
  s.cameraType = CAM_XC7500;
  s.lightType = 2;
  s.boardType = BD_BRANT;
  s.serialNumber = 123456;
  s.buildDate = 2231;
  return s;
}

using CheckEeprom = JwIdentityTest;

// The record agreeing with the board.
void agree(sys_info_t* sys) {
  sys->sysType = SYS_OLVEXBR;
  sys->instrBdType = BD_BRANT;
  sys->cameraType = CAM_XC7500;
  sys->lightType = LIGHT_TYPE{2};
  sys->serialNumber = 123456;
  sys->buildDate = 2231;
}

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
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(CheckEeprom, CompareFlagSetPassesARecordThatAgrees) {
  open(P::BRANT, board_identity());
  agree(sys);
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 1), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(distinct_requests().size(), 6u);
}

struct MismatchCase {
  const char* what;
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
       b->boardType = BD_LORR;
       b->lightType = 1;
     },
     "Instrument board type mismatch\nCal file says BRANT, instrument EEPROM says LORR\n"},
    {"camera type",
     [](sys_info_t* s, JwBoardState*) {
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

TEST_F(CheckEeprom, CompareFlagSetReportsTheFirstValueThatDiffers) {
  for (const MismatchCase& c : k_mismatches) {
    SCOPED_TRACE(c.what);
    JwBoardState b = board_identity();
    agree(sys);
    c.change(sys, &b);
    open(P::BRANT, b);
    const sys_info_t before = *sys;
    MsgCapture msgs;
    EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_SB_INST_CONFIG);
    EXPECT_EQ(msgs.text(), c.printed);
    EXPECT_EQ(sys->sysType, before.sysType);
    EXPECT_EQ(sys->instrBdType, before.instrBdType);
    EXPECT_EQ(sys->serialNumber, before.serialNumber);
  }
}

TEST_F(CheckEeprom, AFailedReadIsReturnedAndNothingAdopted) {
  open(P::LORR, board_identity());
  sys->sysType = SYS_LORR;
  board->inject(JwFault::refuse(JwFault::FOREVER).on(code_of("EE_SERIAL_READ_CMD")));
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 0), ERR_JW_RECV_FAILED);
  EXPECT_EQ(sys->sysType, SYS_LORR);
  EXPECT_EQ(sys->instrBdType, BD_LORR);
}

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
    EXPECT_EQ(inst_check_eeprom(sys, 0), c.result);
    EXPECT_EQ(sys->instrBdType, c.type);
    EXPECT_EQ(msgs.text(), "");
  }
}

// ---- Tarn board: only its board type is kept ------------------------------------------------

struct CheckTarnEeprom : TarnBoardFixture {
  void SetUp() override {
    TarnBoardFixture::SetUp();
    ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  }
};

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
    std::uint8_t board;
    const char* name;  // as printed for the board
  };
  for (const Case& c : {Case{3, "LORR"}, Case{9, "NOTNEEDED"}, Case{12, "None"}}) {
    SCOPED_TRACE(c.name);
    board.set_board_type(c.board);
    MsgCapture msgs;
    EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_SB_INST_CONFIG);
    EXPECT_EQ(msgs.take(), std::string("Instrument board type mismatch\n"
                                       "Cal file says Tarn, instrument EEPROM says ") +
                               c.name + "\n");
    EXPECT_EQ(inst_check_eeprom(sys, 0), NO_ERROR);
    EXPECT_EQ(msgs.text(), "");
    EXPECT_EQ(sys->instrBdType, BD_TARN);
  }
}

TEST_F(CheckTarnEeprom, AFailedReadIsReturned) {
  ASSERT_EQ(tarn_close_board(sys), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(inst_check_eeprom(sys, 1), ERR_HW_FAIL);
  EXPECT_EQ(msgs.text(), "Error reading instrument board type\n");
}

}  // namespace
