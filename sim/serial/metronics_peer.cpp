/*
 * Answers each "KEY 1" line with one reading, taken from queued raw text, a script or the current
 * value, in that order. on_bytes() runs on the pseudo-terminal peer's thread, so mutex_ guards the
 * state and faults that callers change meanwhile. The answer and its fault are chosen under the
 * lock and sent after it is released.
 */
#include "sim/serial/metronics_peer.h"

#include <cstdio>

MetronicsPeer::MetronicsPeer() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

PtySettings MetronicsPeer::device_settings() {
  PtySettings s;
  s.baud = 115200;
  s.data_bits = 8;
  s.parity = 0;
  s.stop_bits = 1;
  // Without XON/XOFF the line is handshaken on RTS/CTS.
  s.cts_flow = true;
  s.raw = true;
  return s;
}

std::string MetronicsPeer::line_of(double value, const std::string& unit) {
  char text[64];
  // The width is a minimum: 1.25 is padded to "  1.2500", while 12345.5 takes ten characters.
  std::snprintf(text, sizeof text, "%8.4f %s\r\n", value, unit.c_str());
  return text;
}

MetronicsState MetronicsPeer::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void MetronicsPeer::set_state(const MetronicsState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

// A queued script still goes first and overwrites this value at the next request; the unit applies
// to scripted values too.
void MetronicsPeer::set_value(double value, const std::string& unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.value = value;
  state_.unit = unit;
}

void MetronicsPeer::push_value(double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.script.push_back(value);
}

void MetronicsPeer::push_raw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.raw.push_back(bytes);
}

void MetronicsPeer::inject(const ReadoutFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void MetronicsPeer::reset() {
  peer_.reset();
  // Needed because peer_.reset() clears the handler.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = MetronicsState{};
  faults_.clear();
}

void MetronicsPeer::on_bytes(std::string& pending) {
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    const std::string mismatch = readout_settings_mismatch(peer_.settings(), device_settings());
    if (!mismatch.empty()) peer_.add_violation("\"" + line + "\": line settings: " + mismatch);
    // The match is exact, so a CR before the LF makes the line unknown. Such lines are not counted
    // as requests and use up no queued answer or fault.
    if (line != "KEY 1") {
      peer_.add_violation("unknown command \"" + line + "\"");
      continue;
    }
    std::string answer;
    ReadoutFault taken;
    const ReadoutFault* fault = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++state_.requests;
      // Raw text leaves the script untouched. With one raw line and a script of 1 and 2, four
      // requests get the raw line, 1.0000, 2.0000 and 2.0000 again, as the last scripted value
      // stays current.
      if (!state_.raw.empty()) {
        answer = state_.raw.front();
        state_.raw.pop_front();
      } else {
        if (!state_.script.empty()) {
          state_.value = state_.script.front();
          state_.script.pop_front();
        }
        answer = line_of(state_.value, state_.unit);
      }
      fault = readout_take_fault(&faults_, &taken);
    }
    readout_send(peer_, answer, fault);
  }
}
