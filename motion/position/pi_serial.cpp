// Serial position readers.
//
//   1. the port, lines and the drain
//   2. the reply parsers
//   3. KVT
//   4. METRONICS
//   5. Heidenhain
//   6. the dispatcher's rows
#include "motion/position/pi_serial.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/serial_port.h"
#include "motion/position/pi_serial_testing.h"

// ---- 1. the port, lines and the drain ----

namespace {

// The readout's tail after the line end: it is given this long to arrive, then discarded.
constexpr int kDrainWaitMs = 100;

// The null test comes first, so a null sip is refused without being read. The functions below that
// take a sys_info_t from a caller rely on this check before they reach port_of, which dereferences
// sip unchecked.
bool is_kind(const sys_info_t* sip, int kind) {
  return sip != nullptr && sip->posInstrType == kind;
}

sio_port_t port_of(const sys_info_t* sip) { return static_cast<sio_port_t>(sip->posInstr.handle); }

// sio_close works on a local copy of the handle, so the stored one has to be marked closed
// separately. Without that, later calls would go on using a port that is gone.
void close_port(sys_info_t* sip) {
  sio_port_t port = port_of(sip);
  if (port != SIO_CLOSED) sio_close(&port);
  sip->posInstr.handle = PI_HANDLE_CLOSED;
}

// Opens posInstrDevice into `handle`.
err_code_t open_port(sys_info_t* sip) {
  if (sip->posInstrDevice == nullptr) return ERR_CANT_OPEN_SERIAL;
  sio_port_t port = SIO_CLOSED;
  const err_code_t err = sio_open(sip->posInstrDevice, &port);
  // A port that opened but refused its set-up is held too, so the failure path closes it.
  sip->posInstr.handle = port;
  return err;
}

// The length comes from the view, so the literal's terminating NUL is not sent: "*CLS\n" goes out
// as five bytes.
bool send_text(const sys_info_t* sip, std::string_view text) {
  std::uint32_t written = 0;
  return sio_send_data(port_of(sip), text.data(), static_cast<std::uint32_t>(text.size()),
                       &written) == 0;
}

// The callers treat the last two differently: after too_long there may be input left to discard,
// while failed means the port gave no byte.
enum class line_read_t { line, too_long, failed };

// Reads one byte at a time until a line feed (or, with `cr_ends`, a carriage return) within
// max + 1 bytes. The line (without its end, NUL-terminated) is left in buf, which holds
// max + 1 bytes.
line_read_t read_line(const sys_info_t* sip, char* buf, std::size_t max, bool cr_ends) {
  // The extra pass leaves room for the line end. With max = 4, "ABCD" plus a line feed is a
  // complete line, since the fifth byte read is its end; "ABCDE" is too_long and leaves "ABCD" in
  // buf.
  for (std::size_t n = 0; n <= max; ++n) {
    char byte = 0;
    std::uint32_t got = 0;
    if (sio_read_data(port_of(sip), &byte, 1, &got) != 0) {
      buf[n] = '\0';
      return line_read_t::failed;
    }
    if (byte == '\n' || (cr_ends && byte == '\r')) {
      buf[n] = '\0';
      return line_read_t::line;
    }
    // The byte read at n == max is dropped, because that last slot is kept for the NUL.
    if (n < max) buf[n] = byte;
  }
  buf[max] = '\0';
  return line_read_t::too_long;
}

// Gives the rest of a reply time to come, then empties the input; false when it kept coming.
bool drain(const sys_info_t* sip) {
  // The wait has to come before the clear. Cleared at once, the input could still receive the line
  // feed of a CR LF pair afterwards, and the next read would take it for an empty line.
  u_sleep(kDrainWaitMs);
  return sio_clear_buffer(port_of(sip)) == 0;
}

// The text as a C routine sees it: up to its first NUL.
std::string_view c_text(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// ---- 2. the reply parsers ----

err_code_t pi_kvt_parse_reply(std::string_view text, std::int32_t* value) {
  // Parsing stops at the first character that is not part of the number, so a carriage return left
  // before the line feed does no harm: "  +1234\r" gives 1234. On failure *value is left
  // untouched.
  text = c_text(text);
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  // from_chars takes a '-' but no '+'; a '+' must be followed by a digit.
  if (i < text.size() && text[i] == '+') {
    ++i;
    // Without this test "+-5" would pass, since from_chars would accept the "-5" after the plus.
    if (i == text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
      return ERR_POS_INSTR_COMM;
    }
  }
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
  // This catches both text without a number and a number outside the 32-bit range.
  if (ec != std::errc()) return ERR_POS_INSTR_COMM;
  *value = v;
  return NO_ERROR;
}

// The order of the tests is the priority when several bits are set. 0x300 is OK whatever else is
// set, 0x100 alone is NOT_STABLE, 0x110 is NO_REF_SIG, and 0x10 without 0x100 is REF_SIG_ERR.
// Flags with none of the tested bits count as OK.
std::int32_t pi_kvt_status_of(std::int32_t flags, bool* clear_overflow) {
  const auto set = [flags](std::int32_t bit) { return (flags & bit) != 0; };
  *clear_overflow = false;
  if (set(0x100) && set(0x200)) return KVT_STAT_OK;
  if (set(0x100) && !set(0x10)) return KVT_STAT_NOT_STABLE;
  if (set(0x100)) return KVT_STAT_NO_REF_SIG;
  if (set(0x10)) return KVT_STAT_REF_SIG_ERR;
  if (set(0x20)) return set(0x200) ? KVT_STAT_MEAS_SIG_ERR : KVT_STAT_NO_MEAS_SIG;
  // Reached only when 0x100, 0x10 and 0x20 are all clear, so flags of 0x60 report the measuring
  // signal and do not ask for the overflow to be cleared.
  if (set(0x40)) {
    *clear_overflow = true;
    return KVT_STAT_OVERFLOW;
  }
  if (set(0x80)) return KVT_STAT_VELOCITY;
  return KVT_STAT_OK;
}

// Finds the first number in the line and returns it in millimetres, skipping other ASCII text
// before it. *mm is written only on success.
err_code_t pi_metronics_parse_line(std::string_view line, double* mm) {
  static constexpr const char* kWho = "metronics_read_pos";
  // The line as the readout's text, NUL-terminated for the messages and the conversion.
  char text[PI_READOUT_LINE_MAX + 1];
  // The cut guarantees that the copy and its NUL fit in text, whatever length the caller passes.
  line = c_text(line).substr(0, PI_READOUT_LINE_MAX);
  line.copy(text, line.size());
  text[line.size()] = '\0';

  if (line.empty()) {
    msg_callback("%s: received empty string\n", kWho);
    return ERR_POS_INSTR_COMM;
  }
  // The unit is looked for in the whole line before the scan, because it may follow the number and
  // the scan returns at the number.
  const bool inches = line.find("in") != std::string_view::npos;
  double sign = 1.0;
  for (std::size_t i = 0;; ++i) {
    if (i == line.size()) {
      msg_callback("%s: received unexpected string \"%s\"\n", kWho, text);
      return ERR_POS_INSTR_COMM;
    }
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The byte as the readout's C code printed it: a signed char in decimal.
      msg_callback("%s: received non-ASCII character 0x%d\n", kWho,
                   static_cast<int>(static_cast<signed char>(c)));
      return ERR_POS_INSTR_COMM;
    }
    // The sign is remembered rather than left to strtod, so blanks may stand between it and the
    // digits: "- 0.5 in" gives -1 * 0.5 * 25.4 = -12.7.
    if (c == '-') {
      sign = -1.0;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.') {
      char* end = nullptr;
      const double number = std::strtod(text + i, &end);
      // This happens for a point with no digit after it, which starts the conversion but is no
      // number.
      if (end == text + i) {
        msg_callback("%s: received invalid number \"%s\"\n", kWho, text);
        return ERR_POS_INSTR_COMM;
      }
      *mm = sign * number * (inches ? 25.4 : 1.0);
      return NO_ERROR;
    }
  }
}

// Example: "-  12.5" becomes "-0012.5" and converts to -12.5. Left alone, strtod would stop at the
// blank after the sign and find no number.
double pi_heid_parse_line(std::string_view line) {
  char text[PI_READOUT_LINE_MAX + 1];
  line = c_text(line).substr(0, PI_READOUT_LINE_MAX);
  line.copy(text, line.size());
  text[line.size()] = '\0';
  // The readout pads its number with blanks after the sign: they become zeros, so that the
  // sign stays with the number.
  if ((text[0] == '-' || text[0] == '+') && text[1] == ' ') {
    for (char* p = text + 1; *p == ' '; ++p) *p = '0';
  }
  return std::strtod(text, nullptr);
}

// ---- 3. KVT ----

err_code_t pi_kvt_open(sys_info_t* sip) {
  // The kind is checked before the port is touched, so a call meant for another instrument changes
  // nothing.
  if (!is_kind(sip, POS_KVT)) return ERR_INVALID_PARAM;
  err_code_t err = open_port(sip);
  if (err == NO_ERROR) err = sio_init_xonxoff(port_of(sip), nullptr);
  if (err != NO_ERROR) {
    // Whatever the port layer reported, including a missing device name, the caller sees this one
    // code.
    err = ERR_POS_INSTR_COMM;
  } else if (sio_set_baud(port_of(sip), 19200) != NO_ERROR ||
             sio_xonxoff_off(port_of(sip)) != NO_ERROR) {
    std::perror("serial setup failed");
    err = ERR_POS_INSTR_COMM;
  }
  // The single exit for failures: a port that opened but could not be set up is not left open.
  if (err != NO_ERROR) close_port(sip);
  return err;
}

err_code_t pi_kvt_close(sys_info_t* sip) {
  if (!is_kind(sip, POS_KVT)) return ERR_INVALID_PARAM;
  close_port(sip);
  return NO_ERROR;
}

err_code_t pi_kvt_reset(sys_info_t* sip) {
  if (!is_kind(sip, POS_KVT)) return ERR_INVALID_PARAM;
  // The second command is sent only if the first went out. No reply is read for either.
  return send_text(sip, "*CLS\n") && send_text(sip, "*RST\n") ? NO_ERROR : ERR_POS_INSTR_COMM;
}

err_code_t pi_kvt_read_reply(sys_info_t* sip, std::int32_t* value) {
  if (!is_kind(sip, POS_KVT) || value == nullptr) return ERR_INVALID_PARAM;
  char buf[PI_KVT_LINE_MAX + 1];
  // A carriage return does not end a line here, so it stays in buf and the parser stops at it.
  switch (read_line(sip, buf, PI_KVT_LINE_MAX, false)) {
    case line_read_t::line:
      return pi_kvt_parse_reply(buf, value);
    case line_read_t::too_long:
      // The rest of the line must not be taken for the next reply.
      drain(sip);
      return ERR_POS_INSTR_COMM;
    case line_read_t::failed:
      break;
  }
  return ERR_POS_INSTR_COMM;
}

// *status is set to OK before anything is sent and stays so when communication fails, so the
// return code must be checked before the status is believed.
err_code_t pi_kvt_read_status(sys_info_t* sip, std::int32_t* status) {
  if (!is_kind(sip, POS_KVT) || status == nullptr) return ERR_INVALID_PARAM;
  *status = KVT_STAT_OK;
  if (!send_text(sip, "R? 1,G\n")) return ERR_POS_INSTR_COMM;
  std::int32_t flags = 0;
  err_code_t err = pi_kvt_read_reply(sip, &flags);
  if (err == NO_ERROR) {
    bool clear_overflow = false;
    const std::int32_t s = pi_kvt_status_of(flags, &clear_overflow);
    // The clearing command goes out only for an overflow. If it cannot be sent, the call fails and
    // the overflow is not reported in *status.
    if (clear_overflow && !send_text(sip, "WR 1,A,#H8\n")) {
      err = ERR_POS_INSTR_COMM;
    } else {
      *status = s;
    }
  }
  return err;
}

err_code_t pi_kvt_init(sys_info_t* sip, std::int32_t* status) {
  if (!is_kind(sip, POS_KVT) || status == nullptr) return ERR_INVALID_PARAM;
  *status = KVT_STAT_OK;
  err_code_t err = pi_kvt_reset(sip);
  if (err == NO_ERROR) err = pi_kvt_read_status(sip, status);
  return err;
}

// Two exchanges in a fixed order: the position reply is read completely before the status is asked
// for, so the two replies cannot be confused. If the second exchange fails, *counts already holds
// the new position.
err_code_t pi_kvt_pos(sys_info_t* sip, std::int32_t* counts, std::int32_t* status) {
  if (!is_kind(sip, POS_KVT) || counts == nullptr || status == nullptr) return ERR_INVALID_PARAM;
  *status = KVT_STAT_OK;
  if (!send_text(sip, "R? 1,M\n")) return ERR_POS_INSTR_COMM;
  err_code_t err = pi_kvt_read_reply(sip, counts);
  if (err == NO_ERROR) err = pi_kvt_read_status(sip, status);
  return err;
}

// The table is indexed by the status value, so its order must follow the KVT_STAT_ constants.
// Negative values and values above KVT_STAT_UNKNOWN give the last name.
const char* pi_kvt_status_name(std::int32_t value) {
  static constexpr const char* kNames[] = {"KVT_STAT_OK",          "KVT_STAT_NOT_STABLE",
                                           "KVT_STAT_NO_REF_SIG",  "KVT_STAT_REF_SIG_ERR",
                                           "KVT_STAT_NO_MEAS_SIG", "KVT_STAT_MEAS_SIG_ERR",
                                           "KVT_STAT_OVERFLOW",    "KVT_STAT_VELOCITY",
                                           "KVT_STAT_LOW_PWR",     "KVT_STAT_UNKNOWN"};
  return value >= 0 && value <= KVT_STAT_UNKNOWN ? kNames[value] : kNames[KVT_STAT_UNKNOWN];
}

// ---- 4. METRONICS ----

err_code_t pi_metronics_open(sys_info_t* sip) {
  if (!is_kind(sip, POS_METRONICS)) return ERR_INVALID_PARAM;
  err_code_t err = open_port(sip);
  if (err != NO_ERROR) {
    msg_callback("sio_open() failed: %d\n", err);
  } else {
    err = sio_init(port_of(sip), nullptr, 0);
    if (err != NO_ERROR) msg_callback("sio_init() failed: %d\n", err);
  }
  if (err != NO_ERROR) {
    msg_callback("pi_metronics_open() failed\n");
    err = ERR_POS_INSTR_COMM;
  } else {
    // Errors from these three settings are returned as they are, unlike those from opening, which
    // were replaced above. Each setting is tried only if the one before it succeeded.
    err = sio_set_baud(port_of(sip), 115200);
    if (err == NO_ERROR) err = sio_set_parity(port_of(sip), 0);
    if (err == NO_ERROR) err = sio_set_databits(port_of(sip), 8);
  }
  if (err != NO_ERROR) close_port(sip);
  return err;
}

err_code_t pi_metronics_close(sys_info_t* sip) {
  if (!is_kind(sip, POS_METRONICS)) return ERR_INVALID_PARAM;
  close_port(sip);
  return NO_ERROR;
}

// Sends one request and reads one line. mm may be null, in which case the exchange and the parsing
// still take place and only the result is dropped.
err_code_t metronics_read_pos(sys_info_t* sip, double* mm) {
  static constexpr const char* kWho = "metronics_read_pos";
  // Set before any check, so every failure, even a wrong instrument kind, leaves HUGE_VAL instead
  // of an old position.
  if (mm != nullptr) *mm = HUGE_VAL;
  if (!is_kind(sip, POS_METRONICS)) return ERR_INVALID_PARAM;
  if (!send_text(sip, "KEY 1\n")) {
    msg_callback("%s: sio_send_data failed\n", kWho);
    return ERR_POS_INSTR_COMM;
  }
  char buf[PI_READOUT_LINE_MAX + 1];
  const line_read_t got = read_line(sip, buf, PI_READOUT_LINE_MAX, true);
  if (got == line_read_t::failed) {
    msg_callback("%s: sio_read_data failed\n", kWho);
    return ERR_POS_INSTR_COMM;
  }
  // The readout's line end may come as CR LF, and a line may carry more: what follows the
  // reading is not the next one's. Whether the drain emptied the input does not change this
  // reading.
  drain(sip);
  if (got == line_read_t::too_long) {
    msg_callback("%s: received more than %d chars\n", kWho, static_cast<int>(PI_READOUT_LINE_MAX));
    return ERR_POS_INSTR_COMM;
  }
  // Parsing into a local keeps the HUGE_VAL in *mm when the line is refused.
  double value = 0;
  const err_code_t err = pi_metronics_parse_line(buf, &value);
  if (err == NO_ERROR && mm != nullptr) *mm = value;
  return err;
}

// Takes one full reading and discards it, so initialisation succeeds only if the readout answers
// with a line that parses.
err_code_t pi_metronics_init(sys_info_t* sip) {
  if (!is_kind(sip, POS_METRONICS)) return ERR_INVALID_PARAM;
  double discarded = 0;
  return metronics_read_pos(sip, &discarded);
}

err_code_t pi_metronics_pos(sys_info_t* sip, double* mm) {
  if (!is_kind(sip, POS_METRONICS)) return ERR_INVALID_PARAM;
  return metronics_read_pos(sip, mm);
}

// ---- 5. Heidenhain ----

err_code_t pi_heid_open(sys_info_t* sip) {
  if (!is_kind(sip, POS_HEID)) return ERR_INVALID_PARAM;
  err_code_t err = open_port(sip);
  if (err == NO_ERROR) err = sio_init_xonxoff(port_of(sip), nullptr);
  if (err != NO_ERROR) {
    msg_callback("pi_heid_open() failed\n");
    err = ERR_POS_INSTR_COMM;
  } else {
    // The line settings differ from the METRONICS ones, so the two open functions cannot share
    // this part. The first setting refused stops the rest and closes the port below.
    err = sio_set_baud(port_of(sip), 2400);
    if (err == NO_ERROR) err = sio_set_parity(port_of(sip), 2);
    if (err == NO_ERROR) err = sio_set_databits(port_of(sip), 7);
  }
  if (err != NO_ERROR) close_port(sip);
  return err;
}

err_code_t pi_heid_close(sys_info_t* sip) {
  if (!is_kind(sip, POS_HEID)) return ERR_INVALID_PARAM;
  close_port(sip);
  return NO_ERROR;
}

// As with METRONICS, value may be null and is HUGE_VAL after any failure. Here the request is a
// single control byte without a line end.
err_code_t heid_read_val(sys_info_t* sip, double* value) {
  if (value != nullptr) *value = HUGE_VAL;
  if (!is_kind(sip, POS_HEID)) return ERR_INVALID_PARAM;
  if (!send_text(sip, "\x02")) {
    msg_callback("heid_read_val() sio_send_data() failed");
    return ERR_POS_INSTR_COMM;
  }
  char buf[PI_READOUT_LINE_MAX + 1];
  const line_read_t got = read_line(sip, buf, PI_READOUT_LINE_MAX, true);
  if (got == line_read_t::failed) {
    msg_callback("heid_read_val() sio_read_data() failed");
    return ERR_POS_INSTR_COMM;
  }
  // A readout that keeps sending is no readout to trust: a failed drain fails the reading.
  const bool drained = drain(sip);
  if (got == line_read_t::too_long || !drained) return ERR_POS_INSTR_COMM;
  if (value != nullptr) *value = pi_heid_parse_line(buf);
  return NO_ERROR;
}

// A failed reading is reported through *status, as 1, while the function itself returns NO_ERROR.
// An error code comes back only for bad parameters, so callers must look at both.
err_code_t pi_heid_init(sys_info_t* sip, std::int32_t* status) {
  if (!is_kind(sip, POS_HEID) || status == nullptr) return ERR_INVALID_PARAM;
  double discarded = 0;
  *status = heid_read_val(sip, &discarded) == NO_ERROR ? 0 : 1;
  return NO_ERROR;
}

// Same convention as pi_heid_init: after NO_ERROR with *status 1, *value is HUGE_VAL and not a
// position.
err_code_t pi_heid_pos(sys_info_t* sip, double* value, std::int32_t* status) {
  if (!is_kind(sip, POS_HEID) || status == nullptr) return ERR_INVALID_PARAM;
  *status = heid_read_val(sip, value) == NO_ERROR ? 0 : 1;
  return NO_ERROR;
}

// ---- 6. the dispatcher's rows ----

err_code_t pi_kvt_reader_open(sys_info_t* sip, std::uint8_t) { return pi_kvt_open(sip); }
err_code_t pi_kvt_reader_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  return pi_kvt_init(sip, status);
}
// The rows share one signature, so arguments a reader has no use for are left unnamed. This one
// fills the count member of the reading, where the other two fill mm; value must not be null.
err_code_t pi_kvt_reader_read(sys_info_t* sip, double, pi_reading_t* value, std::int32_t* status) {
  return pi_kvt_pos(sip, &value->count, status);
}

err_code_t pi_heid_reader_open(sys_info_t* sip, std::uint8_t) { return pi_heid_open(sip); }
err_code_t pi_heid_reader_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  return pi_heid_init(sip, status);
}
err_code_t pi_heid_reader_read(sys_info_t* sip, double, pi_reading_t* value, std::int32_t* status) {
  return pi_heid_pos(sip, &value->mm, status);
}

err_code_t pi_metronics_reader_open(sys_info_t* sip, std::uint8_t) {
  return pi_metronics_open(sip);
}
// The METRONICS functions have no status of their own, so 0 is stored and a failure shows only in
// the return code. status is written before any check and must not be null.
err_code_t pi_metronics_reader_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  *status = 0;
  return pi_metronics_init(sip);
}
// On failure value->mm is HUGE_VAL if sip is a METRONICS instrument; with another kind the call is
// refused before mm is touched.
err_code_t pi_metronics_reader_read(sys_info_t* sip, double, pi_reading_t* value,
                                    std::int32_t* status) {
  *status = 0;
  return pi_metronics_pos(sip, &value->mm);
}
