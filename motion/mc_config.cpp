// Motion configuration file.
//
//   1. words and numbers of a statement line
//   2. storing a value where its keyword says
//   3. statement handlers (the special forms)
//   4. the keyword table
//   5. keyword look-up and names
//   6. defaults and the encoder conversion table
//   7. the file reader: sections, end checks, group renumbering
//   8. copying into the motion-control record; axes from the motion wrapper library
#include "motion/mc_config.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "acquisition/fg_facade.h"
#include "calibration/cal_syntax.h"
#include "core/hooks.h"
#include "motion/backends/mwi_binding.h"
#include "platform/plat_file.h"

// Working state of one pass over a file, handed to the statement handlers. Results go straight
// into cfg, so a read that fails leaves it partly filled. cal supplies defaults when a section is
// closed, and may be null.
struct mc_cfg_reader_t {
  mc_config_t* cfg;
  const sys_info_t* cal;
  int axis;  // section open, -1 none
  // Set when a section is closed, not when it is opened. That is why COPY cannot name the section
  // it stands in, and why a second AXIS statement for the same number is found.
  bool read[MC_MAX_AXES];
  // One PID statement, for either set, is enough to keep the calibration record's PID values away
  // from both sets of the axis.
  bool pid_given[MC_MAX_AXES];
  int enc_count;  // ENC_TABLE statements so far
};

namespace {

// ---- 1. Words and numbers ------------------------------------------------------------------

constexpr std::string_view kBlanks = " \t";

// Hands out the blank-separated words of a text one by one.
class Words {
 public:
  // Keeps a view and copies nothing, so the text must outlive both this object and the words it
  // has handed out.
  explicit Words(std::string_view text) : rest_(text) {}
  // Returns false at the end of the text and leaves *word as it was. Newlines do not count as
  // blanks; the file reader has already cut them off.
  bool next(std::string_view* word) {
    const std::size_t first = rest_.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
      rest_ = {};
      return false;
    }
    rest_.remove_prefix(first);
    // At the last word find_first_of returns npos, which the min turns into the length of the
    // rest.
    const std::size_t end = std::min(rest_.find_first_of(kBlanks), rest_.size());
    *word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

// Works on a copy, so the caller's line keeps its case. That matters for words that are both
// looked up and printed or stored.
std::string upper(std::string_view word) {
  std::string s(word);
  mc_cfg_str_upper(s.data());
  return s;
}

// A whole word as an integer: decimal, or hexadecimal after "0x"; `octal` also takes a leading
// 0 as octal. 134 when the word is not a number, 333 when it does not fit 64 bits.
err_code_t parse_integer(std::string_view w, bool octal, std::int64_t* out) {
  // The sign is taken off by hand because the digits are read as an unsigned number, for which
  // from_chars accepts none.
  bool negative = false;
  if (!w.empty() && (w.front() == '-' || w.front() == '+')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  int base = 10;
  // Needs at least one character after the prefix. A bare "0x" falls through, stops at the x and
  // is refused as not a number.
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    w.remove_prefix(2);
  } else if (octal && w.size() > 1 && w[0] == '0') {
    // "017" gives 15 and "08" is refused, since 8 is no octal digit. A lone "0" never gets here
    // and is read as decimal. Without the octal flag "010" is simply 10.
    base = 8;
    w.remove_prefix(1);
  }
  // Catches an empty word, a sign with nothing behind it, and a second sign such as in "+-5".
  if (w.empty() || w.front() == '-' || w.front() == '+') return ERR_CORRUPT_DATA_FILE;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), magnitude, base);
  // Tested before the check for trailing characters, so a run of digits too long for 64 bits gives
  // 333 even when letters follow it.
  if (ec == std::errc::result_out_of_range) return ERR_PARAM_OUT_OF_RANGE;
  if (ec != std::errc() || end != w.data() + w.size()) return ERR_CORRUPT_DATA_FILE;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is not. The negation below is done in unsigned arithmetic, where it cannot
  // overflow.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return ERR_PARAM_OUT_OF_RANGE;
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return 0;
}

// A whole word as a number that a float can hold.
err_code_t parse_float(std::string_view w, double* out) {
  // from_chars accepts a minus but no plus, so one plus is removed here. A second plus or an empty
  // rest is no number.
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w.front() == '+') return ERR_CORRUPT_DATA_FILE;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // Also taken for numbers too close to 0 for a double, such as 1e-400, so these are refused
  // rather than read as 0.
  if (ec == std::errc::result_out_of_range) return ERR_PARAM_OUT_OF_RANGE;
  if (ec != std::errc() || end != w.data() + w.size()) return ERR_CORRUPT_DATA_FILE;
  // from_chars accepts "inf" and "nan", and 1e39 fits a double but not a float. All of these end
  // here with 333, so the later narrowing to float stays in range.
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return ERR_PARAM_OUT_OF_RANGE;
  *out = v;
  return 0;
}

// One argument of the given kind, checked against its type's limits.
err_code_t parse_arg(mc_cfg_arg_t kind, std::string_view w, double* out) {
  // Integers are parsed without octal, so a leading zero in a statement has no effect. They are
  // passed on as double, which holds any 32-bit value exactly.
  if (kind == MC_CFG_ARG_FLOAT) return parse_float(w, out);
  std::int64_t v = 0;
  const err_code_t err = parse_integer(w, false, &v);
  if (err != 0) return err;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  switch (kind) {
    case MC_CFG_ARG_U16:
      lo = 0, hi = UINT16_MAX;
      break;
    case MC_CFG_ARG_I16:
      lo = INT16_MIN, hi = INT16_MAX;
      break;
    case MC_CFG_ARG_U32:
      lo = 0, hi = UINT32_MAX;
      break;
    case MC_CFG_ARG_I32:
      lo = INT32_MIN, hi = INT32_MAX;
      break;
    // Kinds without a number, that is plain words and special forms, have no limits to check
    // against.
    default:
      return ERR_CORRUPT_DATA_FILE;
  }
  if (v < lo || v > hi) return ERR_PARAM_OUT_OF_RANGE;
  *out = static_cast<double>(v);
  return 0;
}

// ---- 2. Storing values ---------------------------------------------------------------------

template <typename T>
void put(unsigned char* p, T v) {
  // Copies bytes instead of writing through a cast pointer, because p is just a byte offset into a
  // record. The type of v alone decides how many bytes change, so it must match the field.
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Distance between the values of a keyword that takes several. It has to agree with the width
// store_one writes for the same kind; the 8-bit kinds fall under the default.
std::size_t store_size(mc_cfg_store_t store) {
  switch (store) {
    case MC_CFG_ST_U16:
    case MC_CFG_ST_I16:
    case MC_CFG_ST_BITS16:
    case MC_CFG_ST_X16:
      return 2;
    case MC_CFG_ST_U32:
    case MC_CFG_ST_I32:
    case MC_CFG_ST_F32:
      return 4;
    default:
      return 1;
  }
}

// The value has passed its keyword's range check, so every conversion below is in range;
// integers go through 64 bits so that keeping only the low bits is defined. A float value
// (up to FLT_MAX) is never converted to an integer.
void store_one(unsigned char* p, const mc_cfg_keyword_t& kw, double v) {
  const bool integer = kw.arg != MC_CFG_ARG_FLOAT;
  const std::int64_t i = integer ? static_cast<std::int64_t>(v) : 0;
  switch (kw.store) {
    case MC_CFG_ST_NONE:
      break;
    case MC_CFG_ST_U8:
      put(p, static_cast<std::uint8_t>(i));
      break;
    case MC_CFG_ST_I8:
      put(p, static_cast<std::int8_t>(i));
      break;
    case MC_CFG_ST_U16:
      put(p, static_cast<std::uint16_t>(i));
      break;
    case MC_CFG_ST_I16:
      put(p, static_cast<std::int16_t>(i));
      break;
    case MC_CFG_ST_U32:
      put(p, static_cast<std::uint32_t>(i));
      break;
    case MC_CFG_ST_I32:
      put(p, static_cast<std::int32_t>(i));
      break;
    case MC_CFG_ST_F32:
      put(p, static_cast<float>(v));
      break;
    case MC_CFG_ST_FLAG8:
      // Tests the number itself and not its low byte, so 256 still gives 1.
      put(p, static_cast<std::uint8_t>(v != 0.0));
      break;
    case MC_CFG_ST_BITS8:
    case MC_CFG_ST_BITS16: {
      // For flag keywords any nonzero value becomes 1 before masking. MOTOR_MODE 2 would otherwise
      // be cut to its lowest bit and stored as 0.
      const std::uint32_t field = kw.flag ? (v != 0.0) : static_cast<std::uint32_t>(i);
      // Width first, then position: LIMIT_DELAY has 3 bits at shift 3, so the mask is 7 << 3 =
      // 0x38, and its default 4 is stored as 0x20.
      const std::uint32_t mask = ((1u << kw.bits) - 1u) << kw.shift;
      if (kw.store == MC_CFG_ST_BITS8) {
        // Read, changed and written back, since several keywords share the byte and their bits
        // must survive. The shift makes this a 32-bit operation, and the mask keeps an oversized
        // field from spilling into its neighbours.
        const std::uint32_t old = get<std::uint8_t>(p);
        put(p, static_cast<std::uint8_t>((old & ~mask) | ((field << kw.shift) & mask)));
      } else {
        const std::uint32_t old = get<std::uint16_t>(p);
        put(p, static_cast<std::uint16_t>((old & ~mask) | ((field << kw.shift) & mask)));
      }
      break;
    }
    case MC_CFG_ST_X16:
      // Fixed point with four fraction bits: 2.0 is stored as 32 and the largest accepted value,
      // 2047.9375, as 32767. Anything finer than 1/16 is cut off, so 0.1 becomes 1.
      put(p, static_cast<std::uint16_t>(std::trunc(v * 16.0)));
      break;
  }
}

// Start of the record that a keyword's offset counts from. Axis and PID scopes use r->axis as an
// index and so need an open section; the file reader ensures this by passing over everything
// before the first AXIS. FAST and SLOW share one table entry, because offsets of PID keywords
// count from the start of a set.
unsigned char* scope_base(mc_cfg_reader_t* r, mc_cfg_scope_t scope, int set) {
  if (scope == MC_CFG_GLOBAL) return reinterpret_cast<unsigned char*>(r->cfg);
  mc_cfg_axis_t& ax = r->cfg->axis[r->axis];
  if (scope == MC_CFG_AXIS) return reinterpret_cast<unsigned char*>(&ax);
  return reinterpret_cast<unsigned char*>(set == MC_CFG_PID_FAST ? &ax.pid.fast : &ax.pid.slow);
}

// Stores `count` values side by side, and the 16-bit copy where the keyword keeps one.
void store_values(unsigned char* base, unsigned char* axis, const mc_cfg_keyword_t& kw,
                  const double* v) {
  // DIVISORS, for example, stores four 16-bit values at its offset plus 0, 2, 4 and 6.
  for (int i = 0; i < kw.count; ++i) {
    store_one(base + kw.offset + static_cast<std::size_t>(i) * store_size(kw.store), kw, v[i]);
  }
  // An offset of 0 means that the keyword keeps no copy, so the copy can never be the first field
  // of the axis record. The copy's offset counts from the axis record.
  if (kw.copy_offset != 0 && axis != nullptr) {
    // A value too large for the copy leaves 0 there and is not clipped: with a limit of 0x3FFF,
    // PROG_RATE 8000 is copied as 8000 and 16384 as 0, while the 32-bit field holds the full value
    // in both cases.
    const std::uint16_t copy = v[0] <= kw.copy_max ? static_cast<std::uint16_t>(v[0]) : 0;
    put(axis + kw.copy_offset, copy);
  }
}

// Reads the keyword's numbers: a missing or non-numeric one is 134, one outside the type or
// the accepted range 333.
err_code_t read_values(Words* words, const mc_cfg_keyword_t& kw, double* v) {
  // v must have room for kw.count values; the largest count in the table is 4. Words after the
  // last number are not looked at, so a remark may follow the values on the same line.
  for (int i = 0; i < kw.count; ++i) {
    std::string_view w;
    if (!words->next(&w)) return ERR_CORRUPT_DATA_FILE;
    const err_code_t err = parse_arg(kw.arg, w, &v[i]);
    if (err != 0) return err;
    // Written as "not inside" so that a value that compares false with everything is refused too.
    if (!(v[i] >= kw.min && v[i] <= kw.max)) return ERR_PARAM_OUT_OF_RANGE;
  }
  return 0;
}

// Reads the set word of a PID statement; it is 134 when missing or neither FAST nor SLOW.
err_code_t read_pid_set(Words* words, int* set) {
  std::string_view w;
  if (!words->next(&w)) return ERR_CORRUPT_DATA_FILE;
  const std::string u = upper(w);
  if (u == "FAST") {
    *set = MC_CFG_PID_FAST;
  } else if (u == "SLOW") {
    *set = MC_CFG_PID_SLOW;
  } else {
    return ERR_CORRUPT_DATA_FILE;
  }
  return 0;
}

// Reads a numeric statement into `v`; stores it too unless `keep` is set (the caller checks
// the values further and stores them itself).
err_code_t numeric_statement(mc_cfg_reader_t* r, const mc_cfg_keyword_t& kw, Words* words,
                             double* v, bool keep = false) {
  // The set matters only for PID scope, where its word stands before the numbers, as in
  // "PID_PROP_GAIN FAST 700". For other scopes scope_base does not look at it.
  int set = MC_CFG_PID_FAST;
  if (kw.scope == MC_CFG_PID) {
    const err_code_t err = read_pid_set(words, &set);
    if (err != 0) return err;
  }
  const err_code_t err = read_values(words, kw, v);
  if (err != 0 || keep) return err;
  // Reached only when all the numbers of the statement are good, so a faulty statement changes
  // nothing in the record. For global keywords there is no axis record to take a 16-bit copy.
  store_values(scope_base(r, kw.scope, set),
               kw.scope == MC_CFG_GLOBAL ? nullptr : scope_base(r, MC_CFG_AXIS, 0), kw, v);
  if (kw.scope == MC_CFG_PID) r->pid_given[r->axis] = true;
  return 0;
}

// Handles the keywords whose table entry names no handler, and is the first step of MOTOR_NUM. The
// table entry alone says how the numbers are read, checked and stored.
err_code_t st_numbers(mc_cfg_reader_t* r, const mc_cfg_keyword_t* kw, const char* args) {
  Words words(args);
  double v[4];
  return numeric_statement(r, *kw, &words, v);
}

// Allocates through the host's hook, so the text has to be given back with free_text, which uses
// the matching one. Returns null when there is no memory.
char* dup_text(std::string_view text) {
  auto* p = static_cast<char*>(u_malloc_fn(text.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Sets the pointer to null as well, so that releasing the same record again finds nothing to free.
void free_text(char** text) {
  if (*text != nullptr) u_free_fn(*text);
  *text = nullptr;
}

// Entry of the calibration record's per-axis values that an axis label takes its defaults
// from; -1 for labels without defaults.
int cal_entry_of_label(char label) {
  // X and the lower-case r share an entry. The lower-case a and b are valid labels too but have
  // none, so such axes get nothing from the calibration record.
  switch (label) {
    case 'A':
      return 0;
    case 'B':
      return 1;
    case 'P':
      return 2;
    case 'R':
      return 3;
    case 'T':
      return 4;
    case 'X':
    case 'r':
      return 5;
    case 'Y':
      return 6;
    case 'Z':
      return 7;
    default:
      return -1;
  }
}

// Closes the open section: what it left unset comes from the calibration record.
err_code_t close_section(mc_cfg_reader_t* r) {
  // No open section is the normal case at the first AXIS statement.
  if (r->axis < 0) return 0;
  const int a = r->axis;
  r->axis = -1;
  // Marked before the defaults are fetched. From here on the axis can be the source of a COPY and
  // cannot be opened again.
  r->read[a] = true;
  mc_cfg_axis_t& ax = r->cfg->axis[a];
  const int entry = cal_entry_of_label(ax.name);
  if (entry < 0 || r->cal == nullptr) return 0;
  // Takes fast and slow together. A section that gave values for one set only keeps the built-in
  // defaults for the other, since pid_given covers both.
  if (!r->pid_given[a] && r->cal->pidVals[entry] != nullptr) ax.pid = *r->cal->pidVals[entry];
  // A text from the file wins. The calibration text is duplicated because the axis owns its string
  // and frees it on its own.
  if (ax.axis_comp == nullptr && r->cal->axisComp[entry] != nullptr) {
    ax.axis_comp = dup_text(r->cal->axisComp[entry]);
    if (ax.axis_comp == nullptr) return ERR_NO_MEM;
  }
  return 0;
}

// ---- 3. Statement handlers -----------------------------------------------------------------

// An axis number: 134 when missing or not a number, 333 above 7.
err_code_t read_axis_number(Words* words, int* n) {
  std::string_view w;
  if (!words->next(&w)) return ERR_CORRUPT_DATA_FILE;
  double v = 0.0;
  const err_code_t err = parse_arg(MC_CFG_ARG_U16, w, &v);
  if (err != 0) return err;
  // The highest axis number is 7, one less than the number of axes. A negative number has already
  // been refused as outside the unsigned type.
  if (v > MC_MAX_AXES - 1) return ERR_PARAM_OUT_OF_RANGE;
  *n = static_cast<int>(v);
  return 0;
}

// The steps must stay in this order. Closing the open section first marks it as read, so "AXIS 2"
// directly after section 2 is found to be a duplicate; checking before closing would let it
// through and open the section again.
err_code_t st_axis(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  int n = 0;
  err_code_t err = read_axis_number(&words, &n);
  if (err == 0) err = close_section(r);
  if (err == 0 && r->read[n]) err = ERR_CORRUPT_DATA_FILE;
  if (err == 0) r->axis = n;
  return err;
}

err_code_t st_copy(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  int n = 0;
  const err_code_t err = read_axis_number(&words, &n);
  if (err != 0) return err;
  // Only closed sections can be copied, so the source must stand earlier in the file. An axis
  // naming itself is refused here as well.
  if (!r->read[n]) return ERR_CORRUPT_DATA_FILE;
  mc_cfg_axis_t& dst = r->cfg->axis[r->axis];
  // These three fields are kept across the copy. The compensation text is owned by its record, and
  // taking the source's pointer would have two axes free the same string. The two addresses depend
  // on the motor number and stay those of this axis.
  char* const comp = dst.axis_comp;
  const std::int32_t output = dst.command_output_address;
  const std::int32_t commutation = dst.commutation_pos_addr;
  // Replaces everything else, including the name, the motor number and values given earlier in
  // this section. Statements meant to differ from the source therefore have to follow COPY.
  dst = r->cfg->axis[n];
  dst.axis_comp = comp;
  dst.command_output_address = output;
  dst.commutation_pos_addr = commutation;
  // Goes with the copied PID values: given ones must not be overwritten by calibration defaults
  // when this section is closed, and those the source did not give still may be.
  r->pid_given[r->axis] = r->pid_given[n];
  return 0;
}

err_code_t st_motor_num(mc_cfg_reader_t* r, const mc_cfg_keyword_t* kw, const char* args) {
  const err_code_t err = st_numbers(r, kw, args);
  if (err != 0) return err;
  mc_cfg_axis_t& ax = r->cfg->axis[r->axis];
  const std::int32_t n = ax.motor_num;
  // 0x1000000 and 0x10000 are the table defaults and lie just above what the file may give, so
  // they can only mean "not set". Motor 1 gets 0xBFFC + 8 = 0xC004 and 0xBFF9 + 8 = 0xC001, motor
  // 8 gets 0xC03C and 0xC039. An address given explicitly before MOTOR_NUM is kept, and one given
  // after it replaces the derived value.
  if (ax.command_output_address == 0x1000000) ax.command_output_address = 0xBFFC + 8 * n;
  if (ax.commutation_pos_addr == 0x10000) ax.commutation_pos_addr = 0xBFF9 + 8 * n;
  return 0;
}

err_code_t st_af_scalar(mc_cfg_reader_t* r, const mc_cfg_keyword_t* kw, const char* args) {
  Words words(args);
  double v[4];
  // Reads with keep set, because the table's range is a single interval and cannot leave out 0.
  // The value is stored only after the extra check.
  const err_code_t err = numeric_statement(r, *kw, &words, v, true);
  if (err != 0) return err;
  if (v[0] == 0.0) return ERR_PARAM_OUT_OF_RANGE;
  store_values(reinterpret_cast<unsigned char*>(r->cfg), nullptr, *kw, v);
  return 0;
}

err_code_t st_travel(mc_cfg_reader_t* r, const mc_cfg_keyword_t* kw, const char* args) {
  Words words(args);
  double v[4];
  const err_code_t err = numeric_statement(r, *kw, &words, v, true);
  if (err != 0) return err;
  // The three numbers are zero, minimum and maximum, in the order in which mc_config_from_file
  // takes them over. Equal limits are allowed; the relation of the zero to them is not checked.
  if (v[1] > v[2]) return ERR_INVALID_PARAM;
  store_values(scope_base(r, MC_CFG_AXIS, 0), nullptr, *kw, v);
  return 0;
}

err_code_t st_name(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  std::string_view w;
  if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
  char c = w.front();
  // The length is tested first, so a longer word is refused whatever its first letter. The name
  // check also changes c to its stored form: x becomes X, while a, b and r stay lower-case.
  if (w.size() != 1 || !mc_cfg_valid_axis_name(&c)) return ERR_INVALID_PARAM;
  r->cfg->axis[r->axis].name = c;
  return 0;
}

err_code_t st_joystick(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  std::string_view w;
  if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
  // The look-up turns its argument to upper case in place and needs a terminated string, so it
  // gets a copy of the word.
  std::string u(w);
  std::uint8_t stick = 0;
  // The case numbers are the keyword ids from the table and must change together with it. Any
  // other word, known or not, is an invalid parameter. Without this statement the axis keeps 255
  // from the defaults.
  switch (mc_cfg_keyword_id(u.data())) {
    case 49:
      stick = 0;
      break;  // LEFT_H
    case 50:
      stick = 1;
      break;  // LEFT_V
    case 51:
      stick = 2;
      break;  // RIGHT_H
    case 52:
      stick = 3;
      break;  // RIGHT_V
    case 72:
      stick = 4;
      break;  // RIGHT_R
    default:
      return ERR_INVALID_PARAM;
  }
  r->cfg->axis[r->axis].joystick = stick;
  return 0;
}

// A number and its unit word; `units` lists the words accepted, each with its least value.
struct unit_word_t {
  const char* word;
  mc_cfg_unit_t unit;
  // The smallest number accepted with this unit, itself included.
  double least;
};

// Expects the number first and the unit word second. *value is already overwritten when the unit
// or the least value is refused, so callers pass a local variable and store it only on success.
err_code_t read_with_unit(Words* words, const unit_word_t* units, std::size_t n_units,
                          double* value, mc_cfg_unit_t* unit) {
  std::string_view w;
  if (!words->next(&w)) return ERR_CORRUPT_DATA_FILE;
  err_code_t err = parse_float(w, value);
  if (err != 0) return err;
  if (!words->next(&w)) return ERR_CORRUPT_DATA_FILE;
  const std::string u = upper(w);
  for (std::size_t i = 0; i < n_units; ++i) {
    if (u == units[i].word) {
      if (!(*value >= units[i].least)) return ERR_PARAM_OUT_OF_RANGE;
      *unit = units[i].unit;
      return 0;
    }
  }
  return ERR_INVALID_PARAM;
}

err_code_t st_enc_steps(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  // The two lower limits are the same length: 1.9685 microinches x 0.0254 is 0.05 microns. A ratio
  // may be as small as 0 but not negative.
  static constexpr unit_word_t kUnits[] = {
      {"MICRONS", MC_CFG_MICRONS, 0.05},
      {"MICROINCHES", MC_CFG_MICROINCHES, 1.9685},
      {"RATIO", MC_CFG_RATIO, 0.0},
  };
  Words words(args);
  double v = 0.0;
  mc_cfg_unit_t unit = MC_CFG_RATIO;
  const err_code_t err = read_with_unit(&words, kUnits, std::size(kUnits), &v, &unit);
  if (err != 0) return err;
  mc_cfg_axis_t& ax = r->cfg->axis[r->axis];
  ax.enc_steps = static_cast<float>(v);
  ax.enc_steps_unit = unit;
  return 0;
}

err_code_t st_pitch(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  // -HUGE_VAL means no lower limit, so negative pitches are accepted in all three units.
  static constexpr unit_word_t kUnits[] = {
      {"REVS_PER_IN", MC_CFG_REVS_PER_IN, -HUGE_VAL},
      {"REVS_PER_MM", MC_CFG_REVS_PER_MM, -HUGE_VAL},
      {"RATIO", MC_CFG_RATIO, -HUGE_VAL},
  };
  Words words(args);
  double v = 0.0;
  mc_cfg_unit_t unit = MC_CFG_REVS_PER_IN;
  const err_code_t err = read_with_unit(&words, kUnits, std::size(kUnits), &v, &unit);
  if (err != 0) return err;
  // Converted to inches at the end of the file; the result must still be a float.
  if (unit == MC_CFG_REVS_PER_MM && std::fabs(v * 25.4) > FLT_MAX) return ERR_PARAM_OUT_OF_RANGE;
  mc_cfg_axis_t& ax = r->cfg->axis[r->axis];
  ax.pitch = static_cast<float>(v);
  ax.pitch_unit = unit;
  return 0;
}

err_code_t st_axis_comp(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  std::string_view w;
  if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
  // The new text is allocated before the old one is freed, so a failed allocation leaves the axis
  // with a valid string. A repeated AXIS_COMP replaces the earlier one.
  char* text = dup_text(w);
  if (text == nullptr) return ERR_NO_MEM;
  char*& comp = r->cfg->axis[r->axis].axis_comp;
  free_text(&comp);
  comp = text;
  return 0;
}

err_code_t st_config(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  std::string_view name;
  if (!words.next(&name)) return ERR_CORRUPT_DATA_FILE;
  // A longer name is refused rather than cut, so two configurations never share a name.
  if (name.size() > MC_CFG_NAME_MAX) return ERR_PARAM_OUT_OF_RANGE;
  double v[2];
  // Both version numbers are parsed before anything is written, so a faulty CONFIG line leaves the
  // earlier name and version whole.
  for (double& x : v) {
    std::string_view w;
    if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
    const err_code_t err = parse_arg(MC_CFG_ARG_U16, w, &x);
    if (err != 0) return err;
  }
  mc_config_t& cfg = *r->cfg;
  // The array already holds a name, "default" or an earlier one. Without the clearing, a
  // two-letter name such as "ab" would read "abfault".
  std::memset(cfg.config_name, 0, sizeof cfg.config_name);
  std::memcpy(cfg.config_name, name.data(), name.size());
  cfg.config_version[0] = static_cast<std::uint16_t>(v[0]);
  cfg.config_version[1] = static_cast<std::uint16_t>(v[1]);
  return 0;
}

err_code_t st_toven(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  Words words(args);
  std::string_view w;
  if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
  const std::string u = upper(w);
  int index = 0;
  // Entries 3 and 4 of cfg_flags belong to this statement alone; entries 0, 1, 2 and 5 are set
  // through the keyword table.
  if (u == "X") {
    index = 3;
  } else if (u == "Y") {
    index = 4;
  } else {
    return ERR_CORRUPT_DATA_FILE;
  }
  if (!words.next(&w)) return ERR_CORRUPT_DATA_FILE;
  double v = 0.0;
  const err_code_t err = parse_arg(MC_CFG_ARG_U16, w, &v);
  if (err != 0) return err;
  // Any nonzero number up to 65535 is stored as 1.
  r->cfg->cfg_flags[index] = v != 0.0;
  return 0;
}

err_code_t st_enc_table(mc_cfg_reader_t* r, const mc_cfg_keyword_t*, const char* args) {
  // Checked first because the statement after the last allowed one would run past the table.
  if (r->enc_count >= MC_CFG_ENC_ENTRIES) {
    msg_callback("Too many encoder table entries.\n");
    return ERR_CORRUPT_DATA_FILE;
  }
  const int k = r->enc_count + 1;
  // Entry k - 1 already carries its encoder number from the default table, and the parser relies
  // on that. Nothing is counted when the line is refused.
  const err_code_t err = mc_cfg_parse_enc_table(&r->cfg->mc_enc_table[k - 1], args);
  if (err != 0) return err;
  // The file's entries replace the default table from its start.
  r->cfg->mc_enc_table[k].type = 0;
  // The type cleared above belongs to the entry after this one. The first ENC_TABLE line thus sets
  // entry 0 and clears entry 1, the second one fills entry 1 and clears entry 2. With all entries
  // used, k is the table's extra last element, so the index stays inside.
  r->enc_count = k;
  return 0;
}

// ---- 4. The keyword table ------------------------------------------------------------------

#define GL(f) static_cast<std::uint16_t>(offsetof(mc_config_t, f))
// The macro used in a table entry has to match the entry's scope: GL with global, AX with axis and
// PS with PID. The offset is added to whatever base the scope selects, so a mismatch would compile
// and write into the wrong record.
#define AX(f) static_cast<std::uint16_t>(offsetof(mc_cfg_axis_t, f))
#define PS(f) static_cast<std::uint16_t>(offsetof(pid_set_t, f))

constexpr double U24 = 0xFFFFFF;
constexpr double ANY16 = UINT16_MAX;
constexpr double ANY32 = UINT32_MAX;

// A word that is not a statement (comment, ENC_TABLE and JOYSTICK words).
constexpr mc_cfg_keyword_t word(const char* text, int id) {
  // The missing argument kind makes the file reader pass over a line that starts with such a word,
  // and the missing store keeps mc_cfg_set_defaults from writing anything for it.
  return {text,
          static_cast<std::int16_t>(id),
          MC_CFG_NO_SCOPE,
          MC_CFG_ARG_NONE,
          0,
          0,
          0,
          0,
          MC_CFG_ST_NONE,
          0,
          0,
          0,
          false,
          0,
          0,
          nullptr};
}

constexpr mc_cfg_keyword_t num(const char* text, int id, mc_cfg_scope_t scope, mc_cfg_arg_t arg,
                               double min, double max, mc_cfg_store_t store, std::uint16_t offset,
                               double def, int count = 1, mc_cfg_handler_t handler = nullptr) {
  // The default is given in the units of the file and goes through the same conversion as a read
  // value, but it is not checked against min and max. Some defaults use this to mark "not given":
  // ENC_AXIS_NUM accepts 0 to 7 and defaults to 255.
  return {text,
          static_cast<std::int16_t>(id),
          scope,
          arg,
          static_cast<std::uint8_t>(count),
          min,
          max,
          def,
          store,
          offset,
          0,
          0,
          false,
          0,
          0,
          handler};
}

// Any value of the type stored as 0 or 1.
constexpr mc_cfg_keyword_t flag(const char* text, int id, mc_cfg_scope_t scope,
                                std::uint16_t offset, mc_cfg_arg_t arg = MC_CFG_ARG_U16) {
  // The range covers the whole argument type, so a number is refused only when it does not fit the
  // type. The default is always 0.
  return num(text, id, scope, arg, 0, arg == MC_CFG_ARG_U32 ? ANY32 : ANY16, MC_CFG_ST_FLAG8,
             offset, 0);
}

constexpr mc_cfg_keyword_t bits(const char* text, int id, mc_cfg_scope_t scope, double max,
                                mc_cfg_store_t store, std::uint16_t offset, int shift, int n,
                                double def, bool is_flag = false) {
  // max limits the value as written in the file, before it is shifted into place. For entries
  // without is_flag it should fit in n bits, because store_one masks off the rest without an
  // error.
  mc_cfg_keyword_t k = num(text, id, scope, MC_CFG_ARG_U16, 0, max, store, offset, def);
  k.shift = static_cast<std::uint8_t>(shift);
  k.bits = static_cast<std::uint8_t>(n);
  k.flag = is_flag;
  return k;
}

// A rate or acceleration with its 16-bit copy.
constexpr mc_cfg_keyword_t rate(const char* text, int id, std::uint16_t offset,
                                std::uint16_t copy_offset, int copy_max, double def) {
  // The file accepts 1 to 0xFFFFFF. A default of 0, as for HOME_RATE, thus shows that no rate was
  // given.
  mc_cfg_keyword_t k =
      num(text, id, MC_CFG_AXIS, MC_CFG_ARG_U32, 1, U24, MC_CFG_ST_U32, offset, def);
  k.copy_offset = copy_offset;
  k.copy_max = static_cast<std::uint16_t>(copy_max);
  return k;
}

constexpr mc_cfg_keyword_t special(const char* text, int id, mc_cfg_scope_t scope,
                                   mc_cfg_handler_t handler) {
  // Built on word, so it has no store and no default in the table. What such a statement needs as
  // a default is set by hand in mc_cfg_set_defaults.
  mc_cfg_keyword_t k = word(text, id);
  k.scope = scope;
  k.arg = MC_CFG_ARG_SPECIAL;
  k.handler = handler;
  return k;
}

constexpr auto G = MC_CFG_GLOBAL;
constexpr auto A = MC_CFG_AXIS;
constexpr auto P = MC_CFG_PID;
constexpr auto U16 = MC_CFG_ARG_U16;
constexpr auto I16 = MC_CFG_ARG_I16;
constexpr auto U32 = MC_CFG_ARG_U32;
constexpr auto I32 = MC_CFG_ARG_I32;
constexpr auto FLT = MC_CFG_ARG_FLOAT;
constexpr auto sU8 = MC_CFG_ST_U8;
constexpr auto sI8 = MC_CFG_ST_I8;
constexpr auto sU16 = MC_CFG_ST_U16;
constexpr auto sI16 = MC_CFG_ST_I16;
constexpr auto sU32 = MC_CFG_ST_U32;
constexpr auto sI32 = MC_CFG_ST_I32;
constexpr auto sF32 = MC_CFG_ST_F32;
constexpr auto sB8 = MC_CFG_ST_BITS8;
constexpr auto sB16 = MC_CFG_ST_BITS16;

}  // namespace

// Entries must stand in byte order of their text, where '_' comes after the capitals: Z_RANGE
// stands behind ZT8_DISABLE. The ids have no order but are used as plain numbers by the joystick
// and encoder parsers. Keywords that share a byte must not overlap: axis_flags has GOT_AXIS at bit
// 0, GOT_ENCODER at 1, GOT_LIMITS at 2, LIMIT_DELAY at 3 to 5, LIMIT_POL at 6 and HOME_DIR at 7,
// and its defaults add up to 0x20 + 0x40 + 0x80 = 0xE0.
constexpr mc_cfg_keyword_t mc_cfg_keywords[MC_CFG_N_KEYWORDS] = {
    word("#", 6),
    word("1/T", 129),
    word("ADC_REGISTER", 132),
    word("ADDR", 138),
    num("AF_ALLOWABLE_ERROR", 124, G, U16, 0, ANY16, sU16, GL(af_allowable_error), 0),
    num("AF_AVERAGES", 127, G, U16, 1, 1000, sU16, GL(af_averages), 1),
    flag("AF_ENABLED", 125, G, GL(af_enabled)),
    num("AF_MAXDELTA", 128, G, U16, 0, 4095, sU16, GL(af_maxdelta), 820),
    num("AF_SCALAR", 123, G, I32, INT32_MIN, INT32_MAX, sI32, GL(af_scalar), 1, 1, st_af_scalar),
    flag("ANGLE_STAGE", 74, A, AX(angle_stage)),
    num("AVG_CURR", 56, A, FLT, -FLT_MAX, FLT_MAX, sF32, AX(avg_curr), 0),
    num("AVOID_HI", 2, A, U16, 1, 0x3FFF, sU16, AX(avoid_hi), 1),
    num("AVOID_LO", 3, A, U16, 1, 0x3FFF, sU16, AX(avoid_lo), 1),
    special("AXIS", 4, MC_CFG_NO_SCOPE, st_axis),
    special("AXIS_COMP", 89, A, st_axis_comp),
    num("AXIS_GROUP", 63, A, U16, 1, 8, sI16, AX(axis_group), -1),
    num("BACKLASH", 46, A, U32, 0, 1677721, sU32, AX(backlash), 1000),
    word("BIAS", 141),
    num("CAN_CLOSED_LOOP", 5, A, U32, 0, ANY32, sU8, AX(can_closed_loop), 0),
    num("COMMAND_OUTPUT_ADDRESS", 112, A, I32, 0, U24, sI32, AX(command_output_address), 0x1000000),
    bits("COMMUTATION_ENABLE", 111, A, 1, sB16, AX(output_word), 8, 1, 0),
    num("COMMUTATION_PHASE_ANGLE", 117, A, U16, 0, 359, sU16, AX(commutation_phase_angle), 120),
    num("COMMUTATION_POS_ADDR", 120, A, I32, 0, 0xFFFF, sI32, AX(commutation_pos_addr), 0x10000),
    special("CONFIG", 48, G, st_config),
    special("COPY", 7, A, st_copy),
    num("DAC_STROBE_WORD_1_4", 103, G, U32, 0, U24, sU32, GL(dac_strobe_word_1_4), 0x7FFFC0),
    num("DAC_STROBE_WORD_5_8", 104, G, U32, 0, U24, sU32, GL(dac_strobe_word_5_8), 0x7FFFC0),
    num("DEADBAND_GAIN_FACTOR", 109, A, I32, -32768, 32767, sI16, AX(deadband_gain_factor), -16),
    num("DEADBAND_SIZE", 110, A, FLT, 0, 2047.9375, MC_CFG_ST_X16, AX(deadband_size), 2.0),
    num("DIVISORS", 8, G, U16, 1, 4000, sU16, GL(divisors), 0, 4),
    num("DRIVE_LOW", 9, A, U16, 0, 3, sU8, AX(drive_low), 1),
    num("DRIVE_OFF", 10, A, U16, 0, 3, sU8, AX(drive_off), 0),
    num("DRIVE_ON", 11, A, U16, 0, 3, sU8, AX(drive_on), 3),
    bits("DRIVE_REV", 12, A, 1, sB8, AX(drive_flags), 1, 1, 0),
    bits("DRIVE_VCC", 13, A, 1, sB8, AX(drive_flags), 0, 1, 0),
    flag("EIB_DISABLE", 68, G, GL(cfg_flags[5])),
    num("ENC_AXIS_NUM", 90, A, U32, 0, 7, sU8, AX(enc_axis_num), 255),
    num("ENC_CTS_PER_COMMUTATION_CYCLES", 116, A, U32, 0, 0x7FFFFF, sU32,
        AX(enc_cts_per_commutation_cycles), 1000),
    num("ENC_DECODE", 86, A, U32, 0, 8, sU8, AX(enc_decode), 8),
    bits("ENC_GATED_INDEX_SELECT", 105, A, 1, sB16, AX(output_word), 0, 1, 0),
    bits("ENC_INDEX_GATE_STATE", 106, A, 1, sB16, AX(output_word), 1, 1, 0),
    bits("ENC_REV", 15, A, 1, sB8, AX(drive_flags), 4, 1, 0),
    special("ENC_STEPS", 14, A, st_enc_steps),
    special("ENC_TABLE", 146, G, st_enc_table),
    word("EXPONENTIAL", 137),
    word("FILTER", 143),
    word("FILTERED_PARALLEL_POS", 135),
    num("FINE_RATE", 45, A, U16, 1, 1600, sU16, AX(fine_rate), 64),
    num("FIRST_PHASE_OFFSET", 113, A, I32, -32768, 32767, sI16, AX(first_phase_offset), 0),
    num("FOLLOW_ERROR", 88, A, U32, 0, ANY32, sU32, AX(follow_error), 2000),
    num("FOLLOW_WARN", 87, A, U32, 0, ANY32, sU32, AX(follow_warn), 1000),
    bits("GOT_AXIS", 18, A, 1, sB8, AX(axis_flags), 0, 1, 0),
    num("GOT_DRIVER", 93, A, U16, 0, 1, sU8, AX(got_driver), 1),
    bits("GOT_ENCODER", 19, A, 1, sB8, AX(axis_flags), 1, 1, 0),
    bits("GOT_LIMITS", 21, A, 1, sB8, AX(axis_flags), 2, 1, 0),
    num("HJOYSTICK", 22, G, I16, -1, 7, sI8, GL(hjoystick), -1, 3),
    rate("HOME_ACCEL", 92, AX(home_accel), AX(home_accel16), 0x7FFF, 0),
    bits("HOME_DIR", 20, A, 1, sB8, AX(axis_flags), 7, 1, 1),
    num("HOME_LIMIT_POS", 17, A, FLT, -FLT_MAX, FLT_MAX, sF32, AX(home_limit_pos), FLT_MAX),
    num("HOME_LOC", 42, A, U32, 0, U24, sU32, AX(home_loc), 4000),
    rate("HOME_RATE", 91, AX(home_rate), AX(home_rate16), 0x3FFF, 0),
    num("HOME_TYPE", 16, A, U16, 0, 6, sU8, AX(home_type), 0),
    num("HOME_ZERO", 64, A, I32, INT32_MIN, INT32_MAX, sI32, AX(home_zero), 0),
    num("HW_CLOCK_CTRL_1_4", 101, G, U16, 0, 4095, sU16, GL(hw_clock_ctrl_1_4), 2258),
    num("HW_CLOCK_CTRL_5_8", 102, G, U16, 0, 4095, sU16, GL(hw_clock_ctrl_5_8), 2258),
    word("INCREMENTAL", 131),
    word("INTEGRATED_ANALOG", 133),
    num("IN_POS_COUNT", 95, G, U16, 1, 1000, sU16, GL(in_pos_count), 1),
    special("JOYSTICK", 54, A, st_joystick),
    word("LEFT_H", 49),
    word("LEFT_V", 50),
    bits("LIMIT_DELAY", 25, A, 7, sB8, AX(axis_flags), 3, 3, 4),
    num("LIMIT_LOC", 26, A, U32, 100, 50000, sU32, AX(limit_loc), 0),
    bits("LIMIT_POL", 24, A, 1, sB8, AX(axis_flags), 6, 1, 1),
    num("LJOYSTICK", 55, G, I16, -2, 7, sI8, GL(ljoystick), -1, 2),
    rate("MAN_ACCEL", 27, AX(man_accel), AX(man_accel16), 0x7FFF, 10),
    rate("MAN_RATE", 67, AX(man_rate), AX(man_rate16), 0x3FFF, 0),
    bits("MAN_REV", 28, A, 1, sB8, AX(drive_flags), 3, 1, 0),
    num("MAN_SS_RATE", 29, A, U16, 1, 5000, sU16, AX(man_ss_rate), 64),
    word("MAX_CHANGE", 145),
    num("MAX_PHASE_FREQ", 98, G, I32, 0, 0xFFFF, sU16, GL(max_phase_freq), 6527),
    num("MICROSTEP", 66, A, U16, 0, ANY16, sU16, AX(microstep), 1),
    bits("MOTOR_MODE", 57, A, ANY16, sB8, AX(motor_flags), 0, 1, 0, true),
    num("MOTOR_NUM", 69, A, U16, 1, 8, sU16, AX(motor_num), 0, 1, st_motor_num),
    bits("MOTOR_TYPE", 58, A, ANY16, sB8, AX(motor_flags), 1, 1, 0, true),
    bits("MS_AUTOSTART", 97, G, ANY16, sB8, GL(ms_flags), 1, 1, 0, true),
    bits("MS_ENABLED", 96, G, ANY16, sB8, GL(ms_flags), 0, 1, 0, true),
    num("MULT", 30, A, U16, 2, 0x3FFF, sU16, AX(mult), 16),
    special("NAME", 32, A, st_name),
    num("NUM_COMMUTATION_CYCLES", 115, A, U16, 0, 255, sU8, AX(num_commutation_cycles), 0),
    bits("OUTPUT_INVERT_CTRL", 108, A, 3, sB16, AX(output_word), 5, 3, 2),
    bits("OUTPUT_MODE_SELECT", 107, A, 3, sB16, AX(output_word), 2, 3, 2),
    word("PARALLEL_BIT", 130),
    word("PARALLEL_POS", 134),
    flag("PARK_AIR_STAGE", 121, A, AX(park_air_stage)),
    num("PARK_DELAY", 122, A, FLT, 0, 5000, sF32, AX(park_delay), 150),
    flag("PARK_STAGE_ENABLED", 126, G, GL(park_stage_enabled)),
    num("PD_PERCENT", 94, A, U16, 0, 100, sU8, AX(pd_percent), 100),
    num("PD_TIME", 33, A, U16, 0, 255, sU8, AX(pd_time), 5),
    num("PEAK_CURR", 59, A, FLT, -FLT_MAX, FLT_MAX, sF32, AX(peak_curr), 0),
    bits("PHASE_CLOCK_FREQ", 99, G, 15, sB8, GL(clock_byte), 0, 4, 0),
    num("PID_ACCEL_FF_GAIN", 81, P, I32, 0, 0x7FFFFF, sI32, PS(p6), 0),
    num("PID_D1", 84, P, FLT, -2, 2, sF32, PS(g3), 0),
    num("PID_D2", 85, P, FLT, -2, 2, sF32, PS(g4), 0),
    num("PID_DER_GAIN", 77, P, I32, -0x800000, 0x7FFFFF, sI32, PS(p2), 0),
    num("PID_INT_GAIN", 79, P, I32, 0, 0x7FFFFF, sI32, PS(p4), 0),
    flag("PID_INT_MODE", 80, P, PS(flag), U32),
    num("PID_N1", 82, P, FLT, -2, 2, sF32, PS(g1), 0),
    num("PID_N2", 83, P, FLT, -2, 2, sF32, PS(g2), 0),
    num("PID_PROP_GAIN", 76, P, I32, -0x800000, 0x7FFFFF, sI32, PS(p1), 700),
    num("PID_VEL_FF_GAIN", 78, P, I32, 0, 0x7FFFFF, sI32, PS(p3), 15050),
    special("PITCH_GEARRATIO", 37, A, st_pitch),
    num("PMAC_BOARD", 70, A, U16, 0, ANY16, sU16, AX(pmac_board), 0),
    num("POWER_ON_PHASE_POS_ADDR", 119, A, I32, 0, U24, sI32, AX(power_on_phase_pos_addr), 0),
    bits("POWER_UP_MODE", 118, A, 3, sB16, AX(output_word), 9, 3, 0),
    rate("PROG_ACCEL", 34, AX(prog_accel), AX(prog_accel16), 0x7FFF, 50),
    rate("PROG_RATE", 43, AX(prog_rate), AX(prog_rate16), 0x3FFF, 8000),
    bits("PROG_REV", 35, A, 1, sB8, AX(drive_flags), 2, 1, 0),
    num("PROG_SS_RATE", 36, A, U16, 1, 5000, sU16, AX(prog_ss_rate), 64),
    word("RIGHT_H", 51),
    word("RIGHT_R", 72),
    word("RIGHT_V", 52),
    num("RJOYSTICK", 71, G, I16, -1, 7, sI8, GL(rjoystick), -1, 3),
    flag("ROTARY_STAGE", 73, A, AX(rotary_stage)),
    word("SCALE", 144),
    num("SCLK_TYPE", 61, G, U16, 0, 7, sU8, GL(cfg_flags[1]), 0),
    num("SECOND_PHASE_OFFSET", 114, A, I32, -32768, 32767, sI16, AX(second_phase_offset), 0),
    bits("SERVO_CLOCK_FREQ", 100, G, 15, sB8, GL(clock_byte), 4, 4, 3),
    word("SHIFT", 142),
    word("SIGNED", 140),
    word("SIZE", 147),
    num("STEPS_PER_REV", 38, A, U16, 200, 50000, sU16, AX(steps_per_rev), 0),
    num("STICK_CROSS", 39, A, U16, 0, 127, sU8, AX(stick_cross), 30),
    num("STICK_DEAD", 40, A, U16, 0, 31, sU8, AX(stick_dead), 10),
    num("STICK_K", 41, A, U16, 1, 3, sU8, AX(stick_k), 3),
    rate("STOP_ACCEL", 31, AX(stop_accel), AX(stop_accel16), 0x7FFF, 4),
    word("SUM", 139),
    word("TIME_BASED", 136),
    special("TOVEN", 65, G, st_toven),
    num("TRAVEL", 47, A, FLT, -FLT_MAX, FLT_MAX, sF32, AX(travel), 0, 3, st_travel),
    num("VERSION", 53, A, I16, INT16_MIN, INT16_MAX, sI16, AX(version), 0),
    num("VJOYSTICK", 23, G, I16, -1, 7, sI8, GL(vjoystick), -1, 3),
    num("ZSTOP_DIR", 75, G, I16, INT16_MIN, INT16_MAX, sI16, GL(zstop_dir), 1),
    flag("ZT8_DISABLE", 60, G, GL(cfg_flags[0])),
    num("Z_ENC_TYPE", 62, G, U16, 0, 3, sU8, GL(cfg_flags[2]), 0),
    num("Z_RANGE", 44, G, U16, 0, 4, sU16, GL(z_range), 4),
};

#undef GL
#undef AX
#undef PS

namespace {

// Compares the text and not the pointers, in the same order that find_keyword searches by; the two
// must stay alike for the bisection to work.
constexpr bool keyword_less(const mc_cfg_keyword_t& a, const mc_cfg_keyword_t& b) {
  return std::string_view(a.text) < std::string_view(b.text);
}
static_assert(std::is_sorted(std::begin(mc_cfg_keywords), std::end(mc_cfg_keywords), keyword_less),
              "the keyword table is searched by bisection");

// ---- 5. Keyword look-up ----------------------------------------------------------------------

// The entry of an upper-case word, or null.
const mc_cfg_keyword_t* find_keyword(std::string_view word) {
  // Finds the first entry not less than the word, which is the word's own entry or its place in
  // the order. The caller has to pass upper case, since the comparison is exact. An empty word
  // lands on the first entry, differs from it and gives null.
  const auto* it = std::lower_bound(
      std::begin(mc_cfg_keywords), std::end(mc_cfg_keywords), word,
      [](const mc_cfg_keyword_t& k, std::string_view w) { return std::string_view(k.text) < w; });
  if (it == std::end(mc_cfg_keywords) || word != it->text) return nullptr;
  return it;
}

}  // namespace

void mc_cfg_str_upper(char* text) {
  if (text == nullptr) return;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
  }
}

// Changes the caller's word to upper case, which the file reader relies on for its second look-up
// of the same key. An empty word is left as it is.
int mc_cfg_keyword_id(char* word) {
  if (word == nullptr || word[0] == '\0' || word[0] == '\n') return MC_CFG_ID_EMPTY;
  mc_cfg_str_upper(word);
  // Any word that begins with # is a comment, also one like "#note" with no blank behind the sign,
  // which the table would not find.
  if (word[0] == '#') return MC_CFG_ID_COMMENT;
  const mc_cfg_keyword_t* kw = find_keyword(word);
  return kw == nullptr ? MC_CFG_ID_UNKNOWN : kw->id;
}

const char* mc_cfg_keyword_name(int id) {
  // A linear search, because the table is ordered by text and the ids are scattered through it.
  for (const mc_cfg_keyword_t& kw : mc_cfg_keywords) {
    if (kw.id == id) return kw.text;
  }
  return nullptr;
}

bool mc_cfg_valid_axis_name(char* c) {
  if (c == nullptr) return false;
  // Has to come before the conversion to upper case: a, b and r are labels of their own, and
  // converting them would turn them into A, B and R.
  if (*c == 'a' || *c == 'b' || *c == 'r') return true;
  const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  // The view does not include the terminating zero, so a label of 0, as the unnamed axes have, is
  // not valid.
  if (std::string_view("ABPRTXYZ").find(u) == std::string_view::npos) return false;
  *c = u;
  return true;
}

// ---- 6. Defaults and the encoder conversion table ------------------------------------------

err_code_t mc_cfg_default_enc_table(mc_enc_entry_t* table) {
  if (table == nullptr) return ERR_INVALID_PARAM;
  // The table must have one element more than there are entries. That last one stays all zero, and
  // ENC_TABLE may write its type when every entry is used.
  for (int i = 0; i <= MC_CFG_ENC_ENTRIES; ++i) table[i] = mc_enc_entry_t{};
  for (int i = 0; i < MC_CFG_ENC_ENTRIES; ++i) {
    table[i].enc_num = i + 1;
    table[i].words = 1;
    // The first eight entries match what the parser makes of INCREMENTAL for the same encoder:
    // number 1 gives 0xC0BFF8 + 8 = 0xC0C000, the value for i = 0. The remaining ones keep type 0
    // but have their number, so the file can fill them.
    if (i < 8) {
      table[i].type = 3;
      table[i].conv = 0xC0C000 + 8 * i;
    }
  }
  return 0;
}

// Overwrites the whole record without freeing anything. A configuration that still owns
// compensation texts has to go through mc_cfg_release first.
err_code_t mc_cfg_set_defaults(mc_config_t* cfg) {
  if (cfg == nullptr) return ERR_INVALID_PARAM;
  *cfg = mc_config_t{};
  for (const mc_cfg_keyword_t& kw : mc_cfg_keywords) {
    // Plain words and special statements have nothing to store. Whatever they need is set after
    // the loop.
    if (kw.store == MC_CFG_ST_NONE) continue;
    double v[4];
    // The table holds one default per keyword, which all its values receive. Keywords whose values
    // differ, DIVISORS and the second LJOYSTICK value, are corrected after the loop and so must be
    // set there.
    std::fill(std::begin(v), std::end(v), kw.def);
    if (kw.scope == MC_CFG_GLOBAL) {
      store_values(reinterpret_cast<unsigned char*>(cfg), nullptr, kw, v);
      continue;
    }
    for (mc_cfg_axis_t& ax : cfg->axis) {
      auto* base = reinterpret_cast<unsigned char*>(&ax);
      if (kw.scope == MC_CFG_AXIS) {
        // Base and axis are the same record here, so the 16-bit copies of the rates are filled as
        // well. MOTOR_NUM's default is stored without its handler, which leaves the two address
        // fields at their "not set" values.
        store_values(base, base, kw, v);
      } else {
        store_values(reinterpret_cast<unsigned char*>(&ax.pid.fast), nullptr, kw, v);
        store_values(reinterpret_cast<unsigned char*>(&ax.pid.slow), nullptr, kw, v);
      }
    }
  }
  std::memcpy(cfg->config_name, "default", sizeof "default");
  constexpr std::uint16_t kDivisors[4] = {167, 12, 1, 0};
  std::copy(std::begin(kDivisors), std::end(kDivisors), cfg->divisors);
  cfg->ljoystick[1] = 2;
  // Axes 6 and 7 start without a label. A label also selects the calibration defaults when a
  // section is closed, so a section that gives no NAME takes those of the default label.
  constexpr char kNames[MC_MAX_AXES] = {'X', 'Y', 'Z', 'P', 'R', 'T', 0, 0};
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    mc_cfg_axis_t& ax = cfg->axis[i];
    ax.name = kNames[i];
    ax.joystick = 255;
    ax.enc_steps_unit = MC_CFG_RATIO;
    ax.pitch_unit = MC_CFG_REVS_PER_IN;
  }
  mc_cfg_default_enc_table(cfg->mc_enc_table);
  return 0;
}

// The compensation texts are the only memory a configuration owns. It may be called after a failed
// read, as long as the record was zeroed or given defaults before.
void mc_cfg_release(mc_config_t* cfg) {
  if (cfg == nullptr) return;
  for (mc_cfg_axis_t& ax : cfg->axis) free_text(&ax.axis_comp);
}

namespace {

// The items of an ENC_TABLE line, by keyword id.
enum : int {
  // These are keyword ids and must equal those in the table. 146 is missing from the run because
  // it is ENC_TABLE itself, which the item loop has to leave out.
  ENC_ADDR = 138,
  ENC_SUM = 139,
  ENC_SIGNED = 140,
  ENC_BIAS = 141,
  ENC_SHIFT = 142,
  ENC_FILTER = 143,
  ENC_SCALE = 144,
  ENC_MAX_CHANGE = 145,
  ENC_SIZE = 147,
};

// Types 1 to 9 are the keyword ids 129 to 137 of their type words.
constexpr int kEncTypeIdBase = 128;

struct enc_type_t {
  int words;
  // Bits that must all be found on the line; items that apply to a type but are not listed in its
  // needs, such as SUM or SHIFT, are optional.
  int needs;  // bit per required item below
};
constexpr int NEED_ADDR = 1, NEED_BIAS = 2, NEED_SIZE = 4, NEED_SCALE = 8, NEED_MAX_CHANGE = 16,
              NEED_FILTER = 32;
// Indexed by the type number, with an unused row for 0. Types with two words take the second from
// BIAS, SIZE or SCALE, and those with three add FILTER as the third.
constexpr enc_type_t kEncTypes[10] = {
    {0, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {2, NEED_BIAS},
    {2, NEED_ADDR | NEED_SIZE},
    {3, NEED_ADDR | NEED_SIZE | NEED_FILTER},
    {2, NEED_ADDR | NEED_SCALE},
    {3, NEED_ADDR | NEED_MAX_CHANGE | NEED_FILTER},
};

// Tells whether an item has a meaning for a type. ADDR applies to all of them but is required from
// type 6 on, since the lower types compute their address from the encoder number.
bool item_applies(int item, int type) {
  switch (item) {
    case ENC_ADDR:
      return true;
    case ENC_SUM:
      return type != 5 && type != 9;
    case ENC_SIGNED:
      return type == 4 || type == 5;
    case ENC_SHIFT:
    case ENC_SIZE:
      return type == 6 || type == 7;
    case ENC_BIAS:
      return type == 5;
    case ENC_SCALE:
      return type == 8;
    case ENC_MAX_CHANGE:
      return type == 9;
    case ENC_FILTER:
      return type == 7 || type == 9;
    default:
      return false;
  }
}

void set_conv_flag(std::int32_t* conv, int bit, bool on) {
  // Works on the low 24 bits in unsigned arithmetic and clears anything above them, so the result
  // is never negative.
  auto c = static_cast<std::uint32_t>(*conv) & 0x00FFFFFFu;
  c = on ? (c | (1u << bit)) : (c & ~(1u << bit));
  *conv = static_cast<std::int32_t>(c);
}

}  // namespace

err_code_t mc_cfg_parse_enc_table(mc_enc_entry_t* entry, const char* text) {
  if (entry == nullptr || text == nullptr) return ERR_INVALID_PARAM;
  // The entry must already carry its number, which the address formulas below depend on. The entry
  // itself is written only at the very end, so a refused line leaves it as it was.
  if (entry->enc_num < 1 || entry->enc_num > MC_CFG_ENC_ENTRIES) return ERR_INVALID_PARAM;
  std::string_view line(text);
  // Cuts off a remark anywhere in the line; without a # the position is npos and the whole line
  // stays.
  line = line.substr(0, line.find('#'));
  Words words(line);

  std::string_view w;
  std::string type_word;
  if (words.next(&w)) type_word = upper(w);
  const mc_cfg_keyword_t* tkw = find_keyword(type_word);
  // The type words have the ids 129 to 137, so "1/T" gives 1, INCREMENTAL gives 3 and EXPONENTIAL
  // gives 9. A keyword that is no type falls outside the range: AXIS with id 4 gives -124 and is
  // refused like an unknown or missing word.
  const int type = tkw == nullptr ? 0 : tkw->id - kEncTypeIdBase;
  if (type < 1 || type > 9) {
    msg_callback("Invalid encoder type: %s\n", type_word.c_str());
    return ERR_INVALID_PARAM;
  }
  const std::int32_t n = entry->enc_num;
  // Offset for types 4 and 5, where two encoder numbers share a block of 8: 1, 2, 3 and 4 give 0,
  // 1, 8 and 9. Type 4 on encoder 3 thus becomes 0x10C006 + 8 = 0x10C00E.
  const std::int32_t reg = 8 * ((n - 1) >> 1) + (n % 2 == 0 ? 1 : 0);
  std::int32_t conv = 0;
  switch (type) {
    case 1:
      conv = 0xBFF8 + 8 * n;
      break;
    case 2:
      // This type is accepted for odd encoder numbers only.
      if (n % 2 == 0) {
        msg_callback("%s must be on an ODD encoder.\n", type_word.c_str());
        return ERR_CORRUPT_DATA_FILE;
      }
      conv = 0x80BFF8 + 8 * n;
      break;
    case 3:
      conv = 0xC0BFF8 + 8 * n;
      break;
    case 4:
      conv = 0x10C006 + reg;
      break;
    case 5:
      conv = 0x50C006 + reg;
      break;
    case 6:
    case 7: {
      std::string axis;
      // The X or Y must follow the type word directly, before any item. Its absence leaves the
      // string empty and is refused by the same message.
      if (words.next(&w)) axis = upper(w);
      if (axis == "X") {
        conv = type == 6 ? 0x600000 : 0x700000;
      } else if (axis == "Y") {
        conv = type == 6 ? 0x200000 : 0x300000;
      } else {
        msg_callback("Expected an X or Y after %s.\n", type_word.c_str());
        return ERR_CORRUPT_DATA_FILE;
      }
      break;
    }
    case 8:
      // This base and that of types 6, 7 and 9 leave the low 16 bits at 0. ADDR fills them, and
      // the check for missing items makes sure that it was given.
      conv = 0x400000;
      break;
    case 9:
      conv = 0xD00000;
      break;
  }

  std::int32_t word2 = 0;
  std::int32_t word3 = 0;
  int given = 0;
  bool shift_given = false;
  while (words.next(&w)) {
    const mc_cfg_keyword_t* ikw = find_keyword(upper(w));
    const int item = ikw == nullptr ? 0 : ikw->id;
    // A word that is no item is passed over alone, so the word behind it is looked at afresh.
    if (item < ENC_ADDR || item > ENC_SIZE || item == 146) continue;  // not an item word
    std::string_view value_word;
    std::int64_t value = 0;
    // The value is taken off before it is known whether the item applies. Otherwise the value of
    // an ignored item would be examined as an item word in the next round.
    const bool got = words.next(&value_word);
    if (!got) {
      msg_callback("Expected a value for %s.\n", ikw->text);
      return ERR_CORRUPT_DATA_FILE;
    }
    // An item of another encoder type is read with its value and ignored, whatever the value.
    if (!item_applies(item, type)) continue;
    // Unlike the numbers of other statements, a leading 0 means octal here: 010 is 8.
    const err_code_t perr = parse_integer(value_word, true, &value);
    if (perr == ERR_CORRUPT_DATA_FILE) {
      msg_callback("Expected a value for %s.\n", ikw->text);
      return ERR_CORRUPT_DATA_FILE;
    }
    // Stands before the general range check so that an address that is too large gets its own
    // message and 134, not 333.
    if (item == ENC_ADDR && (perr != 0 || value < 0 || value > 0xFFFF)) {
      msg_callback("Expected an Unsigned 16-Bit integer value for %s\n", ikw->text);
      return ERR_CORRUPT_DATA_FILE;
    }
    // After this the conversion to 32 bits loses nothing.
    if (perr != 0 || value < INT32_MIN || value > INT32_MAX) return ERR_PARAM_OUT_OF_RANGE;
    const auto v = static_cast<std::int32_t>(value);
    switch (item) {
      case ENC_ADDR:
        // Replaces the low 16 bits and keeps the high byte, where SUM, SIGNED and SHIFT have their
        // bits. The items can therefore come in any order, and a repeated ADDR simply replaces the
        // first. 0x600000 with address 0xC000 gives 0x60C000.
        conv = (conv & 0xFF0000) + v;
        given |= NEED_ADDR;
        break;
      case ENC_SUM:
        set_conv_flag(&conv, 16, v != 0);
        break;
      case ENC_SIGNED:
        set_conv_flag(&conv, 19, v != 0);
        break;
      case ENC_SHIFT:
        // The same bit as SIGNED, which does not clash because the two items apply to different
        // types. "SHIFT 0" clears the bit but still counts as given, which matters for the mask
        // after the loop.
        set_conv_flag(&conv, 19, v != 0);
        shift_given = true;
        break;
      case ENC_BIAS:
        // The product is formed in 64 bits, so the test itself cannot overflow. Accepted values
        // run from -8388608 to 8388607.
        if (value * 256 < INT32_MIN || value * 256 > INT32_MAX) return ERR_PARAM_OUT_OF_RANGE;
        word2 = v * 256;
        given |= NEED_BIAS;
        break;
      case ENC_SIZE:
        if (v < 1 || v > 24) {
          msg_callback("Invalid size value.\n");
          return ERR_PARAM_OUT_OF_RANGE;
        }
        // A mask of v low bits: SIZE 16 gives 0xFFFF and 24 gives 0xFFFFFF. The check above keeps
        // the shift below the width of the type.
        word2 = static_cast<std::int32_t>((1u << v) - 1u);
        given |= NEED_SIZE;
        break;
      case ENC_SCALE:
        word2 = v;
        given |= NEED_SCALE;
        break;
      case ENC_MAX_CHANGE:
        word2 = v;
        given |= NEED_MAX_CHANGE;
        break;
      case ENC_FILTER:
        word3 = v;
        given |= NEED_FILTER;
        break;
    }
  }

  // Required bits that were not seen. All of them are named in one message, so a line with several
  // gaps can be put right in one go.
  const int missing = kEncTypes[type].needs & ~given;
  if (missing != 0) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {NEED_ADDR, "ADDR"},
        {NEED_BIAS, "BIAS"},
        {NEED_SIZE, "SIZE"},
        {NEED_SCALE, "SCALE"},
        {NEED_MAX_CHANGE, "MAX_CHANGE"},
        {NEED_FILTER, "FILTER"},
    };
    std::string list;
    for (const auto& [bit, name] : kNames) {
      if ((missing & bit) == 0) continue;
      if (!list.empty()) list += ", ";
      list += name;
    }
    msg_callback("Missing required information for %s: %s\n", type_word.c_str(), list.c_str());
    return ERR_CORRUPT_DATA_FILE;
  }
  // Without a SHIFT item the mask keeps only its low 19 bits: SIZE 24 shrinks from 0xFFFFFF to
  // 0x7FFFF, while SIZE 19 or less is unaffected. It has to wait until the loop is over, since
  // SHIFT may stand before or after SIZE.
  if ((type == 6 || type == 7) && !shift_given) word2 &= 0x7FFFF;
  entry->type = type;
  entry->words = kEncTypes[type].words;
  entry->conv = conv;
  entry->word2 = word2;
  entry->word3 = word3;
  return 0;
}

// ---- 7. The file reader ----------------------------------------------------------------------

namespace {

constexpr int kIdAxis = 4;

err_code_t report(err_code_t err, int line) {
  msg_callback("-***- %s in Line %d of configuration file -***-\n", err_name(err), line);
  return err;
}

bool is_pr(char label) { return label == 'P' || label == 'R'; }

// The checks of every section read, once the whole file is in.
err_code_t end_checks(mc_cfg_reader_t* r) {
  // These checks compare fields with each other, and one axis with another that may stand later in
  // the file, so they cannot be made while statements are being read. They stop at the first
  // conflict, and the line then reported is the last one read, not the line at fault.
  mc_config_t& cfg = *r->cfg;
  for (int a = 0; a < MC_MAX_AXES; ++a) {
    if (!r->read[a]) continue;
    mc_cfg_axis_t& ax = cfg.axis[a];
    // The bit numbers are those of GOT_AXIS, GOT_ENCODER and GOT_LIMITS in the keyword table.
    const bool got_axis = (ax.axis_flags & 0x01) != 0;
    const bool got_encoder = (ax.axis_flags & 0x02) != 0;
    const bool got_limits = (ax.axis_flags & 0x04) != 0;
    const int home = ax.home_type;
    if (is_pr(ax.name) && got_axis && got_encoder) return ERR_CORRUPT_DATA_FILE;
    if (home == 3 && is_pr(ax.name)) return ERR_CORRUPT_DATA_FILE;
    if ((home == 1 || home == 2) && !got_limits) return ERR_CORRUPT_DATA_FILE;
    // Home type 3 needs limits only on an axis with a driver; with GOT_DRIVER 0 it passes without
    // them.
    if (home == 3 && !got_limits && ax.got_driver != 0) return ERR_CORRUPT_DATA_FILE;
    if (home == 4 && got_limits) return ERR_CORRUPT_DATA_FILE;
    if (ax.pitch_unit == MC_CFG_REVS_PER_MM) {
      // A pitch of 0.2 revolutions per mm becomes 5.08 per inch. st_pitch has already refused
      // values whose product would not fit a float. The unit is changed along with the number, so
      // the conversion cannot be applied twice.
      ax.pitch = static_cast<float>(static_cast<double>(ax.pitch) * 25.4);
      ax.pitch_unit = MC_CFG_REVS_PER_IN;
    }
    // 255 is the default and means that no ENC_AXIS_NUM was given. A given number must name an
    // axis that has a section of its own in this file and a home type other than 0 and 5.
    if (ax.enc_axis_num != 255) {
      const int e = ax.enc_axis_num;
      if (e >= MC_MAX_AXES || !r->read[e]) return ERR_CORRUPT_DATA_FILE;
      if (cfg.axis[e].home_type == 0 || cfg.axis[e].home_type == 5) return ERR_CORRUPT_DATA_FILE;
    }
  }
  // Axes of one group get 1 + the group's lowest axis index; those without AXIS_GROUP share
  // the default and so form one group.
  std::int16_t group[MC_MAX_AXES];
  // A copy is needed because the loop below overwrites the group numbers that later axes are still
  // compared with.
  for (int a = 0; a < MC_MAX_AXES; ++a) group[a] = cfg.axis[a].axis_group;
  for (int a = 0; a < MC_MAX_AXES; ++a) {
    // The position of the first axis with the same number is the group's identity. Groups 5, 5, 2
    // followed by five axes at -1 become 1, 1, 3, 4, 4, 4, 4, 4. Axes without a section take part
    // too.
    const int first = static_cast<int>(std::find(group, group + MC_MAX_AXES, group[a]) - group);
    cfg.axis[a].axis_group = static_cast<std::int16_t>(first + 1);
  }
  return 0;
}

bool read_whole_file(const char* path, std::string* text) {
  return plat_read_file(path, text) == PLAT_READ_OK;
}

}  // namespace

// Fields that no statement sets keep what the caller put in, apart from the pitch units and
// joystick assignments reset below. The caller should therefore apply the defaults first, and
// release cfg afterwards even on failure, since texts may already have been stored.
err_code_t mc_read_config_file(const char* path, mc_config_t* cfg) {
  if (path == nullptr || cfg == nullptr) return ERR_INVALID_PARAM;
  // The system the acquisition side reports, 0 when it knows of none.
  int n_systems = 0;
  // Stays -1 when the call does not fill it in, and system 0 is then used. Neither the status nor
  // the number of systems is examined.
  int sys = -1;
  (void)fg_get_num_systems(&n_systems, &sys);
  if (sys < 0) sys = 0;
  sys_info_t* cal = &sysInfo[sys];
  // The calibration record is read only if it has no file path yet. This comes before the
  // configuration file is opened, because closing a section takes its missing values from that
  // record.
  if (cal->calFilePath == nullptr) {
    const err_code_t err = sb_readCal(sys, nullptr);
    if (err != 0) return report(err, 0);
  }
  std::string text;
  if (!read_whole_file(path, &text)) {
    msg_callback("-***- ERROR: Can't open file %s -***-\n", path);
    return ERR_CANT_OPEN_FILE;
  }

  mc_cfg_reader_t r{};
  r.cfg = cfg;
  r.cal = cal;
  r.axis = -1;
  // A unit left at REVS_PER_MM from earlier use would make the end checks multiply the pitch by
  // 25.4 although this file never gave it.
  for (mc_cfg_axis_t& ax : cfg->axis) ax.pitch_unit = MC_CFG_REVS_PER_IN;
  std::fill(std::begin(cfg->hjoystick), std::end(cfg->hjoystick), -1);
  std::fill(std::begin(cfg->vjoystick), std::end(cfg->vjoystick), -1);
  std::fill(std::begin(cfg->rjoystick), std::end(cfg->rjoystick), -1);
  cfg->ljoystick[0] = -1;
  cfg->ljoystick[1] = 2;

  bool started = false;  // an AXIS statement was read
  bool blank_end = false;
  int line_no = 0;
  std::string_view rest(text);
  std::string line;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a newline the position is npos and the rest of the text is the last line, so a file
    // need not end with one.
    std::string_view raw = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++line_no;
    // The whole line is refused, so its tail can never be taken for a statement.
    if (raw.size() > MC_CFG_LINE_MAX) return report(ERR_MC_CONFIG_CORRUPT, line_no);

    // Copied first, because the words and the argument pointer below point into this string and
    // handlers need it terminated. They stay valid until the next turn of the loop.
    line.assign(raw);
    Words words(line);
    std::string_view first;
    // An empty line, or one with blanks only, ends the configuration. Nothing behind it is read,
    // so sections must not be separated by blank lines.
    if (!words.next(&first)) {
      blank_end = true;
      break;
    }
    std::string key(first);
    const int id = mc_cfg_keyword_id(key.data());  // upper-cases the key
    if (!started && id != kIdAxis) continue;       // the preamble, up to the first AXIS
    if (id == MC_CFG_ID_COMMENT) continue;
    const mc_cfg_keyword_t* kw = find_keyword(key);
    if (kw == nullptr) return report(ERR_CORRUPT_DATA_FILE, line_no);
    // A known word that is no statement, such as LEFT_H at the start of a line, is passed over
    // without an error.
    if (kw->arg == MC_CFG_ARG_NONE) continue;
    // Points just behind the keyword in the original line, so the arguments keep their case, which
    // names and compensation texts need.
    const char* args = line.c_str() + (first.data() - line.data()) + first.size();
    const err_code_t err =
        kw->handler != nullptr ? kw->handler(&r, kw, args) : st_numbers(&r, kw, args);
    if (err != 0) return report(err, line_no);
    // The first statement to get here is an AXIS, as all others are passed over before it. Global
    // keywords above the first AXIS are thus not applied.
    started = true;
  }
  // Without any AXIS there are two outcomes: a text that stops at a blank line is accepted and
  // leaves the configuration as it was, while one that simply runs out is a premature end.
  if (!started) return blank_end ? 0 : report(ERR_PREMATURE_EOF, line_no);

  // The last section has no AXIS statement behind it to close it. This must come before the end
  // checks, which look only at axes marked as read.
  err_code_t err = close_section(&r);
  if (err == 0) err = end_checks(&r);
  if (err != 0) return report(err, line_no);
  return 0;
}

// ---- 8. Into the motion-control record ---------------------------------------------------------

err_code_t mc_config_from_file(mc_info_t* mi, const char* path) {
  if (mi == nullptr) return ERR_MC_NOT_AVAIL;
  mc_config_t cfg{};
  // Cleared before the file is read, so the firmware version is 0 after a failure too. The other
  // fields of the record are touched only once the file has been accepted.
  mi->fw_major = 0;
  mi->fw_minor = 0;
  mc_cfg_set_defaults(&cfg);
  // Whatever went wrong, the caller gets one code; the detailed error and the line have been
  // printed by the reader. The release is needed here as well, since sections read before the
  // failure may own texts.
  if (mc_read_config_file(path, &cfg) != 0) {
    mc_cfg_release(&cfg);
    return ERR_MC_CONFIG;
  }
  static_assert(sizeof mi->config_name == sizeof cfg.config_name);
  std::memcpy(mi->config_name, cfg.config_name, sizeof mi->config_name);
  mi->config_version[0] = static_cast<std::int16_t>(cfg.config_version[0]);
  mi->config_version[1] = static_cast<std::int16_t>(cfg.config_version[1]);
  std::memcpy(mi->cfg_flags, cfg.cfg_flags, sizeof mi->cfg_flags);
  // Runs over all axes, also those without a section, which receive the defaults. They come out
  // inactive, because GOT_AXIS defaults to 0.
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    const mc_cfg_axis_t& c = cfg.axis[i];
    mc_axis_t& ax = mi->axis[i];
    ax.label = c.name;
    ax.version = c.version;
    ax.active = (c.axis_flags & 0x01) != 0;
    ax.steps = c.steps_per_rev;
    ax.pitch = c.pitch;
    ax.mult = c.mult;
    ax.limit_sw = (c.axis_flags & 0x04) != 0;
    ax.home_type = c.home_type;
    ax.home_limit_pos = c.home_limit_pos;
    // Acceleration and velocity come from the 16-bit copies, which hold 0 when the file's value
    // was too large: a PROG_RATE above 16383 arrives as 0, not as the nearest possible rate.
    ax.accel = static_cast<std::int16_t>(c.prog_accel16);
    ax.velocity = static_cast<std::int16_t>(c.prog_rate16);
    ax.zero = c.travel[0];
    ax.min = c.travel[1];
    ax.max = c.travel[2];
    ax.motor_num = static_cast<std::int16_t>(c.motor_num);
    ax.pmac_board = static_cast<std::int16_t>(c.pmac_board);
    ax.microsteps = c.microstep;
    ax.can_closed_loop = c.can_closed_loop;
    // From here on the fields are running state and not configuration; they go back to their
    // starting values each time a file is loaded.
    ax.mode = 0;
    ax.home_found = 0;
    ax.joy_on = 1;
    ax.pos_report_on = 1;
    ax.approach_offset = 0.0f;
    ax.user_zero = 0.0f;
    ax.user_zero_set = 0;
    ax.ccl_home_ok = 1;
  }
  // The compensation texts do not go into the motion record, so they can be freed together with
  // the rest.
  mc_cfg_release(&cfg);
  return 0;
}

namespace {

// A rate the library gives as a double, in controller units: rounded, and kept within 1 and
// `limit` in double precision so that nothing out of range is ever narrowed.
std::int16_t clamp_rate(double value, double limit) {
  // 2.5 gives 3 and 0.4 gives 0, which the next line raises to 1.
  const double t = std::trunc(value + 0.5);
  // NaN is caught here because it would pass both comparisons and reach the conversion. Infinity
  // needs no test of its own: it is above the limit and comes out as the limit.
  if (std::isnan(t) || t < 1.0) return 1;
  if (t > limit) return static_cast<std::int16_t>(limit);
  return static_cast<std::int16_t>(t);
}

}  // namespace

err_code_t mc_config_from_mwi(mc_info_t* mi) {
  if (mi == nullptr) return ERR_MC_NOT_AVAIL;
  const mc_mwi_entry_points_t& ep = mc_mwi_entry_points;
  const mc_mwi_handle_t h = mi->handle;
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    mc_axis_t& ax = mi->axis[i];
    const auto axis = static_cast<std::uint16_t>(i);
    char label = ax.label;
    // The label call doubles as the test for the axis: without it, or with an error, the axis
    // becomes inactive and is labelled by position, '1' for index 0 up to '8' for index 7. Its
    // other fields keep their earlier contents.
    if (ep.GetLabel_MWI == nullptr || ep.GetLabel_MWI(h, axis, &label) != 0) {
      ax.label = "123456789abcdefghijk"[i];
      ax.active = 0;
    } else {
      ax.label = label;
      ax.steps = 1;
      ax.microsteps = 1;
      ax.limit_sw = 1;
      // Set before the acceleration and velocity are worked out below, as both formulas use it.
      ax.mult = 16;
      ax.mode = 0;
      ax.home_found = 0;
      ax.joy_on = 1;
      ax.pos_report_on = 1;
      ax.approach_offset = 0.0f;
      ax.user_zero = 0.0f;
      ax.user_zero_set = 0;
      ax.can_closed_loop = 0;

      // The results of these are not errors the library reports; a value it does not write
      // stays what the record held.
      auto node = static_cast<std::uint16_t>(ax.motor_num);
      // Read through an unsigned 16-bit variable and not straight into the record, whose field is
      // signed. It starts with the record's value so that an entry point that is missing or writes
      // nothing changes nothing.
      auto home = static_cast<std::uint16_t>(ax.home_type);
      if (ep.GetNodeId_MWI != nullptr) ep.GetNodeId_MWI(h, axis, &node);
      if (ep.GetPitch_MWI != nullptr) ep.GetPitch_MWI(h, axis, &ax.pitch);
      if (ep.GetHomeType_MWI != nullptr) ep.GetHomeType_MWI(h, axis, &home);
      if (ep.GetTravelZero_MWI != nullptr) ep.GetTravelZero_MWI(h, axis, &ax.zero);
      if (ep.GetTravelMin_MWI != nullptr) ep.GetTravelMin_MWI(h, axis, &ax.min);
      if (ep.GetTravelMax_MWI != nullptr) ep.GetTravelMax_MWI(h, axis, &ax.max);
      ax.home_type = static_cast<std::int16_t>(home);

      double a = 0.0;
      if (ep.GetAcceleration_MWI != nullptr) ep.GetAcceleration_MWI(h, axis, &a);
      // With a = 10000 and mult = 16 this is 977000000 / 160000 = 6106.25, stored as 6106. If no
      // acceleration was delivered, a is 0, the quotient is infinite and the result is the limit
      // 32767.
      ax.accel = clamp_rate(977000000.0 / (a * ax.mult), 0x7FFF);
      double v = 0.0;
      if (ep.GetVelocity_MWI != nullptr) ep.GetVelocity_MWI(h, axis, &v);
      // With v = 1000 this is 1000 x 16 x 32768 / 8000000 = 65.536, stored as 66. A velocity of 0,
      // also when the library gave none, becomes 1, and anything above 16383 is held there.
      ax.velocity = clamp_rate(v * ax.mult * 32768.0 / 8000000.0, 0x3FFF);

      // The record holds the library's node number plus one. 0xFFFF is left alone, since adding
      // one would wrap it to 0; it ends up as -1 in the signed field.
      if (node != 0xFFFF) ++node;
      ax.motor_num = static_cast<std::int16_t>(node);
      ax.active = 1;
    }
    std::uint32_t error = 0;
    if (ep.GetError_MWI != nullptr) ep.GetError_MWI(h, &error);
  }
  // Success is returned whatever the library answered for the single axes. A caller has to look at
  // the active flags to learn which axes were found.
  return 0;
}
