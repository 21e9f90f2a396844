// The simulated PMAC communication library.
//   1. the controller's variables by firmware
//   2. state, faults and the delivery thread
//   3. the library's entry points
//   4. the control API
#include "sim/libs/pmac/sim_pmac.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "motion/backends/pmac_binding.h"
#include "sim/sim_clock.h"

// Plays a PMAC motion controller behind the communication library's C functions. An entry point
// logs the call, finds the open board, checks that the variable exists with the right type in the
// board's firmware, and applies scripted faults. Variable access then calls advance, which settles
// moves, searches and parking that are due, before program_read or program_written lets the motion
// program react. Events reach the host as an output character or P995 plus a signal on the armed
// event. One mutex guards all of it, shared with the control API, through which tests add boards
// and script behaviour.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- 1. the controller's variables by firmware ----
//
// What the controller programs define, by letter, generation by generation. A motor block
// repeats for motors 1 to 8 at step * n + offset.

namespace {

struct span_t {
  int from_major, from_minor;    // exists from this version
  int below_major, below_minor;  // and below this one
};
constexpr span_t ANY{0, 0, 999, 0};
constexpr span_t OLD{0, 0, 2, 0};  // the first generation's joystick and focus variables

// With step 100, number 52 stands for 152, 252 and so on to 852; with step 10, number 900 stands
// for 910 to 980. The same number may appear in several blocks with different types, as long as
// their version spans do not overlap.
struct block_t {
  char letter;
  int step;  // 0: the numbers as given; else per motor n: step * n + number
  char type;
  span_t span;
  std::initializer_list<int> numbers;
};

// clang-format off
const block_t kBlocks[] = {
    // P: set-up, status, requests.
    {'P', 0, 'L', ANY, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 21, 22, 23, 24, 25,
                        26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 52, 67,
                        71, 72, 75, 77, 78, 79, 85, 88, 89, 90, 91, 92}},
    {'P', 0, 'L', ANY, {912, 913, 914, 915, 938, 946, 947, 950, 951, 952, 953, 954, 955, 958,
                        962, 963, 964, 965, 966, 975, 976, 987, 995, 996, 997}},
    {'P', 0, 'L', OLD, {56, 57, 58, 59, 60, 62, 65, 68, 69, 70, 73, 74, 76, 80, 86, 87}},
    {'P', 0, 'D', OLD, {929, 930, 931, 932, 949, 956}},
    {'P', 0, 'L', {2, 2, 999, 0}, {73, 74}},
    {'P', 0, 'L', {3, 0, 999, 0}, {62, 80, 86, 87, 93}},
    {'Q', 0, 'L', ANY, {107}},
    {'I', 0, 'L', ANY, {51, 64, 900, 901, 902, 903, 905, 907, 909}},
    {'M', 0, 'L', ANY, {111, 112, 999}},
    {'M', 0, 'L', {0, 7, 999, 0}, {1010, 1011, 1012, 1013}},
    {'M', 0, 'L', {2, 0, 999, 0}, {1002}},
    {'M', 0, 'L', {2, 0, 2, 4}, {113}},  // output acknowledgement, moved as memory grew
    {'M', 0, 'L', {2, 4, 3, 0}, {513}},
    {'M', 0, 'L', {3, 0, 999, 0}, {813, 1008}},
    {'M', 0, 'L', {3, 1, 999, 0}, {1009}},
    {'M', 0, 'L', {3, 2, 999, 0}, {986, 987}},
    // Motor blocks.
    {'I', 100, 'L', ANY, {0,  1,  2,  3,  4,  7,  8,  9,  11, 12, 13, 14, 25, 26, 29, 30,
                          31, 32, 33, 34, 35, 64, 65, 69, 70, 71, 72, 79, 80, 81, 83, 86}},
    {'I', 100, 'D', ANY, {15, 16, 17, 19, 22, 23, 36, 37, 38, 39}},
    {'I', 10, 'L', ANY, {900, 902, 903, 904, 905, 906, 907, 908}},
    {'M', 100, 'L', ANY, {1, 20, 21, 22, 30, 31, 32, 33, 35, 40, 42, 45, 62, 64, 66, 67, 69, 75}},
    {'M', 100, 'D', ANY, {72}},
    {'M', 100, 'L', {1, 4, 999, 0}, {37}},
    {'M', 100, 'L', {2, 2, 999, 0}, {97}},
    {'P', 100, 'L', ANY, {0,  1,  2,  5,  7,  8,  9,  10, 11, 16, 17, 18, 19, 20, 21, 27, 30, 31,
                          32, 33, 34, 35, 40, 41, 42, 43, 44, 45, 51, 52, 56, 57, 58, 59,
                          61, 62, 63, 64, 65, 66, 68, 69, 70, 71, 81, 82, 83, 86, 87, 88,
                          89, 90, 93}},
    {'P', 100, 'D', ANY, {3,  4,  15, 22, 23, 24, 25, 26, 28, 29, 36, 37, 38, 39, 46, 47,
                          48, 49, 50, 53, 54, 55, 60, 67, 72, 73, 74, 85, 91, 92}},
    {'P', 100, 'L', {0, 0, 1, 0}, {6, 12, 13, 14, 77, 78, 79, 80}},
    {'P', 100, 'D', {1, 0, 999, 0}, {6}},
    {'P', 100, 'L', {1, 4, 999, 0}, {12}},
    {'P', 100, 'D', {2, 1, 999, 0}, {14}},
    {'P', 100, 'L', {0, 0, 3, 0}, {84}},
    {'P', 1, 'L', ANY, {966}},  // P967 to P974
};
// clang-format on

bool in_span(const span_t& s, int major, int minor) {
  // The minor part is compared as a whole number, so 2.10 counts as later than 2.4.
  auto at_least = [&](int a, int b) { return major > a || (major == a && minor >= b); };
  return at_least(s.from_major, s.from_minor) && !at_least(s.below_major, s.below_minor);
}

// Calls f once for each variable the given version defines, with motor blocks expanded. Both
// lookup and variables_of go through here, so the table is the single source of what exists.
template <typename F>
void each_variable(int major, int minor, F f) {
  for (const block_t& b : kBlocks) {
    if (!in_span(b.span, major, minor)) continue;
    for (int number : b.numbers) {
      if (b.step == 0) {
        f(b.letter, number, b.type);
      } else {
        for (int n = 1; n <= 8; ++n) f(b.letter, b.step * n + number, b.type);
      }
    }
  }
}

// The first match decides the type. A null type asks only whether the variable exists, and on
// false *type is left untouched.
bool lookup(char letter, int number, int major, int minor, char* type) {
  bool found = false;
  each_variable(major, minor, [&](char l, int num, char t) {
    if (!found && l == letter && num == number) {
      found = true;
      if (type != nullptr) *type = t;
    }
  });
  return found;
}

int ack_number(int major, int minor) {
  for (int number : {113, 513, 813}) {
    if (lookup('M', number, major, minor, nullptr)) return number;
  }
  return -1;
}

// ---- 2. state, faults and the delivery thread ----

struct value_t {
  bool is_double = false;
  std::int32_t l = 0;
  double d = 0;
};

// move_ns, home_ns and park_ns are durations set by the test; done_ns, home_due_ns and park_due_ns
// are points on the platform clock, worked out when the action starts. Changing a duration
// therefore affects the next start, not one under way.
struct motor_state_t {
  bool moving = false;
  bool held = false;  // a go while P28 holds motion
  bool zero_once = false;
  bool refuse_joystick = false;
  std::int64_t move_ns = 0;
  std::int64_t done_ns = 0;
  double target = 0;
  // Home search.
  sim_pmac::home_end_t home_end = sim_pmac::HOME_OK;
  std::int64_t home_ns = 0;
  int home_ok_read = 1;  // HOME_OK_ON_READ: the P23 read that first shows the motor
  bool searching = false;
  std::int64_t home_due_ns = 0;
  int ok_reads_left = 0;  // P23 reads until the motor's bit shows; 0 none pending
  // Parking.
  std::int64_t park_ns = 0;
  bool refuse_park = false;
  bool park_pending = false;
  // The direction is stored when the action starts, so a later write of P73 does not turn a
  // parking that is already running.
  bool park_clamp = false;
  std::int64_t park_due_ns = 0;
};

// Holds only what has been written: a variable missing from values is answered by read_value.
// Closing the board keeps the variables, commands and program state, so they can be inspected or
// reused after a new open.
struct board_state_t {
  sim_pmac::board_t info;
  std::map<std::pair<char, int>, value_t> values;
  // Characters waiting for the host, taken by PmacGetLineA and dropped by a flush or a close.
  // Replies to commands are kept apart from them.
  std::deque<char> output;
  std::deque<std::string> replies;
  std::vector<std::string> commands;
  // The motion program.
  sim_pmac::program_t program;
  bool pending = false;  // a request not yet taken
  int polls_seen = 0;    // P953 reads since the request
  bool busy = false;     // P31 holds an action's bits
  // P31 reads still to be answered as busy. The action ends only when this is 0 and busy_until_ns
  // has passed.
  int busy_left = 0;
  std::int64_t busy_until_ns = 0;  // and at least until then (a clamp parking its motors)
  bool searching = false;          // a home search runs (P30 11, P31 bit 11)
  std::int64_t kill_ns = -1;       // the kill switch trips then; -1 never
  std::uint32_t device = 0;
  std::map<std::pair<char, int>, int> failing_reads;  // reads left that fail; -1 all
  // Nine slots let the motor number be the index; slot 0 stays idle.
  motor_state_t motors[9];                            // 1 to 8
};

struct fault_entry_t {
  std::string entry;
  sim_pmac::fault_t fault;
  int skip;
  int count;
};

// The mutex covers every member except the waiting on wake, which has to happen with the lock
// released. worker_done is true while no delivery loop is running, even if its finished thread
// still has to be joined.
struct state_t {
  std::mutex m;
  std::map<std::uint32_t, board_state_t> boards;
  std::vector<fault_entry_t> faults;
  std::vector<std::string> transcript;
  std::vector<std::string> violations;
  // Sorted by due time, so begin() is the next to deliver; a multimap lets several interrupts
  // share one time.
  std::multimap<std::int64_t, std::uint32_t> timed;  // due interrupts
  sim_clock::event wake;
  std::thread worker;
  bool worker_done = true;
  bool stop = false;
};

// Never destroyed: the delivery thread may still run while the process exits.
state_t& S() {
  static state_t* s = new state_t;
  return *s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut at 511 characters, so a very long command is shortened in the transcript;
  // the board's commands list keeps it whole.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// True when this call of the entry suffers the fault.
bool faulted(state_t& s, const char* entry, sim_pmac::fault_t fault) {
  // The first entry that matches both name and fault decides, so several scripts for one call run
  // one after the other. Skip 1 with count 2 gives pass, fault, fault, then pass again. A count of
  // 0 or less still faults once.
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->entry != entry || it->fault != fault) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    // The erased iterator is not used again, because the function returns right after.
    if (--it->count <= 0) s.faults.erase(it);
    return true;
  }
  return false;
}

// The open board of a call, or null (a violation).
board_state_t* open_board(state_t& s, std::uint32_t device, const char* entry) {
  // An unknown board and a closed one are treated alike. The returned pointer is good only while
  // the caller holds the lock; adding other boards does not move it.
  auto it = s.boards.find(device);
  if (it == s.boards.end() || !it->second.info.open) {
    s.violations.push_back(format("%s on board %u, which is not open", entry, device));
    return nullptr;
  }
  return &it->second;
}

// The variable's type on this board, or 0 with a violation.
char variable_type(state_t& s, const board_state_t& b, char letter, std::uint32_t number,
                   const char* entry) {
  // Answers 'L' or 'D' for a variable this board's firmware defines. The caller stops on 0, so a
  // bad request changes nothing beyond the log and the violation.
  if (letter != 'P' && letter != 'Q' && letter != 'I' && letter != 'M') {
    s.violations.push_back(
        format("%s: bad letter 0x%02X", entry, static_cast<unsigned char>(letter)));
    return 0;
  }
  char type = 0;
  // The range test comes first, so the cast to int cannot turn a huge number into a negative one.
  if (number > 0xFFFF ||
      !lookup(letter, static_cast<int>(number), b.info.fw_major, b.info.fw_minor, &type)) {
    s.violations.push_back(format("%s: %c%u does not exist in firmware %d.%d", entry, letter,
                                  number, b.info.fw_major, b.info.fw_minor));
    return 0;
  }
  return type;
}

bool check_type(state_t& s, char letter, std::uint32_t number, char have, char want,
                const char* entry) {
  if (have == want) return true;
  s.violations.push_back(format("%s: %c%u is of type %c", entry, letter, number, have));
  return false;
}

// A variable nobody wrote reads as 0, apart from P1 and P2, which give the firmware version. A
// written P1 or P2 replaces that answer, but the firmware checks keep using the board's own
// record.
value_t read_value(const board_state_t& b, char letter, int number) {
  auto it = b.values.find({letter, number});
  if (it != b.values.end()) return it->second;
  value_t v;
  if (letter == 'P' && number == 1) v.l = b.info.fw_major;
  if (letter == 'P' && number == 2) v.l = b.info.fw_minor;
  return v;
}

// True when this read of the variable is scripted to fail.
bool read_fails(board_state_t& b, char letter, std::uint32_t number) {
  auto it = b.failing_reads.find({letter, static_cast<int>(number)});
  if (it == b.failing_reads.end()) return false;
  // A count of 2 fails two reads and is then removed. A count of -1 is not above 0, so it is not
  // counted down and the reads go on failing.
  if (it->second > 0 && --it->second == 0) b.failing_reads.erase(it);
  return true;
}

// Sets the board's event. Under the state's lock, so terminate (which takes it) never returns
// while a signal is on its way.
bool signal(state_t& s, std::uint32_t device) {
  // An unarmed or unknown board gets no signal and nothing is queued for later. The interrupt
  // count goes up only when an event was really set.
  auto it = s.boards.find(device);
  if (it == s.boards.end() || !it->second.info.armed) return false;
  const sim_clock::entries_t* e = sim_clock::entries();
  if (e == nullptr) {
    s.violations.push_back("the program exports no platform event entries: no interrupt");
    return false;
  }
  e->event_set(it->second.info.event);
  ++it->second.info.interrupts;
  return true;
}

// ---- the motion program ----

std::int32_t get_l(const board_state_t& b, char letter, int number) {
  return read_value(b, letter, number).l;
}
void put_l(board_state_t& b, char letter, int number, std::int32_t value) {
  // Writes as the controller itself: the ownership checks in program_write do not apply and no
  // reaction starts, so the motion program's own updates use this.
  value_t v;
  v.l = value;
  b.values[{letter, number}] = v;
}
void put_d(board_state_t& b, char letter, int number, double value) {
  value_t v;
  v.is_double = true;
  v.d = value;
  b.values[{letter, number}] = v;
}

// Motor n's variable v of the program's block: P(100n + v).
int mv(int motor, int v) { return 100 * motor + v; }
// The motor whose block holds P number, with the variable, or 0.
int motor_of_p(int number, int* v) {
  // P852 gives motor 8 and variable 52. Outside 100 to 899 the answer is 0 and *v is not written,
  // which is why callers start it at 0. A result of 9 is not possible.
  if (number < 100 || number >= 900) return 0;
  *v = number % 100;
  return number / 100;
}

// Leaves the position P67 alone, so a move that is cut short keeps its old position; a completed
// move gets its target from advance before this is called.
void stop_motor(board_state_t& b, int n) {
  motor_state_t& m = b.motors[n];
  m.moving = false;
  m.held = false;
  // A stopped search ends nothing: P22 and the motor's home flags stay for the host to settle.
  m.searching = false;
  put_l(b, 'P', mv(n, 59), 2);
  put_l(b, 'P', mv(n, 63), 0);
}

// Also used for a held go once it is released. With move_ns 0 the motor still reads as moving
// until the next advance.
void start_motor(board_state_t& b, int n) {
  motor_state_t& m = b.motors[n];
  m.held = false;
  m.moving = true;
  m.done_ns = sim_clock::now_ns() + m.move_ns;
  // Motor variable 52 is the move mode: 1 absolute, 0 relative to where the motor is.
  m.target = read_value(b, 'P', mv(n, 50)).d;
  // With the request 5 in variable 50 and the motor at 20, mode 0 gives the target 25 and mode 1
  // gives 5. The target is fixed here, so later writes do not bend a running move.
  if (get_l(b, 'P', mv(n, 52)) == 0) m.target += read_value(b, 'P', mv(n, 67)).d;
  put_l(b, 'P', mv(n, 59), 1);
}

bool firmware_at_least(const board_state_t& b, int major, int minor) {
  return b.info.fw_major > major || (b.info.fw_major == major && b.info.fw_minor >= minor);
}

void board_event(state_t& s, board_state_t& b, std::uint32_t device, int code, char character);
void trip_kill_switch(state_t& s, board_state_t& b);

// The search is over once every motor of P21 has ended (P22): busy and P30 are cleared.
void check_search_over(board_state_t& b) {
  // Runs after a motor ends and also after the host writes P22, because a stopped motor does not
  // set its own bit there. If P21 is 0 there is nothing to wait for and the search is over at
  // once.
  if (!b.searching) return;
  const auto wanted = static_cast<std::uint32_t>(get_l(b, 'P', 21));
  if ((static_cast<std::uint32_t>(get_l(b, 'P', 22)) & wanted) != wanted) return;
  b.searching = false;
  // 0x801 is the busy bit 0 together with the search bit 11; other bits of P31 stay as they are.
  put_l(b, 'P', 31, get_l(b, 'P', 31) & ~0x801);
  put_l(b, 'P', 30, 0);
}

// The motor counts as ended in P22 however the search went; success shows in P23 and M45. The P22
// bit must be set before check_search_over, or the last motor would not complete the search.
void end_home(board_state_t& b, int n) {
  motor_state_t& m = b.motors[n];
  // Motor 1 is bit 0, so motor 3 uses 0x4.
  const std::int32_t bit = 1 << (n - 1);
  m.searching = false;
  put_l(b, 'P', mv(n, 59), 2);
  put_l(b, 'I', 100 * n + 25, get_l(b, 'I', 100 * n + 25) & ~0x20000);
  put_l(b, 'P', 22, get_l(b, 'P', 22) | bit);
  switch (m.home_end) {
    case sim_pmac::HOME_OK:
      put_l(b, 'P', 23, get_l(b, 'P', 23) | bit);
      put_l(b, 'M', 100 * n + 45, 1);
      break;
    case sim_pmac::HOME_OK_ON_READ:
      // M45 shows success now, but the P23 bit waits for the host's reads, which program_read
      // counts.
      m.ok_reads_left = m.home_ok_read;
      put_l(b, 'M', 100 * n + 45, 1);
      break;
    case sim_pmac::HOME_OK_BITS_CLEAR:
      // The motor's own variable reports success while its P23 bit stays clear, so the two sources
      // disagree on purpose.
      put_l(b, 'M', 100 * n + 45, 1);
      break;
    // HOME_NEVER does not arrive here through advance, which passes over such motors and leaves
    // them searching.
    case sim_pmac::HOME_FAILED:
    case sim_pmac::HOME_NEVER:
      break;
  }
  check_search_over(b);
}

// Moves, home searches and parking whose time has passed are done; a kill switch due trips.
void advance(board_state_t& b) {
  // Time only takes effect when something calls this; no thread moves the motors. Readers call it
  // first, or they would see a move that is long finished as still running. The caller must hold
  // the lock. Without a loaded program nothing is due.
  if (!b.program.loaded) return;
  const std::int64_t now = sim_clock::now_ns();
  // The kill switch goes before the motors: a move found due in the same call is stopped and does
  // not reach its target.
  if (b.kill_ns >= 0 && b.kill_ns <= now) {
    // Cleared before tripping, so one scripted time trips once.
    b.kill_ns = -1;
    trip_kill_switch(S(), b);
  }
  for (int n = 1; n <= 8; ++n) {
    motor_state_t& m = b.motors[n];
    if (m.searching && m.home_end != sim_pmac::HOME_NEVER && m.home_due_ns <= now) end_home(b, n);
    // Bit 0x2 of M97 set means free and cleared means parked, the same sense add_board starts
    // with.
    if (m.park_pending && m.park_due_ns <= now) {
      m.park_pending = false;
      const int number = 100 * n + 97;
      put_l(b, 'M', number,
            m.park_clamp ? get_l(b, 'M', number) & ~0x2 : get_l(b, 'M', number) | 0x2);
    }
    if (!m.moving || m.done_ns > now) continue;
    // The position is stored before the motor is marked stopped, and is the target itself, with no
    // values in between.
    put_d(b, 'P', mv(n, 67), m.target);
    stop_motor(b, n);
  }
}

// Action 14: every motor of P21 searches home for its scripted time.
void start_home(board_state_t& b) {
  // Motors outside P21 keep their flags. P22 and P23 are zeroed for all, so results of an earlier
  // search cannot end this one.
  const auto wanted = static_cast<std::uint32_t>(get_l(b, 'P', 21));
  const std::int64_t now = sim_clock::now_ns();
  put_l(b, 'P', 22, 0);
  put_l(b, 'P', 23, 0);
  b.searching = true;
  for (int n = 1; n <= 8; ++n) {
    if ((wanted & (1u << (n - 1))) == 0) continue;
    motor_state_t& m = b.motors[n];
    m.searching = true;
    // Drops a late success bit still pending from an earlier search.
    m.ok_reads_left = 0;
    m.home_due_ns = now + m.home_ns;
    put_l(b, 'M', 100 * n + 45, 0);
    put_l(b, 'I', 100 * n + 25, get_l(b, 'I', 100 * n + 25) | 0x20000);
    put_l(b, 'P', mv(n, 59), 1);
  }
  // Ends the search straight away when P21 selects no motor; otherwise P30 and P31 would stay busy
  // with nobody to clear them.
  check_search_over(b);
}

// Action 24: the motors of P74 with parking enabled park (P73 bit set) or unpark after their
// delay, unless they refuse; the action stays busy until the last has moved.
void start_clamp(state_t& s, board_state_t& b) {
  if (!firmware_at_least(b, 2, 2)) {
    s.violations.push_back("action 24 on a firmware without clamp variables");
    return;
  }
  // P74 selects the motors that change and P73 gives their direction. P74 = 0x6 with P73 = 0x2
  // parks motor 2 and frees motor 3.
  const auto clamp = static_cast<std::uint32_t>(get_l(b, 'P', 73));
  const auto change = static_cast<std::uint32_t>(get_l(b, 'P', 74));
  const std::int64_t now = sim_clock::now_ns();
  for (int n = 1; n <= 8; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    motor_state_t& m = b.motors[n];
    // Bit 0x400 of the motor's variable 82 enables parking. A motor skipped here keeps its M97 and
    // adds nothing to the busy time.
    if ((change & bit) == 0 || (get_l(b, 'P', 100 * n + 82) & 0x400) == 0 || m.refuse_park) {
      continue;
    }
    m.park_pending = true;
    m.park_clamp = (clamp & bit) != 0;
    m.park_due_ns = now + m.park_ns;
    // The latest due time wins: delays of 5 and 8 ms keep the action busy for 8 ms.
    b.busy_until_ns = std::max(b.busy_until_ns, m.park_due_ns);
  }
  // Written even when it is 0, so a clamp action without a scripted error also clears an older
  // P27.
  put_l(b, 'P', 27, b.program.clamp_error);
}

// The host sees that its request was taken because P953 flips between 1 and 2 and P952 returns to
// 0. Both happen in the read of P953 that triggers this, so that very read already shows the new
// value.
void take_request(state_t& s, board_state_t& b) {
  const std::int32_t action = get_l(b, 'P', 950);
  const std::int32_t flag = get_l(b, 'P', 951);
  b.pending = false;
  put_l(b, 'P', 952, 0);
  put_l(b, 'P', 953, get_l(b, 'P', 953) == 1 ? 2 : 1);
  if (flag != 0 && flag != 1)
    s.violations.push_back(format("action %d with flag %d", action, flag));
  b.program.actions.push_back(action);
  // P30 shows the action number except for a home search, which is requested as 14 but reported as
  // 11.
  put_l(b, 'P', 30, action == 14 ? 11 : action);
  put_l(b, 'P', 31, action == 14 ? 0x801 : 0x1);
  b.busy = true;
  b.busy_left = b.program.busy_polls;
  // Reset before the switch, because start_clamp only ever raises it.
  b.busy_until_ns = 0;
  switch (action) {
    case 4:
      break;
    case 14:
      // A search is busy until it is over, not for a number of polls.
      b.busy = false;
      start_home(b);
      break;
    case 24:
      start_clamp(s, b);
      break;
    case 5:
    case 6:
      // Both actions stop all eight motors, whatever started them.
      for (int n = 1; n <= 8; ++n) stop_motor(b, n);
      break;
    case 9: {
      const auto on = static_cast<std::uint32_t>(get_l(b, 'P', 71));
      const auto affected = static_cast<std::uint32_t>(get_l(b, 'P', 72));
      for (int n = 1; n <= 8; ++n) {
        const std::uint32_t bit = 1u << (n - 1);
        if ((affected & bit) == 0) continue;
        // P72 names the motors to change and P71 those to switch on. A motor that refuses is
        // written as off, not left as it was, and reports no error by itself.
        const bool want = (on & bit) != 0 && !b.motors[n].refuse_joystick;
        put_l(b, 'P', mv(n, 51), want ? 2 : 0);
      }
      // Unlike the clamp error, a scripted 0 leaves P27 untouched here.
      if (b.program.joystick_error != 0) put_l(b, 'P', 27, b.program.joystick_error);
      break;
    }
    default:
      // An unknown action is still taken and stays busy for its polls, so the host's handshake
      // completes and only the violation shows the mistake.
      s.violations.push_back(format("unknown action %d", action));
  }
}

// A long read the program answers: the toggle takes requests, the busy flags clear, a status
// reads 0 once when asked.
void program_read(state_t& s, board_state_t& b, char letter, int number, std::int32_t* value) {
  // Reads drive the program: polling P953 or P31 moves the handshake on. The value is looked up
  // again at the end because the steps here may have changed the variable just read.
  if (!b.program.loaded || letter != 'P') return;
  if (number == 953 && b.pending && b.program.running) {
    // Tested before taking, so a program scripted to do both after the same number of polls stops
    // and leaves the request pending. A negative number switches the branch off.
    if (b.program.stop_polls >= 0 && b.polls_seen >= b.program.stop_polls) {
      b.program.running = false;
      put_l(b, 'P', 953, 0);
    } else if (b.program.take_polls >= 0 && b.polls_seen >= b.program.take_polls) {
      // With take_polls 2, the first two reads show the old toggle and the third takes the
      // request; with 0 the first read does.
      take_request(s, b);
    } else {
      ++b.polls_seen;
    }
  } else if (number == 31 && b.busy) {
    // With busy_polls 2, two reads of P31 show the busy bit and the third reads 0, provided the
    // clamp's time has passed too.
    if (b.busy_left == 0 && b.busy_until_ns <= sim_clock::now_ns()) {
      b.busy = false;
      put_l(b, 'P', 31, 0);
      put_l(b, 'P', 30, 0);
    } else if (b.busy_left > 0) {
      --b.busy_left;
    }
  } else if (number == 23) {
    // A motor scripted to show late appears in P23 on its n-th read.
    for (int n = 1; n <= 8; ++n) {
      motor_state_t& m = b.motors[n];
      // The countdown reaches 0 within the read itself, so a setting of 1 makes the bit visible in
      // the first read of P23.
      if (m.ok_reads_left > 0 && --m.ok_reads_left == 0) {
        put_l(b, 'P', 23, get_l(b, 'P', 23) | (1 << (n - 1)));
      }
    }
  }
  int v = 0;
  int n = motor_of_p(number, &v);
  // Only this answer is 0; the stored status does not change, so the next read shows the real one.
  if (n >= 1 && n <= 8 && v == 59 && b.motors[n].zero_once) {
    b.motors[n].zero_once = false;
    *value = 0;
    return;
  }
  *value = get_l(b, letter, number);
}

// A long write of an M or I variable: false (a violation) when the program owns it or the
// value is not one it takes.
bool program_write_mi(state_t& s, board_state_t& b, char letter, int number, std::int32_t value) {
  // M145 splits into motor 1 and variable 45. M987 gives 9, so it is not taken for a motor's
  // variable.
  const int n = number / 100;
  const int v = number % 100;
  const bool motor = n >= 1 && n <= 8;
  if (letter == 'M' && motor && (v == 45 || v == 97)) {
    s.violations.push_back(format("M%d := %d: the program's own variable", number, value));
    return false;
  }
  if (letter == 'M' && number == 987 && value != 1 && value != -1) {
    s.violations.push_back(format("M987 := %d: the focus zero takes 1 or -1", value));
    return false;
  }
  // The host may clear flag bits but not add any: with 0x20000 stored, writing 0 passes, while
  // writing 0x20001 is refused because bit 0 is new.
  if (letter == 'I' && motor && v == 25 && (value & ~get_l(b, 'I', number)) != 0) {
    s.violations.push_back(
        format("I%d := 0x%X sets flag bits", number, static_cast<unsigned>(value)));
    return false;
  }
  return true;
}

// A long write: false (a violation) when the program owns the variable.
bool program_write(state_t& s, board_state_t& b, char letter, int number, std::int32_t value) {
  // On false the caller must not store the value. Without a loaded program there are no owned
  // variables and every existing one can be written.
  if (!b.program.loaded) return true;
  if (letter == 'M' || letter == 'I') return program_write_mi(s, b, letter, number, value);
  if (letter != 'P') return true;
  int v = 0;
  const int n = motor_of_p(number, &v);
  // P86 is guarded only from 3.0; in the first generation the same number is a plain variable.
  if (number == 23 || (number == 86 && firmware_at_least(b, 3, 0))) {
    s.violations.push_back(format("P%d := %d: the program's own variable", number, value));
    return false;
  }
  if (number == 953 || (n >= 1 && n <= 8 && (v == 51 || v == 59))) {
    s.violations.push_back(format("P%d := %d: the program's own variable", number, value));
    return false;
  }
  // The host may clear bits in P31, as when it settles a stopped search, but setting one would
  // fake a running action.
  if (number == 31 && (value & ~get_l(b, 'P', 31)) != 0) {
    s.violations.push_back(format("P31 := 0x%X sets busy bits", static_cast<unsigned>(value)));
    return false;
  }
  // Recorded but still allowed through, so the new request is stored and its poll count starts
  // again.
  if (number == 952 && value == 1 && b.pending) {
    s.violations.push_back("P952 := 1 while a request is pending");
  }
  return true;
}

// What a written long starts.
void program_written(board_state_t& b, char letter, int number, std::int32_t value) {
  // Runs after the value is stored, since several reactions read the variable just written, such
  // as P22.
  if (!b.program.loaded) return;
  // The focus state P86: bit 0 follows the automatic focus switch, bit 2 the focus zero.
  if (letter == 'M' && number == 987 && firmware_at_least(b, 3, 0)) {
    put_l(b, 'P', 86, value == 1 ? get_l(b, 'P', 86) | 0x4 : get_l(b, 'P', 86) & ~0x4);
  }
  if (letter == 'P' && number == 87 && firmware_at_least(b, 3, 0)) {
    put_l(b, 'P', 86, value != 0 ? get_l(b, 'P', 86) | 0x1 : get_l(b, 'P', 86) & ~0x1);
  }
  // This lets the host finish a search whose motor was stopped, by setting the missing bits
  // itself.
  if (letter == 'P' && number == 22) check_search_over(b);
  if (letter != 'P') return;
  int v = 0;
  const int n = motor_of_p(number, &v);
  // Nothing is carried out yet: the action waits until P953 has been read often enough.
  if (number == 952 && value == 1) {
    b.pending = true;
    b.polls_seen = 0;
  } else if (number == 28 && value == 0) {
    // Clearing P28 releases every go that was held, so these motors start together.
    for (int m = 1; m <= 8; ++m) {
      if (b.motors[m].held) start_motor(b, m);
    }
  } else if (n >= 1 && n <= 8 && v == 63) {
    // Withdraws a go that is still held. A motor already moving runs on; the stops are separate
    // actions or commands.
    if (value == 0) {
      b.motors[n].held = false;
    } else if (get_l(b, 'P', 28) != 0) {
      // The go is remembered, and the motor starts when P28 becomes 0.
      b.motors[n].held = true;
    } else {
      start_motor(b, n);
    }
  }
}

void program_command(state_t& s, board_state_t& b, const std::string& command) {
  int cs = 0;
  int used = 0;
  // A lone control character 1 stops all motors.
  if (command == "\x01") {
    for (int n = 1; n <= 8; ++n) stop_motor(b, n);
  } else if (std::sscanf(command.c_str(), "&%d A%n", &cs, &used) == 1 &&
             used == static_cast<int>(command.size())) {
    // The length test above makes sure the whole command matched, so "&2 A" with more text behind
    // it is not taken as this stop. Motors belong to the group number in their variable 62.
    for (int n = 1; n <= 8; ++n) {
      if (get_l(b, 'P', mv(n, 62)) == cs) stop_motor(b, n);
    }
  } else if (command.compare(0, 7, "DISPLAY") == 0) {
    // 90 characters are the 9 of DISPLAY, space and quote, then exactly 80 of text, then the
    // closing quote.
    bool ok =
        command.size() == 90 && command.compare(0, 9, "DISPLAY \"") == 0 && command.back() == '"';
    for (std::size_t i = 9; ok && i < 89; ++i) {
      const auto c = static_cast<unsigned char>(command[i]);
      // Only printable ASCII is accepted, and no quote, which would end the text early.
      ok = c >= 0x20 && c < 0x7F && c != '"';
    }
    if (ok) {
      b.program.displays.push_back(command.substr(9, 80));
    } else {
      s.violations.push_back("bad DISPLAY command: " + command);
    }
  }
}

// An event: from 1.8 an output character, below it the event code in P995; then the interrupt.
void board_event(state_t& s, board_state_t& b, std::uint32_t device, int code, char character) {
  // Either form is stored before the signal, so a host that wakes on the event finds the reason
  // waiting. The character is queued even when interrupts are not armed.
  if (firmware_at_least(b, 1, 8)) {
    b.output.push_back(character);
  } else {
    put_l(b, 'P', 995, code);
  }
  signal(s, device);
}

void trip_kill_switch(state_t& s, board_state_t& b) {
  // The motors stop before the event goes out, so the host that reacts to it reads them as stopped
  // and finds 21 in P27.
  for (int n = 1; n <= 8; ++n) stop_motor(b, n);
  put_l(b, 'P', 27, 21);
  board_event(s, b, b.device, 5, '\x05');
}

void worker_loop() {
  // Ends by itself when no interrupt is left; start_worker then makes a new thread for the next
  // one.
  state_t& s = S();
  std::unique_lock lk(s.m);
  while (!s.stop && !s.timed.empty()) {
    std::int64_t left = s.timed.begin()->first - sim_clock::now_ns();
    if (left > 0) {
      // Waiting with the lock held would block every entry point. After the wait the list is
      // looked at afresh, because an earlier interrupt may have been added or a stop asked for.
      lk.unlock();
      s.wake.wait(left);
      lk.lock();
      continue;
    }
    std::uint32_t device = s.timed.begin()->second;
    s.timed.erase(s.timed.begin());
    // The result is dropped: if the board is not armed at that moment, the timed interrupt is
    // lost.
    signal(s, device);
  }
  // Set under the lock, so start_worker cannot mistake a loop that is about to end for one that
  // will still deliver.
  s.worker_done = true;
}

// Ends and collects the delivery thread; the lock is released while it ends.
void stop_worker(std::unique_lock<std::mutex>& lk) {
  state_t& s = S();
  if (!s.worker.joinable()) return;
  s.stop = true;
  s.wake.set();
  // The thread is moved out while the lock is held, so a second caller finds nothing to join. The
  // join itself needs the lock released, since the loop must take it to finish.
  std::thread t = std::move(s.worker);
  lk.unlock();
  t.join();
  lk.lock();
  // Cleared only after the join; otherwise the next thread would end as soon as it started.
  s.stop = false;
}

void start_worker(std::unique_lock<std::mutex>& lk) {
  state_t& s = S();
  if (s.worker.joinable() && !s.worker_done) {
    s.wake.set();  // an earlier due time may have come in
    return;
  }
  // A thread that ended by itself is still joinable, and assigning over it would terminate the
  // process, so it is collected first.
  stop_worker(lk);
  if (sim_clock::missing()) {
    s.violations.push_back(
        "the program exports no platform clock entries: the delivery thread "
        "runs outside virtual time");
  }
  // Set before the thread exists. The new loop then waits for the lock until the caller lets go of
  // it.
  s.worker_done = false;
  s.worker = sim_clock::start_thread(worker_loop);
}

// Takes the lock itself, so it must be called without it. The arguments are not logged.
void never_called(const char* entry) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("%s()", entry));
  s.violations.push_back(format("%s was called", entry));
}

using priority_fn = int (*)(int);

}  // namespace

// ---- 3. the library's entry points ----

#ifndef SIM_PMAC_OMIT_OPEN
SIM_EXPORT std::int32_t OpenPmacDevice(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("OpenPmacDevice(%u)", device));
  // A scripted failure comes before the checks, so it records no violation; neither does an
  // unknown board, while opening an open board does.
  if (faulted(s, "OpenPmacDevice", sim_pmac::FAULT_FAIL)) return 0;
  auto it = s.boards.find(device);
  if (it == s.boards.end()) return 0;  // no such board: the library says no
  if (it->second.info.open) {
    s.violations.push_back(format("OpenPmacDevice on board %u, which is open", device));
    return 0;
  }
  it->second.info.open = true;
  ++it->second.info.opens;
  return 1;
}
#endif

SIM_EXPORT std::int32_t ClosePmacDevice(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("ClosePmacDevice(%u)", device));
  board_state_t* b = open_board(s, device, "ClosePmacDevice");
  // The board is checked first, so a call on a closed board does not use up a scripted fault.
  if (b == nullptr || faulted(s, "ClosePmacDevice", sim_pmac::FAULT_FAIL)) return 0;
  if (b->info.armed) {
    s.violations.push_back(format("ClosePmacDevice on board %u with interrupts armed", device));
    // Disarmed in any case, so no later interrupt is sent to an event the host may destroy after
    // closing.
    b->info.armed = false;
    b->info.event = nullptr;
  }
  b->info.open = false;
  ++b->info.closes;
  b->output.clear();
  return 1;
}

SIM_EXPORT std::int32_t PmacGetVariableLong(std::uint32_t device, char letter, std::uint32_t number,
                                            std::int32_t fallback) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(
      format("PmacGetVariableLong(%u,%c,%u,%d)", device, letter, number, fallback));
  board_state_t* b = open_board(s, device, "PmacGetVariableLong");
  if (b == nullptr) return fallback;
  char type = variable_type(s, *b, letter, number, "PmacGetVariableLong");
  if (type == 0 || !check_type(s, letter, number, type, 'L', "PmacGetVariableLong"))
    return fallback;
  // A failed read returns before the program sees it, so it does not count as a poll of P953 or
  // P31. A fault on the entry also leaves the variable's own failure count alone.
  if (faulted(s, "PmacGetVariableLong", sim_pmac::FAULT_FAIL) || read_fails(*b, letter, number)) {
    return fallback;
  }
  // Brings the board up to the present first; program_read then applies what this read itself
  // triggers.
  advance(*b);
  std::int32_t value = read_value(*b, letter, static_cast<int>(number)).l;
  program_read(s, *b, letter, static_cast<int>(number), &value);
  return value;
}

SIM_EXPORT double PmacGetVariableDouble(std::uint32_t device, char letter, std::uint32_t number,
                                        double fallback) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(
      format("PmacGetVariableDouble(%u,%c,%u,%g)", device, letter, number, fallback));
  board_state_t* b = open_board(s, device, "PmacGetVariableDouble");
  if (b == nullptr) return fallback;
  char type = variable_type(s, *b, letter, number, "PmacGetVariableDouble");
  if (type == 0 || !check_type(s, letter, number, type, 'D', "PmacGetVariableDouble"))
    return fallback;
  if (faulted(s, "PmacGetVariableDouble", sim_pmac::FAULT_FAIL) || read_fails(*b, letter, number)) {
    return fallback;
  }
  // Needed here too: a finished move puts its position into P67 only during this call.
  advance(*b);
  return read_value(*b, letter, static_cast<int>(number)).d;
}

SIM_EXPORT void PmacSetVariableLong(std::uint32_t device, char letter, std::uint32_t number,
                                    std::int32_t value) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacSetVariableLong(%u,%c,%u,%d)", device, letter, number, value));
  board_state_t* b = open_board(s, device, "PmacSetVariableLong");
  if (b == nullptr) return;
  char type = variable_type(s, *b, letter, number, "PmacSetVariableLong");
  if (type == 0 || !check_type(s, letter, number, type, 'L', "PmacSetVariableLong")) return;
  // A move already finished is settled before the write acts, so a new go starts from the right
  // position.
  advance(*b);
  if (!program_write(s, *b, letter, static_cast<int>(number), value)) return;
  value_t v;
  v.l = value;
  b->values[{letter, static_cast<int>(number)}] = v;
  program_written(*b, letter, static_cast<int>(number), value);
  // Writing 0 to the acknowledgement variable counts as one acknowledged output; other values are
  // stored without counting.
  if (letter == 'M' && static_cast<int>(number) == ack_number(b->info.fw_major, b->info.fw_minor) &&
      value == 0) {
    ++b->info.acks;
  }
}

SIM_EXPORT void PmacSetVariableDouble(std::uint32_t device, char letter, std::uint32_t number,
                                      double value) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(
      format("PmacSetVariableDouble(%u,%c,%u,%g)", device, letter, number, value));
  board_state_t* b = open_board(s, device, "PmacSetVariableDouble");
  if (b == nullptr) return;
  char type = variable_type(s, *b, letter, number, "PmacSetVariableDouble");
  if (type == 0 || !check_type(s, letter, number, type, 'D', "PmacSetVariableDouble")) return;
  advance(*b);
  int motor_var = 0;
  // Variable 67 is the motor's position, which only advance may change; tests place a motor
  // through set_double instead.
  if (b->program.loaded && letter == 'P' && motor_of_p(static_cast<int>(number), &motor_var) != 0 &&
      motor_var == 67) {
    s.violations.push_back(format("P%u := %g: the program's own variable", number, value));
    return;
  }
  value_t v;
  v.is_double = true;
  v.d = value;
  b->values[{letter, static_cast<int>(number)}] = v;
}

SIM_EXPORT std::int32_t PmacGetResponseA(std::uint32_t device, char* reply, std::uint32_t max_chars,
                                         const char* command) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacGetResponseA(%u,%u,%s)", device, max_chars,
                                command != nullptr ? command : "(null)"));
  board_state_t* b = open_board(s, device, "PmacGetResponseA");
  if (b == nullptr) return 0;
  if (reply == nullptr || command == nullptr || max_chars == 0) {
    s.violations.push_back("PmacGetResponseA without a command or a reply buffer");
    return 0;
  }
  b->commands.push_back(command);
  advance(*b);
  // The command takes effect before its reply is picked, and does so whether or not a reply was
  // scripted.
  program_command(s, *b, command);
  std::string text;
  // Each command uses up one scripted reply in order; with none left the reply is empty and the
  // answer is 0.
  if (!b->replies.empty()) {
    text = std::move(b->replies.front());
    b->replies.pop_front();
  }
  std::size_t n = std::min<std::size_t>(text.size(), max_chars);
  std::memcpy(reply, text.data(), n);
  // A reply that fills the buffer gets no terminator: "ABCDE" with max_chars 4 gives ABCD and the
  // answer 4, so the caller must go by the returned length.
  if (n < max_chars) reply[n] = '\0';
  return static_cast<std::int32_t>(n);
}

SIM_EXPORT std::int32_t PmacReadReady(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacReadReady(%u)", device));
  board_state_t* b = open_board(s, device, "PmacReadReady");
  if (b == nullptr || faulted(s, "PmacReadReady", sim_pmac::FAULT_FAIL)) return 0;
  advance(*b);  // what is due by now shows in the output
  return b->output.empty() ? 0 : 1;
}

SIM_EXPORT std::int32_t PmacGetLineA(std::uint32_t device, char* line, std::uint32_t max_chars) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacGetLineA(%u,%u)", device, max_chars));
  board_state_t* b = open_board(s, device, "PmacGetLineA");
  if (b == nullptr) return 0;
  // Two is the smallest useful size, one character and the terminator.
  if (line == nullptr || max_chars < 2) {
    s.violations.push_back("PmacGetLineA without room for a character and its NUL");
    return 0;
  }
  std::uint32_t n = 0;
  // Stops after a newline, when the output is empty, or one short of the buffer; what is left
  // stays for the next call. With max_chars 4 at most 3 characters are returned.
  while (n + 1 < max_chars && !b->output.empty()) {
    char c = b->output.front();
    b->output.pop_front();
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return static_cast<std::int32_t>(n);
}

SIM_EXPORT std::int32_t PmacINTRFireEventInit(std::uint32_t device, void* event,
                                              std::uint32_t mask) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacINTRFireEventInit(%u,%s,0x%X)", device,
                                event != nullptr ? "event" : "null", mask));
  board_state_t* b = open_board(s, device, "PmacINTRFireEventInit");
  if (b == nullptr) return 0;
  if (event == nullptr || mask != MC_PMAC_INTERRUPT_MASK) {
    s.violations.push_back(
        format("PmacINTRFireEventInit with event %p and mask 0x%X", event, mask));
    return 0;
  }
  // Arming twice is recorded but still replaces the event with the new one.
  if (b->info.armed) {
    s.violations.push_back(format("PmacINTRFireEventInit on board %u, which is armed", device));
  }
  if (faulted(s, "PmacINTRFireEventInit", sim_pmac::FAULT_CHANGE_PRIORITY)) {
    // Looked up at run time in the running program, so the library loads even where that function
    // is not exported.
    auto set = reinterpret_cast<priority_fn>(dlsym(RTLD_DEFAULT, "plat_sim_priority_class_set"));
    if (set == nullptr) {
      s.violations.push_back("the program exports no priority-class entry");
    } else {
      set(0x80);  // high
    }
  }
  // Checked after the priority change, so a test can script both effects for the same call.
  if (faulted(s, "PmacINTRFireEventInit", sim_pmac::FAULT_FAIL)) return 0;
  b->info.armed = true;
  b->info.event = event;
  return 1;
}

SIM_EXPORT void PmacINTRTerminate(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacINTRTerminate(%u)", device));
  board_state_t* b = open_board(s, device, "PmacINTRTerminate");
  if (b == nullptr) return;
  b->info.armed = false;
  b->info.event = nullptr;
}

SIM_EXPORT void PmacFlush(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.push_back(format("PmacFlush(%u)", device));
  board_state_t* b = open_board(s, device, "PmacFlush");
  if (b == nullptr) return;
  // Drops waiting characters only: scripted replies, variables and the armed event stay.
  b->output.clear();
  ++b->info.flushes;
}

#ifndef SIM_PMAC_OMIT_CONFIGURE
// Present so that it can be resolved by name; a call is recorded as a violation and answers 0, as
// with the others below.
SIM_EXPORT std::int32_t PmacConfigure(void*, std::uint32_t) {
  never_called("PmacConfigure");
  return 0;
}
#endif

SIM_EXPORT std::int32_t PmacINTRFuncCallInit(std::uint32_t, void*, std::uint32_t, std::uint32_t) {
  never_called("PmacINTRFuncCallInit");
  return 0;
}
SIM_EXPORT std::int32_t PmacDownloadA(std::uint32_t, void*, void*, void*, const char*, std::int32_t,
                                      std::int32_t, std::int32_t, std::int32_t) {
  never_called("PmacDownloadA");
  return 0;
}
SIM_EXPORT void PmacAbortDownload(std::uint32_t) { never_called("PmacAbortDownload"); }
SIM_EXPORT void PmacSetMaxDownloadErrors(std::uint32_t) {
  never_called("PmacSetMaxDownloadErrors");
}

// ---- 4. the control API ----

namespace sim_pmac {

void reset() {
  state_t& s = S();
  std::unique_lock lk(s.m);
  // The delivery thread goes first, because stop_worker lets go of the lock while it waits;
  // clearing before that could leave a thread working on the new test's state.
  stop_worker(lk);
  s.boards.clear();
  s.faults.clear();
  s.transcript.clear();
  s.violations.clear();
  s.timed.clear();
}

void add_board(std::uint32_t device, int fw_major, int fw_minor) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  // Adding a board that exists changes its version and keeps its variables, open state and
  // scripts.
  board_state_t& b = s.boards[device];
  b.device = device;
  b.info.present = true;
  b.info.fw_major = fw_major;
  b.info.fw_minor = fw_minor;
  // The stages start free (not parked) where the firmware has the park state.
  if (firmware_at_least(b, 2, 2)) {
    for (int n = 1; n <= 8; ++n) put_l(b, 'M', 100 * n + 97, 0x2);
  }
}

board_t board(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  return it == s.boards.end() ? board_t{} : it->second.info;
}

namespace {

// Does not need the board to be open and records no violation; null means an unknown board, a
// variable its firmware lacks, or the wrong type.
board_state_t* known(state_t& s, std::uint32_t device, char letter, int number, char want) {
  auto it = s.boards.find(device);
  if (it == s.boards.end()) return nullptr;
  char type = 0;
  if (!lookup(letter, number, it->second.info.fw_major, it->second.info.fw_minor, &type) ||
      type != want) {
    return nullptr;
  }
  return &it->second;
}

}  // namespace

bool set_long(std::uint32_t device, char letter, int number, std::int32_t value) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t* b = known(s, device, letter, number, 'L');
  if (b == nullptr) return false;
  value_t v;
  v.l = value;
  // Stores directly, past the ownership checks and reactions: P952 set to 1 this way starts no
  // request.
  b->values[{letter, number}] = v;
  return true;
}

bool set_double(std::uint32_t device, char letter, int number, double value) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t* b = known(s, device, letter, number, 'D');
  if (b == nullptr) return false;
  value_t v;
  v.is_double = true;
  v.d = value;
  b->values[{letter, number}] = v;
  return true;
}

std::int32_t long_value(std::uint32_t device, char letter, int number) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  // Answers what is stored and does not call advance, so a move that has just become due shows
  // here only after a call that does.
  return it == s.boards.end() ? 0 : read_value(it->second, letter, number).l;
}

double double_value(std::uint32_t device, char letter, int number) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  return it == s.boards.end() ? 0 : read_value(it->second, letter, number).d;
}

bool variable_exists(char letter, int number, int fw_major, int fw_minor, char* type) {
  return lookup(letter, number, fw_major, fw_minor, type);
}

std::vector<std::string> variables_of(int fw_major, int fw_minor) {
  std::vector<std::string> out;
  each_variable(fw_major, fw_minor,
                [&](char l, int num, char t) { out.push_back(format("%c%d:%c", l, num, t)); });
  return out;
}

void queue_output(std::uint32_t device, const std::string& text) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  // Adds characters without raising an interrupt. Indexing creates the board's entry if there is
  // none yet, as in the other scripting functions below.
  b.output.insert(b.output.end(), text.begin(), text.end());
}

std::size_t output_waiting(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  return it == s.boards.end() ? 0 : it->second.output.size();
}

void script_reply(std::uint32_t device, const std::string& reply) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.boards[device].replies.push_back(reply);
}

std::vector<std::string> commands(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  return it == s.boards.end() ? std::vector<std::string>{} : it->second.commands;
}

bool fire_interrupt(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  return signal(s, device);
}

void fire_interrupt_at(std::uint32_t device, std::int64_t due_ns) {
  state_t& s = S();
  std::unique_lock lk(s.m);
  // Queued before the worker is started or woken, because a loop that finds the list empty ends at
  // once.
  s.timed.emplace(due_ns, device);
  start_worker(lk);
}

void run_program(std::uint32_t device, bool running) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  b.program.loaded = true;
  b.program.running = running;
  // A (re)started program has nothing pending and nothing busy.
  b.pending = false;
  b.busy = false;
  put_l(b, 'P', 952, 0);
  put_l(b, 'P', 31, 0);
  put_l(b, 'P', 30, 0);
  put_l(b, 'P', 953, running ? 1 : 0);
  for (int n = 1; n <= 8; ++n) {
    // Motors report stopped from the start; one still moving keeps its status until advance ends
    // it.
    if (!b.motors[n].moving) put_l(b, 'P', mv(n, 59), 2);
  }
}

void program_take_after(std::uint32_t device, int polls) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  // Counts reads of P953 after the request; a negative number means the request is not taken.
  s.boards[device].program.take_polls = polls;
}

void program_stop_after(std::uint32_t device, int polls) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.boards[device].program.stop_polls = polls;
}

void program_busy_for(std::uint32_t device, int polls) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.boards[device].program.busy_polls = polls;
}

void program_joystick_error(std::uint32_t device, std::int32_t p27) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.boards[device].program.joystick_error = p27;
}

program_t program(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  return it == s.boards.end() ? program_t{} : it->second.program;
}

void motor_move_ns(std::uint32_t device, int motor, std::int64_t ns) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (motor >= 1 && motor <= 8) s.boards[device].motors[motor].move_ns = ns;
}

void motor_refuse_joystick(std::uint32_t device, int motor, bool refuse) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (motor >= 1 && motor <= 8) s.boards[device].motors[motor].refuse_joystick = refuse;
}

void motor_status_zero_once(std::uint32_t device, int motor) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (motor >= 1 && motor <= 8) s.boards[device].motors[motor].zero_once = true;
}

bool motor_moving(std::uint32_t device, int motor) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  if (it == s.boards.end() || motor < 1 || motor > 8) return false;
  // Without this a move whose time is over would still be reported as running.
  advance(it->second);
  return it->second.motors[motor].moving;
}

void set_config(std::uint32_t device, const std::string& name, int first, int second) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  // P3 to P6 hold 16 characters, four in each with the first in the lowest byte: "ABCD" becomes
  // 0x44434241. A longer name is cut and a shorter one padded with zero bytes.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t packed = 0;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = static_cast<std::size_t>(4 * i + k);
      const auto c = at < name.size() ? static_cast<unsigned char>(name[at]) : 0u;
      packed |= static_cast<std::uint32_t>(c) << (8 * k);
    }
    put_l(b, 'P', 3 + i, static_cast<std::int32_t>(packed));
  }
  put_l(b, 'P', 7, first);
  put_l(b, 'P', 8, second);
}

void press_key(std::uint32_t device, int key) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  // The key is stored before the event, so the host finds it when the interrupt arrives.
  put_l(b, 'P', 996, key);
  board_event(s, b, device, 2, b.info.fw_major < 2 ? '\x02' : '\x0E');
}

void report_positions(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  advance(b);
  // Nothing goes out while P976 is 0. advance runs first, so the host reads positions that are up
  // to date.
  if (get_l(b, 'P', 976) != 0) board_event(s, b, device, 1, '\x01');
}

void kill_switch(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  // signal finds the board by this number, so it is set here as well for a board that add_board
  // has not filled in.
  b.device = device;
  trip_kill_switch(s, b);
}

void reset_board(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  // Only the event is produced; the motors and P27 stay as they were.
  board_event(s, b, device, 3, '\x03');
}

void motor_home(std::uint32_t device, int motor, std::int64_t ns, home_end_t end, int ok_read) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (motor < 1 || motor > 8) return;
  motor_state_t& m = s.boards[device].motors[motor];
  m.home_ns = ns;
  m.home_end = end;
  // At least 1, because 0 means that no bit is pending and the motor would not show in P23.
  m.home_ok_read = ok_read < 1 ? 1 : ok_read;
}

void kill_switch_at(std::uint32_t device, std::int64_t due_ns) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  board_state_t& b = s.boards[device];
  b.device = device;
  // No thread watches this time: it trips in the first call that runs advance at or after it, and
  // only with a program loaded.
  b.kill_ns = due_ns;
}

void motor_park(std::uint32_t device, int motor, std::int64_t ns, bool refuses) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (motor < 1 || motor > 8) return;
  board_state_t& b = s.boards[device];
  // Also switches parking on for the motor, without which start_clamp would pass over it even when
  // it does not refuse.
  put_l(b, 'P', 100 * motor + 82, get_l(b, 'P', 100 * motor + 82) | 0x400);
  b.motors[motor].park_ns = ns;
  b.motors[motor].refuse_park = refuses;
}

void program_clamp_error(std::uint32_t device, std::int32_t p27) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.boards[device].program.clamp_error = p27;
}

bool searching(std::uint32_t device) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  auto it = s.boards.find(device);
  if (it == s.boards.end()) return false;
  advance(it->second);
  return it->second.searching;
}

void fail_reads(std::uint32_t device, char letter, int number, int count) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  // A count of 0 is ignored; stored, it would not be counted down and the reads would fail for
  // good.
  if (count != 0) s.boards[device].failing_reads[{letter, number}] = count;
}

void inject(const char* entry, fault_t fault, int count, int skip) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  // Appended behind existing scripts for the same entry and fault, which are used up first.
  s.faults.push_back(fault_entry_t{entry, fault, skip, count});
}

std::vector<std::string> transcript() {
  state_t& s = S();
  std::lock_guard lk(s.m);
  return s.transcript;
}

void clear_transcript() {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.transcript.clear();
}

std::vector<std::string> violations() {
  state_t& s = S();
  std::lock_guard lk(s.m);
  return s.violations;
}

}  // namespace sim_pmac

// The entry points are the binding's, call for call.
#if !defined(SIM_PMAC_OMIT_CONFIGURE) && !defined(SIM_PMAC_OMIT_OPEN)
#define SIM_PMAC_SAME_TYPE(name, result, params) \
  static_assert(std::is_same_v<decltype(&name), result(*) params>, #name);
// A signature that differs from the binding's list stops the build here, where a lookup by name at
// run time would not notice. Builds that leave an entry point out skip this, since the list names
// it.
MC_PMAC_ENTRY_POINTS(SIM_PMAC_SAME_TYPE)
#undef SIM_PMAC_SAME_TYPE
#endif
