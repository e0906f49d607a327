// The nested reactors of <Kel/NestedReactor.h>: an owner's handler per event, the owner held
// for the call, nothing called once the reactor is retired or while the owner is uncounted.
#include <Kel/NestedReactor.h>
#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using KelTest::turn;

// Stands in for any object that owns reactors. A test sets the action, which runs between the two
// counters, so the second increment touches a member after the action may have dropped the last
// outside reference.
class Owner : public Kel::PtrInterface {
 public:
  class KelClock : public Kel::ClockReactor<Owner> {
   public:
    using ClockReactor::ClockReactor;
  };
  class KelFd : public Kel::ReadableReactor<Owner> {
   public:
    using ReadableReactor::ReadableReactor;
  };
  class KelConnect : public Kel::WritableReactor<Owner> {
   public:
    using WritableReactor::WritableReactor;
  };

  explicit Owner(bool* destroyed) : destroyed_(destroyed) {}
  void handle() {
    ++calls;
    if (action) action();
    // Still alive here whatever the action dropped: ASan would see a freed object.
    ++callsEnded;
  }

  int calls = 0;
  int callsEnded = 0;
  std::function<void()> action;
  Kel::Ptr<KelClock> clock;
  Kel::Ptr<KelFd> fd;
  Kel::Ptr<KelConnect> connect;

 protected:
  // A case attaches one reactor and leaves the other slots null, so retire is also called on empty
  // pointers here. The flag is set last, once the reactors are retired.
  ~Owner() override {
    Kel::retire(clock);
    Kel::retire(fd);
    Kel::retire(connect);
    *destroyed_ = true;
  }

 private:
  // Points at a local of the test, which must outlive the owner because the destructor writes
  // through it.
  bool* destroyed_;
};

class NestedReactorTest : public KelTest::PlatformTest {
 protected:
  // The activity is taken off the descriptor before the close, so it never watches a number the
  // system may hand out again. A test that opened no pair keeps -1 and skips this.
  void TearDown() override {
    if (pair_[0] >= 0) {
      if (activity_) activity_->descriptorIs(-1);
      ::close(pair_[0]);
      ::close(pair_[1]);
    }
    activity_ = nullptr;
    KelTest::PlatformTest::TearDown();
  }
  // The first end is watched and the second is the peer the test writes to. Non-blocking matters:
  // the drain loop below ends when a read finds nothing instead of hanging.
  void openPair() {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_), 0);
    activity_ = new Kel::FileDescriptor("pair");
    activity_->descriptorIs(pair_[0]);
  }

  Kel::Ptr<Kel::Clock const> clock_ = Kel::activityManager()->clock();
  Kel::Ptr<Kel::FileDescriptor> activity_;
  int pair_[2] = {-1, -1};
};

// Each kind of event, with a handler that drops the owner's last outside reference.
TEST_F(NestedReactorTest, AnEventRunsTheHandlerWithTheOwnerHeldForTheCall) {
  struct Case {
    char const* name;
    std::function<void(Owner&)> attach;  // the reactor, made on its notifier
    std::function<void(Owner&)> fire;
  } const cases[] = {
      {"clock time reached", [&](Owner& o) { o.clock = new Owner::KelClock(clock_, &o, &Owner::handle); },
       [](Owner& o) {
         // A time of now is already due, so the next turn runs the handler without waiting.
         o.clock->timeMinIs(Kel::now());
         EXPECT_TRUE(turn());
       }},
      {"descriptor readable", [&](Owner& o) { o.fd = new Owner::KelFd(activity_, &o, &Owner::handle); },
       [&](Owner&) {
         ASSERT_EQ(::write(pair_[1], "x", 1), 1);
         EXPECT_TRUE(turn());
       }},
      {"descriptor writable", [&](Owner& o) { o.connect = new Owner::KelConnect(activity_, &o, &Owner::handle); },
       [&](Owner&) {
         // An idle socket has room to send and so counts as writable. Left on, the notification
         // would also fire in later cases, which share this activity.
         activity_->notifyOnWritableIs(true);
         EXPECT_TRUE(turn());
         activity_->notifyOnWritableIs(false);
       }},
      {"pointed at another clock",
       [](Owner& o) { o.clock = new Owner::KelClock(Kel::Clock::clockNew(), &o, &Owner::handle); },
       [&](Owner& o) { Kel::reactorIs(o.clock, clock_, &o, &Owner::handle); }},
  };
  openPair();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    bool destroyed = false;
    Kel::Ptr<Owner> owner = new Owner(&destroyed);
    // A plain reference, not counted, so that the pointer above stays the only outside hold on the
    // owner.
    Owner& o = *owner;
    c.attach(o);
    EXPECT_EQ(o.calls, 0);
    int calls = 0;
    // The count is copied to a local before the drop, because the owner is gone by the time it is
    // checked.
    o.action = [&] {
      calls = o.calls;
      owner = nullptr;
    };
    // The last case runs the handler inside the re-point itself, with no turn of the loop.
    c.fire(o);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(destroyed);
    char drained[8];
    // Takes out the byte the readable case wrote. Otherwise the watched end would stay readable
    // into the next case.
    while (::read(pair_[0], drained, sizeof drained) > 0) {
    }
  }
}

TEST_F(NestedReactorTest, ARetiredOrUncountedOwnerIsNeverCalled) {
  bool destroyed = false;
  Kel::Ptr<Owner> owner = new Owner(&destroyed);
  // The slot is still null, so this call makes the reactor as well as pointing it at the clock.
  Kel::reactorIs(owner->clock, clock_, owner.ptr(), &Owner::handle);
  // Retiring empties the owner's slot; this second reference keeps the reactor alive so its state
  // can be checked.
  Kel::Ptr<Owner::KelClock> const kept = owner->clock;
  EXPECT_EQ(Kel::notifierOf(kept), clock_);
  // Due before it is retired, so the quiet turn below shows the effect of retiring and not just a
  // clock with nothing to report.
  kept->timeMinIs(Kel::now());
  Kel::retire(owner->clock);
  EXPECT_EQ(owner->clock, nullptr);
  EXPECT_EQ(kept->owner(), nullptr);
  EXPECT_TRUE(kept->zombie());
  EXPECT_FALSE(turn());
  EXPECT_EQ(owner->calls, 0);

  // An owner whose count is 0 (being built or destroyed) is not called, even by a re-point.
  Kel::Ptr<Owner::KelClock> const loose = new Owner::KelClock(Kel::Clock::clockNew(), nullptr, &Owner::handle);
  // Held by a plain pointer, so the count stays 0 until the Ptr further down takes it.
  Owner* const uncounted = new Owner(&destroyed);
  loose->ownerIs(uncounted);
  loose->notifierIs(clock_);
  EXPECT_EQ(uncounted->calls, 0);
  // The reactor is declared before the counted owner and so outlives it; clearing the link keeps
  // it from pointing at a destroyed object.
  loose->ownerIs(nullptr);
  Kel::Ptr<Owner> const counted = uncounted;

  // A null notifier retires the reactor there.
  Kel::reactorIs(counted->clock, clock_, counted.ptr(), &Owner::handle);
  ASSERT_TRUE(counted->clock);
  Kel::reactorIs(counted->clock, Kel::Ptr<Kel::Clock const>(), counted.ptr(), &Owner::handle);
  EXPECT_EQ(counted->clock, nullptr);
  EXPECT_EQ(Kel::notifierOf(counted->clock), nullptr);
}

}  // namespace
