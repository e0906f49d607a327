/*
 * Checks how a RouteTarget is read from text, printed, compared, streamed and edited through its
 * two typed views. Expected values come from asForm and ipForm, which lay out the 64-bit value by
 * hand, so the parser is not checked against itself. Beside that value sits a hint about the local
 * part, which steers printing but takes no part in equality, order or hash, so it has to be
 * compared separately through localType. Refused input is caught with rangeError, and objects
 * filled beforehand show that a refusal leaves them as they were.
 */
#include <Orvan/RouteTarget.h>

#include "RoutingTest.h"

using RoutingTest::rangeError;
using RoutingTest::streamed;
using namespace Orvan;
using Local = RouteTargetLocalAdminType;
using Type = RouteTargetType;

namespace {

// The type code 2 fills bits 0 to 15, the AS bits 16 to 31 and the local part the bits from 32 up.
// An AS above 65535 would spill into the local part, so callers keep it to 16 bits. asForm(1, 2)
// is 0x200010002.
constexpr U64 asForm(U64 as, U64 local) { return local << 32 | as << 16 | 2; }
// The address takes bits 16 to 47, which leaves the top 16 for the number; a larger number would
// lose its high bits in the shift.
constexpr U64 ipForm(U64 address, U64 number) { return number << 48 | address << 16 | 258; }

RouteTarget parsed(char const* text) {
  RouteTarget rt;
  rt.stringValueIs(text);
  return rt;
}

// With the default hint the printer picks the form of the local part from its size; another hint
// overrides that choice.
RouteTarget withRep(U64 rep, Local hint = Local::rtLocalUnknown) {
  RouteTarget rt;
  rt.repValueIs(rep);
  rt.localTypeIs(hint);
  return rt;
}

TEST(RouteTarget, Texts) {
  struct Case {
    char const* text;
    U64 rep;
    Local hint;
    char const* printed;
  };
  Case const accepted[] = {
      {"65000:100", asForm(65000, 100), Local::rtLocalAsn, "65000:100"},
      {"65000:10.0.0.1", asForm(65000, 0x0A000001), Local::rtLocalIpAddr, "65000:10.0.0.1"},
      {"65000:167772161", asForm(65000, 0x0A000001), Local::rtLocalAsn, "65000:167772161"},
      {"65535:4294967295", asForm(65535, 0xFFFFFFFF), Local::rtLocalAsn, "65535:4294967295"},
      {"0:0", asForm(0, 0), Local::rtLocalAsn, "0:0"},
      {"00065000:000100", asForm(65000, 100), Local::rtLocalAsn, "65000:100"},
      {"1.2.3.4:100", ipForm(0x01020304, 100), Local::rtLocalUnknown, "1.2.3.4:100"},
      {"255.255.255.255:65535", ipForm(0xFFFFFFFF, 65535), Local::rtLocalUnknown, "255.255.255.255:65535"},
      {"INVALID", 1, Local::rtLocalUnknown, "INVALID"},
  };
  RouteTarget const start = withRep(asForm(1, 1), Local::rtLocalIpAddr);
  for (auto const& c : accepted) {
    SCOPED_TRACE(c.text);
    RouteTarget rt = start;
    rt.stringValueIs(c.text);
    EXPECT_EQ(rt.repValue(), c.rep);
    EXPECT_EQ(rt.localType(), c.hint);
    EXPECT_EQ(rt.stringValue(), c.printed);
    EXPECT_EQ(rtBaseStringValue(rt), c.printed);
    // Equality skips the hint, so this proves that the printed text gives the same 64-bit value,
    // even where it differs from the input, as with 00065000:000100.
    EXPECT_EQ(parsed(c.printed), rt);
    EXPECT_EQ(rtBaseFromString(c.text, Type::rtTypeUnknown), rt);
  }
}

TEST(RouteTarget, RefusedTexts) {
  struct Case {
    char const* text;
    char const* error;
  };
  // Oversized numbers must be reported, not wrapped: 4294967296 cut to 32 bits would pass as AS 0,
  // and 99999999999999999999 does not even fit in 64 bits. A bad octet in a full dotted address
  // gives the IpAddr message, which has no RouteTarget prefix.
  Case const refused[] = {
      {"65536:1", "RouteTarget: ASN out of bounds"},
      {"4294967296:1", "RouteTarget: ASN out of bounds"},
      {"99999999999999999999:1", "RouteTarget: ASN out of bounds"},
      {"1.2.3.4:5.6.7.8", "RouteTarget: only one dotted IP address allowed"},
      {"1.2:5", "RouteTarget: invalid IP address format"},
      {"5:1.2.3", "RouteTarget: invalid IP address format"},
      {"1:2:3", "RouteTarget: too many colons"},
      {"100", "RouteTarget: expected a colon"},
      {"", "RouteTarget: expected a colon"},
      {"1.2.3.4", "RouteTarget: expected a colon"},
      // Both parts must be there.
      {":100", "RouteTarget: no data before colon"},
      {":", "RouteTarget: no data before colon"},
      {":1.2.3.4", "RouteTarget: no data before colon"},
      {"65000:", "RouteTarget: no data after colon"},
      {"1.2.3.4:", "RouteTarget: no data after colon"},
      // The address form's local number has 16 bits; nothing is cut off.
      {"1.2.3.4:70000", "RouteTarget: local number out of bounds"},
      {"1.2.3.4:65536", "RouteTarget: local number out of bounds"},
      {"1.2.3.4:4294967297", "RouteTarget: local number out of bounds"},
      // Every number runs to the colon or the end.
      {"1.2.3.4:5x", "RouteTarget: invalid local number"},
      {"1.2.3.4:+5", "RouteTarget: invalid local number"},
      {"65000:100x", "RouteTarget: invalid local administrator"},
      {"65000: 100", "RouteTarget: invalid local administrator"},
      {"65000:4294967296", "RouteTarget: local administrator out of bounds"},
      {"65000:99999999999", "RouteTarget: local administrator out of bounds"},
      {"12ab:5", "RouteTarget: invalid ASN"},
      {" 65000:1", "RouteTarget: invalid ASN"},
      {"-1:1", "RouteTarget: invalid ASN"},
      {"65000:1.2.3.4x", "Invalid IpAddr"},
      {"65000:1.2.3.256", "Invalid IpAddr"},
      {"300.1.1.1:5", "Invalid IpAddr"},
      {"INVALID ", "RouteTarget: expected a colon"},
  };
  // The address hint differs from what a fresh object holds, so a refusal that had already reset
  // the value or the hint would show below.
  RouteTarget const before = parsed("65000:10.0.0.1");
  for (auto const& c : refused) {
    SCOPED_TRACE(c.text);
    RouteTarget rt = before;
    EXPECT_EQ(rangeError([&] { rt.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(rt.repValue(), before.repValue());
    EXPECT_EQ(rt.localType(), before.localType());
  }
}

TEST(RouteTarget, ExpectedForm) {
  EXPECT_EQ(rangeError([] { rtBaseFromString("1.2.3.4:100", Type::rtTypeTransAsn); }),
            "RouteTarget: expected type0, found type1");
  EXPECT_EQ(rangeError([] { rtBaseFromString("65000:100", Type::rtTypeTransIp); }),
            "RouteTarget: expected type1, found type0");
  EXPECT_EQ(rtBaseFromString("65000:100", Type::rtTypeTransAsn), parsed("65000:100"));
  EXPECT_EQ(rtBaseFromString("1.2.3.4:100", Type::rtTypeTransIp), parsed("1.2.3.4:100"));
  // INVALID passes whichever form is expected and gives the default value, so a caller that
  // demands a type can still receive an invalid target.
  EXPECT_EQ(rtBaseFromString("INVALID", Type::rtTypeTransIp), RouteTarget());

  RouteTargetTypeTransAsn asn;
  asn.stringValueIs("65000:100");
  EXPECT_EQ(asn.baseRt(), parsed("65000:100"));
  // The view demands its own form, and a refused text leaves the earlier 65000:100 in place.
  EXPECT_EQ(rangeError([&] { asn.stringValueIs("1.2.3.4:100"); }), "RouteTarget: expected type0, found type1");
  EXPECT_EQ(asn.stringValue(), "65000:100");
  RouteTargetTypeTransIp ip;
  ip.stringValueIs("1.2.3.4:100");
  EXPECT_EQ(ip.stringValue(), "1.2.3.4:100");
  EXPECT_EQ(rangeError([&] { ip.stringValueIs("65000:100"); }), "RouteTarget: expected type1, found type0");
  EXPECT_EQ(ip.stringValue(), "1.2.3.4:100");
}

TEST(RouteTarget, PrintingByTypeAndHint) {
  EXPECT_EQ(withRep(asForm(65000, 0x0A000001)).stringValue(), "65000:10.0.0.1");
  EXPECT_EQ(withRep(asForm(65000, 100)).stringValue(), "65000:100");
  // Without a hint the switch to dotted form comes when the top byte of the local part is
  // non-zero: 0xFFFFFF still prints as a number, 0x1000000 as 1.0.0.0.
  EXPECT_EQ(withRep(asForm(65000, 0xFFFFFF)).stringValue(), "65000:16777215");
  EXPECT_EQ(withRep(asForm(65000, 0x1000000)).stringValue(), "65000:1.0.0.0");
  EXPECT_EQ(withRep(asForm(65000, 100), Local::rtLocalIpAddr).stringValue(), "65000:0.0.0.100");
  EXPECT_EQ(withRep(asForm(65000, 0x0A000001), Local::rtLocalAsn).stringValue(), "65000:167772161");
  // A hint outside the enumeration prints the AS and the colon but no local part, a text that the
  // parser refuses.
  EXPECT_EQ(withRep(asForm(65000, 100), Local(7)).stringValue(), "65000:");
  EXPECT_EQ(withRep(3).stringValue(), "");
  // Type code 0 has no form; it prints as the empty text too.
  EXPECT_EQ(withRep(0).stringValue(), "");
  // Bits above the type field do not matter here: the low 16 bits are still 0, so no form applies.
  EXPECT_EQ(withRep(U64(0x1234) << 16).stringValue(), "");
  EXPECT_EQ(RouteTarget().stringValue(), "INVALID");
  EXPECT_EQ(RouteTarget().type(), Type::rtTypeInvalid);
}

TEST(RouteTarget, ComparesTheCommunityOnly) {
  RouteTarget const asNumber = parsed("65000:167772161");
  RouteTarget const asAddress = parsed("65000:10.0.0.1");
  EXPECT_EQ(asNumber, asAddress);
  EXPECT_EQ(asNumber.hash(), asAddress.hash());
  // Neither is less than the other, which agrees with == and makes an ordered container treat the
  // two as one key, whatever their hints.
  EXPECT_FALSE(asNumber < asAddress);
  EXPECT_FALSE(asAddress < asNumber);
  EXPECT_LT(parsed("65000:1"), parsed("65000:2"));
  // The local part sits in the higher bits: 1:2 is 0x200010002 and 2:1 is 0x100020002.
  EXPECT_GT(parsed("1:2"), parsed("2:1")) << "the AS weighs less than the local part";
  EXPECT_LE(asNumber, asAddress);
  EXPECT_GE(asNumber, asAddress);
  EXPECT_NE(parsed("1:1"), parsed("1:2"));
  EXPECT_NE(parsed("1:1").hash(), parsed("1:2").hash());
}

TEST(RouteTarget, TypeFieldAndViews) {
  RouteTarget rt = parsed("65000:100");
  EXPECT_EQ(rt.type(), Type::rtTypeTransAsn);
  // Changing the type swaps the low 16 bits and converts nothing, so the AS and local bits stay
  // where they were and are then read by the address layout.
  rt.typeIs(Type::rtTypeTransIp);
  EXPECT_EQ(rt.repValue(), (asForm(65000, 100) & ~U64(0xFFFF)) | 258);

  RouteTargetTypeTransAsn asn;
  asn.baseRtIs(parsed("65000:10.0.0.1"));
  EXPECT_EQ(asn.administrator().value(), 65000u);
  EXPECT_EQ(asn.locallyAssignedNumber(), 0x0A000001u);
  EXPECT_EQ(asn.locallyAssignedIpAddr(), IpAddr(0x0A000001));
  EXPECT_EQ(asn.localType(), Local::rtLocalIpAddr);
  // Each setter must replace its own field and keep the other, which the full value after both
  // calls confirms.
  asn.administratorIs(AutonomousSystem(7));
  asn.locallyAssignedIpAddrIs(IpAddr(0x01020304));
  EXPECT_EQ(asn.repValue(), asForm(7, 0x01020304));
  EXPECT_EQ(asn.stringValue(), "7:1.2.3.4");
  asn.locallyAssignedNumberIs(9);
  EXPECT_EQ(asn.repValue(), asForm(7, 9));
  asn.administratorIs(AutonomousSystem(0x12345));  // 16 bits of the AS reach the community
  EXPECT_EQ(asn.administrator().value(), 0x2345u);

  RouteTargetTypeTransIp ip;
  ip.baseRtIs(parsed("1.2.3.4:100"));
  EXPECT_EQ(ip.administrator(), IpAddr(0x01020304));
  EXPECT_EQ(ip.locallyAssignedNumber(), 100);
  ip.administratorIs(IpAddr(0x0A000001));
  ip.locallyAssignedNumberIs(65535);
  EXPECT_EQ(ip.repValue(), ipForm(0x0A000001, 65535));
  EXPECT_EQ(ip.stringValue(), "10.0.0.1:65535");

  // The typed views follow the same rule as RouteTarget: a changed hint alone leaves copies equal,
  // with equal hashes.
  RouteTargetTypeTransIp same = ip;
  same.localTypeIs(Local::rtLocalAsn);
  EXPECT_EQ(same, ip);
  EXPECT_EQ(same.hash(), ip.hash());
  RouteTargetTypeTransIp other = ip;
  // The number holds the top 16 bits, so it decides the order before the address does: 1 sorts
  // below 65535.
  other.locallyAssignedNumberIs(1);
  EXPECT_LT(other, ip);
  EXPECT_NE(other, ip);
}

TEST(RouteTarget, RecordTextsAndEnumerations) {
  EXPECT_EQ(streamed(RouteTarget()), "Value('Orvan::RouteTarget', ** {'repValue': 1, 'localType': 'rtLocalUnknown'})");
  RouteTargetTypeTransAsn asn;
  asn.stringValueIs("1:2");
  // 8590000130 is 2 << 32 plus 1 << 16 plus 2, the same layout that asForm builds.
  EXPECT_EQ(streamed(asn),
            "Value('Orvan::RouteTargetTypeTransAsn', ** {'repValue': 8590000130, 'localType': 'rtLocalAsn'})");
  RouteTargetTypeTransIp ip;
  // An untouched view holds 1, the invalid value, and not its own type code.
  EXPECT_EQ(streamed(ip), "Value('Orvan::RouteTargetTypeTransIp', ** {'repValue': 1, 'localType': 'rtLocalUnknown'})");
  EXPECT_EQ(stringValue(Type::rtTypeTransIp), "rtTypeTransIp");
  // Printing accepts a value with no name and shows its number, while the Instance functions below
  // throw for one.
  EXPECT_EQ(stringValue(Type(3)), "RouteTargetType(3)");
  EXPECT_EQ(stringValue(Local::rtLocalAsn), "rtLocalAsn");
  EXPECT_EQ(stringValue(Local(3)), "RouteTargetLocalAdminType(3)");
  EXPECT_EQ(streamed(Local::rtLocalIpAddr), "rtLocalIpAddr");
  for (U32 v : {0u, 1u, 2u, 258u}) EXPECT_EQ(U32(RouteTargetTypeInstance(v)), v);
  EXPECT_EQ(RouteTargetTypeInstance(Kel::String8("rtTypeTransAsn")), Type::rtTypeTransAsn);
  EXPECT_EQ(RouteTargetLocalAdminTypeInstance(2u), Local::rtLocalAsn);
  EXPECT_EQ(RouteTargetLocalAdminTypeInstance(Kel::String8("rtLocalIpAddr")), Local::rtLocalIpAddr);
  EXPECT_EQ(rangeError([] { RouteTargetTypeInstance(3u); }), "RouteTargetType");
  // Names match by exact case, and the exception text is the name of the enumeration, not the
  // refused input.
  EXPECT_EQ(rangeError([] { RouteTargetTypeInstance(Kel::String8("rttypetransip")); }), "RouteTargetType");
  EXPECT_EQ(rangeError([] { RouteTargetLocalAdminTypeInstance(3u); }), "RouteTargetLocalAdminType");
  EXPECT_EQ(rangeError([] { RouteTargetLocalAdminTypeInstance(Kel::String8("")); }), "RouteTargetLocalAdminType");
}

}  // namespace
