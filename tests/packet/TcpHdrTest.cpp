// The TCP header's bit fields and its checksum over both pseudo-headers, checked against
// segments that scapy builds with its own checksums, and the wrappers' refusal to sum bytes
// the packet does not hold.
#include <Orvan/TcpHdr.h>

#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Segments with random flags, options and payloads of 0 to 40 bytes (odd and even) over
// both families.
char const scapySegments[] = R"PY(
import random
from scapy.all import IP, IPv6, TCP, Raw, raw
random.seed(120)
def v4(): return ".".join(str(random.randrange(256)) for _ in range(4))
def v6(): return ":".join("%x" % random.randrange(65536) for _ in range(8))
def l4(p, fam):
    b = raw(p)
    return b[40:] if fam else b[(b[0] & 15) * 4:]
def emit(kind, p, fam):
    net = p[IPv6] if fam else p[IP]
    print(kind, l4(p, fam).hex(), "src=" + net.src, "dst=" + net.dst)
def seg(fam, pay, **kw):
    ip = IPv6(src=v6(), dst=v6()) if fam else IP(src=v4(), dst=v4())
    return ip / TCP(**kw) / Raw(pay)
for fam in (False, True):
    kind = "tcp6" if fam else "tcp4"
    for n in range(41):
        opts = random.choice([[], [("MSS", 1460)], [("NOP", None), ("WScale", 7), ("SAckOK", b"")]])
        emit(kind, seg(fam, bytes(random.randrange(256) for _ in range(n)),
                       sport=random.randrange(65536), dport=random.randrange(65536),
                       seq=random.randrange(2**32), ack=random.randrange(2**32),
                       flags=random.randrange(512), window=random.randrange(65536), options=opts), fam)
)PY";

// Computes the checksum of a segment at the start of p, with the pseudo-header filled from the
// frame's src and dst texts. The address type A is taken from the wrapper's own ipSrc(), so one
// body serves IPv4 and IPv6.
template <class W>
U16 checksumOf(Pkt::Ptr const& p, HdrTest::Frame const& f) {
  using A = std::remove_cvref_t<decltype(std::declval<W>().ipSrc())>;
  Kel::Ptr<W> w;
  // The branch must be chosen at compile time, as each factory's result fits just one of the two
  // pointer types.
  if constexpr (std::is_same_v<W, TcpHdrWrapper>)
    w = tcpHdrWrapperFactory(p, 0);
  else
    w = tcpHdrWrapperIpv6Factory(p, 0);
  w->ipSrcIs(A(Kel::String8(f.text("src").c_str())));
  w->ipDstIs(A(Kel::String8(f.text("dst").c_str())));
  // A TCP header has no length field of its own, so the segment length must be given before the
  // sum is asked for.
  w->tcpLenIs(U16(f.bytes.size()));
  return w->computedChecksum();
}

TEST(TcpHdr, ChecksumsAgreeWithScapyOverBothFamilies) {
  auto const frames = HdrTest::frames(HdrTest::python(scapySegments));
  // Two families, each with payloads of 0 to 40 bytes.
  ASSERT_EQ(frames.size(), 2u * 41);
  for (auto const& f : frames) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    auto sum = [&](Pkt::Ptr const& p) {
      return f.kind == "tcp6" ? checksumOf<TcpHdrWrapperIpv6>(p, f) : checksumOf<TcpHdrWrapper>(p, f);
    };
    Pkt::Ptr const p = pktOf(f.bytes);
    // Points into the packet's own buffer, so clearing the checksum through h changes what the
    // next sum reads.
    auto* h = reinterpret_cast<TcpHdr*>(p->front());
    U16 const sent = h->checksumU16();
    // Two checks per segment: with the sender's checksum in place the result is 0, and with the
    // field cleared it is the sender's value again.
    EXPECT_EQ(sum(p), 0);
    h->checksumU16Is(0);
    EXPECT_EQ(sum(p), sent);
  }
}

TEST(TcpHdr, ASegmentWhoseSumIsAllOnesGivesZeroNotFfff) {
  // Over a segment holding its right checksum the sum is all ones: the result is its
  // complement, 0, on both wrappers, with no substitution as UDP makes.
  Pkt::Ptr const p = pktOf(zeros(21));
  // Both wrappers sit on the same bytes and therefore share one checksum field. The odd length of
  // 21 also brings in the padded last byte.
  auto v4 = tcpHdrWrapperFactory(p, 0);
  auto v6 = tcpHdrWrapperIpv6Factory(p, 0);
  v4->tcpLenIs(21);
  v6->tcpLenIs(21);
  v4->ipSrcIs(IpAddr(0xC0000201));
  v6->ipDstIs(Ip6Addr(0x20010db8, 0, 0, 1));
  v4->checksumIs(v4->computedChecksum());
  EXPECT_EQ(v4->computedChecksum(), 0);
  // The field still holds the IPv4 result, which would be summed into the IPv6 one if it were not
  // cleared first.
  v6->checksumIs(0);
  v6->checksumIs(v6->computedChecksum());
  EXPECT_EQ(v6->computedChecksum(), 0);
}

TEST(TcpHdr, DataOffsetReservedBitsAndFlagsShareOneWord) {
  TcpHdr h;
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&h), sizeof h), zeros(20));
  h.dataOffsetIs(TcpDataOffset(5));
  h.synIs(true);
  h.ackIs(true);
  // Reads bytes 12 and 13 in wire order, independently of the accessors, so a byte-order mistake
  // shared by getter and setter would still show.
  auto const word = [&] {
    auto const* b = reinterpret_cast<U8 const*>(&h);
    return U16(b[12] << 8 | b[13]);
  };
  // Data offset 5 in the top four bits gives 0x5000, ack adds 0x010 and syn 0x002.
  EXPECT_EQ(word(), 0x5012);
  EXPECT_EQ(h.dataOffsetAndFlags().value(), 0x5012);

  // 9 is binary 1001, whose low three bits are 001. They start at bit 9, so 0x0200 is added and
  // 0x5012 becomes 0x5212.
  h.reservedIs(TcpReserved(9));  // only the low 3 bits reach the wire
  EXPECT_EQ(h.reserved(), TcpReserved(1));
  EXPECT_EQ(word(), 0x5212);
  // 16 is binary 10000, so its low four bits are 0. The offset is cleared while the reserved bit
  // and the flags stay, leaving 0x0212.
  h.dataOffsetIs(TcpDataOffset(16));  // only the low 4 bits
  EXPECT_EQ(h.dataOffset(), TcpDataOffset(0));
  EXPECT_EQ(word(), 0x0212);
  h.dataOffsetIs(TcpDataOffset(5));
  // This flag is 0x100, just under the reserved bits and in the same byte as the data offset, so
  // it is the one most easily mixed up with them.
  h.nsIs(true);
  EXPECT_EQ(word(), 0x5312);

  // Each flag is one bit, set and cleared without touching the others.
  struct Flag {
    char const* name;
    U16 bit;
    bool (TcpHdr::*get)() const;
    void (TcpHdr::*set)(bool);
  } const flags[] = {
      {"fin", 0x001, &TcpHdr::fin, &TcpHdr::finIs}, {"syn", 0x002, &TcpHdr::syn, &TcpHdr::synIs},
      {"rst", 0x004, &TcpHdr::rst, &TcpHdr::rstIs}, {"psh", 0x008, &TcpHdr::psh, &TcpHdr::pshIs},
      {"ack", 0x010, &TcpHdr::ack, &TcpHdr::ackIs}, {"urg", 0x020, &TcpHdr::urg, &TcpHdr::urgIs},
      {"ece", 0x040, &TcpHdr::ece, &TcpHdr::eceIs}, {"cwr", 0x080, &TcpHdr::cwr, &TcpHdr::cwrIs},
      {"ns", 0x100, &TcpHdr::ns, &TcpHdr::nsIs},
  };
  // Each round starts with all bits set but the flag's own, for syn 0xFFFD. Setting it must give
  // 0xFFFF and clearing it 0xFFFD again, so a setter that touches a neighbouring bit is caught.
  for (Flag const& f : flags) {
    SCOPED_TRACE(f.name);
    TcpHdr g;
    g.dataOffsetAndFlagsIs(TcpDataOffsetAndFlags(U16(0xFFFF & ~f.bit)));
    EXPECT_FALSE((g.*f.get)());
    (g.*f.set)(true);
    EXPECT_EQ(g.dataOffsetAndFlags().value(), 0xFFFF);
    (g.*f.set)(false);
    EXPECT_EQ(g.dataOffsetAndFlags().value(), U16(0xFFFF & ~f.bit));
  }
}

TEST(TcpHdr, WrappersOfferTheFieldsInHostOrder) {
  Pkt::Ptr const p = pktOf(zeros(20));
  auto w = tcpHdrWrapperFactory(p, 0);
  w->srcPortIs(0x0102);
  w->dstPortIs(0x0304);
  w->sequenceNumberIs(0x05060708);
  w->acknowledgementNumberIs(0x090A0B0C);
  w->dataOffsetIs(TcpDataOffset(5));
  w->finIs(true);
  w->windowIs(0x0D0E);
  w->checksumIs(0x0F10);
  w->urgentPointerIs(0x1112);
  // The values were picked so that the bytes count upwards, which makes a swapped or misplaced
  // field plain to see. The exception is 0x50 0x01, data offset 5 with fin.
  EXPECT_EQ(p->stringValue(), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x50, 0x01, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(w->sequenceNumber(), 0x05060708u);
  EXPECT_EQ(w->acknowledgementNumber(), 0x090A0B0Cu);
  EXPECT_EQ(w->window(), 0x0D0E);
  EXPECT_EQ(w->urgentPointer(), 0x1112);
  EXPECT_TRUE(w->fin());
  EXPECT_FALSE(w->syn());
  // The length is not derived from the packet; it stays 0 until the caller sets it.
  EXPECT_EQ(w->tcpLen(), 0);
  EXPECT_EQ(w->ipSrc(), IpAddr());
}

TEST(TcpHdr, TheIpv6ChecksumCoversEveryByteOfBothAddresses) {
  Pkt::Ptr const p = pktOf(HdrTest::Bytes(24, '\x33'));
  auto w = tcpHdrWrapperIpv6Factory(p, 0);
  w->tcpLenIs(24);
  U16 const base = w->computedChecksum();
  for (int which = 0; which < 2; ++which) {
    for (U32 byte = 0; byte < 16; ++byte) {
      SCOPED_TRACE((which ? "dst byte " : "src byte ") + std::to_string(byte));
      Ip6Addr a;
      // At an even position the byte adds 0x8000 to the sum, at an odd one 0x0080. Neither is a
      // multiple of 0xFFFF, so the checksum has to change if the byte is covered.
      a.u8Is(byte, 0x80);
      which ? w->ipDstIs(a) : w->ipSrcIs(a);
      EXPECT_NE(w->computedChecksum(), base);
      // Puts back the empty address, so that the next round differs from base in a single byte.
      which ? w->ipDstIs(Ip6Addr()) : w->ipSrcIs(Ip6Addr());
    }
  }
  // Back at the starting value, which shows that no earlier address lingers in the sum.
  EXPECT_EQ(w->computedChecksum(), base);
}

TEST(TcpHdr, WrappersSumOnlyTheBytesThePacketHolds) {
  // tcpLen beyond the bytes held: the checksum refuses rather than read past the buffer.
  struct Case {
    char const* name;
    // The bytes available to the segment are held - at. With 60 held and the header at 40 there
    // are 20, so a tcpLen of 20 is summed and 21 is refused.
    U32 held, at;
    U16 tcpLen;
    bool summed;
  } const cases[] = {
      {"tcpLen = held", 40, 0, 40, true},
      {"tcpLen one beyond", 40, 0, 41, false},
      {"tcpLen 65535", 40, 0, 0xFFFF, false},
      {"header at the end, tcpLen 21", 60, 40, 21, false},
      {"header at the end, tcpLen 20", 60, 40, 20, true},
      {"tcpLen 0", 20, 0, 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const p = pktOf(HdrTest::Bytes(c.held, '\x7E'));
    auto v4 = tcpHdrWrapperFactory(p, c.at);
    auto v6 = tcpHdrWrapperIpv6Factory(p, c.at);
    v4->tcpLenIs(c.tcpLen);
    v6->tcpLenIs(c.tcpLen);
    if (c.summed) {
      // The IPv4 addresses were not set on the wrapper, so a pseudo-header with just protocol and
      // length must give the same sum. A tcpLen of 0, shorter than the header itself, is summed
      // too.
      TcpPseudoHdr ph;
      ph.protocolIs(IpProto(6));
      ph.tcpLenIs(TcpLen(c.tcpLen));
      EXPECT_EQ(v4->computedChecksum(), v4->header()->computedChecksumU16(ph));
      EXPECT_NE(v6->computedChecksum(), TcpHdrWrapperBase::truncatedChecksum);
    } else {
      // The refusal comes back as an ordinary return value, not an exception, so callers have to
      // compare against it.
      EXPECT_EQ(v4->computedChecksum(), TcpHdrWrapperBase::truncatedChecksum);
      EXPECT_EQ(v6->computedChecksum(), TcpHdrWrapperBase::truncatedChecksum);
    }
  }
}

TEST(TcpHdr, PseudoHeadersCompareEveryField) {
  TcpPseudoHdr a;
  a.tcpLenIs(TcpLen(20));
  TcpPseudoHdr b = a;
  EXPECT_TRUE(a == b);
  b.protocolIs(IpProto(6));
  EXPECT_TRUE(a != b);
  TcpPseudoHdrIpv6 c;
  // Needs more than 16 bits: the length in the IPv6 pseudo-header is 32 bits wide, and a narrower
  // path would leave 0x2345.
  c.tcpLenU32Is(0x00012345);
  EXPECT_EQ(c.tcpLen(), TcpLenIp6(0x00012345));
  TcpPseudoHdrIpv6 d = c;
  EXPECT_TRUE(c == d);
  // The padding takes part in the comparison as well, so two headers that differ in nothing else
  // are unequal.
  d.zeroIs(1);
  EXPECT_TRUE(c != d);
  EXPECT_NE(valueToStrep(c).find("Value('Orvan::TcpPseudoHdrIpv6', ** {'src': "), std::string::npos);
}

TEST(TcpHdrDeathTest, WrappersBindUpToTheSegmentEnd) {
  // With 30 bytes, offset 10 leaves exactly the 20 of a header and offset 11 leaves 19. Binding
  // too late ends the process, unlike a tcpLen that is too large, which yields a refusal value.
  Pkt::Ptr const p = pktOf(zeros(30));
  EXPECT_TRUE(tcpHdrWrapperFactory(p, 10)->header() != nullptr);
  EXPECT_TRUE(tcpHdrWrapperIpv6Factory(p, 10)->header() != nullptr);
  EXPECT_DEATH(tcpHdrWrapperFactory(p, 11), HdrTest::bindPattern("TcpHdr", "TcpHdr"));
  EXPECT_DEATH(tcpHdrWrapperIpv6Factory(p, 11), HdrTest::bindPattern("TcpHdr", "TcpHdr"));
}

}  // namespace
