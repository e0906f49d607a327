#include <Orvan/NetU.h>
#include <Orvan/RouteDistinguisher.h>

#include "RoutingTest.h"

#include <cstring>

using RoutingTest::rangeError;
using RoutingTest::streamed;
using Orvan::RouteDistinguisher;
using Type = RouteDistinguisher::Type;
using Local = RouteDistinguisher::Type0LocalType;

namespace {

// The stored word of eight bytes given as one big-endian number: the bytes in wire order.
U64 nboOf(U64 hbo) {
  Orvan::NetU64 const wire(hbo);
  U64 nbo;
  std::memcpy(&nbo, &wire, sizeof nbo);
  return nbo;
}

// The value holding these eight bytes, with no type-0 hint.
RouteDistinguisher fromHbo(U64 hbo) {
  RouteDistinguisher rd;
  rd.rdNboIs(nboOf(hbo));
  return rd;
}

RouteDistinguisher parsed(char const* text) {
  RouteDistinguisher rd;
  rd.stringValueIs(text);
  return rd;
}

TEST(RouteDistinguisher, Texts) {
  struct Case {
    char const* text;
    U64 hbo;
    Local hint;  // starting from a value whose hint is localIpAddr
    char const* printed;
  };
  Case const accepted[] = {
      {"65000:100", 0x0000FDE800000064, Local::localNumber, "65000:100"},
      {"65000:10.0.0.1", 0x0000FDE80A000001, Local::localIpAddr, "65000:10.0.0.1"},
      {"65000:167772161", 0x0000FDE80A000001, Local::localNumber, "65000:167772161"},
      {"65000:4294967295", 0x0000FDE8FFFFFFFF, Local::localNumber, "65000:4294967295"},
      {"00065000:00100", 0x0000FDE800000064, Local::localNumber, "65000:100"},
      {"0:0", 0, Local::localNumber, "0:0"},
      {"65535:1", 0x0000FFFF00000001, Local::localNumber, "65535:1"},
      {"65536:1", 0x0002000100000001, Local::localIpAddr, "65536:1"},
      {"4294967295:65535", 0x0002FFFFFFFFFFFF, Local::localIpAddr, "4294967295:65535"},
      {"1.2.3.4:65535", 0x000101020304FFFF, Local::localIpAddr, "1.2.3.4:65535"},
      {"10.1.1.1:5", 0x00010A0101010005, Local::localIpAddr, "10.1.1.1:5"},
      {"0x0003000000000001", 0x0003000000000001, Local::localIpAddr, "0x0003000000000001"},
      {"0xFFFFabcdEF012345", 0xFFFFABCDEF012345, Local::localIpAddr, "0xffffabcdef012345"},
      // The hexadecimal form of a type with an operator text prints in that text.
      {"0x0000fde80a000001", 0x0000FDE80A000001, Local::localIpAddr, "65000:10.0.0.1"},
      {"0x0001010203040005", 0x0001010203040005, Local::localIpAddr, "1.2.3.4:5"},
      {"0x0002000100000001", 0x0002000100000001, Local::localIpAddr, "65536:1"},
  };
  RouteDistinguisher const start = parsed("1:0.0.0.7");
  ASSERT_EQ(start.type0LocalType(), Local::localIpAddr);
  for (auto const& c : accepted) {
    SCOPED_TRACE(c.text);
    RouteDistinguisher rd = start;
    rd.stringValueIs(c.text);
    EXPECT_TRUE(rd.valid());
    EXPECT_EQ(rd.rdHbo(), c.hbo);
    EXPECT_EQ(rd.rdNbo(), nboOf(c.hbo));
    EXPECT_EQ(rd.type0LocalType(), c.hint);
    EXPECT_EQ(rd.stringValue(), c.printed);
    EXPECT_EQ(parsed(c.printed), rd);
  }
}

TEST(RouteDistinguisher, RefusedTexts) {
  struct Case {
    char const* text;
    char const* error;
  };
  Case const refused[] = {
      // Numbers run to the colon or to the end of the text.
      {"100:12abc", "RouteDistinguisher: invalid type0 locallyAssignedNumber"},
      {"5:+3", "RouteDistinguisher: invalid type0 locallyAssignedNumber"},
      {"5: 3", "RouteDistinguisher: invalid type0 locallyAssignedNumber"},
      {"12ab:5", "RouteDistinguisher: invalid administrator"},
      {"+5:3", "RouteDistinguisher: invalid administrator"},
      {"70000:1.2.3.4x", "RouteDistinguisher: invalid type2 locallyAssignedNumber"},
      {"70000:1.2.3.4", "RouteDistinguisher: invalid type2 locallyAssignedNumber"},
      {"70000:70000", "RouteDistinguisher: invalid type2 locallyAssignedNumber"},
      {"70000:5x", "RouteDistinguisher: invalid type2 locallyAssignedNumber"},
      {"1.2.3.4:65536", "RouteDistinguisher: invalid type1 locallyAssignedNumber"},
      {"1.2.3.4:5x", "RouteDistinguisher: invalid type1 locallyAssignedNumber"},
      {"1.2.3.4:1.2.3.4", "RouteDistinguisher: only one dotted IP address allowed"},
      {"1.2.3:5", "RouteDistinguisher: invalid IP address format"},
      {"5:1.2", "RouteDistinguisher: invalid IP address format"},
      {"300.1.1.1:5", "Invalid IpAddr"},
      {"1.2.3.4x:5", "Invalid IpAddr"},
      {"100:1.2.3.300", "Invalid IpAddr"},
      {"100:1.2.3.4x", "Invalid IpAddr"},
      {":5", "RouteDistinguisher: no data before colon"},
      {":", "RouteDistinguisher: no data before colon"},
      {"5:", "RouteDistinguisher: no data after colon"},
      {"1:2:3", "RouteDistinguisher: too many colons"},
      {"1.2.3.4", "RouteDistinguisher: expected a colon"},
      // Digit runs never wrap into small numbers.
      {"65000:4294967296", "RouteDistinguisher: dectol value wrapped"},
      {"65000:10000000000", "RouteDistinguisher: dectol value wrapped"},
      {"4294967296:1", "RouteDistinguisher: dectol value wrapped"},
      {"70000:4294967297", "RouteDistinguisher: dectol value wrapped"},
      // The hexadecimal form is "0x" and exactly sixteen hexadecimal digits.
      {"", "RouteDistinguisher: incorrect unknown type size"},
      {"12345", "RouteDistinguisher: incorrect unknown type size"},
      {"INVALID ", "RouteDistinguisher: incorrect unknown type size"},
      {"0x000300000000001", "RouteDistinguisher: incorrect unknown type size"},
      {"0x00030000000000012", "RouteDistinguisher: incorrect unknown type size"},
      {"0X0003000000000001", "RouteDistinguisher: invalid unknown type value"},
      {"0x000300000000000g", "RouteDistinguisher: invalid unknown type value"},
      {"123456789012345678", "RouteDistinguisher: invalid unknown type value"},
      {"  0x03000000000001", "RouteDistinguisher: invalid unknown type value"},
      {"0x-003000000000001", "RouteDistinguisher: invalid unknown type value"},
      {"0x+003000000000001", "RouteDistinguisher: invalid unknown type value"},
      {"0x 003000000000001", "RouteDistinguisher: invalid unknown type value"},
      {"0x0x03000000000001", "RouteDistinguisher: invalid unknown type value"},
  };
  RouteDistinguisher const before = parsed("65000:10.0.0.1");
  for (auto const& c : refused) {
    SCOPED_TRACE(c.text);
    RouteDistinguisher rd = before;
    EXPECT_EQ(rangeError([&] { rd.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(rd.rdNboInternal(), before.rdNboInternal());
    EXPECT_EQ(rd.type0LocalType(), before.type0LocalType());
    RouteDistinguisher fresh;
    EXPECT_EQ(rangeError([&] { fresh.stringValueIs(c.text); }), c.error);
    EXPECT_FALSE(fresh.valid());
  }
}

TEST(RouteDistinguisher, InvalidTextChangesNothing) {
  RouteDistinguisher rd;
  EXPECT_EQ(rd.stringValue(), "INVALID");
  rd.stringValueIs("INVALID");
  EXPECT_FALSE(rd.valid());
  rd.stringValueIs("65000:100");
  rd.stringValueIs("INVALID");
  EXPECT_EQ(rd, parsed("65000:100"));
  EXPECT_EQ(rd.stringValue(), "65000:100");
}

TEST(RouteDistinguisher, Type0TextFollowsTheHint) {
  // With no hint, numbers above 0xFFFFFF print as an address.
  EXPECT_EQ(fromHbo(0x0000FDE80A000001).stringValue(), "65000:10.0.0.1");
  EXPECT_EQ(fromHbo(0x0000FDE800000064).stringValue(), "65000:100");
  EXPECT_EQ(fromHbo(0x0000FDE800FFFFFF).stringValue(), "65000:16777215");
  EXPECT_EQ(fromHbo(0x0000FDE801000000).stringValue(), "65000:1.0.0.0");
  EXPECT_EQ(fromHbo(0x0000FDE80A000001).type0LocalType(), Local::localInvalid);
  // rdNboIs keeps the hint of the value it overwrites.
  RouteDistinguisher rd = parsed("65000:100");
  rd.rdNboIs(nboOf(U64(0x0000FDE80A000001)));
  EXPECT_EQ(rd.stringValue(), "65000:167772161");
  rd.stringValueIs("1.2.3.4:5");
  EXPECT_EQ(rd.type0LocalType(), Local::localNumber);
}

TEST(RouteDistinguisher, Fields) {
  RouteDistinguisher const t0 = parsed("65000:10.0.0.1");
  EXPECT_EQ(t0.rdType(), Type::type0);
  EXPECT_EQ(t0.type0Administrator().value(), 65000u);
  EXPECT_EQ(t0.type0LocallyAssignedNumber(), 167772161u);
  EXPECT_EQ(t0.type0LocallyAssignedIpAddr(), Orvan::IpAddr(0x0A000001));
  RouteDistinguisher const t1 = parsed("1.2.3.4:65535");
  EXPECT_EQ(t1.rdType(), Type::type1);
  EXPECT_EQ(t1.type1Administrator(), Orvan::IpAddr(0x01020304));
  EXPECT_EQ(t1.type1LocallyAssignedNumber(), 65535);
  RouteDistinguisher const t2 = parsed("4200000000:7");
  EXPECT_EQ(t2.rdType(), Type::type2);
  EXPECT_EQ(t2.type2Administrator().value(), 4200000000u);
  EXPECT_EQ(t2.type2LocallyAssignedNumber(), 7);
  EXPECT_EQ(t2.stringValue(), "4200000000:7");
  // The bytes are in wire order in memory: the type field first.
  U64 const nbo = t1.rdNbo();
  U8 bytes[8];
  std::memcpy(bytes, &nbo, sizeof bytes);
  U8 const wire[8] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(bytes, wire, sizeof wire));
  // A type field beyond the enumeration comes out as it stands.
  EXPECT_EQ(U32(fromHbo(0x0003000000000001).rdType()), 3u);
}

using RouteDistinguisherDeathTest = ::testing::Test;

TEST_F(RouteDistinguisherDeathTest, AccessorsAssertValidityAndType) {
  RouteDistinguisher const none;
  EXPECT_DEATH(none.rdNbo(), "RouteDistinguisher: valid\\(\\)");
  EXPECT_DEATH(none.rdHbo(), "RouteDistinguisher: valid\\(\\)");
  EXPECT_DEATH(none.rdType(), "RouteDistinguisher: valid\\(\\)");
  EXPECT_DEATH(none.type0Administrator(), "RouteDistinguisher: valid\\(\\)");
  RouteDistinguisher const t1 = parsed("1.2.3.4:5");
  EXPECT_DEATH(t1.type0Administrator(), "RouteDistinguisher: rdType\\(\\) == type0\\(\\)");
  EXPECT_DEATH(t1.type0LocallyAssignedNumber(), "RouteDistinguisher: rdType\\(\\) == type0\\(\\)");
  EXPECT_DEATH(t1.type0LocallyAssignedIpAddr(), "RouteDistinguisher: rdType\\(\\) == type0\\(\\)");
  EXPECT_DEATH(t1.type2Administrator(), "RouteDistinguisher: rdType\\(\\) == type2\\(\\)");
  EXPECT_DEATH(t1.type2LocallyAssignedNumber(), "RouteDistinguisher: rdType\\(\\) == type2\\(\\)");
  RouteDistinguisher const t0 = parsed("1:5");
  EXPECT_DEATH(t0.type1Administrator(), "RouteDistinguisher: rdType\\(\\) == type1\\(\\)");
  EXPECT_DEATH(t0.type1LocallyAssignedNumber(), "RouteDistinguisher: rdType\\(\\) == type1\\(\\)");
}

TEST(RouteDistinguisher, EqualityIgnoresTheHintButOrderDoesNot) {
  RouteDistinguisher const asNumber = parsed("65000:167772161");
  RouteDistinguisher const asAddress = parsed("65000:10.0.0.1");
  RouteDistinguisher const noHint = fromHbo(0x0000FDE80A000001);
  EXPECT_EQ(asNumber, asAddress);
  EXPECT_EQ(asNumber, noHint);
  EXPECT_EQ(asNumber.hash(), asAddress.hash());
  EXPECT_EQ(asNumber.hash(), noHint.hash());
  EXPECT_LT(noHint, asAddress);  // localInvalid, localIpAddr, localNumber
  EXPECT_LT(asAddress, asNumber);
  EXPECT_FALSE(asNumber < asAddress);
  EXPECT_LE(asAddress, asNumber);
  EXPECT_GT(asNumber, asAddress);
  EXPECT_GE(asNumber, asAddress);
  // The stored word orders as a native number: its last wire byte weighs most here.
  EXPECT_LT(parsed("1:0"), parsed("0:1"));
  // Never set comes before set, the bytes being equal.
  RouteDistinguisher const none;
  EXPECT_LT(none, parsed("0:0"));
  EXPECT_NE(none, parsed("0:0"));
  EXPECT_NE(none.hash(), parsed("0:0").hash());
}

TEST(RouteDistinguisher, RecordTextAndEnumerations) {
  EXPECT_EQ(streamed(parsed("0:1")),
            "Value('Orvan::RouteDistinguisher', ** {'rdNboInternal': 72057594037927936, 'valid': True, "
            "'type0LocalType': 'localNumber'})");
  EXPECT_EQ(streamed(RouteDistinguisher()),
            "Value('Orvan::RouteDistinguisher', ** {'rdNboInternal': 0, 'valid': False, "
            "'type0LocalType': 'localInvalid'})");
  EXPECT_EQ(stringValue(Type::type2), "type2");
  EXPECT_EQ(stringValue(Type(3)), "RouteDistinguisher::Type(3)");
  EXPECT_EQ(stringValue(Local::localIpAddr), "localIpAddr");
  EXPECT_EQ(stringValue(Local(9)), "RouteDistinguisher::Type0LocalType(9)");
  EXPECT_EQ(streamed(Type::type1), "type1");
  // The same texts through a qualified call of the namespace's functions.
  struct Named {
    Kel::String8 text;
    char const* expected;
  };
  Named const named[] = {
      {Orvan::stringValue(Type::type0), "type0"},
      {Orvan::stringValue(Type(7)), "RouteDistinguisher::Type(7)"},
      {Orvan::stringValue(Local::localNumber), "localNumber"},
      {Orvan::stringValue(Local(3)), "RouteDistinguisher::Type0LocalType(3)"},
  };
  for (auto const& n : named) EXPECT_EQ(n.text, n.expected);
  EXPECT_EQ(RouteDistinguisher::TypeInstance(2u), Type::type2);
  EXPECT_EQ(RouteDistinguisher::TypeInstance(Kel::String8("type0")), Type::type0);
  EXPECT_EQ(RouteDistinguisher::Type0LocalTypeInstance(Kel::String8("localNumber")), Local::localNumber);
  EXPECT_EQ(rangeError([] { RouteDistinguisher::TypeInstance(3u); }), "RouteDistinguisher::Type");
  EXPECT_EQ(rangeError([] { RouteDistinguisher::TypeInstance(Kel::String8("Type0")); }), "Type");
  EXPECT_EQ(rangeError([] { RouteDistinguisher::Type0LocalTypeInstance(3u); }), "RouteDistinguisher::Type0LocalType");
  EXPECT_EQ(rangeError([] { RouteDistinguisher::Type0LocalTypeInstance(Kel::String8("localnumber")); }),
            "Type0LocalType");
}

// The hexadecimal form stores a type-2 value of a 2-byte AS as given, though its text is
// that of a type-0 value and reads back as one.
TEST(RouteDistinguisher, HexType2WithSmallAsIsStoredAsGiven) {
  RouteDistinguisher const rd = parsed("0x0002000000050001");
  EXPECT_EQ(rd.rdType(), RouteDistinguisher::Type::type2);
  EXPECT_EQ(rd.type2Administrator().value(), 5u);
  EXPECT_EQ(rd.type2LocallyAssignedNumber(), 1u);
  EXPECT_EQ(rd.stringValue(), "5:1");
  EXPECT_EQ(parsed("5:1").rdType(), RouteDistinguisher::Type::type0);
}

}  // namespace
