// The UDP module's datagrams between two namespaces: what it records of each datagram a peer
// sends it (unicast, broadcast, groups it joined, sizes around its receive area, empty ones,
// IPv6), what a peer and tcpdump see of what it sends (one-shot source and interface, TOS,
// two-segment and empty packets, IPv6), its failures, the family an open socket keeps, group
// names resolved where the socket lives, and the process-wide buffer size.
#include "DgramTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Sandbox.h>
#include <Orvan/UdpPam.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>

#include <cstring>
#include <string>

namespace {

using DgramTest::Datagram;
using DgramTest::Peer;
using DgramTest::Watch;
using DgramTest::bytesOf;
using DgramTest::payload;
using Orvan::IpAddr;
using Orvan::Ip6Addr;
using Orvan::Pkt;
using Orvan::UdpPam;

constexpr U16 pamPort = 5301;

Kel::Ptr<Pkt> packetOf(std::string const& shared, std::string const& head = "") {
  Kel::Ptr<Pkt> p = Orvan::globalPktManager()->newPkt();
  p->newSharedHeadData(U32(shared.size()));
  if (!shared.empty()) std::memcpy(p->sharedBuffer()->data(), shared.data(), shared.size());
  if (!head.empty()) {
    p->newPrivateHeadData(U32(head.size()));
    std::memcpy(p->front(), head.data(), head.size());
  }
  return p;
}

class UdpPamDatagramTest : public DgramTest::UdpPamTest {
 protected:
  // A receiving module in a(), on every address of its family at pamPort.
  Kel::Ptr<UdpPam> receiver(bool v6) {
    Kel::Ptr<UdpPam> pam = pamInA(v6);
    pam->rxPortLocalIs(pamPort);
    pam->modeIs(UdpPam::receive);
    return pam;
  }
  std::string maddr(char const* dev) const { return DgramTest::ipOut("-n " + net().a() + " maddr show dev " + dev); }
};

TEST_F(UdpPamDatagramTest, EachDatagramReceivedIsRecorded) {
  struct Case {
    char const* name;
    bool v6;
    char const* dst;
    size_t bytes;
    bool group;
    bool delivered;
    int level;
    char const* trace;
  };
  Case const cases[] = {
      {"unicast", false, "10.0.0.1", 100, false, true, 6, "Received packet of size 100"},
      {"broadcast", false, "10.0.0.255", 64, false, true, 6, "Received packet of size 64"},
      {"group", false, "239.1.1.1", 64, true, true, 6, "Received packet of size 64"},
      {"1490 bytes", false, "10.0.0.1", 1490, false, true, 6, "Received packet of size 1490"},
      {"1491 bytes", false, "10.0.0.1", 1491, false, false, 2, "Discarding truncated packet"},
      {"empty", false, "10.0.0.1", 0, false, false, 2, "Discarding empty packet"},
      {"IPv6 unicast", true, "fd00::1", 100, false, true, 6, "Received packet of size 100"},
      {"IPv6 group", true, "ff12::1:2", 100, true, true, 6, "Received packet of size 100"},
  };
  ASSERT_TRUE(net().ipv6GroupsRouted());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    Kel::Ptr<UdpPam> const pam = receiver(c.v6);
    Kel::Ptr<Watch> const w = new Watch(pam);
    Peer peer(net().b(), c.v6, c.v6 ? "fd00::2" : "10.0.0.2");
    ASSERT_TRUE(peer.ok());
    if (c.group) {
      // Named from outside the module's namespace, where no "va" exists.
      if (c.v6) {
        pam->handleMcastGroup("va", Ip6Addr(Kel::String8(c.dst)), true);
      } else {
        pam->handleV4McastGroup("va", IpAddr(Kel::String8(c.dst)), true);
      }
      EXPECT_NE(maddr("va").find(c.dst), std::string::npos) << maddr("va");
      peer.multicastIfIs(net().vbIndex());
    }
    std::string const sent = payload(c.bytes);
    ASSERT_TRUE(peer.sendTo(sent, c.dst, pamPort));
    ASSERT_TRUE(KelTest::runUntil([&] { return pam->rxPkts() > 0; }));
    EXPECT_EQ(pam->rxPkts(), 1u);
    EXPECT_EQ(traced(c.level, "udpPam: " + std::string(c.trace)), 1u);
    ASSERT_EQ(w->received.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(bytesOf(*w->received[0]), sent);
      EXPECT_EQ(traces_->count("UdpPam", 2), 0u);
    }
    EXPECT_EQ(pam->rxSrcPort(), peer.port());
    EXPECT_EQ(pam->rxIfIndex(), net().vaIndex());
    std::string const from = std::string("with src IP ") + (c.v6 ? "fd00::2" : "10.0.0.2") + " and dest IP " + c.dst;
    EXPECT_EQ(traced(6, "udpPam: Received from ifindex " + std::to_string(net().vaIndex()) + " " + from), 1u);
    if (c.v6) {
      EXPECT_EQ(pam->rxSrcIp6Addr(), Ip6Addr(Kel::String8("fd00::2")));
      EXPECT_EQ(pam->rxDstIp6Addr(), Ip6Addr(Kel::String8(c.dst)));
      EXPECT_EQ(pam->rxSrcIpAddr(), IpAddr());
    } else {
      EXPECT_EQ(pam->rxSrcIpAddr(), IpAddr(Kel::String8("10.0.0.2")));
      EXPECT_EQ(pam->rxDstIpAddr(), IpAddr(Kel::String8(c.dst)));
      EXPECT_TRUE(pam->rxSrcIp6Addr().isUnspecified());
    }
    if (c.group) {
      if (c.v6) {
        pam->handleMcastGroup("va", Ip6Addr(Kel::String8(c.dst)), false);
      } else {
        pam->handleV4McastGroup("va", IpAddr(Kel::String8(c.dst)), false);
      }
      EXPECT_EQ(maddr("va").find(c.dst), std::string::npos) << maddr("va");
    }
    // Nothing more waits: nothing delivered, nothing traced.
    traces_->clear();
    EXPECT_EQ(pam->rxPkt(), nullptr);
    EXPECT_EQ(traces_->count("UdpPam", 2), 0u);
    pam->modeIs(UdpPam::disabled);
  }
  EXPECT_EQ(NetnsTest::threadNs(), home());
}

// The one-shot values go with the datagram that uses them and are cleared for everyone to
// see; the peer and tcpdump show the datagram as the module meant it.
TEST_F(UdpPamDatagramTest, EachDatagramSentIsWhatThePeerSees) {
  struct Case {
    char const* name;
    bool v6;
    char const* src;
    bool viaIndex;
    Orvan::IpDscp tos;
    char const* head;
    size_t bytes;
  };
  Case const cases[] = {
      {"no one-shot values", false, nullptr, false, Orvan::IpDscp::ipDscpCS0, "", 100},
      {"source 10.0.0.3", false, "10.0.0.3", false, Orvan::IpDscp::ipDscpCS0, "", 100},
      {"interface only", false, nullptr, true, Orvan::IpDscp::ipDscpCS0, "", 100},
      {"source and interface", false, "10.0.0.3", true, Orvan::IpDscp::ipDscpCS0, "", 100},
      {"TOS 184", false, nullptr, false, Orvan::IpDscp::ipDscpEF, "", 100},
      {"head room", false, nullptr, false, Orvan::IpDscp::ipDscpCS0, "HEADROOM", 100},
      {"empty", false, nullptr, false, Orvan::IpDscp::ipDscpCS0, "", 0},
      {"IPv6 source fd00:1::9", true, "fd00:1::9", false, Orvan::IpDscp::ipDscpCS0, "", 100},
      {"IPv6 interface only", true, nullptr, true, Orvan::IpDscp::ipDscpCS0, "", 100},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    Peer peer(net().b(), c.v6, c.v6 ? "fd00::2" : "10.0.0.2");
    ASSERT_TRUE(peer.ok());
    Kel::Ptr<UdpPam> const pam = pamInA(c.v6);
    pam->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.2")));
    pam->txDstIp6AddrIs(Ip6Addr(Kel::String8("fd00::2")));
    pam->txPortIs(peer.port());
    pam->txTosIs(c.tos);
    pam->modeIs(UdpPam::send);
    Kel::Ptr<Watch> const w = new Watch(pam);
    std::unique_ptr<DgramTest::Tcpdump> dump;
    if (c.tos != Orvan::IpDscp::ipDscpCS0) {
      dump = std::make_unique<DgramTest::Tcpdump>(net().b(), "vb", "udp port " + std::to_string(peer.port()), 2);
      ASSERT_TRUE(dump->ready());
    }
    if (c.src) {
      if (c.v6) {
        pam->txSrcIp6AddrIs(Ip6Addr(Kel::String8(c.src)));
      } else {
        pam->txSrcIpAddrIs(IpAddr(Kel::String8(c.src)));
      }
    }
    if (c.viaIndex) pam->txIfIndexIs(net().vaIndex());
    w->seen.clear();
    std::string const head = c.head;
    Kel::Ptr<Pkt> const pkt = packetOf(payload(c.bytes), head);
    pam->txPktIs(pkt);
    pam->txPktIs(pkt);

    char const* const usual = c.v6 ? "fd00::1" : "10.0.0.1";
    for (char const* expected : {c.src ? c.src : usual, usual}) {
      Datagram const d = peer.receive();
      ASSERT_TRUE(d.got);
      EXPECT_EQ(d.bytes, head + payload(c.bytes));
      EXPECT_EQ(d.src, expected);
      EXPECT_EQ(d.srcPort, pam->rxPort());
      if (!c.v6) {
        EXPECT_EQ(d.tos, int(c.tos));
      }
    }
    EXPECT_EQ(pam->txPkts(), 2u);
    EXPECT_EQ(pam->txSrcIpAddr(), IpAddr());
    EXPECT_TRUE(pam->txSrcIp6Addr().isUnspecified());
    EXPECT_EQ(pam->txIfIndex(), 0u);
    std::vector<std::string> told;
    if (c.src) told.push_back(c.v6 ? "txSrcIp6Addr ::" : "txSrcIpAddr 0.0.0.0");
    if (c.viaIndex) told.push_back("txIfIndex 0");
    EXPECT_EQ(w->seen, told);
    bool const control = c.src || c.viaIndex;
    std::string const size = std::to_string(head.size() + c.bytes);
    EXPECT_EQ(traced(6, "udpPam: Sending pkt of size " + size), 2u);
    EXPECT_EQ(traced(6, "udpPam: Sending pkt with src ip "), control ? 1u : 0u);
    if (c.v6) {
      EXPECT_EQ(traced(6, "udpPam: Sending pkt to ifindex "), control ? 1u : 0u);
    }
    if (dump) {
      std::string const wire = dump->output();
      size_t const first = wire.find("tos 0xb8");
      ASSERT_NE(first, std::string::npos) << wire;
      EXPECT_NE(wire.find("tos 0xb8", first + 1), std::string::npos) << wire;
    }
    pam->modeIs(UdpPam::disabled);
  }
}

// A refused send still takes the one-shot values it would have used, counts nothing and
// throws nothing.
TEST_F(UdpPamDatagramTest, AFailedSendClearsTheOneShotValuesAndCountsNothing) {
  Kel::Ptr<UdpPam> const pam = pamInA();
  pam->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.2")));
  pam->txPortIs(9);
  pam->modeIs(UdpPam::both);
  pam->txSrcIpAddrIs(IpAddr(Kel::String8("10.0.0.3")));
  pam->txIfIndexIs(net().vaIndex());
  Kel::Ptr<Pkt> const tooLong = packetOf(payload(70000));
  pam->txPktIs(tooLong);
  EXPECT_EQ(pam->txSrcIpAddr(), IpAddr());
  EXPECT_EQ(pam->txIfIndex(), 0u);
  EXPECT_EQ(pam->txPkts(), 0u);
  EXPECT_EQ(pam->txErrors(), 0u);
  EXPECT_EQ(pam->txDrops(), 0u);
  EXPECT_EQ(traced(2, "udpPam: sendmsg failed with 90 (Message too long) "), 1u);

  // A receive the kernel refuses: traced, nothing counted.
  int const status = KelTest::inChild([&] {
    if (!KelTest::refuseSyscall(SYS_recvmsg, EIO)) return 1;
    if (pam->rxPkt()) return 2;
    if (pam->rxPkts() != 0 || pam->rxErrors() != 0) return 3;
    if (traces_->count("UdpPam", 2, "udpPam: recvmsg failed with 5 (Input/output error) ") != 1) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  pam->modeIs(UdpPam::disabled);
}

// A sending module can be read from; a receiving one can send.
TEST_F(UdpPamDatagramTest, EveryOpenModeSendsAndCanBeRead) {
  Peer peer(net().b(), false, "10.0.0.2");
  Kel::Ptr<UdpPam> const sender = pamInA();
  sender->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.2")));
  sender->txPortIs(peer.port());
  sender->modeIs(UdpPam::send);
  sender->txPktIs(packetOf("ping"));
  Datagram const d = peer.receive();
  ASSERT_TRUE(d.got);
  ASSERT_TRUE(peer.sendTo("pong", "10.0.0.1", d.srcPort));
  // Waiting unread, it keeps no turn of the loop busy.
  ASSERT_TRUE(DgramTest::readable(sender->fileDesc()->descriptor()));
  EXPECT_FALSE(KelTest::turn());
  Kel::Ptr<Pkt> got;
  ASSERT_TRUE(KelTest::runUntil([&] { return bool(got = sender->rxPkt()); }));
  EXPECT_EQ(bytesOf(*got), "pong");
  EXPECT_EQ(sender->rxIfIndex(), net().vaIndex());  // IP_PKTINFO is on in every mode
  sender->modeIs(UdpPam::disabled);

  Kel::Ptr<UdpPam> const receiving = receiver(false);
  receiving->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.2")));
  receiving->txPortIs(peer.port());
  receiving->txPktIs(packetOf("from a receiver"));
  Datagram const r = peer.receive();
  EXPECT_EQ(r.bytes, "from a receiver");
  EXPECT_EQ(r.srcPort, pamPort);
  receiving->modeIs(UdpPam::disabled);
}

// The derived modules' reply: to an address and port of its own, from a source of its own,
// leaving the destination settings and the one-shot values as the user set them.
TEST_F(UdpPamDatagramTest, AReplyToAPeerOfItsOwnLeavesTheSettings) {
  struct Replying : UdpPam {
    Replying() : UdpPam("udpPam") {}
    using UdpPam::txPktTo;
  };
  struct Case {
    char const* name;
    char const* src;
    char const* seen;
  } const cases[] = {
      {"the kernel's source", "0.0.0.0", "10.0.0.1"},
      {"source 10.0.0.3", "10.0.0.3", "10.0.0.3"},
  };
  Peer peer(net().b(), false, "10.0.0.2");
  Kel::Ptr<Replying> const pam = new Replying;
  pam->netNsIs(net().a().c_str());
  pam->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.9")));
  pam->txPortIs(9);
  pam->modeIs(UdpPam::send);
  pam->txSrcIpAddrIs(IpAddr(Kel::String8("10.0.0.1")));
  pam->txIfIndexIs(net().vaIndex());
  // A program the process starts does not hold the socket open.
  EXPECT_NE(::fcntl(pam->fileDesc()->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  Kel::Ptr<Watch> const w = new Watch(pam);
  U64 sent = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    pam->txPktTo(packetOf(c.name), IpAddr(Kel::String8("10.0.0.2")), peer.port(), IpAddr(Kel::String8(c.src)));
    Datagram const d = peer.receive();
    ASSERT_TRUE(d.got);
    EXPECT_EQ(d.bytes, c.name);
    EXPECT_EQ(d.src, c.seen);
    EXPECT_EQ(pam->txPkts(), ++sent);
  }
  EXPECT_EQ(pam->txDstIpAddr(), IpAddr(Kel::String8("10.0.0.9")));
  EXPECT_EQ(pam->txPort(), 9u);
  EXPECT_EQ(pam->txSrcIpAddr(), IpAddr(Kel::String8("10.0.0.1")));
  EXPECT_EQ(pam->txIfIndex(), net().vaIndex());
  EXPECT_EQ(w->seen, std::vector<std::string>{});
  pam->modeIs(UdpPam::disabled);
}

// A socket keeps the family it was opened with while ipv6En changes under it.
TEST_F(UdpPamDatagramTest, AnOpenSocketKeepsItsFamily) {
  Kel::Ptr<UdpPam> const pam = receiver(false);
  Kel::Ptr<Watch> const w = new Watch(pam);
  pam->txDstIpAddrIs(IpAddr(Kel::String8("10.0.0.2")));
  pam->ipv6EnIs(true);
  EXPECT_FALSE(pam->socketIpv6());
  Peer peer(net().b(), false, "10.0.0.2");
  pam->txPortIs(peer.port());
  ASSERT_TRUE(peer.sendTo("v4", "10.0.0.1", pamPort));
  ASSERT_TRUE(KelTest::runUntil([&] { return !w->received.empty(); }));
  EXPECT_EQ(pam->rxSrcIpAddr(), IpAddr(Kel::String8("10.0.0.2")));
  EXPECT_EQ(pam->rxDstIpAddr(), IpAddr(Kel::String8("10.0.0.1")));
  EXPECT_TRUE(pam->rxSrcIp6Addr().isUnspecified());
  pam->txPktIs(packetOf("back"));
  EXPECT_EQ(peer.receive().bytes, "back");
  EXPECT_EQ(pam->txPkts(), 1u);
  // The group operations go by the socket's family too.
  pam->handleMcastGroup("va", Ip6Addr(Kel::String8("ff12::1:3")), true);
  EXPECT_EQ(maddr("va").find("ff12::1:3"), std::string::npos);
  pam->handleV4McastGroup("va", IpAddr(Kel::String8("239.1.1.3")), true);
  EXPECT_NE(maddr("va").find("239.1.1.3"), std::string::npos);
  // The next opening takes the new family.
  pam->modeIs(UdpPam::disabled);
  EXPECT_EQ(maddr("va").find("239.1.1.3"), std::string::npos);
  pam->modeIs(UdpPam::receive);
  EXPECT_TRUE(pam->socketIpv6());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(pam->fileDesc()->descriptor(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(local.ss_family, AF_INET6);
  pam->modeIs(UdpPam::disabled);
}

// devName is an interface of the module's namespace, looked up on its own socket: the test
// thread's namespace has none of these. A name the kernel would cut or does not know gives
// index 0, with which the kernel picks by route, and there is no multicast route here.
TEST_F(UdpPamDatagramTest, GroupDevicesAreNamedInTheSocketsNamespace) {
  NetnsTest::VethPair longName("orvlongname0015", net().a(), "orvlongpeer", net().a());
  ASSERT_TRUE(longName.ok());
  ASSERT_TRUE(DgramTest::ip("-n " + net().a() + " link set orvlongname0015 up"));
  Kel::Ptr<UdpPam> const pam = receiver(false);
  struct Case {
    char const* name;
    Kel::String8 dev;
    bool joined;
  };
  Case const cases[] = {
      {"va", "va", true},
      {"15 bytes", "orvlongname0015", true},
      {"16 bytes, cut to an existing name", "orvlongname0015X", false},
      {"unknown", "nosuchdev", false},
      {"empty", "", false},
      {"NUL inside", Kel::String8("va\0x", 4), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    if (c.joined) {
      pam->handleV4McastGroup(c.dev, IpAddr(Kel::String8("239.1.1.5")), true);
      EXPECT_NE(maddr(c.dev.c_str()).find("239.1.1.5"), std::string::npos);
      pam->handleV4McastGroup(c.dev, IpAddr(Kel::String8("239.1.1.5")), false);
      EXPECT_EQ(maddr(c.dev.c_str()).find("239.1.1.5"), std::string::npos);
      continue;
    }
    try {
      pam->handleV4McastGroup(c.dev, IpAddr(Kel::String8("239.1.1.5")), true);
      ADD_FAILURE() << "joined";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.text(), "setsockopt(IP_ADD_MEMBERSHIP|IP_DROP_MEMBERSHIP)");
      EXPECT_EQ(e.errnoValue(), ENODEV);
    }
    EXPECT_EQ(traced(3, "udpPam: Failed to set socket option, errno: " + std::to_string(ENODEV)), 1u);
    EXPECT_EQ(maddr("orvlongname0015").find("239.1.1.5"), std::string::npos);
    EXPECT_EQ(maddr("va").find("239.1.1.5"), std::string::npos);
  }
  // Unicast addresses and the other family's groups are no business of these calls.
  pam->handleV4McastGroup("va", IpAddr(Kel::String8("10.0.0.9")), true);
  pam->handleMcastGroup("va", Ip6Addr(Kel::String8("ff12::1:5")), true);
  EXPECT_EQ(maddr("va").find("ff12::1:5"), std::string::npos);
  Kel::Ptr<UdpPam> const v6 = receiver(true);
  v6->handleV4McastGroup("va", IpAddr(Kel::String8("239.1.1.5")), true);
  v6->handleMcastGroup("va", Ip6Addr(Kel::String8("fd00::5")), true);
  EXPECT_EQ(maddr("va").find("239.1.1.5"), std::string::npos);
  // Leaving a group never joined is the kernel's refusal, thrown.
  EXPECT_THROW(v6->handleMcastGroup("va", Ip6Addr(Kel::String8("ff12::1:6")), false), Kel::ErrnoException);
  v6->modeIs(UdpPam::disabled);
  pam->modeIs(UdpPam::disabled);
}

// Whatever size another module left the process-wide buffers at, a datagram that fits the
// receive area arrives whole, in the buffer the kernel wrote.
TEST_F(UdpPamDatagramTest, TheReceiveAreaDoesNotDependOnTheProcessBufferSize) {
  struct Restore {
    ~Restore() { Orvan::globalPktManager()->sharedBufferSizeIs(Orvan::Pkt::Manager::defaultSharedBufferSize); }
  } restore;
  struct Case {
    char const* name;
    U32 processSize;
    U32 maxRx;
    bool loopback;
    size_t bytes;
  };
  Case const cases[] = {
      {"buffers of 1418, 1490 bytes over the veth", 1418, 1490, false, 1490},
      {"area of 9000 on loopback", 1536, 9000, true, 9000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Orvan::globalPktManager()->sharedBufferSizeIs(c.processSize);
    Kel::Ptr<UdpPam> const pam = pamInA();
    pam->maxRxPktDataIs(c.maxRx);
    pam->rxPortLocalIs(pamPort);
    if (c.loopback) pam->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    pam->modeIs(UdpPam::receive);
    Kel::Ptr<Watch> const w = new Watch(pam);
    Peer peer(c.loopback ? net().a() : net().b(), false, c.loopback ? "127.0.0.1" : "10.0.0.2");
    std::string const sent = payload(c.bytes);
    ASSERT_TRUE(peer.sendTo(sent, c.loopback ? "127.0.0.1" : "10.0.0.1", pamPort));
    ASSERT_TRUE(KelTest::runUntil([&] { return pam->rxPkts() > 0; }));
    ASSERT_EQ(w->received.size(), 1u);
    Pkt& p = *w->received[0];
    EXPECT_EQ(bytesOf(p), sent);
    EXPECT_EQ(p.numIovecs(), 1u);
    EXPECT_GE(p.maxSharedData(), c.maxRx);
    pam->modeIs(UdpPam::disabled);
  }
}

}  // namespace
