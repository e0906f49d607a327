// Family-tagged prefixes and masked addresses: their two readers, the constructors' checks,
// the family dispatch of every operation, and the prefix set.
#include <Orvan/IpGenPrefix.h>

#include <Kel/Exception.h>
#include <KelTest/Capture.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ValueTestUtil.h"

namespace {

using Orvan::AddressFamily;
using Orvan::Ip6Addr;
using Orvan::Ip6AddrWithMask;
using Orvan::Ip6Prefix;
using Orvan::IpAddr;
using Orvan::IpAddrWithMask;
using Orvan::IpGenAddr;
using Orvan::IpGenAddrWithMask;
using Orvan::IpGenPrefix;
using Orvan::IpGenPrefixBase;
using Orvan::IpGenPrefixSet;
using Orvan::Prefix;

// The tables compare these texts whole with what a refusal reports, so rewording a message in the
// library fails the cases that expect it.
constexpr char invalidV4Len[] = "Invalid IPv4 Prefix Length";
constexpr char invalidV6Len[] = "Invalid IPv6 Prefix Length";
constexpr char hostBits[] = "Invalid prefix - Non-zero after prefix length";
constexpr char notAPrefix[] = "Prefix::validAsPrefix != true not allowed";

IpAddr v4(char const* text) { return IpAddr(Kel::String8(text)); }
Ip6Addr v6(char const* text) { return Ip6Addr(Kel::String8(text)); }
IpGenPrefix prefix(char const* text) { return IpGenPrefix(Kel::String8(text)); }
IpGenAddrWithMask masked(char const* text) { return IpGenAddrWithMask(Kel::String8(text)); }

// "<family> <text> <characters taken>", or the refusal's text.
template <class T>
std::string readAt(std::string const& s) {
  Kel::String8 const text(s);
  auto pos = text.cbegin();
  try {
    T out;
    // The reader delivers its result twice, as the return value and through out, and both have to
    // agree.
    T const v = sequenceToValue(pos, text.cend(), &out);
    EXPECT_EQ(v, out);
    return Orvan::stringValue(v.af()) + " " + v.stringValue() + " " + std::to_string(pos - text.cbegin());
  } catch (Kel::RangeException const& e) {
    // Only a RangeException becomes a text to compare. Any other exception type leaves the
    // function and fails the test.
    return e.what();
  }
}

// One string holds either outcome, so accepted and refused texts can share a table.
struct ReadCase {
  char const* text;
  std::string expected;
};

TEST(IpGenPrefixTest, PrefixReader) {
  ReadCase const cases[] = {
      {"10.0.0.0/8", "ipv4 10.0.0.0/8 10"},
      {"10.0.0.1", "ipv4 10.0.0.1/32 8"},
      {"0.0.0.0/0", "ipv4 0.0.0.0/0 9"},
      {"10.0.0.0/08 rest", "ipv4 10.0.0.0/8 11"},
      {"10.0.0.1/8", notAPrefix},
      {"10.0.0.0/40", notAPrefix},
      // 4294967328 is 32 modulo 2^32: a wrapped digit run would have been accepted.
      {"10.0.0.0/4294967328", notAPrefix},
      {"0.0.0.0/99999999999999999999", notAPrefix},
      // The null length is no length of a text: refused as the constructor and Prefix do.
      {"10.0.0.0/4294967295", notAPrefix},
      {"0.0.0.0/4294967295", notAPrefix},
      {"10.0.0.0/", "premature end of Prefix type"},
      {"10.0.0.1 10.0.0.0/8", "premature end of Prefix type"},  // a "/" follows further on
      {"10.0.0/8", "Invalid IpAddr"},
      {"1.2.3.4294967552", "Invalid IpAddr"},
      {"2001:db8::/32", "ipv6 2001:db8::/32 13"},
      // Host bits are kept on the IPv6 path.
      {"2001:db8::1/32", "ipv6 2001:db8::1/32 14"},
      {"2001:db8::1", "ipv6 2001:db8::1/128 11"},
      {"2001:db8::/", "Ip6AddrWithMask: prefix size expected"},
      {"2001:db8::/129", "Ip6AddrWithMask: prefix too long"},
      {"::/99999999999", "Ip6AddrWithMask: prefix too long"},
      {"foo", "Invalid prefix"},
      {"/8", "Invalid prefix"},
      {"", "Invalid prefix"},
  };
  for (ReadCase const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readAt<IpGenPrefix>(c.text), c.expected);
  }
  // The text gives no length, so the reader fills in 32, and that is what makes the value a host.
  EXPECT_TRUE(prefix("10.0.0.1").isHost());
  // Because the IPv6 path keeps host bits, a value that was read successfully may still not be a
  // valid prefix. Code that relies on clear host bits has to ask validAsPrefix().
  EXPECT_FALSE(prefix("2001:db8::1/32").validAsPrefix());
  EXPECT_TRUE(prefix("2001:db8::/32").validAsPrefix());
}

TEST(IpGenPrefixTest, MaskedAddressReaderHoldsIpv4LengthsToTheModel) {
  ReadCase const cases[] = {
      {"10.0.0.1/8", "ipv4 10.0.0.1/8 10"},
      {"10.0.0.1/32", "ipv4 10.0.0.1/32 11"},
      {"10.0.0.1", "ipv4 10.0.0.1/32 8"},
      {"10.0.0.1/0", "ipv4 10.0.0.1/0 10"},
      // The constructors' check, on the reading path too.
      {"10.0.0.1/33", invalidV4Len},
      {"10.0.0.1/4294967295", invalidV4Len},
      {"10.0.0.1/4294967328", invalidV4Len},
      {"10.0.0.1 10.0.0.0/8", "premature end of Prefix type"},
      {"10.0.0.1/x", "premature end of Prefix type"},
      {"2001:db8::1/64", "ipv6 2001:db8::1/64 14"},
      {"2001:db8::1/129", "Ip6AddrWithMask: prefix too long"},
      {"foo", "Invalid prefix"},
      {"/8", "Invalid prefix"},
  };
  for (ReadCase const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readAt<IpGenAddrWithMask>(c.text), c.expected);
  }
}

TEST(IpGenPrefixTest, WholeTextsAndInitialisation) {
  // stringValueIs() must use up the whole text: one trailing "x" or blank is enough for a refusal,
  // although the reader itself would have stopped before it.
  IpGenPrefix p = prefix("10.0.0.0/8");
  EXPECT_EQ(ValueTest::rangeText([&] { p.stringValueIs("10.0.0.0/8x"); }), "Invalid prefix");
  EXPECT_EQ(ValueTest::rangeText([&] { p.stringValueIs("2001:db8::/32 "); }), "Invalid prefix");
  EXPECT_EQ(ValueTest::rangeText([&] { p.stringValueIs(""); }), "Invalid prefix");
  // The three refusals above left the old value in place, so a failed assignment changes nothing.
  EXPECT_EQ(p, IpGenPrefix(Prefix(v4("10.0.0.0"), 8)));
  p.stringValueIs("2001:db8::/32");
  EXPECT_EQ(p, IpGenPrefix(Ip6Prefix(v6("2001:db8::"), 32)));
  // An empty text resets the value here, whereas stringValueIs("") refuses it.
  p.handleInitialized("");
  EXPECT_EQ(p, IpGenPrefix());
  EXPECT_EQ(p.af(), AddressFamily::ipunknown);

  IpGenAddrWithMask m = masked("10.0.0.1/8");
  EXPECT_EQ(ValueTest::rangeText([&] { m.stringValueIs("10.0.0.1/8/"); }), "Invalid prefix");
  EXPECT_EQ(m.stringValue(), "10.0.0.1/8");
  EXPECT_EQ(masked(""), IpGenAddrWithMask());
  // Initialisation need not use the whole text.
  EXPECT_EQ(masked("fe80::1/64 dev eth0"), IpGenAddrWithMask(v6("fe80::1"), 64));
}

TEST(IpGenPrefixTest, TheIpv4ReaderTracesWhatItDetected) {
  // The capture has to exist before the two reads whose traces it counts.
  KelTest::TraceCapture traces;
  prefix("10.0.0.0/8");
  masked("10.0.0.1");
  // Each IPv4 read leaves one trace: the text with a length is reported as a prefix, the one
  // without as an address. The masked address reader traces under "IpGenPrefix" as well.
  EXPECT_EQ(traces.count("IpGenPrefix", 1, " Detected prefix "), 1u);
  EXPECT_EQ(traces.count("IpGenPrefix", 1, " Detected address "), 1u);
  std::string const text = ValueTest::printed(prefix("2001:db8::/32"));
  EXPECT_EQ(text, "2001:db8::/32");
  EXPECT_EQ(traces.count("IpGenPrefix", 1, "af=ipv6"), 1u);
}

TEST(IpGenPrefixTest, ConstructorsCheckLengthThenHostBits) {
  // Each construction is wrapped in a function so that rangeText() can run it and turn the outcome
  // into a text, "(no exception)" when nothing is thrown. The two unknown rows show the order of
  // the checks: length 0 fails on host bits, but length 200 reports the length first. An address
  // without a family is held to the IPv6 limit of 128.
  struct Case {
    char const* name;
    std::string expected;
    std::function<void()> make;
  } const cases[] = {
      {"v4 host bits", hostBits, [] { IpGenPrefix(v4("10.0.0.1"), 8); }},
      {"v4 too long", invalidV4Len, [] { IpGenPrefix(v4("10.0.0.0"), 33); }},
      {"v4 ok", "(no exception)", [] { IpGenPrefix(v4("10.0.0.0"), 8); }},
      {"v6 host bits", hostBits, [] { IpGenPrefix(v6("2001:db8::1"), 32); }},
      {"v6 too long", invalidV6Len, [] { IpGenPrefix(v6("2001:db8::"), 129); }},
      {"v6 ok", "(no exception)", [] { IpGenPrefix(v6("::"), 0); }},
      {"unknown", hostBits, [] { IpGenPrefix(IpGenAddr(), 0); }},
      {"unknown too long", invalidV6Len, [] { IpGenPrefix(IpGenAddr(), 200); }},
      {"gen v4 too long", invalidV4Len, [] { IpGenPrefix(IpGenAddr(v4("10.0.0.0")), 33); }},
      {"gen v6 host bits", hostBits, [] { IpGenPrefix(IpGenAddr(v6("2001:db8::1")), 64); }},
      {"mask v4 host bits", "(no exception)", [] { IpGenAddrWithMask(v4("10.0.0.1"), 8); }},
      {"mask v4 too long", invalidV4Len, [] { IpGenAddrWithMask(v4("10.0.0.1"), 33); }},
      {"mask v6 too long", invalidV6Len, [] { IpGenAddrWithMask(v6("::1"), 129); }},
      {"mask unknown too long", invalidV6Len, [] { IpGenAddrWithMask(IpGenAddr(), 129); }},
      {"mask unknown", "(no exception)", [] { IpGenAddrWithMask(IpGenAddr(), 128); }},
      {"mask gen v4 too long", invalidV4Len, [] { IpGenAddrWithMask(IpGenAddr(v4("1.2.3.4")), 33); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueTest::rangeText(c.make), c.expected);
  }
  EXPECT_EQ(IpGenPrefix(IpGenAddr(v6("2001:db8::")), 32), prefix("2001:db8::/32"));
  // Without a length argument the constructor takes the host length of the family, 32 for IPv4.
  EXPECT_EQ(IpGenPrefix(IpGenAddr(v4("10.0.0.1"))), prefix("10.0.0.1/32"));
  // An unknown address gets 128 and is accepted here, although the constructor with an explicit
  // length of 0 refuses the same address.
  EXPECT_EQ(IpGenPrefix(IpGenAddr()).len(), 128u);
  EXPECT_EQ(IpGenAddrWithMask(IpGenAddr(v4("10.0.0.1"))).len(), 32u);
}

TEST(IpGenPrefixTest, MaskedAddressSubnetAndContainment) {
  IpGenAddrWithMask const m = masked("10.0.0.1/8");
  EXPECT_EQ(m.subnet(), prefix("10.0.0.0/8"));
  EXPECT_EQ(m.subnet().af(), AddressFamily::ipv4);
  EXPECT_TRUE(m.contains(IpGenAddr(v4("10.200.0.1"))));
  EXPECT_FALSE(m.contains(IpGenAddr(v4("11.0.0.1"))));
  EXPECT_FALSE(m.contains(IpGenAddr(v6("::a00:1"))));
  // Length 0 matches any address of its own family and none of the other.
  EXPECT_FALSE(masked("::/0").contains(IpGenAddr(v4("10.0.0.1"))));
  EXPECT_TRUE(masked("::/0").contains(IpGenAddr(v6("ff02::1"))));
  // With no family there is nothing to contain, not even the equal address at length 0.
  EXPECT_FALSE(IpGenAddrWithMask(IpGenAddr(), 0).contains(IpGenAddr()));

  // Lengths 32 and 0 are the two ends of the range. At 0 a mask made by shifting a 32-bit word by
  // its full width would be undefined in C++, so that end needs its own case.
  EXPECT_EQ(masked("10.1.2.3/32").v4Subnet(), Prefix(v4("10.1.2.3"), 32));
  EXPECT_EQ(masked("10.1.2.3/0").v4Subnet(), Prefix(v4("0.0.0.0"), 0));
  EXPECT_EQ(masked("10.1.2.3/20").v4Subnet(), Prefix(v4("10.1.0.0"), 20));
  // Only an IpAddrWithMask taken over can carry a longer IPv4 length.
  for (U32 len : {33u, 0xFFFFFFFFu}) {
    IpGenAddrWithMask const wide(IpAddrWithMask(v4("10.1.2.3"), len));
    // Taking over the IpAddrWithMask checked nothing, so the refusal comes only when a Prefix is
    // built, and with the prefix text.
    EXPECT_EQ(ValueTest::rangeText([&] { wide.v4Subnet(); }), notAPrefix);
    EXPECT_EQ(ValueTest::rangeText([&] { wide.subnet(); }), notAPrefix);
    // Containment does not throw for such a length. It behaves like a host length and matches the
    // address itself and not its neighbour.
    EXPECT_TRUE(wide.contains(IpGenAddr(v4("10.1.2.3"))));
    EXPECT_FALSE(wide.contains(IpGenAddr(v4("10.1.2.4"))));
  }

  EXPECT_EQ(masked("2001:db8::1/64").subnet(), prefix("2001:db8::/64"));
  EXPECT_EQ(masked("2001:db8::1/64").v6Subnet(), Ip6Prefix(v6("2001:db8::"), 64));
  // Asking for the subnet of the other family yields that family's default value instead of a
  // refusal.
  EXPECT_EQ(masked("10.0.0.1/8").v6Subnet(), Ip6Prefix());
  EXPECT_EQ(masked("2001:db8::1/64").v4Subnet(), Prefix());
  EXPECT_EQ(IpGenAddrWithMask().subnet(), IpGenPrefix());
  EXPECT_TRUE(IpGenAddrWithMask().isAddrZero());
  // Only the address counts, so a length of 8 does not matter.
  EXPECT_TRUE(masked("0.0.0.0/8").isAddrZero());
  EXPECT_FALSE(masked("::1/8").isAddrZero());
}

TEST(IpGenPrefixTest, Ipv6LengthsAbove128GoThroughTheCheckedViews) {
  for (U32 len : {129u, 200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    // Wrapping an existing Ip6AddrWithMask skips the length check that the constructor with
    // separate address and length makes, which is how these lengths get in.
    IpGenAddrWithMask const m(Ip6AddrWithMask(v6("2001:db8::1"), len));
    EXPECT_EQ(ValueTest::rangeText([&] { m.subnet(); }), "Ip6Addr::u32: index out of range");
    EXPECT_EQ(ValueTest::rangeText([&] { m.v6Subnet(); }), "Ip6Addr::u32: index out of range");
    // Unlike an overlong IPv4 length, which still matches its own address, an overlong IPv6 length
    // matches nothing.
    EXPECT_FALSE(m.contains(IpGenAddr(v6("2001:db8::1"))));
    IpGenPrefix const p(Ip6Prefix(v6("2001:db8::1"), len));
    EXPECT_FALSE(p.contains(IpGenAddr(v6("2001:db8::1"))));
    // A host needs exactly 128, so longer lengths do not count as one.
    EXPECT_FALSE(p.isHost());
    EXPECT_FALSE(p.isLoopback());
  }
  // An overlong length makes overlaps() answer false instead of throwing.
  EXPECT_FALSE(IpGenPrefix(Ip6Prefix::nullPrefix).overlaps(IpGenPrefix(Ip6Prefix(v6("::1"), 129))));
}

TEST(IpGenPrefixTest, ContainmentAndOverlapStayInsideOneFamily) {
  IpGenPrefix const ten = prefix("10.0.0.0/8");
  EXPECT_TRUE(ten.contains(IpGenAddr(v4("10.255.0.1"))));
  EXPECT_FALSE(ten.contains(IpGenAddr(v4("11.0.0.1"))));
  EXPECT_FALSE(ten.contains(IpGenAddr(v6("a00::1"))));
  EXPECT_TRUE(prefix("0.0.0.0/0").contains(IpGenAddr(v4("255.1.2.3"))));
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(IpGenAddr(v6("::"))));
  // The first ten bits of fe80 and febf are 1111111010, while those of fec0 are 1111111011, so the
  // block ends between febf and fec0.
  EXPECT_TRUE(prefix("fe80::/10").contains(IpGenAddr(v6("febf::"))));
  EXPECT_FALSE(prefix("fe80::/10").contains(IpGenAddr(v6("fec0::"))));
  EXPECT_FALSE(IpGenPrefix().contains(IpGenAddr()));
  // The null prefix contains nothing, not even its own address.
  IpGenPrefix const null(Prefix::nullPrefix);
  EXPECT_FALSE(null.contains(IpGenAddr(v4("0.0.0.0"))));

  struct Case {
    char const* a;
    char const* b;
    bool overlaps;
  } const cases[] = {{"10.0.0.0/8", "10.1.0.0/16", true},  {"10.0.0.0/16", "10.1.0.0/16", false},
                     {"0.0.0.0/0", "192.168.0.0/16", true}, {"fe80::/10", "fe80::1/128", true},
                     {"fe80::/16", "fe81::/16", false},    {"0.0.0.0/0", "::/0", false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.overlaps);
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.overlaps);
  }
  EXPECT_FALSE(IpGenPrefix().overlaps(IpGenPrefix()));
}

TEST(IpGenPrefixTest, PredicatesNeedTheirMinimumLength) {
  struct Case {
    char const* text;
    bool (IpGenPrefixBase::*predicate)() const;
    bool expected;
  } const cases[] = {
      {"224.0.0.0/3", &IpGenPrefixBase::isMulticast, false}, {"224.0.0.0/4", &IpGenPrefixBase::isMulticast, true},
      {"ff00::/7", &IpGenPrefixBase::isMulticast, false},    {"ff00::/8", &IpGenPrefixBase::isMulticast, true},
      {"240.0.0.1/3", &IpGenPrefixBase::isReserved, false},  {"240.0.0.0/4", &IpGenPrefixBase::isReserved, true},
      {"f000::/4", &IpGenPrefixBase::isReserved, false},     {"127.0.0.0/7", &IpGenPrefixBase::isLoopback, false},
      {"127.0.0.0/8", &IpGenPrefixBase::isLoopback, true},   {"::1/127", &IpGenPrefixBase::isLoopback, false},
      {"::1/128", &IpGenPrefixBase::isLoopback, true},       {"0.0.0.0/7", &IpGenPrefixBase::isUnspecified, false},
      {"0.0.0.0/8", &IpGenPrefixBase::isUnspecified, true},  {"::/127", &IpGenPrefixBase::isUnspecified, false},
      {"::/128", &IpGenPrefixBase::isUnspecified, true},     {"169.254.0.0/15", &IpGenPrefixBase::isLinkLocal, false},
      {"169.254.0.0/16", &IpGenPrefixBase::isLinkLocal, true}, {"fe80::/16", &IpGenPrefixBase::isLinkLocal, true},
      {"fe80::/15", &IpGenPrefixBase::isLinkLocal, false},   {"10.0.0.1", &IpGenPrefixBase::isHost, true},
      {"::1", &IpGenPrefixBase::isHost, true},               {"10.0.0.0/31", &IpGenPrefixBase::isHost, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // Masked addresses, so that short lengths may carry any address.
    EXPECT_EQ((masked(c.text).*c.predicate)(), c.expected);
  }
  // An ipunknown value answers as ::, and its host length is 128.
  IpGenPrefix const unknownHost{IpGenAddr()};
  EXPECT_EQ(unknownHost.af(), AddressFamily::ipunknown);
  EXPECT_TRUE(unknownHost.isHost());
  EXPECT_TRUE(unknownHost.isUnspecified());
  // Values without a family hash to 0, even though the length here is 128.
  EXPECT_EQ(unknownHost.hash(), 0u);
  EXPECT_FALSE(unknownHost.validAsPrefix());
  // The default value has length 0 but no family, and a default route needs one.
  EXPECT_FALSE(IpGenPrefix().isDefaultRoutePrefix());
  EXPECT_TRUE(prefix("0.0.0.0/0").isDefaultRoutePrefix());
  EXPECT_TRUE(prefix("::/0").isDefaultRoutePrefix());
  EXPECT_FALSE(prefix("::/1").isDefaultRoutePrefix());
}

TEST(IpGenPrefixTest, SettersOfOneFamilyClearTheOther) {
  // The value starts as IPv6 so that anything the IPv4 setter failed to clear would show in the
  // comparison, the hash or v6Prefix().
  IpGenPrefix p = prefix("2001:db8::/32");
  p.v4PrefixIs(Prefix(v4("10.0.0.0"), 8));
  EXPECT_EQ(p, IpGenPrefix(Prefix(v4("10.0.0.0"), 8)));
  EXPECT_EQ(p.hash(), IpGenPrefix(Prefix(v4("10.0.0.0"), 8)).hash());
  EXPECT_EQ(p.v6Prefix(), Ip6Prefix());
  EXPECT_EQ(static_cast<Prefix>(p), Prefix(v4("10.0.0.0"), 8));
  p.v6PrefixIs(Ip6Prefix(v6("fe80::"), 10));
  EXPECT_EQ(p.af(), AddressFamily::ipv6);
  EXPECT_EQ(p.v4Prefix(), Prefix());
  EXPECT_EQ(static_cast<Ip6Prefix>(p), Ip6Prefix(v6("fe80::"), 10));

  // ffff::1/64 has bits set at both ends of the address, so remains of it would be visible after
  // the change to IPv4.
  IpGenAddrWithMask m = masked("ffff::1/64");
  m.v4AddrWithMaskIs(IpAddrWithMask(v4("10.0.0.1"), 8));
  EXPECT_EQ(m, masked("10.0.0.1/8"));
  EXPECT_EQ(m.v6AddrWithMask(), Ip6AddrWithMask());
  m.v6AddrWithMaskIs(Ip6AddrWithMask(v6("::1"), 127));
  EXPECT_EQ(m.v4AddrWithMask(), IpAddrWithMask());
  EXPECT_EQ(m.v6AddrWithMask(), Ip6AddrWithMask(v6("::1"), 127));

  EXPECT_EQ(prefix("10.0.0.0/8").ipGenAddr(), IpGenAddr(v4("10.0.0.0")));
  EXPECT_EQ(prefix("10.0.0.0/8").v4Addr(), v4("10.0.0.0"));
  EXPECT_EQ(prefix("10.0.0.0/8").v6Addr(), Ip6Addr());
  EXPECT_EQ(IpGenPrefix().ipGenAddr(), IpGenAddr());
  EXPECT_EQ(prefix("10.0.0.0/8").sortKey(), 0xFFFFFFFF0A000000u);
  EXPECT_EQ(prefix("2001:db8:1::/48").sortKey(), 0x20010db800010000u);
}

TEST(IpGenPrefixTest, OrdersPutTheMoreSpecificPrefixFirst) {
  struct Case {
    char const* a;
    char const* b;
    bool less;
  } const prefixes[] = {
      {"10.1.0.0/16", "10.0.0.0/8", true},   {"10.0.0.0/8", "10.1.0.0/16", false},
      {"9.0.0.0/8", "10.0.0.0/8", true},     {"2001:db8::/48", "2001:db8::/32", true},
      {"2001:db8::/32", "2001:db9::/48", true}, {"255.255.255.255", "::/0", true},
      {"::/0", "0.0.0.0/0", false},          {"10.0.0.0/8", "10.0.0.0/8", false},
  };
  for (auto const& c : prefixes) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    ValueTest::expectOrder(prefix(c.a), prefix(c.b), c.less);
  }
  // A value without a family sorts before IPv4.
  ValueTest::expectOrder(IpGenPrefix(), prefix("0.0.0.0/0"), true);
  // The common layout orders by bytes first, whatever the nesting.
  ValueTest::expectOrder<IpGenPrefixBase>(prefix("10.0.0.0/8"), prefix("10.1.0.0/16"), true);
  // The explicit template argument selects the base's operators. With equal addresses they put the
  // shorter length first, the reverse of IpGenPrefix.
  ValueTest::expectOrder<IpGenPrefixBase>(prefix("10.0.0.0/8"), prefix("10.0.0.0/16"), true);

  struct MaskCase {
    char const* a;
    char const* b;
    bool less;
  } const masks[] = {
      {"10.0.0.1/8", "10.0.0.1/16", true}, {"10.0.0.1/24", "10.0.0.2/8", true},
      {"10.0.0.2/8", "10.0.0.1/24", false}, {"255.0.0.1/8", "::1/0", true},
      {"2001:db8::1/64", "2001:db8::/32", true},
  };
  for (auto const& c : masks) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    ValueTest::expectOrder(masked(c.a), masked(c.b), c.less);
  }
}

TEST(IpGenPrefixTest, HashesFollowTheFamily) {
  // The hash is the one of the family's own type, so the family tag adds nothing to it.
  EXPECT_EQ(prefix("10.0.0.0/8").hash(), Prefix(v4("10.0.0.0"), 8).hash());
  EXPECT_EQ(prefix("2001:db8::/32").hash(), Ip6Prefix(v6("2001:db8::"), 32).hash());
  EXPECT_EQ(masked("10.0.0.1/8").hash(), IpAddrWithMask(v4("10.0.0.1"), 8).hash());
  EXPECT_NE(prefix("10.0.0.0/8").hash(), prefix("10.0.0.0/16").hash());
  EXPECT_EQ(IpGenPrefix().hash(), 0u);
  EXPECT_EQ(IpGenAddrWithMask(IpGenAddr(), 64).hash(), 0u);
}

TEST(IpGenPrefixTest, Texts) {
  EXPECT_EQ(prefix("10.0.0.0/8").stringValue(), "10.0.0.0/8");
  // The text does not carry the missing family: reading "::/0" back gives an IPv6 value, which
  // differs from this one.
  EXPECT_EQ(IpGenPrefix().stringValue(), "::/0");
  // An ipunknown value prints the IPv6 text of v6AddrWithMask(), whatever its length.
  EXPECT_EQ(IpGenAddrWithMask(IpGenAddr(), 64).stringValue(), "::/0");
  EXPECT_EQ(ValueTest::printed(masked("10.0.0.1/8")), "10.0.0.1/8");
  EXPECT_EQ(Orvan::valueToStrep(prefix("fe80::/10")), "fe80::/10");
  EXPECT_EQ(ValueTest::printed(static_cast<IpGenPrefixBase const&>(prefix("10.0.0.0/8"))),
            "Value('Orvan::IpGenPrefixBase', ** {'af': 'ipv4', 'address': a00::, 'len': 8})");
}

TEST(IpGenPrefixTest, PrefixSetKeepsOneValuePerPrefix) {
  // Each prefix maps to a bool, so an entry may be present and hold false. prefixDel() returns the
  // value held, not whether there was an entry, and false can mean either.
  Kel::Ptr<IpGenPrefixSet> set = new IpGenPrefixSet();
  IpGenPrefix const p = prefix("10.0.0.0/8");
  set->prefixIs(p, true);
  // Setting the same prefix again replaces its value and adds no entry.
  set->prefixIs(p, true);
  EXPECT_EQ(set->prefixes(), 1u);
  EXPECT_TRUE(set->prefix(p));
  EXPECT_TRUE(set->prefixDel(p));
  EXPECT_FALSE(set->prefixDel(p));
  EXPECT_FALSE(set->hasPrefix(p));

  set->prefixIs(p, false);
  set->prefixIs(prefix("10.0.0.0/16"), true);
  set->prefixIs(prefix("0.0.0.0/0"), true);
  set->prefixIs(prefix("::/0"), false);
  // Entries that hold false count as well: two true and two false make four.
  EXPECT_EQ(set->prefixes(), 4u);
  EXPECT_FALSE(set->prefixDel(p));  // the value it held
  EXPECT_EQ(set->prefixes(), 3u);
  auto it = set->prefixIter();
  ASSERT_TRUE(it);
  EXPECT_EQ(it.key(), prefix("10.0.0.0/16"));
  EXPECT_TRUE(set->prefixDel(it));
  // ::/0 is still present with false, and this overwrites it.
  set->prefixIs(prefix("::/0"), true);
  EXPECT_TRUE(set->prefix(prefix("::/0")));
  set->prefixDelAll();
  EXPECT_EQ(set->prefixes(), 0u);
}

}  // namespace
