/*
 * Builds a MimHdrWrapper from a packet and an offset.
 */
#include <Orvan/MimHdr.h>

namespace Orvan {

Kel::Ptr<MimHdrWrapper> mimHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new MimHdrWrapper(pkt, offset);
}

}  // namespace Orvan
