/*
 * Creates a DhcpHdrWrapper for a packet at a given offset.
 */
#include <Orvan/DhcpHdr.h>

namespace Orvan {

Kel::Ptr<DhcpHdrWrapper> dhcpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new DhcpHdrWrapper(pkt, offset);
}

}  // namespace Orvan
