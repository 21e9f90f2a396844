// A simulated registry: keys and values read from the text file named by $QS_REGISTRY_FILE,
// one value a line as "root\key\value = type:data" ("#" starts a comment line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The predefined roots a key path starts with.
enum plat_reg_root_t {
  PLAT_HKEY_CLASSES_ROOT,
  PLAT_HKEY_CURRENT_USER,
  PLAT_HKEY_LOCAL_MACHINE,
  PLAT_HKEY_USERS,
};

// Value types with their Windows numbers; the file names them "REG_SZ", "REG_DWORD" and so on.
enum plat_reg_type_t : std::uint32_t {
  PLAT_REG_SZ = 1,
  PLAT_REG_EXPAND_SZ = 2,
  PLAT_REG_BINARY = 3,
  PLAT_REG_DWORD = 4,
  PLAT_REG_MULTI_SZ = 7,
  PLAT_REG_QWORD = 11,
};

struct plat_reg_value_t {
  std::string name;
  plat_reg_type_t type;
  std::string data;  // the text after "type:", as written
};

// An open key: a snapshot of its values taken when it was opened.
struct plat_reg_key_t {
  std::vector<plat_reg_value_t> values;
};

// Opens root\subkey for reading. A key exists when some value lies in it or below it. Answers
// 0 or a Windows error number (ERROR_FILE_NOT_FOUND when the file, the key or the variable is
// missing). Key and value names compare without regard to ASCII case, as on Windows.
std::uint32_t plat_reg_open_key(plat_reg_root_t root, const std::string& subkey,
                                plat_reg_key_t* key);
// Finds a value of an open key ("" is the key's default value): 0 or ERROR_FILE_NOT_FOUND.
std::uint32_t plat_reg_query_value(const plat_reg_key_t& key, const std::string& name,
                                   plat_reg_value_t* value);
