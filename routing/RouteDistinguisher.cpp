/*
 * Parses, prints, orders and hashes route distinguishers, each held as eight bytes in network
 * order with a 16-bit type at the top, plus a validity flag. The accessors swap the word to a
 * host-order number and shift fields out of it; stringValueIs builds that number from text and
 * swaps it back. For type 0 a separate hint remembers whether the local part was written as an
 * address or a number, which the eight bytes cannot tell. Field accessors assert their type, so
 * callers must check validity and then rdType() first.
 */
#include <Orvan/RouteDistinguisher.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <cinttypes>
#include <ostream>

#include "TextScan.h"

namespace Orvan {

namespace {

using It = Kel::String8::IteratorConst;
using Type = RouteDistinguisher::Type;
using Type0LocalType = RouteDistinguisher::Type0LocalType;

// The stored word and the big-endian number of the same eight bytes, either way round.
constexpr U64 swap64(U64 v) noexcept {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap64(v);
  return v;
}

// A run of decimal digits. Long runs saturate in the platform's reader and are refused
// here, so no run can wrap into a small accepted number.
U32 routeDistinguisherDectol(It& it, It const& end) {
  bool over = false;
  U32 const v = Kel::dectol(it, end, &over);
  if (over) throwRangeException("RouteDistinguisher: dectol value wrapped");
  return v;
}

// A number that must fill [it, end) exactly; `error` otherwise.
U32 wholeNumber(It it, It const& end, char const* error) {
  It const start = it;
  U32 const v = routeDistinguisherDectol(it, end);
  // An iterator that has not moved means no digits; one short of the end means other characters,
  // such as the dot in "1.2".
  if (it == start || it != end) throwRangeException(error);
  return v;
}

// "0x" and sixteen hexadecimal digits: the big-endian number of the eight bytes.
U64 hexForm(Kel::String8 const& text) {
  if (text[0] != '0' || text[1] != 'x') throwRangeException("RouteDistinguisher: invalid unknown type value");
  U64 v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    int const d = Routing::Text::hexDigit(text[i]);
    if (d < 0) throwRangeException("RouteDistinguisher: invalid unknown type value");
    v = v << 4 | U64(d);
  }
  return v;
}

Kel::String8 type0AssignedText(U32 number, Type0LocalType hint) {
  bool dotted = hint == Type0LocalType::localIpAddr;
  if (hint != Type0LocalType::localIpAddr && hint != Type0LocalType::localNumber) dotted = number > 0xFFFFFF;
  return dotted ? IpAddr(number).stringValue() : Kel::format("%u", number);
}

}  // namespace

U64 RouteDistinguisher::rdNbo() const {
  KEL_ASSERT_TEXT(valid_, "valid()");
  return rdNbo_;
}

U64 RouteDistinguisher::rdHbo() const {
  KEL_ASSERT_TEXT(valid_, "valid()");
  return swap64(rdNbo_);
}

// The code is not checked against the known types, so the result may be one that no field accessor
// serves.
RouteDistinguisher::Type RouteDistinguisher::rdType() const { return Type(rdHbo() >> 48); }

AutonomousSystem RouteDistinguisher::type0Administrator() const {
  KEL_ASSERT_TEXT(rdType() == Type::type0, "rdType() == type0()");
  // Type 0 holds, from the top, 16 bits of type, 16 of administrator and 32 of local part. The
  // mask removes the type bits that the shift leaves above the administrator.
  return AutonomousSystem(U32(rdHbo() >> 32) & 0xFFFF);
}

U32 RouteDistinguisher::type0LocallyAssignedNumber() const {
  KEL_ASSERT_TEXT(rdType() == Type::type0, "rdType() == type0()");
  return U32(rdHbo());
}

IpAddr RouteDistinguisher::type0LocallyAssignedIpAddr() const {
  KEL_ASSERT_TEXT(rdType() == Type::type0, "rdType() == type0()");
  return IpAddr(U32(rdHbo()));
}

IpAddr RouteDistinguisher::type1Administrator() const {
  KEL_ASSERT_TEXT(rdType() == Type::type1, "rdType() == type1()");
  // Types 1 and 2 hold 16 bits of type, 32 of administrator and 16 of local number. The cast to 32
  // bits drops the type.
  return IpAddr(U32(rdHbo() >> 16));
}

U16 RouteDistinguisher::type1LocallyAssignedNumber() const {
  KEL_ASSERT_TEXT(rdType() == Type::type1, "rdType() == type1()");
  return U16(rdHbo());
}

AutonomousSystem RouteDistinguisher::type2Administrator() const {
  KEL_ASSERT_TEXT(rdType() == Type::type2, "rdType() == type2()");
  return AutonomousSystem(U32(rdHbo() >> 16));
}

U16 RouteDistinguisher::type2LocallyAssignedNumber() const {
  KEL_ASSERT_TEXT(rdType() == Type::type2, "rdType() == type2()");
  return U16(rdHbo());
}

Kel::String8 RouteDistinguisher::stringValue() const {
  if (!valid_) return "INVALID";
  U64 const hbo = swap64(rdNbo_);
  switch (Type(hbo >> 48)) {
    case Type::type0:
      return Kel::format("%u:", U32(hbo >> 32) & 0xFFFF) + type0AssignedText(U32(hbo), type0LocalType_);
    case Type::type1:
      return IpAddr(U32(hbo >> 16)).stringValue() + Kel::format(":%u", U32(hbo) & 0xFFFF);
    case Type::type2:
      return Kel::format("%u:%u", U32(hbo >> 16), U32(hbo) & 0xFFFF);
  }
  // A type without a case prints all eight bytes as "0x" and sixteen digits, the 18-character form
  // that stringValueIs reads back.
  return Kel::format("0x%016" PRIx64, hbo);
}

// The text decides the type: a dotted address before the colon gives type 1, a number above 0xFFFF
// type 2 and a smaller one type 0, so "65535:1" is type 0 and "65536:1" type 2. Without a colon
// only the hexadecimal form is taken. Parsing finishes before any member is set, so refused text
// leaves the value as it was.
void RouteDistinguisher::stringValueIs(Kel::String8 const& text) {
  if (text == "INVALID") return;
  It const begin = text.cbegin();
  It const end = text.cend();
  auto const [colon, dotsBefore, dotsAfter] = Routing::Text::scanColon(
      begin, end, "RouteDistinguisher: too many colons", "RouteDistinguisher: no data before colon");
  if (colon == end) {
    if (dotsBefore != 0) throwRangeException("RouteDistinguisher: expected a colon");
    // Must come before hexForm, which indexes the first two characters unchecked and relies on
    // there being sixteen digits, just enough to fill 64 bits.
    if (text.size() != 18) throwRangeException("RouteDistinguisher: incorrect unknown type size");
    rdNboIs(swap64(hexForm(text)));
    return;
  }
  if (dotsBefore != 0 && dotsAfter != 0) throwRangeException("RouteDistinguisher: only one dotted IP address allowed");
  // Only the number of dots is settled here; the address itself is read later by ipAddrOf.
  if ((dotsBefore != 0 && dotsBefore != 3) || (dotsAfter != 0 && dotsAfter != 3)) {
    throwRangeException("RouteDistinguisher: invalid IP address format");
  }
  It const after = colon + 1;
  if (after == end) throwRangeException("RouteDistinguisher: no data after colon");

  U64 hbo;
  // Types 1 and 2 have no hint of their own, so the one already held is written back at the end.
  Type0LocalType hint = type0LocalType_;
  if (dotsBefore == 3) {
    IpAddr const admin = Routing::Text::ipAddrOf(begin, colon);
    U32 const number = wholeNumber(after, end, "RouteDistinguisher: invalid type1 locallyAssignedNumber");
    if (number > 0xFFFF) throwRangeException("RouteDistinguisher: invalid type1 locallyAssignedNumber");
    hbo = U64(Type::type1) << 48 | U64(admin.value()) << 16 | number;
  } else {
    U32 const admin = wholeNumber(begin, colon, "RouteDistinguisher: invalid administrator");
    if (admin > 0xFFFF) {
      U32 const number = wholeNumber(after, end, "RouteDistinguisher: invalid type2 locallyAssignedNumber");
      if (number > 0xFFFF) throwRangeException("RouteDistinguisher: invalid type2 locallyAssignedNumber");
      hbo = U64(Type::type2) << 48 | U64(admin) << 16 | number;
    } else if (dotsAfter == 3) {
      hbo = U64(admin) << 32 | Routing::Text::ipAddrOf(after, end).value();
      hint = Type0LocalType::localIpAddr;
    } else {
      hbo = U64(admin) << 32 | wholeNumber(after, end, "RouteDistinguisher: invalid type0 locallyAssignedNumber");
      hint = Type0LocalType::localNumber;
    }
  }
  rdNboIs(swap64(hbo));
  // Set after rdNboIs, so the hint taken from this text stands whatever that call does to it.
  type0LocalType_ = hint;
}

// The type 0 hint is left out, so values that differ only in how they print hash alike.
U32 RouteDistinguisher::hash() const noexcept { return OneAtATimeHash().add(rdNbo_).add(U8(valid_)).value(); }

bool RouteDistinguisher::operator<(RouteDistinguisher const& o) const noexcept {
  // Compares the words as stored, in network order, so on a little-endian host this is not the
  // numeric order of the distinguishers.
  if (rdNbo_ != o.rdNbo_) return rdNbo_ < o.rdNbo_;
  // Between equal words the invalid one sorts first, and then the hint breaks the tie. Two values
  // that differ only in the hint are therefore distinct keys in an ordered container.
  if (valid_ != o.valid_) return !valid_;
  return U32(type0LocalType_) < U32(o.type0LocalType_);
}

std::ostream& operator<<(std::ostream& out, RouteDistinguisher const& rd) {
  // Streams the raw members as a record, not the colon form of stringValue().
  return out << Kel::ValueText("Orvan::RouteDistinguisher")
                    .field("rdNboInternal", rd.rdNboInternal())
                    .field("valid", rd.valid())
                    .field("type0LocalType", rd.type0LocalType())
                    .str();
}

}  // namespace Orvan
