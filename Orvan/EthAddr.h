#pragma once
// MAC addresses and EUI-64 identifiers.
//
// EthAddr's memory is exactly the six address bytes as they stand in a frame (three 16-bit
// words in network order, packed to alignment 1), so header overlays hold it directly and
// kernel requests copy it as it is.
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/U8Key.h>

#include <cstring>
#include <iosfwd>

namespace Orvan {

class Eui64;

class __attribute__((packed)) EthAddr : public OrderFromLess<EthAddr> {
 public:
  static constexpr U32 size = 6;
  static constexpr char const* defaultAttribute = "stringValue";
  // "xx:xx:xx:xx:xx:xx" and room for a terminating zero.
  static constexpr U32 textBytesMax = 18;

  static EthAddr const ethAddrZero;
  static EthAddr const ethAddrBroadcast;
  static EthAddr const ethAddrStp;
  static EthAddr const ethAddrPvst;
  static EthAddr const ethAddrSlowProto;
  static EthAddr const ethAddrLldp;
  static EthAddr const ethAddrIpMcastBase;
  static EthAddr const ethAddrVrrpIpv4Base;
  static EthAddr const ethAddrVrrpIpv6Base;
  static EthAddr const ethAddrPtp;
  static EthAddr const ethAddrPtpPeerDelay;
  static EthAddr const ethAddrIsisL1IS;
  static EthAddr const ethAddrIsisL2IS;
  static EthAddr const ethAddrIsisAllIS;
  static EthAddr const ethAddrDot1xPae;
  static EthAddr const ethAddrMvrp;
  static EthAddr const ethAddrMicroBfd;
  static EthAddr const ethAddrL3Ptp;
  static EthAddr const ethAddrL3PtpPeerDelay;
  static EthAddr const ethAddrCfmBase;

  constexpr EthAddr() noexcept = default;
  // The three groups as host-order values, first byte high: 00:1a:2b:... is 0x001a, ...
  constexpr EthAddr(U16 word0, U16 word1, U16 word2) noexcept
      : w_{toNbo(word0), toNbo(word1), toNbo(word2)} {}
  // From the whole text; RangeException "Invalid EthAddr".
  explicit EthAddr(Kel::String8 const& text);

  constexpr U16 word0() const noexcept { return toNbo(w_[0]); }
  constexpr U16 word1() const noexcept { return toNbo(w_[1]); }
  constexpr U16 word2() const noexcept { return toNbo(w_[2]); }
  constexpr void word0Is(U16 v) noexcept { w_[0] = toNbo(v); }
  constexpr void word1Is(U16 v) noexcept { w_[1] = toNbo(v); }
  constexpr void word2Is(U16 v) noexcept { w_[2] = toNbo(v); }

  // Index 0..2, else RangeException "EthAddr::word: index out of range" (wordIs: its own text).
  U16 word(U32 i) const;
  void wordIs(U32 i, U16 w);
  // Index 0..5, byte 0 first on the wire; else "EthAddr::byte: index out of range"
  // ("EthAddr::byteIs: ..." for the setter, which leaves the address unchanged).
  U8 byte(U32 i) const;
  void byteIs(U32 i, U8 b);
  // The derived views cannot be deleted: NondeletableAttrException.
  [[noreturn]] void byteDel(U32 i);
  [[noreturn]] void wordDel(U32 i);

  // "%02x:%02x:%02x:%02x:%02x:%02x".
  Kel::String8 stringValue() const;
  // Keeps the address when the text is refused.
  void stringValueIs(Kel::String8 const& text);
  // "%02x%02x.%02x%02x.%02x%02x".
  Kel::String8 displayString() const;
  // The colon form (no terminating zero); `out` holds textBytesMax bytes. Returns its end.
  char* textIs(char* out) const noexcept;

  constexpr bool isBroadcast() const noexcept { return w_[0] == 0xFFFF && w_[1] == 0xFFFF && w_[2] == 0xFFFF; }
  constexpr bool isUnicast() const noexcept { return (word0() & 0x0100) == 0; }
  constexpr bool isMulticast() const noexcept { return !isUnicast() && !isBroadcast(); }
  constexpr bool isIp6Multicast() const noexcept { return word0() == 0x3333; }

  // Bytes 0, 1, 2, then FF FF (not FF FE), then bytes 3, 4, 5.
  Eui64 eui64() const noexcept;
  void copyToBuffer(U8* dst) const noexcept { std::memcpy(dst, w_, size); }

  constexpr U32 hash() const noexcept {
    return hash32shift((U32(word0() ^ word1()) << 16) | word2());
  }

  constexpr bool operator==(EthAddr const& o) const noexcept {
    return w_[0] == o.w_[0] && w_[1] == o.w_[1] && w_[2] == o.w_[2];
  }
  constexpr bool operator!=(EthAddr const& o) const noexcept { return !(*this == o); }
  constexpr bool operator<(EthAddr const& o) const noexcept {
    if (word0() != o.word0()) return word0() < o.word0();
    if (word1() != o.word1()) return word1() < o.word1();
    return word2() < o.word2();
  }

 private:
  static constexpr U16 toNbo(U16 v) noexcept {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap16(v);
    return v;
  }
  U16 w_[3] = {0, 0, 0};
};
static_assert(sizeof(EthAddr) == 6 && alignof(EthAddr) == 1);

inline constexpr EthAddr EthAddr::ethAddrZero{0x0000, 0x0000, 0x0000};
inline constexpr EthAddr EthAddr::ethAddrBroadcast{0xFFFF, 0xFFFF, 0xFFFF};
inline constexpr EthAddr EthAddr::ethAddrStp{0x0180, 0xC200, 0x0000};
inline constexpr EthAddr EthAddr::ethAddrPvst{0x0100, 0x0CCC, 0xCCCD};
inline constexpr EthAddr EthAddr::ethAddrSlowProto{0x0180, 0xC200, 0x0002};
inline constexpr EthAddr EthAddr::ethAddrLldp{0x0180, 0xC200, 0x000E};
inline constexpr EthAddr EthAddr::ethAddrIpMcastBase{0x0100, 0x5E00, 0x0000};
inline constexpr EthAddr EthAddr::ethAddrVrrpIpv4Base{0x0000, 0x5E00, 0x0100};
inline constexpr EthAddr EthAddr::ethAddrVrrpIpv6Base{0x0000, 0x5E00, 0x0200};
inline constexpr EthAddr EthAddr::ethAddrPtp{0x011B, 0x1900, 0x0000};
inline constexpr EthAddr EthAddr::ethAddrPtpPeerDelay{0x0180, 0xC200, 0x000E};
inline constexpr EthAddr EthAddr::ethAddrIsisL1IS{0x0180, 0xC200, 0x0014};
inline constexpr EthAddr EthAddr::ethAddrIsisL2IS{0x0180, 0xC200, 0x0015};
inline constexpr EthAddr EthAddr::ethAddrIsisAllIS{0x0900, 0x2B00, 0x0005};
inline constexpr EthAddr EthAddr::ethAddrDot1xPae{0x0180, 0xC200, 0x0003};
inline constexpr EthAddr EthAddr::ethAddrMvrp{0x0180, 0xC200, 0x0021};
inline constexpr EthAddr EthAddr::ethAddrMicroBfd{0x0100, 0x5E90, 0x0001};
inline constexpr EthAddr EthAddr::ethAddrL3Ptp{0x0100, 0x5E00, 0x0181};
inline constexpr EthAddr EthAddr::ethAddrL3PtpPeerDelay{0x0100, 0x5E00, 0x006B};
inline constexpr EthAddr EthAddr::ethAddrCfmBase{0x0180, 0xC200, 0x0030};

// The index of one of the eight bytes of an Eui64.
struct Eui64U8KeyTraits {
  static constexpr U8 max = 7;
  static constexpr char const* rangeText = "Eui64U8Key::value < 0 or > 7 not allowed";
};
using Eui64U8Key = U8Key<Eui64U8KeyTraits>;

class Eui64 {
 public:
  static constexpr char const* defaultAttribute = "stringValue";

  constexpr Eui64() noexcept = default;
  // From the whole text; RangeException "Invalid Eui64".
  explicit Eui64(Kel::String8 const& text);

  U8 byte(Eui64U8Key i) const noexcept { return b_[i.value()]; }
  void byteIs(Eui64U8Key i, U8 v) noexcept { b_[i.value()] = v; }
  void byteDelAll() noexcept { std::memset(b_, 0, sizeof b_); }
  // Index 0..3: bytes 2i (high) and 2i+1. "Eui64::word: index out of range" and
  // "Eui64::wordIs: index out of range".
  U16 word(U32 i) const;
  void wordIs(U32 i, U16 w);
  [[noreturn]] void wordDel(U32 i);

  // "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x".
  Kel::String8 stringValue() const;
  // Eight byte groups or four dotted word groups; keeps the value when refused.
  void stringValueIs(Kel::String8 const& text);

  bool operator==(Eui64 const& o) const noexcept { return std::memcmp(b_, o.b_, sizeof b_) == 0; }
  bool operator!=(Eui64 const& o) const noexcept { return !(*this == o); }

 private:
  U8 b_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// The address at `position` (one kind of separator: ':' or '-' between six bytes, '.'
// between three words); stops right after the last group. RangeException "Invalid EthAddr".
EthAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                        EthAddr* out);
// The same grammar over eight bytes; RangeException "Invalid Eui64".
Eui64 sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, Eui64* out);

std::ostream& operator<<(std::ostream& os, EthAddr const& a);
std::ostream& operator<<(std::ostream& os, Eui64 const& a);
// The colon form, unquoted, inside the framework's record texts.
Kel::String8 valueToStrep(EthAddr const& a);
Kel::String8 valueToStrep(Eui64 const& a);

}  // namespace Orvan

template <>
struct std::hash<Orvan::EthAddr> {
  size_t operator()(Orvan::EthAddr const& a) const noexcept { return a.hash(); }
};
