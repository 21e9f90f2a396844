/*
 * Reports the drive roots and whether the volume at a root answers, using a table and a statvfs
 * function that can both be replaced; one mutex guards the two.
 */
#include "platform/plat_drives.h"

#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/plat_error.h"

namespace {

std::mutex g_mutex;
// No value means the default "/"; a table that is set but empty means no drives at all.
std::optional<std::vector<std::string>> g_table;
plat_statvfs_fn g_statvfs = nullptr;

}  // namespace

std::vector<std::string> plat_drive_roots() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table ? *g_table : std::vector<std::string>{"/"};
}

std::uint32_t plat_volume_status(const std::string& root) {
  // Only the first two characters count, so "c:" and "c:\dir" are refused too.
  if (root.size() >= 2 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':') {
    return PLAT_ERROR_INVALID_DRIVE;
  }
  plat_statvfs_fn fn;
  {
    // The lock covers just the pointer copy, so a slow volume does not block other callers.
    std::lock_guard<std::mutex> lock(g_mutex);
    fn = g_statvfs != nullptr ? g_statvfs : &::statvfs;
  }
  struct statvfs info {};
  int rc;
  do {
    rc = fn(root.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? PLAT_ERROR_SUCCESS : plat_error_from_errno(errno);
}

void plat_drives_set_table(const std::vector<std::string>* roots) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (roots != nullptr) {
    g_table = *roots;
  } else {
    g_table.reset();
  }
}

void plat_drives_set_statvfs(plat_statvfs_fn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statvfs = fn;
}
