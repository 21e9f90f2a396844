// Component statements of the calibration file.
//
// Divisions, in this order:
//   1. Argument helpers
//   2. Time values
//   3. Motion and axes
//   4. Position instrument and temperature sensor
//   5. Wave monitor, wavemeter and wave generator
//   6. Encoded zoom
//   7. Radius scales
//   8. VANT instrument
//   9. Flags, turret, zoom and other settings
//  10. The statement rows

#include "calibration/cal_components.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>

#include "calibration/cal_statements.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/hooks.h"
#include "instrument/can/enc_zoom.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 1. Argument helpers
// ---------------------------------------------------------------------------------------------

constexpr double kFloatLimit = 3.4028235e38;  // the float range as the file states it

// A double within the float range, as a float; the file's bound is a hair above FLT_MAX.
float to_float(double v) { return static_cast<float>(std::clamp<double>(v, -FLT_MAX, FLT_MAX)); }

// A word of the statement into an owned text field.
void read_text(sb_read_ctx_t* ctx, err_code_t* err, char** field) {
  char* word = sb_get_word(ctx->stream, err);
  // Without a word the field keeps its old text, and *err is whatever sb_get_word left there.
  if (word != nullptr) {
    // Copied to *err only on failure, so that a successful store cannot clear a code that is
    // already set.
    err_code_t e = sys_set_text(field, word);
    if (e != 0) *err = e;
  }
  sb_free_word(&word);
}

// The lengths are compared first because std::equal, given no end for b, would otherwise read as
// many characters from b as a holds. The casts matter too: std::tolower is undefined for a
// negative char.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether an optional number follows on this line. Nothing more on the line answers false;
// something else reports `message` (or, without one, leaves a bare syntax error).
bool optional_number(sb_read_ctx_t* ctx, err_code_t* err, const char* message) {
  // The class is only peeked at, so the number itself is still there for the caller to read.
  sb_class_t c = sb_peek_class(ctx->stream, err);
  // False stands both for a line that ends here and for a fault; a caller that must tell them
  // apart looks at *err.
  if (*err != 0 || c == SB_CLASS_END) return false;
  if (c == SB_CLASS_NUMBER) return true;
  if (message != nullptr) {
    sb_syntax_error(message, err);
  } else {
    *err = ERR_SB_CALFILE_SYNTAX;
  }
  return false;
}

// A number that must follow on this line.
bool required_number(sb_read_ctx_t* ctx, err_code_t* err) {
  if (*err != 0) return false;
  if (sb_peek_class(ctx->stream, err) == SB_CLASS_NUMBER) return true;
  // Reported only when the peek itself went well, so that its own code is not overwritten.
  if (*err == 0) sb_syntax_error("Expected number.", err);
  return false;
}

// Ends the read at once: a sub-record could not be created.
void stop_read(sb_read_ctx_t* ctx, err_code_t* err, err_code_t code) {
  *err = code;
  ctx->stop = true;
}

// Axis slot of the per-axis statements, in the record's order A, B, P, R, T, X, Y, Z.
int axis_slot(sb_token_t token, sb_token_t first) { return static_cast<int>(token - first); }
// The slot is a plain difference of token values, A giving 0 and Z giving 7, so the eight tokens
// must stay consecutive and in the record's order. These checks catch a token added or removed
// between the ends, but not two that are swapped.
static_assert(SB_TOK_AXISCOMP_Z - SB_TOK_AXISCOMP_A == SYS_N_AXES - 1);
static_assert(SB_TOK_PIDVALS_Z - SB_TOK_PIDVALS_A == SYS_N_AXES - 1);

}  // namespace

// ---------------------------------------------------------------------------------------------
// 2. Time values
// ---------------------------------------------------------------------------------------------

int sb_get_time(sb_stream_t* stream, err_code_t* err, const double* unitSeconds, int nUnits,
                double limitSeconds, std::int64_t* seconds) {
  // Reads numbers separated by colons, the first weighted by unitSeconds[0], and returns how many
  // were read. With units 3600, 60 and 1, "1:30" makes the total 3600 and then 5400, stops at the
  // end of the line and returns 2. *seconds is rewritten after each part, so a fault in a later
  // part leaves the sum of the earlier ones there, and a fault in the first leaves the caller's
  // value.
  if (*err != 0) return 0;
  double total = 0;
  int parts = 0;
  while (parts < nUnits) {
    // A part may be a fraction and may exceed its usual span, up to 100: with a first unit of
    // 3600, a lone "1.5" gives 5400 seconds.
    double v = sb_get_double(stream, err, 0, 100);
    if (*err != 0) break;
    total += v * unitSeconds[parts];
    ++parts;
    // Tested before the store, so *seconds does not receive a total above the limit; a total equal
    // to it passes.
    if (total > limitSeconds) {
      sb_read_error("Value out-of-range.");
      *err = ERR_SB_CALFILE_VALUE_RANGE;
      break;
    }
    *seconds = static_cast<std::int64_t>(total);
    // With all parts read, the loop ends without looking at what follows. vant_temperature relies
    // on this for the number after its time.
    if (parts == nUnits) break;
    sb_class_t c = sb_peek_class(stream, err);
    if (c == SB_CLASS_END) break;
    if (c != SB_CLASS_COLON) {
      sb_syntax_error("Syntax error.", err);
      break;
    }
    // The colon has to be taken off the stream as a word of its own before the next number can be
    // read.
    char* colon = sb_get_word(stream, err);
    sb_free_word(&colon);
    if (*err != 0) break;
  }
  return parts;
}

namespace {

// ---------------------------------------------------------------------------------------------
// 3. Motion and axes
// ---------------------------------------------------------------------------------------------

// MotionCtrl <config> <device>
void motion_ctrl(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  // Each word is stored as it is read, so a missing device still leaves the new configuration in
  // the record.
  read_text(ctx, err, &ctx->sip->motionCtrlConfig);
  read_text(ctx, err, &ctx->sip->motionCtrlDevice);
}

// XAxisBacklash, YAxisBacklash 0..1000; ZAxisBacklash 0..100. Kept with single precision.
void axis_backlash(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  double max = token == SB_TOK_ZAXISBACKLASH ? 100 : 1000;
  double v = sb_get_double(ctx->stream, err, 0, max);
  if (*err != 0) return;
  // Rounded to float and widened again, so the field holds the single-precision value: 0.1 is kept
  // as about 0.1000000015.
  double single = static_cast<float>(v);
  if (token == SB_TOK_XAXISBACKLASH) sip->xAxisBacklash = single;
  if (token == SB_TOK_YAXISBACKLASH) sip->yAxisBacklash = single;
  if (token == SB_TOK_ZAXISBACKLASH) sip->zAxisBacklash = single;
}

// The factor must lie within 0.15 of 1; on a fault the field keeps its earlier value.
void z_axis_cal(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  double v = sb_get_double(ctx->stream, err, 0.85, 1.15);
  if (*err == 0) ctx->sip->zAxisCal = static_cast<float>(v);
}

void z_encoder(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 1);
  if (*err == 0) ctx->sip->zEncoder = static_cast<std::uint8_t>(v);
}

// The statement's token speaks of ZCan, but the field it sets is zExternalClosedLoop.
void z_can_closed_loop(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 1);
  if (*err == 0) ctx->sip->zExternalClosedLoop = static_cast<std::uint8_t>(v);
}

// Serves all eight axes; the token alone decides which slot receives the text.
void axis_comp(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  read_text(ctx, err, &ctx->sip->axisComp[axis_slot(token, SB_TOK_AXISCOMP_A)]);
}

// PidVals_<axis> [Fast|Slow] p1 p2 p3 p4 flag p6 g1 g2 g3 g4
void pid_vals(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  // A reference to the record's own pointer, so the allocation below lands directly in the record.
  pid_vals_t*& pid = ctx->sip->pidVals[axis_slot(token, SB_TOK_PIDVALS_A)];
  if (pid == nullptr) {
    pid = static_cast<pid_vals_t*>(u_malloc_fn(sizeof(pid_vals_t)));
    if (pid == nullptr) {
      *err = ERR_NO_MEM;
      return;
    }
    // The memory comes uninitialised, and a line may name one set only or break off early, so both
    // sets get defaults first. This happens only on the axis's first statement; a later one
    // changes the values it reads and keeps the rest, so a Fast line and a Slow line for one axis
    // add up.
    pid->fast = PID_SET_DEFAULT;
    pid->slow = PID_SET_DEFAULT;
  }
  bool toFast = true;
  bool toSlow = true;
  // The word is optional: a line that begins with a number goes straight to the values and fills
  // both sets.
  if (sb_peek_class(ctx->stream, err) == SB_CLASS_LETTER) {
    char* word = sb_get_word(ctx->stream, err);
    if (word != nullptr) {
      // The writer writes "Fast"; any case is read.
      if (equals_ignoring_case(word, "fast")) {
        toSlow = false;
      } else if (equals_ignoring_case(word, "slow")) {
        toFast = false;
      } else {
        // Each store below checks *err first, so nothing from a line with an unknown word reaches
        // the record.
        sb_syntax_error("Unrecognized string.", err);
      }
    }
    sb_free_word(&word);
  }

  // Each value is stored as soon as it is read, so a fault leaves the ones before it.
  auto store_int = [&](std::int32_t pid_set_t::*field, std::int32_t min, std::int32_t max) {
    // The member pointer lets one lambda serve each integer field, writing it to the fast set, the
    // slow set or both.
    std::int32_t v = sb_get_int(ctx->stream, err, min, max);
    if (*err != 0) return;
    if (toFast) pid->fast.*field = v;
    if (toSlow) pid->slow.*field = v;
  };
  // Gains are read as doubles from -2 to 2 and kept in single precision.
  auto store_gain = [&](float pid_set_t::*field) {
    double v = sb_get_double(ctx->stream, err, -2, 2);
    if (*err != 0) return;
    if (toFast) pid->fast.*field = static_cast<float>(v);
    if (toSlow) pid->slow.*field = static_cast<float>(v);
  };
  // The bounds are -2^23 and 2^23 - 1, the range of a signed 24-bit integer; p3, p4 and p6 take
  // only its non-negative half.
  store_int(&pid_set_t::p1, -8388608, 8388607);
  store_int(&pid_set_t::p2, -8388608, 8388607);
  store_int(&pid_set_t::p3, 0, 8388607);
  store_int(&pid_set_t::p4, 0, 8388607);
  // Read apart from the others because its field is 8 bits wide and does not fit the member
  // pointer type of store_int.
  std::int32_t flag = sb_get_int(ctx->stream, err, 0, 1);
  if (*err == 0) {
    if (toFast) pid->fast.flag = static_cast<std::uint8_t>(flag);
    if (toSlow) pid->slow.flag = static_cast<std::uint8_t>(flag);
  }
  store_int(&pid_set_t::p6, 0, 8388607);
  store_gain(&pid_set_t::g1);
  store_gain(&pid_set_t::g2);
  store_gain(&pid_set_t::g3);
  store_gain(&pid_set_t::g4);
}

void pendent_menu(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  read_text(ctx, err, &ctx->sip->pendentMenu);
}

// Remote <word>: accepted for old files; nothing uses it.
void remote(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  // The word is still read, so that it does not stay on the line as an unread argument.
  char* word = sb_get_word(ctx->stream, err);
  sb_free_word(&word);
}

// ---------------------------------------------------------------------------------------------
// 4. Position instrument and temperature sensor
// ---------------------------------------------------------------------------------------------

// PosInstr <type> <device> [<config>]
void pos_instr(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  sb_token_t type = sb_get_keyword(ctx->stream, err);
  // The token is turned back into its keyword because pos_instr_type_table is searched by text. A
  // read fault and a keyword that is not in the table take the same way out through sb_unexpected.
  const char* keyword = *err == 0 ? sb_token_keyword(type) : nullptr;
  std::int32_t value = 0;
  if (keyword == nullptr || !sys_enum_lookup(pos_instr_type_table, keyword, &value)) {
    sb_unexpected(type, err);
    return;
  }
  sip->posInstrType = static_cast<POS_INSTR_TYPE>(value);
  read_text(ctx, err, &sip->posInstrDevice);
  if (*err != 0) return;
  if (sb_peek_class(ctx->stream, err) == SB_CLASS_END) {
    // A statement without a configuration drops one left by an earlier statement, so the record
    // matches the last PosInstr line. The check on *err keeps the old text when the peek itself
    // failed.
    if (*err == 0) sys_free_text(&sip->posInstrConfig);
    return;
  }
  read_text(ctx, err, &sip->posInstrConfig);
}

// TempSensor euro2216e <port>
void temp_sensor(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  char* word = sb_get_word(ctx->stream, err);
  if (word != nullptr) {
    // The one sensor name accepted, in any case; another word leaves the type as it was and gives
    // a syntax code without a message.
    if (equals_ignoring_case(word, "euro2216e")) {
      ctx->sip->tempSensorType = TEMP_SENSOR_EURO2216E;
    } else {
      *err = ERR_SB_CALFILE_SYNTAX;
    }
  }
  sb_free_word(&word);
  read_text(ctx, err, &ctx->sip->tempSensorPort);
}

// ---------------------------------------------------------------------------------------------
// 5. Wave monitor, wavemeter and wave generator
// ---------------------------------------------------------------------------------------------

constexpr double kIntLimit = 2147483647;

// wmPortGiven notes that the file itself named the port, and is set only once the text is stored.
void wm_comm(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  read_text(ctx, err, &ctx->sip->wmComm);
  if (*err == 0) ctx->wmPortGiven = true;
}

// The gain is narrowed to float, whereas wm_mon_opd below keeps its value as a double. Both set
// their flag only after a value is stored, so a faulty line does not count as given.
void wm_sys_gain(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  double v = sb_get_double(ctx->stream, err, 0, kIntLimit);
  if (*err != 0) return;
  ctx->sip->wmSysGain = static_cast<float>(v);
  ctx->sysGainGiven = true;
}

void wm_mon_opd(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  double v = sb_get_double(ctx->stream, err, 0, kIntLimit);
  if (*err != 0) return;
  ctx->sip->wmMonOPD = v;
  ctx->wmOpdGiven = true;
}

// wmTuneRange, wmTuneRate <a> <b>: the first value is the upper end, kept in [1].
void wm_tune(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  double* pair = token == SB_TOK_WMTUNERANGE ? ctx->sip->wmTuneRange : ctx->sip->wmTuneRate;
  double a = sb_get_double(ctx->stream, err, 0, kIntLimit);
  if (*err != 0) return;
  // Both values are scaled by 1e9. "wmTuneRange 5 2" stores 5e9 in pair[1] and then 2e9 in
  // pair[0]; if the second number is missing, pair[1] has already changed.
  pair[1] = a * 1e9;
  if (!required_number(ctx, err)) return;
  double b = sb_get_double(ctx->stream, err, 0, kIntLimit);
  if (*err == 0) pair[0] = b * 1e9;
}

// wmMaxBuckets <n> <m>, m in units of 1048576 bytes. The memory field is a signed 32-bit
// count of bytes, so m stops at 2047.
void wm_max_buckets(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t n = sb_get_int(ctx->stream, err, 0, 2147483647);
  if (*err != 0) return;
  ctx->sip->wmMaxBuckets = n;
  if (!required_number(ctx, err)) return;
  constexpr std::int32_t kMaxMebibytes = std::numeric_limits<std::int32_t>::max() / 1048576;
  std::int32_t m = sb_get_int(ctx->stream, err, 0, kMaxMebibytes);
  // The largest m gives 2047 * 1048576 = 2146435072, which still fits; 2048 would give 2147483648,
  // one more than the field can hold.
  if (*err == 0) ctx->sip->wmMaxMemory = m * 1048576;
}

// Unlike invert_data, this sets no flag to say that the statement was given.
void vantsi_invert_data(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 255);
  if (*err == 0) ctx->sip->vantsiInvertData = static_cast<std::uint8_t>(v);
}

// AbsWaveMeter <mode> <port>
void abs_wave_meter(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  // The mode is stored before the port is read, so a fault in the port leaves the new mode with
  // the old port.
  std::int32_t mode = sb_get_int(ctx->stream, err, 0, 1);
  if (*err != 0) return;
  ctx->sip->absWaveMeterMode = mode;
  read_text(ctx, err, &ctx->sip->absWaveMeter);
}

// A GPIB number written as a word: the decimal integer at its start. A word that does not
// begin with one is a syntax error.
bool word_number(sb_read_ctx_t* ctx, err_code_t* err, std::int32_t* value) {
  char* word = sb_get_word(ctx->stream, err);
  if (word == nullptr) return false;
  const char* end = word + std::strlen(word);
  // std::from_chars skips no leading blanks and takes no plus sign, and it stops at the first
  // character that is not part of the number: "7abc" gives 7, "abc" is a syntax error. On failure
  // it leaves *value as it was.
  auto [ptr, ec] = std::from_chars(word, end, *value);
  bool ok = false;
  if (ec == std::errc::result_out_of_range) {
    sb_read_error("Value out-of-range.");
    *err = ERR_SB_CALFILE_VALUE_RANGE;
  } else if (ec != std::errc() || ptr == word) {
    *err = ERR_SB_CALFILE_SYNTAX;
  } else {
    ok = true;
  }
  // Released after the tests above, since ptr and end point into the word.
  sb_free_word(&word);
  return ok;
}

// DynWaveGen <board> <primary> <secondary>; a statement that fails leaves no generator.
void dyn_wave_gen(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  // The generator must exist before the values are read, because each one is stored straight into
  // it. If it cannot be created, the whole read ends.
  err_code_t made = dyn_wave_gen_alloc(sip);
  if (made != 0) {
    stop_read(ctx, err, made);
    return;
  }
  dyn_wave_gen_t* dw = sip->dynWaveGen;
  std::int32_t board = 0;
  if (word_number(ctx, err, &board)) {
    dw->gpibBoard = board;
    std::int32_t primary = sb_get_int(ctx->stream, err, 0, 30);
    if (*err == 0) {
      dw->gpibPrimary = primary;
      std::int32_t secondary = 0;
      if (word_number(ctx, err, &secondary)) {
        // A secondary address is either 0 or 96 to 126, so 1 to 95 are refused just like 127 and
        // above.
        if (secondary == 0 || (secondary >= 96 && secondary <= 126)) {
          dw->gpibSecondary = secondary;
        } else {
          sb_read_error("%d out of range [%d,%d] and 0", secondary, 96, 126);
          *err = ERR_SB_CALFILE_VALUE_RANGE;
        }
      }
    }
  }
  // A fault in one of the nested steps falls through to this single check, so a half-filled
  // generator does not stay in the record.
  if (*err != 0) dyn_wave_gen_free(sip);
}

// ---------------------------------------------------------------------------------------------
// 6. Encoded zoom
// ---------------------------------------------------------------------------------------------

// The encoded-zoom record, created on the first statement that needs it; null ends the read.
lorr_enc_zoom_t* enc_zoom(sb_read_ctx_t* ctx, err_code_t* err) {
  // Called by every encoded-zoom statement, so lorr_enc_zoom_alloc has to keep a record that is
  // already there; a fresh one each time would lose the settings of the lines before.
  err_code_t made = lorr_enc_zoom_alloc(ctx->sip);
  if (made != 0) {
    stop_read(ctx, err, made);
    return nullptr;
  }
  return ctx->sip->lorrEncZoom;
}

// The record is created before the value is read, so a faulty statement can still leave an
// encoded-zoom record behind. The same holds for the other statements of this group.
void enc_zoom_config(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  lorr_enc_zoom_t* ez = enc_zoom(ctx, err);
  if (ez == nullptr) return;
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 255);
  if (*err == 0) ez->config = v;
}

void enc_zoom_backlash(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  lorr_enc_zoom_t* ez = enc_zoom(ctx, err);
  if (ez == nullptr) return;
  std::int32_t v = sb_get_int(ctx->stream, err, -1000, 1000);
  if (*err == 0) ez->backlash = v;
}

// LorrEncZoomProgLim, LorrEncZoomWandLim <a> <b>
void enc_zoom_limits(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  lorr_enc_zoom_t* ez = enc_zoom(ctx, err);
  if (ez == nullptr) return;
  std::int32_t* pair = token == SB_TOK_LORRENCZOOMPROGLIM ? ez->progLim : ez->wandLim;
  for (int i = 0; i < 2; ++i) {
    // Each end is stored as soon as it is read, so a fault in the second leaves the first one
    // changed.
    std::int32_t v = sb_get_int(ctx->stream, err, 0, 60000);
    if (*err != 0) return;
    pair[i] = v;
  }
}

// A list of 1 to `capacity` reals on the rest of the line, each stored as it is read. Answers
// the number read; a fault leaves its code.
int read_real_list(sb_read_ctx_t* ctx, err_code_t* err, double min, double max, double* out,
                   int capacity, const char* tooMany) {
  int n = 0;
  // An empty list is a fault here and answers 0.
  if (!required_number(ctx, err)) return 0;
  for (;;) {
    double v = sb_get_double(ctx->stream, err, min, max);
    if (*err != 0) return n;
    out[n++] = v;
    // False means either the end of the line or a fault, and n is returned for both, so callers
    // check *err before using the count.
    if (!optional_number(ctx, err, "Expected number.")) return n;
    // Tested only once another number is known to follow, and before it is read. A list of exactly
    // `capacity` values is accepted, and one more is refused without writing past `out`.
    if (n == capacity) {
      sb_syntax_error(tooMany, err);
      return n;
    }
  }
}

void enc_zoom_std_mags(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  lorr_enc_zoom_t* ez = enc_zoom(ctx, err);
  if (ez == nullptr) return;
  // Cleared first because the values overwrite the old ones as they are read. If the line fails,
  // the count stays 0 and the mixture of new and old magnifications is not counted as valid.
  ez->nStdMags = 0;
  int n = read_real_list(ctx, err, 0, 100, ez->stdMags, LORR_ENC_ZOOM_MAX_MAGS,
                         "Too many LorrEncZoomStdMag values.");
  if (*err == 0) ez->nStdMags = n;
}

void enc_zoom_cal_file(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  lorr_enc_zoom_t* ez = enc_zoom(ctx, err);
  if (ez != nullptr) read_text(ctx, err, &ez->calFile);
}

// ---------------------------------------------------------------------------------------------
// 7. Radius scales
// ---------------------------------------------------------------------------------------------

// EncodedRadiusScale <mode> <a> <b> <count> [<c>]; IntfRadiusScale the same with c required.
void radius_scale(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  bool encoded = token == SB_TOK_ENCODEDRADIUSSCALE;
  radius_scale_t& rs = encoded ? ctx->sip->encodedRadiusScale : ctx->sip->intfRadiusScale;
  // Set before the first value is read, so a statement that fails later still counts as given,
  // with the values read up to the fault.
  rs.given = 1;
  std::int32_t mode = sb_get_int(ctx->stream, err, 0, 1);
  if (*err != 0) return;
  rs.mode = static_cast<std::uint8_t>(mode);
  double a = sb_get_double(ctx->stream, err, 0, 1);
  if (*err != 0) return;
  rs.scaleA = a;
  double b = sb_get_double(ctx->stream, err, 0, 1);
  if (*err != 0) return;
  rs.scaleB = b;
  std::int32_t count = sb_get_int(ctx->stream, err, 0, 20);
  if (*err != 0) return;
  rs.count = count;
  // Cleared so that a line without c does not keep the value of an earlier statement:
  // "EncodedRadiusScale 1 0.5 0.25 4" ends with scaleC 0.
  rs.scaleC = 0;
  // Only the encoded form may end here; for the other token the read below runs without this
  // check, so c has to be there.
  if (encoded && !optional_number(ctx, err, "Expected number.")) return;
  double c = sb_get_double(ctx->stream, err, 0, 1);
  if (*err == 0) rs.scaleC = c;
}

// ---------------------------------------------------------------------------------------------
// 8. VANT instrument
// ---------------------------------------------------------------------------------------------

// The VANT record, created on the first statement that needs it; null ends the read.
vant_info_t* vant(sb_read_ctx_t* ctx, err_code_t* err) {
  // Works like enc_zoom: each VANT statement calls it, and a record that already exists must be
  // kept with its settings.
  err_code_t made = vant_alloc_info(ctx->sip);
  if (made != 0) {
    stop_read(ctx, err, made);
    return nullptr;
  }
  return ctx->sip->vantInfo;
}

// Statements that index the magnifications need them first; without, the message counts as
// a fault of the file but the statement itself has no code.
bool mags_given(sb_read_ctx_t* ctx, const char* statement) {
  // magCount is filled by other statements, so the order of lines in the file matters to the
  // callers of this check.
  if (ctx->sip->magCount != 0) return true;
  sb_read_error("A NomMag or SysMag specification must appear\nbefore an %s specification.",
                statement);
  return false;
}

void vant_materials(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  if (vant_info_t* vi = vant(ctx, err)) read_text(ctx, err, &vi->materialsFile);
}

// VANTLog <file> [<limit> [<keep>]]
void vant_log(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  read_text(ctx, err, &vi->logFile);
  // The limit is tried first, so keep cannot be given without it. A size that the line leaves out
  // keeps its earlier value.
  for (std::int32_t* size : {&vi->logLimit, &vi->logKeep}) {
    if (!optional_number(ctx, err, "Expected number.")) return;
    // The bound is the greatest 32-bit signed integer, so the conversion below cannot overflow. A
    // fraction is dropped: 10.7 becomes 10.
    double v = sb_get_double(ctx->stream, err, 0, kIntLimit);
    if (*err != 0) return;
    *size = static_cast<std::int32_t>(v);
  }
}

void vant_sys(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  // One range for each position; only the third value may be negative. Values before a fault stay
  // stored.
  constexpr double kRanges[4][2] = {{0, 1}, {0, 1}, {-1, 1}, {0, 10}};
  for (int i = 0; i < 4; ++i) {
    double v = sb_get_double(ctx->stream, err, kRanges[i][0], kRanges[i][1]);
    if (*err != 0) return;
    vi->sys[i] = v;
  }
}

void vant_dmi_scale(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  double v = sb_get_double(ctx->stream, err, 1.5, 2.5);
  if (*err == 0) vi->dmiScale = v;
}

void vant_image_rot(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  double v = sb_get_double(ctx->stream, err, 0, 1);
  if (*err == 0) vi->imageRot = v;
}

// VANTZeroPtPos <x> [<y>]
void vant_zero_pt_pos(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  double x = sb_get_double(ctx->stream, err, -10, 10);
  if (*err != 0) return;
  vi->zeroPtPos[0] = x;
  // With x alone on the line, the y already in the record stays.
  if (!optional_number(ctx, err, "Expected number.")) return;
  double y = sb_get_double(ctx->stream, err, -10, 10);
  if (*err == 0) vi->zeroPtPos[1] = y;
}

// VANTDisper, VANTAvg_K0 <i> then 2 to 10 values: row i of its table.
void vant_table_row(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr || !mags_given(ctx, "VANTDisper or VANTAvg_K0")) return;
  bool disper = token == SB_TOK_VANTDISPER;
  // Bounded by the size of the tables, so the row chosen below exists whatever number the file
  // gives.
  std::int32_t i = sb_get_int(ctx->stream, err, 0, VANT_MAX_MAGS - 1);
  if (*err != 0) return;
  constexpr double kTwoPi = 6.283185307179586;
  // Both tables share the row layout but not the range: dispersion values run from -2 pi to 2 pi,
  // the others from 0 to 100.
  int n = read_real_list(ctx, err, disper ? -kTwoPi : 0, disper ? kTwoPi : 100,
                         disper ? vi->disper[i] : vi->avgK0[i], VANT_N_DISPER,
                         "Too many VANTDisper or VANTAvg_K0 values.");
  // A list read without fault holds at least one value, so this refuses exactly one; that value
  // has already been written to the row.
  if (*err == 0 && n < 2) sb_syntax_error("Not enough VANTDisper or VANTAvg_K0 values.", err);
}

// VANTDmiCenter, VANTTiltCenter <i> <x> <y>
void vant_center(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  bool dmi = token == SB_TOK_VANTDMICENTER;
  if (vi == nullptr || !mags_given(ctx, dmi ? "VANTDmiCenter" : "VANTTiltCenter")) return;
  std::int32_t i = sb_get_int(ctx->stream, err, 0, VANT_MAX_MAGS - 1);
  double x = sb_get_double(ctx->stream, err, -100, 100);
  double y = sb_get_double(ctx->stream, err, -100, 100);
  // One check after all three reads, so a point is replaced as a whole or not at all.
  if (*err != 0) return;
  vant_point_t& p = dmi ? vi->dmiCenter[i] : vi->tiltCenter[i];
  p = {static_cast<float>(x), static_cast<float>(y)};
}

// VANTZeroGagePer, VANTSysInitPer <time>
void vant_zero_gage_per(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  sb_get_time(ctx->stream, err, SB_VANT_TIME_UNITS, 4, SB_VANT_TIME_LIMIT, &vi->zeroGagePer);
}

// VANTTemperature <time> [<t>], t only after a time of all four parts.
void vant_temperature(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  vant_info_t* vi = vant(ctx, err);
  if (vi == nullptr) return;
  int parts =
      sb_get_time(ctx->stream, err, SB_VANT_TIME_UNITS, 4, SB_VANT_TIME_LIMIT, &vi->tempPer);
  // A time without fault has fewer than four parts only when the line ended, so there is no number
  // left to look for.
  if (*err != 0 || parts < 4) return;
  // In "0:0:0:0 2.5" the time stops after its fourth part and 2.5 is read as t. Anything other
  // than a number is left unread here and not reported.
  if (sb_peek_class(ctx->stream, err) != SB_CLASS_NUMBER) return;
  double t = sb_get_double(ctx->stream, err, 0, 5);
  if (*err == 0) vi->temperature = t;
}

// ---------------------------------------------------------------------------------------------
// 9. Flags, turret, zoom and other settings
// ---------------------------------------------------------------------------------------------

void invert_data(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 255);
  if (*err != 0) return;
  ctx->sip->invertData = static_cast<std::uint8_t>(v);
  // Lets later code tell a 0 written in the file from a field that no statement has set.
  ctx->invertDataGiven = true;
}

// The statements without arguments.
void flag(sb_read_ctx_t* ctx, sb_token_t token, err_code_t*) {
  sys_info_t* sip = ctx->sip;
  switch (token) {
    case SB_TOK_NOINTENSAVG:
      sip->noIntensAvg = 1;
      break;
    case SB_TOK_TOUCHSCREEN:
      sip->touchScreen = 1;
      break;
    case SB_TOK_RINGSPOT:
      // Only boards that drive ring/spot optics take it, so it must follow Version and the
      // system statement.
      if (sip->instrBdType == BD_LORR ||
          (sip->instrBdType == BD_CAN &&
           (sip->sysType == SYS_LORRCAN || sip->sysType == SYS_PRELL_CAN ||
            sip->sysType == SYS_HESK_CAN))) {
        // For other boards and systems the statement passes without effect and without a message.
        sip->ringSpot = 1;
      }
      break;
    case SB_TOK_IGNOREPZT:
      // The Ignore statements work in reverse: they clear a use field, and no row in the table
      // below sets it again.
      sip->useTriplePzt = 0;
      break;
    case SB_TOK_IGNORELAPS:
      sip->useLargeAp = 0;
      break;
    case SB_TOK_IGNOREWAND:
      sip->useWand = 0;
      break;
    case SB_TOK_IGNOREZOOM:
      sip->useZoom = 0;
      break;
    case SB_TOK_IGNOREDUALBRUSHMOTOR:
      sip->useDualBrushMotor = 0;
      break;
    case SB_TOK_IGNOREFOCUSNDW:
      sip->useFocusNdw = 0;
      break;
    // No row in the table below brings another token here. A new statement without arguments needs
    // a case as well as a row, or it would be accepted without effect.
    default:
      break;
  }
}

void diff_disk_rate(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  double v = sb_get_double(ctx->stream, err, 10, 80);
  if (*err == 0) ctx->sip->diffDiskRate = static_cast<float>(v);
}

void diff_disk_fraction(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  double v = sb_get_double_ex(ctx->stream, err, 0, 2, false, true);
  if (*err == 0) ctx->sip->diffDiskFraction = static_cast<float>(v);
}

// RadCrvFocCal, RadCrvPwrCal
void rad_crv_cal(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  double v = sb_get_double(ctx->stream, err, -100, 100);
  if (*err != 0) return;
  // Picked after the read, so a fault touches neither field.
  float& field = token == SB_TOK_RADCRVFOCCAL ? ctx->sip->radCrvFocCal : ctx->sip->radCrvPwrCal;
  field = static_cast<float>(v);
}

// Turret <type> [<positions>]
void turret(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t type = sb_get_int(ctx->stream, err, 0, 255);
  if (*err != 0) return;
  ctx->sip->turretType = type;
  // The type is already stored, and the number of positions keeps its old value when the line ends
  // here. Other text gives the bare syntax code, since no message is passed.
  if (!optional_number(ctx, err, nullptr)) return;
  std::int32_t positions = sb_get_int(ctx->stream, err, 0, 255);
  if (*err == 0) ctx->sip->turretPositions = positions;
}

void zoom(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t v = sb_get_int(ctx->stream, err, 0, 255);
  if (*err == 0) ctx->sip->zoomType = v;
}

// Ramp Config <file>
void ramp(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sb_token_t second = sb_get_keyword(ctx->stream, err);
  // The statement consists of two keywords, so the file name is read only after the second one has
  // proved to be Config.
  if (*err != 0 || second != SB_TOK_CONFIG) {
    sb_unexpected(second, err);
    return;
  }
  // sys_set_text never releases the constant default name.
  read_text(ctx, err, &ctx->sip->rampConfigName);
}

// SdcCal <i> then up to eight values sdc1 .. sdc8; the line may end after any of them.
void sdc_cal(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t i = sb_get_int(ctx->stream, err, 0, SYS_N_SDC_CAL - 1);
  if (*err != 0) return;
  sdc_cal_t& e = ctx->sip->sdcCal[i];
  // The pointers let the loop reach the eight named fields by position. k from 0 to 5 selects sdc1
  // to sdc6, and k of 6 and 7 selects sdc7 and sdc8, which are doubles.
  float* floats[] = {&e.sdc1, &e.sdc2, &e.sdc3, &e.sdc4, &e.sdc5, &e.sdc6};
  double* doubles[] = {&e.sdc7, &e.sdc8};
  for (int k = 0; k < 8; ++k) {
    // "SdcCal 0 1 2" sets sdc1 to 1 and sdc2 to 2 and returns here on the third pass, with the
    // other six fields left as they were.
    if (!optional_number(ctx, err, nullptr)) return;
    // The first six may be negative, the last two may not. The bound lies slightly above FLT_MAX,
    // so the float fields go through to_float, which clamps: converting a double beyond the float
    // range is undefined.
    double v = sb_get_double(ctx->stream, err, k < 6 ? -kFloatLimit : 0, kFloatLimit);
    if (*err != 0) return;
    if (k < 6) {
      *floats[k] = to_float(v);
    } else {
      *doubles[k - 6] = v;
    }
  }
}

// SleepTimeout h[:m[:s]]
void sleep_timeout(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  // Starts from the current value because the result is written back even after a fault; if the
  // first part fails, the timeout stays as it was.
  std::int64_t seconds = ctx->sip->sleepTimeout;
  sb_get_time(ctx->stream, err, SB_SLEEP_TIME_UNITS, 3, SB_SLEEP_TIME_LIMIT, &seconds);
  // The field has 16 bits, so SB_SLEEP_TIME_LIMIT must not exceed 65535 or the cast would wrap the
  // seconds around.
  ctx->sip->sleepTimeout = static_cast<std::uint16_t>(seconds);
}

// ---------------------------------------------------------------------------------------------
// 10. The statement rows
// ---------------------------------------------------------------------------------------------

constexpr sb_statement_row_t kRows[] = {
    {SB_TOK_MOTIONCTRL, motion_ctrl},
    {SB_TOK_XAXISBACKLASH, axis_backlash},
    {SB_TOK_YAXISBACKLASH, axis_backlash},
    {SB_TOK_ZAXISBACKLASH, axis_backlash},
    {SB_TOK_ZAXISCAL, z_axis_cal},
    {SB_TOK_ZENCODER, z_encoder},
    {SB_TOK_ZCANCLOSEDLOOP, z_can_closed_loop},
    {SB_TOK_AXISCOMP_A, axis_comp},
    {SB_TOK_AXISCOMP_B, axis_comp},
    {SB_TOK_AXISCOMP_P, axis_comp},
    {SB_TOK_AXISCOMP_R, axis_comp},
    {SB_TOK_AXISCOMP_T, axis_comp},
    {SB_TOK_AXISCOMP_X, axis_comp},
    {SB_TOK_AXISCOMP_Y, axis_comp},
    {SB_TOK_AXISCOMP_Z, axis_comp},
    {SB_TOK_PIDVALS_A, pid_vals},
    {SB_TOK_PIDVALS_B, pid_vals},
    {SB_TOK_PIDVALS_P, pid_vals},
    {SB_TOK_PIDVALS_R, pid_vals},
    {SB_TOK_PIDVALS_T, pid_vals},
    {SB_TOK_PIDVALS_X, pid_vals},
    {SB_TOK_PIDVALS_Y, pid_vals},
    {SB_TOK_PIDVALS_Z, pid_vals},
    {SB_TOK_PENDENTMENU, pendent_menu},
    {SB_TOK_REMOTE, remote},
    {SB_TOK_POSINSTR, pos_instr},
    {SB_TOK_TEMPSENSOR, temp_sensor},
    {SB_TOK_WMCOMM, wm_comm},
    {SB_TOK_WMSYSGAIN, wm_sys_gain},
    {SB_TOK_WMMONOPD, wm_mon_opd},
    {SB_TOK_WMTUNERANGE, wm_tune},
    {SB_TOK_WMTUNERATE, wm_tune},
    {SB_TOK_WMMAXBUCKETS, wm_max_buckets},
    {SB_TOK_VANTSIINVERTDATA, vantsi_invert_data},
    {SB_TOK_ABSWAVEMETER, abs_wave_meter},
    {SB_TOK_DYNWAVEGEN, dyn_wave_gen},
    {SB_TOK_LORRENCZOOMCONFIG, enc_zoom_config},
    {SB_TOK_LORRENCZOOMBACKLASH, enc_zoom_backlash},
    {SB_TOK_LORRENCZOOMPROGLIM, enc_zoom_limits},
    {SB_TOK_LORRENCZOOMWANDLIM, enc_zoom_limits},
    {SB_TOK_LORRENCZOOMSTDMAGS, enc_zoom_std_mags},
    {SB_TOK_LORRENCZOOMCALFILE, enc_zoom_cal_file},
    {SB_TOK_ENCODEDRADIUSSCALE, radius_scale},
    {SB_TOK_INTFRADIUSSCALE, radius_scale},
    {SB_TOK_VANTMATERIALS, vant_materials},
    {SB_TOK_VANTLOG, vant_log},
    {SB_TOK_VANTSYS, vant_sys},
    {SB_TOK_VANTDMISCALE, vant_dmi_scale},
    {SB_TOK_VANTIMAGEROT, vant_image_rot},
    {SB_TOK_VANTZEROPTPOS, vant_zero_pt_pos},
    {SB_TOK_VANTDISPER, vant_table_row},
    {SB_TOK_VANTAVG_K0, vant_table_row},
    {SB_TOK_VANTDMICENTER, vant_center},
    {SB_TOK_VANTTILTCENTER, vant_center},
    {SB_TOK_VANTZEROGAGEPER, vant_zero_gage_per},
    {SB_TOK_VANTSYSINITPER, vant_zero_gage_per},
    {SB_TOK_VANTTEMPERATURE, vant_temperature},
    {SB_TOK_INVERTDATA, invert_data},
    {SB_TOK_NOINTENSAVG, flag},
    {SB_TOK_TOUCHSCREEN, flag},
    {SB_TOK_RINGSPOT, flag},
    {SB_TOK_IGNOREPZT, flag},
    {SB_TOK_IGNORELAPS, flag},
    {SB_TOK_IGNOREWAND, flag},
    {SB_TOK_IGNOREZOOM, flag},
    {SB_TOK_IGNOREDUALBRUSHMOTOR, flag},
    {SB_TOK_IGNOREFOCUSNDW, flag},
    {SB_TOK_DIFFDISKRATE, diff_disk_rate},
    {SB_TOK_DIFFDISKFRACTION, diff_disk_fraction},
    {SB_TOK_RADCRVFOCCAL, rad_crv_cal},
    {SB_TOK_RADCRVPWRCAL, rad_crv_cal},
    {SB_TOK_TURRET, turret},
    {SB_TOK_ZOOM, zoom},
    {SB_TOK_RAMP, ramp},
    {SB_TOK_SDCCAL, sdc_cal},
    {SB_TOK_SLEEPTIMEOUT, sleep_timeout},
};

}  // namespace

// Hands out the table that pairs each token with its handler. Several tokens share one handler,
// which is why handlers receive the token and choose their field or range by it; a new statement
// needs a row here to be reached. The table has static storage, so the returned pointer stays
// valid for the whole run.
sb_statement_set_t sb_component_statements() { return {kRows, std::size(kRows), nullptr}; }
