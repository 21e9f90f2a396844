/*
 * Turns queued faults into what a simulated instrument puts on the line, and compares port
 * settings. A device takes the front fault for a request it can answer, then passes the answer and
 * that fault, or null for none, to the sending step, which settles the bytes and their timing. The
 * settings check stands apart from both.
 */
#include "sim/serial/readout_faults.h"

const ReadoutFault* readout_take_fault(std::vector<ReadoutFault>* faults, ReadoutFault* taken) {
  if (faults->empty()) return nullptr;
  ReadoutFault& f = faults->front();
  *taken = f;
  // The copy above comes first because erasing destroys the entry. An entry with requests = 2
  // serves two answers and goes with the second; a FOREVER entry stays in front and holds back
  // those behind it.
  if (f.requests != ReadoutFault::FOREVER && --f.requests <= 0) faults->erase(faults->begin());
  return taken;
}

void readout_send(PtyPeer& peer, const std::string& answer, const ReadoutFault* fault) {
  if (fault == nullptr) {
    peer.send(answer);
    return;
  }
  switch (fault->kind) {
    case ReadoutFaultKind::Silence:
      return;
    case ReadoutFaultKind::Delay:
      peer.send_after(answer, fault->delay);
      return;
    case ReadoutFaultKind::Garbage:
      peer.send_garbage(fault->count);
      return;
    case ReadoutFaultKind::Unended:
      peer.send(std::string(fault->count, '7'));
      return;
    case ReadoutFaultKind::Trailing:
      peer.send(answer + fault->bytes);
      return;
    case ReadoutFaultKind::HighByte: {
      std::string bytes = answer;
      if (!bytes.empty()) bytes[0] = static_cast<char>(fault->byte);
      peer.send(bytes);
      return;
    }
    case ReadoutFaultKind::Endless:
      peer.send(answer);
      // The stream outlives this answer: it runs until stop_stream() or a peer reset.
      peer.stream(fault->bytes, fault->period);
      return;
  }
}

namespace {

void differ(std::string* out, const char* what, long got, long want) {
  if (got == want) return;
  if (!out->empty()) *out += "; ";
  *out += std::string(what) + " " + std::to_string(got) + " (want " + std::to_string(want) + ")";
}

}  // namespace

std::string readout_settings_mismatch(const PtySettings& got, const PtySettings& want) {
  std::string out;
  differ(&out, "baud", got.baud, want.baud);
  differ(&out, "data bits", got.data_bits, want.data_bits);
  differ(&out, "parity", got.parity, want.parity);
  differ(&out, "mark/space parity", got.mark_space, want.mark_space);
  differ(&out, "stop bits", got.stop_bits, want.stop_bits);
  differ(&out, "XON/XOFF out", got.xon_out, want.xon_out);
  differ(&out, "XON/XOFF in", got.xon_in, want.xon_in);
  differ(&out, "CTS flow", got.cts_flow, want.cts_flow);
  differ(&out, "raw", got.raw, want.raw);
  return out;
}
