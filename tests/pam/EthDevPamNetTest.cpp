// The Ethernet-device module against the kernel, inside the test program's namespace and
// throw-away ones joined by a veth pair: the protocol a socket is bound to as
// /proc/net/packet shows it, memberships as `ip` shows them, filters made by tcpdump, VLAN
// tags of scapy-built frames, batches, frames of this host, tagged frames as tcpdump sees
// them on the peer, a socket shared with the owner, and jumbo frames after another module
// shrank the process's buffer size.
#include "../packet/HdrTestSupport.h"
#include "../packet/NetTestSupport.h"
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/DeferClose.h>
#include <Orvan/EthDevPam.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using NetTest::sh;
using NetTest::VethBetweenNamespaces;
using Orvan::EthDevPam;
using Orvan::Pkt;
using Orvan::SockFilter;
using Orvan::SockFilterProgram;
using PamTest::bytesOf;
using PamTest::shOut;

constexpr char const* nsA = VethBetweenNamespaces::a;
constexpr char const* nsB = VethBetweenNamespaces::b;
constexpr char const* va = VethBetweenNamespaces::aDev;
constexpr char const* vb = VethBetweenNamespaces::bDev;

U16 etherTypeOf(std::string const& f) { return f.size() < 14 ? 0 : U16(U8(f[12]) << 8 | U8(f[13])); }

// A test frame of EtherType `type`, `bytes` long, its last source byte `tag`.
std::string frameOf(U16 type, U8 tag = 1, size_t bytes = 60) {
  std::string f = NetTest::testFrame("", tag);
  f[12] = char(type >> 8);
  f[13] = char(type);
  f.resize(bytes, char(0xA5));
  return f;
}

template <class Pred>
bool within(double seconds, Pred&& pred) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The next frame rxPkt() hands out for which match holds; null when none came in time.
Pkt::Ptr nextFrame(EthDevPam& m, std::function<bool(std::string const&)> const& match = {}) {
  Pkt::Ptr found;
  within(KelTest::waitBound, [&] {
    while (Pkt::Ptr p = m.rxPkt())
      if (!match || match(bytesOf(*p))) return bool(found = p);
    return false;
  });
  return found;
}

// The frames of bulk receives until `want` came or time ran out; every call's count kept.
struct Batches {
  std::vector<int> counts;
  int frames = 0;
};
Batches bulkUntil(EthDevPam& m, int want) {
  Batches b;
  within(KelTest::waitBound, [&] {
    if (int const n = m.rxPktBulk()) {
      b.counts.push_back(n);
      b.frames += n;
    }
    return b.frames >= want;
  });
  return b;
}

// The Proto column of /proc/net/packet for a socket of the calling thread's namespace.
std::string boundProtocol(int sd) {
  struct stat st;
  if (::fstat(sd, &st) != 0) return "no socket";
  std::ifstream in("/proc/net/packet");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sk, refs, type, proto, iface, r, rmem, user, inode;
    row >> sk >> refs >> type >> proto >> iface >> r >> rmem >> user >> inode;
    if (inode == std::to_string(st.st_ino)) return proto;
  }
  return "not listed";
}

class EthDevPamNetTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    PlatformTest::SetUp();
    descriptorsAtStart_ = NetTest::openDescriptors();
  }
  void TearDown() override {
    modules_.clear();
    Orvan::globalPktManager()->sharedBufferSizeIs(Pkt::Manager::defaultSharedBufferSize);
    PlatformTest::TearDown();
  }
  // A module on `dev` in `ns` (null: the program's own namespace).
  Kel::Ptr<EthDevPam> module(char const* dev, char const* ns = nsA, U16 ethProtocol = 0x0003) {
    Kel::Ptr<EthDevPam> m = Orvan::ethDevPamFactory(dev);
    if (ns) m->netNsIs(Orvan::NamespaceName(ns));
    m->ethProtocolIs(ethProtocol);
    modules_.push_back(m);
    return m;
  }
  // The deferred closer runs on its own thread.
  static bool descriptorsBack(int open) {
    return within(KelTest::waitBound, [&] { return NetTest::openDescriptors() == open; });
  }
  int descriptorsAtStart_ = 0;
  std::vector<Kel::Ptr<EthDevPam>> modules_;
};

// The throw-away namespaces "orvA" and "orvB" joined by the veth pair va-vb, and a packet
// socket on vb that injects and captures frames; the descriptor count taken after it.
class EthDevPamVethTest : public EthDevPamNetTest {
 protected:
  void SetUp() override {
    EthDevPamNetTest::SetUp();
    if (IsSkipped()) return;
    net_ = std::make_unique<VethBetweenNamespaces>();
    ASSERT_TRUE(net_->ok());
    peer_ = std::make_unique<NetTest::LinkTap>(nsB, vb);
    ASSERT_TRUE(peer_->ok());
    descriptorsAtStart_ = NetTest::openDescriptors();
  }
  void TearDown() override {
    modules_.clear();
    peer_ = nullptr;
    net_ = nullptr;
    EthDevPamNetTest::TearDown();
  }
  std::unique_ptr<VethBetweenNamespaces> net_;
  std::unique_ptr<NetTest::LinkTap> peer_;
};

// --- Enabling -----------------------------------------------------------------------------

TEST_F(EthDevPamNetTest, TheBindProtocolFollowsTheTableAndTheDriver) {
  ASSERT_TRUE(sh("ip link add orvp0 type veth peer name orvp1"));
  ASSERT_TRUE(sh("ip link add orvbr0 type bridge"));
  ASSERT_TRUE(sh("ip link add ma1 type bridge"));
  struct Case {
    char const* dev;
    U16 ethProtocol;
    bool fabric;
    char const* proto;
  } const cases[] = {
      {"orvp0", 0x002D, false, "8130"}, {"orvbr0", 0x002D, false, "002d"}, {"orvp0", 0x002E, false, "8134"},
      {"orvp0", 0x0031, false, "8131"}, {"orvp0", 0x0032, false, "8132"}, {"orvp0", 0x0036, false, "8133"},
      {"orvbr0", 0x0036, true, "0036"}, {"orvp0", 0x0037, true, "0037"},  {"orvp0", 0x1040, true, "1040"},
      {"orvp0", 0x8847, false, "8847"}, {"orvp0", 0x8847, true, "8847"},  {"orvbr0", 0x0800, true, "0800"},
      {"orvp0", 0x86DD, true, "86dd"},  {"orvp0", 0x0000, true, "0003"},  {"ma1", 0x0000, true, "0003"},
      {"orvbr0", 0x0000, true, "002a"}, {"orvbr0", 0x88B5, true, "002a"}, {"orvbr0", 0x88B5, false, "88b5"},
      // Nothing to bind: the socket keeps the protocol it was opened with.
      {"orvp0", 0x0000, false, "0029"},
      // No driver to ask: neither tap nor veth.
      {"lo", 0x002D, false, "002d"},
  };
  bool fabric = false;
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.dev) + " " + std::to_string(c.ethProtocol) + (c.fabric ? " fabric" : ""));
    if (c.fabric != fabric) {
      ASSERT_TRUE(sh(c.fabric ? "ip link add fabric type veth peer name fabric1" : "ip link del fabric"));
      fabric = c.fabric;
    }
    traces_->clear();
    Kel::Ptr<EthDevPam> const m = module(c.dev, nullptr, c.ethProtocol);
    m->enabledIs(true);
    EXPECT_EQ(boundProtocol(m->sd()), c.proto);
    EXPECT_EQ(traces_->count("EthDevPam", 3, "EthDevPam::enabled ethProtocol is " + std::to_string(c.ethProtocol)), 1u);
    EXPECT_EQ(traces_->count("EthDevPam", 3, "EthDevPam::resulting ethProtocol is "), 1u);
    EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam::enabled failed to get driver, errno: "),
              std::string(c.dev) == "lo" ? 1u : 0u);
    m->enabledIs(false);
  }
  if (fabric) sh("ip link del fabric");
  sh("ip link del orvp0");
  sh("ip link del orvbr0");
  sh("ip link del ma1");
}

TEST_F(EthDevPamVethTest, EnableAndDisableOwnTheSocketAndItsActivity) {
  int const open = descriptorsAtStart_;
  Kel::Ptr<EthDevPam> m = module(va);
  m->enabledIs(true);
  ASSERT_TRUE(m->enabled());
  S32 const sd = m->sd();
  EXPECT_GE(sd, 0);
  ASSERT_TRUE(m->fileDesc());
  EXPECT_EQ(m->fileDesc()->name(), va);
  EXPECT_EQ(m->fileDesc()->descriptor(), sd);
  EXPECT_TRUE(m->fileDesc()->nonBlocking());
  ASSERT_TRUE(m->fdSm());
  EXPECT_EQ(m->fdSm()->pam(), m.ptr());
  EXPECT_EQ(m->readableCount(), 1u);
  EXPECT_EQ(m->writableCount(), 1u);
  EXPECT_TRUE(m->kelFileDescDesired());
  EXPECT_EQ(traces_->count("EthDevPam", 3, "Creating Kel::FileDescriptor for " + std::to_string(sd) + " on va"), 1u);

  traces_->clear();
  m->enabledIs(true);
  EXPECT_TRUE(traces_->records("EthDevPam").empty());

  // Waiting frames are seen on the queue.
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5)));
  EXPECT_TRUE(within(KelTest::waitBound, [&] { return m->hasDataOnSocket(); }));
  EXPECT_EQ(traces_->count("EthDevPam", 3, "   va has 60 bytes on socket queue"), 1u);
  ASSERT_TRUE(nextFrame(*m));
  EXPECT_FALSE(m->hasDataOnSocket());

  U32 const queued = Orvan::deferCloseStats()->queued;
  m->enabledIs(false);
  EXPECT_EQ(Orvan::deferCloseStats()->queued, queued + 1);
  EXPECT_FALSE(m->enabled() || m->fileDesc() || m->fdSm() || m->kelFileDescDesired());
  EXPECT_EQ(m->sd(), sd);
  EXPECT_EQ(traces_->count("EthDevPam", 1, "Closing filedesc " + std::to_string(sd) + " for va"), 1u);
  EXPECT_TRUE(descriptorsBack(open));
  traces_->clear();
  m->enabledIs(false);
  EXPECT_TRUE(traces_->records("EthDevPam").empty());

  // Destroyed enabled, the socket goes to the closer as a disable would send it.
  m->enabledIs(true);
  m = nullptr;
  modules_.clear();
  EXPECT_EQ(Orvan::deferCloseStats()->queued, queued + 2);
  EXPECT_TRUE(descriptorsBack(open));
}

TEST_F(EthDevPamNetTest, AManagementDeviceAlwaysHasItsOwnSocket) {
  ASSERT_TRUE(sh("ip link add ma1 type bridge"));
  Kel::Ptr<EthDevPam> const m = module("ma1", nullptr);
  m->perIntfSocketIs(false);
  m->enabledIs(true);
  EXPECT_TRUE(m->perIntfSocket());
  EXPECT_TRUE(m->fileDesc());
  EXPECT_EQ(boundProtocol(m->sd()), "0003");
  m->enabledIs(false);
  sh("ip link del ma1");
}

// Each failing step closes the socket it opened, traces the step and throws errno alone.
TEST_F(EthDevPamVethTest, AFailedEnableLeavesNothingOpen) {
  SockFilter bad[1] = {{0xFFFF, 0, 0, 0}};
  struct Case {
    char const* name;
    char const* dev;
    std::function<void(EthDevPam&)> setUp;
    long refusedCall;  // refused with EPERM in a child; 0: none
    int error;
    char const* trace;
  } const cases[] = {
      {"no such device", "nosuch0", {}, 0, ENODEV, "EthDevPam::enabled failed to get ifindex, errno: 19"},
      {"name of 16 bytes", "abcdefghijklmnop", {}, 0, EINVAL, "EthDevPam::enabled failed to get ifindex, errno: 22"},
      {"no such namespace", va, [](EthDevPam& m) { m.netNsIs(Orvan::NamespaceName("nosuchns")); }, 0, ENOENT,
       "EthDevPam::enabled failed to create socket, errno: 2"},
      {"refused filter", va, [&](EthDevPam& m) { m.filterProgramIs(SockFilterProgram(1, bad)); }, 0, EINVAL,
       "Failed to attach filter, errno: 22"},
      {"refused auxiliary data", va, [](EthDevPam& m) { m.separateDot1QHdrIs(true); }, SYS_setsockopt, EPERM,
       "EthDevPam::setAuxData failed to set PACKET_AUXDATA, errno: 1"},
      {"refused receive buffer", va, [](EthDevPam& m) { m.sockRcvBufIs(65536); }, SYS_setsockopt, EPERM,
       "EthDevPam::enabled failed to set RCVBUF size, errno: 1"},
      {"refused priority", va, [](EthDevPam& m) { m.sockPrioIs(3); }, SYS_setsockopt, EPERM,
       "EthDevPam::enabled failed to set PRIORITY, errno: 1 priority: 3"},
      {"refused membership", va, [](EthDevPam& m) { m.allMulticastIs(true); }, SYS_setsockopt, EPERM,
       "EthDevPamBundle::enabled failed to add all mcast, errno: 1"},
      {"refused bind", va, {}, SYS_bind, EPERM, "EthDevPam::enabled failed to bind, errno: 1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = [&]() -> int {
      traces_->clear();
      Kel::Ptr<EthDevPam> const m = module(c.dev);
      if (c.setUp) c.setUp(*m);
      int const before = NetTest::openDescriptors();
      if (c.refusedCall && !KelTest::refuseSyscall(c.refusedCall, EPERM)) return 90;
      try {
        m->enabledIs(true);
        return 1;
      } catch (Kel::ErrnoException const& e) {
        if (e.errnoValue() != c.error) return 2;
        if (!e.text().empty()) return 3;
      }
      if (m->enabled() || m->fileDesc() || m->fdSm()) return 4;
      if (NetTest::openDescriptors() != before) return 5;
      if (traces_->count("EthDevPam", 0, c.trace) != 1) return 6;
      return 0;
    };
    EXPECT_EQ(c.refusedCall ? KelTest::inChild(attempt) : attempt(), 0);
  }
  modules_.clear();
  EXPECT_TRUE(descriptorsBack(descriptorsAtStart_));
}

// Asked for later, the activity first reads and drops what queued since the enable.
TEST_F(EthDevPamVethTest, ALateActivityStartsOnAnEmptyQueue) {
  Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
  m->createKelFileDescOnEnabledIs(false);
  m->enabledIs(true);
  EXPECT_FALSE(m->fileDesc());
  EXPECT_EQ(m->readableCount(), 0u);
  // A veth delivers within the sending call: all three wait once the first does.
  for (U8 i = 0; i < 3; ++i) ASSERT_TRUE(peer_->inject(frameOf(0x88B5, i)));
  ASSERT_TRUE(NetTest::readable(m->sd()));
  m->kelFileDescDesiredIs(true);
  ASSERT_TRUE(m->fileDesc());
  EXPECT_EQ(m->readableCount(), 1u);
  EXPECT_EQ(m->writableCount(), 1u);
  EXPECT_FALSE(m->rxPkt());
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 9)));
  Pkt::Ptr const p = nextFrame(*m);
  ASSERT_TRUE(p);
  EXPECT_EQ(U8(bytesOf(*p)[11]), 9);
}

// --- Memberships and filters --------------------------------------------------------------

TEST_F(EthDevPamVethTest, MembershipsAreHeldWhileEnabled) {
  // A socket's all-multicast reception is counted, not shown among the flags.
  auto joined = [] {
    return shOut("ip -n orvA maddr show dev va").find("01:00:5e:01:02:03") != std::string::npos &&
           shOut("ip -n orvA -d link show va").find(" allmulti 1 ") != std::string::npos;
  };
  auto left = [] {
    return shOut("ip -n orvA maddr show dev va").find("01:00:5e:01:02:03") == std::string::npos &&
           shOut("ip -n orvA -d link show va").find(" allmulti 0 ") != std::string::npos;
  };
  Orvan::EthAddr const group(0x0100, 0x5e01, 0x0203);
  ASSERT_TRUE(left());

  Kel::Ptr<EthDevPam> const own = module(va);
  own->listenAddrIs(group);
  own->allMulticastIs(true);
  own->enabledIs(true);
  EXPECT_TRUE(joined());
  int const index = NetTest::ifIndex(nsA, va);
  std::string const sd = std::to_string(own->sd());
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam:: add membership for sd:" + sd + " ifindex:" + std::to_string(index) + " ret:0"), 1u);
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam:: add all multicast for sd:" + sd), 1u);
  own->enabledIs(false);
  EXPECT_TRUE(within(KelTest::waitBound, left));  // with the socket, closed on the closer's thread

  // On the owner's socket they come and go with the module; the socket stays.
  int const shared = NetTest::socketIn(nsA, AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(shared, 0);
  Kel::Ptr<EthDevPam> member = module(va);
  member->perIntfSocketIs(false);
  member->sdIs(shared);
  member->ifIndexIs(U32(index));
  member->listenAddrIs(group);
  member->allMulticastIs(true);
  member->separateDot1QHdrIs(true);
  traces_->clear();
  member->enabledIs(true);
  EXPECT_TRUE(joined());
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam::running as common socket "), 1u);
  EXPECT_EQ(traces_->count("EthDevPam", 8, "EthDevPam::setAuxData setting PACKET_AUXDATA to 1"), 1u);
  EXPECT_FALSE(member->fileDesc());
  EXPECT_TRUE(member->kelFileDescDesired());
  member->enabledIs(false);
  EXPECT_TRUE(left());
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam:: drop membership for sd:" + std::to_string(shared)), 1u);
  U32 const queued = Orvan::deferCloseStats()->queued;
  member->enabledIs(true);
  member = nullptr;
  modules_.clear();
  EXPECT_EQ(Orvan::deferCloseStats()->queued, queued);
  EXPECT_EQ(::fcntl(shared, F_GETFD), FD_CLOEXEC);
  ::close(shared);
}

// The socket mode and the memberships changed while the module is enabled take effect at the
// next enable: the disable undoes what its enable did. Per-interface, then common: the module's
// own socket is closed and leaves the loop, so frames that come afterwards wake nobody. Common,
// then per-interface, with all-multicast switched on meanwhile: the owner's socket stays open,
// only the membership that was added is dropped. Each then works in the mode it was switched to.
TEST_F(EthDevPamVethTest, AModeChangedWhileEnabledWaitsForTheNextEnable) {
  Orvan::EthAddr const group(0x0100, 0x5e01, 0x0203);
  int const index = NetTest::ifIndex(nsA, va);
  U32 const watched = Kel::activityManager()->watchedDescriptors();

  Kel::Ptr<EthDevPam> const own = module(va);
  own->enabledIs(true);
  ASSERT_TRUE(own->fileDesc());
  S32 const sd = own->sd();
  own->perIntfSocketIs(false);
  EXPECT_FALSE(own->perIntfSocket());
  own->enabledIs(false);
  EXPECT_FALSE(own->fileDesc());
  EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), watched);
  EXPECT_EQ(traces_->count("EthDevPam", 1, "Closing filedesc " + std::to_string(sd) + " for va"), 1u);
  EXPECT_TRUE(descriptorsBack(descriptorsAtStart_));
  U32 const wakeUps = own->readableCount();
  for (U8 i = 0; i < 3; ++i) ASSERT_TRUE(peer_->inject(frameOf(0x88B5, i)));
  KelTest::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(own->readableCount(), wakeUps);

  int const shared = NetTest::socketIn(nsA, AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(shared, 0);
  int const withShared = NetTest::openDescriptors();
  own->sdIs(shared);
  own->ifIndexIs(U32(index));
  own->listenAddrIs(group);
  own->enabledIs(true);
  EXPECT_FALSE(own->fileDesc());
  own->perIntfSocketIs(true);
  own->allMulticastIs(true);
  traces_->clear();
  U32 const queued = Orvan::deferCloseStats()->queued;
  EXPECT_NO_THROW(own->enabledIs(false));
  EXPECT_FALSE(own->enabled());
  EXPECT_EQ(Orvan::deferCloseStats()->queued, queued);
  EXPECT_EQ(::fcntl(shared, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam:: drop membership for sd:" + std::to_string(shared)), 1u);
  EXPECT_EQ(traces_->count("EthDevPam", 0, "EthDevPam:: drop all multicast"), 0u);
  EXPECT_EQ(shOut("ip -n orvA maddr show dev va").find("01:00:5e:01:02:03"), std::string::npos);

  own->enabledIs(true);  // per-interface now, with all-multicast
  ASSERT_TRUE(own->fileDesc());
  EXPECT_NE(own->sd(), shared);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 0x44)));
  EXPECT_TRUE(nextFrame(*own, [](std::string const& f) { return NetTest::isTestFrame(f) && U8(f[11]) == 0x44; }));
  own->enabledIs(false);
  EXPECT_TRUE(descriptorsBack(withShared));
  ::close(shared);
}

// tcpdump's own compilation of the filter, one instruction a line: { 0x28, 0, 0, 0x0000000c },
std::vector<SockFilter> tcpdumpFilter(char const* expression) {
  std::vector<SockFilter> code;
  std::istringstream out(shOut(std::string("tcpdump -dd '") + expression + "'"));
  std::string line;
  while (std::getline(out, line)) {
    unsigned c, jt, jf;
    unsigned long k;
    if (std::sscanf(line.c_str(), " { %x, %u, %u, %lx },", &c, &jt, &jf, &k) == 4)
      code.emplace_back(U16(c), U8(jt), U8(jf), U32(k));
  }
  return code;
}

TEST_F(EthDevPamVethTest, AFilterPassesOnlyWhatItAcceptsAndARefusedOneDisables) {
  std::vector<SockFilter> code = tcpdumpFilter("ether proto 0x88b5");
  ASSERT_GE(code.size(), 3u);
  SockFilterProgram const program(U16(code.size()), code.data());
  int const open = descriptorsAtStart_;
  Kel::Ptr<EthDevPam> const m = module(va);
  m->filterProgramIs(program);  // kept until the enable
  m->enabledIs(true);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B6, 1)));
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 2)));
  Pkt::Ptr const first = nextFrame(*m);
  ASSERT_TRUE(first);
  EXPECT_EQ(etherTypeOf(bytesOf(*first)), 0x88B5);

  traces_->clear();
  m->filterProgramIs(SockFilterProgram());
  std::string const sd = std::to_string(m->sd());
  EXPECT_EQ(traces_->count("EthDevPam", 6, "Detached filter on socket descriptor " + sd + " of va"), 1u);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B6, 3)));
  EXPECT_TRUE(nextFrame(*m, [](std::string const& f) { return etherTypeOf(f) == 0x88B6; }));
  // Detaching again, with no filter on the socket, is no failure.
  SockFilter spare[1];
  m->filterProgramIs(SockFilterProgram(0, spare));
  EXPECT_TRUE(m->enabled());

  m->filterProgramIs(program);
  EXPECT_EQ(traces_->count("EthDevPam", 6, "Applied filter on socket descriptor " + sd + " of va"), 1u);
  code[0].kIs(0);  // the same program changed in place is no change
  m->filterProgramIs(program);
  EXPECT_EQ(traces_->count("EthDevPam", 6, "Applied filter"), 1u);

  // Refused: the socket is closed and the module disabled, silent from then on.
  SockFilter bad[1] = {{0xFFFF, 0, 0, 0}};
  try {
    m->filterProgramIs(SockFilterProgram(1, bad));
    ADD_FAILURE() << "the kernel took an invalid program";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EINVAL);
    EXPECT_TRUE(e.text().empty());
  }
  EXPECT_EQ(traces_->count("EthDevPam", 0, "Failed to attach filter, errno: 22"), 1u);
  EXPECT_FALSE(m->enabled() || m->fileDesc() || m->fdSm() || m->kelFileDescDesired());
  EXPECT_TRUE(descriptorsBack(open));
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 4)));
  EXPECT_FALSE(m->rxPkt());
  EXPECT_EQ(m->rxPktBulk(), 0);
  m->txPktIs(HdrTest::pktOf(frameOf(0x88B5)));
  EXPECT_EQ(m->txErrors() + m->txDrops() + m->rxErrors(), 0u);
  U32 const queued = Orvan::deferCloseStats()->queued;
  m->enabledIs(false);
  modules_.clear();
  EXPECT_EQ(Orvan::deferCloseStats()->queued, queued);  // the closed number is not closed again
}

TEST_F(EthDevPamNetTest, AFilterChangeWithoutASocketStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Kel::Ptr<EthDevPam> const m = module("lo", nullptr);
        m->enabledIs(true);
        m->sdIs(-1);
        m->filterProgramIs(SockFilterProgram());
        m->filterProgramIs(SockFilterProgram(1, nullptr));
      },
      "Assertion failed: EthDevPam: Socket descriptor isn't created for lo");
}

// --- Receiving ----------------------------------------------------------------------------

// scapy's frames; the kernel takes the tag off on the way in and reports it beside the frame
// to a socket bound to all protocols.
TEST_F(EthDevPamVethTest, RemovedVlanTagsArriveBesideTheFrame) {
  std::string const built = HdrTest::python(R"PY(
import logging
logging.getLogger('scapy.runtime').setLevel(logging.ERROR)
from scapy.layers.l2 import Ether, Dot1Q, Dot1AD
from scapy.packet import Raw
e = Ether(dst='ff:ff:ff:ff:ff:ff', src='02:00:00:00:00:07')
plain = Ether(dst='ff:ff:ff:ff:ff:ff', src='02:00:00:00:00:07', type=0x88b5)
for f in (e / Dot1Q(vlan=100, prio=3, type=0x88b5), e / Dot1AD(vlan=5, type=0x88b5), plain):
    print(bytes(f / Raw(b'\xa5' * 46)).hex())
)PY");
  std::istringstream lines(built);
  std::vector<std::string> frames;
  for (std::string l; std::getline(lines, l);) frames.push_back(HdrTest::unhex(l));
  ASSERT_EQ(frames.size(), 3u);
  struct Case {
    char const* name;
    std::string const& frame;
    bool tagged;
    U16 tci, tpid;
  } const cases[] = {
      {"802.1Q", frames[0], true, 0x6064, 0x8100},
      {"802.1ad", frames[1], true, 0x0005, 0x88A8},
      {"untagged", frames[2], false, 0, 0},
  };
  Kel::Ptr<EthDevPam> const single = module(va);
  Kel::Ptr<EthDevPam> const bulk = module(va);
  Kel::Ptr<EthDevPam> const plain = module(va);  // no auxiliary data
  single->separateDot1QHdrIs(true);
  bulk->separateDot1QHdrIs(true);
  for (auto const& m : {single, bulk, plain}) m->enabledIs(true);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->inject(c.frame));
    std::string const untagged = c.frame.substr(0, 12) + c.frame.substr(c.tagged ? 16 : 12);
    Pkt::Ptr const one = nextFrame(*single);
    ASSERT_TRUE(one);
    EXPECT_EQ(HdrTest::hex(bytesOf(*one)), HdrTest::hex(untagged));
    EXPECT_EQ(one->tciPresent(), c.tagged);
    // Bulk, right after a module without auxiliary data had the shared arrays.
    ASSERT_EQ(bulkUntil(*plain, 1).frames, 1);
    EXPECT_FALSE(plain->savedPacket(0)->tciPresent());
    ASSERT_EQ(bulkUntil(*bulk, 1).frames, 1);
    Pkt::Ptr const many = bulk->savedPacket(0);
    EXPECT_EQ(HdrTest::hex(bytesOf(*many)), HdrTest::hex(untagged));
    for (Pkt const* p : {one.ptr(), many.ptr()}) {
      EXPECT_EQ(p->tciPresent(), c.tagged);
      if (!c.tagged) continue;
      EXPECT_EQ(p->tciField(), c.tci);
      EXPECT_EQ(p->vlanTpid(), c.tpid);
    }
  }
}

TEST_F(EthDevPamVethTest, BulkReceiveReadsBatchesAndMarksOwnFrames) {
  Kel::Ptr<EthDevPam> const m = module(va);
  m->enabledIs(true);
  EXPECT_EQ(m->rxPktBulk(), 0);  // nothing waiting
  EXPECT_TRUE(m->mmsgInitialized());
  EXPECT_EQ(m->rxErrors(), 0u);

  for (U8 i = 0; i < 40; ++i) ASSERT_TRUE(peer_->inject(frameOf(0x88B5, i)));
  Batches const b = bulkUntil(*m, 40);
  EXPECT_EQ(b.frames, 40);
  for (int n : b.counts) EXPECT_LE(n, 15);
  for (U16 i = 0; i < 15; ++i) EXPECT_TRUE(m->savedPacketRx(i));
  EXPECT_EQ(U8(bytesOf(*m->savedPacket(U16(b.counts.back() - 1)))[11]), 39);

  // A batch of three leaves the slots above it their packets and marks, with nothing in them.
  Pkt::Ptr const fourth = m->savedPacket(3);
  m->savedPacketRxIs(3, false);
  for (U8 i = 0; i < 3; ++i) ASSERT_TRUE(peer_->inject(frameOf(0x88B5, U8(100 + i))));
  Batches const three = bulkUntil(*m, 3);
  EXPECT_EQ(three.frames, 3);
  EXPECT_EQ(m->savedPacket(3), fourth);
  EXPECT_EQ(fourth->bytes(), 0u);
  EXPECT_FALSE(m->savedPacketRx(3));

  // What this host sends on the device, the all-protocols socket sees too (except what it
  // sent itself).
  NetTest::LinkTap local(nsA, va);
  traces_->clear();
  ASSERT_TRUE(local.inject(frameOf(0x88B5, 0xEE)));
  EXPECT_EQ(bulkUntil(*m, 1).frames, 1);
  EXPECT_FALSE(m->savedPacketRx(0));
  EXPECT_EQ(traces_->count("EthDevPam", 3, "Ignoring outgoing packet received on va"), 1u);
  ASSERT_TRUE(local.inject(frameOf(0x88B5, 0xEF)));
  ASSERT_TRUE(NetTest::readable(m->sd()));
  EXPECT_FALSE(m->rxPkt());
  EXPECT_EQ(traces_->count("EthDevPam", 3, "Ignoring outgoing packet received on va"), 2u);
  EXPECT_EQ(m->rxErrors(), 0u);

  // With pktReuse the first bulk receive uses the slots as they are: an empty one stops it.
  Kel::Ptr<EthDevPam> const reuse = module(va);
  reuse->pktReuseIs(true);
  reuse->enabledIs(true);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5)));
  ASSERT_TRUE(NetTest::readable(reuse->sd()));
  EXPECT_EQ(reuse->rxPktBulk(), 0);
  EXPECT_FALSE(reuse->mmsgInitialized());
  for (U16 i = 0; i < 15; ++i) reuse->savedPacketIs(i, Orvan::globalPktManager()->newPkt());
  EXPECT_EQ(bulkUntil(*reuse, 1).frames, 1);
  // A slot emptied since makes the next one stop too.
  reuse->savedPacketDel(7);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5)));
  ASSERT_TRUE(NetTest::readable(reuse->sd()));
  EXPECT_EQ(reuse->rxPktBulk(), 0);
}

// A refused receive is counted and traced unless it only says nothing waits; a refused
// queue query is traced.
TEST_F(EthDevPamVethTest, RefusedReceivesAreCountedUnlessNothingWaits) {
  struct Case {
    char const* name;
    bool auxData;
    int error;
    U32 errors;
  } const cases[] = {
      {"recvfrom", false, EIO, 2}, {"recvmsg", true, EIO, 2}, {"nothing waits", false, EAGAIN, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
    m->separateDot1QHdrIs(c.auxData);
    m->enabledIs(true);
    EXPECT_EQ(KelTest::inChild([&] {
                for (long call : {SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg, SYS_ioctl})
                  if (!KelTest::refuseSyscall(call, c.error)) return 90;
                traces_->clear();
                if (m->rxPkt() || m->rxPktBulk() != 0) return 1;
                if (m->rxErrors() != c.errors) return 2;
                std::string const text = " failed for va with errno " + std::to_string(c.error);
                U32 const traced = c.errors ? 1 : 0;
                if (traces_->count("EthDevPam", 2, "recvmsg" + text) != traced) return 3;
                if (traces_->count("EthDevPam", 2, "recvmmsg" + text) != traced) return 4;
                if (m->hasDataOnSocket() || traces_->count("EthDevPam", 2, "ioctl" + text) != 1) return 5;
                return 0;
              }),
              0);
    m->enabledIs(false);
  }
}

// With pktReuse every frame comes in the one saved packet, refilled each time.
TEST_F(EthDevPamVethTest, SingleReceiveReusesTheSavedPacket) {
  Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
  m->pktReuseIs(true);
  m->enabledIs(true);
  EXPECT_FALSE(m->rxPkt());  // nothing waiting
  EXPECT_EQ(m->rxErrors(), 0u);
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 1, 100)));
  Pkt::Ptr const first = nextFrame(*m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, m->savedPkt());
  EXPECT_EQ(first->bytes(), 100u);
  first->newPrivateHeadData(8);  // a user's header in front is dropped by the next receive
  ASSERT_TRUE(peer_->inject(frameOf(0x88B5, 2, 60)));
  Pkt::Ptr const second = nextFrame(*m);
  EXPECT_EQ(second, first);
  EXPECT_EQ(HdrTest::hex(bytesOf(*second)), HdrTest::hex(frameOf(0x88B5, 2, 60)));
}

// One module at 9000 bytes, another set back to 1518 after it: the process's buffers shrink,
// the first module's frames stay whole.
TEST_F(EthDevPamVethTest, JumboFramesStayWholeAfterTheBufferSizeShrinks) {
  ASSERT_TRUE(sh("ip -n orvA link set va mtu 9000") && sh("ip -n orvB link set vb mtu 9000"));
  Kel::Ptr<EthDevPam> const jumbo = module(va, nsA, 0x88B5);
  Kel::Ptr<EthDevPam> const small = module(va, nsA, 0x88B5);
  jumbo->maxRxPktDataIs(9000);
  small->maxRxPktDataIs(2000);
  small->maxRxPktDataIs(1518);
  EXPECT_EQ(Orvan::globalPktManager()->sharedBufferSize(), 1536u);
  jumbo->enabledIs(true);
  small->enabledIs(true);
  std::string const big = frameOf(0x88B5, 7, 9000);
  struct Case {
    char const* name;
    std::function<Pkt::Ptr()> receive;
  } const cases[] = {
      {"new packet", [&] { return nextFrame(*jumbo); }},
      {"saved packet of the default size",
       [&] {
         jumbo->pktReuseIs(true);
         jumbo->savedPktIs(Orvan::globalPktManager()->newPkt());
         return nextFrame(*jumbo);
       }},
      {"bulk slots of the default size",
       [&] {
         jumbo->pktReuseIs(false);
         return bulkUntil(*jumbo, 1).frames == 1 ? jumbo->savedPacket(0) : Pkt::Ptr();
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->inject(big));
    Pkt::Ptr const p = c.receive();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes(), 9000u);
    EXPECT_EQ(bytesOf(*p), big);
    EXPECT_GE(p->maxSharedData(), 9018u);
    // The other module takes what fits its size; the kernel cuts the rest.
    Pkt::Ptr const cut = nextFrame(*small);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes(), 1518u);
  }
}

// --- Transmitting -------------------------------------------------------------------------

// tcpdump on the peer, ready before the frame goes out; its lines once it is done.
class PeerCapture {
 public:
  explicit PeerCapture(std::string const& filter) {
    std::string const cmd = std::string("ip netns exec ") + nsB + " timeout 60 tcpdump -l -nn -e -c 1 -i " + vb + " " +
                            filter + " 2>&1";
    out_ = ::popen(cmd.c_str(), "r");
    char line[512];
    while (out_ && std::fgets(line, sizeof line, out_))
      if (std::string(line).find("listening on") != std::string::npos) break;
  }
  std::string lines() {
    std::string text;
    char line[512];
    while (out_ && std::fgets(line, sizeof line, out_)) text += line;
    if (out_) ::pclose(out_);
    out_ = nullptr;
    return text;
  }
  ~PeerCapture() { lines(); }

 private:
  FILE* out_ = nullptr;
};

TEST_F(EthDevPamVethTest, ATaggedFrameLeavesWithItsTagInPlace) {
  Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
  m->enabledIs(true);
  Pkt::Ptr const pkt = HdrTest::pktOf(frameOf(0x88B5, 0x42).substr(12));
  pkt->newPrivateHeadData(12);
  std::string const macs = frameOf(0x88B5, 0x42).substr(0, 12);
  std::memcpy(pkt->ioVec()[0].iov_base, macs.data(), 12);
  pkt->newSeparateVlanTag(0x6064, 0x8100);
  PeerCapture capture("vlan 100");
  m->txPktIs(pkt);
  std::string const seen = capture.lines();
  EXPECT_NE(seen.find("vlan 100, p 3"), std::string::npos) << seen;
  EXPECT_NE(seen.find("02:00:00:00:00:42 > 02:00:00:00:00:02"), std::string::npos) << seen;
  EXPECT_EQ(m->txErrors() + m->txDrops(), 0u);
  EXPECT_FALSE(m->txPkt());
}

// The owner's socket: the module names the device in every send and never reads or closes it.
TEST_F(EthDevPamVethTest, ACommonSocketTransmitsToTheNamedDevice) {
  int const shared = NetTest::socketIn(nsA, AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(shared, 0);
  Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
  m->perIntfSocketIs(false);
  m->sdIs(shared);
  m->ifIndexIs(U32(NetTest::ifIndex(nsA, va)));
  m->enabledIs(true);
  EXPECT_FALSE(m->fileDesc());
  m->txPktIs(HdrTest::pktOf(frameOf(0x88B5, 0x33)));
  auto const got = peer_->capture([](std::string const& f) { return NetTest::isTestFrame(f) && U8(f[11]) == 0x33; });
  ASSERT_TRUE(got);
  EXPECT_EQ(HdrTest::hex(*got), HdrTest::hex(frameOf(0x88B5, 0x33)));
  EXPECT_FALSE(m->rxPkt());
  EXPECT_EQ(m->rxPktBulk(), 0);
  EXPECT_EQ(m->txErrors() + m->txDrops(), 0u);

  // A device that is gone: the kernel refuses, the module counts.
  m->ifIndexIs(9999);
  m->txPktIs(HdrTest::pktOf(frameOf(0x88B5)));
  EXPECT_EQ(m->txErrors(), 1u);
  EXPECT_EQ(traces_->count("EthDevPam", 2, "sendmsg failed for va with errno 6 (No such device or address). sd " + std::to_string(shared)), 1u);
  EXPECT_EQ(traces_->count("EthDevPam", 2, "ifIndex: 9999"), 1u);
  m->enabledIs(false);
  ::close(shared);
}

TEST_F(EthDevPamVethTest, RefusedSendsAreCountedByTheirCause) {
  struct Case {
    int error;
    U32 drops, errors;
  } const cases[] = {{EAGAIN, 1, 0}, {ENOBUFS, 0, 1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    Kel::Ptr<EthDevPam> const m = module(va, nsA, 0x88B5);
    m->enabledIs(true);
    EXPECT_EQ(KelTest::inChild([&] {
                if (!KelTest::refuseSyscall(SYS_sendmsg, c.error)) return 90;
                traces_->clear();
                m->txPktIs(HdrTest::pktOf(frameOf(0x88B5)));
                if (m->txDrops() != c.drops || m->txErrors() != c.errors) return 1;
                if (traces_->count("EthDevPam", 2, "ifIndex not set. perIntfSocket 1") != 1) return 2;
                return 0;
              }),
              0);
    m->enabledIs(false);
  }
}

}  // namespace
