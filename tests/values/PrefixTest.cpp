/*
 * Exercises three ways of pairing an IPv4 address with a mask. Prefix insists that the bits beyond
 * its length are zero, IpAddrWithMask keeps host bits and takes even lengths above 32, and
 * IpAddrWithFullMask holds a 32-bit mask that need not be contiguous. Most values are parsed from
 * text by the short helpers below, and refusals are compared by their exact RangeException
 * message. The ordering tests matter for sorted containers, since Prefix and IpAddrWithMask sort
 * differently.
 */
#include <Orvan/Prefix.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "TextCases.h"

#include <sstream>
#include <string>

namespace {

using Orvan::IpAddr;
using Orvan::IpAddrWithFullMask;
using Orvan::IpAddrWithMask;
using Orvan::Prefix;

// These helpers parse the whole text and throw on a malformed one, so a typo in a test's own
// literal fails that test.
IpAddr ip(char const* t) { return IpAddr(Kel::String8(t)); }
Prefix pfx(char const* t) { return Prefix(Kel::String8(t)); }
IpAddrWithMask wm(char const* t) { return IpAddrWithMask(Kel::String8(t)); }

TEST(Prefix, ParsesAndPrints) {
  Prefix p = pfx("10.0.0.0/8");
  EXPECT_EQ(p.address(), ip("10.0.0.0"));
  EXPECT_EQ(p.len(), 8u);
  EXPECT_EQ(p.stringValue(), "10.0.0.0/8");
  std::ostringstream os;
  os << p << ' ' << wm("10.0.0.1/8");
  EXPECT_EQ(os.str(), "10.0.0.0/8 10.0.0.1/8");
  EXPECT_TRUE(pfx("0.0.0.0/0").isDefaultRoutePrefix());
  EXPECT_TRUE(pfx("0.0.0.0/0").validAsPrefix());
  EXPECT_EQ(pfx("1.2.3.4/32").stringValue(), "1.2.3.4/32");
  EXPECT_EQ(Orvan::valueToStrep(p), "10.0.0.0/8");

  EXPECT_EQ(ValueTests::readEmbedded<Prefix>("192.168.0.0/16 rest"), std::pair(pfx("192.168.0.0/16"), 14L));
  EXPECT_EQ(ValueTests::readEmbedded<IpAddrWithMask>("10.0.0.1/8,"), std::pair(wm("10.0.0.1/8"), 10L));
}

TEST(Prefix, RefusedTexts) {
  struct Case {
    char const* text;
    char const* prefixError;
    char const* withMaskError;
  } const cases[] = {
      {"10.0.0.1/8", "Invalid Prefix - non-zero after prefixlen", "accepted"},
      {"10.0.0.0/33", "Invalid Prefix - non-zero after prefixlen", "accepted"},
      {"10.0.0.0", "premature end of Prefix type", "premature end of Prefix type"},
      {"10.0.0.0/", "premature end of Prefix type", "premature end of Prefix type"},
      {"10.0.0.0/x", "premature end of Prefix type", "premature end of Prefix type"},
      {"10.0.0.0 /8", "premature end of Prefix type", "premature end of Prefix type"},
      {"10.0.0.0/8x", "Invalid Prefix - non-zero after prefixlen", "Invalid IpAddrWithMask"},
      {"10.0.0/8", "Invalid IpAddr", "Invalid IpAddr"},
      // 4294967328 wraps to 32 in 32-bit arithmetic: saturation keeps it refused.
      {"10.0.0.0/4294967328", "Invalid Prefix - non-zero after prefixlen", "Invalid IpAddrWithMask"},
      {"10.0.0.0/99999999999999999999", "Invalid Prefix - non-zero after prefixlen", "Invalid IpAddrWithMask"},
      {"10.0.0.0/4294967295", "Invalid Prefix - non-zero after prefixlen", "accepted"},
      {"0.0.0.0/4294967295", "Invalid Prefix - non-zero after prefixlen", "accepted"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueTests::parseError<Prefix>(c.text), c.prefixError);
    EXPECT_EQ(ValueTests::parseError<IpAddrWithMask>(c.text), c.withMaskError);
    // A refused text must leave the old value whole, so neither the address nor the length may be
    // stored before the entire text has passed.
    Prefix kept = pfx("1.0.0.0/8");
    try {
      kept.stringValueIs(c.text);
    } catch (Kel::RangeException const&) {
    }
    if (std::string(c.prefixError) != "accepted") {
      EXPECT_EQ(kept, pfx("1.0.0.0/8"));
    }
  }
  // 4294967295 is the largest 32-bit number, so it is kept exactly; one more would not fit and is
  // refused.
  EXPECT_EQ(wm("10.0.0.0/4294967295").len(), 0xFFFFFFFFu);
}

TEST(Prefix, ConstructionInsistsOnZeroHostBits) {
  EXPECT_NO_THROW(Prefix(ip("10.0.0.0"), 8));
  EXPECT_NO_THROW(Prefix(ip("10.0.0.1"), 32));
  // The null length is accepted here with a zero address, although the parser refuses the same
  // prefix as text.
  EXPECT_NO_THROW(Prefix(ip("0.0.0.0"), Prefix::nullLen));
  for (U32 len : {7u, 33u, 100u}) {
    SCOPED_TRACE(len);
    try {
      Prefix(ip("10.0.0.1"), len);
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), "Prefix::validAsPrefix != true not allowed");
    }
  }
}

TEST(Prefix, NullPrefix) {
  Prefix n = Prefix::nullPrefix;
  EXPECT_TRUE(n.isNullPrefix());
  EXPECT_TRUE(n.validAsPrefix());
  EXPECT_FALSE(n.isDefaultRoutePrefix());
  EXPECT_NE(n, pfx("0.0.0.0/0"));
  // Contains nothing, not even its own address.
  EXPECT_FALSE(n.contains(ip("0.0.0.0")));
  EXPECT_FALSE(n.contains(ip("10.0.0.1")));
  EXPECT_EQ(n.stringValue(), "0.0.0.0/4294967295");
  // The least specific under the signed length order.
  EXPECT_TRUE(pfx("0.0.0.0/0") < n);
  EXPECT_FALSE(n < pfx("0.0.0.0/0"));
}

TEST(Prefix, ContainsOverlapsAndHosts) {
  EXPECT_TRUE(pfx("0.0.0.0/0").contains(ip("255.1.2.3")));
  EXPECT_TRUE(pfx("10.0.0.0/8").contains(ip("10.255.0.1")));
  EXPECT_FALSE(pfx("10.0.0.0/8").contains(ip("11.0.0.1")));
  EXPECT_TRUE(pfx("10.0.0.1/32").contains(ip("10.0.0.1")));
  EXPECT_FALSE(pfx("10.0.0.1/32").contains(ip("10.0.0.0")));

  // Overlap must not depend on which side is asked, so the same pair is tried both ways round.
  EXPECT_TRUE(pfx("10.0.0.0/8").overlaps(pfx("10.1.0.0/16")));
  EXPECT_TRUE(pfx("10.1.0.0/16").overlaps(pfx("10.0.0.0/8")));
  EXPECT_FALSE(pfx("10.0.0.0/16").overlaps(pfx("10.1.0.0/16")));
  EXPECT_TRUE(pfx("0.0.0.0/0").overlaps(pfx("10.1.0.0/16")));
  EXPECT_TRUE(pfx("10.1.2.3/32").overlaps(pfx("10.1.2.3/32")));

  // The host bits fill the part the prefix leaves zero. A /0 therefore yields the host unchanged,
  // and a /32 has room only for host 0.
  EXPECT_EQ(pfx("10.0.0.0/24").subnetHost(ip("0.0.0.5")), ip("10.0.0.5"));
  EXPECT_EQ(pfx("0.0.0.0/0").subnetHost(ip("1.2.3.4")), ip("1.2.3.4"));
  EXPECT_EQ(pfx("10.0.0.1/32").subnetHost(ip("0.0.0.0")), ip("10.0.0.1"));
  for (auto [prefix, host] : {std::pair{"10.0.0.0/24", "0.0.1.5"}, std::pair{"10.0.0.1/32", "0.0.0.1"}}) {
    SCOPED_TRACE(prefix);
    try {
      pfx(prefix).subnetHost(ip(host));
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), "Host address too long");
    }
  }
}

TEST(Prefix, MoreSpecificSortsFirst) {
  EXPECT_TRUE(pfx("10.1.0.0/16") < pfx("10.0.0.0/8"));
  EXPECT_FALSE(pfx("10.0.0.0/8") < pfx("10.1.0.0/16"));
  EXPECT_TRUE(pfx("9.0.0.0/8") < pfx("10.0.0.0/8"));
  EXPECT_TRUE(pfx("10.0.0.0/8") < pfx("0.0.0.0/0"));
  EXPECT_TRUE(pfx("9.0.0.0/8") < pfx("10.0.0.0/16"));
  EXPECT_FALSE(pfx("10.0.0.0/8") < pfx("10.0.0.0/8"));
  EXPECT_TRUE(pfx("10.0.0.0/8") <= pfx("10.0.0.0/8"));
  EXPECT_TRUE(pfx("10.0.0.0/8") > pfx("10.1.0.0/16"));
  // The hash mixes address and length by xor before scrambling: 0x0A000000 ^ 8 is 0x0A000008.
  EXPECT_EQ(pfx("10.0.0.0/8").hash(), Orvan::hash32shift(0x0A000000u ^ 8u));
}

TEST(IpAddrWithMask, SubnetAndEdgeAddresses) {
  IpAddrWithMask a = wm("10.0.0.1/8");
  EXPECT_EQ(a.subnet(), wm("10.0.0.0/8"));
  EXPECT_EQ(a.allZerosAddr(), ip("10.0.0.0"));
  EXPECT_EQ(a.allOnesAddr(), ip("10.255.255.255"));
  EXPECT_FALSE(a.validAsPrefix());
  EXPECT_TRUE(a.contains(ip("10.9.9.9")));
  EXPECT_TRUE(wm("10.0.0.0/8").validAsPrefix());

  // Length 0 is an edge case because building its mask by shifting a 32-bit value by 32 is
  // undefined in C++. The mask must come out as zero, so every address is contained.
  EXPECT_EQ(wm("10.0.0.1/0").subnet(), wm("0.0.0.0/0"));
  EXPECT_EQ(wm("10.0.0.1/0").allZerosAddr(), ip("0.0.0.0"));
  EXPECT_EQ(wm("10.0.0.1/0").allOnesAddr(), ip("255.255.255.255"));
  EXPECT_TRUE(wm("10.0.0.1/0").contains(ip("1.1.1.1")));
  EXPECT_EQ(wm("10.0.0.1/32").subnet(), wm("10.0.0.1/32"));
  EXPECT_EQ(wm("10.0.0.1/31").allOnesAddr(), ip("10.0.0.1"));
}

// Lengths above 32 only come from text; every computation treats them as the full mask
// instead of shifting by 32 or more (which the sanitizer build would stop on).
TEST(IpAddrWithMask, LengthsAbove32UseTheFullMask) {
  for (char const* text : {"10.0.0.1/33", "10.0.0.1/64", "10.0.0.1/4294967295"}) {
    SCOPED_TRACE(text);
    IpAddrWithMask a = wm(text);
    EXPECT_EQ(a.subnet().address(), ip("10.0.0.1"));
    // The length is carried over as written and not cut down to 32, which also lets the text print
    // back unchanged.
    EXPECT_EQ(a.subnet().len(), a.len());
    EXPECT_EQ(a.allZerosAddr(), ip("10.0.0.1"));
    EXPECT_EQ(a.allOnesAddr(), ip("10.0.0.1"));
    EXPECT_TRUE(a.contains(ip("10.0.0.1")));
    EXPECT_FALSE(a.contains(ip("10.0.0.2")));
    EXPECT_FALSE(a.validAsPrefix());
    EXPECT_EQ(a.stringValue(), text);
  }
}

TEST(IpAddrWithMask, OrderByAddressThenLength) {
  // The address decides first, and for equal addresses the shorter length comes first, the reverse
  // of what Prefix does.
  EXPECT_TRUE(wm("9.0.0.0/24") < wm("10.0.0.0/8"));
  EXPECT_TRUE(wm("10.0.0.0/8") < wm("10.0.0.0/24"));
  EXPECT_FALSE(wm("10.0.0.0/24") < wm("10.0.0.0/8"));
  EXPECT_TRUE(wm("10.0.0.0/24") >= wm("10.0.0.0/8"));
  EXPECT_NE(wm("10.0.0.0/24"), wm("10.0.0.0/8"));
}

TEST(IpAddrWithFullMask, TextContainsAndValidity) {
  // A contiguous mask prints as a length with the host bits cleared. The stored address still has
  // them, which is why validAsPrefix() is false.
  IpAddrWithFullMask a(ip("10.1.2.3"), Orvan::ipMaskOfLen(8));
  EXPECT_EQ(a.stringValue(), "10.0.0.0/8");
  EXPECT_FALSE(a.validAsPrefix());
  EXPECT_TRUE(IpAddrWithFullMask(ip("10.0.0.0"), Orvan::ipMaskOfLen(8)).validAsPrefix());

  IpAddrWithFullMask b(ip("10.1.2.3"), 0xFF00FF00u);
  EXPECT_EQ(b.stringValue(), "10.1.2.3/255.0.255.0");
  EXPECT_TRUE(b.contains(ip("10.9.2.9")));
  EXPECT_FALSE(b.contains(ip("10.9.3.9")));
  EXPECT_FALSE(b.validAsPrefix());
  EXPECT_EQ(b.allZerosAddr(), ip("10.0.2.0"));
  EXPECT_EQ(b.allOnesAddr(), ip("10.255.2.255"));

  EXPECT_EQ(IpAddrWithFullMask(ip("10.1.2.3"), 0).stringValue(), "0.0.0.0/0");
  EXPECT_EQ(IpAddrWithFullMask(ip("10.1.2.3"), ~0u).stringValue(), "10.1.2.3/32");
  EXPECT_TRUE(IpAddrWithFullMask(ip("0.0.0.0"), 0).validAsPrefix());
  EXPECT_FALSE(IpAddrWithFullMask(ip("0.0.0.1"), 0).validAsPrefix());
  EXPECT_TRUE(IpAddrWithFullMask(ip("1.2.3.4"), ~0u).validAsPrefix());

  std::ostringstream os;
  os << b;
  // The stream form shows the raw fields, unlike stringValue(): 4278255360 is 0xFF00FF00 in
  // decimal.
  EXPECT_EQ(os.str(), "Value('Orvan::IpAddrWithFullMask', ** {'address': 10.1.2.3, 'mask': 4278255360})");
  // The 5 and 6 are raw mask values and not lengths, and they decide only between equal addresses.
  EXPECT_TRUE(IpAddrWithFullMask(ip("1.0.0.0"), 5) < IpAddrWithFullMask(ip("1.0.0.0"), 6));
  EXPECT_TRUE(IpAddrWithFullMask(ip("0.0.0.9"), 9) < IpAddrWithFullMask(ip("1.0.0.0"), 6));
}

}  // namespace
