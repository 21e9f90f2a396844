// Threads of the library: a std::thread behind a handle that can be joined with a time-out on
// the platform clock, and that counts for virtual time (see plat_event.h).
#pragma once

#include <cstdint>
#include <functional>

struct plat_thread;
using plat_thread_t = plat_thread*;

// Starts body on a new thread; null (with the last error set) when no thread can be made.
plat_thread_t plat_thread_start(std::function<void()> body);
// The same for a body whose result is the thread's exit code (a plain body's is 0).
plat_thread_t plat_thread_start_code(std::function<int()> body);

// Waits up to timeout_ns (PLAT_WAIT_FOREVER: no limit) for the thread to end: true when it
// has ended and is joined, false on time-out (the thread keeps running).
bool plat_thread_join(plat_thread_t thread, std::int64_t timeout_ns);

// True while the thread's body has not returned.
bool plat_thread_running(plat_thread_t thread);

// The exit code of a thread whose body has returned: true with *code set; false (and *code
// untouched) while it runs or for a null handle.
bool plat_thread_exit_code(plat_thread_t thread, int* code);

// Test-only: the next start fails as when no thread can be made (null, last error
// PLAT_ERROR_NOT_ENOUGH_MEMORY); later starts work again.
void plat_thread_fail_next_start_for_test();

// Forgets the handle; a thread still running is detached and ends on its own.
void plat_thread_close(plat_thread_t thread);
