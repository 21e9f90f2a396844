#include "core/hooks.h"

#include <cstdlib>

namespace {
void* std_malloc(std::size_t size) { return std::malloc(size); }
void* std_realloc(void* block, std::size_t size) { return std::realloc(block, size); }
void* std_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void std_free(void* block) { std::free(block); }
}  // namespace

constinit u_malloc_fn_t u_malloc_fn = std_malloc;
constinit u_realloc_fn_t u_realloc_fn = std_realloc;
constinit u_calloc_fn_t u_calloc_fn = std_calloc;
constinit u_free_fn_t u_free_fn = std_free;

int u_default_abort_check(void*) { return 0; }
int u_default_idle() { return 0; }
void u_default_yield() {}

constinit u_host_hooks_t u_host_hooks = {u_default_abort_check, u_default_idle, u_default_yield};
