#pragma once
// Counts every allocation made through the global operator new, for benchmarks that show
// how many a path makes. It replaces operator new and delete: include it in one source file
// of a program only.
#include <Kel/Types.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace BenchAllocation {
inline std::atomic<U64> count{0};
inline U64 made() noexcept { return count.load(std::memory_order_relaxed); }
}  // namespace BenchAllocation

// The replacement pair below is malloc and free underneath; GCC cannot see that they match
// when it inlines them into static initialisers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  BenchAllocation::count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
