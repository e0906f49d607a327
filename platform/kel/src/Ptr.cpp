#include <Kel/Entity.h>
#include <Kel/Ptr.h>

#include <mutex>
#include <vector>

namespace Kel {

namespace {

// The count of live objects is kept per thread, with plain loads and stores, and summed
// when it is read: a locked increment in every constructor and destructor would cost more
// than the allocation of a recycled packet. An object may die on another thread than the
// one that made it; only the sum means anything.
struct ThreadLive {
  std::atomic<S64> count;  // written by its own thread only
  U8 state;                // 0 not registered, 1 registered, 2 thread ending
};

struct LiveRegistry {
  std::mutex mutex;
  std::vector<ThreadLive*> threads;
  std::atomic<S64> ended{0};  // left by ended threads, and counted by ending ones
};

LiveRegistry& registry() {
  static LiveRegistry* r = new LiveRegistry;
  return *r;
}

thread_local ThreadLive live __attribute__((tls_model("initial-exec"))) = {{0}, 0};

struct ThreadEnd {
  ~ThreadEnd() {
    LiveRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ended.fetch_add(live.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    live.count.store(0, std::memory_order_relaxed);
    std::erase(r.threads, &live);
    live.state = 2;
  }
};

void registerThread() {
  thread_local ThreadEnd end;
  (void)end;
  LiveRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.threads.push_back(&live);
  live.state = 1;
}

// A thread's first object, and objects of a thread that is ending.
[[gnu::noinline]] void liveAddSlow(S64 d) noexcept {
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

inline void liveAdd(S64 d) noexcept {
  if (live.state == 1) [[likely]] {
    live.count.store(live.count.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  } else {
    liveAddSlow(d);
  }
}

TypeInfo const& ptrInterfaceType() {
  static TypeInfo const* t = new TypeInfo("Kel::PtrInterface", nullptr, {});
  return *t;
}

}  // namespace

PtrInterface::PtrInterface() noexcept { liveAdd(1); }
PtrInterface::PtrInterface(PtrInterface const&) noexcept : PtrInterface() {}
PtrInterface::~PtrInterface() { liveAdd(-1); }
void PtrInterface::zeroReferencesIs() { delete this; }
TypeInfo const& PtrInterface::fwkType() const { return ptrInterfaceType(); }

void PtrInterface::liveObjectParkedIs(bool parked) noexcept { liveAdd(parked ? -1 : 1); }

S64 PtrInterface::liveObjects() noexcept {
  LiveRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  S64 n = r.ended.load(std::memory_order_relaxed);
  for (ThreadLive const* t : r.threads) n += t->count.load(std::memory_order_relaxed);
  return n;
}

}  // namespace Kel
