// The UDP header and its checksum over both pseudo-headers, checked against datagrams that
// scapy builds with its own checksums, and the wrappers' refusal to sum bytes the packet
// does not hold.
#include <Orvan/UdpHdr.h>

#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Datagrams of every payload length from 0 to 41 (odd and even), random ports and
// addresses, over both families; the unspecified addresses once each; and, per family, one
// datagram whose sum makes the computed checksum 0, which scapy sends as 0xFFFF.
char const scapyDatagrams[] = R"PY(
import random
from scapy.all import IP, IPv6, UDP, Raw, raw
random.seed(8)
def v4(): return ".".join(str(random.randrange(256)) for _ in range(4))
def v6(): return ":".join("%x" % random.randrange(65536) for _ in range(8))
def l4(p, v6fam):
    b = raw(p)
    return b[40:] if v6fam else b[(b[0] & 15) * 4:]
def emit(kind, p, v6fam):
    net = p[IPv6] if v6fam else p[IP]
    print(kind, l4(p, v6fam).hex(), "src=" + net.src, "dst=" + net.dst)
for fam in (False, True):
    kind = "udp6" if fam else "udp4"
    for n in range(42):
        pay = bytes(random.randrange(256) for _ in range(n))
        ip = IPv6(src=v6(), dst=v6()) if fam else IP(src=v4(), dst=v4())
        emit(kind, ip / UDP(sport=random.randrange(65536), dport=random.randrange(65536)) / Raw(pay), fam)
    ip = IPv6(src="::", dst="::") if fam else IP(src="0.0.0.0", dst="0.0.0.0")
    emit(kind, ip / UDP(sport=53, dport=1024) / Raw(b"zeros"), fam)
    # Two trailing bytes that bring the one's-complement sum to 0xFFFF.
    ip = IPv6(src=v6(), dst=v6()) if fam else IP(src=v4(), dst=v4())
    pay = bytes(random.randrange(256) for _ in range(10)) + b"\0\0"
    c = l4(ip / UDP(sport=7, dport=9) / Raw(pay), fam)[6:8]
    emit(kind + "-zero", ip / UDP(sport=7, dport=9) / Raw(pay[:-2] + c), fam)
)PY";

// Binds a fresh wrapper at offset 0 of the packet, hands it the addresses recorded with the frame
// and returns the checksum it computes. The caller must pair W with its address type,
// UdpHdrWrapper with IpAddr and UdpHdrWrapperIpv6 with Ip6Addr, since any W but UdpHdrWrapper
// takes the IPv6 factory.
template <class W, class A>
U16 checksumFrom(Pkt::Ptr const& p, HdrTest::Frame const& f) {
  // The branch not taken is discarded at compile time, so the lambda's return type comes from the
  // one factory that fits W.
  Kel::Ptr<W> w = [&] {
    if constexpr (std::is_same_v<W, UdpHdrWrapper>)
      return udpHdrWrapperFactory(p, 0);
    else
      return udpHdrWrapperIpv6Factory(p, 0);
  }();
  A const src(Kel::String8(f.text("src").c_str()));
  A const dst(Kel::String8(f.text("dst").c_str()));
  // A new wrapper sums the unspecified addresses until it is given others.
  if (!(src == A())) w->ipSrcIs(src);
  if (!(dst == A())) w->ipDstIs(dst);
  return w->computedChecksum();
}

// Each datagram is summed up to three times through the same packet: as sent, with its checksum
// field cleared, and with one payload bit changed. The steps build on each other, so their order
// matters.
TEST(UdpHdr, ChecksumsAgreeWithScapyOverBothFamilies) {
  auto const frames = HdrTest::frames(HdrTest::python(scapyDatagrams));
  // Per family there are 42 payload lengths, one datagram with unspecified addresses and one
  // "-zero" datagram, which makes 44.
  ASSERT_EQ(frames.size(), 2u * 44);
  for (auto const& f : frames) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    // A prefix test, so that "udp6-zero" counts as IPv6 as well as "udp6".
    bool const v6 = f.kind.rfind("udp6", 0) == 0;
    auto sum = [&](Pkt::Ptr const& p) {
      return v6 ? checksumFrom<UdpHdrWrapperIpv6, Ip6Addr>(p, f) : checksumFrom<UdpHdrWrapper, IpAddr>(p, f);
    };
    Pkt::Ptr const p = pktOf(f.bytes);
    auto* h = reinterpret_cast<UdpHdr*>(p->front());
    ASSERT_EQ(h->lenU16(), f.bytes.size());
    // Read before the field is cleared below, because it is the expected value of the second sum
    // and is put back for the third.
    U16 const sent = h->checksumU16();
    EXPECT_EQ(sum(p), UdpHdrWrapper::validChecksum);
    // Makes sure scapy really produced the special case, so that the comparison after clearing the
    // field covers a sum that comes to 0 and must be given as 0xFFFF.
    if (f.kind.find("-zero") != std::string::npos) {
      EXPECT_EQ(sent, 0xFFFF);
    }
    // With the field at zero the sum yields the checksum a sender would write, which must be the
    // one scapy wrote.
    h->checksumIs(UdpHdr::noChecksum());
    EXPECT_EQ(sum(p), sent);
    // One payload bit flipped breaks the check.
    if (f.bytes.size() > 8) {
      // The right checksum goes back first, so the flipped bit is the only difference. An 8-byte
      // datagram is left out because its last byte belongs to the checksum field, not to a
      // payload.
      h->checksumU16Is(sent);
      p->front()[f.bytes.size() - 1] ^= 0x01;
      // One flipped bit moves the sum by 1 or, when the last byte is the high half of a padded
      // word, by 256. Neither is a multiple of 0xFFFF, so the change can't vanish in
      // one's-complement arithmetic.
      EXPECT_NE(sum(p), UdpHdrWrapper::validChecksum);
    }
  }
}

TEST(UdpHdr, FieldsLieInWireOrderAndDumpInDecimal) {
  UdpHdr h;
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&h), sizeof h), zeros(8));
  h.srcPortU16Is(53);
  h.dstPortU16Is(1024);
  h.lenU16Is(8);
  // Port 1024 is 0x0400 and appears as the bytes 4, 0, which shows that the setters store the high
  // byte first.
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&h), sizeof h), bytes({0, 53, 4, 0, 0, 8, 0, 0}));
  EXPECT_EQ(h.srcPort(), UdpPort(53));
  EXPECT_EQ(h.len(), UdpLen(8));
  std::ostringstream os;
  os << &h;
  EXPECT_EQ(os.str(), " srcPort: 53 dstPort: 1024 len: 8 checksum: 0");
  // In UDP a zero field says that the sender computed no checksum. A computed 0 is therefore sent
  // as 0xFFFF, which is also zero in one's-complement arithmetic.
  EXPECT_EQ(UdpHdr::noChecksum(), IpChecksum(0));
  EXPECT_EQ(UdpHdr::noChecksumReplacement(), IpChecksum(0xFFFF));
  EXPECT_EQ(UdpHdr::validChecksum(), IpChecksum(0xFFFF));
}

TEST(UdpHdr, PseudoHeadersCompareEveryFieldAndPrintTheirRecords) {
  UdpPseudoHdr a;
  a.srcIs(IpAddr(0x0A000001));
  a.dstIs(IpAddr(0x0A000002));
  a.protocolIs(IpProto(17));
  a.udpLenIs(UdpLen(8));
  UdpPseudoHdr b = a;
  EXPECT_TRUE(a == b);
  // Only the padding byte differs now, so the inequality proves that the comparison covers it too.
  b.zeroIs(1);
  EXPECT_TRUE(a != b);
  EXPECT_EQ(valueToStrep(a), valueToStrep(a));
  EXPECT_NE(valueToStrep(a).find("Value('Orvan::UdpPseudoHdr', ** {'src': "), std::string::npos) << valueToStrep(a);
  // The length prints as its two stored bytes, high byte first: 8 gives v0 0 and v1 8.
  EXPECT_NE(valueToStrep(a).find("'zero': 0, 'protocol': 17, 'udpLen': Value('Orvan::UdpLen', ** {'v0': 0, 'v1': 8})})"),
            std::string::npos)
      << valueToStrep(a);

  UdpPseudoHdrIpv6 c;
  // The IPv6 pseudo-header holds a 32-bit length, and 0x00010008 is stored as the bytes 0, 1, 0,
  // 8.
  c.udpLenU32Is(0x00010008);
  EXPECT_EQ(c.udpLen(), UdpLenIp6(0x00010008));
  UdpPseudoHdrIpv6 d = c;
  EXPECT_TRUE(c == d);
  d.zerosIs(1);
  EXPECT_TRUE(c != d);
  EXPECT_NE(valueToStrep(c).find("'udpLen': Value('Orvan::UdpLenIp6', ** {'v0': 0, 'v1': 1, 'v2': 0, 'v3': 8}), "
                                 "'zeros': 0, 'zero': 0, 'protocol': 0})"),
            std::string::npos)
      << valueToStrep(c);
}

// The pseudo-header says 0x00010008 bytes, of which the low 16 bits are 8. The sum over the header
// must stop after those 8 bytes, while the pseudo-header still contributes all 32 bits of the
// length.
TEST(UdpHdr, Ipv6LengthsOf65536AndMoreSumTheirLow16Bits) {
  // Eight bytes held, exactly: a read of more leaves the buffer.
  Pkt::Ptr const p = pktOf(bytes({0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0}));
  auto const* h = reinterpret_cast<UdpHdr const*>(p->front());
  UdpPseudoHdrIpv6 ph;
  ph.udpLenU32Is(0x00010008);
  ph.protocolIs(IpProto(17));
  // The expected value is built by hand: the pseudo-header gives the running sum, and the final
  // call adds the 8 header bytes to it. The next line applies the rule that a result of 0 becomes
  // 0xFFFF.
  IpChecksum expect = ipChecksumCalc(h, 8, ipChecksumChunk(&ph, sizeof ph, 0));
  if (expect == IpChecksum(0)) expect = IpChecksum(0xFFFF);
  EXPECT_EQ(h->computedChecksumIpv6(ph), expect);
}

TEST(UdpHdr, WrappersSumOnlyTheBytesThePacketHolds) {
  // The length field says more than the packet holds: the checksum refuses rather than read
  // past the buffer, and gives a value that is never a right checksum.
  struct Case {
    char const* name;
    U32 held;   // bytes of the packet
    // A case is summed when at + len is no more than held: 22 + 8 = 30 fits a packet of 30 bytes,
    // 22 + 9 = 31 does not.
    U32 at;     // the header's offset
    U16 len;    // the header's length field
    // Whether a real sum is expected; otherwise both wrappers must return truncatedChecksum.
    // Lengths below the 8-byte header, 3 and 0, are summed and not refused.
    bool summed;
  } const cases[] = {
      {"length = held", 20, 0, 20, true},
      {"length one beyond", 20, 0, 21, false},
      {"length 65535", 20, 0, 0xFFFF, false},
      {"header at the end, length 9", 30, 22, 9, false},
      {"header at the end, length 8", 30, 22, 8, true},
      {"length below the header", 8, 0, 3, true},
      {"length 0", 8, 0, 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const p = pktOf(HdrTest::Bytes(c.held, '\x5A'));
    auto* h = reinterpret_cast<UdpHdr*>(p->front() + c.at);
    // Overwrites the fill bytes in the packet itself, where both wrappers find the length.
    h->lenU16Is(c.len);
    auto v4 = udpHdrWrapperFactory(p, c.at);
    auto v6 = udpHdrWrapperIpv6Factory(p, c.at);
    // The destination stays unspecified here and in the pseudo-header below, so both sides sum the
    // same addresses.
    v4->ipSrcIs(IpAddr(0x01020304));
    if (c.summed) {
      UdpPseudoHdr ph;
      ph.srcIs(IpAddr(0x01020304));
      ph.protocolIs(IpProto(17));
      ph.udpLenIs(UdpLen(c.len));
      // The wrapper has to build this same pseudo-header on its own, with protocol 17 and the
      // length taken from the header's field.
      EXPECT_EQ(v4->computedChecksum(), h->computedChecksumU16(ph));
      EXPECT_NE(v6->computedChecksum(), UdpHdrWrapperBase::truncatedChecksum);
    } else {
      EXPECT_EQ(v4->computedChecksum(), UdpHdrWrapperBase::truncatedChecksum);
      EXPECT_EQ(v6->computedChecksum(), UdpHdrWrapperBase::truncatedChecksum);
    }
  }
}

TEST(UdpHdr, WrappersOfferTheFieldsInHostOrder) {
  Pkt::Ptr const p = pktOf(zeros(8));
  auto w = udpHdrWrapperFactory(p, 0);
  w->srcPortIs(0x1234);
  w->dstPortIs(0x5678);
  w->lenIs(8);
  w->checksumIs(0x9ABC);
  // Read from the packet and not through the wrapper, which proves that the setters write straight
  // into its buffer in network order.
  EXPECT_EQ(p->stringValue(), bytes({0x12, 0x34, 0x56, 0x78, 0, 8, 0x9A, 0xBC}));
  EXPECT_EQ(w->srcPort(), 0x1234);
  EXPECT_EQ(w->dstPort(), 0x5678);
  EXPECT_EQ(w->len(), 8);
  EXPECT_EQ(w->checksum(), 0x9ABC);
  EXPECT_EQ(w->ipSrc(), IpAddr());
  // A second wrapper on the same 8 bytes. The packet has no room for addresses, so each wrapper
  // keeps its own and starts with unspecified ones.
  auto w6 = udpHdrWrapperIpv6Factory(p, 0);
  EXPECT_EQ(w6->ipDst(), Ip6Addr());
  w6->ipDstIs(Ip6Addr(0x20010db8, 0, 0, 1));
  EXPECT_EQ(w6->ipDst(), Ip6Addr(0x20010db8, 0, 0, 1));
}

// Binding needs the whole 8-byte header inside the segment: 12 + 8 = 20 just fits, 13 + 8 = 21
// stops the process.
TEST(UdpHdrDeathTest, WrappersBindUpToTheSegmentEnd) {
  Pkt::Ptr const p = pktOf(zeros(20));
  EXPECT_TRUE(udpHdrWrapperFactory(p, 12)->header() != nullptr);
  EXPECT_TRUE(udpHdrWrapperIpv6Factory(p, 12)->header() != nullptr);
  EXPECT_DEATH(udpHdrWrapperFactory(p, 13), HdrTest::bindPattern("UdpHdr", "UdpHdr"));
  EXPECT_DEATH(udpHdrWrapperIpv6Factory(p, 13), HdrTest::bindPattern("UdpHdr", "UdpHdr"));
}

}  // namespace
