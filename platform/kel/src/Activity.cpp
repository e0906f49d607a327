#include <Kel/Activity.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <sys/epoll.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cmath>
#include <exception>
#include <map>
#include <utility>
#include <vector>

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

// Rounded up, so that a turn waiting for a timer never wakes just before it is due.
int waitMilliseconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms >= double(INT_MAX) ? -1 : int(ms);
}

// The number and the registration it belongs to travel with every event.
U64 eventData(int fd, U32 generation) noexcept { return (U64(generation) << 32) | U32(fd); }

}  // namespace

struct ActivityManager::Impl {
  struct Slot {
    FileDescriptor* activity = nullptr;
    U32 generation = 0;  // 0: free
  };
  int epfd = -1;
  std::vector<Slot> table;  // indexed by descriptor number
  U32 watched = 0;
  U32 lastGeneration = 0;
  std::vector<FileDescriptor*> maskPending;  // activities in epoll whose switches changed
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
  // A number equal to ours is news when another activity has taken it over meanwhile.
  if (fd == descriptor_ && (fd < 0 || watching_)) return;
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

void ActivityManager::stop() noexcept { impl_->stopped = true; }

void ActivityManager::run() {
  while (!impl_->stopped) runOnce(infinity);
  impl_->stopped = false;
}

bool ActivityManager::runOnce(double maxWait) {
  double wait = maxWait > 0.0 ? maxWait : 0.0;  // NaN too
  if (!impl_->manual && !impl_->timers.empty()) {
    double untilDue = impl_->timers.begin()->first.first - now();
    if (untilDue < wait) wait = untilDue > 0.0 ? untilDue : 0.0;
  }
  bool delivered = deliverEvents(wait);
  if (fireTimers()) delivered = true;
  return delivered;
}

bool ActivityManager::deliverEvents(double wait) {
  masksFlush();
  // On the stack: a handler may run a nested turn.
  epoll_event events[256];
  int timeout = wait == infinity ? -1 : waitMilliseconds(wait);
  int n;
  do n = ::epoll_wait(impl_->epfd, events, int(std::size(events)), timeout);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw ErrnoException(errno, "epoll_wait");

  bool delivered = false;
  for (int i = 0; i < n; ++i) {
    int fd = int(U32(events[i].data.u64));
    U32 generation = U32(events[i].data.u64 >> 32);
    U32 e = events[i].events;
    FileDescriptor* a = impl_->lookup(fd, generation);
    if (!a || a->references() == 0) continue;
    Ptr<FileDescriptor> hold(a);  // a handler may drop the last outside reference
    if ((e & (EPOLLIN | EPOLLERR | EPOLLHUP)) && a->notifyOnReadable_) {
      a->readableCountInc();
      delivered = true;
    }
    if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && a->notifyOnWritable_ && impl_->lookup(fd, generation) == a) {
      a->writableCountInc();
      delivered = true;
    }
    if ((e & EPOLLPRI) && a->notifyOnException_ && impl_->lookup(fd, generation) == a) {
      a->exceptionCountInc();
      delivered = true;
    }
  }
  return delivered;
}

bool ActivityManager::fireTimers() {
  auto& timers = impl_->timers;
  if (timers.empty()) return false;
  double t = now();
  if (timers.begin()->first.first > t) return false;
  // Reactors armed from here on, even for a time already passed, wait for the next turn.
  std::vector<std::pair<Ptr<Clock::NotifieeConst>, U64>> due;
  for (auto it = timers.begin(); it != timers.end() && it->first.first <= t; ++it)
    if (it->second->references() > 0) due.emplace_back(it->second, it->first.second);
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
    KTRACE(kelTrace(), 1, stale->name().empty() ? "<unknown>" : stale->name().c_str(),
           "descriptor " << fd << " is watched by another activity now; this one no longer watches it");
    if (stale->inEpoll_) ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);  // errors: already gone
    maskPendingDel(stale);
    stale->watching_ = false;
    stale->inEpoll_ = false;
    --impl_->watched;
  }
  slot.activity = a;
  slot.generation = ++impl_->lastGeneration;
  if (slot.generation == 0) slot.generation = ++impl_->lastGeneration;
  a->generation_ = slot.generation;
  a->watching_ = true;
  a->inEpoll_ = false;
  ++impl_->watched;
  maskUpdate(a);
}

// Adding to epoll stays immediate, so that a descriptor epoll refuses fails the call that
// switched it on; changes of one already in epoll wait for the next turn's wait.
void ActivityManager::maskChanged(FileDescriptor* a) {
  if (!a->watching_) return;
  if (!a->inEpoll_) return maskUpdate(a);
  if (a->maskPending_) return;
  a->maskPending_ = true;
  impl_->maskPending.push_back(a);
}

// A failure is thrown once every other pending mask has been applied.
void ActivityManager::masksFlush() {
  if (impl_->maskPending.empty()) return;
  std::vector<FileDescriptor*> pending;
  pending.swap(impl_->maskPending);
  std::exception_ptr failure;
  for (FileDescriptor* a : pending) {
    a->maskPending_ = false;
    try {
      maskUpdate(a);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Kept for the next flush: no allocation on the turns that follow.
  pending.clear();
  if (impl_->maskPending.empty()) impl_->maskPending.swap(pending);
  if (failure) std::rethrow_exception(failure);
}

void ActivityManager::maskPendingDel(FileDescriptor* a) noexcept {
  if (!a->maskPending_) return;
  a->maskPending_ = false;
  auto& pending = impl_->maskPending;
  pending.erase(std::find(pending.begin(), pending.end(), a));
}

void ActivityManager::watchDel(FileDescriptor* a) noexcept {
  maskPendingDel(a);
  if (!a->watching_) return;
  int fd = a->descriptor_;
  // EBADF and ENOENT: the owner closed the descriptor already.
  if (a->inEpoll_) ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  impl_->table[size_t(fd)] = Impl::Slot();
  --impl_->watched;
  a->watching_ = false;
  a->inEpoll_ = false;
}

void ActivityManager::maskUpdate(FileDescriptor* a) {
  if (!a->watching_) return;
  int fd = a->descriptor_;
  U32 mask = (a->notifyOnReadable_ ? U32(EPOLLIN) : 0u) | (a->notifyOnWritable_ ? U32(EPOLLOUT) : 0u) |
             (a->notifyOnException_ ? U32(EPOLLPRI) : 0u);
  if (mask == 0) {
    // Out of epoll altogether: a hung-up descriptor nobody reads must not spin the loop.
    if (a->inEpoll_) ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
    a->inEpoll_ = false;
    return;
  }
  if (a->inEpoll_ && mask == a->mask_) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = eventData(fd, a->generation_);
  if (a->inEpoll_) {
    if (::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev) == 0) {
      a->mask_ = mask;
      return;
    }
    // Closed by its owner, which will give it up soon: nothing left to watch.
    if (errno == ENOENT || errno == EBADF) {
      a->inEpoll_ = false;
      return;
    }
    throw ErrnoException(errno, "epoll_ctl");
  }
  int r = ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev);
  if (r < 0 && errno == EEXIST) r = ::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev);
  if (r < 0) throw ErrnoException(errno, "epoll_ctl");
  a->inEpoll_ = true;
  a->mask_ = mask;
}

}  // namespace Kel
