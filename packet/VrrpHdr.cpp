/*
 * Computes VRRPv3 checksums for IPv4 and IPv6 and prints the pseudo-headers. The caller supplies a
 * filled pseudo-header, as nothing here builds one. One template does the sums and another the
 * text for both address families, so the two pseudo-header types must keep the same accessor
 * names.
 */
#include <Orvan/VrrpHdr.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

namespace {

template <class P>
Kel::String8 pseudoHdrText(char const* typeName, P const& p) {
  return Kel::ValueText(typeName)
      .field("src", p.src())
      .field("dst", p.dst())
      .field("vrrpLen", p.vrrpLen())
      .field("zeros16", p.zeros16())
      .field("zeros8", p.zeros8())
      .field("nextHeader", p.nextHeader())
      .str();
}

template <class P>
IpChecksum vrrpChecksum(VrrpV3Hdr const* h, P const& p) noexcept {
  // The length counts the 8-byte header and the addresses, so one IPv4 address makes 12; it must
  // fit in 16 bits.
  return ipChecksumCalc(h, U16(p.vrrpLenU32()), ipChecksumChunk(&p, sizeof p, 0));
}

}  // namespace

Kel::String8 valueToStrep(VrrpIpPseudoHdr const& p) { return pseudoHdrText("Orvan::VrrpIpPseudoHdr", p); }
std::ostream& operator<<(std::ostream& os, VrrpIpPseudoHdr const& p) { return os << valueToStrep(p); }
Kel::String8 valueToStrep(VrrpIp6PseudoHdr const& p) { return pseudoHdrText("Orvan::VrrpIp6PseudoHdr", p); }
std::ostream& operator<<(std::ostream& os, VrrpIp6PseudoHdr const& p) { return os << valueToStrep(p); }

IpChecksum VrrpV3Hdr::computedIpChecksum(VrrpIpPseudoHdr const& p) const noexcept { return vrrpChecksum(this, p); }
IpChecksum VrrpV3Hdr::computedIp6Checksum(VrrpIp6PseudoHdr const& p) const noexcept { return vrrpChecksum(this, p); }

}  // namespace Orvan
