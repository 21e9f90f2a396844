// Divisions, in order: wide text; the printf conversion parser and the wide formatters;
// program, computer and user; registry and version records; paths and drives; processes;
// the loaded-module report; directory listings.
#include "core/os_helpers.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/os_helpers_testing.h"
#include "platform/plat_dir.h"
#include "platform/plat_drives.h"
#include "platform/plat_error.h"
#include "platform/plat_identity.h"
#include "platform/plat_library.h"
#include "platform/plat_modules.h"
#include "platform/plat_process.h"
#include "platform/plat_registry.h"
#include "platform/plat_text.h"
#include "platform/plat_version.h"

// ---- Wide text -----------------------------------------------------------------------------

namespace {

// The longest text, in UTF-16 units, a wide path may hold before its terminator.
constexpr std::size_t kMaxWideUnits = 32767;

std::size_t wide_length(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// The UTF-16 text of a prefixed wide path, read unit by unit (the units may be unaligned).
std::u16string wide_path_units(const char* path) {
  std::u16string units;
  // The units start after the two-byte mark, so unit i lies at bytes 2 + 2i and 3 + 2i. The limit
  // ends the walk when no zero unit turns up within 32767 units.
  for (std::size_t i = 0; i < kMaxWideUnits; ++i) {
    char16_t unit;
    std::memcpy(&unit, path + 2 + 2 * i, sizeof unit);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

// The test for a mark comes first, since only a marked text has a unit at byte 2 to read. The unit
// is copied out with memcpy because that address may be odd.
bool is_nonempty_wide_path(const char* path) {
  if (!u_wide_path_is_wide(path)) return false;
  char16_t first;
  std::memcpy(&first, path + 2, sizeof first);
  return first != 0;
}

}  // namespace

// Returns the bytes needed or written, terminator included, so 0 can only mean failure, with the
// reason in the last error. A size of 0 asks for the needed size and writes nothing. A buffer that
// is too small is left untouched.
int u_wide_to_narrow(const char16_t* wide, char* narrow, int size) {
  if (wide == nullptr || size < 0 || (size > 0 && narrow == nullptr)) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  std::size_t len = wide_length(wide);
  plat_utf16_to_utf8(wide, len + 1, &text);
  std::size_t need = text.size() + 1;
  if (size == 0) return static_cast<int>(need);
  if (need > static_cast<std::size_t>(size)) {
    plat_set_last_error(PLAT_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(narrow, text.c_str(), need);
  return static_cast<int>(need);
}

// The mirror of u_wide_to_narrow, with count and result in UTF-16 units rather than bytes. "abc"
// needs 4: a count of 0 returns 4, a count of 3 fails with the insufficient-buffer error, and a
// count of 4 copies the text and its terminator.
int u_narrow_to_wide(const char* narrow, char16_t* wide, int count) {
  if (narrow == nullptr || count < 0 || (count > 0 && wide == nullptr)) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text = plat_utf8_to_utf16(narrow);
  std::size_t need = text.size() + 1;
  if (count == 0) return static_cast<int>(need);
  if (need > static_cast<std::size_t>(count)) {
    plat_set_last_error(PLAT_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, text.c_str(), need * sizeof(char16_t));
  return static_cast<int>(need);
}

// capacity counts units, and the result needs the old length plus the new unit and the terminator:
// "ab" needs 4. With less room the text is left as it was and the result is false.
bool u_wstr_prepend(char16_t* text, std::size_t capacity, char16_t unit) {
  if (text == nullptr) return false;
  std::size_t len = wide_length(text);
  if (len + 2 > capacity) return false;
  // Source and target overlap, which memmove allows and memcpy does not. The len + 1 units include
  // the terminator.
  std::memmove(text + 1, text, (len + 1) * sizeof(char16_t));
  text[0] = unit;
  return true;
}

// Returns the new length. Moving len units from the second one on takes the terminator along: for
// "abc" that is 'b', 'c' and the zero, and the result is 2. The result is 0 both for a text of one
// unit and for a null or empty one.
std::size_t u_wstr_drop_first(char16_t* text) {
  if (text == nullptr || text[0] == 0) return 0;
  std::size_t len = wide_length(text);
  std::memmove(text, text + 1, len * sizeof(char16_t));
  return len - 1;
}

// ---- Conversion parser and wide formatters -------------------------------------------------

namespace {

enum class Len { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL };

// One printf conversion, from its '%' to its letter.
struct Spec {
  std::string flags;
  bool width_star = false;
  int width = -1;
  bool prec_star = false;
  int precision = -1;  // -1: none
  Len len = Len::kNone;
  char conv = 0;        // 0: incomplete or not a letter the parser knows
  std::size_t end = 0;  // index after the conversion letter
};

// Parses the conversion whose '%' is at fmt[pos].
template <typename Char>
Spec parse_spec(std::basic_string_view<Char> fmt, std::size_t pos) {
  Spec s;
  std::size_t i = pos + 1;
  // Reading past the end gives 0, which matches no flag, digit or letter, so each loop and test
  // below stops at the end of the format without a bounds check of its own.
  auto at = [&](std::size_t k) -> char32_t { return k < fmt.size() ? fmt[k] : 0; };
  while (at(i) == '-' || at(i) == '+' || at(i) == ' ' || at(i) == '#' || at(i) == '0' ||
         at(i) == '\'') {
    s.flags.push_back(static_cast<char>(at(i)));
    ++i;
  }
  auto number = [&](int* out) {
    long long v = 0;
    bool any = false;
    while (at(i) >= '0' && at(i) <= '9') {
      // Digits are still consumed once the value has reached 100000, but no longer added, so a
      // long run cannot overflow: "123456789" gives 123456. The largest possible value is 999999,
      // which fits an int.
      if (v < 100000) v = v * 10 + (at(i) - '0');
      any = true;
      ++i;
    }
    if (any) *out = static_cast<int>(v);
    return any;
  };
  if (at(i) == '*') {
    s.width_star = true;
    ++i;
  } else {
    number(&s.width);
  }
  if (at(i) == '.') {
    ++i;
    if (at(i) == '*') {
      s.prec_star = true;
      ++i;
    } else if (!number(&s.precision)) {
      // A '.' without digits means precision 0, which differs from -1, no precision at all: "%.s"
      // prints no text, "%s" prints all of it.
      s.precision = 0;
    }
  }
  switch (at(i)) {
    case 'h':
      ++i;
      if (at(i) == 'h') {
        s.len = Len::kHH;
        ++i;
      } else {
        s.len = Len::kH;
      }
      break;
    case 'l':
      ++i;
      if (at(i) == 'l') {
        s.len = Len::kLL;
        ++i;
      } else {
        s.len = Len::kL;
      }
      break;
    case 'q':
      s.len = Len::kLL;
      ++i;
      break;
    case 'j':
      s.len = Len::kJ;
      ++i;
      break;
    case 'z':
      s.len = Len::kZ;
      ++i;
      break;
    case 't':
      s.len = Len::kT;
      ++i;
      break;
    case 'L':
      s.len = Len::kBigL;
      ++i;
      break;
    default:
      break;
  }
  char32_t c = at(i);
  // strchr also finds the terminator of its string, so 0 has to be ruled out first. The 0x80 limit
  // is needed because strchr compares as char: the unit 0x0164 would be cut to 0x64 and pass for
  // 'd'.
  if (c != 0 && c < 0x80 && std::strchr("diouxXcCeEfFgGaAsSpn", static_cast<int>(c)) != nullptr) {
    s.conv = static_cast<char>(c);
    s.end = i + 1;
  } else {
    // conv stays 0 here, which callers must check before fetching: the type of the argument is
    // unknown, and so is the place of every later one.
    s.end = i;
  }
  return s;
}

// Callers must have ruled out a conv of 0, for which strchr would find the terminator and answer
// true.
bool is_int_conv(char c) { return std::strchr("diouxXcC", c) != nullptr; }
bool is_float_conv(char c) { return std::strchr("eEfFgGaA", c) != nullptr; }

// One argument, fetched with the type its conversion names.
struct Value {
  // fetch fills just one of these: i for d and i, u for the other integer and character
  // conversions, ld or d for floating point, p for the rest. append_number picks the same member
  // by the same tests, so the two must change together.
  long long i = 0;
  unsigned long long u = 0;
  long double ld = 0;
  double d = 0;
  const void* p = nullptr;
};

// Takes the '*' widths and precision, then the conversion's own argument. The list is passed
// as a pointer to a local copy, so every walk keeps its own position.
void fetch(va_list* ap, Spec* s, Value* v) {
  // A negative '*' width means left alignment with the absolute value, as in printf. The smallest
  // int has no positive counterpart, so it becomes the largest one instead of overflowing on
  // negation.
  if (s->width_star) {
    int w = va_arg(*ap, int);
    if (w < 0) {
      s->flags.push_back('-');
      w = w == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -w;
    }
    s->width = w;
  }
  // A negative '*' precision counts as none given. Width and precision must be taken before the
  // value, because that is their order in the argument list.
  if (s->prec_star) {
    int p = va_arg(*ap, int);
    s->precision = p < 0 ? -1 : p;
  }
  char c = s->conv;
  if (c == 'd' || c == 'i') {
    switch (s->len) {
      case Len::kL:
        v->i = va_arg(*ap, long);
        break;
      case Len::kLL:
        v->i = va_arg(*ap, long long);
        break;
      case Len::kJ:
        v->i = va_arg(*ap, std::intmax_t);
        break;
      case Len::kZ:
        v->i = va_arg(*ap, std::make_signed_t<std::size_t>);
        break;
      case Len::kT:
        v->i = va_arg(*ap, std::ptrdiff_t);
        break;
      // Arguments of type char and short are promoted to int when passed through "...", so hh and
      // h also read an int here. They are narrowed after the switch.
      default:
        v->i = va_arg(*ap, int);
        break;
    }
    // Narrowing gives the value printf would show for the short type: 300 with %hhd becomes 44. It
    // has to happen here because append_number prints every integer as long long.
    if (s->len == Len::kHH) v->i = static_cast<signed char>(v->i);
    if (s->len == Len::kH) v->i = static_cast<short>(v->i);
  } else if (is_int_conv(c)) {
    switch (s->len) {
      case Len::kL:
        v->u = va_arg(*ap, unsigned long);
        break;
      case Len::kLL:
        v->u = va_arg(*ap, unsigned long long);
        break;
      case Len::kJ:
        v->u = va_arg(*ap, std::uintmax_t);
        break;
      case Len::kZ:
        v->u = va_arg(*ap, std::size_t);
        break;
      case Len::kT:
        v->u = static_cast<unsigned long long>(va_arg(*ap, std::ptrdiff_t));
        break;
      default:
        v->u = va_arg(*ap, unsigned int);
        break;
    }
    // The unsigned counterpart: -1 passed to %hhu is read as 4294967295 and becomes 255.
    if (s->len == Len::kHH) v->u = static_cast<unsigned char>(v->u);
    if (s->len == Len::kH) v->u = static_cast<unsigned short>(v->u);
  } else if (is_float_conv(c)) {
    // long double may take a different amount of room in the list than double, so reading the
    // wrong one would also misplace the arguments after it.
    if (s->len == Len::kBigL) {
      v->ld = va_arg(*ap, long double);
    } else {
      v->d = va_arg(*ap, double);
    }
  } else {  // s, S, p, n: a pointer
    v->p = va_arg(*ap, const void*);
  }
}

void append_ascii(std::string_view text, std::u16string* out) {
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a unit such
  // as 0xFFE9.
  for (char c : text) out->push_back(static_cast<unsigned char>(c));
}

// Pads a text to the conversion's width with blanks, on the left unless '-' was given.
void append_padded(const Spec& s, std::u16string_view text, std::u16string* out) {
  // Testing for a positive width first keeps the -1 of "no width" from turning into a huge
  // unsigned number. Width 5 with a text of 3 units gives 2 blanks.
  std::size_t pad =
      s.width > 0 && static_cast<std::size_t>(s.width) > text.size() ? s.width - text.size() : 0;
  bool left = s.flags.find('-') != std::string::npos;
  if (!left) out->append(pad, u' ');
  out->append(text);
  if (left) out->append(pad, u' ');
}

// The precision cuts the text before the width pads it, and both count UTF-16 units: "abcdef" with
// %5.3s becomes two blanks and "abc".
void append_text(const Spec& s, std::u16string text, std::u16string* out) {
  if (s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision)) {
    text.resize(s.precision);
  }
  append_padded(s, text, out);
}

// Formats a number or pointer through the narrow formatter: the conversion is written out
// again with the widest length modifier and the value of that type.
void append_number(const Spec& s, const Value& v, std::u16string* out) {
  // fetch has already replaced each '*' by its number, so the rebuilt conversion takes a single
  // argument. "%-*d" with 6 and 42 becomes "%-6lld" with 42.
  std::string f = "%" + s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  char buf[512];
  int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (s.conv == 'd' || s.conv == 'i') {
    f += "ll";
    f.push_back(s.conv);
    n = std::snprintf(buf, sizeof buf, f.c_str(), v.i);
  } else if (is_int_conv(s.conv)) {
    f += "ll";
    f.push_back(s.conv);
    n = std::snprintf(buf, sizeof buf, f.c_str(), v.u);
  } else if (is_float_conv(s.conv) && s.len == Len::kBigL) {
    f += "L";
    f.push_back(s.conv);
    n = std::snprintf(buf, sizeof buf, f.c_str(), v.ld);
  } else if (is_float_conv(s.conv)) {
    f.push_back(s.conv);
    n = std::snprintf(buf, sizeof buf, f.c_str(), v.d);
  } else {
    f.push_back('p');
    n = std::snprintf(buf, sizeof buf, f.c_str(), v.p);
  }
#pragma GCC diagnostic pop
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // view is limited to the 511 characters stored. A negative result, an error, adds nothing.
  if (n > 0) append_ascii(std::string_view(buf, std::min<std::size_t>(n, sizeof buf - 1)), out);
}

// A narrow text argument: a u_wide_path keeps its UTF-16 text (without the mark), any other
// text is converted, at most `max_bytes` of it.
std::u16string text_argument(const char* text, std::size_t max_bytes) {
  if (text == nullptr) return u"(null)";
  // A wide path is returned whole, without regard to max_bytes; the limit applies to narrow text
  // alone.
  if (u_wide_path_is_wide(text)) return wide_path_units(text);
  std::string_view s(text);
  if (s.size() > max_bytes) {
    // s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back to that character's first byte: with a limit of 511 and
    // a three-byte character at bytes 510 to 512, 510 bytes are kept.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  return plat_utf8_to_utf16(s);
}

// Formats one conversion of a wide format with its argument; false for %n or a conversion
// the parser does not know, which ends the formatting.
bool format_one_wide(va_list* ap, Spec* s, std::u16string* out) {
  // These are refused before fetch, so no argument is taken for them and nothing is ever written
  // through a %n pointer.
  if (s->conv == 0 || s->conv == 'n') return false;
  Value v;
  fetch(ap, s, &v);
  if (s->conv == 's' || s->conv == 'S') {
    if (v.p == nullptr) {
      append_text(*s, u"(null)", out);
    } else if (s->len == Len::kH) {
      append_text(*s, plat_utf8_to_utf16(static_cast<const char*>(v.p)), out);
    } else {
      append_text(*s, static_cast<const char16_t*>(v.p), out);
    }
  } else if (s->conv == 'c' || s->conv == 'C') {
    // A precision has no meaning for a single character, and is cleared so that just the width
    // counts.
    s->precision = -1;
    append_padded(*s, std::u16string(1, static_cast<char16_t>(v.u)), out);
  } else {
    append_number(*s, v, out);
  }
  return true;
}

}  // namespace

// Formats into a string first and then copies what fits. With capacity 4, "abc" is stored whole
// and returns 3, while "abcde" is stored as "abc" and returns -1. In both cases the buffer ends
// with a zero unit.
int u_vswprintf(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list arguments) {
  if (buffer == nullptr || capacity == 0 || format == nullptr) return -1;
  std::u16string_view fmt(format);
  std::u16string out;
  va_list ap;
  // The copy leaves the caller's list where it was. It also gives fetch a proper va_list to point
  // at: where va_list is an array type, the parameter has decayed to a pointer and its address
  // would have the wrong type.
  va_copy(ap, arguments);
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find(u'%', i);
    out.append(fmt.substr(i, pct == std::u16string_view::npos ? fmt.npos : pct - i));
    if (pct == std::u16string_view::npos) break;
    // "%%" must be handled before parse_spec, which does not know '%' as a conversion letter and
    // would end the formatting.
    if (pct + 1 < fmt.size() && fmt[pct + 1] == u'%') {
      out.push_back(u'%');
      i = pct + 2;
      continue;
    }
    Spec s = parse_spec(fmt, pct);
    // The text built so far is kept and the rest of the format is dropped. The return value then
    // is the length of that shortened text, not -1.
    if (!format_one_wide(&ap, &s, &out)) break;
    i = s.end;
  }
  va_end(ap);
  bool fits = out.size() < capacity;
  std::size_t n = fits ? out.size() : capacity - 1;
  std::memcpy(buffer, out.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return fits ? static_cast<int>(n) : -1;
}

int u_swprintf(char16_t* buffer, std::size_t capacity, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = u_vswprintf(buffer, capacity, format, ap);
  va_end(ap);
  return n;
}

namespace {

// The positions of the conversions of a message format: each '%' followed neither by a blank
// nor by another '%' ("%%" is skipped whole).
template <typename Char>
std::vector<std::size_t> conversion_positions(std::basic_string_view<Char> fmt) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    // A '%' at the very end has 0 after it and is still listed as a position. parse_spec then
    // finds no letter and returns conv 0, which stops both callers.
    Char next = i + 1 < fmt.size() ? fmt[i + 1] : Char(0);
    if (next == '%') {
      // Stepping over the second '%' keeps "%%d" from being read as a conversion "%d".
      ++i;
    } else if (next != ' ') {
      at.push_back(i);
    }
  }
  return at;
}

// Literal text of a message format: "%%" is one '%', everything else as it is.
void append_literal(std::u16string_view text, std::u16string* out) {
  // A '%' followed by a blank passes through unchanged, in line with conversion_positions, which
  // does not list it: "50%% or 50% off" gives "50% or 50% off".
  for (std::size_t i = 0; i < text.size(); ++i) {
    out->push_back(text[i]);
    if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u'%') ++i;
  }
}

}  // namespace

// Walks the arguments by the format to see whether one printed by a plain "%s" is a nonempty wide
// path. The result and *count are the number of conversions in the whole format, even when the
// walk stops early. The caller's list is not advanced.
int u_fmt_has_wide_arg(va_list arguments, const char* format, int* count, bool* found) {
  if (found != nullptr) *found = false;
  if (format == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  std::string_view fmt(format);
  std::vector<std::size_t> at = conversion_positions(fmt);
  int n = static_cast<int>(at.size());
  if (count != nullptr) *count = n;
  va_list ap;
  va_copy(ap, arguments);
  for (std::size_t pos : at) {
    Spec s = parse_spec(fmt, pos);
    // Past a conversion the parser does not know, the types of the arguments are unknown.
    if (s.conv == 0) break;
    Value v;
    // Every argument is fetched, whatever its conversion, because that is the only way to reach
    // the next one. The test below then looks just at conversions whose 's' directly follows the
    // '%'; with flags, a width or a modifier the argument is taken but not examined.
    fetch(&ap, &s, &v);
    if (fmt[pos + 1] == 's' && is_nonempty_wide_path(static_cast<const char*>(v.p))) {
      if (found != nullptr) *found = true;
      break;
    }
  }
  va_end(ap);
  return n;
}

// Builds the message in pieces, each a conversion and the literal text up to the next one; the
// first piece also takes the text before it. "a %d b %s" gives "a 5 b " and then the text. At most
// count pieces are made, and an unknown conversion or %n ends the loop.
int u_format_wide(va_list arguments, int count, const char* format, std::u16string* out) {
  if (out == nullptr) return 0;
  out->clear();
  std::u16string wide = plat_utf8_to_utf16(format != nullptr ? format : "");
  // The limit can fall inside a conversion. parse_spec then reports conv 0 and the loop ends
  // before that piece.
  if (wide.size() > 2047) wide.resize(2047);
  std::u16string_view fmt(wide);
  std::vector<std::size_t> at = conversion_positions(fmt);
  va_list ap;
  va_copy(ap, arguments);
  for (std::size_t k = 0; k < at.size() && static_cast<int>(k) < count; ++k) {
    Spec s = parse_spec(fmt, at[k]);
    if (s.conv == 0 || s.conv == 'n') break;
    std::size_t piece_end = k + 1 < at.size() ? at[k + 1] : fmt.size();
    std::u16string piece;
    if (k == 0) append_literal(fmt.substr(0, at[0]), &piece);
    Value v;
    fetch(&ap, &s, &v);
    // A piece of any other letter (%p, %F, %a, %A) is dropped whole, its argument having been
    // taken so that the next piece reads its own.
    if (std::strchr("sScCdiouxXeEfgG", s.conv) == nullptr) continue;
    if (s.conv == 's' || s.conv == 'S') {
      append_text(s, text_argument(static_cast<const char*>(v.p), 511), &piece);
    } else if (s.conv == 'c' || s.conv == 'C') {
      s.precision = -1;
      append_padded(s, std::u16string(1, static_cast<char16_t>(v.u)), &piece);
    } else {
      append_number(s, v, &piece);
    }
    // substr takes a length, so the end position has to be reduced by the start; the min keeps
    // that unsigned subtraction from wrapping.
    append_literal(fmt.substr(s.end, piece_end - std::min(s.end, piece_end)), &piece);
    out->append(piece);
  }
  va_end(ap);
  // On return the text begins with one of these two units in every case: 1 says the formatted text
  // brought it along, 0 that it was added here. An empty result therefore becomes a text of one
  // unit.
  if (!out->empty() && ((*out)[0] == 0xFEFF || (*out)[0] == 0xFFFE)) return 1;
  out->insert(out->begin(), char16_t{0xFFFE});
  return 0;
}

// ---- Program, computer and user ------------------------------------------------------------

namespace {

// The limit is handed to the platform for the computer name, and is applied here, in bytes, to the
// user name.
constexpr std::size_t kMaxNameChars = 15;

// fetched is set after a failed lookup too, so a failure is remembered like a success and not
// tried again until the caches are reset. ok tells the two apart.
struct Cached {
  bool fetched = false;
  bool ok = false;
  std::string text;
};

// Guards the three records below. Each function holds it during the platform call as well, so that
// two threads cannot both do the first lookup.
std::mutex g_id_mutex;
Cached g_module_path;
Cached g_computer;
Cached g_user;

// Cuts the text to the buffer without reporting it: "abcdef" into 4 bytes leaves "abc" and the
// terminator. A null or empty buffer is skipped.
void copy_out(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// Pointers handed out earlier by u_module_path, or by u_get_user_name with a null buffer, point
// into these records and must not be used after this call.
void u_os_helpers_reset_caches() {
  std::lock_guard<std::mutex> lock(g_id_mutex);
  g_module_path = Cached{};
  g_computer = Cached{};
  g_user = Cached{};
}

// Never returns null: when the platform gives no path the result is an empty string. The text
// belongs to the cache and stays valid until u_os_helpers_reset_caches.
const char* u_module_path() {
  std::lock_guard<std::mutex> lock(g_id_mutex);
  if (!g_module_path.fetched) {
    g_module_path.text = plat_program_path();
    g_module_path.ok = !g_module_path.text.empty();
    g_module_path.fetched = true;
  }
  return g_module_path.text.c_str();
}

// Returns 1 when there is no name and 0 otherwise, also when the name was cut to the buffer or no
// buffer was given.
int u_get_computer_name(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_id_mutex);
  if (!g_computer.fetched) {
    g_computer.ok = plat_computer_name(&g_computer.text, kMaxNameChars);
    if (!g_computer.ok) g_computer.text.clear();
    g_computer.fetched = true;
  }
  if (!g_computer.ok) return 1;
  copy_out(g_computer.text, buffer, size);
  return 0;
}

const char* u_get_user_name(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_id_mutex);
  if (!g_user.fetched) {
    g_user.ok = plat_user_name(&g_user.text);
    if (g_user.ok) {
      g_user.text.resize(std::min(g_user.text.size(), kMaxNameChars));
    } else {
      g_user.text.clear();
    }
    g_user.fetched = true;
  }
  if (!g_user.ok) return nullptr;
  // Without a buffer the caller gets the cached text itself, which it must neither free nor keep
  // across a reset of the caches.
  if (buffer == nullptr) return g_user.text.c_str();
  copy_out(g_user.text, buffer, size);
  return buffer;
}

// ---- Registry and version records ----------------------------------------------------------

int u_reg_read_string(u_reg_root_t key, const char* subkey, const char* value, char* buffer,
                      std::size_t size) {
  if (subkey == nullptr || buffer == nullptr) return 1;
  // The cast of key below relies on both enumerations using the same numbers. This pins one of
  // them at compile time.
  static_assert(static_cast<int>(U_HKEY_USERS) == static_cast<int>(PLAT_HKEY_USERS));
  plat_reg_key_t k;
  if (plat_reg_open_key(static_cast<plat_reg_root_t>(key), subkey, &k) != PLAT_ERROR_SUCCESS) {
    return 1;
  }
  plat_reg_value_t v;
  if (plat_reg_query_value(k, value != nullptr ? value : "", &v) != PLAT_ERROR_SUCCESS) return 1;
  if (v.type != PLAT_REG_SZ && v.type != PLAT_REG_EXPAND_SZ) return 1;
  // The room for the terminator is counted in. A value that does not fit is refused before
  // anything is written, instead of being cut.
  if (v.data.size() + 1 > size) return 1;
  std::memcpy(buffer, v.data.c_str(), v.data.size() + 1);
  return 0;
}

// Returns 0 with the name copied. Everything else returns 1 and leaves the buffer alone: a path
// that cannot be converted, no version record, an empty name, or a name longer than size - 1.
int u_file_internal_name(const char* file, char* buffer, std::size_t size) {
  std::string path;
  if (buffer == nullptr || !u_wide_path_native(file, &path)) return 1;
  plat_version_record_t record;
  if (!plat_version_record(path, &record) || record.internal_name[0] == '\0') return 1;
  std::size_t n = std::strlen(record.internal_name);
  if (n + 1 > size) return 1;
  std::memcpy(buffer, record.internal_name, n + 1);
  return 0;
}

void u_module_version(const char* module, u_module_info_t* record) {
  if (record == nullptr) return;
  // -1 marks an unknown number, and setting all four first covers each way out below. version_text
  // depends on it: -1 in the first place prints nothing, -1 in the last prints three numbers.
  for (std::int32_t& v : record->version) v = -1;
  std::string path;
  if (!u_wide_path_native(module, &path)) return;
  plat_version_record_t res;
  plat_dll_version_info_t info;
  if (plat_version_record(path, &res)) {
    // Each 32-bit half packs two numbers, the higher one in the upper 16 bits: 0x00050001 gives 5
    // and 1.
    record->version[0] = static_cast<std::int32_t>(res.file_version_ms >> 16);
    record->version[1] = static_cast<std::int32_t>(res.file_version_ms & 0xFFFF);
    record->version[2] = static_cast<std::int32_t>(res.file_version_ls >> 16);
    record->version[3] = static_cast<std::int32_t>(res.file_version_ls & 0xFFFF);
  } else if (plat_dll_get_version(path, &info)) {
    if (info.version != 0) {
      for (int i = 0; i < 4; ++i) {
        // The 64-bit version holds four 16-bit numbers, highest first, so the shifts are 48, 32,
        // 16 and 0.
        record->version[i] = static_cast<std::int32_t>((info.version >> (48 - 16 * i)) & 0xFFFF);
      }
    } else {
      // This source has three numbers. The fourth stays -1, which makes the report print
      // "major.minor.build".
      record->version[0] = static_cast<std::int32_t>(info.major);
      record->version[1] = static_cast<std::int32_t>(info.minor);
      record->version[2] = static_cast<std::int32_t>(info.build);
    }
  }
}

// ---- Paths and drives ----------------------------------------------------------------------

int u_logical_drives(int size, char* buffer) {
  // The list is built as roots that each end in a zero byte, with one more zero after the last. A
  // single root "/" takes 2 bytes, needs a buffer of 3 and returns 2: the final zero is needed but
  // not counted. A buffer that is too small gets nothing and the result is 0.
  std::string all;
  for (const std::string& root : plat_drive_roots()) {
    all += root;
    all.push_back('\0');
  }
  if (buffer == nullptr || size < 0 || all.size() + 1 > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, all.data(), all.size());
  buffer[all.size()] = '\0';
  return static_cast<int>(all.size());
}

// Recognises three forms and copies the root with its closing separator: "C:\a\b" gives "C:\",
// "\\srv\share\x" gives "\\srv\share\" and "/usr/lib" gives "/". Anything else, such as a relative
// path or "C:" without a backslash, returns 0 and leaves root unwritten.
int u_path_root(const char* path, char* root, std::size_t size) {
  if (path == nullptr || root == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*path))) ++path;
  std::string_view p(path);
  std::string found;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      p[2] == '\\') {
    found = p.substr(0, 3);
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    std::string_view rest = p.substr(2);
    std::size_t server_end = rest.find('\\');
    // The server name must not be empty and must be followed by a backslash; "\\srv" alone is no
    // root.
    if (rest.empty() || rest[0] == '\\' || server_end == std::string_view::npos) return 0;
    std::string_view server = rest.substr(0, server_end);
    std::string_view after = rest.substr(server_end + 1);
    // Without a further backslash find returns npos and the share runs to the end of the path. The
    // closing backslash is added below either way.
    std::string_view share = after.substr(0, after.find('\\'));
    if (share.empty()) return 0;
    found = "\\\\" + std::string(server) + "\\" + std::string(share) + "\\";
  } else if (!p.empty() && p[0] == '/') {
    found = "/";
  } else {
    return 0;
  }
  // A size of 0 is tested first because size - 1 would wrap to the largest value and let the copy
  // go ahead.
  if (size == 0 || found.size() > size - 1) return 0;
  std::memcpy(root, found.c_str(), found.size() + 1);
  return 1;
}

int u_drive_status(const char* path) {
  char root[512];
  // A path without a recognisable root gets the same answer as a path that was not found and as
  // any platform code not listed below.
  if (u_path_root(path, root, sizeof root) == 0) return 2;
  // No critical-error boxes exist here to suppress.
  switch (plat_volume_status(root)) {
    case PLAT_ERROR_SUCCESS:
      return 0;
    case PLAT_ERROR_PATH_NOT_FOUND:
      return 2;
    case PLAT_ERROR_TOO_MANY_OPEN_FILES:
      return 23;
    case PLAT_ERROR_ACCESS_DENIED:
      return 13;
    case PLAT_ERROR_INVALID_DRIVE:
      return 19;
    case PLAT_ERROR_NOT_READY:
      return 1112;
    default:
      return 2;
  }
}

// Writes the path relative to the current directory when that is shorter, else the path as given.
// Returns 0, with *out untouched, for null arguments or when the file name has nothing before its
// last dot, as in "dir/" or ".profile".
int u_relative_path(const char* path, std::string* out) {
  if (path == nullptr || out == nullptr) return 0;
  std::string_view p(path);
  // In "C:name" there is no separator, so the name has to start after the drive and its colon.
  std::size_t drive =
      p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' ? 2 : 0;
  std::size_t sep = p.find_last_of("/\\");
  std::size_t name_start = sep == std::string_view::npos ? drive : sep + 1;
  std::string_view folder = p.substr(0, name_start);  // drive and folder
  std::string_view file = p.substr(name_start);       // name and extension
  std::size_t dot = file.rfind('.');
  std::string_view name = file.substr(0, dot);
  if (name.empty()) return 0;
  if (folder.empty()) {
    *out = std::string(file);
    return 1;
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec && std::string(folder) == cwd.string() + "/") {
    *out = std::string(file);
    return 1;
  }
  // The comparison below knows '/' as the separator, so backslashes are converted in a copy; p
  // keeps the original spelling for the case where the path is returned unchanged.
  std::string generic(p);
  std::replace(generic.begin(), generic.end(), '\\', '/');
  // This works on the text alone and does not look at the disk. From /home/u, "/home/u/a/b.txt"
  // becomes "a/b.txt", while "/etc/x" would become the longer "../../etc/x" and is therefore kept.
  // With no current directory, or a relative path, rel is empty and the path is kept too.
  std::string rel =
      ec ? std::string() : std::filesystem::path(generic).lexically_relative(cwd).string();
  if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  *out = !rel.empty() && rel.size() < p.size() ? rel : std::string(p);
  return 1;
}

// Creates one level only, so a missing parent gives -1. The result 17 says that the name already
// exists, whether as a directory or as something else.
int u_mkdir(const char* path) {
  std::string native;
  if (!u_wide_path_native(path, &native) || native.empty()) return -1;
  if (::mkdir(native.c_str(), 0777) == 0) return 0;
  return errno == EEXIST ? 17 : -1;
}

// ---- Processes -----------------------------------------------------------------------------

namespace {

// Starts argv directly. A start that fails returns the platform's error code, and a finished wait
// returns the child's code, both as plain ints. Without wait the result is 0 as soon as the child
// has started.
int run(const std::vector<std::string>& argv, bool inherit, bool wait) {
  pid_t pid = 0;
  std::uint32_t err = plat_process_spawn(argv, inherit, &pid);
  if (err != PLAT_ERROR_SUCCESS) return static_cast<int>(err);
  if (!wait) {
    // Nobody asks for the result, but the child must still be reaped when it ends. Without a
    // thread for that it stays a zombie until this process ends; the start still succeeded.
    try {
      // The thread outlives this call, so it must hold its own copy of pid and no reference to a
      // local.
      std::thread([pid] {
        int ignored;
        plat_process_wait(pid, &ignored);
      }).detach();
    } catch (const std::system_error&) {
    }
    return 0;
  }
  int code = 0;
  if (!plat_process_wait(pid, &code)) return 0;
  return code;
}

}  // namespace

int u_run_command(const char* command, int show) {
  (void)show;
  // No shell is started here: the command is split into words that become the argument list.
  // Commands that need pipes, redirection or variables go through u_run_shell_command.
  if (command == nullptr) return static_cast<int>(PLAT_ERROR_INVALID_PARAMETER);
  while (*command == ' ' || *command == '\t') ++command;
  return run(plat_split_command_line(command), true, true);
}

int u_run_shell_command(const char* command, int show) {
  (void)show;
  if (command == nullptr) return static_cast<int>(PLAT_ERROR_INVALID_PARAMETER);
  // The command is passed as a single argument after -c, so the shell does the splitting and
  // quoting, and the result is the shell's exit code.
  return run({"/bin/sh", "-c", command}, true, true);
}

int u_spawn(const char* command, int show, int wait) {
  (void)show;
  if (command == nullptr) return static_cast<int>(PLAT_ERROR_INVALID_PARAMETER);
  // Unlike the two functions above, this passes inherit as false and lets the caller choose
  // whether to wait.
  return run(plat_split_command_line(command), false, wait != 0);
}

// ---- Loaded modules ------------------------------------------------------------------------

namespace {

constexpr const char* kReport = "ntGetLoadedModules";
// Sizes the handle array and is also the largest count accepted, the program itself included.
constexpr std::size_t kMaxModules = 255;

// Taking the array by reference keeps its size in the type, so sizeof gives 261 and not the size
// of a pointer. Longer text is cut to 260 characters.
void copy_field(char (&field)[261], std::string_view text) {
  std::size_t n = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string version_text(const u_module_info_t& m) {
  char buf[64] = "";
  if (m.version[0] == -1) return std::string();
  if (m.version[3] == -1) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d", m.version[0], m.version[1], m.version[2]);
  } else {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", m.version[0], m.version[1], m.version[2],
                  m.version[3]);
  }
  return buf;
}

// Gathers the records of every module but the program; false when a failure was printed.
bool gather_modules(plat_library_t psapi, std::vector<u_module_info_t>* list) {
  auto enum_modules = reinterpret_cast<plat_enum_process_modules_fn>(
      plat_library_symbol(psapi, "EnumProcessModules"));
  if (enum_modules == nullptr) {
    msg_callback("%s: GetProcAddress(\"EnumProcessModules\") failed\n", kReport);
    return false;
  }
  auto file_name = reinterpret_cast<plat_get_module_file_name_ex_fn>(
      plat_library_symbol(psapi, "GetModuleFileNameExA"));
  if (file_name == nullptr) {
    msg_callback("%s: GetProcAddress(\"GetModuleFileNameExA\") failed\n", kReport);
    return false;
  }
  std::vector<plat_hmodule_t> handles(kMaxModules);
  std::uint32_t needed = 0;
  if (enum_modules(plat_current_process(), handles.data(),
                   static_cast<std::uint32_t>(handles.size() * sizeof(plat_hmodule_t)),
                   &needed) == 0) {
    msg_callback("%s: EnumProcessModules failed\n", kReport);
    return false;
  }
  // needed is in bytes: 24 bytes of 8-byte handles are 3 modules. It is compared with the limit
  // below before any handle is read, because it may report more than the array had room for.
  std::size_t count = needed / sizeof(plat_hmodule_t);
  if (count <= 1) {
    msg_callback("%s: No loaded DLLs\n", kReport);
    return false;
  }
  if (count > kMaxModules) {
    msg_callback("%s: Too many loaded modules\n", kReport);
    return false;
  }
  // Entry 0 is the program and is skipped, which is why a count of 1 was treated as no modules
  // above. One module that cannot be named or examined ends the whole report.
  for (std::size_t i = 1; i < count; ++i) {
    char path[261];
    if (file_name(plat_current_process(), handles[i], path, sizeof path) == 0) {
      msg_callback("%s: GetModuleFileNameExA failed\n", kReport);
      return false;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
      msg_callback("%s: _stat(\"%s\") failed\n", kReport, path);
      return false;
    }
    u_module_info_t m{};
    std::string_view p(path);
    std::size_t sep = p.rfind('/');
    // The folder keeps its closing slash: "/usr/lib/libm.so" splits into "/usr/lib/" and
    // "libm.so". Without a slash the folder is empty.
    std::size_t name_at = sep == std::string_view::npos ? 0 : sep + 1;
    copy_field(m.path, p);
    copy_field(m.name, p.substr(name_at));
    copy_field(m.folder, p.substr(0, name_at));
    m.size = st.st_size;
    m.mtime = st.st_mtime;
    u_module_version(path, &m);
    list->push_back(m);
  }
  return true;
}

}  // namespace

// Returns 0 on every path; failures show only in the messages sent through msg_callback.
int ntGetLoadedModules() {
  plat_library_t psapi = plat_library_load("PSAPI.DLL");
  if (psapi == nullptr) {
    msg_callback("%s: LoadLibrary(\"PSAPI.DLL\") failed\n", kReport);
    return 0;
  }
  std::vector<u_module_info_t> list;
  if (gather_modules(psapi, &list)) {
    // Sorted by name without regard to case. Being stable, the sort keeps modules of the same name
    // in the order they were listed.
    std::stable_sort(list.begin(), list.end(),
                     [](const u_module_info_t& a, const u_module_info_t& b) {
                       return ::strcasecmp(a.name, b.name) < 0;
                     });
    // The longest name sets the first column, passed as the '*' width below so that the other
    // columns line up.
    int width = 0;
    for (const u_module_info_t& m : list) {
      width = std::max(width, static_cast<int>(std::strlen(m.name)));
    }
    msg_callback("\n%d loaded DLLs (file name, version, size in bytes, last modified, location):\n",
                 static_cast<int>(list.size()));
    for (const u_module_info_t& m : list) {
      char when[64] = "";
      std::time_t t = static_cast<std::time_t>(m.mtime);
      struct tm local {};
      // If the time cannot be converted, the column keeps its empty text and the line is still
      // printed.
      if (::localtime_r(&t, &local) != nullptr) {
        std::strftime(when, sizeof when, "%m/%d/%Y %I:%M %p", &local);
      }
      msg_callback("%-*s  %25s  %8lld  %s  %s\n", width, m.name, version_text(m).c_str(),
                   static_cast<long long>(m.size), when, m.folder);
    }
    msg_callback("\n");
  }
  // The library is released last, since gather_modules calls functions that were looked up in it.
  plat_library_free(psapi);
  return 0;
}

// ---- Directory listings --------------------------------------------------------------------

namespace {

// One record per thread: each u_readdir overwrites the one returned before in the same thread,
// whichever directory it came from.
thread_local u_dirent_t t_dirent;

// The running u_find_next search.
std::mutex g_find_mutex;
// The matches of the one search the whole process shares, gathered when it starts; g_find_next is
// the index of the next to return. The mutex above guards all four variables.
std::vector<std::string> g_find_names;
std::size_t g_find_next = 0;
bool g_find_open = false;
// Holds the name last returned, apart from the list, so that the caller's pointer survives the
// clearing of the list at the end of the search.
std::string g_find_name;

char* heap_copy(const std::string& text) {
  // Allocated with malloc because u_dir_free_nodes releases names with free. Null means out of
  // memory.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

void u_dir_free_nodes(u_dir_node_t* node) {
  while (node != nullptr) {
    // The link has to be read before the node that holds it is freed.
    u_dir_node_t* next = node->next;
    std::free(node->name);
    std::free(node);
    node = next;
  }
}

// Reads the whole directory at once into a linked list that the other directory calls walk, so
// entries added or removed later do not show. Returns null if the path is not a directory, cannot
// be listed or memory runs out. The result is released with u_closedir.
u_dir_t* u_opendir(const char* path) {
  std::string p;
  if (!u_wide_path_native(path, &p) || p.empty()) return nullptr;
  std::replace(p.begin(), p.end(), '\\', '/');
  // Remembers the removed slash so that "C:\" and "C:" stay different: the first becomes "C:/.",
  // the second "C:.". The size test keeps a lone "/" intact.
  bool dropped = false;
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    dropped = true;
  }
  // A drive letter and a colon alone mean that drive's current directory.
  if (p.back() == ':') p += dropped ? "/." : ".";
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::vector<std::string> names;
  if (!plat_dir_list(p, &names)) return nullptr;

  auto* dir = static_cast<u_dir_t*>(std::malloc(sizeof(u_dir_t)));
  if (dir == nullptr) return nullptr;
  dir->index = 0;
  dir->head = nullptr;
  dir->cursor = nullptr;
  // tail points at the link to fill next, first the head and then each node's next, so names are
  // appended in order without walking the list.
  u_dir_node_t** tail = &dir->head;
  for (const std::string& name : names) {
    auto* node = static_cast<u_dir_node_t*>(std::malloc(sizeof(u_dir_node_t)));
    char* copy = node != nullptr ? heap_copy(name) : nullptr;
    // Covers failure of either allocation, as free accepts null. The new node is not linked yet
    // and is freed here; u_closedir frees the list so far, whose last link is null.
    if (copy == nullptr) {
      std::free(node);
      u_closedir(dir);
      return nullptr;
    }
    node->name = copy;
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
  }
  dir->cursor = dir->head;
  return dir;
}

u_dirent_t* u_readdir(u_dir_t* dir) {
  if (dir == nullptr || dir->cursor == nullptr) return nullptr;
  u_dir_node_t* node = dir->cursor;
  std::size_t len = std::strlen(node->name);
  // The number is the entry's position counted from 1, not a file system inode. It is cut to 16
  // bits, so the 65536th entry gets 0.
  t_dirent.d_ino = static_cast<std::uint16_t>(dir->index + 1);
  t_dirent.d_reclen = static_cast<std::uint32_t>(len);
  t_dirent.d_namlen = static_cast<std::uint32_t>(len);
  // The name is not copied. It points into the list and is valid until u_closedir.
  t_dirent.d_name = node->name;
  dir->cursor = node->next;
  ++dir->index;
  return &t_dirent;
}

void u_seekdir(u_dir_t* dir, std::int32_t index) {
  if (dir == nullptr || index < 0) return;
  // The list has links in one direction only, so every seek starts again at the head. Seeking past
  // the end stops there: index 10 in a list of 3 sets the index to 3, and the next u_readdir
  // returns null.
  dir->cursor = dir->head;
  std::int32_t steps = 0;
  while (steps < index && dir->cursor != nullptr) {
    dir->cursor = dir->cursor->next;
    ++steps;
  }
  dir->index = steps;
}

std::int32_t u_telldir(u_dir_t* dir) { return dir != nullptr ? dir->index : -1; }

void u_closedir(u_dir_t* dir) {
  if (dir == nullptr) return;
  // The nodes go first, because their head is stored in the block freed next. Names obtained from
  // u_readdir on this directory are invalid afterwards.
  u_dir_free_nodes(dir->head);
  std::free(dir);
}

// A pattern starts a new search and returns its first match; null continues the running one. Since
// the process has a single search, a new pattern from any thread replaces it. The lock covers the
// call but not the returned text, which the next match found overwrites.
const char* u_find_next(const char* pattern) {
  std::lock_guard<std::mutex> lock(g_find_mutex);
  if (pattern != nullptr) {
    // The old search is dropped before the pattern is examined, so a start that fails leaves no
    // search for a later null call to continue.
    g_find_names.clear();
    g_find_next = 0;
    g_find_open = false;
    std::string native;
    if (!u_wide_path_native(pattern, &native)) return nullptr;
    std::replace(native.begin(), native.end(), '\\', '/');
    std::size_t sep = native.rfind('/');
    // Splits at the last slash: "a/b*" searches "a" for "b*", "b*" searches the current directory,
    // and "/b*" keeps the slash itself as the folder, where cutting before it would leave nothing.
    std::string folder = sep == std::string::npos ? "." : native.substr(0, sep == 0 ? 1 : sep);
    std::string wild = sep == std::string::npos ? native : native.substr(sep + 1);
    std::vector<std::string> names;
    if (wild.empty() || !plat_dir_list(folder, &names)) return nullptr;
    for (std::string& n : names) {
      if (plat_wildcard_match(wild, n)) g_find_names.push_back(std::move(n));
    }
    if (g_find_names.empty()) return nullptr;
    g_find_open = true;
  }
  if (!g_find_open) return nullptr;
  if (g_find_next >= g_find_names.size()) {
    // The end of the list closes the search, so further null calls return null until a new pattern
    // is given.
    g_find_names.clear();
    g_find_next = 0;
    g_find_open = false;
    return nullptr;
  }
  g_find_name = g_find_names[g_find_next++];
  return g_find_name.c_str();
}
