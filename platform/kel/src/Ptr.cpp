/*
 * Counts live PtrInterface objects across threads without a shared counter on the usual path. Each
 * thread adds to its own counter, and the registry lists those counters so that liveSum() can
 * total them under the mutex. A thread that ends folds its counter into a common total, so its
 * share outlives it. One counter may go below zero when a thread destroys objects counted
 * elsewhere: 3, -1 and an ended total of 2 still give 4.
 */
#include <Kel/Entity.h>
#include <Kel/Ptr.h>

#include <mutex>
#include <vector>

namespace Kel {

namespace detail {

thread_local constinit ThreadLive threadLive = {{0}, 0};

namespace {

struct LiveRegistry {
  std::mutex mutex;
  std::vector<ThreadLive*> threads;
  std::atomic<S64> ended{0};  // left by ended threads, and counted by ending ones
};

LiveRegistry& registry() {
  // Never deleted, so destructors that run during process exit can still reach it.
  static LiveRegistry* r = new LiveRegistry;
  return *r;
}

struct ThreadEnd {
  ~ThreadEnd() {
    ThreadLive& live = threadLive;
    LiveRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ended.fetch_add(live.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    live.count.store(0, std::memory_order_relaxed);
    std::erase(r.threads, &live);
    // With its counter off the list, this thread's later changes must go to the ended total, or
    // liveSum() would miss them.
    live.state = 2;
  }
};

void registerThread() {
  thread_local ThreadEnd end;
  (void)end;
  LiveRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.threads.push_back(&threadLive);
  // Set last: if push_back throws, the state stays 0 and liveAddSlow() counts in the ended total
  // instead.
  threadLive.state = 1;
}

}  // namespace

// A thread's first object, and objects of a thread that is ending.
void liveAddSlow(S64 d) noexcept {
  ThreadLive& live = threadLive;
  if (live.state == 0) {
    try {
      registerThread();
      live.count.store(live.count.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
      return;
    } catch (...) {
    }
  }
  registry().ended.fetch_add(d, std::memory_order_relaxed);
}

S64 liveSum() noexcept {
  LiveRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  S64 n = r.ended.load(std::memory_order_relaxed);
  for (ThreadLive const* t : r.threads) n += t->count.load(std::memory_order_relaxed);
  return n;
}

}  // namespace detail

namespace {

TypeInfo const& ptrInterfaceType() {
  static TypeInfo const* t = new TypeInfo("Kel::PtrInterface", nullptr, {});
  return *t;
}

}  // namespace

PtrInterface::~PtrInterface() { detail::liveAdd(-1); }
void PtrInterface::zeroReferencesIs() { delete this; }
TypeInfo const& PtrInterface::fwkType() const { return ptrInterfaceType(); }

S64 PtrInterface::liveObjects() noexcept { return detail::liveSum(); }

}  // namespace Kel
