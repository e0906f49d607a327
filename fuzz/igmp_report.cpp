// The IGMPv3 report and query wrappers over arbitrary bytes, bound at offset 0 of a packet
// that holds exactly those bytes: every indexed record lies wholly in the packet, and no
// source is read or added outside it, whatever the counts say.
#include "PktOfBytes.h"

#include <Orvan/IgmpHdr.h>

#include <cstdlib>

namespace {

using namespace Orvan;

void report(Kel::Ptr<Pkt> const& p) {
  auto w = igmpV3ReportHdrWrapperFactory(p, 0);
  U8 const* const begin = p->front();
  U8 const* const end = begin + p->frontBytes();
  for (auto it = w->groupIter(); it.valid(); ++it) {
    auto const* r = reinterpret_cast<U8 const*>(it.value());
    if (r < begin + sizeof(IgmpV3ReportHdr) || r + it.value()->recordBytes() > end) std::abort();
    FuzzPkt::touch(r, it.value()->recordBytes());
    IpAddr const g = it.key();
    for (U32 i = 0; i <= it.value()->numSourcesU16() && i < 400; ++i) w->getGroupSourceIp(g, U16(i));
  }
  (void)w->sizeV3ReportMsg();
  // Cut short after the walk: the index may now point past the segment, the sources not.
  if (p->frontBytes() > 8) {
    p->delSharedTailData(p->frontBytes() / 2 < 8 ? 1 : p->frontBytes() / 2);
    for (auto it = w->groupIter(); it.valid(); ++it) {
      for (U32 i = 0; i <= it.value()->numSourcesU16() && i < 400; ++i) w->getGroupSourceIp(it.key(), U16(i));
    }
    w->groupDelAll();
    w->handleHeader();
    for (auto it = w->groupIter(); it.valid(); ++it) {
      auto const* r = reinterpret_cast<U8 const*>(it.value());
      if (r + it.value()->recordBytes() > p->front() + p->frontBytes()) std::abort();
    }
  }
}

void query(Kel::Ptr<Pkt> const& p) {
  auto w = igmpV3QueryHdrWrapperFactory(p, 0);
  for (U32 i = 0; i <= w->numSourcesU16() && i < 400; ++i) w->getSourceIp(U16(i));
  while (w->addSourceIp(IpAddr(0x0A000001)) != 0) {
  }
  (void)w->sizeV3QueryMsg();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size >= sizeof(IgmpV3ReportHdr)) report(FuzzPkt::pktOf(data, size));
  if (size >= sizeof(IgmpV3QueryHdr)) query(FuzzPkt::pktOf(data, size));
  return 0;
}
