/*
 * Lists a directory in a repeatable order and matches names against wildcard patterns; the two
 * functions are independent and keep no state between calls.
 */
#include "platform/plat_dir.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

bool plat_dir_list(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return false;
  std::vector<std::string> others;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be cleared before each call to tell them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") others.push_back(std::move(name));
  }
  std::sort(others.begin(), others.end());
  // Names are handed over only after a complete read, so a failure part-way leaves the list empty.
  names->push_back(".");
  names->push_back("..");
  names->insert(names->end(), others.begin(), others.end());
  return true;
}

bool plat_wildcard_match(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  auto fold = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  // Greedy match with one back-track point: the last '*' seen.
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      // Lets the last star take one more character and retries: "*ab" on "aab" fails at the second
      // 'a', restarts there and matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}
