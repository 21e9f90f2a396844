// The simulated PMAC communication library, libPComm32.so: the library's 17 entry points
// (motion/backends/pmac_binding.h) over boards chosen by number, each with its firmware, its
// controller variables, its output queue, its command replies and its interrupt event; and a
// control API for tests. Test programs link it, so the control API reaches the instance the
// binding loads.
//
// The controller's variables come from the simulation's own table of what each firmware has
// (letter, number, type), independent of the library's maps. An unknown variable, a letter
// other than P, Q, I or M, or a long call on a double variable (or the reverse) is a violation:
// a read answers the caller's fallback, a write changes nothing. A call on a board that is not
// open, a second open, arming an armed board, closing an armed board, an interrupt mask other
// than 0xDF, and any call of the five entry points the binding never calls are violations too.
//
// Output written with queue_output is read by PmacGetLineA, a line of at most max - 1
// characters at a time; the firmware's acknowledgement variable (M113 from 2.0, M513 from 2.4,
// M813 from 3.0) counts the acknowledgements written to it. Interrupts set the armed board's
// event, at once (fire_interrupt) or at a due time of the platform clock from the library's
// delivery thread (fire_interrupt_at); PmacINTRTerminate returns only when no signal is in
// flight.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define SIM_PMAC_API __attribute__((visibility("default")))

namespace sim_pmac {

// Injected faults. fail: the entry answers false, a read answers its fallback (not done),
// arming is refused. change_priority: arming changes the process's priority class (to high)
// through the platform, and arms.
enum fault_t { FAULT_FAIL, FAULT_CHANGE_PRIORITY };

struct board_t {
  bool present = false;
  int fw_major = 0;
  int fw_minor = 0;
  bool open = false;
  int opens = 0;   // OpenPmacDevice calls that opened it
  int closes = 0;  // ClosePmacDevice calls that closed it
  bool armed = false;
  void* event = nullptr;
  int acks = 0;        // acknowledgements written
  int interrupts = 0;  // events set
  int flushes = 0;
};

// Forgets boards, variables, output, replies, faults, transcript and violations; stops the
// delivery thread.
SIM_PMAC_API void reset();

// A board the library can open, with its firmware (its P1 and P2).
SIM_PMAC_API void add_board(std::uint32_t device, int fw_major, int fw_minor);
SIM_PMAC_API board_t board(std::uint32_t device);

// Controller variables. Setting one the firmware lacks, or of the other type, is refused
// (false). Reading answers 0 for a variable never written, P1 and P2 the firmware.
SIM_PMAC_API bool set_long(std::uint32_t device, char letter, int number, std::int32_t value);
SIM_PMAC_API bool set_double(std::uint32_t device, char letter, int number, double value);
SIM_PMAC_API std::int32_t long_value(std::uint32_t device, char letter, int number);
SIM_PMAC_API double double_value(std::uint32_t device, char letter, int number);

// The simulation's table: whether firmware major.minor has the variable, and its type ('L' or
// 'D').
SIM_PMAC_API bool variable_exists(char letter, int number, int fw_major, int fw_minor, char* type);
// Every variable firmware major.minor has, as "P938:L", in no particular order.
SIM_PMAC_API std::vector<std::string> variables_of(int fw_major, int fw_minor);

// Unsolicited output of a board, appended to what is waiting.
SIM_PMAC_API void queue_output(std::uint32_t device, const std::string& text);
SIM_PMAC_API std::size_t output_waiting(std::uint32_t device);
// The replies to the next commands, in order; a command with none scripted gets "".
SIM_PMAC_API void script_reply(std::uint32_t device, const std::string& reply);
SIM_PMAC_API std::vector<std::string> commands(std::uint32_t device);

// Sets the armed board's event now; false when the board is not armed.
SIM_PMAC_API bool fire_interrupt(std::uint32_t device);
// Sets it when the platform clock reaches due_ns, if the board is armed then.
SIM_PMAC_API void fire_interrupt_at(std::uint32_t device, std::int64_t due_ns);

// ---- The board's motion program ----
// Off until run_program, which (re)starts it with nothing pending. Running, it keeps P953 (the
// acknowledge toggle) at 1 or 2 and takes a request (P952 := 1) on the take_polls-th read of P953
// after it: P952 := 0, P950 and P951 taken, P953 flipped, P30 := the action and P31 busy (bit 0,
// and bit 11 for a home search) for busy_polls reads of P31 (-1: stuck). A stopped program holds
// P953 at 0 and takes nothing. Actions: 4 vector motion (P29 applied), 5 and 6 stop every motor, 9
// applies the joystick masks P71 (on) and P72 (affected) to motor variable 51 (2 on, 0 off; a
// refusing motor stays off; a P27 fault sets P27), 14 home search, 24 clamp. An unknown action, a
// flag other than 0 or 1, a request while one is pending, a write of P953, P31 bits other than the
// ones it set, or of a motor's 51, 59 or 67 is a violation.
// Motors 1 to 8, by motor variable (n00 + v): 50 target (D; absolute when 52 is 1, else a
// distance), 63 := 1 go (held while P28 is set,
// started when it is cleared; 63 := 0 drops a held go), 59 status (1 moving, 2 stopped; 0 once
// when asked), 67 position (D) set to the target once the move's time on the platform clock
// has passed, 62 coordinate system; 42, 43, 52, 58, 14, 68 kept as written. Stops: the
// command 0x01 (all), "&n A" (the motors in coordinate system n), actions 5 and 6.
// Commands "DISPLAY" must be DISPLAY, a blank and 80 printable characters other than '"'
// between two quotes; the texts are kept.
struct program_t {
  bool loaded = false;
  bool running = false;
  int take_polls = 0;               // P953 reads after a request before it is taken; -1 never
  int busy_polls = 0;               // P31 reads that still see an action busy; -1 stuck
  int stop_polls = -1;              // the program stops on this P953 read after a request; -1 never
  std::int32_t joystick_error = 0;  // P27 after action 9
  std::int32_t clamp_error = 0;     // P27 after action 24
  std::vector<int> actions;         // taken, in order
  std::vector<std::string> displays;  // the 80 characters of each DISPLAY
};
SIM_PMAC_API void run_program(std::uint32_t device, bool running = true);
SIM_PMAC_API void program_take_after(std::uint32_t device, int polls);
SIM_PMAC_API void program_busy_for(std::uint32_t device, int polls);
SIM_PMAC_API void program_stop_after(std::uint32_t device, int polls);
SIM_PMAC_API void program_joystick_error(std::uint32_t device, std::int32_t p27);
SIM_PMAC_API program_t program(std::uint32_t device);
// Motors: how long a move takes on the platform clock; the motor's coordinate system; a motor
// that refuses the joystick; a status read of 0 once.
SIM_PMAC_API void motor_move_ns(std::uint32_t device, int motor, std::int64_t ns);
SIM_PMAC_API void motor_refuse_joystick(std::uint32_t device, int motor, bool refuse = true);
SIM_PMAC_API void motor_status_zero_once(std::uint32_t device, int motor);
SIM_PMAC_API bool motor_moving(std::uint32_t device, int motor);
// Home search (action 14): P22 and P23 cleared, P30 11 and P31 bit 11 while it runs; each
// motor of P21 searches (status 1, motor variable 25 bit 17 set, M(100n+45) cleared) for its
// own time on the platform clock, then ends: P22 gets its bit, bit 17 is cleared, and by its
// script P23 gets its bit and M(100n+45) := 1 (HOME_OK), M(100n+45) := 1 and the P23 bit only
// on the ok_read-th read of P23 after the end (HOME_OK_ON_READ), M(100n+45) := 1 with P23
// left clear (HOME_OK_BITS_CLEAR), neither (HOME_FAILED); HOME_NEVER never ends. A stop of
// the motor halts its search without ending it. The search is over (busy and P30 cleared)
// once P22 holds every motor of P21, by the motors' ends or by the host's write of P22 (the
// stop of a search). Writes of P23, of M(100n+45), or of motor variable 25 that set bits are
// violations.
// Kill switch at a due time: P27 21, every motor stopped, the emergency-stop event (0x05).
// Clamp (action 24, from firmware 2.2): each motor of P74 whose P(100n+82) has 0x400 parks
// (P73 bit set: M(100n+97) bit 1 cleared) or unparks (bit 1 set) once its delay has passed,
// unless it refuses; the action stays busy until then; P27 := the scripted clamp result. The
// stages start free (bit 1 set). M(100n+97) is the program's own.
// Focus (from 3.0): P86 bit 0 follows P87; M987 := 1 sets bit 2, -1 clears it (other values
// are violations); P86 is the program's own.
enum home_end_t { HOME_OK, HOME_NEVER, HOME_OK_ON_READ, HOME_OK_BITS_CLEAR, HOME_FAILED };
SIM_PMAC_API void motor_home(std::uint32_t device, int motor, std::int64_t ns,
                             home_end_t end = HOME_OK, int ok_read = 1);
SIM_PMAC_API void kill_switch_at(std::uint32_t device, std::int64_t due_ns);
// Parking enabled for the motor (P(100n+82) |= 0x400), with its delay; refuses: it never moves.
SIM_PMAC_API void motor_park(std::uint32_t device, int motor, std::int64_t ns,
                             bool refuses = false);
SIM_PMAC_API void program_clamp_error(std::uint32_t device, std::int32_t p27);
SIM_PMAC_API bool searching(std::uint32_t device);
// The configuration name (16 characters at most, four to each of P3 to P6, the first in the
// lowest byte) and the versions P7 and P8.
SIM_PMAC_API void set_config(std::uint32_t device, const std::string& name, int first, int second);
// Events, signalled with the board's interrupt. From firmware 1.8 as output characters (1
// report, 2 key below major 2 and 14 from 2, 3 reset, 5 emergency stop), below it in P995;
// the key number in P996. A report needs P976 set. The kill switch also sets P27 to 21 and
// stops every motor.
SIM_PMAC_API void press_key(std::uint32_t device, int key);
SIM_PMAC_API void report_positions(std::uint32_t device);
SIM_PMAC_API void kill_switch(std::uint32_t device);
SIM_PMAC_API void reset_board(std::uint32_t device);

// The next `count` reads of one variable of the board answer the caller's fallback, as a read
// the library cannot complete; -1: every read.
SIM_PMAC_API void fail_reads(std::uint32_t device, char letter, int number, int count = -1);
// The next `count` calls of `entry` after `skip` calls suffer the fault.
SIM_PMAC_API void inject(const char* entry, fault_t fault, int count = 1, int skip = 0);

// Every call as "Name(arguments)" in call order; "PmacSetVariableLong(3,I,64,0)",
// "PmacGetVariableDouble(3,P,367,-1)" with the fallback, "PmacGetLineA(3,2)" with the limit.
SIM_PMAC_API std::vector<std::string> transcript();
SIM_PMAC_API void clear_transcript();
SIM_PMAC_API std::vector<std::string> violations();

}  // namespace sim_pmac
