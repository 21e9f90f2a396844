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

// The next `count` calls of `entry` after `skip` calls suffer the fault.
SIM_PMAC_API void inject(const char* entry, fault_t fault, int count = 1, int skip = 0);

// Every call as "Name(arguments)" in call order; "PmacSetVariableLong(3,I,64,0)",
// "PmacGetVariableDouble(3,P,367,-1)" with the fallback, "PmacGetLineA(3,2)" with the limit.
SIM_PMAC_API std::vector<std::string> transcript();
SIM_PMAC_API void clear_transcript();
SIM_PMAC_API std::vector<std::string> violations();

}  // namespace sim_pmac
