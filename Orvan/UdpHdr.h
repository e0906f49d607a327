#pragma once
// The UDP header, the IPv4 and IPv6 pseudo-headers of its checksum, and the wrappers that
// compute that checksum from the addresses they are given.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrChecksum.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpHdr.h>

#include <iosfwd>

namespace Orvan {

// In bytes, the header included.
class UdpLen : public NetBytes<UdpLen, U16> {
 public:
  static constexpr char typeName[] = "Orvan::UdpLen";
  using NetBytes::NetBytes;
};

// The length as the IPv6 pseudo-header carries it.
class UdpLenIp6 : public NetBytes<UdpLenIp6, U32> {
 public:
  static constexpr char typeName[] = "Orvan::UdpLenIp6";
  using NetBytes::NetBytes;
};

// The 12 bytes summed ahead of a datagram sent over IPv4, as they are summed.
class UdpPseudoHdr {
 public:
  ORVAN_HDR_FIELD(IpAddr, src)
  ORVAN_HDR_FIELD(IpAddr, dst)
  ORVAN_HDR_FIELD(U8, zero)
  ORVAN_HDR_FIELD(IpProto, protocol)
  ORVAN_HDR_FIELD(UdpLen, udpLen)

 public:
  friend constexpr bool operator==(UdpPseudoHdr const&, UdpPseudoHdr const&) noexcept = default;
};
ORVAN_HDR_SIZE(UdpPseudoHdr, 12);
Kel::String8 valueToStrep(UdpPseudoHdr const& p);
std::ostream& operator<<(std::ostream& os, UdpPseudoHdr const& p);

// The 40 bytes summed ahead of a datagram sent over IPv6.
class UdpPseudoHdrIpv6 {
 public:
  ORVAN_HDR_FIELD(Ip6Addr, src)
  ORVAN_HDR_FIELD(Ip6Addr, dst)
  ORVAN_HDR_FIELD(UdpLenIp6, udpLen)
  ORVAN_HDR_FIELD_HOST(NetU16, zeros)
  ORVAN_HDR_FIELD(U8, zero)
  ORVAN_HDR_FIELD(IpProto, protocol)

 public:
  constexpr U32 udpLenU32() const noexcept { return udpLen_.value(); }
  constexpr void udpLenU32Is(U32 v) noexcept { udpLen_.valueIs(v); }
  friend constexpr bool operator==(UdpPseudoHdrIpv6 const&, UdpPseudoHdrIpv6 const&) noexcept = default;
};
ORVAN_HDR_SIZE(UdpPseudoHdrIpv6, 40);
Kel::String8 valueToStrep(UdpPseudoHdrIpv6 const& p);
std::ostream& operator<<(std::ostream& os, UdpPseudoHdrIpv6 const& p);

class UdpHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(UdpHdr)
  ORVAN_HDR_FIELD(UdpPort, srcPort)
  ORVAN_HDR_FIELD(UdpPort, dstPort)
  ORVAN_HDR_FIELD(UdpLen, len)
  ORVAN_HDR_FIELD(IpChecksum, checksum)

 public:
  // Stored by a sender over IPv4 that computes no checksum.
  static constexpr IpChecksum noChecksum() noexcept { return IpChecksum(0); }
  // What a computed 0 is sent as, so that 0 keeps meaning "none computed".
  static constexpr IpChecksum noChecksumReplacement() noexcept { return IpChecksum(0xFFFF); }
  // What the computation gives over a datagram whose checksum is right.
  static constexpr IpChecksum validChecksum() noexcept { return IpChecksum(0xFFFF); }

  constexpr U16 srcPortU16() const noexcept { return srcPort_.value(); }
  constexpr void srcPortU16Is(U16 v) noexcept { srcPort_.valueIs(v); }
  constexpr U16 dstPortU16() const noexcept { return dstPort_.value(); }
  constexpr void dstPortU16Is(U16 v) noexcept { dstPort_.valueIs(v); }
  constexpr U16 lenU16() const noexcept { return len_.value(); }
  constexpr void lenU16Is(U16 v) noexcept { len_.valueIs(v); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }

  // The checksum of the pseudo-header's length in bytes from this header's start, the
  // checksum field as it is, a computed 0 given as 0xFFFF. The caller makes sure those
  // bytes are there (the wrappers do). Over IPv6 only the low 16 bits of the length count.
  IpChecksum computedChecksum(UdpPseudoHdr const& p) const noexcept;
  U16 computedChecksumU16(UdpPseudoHdr const& p) const noexcept { return computedChecksum(p).value(); }
  IpChecksum computedChecksumIpv6(UdpPseudoHdrIpv6 const& p) const noexcept;
};
ORVAN_HDR_SIZE(UdpHdr, 8);

// " srcPort: 53 dstPort: 1024 len: 8 checksum: 0", no end of line.
std::ostream& operator<<(std::ostream& os, UdpHdr const* h);

// What the two wrappers share: the header's fields, host order.
class UdpHdrWrapperBase : public HdrWrapper<UdpHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  static constexpr U16 validChecksum = 0xFFFF;
  // What computedChecksum() gives when the datagram's length runs past the bytes the
  // packet holds: the computation itself never gives 0, so this is never taken for a right
  // checksum.
  static constexpr U16 truncatedChecksum = 0;

  U16 srcPort() const noexcept { return header_->srcPortU16(); }
  void srcPortIs(U16 v) noexcept { header_->srcPortU16Is(v); }
  U16 dstPort() const noexcept { return header_->dstPortU16(); }
  void dstPortIs(U16 v) noexcept { header_->dstPortU16Is(v); }
  U16 len() const noexcept { return header_->lenU16(); }
  void lenIs(U16 v) noexcept { header_->lenU16Is(v); }
  U16 checksum() const noexcept { return header_->checksumU16(); }
  void checksumIs(U16 v) noexcept { header_->checksumU16Is(v); }

 protected:
  // Whether the first segment holds the len bytes that the checksum sums.
  bool lenHeld() const noexcept { return holds(header_->lenU16()); }
};

// The checksum over IPv4, from the addresses set here (0.0.0.0 until they are).
class UdpHdrWrapper : public PseudoHdrAddrs<UdpHdrWrapperBase, IpAddr> {
 public:
  using PseudoHdrAddrs::PseudoHdrAddrs;

  // Over len bytes from the header, only when the packet holds them all.
  U16 computedChecksum() const noexcept;
};

// The checksum over IPv6, from the addresses set here (:: until they are).
class UdpHdrWrapperIpv6 : public PseudoHdrAddrs<UdpHdrWrapperBase, Ip6Addr> {
 public:
  using PseudoHdrAddrs::PseudoHdrAddrs;

  // Over len bytes from the header, only when the packet holds them all.
  U16 computedChecksum() const noexcept;
};

Kel::Ptr<UdpHdrWrapper> udpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<UdpHdrWrapperIpv6> udpHdrWrapperIpv6Factory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
