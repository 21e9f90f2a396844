// Version records of libraries. A library of this system (and each simulated vendor library)
// exports a plat_version_record_t under the name "qs_version_record", standing in for a
// Windows version resource; a library may instead export "DllGetVersion".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::uint32_t PLAT_VERSION_SIGNATURE = 0xFEEF04BDu;
inline constexpr const char* PLAT_VERSION_SYMBOL = "qs_version_record";

// No pointers inside, so the record reads the same wherever the library was mapped.
struct plat_version_record_t {
  std::uint32_t signature;        // PLAT_VERSION_SIGNATURE
  std::uint32_t file_version_ms;  // major << 16 | minor
  std::uint32_t file_version_ls;  // build << 16 | revision
  char internal_name[64];         // "InternalName" of the string table; empty when none
};

// The 32-byte block DllGetVersion fills: the four numbers of the older form, then flags and a
// 64-bit version of four 16-bit parts, most significant first.
struct plat_dll_version_info_t {
  std::uint32_t size;  // set by the caller to sizeof(plat_dll_version_info_t)
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
  std::uint32_t platform_id;
  std::uint32_t flags;
  std::uint64_t version;
};
static_assert(sizeof(plat_dll_version_info_t) == 32);

// The exported function: 0 (success) when it filled the block.
using plat_dll_get_version_fn = std::int32_t (*)(plat_dll_version_info_t* info);

// Copies the version record of the library file at `path` (absolute) without running any of
// the file's code. A library already in the process is looked at where it is mapped; any
// other file is read as an ELF shared object of this machine (64-bit, this byte order): the
// record is the exported symbol's bytes in the file, and a record that a relocation would
// change is refused. False when the file is not such a library or has no valid record.
bool plat_version_record(const std::string& path, plat_version_record_t* record);
// The same for the bytes of a library file held in memory (they are never run).
bool plat_version_record_in_image(const void* image, std::size_t size,
                                  plat_version_record_t* record);
// Calls the library's DllGetVersion; false when it has none or the call fails. This runs the
// library: one not yet in the process is loaded for the call (only when its file exports
// the function) and released after it.
bool plat_dll_get_version(const std::string& path, plat_dll_version_info_t* info);
