/*
 * Creates the link-layer header wrappers, one factory each for EthHdrWrapper, Eth8021QHdrWrapper,
 * Eth8022LlcHdrWrapper and Eth8022SnapHdrWrapper; all of them just pass on the packet and the
 * offset.
 */
#include <Orvan/Ethernet.h>

namespace Orvan {

Kel::Ptr<EthHdrWrapper> ethHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new EthHdrWrapper(pkt, offset);
}
Kel::Ptr<Eth8021QHdrWrapper> eth8021QHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Eth8021QHdrWrapper(pkt, offset);
}
Kel::Ptr<Eth8022LlcHdrWrapper> eth8022LlcHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Eth8022LlcHdrWrapper(pkt, offset);
}
Kel::Ptr<Eth8022SnapHdrWrapper> eth8022SnapHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Eth8022SnapHdrWrapper(pkt, offset);
}

}  // namespace Orvan
