// The UDP module's configuration and socket: its defaults and mode texts, the socket each
// mode and namespace opens (its options, binding, namespace and readiness machine, as the
// kernel reports them), every failure of the opening, the descriptors it leaves, and a
// derived module calling the UdpPam steps it overrides.
#include "DgramTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Sandbox.h>
#include <Orvan/UdpPam.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using DgramTest::Watch;
using Orvan::IpAddr;
using Orvan::Ip6Addr;
using Orvan::UdpPam;

// Gives the option's value, or -1 when getsockopt itself fails, so a refused or closed descriptor
// shows up as a mismatch in the comparison instead of passing as a plausible 0.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// The model tests need no network namespaces of their own: apart from the defaults and texts, they
// work on modules that are never given a socket.
class UdpPamModelTest : public KelTest::PlatformTest {};

TEST_F(UdpPamModelTest, ANewModuleIsClosedWithItsDefaults) {
  Kel::Ptr<UdpPam> const pam = Orvan::udpPamFactory("fresh");
  EXPECT_EQ(pam->name(), "fresh");
  EXPECT_EQ(pam->mode(), UdpPam::disabled);
  EXPECT_FALSE(pam->ipv6En());
  EXPECT_EQ(pam->netNs(), Orvan::NamespaceName::defaultNamespace());
  EXPECT_EQ(pam->txTos(), Orvan::IpDscp::ipDscpCS0);
  EXPECT_EQ(pam->maxRxPktData(), 1490u);
  EXPECT_TRUE(pam->enableIpMulticastLoop());
  EXPECT_EQ(pam->txDstIpAddr(), IpAddr());
  EXPECT_EQ(pam->txSrcIpAddr(), IpAddr());
  EXPECT_TRUE(pam->txDstIp6Addr().isUnspecified());
  EXPECT_TRUE(pam->txSrcIp6Addr().isUnspecified());
  EXPECT_EQ(pam->txPort(), 0);
  EXPECT_EQ(pam->txIfIndex(), 0u);
  EXPECT_EQ(pam->rxIpAddr(), IpAddr());
  EXPECT_EQ(pam->rxPortLocal(), 0);
  EXPECT_EQ(pam->rxPort(), 0);  // no socket to ask
  EXPECT_EQ(pam->rxIfIndex(), 0u);
  EXPECT_EQ(pam->rxSrcPort(), 0);
  EXPECT_EQ(pam->txPkts(), 0u);
  EXPECT_EQ(pam->rxPkts(), 0u);
  EXPECT_FALSE(pam->fileDesc());
  EXPECT_FALSE(pam->fdSm());
  // With no descriptor to enlarge, the answer is -1; on an open socket the same call returns 0.
  EXPECT_EQ(pam->incSockBufSize(1 << 20), -1);
  // Without a socket nothing happens and nothing throws.
  pam->handleV4McastGroup("va", IpAddr(0xEF010101), true);
  pam->handleMcastGroup("va", Ip6Addr(0xFF120000, 0, 0, 0x10002), true);
  pam->doBind();
  pam->doDelSocket();
  EXPECT_EQ(pam->rxPkt(), nullptr);
  EXPECT_EQ(traces_->count("UdpPam", 0), 0u);
}

TEST_F(UdpPamModelTest, ModeTextsAndConversions) {
  struct Case {
    U32 value;
    char const* text;
  };
  Case const members[] = {{0, "disabled"}, {1, "send"}, {2, "receive"}, {3, "both"}};
  for (auto const& c : members) {
    SCOPED_TRACE(c.text);
    // The conversion is checked both ways: 3 gives "both" here, and "both" gives 3 on the next
    // line.
    EXPECT_EQ(stringValue(UdpPam::ModeInstance(c.value)), c.text);
    EXPECT_EQ(U32(UdpPam::ModeInstance(Kel::String8(c.text))), c.value);
    std::ostringstream os;
    os << UdpPam::Mode(c.value);
    EXPECT_EQ(os.str(), c.text);
  }
  std::ostringstream os;
  // Streaming a raw value outside the enumeration does not throw: 7 prints as the type name with
  // the number. The checked ModeInstance conversion below refuses such a value.
  os << UdpPam::Mode(7);
  EXPECT_EQ(os.str(), "UdpPam::Mode(7)");
  // Turns the outcome into text. "no exception" contains neither of the names searched for below,
  // so a conversion that fails to throw fails the positive find checks.
  auto rangeText = [](auto&& convert) {
    try {
      convert();
    } catch (Kel::RangeException const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // 4 is the first value past "both", which is 3, and the exception text carries the qualified
  // type name.
  EXPECT_NE(rangeText([] { UdpPam::ModeInstance(4); }).find("UdpPam::Mode"), std::string::npos);
  // Texts are matched by case, so "Both" is refused although "both" is a mode. This text names
  // Mode without its class. The check that "Mode" is present has to stand beside the check that
  // "UdpPam::Mode" is absent, since the second alone would also hold if nothing were thrown.
  std::string const text = rangeText([] { UdpPam::ModeInstance(Kel::String8("Both")); });
  EXPECT_NE(text.find("Mode"), std::string::npos) << text;
  EXPECT_EQ(text.find("UdpPam::Mode"), std::string::npos) << text;
}

TEST_F(UdpPamModelTest, SettersTellOnlyChangesAndRxPortIsStoresSilently) {
  Kel::Ptr<UdpPam> const pam = Orvan::udpPamFactory("setters");
  Kel::Ptr<Watch> const w = new Watch(pam);
  U64 const v0 = pam->version();
  pam->txSrcIpAddrIs(IpAddr(0x0A000003));
  // Repeating the stored value is no change. Three setter calls therefore give two notifications
  // and raise the version by 2.
  pam->txSrcIpAddrIs(IpAddr(0x0A000003));
  pam->txIfIndexIs(4);
  EXPECT_EQ(w->seen, (std::vector<std::string>{"txSrcIpAddr 10.0.0.3", "txIfIndex 4"}));
  EXPECT_EQ(pam->version(), v0 + 2);
  // This setter writes the value that rxPortLocal reads but leaves the version alone. rxPort then
  // answers 7000 with no socket open, because a stored port other than 0 is returned before any
  // socket is asked.
  pam->rxPortIs(7000);
  EXPECT_EQ(pam->rxPortLocal(), 7000);
  EXPECT_EQ(pam->rxPort(), 7000);
  EXPECT_EQ(pam->version(), v0 + 2);
  pam->rxPortLocalIs(5000);
  EXPECT_TRUE(w->saw("rxPortLocal"));
  // The increment returns the new total, here 0 + 2.
  EXPECT_EQ(pam->rxPktsInc(2), 2u);
  EXPECT_EQ(pam->txPktsInc(3), 3u);
  // A namespace named while disabled is only recorded.
  pam->netNsIs("elsewhere");
  EXPECT_EQ(pam->netNs(), Orvan::NamespaceName("elsewhere"));
  EXPECT_FALSE(pam->fileDesc());
  EXPECT_TRUE(w->saw("netNs"));
  EXPECT_EQ(traces_->count("UdpPam", 1, "setters: network namespace is: elsewhere"), 1u);
}

class UdpPamLifecycleTest : public DgramTest::UdpPamTest {
 protected:
  // Namespaces are compared by inode: this one comes from the namespace's path, the other from the
  // socket or thread under test.
  U64 nsInode(std::string const& ns) const { return NetnsTest::inodeOf(NetnsTest::nsPath(ns)); }
  // A module without an activity gives -1, so a socket that did not open fails a comparison
  // instead of dereferencing null.
  static int fdOf(UdpPam const& pam) { return pam.fileDesc() ? pam.fileDesc()->descriptor() : -1; }
};

// One module through every mode in turn: each new mode closes the socket and opens the one
// it needs, the readiness machine raising both counts once as it comes.
TEST_F(UdpPamLifecycleTest, EachModeOpensTheSocketItNeeds) {
  Kel::Ptr<UdpPam> const pam = pamInA();
  pam->rxIpAddrIs(IpAddr(0x0A000001));
  pam->txDstIpAddrIs(IpAddr(0x0A000002));
  pam->txPortIs(4000);
  Kel::Ptr<Watch> const w = new Watch(pam);
  w->drain = false;
  // Taken while the module is still closed. Each step's descriptorsMore is counted from here, not
  // from the step before.
  int const descriptors = KelTest::openDescriptors();
  struct Step {
    UdpPam::Mode mode;
    // What must exist after the step: a socket, a local port known to the kernel, and a readiness
    // machine.
    bool socket, bound, machine;
    int descriptorsMore;
    std::vector<std::string> seen;
  };
  // The notifications are listed in order. The mode is told last, when the socket for it is
  // already in place, and "fileDesc gone" comes before "fileDesc set", so the old socket is
  // released before the new one is attached. The second "both" in a row must tell nothing.
  Step const steps[] = {
      {UdpPam::send, true, false, false, 1, {"fileDesc set", "mode send"}},
      {UdpPam::receive, true, true, true, 1,
       {"fileDesc gone", "fileDesc set", "readableCount", "writableCount", "mode receive"}},
      {UdpPam::both, true, true, true, 1,
       {"fileDesc gone", "fileDesc set", "readableCount", "writableCount", "mode both"}},
      {UdpPam::both, true, true, true, 1, {}},
      {UdpPam::disabled, false, false, false, 0, {"fileDesc gone", "mode disabled"}},
      {UdpPam::receive, true, true, true, 1,
       {"fileDesc set", "readableCount", "writableCount", "mode receive"}},
      {UdpPam::send, true, false, false, 1, {"fileDesc gone", "fileDesc set", "mode send"}},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(stringValue(s.mode));
    w->seen.clear();
    // Holding the old activity keeps it alive after the module drops it, so that its descriptor
    // can still be read below.
    Kel::Ptr<Kel::FileDescriptor> const before = pam->fileDesc();
    // The counts only add up over the life of the module, so each step compares with the value
    // just before it.
    U32 const readable = pam->readableCount();
    U32 const writable = pam->writableCount();
    pam->modeIs(s.mode);
    EXPECT_EQ(pam->mode(), s.mode);
    EXPECT_EQ(w->seen, s.seen);
    EXPECT_EQ(KelTest::openDescriptors(), descriptors + s.descriptorsMore);
    // The repeated "both" is left out: it tells nothing and keeps the same socket, whose
    // descriptor is still valid.
    if (before && !s.seen.empty()) {
      EXPECT_EQ(before->descriptor(), -1);  // the old one given up
    }
    ASSERT_EQ(bool(pam->fileDesc()), s.socket);
    EXPECT_EQ(bool(pam->fdSm()), s.machine);
    // True only for a step that opened a watched socket. The repeated "both" has a machine but
    // opened nothing, so its counts must stay as they were.
    bool const fresh = !s.seen.empty() && s.machine;
    EXPECT_EQ(pam->readableCount(), readable + (fresh ? 1 : 0));
    EXPECT_EQ(pam->writableCount(), writable + (fresh ? 1 : 0));
    if (!s.socket) continue;
    Kel::FileDescriptor const& a = *pam->fileDesc();
    int const fd = a.descriptor();
    EXPECT_EQ(a.name(), "udpPam");
    EXPECT_TRUE(a.nonBlocking());
    // A sending socket is not watched: nothing would take what arrives on it.
    EXPECT_EQ(a.notifyOnReadable(), s.machine);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(NetnsTest::socketNs(fd), nsInode(net().a()));
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_PKTINFO), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    // No receive port is configured, so binding to port 0 makes the kernel pick one. The sending
    // socket is not bound at all and reports 0, even though a receive address is set.
    EXPECT_EQ(local.sin_port != 0, s.bound);
    // Holds for both kinds of socket: rxPort asks the kernel when no port is stored, and an
    // unbound socket gives 0 on both sides.
    EXPECT_EQ(pam->rxPort(), ntohs(local.sin_port));
    if (s.bound) {
      EXPECT_EQ(local.sin_addr.s_addr, htonl(0x0A000001));
    }
  }
  EXPECT_EQ(traced(1, "udpPam: mode is: send"), 2u);
  // Three openings bind: receive, both, and receive again after disabled. The repeated "both"
  // opens nothing. The port is traced as configured, 0, not as the kernel chose it.
  EXPECT_EQ(traced(3, "udpPam: Binding socket to 10.0.0.1:0"), 3u);
  // Again three, but other ones: the first send, both, and the last send.
  EXPECT_EQ(traced(3, "udpPam: Sending to 10.0.0.2:4000"), 3u);
  // The last step leaves a sending socket open, so it is closed before the final count.
  pam->modeIs(UdpPam::disabled);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

// What the configuration asks for is on the socket as the kernel reports it, read when the
// socket opens.
TEST_F(UdpPamLifecycleTest, OptionsFollowTheConfigurationAtOpening) {
  struct Case {
    char const* name;
    bool v6;
    UdpPam::Mode mode;
    bool loop;
    Orvan::IpDscp tos;
    // The IPv6 rows hold -1 for loop and TOS and the IPv4 rows -1 for packet info, because the
    // branches below do not read those options for that family.
    int loopSeen, tosSeen, broadcastSeen, recvPktInfoSeen;
  };
  // The DSCP takes the upper six bits of the TOS byte, so EF, 46, is seen as 46 * 4 = 184. The
  // IPv6 rows also ask for EF, to show that it is not applied there, and differ in packet info,
  // which is on only for the receiver.
  Case const cases[] = {
      {"IPv4 loop off", false, UdpPam::receive, false, Orvan::IpDscp::ipDscpCS0, 0, 0, 1, -1},
      {"IPv4 TOS 184", false, UdpPam::send, true, Orvan::IpDscp::ipDscpEF, 1, 184, 1, -1},
      {"IPv6 receive", true, UdpPam::receive, false, Orvan::IpDscp::ipDscpEF, -1, -1, 0, 1},
      {"IPv6 send", true, UdpPam::send, false, Orvan::IpDscp::ipDscpEF, -1, -1, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no traces, so the counts of 1 below belong to its own opening.
    traces_->clear();
    Kel::Ptr<UdpPam> const pam = pamInA(c.v6);
    pam->enableIpMulticastLoopIs(c.loop);
    pam->txTosIs(c.tos);
    pam->txDstIpAddrIs(IpAddr(0x0A000002));
    pam->txPortIs(4000);
    pam->modeIs(c.mode);
    int const fd = pam->fileDesc()->descriptor();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), c.broadcastSeen);
    if (c.v6) {
      EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO), c.recvPktInfoSeen);
      // The traffic class is left alone on IPv6.
      EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_TCLASS), 0);
      EXPECT_EQ(traced(3, "udpPam: Done setting file desc "), 1u);
    } else {
      EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), c.loopSeen);
      EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), c.tosSeen);
      // Expected only where a TOS other than 0 was asked for; the first case, with CS0, must not
      // trace this line.
      EXPECT_EQ(traced(3, "udpPam: TOS=184"), c.tosSeen ? 1u : 0u);
    }
    EXPECT_EQ(traced(3, "udpPam: Socket fd is " + std::to_string(fd)), 1u);
    // Changed while open: nothing happens to the socket until it is opened again.
    pam->txTosIs(Orvan::IpDscp::ipDscpCS1);
    pam->enableIpMulticastLoopIs(!c.loop);
    if (!c.v6) {
      EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), c.tosSeen);
      EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), c.loopSeen);
    }
    pam->modeIs(UdpPam::disabled);
  }
}

TEST_F(UdpPamLifecycleTest, ANamespaceChangeMovesAnOpenSocket) {
  Kel::Ptr<UdpPam> const pam = pamInA(true);
  pam->txPortIs(4000);
  // Still disabled, so the name is only recorded. The socket opened by the next mode change lands
  // in b().
  pam->netNsIs(net().b().c_str());
  EXPECT_FALSE(pam->fileDesc());
  pam->modeIs(UdpPam::both);
  EXPECT_EQ(NetnsTest::socketNs(fdOf(*pam)), nsInode(net().b()));
  // Attached after the opening, so what it has seen covers the move alone.
  Kel::Ptr<Watch> const w = new Watch(pam);
  w->drain = false;
  int const descriptors = KelTest::openDescriptors();
  Kel::Ptr<Kel::FileDescriptor> const first = pam->fileDesc();
  // On an open module the change closes the socket and opens another in the new namespace before
  // netNs is told. The mode stays "both" and is not told again.
  pam->netNsIs(net().a().c_str());
  EXPECT_EQ(w->seen,
            (std::vector<std::string>{"fileDesc gone", "fileDesc set", "readableCount", "writableCount", "netNs"}));
  EXPECT_EQ(first->descriptor(), -1);
  // The move brings a new activity object, not the old one with another descriptor in it.
  EXPECT_NE(pam->fileDesc(), first);
  EXPECT_EQ(NetnsTest::socketNs(fdOf(*pam)), nsInode(net().a()));
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
  // Opening a socket in another namespace must leave the calling thread in its own.
  EXPECT_EQ(NetnsTest::threadNs(), home());
  // The same name again: nothing reopened, nobody told.
  Kel::Ptr<Kel::FileDescriptor> const second = pam->fileDesc();
  w->seen.clear();
  pam->netNsIs(net().a().c_str());
  pam->modeIs(UdpPam::both);
  EXPECT_EQ(pam->fileDesc(), second);
  EXPECT_TRUE(w->seen.empty());
  EXPECT_EQ(traced(1, "udpPam: network namespace is: " + net().a()), 2u);  // made in a(), back to a()
  pam->modeIs(UdpPam::disabled);
}

TEST_F(UdpPamLifecycleTest, AModuleReleasedWhileOpenLeavesNoDescriptor) {
  KelTest::LiveObjects live;
  int const descriptors = KelTest::openDescriptors();
  for (UdpPam::Mode m : {UdpPam::send, UdpPam::receive, UdpPam::both}) {
    SCOPED_TRACE(stringValue(m));
    Kel::Ptr<UdpPam> pam = pamInA();
    pam->txDstIpAddrIs(IpAddr(0x0A000002));
    pam->txPortIs(4000);
    pam->modeIs(m);
    // Kept beyond the module, to see what the release leaves in the activity.
    Kel::Ptr<Kel::FileDescriptor> const activity = pam->fileDesc();
    EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);
    // Lets go of the module without disabling it first, so the release itself has to close the
    // socket.
    pam = nullptr;
    EXPECT_EQ(KelTest::openDescriptors(), descriptors);
    EXPECT_EQ(activity->descriptor(), -1);
    // The activity outlives its module here, so it must no longer point to it.
    EXPECT_EQ(activity->parent(), nullptr);
  }
}

// A refused bind leaves the socket attached without a readiness machine and the new mode
// stored but untold, until the socket is closed.
TEST_F(UdpPamLifecycleTest, ABindToAnAbsentAddressThrowsWithTheModeKept) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Kel::Ptr<UdpPam> const pam = pamInA(v6);
    pam->rxIpAddrIs(IpAddr(0x0A090909));
    pam->rxIp6AddrIs(Ip6Addr(0xFD000000, 0, 0, 0x77));
    Kel::Ptr<Watch> const w = new Watch(pam);
    int const descriptors = KelTest::openDescriptors();
    try {
      pam->modeIs(UdpPam::receive);
      ADD_FAILURE() << "no exception";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.text(), "bind");
      EXPECT_EQ(e.errnoValue(), EADDRNOTAVAIL);
    }
    EXPECT_EQ(pam->mode(), UdpPam::receive);
    // The mode is stored before the socket is opened and told only afterwards, so an exception in
    // between leaves it changed with no notification.
    EXPECT_FALSE(w->saw("mode receive"));
    ASSERT_TRUE(pam->fileDesc());
    EXPECT_GE(pam->fileDesc()->descriptor(), 0);
    EXPECT_FALSE(pam->fdSm());
    EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);
    // Disabling must also clean up this half-open state, where there is an activity but no
    // machine.
    pam->modeIs(UdpPam::disabled);
    EXPECT_EQ(KelTest::openDescriptors(), descriptors);
  }
}

// Refused calls of the opening, in a child that the kernel refuses them to: the exception
// names the call, nothing stays open and no activity is left.
TEST_F(UdpPamLifecycleTest, ARefusedSocketCallClosesWhatWasOpened) {
  struct Case {
    char const* name;
    bool v6;
    long call;
    char const* text;
    char const* trace;
  };
  // Every call of the given number is refused, so the exception names the first one made:
  // IP_PKTINFO on IPv4, SO_REUSEADDR on IPv6. The errno 1 in the traces is EPERM.
  Case const cases[] = {
      {"socket", false, SYS_socket, "socket", nullptr},
      {"IPv4 option", false, SYS_setsockopt, "setsockopt(IP_PKTINFO)", "udpPam: Failed to set socket option, errno: 1"},
      {"IPv6 option", true, SYS_setsockopt, "setsockopt(SO_REUSEADDR)",
       "udpPam: Failed to set SO_REUSEADDR flag, errno: 1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<UdpPam> const pam = pamInA(c.v6);
    // The refusal stays in the child, so the later cases can still open sockets. The child reports
    // by its status: 0 is success, and each other number tells which check failed.
    int const status = KelTest::inChild([&] {
      int const descriptors = KelTest::openDescriptors();
      if (!KelTest::refuseSyscall(c.call, EPERM)) return 1;
      try {
        pam->modeIs(UdpPam::receive);
        return 2;
      } catch (Kel::ErrnoException const& e) {
        if (e.text() != c.text || e.errnoValue() != EPERM) return 3;
      }
      if (pam->fileDesc() || pam->fdSm() || pam->mode() != UdpPam::receive) return 4;
      // In the option cases the socket already existed when setsockopt was refused, so an equal
      // count shows that it was closed again.
      if (KelTest::openDescriptors() != descriptors) return 5;
      if (c.trace && traces_->count("UdpPam", 3, c.trace) != 1) return 6;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// Opening again without closing first: the activity in place refuses a second one, and the
// socket just made is closed.
TEST_F(UdpPamLifecycleTest, ASecondOpeningIsRefusedAndClosesItsSocket) {
  Kel::Ptr<UdpPam> const pam = pamInA();
  pam->modeIs(UdpPam::receive);
  Kel::Ptr<Kel::FileDescriptor> const activity = pam->fileDesc();
  int const descriptors = KelTest::openDescriptors();
  // Called directly, past the mode change that would have closed the old socket first.
  EXPECT_THROW(pam->doNewSocket(), Kel::NameInUseException);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
  EXPECT_EQ(pam->fileDesc(), activity);
  EXPECT_GE(activity->descriptor(), 0);
  pam->modeIs(UdpPam::disabled);
}

TEST_F(UdpPamLifecycleTest, IncSockBufSizeOnEveryDescriptorOfASocket) {
  Kel::Ptr<UdpPam> const pam = pamInA();
  EXPECT_EQ(pam->incSockBufSize(1 << 18), -1);
  pam->modeIs(UdpPam::receive);
  EXPECT_EQ(pam->incSockBufSize(1 << 18), 0);
  // Compared with "at least" because Linux doubles the requested size for its own bookkeeping and
  // reports the doubled value.
  EXPECT_GE(intOption(pam->fileDesc()->descriptor(), SOL_SOCKET, SO_RCVBUF), 1 << 18);
  pam->modeIs(UdpPam::disabled);
  EXPECT_EQ(pam->incSockBufSize(1 << 18), -1);

  // A daemon that closed its standard input gets descriptor 0 for its socket.
  int const status = KelTest::inChild([] {
    Kel::Ptr<UdpPam> const zero = Orvan::udpPamFactory("zero");
    zero->modeIs(UdpPam::receive);  // once, so that the next opening takes the short path
    zero->modeIs(UdpPam::disabled);
    ::close(0);
    // The kernel hands out the lowest free descriptor, which is now 0. The module has to treat 0
    // as an open socket and only -1 as none.
    zero->modeIs(UdpPam::receive);
    if (zero->fileDesc()->descriptor() != 0) return 1;
    if (zero->incSockBufSize(1 << 18) != 0) return 2;
    if (intOption(0, SOL_SOCKET, SO_RCVBUF) < (1 << 18)) return 3;
    zero->modeIs(UdpPam::disabled);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(UdpPamLifecycleTest, RxPortIsTheLocalPortOrTheBoundOne) {
  Kel::Ptr<UdpPam> const pam = pamInA();
  pam->modeIs(UdpPam::receive);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(pam->fileDesc()->descriptor(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_NE(local.sin_port, 0);
  EXPECT_EQ(pam->rxPort(), ntohs(local.sin_port));
  // Stored while the socket stays bound to the port the kernel picked; from here on rxPort returns
  // the stored 5000.
  pam->rxPortIs(5000);  // the kernel is not asked
  EXPECT_EQ(pam->rxPort(), 5000);
  // Taken at the next opening, on either family.
  for (bool v6 : {true, false}) {
    // Set while the previous socket is still open; the family counts only for the opening two
    // lines down.
    pam->ipv6EnIs(v6);
    pam->modeIs(UdpPam::disabled);
    pam->modeIs(UdpPam::receive);
    // Clearing the stored port makes rxPort ask the kernel, so 5000 is now the port really bound.
    // It is then stored again for the next round's opening.
    pam->rxPortIs(0);
    EXPECT_EQ(pam->rxPort(), 5000);
    pam->rxPortIs(5000);
  }
  pam->modeIs(UdpPam::disabled);
}

TEST_F(UdpPamLifecycleTest, SendingPreconditionsStopTheProcess) {
  struct Case {
    char const* name;
    bool v6;
    UdpPam::Mode mode;
    U32 dst;
    U16 port;
    // A regular expression for EXPECT_DEATH, hence the escaped parentheses.
    char const* assertion;
  };
  // The first row lacks the port as well, which shows that the destination is checked before the
  // port. The IPv6 row has no destination either, yet stops only at the port.
  Case const cases[] = {
      {"IPv4 both, no destination", false, UdpPam::both, 0, 0, "UdpPam: txDstIpAddr\\(\\) != Orvan::IpAddr::ipAddrZero\\(\\)"},
      {"IPv4 send, no port", false, UdpPam::send, 0x0A000002, 0, "UdpPam: txPort\\(\\) != U16\\(\\)"},
      {"IPv4 both, no port", false, UdpPam::both, 0x0A000002, 0, "UdpPam: txPort\\(\\) != U16\\(\\)"},
      {"IPv6 send, no port", true, UdpPam::send, 0, 0, "UdpPam: txPort\\(\\) != U16\\(\\)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<UdpPam> const pam = pamInA(c.v6);
    pam->txDstIpAddrIs(IpAddr(c.dst));
    pam->txPortIs(c.port);
    // The statement runs in a child process, so the module in this process stays disabled.
    EXPECT_DEATH(pam->modeIs(c.mode), c.assertion);
  }
  Kel::Ptr<UdpPam> const pam = pamInA();
  EXPECT_DEATH(pam->txPktIs(Orvan::globalPktManager()->newPkt()), "UdpPam: mode\\(\\) != disabled\\(\\)");
  // An IPv6 sender needs no destination.
  Kel::Ptr<UdpPam> const v6 = pamInA(true);
  v6->txPortIs(4000);
  v6->modeIs(UdpPam::both);
  EXPECT_TRUE(v6->fdSm());
  // The unspecified address "::" followed by ":4000". The openings in the death tests ran in other
  // processes and add nothing to this count.
  EXPECT_EQ(traced(3, "udpPam: Sending to :::4000"), 1u);
  EXPECT_EQ(traced(3, "udpPam: Mode is both"), 2u);
  v6->modeIs(UdpPam::disabled);
}

// What a derived endpoint does: its own steps around the UdpPam ones, which keep working as
// they do for the module itself.
class Derived : public UdpPam {
 public:
  explicit Derived(Kel::Name const& name) : UdpPam(name) {}
  std::vector<std::string> calls;
  void handleMode() override {
    // The new mode is already stored when this step runs, so the record shows the mode being
    // entered.
    calls.push_back("handleMode " + stringValue(mode()));
    UdpPam::handleMode();
  }
  void doGetRxPkt() override {
    calls.push_back("doGetRxPkt");
    UdpPam::doGetRxPkt();
  }
  void txPktIs(Kel::Ptr<Orvan::Pkt> const& pkt) override {
    calls.push_back("txPktIs " + std::to_string(pkt->bytes()));
    UdpPam::txPktIs(pkt);
  }
  // The opening and an arriving datagram both raise the count through this override, not only
  // calls from outside.
  U32 readableCountInc(U32 n) override {
    calls.push_back("readableCountInc");
    return UdpPam::readableCountInc(n);
  }
  U16 localPort() const { return UdpPam::rxPort(); }

 protected:
  // Protected, so that an object is released through its pointer and cannot be put on the stack or
  // deleted directly.
  ~Derived() override = default;
};

TEST_F(UdpPamLifecycleTest, ADerivedModuleCallsTheUdpPamSteps) {
  Kel::Ptr<Derived> const d = new Derived("derived");
  d->netNsIs(net().a().c_str());
  d->rxIpAddrIs(IpAddr(0x7F000001));
  d->txDstIpAddrIs(IpAddr(0x7F000001));
  // With no receive port configured, the kernel picks one, which the next line reads back to use
  // as the destination.
  d->modeIs(UdpPam::receive);
  U16 const port = d->localPort();
  ASSERT_NE(port, 0);
  d->txPortIs(port);  // to itself
  Kel::Ptr<Watch> const w = new Watch(Kel::Ptr<UdpPam>(d));
  w->drain = false;
  Kel::Ptr<Orvan::Pkt> const out = Orvan::globalPktManager()->newPkt();
  out->newSharedHeadData(5);
  std::memcpy(out->sharedBuffer()->data(), "hello", 5);
  // Sending works in receive mode too: only a disabled module refuses a packet.
  d->txPktIs(out);
  // The opening already raised the count to 1, so a value above 1 means that the datagram has
  // arrived.
  ASSERT_TRUE(KelTest::runUntil([&] { return d->readableCount() > 1; }));
  Kel::Ptr<Orvan::Pkt> const in = d->rxPkt();
  ASSERT_TRUE(in);
  EXPECT_EQ(DgramTest::bytesOf(*in), "hello");
  // The module sent from the socket it receives on, so the source port is its own.
  EXPECT_EQ(d->rxSrcPort(), port);
  EXPECT_EQ(d->txPkts(), 1u);
  EXPECT_EQ(d->rxPkts(), 1u);
  d->modeIs(UdpPam::disabled);
  // The mode step is recorded before the count because the socket opens inside the UdpPam step it
  // calls. The second count is the datagram's arrival, and the packet is fetched only when rxPkt
  // asks for it.
  EXPECT_EQ(d->calls, (std::vector<std::string>{"handleMode receive", "readableCountInc", "txPktIs 5",
                                                "readableCountInc", "doGetRxPkt", "handleMode disabled"}));
}

}  // namespace
