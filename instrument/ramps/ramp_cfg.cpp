// Ramp configuration file. Divisions, in order: text of the format, number conversion, the
// reader, the writers, the consistency check, the derivation and its resampling.
#include "instrument/ramps/ramp_cfg.h"

#include <locale.h>
#include <sys/stat.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/file_replace.h"
#include "core/hooks.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramps_int.h"

namespace {

// ---- Text of the format ----------------------------------------------------------------------

constexpr const char kTitle[] = "# Quorvent Ramp Configuration File";

// Every line starts with '#', so the reader skips this block when it meets it in a written file.
// The reader also prints it as help when a file yields no usable spec, so a change here shows in
// both places.
constexpr const char kDescription[] =
    "#\n"
    "# RT  = RampType: PMI, SWLI, BTW, or BTWX where X is a filter number\n"
    "# FN  = FileName: name of ramp data file or \"+\" if derived from previous\n"
    "# SL  = ScanLen: scan length in microns for SWLI or BTW ramps\n"
    "# CR  = CameraRate: frame rate in Hz\n"
    "# CI  = CameraInterlace: 1 if interlaced fields, otherwise 0\n"
    "# GS  = GrabSkip: (GrabSkip+1 specifies camera frame sampling)\n"
    "# FPF = FringesPerFrame: normal 0.125 or 0.25, subnyquist 0.75 or 1.25\n"
    "# RS  = RampSlope: nm/frm for SWLI or BTW ramps\n"
    "# OM  = ObjMag: nominal objective magnification, required for BTW ramps\n"
    "# SC  = ScanCal: factor near 1.0 to calibrate SWLI or BTW ramps\n"
    "# H   = Optional hide flag: 0 is normal, 1 to hide ramp from user\n"
    "#\n"
    "# RT    FN                     SL    CR   CI GS  FPF    RS       OM   SC      H";

constexpr const char kSample[] =
    " SWLI d10s81c25.b12345      010.20 025.00 00 00 0.250 081.0000 000.00 1.00000 0";

// Ramp type numbers as they stand in rampType. In data headers, 1 to 15 all count as PMI; kPmi is
// the one number the reader assigns to that word.
constexpr std::int32_t kSwli = 0;
constexpr std::int32_t kPmi = 1;
constexpr std::int32_t kBtw = 17;
// The index is parsed from and written as one character after "BTW", so both limits must stay
// single digits.
constexpr int kMinWavelen = 1;
constexpr int kMaxWavelen = 4;
constexpr int kReadBuffer = 512;  // a line is read up to 511 characters at a time
constexpr int kGrowBy = 5;        // entries added to the array at a time


// ---- Number conversion -----------------------------------------------------------------------

// Decimal conversion that a host's locale cannot change: the file is written with '.'.
locale_t c_locale() {
  // Created once, on the first call, and kept for the life of the process, so callers must not
  // free it.
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Converts as much of the token as reads as a number; false when nothing of it does (the
// value is then 0).
bool to_float(const char* token, float* value) {
  // The rest of the token after the number is ignored: "25.0abc" gives 25.0. Texts such as "nan"
  // and "inf" convert too, which leaves it to the callers' range tests to refuse them.
  char* end = nullptr;
  *value = ::strtof_l(token, &end, c_locale());
  if (end == token) *value = 0.0f;
  return end != token;
}

// Takes the leading integer of the token and ignores what follows, so "1.5" gives 1. Returns false
// with a value of 0 when no digits are found.
bool to_int(const char* token, std::int32_t* value) {
  // As the standard conversion: white space, then one sign at most, then the digits.
  const char* p = token + std::strspn(token, " \t\n\v\f\r");
  const char* end = token + std::strlen(token);
  bool negative = *p == '-';
  // from_chars accepts a minus but no plus, so the plus is stepped over here. In "+-5" it is left
  // in place, and the conversion then fails instead of giving -5.
  if (*p == '+' && p[1] != '-') ++p;
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v);
  if (ptr == p) {
    *value = 0;
    return false;
  }
  // On overflow from_chars leaves v at 0, which would pass a test such as that of CameraInterlace.
  // Saturating makes "99999999999" arrive as INT32_MAX, which the range tests refuse.
  if (ec == std::errc::result_out_of_range) v = negative ? INT32_MIN : INT32_MAX;
  *value = v;
  return true;
}

// ---- Reader ----------------------------------------------------------------------------------

// One bad line: the first text, its explanation (may be empty).
struct line_error {
  std::string text;
  std::string explanation;
};

// The value travels as a double, which holds every 32-bit integer exactly; `real` only selects how
// it is printed.
line_error field_error(const char* name, int field, const char* why, double value, bool real) {
  line_error e;
  e.text =
      real ? rr_format_text("Invalid %s value %g (field %d)", name, value, field)
           : rr_format_text("Invalid %s value %d (field %d)", name, static_cast<int>(value), field);
  e.explanation = why;
  return e;
}

// The fields of a spec line in order: keyword and explanation of a bad value.
enum field_no {
  // Counting from 1 gives the field numbers shown in messages, and the same numbers index
  // kFieldNames.
  F_TYPE = 1,
  F_NAME,
  F_SCANLEN,
  F_RATE,
  F_INTERLACE,
  F_SKIP,
  F_FPF,
  F_SLOPE,
  F_OBJMAG,
  F_SCANCAL,
  F_HIDE
};

// Indexed by field_no, so the order must match the enum; the empty entry fills the unused index 0.
constexpr const char* kFieldNames[] = {
    "",         "RampType",        "FileName",  "ScanLen", "CameraRate", "CameraInterlace",
    "GrabSkip", "FringesPerFrame", "RampSlope", "ObjMag",  "ScanCal",    "Hide"};

// Parses the tokens of one spec line into `spec`; false with the error of its first bad field.
bool parse_spec(char* line, rr_ramp_spec_t* spec, line_error* error) {
  *spec = rr_ramp_spec_t{};
  char* save = nullptr;
  const char* const seps = " \t\n";
  // The first token is used without a null check: the caller must pass a line with at least one
  // character other than blank, tab or newline. cfg_reader::run ensures this by skipping empty
  // lines. strtok_r also overwrites separators in `line`.
  char* tok = ::strtok_r(line, seps, &save);
  // Returns false itself, so that a caller can report and leave with a single return statement.
  auto missing = [&](int field) {
    error->text = rr_format_text("Missing %s value (field %d)", kFieldNames[field], field);
    error->explanation.clear();
    return false;
  };
  auto next = [&]() { return ::strtok_r(nullptr, seps, &save); };

  // RampType: only its first four characters count.
  if (std::strncmp(tok, "SWLI", 4) == 0) {
    spec->rampType = kSwli;
  } else if (std::strncmp(tok, "PMI", 4) == 0) {
    // Comparing four characters takes in the terminating zero of "PMI", so this word must match
    // whole, whereas "SWLIX" still passes as SWLI.
    spec->rampType = kPmi;
  } else if (std::strncmp(tok, "BTW", 3) == 0) {
    spec->rampType = kBtw;
    // A plain "BTW" leaves wavelenIndex at the 0 set by the initial clearing, "BTW3" stores 3, and
    // "BTW5" is refused. Characters after the index are not looked at.
    if (tok[3] != '\0') {
      if (tok[3] < '0' + kMinWavelen || tok[3] > '0' + kMaxWavelen) {
        error->text = rr_format_text("Invalid BTW wavelength index (field %d)", F_TYPE);
        error->explanation = rr_format_text(
            "Wavelength index must be an integer in the range [%d,%d]\n", kMinWavelen, kMaxWavelen);
        return false;
      }
      spec->wavelenIndex = tok[3] - '0';
    }
  } else {
    error->text = rr_format_text("Invalid %s value (field %d)", kFieldNames[F_TYPE], F_TYPE);
    error->explanation = rr_format_text(
        "Allowed %s values are SWLI, PMI, BTW, and BTWX\nwhere X is a wavelength index in the "
        "range [%d,%d]\n",
        kFieldNames[F_TYPE], kMinWavelen, kMaxWavelen);
    return false;
  }
  // The range tests below capture these two flags, so the type has to be settled before any
  // numeric field is read.
  const bool pmi = spec->rampType == kPmi;
  const bool btw = spec->rampType == kBtw;

  if ((tok = next()) == nullptr) return missing(F_NAME);
  if (std::strlen(tok) > RR_CFG_NAME_MAX) {
    error->text = rr_format_text("%s is too long (field %d)", kFieldNames[F_NAME], F_NAME);
    error->explanation =
        rr_format_text("The %s may be up to %d characters\n", kFieldNames[F_NAME], RR_CFG_NAME_MAX);
    return false;
  }
  // The length test above is what bounds this copy; the two must stay together.
  std::strcpy(spec->fileName, tok);

  // The real fields: each test is written so that a NaN fails it.
  auto real = [&](int field, float* value, auto in_range, const std::string& why) {
    if ((tok = next()) == nullptr) return missing(field);
    // The number goes into the spec before it is tested, so that the error message can show the
    // refused value. A spec from a failed parse is therefore partly filled and must not be used.
    bool converted = to_float(tok, value);
    if (!converted || !in_range(*value)) {
      *error = field_error(kFieldNames[field], field, why.c_str(), *value, true);
      return false;
    }
    return true;
  };
  auto integer = [&](int field, std::int32_t* value, auto in_range, const std::string& why) {
    if ((tok = next()) == nullptr) return missing(field);
    bool converted = to_int(tok, value);
    if (!converted || !in_range(*value)) {
      *error = field_error(kFieldNames[field], field, why.c_str(), *value, false);
      return false;
    }
    return true;
  };

  // Each call to `real` or `integer` consumes the next token, so the order of these calls is the
  // column order of the file. Moving one would read a column into the wrong field without any
  // syntax error.
  if (!real(
          F_SCANLEN, &spec->scanLen,
          [&](float v) { return pmi ? v == 0.0f : (v > 0.0f && v < 1000.0f); },
          rr_format_text("For PMI ramps, the %s value must be 0\nFor SWLI or BTW ramps, it must be "
                      "greater than %g and less than %g (um)\n",
                      kFieldNames[F_SCANLEN], 0.0, 1000.0))) {
    return false;
  }
  if (!real(
          F_RATE, &spec->cameraRate, [](float v) { return v > 0.0f && v <= 50000.0f; },
          rr_format_text("The %s value must be greater than 0 and less than %g (Hz)\n",
                      kFieldNames[F_RATE], 50000.0))) {
    return false;
  }
  if (!integer(
          F_INTERLACE, &spec->cameraInterlace, [](std::int32_t v) { return v == 0 || v == 1; },
          rr_format_text("The %s value must be 0 or 1\n", kFieldNames[F_INTERLACE]))) {
    return false;
  }
  if (!integer(
          F_SKIP, &spec->grabSkip, [](std::int32_t v) { return v >= 0 && v < 100; },
          rr_format_text("The %s value must be greater than or equal to %d and less than %d\n",
                      kFieldNames[F_SKIP], 0, 100))) {
    return false;
  }
  if (!real(
          F_FPF, &spec->fringesPerFrame, [](float v) { return v > 0.0f && v < 10.0f; },
          rr_format_text("The %s value must be greater than %g and less than %g\n", kFieldNames[F_FPF],
                      0.0, 10.0))) {
    return false;
  }
  // A PMI slope may be zero or any other value below the limit, unlike the scan length and scan
  // calibration, which must be exactly 0 for PMI.
  if (!real(
          F_SLOPE, &spec->rampSlope,
          [&](float v) { return v >= 0.0f && v < 4000.0f && (pmi || v != 0.0f); },
          rr_format_text("For PMI ramps, the %s value may be 0\nFor SWLI or BTW ramps, it must be "
                      "greater than %g and less than %g (nm/frm)\n",
                      kFieldNames[F_SLOPE], 0.0, 4000.0))) {
    return false;
  }
  // Only BTW needs a magnification here; rr_derive_ramp tests it again, since its spec need not
  // come from this parser.
  if (!real(
          F_OBJMAG, &spec->objMag,
          [&](float v) { return v >= 0.0f && v < 1000.0f && (!btw || v != 0.0f); },
          rr_format_text("For PMI or SWLI ramps, the %s value may be 0\nFor BTW ramps, it must be "
                      "greater than %g and less than %g\n",
                      kFieldNames[F_OBJMAG], 0.0, 1000.0))) {
    return false;
  }
  if (!real(
          F_SCANCAL, &spec->scanCal,
          [&](float v) { return pmi ? v == 0.0f : (v > 0.5f && v < 1.5f); },
          rr_format_text("For PMI ramps, the %s value must be 0\nFor SWLI or BTW ramps, it must be "
                      "greater than %g and less than %g\n",
                      kFieldNames[F_SCANCAL], 0.5, 1.5))) {
    return false;
  }
  // Hide is optional, and a comment may follow the tenth field.
  tok = next();
  // A token starting with '#' ends the line and leaves hide at 0. Only this position is treated
  // so: a '#' among the first ten fields is taken as a field value. Whatever follows the hide
  // value is not read.
  if (tok != nullptr && tok[0] != '#') {
    bool converted = to_int(tok, &spec->hide);
    if (!converted || (spec->hide != 0 && spec->hide != 1)) {
      *error = field_error(
          kFieldNames[F_HIDE], F_HIDE,
          rr_format_text("The %s value must be blank, 0 or 1\n", kFieldNames[F_HIDE]).c_str(),
          spec->hide, false);
      return false;
    }
  }
  return true;
}

// Closes the stream on every way out of the reading function, including the early error returns; a
// null stream is allowed.
struct file_closer {
  FILE* f;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

// A null path, a failed conversion and an empty result all give nullptr, the same as a failed
// fopen, so the caller has one case to handle.
FILE* open_path(const char* path, const char* mode) {
  std::string native;
  if (path == nullptr || !u_wide_path_native(path, &native) || native.empty()) return nullptr;
  return std::fopen(native.c_str(), mode);
}

// Collects accepted specs in an array from the program's allocation hooks. The reader owns the
// array until run() succeeds; after a failure the destructor frees it. One object serves one read,
// as its counters are not reset.
class cfg_reader {
 public:
  explicit cfg_reader(const char* path) : path_(path) {}
  ~cfg_reader() {
    if (specs_ != nullptr) u_free_fn(specs_);
  }

  // A bad line is reported and skipped, and the read can still succeed with the remaining specs.
  // An overlong line, failed memory, too many errors or no accepted spec at all make it fail, and
  // then neither output is written.
  err_code_t run(FILE* f, rr_ramp_spec_t** specs_out, int* count_out) {
    char line[kReadBuffer];
    int line_no = 0;
    int seen = 0;
    while (!stop_ && std::fgets(line, sizeof line, f) != nullptr) {
      ++line_no;
      std::size_t len = std::strlen(line);
      // Reduces a CR LF ending to LF. Otherwise an empty line of such a file would begin with
      // '\r', which the blank test below does not skip, and would be parsed as a spec.
      if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') {
        line[len - 2] = '\n';
        line[--len] = '\0';
      }
      if (len > static_cast<std::size_t>(RR_CFG_LINE_MAX)) {
        // Reading ends here instead of moving on: if the line filled the buffer, the next fgets
        // would deliver its remainder as though it were a separate line.
        report({rr_format_text("Line longer than %d characters", RR_CFG_LINE_MAX), ""}, line_no,
               nullptr);
        result_ = ERR_CORRUPT_RAMP_CFG_FILE;
        break;
      }
      std::size_t first = std::strspn(line, " \t\n");
      if (line[first] == '\0' || line[first] == '#') continue;
      ++seen;
      // Parsing cuts the text into tokens in place, so it works on a copy and the intact line
      // remains for the error report.
      char tokens[kReadBuffer];
      std::memcpy(tokens, line, len + 1);
      rr_ramp_spec_t spec;
      line_error error;
      if (!parse_spec(tokens, &spec, &error)) {
        report(error, line_no, line);
        continue;
      }
      if (!append(spec)) {
        // Line number 0 and no text make report() print the message without a position.
        report({"Out of memory", ""}, 0, nullptr);
        result_ = ERR_NO_MEM;
        break;
      }
    }
    if (count_ == 0) {
      msg_callback("No acceptable ramp specs in ramp config file \"%s\"\n", path_);
      msg_callback("Format description and sample:\n%s\n%s\n", kDescription, kSample);
      // An earlier cause such as ERR_NO_MEM is kept. A file with only comments or no content at
      // all also ends here as corrupt.
      if (result_ == NO_ERROR) result_ = ERR_CORRUPT_RAMP_CFG_FILE;
    } else if (count_ < seen) {
      msg_callback("Accepted %d of %d ramp specs in ramp config file \"%s\"\n", count_, seen,
                   path_);
    }
    if (result_ != NO_ERROR) return result_;
    *specs_out = specs_;
    *count_out = count_;
    // Ownership passes to the caller; clearing the pointer keeps the destructor from freeing the
    // array just handed over.
    specs_ = nullptr;
    return NO_ERROR;
  }

 private:
  // Prints one error: where it is (line text, line number, or neither) and why. Past the
  // error limit the whole read fails.
  void report(const line_error& error, int line_no, const char* line) {
    // The file is named once, before its first error.
    if (errors_ == 0) msg_callback("Error reading ramp config file \"%s\"\n", path_);
    ++errors_;
    if (line != nullptr) {
      std::size_t len = std::strlen(line);
      // The last line of a file may lack a newline, so one is added only where needed.
      const char* end = len > 0 && line[len - 1] == '\n' ? "" : "\n";
      msg_callback("%s in line %d:\n  %s%s", error.text.c_str(), line_no, line, end);
    } else if (line_no > 0) {
      msg_callback("%s in line %d\n", error.text.c_str(), line_no);
    } else {
      msg_callback("%s\n", error.text.c_str());
    }
    if (!error.explanation.empty()) msg_callback("%s", error.explanation.c_str());
    // Exactly RR_CFG_MAX_ERRORS errors are still tolerated; the next one fails the read even if
    // good specs were collected.
    if (errors_ > RR_CFG_MAX_ERRORS) {
      msg_callback("Too many errors reading ramp config file \"%s\"\n", path_);
      result_ = ERR_CORRUPT_RAMP_CFG_FILE;
      stop_ = true;
    }
  }

  bool append(const rr_ramp_spec_t& spec) {
    // Capacity runs 0, 5, 10 and so on. The members change only after the allocation succeeded, so
    // on failure the earlier array is still there for the destructor.
    if (count_ == capacity_) {
      auto* grown = static_cast<rr_ramp_spec_t*>(
          u_realloc_fn(specs_, sizeof(rr_ramp_spec_t) * (capacity_ + kGrowBy)));
      if (grown == nullptr) return false;
      // Up to four unused entries can follow the last spec in the array the caller receives; they
      // are zero.
      std::memset(grown + capacity_, 0, sizeof(rr_ramp_spec_t) * kGrowBy);
      specs_ = grown;
      capacity_ += kGrowBy;
    }
    specs_[count_++] = spec;
    return true;
  }

  // Borrowed and used only in messages; the caller's string must outlive the reader.
  const char* path_;
  rr_ramp_spec_t* specs_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
  int errors_ = 0;
  // Ends the loop before another line is read, whereas result_ holds the code to return.
  bool stop_ = false;
  err_code_t result_ = NO_ERROR;
};

}  // namespace

err_code_t rr_read_ramp_cfg(const char* path, rr_ramp_spec_t** specs_out, int* count_out) {
  // *specs_out must be null on entry, so an array the caller still holds is not overwritten and
  // lost.
  if (path == nullptr || specs_out == nullptr || *specs_out != nullptr || count_out == nullptr) {
    return ERR_INVALID_PARAM;
  }
  *count_out = 0;
  file_closer file{open_path(path, "re")};
  struct stat st {};
  // A directory opens for reading here but is no file to read.
  if (file.f == nullptr || ::fstat(::fileno(file.f), &st) != 0 || S_ISDIR(st.st_mode)) {
    msg_callback("Cannot open ramp config file \"%s\"\n", path);
    return ERR_CANT_OPEN_FILE;
  }
  cfg_reader reader(path);
  return reader.run(file.f, specs_out, count_out);
}

// ---- Writers ---------------------------------------------------------------------------------

namespace {

std::string type_word(const rr_ramp_spec_t& spec) {
  if (spec.rampType == kSwli) return "SWLI";
  // All of 1 to 15 become the one word PMI, so a type 5 reads back as 1. rr_check_ramp_cfg allows
  // for this by accepting PMI against any of these numbers.
  if (spec.rampType >= 1 && spec.rampType <= 15) return "PMI";
  if (spec.rampType == kBtw) {
    if (spec.wavelenIndex >= kMinWavelen && spec.wavelenIndex <= kMaxWavelen) {
      return "BTW" + std::to_string(spec.wavelenIndex);
    }
    return "BTW";
  }
  // The reader refuses this word, so an entry of unknown type is reported on the next read and
  // does not pass as some other type.
  return "XXX";
}

// An entry begins a new group when it differs from the entry that began the current one.
bool starts_group(const rr_ramp_spec_t& entry, const rr_ramp_spec_t& group) {
  // Comparing with the group's first entry stops slow drift: rates of 25.0, 25.8 and 26.6 with
  // equal type and name split at the third, 1.6 from the first though only 0.8 from its neighbour.
  return entry.rampType != group.rampType ||
         std::strncmp(entry.fileName, group.fileName, sizeof entry.fileName) != 0 ||
         std::fabs(static_cast<double>(entry.cameraRate) - group.cameraRate) > 1.0;
}

}  // namespace

err_code_t rr_write_ramp_cfg(const char* path, const rr_ramp_spec_t* specs, int count) {
  if (specs == nullptr || count < 0) return ERR_INVALID_PARAM;
  u_replace_t out;
  FILE* f = u_replace_begin(&out, path, ".qs-rampcfg-", 0666) ? u_replace_stream(&out) : nullptr;
  // f is null both when the replacement cannot begin and when it gives no stream; u_replace_error
  // supplies the code for either.
  if (f == nullptr) return u_replace_error(&out, ERR_CANT_OPEN_FILE, ERR_CANT_WRITE_FILE);
  std::fprintf(f, "%s\n", kTitle);
  std::fprintf(f, "%s\n", kDescription);
  const rr_ramp_spec_t* group = nullptr;
  for (int i = 0; i < count; ++i) {
    const rr_ramp_spec_t& e = specs[i];
    if (group == nullptr || starts_group(e, *group)) {
      // Blank lines only part the groups for a human reader; reading skips them.
      std::fputc('\n', f);
      group = &e;
    }
    std::fprintf(f, " %-4s %-22.*s %6.2f %6.2f %2d %2d %5.3f %8.4f %6.2f %7.5f %1d\n",
                 type_word(e).c_str(), RR_CFG_NAME_MAX, e.fileName, static_cast<double>(e.scanLen),
                 static_cast<double>(e.cameraRate), e.cameraInterlace, e.grabSkip,
                 static_cast<double>(e.fringesPerFrame), static_cast<double>(e.rampSlope),
                 static_cast<double>(e.objMag), static_cast<double>(e.scanCal), e.hide);
  }
  // A configuration cut short by a full disk must not pass for a written one: the stream's
  // error shows in the commit.
  u_replace_commit(&out);
  return u_replace_error(&out, ERR_CANT_OPEN_FILE, ERR_CANT_WRITE_FILE);
}

err_code_t rr_save_ramp_cfg(sys_info_t* si, const char* path) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->ramps == nullptr) return ERR_NO_RAMP_INFO;
  if (si->nRamps < 1 || si->nRamps > RR_CFG_MAX_ENTRIES) return ERR_INVALID_RAMP_INDEX;
  if (path == nullptr) return ERR_INVALID_PARAM;
  std::vector<rr_ramp_spec_t> specs(static_cast<std::size_t>(si->nRamps));
  for (int i = 0; i < si->nRamps; ++i) {
    const rr_ramp_info_t& ds = si->ramps[i];
    rr_ramp_spec_t& e = specs[static_cast<std::size_t>(i)];
    e.rampType = ds.hdr.rampType;
    e.wavelenIndex = ds.hdr.wavelenSelect;
    // Any name beginning with '+' marks a derived ramp and is reduced to the bare "+" that the
    // file format defines.
    if (ds.name[0] == '+') {
      std::strcpy(e.fileName, "+");
    } else {
      // The length is bounded by the array because the name may fill it without a terminator; the
      // zero is added afterwards.
      std::size_t n = ::strnlen(ds.name, sizeof ds.name);
      std::memcpy(e.fileName, ds.name, n);
      e.fileName[n] = '\0';
    }
    e.scanLen = ds.hdr.scanLen;
    e.cameraRate = ds.hdr.cameraRate;
    e.cameraInterlace = ds.hdr.cameraInterlace;
    e.grabSkip = ds.hdr.grabSkip;
    e.fringesPerFrame = ds.hdr.fringesPerFrame;
    e.rampSlope = ds.hdr.rampSlope;
    e.objMag = ds.hdr.objMag;
    e.scanCal = ds.hdr.scanCal;
    e.hide = ds.hide;
  }
  return rr_write_ramp_cfg(path, specs.data(), si->nRamps);
}

// ---- Consistency check -----------------------------------------------------------------------

err_code_t rr_check_ramp_cfg(const rr_ramp_spec_t* spec, const rr_ramp_info_t* data_set) {
  if (spec == nullptr || data_set == nullptr) return ERR_INVALID_PARAM;
  const rr_ramp_hdr_t& h = data_set->hdr;
  const bool pmi_file = h.rampType >= 1 && h.rampType <= 15;
  const char* mismatch = nullptr;
  // Both rates are floats: 25.1f - 25.0f is a little above 0.1, so the tolerance allows for
  // the rounding of the larger value.
  const double rate_tolerance =
      0.1 + FLT_EPSILON * std::fmax(std::fabs(h.cameraRate), std::fabs(spec->cameraRate));
  // Tests run in a fixed order and only the first difference is reported. For a PMI header the
  // spec may hold the general PMI number or exactly the header's own.
  if (pmi_file ? !(spec->rampType == kPmi || spec->rampType == h.rampType)
               : h.rampType != spec->rampType) {
    mismatch = "rampType";
  } else if (!(std::fabs(static_cast<double>(h.cameraRate) - spec->cameraRate) <= rate_tolerance)) {
    mismatch = "cameraRate";
  } else if (h.cameraInterlace != spec->cameraInterlace) {
    mismatch = "cameraInterlace";
  } else if (h.grabSkip != spec->grabSkip) {
    mismatch = "grabSkip";
  } else if (h.fringesPerFrame != spec->fringesPerFrame) {
    mismatch = "fringesPerFrame";
  } else if (!pmi_file && h.scanLen != spec->scanLen) {
    mismatch = "scanLen";
  } else if (!pmi_file && h.rampSlope != spec->rampSlope) {
    mismatch = "rampSlope";
  }
  // Scan length and slope were compared only for types other than PMI; apart from the rate, all
  // comparisons are exact.
  if (mismatch == nullptr) return NO_ERROR;
  msg_callback("Error: mismatched %s\n", mismatch);
  return ERR_INVALID_PARAM;
}

// ---- Derivation and resampling ---------------------------------------------------------------

namespace {

// Conversions of values computed from file headers: held inside the target type so that no
// header makes a conversion undefined (a NaN gives 0).
std::int32_t trunc_int(double v) {
  // NaN is the one value unequal to itself.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Halves round away from zero, so 65035.5 gives 65036, and the limits of trunc_int apply
// afterwards.
std::int32_t round_int(double v) { return trunc_int(std::round(v)); }

float to_float(double v) {
  // A double beyond the float range becomes an infinity of the same sign; a NaN passes through
  // unchanged.
  if (std::fabs(v) > static_cast<double>(FLT_MAX))
    return static_cast<float>(std::copysign(HUGE_VAL, v));
  return static_cast<float>(v);
}

// A sample is the integer part of a value, held to the range the drive can play rather than
// wrapped to the far end of it.
std::uint16_t to_sample(double v) {
  double t = std::trunc(v);
  // Written negated so that NaN gives 0 along with the negative values.
  if (!(t > 0.0)) return 0;
  if (t >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(t);
}

// Fills d[0..N-1] from s for a scan of `new_len`, stretching the middle of the triggered part
// over the whole of it. Writes exactly N samples. Returns the stretch factor, or 0 when the
// header cannot be resampled (trigger addresses outside the samples, a trigger sample at the
// offset level, from which no lead-in can be scaled).
double resample(const rr_ramp_hdr_t& h, const std::uint16_t* s, double new_len, std::uint16_t* d) {
  const long long n_pts = h.nPoints;
  const long long ts = h.trigStartAddr;
  const long long te = h.trigEndAddr;
  const double off = h.offset;
  const double q = new_len / static_cast<double>(h.scanLen);
  // q is the share of the scan to keep. Negating the test also refuses the NaN from 0/0, and q = 1
  // is excluded because the caller copies equal lengths directly.
  if (!(q >= 0.0 && q < 1.0) || ts < 0 || te <= ts || te > n_pts) return 0.0;
  const long long span = te - ts;
  // i0 and i1 bound the centred share q of the triggered part. With ts = 100, te = 900 and q =
  // 0.5, the span is 800, i0 is 300 and i1 is 700.
  const long long i0 = ts + static_cast<long long>((1.0 - q) * static_cast<double>(span) / 2.0);
  const long long i1 = ts + static_cast<long long>((1.0 + q) * static_cast<double>(span) / 2.0);
  const long long tail = n_pts - te;
  const long long walk = i1 + tail - i0;
  // The walk reads s[i1 + tail], which must lie below N: i1 below te.
  if (i1 >= te || walk <= 0) return 0.0;

  // Lead-in: the rise to the trigger point, scaled about the offset so it arrives at s[i0].
  // When s[i0] lies at the offset the scale is zero and the lead-in stays at the offset level
  // (the divisor grows without bound); only a trigger sample at the offset has no scale.
  if (ts > 0) {
    double at_trigger = s[ts] - off;
    double at_i0 = s[i0] - off;
    if (at_trigger == 0.0) return 0.0;
    if (at_i0 == 0.0) {
      for (long long j = 0; j < ts; ++j) d[j] = to_sample(off);
    } else {
      // With off = 1000, s[ts] = 2000 and s[i0] = 5000, the scale is 0.25, and a lead-in sample of
      // 1500 becomes 500 / 0.25 + 1000 = 3000. The lead-in thus climbs towards 5000, where the
      // stretched middle starts.
      double scale = at_trigger / at_i0;
      for (long long j = 0; j < ts; ++j) d[j] = to_sample(std::trunc((s[j] - off) / scale) + off);
    }
  }

  // Output samples per input step. Continuing the example with n_pts = 1000, tail is 100, walk is
  // 500 and stretch is 900 / 500 = 1.8, so each step gives one whole sample and 0.8 is carried in
  // acc.
  const double stretch = static_cast<double>(n_pts - ts) / static_cast<double>(walk);
  const long long whole = static_cast<long long>(stretch);
  const double frac = stretch - static_cast<double>(whole);
  long long pos = ts;
  auto emit = [&](std::uint16_t value) {
    // The bound keeps an extra rounded sample from running past the buffer.
    if (pos < n_pts) d[pos++] = value;
  };
  // v is set from the samples only here and then advances by one step per emitted value. It must
  // not be reset at each input sample, as the fraction of a step still owed is carried over.
  double v = s[i0];
  double acc = 0.0;
  for (long long i = i0; i < i1 + tail && pos < n_pts; ++i) {
    double step = (static_cast<double>(s[i + 1]) - s[i]) / stretch;
    for (long long k = 0; k < whole; ++k) {
      emit(to_sample(v));
      v += step;
    }
    acc += frac;
    // Once the carried fractions exceed one sample, an extra one is written as the mean of the
    // previous output and the current level. At a stretch of 1.8, acc goes 0.8, then 1.6, so the
    // second step emits two samples and leaves 0.6.
    if (acc > 1.0) {
      acc -= 1.0;
      std::uint16_t now = to_sample(v);
      std::uint16_t prev = pos > ts ? d[pos - 1] : now;
      emit(static_cast<std::uint16_t>((prev + now) / 2));
      v += step;
    }
  }
  // More than half a sample still owed is written out; a smaller remainder is dropped.
  if (acc > 0.5) emit(to_sample(v));
  // Rounding of the stretch can leave the walk one short: the end level is held.
  std::uint16_t last = pos > ts ? d[pos - 1] : to_sample(v);
  while (pos < n_pts) d[pos++] = last;
  return stretch;
}

}  // namespace

err_code_t rr_derive_ramp(const rr_ramp_info_t* base, rr_ramp_info_t* derived,
                          const rr_ramp_spec_t* spec) {
  // derived->samples must be null, since the header copy below would otherwise lose a buffer still
  // held there.
  if (base == nullptr || derived == nullptr || spec == nullptr || base->samples == nullptr ||
      base->hdr.nPoints <= 0 || derived->samples != nullptr || base->hdr.rampType != kSwli) {
    return ERR_INVALID_PARAM;
  }
  if (spec->rampType != kSwli && spec->rampType != kBtw) {
    msg_callback("Error: derived ramp must be type SWLI or BTW\n");
    return ERR_INVALID_PARAM;
  }
  if (spec->scanLen > base->hdr.scanLen) {
    msg_callback("Error: derived ramp must have smaller scan length\n");
    return ERR_PARAM_OUT_OF_RANGE;
  }
  const double fpf = spec->fringesPerFrame;
  // Accepts multiples and whole fractions of 0.25: 0.75 and 0.125 pass, 0.3 fails both tests.
  if (!(std::fmod(fpf, 0.25) == 0.0 || std::fmod(0.25, fpf) == 0.0)) {
    msg_callback("Error: fringesPerFrame = %g is invalid for derived ramp\n", fpf);
    return ERR_INVALID_PARAM;
  }
  if (spec->rampType == kBtw && !(spec->objMag > 0.0f)) {
    msg_callback("Error: BTW ramp must specify an objective mag\n");
    return ERR_INVALID_PARAM;
  }

  *derived = *base;
  // The structure copy also copied base's pointer. It is cleared so that derived never shares the
  // buffer, and it remains null if the allocation fails.
  derived->samples = nullptr;
  const std::size_t count = static_cast<std::size_t>(base->hdr.nPoints);
  derived->samples = static_cast<std::uint16_t*>(u_malloc_fn(count * sizeof(std::uint16_t)));
  if (derived->samples == nullptr) return ERR_NO_MEM;
  rr_ramp_hdr_t& h = derived->hdr;
  h.rampType = spec->rampType;
  h.cameraRate = spec->cameraRate;
  h.scanLen = spec->scanLen;
  h.cameraInterlace = spec->cameraInterlace;
  h.grabSkip = spec->grabSkip;
  h.fringesPerFrame = spec->fringesPerFrame;
  h.rampSlope = spec->rampSlope;
  h.objMag = spec->objMag;
  h.scanCal = spec->scanCal;
  h.wavelenSelect = spec->wavelenIndex;

  const rr_ramp_hdr_t& b = base->hdr;
  // GrabSkip + 1 camera frames make one grabbed frame, so 50 Hz with a skip of 1 counts as 25 Hz.
  const double rate_base = b.cameraRate / (static_cast<double>(b.grabSkip) + 1.0);
  const double rate_derived = h.cameraRate / (static_cast<double>(h.grabSkip) + 1.0);
  // Ratio of scan speeds, slope per frame times frames per second. With the same slope, going from
  // 25 to 50 grabbed frames per second gives k = 2.
  const double k = (static_cast<double>(h.rampSlope) * rate_derived) /
                   (static_cast<double>(b.rampSlope) * rate_base);

  if (spec->scanLen == b.scanLen) {
    std::memcpy(derived->samples, base->samples, count * sizeof(std::uint16_t));
  } else {
    double stretch = resample(b, base->samples, spec->scanLen, derived->samples);
    if (stretch == 0.0) return ERR_INVALID_PARAM;
    // The kept part now takes `stretch` times as many samples, so the clock rises by the same
    // factor to hold the travel speed. The trigger addresses stay those of the base, since the
    // stretched part fills the same places.
    h.sampleClkFreq = to_float(h.sampleClkFreq * stretch);
    h.scanLen = spec->scanLen;
  }

  h.sampleClkFreq = to_float(h.sampleClkFreq * k);
  // At 8 KHz this is 65536 - 500 = 65036. It falls below zero for clocks under about 0.061 KHz,
  // and the negated test also stops a NaN.
  const double v = 65536.0 - 4000.0 / h.sampleClkFreq;
  if (!(v >= 0.0)) {
    msg_callback("Error: sampleClkFreq = %g KHz is too low\n",
                 static_cast<double>(h.sampleClkFreq));
    return ERR_INVALID_PARAM;
  }
  h.updateRate = round_int(v);
  // Frames grabbed during the triggered part, cut to a whole number: 25 frames per second over
  // 8000 samples at 2 KHz, or 4 seconds, gives 100. It needs the final clock, so it must follow
  // both scalings.
  h.nBuckets = trunc_int(rate_derived * (static_cast<double>(h.trigEndAddr) - h.trigStartAddr) /
                         (static_cast<double>(h.sampleClkFreq) * 1000.0));

  if (h.compFilter > 0) {
    // The gain moves by at most one step, within 0 to 2, and a k of exactly 0.5 or 2.0 leaves it
    // alone.
    if (k < 0.5 && h.compGain < 2) {
      ++h.compGain;
    } else if (k > 2.0 && h.compGain > 0) {
      --h.compGain;
    }
    // The ADC levels follow the speed ratio whether or not the gain moved, dropping fractions:
    // 1001 at k = 0.5 becomes 500.
    for (std::int32_t* adc : {&h.adcMin, &h.adcMax, &h.adcFirst, &h.adcMid, &h.adcLast}) {
      *adc = trunc_int(*adc * k);
    }
  }
  return NO_ERROR;
}
