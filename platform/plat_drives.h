// Drives on POSIX: a small table of drive roots ("/" unless a test sets others) and the
// volume test behind them (statvfs), with errno turned into Windows error numbers.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string> plat_drive_roots();

// Asks the volume at a root for its information: 0 when it answers, else a Windows error
// number. A drive-letter root ("c:\") names no volume here: ERROR_INVALID_DRIVE.
std::uint32_t plat_volume_status(const std::string& root);

// Test control: replaces the drive table (null: the default table) and the statvfs call
// (null: the system's).
void plat_drives_set_table(const std::vector<std::string>* roots);
using plat_statvfs_fn = int (*)(const char* path, struct statvfs* info);
void plat_drives_set_statvfs(plat_statvfs_fn fn);
