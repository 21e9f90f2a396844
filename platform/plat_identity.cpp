/*
 * Answers who and where the process is, and reads or changes its priority, with a test override in
 * front of each system answer. The three identity items go through get, which looks for an
 * override first, then the cached answer, and only then asks the system. The version and the
 * priority class have override records of their own and are not cached. One mutex guards all of
 * this state, and the public functions take it themselves, so no code that holds it may call them.
 */
#include "platform/plat_identity.h"

#include <pwd.h>
#include <sys/resource.h>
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
  // Set after the first fetch even when it failed, which is what tells a cached failure from a
  // value not yet asked for.
  bool resolved = false;
  std::optional<std::string> value;
  bool overridden = false;
  std::optional<std::string> override_value;
};

std::mutex g_mutex;
// Indexed by plat_identity_item_t, so a new enumerator needs another slot here and a case in get.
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
  // sysconf answers -1 when it has no limit to suggest; 4096 is then the first size tried.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while the entry does not fit, up to 1 MiB: from 4096 that is eight
    // doublings, after which ERANGE ends the loop with found null.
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
  // pw_name points into buffer, so the name must be copied before the buffer goes.
  return std::string(found->pw_name);
}

std::optional<std::string> get(plat_identity_item_t which) {
  // Held during the fetch as well, so threads that ask at the same time cause one fetch and share
  // its answer.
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
  // On failure *name keeps what it held.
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
  // A null value is stored as an override without a value, which get hands on as a failed fetch;
  // plat_program_path turns that into an empty string.
  g_items[item].override_value =
      value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void plat_identity_clear_overrides() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Item& item : g_items) {
    // The cached system answer is left in place, so the next get returns it without a new fetch.
    item.overridden = false;
    item.override_value.reset();
  }
}

// ---- Operating-system version -------------------------------------------------------------

namespace {

// Has three states: off, on with a version to answer, and on without one, which makes
// plat_os_version fail.
struct OsVersionOverride {
  bool on = false;
  std::optional<plat_os_version_t> value;
};
OsVersionOverride g_os_version;

}  // namespace

bool plat_os_version(plat_os_version_t* version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_os_version.on) {
    if (!g_os_version.value) return false;
    *version = *g_os_version.value;
    return true;
  }
  // The library's callers choose by NT version; this platform stands in for a current one.
  *version = plat_os_version_t{true, 10, 0};
  return true;
}

void plat_os_version_override(const plat_os_version_t* version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_os_version.on = true;
  g_os_version.value =
      version != nullptr ? std::optional<plat_os_version_t>(*version) : std::nullopt;
}

void plat_os_version_clear_override() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_os_version = OsVersionOverride{};
}

// ---- Priority class -----------------------------------------------------------------------

namespace {

// One row per class. Reading takes the first row that fits, so the rows must stay in rising order
// of nice.
struct PriorityClass {
  int value;
  int nice;
};
// Highest priority first.
constexpr PriorityClass kPriorityClasses[] = {
    {PLAT_PRIORITY_REALTIME, -20},    {PLAT_PRIORITY_HIGH, -10},
    {PLAT_PRIORITY_ABOVE_NORMAL, -5}, {PLAT_PRIORITY_NORMAL, 0},
    {PLAT_PRIORITY_BELOW_NORMAL, 10}, {PLAT_PRIORITY_IDLE, 19},
};

struct PriorityFake {
  bool on = false;
  int value = PLAT_PRIORITY_NORMAL;
};
PriorityFake g_priority;

}  // namespace

int plat_priority_class_get() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_priority.on) return g_priority.value;
  }
  // getpriority may answer -1 as a value: errno tells a failure apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return PLAT_PRIORITY_NORMAL;
  for (const PriorityClass& c : kPriorityClasses) {
    // The first row at or above the nice value wins: nice 5 passes 0 and stops at 10, below
    // normal; nice -7 stops at -5, above normal.
    if (nice <= c.nice) return c.value;
  }
  return PLAT_PRIORITY_IDLE;
}

bool plat_priority_class_set(int priority_class) {
  const PriorityClass* found = nullptr;
  for (const PriorityClass& c : kPriorityClasses) {
    if (c.value == priority_class) found = &c;
  }
  // An unknown class is refused before the fake is looked at, so both paths accept the same
  // values.
  if (found == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_priority.on) {
      g_priority.value = priority_class;
      return true;
    }
  }
  return ::setpriority(PRIO_PROCESS, 0, found->nice) == 0;
}

void plat_priority_class_use_fake(bool on, int initial) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_priority.on = on;
  // Each call replaces the value, also when it turns the fake off; initial is not checked against
  // the table.
  g_priority.value = initial;
}

extern "C" {
// C linkage keeps these names unmangled, so a library loaded at run time can find them; success is
// passed as 1 or 0 instead of a bool.
int plat_sim_priority_class_get(void) { return plat_priority_class_get(); }
int plat_sim_priority_class_set(int priority_class) {
  return plat_priority_class_set(priority_class) ? 1 : 0;
}
}
