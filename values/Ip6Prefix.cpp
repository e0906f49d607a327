/*
 * Parses, prints and compares IPv6 addresses paired with a prefix length, for a strict prefix type
 * and for an address that keeps its host bits. Text goes through one shared template, which reads
 * the address with the plain address parser and then an optional length. Bit comparisons work on
 * bytes in network order, so the first bit of the address is the top bit of byte 0. A length above
 * 128 is refused when parsed, but the methods still guard against one already stored.
 */
#include <Orvan/Ip6Prefix.h>

#include <Kel/Exception.h>

#include <ostream>

#include "AddressText.h"

namespace Orvan {

constinit Ip6Prefix const ip6LinkLocalPrefix{Ip6Addr(0xFE800000u, 0, 0, 0), 10};

namespace {

// Whether a and b agree in their first `bits` bits (at most 128): whole bytes, then the top
// bits of the next.
bool agreeIn(Ip6Addr const& a, Ip6Addr const& b, U32 bits) {
  U32 i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a.u8(i) != b.u8(i)) return false;
  }
  // At 128 bits i is now 16, which u8 would reject with an exception, so this return must come
  // first.
  if (bits == 0) return true;
  // For 10 bits, byte 0 is compared whole and the mask is 0xC0, so fe80:: and febf:: agree.
  U8 mask = U8(0xFF << (8 - bits));
  return ((a.u8(i) ^ b.u8(i)) & mask) == 0;
}

// No bit set after the first `len` (at most 128) bits.
bool hostBitsClear(Ip6Addr const& a, U32 len) noexcept {
  U8 b[16];
  a.copyToBuffer(b);
  U32 k = len / 8, r = len % 8;
  if (r) {
    // For length 10, k is 1 and r is 2: the low six bits of byte 1 must be zero, then bytes 2 to
    // 15.
    if (b[k] & (0xFF >> r)) return false;
    ++k;
  }
  for (; k < 16; ++k) {
    if (b[k]) return false;
  }
  return true;
}

template <class T>
T parseAddrAndLen(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end) {
  Ip6Addr a = sequenceToValue(position, end, static_cast<Ip6Addr*>(nullptr));
  // Without a slash the length is 128, a single host.
  U32 len = 128;
  if (position != end && *position == '/') {
    ++position;
    if (position == end || *position < '0' || *position > '9') {
      throw Kel::RangeException("Ip6AddrWithMask: prefix size expected");
    }
    // Saturating: a digit run of any length above 128 stays above it.
    len = Kel::dectol(position, end);
    if (len > 128) throw Kel::RangeException("Ip6AddrWithMask: prefix too long");
  }
  return T(a, len);
}

}  // namespace

template <class T>
bool Ip6AddrAndLen<T>::contains(Ip6Addr const& addr) const noexcept {
  // The length test comes first because agreeIn can throw past 128 bits, which would terminate in
  // a noexcept method.
  return len_ <= 128 && agreeIn(address_, addr, len_);
}

template <class T>
Kel::String8 Ip6AddrAndLen<T>::stringValue() const {
  char buf[Ip6Addr::textBytesMax + 12];
  char* out = address_.textIs(buf);
  *out++ = '/';
  out = decimalTextIs(out, len_);
  return Kel::String8(buf, size_t(out - buf));
}

template <class T>
void Ip6AddrAndLen<T>::stringValueIs(Kel::String8 const& text) {
  auto pos = text.cbegin();
  T v = parseAddrAndLen<T>(pos, text.cend());
  if (pos != text.cend()) throw Kel::RangeException("Ip6AddrWithMask: unexpected trailing characters");
  // Assigned only after the whole text has parsed, so a throw leaves the old value intact.
  address_ = v.address();
  len_ = v.len();
}

template class Ip6AddrAndLen<Ip6Prefix>;
template class Ip6AddrAndLen<Ip6AddrWithMask>;

bool Ip6Prefix::validAsPrefix() const noexcept {
  if (isNullPrefix()) return true;
  return len_ <= 128 && hostBitsClear(address_, len_);
}

Ip6Addr Ip6Prefix::subnetHost(Ip6Addr const& host) const {
  Ip6Addr mask = mask6FromLen(len_);
  U8 m[16], h[16], a[16];
  mask.copyToBuffer(m);
  host.copyToBuffer(h);
  address_.copyToBuffer(a);
  for (int i = 0; i < 16; ++i) {
    // The host may only use bits after the prefix: with length 64, ::5 is merged in, while 1::5
    // throws.
    if (h[i] & m[i]) throw Kel::RangeException("Host address is too long");
    a[i] |= h[i];
  }
  Ip6Addr r;
  r.copyFromBuffer(a);
  return r;
}

bool Ip6AddrWithMask::validAsPrefix() const noexcept { return len_ <= 128 && hostBitsClear(address_, len_); }

bool Ip6AddrWithMask::overlaps(Ip6AddrWithMask const& other) const {
  U32 bits = len_ < other.len_ ? len_ : other.len_;
  // The last byte the comparison needs is fetched through the checked view first, so a
  // length above 128 fails the same way whatever the bytes before it hold.
  if (bits) (void)address_.u8((bits - 1) / 8);
  return agreeIn(address_, other.address_, bits);
}

Ip6Prefix Ip6AddrWithMask::subnet() const {
  Ip6Addr out;
  U32 i = 0, bits = len_;
  // A length above 128 reaches word index 4, where u32 throws.
  for (; bits >= 32; bits -= 32, ++i) out.u32Is(i, address_.u32(i));
  if (bits) out.u32Is(i, address_.u32(i) & ipMaskOfLen(bits));
  return Ip6Prefix(out, len_);
}

Ip6Prefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                          Ip6Prefix* out) {
  Ip6Prefix p = parseAddrAndLen<Ip6Prefix>(position, end);
  if (out) *out = p;
  return p;
}

Ip6AddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                Ip6AddrWithMask* out) {
  Ip6AddrWithMask p = parseAddrAndLen<Ip6AddrWithMask>(position, end);
  if (out) *out = p;
  return p;
}

std::ostream& operator<<(std::ostream& os, Ip6Prefix const& p) { return os << p.stringValue(); }
std::ostream& operator<<(std::ostream& os, Ip6AddrWithMask const& p) { return os << p.stringValue(); }
Kel::String8 valueToStrep(Ip6Prefix const& p) { return p.stringValue(); }
Kel::String8 valueToStrep(Ip6AddrWithMask const& p) { return p.stringValue(); }

}  // namespace Orvan
