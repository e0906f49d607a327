// The VRRP headers: their bit fields and texts, the version 3 checksum over both
// pseudo-headers against advertisements that scapy builds, and odd lengths from received
// messages summed rather than refused.
#include <Orvan/UdpHdr.h>
#include <Orvan/VrrpHdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Advertisements of 0 to 15 addresses over both families, with random ids, priorities and
// intervals; the version 2 advertisement shows where its fields lie.
char const scapyAdvertisements[] = R"PY(
import random
from scapy.all import IP, IPv6, raw
from scapy.layers.vrrp import VRRP, VRRPv3
random.seed(119)
def v4(): return ".".join(str(random.randrange(256)) for _ in range(4))
def v6(): return ":".join("%x" % random.randrange(65536) for _ in range(8))
for fam in (False, True):
    for n in range(16):
        addrs = [v6() if fam else v4() for _ in range(n)]
        ip = IPv6(src="fe80::" + "%x" % random.randrange(1, 65536), dst="ff02::12") if fam else IP(src=v4(), dst="224.0.0.18")
        p = ip / VRRPv3(vrid=random.randrange(256), priority=random.randrange(256), ipcount=n,
                        adv=random.randrange(4096), addrlist=addrs)
        b = raw(p)
        print("vrrp6" if fam else "vrrp4", (b[40:] if fam else b[(b[0] & 15) * 4:]).hex(), "src=" + ip.src, "dst=" + ip.dst)
p = IP(src="10.0.0.1", dst="224.0.0.18") / VRRP(vrid=7, priority=200, ipcount=1, addrlist=["10.0.0.9"],
                                               authtype=1, adv=3, auth1=0x41424344, auth2=0x45464748)
b = raw(p)
print("vrrp2", b[20:].hex())
)PY";

// Runs the Python script once, on the first call, and keeps the parsed frames for the rest of the
// process, so the tests that use them share one run and may hold references into the result.
std::vector<HdrTest::Frame> const& advertisements() {
  static std::vector<HdrTest::Frame> const frames = HdrTest::frames(HdrTest::python(scapyAdvertisements));
  return frames;
}

// Builds the pseudo-header an advertisement was summed with. One template serves both families
// because the two pseudo-header types share their setter names; A must be the address type that P
// takes.
template <class P, class A>
P pseudoOf(HdrTest::Frame const& f) {
  P p;
  p.srcIs(A(Kel::String8(f.text("src").c_str())));
  p.dstIs(A(Kel::String8(f.text("dst").c_str())));
  p.vrrpLenU32Is(U32(f.bytes.size()));
  // 112 is the IP protocol number of VRRP.
  p.nextHeaderIs(112);
  return p;
}

TEST(VrrpHdr, Version3ChecksumsAgreeWithScapyOverBothFamilies) {
  auto const& frames = advertisements();
  // Sixteen advertisements per family, for 0 to 15 addresses, and the single version 2 one.
  ASSERT_EQ(frames.size(), 2u * 16 + 1);
  for (auto const& f : frames) {
    // The version 2 line is printed without src and dst, so no pseudo-header can be built from it.
    if (f.kind == "vrrp2") continue;
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    auto* h = reinterpret_cast<VrrpV3Hdr*>(p->front());
    EXPECT_EQ(h->versionType().version(), 3);
    EXPECT_EQ(h->versionType().type(), 1);
    bool const v6 = f.kind == "vrrp6";
    // Sums whatever the packet holds at the time of the call, so the same lambda serves before and
    // after the field is cleared.
    auto sum = [&] {
      return v6 ? h->computedIp6Checksum(pseudoOf<VrrpIp6PseudoHdr, Ip6Addr>(f))
                : h->computedIpChecksum(pseudoOf<VrrpIpPseudoHdr, IpAddr>(f));
    };
    IpChecksum const sent = h->checksum();
    // A message summed together with its correct checksum gives 0 here, unlike the UDP functions,
    // which report 0xFFFF for that case.
    EXPECT_EQ(sum(), IpChecksum(0));
    // The sent value was saved above; with the field cleared, the sum must reproduce it.
    h->checksumIs(IpChecksum(0));
    EXPECT_EQ(sum(), sent);
  }
}

TEST(VrrpHdr, Version2FieldsLieWhereScapyPutsThem) {
  auto const& frames = advertisements();
  ASSERT_FALSE(frames.empty());
  // Relies on the script printing the version 2 advertisement last.
  HdrTest::Frame const& f = frames.back();
  ASSERT_EQ(f.kind, "vrrp2");
  // An 8-byte header, one 4-byte address and 8 bytes of authentication data, 20 bytes in all.
  ASSERT_EQ(f.bytes.size(), sizeof(VrrpV2Hdr) + 4 + sizeof(VrrpV2AuthHdr));
  auto const* h = reinterpret_cast<VrrpV2Hdr const*>(f.bytes.data());
  EXPECT_EQ(h->versionType().version(), 2);
  EXPECT_EQ(h->versionType().type(), 1);
  EXPECT_EQ(h->vrId(), 7);
  EXPECT_EQ(h->priority(), 200);
  EXPECT_EQ(h->ipCount(), 1);
  EXPECT_EQ(VrrpAuthType(h->authType()), VrrpAuthType::vrrpAuthPasswd);
  EXPECT_EQ(h->advInterval(), 3);
  // The authentication data follows the address list, so its offset depends on the address count:
  // 8 + 4 = 12 for the one address here.
  auto const* a = reinterpret_cast<VrrpV2AuthHdr const*>(f.bytes.data() + sizeof(VrrpV2Hdr) + 4);
  EXPECT_EQ(a->auth1().value(), 0x41424344u);
  EXPECT_EQ(a->auth2().value(), 0x45464748u);
}

TEST(VrrpHdr, AnOddLengthIsSummedAsTheInternetChecksumSumsIt) {
  // A received message may say 13 bytes: no stop, the last byte counts as a high byte.
  Pkt::Ptr const p = pktOf(bytes({0x31, 1, 100, 1, 0, 100, 0, 0, 10, 0, 0, 9, 0xC3}));
  auto const* h = reinterpret_cast<VrrpV3Hdr const*>(p->front());
  VrrpIpPseudoHdr ph;
  ph.srcIs(IpAddr(0x0A000001));
  ph.dstIs(IpAddr(0xE0000012));
  ph.nextHeaderIs(112);
  ph.vrrpLenU32Is(13);
  // The general checksum routine serves as the reference: it sums the pseudo-header first, then
  // the 13 bytes, with the last one, 0xC3, counting as 0xC300.
  EXPECT_EQ(h->computedIpChecksum(ph), ipChecksumCalc(h, 13, ipChecksumChunk(&ph, sizeof ph, 0)));
  VrrpIp6PseudoHdr ph6;
  ph6.vrrpLenU32Is(13);
  // The addresses and next header are left at zero, which does no harm because both sides sum the
  // same pseudo-header.
  EXPECT_EQ(h->computedIp6Checksum(ph6), ipChecksumCalc(h, 13, ipChecksumChunk(&ph6, sizeof ph6, 0)));

  // Twelve bytes cover the header and one IPv4 address, and nothing after them.
  ph.vrrpLenU32Is(12);
  // Kept from before byte 12 is changed. The equal result afterwards shows that the
  // pseudo-header's length, not the packet's size, decides where the sum ends.
  IpChecksum const twelve = h->computedIpChecksum(ph);
  p->front()[12] = 0x3C;
  EXPECT_EQ(h->computedIpChecksum(ph), twelve);
}

// The two layouts hold the same non-zero 16-bit words in a different order, and a one's-complement
// sum depends neither on order nor on added zero words.
TEST(VrrpHdr, The16BytePseudoHeaderSumsAsThe12ByteForm) {
  VrrpIpPseudoHdr v;
  v.srcIs(IpAddr(0xC0A80001));
  v.dstIs(IpAddr(0xE0000012));
  // Large enough to force a carry: 0xFFFE + 0x0070 = 0x1006E, which folds to 0x006F, so the carry
  // handling is compared as well.
  v.vrrpLenU32Is(0xFFFE);
  v.nextHeaderIs(112);
  UdpPseudoHdr u;  // the same 12-byte layout: addresses, zero, protocol, 16-bit length
  u.srcIs(v.src());
  u.dstIs(v.dst());
  u.protocolIs(IpProto(112));
  u.udpLenIs(UdpLen(0xFFFE));
  // No data follows the pseudo-header; the call with length 0 only finishes the running sum.
  EXPECT_EQ(ipChecksumCalc(nullptr, 0, ipChecksumChunk(&v, sizeof v, 0)),
            ipChecksumCalc(nullptr, 0, ipChecksumChunk(&u, sizeof u, 0)));
}

TEST(VrrpHdr, FieldTypesAndTexts) {
  VrrpVersionType t(0x21);
  EXPECT_EQ(t.version(), 2);
  EXPECT_EQ(t.type(), 1);
  // The version is the high four bits and the type the low four, so 0x21 becomes 0x31 and the type
  // stays 1.
  t.versionIs(3);
  EXPECT_EQ(t.value(), 0x31);

  VrrpMaxAdvtInterval const a(100);
  EXPECT_EQ(a.v0(), 0);
  EXPECT_EQ(a.v1(), 100);
  EXPECT_EQ(a.advInterval(), 100);
  EXPECT_EQ(a.rsvd(), 0);
  // The top four bits are reserved and the low twelve hold the interval: 0xF064 splits into 15 and
  // 0x064, which is 100.
  VrrpMaxAdvtInterval b(0xF064);
  EXPECT_EQ(b.rsvd(), 15);
  EXPECT_EQ(b.advInterval(), 100);
  // 0x1FFF is cut to 0xFFF, and with the reserved 0xF kept above it the value is 0xFFFF.
  b.advIntervalIs(0x1FFF);  // 12 bits: the reserved bits stay
  EXPECT_EQ(b.value(), 0xFFFF);
  EXPECT_EQ(valueToStrep(a), "Value('Orvan::VrrpMaxAdvtInterval', ** {'v0': 0, 'v1': 100})");

  EXPECT_EQ(stringValue(VrrpAuthType(3)), "VrrpAuthType(3)");
  EXPECT_EQ(stringValue(VrrpAuthType::vrrpAuthIpAh), "vrrpAuthIpAh");
  // The plain type can carry the unnamed value 3 and prints it as a number, but the Instance type
  // refuses it on construction.
  EXPECT_THROW(VrrpAuthTypeInstance(U32(3)), Kel::RangeException);

  VrrpIpPseudoHdr p;
  p.vrrpLenU32Is(12);
  p.nextHeaderIs(112);
  // Searching backwards from position 0 makes this a prefix test; how the addresses print is left
  // open.
  EXPECT_EQ(valueToStrep(p).rfind("Value('Orvan::VrrpIpPseudoHdr', ** {'src': ", 0), 0u) << valueToStrep(p);
  EXPECT_NE(valueToStrep(p).find(", 'vrrpLen': Value('Orvan::NetU32', ** {'v0': 0, 'v1': 0, 'v2': 0, 'v3': 12}), "
                                 "'zeros16': 0, 'zeros8': 0, 'nextHeader': 112})"),
            std::string::npos)
      << valueToStrep(p);
  VrrpIpPseudoHdr q = p;
  EXPECT_TRUE(p == q);
  // A difference in padding alone must make two pseudo-headers unequal.
  q.zeros8Is(1);
  EXPECT_TRUE(p != q);
  VrrpIp6PseudoHdr r;
  EXPECT_EQ(valueToStrep(r).rfind("Value('Orvan::VrrpIp6PseudoHdr', ** {'src': ", 0), 0u) << valueToStrep(r);
}

// These are local objects, so the zero bytes have to come from the types' own default construction
// and not from static storage.
TEST(VrrpHdr, DefaultOverlaysAreZeroBytes) {
  VrrpV2Hdr const v2;
  VrrpV2AuthHdr const auth;
  VrrpV3Hdr const v3;
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&v2), sizeof v2), zeros(8));
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&auth), sizeof auth), zeros(8));
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&v3), sizeof v3), zeros(8));
}

}  // namespace
