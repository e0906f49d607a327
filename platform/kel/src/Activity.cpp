#include <Kel/Activity.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <utility>
#include <vector>
#if KEL_THREADSAFE_PTR
#include <atomic>
#include <mutex>
#include <thread>
#endif

namespace Kel {

namespace {

TraceHandle const& kelTrace() {
  static TraceHandle const* th = new TraceHandle("Kel");
  return *th;
}

ActivityManager& manager() {
  static ActivityManager* m = activityManager().ptr();
  return *m;
}

double monotonicNow(clockid_t clock = CLOCK_MONOTONIC) noexcept {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Rounded up, so that a turn waiting for a timer never wakes just before it is due; a wait
// beyond INT_MAX ms (24.8 days) is cut to that and the turn looks again when it ends.
int waitMilliseconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return 0;
  if (seconds == infinity) return -1;
  double ms = std::ceil(seconds * 1000.0);
  return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

// The number and the registration it belongs to travel with every event.
U64 eventData(int fd, U32 generation) noexcept { return (U64(generation) << 32) | U32(fd); }

#if KEL_THREADSAFE_PTR
// The loop's own wake-up descriptor; no registration has this number and generation.
constexpr U64 wakeData = ~U64(0);
#endif

char const* nameOf(FileDescriptor const& a) { return a.name().empty() ? "<unknown>" : a.name().c_str(); }

}  // namespace

struct ActivityManager::Impl {
  struct Slot {
    FileDescriptor* activity = nullptr;
    U32 generation = 0;  // of the activity's registration in epoll; 0: none
  };
  int epfd = -1;
  std::vector<Slot> table;  // indexed by descriptor number
  U32 watched = 0;
  U32 lastGeneration = 0;
  // Activities in epoll whose switches changed; null where one was withdrawn since.
  std::vector<FileDescriptor*> maskPending;
  // Registrations given up while a batch of events is delivered, with the count of waits
  // then: their events later in the batch came before. Empty between batches.
  std::vector<std::pair<U64, U64>> removals;
  U64 waits = 0;    // waits that returned events
  U32 batches = 0;  // batches being delivered, nested turns' included
  bool rebuild = false;
  U32 failures = 0;
#if KEL_THREADSAFE_PTR
  int wakeFd = -1;
  std::atomic<std::thread::id> loopThread;
  std::mutex releaseMutex;
  std::vector<Clock::NotifieeConst*> releases;  // released elsewhere, to destroy here
  std::atomic<bool> releasesWaiting{false};
#endif
  // Armed reactors by (timeMin, arming sequence): the order they fire in.
  std::map<std::pair<double, U64>, Clock::NotifieeConst*> timers;
  U64 lastSeq = 0;
  Ptr<Clock> clock;
  bool manual = false;
  double manualNow = 0.0;
  bool stopped = false;

  FileDescriptor* lookup(int fd, U32 generation) const noexcept {
    if (fd < 0 || size_t(fd) >= table.size() || table[size_t(fd)].generation != generation) return nullptr;
    return table[size_t(fd)].activity;
  }
  U32 generationNew() noexcept {
    if (++lastGeneration == 0) ++lastGeneration;
    return lastGeneration;
  }
};

// --- Clock --------------------------------------------------------------------------------

Ptr<Clock> Clock::clockNew() { return new Clock; }

TypeInfo const& Clock::typeInfo() {
  static TypeInfo const* t = new TypeInfo("Kel::Clock", nullptr, {});
  return *t;
}

TypeInfo const& Clock::fwkType() const { return typeInfo(); }

Clock::~Clock() { manager().timersOfClockDel(this); }

Clock::NotifieeConst::~NotifieeConst() { manager().timerLeave(this); }

void Clock::NotifieeConst::timeMinIs(double t) {
  ActivityManager& m = manager();
  m.timerLeave(this);
  if (std::isnan(t) || t == infinity) {
    timeMin_ = infinity;
    armedSeq_ = 0;
    return;
  }
  timeMin_ = t;
  armedSeq_ = ++m.impl_->lastSeq;
  m.timerJoin(this);
}

void Clock::NotifieeConst::onRegistrationChange() {
  ActivityManager& m = manager();
  m.timerLeave(this);
  m.timerJoin(this);
}

#if KEL_THREADSAFE_PTR
void Clock::NotifieeConst::zeroReferencesIs() {
  ActivityManager& m = manager();
  if (std::this_thread::get_id() == m.impl_->loopThread.load(std::memory_order_relaxed)) return destroyNow();
  m.releaseOnLoopThread(this);
}
#endif

// --- FileDescriptor -----------------------------------------------------------------------

TypeInfo const& FileDescriptor::typeInfo() {
  static TypeInfo const* t = new TypeInfo("Kel::FileDescriptor", &Entity::typeInfo(),
                                          {{"descriptor", descriptorId},
                                           {"nonBlocking", nonBlockingId},
                                           {"notifyOnReadable", notifyOnReadableId},
                                           {"notifyOnWritable", notifyOnWritableId},
                                           {"notifyOnException", notifyOnExceptionId},
                                           {"readableCount", readableCountId},
                                           {"writableCount", writableCountId},
                                           {"exceptionCount", exceptionCountId}});
  return *t;
}

TypeInfo const& FileDescriptor::fwkType() const { return typeInfo(); }

namespace {
// Found by name from load on, like every type.
[[maybe_unused]] TypeInfo const* const registeredTypes[] = {&Clock::typeInfo(), &FileDescriptor::typeInfo()};
}  // namespace

FileDescriptor::~FileDescriptor() { manager().watchDel(this); }

void FileDescriptor::descriptorIs(int fd) {
  if (fd < 0) fd = -1;
  // The same number again may name another file now (ours closed, the number reused): it is
  // registered afresh.
  if (fd < 0 && descriptor_ < 0) return;
  ActivityManager& m = manager();
  m.watchDel(this);
  if (fd != descriptor_) {
    descriptor_ = fd;
    versionInc();
  }
  if (fd >= 0) m.watchIs(this, fd);
}

void FileDescriptor::nonBlockingIs(bool on) {
  // A descriptor another activity has taken over is no longer ours to change.
  if (descriptor_ >= 0 && watching_) {
    int flags = ::fcntl(descriptor_, F_GETFL);
    if (flags < 0) throw ErrnoException(errno, "fcntl");
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(descriptor_, F_SETFL, wanted) < 0) throw ErrnoException(errno, "fcntl");
  }
  attrIs(nonBlocking_, on);
}

void FileDescriptor::switchIs(bool& field, bool on) {
  if (attrIs(field, on)) manager().maskChanged(this);
}

void FileDescriptor::notifyOnReadableIs(bool on) { switchIs(notifyOnReadable_, on); }
void FileDescriptor::notifyOnWritableIs(bool on) { switchIs(notifyOnWritable_, on); }
void FileDescriptor::notifyOnExceptionIs(bool on) { switchIs(notifyOnException_, on); }

void FileDescriptor::readableCountInc() {
  if (attrIs(readableCount_, U32(readableCount_ + 1))) notify(readableCountId, &NotifieeConst::onReadableCount);
}
void FileDescriptor::writableCountInc() {
  if (attrIs(writableCount_, U32(writableCount_ + 1))) notify(writableCountId, &NotifieeConst::onWritableCount);
}
void FileDescriptor::exceptionCountInc() {
  if (attrIs(exceptionCount_, U32(exceptionCount_ + 1)))
    notify(exceptionCountId, &NotifieeConst::onExceptionCount);
}

// --- ActivityManager ----------------------------------------------------------------------

Ptr<ActivityManager> activityManager() {
  static Ptr<ActivityManager>* m = new Ptr<ActivityManager>(new ActivityManager);
  return *m;
}

double now() noexcept { return manager().now(); }
// The kernel's tick-time copy of the monotonic clock, no clock-source read; read here rather
// than through a member, since it is called once per packet of a burst.
double coarseNow() noexcept {
  ActivityManager::Impl const& m = *manager().impl_;
  return m.manual ? m.manualNow : monotonicNow(CLOCK_MONOTONIC_COARSE);
}

ActivityManager::ActivityManager() : impl_(new Impl) {
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd < 0) throw ErrnoException(errno, "epoll_create1");
#if KEL_THREADSAFE_PTR
  impl_->loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) throw ErrnoException(errno, "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wakeData;
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakeFd, &ev) != 0) throw ErrnoException(errno, "epoll_ctl");
#endif
  // A write to a peer that has gone must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->clock = Clock::clockNew();
}

ActivityManager::~ActivityManager() { ::close(impl_->epfd); }

Ptr<Clock> ActivityManager::clock() const { return impl_->clock; }

double ActivityManager::now() const noexcept { return impl_->manual ? impl_->manualNow : monotonicNow(); }

void ActivityManager::manualTimeIs(double t) noexcept {
  impl_->manual = true;
  impl_->manualNow = t;
}
void ActivityManager::manualTimeDel() noexcept { impl_->manual = false; }
bool ActivityManager::manualTime() const noexcept { return impl_->manual; }

U32 ActivityManager::watchedDescriptors() const noexcept { return impl_->watched; }
U32 ActivityManager::armedTimers() const noexcept { return U32(impl_->timers.size()); }
double ActivityManager::nextTimeMin() const noexcept {
  return impl_->timers.empty() ? infinity : impl_->timers.begin()->first.first;
}

U32 ActivityManager::registrationFailures() const noexcept { return impl_->failures; }

void ActivityManager::stop() noexcept { impl_->stopped = true; }

void ActivityManager::run() {
  while (!impl_->stopped) runOnce(infinity);
  impl_->stopped = false;
}

bool ActivityManager::runOnce(double maxWait) {
#if KEL_THREADSAFE_PTR
  if (impl_->loopThread.load(std::memory_order_relaxed) != std::this_thread::get_id())
    impl_->loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  double wait = maxWait > 0.0 ? maxWait : 0.0;  // NaN too
  if (!impl_->manual && !impl_->timers.empty()) {
    double untilDue = impl_->timers.begin()->first.first - now();
    if (untilDue < wait) wait = untilDue > 0.0 ? untilDue : 0.0;
  }
  bool delivered = deliverEvents(wait);
  if (fireTimers()) delivered = true;
#if KEL_THREADSAFE_PTR
  releasesDrain();
#endif
  return delivered;
}

bool ActivityManager::deliverEvents(double wait) {
  Impl& m = *impl_;
  if (m.rebuild) epollRebuild();
  masksFlush();
  // On the stack: a handler may run a nested turn.
  epoll_event events[256];
  int const timeout = waitMilliseconds(wait);
  int n;
  do n = ::epoll_wait(m.epfd, events, int(std::size(events)), timeout);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw ErrnoException(errno, "epoll_wait");
  if (n == 0) return false;

  U64 const waitCount = ++m.waits;
  ++m.batches;
  struct BatchEnd {
    Impl& m;
    ~BatchEnd() {
      if (--m.batches == 0) m.removals.clear();
    }
  } const batchEnd{m};
  bool delivered = false;
  for (int i = 0; i < n; ++i) {
    U64 const data = events[i].data.u64;
    int const fd = int(U32(data));
    U32 const generation = U32(data >> 32);
    U32 const e = events[i].events;
    FileDescriptor* a = m.lookup(fd, generation);
    if (!a) {
      strayEvent(data, waitCount);
      continue;
    }
    if (a->references() == 0) continue;
    Ptr<FileDescriptor> hold(a);  // a handler may drop the last outside reference
    if ((e & (EPOLLIN | EPOLLERR | EPOLLHUP)) && a->notifyOnReadable_) {
      a->readableCountInc();
      delivered = true;
    }
    if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && a->notifyOnWritable_ && m.lookup(fd, generation) == a) {
      a->writableCountInc();
      delivered = true;
    }
    bool tell = (e & EPOLLPRI) && a->notifyOnException_;
    if ((e & (EPOLLERR | EPOLLHUP)) && !a->notifyOnReadable_ && !a->notifyOnWritable_ &&
        m.lookup(fd, generation) == a) {
      // No pass takes the hang-up, which the kernel reports at every wait: the watch ends.
      registrationDel(a);
      tell = a->notifyOnException_;
    } else if (tell) {
      tell = m.lookup(fd, generation) == a;
    }
    if (tell) {
      a->exceptionCountInc();
      delivered = true;
    }
  }
  return delivered;
}

// An event of no registration of ours: one given up earlier in this batch, the wake-up, or
// one the kernel still keeps for a file whose owner closed its number while another holder
// (a dup, a forked child) kept it. No epoll_ctl reaches that one any more.
void ActivityManager::strayEvent(U64 data, U64 wait) noexcept {
#if KEL_THREADSAFE_PTR
  if (data == wakeData) {
    U64 count;
    [[maybe_unused]] ssize_t r = ::read(impl_->wakeFd, &count, sizeof count);
    return;
  }
#endif
  for (auto const& [removed, at] : impl_->removals)
    if (removed == data && at >= wait) return;
  impl_->rebuild = true;
}

// A new epoll set in place of the old one, with every registration the activities hold.
void ActivityManager::epollRebuild() noexcept {
  Impl& m = *impl_;
  m.rebuild = false;
  int const fresh = ::epoll_create1(EPOLL_CLOEXEC);
  // The same number: a forked child sharing the old set keeps it to itself.
  if (fresh < 0 || ::dup3(fresh, m.epfd, O_CLOEXEC) < 0) {
    KTRACE(kelTrace(), 0, "<loop>", "epoll set not made anew: " << std::strerror(errno));
    if (fresh >= 0) ::close(fresh);
    return;
  }
  ::close(fresh);
  KTRACE(kelTrace(), 1, "<loop>",
         "a descriptor closed while another holder kept its file was still reported: epoll set made anew");
  for (size_t fd = 0; fd < m.table.size(); ++fd) {
    FileDescriptor* a = m.table[fd].activity;
    if (!a || !a->inEpoll_) continue;
    epoll_event ev{};
    ev.events = a->mask_;
    ev.data.u64 = eventData(int(fd), a->generation_);
    if (::epoll_ctl(m.epfd, EPOLL_CTL_ADD, int(fd), &ev) == 0) continue;
    int const err = errno;
    maskPendingDel(a);
    registrationGone(a);
    registrationFailed(a, "EPOLL_CTL_ADD", err);
  }
#if KEL_THREADSAFE_PTR
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wakeData;
  if (::epoll_ctl(m.epfd, EPOLL_CTL_ADD, m.wakeFd, &ev) != 0)
    KTRACE(kelTrace(), 0, "<loop>", "wake-up descriptor not watched: " << std::strerror(errno));
#endif
}

bool ActivityManager::fireTimers() {
  auto& timers = impl_->timers;
  if (timers.empty()) return false;
  double t = now();
  if (timers.begin()->first.first > t) return false;
  // Reactors armed from here on, even for a time already passed, wait for the next turn.
  std::vector<std::pair<Ptr<Clock::NotifieeConst>, U64>> due;
  for (auto it = timers.begin(); it != timers.end() && it->first.first <= t;) {
    Clock::NotifieeConst* const r = it->second;
    U64 const seq = it->first.second;
    ++it;
    if (Ptr<Clock::NotifieeConst> held = Ptr<Clock::NotifieeConst>::ifLive(r))
      due.emplace_back(std::move(held), seq);
    else
      unheldTimerDel(r);
  }
  bool fired = false;
  for (auto& [r, seq] : due) {
    // Skipped: disarmed or re-armed meanwhile, or released (held only by this list).
    if (!r->inSet_ || r->armedSeq_ != seq || r->references() <= 1) continue;
    timerLeave(r.ptr());
    r->timeMin_ = infinity;
    r->armedSeq_ = 0;
    fired = true;
    try {
      r->onTime();
    } catch (std::exception const& ex) {
      detail::notificationFailed(*r, 0, ex.what());
    } catch (...) {
      detail::notificationFailed(*r, 0, "unknown exception");
    }
  }
  return fired;
}

// A due reactor no Ptr holds can never be called (delivery holds it for the call); left in
// the set it would stay first, and every wait would be 0.
void ActivityManager::unheldTimerDel(Clock::NotifieeConst* r) noexcept {
  timerLeave(r);
#if KEL_THREADSAFE_PTR
  // Released on another thread, on its way to be destroyed here.
  if (releasePending(r)) return;
#else
#ifndef NDEBUG
  KEL_ASSERT_TEXT(false, "time reactor armed without a Ptr holding it");
#endif
#endif
  r->timeMin_ = infinity;
  r->armedSeq_ = 0;
  KTRACE(kelTrace(), 1, "<unknown>", "time reactor armed without a Ptr holding it: never called, parked");
}

#if KEL_THREADSAFE_PTR
void ActivityManager::releaseOnLoopThread(Clock::NotifieeConst* r) noexcept {
  {
    std::lock_guard<std::mutex> lock(impl_->releaseMutex);
    impl_->releases.push_back(r);
  }
  impl_->releasesWaiting.store(true, std::memory_order_release);
  U64 const one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wakeFd, &one, sizeof one);
}

bool ActivityManager::releasePending(Clock::NotifieeConst const* r) noexcept {
  std::lock_guard<std::mutex> lock(impl_->releaseMutex);
  return std::find(impl_->releases.begin(), impl_->releases.end(), r) != impl_->releases.end();
}

void ActivityManager::releasesDrain() noexcept {
  if (!impl_->releasesWaiting.load(std::memory_order_acquire)) return;
  std::vector<Clock::NotifieeConst*> doomed;
  {
    std::lock_guard<std::mutex> lock(impl_->releaseMutex);
    doomed.swap(impl_->releases);
    impl_->releasesWaiting.store(false, std::memory_order_relaxed);
  }
  for (Clock::NotifieeConst* r : doomed) r->destroyNow();
}
#endif

void ActivityManager::timerJoin(Clock::NotifieeConst* r) {
  if (r->inSet_ || r->armedSeq_ == 0 || !r->notifier() || !r->isRegisteredNotifiee() || r->zombie()) return;
  impl_->timers.emplace(std::make_pair(r->timeMin_, r->armedSeq_), r);
  r->inSet_ = true;
}

void ActivityManager::timerLeave(Clock::NotifieeConst* r) noexcept {
  if (!r->inSet_) return;
  impl_->timers.erase(std::make_pair(r->timeMin_, r->armedSeq_));
  r->inSet_ = false;
}

void ActivityManager::timersOfClockDel(Clock const* c) noexcept {
  for (auto it = impl_->timers.begin(); it != impl_->timers.end();) {
    if (it->second->notifier() == c) {
      it->second->inSet_ = false;
      it = impl_->timers.erase(it);
    } else {
      ++it;
    }
  }
}

void ActivityManager::watchIs(FileDescriptor* a, int fd) {
  auto& table = impl_->table;
  if (size_t(fd) >= table.size()) table.resize(size_t(fd) + 1);
  Impl::Slot& slot = table[size_t(fd)];
  if (slot.activity && slot.activity != a) {
    // Its descriptor was closed and the number handed out again, or two activities were
    // given one descriptor: one activity watches one descriptor.
    FileDescriptor* stale = slot.activity;
    KTRACE(kelTrace(), 1, nameOf(*stale),
           "descriptor " << fd << " is watched by another activity now; this one no longer watches it");
    registrationDel(stale);
    stale->watching_ = false;
    --impl_->watched;
  }
  slot = Impl::Slot{a, 0};
  a->watching_ = true;
  a->inEpoll_ = false;
  ++impl_->watched;
  registrationAdd(a);
}

// Adding to epoll stays immediate, so that a descriptor epoll refuses fails the call that
// switched it on; changes of one already in epoll wait for the next turn's wait.
void ActivityManager::maskChanged(FileDescriptor* a) {
  if (!a->watching_) return;
  if (!a->inEpoll_) return registrationAdd(a);
  if (a->maskPending_) return;
  a->maskPending_ = true;
  a->pendingSlot_ = U32(impl_->maskPending.size());
  impl_->maskPending.push_back(a);
}

// No handler runs here, so the list stays still while it is walked; its storage is kept
// for the next turns.
void ActivityManager::masksFlush() noexcept {
  auto& pending = impl_->maskPending;
  if (pending.empty()) return;
  for (FileDescriptor* a : pending) {
    if (!a) continue;
    a->maskPending_ = false;
    maskFlush(a);
  }
  pending.clear();
}

void ActivityManager::maskPendingDel(FileDescriptor* a) noexcept {
  if (!a->maskPending_) return;
  a->maskPending_ = false;
  impl_->maskPending[a->pendingSlot_] = nullptr;
}

void ActivityManager::watchDel(FileDescriptor* a) noexcept {
  registrationDel(a);
  if (!a->watching_) return;
  impl_->table[size_t(a->descriptor_)] = Impl::Slot();
  --impl_->watched;
  a->watching_ = false;
}

namespace {
U32 maskOf(bool readable, bool writable, bool exception) noexcept {
  return (readable ? U32(EPOLLIN) : 0u) | (writable ? U32(EPOLLOUT) : 0u) | (exception ? U32(EPOLLPRI) : 0u);
}
}  // namespace

// A new registration, under a generation of its own: events of any earlier one of the number
// are never taken for it.
void ActivityManager::registrationAdd(FileDescriptor* a) {
  U32 const mask = maskOf(a->notifyOnReadable_, a->notifyOnWritable_, a->notifyOnException_);
  if (mask == 0) return;
  int const fd = a->descriptor_;
  U32 const generation = impl_->generationNew();
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = eventData(fd, generation);
  int r = ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev);
  // The file is back under the number it had, its old registration still in the set.
  if (r < 0 && errno == EEXIST) r = ::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev);
  if (r < 0) throw ErrnoException(errno, "epoll_ctl");
  a->inEpoll_ = true;
  a->mask_ = mask;
  a->generation_ = generation;
  impl_->table[size_t(fd)].generation = generation;
}

// 0, or the errno of a refusal: the owner closed the descriptor or gave its number to another
// file first. If another holder keeps the file, the kernel keeps the registration, and its
// first event makes the set anew.
int ActivityManager::registrationDel(FileDescriptor* a) noexcept {
  maskPendingDel(a);
  if (!a->inEpoll_) return 0;
  int const err = ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, a->descriptor_, nullptr) == 0 ? 0 : errno;
  registrationGone(a);
  return err;
}

void ActivityManager::registrationGone(FileDescriptor* a) noexcept {
  Impl& m = *impl_;
  if (m.batches) {
    try {
      m.removals.emplace_back(eventData(a->descriptor_, a->generation_), m.waits);
    } catch (...) {
      m.rebuild = true;  // its later events would be taken for a kept registration: no harm
    }
  }
  m.table[size_t(a->descriptor_)].generation = 0;
  a->inEpoll_ = false;
}

void ActivityManager::registrationFailed(FileDescriptor* a, char const* op, int err) noexcept {
  ++impl_->failures;
  KTRACE(kelTrace(), 1, nameOf(*a),
         "epoll_ctl " << op << " of descriptor " << a->descriptor_ << " refused before the wait: "
                      << std::strerror(err) << "; not watched until a switch or descriptor change");
}

void ActivityManager::maskFlush(FileDescriptor* a) noexcept {
  if (!a->watching_ || !a->inEpoll_) return;
  U32 const mask = maskOf(a->notifyOnReadable_, a->notifyOnWritable_, a->notifyOnException_);
  if (mask == a->mask_) return;
  if (mask == 0) {
    // Out of epoll altogether: a hung-up descriptor nobody reads must not spin the loop.
    if (int const err = registrationDel(a)) registrationFailed(a, "EPOLL_CTL_DEL", err);
    return;
  }
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = eventData(a->descriptor_, a->generation_);
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, a->descriptor_, &ev) == 0) {
    a->mask_ = mask;
    return;
  }
  int const err = errno;
  registrationDel(a);  // whatever of it the kernel still holds under this number
  registrationFailed(a, "EPOLL_CTL_MOD", err);
}

}  // namespace Kel
