/*
 * Parses and prints route targets, kept as one 64-bit word with the type code in the low 16 bits,
 * the administrator above it and the local part at the top. One parser serves both callers that
 * take either type and callers that insist on one. A separate local type remembers whether the
 * local part was written as an address or a number, so that printing can give back the same form.
 */
#include <Orvan/RouteTarget.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <ostream>

#include "TextScan.h"

namespace Orvan {

namespace {

using It = Kel::String8::IteratorConst;
using Type = RouteTargetType;
using Local = RouteTargetLocalAdminType;

// A number that fills [it, end) exactly, else `invalid`; beyond `max` (a run beyond 32 bits
// saturates and lands there too) `outOfBounds`.
U32 wholeNumber(It it, It const& end, U32 max, char const* invalid, char const* outOfBounds) {
  It const start = it;
  bool over = false;
  U32 const v = Kel::dectol(it, end, &over);
  // The shape is checked before the size, so "99999999999x" is reported as invalid, not as out of
  // bounds.
  if (it == start || it != end) throwRangeException(invalid);
  if (over || v > max) throwRangeException(outOfBounds);
  return v;
}

Kel::String8 recordText(char const* typeName, RouteTarget const& rt) {
  return Kel::ValueText(typeName).field("repValue", rt.repValue()).field("localType", rt.localType()).str();
}

}  // namespace

// A dotted administrator makes the address type, a plain number the ASN type. The expected type
// only restricts which of them is accepted, and rtTypeUnknown takes either.
RouteTarget rtBaseFromString(Kel::String8 const& text, RouteTargetType expected) {
  RouteTarget rt;
  // Accepted whatever type is expected; the result is a default-constructed target.
  if (text == "INVALID") return rt;
  It const begin = text.cbegin();
  It const end = text.cend();
  auto const [colon, dotsBefore, dotsAfter] =
      Routing::Text::scanColon(begin, end, "RouteTarget: too many colons", nullptr);
  if (colon == end) throwRangeException("RouteTarget: expected a colon");
  if (dotsBefore != 0 && dotsAfter != 0) throwRangeException("RouteTarget: only one dotted IP address allowed");
  if ((dotsBefore != 0 && dotsBefore != 3) || (dotsAfter != 0 && dotsAfter != 3)) {
    throwRangeException("RouteTarget: invalid IP address format");
  }
  // Comes after the dot checks, so ":1.2" is reported as a bad address format and not as a missing
  // administrator.
  if (colon == begin) throwRangeException("RouteTarget: no data before colon");
  It const after = colon + 1;
  if (after == end) throwRangeException("RouteTarget: no data after colon");

  if (dotsBefore != 0) {
    if (expected != Type::rtTypeUnknown && expected != Type::rtTypeTransIp) {
      throwRangeException("RouteTarget: expected type0, found type1");
    }
    IpAddr const admin = Routing::Text::ipAddrOf(begin, colon);
    U32 const number =
        wholeNumber(after, end, 0xFFFF, "RouteTarget: invalid local number", "RouteTarget: local number out of bounds");
    rt.repValueIs(U64(number) << 48 | U64(admin.value()) << 16 | U64(Type::rtTypeTransIp));
    return rt;
  }
  if (expected != Type::rtTypeUnknown && expected != Type::rtTypeTransAsn) {
    throwRangeException("RouteTarget: expected type1, found type0");
  }
  // The administrator has only 16 bits in this type, so "65536:1" is refused.
  U32 const as = wholeNumber(begin, colon, 0xFFFF, "RouteTarget: invalid ASN", "RouteTarget: ASN out of bounds");
  U32 local;
  if (dotsAfter != 0) {
    local = Routing::Text::ipAddrOf(after, end).value();
    rt.localTypeIs(Local::rtLocalIpAddr);
  } else {
    local = wholeNumber(after, end, 0xFFFFFFFF, "RouteTarget: invalid local administrator",
                        "RouteTarget: local administrator out of bounds");
    rt.localTypeIs(Local::rtLocalAsn);
  }
  // The local part takes the top 32 bits here: "100:5" puts 0x000000050064 above the type code.
  rt.repValueIs(U64(local) << 32 | U64(as) << 16 | U64(Type::rtTypeTransAsn));
  return rt;
}

Kel::String8 rtBaseStringValue(RouteTarget const& rt) {
  U64 const v = rt.repValue();
  switch (rt.type()) {
    case Type::rtTypeInvalid:
      return "INVALID";
    case Type::rtTypeTransAsn: {
      // The cast keeps the low half of the local part above the ASN, and the mask removes it.
      Kel::String8 text = Kel::format("%u:", U32(v >> 16) & 0xFFFF);
      U32 const local = U32(v >> 32);
      switch (rt.localType()) {
        case Local::rtLocalIpAddr:
          return text + IpAddr(local).stringValue();
        case Local::rtLocalAsn:
          return text + Kel::format("%u", local);
        case Local::rtLocalUnknown:
          return text + (local > 0xFFFFFF ? IpAddr(local).stringValue() : Kel::format("%u", local));
      }
      return text;  // a hint outside the enumeration says nothing of the local part
    }
    case Type::rtTypeTransIp:
      // The cast drops the local number that lies above the address; the second shift leaves
      // nothing but that number.
      return IpAddr(U32(v >> 16)).stringValue() + Kel::format(":%u", U32(v >> 48));
    case Type::rtTypeUnknown:
      break;
  }
  return Kel::String8();  // no form, the unknown type code 0 included
}

Kel::String8 RouteTarget::stringValue() const { return rtBaseStringValue(*this); }
// Takes either type. Refused text throws before the assignment, so the old value stays.
void RouteTarget::stringValueIs(Kel::String8 const& text) {
  *this = rtBaseFromString(text, RouteTargetType::rtTypeUnknown);
}

std::ostream& operator<<(std::ostream& out, RouteTarget const& rt) {
  return out << recordText("Orvan::RouteTarget", rt);
}
// The typed wrappers stream the fields of their base target under their own type name.
std::ostream& operator<<(std::ostream& out, RouteTargetTypeTransAsn const& rt) {
  return out << recordText("Orvan::RouteTargetTypeTransAsn", rt.baseRt());
}
std::ostream& operator<<(std::ostream& out, RouteTargetTypeTransIp const& rt) {
  return out << recordText("Orvan::RouteTargetTypeTransIp", rt.baseRt());
}

}  // namespace Orvan
