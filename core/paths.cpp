// Divisions: directories (resolved once), default calibration name, file search, file copy, log
// writer, byte swap. The copy and the cut log replace their targets through core/file_replace.
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/file_replace.h"
#include "core/hooks.h"
#include "core/os_helpers.h"
#include "core/paths_test_hooks.h"
#include "platform/plat_error.h"

namespace {

// ---- Directories ---------------------------------------------------------------------------

struct CachedDir {
  std::mutex mutex;
  bool resolved = false;
  std::string text;
};

CachedDir g_install;
CachedDir g_config;
CachedDir g_ramps;

const char* answer(const CachedDir& dir) { return dir.text.empty() ? nullptr : dir.text.c_str(); }

// A set variable counts even when empty: an empty value means "no directory" for good.
bool from_environment(const char* variable, std::string* value) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts a path at its last '/', keeping the root "/" itself.
void cut_last_component(std::string* path) {
  std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) {
    path->clear();
  } else {
    path->erase(slash == 0 ? 1 : slash);
  }
}

}  // namespace

const char* u_install_dir() {
  std::lock_guard<std::mutex> lock(g_install.mutex);
  if (!g_install.resolved) {
    g_install.resolved = true;
    if (!from_environment("QS_INSTALL_DIR", &g_install.text)) {
      // The program sits in <install>/bin: its folder's parent is the installation.
      std::string path = u_module_path();
      cut_last_component(&path);
      if (!path.empty() && path != "/") cut_last_component(&path);
      g_install.text = path;
      if (!path.empty()) msg_callback("Install directory: %s\n", path.c_str());
    }
  }
  return answer(g_install);
}

const char* u_config_dir() {
  std::lock_guard<std::mutex> lock(g_config.mutex);
  if (!g_config.resolved) {
    g_config.resolved = true;
    if (!from_environment("QS_CONFIG_DIR", &g_config.text)) {
      const char* install = u_install_dir();
      if (install != nullptr) {
        std::string cfg = join(install, "cfg");
        g_config.text = is_directory(cfg) ? cfg : std::string(install);
      }
    }
  }
  return answer(g_config);
}

const char* u_ramps_dir() {
  std::lock_guard<std::mutex> lock(g_ramps.mutex);
  if (!g_ramps.resolved) {
    g_ramps.resolved = true;
    if (!from_environment("QS_RAMPS_DIR", &g_ramps.text)) {
      const char* config = u_config_dir();
      if (config != nullptr) {
        g_ramps.text = join(config, "ramps");
        // One level only; a folder that cannot be made shows when a ramp file is opened.
        if (!is_directory(g_ramps.text)) (void)::mkdir(g_ramps.text.c_str(), 0777);
      }
    }
  }
  return answer(g_ramps);
}

// ---- Default calibration name --------------------------------------------------------------

const char* u_default_cal_name(int digit) {
  // 15 characters of computer name, '.', the digit and the terminator.
  thread_local char text[18];
  char computer[16] = "";
  if (u_get_computer_name(computer, sizeof computer) != 0) computer[0] = '\0';
  std::snprintf(text, sizeof text, "%s.%c", computer, static_cast<char>('0' + digit));
  return text;
}

// ---- File search ---------------------------------------------------------------------------

namespace {

char* g_found = nullptr;

void release_found() {
  if (g_found != nullptr) u_free_fn(g_found);
  g_found = nullptr;
}

}  // namespace

err_code_t u_find_file(const char* name, const char** result) {
  release_found();
  if (result != nullptr) *result = nullptr;
  std::string native;
  if (result == nullptr || name == nullptr || !u_wide_path_native(name, &native) ||
      native.empty()) {
    return ERR_BAD_PARAM;
  }
  // Names come from files and built-in defaults, where '\' separates too.
  std::replace(native.begin(), native.end(), '\\', '/');
  const bool absolute = native.front() == '/' || native.starts_with("./");

  std::string found;
  if (absolute) {
    if (!u_file_exists_narrow(native.c_str())) return ERR_CANT_READ_FILE;
    found = native;
  } else {
    found = "./" + native;
    if (!u_file_exists_narrow(found.c_str())) {
      const char* config = u_config_dir();
      if (config == nullptr) return ERR_CANT_OPEN_FILE;
      found = join(config, native);
      if (!u_file_exists_narrow(found.c_str())) return ERR_CANT_READ_FILE;
    }
  }

  auto* copy = static_cast<char*>(u_malloc_fn(found.size() + 1));
  if (copy == nullptr) return ERR_NO_MEM;
  std::memcpy(copy, found.c_str(), found.size() + 1);
  g_found = copy;
  *result = g_found;
  return NO_ERROR;
}

// ---- File copy -----------------------------------------------------------------------------

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The copy itself; false with errno set.
bool copy_through_temp(const std::string& from, const std::string& to) {
  FdCloser source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) return false;
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  u_replace_t copy;
  // The copy takes the source's permissions, as a copy made by the shell would.
  if (!u_replace_begin(&copy, to.c_str(), ".qs-copy-", 0666) ||
      !u_replace_set_mode(&copy, st.st_mode & 0777)) {
    errno = copy.error;
    return false;
  }
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(source.fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (!u_replace_write(&copy, block, static_cast<std::size_t>(n))) break;
  }
  if (!u_replace_commit(&copy)) {
    errno = copy.error;
    return false;
  }
  return true;
}

}  // namespace

err_code_t u_copy_file(const char* from, const char* to) {
  std::string source, target;
  bool ok;
  if (!u_wide_path_native(from, &source) || !u_wide_path_native(to, &target) || source.empty() ||
      target.empty()) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    ok = false;
  } else {
    ok = copy_through_temp(source, target);
    if (!ok) plat_set_last_error_from_errno(errno);
  }
  if (ok) return NO_ERROR;
  msg_callback("u_copy_file failed: win_err = %d\n", static_cast<int>(plat_last_error()));
  return ERR_CANT_WRITE_FILE;
}

// ---- Log writer ----------------------------------------------------------------------------

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The bytes of the log from the first line that starts at or after `skip` to the end; false
// when the log cannot be read.
bool read_kept_lines(FILE* log, long long size, long long skip, std::string* kept) {
  // Reading from one byte before `skip` tells whether a line starts exactly there.
  if (fseeko(log, static_cast<off_t>(skip - 1), SEEK_SET) != 0) return false;
  std::string tail(static_cast<std::size_t>(size - skip + 1), '\0');
  std::size_t got = std::fread(tail.data(), 1, tail.size(), log);
  if (got < tail.size() && std::ferror(log)) return false;
  tail.resize(got);
  std::size_t newline = tail.find('\n');
  kept->clear();
  if (newline != std::string::npos) kept->assign(tail, newline + 1);
  return true;
}

}  // namespace

err_code_t u_log_to_file(const char* path, const char* text, long max_size, long keep) {
  std::string log;
  if (!u_wide_path_native(path, &log) || log.empty()) {
    msg_callback("u_log_to_file: error accessing file '%s'\n", log.c_str());
    return ERR_FILE_IO;
  }
  const char* shown = log.c_str();

  // "a+" creates a missing log; a log that exists but cannot be appended to is left alone.
  FilePtr file(std::fopen(shown, "a+e"));
  if (!file) {
    msg_callback("u_log_to_file: error accessing file '%s'\n", shown);
    return ERR_FILE_IO;
  }

  std::string kept;
  bool trim = false;
  if (max_size > 0) {
    long long size = -1;
    if (fseeko(file.get(), 0, SEEK_END) == 0) size = ftello(file.get());
    if (size < 0) {
      msg_callback("u_log_to_file: error accessing file '%s'\n", shown);
      return ERR_FILE_IO;
    }
    if (size >= max_size && keep > 0 && keep < size) {
      if (!read_kept_lines(file.get(), size, size - keep, &kept)) {
        msg_callback("u_log_to_file: error accessing file '%s'\n", shown);
        return ERR_FILE_IO;
      }
      trim = true;
    }
  }

  if (!trim) {
    bool written = text == nullptr || std::fputs(text, file.get()) >= 0;
    written = std::fflush(file.get()) == 0 && written;
    written = std::fclose(file.release()) == 0 && written;
    if (!written) {
      msg_callback("u_log_to_file: error writing file '%s'\n", shown);
      return ERR_FILE_IO;
    }
    return NO_ERROR;
  }

  // The cut log goes through a temporary file beside it, which keeps the log's permissions.
  u_replace_t temp;
  if (!u_replace_begin(&temp, log.c_str(), "_log", 0666)) {
    // mkstemp answers EEXIST when it ran out of names to try.
    if (temp.error == EEXIST || temp.error == EINVAL) {
      msg_callback("u_log_to_file: cannot obtain temp file name\n");
    } else {
      msg_callback("u_log_to_file: cannot create temp file '%s'\n", temp.temp.c_str());
    }
    return ERR_CANT_CREATE_FILE;
  }
  bool written = u_replace_write(&temp, kept.data(), kept.size());
  if (written && text != nullptr) written = u_replace_write(&temp, text, std::strlen(text));
  file.reset();
  // A complete cut log that cannot be put in place stays where the message says it is.
  temp.keep_unplaced = true;
  if (written) u_replace_commit(&temp);
  switch (temp.failed) {
    case U_REPLACE_OK:
      return NO_ERROR;
    case U_REPLACE_PLACE:
      // The log stays as it was, and so does the temporary file named here.
      msg_callback("u_log_to_file: cannot copy temp file '%s' to '%s'\n", temp.temp.c_str(),
                   shown);
      return ERR_CANT_WRITE_FILE;
    case U_REPLACE_OPEN:
    case U_REPLACE_WRITE:
      break;
  }
  u_replace_abandon(&temp);
  msg_callback("u_log_to_file: error writing file '%s'\n", temp.temp.c_str());
  return ERR_FILE_IO;
}

// ---- Byte swap -----------------------------------------------------------------------------

void u_swap_bytes(void* value, int size) {
  if (size != 2 && size != 4 && size != 8) {
    // Callers pass the size of a type: anything else is a fault in the program itself.
    msg_callback("u_swap_bytes: n=%d\n", size);
    std::abort();
  }
  auto* bytes = static_cast<unsigned char*>(value);
  std::reverse(bytes, bytes + size);
}

// ---- Test control --------------------------------------------------------------------------

void u_paths_reset_for_test() {
  for (CachedDir* dir : {&g_ramps, &g_config, &g_install}) {
    std::lock_guard<std::mutex> lock(dir->mutex);
    dir->resolved = false;
    dir->text.clear();
  }
  release_found();
}
