/*
 * Converts between text and values that pair an address with a length or a mask. A stringValueIs
 * call runs the matching sequenceToValue over its text and refuses leftover characters, while
 * sequenceToValue itself stops after the length digits and leaves the position there for a caller
 * that has more to parse. Both parsers read the address first, then hand the slash and digits to
 * prefixLen. In the other direction, strings and streams share one formatter that writes into a
 * stack buffer.
 */
#include <Orvan/Prefix.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <ostream>

#include "AddressText.h"

namespace Orvan {

namespace {

char const invalidPrefix[] = "Invalid Prefix - non-zero after prefixlen";
char const invalidIpAddrWithMask[] = "Invalid IpAddrWithMask";

// "a.b.c.d/len" into `out`, which holds textBytesMax + 11 bytes; returns the end.
char* addrLenTextIs(char* out, IpAddr a, U32 len) noexcept {
  out = a.textIs(out);
  *out++ = '/';
  return decimalTextIs(out, len);
}
// The 11 extra bytes are the slash and the ten digits of 4294967295, because IpAddrWithMask
// accepts lengths far above 32.
constexpr size_t addrLenTextBytes = IpAddr::textBytesMax + 11;

Kel::String8 addrLenText(IpAddr a, U32 len) {
  char buf[addrLenTextBytes];
  return Kel::String8(buf, size_t(addrLenTextIs(buf, a, len) - buf));
}

std::ostream& writeAddrLen(std::ostream& os, IpAddr a, U32 len) {
  char buf[addrLenTextBytes];
  return os.write(buf, addrLenTextIs(buf, a, len) - buf);
}

}  // namespace

// Needs a slash and at least one digit. The distance test comes first, so that position[1] is not
// read past the end.
U32 prefixLen(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, bool* overflowed) {
  if (end - position < 2 || position[0] != '/' || position[1] < '0' || position[1] > '9') {
    throw Kel::RangeException("premature end of Prefix type");
  }
  ++position;
  return Kel::dectol(position, end, overflowed);
}

Prefix::Prefix(IpAddr address, U32 len) : address_(address), len_(len) {
  if (!validAsPrefix()) throw Kel::RangeException("Prefix::validAsPrefix != true not allowed");
}

Prefix::Prefix(Kel::String8 const& text) { stringValueIs(text); }

IpAddr Prefix::subnetHost(IpAddr host) const {
  if ((host.value() & ipMaskOfLen(len_)) != 0) throw Kel::RangeException("Host address too long");
  return IpAddr(address_.value() | host.value());
}

Kel::String8 Prefix::stringValue() const { return addrLenText(address_, len_); }

void Prefix::stringValueIs(Kel::String8 const& text) {
  auto pos = text.begin();
  // The null pointer only selects the overload by its type. Parsing into a local and assigning
  // last leaves this object unchanged when the text is refused.
  Prefix p = sequenceToValue(pos, text.end(), static_cast<decltype(this)>(nullptr));
  if (pos != text.end()) throw Kel::RangeException(invalidPrefix);
  *this = p;
}

Prefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, Prefix* out) {
  IpAddr a = IpAddr::fromNbo(sequenceToValueNbo(position, end));
  // A saturated digit run reads above 32 and is refused here with the rest.
  U32 len = prefixLen(position, end);
  if (len > 32 || !Prefix::validAsPrefix(a, len)) throw Kel::RangeException(invalidPrefix);
  // Both conditions were tested just above, so the unchecked constructor avoids a second test.
  Prefix p(a, len, Prefix::Unchecked{});
  if (out) *out = p;
  return p;
}

IpAddrWithMask::IpAddrWithMask(Kel::String8 const& text) { stringValueIs(text); }

Kel::String8 IpAddrWithMask::stringValue() const { return addrLenText(address_, len_); }

void IpAddrWithMask::stringValueIs(Kel::String8 const& text) {
  auto pos = text.begin();
  IpAddrWithMask v = sequenceToValue(pos, text.end(), static_cast<decltype(this)>(nullptr));
  if (pos != text.end()) throw Kel::RangeException(invalidIpAddrWithMask);
  *this = v;
}

IpAddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                               IpAddrWithMask* out) {
  IpAddr a = IpAddr::fromNbo(sequenceToValueNbo(position, end));
  bool overflowed = false;
  U32 len = prefixLen(position, end, &overflowed);
  // Every 32-bit length is a value of the type; a longer digit run is not a length at all.
  if (overflowed) throw Kel::RangeException(invalidIpAddrWithMask);
  IpAddrWithMask v(a, len);
  if (out) *out = v;
  return v;
}

Kel::String8 IpAddrWithFullMask::stringValue() const {
  if (mask_ == 0 || isLeadingOnes(mask_)) return addrLenText(allZerosAddr(), U32(__builtin_popcount(mask_)));
  char buf[2 * IpAddr::textBytesMax];
  char* e = address_.textIs(buf);
  *e++ = '/';
  e = IpAddr(mask_).textIs(e);
  return Kel::String8(buf, size_t(e - buf));
}

std::ostream& operator<<(std::ostream& os, Prefix const& p) { return writeAddrLen(os, p.address(), p.len()); }
std::ostream& operator<<(std::ostream& os, IpAddrWithMask const& p) { return writeAddrLen(os, p.address(), p.len()); }
std::ostream& operator<<(std::ostream& os, IpAddrWithFullMask const& p) {
  return os << Kel::ValueText("Orvan::IpAddrWithFullMask").field("address", p.address()).field("mask", p.mask()).str();
}
Kel::String8 valueToStrep(Prefix const& p) { return p.stringValue(); }
Kel::String8 valueToStrep(IpAddrWithMask const& p) { return p.stringValue(); }

}  // namespace Orvan
