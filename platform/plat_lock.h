// Cross-process locks by name: an exclusive flock on a lock file of the user's runtime
// directory. The kernel drops the lock when the holding process ends, however it ends; the
// file itself is never removed, so every process always locks the same file.
#pragma once

#include <cstdint>
#include <string>

struct plat_lock;
using plat_lock_t = plat_lock*;

// The lock file of a name: "$XDG_RUNTIME_DIR/<name>.lock", else "/tmp/<name>-<uid>.lock".
// Empty for a name that is empty or holds a '/'.
std::string plat_lock_path(const char* name);

// Opens (creating when missing, mode 0600) the lock file of a name without taking the lock.
// A file that is a symbolic link, not a regular file or not owned by this user is refused.
// Null on failure, with the last error set.
plat_lock_t plat_lock_open(const char* name);

// Takes the lock, waiting up to timeout_ns on the platform clock (PLAT_WAIT_FOREVER: no
// limit). True when it is held; false on time-out (PLAT_WAIT_TIMEOUT as last error) or
// failure. Taking a lock the handle already holds succeeds at once.
bool plat_lock_acquire(plat_lock_t lock, std::int64_t timeout_ns);
// Gives the lock up; a handle that does not hold it is left as it is.
void plat_lock_release(plat_lock_t lock);
// True while the handle holds the lock.
bool plat_lock_held(plat_lock_t lock);
// Releases the lock when held and closes the handle; a null handle is ignored.
void plat_lock_close(plat_lock_t lock);
