/*
 * Tells the PDU reader how many bytes the next PDU needs, first asking for a bare header and then
 * for the length it carries.
 */
#include <Orvan/SimpleTcpPduPam.h>

#include <Kel/Assert.h>

#include "TcpTrace.h"

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpPduPam");
Kel::TypeInfo const simpleTcpPduPamType("Orvan::SimpleTcpPduPam", &TcpPduPam::typeInfo(), {});
}  // namespace

Kel::TypeInfo const& SimpleTcpPduPam::typeInfo() { return simpleTcpPduPamType; }
Kel::TypeInfo const& SimpleTcpPduPam::fwkType() const { return simpleTcpPduPamType; }

Kel::Ptr<SimpleTcpPduPam> simpleTcpPduPamFactory(Kel::Ptr<TcpFd> const& fd) { return new SimpleTcpPduPam(fd); }

U16 SimpleTcpPduPam::getPduSize() {
  TCP_TRACE(trace, 8, __PRETTY_FUNCTION__ << " fd=" << fd());
  if (!initialized()) return headerSize;
  Kel::Ptr<Pkt> const& pkt = rxPktHolderShadow();
  KEL_ASSERT(pkt);
  // The length field may be read just when a whole header has arrived; with fewer bytes the answer
  // stays headerSize.
  if (pkt->frontBytes() < headerSize) return headerSize;
  return reinterpret_cast<SimpleTcpPduHdr const*>(pkt->front())->length.value();
}

}  // namespace Orvan
