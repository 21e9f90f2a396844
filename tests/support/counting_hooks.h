// Allocator hooks that count, for tests that check every allocation goes through the hooks
// and every block is freed exactly once.
#pragma once

#include <cstddef>

#include "core/hooks.h"

// While one lives, the four allocator hooks count calls and live blocks; the previous hooks
// come back when it ends.
class CountingHooks {
 public:
  CountingHooks();
  ~CountingHooks();
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  std::size_t allocations() const;  // successful malloc, calloc and realloc(nullptr, n)
  std::size_t frees() const;        // free of a non-null block
  std::size_t live() const;         // blocks allocated and not yet freed
  bool freed_unknown_block() const; // a free of a block these hooks never handed out

 private:
  u_malloc_fn_t malloc_;
  u_realloc_fn_t realloc_;
  u_calloc_fn_t calloc_;
  u_free_fn_t free_;
};
