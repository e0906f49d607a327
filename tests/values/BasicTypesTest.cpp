/*
 * Checks the enumerations and small value types of BasicTypes.h against tables of expected
 * numbers, texts and bit masks. The enumeration tests turn numbers and names into members and
 * back, then try values that must be refused, where rangeText yields the text of the refusal and
 * printed the streamed form. The static_asserts fix at compile time which comparisons a type
 * offers. The later tests cover ordering, printing, arithmetic, netlink bits and hashing, and end
 * with the range check on a type declared just for it. The tests share no state, so they can run
 * in any order.
 */
#include <Orvan/BasicTypes.h>

#include <Kel/String8.h>

#include "ValueTestUtil.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <concepts>
#include <unordered_set>

namespace {

using ValueTest::printed;
using ValueTest::rangeText;
using Kel::String8;
using namespace Orvan;

// One row per member of every enumeration of the unit, and the texts of its refusals.
struct EnumCase {
  // The member's spelling in the source, which is also the text that must come out of and go into
  // the conversions.
  char const* name;
  U32 number;
  // Plain function pointers over U32, so that rows of different enumeration types fit in one
  // table.
  String8 (*text)(U32);
  U32 (*fromNumber)(U32);
  U32 (*fromText)(String8 const&);
};

// The pasted E##Instance picks the converter of the enumeration, so AddressFamily uses
// AddressFamilyInstance, once with a number and once with a text. The lambdas capture nothing,
// which is what lets them become the function pointers of EnumCase.
#define ENUM_CASE(E, member)                                                                \
  EnumCase {                                                                                \
    #member, U32(E::member), [](U32 v) { return stringValue(E(v)); },                       \
        [](U32 v) { return U32(E##Instance(v)); }, [](String8 const& t) { return U32(E##Instance(t)); } \
  }

TEST(Enumerations, MembersNamesAndNumbers) {
  EnumCase const cases[] = {
      ENUM_CASE(AddressFamily, ipunknown),      ENUM_CASE(AddressFamily, ipv4),
      ENUM_CASE(AddressFamily, ipv6),           ENUM_CASE(GreKeyType, noGreKey),
      ENUM_CASE(GreKeyType, ingressIntf),       ENUM_CASE(NamespaceState, initializing),
      ENUM_CASE(NamespaceState, active),        ENUM_CASE(NamespaceState, deleting),
  };
  // Runs parallel to cases: index 5 is NamespaceState::initializing, hence 0 again. A new row
  // needs its number at the same index, since the loop below is bounded by cases alone and would
  // read past a shorter array.
  U32 const expectedNumbers[] = {0, 1, 2, 0, 1, 0, 1, 2};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto const& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.number, expectedNumbers[i]);
    // The round trip goes from number to text, number to member, and text to member, each compared
    // with the same row.
    EXPECT_EQ(c.text(c.number), c.name);
    EXPECT_EQ(c.fromNumber(c.number), c.number);
    EXPECT_EQ(c.fromText(c.name), c.number);
  }
}

// Every way of converting a wrong number or text, and the text each non-member prints.
TEST(Enumerations, RefusalsAndNonMemberTexts) {
  // got is filled while the table is built, so the conversions have all run before the loop
  // compares anything; what just names the row in a failure.
  struct Case {
    char const* what;
    std::string got;
    char const* expected;
  };
  // A non-member prints as its type name and its number as a signed value, so 0xFFFFFFFF comes out
  // as -1. Converting from text is exact: other case, a leading blank, the empty text and the
  // printed form of a number are refused. A refusal carries the enumeration's name and not the bad
  // value.
  Case const cases[] = {
      {"AddressFamily 7", stringValue(AddressFamily(7)), "AddressFamily(7)"},
      {"GreKeyType 2", stringValue(GreKeyType(2)), "GreKeyType(2)"},
      {"NamespaceState 9", stringValue(NamespaceState(9)), "NamespaceState(9)"},
      {"%d of a large number", stringValue(AddressFamily(0xFFFFFFFF)), "AddressFamily(-1)"},
      {"streamed", printed(AddressFamily::ipv6), "ipv6"},
      {"streamed non-member", printed(AddressFamily(3)), "AddressFamily(3)"},
      {"record text", valueToStrep(NamespaceState::active), "'active'"},
      {"number 3", rangeText([] { AddressFamilyInstance(3); }), "AddressFamily"},
      {"text IPV4", rangeText([] { AddressFamilyInstance(String8("IPV4")); }), "AddressFamily"},
      {"text with blank", rangeText([] { AddressFamilyInstance(String8(" ipv4")); }), "AddressFamily"},
      {"parenthesised form", rangeText([] { AddressFamilyInstance(String8("AddressFamily(1)")); }), "AddressFamily"},
      {"empty text", rangeText([] { GreKeyTypeInstance(String8("")); }), "GreKeyType"},
      {"GreKeyType 2", rangeText([] { GreKeyTypeInstance(2); }), "GreKeyType"},
      {"NamespaceState 3", rangeText([] { NamespaceStateInstance(3); }), "NamespaceState"},
      {"NamespaceState text", rangeText([] { NamespaceStateInstance(String8("Active")); }), "NamespaceState"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  // The accepted counterparts of the refusals above, one through the text overload and one through
  // the number overload.
  EXPECT_EQ(AddressFamilyInstance(String8("ipv4")), AddressFamily::ipv4);
  EXPECT_EQ(AddressFamilyInstance(2), AddressFamily::ipv6);
}

// The comparisons each type is declared with, and no more.
template <class T>
concept EqualityComparable = requires(T a, T b) { a == b; };
// Asks only whether a < b compiles, so it says nothing about the order itself; that is tested at
// run time below.
template <class T>
concept Ordered = requires(T a, T b) { a < b; };

// These three have no == at all, which is why the rate test below compares value() and not the
// objects.
static_assert(!EqualityComparable<BitsPerSecond> && !EqualityComparable<Port> && !EqualityComparable<RoutePreference>);
// Bit sets and records can be equal but have no order, so an operator< added to one of them stops
// the build here.
static_assert(EqualityComparable<NetlinkMsgFlags> && !Ordered<NetlinkMsgFlags>);
static_assert(EqualityComparable<NetlinkGroups> && !Ordered<NetlinkGroups>);
static_assert(EqualityComparable<Dscp> && !Ordered<Dscp> && EqualityComparable<MetricPref> && !Ordered<MetricPref>);
static_assert(Ordered<Packets> && Ordered<Priority> && Ordered<Cos> && Ordered<QosGroup> && Ordered<RouteMetric>);
static_assert(Ordered<NetlinkFamily> && Ordered<NetlinkMsgType> && Ordered<NetlinkPortId>);
static_assert(Ordered<IpChecksum> && Ordered<UdpPort> && Ordered<TcpPort>);
// Guards the explicit constructor: Packets(3) compiles, but passing a bare 3 where Packets is
// expected must not.
static_assert(!std::convertible_to<U32, Packets>, "a number becomes a value type only when asked");

TEST(BasicTypes, OrderingIsSignedOrUnsignedAsTheValue) {
  // Held as unsigned, -1 would be the largest value and this would fail. The port id below is the
  // reverse: read as signed, 0xFFFFFFFF would be -1 and sort under 0.
  EXPECT_LT(AddressFamilyNumbers(-1), AddressFamilyNumbers(0));
  EXPECT_GT(NetlinkPortId(0xFFFFFFFF), NetlinkPortId(0));
  EXPECT_LT(Priority(1), Priority(255));
  EXPECT_LE(Packets(3), Packets(3));
  // Equal values separate the strict comparison from the inclusive one on the line before.
  EXPECT_FALSE(Packets(3) > Packets(3));
  EXPECT_GE(RouteMetric(4), RouteMetric(3));
  EXPECT_NE(Cos(1), Cos(2));
  // A default-made value is zero, not left uninitialized.
  EXPECT_EQ(Packets(), Packets(0));
}

TEST(BasicTypes, Texts) {
  EXPECT_EQ(printed(Priority(200)), "200");  // a number, never a character
  EXPECT_EQ(printed(AddressFamilyNumbers(-5)), "-5");
  EXPECT_EQ(printed(NetlinkPortId(4294967295u)), "4294967295");
  EXPECT_EQ(printed(Port(80)), "80");
  // Rates print in plain decimal with at least one digit after the point, so 1e9 does not turn
  // into exponent form.
  EXPECT_EQ(printed(BitsPerSecond(1e9)), "1000000000.0");
  EXPECT_EQ(printed(PacketsPerSecond(0.5)), "0.5");
  // Types made of several attributes print as a record with the qualified type name and each
  // attribute by name.
  EXPECT_EQ(printed(Dscp(46, 6)), "Value('Orvan::Dscp', ** {'value': 46, 'len': 6})");
  EXPECT_EQ(printed(MetricPref(RouteMetric(10), RoutePreference(200))),
            "Value('Orvan::MetricPref', ** {'metric': 10, 'preference': 200})");
  // The 16-bit number is shown as its two bytes, high byte first: 0x220D gives 0x22 = 34 and 0x0D
  // = 13. A number below 256, such as port 53, leaves v0 at 0.
  EXPECT_EQ(printed(IpChecksum(0x220D)), "Value('Orvan::IpChecksum', ** {'v0': 34, 'v1': 13})");
  EXPECT_EQ(printed(UdpPort(53)), "Value('Orvan::UdpPort', ** {'v0': 0, 'v1': 53})");
  EXPECT_EQ(printed(TcpPort(0x1234)), "Value('Orvan::TcpPort', ** {'v0': 18, 'v1': 52})");
}

TEST(BasicTypes, RatesAccumulate) {
  // 1000 + 500.5 - 0.5 is 1500, and all of these have exact binary forms, so comparing with
  // EXPECT_EQ needs no tolerance.
  BitsPerSecond b(1000.0);
  b += 500.5;
  b -= 0.5;
  EXPECT_EQ(b.value(), 1500.0);
  // Starts at zero. The chained += reaches 5 only if the operator returns the object itself; with
  // a returned copy p would stay at 2.
  PacketsPerSecond p;
  (p += 2.0) += 3.0;
  EXPECT_EQ(p.value(), 5.0);
}

TEST(BasicTypes, EqualityOfRecordsComparesEveryAttribute) {
  EXPECT_EQ(Dscp(1, 2), Dscp(1, 2));
  // Each unequal pair differs in a single attribute, so an operator== that skipped one would be
  // caught.
  EXPECT_NE(Dscp(1, 2), Dscp(1, 3));
  EXPECT_NE(Dscp(1, 2), Dscp(2, 2));
  EXPECT_EQ(MetricPref(RouteMetric(1), RoutePreference(2)), MetricPref(RouteMetric(1), RoutePreference(2)));
  EXPECT_NE(MetricPref(RouteMetric(1), RoutePreference(2)), MetricPref(RouteMetric(1), RoutePreference(3)));
  EXPECT_NE(MetricPref(RouteMetric(0), RoutePreference(2)), MetricPref(RouteMetric(1), RoutePreference(2)));
  EXPECT_EQ(RoutePreference::min, 0);
  EXPECT_EQ(RoutePreference::max, 255);
}

// The masks are the kernel's own, from its headers.
TEST(BasicTypes, NetlinkMsgFlagsAreBitsOfTheValue) {
  // 0x305 is 0x100 + 0x200 + 0x4 + 0x1. Root and replace share 0x100, match and excl share 0x200,
  // so six getters answer true for four bits.
  NetlinkMsgFlags f(0x305);
  EXPECT_TRUE(f.request());
  EXPECT_TRUE(f.ack());
  EXPECT_TRUE(f.root());
  EXPECT_TRUE(f.replace());
  EXPECT_TRUE(f.match());
  EXPECT_TRUE(f.excl());
  EXPECT_FALSE(f.multi());
  EXPECT_FALSE(f.echo());
  EXPECT_FALSE(f.atomic());
  EXPECT_FALSE(f.create());
  EXPECT_FALSE(f.append());
  f.replaceIs(false);  // the same bit as root
  // Clearing 0x100 takes 0x305 to 0x205 and leaves the other bits alone.
  EXPECT_EQ(f.value(), 0x205);
  EXPECT_FALSE(f.root());

  // One setter and the kernel mask it must control, held as a pointer to member so that one loop
  // can drive them all.
  struct Flag {
    char const* name;
    void (NetlinkMsgFlags::*set)(bool);
    U16 mask;
  };
  Flag const flags[] = {
      {"request", &NetlinkMsgFlags::requestIs, NLM_F_REQUEST},
      {"multi", &NetlinkMsgFlags::multiIs, NLM_F_MULTI},
      {"ack", &NetlinkMsgFlags::ackIs, NLM_F_ACK},
      {"echo", &NetlinkMsgFlags::echoIs, NLM_F_ECHO},
      {"root", &NetlinkMsgFlags::rootIs, NLM_F_ROOT},
      {"match", &NetlinkMsgFlags::matchIs, NLM_F_MATCH},
      {"atomic", &NetlinkMsgFlags::atomicIs, NLM_F_ATOMIC},
      {"replace", &NetlinkMsgFlags::replaceIs, NLM_F_REPLACE},
      {"excl", &NetlinkMsgFlags::exclIs, NLM_F_EXCL},
      {"create", &NetlinkMsgFlags::createIs, NLM_F_CREATE},
      {"append", &NetlinkMsgFlags::appendIs, NLM_F_APPEND},
  };
  // Each setter is tried from both ends: set on an empty value it must give exactly its mask,
  // cleared on a full one it must remove exactly its mask. For ack, mask 4, that is 0x0004 and
  // 0xFFFB.
  for (auto const& flag : flags) {
    SCOPED_TRACE(flag.name);
    NetlinkMsgFlags on;
    (on.*flag.set)(true);
    EXPECT_EQ(on.value(), flag.mask);
    NetlinkMsgFlags off(0xFFFF);
    (off.*flag.set)(false);
    EXPECT_EQ(off.value(), U16(0xFFFF & ~flag.mask));
  }
}

TEST(BasicTypes, NetlinkGroupsAreTheRoutingGroupMasks) {
  struct Group {
    char const* name;
    void (NetlinkGroups::*set)(bool);
    bool (NetlinkGroups::*get)() const;
    U32 mask;
  };
  // Setter, getter and mask must belong to the same group in each row, because the loop below
  // judges a getter by the mask beside it.
  Group const groups[] = {
      {"link", &NetlinkGroups::linkIs, &NetlinkGroups::link, RTMGRP_LINK},
      {"notify", &NetlinkGroups::notifyIs, &NetlinkGroups::notify, RTMGRP_NOTIFY},
      {"neigh", &NetlinkGroups::neighIs, &NetlinkGroups::neigh, RTMGRP_NEIGH},
      {"tc", &NetlinkGroups::tcIs, &NetlinkGroups::tc, RTMGRP_TC},
      {"ipv4Ifaddr", &NetlinkGroups::ipv4IfaddrIs, &NetlinkGroups::ipv4Ifaddr, RTMGRP_IPV4_IFADDR},
      {"ipv4Mroute", &NetlinkGroups::ipv4MrouteIs, &NetlinkGroups::ipv4Mroute, RTMGRP_IPV4_MROUTE},
      {"ipv4Route", &NetlinkGroups::ipv4RouteIs, &NetlinkGroups::ipv4Route, RTMGRP_IPV4_ROUTE},
      {"ipv4Rule", &NetlinkGroups::ipv4RuleIs, &NetlinkGroups::ipv4Rule, RTMGRP_IPV4_RULE},
      {"ipv6Ifaddr", &NetlinkGroups::ipv6IfaddrIs, &NetlinkGroups::ipv6Ifaddr, RTMGRP_IPV6_IFADDR},
      {"ipv6Mroute", &NetlinkGroups::ipv6MrouteIs, &NetlinkGroups::ipv6Mroute, RTMGRP_IPV6_MROUTE},
      {"ipv6Route", &NetlinkGroups::ipv6RouteIs, &NetlinkGroups::ipv6Route, RTMGRP_IPV6_ROUTE},
      {"ipv6Ifinfo", &NetlinkGroups::ipv6IfinfoIs, &NetlinkGroups::ipv6Ifinfo, RTMGRP_IPV6_IFINFO},
      {"decnetIfaddr", &NetlinkGroups::decnetIfaddrIs, &NetlinkGroups::decnetIfaddr, RTMGRP_DECnet_IFADDR},
      {"decnetRoute", &NetlinkGroups::decnetRouteIs, &NetlinkGroups::decnetRoute, RTMGRP_DECnet_ROUTE},
      {"ipv6Prefix", &NetlinkGroups::ipv6PrefixIs, &NetlinkGroups::ipv6Prefix, RTMGRP_IPV6_PREFIX},
  };
  for (auto const& g : groups) {
    SCOPED_TRACE(g.name);
    // A fresh object each round, so that bits of earlier groups cannot hide a wrong one.
    NetlinkGroups only;
    (only.*g.set)(true);
    EXPECT_EQ(only.value(), g.mask);
    // Reads the one set bit back through all the getters, which catches a getter that tests a
    // neighbour's bit.
    for (auto const& other : groups) EXPECT_EQ((only.*other.get)(), other.mask == g.mask) << other.name;
  }
}

TEST(BasicTypes, AutonomousSystemHashIsOneAtATimeOverItsBytes) {
  // The samples include zero, a lone bit in the second byte and all bits set; the expected hash is
  // computed by the reference in ValueTestUtil.h.
  for (U32 v : {0u, 1u, 0x100u, AutonomousSystem::trans, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(AutonomousSystem(v).hash(), ValueTest::oneAtATime({v})) << v;
  }
  EXPECT_EQ(AutonomousSystem::trans, 23456u);
  // Both numbers hold the same four bytes in reverse order, so a hash that merely summed the bytes
  // would make them equal.
  EXPECT_NE(AutonomousSystem(1).hash(), AutonomousSystem(0x01000000).hash());  // byte order matters
  // Shows that the type works as a key with Kel::Hash; the lookup uses a newly made equal value,
  // not the stored object.
  std::unordered_set<AutonomousSystem, Kel::Hash<AutonomousSystem>> set{AutonomousSystem(1), AutonomousSystem(2)};
  EXPECT_EQ(set.count(AutonomousSystem(2)), 1u);
}

// The range machinery on a type of its own, as every header field type declares one.
class SmallIndex : public RangeValueOf<SmallIndex, U16, 2, 9, Compare::ordering> {
 public:
  // The refusals tested below must carry exactly this text, so the copy in the test has to change
  // along with it.
  static constexpr char rangeErrorText[] = "SmallIndex::value < SmallIndex::min or > SmallIndex::max not allowed";
  using RangeValueOf::RangeValueOf;
};

TEST(RangeValueOf, RefusesBothEndsWithTheTypesText) {
  EXPECT_EQ(SmallIndex().value(), 2);  // never out of range, not even by default
  EXPECT_EQ(SmallIndex(2).value(), 2);
  EXPECT_EQ(SmallIndex(9).value(), 9);
  EXPECT_EQ(SmallIndex::min, 2);
  EXPECT_EQ(SmallIndex::max, 9);
  char const* const text = "SmallIndex::value < SmallIndex::min or > SmallIndex::max not allowed";
  // 1 and 10 are the nearest values outside the range 2 to 9, and 0xFFFF is the largest the U16
  // can hold.
  EXPECT_EQ(rangeText([] { SmallIndex(1); }), text);
  EXPECT_EQ(rangeText([] { SmallIndex(10); }), text);
  EXPECT_EQ(rangeText([] { SmallIndex(0xFFFF); }), text);
  SmallIndex i(5);
  // The setter is held to the same range and text as the constructor.
  EXPECT_EQ(rangeText([&] { i.valueIs(10); }), text);
  EXPECT_EQ(i.value(), 5);  // a refused value changes nothing
  i.valueIs(3);
  EXPECT_EQ(i, SmallIndex(3));
  EXPECT_LT(SmallIndex(3), SmallIndex(4));
  EXPECT_EQ(printed(i), "3");
}

}  // namespace
