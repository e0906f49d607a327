// The kernel neighbour requests: their bytes against the request table on an AF_UNIX datagram
// pair whose other end acknowledges like the kernel, crafted answers, and the kernel itself
// in two namespaces of the test's own joined by a veth pair (read back with `ip neigh`, and
// the sent requests as strace decodes them where it is installed).
#include <Orvan/NeighborRequests.h>

#include <Orvan/NetnsUtils.h>

#include <KelTest/Capture.h>
#include <KelTest/Fixture.h>

#include "ArpTestSupport.h"
#include "tests/netns/NetlinkTestSupport.h"
#include "tests/netns/NetnsTestSupport.h"

#include <gtest/gtest.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Arp::NeighState;
using ArpTest::ip;
using ArpTest::ip6;
using ArpTest::mac;
using NlTest::ack;
using NlTest::DgramPair;
using NlTest::message;
using NlTest::seqOf;

// The kernel's end of a datagram pair: answers each request with what `script` makes of its
// sequence number (by default its acknowledgement) and keeps the request. It stops when told
// to; the library's end gives up after a few seconds should it never answer.
class Kernel {
 public:
  using Script = std::function<std::vector<std::string>(U32 seq)>;

  Kernel(DgramPair const& pair, Script script = [](U32 seq) { return std::vector<std::string>{ack(seq, 0)}; })
      : fd_(pair.peer), script_(std::move(script)) {
    timeval const limit{5, 0};
    ::setsockopt(pair.lib, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { serve(); });
  }
  ~Kernel() {
    stop_ = true;
    thread_.join();
  }
  Kernel(Kernel const&) = delete;
  Kernel& operator=(Kernel const&) = delete;

  // The requests so far, each with its sequence number cleared.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[512];
      ssize_t const n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string request(buf, size_t(n));
      U32 const seq = seqOf(request);
      request.replace(offsetof(nlmsghdr, nlmsg_seq), sizeof(U32), sizeof(U32), '\0');
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      for (std::string const& a : script_(seq)) ::send(fd_, a.data(), a.size(), 0);
    }
  }

  int fd_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A request image written from the request table, field by field at its offsets (host
// order for the headers, the addresses as they go on the wire).
struct Image {
  std::string b;
  explicit Image(size_t length) : b(length, '\0') { u32(0, U32(length)); }
  void u32(size_t at, U32 v) { std::memcpy(&b[at], &v, sizeof v); }
  void u16(size_t at, U16 v) { std::memcpy(&b[at], &v, sizeof v); }
  void u8(size_t at, U8 v) { b[at] = char(v); }
  void raw(size_t at, std::string const& bytes) { b.replace(at, bytes.size(), bytes); }
};

std::string expected(bool v6, bool add, U32 ifindex, U16 state, U8 flags) {
  size_t const addrLen = v6 ? 16 : 4;
  Image m(32 + addrLen + (add ? 12 : 0));
  m.u16(4, add ? 28 : 29);
  m.u16(6, add ? 0x0505 : 0x0005);
  m.u8(16, v6 ? 10 : 2);
  m.u32(20, ifindex);
  m.u16(24, state);
  m.u8(26, flags);
  m.u16(28, U16(4 + addrLen));
  m.u16(30, 1);
  m.raw(32, v6 ? std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16) : std::string("\x0a\x01\x02\x03"));
  if (add) {
    m.u16(32 + addrLen, 10);
    m.u16(34 + addrLen, 2);
    m.raw(36 + addrLen, "\x02\x11\x22\x33\x44\x55");
  }
  return m.b;
}

struct StateCase {
  NeighState state;
  U16 addState;
  U8 addFlags;
  U16 delState;
};

StateCase const stateCases[] = {
    {NeighState::neighStatePermanent, 0x80, 0, 0x80},
    {NeighState::neighStateStale, 0x04, 0, 0},
    {NeighState::neighStateReachable, 0x02, 0, 0x02},
    {NeighState::neighStateUse, 0, 0x01, 0},
    {static_cast<NeighState>(7), 0, 0, 0},
};

U32 const ifindex = 0x01020304;

struct Function {
  char const* name;
  bool v6;
  bool add;
  std::function<int(int, NeighState)> call;
};

std::vector<Function> functions() {
  auto const a4 = ip("10.1.2.3");
  auto const a6 = ip6("2001:db8::1");
  auto const m = mac("02:11:22:33:44:55");
  return {
      {"ipNeighAdd", false, true, [=](int fd, NeighState s) { return Arp::ipNeighAdd(fd, ifindex, a4, m, s); }},
      {"ipNeighDel", false, false, [=](int fd, NeighState s) { return Arp::ipNeighDel(fd, ifindex, a4, s); }},
      {"ip6NeighAdd", true, true, [=](int fd, NeighState s) { return Arp::ip6NeighAdd(fd, ifindex, a6, m, s); }},
      {"ip6NeighDel", true, false, [=](int fd, NeighState s) { return Arp::ip6NeighDel(fd, ifindex, a6, s); }},
  };
}

class NeighRequestBytes : public KelTest::PlatformTest {};

TEST_F(NeighRequestBytes, EveryFunctionAndStateAgainstTheTable) {
  DgramPair pair(0);
  Kernel kernel(pair);
  size_t sent = 0;
  for (Function const& f : functions()) {
    for (StateCase const& c : stateCases) {
      SCOPED_TRACE(std::string(f.name) + " " + Arp::stringValue(c.state).c_str());
      EXPECT_EQ(f.call(pair.lib, c.state), 0);
      auto const requests = kernel.requests();
      ASSERT_EQ(requests.size(), ++sent);
      U16 const state = f.add ? c.addState : c.delState;
      EXPECT_EQ(requests.back(), expected(f.v6, f.add, ifindex, state, f.add ? c.addFlags : 0));
    }
  }
  EXPECT_EQ(pair.drainLib(), 0);
}

TEST_F(NeighRequestBytes, StateNames) {
  EXPECT_EQ(Arp::stringValue(NeighState::neighStateUse), "neighStateUse");
  EXPECT_EQ(Arp::NeighStateInstance(Kel::String8("neighStateReachable")), NeighState::neighStateReachable);
  EXPECT_THROW(Arp::NeighStateInstance(4u), Kel::RangeException);
}

struct AnswerCase {
  char const* name;
  Kernel::Script script;
  int result;
  int err;  // 0: errno not part of this outcome
};

std::string event(U32 seq) { return message(RTM_NEWNEIGH, seq, std::string(sizeof(ndmsg), '\0')); }

std::vector<AnswerCase> answerCases() {
  return {
      {"an event and a stale acknowledgement before the acknowledgement",
       [](U32 s) { return std::vector<std::string>{event(0), ack(s - 1, 0), ack(s, 0)}; }, 0, 0},
      {"an event and a stale refusal before the refusal -17",
       [](U32 s) { return std::vector<std::string>{event(0), ack(s - 1, -ENODEV), ack(s, -EEXIST)}; }, -EEXIST,
       EEXIST},
      {"refusal -17", [](U32 s) { return std::vector<std::string>{ack(s, -EEXIST)}; }, -EEXIST, EEXIST},
      {"the request's number on an event", [](U32 s) { return std::vector<std::string>{event(s)}; }, -1, EBADE},
      {"an acknowledgement without its code",
       [](U32 s) { return std::vector<std::string>{message(NLMSG_ERROR, s, "\1\2")}; }, -1, 0},
  };
}

TEST_F(NeighRequestBytes, CraftedAnswers) {
  for (AnswerCase const& c : answerCases()) {
    SCOPED_TRACE(c.name);
    DgramPair pair(0);
    Kernel kernel(pair, c.script);
    errno = 0;
    EXPECT_EQ(Arp::ipNeighAdd(pair.lib, 1, ip("10.1.2.3"), mac("02:11:22:33:44:55"), NeighState::neighStatePermanent),
              c.result);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(pair.drainLib(), 0);  // what came before the answer was read and dropped
  }
}

TEST_F(NeighRequestBytes, FailuresOfTheSocket) {
  {
    DgramPair pair;  // non-blocking, and nobody answers
    EXPECT_EQ(Arp::ip6NeighDel(pair.lib, 1, ip6("2001:db8::1"), NeighState::neighStatePermanent), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pair.take().size(), 48u);  // it was sent
  }
  EXPECT_EQ(Arp::ipNeighAdd(-1, 1, ip("10.1.2.3"), mac("02:11:22:33:44:55"), NeighState::neighStateStale), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(traces_->count("NetnsUtils", 0, "Cannot send netlink msg Bad file descriptor"), 1u);
}

// The real kernel: namespace A holds va (10.99.0.1/24), B holds vb (10.99.0.2/24); the
// requests go to a routing-netlink socket opened in A.
class NeighKernel : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(NetnsTest::ip("netns add " + a_.name()) && NetnsTest::ip("netns add " + b_.name()));
    veth_.emplace("va", a_.name(), "vb", b_.name());
    ASSERT_TRUE(veth_->ok());
    ASSERT_TRUE(NetnsTest::ip("-n " + a_.name() + " addr add 10.99.0.1/24 dev va") &&
                NetnsTest::ip("-n " + b_.name() + " addr add 10.99.0.2/24 dev vb") &&
                NetnsTest::ip("-n " + a_.name() + " link set va up") &&
                NetnsTest::ip("-n " + b_.name() + " link set vb up") && NetnsTest::carrierSeen(a_.name(), {"va"}) &&
                NetnsTest::carrierSeen(b_.name(), {"vb"}));
    index_ = unsigned(NetTest::ifIndex(a_.c_str(), "va"));
    ASSERT_NE(index_, 0u);
    ASSERT_EQ(Orvan::createNetlinkSocket(&nl_, 0, a_.c_str(), SOCK_RAW, false), 0);
    timeval const limit{5, 0};  // a kernel that never answers fails the test, not the run
    ::setsockopt(nl_.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    Orvan::closeNetlinkSocket(&nl_);
    veth_.reset();
    NetnsFixture::TearDown();
  }

  // The entry of an address in `ip neigh show dev va`, without the line's trailing blank;
  // "" when there is none.
  std::string neigh(std::string const& addr) const {
    for (std::string line : NetnsTest::lines(NetnsTest::ipOut("-n " + a_.name() + " neigh show dev va"))) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.rfind(addr + " ", 0) == 0) return line;
    }
    return "";
  }

  NetnsTest::ScratchNs a_{"orvarpa"};
  NetnsTest::ScratchNs b_{"orvarpb"};
  std::optional<NetnsTest::VethPair> veth_;
  Orvan::netlinkHandle nl_{-1, {}, {}, 0, 0};
  unsigned index_ = 0;
};

struct KernelStep {
  char const* name;
  std::function<int(int fd, unsigned index)> call;
  int result;
  char const* addr;
  char const* entry;  // "": no entry
};

std::vector<KernelStep> kernelSteps() {
  using S = NeighState;
  auto const v4 = ip("10.99.0.7");
  auto const v6 = ip6("2001:db8:99::7");
  auto const m7 = mac("02:00:00:00:00:07");
  auto const m8 = mac("02:00:00:00:00:08");
  return {
      {"IPv4 permanent", [=](int fd, unsigned i) { return Arp::ipNeighAdd(fd, i, v4, m7, S::neighStatePermanent); },
       0, "10.99.0.7", "10.99.0.7 lladdr 02:00:00:00:00:07 PERMANENT"},
      {"IPv4 stale replaces it", [=](int fd, unsigned i) { return Arp::ipNeighAdd(fd, i, v4, m8, S::neighStateStale); },
       0, "10.99.0.7", "10.99.0.7 lladdr 02:00:00:00:00:08 STALE"},
      {"IPv4 reachable",
       [=](int fd, unsigned i) { return Arp::ipNeighAdd(fd, i, v4, m7, S::neighStateReachable); }, 0, "10.99.0.7",
       "10.99.0.7 lladdr 02:00:00:00:00:07 REACHABLE"},
      {"IPv4 delete", [=](int fd, unsigned i) { return Arp::ipNeighDel(fd, i, v4, S::neighStateReachable); }, 0,
       "10.99.0.7", ""},
      {"IPv4 delete of an absent address",
       [=](int fd, unsigned i) { return Arp::ipNeighDel(fd, i, v4, S::neighStatePermanent); }, -ENOENT, "10.99.0.7",
       ""},
      {"IPv6 permanent", [=](int fd, unsigned i) { return Arp::ip6NeighAdd(fd, i, v6, m7, S::neighStatePermanent); },
       0, "2001:db8:99::7", "2001:db8:99::7 lladdr 02:00:00:00:00:07 PERMANENT"},
      {"IPv6 stale replaces it",
       [=](int fd, unsigned i) { return Arp::ip6NeighAdd(fd, i, v6, m8, S::neighStateStale); }, 0, "2001:db8:99::7",
       "2001:db8:99::7 lladdr 02:00:00:00:00:08 STALE"},
      {"IPv6 reachable",
       [=](int fd, unsigned i) { return Arp::ip6NeighAdd(fd, i, v6, m7, S::neighStateReachable); }, 0,
       "2001:db8:99::7", "2001:db8:99::7 lladdr 02:00:00:00:00:07 REACHABLE"},
      {"IPv6 delete", [=](int fd, unsigned i) { return Arp::ip6NeighDel(fd, i, v6, S::neighStateStale); }, 0,
       "2001:db8:99::7", ""},
      {"IPv6 delete of an absent address",
       [=](int fd, unsigned i) { return Arp::ip6NeighDel(fd, i, v6, S::neighStateStale); }, -ENOENT,
       "2001:db8:99::7", ""},
  };
}

TEST_F(NeighKernel, AddsAndDeletesAgainstIpNeigh) {
  for (KernelStep const& s : kernelSteps()) {
    SCOPED_TRACE(s.name);
    errno = 0;
    EXPECT_EQ(s.call(nl_.fd, index_), s.result);
    if (s.result < 0) {
      EXPECT_EQ(errno, -s.result);
    }
    EXPECT_EQ(neigh(s.addr), s.entry);
  }
}

// Polls with a deadline; true once `done` holds.
bool waitFor(std::function<bool()> const& done, double limit = KelTest::waitBound) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

// Another process of the namespace answers first, with the sequence number the request will
// carry: a success for a delete the kernel refuses, and a positive code. Only the kernel's
// answer counts, and the forged ones are counted.
TEST_F(NeighKernel, ForgedAnswersBeforeTheKernelsAreDropped) {
  ASSERT_EQ(Arp::ipNeighAdd(nl_.fd, index_, ip("10.99.0.3"), mac("02:00:00:00:00:03"), NeighState::neighStatePermanent), 0);
  ASSERT_EQ(Arp::ipNeighDel(nl_.fd, index_, ip("10.99.0.3"), NeighState::neighStatePermanent), 0);
  NlTest::Forger forger(a_.c_str());
  // Each request takes the next stamp of one counter; none runs in between.
  NlTest::NeighRequest probe(int(index_), 4);
  ASSERT_EQ(Orvan::sendNetlinkMsg(&nl_, &probe.n), 0);
  U32 const next = probe.n.nlmsg_seq + 1;
  ASSERT_TRUE(forger.sendTo(nl_.fd, NlTest::ack(next, 0)));
  ASSERT_TRUE(forger.sendTo(nl_.fd, NlTest::ack(next, 1)));
  U64 const foreign = Orvan::netlinkForeignCount();
  traces_->clear();
  errno = 0;
  EXPECT_EQ(Arp::ipNeighDel(nl_.fd, index_, ip("10.99.0.3"), NeighState::neighStatePermanent), -ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Orvan::netlinkForeignCount(), foreign + 2);
  EXPECT_EQ(traces_->count("NetnsUtils", 0, "dropped a netlink datagram of 36 bytes not sent by the kernel"), 2u);
}

TEST_F(NeighKernel, UseResolvesThePeerItself) {
  std::string const raw = NetTest::VethBetweenNamespaces::mac(b_.c_str(), "vb");
  ASSERT_EQ(raw.size(), 6u);
  char peer[18];
  auto const* b = reinterpret_cast<unsigned char const*>(raw.data());
  std::snprintf(peer, sizeof peer, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  // The MAC given is not the peer's: the kernel ignores it and asks the peer.
  EXPECT_EQ(Arp::ipNeighAdd(nl_.fd, index_, ip("10.99.0.2"), mac("02:00:00:00:00:99"), NeighState::neighStateUse), 0);
  std::string const want = std::string("10.99.0.2 lladdr ") + peer + " REACHABLE";
  EXPECT_TRUE(waitFor([&] { return neigh("10.99.0.2") == want; })) << neigh("10.99.0.2");
}

TEST_F(NeighKernel, AddOnASocketSubscribedToNeighbourEvents) {
  Orvan::netlinkHandle sub{};
  ASSERT_EQ(Orvan::createNetlinkSocket(&sub, RTMGRP_NEIGH, a_.c_str(), SOCK_RAW, false), 0);
  timeval const limit{5, 0};
  ::setsockopt(sub.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The messages of the socket that a request of its own caused (their port is the socket's;
  // other events carry the kernel's 0), in the order they were queued; with `wait` up to its
  // acknowledgement, else what is queued now.
  auto ours = [&sub](bool wait) {
    std::vector<nlmsghdr> got;
    char buf[1024];
    for (;;) {
      ssize_t const n = ::recv(sub.fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
      if (n < ssize_t(sizeof(nlmsghdr))) return got;
      nlmsghdr h;
      std::memcpy(&h, buf, sizeof h);
      if (h.nlmsg_pid != sub.local.nl_pid && h.nlmsg_type != NLMSG_ERROR) continue;
      got.push_back(h);
      if (wait && h.nlmsg_type == NLMSG_ERROR) return got;
    }
  };
  // What makes the first answer no acknowledgement: the add's own event is queued first.
  NlTest::NeighRequest bare(int(index_), 5);
  bare.n.nlmsg_seq = 77;
  ASSERT_EQ(::send(sub.fd, &bare.n, bare.n.nlmsg_len, 0), ssize_t(bare.n.nlmsg_len));
  auto const first = ours(true);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].nlmsg_type, RTM_NEWNEIGH);
  EXPECT_EQ(first[0].nlmsg_seq, 0u);
  EXPECT_EQ(first[1].nlmsg_seq, 77u);

  auto const permanent = NeighState::neighStatePermanent;
  EXPECT_EQ(Arp::ipNeighAdd(sub.fd, index_, ip("10.99.0.11"), mac("02:00:00:00:00:11"), permanent), 0);
  EXPECT_EQ(neigh("10.99.0.11"), "10.99.0.11 lladdr 02:00:00:00:00:11 PERMANENT");
  EXPECT_TRUE(ours(false).empty());  // its event was read on the way to its answer
  Orvan::closeNetlinkSocket(&sub);
}

// strace attached to the calling thread from inside namespace `ns` (so that it names the
// interfaces there), writing what it decodes into a file of the sandbox's private /var/run.
class StraceOfThisThread {
 public:
  StraceOfThisThread(std::string const& nsPath, std::string out) : out_(std::move(out)) {
    std::string const net = "--net=" + nsPath;
    std::string const tid = std::to_string(::syscall(SYS_gettid));
    char const* argv[] = {"nsenter", net.c_str(), "strace", "-qq",  "-s",         "512", "-e",
                          "trace=sendto,getppid", "-o", out_.c_str(), "-p", tid.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "nsenter", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // Attached once it shows a marker call of ours.
    attached_ = pid_ > 0 && waitFor([this] {
                  ::syscall(SYS_getppid);
                  return text().find("getppid()") != std::string::npos;
                });
  }
  ~StraceOfThisThread() {
    stop();
    ::unlink(out_.c_str());
  }
  StraceOfThisThread(StraceOfThisThread const&) = delete;
  StraceOfThisThread& operator=(StraceOfThisThread const&) = delete;

  bool attached() const { return attached_; }
  // Detaches strace and returns the buffers of the sendto calls it saw, each as it decoded it.
  std::vector<std::string> sent() {
    stop();
    std::vector<std::string> found;
    std::regex const call(R"(^sendto\(\d+, (.*), \d+, 0, NULL, 0\) = \d+$)");
    for (std::string const& line : NetnsTest::lines(text())) {
      std::smatch m;
      if (std::regex_match(line, m, call)) found.push_back(m[1]);
    }
    return found;
  }

 private:
  std::string text() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // strace detaches on it
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string out_;
  pid_t pid_ = -1;
  bool attached_ = false;
};

TEST_F(NeighKernel, StraceDecodesTheRequests) {
  if (NetnsTest::run("command -v strace && command -v nsenter").status != 0)
    GTEST_SKIP() << "strace or nsenter is not installed";
  std::vector<std::string> sent;
  {
    StraceOfThisThread strace(a_.path(), "/var/run/arp-neigh.strace");
    ASSERT_TRUE(strace.attached());
    auto const m = mac("02:00:00:00:00:07");
    EXPECT_EQ(Arp::ipNeighAdd(nl_.fd, index_, ip("10.99.0.7"), m, NeighState::neighStatePermanent), 0);
    EXPECT_EQ(Arp::ip6NeighAdd(nl_.fd, index_, ip6("2001:db8::1"), m, NeighState::neighStateUse), 0);
    EXPECT_EQ(Arp::ip6NeighDel(nl_.fd, index_, ip6("2001:db8::1"), NeighState::neighStateReachable), 0);
    sent = strace.sent();
  }
  std::regex const seq("nlmsg_seq=\\d+");
  for (std::string& s : sent) s = std::regex_replace(s, seq, "nlmsg_seq=N");
  std::string const head = "[{nlmsg_len=";
  std::vector<std::string> const want = {
      head + "48, nlmsg_type=RTM_NEWNEIGH, nlmsg_flags=NLM_F_REQUEST|NLM_F_ACK|NLM_F_REPLACE|NLM_F_CREATE, "
             "nlmsg_seq=N, nlmsg_pid=0}, {ndm_family=AF_INET, ndm_ifindex=if_nametoindex(\"va\"), "
             "ndm_state=NUD_PERMANENT, ndm_flags=0, ndm_type=RTN_UNSPEC}, [[{nla_len=8, nla_type=NDA_DST}, "
             "inet_addr(\"10.99.0.7\")], [{nla_len=10, nla_type=NDA_LLADDR}, 02:00:00:00:00:07]]]",
      head + "60, nlmsg_type=RTM_NEWNEIGH, nlmsg_flags=NLM_F_REQUEST|NLM_F_ACK|NLM_F_REPLACE|NLM_F_CREATE, "
             "nlmsg_seq=N, nlmsg_pid=0}, {ndm_family=AF_INET6, ndm_ifindex=if_nametoindex(\"va\"), "
             "ndm_state=NUD_NONE, ndm_flags=NTF_USE, ndm_type=RTN_UNSPEC}, [[{nla_len=20, nla_type=NDA_DST}, "
             "inet_pton(AF_INET6, \"2001:db8::1\")], [{nla_len=10, nla_type=NDA_LLADDR}, 02:00:00:00:00:07]]]",
      head + "48, nlmsg_type=RTM_DELNEIGH, nlmsg_flags=NLM_F_REQUEST|NLM_F_ACK, nlmsg_seq=N, nlmsg_pid=0}, "
             "{ndm_family=AF_INET6, ndm_ifindex=if_nametoindex(\"va\"), ndm_state=NUD_REACHABLE, ndm_flags=0, "
             "ndm_type=RTN_UNSPEC}, [{nla_len=20, nla_type=NDA_DST}, inet_pton(AF_INET6, \"2001:db8::1\")]]",
  };
  EXPECT_EQ(sent, want);
}

}  // namespace
