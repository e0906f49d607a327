#include <Orvan/DeferClose.h>

#include <Kel/Trace.h>

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("DeferClose");

constexpr U32 ringSlots = 512;

// queued is written only by the caller's thread and closed only by the closer; each reads
// the other's. One semaphore post per queued descriptor orders the slot's write before
// the closer reads it, and the closer advances closed only after it has read its slot, so
// a slot is never reused before it was taken.
struct Closer {
  DeferCloseStats stats;
  int ring[ringSlots] = {};
  sem_t sem = {};
  bool semReady = false;
  bool running = false;
  pthread_t thread = {};
  std::atomic<int (*)(int)> closeFn{nullptr};
  int (*threadCreateFn)(pthread_t*, void* (*)(void*)) = nullptr;
};

constinit Closer closer;

// Every signal but those that report a fault of the thread itself, so that the process's
// signals go to its other threads.
void closerSignalMask(sigset_t* set) {
  sigfillset(set);
  sigdelset(set, SIGSEGV);
  sigdelset(set, SIGBUS);
  sigdelset(set, SIGILL);
  sigdelset(set, SIGFPE);
}

void* closerMain(void*) {
  sigset_t set;
  closerSignalMask(&set);
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
  for (;;) {
    while (sem_wait(&closer.sem) != 0) {
    }
    U32 const c = closer.stats.closed.load(std::memory_order_relaxed);
    int const fd = closer.ring[c % ringSlots];
    auto fn = closer.closeFn.load(std::memory_order_acquire);
    (fn ? fn : ::close)(fd);
    closer.stats.closed.store(c + 1, std::memory_order_release);
  }
  return nullptr;
}

int createThread(pthread_t* t, void* (*start)(void*)) { return pthread_create(t, nullptr, start, nullptr); }

// A child of fork() has none of its parent's threads: it starts from no closer, with a
// fresh semaphore and counters. Descriptors its parent had queued stay open in the child,
// like every other descriptor it inherited; closing them here could hit a number the parent
// had closed and used again just before the fork.
void afterForkInChild() {
  closer.running = false;
  closer.semReady = false;
  closer.stats.queued.store(0, std::memory_order_relaxed);
  closer.stats.closed.store(0, std::memory_order_relaxed);
  closer.stats.closedAtOnce.store(0, std::memory_order_relaxed);
}

// Tried again on every call until it succeeds: until then descriptors are closed at once.
bool closerStarted() {
  if (closer.running) return true;
  if (!closer.semReady) {
    static bool const forkHandled = pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
    (void)forkHandled;
    if (sem_init(&closer.sem, 0, 0) != 0) {
      KTRACE(trace, 0, "<unknown>", "sem_init: " << std::strerror(errno) << ": closing descriptors at once");
      return false;
    }
    closer.semReady = true;
  }
  // The thread starts with the mask it keeps, so no signal reaches it before it sets it.
  sigset_t set, old;
  closerSignalMask(&set);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto create = closer.threadCreateFn ? closer.threadCreateFn : createThread;
  int const rc = create(&closer.thread, closerMain);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    KTRACE(trace, 0, "<unknown>", "pthread_create: " << std::strerror(rc) << ": closing descriptors at once");
    return false;
  }
  pthread_setname_np(closer.thread, "deferClose");
  closer.running = true;
  return true;
}

void closeAtOnce(int fd) {
  ::close(fd);
  closer.stats.closedAtOnce.store(closer.stats.closedAtOnce.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
}

}  // namespace

void deferClose(int fd) {
  if (!closerStarted()) {
    closeAtOnce(fd);
    return;
  }
  U32 const q = closer.stats.queued.load(std::memory_order_relaxed);
  if (q - closer.stats.closed.load(std::memory_order_acquire) >= ringSlots) {
    closeAtOnce(fd);
    return;
  }
  closer.ring[q % ringSlots] = fd;
  closer.stats.queued.store(q + 1, std::memory_order_release);
  sem_post(&closer.sem);
}

DeferCloseStats const* deferCloseStats() noexcept { return &closer.stats; }

namespace DeferCloseSeam {

void closeFnIs(int (*fn)(int)) { closer.closeFn.store(fn, std::memory_order_release); }

void threadCreateFnIs(int (*fn)(pthread_t*, void* (*)(void*))) { closer.threadCreateFn = fn; }

}  // namespace DeferCloseSeam

}  // namespace Orvan
