// The header scheme as every header follows it: where a wrapper binds and where it refuses,
// what the packet's segments and offsets mean to it, and the shared texts of field types and
// enumerations.
#include <Kel/Exception.h>
#include <Orvan/ArpWrapper.h>
#include <Orvan/Ethernet.h>
#include <Orvan/GreHdr.h>
#include <Orvan/Ip6Hdr.h>
#include <Orvan/IpHdr.h>
#include <Orvan/MimHdr.h>
#include <Orvan/MplsHdr.h>
#include <Orvan/VxlanHdr.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bindPattern;
using HdrTest::pktOf;
using HdrTest::zeros;

struct Binding {
  char const* unit;
  char const* overlay;
  U32 size;  // the bytes tested at binding
  std::function<void(Pkt::Ptr const&, U32)> make;
};

template <auto factory>
std::function<void(Pkt::Ptr const&, U32)> maker() {
  return [](Pkt::Ptr const& p, U32 off) { EXPECT_TRUE(factory(p, off)->header() != nullptr); };
}

Binding const bindings[] = {
    {"Ethernet", "EthHdr", 14, maker<ethHdrWrapperFactory>()},
    {"Ethernet", "Eth8021QHdr", 4, maker<eth8021QHdrWrapperFactory>()},
    {"Ethernet", "Eth8022LlcHdr", 3, maker<eth8022LlcHdrWrapperFactory>()},
    {"Ethernet", "Eth8022SnapHdr", 5, maker<eth8022SnapHdrWrapperFactory>()},
    {"IpHdr", "IpHdr", 20, maker<ipHdrWrapperFactory>()},
    {"IpHdr", "IpHdrOptionCommon", 1, maker<ipHdrOptionCommonWrapperFactory>()},
    {"IpHdr", "IpHdrOptionCommon", 1, maker<ipHdrRouterAlertOptionWrapperFactory>()},
    {"Ip6Hdr", "Ip6Hdr", 40, maker<ip6HdrWrapperFactory>()},
    {"Ip6Hdr", "Ip6HdrOptionCommon", 2, maker<ip6HdrOptionCommonWrapperFactory>()},
    {"Ip6Hdr", "Ip6HdrOptionCommon", 2, maker<ip6HdrRouterAlertOptionWrapperFactory>()},
    {"Ip6Hdr", "Ip6HdrPad1", 1, maker<ip6HdrPad1WrapperFactory>()},
    {"Ip6Hdr", "Ip6HdrPadN", 2, maker<ip6HdrPadNWrapperFactory>()},
    {"MplsHdr", "MplsHdr", 4, maker<mplsHdrWrapperFactory>()},
    {"MimHdr", "MimHdr", 6, maker<mimHdrWrapperFactory>()},
    {"GreHdr", "GreHdr", 4, maker<greHdrWrapperFactory>()},
    {"ArpWrapper", "EthArpIpHdr", 28, maker<ethArpIpHdrWrapperFactory>()},
    {"VxlanHdr", "VxlanHdr", 8, maker<vxlanHdrWrapperFactory>()},
};

TEST(HdrWrapperDeathTest, EveryWrapperBindsUpToTheSegmentEndAndNoFurther) {
  for (Binding const& b : bindings) {
    SCOPED_TRACE(b.overlay);
    Pkt::Ptr const p = pktOf(zeros(50));
    b.make(p, 50 - b.size);  // ends exactly at the segment's end
    b.make(p, 0);
    EXPECT_DEATH(b.make(p, 50 - b.size + 1), bindPattern(b.unit, b.overlay));
    // An offset near 2^32 must not wrap round into a small sum.
    EXPECT_DEATH(b.make(p, 0xFFFFFFFFu), bindPattern(b.unit, b.overlay));
    EXPECT_DEATH(b.make(pktOf(""), 0), bindPattern(b.unit, b.overlay));
  }
}

TEST(HdrWrapper, BindsAtTheStartOfTheFirstSegment) {
  Pkt::Ptr const p = pktOf(HdrTest::bytes({0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2}));
  auto w = ipHdrWrapperFactory(p, 0);
  EXPECT_EQ(reinterpret_cast<U8*>(w->header()), p->front());
  EXPECT_EQ(w->offset(), 0u);
  EXPECT_EQ(w->pkt(), p);
  EXPECT_EQ(w->version(), IpVersion(4));

  // The packet's begin offset plays no part, and moving it leaves a bound header in place.
  p->beginOffsetIs(8);
  EXPECT_EQ(reinterpret_cast<U8*>(w->header()), p->front());
  auto later = ipHdrWrapperFactory(p, 0);
  EXPECT_EQ(later->header(), w->header());
  EXPECT_EQ(w->ttl(), IpTtl(64));
}

TEST(HdrWrapperDeathTest, PrivateHeadDataIsTheFirstSegment) {
  Pkt::Ptr const p = pktOf(zeros(40));
  p->newPrivateHeadData(14);
  ASSERT_EQ(p->frontBytes(), 14u);
  // Offset 0 is the private data's first byte: an Ethernet header fits there exactly...
  auto eth = ethHdrWrapperFactory(p, 0);
  EXPECT_EQ(reinterpret_cast<U8*>(eth->header()), p->front());
  eth->typeOrLenIs(0x0800);
  EXPECT_EQ(p->rawByte(12), 0x08);
  // ...but nothing that would run on into the shared data binds, so the shared bytes
  // cannot be reached at all.
  EXPECT_DEATH(ipHdrWrapperFactory(p, 0), bindPattern("IpHdr", "IpHdr"));
  EXPECT_DEATH(ipHdrWrapperFactory(p, 14), bindPattern("IpHdr", "IpHdr"));
  // The search needs only the Ethernet header held: it names the IP header's place even
  // though no wrapper could bind there.
  EXPECT_EQ(eth->ipHdrOffset(), 14u);
  eth->typeOrLenIs(0x8100);
  EXPECT_EQ(eth->ipHdrOffset(), 0u) << "a tag beyond the segment is not read";
}

TEST(HdrWrapper, KeepsThePacketAliveAndWritesInPlace) {
  Pkt::Ptr p = pktOf(zeros(20));
  Pkt::Ptr const copy = globalPktManager()->newShallowCopy(p);
  auto w = ipHdrWrapperFactory(p, 0);
  U32 const refs = p->references();
  Pkt* raw = p.ptr();
  p = nullptr;
  EXPECT_EQ(raw->references(), refs - 1) << "the wrapper holds its own reference";
  w->ttlIs(IpTtl(7));
  w->srcIs(IpAddr(0x0A000001));
  // A shallow copy shares the buffer, so it sees the write.
  EXPECT_EQ(copy->rawByte(8), 7);
  EXPECT_EQ(copy->rawByte(12), 10);
  EXPECT_EQ(copy->rawByte(15), 1);
  w = nullptr;
}

TEST(HdrWrapper, RebindsAfterThePacketMovesItsBytes) {
  Pkt::Ptr const p = pktOf(zeros(14));
  auto w = ethHdrWrapperFactory(p, 0);
  EthHdr* const old = w->header();
  // Head data beyond the head room gives the packet a new buffer; the binding stays where it
  // was until handleHeader() is called again.
  p->newSharedHeadData(4);
  EXPECT_EQ(w->header(), old);
  w->handleHeader();
  EXPECT_EQ(reinterpret_cast<U8*>(w->header()), p->front());
  w->headerIs(nullptr);
  EXPECT_EQ(w->header(), nullptr);
  EXPECT_EQ(w->ethType(), EthType::ethTypeUnknown) << "decoders of an unbound wrapper";
}

TEST(HdrWrapper, OverlayAndWrapperOverTheSameBytesAgree) {
  Pkt::Ptr const p = pktOf(HdrTest::bytes({0x46, 0xB8, 0x01, 0x00, 0x12, 0x34, 0x40, 0x00, 0x3F, 0x06, 0xAB, 0xCD,
                                           192,  168,  1,    1,    224,  0,    0,    5,    0x94, 0x04, 0,    0}));
  IpHdr const* h = reinterpret_cast<IpHdr const*>(p->front());
  auto w = ipHdrWrapperFactory(p, 0);
  EXPECT_EQ(h->headerBytes(), w->headerBytes());
  EXPECT_EQ(h->tos(), w->tos());
  EXPECT_EQ(h->totalLenU16(), w->totalLen());
  EXPECT_EQ(h->idU16(), w->id());
  EXPECT_EQ(h->dontFrag(), w->dontFrag());
  EXPECT_EQ(h->ttl(), w->ttl());
  EXPECT_EQ(h->protocol(), w->protocol());
  EXPECT_EQ(h->checksumU16(), w->checksum());
  EXPECT_EQ(h->src(), w->src());
  EXPECT_EQ(h->dst(), w->dst());
  EXPECT_EQ(h->computedChecksumU16(), w->computedChecksum());
  w->dontFragIs(false);
  EXPECT_FALSE(h->dontFrag());
}

TEST(HdrOverlay, SubByteFieldsKeepTheirNeighbours) {
  IpVersionAndHeaderLen b(0x45);
  b.headerLenIs(0x1F);
  EXPECT_EQ(b.value(), 0x4F);
  b.versionIs(0x16);
  EXPECT_EQ(b.value(), 0x6F);
  EXPECT_EQ(b.version(), 6);
  EXPECT_EQ(b.headerLen(), 15);

  // Bits<> itself: a field at the top of the word, one in the middle, the whole word.
  EXPECT_EQ((Bits<U32, 28, 4>::set(0x0FFFFFFFu, 0x1Au)), 0xAFFFFFFFu);
  EXPECT_EQ((Bits<U16, 4, 8>::set(0xF00Fu, 0x1FFu)), 0xFFFFu);
  EXPECT_EQ((Bits<U16, 4, 8>::get(0x0AB0u)), 0xABu);
  EXPECT_EQ((Bits<U32, 0, 32>::set(5u, 0xFFFFFFFFu)), 0xFFFFFFFFu);
}

TEST(HdrOverlay, DefaultBytes) {
  using HdrTest::image;
  struct Case {
    char const* name;
    HdrTest::Bytes made;
    HdrTest::Bytes expect;
  } const cases[] = {
      {"EthHdr", image(EthHdr()), zeros(14)},
      {"Eth8021QHdr", image(Eth8021QHdr()), zeros(4)},
      {"Eth8022LlcHdr", image(Eth8022LlcHdr()), zeros(3)},
      {"Eth8022SnapHdr", image(Eth8022SnapHdr()), zeros(5)},
      {"IpHdr (version 0, not 4)", image(IpHdr()), zeros(20)},
      {"IpHdrOptionCommon", image(IpHdrOptionCommon()), zeros(1)},
      {"IpHdrRouterAlertOption", image(IpHdrRouterAlertOption()), HdrTest::bytes({0x94, 0x04, 0x00, 0x00})},
      {"Ip6Hdr", image(Ip6Hdr()), zeros(40)},
      {"Ip6HdrOptionCommon", image(Ip6HdrOptionCommon()), zeros(2)},
      {"Ip6HdrRouterAlertOption", image(Ip6HdrRouterAlertOption()), HdrTest::bytes({0, 0, 0x05, 0x02, 0, 0})},
      {"Ip6HdrPad1", image(Ip6HdrPad1()), zeros(1)},
      {"Ip6HdrPadN", image(Ip6HdrPadN()), HdrTest::bytes({0x01, 0x00})},
      {"MplsHdr", image(MplsHdr()), zeros(4)},
      {"MimHdr", image(MimHdr()), zeros(6)},
      {"GreHdr", image(GreHdr()), zeros(4)},
      {"GreHdrCheckSumField", image(GreHdrCheckSumField()), zeros(4)},
      {"GreHdrKeyField", image(GreHdrKeyField()), zeros(4)},
      {"GreHdrSeqNumField", image(GreHdrSeqNumField()), zeros(4)},
      {"EthArpIpHdr", image(EthArpIpHdr()), zeros(28)},
      {"VxlanHdr", image(VxlanHdr()), zeros(8)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HdrTest::hex(c.made), HdrTest::hex(c.expect));
  }
  // Constructed in place, an overlay overwrites the packet's bytes with its defaults.
  Pkt::Ptr const p = pktOf(HdrTest::bytes({0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
  new (p->front() + 1) IpHdrRouterAlertOption();
  EXPECT_EQ(p->stringValue(), HdrTest::bytes({0xAA, 0x94, 0x04, 0x00, 0x00}));
}

template <class T>
std::string printed(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(HdrOverlay, FieldTypeTextsAndOrder) {
  EXPECT_EQ(printed(IpTotalLen(1500)), "Value('Orvan::IpTotalLen', ** {'v0': 5, 'v1': 220})");
  EXPECT_EQ(printed(IpTtl(64)), "64");
  EXPECT_EQ(printed(IpFragmentOffset(8191)), "8191");
  EXPECT_EQ(printed(IpVersionAndHeaderLen(0x45)), "69");
  EXPECT_EQ(printed(MplsLabelEntry(0x00010140)),
            "Value('Orvan::MplsLabelEntry', ** {'v0': 0, 'v1': 1, 'v2': 1, 'v3': 64})");
  EXPECT_EQ(printed(Eth8022LlcSap(0xAA)), "170");

  // Numbers compare by value; words numerically, whatever their bytes' order in memory.
  EXPECT_LT(IpTtl(3), IpTtl(200));
  EXPECT_GE(IpTtl(200), IpTtl(200));
  EXPECT_LT(IpTotalLen(0x00FF), IpTotalLen(0x0100));
  EXPECT_GT(VxlanFlags(0x08000000), VxlanFlags(0x00FFFFFF));
  EXPECT_NE(Eth8022LlcControl(3), Eth8022LlcControl(4));
  EXPECT_EQ(IpProto(17).hash(), 17u);
}

TEST(HdrOverlay, EnumerationTextsAndInstances) {
  EXPECT_EQ(stringValue(EthType(0x1234)), "EthType(4660)");
  EXPECT_EQ(stringValue(EthType::ethTypeTolvek), "ethTypeTolvek");
  EXPECT_EQ(printed(EthType::ethTypeIp6), "ethTypeIp6");
  EXPECT_EQ(EthTypeInstance(0xD28B), EthType::ethTypeTolvek);
  EXPECT_EQ(EthTypeInstance(Kel::String8("ethTypeCfm")), EthType::ethTypeCfm);
  EXPECT_EQ(EthSubTypeInstance(1), EthSubType::ethSubTypeTapAggHeaderTimestamping);
  EXPECT_EQ(stringValue(IpProtocolNumber(7)), "IpProtocolNumber(7)");
  EXPECT_EQ(stringValue(IpProtocolNumber(0xFFFFFFFFu)), "IpProtocolNumber(-1)");
  EXPECT_EQ(IpProtocolNumberInstance(58), IpProtocolNumber::ipProtoIcmpv6);

  struct Refusal {
    char const* name;
    std::function<void()> f;
    char const* text;
  } const refusals[] = {
      {"number", [] { EthTypeInstance(0x1234); }, "EthType"},
      {"name in another case", [] { EthTypeInstance(Kel::String8("ethtypeip")); }, "EthType"},
      {"subtype", [] { EthSubTypeInstance(0); }, "EthSubType"},
      {"protocol number", [] { IpProtocolNumberInstance(7); }, "IpProtocolNumber"},
      {"protocol name", [] { IpProtocolNumberInstance(Kel::String8("udp")); }, "IpProtocolNumber"},
  };
  for (Refusal const& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      r.f();
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

}  // namespace
