// Paths, directories and files: the installation, configuration and ramps directories (each
// resolved once per process), the default calibration file name, the file search, a file copy
// that never leaves a half-written target, a size-limited log writer and the byte-order swap.
#pragma once

#include "core/errors.h"

// ---- Directories ---------------------------------------------------------------------------
// Each is resolved on its first call, successfully or not, and then never changes, even when the
// environment does. An empty directory is answered as a null pointer.

// $QS_INSTALL_DIR, else the parent of the program's folder (the root "/" is never cut).
const char* u_install_dir();
// $QS_CONFIG_DIR, else the installation directory's "cfg" folder when it exists, else the
// installation directory itself; null without an installation directory.
const char* u_config_dir();
// $QS_RAMPS_DIR, else the configuration directory's "ramps" folder, created when missing; null
// without a configuration directory.
const char* u_ramps_dir();

// The default calibration file name of system `digit` (0 to 3): the computer name, '.', the
// digit. The text lives in one buffer per thread that the next call rewrites.
const char* u_default_cal_name(int digit);

// ---- Files ---------------------------------------------------------------------------------
// Every path may be a u_wide_path.

// Finds a file: an absolute name ("/x", "\x", "./x", ".\x") as it is; any other name in the
// current directory, then in the configuration directory. On success *result is the name found,
// a heap text that the next search releases (callers copy it to keep it). ERR_CANT_OPEN_FILE
// when the configuration directory is needed and there is none, ERR_CANT_READ_FILE when nothing
// is found, ERR_NO_MEM, ERR_BAD_PARAM for a null result or a null or empty name.
err_code_t u_find_file(const char* name, const char** result);

// Copies a file over another, which takes the source's permissions. The target is replaced as
// core/file_replace.h says (a link is followed, a write-protected target refused, a device
// written into), so a failed copy leaves it as it was. ERR_CANT_WRITE_FILE on failure.
err_code_t u_copy_file(const char* from, const char* to);

// Appends text (as it is; may be null) to a log, first cutting the log to the whole lines that
// start in its last `keep` bytes when it has reached `max_size` bytes (0 or below: no limit).
// A cut log is replaced as core/file_replace.h says; when that fails the log stays as it was.
err_code_t u_log_to_file(const char* path, const char* text, long max_size, long keep);

// Reverses the byte order of a 2-, 4- or 8-byte value in place; any other size ends the process.
void u_swap_bytes(void* value, int size);
