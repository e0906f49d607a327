/*
 * Prints an IPv6 header as two lines of text, and builds the wrappers for that header and its
 * options, each from a packet and an offset handed on unchanged.
 */
#include <Orvan/Ip6Hdr.h>

#include <ostream>

namespace Orvan {

// Streaming a header pointer prints the fields it points to rather than an address, so h must not
// be null.
std::ostream& operator<<(std::ostream& os, Ip6Hdr const* h) {
  // The unsigned casts make byte-sized values print as numbers: a hop limit of 64 streamed as a
  // character would show as '@'.
  os << "dst: " << h->dst() << " src: " << h->src() << " hopLimit: " << unsigned(h->hopLimit())
     << " nextHeader: " << unsigned(h->nextHeader()) << " Payload len " << h->payloadLen() << std::endl;
  os << " version: " << unsigned(h->version().value()) << " flowLabel: " << h->flowLabel().value()
     << " trafficClass: " << unsigned(h->trafficClass().value()) << std::endl;
  return os;
}

Kel::Ptr<Ip6HdrWrapper> ip6HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Ip6HdrWrapper(pkt, offset);
}
Kel::Ptr<Ip6HdrOptionCommonWrapper> ip6HdrOptionCommonWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Ip6HdrOptionCommonWrapper(pkt, offset);
}
Kel::Ptr<Ip6HdrRouterAlertOptionWrapper> ip6HdrRouterAlertOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Ip6HdrRouterAlertOptionWrapper(pkt, offset);
}
Kel::Ptr<Ip6HdrPad1Wrapper> ip6HdrPad1WrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Ip6HdrPad1Wrapper(pkt, offset);
}
Kel::Ptr<Ip6HdrPadNWrapper> ip6HdrPadNWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Ip6HdrPadNWrapper(pkt, offset);
}

}  // namespace Orvan
