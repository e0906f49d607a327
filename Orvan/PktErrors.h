#pragma once
// The result of every packet check: noError, or the negative code of the one test that
// failed, in blocks by layer (link -1, IPv4 -50, IPv6 -101, ICMPv6 and neighbour discovery
// -200, VRRP -300, Authentication Header -400). Codes that no check of the library returns
// are kept for the tests the library's users make themselves. The numeric conversion takes
// a code as its 32-bit pattern (0xFFFFFFFF for pktTooShort).
#include <Orvan/ValueType.h>

namespace Orvan {

enum class PktErrors : S32 {
  pktTooShort = -1,
  wrongEthType = -2,
  badArpPkt = -3,
  nonOnLink = -4,
  badIpHdrChecksum = -50,
  badIpPayloadLen = -51,
  nonIpHdr = -52,
  nonIp6Hdr = -101,
  badIp6PayloadLen = -102,
  nextHdrIsNotIcmp6 = -200,
  badIcmp6Checksum = -201,
  unspecifiedSrcAddrAndNotSolicitedNodeDst = -202,
  icmp6PayloadLenTooShortForHdr = -203,
  notIcmp6NsType = -204,
  icmp6NsTgtMcast = -205,
  icmp6OptLenExceedPayloadLen = -206,
  icmp6OptLenZero = -207,
  icmp6TypeNotSupported = -208,
  unspecSrcAddrSrcLinkLayerAddr = -209,
  noSrcLinkLayerOptInMcastNs = -210,
  notIcmp6NaType = -211,
  icmp6NaTgtMcast = -212,
  icmp6McastDstIpAndNonZeroSolicitation = -213,
  nonVrrpMac = -300,
  nonVrrpDstAddr = -301,
  nonVrrpProto = -302,
  badVrrpLen = -303,
  badVrrpVersion = -304,
  badVrrpChecksum = -305,
  vrrpVridMacMismatch = -306,
  badVrrpAuth = -307,
  badVrrpLinkLocal = -308,
  nextHdrIsNotAh = -400,
  badAhLen = -401,
  nonAhHmac96 = -402,
  noError = 0,
};
ORVAN_ENUM(PktErrors, "PktErrors", {"pktTooShort", -1}, {"wrongEthType", -2}, {"badArpPkt", -3},
           {"nonOnLink", -4}, {"badIpHdrChecksum", -50}, {"badIpPayloadLen", -51}, {"nonIpHdr", -52},
           {"nonIp6Hdr", -101}, {"badIp6PayloadLen", -102}, {"nextHdrIsNotIcmp6", -200},
           {"badIcmp6Checksum", -201}, {"unspecifiedSrcAddrAndNotSolicitedNodeDst", -202},
           {"icmp6PayloadLenTooShortForHdr", -203}, {"notIcmp6NsType", -204}, {"icmp6NsTgtMcast", -205},
           {"icmp6OptLenExceedPayloadLen", -206}, {"icmp6OptLenZero", -207}, {"icmp6TypeNotSupported", -208},
           {"unspecSrcAddrSrcLinkLayerAddr", -209}, {"noSrcLinkLayerOptInMcastNs", -210},
           {"notIcmp6NaType", -211}, {"icmp6NaTgtMcast", -212}, {"icmp6McastDstIpAndNonZeroSolicitation", -213},
           {"nonVrrpMac", -300}, {"nonVrrpDstAddr", -301}, {"nonVrrpProto", -302}, {"badVrrpLen", -303},
           {"badVrrpVersion", -304}, {"badVrrpChecksum", -305}, {"vrrpVridMacMismatch", -306},
           {"badVrrpAuth", -307}, {"badVrrpLinkLocal", -308}, {"nextHdrIsNotAh", -400}, {"badAhLen", -401},
           {"nonAhHmac96", -402}, {"noError", 0})

}  // namespace Orvan
