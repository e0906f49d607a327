/*
 * Reads and prints IS-IS system and area identifiers as dotted hexadecimal. Small readers take two
 * digits or a period and advance a shared iterator, and the identifier readers are built from
 * them. The sequenceToValue functions run these on a copied iterator, so on failure neither the
 * caller's iterator nor the target changes. A system identifier stops after its fixed length and
 * leaves the rest to the caller, whereas an area identifier must fill the range.
 */
#include <Orvan/IsisTypes.h>

#include <Kel/Exception.h>

#include <ostream>

#include "TextScan.h"

namespace Routing::Isis {

namespace {

using It = Kel::String8::IteratorConst;

using Routing::Text::hexDigit;

// Takes exactly two digits, the high one first, so a single digit is refused instead of being read
// as a small octet.
U8 hex2(It& it, It const& end) {
  int v = 0;
  for (int got = 0; got < 2; ++got) {
    if (it == end) throw Kel::RangeException(Kel::format("Two hex digits expected, but got only %d", got));
    int const d = hexDigit(*it);
    if (d < 0) throw Kel::RangeException(Kel::format("Hex digit expected, but got: '%c'", *it));
    v = v * 16 + d;
    ++it;
  }
  return U8(v);
}

void period(It& it, It const& end) {
  if (it == end || *it != '.') throw Kel::RangeException("'.' expected");
  ++it;
}

void printHexByte(Kel::String8& out, U8 b) {
  static char const digits[] = "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

// Both readers write into a scratch identifier; the callers assign it only on success.
void systemIdFromString(SystemId& id, It& it, It const& end) {
  for (U32 i = 0; i < SystemId::octets; i += 2) {
    if (i != 0) period(it, end);
    id.byteIs(i, hex2(it, end));
    id.byteIs(i + 1, hex2(it, end));
  }
}

void areaIdFromString(AreaId& id, It& it, It const& end) {
  id.byteDelAll();
  id.byteIs(0, hex2(it, end));
  U32 count = 1;
  // A second pair with no period before it makes the first group two octets long, and so the total
  // even: "49.0001" gives three octets, "4900.0001" four.
  if (it != end && *it != '.') {
    id.byteIs(1, hex2(it, end));
    count = 2;
  }
  while (it != end) {
    period(it, end);
    U8 const first = hex2(it, end);
    id.byteIs(count, first);
    U8 const second = hex2(it, end);
    id.byteIs(count + 1, second);
    count += 2;
  }
  id.lengthIs(count);
}

}  // namespace

Kel::String8 SystemId::stringValue() const {
  Kel::String8 out;
  out.reserve(14);
  for (size_t i = 0; i < octets; ++i) {
    if (i == 2 || i == 4) out += '.';
    printHexByte(out, byte_[i]);
  }
  return out;
}

void SystemId::stringValueIs(Kel::String8 const& text) {
  auto it = text.cbegin();
  SystemId parsed;
  systemIdFromString(parsed, it, text.cend());
  if (it != text.cend()) throw Kel::RangeException("Unexpected trailing characters");
  *this = parsed;
}

void AreaId::lengthIs(U32 n) {
  // Checked before the cast to U8, which would turn 256 into 0.
  if (n > octets) throw Kel::RangeException("AreaId::length < 0 or > Expr @IsisTypes:43 not allowed");
  length_ = U8(n);
}

Kel::String8 AreaId::stringValue() const {
  Kel::String8 out;
  if (length_ == 0) return out;
  // Two digits per octet plus the periods: three octets need 3 * 2 + 1 = 7 characters.
  out.reserve(size_t(length_) * 2 + length_ / 2);
  printHexByte(out, byte_[0]);
  size_t i = 1;
  // With an odd length the lone octet comes first. The rest then pairs up, so byte i + 1 stays
  // within the length and the text reads back to the same length.
  if (length_ % 2 == 0) {
    printHexByte(out, byte_[1]);
    i = 2;
  }
  for (; i < length_; i += 2) {
    out += '.';
    printHexByte(out, byte_[i]);
    printHexByte(out, byte_[i + 1]);
  }
  return out;
}

void AreaId::stringValueIs(Kel::String8 const& text) {
  auto it = text.cbegin();
  // No check for trailing text is needed, as the area reader uses up the range or throws.
  sequenceToValue(it, text.cend(), this);
}

std::ostream& operator<<(std::ostream& out, SystemId const& v) { return out << v.stringValue(); }
std::ostream& operator<<(std::ostream& out, AreaId const& v) { return out << v.stringValue(); }

void sequenceToValue(It& it, It const& end, SystemId* v) {
  It at = it;
  SystemId parsed;
  systemIdFromString(parsed, at, end);
  *v = parsed;
  it = at;
}

void sequenceToValue(It& it, It const& end, AreaId* v) {
  It at = it;
  AreaId parsed;
  areaIdFromString(parsed, at, end);
  *v = parsed;
  it = at;
}

}  // namespace Routing::Isis
