// The raw IPv6 modules on real sockets in namespace a(): the options the kernel reports,
// memberships as `ip maddr` lists them, datagrams sent by a scapy peer out of vb, datagrams
// sent out of va as tshark decodes them on vb, and the set-up failures.
#include "Ip6PamTestSupport.h"

#include <KelTest/Time.h>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace Ip6Test {
namespace {

using NetnsTest::ipOut;
using Orvan::Icmp6Pam;
using Orvan::Icmp6PamNd;
using Orvan::Icmp6PamRa;
using Orvan::Ip6PamVrrp;
using Orvan::Pkt;

Ip6Addr addr(std::string const& text) { return Ip6Addr(Kel::String8(text)); }

// A failed call gives -100 rather than -1, because -1 is a real answer here: the kernel reports it
// for IPV6_CHECKSUM when checksum handling is off, which is what the VRRP row expects.
int intOption(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, opt, &v, &len) == 0 ? v : -100;
}

// The ICMPv6 types the socket's filter passes, in order.
std::vector<int> passedTypes(int fd) {
  icmp6_filter f{};
  socklen_t len = sizeof f;
  std::vector<int> types;
  // The single entry -1 is no ICMPv6 type, so a failed call matches no expected list, not even an
  // empty one.
  if (::getsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, &len) != 0) return {-1};
  // An ICMPv6 type is one byte, so 0 to 255 covers the whole filter. The rising order is what lets
  // callers compare the result with a literal list.
  for (int t = 0; t < 256; ++t)
    if (ICMP6_FILTER_WILLPASS(t, &f)) types.push_back(t);
  return types;
}

// The expected result for a filter that blocks nothing, in the same rising order as passedTypes.
std::vector<int> allTypes() {
  std::vector<int> t(256);
  for (int i = 0; i < 256; ++i) t[size_t(i)] = i;
  return t;
}

// The groups `ip maddr` lists for va in namespace a().
std::vector<std::string> groupsOfVa(std::string const& ns) {
  // The listing is read word by word, so its line layout doesn't matter. Only the word after
  // "inet6" is taken; link-layer entries and user counts are passed over.
  std::istringstream in(ipOut("-n " + ns + " -6 maddr show dev va"));
  std::vector<std::string> groups;
  for (std::string word; in >> word;)
    if (word == "inet6" && in >> word) groups.push_back(word);
  return groups;
}
// Whole strings are compared, so ff02::1 is not found just because ff02::12 is listed.
bool listed(std::vector<std::string> const& groups, std::string const& g) {
  return std::find(groups.begin(), groups.end(), g) != groups.end();
}

// Runs f and hands back the text of the ErrnoException it throws. The errno goes to *e only in
// that case, so callers preset it; other exceptions pass through. A normal return yields a text
// that no expected message equals.
std::string errnoText(std::function<void()> const& f, int* e = nullptr) {
  try {
    f();
  } catch (Kel::ErrnoException const& x) {
    if (e) *e = x.errnoValue();
    return x.text();
  }
  return "no exception";
}

std::string const& nsA() { return DgramTest::sharedNamespaces()->a(); }

// A module in modeSocket in namespace a().
template <class T>
Kel::Ptr<Ip6Pam> socketPam(Kel::Ptr<T> (*factory)(Kel::Name const&, Ip6Pam::Mode, Orvan::NamespaceName const&),
                           char const* name) {
  // The classes made through here have their socket open when the factory returns, so a set-up
  // failure comes out of the factory itself. Plain Ip6Pam and Icmp6Pam wait for a create call
  // instead.
  return factory(name, Ip6Pam::modeSocket, nsA().c_str());
}

// Builds what a send call takes: one shared head buffer holding the bytes, plus source,
// destination and interface. The hop limit is left alone; a test that cares about it sets it
// afterwards.
Ip6PktInfo::Ptr infoOf(std::string const& bytes, std::string const& src, std::string const& dst, U32 ifIndex) {
  Ip6PktInfo::Ptr const info = Orvan::ip6PktInfoFactory();
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  // The head must be given its size first, as the copy below writes straight into the buffer.
  pkt->newSharedHeadData(U32(bytes.size()));
  std::memcpy(pkt->sharedBuffer()->data(), bytes.data(), bytes.size());
  info->pktIs(pkt);
  info->srcIp6AddrIs(addr(src));
  info->dstIp6AddrIs(addr(dst));
  info->ifIndexIs(ifIndex);
  return info;
}

// --- Sockets and their options ---------------------------------------------------------------

TEST_F(Ip6PamNetTest, SocketModeOpensAndConfiguresTheSocket) {
  // Each row makes a module and lists what the kernel should then report for its socket. The
  // checksum column is the byte offset of the checksum in the message: 2 for ICMPv6, -1 where the
  // kernel is to leave the payload alone. Types 133 and 135 are router and neighbor solicitations.
  struct Case {
    char const* name;
    std::function<Kel::Ptr<Ip6Pam>()> make;
    U32 proto;
    int hops;  // -1: the system's default
    int checksum;
    std::vector<int> types;
  } const cases[] = {
      {"Icmp6PamRa", [] { return socketPam(Orvan::icmp6PamRaFactory, "ra"); },
       58, 255, 2, {133}},
      {"Icmp6PamNd", [] { return socketPam(Orvan::icmp6PamNdFactory, "nd"); },
       58, 255, 2, {135}},
      {"Icmp6Pam opened by its owner",
       [] {
         Kel::Ptr<Icmp6Pam> const p = Orvan::icmp6PamFactory("icmp", Ip6Pam::modeSocket, net().a().c_str());
         // The factory alone opens nothing for this class; the call below does.
         EXPECT_EQ(p->socket(), -1);
         p->doCreateIcmp6Socket();
         return Kel::Ptr<Ip6Pam>(p);
       },
       58, -1, 2, allTypes()},
      {"Ip6PamVrrp", [] { return socketPam(Orvan::ip6PamVrrpFactory, "vrrp"); },
       112, 255, -1, {}},
  };
  // Taken before the loop. Each module dies at the end of its pass, so every pass starts from this
  // count again and sees exactly one more descriptor while its module lives.
  int const descriptors = KelTest::openDescriptors();
  // The inode number identifies a network namespace, so equality shows that the socket was opened
  // inside a() and not in the namespace the test runs in.
  U64 const nsA = NetnsTest::inodeOf(NetnsTest::nsPath(net().a()));
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Ip6Pam> const pam = c.make();
    int const fd = pam->socket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);
    EXPECT_EQ(NetnsTest::socketNs(fd), nsA);
    EXPECT_EQ(pam->proto(), c.proto);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_PROTOCOL), int(c.proto));
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);
    // The default unicast limit can be configured on the system, so it is merely required to
    // differ from 255. The multicast default is 1.
    if (c.hops < 0) {
      EXPECT_NE(intOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 255);
      EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 1);
    } else {
      EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), c.hops);
      EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), c.hops);
    }
    EXPECT_EQ(intOption(fd, SOL_RAW, IPV6_CHECKSUM), c.checksum);
    // The filter option belongs to ICMPv6 sockets, so the type list of the VRRP row is not
    // compared.
    if (c.proto == 58) {
      EXPECT_EQ(passedTypes(fd), c.types);
    }
    ASSERT_TRUE(pam->fileDesc());
    EXPECT_EQ(pam->fileDesc()->descriptor(), fd);
    EXPECT_EQ(pam->fileDesc()->name(), pam->name());
    EXPECT_TRUE(pam->fdSm());
    // Woken once at once, although nothing has arrived.
    EXPECT_EQ(pam->readableCount(), 1u);
    EXPECT_EQ(pam->writableCount(), 1u);
  }
  // The last module is gone by now, so a higher count would mean that destroying one left its
  // socket open.
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

TEST_F(Ip6PamNetTest, CreateKeepsAnOpenSocketAndDeleteClosesIt) {
  int const descriptors = KelTest::openDescriptors();
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("raw", Ip6Pam::modeSocket, net().a().c_str());
  // The watcher notes the attribute names in the order they are announced, so the comparisons
  // below check the sequence as well as the set.
  Kel::Ptr<Watch> const w = new Watch(pam);
  pam->doCreateSocket(58);
  // Socket and protocol are announced before the descriptor activity, so whoever reacts to
  // fileDesc can already read both.
  EXPECT_EQ(w->seen, (std::vector<std::string>{"socket", "proto", "fileDesc", "readableCount", "writableCount"}));
  int const fd = pam->socket();
  // This extra reference keeps the activity alive after the module drops it, so that its
  // descriptor can still be read after the deletion.
  Kel::Ptr<Kel::FileDescriptor> const activity = pam->fileDesc();
  // The second create asks for another protocol on purpose: had it replaced the socket, proto
  // would read 112 and not 58.
  pam->doCreateSocket(112);
  EXPECT_EQ(pam->socket(), fd);
  EXPECT_EQ(pam->proto(), 58u);
  EXPECT_EQ(pam->fileDesc(), activity);
  EXPECT_EQ(traces_->count("Ip6Pam", 3, " Socket already created."), 1u);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);

  // The ICMPv6 options are applied again to the socket kept.
  Kel::Ptr<Icmp6Pam> const icmp = Orvan::icmp6PamFactory("icmp", Ip6Pam::modeSocket, net().a().c_str());
  icmp->doCreateIcmp6Socket();
  int const icmpFd = icmp->socket();
  // Switching off by hand an option that set-up switched on makes the repeat visible: it can read
  // 1 again only if the second call sets it.
  int const off = 0;
  ASSERT_EQ(::setsockopt(icmpFd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &off, sizeof off), 0);
  icmp->doCreateIcmp6Socket();
  EXPECT_EQ(icmp->socket(), icmpFd);
  EXPECT_EQ(intOption(icmpFd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);

  // Cleared so that the list holds the deletion alone. The activity goes before the socket value,
  // the reverse of creation.
  w->seen.clear();
  pam->doDelSocket();
  EXPECT_EQ(w->seen, (std::vector<std::string>{"fileDesc", "socket"}));
  EXPECT_EQ(pam->socket(), -1);
  // Deleting the socket does not reset the protocol; it keeps its last value until the next
  // create.
  EXPECT_EQ(pam->proto(), 58u);
  EXPECT_EQ(pam->fileDesc(), nullptr);
  EXPECT_EQ(pam->fdSm(), nullptr);
  // The activity kept from before no longer names a descriptor, so it can't act on a number the
  // system may hand out again.
  EXPECT_EQ(activity->descriptor(), -1);
  // The one descriptor left over belongs to icmp, which is still open.
  EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);
  // Deleting without a socket is allowed and announces nothing: the list stays at the two entries
  // from the first deletion.
  pam->doDelSocket();
  EXPECT_EQ(w->seen.size(), 2u);
  // A new socket after the old one is gone.
  pam->doCreateSocket(112);
  EXPECT_EQ(pam->proto(), 112u);
  // Deleting the module closes its socket too, without a doDelSocket call before it. Again the
  // socket of icmp alone remains.
  pam->handleDeletion();
  EXPECT_EQ(pam->socket(), -1);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors + 1);
}

// --- Set-up failures -------------------------------------------------------------------------

TEST_F(Ip6PamNetTest, AMissingNamespaceOpensNothingUntilItExists) {
  int const descriptors = KelTest::openDescriptors();
  // This gives a name and a path, but the namespace itself is not created until `netns add` below;
  // hence ENOENT first.
  NetnsTest::ScratchNs late("orvip6late");
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("raw", Ip6Pam::modeSocket, late.c_str());
  int e = 0;
  EXPECT_EQ(errnoText([&] { pam->doCreateSocket(58); }, &e), "creating raw socket for icmpv6 socket");
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(pam->socket(), -1);
  EXPECT_EQ(pam->fileDesc(), nullptr);
  // Here the constructor opens the socket, so the same error leaves the factory and there is no
  // module to inspect. The descriptor count shows that nothing stayed behind.
  EXPECT_EQ(errnoText([&] { Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeSocket, late.c_str()); }),
            "creating raw socket for icmpv6 socket");
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);

  ASSERT_TRUE(NetnsTest::ip("netns add " + late.name()));
  // The same module is used again: the failed attempt must leave it able to open once the
  // namespace exists.
  pam->doCreateSocket(58);
  ASSERT_GE(pam->socket(), 0);
  EXPECT_EQ(NetnsTest::socketNs(pam->socket()), NetnsTest::inodeOf(late.path()));
  pam->doDelSocket();
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

// Refused options: before the socket is stored it is closed again, and a constructor that
// fails leaves no module; after, the socket stays open.
TEST_F(Ip6PamNetTest, RefusedOptionsCloseWhatWasOpenedOnlyWhileOpening) {
  std::string const ns = net().a();
  Kel::Ptr<Icmp6PamRa> const ra = Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeSocket, ns.c_str());
  Kel::Ptr<Icmp6Pam> const icmp = Orvan::icmp6PamFactory("icmp", Ip6Pam::modeSocket, ns.c_str());
  // These two modules open their sockets before setsockopt is refused, since none could be
  // configured afterwards. They serve the second half of the test, where the socket is already
  // stored.
  icmp->doCreateSocket(58);
  // The refusal is set up in a child process so that it doesn't reach the other tests. The child
  // reports through its exit status, where 0 is success and each other number names the check that
  // failed.
  int const status = KelTest::inChild([&] {
    // Counted inside the child, so the sockets inherited from ra and icmp are included in the
    // base.
    int const descriptors = KelTest::openDescriptors();
    if (!KelTest::refuseSyscall(SYS_setsockopt, EPERM)) return 1;
    struct Case {
      std::function<void()> make;
    } const opening[] = {
        {[&] { Orvan::ip6PamFactory("raw", Ip6Pam::modeSocket, ns.c_str())->doCreateSocket(253); }},
        {[&] { Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeSocket, ns.c_str()); }},
        {[&] { Orvan::icmp6PamNdFactory("nd", Ip6Pam::modeSocket, ns.c_str()); }},
        {[&] { Orvan::ip6PamVrrpFactory("vrrp", Ip6Pam::modeSocket, ns.c_str()); }},
    };
    // Each opening gets a block of ten: 10 for a wrong message, 11 for a wrong errno, 12 for a
    // descriptor left open. Status 31, for example, means that the third row, Icmp6PamNd, failed
    // with something other than EPERM.
    int n = 10;
    for (Case const& c : opening) {
      int e = 0;
      if (errnoText(c.make, &e) != "setsockopt(IPV6_RECVPKTINFO) for ipv6 socket") return n;
      if (e != EPERM) return n + 1;
      if (KelTest::openDescriptors() != descriptors) return n + 2;
      n += 10;
    }
    int const fd = icmp->socket();
    // The first refused option ends each call, so the message tells which option that function
    // sets first.
    if (errnoText([&] { icmp->doSetIcmp6Filter(); }) != "setsockopt(IPV6_RECVPKTINFO) for icmpv6 socket") return 60;
    if (errnoText([&] { icmp->doSetOnLinkFilter(); }) != "setsockopt(IPV6_UNICAST_HOPS) for icmpv6 socket") return 61;
    if (errnoText([&] { ra->doSetRaFilter(); }) != "setsockopt(IPV6_UNICAST_HOPS) for icmpv6 socket") return 62;
    // The module must still hold the same number, and fcntl confirms that this number is still an
    // open descriptor.
    if (icmp->socket() != fd || ::fcntl(fd, F_GETFD) < 0) return 63;
    if (KelTest::openDescriptors() != descriptors) return 64;
    // A refused membership is false, not an exception.
    if (ra->doJoinDefaultMcastGroup(va())) return 65;
    return 0;
  });
  // A value from 10 to 43 points at a failed opening, 60 to 65 at a check on the open sockets.
  EXPECT_EQ(status, 0);
}

// --- Memberships -----------------------------------------------------------------------------

TEST_F(Ip6PamNetTest, DefaultGroupMembershipFollowsJoinLeaveAndTheSocket) {
  // The join and leave functions are called on the derived classes, so each row wraps them in a
  // lambda that casts the base reference. The cast is valid because the make function of the same
  // row creates exactly that class.
  struct Case {
    char const* name;
    std::function<Kel::Ptr<Ip6Pam>()> make;
    std::function<bool(Ip6Pam&, S32, bool)> joinLeave;
    std::string group;
    bool alwaysListed;  // every node is in ff02::1
    char const* ownTrace;
  } const cases[] = {
      {"Icmp6PamRa", [] { return socketPam(Orvan::icmp6PamRaFactory, "ra"); },
       [](Ip6Pam& p, S32 i, bool join) {
         auto& ra = static_cast<Icmp6PamRa&>(p);
         return join ? ra.doJoinDefaultMcastGroup(i) : ra.doLeaveDefaultMcastGroup(i);
       },
       "ff02::2", false, nullptr},
      {"Icmp6PamNd", [] { return socketPam(Orvan::icmp6PamNdFactory, "nd"); },
       [](Ip6Pam& p, S32 i, bool join) {
         auto& nd = static_cast<Icmp6PamNd&>(p);
         return join ? nd.doJoinDefaultMcastGroup(i) : nd.doLeaveDefaultMcastGroup(i);
       },
       "ff02::1", true, nullptr},
      {"Ip6PamVrrp", [] { return socketPam(Orvan::ip6PamVrrpFactory, "vrrp"); },
       [](Ip6Pam& p, S32 i, bool join) {
         auto& vrrp = static_cast<Ip6PamVrrp&>(p);
         return join ? vrrp.doJoinDefaultMcastGroup(i) : vrrp.doLeaveDefaultMcastGroup(i);
       },
       "ff02::12", false, "bool Orvan::Ip6PamVrrp::doJoinDefaultMcastGroup(S32)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows leave traces of their own, and the checks below expect a count of exactly one.
    traces_->clear();
    Kel::Ptr<Ip6Pam> const pam = c.make();
    // Runs `ip` afresh at each call, so it shows the kernel's present state and not what the
    // module believes.
    auto inGroup = [&] { return listed(groupsOfVa(net().a()), c.group); };
    EXPECT_EQ(inGroup(), c.alwaysListed);
    EXPECT_TRUE(c.joinLeave(*pam, va(), true));
    EXPECT_TRUE(inGroup());
    // A repeated join succeeds but adds nothing to undo: the single leave below is enough to
    // remove the group.
    EXPECT_TRUE(c.joinLeave(*pam, va(), true));  // already a member
    // ff02::1 stays listed whatever the module does, so leaving and closing can't be observed for
    // it.
    if (!c.alwaysListed) {
      EXPECT_TRUE(c.joinLeave(*pam, va(), false));
      EXPECT_FALSE(inGroup());
      EXPECT_FALSE(c.joinLeave(*pam, va(), false));  // no longer one
      // Joined once more so that closing the socket, and not a leave, is what ends the membership.
      EXPECT_TRUE(c.joinLeave(*pam, va(), true));
      EXPECT_TRUE(inGroup());
      pam->doDelSocket();
      EXPECT_FALSE(inGroup());
    } else {
      pam->doDelSocket();
    }
    // Without a socket, and on interface 0 without a system call.
    EXPECT_FALSE(c.joinLeave(*pam, va(), true));
    // The join without a socket has just been refused, perhaps with this trace. Remembering the
    // count shows whether the call on interface 0 adds another.
    U32 const refusals = traces_->count("Ip6Pam", 3, "can't Join or leave");
    EXPECT_FALSE(c.joinLeave(*pam, 0, true));
    EXPECT_EQ(traces_->count("Ip6Pam", 3, " No IFINDEX for intf"), 1u);
    // An unchanged count means the call returned at the interface check, before the attempt that
    // produces this trace.
    EXPECT_EQ(traces_->count("Ip6Pam", 3, "can't Join or leave"), refusals);
    if (c.ownTrace) {
      std::vector<Kel::Trace::Record> const r = traces_->records("Ip6Pam");
      ASSERT_GE(r.size(), 2u);
      // Finds the first trace of the class's own function; the record after it must be the base's,
      // which shows that the class passes the join on to Ip6Pam.
      auto const own = std::find_if(r.begin(), r.end(), [&](auto const& x) { return x.text == c.ownTrace; });
      ASSERT_NE(own, r.end());
      // Checked before the next record is read, as the match could be the last one.
      ASSERT_NE(own + 1, r.end());
      EXPECT_EQ((own + 1)->text, "bool Orvan::Ip6Pam::doJoinMcastGroup(S32, const Orvan::Ip6Addr&)");
    }
  }
}

// --- Receive ---------------------------------------------------------------------------------

// One burst from the peer, every module open at once: each class delivers what it is for.
TEST_F(Ip6PamNetTest, EachClassReceivesWhatItIsFor) {
  ASSERT_TRUE(net().ipv6GroupsRouted());
  std::string const ns = net().a();
  // All modules are opened and joined before the peer sends, since a raw socket gets only what
  // arrives while it is open.
  Kel::Ptr<Icmp6PamRa> const ra = Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeSocket, ns.c_str());
  Kel::Ptr<Icmp6PamNd> const nd = Orvan::icmp6PamNdFactory("nd", Ip6Pam::modeSocket, ns.c_str());
  // This module joins no group. The memberships of the others let the packets in on va, and it is
  // expected to see those as well.
  Kel::Ptr<Icmp6Pam> const any = Orvan::icmp6PamFactory("icmp", Ip6Pam::modeSocket, ns.c_str());
  any->doCreateIcmp6Socket();
  Kel::Ptr<Ip6PamVrrp> const vrrp = Orvan::ip6PamVrrpFactory("vrrp", Ip6Pam::modeSocket, ns.c_str());
  ASSERT_TRUE(ra->doJoinDefaultMcastGroup(va()));
  ASSERT_TRUE(nd->doJoinDefaultMcastGroup(va()));
  ASSERT_TRUE(vrrp->doJoinDefaultMcastGroup(va()));

  std::string const peer = net().linkLocal(net().b(), "vb");
  std::string const mac = net().mac(net().b(), "vb");
  ASSERT_FALSE(peer.empty());
  // Six pairs of digits and five colons make 17 characters; the script below puts this text into
  // its frames.
  ASSERT_EQ(mac.size(), 17u);
  // The bad solicitation takes the valid checksum, read back from a built packet, and flips bits
  // with 0x5555, so it can't be right by chance. Each frame goes to 33:33 followed by the low 32
  // bits of the group. The solicitation with hop limit 7 is sent last to mark the end of the
  // burst.
  std::string const sent = scapyIn(net().b(), "SRC = '" + peer + "'\nMAC = '" + mac + R"PY('
def out(group, low, hlim):
    return Ether(src=MAC, dst='33:33:00:00:00:' + low) / IPv6(src=SRC, dst=group, hlim=hlim)
rs = out('ff02::2', '02', 255) / ICMPv6ND_RS()
good = IPv6(bytes(rs[IPv6]))[ICMPv6ND_RS].cksum
bad = out('ff02::2', '02', 255) / ICMPv6ND_RS(cksum=good ^ 0x5555)
ns = out('ff02::1', '01', 255) / ICMPv6ND_NS(tgt='fd00::1') / ICMPv6NDOptSrcLLAddr(lladdr=MAC)
echo = out('ff02::1', '01', 64) / ICMPv6EchoRequest(id=0x77, seq=1)
adv = out('ff02::12', '12', 255) / VRRPv3(vrid=7, priority=100, addrlist=['fe80::7'])
rs7 = out('ff02::2', '02', 7) / ICMPv6ND_RS()
sendp([rs, bad, ns, echo, adv, rs7], iface='vb', verbose=False)
print('sent')
)PY");
  ASSERT_EQ(sent, "sent\n");
  // The loop's readiness reaches the users.
  EXPECT_TRUE(KelTest::runUntil([&] { return ra->readableCount() > 1 && vrrp->readableCount() > 1; }));

  // Nothing of the burst follows this packet, so a module that has read it has read the rest.
  // Neighbor and VRRP modules expect a single packet and stop at the first one.
  auto isRs7 = [](Ip6PktInfo const& i) { return icmpType(i) == 133 && i.hopLimit() == 7; };
  struct Expect {
    U8 type;
    U32 hopLimit;
    char const* dst;
  };
  struct Case {
    char const* name;
    Ip6Pam* pam;
    std::function<bool(Ip6PktInfo const&)> last;
    std::vector<Expect> expect;
    bool exactly;  // else the expected ones in order among others
    std::string firstBytes;  // of the first expected packet, in hex
  } const cases[] = {
      {"Icmp6PamRa", ra.ptr(), isRs7, {{133, 255, "ff02::2"}, {133, 7, "ff02::2"}}, true, "8500"},
      // The solicitation's target as the peer wrote it.
      {"Icmp6PamNd", nd.ptr(), [](Ip6PktInfo const&) { return true; }, {{135, 255, "ff02::1"}}, true,
       "8700" + std::string(12, 'x') + "fd000000000000000000000000000001"},
      {"Icmp6Pam", any.ptr(), isRs7,
       {{133, 255, "ff02::2"}, {135, 255, "ff02::1"}, {128, 64, "ff02::1"}, {133, 7, "ff02::2"}}, false, "8500"},
      // Version 3, advertisement, router 7, priority 100.
      {"Ip6PamVrrp", vrrp.ptr(), [](Ip6PktInfo const&) { return true; }, {{0x31, 255, "ff02::12"}}, true, "310764"},
  };
  // Hex compared up to the length of the expected text; 'x' matches any digit.
  auto startsAs = [](std::string const& hex, std::string const& pattern) {
    // A packet too short for the pattern does not match. For the neighbor solicitation the pattern
    // has 48 digits: 4 for type and code, 12 ignored for checksum and reserved field, and 32 for
    // the target, so 24 bytes are needed.
    if (hex.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
      if (pattern[i] != 'x' && pattern[i] != hex[i]) return false;
    return true;
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ip6PktInfo::Ptr> const got = drainUntil(*c.pam, c.last);
    // Index of the next expected packet. It moves on only when a type matches, so order counts and
    // others are passed over: types 133, 143, 135, 128, 133 would take it from 0 to 4, with 143
    // skipped.
    size_t matched = 0;
    for (Ip6PktInfo::Ptr const& info : got) {
      EXPECT_EQ(info->ifIndex(), net().vaIndex());
      EXPECT_EQ(info->srcIp6Addr(), addr(peer));
      if (matched < c.expect.size() && icmpType(*info) == c.expect[matched].type) {
        EXPECT_EQ(info->hopLimit(), c.expect[matched].hopLimit);
        EXPECT_EQ(info->dstIp6Addr(), addr(c.expect[matched].dst));
        ++matched;
      }
    }
    // Says that each expected packet came, in order; where the row is exact, the size check below
    // also rules out extras.
    EXPECT_EQ(matched, c.expect.size());
    if (c.exactly) {
      EXPECT_EQ(got.size(), c.expect.size());
    }
    auto const first = std::find_if(got.begin(), got.end(),
                                    [&](auto const& i) { return icmpType(*i) == c.expect.front().type; });
    // Must be fatal, because the iterator is dereferenced next.
    ASSERT_NE(first, got.end());
    EXPECT_TRUE(startsAs(hexOf(*(*first)->pkt()), c.firstBytes)) << hexOf(*(*first)->pkt());
    // The checksum the kernel refused never arrives: two solicitations of the three.
    if (c.pam != nd.ptr() && c.pam != vrrp.ptr()) {
      EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto const& i) { return icmpType(*i) == 133; }), 2);
    }
    // Each packet handed out was counted once, and the null that ends a drain was not.
    EXPECT_EQ(c.pam->rxPkts(), got.size());
    EXPECT_EQ(c.pam->numCmsgDataErrors(), 0u);
    // The drain ends with null, counted as the failed receive it is.
    U32 const failures = c.pam->numRecvMsgErrors();
    EXPECT_EQ(c.pam->doRecvPktInfo(999), nullptr);
    EXPECT_EQ(c.pam->numRecvMsgErrors(), failures + 1);
  }
}

// The receive area is maxRxPktData bytes, whatever the packet manager's buffer size: a
// datagram of that size arrives whole, a longer one and an empty one are discarded without
// a count.
TEST_F(Ip6PamNetTest, DatagramSizesAgainstMaxRxPktData) {
  ASSERT_TRUE(net().ipv6GroupsRouted());
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("raw", Ip6Pam::modeSocket, net().a().c_str());
  // Protocol 253 is set aside for experiments, so the socket should see the three datagrams of
  // this test and no other traffic.
  pam->doCreateSocket(253);
  pam->maxRxPktDataIs(1000);
  // The packet manager is global, so its buffer size is saved here and put back after the drain.
  // At 512 it is smaller than the 1000 byte datagram, which therefore fits only if the module
  // sizes the receive area itself.
  U32 const managerSize = Orvan::globalPktManager()->sharedBufferSize();
  Orvan::globalPktManager()->sharedBufferSizeIs(512);

  // The fitting datagram goes last: once it is delivered, the empty one and the one a byte too
  // long have been dealt with. The content repeats every 251 bytes, out of step with buffer sizes
  // such as 256 or 512, so misplaced pieces show: byte 512 must be 10.
  std::string const sent = scapyIn(net().b(), "SRC = '" + net().linkLocal(net().b(), "vb") + R"PY('
def out(n):
    ip = Ether(dst='33:33:00:00:00:01') / IPv6(src=SRC, dst='ff02::1', nh=253)
    return ip / Raw(bytes((i % 251 for i in range(n)))) if n else ip
sendp([out(0), out(1001), out(1000)], iface='vb', verbose=False)
print('sent')
)PY");
  ASSERT_EQ(sent, "sent\n");
  std::vector<Ip6PktInfo::Ptr> const got = drainUntil(*pam, [](Ip6PktInfo const&) { return true; });
  // Restored before the checks on the result, as a fatal one would return from the test.
  Orvan::globalPktManager()->sharedBufferSizeIs(managerSize);
  ASSERT_EQ(got.size(), 1u);
  Pkt& p = *got[0]->pkt();
  ASSERT_EQ(p.bytes(), 1000u);
  std::string expected(1000, '\0');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = char(i % 251);
  EXPECT_EQ(DgramTest::bytesOf(p), expected);
  // The script sets no hop limit, and 64 is scapy's default.
  EXPECT_EQ(got[0]->hopLimit(), 64u);
  EXPECT_EQ(pam->rxPkts(), 1u);
  EXPECT_EQ(pam->numCmsgDataErrors(), 0u);
  // The two discards take different paths: 1001 bytes are reported as truncated, 0 bytes as empty.
  EXPECT_EQ(traces_->count("Ip6Pam", 2, "Discarding truncated packet"), 1u);
  EXPECT_EQ(traces_->count("Ip6Pam", 3, " discarding an empty or invalid packet len: 0 "), 1u);
  // Only failed receive calls were counted, none of the discards.
  EXPECT_EQ(pam->numRecvMsgErrors(), traces_->count("Ip6Pam", 2, "Recv Msg Failed. Error: "));
}

// --- Send ------------------------------------------------------------------------------------

TEST_F(Ip6PamNetTest, SentPacketsAsThePeerDecodesThem) {
  ASSERT_TRUE(net().ipv6GroupsRouted());
  std::string const ns = net().a();
  // Used as the source of two packets and again in the text expected from tshark.
  std::string const own = net().linkLocal(ns, "va");
  ASSERT_FALSE(own.empty());
  Kel::Ptr<Icmp6PamRa> const ra = Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeSocket, ns.c_str());
  Kel::Ptr<Icmp6PamNd> const nd = Orvan::icmp6PamNdFactory("nd", Ip6Pam::modeSocket, ns.c_str());
  Kel::Ptr<Ip6PamVrrp> const vrrp = Orvan::ip6PamVrrpFactory("vrrp", Ip6Pam::modeSocket, ns.c_str());

  // The VRRP advertisement with the checksum scapy computes for its addresses.
  std::string const built = HdrTest::python("import logging\n"
                                            "logging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                                            "from scapy.layers.inet6 import IPv6\n"
                                            "from scapy.layers.vrrp import VRRPv3\n"
                                            "adv = VRRPv3(vrid=9, priority=200, addrlist=['fe80::9'])\n"
                                            "p = IPv6(bytes(IPv6(src='" +
                                            own + "', dst='ff02::12') / adv))\n" +
                                            "print(bytes(p)[40:].hex(), '0x%04x' % p[VRRPv3].chksum)\n");
  // The script prints two words: the advertisement in hex, cut after the fixed 40 byte IPv6
  // header, and its checksum as 0x and four digits, the form in which tshark shows it. Building
  // and parsing the packet once makes scapy fill the checksum in.
  std::istringstream words(built);
  std::string advHex, advChecksum;
  words >> advHex >> advChecksum;
  // The second word is missing if the script failed; its output is then shown instead.
  ASSERT_FALSE(advChecksum.empty()) << built;

  DgramTest::Tshark tshark(net().b(), "vb", "icmp6 or ip6 proto 112", 3);
  // The capture must be running before the first send, or it would miss packets and the line count
  // below would fall short.
  ASSERT_TRUE(tshark.ready());

  // A router advertisement with its checksum left to the kernel; the info's hop limit 7 is
  // not the one that leaves.
  Ip6PktInfo::Ptr const advert =
      infoOf(std::string("\x86\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16), own, "ff02::1",
             net().vaIndex());
  advert->hopLimitIs(7);
  EXPECT_EQ(ra->doSendPktInfo(advert), 0);
  // An echo request in two segments, from the second address of va.
  Ip6PktInfo::Ptr const echo = infoOf("two-segment", "fd00:1::9", "ff02::1", net().vaIndex());
  // The ICMPv6 header goes into a private head in front of the shared data, which makes two
  // separate pieces of memory for one message.
  echo->pkt()->newPrivateHeadData(8);
  // Type 128, code 0, checksum 0, identifier 1, sequence 1. The kernel fills in the checksum at
  // offset 2, which has to cover both segments.
  std::memcpy(echo->pkt()->ioVec()[0].iov_base, "\x80\x00\x00\x00\x00\x01\x00\x01", 8);
  ASSERT_EQ(echo->pkt()->numIovecs(), 2u);
  // The filter of the neighbor module applies to received types, so it can send an echo request
  // all the same.
  EXPECT_EQ(nd->doSendPktInfo(echo), 0);
  // The kernel adds no checksum on this socket, so the one in the payload has to be right already
  // and must leave unchanged.
  EXPECT_EQ(vrrp->doSendPktInfo(infoOf(HdrTest::unhex(advHex), own, "ff02::12", net().vaIndex())), 0);
  EXPECT_EQ(ra->txPkts() + nd->txPkts() + vrrp->txPkts(), 3u);

  std::vector<std::string> const lines =
      NetnsTest::lines(tshark.decoded({"ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.checksum.status",
                                       "data.data", "vrrp.checksum", "vrrp.checksum.status"}));
  // One line per packet, in the order sent. Must be fatal, as the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  // The fields are separated by tabs and stay empty where a packet lacks them. Type 134 left with
  // hop limit 255 despite the 7 in the info, and status 1 means tshark found the checksum good.
  EXPECT_EQ(lines[0], own + "\tff02::1\t255\t134\t1\t\t\t");
  // The source is the address from the info, not the link-local one, and the data is the second
  // segment, whole and behind the header.
  EXPECT_EQ(lines[1], "fd00:1::9\tff02::1\t255\t128\t1\t" + HdrTest::hex(std::string("two-segment")) + "\t\t");
  // The three ICMPv6 and data fields are empty; then comes the checksum exactly as scapy computed
  // it, which tshark also finds good.
  EXPECT_EQ(lines[2], own + "\tff02::12\t255\t\t\t\t" + advChecksum + "\t1");
}

}  // namespace
}  // namespace Ip6Test
