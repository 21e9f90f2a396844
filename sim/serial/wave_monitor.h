// Simulated wave monitor on a pseudo-terminal. It takes CR-ended ASCII commands (a two-letter
// mnemonic, '?' or '=', the argument), checks the line settings, the length, the mnemonic and
// the argument's form of each, records every command and every violation, and answers from one
// state record: ACK, or the reply's little-endian bytes and ACK; a violation is answered with a
// NAK. The laser takes a new state after a number of "LO?" polls; faults can be injected into
// chosen replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"

// What the monitor answers from and what the commands change.
struct WmSimState {
  bool laser = false;        // bit 15 of "LO?" and of the status flags
  int laserSwitchPolls = 1;  // "LO?" polls after "LO=" until the laser is in the new state
                             // (the poll that reaches the count reports it); -1: never
  // "MS?" words 1 to 7 and the flags (word 8) less the laser bit.
  float status1 = 0.0f;
  float status2 = 0.0f;
  float rangeMax = 0.0f;  // millions, as reported
  float rateMin = 0.0f;
  float rateMax = 0.0f;
  std::int32_t calAge = 0;  // seconds
  std::int32_t status7 = 0;
  std::uint32_t flags = 0;  // bit 0 calibrated, bits 28 to 31 the model (30: extended "CC?")
  // Flags of the next "MS?" answers, one taken per answer, each then the monitor's flags.
  std::vector<std::uint32_t> nextFlags;
  // Calibration ("CC?": extended when flags has bit 30, else the system gain alone).
  float adcGain[4] = {};
  float sysGain = 0.0f;
  std::uint16_t adcOffset[4] = {};
  float phaseOffset[3] = {};
  // As written.
  bool opdWritten = false;
  std::int32_t opd = 0;  // "CL=" value
  bool gainWritten = false;
  double gain = 0.0;  // "SS=" value
  bool rangeWritten = false;
  std::int32_t range = 0;  // "RR=" values
  std::int32_t buckets = 0;
  std::int32_t rangeAnswer[2] = {};  // the two values "RR=" answers
};

enum class WmFaultKind {
  Nak,         // NAK in place of the reply; the command is not carried out
  WrongByte,   // 0x41 in place of the ACK (of a data reply: its final ACK)
  Silence,     // no answer; the command is not carried out
  Delay,       // the answer goes after `delay`
  Truncated,   // only the first half of the reply's data, no ACK
  NoFinalAck,  // the data without its final ACK
};

// A fault for the next `replies` replies (FOREVER: every one), to any command or only to
// `on_command` ("LO?", "MS?", ...).
struct WmFault {
  static constexpr int FOREVER = -1;
  WmFaultKind kind = WmFaultKind::Nak;
  int replies = 1;
  std::string on_command;
  std::chrono::milliseconds delay{0};

  static WmFault make(WmFaultKind kind, int replies = 1);
  static WmFault delayed(std::chrono::milliseconds delay, int replies = 1);
  WmFault on(const std::string& command) const;
};

class WaveMonitorSim {
 public:
  WaveMonitorSim();
  WaveMonitorSim(const WaveMonitorSim&) = delete;
  WaveMonitorSim& operator=(const WaveMonitorSim&) = delete;

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }

  WmSimState state() const;
  void set_state(const WmSimState& state);

  void inject(const WmFault& fault);
  void clear_faults();

  // Every command received, as sent without its CR ("LO=1", "MS?"), bad ones too.
  std::vector<std::string> commands() const;
  void clear_commands();
  std::vector<std::string> violations() const;

  // The monitor's own answer bytes.
  static std::string ack() { return std::string(1, '\x06'); }
  static std::string nak() { return std::string(1, '\x15'); }
  static std::string le32(std::uint32_t value);
  static std::string le_float(float value);

  void reset();

 private:
  struct outgoing {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };
  void on_bytes(std::string& pending);
  // With mutex_ held: the answer of one command line, empty for none.
  outgoing answer(const std::string& line);
  bool check_line(const std::string& line, std::string* key, std::string* arg);
  std::string carry_out(const std::string& key, const std::string& arg);
  WmFault* take_fault(const std::string& key);
  std::uint32_t flags_word() const;

  mutable std::mutex mutex_;
  WmSimState state_;
  int laserTarget_ = -1;  // state asked by "LO=" not yet reached, -1 none
  int laserPolls_ = 0;
  std::vector<WmFault> faults_;
  std::vector<std::string> commands_;
  // Last, so that its thread (which runs the handler) stops before the rest goes.
  PtyPeer peer_;
};
