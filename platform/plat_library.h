// Loader of the libraries the system loads at run time (vendor libraries and platform
// stand-ins). A Windows name "Name.dll" is loaded as libName.so by absolute path from
// $QS_LIB_DIR, else from <install dir>/lib; never through the dynamic loader's search path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using plat_library_t = void*;

// The absolute file that plat_library_load opens for a Windows library name: the folder part
// of the name is ignored, a ".dll" suffix (any case) becomes ".so" and "lib" goes in front.
// Empty when neither $QS_LIB_DIR nor an install directory is known.
std::string plat_library_file(const char* dll_name);

// Loads a library; null on failure, with the last error set (ERROR_MOD_NOT_FOUND) and the
// loader's reason in plat_library_error().
plat_library_t plat_library_load(const char* dll_name);
// Loads a library given by its own absolute path (RTLD_NOLOAD first, so a library already in
// the process is shared and nothing new runs). Null on failure.
plat_library_t plat_library_load_path(const std::string& path);
// An entry point by name, or null (ERROR_PROC_NOT_FOUND as last error).
void* plat_library_symbol(plat_library_t library, const char* name);
// Releases a library; a null library is ignored.
void plat_library_free(plat_library_t library);
// The calling thread's text of the last failed load.
std::string plat_library_error();

// One entry point of a binding: its name and the function-pointer variable it fills.
struct plat_library_entry_t {
  const char* name;
  void* slot;  // address of a function pointer
};
#define PLAT_LIBRARY_ENTRY(name, var) \
  plat_library_entry_t { name, &(var) }

// Resolves every entry point of a binding. All or nothing: when any name is missing, every
// slot is cleared, every missing name is listed in `missing` (in list order) and the answer
// is false.
bool plat_library_bind(plat_library_t library, const plat_library_entry_t* entries,
                       std::size_t count, std::vector<std::string>* missing);
// Clears every slot of a binding.
void plat_library_unbind(const plat_library_entry_t* entries, std::size_t count);

// Test control: replaces the install directory used when $QS_LIB_DIR is not set (null: the
// directory derived from the program path).
void plat_library_set_install_dir(const char* dir);
