// The Manager against the kernel, in namespaces filled by the ip tool: start-up, its sockets
// and groups, forced receive buffers, namespaces that appear late, lost events, failing system
// calls, and the shared counts its teardown gives back.
#include "MirrorTestSupport.h"

#include "kernelinfo/KernelNetworkInfoInternal.h"

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using MirrorTest::eps;
using MirrorTest::Manager;

class ManagerKernelTest : public MirrorTest::MirrorFixture {};

// Links only: one request, one end, the subscription socket bound to the link group alone and
// read from then on; one descriptor held, none once the Manager goes.
TEST_F(ManagerKernelTest, LinkOnlyStartUp) {
  std::string const& ns = filledNs();
  U32 const links = U32(NetnsTest::links(ns).size());
  ASSERT_EQ(links, 3u);
  int const open = KelTest::openDescriptors();
  make(ns);
  EXPECT_EQ(mgr_->seq(), 1u);
  EXPECT_EQ(mgr_->doneCount(), 1u);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_FALSE(mgr_->neighborInfo() || mgr_->ipInfo() || mgr_->ip6Info());
  EXPECT_EQ(mgr_->periodicResyncSm(), nullptr);
  EXPECT_EQ(mgr_->neighborDirByDeviceNamePending()->name(), "arpRetryNd");
  EXPECT_EQ(mgr_->ip6NeighborDirByDeviceNamePending()->name(), "ip6NeighRetryNd");
  EXPECT_EQ(mgr_->netlinkSubscriptionSocket(), -1);
  ASSERT_GE(readFd(), 0);
  EXPECT_EQ(MirrorTest::boundGroups(readFd()), U32(RTMGRP_LINK));
  EXPECT_EQ(KelTest::openDescriptors(), open + 1);
  EXPECT_EQ(handled("handleNewLinkMessage"), links);
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
  EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::infinity);
  EXPECT_EQ(traced(7, "Binding to groups 0x1"), 1u);
  EXPECT_EQ(traced(0), 0u);

  // The events follow.
  ASSERT_TRUE(NetnsTest::ip("-n " + ns + " link set v1 down"));
  ASSERT_TRUE(KelTest::runUntil([&] { return handled("handleNewLinkMessage") > links; }));
  mgr_ = nullptr;
  EXPECT_EQ(KelTest::openDescriptors(), open);
}

// The setters choose the groups: each change is a synchronous resync on new sockets.
TEST_F(ManagerKernelTest, SettersChooseTheGroups) {
  std::string const& ns = filledNs();
  struct Case {
    char const* name;
    bool ip;
    bool ip6;
    U32 groups;
    U32 seq;  // two requests at start-up, then the resync's
  } const cases[] = {
      {"ipInfo", true, false, RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV4_IFADDR, 5},
      {"ip6Info", false, true, RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV6_IFADDR, 5},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make(ns, true);
    EXPECT_TRUE(mgr_->neighborInfo());
    EXPECT_EQ(mgr_->resyncAttempts(), 0u);
    ASSERT_NE(mgr_->periodicResyncSm(), nullptr);
    EXPECT_EQ(MirrorTest::boundGroups(readFd()), U32(RTMGRP_LINK | RTMGRP_NEIGH));
    int const open = KelTest::openDescriptors();
    mgr_->ipInfoIs(c.ip);
    mgr_->ip6InfoIs(c.ip6);
    EXPECT_EQ(mgr_->resyncAttempts(), 1u);
    EXPECT_FALSE(mgr_->resyncInProgress());
    EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
    EXPECT_EQ(mgr_->seq(), c.seq);
    EXPECT_EQ(mgr_->doneCount(), c.seq);
    EXPECT_EQ(MirrorTest::boundGroups(readFd()), c.groups);
    EXPECT_EQ(KelTest::openDescriptors(), open);
    EXPECT_EQ(mgr_->neighborDirByDeviceNameDuringSync(), nullptr);
    EXPECT_EQ(shared_->resyncCount(), 1u);
    shared_->resyncCountIs(0);
  }
}

// Both sockets get the size DOZI_RCVBUFSIZE asks for when it is a whole decimal number, the
// size chosen from the machine's memory otherwise; the kernel reports it doubled.
TEST_F(ManagerKernelTest, ReceiveBuffersAreForced) {
  std::string const& ns = filledNs({});
  struct Case {
    char const* env;
    S32 asked;  // 0: the Manager's recvBufferSize
    bool refused;
  } const cases[] = {{nullptr, 0, false}, {"262144", 262144, false}, {"abc", 0, true}, {"0", 0, true}, {"-5", 0, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env)
      ::setenv("DOZI_RCVBUFSIZE", c.env, 1);
    else
      ::unsetenv("DOZI_RCVBUFSIZE");
    traces_->clear();
    flikker_->clear();
    make(ns);
    S32 const asked = c.asked ? c.asked : S32(mgr_->recvBufferSize());
    EXPECT_EQ(MirrorTest::rcvBuf(readFd()), 2 * asked);
    EXPECT_EQ(traced(1, "requested size of SO_RCVBUFFORCE=" + std::to_string(asked)), 2u);
    EXPECT_EQ(traced(0, "An error occured while converting env DOZI_RCVBUFSIZE"), c.refused ? 2u : 0u);
    EXPECT_EQ(flikker_->count(1, "SO_RCVBUF after change: size= " + std::to_string(2 * asked)), 2u);
  }
}

TEST(RecvBufferSizeTest, FollowsWholeGibOfRam) {
  constexpr U64 gib = U64(1) << 30;
  struct Case {
    U64 totalRam;
    U32 memUnit;
    U32 size;
  } const cases[] = {
      {6 * gib, 1, 1048576},          {7 * gib - 1, 1, 1048576},  {7 * gib, 1, 2097152},
      {14 * gib, 1, 2097152},         {15 * gib - 1, 1, 2097152}, {15 * gib, 1, 4194304},
      {15 * gib / 4096, 4096, 4194304},  // beyond 32 bits only once multiplied
      {(U64(1) << 32) / 2, 2, 1048576}, {0, 1, 1048576},          {U64(64) * gib, 1, 4194304},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.totalRam);
    EXPECT_EQ(KernelNetworkInfo::recvBufferSizeForRam(c.totalRam, c.memUnit), c.size);
  }
}

// A namespace that is missing (ENOENT) or a run-directory file that is none (EINVAL): no
// socket, a retry every 3 s, and the mirror opens once the namespace exists.
TEST_F(ManagerKernelTest, LateNamespaceOpensOnRetry) {
  struct Case {
    char const* name;
    bool plainFile;
  } const cases[] = {{"missing", false}, {"plain file", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    NetnsTest::ScratchNs late("orvlate");
    if (c.plainFile) std::ofstream(late.path()) << "";
    make(late.name());
    auto failures = [&] { return c.plainFile ? mgr_->einvalCount() : mgr_->enoentCount(); };
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(c.plainFile ? mgr_->enoentCount() : mgr_->einvalCount(), 0u);
    EXPECT_EQ(mgr_->netlinkFd(), nullptr);
    EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);
    KelTest::ManualTime::advance(3.0 - eps);
    EXPECT_EQ(mgr_->resyncAttempts(), 0u);
    KelTest::ManualTime::advance(eps);
    EXPECT_EQ(mgr_->resyncAttempts(), 1u);
    EXPECT_EQ(failures(), 2u);
    EXPECT_TRUE(mgr_->resyncInProgress());
    EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);

    if (c.plainFile) ::unlink(late.path().c_str());
    ASSERT_TRUE(NetnsTest::ip("netns add " + late.name()));
    KelTest::ManualTime::advance(3.0);
    EXPECT_EQ(mgr_->resyncAttempts(), 2u);
    ASSERT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }));
    EXPECT_GE(readFd(), 0);
    EXPECT_EQ(mgr_->netlinkSubscriptionSocket(), -1);
    EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
    EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::infinity);
    EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync, resyncAttempts() 2"), 1u);
    mgr_ = nullptr;
  }
}

// Lost events for real: the subscription socket overflows while the loop rests; the resync
// follows three seconds later, ends through its sweep and reads events again.
TEST_F(ManagerKernelTest, OverflowResyncsAndFollowsAgain) {
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (auto const& n : MirrorTest::neighbours("add", "v0", 5000)) commands.push_back(n);
  std::string const& ns = filledNs(commands);
  ::setenv("DOZI_RCVBUFSIZE", "4096", 1);
  make(ns, true);
  // The first dump is read to its end within make(), nothing lost on the way. Its count is the
  // kernel's: a neighbour dump resumes each part at a position in a table that all namespaces
  // share, and misses an entry when another namespace removes one before it meanwhile.
  EXPECT_EQ(mgr_->enobufs(), 0u);
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_EQ(mgr_->doneCount(), 2u);
  EXPECT_GE(handled("handleNeighborMessage"), 4900u);
  ASSERT_TRUE(MirrorTest::batch(ns, MirrorTest::neighbours("del", "v0", 5000)));
  ASSERT_TRUE(KelTest::runUntil([&] { return mgr_->enobufs() == 1; }));
  EXPECT_EQ(traced(0, "recovering from ENOBUFS"), 1u);
  EXPECT_EQ(flikker_->count(0, "recovering from ENOBUFS"), 1u);
  EXPECT_EQ(readFd(), -1);
  EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);

  KelTest::ManualTime::advance(3.0 - eps);
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
  KelTest::ManualTime::advance(eps);
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::infinity);
  ASSERT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }));
  EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync, resyncAttempts() 1"), 1u);
  EXPECT_EQ(shared_->resyncCount(), 1u);
  EXPECT_EQ(mgr_->netlinkSubscriptionSocket(), -1);
  EXPECT_EQ(MirrorTest::boundGroups(readFd()), U32(RTMGRP_LINK | RTMGRP_NEIGH));
  U32 const links = handled("handleNewLinkMessage");
  ASSERT_TRUE(NetnsTest::ip("-n " + ns + " link set v1 down"));
  ASSERT_TRUE(KelTest::runUntil([&] { return handled("handleNewLinkMessage") > links; }));
  EXPECT_EQ(mgr_->enobufs(), 1u);
}

// A receive failure that the kernel reports on the read socket (the ECONNREFUSED of a
// connected UDP socket put in its place, whose datagram found no listener) is counted and
// traced once and takes the socket out of the loop; nothing is thrown into the loop, and the
// resync that follows reads events again.
TEST_F(ManagerKernelTest, AReceiveFailureResyncsAndFollowsAgain) {
  std::string const& ns = filledNs();
  make(ns);
  int const udp = NetlinkSmTest::refusingSocket();
  ASSERT_GE(udp, 0);
  int const old = readFd();
  mgr_->netlinkFd()->descriptorIs(udp);
  ::close(old);
  traces_->clear();
  ASSERT_EQ(::send(udp, "x", 1, 0), 1);

  ASSERT_TRUE(KelTest::runUntil([&] { return mgr_->recvErrors() != 0 || readFd() == -1; }));
  EXPECT_EQ(mgr_->recvErrors(), 1u);
  EXPECT_EQ(traced(0, std::string("recv failed, resyncing: ") + std::strerror(ECONNREFUSED)), 1u);
  EXPECT_EQ(flikker_->count(0, "recv failed, resyncing"), 1u);
  EXPECT_FALSE(traces_->contains("Kel", "exception from notification"));
  EXPECT_EQ(readFd(), -1);
  EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);
  std::string const readable = "void KernelNetworkInfo::Manager::handleNetlinkFdReadable()";
  U32 const wakeUps = traced(8, readable);
  KelTest::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(traced(8, readable), wakeUps);

  KelTest::ManualTime::advance(3.0);
  ASSERT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }));
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  U32 const links = handled("handleNewLinkMessage");
  ASSERT_TRUE(NetnsTest::ip("-n " + ns + " link set v1 down"));
  ASSERT_TRUE(KelTest::runUntil([&] { return handled("handleNewLinkMessage") > links; }));
  EXPECT_EQ(mgr_->recvErrors(), 1u);
}

// Failures of the system calls that a privileged process hardly meets, each in a child: the
// factory throws and leaves nothing open, a failed resync retries, no memory information falls
// back to 1 MiB.
TEST_F(ManagerKernelTest, FailingSystemCalls) {
  std::string const& ns = filledNs({});
  struct Case {
    char const* name;
    long nr;
    int err;
    char const* text;  // of the ErrnoException
  } const cases[] = {{"bind", SYS_bind, EADDRINUSE, "bind"}, {"sendto", SYS_sendto, EPERM, ""}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int const status = KelTest::inChild([&] {
      int const open = KelTest::openDescriptors();
      if (!KelTest::refuseSyscall(c.nr, c.err)) return 90;
      try {
        make(ns);
        return 1;
      } catch (Kel::ErrnoException const& e) {
        if (e.errnoValue() != c.err) return 2;
        if (e.text() != c.text) return 3;
      }
      if (mgr_) return 4;
      if (KelTest::openDescriptors() != open) return 5;
      if (Kel::activityManager()->watchedDescriptors() != 0) return 6;
      return Kel::activityManager()->armedTimers() == 0 ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(KelTest::inChild([&] {
              if (!KelTest::refuseSyscall(SYS_sysinfo, EFAULT)) return 90;
              make(ns);
              if (mgr_->recvBufferSize() != 1048576) return 1;
              if (traced(2, "Warning: Failed to obtain sysinfo, using default receive buffer") != 1) return 2;
              return flikker_->count(2, "Warning: Failed to obtain sysinfo") == 1 ? 0 : 3;
            }),
            0);
}

// No descriptor left at a scheduled resync (EMFILE): the failure is traced, the resync is
// scheduled again and opens once descriptors are free.
TEST_F(ManagerKernelTest, ResyncOutOfDescriptorsRetries) {
  std::string const& ns = filledNs({});
  int const status = KelTest::inChild([&] {
    make(ns);
    mgr_->doTriggerResync();
    // Every descriptor number up to the limit taken but two: fewer than two sockets need (and
    // the sanitizers' probes of memory, which take a pipe, still work).
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlimit const before = lim;
    lim.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 90;
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    KelTest::ManualTime::advance(3.0);
    if (mgr_->resyncAttempts() != 1) return 1;
    if (traced(0, "resync failed, retrying") != 1) return 2;
    if (mgr_->resyncHelperSm()->resyncClockTimeMin() != Kel::now() + 3.0) return 3;
    if (readFd() != -1) return 4;
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    KelTest::ManualTime::advance(3.0);
    if (mgr_->resyncAttempts() != 2) return 5;
    if (!KelTest::runUntil([&] { return !mgr_->resyncInProgress(); })) return 6;
    return readFd() >= 0 ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

// Teardown gives back exactly this Manager's share of the shared counts, what it stored and
// counted even where the owner has taken entries out of its directory since, wakes the others'
// retry lists only where entries wait, and leaves its entries in the directory.
TEST_F(ManagerKernelTest, TeardownGivesBackItsShare) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(11);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(1);
  auto managerIn = [&](char const* ns, Kel::Ptr<Arp::NeighborDir> const& dir) {
    Manager::Ptr m = KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("r"), dir, shared_, ns);
    m->resyncHelperSm()->doCancelScheduledResync();
    return m;
  };
  Kel::Ptr<Arp::NeighborDir> const dir2 = Arp::neighborDirFactory("neighbours2");
  Manager::Ptr one = managerIn("orvmir-none1", dir_);
  Manager::Ptr two = managerIn("orvmir-none2", dir2);
  auto arp = [](Manager& m, char const* dev, U32 a) {
    m.doAddNeighborEntry(dev, Orvan::EthAddr(), Orvan::IpAddr(a), false, false);
  };
  // Eleven stored up to the cap, then five waiting: three of one's, two of two's.
  for (U32 i = 1; i <= 10; ++i) arp(*one, i <= 6 ? "v0" : "v1", 0x0A000000u + i);
  arp(*two, "w0", 0x0B000001);
  for (U32 i = 11; i <= 13; ++i) arp(*one, "v1", 0x0A000000u + i);
  for (U32 i = 2; i <= 3; ++i) arp(*two, "w0", 0x0B000000u + i);
  for (U32 i = 1; i <= 2; ++i) one->doAddIp6NeighborEntry("v1", Orvan::EthAddr(), Orvan::Ip6Addr(1, 0, 0, i), true, false);
  dir_->arpIntfStatus("v0")->arpEntryDel(Orvan::IpAddr(0x0A000001));  // the owner's doing
  dir_->arpIntfStatus("v0")->arpEntryDel(Orvan::IpAddr(0x0A000002));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 11u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 5u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 1u);
  flikker_->clear();

  // One's places go to two's waiting entries; nobody waits for an IPv6 place.
  one = nullptr;
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 3u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(dir2->arpIntfStatus("w0")->arpEntries(), 3u);
  EXPECT_EQ(two->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), 1u);        // two's entries waited
  EXPECT_EQ(shared_->maybeDoProcessIp6NeighborRetryList(), 0u);  // none waits
  EXPECT_EQ(dir_->arpIntfStatuses(), 2u);
  EXPECT_EQ(dir_->arpIntfStatus("v0")->arpEntries(), 4u);
  std::vector<Kel::String8> const arpTexts = flikker_->texts(5);
  ASSERT_GE(arpTexts.size(), 2u);
  EXPECT_EQ(std::vector<Kel::String8>(arpTexts.begin(), arpTexts.begin() + 2),
            (std::vector<Kel::String8>{"arpEntries# 11 arpRetryEntries# 5",
                                       "Decrementing neighborDirNumArpEntry by 10 neighborDirNumArpRetryEntry by 3"}));
  EXPECT_EQ(flikker_->texts(7), (std::vector<Kel::String8>{"neighEntries# 1 neighRetryEntries# 1",
                                                           "Decrementing neighborDirNumIp6NeighborEntry by 1 "
                                                           "neighborDirNumIp6NeighborRetryEntry by 1"}));
  EXPECT_EQ(flikker_->count(8, "void KernelNetworkInfo::Manager::handleDestruction() netNs orvmir-none1"), 1u);

  two = nullptr;
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 0u);
  EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), 1u);

  // Without shared data no count is touched.
  shared_->neighborDirNumArpEntryIs(7);
  Manager::Ptr alone =
      KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("r"), dir_, nullptr, "orvmir-none3");
  alone = nullptr;
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 7u);
}

}  // namespace
