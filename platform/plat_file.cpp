/*
 * Reads a file in blocks of 64 KiB until a read answers 0 or fails, starting a call again when a
 * signal interrupts it.
 */
#include "platform/plat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

plat_read_result_t plat_read_file(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PLAT_READ_CANT_OPEN;
  // A regular file's size is known: one allocation. Others (pipes) grow as they come.
  struct stat st {};
  // The size only saves reallocations; the loop still reads to the real end if the file changes
  // meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes->reserve(static_cast<std::size_t>(st.st_size));
  }
  plat_read_result_t result = PLAT_READ_OK;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = PLAT_READ_FAILED;
    if (n <= 0) break;
    bytes->append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}
