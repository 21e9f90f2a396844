// Simulated Heidenhain readout on a pseudo-terminal. Each STX byte (0x02) asks for the
// reading: the sign, the number right-aligned in `width` characters with `decimals` decimals
// (blanks between the sign and the number), CR LF; or the next value of a script, or the next
// raw line queued in place of a reading. Any other byte is a violation and is not answered; so
// are line settings other than the readout's (2400 baud, 7 bits, even parity, one stop bit,
// XON/XOFF both ways, raw).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"
#include "sim/serial/readout_faults.h"

struct HeidState {
  double value = 0;
  int width = 9;
  int decimals = 3;
  std::deque<double> script;    // one taken per request
  std::deque<std::string> raw;  // sent as they are (line end included), before the script
  int requests = 0;
};

class HeidPeer {
 public:
  HeidPeer();
  HeidPeer(const HeidPeer&) = delete;
  HeidPeer& operator=(const HeidPeer&) = delete;

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }
  static PtySettings device_settings();
  static std::string line_of(double value, int width = 9, int decimals = 3);

  HeidState state() const;
  void set_state(const HeidState& state);
  void set_value(double value);
  void push_value(double value);
  void push_raw(const std::string& bytes);

  void inject(const ReadoutFault& fault);

  std::string transcript() const { return peer_.transcript(); }
  std::vector<std::string> violations() const { return peer_.violations(); }
  void reset();

 private:
  void on_bytes(std::string& pending);

  mutable std::mutex mutex_;
  HeidState state_;
  std::vector<ReadoutFault> faults_;
  PtyPeer peer_;  // last: its thread stops first
};
