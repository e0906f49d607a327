#pragma once
// Closing descriptors off the event-loop thread: close() of a device or socket may wait in
// the kernel, so deferClose hands the descriptor to one background closer thread, started
// by the first call and never stopped. A child of fork() starts again from no closer (and
// counters at 0): its first call starts a closer of its own.
#include <Kel/Types.h>

#include <pthread.h>

#include <atomic>

namespace Orvan {

// The counters only grow and wrap modulo 2^32; queued - closed is the number waiting. They
// are three consecutive 32-bit words, read while they may change (not a snapshot).
struct DeferCloseStats {
  std::atomic<U32> queued{0};        // descriptors ever placed in the ring
  std::atomic<U32> closed{0};        // descriptors the closer thread has closed
  std::atomic<U32> closedAtOnce{0};  // closed on the calling thread: ring full, or no closer
};
static_assert(sizeof(DeferCloseStats) == 3 * sizeof(U32));
static_assert(std::atomic<U32>::is_always_lock_free);

// From one thread only (the event-loop thread). Never blocks in close() while fewer than
// 512 descriptors wait; close() results are ignored on both threads.
void deferClose(int fd);
DeferCloseStats const* deferCloseStats() noexcept;

// Test seams, set before the first deferClose call. Null restores the real call.
namespace DeferCloseSeam {
// What the closer thread calls for each descriptor (::close).
void closeFnIs(int (*fn)(int));
// How the closer thread is created (pthread_create with default attributes).
void threadCreateFnIs(int (*fn)(pthread_t*, void* (*)(void*)));
}  // namespace DeferCloseSeam

}  // namespace Orvan
