/*
 * Turns a Windows library name into one absolute .so path, opens it with dlopen and fills function
 * pointers from it. plat_library_load goes through plat_library_file and open_file, while
 * plat_library_load_path joins at open_file with a path of its own. Failed loads leave their text
 * in a per-thread string and a code in the last error; symbol failures set only the code. Slots
 * filled by a bind are valid only while the library stays loaded, so unbind them before the free.
 */
#include "platform/plat_library.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/plat_error.h"
#include "platform/plat_identity.h"

namespace {

// A successful load does not clear this, so it means something only right after a failed one.
thread_local std::string t_error;

// Guards the override below, which is shared by all threads.
std::mutex g_mutex;
std::optional<std::string> g_install_dir_override;

// The install directory as the library derives it: $QS_INSTALL_DIR, else the program's folder
// cut once more when it is longer than the root (bin/ sits below the install directory).
std::string install_dir() {
  {
    // The string is copied out while the lock is held, so a concurrent change of the override
    // cannot disturb the caller.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_install_dir_override) return *g_install_dir_override;
  }
  const char* env = std::getenv("QS_INSTALL_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  std::string dir = plat_program_path();
  std::size_t cut = dir.rfind('/');
  if (cut == std::string::npos) return std::string();
  dir.resize(cut);
  if (dir.size() > 1) {
    // "/opt/qs/bin/host" was cut to "/opt/qs/bin" and now becomes "/opt/qs"; for "/bin/host" the
    // slash is at 0, so one character is kept and the result is "/".
    cut = dir.rfind('/');
    if (cut != std::string::npos) dir.resize(cut == 0 ? 1 : cut);
  }
  return dir;
}

void* open_file(const std::string& path) {
  // RTLD_NOLOAD first: a library the process already has is shared as it is.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // A null from the first try only means the library is not loaded yet, so it is no error;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  if (handle == nullptr) handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its state when read, so it is called once and the pointer kept.
    const char* why = ::dlerror();
    t_error = why != nullptr ? why : path + ": cannot be loaded";
    plat_set_last_error(PLAT_ERROR_MOD_NOT_FOUND);
  }
  return handle;
}

}  // namespace

std::string plat_library_file(const char* dll_name) {
  if (dll_name == nullptr || dll_name[0] == '\0') return std::string();
  std::string base = dll_name;
  // Both separators count, since Windows names may carry backslashes that mean nothing to Linux
  // paths.
  std::size_t sep = base.find_last_of("/\\");
  if (sep != std::string::npos) base.erase(0, sep + 1);
  // The size must exceed 4 so that something is left: "QvAcq.dll" has 9 characters and keeps 5,
  // while a bare ".dll" is not cut.
  if (base.size() > 4 && ::strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0) {
    base.resize(base.size() - 4);
  }
  // Tested after the cuts, so a name ending in a separator, which leaves nothing, is refused too.
  if (base.empty() || base == "." || base == "..") return std::string();
  std::string dir;
  const char* env = std::getenv("QS_LIB_DIR");
  if (env != nullptr && env[0] != '\0') {
    dir = env;
  } else {
    dir = install_dir();
    if (dir.empty()) return std::string();
    if (dir.back() != '/') dir.push_back('/');
    dir += "lib";
  }
  if (dir.front() != '/') return std::string();  // only absolute paths reach dlopen
  if (dir.back() != '/') dir.push_back('/');
  return dir + "lib" + base + ".so";
}

plat_library_t plat_library_load(const char* dll_name) {
  std::string file = plat_library_file(dll_name);
  if (file.empty()) {
    t_error =
        std::string(dll_name != nullptr ? dll_name : "(null)") + ": no library folder is known";
    plat_set_last_error(PLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return open_file(file);
}

plat_library_t plat_library_load_path(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    t_error = path + ": not an absolute path";
    plat_set_last_error(PLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return open_file(path);
}

void* plat_library_symbol(plat_library_t library, const char* name) {
  if (library == nullptr || name == nullptr) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = ::dlsym(library, name);
  if (sym == nullptr) plat_set_last_error(PLAT_ERROR_PROC_NOT_FOUND);
  return sym;
}

void plat_library_free(plat_library_t library) {
  if (library != nullptr) ::dlclose(library);
}

std::string plat_library_error() { return t_error; }

bool plat_library_bind(plat_library_t library, const plat_library_entry_t* entries,
                       std::size_t count, std::vector<std::string>* missing) {
  // Cleared before anything else, so after a success the list is empty whatever the caller passed
  // in.
  if (missing != nullptr) missing->clear();
  bool all = library != nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    // With a null library each name counts as missing; the loop runs on after a miss so that the
    // list is complete.
    void* sym = library != nullptr ? ::dlsym(library, entries[i].name) : nullptr;
    if (sym == nullptr) {
      all = false;
      if (missing != nullptr) missing->push_back(entries[i].name);
    }
    // Function and object pointers have one size and form on this platform.
    static_assert(sizeof(void*) == sizeof(void (*)()));
    // The slot is a function pointer of a type unknown here, so its bytes are copied instead of
    // being written through a cast pointer.
    std::memcpy(entries[i].slot, &sym, sizeof sym);
  }
  if (!all) {
    // Takes back the slots already filled, so a caller never sees half a binding.
    plat_library_unbind(entries, count);
    plat_set_last_error(PLAT_ERROR_PROC_NOT_FOUND);
  }
  return all;
}

void plat_library_unbind(const plat_library_entry_t* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    void* none = nullptr;
    std::memcpy(entries[i].slot, &none, sizeof none);
  }
}

void plat_library_set_install_dir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dir != nullptr) {
    g_install_dir_override = dir;
  } else {
    g_install_dir_override.reset();
  }
}
