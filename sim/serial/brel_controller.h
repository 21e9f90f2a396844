// Simulated BREL stage controller on a pseudo-terminal. It reads command frames (text,
// checksum character, LF), checks each against its own table of command layouts, logs every
// decoded command and every violation, acknowledges with 0x06 "F" and answers queries from one
// state record. Every line it sends is the text, its checksum character and a lone CR. It can
// send lines of its own (position reports, function keys, emergency stop, reset) at once or
// just ahead of its next answer, and inject faults into chosen answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/serial/pty_peer.h"
#include "sim/sim_clock.h"

// What the controller answers from and what the commands change. Index i of the per-axis
// arrays is axis i (0 to 5); commands for axis 6 or 8 apply to all six.
struct BrelState {
  std::uint16_t accel[6] = {};   // AA
  std::uint16_t ssRate[6] = {};  // AS
  std::uint16_t rate[6] = {};    // AR
  std::uint16_t mode[6] = {};    // MM: 0 relative, 1 absolute
  bool joystick[6] = {};         // JE / JD
  bool fkeys = false;            // FE / FD
  bool posReport = false;        // PE / PD
  std::uint8_t axisPosReport[6] = {};  // AP
  std::int32_t position[6] = {};       // counts: MV moves, RP reports
  int moves = 0;                       // MV commands carried out
  int stops[6] = {};                   // ST per axis
  std::uint16_t homeFound[6] = {1, 1, 1, 1, 1, 1};  // FH reply's found flag
  std::uint16_t homeState[6] = {};                  // HS reply
  std::uint16_t status[6] = {};                     // RS: per axis, then the controller
  std::uint16_t controllerStatus = 0;
  std::uint16_t error[6] = {};  // RE: per axis, then the controller
  std::uint16_t controllerError = 0;
  std::uint16_t fwMajor = 2;  // RR
  std::uint16_t fwMinor = 0;
  std::string configName = "BRELSTD";  // RC: one word
  std::uint16_t configFirst = 1;
  std::uint16_t configSecond = 0;
  std::int16_t axisConfig[6] = {};  // GC
  std::string keyLabel;             // FK, as sent (four characters)
  std::int32_t zHomeTarget = 0;     // ZH
  int zHomes = 0;
  std::uint16_t zHomeError = 0;  // ZH reply

  // Moves over polls. With movePolls 0 or more, an MV leaves its axis reporting status 1
  // ("Moving") for that many RS requests, then moveEndStatus and moveEndError (2 and 0: stopped
  // where it was sent; 3 and 18: at its limit); ST ends the move at once with status 2. With
  // movePolls -1, MV leaves the status as set.
  int movePolls = -1;
  int busyPolls[6] = {};  // RS requests each axis still reports 1
  std::uint16_t moveEndStatus[6] = {2, 2, 2, 2, 2, 2};
  std::uint16_t moveEndError[6] = {};
  // An axis whose joystick JE and JD do not switch (a fault of its drive); an axis under the
  // joystick reports status 6.
  bool joystickStuck[6] = {};
  // FH: the axis the reply names, -1 for the axis asked.
  int fhReplyAxis[6] = {-1, -1, -1, -1, -1, -1};
  int zAxis = 2;  // ZH sets this axis's position to its target

  // Moves on the platform clock. With moveNs above 0, an MV leaves its axis reporting status
  // 1 until the platform clock reaches the move's due time (now + moveNs), then
  // moveEndStatus and moveEndError; ST ends it at once with status 2. Takes the place of
  // movePolls for the axes it moves.
  std::int64_t moveNs = 0;
  std::int64_t moveDueNs[6] = {};  // 0: no timed move running
  // FH on the platform clock: with homeNs above 0 the ACK goes at once and the FH reply when
  // the platform clock reaches now + homeNs (no reply at all: a Silence fault on the reply).
  std::int64_t homeNs = 0;
  // Position reports: while PE is in force and reportPeriodNs is above 0, an RP line of the
  // positions goes each period on the platform clock (the clock thread, run_clock).
  std::int64_t reportPeriodNs = 0;
  int reportsSent = 0;
};

// One command as the controller decoded it.
struct BrelCommand {
  std::string code;                // two letters
  std::vector<long long> args;     // the numbers, in order
  std::string label;               // FK: the four label characters
  std::string frame;               // every byte, the LF included
};

enum class BrelFaultKind {
  Nak,           // a refusal in place of the ACK; the command is not carried out
  Silence,       // no answer; the command is not carried out
  Delay,         // the answer goes after `delay`
  BadChecksum,   // the line's checksum character is off by one
  BareAck,       // the ACK goes as 0x06 alone (no "F"), then CR
  CrLf,          // lines end in CR LF
  EmptyLine,     // a lone CR goes ahead of the answer
  Garbage,       // a well-checksummed line of no known code, then bytes with no line end
  OtherCode,     // the line carries `code` in place of its own
  Overlong,      // a line of `length` bytes in place of the answer
  FewerNumbers,  // the reply carries only its first `keep` numbers
};

// A fault for the next `frames` frames (FOREVER: every one), of any code or only of `on_code`.
// It applies to the ACK, or with `reply` to a query's reply line.
struct BrelFault {
  static constexpr int FOREVER = -1;
  BrelFaultKind kind = BrelFaultKind::Nak;
  int frames = 1;
  std::string on_code;
  bool reply = false;
  std::chrono::milliseconds delay{0};
  std::string code;
  int length = 120;
  int keep = 0;

  static BrelFault make(BrelFaultKind kind, int frames = 1);
  static BrelFault delayed(std::chrono::milliseconds delay, int frames = 1);
  static BrelFault other_code(const std::string& code, int frames = 1);
  static BrelFault overlong(int length, int frames = 1);
  static BrelFault fewer_numbers(int keep, int frames = 1);
  // The same fault, for frames of this code only; for the reply line of a query.
  BrelFault on(const std::string& code) const;
  BrelFault in_reply() const;
};

class BrelController {
 public:
  BrelController();
  BrelController(const BrelController&) = delete;
  BrelController& operator=(const BrelController&) = delete;

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }

  BrelState state() const;
  void set_state(const BrelState& state);

  void inject(const BrelFault& fault);
  void clear_faults();

  // Lines of the controller's own, sent now, or queued to go just ahead of the next answer.
  void send_line(const std::string& text);
  void send_ahead(const std::string& text);
  // Queued to go between the ACK and the reply of the next query.
  void send_before_reply(const std::string& text);
  // Queued to go right behind the reply of the next query, in the same write.
  void send_after_reply(const std::string& text);
  static std::string position_report(const std::int32_t counts[6]);  // "RP c0 .. c5"
  static std::string function_key(int key);                          // "RF k "
  static std::string estop() { return "EP "; }
  // The kill switch: every axis stops (status 3, error 21), the controller reads status and
  // error 21, and an emergency-stop line goes at once.
  void kill_switch();
  static std::string reset_line() { return "EL "; }

  std::vector<BrelCommand> commands() const;
  std::vector<std::string> violations() const;
  bool wait_commands(std::size_t count, std::chrono::milliseconds timeout) const;
  // Frames received in all, good or bad.
  std::size_t frames() const;

  // The controller's own copy of the command table: the code of a number, "" past the end.
  static std::string code_of(int number);
  static int command_count();

  // A line as the controller sends it: text, checksum character, CR.
  static std::string line(const std::string& text);
  static char checksum(const std::string& bytes);

  void reset();

  // Starts the controller's clock thread, which sends the timed FH replies and the periodic
  // position reports on the platform clock. Started by the first timed FH, or here; a
  // program in virtual time starts it while virtual time is on, so that it is counted.
  void run_clock();
  ~BrelController();

 private:
  void clock_loop();
  void wake_clock();
  void on_bytes(std::string& pending);
  void on_frame(const std::string& frame);
  void answer(const BrelCommand& cmd, bool query);
  // With mutex_ held.
  std::string reply_of(const BrelCommand& cmd) const;
  void carry_out(const BrelCommand& cmd);
  BrelFault* take_fault(const std::string& code, bool reply);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  BrelState state_;
  std::vector<BrelFault> faults_;
  std::vector<std::string> ahead_;
  std::vector<std::string> before_reply_;
  std::vector<std::string> after_reply_;
  std::vector<BrelCommand> commands_;
  std::size_t frames_ = 0;
  std::uint16_t shown_[6] = {};  // the axis statuses of the RS being answered
  // Lines due on the platform clock (FH replies), and the clock thread.
  struct timed_line {
    std::int64_t due_ns;
    std::string bytes;
  };
  std::vector<timed_line> timed_;
  std::int64_t next_report_ns_ = 0;
  bool clock_stop_ = false;
  sim_clock::event clock_event_;
  std::thread clock_;
  // Last, so that its thread (which runs the handler) stops before the rest goes.
  PtyPeer peer_;
};
