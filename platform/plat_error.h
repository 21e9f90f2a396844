// Windows-style system error numbers on POSIX: errno mapped to the numbers the library's
// callers know, a per-thread "last error", and the system message text of a number.
#pragma once

#include <cstdint>
#include <string>

// The Windows numbers the library meets.
enum : std::uint32_t {
  PLAT_ERROR_SUCCESS = 0,
  PLAT_ERROR_INVALID_FUNCTION = 1,
  PLAT_ERROR_FILE_NOT_FOUND = 2,
  PLAT_ERROR_PATH_NOT_FOUND = 3,
  PLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
  PLAT_ERROR_ACCESS_DENIED = 5,
  PLAT_ERROR_INVALID_HANDLE = 6,
  PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
  PLAT_ERROR_INVALID_DATA = 13,
  PLAT_ERROR_OUTOFMEMORY = 14,
  PLAT_ERROR_INVALID_DRIVE = 15,
  PLAT_ERROR_NOT_READY = 21,
  PLAT_ERROR_WRITE_FAULT = 29,
  PLAT_ERROR_READ_FAULT = 30,
  PLAT_ERROR_GEN_FAILURE = 31,
  PLAT_ERROR_SHARING_VIOLATION = 32,
  PLAT_ERROR_LOCK_VIOLATION = 33,
  PLAT_ERROR_HANDLE_EOF = 38,
  PLAT_ERROR_NOT_SUPPORTED = 50,
  PLAT_ERROR_FILE_EXISTS = 80,
  PLAT_ERROR_INVALID_PARAMETER = 87,
  PLAT_ERROR_BROKEN_PIPE = 109,
  PLAT_ERROR_DISK_FULL = 112,
  PLAT_ERROR_INSUFFICIENT_BUFFER = 122,
  PLAT_ERROR_INVALID_NAME = 123,
  PLAT_ERROR_MOD_NOT_FOUND = 126,
  PLAT_ERROR_PROC_NOT_FOUND = 127,
  PLAT_ERROR_DIR_NOT_EMPTY = 145,
  PLAT_ERROR_BUSY = 170,
  PLAT_ERROR_ALREADY_EXISTS = 183,
  PLAT_ERROR_FILENAME_EXCED_RANGE = 206,
  PLAT_ERROR_NO_MORE_ITEMS = 259,
  PLAT_ERROR_OPERATION_ABORTED = 995,
  PLAT_ERROR_IO_INCOMPLETE = 996,
  PLAT_ERROR_IO_PENDING = 997,
  PLAT_ERROR_NOACCESS = 998,
  PLAT_ERROR_POSSIBLE_DEADLOCK = 1131,
  PLAT_ERROR_TIMEOUT = 1460,
  PLAT_WAIT_TIMEOUT = 258,
};

// The Windows number for an errno value (ERROR_GEN_FAILURE for one without a counterpart).
std::uint32_t plat_error_from_errno(int err);

// The calling thread's last error, as the platform functions leave it.
std::uint32_t plat_last_error();
void plat_set_last_error(std::uint32_t code);
// Sets the last error from errno and returns it.
std::uint32_t plat_set_last_error_from_errno(int err);

// The system message text of a number, with the system's own CR LF line end, or false when
// the platform has no text for it.
bool plat_error_text(std::uint32_t code, std::string* text);
