/*
 * Creates an EthArpIpHdrWrapper for a packet at a given offset.
 */
#include <Orvan/ArpWrapper.h>

namespace Orvan {

Kel::Ptr<EthArpIpHdrWrapper> ethArpIpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new EthArpIpHdrWrapper(pkt, offset);
}

}  // namespace Orvan
