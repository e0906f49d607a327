// getNextProtoHdr over an arbitrary IPv6 header chain, for the protocol the first byte after
// the split choice names: the bounded form over the bytes held, and the trusting form where
// the payload length lies within them (as after checkEthIp6Hdr). Both return, agree where
// both apply, and a header found lies within the payload and the bytes held.
#include <Orvan/PktUtils.h>

#include <algorithm>

#include "PacketFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  using namespace Orvan;
  if (size < 2) return 0;
  U32 const protocol = data[1];
  U8 joined[4096 + 2];
  if (size > sizeof joined) return 0;
  joined[0] = 0;
  std::copy(data + 2, data + size, joined + 1);
  Pkt::Ptr const p = PacketFuzz::pktOf(joined, size - 1);
  U8* const front = p->front();
  U32 const held = p->frontBytes();
  auto* const ip6 = reinterpret_cast<Ip6Hdr*>(front);
  U8* found = nullptr;
  S32 const r = getNextProtoHdr(ip6, held, protocol, &found);
  PacketFuzz::check(r == nextProtoHdrFound || r == nextProtoHdrNotFound);
  if (held < sizeof(Ip6Hdr)) {
    PacketFuzz::check(r == nextProtoHdrNotFound);
    return 0;
  }
  U32 const end = std::min<U32>(held, 40u + ip6->payloadLen());
  if (found != nullptr) PacketFuzz::check(PacketFuzz::within(found, 0, front + 40, front + end));
  if (40u + ip6->payloadLen() <= held) {
    U8* trusted = nullptr;
    PacketFuzz::check(getNextProtoHdr(ip6, protocol, &trusted) == r && trusted == found);
  }
  return 0;
}
