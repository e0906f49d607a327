// The IPv6 header: its first word, the next-header decoder, the dump, and the options
// (router alert reached only when whole, padding written when bound).
#include <Orvan/Ip6Hdr.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

// Builds a whole 40-byte IPv6 header: word0 goes out high byte first, then a fixed payload length
// of 0x0102, the next header and the hop limit. Source 2001:db8::1 and destination ff02::12 fill
// the last 32 bytes, so tests vary just the first word and two bytes.
Bytes header(U32 word0, U8 nextHeader, U8 hopLimit) {
  Bytes b = bytes({int(word0 >> 24), int(word0 >> 16 & 0xFF), int(word0 >> 8 & 0xFF), int(word0 & 0xFF), 0x01, 0x02,
                   nextHeader, hopLimit});
  b += bytes({0x20, 0x01, 0x0d, 0xb8}) + HdrTest::zeros(11) + bytes({1});
  b += bytes({0xff, 0x02}) + HdrTest::zeros(13) + bytes({0x12});
  return b;
}

TEST(Ip6Hdr, FirstWordFields) {
  // 0x6E012345 splits into version 6 (4 bits), traffic class 0xE0 (8 bits) and flow label 0x12345
  // (20 bits). The traffic class straddles the first two bytes, so a setter for one field must
  // leave its neighbours' bits in the same byte alone.
  Pkt::Ptr const p = pktOf(header(0x6E012345, 17, 64));
  auto w = ip6HdrWrapperFactory(p, 0);
  EXPECT_EQ(w->version(), Ip6Hdr::ipVersion6());
  EXPECT_EQ(w->trafficClass(), IpTrafficClass(0xE0));
  EXPECT_EQ(w->flowLabel(), IpFlowLabel(0x12345));
  w->flowLabelIs(IpFlowLabel(0x1FFFFF));
  EXPECT_EQ(w->header()->versionTrafficClassAndFlowLabel().value(), 0x6E0FFFFFu) << "masked to 20 bits";
  w->trafficClassIs(IpTrafficClass(0));
  EXPECT_EQ(w->header()->versionTrafficClassAndFlowLabel().value(), 0x600FFFFFu);
  // Masked to 4 bits, 0x14 becomes 4. The low half of byte 0 belongs to the traffic class, which
  // is 0 by now, hence 0x40.
  w->versionIs(IpVersion(0x14));
  EXPECT_EQ(p->rawByte(0), 0x40);
  EXPECT_EQ(w->payloadLen(), 0x0102);
  EXPECT_EQ(w->hopLimit(), 64);
  EXPECT_EQ(w->src(), Ip6Addr(0x20010db8, 0, 0, 1));
  EXPECT_EQ(w->dst(), Ip6Addr(0xff020000, 0, 0, 0x12));

  w->payloadLenIs(1280);
  w->hopLimitIs(255);
  w->srcIs(Ip6Addr(0xfe800000, 0, 0, 0xa));
  // Twelve bytes from offset 4: payload length 0x0500 (1280), next header 0x11 left as built, hop
  // limit 0xff, then the first half of the new source address.
  EXPECT_EQ(HdrTest::hex(p->stringValue().substr(4, 12)), "050011fffe80000000000000");
}

TEST(Ip6Hdr, NextHeaderDecoderKnowsWhatAnIpv6ChainCarries) {
  // The counter is wider than a byte on purpose: a U8 is always below 256 and the loop would not
  // end.
  for (U32 b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    bool const known = b == 0 || b == 1 || b == 2 || b == 6 || b == 17 || b == 43 || b == 44 || b == 58 || b == 59 ||
                       b == 60 || b == 103 || b == 112 || b == 253 || b == 254;
    IpProtocolNumber const expect = known ? IpProtocolNumber(b) : IpProtocolNumber::ipProtoUnknown;
    auto w = ip6HdrWrapperFactory(pktOf(header(0x60000000, U8(b), 1)), 0);
    EXPECT_EQ(w->protocolNum(), expect);
    // An extension header's common part must decode its next-header byte exactly as the fixed
    // header does, or a chain would be read differently after its first link.
    Ip6HdrOptionCommon o;
    o.nextHeaderIs(U8(b));
    EXPECT_EQ(o.nextHdrNum(), expect);
  }
  // AH and GRE are known to the IPv4 decoder only.
  IpHdr v4;
  v4.protocolIs(IpProto(51));
  EXPECT_EQ(v4.protocolNum(), IpProtocolNumber::ipProtoAh);
  Ip6Hdr v6;
  // The setter stores the plain number of the enum member, here 58, in the next-header byte.
  v6.protocolNumIs(IpProtocolNumber::ipProtoIcmpv6);
  EXPECT_EQ(v6.nextHeader(), 58);
}

TEST(Ip6Hdr, Dump) {
  std::ostringstream os;
  // The dump prints numbers in decimal: 0x0102 is 258, 0x12345 is 74565 and 0xE0 is 224.
  os << ip6HdrWrapperFactory(pktOf(header(0x6E012345, 17, 64)), 0)->header();
  EXPECT_EQ(os.str(),
            "dst: ff02::12 src: 2001:db8::1 hopLimit: 64 nextHeader: 17 Payload len 258\n"
            " version: 6 flowLabel: 74565 trafficClass: 224\n");
}

TEST(Ip6Hdr, PaddingWrappersWriteTheirBytesWhenBound) {
  Pkt::Ptr const p = pktOf(bytes({0xAA, 0xBB, 0xCC}));
  auto common = ip6HdrOptionCommonWrapperFactory(p, 0);
  EXPECT_EQ(p->stringValue(), bytes({0xAA, 0xBB, 0xCC})) << "other wrappers write nothing";
  EXPECT_EQ(common->nextHeader(), 0xAA);
  EXPECT_EQ(common->optionLength(), 0xBB);
  // Making this wrapper is already a write: type 1 and length 0 replace 0xAA and 0xBB, so bind it
  // just where padding is wanted.
  auto padN = ip6HdrPadNWrapperFactory(p, 0);
  EXPECT_EQ(p->stringValue(), bytes({0x01, 0x00, 0xCC}));
  // The length set here is lost again, because handleHeader puts both default bytes back.
  padN->lengthIs(4);
  padN->handleHeader();
  EXPECT_EQ(p->stringValue(), bytes({0x01, 0x00, 0xCC})) << "binding again writes again";
  auto pad1 = ip6HdrPad1WrapperFactory(p, 2);
  EXPECT_EQ(p->stringValue(), bytes({0x01, 0x00, 0x00}));
  EXPECT_EQ(pad1->pad(), Ip6HdrPad1::padValue());
  // The common wrapper still sits on offset 0 and writes over the padding through the same packet
  // bytes.
  common->nextHdrNumIs(IpProtocolNumber::ipProtoUdp);
  common->optionLengthIs(3);
  EXPECT_EQ(p->stringValue(), bytes({17, 3, 0x00}));
}

TEST(Ip6Hdr, OptionType) {
  // The action is the top 3 bits and the header type the low 5. Action 0xF is cut to 7, giving
  // 0xE0 + 0x05 = 0xE5; header type 0x3F is cut to 0x1F, giving 0xFF.
  Ip6HdrOptionType t(0x05);
  EXPECT_EQ(t.action(), 0);
  EXPECT_EQ(t.headerType(), 5);
  t.actionIs(0xF);  // masked to 3 bits
  EXPECT_EQ(t.value(), 0xE5);
  t.headerTypeIs(0x3F);
  EXPECT_EQ(t.value(), 0xFF);
  EXPECT_LT(Ip6HdrOptionType(1), Ip6HdrOptionType(2));
}

TEST(Ip6Hdr, RouterAlertWrapperReachesOnlyAWholeOption) {
  // Six bytes make the whole option: next header 58, option length 0, type 0x05, length 2 and a
  // 16-bit value of 1.
  Pkt::Ptr const p = pktOf(bytes({0x3A, 0x00, 0x05, 0x02, 0x00, 0x01}));
  auto w = ip6HdrRouterAlertOptionWrapperFactory(p, 0);
  ASSERT_NE(w->raHeader(), nullptr);
  EXPECT_EQ(w->nextHdrNum(), IpProtocolNumber::ipProtoIcmpv6);
  EXPECT_EQ(w->optionType().headerType(), Ip6HdrRouterAlertOption::headerTypeValue());
  EXPECT_EQ(w->optionType().action(), Ip6HdrRouterAlertOption::actionValue());
  EXPECT_EQ(w->length(), 2);
  EXPECT_EQ(w->optionValue(), 1);
  w->optionValueIs(0xABCD);
  w->optionTypeIs(Ip6HdrOptionType(0x25));
  w->lengthIs(7);
  EXPECT_EQ(p->stringValue(), bytes({0x3A, 0x00, 0x25, 0x07, 0xAB, 0xCD}));
  EXPECT_TRUE(w->raHeaderInstantiate());
  // Instantiating resets the common part as well: next header 0x3A is gone, so a caller has to set
  // it afterwards.
  EXPECT_EQ(p->stringValue(), bytes({0, 0, 0x05, 0x02, 0, 0}));
  EXPECT_EQ(w->raHeader()->action(), 0);
  EXPECT_EQ(w->raHeader()->headerType(), 5);

  // Two to five bytes held: bound on the common part, nothing beyond the bytes touched.
  for (size_t held = 2; held < 6; ++held) {
    SCOPED_TRACE(held);
    Bytes const b = bytes({0x3A, 0x00, 0x05, 0x02, 0x00}).substr(0, held);
    Pkt::Ptr const q = pktOf(b);
    auto r = ip6HdrRouterAlertOptionWrapperFactory(q, 0);
    EXPECT_EQ(r->nextHeader(), 0x3A);
    EXPECT_EQ(r->raHeader(), nullptr);
    // With five bytes held, type 0x05 and length 2 are in the packet, yet the getters give zero
    // defaults: the option is reachable as a whole or not at all.
    EXPECT_EQ(r->optionType(), Ip6HdrOptionType());
    EXPECT_EQ(r->length(), 0);
    EXPECT_EQ(r->optionValue(), 0);
    // The setters get all-ones values, so a single byte written by mistake would show in the
    // comparison with b.
    r->optionTypeIs(Ip6HdrOptionType(0xFF));
    r->lengthIs(0xFF);
    r->optionValueIs(0xFFFF);
    EXPECT_FALSE(r->raHeaderInstantiate());
    EXPECT_EQ(q->stringValue(), b);
  }
}

}  // namespace
