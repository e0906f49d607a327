// checkEthIpHdr over arbitrary frames in one or two segments: it returns a code and nothing
// else; when it passes, the Ethernet header and the whole IPv4 packet it announces lie in the
// first segment, the header length is at least 20 and the header's checksum is right; the
// packet is never written.
#include <Orvan/PktUtils.h>

#include "PacketFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  using namespace Orvan;
  Pkt::Ptr const p = PacketFuzz::pktOf(data, size);
  std::string const before = p->stringValue();
  EthHdr* eth = nullptr;
  IpHdr* ip = nullptr;
  PktErrors const e = checkEthIpHdr(p, eth, ip);
  PacketFuzz::check(!stringValue(e).empty());
  PacketFuzz::check(reinterpret_cast<U8*>(eth) == p->front());
  if (e == PktErrors::noError) {
    U8 const* const front = p->front();
    U8 const* const end = front + p->frontBytes();
    U32 const ipLen = U32(ip->payloadLen()) + ip->headerBytes();
    PacketFuzz::check(ip->headerBytes() >= 20);
    PacketFuzz::check(PacketFuzz::within(ip, ipLen, front, end));
    PacketFuzz::touch(ip, ipLen);
    PacketFuzz::check(ip->computedChecksumU16() == 0);
  }
  PacketFuzz::check(p->stringValue() == before);
  return 0;
}
