// TOVEN three-channel DMI card reader.
//   1. the card's registers
//   2. the configuration file
//   3. the dumps
//   4. the dispatcher's entry points
//   5. the reader-table adapters
#include "motion/position/pi_toven.h"

#include <cstdarg>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/tokens.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_int.h"

// ---- 1. the card's registers ----

namespace {

// Channels are numbered from 1 in the interface but stored from 0, so this check has to come
// before an index such as channel - 1.
bool channel_ok(int channel) { return channel >= 1 && channel <= TOVEN_CHANNELS; }

std::uint8_t bit(std::uint8_t byte, int n) { return static_cast<std::uint8_t>((byte >> n) & 1); }

}  // namespace

// On success the caller owns both the handle and the record and gives them back through
// toven_close_board. On failure *record is null and the card is not left open. The record starts
// zeroed, so primaryChannel is 0 until a configuration names an enabled channel.
err_code_t toven_open_board(int board, rtio_handle_t* handle, toven_config_t** record) {
  if (handle == nullptr || record == nullptr) return ERR_INVALID_PARAM;
  *record = nullptr;
  err_code_t err = rtio_open(board, handle);
  if (err != NO_ERROR) return err;
  auto* r = static_cast<toven_config_t*>(u_calloc_fn(1, sizeof(toven_config_t)));
  if (r == nullptr) {
    rtio_close(handle);
    return ERR_NO_MEM;
  }
  // INT_MAX stands in each raw position until the first read of that channel replaces it, so an
  // unread channel does not look like one at 0.
  for (std::int32_t& p : r->rawPosition) p = INT_MAX;
  *record = r;
  return NO_ERROR;
}

// Copes with a half-finished open: a closed handle or a null record is skipped. The record is
// freed even when closing the card fails. The handle comes by value, so callers must reset their
// own copy.
err_code_t toven_close_board(rtio_handle_t handle, toven_config_t* record) {
  err_code_t err = NO_ERROR;
  if (handle != RTIO_CLOSED) err = rtio_close(&handle);
  if (record != nullptr) u_free_fn(record);
  return err;
}

// Packs a channel's settings into one word. Resolution 2, cutoff 3 and data rate 1 with the three
// flags off give 2 << 5 = 64, 3 << 2 = 12 and 1, together 77 or 0x4D. The masks stop an oversized
// value from spilling into its neighbours.
std::uint16_t toven_control_word(const toven_channel_t& c) {
  unsigned word = 0;
  if (c.disabled != 0) word |= TOVEN_CW_DISABLED;
  if (c.polarity != 0) word |= TOVEN_CW_POLARITY;
  if (c.outputType != 0) word |= TOVEN_CW_OUTPUT_TYPE;
  word |= static_cast<unsigned>(c.resolution & 3) << 5;
  // Cutoff 4 has no setting of its own on the card: it filters as 0 does.
  if (c.filterCutoff != 4) word |= static_cast<unsigned>(c.filterCutoff & 7) << 2;
  word |= static_cast<unsigned>(c.dataRate & 3);
  return static_cast<std::uint16_t>(word);
}

// Writes the whole setup in a fixed order: control, the clearing of the ports up to 24, setup
// value, then the channel words. The first failed write ends the sequence, as the loops test err
// too.
err_code_t toven_setup_registers(rtio_handle_t handle, toven_config_t* record) {
  if (record == nullptr) return ERR_INVALID_PARAM;
  // Cleared first so that after a failure the record shows just the words the card accepted: if
  // channel 2 fails, word 1 is set and words 2 and 3 are 0.
  for (std::uint16_t& w : record->controlWord) w = 0;
  err_code_t err = rtio_out_dword(handle, TOVEN_PORT_CONTROL, TOVEN_SETUP_CONTROL);
  for (int port = TOVEN_PORT_CLEAR; err == NO_ERROR && port <= 24; port += 4) {
    err = rtio_out_dword(handle, port, 0);
  }
  if (err == NO_ERROR) err = rtio_out_dword(handle, TOVEN_PORT_SETUP, TOVEN_SETUP_VALUE);
  for (int n = 1; err == NO_ERROR && n <= TOVEN_CHANNELS; ++n) {
    const std::uint16_t word = toven_control_word(record->channel[n - 1]);
    err = rtio_out_word(handle, TOVEN_PORT_CHAN * n, word);
    if (err == NO_ERROR) record->controlWord[n - 1] = word;
  }
  return err;
}

// Reads the same port that setup writes the channel's control word to; the direction decides what
// it means. The 32 raw bits are taken as a signed count, so 0xFFFFFFFF is -1.
err_code_t toven_read_channel_pos(rtio_handle_t handle, toven_config_t* record, int channel,
                                  std::int32_t* counts) {
  if (!channel_ok(channel)) return ERR_PARAM_OUT_OF_RANGE;
  if (record == nullptr || counts == nullptr) return ERR_INVALID_PARAM;
  std::uint32_t raw = 0;
  err_code_t err = rtio_in_dword(handle, TOVEN_PORT_CHAN * channel, &raw);
  if (err != NO_ERROR) return err;
  *counts = static_cast<std::int32_t>(raw);
  record->rawPosition[channel - 1] = *counts;
  return NO_ERROR;
}

err_code_t toven_latch(rtio_handle_t handle, int flag, int channel) {
  if (flag == 0 || handle == RTIO_CLOSED) return ERR_INVALID_PARAM;
  if (!channel_ok(channel)) return ERR_PARAM_OUT_OF_RANGE;
  // One bit for each channel: channel 1 writes 1, channel 2 writes 2 and channel 3 writes 4.
  return rtio_out_dword(handle, TOVEN_PORT_CONTROL, 1u << (channel - 1));
}

err_code_t toven_read_general_status(rtio_handle_t handle, toven_config_t* record) {
  if (record == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t raw = 0;
  err_code_t err = rtio_in_byte(handle, TOVEN_PORT_CONTROL, &raw);
  if (err != NO_ERROR) return err;
  record->rawGeneralStatus = raw;
  // Bit 6 is passed over and kept just in the raw byte. The values are positional, so their order
  // must follow the declaration of the struct's fields.
  record->generalStatus = {bit(raw, 7), bit(raw, 5), bit(raw, 4), bit(raw, 3),
                           bit(raw, 2), bit(raw, 1), bit(raw, 0)};
  return NO_ERROR;
}

err_code_t toven_read_channel_status(rtio_handle_t handle, toven_config_t* record, int channel) {
  if (!channel_ok(channel)) return ERR_PARAM_OUT_OF_RANGE;
  if (record == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t raw = 0;
  err_code_t err = rtio_in_byte(handle, TOVEN_PORT_CHAN_STATUS + channel - 1, &raw);
  if (err != NO_ERROR) return err;
  record->rawChannelStatus[channel - 1] = raw;
  toven_channel_status_t& s = record->channelStatus[channel - 1];
  // Also clears strengthRead, so that a signal strength from an earlier error is not shown beside
  // the new status.
  s = {};
  s.pllError = bit(raw, 7);
  s.velocityError = bit(raw, 6);
  s.filterOverflow = bit(raw, 5);
  s.glitchDetected = bit(raw, 4);
  s.measSigLost = bit(raw, 3);
  s.refSigLost = bit(raw, 2);
  s.phaseOverflow = bit(raw, 1);
  // Bit 0 does not count as an error: raw 0x01 gives error 0, while 0x08 sets measSigLost and
  // error 1.
  s.error = (raw & 0xFE) != 0 ? 1 : 0;
  return NO_ERROR;
}

err_code_t toven_read_signal_strength(rtio_handle_t handle, toven_config_t* record,
                                      int channel) {
  if (!channel_ok(channel)) return ERR_PARAM_OUT_OF_RANGE;
  if (record == nullptr) return ERR_INVALID_PARAM;
  std::uint16_t raw = 0;
  err_code_t err = rtio_in_word(handle, TOVEN_PORT_STRENGTH + 2 * channel, &raw);
  if (err != NO_ERROR) return err;
  record->channelStatus[channel - 1].sigStrength = raw;
  // Tells the dump that the strength belongs to the current status. The next status read clears it
  // again, so the strength has to be read after the status.
  record->channelStatus[channel - 1].strengthRead = 1;
  return NO_ERROR;
}

// ---- 2. the configuration file ----

namespace {

// The line-end characters are delimiters too, so the last field of a line does not carry them
// along.
constexpr const char* kDelims = " \t\r\n";
// One read of the file takes at most this many characters (a longer line is read in pieces,
// the first of which is already too long).
constexpr int kReadChars = 998;

// Keeps what it is given of a text of `size` characters, terminator included, cut to fit.
void put_text(char* text, std::size_t size, const std::string& s) {
  const std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
}

// Longer results are cut to the buffer, with the terminator kept. An encoding failure gives an
// empty string, never an unfilled buffer.
QS_PRINTF(1, 2) std::string format(const char* fmt, ...) {
  char buffer[TOVEN_ERROR_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buffer);
}

// One statement of the file; the detail text of its error, empty when it is good.
struct parse_state_t {
  toven_config_t* record;
  // Lives across the lines of a file, which is how a statement ahead of the Version line gets
  // recognised.
  bool version_seen = false;
};

// Continues on the line whose keyword parse_statement has just taken; the null first argument
// means go on from there, so the order of the calls is the order of the fields. The first bad
// field ends the chain and its text is returned.
std::string parse_channel(toven_config_t* record) {
  char err[U_PARSE_ERROR_SIZE];
  std::int32_t id, disabled, output, polarity, resolution, cutoff, rate;
  double scale;
  char label[TOVEN_LABEL_CHARS + 1];
  if (!u_parse_int(nullptr, kDelims, "channel ID", 1, 3, nullptr, err, &id) ||
      !u_parse_int(nullptr, kDelims, "disabled", 0, 1, nullptr, err, &disabled) ||
      !u_parse_int(nullptr, kDelims, "output type", 0, 1, nullptr, err, &output) ||
      !u_parse_int(nullptr, kDelims, "polarity", 0, 1, nullptr, err, &polarity) ||
      !u_parse_int(nullptr, kDelims, "resolution", 0, 3, nullptr, err, &resolution) ||
      !u_parse_int(nullptr, kDelims, "filter cutoff frequency", 0, 7, nullptr, err, &cutoff) ||
      !u_parse_int(nullptr, kDelims, "nominal data rate", 0, 3, nullptr, err, &rate) ||
      !u_parse_double(nullptr, kDelims, "scale factor", -99, 99, nullptr, err, &scale) ||
      !u_parse_string(nullptr, kDelims, "label", TOVEN_LABEL_CHARS, err, label)) {
    return err;
  }
  // Reached when the whole line has parsed, so a bad line changes nothing in the record. The ID
  // was limited to 1 to 3 above, which keeps the index in range.
  toven_channel_t& c = record->channel[id - 1];
  c.id = id;
  c.disabled = disabled;
  c.outputType = output;
  c.polarity = polarity;
  c.resolution = resolution;
  c.filterCutoff = cutoff;
  c.dataRate = rate;
  c.scale = scale;
  std::memcpy(c.label, label, sizeof label);
  // The first enabled channel in file order wins, not the lowest number: an enabled channel 2
  // listed before an enabled channel 1 becomes the primary one.
  if (disabled == 0 && record->primaryChannel == 0) record->primaryChannel = id;
  return {};
}

// Handles one line and returns its error text. Blank lines and lines starting with # count as
// comments and are accepted even before the Version statement.
std::string parse_statement(parse_state_t* ps, const char* line, bool* comment) {
  // Room for a token as long as the longest piece read from the file, plus its terminator.
  char keyword[kReadChars + 2];
  *comment = false;
  if (!u_parse_string(line, kDelims, nullptr, kReadChars, nullptr, keyword) ||
      keyword[0] == '#') {
    *comment = true;
    return {};
  }
  char err[U_PARSE_ERROR_SIZE];
  if (strxcmp(keyword, "Version") == 0) {
    std::int32_t version = 0;
    if (!u_parse_int(nullptr, kDelims, "version number", 0, 99, nullptr, err, &version)) {
      return err;
    }
    // The parser accepts 0 to 99, so a well-formed but unsupported number such as 4 gets this
    // message instead of a range error.
    if (version != 2 && version != 3) {
      return format("This program requires a version %d or %d configuration file.\r\n", 2, 3);
    }
    ps->version_seen = true;
    return {};
  }
  if (!ps->version_seen) return "The first non-comment line must be a Version statement.\r\n";
  toven_config_t* record = ps->record;
  std::int32_t n = 0;
  if (strxcmp(keyword, "Channel") == 0) return parse_channel(record);
  if (strxcmp(keyword, "DiagOpts") == 0) {
    // Options past the 32 bits of the word are accepted and set nothing.
    while (u_parse_int(nullptr, kDelims, nullptr, 0, 256, nullptr, nullptr, &n)) {
      // Option n is stored as bit n - 1, so options 1 and 3 give 1 + 4 = 5. Repeated options, on
      // one line or several, simply combine.
      if (n > 0 && n <= 32) record->diagOpts |= 1u << (n - 1);
    }
    return {};
  }
  if (strxcmp(keyword, "AvgChannels") == 0) {
    // Averaging is on as soon as the statement appears, even with no channel listed. A read then
    // finds nothing to sum and returns ERR_INVALID_PARAM.
    record->averaging = 1;
    while (u_parse_int(nullptr, kDelims, nullptr, 0, 256, nullptr, nullptr, &n)) {
      // A number such as 0 or 4 passes the parser's wider range and is refused here, before it can
      // index the channel array.
      if (!channel_ok(n)) return format("Invalid channel number %d.\r\n", n);
      record->channel[n - 1].averaged = 1;
    }
    return {};
  }
  return format("Unrecognized token \"%.40s\"\r\n", keyword);
}

// Lets the unique_ptr close the file on each return path, including the early return for a bad
// line.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Reads line by line and stops at the first error, so one error is reported at a time. Statements
// before it have already been stored, so after a failure the record is partly filled;
// pi_toven_open throws it away. `text` must hold TOVEN_ERROR_TEXT_SIZE characters and is empty on
// success.
err_code_t toven_read_config_file(const char* path, toven_config_t* record, char* text) {
  if (path == nullptr || record == nullptr || text == nullptr) return ERR_INVALID_PARAM;
  text[0] = '\0';
  std::string native;
  std::unique_ptr<std::FILE, file_closer> file;
  // A path that cannot be converted leaves the file pointer empty and ends in the same cannot-open
  // error as a missing file.
  if (u_wide_path_native(path, &native)) file.reset(std::fopen(native.c_str(), "rbe"));
  if (!file) {
    put_text(text, TOVEN_ERROR_TEXT_SIZE,
             format("Cannot open TOVEN configuration file \"%s\"\r\n", native.c_str()));
    return ERR_CANT_OPEN_FILE;
  }
  parse_state_t ps{record};
  char line[kReadChars + 1];
  int number = 0;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++number;
    std::size_t length = std::strlen(line);
    // A CR before the line feed is the line end of another system, not a character.
    if (length >= 2 && line[length - 1] == '\n' && line[length - 2] == '\r') --length;
    if (length >= 1 && line[length - 1] == '\r') --length;
    std::string detail, where;
    if (length > static_cast<std::size_t>(TOVEN_MAX_LINE)) {
      detail = format("Line longer than %d characters\r\n", TOVEN_MAX_LINE);
      where = format("Error in line %d\r\n", number);
    } else {
      bool comment = false;
      detail = parse_statement(&ps, line, &comment);
      // Quotes the offending line below its number. A line that is too long gets the number alone.
      if (!detail.empty()) where = format("Error in line %d:\r\n  %s", number, line);
    }
    if (!detail.empty()) {
      const std::string header =
          format("Error reading TOVEN configuration file \"%s\"\r\n", native.c_str());
      // The three parts may together exceed the caller's buffer. The cut falls at the end, so the
      // file name and the reason come before the quoted line.
      put_text(text, TOVEN_ERROR_TEXT_SIZE, header + detail + where);
      return ERR_TOVEN_CONFIG;
    }
  }
  return NO_ERROR;
}

// ---- 3. the dumps ----

bool toven_append_text(char* text, const char* line) {
  const std::size_t have = std::strlen(text);
  const std::size_t add = std::strlen(line);
  if (have + add >= static_cast<std::size_t>(TOVEN_TEXT_SIZE)) return false;
  // The extra byte copies the terminator of `line`, so the text stays closed after each addition.
  std::memcpy(text + have, line, add + 1);
  return true;
}

namespace {

// Lines of a dump; once one does not fit, none after it is added either.
struct dump_t {
  char* text;
  int width;
  bool full = false;

  void line(const std::string& s) {
    if (!full && !toven_append_text(text, s.c_str())) full = true;
  }
  void item(const char* name, int value) {
    line(format("  %-*s = %d\r\n", width, name, value));
  }
};

// These are the lengths of the longest names in the two kinds of dump, "Nom Data Rate" with 13 and
// "Filter Overflow" with 15, so the equals signs line up.
constexpr int kConfigWidth = 13;
constexpr int kStatusWidth = 15;

}  // namespace

// `text` must have room for TOVEN_TEXT_SIZE characters, the limit the appending works with. It is
// emptied first because each line is added behind what is already there.
void toven_format_config(const toven_config_t* r, char* text) {
  text[0] = '\0';
  dump_t d{text, kConfigWidth};
  d.line("TOVEN configuration:\r\n");
  std::string opts = format("  %-*s =", kConfigWidth, "Diag Opts");
  bool any = false;
  for (int n = 1; n <= 9; ++n) {
    // Turns the bits back into option numbers: 5 is printed as 1 3, and a word of 0 as a single 0.
    if (r->diagOpts & (1u << (n - 1))) {
      opts += format(" %d", n);
      any = true;
    }
  }
  d.line(opts + (any ? "\r\n" : " 0\r\n"));
  d.item("Prim Chan ID", r->primaryChannel);
  for (int n = 1; n <= TOVEN_CHANNELS; ++n) {
    const toven_channel_t& c = r->channel[n - 1];
    d.line(format("Channel %d:\r\n", n));
    d.item("Chan ID", c.id);
    d.item("Disabled", c.disabled);
    d.item("Output Type", c.outputType);
    d.item("Polarity", c.polarity);
    d.item("Resolution", c.resolution);
    d.item("Filt Cut Freq", c.filterCutoff);
    d.item("Nom Data Rate", c.dataRate);
    d.line(format("  %-*s = %g\r\n", kConfigWidth, "Scale Factor", c.scale));
    d.line(format("  %-*s = \"%s\"\r\n", kConfigWidth, "Label", c.label));
  }
}

void toven_log_config(const toven_config_t* record, FILE* stream) {
  if (record == nullptr || stream == nullptr) return;
  char text[TOVEN_TEXT_SIZE];
  toven_format_config(record, text);
  std::fputs(text, stream);
  std::fflush(stream);
}

void toven_format_general_status(const toven_config_t* r, char* text) {
  text[0] = '\0';
  dump_t d{text, kStatusWidth};
  const toven_general_status_t& g = r->generalStatus;
  d.item("Int Pending", g.intPending);
  d.item("DLL0 Locked", g.dll0Locked);
  d.item("DLL1 Locked", g.dll1Locked);
  d.item("PLL Locked", g.pllLocked);
  d.item("Ref Present", g.refPresent);
  d.item("PLL Error", g.pllError);
  d.item("Meas Error", g.measError);
}

void toven_format_channel_status(const toven_config_t* r, int channel, char* text) {
  text[0] = '\0';
  // An invalid channel yields an empty text, as there is no return value to report it.
  if (!channel_ok(channel)) return;
  dump_t d{text, kStatusWidth};
  const toven_channel_status_t& s = r->channelStatus[channel - 1];
  d.item("Chan ID", r->channel[channel - 1].id);
  d.item("Disabled", r->channel[channel - 1].disabled);
  d.item("PLL Error", s.pllError);
  d.item("Velocity Error", s.velocityError);
  d.item("Filter Overflow", s.filterOverflow);
  d.item("Glitch Detected", s.glitchDetected);
  d.item("Meas Sig Lost", s.measSigLost);
  d.item("Ref Sig Lost", s.refSigLost);
  d.item("Phase Overflow", s.phaseOverflow);
  // Shown just when it was read after this status; otherwise the stored number would be left over
  // from an earlier one.
  if (s.strengthRead) d.item("Sig Strength", s.sigStrength);
}

// ---- 4. the dispatcher's entry points ----

namespace {

// The system's open card, or why there is none.
err_code_t open_card(sys_info_t* sip, toven_config_t** record) {
  if (sip == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (sip->posInstrType != POS_TOVEN) return ERR_INVALID_PARAM;
  if (sip->posInstr.handle == PI_HANDLE_CLOSED || sip->posInstr.driverData == nullptr) {
    return ERR_NO_POSITION_INSTR;
  }
  *record = static_cast<toven_config_t*>(sip->posInstr.driverData);
  return NO_ERROR;
}

rtio_handle_t handle_of(const sys_info_t* sip) {
  return static_cast<rtio_handle_t>(sip->posInstr.handle);
}

// Closes without reporting: the result of the card's close is dropped, as the open that follows
// gives its own verdict.
void release(sys_info_t* sip) {
  pi_runtime_t& rt = sip->posInstr;
  toven_close_board(static_cast<rtio_handle_t>(rt.handle),
                    static_cast<toven_config_t*>(rt.driverData));
  rt.handle = PI_HANDLE_CLOSED;
  rt.driverData = nullptr;
}

// The double comes first, so the division by 64 keeps its fraction. With air index 1 and scale 1,
// 64 counts are one wavelength in millimetres and 32 counts are half of one.
double to_mm(std::int32_t counts, double air_index, double scale) {
  return (TOVEN_WAVELENGTH_M / air_index) * counts / 64.0 * scale * 1000.0;
}

}  // namespace

// Builds the handle and the record in locals and hands them to the system once the device text,
// the card and the configuration file have all succeeded. A failed open thus leaves the system
// closed. The configuration file is optional; a name that is given must be found and parse without
// error.
err_code_t pi_toven_open(sys_info_t* sip) {
  if (sip == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (sip->posInstrType != POS_TOVEN || sip->posInstrDevice == nullptr ||
      sip->posInstrDevice[0] == '\0') {
    return ERR_INVALID_PARAM;
  }
  // A card still open is closed, not forgotten: its driver handle would stay open for good.
  if (sip->posInstr.handle != PI_HANDLE_CLOSED || sip->posInstr.driverData != nullptr) {
    release(sip);
  }
  int board = 0;
  rtio_handle_t handle = RTIO_CLOSED;
  toven_config_t* record = nullptr;
  err_code_t err = pi_device_digit(sip->posInstrDevice, &board);
  if (err == NO_ERROR) err = toven_open_board(board, &handle, &record);
  if (err == NO_ERROR && sip->posInstrConfig != nullptr && sip->posInstrConfig[0] != '\0') {
    const char* found = nullptr;
    err = u_find_file(sip->posInstrConfig, &found);
    if (err == NO_ERROR) {
      char text[TOVEN_ERROR_TEXT_SIZE];
      err = toven_read_config_file(found, record, text);
      if (err != NO_ERROR) msg_callback("%s", text);
    }
  }
  if (err != NO_ERROR) {
    // Serves failures at each stage: when the device text is bad or the card did not open, the
    // record is still null and is skipped.
    toven_close_board(handle, record);
    msg_callback("Error opening TOVEN: %s\r\n", err_name(err));
    return err;
  }
  sip->posInstr.handle = handle;
  sip->posInstr.driverData = record;
  return NO_ERROR;
}

// Needs a successful pi_toven_open, whose record supplies the channel words. The configuration is
// logged before the registers are written, so it is in the log even when the card refuses them.
err_code_t pi_toven_init(sys_info_t* sip) {
  toven_config_t* record = nullptr;
  err_code_t err = open_card(sip, &record);
  if (err != NO_ERROR) return err;
  if (record->diagOpts & TOVEN_OPT_LOG) toven_log_config(record, msg_stream());
  err = toven_setup_registers(handle_of(sip), record);
  if (err != NO_ERROR) msg_callback("Error initializing TOVEN: %s\r\n", err_name(err));
  return err;
}

err_code_t pi_toven_close(sys_info_t* sip) {
  if (sip == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (sip->posInstrType != POS_TOVEN) return ERR_INVALID_PARAM;
  err_code_t err = NO_ERROR;
  if (sip->posInstr.handle != PI_HANDLE_CLOSED) {
    err = toven_close_board(handle_of(sip), static_cast<toven_config_t*>(sip->posInstr.driverData));
    // Cleared even when the close reported an error, because the record is already freed. A second
    // close then finds the reader closed and returns NO_ERROR.
    sip->posInstr.handle = PI_HANDLE_CLOSED;
    sip->posInstr.driverData = nullptr;
    if (err != NO_ERROR) msg_callback("Error closing TOVEN: %s\r\n", err_name(err));
  }
  return err;
}

namespace {

// What one read went through, for the detailed report.
struct read_report_t {
  int channel = 0;
  std::string detail;
  bool channel_read = false;  // the channel status was read
  bool general_read = false;
};

// Position then status of one channel; on a channel error also its signal strength and the
// general status, and `on_error`.
err_code_t read_channel(rtio_handle_t h, toven_config_t* r, int channel, read_report_t* rep,
                        err_code_t on_error, std::int32_t* counts) {
  // Set before the first transfer, so that a failed read is reported under the channel it was
  // meant for. On a status error *counts already holds a value, so callers may use it just with
  // NO_ERROR.
  rep->channel = channel;
  err_code_t err = toven_read_channel_pos(h, r, channel, counts);
  if (err == NO_ERROR) err = toven_read_channel_status(h, r, channel);
  if (err != NO_ERROR) return err;
  rep->channel_read = true;
  if (!r->channelStatus[channel - 1].error) return NO_ERROR;
  // The extra readings are for the report. If one of them fails, its own error is returned in
  // place of `on_error`, since the card itself no longer answers.
  err = toven_read_signal_strength(h, r, channel);
  if (err == NO_ERROR) err = toven_read_general_status(h, r);
  if (err != NO_ERROR) return err;
  rep->general_read = true;
  return on_error;
}

}  // namespace

// With averaging on, `channel` is not used for reading and the marked channels are combined;
// otherwise one channel is read. *mm is written on success alone. The report is printed if the
// detail option is set, while the error is returned either way.
err_code_t pi_toven_read_pos(sys_info_t* sip, int channel, double air_index, double* mm) {
  toven_config_t* r = nullptr;
  err_code_t err = open_card(sip, &r);
  if (err != NO_ERROR) return err;
  if (mm == nullptr) return ERR_INVALID_PARAM;
  const bool detailed = (r->diagOpts & TOVEN_OPT_DETAIL) != 0;
  const rtio_handle_t h = handle_of(sip);
  read_report_t rep;
  rep.channel = channel;
  std::int32_t counts = 0;
  if (r->averaging) {
    double sum = 0;
    int summed = 0;
    for (int n = 1; err == NO_ERROR && n <= TOVEN_CHANNELS; ++n) {
      const toven_channel_t& c = r->channel[n - 1];
      if (!c.averaged) continue;
      // A marked channel that is disabled fails the whole average instead of being left out, which
      // would silently change what the mean stands for.
      if (c.disabled) {
        rep.channel = n;
        rep.detail = "Channel is not enabled";
        err = ERR_INVALID_PARAM;
        break;
      }
      err = read_channel(h, r, n, &rep, ERR_DMI_CANNOT_AVERAGE_READINGS, &counts);
      if (err == NO_ERROR) {
        // Converted before summing because the scale belongs to the channel. Positions of 1.0 and
        // 1.2 mm give a mean of 1.1 mm.
        sum += to_mm(counts, air_index, c.scale);
        ++summed;
      }
    }
    if (err == NO_ERROR && summed == 0) err = ERR_INVALID_PARAM;
    if (err == NO_ERROR) *mm = sum / summed;
  } else {
    // An out-of-range number such as 0 selects the primary channel. If no configuration set one,
    // that is 0 as well, and the check below refuses it.
    int n = channel_ok(channel) ? channel : r->primaryChannel;
    rep.channel = n;
    if (!channel_ok(n)) {
      rep.detail = format("Invalid channel ID %d", n);
      err = ERR_PARAM_OUT_OF_RANGE;
    } else if (r->channel[n - 1].disabled) {
      rep.detail = "Channel is not enabled";
      err = ERR_INVALID_PARAM;
    } else {
      err = read_channel(h, r, n, &rep, ERR_POS_INSTR_READ, &counts);
      if (err == NO_ERROR) *mm = to_mm(counts, air_index, r->channel[n - 1].scale);
    }
  }
  if (err != NO_ERROR && detailed) {
    msg_callback("Error reading TOVEN channel %d: %s\r\n", rep.channel, err_name(err));
    if (!rep.detail.empty()) msg_callback("%s\r\n", rep.detail.c_str());
    if (FILE* stream = msg_stream(); stream != nullptr) {
      char text[TOVEN_TEXT_SIZE];
      if (rep.channel_read) {
        std::fprintf(stream, "TOVEN channel %d status:\r\n", rep.channel);
        toven_format_channel_status(r, rep.channel, text);
        std::fputs(text, stream);
      }
      if (rep.general_read) {
        std::fputs("TOVEN general status:\r\n", stream);
        toven_format_general_status(r, text);
        std::fputs(text, stream);
      }
      std::fflush(stream);
    }
  }
  return err;
}

// ---- 5. the reader-table adapters ----

err_code_t pi_toven_reader_open(sys_info_t* sip, std::uint8_t) { return pi_toven_open(sip); }

// The force argument has no name because it has no effect: the registers are written on each
// initialisation anyway.
err_code_t pi_toven_reader_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  *status = 0;
  return pi_toven_init(sip);
}

err_code_t pi_toven_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                std::int32_t* status) {
  *status = 0;
  // Channel 0 is not a card channel; it asks for the primary one, or for the average when that is
  // configured.
  return pi_toven_read_pos(sip, 0, air_index, &value->mm);
}
