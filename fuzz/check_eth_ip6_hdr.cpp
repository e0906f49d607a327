// checkEthIp6Hdr, then on what it passes the ICMPv6 checksum and the option walk for every
// option type, their trusting forms as a caller after the check uses them and their bounded
// forms over the bytes held. Nothing may read outside the IPv6 packet; a found option lies
// within the payload; the bounded and trusting forms agree; only setIcmp6CheckSum writes,
// and after it the checksum is right.
#include <Orvan/PktUtils.h>

#include "PacketFuzz.h"

namespace {

using namespace Orvan;

Icmp6OptionTypeNumber const optionTypes[] = {
    Icmp6OptionTypeNumber::icmp6OptionTypeUnknown,          Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr,
    Icmp6OptionTypeNumber::icmp6OptionTypeTgtLinkLayerAddr, Icmp6OptionTypeNumber::icmp6OptionTypePrefixInformation,
    Icmp6OptionTypeNumber::icmp6OptionTypeMtu,              Icmp6OptionTypeNumber::icmp6OptionTypeDnsServerInformation,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Pkt::Ptr const p = PacketFuzz::pktOf(data, size);
  std::string const before = p->stringValue();
  EthHdr* eth = nullptr;
  Ip6Hdr* ip6 = nullptr;
  PktErrors const e = checkEthIp6Hdr(p, eth, ip6);
  PacketFuzz::check(!stringValue(e).empty());
  if (e != PktErrors::noError) {
    PacketFuzz::check(p->stringValue() == before);
    return 0;
  }
  U8 const* const front = p->front();
  U8 const* const end = front + p->frontBytes();
  U32 const ip6Bytes = 40 + ip6->payloadLen();
  PacketFuzz::check(PacketFuzz::within(ip6, ip6Bytes, front, end));
  PacketFuzz::touch(ip6, ip6Bytes);

  Icmp6Hdr* icmp = nullptr;
  PktErrors const c = checkIcmp6CheckSum(ip6, icmp);
  Icmp6Hdr* bounded = nullptr;
  PacketFuzz::check(checkIcmp6CheckSum(ip6, U32(end - reinterpret_cast<U8*>(ip6)), bounded) == c && bounded == icmp);
  if (c != PktErrors::noError && c != PktErrors::badIcmp6Checksum) {
    PacketFuzz::check(p->stringValue() == before);
    return 0;
  }
  U32 const icmp6Bytes = ip6->payloadLen();
  for (Icmp6OptionTypeNumber t : optionTypes) {
    Icmp6OptionCommonHdr* option = nullptr;
    PktErrors const o = getIcmp6Opt(ip6, icmp, option, t);
    Icmp6OptionCommonHdr* other = nullptr;
    PacketFuzz::check(getIcmp6Opt(ip6, icmp, icmp6Bytes, other, t) == o && other == option);
    if (option != nullptr) {
      PacketFuzz::check(option->type() == U8(t) && option->length() > 0);
      PacketFuzz::check(PacketFuzz::within(option, option->length() * 8u, icmp, reinterpret_cast<U8*>(icmp) + icmp6Bytes));
    }
  }
  PacketFuzz::check(p->stringValue() == before);
  PacketFuzz::check(setIcmp6CheckSum(ip6, icmp) == PktErrors::noError);
  PacketFuzz::check(checkIcmp6CheckSum(ip6, icmp) == PktErrors::noError);
  return 0;
}
