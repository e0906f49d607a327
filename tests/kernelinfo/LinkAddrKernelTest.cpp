// The link and address mirror against the kernel, in namespaces of the test: real peers (veth
// pairs, a bridge, a vxlan, a tap) changed by the ip tool, the Root compared with what ip and a
// python3 RTM_GETLINK read; the IPv6 flags through duplicate address detection; the sweep after
// missed events; a reader that resynchronises inside an event; hostile datagrams from another
// process.
#include "LinkAddrTestSupport.h"

#include <Orvan/NetnsUtils.h>

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using MirrorTest::Interface;
using MirrorTest::Reader;
using MirrorTest::Root;

// One line per interface, by index: "<index> <name> mtu= mac= flags=0x<ifi_flags> <addresses>",
// the addresses of the families asked for ("4", "6", "46") sorted. ip's JSON gives all but the
// flags, which an RTM_GETLINK of each index reads.
constexpr char viewScript[] = R"(import json, socket, struct, subprocess, sys
fams = sys.argv[1]
links = json.loads(subprocess.run(['ip', '-j', 'addr', 'show'], capture_output=True, text=True, check=True).stdout)
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
flags = {}
for l in links:
    i = l['ifindex']
    s.send(struct.pack('=LHHLL', 32, 18, 1, i, 0) + struct.pack('=BxHiII', 0, 0, i, 0, 0))
    d = s.recv(65536)
    if struct.unpack_from('=LH', d)[1] == 16:
        flags[i] = struct.unpack_from('=BxHiII', d, 16)[3]
for l in sorted(links, key=lambda l: l['ifindex']):
    addrs = sorted('%s/%d' % (a['local'], a['prefixlen']) for a in l.get('addr_info', [])
                   if (a['family'] == 'inet' and '4' in fams) or (a['family'] == 'inet6' and '6' in fams))
    print(' '.join(['%d' % l['ifindex'], l['ifname'], 'mtu=%d' % l['mtu'], 'mac=' + l.get('address', '00:00:00:00:00:00'),
                    'flags=0x%x' % flags.get(l['ifindex'], 0)] + addrs))
)";

// Hostile datagrams to the netlink port given, one message each.
constexpr char hostileScript[] = R"(import socket, struct, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.bind((0, 0))
def msg(t, p): return struct.pack('=LHHLL', 16 + len(p), t, 0, 0, 0) + p
def attr(t, p): return struct.pack('=HH', 4 + len(p), t) + p + b'\0' * (-len(p) % 4)
def ifi(i): return struct.pack('=BxHiII', 0, 1, i, 0, 0)
for m in [msg(16, ifi(999) + attr(3, b'abcd\0') + attr(4, struct.pack('=I', 1500))),
          msg(16, b'\0' * 4), msg(16, ifi(901) + attr(3, b'evil')), msg(16, ifi(902) + attr(3, b'\0')),
          msg(16, ifi(903) + attr(1, b'\1\2\3\4')), msg(16, ifi(904) + attr(4, b'\1\2')), msg(20, b'\0' * 4),
          msg(3, b'\0' * 4)]:
    s.sendto(m, (port, 0))
)";

std::string scriptFile(char const* name, char const* body) {
  std::string const path = "/tmp/orvan-" + std::string(name) + "-" + std::to_string(::getpid()) + ".py";
  std::ofstream(path) << body;
  return path;
}
std::string python(std::string const& ns, char const* name, char const* body, std::string const& args) {
  std::string const path = scriptFile(name, body);
  std::string const out = NetnsTest::run("ip netns exec " + ns + " /usr/bin/python3 " + path + " " + args).out;
  ::unlink(path.c_str());
  return out;
}

// The Root in the script's form; interfaces from `above` on left out.
std::string rootView(Root const& r, std::string const& fams, U32 above = ~0u) {
  std::map<U32, std::string> lines;
  for (auto it = r.interfaceIter(); it.valid(); ++it) {
    Interface const& i = *it.value();
    if (i.ifIndex() >= above) continue;
    std::set<std::string> addrs;
    if (fams.find('4') != std::string::npos)
      for (auto a = i.addrIter(); a.valid(); ++a) addrs.insert(a.key().stringValue());
    if (fams.find('6') != std::string::npos)
      for (auto a = i.addr6Iter(); a.valid(); ++a) addrs.insert(a.key().stringValue());
    std::ostringstream o;
    o << i.ifIndex() << ' ' << i.ifName() << " mtu=" << i.mtu() << " mac=" << i.macAddr() << " flags=0x" << std::hex
      << i.flags();
    for (auto const& a : addrs) o << ' ' << a;
    lines[i.ifIndex()] = o.str();
  }
  std::string out;
  for (auto const& [index, line] : lines) out += line + "\n";
  return out;
}

// Veth pairs, a bridge, a vxlan and a tap, none with an address of its own making.
std::vector<std::string> const peers = {
    "link add v0 type veth peer name v1", "link set v0 addrgenmode none",  "link set v1 addrgenmode none",
    "link set v0 up",                     "link set v1 up",                "link add br0 type bridge",
    "link set br0 addrgenmode none",      "link add vx0 type vxlan id 5000 dstport 4789",
    "link set vx0 addrgenmode none",      "tuntap add tp0 mode tap",       "link set tp0 addrgenmode none",
};

class LinkAddrKernelTest : public MirrorTest::MirrorFixture {
 protected:
  void TearDown() override {
    reader_ = nullptr;
    MirrorFixture::TearDown();
  }
  std::string kernelView(std::string const& fams = "46") const {
    return python(ns_.name(), "mirror-view", viewScript, fams);
  }
  // Until the Root shows what the kernel shows, the kernel's view read again until it holds
  // still (carrier changes reach it late).
  bool converged(std::string const& fams = "46", U32 above = ~0u) {
    for (int round = 0; round < 10; ++round) {
      last_ = kernelView(fams);
      if (KelTest::runUntil([&] { return rootView(*root_, fams, above) == last_; }, 0.5) && kernelView(fams) == last_)
        return true;
    }
    return false;
  }
  void ip(std::string const& command) { ASSERT_TRUE(NetnsTest::ip("-n " + ns_.name() + " " + command)) << command; }
  // The mirror of IPv4 and IPv6 addresses.
  void makeAddrMirror(std::string const& ns) {
    make(ns);
    mgr_->ipInfoIs(true);
    mgr_->ip6InfoIs(true);
  }

  Kel::Ptr<Reader> reader_;
  std::string last_;
};

// Each change of the ip tool reaches the Root: links added, changed, renamed and deleted, and
// IPv4 and IPv6 addresses added and deleted; by-name entries for exactly the interfaces there.
TEST_F(LinkAddrKernelTest, RootFollowsThePeers) {
  makeAddrMirror(filledNs(peers));
  ASSERT_TRUE(converged()) << rootView(*root_, "46") << "---\n" << last_;
  char const* const steps[] = {
      "link add v2 type veth peer name v3",
      "link set v0 mtu 1400",
      "link set v0 address 02:00:00:00:00:aa",
      "link set br0 up",
      "link set vx0 up",
      "link set tp0 up",
      "link set v1 down",
      "link set v3 name v9",
      "addr add 10.0.0.1 peer 10.0.0.2/32 dev v0",
      "addr add 10.1.0.1/24 dev br0",
      "addr add 10.1.0.2/24 dev br0",
      "addr add 2001:db8::1/64 dev v0",
      "addr add 2001:db8::2/64 dev vx0 nodad",
      "addr del 10.1.0.1/24 dev br0",
      "addr del 2001:db8::1/64 dev v0",
      "link set v9 mtu 9000",
      "link set vx0 down",
      "link del v2",
  };
  for (char const* step : steps) {
    SCOPED_TRACE(step);
    ip(step);
    ASSERT_TRUE(converged()) << rootView(*root_, "46") << "---\n" << last_;
  }
  std::set<std::string> names, byName;
  for (auto it = root_->interfaceIter(); it.valid(); ++it) names.insert(it.value()->ifName());
  for (auto it = root_->interfaceByNameIter(); it.valid(); ++it) {
    byName.insert(it.key());
    EXPECT_EQ(it.value()->ifName(), it.key());
    EXPECT_EQ(root_->interface(it.value()->ifIndex()), it.value());
  }
  EXPECT_EQ(byName, names);
  EXPECT_EQ(names, (std::set<std::string>{"lo", "v0", "v1", "br0", "vx0", "tp0"}));
  EXPECT_EQ(traced(0), 0u);
  EXPECT_EQ(traced(1, "Unexpectedly"), 0u);
}

// The flags of an IPv6 address as the kernel moves them: tentative and permanent (0xc0) during
// duplicate address detection, permanent (0x80) after it, permanent and nodad (0x82) without.
TEST_F(LinkAddrKernelTest, Addr6FlagsFollowDuplicateAddressDetection) {
  std::string const& ns = filledNs();
  // Detection at once and one 100 ms probe, in the test's namespace only.
  ASSERT_TRUE(NetnsTest::run("ip netns exec " + ns +
                             " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/v0/router_solicitation_delay &&"
                             " echo 100 > /proc/sys/net/ipv6/neigh/v0/retrans_time_ms'")
                  .status == 0);
  make(ns);
  mgr_->ip6InfoIs(true);
  Kel::Ptr<Interface> const v0 = root_->interfaceByName("v0");
  ASSERT_NE(v0, nullptr);
  Orvan::Ip6AddrWithMask const dad("2001:db8::1/64"), nodad("2001:db8::2/64");
  std::vector<U32> seen;
  reader_ = new Reader(root_);
  reader_->onIntf = [&](char const* what) {
    if (std::string(what) == "addr6flags" && v0->addr6(dad)) seen.push_back(v0->addr6flags(dad));
  };
  ip("addr add 2001:db8::1/64 dev v0");
  ASSERT_TRUE(KelTest::runUntil([&] { return v0->addr6flags(dad) == 0x80; })) << v0->addr6flags(dad);
  EXPECT_EQ(seen, (std::vector<U32>{0xc0, 0x80}));
  ip("addr add 2001:db8::2/64 dev v0 nodad");
  ASSERT_TRUE(KelTest::runUntil([&] { return v0->addr6(nodad); }));
  EXPECT_EQ(v0->addr6flags(nodad), 0x82u);
  ip("addr del 2001:db8::2/64 dev v0");
  ASSERT_TRUE(KelTest::runUntil([&] { return !v0->addr6(nodad); }));
  EXPECT_EQ(v0->addr6flagss(), 1u);
}

// Events missed (read and dropped), then a resync: its sweep leaves the Root as the kernel
// shows it, with the by-name entries of gone interfaces removed and the IPv6 flags beside
// their addresses only.
TEST_F(LinkAddrKernelTest, SweepAfterMissedEvents) {
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (char const* c : {"link add v2 type veth peer name v3", "addr add 10.0.0.1/24 dev v0", "addr add 10.0.1.1/24 dev v0",
                        "addr add 10.2.0.1/24 dev v2", "addr add 2001:db8::1/64 dev v0 nodad",
                        "addr add 2001:db8::2/64 dev v0 nodad"})
    commands.push_back(c);
  makeAddrMirror(filledNs(commands));
  ASSERT_TRUE(converged()) << rootView(*root_, "46") << "---\n" << last_;
  mgr_->skipNetlinkMessageProcessingIs(true);
  for (char const* c : {"link del v2", "addr del 10.0.1.1/24 dev v0", "addr del 2001:db8::2/64 dev v0",
                        "link set v1 down", "link set v1 name v7", "addr del 10.0.0.1/24 dev v0",
                        "addr add 10.0.0.1/16 dev v0"})
    ip(c);
  ASSERT_TRUE(KelTest::runUntil([&] { return traced(3, "Skipping processing of netlink message") >= 7; }));
  KelTest::settle();
  mgr_->skipNetlinkMessageProcessingIs(false);
  traces_->clear();
  mgr_->doTriggerResync();
  KelTest::ManualTime::advance(3.0);
  ASSERT_TRUE(mgr_->resyncInProgress());
  ASSERT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }));
  EXPECT_EQ(traced(1, "removing interface for "), 2u);
  EXPECT_EQ(traced(1, "removing interfaceByName entry for v2"), 1u);
  EXPECT_EQ(traced(1, "removing interfaceByName entry for v3"), 1u);
  EXPECT_EQ(traced(5, "removing address 10.0.1.1/24 from "), 1u);
  EXPECT_EQ(traced(5, "removing address 10.0.0.1/24 from "), 1u);
  EXPECT_EQ(traced(7, "removing address 2001:db8::2/64from"), 1u);
  std::set<std::string> byName;
  for (auto it = root_->interfaceByNameIter(); it.valid(); ++it) byName.insert(it.key());
  EXPECT_EQ(byName, (std::set<std::string>{"lo", "v0", "v7"}));
  Kel::Ptr<Interface> const v0 = root_->interfaceByName("v0");
  ASSERT_NE(v0, nullptr);
  EXPECT_EQ(v0->addr6flagss(), v0->addr6s());
  EXPECT_EQ(v0->addr6flags(Orvan::Ip6AddrWithMask("2001:db8::1/64")), 0x82u);
  // Carrier changes of the peers may still follow, as events.
  ASSERT_TRUE(converged()) << rootView(*root_, "46") << "---\n" << last_;
}

// A reader's reactor that turns the address mirror on while an event is handled: the nested
// synchronous resync ends the outer receive call and the Root still shows the kernel. A
// reactor whose handling takes time (manual time moved in onMtu) leaves the rest of the queue
// to the next activation.
TEST_F(LinkAddrKernelTest, ReaderInsideAnEvent) {
  make(filledNs());
  reader_ = new Reader(root_);
  reader_->onRoot = [&](U32) {
    if (!mgr_->ipInfo()) mgr_->ipInfoIs(true);
  };
  ASSERT_TRUE(NetnsTest::batch(ns_.name(), {"link add v2 type veth peer name v3", "addr add 10.9.0.1/24 dev v2"}));
  ASSERT_TRUE(KelTest::runUntil([&] { return mgr_->ipInfo() && !mgr_->resyncInProgress(); }));
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  EXPECT_EQ(traced(3, "a resync started while a message was handled"), 1u);
  ASSERT_TRUE(converged("4")) << rootView(*root_, "4") << "---\n" << last_;
  EXPECT_EQ(root_->interfaceByName("v2")->addrs(), 1u);

  reader_->onRoot = nullptr;
  reader_->onIntf = [&](char const* what) {
    if (std::string(what) == "mtu") KelTest::ManualTime::set(Kel::now() + 0.6);
  };
  U32 const yields = mgr_->serviceNetlinkFdYieldCount();
  for (char const* c : {"link set v0 mtu 1400", "link set v1 mtu 1400", "link set v2 mtu 1400"}) ip(c);
  KelTest::turn();
  EXPECT_EQ(mgr_->serviceNetlinkFdYieldCount(), yields + 1);
  EXPECT_EQ(root_->interfaceByName("v2")->mtu(), 1500u);  // left for the next activation
  ASSERT_TRUE(converged("4")) << rootView(*root_, "4") << "---\n" << last_;
}

// Datagrams another root process unicasts to the subscription socket: a whole new interface
// 999 "abcd", messages cut short, an empty name, a 4-byte hardware address, a 2-byte MTU, a
// short address message, an end of dump. None is the kernel's: each is dropped and counted,
// nothing is applied, and the interfaces stay as the kernel has them.
TEST_F(LinkAddrKernelTest, HostileDatagramsFromAnotherProcess) {
  makeAddrMirror(filledNs(peers));
  ASSERT_TRUE(converged()) << rootView(*root_, "46") << "---\n" << last_;
  sockaddr_nl local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(readFd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  traces_->clear();
  U64 const foreign = Orvan::netlinkForeignCount();
  U32 const done = mgr_->doneCount();
  python(ns_.name(), "mirror-hostile", hostileScript, std::to_string(local.nl_pid));
  ASSERT_TRUE(KelTest::runUntil([&] { return Orvan::netlinkForeignCount() == foreign + 8; }));
  EXPECT_EQ(traced(0, "Dropped a netlink datagram not sent by the kernel"), 8u);
  EXPECT_EQ(root_->interface(999), nullptr);
  EXPECT_EQ(root_->interfaceByName("abcd"), nullptr);
  EXPECT_EQ(root_->interface(901), nullptr);
  EXPECT_EQ(mgr_->doneCount(), done);
  EXPECT_EQ(rootView(*root_, "46"), kernelView());
}

}  // namespace
