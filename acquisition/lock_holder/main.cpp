// qs_lock_holder NAME: takes the cross-process lock NAME, says "held" on standard output and
// keeps the lock until its standard input ends or it is killed. The acquisition tests run it
// as the other process that has the acquisition system.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/plat_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qs_lock_holder NAME\n");
    return 1;
  }
  plat_lock_t lock = plat_lock_open(argv[1]);
  if (lock == nullptr || !plat_lock_acquire(lock, 0)) {
    std::printf("busy\n");
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
  plat_lock_close(lock);
  return 0;
}
