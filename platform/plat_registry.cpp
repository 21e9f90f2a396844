/*
 * Answers registry reads from a text file. Opening a key reads and scans the whole file and copies
 * the matching values into the caller's object; queries then search that copy alone. Nothing is
 * cached between opens, and lines that do not parse are skipped without an error.
 */
#include "platform/plat_registry.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/plat_error.h"
#include "platform/plat_file.h"

namespace {

// Indexed by plat_reg_root_t, so the order must match that enum.
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                      "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

struct TypeName {
  const char* name;
  plat_reg_type_t type;
};
constexpr TypeName kTypes[] = {
    {"REG_SZ", PLAT_REG_SZ},
    {"REG_EXPAND_SZ", PLAT_REG_EXPAND_SZ},
    {"REG_BINARY", PLAT_REG_BINARY},
    {"REG_DWORD", PLAT_REG_DWORD},
    {"REG_MULTI_SZ", PLAT_REG_MULTI_SZ},
    {"REG_QWORD", PLAT_REG_QWORD},
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Dropping '\r' lets files with CR/LF line ends parse.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  // The views need not end in a null, so equal sizes are checked first and bound the comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Key paths written with doubled or trailing separators name the same key.
std::string normal_key(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

struct Line {
  std::string key;  // root and key path, no trailing separator
  plat_reg_value_t value;
};

bool parse_line(std::string_view text, Line* line) {
  text = trim(text);
  if (text.empty() || text.front() == '#') return false;
  // The first '=' and the first ':' divide the line, so data may contain both, as in
  // REG_SZ:C:\dir.
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view path = trim(text.substr(0, eq));
  std::string_view rhs = trim(text.substr(eq + 1));
  std::size_t colon = rhs.find(':');
  // The last separator divides key from value name; a path that ends in one gives the empty name,
  // the key's default value.
  std::size_t sep = path.rfind('\\');
  if (colon == std::string_view::npos || sep == std::string_view::npos) return false;
  std::string_view type_name = trim(rhs.substr(0, colon));
  for (const TypeName& t : kTypes) {
    if (same_name(type_name, t.name)) {
      line->key = normal_key(path.substr(0, sep));
      line->value.name = std::string(path.substr(sep + 1));
      line->value.type = t.type;
      line->value.data = std::string(rhs.substr(colon + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t plat_reg_open_key(plat_reg_root_t root, const std::string& subkey,
                                plat_reg_key_t* key) {
  // Cleared first, so a failed open leaves no values from an earlier key.
  key->values.clear();
  const char* file = std::getenv("QS_REGISTRY_FILE");
  if (file == nullptr || file[0] == '\0' || root < PLAT_HKEY_CLASSES_ROOT ||
      root > PLAT_HKEY_USERS) {
    return PLAT_ERROR_FILE_NOT_FOUND;
  }
  std::string bytes;
  if (plat_read_file(file, &bytes) == PLAT_READ_CANT_OPEN) return PLAT_ERROR_FILE_NOT_FOUND;
  std::istringstream in(bytes);
  // With an empty subkey the trailing separator is dropped and the root itself is opened.
  std::string wanted = normal_key(std::string(kRootNames[root]) + "\\" + subkey);
  bool exists = false;
  std::string text;
  Line line;
  while (std::getline(in, text)) {
    if (!parse_line(text, &line)) continue;
    std::string_view k = line.key;
    // Beyond an exact match, a longer path counts only if a separator follows the wanted part: A\B
    // proves that A exists, AB does not.
    if (same_name(k, wanted)) {
      exists = true;
      key->values.push_back(line.value);
    } else if (k.size() > wanted.size() && k[wanted.size()] == '\\' &&
               same_name(k.substr(0, wanted.size()), wanted)) {
      exists = true;  // a subkey below it: the key exists, its values are not ours
    }
  }
  return exists ? PLAT_ERROR_SUCCESS : PLAT_ERROR_FILE_NOT_FOUND;
}

std::uint32_t plat_reg_query_value(const plat_reg_key_t& key, const std::string& name,
                                   plat_reg_value_t* value) {
  // When a name occurs twice in the file, the earlier line wins.
  for (const plat_reg_value_t& v : key.values) {
    if (same_name(v.name, name)) {
      *value = v;
      return PLAT_ERROR_SUCCESS;
    }
  }
  return PLAT_ERROR_FILE_NOT_FOUND;
}
