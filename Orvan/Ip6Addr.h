#pragma once
// The IPv6 address value of the library.
//
// Four 32-bit words in network order: the 16 bytes lie in memory as on the wire, so header
// overlays and socket addresses copy them without conversion. Packed to alignment 1 like
// the other address types. Every indexed view checks its index, and every operation that
// takes a length in bits reads no byte beyond the sixteen.
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Orvan/EthAddr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/U8Key.h>

#include <cstring>
#include <iosfwd>

namespace Orvan {

// The index of one of the 16 bytes.
struct Ip6AddrU8KeyTraits {
  static constexpr U8 max = 15;
  static constexpr char const* rangeText = "Ip6AddrU8Key::value < 0 or > 15 not allowed";
};
using Ip6AddrU8Key = U8Key<Ip6AddrU8KeyTraits>;

class __attribute__((packed)) Ip6Addr : public OrderFromLess<Ip6Addr> {
 public:
  static constexpr U32 size = 16;
  // "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" and room for a terminating zero.
  static constexpr U32 textBytesMax = 40;

  constexpr Ip6Addr() noexcept = default;
  // From the four host-order words: 2001:db8::1 is {0x20010db8, 0, 0, 1}.
  constexpr Ip6Addr(U32 word0, U32 word1, U32 word2, U32 word3) noexcept
      : w_{toNbo(word0), toNbo(word1), toNbo(word2), toNbo(word3)} {}
  // From the whole text (see stringValueIs).
  explicit Ip6Addr(Kel::String8 const& text);

  constexpr U32 word0() const noexcept { return toNbo(w_[0]); }
  constexpr U32 word1() const noexcept { return toNbo(w_[1]); }
  constexpr U32 word2() const noexcept { return toNbo(w_[2]); }
  constexpr U32 word3() const noexcept { return toNbo(w_[3]); }
  constexpr void word0Is(U32 v) noexcept { w_[0] = toNbo(v); }
  constexpr void word1Is(U32 v) noexcept { w_[1] = toNbo(v); }
  constexpr void word2Is(U32 v) noexcept { w_[2] = toNbo(v); }
  constexpr void word3Is(U32 v) noexcept { w_[3] = toNbo(v); }
  constexpr U32 word0Nbo() const noexcept { return w_[0]; }
  constexpr U32 word1Nbo() const noexcept { return w_[1]; }
  constexpr U32 word2Nbo() const noexcept { return w_[2]; }
  constexpr U32 word3Nbo() const noexcept { return w_[3]; }
  constexpr void word0NboIs(U32 v) noexcept { w_[0] = v; }
  constexpr void word1NboIs(U32 v) noexcept { w_[1] = v; }
  constexpr void word2NboIs(U32 v) noexcept { w_[2] = v; }
  constexpr void word3NboIs(U32 v) noexcept { w_[3] = v; }

  // Checked views; a bad index throws RangeException "Ip6Addr::<view>: index out of range"
  // (the setters' own texts end in "Is") and changes nothing. u32 and u64 are host order.
  U8 u8(U32 i) const;
  void u8Is(U32 i, U8 v);
  U16 u16(U32 i) const;
  void u16Is(U32 i, U16 v);
  U32 u32(U32 i) const;
  void u32Is(U32 i, U32 v);
  U64 u64(U32 i) const;
  void u64Is(U32 i, U64 const& v);
  // NondeletableAttrException "Ip6Addr::u64".
  [[noreturn]] void u64Del(U32 i);

  void copyToBuffer(U8* buffer) const noexcept { std::memcpy(buffer, w_, size); }
  void copyFromBuffer(U8 const* buffer) noexcept { std::memcpy(w_, buffer, size); }

  constexpr bool isZero() const noexcept { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  constexpr bool isUnspecified() const noexcept { return isZero(); }
  constexpr bool isLoopback() const noexcept { return (w_[0] | w_[1] | w_[2]) == 0 && word3() == 1; }
  constexpr bool isLoopbackBase() const noexcept { return false; }
  constexpr bool isMulticast() const noexcept { return (word0() >> 24) == 0xFF; }
  constexpr bool isUnicast() const noexcept { return !isMulticast(); }
  // fe80::/64.
  constexpr bool isLinkLocalUnicast() const noexcept { return word0() == 0xFE800000u && w_[1] == 0; }
  // fe80::/10.
  constexpr bool isLinkLocalUnicast2() const noexcept { return (word0() >> 22) == (0xFE80u >> 6); }
  // fe80::/64, or multicast of link scope.
  constexpr bool isLinkLocal() const noexcept {
    return isLinkLocalUnicast() || (isMulticast() && ((word0() >> 16) & 0xF) == 2);
  }
  constexpr bool isGlobalUnicast() const noexcept {
    return !isMulticast() && !isZero() && !isLoopback() && !isLinkLocalUnicast2();
  }
  constexpr bool isSiteLocal() const noexcept { return (word0() >> 22) == (0xFEC0u >> 6); }
  constexpr bool isUniqueLocal() const noexcept { return (word0() >> 25) == (0xFC00u >> 9); }

  // Equal leading bits, 0 to 128.
  U32 longestCommonPrefix(Ip6Addr const& other) const noexcept;
  // Every bit after the first `length` cleared. Precondition length <= 128 (the assertion
  // "len <= 128" of mask6FromLen).
  Ip6Addr ip6AddrMaskedByLength(U32 length) const noexcept;
  // ff02::1:ff00:0 with the low 24 bits of this address.
  constexpr Ip6Addr solicitedNodeMulticastAddr() const noexcept {
    return Ip6Addr(0xFF020000u, 0, 1, 0xFF000000u | (word3() & 0xFFFFFF));
  }
  // 33:33 followed by bytes 12 to 15.
  constexpr EthAddr mcastEtherAddress() const noexcept {
    return EthAddr(0x3333, U16(word3() >> 16), U16(word3()));
  }

  Kel::String8 stringValue() const;
  // "::" is the zero address; any other text is parsed whole, else RangeException (the
  // parser's texts, or "Ip6Addr: unexpected trailing characters"). Keeps the address when
  // the text is refused.
  void stringValueIs(Kel::String8 const& text);
  // The text form (no terminating zero) into `out`, which holds textBytesMax bytes;
  // returns its end.
  char* textIs(char* out) const noexcept;

  constexpr U32 hash() const noexcept {
    U32 h = 0;
    h = hash32shift(word0() ^ h);
    h = hash32shift(word1() ^ h);
    h = hash32shift(word2() ^ h);
    return hash32shift(word3() ^ h);
  }

  constexpr bool operator==(Ip6Addr const& o) const noexcept {
    return w_[0] == o.w_[0] && w_[1] == o.w_[1] && w_[2] == o.w_[2] && w_[3] == o.w_[3];
  }
  constexpr bool operator!=(Ip6Addr const& o) const noexcept { return !(*this == o); }
  // The numeric order of the 128-bit address (group by group from group 0).
  constexpr bool operator<(Ip6Addr const& o) const noexcept {
    U64 a = high(), b = o.high();
    return a != b ? a < b : low() < o.low();
  }

 private:
  static constexpr U32 toNbo(U32 v) noexcept {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap32(v);
    return v;
  }
  constexpr U64 high() const noexcept { return U64(word0()) << 32 | word1(); }
  constexpr U64 low() const noexcept { return U64(word2()) << 32 | word3(); }
  U32 w_[4] = {0, 0, 0, 0};
};
static_assert(sizeof(Ip6Addr) == 16 && alignof(Ip6Addr) == 1);

// Exported constants of the library. ip6AddrAllHosts is ff02::3 and ip6AddrLinkLocalBase
// ff02:: as they always were; callers rely on both.
extern Ip6Addr const ip6AddrZero;           // ::
extern Ip6Addr const ip6AddrAllNodes;       // ff02::1
extern Ip6Addr const ip6AddrAllRouters;     // ff02::2
extern Ip6Addr const ip6AddrAllHosts;       // ff02::3
extern Ip6Addr const ip6AddrVrrp;           // ff02::12
extern Ip6Addr const ip6AddrLoopback;       // ::1
extern Ip6Addr const ip6AddrLinkLocalBase;  // ff02::

// The mask of the first `len` bits. Precondition (assertion "len <= 128"): len <= 128.
Ip6Addr mask6FromLen(U32 len) noexcept;

// Reads an address at `position` (at most 45 characters of hexadecimal digits, ':' and
// '.'), starting from ::, and leaves `position` behind it; RangeException with the
// parser's texts ("Ip6Addr: ..."). Stores it in *out when out is not null.
Ip6Addr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                        Ip6Addr* out);

std::ostream& operator<<(std::ostream& os, Ip6Addr const& a);
// The text form, unquoted, inside the framework's record texts.
Kel::String8 valueToStrep(Ip6Addr const& a);

}  // namespace Orvan

template <>
struct std::hash<Orvan::Ip6Addr> {
  size_t operator()(Orvan::Ip6Addr const& a) const noexcept { return a.hash(); }
};
