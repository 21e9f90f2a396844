// What the simulated serial position instruments (KVT, METRONICS, Heidenhain) share: the faults
// one of them injects into its next answers, how an answer goes out under a fault, and the
// check of the line settings the library left on the port against the device's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"

enum class ReadoutFaultKind {
  Silence,   // no answer
  Delay,     // the answer goes after `delay`
  Garbage,   // `count` bytes of noise without a line end in place of the answer
  Unended,   // `count` printable bytes without a line end in place of the answer
  Trailing,  // the answer, then `bytes` after its line end
  HighByte,  // the answer with `byte` (0x80 or above) in place of its first character
  Endless,   // the answer, then `bytes` without end, one copy every `period`
};

// A fault for the next `requests` requests that have an answer (FOREVER: every one).
struct ReadoutFault {
  static constexpr int FOREVER = -1;
  ReadoutFaultKind kind = ReadoutFaultKind::Silence;
  int requests = 1;
  std::chrono::milliseconds delay{0};
  std::size_t count = 100;
  std::string bytes = "+  99.999\r\n";
  unsigned char byte = 0xE9;
  std::chrono::milliseconds period{2};
};

// The fault that applies to the next answer, taken from the list (null: none).
const ReadoutFault* readout_take_fault(std::vector<ReadoutFault>* faults, ReadoutFault* taken);

// Sends one answer (with its line end) as the fault says.
void readout_send(PtyPeer& peer, const std::string& answer, const ReadoutFault* fault);

// The settings that differ, as "baud 9600 (want 19200)" parts joined by "; "; "" when they
// agree. Compared: baud, size, parity, stop bits, flow control, raw mode.
std::string readout_settings_mismatch(const PtySettings& got, const PtySettings& want);
