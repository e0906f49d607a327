#pragma once
// The IPv4 address value of the whole library.
//
// The stored word is the address exactly as it lies on the wire (first octet first in
// memory), so header overlays, socket addresses and kernel structures copy it as it is.
// The type is packed to alignment 1: an overlay may hold it at any offset of a packet.
#include <Kel/String8.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>
#include <Kel/Types.h>

#include <cstring>
#include <iosfwd>

namespace Orvan {

// The host-order mask of the top n bits. Every length of 32 or more is the full mask, so
// no caller ever shifts by the width of the word.
constexpr U32 ipMaskOfLen(U32 n) noexcept { return n == 0 ? 0u : n >= 32 ? ~0u : ~0u << (32 - n); }

class __attribute__((packed)) IpAddr : public OrderFromLess<IpAddr> {
 public:
  static constexpr U32 size = 4;
  // The longest dotted text, "255.255.255.255", and room for a terminating zero.
  static constexpr U32 textBytesMax = 16;

  static IpAddr const ipAddrZero;
  static IpAddr const ipAddrBroadcast;
  static IpAddr const ipAddrMulticastBase;
  static IpAddr const ipAddrAllHosts;
  static IpAddr const ipAddrAllRouters;
  static IpAddr const ipAddrPimRouters;
  static IpAddr const ipAddrVrrp;
  static IpAddr const ipAddrIgmpRouters;
  static IpAddr const ipAddrLoopback;
  static IpAddr const ipAddrLoopbackBase;
  static IpAddr const ipAddrReservedBase;
  static IpAddr const ipAddrPrivate10Base;
  static IpAddr const ipAddrPrivate172Base;
  static IpAddr const ipAddrPrivate192Base;
  static IpAddr const ipAddrLinkLocalBase;
  static IpAddr const ipAddrThisNetworkBase;

  constexpr IpAddr() noexcept = default;
  // From the host-order value: 1.2.3.4 is 0x01020304.
  explicit constexpr IpAddr(U32 value) noexcept : nbo_(toNbo(value)) {}
  // From the whole text; RangeException "Invalid IpAddr".
  explicit IpAddr(Kel::String8 const& text);
  static constexpr IpAddr fromNbo(U32 valueNbo) noexcept {
    IpAddr a;
    a.nbo_ = valueNbo;
    return a;
  }

  constexpr U32 value() const noexcept { return toNbo(nbo_); }
  constexpr void valueIs(U32 v) noexcept { nbo_ = toNbo(v); }
  constexpr U32 valueNbo() const noexcept { return nbo_; }
  constexpr void valueNboIs(U32 v) noexcept { nbo_ = v; }

  Kel::String8 stringValue() const;
  // Keeps the address when the text is refused.
  void stringValueIs(Kel::String8 const& text);
  // Writes the dotted text (no terminating zero) and returns the end of what it wrote;
  // `out` must hold textBytesMax bytes.
  char* textIs(char* out) const noexcept;

  // The key has the first octet as its least significant byte.
  constexpr U32 hash() const noexcept { return hash32shift(__builtin_bswap32(value())); }

  constexpr bool isMulticast() const noexcept { return (value() >> 28) == 0xE; }
  constexpr bool isUnicast() const noexcept { return !isMulticast() && value() != 0xFFFFFFFFu; }
  constexpr bool isReservedMulticast() const noexcept { return (value() >> 8) == 0xE00000u; }
  constexpr bool isLoopback() const noexcept { return (value() >> 24) == 127; }
  constexpr bool isLoopbackBase() const noexcept { return value() == 0x7F000000u; }
  constexpr bool isReserved() const noexcept { return (value() >> 28) == 0xF && value() != 0xFFFFFFFFu; }
  constexpr bool isPrivate() const noexcept {
    U32 v = value();
    return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
  }
  constexpr bool isLinkLocal() const noexcept { return (value() >> 16) == 0xA9FE; }
  constexpr bool isLinkLocalUnicast() const noexcept { return isLinkLocal(); }
  constexpr bool isThisNetwork() const noexcept { return (value() >> 24) == 0; }

  // Leading bits, 0 to 32, in which the two addresses agree.
  constexpr U32 longestCommonPrefix(IpAddr other) const noexcept {
    U32 x = value() ^ other.value();
    return x == 0 ? 32u : U32(__builtin_clz(x));
  }
  void copyToBuffer(U8* buffer) const noexcept { std::memcpy(buffer, &nbo_, size); }

  constexpr bool operator==(IpAddr other) const noexcept { return nbo_ == other.nbo_; }
  constexpr bool operator!=(IpAddr other) const noexcept { return nbo_ != other.nbo_; }
  constexpr bool operator<(IpAddr other) const noexcept { return value() < other.value(); }

 private:
  static constexpr U32 toNbo(U32 v) noexcept {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap32(v);
    return v;
  }
  U32 nbo_ = 0;
};
static_assert(sizeof(IpAddr) == 4 && alignof(IpAddr) == 1);

inline constexpr IpAddr IpAddr::ipAddrZero{0x00000000u};
inline constexpr IpAddr IpAddr::ipAddrBroadcast{0xFFFFFFFFu};
inline constexpr IpAddr IpAddr::ipAddrMulticastBase{0xE0000000u};
inline constexpr IpAddr IpAddr::ipAddrAllHosts{0xE0000001u};
inline constexpr IpAddr IpAddr::ipAddrAllRouters{0xE0000002u};
inline constexpr IpAddr IpAddr::ipAddrPimRouters{0xE000000Du};
inline constexpr IpAddr IpAddr::ipAddrVrrp{0xE0000012u};
inline constexpr IpAddr IpAddr::ipAddrIgmpRouters{0xE0000016u};
inline constexpr IpAddr IpAddr::ipAddrLoopback{0x7F000001u};
inline constexpr IpAddr IpAddr::ipAddrLoopbackBase{0x7F000000u};
inline constexpr IpAddr IpAddr::ipAddrReservedBase{0xF0000000u};
inline constexpr IpAddr IpAddr::ipAddrPrivate10Base{0x0A000000u};
inline constexpr IpAddr IpAddr::ipAddrPrivate172Base{0xAC100000u};
inline constexpr IpAddr IpAddr::ipAddrPrivate192Base{0xC0A80000u};
inline constexpr IpAddr IpAddr::ipAddrLinkLocalBase{0xA9FE0000u};
inline constexpr IpAddr IpAddr::ipAddrThisNetworkBase{0x00000000u};

// The parser proper: reads a dotted quad at `position` and leaves it behind the fourth
// octet, without looking at what follows. Returns the stored (network-order) word.
U32 sequenceToValueNbo(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end);
// The same parser; stores the address in *out when out is not null.
IpAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                       IpAddr* out);

std::ostream& operator<<(std::ostream& os, IpAddr const& a);
// The dotted quad, unquoted: the text of the address inside the framework's record texts.
Kel::String8 valueToStrep(IpAddr const& a);

}  // namespace Orvan

template <>
struct std::hash<Orvan::IpAddr> {
  size_t operator()(Orvan::IpAddr const& a) const noexcept { return a.hash(); }
};
