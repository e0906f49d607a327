#pragma once
// Recycled storage of packets and shared buffers, one pool per thread.
//
// A received packet is usually released before the next one is made, so a freed block is
// handed out again at once (LIFO) and stays warm in the cache. Buffers are pooled by their
// exact size, because the manager's default size may change while the process runs. Every
// list is bounded; what does not fit, and whatever a thread holds when it ends, goes back
// to the C library. Every block starts on a cache line.
#include <Kel/Types.h>

#include <cstddef>

namespace Orvan::PktPool {

// Throws Kel::MemoryException with text when the C library has no memory either.
[[gnu::visibility("hidden")]] void* take(size_t bytes, char const* text);
[[gnu::visibility("hidden")]] void give(void* block, size_t bytes) noexcept;

}  // namespace Orvan::PktPool
