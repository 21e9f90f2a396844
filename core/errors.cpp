/*
 * Turns error codes into names, sends messages through a replaceable callback, and supplies path,
 * string and power helpers. Error reports, timestamped lines and system error texts go out through
 * msg_callback, so replacing that one pointer redirects them. A name from err_name lives in one
 * buffer per thread and lasts until that thread's next call. Paths may be narrow or begin with a
 * two-byte mark; marked ones are converted to UTF-8 before the file test. The squeezing and
 * comparing helpers share one definition of white space.
 */
#include "core/errors.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/hooks.h"
#include "platform/plat_error.h"
#include "platform/plat_text.h"

// ---- Error names -------------------------------------------------------------------------

const char* const err_name_table[464] = {
    "",
#define QS_ERROR_NAME(num, name) #name,
    QS_ERROR_LIST(QS_ERROR_NAME)
#undef QS_ERROR_NAME
    nullptr,
};

namespace {
thread_local char t_err_name_buffer[512];
}

const char* err_name(err_code_t code) {
  if (code == NO_ERROR) {
    std::snprintf(t_err_name_buffer, sizeof t_err_name_buffer, "NO_ERROR");
  } else if (code < 0 || code > ERR_LAST) {
    // The range test comes before the table is indexed, so a negative code or one past ERR_LAST
    // yields a text with its number instead of a read outside the table.
    std::snprintf(t_err_name_buffer, sizeof t_err_name_buffer, "invalid error number %d", code);
  } else {
    std::snprintf(t_err_name_buffer, sizeof t_err_name_buffer, "%s", err_name_table[code]);
  }
  return t_err_name_buffer;
}

const char* err_name_text(err_code_t code) { return err_name(code); }

void err_report(err_code_t code) {
  if (code != NO_ERROR) msg_callback("%s\n", err_name(code));
}

void err_fatal(err_code_t code) {
  if (code == NO_ERROR) return;
  // The name must go out before exit, which does not return; exit runs the atexit handlers but no
  // destructors of the callers' local objects.
  err_report(code);
  std::exit(1);
}

// ---- Message functions -------------------------------------------------------------------

msg_callback_t msg_callback = msg_stderr;
msg_callback_t msg_aux_callback = msg_none;

namespace {

int vmsg(FILE* stream, const char* format, va_list args) QS_PRINTF(2, 0);
int vmsg(FILE* stream, const char* format, va_list args) {
  int n = std::vfprintf(stream, format, args);
  // Flushing each message keeps it visible even if the process dies right after, and in order with
  // output written to the descriptor by other means.
  std::fflush(stream);
  return n;
}

}  // namespace

int msg_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vmsg(stderr, format, args);
  va_end(args);
  return n;
}

int msg_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vmsg(stdout, format, args);
  va_end(args);
  return n;
}

int msg_none(const char*, ...) { return 0; }

int msg_file(FILE* stream, const char* format, ...) {
  if (stream == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = vmsg(stream, format, args);
  va_end(args);
  return n;
}

// Works by comparing the installed callback's address, so a custom callback gives null just as
// msg_none does; msg_file accepts that null and prints nothing.
FILE* msg_stream() {
  if (msg_callback == msg_stdout) return stdout;
  if (msg_callback == msg_stderr) return stderr;
  return nullptr;
}

int msg_timestamped(const char* format, ...) {
  char when[U_TIME_TEXT_SIZE];
  u_time_string(when);
  int first = msg_callback("%s ", when);
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text is already formatted, so it goes out as an argument of "%s"; used as the format, a
  // percent sign in it would be interpreted a second time.
  int second = msg_callback("%s", text);
  if (first < 0) return first;
  return second < 0 ? second : first + second;
}

// ---- System error texts ------------------------------------------------------------------

void u_system_error_text(std::uint32_t code, char* buffer) {
  std::string text;
  if (!plat_error_text(code, &text)) {
    std::snprintf(buffer, 512, "System error code 0x%8.8X", code);
    return;
  }
  // Keeps what precedes the first line break: "Access is denied.\r\n" becomes "Access is denied."
  // When find meets none it answers npos, and substr then keeps the whole text.
  text = text.substr(0, text.find('\r'));
  text = text.substr(0, text.find('\n'));
  std::snprintf(buffer, 512, "%s", text.c_str());
}

void u_print_system_error(std::uint32_t code) {
  char text[512];
  u_system_error_text(code, text);
  msg_callback("%s\n", text);
}

// ---- Wide paths and the file test ---------------------------------------------------------

namespace {

// The longest path, in UTF-16 units, that the platform's wide file functions take.
constexpr std::size_t kMaxWidePathUnits = 32767;

}  // namespace

bool u_wide_path_is_wide(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::uint16_t mark;
  std::memcpy(&mark, path, sizeof mark);
  // Either byte order of the mark counts. A non-empty text has at least one byte and its
  // terminator, so the two-byte copy stays inside it.
  return mark == 0xFEFF || mark == 0xFFFE;
}

bool u_wide_path_native(const char* path, std::string* native) {
  if (path == nullptr) return false;
  if (!u_wide_path_is_wide(path)) {
    *native = path;
    return true;
  }
  // The units may not be aligned: copy them out one at a time, stopping at the terminator.
  std::u16string units;
  // The bound includes one step beyond the longest path, so 32767 units followed by a terminator
  // still pass; without a terminator by then the answer is false and native is untouched.
  for (std::size_t i = 0; i <= kMaxWidePathUnits; ++i) {
    char16_t unit;
    std::memcpy(&unit, path + 2 + 2 * i, sizeof unit);
    if (unit == 0) {
      plat_utf16_to_utf8(units.c_str(), units.size() + 1, native);
      return true;
    }
    units.push_back(unit);
  }
  return false;
}

std::string u_wide_path_make(const std::string& utf8_path) {
  std::u16string units = plat_utf8_to_utf16(utf8_path);
  // Room for the mark, the units and a zero terminator, which the fill already supplies: "ab"
  // takes 2 + 2 * 3 = 8 bytes. The result holds zero bytes inside, so its length must travel with
  // any copy.
  std::string out(2 + 2 * (units.size() + 1), '\0');
  const std::uint16_t mark = 0xFEFF;
  std::memcpy(out.data(), &mark, sizeof mark);
  std::memcpy(out.data() + 2, units.data(), 2 * units.size());
  return out;
}

bool u_file_exists_narrow(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while folders and devices do
  // not.
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool u_file_exists(const char* path) {
  std::string native;
  if (!u_wide_path_native(path, &native)) return false;
  return u_file_exists_narrow(native.c_str());
}

// ---- Strings -------------------------------------------------------------------------------

int u_strtrim(char* text) {
  if (text == nullptr) return 0;
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::size_t len = std::strlen(text);
  std::size_t start = 0;
  while (start < len && is_trim(text[start])) ++start;
  std::size_t end = len;
  while (end > start && is_trim(text[end - 1])) --end;
  // Source and destination overlap when leading blanks go, hence memmove. For "\t abc \n" len is
  // 7, start 2 and end 5: three bytes move and the answer is 4, the number removed.
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
  return static_cast<int>(len - (end - start));
}

namespace {

bool is_squeeze_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Walks a text as strxcmp sees it after squeezing and upper-casing, without copying it.
struct SqueezedCursor {
  const char* p;
  bool colon_is_blank;
  bool quoted = false;

  // The next significant byte, or -1 at the end.
  int next() {
    for (;;) {
      // Unsigned, because toupper is undefined for negative values other than EOF, and so that
      // bytes from 0x80 up sort after ASCII.
      unsigned char c = static_cast<unsigned char>(*p);
      // The pointer stays on the terminator, so further calls keep answering -1.
      if (c == '\0') return -1;
      ++p;
      // Done before the white-space test, so outside quotes the colon vanishes like a blank, while
      // inside quotes it compares as a space.
      if (colon_is_blank && c == ':') c = ' ';
      if (c == '"') {
        quoted = !quoted;
        return c;
      }
      if (!quoted && is_squeeze_space(static_cast<char>(c))) continue;
      return std::toupper(c);
    }
  }
};

}  // namespace

int u_strsqueeze(char* text) {
  if (text == nullptr) return 0;
  bool quoted = false;
  // The write position never passes the read position, so the text can be squeezed in place.
  char* out = text;
  int removed = 0;
  for (char* in = text; *in != '\0'; ++in) {
    if (*in == '"') quoted = !quoted;
    if (!quoted && is_squeeze_space(*in)) {
      ++removed;
      continue;
    }
    *out++ = *in;
  }
  *out = '\0';
  return removed;
}

int strxcmp(const char* a, const char* b) {
  SqueezedCursor ca{a, true};
  SqueezedCursor cb{b, false};
  for (;;) {
    int x = ca.next();
    int y = cb.next();
    // The end value -1 is below every byte, so a text that is a prefix of the other sorts first.
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

double u_ipow(double x, int n) {
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int, whose
  // negation does not fit in an int.
  unsigned m = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  double r = 1.0;
  for (;;) {
    // Each set bit of the exponent multiplies in the current square: for n = 5 (binary 101) r
    // takes x, skips x^2, then takes x^4.
    if (m & 1u) r *= x;
    if (m < 2) break;
    m >>= 1;
    x *= x;
  }
  return n < 0 ? 1.0 / r : r;
}

double u_pow(double x, int n) { return u_ipow(x, n); }

const char* u_strchr(const char* text, int c) { return std::strchr(text, c); }
const char* u_strrchr(const char* text, int c) { return std::strrchr(text, c); }
const char* u_strstr(const char* text, const char* word) { return std::strstr(text, word); }

void u_noop() {}
