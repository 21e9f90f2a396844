// The list of modules loaded in the process, as the platform's process-status library
// ("PSAPI.DLL", loaded at run time through plat_library_load) reports it. Its two entry
// points, by these names and types:
//   "EnumProcessModules": fills up to bytes / sizeof(plat_hmodule_t) module handles, the
//     program itself first, and stores in *needed the bytes the whole list takes; non-zero
//     on success.
//   "GetModuleFileNameExA": the full path of one module into name (at most size - 1
//     characters and a terminator); its length, or 0 on failure.
// Only the calling process can be asked (plat_current_process()).
#pragma once

#include <cstdint>

using plat_hmodule_t = void*;
using plat_process_handle_t = void*;

using plat_enum_process_modules_fn = int (*)(plat_process_handle_t process, plat_hmodule_t* modules,
                                             std::uint32_t bytes, std::uint32_t* needed);
using plat_get_module_file_name_ex_fn = std::uint32_t (*)(plat_process_handle_t process,
                                                          plat_hmodule_t module, char* name,
                                                          std::uint32_t size);

// The pseudo-handle of the calling process.
inline plat_process_handle_t plat_current_process() {
  return reinterpret_cast<plat_process_handle_t>(static_cast<std::intptr_t>(-1));
}
