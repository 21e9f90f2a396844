/*
 * Cuts the received byte stream into one-letter and level commands, then records, checks and
 * answers each according to the model. on_bytes() runs on the pseudo-terminal peer's thread and
 * passes complete commands to answer(), which applies any pending fault and builds the whole
 * reply. Both share their state with the caller's setters and getters through mutex_.
 */
#include "sim/serial/llc_controller.h"

#include <charconv>

namespace {

// Longest level command taken before its line end ("S10000").
constexpr std::size_t kMaxCommand = 8;

}  // namespace

LlcController::LlcController(int model) : model_(model) {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

void LlcController::set_fault(LlcFault fault, int count, char on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  faultCount_ = count;
  faultOn_ = on;
}

void LlcController::set_empty_line(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  emptyLine_ = on;
}

void LlcController::set_home_reply(const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  homeReply_ = reply;
}

// Leaves levels_ alone, which records levels set by "S" commands.
void LlcController::set_level(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_ = level;
}

int LlcController::level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

std::vector<int> LlcController::levels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_;
}

std::vector<std::string> LlcController::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void LlcController::reset() {
  peer_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = LlcFault::None;
    faultCount_ = 0;
    faultOn_ = 0;
    emptyLine_ = false;
    homeReply_ = "Done";
    level_ = 120;
    levels_.clear();
    commands_.clear();
  }
  // Put back last, after peer_.reset() removed it, so newly handled commands meet the defaults
  // restored above.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

void LlcController::on_bytes(std::string& pending) {
  const char wrongEnd = model_ == 1 ? '\r' : '\n';
  while (!pending.empty()) {
    const char c = pending[0];
    if (c == 'F' || c == 'H') {
      pending.erase(0, 1);
      // No lock may be held here: answer() takes mutex_ itself, and it is not recursive.
      answer(std::string(1, c));
    } else if (c == 'S') {
      const auto end = pending.find_first_of("\r\n");
      if (end == std::string::npos) {
        // Up to 8 bytes without a line end wait for more; a ninth makes it a violation and
        // everything pending is dropped.
        if (pending.size() <= kMaxCommand) return;  // the rest is still on its way
        peer_.add_violation("level command without line end: " + pending);
        pending.clear();
        return;
      }
      const std::string command = pending.substr(0, end);
      if (pending[end] == wrongEnd) {
        // The command is still answered. With CR LF, the LF left over is then reported as an
        // unexpected byte.
        peer_.add_violation("level command ended by the other model's line end: " + command);
      }
      pending.erase(0, end + 1);
      answer(command);
    } else if (c == '\r' && model_ == 2) {
      pending.erase(0, 1);  // the lone CR of an open
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back("\r");
    } else {
      peer_.add_violation("unexpected byte " + std::to_string(static_cast<unsigned char>(c)));
      pending.erase(0, 1);
    }
  }
}

void LlcController::answer(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(command);
  LlcFault fault = LlcFault::None;
  // A command that does not match faultOn_ uses up nothing: with count 1 and 'S', an "F" is
  // answered normally and the next "S" gets the fault. FOREVER is negative, so it is never counted
  // down.
  if (faultCount_ != 0 && (faultOn_ == 0 || faultOn_ == command[0])) {
    fault = fault_;
    if (faultCount_ > 0) --faultCount_;
  }
  if (command[0] == 'S') {
    int v = -1;
    const char* first = command.data() + 1;
    const char* last = command.data() + command.size();
    auto [end, ec] = std::from_chars(first, last, v);
    // The digits must fill the command: "S", "S12x" and "S10001" are all refused, but still echoed
    // and answered with the old level.
    if (ec != std::errc{} || end != last || first == last || v < 0 || v > 10000) {
      peer_.add_violation("bad level command: " + command);
    } else if (fault == LlcFault::None) {
      level_ = v;
      levels_.push_back(v);
    }
  }
  if (fault == LlcFault::Silence) return;

  std::string out = (fault == LlcFault::WrongEcho ? std::string("X") + command.substr(1) : command);
  out += "\r\n";
  if (fault == LlcFault::EndlessLine) {
    peer_.send(out);
    peer_.send_overlong_line(4 * 255, 'x', "");
    return;
  }
  if (model_ == 2 && emptyLine_) out += "\r\n";
  std::string reply = "Level: " + std::to_string(level_);
  // Order matters: a fault below overrides this reply. Without one, model 2 answers "H" with "H",
  // an empty line if enabled, then "Done"; model 1 answers "S500" with "S500", "Level: 500", "OK".
  if (model_ == 2 && command[0] == 'H') reply = homeReply_;
  if (fault == LlcFault::MissingColon) reply = "Level " + std::to_string(level_);
  if (fault == LlcFault::Busy) reply = "Busy";
  out += reply + "\r\n";
  if (model_ == 1) out += "OK\r\n";
  peer_.send(out);
}
