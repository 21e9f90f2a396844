#include "platform/plat_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace {

// What the platform answered the first time, and what a test put in its place. A cached
// nullopt is a fetch that failed; it is not retried.
struct Item {
  bool resolved = false;
  std::optional<std::string> value;
  bool overridden = false;
  std::optional<std::string> override_value;
};

std::mutex g_mutex;
Item g_items[3];

std::optional<std::string> fetch_program_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> fetch_computer_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // gethostname may leave the text unterminated when it is cut; the buffer has room for one
  // more byte than the longest name.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

std::optional<std::string> fetch_user_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::optional<std::string> get(plat_identity_item_t which) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Item& item = g_items[which];
  if (item.overridden) return item.override_value;
  if (!item.resolved) {
    switch (which) {
      case PLAT_ID_PROGRAM_PATH:
        item.value = fetch_program_path();
        break;
      case PLAT_ID_COMPUTER_NAME:
        item.value = fetch_computer_name();
        break;
      case PLAT_ID_USER_NAME:
        item.value = fetch_user_name();
        break;
    }
    item.resolved = true;
  }
  return item.value;
}

}  // namespace

std::string plat_program_path() { return get(PLAT_ID_PROGRAM_PATH).value_or(std::string()); }

bool plat_computer_name(std::string* name, std::size_t max_chars) {
  std::optional<std::string> v = get(PLAT_ID_COMPUTER_NAME);
  if (!v) return false;
  *name = v->substr(0, max_chars);
  return true;
}

bool plat_user_name(std::string* name) {
  std::optional<std::string> v = get(PLAT_ID_USER_NAME);
  if (!v) return false;
  *name = *v;
  return true;
}

void plat_identity_override(plat_identity_item_t item, const char* value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_items[item].overridden = true;
  g_items[item].override_value =
      value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void plat_identity_clear_overrides() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Item& item : g_items) {
    item.overridden = false;
    item.override_value.reset();
  }
}
