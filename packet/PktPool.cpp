#include "PktPool.h"

#include <Kel/Exception.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A block on a free list is poisoned, so a packet used after its release is still caught.
#define ORVAN_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ORVAN_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ORVAN_POOL_POISON(p, n) ((void)(p), (void)(n))
#define ORVAN_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Orvan::PktPool {
namespace {

struct FreeBlock {
  FreeBlock* next;
};

// One list of blocks of one size. Sizes seen least recently give their slot up first.
struct SizeClass {
  size_t bytes;
  FreeBlock* head;
  U32 count;
  U32 cap;
  U64 lastUse;
};

constexpr U32 classes = 6;
// A list holds about this many bytes at most (and a few blocks however large they are).
constexpr size_t bytesPerClass = size_t(1) << 20;
constexpr U32 minBlocksPerClass = 8;

// Trivially destructible, so it stays usable while the thread's destructors run.
struct ThreadPool {
  SizeClass slot[classes];
  U64 uses;
  bool reaperSet;
  bool gone;
};

thread_local ThreadPool pool;

void drain(SizeClass& c) noexcept {
  while (FreeBlock* b = c.head) {
    ORVAN_POOL_UNPOISON(b, c.bytes);
    c.head = b->next;
    std::free(b);
  }
  c.count = 0;
}

struct Reaper {
  ~Reaper() {
    for (SizeClass& c : pool.slot) drain(c);
    pool.gone = true;
  }
};

void reaperSet() {
  thread_local Reaper reaper;
  (void)reaper;
  pool.reaperSet = true;
}

SizeClass* classOf(size_t bytes) noexcept {
  for (SizeClass& c : pool.slot)
    if (c.bytes == bytes) return &c;
  return nullptr;
}

}  // namespace

void* take(size_t bytes, char const* text) {
  if (SizeClass* c = classOf(bytes)) {
    c->lastUse = ++pool.uses;
    if (FreeBlock* b = c->head) {
      ORVAN_POOL_UNPOISON(b, bytes);
      c->head = b->next;
      --c->count;
      return b;
    }
  }
  // Blocks start on a cache line, and so does a buffer's storage, 64 bytes in. The kernel
  // copies a received frame forward, and a destination up to 32 bytes above its source's
  // offset in a page makes the copy's loads wait on its own stores (4K aliasing): a 1500-byte
  // tap read took over a quarter longer into a block malloc had placed so. Kernel frames
  // mostly start in the first half of a line (a slab object's start, or 2 bytes past it),
  // which an aligned destination never sits just above.
  constexpr size_t line = 64;
  void* p = bytes <= SIZE_MAX - (line - 1) ? std::aligned_alloc(line, (bytes + line - 1) & ~(line - 1)) : nullptr;
  if (!p) throw Kel::MemoryException(text);
  return p;
}

void give(void* block, size_t bytes) noexcept {
  if (!block) return;
  SizeClass* c = pool.gone ? nullptr : classOf(bytes);
  if (!c && !pool.gone) {
    // The slot of the size used least recently is emptied and takes the new size.
    SizeClass* lru = &pool.slot[0];
    for (SizeClass& s : pool.slot)
      if (s.lastUse < lru->lastUse) lru = &s;
    drain(*lru);
    lru->bytes = bytes;
    lru->cap = U32(bytesPerClass / bytes);
    if (lru->cap < minBlocksPerClass) lru->cap = minBlocksPerClass;
    lru->lastUse = ++pool.uses;
    c = lru;
    if (!pool.reaperSet) reaperSet();
  }
  if (!c || c->count >= c->cap) {
    std::free(block);
    return;
  }
  FreeBlock* b = static_cast<FreeBlock*>(block);
  b->next = c->head;
  c->head = b;
  ++c->count;
  ORVAN_POOL_POISON(b, bytes);
}

}  // namespace Orvan::PktPool
