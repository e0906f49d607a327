#pragma once
// A counting replacement of the global operator new, for benchmarks that must show what an
// operation allocates. It defines the replacement itself: include it in one source file of a
// program only.
#include <Kel/Types.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace BenchSupport {

inline std::atomic<U64> allocations{0};

inline U64 allocationsMade() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace BenchSupport

// malloc and free underneath; GCC cannot see that they match once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  BenchSupport::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
