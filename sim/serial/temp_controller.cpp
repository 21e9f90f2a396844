/*
 * Answers read and write requests for named values on the peer's line, from a table that tests
 * fill. The peer's handler cuts the incoming bytes into whole requests, checks them and passes
 * each to the read or write path, which replies or lets an injected fault reply instead. Breaches
 * of the protocol become peer violations. The handler runs on the peer thread, so one mutex guards
 * values, status, faults and the request log; it is released before a reply is sent, as sending
 * can block.
 */
#include "sim/serial/temp_controller.h"

#include <algorithm>

namespace {

constexpr char kEot = 0x04;
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kEnq = 0x05;
constexpr char kUnknown = '?';
const std::string kAddress = "0011";
// Longest write text and read mnemonic taken before their terminator.
constexpr std::size_t kMaxText = 254;
constexpr std::size_t kMaxMnemonic = 8;
// What a NoEtx reply sends after STX: more than any reader may take.
constexpr std::size_t kEndlessText = 300;

// XOR of all the bytes given. Callers pass the text with its ETX but without the STX: "PV1" and
// ETX give 0x50 ^ 0x56 ^ 0x31 ^ 0x03 = 0x34.
char bcc_of(const std::string& bytes) {
  char bcc = 0;
  for (char c : bytes) bcc = static_cast<char>(bcc ^ c);
  return bcc;
}

std::string hex(char c) {
  static const char digits[] = "0123456789abcdef";
  // Where char is signed, a byte such as 0xE9 is negative and would index outside digits; unsigned
  // it gives 14 and 9, so "0xe9".
  const auto u = static_cast<unsigned char>(c);
  return std::string("0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

TempController::TempController() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

// A count above zero is used up by matching requests, a negative one lasts until reset, and zero
// never applies. An empty mnemonic matches every request.
void TempController::add_fault(TempFault fault, int count, const std::string& mnemonic) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({fault, count, mnemonic});
}

void TempController::set_param(const std::string& mnemonic, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_[mnemonic] = value;
}

// An unknown mnemonic and one holding an empty value both give "".
std::string TempController::param(const std::string& mnemonic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = params_.find(mnemonic);
  return it == params_.end() ? std::string() : it->second;
}

void TempController::set_status(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

std::vector<TempRequest> TempController::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TempController::reset() {
  peer_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    params_.clear();
    status_ = "0000";
    requests_.clear();
  }
  // The peer's reset removed the handler too, so without this the controller would stay mute.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

// Runs on the peer thread with whatever has arrived. An incomplete request stays in pending for
// the next call, and several complete ones are handled in order.
void TempController::on_bytes(std::string& pending) {
  while (!pending.empty()) {
    // Stray bytes go one at a time, each with its own violation, until an EOT gives a place to
    // start again.
    if (pending[0] != kEot) {
      peer_.add_violation("byte " + hex(pending[0]) + " outside a request");
      pending.erase(0, 1);
      continue;
    }
    if (pending.size() < 6) return;  // the address and the byte after it are on their way
    std::size_t used = 0;
    if (pending[5] == kStx) {
      const auto etx = pending.find(kEtx, 6);
      if (etx == std::string::npos) {
        if (pending.size() - 6 <= kMaxText) return;
        peer_.add_violation("write request without ETX");
        pending.clear();
        return;
      }
      if (etx + 1 >= pending.size()) return;  // the BCC is still to come
      // Covers the ETX and the BCC. The BCC is taken by position, so one that happens to equal EOT
      // does not start a new request.
      used = etx + 2;
    } else {
      const auto enq = pending.find(kEnq, 5);
      if (enq == std::string::npos) {
        if (pending.size() - 5 <= kMaxMnemonic) return;
        peer_.add_violation("read request without ENQ");
        pending.clear();
        return;
      }
      used = enq + 1;
    }
    const std::string request = pending.substr(0, used);
    pending.erase(0, used);

    // Both checks run, so one request can leave two violations. Either way it gets no answer and
    // is not logged.
    bool clean = true;
    if (std::any_of(request.begin(), request.end(),
                    [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; })) {
      peer_.add_violation("byte with bit 7 set on a 7-bit line");
      clean = false;
    }
    if (request.compare(1, 4, kAddress) != 0) {
      // Another controller's address: this one stays quiet.
      peer_.add_violation("request for address \"" + request.substr(1, 4) + "\"");
      clean = false;
    }
    if (!clean) continue;
    if (request[5] == kStx) {
      // Six bytes precede the text and two follow it: a 12-byte request holds 4 bytes of text. The
      // BCC is computed over 5, the text and its ETX.
      const std::string text = request.substr(6, request.size() - 8);
      on_write(text, bcc_of(request.substr(6, request.size() - 7)) == request.back());
    } else {
      on_read(request.substr(5, request.size() - 6));
    }
  }
}

void TempController::on_write(const std::string& text, bool bccOk) {
  if (text.size() < 2) {
    peer_.add_violation("write request without a mnemonic: \"" + text + "\"");
    peer_.send(std::string(1, NAK));
    return;
  }
  const std::string mnemonic = text.substr(0, 2);
  TempFault fault = TempFault::None;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged even when the BCC is wrong or a fault follows; 1 marks a write, 2 a read.
    requests_.push_back({1, mnemonic, text.substr(2)});
    if (bccOk) fault = take_fault(mnemonic, false);
    // A write that meets a fault leaves the old value in place, even when the fault is silence. A
    // wrong BCC neither stores anything nor uses up a fault.
    if (bccOk && fault == TempFault::None) params_[mnemonic] = text.substr(2);
  }
  if (!bccOk) {
    peer_.add_violation("write request with a wrong BCC: \"" + text + "\"");
    peer_.send(std::string(1, NAK));
    return;
  }
  if (fault != TempFault::None) {
    answer_fault(fault, mnemonic);
    return;
  }
  peer_.send(std::string(1, ACK));
}

void TempController::on_read(const std::string& mnemonic) {
  if (mnemonic.size() != 2) {
    peer_.add_violation("read request for \"" + mnemonic + "\": a mnemonic has two characters");
    peer_.send(std::string(1, kEot));
    return;
  }
  TempFault fault = TempFault::None;
  std::string value;
  bool known = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({2, mnemonic, ""});
    fault = take_fault(mnemonic, true);
    // The status has its own field, so a value stored in params_ under "EE" is not what a read
    // returns.
    if (mnemonic == "EE") {
      value = status_;
    } else if (auto it = params_.find(mnemonic); it != params_.end()) {
      value = it->second;
    } else {
      known = false;
    }
  }
  // Tested before known, so a fault also replaces the EOT that an unknown mnemonic would get.
  if (fault != TempFault::None) {
    answer_fault(fault, mnemonic);
    return;
  }
  if (!known) {
    peer_.send(std::string(1, kEot));
    return;
  }
  const std::string body = mnemonic + value + kEtx;
  peer_.send(kStx + body + bcc_of(body));
}

// Call with mutex_ held. The first rule that fits wins, and spent rules stay in the list but are
// passed over.
TempFault TempController::take_fault(const std::string& mnemonic, bool read) {
  for (auto& rule : faults_) {
    if (rule.count == 0) continue;
    if (!rule.mnemonic.empty() && rule.mnemonic != mnemonic) continue;
    const bool readOnly = rule.fault == TempFault::BadBcc || rule.fault == TempFault::NoEtx ||
                          rule.fault == TempFault::OtherMnemonic;
    // These faults alter a value reply, which a write does not have; the rule keeps its count for
    // a later read.
    if (!read && readOnly) continue;
    if (rule.count > 0) --rule.count;
    return rule.fault;
  }
  return TempFault::None;
}

// Call without mutex_, which is locked again here to fetch the value.
void TempController::answer_fault(TempFault fault, const std::string& mnemonic) {
  switch (fault) {
    case TempFault::Nak:
      peer_.send(std::string(1, NAK));
      break;
    case TempFault::BadBcc:
    case TempFault::OtherMnemonic: {
      std::string value;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = params_.find(mnemonic);
        if (mnemonic == "EE") {
          value = status_;
        } else if (it != params_.end()) {
          value = it->second;
        }
      }
      if (fault == TempFault::OtherMnemonic) {
        // The BCC is right for the altered body, so only the mnemonic is wrong.
        const std::string body = "XX" + value + kEtx;
        peer_.send(kStx + body + bcc_of(body));
      } else {
        const std::string body = mnemonic + value + kEtx;
        // XOR with a nonzero constant always gives a BCC other than the right one.
        peer_.send(kStx + body + static_cast<char>(bcc_of(body) ^ 0x5A));
      }
      break;
    }
    case TempFault::Eot:
      peer_.send(std::string(1, kEot));
      break;
    case TempFault::NoEtx:
      peer_.send(kStx + mnemonic + std::string(kEndlessText, '9'));
      break;
    case TempFault::UnknownByte:
      peer_.send(std::string(1, kUnknown));
      break;
    case TempFault::Silence:
    case TempFault::None:
      break;
  }
}
