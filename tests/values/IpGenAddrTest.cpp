// The family-tagged address: its parser's family guess, what the address parsers say
// through it, its layout, predicates, order and hash.
#include <Orvan/IpGenAddr.h>

#include <Kel/Exception.h>
#include <KelTest/Capture.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ValueTestUtil.h"

namespace {

using Orvan::AddressFamily;
using Orvan::Ip6Addr;
using Orvan::IpAddr;
using Orvan::IpGenAddr;

// What the embedded reader makes of a text: "<family> <text> <characters taken>", or the
// refusal's text.
std::string readAt(std::string const& s) {
  // The iterators point into this string, so it has to stay alive until the count of characters
  // taken has been computed below.
  Kel::String8 const text(s);
  auto pos = text.cbegin();
  try {
    IpGenAddr out;
    // The reader hands its result back twice, as return value and through the pointer, and the
    // next line requires both to agree.
    IpGenAddr a = sequenceToValue(pos, text.cend(), &out);
    EXPECT_EQ(a, out);
    return Orvan::stringValue(a.af()) + " " + a.stringValue() + " " + std::to_string(pos - text.cbegin());
  } catch (Kel::RangeException const& e) {
    return e.what();
  }
}

// The IPv6 parser's own text for s, which the family-tagged reader passes through.
std::string ip6Refusal(std::string const& s) {
  // Only the exception matters here, so no place for a result is passed. A text that parses gives
  // "(no exception)", which the caller rules out before it uses the result as an expected value.
  return ValueTest::rangeText([&] {
    Kel::String8 const text(s);
    auto pos = text.cbegin();
    sequenceToValue(pos, text.cend(), static_cast<Ip6Addr*>(nullptr));
  });
}

TEST(IpGenAddrTest, TheFirstSeparatorChoosesTheFamily) {
  struct Case {
    char const* text;
    std::string expected;
  } const cases[] = {
      {"10.1.2.3", "ipv4 10.1.2.3 8"},
      {"2001:db8::1", "ipv6 2001:db8::1 11"},
      {"::ffff:1.2.3.4", "ipv6 ::ffff:102:304 14"},  // the ':' comes first
      {"1.2.3.4.5", "ipv4 1.2.3.4 7"},
      {"1.2.3.4:80", "ipv4 1.2.3.4 7"},
      {"fe80::1%eth0", "ipv6 fe80::1 7"},
      {"010.0.0.1", "ipv4 10.0.0.1 9"},
      {"abc", "Invalid IpGenAddr"},
      {"/32", "Invalid IpGenAddr"},
      {"10/8.0.0.0", "Invalid IpGenAddr"},
      {"", "Invalid IpGenAddr"},
      {"1.2.3", "Invalid IpAddr"},
      {"a.b", "Invalid IpAddr"},
      {"1.2.3.256", "Invalid IpAddr"},
      // Digit runs saturate: no octet wraps round into an accepted small number.
      {"1.2.3.4294967552", "Invalid IpAddr"},
      {"4294967297.0.0.1", "Invalid IpAddr"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readAt(c.text), c.expected);
  }
  // Each of these reaches a ':' before any '.', so the IPv6 parser gets it. Its message is fetched
  // at run time and not written out here, so rewording it there does not break this test.
  for (char const* text : {"x:y", ":", "1:2:3:4:5:6:7:8:9", "12345::", "::1.2.3"}) {
    SCOPED_TRACE(text);
    std::string const expected = ip6Refusal(text);
    ASSERT_NE(expected, "(no exception)");
    EXPECT_EQ(readAt(text), expected);
  }
}

TEST(IpGenAddrTest, FamilyHintReadsACopyAndConsumesNothing) {
  struct Case {
    char const* text;
    AddressFamily af;
  } const cases[] = {{"1.2", AddressFamily::ipv4}, {"a:b.c", AddressFamily::ipv6}, {"a.b:c", AddressFamily::ipv4},
                     {"x/1.2", AddressFamily::ipunknown}, {"", AddressFamily::ipunknown},
                     {"nothing", AddressFamily::ipunknown}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    Kel::String8 const text(c.text);
    auto pos = text.cbegin();
    // The iterator must still be at the start afterwards, because the address parser has to read
    // the same characters again. The hint does not validate anything: "1.2" is reported as ipv4
    // though it is no complete address.
    EXPECT_EQ(Orvan::sequenceToAfHint(pos, text.cend()), c.af);
    EXPECT_EQ(pos, text.cbegin());
  }
}

TEST(IpGenAddrTest, WholeTextAndInitialisation) {
  IpGenAddr a(IpAddr(0x01020304));
  EXPECT_EQ(ValueTest::rangeText([&] { a.stringValueIs("1.2.3.4x"); }), "Invalid IpGenAddr");
  EXPECT_EQ(ValueTest::rangeText([&] { a.stringValueIs(""); }), "Invalid IpGenAddr");
  EXPECT_EQ(ValueTest::rangeText([&] { a.stringValueIs("2001:db8::1 "); }), "Invalid IpGenAddr");
  EXPECT_EQ(a, IpGenAddr(IpAddr(0x01020304)));
  a.stringValueIs("2001:db8::1");
  EXPECT_EQ(a, IpGenAddr(Ip6Addr(0x20010db8, 0, 0, 1)));

  // Capture starts after the setter calls above, so the counts below cover just the
  // initialisations that follow.
  KelTest::TraceCapture traces;
  // Constructing from an empty text gives the unknown family, whereas the setter refused the same
  // text above. The result prints as "::" and has size 16, just like the IPv6 zero address, so
  // only af() or a comparison tells them apart.
  IpGenAddr const unknown{Kel::String8()};
  EXPECT_EQ(unknown.af(), AddressFamily::ipunknown);
  EXPECT_EQ(unknown, IpGenAddr());
  EXPECT_EQ(unknown.stringValue(), "::");
  EXPECT_EQ(ValueTest::printed(unknown), "::");
  EXPECT_EQ(unknown.size(), 16u);
  EXPECT_TRUE(unknown.isUnspecified());
  EXPECT_TRUE(unknown.isAddrZero());
  EXPECT_EQ(traces.count("IpGenAddr", 9, " af unknown"), 1u);

  // Initialisation need not use the whole text.
  EXPECT_EQ(IpGenAddr(Kel::String8("10.0.0.1 and more")), IpGenAddr(IpAddr(0x0A000001)));
  // The "/64" is dropped without an error. Code that must refuse trailing text has to use
  // stringValueIs.
  EXPECT_EQ(IpGenAddr(Kel::String8("::2/64")), IpGenAddr(Ip6Addr(0, 0, 0, 2)));
  EXPECT_EQ(traces.count("IpGenAddr", 9, " af ipv4"), 1u);
  EXPECT_EQ(traces.count("IpGenAddr", 9, " af ipv6"), 1u);
  EXPECT_THROW(IpGenAddr(Kel::String8("nonsense")), Kel::RangeException);

  IpGenAddr b(Ip6Addr(0x20010db8, 0, 0, 1));
  // An empty text here resets an address that already held a value. It does not keep the old one.
  b.handleInitialized("");
  EXPECT_EQ(b, IpGenAddr());
}

TEST(IpGenAddrTest, LayoutIsTheFamilyThenSixteenBytes) {
  struct Case {
    IpGenAddr a;
    U32 af;
    U8 bytes[16];
  } const cases[] = {
      {IpGenAddr(), 0, {}},
      {IpGenAddr(AddressFamily::ipv6), 2, {}},
      {IpGenAddr(IpAddr(0x01020304)), 1, {1, 2, 3, 4}},
      {IpGenAddr(Ip6Addr(0x20010db8, 0, 0, 0xff)), 2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.a.stringValue());
    // The raw bytes are compared so that a reordered or resized field shows up. The family comes
    // first as a four-byte number in host order: 0 unknown, 1 ipv4, 2 ipv6. The address follows in
    // network order, and an IPv4 address fills the first four of the sixteen bytes with the other
    // twelve zero.
    U8 raw[sizeof(IpGenAddr)];
    std::memcpy(raw, &c.a, sizeof raw);
    U32 af;
    std::memcpy(&af, raw, 4);
    EXPECT_EQ(af, c.af);
    EXPECT_EQ(std::memcmp(raw + 4, c.bytes, 16), 0);
  }
}

TEST(IpGenAddrTest, SettingOneFamilyClearsTheOther) {
  IpGenAddr a(Ip6Addr(0x20010db8, 0, 0, 1));
  // Asking for the other family's address is allowed and gives that family's zero address, not the
  // raw bytes.
  EXPECT_EQ(a.v4Addr(), IpAddr());
  a.v4AddrIs(IpAddr(0x0A000001));
  EXPECT_EQ(a, IpGenAddr(IpAddr(0x0A000001)));
  // The hash covers all sixteen bytes, so equal hashes show that the setter cleared the twelve
  // bytes IPv4 does not use. Leftovers of the old IPv6 address would make equal addresses hash
  // differently.
  EXPECT_EQ(a.hash(), IpGenAddr(IpAddr(0x0A000001)).hash());
  EXPECT_EQ(a.v6Addr(), Ip6Addr());
  a.v6AddrIs(Ip6Addr(0, 0, 0, 1));
  EXPECT_EQ(a.af(), AddressFamily::ipv6);
  EXPECT_EQ(a.v4Addr(), IpAddr());
  EXPECT_NE(IpGenAddr(IpAddr()), IpGenAddr());
  EXPECT_NE(IpGenAddr(IpAddr()), IpGenAddr(Ip6Addr()));
  EXPECT_EQ(IpGenAddr(AddressFamily::ipv4), IpGenAddr(IpAddr()));
}

TEST(IpGenAddrTest, PredicatesDispatchOnTheFamily) {
  constexpr unsigned uni = 1, multi = 2, loop = 4, loopBase = 8, ll = 16, llu = 32, unspec = 64, reserved = 128;
  struct Case {
    IpGenAddr a;
    unsigned flags;
  } const cases[] = {
      {IpAddr(0x0A000001), uni},
      {IpAddr(0xFFFFFFFF), 0},
      {IpAddr(0xF0000001), uni | reserved},
      {IpAddr(0xE0000001), multi},
      {IpAddr(0x7F000000), uni | loop | loopBase},
      {IpAddr(0x7F000001), uni | loop},
      {IpAddr(0xA9FE0101), uni | ll | llu},
      {IpAddr(0x00000005), uni | unspec},
      {Ip6Addr(0, 0, 0, 1), uni | loop},
      {Ip6Addr(), uni | unspec},
      {IpGenAddr(), uni | unspec},
      {Ip6Addr(0xFE800000, 0, 0, 1), uni | ll | llu},
      {Ip6Addr(0xFF020000, 0, 0, 1), multi | ll},
      {Ip6Addr(0xF0000000, 0, 0, 0), uni},  // no IPv6 address is reserved
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.a.stringValue());
    unsigned const got = (c.a.isUnicast() ? uni : 0u) | (c.a.isMulticast() ? multi : 0u) |
                         (c.a.isLoopback() ? loop : 0u) | (c.a.isLoopbackBase() ? loopBase : 0u) |
                         (c.a.isLinkLocal() ? ll : 0u) | (c.a.isLinkLocalUnicast() ? llu : 0u) |
                         (c.a.isUnspecified() ? unspec : 0u) | (c.a.isReserved() ? reserved : 0u);
    EXPECT_EQ(got, c.flags);
  }
}

TEST(IpGenAddrTest, OrderHashAndSortKey) {
  IpGenAddr const ordered[] = {IpGenAddr(),
                               IpAddr(0x00000000),
                               IpAddr(0x00000001),
                               IpAddr(0x000000FF),
                               IpAddr(0x01000000),
                               IpAddr(0xFFFFFFFF),
                               Ip6Addr(),
                               Ip6Addr(0, 0, 0, 1),
                               Ip6Addr(0x20010db8, 0, 0, 0),
                               Ip6Addr(0xFE800000, 0, 0, 0)};
  for (IpGenAddr const& a : ordered) {
    for (IpGenAddr const& b : ordered) {
      // Position in the array is the expected answer. Comparing the pointers is well defined
      // because both point into the same array, and a new entry must therefore go in at its sorted
      // place.
      bool const before = &a < &b;
      SCOPED_TRACE(a.stringValue() + " vs " + b.stringValue());
      EXPECT_EQ(a < b, before);
      EXPECT_EQ(a <= b, !(b < a));
      EXPECT_EQ(a > b, b < a);
      EXPECT_EQ(a >= b, !(a < b));
      EXPECT_EQ(a == b, &a == &b);
    }
  }

  // The sixteen bytes' IPv6 hash; the family is not mixed in.
  EXPECT_EQ(IpGenAddr(IpAddr(0x01020304)).hash(), Ip6Addr(0x01020304, 0, 0, 0).hash());
  // These addresses are unequal but hash alike, so a lookup by hash must still compare with ==.
  EXPECT_EQ(IpGenAddr().hash(), IpGenAddr(Ip6Addr()).hash());
  EXPECT_EQ(IpGenAddr(IpAddr()).hash(), Ip6Addr().hash());

  EXPECT_EQ(IpGenAddr(IpAddr(0x0A000001)).sortKey(), 0xFFFFFFFF0A000001u);
  EXPECT_EQ(IpGenAddr(Ip6Addr(0x20010db8, 0x00010002, 3, 4)).sortKey(), 0x20010db800010002u);
  EXPECT_EQ(IpGenAddr().sortKey(), 0u);
}

TEST(IpGenAddrTest, SizeCopiesAndCommonPrefix) {
  // The buffer is one byte longer than the largest address. The 0xAA filler shows a write past the
  // end: at the fifth byte after an IPv4 copy, at the seventeenth after the others.
  U8 buf[17];
  std::memset(buf, 0xAA, sizeof buf);
  IpGenAddr(IpAddr(0x01020304)).copyToBuffer(buf);
  EXPECT_EQ(IpGenAddr(IpAddr()).size(), 4u);
  EXPECT_EQ(std::memcmp(buf, "\x01\x02\x03\x04\xAA", 5), 0);
  IpGenAddr(Ip6Addr(0x20010db8, 0, 0, 0x0102)).copyToBuffer(buf);
  EXPECT_EQ(std::memcmp(buf, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\x01\x02\xAA", 17), 0);
  IpGenAddr().copyToBuffer(buf);
  EXPECT_EQ(std::memcmp(buf, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xAA", 17), 0);
  EXPECT_EQ(IpGenAddr().size(), 16u);

  IpGenAddr const ten(IpAddr(0x0A000000));
  // 0x0A800000 differs from 0x0A000000 first at bit 9, so 8 bits agree.
  EXPECT_EQ(ten.longestCommonPrefix(IpAddr(0x0A800000)), 8u);
  EXPECT_EQ(ten.longestCommonPrefix(ten), 32u);
  // The other's family is not consulted: an IPv6 address reads as 0.0.0.0 here.
  EXPECT_EQ(ten.longestCommonPrefix(Ip6Addr(0x0A000000, 0, 0, 0)), 4u);
  IpGenAddr const doc(Ip6Addr(0x20010db8, 0, 0, 0));
  EXPECT_EQ(doc.longestCommonPrefix(Ip6Addr(0x20010db8, 0x80000000, 0, 0)), 32u);
  EXPECT_EQ(doc.longestCommonPrefix(doc), 128u);
  EXPECT_EQ(doc.longestCommonPrefix(ten), 2u);
}

TEST(IpGenAddrTest, RandomAddressesPrintAndReadBack) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    IpGenAddr a;
    if (i % 2) {
      a = IpAddr(rng());
    } else {
      // Runs of zero groups, so that the compressed forms are read back too.
      U32 w[4];
      // Half of the words stay fully random, a quarter keep only their upper group and a quarter
      // become zero.
      for (U32& x : w) x = rng() & (rng() % 2 ? 0xFFFFFFFF : rng() % 2 ? 0xFFFF0000 : 0);
      a = Ip6Addr(w[0], w[1], w[2], w[3]);
    }
    IpGenAddr back;
    back.stringValueIs(a.stringValue());
    // The addresses are compared, not their texts, so a wrong family or a misplaced zero run fails
    // even if it would print plausibly.
    ASSERT_EQ(back, a) << a.stringValue();
    EXPECT_EQ(Orvan::valueToStrep(a), a.stringValue());
    EXPECT_EQ(ValueTest::printed(a), a.stringValue());
  }
}

}  // namespace
