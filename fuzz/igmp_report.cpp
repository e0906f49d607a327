// The IGMPv3 report and query wrappers over arbitrary bytes, bound at offset 0 of a packet
// that holds exactly those bytes: every indexed record lies wholly in the packet, and no
// source is read or added outside it, whatever the counts say, nor after the packet is cut
// or its bytes move.
#include "PktOfBytes.h"

#include <Orvan/IgmpHdr.h>

#include <cstdlib>

namespace {

using namespace Orvan;

// Every entry whose record is handed out lies wholly in the segment as it is now.
void checkIndex(Kel::Ptr<Pkt> const& p, IgmpV3ReportHdrWrapper const& w) {
  U8 const* const begin = p->front();
  U8 const* const end = begin + p->frontBytes();
  for (auto it = w.groupIter(); it.valid(); ++it) {
    IpAddr const g = it.key();
    auto const* r = w.group(g);
    if (!r) continue;
    auto const* at = reinterpret_cast<U8 const*>(r);
    if (at < begin || at + r->recordBytes() > end) std::abort();
    FuzzPkt::touch(at, r->recordBytes());
    for (U32 i = 0; i <= r->numSourcesU16() && i < 400; ++i) w.getGroupSourceIp(g, U16(i));
  }
  (void)w.sizeV3ReportMsg();
}

void report(Kel::Ptr<Pkt> const& p) {
  auto w = igmpV3ReportHdrWrapperFactory(p, 0);
  for (auto it = w->groupIter(); it.valid(); ++it)
    if (reinterpret_cast<U8 const*>(w->group(it.key())) < p->front() + sizeof(IgmpV3ReportHdr)) std::abort();
  checkIndex(p, *w);
  if (p->frontBytes() <= 8) return;
  // Cut short after the walk: the index may now point past the segment.
  p->delSharedTailData(p->frontBytes() / 2 < 8 ? 1 : p->frontBytes() / 2);
  checkIndex(p, *w);
  // Moved to a bigger buffer, the old one released: the index points into freed bytes.
  U32 const grow = p->sharedBuffer()->headRoom() + 1;
  p->newSharedHeadData(grow);
  p->delSharedHeadData(grow);
  checkIndex(p, *w);
  // Bound again: what left the segment is dropped, what lies in it is indexed again.
  w->handleHeader();
  for (auto it = w->groupIter(); it.valid(); ++it)
    if (!w->group(it.key())) std::abort();
  checkIndex(p, *w);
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
