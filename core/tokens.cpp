// Divisions: tokenizer and number conversion, token parsers with their explanations, console
// prompts, file echo.
#include "core/tokens.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// ---- Tokenizer and number conversion -------------------------------------------------------

// Where the next token of the current line starts; one per thread, shared by the parsers.
thread_local const char* t_next = nullptr;

// A call that passes a line starts it, even when the call then refuses its arguments.
void start_line(const char* text) {
  // Null goes on with the line already started. Only the pointer is kept, so the caller's text
  // must stay alive and unchanged until its last token is read.
  if (text != nullptr) t_next = text;
}

// The token is a view into the caller's line and has no terminating zero. It is left untouched
// when there is none.
bool next_token(const char* delimiters, std::string_view* token) {
  if (t_next == nullptr) return false;
  if (delimiters == nullptr) delimiters = " \t";
  // A run of delimiters counts as one, so "1,,2" split at commas gives 1 and 2 with no empty token
  // between them.
  const char* start = t_next + std::strspn(t_next, delimiters);
  // The position stays on the terminating zero, so further calls also find nothing until a new
  // line is started.
  if (*start == '\0') {
    t_next = start;
    return false;
  }
  std::size_t length = std::strcspn(start, delimiters);
  *token = std::string_view(start, length);
  // Past the delimiter that ended the token, as the runtime library's tokenizer goes on.
  t_next = start[length] != '\0' ? start + length + 1 : start + length;
  return true;
}

// Only kOk writes the number. With kOutOfRange the end is still set past the digits, so a caller
// can notice characters after a number that is too large.
enum class Conversion { kOk, kNoNumber, kOutOfRange };

// Converts the number at the start of `text` as the runtime library's conversions read it
// (leading white space, an optional sign), but refusing what does not fit the type and NaN.
// `*end` is where the number ends.
template <typename T>
Conversion convert(std::string_view text, T* out, const char** end) {
  const char* p = text.data();
  const char* last = text.data() + text.size();
  *end = p;
  while (p < last && std::isspace(static_cast<unsigned char>(*p))) ++p;
  // std::from_chars takes no '+'; after one, a second sign is not a number.
  if (p < last && *p == '+') {
    // Without this test "+-5" would be read as -5, because from_chars accepts the minus itself.
    if (p + 1 == last || p[1] == '-' || p[1] == '+') return Conversion::kNoNumber;
    ++p;
  }
  T value{};
  std::from_chars_result r = std::from_chars(p, last, value);
  // The end still points to the start of the text here, before any white space that was skipped.
  if (r.ec == std::errc::invalid_argument) return Conversion::kNoNumber;
  *end = r.ptr;
  if (r.ec == std::errc::result_out_of_range) return Conversion::kOutOfRange;
  // from_chars accepts "nan", and NaN compares false with both bounds, so a range check would let
  // it through. Infinity is passed on to the caller's range.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) {
      *end = text.data();
      return Conversion::kNoNumber;
    }
  }
  *out = value;
  return Conversion::kOk;
}

// ---- Explanations --------------------------------------------------------------------------

// Appends to the caller's error buffer, never past U_PARSE_ERROR_SIZE characters.
class Explanation {
 public:
  // A null buffer is allowed and turns each add into nothing, so callers need not test for it.
  explicit Explanation(char* buffer) : buffer_(buffer) {}

  void add(const char* format, ...) QS_PRINTF(2, 3) {
    // Room is needed for at least one character besides the terminating zero.
    if (buffer_ == nullptr || used_ + 1 >= kSize) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer_ + used_, kSize - used_, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote. With 10 places left and a result
    // of 25, the position stops at the terminating zero and later calls add nothing.
    if (n > 0) used_ = std::min(kSize - 1, used_ + static_cast<std::size_t>(n));
  }

 private:
  static constexpr std::size_t kSize = U_PARSE_ERROR_SIZE;
  // Belongs to the caller and must hold at least kSize characters.
  char* buffer_;
  std::size_t used_ = 0;
};

bool has_text(const char* what) { return what != nullptr && what[0] != '\0'; }

// Writes the reason on a line of its own, then what was expected. The smallest and largest 32-bit
// values stand for no bound, so a minimum of 1 with no maximum reads "greater than or equal to 1".
void explain_int(char* error_text, const char* reason, const char* what, std::int32_t min,
                 std::int32_t max) {
  Explanation e(error_text);
  e.add("%s", reason);
  e.add("Expected");
  // The name is cut at 40 characters, which leaves room for the range after it.
  if (has_text(what)) e.add(" '%.40s'", what);
  e.add(" an integer value");
  const bool has_min = min != std::numeric_limits<std::int32_t>::min();
  const bool has_max = max != std::numeric_limits<std::int32_t>::max();
  if (has_min && has_max) {
    e.add(" in the range [%d,%d]", min, max);
  } else if (!has_min) {
    e.add(" less than or equal to %d", max);
  } else {
    e.add(" greater than or equal to %d", min);
  }
  e.add("\n");
}

// Here infinity marks an open end: a minimum of 0 with an infinite maximum reads "greater than or
// equal to 0".
void explain_double(char* error_text, const char* reason, const char* what, double min,
                    double max) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Explanation e(error_text);
  e.add("%s", reason);
  e.add("Expected");
  if (has_text(what)) e.add(" '%.40s'", what);
  e.add(" a floating point value");
  if (std::isfinite(min) && std::isfinite(max)) {
    e.add(" in the range [%g,%g]", min, max);
  } else if (min == -kInf) {
    e.add(" less than or equal to %g", max);
  } else if (max == kInf) {
    e.add(" greater than or equal to %g", min);
  }
  e.add("\n");
}

bool keyword_differs(std::string_view token, const char* keyword) {
  // The token is copied because the comparison needs a terminated string. A null keyword turns the
  // test off.
  return keyword != nullptr && strxcmp(std::string(token).c_str(), keyword) != 0;
}

}  // namespace

// ---- Token parsers -------------------------------------------------------------------------

bool u_parse_int(const char* text, const char* delimiters, const char* what, std::int32_t min,
                 std::int32_t max, const char* keyword, char* error_text, std::int32_t* value) {
  start_line(text);
  if (error_text != nullptr) error_text[0] = '\0';
  // This refusal takes no token and leaves the error text empty.
  if (value == nullptr) return false;
  *value = std::numeric_limits<std::int32_t>::max();
  std::string_view token;
  const char* reason;
  if (!next_token(delimiters, &token)) {
    reason = "Missing number.\n";
  } else if (keyword_differs(token, keyword)) {
    // The token is used up, the value stays at its largest and the error text stays empty, which
    // sets this result apart from a bad number.
    return false;
  } else {
    std::int32_t number = 0;
    const char* end;
    Conversion c = convert(token, &number, &end);
    // The number is still 0 if the conversion failed, so these two results count only after the
    // tests for a missing number and extra characters.
    const bool below = min != std::numeric_limits<std::int32_t>::min() && number < min;
    const bool above = max != std::numeric_limits<std::int32_t>::max() && number > max;
    if (c == Conversion::kNoNumber) {
      reason = "Not a number.\n";
    } else if (end != token.data() + token.size()) {
      // Tested before the range, so "12x" with a maximum of 10 is reported for its extra
      // character.
      reason = "Extra characters after number.\n";
    } else if (c == Conversion::kOutOfRange || below || above) {
      reason = "Number out of range.\n";
    } else {
      *value = number;
      return true;
    }
  }
  // The bad token has been passed, so a following call with a null text goes on after it.
  explain_int(error_text, reason, what, min, max);
  return false;
}

bool u_parse_double(const char* text, const char* delimiters, const char* what, double min,
                    double max, const char* keyword, char* error_text, double* value) {
  start_line(text);
  if (error_text != nullptr) error_text[0] = '\0';
  if (value == nullptr) return false;
  *value = std::numeric_limits<double>::infinity();
  std::string_view token;
  const char* reason;
  if (!next_token(delimiters, &token)) {
    reason = "Missing number.\n";
  } else if (keyword_differs(token, keyword)) {
    return false;
  } else {
    double number = 0.0;
    const char* end;
    Conversion c = convert(token, &number, &end);
    if (c == Conversion::kNoNumber) {
      reason = "Not a number.\n";
    } else if (end != token.data() + token.size()) {
      reason = "Extra characters after number.\n";
    } else if (c == Conversion::kOutOfRange || number < min || number > max) {
      // A value such as 1e999 that no double can hold ends here too. An infinite bound excludes
      // nothing, so "inf" is accepted if the maximum is infinite.
      reason = "Number out of range.\n";
    } else {
      *value = number;
      return true;
    }
  }
  explain_double(error_text, reason, what, min, max);
  return false;
}

bool u_parse_string(const char* text, const char* delimiters, const char* what, int max_chars,
                    char* error_text, char* buffer) {
  start_line(text);
  if (error_text != nullptr) error_text[0] = '\0';
  // These refusals take no token, give no explanation and leave the buffer as it was.
  if (buffer == nullptr || max_chars < 2) return false;
  buffer[0] = '\0';
  std::string_view token;
  Explanation e(error_text);
  if (!next_token(delimiters, &token)) {
    e.add("Missing string.\n");
  } else if (token.size() > static_cast<std::size_t>(max_chars)) {
    e.add("String longer than maximum of %d characters.\n", max_chars);
  } else {
    // A token of exactly max_chars characters is accepted, so the buffer needs one more place for
    // the zero: 9 bytes for a maximum of 8.
    std::memcpy(buffer, token.data(), token.size());
    buffer[token.size()] = '\0';
    return true;
  }
  // Both failures share this ending, and the buffer then holds an empty string.
  if (has_text(what)) {
    e.add("Expected %s,", what);
  } else {
    e.add("Expected");
  }
  e.add(" a string of up to %d characters\n", max_chars);
  return false;
}

// ---- Console prompts -----------------------------------------------------------------------

namespace {

// The prompt's format is the caller's, written for the one value each prompt passes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void show_prompt(const char* format, T current) {
  // Without a format nothing is shown, but the answer is still read.
  if (format != nullptr) msg_file(stdout, format, current);
}
#pragma GCC diagnostic pop

// One answer line without its line end; false at end of input and for an empty line. The rest
// of a line longer than 511 characters is read and dropped, so it cannot answer the next prompt.
bool read_answer(std::string* line) {
  char buffer[512];
  if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) return false;
  std::size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') {
    --n;
  } else {
    // An int is needed to tell EOF from a character. A last line without a line end also comes
    // here, and the loop stops at once.
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n') {
    }
  }
  if (n > 0 && buffer[n - 1] == '\r') --n;
  line->assign(buffer, n);
  return !line->empty();
}

template <typename T>
bool prompt_number(T* value) {
  std::string line;
  if (!read_answer(&line)) return false;
  T number{};
  const char* end;
  if (convert(line, &number, &end) != Conversion::kOk) return false;
  *value = number;
  return true;
}

}  // namespace

bool u_prompt_double(const char* format, double* value) {
  if (value == nullptr) return false;
  show_prompt(format, *value);
  return prompt_number(value);
}

bool u_prompt_float(const char* format, float* value) {
  if (value == nullptr) return false;
  show_prompt(format, static_cast<double>(*value));
  // The answer is converted straight to float, so 1e39, which a double could hold, is refused.
  return prompt_number(value);
}

bool u_prompt_int(const char* format, std::int32_t* value) {
  if (value == nullptr) return false;
  show_prompt(format, *value);
  return prompt_number(value);
}

bool u_prompt_short(const char* format, std::int16_t* value) {
  if (value == nullptr) return false;
  // The answer is read as 32 bits and its low 16 bits are kept, so 40000 is stored as -25536.
  std::int32_t copy = *value;
  if (!u_prompt_int(format, &copy)) return false;
  *value = static_cast<std::int16_t>(static_cast<std::uint16_t>(copy & 0xFFFF));
  return true;
}

bool u_prompt_yes_no(const char* format, int* flag) {
  if (flag == nullptr) return false;
  // The current choice is passed as a character, so the format must print one.
  show_prompt(format, *flag ? 'y' : 'n');
  std::string line;
  if (!read_answer(&line)) return false;
  // Only the first character counts, and read_answer has made sure that there is one. The cast is
  // needed because tolower does not accept negative values.
  switch (std::tolower(static_cast<unsigned char>(line[0]))) {
    case 'y':
    case '1':
      *flag = 1;
      return true;
    case 'n':
    case '0':
      *flag = 0;
      return true;
    default:
      return false;
  }
}

bool u_prompt_string(const char* format, char* buffer, int length) {
  if (buffer == nullptr || length < 1) return false;
  // The buffer's present text is the value shown, so it must hold a terminated string before the
  // call.
  show_prompt(format, static_cast<const char*>(buffer));
  std::string line;
  if (!read_answer(&line)) return false;
  // The length includes the terminating zero. With a length of 8, "abcdefghij" is cut to "abcdefg"
  // and still counts as an answer.
  std::size_t n = std::min(line.size(), static_cast<std::size_t>(length) - 1);
  std::memcpy(buffer, line.data(), n);
  buffer[n] = '\0';
  return true;
}

// ---- Echo ----------------------------------------------------------------------------------

void u_echo_file(const char* path, const char* prefix) {
  std::string native;
  // Closes the file on return; a null pointer is never handed to fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, std::fclose);
  // A path that cannot be converted leaves the file null and ends in the same message as one that
  // cannot be opened.
  if (u_wide_path_native(path, &native)) file.reset(std::fopen(native.c_str(), "re"));
  if (!file) {
    msg_callback("Cannot read file %s\n", native.c_str());
    return;
  }
  if (prefix == nullptr) prefix = "";
  char line[512];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    std::size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') break;
    line[--n] = '\0';
    // The line feed has to go first so that a carriage return before it is last; "a\r\n" is echoed
    // as "a\n".
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    // The line is passed as an argument, not as the format, so percent signs in the file come out
    // unchanged.
    msg_callback("%s%s\n", prefix, line);
  }
}
