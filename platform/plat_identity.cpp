#include "platform/plat_identity.h"

#include <filesystem>
#include <system_error>

std::string plat_program_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}
