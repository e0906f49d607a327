// The request layer against a scripted kernel: an AF_UNIX datagram pair whose peer end holds
// crafted answers, and a handle in which only `fd` is set (as a caller with its own
// long-lived descriptor passes it).
#include <Orvan/NetnsUtils.h>

#include <KelTest/Capture.h>

#include "NetlinkTestSupport.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using NlTest::ack;
using NlTest::DgramPair;
using NlTest::message;
using NlTest::seqOf;

// getNetlinkResponse traces its own signature at level 0 on entry. CraftedAnswers expects this
// text as the first record, and SendFailures expects it to be absent as proof that no wait began,
// so a change of the signature has to be repeated here.
constexpr char responseSig[] = "int Orvan::getNetlinkResponse(int, unsigned int)";

struct Trace {
  int level;
  char const* text;
};

// One scripted exchange: `queued` is on the socket before the call, in order, and `traces` lists
// what must follow the entry trace, also in order.
struct ResponseCase {
  char const* name;
  std::vector<std::string> queued;
  int result;
  int err;  // 0: errno not defined for this outcome
  std::vector<Trace> traces;
  int left;  // datagrams still queued afterwards
};

// The expected traces spell this number and its neighbours out as text (4242, 4241, 4243, 4235),
// so it can't change alone.
U32 const seq = 4242;

// Lengths are checked in two steps: 16 bytes for the header, then 20 for an error answer with its
// code, so a header with two payload bytes is reported as 18. A foreign sequence number is skipped
// and reading goes on, traced at level 0, or at level 9 when it is 0, as in an event.
std::vector<ResponseCase> responseCases() {
  return {
      {"success acknowledgement", {ack(seq, 0)}, 0, 0, {}, 0},
      {"kernel error -17", {ack(seq, -EEXIST)}, -EEXIST, EEXIST, {{0, "recv returned error : File exists"}}, 0},
      // 16 + 4 + 40: the kernel repeats the whole request after the code.
      {"60-byte error answer", {ack(seq, -EINVAL, 24)}, -EINVAL, EINVAL, {{0, "recv returned error : Invalid argument"}}, 0},
      {"short datagram", {std::string(10, '\0')}, -1, 0, {{0, "incomplete netlink response, expecting at least 16, saw 10"}}, 0},
      {"empty datagram", {std::string()}, -1, 0, {}, 0},
      {"error answer without its code", {message(NLMSG_ERROR, seq, "\1\2")}, -1, 0,
       {{0, "incomplete NLMSG_ERROR response, expecting at least 20, saw 18"}}, 0},
      {"matching sequence, another type", {message(RTM_NEWNEIGH, seq, std::string(12, '\0'))}, -1, EBADE,
       {{0, "got unexpected message type 28"}}, 0},
      {"stale ack and an event before the real answer",
       {ack(seq - 1, 0), message(RTM_NEWNEIGH, 0, std::string(12, '\0')), ack(seq, -EEXIST)}, -EEXIST, EEXIST,
       {{0, "netlink sequence number mismatch, expecting 4242, saw 4241"},
        {9, "netlink sequence number mismatch, expecting 4242, saw 0"},
        {0, "recv returned error : File exists"}},
       0},
      {"stale error ack before a success", {ack(seq - 7, -ENODEV), ack(seq, 0)}, 0, 0,
       {{0, "netlink sequence number mismatch, expecting 4242, saw 4235"}}, 0},
      {"reading stops at the answer", {ack(seq, 0), ack(seq + 1, -EEXIST)}, 0, 0, {}, 1},
      // Only a forger sends it; a caller testing `< 0` would take it for success.
      {"positive error code", {ack(seq, 5)}, -1, EBADMSG,
       {{0, "malformed NLMSG_ERROR response, positive error code 5"}}, 0},
      {"nothing queued", {}, -1, EAGAIN, {}, 0},
      {"only stale answers", {ack(seq - 1, 0), ack(seq + 1, 0)}, -1, EAGAIN,
       {{0, "netlink sequence number mismatch, expecting 4242, saw 4241"},
        {0, "netlink sequence number mismatch, expecting 4242, saw 4243"}},
       0},
  };
}

// Everything is queued before the call and the pair is non-blocking, so one thread is enough and a
// case without a matching answer ends in EAGAIN instead of hanging.
TEST(NetlinkResponse, CraftedAnswers) {
  for (auto const& c : responseCases()) {
    SCOPED_TRACE(c.name);
    DgramPair pair;
    for (auto const& d : c.queued) ASSERT_TRUE(pair.put(d));
    KelTest::TraceCapture traces;
    // Cleared so that an errno left by the case before can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(Orvan::getNetlinkResponse(pair.lib, seq), c.result);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }

    std::vector<Trace> want = {{0, responseSig}};
    want.insert(want.end(), c.traces.begin(), c.traces.end());
    auto const got = traces.records("NetnsUtils");
    // Fatal on a mismatch, because the loop below indexes both vectors by the expected size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].level, want[i].level) << i;
      EXPECT_EQ(got[i].text, want[i].text) << i;
      EXPECT_EQ(got[i].name, "<unknown>");
    }
    EXPECT_EQ(pair.drainLib(), c.left);
  }
}

// A signal that interrupts the blocking receive does not end the wait.
std::atomic<bool> signalled{false};
// SIGUSR1 would end the process by default, so a handler must be installed. It only sets a flag,
// which tells the helper thread that the interruption really took place.
void onSignal(int) { signalled = true; }

// The test's own thread waits in the receive while a helper plays the kernel. The answer must come
// after the handler has run; sent earlier, it could end the receive before the signal did, and the
// retry would go untested.
TEST(NetlinkResponse, InterruptedReceiveIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the receive fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  DgramPair pair(0);
  pthread_t const waiter = ::pthread_self();
  // Both this path and `waiter` are taken here, since inside the helper they would name the helper
  // thread.
  std::string const task = "/proc/self/task/" + std::to_string(::gettid()) + "/syscall";
  std::atomic<bool> gaveUp{false};
  // The flag outlives the test, so a repeated run would otherwise start with it already set.
  signalled = false;
  std::thread kernel([&] {
    // Once the waiter sits in recvfrom, interrupt it; once its handler ran, answer.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both waits share the one deadline, so together they take at most about five seconds.
    auto waitFor = [&](auto const& done) {
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    };
    auto inRecv = [&] {
      std::ifstream f(task);
      // A running thread's file holds a word instead of a number: the extraction fails and stores
      // 0. If the file can't be opened, -1 stays. Neither equals SYS_recvfrom.
      long nr = -1;
      f >> nr;
      return nr == SYS_recvfrom;
    };
    gaveUp = !waitFor(inRecv) || ::pthread_kill(waiter, SIGUSR1) != 0 || !waitFor([] { return signalled.load(); });
    // Sent even after giving up, because the socket blocks and the main thread would otherwise
    // never reach the join.
    pair.put(ack(seq, -EEXIST));
  });
  int const r = Orvan::getNetlinkResponse(pair.lib, seq);
  // Joined before the old handler is restored, so no late SIGUSR1 can meet the default action.
  kernel.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(r, -EEXIST);
}

// A kernel on the peer end: answers each request with the code the script gives for it.
class ScriptedKernel {
 public:
  // The thread starts in the body, when all members are built: `requests_` is declared after
  // `thread_` and would not exist yet in the initializer list.
  explicit ScriptedKernel(int fd, std::vector<int> codes) : fd_(fd) {
    thread_ = std::thread([this, codes] {
      for (int code : codes) {
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        // Written without a lock; readers must go through requests(), which joins the thread
        // first.
        requests_.emplace_back(buf, size_t(n));
        std::string a = ack(seqOf(requests_.back()), code);
        ::send(fd_, a.data(), a.size(), 0);
      }
    });
  }
  // The join returns once each code has been used or a receive fails, so a test has to send as
  // many requests as it scripts codes, and the descriptor must outlive this object.
  ~ScriptedKernel() {
    if (thread_.joinable()) thread_.join();
  }
  ScriptedKernel(ScriptedKernel const&) = delete;
  ScriptedKernel& operator=(ScriptedKernel const&) = delete;
  // Once the script has run out.
  std::vector<std::string> requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// A request as the callers build it: the header, an ndmsg, one attribute.
struct Request {
  // The union aligns the buffer for the header and leaves room to append: 16 header bytes, 12 of
  // ndmsg and an 8-byte attribute make 36 of the 64.
  union {
    nlmsghdr n;
    char bytes[64];
  };
  Request() {
    std::memset(bytes, 0, sizeof bytes);
    n.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    n.nlmsg_type = RTM_NEWNEIGH;
    n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    U32 dst = 0x0100000a;
    // Raises nlmsg_len from 28 to 36, which is the length image() then copies.
    Orvan::addattr_l(&n, sizeof bytes, NDA_DST, &dst, sizeof dst);
  }
  std::string image() const { return std::string(bytes, n.nlmsg_len); }
};

// The sequence counter is shared by all handles: if the first request on `a` gets n, the one on
// `b` gets n + 1 and the next on `a` n + 2.
TEST(NetlinkRequest, StampsRiseByOneAcrossHandles) {
  DgramPair first(0);
  DgramPair second(0);
  Orvan::netlinkHandle a{};
  a.fd = first.lib;
  Orvan::netlinkHandle b{};
  b.fd = second.lib;
  ScriptedKernel kernelA(first.peer, {0, -EEXIST});
  ScriptedKernel kernelB(second.peer, {-ENODEV});
  Request r1, r2, r3;
  EXPECT_EQ(Orvan::sendNetlinkMsg(&a, &r1.n), 0);
  EXPECT_EQ(Orvan::sendNetlinkMsg(&b, &r2.n), -ENODEV);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(Orvan::sendNetlinkMsg(&a, &r3.n), -EEXIST);
  EXPECT_EQ(errno, EEXIST);
  auto const onA = kernelA.requests();
  auto const onB = kernelB.requests();
  ASSERT_EQ(onA.size(), 2u);
  ASSERT_EQ(onB.size(), 1u);
  // The kernel got the caller's bytes with only the sequence number written.
  EXPECT_EQ(onA[0], r1.image());
  EXPECT_EQ(onB[0], r2.image());
  EXPECT_EQ(seqOf(onB[0]), seqOf(onA[0]) + 1);
  EXPECT_EQ(seqOf(onA[1]), seqOf(onA[0]) + 2);
  EXPECT_EQ(r1.n.nlmsg_pid, 0u);
}

// The first request of a process carries 1000, the next 1001: run in a process of its own.
[[noreturn]] void reportFirstTwoStamps() {
  DgramPair pair;  // non-blocking: each wait ends at once with EAGAIN
  Orvan::netlinkHandle h{};
  h.fd = pair.lib;
  Request r1;
  Request r2;
  // EAGAIN shows that the request went out and only the answer was missing; a failed send would
  // set another errno.
  bool const waited1 = Orvan::sendNetlinkMsg(&h, &r1.n) == -1 && errno == EAGAIN;
  U32 const s1 = seqOf(pair.take());
  bool const waited2 = Orvan::sendNetlinkMsg(&h, &r2.n) == -1 && errno == EAGAIN;
  U32 const s2 = seqOf(pair.take());
  // The death test matches its pattern against the child's stderr, so the stamps leave the process
  // this way.
  std::fprintf(stderr, "stamps %u %u\n", s1, s2);
  ::_exit(waited1 && waited2 ? 0 : 1);
}

TEST(NetlinkRequest, FirstStampOfAProcessIs1000) {
  EXPECT_EXIT(reportFirstTwoStamps(), testing::ExitedWithCode(0), "stamps 1000 1001\n");
}

TEST(NetlinkRequest, SendFailures) {
  Request r;
  Orvan::netlinkHandle h{};
  h.fd = -1;
  KelTest::TraceCapture traces;
  EXPECT_EQ(Orvan::sendNetlinkMsg(&h, &r.n), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Orvan::sendNetlinkVec(&h, &r.n, int(r.n.nlmsg_len)), -1);
  EXPECT_EQ(errno, EBADF);
  // Two, because both entry points trace a failed send alike.
  EXPECT_EQ(traces.count("NetnsUtils", 0, "Cannot send netlink msg Bad file descriptor"), 2u);
  // Nothing was waited for.
  EXPECT_EQ(traces.count("NetnsUtils", 0, responseSig), 0u);
}

TEST(NetlinkRequest, VecSendsAsItIs) {
  DgramPair pair;
  Orvan::netlinkHandle h{};
  h.fd = pair.lib;
  Request r;
  // A preset number that stamping would overwrite; finding it in the sent bytes shows that this
  // path leaves the header alone.
  r.n.nlmsg_seq = 77;
  // The length comes from the argument, not from nlmsg_len: 20 bytes go out although the header
  // says 36.
  EXPECT_EQ(Orvan::sendNetlinkVec(&h, &r.n, 20), 0);
  EXPECT_EQ(pair.take(), r.image().substr(0, 20));
  EXPECT_EQ(pair.take(), "");  // no answer awaited, nothing else sent
}

struct AttrCase {
  char const* name;
  U32 startLen;
  int maxlen;
  int type;
  int alen;
  int result;
  U32 endLen;
  U16 rtaLen;  // when it fits
};

TEST(NetlinkRequest, AddattrBounds) {
  // The attribute starts at the aligned old length and takes RTA_SPACE(alen), and the sum may
  // equal maxlen but not pass it. From 16, four bytes give 16 + 8 = 24 and fit; five give 16 + 12
  // = 28 and fail. A start of 17 moves to 20 and ends at 28. rta_len keeps the unrounded size, 5
  // for one byte.
  AttrCase const cases[] = {
      {"fills the buffer exactly", 16, 24, 3, 4, 0, 24, 8},
      {"one aligned word too many", 16, 24, 3, 5, -1, 16, 0},
      {"empty payload", 16, 20, 7, 0, 0, 20, 4},
      {"odd payload rounds up", 16, 24, 7, 1, 0, 24, 5},
      {"unaligned message starts on the next word", 17, 28, 7, 4, 0, 28, 8},
      {"only the low 16 bits of the type", 16, 24, 0x10003, 4, 0, 24, 8},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    union {
      nlmsghdr n;
      unsigned char bytes[64];
    } buf;
    // A marker pattern that exposes stray writes. With a one-byte payload the attribute ends at 16
    // + 5 = 21, so even the padding bytes 21 to 23 must keep it; after a refusal, everything from
    // the aligned start must.
    std::memset(buf.bytes, 0xee, sizeof buf.bytes);
    buf.n.nlmsg_len = c.startLen;
    unsigned char const data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KelTest::TraceCapture traces;
    EXPECT_EQ(Orvan::addattr_l(&buf.n, c.maxlen, c.type, data, c.alen), c.result);
    EXPECT_EQ(buf.n.nlmsg_len, c.endLen);
    size_t const at = NLMSG_ALIGN(c.startLen);
    if (c.result == 0) {
      auto const* rta = reinterpret_cast<rtattr const*>(buf.bytes + at);
      EXPECT_EQ(rta->rta_len, c.rtaLen);
      EXPECT_EQ(rta->rta_type, U16(c.type));
      EXPECT_EQ(std::memcmp(RTA_DATA(rta), data, size_t(c.alen)), 0);
      EXPECT_EQ(traces.count("NetnsUtils", 0), 0u);
    } else {
      // The number in parentheses is the length the message would have had, 28 against a bound of
      // 24 in the failing case.
      std::string const bound = "message exceeded bound of " + std::to_string(c.maxlen) + " (" +
                                std::to_string(at + RTA_SPACE(c.alen)) + ")";
      EXPECT_EQ(traces.count("NetnsUtils", 0, bound), 1u);
    }
    // Nothing written past the new end (the padding is the caller's zeroed buffer).
    for (size_t i = at + RTA_LENGTH(std::max(c.alen, 0)) * (c.result == 0); i < sizeof buf.bytes; ++i)
      ASSERT_EQ(buf.bytes[i], 0xee) << i;
    EXPECT_EQ(traces.count("NetnsUtils", 9, "int Orvan::addattr_l(nlmsghdr*, int, int, const void*, int)"), 1u);
  }
}

// Each statement dies in a child process, so the handles here stay as they were.
TEST(NetlinkRequestDeathTest, BrokenPreconditions) {
  EXPECT_DEATH(Orvan::closeNetlinkSocket(nullptr), "NetnsUtils: nlh ");
  Orvan::netlinkHandle stale{};
  stale.fd = 1000;  // not open: the close fails
  EXPECT_DEATH(Orvan::closeNetlinkSocket(&stale), "NetnsUtils: close\\( nlh->fd \\) == 0");
  DgramPair pair;
  Orvan::netlinkHandle h{};
  h.fd = pair.lib;
  Request r;
  // Without the acknowledgement flag a successful request gets no answer to wait for, so
  // sendNetlinkMsg insists on it.
  r.n.nlmsg_flags = NLM_F_REQUEST;
  EXPECT_DEATH(Orvan::sendNetlinkMsg(&h, &r.n), "NLM_F_ACK");
}

TEST(NetlinkRequest, CloseIsIdempotent) {
  DgramPair pair;
  Orvan::netlinkHandle h{};
  // A duplicate, so that closing the handle leaves the pair's own descriptor open. It is made
  // before the count, hence `before - 1` afterwards.
  h.fd = ::dup(pair.lib);
  int const before = NetTest::openDescriptors();
  Orvan::closeNetlinkSocket(&h);
  EXPECT_EQ(h.fd, -1);
  EXPECT_EQ(NetTest::openDescriptors(), before - 1);
  // The first close left -1 in `fd`, which makes this call a no-op, whereas a descriptor number
  // that isn't open is fatal.
  Orvan::closeNetlinkSocket(&h);
  EXPECT_EQ(NetTest::openDescriptors(), before - 1);
}

}  // namespace
