// The solicited-node group and the Ethernet multicast address of an IPv6 address, checked
// once against the kernel: after an address is added to a veth, `ip maddr show` lists the
// group the kernel joined and the MAC it programmed for it. The kernel joins them once it has
// seen the link's carrier, which a busy machine reports late: the test waits for the listing
// to hold them all, under the generous bound.
#include <Orvan/Ip6Addr.h>

#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Orvan::Ip6Addr;

std::string run(std::string const& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

bool ok(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    ASSERT_TRUE(ok("ip link add orvmc0 type veth peer name orvmc1")) << run("ip link add orvmc0 type veth peer name orvmc1");
    made_ = true;
    ASSERT_TRUE(ok("ip link set orvmc0 up"));
    ASSERT_TRUE(ok("ip link set orvmc1 up"));
  }
  void TearDown() override {
    if (made_) ok("ip link del orvmc0");
  }
  bool made_ = false;
};

TEST_F(VethPair, KernelJoinsTheGroupsTheLibraryComputes) {
  char const* const addrs[] = {"2001:db8::1:2345:6789", "fd00:1:2:3:4:5:abcd:ef01", "2001:db8::ff:fe00:1"};
  for (char const* text : addrs) {
    ASSERT_TRUE(ok(std::string("ip -6 addr add ") + text + "/64 dev orvmc0 nodad")) << text;
  }
  auto joined = [&](std::string const& maddr) {
    for (char const* text : addrs) {
      Ip6Addr group = Ip6Addr(Kel::String8(text)).solicitedNodeMulticastAddr();
      if (maddr.find("inet6 " + group.stringValue() + "\n") == std::string::npos) return false;
    }
    return true;
  };
  std::string maddr;
  KelTest::runUntil([&] { return joined(maddr = run("ip maddr show dev orvmc0")); });
  for (char const* text : addrs) {
    SCOPED_TRACE(text);
    Ip6Addr group = Ip6Addr(Kel::String8(text)).solicitedNodeMulticastAddr();
    EXPECT_NE(maddr.find("inet6 " + group.stringValue() + "\n"), std::string::npos) << maddr;
    EXPECT_NE(maddr.find("link  " + group.mcastEtherAddress().stringValue() + "\n"), std::string::npos) << maddr;
  }
  // The all-nodes group every IPv6 interface joins.
  EXPECT_NE(maddr.find("link  " + Orvan::ip6AddrAllNodes.mcastEtherAddress().stringValue() + "\n"), std::string::npos)
      << maddr;
}

}  // namespace
