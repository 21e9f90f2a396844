// Simulated temperature controller of a VANT instrument on a pseudo-terminal: requests start
// with EOT and the address "0011"; a write is STX, mnemonic and value, ETX and BCC (the
// exclusive-or of the bytes after STX through ETX) and is answered ACK or NAK; a read is the
// two-character mnemonic and ENQ, answered STX, mnemonic and value, ETX, BCC, or EOT for a
// parameter it does not have. "EE" reads the error status. Parameters are kept by mnemonic.
// Every malformed request (address, framing, BCC, a byte with bit 7 set) is a violation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"

enum class TempFault {
  None,
  Nak,            // the answer is NAK (a write is not taken)
  BadBcc,         // reads: the reply's BCC is wrong
  Eot,            // the answer is EOT
  NoEtx,          // reads: STX and far more text than a reply holds, never an ETX
  UnknownByte,    // the answer is a byte no reply starts with ('?')
  OtherMnemonic,  // reads: a well-formed reply for mnemonic "XX"
  Silence,        // no answer at all
};

struct TempRequest {
  int kind = 0;  // 1 write, 2 read
  std::string mnemonic;
  std::string value;  // writes only
  bool operator==(const TempRequest&) const = default;
};

class TempController {
 public:
  static constexpr int FOREVER = -1;
  static constexpr char ACK = 0x06;
  static constexpr char NAK = 0x15;

  TempController();

  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }

  // The next count requests (FOREVER: all) for mnemonic (empty: any) get the fault. Faults
  // stack: the earliest added that matches a request applies. BadBcc, NoEtx and OtherMnemonic
  // match reads only.
  void add_fault(TempFault fault, int count = 1, const std::string& mnemonic = "");
  void set_param(const std::string& mnemonic, const std::string& value);
  // The value of a parameter, empty when it was never set.
  std::string param(const std::string& mnemonic) const;
  // The text of the "EE" answer after its mnemonic.
  void set_status(const std::string& status);

  // Every well-formed request received, in order (the "EE" status reads included).
  std::vector<TempRequest> requests() const;
  std::string transcript() const { return peer_.transcript(); }
  PtySettings settings() const { return peer_.settings(); }
  std::vector<std::string> violations() const { return peer_.violations(); }
  void reset();

 private:
  struct fault_rule {
    TempFault fault;
    int count;
    std::string mnemonic;
  };

  void on_bytes(std::string& pending);
  void on_write(const std::string& text, bool bccOk);
  void on_read(const std::string& mnemonic);
  TempFault take_fault(const std::string& mnemonic, bool read);  // with mutex_ held
  void answer_fault(TempFault fault, const std::string& mnemonic);

  mutable std::mutex mutex_;
  std::vector<fault_rule> faults_;
  std::map<std::string, std::string> params_;
  std::string status_ = "0000";
  std::vector<TempRequest> requests_;
  // Last, so its thread (which calls into the members above) stops first.
  PtyPeer peer_;
};
