#include <Orvan/IpMcastAddr.h>

namespace Orvan {

EthAddr ipMcastMacAddr(IpAddr ip) noexcept {
  U32 low = ip.value() & 0x7FFFFF;
  return EthAddr(0x0100, U16(0x5E00 | (low >> 16)), U16(low));
}

bool isIpMcastMacAddr(EthAddr const& mac) noexcept {
  return mac.word0() == 0x0100 && (mac.word1() & 0xFF80) == 0x5E00;
}

}  // namespace Orvan
