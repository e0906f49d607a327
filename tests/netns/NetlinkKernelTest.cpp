// The request layer against the kernel: sockets in namespaces, their set-up failures, a
// stale answer on a long-lived socket, moving an interface and the prio qdisc request.
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <KelTest/Capture.h>
#include <KelTest/Sandbox.h>

#include "NetlinkTestSupport.h"
#include "NetnsTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace {

using NetnsTest::ip;
using NetnsTest::ipOut;
using NetnsTest::ScratchNs;
using NetnsTest::threadNs;
using NlTest::NeighRequest;
using Orvan::DEFAULT_NS;

std::string const createSig =
    "int Orvan::createNetlinkSocket(Orvan::netlinkHandle*, unsigned int, const char*, int, bool)";

// The sandbox, captured traces, and the main thread back home at the end.
class NetlinkSocket : public NetnsTest::NetnsFixture {};

// A veth pair, both ends up, in the sandbox's namespace (or in `ns`).
std::unique_ptr<NetnsTest::VethPair> vethUp(std::string const& a, std::string const& b, std::string const& ns = {}) {
  auto v = std::make_unique<NetnsTest::VethPair>(a, ns, b, ns);
  std::string const in = NetnsTest::VethPair::in(ns);
  if (!v->ok() || !ip(in + "link set " + a + " up") || !ip(in + "link set " + b + " up")) return nullptr;
  return v;
}

TEST_F(NetlinkSocket, OpensInTheNamedNamespace) {
  ScratchNs ns("nlsock");
  ASSERT_EQ(Orvan::netNsAdd(ns.c_str()), 0);
  traces_->clear();
  auto& traces = *traces_;
  Orvan::netlinkHandle h;
  std::memset(&h, 0x5a, sizeof h);
  time_t const before = std::time(nullptr);
  ASSERT_EQ(Orvan::createNetlinkSocket(&h, RTMGRP_LINK, ns.c_str(), SOCK_RAW, false), 0);
  EXPECT_EQ(threadNs(), home_);
  EXPECT_EQ(h.local.nl_family, AF_NETLINK);
  EXPECT_NE(h.local.nl_pid, 0u);  // given by the kernel
  EXPECT_EQ(h.local.nl_groups, U32(RTMGRP_LINK));
  EXPECT_EQ(h.peer.nl_family, 0);
  EXPECT_EQ(h.dump, 0u);
  EXPECT_GE(h.seq, U32(before));
  EXPECT_LE(h.seq, U32(std::time(nullptr)));
  EXPECT_EQ(::fcntl(h.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(NetnsTest::socketNs(h.fd), NetnsTest::inodeOf(ns.path()));
  EXPECT_EQ(traces.count("NetnsUtils", 9, createSig + ns.name()), 1u);
  EXPECT_EQ(traces.count("NetnsUtils", 9,
                         createSig + " opened netlink socket " + std::to_string(h.fd) + " for ns " + ns.name()),
            1u);
  Orvan::closeNetlinkSocket(&h);
  EXPECT_EQ(h.fd, -1);
}

TEST_F(NetlinkSocket, NonBlockingWaitEndsWithEagain) {
  Orvan::netlinkHandle h;
  ASSERT_EQ(Orvan::createNetlinkSocket(&h, 0, DEFAULT_NS, SOCK_RAW, true), 0);
  EXPECT_NE(::fcntl(h.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(Orvan::getNetlinkResponse(h.fd, 5), -1);
  EXPECT_EQ(errno, EAGAIN);
  Orvan::closeNetlinkSocket(&h);
}

TEST_F(NetlinkSocket, UnknownNamespace) {
  auto& traces = *traces_;
  int const before = NetTest::openDescriptors();
  Orvan::netlinkHandle h;
  EXPECT_EQ(Orvan::createNetlinkSocket(&h, 0, "nl-no-such-ns", SOCK_RAW, false), -1);
  int const e = errno;
  EXPECT_EQ(e, ENOENT);
  EXPECT_LT(h.fd, 0);
  EXPECT_EQ(traces.count("NetnsUtils", 0, std::string("Cannot open netlink socket: ") + std::strerror(e)), 1u);
  EXPECT_EQ(traces.count("NetnsUtils", 9, createSig + " opened"), 0u);
  Orvan::closeNetlinkSocket(&h);  // after a failed open: nothing
  EXPECT_EQ(NetTest::openDescriptors(), before);
}

// In a child that the kernel refuses one call: the result, the handle, the descriptors and
// the traces, written to standard error for the parent to match.
[[noreturn]] void openRefused(long nr, int err, bool nonblocking) {
  if (!KelTest::refuseSyscall(nr, err)) ::_exit(90);
  int const before = NetTest::openDescriptors();
  KelTest::TraceCapture traces;
  Orvan::netlinkHandle h;
  int const r = Orvan::createNetlinkSocket(&h, 0, DEFAULT_NS, SOCK_RAW, nonblocking);
  int const e = errno;
  Orvan::closeNetlinkSocket(&h);
  bool const ok = r == -1 && e == err && h.fd == -1 && NetTest::openDescriptors() == before;
  for (auto const& t : traces.records("NetnsUtils"))
    if (t.level == 0) std::fprintf(stderr, "trace: %s\n", t.text.c_str());
  ::_exit(ok ? 0 : 1);
}

TEST(NetlinkSocketDeathTest, SetUpFailuresCloseTheSocket) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    long nr;
    int err;
    bool nonblocking;
    char const* stderrRegex;
  } const cases[] = {
      {"socket", SYS_socket, EMFILE, false, "trace: Cannot open netlink socket: Too many open files\n"},
      {"bind", SYS_bind, EADDRINUSE, false, "trace: Cannot bind netlink socket Address already in use\n"},
      {"getsockname", SYS_getsockname, ENOBUFS, false, "trace: Cannot getsockname No buffer space available\n"},
      {"fcntl", SYS_fcntl, EPERM, true,
       "fcntl\\(F_GETFL\\): Operation not permitted\n"
       "trace: setNonblocking\\([0-9]+\\) fcntl failed due to 1 : Operation not permitted\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(openRefused(c.nr, c.err, c.nonblocking), testing::ExitedWithCode(0), c.stderrRegex);
  }
}

// A long-lived routing-netlink socket, as the neighbour model keeps one, and a veth end whose
// neighbours the requests change.
class NetlinkKernel : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped()) return;
    veth_ = vethUp("nlk0", "nlk1");
    ASSERT_TRUE(veth_);
    index_ = NetTest::ifIndex(nullptr, "nlk0");
  }
  void TearDown() override {
    Orvan::closeNetlinkSocket(&h_);
    veth_.reset();
    NetnsFixture::TearDown();
  }
  static std::string neighbours() { return ipOut("neigh show dev nlk0"); }

  std::unique_ptr<NetnsTest::VethPair> veth_;
  int index_ = 0;
  Orvan::netlinkHandle h_{-1, {}, {}, 0, 0};
};

// Answers a caller left unread must not become the answers of its later requests.
TEST_F(NetlinkKernel, StaleAnswerOnALongLivedSocket) {
  ASSERT_EQ(Orvan::createNetlinkSocket(&h_, 0, DEFAULT_NS, SOCK_RAW, false), 0);
  Orvan::netlinkHandle onlyFd{};
  onlyFd.fd = h_.fd;

  // The owner sent two requests by itself with NLM_F_ACK and read neither answer: an error
  // for a link that does not exist, and a success.
  NeighRequest refused(0x7ffffff0, 1);
  refused.n.nlmsg_seq = 11;
  ASSERT_EQ(Orvan::sendNetlinkVec(&onlyFd, &refused.n, int(refused.n.nlmsg_len)), 0);
  NeighRequest done(index_, 1);
  done.n.nlmsg_seq = 12;
  ASSERT_EQ(Orvan::sendNetlinkVec(&onlyFd, &done.n, int(done.n.nlmsg_len)), 0);

  traces_->clear();
  auto& traces = *traces_;
  NeighRequest next(index_, 2);
  EXPECT_EQ(Orvan::sendNetlinkMsg(&onlyFd, &next.n), 0);
  U32 const seq = next.n.nlmsg_seq;
  EXPECT_EQ(traces.count("NetnsUtils", 0,
                         "netlink sequence number mismatch, expecting " + std::to_string(seq) + ", saw 11"),
            1u);
  EXPECT_EQ(traces.count("NetnsUtils", 0,
                         "netlink sequence number mismatch, expecting " + std::to_string(seq) + ", saw 12"),
            1u);
  // The kernel did the work, and the next request reads its own answer again.
  NeighRequest exists(index_, 2);
  exists.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  EXPECT_EQ(Orvan::sendNetlinkMsg(&onlyFd, &exists.n), -EEXIST);
  EXPECT_EQ(errno, EEXIST);
  char spare[64];
  EXPECT_EQ(::recv(h_.fd, spare, sizeof spare, MSG_DONTWAIT), -1);  // nothing left behind
  std::string const neigh = neighbours();
  EXPECT_NE(neigh.find("10.9.0.1 lladdr 02:00:00:00:00:01 PERMANENT"), std::string::npos) << neigh;
  EXPECT_NE(neigh.find("10.9.0.2 lladdr 02:00:00:00:00:02 PERMANENT"), std::string::npos) << neigh;
}

// A socket that also follows the neighbour table: the events queued before the answer,
// the change's own included, are passed over.
TEST_F(NetlinkKernel, EventsBeforeTheAnswerOnASubscribedSocket) {
  ASSERT_EQ(Orvan::createNetlinkSocket(&h_, RTMGRP_NEIGH, DEFAULT_NS, SOCK_RAW, false), 0);
  ASSERT_TRUE(ip("neigh replace 10.9.0.7 lladdr 02:00:00:00:00:07 nud permanent dev nlk0"));
  ASSERT_TRUE(NetTest::readable(h_.fd));  // its event is queued
  traces_->clear();
  auto& traces = *traces_;
  NeighRequest r(index_, 3);
  EXPECT_EQ(Orvan::sendNetlinkMsg(&h_, &r.n), 0);
  EXPECT_GE(traces.count("NetnsUtils", 9, "netlink sequence number mismatch"), 1u);
  EXPECT_EQ(traces.count("NetnsUtils", 0, "netlink sequence number mismatch"), 0u);
  EXPECT_NE(neighbours().find("10.9.0.3 lladdr 02:00:00:00:00:03 PERMANENT"),
            std::string::npos);
}

// A subscribed socket the kernel overran: the wait ends at the receive's ENOBUFS, as at any
// receive failure, rather than reading on past the lost events; the socket stays usable.
TEST_F(NetlinkKernel, OverrunSubscribedSocketEndsTheWaitWithEnobufs) {
  ASSERT_EQ(Orvan::createNetlinkSocket(&h_, RTMGRP_NEIGH, DEFAULT_NS, SOCK_RAW, true), 0);
  int const tiny = 1;  // the kernel's floor: a few events
  ASSERT_EQ(::setsockopt(h_.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  Orvan::netlinkHandle burst{-1, {}, {}, 0, 0};
  ASSERT_EQ(Orvan::createNetlinkSocket(&burst, 0, DEFAULT_NS, SOCK_RAW, false), 0);
  for (U8 host = 10; host < 42; ++host) {
    NeighRequest r(index_, host);
    ASSERT_EQ(Orvan::sendNetlinkMsg(&burst, &r.n), 0) << int(host);
  }
  Orvan::closeNetlinkSocket(&burst);

  NeighRequest r(index_, 4);
  errno = 0;
  EXPECT_EQ(Orvan::sendNetlinkMsg(&h_, &r.n), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_TRUE(NetTest::readable(h_.fd));  // the events kept are still queued
  char spare[8192];
  while (::recv(h_.fd, spare, sizeof spare, 0) > 0) {
  }
  NeighRequest next(index_, 5);
  EXPECT_EQ(Orvan::sendNetlinkMsg(&h_, &next.n), 0);
  std::string const neigh = neighbours();
  EXPECT_NE(neigh.find("10.9.0.4 lladdr 02:00:00:00:00:04 PERMANENT"), std::string::npos) << neigh;
  EXPECT_NE(neigh.find("10.9.0.5 lladdr 02:00:00:00:00:05 PERMANENT"), std::string::npos) << neigh;
}

// Answers another process of the namespace queues before the kernel's, stamped with the
// sequence number the request will carry: a success for a request the kernel refuses, and a
// positive code. The wait passes both over, counted, and returns the kernel's refusal.
TEST_F(NetlinkKernel, ForgedAnswersBeforeTheKernelsAreDropped) {
  ASSERT_EQ(Orvan::createNetlinkSocket(&h_, 0, DEFAULT_NS, SOCK_RAW, false), 0);
  NlTest::Forger forger(DEFAULT_NS);
  NeighRequest probe(index_, 1);
  ASSERT_EQ(Orvan::sendNetlinkMsg(&h_, &probe.n), 0);
  U32 const next = probe.n.nlmsg_seq + 1;  // one counter, and no other request in between
  ASSERT_TRUE(forger.sendTo(h_.fd, NlTest::ack(next, 0)));
  ASSERT_TRUE(forger.sendTo(h_.fd, NlTest::ack(next, 7)));
  U64 const foreign = Orvan::netlinkForeignCount();
  traces_->clear();
  NeighRequest refused(0x7ffffff0, 2);
  errno = 0;
  int const result = Orvan::sendNetlinkMsg(&h_, &refused.n);
  EXPECT_EQ(refused.n.nlmsg_seq, next);
  EXPECT_LT(result, 0);
  EXPECT_EQ(result, -errno);
  EXPECT_EQ(Orvan::netlinkForeignCount(), foreign + 2);
  EXPECT_EQ(traces_->count("NetnsUtils", 0, "dropped a netlink datagram of 36 bytes not sent by the kernel"), 2u);
  char spare[64];
  EXPECT_EQ(::recv(h_.fd, spare, sizeof spare, MSG_DONTWAIT), -1);
}

// Two threads stamping requests at once never share a number.
TEST_F(NetlinkKernel, ConcurrentRequestsHaveDistinctNumbers) {
  constexpr int perThread = 200;
  std::vector<U32> seqs[2];
  auto stamp = [&](std::vector<U32>& out) {
    Orvan::netlinkHandle h{-1, {}, {}, 0, 0};
    if (Orvan::createNetlinkSocket(&h, 0, DEFAULT_NS, SOCK_RAW, false) != 0) return;
    for (int i = 0; i < perThread; ++i) {
      NeighRequest r(index_, U8(1 + i % 200));
      if (Orvan::sendNetlinkMsg(&h, &r.n) != 0) break;
      out.push_back(r.n.nlmsg_seq);
    }
    Orvan::closeNetlinkSocket(&h);
  };
  std::thread other([&] { stamp(seqs[1]); });
  stamp(seqs[0]);
  other.join();
  ASSERT_EQ(seqs[0].size(), size_t(perThread));
  ASSERT_EQ(seqs[1].size(), size_t(perThread));
  std::set<U32> all(seqs[0].begin(), seqs[0].end());
  all.insert(seqs[1].begin(), seqs[1].end());
  EXPECT_EQ(all.size(), size_t(2 * perThread));
}

bool linkIn(std::string const& ns, char const* dev) {
  return ip(NetnsTest::VethPair::in(ns) + "link show " + dev);
}

// A veth end "nlmvA" in the sandbox's namespace and an empty named namespace "nlmv".
class MoveIntf : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Orvan::netNsAdd(ns_.c_str()), 0);
    veth_ = vethUp("nlmvA", "nlmvB");
    ASSERT_TRUE(veth_);
    traces_->clear();
  }
  void TearDown() override {
    veth_.reset();
    NetnsFixture::TearDown();
  }
  ScratchNs ns_{"nlmv"};
  std::unique_ptr<NetnsTest::VethPair> veth_;
};

TEST_F(MoveIntf, IntoANamedNamespaceAndBack) {
  int const fds = NetTest::openDescriptors();
  auto& traces = *traces_;
  EXPECT_EQ(Orvan::moveIntfNetNs("nlmvA", DEFAULT_NS, ns_.c_str()), 0);
  EXPECT_TRUE(linkIn(ns_.name(), "nlmvA"));
  EXPECT_FALSE(linkIn({}, "nlmvA"));
  EXPECT_EQ(traces.count("NetnsUtils", 9,
                         std::string("int Orvan::moveIntfNetNs(const char*, const char*, const char*)from ") +
                             DEFAULT_NS + "to " + ns_.name()),
            1u);
  EXPECT_EQ(::move_intf_netns("nlmvA", ns_.c_str(), DEFAULT_NS), 0);
  EXPECT_TRUE(linkIn({}, "nlmvA"));
  EXPECT_FALSE(linkIn(ns_.name(), "nlmvA"));
  EXPECT_EQ(threadNs(), home_);
  EXPECT_EQ(NetTest::openDescriptors(), fds);
  EXPECT_EQ(traces.count("NetnsUtils", 0), 2u);  // the two answers' waits, nothing failed
}

TEST_F(MoveIntf, Refusals) {
  std::string const tooLong(1012, 'x');
  std::string const longest(1011, 'x');
  struct Case {
    char const* name;
    char const* intf;
    char const* from;
    char const* to;
    int err;             // 0: not defined
    char const* trace;   // the level-0 line that explains it
    bool sent;
  } const cases[] = {
      {"no such interface", "nlmv-none", DEFAULT_NS, ns_.c_str(), 0, "sendNetlinkMsg failed", true},
      {"target namespace missing", "nlmvA", DEFAULT_NS, "nlmv-none", 0, "Cannot getns nlmv-none : ", false},
      {"source namespace missing", "nlmvA", "nlmv-none", ns_.c_str(), ENOENT, "Cannot create netlink socket", false},
      {"name over the request", tooLong.c_str(), DEFAULT_NS, ns_.c_str(), ENAMETOOLONG,
       "message exceeded bound of 1056 (1060)", false},
      {"longest name the request holds", longest.c_str(), DEFAULT_NS, ns_.c_str(), 0, "sendNetlinkMsg failed", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool flat : {false, true}) {
      SCOPED_TRACE(flat ? "move_intf_netns" : "Orvan::moveIntfNetNs");
      int const fds = NetTest::openDescriptors();
      traces_->clear();
      auto& traces = *traces_;
      errno = 0;
      EXPECT_EQ(flat ? ::move_intf_netns(c.intf, c.from, c.to) : Orvan::moveIntfNetNs(c.intf, c.from, c.to), -1);
      if (c.err) {
        EXPECT_EQ(errno, c.err);
      }
      EXPECT_EQ(traces.count("NetnsUtils", 0, c.trace), 1u);
      EXPECT_EQ(traces.count("NetnsUtils", 9, "int Orvan::sendNetlinkMsg"), c.sent ? 1u : 0u);
      EXPECT_EQ(NetTest::openDescriptors(), fds);
      EXPECT_TRUE(linkIn({}, "nlmvA"));
    }
  }
}

TEST(MoveIntfFlat, NameIsExported) {
  EXPECT_NE(::dlsym(RTLD_DEFAULT, "move_intf_netns"), nullptr);
}

// "prio" exists on some kernels only; without it the kernel still tells whether the request
// named an existing device: ENOENT for the unknown kind, ENODEV for a wrong index.
bool prioAvailable() {
  static bool const available = [] {
    auto const probe = vethUp("nlprobe0", "nlprobe1");
    return probe && NetnsTest::run("tc qdisc add dev nlprobe0 root handle 1: prio").status == 0;
  }();
  return available;
}

void expectQdiscAdded(char const* dev, int r) {
  if (prioAvailable()) {
    EXPECT_EQ(r, 0);
    std::string const shown = NetnsTest::run(std::string("tc qdisc show dev ") + dev).out;
    EXPECT_NE(shown.find("qdisc prio 1: root"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1"), std::string::npos) << shown;
  } else {
    EXPECT_EQ(r, -ENOENT) << "the kernel found the device and refused the kind";
    EXPECT_EQ(errno, ENOENT);
  }
}

class PrioQdisc : public NetnsTest::NetnsFixture {};

TEST_F(PrioQdisc, OnAnInterfaceOfTheDefaultNamespace) {
  if (!prioAvailable()) std::fprintf(stderr, "no prio qdisc in this kernel: checking the device the request named\n");
  auto const veth = vethUp("nlpq0", "nlpq1");
  ASSERT_TRUE(veth);
  traces_->clear();
  int const r = Orvan::addPrioQdisc("nlpq0");
  expectQdiscAdded("nlpq0", r);
  int const again = Orvan::addPrioQdisc("nlpq0");
  EXPECT_EQ(again, prioAvailable() ? -EEXIST : -ENOENT);
  auto const got = traces_->records("NetlinkUtils");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "Sending netlink request for nlpq0");
  EXPECT_EQ(got[1].text, "Netlink request returned " + std::to_string(r) + " for nlpq0");
  EXPECT_EQ(got[2].text, "Sending netlink request for nlpq0");
  EXPECT_EQ(got[3].text, "Netlink request returned " + std::to_string(again) + " for nlpq0");
  for (auto const& t : got) EXPECT_EQ(t.level, 0);
}

// The calling thread in another namespace: the names it sees there do not matter.
TEST_F(PrioQdisc, IndexComesFromTheDefaultNamespace) {
  ScratchNs ns("nlpq");
  ASSERT_EQ(Orvan::netNsAdd(ns.c_str()), 0);
  auto const elsewhere = vethUp("nlpqFar", "nlpqFarP", ns.name());
  auto const here = vethUp("nlpqHere", "nlpqHereP");
  ASSERT_TRUE(elsewhere && here);
  traces_->clear();
  ASSERT_EQ(Orvan::setNsByName(ns.c_str()), 0);
  EXPECT_EQ(Orvan::addPrioQdisc("nlpqFar"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(traces_->count("NetlinkUtils", 0, "Sending netlink request for"), 0u);
  int const r = Orvan::addPrioQdisc("nlpqHere");
  int const e = errno;
  EXPECT_EQ(threadNs(), NetnsTest::inodeOf(ns.path()));  // not moved by the request
  ASSERT_EQ(Orvan::setNsByName(DEFAULT_NS), 0);
  errno = e;
  expectQdiscAdded("nlpqHere", r);
  EXPECT_EQ(traces_->count("NetlinkUtils", 0, "Sending netlink request for nlpqHere"), 1u);
}

TEST_F(PrioQdisc, NothingSentWithoutAnIndex) {
  for (char const* name : {"nlpq-none", "nlpq-far-too-long-name"}) {
    SCOPED_TRACE(name);
    traces_->clear();
    int const fds = NetTest::openDescriptors();
    EXPECT_EQ(Orvan::addPrioQdisc(name), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(traces_->count("NetnsUtils", 9, "int Orvan::sendNetlinkMsg"), 0u);
    EXPECT_EQ(traces_->count("NetlinkUtils", 0, "Sending netlink request for"), 0u);
    EXPECT_EQ(NetTest::openDescriptors(), fds);
  }
}

[[noreturn]] void qdiscWithoutSocket() {
  if (!KelTest::refuseSyscall(SYS_socket, EMFILE)) ::_exit(90);
  KelTest::TraceCapture traces;
  int const r = Orvan::addPrioQdisc("lo");
  int const e = errno;
  bool const ok = r == -1 && e == EMFILE && traces.count("NetlinkUtils", 0, "Sending") == 0 &&
                  traces.count("NetnsUtils", 0, "Cannot open netlink socket: ") == 1;
  ::_exit(ok ? 0 : 1);
}

TEST(PrioQdiscDeathTest, FailedOpenSendsNothing) {
  KELTEST_NEED_SANDBOX();
  EXPECT_EXIT(qdiscWithoutSocket(), testing::ExitedWithCode(0), "");
}

}  // namespace
