#pragma once
// Prefixes and masked addresses of either family, as IpGenAddr carries an address:
// IpGenPrefix is a route-style prefix, IpGenAddrWithMask an interface address with its mask
// length, IpGenPrefixSet a shared set of prefixes. Every operation dispatches on the family
// to the IPv4 types (Prefix, IpAddrWithMask) or the IPv6 ones (Ip6Prefix, Ip6AddrWithMask).
//
// Every constructor of an IpGenPrefix that takes a length refuses host bits, and so does
// the IPv4 text reader; a value read from IPv6 text keeps its host bits as written, which
// callers rely on. IPv6 lengths above 128 are never used to index the address: the
// operations that need the bits go to the IPv6 types, whose checked views throw their text.
#include <Kel/HashMap.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/Ip6Prefix.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/Prefix.h>

#include <iosfwd>

namespace Orvan {

// The common layout: family, sixteen address bytes (IPv4 in the first four, the rest zero),
// and the length.
class IpGenPrefixBase : public OrderFromLess<IpGenPrefixBase> {
 public:
  constexpr AddressFamily af() const noexcept { return af_; }
  constexpr Ip6Addr const& address() const noexcept { return address_; }
  constexpr U32 len() const noexcept { return len_; }

  constexpr IpGenAddr ipGenAddr() const noexcept {
    if (af_ == AddressFamily::ipv4) return IpGenAddr(v4Addr());
    if (af_ == AddressFamily::ipv6) return IpGenAddr(address_);
    return IpGenAddr();
  }
  constexpr IpAddr v4Addr() const noexcept { return isV4() ? IpAddr::fromNbo(address_.word0Nbo()) : IpAddr(); }
  constexpr Ip6Addr v6Addr() const noexcept { return isV6() ? address_ : Ip6Addr(); }

  // ipv4: the integer hash of (address XOR len); ipv6: of (the address's hash XOR len); else 0.
  constexpr U32 hash() const noexcept {
    if (isV4()) return hash32shift(v4Addr().value() ^ len_);
    if (isV6()) return hash32shift(address_.hash() ^ len_);
    return 0;
  }
  constexpr U64 sortKey() const noexcept { return ipGenAddr().sortKey(); }
  constexpr bool isHost() const noexcept { return len_ == (isV4() ? 32u : 128u); }

  // Each needs a minimum length, so that a short prefix is not classified by its first bits.
  constexpr bool isMulticast() const noexcept {
    return isV4() ? len_ >= 4 && v4Addr().isMulticast() : len_ >= 8 && v6Addr().isMulticast();
  }
  constexpr bool isReserved() const noexcept { return isV4() && len_ >= 4 && v4Addr().isReserved(); }
  constexpr bool isLoopback() const noexcept {
    return isV4() ? len_ >= 8 && v4Addr().isLoopback() : len_ == 128 && v6Addr().isLoopback();
  }
  constexpr bool isUnspecified() const noexcept {
    return isV4() ? len_ >= 8 && v4Addr().isThisNetwork() : len_ == 128 && v6Addr().isUnspecified();
  }
  constexpr bool isLinkLocal() const noexcept {
    return len_ >= 16 && (isV4() ? v4Addr().isLinkLocal() : v6Addr().isLinkLocal());
  }

  constexpr bool operator==(IpGenPrefixBase const& o) const noexcept {
    return af_ == o.af_ && address_ == o.address_ && len_ == o.len_;
  }
  constexpr bool operator!=(IpGenPrefixBase const& o) const noexcept { return !(*this == o); }
  // By family as a signed number, then the sixteen bytes in Ip6Addr order, then length.
  constexpr bool operator<(IpGenPrefixBase const& o) const noexcept {
    if (af_ != o.af_) return S32(af_) < S32(o.af_);
    if (address_ != o.address_) return address_ < o.address_;
    return len_ < o.len_;
  }

 protected:
  constexpr IpGenPrefixBase() noexcept = default;
  constexpr IpGenPrefixBase(AddressFamily af, Ip6Addr const& address, U32 len) noexcept
      : af_(af), address_(address), len_(len) {}
  static constexpr Ip6Addr v4Bytes(IpAddr a) noexcept {
    Ip6Addr bytes;
    bytes.word0NboIs(a.valueNbo());
    return bytes;
  }
  constexpr bool isV4() const noexcept { return af_ == AddressFamily::ipv4; }
  constexpr bool isV6() const noexcept { return af_ == AddressFamily::ipv6; }

  AddressFamily af_ = AddressFamily::ipunknown;
  Ip6Addr address_;
  U32 len_ = 0;
};
static_assert(sizeof(IpGenPrefixBase) == 24);

class IpGenPrefix : public IpGenPrefixBase, public OrderFromLess<IpGenPrefix> {
 public:
  constexpr IpGenPrefix() noexcept = default;
  constexpr IpGenPrefix(Prefix const& p) noexcept { handleV4Prefix(p); }      // NOLINT: widening
  constexpr IpGenPrefix(Ip6Prefix const& p) noexcept { handleV6Prefix(p); }   // NOLINT: widening
  // The host prefix of the address: length 32 for ipv4, 128 otherwise.
  constexpr IpGenPrefix(IpGenAddr const& a) noexcept                          // NOLINT: widening
      : IpGenPrefixBase(a.af(), a.af() == AddressFamily::ipv4 ? v4Bytes(a.v4Addr()) : a.v6Addr(),
                        a.af() == AddressFamily::ipv4 ? 32 : 128) {}
  // RangeException "Invalid IPv4 Prefix Length" above 32, "Invalid prefix - Non-zero after
  // prefix length" for a host bit.
  IpGenPrefix(IpAddr const& a, U32 len);
  // "Invalid IPv6 Prefix Length" above 128, then the host-bit text.
  IpGenPrefix(Ip6Addr const& a, U32 len);
  // ipv4 as above; any other family as IPv6, and an ipunknown address always fails with the
  // host-bit text.
  IpGenPrefix(IpGenAddr const& a, U32 len);
  // All zero, then handleInitialized(text).
  explicit IpGenPrefix(Kel::String8 const& text);

  // ipv4: the prefix, RangeException "Prefix::validAsPrefix != true not allowed" unless it
  // is one; otherwise 0.0.0.0/0.
  Prefix v4Prefix() const;
  // ipv6: the prefix (host bits as held); otherwise ::/0.
  constexpr Ip6Prefix v6Prefix() const noexcept { return isV6() ? Ip6Prefix(address_, len_) : Ip6Prefix(); }
  explicit operator Prefix() const { return v4Prefix(); }
  explicit constexpr operator Ip6Prefix() const noexcept { return v6Prefix(); }
  void v4PrefixIs(Prefix const& p) noexcept { handleV4Prefix(p); }
  void v6PrefixIs(Ip6Prefix const& p) noexcept { handleV6Prefix(p); }

  // What writing the v4Prefix and v6Prefix attributes runs.
  constexpr void handleV4Prefix(Prefix const& p) noexcept {
    af_ = AddressFamily::ipv4;
    address_ = v4Bytes(p.address());
    len_ = p.len();
  }
  constexpr void handleV6Prefix(Ip6Prefix const& p) noexcept {
    af_ = AddressFamily::ipv6;
    address_ = p.address();
    len_ = p.len();
  }
  // The empty text is the all-zero ipunknown prefix; any other is read by sequenceToValue
  // and replaces the value.
  void handleInitialized(Kel::String8 const& text);

  bool validAsPrefix() const noexcept;
  constexpr bool isDefaultRoutePrefix() const noexcept { return (isV4() || isV6()) && len_ == 0 && address_.isZero(); }
  // False across families and for ipunknown. The IPv4 null prefix contains nothing.
  bool contains(IpGenAddr const& addr) const noexcept;
  bool overlaps(IpGenPrefix const& other) const noexcept;

  // The Prefix text for ipv4, otherwise the Ip6Prefix text of v6Prefix() (::/0 for ipunknown).
  Kel::String8 stringValue() const;
  // The whole text; characters left over are "Invalid prefix". Keeps the value when refused.
  void stringValueIs(Kel::String8 const& text);

  // Different families by family; ipv4 in Prefix order, ipv6 in Ip6Prefix order (the more
  // specific of two nested prefixes first). Two ipunknown values in the base order.
  bool operator<(IpGenPrefix const& o) const noexcept;
};

class IpGenAddrWithMask : public IpGenPrefixBase, public OrderFromLess<IpGenAddrWithMask> {
 public:
  constexpr IpGenAddrWithMask() noexcept = default;
  constexpr IpGenAddrWithMask(IpAddrWithMask const& a) noexcept { handleV4AddrWithMask(a); }    // NOLINT
  constexpr IpGenAddrWithMask(Ip6AddrWithMask const& a) noexcept { handleV6AddrWithMask(a); }   // NOLINT
  // The host length: 32 for ipv4, 128 otherwise.
  constexpr IpGenAddrWithMask(IpGenAddr const& a) noexcept  // NOLINT: widening
      : IpGenPrefixBase(a.af(), a.af() == AddressFamily::ipv4 ? v4Bytes(a.v4Addr()) : a.v6Addr(),
                        a.af() == AddressFamily::ipv4 ? 32 : 128) {}
  // Lengths only are checked, never host bits: "Invalid IPv4 Prefix Length" above 32,
  // "Invalid IPv6 Prefix Length" above 128 (for an IpGenAddr, the second for every family
  // but ipv4).
  IpGenAddrWithMask(IpAddr const& a, U32 len);
  IpGenAddrWithMask(Ip6Addr const& a, U32 len);
  IpGenAddrWithMask(IpGenAddr const& a, U32 len);
  explicit IpGenAddrWithMask(Kel::String8 const& text);

  constexpr IpAddrWithMask v4AddrWithMask() const noexcept {
    return isV4() ? IpAddrWithMask(v4Addr(), len_) : IpAddrWithMask();
  }
  constexpr Ip6AddrWithMask v6AddrWithMask() const noexcept {
    return isV6() ? Ip6AddrWithMask(address_, len_) : Ip6AddrWithMask();
  }
  void v4AddrWithMaskIs(IpAddrWithMask const& a) noexcept { handleV4AddrWithMask(a); }
  void v6AddrWithMaskIs(Ip6AddrWithMask const& a) noexcept { handleV6AddrWithMask(a); }
  constexpr void handleV4AddrWithMask(IpAddrWithMask const& a) noexcept {
    af_ = AddressFamily::ipv4;
    address_ = v4Bytes(a.address());
    len_ = a.len();
  }
  constexpr void handleV6AddrWithMask(Ip6AddrWithMask const& a) noexcept {
    af_ = AddressFamily::ipv6;
    address_ = a.address();
    len_ = a.len();
  }
  void handleInitialized(Kel::String8 const& text);

  // ipv4: the network of the address; a length above 32 throws "Prefix::validAsPrefix !=
  // true not allowed". Other families: 0.0.0.0/0.
  Prefix v4Subnet() const;
  // ipv6: Ip6AddrWithMask::subnet() (which throws its index text above 128); else ::/0.
  Ip6Prefix v6Subnet() const;
  // The subnet in this value's family; the all-zero ipunknown prefix for ipunknown.
  IpGenPrefix subnet() const;
  constexpr bool isAddrZero() const noexcept { return ipGenAddr().isAddrZero(); }
  // False across families and for ipunknown.
  bool contains(IpGenAddr const& addr) const noexcept;

  // The IpAddrWithMask text for ipv4, otherwise the Ip6AddrWithMask text of v6AddrWithMask().
  Kel::String8 stringValue() const;
  // The whole text; characters left over are "Invalid prefix". Keeps the value when refused.
  void stringValueIs(Kel::String8 const& text);

  // Different families by family; ipv4 by address then length, ipv6 in Ip6AddrWithMask
  // order. Two ipunknown values in the base order.
  bool operator<(IpGenAddrWithMask const& o) const noexcept;
};

// A shared set of prefixes, each with a value; no notifications.
class IpGenPrefixSet : public Kel::PtrInterface {
 public:
  using PrefixMap = Kel::HashMap<IpGenPrefix, bool>;

  IpGenPrefixSet() = default;
  // The member's value, false when absent.
  bool prefix(IpGenPrefix const& p) const {
    bool const* v = prefix_.find(p);
    return v && *v;
  }
  bool hasPrefix(IpGenPrefix const& p) const { return prefix_.find(p) != nullptr; }
  // Inserts, or sets the value of the member already there.
  void prefixIs(IpGenPrefix const& p, bool v);
  // The removed member's value; false when absent.
  bool prefixDel(IpGenPrefix const& p);
  bool prefixDel(PrefixMap::Iterator const& it);
  void prefixDelAll() { prefix_.clear(); }
  U32 prefixes() const noexcept { return prefix_.size(); }
  PrefixMap::Iterator prefixIter() const { return prefix_.begin(); }

 private:
  PrefixMap prefix_;
};

// The readers. The family comes from sequenceToAfHint. ipv4: with a "/" anywhere ahead, an
// address and the mandatory length (prefixLen's texts); an IpGenPrefix must pass
// Prefix::validAsPrefix ("Prefix::validAsPrefix != true not allowed"), an IpGenAddrWithMask
// must not exceed 32 ("Invalid IPv4 Prefix Length"), and a length whose digits overflow 32
// bits is refused by both; without a "/", the host value of the address. ipv6: the IPv6
// reader, host bits kept. Otherwise "Invalid prefix". The address readers' texts pass through.
IpGenPrefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                            IpGenPrefix* out);
IpGenAddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                  IpGenAddrWithMask* out);

// The framework's record text of the common layout (attributes af, address, len).
std::ostream& operator<<(std::ostream& os, IpGenPrefixBase const& p);
// Trace "af=<family>" (level 1), then the text form.
std::ostream& operator<<(std::ostream& os, IpGenPrefix const& p);
std::ostream& operator<<(std::ostream& os, IpGenAddrWithMask const& p);
Kel::String8 valueToStrep(IpGenPrefixBase const& p);
Kel::String8 valueToStrep(IpGenPrefix const& p);
Kel::String8 valueToStrep(IpGenAddrWithMask const& p);

}  // namespace Orvan

template <>
struct std::hash<Orvan::IpGenPrefix> {
  size_t operator()(Orvan::IpGenPrefix const& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<Orvan::IpGenAddrWithMask> {
  size_t operator()(Orvan::IpGenAddrWithMask const& p) const noexcept { return p.hash(); }
};
