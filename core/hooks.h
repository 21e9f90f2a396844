// Allocator and host hooks: the replaceable functions through which every module allocates and
// through which long waits ask the host whether to give up and hand the processor back.
#pragma once

#include <cstddef>

#include "core/errors.h"

// The four allocator hooks. They start as the runtime library's functions before any other
// static initialiser can run; a host replaces all four together before its first call.
using u_malloc_fn_t = void* (*)(std::size_t size);
using u_realloc_fn_t = void* (*)(void* block, std::size_t size);
using u_calloc_fn_t = void* (*)(std::size_t count, std::size_t size);
using u_free_fn_t = void (*)(void* block);

extern constinit u_malloc_fn_t u_malloc_fn;
extern constinit u_realloc_fn_t u_realloc_fn;
extern constinit u_calloc_fn_t u_calloc_fn;
extern constinit u_free_fn_t u_free_fn;

struct u_host_hooks_t {
  int (*abort_check)(void* context);  // non-zero asks the running wait to give up
  int (*idle)();                      // for hosts; the library never calls it
  void (*yield)();                    // called after each sleep inside a wait
};

int u_default_abort_check(void* context);
int u_default_idle();
void u_default_yield();

extern constinit u_host_hooks_t u_host_hooks;
