// Ethernet, 802.1Q, LLC and SNAP: the EtherType decoders, the search for the IP header
// behind tags, and the bit fields of the tag.
#include <Orvan/Ethernet.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

// Builds frames from raw bytes and checks how the wrappers classify them and where they find the
// IP header. A 14-byte Ethernet header and 4-byte tags are simply concatenated, so the IP header
// lies at 14 plus 4 for each tag. The search is tried through the wrappers and through the free
// ipHdrOffset, which is told how many bytes it may read. The remaining tests cover the type
// decoders, the bit fields of a tag and the LLC and SNAP headers, mostly by writing a field and
// then looking at the packet's bytes.
Bytes ethHeader(U16 type) {
  return bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, type >> 8, type & 0xFF});
}
// The type in a tag names what comes after that tag, so the last tag of a chain carries the
// payload's type, and the first is announced by the header before it.
Bytes tag(U16 tci, U16 type) { return bytes({tci >> 8, tci & 0xFF, type >> 8, type & 0xFF}); }

TEST(Ethernet, IpHdrOffsetFollowsTagsWithinTheBytesHeld) {
  struct Case {
    char const* name;
    Bytes frame;
    // Counted from the start of the frame; 0 means that no IP header was found. An IP type alone
    // is enough for an offset: the IPv6 rows end right after the type, so a nonzero answer does
    // not promise that the IP header's own bytes are held.
    U32 expect;
  } const cases[] = {
      {"untagged IPv4", ethHeader(0x0800) + Bytes(20, 'x'), 14},
      {"untagged IPv6", ethHeader(0x86DD), 14},
      {"one tag, IPv6", ethHeader(0x8100) + tag(5, 0x86DD), 18},
      {"two tags, IPv4", ethHeader(0x8100) + tag(5, 0x8100) + tag(6, 0x0800), 22},
      {"802.1ad outer tag is not followed", ethHeader(0x88A8) + tag(5, 0x0800), 0},
      {"0x9100 is not followed", ethHeader(0x9100) + tag(5, 0x0800), 0},
      {"MPLS is not followed", ethHeader(0x8847) + tag(5, 0x0800), 0},
      {"tagged, cut two bytes into the tag", ethHeader(0x8100) + bytes({0, 5}), 0},
      {"tagged, exactly the tag held", ethHeader(0x8100) + tag(5, 0x0800), 18},
      {"a tag carrying an 802.2 length", ethHeader(0x8100) + tag(5, 1500), 0},
      {"an 802.2 frame", ethHeader(1500) + Bytes(20, 'x'), 0},
      {"ARP", ethHeader(0x0806) + Bytes(28, 'x'), 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ethHdrWrapperFactory(pktOf(c.frame), 0);
    EXPECT_EQ(w->ipHdrOffset(), c.expect);
    EXPECT_EQ(ipHdrOffset(reinterpret_cast<EthHdr const*>(c.frame.data()), U32(c.frame.size())), c.expect);
  }
}

TEST(Ethernet, IpHdrOffsetOfALongTagChainIsALoop) {
  // Thousands of tags: a search that recursed per tag would need as many frames.
  U32 const tags = 15000;
  Bytes frame = ethHeader(0x8100);
  // Appends 14999 tags that each announce another; the one added after the copy is the 15000th and
  // announces IPv4, which puts the IP header at 14 + 60000 = 60014.
  for (U32 i = 0; i + 1 < tags; ++i) frame += tag(U16(i), 0x8100);
  Bytes const chain = frame;
  frame += tag(1, 0x0800);
  EXPECT_EQ(ethHdrWrapperFactory(pktOf(frame), 0)->ipHdrOffset(), 14 + 4 * tags);
  // The same chain ending at the segment's end, still asking for one more tag.
  EXPECT_EQ(ethHdrWrapperFactory(pktOf(chain), 0)->ipHdrOffset(), 0u);

  // From a tag, and from a wrapper bound further in.
  Pkt::Ptr const p = pktOf(ethHeader(0x8100) + tag(7, 0x8100) + tag(8, 0x86DD));
  // The answer counts from the header asked, not from the frame. The IP header is at 22, so the
  // tag at 14 gives 8 and the tag at 18 gives 4.
  EXPECT_EQ(eth8021QHdrWrapperFactory(p, 14)->ipHdrOffset(), 8u);
  EXPECT_EQ(eth8021QHdrWrapperFactory(p, 18)->ipHdrOffset(), 4u);
  // A tag needs four bytes; told of three, the search gives up although the packet goes on.
  EXPECT_EQ(ipHdrOffset(reinterpret_cast<Eth8021QHdr const*>(p->front() + 14), 3), 0u);
}

TEST(Ethernet, EtherTypeDecoders) {
  struct Case {
    U16 type;
    EthType eth;  // through EthHdrWrapper
    EthType tag;  // through Eth8021QHdrWrapper
  } const cases[] = {
      {0x0800, EthType::ethTypeIp, EthType::ethTypeIp},
      {0x0806, EthType::ethTypeArpIp, EthType::ethTypeArpIp},
      {0x8100, EthType::ethTypeDot1Q, EthType::ethTypeDot1Q},
      {0x86DD, EthType::ethTypeIp6, EthType::ethTypeIp6},
      {0x8847, EthType::ethTypeMpls, EthType::ethTypeMpls},
      {0x88F7, EthType::ethTypePtp, EthType::ethTypePtp},
      {0x8902, EthType::ethTypeCfm, EthType::ethTypeCfm},
      {0x9100, EthType::ethTypeQinQ, EthType::ethTypeUnknown},
      {0x88A8, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {0x88B7, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {0x88E7, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {0xD28B, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {0x0000, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {1500, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
      {0x1234, EthType::ethTypeUnknown, EthType::ethTypeUnknown},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ethHdrWrapperFactory(pktOf(ethHeader(c.type)), 0)->ethType(), c.eth);
    // The two decoders differ on 0x9100, which is known in the Ethernet header and unknown inside
    // a tag, hence the two expected columns.
    EXPECT_EQ(eth8021QHdrWrapperFactory(pktOf(tag(0, c.type)), 0)->ethType(), c.tag);
  }
  EXPECT_EQ(EthTypeInstance(0xD28B), EthType::ethTypeTolvek) << "the enumeration has what a decoder does not know";
}

TEST(Ethernet, LlcTypeAndWritesThroughTheWrapper) {
  Pkt::Ptr const p = pktOf(ethHeader(1500));
  auto w = ethHdrWrapperFactory(p, 0);
  EXPECT_TRUE(w->llcType());
  // The boundary lies between 1535 and 1536 (0x0600): below it the field counts as an 802.2
  // length, from there on as an EtherType.
  w->typeOrLenIs(1535);
  EXPECT_TRUE(w->llcType());
  w->typeOrLenIs(1536);
  EXPECT_FALSE(w->llcType());

  w->dstIs(EthAddr(0xFFFF, 0xFFFF, 0xFFFF));
  w->srcIs(EthAddr(0x0011, 0x2233, 0x4455));
  w->ethTypeIs(EthType::ethTypeTolvek);  // stored as it is, though the decoder does not know it
  EXPECT_EQ(p->stringValue(),
            bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD2, 0x8B}));
  EXPECT_EQ(w->typeOrLen(), 0xD28B);
  EXPECT_EQ(w->ethType(), EthType::ethTypeUnknown);
  EXPECT_EQ(w->src(), EthAddr(0x0011, 0x2233, 0x4455));
}

TEST(Ethernet, TagControlBitFields) {
  Pkt::Ptr const p = pktOf(tag(0xB123, 0x0800));  // priority 5, CFI 1, VLAN 0x123
  auto w = eth8021QHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->tagControlPriority(), 5);
  EXPECT_TRUE(w->tagControlCfi());
  EXPECT_EQ(w->tagControlVlanId(), 0x123);

  w->tagControlVlanIdIs(0x1FFF);
  EXPECT_EQ(w->tagControl().value(), 0xBFFF) << "VLAN id masked to 12 bits, priority and CFI kept";
  // Only the low three bits fit: 9 is 1001 in binary, so 001 is stored. With CFI still set the top
  // four bits become 0011, which turns 0xBFFF into 0x3FFF.
  w->tagControlPriorityIs(9);
  EXPECT_EQ(w->tagControlPriority(), 1);
  EXPECT_EQ(w->tagControl().value(), 0x3FFF);
  w->tagControlCfiIs(false);
  EXPECT_EQ(w->tagControl().value(), 0x2FFF);
  w->ethTypeIs(EthType::ethTypeIp6);
  EXPECT_EQ(p->stringValue(), bytes({0x2F, 0xFF, 0x86, 0xDD}));
  w->tagControlIs(Eth8021QTagControl(0x0005));
  EXPECT_EQ(w->tagControlVlanId(), 5);
}

TEST(Ethernet, LlcAndSnap) {
  struct Case {
    Bytes llc;
    bool snap;
  } const cases[] = {
      {bytes({0xAA, 0xAA, 0x03}), true},
      {bytes({0x42, 0x42, 0x03}), false},  // spanning tree
      {bytes({0xAA, 0xAA, 0x13}), false},
      {bytes({0xAA, 0xAB, 0x03}), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(HdrTest::hex(c.llc));
    // All three bytes decide: the last two rows each differ from the SNAP pattern in a single byte
    // and are refused.
    EXPECT_EQ(eth8022LlcHdrWrapperFactory(pktOf(c.llc), 0)->snap(), c.snap);
  }
  auto llc = eth8022LlcHdrWrapperFactory(pktOf(bytes({0x42, 0x42, 0x03})), 0);
  EXPECT_EQ(llc->dsap(), Eth8022LlcHdr::stpSap());
  EXPECT_EQ(llc->control(), Eth8022LlcHdr::pduControl());
  llc->dsapIs(Eth8022LlcHdr::snapSap());
  llc->ssapIs(Eth8022LlcHdr::snapSap());
  EXPECT_TRUE(llc->snap());

  Pkt::Ptr const p = pktOf(bytes({0x77, 0x77, 0x77, 0x01, 0x0B}));
  auto snap = eth8022SnapHdrWrapperFactory(p, 0);
  // The organization code has 24 bits, so the top byte 0x12 is dropped. The 0x77 filling shows
  // that the zero bytes are really written and that the local code after them is untouched.
  snap->orgCodeIs(0x1200000C);
  EXPECT_EQ(p->stringValue(), bytes({0x00, 0x00, 0x0C, 0x01, 0x0B}));
  EXPECT_EQ(snap->orgCode(), Eth8022SnapHdr::pvstOrgCode());
  EXPECT_EQ(snap->localCode(), Eth8022SnapHdr::pvstLocalCode());
  // Replaces the middle byte of the three: 0x00000C becomes 0x00AB0C.
  snap->orgCode1Is(0xAB);
  EXPECT_EQ(snap->orgCode(), 0x00AB0Cu);
  snap->localCodeIs(0x86DD);
  EXPECT_EQ(p->stringValue(), bytes({0x00, 0xAB, 0x0C, 0x86, 0xDD}));
}

}  // namespace
