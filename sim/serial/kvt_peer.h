// Simulated serial KVT interferometer on a pseudo-terminal. It takes LF-ended command lines:
// "*CLS" and "*RST" (counted), "R? 1,M" (the signed 32-bit count, or the next reading of a
// script), "R? 1,G" (the status flags) and "WR 1,A,#H8" (clears the counter-overflow flag 0x40,
// which nothing else clears). Answers are decimal numbers ended by CR LF. Any other line is a
// violation and is not answered; so are line settings other than the instrument's (19200 baud,
// 8 bits, no parity, one stop bit, no flow control, raw) at a command's first byte.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"
#include "sim/serial/readout_faults.h"

inline constexpr std::uint32_t KVT_FLAG_OVERFLOW = 0x40;

struct KvtReading {
  std::int32_t count = 0;
  std::uint32_t flags = 0x300;
};

struct KvtState {
  std::int32_t count = 0;
  std::uint32_t flags = 0x300;    // as answered to "R? 1,G"
  std::deque<KvtReading> script;  // one taken per "R? 1,M" (the overflow flag is kept)
  std::deque<std::string> raw;    // sent as they are in place of the next answers
  int cls = 0;
  int rst = 0;
  int overflow_clears = 0;
  int count_reads = 0;
  int status_reads = 0;
};

class KvtPeer {
 public:
  KvtPeer();
  KvtPeer(const KvtPeer&) = delete;
  KvtPeer& operator=(const KvtPeer&) = delete;

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }
  static PtySettings device_settings();

  KvtState state() const;
  void set_state(const KvtState& state);
  void set_flags(std::uint32_t flags);
  void push_reading(std::int32_t count, std::uint32_t flags);
  void push_raw(const std::string& bytes);

  // Faults for the next answers (of "R? 1,M" and "R? 1,G").
  void inject(const ReadoutFault& fault);

  std::string transcript() const { return peer_.transcript(); }
  std::vector<std::string> violations() const { return peer_.violations(); }
  // Back to the state after construction.
  void reset();

 private:
  void on_bytes(std::string& pending);

  mutable std::mutex mutex_;
  KvtState state_;
  std::vector<ReadoutFault> faults_;
  // Last, so that its thread (which runs the handler) stops before the rest goes.
  PtyPeer peer_;
};
