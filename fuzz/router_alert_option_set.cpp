// routerAlertOptionSet over an IPv4 header at any window of a packet: the first two bytes
// after the split choice give the begin and end offsets. It answers and returns, reading no
// byte outside the window.
#include <Orvan/PktUtils.h>

#include <algorithm>

#include "PacketFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  using namespace Orvan;
  if (size < 3) return 0;
  U8 const begin = data[1];
  U8 const endOff = data[2];
  U8 joined[4096 + 3];
  if (size > sizeof joined) return 0;
  joined[0] = 0;  // the scan reads the shared segment only
  std::copy(data + 3, data + size, joined + 1);
  Pkt::Ptr const p = PacketFuzz::pktOf(joined, size - 2);
  U32 const shared = p->bytes();
  if (U32(begin) + endOff > shared) return 0;
  p->beginOffsetIs(S16(begin));
  p->endOffsetIs(endOff);
  std::string const before = p->stringValue();
  bool const set = routerAlertOptionSet(p);
  PacketFuzz::check(p->stringValue() == before);
  // A yes needs the 20-byte header and a whole 4-byte option after it inside the window.
  if (set) PacketFuzz::check(p->offsetBytes() >= 24);
  return 0;
}
