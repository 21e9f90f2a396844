// Simulated serial light-level controllers of a Wendrik system on a pseudo-terminal, both
// models: one-letter commands "F" and "H" (a single byte each), "S<level>" ended by LF (model 1)
// or CR (model 2), and model 2's lone CR at open. Each command is echoed and answered; model 1
// adds a trailer line. Levels 0..10000 are kept; every malformed command is a violation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"

enum class LlcFault {
  None,
  WrongEcho,     // the echo line starts with another character
  MissingColon,  // the reply line has no ':'
  Busy,          // the reply line is "Busy"
  EndlessLine,   // after the echo, bytes without a line end, far more than a line holds
  Silence,       // no answer at all
};

class LlcController {
 public:
  static constexpr int FOREVER = -1;

  explicit LlcController(int model);  // 1 (LQ240KS) or 2 (LQ240KS_B)

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }

  // The next count answers (FOREVER: all) to commands starting with `on` (0: any) get the fault.
  void set_fault(LlcFault fault, int count = 1, char on = 0);
  // Model 2: an empty line between echo and reply; the reply to "H" ("Done" by default).
  void set_empty_line(bool on);
  void set_home_reply(const std::string& reply);
  // The level reported to "F" and "H" before any "S" (model 1's "H" reports it too).
  void set_level(int level);

  int level() const;
  std::vector<int> levels() const;            // every level set, in order
  std::vector<std::string> commands() const;  // every command, without its line end
  std::string transcript() const { return peer_.transcript(); }
  std::vector<std::string> violations() const { return peer_.violations(); }
  void reset();

 private:
  void on_bytes(std::string& pending);
  void answer(const std::string& command);

  const int model_;
  mutable std::mutex mutex_;
  LlcFault fault_ = LlcFault::None;
  int faultCount_ = 0;
  char faultOn_ = 0;
  bool emptyLine_ = false;
  std::string homeReply_ = "Done";
  int level_ = 120;
  std::vector<int> levels_;
  std::vector<std::string> commands_;
  // Last, so its thread (which calls into the members above) stops first.
  PtyPeer peer_;
};
