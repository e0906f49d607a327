// Kel::Keep and Kel::Life, and the hostile-reactor fixture tried on the sample counter.
#include "SampleCounter.h"

#include <Kel/Life.h>
#include <KelTest/Fixture.h>
#include <KelTest/Hostile.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Holds itself with a Keep both while being built and while being destroyed. destroyed_ points
// outside the object, so the test can read it after the object is gone.
struct Probe : Kel::PtrInterface {
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {
    // Built with a count of 0: a hold taken here must not destroy it when it ends.
    Kel::Keep const keep(this);
  }
  ~Probe() override {
    // The count has already dropped to 0 here, so a hold that destroyed on its way out would run
    // this destructor a second time.
    Kel::Keep const keep(this);
    *destroyed_ = true;
  }
  bool* destroyed_;
};

TEST(KeepTest, HoldsForTheScopeAndLeavesObjectsBeingBuiltOrDestroyedAlone) {
  bool destroyed = false;
  Kel::Ptr<Probe> p = new Probe(&destroyed);
  ASSERT_FALSE(destroyed);
  {
    Kel::Keep const keep(p.ptr());
    EXPECT_EQ(p->references(), 2u);
    // p is about to be cleared, so a plain pointer is needed to look at the count while keep alone
    // holds the object.
    Probe* const raw = p.ptr();
    p = nullptr;
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(raw->references(), 1u);
  }
  EXPECT_TRUE(destroyed);
  Kel::Keep const none(nullptr);
}

TEST(LifeTest, AWatchOutlivesItsOwnerAndReadsDeadFromItsDestructorOn) {
  struct Owner {
    Kel::Life life;
  };
  auto* owner = new Owner;
  Kel::Life::Watch const w = owner->life.watch();
  EXPECT_TRUE(w.alive());
  delete owner;
  EXPECT_FALSE(w);
  Kel::Life early;
  Kel::Life::Watch const e = early.watch();
  // end() turns the watch dead while the Life itself still exists; the owner above did it by being
  // destroyed.
  early.end();
  EXPECT_FALSE(e.alive());
}

class HostileSampleTest : public KelTest::PlatformTest {
 protected:
  using Counter = Sample::SampleCounter;

  // Each handler only passes its attribute id to hit(), so a case is told by its phase and the
  // attribute notified.
  class Reactor : public KelTest::HostileReactor<Counter::NotifieeConst> {
   public:
    using HostileReactor::HostileReactor;
    void onFileDesc() override { hit(Counter::fileDescId); }
    void onBytes() override { hit(Counter::bytesId); }
    void onWritableCount() override { hit(Counter::writableCountId); }
  };

  void TearDown() override {
    // hostile_ goes first, while the pairs its callbacks use and the base fixture are still in
    // place.
    hostile_.reset();
    KelTest::PlatformTest::TearDown();
  }

  // A socket pair per activity: the counter reads end 0, the test writes end 1.
  struct Pair {
    int fd[2] = {-1, -1};
    Kel::Ptr<Kel::FileDescriptor> activity;
    void open(char const* name) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0);
      activity = new Kel::FileDescriptor(name);
      activity->descriptorIs(fd[0]);
    }
    void send() const { ASSERT_EQ(::write(fd[1], "abc", 3), 3); }
    void close() {
      // The activity lets go of the descriptor before the number is closed, or it could go on
      // using a number that the system hands out again.
      if (activity) activity->descriptorIs(-1);
      activity = nullptr;
      for (int& f : fd)
        if (f >= 0) ::close(f), f = -1;
    }
  };

  void makeHostile() {
    using H = KelTest::Hostile<Counter>;
    H::Subject s;
    s.make = [this] {
      first_.open("first");
      second_.open("second");
      return Counter::SampleCounterIs("counter");
    };
    s.watch = [](Counter* c, KelTest::HostileRun& run) {
      return Kel::Ptr<Kel::NotifieeBase>(new Reactor(c, run));
    };
    // The 3 bytes are sent before the counter gets the activity, so input is already waiting when
    // it is attached.
    s.phases[U32(KelTest::HostilePhase::enable)] = [this](H& h) {
      first_.send();
      first_.activity->notifyOnWritableIs(true);
      h.subject()->fileDescIs(first_.activity);
    };
    s.phases[U32(KelTest::HostilePhase::receive)] = [this](H& h) {
      // The count is taken before sending and the wait is for growth, so the phase does not depend
      // on how many bytes came earlier.
      U32 const had = h.subject()->bytes();
      first_.send();
      h.waitFor([&] { return h.subject()->bytes() > had; });
    };
    // Shutting the writing side makes end 0 read end-of-file; the phase is over once the activity
    // no longer asks for readability.
    s.phases[U32(KelTest::HostilePhase::error)] = [this](H& h) {
      ::shutdown(first_.fd[1], SHUT_WR);
      h.waitFor([&] { return !first_.activity->notifyOnReadable(); });
    };
    s.phases[U32(KelTest::HostilePhase::disable)] = [](H& h) { h.subject()->fileDescIs(nullptr); };
    s.disable = [](Counter& c) { c.fileDescIs(nullptr); };
    s.reconfigure = [this](Counter& c) { c.fileDescIs(second_.activity); };
    s.end = [this] {
      first_.close();
      second_.close();
    };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  Pair first_;
  Pair second_;
  std::unique_ptr<KelTest::Hostile<Counter>> hostile_;
};

// The counter re-pointed from its own handler's notification: fileDescIs goes on to tell its
// observers, which a dropped counter must survive.
TEST_F(HostileSampleTest, ACounterDroppedByAnObserverOfItsFirstReadSurvivesItsOwnSetter) {
  makeHostile();
  hostile_->run({KelTest::HostilePhase::enable, Counter::bytesId, KelTest::HostileAction::drop});
}

TEST_F(HostileSampleTest, EveryNotificationOfTheCounterSurvivesEveryAction) {
  makeHostile();
  // The survey's list is checked for pairs that must occur, because a sweep over a list without
  // them would pass and leave them untested.
  std::vector<KelTest::HostileCase> const cases = hostile_->survey();
  auto const has = [&](KelTest::HostilePhase p, Kel::AttributeId a) {
    for (auto const& c : cases)
      if (c.phase == p && c.attr == a) return true;
    return false;
  };
  EXPECT_TRUE(has(KelTest::HostilePhase::enable, Counter::bytesId));
  EXPECT_TRUE(has(KelTest::HostilePhase::enable, Counter::fileDescId));
  EXPECT_TRUE(has(KelTest::HostilePhase::receive, Counter::bytesId));
  EXPECT_TRUE(has(KelTest::HostilePhase::disable, Counter::fileDescId));
  EXPECT_GT(hostile_->sweep(), 0u);
}

}  // namespace
