// Calibration file writer: writes one system record back as a system calibration file that the
// reader reads into the same record, leaving out statements that hold their defaults, and puts
// the file in place only when every statement was written.
#pragma once

#include <cstddef>

#include "core/errors.h"

// Longest path the writer takes, given or built from the configuration directory.
inline constexpr std::size_t SB_WRITE_PATH_MAX = 271;

// Writes sysInfo[sysIndex] to `path` (null or empty: the default calibration file name in the
// configuration directory). The text goes to a temporary file beside the target, which is
// renamed over the target only when nothing failed; otherwise the target is left as it was and
// the temporary file is removed. Links, write-protected targets, devices and permissions are
// treated as core/file_replace.h says. Returns 0 or the last error reported.
err_code_t sb_writeCal(int sysIndex, const char* path);
