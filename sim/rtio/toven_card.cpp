// The simulated TOVEN card.
#include "sim/rtio/toven_card.h"

#include <string>

namespace sim {

namespace {

std::string port_text(std::int32_t port) { return "port " + std::to_string(port); }

bool valid_channel(int channel) { return channel >= 1 && channel <= 3; }

// The width a read of the port takes, 0 for a port that cannot be read.
int read_width(std::int32_t port) {
  // Widths are in bytes. Port 20 is read as 2 bytes but written as 4, which is why the two
  // directions have separate tables.
  if (port >= 0 && port <= 3) return 1;
  if (port == 4 || port == 8 || port == 12) return 4;
  if (port == 18 || port == 20 || port == 22) return 2;
  return 0;
}

// The width a write of the port takes, 0 for a port that cannot be written.
int write_width(std::int32_t port) {
  if (port == 0 || port == 16 || port == 20 || port == 24 || port == 28) return 4;
  if (port == 4 || port == 8 || port == 12) return 2;
  return 0;
}

}  // namespace

// The arrays and counters have no initialisers of their own, so fresh() gives them their first
// values.
TovenCard::TovenCard(int number) : RtioBoard(number) { fresh(); }

// Unplugged here, while the members and overrides of this class still exist; in the base
// destructor both would be gone.
TovenCard::~TovenCard() { unplug(); }

// Takes no lock itself; reset_card() holds mutex_ around it. A control word starts at -1 because 0
// is a word the card can be sent.
void TovenCard::fresh() {
  for (int i = 0; i < 3; ++i) {
    counts_[i] = 0;
    status_[i] = 0;
    strength_[i] = 0;
    control_[i] = -1;
    latches_[i] = 0;
  }
  general_ = 0;
  written_.clear();
  setups_ = 0;
  failures_.clear();
}

void TovenCard::reset_card() {
  reset();
  std::lock_guard lock(mutex_);
  fresh();
}

void TovenCard::set_count(int channel, std::int32_t counts) {
  std::lock_guard lock(mutex_);
  // A channel outside 1 to 3 is ignored without a violation.
  if (valid_channel(channel)) counts_[channel - 1] = counts;
}

void TovenCard::set_channel_status(int channel, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  if (valid_channel(channel)) status_[channel - 1] = status;
}

void TovenCard::set_strength(int channel, std::uint16_t strength) {
  std::lock_guard lock(mutex_);
  if (valid_channel(channel)) strength_[channel - 1] = strength;
}

void TovenCard::set_general_status(std::uint8_t status) {
  std::lock_guard lock(mutex_);
  general_ = status;
}

std::int64_t TovenCard::control_word(int channel) const {
  std::lock_guard lock(mutex_);
  return valid_channel(channel) ? control_[channel - 1] : -1;
}

TovenCard::ControlWord TovenCard::decoded(int channel) const {
  // control_word() does the locking. A channel never written, or out of range, gives the default
  // fields, the same as word 0; only control_word() tells them apart.
  const std::int64_t w = control_word(channel);
  ControlWord c;
  if (w < 0) return c;
  // Example: 0x2B5 is 10 1011 0101 in binary, so disabled is true, polarity false, outputType
  // true, resolution 1, filterCutoff 5 and dataRate 1.
  c.disabled = (w & 0x200) != 0;
  c.polarity = (w & 0x100) != 0;
  c.outputType = (w & 0x80) != 0;
  c.resolution = static_cast<int>((w >> 5) & 3);
  c.filterCutoff = static_cast<int>((w >> 2) & 7);
  c.dataRate = static_cast<int>(w & 3);
  return c;
}

std::int64_t TovenCard::written(int port) const {
  std::lock_guard lock(mutex_);
  auto it = written_.find(port);
  return it == written_.end() ? -1 : it->second;
}

int TovenCard::latches(int channel) const {
  std::lock_guard lock(mutex_);
  return valid_channel(channel) ? latches_[channel - 1] : 0;
}

int TovenCard::setups() const {
  std::lock_guard lock(mutex_);
  return setups_;
}

void TovenCard::fail_port(std::int32_t port, int count, std::uint32_t winErr, int skip) {
  std::lock_guard lock(mutex_);
  // Replaces what was still pending for this port.
  failures_[port] = {skip, count, winErr};
}

std::uint32_t TovenCard::on_fail(std::int32_t port, bool /*write*/) {
  // Returning 0 lets the access go ahead. With skip 1 and count 1 the first access passes, the
  // second gets err and later ones pass; the spent entry stays in the map without effect.
  auto it = failures_.find(port);
  if (it == failures_.end()) return 0;
  failure& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return 0;
  }
  if (f.count <= 0) return 0;
  --f.count;
  return f.err;
}

std::uint32_t TovenCard::on_read(std::int32_t port, int width) {
  const int want = read_width(port);
  if (want == 0) {
    add_violation(write_width(port) != 0 ? "read of write-only " + port_text(port)
                                         : "read of unknown " + port_text(port));
    return 0;
  }
  if (width != want) {
    // A read of the wrong width is noted but still answered, whereas on_write drops a write of the
    // wrong width.
    add_violation(std::to_string(width * 8) + "-bit read of " + port_text(port));
  }
  if (port == 0) return general_;
  if (port <= 3) return status_[port - 1];
  // Ports 4, 8 and 12 map to indexes 0, 1 and 2. The cast keeps the bit pattern, so -10 is read as
  // 0xFFFFFFF6.
  if (port == 4 || port == 8 || port == 12) return static_cast<std::uint32_t>(counts_[port / 4 - 1]);
  return strength_[(port - 18) / 2];
}

void TovenCard::on_write(std::int32_t port, std::uint32_t value, int width) {
  const int want = write_width(port);
  if (want == 0) {
    add_violation(read_width(port) != 0 ? "write of read-only " + port_text(port)
                                        : "write of unknown " + port_text(port));
    return;
  }
  if (width != want) {
    add_violation(std::to_string(width * 8) + "-bit write of " + port_text(port));
    return;
  }
  if (port == 4 || port == 8 || port == 12) {
    // Excess bits are reported, yet the whole word is stored; decoded() looks only at bits 0 to 9.
    if (value & ~0x3FFu) {
      add_violation("control word " + std::to_string(value) + " of " + port_text(port) +
                    " sets bits above 9");
    }
    control_[port / 4 - 1] = value;
    return;
  }
  if (port == 0) {
    // Channels 1 to 3 have one bit each, but bits cannot be combined: 3 is a violation, counts no
    // latch and leaves written_ unchanged.
    switch (value) {
      case 1: ++latches_[0]; break;
      case 2: ++latches_[1]; break;
      case 4: ++latches_[2]; break;
      case 8: ++setups_; break;
      default:
        add_violation("port 0 written with " + std::to_string(value));
        return;
    }
  }
  written_[port] = value;
}

}  // namespace sim
