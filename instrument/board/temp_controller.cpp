/*
 * Exchanges framed requests and replies with a temperature controller over a serial port.
 * temp_comm_write frames and sends the text, then hands over to temp_comm_read, which judges the
 * first byte and, for a read, collects the text and checks its BCC. A refused write also triggers
 * a status query whose answer is only printed. No state is kept between calls: the caller owns the
 * port and passes it in. Requests on a closed port return NO_ERROR without sending, so success
 * alone does not show that a controller answered.
 */
#include "instrument/board/temp_controller.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/hooks.h"

namespace {

constexpr std::string_view kAddress = "0011";
// The controller must start answering within this time, whatever the port's own time-out.
constexpr int kFirstByteTimeoutS = 10;
// The configuration writes take effect only after this pause.
constexpr int kInitSettleMs = 5000;
// A refusal's status answer is read at most this far: a controller that never sends ETX
// cannot keep the dump going.
constexpr int kStatusDumpMax = 256;

char bcc_of(std::string_view bytes) {
  char bcc = 0;
  for (char c : bytes) bcc = static_cast<char>(bcc ^ c);
  return bcc;
}

std::string request(std::string_view text, int kind) {
  std::string out;
  // The 8 extra bytes are the write frame's overhead: EOT, four address characters, STX, ETX and
  // the BCC.
  out.reserve(text.size() + 8);
  out += TEMP_EOT;
  out += kAddress;
  if (kind == TEMP_WRITE) {
    out += TEMP_STX;
    out += text;
    out += TEMP_ETX;
    // At this point out ends with the ETX, so its last text.size() + 1 bytes are the text and the
    // ETX without the STX. For "IM0002." that is 8 bytes.
    out += bcc_of(out.substr(out.size() - text.size() - 1));
  } else {
    out += text;
    out += TEMP_ENQ;
  }
  return out;
}

bool send(sio_port_t port, const std::string& bytes) {
  std::uint32_t written = 0;
  return sio_send_data(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) == 0;
}

bool read_byte(sio_port_t port, char* c) {
  std::uint32_t got = 0;
  // A call that succeeds but delivers no byte counts as a failure too, so callers cannot tell
  // silence from a device error.
  return sio_read_data(port, c, 1, &got) == 0 && got == 1;
}

// The first byte of a reply, within kFirstByteTimeoutS; the port's time-out is put back
// whether the byte came or not.
err_code_t read_first(sio_port_t port, int respType, char* c) {
  int saved = 0;
  if (sio_get_timeout(port, &saved) != NO_ERROR) return ERR_TEMP_SENSOR_COMM;
  bool got = false;
  err_code_t set = sio_set_timeout(port, kFirstByteTimeoutS);
  if (set == NO_ERROR) got = read_byte(port, c);
  // Runs even when setting the time-out failed. A failed restore outranks the read's outcome: the
  // byte is dropped and ERR_TEMP_SENSOR_COMM returned, since the port would be left with the wrong
  // time-out.
  err_code_t restored = sio_set_timeout(port, saved);
  if (set != NO_ERROR || restored != NO_ERROR) return ERR_TEMP_SENSOR_COMM;
  if (!got) {
    msg_callback("temp_comm_read: timeout on first byte, respType=%d\n", respType);
    return ERR_TEMP_SENSOR_TIMEOUT;
  }
  return NO_ERROR;
}

// After a refusal: the controller's error status ("EE"), printed byte by byte.
void dump_status(sio_port_t port) {
  if (!send(port, request("EE", TEMP_READ))) {
    msg_callback("temp_comm_read: EE err2 error\n");
    return;
  }
  // These reads use the port's own time-out, not the 10 s of read_first. STX and ETX are printed
  // like any other byte, so STX "EE0000" ETX gives 8 lines.
  for (int i = 0; i < kStatusDumpMax; ++i) {
    char c = 0;
    if (!read_byte(port, &c)) {
      msg_callback("temp_comm_read: EE err3 error\n");
      return;
    }
    // Going through unsigned char keeps a byte above 0x7f from being sign-extended to something
    // like 0xffffff95 where char is signed.
    msg_callback("char: 0x%x\n", static_cast<unsigned>(static_cast<unsigned char>(c)));
    if (c == TEMP_ETX) return;
  }
}

// STX has been read: the text through ETX, then the BCC.
err_code_t read_text(sio_port_t port, char* reply) {
  std::string text;
  char c = 0;
  for (;;) {
    if (!read_byte(port, &c)) {
      msg_callback("temp_comm_read: sio_read_data failed: %s\n", err_name(ERR_TEMP_SENSOR_READ));
      return ERR_TEMP_SENSOR_READ;
    }
    // The longest text and its ETX are 255 bytes: a 256th is more than a reply holds.
    if (text.size() == static_cast<std::size_t>(TEMP_REPLY_MAX_LEN) + 1) {
      msg_callback("temp_comm_read: i=TEMP_STR_MAX_LEN\n");
      return ERR_TEMP_SENSOR_READ;
    }
    text += c;
    if (c == TEMP_ETX) break;
  }
  char sent = 0;
  if (!read_byte(port, &sent)) {
    msg_callback("temp_comm_read: sio_read_data failed: %s\n", err_name(ERR_TEMP_SENSOR_READ));
    return ERR_TEMP_SENSOR_READ;
  }
  // The ETX must still be in text here, because the BCC covers it; it is removed only after the
  // comparison.
  const char calc = bcc_of(text);
  if (sent != calc) {
    msg_callback("temp_comm_read: checksums mismatched: sent=%d calc=%d\n",
                 static_cast<int>(static_cast<signed char>(sent)),
                 static_cast<int>(static_cast<signed char>(calc)));
    return ERR_TEMP_SENSOR_CHECKSUM;
  }
  text.pop_back();  // the ETX
  // The caller's buffer is filled only after the BCC matched; on an earlier return it stays empty,
  // as temp_comm_read left it.
  std::memcpy(reply, text.data(), text.size());
  reply[text.size()] = '\0';
  return NO_ERROR;
}

}  // namespace

err_code_t temp_comm_open(sio_port_t* port, const char* name) {
  err_code_t err = sio_open(name, port);
  // Each step runs only if those before it succeeded, so err holds the first failure and is the
  // one printed.
  if (err == NO_ERROR) err = sio_init_xonxoff(*port, nullptr);
  if (err == NO_ERROR) err = sio_set_baud(*port, 9600);
  if (err == NO_ERROR) err = sio_set_parity(*port, 2);
  if (err == NO_ERROR) err = sio_set_databits(*port, 7);
  if (err == NO_ERROR) err = sio_xonxoff_off(*port);
  if (err == NO_ERROR) return NO_ERROR;
  msg_callback("temp_comm_open: error initializing device %s: %s\n",
               name != nullptr ? name : "(null)", err_name(err));
  if (err != ERR_CANT_OPEN_SERIAL && port != nullptr) (void)sio_close(port);
  return ERR_TEMP_SENSOR_COMM;
}

err_code_t temp_comm_close(sio_port_t* port) {
  if (port == nullptr || *port == SIO_CLOSED) return NO_ERROR;
  err_code_t err = sio_close(port);
  if (err != NO_ERROR) {
    msg_callback("temp_comm_close: sio_close failed: %s\n", err_name(err));
    return ERR_TEMP_SENSOR_COMM;
  }
  return NO_ERROR;
}

err_code_t temp_comm_write(sio_port_t port, char* text, int length, int kind) {
  // Comes before the argument checks: on a closed port even an unknown kind returns NO_ERROR, and
  // text is left as it was.
  if (port == SIO_CLOSED) return NO_ERROR;
  if (kind != TEMP_WRITE && kind != TEMP_READ) return ERR_TEMP_SENSOR_COMM;
  if (text == nullptr || length < 0 || length > TEMP_REPLY_MAX_LEN) {
    msg_callback("temp_comm_write: invalid text length %d\n", length);
    return ERR_TEMP_SENSOR_COMM;
  }
  // A read reply is checked against the request's mnemonic, so a read needs one.
  if (kind == TEMP_READ && length < 2) {
    msg_callback("temp_comm_write: read request without a mnemonic: length=%d\n", length);
    return ERR_TEMP_SENSOR_COMM;
  }
  const std::string out = request(std::string_view(text, static_cast<std::size_t>(length)), kind);
  if (!send(port, out)) {
    msg_callback("temp_comm_write: sio_send_data failed: nbytes=%d\n",
                 static_cast<int>(out.size()));
    return ERR_TEMP_SENSOR_COMM;
  }
  // The reply gets its own buffer because text still holds the mnemonic to compare with, and must
  // stay unchanged if the request fails.
  char reply[TEMP_STR_MAX_LEN];
  err_code_t err = temp_comm_read(port, reply, kind);
  if (err != NO_ERROR || kind != TEMP_READ) return err;
  // A reply shorter than the mnemonic differs at its terminating zero, so it is refused here
  // before reply + 2 is used.
  if (std::strncmp(reply, text, 2) != 0) return ERR_TEMP_SENSOR_READ;
  const std::size_t value = std::strlen(reply + 2);
  // The terminating zero is copied too: "PV23.5" puts the 5 bytes of "23.5" into text.
  std::memcpy(text, reply + 2, value + 1);
  return NO_ERROR;
}

err_code_t temp_comm_read(sio_port_t port, char* reply, int respType) {
  if (reply != nullptr) reply[0] = '\0';
  if (port == SIO_CLOSED) return NO_ERROR;
  if (respType != TEMP_WRITE && respType != TEMP_READ) {
    msg_callback("temp_comm_read: unknown response type %d\n", respType);
    return ERR_TEMP_SENSOR_COMM;
  }
  if (reply == nullptr) return ERR_TEMP_SENSOR_COMM;
  char first = 0;
  if (err_code_t err = read_first(port, respType, &first); err != NO_ERROR) return err;
  if (respType == TEMP_WRITE) {
    // Only NAK refuses a write; any other byte, even EOT, counts as acceptance.
    if (first != TEMP_NAK) return NO_ERROR;
    msg_callback("temp_comm_read: received NAK\n");
    dump_status(port);
    return ERR_TEMP_SENSOR_COMM;
  }
  if (first == TEMP_EOT) {
    msg_callback("temp_comm_read: received EOT, respType=%d\n", respType);
    return ERR_TEMP_SENSOR_COMM;
  }
  if (first != TEMP_STX) {
    msg_callback("temp_comm_read: received unknown response character 0x%x\n",
                 static_cast<unsigned>(static_cast<unsigned char>(first)));
    return ERR_TEMP_SENSOR_COMM;
  }
  return read_text(port, reply);
}

err_code_t temp_init_controller(sio_port_t port) {
  static constexpr const char* kConfiguration[] = {"IM0002.", "QD0002.", "Q10000.", "IM0000."};
  // The order matters: IM is written first as 0002. and last as 0000., so the last value is the
  // one that stays. The first failure ends the sequence and skips the pause.
  for (const char* setting : kConfiguration) {
    char text[TEMP_STR_MAX_LEN];
    // temp_comm_write takes a mutable buffer, so the constant is copied; each setting is exactly
    // the 7 characters passed as length.
    std::strcpy(text, setting);
    err_code_t err = temp_comm_write(port, text, 7, TEMP_WRITE);
    if (err != NO_ERROR) return err;
  }
  u_sleep(kInitSettleMs);
  return NO_ERROR;
}
