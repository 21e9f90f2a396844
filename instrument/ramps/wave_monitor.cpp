// Divisions, in order:
//   1. Helpers (reply bytes, command texts, tables)
//   2. Serial link: open, close, flush, write, the reply reader
//   3. Commands
//   4. Laser switch, calibration read-out and print
//   5. Tuning-ramp limits, verification and request
//   6. The wave-monitor ramp table
//   7. Start-up
#include "instrument/ramps/wave_monitor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/units.h"
#include "instrument/board/light_level.h"
#include "instrument/ramps/ramp_sets.h"

// ---- 1. Helpers ----

const wm_model_values_t wm_model_values[2] = {
    {WM_FLAG_MODEL_30, {80, 4000, 19000, 1250}, 1},
    {WM_FLAG_MODEL_31, {240, 1000, 30000, 1.625}, 2},
};

// Returns the first table entry whose model bit is set, so with both bits present the table order
// decides and MODEL_30 wins. The result points into the static table and must not be freed; it is
// null when neither bit is set.
const wm_model_values_t* wm_model_values_of(std::int32_t modelBits) {
  const auto bits = static_cast<std::uint32_t>(modelBits);
  for (const wm_model_values_t& v : wm_model_values) {
    if ((bits & v.modelBit) != 0) return &v;
  }
  return nullptr;
}

namespace {

// Ten polls a second apart give the laser about ten seconds, plus the time of the serial
// exchanges.
constexpr int kLaserPolls = 10;
constexpr int kLaserPollMs = 1000;
constexpr double kOpdScale = 10000000.0;
// Used in both directions: wm_ramp_request multiplies by it to build a range, and
// wm_set_ramp_range divides by it before sending. The two must stay in step.
constexpr double kRangeScale = 1000000.0;
constexpr double kLimitSlack = 0.001;
constexpr int kStatusBytes = WM_STATUS_WORDS * 4;
// Both lengths belong to the same CC? command; the caller picks one by the monitor's model. The
// extended form is 4 floats, 1 float, 4 16-bit words and 3 floats: 16 + 4 + 8 + 12 = 40. The
// closing ACK is not counted.
constexpr int kCalShortBytes = 4;
constexpr int kCalExtendedBytes = 40;

// A byte vector for one reply, freed on every path.
struct Reply {
  buf_vector_t v;
  Reply() { buf_vec1_init(&v); }
  ~Reply() { buf_vec1_free(&v); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(v.data); }
};

// Multi-byte reply values are little-endian whatever the host is.
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
float le_float(const std::uint8_t* p) { return std::bit_cast<float>(le32(p)); }

// Formats twice: once to measure, once to write. The first pass uses up args, which is why a copy
// is taken for the second. The size + 1 lets the terminator land on the string's own closing null.
// A format error gives an empty text.
QS_PRINTF(1, 2) std::string text_of(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The integer part of x when it is a 32-bit int.
bool int32_part(double x, std::int32_t* out) {
  // The test is on the truncated value, so 2147483647.9 still passes as 2147483647. It is written
  // as a negated "inside" test because a NaN fails both comparisons and is thus refused. On
  // refusal *out is left alone.
  const double t = std::trunc(x);
  if (!(t >= std::numeric_limits<std::int32_t>::min() &&
        t <= std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  *out = static_cast<std::int32_t>(t);
  return true;
}

// A table owns the samples of its sets, so those go first. The count must be the one stored with
// this same table; a larger one would read past its end.
void free_table(rr_ramp_info_t* table, int count) {
  if (table == nullptr) return;
  for (int i = 0; i < count; ++i) u_free_fn(table[i].samples);
  u_free_fn(table);
}

// A slot number is one byte, so the numbers stay distinct for tables of up to 256 sets. A null
// table is accepted.
void number_slots(rr_ramp_info_t* table, int count) {
  for (int i = 0; i < count && table != nullptr; ++i) table[i].slot = static_cast<std::uint8_t>(i);
}

}  // namespace

// ---- 2. Serial link ----

err_code_t wm_comm_open(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  return wm_comm_open_fd(&si->wmHandle, si->wmComm);
}

// Opens and configures the port as a chain in which a step runs only if the ones before it
// succeeded, so err keeps the first failure for the message. The caller gets ERR_WM_COMM whichever
// step failed; the exact cause is in the log only.
err_code_t wm_comm_open_fd(sio_port_t* port, const char* name) {
  if (port == nullptr) return ERR_INVALID_PARAM;
  // A port still open here would be lost with its descriptor.
  if (*port != SIO_CLOSED) sio_close(port);
  err_code_t err = name != nullptr ? sio_open(name, port) : ERR_CANT_OPEN_SERIAL;
  if (err == NO_ERROR) err = sio_init_xonxoff(*port, nullptr);
  if (err == NO_ERROR) err = sio_set_baud(*port, 115200);
  if (err == NO_ERROR) err = sio_set_parity(*port, 0);
  // Replies carry raw binary values in which the XON and XOFF codes 0x11 and 0x13 are ordinary
  // data, so flow control must not act on them.
  if (err == NO_ERROR) err = sio_xonxoff_off(*port);
  if (err == NO_ERROR) return NO_ERROR;
  msg_callback("%s: error initializing device %s: %s\n", "wm_comm_open_fd",
               name != nullptr ? name : "(null)", err_name(err));
  // sio_open leaves nothing open when it cannot open; a port that opened and then refused a
  // setting is closed here.
  if (err != ERR_CANT_OPEN_SERIAL && *port != SIO_CLOSED) sio_close(port);
  return ERR_WM_COMM;
}

err_code_t wm_comm_close(sio_port_t* port) {
  // Closing what is not open counts as success, which lets start-up call this without checking
  // first.
  if (port == nullptr || *port == SIO_CLOSED) return NO_ERROR;
  return sio_close(port);
}

err_code_t wm_flush_inp(sio_port_t port) {
  if (sio_clear_buffer(port) != 0) {
    msg_callback("%s: sio_clear_buffer failed\n", "wm_flush_inp");
    return ERR_WM_COMM;
  }
  return NO_ERROR;
}

// A closed port is accepted silently and nothing is sent; a caller that also reads a reply then
// gets ERR_INVALID_PARAM from the reader. The length limit counts the text without its carriage
// return.
err_code_t wm_comm_write(sio_port_t port, const char* text) {
  if (port == SIO_CLOSED) return NO_ERROR;
  if (text == nullptr) return ERR_INVALID_PARAM;
  const std::string_view command(text);
  if (command.size() > static_cast<std::size_t>(WM_MAX_COMMAND)) {
    msg_callback("%s: command of %zu characters is longer than %d\n", "wm_comm_write",
                 command.size(), WM_MAX_COMMAND);
    return ERR_INVALID_PARAM;
  }
  const auto length = static_cast<std::uint32_t>(command.size());
  std::uint32_t written = 0;
  if (sio_send_data(port, command.data(), length, &written) != 0) {
    msg_callback("%s: sio_send_data failed, sendPacket = \"%s\", nbytes = %d\n", "wm_comm_write",
                 text, static_cast<int>(length));
    return ERR_WM_COMM;
  }
  // The carriage return ends the command on the line, so callers pass the text without one.
  const char cr = '\r';
  if (sio_send_data(port, &cr, 1, &written) != 0) {
    msg_callback("%s: sio_send_data failed, nbytes = 1\n", "wm_comm_write");
    return ERR_WM_COMM;
  }
  return NO_ERROR;
}

namespace {

// The first byte of a reply, read with its own time-out; the port's time-out is put back
// whatever happens.
err_code_t read_first_byte(sio_port_t port, int timeout_s, std::uint8_t* byte, std::string* why) {
  int saved = 0;
  if (sio_get_timeout(port, &saved) != NO_ERROR) {
    *why = "sio_get_timeout failed";
    return ERR_WM_COMM;
  }
  std::uint32_t got = 0;
  // A time-out below 1 falls back to 10 seconds.
  bool set = sio_set_timeout(port, timeout_s < 1 ? 10 : timeout_s) == NO_ERROR;
  bool read = set && sio_read_data(port, byte, 1, &got) == 0 && got == 1;
  // Runs after a failed read too. A port whose time-out could not be set or put back is reported
  // as such, even when the byte itself arrived.
  bool restored = sio_set_timeout(port, saved) == NO_ERROR;
  if (!set || !restored) {
    *why = "sio_set_timeout failed";
    return ERR_WM_COMM;
  }
  // No reason text is given here, so the log shows just the error name. A read error and a silent
  // line both end up as a time-out.
  return read ? NO_ERROR : ERR_WM_TIMEOUT;
}

// Makes room for `count` bytes; what the vector held is not kept.
err_code_t room_for(buf_vector_t* reply, std::int64_t count) {
  // Lengths are summed in 64 bits and checked here because the vector takes a 32-bit size: a
  // respLen of 2147483647 plus its ACK is one too many and is refused.
  if (count > std::numeric_limits<std::int32_t>::max()) return ERR_INVALID_PARAM;
  return buf_vec1_resize(reply, static_cast<std::int32_t>(count), true);
}

// Reads bytes [from, to) of a reply one at a time into data (1-based numbers in the texts).
bool read_rest(sio_port_t port, std::uint8_t* data, int from, int to, int* failed_at) {
  // These bytes are waited for under the port's own time-out, not the one given for the first
  // byte. At a failure on index 4 the caller is told byte 5.
  for (int i = from; i < to; ++i) {
    std::uint32_t got = 0;
    if (sio_read_data(port, data + i, 1, &got) != 0 || got != 1) {
      *failed_at = i + 1;
      return false;
    }
  }
  return true;
}

err_code_t check_ack(std::uint8_t byte, const char* prefix, std::string* why) {
  if (byte == WM_ACK) return NO_ERROR;
  if (byte == WM_NAK) {
    *why = text_of("%s: received NAK", prefix);
    return ERR_WM_NAK;
  }
  *why = text_of("%s: invalid response 0x%02X, expected ACK or NAK", prefix, byte);
  return ERR_WM_READ;
}

// Takes one reply off the line in the form that type names: a lone ACK, n data bytes, n data bytes
// and an ACK, or a header that tells the length. On success reply->size counts the ACK too, so a
// data reply of 4 bytes has size 5. An unlisted type reads one byte and keeps it unjudged. why
// stays empty where the error name says enough.
err_code_t read_reply(sio_port_t port, buf_vector_t* reply, int n, int size, int type,
                      int timeout_s, std::string* why) {
  if (port == SIO_CLOSED || reply == nullptr) return ERR_INVALID_PARAM;
  // Lengths are checked before anything is taken off the line.
  if (type == WM_RESP_READ && n <= 0) {
    *why = text_of("WM_RESP_READ: invalid respLen = %d", n);
    return ERR_INVALID_PARAM;
  }
  if (type == WM_RESP_READ_ACK && n <= 0) {
    *why = text_of("WM_RESP_READ_ACK: invalid respLen = %d", n);
    return ERR_INVALID_PARAM;
  }
  // Here n and size may be zero: a reply can then be just its header and the ACK, 5 bytes.
  if (type == WM_RESP_SIZE_READ_ACK && (n < 0 || size < 0)) {
    *why = text_of("WM_RESP_SIZE_READ_ACK: invalid respLen = %d", n < 0 ? n : size);
    return ERR_INVALID_PARAM;
  }
  reply->size = 0;
  std::uint8_t first = 0;
  err_code_t err = read_first_byte(port, timeout_s, &first, why);
  if (err != NO_ERROR) return err;

  std::int64_t total = 1;
  switch (type) {
    case WM_RESP_READ:
      total = n;
      break;
    case WM_RESP_READ_ACK:
      total = static_cast<std::int64_t>(n) + 1;
      break;
    case WM_RESP_SIZE_READ_ACK: {
      // The header tells the element count, so the length is known only once it is in.
      std::uint8_t header[4] = {first};
      int at = 0;
      if (!read_rest(port, header, 1, 4, &at)) {
        *why = text_of("WM_RESP_SIZE_READ_ACK: sio_read_data failed reading byte %d of %d", at, 4);
        return ERR_WM_READ;
      }
      // The count is the header's first byte; the 5 is the 4-byte header plus the ACK. With n = 8,
      // size = 4 and a count of 3 the total is 8 + 12 + 5 = 25.
      total = static_cast<std::int64_t>(n) + static_cast<std::int64_t>(size) * header[0] + 5;
      if ((err = room_for(reply, total)) != NO_ERROR) return err;
      auto* data = static_cast<std::uint8_t*>(reply->data);
      // Resizing does not keep contents, which is why the header was gathered in a local array and
      // is copied in now.
      for (int i = 0; i < 4; ++i) data[i] = header[i];
      const int t = static_cast<int>(total);
      if (!read_rest(port, data, 4, t, &at)) {
        *why = text_of("WM_RESP_SIZE_READ_ACK: sio_read_data failed reading byte %d of %d", at, t);
        return ERR_WM_READ;
      }
      if ((err = check_ack(data[t - 1], "WM_RESP_SIZE_READ_ACK", why)) != NO_ERROR) return err;
      reply->size = t;
      return NO_ERROR;
    }
    default:
      break;
  }
  if ((err = room_for(reply, total)) != NO_ERROR) return err;
  auto* data = static_cast<std::uint8_t*>(reply->data);
  data[0] = first;
  const int t = static_cast<int>(total);
  int at = 0;
  if (type == WM_RESP_ACK) {
    // In this form the first byte is the whole reply.
    if ((err = check_ack(first, "WM_RESP_ACK", why)) != NO_ERROR) return err;
  } else if (type == WM_RESP_READ) {
    if (!read_rest(port, data, 1, t, &at)) {
      *why = text_of("WM_RESP_READ: sio_read_data failed reading response byte %d of %d", at, n);
      return ERR_WM_READ;
    }
  } else if (type == WM_RESP_READ_ACK) {
    if (!read_rest(port, data, 1, t, &at)) {
      *why =
          text_of("WM_RESP_READ_ACK: sio_read_data failed reading response char %d of %d", at, t);
      return ERR_WM_READ;
    }
    if ((err = check_ack(data[t - 1], "WM_RESP_READ_ACK", why)) != NO_ERROR) return err;
  }
  reply->size = t;
  return NO_ERROR;
}

}  // namespace

// Wraps read_reply to log a failure as one line: time, error name and, when there is one, the
// reason. The first message has no line end, so both branches below must supply it.
err_code_t wm_comm_read(sio_port_t port, buf_vector_t* reply, int n, int size, int type,
                        int timeout_s) {
  std::string why;
  const err_code_t err = read_reply(port, reply, n, size, type, timeout_s, &why);
  if (err == NO_ERROR) return NO_ERROR;
  char now[U_TIME_TEXT_SIZE];
  u_time_string(now);
  msg_callback("%s %s: %s", now, "wm_comm_read", err_name(err));
  if (!why.empty()) {
    msg_callback(": %s\n", why.c_str());
  } else {
    msg_callback("\n");
  }
  // A reply cut short may already have given the vector a size; zero keeps its partial bytes from
  // being taken for data.
  if (reply != nullptr) reply->size = 0;
  return err;
}

err_code_t wm_comm_write_rd(sio_port_t port, const char* text, buf_vector_t* reply, int n, int size,
                            int type, int timeout_s) {
  err_code_t err = wm_comm_write(port, text);
  // Without a command on the line no reply will come, so reading would only wait for the time-out.
  if (err != NO_ERROR) return err;
  err = wm_comm_read(port, reply, n, size, type, timeout_s);
  // The reader has logged the cause already; this second line adds which command it belonged to.
  if (err != NO_ERROR) {
    char now[U_TIME_TEXT_SIZE];
    u_time_string(now);
    msg_callback("%s %s: error reading response to command \"%s\": %s\n", now, "wm_comm_write_rd",
                 text, err_name(err));
  }
  return err;
}

// ---- 3. Commands ----

namespace {

err_code_t ack_command(sio_port_t port, const std::string& text) {
  Reply r;
  return wm_comm_write_rd(port, text.c_str(), &r.v, 0, 0, WM_RESP_ACK, WM_REPLY_TIMEOUT_S);
}

// n counts the data bytes without the ACK. Success means that all n arrived, so callers index
// below n with no length check of their own.
err_code_t data_command(sio_port_t port, const char* text, int n, Reply* r) {
  return wm_comm_write_rd(port, text, &r->v, n, 0, WM_RESP_READ_ACK, WM_REPLY_TIMEOUT_S);
}

// Holds either form of the calibration reply. The caller starts it at zero, and the short form
// fills in sysGain alone.
struct calibration_t {
  float adcGain[4];
  float sysGain;
  std::uint16_t adcOffset[4];
  float phaseOffset[3];
};

err_code_t read_extended_cal(sio_port_t port, calibration_t* out) {
  Reply r;
  const err_code_t err = data_command(port, "CC?", kCalExtendedBytes, &r);
  if (err != NO_ERROR) return err;
  const std::uint8_t* b = r.bytes();
  // Byte offsets in the reply: ADC gains from 0, system gain at 16, ADC offsets from 20, phase
  // offsets from 28. The last phase offset takes bytes 36 to 39 and so ends the 40.
  for (int i = 0; i < 4; ++i) out->adcGain[i] = le_float(b + 4 * i);
  out->sysGain = le_float(b + 16);
  for (int i = 0; i < 4; ++i) out->adcOffset[i] = le16(b + 20 + 2 * i);
  for (int i = 0; i < 3; ++i) out->phaseOffset[i] = le_float(b + 28 + 4 * i);
  return NO_ERROR;
}

}  // namespace

err_code_t wm_get_laser(sio_port_t port, std::int32_t* out) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  Reply r;
  const err_code_t err = data_command(port, "LO?", 4, &r);
  // The whole word is handed on; callers test WM_FLAG_LASER_ON in it. On an error *out keeps its
  // value.
  if (err == NO_ERROR) *out = static_cast<std::int32_t>(le32(r.bytes()));
  return err;
}

err_code_t wm_set_laser(sio_port_t port, int on) {
  return ack_command(port, text_of("LO=%d", on != 0 ? 1 : 0));
}

err_code_t wm_get_status(sio_port_t port, std::uint32_t out[WM_STATUS_WORDS]) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  Reply r;
  const err_code_t err = data_command(port, "MS?", kStatusBytes, &r);
  if (err != NO_ERROR) return err;
  // The words are passed on as raw bits. Some of them are floats, which wm_read_cal reinterprets.
  for (int i = 0; i < WM_STATUS_WORDS; ++i) out[i] = le32(r.bytes() + 4 * i);
  return NO_ERROR;
}

err_code_t wm_set_opd(sio_port_t port, double opd) {
  std::int32_t value = 0;
  // The OPD goes out as a whole number of 1/10000000 units, cut towards zero: 0.5 is sent as
  // CL=5000000. The limit is therefore near 214.7, and a NaN is refused as well.
  if (!int32_part(opd * kOpdScale, &value)) {
    msg_callback("%s: OPD %g out of range\n", "wm_set_opd", opd);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return ack_command(port, text_of("CL=%d", static_cast<int>(value)));
}

err_code_t wm_set_sys_gain(sio_port_t port, double gain) {
  // %f sends six decimals, so a finer part of the gain is lost.
  return ack_command(port, text_of("SS=%f", gain));
}

err_code_t wm_get_sys_gain(sio_port_t port, float* out) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  Reply r;
  // The short form of CC?, for monitors whose model is not 30; wm_read_cal makes that choice.
  const err_code_t err = data_command(port, "CC?", kCalShortBytes, &r);
  if (err == NO_ERROR) *out = le_float(r.bytes());
  return err;
}

err_code_t wm_set_ramp_range(sio_port_t port, double range, std::int32_t buckets,
                             std::int32_t* out1, std::int32_t* out2) {
  std::int32_t value = 0;
  // Cut to a whole number of millions: a range of 2500000 is sent as 2. The two result words are
  // optional, and both pointers stay untouched on an error.
  if (!int32_part(range / kRangeScale, &value)) {
    msg_callback("%s: range %g out of range\n", "wm_set_ramp_range", range);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  Reply r;
  const std::string text = text_of("RR=%d,%d", static_cast<int>(value), static_cast<int>(buckets));
  const err_code_t err = data_command(port, text.c_str(), 8, &r);
  if (err != NO_ERROR) return err;
  if (out1 != nullptr) *out1 = static_cast<std::int32_t>(le32(r.bytes()));
  if (out2 != nullptr) *out2 = static_cast<std::int32_t>(le32(r.bytes() + 4));
  return NO_ERROR;
}

// ---- 4. Laser switch, calibration ----

err_code_t wm_set_laser_with_wait(sio_port_t port, int on) {
  const bool want = on != 0;
  err_code_t err = wm_set_laser(port, want ? 1 : 0);
  if (err != NO_ERROR) return err;
  for (int poll = 0; poll < kLaserPolls; ++poll) {
    // The wait comes before the first query, so even an immediate switch takes one second to
    // confirm.
    u_wait_sleep(kLaserPollMs);
    std::int32_t word = 0;
    if ((err = wm_get_laser(port, &word)) != NO_ERROR) return err;
    if (((static_cast<std::uint32_t>(word) & WM_FLAG_LASER_ON) != 0) == want) return NO_ERROR;
    // Checked after the laser state, so a switch that has completed is reported as success even if
    // the wait is to be ended now.
    if ((err = u_wait_check()) != NO_ERROR) return err;
  }
  msg_callback("%s: timeout waiting for laser to switch %s\n", "wm_set_laser_with_wait",
               want ? "ON" : "OFF");
  return ERR_WM_LASER_CONTROL_TIMEOUT;
}

// Fills the record from the status words first and the calibration reply second. If a later
// exchange fails, the status fields are already new while the gains and offsets are still the old
// ones. An uncalibrated monitor is not an error: the calibration time becomes 0 and the gains are
// left alone.
err_code_t wm_read_cal(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // The clock is read before the serial exchange, since the calibration date is this time less the
  // reported age: with 1000000 and an age of 3600 it is 996400. Read later, it would drift by the
  // length of the exchange.
  const std::int64_t now = u_time_now(nullptr);
  std::uint32_t st[WM_STATUS_WORDS] = {};
  err_code_t err = wm_get_status(si->wmHandle, st);
  if (err != NO_ERROR) return err;
  auto as_float = [&](int i) { return std::bit_cast<float>(st[i]); };
  // These words arrive in mega units and are stored in base units: 2.5 becomes 2500000.
  auto in_base = [&](int i) {
    return u_convert_prefix(static_cast<double>(as_float(i)), U_PREFIX_MEGA, U_PREFIX_NONE);
  };
  si->wmStatus1 = as_float(1);
  si->wmStatus2 = as_float(2);
  si->wmRangeMax = in_base(3);
  si->wmRateMin = in_base(4);
  si->wmRateMax = in_base(5);
  si->wmCalAge = static_cast<std::int32_t>(st[6]);
  si->wmStatus7 = static_cast<std::int32_t>(st[7]);
  si->wmStatusFlags = static_cast<std::int32_t>(st[8]);
  si->wmModelBits = static_cast<std::int32_t>(st[8] & WM_MODEL_MASK);
  si->wmCalibrated = (st[8] & WM_FLAG_CALIBRATED) != 0 ? 1 : 0;
  // The status words used here supply a maximum range but no minimum, so zero stands for "no lower
  // limit".
  si->wmRangeMin = 0.0;
  if (si->wmCalibrated == 0) {
    si->wmCalTime = 0;
    return NO_ERROR;
  }
  si->wmCalTime = now - si->wmCalAge;

  // A monitor that names no model in its first answer is asked once more before the form of
  // the calibration reply is chosen.
  std::uint32_t flags = st[8];
  if ((flags & (WM_FLAG_MODEL_30 | WM_FLAG_MODEL_31)) == 0) {
    std::uint32_t again[WM_STATUS_WORDS] = {};
    if ((err = wm_get_status(si->wmHandle, again)) != NO_ERROR) return err;
    flags = again[8];
  }
  calibration_t cal{};
  // Requests for the two forms look the same on the line, so the length expected must match the
  // model; otherwise the ACK would be looked for in the wrong place.
  if ((flags & WM_FLAG_MODEL_30) != 0) {
    err = read_extended_cal(si->wmHandle, &cal);
  } else {
    err = wm_get_sys_gain(si->wmHandle, &cal.sysGain);
  }
  if (err != NO_ERROR) return err;
  si->wmSysGain = cal.sysGain;
  // After the short form these values are zero, which clears ADC and phase figures left by an
  // earlier read.
  for (int i = 0; i < 4; ++i) {
    si->wmAdcGain[i] = cal.adcGain[i];
    si->wmAdcOffset[i] = cal.adcOffset[i];
  }
  for (int i = 0; i < 3; ++i) si->wmPhaseOffset[i] = cal.phaseOffset[i];
  return NO_ERROR;
}

err_code_t wm_print_cal(const sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (si->wmCalibrated == 0) {
    msg_callback("Wave monitor not calibrated\n");
    return NO_ERROR;
  }
  char when[U_TIME_TEXT_SIZE];
  u_format_time(si->wmCalTime, when);
  msg_callback("Wave monitor calibrated %s\n", when);
  // Other models deliver just the system gain, so their ADC and phase fields hold nothing to
  // print.
  if ((static_cast<std::uint32_t>(si->wmModelBits) & WM_FLAG_MODEL_30) != 0) {
    static const char letters[] = "ABCD";
    for (int i = 0; i < 4; ++i) {
      msg_callback("ADC Gain %c : %f\n", letters[i], static_cast<double>(si->wmAdcGain[i]));
    }
    for (int i = 0; i < 4; ++i) {
      msg_callback("ADC Offs %c : %u\n", letters[i], static_cast<unsigned>(si->wmAdcOffset[i]));
    }
    msg_callback("Phs Offs 01: %f\n", si->wmPhaseOffset[0]);
    msg_callback("Phs Offs 12: %f\n", si->wmPhaseOffset[1]);
    msg_callback("Phs Offs 23: %f\n", si->wmPhaseOffset[2]);
  }
  msg_callback("System Gain: %f\n", static_cast<double>(si->wmSysGain));
  return NO_ERROR;
}

// ---- 5. Tuning-ramp limits ----

err_code_t wm_get_ramp_limits(const sys_info_t* si, double out[WM_N_LIMITS]) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  // Without wave-monitor ramps the rate is unbounded: no finite rate exceeds HUGE_VAL, so the rate
  // test in wm_verify_ramp_in_limits passes.
  if (!sys_has_wm_ramps(si)) {
    out[WM_LIMIT_RATE_MIN] = 0.0;
    out[WM_LIMIT_RATE_MAX] = HUGE_VAL;
    out[WM_LIMIT_RANGE_MIN] = 0.0;
    out[WM_LIMIT_RANGE_MAX] = WM_NO_WM_RANGE_MAX;
    return NO_ERROR;
  }
  out[WM_LIMIT_RATE_MIN] = si->wmTuneRate[0];
  out[WM_LIMIT_RATE_MAX] = si->wmTuneRate[1];
  out[WM_LIMIT_RANGE_MIN] = si->wmTuneRange[0];
  out[WM_LIMIT_RANGE_MAX] = si->wmTuneRange[1];
  if (sys_has_wm_type30(si)) {
    // For type 30 the result is the overlap of the tuning limits and the monitor's own: rates 1 to
    // 10 against 3 to 8 give 3 to 8. Uncalibrated, the monitor's figures mean nothing, and
    // all-zero limits make the verification refuse a range above the slack.
    if (si->wmCalibrated == 0) {
      for (int i = 0; i < WM_N_LIMITS; ++i) out[i] = 0.0;
    } else {
      out[WM_LIMIT_RATE_MIN] = std::max(out[WM_LIMIT_RATE_MIN], si->wmRateMin);
      out[WM_LIMIT_RANGE_MIN] = std::max(out[WM_LIMIT_RANGE_MIN], si->wmRangeMin);
      out[WM_LIMIT_RANGE_MAX] = std::min(out[WM_LIMIT_RANGE_MAX], si->wmRangeMax);
      out[WM_LIMIT_RATE_MAX] = std::min(out[WM_LIMIT_RATE_MAX], si->wmRateMax);
    }
  }
  return NO_ERROR;
}

err_code_t wm_verify_ramp_in_limits(const sys_info_t* si, const wm_ramp_request_t* request) {
  static const char fn[] = "wm_verify_ramp_in_limits";
  // A NaN range must be stopped here, as it would compare false against each limit below.
  if (si == nullptr || request == nullptr || std::isnan(request->range)) return ERR_INVALID_PARAM;
  double lim[WM_N_LIMITS];
  // The result needs no check: a null output is the one error this call returns.
  wm_get_ramp_limits(si, lim);
  const double range = request->range;
  const int buckets = request->buckets;
  // The slack absorbs rounding: with a maximum of 5, a range of 5.0005 passes and 5.002 does not.
  if (range > lim[WM_LIMIT_RANGE_MAX] + kLimitSlack) {
    msg_callback("%s: req_range = %g too large\n", fn, range);
    return ERR_WM_TUNE_RANGE_TOO_LARGE;
  }
  // The rate divides by the scan time: without buckets, a camera mode and its data rate there
  // is none, and a NaN would pass every test below.
  if (buckets <= 0) {
    msg_callback("%s: req_buckets = %d invalid\n", fn, buckets);
    return ERR_INVALID_PARAM;
  }
  // The index is tested first because it guards the array access after it. The negated comparison
  // also catches a NaN rate.
  if (si->measModeIndex >= SYS_N_CAMERA_MODES || !(si->modeDataRate[si->measModeIndex] > 0.0)) {
    msg_callback("%s: no data rate for measurement mode %d\n", fn,
                 static_cast<int>(si->measModeIndex));
    return ERR_INVALID_PARAM;
  }
  // Buckets over data rate is the scan time: 20 buckets at a rate of 40 take 0.5, so a range of 10
  // needs a tuning rate of 20.
  const double rate = range / (buckets / si->modeDataRate[si->measModeIndex]);
  if (rate > lim[WM_LIMIT_RATE_MAX] + kLimitSlack) {
    msg_callback("%s: req_rate = %g too fast\n", fn, rate);
    // Shares its code with a range that is too large; the message alone tells the two apart.
    return ERR_WM_TUNE_RANGE_TOO_LARGE;
  }
  if (buckets > WM_MAX_BUCKETS) {
    msg_callback("%s: req_buckets = %d is too big\n", fn, buckets);
    return ERR_WM_NUM_BUCKETS_TOO_LARGE;
  }
  // The slack is added on this side too, so with a minimum of 0 a zero range is still refused as
  // too slow.
  if (rate < lim[WM_LIMIT_RATE_MIN] + kLimitSlack) {
    msg_callback("%s: req_rate = %g is too slow\n", fn, rate);
    return ERR_WM_TUNE_RATE_TOO_SLOW;
  }
  return NO_ERROR;
}

// Builds the request that wm_verify_ramp_in_limits judges: buckets from the current ramp set,
// range from the gain. A gain of 2 with a system gain of 1.5 gives 3000000. On an error *out is
// not written.
err_code_t wm_ramp_request(const sys_info_t* si, std::int32_t gain, wm_ramp_request_t* out) {
  if (si == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  // The current index must name an entry of the table.
  if (si->ramps == nullptr || si->curRamp < 0 || si->curRamp >= si->nRamps) {
    msg_callback("%s: no current ramp data set\n", "wm_ramp_request");
    return ERR_NO_RAMP_INFO;
  }
  out->buckets = si->ramps[si->curRamp].hdr.nBuckets;
  out->range = static_cast<double>(gain) * static_cast<double>(si->wmSysGain) * kRangeScale;
  return NO_ERROR;
}

// ---- 6. The wave-monitor ramp table ----

err_code_t wm_init_ramp_info(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (!sys_has_wm_ramps(si)) {
    msg_callback("%s: invalid system type\n", "wm_init_ramp_info");
    return ERR_UNKNOWN;
  }
  if (!sys_has_wm_type30(si)) {
    number_slots(si->ramps, si->nRamps);
    return NO_ERROR;
  }
  constexpr int kEntries = 2;
  // Allocated before anything is freed, so running out of memory leaves the current tables as they
  // were.
  auto* fresh = static_cast<rr_ramp_info_t*>(u_calloc_fn(kEntries, sizeof(rr_ramp_info_t)));
  if (fresh == nullptr) {
    msg_callback("%s: %s\n", "wm_init_ramp_info", err_name(ERR_NO_MEM));
    return ERR_NO_MEM;
  }
  if (si->ramps != nullptr && si->ramps == si->wmRamps) {
    // Our own table from an earlier call is current: it is replaced, never set aside, and the
    // file table set aside then stays.
    free_table(si->ramps, si->nRamps);
  } else {
    // A wave-monitor table that is no longer current belongs to nobody else.
    if (si->wmRamps != nullptr) free_table(si->wmRamps, si->nWmRamps);
    if (si->ramps != nullptr) {
      number_slots(si->ramps, si->nRamps);
      // The saved table may be the very one that is current again; freeing it then would leave the
      // record holding freed memory.
      if (si->wmSavedRamps != si->ramps) free_table(si->wmSavedRamps, si->wmSavedRampCount);
      si->wmSavedRamps = si->ramps;
      si->wmSavedRampCount = si->nRamps;
    }
  }
  number_slots(fresh, kEntries);
  si->ramps = fresh;
  si->nRamps = kEntries;
  si->nPmiRamps = 0;
  // ramps and wmRamps now name the same table. The next call recognises its own table by that
  // equality, so they must be set together.
  si->wmRamps = fresh;
  si->nWmRamps = kEntries;
  return NO_ERROR;
}

// ---- 7. Start-up ----

err_code_t wm_can_start_up(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  const bool type30 = si->sysType == SYS_PRELL_CAN;
  if (!type30 && si->sysType != SYS_YBLORRCAN && si->sysType != SYS_HESK_CAN) return NO_ERROR;
  // Opening would also close an old port but ignores the outcome; closing here first lets a
  // failure be returned.
  err_code_t err = wm_comm_close(&si->wmHandle);
  if (err == NO_ERROR) err = wm_comm_open(si);
  // Bytes left over from before would otherwise be read as the answer to the first command.
  if (err == NO_ERROR) err = wm_flush_inp(si->wmHandle);
  if (err != NO_ERROR) return err;
  if (type30) {
    std::uint32_t st[WM_STATUS_WORDS] = {};
    if ((err = wm_get_status(si->wmHandle, st)) != NO_ERROR) return err;
    // A laser that is already on skips the switch and with it the wait of at least one second.
    if ((st[8] & WM_FLAG_LASER_ON) == 0 &&
        (err = wm_set_laser_with_wait(si->wmHandle, 1)) != NO_ERROR) {
      return err;
    }
    if ((err = wm_set_opd(si->wmHandle, si->wmMonOPD)) != NO_ERROR) return err;
    if ((err = wm_read_cal(si)) != NO_ERROR) return err;
    if ((err = wm_print_cal(si)) != NO_ERROR) return err;
    // Comes last, so the file's ramp table stays current when an earlier step fails.
    return wm_init_ramp_info(si);
  }
  std::int32_t word = 0;
  if ((err = wm_get_laser(si->wmHandle, &word)) != NO_ERROR) return err;
  if ((static_cast<std::uint32_t>(word) & WM_FLAG_LASER_ON) == 0 &&
      (err = wm_set_laser_with_wait(si->wmHandle, 1)) != NO_ERROR) {
    return err;
  }
  // The gain travels the other way here: the record's value is written to the monitor, whereas
  // type 30 reads its gain from the monitor.
  return wm_set_sys_gain(si->wmHandle, static_cast<double>(si->wmSysGain));
}
