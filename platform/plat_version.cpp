#include "platform/plat_version.h"

#include <cstring>

#include "platform/plat_library.h"

bool plat_version_record(const std::string& path, plat_version_record_t* record) {
  plat_library_t lib = plat_library_load_path(path);
  if (lib == nullptr) return false;
  const void* sym = plat_library_symbol(lib, PLAT_VERSION_SYMBOL);
  bool ok = false;
  if (sym != nullptr) {
    std::memcpy(record, sym, sizeof *record);
    record->internal_name[sizeof record->internal_name - 1] = '\0';
    ok = record->signature == PLAT_VERSION_SIGNATURE;
  }
  plat_library_free(lib);
  return ok;
}

bool plat_dll_get_version(const std::string& path, plat_dll_version_info_t* info) {
  plat_library_t lib = plat_library_load_path(path);
  if (lib == nullptr) return false;
  plat_dll_get_version_fn fn = nullptr;
  plat_library_entry_t entry = PLAT_LIBRARY_ENTRY("DllGetVersion", fn);
  bool ok = false;
  if (plat_library_bind(lib, &entry, 1, nullptr)) {
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    ok = fn(info) == 0;
  }
  plat_library_free(lib);
  return ok;
}
