// The simulated TOVEN three-channel DMI card on the port-I/O driver: per-channel position
// counts, channel status bytes and signal strengths set by the test, the general status byte,
// the control words and set-up writes the card was sent (decoded), and latches. Reads and
// writes of one port are apart (port 4 reads a position and takes a control word). Every
// access is checked as the card would: its width and direction, the port, port 0 written with
// anything but 1, 2, 4 or 8, control-word bits above bit 9.
#pragma once

#include <cstdint>
#include <map>

#include "sim/rtio/rtio_board.h"

namespace sim {

class TovenCard : public RtioBoard {
 public:
  // A control word as the card reads it.
  struct ControlWord {
    bool disabled = false;
    bool polarity = false;
    bool outputType = false;
    int resolution = 0;
    int filterCutoff = 0;
    int dataRate = 0;
  };

  // The card as driver instance `number` ("\\.\WRTdevN").
  explicit TovenCard(int number);
  ~TovenCard() override;

  // Back to a fresh card, with the log, violations and pending failures cleared too.
  void reset_card();

  // What the card reports; channel 1 to 3.
  void set_count(int channel, std::int32_t counts);
  void set_channel_status(int channel, std::uint8_t status);
  void set_strength(int channel, std::uint16_t strength);
  void set_general_status(std::uint8_t status);

  // What the card was sent. -1: never written.
  std::int64_t control_word(int channel) const;
  ControlWord decoded(int channel) const;
  std::int64_t written(int port) const;  // last 32-bit write of ports 0, 16, 20, 24, 28
  int latches(int channel) const;        // latch commands received
  int setups() const;                    // port 0 := 8 received

  // After `skip` more well-formed accesses to port (either direction), the next `count` fail
  // with the given Windows error number (nothing read or written).
  void fail_port(std::int32_t port, int count, std::uint32_t winErr, int skip = 0);

 protected:
  std::uint32_t on_read(std::int32_t port, int width) override;
  void on_write(std::int32_t port, std::uint32_t value, int width) override;
  std::uint32_t on_fail(std::int32_t port, bool write) override;

 private:
  void fresh();

  std::int32_t counts_[3];
  std::uint8_t status_[3];
  std::uint16_t strength_[3];
  std::uint8_t general_;
  std::int64_t control_[3];
  std::map<int, std::int64_t> written_;
  int latches_[3];
  int setups_;
  struct failure {
    int skip;
    int count;
    std::uint32_t err;
  };
  std::map<std::int32_t, failure> failures_;
};

}  // namespace sim
