// The IPv4 header: sub-byte fields, the protocol decoder, the checksum over the header's own
// length (and only over bytes the packet holds), the dump, and the router-alert option.
#include <Orvan/IpHdr.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

// RFC 1071's worked example is not an IP header; this one is a capture whose checksum
// 0xB861 is known to be right.
Bytes const knownHeader = bytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7});

TEST(IpHdr, VersionAndHeaderLength) {
  Pkt::Ptr const p = pktOf(knownHeader);
  auto w = ipHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->version(), IpHdr::ipVersion4());
  EXPECT_EQ(w->headerLen(), IpHdrLen(5));
  EXPECT_EQ(w->headerBytes(), 20);
  w->headerLenIs(IpHdrLen(15));
  EXPECT_EQ(p->rawByte(0), 0x4F);
  w->headerLenIs(IpHdrLen(5));
  w->versionIs(IpVersion(6));
  EXPECT_EQ(p->rawByte(0), 0x65);
  w->versionIs(IpVersion(0x14));
  EXPECT_EQ(p->rawByte(0), 0x45) << "version masked to 4 bits";
  w->headerBytesIs(24);
  EXPECT_EQ(w->headerLen(), IpHdrLen(6));
  w->headerBytesIs(64);
  EXPECT_EQ(w->headerLen(), IpHdrLen(0)) << "beyond 60 the high bits are lost";
  EXPECT_EQ(w->version(), IpVersion(4));
}

TEST(IpHdrDeathTest, HeaderBytesMustBeWords) {
  auto w = ipHdrWrapperFactory(pktOf(knownHeader), 0);
  EXPECT_DEATH(w->headerBytesIs(22), HdrTest::assertPattern("IpHdr", "(b % 4) == 0"));
}

TEST(IpHdr, FragmentFlagsAndOffset) {
  Pkt::Ptr const p = pktOf(knownHeader);  // flags word 0x4000
  auto w = ipHdrWrapperFactory(p, 0);
  EXPECT_TRUE(w->dontFrag());
  EXPECT_FALSE(w->moreFrag());
  EXPECT_FALSE(w->reservedFragFlag());
  EXPECT_EQ(w->fragmentOffset(), IpFragmentOffset(0));
  w->fragmentOffsetIs(IpFragmentOffset(0x2001));
  EXPECT_EQ(w->header()->fragmentOffsetAndFlags().value(), 0x4001) << "offset masked to 13 bits, DF kept";
  w->moreFragIs(true);
  EXPECT_EQ(w->header()->fragmentOffsetAndFlags().value(), 0x6001);
  w->reservedFragFlagIs(true);
  w->dontFragIs(false);
  EXPECT_EQ(p->rawByte(6), 0xA0);
  EXPECT_EQ(p->rawByte(7), 0x01);
  EXPECT_EQ(w->fragmentOffset(), IpFragmentOffset(1));
}

TEST(IpHdr, PayloadLengthWrapsRound) {
  IpHdr h;
  h.headerLenIs(IpHdrLen(5));
  h.totalLenU16Is(40);
  EXPECT_EQ(h.payloadLen(), 20);
  h.totalLenU16Is(10);
  EXPECT_EQ(h.payloadLen(), 65526);
}

TEST(IpHdr, ProtocolDecoderKnowsWhatIpv4Carries) {
  for (U32 b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    bool const known = b == 1 || b == 2 || b == 6 || b == 17 || b == 46 || b == 47 || b == 51 || b == 89 || b == 94 ||
                       b == 103 || b == 112 || b == 115 || b == 124 || b == 132 || b == 253 || b == 254;
    IpHdr h;
    h.protocolIs(IpProto(U8(b)));
    EXPECT_EQ(h.protocolNum(), known ? IpProtocolNumber(b) : IpProtocolNumber::ipProtoUnknown);
  }
  EXPECT_EQ(IpProtocolNumberInstance(58), IpProtocolNumber::ipProtoIcmpv6) << "a member the decoder does not know";
  IpHdr h;
  h.protocolNumIs(IpProtocolNumber::ipProtoGre);
  EXPECT_EQ(h.protocol(), IpProto(47));
}

TEST(IpHdr, ChecksumOverTheHeaderAndItsOptions) {
  Pkt::Ptr const p = pktOf(knownHeader);
  auto w = ipHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->checksum(), 0xB861);
  EXPECT_EQ(w->computedChecksum(), 0) << "a right checksum sums to 0";
  w->checksumIs(0);
  EXPECT_EQ(w->computedChecksum(), 0xB861);

  // With a router-alert option the sum covers 24 bytes.
  Bytes withOption = knownHeader + bytes({0x94, 0x04, 0x00, 0x00});
  withOption[0] = 0x46;
  Pkt::Ptr const q = pktOf(withOption);
  auto v = ipHdrWrapperFactory(q, 0);
  v->checksumIs(0);
  v->checksumIs(v->computedChecksum());
  EXPECT_EQ(v->computedChecksum(), 0);
  q->rawByteIs(21, 0x05);  // a change in the option shows
  EXPECT_NE(v->computedChecksum(), 0);
}

TEST(IpHdr, ChecksumReadsOnlyTheBytesHeld) {
  // A header that claims 60 bytes in a packet that holds 24 of them: the packet's buffer is
  // exactly 24 bytes, so a read past them would be caught under ASan.
  struct Case {
    char const* name;
    U8 firstByte;
    size_t held;
    bool summed;
  } const cases[] = {
      {"claims 60, 24 held", 0x4F, 24, false},
      {"claims 24, 23 held", 0x46, 23, false},
      {"claims 24, 24 held", 0x46, 24, true},
      {"claims 20, 20 held", 0x45, 20, true},
      {"claims 8 (a broken header), 20 held", 0x42, 20, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = knownHeader + Bytes(40, '\x01');
    b[0] = char(c.firstByte);
    b.resize(c.held);
    Pkt::Ptr const p = pktOf(b);
    auto w = ipHdrWrapperFactory(p, 0);
    U16 const expect = c.summed ? ipChecksumCalc(b.data(), w->headerBytes()).value() : IpHdrWrapper::truncatedChecksum;
    EXPECT_EQ(w->computedChecksum(), expect);
  }
  // The same through a wrapper bound further into the packet.
  Bytes b = Bytes(10, '\0') + knownHeader;
  b[10] = 0x47;  // 28 bytes claimed, 20 held from offset 10
  EXPECT_EQ(ipHdrWrapperFactory(pktOf(b), 10)->computedChecksum(), IpHdrWrapper::truncatedChecksum);
  EXPECT_NE(IpHdrWrapper::truncatedChecksum, 0) << "never taken for a right checksum";
}

// A header is printed where a packet failed its check: its length may claim bytes the
// packet does not hold, and the computed checksum is then the bounded one.
TEST(IpHdr, Dump) {
  struct Case {
    char const* name;
    U8 versionAndLength;
    char const* text;
  } const cases[] = {
      {"whole header", 0x45,
       "dst: 192.168.0.199 src: 192.168.0.1 proto: 17 len: 115 header len 20\n"
       " id: 0 ttl: 64 checksum: 47201 computed checksum: 0\n"},
      {"60 bytes claimed, 20 held", 0x4F,
       "dst: 192.168.0.199 src: 192.168.0.1 proto: 17 len: 115 header len 60\n"
       " id: 0 ttl: 64 checksum: 47201 computed checksum: 65535\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = knownHeader;
    b[0] = char(c.versionAndLength);
    auto w = ipHdrWrapperFactory(pktOf(b), 0);
    std::ostringstream os;
    os << *w;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(IpHdr, AddressesAndPlainFields) {
  Pkt::Ptr const p = pktOf(HdrTest::zeros(20));
  auto w = ipHdrWrapperFactory(p, 0);
  w->srcIs(IpAddr(0x0A000001));
  w->dstIs(IpAddr(0xE0000005));
  w->tosIs(IpTos(0xB8));
  w->totalLenIs(1500);
  w->idIs(0x1234);
  w->ttlIs(IpTtl(255));
  w->protocolNumIs(IpProtocolNumber::ipProtoUdp);
  EXPECT_EQ(HdrTest::hex(p->stringValue()), "00b805dc12340000ff1100000a000001e0000005");
  EXPECT_EQ(w->protocol(), IpProto(17));
  EXPECT_EQ(w->protocolNum(), IpProtocolNumber::ipProtoUdp);
  EXPECT_EQ(w->totalLen(), 1500);
  EXPECT_EQ(w->id(), 0x1234);
}

TEST(IpHdr, OptionTypeByte) {
  Pkt::Ptr const p = pktOf(bytes({0x94}));
  auto w = ipHdrOptionCommonWrapperFactory(p, 0);
  EXPECT_TRUE(w->copied());
  EXPECT_EQ(w->optionClass(), 0);
  EXPECT_EQ(w->number(), 20);
  w->optionClassIs(6);  // masked to 2 bits
  EXPECT_EQ(p->rawByte(0), 0xD4);
  w->numberIs(0x3F);
  EXPECT_EQ(p->rawByte(0), 0xDF);
  w->copiedIs(false);
  EXPECT_EQ(p->rawByte(0), 0x5F);
}

TEST(IpHdr, RouterAlertWrapperReachesOnlyAWholeOption) {
  // The whole option held: fields read and write, instantiate writes the defaults.
  Pkt::Ptr const p = pktOf(bytes({0x45, 0x94, 0x04, 0x12, 0x34}));
  auto w = ipHdrRouterAlertOptionWrapperFactory(p, 1);
  ASSERT_NE(w->raHeader(), nullptr);
  EXPECT_EQ(static_cast<void*>(w->raHeader()), static_cast<void*>(w->header()));
  EXPECT_EQ(w->length(), NetU8(4));
  EXPECT_EQ(w->optionValue(), 0x1234);
  w->optionValueIs(0xBEEF);
  w->lengthIs(NetU8(9));
  EXPECT_EQ(p->stringValue(), bytes({0x45, 0x94, 0x09, 0xBE, 0xEF}));
  EXPECT_TRUE(w->raHeaderInstantiate());
  EXPECT_EQ(p->stringValue(), bytes({0x45, 0x94, 0x04, 0x00, 0x00}));

  // One to three bytes held: the wrapper binds on the type byte, and nothing past the
  // packet's bytes is read or written (the buffer is exactly this long).
  for (size_t held = 1; held < 4; ++held) {
    SCOPED_TRACE(held);
    Bytes const b = Bytes(3, '\x77') + bytes({0x94, 0x04, 0x00}).substr(0, held);
    Pkt::Ptr const q = pktOf(b);
    auto r = ipHdrRouterAlertOptionWrapperFactory(q, 3);
    EXPECT_TRUE(r->copied());
    EXPECT_EQ(r->number(), 20);
    EXPECT_EQ(r->raHeader(), nullptr);
    EXPECT_EQ(r->length(), NetU8(0));
    EXPECT_EQ(r->optionValue(), 0);
    r->lengthIs(NetU8(4));
    r->optionValueIs(0xFFFF);
    EXPECT_FALSE(r->raHeaderInstantiate());
    EXPECT_EQ(q->stringValue(), b);
  }
  EXPECT_FALSE(ipHdrRouterAlertOptionWrapperFactory(pktOf(HdrTest::zeros(4)), 0)->raHeader() == nullptr);
}

}  // namespace
