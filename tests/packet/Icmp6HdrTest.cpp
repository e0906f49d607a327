// ICMPv6 and neighbour discovery: the decoders, the flag fields, the checksum, the texts and
// the option overlays, read back from messages that scapy built and checksummed.
#include <Orvan/Icmp6Hdr.h>
#include <Orvan/Checksum.h>
#include <Orvan/Ip6Hdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "HdrTestSupport.h"
#include "PktUtilsTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Runs the full range of the type byte through both overlays. A byte the enumeration knows must
// come back as the enumerator of the same number, and the rest must collapse into the unknown one.
// A type added to either decoder also needs adding to the matching condition here, or the sweep
// fails at that byte.
TEST(Icmp6Hdr, DecodersKnowTheirMembersOnly) {
  Icmp6Hdr h;
  for (int b = 0; b < 256; ++b) {
    h.typeIs(U8(b));
    // Messages 5 to 127, 130 to 132 and 137 upwards count as unknown, so 130 decodes to
    // icmp6TypeUnknown although the wire byte itself stays 130.
    bool const known = b == 1 || b == 2 || b == 3 || b == 4 || b == 128 || b == 129 || (b >= 133 && b <= 136);
    EXPECT_EQ(h.typeNum(), known ? Icmp6TypeNumber(b) : Icmp6TypeNumber::icmp6TypeUnknown) << b;
    Icmp6OptionCommonHdr o;
    o.typeIs(U8(b));
    bool const option = (b >= 1 && b <= 5) || b == 25 || b == 31;
    EXPECT_EQ(o.typeNum(), option ? Icmp6OptionTypeNumber(b) : Icmp6OptionTypeNumber::icmp6OptionTypeUnknown) << b;
  }
  // The typed setter goes the opposite way, from enumerator to byte; 136 is the upper end of the
  // neighbour discovery range accepted above.
  h.typeNumIs(Icmp6TypeNumber::icmp6TypeNeighborAdvertisement);
  EXPECT_EQ(h.type(), 136);
}

// The two directions treat an unlisted value differently. Turning it into text falls back to the
// enumeration's name with the number in brackets, while building an enumerator from a number or a
// name throws a Kel::RangeException whose message is the enumeration's name.
TEST(Icmp6Hdr, EnumerationTextsAndConversions) {
  EXPECT_EQ(stringValue(Icmp6TypeNumber::icmp6TypeDestUnReachable), "icmp6TypeDestUnReachable");
  EXPECT_EQ(stringValue(Icmp6TypeNumber(130)), "Icmp6TypeNumber(130)");
  EXPECT_EQ(stringValue(Icmp6OptionTypeNumber(24)), "Icmp6OptionTypeNumber(24)");
  EXPECT_EQ(stringValue(Icmp6RouterAdvtRouterPreferenceType::reserved), "reserved");
  EXPECT_EQ(stringValue(Icmp6RouterAdvtRouterPreferenceType(7)), "Icmp6RouterAdvtRouterPreferenceType(7)");
  // The U32 argument picks the conversion by number and Kel::String8 the one by name.
  EXPECT_EQ(Icmp6TypeNumberInstance(U32(135)), Icmp6TypeNumber::icmp6TypeNeighborSolicitation);
  EXPECT_EQ(Icmp6OptionTypeNumberInstance(Kel::String8("icmp6OptionTypeMtu")), Icmp6OptionTypeNumber::icmp6OptionTypeMtu);
  EXPECT_EQ(Icmp6RouterAdvtRouterPreferenceTypeInstance(U32(3)), Icmp6RouterAdvtRouterPreferenceType::low);
  // Each row must throw. The names differ from real enumerators only in the case of a letter, so
  // matching is case-sensitive; the preference 4 is the first number that two bits cannot hold.
  struct Refusal {
    std::function<void()> call;
    char const* text;
  } const refusals[] = {
      {[] { Icmp6TypeNumberInstance(U32(130)); }, "Icmp6TypeNumber"},
      {[] { Icmp6TypeNumberInstance(Kel::String8("icmp6typeEchoReply")); }, "Icmp6TypeNumber"},
      {[] { Icmp6OptionTypeNumberInstance(U32(6)); }, "Icmp6OptionTypeNumber"},
      {[] { Icmp6RouterAdvtRouterPreferenceTypeInstance(U32(4)); }, "Icmp6RouterAdvtRouterPreferenceType"},
      {[] { Icmp6RouterAdvtRouterPreferenceTypeInstance(Kel::String8("Low")); }, "Icmp6RouterAdvtRouterPreferenceType"},
  };
  for (Refusal const& r : refusals) {
    SCOPED_TRACE(r.text);
    try {
      r.call();
      // Reached only when the call returned normally. An exception of another type is not caught
      // here and fails the test through gtest.
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), r.text);
    }
  }
}

// One byte holds the flags: managed 0x80, other 0x40, home agent 0x20, preference in bits 4 and 3,
// proxy 0x04, reserved in bits 1 and 0. The steps build on one another, so each expected byte
// depends on the writes before it and they cannot be reordered freely.
TEST(Icmp6Hdr, RouterAdvertisementFlags) {
  Pkt::Ptr const p = pktOf(bytes({64, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto w = icmp6RouterAdvertisementHdrWrapperFactory(p, 0);
  EXPECT_TRUE(w->managedConfigFlag());
  EXPECT_FALSE(w->otherConfigFlag());
  EXPECT_FALSE(w->homeAgentFlag());
  EXPECT_EQ(w->routerPreference(), Icmp6RouterAdvtRouterPreferenceType::medium);
  EXPECT_FALSE(w->neighborDiscoveryProxyFlag());
  EXPECT_EQ(w->reservedFlag(), 0);
  // Low is 3, and 3 shifted left by 3 is 0x18; with the managed flag's 0x80 still set the byte
  // becomes 0x98.
  w->routerPreferenceIs(Icmp6RouterAdvtRouterPreferenceType::low);
  EXPECT_EQ(p->rawByte(1), 0x98);
  // 0xFF is cut to 0x03 before it is merged, so 0x98 becomes 0x9B and the proxy flag next to the
  // field stays clear.
  w->reservedFlagIs(0xFF);
  EXPECT_EQ(p->rawByte(1), 0x9B) << "only bits 1..0";
  // Clearing managed takes 0x9B to 0x1B; adding 0x04, 0x20 and 0x40 gives 0x7F, with preference
  // and reserved bits unchanged.
  w->managedConfigFlagIs(false);
  w->neighborDiscoveryProxyFlagIs(true);
  w->homeAgentFlagIs(true);
  w->otherConfigFlagIs(true);
  EXPECT_EQ(p->rawByte(1), 0x7F);
  // Written through the packet instead of the wrapper: the getters read the packet's current
  // bytes, so 0x10, a preference of 2, shows up at once as reserved.
  p->rawByteIs(1, 0x10);
  EXPECT_EQ(w->routerPreference(), Icmp6RouterAdvtRouterPreferenceType::reserved);
  // The flags type alone: the same bits on its own byte, the preference as a number.
  Icmp6RouterAdvertisementFlagsField f(0x18);
  EXPECT_EQ(f.routerPreference(), 3);
  // 0xFE keeps its two low bits, 2, which land as 0x10. This type masks a value that is too large,
  // whereas the setter of the whole header asserts, as the death test below shows.
  f.routerPreferenceIs(0xFE);
  EXPECT_EQ(f.value(), 0x10) << "masked to two bits";
  EXPECT_EQ(valueToStrep(f), "16");
  // The multi-byte setters store in network order: 1800 is 0708 and 30000 is 00007530. The second
  // byte of the expected text, 10, is left from the raw write above.
  w->curHopLimitIs(255);
  w->routerLifetimeU16Is(1800);
  w->reachableTimeU32Is(30000);
  w->retransTimerU32Is(0x01020304);
  EXPECT_EQ(HdrTest::hex(p->stringValue()), "ff100708000075300102030" "4");
}

// Uses 4, the smallest value that does not fit the two-bit field. The enumeration type alone does
// not keep it out, since any U8-sized number can be cast to it, so the setter checks the range
// itself.
TEST(Icmp6HdrDeathTest, RouterPreferenceAboveThreeIsRefused) {
  Icmp6RouterAdvertisementHdr h;
  EXPECT_DEATH(h.routerPreferenceIs(Icmp6RouterAdvtRouterPreferenceType(4)),
               HdrTest::assertPattern("Icmp6Hdr", "value <= 3"));
}

// The flags share one 32-bit word in network order: router, solicited and override are its top
// three bits and the other 29 are reserved. Each setter must therefore read, mask and merge the
// word instead of storing a fresh one.
TEST(Icmp6Hdr, NeighborAdvertisementFlagsKeepTheReservedBits) {
  Pkt::Ptr const p = pktOf(zeros(20));
  auto w = icmp6NeighborAdvertisementHdrWrapperFactory(p, 0);
  w->solicitedIs(true);
  w->overrideIs(true);
  EXPECT_EQ(HdrTest::hex(p->stringValue().substr(0, 4)), "60000000");
  // The argument is cut to 0x1FFFFFFF. Joined with the 0x60000000 already there this gives
  // 0x7FFFFFFF, so the router flag stays clear.
  w->reservedIs(0xFFFFFFFF);
  EXPECT_EQ(HdrTest::hex(p->stringValue().substr(0, 4)), "7fffffff") << "29 bits";
  // Setting 0x80 turns the first byte from 7f into ff, and clearing 0x40 leaves bf.
  w->senderIsRouterIs(true);
  w->solicitedIs(false);
  EXPECT_EQ(HdrTest::hex(p->stringValue().substr(0, 4)), "bfffffff");
  EXPECT_EQ(w->reserved(), 0x1FFFFFFFu);
  // The text lists the word's bytes in wire order, so v0 is 0xBF, that is 191.
  EXPECT_EQ(valueToStrep(w->header()->flags()),
            "Value('Orvan::Icmp6NeighborAdvertiseFlagsField', ** {'v0': 191, 'v1': 255, 'v2': 255, 'v3': 255})");
  Icmp6NeighborAdvertisementHdr const fresh;
  EXPECT_EQ(fresh.flags().value(), 0u);
  EXPECT_EQ(fresh.targetIp6Addr(), Ip6Addr());
}

// These reserved fields are stored without a byte swap, unlike the accessors with U32 in their
// names. Comparing through a native U32 makes the expectation hold on little-endian and big-endian
// machines alike; a comparison with fixed wire bytes would not.
TEST(Icmp6Hdr, RawFieldsKeepTheMachinesByteOrder) {
  Icmp6NeighborSolicitationHdr ns;
  ns.reservedIs(1);
  // Copying the bytes out avoids reading a U32 through a pointer that may be neither aligned nor
  // of the right type.
  U8 image[sizeof ns];
  std::memcpy(image, &ns, sizeof ns);
  U32 raw;
  std::memcpy(&raw, image, 4);
  EXPECT_EQ(raw, 1u);
  Icmp6HdrPrefixInfoOption pi;
  pi.reserved2Is(1);
  // reserved2 starts at byte 12, after four one-byte fields and two 32-bit lifetimes.
  std::memcpy(&raw, reinterpret_cast<U8 const*>(&pi) + 12, 4);
  EXPECT_EQ(raw, 1u);
  EXPECT_EQ(pi.reserved2(), 1u);
}

// These are fe80::1 and ff02::1, given as four 32-bit words with the most significant first.
// Several tests below share them, and the pseudo-header test spells out their bytes and text, so
// changing them means changing those expectations too.
Ip6Addr const src6(0xFE800000u, 0, 0, 1);
Ip6Addr const dst6(0xFF020000u, 0, 0, 1);

// The checksum also covers a pseudo-header that is not part of the message bytes. The wrapper
// keeps addresses and length as its own state, which has to be set before computedChecksum() gives
// a meaningful result; the overlay holds no such state and takes the pseudo-header as an argument.
TEST(Icmp6Hdr, ChecksumOverPseudoHeaderAndMessage) {
  // An echo request of 12 bytes: after storing the computed sum, computing again gives 0.
  Bytes msg = bytes({128, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c', 'd'});
  Pkt::Ptr const p = pktOf(msg);
  auto w = icmp6HdrWrapperFactory(p, 0);
  w->ipSrcIs(src6);
  w->ipDstIs(dst6);
  w->icmp6LenU32Is(12);
  // The checksum field must be zero at this point, because the computation includes the field as
  // it stands. Once the result is stored, the ones' complement sum comes to all ones and its
  // complement is 0.
  U16 const sum = w->computedChecksum();
  w->checksumIs(sum);
  EXPECT_EQ(w->computedChecksum(), 0);
  // The overlay over the same bytes agrees, and an odd length counts the last byte high.
  Icmp6PseudoHdr pseudo(src6, dst6, 12);
  EXPECT_EQ(w->header()->computedChecksum(pseudo).value(), 0);
  // Only the low 16 bits of the length count: 65536 + 2 covers type and code alone, so a
  // change after them leaves the sum as it was.
  Icmp6PseudoHdr big(src6, dst6, 65536 + 2);
  U16 const twoBytes = w->header()->computedChecksum(big).value();
  // Byte 5 lies beyond the two bytes that the long length covers but inside the 12 of pseudo. The
  // same change therefore leaves one sum alone and spoils the other.
  p->rawByteIs(5, 0x99);
  EXPECT_EQ(w->header()->computedChecksum(big).value(), twoBytes);
  EXPECT_NE(w->header()->computedChecksum(pseudo).value(), 0);
  // Byte 0 is inside the two covered bytes. Without this step, a computation that ignored the
  // message altogether would pass the check on byte 5.
  p->rawByteIs(0, 129);
  EXPECT_NE(w->header()->computedChecksum(big).value(), twoBytes);
  // A length beyond the bytes held is not read: 0xFFFF, which no message gives.
  w->icmp6LenU32Is(13);
  // The packet holds 12 bytes, so 13 is the first length that is refused.
  EXPECT_EQ(w->computedChecksum(), Icmp6HdrWrapper::truncatedChecksum);
}

// The layout is 16 bytes for each address, 4 of length in network order, 3 of zeros and the next
// header: 40 in all. Length 32 appears as 00000020 and next header 58 as 3a.
TEST(Icmp6Hdr, PseudoHeaderLayoutAndText) {
  Icmp6PseudoHdr const h(src6, dst6, 32);
  U8 image[40];
  std::memcpy(image, &h, sizeof image);
  EXPECT_EQ(HdrTest::hex(Bytes(reinterpret_cast<char const*>(image), 40)),
            "fe800000000000000000000000000001ff020000000000000000000000000001"
            "000000200000003a");
  EXPECT_EQ(valueToStrep(h),
            "Value('Orvan::Icmp6PseudoHdr', ** {'src': fe80::1, 'dst': ff02::1, 'icmp6Len': "
            "Value('Orvan::NetU32', ** {'v0': 0, 'v1': 0, 'v2': 0, 'v3': 32}), 'zeros16': 0, 'zeros8': 0, "
            "'nextHeader': 58})");
  Icmp6PseudoHdr other = h;
  EXPECT_TRUE(other == h);
  // The filler fields take part in comparison, so two pseudo-headers with equal addresses and
  // lengths can still differ.
  other.zeros8Is(1);
  EXPECT_TRUE(other != h);
  // The default constructor already fills in the next header, unlike the option overlays, which
  // may start as plain zeros.
  EXPECT_EQ(Icmp6PseudoHdr().nextHeader(), 58);
}

TEST(Icmp6Hdr, TextForm) {
  Bytes const msg = bytes({135, 0, 0x12, 0x34});
  std::ostringstream os;
  // Streaming a pointer to the overlay prints its fields, not the address. The four bytes of msg
  // are exactly the size of the header, and 0x12 and 0x34 print as 18 and 52.
  os << reinterpret_cast<Icmp6Hdr const*>(msg.data());
  EXPECT_EQ(os.str(), "type: 135, code: 0, checksum: Value('Orvan::IpChecksum', ** {'v0': 18, 'v1': 52})\n");
}

TEST(Icmp6HdrDeathTest, BodiesBindWithinTheFirstSegmentOnly) {
  // The size is the sum 14 + 40 + 4 + 20, so the body starts at offset 58 and ends exactly with
  // the segment.
  Pkt::Ptr const p = pktOf(zeros(78));  // Ethernet, IPv6, ICMPv6 header, solicitation body
  EXPECT_NE(icmp6NeighborSolicitationHdrWrapperFactory(p, 58)->header(), nullptr);
  EXPECT_DEATH(icmp6NeighborSolicitationHdrWrapperFactory(p, 59),
               HdrTest::bindPattern("Icmp6Hdr", "Icmp6NeighborSolicitationHdr"));
  // The size in each row is the number of bytes tested at binding. The two link-layer address
  // factories bind the same overlay, so both rows expect the same name in the assertion.
  struct Binding {
    char const* overlay;
    U32 size;
    std::function<void(U32)> make;
  } const bindings[] = {
      {"Icmp6Hdr", 4, [&](U32 o) { icmp6HdrWrapperFactory(p, o); }},
      {"Icmp6RouterAdvertisementHdr", 12, [&](U32 o) { icmp6RouterAdvertisementHdrWrapperFactory(p, o); }},
      {"Icmp6RouterSolicitationHdr", 4, [&](U32 o) { icmp6RouterSolicitationHdrWrapperFactory(p, o); }},
      {"Icmp6NeighborAdvertisementHdr", 20, [&](U32 o) { icmp6NeighborAdvertisementHdrWrapperFactory(p, o); }},
      {"Icmp6PacketTooBigHdr", 4, [&](U32 o) { icmp6PacketTooBigHdrWrapperFactory(p, o); }},
      {"Icmp6HdrSrcTgtLinkLayerAddrOption", 8, [&](U32 o) { icmp6HdrSrcLinkLayerAddrOptionWrapperFactory(p, o); }},
      {"Icmp6HdrSrcTgtLinkLayerAddrOption", 8, [&](U32 o) { icmp6HdrTgtLinkLayerAddrOptionWrapperFactory(p, o); }},
      {"Icmp6HdrPrefixInfoOption", 32, [&](U32 o) { icmp6HdrPrefixInfoOptionWrapperFactory(p, o); }},
      {"Icmp6HdrMtuOption", 8, [&](U32 o) { icmp6HdrMtuOptionWrapperFactory(p, o); }},
  };
  for (auto const& b : bindings) {
    SCOPED_TRACE(b.overlay);
    // The last offset that fits, for instance 46 for the 32-byte prefix option; 47 would end at
    // byte 79 and must stop the program. The pattern includes the overlay's name, so an assertion
    // from a different header does not pass.
    b.make(78 - b.size);
    EXPECT_DEATH(b.make(78 - b.size + 1), HdrTest::bindPattern("Icmp6Hdr", b.overlay));
  }
}

TEST(Icmp6Hdr, LinkLayerAddressOptionThroughEitherWrapper) {
  Pkt::Ptr const p = pktOf(bytes({0x01, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  auto s = icmp6HdrSrcLinkLayerAddrOptionWrapperFactory(p, 0);
  auto t = icmp6HdrTgtLinkLayerAddrOptionWrapperFactory(p, 0);
  // A braced list needs a single element type, so both wrappers are viewed through their common
  // base, which supplies the accessors used in the loop.
  for (Icmp6HdrLinkLayerAddrOptionWrapper const* w : {static_cast<Icmp6HdrLinkLayerAddrOptionWrapper const*>(s.ptr()),
                                                      static_cast<Icmp6HdrLinkLayerAddrOptionWrapper const*>(t.ptr())}) {
    EXPECT_EQ(w->typeNum(), Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr);
    // Option lengths count units of 8 bytes and include the type and length bytes themselves.
    EXPECT_EQ(w->length(), 1);
    EXPECT_EQ(w->linkLayerAddress(), EthAddr(0x0211, 0x2233, 0x4455));
  }
  // Both wrappers look at the same buffer, so a write through one is visible through the other.
  t->typeNumIs(Icmp6OptionTypeNumber::icmp6OptionTypeTgtLinkLayerAddr);
  EXPECT_EQ(s->typeNum(), Icmp6OptionTypeNumber::icmp6OptionTypeTgtLinkLayerAddr) << "neither checks the type";
}

TEST(Icmp6Hdr, PrefixAndMtuOptions) {
  Pkt::Ptr const p = pktOf(zeros(32));
  auto w = icmp6HdrPrefixInfoOptionWrapperFactory(p, 0);
  // 0xC0 sets the two top bits, on-link and autonomous address, leaving the six reserved bits
  // zero.
  p->rawByteIs(3, 0xC0);
  EXPECT_TRUE(w->onLinkFlag());
  EXPECT_TRUE(w->autoAddressFlag());
  EXPECT_EQ(w->reserved1Flag(), 0);
  // 0xFF is cut to six bits, 0x3F, and joins 0xC0 to make 0xFF. Clearing on-link then removes only
  // 0x80.
  w->reserved1FlagIs(0xFF);
  EXPECT_EQ(p->rawByte(3), 0xFF);
  w->onLinkFlagIs(false);
  EXPECT_EQ(p->rawByte(3), 0x7F);
  Pkt::Ptr const m = pktOf(bytes({5, 1, 0, 0, 0x00, 0x00, 0x05, 0xdc}));
  EXPECT_EQ(icmp6HdrMtuOptionWrapperFactory(m, 0)->mtuU32(), 1500u);
  EXPECT_EQ(Icmp6HdrMtuOption().type(), 0) << "a fresh option is all zeros, type included";
}

// Unlike the factories above, these do not assert when the option runs past the segment. The
// burden moves to the accessors: a getter whose data is not held returns zero, an empty address or
// empty text, and a setter leaves the packet alone.
TEST(Icmp6Hdr, DnsOptionsBindAnywhereAndReadOnlyWhatIsHeld) {
  // Bound 4 bytes before the segment's end: created, and only type and length are there.
  Pkt::Ptr const p = pktOf(bytes({0, 0, 0, 0, 25, 3, 0xAA, 0xBB}));
  auto s = icmp6HdrDnsServerInfoOptionWrapperFactory(p, 4);
  EXPECT_EQ(s->typeNum(), Icmp6OptionTypeNumber::icmp6OptionTypeDnsServerInformation);
  EXPECT_EQ(s->length(), 3);
  // The result is 0 even though the bytes AA BB following the length are in the segment.
  EXPECT_EQ(s->reserved(), 0);
  EXPECT_EQ(s->lifetimeU32(), 0u);
  EXPECT_EQ(s->dnsServers(), Ip6Addr());
  // A length of 3 units claims one server, (3 - 1) / 2, but the count is limited by the bytes
  // actually held.
  EXPECT_EQ(s->dnsServerCount(), 0u);
  s->lifetimeU32Is(7);
  s->dnsServersIs(src6);
  s->dnsServerIs(0, src6);
  EXPECT_EQ(p->stringValue(), bytes({0, 0, 0, 0, 25, 3, 0xAA, 0xBB})) << "nothing written past the segment";
  // Past the segment's end, and on an empty packet.
  for (U32 offset : {7u, 8u, 100u, 0xFFFFFFF0u}) {
    // Offset 7 leaves a single byte, too few for type and length together, and 8 is the segment's
    // end. 0xFFFFFFF0 is so near 2^32 that adding 16 or more in 32 bits would wrap to a small
    // number and seem to fit.
    auto far = icmp6HdrDnsSuffixInfoOptionWrapperFactory(p, offset);
    EXPECT_EQ(far->length(), 0);
    EXPECT_EQ(far->dnsSuffixes(), "");
    EXPECT_FALSE(far->dnsSuffixesIs("example.com"));
    // Binding again must be as tolerant as the first binding was.
    far->handleHeader();
    EXPECT_EQ(far->typeNum(), Icmp6OptionTypeNumber::icmp6OptionTypeUnknown);
  }
  auto empty = icmp6HdrDnsServerInfoOptionWrapperFactory(pktOf(""), 0);
  EXPECT_EQ(empty->length(), 0);
}

// Whole frames from scapy: the body wrappers read what scapy wrote, and the checksum
// computed over the message is 0 as it stands and scapy's value with the field zeroed.
TEST(Icmp6Hdr, MessagesBuiltByScapy) {
  // In the script, msg parses the built bytes again as q, because scapy fills in the checksum
  // while building and p itself still has the field unset. The keyword arguments become the
  // expected values in each frame. The 8 after the script equals the number of msg calls, so the
  // two should change together.
  auto const frames = PktUtilsTest::scapyFrames(R"(
eth = Ether(src="02:00:00:00:00:01", dst="33:33:00:00:00:01")
def msg(kind, body, src="fe80::1", dst="ff02::1", **kv):
    p = eth / IPv6(src=src, dst=dst, hlim=255) / body
    q = Ether(bytes(p))
    out(kind, p, cksum=q[IPv6].payload.cksum, **kv)
msg("ns", ICMPv6ND_NS(tgt="2001:db8::7"), tgt="2001:db8::7")
msg("na", ICMPv6ND_NA(R=1, S=0, O=1, tgt="fe80::abcd"), R=1, S=0, O=1, tgt="fe80::abcd")
msg("na", ICMPv6ND_NA(R=0, S=1, O=0, tgt="2001:db8::1", res=0x1234567), R=0, S=1, O=0, tgt="2001:db8::1",
    res=0x1234567)
msg("rs", ICMPv6ND_RS(res=0xdeadbeef), res=0xdeadbeef)
msg("ra", ICMPv6ND_RA(chlim=64, M=1, O=0, H=1, prf=3, P=1, routerlifetime=1800, reachabletime=30000,
    retranstimer=1000), chlim=64, M=1, O=0, H=1, prf=3, P=1, life=1800, reach=30000, retrans=1000)
msg("ra", ICMPv6ND_RA(chlim=0, M=0, O=1, H=0, prf=1, P=0, routerlifetime=0, reachabletime=0, retranstimer=0)
    / ICMPv6NDOptMTU(mtu=1280), chlim=0, M=0, O=1, H=0, prf=1, P=0, life=0, reach=0, retrans=0)
msg("ptb", ICMPv6PacketTooBig(mtu=1280) / IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(), src="2001:db8::9",
    dst="2001:db8::1", mtu=1280)
msg("echo", ICMPv6EchoRequest(id=7, seq=1, data=b"odd"), type=128)
)",
                                                8);
  for (HdrTest::Frame const& f : frames) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    // The offsets follow from fixed sizes: IPv6 starts after 14 bytes of Ethernet, ICMPv6 40 later
    // at 54, and the body 4 later at 58. They hold because the script adds no VLAN tags or IPv6
    // extension headers; for the same reason the IPv6 payload length can serve as the ICMPv6
    // length.
    auto ip6 = ip6HdrWrapperFactory(p, 14);
    auto icmp = icmp6HdrWrapperFactory(p, 54);
    icmp->ipSrcIs(ip6->src());
    icmp->ipDstIs(ip6->dst());
    icmp->icmp6LenU32Is(ip6->payloadLen());
    EXPECT_EQ(icmp->computedChecksum(), 0);
    U16 const stored = icmp->checksum();
    EXPECT_EQ(stored, f.num("cksum"));
    icmp->checksumIs(0);
    EXPECT_EQ(icmp->computedChecksum(), stored);
    // Puts the frame back as scapy made it before the body is examined.
    icmp->checksumIs(stored);
    // A flag missing from the corpus line is reported by num(), which then returns 0, so it also
    // reads as false here.
    auto flag = [&](char const* k) { return f.num(k) == 1; };
    if (f.kind == "ns") {
      EXPECT_EQ(icmp->typeNum(), Icmp6TypeNumber::icmp6TypeNeighborSolicitation);
      auto w = icmp6NeighborSolicitationHdrWrapperFactory(p, 58);
      EXPECT_EQ(w->targetIp6Addr(), Ip6Addr(Kel::String8(f.text("tgt"))));
      EXPECT_EQ(w->reserved(), 0u);
    } else if (f.kind == "na") {
      auto w = icmp6NeighborAdvertisementHdrWrapperFactory(p, 58);
      EXPECT_EQ(w->senderIsRouter(), flag("R"));
      EXPECT_EQ(w->solicited(), flag("S"));
      EXPECT_EQ(w->override(), flag("O"));
      EXPECT_EQ(w->targetIp6Addr(), Ip6Addr(Kel::String8(f.text("tgt"))));
      // Only the second advertisement names a reserved value; 0x1234567 fits into the 29 bits.
      if (f.field.count("res")) {
        EXPECT_EQ(w->reserved(), f.num("res"));
      }
    } else if (f.kind == "rs") {
      // This getter converts from network order, so the result compares directly with the script's
      // 0xdeadbeef.
      EXPECT_EQ(icmp6RouterSolicitationHdrWrapperFactory(p, 58)->reservedU32(), f.num("res"));
    } else if (f.kind == "ra") {
      auto w = icmp6RouterAdvertisementHdrWrapperFactory(p, 58);
      EXPECT_EQ(w->curHopLimit(), f.num("chlim"));
      EXPECT_EQ(w->managedConfigFlag(), flag("M"));
      EXPECT_EQ(w->otherConfigFlag(), flag("O"));
      EXPECT_EQ(w->homeAgentFlag(), flag("H"));
      EXPECT_EQ(w->routerPreference(), Icmp6RouterAdvtRouterPreferenceType(f.num("prf")));
      EXPECT_EQ(w->neighborDiscoveryProxyFlag(), flag("P"));
      EXPECT_EQ(w->routerLifetimeU16(), f.num("life"));
      EXPECT_EQ(w->reachableTimeU32(), f.num("reach"));
      EXPECT_EQ(w->retransTimerU32(), f.num("retrans"));
    } else if (f.kind == "ptb") {
      EXPECT_EQ(icmp->typeNum(), Icmp6TypeNumber::icmp6TypePacketTooBig);
      EXPECT_EQ(icmp6PacketTooBigHdrWrapperFactory(p, 58)->mtuU32(), f.num("mtu"));
    } else if (f.kind == "echo") {
      EXPECT_EQ(icmp->typeNum(), Icmp6TypeNumber::icmp6TypeEchoRequest);
      // The message has 4 bytes of header, 4 of identifier and sequence number and the 3 of "odd":
      // 11 in all.
      EXPECT_EQ(ip6->payloadLen() % 2, 1) << "an odd length, its last byte the high half of a word";
    }
  }
}

// Option bytes from scapy, read through the wrappers.
TEST(Icmp6Hdr, OptionsBuiltByScapy) {
  // Here the options are emitted alone, without Ethernet or IPv6 around them, so each packet
  // starts with the option and the wrappers bind at offset 0.
  auto const frames = PktUtilsTest::scapyFrames(R"(
def opt(kind, o, **kv):
    out(kind, o, **kv)
opt("slla", ICMPv6NDOptSrcLLAddr(lladdr="02:11:22:33:44:55"), lla="02:11:22:33:44:55", type=1)
opt("tlla", ICMPv6NDOptDstLLAddr(lladdr="0a:bb:cc:dd:ee:ff"), lla="0a:bb:cc:dd:ee:ff", type=2)
opt("prefix", ICMPv6NDOptPrefixInfo(prefixlen=64, L=1, A=0, validlifetime=86400, preferredlifetime=14400,
    prefix="2001:db8:1::"), plen=64, L=1, A=0, valid=86400, preferred=14400, prefix="2001:db8:1::")
opt("prefix", ICMPv6NDOptPrefixInfo(prefixlen=48, L=0, A=1, validlifetime=0xffffffff, preferredlifetime=1,
    prefix="fd00:1:2::"), plen=48, L=0, A=1, valid=0xffffffff, preferred=1, prefix="fd00:1:2::")
opt("mtu", ICMPv6NDOptMTU(mtu=9000), mtu=9000)
opt("rdnss", ICMPv6NDOptRDNSS(lifetime=600, dns=["2001:db8::53", "2001:db8::54", "fe80::1"]), lifetime=600,
    servers="2001:db8::53,2001:db8::54,fe80::1")
opt("dnssl", ICMPv6NDOptDNSSL(lifetime=300, searchlist=["example.com", "corp.example.org"]), lifetime=300,
    names="example.com,corp.example.org")
opt("dnssl", ICMPv6NDOptDNSSL(lifetime=1, searchlist=["a"]), lifetime=1, names="a")
)",
                                                8);
  for (HdrTest::Frame const& f : frames) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    Icmp6OptionCommonHdr const* common = reinterpret_cast<Icmp6OptionCommonHdr const*>(p->front());
    // Three DNS servers, for example, take 8 + 3 * 16 = 56 bytes, which is a length of 7.
    EXPECT_EQ(common->length() * 8u, f.bytes.size());
    // Corpus fields end at white space, so the script joins names with commas; the wrapper's text
    // form separates them with spaces.
    auto names = [](std::string s) {
      for (char& c : s) c = c == ',' ? ' ' : c;
      return s;
    };
    if (f.kind == "slla" || f.kind == "tlla") {
      // The factories return different pointer types, and the conditional expression needs one,
      // hence the conversion to the base wrapper on both sides.
      auto w = f.kind == "slla" ? Kel::Ptr<Icmp6HdrLinkLayerAddrOptionWrapper>(icmp6HdrSrcLinkLayerAddrOptionWrapperFactory(p, 0))
                                : Kel::Ptr<Icmp6HdrLinkLayerAddrOptionWrapper>(icmp6HdrTgtLinkLayerAddrOptionWrapperFactory(p, 0));
      EXPECT_EQ(w->typeNum(), Icmp6OptionTypeNumber(f.num("type")));
      EXPECT_EQ(w->linkLayerAddress(), EthAddr(Kel::String8(f.text("lla"))));
    } else if (f.kind == "prefix") {
      auto w = icmp6HdrPrefixInfoOptionWrapperFactory(p, 0);
      EXPECT_EQ(w->typeNum(), Icmp6OptionTypeNumber::icmp6OptionTypePrefixInformation);
      EXPECT_EQ(w->prefixLength(), f.num("plen"));
      EXPECT_EQ(w->onLinkFlag(), f.num("L") == 1);
      EXPECT_EQ(w->autoAddressFlag(), f.num("A") == 1);
      EXPECT_EQ(w->validLifetimeU32(), f.num("valid"));
      EXPECT_EQ(w->preferredLifetimeU32(), f.num("preferred"));
      EXPECT_EQ(w->prefix(), Ip6Addr(Kel::String8(f.text("prefix"))));
    } else if (f.kind == "mtu") {
      EXPECT_EQ(icmp6HdrMtuOptionWrapperFactory(p, 0)->mtuU32(), f.num("mtu"));
    } else if (f.kind == "rdnss") {
      auto w = icmp6HdrDnsServerInfoOptionWrapperFactory(p, 0);
      EXPECT_EQ(w->lifetimeU32(), f.num("lifetime"));
      std::string servers;
      // The count comes from the option's size: a length of 7 gives (7 - 1) / 2 = 3. Joining with
      // commas restores the form used in the script.
      for (U32 i = 0; i < w->dnsServerCount(); ++i) servers += (i ? "," : "") + w->dnsServer(i).stringValue();
      EXPECT_EQ(servers, f.text("servers"));
      // The accessor without an index yields the first server only; index 3 is one past the last
      // and yields an empty address.
      EXPECT_EQ(w->dnsServers(), w->dnsServer(0));
      EXPECT_EQ(w->dnsServer(3), Ip6Addr());
      w->dnsServerIs(2, src6);
      EXPECT_EQ(w->dnsServer(2), src6);
    } else if (f.kind == "dnssl") {
      auto w = icmp6HdrDnsSuffixInfoOptionWrapperFactory(p, 0);
      EXPECT_EQ(w->lifetimeU32(), f.num("lifetime"));
      EXPECT_EQ(w->dnsSuffixes(), names(f.text("names")));
      // Written back by the wrapper, the list area is the bytes scapy made.
      Pkt::Ptr const q = pktOf(f.bytes.substr(0, 8) + zeros(f.bytes.size() - 8));
      // q keeps the first 8 bytes, through the lifetime, and has its list area zeroed. Equality
      // with scapy's bytes then shows that the names were encoded afresh: "a" becomes 01 61 00
      // followed by five bytes of padding.
      EXPECT_TRUE(icmp6HdrDnsSuffixInfoOptionWrapperFactory(q, 0)->dnsSuffixesIs(names(f.text("names"))));
      EXPECT_EQ(HdrTest::hex(q->stringValue()), HdrTest::hex(f.bytes));
    }
  }
}

TEST(Icmp6Hdr, SearchListTextAndItsRefusals) {
  U8 area[16];
  std::memset(area, 0xEE, sizeof area);
  // Each label is preceded by its length and each name closed by a zero: 02 "ab" 01 "c" 00, then
  // 01 "d" 00. The remaining seven bytes must be cleared as well, which the 0xEE filling makes
  // visible. Two spaces separate names just as one does.
  EXPECT_TRUE(dnsSearchListIs("ab.c  d", area, sizeof area));
  EXPECT_EQ(HdrTest::hex(Bytes(reinterpret_cast<char*>(area), sizeof area)), "02616201630001640000000000000000");
  EXPECT_EQ(dnsSearchListText(area, sizeof area), "ab.c d");
  U8 const before[16] = {1, 2, 3};
  std::memcpy(area, before, sizeof area);
  std::string const label64(64, 'x');
  // In order: an empty label in the middle, at the start and at the end; a label of 64 characters,
  // one above the DNS limit of 63; and a valid name needing 1 + 10 + 1 + 4 + 1 = 17 bytes in an
  // area of 16.
  for (char const* bad : {"a..b", ".a", "a.", label64.c_str(), "0123456789.0123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dnsSearchListIs(bad, area, sizeof area));
    // A refusal leaves the area untouched, so the encoder cannot write labels as it goes and give
    // up halfway.
    EXPECT_EQ(std::memcmp(area, before, sizeof area), 0) << "nothing written";
  }
  EXPECT_TRUE(dnsSearchListIs("", area, sizeof area));
  EXPECT_EQ(dnsSearchListText(area, sizeof area), "");
  // Malformed wire forms keep the names completed before the fault.
  U8 const overlong[] = {1, 'a', 0, 5, 'b', 'c'};
  // The length 5 promises more than the two bytes that remain, so reading stops there.
  EXPECT_EQ(dnsSearchListText(overlong, sizeof overlong), "a");
  U8 const pointer[] = {1, 'a', 0, 0xC0, 0x0C, 0};
  // A length byte with its two top bits set is a DNS compression pointer; it ends the list and is
  // not followed.
  EXPECT_EQ(dnsSearchListText(pointer, sizeof pointer), "a");
  U8 const unterminated[] = {1, 'a', 1, 'b'};
  // The labels a and b are read, but no zero closes the name, so it never counts as complete and
  // nothing is returned.
  EXPECT_EQ(dnsSearchListText(unterminated, sizeof unterminated), "");
}

}  // namespace
