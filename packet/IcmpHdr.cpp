/*
 * Creates an IcmpHdrWrapper for a packet at a given offset.
 */
#include <Orvan/IcmpHdr.h>

namespace Orvan {

Kel::Ptr<IcmpHdrWrapper> icmpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IcmpHdrWrapper(pkt, offset);
}

}  // namespace Orvan
