/*
 * Prints a PIM common header without a line end, casting small fields so they show as numbers, and
 * builds its wrapper.
 */
#include <Orvan/PimHdr.h>

#include <ostream>

namespace Orvan {

std::ostream& operator<<(std::ostream& os, PimCommonHdr const* h) {
  return os << "version: " << unsigned(h->mType().version()) << " type: " << stringValue(h->messageType())
            << " reserved: " << unsigned(h->reserved().value()) << " checksum: " << h->checksumU16();
}

Kel::Ptr<PimCommonHdrWrapper> pimCommonHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new PimCommonHdrWrapper(pkt, offset);
}

}  // namespace Orvan
