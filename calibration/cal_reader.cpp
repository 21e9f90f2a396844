// The calibration file reader's statements and end of file.
//
//   1. argument helpers
//   2. boards: InstrComm, MacAddress
//   3. Camera and ADC Clock
//   4. Light and LLC
//   5. magnifications, ScanCal, PIFOC and PZT
//   6. end of file: completeness checks, light-level ranges, zoom and turret refusals

#include "calibration/cal_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "calibration/cal_statements.h"
#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/ramps/pifoc.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 1. Argument helpers
// ---------------------------------------------------------------------------------------------

// The value a keyword token selects in an enumeration, or false when it selects none there.
bool token_value(const sys_enum_table_t& table, sb_token_t token, std::int32_t* value) {
  const char* keyword = sb_token_keyword(token);
  return keyword != nullptr && sys_enum_lookup(table, keyword, value);
}

// An optional number follows on the line.
bool number_follows(sb_read_ctx_t* ctx, err_code_t* err) {
  return sb_peek_class(ctx->stream, err) == SB_CLASS_NUMBER;
}

// Reads a word that must be exactly `expected` (a punctuation word); anything else, the end of
// the line or of the file included, is "Syntax error.". False when the statement failed.
bool expect_word(sb_read_ctx_t* ctx, const char* expected, err_code_t* err) {
  if (*err != 0) return false;
  char* word = sb_get_word(ctx->stream, err);
  if (*err == ERR_NO_MEM) return false;
  const bool ok = word != nullptr && std::strcmp(word, expected) == 0;
  sb_free_word(&word);
  if (!ok) sb_syntax_error("Syntax error.", err);
  return ok;
}

// Reads a word into an owned text field.
void read_text(sb_read_ctx_t* ctx, char** field, err_code_t* err) {
  char* word = sb_get_word(ctx->stream, err);
  if (word != nullptr) {
    err_code_t e = sys_set_text(field, word);
    if (e != 0) *err = e;
  }
  sb_free_word(&word);
}

// A sub-record creator failed: the read ends at once with its code.
void stop_read(sb_read_ctx_t* ctx, err_code_t code, err_code_t* err) {
  *err = code;
  ctx->stop = true;
}

// ---------------------------------------------------------------------------------------------
// 2. Boards
// ---------------------------------------------------------------------------------------------

// InstrComm <port>
void instr_comm_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  read_text(ctx, &ctx->sip->instrComm, err);
  if (*err == 0) ctx->portGiven = true;
}

// The low byte of a word that is a hexadecimal number (an optional 0x before at least one
// digit), or false when the word is none.
bool hex_low_byte(std::string_view word, std::uint8_t* byte) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
  }
  if (word.empty()) return false;
  unsigned value = 0;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    // Only the low byte is kept, so higher digits may fall off without harm.
    value = ((value << 4) | digit) & 0xFFu;
  }
  *byte = static_cast<std::uint8_t>(value);
  return true;
}

// MacAddress <b0> ... <b5>, each a hexadecimal word
void mac_address_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  char* word = sb_get_word(ctx->stream, err);
  if (word == nullptr) return;
  if (sip->canInfo == nullptr) {
    err_code_t e = can_info_alloc(sip);
    if (e != 0) {
      sb_free_word(&word);
      stop_read(ctx, e, err);
      return;
    }
  }
  for (int i = 0; i < 6; ++i) {
    if (i > 0) word = sb_get_word(ctx->stream, err);
    if (word == nullptr) return;
    std::uint8_t byte = 0;
    const bool ok = hex_low_byte(word, &byte);
    sb_free_word(&word);
    // A word that is no number would leave a byte of the address unknown; the address
    // would then name some other bridge.
    if (!ok) {
      sb_syntax_error("Syntax error.", err);
      return;
    }
    sip->canInfo->macAddress[i] = byte;
  }
  ctx->portGiven = true;
}

// ---------------------------------------------------------------------------------------------
// 3. Camera and ADC Clock
// ---------------------------------------------------------------------------------------------

// Camera Type <type> [<n>]
void camera_type(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  std::int32_t type = 0;
  if (*err != 0 || !token_value(camera_type_table, token, &type)) {
    sb_unexpected(token, err);
    return;
  }
  sip->cameraType = static_cast<CAMERA_TYPE>(type);
  if (type != CAM_CUSTOM) return;

  // What an optional number after custom sets, by board.
  std::uint8_t* optional = nullptr;
  const char* notice = nullptr;
  switch (sip->instrBdType) {
    case BD_BRANT:
    case BD_VANT: {
      static constexpr std::uint8_t kConfig[SYS_N_CUSTOM_CAM] = {0, 1, 0, 1, 1, 0, 1};
      sip->interlaceFlag = 0;
      std::memcpy(sip->customCamConfig, kConfig, sizeof kConfig);
      sip->fieldCtrl = 1;
      optional = &sip->interlaceFlag;
      notice = "Setting interlaceFlag to %d\n";
      break;
    }
    case BD_LORR:
    case BD_HESK:
      sip->interlaceFlag = 1;
      sip->customCamParam = 5;
      sip->fieldCtrl = 0;
      optional = &sip->fieldCtrl;
      notice = "Setting fieldCtrl to %d\n";
      break;
    case BD_CAN:
    case BD_NOTNEEDED:
      sip->fieldCtrl = 0;
      optional = &sip->interlaceFlag;
      break;
    default:
      sb_syntax_error("Unexpected token.", err);
      return;
  }
  switch (sb_peek_class(ctx->stream, err)) {
    case SB_CLASS_END:
      return;
    case SB_CLASS_NUMBER: {
      std::int32_t n = sb_get_int(ctx->stream, err, 0, 1);
      if (*err != 0) return;
      *optional = static_cast<std::uint8_t>(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      if (notice != nullptr) msg_callback(notice, n);
#pragma GCC diagnostic pop
      return;
    }
    default:
      *err = ERR_SB_CALFILE_SYNTAX;
      return;
  }
}

// Camera Config: two values on LORR and HESK boards, eight on BRANT and VANT boards.
void camera_config(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  switch (sip->instrBdType) {
    case BD_LORR:
    case BD_HESK: {
      std::int32_t a = sb_get_int(ctx->stream, err, 0, 1);
      if (*err != 0) return;
      sip->interlaceFlag = static_cast<std::uint8_t>(a);
      std::int32_t b = sb_get_int(ctx->stream, err, 0, 15);
      if (*err != 0) return;
      sip->customCamParam = static_cast<std::uint8_t>(b);
      return;
    }
    case BD_BRANT:
    case BD_VANT: {
      // The board takes bytes 0 to 4, then 6, then 5, then the field control: the file
      // lists them in the order they are sent.
      std::uint8_t* const targets[8] = {&sip->customCamConfig[0], &sip->customCamConfig[1],
                                        &sip->customCamConfig[2], &sip->customCamConfig[3],
                                        &sip->customCamConfig[4], &sip->customCamConfig[6],
                                        &sip->customCamConfig[5], &sip->fieldCtrl};
      for (int i = 0; i < 8; ++i) {
        std::int32_t v = sb_get_int(ctx->stream, err, 0, i == 2 ? 3 : 1);
        if (*err != 0) return;
        *targets[i] = static_cast<std::uint8_t>(v);
      }
      return;
    }
    default:
      sb_syntax_error("Unexpected token.", err);
      return;
  }
}

// Camera File <name> [up to five more names]; a second name "NULL" leaves slot 1 empty.
void camera_file(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  for (char*& name : sip->cameraFile) sys_free_text(&name);
  for (int slot = 0;; ++slot) {
    if (slot > 0) {
      switch (sb_peek_class(ctx->stream, err)) {
        case SB_CLASS_END:
          return;
        case SB_CLASS_LETTER:
          break;
        default:
          sb_syntax_error("Expected non-numeric string.", err);
          return;
      }
      if (slot == SYS_N_CAMERA_FILES) {
        sb_syntax_error("Too many camera file names.", err);
        return;
      }
    }
    char* word = sb_get_word(ctx->stream, err);
    if (word == nullptr) return;
    if (!(slot == 1 && std::strcmp(word, "NULL") == 0)) {
      err_code_t e = sys_set_text(&sip->cameraFile[slot], word);
      if (e != 0) *err = e;
    }
    sb_free_word(&word);
    if (*err != 0) return;
  }
}

// Camera Align default | center | topleft
void camera_align(sb_read_ctx_t* ctx, err_code_t* err) {
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  std::int32_t align = 0;
  if (*err != 0 || !token_value(camera_align_table, token, &align)) {
    sb_unexpected(token, err);
    return;
  }
  ctx->sip->cameraAlign = static_cast<CAMERA_ALIGN>(align);
}

// Camera Bad | BPixels [x,y] ... to the end of the line; the pairs of several statements add up.
void camera_bad_pixels(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  for (bool first = true;; first = false) {
    if (!first && sb_peek_class(ctx->stream, err) == SB_CLASS_END) return;
    if (*err != 0) return;
    if (ctx->badPixelCount >= SYS_MAX_BAD_PIXELS) {
      sb_read_error("Too many camera bad pixels.");
      *err = ERR_SB_CALFILE_VALUE_RANGE;
      return;
    }
    if (!expect_word(ctx, "[", err)) return;
    std::int32_t x = sb_get_int(ctx->stream, err, 0, 700);
    if (!expect_word(ctx, ",", err)) return;
    std::int32_t y = sb_get_int(ctx->stream, err, 0, 484);
    if (!expect_word(ctx, "]", err)) return;
    sip->cameraBadPixels[ctx->badPixelCount++] = {static_cast<std::int16_t>(x),
                                                  static_cast<std::int16_t>(y)};
  }
}

// Camera Bpix <n> [<file>]
void camera_bpix(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  std::int32_t n = sb_get_int(ctx->stream, err, 0, 1);
  if (*err != 0) return;
  sip->cameraBpix = static_cast<std::uint8_t>(n);
  switch (sb_peek_class(ctx->stream, err)) {
    case SB_CLASS_END:
      return;
    case SB_CLASS_LETTER:
      read_text(ctx, &sip->camBadFile, err);
      if (*err == 0) ctx->badPixelFileNamed = true;
      return;
    default:
      sb_syntax_error("Expected non-numeric string.", err);
      return;
  }
}

// Camera SplitX | SplitY <pos> <n>
void camera_split(sb_read_ctx_t* ctx, int direction, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sip->cameraSplit[0] = direction;
  std::int32_t pos = sb_get_int(ctx->stream, err, 1, 2047);
  if (*err != 0) return;
  sip->cameraSplit[1] = pos;
  std::int32_t n = sb_get_int(ctx->stream, err, 0, 10);
  if (*err != 0) return;
  sip->cameraSplit[2] = n;
}

// Camera Trans <i> <x> <y>: the translations belong to magnifications, so these come first.
void camera_trans(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  if (sip->magCount == 0) {
    sb_read_error(
        "A NomMag or SysMag specification must appear\nbefore a Camera Trans specification.");
    return;
  }
  std::int32_t i = sb_get_int(ctx->stream, err, 0, SYS_MAX_MAGS - 1);
  std::int32_t x = sb_get_int(ctx->stream, err, -2047, 2047);
  std::int32_t y = sb_get_int(ctx->stream, err, -2047, 2047);
  if (*err != 0) return;
  sip->cameraTrans[i] = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
}

// Reads an int in [min, max] into a field of any integer type.
template <typename T>
void read_int(sb_read_ctx_t* ctx, T* field, std::int32_t min, std::int32_t max, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, min, max);
  if (*err == 0) *field = static_cast<T>(v);
}

// Camera <sub-statement> ...
void camera_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  switch (token) {
    case SB_TOK_TYPE:
      camera_type(ctx, err);
      return;
    case SB_TOK_CONFIG:
      camera_config(ctx, err);
      return;
    case SB_TOK_FILE:
      camera_file(ctx, err);
      return;
    case SB_TOK_DARK:
      read_int(ctx, &sip->cameraDark, 0, 32767, err);
      return;
    case SB_TOK_ALIGN:
      camera_align(ctx, err);
      return;
    case SB_TOK_BAD:
    case SB_TOK_BPIXELS:
      camera_bad_pixels(ctx, err);
      return;
    case SB_TOK_BPIX:
      camera_bpix(ctx, err);
      return;
    case SB_TOK_OPTIONS:
      read_int(ctx, &sip->cameraOptions, 0, 268435455, err);
      return;
    case SB_TOK_PERIOD:
      // Kept readable for old files; the loop skips the rest of the line.
      return;
    case SB_TOK_PLL:
      read_int(ctx, &sip->cameraPll, 0, 1, err);
      return;
    case SB_TOK_SPLITX:
      camera_split(ctx, 1, err);
      return;
    case SB_TOK_SPLITY:
      camera_split(ctx, 2, err);
      return;
    case SB_TOK_TRANS:
      camera_trans(ctx, err);
      return;
    default:
      sb_unexpected(token, err);
      return;
  }
}

// ADC Clock <n>
void adc_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  if (token != SB_TOK_CLOCK) {
    sb_unexpected(token, err);
    return;
  }
  read_int(ctx, &ctx->sip->adcClock, 0, 511, err);
}

// ---------------------------------------------------------------------------------------------
// 4. Light and LLC
// ---------------------------------------------------------------------------------------------

// Light <type> [entries]: an entry is a wavelength in micrometres or [wavelength,bandwidth].
void light_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  std::int32_t type = 0;
  if (*err != 0 || !token_value(light_type_table, token, &type)) {
    sb_unexpected(token, err);
    return;
  }
  sip->lightType = static_cast<LIGHT_TYPE>(type);

  // The board's own wavelengths first; the file's entries replace them from entry 0 on.
  auto only_first = [sip](double wavelength) {
    sip->lightWave[0].wavelength = wavelength;
    for (int i = 1; i < SYS_MAX_LIGHTS; ++i) sip->lightWave[i].wavelength = 0.0;
  };
  if (sip->sysType == SYS_ZEB410) {
    only_first(0.655e-6);
  } else if (sip->instrBdType == BD_TARN) {
    only_first(12.75e-6);
  } else if (sip->instrBdType == BD_VANT) {
    only_first(9e-6);
  } else if (sip->instrBdType != BD_CAN) {
    for (sys_light_wave_t& w : sip->lightWave) w = {632.8e-9, 0.0};
  }

  int n = 0;
  while (n < SYS_MAX_LIGHTS) {
    double wavelength = 0.0;
    double bandwidth = 0.0;
    switch (sb_peek_class(ctx->stream, err)) {
      case SB_CLASS_END:
        if (n == 0 && sip->lightType != LIGHT_HENE) {
          sb_syntax_error("At least one wavelength value required.", err);
        }
        return;
      case SB_CLASS_NUMBER:
        wavelength = sb_get_double(ctx->stream, err, 0.1, 15.0);
        break;
      case SB_CLASS_BRACKET:
        if (!expect_word(ctx, "[", err)) return;
        wavelength = sb_get_double(ctx->stream, err, 0.1, 15.0);
        if (!expect_word(ctx, ",", err)) return;
        bandwidth = sb_get_double(ctx->stream, err, 0.0, 1.0);
        if (!expect_word(ctx, "]", err)) return;
        break;
      default:
        if (*err == 0) sb_syntax_error("Syntax error.", err);
        return;
    }
    if (*err != 0) return;
    sip->lightWave[n++] = {wavelength * 1e-6, bandwidth * 1e-6};
    ctx->lightGiven = true;
  }
}

// Reads a pair of ints in [min, max] into one member of both LED limits of a light.
void read_led_limits(sb_read_ctx_t* ctx, llc_info_t* llc, std::uint16_t llc_led_limit_t::*member,
                     std::int32_t max, err_code_t* err) {
  for (llc_led_limit_t& limit : llc->ledLimits) {
    std::int32_t v = sb_get_int(ctx->stream, err, 0, max);
    if (*err != 0) return;
    limit.*member = static_cast<std::uint16_t>(v);
  }
}

// LLC AvgCurLimit | FwdVoltage <a> <b> [<c> <d>]
void llc_led_limits(sb_read_ctx_t* ctx, std::uint16_t llc_led_limit_t::*member, std::int32_t max,
                    err_code_t* err) {
  read_led_limits(ctx, &ctx->sip->llc[0], member, max, err);
  if (*err == 0 && number_follows(ctx, err)) {
    read_led_limits(ctx, &ctx->sip->llc[1], member, max, err);
  }
}

// LLC Range <min> <max> [<min1> <max1>]
void llc_range(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  std::int32_t lo = sb_get_int(ctx->stream, err, 0, 65535);
  std::int32_t hi = sb_get_int(ctx->stream, err, 0, 65535);
  if (*err != 0) return;
  sip->llc[0].rangeMin = static_cast<std::uint16_t>(lo);
  sip->llc[0].rangeMax = static_cast<std::uint16_t>(hi);
  ctx->llcRangeCount = 1;
  switch (sb_peek_class(ctx->stream, err)) {
    case SB_CLASS_END:
      return;
    case SB_CLASS_NUMBER:
      break;
    default:
      sb_syntax_error("Expected number.", err);
      return;
  }
  lo = sb_get_int(ctx->stream, err, 0, 4096);
  hi = sb_get_int(ctx->stream, err, 0, 4096);
  if (*err != 0) return;
  sip->llc[1].rangeMin = static_cast<std::uint16_t>(lo);
  sip->llc[1].rangeMax = static_cast<std::uint16_t>(hi);
  ctx->llcRangeCount = 2;
}

// LLC Instr lq240ks <port> | lq240ks_b <port> | tarn
void llc_instr(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  char* word = sb_get_word(ctx->stream, err);
  if (word == nullptr) return;
  std::int32_t type = 0;
  const bool known = sys_enum_lookup(llc_instr_type_table, word, &type) && type != 0;
  sb_free_word(&word);
  if (!known) {
    *err = ERR_SB_CALFILE_SYNTAX;
    return;
  }
  sip->llcInstrType = static_cast<LLC_INSTR_TYPE>(type);
  if (type != LLC_INSTR_TARN) read_text(ctx, &sip->llcInstrPort, err);
}

// LLC <sub-statement> ...
void llc_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  switch (token) {
    case SB_TOK_RANGE:
      llc_range(ctx, err);
      return;
    case SB_TOK_TARGET:
      read_int(ctx, &sip->llc[0].target, 64, 255, err);
      if (*err == 0) ctx->llcTargetGiven = true;
      return;
    case SB_TOK_CONFIG: {
      // Bit 0 marks the configuration as given, whatever the file wrote.
      std::int32_t c0 = sb_get_int(ctx->stream, err, 0, 255);
      if (*err != 0) return;
      sip->llc[0].ledConfig = static_cast<std::uint8_t>(c0 | 1);
      if (!number_follows(ctx, err)) return;
      std::int32_t c1 = sb_get_int(ctx->stream, err, 0, 255);
      if (*err != 0) return;
      sip->llc[1].ledConfig = static_cast<std::uint8_t>(c1 | 1);
      return;
    }
    case SB_TOK_FREQ: {
      std::int32_t f = sb_get_int(ctx->stream, err, 0, 1000000);
      if (*err != 0) return;
      for (llc_info_t& llc : sip->llc) llc.pwmFreq = f;
      return;
    }
    case SB_TOK_ALIGNMODEPCT: {
      double p = sb_get_double(ctx->stream, err, 0.0, 100.0);
      if (*err != 0) return;
      for (llc_info_t& llc : sip->llc) llc.alignModePct = static_cast<float>(p);
      return;
    }
    case SB_TOK_AVGCURLIMIT:
      llc_led_limits(ctx, &llc_led_limit_t::avgCurLimit, 1000, err);
      return;
    case SB_TOK_FWDVOLTAGE:
      llc_led_limits(ctx, &llc_led_limit_t::fwdVoltage, 10000, err);
      return;
    case SB_TOK_INSTR:
      llc_instr(ctx, err);
      return;
    case SB_TOK_OPTIONS:
      read_int(ctx, &sip->llcOptions, 0, 268435455, err);
      return;
    default:
      sb_unexpected(token, err);
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// 5. Magnifications, ScanCal, PIFOC and PZT
// ---------------------------------------------------------------------------------------------

// NomMag | SysMag <m1> [... <m15>]: both lists must give the same number of magnifications.
void mag_statement(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  double* mags = token == SB_TOK_NOMMAG ? sip->nomMag : sip->sysMag;
  std::fill(mags, mags + SYS_MAX_MAGS, 0.0);
  if (!number_follows(ctx, err)) {
    if (*err == 0) sb_syntax_error("Expected number.", err);
    return;
  }
  int n = 0;
  do {
    if (n == SYS_MAX_MAGS) {
      sb_syntax_error("Too many NomMag or SysMag values.", err);
      return;
    }
    double m = sb_get_double(ctx->stream, err, 0.0, 100.0);
    if (*err != 0) return;
    mags[n++] = m;
  } while (number_follows(ctx, err));
  if (*err != 0) return;
  if (sip->magCount != 0 && sip->magCount != n) {
    sb_read_error("The number of NomMag values and\nthe number of SysMag values are mismatched.");
    *err = ERR_SB_CALFILE_INCONSISTENT;
    return;
  }
  sip->magCount = n;
}

// ScanCal <a> [<b>]
void scan_cal_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  double a = sb_get_double(ctx->stream, err, 0.85, 1.15);
  if (*err != 0) return;
  sip->scanCal[0] = a;
  if (!number_follows(ctx, err)) return;
  double b = sb_get_double(ctx->stream, err, 0.85, 1.15);
  if (*err == 0) sip->scanCal[1] = b;
}

// The PIFOC record, created zero-filled on first use; null when it could not be (the read
// then ends).
pifoc_info_t* pifoc_record(sb_read_ctx_t* ctx, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  if (sip->pifoc == nullptr) {
    sip->pifoc = static_cast<pifoc_info_t*>(u_calloc_fn(1, sizeof(pifoc_info_t)));
    if (sip->pifoc == nullptr) stop_read(ctx, ERR_NO_MEM, err);
  }
  return sip->pifoc;
}

// Pifoc <id> [<gain> <beta>] and PZTId <id>
void pifoc_statement(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  pifoc_info_t* pifoc = pifoc_record(ctx, err);
  if (pifoc == nullptr) return;
  std::int32_t id = sb_get_int(ctx->stream, err, 0, token == SB_TOK_PIFOC ? 999999 : 99999);
  if (*err != 0) return;
  pifoc->id = id;
  pifoc->gain = PIFOC_GAIN_DEFAULT;
  pifoc->beta = PIFOC_BETA_DEFAULT;
  ctx->pifocGiven = true;
  if (token != SB_TOK_PIFOC || !number_follows(ctx, err)) return;

  double gain = sb_get_double(ctx->stream, err, 0.5, 2.0);
  if (*err != 0) return;
  pifoc->gain = gain;
  constexpr double kBetaMin = 0.005;
  constexpr double kBetaMax = 0.1;
  double beta = sb_get_double(ctx->stream, err, 0.0, kBetaMax);
  if (*err != 0) return;
  // 0 switches the time model off; a slope between 0 and the minimum is a typing error.
  if (beta != 0.0 && beta < kBetaMin) {
    sb_read_error("Beta = %g is non-zero and is not in range [%g,%g]", beta, kBetaMin, kBetaMax);
    *err = ERR_SB_CALFILE_VALUE_RANGE;
    return;
  }
  pifoc->beta = beta;
}

// PifocType <t>
void pifoc_type_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  pifoc_info_t* pifoc = pifoc_record(ctx, err);
  if (pifoc != nullptr) read_int(ctx, &pifoc->scannerType, 0, 2, err);
}

// PifocPolarity <p>
void pifoc_polarity_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  read_int(ctx, &ctx->sip->pifocPolarity, -1, 1, err);
}

// PztPwr <p>
void pzt_pwr_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  read_int(ctx, &ctx->sip->pztPwr, -1, 1000, err);
}

// ---------------------------------------------------------------------------------------------
// 6. End of file
// ---------------------------------------------------------------------------------------------

err_code_t incomplete(const char* message) {
  sb_read_error("%s", message);
  return ERR_SB_CALFILE_INCOMPLETE;
}

bool sys_type_in(SYS_TYPE type, std::initializer_list<SYS_TYPE> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

err_code_t finish_file(sb_read_ctx_t* ctx) {
  err_code_t err = sb_check_cal_complete(ctx);
  if (err != 0) return err;
  sb_set_llc_range_defaults(ctx->sip, ctx->llcRangeCount);
  sb_refuse_zoom_turret(ctx->sip);
  return 0;
}

constexpr sb_statement_row_t kRows[] = {
    {SB_TOK_INSTRCOMM, instr_comm_statement},
    {SB_TOK_MACADDRESS, mac_address_statement},
    {SB_TOK_CAMERA, camera_statement},
    {SB_TOK_ADC, adc_statement},
    {SB_TOK_LIGHT, light_statement},
    {SB_TOK_LLC, llc_statement},
    {SB_TOK_NOMMAG, mag_statement},
    {SB_TOK_SYSMAG, mag_statement},
    {SB_TOK_SCANCAL, scan_cal_statement},
    {SB_TOK_PIFOC, pifoc_statement},
    {SB_TOK_PZTID, pifoc_statement},
    {SB_TOK_PIFOCTYPE, pifoc_type_statement},
    {SB_TOK_PIFOCPOLARITY, pifoc_polarity_statement},
    {SB_TOK_PZTPWR, pzt_pwr_statement},
};

}  // namespace

err_code_t sb_check_cal_complete(const sb_read_ctx_t* ctx) {
  const sys_info_t* sip = ctx->sip;
  const SYS_TYPE sys = sip->sysType;
  const INSTR_BD_TYPE board = sip->instrBdType;

  if (sys == SYS_UNKNOWN) return incomplete("Missing system type info.");
  if (!ctx->versionGiven) {
    return incomplete("Missing frame grabber and instrument board Version info.");
  }
  if (board != BD_NONE && board != BD_TARN && board != BD_NOTNEEDED && !ctx->portGiven) {
    return incomplete("Missing InstrComm info.");
  }
  // A CAN bridge is found by its MAC address alone; without one the instrument cannot be
  // reached, and the writer could not save the record.
  if (board == BD_CAN && sip->canInfo == nullptr) {
    return incomplete("Missing MAC Address for CAN bus.");
  }
  if (sys_type_in(sys, {SYS_TARN, SYS_VANT, SYS_WENDRIK}) && !ctx->invertDataGiven) {
    return incomplete("Missing InvertData info.");
  }
  if (sys == SYS_VANT && sip->motionCtrlConfig == nullptr) {
    msg_callback("Missing MotionCtrl info.\n");
  }
  if (sys_type_in(sys, {SYS_PRELL, SYS_PRELL_CAN})) {
    if (!ctx->wmPortGiven) {
      msg_callback("Calibration file missing wave monitor comm info\n");
      return ERR_SB_CALFILE_INCOMPLETE;
    }
    if (!ctx->wmOpdGiven) {
      msg_callback("Calibration file missing wave monitor OPD info\n");
      return ERR_SB_CALFILE_INCOMPLETE;
    }
  }
  if (sys_type_in(sys, {SYS_HESK_CAN, SYS_YBLORR, SYS_YBLORRCAN}) && !ctx->sysGainGiven) {
    msg_callback("Calibration file missing system gain.\n");
  }
  if (ctx->badPixelFileNamed && ctx->badPixelCount > 0) {
    sb_read_error("Bad Camera pixels specified twice using: camera bad or bpixels and camera bpix");
    return ERR_SB_CALFILE_INVALID;
  }
  if (!ctx->llcTargetGiven &&
      (board == BD_LORR ||
       sys_type_in(sys, {SYS_LORRCAN, SYS_PRELL_CAN, SYS_HOLLINPH, SYS_JDXCAN, SYS_HESK_CAN}))) {
    return incomplete("Missing LLCTarget info.");
  }
  if (sip->fgType != FG_NONE && sip->cameraType == CAM_UNKNOWN) {
    return incomplete("Missing Camera Type info.");
  }
  if ((board == BD_BRANT || board == BD_TARN) && !ctx->lightGiven) {
    return incomplete("Missing Light info.");
  }
  if (sys_type_in(sys, {SYS_OLVEXBR, SYS_OLVEXBRLR, SYS_OLVEXBRICO, SYS_OLVEXBRLRICO, SYS_HX3100,
                        SYS_HX310S, SYS_HX410S, SYS_HX4100, SYS_OLVEXDELTA, SYS_VANT}) &&
      !ctx->pifocGiven) {
    return incomplete("Missing PIFOC info.");
  }
  return 0;
}

void sb_set_llc_range_defaults(sys_info_t* sip, int llcRangeCount) {
  auto set = [](llc_info_t* llc, std::uint16_t lo, std::uint16_t hi) {
    llc->rangeMin = lo;
    llc->rangeMax = hi;
  };
  // The ZEB410 camera's full scale decides its range, whatever the file says.
  auto zeb410 = [&] { set(&sip->llc[0], 2, sip->cameraType == CAM_DGFLY1024 ? 800 : 532); };
  switch (sip->instrBdType) {
    case BD_LORR:
    case BD_HESK:
      if (llcRangeCount == 0) set(&sip->llc[0], 10, 159);
      break;
    case BD_TARN:
      if (sip->sysType == SYS_ZEB410) {
        zeb410();
      } else if (llcRangeCount == 0) {
        set(&sip->llc[0], 0, 4095);
      }
      break;
    case BD_NOTNEEDED:
      if (sip->sysType == SYS_ZEB410) {
        zeb410();
      } else {
        set(&sip->llc[0], 10, 159);
      }
      break;
    case BD_VANT:
      if (llcRangeCount == 0) set(&sip->llc[0], 0, 3685);
      break;
    case BD_BRANT:
      if (llcRangeCount == 0) set(&sip->llc[0], 0, 4095);
      if (llcRangeCount < 2) set(&sip->llc[1], 0, 100);
      break;
    case BD_CAN:
      if (llcRangeCount == 0) set(&sip->llc[0], 0, 65535);
      if (llcRangeCount < 2) set(&sip->llc[1], 0, 65535);
      break;
    default:
      break;
  }
}

void sb_refuse_zoom_turret(sys_info_t* sip) {
  constexpr std::int32_t kMotorizedZoom = 2;
  if (sip->instrBdType != BD_CAN && sip->zoomType == kMotorizedZoom) {
    sb_read_error("This instrument cannot have a motorized zoom.");
    sip->zoomType = 0;
  }
  if (sip->instrBdType == BD_CAN && sys_type_in(sip->sysType, {SYS_HX3100, SYS_HX4100}) &&
      !sys_has_brush_motor(sip)) {
    if (sip->turretType != 0) {
      sb_read_error("This instrument cannot have a motorized turret, no dual brush motor board.");
      sip->turretType = 0;
      sip->turretPositions = 1;
    }
    if (sip->zoomType != 0) {
      sb_read_error("This instrument cannot have a motorized zoom, no dual brush motor board.");
      sip->zoomType = 0;
    }
  }
}

sb_statement_set_t sb_reader_statements() { return {kRows, std::size(kRows), finish_file}; }
