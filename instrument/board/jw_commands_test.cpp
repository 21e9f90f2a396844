/*
 * Drives the JW command routines against a simulated board of each of the four personalities and
 * checks what went over the link, what came back and what changed on the board. One table
 * describes each routine once: its code per board, a call with fixed arguments, the argument bytes
 * expected, and the output or board state that must follow. Two tests walk that table, one on the
 * JW boards and one with records that must be refused; the rest give their own frames, limits,
 * faulty replies and link failures. The fixture ties them together: open() puts a board on system
 * 0's link, and fresh() brings board and record back to a known start before a case. MsgCapture
 * collects the messages, so the tests also pin down which failures are reported and which stay
 * silent.
 */
#include "instrument/board/jw_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_board_fixture.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using P = JwPersonality;

// Turns a transcript into unsigned bytes for comparison. The conversion works modulo 256, so a
// byte such as 0xA2 comes out right even where char is signed.
bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

constexpr P k_boards[] = {P::BRANT, P::LORR, P::HESK, P::VANT};
// Lies outside the range of an 8-bit command code, so it cannot be mistaken for one.
constexpr int NO_CODE = -1;

// A board's index in the code columns of the tables below: BRANT, LORR, HESK, VANT.
int column(P p) {
  switch (p) {
    case P::BRANT:
      return 0;
    case P::LORR:
      return 1;
    case P::HESK:
      return 2;
    case P::VANT:
      return 3;
  }
  // Reached only by a personality without a case above, which would then be checked against the
  // BRANT codes. A new board needs its own case here and a further entry in the codes of each row.
  return 0;
}

// The state every board answers from in these tests: a value of its own in every field a
// routine reads, so a routine that decodes the wrong byte shows.
JwBoardState prepared(JwBoardState s) {
  // Four different bytes, so a reply put together in the wrong byte order gives a different
  // number.
  s.serialNumber = 0x0A0B0C0D;
  s.cameraType = 7;
  s.lightType = 3;
  s.systemType = 21;
  s.buildDate = 2317;
  s.boardType = 0x66;
  s.adcP12 = 0xC3;
  s.adcN15 = 0x44;
  s.adcP15 = 0xC5;
  s.adcP200 = 0xC6;
  s.pztPower = 2;  // the high-voltage supply reads only while the PZT power is on
  s.powerChk = 4;
  s.sysErr = 9;
  s.pztChk = 2;
  s.swVersion = 0x2A;
  s.llcMode = 2;
  s.llcLevel = 100;
  // The address the jw_read_io row asks for. That row looks the value up with at(), which throws
  // if this entry is not there.
  s.io[4100] = 0x77;
  s.expansionBd = 0x31;
  // Set for motor 1 alone, the one the jw_read_motor row asks for, so a routine that sends the
  // wrong motor number reads another position.
  s.motorPos[1] = 4;
  s.kvtLocked = 1;
  // Must not be 0: the vant_reset_kvt row proves the reset by seeing this flag go to 0.
  s.kvtMeasErr = 5;
  return s;
}

// A board of the given personality on system 0's link, its record's camera an XC77CE.
struct JwCommands : JwBoardFixture {
  // Hides the fixture's two-argument open. The camera must not be CUSTOM here, because
  // jw_write_cameraType and jw_write_cameraRes refuse a record with a custom camera.
  void open(P p) { JwBoardFixture::open(p, CAM_XC77CE); }
  // The board as the tests want it: prepared state, empty logs.
  void fresh() {
    // The reset comes first, since prepared() takes the state it leaves and sets only some fields.
    // The others must start at zero for the rows that expect one UART reset, one KVT reset or an
    // unset third gain on HESK.
    board->reset();
    board->set_state(prepared(board->state()));
    // The jw_write_customCamConfig row switches the record to CUSTOM; without this line the camera
    // rows that run after it would be refused. The record's board type is not restored here, so a
    // test that changes it has to do that itself.
    sys->cameraType = CAM_XC77CE;
  }
  std::string sent() const { return board->peer().transcript(); }
};

// ---- Every routine on every board ---------------------------------------------------------------

// A routine with fixed arguments: its result, and its output (NO_OUTPUT for a routine without
// one).
struct Result {
  err_code_t err;
  std::int64_t output;
};
// The outputs read are unsigned and at most 32 bits wide, so as a 64-bit number none of them can
// be -1.
constexpr std::int64_t NO_OUTPUT = -1;

// Runs a read routine into an output that starts at a marker, so a value left unset shows.
template <typename T, typename F>
Result read_into(F f) {
  // The cast cuts the marker to the width of the output: 0x5A for a byte, 0x5A5A for 16 bits, all
  // four bytes for 32.
  T out = static_cast<T>(0x5A5A5A5A);
  err_code_t err = f(&out);
  // After an error the output is dropped here, so this helper does not show whether a failed read
  // left it alone; the tests of bad replies check that with markers of their own.
  return {err, err == NO_ERROR ? static_cast<std::int64_t>(out) : NO_OUTPUT};
}

// One row of the table: a routine with its expectations on all four boards. Where the code is
// NO_CODE the last three functions are not used, because the call must be refused.
struct RoutineCase {
  const char* routine;
  std::array<int, 4> codes;  // BRANT, LORR, HESK, VANT; NO_CODE where the board has none
  // Also run with a null record, so a call that touches the record itself, as the custom-camera
  // row does, has to test the pointer first.
  std::function<Result(sys_info_t*)> call;
  std::function<bytes(P)> args;  // what the board must decode after the code
  // The output the routine must give from the board's state, or NO_OUTPUT.
  std::function<std::int64_t(P, const JwBoardState&)> output;
  // What a write must have done to the board's state.
  std::function<bool(P, const JwBoardState&)> effect;
};

auto none = [](P) { return bytes{}; };
auto no_output = [](P, const JwBoardState&) { return NO_OUTPUT; };
auto no_effect = [](P, const JwBoardState&) { return true; };

// Makes the call of a read routine whose only argument is its output. T is deduced from the
// routine's signature, so the output variable gets the width the routine writes. The routine
// pointer is captured by value because the closure outlives this function.
template <typename T>
std::function<Result(sys_info_t*)> reader(err_code_t (*routine)(sys_info_t*, T*)) {
  return [routine](sys_info_t* s) { return read_into<T>([&](T* out) { return routine(s, out); }); };
}

// Gives a routine without an output the same result type as a read.
Result plain(err_code_t err) { return {err, NO_OUTPUT}; }

// The table both table-driven tests use. Codes are written as numbers rather than with the command
// constants, so changing a constant makes a row fail instead of moving the expectation with it.
// Values written differ from the prepared ones wherever an effect is checked (camera type 7
// becomes 8, build date 2317 becomes 2412), so a write that does nothing is noticed. A new routine
// needs a row here to get the wrong-board and null-record checks.
std::vector<RoutineCase> routine_cases() {
  return {
      {"jw_read_powerChk",
       {41, 49, 38, 36},
       reader(jw_read_powerChk),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.powerChk}; },
       no_effect},
      {"jw_write_pztSet",
       {3, 1, 1, NO_CODE},
       [](sys_info_t* s) { return plain(jw_write_pztSet(s, 0x0123, 0x0456, 0x0789)); },
       [](P p) {
         // Each gain goes high byte first. The three gains differ, so swapped or repeated ones
         // show up in the bytes.
         return p == P::HESK ? bytes{0x01, 0x23} : bytes{0x01, 0x23, 0x04, 0x56, 0x07, 0x89};
       },
       no_output,
       [](P p, const JwBoardState& s) {
         // HESK is handed all three gains but must send one, so its third stays at the 0 the reset
         // left.
         return s.pztGains[0] == 0x0123 && s.pztGains[2] == (p == P::HESK ? 0 : 0x0789);
       }},
      {"jw_write_pztPower",
       {4, 2, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_write_pztPower(s, 1)); },
       [](P) { return bytes{1}; },
       no_output,
       [](P, const JwBoardState& s) { return s.pztPower == 1; }},
      {"jw_write_llcLevel",
       {5, 3, 3, 3},
       [](sys_info_t* s) { return plain(jw_write_llcLevel(s, 100)); },
       [](P p) {
         // LORR and HESK fall to the default and take the level in one byte as given. The other
         // two take 16 bits, high byte first: 3995 is 0x0F9B and 3585 is 0x0E01.
         switch (p) {
           case P::BRANT:
             return bytes{0x0F, 0x9B};  // 4095 - 100
           case P::VANT:
             return bytes{0x0E, 0x01};  // 3685 - 100
           default:
             return bytes{100};
         }
       },
       no_output,
       no_effect},
      {"jw_read_llcLevel",
       {6, 4, 4, 4},
       reader(jw_read_llcLevel),
       none,
       [](P p, const JwBoardState& s) {
         // The board keeps what it was sent: the complement on BRANT and VANT boards.
         int v = s.llcLevel;
         // The prepared state holds 100 on each board, as the number on the wire. The routine must
         // therefore give 3995 on BRANT, 3585 on VANT, and 100 on LORR and HESK.
         if (p == P::BRANT) v = 4095 - v;
         if (p == P::VANT) v = 3685 - v;
         return std::int64_t{v};
       },
       no_effect},
      {"jw_write_llcMode",
       {7, 5, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_write_llcMode(s, 1, 200)); },
       [](P p) {
         // 200 fits the single byte of LORR, so one call serves both boards. The effect check
         // wants 200 on BRANT too, where a complement would have left 3895.
         return p == P::BRANT ? bytes{1, 0x00, 200} : bytes{1, 200};
       },
       no_output,
       [](P, const JwBoardState& s) { return s.llcMode == 1 && s.llcLevel == 200; }},
      {"jw_read_llcMode",
       {8, 6, NO_CODE, NO_CODE},
       reader(jw_read_llcMode),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.llcMode}; },
       no_effect},
      {"jw_write_serialNum",
       {10, 7, 5, 8},
       [](sys_info_t* s) { return plain(jw_write_serialNum(s, 123456)); },
       [](P) {
         // 123456 is 0x0001E240, sent high byte first.
         return bytes{0x00, 0x01, 0xE2, 0x40};
       },
       no_output,
       [](P, const JwBoardState& s) { return s.serialNumber == 123456; }},
      {"jw_read_serialNum",
       {11, 8, 6, 9},
       reader(jw_read_serialNum),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.serialNumber}; },
       no_effect},
      {"jw_write_cameraType",
       {12, 9, 7, 10},
       [](sys_info_t* s) { return plain(jw_write_cameraType(s, 8)); },
       [](P) { return bytes{8}; },
       no_output,
       [](P, const JwBoardState& s) { return s.cameraType == 8; }},
      {"jw_read_cameraType",
       {13, 10, 8, 11},
       reader(jw_read_cameraType),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.cameraType}; },
       no_effect},
      {"jw_write_lightType",
       {14, 11, 9, 12},
       [](sys_info_t* s) { return plain(jw_write_lightType(s, 2)); },
       [](P) { return bytes{2}; },
       no_output,
       [](P, const JwBoardState& s) { return s.lightType == 2; }},
      {"jw_read_lightType",
       {15, 12, 10, 13},
       reader(jw_read_lightType),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.lightType}; },
       no_effect},
      {"jw_write_systemType",
       {16, 13, 11, 14},
       [](sys_info_t* s) { return plain(jw_write_systemType(s, 19)); },
       [](P) { return bytes{19}; },
       no_output,
       [](P, const JwBoardState& s) { return s.systemType == 19; }},
      {"jw_read_systemType",
       {17, 14, 12, 15},
       reader(jw_read_systemType),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.systemType}; },
       no_effect},
      {"jw_write_buildDate",
       {18, 15, 13, 16},
       [](sys_info_t* s) { return plain(jw_write_buildDate(s, 2412)); },
       [](P) {
         // 2412 is 9 * 256 + 108, so the high byte is 0x09 and the low byte 0x6C.
         return bytes{0x09, 0x6C};
       },
       no_output,
       [](P, const JwBoardState& s) { return s.buildDate == 2412; }},
      {"jw_read_buildDate",
       {19, 16, 14, 17},
       reader(jw_read_buildDate),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.buildDate}; },
       no_effect},
      {"jw_write_boardType",
       {20, 17, 15, 18},
       [](sys_info_t* s) { return plain(jw_write_boardType(s, 3)); },
       [](P) { return bytes{3}; },
       no_output,
       [](P, const JwBoardState& s) { return s.boardType == 3; }},
      {"jw_read_boardType",
       {21, 18, 16, 19},
       reader(jw_read_boardType),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.boardType}; },
       no_effect},
      {"jw_read_adcP12",
       {22, 19, 17, 20},
       reader(jw_read_adcP12),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.adcP12}; },
       no_effect},
      {"jw_read_adcN15",
       {23, 20, 18, 21},
       reader(jw_read_adcN15),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.adcN15}; },
       no_effect},
      {"jw_read_adcP15",
       {24, 21, 19, 22},
       reader(jw_read_adcP15),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.adcP15}; },
       no_effect},
      {"jw_read_adcP200",
       {25, 22, NO_CODE, NO_CODE},
       reader(jw_read_adcP200),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.adcP200}; },
       no_effect},
      {"jw_read_sysErr",
       {26, 23, 20, 23},
       reader(jw_read_sysErr),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.sysErr}; },
       no_effect},
      {"jw_read_pztChk",
       {27, 24, NO_CODE, NO_CODE},
       reader(jw_read_pztChk),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.pztChk}; },
       no_effect},
      {"jw_reset_uart",
       {28, 25, 21, 24},
       [](sys_info_t* s) { return plain(jw_reset_uart(s)); },
       none,
       no_output,
       [](P, const JwBoardState& s) { return s.uartResets == 1; }},
      {"jw_read_io",
       {29, 52, 40, 25},
       [](sys_info_t* s) {
         // reader() does not fit a routine that also takes an address, so the call is wrapped by
         // hand. The output type is spelled out because it cannot be deduced from a lambda.
         return read_into<std::uint8_t>(
             [&](std::uint8_t* out) { return jw_read_io(s, 4100, out); });
       },
       [](P) {
         // 4100 is 16 * 256 + 4.
         return bytes{0x10, 0x04};
       },
       [](P, const JwBoardState& s) { return std::int64_t{s.io.at(4100)}; },
       no_effect},
      {"jw_write_io",
       {30, 53, 41, 26},
       [](sys_info_t* s) { return plain(jw_write_io(s, 6143, 0x99)); },
       [](P) {
         // The address comes first, high byte before low, then the value. 6143 is 0x17FF, the last
         // address the routine accepts.
         return bytes{0x17, 0xFF, 0x99};
       },
       no_output,
       [](P, const JwBoardState& s) { return s.io.count(6143) == 1 && s.io.at(6143) == 0x99; }},
      {"jw_read_swVersion",
       {31, 28, 24, 27},
       reader(jw_read_swVersion),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.swVersion}; },
       no_effect},
      {"jw_write_cameraRes",
       {44, 54, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_write_cameraRes(s, 1)); },
       [](P) { return bytes{1}; },
       no_output,
       [](P, const JwBoardState& s) { return s.cameraRes == 1; }},
      {"jw_write_customCamConfig",
       {54, 56, NO_CODE, 41},
       [](sys_info_t* s) {
         // The routine takes its bytes from the record and refuses it unless the camera is CUSTOM,
         // so the record is filled in before the call. The test exists for the null-record run,
         // which must reach the routine without a crash here.
         if (s != nullptr) {
           s->cameraType = CAM_CUSTOM;
           s->interlaceFlag = 1;
           s->customCamParam = 9;
           // Each byte is 10 plus its index, so the order in which they are sent can be read off
           // the result.
           const std::uint8_t config[SYS_N_CUSTOM_CAM] = {10, 11, 12, 13, 14, 15, 16};
           std::copy(config, config + SYS_N_CUSTOM_CAM, s->customCamConfig);
           s->fieldCtrl = 17;
         }
         return plain(jw_write_customCamConfig(s));
       },
       [](P p) {
         // LORR gets only the interlace flag and the parameter. On the other boards 16 comes
         // before 15, because byte 6 is sent ahead of byte 5, and the field control byte 17 closes
         // the list.
         return p == P::LORR ? bytes{1, 9} : bytes{10, 11, 12, 13, 14, 16, 15, 17};
       },
       no_output,
       [](P p, const JwBoardState& s) {
         // The board must hold the bytes in the order they arrived.
         return s.customCamera ==
                (p == P::LORR ? bytes{1, 9} : bytes{10, 11, 12, 13, 14, 16, 15, 17});
       }},
      // The commands of one board.
      {"jw_motor_move",
       {1, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_motor_move(s, 1, 2, 5)); },
       [](P) {
         // Motor, value and position are three different numbers, so two of them swapped would
         // show.
         return bytes{1, 2, 5};
       },
       no_output,
       [](P, const JwBoardState& s) { return s.motorTarget[1] == 5 && s.motorValue[1] == 2; }},
      {"jw_read_motor",
       {2, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) {
         // Asks for motor 1, which prepared() put at position 4.
         return read_into<std::uint8_t>(
             [&](std::uint8_t* out) { return jw_read_motor(s, 1, out); });
       },
       [](P) { return bytes{1}; },
       [](P, const JwBoardState& s) { return std::int64_t{s.motorPos[1]}; },
       no_effect},
      {"jw_pzt3_disconnect",
       {40, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_pzt3_disconnect(s, 1)); },
       [](P) { return bytes{1}; },
       no_output,
       [](P, const JwBoardState& s) { return s.pzt3Disconnect == 1; }},
      {"jw_write_pztType",
       {45, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_write_pztType(s, 2)); },
       [](P) { return bytes{2}; },
       no_output,
       [](P, const JwBoardState& s) { return s.pztType == 2; }},
      {"jw_read_expansionBd",
       {51, NO_CODE, NO_CODE, NO_CODE},
       reader(jw_read_expansionBd),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.expansionBd}; },
       no_effect},
      {"jw_lczdrive",
       {52, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_lczdrive(s, 0x21)); },
       [](P) { return bytes{0x21}; },
       no_output,
       [](P, const JwBoardState& s) { return s.lczDrive == 0x21; }},
      {"jw_zoompos_report",
       {57, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_zoompos_report(s, 1)); },
       [](P) { return bytes{1}; },
       no_output,
       [](P, const JwBoardState& s) { return s.zoomReport == 1; }},
      {"jw_turretpos_report",
       {58, NO_CODE, NO_CODE, NO_CODE},
       [](sys_info_t* s) { return plain(jw_turretpos_report(s, 1)); },
       [](P) { return bytes{1}; },
       no_output,
       [](P, const JwBoardState& s) { return s.turretReport == 1; }},
      {"vant_read_kvt_locked",
       {NO_CODE, NO_CODE, NO_CODE, 5},
       reader(vant_read_kvt_locked),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.kvtLocked}; },
       no_effect},
      {"vant_read_kvt_measerr",
       {NO_CODE, NO_CODE, NO_CODE, 6},
       reader(vant_read_kvt_measerr),
       none,
       [](P, const JwBoardState& s) { return std::int64_t{s.kvtMeasErr}; },
       no_effect},
      {"vant_reset_kvt",
       {NO_CODE, NO_CODE, NO_CODE, 39},
       [](sys_info_t* s) { return plain(vant_reset_kvt(s)); },
       none,
       no_output,
       [](P, const JwBoardState& s) { return s.kvtResets == 1 && s.kvtMeasErr == 0; }},
  };
}

// Runs each row on each board from a fresh start, so no row depends on what an earlier one did to
// the board or to the record's camera.
TEST_F(JwCommands, EveryRoutineSendsItsBoardsCodeAndArgumentsAndDecodesTheReply) {
  const std::vector<RoutineCase> cases = routine_cases();
  // Declared outside the loops so that it collects the messages of the whole run, refusals
  // included.
  MsgCapture msgs;
  for (P p : k_boards) {
    open(p);
    for (const RoutineCase& c : cases) {
      SCOPED_TRACE(std::string(c.routine) + " on board " + std::to_string(static_cast<int>(p)));
      fresh();
      // Copied before the call, because a read has to be judged by the state the board answered
      // from. The effect of a write is judged by the state afterwards.
      const JwBoardState before = board->state();
      const Result r = c.call(sys);
      const int code = c.codes[column(p)];
      const std::vector<JwRequest> log = board->requests();
      // A command the board does not have must be refused before anything is sent, so both the
      // decoded requests and the raw transcript have to be empty.
      if (code == NO_CODE) {
        EXPECT_EQ(r.err, ERR_WRONG_INSTR_BOARD);
        EXPECT_EQ(log.size(), 0u);
        EXPECT_EQ(sent(), "");
        continue;
      }
      EXPECT_EQ(r.err, NO_ERROR);
      // An ASSERT, since the next lines index the first entry. Exactly one request also rules out
      // repeats and extra commands. A failure here ends the whole test, not just this row.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].code, code);
      EXPECT_EQ(log[0].args, c.args(p));
      EXPECT_EQ(r.output, c.output(p, before));
      EXPECT_TRUE(c.effect(p, board->state()));
    }
  }
  // Neither the successful calls nor the wrong-board refusals may report anything.
  EXPECT_EQ(msgs.text(), "");
}

// The simulated board stays a BRANT throughout and only the type in the record changes, so the
// refusal has to come from the routine's look at the record and not from the board.
TEST_F(JwCommands, BoardsThatDoNotSpeakJwAndMissingRecordsSendNothing) {
  const std::vector<RoutineCase> cases = routine_cases();
  open(P::BRANT);
  for (INSTR_BD_TYPE type : {BD_NONE, BD_TARN, BD_CAN}) {
    for (const RoutineCase& c : cases) {
      fresh();
      // Set after fresh(), which does not touch this field. It stays in force until it is put back
      // after the loops.
      sys->instrBdType = type;
      EXPECT_EQ(c.call(sys).err, ERR_WRONG_INSTR_BOARD) << c.routine << " on " << type;
      EXPECT_EQ(c.call(nullptr).err, ERR_WRONG_INSTR_BOARD) << c.routine;
    }
  }
  sys->instrBdType = BD_BRANT;
  EXPECT_EQ(sent(), "");
}

// ---- Frame builders ---------------------------------------------------------------------------

TEST_F(JwCommands, FrameBuildersTakeTheRequestLengthFromTheBoardsTable) {
  struct Case {
    P board;
    std::function<err_code_t(sys_info_t*)> call;
    bytes frame;
  };
  // In each frame the first byte counts the bytes that follow it: code, arguments and checksum.
  // The last byte is the sum of the code and the arguments, without the length. For the LORR frame
  // the length is 1 + 2 + 1 = 4 and the checksum 5 + 1 + 100 = 106, or 0x6A.
  const Case cases[] = {
      {P::VANT,
       [](sys_info_t* s) { return jw_write_cmd(s, VANT_RESET_KVT_CMD); },
       {0x02, 0x27, 0x27}},
      {P::BRANT,
       [](sys_info_t* s) { return jw_write_byte(s, JW1_PZT_POWER_CMD, 1); },
       {0x03, 0x04, 0x01, 0x05}},
      {P::LORR,
       [](sys_info_t* s) { return jw_write_2bytes(s, JW2_LLC_MODE_SET_CMD, 1, 100); },
       {0x04, 0x05, 0x01, 0x64, 0x6A}},
      {P::BRANT,
       [](sys_info_t* s) { return jw_write_u16(s, JW1_EE_SYSDATE_SET_CMD, 2317); },
       {0x04, 0x12, 0x09, 0x0D, 0x28}},
      {P::HESK,
       [](sys_info_t* s) { return jw_write_u32(s, HESK_EE_SERIAL_SET_CMD, 0x01020304); },
       {0x06, 0x05, 0x01, 0x02, 0x03, 0x04, 0x0F}},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, so the transcript holds one frame and can be compared whole.
    open(c.board);
    EXPECT_EQ(c.call(sys), NO_ERROR) << static_cast<int>(c.board);
    EXPECT_EQ(to_bytes(sent()), c.frame) << static_cast<int>(c.board);
  }

  open(P::LORR);
  // Must be a full frame long: jw_read_cmd hands back the code and the checksum along with the
  // data, as the checks below show.
  std::uint8_t reply[JW_FRAME_SIZE] = {};
  EXPECT_EQ(jw_read_cmd(sys, JW2_SW_VERSION_CMD, reply), NO_ERROR);
  EXPECT_EQ(to_bytes(sent()), (bytes{0x02, 0x1C, 0x1C}));
  EXPECT_EQ(reply[0], JW2_SW_VERSION_CMD);
  EXPECT_EQ(reply[1], board->state().swVersion);
  // The checksum covers the code and the one data byte, the two bytes before it.
  EXPECT_EQ(reply[2], ur_checksum(reply, 2));
}

// Separates three kinds of refusal. A code the board's table does not have counts as a wrong
// board, while a null reply and a code that needs other arguments are both invalid parameters.
// Only the last kind leaves a message, and none of them sends anything.
TEST_F(JwCommands, FrameBuildersRefuseCodesTheBoardHasNotOrThatTakeOtherArguments) {
  open(P::HESK);
  MsgCapture msgs;
  std::uint8_t reply[JW_FRAME_SIZE] = {};
  EXPECT_EQ(jw_write_cmd(sys, 0), ERR_WRONG_INSTR_BOARD);  // HESK has no command 0
  EXPECT_EQ(jw_write_cmd(sys, 43), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_read_cmd(sys, 200, reply), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_read_cmd(sys, HESK_SW_VERSION_CMD, nullptr), ERR_INVALID_PARAM);
  // Takes the messages collected so far, so that the comparison further down sees only those of
  // the length refusals.
  EXPECT_EQ(msgs.take(), "");
  // The builder's arguments fix its request length: 2 for code and checksum, plus the argument
  // bytes. That makes 3 for jw_write_byte, 6 for jw_write_u32 and 2 for jw_read_cmd, and each
  // differs from what the HESK table holds for the code given.
  EXPECT_EQ(jw_write_byte(sys, HESK_EE_SYSDATE_SET_CMD, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(jw_write_u32(sys, HESK_LLC_SET_CMD, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(jw_read_cmd(sys, HESK_READ_IO_CMD, reply), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(),
            "jw_write_byte: HESK_EE_SYSDATE_SET_CMD takes a request of length 4, not 3\n"
            "jw_write_u32: HESK_LLC_SET_CMD takes a request of length 3, not 6\n"
            "jw_read_cmd: HESK_READ_IO_CMD takes a request of length 4, not 2\n");
  EXPECT_EQ(sent(), "");
  // The code is a valid HESK one with the right length for this builder, so only the record's type
  // can cause the refusal.
  sys->instrBdType = BD_TARN;
  EXPECT_EQ(jw_write_u16(sys, HESK_EE_SYSDATE_SET_CMD, 1), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(jw_write_2bytes(nullptr, JW2_LLC_MODE_SET_CMD, 1, 2), ERR_WRONG_INSTR_BOARD);
  sys->instrBdType = BD_HESK;
  EXPECT_EQ(sent(), "");
}

// ---- Frames, boundaries and refusals --------------------------------------------------------

TEST_F(JwCommands, GoldenFrames) {
  struct Case {
    const char* what;
    P board;
    std::function<err_code_t(sys_info_t*)> call;
    bytes frame;
  };
  // The 16-bit levels show the complement at work. VANT level 0 goes out as 3685, or 0x0E65, and
  // level 3685 as 0. BRANT level 1000 goes out as 3095, or 0x0C17. In the light mode command the
  // same 1000 stays 0x03E8. Of the three gains given to HESK only the first is in the frame.
  const Case cases[] = {
      {"VANT level 0",
       P::VANT,
       [](sys_info_t* s) { return jw_write_llcLevel(s, 0); },
       {0x04, 0x03, 0x0E, 0x65, 0x76}},
      {"VANT level 3685",
       P::VANT,
       [](sys_info_t* s) { return jw_write_llcLevel(s, 3685); },
       {0x04, 0x03, 0x00, 0x00, 0x03}},
      {"LORR level 159",
       P::LORR,
       [](sys_info_t* s) { return jw_write_llcLevel(s, 159); },
       {0x03, 0x03, 0x9F, 0xA2}},
      {"BRANT level 1000",
       P::BRANT,
       [](sys_info_t* s) { return jw_write_llcLevel(s, 1000); },
       {0x04, 0x05, 0x0C, 0x17, 0x28}},
      {"BRANT I/O read of 4096",
       P::BRANT,
       [](sys_info_t* s) {
         std::uint8_t v = 0;
         return jw_read_io(s, 4096, &v);
       },
       {0x04, 0x1D, 0x10, 0x00, 0x2D}},
      {"HESK PZT set of 0x0123",
       P::HESK,
       [](sys_info_t* s) { return jw_write_pztSet(s, 0x0123, 0x0456, 0x0789); },
       {0x04, 0x01, 0x01, 0x23, 0x25}},
      {"BRANT light mode, level as given",
       P::BRANT,
       [](sys_info_t* s) { return jw_write_llcMode(s, 2, 1000); },
       {0x05, 0x07, 0x02, 0x03, 0xE8, 0xF4}},
  };
  for (const Case& c : cases) {
    // The first two cases share a board, yet it is opened again for each, as the transcript must
    // hold a single frame.
    open(c.board);
    EXPECT_EQ(c.call(sys), NO_ERROR) << c.what;
    EXPECT_EQ(to_bytes(sent()), c.frame) << c.what;
  }
}

// Takes values on both sides of each limit and checks, beside the result, that a refused call puts
// nothing on the link.
TEST_F(JwCommands, ArgumentsAtTheirLimitsGoAndBeyondThemNothingIsSent) {
  struct Case {
    const char* what;
    P board;
    // The camera the record holds during the call, which is separate from a camera type passed as
    // an argument.
    CAMERA_TYPE camera;
    std::function<err_code_t(sys_info_t*)> call;
    err_code_t result;
  };
  // These helpers build a call for one value. The inner closure captures it by copy, because the
  // helper's parameter is gone by the time the call runs.
  auto io_read = [](std::uint16_t address) {
    return [address](sys_info_t* s) {
      std::uint8_t v = 0;
      return jw_read_io(s, address, &v);
    };
  };
  auto io_write = [](std::uint16_t address) {
    return [address](sys_info_t* s) { return jw_write_io(s, address, 1); };
  };
  auto level = [](std::uint16_t l) {
    return [l](sys_info_t* s) { return jw_write_llcLevel(s, l); };
  };
  auto motor_read = [](std::uint8_t motor) {
    return [motor](sys_info_t* s) {
      std::uint8_t v = 0;
      return jw_read_motor(s, motor, &v);
    };
  };
  const CAMERA_TYPE plain_cam = CAM_XC77CE;
  // Some rows look alike but differ in the rule behind them. BRANT accepts 5000 with the light
  // mode though its level command stops at 4095, since the mode command sends the 16 bits as
  // given. Motor 2 is out of range for a move but an invalid parameter for a read. For
  // jw_write_cameraType it is the record's camera that counts: a CUSTOM record is refused even
  // when CUSTOM is the value to write, while another record may write CUSTOM.
  const Case cases[] = {
      {"VANT 3685", P::VANT, plain_cam, level(3685), NO_ERROR},
      {"VANT 3686", P::VANT, plain_cam, level(3686), ERR_PARAM_OUT_OF_RANGE},
      {"LORR 159", P::LORR, plain_cam, level(159), NO_ERROR},
      {"LORR 160", P::LORR, plain_cam, level(160), ERR_PARAM_OUT_OF_RANGE},
      {"HESK 255", P::HESK, plain_cam, level(255), NO_ERROR},
      {"HESK 256", P::HESK, plain_cam, level(256), ERR_PARAM_OUT_OF_RANGE},
      {"BRANT 4095", P::BRANT, plain_cam, level(4095), NO_ERROR},
      {"BRANT 4096", P::BRANT, plain_cam, level(4096), ERR_PARAM_OUT_OF_RANGE},
      {"LORR mode level 255", P::LORR, plain_cam,
       [](sys_info_t* s) { return jw_write_llcMode(s, 1, 255); }, NO_ERROR},
      {"LORR mode level 256", P::LORR, plain_cam,
       [](sys_info_t* s) { return jw_write_llcMode(s, 1, 256); }, ERR_PARAM_OUT_OF_RANGE},
      {"BRANT mode level 5000", P::BRANT, plain_cam,
       [](sys_info_t* s) { return jw_write_llcMode(s, 1, 5000); }, NO_ERROR},
      {"I/O read 4095", P::BRANT, plain_cam, io_read(4095), ERR_PARAM_OUT_OF_RANGE},
      {"I/O read 4096", P::LORR, plain_cam, io_read(4096), NO_ERROR},
      {"I/O read 6143", P::HESK, plain_cam, io_read(6143), NO_ERROR},
      {"I/O read 6144", P::VANT, plain_cam, io_read(6144), ERR_PARAM_OUT_OF_RANGE},
      {"I/O write 4095", P::VANT, plain_cam, io_write(4095), ERR_PARAM_OUT_OF_RANGE},
      {"I/O write 4096", P::HESK, plain_cam, io_write(4096), NO_ERROR},
      {"I/O write 6143", P::LORR, plain_cam, io_write(6143), NO_ERROR},
      {"I/O write 6144", P::BRANT, plain_cam, io_write(6144), ERR_PARAM_OUT_OF_RANGE},
      {"motor 2", P::BRANT, plain_cam, [](sys_info_t* s) { return jw_motor_move(s, 2, 2, 3); },
       ERR_PARAM_OUT_OF_RANGE},
      {"position 0", P::BRANT, plain_cam, [](sys_info_t* s) { return jw_motor_move(s, 0, 2, 0); },
       ERR_PARAM_OUT_OF_RANGE},
      {"position 1", P::BRANT, plain_cam, [](sys_info_t* s) { return jw_motor_move(s, 0, 2, 1); },
       NO_ERROR},
      {"position 6", P::BRANT, plain_cam, [](sys_info_t* s) { return jw_motor_move(s, 1, 2, 6); },
       ERR_PARAM_OUT_OF_RANGE},
      {"read motor 1", P::BRANT, plain_cam, motor_read(1), NO_ERROR},
      {"read motor 2", P::BRANT, plain_cam, motor_read(2), ERR_INVALID_PARAM},
      {"zoom report 2", P::BRANT, plain_cam, [](sys_info_t* s) { return jw_zoompos_report(s, 2); },
       ERR_INVALID_PARAM},
      {"turret report 2", P::BRANT, plain_cam,
       [](sys_info_t* s) { return jw_turretpos_report(s, 2); }, ERR_INVALID_PARAM},
      {"turret report 0", P::BRANT, plain_cam,
       [](sys_info_t* s) { return jw_turretpos_report(s, 0); }, NO_ERROR},
      {"camera type with a CUSTOM camera", P::LORR, CAM_CUSTOM,
       [](sys_info_t* s) { return jw_write_cameraType(s, 1); }, ERR_INVALID_PARAM},
      {"CUSTOM camera type with a CUSTOM camera", P::VANT, CAM_CUSTOM,
       [](sys_info_t* s) { return jw_write_cameraType(s, CAM_CUSTOM); }, ERR_INVALID_PARAM},
      {"CUSTOM camera type with another camera", P::HESK, plain_cam,
       [](sys_info_t* s) { return jw_write_cameraType(s, CAM_CUSTOM); }, NO_ERROR},
      {"resolution with a CUSTOM camera", P::BRANT, CAM_CUSTOM,
       [](sys_info_t* s) { return jw_write_cameraRes(s, 0); }, ERR_INVALID_PARAM},
      {"custom configuration with another camera", P::VANT, CAM_XC7500,
       [](sys_info_t* s) { return jw_write_customCamConfig(s); }, ERR_INVALID_PARAM},
      {"custom configuration on HESK", P::HESK, CAM_CUSTOM,
       [](sys_info_t* s) { return jw_write_customCamConfig(s); }, ERR_WRONG_INSTR_BOARD},
      {"PZT power on VANT", P::VANT, plain_cam,
       [](sys_info_t* s) { return jw_write_pztPower(s, 1); }, ERR_WRONG_INSTR_BOARD},
      {"PZT power on HESK", P::HESK, plain_cam,
       [](sys_info_t* s) { return jw_write_pztPower(s, 0); }, ERR_WRONG_INSTR_BOARD},
      {"turret move on VANT", P::VANT, plain_cam,
       [](sys_info_t* s) { return jw_motor_move(s, 0, 2, 3); }, ERR_WRONG_INSTR_BOARD},
      {"null output", P::BRANT, plain_cam,
       [](sys_info_t* s) { return jw_read_llcLevel(s, nullptr); }, ERR_INVALID_PARAM},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    // A board is opened only when the personality changes, so cases in a row on one board rely on
    // fresh() for an empty request log. The null test covers the first case.
    if (!board || board->personality() != c.board) open(c.board);
    fresh();
    // Has to follow fresh(), which sets the camera back to XC77CE.
    sys->cameraType = c.camera;
    EXPECT_EQ(c.call(sys), c.result) << c.what;
    EXPECT_EQ(board->requests().size(), c.result == NO_ERROR ? 1u : 0u) << c.what;
  }
  // Refusals of arguments are silent; the caller learns of them by the error code alone.
  EXPECT_EQ(msgs.text(), "");
}

// ---- Replies the decoders must not believe --------------------------------------------------

TEST_F(JwCommands, ComplementedLevelReplyAboveTheMaximumIsRefused) {
  struct Case {
    P board;
    bytes reply;
    err_code_t result;
    std::uint16_t level;
    const char* message;
  };
  // Taken on either side of the maximum. On VANT 0x0E65 is 3685 and decodes to 0, while 0x0E66 is
  // 3686 and must be refused: 3685 - 3686 would wrap to 65535 in 16 bits. A refused reply leaves
  // the caller's 7 in place. HESK has no complement, so 0xFF reads as 255.
  const Case cases[] = {
      {P::VANT, {0x0E, 0x65}, NO_ERROR, 0, ""},
      {P::VANT, {0x00, 0x00}, NO_ERROR, 3685, ""},
      {P::VANT,
       {0x0E, 0x66},
       ERR_JW_RECV_FAILED,
       7,
       "jw_read_llcLevel: level 3686 from the board is above 3685\n"},
      {P::BRANT, {0x0F, 0xFF}, NO_ERROR, 0, ""},
      {P::BRANT,
       {0x10, 0x00},
       ERR_JW_RECV_FAILED,
       7,
       "jw_read_llcLevel: level 4096 from the board is above 4095\n"},
      {P::BRANT,
       {0xFF, 0xFF},
       ERR_JW_RECV_FAILED,
       7,
       "jw_read_llcLevel: level 65535 from the board is above 4095\n"},
      {P::HESK, {0xFF}, NO_ERROR, 255, ""},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    open(c.board);
    // The read is code 6 on BRANT boards, 4 on the others.
    board->set_reply(c.board == P::BRANT ? 6 : 4, c.reply);
    // A marker that none of the accepted replies decodes to, so an untouched output can be told
    // from a decoded one.
    std::uint16_t level = 7;
    EXPECT_EQ(jw_read_llcLevel(sys, &level), c.result);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(msgs.take(), c.message);
  }
}

// Each case is called twice, once with a reply one data byte short and once with a whole one. The
// first must fail with the caller's output unchanged, the second must succeed.
TEST_F(JwCommands, DataReplyShorterThanTheTablesIsRefusedByEveryReadingRoutine) {
  struct Case {
    const char* routine;
    P board;
    // The number carries a marker in and the output back. Each call copies it into a variable of
    // the routine's own type and out again, so outputs of different widths fit one signature.
    std::function<err_code_t(sys_info_t*, std::int64_t*)> call;
    const char* command;
    int wanted;
  };
  // Wraps the routines whose only argument is a byte output; the others need a variable of another
  // type, a further argument or a whole frame buffer.
  auto byte_reader = [](err_code_t (*routine)(sys_info_t*, std::uint8_t*)) {
    return [routine](sys_info_t* s, std::int64_t* out) {
      std::uint8_t v = static_cast<std::uint8_t>(*out);
      err_code_t err = routine(s, &v);
      *out = v;
      return err;
    };
  };
  const Case cases[] = {
      {"jw_read_serialNum", P::LORR,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint32_t v = static_cast<std::uint32_t>(*out);
         err_code_t err = jw_read_serialNum(s, &v);
         *out = v;
         return err;
       },
       "JW2_EE_SERIAL_READ_CMD", 6},
      {"jw_read_buildDate", P::HESK,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint16_t v = static_cast<std::uint16_t>(*out);
         err_code_t err = jw_read_buildDate(s, &v);
         *out = v;
         return err;
       },
       "HESK_EE_SYSDATE_READ_CMD", 4},
      {"jw_read_llcLevel", P::VANT,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint16_t v = static_cast<std::uint16_t>(*out);
         err_code_t err = jw_read_llcLevel(s, &v);
         *out = v;
         return err;
       },
       "VANT_LLC_READ_CMD", 4},
      {"jw_read_io", P::BRANT,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint8_t v = static_cast<std::uint8_t>(*out);
         err_code_t err = jw_read_io(s, 4100, &v);
         *out = v;
         return err;
       },
       "JW1_READ_IO_CMD", 5},
      {"jw_read_motor", P::BRANT,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint8_t v = static_cast<std::uint8_t>(*out);
         err_code_t err = jw_read_motor(s, 0, &v);
         *out = v;
         return err;
       },
       "JW1_MOTOR_READ_CMD", 3},
      {"jw_read_cmd", P::LORR,
       [](sys_info_t* s, std::int64_t* out) {
         std::uint8_t reply[JW_FRAME_SIZE];
         // The whole buffer is filled with the marker, so a single byte copied from the short
         // frame turns the result into -2. The second call does change the buffer, but there only
         // the error code is checked.
         std::fill(reply, reply + JW_FRAME_SIZE, static_cast<std::uint8_t>(*out));
         err_code_t err = jw_read_cmd(s, JW2_SW_VERSION_CMD, reply);
         // Nothing of the frame may have been written.
         *out = std::all_of(reply, reply + JW_FRAME_SIZE,
                            [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(*out); })
                    ? *out
                    : -2;
         return err;
       },
       "JW2_SW_VERSION_CMD", 3},
      {"jw_read_swVersion", P::VANT, byte_reader(jw_read_swVersion), "VANT_SW_VERSION_CMD", 3},
      {"vant_read_kvt_locked", P::VANT, byte_reader(vant_read_kvt_locked),
       "VANT_READ_KVT_LOCKEDP_CMD", 3},
      {"jw_read_expansionBd", P::BRANT, byte_reader(jw_read_expansionBd), "JW1_EXPANSION_BD_CMD",
       3},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    open(c.board);
    fresh();
    // One data byte short: the reply's last byte would be the request's left-overs.
    board->inject(JwFault::short_reply(c.wanted - 3));
    // Fits a byte, so it comes back unchanged from each of the variable types used above.
    std::int64_t out = 0x5A;
    EXPECT_EQ(c.call(sys, &out), ERR_JW_RECV_FAILED) << c.routine;
    EXPECT_EQ(out, 0x5A) << c.routine;
    // The length counts the code and the checksum beside the data. A serial number wants 6, four
    // data bytes and those two. The fault leaves three data bytes, so the message reports length
    // 5, wanted 6.
    EXPECT_EQ(msgs.take(), std::string(c.routine) + ": short reply to " + c.command + ": length " +
                               std::to_string(c.wanted - 1) + ", wanted " +
                               std::to_string(c.wanted) + "\n")
        << c.routine;
    // A short reply is not asked for again, unlike the refused requests in the next test, which go
    // out three times.
    EXPECT_EQ(board->requests().size(), 1u) << c.routine;
    // The whole reply is taken again.
    EXPECT_EQ(c.call(sys, &out), NO_ERROR) << c.routine;
  }
}

// Shows that a failed exchange comes back as ERR_JW_RECV_FAILED with the link layer's own messages
// and nothing added by the command routine.
TEST_F(JwCommands, LinkFailuresReachTheCallerUnchanged) {
  open(P::LORR);
  board->inject(JwFault::refuse(3));
  MsgCapture msgs;
  std::uint32_t serial = 77;
  EXPECT_EQ(jw_read_serialNum(sys, &serial), ERR_JW_RECV_FAILED);
  EXPECT_EQ(serial, 77u);
  EXPECT_EQ(msgs.take(), "ur_writeJW failed: cmd=JW2_EE_SERIAL_READ_CMD\n");
  // The link sent the request three times before giving up. That also uses up the three injected
  // refusals, so the next fault starts from a clean link.
  EXPECT_EQ(board->requests().size(), 3u);

  board->inject(JwFault::bad_checksum(3));
  EXPECT_EQ(jw_write_llcLevel(sys, 10), ERR_JW_RECV_FAILED);
  // One checksum line for each of the three attempts, then a single line for the command as a
  // whole.
  EXPECT_EQ(msgs.take(),
            "ur_readJW: checksum err recv 0 calc 255\nur_readJW: checksum err recv 0 calc 255\n"
            "ur_readJW: checksum err recv 0 calc 255\nur_writeJW failed: cmd=JW2_LLC_SET_CMD\n");
}

// ---- The turret ---------------------------------------------------------------------------------

TEST_F(JwCommands, TurretMoveIsReadBackOnceTheBoardReportsIt) {
  // The move command returns as soon as it is acknowledged, while the turret may still be at its
  // old position. The caller has to poll jw_read_motor to learn when it has arrived.
  open(P::BRANT);
  JwBoardState s = board->state();
  // Makes the board answer two reads with the old position before it reports the new one.
  s.motorPolls = 2;
  board->set_state(s);
  EXPECT_EQ(jw_motor_move(sys, 0, 2, 3), NO_ERROR);
  std::vector<int> seen;
  std::uint8_t position = 0;
  // The position starts at 0, which is not a valid one, so at least one read takes place. The
  // limit of eight reads ends the loop if the target is never reported, and the comparison below
  // then fails.
  while (seen.size() < 8 && position != 3) {
    ASSERT_EQ(jw_read_motor(sys, 0, &position), NO_ERROR);
    seen.push_back(position);
  }
  // Two reads still give position 1, the third gives the target, and the loop stops there.
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 3}));
  EXPECT_EQ(board->state().motorTarget[0], 3);
  // The value byte has to reach the board as given, beside the target position.
  EXPECT_EQ(board->state().motorValue[0], 2);
}

}  // namespace
