/*
 * Prints an IPv4 header as two lines of text, and builds the wrappers for that header and its
 * options from a packet and an offset.
 */
#include <Orvan/IpHdr.h>

#include <ostream>

namespace Orvan {

// Takes the wrapper, not the bare header, because the computed checksum comes from the wrapper.
std::ostream& operator<<(std::ostream& os, IpHdrWrapper const& w) {
  IpHdr const* h = w.header();
  os << "dst: " << h->dst() << " src: " << h->src() << " proto: " << unsigned(h->protocol().value())
     << " len: " << h->totalLenU16() << " header len " << h->headerBytes() << std::endl;
  // The stored and the computed checksum are printed side by side so that a reader can compare
  // them.
  os << " id: " << h->idU16() << " ttl: " << unsigned(h->ttl().value()) << " checksum: " << h->checksumU16()
     << " computed checksum: " << w.computedChecksum() << std::endl;
  return os;
}

Kel::Ptr<IpHdrWrapper> ipHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IpHdrWrapper(pkt, offset);
}
Kel::Ptr<IpHdrOptionCommonWrapper> ipHdrOptionCommonWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IpHdrOptionCommonWrapper(pkt, offset);
}
Kel::Ptr<IpHdrRouterAlertOptionWrapper> ipHdrRouterAlertOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IpHdrRouterAlertOptionWrapper(pkt, offset);
}

}  // namespace Orvan
