#pragma once
// The process's event loop: descriptor activities, clocks and the current time.
//
// One epoll descriptor and one ordered set of armed time reactors serve the whole process,
// on one thread. Everything is delivered synchronously, one notification pass per event:
// - A descriptor activity is in epoll, level-triggered, while it has a descriptor and a
//   notification switched on. No event of a descriptor it gave up is delivered afterwards,
//   not even later in the same turn; it never closes a descriptor. Events are filtered by
//   the switches as they stand when delivered; a switch change of an activity already in
//   epoll reaches the kernel just before the next wait, so one turned off and on again
//   before then (a handler that stops reading and resumes) costs no system call.
// - Owners may close a descriptor before giving it up and hand its number to a new file:
//   descriptorIs(n) registers n afresh, whatever the activity watched before. A registration
//   the kernel keeps for a file closed here but held elsewhere (a dup, a forked child), which
//   no epoll_ctl reaches any more, is dropped with the whole epoll set, made anew, as soon as
//   it reports; a change the kernel refuses before a wait is counted and traced, never thrown.
// - A hang-up or error that no pass takes (reading and writing off) ends the descriptor's
//   watch, and the exception pass tells the owner when its switch is on; the next switch
//   change watches it again.
// - A time reactor fires once per arming (timeMinIs with a finite time), ordered by time and
//   then by arming; the scheduler parks it at +infinity just before onTime(). A new
//   reactor reads 0.0 and is not armed. A reactor that is withdrawn, retired, detached or
//   destroyed is not in the set; one that comes due while no Ptr holds it (on the stack, a
//   plain member) is never called and leaves the set, which a debug build asserts (without
//   ORVAN_THREADSAFE_PTR, where the count may be a release on its way here).
// - Everything here is used on the loop's thread (the one running turns). With
//   ORVAN_THREADSAFE_PTR one thing may be done elsewhere: dropping the last reference to a
//   time reactor, which then leaves the set and is destroyed on the loop's thread, woken for
//   it. Clocks, timer wheels, descriptor activities and their reactors are released on the
//   loop's thread only.
// - now() is live monotonic time, or a manual value that only a test moves; coarseNow() is
//   the same time to within a kernel tick, cheaper to read.
#include <Kel/Entity.h>
#include <Kel/Notifier.h>
#include <Kel/Ptr.h>

#include <memory>

namespace Kel {

// Accepted wherever a reactor is made, usually null; delivery is always immediate.
class ActivityConfig : public PtrInterface {};

class ActivityManager;

// A group of time reactors serviced by the activity manager.
class Clock : public Notifier {
 public:
  class NotifieeConst : public NotifieeOf<Clock, NotifieeBase> {
   public:
    NotifieeConst() = default;
    explicit NotifieeConst(Clock const* c, Hold h = Hold::counted) : NotifieeOf(c, h) {}
    explicit NotifieeConst(Ptr<Clock const> const& c, Hold h = Hold::counted) : NotifieeOf(c, h) {}
    // 0.0 for a new reactor; +infinity while parked.
    double timeMin() const noexcept { return timeMin_; }
    // A finite t arms the reactor: onTime() at the first turn with now() >= t (t <= now: the
    // next turn). +infinity or NaN parks it.
    void timeMinIs(double t);
    virtual void onTime() {}

   protected:
    ~NotifieeConst() override;
    void onRegistrationChange() final;
#if KEL_THREADSAFE_PTR
    // Off the loop's thread the object is handed to it to be destroyed there.
    void zeroReferencesIs() override;
#endif

   private:
    friend class ActivityManager;
#if KEL_THREADSAFE_PTR
    void destroyNow() { PtrInterface::zeroReferencesIs(); }
#endif
    double timeMin_ = 0.0;
    U64 armedSeq_ = 0;  // 0: not armed
    bool inSet_ = false;
  };
  using Notifiee = NotifieeConst;

  static Ptr<Clock> clockNew();
  TypeInfo const& fwkType() const override;
  static TypeInfo const& typeInfo();

 protected:
  Clock() = default;
  // Weak reactors still attached leave the set; they keep their time.
  ~Clock() override;
};

class FileDescriptor : public Entity {
 public:
  enum AttrId : AttributeId {
    descriptorId = firstAttributeId,
    nonBlockingId,
    notifyOnReadableId,
    notifyOnWritableId,
    notifyOnExceptionId,
    readableCountId,
    writableCountId,
    exceptionCountId
  };
  class NotifieeConst : public NotifieeOf<FileDescriptor, Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onReadableCount() {}
    virtual void onWritableCount() {}
    virtual void onExceptionCount() {}
  };
  using Notifiee = NotifieeConst;

  explicit FileDescriptor(Name const& name) : Entity(name) {}

  int descriptor() const noexcept { return descriptor_; }
  // Watches fd from now on; a negative number watches nothing. Failure to watch throws
  // ErrnoException(errno, "epoll_ctl"); the activity keeps the number and retries at the
  // next switch change.
  void descriptorIs(int fd);
  bool nonBlocking() const noexcept { return nonBlocking_; }
  // Applied to the current descriptor at every call, so a new descriptor gets it too.
  // Failure: ErrnoException(errno, "fcntl").
  void nonBlockingIs(bool on);
  bool notifyOnReadable() const noexcept { return notifyOnReadable_; }
  void notifyOnReadableIs(bool on);
  bool notifyOnWritable() const noexcept { return notifyOnWritable_; }
  void notifyOnWritableIs(bool on);
  bool notifyOnException() const noexcept { return notifyOnException_; }
  void notifyOnExceptionIs(bool on);
  U32 readableCount() const noexcept { return readableCount_; }
  U32 writableCount() const noexcept { return writableCount_; }
  U32 exceptionCount() const noexcept { return exceptionCount_; }

  TypeInfo const& fwkType() const override;
  static TypeInfo const& typeInfo();

 protected:
  // Stops watching; never closes the descriptor.
  ~FileDescriptor() override;

 private:
  friend class ActivityManager;
  void readableCountInc();
  void writableCountInc();
  void exceptionCountInc();
  void switchIs(bool& field, bool on);

  int descriptor_ = -1;
  bool nonBlocking_ = false;
  bool notifyOnReadable_ = true;
  bool notifyOnWritable_ = false;
  bool notifyOnException_ = false;
  bool watching_ = false;  // the manager's table maps descriptor_ to this activity
  bool inEpoll_ = false;
  bool maskPending_ = false;  // in the manager's list of masks to apply before the next wait
  U32 pendingSlot_ = 0;       // where in that list
  U32 mask_ = 0;              // what epoll has, while inEpoll_
  U32 generation_ = 0;        // of the registration in epoll, while inEpoll_
  U32 readableCount_ = 0;
  U32 writableCount_ = 0;
  U32 exceptionCount_ = 0;
};

// One per process, never destroyed.
class ActivityManager : public PtrInterface {
 public:
  Ptr<Clock> clock() const;  // the process's activity clock
  double now() const noexcept;
  // One turn: descriptor events (waiting at most maxWaitSeconds, less when a timer is due
  // earlier in real time), then the due timers. True when anything was delivered.
  bool runOnce(double maxWaitSeconds);
  // runOnce(infinity) until stop(), which a handler calls.
  void run();
  void stop() noexcept;

  // Manual time for tests: now() reads t until manualTimeDel(), and turns never wait for a
  // timer in real time.
  void manualTimeIs(double t) noexcept;
  void manualTimeDel() noexcept;
  bool manualTime() const noexcept;

  // Diagnostics (the test fixture checks them).
  U32 watchedDescriptors() const noexcept;  // activities holding a descriptor
  U32 armedTimers() const noexcept;
  double nextTimeMin() const noexcept;  // +infinity when nothing is armed
  // epoll_ctl refusals met before a wait (a descriptor closed or its number reused since
  // its switches changed): each traced; the activity is out of epoll until its next change.
  U32 registrationFailures() const noexcept;

 private:
  friend class FileDescriptor;
  friend class Clock;
  friend class Clock::NotifieeConst;
  friend Ptr<ActivityManager> activityManager();
  friend double coarseNow() noexcept;
  struct Impl;
  ActivityManager();
  ~ActivityManager() override;

  void watchIs(FileDescriptor* a, int fd);
  void watchDel(FileDescriptor* a) noexcept;
  void registrationAdd(FileDescriptor* a);
  int registrationDel(FileDescriptor* a) noexcept;
  void registrationGone(FileDescriptor* a) noexcept;
  void registrationFailed(FileDescriptor* a, char const* op, int err) noexcept;
  void maskChanged(FileDescriptor* a);
  void masksFlush() noexcept;
  void maskFlush(FileDescriptor* a) noexcept;
  void maskPendingDel(FileDescriptor* a) noexcept;
  void strayEvent(U64 data, U64 wait) noexcept;
  void epollRebuild() noexcept;
  void timerJoin(Clock::NotifieeConst* r);
  void timerLeave(Clock::NotifieeConst* r) noexcept;
  void timersOfClockDel(Clock const* c) noexcept;
  void unheldTimerDel(Clock::NotifieeConst* r) noexcept;
  bool deliverEvents(double maxWait);
  bool fireTimers();
#if KEL_THREADSAFE_PTR
  void releaseOnLoopThread(Clock::NotifieeConst* r) noexcept;
  bool releasePending(Clock::NotifieeConst const* r) noexcept;
  void releasesDrain() noexcept;
#endif

  std::unique_ptr<Impl> impl_;
};
using ActivityManagerConfig = ActivityManager;

// Created on first use; SIGPIPE is ignored from then on.
Ptr<ActivityManager> activityManager();
double now() noexcept;
// now() as of the kernel's last tick (a few milliseconds behind it at most), at a fraction of
// its cost: for a time budget read after every item of a burst, its start taken with
// coarseNow() too. Manual time reads as in now().
double coarseNow() noexcept;

}  // namespace Kel
