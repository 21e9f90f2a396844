// Stand-in for the platform's process-status library, built on dl_iterate_phdr. A module's
// handle is the address of its first loaded segment. Modules without a file (the kernel's
// vDSO) are left out, as the platform lists only modules loaded from files.
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_modules.h"

namespace {

struct Module {
  plat_hmodule_t handle;
  std::string path;
};

std::string program_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

int collect(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::vector<Module>*>(data);
  bool first = out->empty();
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (!first && std::strchr(name, '/') == nullptr) return 0;
  ElfW(Addr) base = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      base += info->dlpi_phdr[i].p_vaddr;
      break;
    }
  }
  out->push_back({reinterpret_cast<plat_hmodule_t>(base),
                  first && name[0] == '\0' ? program_path() : std::string(name)});
  return 0;
}

std::vector<Module> modules() {
  std::vector<Module> list;
  ::dl_iterate_phdr(collect, &list);
#ifdef PSAPI_SCRIPTED
  // The scripted variant shapes its answers from $QS_PSAPI_SCRIPT, so the report's failure
  // paths can be reached: "one" lists the program alone, "many" lists 300 modules,
  // "nofile" adds a module whose file does not exist.
  const char* script = std::getenv("QS_PSAPI_SCRIPT");
  std::string s = script != nullptr ? script : "";
  if (s == "one") list.resize(1);
  if (s == "many") {
    while (list.size() < 300) list.push_back(list.back());
  }
  if (s == "nofile") {
    list.push_back({reinterpret_cast<plat_hmodule_t>(0x1000), "/nonexistent/libGone.so"});
  }
#endif
  return list;
}

[[maybe_unused]] bool scripted(const char* what) {
#ifdef PSAPI_SCRIPTED
  const char* script = std::getenv("QS_PSAPI_SCRIPT");
  return script != nullptr && std::strcmp(script, what) == 0;
#else
  (void)what;
  return false;
#endif
}

}  // namespace

extern "C" {

#ifndef PSAPI_OMIT_ENUM
__attribute__((visibility("default"))) int EnumProcessModules(plat_process_handle_t process,
                                                              plat_hmodule_t* handles,
                                                              std::uint32_t bytes,
                                                              std::uint32_t* needed) {
  if (process != plat_current_process() || needed == nullptr || scripted("enumfail")) return 0;
  std::vector<Module> list = modules();
  std::size_t room = bytes / sizeof(plat_hmodule_t);
  for (std::size_t i = 0; i < list.size() && i < room && handles != nullptr; ++i) {
    handles[i] = list[i].handle;
  }
  *needed = static_cast<std::uint32_t>(list.size() * sizeof(plat_hmodule_t));
  return 1;
}
#endif

#ifndef PSAPI_OMIT_FILENAME
__attribute__((visibility("default"))) std::uint32_t GetModuleFileNameExA(
    plat_process_handle_t process, plat_hmodule_t handle, char* name, std::uint32_t size) {
  if (process != plat_current_process() || name == nullptr || size == 0 || scripted("namefail")) {
    return 0;
  }
  for (const Module& m : modules()) {
    if (m.handle == handle && !m.path.empty()) {
      std::size_t n = m.path.size() < size - 1 ? m.path.size() : size - 1;
      std::memcpy(name, m.path.data(), n);
      name[n] = '\0';
      return static_cast<std::uint32_t>(n);
    }
  }
  return 0;
}
#endif

}  // extern "C"
