/*
 * Checks the state machines that turn events on a file descriptor into readable and writable
 * increments on a packet module. A ScriptedPam stands as the module, a Log records its
 * notifications, and socket pairs supply real events: a byte written to the peer makes the watched
 * end readable, and one turn of the loop delivers it. The tests follow a machine through creation,
 * a change or removal of its descriptor, pausing, and release from inside its own callbacks. The
 * request-response variant is also driven through a blocked send.
 */
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>
#include <Orvan/PamFdSm.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Orvan::PamFdSm;
using Orvan::ReqResponsePamFdSm;
using PamTest::Log;
using PamTest::ScriptedPam;
using PamTest::Seen;

// A non-blocking socket pair whose end `watched` is on an activity, as modules set theirs up.
struct Pair {
  // Pair owns both descriptors; the activity only watches one of them.
  int peer = -1;
  int watched = -1;
  Kel::Ptr<Kel::FileDescriptor> activity;
  explicit Pair(char const* name) : activity(new Kel::FileDescriptor(name)) {
    int fd[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    peer = fd[0];
    watched = fd[1];
    activity->descriptorIs(watched);
    activity->nonBlockingIs(true);
  }
  ~Pair() { close(); }
  void close() {
    // Makes a second call harmless, since both TearDown and the destructor close the pair.
    if (watched < 0) return;
    // The activity lets go of the descriptor before it is closed, so it never watches a closed
    // number.
    activity->descriptorIs(-1);
    ::close(watched);
    ::close(peer);
    watched = peer = -1;
  }
  void poke() const { EXPECT_EQ(::write(peer, "x", 1), 1); }
  static void drain(int fd) {
    char buf[65536];
    // Both ends are non-blocking, so an empty socket ends the loop with -1 instead of hanging.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  // Until the watched end would block on a send.
  void fillWatched() const {
    static char const chunk[4096] = {};
    while (::write(watched, chunk, sizeof chunk) > 0) {
    }
  }
};

class PamFdSmTest : public KelTest::PlatformTest {
 protected:
  // Descriptors are closed before the base fixture is torn down.
  void TearDown() override {
    first_.close();
    second_.close();
    PlatformTest::TearDown();
  }
  Kel::Ptr<ScriptedPam> pam_ = new ScriptedPam();
  Kel::Ptr<Log> log_ = new Log(pam_);
  Pair first_{"first"};
  Pair second_{"second"};

  // A readable event on the pair reaches the module: one turn, then the byte is read.
  void readableEvent(Pair const& p) {
    // The byte is drained after the turn even when no report is expected; left in the socket, it
    // could surface as an event in a later step.
    p.poke();
    KelTest::turn();
    Pair::drain(p.watched);
  }
};

TEST_F(PamFdSmTest, CreationRaisesReadableThenWritableWithOrWithoutADescriptor) {
  for (bool withDescriptor : {true, false}) {
    SCOPED_TRACE(withDescriptor ? "on a descriptor" : "on none");
    // The machine lives for one pass of the loop, so its release must also remove it from the
    // activity, as the check after the loop shows.
    Kel::Ptr<PamFdSm> sm = PamFdSm::PamFdSmIs(nullptr, withDescriptor ? first_.activity : nullptr, pam_.ptr());
    EXPECT_EQ(log_->take(), (Seen{"readableCount", "writableCount"}));
    EXPECT_EQ(sm->fileDesc(), withDescriptor ? first_.activity.ptr() : nullptr);
    EXPECT_EQ(sm->pam(), pam_.ptr());
    EXPECT_TRUE(sm->hasNotificationActive());
    EXPECT_EQ(first_.activity->notifiees(), withDescriptor ? 1u : 0u);
    readableEvent(first_);
    EXPECT_EQ(log_->take(), withDescriptor ? Seen{"readableCount"} : Seen{});
  }
  EXPECT_EQ(first_.activity->notifiees(), 0u);
}

TEST_F(PamFdSmTest, FileDescIsTheSameAnotherAndNull) {
  Kel::Ptr<PamFdSm> sm = PamFdSm::PamFdSmIs(nullptr, nullptr, pam_.ptr());
  log_->take();
  sm->fileDescIs(first_.activity);  // a first descriptor: a read and a write at once
  EXPECT_EQ(log_->take(), (Seen{"readableCount", "writableCount"}));
  // Setting the descriptor already in use raises nothing, while a different one repeats the
  // initial read and write.
  sm->fileDescIs(first_.activity);
  EXPECT_EQ(log_->take(), Seen{});

  sm->fileDescIs(second_.activity);
  EXPECT_EQ(log_->take(), (Seen{"readableCount", "writableCount"}));
  EXPECT_EQ(first_.activity->notifiees(), 0u);
  readableEvent(first_);
  EXPECT_EQ(log_->take(), Seen{});
  readableEvent(second_);
  EXPECT_EQ(log_->take(), Seen{"readableCount"});

  sm->fileDescIs(nullptr);
  EXPECT_EQ(sm->fileDesc(), nullptr);
  EXPECT_EQ(second_.activity->notifiees(), 0u);
  readableEvent(second_);
  EXPECT_EQ(log_->take(), Seen{});
  // Readable: creation, first descriptor, second descriptor and one event make 4. Writable: the
  // same without the event makes 3. Setting null adds to neither.
  EXPECT_EQ(pam_->readableCount(), 4u);
  EXPECT_EQ(pam_->writableCount(), 3u);
}

TEST_F(PamFdSmTest, FileDescDelReturnsTheWatchedActivityAndStopsEvents) {
  Kel::Ptr<PamFdSm> sm = PamFdSm::PamFdSmIs(nullptr, first_.activity, pam_.ptr());
  log_->take();
  EXPECT_EQ(sm->fileDescDel(), first_.activity);
  EXPECT_EQ(first_.activity->notifiees(), 0u);
  EXPECT_EQ(first_.activity->descriptor(), first_.watched);  // the activity itself is left alone
  readableEvent(first_);
  EXPECT_EQ(log_->take(), Seen{});
  // With nothing watched, a further removal returns null.
  EXPECT_FALSE(sm->fileDescDel());
}

TEST_F(PamFdSmTest, EachReadableEventIsOneIncrement) {
  Kel::Ptr<PamFdSm> sm = PamFdSm::PamFdSmIs(nullptr, first_.activity, pam_.ptr());
  log_->take();
  for (int i = 0; i < 3; ++i) readableEvent(first_);
  EXPECT_EQ(log_->take(), (Seen{"readableCount", "readableCount", "readableCount"}));
  EXPECT_EQ(pam_->readableCount(), 4u);

  // An event that arrives while notification is off is lost, not saved: after switching it back
  // on, only the new byte is reported.
  sm->hasNotificationActiveIs(false);
  readableEvent(first_);
  EXPECT_EQ(log_->take(), Seen{});
  sm->hasNotificationActiveIs(true);
  readableEvent(first_);
  EXPECT_EQ(log_->take(), Seen{"readableCount"});
}

// Drops the machine it is given from inside the module's readable callback.
struct Dropper : Log {
  using Log::Log;
  Kel::Ptr<PamFdSm>* target = nullptr;
  void onReadableCount() override {
    // Logs before dropping, so the report that ends the machine is still recorded.
    Log::onReadableCount();
    if (target) *target = nullptr;
  }
};

TEST_F(PamFdSmTest, AMachineDroppedByTheModulesUsersLeavesNothingBehind) {
  KelTest::LiveObjects live;
  {
    Kel::Ptr<Dropper> dropper = new Dropper(pam_);
    // target is still null here, so creation logs its two reports without a drop.
    Kel::Ptr<PamFdSm> sm = PamFdSm::PamFdSmIs(nullptr, nullptr, pam_.ptr());
    dropper->target = &sm;
    sm->fileDescIs(first_.activity);  // dropped inside the handlers it runs
    EXPECT_FALSE(sm);
    // The first two entries are from creation. The writableCount at the end shows that the machine
    // finishes its handlers although its last outside reference went during the readable one.
    EXPECT_EQ(dropper->take(), (Seen{"readableCount", "writableCount", "readableCount", "writableCount"}));

    // The hook also fires during creation, but sm is still null then; the new machine is assigned
    // afterwards and survives until the next event.
    sm = PamFdSm::PamFdSmIs(nullptr, first_.activity, pam_.ptr());
    dropper->take();
    readableEvent(first_);  // dropped inside an event
    EXPECT_FALSE(sm);
    EXPECT_EQ(first_.activity->notifiees(), 0u);
    readableEvent(first_);
    // One report in total: the second byte finds no machine listening.
    EXPECT_EQ(dropper->take(), Seen{"readableCount"});
  }
}

TEST_F(PamFdSmTest, RequestResponseMachineReportsOneWritableEventPerArming) {
  Kel::Ptr<ReqResponsePamFdSm> sm = ReqResponsePamFdSm::ReqResponsePamFdSmIs(nullptr, first_.activity, pam_.ptr());
  EXPECT_EQ(log_->take(), (Seen{"readableCount", "writableCount"}));
  readableEvent(first_);  // readable handling as the plain machine's
  EXPECT_EQ(log_->take(), Seen{"readableCount"});
  EXPECT_EQ(traces_->count("ReqResponsePamFdSm", 0), 0u);

  for (U32 arming = 1; arming <= 2; ++arming) {
    SCOPED_TRACE(arming);
    // With the send buffer full, arming for writable cannot report at once.
    first_.fillWatched();
    first_.activity->notifyOnWritableIs(true);  // as the module does when a send would block
    KelTest::settle();
    EXPECT_EQ(log_->take(), Seen{});
    // Reading at the peer frees buffer space, which makes the watched end writable.
    Pair::drain(first_.peer);
    EXPECT_TRUE(KelTest::runUntil([&] { return !log_->seen.empty(); }));
    // The socket stays writable, so a machine that left the notification armed would report again
    // during these turns.
    for (int i = 0; i < 5; ++i) KelTest::turn();
    EXPECT_EQ(log_->take(), Seen{"writableCount"});
    EXPECT_FALSE(first_.activity->notifyOnWritable());
    // The traces are not cleared between passes, so the count equals the number of armings so far.
    EXPECT_EQ(traces_->count("ReqResponsePamFdSm", 0, "ReqResponsePamFdSm::handleWritable"), arming);
  }
  // One from creation and one for each of the two armings.
  EXPECT_EQ(pam_->writableCount(), 3u);
}

TEST(PamFdSmDeathTest, ANullModuleIsRefusedAtCreation) {
  EXPECT_DEATH(PamFdSm::PamFdSmIs(nullptr, nullptr, nullptr), "PamFdSm: pam \\(");
  // The request-response machine fails with the plain machine's message.
  EXPECT_DEATH(ReqResponsePamFdSm::ReqResponsePamFdSmIs(nullptr, nullptr, nullptr), "PamFdSm: pam \\(");
}

}  // namespace
