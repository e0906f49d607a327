#include <Orvan/VxlanHdr.h>

#include <ostream>

namespace Orvan {

std::ostream& operator<<(std::ostream& os, VxlanHdr const* h) {
  return os << "I: " << (h->flagsVniValid() ? 1 : 0) << " vni: " << h->vni();
}

Kel::Ptr<VxlanHdrWrapper> vxlanHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new VxlanHdrWrapper(pkt, offset);
}

}  // namespace Orvan
