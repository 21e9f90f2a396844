// Replies from the JW instrument boards come over a serial line: whatever bytes a board sends,
// the frame reader and the writer that takes its replies must not fault or read past their
// frame. The first input byte picks the board (bits 0-1) and what waits for the bytes (bits
// 2-4: the reader expecting an acknowledgement, data or an unsolicited message, or the writer
// sending the command in the second byte, with or without a data reply); the rest is what
// the board sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "fuzz/fuzz_serial_line.h"
#include "instrument/board/jw_protocol.h"

namespace {

constexpr INSTR_BD_TYPE k_boards[] = {BD_BRANT, BD_LORR, BD_HESK, BD_VANT};

// A frame as the reader leaves it: the code on, its last byte the sum of those before it.
bool frame_checks(const std::uint8_t* frame, int length) {
  return length <= 0 || frame[length - 1] == ur_checksum(frame, length - 1);
}

void read_reply(jw_link_t* link, int respType) {
  // The frame buffer is exactly as long as the reader is promised, so a byte past it shows.
  std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[JW_FRAME_SIZE]);
  int length = -1;
  const err_code_t err = ur_readJW(link, frame.get(), respType, &length);
  switch (err) {
    case NO_ERROR:
    case ERR_JW_RECV_TIMEOUT:
    case ERR_JW_RECV_FAILED:
    case JW_RECV_BAD_CHECKSUM:
    case JW_RECV_REFUSED:
      break;
    default:
      std::abort();
  }
  if (length < 0 || length > JW_MAX_LENGTH || (err != NO_ERROR && length != 0)) std::abort();
  if (!frame_checks(frame.get(), length)) std::abort();
  if (err == NO_ERROR && respType == JW_RESP_ACK && length > 0 && frame[0] != JW_ACK) {
    std::abort();
  }
}

void write_command(jw_link_t* link, INSTR_BD_TYPE board, std::uint8_t code, bool wantData) {
  // Code 0 is no command on any board: the library never sends it.
  const jw_cmd_table_t* table = jw_cmd_table(board);
  const jw_cmd_t& cmd = table->cmds[1 + code % (table->count - 1)];
  const int n = cmd.reqLen >= 2 ? cmd.reqLen : 2;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[JW_FRAME_SIZE]());
  buf[0] = static_cast<std::uint8_t>(n);
  buf[1] = cmd.code;
  for (int i = 2; i < n; ++i) buf[i] = static_cast<std::uint8_t>(i);
  const std::string request(reinterpret_cast<const char*>(buf.get()), n);

  const err_code_t err = ur_writeJW(link, n, buf.get(), wantData, 0);
  // The reader's own outcomes never reach the writer's caller.
  switch (err) {
    case NO_ERROR:
    case ERR_JW_SEND_FAILED:
    case ERR_JW_RECV_TIMEOUT:
    case ERR_JW_RECV_FAILED:
      break;
    default:
      std::abort();
  }
  // Each try sends the same frame, its checksum after the request; three tries at most.
  unsigned sum = 0;
  for (std::size_t i = 1; i < request.size(); ++i) sum += static_cast<std::uint8_t>(request[i]);
  const std::string frame = request + static_cast<char>(sum & 0xFF);
  const std::string& sent = fuzz_serial_line().sent;
  const std::size_t tries = sent.size() / frame.size();
  if (tries < 1 || tries > 3 || sent.size() % frame.size() != 0) std::abort();
  for (std::size_t i = 0; i < tries; ++i) {
    if (sent.compare(i * frame.size(), frame.size(), frame) != 0) std::abort();
  }
  if (err == NO_ERROR && wantData && buf[0] != cmd.code) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  msg_callback = msg_none;
  fuzz_serial_install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const INSTR_BD_TYPE board = k_boards[data[0] & 3];
  const int plan = (data[0] >> 2) & 7;
  const std::uint8_t code = data[1];

  sys_info_t& sip = sysInfo[0];
  sip.instrBdType = board;
  sip.jwLink.port =
      fuzz_serial_open(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  if (sio_set_baud(sip.jwLink.port, 38400) != NO_ERROR) std::abort();

  switch (plan) {
    case 0:
      read_reply(&sip.jwLink, JW_RESP_ACK);
      break;
    case 1:
      read_reply(&sip.jwLink, JW_RESP_DATA);
      break;
    case 2:
      read_reply(&sip.jwLink, JW_RESP_UNSOLICITED);
      break;
    default:
      write_command(&sip.jwLink, board, code, (plan & 1) != 0);
      break;
  }
  if (fuzz_serial_line().next > fuzz_serial_line().input.size()) std::abort();
  if (sio_close(&sip.jwLink.port) != NO_ERROR) std::abort();
  sip.jwLink = JW_LINK_CLOSED;
  return 0;
}
