/*
 * Turns the bytes arriving on the pseudo-terminal into CR-ended command lines and answers each
 * from one state record. Every line is recorded, checked, matched against the injected faults and
 * only then carried out, so a refused line changes no device state and uses up no fault. The
 * peer's handler enters at on_bytes, which holds the mutex while it works out the answers and
 * releases it before sending them. The public calls take the same mutex, so a test can read or
 * replace the state while the peer is running.
 */
#include "sim/serial/wave_monitor.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Counted without the CR: 255 characters pass and 256 are refused.
constexpr std::size_t kMaxCommand = 255;
constexpr std::size_t kMaxRunaway = 4096;
constexpr char kWrongByte = 0x41;

// Expects *why to be empty on entry, since the result is read from it. Only the first mismatch is
// named, in the order tested.
bool settings_ok(const PtySettings& s, std::string* why) {
  if (s.baud != 115200) {
    *why = "baud " + std::to_string(s.baud);
  } else if (s.data_bits != 8) {
    *why = "data bits " + std::to_string(s.data_bits);
  } else if (s.parity != 0) {
    *why = "parity " + std::to_string(s.parity);
  } else if (s.stop_bits != 1) {
    *why = "stop bits " + std::to_string(s.stop_bits);
  } else if (s.xon_out || s.xon_in) {
    *why = "XON/XOFF on";
  } else if (!s.raw) {
    *why = "not raw";
  }
  return why->empty();
}

// A decimal 32-bit integer filling the whole text.
bool parse_i32(std::string_view text, std::int32_t* out) {
  const char* end = text.data() + text.size();
  // Parsing must use up the whole text: "1.5" stops at the point and fails, as do an empty text
  // and a leading '+'. A value outside 32 bits gives an error and leaves *out as it was.
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "%f" of a number: an optional sign, digits, a point and six digits.
bool fixed6(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t point = text.find('.');
  // For "-1.500000" the sign is gone by now, the point is at 1 and 8 - 1 - 1 = 6 digits follow. A
  // text without a digit before the point, such as ".500000", is refused.
  if (point == 0 || point == std::string_view::npos || text.size() - point - 1 != 6) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A second point fails here too, because only the first one found is exempt from the digit
    // test.
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

bool parse_pair(const std::string& text, std::int32_t* a, std::int32_t* b) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  const std::string_view all(text);
  // Splits at the first comma, so "1,2,3" leaves "2,3" for the second number and is refused. *a
  // may already be written when the second number fails.
  return parse_i32(all.substr(0, comma), a) && parse_i32(all.substr(comma + 1), b);
}

}  // namespace

WmFault WmFault::make(WmFaultKind kind, int replies) {
  WmFault f;
  f.kind = kind;
  f.replies = replies;
  return f;
}

WmFault WmFault::delayed(std::chrono::milliseconds delay, int replies) {
  WmFault f = make(WmFaultKind::Delay, replies);
  f.delay = delay;
  return f;
}

WmFault WmFault::on(const std::string& command) const {
  // Works on a copy, so it can be chained onto make() or delayed() and leaves the original fault
  // unrestricted.
  WmFault f = *this;
  f.on_command = command;
  return f;
}

WaveMonitorSim::WaveMonitorSim() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

WmSimState WaveMonitorSim::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void WaveMonitorSim::set_state(const WmSimState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
  // A laser switch still pending from an earlier "LO=" is dropped, or it would later overwrite the
  // laser state just set.
  laserTarget_ = -1;
  laserPolls_ = 0;
}

void WaveMonitorSim::inject(const WmFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void WaveMonitorSim::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<std::string> WaveMonitorSim::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void WaveMonitorSim::clear_commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
}

std::vector<std::string> WaveMonitorSim::violations() const { return peer_.violations(); }

std::string WaveMonitorSim::le32(std::uint32_t value) {
  std::string out(4, '\0');
  // Shifting puts the low byte first whatever the host's byte order: 0x8000 becomes 00 80 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string WaveMonitorSim::le_float(float value) {
  std::uint32_t bits = 0;
  // Copies the bit pattern rather than converting the number: 1.0f is 0x3f800000 and goes out as
  // 00 00 80 3f.
  std::memcpy(&bits, &value, sizeof bits);
  return le32(bits);
}

void WaveMonitorSim::reset() {
  // The kit's reset drops the handler too.
  peer_.reset();
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = WmSimState{};
  laserTarget_ = -1;
  laserPolls_ = 0;
  faults_.clear();
  commands_.clear();
}

void WaveMonitorSim::on_bytes(std::string& pending) {
  // Answers are gathered here under the lock and sent after it is released, in the order of their
  // commands.
  std::vector<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      const std::size_t cr = pending.find('\r');
      if (cr == std::string::npos) {
        // A runaway line is refused without waiting for its end; shorter ones are judged at
        // their CR, however the line delivered them.
        if (pending.size() > kMaxRunaway) {
          peer_.add_violation("line of more than 4096 characters without CR");
          commands_.push_back(pending);
          pending.clear();
          out.push_back({nak(), {}});
        }
        break;
      }
      const std::string line = pending.substr(0, cr);
      // Removes just the finished line and its CR. After "LO?\rMS" the "MS" stays in pending until
      // later bytes complete it.
      pending.erase(0, cr + 1);
      out.push_back(answer(line));
    }
  }
  for (const outgoing& o : out) {
    // An empty answer means silence, as from a Silence fault or from a cut reply that had no data
    // before its ACK.
    if (o.bytes.empty()) continue;
    if (o.delay.count() > 0) {
      peer_.send_after(o.bytes, o.delay);
    } else {
      peer_.send(o.bytes);
    }
  }
}

WaveMonitorSim::outgoing WaveMonitorSim::answer(const std::string& line) {
  commands_.push_back(line);
  std::string key;
  std::string arg;
  if (!check_line(line, &key, &arg)) return {nak(), {}};
  WmFault* fault = take_fault(key);
  if (fault != nullptr) {
    // Copied first, because the erase below invalidates the pointer into faults_.
    const WmFault f = *fault;
    if (fault->replies != WmFault::FOREVER && --fault->replies == 0) {
      faults_.erase(faults_.begin() + (fault - faults_.data()));
    }
    switch (f.kind) {
      case WmFaultKind::Nak:
        return {nak(), {}};
      case WmFaultKind::Silence:
        return {};
      default:
        break;
    }
    std::string reply = carry_out(key, arg);
    // Every reply from carry_out ends in exactly one ACK, so dropping the last byte leaves the
    // data, which is empty for a plain ACK.
    std::string data = reply.substr(0, reply.size() - 1);
    switch (f.kind) {
      case WmFaultKind::WrongByte:
        return {data + kWrongByte, {}};
      case WmFaultKind::Delay:
        return {reply, f.delay};
      case WmFaultKind::Truncated:
        // The four data bytes of "LO?" are cut to two. The command itself has been carried out, as
        // with the other faults handled in this switch.
        return {data.substr(0, data.size() / 2), {}};
      case WmFaultKind::NoFinalAck:
        return {data, {}};
      default:
        return {reply, {}};
    }
  }
  return {carry_out(key, arg), {}};
}

// Splits a line into its command key ("LO?", "RR=") and argument, as strictly as the monitor:
// the line settings, the length, a known command and the form of its argument.
bool WaveMonitorSim::check_line(const std::string& line, std::string* key, std::string* arg) {
  std::string why;
  // The settings are looked at anew for each line, so a host that changes its baud rate midway is
  // refused from then on.
  if (!settings_ok(peer_.settings(), &why)) {
    peer_.add_violation("line settings: " + why);
    return false;
  }
  if (line.size() > kMaxCommand) {
    peer_.add_violation("command of " + std::to_string(line.size()) + " characters");
    return false;
  }
  // Guarantees the three characters of the key; the argument may then be empty.
  if (line.size() < 3) {
    peer_.add_violation("short command \"" + line + "\"");
    return false;
  }
  *key = line.substr(0, 3);
  *arg = line.substr(3);
  std::int32_t a = 0;
  std::int32_t b = 0;
  bool ok = false;
  if (*key == "LO?" || *key == "MS?" || *key == "CC?") {
    ok = arg->empty();
  } else if (*key == "LO=") {
    ok = *arg == "0" || *arg == "1";
  } else if (*key == "CL=") {
    ok = parse_i32(*arg, &a);
  } else if (*key == "SS=") {
    ok = fixed6(*arg);
  } else if (*key == "RR=") {
    ok = parse_pair(*arg, &a, &b);
  } else {
    peer_.add_violation("unknown command \"" + line + "\"");
    return false;
  }
  if (!ok) peer_.add_violation("bad argument in \"" + line + "\"");
  return ok;
}

WmFault* WaveMonitorSim::take_fault(const std::string& key) {
  // The earliest injected match wins, so a fault for any command hides a later one meant for a
  // particular command. The pointer holds only until faults_ changes, and the caller does the
  // counting down.
  for (WmFault& f : faults_) {
    if (f.on_command.empty() || f.on_command == key) return &f;
  }
  return nullptr;
}

std::uint32_t WaveMonitorSim::flags_word() const {
  constexpr std::uint32_t laser_bit = 1u << 15;
  // Bit 15 comes from the laser state alone; whatever state_.flags has there is masked out.
  return (state_.flags & ~laser_bit) | (state_.laser ? laser_bit : 0u);
}

// Carries out a well-formed command and gives its whole reply, the final ACK included.
std::string WaveMonitorSim::carry_out(const std::string& key, const std::string& arg) {
  WmSimState& s = state_;
  if (key == "LO?") {
    // With laserSwitchPolls at 2, the first poll counts 1 and reports the old state; the second
    // reaches 2, switches and reports the new one. A negative setting leaves the switch pending
    // for good.
    if (laserTarget_ >= 0 && s.laserSwitchPolls >= 0 && ++laserPolls_ >= s.laserSwitchPolls) {
      s.laser = laserTarget_ == 1;
      laserTarget_ = -1;
    }
    return le32(s.laser ? 1u << 15 : 0u) + ack();
  }
  if (key == "LO=") {
    const int want = arg == "1" ? 1 : 0;
    laserPolls_ = 0;
    laserTarget_ = -1;
    // Asking for the state the laser already has only cancels a pending switch: "LO=1" then "LO=0"
    // before any poll leaves it off.
    if (want != (s.laser ? 1 : 0)) {
      if (s.laserSwitchPolls == 0) {
        s.laser = want == 1;
      } else {
        laserTarget_ = want;
      }
    }
    return ack();
  }
  if (key == "MS?") {
    if (!s.nextFlags.empty()) {
      // The entry taken replaces the flags for good, so once the list is empty the last one keeps
      // being reported.
      s.flags = s.nextFlags.front();
      s.nextFlags.erase(s.nextFlags.begin());
    }
    // Nine 32-bit words, the first always zero, make 36 bytes before the ACK.
    std::string r = le32(0) + le_float(s.status1) + le_float(s.status2) + le_float(s.rangeMax) +
                    le_float(s.rateMin) + le_float(s.rateMax) +
                    le32(static_cast<std::uint32_t>(s.calAge)) +
                    le32(static_cast<std::uint32_t>(s.status7)) + le32(flags_word());
    return r + ack();
  }
  if (key == "CL=") {
    s.opdWritten = true;
    // The result needs no check, since check_line has already accepted the same text.
    parse_i32(arg, &s.opd);
    return ack();
  }
  if (key == "SS=") {
    s.gainWritten = true;
    s.gain = std::strtod(arg.c_str(), nullptr);
    return ack();
  }
  if (key == "CC?") {
    if ((s.flags & (1u << 30)) == 0) return le_float(s.sysGain) + ack();
    std::string r;
    // The extended form is 16 bytes of gains, 4 of system gain, 8 of offsets and 12 of phases: 40
    // before the ACK, against 4 in the short form.
    for (float g : s.adcGain) r += le_float(g);
    r += le_float(s.sysGain);
    for (std::uint16_t o : s.adcOffset) {
      r += static_cast<char>(o & 0xff);
      r += static_cast<char>(o >> 8);
    }
    for (float p : s.phaseOffset) r += le_float(p);
    return r + ack();
  }
  // "RR="
  s.rangeWritten = true;
  // The written pair is only stored; the eight data bytes answered come from rangeAnswer, which
  // the test sets.
  parse_pair(arg, &s.range, &s.buckets);
  return le32(static_cast<std::uint32_t>(s.rangeAnswer[0])) +
         le32(static_cast<std::uint32_t>(s.rangeAnswer[1])) + ack();
}
