/*
 * Computes TCP checksums over IPv4 and IPv6 and prints their pseudo-headers as text. A wrapper's
 * computedChecksum fills a pseudo-header from its stored addresses and segment length, then hands
 * it to the header, which sums it first and carries that partial sum into the segment's own bytes.
 * The pseudo-header's length also sets how many bytes are summed, so it must not exceed what lies
 * behind the header.
 */
#include <Orvan/TcpHdr.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

namespace {

constexpr IpProto ipProtoTcp() noexcept { return IpProto(U8(IpProtocolNumber::ipProtoTcp)); }

}  // namespace

Kel::String8 valueToStrep(TcpPseudoHdr const& p) {
  return Kel::ValueText("Orvan::TcpPseudoHdr")
      .field("src", p.src())
      .field("dst", p.dst())
      .field("zero", p.zero())
      .field("protocol", p.protocol())
      .field("tcpLen", p.tcpLen())
      .str();
}
std::ostream& operator<<(std::ostream& os, TcpPseudoHdr const& p) { return os << valueToStrep(p); }

Kel::String8 valueToStrep(TcpPseudoHdrIpv6 const& p) {
  return Kel::ValueText("Orvan::TcpPseudoHdrIpv6")
      .field("src", p.src())
      .field("dst", p.dst())
      .field("tcpLen", p.tcpLen())
      .field("zeros", p.zeros())
      .field("zero", p.zero())
      .field("protocol", p.protocol())
      .str();
}
std::ostream& operator<<(std::ostream& os, TcpPseudoHdrIpv6 const& p) { return os << valueToStrep(p); }

IpChecksum TcpHdr::computedChecksum(TcpPseudoHdr const& p) const noexcept {
  // The pseudo-header is summed as it lies in memory, so its layout must be the wire's. A result
  // of 0 is valid in TCP and stays 0.
  return ipChecksumCalc(this, p.tcpLen().value(), ipChecksumChunk(&p, sizeof p, 0));
}

IpChecksum TcpHdr::computedChecksumIpv6(TcpPseudoHdrIpv6 const& p) const noexcept {
  return ipChecksumCalc(this, U16(p.tcpLenU32()), ipChecksumChunk(&p, sizeof p, 0));
}

U16 TcpHdrWrapper::computedChecksum() const noexcept {
  // No byte is summed when tcpLenHeld() is false; the caller gets this marker instead.
  if (!tcpLenHeld()) return truncatedChecksum;
  TcpPseudoHdr p;
  p.srcIs(ipSrc_);
  p.dstIs(ipDst_);
  p.protocolIs(ipProtoTcp());
  // Header and payload together: 20 bytes of header and 100 of data give 120.
  p.tcpLenIs(TcpLen(tcpLen()));
  return header_->computedChecksumU16(p);
}

U16 TcpHdrWrapperIpv6::computedChecksum() const noexcept {
  if (!tcpLenHeld()) return truncatedChecksum;
  TcpPseudoHdrIpv6 p;
  p.srcIs(ipSrc_);
  p.dstIs(ipDst_);
  p.tcpLenU32Is(tcpLen());
  p.protocolIs(ipProtoTcp());
  return header_->computedChecksumIpv6(p).value();
}

Kel::Ptr<TcpHdrWrapper> tcpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new TcpHdrWrapper(pkt, offset);
}
Kel::Ptr<TcpHdrWrapperIpv6> tcpHdrWrapperIpv6Factory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new TcpHdrWrapperIpv6(pkt, offset);
}

}  // namespace Orvan
