/*
 * Opens, configures and moves data over serial ports through the platform's comm calls.
 * Configuration reads the port's control block, edits it and writes it back: sio_init fills it
 * from a parsed settings text, and the single-setting functions go through change_state. sio_open
 * comes first; its handle is passed by value to the other calls until sio_close resets it. The
 * time-outs live in the port, so those written by sio_init bound later reads and also size the
 * wait after a send.
 */
#include "core/serial_port.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// Only a settings text is held to this list; sio_set_baud passes its rate straight to the port.
constexpr std::uint32_t k_bauds[] = {150,  300,   600,   1200,  2400,  4800,
                                     9600, 19200, 38400, 57600, 115200};

// Longest sio_clear_buffer keeps draining a peer that does not stop sending.
constexpr auto CLEAR_LIMIT = std::chrono::milliseconds(1000);
// Shortest bound of the wait for the output queue to empty after a write.
constexpr std::uint32_t DRAIN_MIN_MS = 1000;

bool is_closed(sio_port_t port) { return port == SIO_CLOSED; }

// A leading decimal integer after blanks, as the settings fields are read; false when there
// are no digits or the value does not fit.
bool read_int(std::string_view field, long* value) {
  // The field may run on to the end of the settings text, because from_chars stops at the first
  // character that does not fit: "9600,8,0,1" gives 9600. An empty field, as in "9600,,0,1",
  // begins at the comma and fails.
  std::size_t i = field.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  const char* first = field.data() + i;
  // from_chars takes a minus sign but no plus, so a plus is stepped over here.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, field.data() + field.size(), *value);
  return ec == std::errc() && end != first;
}

// A leading floating-point number after blanks; 0 when there is none.
float read_float(std::string_view field) {
  // Returning 0 for failure works because 0 is not an accepted number of stop bits.
  std::size_t i = field.find_first_not_of(" \t");
  if (i == std::string_view::npos) return 0.0f;
  const char* first = field.data() + i;
  if (*first == '+') ++first;
  double value = 0.0;
  auto [end, ec] = std::from_chars(first, field.data() + field.size(), value);
  if (ec != std::errc() || end == first) return 0.0f;
  return static_cast<float>(value);
}

// The rest of the text after the next comma, or false when there is no comma.
bool next_field(std::string_view* text) {
  // The view shrinks in place, "9600,8,0,1" becoming "8,0,1", so fields can only be taken in
  // order. Without a comma it stays unchanged.
  std::size_t comma = text->find(',');
  if (comma == std::string_view::npos) return false;
  text->remove_prefix(comma + 1);
  return true;
}

// These defaults are what sio_init applies when settings is null or an fopen mode.
struct line_settings {
  std::uint32_t baud = 9600;
  std::uint8_t bits = 8;
  std::uint8_t parity = PLAT_NOPARITY;
  std::uint8_t stop = PLAT_ONESTOPBIT;
};

// Parses "baud,bits,parity,stop". quiet is set for the one failure that is not announced:
// a parity field that does not start with a digit.
err_code_t parse_settings(std::string_view text, line_settings* out, bool* quiet) {
  long baud = 0;
  bool listed = false;
  if (read_int(text, &baud)) {
    for (std::uint32_t b : k_bauds) listed = listed || static_cast<long>(b) == baud;
  }
  // Both an unreadable number and a rate outside k_bauds, such as 9601, end here.
  if (!listed) return ERR_INVALID_PARAM;
  out->baud = static_cast<std::uint32_t>(baud);

  long bits = 0;
  if (!next_field(&text)) return ERR_INVALID_PARAM;
  if (!read_int(text, &bits) || bits < 5 || bits > 8) return ERR_INVALID_PARAM;
  out->bits = static_cast<std::uint8_t>(bits);

  if (!next_field(&text)) return ERR_INVALID_PARAM;
  // Only the first character counts, and blanks are not skipped as they are in the numeric fields:
  // " 0" takes this quiet path, while "3" is a digit and fails below with an error that sio_init
  // announces.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    *quiet = true;
    return ERR_PARAM_OUT_OF_RANGE;
  }
  int parity = text[0] - '0';
  if (parity > 2) return ERR_INVALID_PARAM;
  out->parity = static_cast<std::uint8_t>(parity);

  if (!next_field(&text)) return ERR_INVALID_PARAM;
  float stop = read_float(text);
  // 1, 1.5 and 2 are exact in binary, so comparing with == works. The port wants a PLAT_ code
  // rather than the count itself. A missing number arrives as 0 and falls to the last branch.
  if (stop == 1.0f) {
    out->stop = PLAT_ONESTOPBIT;
  } else if (stop == 1.5f) {
    out->stop = PLAT_ONE5STOPBITS;
  } else if (stop == 2.0f) {
    out->stop = PLAT_TWOSTOPBITS;
  } else {
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return NO_ERROR;
}

void set_flow_characters(sio_state_t* s) {
  s->XonChar = SIO_XON_CHAR;
  s->XoffChar = SIO_XOFF_CHAR;
  s->XonLim = SIO_XON_LIMIT;
  s->XoffLim = SIO_XOFF_LIMIT;
}

// Reads the control block, lets change() edit it and writes it back: the port is written only
// after it was read.
template <typename F>
err_code_t change_state(sio_port_t port, F change) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  sio_state_t s{};
  // The block states its own size, so this is set before the read. The read fills the fields that
  // change() does not touch, and they go back as they were.
  s.DCBlength = sizeof s;
  if (!plat_comm_get_state(port, &s)) return ERR_CANT_GET_SERIAL;
  change(&s);
  if (!plat_comm_set_state(port, &s)) return ERR_CANT_SET_SERIAL;
  return NO_ERROR;
}

// Turns both directions together. The CTS and RTS settings chosen by sio_init are not altered, and
// the characters and limits are written even when switching off.
err_code_t set_xonxoff(sio_port_t port, bool on) {
  return change_state(port, [on](sio_state_t* s) {
    s->fOutX = on;
    s->fInX = on;
    set_flow_characters(s);
  });
}

}  // namespace

err_code_t sio_open(const char* name, sio_port_t* port) {
  if (port == nullptr) return ERR_CANT_OPEN_SERIAL;
  *port = plat_comm_open(name);
  if (*port == SIO_CLOSED) return ERR_CANT_OPEN_SERIAL;
  if (!plat_comm_set_mask(*port, PLAT_EV_RXCHAR) ||
      !plat_comm_setup(*port, SIO_QUEUE_SIZE, SIO_QUEUE_SIZE)) {
    return ERR_CANT_SET_SERIAL;
  }
  return NO_ERROR;
}

err_code_t sio_close(sio_port_t* port) {
  if (port == nullptr || is_closed(*port)) return ERR_SERIAL_NOT_OPEN;
  // Mask, DTR and purge are best effort: the close below is what decides.
  plat_comm_set_mask(*port, 0);
  plat_comm_escape(*port, PLAT_CLRDTR);
  plat_comm_purge(
      *port, PLAT_PURGE_TXABORT | PLAT_PURGE_RXABORT | PLAT_PURGE_TXCLEAR | PLAT_PURGE_RXCLEAR);
  // A failed close leaves the handle in *port, so the caller still holds it and can try again.
  if (!plat_comm_close(*port)) return ERR_CANT_CLOSE_SERIAL;
  *port = SIO_CLOSED;
  return NO_ERROR;
}

err_code_t sio_init(sio_port_t port, const char* settings, int xonxoff) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  err_code_t err = NO_ERROR;
  sio_state_t s{};
  s.DCBlength = sizeof s;
  if (!plat_comm_get_state(port, &s)) {
    err = ERR_CANT_GET_SERIAL;
  } else {
    line_settings line;
    // Modes match as whole strings only: "r" selects the defaults, while "rb" goes to the parser
    // and fails there as a baud rate.
    static constexpr std::string_view modes[] = {"r", "r+", "w", "w+", "a", "a+"};
    bool mode_text = false;
    if (settings != nullptr) {
      for (std::string_view m : modes) mode_text = mode_text || m == settings;
    }
    if (mode_text) msg_callback("Com Settings Parameter: %s is ignored.\n", settings);
    if (settings != nullptr && !mode_text) {
      bool quiet = false;
      err = parse_settings(settings, &line, &quiet);
      // Leaves before the message at the end; nothing has been written to the port yet.
      if (quiet) return err;
    }
    if (err == NO_ERROR) {
      s.BaudRate = line.baud;
      s.ByteSize = line.bits;
      s.Parity = line.parity;
      s.fParity = line.parity != PLAT_NOPARITY;
      s.StopBits = line.stop;
      s.fOutX = s.fInX = xonxoff != 0;
      set_flow_characters(&s);
      s.fDtrControl = PLAT_DTR_CONTROL_ENABLE;
      s.fRtsControl = PLAT_RTS_CONTROL_HANDSHAKE;
      // CTS flow control and abort-on-error are the alternative to XON/XOFF: both are on when
      // xonxoff is 0 and off otherwise. The RTS handshake above is set in either case.
      s.fOutxCtsFlow = s.fAbortOnError = xonxoff == 0;
      s.fBinary = 1;
      // Both multipliers are 0, so the total limits do not grow with the byte count: 2000 ms for a
      // read, 1000 ms for a write. A read can end sooner, when more than 100 ms pass between two
      // bytes.
      plat_comm_timeouts_t t{SIO_READ_INTERVAL_MS, 0, SIO_READ_TOTAL_MS, 0, SIO_WRITE_TOTAL_MS};
      plat_comm_set_timeouts(port, &t);
      if (!plat_comm_set_state(port, &s)) err = ERR_CANT_SET_SERIAL;
      plat_comm_escape(port, PLAT_SETDTR);
    }
  }
  // Failures to read or write the control block arrive here as well, not just a bad settings text.
  if (err != NO_ERROR) {
    msg_callback("Com Settings Parameter: %s is Invalid.\n",
                 settings != nullptr ? settings : "(null)");
  }
  return err;
}

err_code_t sio_init_xonxoff(sio_port_t port, const char* settings) {
  return sio_init(port, settings, 1);
}

err_code_t sio_set_baud(sio_port_t port, std::uint32_t baud) {
  return change_state(port, [baud](sio_state_t* s) { s->BaudRate = baud; });
}

err_code_t sio_set_parity(sio_port_t port, int parity) {
  return change_state(port, [parity](sio_state_t* s) {
    s->Parity = static_cast<std::uint8_t>(parity);
    // Tied to the value, so parity 0 also turns parity checking off.
    s->fParity = parity != 0;
  });
}

err_code_t sio_set_databits(sio_port_t port, int bits) {
  return change_state(port,
                      [bits](sio_state_t* s) { s->ByteSize = static_cast<std::uint8_t>(bits); });
}

err_code_t sio_xonxoff_on(sio_port_t port) { return set_xonxoff(port, true); }

err_code_t sio_xonxoff_off(sio_port_t port) { return set_xonxoff(port, false); }

err_code_t sio_get_state(sio_port_t port, sio_state_t* state) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  if (state == nullptr) return ERR_CANT_GET_SERIAL;
  state->DCBlength = sizeof *state;
  return plat_comm_get_state(port, state) ? NO_ERROR : ERR_CANT_GET_SERIAL;
}

err_code_t sio_set_state(sio_port_t port, const sio_state_t* state) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  return plat_comm_set_state(port, state) ? NO_ERROR : ERR_CANT_SET_SERIAL;
}

err_code_t sio_get_timeout(sio_port_t port, int* seconds) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  plat_comm_timeouts_t t{};
  bool ok = plat_comm_get_timeouts(port, &t);
  // Rounds down to whole seconds, 2500 ms giving 2. A failed query stores 0 and returns the error;
  // seconds may be null.
  if (seconds != nullptr) *seconds = ok ? static_cast<int>(t.ReadTotalTimeoutConstant / 1000) : 0;
  return ok ? NO_ERROR : ERR_CANT_GET_SERIAL;
}

err_code_t sio_set_timeout(sio_port_t port, int seconds) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  // The constant is a 32-bit count of milliseconds; a negative or larger time is no setting.
  if (seconds < 0 || seconds > static_cast<int>(PLAT_MAXDWORD / 1000)) return ERR_CANT_SET_SERIAL;
  plat_comm_timeouts_t t{};
  // Reading the whole set first keeps the other time-outs as they are. The largest accepted time,
  // 4294967 s, makes 4294967000 ms, which still fits 32 bits.
  if (!plat_comm_get_timeouts(port, &t)) return ERR_CANT_SET_SERIAL;
  t.ReadTotalTimeoutConstant = static_cast<std::uint32_t>(seconds) * 1000;
  return plat_comm_set_timeouts(port, &t) ? NO_ERROR : ERR_CANT_SET_SERIAL;
}

int sio_send_data(sio_port_t port, const void* data, std::uint32_t count, std::uint32_t* written) {
  std::uint32_t sent = 0;
  bool ok = plat_comm_write(port, data, count, &sent);
  if (written != nullptr) *written = sent;
  // *written is already filled here, so the caller can see how far a short write got.
  if (!ok || sent != count) return 1;

  // Wait until the bytes have left, bounded by the write time-out (at least DRAIN_MIN_MS) plus
  // the time the line needs for them, so a peer that holds the line with XOFF or CTS cannot
  // hang the caller. Bytes still queued at the bound were not sent: a failure.
  plat_comm_timeouts_t t{};
  sio_state_t s{};
  std::uint64_t bound_ms = DRAIN_MIN_MS;
  if (plat_comm_get_timeouts(port, &t)) {
    bound_ms =
        std::max<std::uint64_t>(bound_ms, std::uint64_t{t.WriteTotalTimeoutMultiplier} * count +
                                              t.WriteTotalTimeoutConstant);
  }
  if (plat_comm_get_state(port, &s) && s.BaudRate > 0) {
    // Counts ten bits on the line per byte: 960 bytes at 9600 baud add 1000 ms, which with the
    // write time-outs of sio_init makes a bound of 2000 ms. The 64-bit product keeps a large count
    // from overflowing.
    bound_ms += std::uint64_t{count} * 10 * 1000 / s.BaudRate;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    std::uint32_t errors = 0;
    plat_comm_status_t status{};
    if (!plat_comm_clear_error(port, &errors, &status) || errors != 0 || status.cbOutQue == 0) {
      return 0;
    }
    // Tested after the queue, so bytes that left during the last sleep still count as sent.
    if (std::chrono::steady_clock::now() >= deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int sio_read_data(sio_port_t port, void* buffer, std::uint32_t count, std::uint32_t* got) {
  std::uint32_t errors = 0;
  plat_comm_status_t status{};
  plat_comm_clear_error(port, &errors, &status);  // drops error flags left from before
  std::uint32_t n = 0;
  bool ok = plat_comm_read(port, buffer, count, &n);
  if (got != nullptr) *got = n;
  bool cleared = plat_comm_clear_error(port, &errors, &status);
  // Success needs a completed read, the full count and a successful status call afterwards. When
  // fewer bytes come the result is 1, and *got still tells how many are in the buffer.
  return ok && n == count && cleared ? 0 : 1;
}

int sio_bytes_waiting(sio_port_t port, int* count) {
  std::uint32_t errors = 0;
  plat_comm_status_t status{};
  bool ok = plat_comm_clear_error(port, &errors, &status);
  // A failed query stores 0. A null count gives 1 even when the query worked, since there is
  // nowhere to put the answer.
  if (count != nullptr) *count = ok ? static_cast<int>(status.cbInQue) : 0;
  return ok && count != nullptr ? 0 : 1;
}

int sio_clear_buffer(sio_port_t port) {
  if (is_closed(port)) return ERR_SERIAL_NOT_OPEN;
  plat_comm_timeouts_t t{};
  bool have_timeouts = plat_comm_get_timeouts(port, &t);
  std::uint32_t saved = t.ReadTotalTimeoutConstant;
  // With a 100 ms constant each read in the loop notices silence quickly. The old constant is kept
  // in saved and put back after the loop; if the time-outs could not be read, they are left alone.
  if (have_timeouts) {
    t.ReadTotalTimeoutConstant = 100;
    plat_comm_set_timeouts(port, &t);
  }
  auto deadline = std::chrono::steady_clock::now() + CLEAR_LIMIT;
  bool purged;
  std::uint32_t got;
  // Each round purges the queues, then tries to read one byte, which is thrown away. A byte that
  // arrives means the peer is still sending, so another round follows; silence, a failed purge or
  // CLEAR_LIMIT ends the loop.
  do {
    got = 0;
    purged = plat_comm_purge(
        port, PLAT_PURGE_TXABORT | PLAT_PURGE_RXABORT | PLAT_PURGE_TXCLEAR | PLAT_PURGE_RXCLEAR);
    if (purged) {
      unsigned char byte;
      sio_read_data(port, &byte, 1, &got);
    }
  } while (purged && got > 0 && std::chrono::steady_clock::now() < deadline);
  if (have_timeouts) {
    t.ReadTotalTimeoutConstant = saved;
    plat_comm_set_timeouts(port, &t);
  }
  // The last round decides: a byte received in it means the peer had not gone quiet by the
  // deadline.
  return purged && got == 0 ? 0 : 1;
}
