#pragma once
// IPv4 networks and masked addresses: an address paired with a prefix length or a mask.
//
// Prefix insists on zero host bits; IpAddrWithMask carries an interface address with its
// subnet length (host bits allowed, and a parsed length may exceed 32); IpAddrWithFullMask
// carries an arbitrary 32-bit mask. Every mask computation goes through ipMaskOfLen, where
// a length of 32 or more is the full mask.
#include <Orvan/IpAddr.h>

#include <iosfwd>

namespace Orvan {

class Prefix : public OrderFromLess<Prefix> {
 public:
  static constexpr U32 nullLen = 0xFFFFFFFFu;
  static Prefix const nullPrefix;

  constexpr Prefix() noexcept = default;
  // RangeException "Prefix::validAsPrefix != true not allowed" unless validAsPrefix().
  Prefix(IpAddr address, U32 len);
  // The whole text (see stringValueIs).
  explicit Prefix(Kel::String8 const& text);

  constexpr IpAddr address() const noexcept { return address_; }
  constexpr U32 len() const noexcept { return len_; }

  constexpr bool validAsPrefix() const noexcept { return validAsPrefix(address_, len_); }
  static constexpr bool validAsPrefix(IpAddr a, U32 len) noexcept {
    return len == 32 || (len < 32 && (a.value() & ~ipMaskOfLen(len)) == 0) || len == nullLen;
  }
  constexpr bool isNullPrefix() const noexcept { return len_ == nullLen; }
  constexpr bool isDefaultRoutePrefix() const noexcept { return address_ == IpAddr() && len_ == 0; }
  constexpr bool isUnicast() const noexcept { return address_.isUnicast(); }

  // The null prefix contains nothing.
  constexpr bool contains(IpAddr addr) const noexcept {
    if (isNullPrefix()) return false;
    return ((address_.value() ^ addr.value()) & ipMaskOfLen(len_)) == 0;
  }
  constexpr bool overlaps(Prefix const& other) const noexcept {
    U32 diff = address_.value() ^ other.address_.value();
    return len_ == 0 || other.len_ == 0 || (diff & ipMaskOfLen(len_)) == 0 ||
           (diff & ipMaskOfLen(other.len_)) == 0;
  }
  // RangeException "Host address too long" when host has a bit inside the prefix.
  IpAddr subnetHost(IpAddr host) const;

  constexpr U32 hash() const noexcept { return hash32shift(address_.value() ^ len_); }

  Kel::String8 stringValue() const;
  // Keeps the prefix when the text is refused.
  void stringValueIs(Kel::String8 const& text);

  constexpr bool operator==(Prefix const& o) const noexcept { return address_ == o.address_ && len_ == o.len_; }
  constexpr bool operator!=(Prefix const& o) const noexcept { return !(*this == o); }
  // The more specific of two nested prefixes first, otherwise by address. Lengths compare
  // as signed numbers, so the null prefix is the least specific.
  constexpr bool operator<(Prefix const& o) const noexcept {
    S32 a = S32(len_), b = S32(o.len_);
    U32 shorter = U32(a < b ? a : b);
    bool covers = shorter == 0 || ((address_.value() ^ o.address_.value()) & ipMaskOfLen(shorter)) == 0;
    if (covers) return a > b;
    return address_ < o.address_;
  }

 private:
  friend Prefix sequenceToValue(Kel::String8::IteratorConst&, Kel::String8::IteratorConst const&, Prefix*);
  struct Unchecked {};
  constexpr Prefix(IpAddr a, U32 len, Unchecked) noexcept : address_(a), len_(len) {}

  IpAddr address_;
  U32 len_ = 0;
};
inline constexpr Prefix Prefix::nullPrefix{IpAddr(), Prefix::nullLen, Prefix::Unchecked{}};

class IpAddrWithMask : public OrderFromLess<IpAddrWithMask> {
 public:
  constexpr IpAddrWithMask() noexcept = default;
  constexpr IpAddrWithMask(IpAddr address, U32 len) noexcept : address_(address), len_(len) {}
  explicit IpAddrWithMask(Kel::String8 const& text);

  constexpr IpAddr address() const noexcept { return address_; }
  constexpr void addressIs(IpAddr a) noexcept { address_ = a; }
  constexpr U32 len() const noexcept { return len_; }
  constexpr void lenIs(U32 len) noexcept { len_ = len; }

  // A length above 32 masks with all ones: such a value contains only its own address.
  constexpr bool contains(IpAddr addr) const noexcept {
    return ((address_.value() ^ addr.value()) & ipMaskOfLen(len_)) == 0;
  }
  constexpr bool validAsPrefix() const noexcept {
    return len_ == 32 || (len_ < 32 && (address_.value() & ~ipMaskOfLen(len_)) == 0);
  }
  constexpr IpAddrWithMask subnet() const noexcept {
    return IpAddrWithMask(IpAddr(address_.value() & ipMaskOfLen(len_)), len_);
  }
  constexpr IpAddr allZerosAddr() const noexcept { return IpAddr(address_.value() & ipMaskOfLen(len_)); }
  constexpr IpAddr allOnesAddr() const noexcept { return IpAddr(address_.value() | ~ipMaskOfLen(len_)); }

  constexpr U32 hash() const noexcept { return hash32shift(address_.value() ^ len_); }

  Kel::String8 stringValue() const;
  // Keeps the value when the text is refused.
  void stringValueIs(Kel::String8 const& text);

  constexpr bool operator==(IpAddrWithMask const& o) const noexcept {
    return address_ == o.address_ && len_ == o.len_;
  }
  constexpr bool operator!=(IpAddrWithMask const& o) const noexcept { return !(*this == o); }
  constexpr bool operator<(IpAddrWithMask const& o) const noexcept {
    return address_ != o.address_ ? address_ < o.address_ : len_ < o.len_;
  }

 private:
  IpAddr address_;
  U32 len_ = 0;
};

class IpAddrWithFullMask : public OrderFromLess<IpAddrWithFullMask> {
 public:
  constexpr IpAddrWithFullMask() noexcept = default;
  // `mask` is host order: bit 31 covers the top bit of the first octet.
  constexpr IpAddrWithFullMask(IpAddr address, U32 mask) noexcept : address_(address), mask_(mask) {}

  constexpr IpAddr address() const noexcept { return address_; }
  constexpr void addressIs(IpAddr a) noexcept { address_ = a; }
  constexpr U32 mask() const noexcept { return mask_; }
  constexpr void maskIs(U32 m) noexcept { mask_ = m; }

  constexpr bool contains(IpAddr addr) const noexcept { return ((address_.value() ^ addr.value()) & mask_) == 0; }
  constexpr IpAddr allZerosAddr() const noexcept { return IpAddr(address_.value() & mask_); }
  constexpr IpAddr allOnesAddr() const noexcept { return IpAddr(address_.value() | ~mask_); }
  // A run of leading ones (1 to 32 of them) with no address bit outside it; a zero mask
  // only with 0.0.0.0.
  constexpr bool validAsPrefix() const noexcept {
    if (mask_ == 0) return address_ == IpAddr();
    return isLeadingOnes(mask_) && (address_.value() & ~mask_) == 0;
  }

  constexpr U32 hash() const noexcept { return hash32shift(address_.value() ^ mask_); }

  // A mask of leading ones (a zero mask included) prints as the network and its length,
  // 10.0.0.0/8; any other as the address and the dotted mask, 10.1.2.3/255.0.255.0.
  Kel::String8 stringValue() const;

  constexpr bool operator==(IpAddrWithFullMask const& o) const noexcept {
    return address_ == o.address_ && mask_ == o.mask_;
  }
  constexpr bool operator!=(IpAddrWithFullMask const& o) const noexcept { return !(*this == o); }
  constexpr bool operator<(IpAddrWithFullMask const& o) const noexcept {
    return address_ != o.address_ ? address_ < o.address_ : mask_ < o.mask_;
  }

 private:
  static constexpr bool isLeadingOnes(U32 m) noexcept { return (~m & (~m + 1)) == 0; }
  IpAddr address_;
  U32 mask_ = 0;
};

// The mandatory "/<decimal>" behind an address: RangeException "premature end of Prefix
// type" unless a "/" and a digit stand at `position`. The digit run is read saturating, so
// a run beyond 32 bits reads as 0xFFFFFFFF and sets *overflowed.
U32 prefixLen(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
              bool* overflowed = nullptr);

// "Invalid Prefix - non-zero after prefixlen" for host bits or a length above 32.
Prefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, Prefix* out);
// Host bits and any 32-bit length are taken; a length whose digits overflow 32 bits is
// refused with "Invalid IpAddrWithMask".
IpAddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                               IpAddrWithMask* out);

std::ostream& operator<<(std::ostream& os, Prefix const& p);
std::ostream& operator<<(std::ostream& os, IpAddrWithMask const& p);
// The framework's record text of the type (its attributes address and mask).
std::ostream& operator<<(std::ostream& os, IpAddrWithFullMask const& p);
Kel::String8 valueToStrep(Prefix const& p);
Kel::String8 valueToStrep(IpAddrWithMask const& p);

}  // namespace Orvan

template <>
struct std::hash<Orvan::Prefix> {
  size_t operator()(Orvan::Prefix const& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<Orvan::IpAddrWithMask> {
  size_t operator()(Orvan::IpAddrWithMask const& p) const noexcept { return p.hash(); }
};
