// The checksums of the header wrappers over arbitrary packets. Byte 0 is the header's
// offset, bytes 1 and 2 a length (TCP's segment length, the message length of ICMP, IGMP and
// PIM), the rest the packet. UDP sums the length its header says. No checksum may read past
// the packet, and one that refuses gives its truncated value exactly when the length runs
// past the bytes held.
#include "PktOfBytes.h"

#include <Orvan/IcmpHdr.h>
#include <Orvan/IgmpHdr.h>
#include <Orvan/PimHdr.h>
#include <Orvan/TcpHdr.h>
#include <Orvan/UdpHdr.h>

#include <cstdlib>

namespace {

using namespace Orvan;

template <class W>
void lengthChecksum(Kel::Ptr<W> const& w, U16 len, bool held) {
  U16 const c = w->computedChecksum(len);
  if (!held && c != W::truncatedChecksum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 3) return 0;
  U32 const offset = data[0];
  U16 const len = U16(data[1] << 8 | data[2]);
  size_t const n = size - 3;
  Kel::Ptr<Pkt> const p = FuzzPkt::pktOf(data + 3, n);
  bool const held = offset + len <= n;

  if (offset + sizeof(UdpHdr) <= n) {
    auto v4 = udpHdrWrapperFactory(p, offset);
    auto v6 = udpHdrWrapperIpv6Factory(p, offset);
    v4->ipSrcIs(IpAddr(0x0A000001));
    v6->ipDstIs(Ip6Addr(0x20010db8, 0, 0, 1));
    bool const udpHeld = offset + v4->len() <= n;
    U16 const a = v4->computedChecksum();
    U16 const b = v6->computedChecksum();
    // A computed checksum is never 0: 0 is the refusal alone.
    if ((a == UdpHdrWrapper::truncatedChecksum) == udpHeld) std::abort();
    if ((b == UdpHdrWrapperIpv6::truncatedChecksum) == udpHeld) std::abort();
  }
  if (offset + sizeof(TcpHdr) <= n) {
    auto v4 = tcpHdrWrapperFactory(p, offset);
    auto v6 = tcpHdrWrapperIpv6Factory(p, offset);
    v4->tcpLenIs(len);
    v6->tcpLenIs(len);
    // With protocol 6 in the pseudo-header the sum is never 0, so 0xFFFF is the refusal alone.
    if ((v4->computedChecksum() == TcpHdrWrapper::truncatedChecksum) == held) std::abort();
    if ((v6->computedChecksum() == TcpHdrWrapperIpv6::truncatedChecksum) == held) std::abort();
  }
  if (offset + sizeof(IcmpHdr) <= n) lengthChecksum(icmpHdrWrapperFactory(p, offset), len, held);
  if (offset + sizeof(PimCommonHdr) <= n) lengthChecksum(pimCommonHdrWrapperFactory(p, offset), len, held);
  if (offset + sizeof(IgmpV12Hdr) <= n) lengthChecksum(igmpV12HdrWrapperFactory(p, offset), len, held);
  return 0;
}
