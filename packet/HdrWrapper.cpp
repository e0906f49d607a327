#include <Orvan/HdrWrapper.h>

#include "PktPool.h"

namespace Orvan::HdrWrapperPool {

// Wrappers are made and dropped once per packet, like the packets themselves: the same
// per-thread pool serves both.
void* take(size_t bytes) { return PktPool::take(bytes, "Unable to allocate header wrapper"); }
void give(void* block, size_t bytes) noexcept { PktPool::give(block, bytes); }

}  // namespace Orvan::HdrWrapperPool
