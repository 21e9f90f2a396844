/*
 * Finds one value by reading the whole file and walking its lines afresh on each call, with no
 * state kept here between calls. Both the string and the integer reader go through
 * plat_settings_lookup, which first turns the name into a path; one then copies the value into a
 * bounded buffer, the other parses it. A missing file, section or key looks the same to them and
 * selects the caller's default.
 */
#include "platform/plat_settings.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/plat_file.h"

namespace {

// Settings files are small; anything larger is not one and is not read.
constexpr std::size_t kMaxLine = 4096;

// The result is a view into the argument, so it must not outlive that text. Blank text gives a
// view without data.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool same_name(std::string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  // An empty view may have no data at all, which strncasecmp must not be given.
  return a.size() == n && (n == 0 || ::strncasecmp(a.data(), b, n) == 0);
}

void copy_bounded(std::string_view text, char* out, std::size_t size, std::size_t* stored) {
  *stored = 0;
  if (out == nullptr || size == 0) return;
  // One byte is kept for the terminator: "plain value" into 6 bytes stores 5 characters, "plain".
  std::size_t n = std::min(text.size(), size - 1);
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
  *stored = n;
}

}  // namespace

std::string plat_settings_path(const char* file) {
  if (file == nullptr || file[0] == '\0') return std::string();
  std::string name = file;
  if (name.find_first_of("/\\") != std::string::npos) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || root[0] == '\0') return std::string();
  std::string path = root;
  if (path.back() != '/') path.push_back('/');
  return path + name;
}

bool plat_settings_lookup(const char* section, const char* key, const char* file,
                          std::string* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return false;
  std::string path = plat_settings_path(file);
  if (path.empty()) return false;
  std::string bytes;
  if (plat_read_file(path, &bytes) == PLAT_READ_CANT_OPEN) return false;
  std::istringstream in(bytes);
  // Starts false, so lines ahead of the first header belong to no section, not even one with an
  // empty name.
  bool in_section = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    // Text ends at a NUL, as it does for every reader of these files.
    line.resize(::strnlen(line.data(), line.size()));
    std::string_view text = trim(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[') {
      std::size_t close = text.find(']');
      // For "[ acqdevice1 ]" the ']' is at 13, so 12 characters from index 1 are trimmed and
      // compared. A header without ']' matches nothing and ends the current section.
      in_section =
          close != std::string_view::npos && same_name(trim(text.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    // The first '=' splits the line, so "a=b=c" is key "a" with value "b=c".
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (!same_name(trim(text.substr(0, eq)), key)) continue;
    std::string_view v = trim(text.substr(eq + 1));
    // A value in matching quotes is given without them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      // Trimming came before this, so blanks inside the quotes survive.
      v = v.substr(1, v.size() - 2);
    }
    *value = std::string(v);
    // The first match wins; later duplicates are not reached.
    return true;
  }
  return false;
}

std::size_t plat_settings_get_string(const char* section, const char* key, const char* def,
                                     char* out, std::size_t size, const char* file) {
  std::string value;
  std::size_t stored = 0;
  if (plat_settings_lookup(section, key, file, &value)) {
    copy_bounded(value, out, size, &stored);
  } else {
    copy_bounded(trim(def != nullptr ? def : ""), out, size, &stored);
  }
  return stored;
}

int plat_settings_get_int(const char* section, const char* key, int def, const char* file) {
  std::string value;
  if (!plat_settings_lookup(section, key, file, &value)) return def;
  std::string_view text = trim(value);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  (void)end;
  // Reached only by numbers too big for long long; 99999999999 still fits one and is cut to
  // INT_MAX by the clamp below.
  if (ec == std::errc::result_out_of_range) return negative ? INT_MIN : INT_MAX;
  if (ec != std::errc()) return 0;
  if (negative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}
