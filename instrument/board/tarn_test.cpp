/*
 * Exercises both layers of the Tarn driver against a simulated board and checks four things:
 * result codes, the register accesses the board logged, the state it ended in and the text
 * printed. Tests built on the bare fixture start with the register layer closed and call
 * tarnHwInit themselves; those on TarnOpen start after tarn_open_board, and TarnZoom adds a
 * virtual clock for the polling waits. A typical test takes mark() before the action and then
 * looks only at log entries written after it. Failures are planted with fail_register, which can
 * let some accesses of a port through first, so a test depends on the order in which the driver
 * touches that port.
 */
#include "instrument/board/tarn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "instrument/board/tarn_board_fixture.h"
#include "platform/plat_portio.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Writes = std::vector<std::pair<int, int>>;
// The Windows error number planted in failing port accesses. The expected message texts spell it
// out as "win_err = 31", so the two have to change together.
constexpr std::uint32_t kGenFailure = 31;

// Builds the run of DAC values a stepped move should write, up or down, with both ends included.
// The value is stored before the end test, so equal ends give one entry; counting(-8192, -7692)
// gives 501 entries for 500 steps.
std::vector<int> counting(int from, int to) {
  std::vector<int> out;
  for (int v = from;; v += from <= to ? 1 : -1) {
    out.push_back(v);
    if (v == to) break;
  }
  return out;
}

// ---- Init and done -------------------------------------------------------------------------

using TarnInit = TarnBoardFixture;

TEST_F(TarnInit, BringsTheBoardToRestInOrder) {
  StdoutCapture out;
  ASSERT_EQ(tarnHwInit(), TARN_OK);
  // Pairs are (port, value). Ports 0 and 1 are the motor and ramp control registers: both are
  // cleared first, then the one-shot resets follow for the stack fault (0x08), ground fault (0x20)
  // and zoom over-current (0x08 on port 0). Ports 14 and 15 take the PZT DAC low byte first: -8192
  // is 0xE000 in 16 bits, hence 0x00 and then 0xE0. Ports 12 and 13 take the light DAC.
  EXPECT_EQ(writes(), (Writes{{0, 0x00}, {1, 0x00}, {1, 0x08}, {1, 0x20}, {0, 0x08}, {14, 0x00},
                              {15, 0xE0}, {12, 0x00}, {13, 0x00}}));
  EXPECT_EQ(board.pzt_dac(), -8192);
  EXPECT_EQ(out.text(), "");
}

TEST_F(TarnInit, AFailingStepPrintsItsLineAndLeavesTheLayerClosed) {
  struct Case {
    int port;
    int skip;  // accesses of the port that go through first
    const char* line;
  };
  // The skip count picks the step on a port that init writes more than once. Port 1 is written
  // three times, so 0, 1 and 2 hit the clearing write, the stack fault reset and the ground fault
  // reset. Reordering those writes in init moves the failures to other steps and breaks this
  // table.
  const Case cases[] = {
      {0, 0, "tarnHwInit: motorControl init failed\n"},
      {1, 0, "tarnHwInit: rampControl init failed\n"},
      {1, 1, "tarnHwInit: tarnClearStackFault failed\n"},
      {1, 2, "tarnHwInit: tarnClearGroundFault failed\n"},
      {0, 1, "tarnHwInit: tarnZoomClearOC failed\n"},
      {15, 0, "tarnHwInit: tarnWritePztDac failed\n"},
      {13, 0, "tarnHwInit: tarnWriteLLC failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    board.reset();
    board.fail_register(c.port, 1, kGenFailure, c.skip);
    MsgCapture msgs;
    StdoutCapture out;
    // The code is the same whichever step fails; only the stdout line tells them apart. The
    // driver's own error text goes to the message stream, which is why two captures are needed.
    EXPECT_EQ(tarnHwInit(), TARN_NOT_INIT);
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(msgs.text(), "rtio_in_out failed: win_err = 31\n");
    // Nothing is held open, and every later call is refused.
    EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
    std::uint8_t type = 0;
    EXPECT_EQ(tarnReadBoardType(&type), TARN_NOT_INIT);
    EXPECT_EQ(tarn_read_board_info(sys, &type, nullptr, nullptr), ERR_HW_FAIL);
    // text() leaves the captured text in place, so the driver line from the failed init is still
    // there. Just the board layer's line is new: the refused read never got as far as a port
    // access, which would have added a second driver line.
    EXPECT_EQ(msgs.text(),
              "rtio_in_out failed: win_err = 31\nError reading instrument board type\n");
  }
  // A good board opens again.
  board.reset();
  EXPECT_EQ(tarnHwInit(), TARN_OK);
}

TEST_F(TarnInit, NoDriverPrintsTheOpenLine) {
  board.unplug();
  MsgCapture msgs;
  StdoutCapture out;
  EXPECT_EQ(tarnHwInit(), TARN_NOT_INIT);
  EXPECT_EQ(out.text(), "tarnHwInit: rtio_open failed\n");
  EXPECT_EQ(tarn_open_board(sys), ERR_HW_FAIL);
}

TEST_F(TarnInit, EveryRegisterRoutineRefusesWhileNotInitialised) {
  int v = 0;
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  const std::uint16_t sample = 0;
  // The table is kept by hand, so a new register routine needs an entry here to have its refusal
  // checked. Arguments are valid ones where it matters, such as slot 0 and one real sample, so
  // that TARN_NOT_INIT can't be confused with a range error.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"MotorControl", [] { return tarnMotorControl(1, 1); }},
      {"RampControl", [] { return tarnRampControl(1, 1); }},
      {"ReadVersions", [&] { return tarnReadVersions(&b, &b); }},
      {"ReadBoardType", [&] { return tarnReadBoardType(&b); }},
      {"ZoomCtrl", [] { return tarnZoomCtrl(1); }},
      {"ZoomStop", [] { return tarnZoomStop(); }},
      {"ZoomClearOC", [] { return tarnZoomClearOC(); }},
      {"ReadZoomSwitch0", [&] { return tarnReadZoomSwitch0(&v); }},
      {"ReadZoomSwitch1", [&] { return tarnReadZoomSwitch1(&v); }},
      {"ReadZoomOC", [&] { return tarnReadZoomOC(&v); }},
      {"Shutter", [] { return tarnShutter(1); }},
      {"PztPower", [] { return tarnPztPower(1); }},
      {"PztRelayA", [] { return tarnPztRelayA(1); }},
      {"PztRelayB", [] { return tarnPztRelayB(1); }},
      {"AuxOutput", [] { return tarnAuxOutput(1); }},
      {"ClearStackFault", [] { return tarnClearStackFault(); }},
      {"ClearGroundFault", [] { return tarnClearGroundFault(); }},
      {"WritePztDac", [] { return tarnWritePztDac(0); }},
      {"StepPztDac", [] { return tarnStepPztDac(0); }},
      {"ReadPztDac", [&] { return tarnReadPztDac(&v); }},
      {"GetPztDac", [&] { return tarnGetPztDac(&v); }},
      {"WriteLLC", [] { return tarnWriteLLC(0); }},
      {"ReadLLC", [&] { return tarnReadLLC(&v); }},
      {"ReadCtrlrFault", [&] { return tarnReadCtrlrFault(&v); }},
      {"ReadInstFault", [&] { return tarnReadInstFault(&v); }},
      {"ReadRampBusy", [&] { return tarnReadRampBusy(&v); }},
      {"ReadStackFault", [&] { return tarnReadStackFault(&v); }},
      {"ReadGroundFault", [&] { return tarnReadGroundFault(&v); }},
      {"ReadRampHv", [&] { return tarnReadRampHv(&v); }},
      {"ReadPosA", [&] { return tarnReadPosA(&v); }},
      {"ReadPosB", [&] { return tarnReadPosB(&v); }},
      {"ReadSwitchA", [&] { return tarnReadSwitchA(&v); }},
      {"ReadRampStatus", [&] { return tarnReadRampStatus(&v); }},
      {"SetRampPage", [] { return tarnSetRampPage(8); }},
      {"WriteRampMem", [] { return tarnWriteRampMem(8, 1); }},
      {"ReadRampMem", [&] { return tarnReadRampMem(8, &w); }},
      {"RampLoad", [&] { return tarnRampLoad(0, 1.0, 1, 1, &sample); }},
      {"RampStart", [] { return tarnRampStart(0); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), TARN_NOT_INIT);
  }
  // Closing a layer that is not open succeeds. The empty log then shows that neither this call nor
  // the refused ones above reached the board.
  EXPECT_EQ(tarnHwDone(), TARN_OK);
  EXPECT_TRUE(board.log().empty());
}

TEST_F(TarnInit, DoneTakesThePztDownClearsTheLightAndCloses) {
  ASSERT_EQ(tarnHwInit(), TARN_OK);
  ASSERT_EQ(tarnPztPower(1), TARN_OK);
  ASSERT_EQ(tarnWriteLLC(1234), TARN_OK);
  board.clear_pzt_history();
  const auto from = mark();
  StdoutCapture out;
  EXPECT_EQ(tarnHwDone(), TARN_OK);
  // The run starts at -7692 because a stepped move writes the current value again before leaving
  // it.
  EXPECT_EQ(board.pzt_history(), counting(-7692, -8192));
  // With the PZT on, the ramp register holds 0x54: high voltage 0x40, enable B 0x10 and enable A
  // 0x04. Dropping A leaves 0x50, dropping B leaves 0x40, and the high voltage goes last, leaving
  // 0x00.
  EXPECT_EQ(writes_of(1, from), (std::vector<int>{0x50, 0x40, 0x00}));
  EXPECT_EQ(board.light_dac(), 0);
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
  EXPECT_EQ(out.text(), "");
  int v = 0;
  EXPECT_EQ(tarnReadLLC(&v), TARN_NOT_INIT);
}

TEST_F(TarnInit, DoneClosesTheDriverAlsoAfterAFailedStep) {
  ASSERT_EQ(tarnHwInit(), TARN_OK);
  ASSERT_EQ(tarnPztPower(1), TARN_OK);
  // The handle is saved before the close because the layer forgets it afterwards. Closing the
  // saved copy must then fail, which proves that the driver handle itself was released and not
  // merely the layer's variable reset.
  const auto handle = static_cast<plat_portio_handle_t>(tarn_handle_for_tests());
  board.fail_register(1, 1, kGenFailure);
  MsgCapture msgs;
  StdoutCapture out;
  EXPECT_EQ(tarnHwDone(), TARN_NOT_INIT);
  EXPECT_EQ(out.text(), "tarnHwDone: tarnPztPower(0) failed\n");
  EXPECT_EQ(tarn_handle_for_tests(), PLAT_PORTIO_CLOSED);
  EXPECT_FALSE(plat_portio_close(handle));  // already closed by done
}

TEST_F(TarnInit, AReopenWritesThePageWithTheFirstWord) {
  ASSERT_EQ(tarnHwInit(), TARN_OK);
  // The first access writes its page, whichever page it is.
  EXPECT_EQ(tarnWriteRampMem(32760, 0x0123), TARN_OK);
  // One page change costs two writes, one for each page register. Address 32760 is the first word
  // of page 4095 (4095 x 8), so 32761 and 32762 below lie in the same page.
  EXPECT_EQ(board.page_writes(), 2);
  EXPECT_EQ(tarnWriteRampMem(32761, 0x0124), TARN_OK);
  EXPECT_EQ(board.page_writes(), 2);
  ASSERT_EQ(tarnHwDone(), TARN_OK);
  ASSERT_EQ(tarnHwInit(), TARN_OK);
  EXPECT_EQ(tarnWriteRampMem(32762, 0x0125), TARN_OK);
  // The page is the same as before the close, yet it is written again, taking the count from 2 to
  // 4. Init must forget the remembered page: the board's page registers can't be assumed to hold
  // it after a reopen, and a skipped write could send the word to the wrong address.
  EXPECT_EQ(board.page_writes(), 4);
  EXPECT_EQ(board.memory(32762), 0x0125);
}

// ---- PZT ------------------------------------------------------------------------------------

struct TarnOpen : TarnBoardFixture {
  // The base SetUp has to run first, since it resets the register layer and fills in the record
  // that tarn_open_board checks. A failed ASSERT here keeps the test body from running on a closed
  // board.
  void SetUp() override {
    TarnBoardFixture::SetUp();
    ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  }
};

TEST_F(TarnOpen, PztOnAndOffStepEveryValueBetweenRestAndBase) {
  board.clear_pzt_history();
  auto from = mark();
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  EXPECT_EQ(board.pzt_history(), counting(-8192, -7692));
  EXPECT_EQ(board.pzt_history().size(), 501u);
  // The resets go out as 0x08 and 0x20, not 0x08 and 0x28, because one-shot bits are not carried
  // into the next write. The bits that stay then build up: 0x40 high voltage, 0x44 with enable A,
  // 0x54 with enable B.
  EXPECT_EQ(writes_of(1, from), (std::vector<int>{0x08, 0x20, 0x40, 0x44, 0x54}));
  // High voltage goes on before the first step, the enables after the last.
  const Writes w = writes(from);
  // Entries 0 to 2 are the two resets and the high voltage, so entry 3 is the low byte of the
  // first DAC write, -8192. Counting from the end, the last two entries are the enables, and the
  // one before them is the high byte of -7692, which is 0xE1F4.
  EXPECT_EQ(w[3], (std::pair<int, int>{14, 0x00}));
  EXPECT_EQ(w[w.size() - 3], (std::pair<int, int>{15, 0xE1}));
  EXPECT_TRUE(board.hv_on());

  board.clear_pzt_history();
  from = mark();
  ASSERT_EQ(tarn_pzt_power(sys, 0), NO_ERROR);
  EXPECT_EQ(board.pzt_history(), counting(-7692, -8192));
  EXPECT_EQ(writes_of(1, from), (std::vector<int>{0x50, 0x40, 0x00}));
  EXPECT_FALSE(board.hv_on());
}

TEST_F(TarnOpen, PztDacWritesStepFromTheValueLastWritten) {
  board.clear_pzt_history();
  ASSERT_EQ(tarn_write_pzt_dac(sys, -8190), NO_ERROR);
  ASSERT_EQ(tarn_write_pzt_dac(sys, -8192), NO_ERROR);
  // Each call repeats its starting value, so -8190 appears twice: as the end of the first move and
  // the start of the second.
  EXPECT_EQ(board.pzt_history(), (std::vector<int>{-8192, -8191, -8190, -8190, -8191, -8192}));
  int v = 0;
  ASSERT_EQ(tarn_read_pzt_dac(sys, &v), NO_ERROR);
  EXPECT_EQ(v, -8192);
}

TEST_F(TarnOpen, OneShotBitsAreNeverKept) {
  ASSERT_EQ(tarnClearStackFault(), TARN_OK);
  ASSERT_EQ(tarnAuxOutput(1), TARN_OK);
  ASSERT_EQ(tarnZoomClearOC(), TARN_OK);
  ASSERT_EQ(tarnShutter(1), TARN_OK);
  // What is left is the auxiliary output's 0x80 alone. Had the stack fault reset stayed in the
  // shadow, the auxiliary write would have sent 0x88.
  EXPECT_EQ(board.ramp_control(), 0x80);
  // A held over-current reset would hide every later over current.
  EXPECT_EQ(board.motor_control(), 0x10);
}

TEST_F(TarnOpen, StatusReadsGiveTheBoardsInputs) {
  std::uint8_t type = 0, v1 = 0, v2 = 0;
  // Both versions come from one byte: 0x73 gives 3 from the low four bits and 7 from the high
  // four.
  board.set_versions(0x73);
  ASSERT_EQ(tarn_read_board_info(sys, &type, &v1, &v2), NO_ERROR);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(v1, 3);
  EXPECT_EQ(v2, 7);
  ASSERT_EQ(tarn_read_board_info(sys, nullptr, nullptr, &v2), NO_ERROR);

  struct Input {
    bool posA, posB, switchA;
    int a, b, s;
  };
  // The two position inputs have opposite senses: a set input reads as position 1 for A but as
  // position 2 for B. Switch A is passed on as 0 or 1.
  for (const Input& c : {Input{false, false, false, 2, 1, 0}, Input{true, true, true, 1, 2, 1}}) {
    board.set_inputs(c.posA, c.posB, c.switchA);
    int a = 0, b = 0, s = 0;
    ASSERT_EQ(tarn_read_position_a(sys, &a), NO_ERROR);
    ASSERT_EQ(tarn_read_position_b(sys, &b), NO_ERROR);
    ASSERT_EQ(tarn_read_switch_a(sys, &s), NO_ERROR);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(s, c.s);
  }
}

TEST_F(TarnOpen, SupplyAndPztFaultsArePrinted) {
  struct Case {
    bool ctrlrGood, instGood;
    int fault;
    const char* text;
  };
  // The fault value is 1 whether one supply is bad or both; only the messages say which.
  for (const Case& c : {Case{true, true, 0, ""},
                        Case{false, true, 1, "Controller board power supply fault\n"},
                        Case{true, false, 1, "Instrument board power supply fault\n"},
                        Case{false, false, 1,
                             "Controller board power supply fault\n"
                             "Instrument board power supply fault\n"}}) {
    board.set_supplies(c.ctrlrGood, c.instGood);
    MsgCapture msgs;
    int fault = -1;
    EXPECT_EQ(tarn_read_ps_faults(sys, &fault), NO_ERROR);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(msgs.text(), c.text);
  }
  board.set_supplies(true, true);
  // Skipping one access of port 0 lets the controller supply read succeed and makes the instrument
  // supply read fail. The 512 in the message is TARN_IO_FAIL.
  board.fail_register(0, 1, kGenFailure, 1);
  {
    MsgCapture msgs;
    int fault = 0;
    EXPECT_EQ(tarn_read_ps_faults(sys, &fault), ERR_HW_FAIL);
    EXPECT_EQ(msgs.text(), "rtio_in_out failed: win_err = 31\ntarnReadInstFault returned 512\n");
  }

  board.set_faults(true, true);
  MsgCapture msgs;
  int flags = 0;
  ASSERT_EQ(tarn_read_pzt_faults(sys, &flags), NO_ERROR);
  // Stack fault 1 plus ground fault 2.
  EXPECT_EQ(flags, 3);
  EXPECT_EQ(msgs.take(), "Tarn pzt stack fault\nTarn pzt ground fault\n");
  ASSERT_EQ(tarn_clear_pzt_faults(sys), NO_ERROR);
  ASSERT_EQ(tarn_read_pzt_faults(sys, &flags), NO_ERROR);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(TarnOpen, RampHighVoltageKeepsTheFlagWhenTheReadFails) {
  int flag = -1;
  ASSERT_EQ(tarn_read_ramp_hv(sys, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  ASSERT_EQ(tarn_read_ramp_hv(sys, &flag), NO_ERROR);
  EXPECT_EQ(flag, 1);
  board.fail_register(1, 1, kGenFailure);
  MsgCapture msgs;
  // A failed read still answers NO_ERROR, so the result code can't reveal it. A caller that needs
  // to know has to preset the flag to something other than 0 or 1, as the 7 does here.
  flag = 7;
  EXPECT_EQ(tarn_read_ramp_hv(sys, &flag), NO_ERROR);
  EXPECT_EQ(flag, 7);
  int idle = 0;
  ASSERT_EQ(tarn_read_ramp_idle(sys, &idle), NO_ERROR);
  EXPECT_EQ(idle, 1);
}

// ---- Light level ----------------------------------------------------------------------------

TEST_F(TarnOpen, LightLevelIsWrittenInvertedAndReadBack) {
  EXPECT_EQ(tarn_set_llc(sys, 4096), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(tarn_set_llc(sys, -1), ERR_PARAM_OUT_OF_RANGE);
  // The DAC gets 4095 - level, so 1000 goes out as 3095. Reading back undoes the inversion and
  // returns the caller's level.
  for (auto [level, dac] : {std::pair{0, 4095}, std::pair{4095, 0}, std::pair{1000, 3095}}) {
    ASSERT_EQ(tarn_set_llc(sys, level), NO_ERROR);
    EXPECT_EQ(board.light_dac(), dac);
    int got = -1;
    ASSERT_EQ(tarn_get_llc(sys, &got), NO_ERROR);
    EXPECT_EQ(got, level);
  }
}

// A ZEB410's light is its camera shutter: the level goes to the frame grabber's shutter-level
// routines, whose range (above 1, at most the camera's maximum) is not the light DAC's.
TEST_F(TarnOpen, Zeb410LightLevelGoesToTheCameraShutter) {
  sys->sysType = SYS_ZEB410;
  sys->instrOn = 0;  // a shutter set with the instrument off sends nothing and succeeds
  const auto from = mark();
  EXPECT_EQ(tarn_set_llc(sys, 1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(tarn_set_llc(sys, 533), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(tarn_set_llc(sys, 300), NO_ERROR);
  // The 300 set above does not come back, because nothing was sent while the instrument was off. A
  // shutter reading of 0 maps to the top level, 532, which is also the highest level that can be
  // set: 533 was refused.
  int got = 0;
  EXPECT_EQ(tarn_get_llc(sys, &got), NO_ERROR);
  EXPECT_EQ(got, 532);  // the shutter reads 0 with the instrument off: the brightest level
  EXPECT_EQ(mark(), from);
}

// ---- Ramps ----------------------------------------------------------------------------------

TEST_F(TarnOpen, RampWordsCarryTheScaledSampleOffsetAndItsFlagBit) {
  // Gain 4095 is scale 1. Sample 0 becomes -7692, which is 0x21F4 in 14 bits, and its flag bit
  // makes that 0xA1F4. Sample 7692 lands on DAC value 0, and 15883 on 8191, the top of the DAC
  // range, which is why no larger scaled sample is accepted.
  const std::uint16_t samples[] = {0x8000, 7692, 15883, 0x8000 | 15883};
  ASSERT_EQ(tarn_ramp_load(sys, 0, 4095, 100, 4, samples), NO_ERROR);
  EXPECT_EQ(board.memory(0), 0xA1F4);
  EXPECT_EQ(board.memory(1), 0x0000);
  EXPECT_EQ(board.memory(2), 8191);
  EXPECT_EQ(board.memory(3), 0x8000 | 8191);
  // Gain 2 x 4095 doubles the sample.
  const std::uint16_t half = 100;
  ASSERT_EQ(tarn_ramp_load(sys, 1, 8190, 100, 1, &half), NO_ERROR);
  EXPECT_EQ(board.memory(16384), (200 - 7692) & 0x3FFF);
}

TEST_F(TarnOpen, ASampleOutOfRangeIsRefusedWithItsValue) {
  struct Case {
    int gain;
    std::uint16_t sample;
    const char* text;
  };
  // The limit applies after scaling: 7942 is fine at gain 4095 but doubles to 15884, one too many,
  // at 8190. Negative results are refused as well. In the last case the product is about 8.6
  // thousand million, while the message shows the largest int.
  for (const Case& c : {Case{4095, 15884, "scaledValue = 15884"},
                        Case{8190, 7942, "scaledValue = 15884"},
                        Case{-4095, 2, "scaledValue = -1"},
                        // Far beyond any int: refused as the double it is.
                        Case{INT_MAX, 0x3FFF, "scaledValue = 2147483647"}}) {
    SCOPED_TRACE(c.text);
    // The bad sample sits second, so its word would go to address 16385, one past the start of
    // slot 1. The marker 0x1111 placed there must survive the refused load.
    const std::uint16_t samples[] = {0, c.sample, 200};
    board.set_memory(16385, 0x1111);
    MsgCapture msgs;
    EXPECT_EQ(tarn_ramp_load(sys, 1, c.gain, 10, 3, samples), ERR_RAMP_LOAD);
    EXPECT_EQ(msgs.text(), std::string("tarnRampLoad: ") + c.text + " out of range [0,15883]\n");
    EXPECT_EQ(board.memory(16385), 0x1111);
  }
  // The slot counts as loaded all the same.
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(tarn_ramp_start(sys, 1), NO_ERROR);
}

TEST_F(TarnOpen, SlotAndLengthAreCheckedBeforeAnyWrite) {
  // One sample more than a slot holds, so that the over-long count still has real data behind it.
  std::vector<std::uint16_t> samples(16385, 100);
  const auto from = mark();
  EXPECT_EQ(tarnRampLoad(4, 1.0, 1, 0, samples.data()), TARN_BAD_SLOT);
  EXPECT_EQ(tarnRampLoad(-1, 1.0, 1, 0, samples.data()), TARN_BAD_SLOT);
  EXPECT_EQ(tarnRampLoad(0, 1.0, 16385, 0, samples.data()), TARN_RAMP_RANGE);
  EXPECT_EQ(tarn_ramp_load(sys, 4, 4095, 0, 1, samples.data()), ERR_RAMP_LOAD);
  EXPECT_EQ(mark(), from);
  // A load refused for its length leaves slot 0 unloaded, unlike one refused for a sample's value,
  // after which the slot can be started.
  EXPECT_EQ(tarnRampStart(0), TARN_SLOT_NOT_LOADED);
}

TEST_F(TarnOpen, AFullSlotLoadsAndReadsBackWithOnePageWritePerPage) {
  std::vector<std::uint16_t> samples(TARN_SLOT_SIZE);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Values stay within 0..15883, so none is refused at scale 1, and every third one carries the
    // flag bit to show that it passes through beside all sorts of values.
    samples[i] = static_cast<std::uint16_t>((i * 7) % 15884 | (i % 3 == 0 ? 0x8000 : 0));
  }
  const int pagesBefore = board.page_writes();
  ASSERT_EQ(tarn_ramp_load(sys, 3, 4095, 50, TARN_SLOT_SIZE, samples.data()), NO_ERROR);
  // 16384 words fill 2048 pages at two register writes each, 4096 in all. The count is taken
  // before the loop below, whose reads select pages too.
  EXPECT_EQ(board.page_writes() - pagesBefore, 2 * TARN_SLOT_SIZE / 8);
  for (int i = 0; i < TARN_SLOT_SIZE; ++i) {
    const std::uint16_t s = samples[static_cast<std::size_t>(i)];
    const auto expected = static_cast<std::uint16_t>((((s & 0x3FFF) - 7692) & 0x3FFF) | (s & 0x8000));
    ASSERT_EQ(board.memory(3 * TARN_SLOT_SIZE + i), expected) << i;
    std::uint16_t word = 0;
    ASSERT_EQ(tarnReadRampMem(3 * TARN_SLOT_SIZE + i, &word), TARN_OK);
    ASSERT_EQ(word, expected) << i;
  }
}

TEST_F(TarnOpen, ARampStartsWithItsAddressesAndRateAndTheDacFollowsIt) {
  std::vector<std::uint16_t> samples(100, 7692);
  samples.back() = 692;  // plays -7000 at the end
  ASSERT_EQ(tarn_ramp_load(sys, 2, 4095, 321, 100, samples.data()), NO_ERROR);
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  board.set_ramp_reads(1);
  const auto from = mark();
  MsgCapture msgs;
  ASSERT_EQ(tarn_ramp_start(sys, 2), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(board.ramp_start_address(), 32768);
  // The end address is that of the last sample, not one past it: 32768 + 100 - 1.
  EXPECT_EQ(board.ramp_end_address(), 32867);
  EXPECT_EQ(board.ramp_rate(), 321);
  EXPECT_EQ(board.ramp_starts(), 1);
  // A start is a single write of the ramp register: the powered state 0x54 with start bit 0x01
  // added.
  EXPECT_EQ(writes_of(1, from), (std::vector<int>{0x55}));
  ASSERT_EQ(tarnAuxOutput(1), TARN_OK);
  EXPECT_EQ(board.ramp_control(), 0xD4);  // the start bit went once

  // The ramp has played to its end: the DAC steps on from the value it left.
  int idle = 0;
  ASSERT_EQ(tarn_read_ramp_idle(sys, &idle), NO_ERROR);
  EXPECT_EQ(idle, 1);
  board.clear_pzt_history();
  ASSERT_EQ(tarn_write_pzt_dac(sys, -7692), NO_ERROR);
  // The starting point is the last word played, 692 - 7692 = -7000, taken from ramp memory.
  // Starting from the value last written, -7692, would give a history of one entry and make the
  // output jump 692 counts at once.
  EXPECT_EQ(board.pzt_history(), counting(-7000, -7692));
}

TEST_F(TarnOpen, RampStartReportsEveryFlagAndRefusesBadSlots) {
  const std::uint16_t sample = 7692;
  ASSERT_EQ(tarn_ramp_load(sys, 0, 4095, 1, 1, &sample), NO_ERROR);
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  struct Case {
    const char* name;
    // Kept as a function so that it runs after the case's own open, load and power-up. An ASSERT
    // inside it leaves only the function, not the test.
    std::function<void()> arrange;
    err_code_t result;
    const char* text;
  };
  // All conditions present are printed, not just the first. ERR_RAMP_BUSY is returned when a
  // running ramp is the sole obstacle; together with a fault the answer is ERR_HW_FAIL, as the
  // last case shows.
  const Case cases[] = {
      {"running",
       [&] {
         board.set_ramp_reads(100);
         ASSERT_EQ(tarnRampStart(0), TARN_OK);
       },
       ERR_RAMP_BUSY, "tarn_ramp_start: ramp already in progress\n"},
      {"stack", [&] { board.set_faults(true, false); }, ERR_HW_FAIL,
       "tarn_ramp_start: pzt stack fault\n"},
      {"ground", [&] { board.set_faults(false, true); }, ERR_HW_FAIL,
       "tarn_ramp_start: pzt ground fault\n"},
      {"hv off", [&] { ASSERT_EQ(tarnRampControl(0x40, 0), TARN_OK); }, ERR_HW_FAIL,
       "tarn_ramp_start: ramp high voltage off\n"},
      {"controller", [&] { board.set_supplies(false, true); }, ERR_HW_FAIL,
       "tarn_ramp_start: controller board power supply fault\n"},
      {"instrument", [&] { board.set_supplies(true, false); }, ERR_HW_FAIL,
       "tarn_ramp_start: instrument power supply fault\n"},
      {"running and stack",
       [&] {
         board.set_ramp_reads(100);
         ASSERT_EQ(tarnRampStart(0), TARN_OK);
         board.set_faults(true, false);
       },
       ERR_HW_FAIL, "tarn_ramp_start: ramp already in progress\ntarn_ramp_start: pzt stack fault\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults, supplies and a running ramp would carry over into the next case, so board and layer
    // both start afresh. The layer then has to be opened, loaded and powered again.
    board.reset();
    tarn_reset_for_tests();
    ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
    ASSERT_EQ(tarn_ramp_load(sys, 0, 4095, 1, 1, &sample), NO_ERROR);
    ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
    c.arrange();
    // Counted after arrange, since two of the cases start a ramp themselves.
    const int starts = board.ramp_starts();
    MsgCapture msgs;
    EXPECT_EQ(tarn_ramp_start(sys, 0), c.result);
    EXPECT_EQ(msgs.text(), c.text);
    EXPECT_EQ(board.ramp_starts(), starts);
  }
  board.reset();
  tarn_reset_for_tests();
  ASSERT_EQ(tarn_open_board(sys), NO_ERROR);
  ASSERT_EQ(tarn_pzt_power(sys, 1), NO_ERROR);
  ASSERT_EQ(tarn_ramp_load(sys, 0, 4095, 1, 1, &sample), NO_ERROR);
  MsgCapture msgs;
  // Slot 7 does not exist, while slot 1 exists but was never loaded since the reset. Both give the
  // same code, and the message makes the difference.
  EXPECT_EQ(tarn_ramp_start(sys, 7), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "tarn_ramp_start: invalid slot 7\n");
  EXPECT_EQ(tarn_ramp_start(sys, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "tarn_ramp_start: slot 1 not initialized\n");
  // An access that fails while the ramp is being set up must end the call before the start bit
  // goes out, hence the start count of 0 below.
  board.fail_register(6, 1, kGenFailure);
  EXPECT_EQ(tarn_ramp_start(sys, 0), ERR_HW_FAIL);
  EXPECT_EQ(msgs.take(),
            "rtio_in_out failed: win_err = 31\ntarn_ramp_start: tarnRampStart returned 512\n");
  EXPECT_EQ(board.ramp_starts(), 0);
}

// ---- Zoom -----------------------------------------------------------------------------------

struct TarnZoom : TarnOpen {
  // The zoom waits 250 ms between polls, so a time-out would cost five real seconds. On the
  // virtual clock the waits pass at once and the elapsed time can be checked exactly.
  ScopedVirtualTime virtual_time;
};

TEST_F(TarnZoom, MovesPollAndReportAsTheMotorDoes) {
  using Mode = sim::TarnBoard::ZoomMode;
  struct Case {
    const char* name;
    Mode mode;
    int reads;
    int failRead;  // fail the zoom's first status read
    err_code_t result;
    const char* text;
    int state;
    double seconds;
  };
  // Times follow from the polls. Arriving on the third read means two waits, 0.5 s; tripping on
  // the second means one, 0.25 s; and never arriving uses up all 20, 5.0 s. A failed first read
  // ends the move with no wait at all.
  const Case cases[] = {
      {"arrives", Mode::Arrive, 3, 0, NO_ERROR, "", TARN_ZOOM_AT_1, 0.5},
      {"never", Mode::Never, 0, 0, ERR_HW_FAIL, "tarn_change_zoom: time out error\n",
       TARN_ZOOM_TIMED_OUT, 5.0},
      {"trips", Mode::Trip, 2, 0, ERR_HW_FAIL, "tarn_change_zoom: over current error\n",
       TARN_ZOOM_OVER_CURRENT, 0.25},
      {"read fails", Mode::Arrive, 3, 1, ERR_HW_FAIL,
       "rtio_in_out failed: win_err = 31\ntarn_change_zoom: tarnZoomCtrl returned 512\n",
       TARN_ZOOM_AT_0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.set_zoom_at(0);
    board.set_zoom(c.mode, c.reads);
    // Makes the layer forget the position reached in the previous case. A zoom believed to be at 1
    // already would answer the request for 1 without driving the motor.
    ASSERT_EQ(tarnZoomStop(), TARN_OK);
    // Port 0 takes the motor writes as well as giving the status. The one access let through is
    // the write that starts the motor, so the failure falls on the first read.
    if (c.failRead) board.fail_register(0, 1, kGenFailure, 1);
    MsgCapture msgs;
    const double t0 = u_seconds_now();
    EXPECT_EQ(tarn_change_zoom(sys, 1), c.result);
    EXPECT_NEAR(u_seconds_now() - t0, c.seconds, 1e-6);
    EXPECT_EQ(msgs.text(), c.text);
    EXPECT_EQ(tarn_zoom_state_for_tests(), c.state);
    if (c.mode == Mode::Never) {
      EXPECT_EQ(board.motor_control() & 3, 0);  // stopped
    }
  }
}

TEST_F(TarnZoom, AFirstRequestForPositionZeroDrivesTheMotor) {
  board.set_zoom_at(1);
  board.set_zoom(sim::TarnBoard::ZoomMode::Arrive, 2);
  ASSERT_EQ(tarn_change_zoom(sys, 0), NO_ERROR);
  // A freshly opened layer must not take the zoom to be at 0. State 0 means "at position 0", so a
  // state that merely began as zero would skip this move and leave the zoom at 1.
  EXPECT_EQ(board.zoom_drives(), 1);
  int pos = -2;
  ASSERT_EQ(tarn_read_zoom_pos(sys, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0);
  // There now: a second request touches nothing.
  const auto from = mark();
  ASSERT_EQ(tarn_change_zoom(sys, 0), NO_ERROR);
  EXPECT_EQ(mark(), from);
}

TEST_F(TarnZoom, OverCurrentIsReadAndCleared) {
  board.set_zoom_at(0);
  board.set_zoom(sim::TarnBoard::ZoomMode::Trip, 1);
  MsgCapture msgs;
  ASSERT_EQ(tarn_change_zoom(sys, 1), ERR_HW_FAIL);
  msgs.clear();
  int oc = 0;
  ASSERT_EQ(tarn_read_zoom_oc(sys, &oc), NO_ERROR);
  EXPECT_EQ(oc, 1);
  EXPECT_EQ(msgs.take(), "Tarn zoom motor over current trip\n");
  int pos = 0;
  ASSERT_EQ(tarn_read_zoom_pos(sys, &pos), NO_ERROR);
  // After a trip the zoom may have stopped between its two ends, so neither 0 nor 1 is reported.
  EXPECT_EQ(pos, -1);
  ASSERT_EQ(tarn_clear_zoom_oc(sys), NO_ERROR);
  ASSERT_EQ(tarn_read_zoom_oc(sys, &oc), NO_ERROR);
  EXPECT_EQ(oc, 0);
  EXPECT_EQ(msgs.text(), "");
}

// ---- Systems and boards ---------------------------------------------------------------------

TEST_F(TarnOpen, SkippedSystemsTouchNoRegister) {
  struct System {
    SYS_TYPE type;
    LLC_INSTR_TYPE llc;
  };
  for (const System& s : {System{SYS_ZEB410, LLC_INSTR_TARN}, System{SYS_WENDRIK, LLC_INSTR_NONE},
                          System{SYS_WENDRIK, LLC_INSTR_LQ240KS}}) {
    SCOPED_TRACE(static_cast<int>(s.type) * 10 + s.llc);
    sys->sysType = s.type;
    sys->llcInstrType = s.llc;
    const auto from = mark();
    // The 7 shows which outputs a skipped routine writes. The zoom position is set to -1, so the 7
    // is put back afterwards; the remaining reads leave their output alone, and callers must not
    // take it for a reading.
    int v = 7;
    EXPECT_EQ(tarn_change_zoom(sys, 1), NO_ERROR);
    EXPECT_EQ(tarn_read_zoom_pos(sys, &v), NO_ERROR);
    EXPECT_EQ(v, -1);
    v = 7;
    EXPECT_EQ(tarn_read_zoom_oc(sys, &v), NO_ERROR);
    EXPECT_EQ(tarn_clear_zoom_oc(sys), NO_ERROR);
    EXPECT_EQ(tarn_change_shutter(sys, 1), NO_ERROR);
    EXPECT_EQ(tarn_set_aux(sys, 1), NO_ERROR);
    EXPECT_EQ(tarn_read_switch_a(sys, &v), NO_ERROR);
    EXPECT_EQ(tarn_read_position_a(sys, &v), NO_ERROR);
    EXPECT_EQ(tarn_read_position_b(sys, &v), NO_ERROR);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(mark(), from);
  }
  // A Wendrik system lighting through the board has them all.
  sys->llcInstrType = LLC_INSTR_TARN;
  EXPECT_EQ(tarn_change_shutter(sys, 1), NO_ERROR);
  EXPECT_EQ(board.motor_control(), 0x10);
}

TEST_F(TarnOpen, ARecordOfAnotherBoardIsRefused) {
  sys->instrBdType = BD_LORR;
  int v = 0;
  std::uint8_t b = 0;
  const std::uint16_t s = 0;
  const std::vector<std::pair<const char*, std::function<err_code_t()>>> calls = {
      {"open_board", [&] { return tarn_open_board(sys); }},
      {"close_board", [&] { return tarn_close_board(sys); }},
      {"read_board_info", [&] { return tarn_read_board_info(sys, &b, &b, &b); }},
      {"read_ps_faults", [&] { return tarn_read_ps_faults(sys, &v); }},
      {"change_zoom", [&] { return tarn_change_zoom(sys, 1); }},
      {"read_zoom_pos", [&] { return tarn_read_zoom_pos(sys, &v); }},
      {"read_zoom_oc", [&] { return tarn_read_zoom_oc(sys, &v); }},
      {"clear_zoom_oc", [&] { return tarn_clear_zoom_oc(sys); }},
      {"change_shutter", [&] { return tarn_change_shutter(sys, 1); }},
      {"set_aux", [&] { return tarn_set_aux(sys, 1); }},
      {"read_switch_a", [&] { return tarn_read_switch_a(sys, &v); }},
      {"read_position_a", [&] { return tarn_read_position_a(sys, &v); }},
      {"read_position_b", [&] { return tarn_read_position_b(sys, &v); }},
      {"pzt_power", [&] { return tarn_pzt_power(sys, 1); }},
      {"read_pzt_faults", [&] { return tarn_read_pzt_faults(sys, &v); }},
      {"write_pzt_dac", [&] { return tarn_write_pzt_dac(sys, 0); }},
      {"read_pzt_dac", [&] { return tarn_read_pzt_dac(sys, &v); }},
      {"read_ramp_hv", [&] { return tarn_read_ramp_hv(sys, &v); }},
      {"set_llc", [&] { return tarn_set_llc(sys, 0); }},
      {"get_llc", [&] { return tarn_get_llc(sys, &v); }},
      {"set_wend_llc", [&] { return tarn_set_wend_llc(sys, 0); }},
      {"ramp_load", [&] { return tarn_ramp_load(sys, 0, 4095, 1, 1, &s); }},
      {"ramp_start", [&] { return tarn_ramp_start(sys, 0); }},
  };
  const auto from = mark();
  // The type check comes before anything else in each of these, close_board included. The layer
  // therefore stays open, which the two calls after the loop rely on to succeed.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), ERR_WRONG_INSTR_BOARD);
  }
  EXPECT_EQ(mark(), from);
  // These two do not look at the board type.
  EXPECT_EQ(tarn_clear_pzt_faults(sys), NO_ERROR);
  EXPECT_EQ(tarn_read_ramp_idle(sys, &v), NO_ERROR);
}

}  // namespace
