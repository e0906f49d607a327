#pragma once
// The VRRP advertisement headers of version 2 (with its authentication trailer) and
// version 3, and the IPv4 and IPv6 pseudo-headers of the version 3 checksum. There is no
// wrapper: the overlays are laid over packet bytes directly.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrOverlay.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>

#include <iosfwd>

namespace Orvan {

// Version in bits 7..4, type in bits 3..0.
class VrrpVersionType : public NetU8 {
  using Version = Bits<U8, 4, 4>;
  using Type = Bits<U8, 0, 4>;

 public:
  using NetU8::NetU8;
  constexpr U8 version() const noexcept { return Version::of(*this); }
  constexpr void versionIs(U8 v) noexcept { Version::in(*this, v); }
  constexpr U8 type() const noexcept { return Type::of(*this); }
  constexpr void typeIs(U8 v) noexcept { Type::in(*this, v); }
};

enum class VrrpAuthType : U32 {
  vrrpAuthNone = 0,
  vrrpAuthPasswd = 1,
  vrrpAuthIpAh = 2,
};
ORVAN_ENUM(VrrpAuthType, "VrrpAuthType", {"vrrpAuthNone", 0}, {"vrrpAuthPasswd", 1}, {"vrrpAuthIpAh", 2})

// Followed on the wire by ipCount IPv4 addresses and a VrrpV2AuthHdr.
class VrrpV2Hdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(VrrpV2Hdr)
  ORVAN_HDR_FIELD(VrrpVersionType, versionType)
  ORVAN_HDR_FIELD(U8, vrId)
  ORVAN_HDR_FIELD(U8, priority)
  ORVAN_HDR_FIELD(U8, ipCount)
  // A VrrpAuthType value, read as the byte it is.
  ORVAN_HDR_FIELD(U8, authType)
  ORVAN_HDR_FIELD(U8, advInterval)
  ORVAN_HDR_FIELD(IpChecksum, checksum)
};
ORVAN_HDR_SIZE(VrrpV2Hdr, 8);

class VrrpV2AuthHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(VrrpV2AuthHdr)
  ORVAN_HDR_FIELD(NetU32, auth1)
  ORVAN_HDR_FIELD(NetU32, auth2)
};
ORVAN_HDR_SIZE(VrrpV2AuthHdr, 8);

// Four reserved bits (15..12) and the interval in centiseconds (11..0).
class VrrpMaxAdvtInterval : public NetBytes<VrrpMaxAdvtInterval, U16> {
  using Rsvd = Bits<U16, 12, 4>;
  using AdvInterval = Bits<U16, 0, 12>;

 public:
  static constexpr char typeName[] = "Orvan::VrrpMaxAdvtInterval";
  using NetBytes::NetBytes;
  constexpr U16 rsvd() const noexcept { return Rsvd::of(*this); }
  constexpr void rsvdIs(U16 v) noexcept { Rsvd::in(*this, v); }
  constexpr U16 advInterval() const noexcept { return AdvInterval::of(*this); }
  constexpr void advIntervalIs(U16 v) noexcept { AdvInterval::in(*this, v); }
};

// The bytes summed ahead of a version 3 message: 16 over IPv4 (A = IpAddr), whose sum
// equals that of the 12-byte form with a 16-bit length, and 40 over IPv6 (A = Ip6Addr). The
// caller fills every field.
template <class A>
class VrrpPseudoHdrOf {
 public:
  ORVAN_HDR_FIELD(A, src)
  ORVAN_HDR_FIELD(A, dst)
  ORVAN_HDR_FIELD(NetU32, vrrpLen)
  ORVAN_HDR_FIELD_HOST(NetU16, zeros16)
  ORVAN_HDR_FIELD(U8, zeros8)
  ORVAN_HDR_FIELD(U8, nextHeader)

 public:
  constexpr U32 vrrpLenU32() const noexcept { return vrrpLen_.value(); }
  constexpr void vrrpLenU32Is(U32 v) noexcept { vrrpLen_.valueIs(v); }
  friend constexpr bool operator==(VrrpPseudoHdrOf const&, VrrpPseudoHdrOf const&) noexcept = default;
};
using VrrpIpPseudoHdr = VrrpPseudoHdrOf<IpAddr>;
using VrrpIp6PseudoHdr = VrrpPseudoHdrOf<Ip6Addr>;
ORVAN_HDR_SIZE(VrrpIpPseudoHdr, 16);
ORVAN_HDR_SIZE(VrrpIp6PseudoHdr, 40);
Kel::String8 valueToStrep(VrrpIpPseudoHdr const& p);
std::ostream& operator<<(std::ostream& os, VrrpIpPseudoHdr const& p);
Kel::String8 valueToStrep(VrrpIp6PseudoHdr const& p);
std::ostream& operator<<(std::ostream& os, VrrpIp6PseudoHdr const& p);

// Followed on the wire by ipCount addresses of the family it is sent over.
class VrrpV3Hdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(VrrpV3Hdr)
  ORVAN_HDR_FIELD(VrrpVersionType, versionType)
  ORVAN_HDR_FIELD(U8, vrId)
  ORVAN_HDR_FIELD(U8, priority)
  ORVAN_HDR_FIELD(U8, ipCount)
  ORVAN_HDR_FIELD(VrrpMaxAdvtInterval, advInterval)
  ORVAN_HDR_FIELD(IpChecksum, checksum)

 public:
  // The checksum of the pseudo-header's length in bytes (its low 16 bits) from this
  // header's start, the checksum field as it is: 0 for a message whose checksum is right.
  // An odd length, which only a malformed received message has, is summed as the Internet
  // checksum sums any odd length. The caller makes sure those bytes are there.
  IpChecksum computedIpChecksum(VrrpIpPseudoHdr const& p) const noexcept;
  IpChecksum computedIp6Checksum(VrrpIp6PseudoHdr const& p) const noexcept;
};
ORVAN_HDR_SIZE(VrrpV3Hdr, 8);

}  // namespace Orvan
