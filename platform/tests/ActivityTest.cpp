/*
 * Exercises the process's single activity loop through its two kinds of reactors, timers on clocks
 * and watchers of file descriptors. The fixture tests run on manual time: ManualTime::set only
 * moves the clock, turn() runs the loop once, and ManualTime::advance runs it at the due times it
 * passes. Descriptor tests drive socket pairs and compare a log of handler calls with the expected
 * letters. The later ones also read the kernel's own view under /proc, because the loop's counters
 * cannot reveal a registration it has lost track of. The manager is shared by the whole process,
 * so descriptors are given up and timers parked or released before a test ends.
 */
#include <Kel/Activity.h>
#include <Kel/Exception.h>
#include <KelTest/Child.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Ost/TimerWheel.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using KelTest::ManualTime;
using KelTest::turn;

// --- time reactors --------------------------------------------------------------------------

struct Timer : Kel::Clock::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::string name;
  // Not owned and shared by several timers, to compare their firing order; null when a test does
  // not care.
  std::vector<std::string>* order = nullptr;
  std::function<void()> action;
  std::vector<double> firedAt;
  std::vector<Kel::AttributeId> failures;
  double timeMinInOnTime = 0.0;
  void onTime() override {
    firedAt.push_back(Kel::now());
    // Sampled inside the handler, since a reading taken afterwards could not tell parking before
    // the call from parking after it.
    timeMinInOnTime = timeMin();
    if (order) order->push_back(name);
    // Runs last, so that an action that throws or re-arms the timer finds the records above
    // already complete.
    if (action) action();
  }
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
};

// The tests rely on manual time reading 1000.0 when they begin; the due times in them are chosen
// around that value.
class ClockTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<Kel::ActivityManager> m_ = Kel::activityManager();
  Kel::Ptr<Kel::Clock const> clock_ = m_->clock();
};

TEST_F(ClockTest, FiresOncePerArmingParkedBeforeOnTime) {
  Kel::Ptr<Timer> t = new Timer(clock_);
  // Due at 1000.5: the advance to 1000.25 is too early, and the set to 1000.75 runs no loop. The
  // turn after it fires once, and the handler sees the current 1000.75 rather than the due time.
  t->timeMinIs(1000.5);
  EXPECT_EQ(m_->armedTimers(), 1u);
  EXPECT_EQ(m_->nextTimeMin(), 1000.5);
  ManualTime::advance(0.25);
  EXPECT_TRUE(t->firedAt.empty());
  // Time passing inside a handler fires nothing; until the loop services it the timer
  // still reads its finite due time.
  ManualTime::set(1000.75);
  EXPECT_TRUE(t->firedAt.empty());
  EXPECT_EQ(t->timeMin(), 1000.5);
  EXPECT_TRUE(turn());
  EXPECT_EQ(t->firedAt, std::vector<double>{1000.75});
  EXPECT_EQ(t->timeMinInOnTime, Kel::infinity);
  EXPECT_EQ(t->timeMin(), Kel::infinity);
  EXPECT_EQ(m_->armedTimers(), 0u);
  ManualTime::advance(100.0);
  EXPECT_EQ(t->firedAt.size(), 1u);
  EXPECT_FALSE(turn());
}

TEST_F(ClockTest, ZeroAndPassedTimesFireAtTheNextTurnNotInsideTheCall) {
  // The clock reads 1000.0, so 1000.0 itself counts as due. The 0.0 arms because it is passed to
  // timeMinIs; a new reactor reads 0.0 as well but is not armed.
  for (double when : {0.0, 999.0, 1000.0, -Kel::infinity}) {
    SCOPED_TRACE(when);
    Kel::Ptr<Timer> t = new Timer(clock_);
    t->timeMinIs(when);
    EXPECT_TRUE(t->firedAt.empty());
    EXPECT_TRUE(turn());
    EXPECT_EQ(t->firedAt.size(), 1u);
  }
}

TEST_F(ClockTest, NewAndParkedReactorsNeverFire) {
  Kel::Ptr<Timer> fresh = new Timer(clock_);
  Kel::Ptr<Timer> parked = new Timer(clock_);
  Kel::Ptr<Timer> nan = new Timer(clock_);
  parked->timeMinIs(1000.5);
  parked->timeMinIs(Kel::infinity);  // cancels
  // NaN compares false with every number, so it could be neither sorted nor found due. It is
  // expected to end up as +infinity, the parked value.
  nan->timeMinIs(std::nan(""));
  EXPECT_EQ(fresh->timeMin(), 0.0);
  EXPECT_EQ(nan->timeMin(), Kel::infinity);
  EXPECT_EQ(m_->armedTimers(), 0u);
  EXPECT_EQ(m_->nextTimeMin(), Kel::infinity);
  EXPECT_FALSE(turn());
  ManualTime::advance(1e6);
  EXPECT_TRUE(fresh->firedAt.empty());
  EXPECT_TRUE(parked->firedAt.empty());
  EXPECT_TRUE(nan->firedAt.empty());
}

TEST_F(ClockTest, ReArmingInsideOnTimeRepeats) {
  Kel::Ptr<Timer> t = new Timer(clock_);
  t->action = [&] { t->timeMinIs(Kel::now() + 1.0); };
  t->timeMinIs(1001.0);
  // From 1000.0 to 1003.5 this passes 1001, 1002 and 1003; the third firing arms 1004.0, which
  // lies beyond the end and stays pending.
  ManualTime::advance(3.5);  // walks through every due time: the handler sees exact times
  EXPECT_EQ(t->firedAt, (std::vector<double>{1001.0, 1002.0, 1003.0}));
  EXPECT_EQ(t->timeMin(), 1004.0);
  EXPECT_EQ(Kel::now(), 1003.5);

  // Armed during the timer step for a time already passed: the next turn, not this one.
  t->action = [&] { t->timeMinIs(0.0); };
  // Each turn serves one arming, so the count goes from 3 to 4 and then to 5. Otherwise a timer
  // that keeps arming itself in the past would hold the loop in a single turn for good.
  t->timeMinIs(0.0);
  EXPECT_TRUE(turn());
  EXPECT_EQ(t->firedAt.size(), 4u);
  EXPECT_TRUE(turn());
  EXPECT_EQ(t->firedAt.size(), 5u);
  // The last firing armed it once more, so it is parked by hand to leave nothing due.
  t->timeMinIs(Kel::infinity);
}

// Three timers share 1001.0 on three different clocks, so only the order of arming can separate
// them. "late" is armed first and "first" last, which shows that time counts before arming order.
TEST_F(ClockTest, OrderedByTimeThenArmingAcrossClocksAndWheels) {
  auto wheel = Ost::TimerWheel::TimerWheelIs();
  auto other = Kel::Clock::clockNew();
  struct Arm {
    char const* name;
    // A plain pointer: the clocks are kept alive by clock_, wheel and other for as long as the
    // table is used.
    Kel::Clock const* clock;
    double at;
  };
  Arm const arms[] = {{"late", clock_.ptr(), 1002.0},  {"w1", wheel.ptr(), 1001.0},
                      {"c1", clock_.ptr(), 1001.0},    {"o1", other.ptr(), 1001.0},
                      {"first", wheel.ptr(), 1000.5}};
  std::vector<std::string> order;
  std::vector<Kel::Ptr<Timer>> timers;
  // Matches by index, so timers[i] has to be the reactor built from arms[i].
  auto armAll = [&] {
    for (size_t i = 0; i < timers.size(); ++i) timers[i]->timeMinIs(arms[i].at);
  };
  for (auto const& a : arms) {
    Kel::Ptr<Timer> t = new Timer(a.clock);
    t->name = a.name;
    t->order = &order;
    timers.push_back(t);
  }
  std::vector<std::string> const expected{"first", "w1", "c1", "o1", "late"};

  armAll();  // all due in one turn
  ManualTime::set(1003.0);
  EXPECT_TRUE(turn());
  EXPECT_EQ(order, expected);

  order.clear();
  // All five have fired and are parked, so the clock can go back and the same due times lie ahead
  // again.
  ManualTime::set(1000.0);
  armAll();  // one turn at each due time
  // The loop stops at 1000.5, 1001.0 and 1002.0 on the way, which is why the last checks see exact
  // due times and not 1003.0 as in the first round.
  ManualTime::advance(3.0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(timers[1]->firedAt.back(), 1001.0);
  EXPECT_EQ(timers[0]->firedAt.back(), 1002.0);
}

TEST_F(ClockTest, AFiringReactorMayCancelReArmOrReleaseAnotherDueInTheSameTurn) {
  Kel::Ptr<Timer> a = new Timer(clock_);
  Kel::Ptr<Timer> cancelled = new Timer(clock_);
  Kel::Ptr<Timer> rearmed = new Timer(clock_);
  Kel::Ptr<Timer> released = new Timer(clock_);
  // All four are due together and a is armed first, so its action changes the others before they
  // come up. The braces copy the pointers, but the copies end with this loop and the named
  // variables are again the holders.
  for (auto const& t : {a, cancelled, rearmed, released}) t->timeMinIs(1001.0);
  // Lives outside the reactor, which is gone by the time the flag is read.
  bool releasedFired = false;
  released->action = [&] { releasedFired = true; };
  a->action = [&] {
    cancelled->timeMinIs(Kel::infinity);
    rearmed->timeMinIs(1001.0);  // a new arming: the next turn
    released = nullptr;          // held only by the turn now: skipped, then gone
  };
  ManualTime::set(1001.0);
  EXPECT_TRUE(turn());
  EXPECT_EQ(a->firedAt.size(), 1u);
  EXPECT_TRUE(cancelled->firedAt.empty());
  EXPECT_TRUE(rearmed->firedAt.empty());
  EXPECT_FALSE(releasedFired);
  // Only rearmed is left: a has fired, cancelled is parked and released no longer exists.
  EXPECT_EQ(m_->armedTimers(), 1u);
  EXPECT_TRUE(turn());
  EXPECT_EQ(rearmed->firedAt.size(), 1u);
}

TEST_F(ClockTest, WithdrawnRetiredDetachedAndDestroyedReactorsAreNotInTheSet) {
  auto weakClock = Kel::Clock::clockNew();
  Kel::Ptr<Timer> withdrawn = new Timer(clock_);
  Kel::Ptr<Timer> retired = new Timer(clock_);
  Kel::Ptr<Timer> detached = new Timer(clock_);
  Kel::Ptr<Timer> destroyed = new Timer(clock_);
  // Held weakly, so that dropping weakClock below really ends the clock; a strong reactor would
  // keep it alive.
  Kel::Ptr<Timer> orphaned = new Timer(weakClock.ptr(), Kel::Hold::weak);
  for (auto const& t : {withdrawn, retired, detached, destroyed, orphaned}) t->timeMinIs(1001.0);
  EXPECT_EQ(m_->armedTimers(), 5u);

  withdrawn->isRegisteredNotifieeIs(false);
  retired->zombieIs(true);
  detached->notifierIs(static_cast<Kel::Clock const*>(nullptr));
  destroyed = nullptr;
  weakClock = nullptr;  // its weak reactor loses the clock
  EXPECT_EQ(orphaned->notifier(), nullptr);
  EXPECT_EQ(m_->armedTimers(), 0u);
  ManualTime::advance(2.0);
  // destroyed is missing from this list because its pointer is null by now.
  for (auto const& t : {withdrawn, retired, detached, orphaned}) {
    EXPECT_TRUE(t->firedAt.empty());
    EXPECT_EQ(t->timeMin(), 1001.0);  // each keeps the time it was given
  }

  // Back in the set with the time they kept, already passed: the next turn.
  withdrawn->isRegisteredNotifieeIs(true);
  detached->notifierIs(clock_);
  orphaned->notifierIs(Ost::TimerWheel::TimerWheelIs());
  // The clock reads 1002.0 after the advance, so the 1001.0 these three kept is already due.
  // retired is still a zombie and stays out.
  EXPECT_EQ(m_->armedTimers(), 3u);
  EXPECT_TRUE(turn());
  EXPECT_EQ(withdrawn->firedAt.size(), 1u);
  EXPECT_EQ(detached->firedAt.size(), 1u);
  EXPECT_EQ(orphaned->firedAt.size(), 1u);
  EXPECT_TRUE(retired->firedAt.empty());
}

// A retired or withdrawn reactor holding its clock weakly is out of the set when the clock
// goes; brought back afterwards it has no clock, and nothing arms it.
TEST_F(ClockTest, ReactorsOutOfTheSetLoseADyingClock) {
  auto clock = Kel::Clock::clockNew();
  Kel::Ptr<Timer> retired = new Timer(clock.ptr(), Kel::Hold::weak);
  Kel::Ptr<Timer> withdrawn = new Timer(clock.ptr(), Kel::Hold::weak);
  for (auto const& t : {retired, withdrawn}) t->timeMinIs(1001.0);
  retired->zombieIs(true);
  withdrawn->isRegisteredNotifieeIs(false);
  // Drops the last reference, as both reactors hold weakly. Neither is in the timer set at this
  // moment, yet both must learn that the clock is gone, or bringing them back would arm them on a
  // dead object.
  clock = nullptr;
  retired->zombieIs(false);
  withdrawn->isRegisteredNotifieeIs(true);
  for (auto const& t : {retired, withdrawn}) EXPECT_EQ(t->notifier(), nullptr);
  EXPECT_EQ(m_->armedTimers(), 0u);
  ManualTime::advance(2.0);
  turn();
  for (auto const& t : {retired, withdrawn}) EXPECT_TRUE(t->firedAt.empty());
}

TEST_F(ClockTest, ExceptionFromOnTimeGoesToItsReactorAndTheOthersStillFire) {
  Kel::Ptr<Timer> failing = new Timer(clock_);
  Kel::Ptr<Timer> next = new Timer(clock_);
  failing->action = [] { throw Kel::RangeException("timer failed"); };
  // Armed first for the same time, so it throws before next has its chance to run in that turn.
  failing->timeMinIs(1000.5);
  next->timeMinIs(1000.5);
  ManualTime::advance(1.0);
  // The exception reaches the handler of the reactor that threw, under attribute id 0, and is
  // traced as well. The timer was parked before the call, so the throw does not make it fire
  // again.
  EXPECT_EQ(failing->failures, std::vector<Kel::AttributeId>{0});
  EXPECT_EQ(next->firedAt.size(), 1u);
  EXPECT_EQ(failing->timeMin(), Kel::infinity);
  EXPECT_TRUE(traces_->contains("Kel", "timer failed"));
}

// A plain TEST without the fixture, because it needs live time.
TEST(ActivityManager, OneManagerOneClockSigpipeIgnoredAndLiveTime) {
  auto m = Kel::activityManager();
  EXPECT_EQ(m, Kel::activityManager());
  EXPECT_EQ(m->clock(), Kel::activityManager()->clock());
  Kel::Ptr<Kel::Clock const> c = static_cast<Kel::ActivityManagerConfig*>(m.ptr())->clock();
  EXPECT_EQ(c, m->clock());
  struct sigaction sa {};
  // A null new action only reads the current one. With SIGPIPE ignored, writing to a closed peer
  // fails with EPIPE instead of ending the process.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);

  EXPECT_FALSE(m->manualTime());
  auto monotonic = [] {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  // Two direct readings of CLOCK_MONOTONIC bracket the loop's time, which checks its source and
  // its scale together.
  double before = monotonic();
  double now = Kel::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, monotonic());
  // The coarse reading is the same scale, a tick behind at most (a second: a loaded machine's
  // preemption, not a tick, is what the bound allows for).
  double const coarse = Kel::coarseNow();
  now = Kel::now();
  EXPECT_LE(coarse, now);
  EXPECT_GT(coarse, now - 1.0);
  {
    // Leaving the inner scope brings back the outer time, and leaving the outer one brings back
    // live time. Both values are exact as doubles, so they can be compared for equality.
    ManualTime outer(4096.0);
    {
      ManualTime inner(2048.0);
      EXPECT_EQ(Kel::now(), 2048.0);
      EXPECT_EQ(Kel::coarseNow(), 2048.0);
    }
    EXPECT_EQ(Kel::now(), 4096.0);
  }
  EXPECT_FALSE(m->manualTime());
  EXPECT_GE(Kel::now(), now);
}

TEST(ActivityManager, RealTimeTurnWaitsOnlyUntilTheNextTimerAndRunStops) {
  auto m = Kel::activityManager();
  Kel::Ptr<Timer> t = new Timer(m->clock());
  t->timeMinIs(Kel::now() + 0.002);
  auto start = std::chrono::steady_clock::now();
  // Shorter than the 60 s given to runOnce, so a loop that slept out its argument would fail the
  // check and not just be slow.
  auto bound = std::chrono::seconds(30);
  // The timer, not the 60 s, ends each wait.
  while (t->firedAt.empty() && std::chrono::steady_clock::now() - start < bound) m->runOnce(60.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  EXPECT_EQ(t->firedAt.size(), 1u);

  // Armed for the present, so it is due at once; run() has no bound of its own and comes back only
  // because the handler calls stop().
  t->action = [&] { m->stop(); };
  t->timeMinIs(Kel::now());
  m->run();
  EXPECT_EQ(t->firedAt.size(), 2u);
}

// --- descriptors -----------------------------------------------------------------------------

// Both ends non-blocking; end 1 is the one watched.
struct SocketPair {
  // -1 marks an end that is closed or handed on. A test that gives a number away sets it so, or
  // the destructor would close a number that is no longer the pair's.
  int fd[2] = {-1, -1};
  explicit SocketPair(int flags = SOCK_NONBLOCK) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fd), 0);
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void send(char const* bytes = "x") const { EXPECT_GT(::write(fd[0], bytes, std::strlen(bytes)), 0); }
  // Needs the non-blocking pair: the read on an empty socket then fails and ends the loop, where a
  // blocking one would hang. End of file ends it too.
  void drain() const {
    char buf[256];
    while (::read(fd[1], buf, sizeof buf) > 0) {
    }
  }
  void closePeer() {
    ::close(fd[0]);
    fd[0] = -1;
  }
};

// Records "r", "w" and "e" in the order the passes come.
struct FdSeen : Kel::FileDescriptor::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::string log;
  // Called after the counter and the log are updated, so a callback that throws or releases the
  // activity still leaves its call on record.
  std::function<void()> onReadable, onWritable;
  std::vector<Kel::AttributeId> failures;
  int readable = 0, writable = 0, exception = 0;
  void onReadableCount() override {
    ++readable;
    log += 'r';
    if (onReadable) onReadable();
  }
  void onWritableCount() override {
    ++writable;
    log += 'w';
    if (onWritable) onWritable();
  }
  void onExceptionCount() override {
    ++exception;
    log += 'e';
  }
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
};

// The activity does not take over the descriptor: descriptorIs(-1) ends the watch, and closing the
// number stays with the caller.
Kel::Ptr<Kel::FileDescriptor> activity(int fd, char const* name = "fd") {
  Kel::Ptr<Kel::FileDescriptor> a = new Kel::FileDescriptor(name);
  a->descriptorIs(fd);
  return a;
}

// Expects an open descriptor: on failure fcntl returns -1, which has every bit set and would read
// as true. The flag belongs to the open file, so duplicates of a descriptor share it.
bool nonBlockingFlag(int fd) { return ::fcntl(fd, F_GETFL) & O_NONBLOCK; }

class DescriptorTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<Kel::ActivityManager> m_ = Kel::activityManager();
};

TEST_F(DescriptorTest, ReadableThenWritableEachOnePass) {
  SocketPair p;
  auto a = activity(p.fd[1]);
  EXPECT_TRUE(a->notifyOnReadable());
  EXPECT_FALSE(a->notifyOnWritable());
  EXPECT_FALSE(a->notifyOnException());
  a->notifyOnWritableIs(true);
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  Kel::Ptr<FdSeen> second = new FdSeen(a);
  p.send("abc");
  // Both reactors get the readable pass and then the writable one. The counters advance once per
  // pass and not once per reactor, hence 1 with two reactors attached.
  EXPECT_TRUE(turn());
  EXPECT_EQ(s->log, "rw");
  EXPECT_EQ(second->log, "rw");
  EXPECT_EQ(a->readableCount(), 1u);
  EXPECT_EQ(a->writableCount(), 1u);
  // Level-triggered: reported at every turn until drained.
  EXPECT_TRUE(turn());
  EXPECT_EQ(s->log, "rwrw");
  p.drain();
  // A socket with room in its send buffer is always ready to write, so with the data gone "w"
  // alone is added, and turns keep finding work until the descriptor is given up.
  EXPECT_TRUE(turn());
  EXPECT_EQ(s->log, "rwrww");
  a->descriptorIs(-1);
  EXPECT_EQ(m_->watchedDescriptors(), 0u);
  EXPECT_FALSE(turn());
}

TEST_F(DescriptorTest, SwitchesDecideWhatIsReported) {
  struct Case {
    char const* name;
    bool readable, writable, send, peerGone;
    char const* expected;
  };
  // epoll reports a hang-up even when no event was asked for. With all switches off and the peer
  // gone, the loop would wake at once every time unless it stopped watching; with one switch on,
  // the hang-up arrives through that handler.
  Case const cases[] = {
      {"readable, data", true, false, true, false, "r"},
      {"readable, idle", true, false, false, false, ""},
      {"writable only", false, true, true, false, "w"},
      {"both", true, true, true, false, "rw"},
      {"all off, data", false, false, true, false, ""},
      {"all off, peer gone: no spinning", false, false, false, true, ""},
      {"readable, peer gone", true, false, false, true, "r"},
      {"writable, peer gone", false, true, false, true, "w"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    auto a = activity(p.fd[1]);
    a->notifyOnWritableIs(c.writable);
    a->notifyOnReadableIs(c.readable);
    Kel::Ptr<FdSeen> s = new FdSeen(a);
    if (c.send) p.send();
    if (c.peerGone) p.closePeer();
    // The turn has to report work exactly when the row expects at least one letter.
    EXPECT_EQ(turn(), *c.expected != '\0');
    EXPECT_EQ(s->log, c.expected);
    a->descriptorIs(-1);
  }
}

TEST_F(DescriptorTest, SwitchedOffReadableResumesWhenSwitchedOn) {
  SocketPair p;
  auto a = activity(p.fd[1]);
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  a->notifyOnReadableIs(false);
  // Arrives while the switch is off and is not lost: the bytes wait in the socket and count as
  // ready again once the switch is on.
  p.send();
  EXPECT_FALSE(turn());
  a->notifyOnReadableIs(true);
  EXPECT_TRUE(turn());
  EXPECT_EQ(s->log, "r");
  a->descriptorIs(-1);
}

// Work a readable handler defers with timeMinIs(0.0), as a reader that stops at its budget
// does, runs once control is back in the loop: never inside the handler, and once.
TEST_F(DescriptorTest, ZeroArmedInsideAHandlerFiresOnlyAfterItReturns) {
  SocketPair p;
  auto a = activity(p.fd[1]);
  Kel::Ptr<Kel::Clock const> const clock = m_->clock();
  Kel::Ptr<Timer> t = new Timer(clock);
  std::string log;
  t->action = [&] { log += "fired "; };
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  s->onReadable = [&] {
    p.drain();
    t->timeMinIs(0.0);
    log += "armed ";
  };
  p.send();
  // One turn does both, since the timer step comes after the descriptor events and finds the 0.0
  // already due. An arming made within the timer step itself would wait for the next turn.
  EXPECT_TRUE(turn());
  EXPECT_EQ(log, "armed fired ");
  EXPECT_FALSE(turn());
  EXPECT_EQ(t->firedAt.size(), 1u);
  a->descriptorIs(-1);
}

TEST_F(DescriptorTest, ExceptionNotificationOnPriorityData) {
  // A pseudo-terminal master in packet mode reports a flush of its slave as priority data.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  int one = 1;
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  ASSERT_EQ(::ioctl(master, TIOCPKT, &one), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  auto a = activity(master);
  // A pending packet status makes the master readable as well, so reading is switched off to leave
  // "e" alone in the log.
  a->notifyOnReadableIs(false);
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  EXPECT_FALSE(turn());  // exception notification is off by default
  a->notifyOnExceptionIs(true);
  ASSERT_EQ(::tcflush(slave, TCOFLUSH), 0);
  EXPECT_TRUE(KelTest::runUntil([&] { return s->exception > 0; }));
  EXPECT_EQ(s->log, "e");
  EXPECT_EQ(a->exceptionCount(), 1u);
  a->descriptorIs(-1);
  ::close(slave);
  ::close(master);
}

TEST_F(DescriptorTest, NoEventOfAGivenUpDescriptorEvenInTheSameTurn) {
  // Two descriptors ready in one turn; whichever handler runs first gives the other one up
  // (and, in the second case, hands the same number to a fresh socket at once).
  for (bool reuseNumber : {false, true}) {
    SCOPED_TRACE(reuseNumber ? "number reused" : "given up");
    SocketPair p1, p2, fresh;
    auto a1 = activity(p1.fd[1], "a1");
    auto a2 = activity(p2.fd[1], "a2");
    Kel::Ptr<FdSeen> s1 = new FdSeen(a1);
    Kel::Ptr<FdSeen> s2 = new FdSeen(a2);
    auto giveUp = [&](Kel::FileDescriptor* other, SocketPair& pair) {
      // other is a parameter of giveUp and no longer exists when the handler runs, so it is
      // captured by value. pair refers to p1 or p2, which do live that long.
      return [&, other] {
        int number = other->descriptor();
        if (number < 0) return;
        other->descriptorIs(-1);
        if (reuseNumber) {
          ASSERT_EQ(::dup2(fresh.fd[1], number), number);  // closes the old socket
          // The number now belongs to the copy of the fresh socket. The pair must not close it;
          // the end of the loop body does, through reused.
          pair.fd[1] = -1;
          other->descriptorIs(number);
        }
      };
    };
    s1->onReadable = giveUp(a2.ptr(), p2);
    s2->onReadable = giveUp(a1.ptr(), p1);
    p1.send();
    p2.send();
    EXPECT_TRUE(turn());
    // Which event the kernel lists first is not fixed, so the test accepts either and works out
    // afterwards which side lost its descriptor.
    EXPECT_EQ(s1->readable + s2->readable, 1);
    FdSeen* givenUp = s1->readable ? s2.ptr() : s1.ptr();
    turn();  // the fresh socket has nothing to read
    EXPECT_EQ(givenUp->readable, 0);
    // Has to be read before the two calls below reset it. Without reuse it is -1 and nothing is
    // closed here, because the pair still owns its end.
    int reused = s1->readable ? a2->descriptor() : a1->descriptor();
    a1->descriptorIs(-1);
    a2->descriptorIs(-1);
    if (reused >= 0) ::close(reused);
  }
}

TEST_F(DescriptorTest, GivingUpInTheReadableHandlerDropsTheWritablePass) {
  SocketPair p;
  auto a = activity(p.fd[1]);
  a->notifyOnWritableIs(true);
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  // The socket is readable and writable in the same event; the writable half must not be delivered
  // once the number is no longer the activity's.
  s->onReadable = [&] { a->descriptorIs(-1); };
  p.send();
  EXPECT_TRUE(turn());
  EXPECT_EQ(s->log, "r");
}

TEST_F(DescriptorTest, StaleRegistrationOfAReusedNumberLosesTheWatch) {
  SocketPair oldPair, newPair;
  int number = oldPair.fd[1];
  auto stale = activity(number, "old");
  stale->notifyOnWritableIs(true);
  // The owner closes without giving the descriptor up, and the number is handed out again.
  ASSERT_EQ(::dup2(newPair.fd[1], number), number);
  // dup2 closed the old socket and made the number a second descriptor of the new one, so oldPair
  // must not close it again.
  oldPair.fd[1] = -1;
  auto current = activity(number, "new");
  // Registering a number that another activity still claims moves the watch to the newcomer and
  // leaves one trace, under the name of the activity that lost it.
  EXPECT_EQ(traces_->count("Kel", 1, "descriptor "), 1u);
  auto records = traces_->records("Kel");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().name, "old");
  EXPECT_EQ(m_->watchedDescriptors(), 1u);

  Kel::Ptr<FdSeen> staleSeen = new FdSeen(stale);
  Kel::Ptr<FdSeen> currentSeen = new FdSeen(current);
  newPair.send();
  // The socket is also writable and the stale activity still asks for that, so its empty log below
  // shows that it is cut off and not merely idle.
  EXPECT_TRUE(turn());
  EXPECT_EQ(currentSeen->log, "r");
  // What the stale activity does no longer touches the number.
  stale->notifyOnReadableIs(false);
  stale->nonBlockingIs(false);
  EXPECT_TRUE(nonBlockingFlag(number));
  stale->descriptorIs(-1);
  EXPECT_TRUE(turn());
  EXPECT_EQ(currentSeen->log, "rr");
  EXPECT_EQ(staleSeen->log, "");
  EXPECT_EQ(m_->watchedDescriptors(), 1u);

  // Given the number again, the stale activity takes it back.
  stale->descriptorIs(number);
  stale->notifyOnReadableIs(true);
  // Writable was on from the start and readable was switched back on just now, hence "rw", while
  // the other activity's log stops growing.
  EXPECT_TRUE(turn());
  EXPECT_EQ(staleSeen->log, "rw");
  EXPECT_EQ(currentSeen->log, "rr");
  stale->descriptorIs(-1);
  current->descriptorIs(-1);
  ::close(number);
}

// Switch changes of a descriptor in epoll reach the kernel just before the next wait: a
// handler that stops and resumes reading makes no system call, and what it leaves changed
// holds from the next turn on, also when the activity goes meanwhile.
TEST_F(DescriptorTest, SwitchChangesReachEpollBeforeTheNextWait) {
  // In a child whose every epoll_ctl fails: the toggles must not reach the kernel.
  int const status = KelTest::inChild([] {
    SocketPair p;
    auto a = activity(p.fd[1]);
    Kel::Ptr<FdSeen> s = new FdSeen(a);
    // The four changes cancel out, so at the next wait the wanted events equal those the kernel
    // already has and no call is needed.
    s->onReadable = [&] {
      a->notifyOnReadableIs(false);
      a->notifyOnReadableIs(true);
      a->notifyOnWritableIs(true);
      a->notifyOnWritableIs(false);
    };
    p.send();
    // Refused only now, because the registration above needs epoll_ctl. The exit codes 1 to 4 tell
    // the parent which step went wrong.
    if (!KelTest::refuseSyscall(SYS_epoll_ctl, EPERM)) return 1;
    try {
      // The data is never read, so each of the three turns has to report it again.
      for (int i = 0; i < 3; ++i)
        if (!turn()) return 2;
    } catch (Kel::ErrnoException const&) {
      return 3;
    }
    if (s->log != "rrr" || !s->failures.empty()) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);

  struct Case {
    char const* name;
    bool peerGone;
    std::function<void(Kel::Ptr<Kel::FileDescriptor>&)> inHandler;
    char const* expected;  // the handler's turn and the two after it
  };
  // In "rrwrw" the first "r" is the handler's own turn, and each of the two later turns adds "rw".
  // A lone "r" means that the later turns delivered nothing.
  Case const cases[] = {
      {"readable off: nothing more though data wait", false, [](auto& a) { a->notifyOnReadableIs(false); }, "r"},
      {"readable off, peer gone: no spinning", true, [](auto& a) { a->notifyOnReadableIs(false); }, "r"},
      {"writable on: from the next turn", false, [](auto& a) { a->notifyOnWritableIs(true); }, "rrwrw"},
      {"off, then the activity goes", false,
       [](auto& a) {
         a->notifyOnReadableIs(false);
         a = nullptr;
       },
       "r"},
      {"off, then another descriptor", false,
       [](auto& a) {
         a->notifyOnReadableIs(false);
         a->descriptorIs(-1);
       },
       "r"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    Kel::Ptr<Kel::FileDescriptor> a = activity(p.fd[1]);
    // Weak, so that the case that sets a to null really ends the activity; a strong reactor would
    // keep it alive.
    Kel::Ptr<FdSeen> s = new FdSeen(a.ptr(), Kel::Hold::weak);
    bool ran = false;
    s->onReadable = [&] {
      // exchange returns the old value, so the change is made in the first call only and later
      // calls are just logged.
      if (!std::exchange(ran, true)) c.inHandler(a);
    };
    p.send();
    if (c.peerGone) p.closePeer();
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_EQ(s->log, c.expected);
    if (a) a->descriptorIs(-1);
  }
}

TEST_F(DescriptorTest, NonBlockingIsAppliedToTheCurrentDescriptorAtEveryCall) {
  // Flags 0 give blocking sockets, so a flag seen later was set through the activity.
  SocketPair first(0), second(0);
  auto a = activity(first.fd[1]);
  EXPECT_FALSE(a->nonBlocking());
  a->nonBlockingIs(true);
  EXPECT_TRUE(nonBlockingFlag(first.fd[1]));
  a->nonBlockingIs(false);
  EXPECT_FALSE(nonBlockingFlag(first.fd[1]));
  a->nonBlockingIs(true);
  // The stored setting is still true, but moving to another descriptor does not apply it: second
  // stays blocking until nonBlockingIs is called again.
  a->descriptorIs(second.fd[1]);
  EXPECT_FALSE(nonBlockingFlag(second.fd[1]));
  a->nonBlockingIs(true);  // unchanged value, new descriptor: applied all the same
  EXPECT_TRUE(nonBlockingFlag(second.fd[1]));
  a->descriptorIs(-1);
  a->nonBlockingIs(false);  // no descriptor: only stored
  EXPECT_FALSE(a->nonBlocking());
  // Giving the descriptor up does not undo the mode, and the stored false never reached this
  // socket.
  EXPECT_TRUE(nonBlockingFlag(second.fd[1]));
}

TEST_F(DescriptorTest, FailuresToWatchOrToSetModesThrowNamingTheCall) {
  // epoll refuses regular files with EPERM, and a memfd counts as one.
  int file = ::memfd_create("regular", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  // Taking a duplicate and closing it yields a number that is known to be free.
  int closedNumber = ::dup(file);
  ::close(closedNumber);
  struct Case {
    char const* name;
    int fd;
    int err;
  };
  Case const cases[] = {{"regular file", file, EPERM}, {"closed number", closedNumber, EBADF}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Kel::FileDescriptor> a = new Kel::FileDescriptor("bad");
    try {
      a->descriptorIs(c.fd);
      ADD_FAILURE() << "no exception";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.errnoValue(), c.err);
      EXPECT_EQ(e.text(), "epoll_ctl");
    }
    // A failed registration is not rolled back: the activity keeps the number and still counts as
    // watched until descriptorIs(-1).
    EXPECT_EQ(a->descriptor(), c.fd);
    EXPECT_EQ(m_->watchedDescriptors(), 1u);
    a->descriptorIs(-1);
    EXPECT_EQ(m_->watchedDescriptors(), 0u);
  }
  // With every notification off nothing is watched, so only fcntl sees the bad number.
  Kel::Ptr<Kel::FileDescriptor> a = new Kel::FileDescriptor("bad");
  a->notifyOnReadableIs(false);
  a->descriptorIs(closedNumber);
  try {
    a->nonBlockingIs(true);
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EBADF);
    EXPECT_EQ(e.text(), "fcntl");
  }
  a->descriptorIs(-1);
  ::close(file);
}

TEST_F(DescriptorTest, HandlersMayReleaseActivitiesAndThrow) {
  KelTest::LiveObjects live;
  SocketPair p1, p2;
  auto a1 = activity(p1.fd[1], "a1");
  auto a2 = activity(p2.fd[1], "a2");
  // Weak, so that the activities can go while their reactors are watched.
  Kel::Ptr<FdSeen> s1 = new FdSeen(a1.ptr(), Kel::Hold::weak);
  Kel::Ptr<FdSeen> s2 = new FdSeen(a2.ptr(), Kel::Hold::weak);
  // The first handler to run releases both activities: its own survives the rest of its
  // delivery, the other one is gone before its event comes up.
  auto releaseBoth = [&] {
    a1 = a2 = nullptr;
    throw Kel::RangeException("handler failed");
  };
  s1->onReadable = releaseBoth;
  s2->onReadable = releaseBoth;
  p1.send();
  p2.send();
  EXPECT_TRUE(turn());
  EXPECT_EQ(s1->readable + s2->readable, 1);
  // Either handler may have run first, so the failure is looked up on the reactor that was called.
  auto const& failures = s1->readable ? s1->failures : s2->failures;
  EXPECT_EQ(failures, std::vector<Kel::AttributeId>{Kel::FileDescriptor::readableCountId});
  EXPECT_TRUE(traces_->contains("Kel", "handler failed"));
  EXPECT_EQ(s1->notifier(), nullptr);
  EXPECT_EQ(s2->notifier(), nullptr);
  EXPECT_EQ(m_->watchedDescriptors(), 0u);
  EXPECT_FALSE(turn());
}

TEST_F(DescriptorTest, RunUntilWaitsForRealIoOnAPipe) {
  int pipeFd[2];
  ASSERT_EQ(::pipe2(pipeFd, O_NONBLOCK | O_CLOEXEC), 0);
  auto a = activity(pipeFd[0], "pipe");
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  std::string got;
  s->onReadable = [&] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  };
  // Writes from another thread, so the loop may already be asleep in a real wait. got is touched
  // by the loop's thread only and needs no lock.
  std::thread writer([&] { EXPECT_EQ(::write(pipeFd[1], "ping", 4), 4); });
  EXPECT_TRUE(KelTest::runUntil([&] { return got == "ping"; }));
  writer.join();
  EXPECT_FALSE(KelTest::runUntil([] { return false; }, 0.02));  // bounded by real time
  ::close(pipeFd[1]);  // end of file is reported as readable
  // The first report was the "ping". End of file stays ready, so the wait ends at the first report
  // of it, before the count can pass 2.
  EXPECT_TRUE(KelTest::runUntil([&] { return s->readable == 2; }));
  a->descriptorIs(-1);
  ::close(pipeFd[0]);
}

TEST_F(DescriptorTest, RunReturnsAfterTheTurnThatCalledStop) {
  SocketPair p;
  auto a = activity(p.fd[1]);
  Kel::Ptr<FdSeen> s = new FdSeen(a);
  // The byte is never read and would be reported at every turn, so a count of 1 shows that run()
  // ended with this one.
  s->onReadable = [&] { m_->stop(); };
  p.send();
  m_->run();
  EXPECT_EQ(s->readable, 1);
  a->descriptorIs(-1);
}

// --- owners that close first, share their files, hang up or wait long --------------------

// The files the kernel's epoll set of the loop holds registered under number fd (inodes),
// read from the set's fdinfo: what the loop believes it watches is beside the point here.
std::vector<U64> kernelWatchedAt(int fd) {
  std::vector<int> sets;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char link[64] = {};
      std::string const path = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminating zero; the zero-filled buffer and the one byte held back
      // supply it.
      if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "anon_inode:[eventpoll]")
        sets.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  EXPECT_EQ(sets.size(), 1u) << "the loop's epoll set is the process's only one";
  std::vector<U64> inodes;
  for (int set : sets) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(set));
    for (std::string line; std::getline(info, line);) {
      // "tfd:        5 events:       19 data:  100000005  pos:0 ino:1a2b sdev:8"
      std::istringstream in(line);
      std::string key, eventsKey, dataKey, pos, ino;
      int tfd = -1;
      std::string events, data;
      if (!(in >> key >> tfd >> eventsKey >> events >> dataKey >> data >> pos >> ino) || key != "tfd:") continue;
      if (data == "ffffffffffffffff") continue;  // the loop's own wake-up descriptor
      // The inode is printed in hexadecimal without a prefix: "ino:1a2b" gives 6699. It is
      // compared later because an epoll entry belongs to an open file, so an old file can still be
      // listed under a number that now names another.
      if (tfd == fd && ino.rfind("ino:", 0) == 0) inodes.push_back(std::stoull(ino.substr(4), nullptr, 16));
    }
  }
  return inodes;
}

U64 inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return U64(st.st_ino);
}

// The watched end of `old` is closed and its number handed to the watched end of `fresh`.
void reuseNumber(SocketPair& old, SocketPair& fresh) {
  int const n = old.fd[1];
  ::close(n);
  old.fd[1] = -1;
  // F_DUPFD_CLOEXEC picks the lowest free number from n upwards. n was closed just before, so
  // anything else means that it was taken in between.
  ASSERT_EQ(::fcntl(fresh.fd[1], F_DUPFD_CLOEXEC, n), n);
  ::close(fresh.fd[1]);
  // The original descriptor of the fresh socket is closed above, which leaves n as its only one in
  // this process, owned by fresh.
  fresh.fd[1] = n;
}

// Another holder of a file: a dup, or a forked child.
class Holder {
 public:
  // Within this class the names dup and fork hide the system calls, hence the leading :: where
  // ::dup is called.
  enum Kind { none, dup, fork };
  explicit Holder(Kind k) : kind_(k) {}
  ~Holder() { release(); }
  // The kernel keeps an epoll entry until the last descriptor of the open file is closed. With a
  // holder, the owner's close therefore leaves the entry in place; the forked child holds the file
  // merely by inheriting its descriptors.
  void hold(int fd) {
    if (kind_ == dup) dup_ = ::dup(fd);
    if (kind_ == fork) child_ = std::make_unique<KelTest::Child>([](int in, int) {
      char c;
      return ::read(in, &c, 1) >= 0 ? 0 : 1;  // until the parent goes or says so
    });
  }
  bool holds() const noexcept { return dup_ >= 0 || child_; }
  void release() {
    if (dup_ >= 0) ::close(dup_);
    dup_ = -1;
    if (child_) child_->send("");
    child_.reset();
  }

 private:
  Kind kind_;
  int dup_ = -1;
  std::unique_ptr<KelTest::Child> child_;
};

void drainFd(int fd) {
  char buf[256];
  // fd is -1 when the activity has given its descriptor up; nothing is read then.
  while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

// A turn that waits its whole bound: nothing the kernel holds for the loop is ready.
void expectQuiet() {
  // The result alone is not enough: an event that the loop discards could end the wait early and
  // still count as no work, so the time spent is measured too.
  auto const start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Kel::activityManager()->runOnce(0.02));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)) << "the loop spins";
}

TEST_F(DescriptorTest, OwnersThatCloseFirstOrShareTheirFilesKeepTheWatchTheyAskFor) {
  struct Case {
    char const* name;
    Holder::Kind holder;
    std::function<void(Holder&)> drive;
  };
  // Off, close, the number reused by a new socket given to descriptorIs, on: all in one
  // handler, before the loop's next wait.
  auto reconnect = [this](Holder& holder) {
    SocketPair oldPair, newPair;
    int const n = oldPair.fd[1];
    auto a = activity(n);
    Kel::Ptr<FdSeen> s = new FdSeen(a);
    s->onReadable = [&] {
      drainFd(a->descriptor());
      // The counter is raised before this callback, so the first call sees 1 and reconnects, while
      // the report from the new socket sees 2 and only drains.
      if (s->readable > 1) return;
      a->notifyOnReadableIs(false);
      // Has to come before reuseNumber, whose close would otherwise drop the last descriptor of
      // the old file.
      holder.hold(n);
      reuseNumber(oldPair, newPair);
      a->descriptorIs(n);
      a->notifyOnReadableIs(true);
    };
    oldPair.send();
    EXPECT_TRUE(turn());
    // The old file, still held elsewhere, has data: none of it reaches the activity.
    if (holder.holds()) {
      // Possible only while someone holds the far end; without a holder the write would fail,
      // which is why it is conditional.
      EXPECT_GT(::write(oldPair.fd[0], "old", 3), 0);
    }
    for (int i = 0; i < 5; ++i) turn();
    EXPECT_EQ(s->readable, 1);
    newPair.send();
    EXPECT_TRUE(KelTest::runUntil([&] { return s->readable == 2; }));
    // Exactly one entry, and for the new socket: a leftover of the old file would show as a second
    // inode or a different one.
    EXPECT_EQ(kernelWatchedAt(n), std::vector<U64>{inodeOf(n)});
    expectQuiet();
    a->descriptorIs(-1);
    EXPECT_TRUE(kernelWatchedAt(n).empty());
  };
  // Off, close while another holder keeps the file, give the number up.
  auto closeThenGiveUp = [this](Holder& holder) {
    SocketPair p;
    int const n = p.fd[1];
    auto a = activity(n);
    Kel::Ptr<FdSeen> s = new FdSeen(a);
    s->onReadable = [&] {
      a->notifyOnReadableIs(false);
      holder.hold(n);
      ::close(n);
      p.fd[1] = -1;
      // The hard case: the number is already closed, so epoll can no longer be asked to delete the
      // entry through it, while the holder keeps the readable file and its entry alive.
      a->descriptorIs(-1);
    };
    p.send();  // never read: the old file stays readable
    EXPECT_TRUE(turn());
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_TRUE(kernelWatchedAt(n).empty());
    EXPECT_EQ(m_->watchedDescriptors(), 0u);
    expectQuiet();
  };
  Case const cases[] = {
      {"reconnect on the same number, closed first", Holder::none, reconnect},
      {"reconnect on the same number while a dup holds the old file", Holder::dup, reconnect},
      {"reconnect on the same number while a forked child holds the old file", Holder::fork, reconnect},
      {"off, closed while a dup holds the file, given up", Holder::dup, closeThenGiveUp},
      {"off, closed while a forked child holds the file, given up", Holder::fork, closeThenGiveUp},
      {"writable on, closed, the number reused by a regular file",
       Holder::none,
       [this](Holder&) {
         SocketPair p;
         int const n = p.fd[1];
         auto a = activity(n);
         Kel::Ptr<FdSeen> s = new FdSeen(a);
         int const file = ::memfd_create("trace", MFD_CLOEXEC);
         ASSERT_GE(file, 0);
         s->onReadable = [&] {
           p.drain();
           // Only noted at this point. When the loop passes the change on before its next wait, n
           // already names the memfd, which epoll refuses.
           a->notifyOnWritableIs(true);
           ::close(n);
           p.fd[1] = -1;
           ASSERT_EQ(::fcntl(file, F_DUPFD_CLOEXEC, n), n);
         };
         Kel::Ptr<Timer> t = new Timer(m_->clock());
         p.send();
         EXPECT_TRUE(turn());
         // Due in the very turn whose registration fails, to show that the failure does not cost
         // other reactors their events.
         t->timeMinIs(0.0);
         // The counter runs on for the life of the manager, so only its increase is compared.
         U32 const failures = m_->registrationFailures();
         EXPECT_NO_THROW(turn());
         EXPECT_EQ(t->firedAt.size(), 1u) << "the turn's timers ran";
         EXPECT_EQ(m_->registrationFailures(), failures + 1);
         EXPECT_TRUE(traces_->contains("Kel", "epoll_ctl"));
         EXPECT_TRUE(kernelWatchedAt(n).empty());
         EXPECT_NO_THROW(turn());
         EXPECT_EQ(s->writable, 0);
         a->descriptorIs(-1);
         ::close(n);
         ::close(file);
       }},
      {"a number closed and reopened given to descriptorIs",
       Holder::none,
       [this](Holder&) {
         SocketPair oldPair, newPair;
         int const n = oldPair.fd[1];
         auto a = activity(n);
         Kel::Ptr<FdSeen> s = new FdSeen(a);
         reuseNumber(oldPair, newPair);
         // The number is the one the activity already has, but the file behind it has changed.
         // Setting it again must register the new file and not be skipped as unchanged.
         a->descriptorIs(n);
         EXPECT_EQ(kernelWatchedAt(n), std::vector<U64>{inodeOf(n)});
         newPair.send();
         EXPECT_TRUE(KelTest::runUntil([&] { return s->readable == 1; }));
         a->descriptorIs(-1);
       }},
      {"only the exception switch on, the peer hangs up",
       Holder::none,
       [this](Holder&) {
         SocketPair p;
         int const n = p.fd[1];
         auto a = activity(n);
         a->notifyOnReadableIs(false);
         a->notifyOnExceptionIs(true);
         Kel::Ptr<FdSeen> s = new FdSeen(a);
         p.closePeer();
         EXPECT_TRUE(turn());
         EXPECT_EQ(s->log, "e") << "the owner is told";
         // The hang-up never goes away and epoll reports it unasked, so after telling the owner
         // once the loop has to take the entry out. The activity keeps its number all the same.
         EXPECT_FALSE(turn());
         EXPECT_TRUE(kernelWatchedAt(n).empty());
         expectQuiet();
         EXPECT_EQ(a->descriptor(), n);
         // An owner that reads again hears the end of the stream.
         a->notifyOnReadableIs(true);
         EXPECT_TRUE(turn());
         EXPECT_EQ(s->log, "er");
         a->descriptorIs(-1);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder(c.holder);
    c.drive(holder);
    // Comes after drive, so that the other holder of the file outlives the checks made in there.
    holder.release();
    EXPECT_EQ(m_->watchedDescriptors(), 0u);
  }
}

// The timeout the thread `tid` waits in epoll_wait with, read from /proc while it waits.
bool epollTimeoutOf(pid_t tid, int* timeout) {
  std::string const path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // Bounds the search, so the thread that calls this ends even if the loop never goes to sleep.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path);
    long nr = -1;
    std::string a1, a2, a3, a4;
    // The file holds the number of the system call and then its arguments in hexadecimal; the
    // timeout is the fourth argument of epoll_wait. While the thread is running it shows a word
    // instead, the read fails, and the loop tries again.
    if (f >> nr >> a1 >> a2 >> a3 >> a4) {
#ifdef SYS_epoll_wait
      // Either call may carry out the wait where both exist; some platforms offer epoll_pwait
      // only.
      bool const waiting = nr == SYS_epoll_wait || nr == SYS_epoll_pwait;
#else
      bool const waiting = nr == SYS_epoll_pwait;
#endif
      // The argument is a raw register value, so it is cut to 32 bits before it becomes signed:
      // 0xffffffff turns into -1 and 0x7fffffff into INT_MAX.
      if (waiting) {
        *timeout = int(U32(std::stoull(a4, nullptr, 16)));
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct DyingTimer : Timer {
  using Timer::Timer;
  std::atomic<int>* died = nullptr;
  std::thread::id* diedOn = nullptr;
  ~DyingTimer() override {
    // The test sets *diedOn to the loop's thread beforehand, so it changes only when a timer is
    // destroyed on some other thread, and it keeps that trace.
    if (diedOn && std::this_thread::get_id() != *diedOn) *diedOn = std::this_thread::get_id();
    if (died) ++*died;
  }
};

TEST_F(ClockTest, UnheldFarAndForeignReleasedTimersNeitherSpinNorStallTheLoop) {
  struct Case {
    char const* name;
    std::function<void()> drive;
  };
  auto farWait = [this](double timerIn, double maxWait, int expected) {
    SocketPair wake;
    auto a = activity(wake.fd[1], "wake");
    Kel::Ptr<Timer> t = new Timer(clock_);
    double const manual = Kel::now();
    // The wait has to reach the kernel with a real timeout, so manual time is dropped here and put
    // back, at the same value, after the wait.
    m_->manualTimeDel();
    if (timerIn != Kel::infinity) t->timeMinIs(Kel::now() + timerIn);
    // Taken on the loop's own thread, before the watcher starts, because that is the thread whose
    // wait is examined.
    pid_t const tid = ::gettid();
    int timeout = 0;
    bool seen = false;
    // Reads the timeout while the loop sleeps and then wakes it through the socket; without that
    // the turn would last for days. The wake-up is sent even if no wait was seen.
    std::thread watcher([&] {
      seen = epollTimeoutOf(tid, &timeout);
      wake.send();
    });
    m_->runOnce(maxWait);
    // Must come before seen and timeout are read: the join is what makes the watcher's plain
    // writes visible here.
    watcher.join();
    m_->manualTimeIs(manual);
    EXPECT_TRUE(seen);
    EXPECT_EQ(timeout, expected);
    t->timeMinIs(Kel::infinity);
    a->descriptorIs(-1);
  };
  // That is 2,592,000,000 ms, more than the 2,147,483,647 an int can hold. The timeout has to be
  // capped at INT_MAX instead of wrapping, while -1 is kept for a wait without limit.
  double const days30 = 30 * 86400.0;
  Case const cases[] = {
      {"a reactor nobody holds",
       [this] {
#if defined(NDEBUG) || KEL_THREADSAFE_PTR
         // On the stack, so no Ptr ever holds it. In this build arming it has no effect and
         // nothing enters the set; the other branch expects the process to end with a message.
         Timer unheld(clock_);
         unheld.timeMinIs(1000.5);
         ManualTime::advance(1.0);
         EXPECT_TRUE(unheld.firedAt.empty());
         EXPECT_EQ(m_->armedTimers(), 0u);
         EXPECT_EQ(m_->nextTimeMin(), Kel::infinity);
#else
         // The statement runs in a child process, so the loop of the test itself does not see this
         // timer.
         EXPECT_DEATH(
             {
               Timer unheld(clock_);
               unheld.timeMinIs(0.0);
               turn();
             },
             "time reactor armed without a Ptr holding it");
#endif
       }},
      {"a timer 30 days out", [&] { farWait(days30, Kel::infinity, INT_MAX); }},
      {"a turn of 30 days with no timer", [&] { farWait(Kel::infinity, days30, INT_MAX); }},
      {"a turn without bound", [&] { farWait(Kel::infinity, Kel::infinity, -1); }},
      {"the last reference to armed reactors dropped on another thread",
       [this] {
#if KEL_THREADSAFE_PTR
         constexpr int count = 64;
         std::atomic<int> died{0};
         std::thread::id diedOn = std::this_thread::get_id();
         std::vector<Kel::Ptr<Timer>> handed;
         for (int i = 0; i < count; ++i) {
           Kel::Ptr<DyingTimer> t = new DyingTimer(clock_);
           t->died = &died;
           t->diedOn = &diedOn;
           // Due times run from 1000.000 to 1000.063 and the clock moves 0.5 ms per check, so
           // firings and releases can overlap.
           t->timeMinIs(1000.0 + 0.001 * i);
           handed.push_back(t);
         }
         // The vector is moved in, and each local t is gone, so the last reference outside the
         // loop is dropped on this thread.
         std::thread releaser([moved = std::move(handed)]() mutable {
           for (auto& t : moved) t = nullptr;
         });
         EXPECT_TRUE(KelTest::runUntil([&] {
           // set() moves the time without running the loop; the turns come from runUntil.
           ManualTime::set(Kel::now() + 0.0005);
           return died == count;
         }));
         releaser.join();
         EXPECT_EQ(diedOn, std::this_thread::get_id()) << "destroyed on the loop's thread";
         EXPECT_EQ(m_->armedTimers(), 0u);
#endif
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.drive();
  }
}

}  // namespace
