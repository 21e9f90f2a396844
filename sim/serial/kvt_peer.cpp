/*
 * Splits received bytes into LF-ended commands and answers the queries among them from a state
 * that callers can set or read meanwhile. The pseudo-terminal peer's thread runs on_bytes() while
 * setters run on the caller's, so mutex_ guards state_ and faults_. A query's answer is chosen
 * under that lock, then sent after its release.
 */
#include "sim/serial/kvt_peer.h"

KvtPeer::KvtPeer() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

PtySettings KvtPeer::device_settings() {
  PtySettings s;
  s.baud = 19200;
  s.data_bits = 8;
  s.parity = 0;
  s.stop_bits = 1;
  s.raw = true;
  return s;
}

KvtState KvtPeer::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Replaces the script, raw answers and counters too; queued faults stay.
void KvtPeer::set_state(const KvtState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void KvtPeer::set_flags(std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.flags = flags;
}

void KvtPeer::push_reading(std::int32_t count, std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.script.push_back({count, flags});
}

void KvtPeer::push_raw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.raw.push_back(bytes);
}

void KvtPeer::inject(const ReadoutFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void KvtPeer::reset() {
  peer_.reset();
  // peer_.reset() removed the handler; without this line commands would go unanswered.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = KvtState{};
  faults_.clear();
}

void KvtPeer::on_bytes(std::string& pending) {
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    const std::string mismatch = readout_settings_mismatch(peer_.settings(), device_settings());
    // Recorded, yet the command is still carried out.
    if (!mismatch.empty()) peer_.add_violation("\"" + line + "\": line settings: " + mismatch);

    std::string answer;
    ReadoutFault taken;
    const ReadoutFault* fault = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (line == "*CLS") {
        ++state_.cls;
      } else if (line == "*RST") {
        ++state_.rst;
      } else if (line == "WR 1,A,#H8") {
        ++state_.overflow_clears;
        state_.flags &= ~KVT_FLAG_OVERFLOW;
      } else if (line == "R? 1,M") {
        ++state_.count_reads;
        if (!state_.script.empty()) {
          const KvtReading r = state_.script.front();
          state_.script.pop_front();
          state_.count = r.count;
          // The overflow bit is sticky: 0x340 followed by a reading with 0x300 gives 0x340 again.
          state_.flags = r.flags | (state_.flags & KVT_FLAG_OVERFLOW);
        }
        answer = std::to_string(state_.count) + "\r\n";
      } else if (line == "R? 1,G") {
        ++state_.status_reads;
        answer = std::to_string(state_.flags) + "\r\n";
      } else {
        peer_.add_violation("unknown command \"" + line + "\"");
        continue;
      }
      // A raw string replaces an answer already worked out, so "R? 1,M" still uses up its scripted
      // reading. Commands without an answer leave the queue alone.
      if (!answer.empty() && !state_.raw.empty()) {
        answer = state_.raw.front();
        state_.raw.pop_front();
      }
      if (!answer.empty()) fault = readout_take_fault(&faults_, &taken);
    }
    // Sent unlocked, since a full line can hold the send up for 2 s.
    if (!answer.empty()) readout_send(peer_, answer, fault);
  }
}
