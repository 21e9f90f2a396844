// Homing, clamping and the focus switches of the PMAC family, through the dispatch table
// against the simulated board's program, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/buffers.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/backends/brel.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_binding.h"
#include "motion/backends/pmac_testing.h"
#include "motion/mc_coord_table.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_status.h"
#include "motion/mc_zeros.h"
#include "motion/mc_records_testing.h"
#include "platform/plat_clock.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Strings = std::vector<std::string>;
// The board number runs through everything here: it is the 3 of the device name "PMAC3" and the
// first argument of the recorded calls, so prefixes such as "(3,P,22," below depend on it.
constexpr std::uint32_t kBoard = 3;
// Indexes into mc.axis, not motor numbers. Axis Z is index 2 but motor 3, so its bit in a motor
// mask is 1 << (3 - 1) = 4.
constexpr std::uint16_t kX = 0, kY = 1, kZ = 2, kR = 3, kT = 4;

// Reads the same clock as the code under test, in whole milliseconds, so differences can be
// compared with the 500 ms polls exactly.
std::int64_t now_ms() { return plat_monotonic_ns() / 1000000; }
// Milliseconds to the nanoseconds the simulation takes: ms(1200) is 1200000000.
std::int64_t ms(std::int64_t n) { return n * 1000000; }

// The host's abort check: asks to stop on its n-th call (0 never).
int g_abort_on = 0;
// Has to be set back to 0 together with g_abort_on before a search, or the calls of an earlier one
// would shift which poll is stopped.
int g_abort_calls = 0;
// The test is for equality, so one call alone answers 1 and later ones answer 0 again; an abort
// check made while the stop and the joystick restore run is not refused. With g_abort_on at 0 the
// first call already counts 1, so nothing matches.
int abort_on_nth(void*) { return ++g_abort_calls == g_abort_on ? 1 : 0; }

// X, Y and Z on motors 1 to 3 of board 3, an active R without a motor and an inactive T with
// motor 5, all homed, the joysticks of X, Y and Z on at the board.
class PmacHome : public PmacFixture {
 protected:
  // The hooks are saved before a test can install its own abort_check, and TearDown() puts them
  // back.
  void SetUp() override {
    PmacFixture::SetUp();
    saved_hooks_ = u_host_hooks;
    open_board(3, 2);
  }
  // The reverse of SetUp(): the board is closed while the simulation and the base fixture are
  // still in place, then the hooks and the base follow.
  void TearDown() override {
    close_board();
    u_host_hooks = saved_hooks_;
    PmacFixture::TearDown();
  }

  // Simulated board and program come first, because selecting and opening the controller already
  // talk to them. A failing ASSERT here leaves this function only, so the calling test goes on and
  // reports its own failures as well.
  void open_board(int fw_major, int fw_minor) {
    mc_pmac_reset_state_for_test();
    mc_pos_report_enable_time = -100.0;
    sim_pmac::add_board(kBoard, fw_major, fw_minor);
    sim_pmac::run_program(kBoard);
    ASSERT_EQ(mc_select_controller(&sys, &mc, "PMAC3"), NO_ERROR);
    ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
    const char labels[] = {'X', 'Y', 'Z', 'R', 'T'};
    for (int i = 0; i < 5; ++i) {
      mc_axis_t& a = mc.axis[i];
      a.label = labels[i];
      a.active = i == kT ? 0 : 1;
      // Gives X, Y, Z the motors 1, 2, 3, T the motor 5 and R the value 0, which motor_of() takes
      // as no motor. R and T thus fail usable() for different reasons: R for its motor, T for its
      // active flag.
      a.motor_num = static_cast<std::int16_t>(i < 3 ? i + 1 : (i == kT ? 5 : 0));
      a.mult = 2;
      a.steps = 200;
      a.pitch = 10.0f;
      a.microsteps = 10;
      // Any type but 5 keeps an axis out of the user-zero branch of list_axes() and the table drop
      // in mark_homed(); tests of those set 5 themselves.
      a.home_type = 1;
      // Starting from homed makes both outcomes visible: a refused list leaves the 1, a search
      // that began and failed leaves 0.
      a.home_found = 1;
      a.mode = 1;
      a.last_counts = MC_NO_POSITION;
    }
    mc.x_axis = kX;
    mc.y_axis = kY;
    mc.z_axis = kZ;
    mc.roll_axis = kR;
    mc.pitch_axis = mc.t_axis = mc.a_upper_axis = mc.a_lower_axis = mc.b_upper_axis =
        mc.b_lower_axis = MC_AXIS_NOT_FOUND;
    // Joystick state of motor m is P(100 * m + 51), so this sets P151, P251 and P351 to 2, on. The
    // restore after a search is checked against these values.
    for (int motor = 1; motor <= 3; ++motor) {
      ASSERT_TRUE(sim_pmac::set_long(kBoard, 'P', 100 * motor + 51, 2));
    }
    // What the opening sent and printed is dropped, so each test compares only its own writes and
    // messages.
    sim_pmac::clear_transcript();
    msgs.clear();
  }

  // Closes the board and starts the simulation afresh; what it saw must have been sound.
  void close_board() {
    EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
    mc_reset_controller(&sys, &mc);
    // Frees tables a test may have left on an axis. It must come before init_record() sets the
    // record up again, while the pointers are still there; the pointer difference is the axis
    // index.
    for (mc_axis_t& a : mc.axis) mc_free_axis_tables(&mc, static_cast<int>(&a - mc.axis));
    // Has to be read before reset(), which starts the simulation over.
    EXPECT_EQ(sim_pmac::violations(), Strings{});
    sim_pmac::reset();
    PmacFixture::init_record(&mc);
  }

  // Used between table cases so that scripted motors, failing reads and the action list of one
  // case do not reach the next. Anything set on the simulated board or in mc beforehand is lost,
  // so scripts run after it.
  void reopen(int fw_major, int fw_minor) {
    close_board();
    open_board(fw_major, fw_minor);
  }

  // The board's writes and commands since the last look, without the reads and the drains.
  static Strings writes() {
    Strings out;
    for (const std::string& call : sim_pmac::transcript()) {
      if (call.rfind("PmacSetVariable", 0) == 0 || call.rfind("PmacGetResponseA", 0) == 0) {
        // Cuts off the function name and keeps the argument list, so a write of 0 to P27 is
        // compared as "(3,P,27,0)".
        out.push_back(call.substr(call.find('(')));
      }
    }
    // Reads are thrown away here too, so a test that wants both must look at the transcript before
    // calling writes().
    sim_pmac::clear_transcript();
    return out;
  }
  // Keeps the order of the calls, not that of the prefixes, so a comparison also checks the order
  // of the writes. A call that matches two prefixes would be listed twice; the prefixes passed
  // should not overlap.
  static Strings only(const Strings& calls, const Strings& prefixes) {
    Strings out;
    for (const std::string& c : calls) {
      for (const std::string& p : prefixes) {
        if (c.rfind(p, 0) == 0) out.push_back(c);
      }
    }
    return out;
  }
  // Taken straight from the simulated board, so looking at it adds nothing to what the driver
  // sent: motor 2 is P251, 2 on and 0 off.
  static std::int32_t joystick(int motor) {
    return sim_pmac::long_value(kBoard, 'P', 100 * motor + 51);
  }

  // Lets a search of 240 polls of 500 ms, two minutes of board time, run without the real wait,
  // and makes the elapsed times exact enough for EXPECT_EQ.
  ScopedVirtualTime virtual_time_;
  MsgCapture msgs;

 private:
  u_host_hooks_t saved_hooks_{};
};

// The 33 is the slot of home_multiple_axes. Slots 20 and 21 go through the same function, so their
// failures print this line first and then one of their own.
const std::string kFailed33 = "mc_home_multiple_axes_pmac() failed - ";
// Has to follow the format of print_home_bits() to the letter, since the tests compare whole
// message texts.
std::string bits_line(const char* when, unsigned mask, unsigned ok) {
  char text[128];
  std::snprintf(text, sizeof text,
                "mc_find_home_pmac %s: find_home_bits 0x%08X, home_ok_bits 0x%08X\n", when, mask,
                ok);
  return text;
}

// ---- home search ----

// clang-format off
TEST_F(PmacHome, SearchesTheListedAxesTogetherAndChecksTheirHomeBits) {
  // check_home_ok() prints one such line for each axis in the mask, between the second and the
  // third look at the home bits.
  const std::string x_status =
      std::string("\tAxis X status: ") + mc_status_text(MC_STATUS_NOT_MOVING, 0) + "\n";
  // What is printed when both reads of P23 lack the bit of X: mask 1, ok bits 0, twice, then the
  // status line. The third look, at the motor's own value, decides how it goes on.
  const std::string x_missing =
      bits_line("after try #1", 1, 0) + bits_line("after try #2", 1, 0) + x_status;
  // The motor's own home-complete value was 0 as well, so the third line still shows 0 and the
  // closing failure line follows.
  const std::string x_failed = x_missing + bits_line("after try #3", 1, 0) +
      "mc_find_home_pmac failed: find_home_bits 0x00000001, home_ok_bits 0x00000000\n";
  // Printed by the apply in restore_joysticks(), after the search is over; its error becomes the
  // result only if the search itself had none.
  const std::string x_refuses = "Axis X failed to enable joystick\n"
      "mc_queue_joystick_pmac() failed - ERR_MC_JOYSTICK_ENABLE\n"
      "mc_home_multiple_axes_pmac: error executing queue_joystick\n";
  // Action 9 is the joystick apply that comes before the search. When it times out, run_search()
  // is not reached, so P21 stays 0 and nothing is searched.
  const std::string no_take = "mc_pmac_run_action(9) failed - ERR_MC_RECV_TIMEOUT\n\t5000 msec\n"
      "mc_pmac_run_action(9) failed - Toggle Flag 1, 1\n"
      "mc_queue_joystick_pmac() failed - ERR_MC_RECV_TIMEOUT\n"
      "mc_home_multiple_axes_pmac: error executing queue_joystick\n";
  // A motor that does not end its search keeps its bit out of P22, so the polling goes on until
  // the limit, an abort or the kill switch.
  const auto never = [](int motor) { sim_pmac::motor_home(kBoard, motor, 0, sim_pmac::HOME_NEVER); };
  // Joysticks off (9), search (14), the two actions of the stop (5, 6), joysticks back on (9). A
  // search that ends by itself gives 9, 14, 9.
  const std::vector<int> stopped = {9, 14, 5, 6, 9};
  struct {
    // More than a label: the loop below recognises the case without a Z axis by the start of this
    // text.
    const char* what;
    int slot;  // 20 Z home, 21 find home of axes[0], 33 the list
    // Not used by slot 20, which takes mc.z_axis; slot 21 uses the first entry only.
    std::vector<std::uint16_t> axes;
    std::function<void()> script;
    int abort_on;  // abort check call that asks to stop, 0 never
    err_code_t result;
    // Each poll looks first and sleeps 500 ms after, and a stop adds 250 ms. A motor homed at 2000
    // ms is seen by the fifth poll, at 2000, and the search returns at 2500. An abort at the third
    // poll has slept twice: 2 * 500 + 250 = 1250.
    std::int64_t elapsed_ms;
    std::string lines;
    // False only where list_axes() refuses the list, which happens before anything is queued or
    // written.
    bool sends;        // anything reached the board
    // Bit 0 is motor 1, so X and Z together give 1 + 4 = 5. It is 0 where the search was not
    // started and also where it was started with an empty mask.
    std::int32_t p21;  // the motor mask handed to the board
    std::vector<int> actions;
    // Control characters sent as commands, stripped of the call around them; here they come from
    // the stop.
    Strings commands;
    // list_axes() clears the flag and mark_homed() sets it before the joysticks are restored. An
    // axis whose joystick is refused afterwards is therefore homed although the call returns an
    // error.
    std::array<int, 3> home_found;  // X, Y, Z after
    std::array<int, 3> joysticks;   // motors 1 to 3 after (2 on, 0 off)
  } cases[] = {
      {"X and Y, each in its own time", 33, {kX, kY},
       [] { sim_pmac::motor_home(kBoard, 1, ms(1200)); sim_pmac::motor_home(kBoard, 2, ms(2000)); },
       0, NO_ERROR, 2500, "", true, 3, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"Z alone runs out of 240 polls", 20, {}, [&] { never(3); },
       0, ERR_MC_CANT_FIND_HOME, 240 * 500 + 250,
       kFailed33 + "ERR_MC_CANT_FIND_HOME\nmc_z_home_pmac failed: ERR_MC_CANT_FIND_HOME\n",
       true, 4, stopped, {"\x01"}, {1, 1, 0}, {2, 2, 2}},
      {"X alone runs out of 100 polls", 21, {kX}, [&] { never(1); },
       0, ERR_MC_CANT_FIND_HOME, 100 * 500 + 250,
       kFailed33 + "ERR_MC_CANT_FIND_HOME\nmc_find_home_pmac failed: ERR_MC_CANT_FIND_HOME\n",
       true, 1, stopped, {"\x01"}, {0, 1, 1}, {2, 2, 2}},
      {"X and Z end at the last of 240 polls", 33, {kX, kZ},
       [] { sim_pmac::motor_home(kBoard, 3, ms(239 * 500)); },
       0, NO_ERROR, 240 * 500, "", true, 5, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"abort asked at the third poll", 33, {kX, kY}, [&] { never(1); never(2); },
       3, ERR_TALLSHIP_ABORTED, 1250, kFailed33 + "ERR_TALLSHIP_ABORTED\n",
       true, 3, stopped, {"\x01"}, {0, 0, 1}, {2, 2, 2}},
      {"kill switch at the second poll", 33, {kX, kY},
       [&] { never(1); never(2); sim_pmac::kill_switch_at(kBoard, plat_monotonic_ns() + ms(500)); },
       0, ERR_MC_KILL_SWITCH, 500,
       "mc_get_error_pmac() failed - ERR_MC_KILL_SWITCH\n" + kFailed33 + "ERR_MC_KILL_SWITCH\n",
       true, 3, {9, 14}, {}, {0, 0, 1}, {0, 0, 2}},
      {"kill switch while the home bits are checked", 33, {kX},
       [] {
         sim_pmac::motor_home(kBoard, 1, ms(1000), sim_pmac::HOME_FAILED);
         // The motor ends at 1000 ms, the poll at that time sees it and sleeps until 1500, where
         // the loop ends. The switch falls exactly behind the last poll, so it is the status read
         // in check_home_ok() that meets it, not the polling.
         sim_pmac::kill_switch_at(kBoard, plat_monotonic_ns() + ms(1500));
       },
       0, ERR_MC_KILL_SWITCH, 1500,
       bits_line("after try #1", 1, 0) + bits_line("after try #2", 1, 0) +
           "mc_get_status_pmac failed: ERR_MC_KILL_SWITCH\n"
           "mc_find_home_pmac failed to get the status of the motors\n" +
           kFailed33 + "ERR_MC_KILL_SWITCH\n",
       true, 1, {9, 14}, {}, {0, 1, 1}, {0, 2, 2}},
      {"home bits complete at the first look", 33, {kX},
       [] { sim_pmac::motor_home(kBoard, 1, ms(1000)); },
       0, NO_ERROR, 1500, "", true, 1, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"home bits complete at the second look", 33, {kX},
       [] { sim_pmac::motor_home(kBoard, 1, ms(1000), sim_pmac::HOME_OK_ON_READ, 2); },
       0, NO_ERROR, 1500, bits_line("after try #1", 1, 0),
       true, 1, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"home bits never set, the motor's own home complete is", 33, {kX},
       [] { sim_pmac::motor_home(kBoard, 1, ms(1000), sim_pmac::HOME_OK_BITS_CLEAR); },
       0, NO_ERROR, 1500, x_missing + bits_line("after try #3", 1, 1),
       true, 1, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"home failed", 33, {kX},
       [] { sim_pmac::motor_home(kBoard, 1, ms(1000), sim_pmac::HOME_FAILED); },
       0, ERR_MC_CANT_FIND_HOME, 1500, x_failed + kFailed33 + "ERR_MC_CANT_FIND_HOME\n",
       true, 1, {9, 14, 9}, {}, {0, 1, 1}, {2, 2, 2}},
      {"X refuses its joystick back", 33, {kX},
       [] { sim_pmac::motor_refuse_joystick(kBoard, 1); },
       0, ERR_MC_JOYSTICK_ENABLE, 500, x_refuses + kFailed33 + "ERR_MC_JOYSTICK_ENABLE\n",
       true, 1, {9, 14, 9}, {}, {1, 1, 1}, {0, 2, 2}},
      {"home failed and X refuses its joystick back: the first failure stays", 33, {kX},
       [] {
         sim_pmac::motor_home(kBoard, 1, ms(1000), sim_pmac::HOME_FAILED);
         // Both the search and the restore fail here. restore_joysticks() returns the result it
         // was given when that is an error, and only prints its own.
         sim_pmac::motor_refuse_joystick(kBoard, 1);
       },
       0, ERR_MC_CANT_FIND_HOME, 1500, x_failed + x_refuses + kFailed33 + "ERR_MC_CANT_FIND_HOME\n",
       true, 1, {9, 14, 9}, {}, {0, 1, 1}, {0, 2, 2}},
      {"the board takes no action: the joysticks stay", 33, {kX, kY},
       [] { sim_pmac::program_take_after(kBoard, -1); },
       0, ERR_MC_RECV_TIMEOUT, 5000, no_take + kFailed33 + "ERR_MC_RECV_TIMEOUT\n",
       true, 0, {}, {}, {0, 0, 1}, {2, 2, 2}},
      {"axis 9 is skipped", 33, {9, kY}, [] {},
       0, NO_ERROR, 500, "", true, 2, {9, 14, 9}, {}, {1, 1, 1}, {2, 2, 2}},
      {"an inactive axis first", 33, {kT, kX}, [] {},
       0, ERR_MC_AXIS_INACTIVE, 0, kFailed33 + "ERR_MC_AXIS_INACTIVE\n",
       false, 0, {}, {}, {1, 1, 1}, {2, 2, 2}},
      {"an inactive axis second", 33, {kX, kT}, [] {},
       0, ERR_MC_AXIS_INACTIVE, 0, kFailed33 + "ERR_MC_AXIS_INACTIVE\n",
       false, 0, {}, {}, {1, 1, 1}, {2, 2, 2}},
      {"an axis without a motor", 21, {kR}, [] {},
       0, ERR_MC_AXIS_INACTIVE, 0,
       kFailed33 + "ERR_MC_AXIS_INACTIVE\nmc_find_home_pmac failed: ERR_MC_AXIS_INACTIVE\n",
       false, 0, {}, {}, {1, 1, 1}, {2, 2, 2}},
      {"no Z axis: an empty search", 20, {}, [] {},
       0, NO_ERROR, 500, "", true, 0, {14}, {}, {1, 1, 1}, {2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reopen(3, 2);
    // Runs after reopen(), which would wipe it, and just before the search, because
    // kill_switch_at() is given the present time plus a delay.
    c.script();
    // mc_z_home_pmac() then passes an index that list_axes() skips. Nothing is queued, the mask is
    // 0, and the first poll finds all of no motors ended: one sleep of 500 ms and action 14 alone.
    if (std::string(c.what).rfind("no Z", 0) == 0) mc.z_axis = MC_AXIS_NOT_FOUND;
    g_abort_on = c.abort_on;
    g_abort_calls = 0;
    // Installed only after the board is open, so that the calls counted belong to the search and
    // the n-th call is the n-th poll.
    u_host_hooks.abort_check = abort_on_nth;
    const std::int64_t start = now_ms();
    err_code_t err = NO_ERROR;
    if (c.slot == 20) {
      // The 50000 is handed on to mc_home_multiple_axes_pmac(), which leaves that parameter
      // unnamed and does not use it.
      err = mc_dispatch_table.z_home(&mc, 50000);
    } else if (c.slot == 21) {
      err = mc_dispatch_table.find_home(&mc, c.axes[0]);
    } else {
      err = mc_dispatch_table.home_multiple_axes(&mc, c.axes.data(),
                                                 static_cast<int>(c.axes.size()), 50000);
    }
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(now_ms() - start, c.elapsed_ms);
    EXPECT_EQ(msgs.take(), c.lines);
    // Taken once and kept, since writes() empties the transcript; both the check for any traffic
    // and the list of commands need it.
    const Strings sent = writes();
    EXPECT_EQ(!sent.empty(), c.sends);
    EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 21), c.p21);
    EXPECT_EQ(sim_pmac::program(kBoard).actions, c.actions);
    Strings commands;
    // "(3,1024," is 8 characters long, and size - 9 also drops the closing bracket, which leaves
    // the command character alone.
    for (const std::string& s : only(sent, {"(3,1024,"}))
      commands.push_back(s.substr(8, s.size() - 9));
    EXPECT_EQ(commands, c.commands);
    // The outer brackets keep the commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ((std::array<int, 3>{mc.axis[kX].home_found, mc.axis[kY].home_found,
                                  mc.axis[kZ].home_found}),
              c.home_found);
    EXPECT_EQ((std::array<int, 3>{joystick(1), joystick(2), joystick(3)}), c.joysticks);
    // Nothing is left queued: an apply of the queue sends nothing.
    sim_pmac::clear_transcript();
    if (c.result != ERR_MC_KILL_SWITCH) {
      // Request 2 applies the queue. An axis still queued from the search would show up as a write
      // here.
      EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
      EXPECT_EQ(writes(), Strings{});
    }
  }
}
// clang-format on

// An abort stops all axes; the board is searching (P30 11), so the stop clears the home flag of
// the motors with limit switches, marks every searching motor ended in P22 and ends the
// program's search before the stop action.
TEST_F(PmacHome, AbortMidSearchEndsTheBoardsSearchThroughTheStop) {
  mc.axis[kX].limit_sw = 1;
  // The stop is expected to write this back as 1, with the 0x01000000 bit cleared and the low bit
  // kept. Only X is given limit switches, so I125 is the one looked at.
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'I', 125, 0x01000001));
  sim_pmac::motor_home(kBoard, 1, 0, sim_pmac::HOME_NEVER);
  sim_pmac::motor_home(kBoard, 2, 0, sim_pmac::HOME_NEVER);
  // The second poll asks to stop, so the board has been searching for 500 ms by then.
  g_abort_on = 2;
  g_abort_calls = 0;
  u_host_hooks.abort_check = abort_on_nth;
  const std::uint16_t axes[] = {kX, kY};
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 2, 0), ERR_TALLSHIP_ABORTED);
  EXPECT_FALSE(sim_pmac::searching(kBoard));
  // P22 gets 3, the bits of motors 1 and 2, although neither found its home. The comparison also
  // fixes the order: the stop character goes out before the variables are written.
  EXPECT_EQ(only(writes(), {"(3,I,125,", "(3,P,22,", "(3,P,31,", "(3,P,30,", "(3,1024,"}),
            (Strings{"(3,1024,\x01)", "(3,I,125,1)", "(3,P,22,3)", "(3,P,31,0)", "(3,P,30,0)"}));
  EXPECT_EQ(sim_pmac::program(kBoard).actions, (std::vector<int>{9, 14, 5, 6, 9}));
  EXPECT_EQ(msgs.take(), kFailed33 + "ERR_TALLSHIP_ABORTED\n");
}

// An encoder-homed axis with a user zero keeps its zero at the same place of the stage and
// drops its coordinate tables.
TEST_F(PmacHome, EncoderHomedAxisDropsItsTablesAndCarriesItsUserZero) {
  mc_axis_t& z = mc.axis[kZ];
  // list_axes() remembers a user zero only if the type is 5, the axis was homed before and a zero
  // is set. open_board() supplies the second, the next line the third.
  z.home_type = 5;
  ASSERT_EQ(mc_set_user_zero(&mc, kZ, 0.1f), NO_ERROR);
  // The axis owns both tables from here on; mark_homed() is expected to release them through
  // mc_free_axis_tables(), which the null pointers below confirm.
  for (mc_coord_table_t** slot : {&z.move_table, &z.pos_table}) {
    *slot = static_cast<mc_coord_table_t*>(u_malloc_fn(sizeof(mc_coord_table_t)));
    buf_vec8_init(*slot);
    ASSERT_EQ(buf_vec8_resize(*slot, 4, false), 0);
    auto* pairs = static_cast<float*>((*slot)->data);
    pairs[0] = -10.0f, pairs[1] = -10.0f, pairs[2] = 10.0f, pairs[3] = 10.0f;
  }
  // P367 is what the position of motor 3 is read from; the next test makes this read fail to get
  // ERR_MC_GET_POS.
  ASSERT_TRUE(sim_pmac::set_double(kBoard, 'P', 367, 5000.0));
  float before = 0.0f;
  ASSERT_EQ(mc_get_pos(&mc, kZ, &before), NO_ERROR);
  z.last_counts = MC_NO_POSITION;  // the search reads it itself
  sim_pmac::motor_home(kBoard, 3, ms(700));
  sim_pmac::clear_transcript();
  ASSERT_EQ(mc_dispatch_table.find_home(&mc, kZ), NO_ERROR) << msgs.text();
  EXPECT_EQ(z.move_table, nullptr);
  EXPECT_EQ(z.pos_table, nullptr);
  EXPECT_EQ(z.home_found, 1);
  EXPECT_TRUE(mc_user_zero_is_set(&mc, kZ));
  // Written as mark_homed() computes it: old zero minus (position + old zero), which comes to
  // minus the old position. With a position of 2.5 the sum is 2.6 and the new zero 0.1 - 2.6 =
  // -2.5.
  EXPECT_FLOAT_EQ(mc_get_user_zero(&mc, kZ), 0.1f - (before + 0.1f));
  EXPECT_EQ(msgs.take(), "");
}

// A position that cannot be read ends the search before the board hears of it; the joysticks
// queued off so far are dropped from the queue.
TEST_F(PmacHome, FailedPositionReadEndsTheSearchAndClearsTheQueue) {
  mc_axis_t& z = mc.axis[kZ];
  z.home_type = 5;
  ASSERT_EQ(mc_set_user_zero(&mc, kZ, 0.1f), NO_ERROR);
  sim_pmac::fail_reads(kBoard, 'P', 367);
  // X comes first so that its joystick is already queued off when the position of Z fails.
  const std::uint16_t axes[] = {kX, kZ};
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 2, 0), ERR_MC_GET_POS);
  EXPECT_EQ(msgs.take(), "mc_get_pos() failed: ERR_MC_GET_POS\n" + kFailed33 + "ERR_MC_GET_POS\n");
  EXPECT_EQ(writes(), Strings{});
  // The queue was not applied, so restore_joysticks() has to clear it. Applying it now would
  // otherwise switch the joysticks of X and Z off.
  EXPECT_EQ(mc_dispatch_table.queue_joystick(&mc, 0, 2), NO_ERROR);
  EXPECT_EQ(writes(), Strings{});
  // list_axes() clears home_found only after the position has been read, so Z keeps the flag it
  // had.
  EXPECT_EQ(z.home_found, 1);
}

// Reads the library cannot complete answer the caller's preset: unreadable home bits and home
// complete values must not report a failed search as a success.
TEST_F(PmacHome, UnreadableHomeBitsAreNotTakenForHomed) {
  sim_pmac::motor_home(kBoard, 1, ms(500), sim_pmac::HOME_FAILED);
  // The read still returns no error and leaves the 0 that check_home_ok() put in before each look,
  // so the search counts as not homed by P23.
  sim_pmac::fail_reads(kBoard, 'P', 23);
  const std::uint16_t axes[] = {kX};
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 1, 0), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(mc.axis[kX].home_found, 0);
  msgs.clear();

  // The motor homed, but neither the home bits nor its home complete value can be read.
  reopen(3, 2);
  sim_pmac::motor_home(kBoard, 1, ms(500), sim_pmac::HOME_OK_BITS_CLEAR);
  sim_pmac::fail_reads(kBoard, 'P', 23);
  // M145 is the home-complete value of motor 1. It is read a second time when it is 0, and both
  // reads leave the preset 0.
  sim_pmac::fail_reads(kBoard, 'M', 145);
  EXPECT_EQ(mc_dispatch_table.home_multiple_axes(&mc, axes, 1, 0), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(mc.axis[kX].home_found, 0);
  // The home state of the axis (slot 25) reads the same value with the same preset.
  std::uint16_t state = 9;
  // The 9 put in beforehand shows that the call really stores an answer.
  EXPECT_EQ(mc_dispatch_table.home_state(&mc, kX, &state), NO_ERROR);
  EXPECT_EQ(state, 0);
}

// ---- clamping ----

TEST_F(PmacHome, ClampAndUnclampOneAxisOrAll) {
  const std::string failed = "mc_clamp_stage() failed - ";
  struct {
    const char* what;
    int fw_major, fw_minor;
    std::function<void()> script;
    err_code_t result;
    std::string clamp_line;  // the lines after a clamp; "%s" is clamp or unclamp
    bool parks;              // the stage ends up clamped or free as asked
  } scenarios[] = {
      {"every motor parks", 3, 2,
       [] {
         // Scripting a park time also makes the motor one that parks; without it, as in the case
         // with parking off, check_park() does not look at its state.
         for (int m = 1; m <= 3; ++m) sim_pmac::motor_park(kBoard, m, ms(600));
       },
       NO_ERROR, "", true},
      {"X will not park", 3, 2,
       [] {
         sim_pmac::motor_park(kBoard, 1, ms(600), true);
         // With Y and Z parking normally, a clamp of all axes fails because of X alone and prints
         // one axis line.
         for (int m = 2; m <= 3; ++m) sim_pmac::motor_park(kBoard, m, ms(600));
       },
       ERR_MC_CLAMP_STAGE, "Axis X failed to %s\n" + failed + "ERR_MC_CLAMP_STAGE\n", false},
      {"parking off", 3, 2, [] {}, NO_ERROR, "", false},
      {"the program's result is not 0", 3, 2, [] { sim_pmac::program_clamp_error(kBoard, 5); },
       ERR_MC_CLAMP_STAGE, failed + "ERR_MC_CLAMP_STAGE\n", false},
      {"firmware 0.9", 0, 9, [] {}, ERR_MC_WRONG_VERSION,
       "mc_pmac_put_general_var_long() failed - ERR_MC_WRONG_VERSION\n" + failed +
           "ERR_MC_WRONG_VERSION\n",
       false},
      {"firmware 2.1", 2, 1, [] {}, ERR_MC_WRONG_VERSION,
       "mc_pmac_put_general_var_long() failed - ERR_MC_WRONG_VERSION\n" + failed +
           "ERR_MC_WRONG_VERSION\n",
       false},
      {"firmware 2.2, every motor parks", 2, 2,
       [] {
         for (int m = 1; m <= 3; ++m) sim_pmac::motor_park(kBoard, m, ms(600));
       },
       NO_ERROR, "", true},
  };
  for (const auto& sc : scenarios) {
    // Each scenario runs four times, clamp and unclamp, X and all axes, on a fresh board each
    // time.
    for (bool clamp : {true, false}) {
      for (std::uint16_t axis : {kX, MC_ALL_AXES}) {
        SCOPED_TRACE(std::string(sc.what) + (clamp ? ", clamp" : ", unclamp") +
                     (axis == kX ? " X" : " all"));
        reopen(sc.fw_major, sc.fw_minor);
        sc.script();
        // Unclamping starts from a parked stage.
        const bool has_park = sc.fw_major > 2 || (sc.fw_major == 2 && sc.fw_minor >= 2);
        // M197, M297 and M397 hold the park state, and 0 has the not-parked bit clear. Firmware
        // below 2.2 is left alone, since its clamp is refused before the park state matters.
        for (int m = 1; has_park && !clamp && m <= 3; ++m) {
          ASSERT_TRUE(sim_pmac::set_long(kBoard, 'M', 100 * m + 97, 0));
        }
        const err_code_t err = clamp ? mc_dispatch_table.clamp_stage(&mc, axis)
                                     : mc_dispatch_table.unclamp_stage(&mc, axis);
        EXPECT_EQ(err, sc.result);
        std::string lines = sc.clamp_line;
        if (const std::size_t at = lines.find("%s"); at != std::string::npos) {
          lines.replace(at, 2, clamp ? "clamp" : "unclamp");
        }
        EXPECT_EQ(msgs.take(), lines);
        // X is motor 1, so its mask is 1; all axes are asked for with -1, every bit set.
        const std::string bits = axis == kX ? "1" : "-1";
        // Clearing the result in P27 works on every firmware tried here. Below 2.2 the next write,
        // P73, is refused, so this one is all the board gets.
        Strings expected = {"(3,P,27,0)"};
        if (has_park) {
          // P73 says which motors shall be clamped and P74 which change at all. Unclamping X thus
          // sends 0 and 1, clamping it 1 and 1. The action number in P950 is written last, after
          // its two arguments.
          const Strings handed = {"(3,P,73," + (clamp ? bits : "0") + ")", "(3,P,74," + bits + ")",
                                  "(3,P,952,1)", "(3,P,951,1)", "(3,P,950,24)"};
          expected.insert(expected.end(), handed.begin(), handed.end());
        }
        EXPECT_EQ(writes(), expected);
        if (sc.parks) {
          std::uint8_t clamped = 9;
          // After a call for all axes Y is asked instead of X, which shows that the mask reached
          // more than the first motor.
          EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, axis == kX ? kX : kY, &clamped),
                    NO_ERROR);
          EXPECT_EQ(clamped, clamp ? 1 : 0);
        }
      }
    }
  }
}

// Without parking enabled the clamp action runs and the stage stays as it was.
TEST_F(PmacHome, ParkingOffLeavesTheStageAsItWas) {
  // The motors have no parking enabled, so check_park() returns before reading their state and the
  // clamp counts as done.
  EXPECT_EQ(mc_dispatch_table.clamp_stage(&mc, MC_ALL_AXES), NO_ERROR);
  std::uint8_t clamped = 9;
  EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, kX, &clamped), NO_ERROR);
  EXPECT_EQ(clamped, 0);
  EXPECT_EQ(sim_pmac::program(kBoard).actions, std::vector<int>{24});
}

// The mask needs a motor number, so both errors are found before the result variable P27 is
// cleared. Index 9 lies above MC_ALL_AXES and is therefore no axis, whereas R is an axis that
// lacks a motor.
TEST_F(PmacHome, ClampOfAnAxisWithoutAMotorSendsNothing) {
  EXPECT_EQ(mc_dispatch_table.clamp_stage(&mc, kR), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_dispatch_table.unclamp_stage(&mc, kR), ERR_MC_AXIS_INACTIVE);
  EXPECT_EQ(mc_dispatch_table.clamp_stage(&mc, 9), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(),
            "mc_clamp_stage() failed - ERR_MC_AXIS_INACTIVE\n"
            "mc_clamp_stage() failed - ERR_MC_AXIS_INACTIVE\n"
            "mc_clamp_stage() failed - ERR_MC_INVALID_AXIS\n");
  EXPECT_EQ(writes(), Strings{});
}

// A park state that cannot be read is the state that fails, whichever way the stage goes.
TEST_F(PmacHome, UnreadableParkStateFailsBothWays) {
  // Parking must be enabled for this motor, or check_park() would not read the state at all.
  sim_pmac::motor_park(kBoard, 1, ms(300));
  sim_pmac::fail_reads(kBoard, 'M', 197);
  // Clamping presets the state to 0x2, not parked, and unclamping to 0, parked. A read that
  // changes nothing therefore gives the wrong state in both directions.
  EXPECT_EQ(mc_dispatch_table.clamp_stage(&mc, kX), ERR_MC_CLAMP_STAGE);
  EXPECT_EQ(msgs.take(), "Axis X failed to clamp\nmc_clamp_stage() failed - ERR_MC_CLAMP_STAGE\n");
  EXPECT_EQ(mc_dispatch_table.unclamp_stage(&mc, kX), ERR_MC_CLAMP_STAGE);
  EXPECT_EQ(msgs.take(),
            "Axis X failed to unclamp\nmc_clamp_stage() failed - ERR_MC_CLAMP_STAGE\n");
}

// ---- automatic clamping and focus ----

TEST_F(PmacHome, FocusAndClampSwitchesExistByFirmware) {
  const std::string wrong = "ERR_MC_WRONG_VERSION\n";
  // The versions lie on both sides of each limit: 2.1 and 2.2, 2.9 and 3.0, 3.1 and 3.2. The 2.9
  // shows that a high minor number does not make up for the major one.
  for (auto [major, minor] : {std::pair{2, 1}, {2, 2}, {2, 9}, {3, 0}, {3, 1}, {3, 2}}) {
    SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
    reopen(major, minor);
    const bool v30 = major >= 3;
    const bool v32 = major > 3 || (major == 3 && minor >= 2);
    const bool v22 = major > 2 || (major == 2 && minor >= 2);
    // A refused operation prints two lines, one from the variable access and one from the
    // operation. The name given must be the one the operation prints, which for the four on/off
    // switches has no "_pmac" at its end.
    auto expect = [&](err_code_t got, bool exists, const char* name,
                      const char* access = "mc_pmac_put_general_var_long") {
      EXPECT_EQ(got, exists ? NO_ERROR : ERR_MC_WRONG_VERSION) << name;
      EXPECT_EQ(msgs.take(), exists ? std::string()
                                    : std::string(access) + "() failed - " + wrong + name +
                                          "() failed - " + wrong)
          << name;
    };
    constexpr const char* kGet = "mc_pmac_get_general_var_long";
    std::uint8_t flag = 9;
    expect(mc_dispatch_table.enable_auto_clamp(&mc), v30, "mc_enable_auto_clamp");
    if (v30) {
      EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 93), 1);
    }
    expect(mc_dispatch_table.disable_auto_clamp(&mc), v30, "mc_disable_auto_clamp");
    if (v30) {
      EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 93), 0);
    }
    expect(mc_dispatch_table.enable_auto_focus(&mc), v30, "mc_enable_auto_focus");
    expect(mc_dispatch_table.is_auto_focus_enabled(&mc, &flag), v30,
           "mc_is_auto_focus_enabled_pmac", kGet);
    if (v30) {
      EXPECT_EQ(flag, 1);
    }
    expect(mc_dispatch_table.disable_auto_focus(&mc), v30, "mc_disable_auto_focus");
    expect(mc_dispatch_table.is_auto_focus_enabled(&mc, &flag), v30,
           "mc_is_auto_focus_enabled_pmac", kGet);
    if (v30) {
      EXPECT_EQ(flag, 0);
    }
    expect(mc_dispatch_table.auto_focus_zero_set(&mc), v32, "mc_auto_focus_zero_set_pmac");
    if (v32) {
      EXPECT_EQ(sim_pmac::long_value(kBoard, 'M', 987), 1);
    }
    expect(mc_dispatch_table.is_auto_focus_zero_set(&mc, &flag), v30,
           "mc_is_auto_focus_zero_set_pmac", kGet);
    // On 3.0 and 3.1 the state can be read but the set was refused, so a 1 is expected from 3.2 on
    // only.
    if (v32) {
      EXPECT_EQ(flag, 1);
    }
    expect(mc_dispatch_table.auto_focus_zero_clear(&mc), v32, "mc_auto_focus_zero_clear_pmac");
    if (v32) {
      EXPECT_EQ(sim_pmac::long_value(kBoard, 'M', 987), -1);
    }
    expect(mc_dispatch_table.is_auto_focus_zero_set(&mc, &flag), v30,
           "mc_is_auto_focus_zero_set_pmac", kGet);
    // Holds for 3.0 and 3.1 as well, where the zero was not set in the first place.
    if (v30) {
      EXPECT_EQ(flag, 0);
    }
    flag = 9;
    expect(mc_dispatch_table.is_stage_clamped(&mc, kX, &flag), v22, "mc_is_stage_clamped_pmac",
           "mc_pmac_get_motor_var_long");
    // A fresh board has its motors not parked, so the answer is 0 until M197 is set to 0 below.
    if (v22) {
      EXPECT_EQ(flag, 0);
    }
    if (v22) {
      ASSERT_TRUE(sim_pmac::set_long(kBoard, 'M', 197, 0));
      EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, kX, &flag), NO_ERROR);
      EXPECT_EQ(flag, 1);
    }
  }
}

// R has no motor and T is inactive, so neither is usable() and the answer is 0 without asking the
// board. The query takes one axis at a time: MC_ALL_AXES, which the clamp itself accepts, is
// refused.
TEST_F(PmacHome, StageClampedQueryOfOtherAxes) {
  std::uint8_t flag = 9;
  EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, kR, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  flag = 9;
  EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, kT, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, MC_ALL_AXES, &flag), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.take(), "mc_is_stage_clamped_pmac() failed - ERR_MC_INVALID_AXIS\n");
  EXPECT_EQ(writes(), Strings{});
}

// The board's stored defaults switch automatic focus on at the first open and again at the
// last close, whatever the host set in between.
TEST_F(PmacHome, StoredDefaultsAtFirstOpenAndLastClose) {
  close_board();
  sim_pmac::add_board(kBoard, 3, 2);
  // Has to be in place before open_board(), because the defaults are taken at the first open. The
  // value 0x2 switches on automatic focus but not automatic clamping: P93 is still 0 below.
  ASSERT_TRUE(sim_pmac::set_long(kBoard, 'M', 1008, 0x2));
  open_board(3, 2);
  std::uint8_t on = 9;
  EXPECT_EQ(mc_dispatch_table.is_auto_focus_enabled(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 93), 0);
  ASSERT_EQ(mc_dispatch_table.disable_auto_focus(&mc), NO_ERROR);
  int state = 0;
  // A second reference takes nothing from the defaults, and its close gives nothing back.
  ASSERT_EQ(mc_pmac_open_device(kBoard, &state), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.is_auto_focus_enabled(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 0);
  // The fixture's own reference is still held, so this close only gives up the second one.
  EXPECT_EQ(mc_pmac_close_device(kBoard), ERR_PMAC_DEVICE_STILL_OPEN);
  EXPECT_EQ(mc_dispatch_table.is_auto_focus_enabled(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
  // The board is closed at this point, so the values are looked up in the simulation and not
  // through the dispatch table.
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 87), 1);
  EXPECT_EQ(sim_pmac::long_value(kBoard, 'P', 86) & 1, 1);
  // Open again for the fixture's close.
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  EXPECT_EQ(mc_dispatch_table.is_auto_focus_enabled(&mc, &on), NO_ERROR);
  EXPECT_EQ(on, 1);
}

// ---- a host's session ----

// Set-up from a calibration file whose Z is homed by encoder: the set-up homes it through the
// find-home slot; then a move, the stage clamped and unclamped, and the close.
class PmacHomeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain copy, put back in TearDown() once the test's own contents have been released.
    saved_ = sysInfo[0];
    sb_set_defaults(&sysInfo[0]);
    sim_pmac::reset();
    plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
    mc_pmac_reset_state_for_test();
    sim_pmac::add_board(0, 3, 2);
    sim_pmac::set_config(0, "bench_xy", 1, 0);
    sim_pmac::run_program(0);
    // X and Y are homed on the board, Z is not; Z's search takes 3 s.
    for (int motor = 1; motor <= 3; ++motor) {
      // M145 and M245 are 1 and M345 is 0, so the set-up finds only Z in need of a search.
      ASSERT_TRUE(sim_pmac::set_long(0, 'M', 100 * motor + 45, motor < 3 ? 1 : 0));
      sim_pmac::motor_move_ns(0, motor, 400'000'000LL * motor);
      sim_pmac::motor_park(0, motor, ms(300));
    }
    sim_pmac::motor_home(0, 3, ms(3000));
    // Needs QS_SOURCE_DIR in the environment, naming the directory that holds examples/stage.cfg.
    std::string stage =
        read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) + "/examples/stage.cfg");
    const std::size_t at = stage.find("HOME_TYPE 2");
    ASSERT_NE(at, std::string::npos);
    // The 11 is the length of "HOME_TYPE 2". Only the first occurrence is changed; the test checks
    // that it was that of Z before it relies on it.
    stage.replace(at, 11, "HOME_TYPE 5");
    const std::string config = dir.write("stage.cfg", stage).string();
    cal = dir.write("bench.cal",
                    "special 5 1 100\n"
                    "Version none 0 none\n"
                    "Camera Type xc77\n"
                    "MotionCtrl " +
                        config + " PMAC0\n")
              .string();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    sys_info_t& sys = sysInfo[0];
    mc_close_and_free_for_test(&sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(sim_pmac::violations(), Strings{});
    // The texts are freed before sysInfo[0] is overwritten with the saved copy, which would lose
    // the pointers.
    sys_free_text(&sys.motionCtrlConfig);
    sys_free_text(&sys.motionCtrlDevice);
    sys_release_for_test(&sys);
    sysInfo[0] = saved_;
    plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
    sim_pmac::reset();
  }

  ScopedVirtualTime virtual_time_;
  MsgCapture msgs;
  TempDir dir;
  std::string cal;

 private:
  sys_info_t saved_{};
};

TEST_F(PmacHomeSession, SetUpHomesZThenMoveClampUnclampAndClose) {
  sys_info_t& sys = sysInfo[0];
  ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR) << msgs.text();
  const std::int64_t start = now_ms();
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  // A lower bound, as the set-up does more than the search, which alone takes 3000 ms.
  EXPECT_GE(now_ms() - start, 3000);
  mc_info_t* mc = sys.motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(mc->axis[mc->z_axis].home_type, 5);
  EXPECT_EQ(mc->axis[mc->z_axis].home_found, 1);
  // Z is motor 3, so 1 << 2: the search was started for Z and for no other motor.
  EXPECT_EQ(sim_pmac::long_value(0, 'P', 21), 0x4);
  EXPECT_EQ(sim_pmac::long_value(0, 'M', 345), 1);
  EXPECT_FALSE(sim_pmac::searching(0));
  // Z's joystick is back on after the search, with the others'.
  EXPECT_EQ(sim_pmac::long_value(0, 'P', 351), 2);
  const std::vector<int> actions = sim_pmac::program(0).actions;
  // Looks for the search among the actions and does not fix the whole list, since the set-up runs
  // others too.
  EXPECT_NE(std::find(actions.begin(), actions.end(), 14), actions.end());

  msgs.clear();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR) << msgs.text();
  float x = 0;
  ASSERT_EQ(mc_get_pos(mc, mc->x_axis, &x), NO_ERROR) << msgs.text();
  EXPECT_NEAR(x, 0.5f, 1e-4);

  std::uint8_t clamped = 9;
  ASSERT_EQ(mc_dispatch_table.clamp_stage(mc, MC_ALL_AXES), NO_ERROR) << msgs.text();
  ASSERT_EQ(mc_dispatch_table.is_stage_clamped(mc, mc->x_axis, &clamped), NO_ERROR);
  EXPECT_EQ(clamped, 1);
  ASSERT_EQ(mc_dispatch_table.unclamp_stage(mc, MC_ALL_AXES), NO_ERROR) << msgs.text();
  // X was asked after the clamp and Z after the unclamp, so two axes stand for the whole stage.
  ASSERT_EQ(mc_dispatch_table.is_stage_clamped(mc, mc->z_axis, &clamped), NO_ERROR);
  EXPECT_EQ(clamped, 0);
  EXPECT_EQ(msgs.text(), "");

  // Closing is part of what is tested: afterwards the library is no longer loaded and the
  // simulated board no longer open.
  ASSERT_EQ(mc_close(&sys, mc), NO_ERROR);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
  EXPECT_FALSE(sim_pmac::board(0).open);
}

}  // namespace
