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
// - A time reactor fires once per arming (timeMinIs with a finite time), ordered by time and
//   then by arming; the scheduler parks it at +infinity just before onTime(). A new
//   reactor reads 0.0 and is not armed. A reactor that is withdrawn, retired, detached or
//   destroyed is not in the set.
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

   private:
    friend class ActivityManager;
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
  U32 mask_ = 0;              // what epoll has, while inEpoll_
  U32 generation_ = 0;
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
  void maskUpdate(FileDescriptor* a);
  void maskChanged(FileDescriptor* a);
  void masksFlush();
  void maskPendingDel(FileDescriptor* a) noexcept;
  void timerJoin(Clock::NotifieeConst* r);
  void timerLeave(Clock::NotifieeConst* r) noexcept;
  void timersOfClockDel(Clock const* c) noexcept;
  bool deliverEvents(double maxWait);
  bool fireTimers();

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
