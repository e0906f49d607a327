/*
 * Computes UDP checksums over IPv4 and IPv6 and prints headers and pseudo-headers. The wrappers
 * copy the addresses and the header's own length field into a pseudo-header; both header methods
 * then meet in udpChecksum, which sums pseudo-header and datagram. The wrappers' lenHeld() test
 * has to come first, because that length field decides how many bytes are summed.
 */
#include <Orvan/UdpHdr.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

namespace {

// A computed 0 goes out as 0xFFFF: a datagram over IPv4 carrying 0 says that its sender
// computed no checksum.
IpChecksum udpChecksum(UdpHdr const* h, void const* pseudo, U16 pseudoBytes, U16 len) noexcept {
  IpChecksum const c = ipChecksumCalc(h, len, ipChecksumChunk(pseudo, pseudoBytes, 0));
  // In one's complement 0 and 0xFFFF both stand for zero, so the receiver's sum still comes out
  // right. Any other result, such as 0x1234, passes unchanged.
  return c == UdpHdr::noChecksum() ? UdpHdr::noChecksumReplacement() : c;
}

constexpr IpProto ipProtoUdp() noexcept { return IpProto(U8(IpProtocolNumber::ipProtoUdp)); }

}  // namespace

Kel::String8 valueToStrep(UdpPseudoHdr const& p) {
  return Kel::ValueText("Orvan::UdpPseudoHdr")
      .field("src", p.src())
      .field("dst", p.dst())
      .field("zero", p.zero())
      .field("protocol", p.protocol())
      .field("udpLen", p.udpLen())
      .str();
}
std::ostream& operator<<(std::ostream& os, UdpPseudoHdr const& p) { return os << valueToStrep(p); }

Kel::String8 valueToStrep(UdpPseudoHdrIpv6 const& p) {
  return Kel::ValueText("Orvan::UdpPseudoHdrIpv6")
      .field("src", p.src())
      .field("dst", p.dst())
      .field("udpLen", p.udpLen())
      .field("zeros", p.zeros())
      .field("zero", p.zero())
      .field("protocol", p.protocol())
      .str();
}
std::ostream& operator<<(std::ostream& os, UdpPseudoHdrIpv6 const& p) { return os << valueToStrep(p); }

IpChecksum UdpHdr::computedChecksum(UdpPseudoHdr const& p) const noexcept {
  return udpChecksum(this, &p, sizeof p, p.udpLen().value());
}

IpChecksum UdpHdr::computedChecksumIpv6(UdpPseudoHdrIpv6 const& p) const noexcept {
  return udpChecksum(this, &p, sizeof p, U16(p.udpLenU32()));
}

// Streaming a header's pointer prints its fields, not its address, so h must not be null.
std::ostream& operator<<(std::ostream& os, UdpHdr const* h) {
  return os << " srcPort: " << h->srcPortU16() << " dstPort: " << h->dstPortU16() << " len: " << h->lenU16()
            << " checksum: " << h->checksumU16();
}

U16 UdpHdrWrapper::computedChecksum() const noexcept {
  if (!lenHeld()) return truncatedChecksum;
  UdpPseudoHdr p;
  p.srcIs(ipSrc_);
  p.dstIs(ipDst_);
  p.protocolIs(ipProtoUdp());
  // The length is the datagram's own claim, header included: 4 bytes of data give 12.
  p.udpLenIs(header_->len());
  return header_->computedChecksumU16(p);
}

U16 UdpHdrWrapperIpv6::computedChecksum() const noexcept {
  if (!lenHeld()) return truncatedChecksum;
  UdpPseudoHdrIpv6 p;
  p.srcIs(ipSrc_);
  p.dstIs(ipDst_);
  // The IPv6 pseudo-header takes the length in 32 bits, so the 16-bit field is widened here and
  // cut back, without loss, for the sum.
  p.udpLenU32Is(header_->lenU16());
  p.protocolIs(ipProtoUdp());
  return header_->computedChecksumIpv6(p).value();
}

Kel::Ptr<UdpHdrWrapper> udpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new UdpHdrWrapper(pkt, offset);
}
Kel::Ptr<UdpHdrWrapperIpv6> udpHdrWrapperIpv6Factory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new UdpHdrWrapperIpv6(pkt, offset);
}

}  // namespace Orvan
