#pragma once
// The TCP header, its field types, the IPv4 and IPv6 pseudo-headers of its checksum, and
// the wrappers that compute that checksum from the addresses and segment length set in them.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrChecksum.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpHdr.h>

namespace Orvan {

// The header length in 32-bit words; 4 bits on the wire.
class TcpDataOffset : public ValueOf<TcpDataOffset, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// 3 bits on the wire.
class TcpReserved : public ValueOf<TcpReserved, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class TcpSequenceNumber : public NetBytes<TcpSequenceNumber, U32> {
 public:
  static constexpr char typeName[] = "Orvan::TcpSequenceNumber";
  using NetBytes::NetBytes;
};

class TcpAcknowledgementNumber : public NetBytes<TcpAcknowledgementNumber, U32> {
 public:
  static constexpr char typeName[] = "Orvan::TcpAcknowledgementNumber";
  using NetBytes::NetBytes;
};

// Data offset (bits 15..12), reserved bits (11..9) and the nine flags (8..0).
class TcpDataOffsetAndFlags : public NetBytes<TcpDataOffsetAndFlags, U16> {
  using Offset = Bits<U16, 12, 4>;
  using Reserved = Bits<U16, 9, 3>;
  template <unsigned bit>
  using Flag = Bits<U16, bit, 1>;

 public:
  static constexpr char typeName[] = "Orvan::TcpDataOffsetAndFlags";
  using NetBytes::NetBytes;

  constexpr TcpDataOffset dataOffset() const noexcept { return TcpDataOffset(U8(Offset::of(*this))); }
  constexpr void dataOffsetIs(TcpDataOffset v) noexcept { Offset::in(*this, v.value()); }
  constexpr TcpReserved reserved() const noexcept { return TcpReserved(U8(Reserved::of(*this))); }
  constexpr void reservedIs(TcpReserved v) noexcept { Reserved::in(*this, v.value()); }
  template <unsigned bit>
  constexpr bool flag() const noexcept {
    return Flag<bit>::of(*this) != 0;
  }
  template <unsigned bit>
  constexpr void flagIs(bool b) noexcept {
    Flag<bit>::in(*this, b);
  }
};

class TcpWindow : public NetBytes<TcpWindow, U16> {
 public:
  static constexpr char typeName[] = "Orvan::TcpWindow";
  using NetBytes::NetBytes;
};

class TcpUrgentPointer : public NetBytes<TcpUrgentPointer, U16> {
 public:
  static constexpr char typeName[] = "Orvan::TcpUrgentPointer";
  using NetBytes::NetBytes;
};

// The segment length, header included, as the IPv4 pseudo-header carries it.
class TcpLen : public NetBytes<TcpLen, U16> {
 public:
  static constexpr char typeName[] = "Orvan::TcpLen";
  using NetBytes::NetBytes;
};

// The same as the IPv6 pseudo-header carries it.
class TcpLenIp6 : public NetBytes<TcpLenIp6, U32> {
 public:
  static constexpr char typeName[] = "Orvan::TcpLenIp6";
  using NetBytes::NetBytes;
};

// The 12 bytes summed ahead of a segment sent over IPv4, as they are summed.
class TcpPseudoHdr {
 public:
  ORVAN_HDR_FIELD(IpAddr, src)
  ORVAN_HDR_FIELD(IpAddr, dst)
  ORVAN_HDR_FIELD(U8, zero)
  ORVAN_HDR_FIELD(IpProto, protocol)
  ORVAN_HDR_FIELD(TcpLen, tcpLen)

 public:
  friend constexpr bool operator==(TcpPseudoHdr const&, TcpPseudoHdr const&) noexcept = default;
};
ORVAN_HDR_SIZE(TcpPseudoHdr, 12);
Kel::String8 valueToStrep(TcpPseudoHdr const& p);
std::ostream& operator<<(std::ostream& os, TcpPseudoHdr const& p);

// The 40 bytes summed ahead of a segment sent over IPv6.
class TcpPseudoHdrIpv6 {
 public:
  ORVAN_HDR_FIELD(Ip6Addr, src)
  ORVAN_HDR_FIELD(Ip6Addr, dst)
  ORVAN_HDR_FIELD(TcpLenIp6, tcpLen)
  ORVAN_HDR_FIELD_HOST(NetU16, zeros)
  ORVAN_HDR_FIELD(U8, zero)
  ORVAN_HDR_FIELD(IpProto, protocol)

 public:
  constexpr U32 tcpLenU32() const noexcept { return tcpLen_.value(); }
  constexpr void tcpLenU32Is(U32 v) noexcept { tcpLen_.valueIs(v); }
  friend constexpr bool operator==(TcpPseudoHdrIpv6 const&, TcpPseudoHdrIpv6 const&) noexcept = default;
};
ORVAN_HDR_SIZE(TcpPseudoHdrIpv6, 40);
Kel::String8 valueToStrep(TcpPseudoHdrIpv6 const& p);
std::ostream& operator<<(std::ostream& os, TcpPseudoHdrIpv6 const& p);

// The 20 fixed bytes; options, when the data offset is above 5, follow in the packet.
class TcpHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(TcpHdr)
  ORVAN_HDR_FIELD(TcpPort, srcPort)
  ORVAN_HDR_FIELD(TcpPort, dstPort)
  ORVAN_HDR_FIELD(TcpSequenceNumber, sequenceNumber)
  ORVAN_HDR_FIELD(TcpAcknowledgementNumber, acknowledgementNumber)
  ORVAN_HDR_FIELD(TcpDataOffsetAndFlags, dataOffsetAndFlags)
  ORVAN_HDR_FIELD(TcpWindow, window)
  ORVAN_HDR_FIELD(IpChecksum, checksum)
  ORVAN_HDR_FIELD(TcpUrgentPointer, urgentPointer)

 public:
  constexpr U16 srcPortU16() const noexcept { return srcPort_.value(); }
  constexpr void srcPortU16Is(U16 v) noexcept { srcPort_.valueIs(v); }
  constexpr U16 dstPortU16() const noexcept { return dstPort_.value(); }
  constexpr void dstPortU16Is(U16 v) noexcept { dstPort_.valueIs(v); }
  constexpr U32 sequenceNumberU32() const noexcept { return sequenceNumber_.value(); }
  constexpr void sequenceNumberU32Is(U32 v) noexcept { sequenceNumber_.valueIs(v); }
  constexpr U32 acknowledgementNumberU32() const noexcept { return acknowledgementNumber_.value(); }
  constexpr void acknowledgementNumberU32Is(U32 v) noexcept { acknowledgementNumber_.valueIs(v); }
  constexpr U16 windowU16() const noexcept { return window_.value(); }
  constexpr void windowU16Is(U16 v) noexcept { window_.valueIs(v); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }
  constexpr U16 urgentPointerU16() const noexcept { return urgentPointer_.value(); }
  constexpr void urgentPointerU16Is(U16 v) noexcept { urgentPointer_.valueIs(v); }

  constexpr TcpDataOffset dataOffset() const noexcept { return dataOffsetAndFlags_.dataOffset(); }
  constexpr void dataOffsetIs(TcpDataOffset v) noexcept { dataOffsetAndFlags_.dataOffsetIs(v); }
  constexpr TcpReserved reserved() const noexcept { return dataOffsetAndFlags_.reserved(); }
  constexpr void reservedIs(TcpReserved v) noexcept { dataOffsetAndFlags_.reservedIs(v); }
  constexpr bool fin() const noexcept { return dataOffsetAndFlags_.flag<0>(); }
  constexpr void finIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<0>(b); }
  constexpr bool syn() const noexcept { return dataOffsetAndFlags_.flag<1>(); }
  constexpr void synIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<1>(b); }
  constexpr bool rst() const noexcept { return dataOffsetAndFlags_.flag<2>(); }
  constexpr void rstIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<2>(b); }
  constexpr bool psh() const noexcept { return dataOffsetAndFlags_.flag<3>(); }
  constexpr void pshIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<3>(b); }
  constexpr bool ack() const noexcept { return dataOffsetAndFlags_.flag<4>(); }
  constexpr void ackIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<4>(b); }
  constexpr bool urg() const noexcept { return dataOffsetAndFlags_.flag<5>(); }
  constexpr void urgIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<5>(b); }
  constexpr bool ece() const noexcept { return dataOffsetAndFlags_.flag<6>(); }
  constexpr void eceIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<6>(b); }
  constexpr bool cwr() const noexcept { return dataOffsetAndFlags_.flag<7>(); }
  constexpr void cwrIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<7>(b); }
  constexpr bool ns() const noexcept { return dataOffsetAndFlags_.flag<8>(); }
  constexpr void nsIs(bool b) noexcept { dataOffsetAndFlags_.flagIs<8>(b); }

  // The checksum of the pseudo-header's length in bytes from this header's start, the
  // checksum field as it is: 0 for a segment whose checksum is right. The caller makes sure
  // those bytes are there (the wrappers do). Over IPv6 only the low 16 bits of the length
  // count.
  IpChecksum computedChecksum(TcpPseudoHdr const& p) const noexcept;
  U16 computedChecksumU16(TcpPseudoHdr const& p) const noexcept { return computedChecksum(p).value(); }
  IpChecksum computedChecksumIpv6(TcpPseudoHdrIpv6 const& p) const noexcept;
};
ORVAN_HDR_SIZE(TcpHdr, 20);

// What the two wrappers share: the header's fields in host order and the segment length
// that the checksum covers.
class TcpHdrWrapperBase : public HdrWrapper<TcpHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  // What computedChecksum() gives when tcpLen runs past the bytes the packet holds: with
  // the protocol number in the pseudo-header the sum is never 0, so the computation itself
  // never gives 0xFFFF.
  static constexpr U16 truncatedChecksum = 0xFFFF;

  U16 srcPort() const noexcept { return header_->srcPortU16(); }
  void srcPortIs(U16 v) noexcept { header_->srcPortU16Is(v); }
  U16 dstPort() const noexcept { return header_->dstPortU16(); }
  void dstPortIs(U16 v) noexcept { header_->dstPortU16Is(v); }
  U32 sequenceNumber() const noexcept { return header_->sequenceNumberU32(); }
  void sequenceNumberIs(U32 v) noexcept { header_->sequenceNumberU32Is(v); }
  U32 acknowledgementNumber() const noexcept { return header_->acknowledgementNumberU32(); }
  void acknowledgementNumberIs(U32 v) noexcept { header_->acknowledgementNumberU32Is(v); }
  TcpDataOffset dataOffset() const noexcept { return header_->dataOffset(); }
  void dataOffsetIs(TcpDataOffset v) noexcept { header_->dataOffsetIs(v); }
  TcpReserved reserved() const noexcept { return header_->reserved(); }
  void reservedIs(TcpReserved v) noexcept { header_->reservedIs(v); }
  bool fin() const noexcept { return header_->fin(); }
  void finIs(bool b) noexcept { header_->finIs(b); }
  bool syn() const noexcept { return header_->syn(); }
  void synIs(bool b) noexcept { header_->synIs(b); }
  bool rst() const noexcept { return header_->rst(); }
  void rstIs(bool b) noexcept { header_->rstIs(b); }
  bool psh() const noexcept { return header_->psh(); }
  void pshIs(bool b) noexcept { header_->pshIs(b); }
  bool ack() const noexcept { return header_->ack(); }
  void ackIs(bool b) noexcept { header_->ackIs(b); }
  bool urg() const noexcept { return header_->urg(); }
  void urgIs(bool b) noexcept { header_->urgIs(b); }
  bool ece() const noexcept { return header_->ece(); }
  void eceIs(bool b) noexcept { header_->eceIs(b); }
  bool cwr() const noexcept { return header_->cwr(); }
  void cwrIs(bool b) noexcept { header_->cwrIs(b); }
  bool ns() const noexcept { return header_->ns(); }
  void nsIs(bool b) noexcept { header_->nsIs(b); }
  U16 window() const noexcept { return header_->windowU16(); }
  void windowIs(U16 v) noexcept { header_->windowU16Is(v); }
  U16 checksum() const noexcept { return header_->checksumU16(); }
  void checksumIs(U16 v) noexcept { header_->checksumU16Is(v); }
  U16 urgentPointer() const noexcept { return header_->urgentPointerU16(); }
  void urgentPointerIs(U16 v) noexcept { header_->urgentPointerU16Is(v); }

  // The bytes the checksum covers, header included; 0 until set.
  U16 tcpLen() const noexcept { return tcpLen_; }
  void tcpLenIs(U16 n) noexcept { tcpLen_ = n; }

 protected:
  bool tcpLenHeld() const noexcept { return holds(tcpLen_); }

 private:
  U16 tcpLen_ = 0;
};

// The checksum over IPv4, from the addresses set here (0.0.0.0 until they are).
class TcpHdrWrapper : public PseudoHdrAddrs<TcpHdrWrapperBase, IpAddr> {
 public:
  using PseudoHdrAddrs::PseudoHdrAddrs;

  // Over tcpLen bytes from the header, only when the packet holds them all.
  U16 computedChecksum() const noexcept;
};

// The checksum over IPv6, from the addresses set here (:: until they are).
class TcpHdrWrapperIpv6 : public PseudoHdrAddrs<TcpHdrWrapperBase, Ip6Addr> {
 public:
  using PseudoHdrAddrs::PseudoHdrAddrs;

  // Over tcpLen bytes from the header, only when the packet holds them all.
  U16 computedChecksum() const noexcept;
};

Kel::Ptr<TcpHdrWrapper> tcpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<TcpHdrWrapperIpv6> tcpHdrWrapperIpv6Factory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
