/*
 * Translates errno values to Windows error numbers, keeps a last error for each thread and looks
 * up message texts. Two constant tables drive it: one leads from errno to a number, the other from
 * a number to its text. A failing call typically passes its errno through the first table into the
 * thread's last error, and a caller later reads that number and asks for its text.
 */
#include "platform/plat_error.h"

#include <cerrno>
#include <utility>

namespace {

// One copy per thread, so a failure in one thread cannot overwrite what another is about to read.
// It starts as success in each new thread.
thread_local std::uint32_t t_last_error = PLAT_ERROR_SUCCESS;

struct ErrnoMap {
  int err;
  std::uint32_t code;
};

// Searched from the top, first match wins. Several errno values share a number, as EACCES, EPERM,
// EROFS and EISDIR all give 5, so the mapping cannot be reversed. The row for 0 matters: without
// it, success would fall through to the general failure. On Linux EAGAIN has the same value as
// EWOULDBLOCK, so that row serves both.
constexpr ErrnoMap kErrnoMap[] = {
    {0, PLAT_ERROR_SUCCESS},
    {ENOENT, PLAT_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, PLAT_ERROR_PATH_NOT_FOUND},
    {EMFILE, PLAT_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, PLAT_ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, PLAT_ERROR_ACCESS_DENIED},
    {EPERM, PLAT_ERROR_ACCESS_DENIED},
    {EROFS, PLAT_ERROR_ACCESS_DENIED},
    {EISDIR, PLAT_ERROR_ACCESS_DENIED},
    {EBADF, PLAT_ERROR_INVALID_HANDLE},
    {ENOMEM, PLAT_ERROR_NOT_ENOUGH_MEMORY},
    {ENXIO, PLAT_ERROR_NOT_READY},
    {ENODEV, PLAT_ERROR_NOT_READY},
    {EIO, PLAT_ERROR_GEN_FAILURE},
    {EWOULDBLOCK, PLAT_ERROR_LOCK_VIOLATION},
    {ENOSYS, PLAT_ERROR_NOT_SUPPORTED},
    {ENOTSUP, PLAT_ERROR_NOT_SUPPORTED},
    {ENOTTY, PLAT_ERROR_INVALID_FUNCTION},
    {EEXIST, PLAT_ERROR_FILE_EXISTS},
    {EINVAL, PLAT_ERROR_INVALID_PARAMETER},
    {EPIPE, PLAT_ERROR_BROKEN_PIPE},
    {ENOSPC, PLAT_ERROR_DISK_FULL},
    {EFBIG, PLAT_ERROR_DISK_FULL},
    {ERANGE, PLAT_ERROR_INSUFFICIENT_BUFFER},
    {ENAMETOOLONG, PLAT_ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, PLAT_ERROR_DIR_NOT_EMPTY},
    {EBUSY, PLAT_ERROR_BUSY},
    {ECANCELED, PLAT_ERROR_OPERATION_ABORTED},
    {EFAULT, PLAT_ERROR_NOACCESS},
    {ETIMEDOUT, PLAT_ERROR_TIMEOUT},
};

// Holds a row for every number in the header's enum; a number added there needs one here too, or
// plat_error_text returns false for it. The order of rows has no effect on the result while each
// number appears once.
constexpr std::pair<std::uint32_t, const char*> kTexts[] = {
    {PLAT_ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {PLAT_ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {PLAT_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {PLAT_ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {PLAT_ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {PLAT_ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {PLAT_ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {PLAT_ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {PLAT_ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {PLAT_ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
    {PLAT_ERROR_INVALID_DRIVE, "The system cannot find the drive specified.\r\n"},
    {PLAT_ERROR_NOT_READY, "The device is not ready.\r\n"},
    {PLAT_ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {PLAT_ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
    {PLAT_ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {PLAT_ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
    {PLAT_ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {PLAT_ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {PLAT_ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {PLAT_ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {PLAT_ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {PLAT_ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {PLAT_ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {PLAT_ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {PLAT_ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {PLAT_ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {PLAT_ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {PLAT_ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {PLAT_ERROR_BUSY, "The requested resource is in use.\r\n"},
    {PLAT_ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {PLAT_ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {PLAT_WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
    {PLAT_ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {PLAT_ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {PLAT_ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state.\r\n"},
    {PLAT_ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {PLAT_ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {PLAT_ERROR_POSSIBLE_DEADLOCK, "A potential deadlock condition has been detected.\r\n"},
    {PLAT_ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
};

}  // namespace

// ENOTDIR gives 3, for example, while EXDEV, which has no row, gives 31. The result is thus never
// 0 for a nonzero errno.
std::uint32_t plat_error_from_errno(int err) {
  for (const auto& m : kErrnoMap) {
    if (m.err == err) return m.code;
  }
  return PLAT_ERROR_GEN_FAILURE;
}

// Reading does not clear the value; it stays until the same thread sets another.
std::uint32_t plat_last_error() { return t_last_error; }

void plat_set_last_error(std::uint32_t code) { t_last_error = code; }

// Works on the value passed in and does not read errno itself, so the caller must capture errno
// before another call can change it. Passing 0 resets the last error to success.
std::uint32_t plat_set_last_error_from_errno(int err) {
  t_last_error = plat_error_from_errno(err);
  return t_last_error;
}

// The string is written only when a row matches; on false it keeps its former content. A known
// number needs a non-null pointer.
bool plat_error_text(std::uint32_t code, std::string* text) {
  for (const auto& [c, t] : kTexts) {
    if (c == code) {
      *text = t;
      return true;
    }
  }
  return false;
}
