/*
 * Serves one reading per request byte from the state that callers set, with `mutex_` guarding that
 * state and the fault list against the peer's handler. Each answer is chosen and formatted under
 * the lock, then sent once the lock is released. A queued raw line goes first, then the next
 * script value, then the current value.
 */
#include "sim/serial/heid_peer.h"

#include <cmath>
#include <cstdio>

HeidPeer::HeidPeer() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

PtySettings HeidPeer::device_settings() {
  PtySettings s;
  s.baud = 2400;
  s.data_bits = 7;
  s.parity = 2;
  s.stop_bits = 1;
  s.xon_out = true;
  s.xon_in = true;
  s.raw = true;
  return s;
}

std::string HeidPeer::line_of(double value, int width, int decimals) {
  char text[64];
  // The sign comes from the sign bit, so -0.0001 prints as "-    0.000"; fabs keeps a second sign
  // out of the padded number. 12.5 gives "+   12.500".
  std::snprintf(text, sizeof text, "%c%*.*f\r\n", std::signbit(value) ? '-' : '+', width, decimals,
                std::fabs(value));
  return text;
}

HeidState HeidPeer::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void HeidPeer::set_state(const HeidState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void HeidPeer::set_value(double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.value = value;
}

void HeidPeer::push_value(double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.script.push_back(value);
}

void HeidPeer::push_raw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.raw.push_back(bytes);
}

void HeidPeer::inject(const ReadoutFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void HeidPeer::reset() {
  peer_.reset();
  // The handler is installed again after the peer's own reset, so that requests keep being
  // answered.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = HeidState{};
  faults_.clear();
}

void HeidPeer::on_bytes(std::string& pending) {
  while (!pending.empty()) {
    const char byte = pending.front();
    pending.erase(0, 1);
    const std::string mismatch = readout_settings_mismatch(peer_.settings(), device_settings());
    // Wrong settings are recorded, but the byte is still handled and a request still answered.
    if (!mismatch.empty()) peer_.add_violation("request: line settings: " + mismatch);
    if (byte != '\x02') {
      peer_.add_violation("unknown byte " + std::to_string(static_cast<unsigned char>(byte)));
      continue;
    }
    std::string answer;
    ReadoutFault taken;
    const ReadoutFault* fault = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++state_.requests;
      if (!state_.raw.empty()) {
        answer = state_.raw.front();
        state_.raw.pop_front();
      } else {
        if (!state_.script.empty()) {
          // The script value becomes the current value, so the last one repeats once the script
          // has run out.
          state_.value = state_.script.front();
          state_.script.pop_front();
        }
        answer = line_of(state_.value, state_.width, state_.decimals);
      }
      fault = readout_take_fault(&faults_, &taken);
    }
    readout_send(peer_, answer, fault);
  }
}
