/*
 * Drives the simulated PMAC library through its own C entry points, as a host would, and checks
 * what they answer. The control API prepares boards, programs and faults before those calls and
 * reads the state behind them afterwards. Entry-point calls need a board that was added and then
 * opened, while the control API also works on a closed one. Violations and the transcript pile up
 * from one reset to the next, so an empty violation list covers the test up to that point. Tests
 * with searches, parking or due times run on virtual time and step the clock themselves.
 */
#include "sim/libs/pmac/sim_pmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motion/backends/pmac_binding.h"
#include "platform/plat_clock.h"
#include "tests/support/virtual_time.h"

// The library's entry points, as the simulation exports them.
extern "C" {
// Expands to one declaration for each entry in the binding's list, so the tests call with the
// signatures the binding uses. C linkage keeps the names unmangled for the linker.
#define SIM_PMAC_DECLARE(name, result, params) result name params;
MC_PMAC_ENTRY_POINTS(SIM_PMAC_DECLARE)
#undef SIM_PMAC_DECLARE
}

namespace {

using Strings = std::vector<std::string>;

// The simulation's state outlives a test, so it is reset on both sides: before, against leftovers
// of other code in the process, and after, so that no board or delivery thread remains.
struct SimPmac : ::testing::Test {
  void SetUp() override { sim_pmac::reset(); }
  void TearDown() override { sim_pmac::reset(); }
};

// A variable can vanish or change its type between firmwares: M513 exists in 2.4 but not in 3.0,
// and P406 is a long in 0.9 and a double in 1.0. The last check passes a null type pointer, which
// is accepted when just the existence matters.
TEST_F(SimPmac, VariablesFollowTheFirmwaresTable) {
  char type = 0;
  EXPECT_TRUE(sim_pmac::variable_exists('M', 513, 2, 4, &type));
  EXPECT_EQ(type, 'L');
  EXPECT_FALSE(sim_pmac::variable_exists('M', 513, 3, 0, &type));
  EXPECT_TRUE(sim_pmac::variable_exists('P', 406, 1, 0, &type));
  EXPECT_EQ(type, 'D');
  EXPECT_TRUE(sim_pmac::variable_exists('P', 406, 0, 9, &type));
  EXPECT_EQ(type, 'L');
  EXPECT_FALSE(sim_pmac::variable_exists('P', 87, 2, 5, &type));
  EXPECT_TRUE(sim_pmac::variable_exists('P', 912, 0, 0, nullptr));
}

// Mixes permitted and refused calls on one open board of firmware 2.4 and then counts the
// violations. The indexes into the list depend on the order of the calls, so a call added in
// between shifts them.
TEST_F(SimPmac, StrictAboutEveryCall) {
  sim_pmac::add_board(2, 2, 4);
  EXPECT_EQ(PmacReadReady(2), 0);  // not open
  ASSERT_EQ(OpenPmacDevice(2), 1);
  EXPECT_EQ(OpenPmacDevice(2), 0);  // open already
  // A missing board is an ordinary failure to open, so this call adds to the transcript but not to
  // the violations.
  EXPECT_EQ(OpenPmacDevice(5), 0);  // no such board: refused, no violation
  EXPECT_EQ(PmacGetVariableLong(2, 'P', 1, -1), 2);
  EXPECT_EQ(PmacGetVariableLong(2, 'P', 2, -1), 4);
  EXPECT_EQ(PmacGetVariableLong(2, 'P', 4000, -1), -1);     // unknown
  EXPECT_EQ(PmacGetVariableLong(2, 'X', 1, -1), -1);        // bad letter
  EXPECT_EQ(PmacGetVariableLong(2, 'P', 150, -1), -1);      // a double
  EXPECT_EQ(PmacGetVariableDouble(2, 'P', 151, 0.5), 0.5);  // a long
  PmacSetVariableLong(2, 'M', 813, 0);                      // not in 2.4
  int not_an_event = 0;
  EXPECT_EQ(PmacINTRFireEventInit(2, &not_an_event, 0xFF), 0);  // wrong mask
  char line[1];
  // A limit of 1 leaves room for the terminator and no character. The call answers 0 and counts as
  // a violation, the ninth of the 14.
  EXPECT_EQ(PmacGetLineA(2, line, 1), 0);
  PmacConfigure(nullptr, 2);
  PmacINTRFuncCallInit(2, nullptr, 0, 0);
  PmacDownloadA(2, nullptr, nullptr, nullptr, "f", 0, 0, 0, 0);
  PmacAbortDownload(2);
  PmacSetMaxDownloadErrors(3);
  Strings v = sim_pmac::violations();
  ASSERT_EQ(v.size(), 14u);
  EXPECT_EQ(v[0], "PmacReadReady on board 2, which is not open");
  EXPECT_EQ(v[1], "OpenPmacDevice on board 2, which is open");
  EXPECT_EQ(v[6], "PmacSetVariableLong: M813 does not exist in firmware 2.4");
  EXPECT_EQ(v[13], "PmacSetMaxDownloadErrors was called");
  // Refused calls are recorded too: 14 violations plus the first open, the refused open of board 5
  // and the reads of P1 and P2 make 18.
  EXPECT_EQ(sim_pmac::transcript().size(), 18u);
}

TEST_F(SimPmac, OutputRepliesAndAcknowledgement) {
  sim_pmac::add_board(1, 3, 0);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  sim_pmac::queue_output(1, "ab\ncd");
  char line[8];
  EXPECT_EQ(PmacReadReady(1), 1);
  // A line ends after its newline even if the buffer has room, hence 3 characters of the 5 queued.
  // The next call has a limit of 2, so it takes "c" and leaves "d" waiting.
  EXPECT_EQ(PmacGetLineA(1, line, sizeof line), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(PmacGetLineA(1, line, 2), 1);
  EXPECT_STREQ(line, "c");
  PmacSetVariableLong(1, 'M', 813, 0);
  EXPECT_EQ(sim_pmac::board(1).acks, 1);
  sim_pmac::script_reply(1, "0123456789");
  char reply[4];
  // Unlike a line read, a reply may fill the whole buffer: 4 of the 10 characters arrive and no
  // terminator fits, so the check builds its string with an explicit length.
  EXPECT_EQ(PmacGetResponseA(1, reply, 4, "P1"), 4);
  EXPECT_EQ(std::string(reply, 4), "0123");
  EXPECT_EQ(PmacGetResponseA(1, reply, 4, "P2"), 0);  // none scripted
  EXPECT_EQ(sim_pmac::commands(1), (Strings{"P1", "P2"}));
  EXPECT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
}

TEST_F(SimPmac, FaultsHitTheChosenCalls) {
  sim_pmac::add_board(1, 3, 0);
  // Count 1 after skip 1 lets the first open through and fails the second. The failed call leaves
  // the board closed, which is why the third open succeeds without a violation.
  sim_pmac::inject("OpenPmacDevice", sim_pmac::FAULT_FAIL, 1, 1);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  ASSERT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(OpenPmacDevice(1), 0);  // the second call
  ASSERT_EQ(OpenPmacDevice(1), 1);
  sim_pmac::set_long(1, 'P', 27, 9);
  // Two reads answer the fallback 7, and the third shows the stored 9, so a failed read does not
  // disturb the value.
  sim_pmac::inject("PmacGetVariableLong", sim_pmac::FAULT_FAIL, 2);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 7), 7);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 7), 7);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 7), 9);
  EXPECT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
}

// The first half follows one request from its writes to its end, the second half provokes
// refusals. The empty violation list between them shows that the later list comes from the second
// half alone.
TEST_F(SimPmac, ProgramTakesRequestsAndRefusesWritesOfItsOwnVariables) {
  sim_pmac::add_board(1, 2, 4);
  sim_pmac::run_program(1);
  sim_pmac::program_take_after(1, 1);
  sim_pmac::program_busy_for(1, 1);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  // Bit n - 1 stands for motor n: P72 = 6 affects motors 2 and 3, and P71 = 2 turns on motor 2, so
  // motor 3 goes off.
  PmacSetVariableLong(1, 'P', 71, 2);
  PmacSetVariableLong(1, 'P', 72, 6);
  PmacSetVariableLong(1, 'P', 952, 1);
  PmacSetVariableLong(1, 'P', 951, 1);
  PmacSetVariableLong(1, 'P', 950, 9);
  // With program_take_after at 1, one read still sees the old toggle and the next finds it flipped
  // from 1 to 2. The request is taken by these reads, not by the writes.
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 953, 0), 1);  // not yet
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 953, 0), 2);  // taken
  // The fallback 9 differs from the expected 0, so a read that failed could not pass for a cleared
  // request.
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 952, 9), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 0), 1);  // busy for one read
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 30, 0), 9);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 0), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 251, 0), 2);  // motor 2 on
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 351, 9), 0);  // motor 3 off
  EXPECT_EQ(sim_pmac::program(1).actions, std::vector<int>{9});
  EXPECT_EQ(sim_pmac::violations(), Strings{});

  // Requests the program refuses.
  PmacSetVariableLong(1, 'P', 953, 5);
  PmacSetVariableLong(1, 'P', 159, 1);
  PmacSetVariableDouble(1, 'P', 167, 1.0);
  PmacSetVariableLong(1, 'P', 31, 0x800);
  PmacSetVariableLong(1, 'P', 952, 1);
  PmacSetVariableLong(1, 'P', 952, 1);
  PmacSetVariableLong(1, 'P', 951, 2);
  PmacSetVariableLong(1, 'P', 950, 77);
  // The take count is still 1, so two reads are needed before the request with action 77 is taken.
  PmacGetVariableLong(1, 'P', 953, 0);
  PmacGetVariableLong(1, 'P', 953, 0);
  char reply[8];
  PmacGetResponseA(1, reply, sizeof reply, "DISPLAY \"short\"");
  EXPECT_EQ(
      sim_pmac::violations(),
      (Strings{"P953 := 5: the program's own variable", "P159 := 1: the program's own variable",
               "P167 := 1: the program's own variable", "P31 := 0x800 sets busy bits",
               "P952 := 1 while a request is pending", "action 77 with flag 2", "unknown action 77",
               "bad DISPLAY command: DISPLAY \"short\""}));
  EXPECT_EQ(ClosePmacDevice(1), 1);
}

// Positions are seeded through set_double, because a write of P167 through the library is a
// violation. Moves without a set duration are over by the next read, so the target shows at once.
TEST_F(SimPmac, MotorsMoveByModeHeldGoesStartOnReleaseAndStopsEndMoves) {
  sim_pmac::add_board(1, 2, 4);
  sim_pmac::run_program(1);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  // Relative (52 = 0) from 100, then absolute.
  ASSERT_TRUE(sim_pmac::set_double(1, 'P', 167, 100));
  PmacSetVariableDouble(1, 'P', 150, 25);
  PmacSetVariableLong(1, 'P', 163, 1);
  EXPECT_DOUBLE_EQ(PmacGetVariableDouble(1, 'P', 167, 0), 125);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 159, 0), 2);
  // P150 still holds 25. As a distance it led from 100 to 125; as an absolute target it now brings
  // the motor back to 25.
  PmacSetVariableLong(1, 'P', 152, 1);
  PmacSetVariableLong(1, 'P', 163, 1);
  EXPECT_DOUBLE_EQ(PmacGetVariableDouble(1, 'P', 167, 0), 25);
  // Held while P28 is set.
  PmacSetVariableLong(1, 'P', 28, 1);
  PmacSetVariableDouble(1, 'P', 150, 40);
  PmacSetVariableLong(1, 'P', 163, 1);
  EXPECT_DOUBLE_EQ(PmacGetVariableDouble(1, 'P', 167, 0), 25);
  // Clearing P28 is what starts the held go; no second write of P163 is needed.
  PmacSetVariableLong(1, 'P', 28, 0);
  EXPECT_DOUBLE_EQ(PmacGetVariableDouble(1, 'P', 167, 0), 40);
  // A long move stopped by its coordinate system.
  sim_pmac::motor_move_ns(1, 2, 3'600'000'000'000LL);
  // The move lasts an hour on a clock this fixture does not virtualise, so it cannot end by itself
  // here. Motor 2 is put in coordinate system 2, so "&1 A" passes it by and "&2 A" stops it.
  ASSERT_TRUE(sim_pmac::set_long(1, 'P', 262, 2));
  PmacSetVariableLong(1, 'P', 263, 1);
  EXPECT_TRUE(sim_pmac::motor_moving(1, 2));
  char reply[8];
  PmacGetResponseA(1, reply, sizeof reply, "&1 A");
  EXPECT_TRUE(sim_pmac::motor_moving(1, 2));
  PmacGetResponseA(1, reply, sizeof reply, "&2 A");
  EXPECT_FALSE(sim_pmac::motor_moving(1, 2));
  sim_pmac::motor_status_zero_once(1, 2);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 259, 9), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 259, 9), 2);
  EXPECT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
}

// Board 1 (2.4) reports events as output characters, board 2 (1.4) in P995. Neither board is
// opened, since the control API raises and inspects the events.
TEST_F(SimPmac, EventsFollowTheFirmware) {
  sim_pmac::add_board(1, 2, 4);
  sim_pmac::add_board(2, 1, 4);
  sim_pmac::set_config(1, "bench_xy", 3, 4);
  // The first character takes the lowest byte: 'b' 0x62, 'e' 0x65, 'n' 0x6E, 'c' 0x63. The eight
  // characters fill P3 and P4, which leaves P5 at 0.
  EXPECT_EQ(sim_pmac::long_value(1, 'P', 3), 0x636E6562);  // "benc"
  EXPECT_EQ(sim_pmac::long_value(1, 'P', 5), 0);
  EXPECT_EQ(sim_pmac::long_value(1, 'P', 8), 4);
  sim_pmac::press_key(1, 4);
  sim_pmac::report_positions(1);  // reports are off
  sim_pmac::kill_switch(1);
  sim_pmac::reset_board(1);
  // The key, the kill switch and the reset leave one character each; the report adds none because
  // P976 is not set.
  EXPECT_EQ(sim_pmac::output_waiting(1), 3u);
  EXPECT_EQ(sim_pmac::long_value(1, 'P', 996), 4);
  EXPECT_EQ(sim_pmac::long_value(1, 'P', 27), 21);
  sim_pmac::set_long(2, 'P', 976, 1);
  sim_pmac::report_positions(2);
  EXPECT_EQ(sim_pmac::output_waiting(2), 0u);
  EXPECT_EQ(sim_pmac::long_value(2, 'P', 995), 1);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
}

// The program in virtual time: its searches and parking take time on the platform clock.
struct SimPmacTimed : SimPmac {
  // As a member it is built before SetUp and destroyed after TearDown, so both resets run with
  // virtual time in place.
  ScopedVirtualTime virtual_time;
  // The single read of P953 takes the request as long as program_take_after has not raised the
  // count; with a higher count the action would still be pending on return.
  static void request(std::uint32_t device, int action) {
    PmacSetVariableLong(device, 'P', 952, 1);
    PmacSetVariableLong(device, 'P', 951, 1);
    PmacSetVariableLong(device, 'P', 950, action);
    PmacGetVariableLong(device, 'P', 953, 0);  // taken at once
  }
  // The value is widened before the multiplication: 3000 ms is 3,000,000,000 ns, more than a
  // 32-bit int holds.
  static void sleep_ms(int ms) { plat_sleep_ns(std::int64_t{ms} * 1000000); }
};

// P21 = 7 searches with motors 1 to 3, which end after 1 s, after 0.5 s and not at all. Motor 3
// keeps the search open until the host stops it.
TEST_F(SimPmacTimed, HomeSearchEndsEachMotorByItsScriptUntilP22HoldsP21) {
  sim_pmac::add_board(1, 3, 2);
  sim_pmac::run_program(1);
  sim_pmac::motor_home(1, 1, 1'000'000'000);
  sim_pmac::motor_home(1, 2, 500'000'000, sim_pmac::HOME_OK_ON_READ, 2);
  sim_pmac::motor_home(1, 3, 0, sim_pmac::HOME_NEVER);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  ASSERT_TRUE(sim_pmac::set_long(1, 'I', 125, 0x1));
  PmacSetVariableLong(1, 'P', 21, 7);
  request(1, 14);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 30, 0), 11);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 0), 0x801);
  // Bit 17 (0x20000) is added to the 0x1 set before and later removed again, so the other bits of
  // I125 survive the search.
  EXPECT_EQ(PmacGetVariableLong(1, 'I', 125, 0), 0x20001);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 22, 9), 0);
  sleep_ms(1000);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 22, 9), 3);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 23, 9), 1);  // motor 2 shows on the second read
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 23, 9), 3);
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 245, 9), 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'I', 125, 0), 0x1);
  EXPECT_TRUE(sim_pmac::searching(1));
  // The stop of a search: motor 3 halted, its flag cleared, P22 completed by the host.
  char reply[8];
  PmacGetResponseA(1, reply, sizeof reply, "\x01");
  EXPECT_TRUE(sim_pmac::searching(1));
  // The mask 0xFDFFFF clears bit 17 and keeps the rest of the low 24 bits. Clearing flag bits is
  // allowed to the host; setting them, as with I225 below, is a violation.
  PmacSetVariableLong(1, 'I', 325, PmacGetVariableLong(1, 'I', 325, 0) & 0xFDFFFF);
  // P22 now equals P21, which ends the search even though motor 3 found no home; its M345
  // therefore stays 0.
  PmacSetVariableLong(1, 'P', 22, 7);
  EXPECT_FALSE(sim_pmac::searching(1));
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 30, 9), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 9), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 345, 9), 0);
  EXPECT_EQ(sim_pmac::violations(), Strings{});

  PmacSetVariableLong(1, 'P', 23, 7);
  PmacSetVariableLong(1, 'M', 145, 1);
  PmacSetVariableLong(1, 'I', 225, 0x20000);
  EXPECT_EQ(sim_pmac::violations(),
            (Strings{"P23 := 7: the program's own variable",
                     "M145 := 1: the program's own variable", "I225 := 0x20000 sets flag bits"}));
  EXPECT_EQ(ClosePmacDevice(1), 1);
}

// Checks the due time from both sides: nothing at 499 ms, tripped at exactly 500 ms.
TEST_F(SimPmacTimed, KillSwitchTripsAtItsTime) {
  sim_pmac::add_board(1, 3, 2);
  sim_pmac::run_program(1);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  sim_pmac::kill_switch_at(1, plat_monotonic_ns() + 500'000'000);
  sleep_ms(499);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 9), 0);
  sleep_ms(1);
  EXPECT_EQ(PmacReadReady(1), 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 9), 21);
  EXPECT_EQ(sim_pmac::output_waiting(1), 1u);
  EXPECT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
}

// Three motors are asked to park, with three outcomes: motor 1 parks after 300 ms, motor 2
// refuses, and motor 3 has no parking enabled. M(100n+97) reads 2 for a free stage and 0 for a
// parked one.
TEST_F(SimPmacTimed, ClampParksTheMotorsThatParkAfterTheirDelay) {
  sim_pmac::add_board(1, 2, 2);
  sim_pmac::add_board(2, 2, 1);
  sim_pmac::run_program(1);
  sim_pmac::run_program(2);
  sim_pmac::motor_park(1, 1, 300'000'000);
  sim_pmac::motor_park(1, 2, 300'000'000, true);
  sim_pmac::program_clamp_error(1, 4);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 182, 0), 0x400);
  PmacSetVariableLong(1, 'P', 73, 7);
  PmacSetVariableLong(1, 'P', 74, 7);
  request(1, 24);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 9), 1);  // busy while parking
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 197, 9), 2);
  sleep_ms(300);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 31, 9), 0);
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 197, 9), 0);  // parked
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 297, 9), 2);  // refuses
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 397, 9), 2);  // parking off
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 27, 9), 4);
  // With its bit in P73 clear, motor 1 unparks, which takes its delay of 300 ms again.
  PmacSetVariableLong(1, 'P', 73, 0);
  request(1, 24);
  sleep_ms(300);
  EXPECT_EQ(PmacGetVariableLong(1, 'M', 197, 9), 2);  // free again
  EXPECT_EQ(sim_pmac::violations(), Strings{});
  PmacSetVariableLong(1, 'M', 197, 0);
  ASSERT_EQ(OpenPmacDevice(2), 1);
  // Firmware 2.1 lies just below the first one with a clamp, so the request is taken but the
  // action is a violation.
  request(2, 24);
  EXPECT_EQ(sim_pmac::violations(), (Strings{"M197 := 0: the program's own variable",
                                             "action 24 on a firmware without clamp variables"}));
  EXPECT_EQ(ClosePmacDevice(1), 1);
  EXPECT_EQ(ClosePmacDevice(2), 1);
}

// The two sources share P86 without disturbing each other: P87 gives bit 0 (1), M987 := 1 adds bit
// 2 (4), together 5, and each is withdrawn by its own write.
TEST_F(SimPmac, FocusStateFollowsTheSwitchAndTheZeroCommand) {
  sim_pmac::add_board(1, 3, 2);
  sim_pmac::run_program(1);
  ASSERT_EQ(OpenPmacDevice(1), 1);
  PmacSetVariableLong(1, 'P', 87, 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 86, 9), 1);
  PmacSetVariableLong(1, 'M', 987, 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 86, 9), 5);
  PmacSetVariableLong(1, 'P', 87, 0);
  PmacSetVariableLong(1, 'M', 987, -1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 86, 9), 0);
  EXPECT_EQ(sim_pmac::violations(), Strings{});
  PmacSetVariableLong(1, 'M', 987, 2);
  PmacSetVariableLong(1, 'P', 86, 1);
  // One read fails and the next shows the 0 written last. The failed read is not a violation, so
  // the list below holds just the two refused writes.
  sim_pmac::fail_reads(1, 'P', 87, 1);
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 87, 9), 9);  // the fallback, once
  EXPECT_EQ(PmacGetVariableLong(1, 'P', 87, 9), 0);
  EXPECT_EQ(sim_pmac::violations(), (Strings{"M987 := 2: the focus zero takes 1 or -1",
                                             "P86 := 1: the program's own variable"}));
  EXPECT_EQ(ClosePmacDevice(1), 1);
}

}  // namespace
