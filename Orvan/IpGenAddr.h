#pragma once
// An IPv4 or IPv6 address tagged with its family, for attributes, peers and neighbour
// entries that must not commit to one family. Every operation dispatches on the family to
// IpAddr or Ip6Addr.
//
// Layout (relied on by the kernel mirrors): the 32-bit family, then sixteen address bytes.
// An IPv4 address lies in the first four in wire order and the other twelve are zero; an
// ipunknown address is all zero. Every constructor and setter keeps that shape, so equality
// and hashing may look at all sixteen bytes.
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>

#include <iosfwd>

namespace Orvan {

class IpGenAddr : public OrderFromLess<IpGenAddr> {
 public:
  // The longer of the two texts and room for a terminating zero.
  static constexpr U32 textBytesMax = Ip6Addr::textBytesMax;

  constexpr IpGenAddr() noexcept = default;
  // That family, all bytes zero.
  constexpr explicit IpGenAddr(AddressFamily af) noexcept : af_(af) {}
  constexpr IpGenAddr(IpAddr const& a) noexcept { handleV4Addr(a); }   // NOLINT: widening
  constexpr IpGenAddr(Ip6Addr const& a) noexcept { handleV6Addr(a); }  // NOLINT: widening
  // Runs handleInitialized(text).
  explicit IpGenAddr(Kel::String8 const& text);

  constexpr AddressFamily af() const noexcept { return af_; }
  // 0.0.0.0 unless the family is ipv4.
  constexpr IpAddr v4Addr() const noexcept {
    return af_ == AddressFamily::ipv4 ? IpAddr::fromNbo(addr_.word0Nbo()) : IpAddr();
  }
  // :: unless the family is ipv6.
  constexpr Ip6Addr v6Addr() const noexcept { return af_ == AddressFamily::ipv6 ? addr_ : Ip6Addr(); }
  constexpr void v4AddrIs(IpAddr a) noexcept { handleV4Addr(a); }
  constexpr void v6AddrIs(Ip6Addr const& a) noexcept { handleV6Addr(a); }

  // What writing the v4Addr and v6Addr attributes runs.
  constexpr void handleV4Addr(IpAddr a) noexcept {
    af_ = AddressFamily::ipv4;
    addr_ = Ip6Addr();
    addr_.word0NboIs(a.valueNbo());
  }
  constexpr void handleV6Addr(Ip6Addr const& a) noexcept {
    af_ = AddressFamily::ipv6;
    addr_ = a;
  }
  // The empty text is the ipunknown address; any other is parsed by sequenceToValue (which
  // need not use all of it) and replaces the value.
  void handleInitialized(Kel::String8 const& text);

  constexpr U32 size() const noexcept { return af_ == AddressFamily::ipv4 ? IpAddr::size : Ip6Addr::size; }
  // The family is not mixed in.
  constexpr U32 hash() const noexcept { return addr_.hash(); }
  // ipv4: all ones above the host-order address; ipv6: the first eight bytes; else 0.
  constexpr U64 sortKey() const noexcept {
    if (af_ == AddressFamily::ipv4) return U64(0xFFFFFFFFu) << 32 | v4Addr().value();
    if (af_ == AddressFamily::ipv6) return U64(addr_.word0()) << 32 | addr_.word1();
    return 0;
  }
  constexpr bool isAddrZero() const noexcept {
    if (af_ == AddressFamily::ipv4) return v4Addr() == IpAddr();
    if (af_ == AddressFamily::ipv6) return addr_.isZero();
    return true;
  }
  // Four bytes for ipv4, else the sixteen of v6Addr().
  void copyToBuffer(U8* buffer) const noexcept {
    if (af_ == AddressFamily::ipv4)
      v4Addr().copyToBuffer(buffer);
    else
      v6Addr().copyToBuffer(buffer);
  }
  // Counted in this address's family; the other's family is not consulted.
  U32 longestCommonPrefix(IpGenAddr const& other) const noexcept {
    if (af_ == AddressFamily::ipv4) return v4Addr().longestCommonPrefix(other.v4Addr());
    return v6Addr().longestCommonPrefix(other.v6Addr());
  }

  // The IPv4 predicate for ipv4, else the IPv6 one (an ipunknown address answers as ::).
  constexpr bool isUnicast() const noexcept { return isV4() ? v4Addr().isUnicast() : v6Addr().isUnicast(); }
  constexpr bool isMulticast() const noexcept { return isV4() ? v4Addr().isMulticast() : v6Addr().isMulticast(); }
  constexpr bool isLoopback() const noexcept { return isV4() ? v4Addr().isLoopback() : v6Addr().isLoopback(); }
  constexpr bool isLoopbackBase() const noexcept {
    return isV4() ? v4Addr().isLoopbackBase() : v6Addr().isLoopbackBase();
  }
  constexpr bool isLinkLocal() const noexcept { return isV4() ? v4Addr().isLinkLocal() : v6Addr().isLinkLocal(); }
  constexpr bool isLinkLocalUnicast() const noexcept {
    return isV4() ? v4Addr().isLinkLocalUnicast() : v6Addr().isLinkLocalUnicast();
  }
  constexpr bool isUnspecified() const noexcept {
    return isV4() ? v4Addr().isThisNetwork() : v6Addr().isUnspecified();
  }
  constexpr bool isReserved() const noexcept { return isV4() && v4Addr().isReserved(); }

  // The dotted text for ipv4, else the IPv6 text of v6Addr() ("::" for ipunknown).
  Kel::String8 stringValue() const;
  // The whole text through sequenceToValue; characters left over are "Invalid IpGenAddr".
  // Keeps the value when the text is refused.
  void stringValueIs(Kel::String8 const& text);
  // The text (no terminating zero) into `out`, which holds textBytesMax bytes; returns its end.
  char* textIs(char* out) const noexcept;

  constexpr bool operator==(IpGenAddr const& o) const noexcept { return af_ == o.af_ && addr_ == o.addr_; }
  constexpr bool operator!=(IpGenAddr const& o) const noexcept { return !(*this == o); }
  // By family number, then the sixteen bytes in Ip6Addr order (for ipv4, the address order).
  constexpr bool operator<(IpGenAddr const& o) const noexcept {
    return af_ != o.af_ ? U32(af_) < U32(o.af_) : addr_ < o.addr_;
  }

 private:
  constexpr bool isV4() const noexcept { return af_ == AddressFamily::ipv4; }
  AddressFamily af_ = AddressFamily::ipunknown;
  Ip6Addr addr_;
};
static_assert(sizeof(IpGenAddr) == 20);

// The family a text starts with: the first ':' says ipv6, the first '.' ipv4, and a '/'
// before either (or neither) ipunknown. Reads a copy of the position.
AddressFamily sequenceToAfHint(Kel::String8::IteratorConst position, Kel::String8::IteratorConst const& end);
// Reads an address of the guessed family and leaves `position` behind it; the address
// parsers' own texts pass through, and a text guessed ipunknown is "Invalid IpGenAddr".
// Stores it in *out when out is not null.
IpGenAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                          IpGenAddr* out);

std::ostream& operator<<(std::ostream& os, IpGenAddr const& a);
// The text, unquoted, inside record texts.
Kel::String8 valueToStrep(IpGenAddr const& a);

}  // namespace Orvan

template <>
struct std::hash<Orvan::IpGenAddr> {
  size_t operator()(Orvan::IpGenAddr const& a) const noexcept { return a.hash(); }
};
