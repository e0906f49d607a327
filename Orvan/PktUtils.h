#pragma once
// The packet checks: the library's gate for packets from the network, and a few utilities
// over the same headers.
//
// A check returns noError or the code of the first test that failed; on any bytes at all it
// never reads outside the packet, throws or stops the process. The frame checks compare every
// length they read with the bytes the packet holds and hand back overlay pointers into its
// first segment only when the headers and the payload they announce lie wholly in that
// segment (a packet whose announced bytes run past it gives pktTooShort). The functions that
// take raw header pointers cannot know the packet: their trusting forms rely on a frame check
// having passed on the same packet, and each has a form that takes the bytes held, which is
// the one to use on anything else. Traces go to the facility "PktUtils" as "<unknown>".
#include <Kel/Ptr.h>
#include <Orvan/AhHdr.h>
#include <Orvan/EthAddr.h>
#include <Orvan/Ethernet.h>
#include <Orvan/Icmp6Hdr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ip6Hdr.h>
#include <Orvan/IpHdr.h>
#include <Orvan/Pkt.h>
#include <Orvan/PktErrors.h>

namespace Orvan {

// An untagged Ethernet frame carrying IPv4, from the start of the packet's first segment.
// ethHdr is set on every call (null for a packet with no segment); ipHdr 14 bytes further
// once the Ethernet tests pass. Results: pktTooShort (fewer than 34 bytes, or a first segment
// that does not hold the frame up to the end of the IPv4 total length), wrongEthType,
// nonIpHdr (version not 4, or a header length below 5 words), badIpPayloadLen,
// badIpHdrChecksum. Trailing bytes after the IPv4 packet are allowed. Writes nothing.
PktErrors checkEthIpHdr(Kel::Ptr<Pkt> const& pkt, EthHdr*& ethHdr, IpHdr*& ipHdr);

// The same for IPv6: pktTooShort (fewer than 54 bytes, or a first segment that does not hold
// the payload length), wrongEthType, nonIp6Hdr, badIp6PayloadLen. The next header is not
// examined. Once it passes, the IPv6 packet of 40 + payloadLen() bytes lies at ip6Hdr.
PktErrors checkEthIp6Hdr(Kel::Ptr<Pkt> const& pkt, EthHdr*& ethHdr, Ip6Hdr*& ip6Hdr);

// The ICMPv6 functions take the message to follow the IPv6 header and to be exactly its
// payloadLen() bytes long.
//
// The trusting forms read and write payloadLen() bytes of the packet without knowing how
// many it holds: they are safe only after checkEthIp6Hdr passed on the same packet (for
// setIcmp6CheckSum: on a message the caller built with that many bytes). Everything else
// calls the forms that take the bytes held.

// The IPv6 packet carries ICMPv6 (next header 58) with a right checksum. icmp6Hdr is set to
// ip6Hdr + 40 once the next-header and length tests pass. Results: nextHdrIsNotIcmp6,
// badIp6PayloadLen (below 4 bytes, or beyond those held), badIcmp6Checksum; the bounded form
// also pktTooShort when the 40-byte header is not held. Writes nothing.
PktErrors checkIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr*& icmp6Hdr);
// ip6Bytes: the bytes held from ip6Hdr on.
PktErrors checkIcmp6CheckSum(Ip6Hdr* ip6Hdr, U32 ip6Bytes, Icmp6Hdr*& icmp6Hdr);

// Writes the right checksum into the message at icmp6Hdr (which need not follow ip6Hdr),
// over its pseudo-header from ip6Hdr. Results: noError, nextHdrIsNotIcmp6, badIp6PayloadLen
// (a payload length below the 4-byte header, or beyond icmp6Bytes), nothing written but on
// noError.
PktErrors setIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr);
// icmp6Bytes: the bytes held from icmp6Hdr on.
PktErrors setIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, U32 icmp6Bytes);

// Walks and validates every option of a router solicitation (options from byte 8) or a
// neighbour solicitation or advertisement (from byte 24), and sets `option` to the last one
// of type optionType; `option` is not written when there is none. Results: noError,
// icmp6TypeNotSupported (any other type, router advertisements included),
// icmp6OptLenExceedPayloadLen, icmp6OptLenZero, badIp6PayloadLen (a payload length below the
// 4-byte header, or beyond icmp6Bytes). Writes nothing.
PktErrors getIcmp6Opt(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, Icmp6OptionCommonHdr*& option,
                      Icmp6OptionTypeNumber optionType);
// icmp6Bytes: the bytes held from icmp6Hdr on.
PktErrors getIcmp6Opt(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, U32 icmp6Bytes, Icmp6OptionCommonHdr*& option,
                      Icmp6OptionTypeNumber optionType);

// IP Authentication Header with HMAC-MD5-96 (RFC 4302, RFC 2403). The key is the caller's,
// 16 bytes (a shorter one padded with zeros).

// The bytes the integrity check can cover: a larger AH packet is refused.
inline constexpr U32 ahImageBytes = 1500;

// The IPv4 header is followed by an AH whose lengths fit the IPv4 payload, with at least one
// byte after it. ahHdr is set to ipHdr + headerBytes() once the protocol and the first
// length test pass. Results: nextHdrIsNotAh, badAhLen (a payload too short for the AH or its
// authentication data, or an IPv4 packet larger than ahImageBytes). The trusting form reads
// the AH inside the payload length: safe only after checkEthIpHdr passed on the same packet.
PktErrors checkIpAhHdr(IpHdr* ipHdr, AhHdr*& ahHdr);
// ipBytes: the bytes held from ipHdr on. Also pktTooShort (fewer than 20 held), nonIpHdr (a
// header length below 5 words) and badIpPayloadLen (a total length beyond those held).
PktErrors checkIpAhHdr(IpHdr* ipHdr, U32 ipBytes, AhHdr*& ahHdr);

// The full 16-byte HMAC-MD5 of the packet as the integrity check sees it: the IPv4 header
// with TOS, TTL, fragment offset and checksum zeroed, the AH with its authentication data
// zeroed, and the `len` bytes of `data` that follow the AH. Reads the header's
// headerBytes(), the AH's fixed 12 bytes and `data`; writes only `digest`. badAhLen, with
// `digest` untouched, when the image would exceed ahImageBytes; nonAhHmac96, with `digest`
// zeroed, when MD5 cannot be had from the crypto library. Safe on any thread.
PktErrors ahHmac96FromPkt(IpHdr const* ipHdr, AhHdr const* ahHdr, U8 const* data, U32 len, U8 const* key,
                          U8* digest);

// HMAC-MD5 (RFC 2104) of `len` bytes (none when len is below 1) with a 16-byte key. digest
// is zeroed when MD5 cannot be had from the crypto library.
void computeHmac96(U8 const* data, S32 len, U8 const* key, U8* digest);

// Whether the AH carries a 96-bit ICV (length field 4) equal to the first 12 bytes of
// digest, compared in constant time. Reads the 12 bytes after the AH's fixed part: safe
// after checkIpAhHdr passed.
bool ahHmac96IcvMatches(AhHdr const* ahHdr, U8 const* digest) noexcept;

// Utilities.

// Whether the IPv4 header at the packet's offsetFront() carries a Router Alert option of
// value 0 (RFC 2113). The scan ends with false at any malformed option and never runs past
// the header's length nor the packet's offsetBytes(). Writes nothing.
bool routerAlertOptionSet(Kel::Ptr<Pkt> pkt);

// fe80::/64 with the modified EUI-64 interface identifier of the MAC (RFC 4291).
Ip6Addr ip6LinkLocalFromMac(EthAddr const& mac) noexcept;

// Results of getNextProtoHdr.
inline constexpr S32 nextProtoHdrFound = 0;
inline constexpr S32 nextProtoHdrNotFound = -1;

// Whether the IPv6 header's chain leads to `protocol`: nextProtoHdrFound when the fixed
// header names it (nextProtoHdr is then not written) or when hop-by-hop, routing,
// destination-options and fragment headers lead to it (*nextProtoHdr is then set to its
// first byte, when nextProtoHdr is not null); nextProtoHdrNotFound when the chain ends,
// reaches another header or runs past the payload length. Always returns: every header
// followed is at least 8 bytes long and lies within the payload. The trusting form takes
// payloadLen() as held: safe only after checkEthIp6Hdr passed on the same packet.
S32 getNextProtoHdr(Ip6Hdr* ip6Hdr, U32 protocol, U8** nextProtoHdr);
// ip6Bytes: the bytes held from ip6Hdr on; the walk stays within them too.
S32 getNextProtoHdr(Ip6Hdr* ip6Hdr, U32 ip6Bytes, U32 protocol, U8** nextProtoHdr);

}  // namespace Orvan
