/*
 * Creates a GreHdrWrapper for a packet at a given offset.
 */
#include <Orvan/GreHdr.h>

namespace Orvan {

Kel::Ptr<GreHdrWrapper> greHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new GreHdrWrapper(pkt, offset);
}

}  // namespace Orvan
