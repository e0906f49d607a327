// The netlink client state machine against the kernel: dumps of a namespace filled by the ip
// tool, the events that follow, forced receive buffers, and resynchronisation on manual time.
#include "NetlinkSmTestSupport.h"

#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace {

using NetlinkSmTest::NetlinkSmFixture;
using NetnsTest::batch;
using NetnsTest::ip;
using NetnsTest::ipOut;
using NetnsTest::lines;
using NetnsTest::neighbours;
using NetnsTest::ScratchNs;
using Orvan::NetlinkNetNsSm;

constexpr U32 allGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_NEIGH;  // 0x115
constexpr double eps = 1.0 / 1024;

// Two veth pairs, IPv4 and IPv6 addresses and permanent neighbours; links that are up make
// no link-local addresses, so nothing changes behind the test's back.
std::vector<std::string> const filling = {
    "link add v0 type veth peer name v1",
    "link add v2 type veth peer name v3",
    "link set v0 addrgenmode none",
    "link set v1 addrgenmode none",
    "link set v2 addrgenmode none",
    "link set v0 up",
    "link set v1 up",
    "link set v2 up",
    "addr add 10.1.0.1/16 dev v0",
    "addr add 10.2.0.1/24 dev v2",
    // The address's MLD report would otherwise make a NOARP entry for ff02::16 at a moment
    // of the kernel's choosing, and the garbage collector may take it again.
    "neigh add ff02::16 lladdr 33:33:00:00:00:16 dev v2 nud permanent",
    "addr add 2001:db8::1/64 dev v2 nodad",
    "neigh add 10.2.0.2 lladdr 02:00:00:00:01:02 dev v2 nud permanent",
    "neigh add 2001:db8::2 lladdr 02:00:00:00:01:03 dev v2 nud permanent",
};

class NetlinkSmKernelTest : public NetlinkSmFixture {
 protected:
  void SetUp() override {
    NetlinkSmFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ip("netns add " + ns_.name()));
  }
  void TearDown() override {
    ::unsetenv("DOZI_RCVBUFSIZE");
    NetlinkSmFixture::TearDown();
  }
  bool fill(std::vector<std::string> const& more = {}) {
    std::vector<std::string> all = filling;
    all.insert(all.end(), more.begin(), more.end());
    return batch(ns_.name(), all);
  }
  // What the ip tool lists, per message type of the dump.
  std::map<U16, U32> listed() const {
    return {{RTM_NEWLINK, U32(lines(ipOut("-n " + ns_.name() + " -o link")).size())},
            {RTM_NEWADDR, U32(lines(ipOut("-n " + ns_.name() + " -o addr")).size())},
            {RTM_NEWNEIGH, U32(lines(ipOut("-n " + ns_.name() + " neigh show nud all")).size())}};
  }
  // The sequence numbers that came with each type.
  std::map<U16, std::set<U32>> seqsByType() const {
    std::map<U16, std::set<U32>> out;
    for (size_t i = 0; i < msgs_->types.size(); ++i) out[msgs_->types[i]].insert(msgs_->seqs[i]);
    return out;
  }
  void forget() {
    msgs_->types.clear();
    msgs_->seqs.clear();
    msgs_->counts.clear();
  }
  // The client's side of a resync's end.
  void finishResync() {
    sm_->clearResync();
    sm_->resyncInProgressIs(false);
    sm_->resyncDone();
  }
  static S32 rcvBuf(int fd) {
    S32 size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
  }

  ScratchNs ns_;
};

// Both kinds of dump see what the ip tool lists, in three stages whose replies echo the
// sequence numbers 0, 1 and 2; afterwards the subscription socket delivers the events.
TEST_F(NetlinkSmKernelTest, DumpsMatchTheIpToolAndEventsFollow) {
  ASSERT_TRUE(fill());
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    std::map<U16, U32> const want = listed();
    ASSERT_EQ(want.at(RTM_NEWLINK), 5u);
    ASSERT_GE(want.at(RTM_NEWADDR), 3u);
    ASSERT_GE(want.at(RTM_NEWNEIGH), 2u);
    KelTest::LiveObjects live;
    forget();
    int const open = KelTest::openDescriptors();
    make(ns_.name(), allGroups);
    sm_->doInitializeNetlinkSocket(true, synchronous);
    if (!synchronous) {
      EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsCouldSendIpRequest);
      EXPECT_NE(sm_->netlinkSubscriptionSocket(), -1);
      ASSERT_TRUE(KelTest::runUntil([&] { return sm_->requestDumpState() == NetlinkNetNsSm::rdsEnd; }));
      EXPECT_NE(sm_->netlinkSubscriptionSocket(), -1);  // the client switches
      sm_->resyncDone();
    }
    EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsEnd);
    EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
    EXPECT_EQ(KelTest::openDescriptors(), open + 1);
    EXPECT_EQ(msgs_->counts, want);
    EXPECT_EQ(sm_->doneCount(), 3u);
    EXPECT_EQ(sm_->seq(), 3u);
    EXPECT_EQ(seqsByType(), (std::map<U16, std::set<U32>>{{RTM_NEWLINK, {0}}, {RTM_NEWADDR, {1}}, {RTM_NEWNEIGH, {2}}}));
    EXPECT_EQ(traced(0), 0u);

    forget();
    std::string const addr = synchronous ? "10.7.0.1/24" : "10.8.0.1/24";
    ASSERT_TRUE(ip("-n " + ns_.name() + " addr add " + addr + " dev v0"));
    ASSERT_TRUE(ip("-n " + ns_.name() +  " link set v1 " + (synchronous ? "down" : "up")));
    ASSERT_TRUE(KelTest::runUntil([&] { return msgs_->counts[RTM_NEWADDR] >= 1 && msgs_->counts[RTM_NEWLINK] >= 1; }));
    sm_ = nullptr;
    EXPECT_EQ(KelTest::openDescriptors(), open);
  }
}

// Another process with the privilege over the namespace sends to both sockets while the dump
// runs: a link 999 "abcd" and two ends of dump each. None reaches the client or moves a stage;
// each is dropped, traced and counted, and the events that follow are the kernel's alone.
TEST_F(NetlinkSmKernelTest, OnlyTheKernelIsHeard) {
  ASSERT_TRUE(fill());
  std::map<U16, U32> const want = listed();
  make(ns_.name(), allGroups);
  NlTest::Forger forger(ns_.name().c_str());
  ifinfomsg ifi{};
  ifi.ifi_index = 999;
  rtattr name{};
  name.rta_len = U16(RTA_LENGTH(5));
  name.rta_type = IFLA_IFNAME;
  std::string payload(reinterpret_cast<char const*>(&ifi), sizeof ifi);
  payload.append(reinterpret_cast<char const*>(&name), sizeof name).append("abcd\0\0\0\0", 8);
  std::string const link = NlTest::message(RTM_NEWLINK, 0x999, payload);
  std::string const done = NlTest::message(NLMSG_DONE, 0, std::string(4, '\0'));
  U64 const foreign = Orvan::netlinkForeignCount();
  sm_->doInitializeNetlinkSocket(true, false);  // the link dump asked for: both sockets bound
  for (int fd : {sm_->netlinkFd()->descriptor(), int(sm_->netlinkSubscriptionSocket())})
    ASSERT_TRUE(forger.sendTo(fd, link) && forger.sendTo(fd, done) && forger.sendTo(fd, done));
  ASSERT_TRUE(KelTest::runUntil([&] { return sm_->requestDumpState() == NetlinkNetNsSm::rdsEnd; }));
  sm_->resyncDone();
  EXPECT_EQ(msgs_->counts, want);
  EXPECT_EQ(sm_->doneCount(), 3u);
  ASSERT_TRUE(ip("-n " + ns_.name() + " link set v1 down"));
  ASSERT_TRUE(KelTest::runUntil([&] { return msgs_->counts[RTM_NEWLINK] > want.at(RTM_NEWLINK); }));
  EXPECT_EQ(Orvan::netlinkForeignCount(), foreign + 6);
  EXPECT_EQ(std::count(msgs_->seqs.begin(), msgs_->seqs.end(), 0x999u), 0);
  EXPECT_EQ(traced(0, "Dropped a netlink datagram of"), 6u);
}

// Each group bit enables its stage; without any the dump ends at once and switches.
TEST_F(NetlinkSmKernelTest, GroupsChooseTheStages) {
  ASSERT_TRUE(fill());
  struct Case {
    U32 groups;
    std::set<U16> types;
    U32 requests;
  } const cases[] = {
      {0, {}, 0},
      {RTMGRP_IPV6_IFADDR, {RTM_NEWADDR}, 1},
      {RTMGRP_NEIGH, {RTM_NEWNEIGH}, 1},
      {RTMGRP_LINK | RTMGRP_NEIGH, {RTM_NEWLINK, RTM_NEWNEIGH}, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.groups);
    forget();
    traces_->clear();
    make(ns_.name(), c.groups);
    sm_->doInitializeNetlinkSocket(true, true);
    std::set<U16> seen(msgs_->types.begin(), msgs_->types.end());
    EXPECT_EQ(seen, c.types);
    EXPECT_EQ(sm_->seq(), c.requests);
    EXPECT_EQ(sm_->doneCount(), c.requests);
    EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
    EXPECT_EQ(traced(7, "Binding to groups 0x" + (std::ostringstream() << std::hex << c.groups).str()), 1u);
  }
}

// Both sockets get the forced size, from DOZI_RCVBUFSIZE only when it is a whole number that
// fits the option.
TEST_F(NetlinkSmKernelTest, ReceiveBuffersAreForced) {
  struct Case {
    char const* env;  // null: unset
    S32 asked;
    bool refused;
  } const cases[] = {
      {nullptr, 1048576, false}, {"65536", 65536, false},   {"0065536", 65536, false},
      {"abc", 1048576, true},    {"0", 1048576, true},      {"-5", 1048576, true},
      {"", 1048576, true},       {"12k", 1048576, true},    {"+4096", 1048576, true},
      {"5000000000", 1048576, true}, {"2147483648", 1048576, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      ::setenv("DOZI_RCVBUFSIZE", c.env, 1);
    else
      ::unsetenv("DOZI_RCVBUFSIZE");
    traces_->clear();
    make(ns_.name(), RTMGRP_LINK);
    sm_->doInitializeNetlinkSocket(false, false);
    // The kernel keeps twice the size asked for.
    EXPECT_EQ(rcvBuf(sm_->netlinkFd()->descriptor()), 2 * c.asked);
    EXPECT_EQ(rcvBuf(sm_->netlinkSubscriptionSocket()), 2 * c.asked);
    EXPECT_EQ(traced(0, "An error occured while converting env DOZI_RCVBUFSIZE"), c.refused ? 2u : 0u);
    EXPECT_EQ(traced(2, "requested size of SO_RCVBUFFORCE=" + std::to_string(c.asked)), 2u);
    EXPECT_EQ(traced(2, "SO_RCVBUF after change: size=" + std::to_string(2 * c.asked)), 2u);
  }
  // The recvBufferSize attribute, when the environment says nothing.
  ::unsetenv("DOZI_RCVBUFSIZE");
  make(ns_.name(), RTMGRP_LINK);
  sm_->recvBufferSizeIs(300000);
  sm_->doInitializeNetlinkSocket(false, false);
  EXPECT_EQ(rcvBuf(sm_->netlinkFd()->descriptor()), 600000);
}

// Without CAP_NET_ADMIN the forcing is refused and ignored: the opening goes on.
TEST_F(NetlinkSmKernelTest, RefusedForcingIsIgnored) {
  int const status = KelTest::inChild(
      [&] {
        make(Orvan::DEFAULT_NS, RTMGRP_LINK);
        sm_->doInitializeNetlinkSocket(true, true);
        if (!sm_->netlinkFd() || sm_->netlinkFd()->descriptor() < 0) return 1;
        S32 const size = rcvBuf(sm_->netlinkFd()->descriptor());
        if (size == 2 * 1048576) return 2;
        if (traced(2, "SO_RCVBUF before change: size=" + std::to_string(size)) != 2) return 3;
        if (traced(2, "SO_RCVBUF after change: size=" + std::to_string(size)) != 2) return 4;
        return msgs_->counts[RTM_NEWLINK] >= 1 ? 0 : 5;
      },
      true);
  EXPECT_EQ(status, 0);
}

// Lost events for real: the subscription socket overflows while the loop rests, and the
// resync follows exactly three seconds later.
TEST_F(NetlinkSmKernelTest, OverflowResyncsThreeSecondsLater) {
  ASSERT_TRUE(fill(neighbours("add", "v0", 5000)));
  U32 const kept = listed().at(RTM_NEWNEIGH) - 5000;
  ::setenv("DOZI_RCVBUFSIZE", "4096", 1);
  make(ns_.name(), RTMGRP_NEIGH);
  sm_->doInitializeNetlinkSocket(true, true);
  EXPECT_EQ(msgs_->counts[RTM_NEWNEIGH], kept + 5000);
  ASSERT_TRUE(batch(ns_.name(), neighbours("del", "v0", 5000)));
  ASSERT_TRUE(KelTest::runUntil([&] { return sm_->enobufsCount() == 1; }));
  double const at = Kel::now();
  EXPECT_EQ(traced(0, "recovering from ENOBUFS"), 1u);
  EXPECT_EQ(sm_->netlinkFd()->descriptor(), -1);
  EXPECT_EQ(sm_->resyncHelperSm()->resyncTime(), at + 3.0);

  cleanup_->action = [this] { finishResync(); };
  KelTest::ManualTime::advance(3.0 - eps);
  EXPECT_EQ(sm_->resyncAttempts(), 0u);
  forget();
  KelTest::ManualTime::advance(eps);
  EXPECT_EQ(sm_->resyncAttempts(), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return cleanup_->calls == 1; }));
  EXPECT_EQ(msgs_->counts[RTM_NEWNEIGH], kept);
  EXPECT_FALSE(sm_->resyncInProgress());
  EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
  cleanup_->action = nullptr;
}

// Triggers, repeated triggers and openings that keep failing, on manual time.
TEST_F(NetlinkSmKernelTest, TriggersPostponeAndFailedOpeningsRetry) {
  make(ns_.name(), RTMGRP_LINK);
  cleanup_->action = [this] { finishResync(); };
  sm_->doTriggerResync();
  KelTest::ManualTime::advance(2.0);
  sm_->doTriggerResync();
  KelTest::ManualTime::advance(3.0 - eps);
  EXPECT_EQ(sm_->resyncAttempts(), 0u);
  KelTest::ManualTime::advance(eps);
  EXPECT_EQ(sm_->resyncAttempts(), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return cleanup_->calls == 1; }));
  KelTest::ManualTime::advance(10.0);
  EXPECT_EQ(sm_->resyncAttempts(), 1u);

  std::string const plain = "plainfile";
  std::ofstream(NetnsTest::nsPath(plain));
  struct Case {
    std::string ns;
    bool einval;
  } const cases[] = {{"nosuchns", false}, {plain, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ns);
    clear_->calls = 0;
    traces_->clear();
    make(c.ns, RTMGRP_LINK);
    int const open = KelTest::openDescriptors();
    sm_->doInitializeNetlinkSocket(true, false);
    EXPECT_EQ(sm_->einvalCount(), c.einval ? 1u : 0u);
    EXPECT_EQ(sm_->enoentCount(), c.einval ? 0u : 1u);
    EXPECT_EQ(KelTest::openDescriptors(), open);
    sm_->doTriggerResync();
    for (U32 attempt = 1; attempt <= 3; ++attempt) {
      KelTest::ManualTime::advance(3.0);
      EXPECT_EQ(sm_->resyncAttempts(), attempt);
      EXPECT_EQ(sm_->resyncHelperSm()->resyncTime(), Kel::now() + 3.0);
    }
    EXPECT_EQ(sm_->einvalCount() + sm_->enoentCount(), 1u);
    EXPECT_EQ(clear_->calls, 2);  // the later attempts found one in progress
    EXPECT_EQ(traced(1, "resyncing when a resync is already in progress"), 2u);
    EXPECT_EQ(KelTest::openDescriptors(), open);
  }
  // Once the namespace can be entered, the next attempt opens it.
  ScratchNs::remove(plain);
  ASSERT_TRUE(ip("netns add " + plain));
  cleanup_->calls = 0;
  KelTest::ManualTime::advance(3.0);
  EXPECT_EQ(sm_->resyncAttempts(), 4u);
  EXPECT_GE(sm_->netlinkFd()->descriptor(), 0);
  ASSERT_TRUE(KelTest::runUntil([&] { return cleanup_->calls == 1; }));
  sm_ = nullptr;
  ScratchNs::remove(plain);
  cleanup_->action = nullptr;
}

// A resync whose reopening finds no descriptor free (EMFILE) does not throw out of the
// clock's handler: each attempt is counted and traced once and the next follows on the
// resync clock, the loop resting in between; once descriptors are free the resync opens,
// dumps, and events follow.
TEST_F(NetlinkSmKernelTest, AReopeningOutOfDescriptorsRetriesOnTheResyncClock) {
  ASSERT_TRUE(fill());
  int const status = KelTest::inChild([&] {
    make(ns_.name(), RTMGRP_LINK);
    sm_->doInitializeNetlinkSocket(true, true);
    cleanup_->action = [this] { finishResync(); };
    sm_->doTriggerResync();
    rlimit was{};
    ::getrlimit(RLIMIT_NOFILE, &was);
    // Two descriptors left: an opening needs three at once (the namespace's file, the one
    // to come back to, the socket), and UBSan's first look at a type needs two.
    rlimit scarce = was;
    int const lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    scarce.rlim_cur = rlim_t(lowestFree + 2);
    if (lowestFree < 0 || ::setrlimit(RLIMIT_NOFILE, &scarce) != 0) return 10;
    traces_->clear();
    for (U32 attempt = 1; attempt <= 3; ++attempt) {
      KelTest::ManualTime::advance(3.0);
      if (sm_->resyncAttempts() != attempt || sm_->reopenErrorCount() != attempt) return 1;
      if (sm_->resyncHelperSm()->resyncTime() != Kel::now() + 3.0) return 2;
    }
    if (traced(0, "reopening for a resync failed") != 3) return 3;
    if (!traces_->contains("NetlinkNetNsSm", std::strerror(EMFILE))) return 11;
    KelTest::runUntil([] { return false; }, 1.0);
    if (sm_->resyncAttempts() != 3) return 4;

    ::setrlimit(RLIMIT_NOFILE, &was);
    KelTest::ManualTime::advance(3.0);
    if (sm_->resyncAttempts() != 4 || sm_->reopenErrorCount() != 3) return 5;
    if (!KelTest::runUntil([&] { return cleanup_->calls == 1; })) return 6;
    if (sm_->netlinkFd()->descriptor() < 0 || sm_->resyncInProgress()) return 7;
    msgs_->counts.clear();
    if (!ip("-n " + ns_.name() + " link set v1 down")) return 8;
    if (!KelTest::runUntil([&] { return msgs_->counts[RTM_NEWLINK] >= 1; })) return 9;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A receive failure that the kernel reports on the read socket (the ECONNREFUSED of a
// connected UDP socket put in its place) is counted and traced once, takes the socket out of
// the loop and resyncs; nothing is thrown into the loop, and events follow again.
TEST_F(NetlinkSmKernelTest, AReceiveFailureResyncsAndEventsFollowAgain) {
  ASSERT_TRUE(fill());
  make(ns_.name(), RTMGRP_LINK);
  sm_->doInitializeNetlinkSocket(true, true);
  cleanup_->action = [this] { finishResync(); };
  int const udp = NetlinkSmTest::refusingSocket();
  ASSERT_GE(udp, 0);
  int const old = sm_->netlinkFd()->descriptor();
  sm_->netlinkFd()->descriptorIs(udp);
  ::close(old);
  traces_->clear();
  ASSERT_EQ(::send(udp, "x", 1, 0), 1);

  ASSERT_TRUE(KelTest::runUntil([&] { return sm_->netlinkFd()->descriptor() == -1; }));
  EXPECT_EQ(sm_->recvErrorCount(), 1u);
  EXPECT_EQ(traced(0, std::string("recv failed, resyncing: ") + std::strerror(ECONNREFUSED)), 1u);
  EXPECT_FALSE(traces_->contains("Kel", "exception from notification"));
  EXPECT_EQ(sm_->resyncHelperSm()->resyncTime(), Kel::now() + 3.0);
  KelTest::ManualTime::advance(3.0);
  ASSERT_TRUE(KelTest::runUntil([&] { return cleanup_->calls == 1; }));
  msgs_->counts.clear();
  ASSERT_TRUE(ip("-n " + ns_.name() + " link set v1 down"));
  EXPECT_TRUE(KelTest::runUntil([&] { return msgs_->counts[RTM_NEWLINK] >= 1; }));
  EXPECT_EQ(sm_->recvErrorCount(), 1u);
  cleanup_->action = nullptr;
}

// A resync dumps again with the next sequence numbers, gives the client its cleanup stage and
// leaves the dump socket read until the client finishes; the events that came meanwhile
// follow.
TEST_F(NetlinkSmKernelTest, ResyncEndsWithTheClientsCleanup) {
  ASSERT_TRUE(fill());
  make(ns_.name(), allGroups);
  sm_->doInitializeNetlinkSocket(true, true);
  forget();
  // The first call sees the cleanup stage with the dump socket still read, and asks for
  // another portion; the second finishes.
  std::vector<std::string> seen;
  std::map<U16, std::set<U32>> resyncSeqs;
  cleanup_->action = [&] {
    seen.push_back(stringValue(sm_->requestDumpState()) + (sm_->netlinkSubscriptionSocket() != -1 ? " waiting" : ""));
    if (cleanup_->calls == 1) {
      resyncSeqs = seqsByType();
      forget();
      sm_->resyncHelperSm()->doScheduleCleanup();
    } else {
      finishResync();
    }
  };
  sm_->doResync(false);
  ASSERT_TRUE(ip("-n " + ns_.name() + " link set v1 down"));
  ASSERT_TRUE(KelTest::runUntil([&] { return cleanup_->calls == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"rdsCouldCleanup waiting", "rdsCouldCleanup waiting"}));
  EXPECT_EQ(resyncSeqs, (std::map<U16, std::set<U32>>{{RTM_NEWLINK, {3}}, {RTM_NEWADDR, {4}}, {RTM_NEWNEIGH, {5}}}));
  EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
  EXPECT_FALSE(sm_->resyncInProgress());
  // The link change waited on the subscription socket.
  ASSERT_TRUE(KelTest::runUntil([&] { return msgs_->counts[RTM_NEWLINK] >= 1; }));
  KelTest::ManualTime::advance(5.0);
  EXPECT_EQ(cleanup_->calls, 2);
  cleanup_->action = nullptr;
}

// Triggers that come while resync dumps are still running lose no descriptor, and one in
// the middle of the first dump does not stop the process at the next resync.
TEST_F(NetlinkSmKernelTest, TriggersDuringDumpsLeakNothing) {
  ASSERT_TRUE(fill());
  KelTest::LiveObjects live;
  int const before = KelTest::openDescriptors();
  make(ns_.name(), allGroups);
  sm_->doInitializeNetlinkSocket(true, false);
  ASSERT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsCouldSendIpRequest);
  sm_->doTriggerResync();
  EXPECT_NE(sm_->netlinkSubscriptionSocket(), -1);
  KelTest::ManualTime::advance(3.0);
  EXPECT_EQ(sm_->resyncAttempts(), 1u);
  int const open = KelTest::openDescriptors();
  EXPECT_EQ(open, before + 2);
  for (int i = 0; i < 20; ++i) {
    sm_->doTriggerResync();
    sm_->doResync(i % 2 == 0);
  }
  EXPECT_EQ(sm_->resyncAttempts(), 21u);
  EXPECT_EQ(KelTest::openDescriptors(), open);
  sm_->doTriggerResync();
  sm_ = nullptr;
  EXPECT_EQ(KelTest::openDescriptors(), before);
}

// A synchronous resync: finished inside the first cleanup call it switches; left unfinished,
// the loop reads nothing five times and triggers another.
TEST_F(NetlinkSmKernelTest, SynchronousResync) {
  ASSERT_TRUE(fill());
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "left unfinished");
    traces_->clear();
    make(ns_.name(), allGroups);
    sm_->doInitializeNetlinkSocket(true, true);
    cleanup_->action = [&] {
      if (finish) finishResync();
    };
    sm_->doResync(true);
    EXPECT_EQ(sm_->eagainCount(), finish ? 0u : 1u);
    EXPECT_EQ(traced(0, "recovering form too many EAGAIN errors"), finish ? 0u : 1u);
    EXPECT_EQ(flikker_->count(0, "recovering from too many EAGAIN errors"), finish ? 0u : 1u);
    EXPECT_EQ(sm_->netlinkSubscriptionSocket() == -1, finish);
    EXPECT_EQ(sm_->netlinkFd()->descriptor() == -1, !finish);
    sm_->resyncHelperSm()->doCancelScheduledResync();
    cleanup_->action = nullptr;
  }
}

}  // namespace
