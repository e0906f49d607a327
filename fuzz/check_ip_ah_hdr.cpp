// The Authentication Header over arbitrary bytes: the bounded check on a bare IPv4 packet,
// and the trusting check behind checkEthIpHdr on a frame (the first byte after the split
// choice says which). Whatever passes is authenticated: the image never reads outside the
// packet, a packet larger than the image is refused with a code, never an assertion, and
// the ICV comparison reads only the AH.
#include <Orvan/PktUtils.h>

#include <algorithm>

#include "PacketFuzz.h"

namespace {

using namespace Orvan;

U8 const key[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

void authenticate(IpHdr* ip, AhHdr* ah, U8 const* end) {
  U32 const ahBytes = ah->length() * 4u + 8u;
  U8 const* const payload = reinterpret_cast<U8 const*>(ah) + ahBytes;
  U8 const* const ipEnd = reinterpret_cast<U8 const*>(ip) + ip->headerBytes() + ip->payloadLen();
  PacketFuzz::check(payload < ipEnd && ipEnd <= end);
  U8 digest[16];
  PktErrors const e = ahHmac96FromPkt(ip, ah, payload, U32(ipEnd - payload), key, digest);
  PacketFuzz::check(e == PktErrors::noError);
  ahHmac96IcvMatches(ah, digest);
  // However long the caller says the payload is, a length beyond the image is a code.
  PacketFuzz::check(ahHmac96FromPkt(ip, ah, payload, 1500, key, digest) == PktErrors::badAhLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) return 0;
  bool const frame = data[1] & 1;
  U8 joined[4096 + 2];
  if (size > sizeof joined) return 0;
  // The split byte stays first; the mode byte is dropped.
  joined[0] = data[0];
  std::copy(data + 2, data + size, joined + 1);
  Pkt::Ptr const p = PacketFuzz::pktOf(joined, size - 1);
  U8* const front = p->front();
  U8 const* const end = front + p->frontBytes();
  AhHdr* ah = nullptr;
  if (frame) {
    EthHdr* eth = nullptr;
    IpHdr* ip = nullptr;
    if (checkEthIpHdr(p, eth, ip) != PktErrors::noError) return 0;
    if (checkIpAhHdr(ip, ah) != PktErrors::noError) return 0;
    authenticate(ip, ah, end);
  } else {
    if (p->frontBytes() < sizeof(IpHdr)) {
      PacketFuzz::check(checkIpAhHdr(reinterpret_cast<IpHdr*>(front), p->frontBytes(), ah) == PktErrors::pktTooShort);
      return 0;
    }
    IpHdr* const ip = reinterpret_cast<IpHdr*>(front);
    if (checkIpAhHdr(ip, p->frontBytes(), ah) != PktErrors::noError) return 0;
    authenticate(ip, ah, end);
  }
  return 0;
}
