#pragma once
// Counts the heap allocations of a benchmark program: include it in the program's one source
// file, read benchAllocations before and after the work.
#include <Kel/Types.h>

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<U64> benchAllocations{0};

// The replacement pair below is malloc and free underneath; GCC cannot see that they match
// when it inlines them into static initialisers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  benchAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
