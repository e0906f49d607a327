/*
 * Sends bytes through socket pairs into a counter and checks what it counts and reports. The test
 * writes to one end; the other is watched by an activity, and a turn of the loop lets the counter
 * read what arrived and tell its watcher. Re-pointing the counter does the same work at once,
 * without a turn.
 */
#include "SampleCounter.h"

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using Sample::SampleCounter;

struct Watch : SampleCounter::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Holds the running total after each change, not the size of each read.
  std::vector<U32> bytesSeen;
  int fileDescs = 0;
  void onBytes() override { bytesSeen.push_back(notifier()->bytes()); }
  void onFileDesc() override { ++fileDescs; }
};

class SampleCounterTest : public KelTest::PlatformTest {
 protected:
  // A non-blocking socket pair with its watched end on an activity, as owners set them up.
  struct Peer {
    // The first end is the test's and the second is watched. A test that closes its end early sets
    // it to -1, so the destructor does not close it twice.
    int fd[2] = {-1, -1};
    Kel::Ptr<Kel::FileDescriptor> activity = new Kel::FileDescriptor("peer");
    Peer() {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
      activity->descriptorIs(fd[1]);
      activity->nonBlockingIs(true);
    }
    ~Peer() {
      activity->descriptorIs(-1);
      ::close(fd[1]);
      if (fd[0] >= 0) ::close(fd[0]);
    }
    void send(std::string const& s) const { EXPECT_EQ(::write(fd[0], s.data(), s.size()), ssize_t(s.size())); }
  };
};

TEST_F(SampleCounterTest, CreatedOnAnActivityRunsNoHandlerPointedAtANewOneRunsThemOnce) {
  Peer first, second;
  first.send("abc");
  second.send("hello");
  auto counter = SampleCounter::SampleCounterIs("counter", first.activity);
  Kel::Ptr<Watch> watch = new Watch(counter);
  EXPECT_EQ(counter->bytes(), 0u);  // created on it: nothing read yet
  EXPECT_TRUE(KelTest::turn());
  EXPECT_EQ(counter->bytes(), 3u);
  EXPECT_EQ(counter->writableCount(), 0u);  // writable notification is off

  // Adds the 5 bytes of "hello" to the 3 already counted, giving 8. The writable handler is called
  // directly, so it counts 1 although that notification is off.
  counter->fileDescIs(second.activity);  // before any turn: read at once, one write attempt
  EXPECT_EQ(counter->bytes(), 8u);
  EXPECT_EQ(counter->writableCount(), 1u);
  EXPECT_EQ(watch->bytesSeen, (std::vector<U32>{3, 8}));
  EXPECT_EQ(watch->fileDescs, 1);
  // The same activity again is no change, so nothing is notified.
  counter->fileDescIs(second.activity);
  EXPECT_EQ(watch->fileDescs, 1);

  first.send("zz");  // no longer watched by the counter
  second.send("!");
  EXPECT_TRUE(KelTest::turn());
  EXPECT_EQ(counter->bytes(), 9u);
  EXPECT_EQ(counter->bytesInc(1), 10u);
}

TEST_F(SampleCounterTest, HangUpSwitchesReadableOff) {
  Peer p;
  auto counter = SampleCounter::SampleCounterIs("counter", p.activity);
  // Bytes sent before the close can still be read: one read takes the 4, the next returns 0 and
  // switches readable off.
  p.send("last");
  ::close(p.fd[0]);
  p.fd[0] = -1;
  KelTest::settle();
  EXPECT_EQ(counter->bytes(), 4u);
  EXPECT_FALSE(p.activity->notifyOnReadable());
  EXPECT_FALSE(KelTest::turn());
}

TEST_F(SampleCounterTest, DestroyedCounterLeavesNothingBehind) {
  // Declared first so that it outlives the peer and the counter.
  KelTest::LiveObjects live;
  Peer p;
  auto counter = SampleCounter::SampleCounterIs("counter", p.activity);
  EXPECT_EQ(p.activity->notifiees(), 1u);
  counter = nullptr;
  EXPECT_EQ(p.activity->notifiees(), 0u);
  p.send("late");
  EXPECT_TRUE(KelTest::turn());  // delivered to nobody
  // Only the peer's own reference is left; the counter and its reactor have each given theirs
  // back.
  EXPECT_EQ(p.activity->references(), 1u);
}

}  // namespace
