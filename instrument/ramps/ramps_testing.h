// Test helpers of the ramp modules: allocator hooks that refuse after a given number of
// successful allocations, so that every allocation's failure path can be reached.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "core/hooks.h"

class RefusingHooks {
 public:
  // Allocations (malloc, calloc and realloc) succeed `allowed` times, then fail.
  explicit RefusingHooks(int allowed)
      : malloc_(u_malloc_fn), realloc_(u_realloc_fn), calloc_(u_calloc_fn) {
    left_ = allowed;
    u_malloc_fn = [](std::size_t n) { return left_-- > 0 ? std::malloc(n) : nullptr; };
    u_realloc_fn = [](void* p, std::size_t n) {
      return left_-- > 0 ? std::realloc(p, n) : nullptr;
    };
    u_calloc_fn = [](std::size_t count, std::size_t n) {
      return left_-- > 0 ? std::calloc(count, n) : nullptr;
    };
  }
  ~RefusingHooks() {
    u_malloc_fn = malloc_;
    u_realloc_fn = realloc_;
    u_calloc_fn = calloc_;
  }
  RefusingHooks(const RefusingHooks&) = delete;
  RefusingHooks& operator=(const RefusingHooks&) = delete;

 private:
  static inline int left_ = 0;
  u_malloc_fn_t malloc_;
  u_realloc_fn_t realloc_;
  u_calloc_fn_t calloc_;
};
