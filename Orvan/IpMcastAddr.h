#pragma once
// IPv4 multicast groups and the MAC addresses frames to them are sent to.
#include <Orvan/EthAddr.h>
#include <Orvan/IpAddr.h>

namespace Orvan {

// 01:00:5e followed by the low 23 bits of the address (any address is taken).
EthAddr ipMcastMacAddr(IpAddr ip) noexcept;
// Bytes 01:00:5e and the top bit of byte 3 clear.
bool isIpMcastMacAddr(EthAddr const& mac) noexcept;

}  // namespace Orvan
