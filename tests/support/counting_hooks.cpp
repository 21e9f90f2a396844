/*
 * The four hooks pass requests on to the C runtime and keep a set of live block addresses and two
 * totals, all guarded by one mutex. The constructor makes the set before it installs the hooks,
 * and the destructor puts the previous hooks back before deleting it, because the hooks use the
 * set without a null check. The accessors read the same shared state under the same lock.
 */
#include "tests/support/counting_hooks.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex g_mutex;
std::unordered_set<void*>* g_blocks = nullptr;
std::size_t g_allocations = 0;
std::size_t g_frees = 0;
bool g_unknown_free = false;

void note_alloc(void* block) {
  // A failed allocation leaves the totals and the set unchanged.
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_blocks->insert(block);
  ++g_allocations;
}

bool note_free(void* block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The erase tests and removes in one step under the lock, so a second free of the same address
  // finds nothing, sets the flag and returns false.
  if (g_blocks->erase(block) == 0) {
    g_unknown_free = true;
    return false;
  }
  ++g_frees;
  return true;
}

void* counting_malloc(std::size_t size) {
  void* p = std::malloc(size);
  note_alloc(p);
  return p;
}

void* counting_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  note_alloc(p);
  return p;
}

void counting_free(void* block) {
  if (block == nullptr) return;
  // A block the hooks did not hand out is recorded and left alone rather than freed twice.
  if (note_free(block)) std::free(block);
}

void* counting_realloc(void* block, std::size_t size) {
  if (block == nullptr) return counting_malloc(size);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_blocks->count(block) == 0) {
      g_unknown_free = true;
      return nullptr;
    }
  }
  void* p = std::realloc(block, size);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A resize swaps the address and leaves both totals alone: after one malloc and one successful
    // realloc, allocations is 1 and live is 1, whether or not the block moved.
    g_blocks->erase(block);
    g_blocks->insert(p);
  }
  return p;
}

}  // namespace

CountingHooks::CountingHooks()
    : malloc_(u_malloc_fn), realloc_(u_realloc_fn), calloc_(u_calloc_fn), free_(u_free_fn) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blocks = new std::unordered_set<void*>();
    g_allocations = 0;
    g_frees = 0;
    g_unknown_free = false;
  }
  u_malloc_fn = counting_malloc;
  u_realloc_fn = counting_realloc;
  u_calloc_fn = counting_calloc;
  u_free_fn = counting_free;
}

CountingHooks::~CountingHooks() {
  u_malloc_fn = malloc_;
  u_realloc_fn = realloc_;
  u_calloc_fn = calloc_;
  u_free_fn = free_;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Blocks still live are the test's to report; they are released with the runtime's free.
  for (void* p : *g_blocks) std::free(p);
  delete g_blocks;
  g_blocks = nullptr;
}

std::size_t CountingHooks::allocations() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_allocations;
}

std::size_t CountingHooks::frees() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_frees;
}

std::size_t CountingHooks::live() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_blocks->size();
}

bool CountingHooks::freed_unknown_block() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_unknown_free;
}
