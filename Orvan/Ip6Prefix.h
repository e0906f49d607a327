#pragma once
// IPv6 networks and masked addresses: an Ip6Addr with a length in bits.
//
// Ip6Prefix names a network (route prefixes, the link-local prefix) and knows the null
// prefix; Ip6AddrWithMask names an interface address with its subnet length. They share
// one layout, text form, parser and ordering. Neither tests host bits when built or parsed.
// A length above 128 never reads beyond the sixteen address bytes: the operations that need
// the bits go through Ip6Addr's checked views, whose range errors they then throw.
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ordering.h>

#include <iosfwd>

namespace Orvan {

template <class T>
class Ip6AddrAndLen : public OrderFromLess<T> {
 public:
  constexpr Ip6AddrAndLen() noexcept = default;
  constexpr Ip6AddrAndLen(Ip6Addr const& address, U32 len) noexcept : address_(address), len_(len) {}

  constexpr Ip6Addr const& address() const noexcept { return address_; }
  constexpr void addressIs(Ip6Addr const& a) noexcept { address_ = a; }
  constexpr U32 len() const noexcept { return len_; }
  constexpr void lenIs(U32 len) noexcept { len_ = len; }

  // False for a length above 128; length 0 contains every address.
  bool contains(Ip6Addr const& addr) const noexcept;

  U32 hash() const noexcept { return hash32shift(address_.hash() ^ len_); }

  // The address text, "/", the decimal length: 2001:db8::/32.
  Kel::String8 stringValue() const;
  // The whole text; trailing characters are "Ip6AddrWithMask: unexpected trailing
  // characters". Keeps the value when the text is refused.
  void stringValueIs(Kel::String8 const& text);

  friend bool operator==(T const& a, T const& b) noexcept { return a.address() == b.address() && a.len() == b.len(); }
  friend bool operator!=(T const& a, T const& b) noexcept { return !(a == b); }
  // The more specific of two nested values first, otherwise by address.
  friend bool operator<(T const& a, T const& b) noexcept {
    bool aShorter = a.len() < b.len();
    bool covers = aShorter ? a.contains(b.address()) : b.contains(a.address());
    if (covers && a.len() != b.len()) return !aShorter;
    return a.address() < b.address();
  }

 protected:
  Ip6Addr address_;
  U32 len_ = 0;
};

class Ip6Prefix : public Ip6AddrAndLen<Ip6Prefix> {
 public:
  static constexpr U32 nullLen = 0xFFFFFFFFu;
  static Ip6Prefix const nullPrefix;

  using Ip6AddrAndLen::Ip6AddrAndLen;
  explicit Ip6Prefix(Kel::String8 const& text) { stringValueIs(text); }

  bool validAsPrefix() const noexcept;
  bool overlaps(Ip6Prefix const& other) const noexcept {
    return contains(other.address_) || other.contains(address_);
  }
  constexpr bool isNullPrefix() const noexcept { return len_ == nullLen; }
  constexpr bool isDefaultRoutePrefix() const noexcept { return address_.isZero() && len_ == 0; }
  constexpr bool isHostRoutePrefix() const noexcept { return len_ == 128; }
  // This prefix's address OR host; RangeException "Host address is too long" when host has a
  // bit inside the prefix. Precondition len <= 128 (the assertion "len <= 128").
  Ip6Addr subnetHost(Ip6Addr const& host) const;
};

class Ip6AddrWithMask : public Ip6AddrAndLen<Ip6AddrWithMask> {
 public:
  using Ip6AddrAndLen::Ip6AddrAndLen;
  explicit Ip6AddrWithMask(Kel::String8 const& text) { stringValueIs(text); }

  bool validAsPrefix() const noexcept;
  // The two addresses agree in their first min(len, other len) bits. Above 128 bits:
  // RangeException "Ip6Addr::u8: index out of range".
  bool overlaps(Ip6AddrWithMask const& other) const;
  // The address with every bit after len cleared, same length. Above 128 bits:
  // RangeException "Ip6Addr::u32: index out of range".
  Ip6Prefix subnet() const;
};

static_assert(sizeof(Ip6Prefix) == 20 && sizeof(Ip6AddrWithMask) == 20);

inline constexpr Ip6Prefix Ip6Prefix::nullPrefix{Ip6Addr(), Ip6Prefix::nullLen};

// fe80::/10, exported.
extern Ip6Prefix const ip6LinkLocalPrefix;

// The one parser of both types: an address (Ip6Addr's parser and texts), then optionally "/"
// and a decimal length; without it the length is 128. RangeException "Ip6AddrWithMask:
// prefix size expected" when no digit follows the "/", "Ip6AddrWithMask: prefix too long"
// above 128 (any number of digits).
Ip6Prefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                          Ip6Prefix* out);
Ip6AddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                Ip6AddrWithMask* out);

std::ostream& operator<<(std::ostream& os, Ip6Prefix const& p);
std::ostream& operator<<(std::ostream& os, Ip6AddrWithMask const& p);
Kel::String8 valueToStrep(Ip6Prefix const& p);
Kel::String8 valueToStrep(Ip6AddrWithMask const& p);

extern template class Ip6AddrAndLen<Ip6Prefix>;
extern template class Ip6AddrAndLen<Ip6AddrWithMask>;

}  // namespace Orvan

template <>
struct std::hash<Orvan::Ip6Prefix> {
  size_t operator()(Orvan::Ip6Prefix const& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<Orvan::Ip6AddrWithMask> {
  size_t operator()(Orvan::Ip6AddrWithMask const& p) const noexcept { return p.hash(); }
};
