/*
 * Checks the error lookup and the identity read and write against expected rows, request orders
 * and board contents. The lookup tests call jw_board_error with no board open. The identity tests
 * run on a simulated JW board: open() gives it an identity, the function under test talks over the
 * link, and the test compares the result, the requests the board logged and the state it ended in.
 * Failures are made by injecting a refusal for one command code, which has to happen after open(),
 * since that call builds a new board.
 */
#include "instrument/board/board_errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/board/board_errors_testing.h"
#include "tests/support/msg_capture.h"

namespace {

using P = JwPersonality;

// ---- Error tables ----------------------------------------------------------------------------

struct ErrorCase {
  // Held as an int and narrowed to a byte at the call, so rows must stay within 0 to 255.
  int code;
  int boardType;
  err_code_t error;
  const char* printed;
};

// Rows chosen where the boards differ: the same code means other faults on other boards, and
// BRANT and VANT word the LCA rows differently.
const ErrorCase k_error_cases[] = {
    {2, BD_LORR, ERR_PZT_GROUND_FAULT, "Error: PZT ground fault\n"},
    {2, BD_HESK, ERR_INST_POWER, "Error: Under voltage +12 volt power supply\n"},
    {2, BD_BRANT, ERR_PZT_STACK_FAULT, "Error: PZT stack fault\n"},
    {2, BD_VANT, ERR_INST_POWER, "Error: Over voltage +12 volt power supply\n"},
    {1, BD_BRANT, ERR_TURRET_TIMEOUT, "Error: Motor movement has timed out\n"},
    {6, BD_BRANT, ERR_INST_POWER, "Error: Over voltage +15 volt power supply\n"},
    {7, BD_BRANT, ERR_INST_POWER, "Error: Under voltage +15 volt power supply\n"},
    {13, BD_BRANT, ERR_HW_FAIL, "Error: LCA INIT* stuck hi\n"},
    {13, BD_LORR, ERR_HW_FAIL, "Error: LCA INIT* stuck low\n"},
    {7, BD_HESK, ERR_HW_FAIL, "Error: LCA INIT* stuck high\n"},
    {10, BD_VANT, ERR_HW_FAIL, "Error: LCA INIT* stuck lo\n"},
    {19, BD_BRANT, ERR_HW_FAIL, "Error: Fatal turret hardware problem\n"},
    {22, BD_BRANT, ERR_HW_FAIL, "Error: Motor already moving\n"},
    {23, BD_BRANT, ERR_INVALID_PARAM, "Error: Invalid ramp index\n"},
    {23, BD_VANT, ERR_UNKNOWN, "Error: Unrecognized instrument board error 23\n"},
    {20, BD_VANT, ERR_INVALID_PARAM, "Error:  Invalid motor position\n"},
    {20, BD_LORR, ERR_HW_FAIL, "Error: Attenuator in out position\n"},
    {21, BD_LORR, ERR_UNKNOWN, "Error: Unrecognized instrument board error 21\n"},
    {12, BD_HESK, ERR_HW_FAIL, "Error: LCA no done\n"},
    {13, BD_HESK, ERR_UNKNOWN, "Error: Unrecognized instrument board error 13\n"},
    {255, BD_BRANT, ERR_UNKNOWN, "Error: Unrecognized instrument board error 255\n"},
    {255, BD_LORR, ERR_UNKNOWN, "Error: Unrecognized instrument board error 255\n"},
    {255, BD_HESK, ERR_UNKNOWN, "Error: Unrecognized instrument board error 255\n"},
    {255, BD_VANT, ERR_UNKNOWN, "Error: Unrecognized instrument board error 255\n"},
    // Boards without a table: nothing is looked up, whatever the code.
    {5, BD_TARN, ERR_UNKNOWN, "Error: Unrecognized instrument board error 5\n"},
    {1, BD_CAN, ERR_UNKNOWN, "Error: Unrecognized instrument board error 1\n"},
    {1, BD_QP, ERR_UNKNOWN, "Error: Unrecognized instrument board error 1\n"},
    // No fault.
    {0, BD_BRANT, NO_ERROR, ""},
    {0, BD_TARN, NO_ERROR, ""},
};

// Each row is looked up twice, with printing on and then off. Both calls must give the same error,
// and the second must leave the capture empty. Code 23 shows why the board type matters: BRANT has
// a row for it, while VANT, whose table ends at 20, falls through to the unrecognized line.
TEST(BoardErrors, CodesMapToTheRowOfTheirBoardAndPrintItsText) {
  MsgCapture msgs;
  for (const ErrorCase& c : k_error_cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " board " + std::to_string(c.boardType));
    EXPECT_EQ(jw_board_error(static_cast<std::uint8_t>(c.code), c.boardType, 1), c.error);
    EXPECT_EQ(msgs.take(), c.printed);
    EXPECT_EQ(jw_board_error(static_cast<std::uint8_t>(c.code), c.boardType, 0), c.error);
    EXPECT_EQ(msgs.take(), "");
  }
}

// Pins the code of a row to its index plus one, so the 23rd BRANT row must carry code 23. A row
// inserted in the middle without renumbering the rest fails here. No row may map to NO_ERROR,
// because a fault would then look like success to the caller.
TEST(BoardErrors, TablesNumberTheirRowsFromOneWithoutGaps) {
  // The table is taken by reference to keep its array type; as a pointer it would lose the length
  // that std::size needs.
  auto check = [](const auto& table, const char* board) {
    SCOPED_TRACE(board);
    for (std::size_t i = 0; i < std::size(table); ++i) {
      EXPECT_EQ(table[i].code, i + 1);
      EXPECT_NE(table[i].error, NO_ERROR);
    }
  };
  check(jw_hesk_errors, "HESK");
  check(jw_lorr_errors, "LORR");
  check(jw_brant_errors, "BRANT");
  check(jw_vant_errors, "VANT");
}

// ---- EEPROM identity ---------------------------------------------------------------------

const P k_boards[] = {P::BRANT, P::LORR, P::HESK, P::VANT};

// Names without the board prefix, because the same command is named differently on each board and
// requests() strips the prefix before comparing.
const char* const k_read_order[] = {"EE_SYSTEM_READ_CMD",  "EE_CAMERA_READ_CMD",
                                    "EE_LIGHT_READ_CMD",   "EE_INSTRBD_READ_CMD",
                                    "EE_SERIAL_READ_CMD",  "EE_SYSDATE_READ_CMD"};
const char* const k_write_order[] = {"EE_SYSTEM_SET_CMD",  "EE_CAMERA_SET_CMD",
                                     "EE_LIGHT_SET_CMD",   "EE_INSTRBD_SET_CMD",
                                     "EE_SERIAL_SET_CMD",  "EE_SYSDATE_SET_CMD"};

// The serial number and build date have differing bytes, so a swapped byte order shows: 2317 is
// 0x090D and would come back as 0x0D09.
JwBoardState identity(std::uint8_t boardType) {
  JwBoardState s;
  s.systemType = SYS_VANT;
  s.cameraType = CAM_BASLER;
  s.lightType = 4;
  s.boardType = boardType;
  s.serialNumber = 0x00012345;
  s.buildDate = 2317;
  return s;
}

// The fields start as 0xEE patterns, so an output the read never filled does not pass for a value
// such as light type 4 or build date 2317.
struct Identity {
  std::uint8_t systemType = 0xEE, cameraType = 0xEE, lightType = 0xEE, boardType = 0xEE;
  std::uint32_t serialNumber = 0xEEEEEEEE;
  std::uint16_t buildDate = 0xEEEE;
};

using EepromConfig = JwIdentityTest;

// The stored board type is the personality plus 40, which differs from the type in the record. The
// value returned must therefore come from the EEPROM and not from sys->instrBdType.
TEST_F(EepromConfig, ReadGivesTheSixValuesTheBoardHoldsInOrder) {
  for (P p : k_boards) {
    SCOPED_TRACE(static_cast<int>(p));
    open(p, identity(static_cast<std::uint8_t>(p) + 40));
    // A copy taken after open(), which itself changes the record, so the comparison below sees
    // just what the read did.
    const sys_info_t before = *sys;
    Identity id;
    ASSERT_EQ(jw_read_eeprom_config(sys, &id.systemType, &id.cameraType, &id.lightType,
                                    &id.boardType, &id.serialNumber, &id.buildDate),
              NO_ERROR);
    EXPECT_EQ(id.systemType, SYS_VANT);
    EXPECT_EQ(id.cameraType, CAM_BASLER);
    EXPECT_EQ(id.lightType, 4);
    EXPECT_EQ(id.boardType, static_cast<int>(p) + 40);
    EXPECT_EQ(id.serialNumber, 0x00012345u);
    EXPECT_EQ(id.buildDate, 2317);
    EXPECT_EQ(requests(), std::vector<std::string>(std::begin(k_read_order), std::end(k_read_order)));
    EXPECT_EQ(sys->sysType, before.sysType);
    EXPECT_EQ(sys->serialNumber, before.serialNumber);
    EXPECT_EQ(sys->buildDate, before.buildDate);
  }
}

// Every board is tried with each of the six reads failing in turn, 24 cases, each on a newly
// opened board so that no earlier fault or log remains.
TEST_F(EepromConfig, ReadStopsAtTheFirstFailingRead) {
  for (P p : k_boards) {
    for (std::size_t failing = 0; failing < std::size(k_read_order); ++failing) {
      SCOPED_TRACE(std::to_string(static_cast<int>(p)) + " " + k_read_order[failing]);
      open(p, identity(1));
      // Refused every time: the link sends a refused frame again before it gives up.
      board->inject(JwFault::refuse(JwFault::FOREVER).on(code_of(k_read_order[failing])));
      Identity id;
      MsgCapture msgs;
      err_code_t err = jw_read_eeprom_config(sys, &id.systemType, &id.cameraType,
                                             &id.lightType, &id.boardType, &id.serialNumber,
                                             &id.buildDate);
      EXPECT_EQ(err, ERR_JW_RECV_FAILED);
      // The expected list is the read order up to and including the failing request. With failing
      // at 2 it holds three names and ends at EE_LIGHT_READ_CMD. Repeats are collapsed because the
      // refused frame is sent more than once.
      EXPECT_EQ(distinct_requests(), std::vector<std::string>(
                                         std::begin(k_read_order),
                                         std::begin(k_read_order) + failing + 1));
    }
  }
}

// No simulated board is opened here, so the error has to come from the record's board type alone.
TEST_F(EepromConfig, BoardsThatDoNotSpeakJwAreRefusedWithoutTraffic) {
  for (INSTR_BD_TYPE type : {BD_QP, BD_TARN, BD_CAN, BD_NOTNEEDED, BD_NONE}) {
    sys->instrBdType = type;
    Identity id;
    EXPECT_EQ(jw_read_eeprom_config(sys, &id.systemType, &id.cameraType, &id.lightType,
                                    &id.boardType, &id.serialNumber, &id.buildDate),
              ERR_WRONG_INSTR_BOARD);
    EXPECT_EQ(jw_write_eeprom_config(sys), ERR_WRONG_INSTR_BOARD);
  }
}

// The record's board type is not set here because open() already took it from the personality; the
// other five values are changed after opening, so they differ from what the board was given.
TEST_F(EepromConfig, WriteSendsTheRecordsSixValuesInOrder) {
  for (P p : k_boards) {
    SCOPED_TRACE(static_cast<int>(p));
    open(p, identity(0));
    sys->sysType = SYS_HESK;
    sys->cameraType = CAM_TM6710;
    sys->lightType = LIGHT_TYPE{2};
    sys->serialNumber = 0x00ABCDEF;
    sys->buildDate = 1952;
    ASSERT_EQ(jw_write_eeprom_config(sys), NO_ERROR);
    EXPECT_EQ(requests(),
              std::vector<std::string>(std::begin(k_write_order), std::end(k_write_order)));
    const std::vector<JwRequest> sent = board->requests();
    // An assertion that ends the test, since the fifth and sixth requests are indexed next.
    ASSERT_EQ(sent.size(), 6u);
    // Multi-byte values travel high byte first: the build date 1952 is 0x07A0 and goes as 7 and
    // 160.
    EXPECT_EQ(sent[4].args, (std::vector<std::uint8_t>{0x00, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(sent[5].args, (std::vector<std::uint8_t>{1952 >> 8, 1952 & 0xFF}));
    const JwBoardState s = board->state();
    EXPECT_EQ(s.systemType, SYS_HESK);
    EXPECT_EQ(s.cameraType, CAM_TM6710);
    EXPECT_EQ(s.lightType, 2);
    EXPECT_EQ(s.boardType, static_cast<int>(p));
    EXPECT_EQ(s.serialNumber, 0x00ABCDEFu);
    EXPECT_EQ(s.buildDate, 1952);
  }
}

// The board type is the fourth write, so four names are expected and the serial number and build
// date must not follow.
TEST_F(EepromConfig, WriteStopsAtTheFirstFailure) {
  open(P::BRANT, identity(0));
  board->inject(JwFault::refuse(JwFault::FOREVER).on(code_of("EE_INSTRBD_SET_CMD")));
  MsgCapture msgs;
  EXPECT_EQ(jw_write_eeprom_config(sys), ERR_JW_RECV_FAILED);
  EXPECT_EQ(distinct_requests(), std::vector<std::string>(std::begin(k_write_order),
                                                 std::begin(k_write_order) + 4));
}

// The camera type is refused before a frame is sent, so the board logs the system type request and
// nothing else.
TEST_F(EepromConfig, WriteOfACustomCameraStopsAfterTheSystemType) {
  open(P::VANT, identity(0));
  sys->sysType = SYS_VANT;
  sys->cameraType = CAM_CUSTOM;
  EXPECT_EQ(jw_write_eeprom_config(sys), ERR_INVALID_PARAM);
  EXPECT_EQ(requests(), std::vector<std::string>{"EE_SYSTEM_SET_CMD"});
  EXPECT_EQ(board->state().systemType, SYS_VANT);
}

}  // namespace
