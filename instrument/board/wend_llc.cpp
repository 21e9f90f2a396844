/*
 * Opens, checks and drives a light-level controller through the serial handle kept in the
 * sys_info_t record. wendInitLLC picks one model's close, open and check routines, runs them in
 * that order, then sends the start level through wend_set_llc. Both models share the text helpers
 * and port set-up but treat replies differently: model 1 reads LF-ended lines and consumes a
 * trailing one, model 2 demands CR LF and clears the buffer afterwards. A handle of SIO_CLOSED
 * makes send, read and check refuse to run. A successful send must be followed by the matching
 * read, or its answer is left waiting for the next one.
 */
#include "instrument/board/wend_llc.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/serial_port.h"
#include "instrument/board/tarn_int.h"
#include "platform/plat_error.h"

namespace {

// Set by wend_llc1_check, not on opening, so a model 1 read made before a check runs with whatever
// time-out the port already has. A controller silent to both "F" and "H" holds the check for about
// 2 x 20 = 40 s.
constexpr int MODEL1_TIMEOUT_S = 20;
constexpr int MODEL2_TIMEOUT_S = 40;
constexpr int MODEL2_SETTLE_MS = 100;

bool usable(const sys_info_t* si, LLC_INSTR_TYPE model) {
  return si != nullptr && si->llcInstrType == model && si->llcInstrHandle != SIO_CLOSED;
}

// A failed call and a call that delivers no byte both give false, so callers treat a time-out and
// a broken port alike.
bool read_char(sio_port_t port, char* c) {
  std::uint32_t got = 0;
  return sio_read_data(port, c, 1, &got) == 0 && got == 1;
}

// Characters up to (not including) the terminator, at most WEND_LLC_MAX_LINE of them, so a
// controller sending without end cannot keep the read going.
bool read_until(sio_port_t port, char terminator, std::string* line) {
  line->clear();
  char c = 0;
  while (read_char(port, &c)) {
    if (c == terminator) return true;
    // The terminator is tested before the length: 255 characters followed by the terminator pass,
    // while a 256th other character fails.
    if (line->size() >= static_cast<std::size_t>(WEND_LLC_MAX_LINE)) return false;
    line->push_back(c);
  }
  return false;
}

// A model 1 line: up to LF, a CR before it dropped.
bool read_line_lf(sio_port_t port, std::string* line) {
  if (!read_until(port, '\n', line)) return false;
  // The CR has already counted towards the limit, so a CR LF line can carry at most 254 characters
  // of text here.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// A model 2 line: up to CR, which must be followed by LF.
bool read_line_crlf(sio_port_t port, std::string* line) {
  char c = 0;
  return read_until(port, '\r', line) && read_char(port, &c) && c == '\n';
}

// The decimal number after the first ':' (blanks before it skipped).
bool value_after_colon(std::string_view reply, int* value) {
  const auto colon = reply.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = reply.substr(colon + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  int v = 0;
  // from_chars does not skip blanks itself, hence the loop above. "Pos: 3" gives 3; a minus sign
  // is taken, text after the digits is ignored, and a number too large for int fails. On failure
  // *value keeps what the caller put there.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc{} || end == rest.data()) return false;
  if (value != nullptr) *value = v;
  return true;
}

err_code_t send_text(sys_info_t* si, const char* text, const char* lineEnd) {
  std::string out = text;
  // The first letter decides: for model 1 "S500" leaves as "S500\n", while "F" leaves as a single
  // byte.
  if (out.starts_with('S')) out += lineEnd;
  std::uint32_t written = 0;
  if (sio_send_data(si->llcInstrHandle, out.data(), static_cast<std::uint32_t>(out.size()),
                    &written) != 0) {
    return ERR_LLC_INSTR_COMM;
  }
  return NO_ERROR;
}

// Closing a port that is already closed succeeds, so callers may close without looking at the
// handle first.
err_code_t close_port(sys_info_t* si, LLC_INSTR_TYPE model) {
  if (si == nullptr || si->llcInstrType != model) return ERR_INVALID_PARAM;
  if (si->llcInstrHandle != SIO_CLOSED) (void)sio_close(&si->llcInstrHandle);
  // Marked closed whatever sio_close answered, so no later call uses the old handle.
  si->llcInstrHandle = SIO_CLOSED;
  return NO_ERROR;
}

// Port open at 9600 baud without flow control. Model 1 reports a failed baud or flow-control
// step on stderr with the system's text; model 2 takes a 40 s read time-out.
err_code_t open_port(sys_info_t* si, LLC_INSTR_TYPE model) {
  if (si == nullptr || si->llcInstrType != model) return ERR_INVALID_PARAM;
  if (si->llcInstrPort == nullptr) return ERR_LLC_INSTR_COMM;
  if (sio_open(si->llcInstrPort, &si->llcInstrHandle) != NO_ERROR) {
    si->llcInstrHandle = SIO_CLOSED;
    return ERR_LLC_INSTR_COMM;
  }
  bool ok = sio_init_xonxoff(si->llcInstrHandle, nullptr) == NO_ERROR;
  if (ok) {
    ok = sio_set_baud(si->llcInstrHandle, 9600) == NO_ERROR &&
         sio_xonxoff_off(si->llcInstrHandle) == NO_ERROR;
    // The system's error text is fetched before the close below, which could replace the last
    // error. A failure of sio_init_xonxoff skips this report.
    if (!ok && model == LLC_INSTR_LQ240KS) {
      char text[512];
      u_system_error_text(plat_last_error(), text);
      std::fprintf(stderr, "serial setup failed: %s\n", text);
    }
  }
  if (ok && model == LLC_INSTR_LQ240KS_B) {
    ok = sio_set_timeout(si->llcInstrHandle, MODEL2_TIMEOUT_S) == NO_ERROR;
  }
  if (ok) return NO_ERROR;
  (void)sio_close(&si->llcInstrHandle);
  si->llcInstrHandle = SIO_CLOSED;
  return ERR_LLC_INSTR_COMM;
}

}  // namespace

// ---- Model 1 -------------------------------------------------------------------------------

err_code_t wend_llc1_open(sys_info_t* si) { return open_port(si, LLC_INSTR_LQ240KS); }
err_code_t wend_llc1_close(sys_info_t* si) { return close_port(si, LLC_INSTR_LQ240KS); }

err_code_t wend_llc1_send(sys_info_t* si, const char* text) {
  if (!usable(si, LLC_INSTR_LQ240KS) || text == nullptr) return ERR_INVALID_PARAM;
  return send_text(si, text, "\n");
}

// Expects the echo, a reply line unless the command is "D", and a trailing line. The number is
// stored before the trailing line is read, so a failure at that last step can return an error with
// *value already changed.
err_code_t wend_llc1_read(sys_info_t* si, const char* command, int* value) {
  if (!usable(si, LLC_INSTR_LQ240KS) || command == nullptr) return ERR_INVALID_PARAM;
  const sio_port_t port = si->llcInstrHandle;
  std::string line;
  if (!read_line_lf(port, &line)) return ERR_LLC_INSTR_COMM;
  // The whole echo must match: for "S77" an echo of "S7" fails.
  if (line != command) {
    (void)read_line_lf(port, &line);
    return ERR_LLC_INSTR_COMM;
  }
  bool valid = true;
  // "H" takes this branch too, so model 1 must answer it with a number after a colon, unlike model
  // 2.
  if (std::strcmp(command, "D") != 0) {
    if (!read_line_lf(port, &line)) return ERR_LLC_INSTR_COMM;
    valid = value_after_colon(line, value);
  }
  // The trailing line is read also after a reply without a value, so the next command reads
  // its own echo.
  if (!read_line_lf(port, &line)) return ERR_LLC_INSTR_COMM;
  return valid ? NO_ERROR : ERR_LLC_INSTR_COMM;
}

// One good answer is enough: "H" is tried when "F" fails to go out or is answered badly. On
// failure the port stays open and the caller has to close it.
err_code_t wend_llc1_check(sys_info_t* si) {
  if (!usable(si, LLC_INSTR_LQ240KS)) return ERR_INVALID_PARAM;
  err_code_t err = sio_set_timeout(si->llcInstrHandle, MODEL1_TIMEOUT_S);
  if (err != NO_ERROR) return err;
  err = wend_llc1_send(si, "F");
  if (err == NO_ERROR) err = wend_llc1_read(si, "F", nullptr);
  if (err == NO_ERROR) return NO_ERROR;
  err = wend_llc1_send(si, "H");
  if (err == NO_ERROR) err = wend_llc1_read(si, "H", nullptr);
  return err;
}

// ---- Model 2 -------------------------------------------------------------------------------

err_code_t wend_llc2_open(sys_info_t* si) { return open_port(si, LLC_INSTR_LQ240KS_B); }
err_code_t wend_llc2_close(sys_info_t* si) { return close_port(si, LLC_INSTR_LQ240KS_B); }

err_code_t wend_llc2_send(sys_info_t* si, const char* text) {
  if (!usable(si, LLC_INSTR_LQ240KS_B) || text == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = send_text(si, text, "\r");
  if (err == NO_ERROR) u_sleep(MODEL2_SETTLE_MS);
  return err;
}

namespace {

// Echo, optional empty line and reply; the reply checked against the command.
err_code_t llc2_reply(sio_port_t port, const char* command, int* value) {
  std::string echo;
  if (!read_line_crlf(port, &echo)) return ERR_LLC_INSTR_COMM;
  char c = 0;
  if (!read_char(port, &c)) return ERR_LLC_INSTR_COMM;
  std::string reply;
  // The byte after the echo tells the cases apart: CR must begin an empty line and is dropped with
  // its LF, a lone LF is dropped, and anything else is the reply's first character and must be
  // kept.
  if (c == '\r') {
    if (!read_char(port, &c) || c != '\n') return ERR_LLC_INSTR_COMM;
  } else if (c != '\n') {
    reply.push_back(c);
  }
  // Just the first letter of the echo is compared, where model 1 compares the full text.
  if (echo.empty() || echo[0] != command[0]) return ERR_LLC_INSTR_COMM;
  std::string rest;
  if (!read_line_crlf(port, &rest)) return ERR_LLC_INSTR_COMM;
  reply += rest;
  // The kept first character and a full rest can make 1 + 255 = 256, which read_line_crlf alone
  // would let through.
  if (reply.size() > static_cast<std::size_t>(WEND_LLC_MAX_LINE)) return ERR_LLC_INSTR_COMM;
  // "H" is judged by its wording and leaves *value alone: "Done" must match exactly, so "Done!"
  // fails, while "Pos:" may be followed by anything. "F" and "S" need a number.
  switch (command[0]) {
    case 'H':
      return reply == "Done" || reply.starts_with("Pos:") ? NO_ERROR : ERR_LLC_INSTR_COMM;
    case 'F':
    case 'S':
      return value_after_colon(reply, value) ? NO_ERROR : ERR_LLC_INSTR_COMM;
    default:
      return ERR_LLC_INSTR_COMM;
  }
}

}  // namespace

err_code_t wend_llc2_read(sys_info_t* si, const char* command, int* value) {
  if (!usable(si, LLC_INSTR_LQ240KS_B) || command == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = llc2_reply(si->llcInstrHandle, command, value);
  // Whatever the reply was, what follows it is dropped so the next command starts clean.
  u_sleep(MODEL2_SETTLE_MS);
  // A failed clear overrides a good reply, and *value may already have been set by then.
  if (sio_clear_buffer(si->llcInstrHandle) != 0) return ERR_LLC_INSTR_COMM;
  return err;
}

err_code_t wend_llc2_check(sys_info_t* si) {
  if (!usable(si, LLC_INSTR_LQ240KS_B)) return ERR_INVALID_PARAM;
  std::uint32_t written = 0;
  err_code_t err = NO_ERROR;
  // If the CR or the clear fails, both commands are skipped and control goes straight to the close
  // at the end.
  if (sio_send_data(si->llcInstrHandle, "\r", 1, &written) != 0 ||
      sio_clear_buffer(si->llcInstrHandle) != 0) {
    err = ERR_LLC_INSTR_COMM;
  }
  if (err == NO_ERROR) {
    err = wend_llc2_send(si, "F");
    if (err == NO_ERROR) err = wend_llc2_read(si, "F", nullptr);
    if (err != NO_ERROR) {
      err = wend_llc2_send(si, "H");
      if (err == NO_ERROR) err = wend_llc2_read(si, "H", nullptr);
    }
  }
  // Unlike the model 1 check, this one closes the port itself; wendInitLLC's own close afterwards
  // then finds nothing to do.
  if (err != NO_ERROR) (void)wend_llc2_close(si);
  return err;
}

// ---- Both models ---------------------------------------------------------------------------

err_code_t wend_set_llc(sys_info_t* si, int level) {
  if (si == nullptr || !tarn_hw_initialised()) return ERR_INVALID_PARAM;
  char command[16];
  // The longest int, "S-2147483648", takes 12 characters and the ending null, so 16 bytes are
  // enough.
  std::snprintf(command, sizeof command, "S%d", level);
  err_code_t err = NO_ERROR;
  switch (si->llcInstrType) {
    case LLC_INSTR_NONE:
      return NO_ERROR;
    case LLC_INSTR_LQ240KS:
      err = wend_llc1_send(si, command);
      if (err == NO_ERROR) err = wend_llc1_read(si, command, nullptr);
      break;
    case LLC_INSTR_LQ240KS_B:
      err = wend_llc2_send(si, command);
      if (err == NO_ERROR) err = wend_llc2_read(si, command, nullptr);
      break;
    default:
      return ERR_INVALID_LLC_INSTR;
  }
  // Noted after the controller has confirmed the level, so a failed command leaves the board
  // layer's light value as it was.
  if (err == NO_ERROR) tarn_hw_note_llc(level);
  return err;
}

err_code_t wendInitLLC(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  err_code_t (*close)(sys_info_t*) = nullptr;
  err_code_t (*open)(sys_info_t*) = nullptr;
  err_code_t (*check)(sys_info_t*) = nullptr;
  switch (si->llcInstrType) {
    case LLC_INSTR_NONE:
      msg_callback("wendInitLLC: No LLC hardware.  SW LLC Unavailable.\n");
      return NO_ERROR;
    case LLC_INSTR_LQ240KS:
      close = wend_llc1_close, open = wend_llc1_open, check = wend_llc1_check;
      break;
    case LLC_INSTR_LQ240KS_B:
      close = wend_llc2_close, open = wend_llc2_open, check = wend_llc2_check;
      break;
    default:
      return ERR_INVALID_LLC_INSTR;
  }
  // A handle left from an earlier start is closed first, because open_port does not look for one.
  // With none held this succeeds and the open goes ahead.
  err_code_t err = close(si);
  if (err == NO_ERROR) err = open(si);
  if (err == NO_ERROR) {
    err = check(si);
    // A controller that does not answer is not left holding its port.
    if (err != NO_ERROR) (void)close(si);
  }
  if (err != NO_ERROR) return err;
  // A controller that cannot take the start level is left closed: later settings then fail.
  if (wend_set_llc(si, si->llc[0].rangeMin) != NO_ERROR) (void)close(si);
  return NO_ERROR;
}
