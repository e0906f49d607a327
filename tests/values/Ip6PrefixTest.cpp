/*
 * Pins down how an IPv6 prefix and an IPv6 address with a mask length read, print, compare, hash
 * and answer containment questions. Short helpers turn literal text into values, and the tests
 * then call the two types side by side, because they share a grammar but differ in places. Text
 * can only produce lengths up to 128. Longer lengths, which the address-and-length constructors
 * accept, get tests of their own, where some operations answer false and others throw or stop the
 * process.
 */
#include <Orvan/Ip6Prefix.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "TextCases.h"

#include <sstream>

namespace {

using Orvan::Ip6Addr;
using Orvan::Ip6AddrWithMask;
using Orvan::Ip6Prefix;
using ValueTests::parseError;
using ValueTests::thrownText;

Ip6Addr ip6(char const* t) { return Ip6Addr(Kel::String8(t)); }
Ip6Prefix pfx(char const* t) { return Ip6Prefix(Kel::String8(t)); }
Ip6AddrWithMask wm(char const* t) { return Ip6AddrWithMask(Kel::String8(t)); }

TEST(Ip6Prefix, ParsingAndText) {
  struct Case {
    char const* text;
    char const* result;  // the printed value, or the error (the same for both types)
  } const cases[] = {
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::", "::/128"},
      {"2001:db8::1/32", "2001:db8::1/32"},  // host bits are kept
      {"2001:db8::/0032", "2001:db8::/32"},
      {"2001:db8::/", "Ip6AddrWithMask: prefix size expected"},
      {"2001:db8::/x", "Ip6AddrWithMask: prefix size expected"},
      {"2001:db8::/129", "Ip6AddrWithMask: prefix too long"},
      {"::/99999999999", "Ip6AddrWithMask: prefix too long"},
      {"::/4294967424", "Ip6AddrWithMask: prefix too long"},  // 2^32 + 128 does not wrap to 128
      {"2001:db8::/32 ", "Ip6AddrWithMask: unexpected trailing characters"},
      {"2001:db8::/32/", "Ip6AddrWithMask: unexpected trailing characters"},
      {"2001::db8::/32", "Ip6Addr: only one '::' allowed"},
      {"/32", "Ip6Addr: incomplete ipv6 address"},
      // Not ::ffff:ffff/128: the address runs past the 45 characters an address may have.
      {"0000:0000:0000:0000:0000:0000:255.255.255.2555/64", "Ip6Addr: address longer than 45 characters"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The word "accepted" means that no error was thrown. Only then is the text parsed again and
    // printed, so one expected column serves both successes and refusals. Both types must give the
    // same result, down to an error text that names Ip6AddrWithMask or Ip6Addr even when an
    // Ip6Prefix was being read.
    std::string p = parseError<Ip6Prefix>(c.text), m = parseError<Ip6AddrWithMask>(c.text);
    if (p == "accepted") p = pfx(c.text).stringValue();
    if (m == "accepted") m = wm(c.text).stringValue();
    EXPECT_EQ(p, c.result);
    EXPECT_EQ(m, c.result);
  }
  EXPECT_FALSE(pfx("2001:db8::1/32").validAsPrefix());
  EXPECT_TRUE(pfx("2001:db8::/32").validAsPrefix());
  std::ostringstream os;
  os << pfx("fe80::/10") << ' ' << wm("fe80::1/64");
  EXPECT_EQ(os.str(), "fe80::/10 fe80::1/64");
  EXPECT_EQ(Orvan::valueToStrep(Orvan::ip6LinkLocalPrefix), "fe80::/10");
  // The number is how many characters the reader took: "fe80::/10" is 9, and the comma is left for
  // the caller. Without a slash the reader stops after the address, here 7 characters, and the
  // length becomes 128.
  EXPECT_EQ(ValueTests::readEmbedded<Ip6Prefix>("fe80::/10,x"), std::pair(pfx("fe80::/10"), 9L));
  EXPECT_EQ(ValueTests::readEmbedded<Ip6AddrWithMask>("fe80::1 x"), std::pair(wm("fe80::1/128"), 7L));
  Ip6Prefix kept = pfx("1::/16");
  // A refused text must leave the old value whole, with neither the new address nor the new length
  // stored.
  EXPECT_THROW(kept.stringValueIs("1::/200"), Kel::RangeException);
  EXPECT_EQ(kept, pfx("1::/16"));
}

TEST(Ip6Prefix, Ordering) {
  // A prefix that covers another sorts after it, so the longer length comes first. Addresses
  // decide only between prefixes that do not cover each other, as with db8 and db9 below. That is
  // why ::/0 is greater than 2001:db8::/32 although its address is lower.
  EXPECT_TRUE(pfx("2001:db8::/48") < pfx("2001:db8::/32"));
  EXPECT_FALSE(pfx("2001:db8::/32") < pfx("2001:db8::/48"));
  EXPECT_TRUE(pfx("2001:db8::/32") < pfx("2001:db9::/48"));
  EXPECT_FALSE(pfx("2001:db8::/32") < pfx("2001:db8::/32"));
  EXPECT_TRUE(pfx("2001:db8::/32") <= pfx("2001:db8::/32"));
  EXPECT_TRUE(pfx("::/0") > pfx("2001:db8::/32"));
  EXPECT_TRUE(wm("2001:db8::1/64") < wm("2001:db8::/32"));
  EXPECT_TRUE(wm("::1/128") < wm("::2/128"));
  // The length is mixed into the address hash before the final scramble, so prefixes of one
  // address with different lengths feed it different input.
  EXPECT_EQ(pfx("2001:db8::/32").hash(), Orvan::hash32shift(ip6("2001:db8::").hash() ^ 32u));
}

TEST(Ip6Prefix, ContainsAndOverlaps) {
  EXPECT_TRUE(pfx("::/0").contains(ip6("ffff::1")));
  EXPECT_FALSE(Ip6Prefix::nullPrefix.contains(ip6("::")));
  // A /10 ends inside the second byte: fe80 to febf share the top ten bits 1111111010, while fec0
  // has 1111111011 and falls just outside.
  EXPECT_TRUE(Orvan::ip6LinkLocalPrefix.contains(ip6("febf::")));
  EXPECT_FALSE(Orvan::ip6LinkLocalPrefix.contains(ip6("fec0::")));
  EXPECT_TRUE(pfx("2001:db8::1/128").contains(ip6("2001:db8::1")));
  EXPECT_FALSE(pfx("2001:db8::1/128").contains(ip6("2001:db8::")));
  EXPECT_TRUE(pfx("fe80::/10").overlaps(pfx("fe80::1/128")));
  EXPECT_TRUE(pfx("fe80::1/128").overlaps(pfx("fe80::/10")));
  // fe80 and fe81 differ only in bit 16, the last one a /16 compares, so a comparison one bit
  // short would report an overlap.
  EXPECT_FALSE(pfx("fe80::/16").overlaps(pfx("fe81::/16")));
  EXPECT_TRUE(wm("fe80::1/64").overlaps(wm("fe80::2/10")));
  EXPECT_FALSE(wm("fe80::1/16").overlaps(wm("fe81::1/16")));
  // With length 0 there are no bits to compare, so any two addresses overlap.
  EXPECT_TRUE(wm("1::/0").overlaps(wm("2::/0")));
}

TEST(Ip6Prefix, NullDefaultAndHostRoutes) {
  Ip6Prefix n = Ip6Prefix::nullPrefix;
  EXPECT_TRUE(n.isNullPrefix());
  // The null prefix counts as valid although it contains no address, so validAsPrefix alone does
  // not tell it from a usable prefix. Lengths such as 129 are refused below even with an all-zero
  // address.
  EXPECT_TRUE(n.validAsPrefix());
  EXPECT_FALSE(n.isDefaultRoutePrefix());
  EXPECT_TRUE(pfx("::/0").isDefaultRoutePrefix());
  EXPECT_TRUE(pfx("::/0").validAsPrefix());
  EXPECT_TRUE(pfx("1::1").isHostRoutePrefix());
  EXPECT_FALSE(Ip6Prefix(ip6("::"), 129).validAsPrefix());
  EXPECT_FALSE(Ip6AddrWithMask(ip6("::"), 129).validAsPrefix());
  EXPECT_TRUE(wm("fe80::/10").validAsPrefix());
  EXPECT_FALSE(wm("fe80::1/10").validAsPrefix());
  // The second byte of fe80 is 0x80, which sets bit 9. A /8 leaves that bit in the host part and
  // is not a valid prefix, while a /9 covers it.
  EXPECT_FALSE(wm("fe80::/8").validAsPrefix());
  EXPECT_TRUE(wm("fe80::/9").validAsPrefix());
}

TEST(Ip6Prefix, SubnetHost) {
  EXPECT_EQ(pfx("2001:db8::/32").subnetHost(ip6("::1")), ip6("2001:db8::1"));
  EXPECT_EQ(pfx("::/0").subnetHost(ip6("ffff::1")), ip6("ffff::1"));
}

TEST(Ip6Prefix, SubnetHostRefusesHostBitsInsideThePrefix) {
  EXPECT_EQ(thrownText<Kel::RangeException>([] { pfx("2001:db8::/32").subnetHost(ip6("2001::")); }),
            "Host address is too long");
  // The third group starts at bit 33, so 8000 there sets exactly the last bit a /33 covers. The
  // same host address would fit under a /32.
  EXPECT_EQ(thrownText<Kel::RangeException>([] { pfx("2001:db8::/33").subnetHost(ip6("0:0:8000::")); }),
            "Host address is too long");
}

TEST(Ip6PrefixDeathTest, SubnetHostOfTheNullPrefixStops) {
  // This is a failed check that ends the process, not an exception, so callers cannot catch it and
  // must test for the null prefix first.
  EXPECT_DEATH(Ip6Prefix::nullPrefix.subnetHost(ip6("::1")), "len <= 128");
}

TEST(Ip6AddrWithMask, Subnet) {
  EXPECT_EQ(wm("2001:db8::1/64").subnet(), pfx("2001:db8::/64"));
  EXPECT_EQ(wm("::1/0").subnet(), pfx("::/0"));
  EXPECT_EQ(wm("1:2:3:4:5:6:7:8").subnet(), pfx("1:2:3:4:5:6:7:8/128"));
  // 33 bits are the first two groups and the top bit of the third, which leaves 8000 of its ffff.
  // The /127 below clears just the very last bit.
  EXPECT_EQ(wm("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/33").subnet(), pfx("ffff:ffff:8000::/33"));
  EXPECT_EQ(wm("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127").subnet().address(),
            ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"));
}

// Lengths above 128 never come from text, but from constructors and setters. Every
// operation that needs their bits reads them through the checked views and throws their
// texts, whatever the address bytes hold; none reads past the sixteen bytes.
TEST(Ip6AddrWithMask, LengthsAbove128GoThroughTheCheckedViews) {
  // 129 and 135 both reach into byte index 16, one past the end, 160 ends a whole word past it,
  // and the largest value would wrap if a rounding term were added to it.
  for (U32 len : {129u, 135u, 160u, 200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    Ip6AddrWithMask a(ip6("1::1"), len), b(ip6("2::2"), len), c(ip6("1::1"), 64);
    EXPECT_EQ(thrownText<Kel::RangeException>([&] { a.subnet(); }), "Ip6Addr::u32: index out of range");
    // The addresses already differ in their first group, yet the call throws instead of returning
    // false. The next line shows that comparing an object with itself is no shortcut either.
    EXPECT_EQ(thrownText<Kel::RangeException>([&] { a.overlaps(b); }), "Ip6Addr::u8: index out of range");
    EXPECT_EQ(thrownText<Kel::RangeException>([&] { a.overlaps(a); }), "Ip6Addr::u8: index out of range");
    EXPECT_TRUE(a.overlaps(c));  // the shorter length decides
    // The calls from here on answer false instead of throwing. Note that overlaps on two Ip6Prefix
    // values of this length returns false, while on two Ip6AddrWithMask values it throws.
    EXPECT_FALSE(a.contains(ip6("1::1")));
    EXPECT_FALSE(a.validAsPrefix());
    EXPECT_FALSE(Ip6Prefix(ip6("1::1"), len).contains(ip6("1::1")));
    EXPECT_FALSE(Ip6Prefix(ip6("1::1"), len).overlaps(Ip6Prefix(ip6("1::1"), len)));
  }
}

}  // namespace
