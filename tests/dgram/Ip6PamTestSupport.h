#pragma once
// What the raw IPv6 module tests share: the program's namespace pair (router solicitations
// and duplicate address detection off, so that only the tests' packets arrive), a scapy peer
// that sends frames out of vb with an explicit source and the group's MAC address, a drain
// with a deadline, and a notifiee that writes down what a module tells.
#include "../packet/HdrTestSupport.h"
#include "DgramTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <Orvan/Icmp6Pam.h>
#include <Orvan/Ip6Pam.h>
#include <Orvan/Ip6PamVrrp.h>

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace Ip6Test {

using DgramTest::TwoNamespaces;
using Orvan::Ip6Addr;
using Orvan::Ip6Pam;
using Orvan::Ip6PktInfo;

// A scapy script run by the system python3 inside namespace ns: the prologue enters it and
// imports what the frames need. A failing script fails the test.
inline std::string scapyIn(std::string const& ns, std::string const& body) {
  std::string const prologue = "import ctypes, os, logging\n"
                               "logging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                               "libc = ctypes.CDLL(None, use_errno=True)\n"
                               "assert libc.setns(os.open('/var/run/netns/" +
                               ns +
                               "', os.O_RDONLY), 0x40000000) == 0\n"
                               "from scapy.layers.l2 import Ether\n"
                               "from scapy.layers.inet6 import IPv6, ICMPv6ND_RS, ICMPv6ND_NS, "
                               "ICMPv6NDOptSrcLLAddr, ICMPv6EchoRequest\n"
                               "from scapy.layers.vrrp import VRRPv3\n"
                               "from scapy.packet import Raw\n"
                               "from scapy.sendrecv import sendp\n";
  return HdrTest::python(prologue + body);
}

inline std::string hexOf(Orvan::Pkt& p) { return HdrTest::hex(DgramTest::bytesOf(p)); }

// Writes down the module's callbacks.
struct Watch : Orvan::Ip6Pam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> seen;
  void onReadableCount() override { seen.push_back("readableCount"); }
  void onWritableCount() override { seen.push_back("writableCount"); }
  void onSocket() override { seen.push_back("socket"); }
  void onFileDesc() override { seen.push_back("fileDesc"); }
  void onProto() override { seen.push_back("proto"); }
  void onQueueCol(Ip6Pam::TestBuff b) override { seen.push_back("queueCol " + stringValue(b)); }
  void onTxPkts() override { seen.push_back("txPkts"); }
  void onRxPkts() override { seen.push_back("rxPkts"); }
  void onInitialized() override { seen.push_back("initialized"); }
};

// The module tests that need no network.
class Ip6PamModelTest : public KelTest::PlatformTest {};

// The module tests on the namespace pair; the modules live in namespace a().
class Ip6PamNetTest : public KelTest::PlatformTest {
 protected:
  static void SetUpTestSuite() { net_ = DgramTest::sharedNamespaces(); }
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    ASSERT_TRUE(net_ && net_->ok()) << "the namespaces and the veth pair could not be made";
    PlatformTest::SetUp();
  }
  static TwoNamespaces& net() { return *net_; }
  static S32 va() { return S32(net().vaIndex()); }

  // Every delivered packet info until `last` is among them or the time is up: between
  // calls the socket is polled, as the event loop would.
  static std::vector<Ip6PktInfo::Ptr> drainUntil(Ip6Pam& pam, std::function<bool(Ip6PktInfo const&)> const& last,
                                                 double seconds = 3.0) {
    std::vector<Ip6PktInfo::Ptr> got;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{pam.socket(), POLLIN, 0};
      ::poll(&p, 1, 20);
      while (Ip6PktInfo::Ptr const info = pam.doRecvPktInfo(0)) {
        got.push_back(info);
        if (last(*info)) return got;
      }
    }
    return got;
  }

  static U8 icmpType(Ip6PktInfo const& info) { return info.pkt()->bytes() ? info.pkt()->front()[0] : 0; }

  inline static TwoNamespaces* net_ = nullptr;
};

}  // namespace Ip6Test
