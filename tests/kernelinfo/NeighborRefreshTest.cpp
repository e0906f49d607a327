// Refresh requests: the 36- and 48-byte requests as they leave on the Manager's socket, their
// sequence numbers after the dumps', an unknown device, a Manager without a socket; and for
// real, a STALE neighbour of a veth pair made DELAY at once and probed by the kernel, as
// tcpdump on the peer sees, and an absent one's error reply read by the receive loop.
#include "NeighborTestSupport.h"

#include "tests/dgram/DgramTestSupport.h"

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using NeighborTest::bytesOf;
using NeighborTest::ip;
using NeighborTest::ip6;
using NeighborTest::Manager;
using NeighborTest::wire;

// The request the kernel should get.
std::string request(U32 seq, U8 family, S32 ifIndex, std::string const& addr) {
  ndmsg nd{};
  nd.ndm_family = family;
  nd.ndm_ifindex = ifIndex;
  nd.ndm_state = NUD_REACHABLE;
  nd.ndm_flags = NTF_USE;
  nd.ndm_type = 2;
  return NlTest::message(RTM_NEWNEIGH, seq, bytesOf(&nd, sizeof nd) + NeighborTest::attr(NDA_DST, addr),
                         NLM_F_REQUEST);
}

class NeighborRefreshTest : public NeighborTest::NeighborFixture {};

TEST_F(NeighborRefreshTest, RequestsOnTheWire) {
  make(filledNs({}), true);
  EXPECT_EQ(mgr_->seq(), 2u);  // the link and neighbour dumps'
  intf(*root_, 7, "eth7");
  MirrorTest::Injector pair(*mgr_);
  mgr_->doRefreshIpNeighborEntry("eth7", ip("10.0.0.5"));
  std::string const v4 = pair.take();
  EXPECT_EQ(v4.size(), 36u);
  EXPECT_EQ(v4, request(2, AF_INET, 7, wire(ip("10.0.0.5"))));
  mgr_->doRefreshIp6NeighborEntry("eth7", ip6("2001:db8::1"));
  std::string const v6 = pair.take();
  ASSERT_EQ(v6.size(), 48u);
  EXPECT_EQ(v6, request(3, AF_INET6, 7, wire(ip6("2001:db8::1"))));
  EXPECT_EQ(v6.substr(32), std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  EXPECT_EQ(traced(8, "rta buffer size=20 sizeof( reqs )=48"), 1u);
  EXPECT_EQ(traced(7, "nlmsg_len=36"), 1u);

  // An unknown device: nothing sent, no number used.
  mgr_->doRefreshIpNeighborEntry("eth9", ip("10.0.0.5"));
  mgr_->doRefreshIp6NeighborEntry("eth9", ip6("2001:db8::1"));
  EXPECT_EQ(pair.take(), "");
  EXPECT_EQ(mgr_->seq(), 4u);
  EXPECT_EQ(traced(1, "no ifIndex for eth9"), 1u);
  EXPECT_EQ(flikker_->count(1, "intf not found for device eth9"), 1u);
}

// Without a socket, one never opened or one closed for a resync, the send fails as EBADF; the
// number is used all the same.
TEST_F(NeighborRefreshTest, WithoutASocket) {
  for (bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "closed" : "never opened");
    if (opened) {
      make(filledNs({}), true);
      mgr_->doTriggerResync();
    } else {
      make(NeighborTest::missingNs, true);
      ASSERT_EQ(mgr_->netlinkFd(), nullptr);
    }
    intf(*root_, 7, "eth7");
    U32 const seq = mgr_->seq();
    try {
      mgr_->doRefreshIp6NeighborEntry("eth7", ip6("2001:db8::1"));
      ADD_FAILURE() << "no exception";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.errnoValue(), EBADF);
    }
    EXPECT_EQ(mgr_->seq(), seq + 1);
    mgr_ = nullptr;
  }
}

// For real: the kernel takes the request as a use of the neighbour, which goes from STALE to
// DELAY at once and, a second later (the namespace's delay_first_probe_time), is probed.
TEST_F(NeighborRefreshTest, KernelProbesARefreshedNeighbour) {
  DgramTest::TwoNamespaces nets;
  ASSERT_TRUE(nets.ok());
  std::string const a = "-n " + nets.a() + " ";
  ASSERT_TRUE(NetnsTest::run("ip netns exec " + nets.a() + " sysctl -qw net.ipv4.neigh.va.delay_first_probe_time=1 "
                             "net.ipv6.neigh.va.delay_first_probe_time=1").status == 0);
  std::string const link = NetnsTest::ipOut("-n " + nets.b() + " -o link show vb");
  size_t const at = link.find("link/ether ");
  ASSERT_NE(at, std::string::npos);
  std::string const peerMac = link.substr(at + 11, 17);
  ASSERT_TRUE(NetnsTest::ip(a + "neigh replace 10.0.0.2 lladdr " + peerMac + " dev va nud stale"));
  ASSERT_TRUE(NetnsTest::ip(a + "neigh replace fd00::2 lladdr " + peerMac + " dev va nud stale"));
  make(nets.a(), true);
  auto state = [&](char const* addr) {
    std::string const j = NetnsTest::ipOut(a + "-j neigh show " + addr + " dev va");
    size_t const s = j.find("\"state\":[\"");
    return s == std::string::npos ? std::string() : j.substr(s + 10, j.find('"', s + 10) - s - 10);
  };
  struct Case {
    char const* addr;
    char const* filter;
    char const* seen;
    std::function<void()> refresh;
  } const cases[] = {
      {"10.0.0.2", "arp", "Request who-has 10.0.0.2 tell 10.0.0.1",
       [&] { mgr_->doRefreshIpNeighborEntry("va", ip("10.0.0.2")); }},
      {"fd00::2", "icmp6 and ip6[40] == 135", "who has fd00::2",
       [&] { mgr_->doRefreshIp6NeighborEntry("va", ip6("fd00::2")); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(state(c.addr), "STALE");
    DgramTest::Tcpdump dump(nets.b(), "vb", c.filter, 1);
    ASSERT_TRUE(dump.ready());
    c.refresh();
    EXPECT_EQ(state(c.addr), "DELAY");
    std::string const seen = dump.output();
    EXPECT_NE(seen.find(c.seen), std::string::npos) << seen;
  }

  // No such neighbour: the kernel's refusal comes back to the receive loop.
  U32 const errors = traced(1, "NLMSG_ERROR");
  mgr_->doRefreshIpNeighborEntry("va", ip("10.0.0.77"));
  EXPECT_TRUE(KelTest::runUntil([&] { return traced(1, "NLMSG_ERROR") > errors; }));
  EXPECT_EQ(traced(8, "error=-2"), 1u);
}

}  // namespace
