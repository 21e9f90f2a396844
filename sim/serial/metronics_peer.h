// Simulated METRONICS digital readout on a pseudo-terminal. It answers each "KEY 1" line (LF
// ended) with the displayed value and its unit ("  1.2500 in" CR LF), the next value of a
// script, or the next raw line queued in place of a reading. Any other line is a violation and
// is not answered; so are line settings other than the readout's (115200 baud, 8 bits, no
// parity, one stop bit, RTS/CTS flow control, raw).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"
#include "sim/serial/readout_faults.h"

struct MetronicsState {
  double value = 0;
  std::string unit = "mm";      // "mm" or "in"
  std::deque<double> script;    // one taken per request
  std::deque<std::string> raw;  // sent as they are (line end included), before the script
  int requests = 0;
};

class MetronicsPeer {
 public:
  MetronicsPeer();
  MetronicsPeer(const MetronicsPeer&) = delete;
  MetronicsPeer& operator=(const MetronicsPeer&) = delete;

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }
  static PtySettings device_settings();
  // The line the readout sends for a value: width 8, four decimals, the unit, CR LF.
  static std::string line_of(double value, const std::string& unit);

  MetronicsState state() const;
  void set_state(const MetronicsState& state);
  void set_value(double value, const std::string& unit = "mm");
  void push_value(double value);
  void push_raw(const std::string& bytes);

  void inject(const ReadoutFault& fault);

  std::string transcript() const { return peer_.transcript(); }
  std::vector<std::string> violations() const { return peer_.violations(); }
  void reset();

 private:
  void on_bytes(std::string& pending);

  mutable std::mutex mutex_;
  MetronicsState state_;
  std::vector<ReadoutFault> faults_;
  PtyPeer peer_;  // last: its thread stops first
};
