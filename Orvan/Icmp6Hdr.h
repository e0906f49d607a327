#pragma once
// ICMPv6: the message header and its pseudo-header, the bodies of router and neighbour
// solicitations and advertisements and of packet too big, and the neighbour-discovery
// options that follow those bodies (link-layer address, prefix information, MTU, DNS servers
// and DNS search list). Nothing here finds or counts options: the option walk of the packet
// checks (Orvan/PktUtils.h) or the user locates one and lays the overlay there.
#include <Kel/Assert.h>
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/EthAddr.h>
#include <Orvan/HdrChecksum.h>
#include <Orvan/HdrWrapper.h>
#include <Orvan/Ip6Addr.h>

#include <iosfwd>

namespace Orvan {

enum class Icmp6TypeNumber : U32 {
  icmp6TypeUnknown = 0,
  icmp6TypeDestUnReachable = 1,
  icmp6TypePacketTooBig = 2,
  icmp6TypeTimeExceeded = 3,
  icmp6TypeParameterProblem = 4,
  icmp6TypeEchoRequest = 128,
  icmp6TypeEchoReply = 129,
  icmp6TypeRouterSolicitation = 133,
  icmp6TypeRouterAdvertisement = 134,
  icmp6TypeNeighborSolicitation = 135,
  icmp6TypeNeighborAdvertisement = 136,
};
ORVAN_ENUM(Icmp6TypeNumber, "Icmp6TypeNumber", {"icmp6TypeUnknown", 0}, {"icmp6TypeDestUnReachable", 1},
           {"icmp6TypePacketTooBig", 2}, {"icmp6TypeTimeExceeded", 3}, {"icmp6TypeParameterProblem", 4},
           {"icmp6TypeEchoRequest", 128}, {"icmp6TypeEchoReply", 129}, {"icmp6TypeRouterSolicitation", 133},
           {"icmp6TypeRouterAdvertisement", 134}, {"icmp6TypeNeighborSolicitation", 135},
           {"icmp6TypeNeighborAdvertisement", 136})

// Every member but the catch-all is a type byte this decoder knows; 130 to 132 are not.
constexpr Icmp6TypeNumber icmp6TypeNumberOf(U8 b) noexcept {
  switch (b) {
    case 1: case 2: case 3: case 4: case 128: case 129: case 133: case 134: case 135: case 136:
      return Icmp6TypeNumber(b);
    default:
      return Icmp6TypeNumber::icmp6TypeUnknown;
  }
}

// The two-bit default router preference of a router advertisement.
enum class Icmp6RouterAdvtRouterPreferenceType : U32 { medium = 0, high = 1, reserved = 2, low = 3 };
ORVAN_ENUM(Icmp6RouterAdvtRouterPreferenceType, "Icmp6RouterAdvtRouterPreferenceType", {"medium", 0},
           {"high", 1}, {"reserved", 2}, {"low", 3})

enum class Icmp6OptionTypeNumber : U32 {
  icmp6OptionTypeUnknown = 0,
  icmp6OptionTypeSrcLinkLayerAddr = 1,
  icmp6OptionTypeTgtLinkLayerAddr = 2,
  icmp6OptionTypePrefixInformation = 3,
  icmp6OptionTypeRedirectedHeader = 4,
  icmp6OptionTypeMtu = 5,
  icmp6OptionTypeDnsServerInformation = 25,
  icmp6OptionTypeDnsSuffixInformation = 31,
};
ORVAN_ENUM(Icmp6OptionTypeNumber, "Icmp6OptionTypeNumber", {"icmp6OptionTypeUnknown", 0},
           {"icmp6OptionTypeSrcLinkLayerAddr", 1}, {"icmp6OptionTypeTgtLinkLayerAddr", 2},
           {"icmp6OptionTypePrefixInformation", 3}, {"icmp6OptionTypeRedirectedHeader", 4},
           {"icmp6OptionTypeMtu", 5}, {"icmp6OptionTypeDnsServerInformation", 25},
           {"icmp6OptionTypeDnsSuffixInformation", 31})

constexpr Icmp6OptionTypeNumber icmp6OptionTypeNumberOf(U8 b) noexcept {
  switch (b) {
    case 1: case 2: case 3: case 4: case 5: case 25: case 31:
      return Icmp6OptionTypeNumber(b);
    default:
      return Icmp6OptionTypeNumber::icmp6OptionTypeUnknown;
  }
}

// The IPv6 pseudo-header that the ICMPv6 checksum covers before the message, as its 40 wire
// bytes.
class Icmp6PseudoHdr {
 public:
  ORVAN_HDR_FIELD(Ip6Addr, src)
  ORVAN_HDR_FIELD(Ip6Addr, dst)
  // The length of the ICMPv6 message in bytes.
  ORVAN_HDR_FIELD(NetU32, icmp6Len)
  ORVAN_HDR_FIELD_RAW(U16, zeros16)
  ORVAN_HDR_FIELD(U8, zeros8)
  ORVAN_HDR_FIELD(U8, nextHeader)

 public:
  static constexpr U8 icmp6NextHeader = 58;

  constexpr Icmp6PseudoHdr() noexcept { nextHeader_ = icmp6NextHeader; }
  constexpr Icmp6PseudoHdr(Ip6Addr const& src, Ip6Addr const& dst, U32 icmp6Len) noexcept
      : src_(src), dst_(dst), icmp6Len_(icmp6Len) {
    nextHeader_ = icmp6NextHeader;
  }

  constexpr U32 icmp6LenU32() const noexcept { return icmp6Len_.value(); }
  constexpr void icmp6LenU32Is(U32 v) noexcept { icmp6Len_.valueIs(v); }

  // The sum of its twenty big-endian words, unfolded: the seed of the message's checksum.
  U32 checksumSum() const noexcept;

  friend bool operator==(Icmp6PseudoHdr const& a, Icmp6PseudoHdr const& b) noexcept {
    return a.src_ == b.src_ && a.dst_ == b.dst_ && a.icmp6Len_ == b.icmp6Len_ && a.zeros16() == b.zeros16() &&
           a.zeros8_ == b.zeros8_ && a.nextHeader_ == b.nextHeader_;
  }
};
static_assert(sizeof(Icmp6PseudoHdr) == 40 && alignof(Icmp6PseudoHdr) == 1);

Kel::String8 valueToStrep(Icmp6PseudoHdr const& h);
std::ostream& operator<<(std::ostream& os, Icmp6PseudoHdr const& h);

class Icmp6Hdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6Hdr)
  ORVAN_HDR_FIELD(U8, type)
  ORVAN_HDR_FIELD(U8, code)
  ORVAN_HDR_FIELD(IpChecksum, checksum)

 public:
  constexpr Icmp6TypeNumber typeNum() const noexcept { return icmp6TypeNumberOf(type_); }
  constexpr void typeNumIs(Icmp6TypeNumber t) noexcept { type_ = U8(t); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }

  // The Internet checksum of the pseudo-header followed by the low 16 bits of its icmp6Len
  // in bytes from this header's start, the checksum field as it is: 0 over a message whose
  // checksum is right. The caller makes sure those bytes are there.
  IpChecksum computedChecksum(Icmp6PseudoHdr const& pseudo) const noexcept;
};
ORVAN_HDR_SIZE(Icmp6Hdr, 4);

// "type: 135, code: 0, checksum: <IpChecksum text>", then an end of line.
std::ostream& operator<<(std::ostream& os, Icmp6Hdr const* h);

class Icmp6RouterSolicitationHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6RouterSolicitationHdr)
  ORVAN_HDR_FIELD(NetU32, reserved)

 public:
  constexpr U32 reservedU32() const noexcept { return reserved_.value(); }
  constexpr void reservedU32Is(U32 v) noexcept { reserved_.valueIs(v); }
};
ORVAN_HDR_SIZE(Icmp6RouterSolicitationHdr, 4);

class Icmp6RouterAdvertisementFlagsField : public NetU8 {
  using Managed = Bits<U8, 7, 1>;
  using Other = Bits<U8, 6, 1>;
  using HomeAgent = Bits<U8, 5, 1>;
  using Preference = Bits<U8, 3, 2>;
  using Proxy = Bits<U8, 2, 1>;
  using Reserved = Bits<U8, 0, 2>;

 public:
  using NetU8::NetU8;
  constexpr bool managedConfigFlag() const noexcept { return Managed::of(*this) != 0; }
  constexpr void managedConfigFlagIs(bool b) noexcept { Managed::in(*this, b); }
  constexpr bool otherConfigFlag() const noexcept { return Other::of(*this) != 0; }
  constexpr void otherConfigFlagIs(bool b) noexcept { Other::in(*this, b); }
  constexpr bool homeAgentFlag() const noexcept { return HomeAgent::of(*this) != 0; }
  constexpr void homeAgentFlagIs(bool b) noexcept { HomeAgent::in(*this, b); }
  constexpr U8 routerPreference() const noexcept { return Preference::of(*this); }
  constexpr void routerPreferenceIs(U8 v) noexcept { Preference::in(*this, v); }
  constexpr bool neighborDiscoveryProxyFlag() const noexcept { return Proxy::of(*this) != 0; }
  constexpr void neighborDiscoveryProxyFlagIs(bool b) noexcept { Proxy::in(*this, b); }
  constexpr U8 reservedFlag() const noexcept { return Reserved::of(*this); }
  constexpr void reservedFlagIs(U8 v) noexcept { Reserved::in(*this, v); }
};

class Icmp6RouterAdvertisementHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6RouterAdvertisementHdr)
  ORVAN_HDR_FIELD(U8, curHopLimit)
  ORVAN_HDR_FIELD(Icmp6RouterAdvertisementFlagsField, flags)
  ORVAN_HDR_FIELD(NetU16, routerLifetime)
  ORVAN_HDR_FIELD(NetU32, reachableTime)
  ORVAN_HDR_FIELD(NetU32, retransTimer)

 public:
  constexpr U16 routerLifetimeU16() const noexcept { return routerLifetime_.value(); }
  constexpr void routerLifetimeU16Is(U16 v) noexcept { routerLifetime_.valueIs(v); }
  constexpr U32 reachableTimeU32() const noexcept { return reachableTime_.value(); }
  constexpr void reachableTimeU32Is(U32 v) noexcept { reachableTime_.valueIs(v); }
  constexpr U32 retransTimerU32() const noexcept { return retransTimer_.value(); }
  constexpr void retransTimerU32Is(U32 v) noexcept { retransTimer_.valueIs(v); }

  constexpr bool managedConfigFlag() const noexcept { return flags_.managedConfigFlag(); }
  constexpr void managedConfigFlagIs(bool b) noexcept { flags_.managedConfigFlagIs(b); }
  constexpr bool otherConfigFlag() const noexcept { return flags_.otherConfigFlag(); }
  constexpr void otherConfigFlagIs(bool b) noexcept { flags_.otherConfigFlagIs(b); }
  constexpr bool homeAgentFlag() const noexcept { return flags_.homeAgentFlag(); }
  constexpr void homeAgentFlagIs(bool b) noexcept { flags_.homeAgentFlagIs(b); }
  constexpr Icmp6RouterAdvtRouterPreferenceType routerPreference() const noexcept {
    return Icmp6RouterAdvtRouterPreferenceType(flags_.routerPreference());
  }
  void routerPreferenceIs(Icmp6RouterAdvtRouterPreferenceType value) noexcept {
    KEL_ASSERT_TEXT(U32(value) <= 3, "value <= 3");
    flags_.routerPreferenceIs(U8(value));
  }
  constexpr bool neighborDiscoveryProxyFlag() const noexcept { return flags_.neighborDiscoveryProxyFlag(); }
  constexpr void neighborDiscoveryProxyFlagIs(bool b) noexcept { flags_.neighborDiscoveryProxyFlagIs(b); }
  constexpr U8 reservedFlag() const noexcept { return flags_.reservedFlag(); }
  constexpr void reservedFlagIs(U8 v) noexcept { flags_.reservedFlagIs(v); }
};
ORVAN_HDR_SIZE(Icmp6RouterAdvertisementHdr, 12);

class Icmp6NeighborSolicitationHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6NeighborSolicitationHdr)
  ORVAN_HDR_FIELD_RAW(U32, reserved)
  ORVAN_HDR_FIELD(Ip6Addr, targetIp6Addr)
};
ORVAN_HDR_SIZE(Icmp6NeighborSolicitationHdr, 20);

class Icmp6NeighborAdvertiseFlagsField : public NetBytes<Icmp6NeighborAdvertiseFlagsField, U32> {
  using Router = Bits<U32, 31, 1>;
  using Solicited = Bits<U32, 30, 1>;
  using Override = Bits<U32, 29, 1>;
  using Reserved = Bits<U32, 0, 29>;

 public:
  static constexpr char typeName[] = "Orvan::Icmp6NeighborAdvertiseFlagsField";
  using NetBytes::NetBytes;
  constexpr bool senderIsRouter() const noexcept { return Router::of(*this) != 0; }
  constexpr void senderIsRouterIs(bool b) noexcept { Router::in(*this, b); }
  constexpr bool solicited() const noexcept { return Solicited::of(*this) != 0; }
  constexpr void solicitedIs(bool b) noexcept { Solicited::in(*this, b); }
  constexpr bool override() const noexcept { return Override::of(*this) != 0; }
  constexpr void overrideIs(bool b) noexcept { Override::in(*this, b); }
  constexpr U32 reserved() const noexcept { return Reserved::of(*this); }
  constexpr void reservedIs(U32 v) noexcept { Reserved::in(*this, v); }
};

class Icmp6NeighborAdvertisementHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6NeighborAdvertisementHdr)
  ORVAN_HDR_FIELD(Icmp6NeighborAdvertiseFlagsField, flags)
  ORVAN_HDR_FIELD(Ip6Addr, targetIp6Addr)

 public:
  constexpr bool senderIsRouter() const noexcept { return flags_.senderIsRouter(); }
  constexpr void senderIsRouterIs(bool b) noexcept { flags_.senderIsRouterIs(b); }
  constexpr bool solicited() const noexcept { return flags_.solicited(); }
  constexpr void solicitedIs(bool b) noexcept { flags_.solicitedIs(b); }
  constexpr bool override() const noexcept { return flags_.override(); }
  constexpr void overrideIs(bool b) noexcept { flags_.overrideIs(b); }
  constexpr U32 reserved() const noexcept { return flags_.reserved(); }
  constexpr void reservedIs(U32 v) noexcept { flags_.reservedIs(v); }
};
ORVAN_HDR_SIZE(Icmp6NeighborAdvertisementHdr, 20);

class Icmp6PacketTooBigHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6PacketTooBigHdr)
  ORVAN_HDR_FIELD(NetU32, mtu)

 public:
  constexpr U32 mtuU32() const noexcept { return mtu_.value(); }
  constexpr void mtuU32Is(U32 v) noexcept { mtu_.valueIs(v); }
};
ORVAN_HDR_SIZE(Icmp6PacketTooBigHdr, 4);

// The start of every neighbour-discovery option.
class Icmp6OptionCommonHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Icmp6OptionCommonHdr)
  ORVAN_HDR_FIELD(U8, type)
  // The whole option's length in units of 8 bytes.
  ORVAN_HDR_FIELD(U8, length)

 public:
  static constexpr U32 lengthUnit = 8;
  constexpr Icmp6OptionTypeNumber typeNum() const noexcept { return icmp6OptionTypeNumberOf(type_); }
  constexpr void typeNumIs(Icmp6OptionTypeNumber t) noexcept { type_ = U8(t); }
};
ORVAN_HDR_SIZE(Icmp6OptionCommonHdr, 2);

// The option overlays: each is all zero bytes when default constructed, type and length
// included, for the user to set.

// Type 1 (source) or 2 (target), length 1.
class Icmp6HdrSrcTgtLinkLayerAddrOption : public Icmp6OptionCommonHdr {
 public:
  ORVAN_HDR_UNIT(Icmp6HdrSrcTgtLinkLayerAddrOption)
  ORVAN_HDR_FIELD(EthAddr, linkLayerAddress)
};
ORVAN_HDR_SIZE(Icmp6HdrSrcTgtLinkLayerAddrOption, 8);

class Icmp6PrefixInfoOptionFlagsField : public NetU8 {
  using OnLink = Bits<U8, 7, 1>;
  using AutoAddress = Bits<U8, 6, 1>;
  using Reserved1 = Bits<U8, 0, 6>;

 public:
  using NetU8::NetU8;
  constexpr bool onLinkFlag() const noexcept { return OnLink::of(*this) != 0; }
  constexpr void onLinkFlagIs(bool b) noexcept { OnLink::in(*this, b); }
  constexpr bool autoAddressFlag() const noexcept { return AutoAddress::of(*this) != 0; }
  constexpr void autoAddressFlagIs(bool b) noexcept { AutoAddress::in(*this, b); }
  constexpr U8 reserved1() const noexcept { return Reserved1::of(*this); }
  constexpr void reserved1Is(U8 v) noexcept { Reserved1::in(*this, v); }
};

// Type 3, length 4.
class Icmp6HdrPrefixInfoOption : public Icmp6OptionCommonHdr {
 public:
  ORVAN_HDR_UNIT(Icmp6HdrPrefixInfoOption)
  ORVAN_HDR_FIELD(U8, prefixLength)
  ORVAN_HDR_FIELD(Icmp6PrefixInfoOptionFlagsField, flags)
  ORVAN_HDR_FIELD(NetU32, validLifetime)
  ORVAN_HDR_FIELD(NetU32, preferredLifetime)
  ORVAN_HDR_FIELD_RAW(U32, reserved2)
  ORVAN_HDR_FIELD(Ip6Addr, prefix)

 public:
  constexpr U32 validLifetimeU32() const noexcept { return validLifetime_.value(); }
  constexpr void validLifetimeU32Is(U32 v) noexcept { validLifetime_.valueIs(v); }
  constexpr U32 preferredLifetimeU32() const noexcept { return preferredLifetime_.value(); }
  constexpr void preferredLifetimeU32Is(U32 v) noexcept { preferredLifetime_.valueIs(v); }
  constexpr bool onLinkFlag() const noexcept { return flags_.onLinkFlag(); }
  constexpr void onLinkFlagIs(bool b) noexcept { flags_.onLinkFlagIs(b); }
  constexpr bool autoAddressFlag() const noexcept { return flags_.autoAddressFlag(); }
  constexpr void autoAddressFlagIs(bool b) noexcept { flags_.autoAddressFlagIs(b); }
  constexpr U8 reserved1Flag() const noexcept { return flags_.reserved1(); }
  constexpr void reserved1FlagIs(U8 v) noexcept { flags_.reserved1Is(v); }
};
ORVAN_HDR_SIZE(Icmp6HdrPrefixInfoOption, 32);

// Type 5, length 1.
class Icmp6HdrMtuOption : public Icmp6OptionCommonHdr {
 public:
  ORVAN_HDR_UNIT(Icmp6HdrMtuOption)
  ORVAN_HDR_FIELD_RAW(U16, reserved)
  ORVAN_HDR_FIELD(NetU32, mtu)

 public:
  constexpr U32 mtuU32() const noexcept { return mtu_.value(); }
  constexpr void mtuU32Is(U32 v) noexcept { mtu_.valueIs(v); }
};
ORVAN_HDR_SIZE(Icmp6HdrMtuOption, 8);

// Type 25. On the wire 8 + 16 * n bytes for n servers (length 1 + 2 * n); the overlay
// reaches the first server, the wrapper every one the option holds.
class Icmp6HdrDnsServerInfoOption : public Icmp6OptionCommonHdr {
 public:
  ORVAN_HDR_UNIT(Icmp6HdrDnsServerInfoOption)
  ORVAN_HDR_FIELD_RAW(U16, reserved)
  ORVAN_HDR_FIELD(NetU32, lifetime)
  ORVAN_HDR_FIELD(Ip6Addr, dnsServers)

 public:
  static constexpr U32 fixedBytes = 8;
  constexpr U32 lifetimeU32() const noexcept { return lifetime_.value(); }
  constexpr void lifetimeU32Is(U32 v) noexcept { lifetime_.valueIs(v); }
};
ORVAN_HDR_SIZE(Icmp6HdrDnsServerInfoOption, 24);

// Type 31: the fixed part. The search list follows from byte 8 to the end of the option, as
// domain names in the DNS wire form (labels of 1 to 63 bytes, each name ended by a zero
// byte) padded with zero bytes; the wrapper's dnsSuffixes reads and writes it.
class Icmp6HdrDnsSuffixInfoOption : public Icmp6OptionCommonHdr {
 public:
  ORVAN_HDR_UNIT(Icmp6HdrDnsSuffixInfoOption)
  ORVAN_HDR_FIELD_RAW(U16, reserved)
  ORVAN_HDR_FIELD(NetU32, lifetime)

 public:
  constexpr U32 lifetimeU32() const noexcept { return lifetime_.value(); }
  constexpr void lifetimeU32Is(U32 v) noexcept { lifetime_.valueIs(v); }
};
ORVAN_HDR_SIZE(Icmp6HdrDnsSuffixInfoOption, 8);

// The search list in the DNS wire form of n bytes as text: the names with their labels
// joined by '.', separated by one space. Reading stops at the first malformed label (a
// length beyond the bytes, or above 63) and keeps the names completed before it.
Kel::String8 dnsSearchListText(U8 const* bytes, U32 n);
// Writes `text` (names separated by spaces) in the wire form into n bytes, the rest zero.
// False, with nothing written, when a label is empty or longer than 63 bytes or the list
// does not fit.
bool dnsSearchListIs(Kel::String8 const& text, U8* bytes, U32 n) noexcept;

// Wrappers. The offset of a body wrapper is the body's, four bytes after the ICMPv6 header.

// Besides the header's fields it keeps the pseudo-header's inputs, all zero until set, for
// computedChecksum.
class Icmp6HdrWrapper : public PseudoHdrAddrs<ChecksumHdrWrapper<Icmp6Hdr>, Ip6Addr> {
 public:
  using PseudoHdrAddrs::PseudoHdrAddrs;

  Icmp6TypeNumber typeNum() const noexcept { return header_->typeNum(); }
  void typeNumIs(Icmp6TypeNumber t) noexcept { header_->typeNumIs(t); }
  U8 code() const noexcept { return header_->code(); }
  void codeIs(U8 v) noexcept { header_->codeIs(v); }
  U32 icmp6LenU32() const noexcept { return icmp6LenU32_; }
  void icmp6LenU32Is(U32 v) noexcept { icmp6LenU32_ = v; }

  // The checksum over the pseudo-header of ipSrc, ipDst and icmp6LenU32 and the message,
  // read only when the packet holds the bytes it covers; otherwise truncatedChecksum, which
  // no message gives (the pseudo-header's next header alone keeps the sum from being zero).
  U16 computedChecksum() const noexcept {
    Icmp6PseudoHdr const pseudo(ipSrc_, ipDst_, icmp6LenU32_);
    return holds(U16(icmp6LenU32_)) ? header_->computedChecksum(pseudo).value() : truncatedChecksum;
  }

 private:
  U32 icmp6LenU32_ = 0;
};

class Icmp6RouterAdvertisementHdrWrapper : public HdrWrapper<Icmp6RouterAdvertisementHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U8 curHopLimit() const noexcept { return header_->curHopLimit(); }
  void curHopLimitIs(U8 v) noexcept { header_->curHopLimitIs(v); }
  bool managedConfigFlag() const noexcept { return header_->managedConfigFlag(); }
  void managedConfigFlagIs(bool b) noexcept { header_->managedConfigFlagIs(b); }
  bool otherConfigFlag() const noexcept { return header_->otherConfigFlag(); }
  void otherConfigFlagIs(bool b) noexcept { header_->otherConfigFlagIs(b); }
  bool homeAgentFlag() const noexcept { return header_->homeAgentFlag(); }
  void homeAgentFlagIs(bool b) noexcept { header_->homeAgentFlagIs(b); }
  Icmp6RouterAdvtRouterPreferenceType routerPreference() const noexcept { return header_->routerPreference(); }
  void routerPreferenceIs(Icmp6RouterAdvtRouterPreferenceType p) noexcept { header_->routerPreferenceIs(p); }
  bool neighborDiscoveryProxyFlag() const noexcept { return header_->neighborDiscoveryProxyFlag(); }
  void neighborDiscoveryProxyFlagIs(bool b) noexcept { header_->neighborDiscoveryProxyFlagIs(b); }
  U8 reservedFlag() const noexcept { return header_->reservedFlag(); }
  void reservedFlagIs(U8 v) noexcept { header_->reservedFlagIs(v); }
  U16 routerLifetimeU16() const noexcept { return header_->routerLifetimeU16(); }
  void routerLifetimeU16Is(U16 v) noexcept { header_->routerLifetimeU16Is(v); }
  U32 reachableTimeU32() const noexcept { return header_->reachableTimeU32(); }
  void reachableTimeU32Is(U32 v) noexcept { header_->reachableTimeU32Is(v); }
  U32 retransTimerU32() const noexcept { return header_->retransTimerU32(); }
  void retransTimerU32Is(U32 v) noexcept { header_->retransTimerU32Is(v); }
};

class Icmp6RouterSolicitationHdrWrapper : public HdrWrapper<Icmp6RouterSolicitationHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U32 reservedU32() const noexcept { return header_->reservedU32(); }
  void reservedU32Is(U32 v) noexcept { header_->reservedU32Is(v); }
};

class Icmp6NeighborSolicitationHdrWrapper : public HdrWrapper<Icmp6NeighborSolicitationHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U32 reserved() const noexcept { return header_->reserved(); }
  void reservedIs(U32 v) noexcept { header_->reservedIs(v); }
  Ip6Addr targetIp6Addr() const noexcept { return header_->targetIp6Addr(); }
  void targetIp6AddrIs(Ip6Addr const& a) noexcept { header_->targetIp6AddrIs(a); }
};

class Icmp6NeighborAdvertisementHdrWrapper : public HdrWrapper<Icmp6NeighborAdvertisementHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  Ip6Addr targetIp6Addr() const noexcept { return header_->targetIp6Addr(); }
  void targetIp6AddrIs(Ip6Addr const& a) noexcept { header_->targetIp6AddrIs(a); }
  bool senderIsRouter() const noexcept { return header_->senderIsRouter(); }
  void senderIsRouterIs(bool b) noexcept { header_->senderIsRouterIs(b); }
  bool solicited() const noexcept { return header_->solicited(); }
  void solicitedIs(bool b) noexcept { header_->solicitedIs(b); }
  bool override() const noexcept { return header_->override(); }
  void overrideIs(bool b) noexcept { header_->overrideIs(b); }
  U32 reserved() const noexcept { return header_->reserved(); }
  void reservedIs(U32 v) noexcept { header_->reservedIs(v); }
};

class Icmp6PacketTooBigHdrWrapper : public HdrWrapper<Icmp6PacketTooBigHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U32 mtuU32() const noexcept { return header_->mtuU32(); }
  void mtuU32Is(U32 v) noexcept { header_->mtuU32Is(v); }
};

// The two link-layer address wrappers are distinct classes over one overlay; neither checks
// the option's type.
class Icmp6HdrLinkLayerAddrOptionWrapper : public HdrWrapper<Icmp6HdrSrcTgtLinkLayerAddrOption> {
 public:
  using HdrWrapper::HdrWrapper;

  Icmp6OptionTypeNumber typeNum() const noexcept { return header_->typeNum(); }
  void typeNumIs(Icmp6OptionTypeNumber t) noexcept { header_->typeNumIs(t); }
  U8 length() const noexcept { return header_->length(); }
  void lengthIs(U8 v) noexcept { header_->lengthIs(v); }
  EthAddr linkLayerAddress() const noexcept { return header_->linkLayerAddress(); }
  void linkLayerAddressIs(EthAddr const& a) noexcept { header_->linkLayerAddressIs(a); }
};

class Icmp6HdrSrcLinkLayerAddrOptionWrapper : public Icmp6HdrLinkLayerAddrOptionWrapper {
 public:
  using Icmp6HdrLinkLayerAddrOptionWrapper::Icmp6HdrLinkLayerAddrOptionWrapper;
};

class Icmp6HdrTgtLinkLayerAddrOptionWrapper : public Icmp6HdrLinkLayerAddrOptionWrapper {
 public:
  using Icmp6HdrLinkLayerAddrOptionWrapper::Icmp6HdrLinkLayerAddrOptionWrapper;
};

class Icmp6HdrPrefixInfoOptionWrapper : public HdrWrapper<Icmp6HdrPrefixInfoOption> {
 public:
  using HdrWrapper::HdrWrapper;

  Icmp6OptionTypeNumber typeNum() const noexcept { return header_->typeNum(); }
  void typeNumIs(Icmp6OptionTypeNumber t) noexcept { header_->typeNumIs(t); }
  U8 length() const noexcept { return header_->length(); }
  void lengthIs(U8 v) noexcept { header_->lengthIs(v); }
  U8 prefixLength() const noexcept { return header_->prefixLength(); }
  void prefixLengthIs(U8 v) noexcept { header_->prefixLengthIs(v); }
  bool onLinkFlag() const noexcept { return header_->onLinkFlag(); }
  void onLinkFlagIs(bool b) noexcept { header_->onLinkFlagIs(b); }
  bool autoAddressFlag() const noexcept { return header_->autoAddressFlag(); }
  void autoAddressFlagIs(bool b) noexcept { header_->autoAddressFlagIs(b); }
  U8 reserved1Flag() const noexcept { return header_->reserved1Flag(); }
  void reserved1FlagIs(U8 v) noexcept { header_->reserved1FlagIs(v); }
  U32 validLifetimeU32() const noexcept { return header_->validLifetimeU32(); }
  void validLifetimeU32Is(U32 v) noexcept { header_->validLifetimeU32Is(v); }
  U32 preferredLifetimeU32() const noexcept { return header_->preferredLifetimeU32(); }
  void preferredLifetimeU32Is(U32 v) noexcept { header_->preferredLifetimeU32Is(v); }
  U32 reserved2() const noexcept { return header_->reserved2(); }
  void reserved2Is(U32 v) noexcept { header_->reserved2Is(v); }
  Ip6Addr prefix() const noexcept { return header_->prefix(); }
  void prefixIs(Ip6Addr const& a) noexcept { header_->prefixIs(a); }
};

class Icmp6HdrMtuOptionWrapper : public HdrWrapper<Icmp6HdrMtuOption> {
 public:
  using HdrWrapper::HdrWrapper;

  Icmp6OptionTypeNumber typeNum() const noexcept { return header_->typeNum(); }
  void typeNumIs(Icmp6OptionTypeNumber t) noexcept { header_->typeNumIs(t); }
  U8 length() const noexcept { return header_->length(); }
  void lengthIs(U8 v) noexcept { header_->lengthIs(v); }
  U16 reserved() const noexcept { return header_->reserved(); }
  void reservedIs(U16 v) noexcept { header_->reservedIs(v); }
  U32 mtuU32() const noexcept { return header_->mtuU32(); }
  void mtuU32Is(U32 v) noexcept { header_->mtuU32Is(v); }
};

// The DNS option wrappers bind without a size test, so that an option can be bound where
// only its start is known to lie; each field is then read only when the packet holds it
// (else it reads 0, or the zero address, or empty text) and written only when it holds it.
template <class H>
class Icmp6DnsOptionWrapperOf : public HdrWrapper<H> {
 public:
  Icmp6DnsOptionWrapperOf(Kel::Ptr<Pkt> const& pkt, U32 offset)
      : HdrWrapper<H>(pkt, offset, typename HdrWrapper<H>::Unchecked{}) {}
  // Binds again, without a test.
  void handleHeader() noexcept { this->bindUnchecked(); }

  Icmp6OptionTypeNumber typeNum() const noexcept {
    return this->holds(2) ? this->header_->typeNum() : Icmp6OptionTypeNumber::icmp6OptionTypeUnknown;
  }
  void typeNumIs(Icmp6OptionTypeNumber t) noexcept {
    if (this->holds(2)) this->header_->typeNumIs(t);
  }
  U8 length() const noexcept { return this->holds(2) ? this->header_->length() : 0; }
  void lengthIs(U8 v) noexcept {
    if (this->holds(2)) this->header_->lengthIs(v);
  }
  U16 reserved() const noexcept { return this->holds(fixed) ? this->header_->reserved() : 0; }
  void reservedIs(U16 v) noexcept {
    if (this->holds(fixed)) this->header_->reservedIs(v);
  }
  U32 lifetimeU32() const noexcept { return this->holds(fixed) ? this->header_->lifetimeU32() : 0; }
  void lifetimeU32Is(U32 v) noexcept {
    if (this->holds(fixed)) this->header_->lifetimeU32Is(v);
  }

 protected:
  static constexpr U32 fixed = 8;
  // The bytes from `at` to the end of the option that the packet holds (0 when its length
  // is not held, or ends before `at`).
  U32 heldOptionBytesFrom(U32 at) const noexcept {
    if (!this->holds(2)) return 0;
    U32 const end = U32(this->header_->length()) * Icmp6OptionCommonHdr::lengthUnit;
    U32 const held = this->heldBytes() < end ? this->heldBytes() : end;
    return held > at ? held - at : 0;
  }
  U8* bytesAt(U32 at) const noexcept { return reinterpret_cast<U8*>(this->header_) + at; }
};

class Icmp6HdrDnsServerInfoOptionWrapper : public Icmp6DnsOptionWrapperOf<Icmp6HdrDnsServerInfoOption> {
 public:
  using Icmp6DnsOptionWrapperOf::Icmp6DnsOptionWrapperOf;

  // The overlay's field: the 16 bytes after the fixed part, whatever the option's length.
  Ip6Addr dnsServers() const noexcept {
    return holds(sizeof(Icmp6HdrDnsServerInfoOption)) ? header_->dnsServers() : Ip6Addr();
  }
  void dnsServersIs(Ip6Addr const& a) noexcept {
    if (holds(sizeof(Icmp6HdrDnsServerInfoOption))) header_->dnsServersIs(a);
  }
  // The servers that both the option's length and the packet's bytes hold.
  U32 dnsServerCount() const noexcept { return heldOptionBytesFrom(fixed) / Ip6Addr::size; }
  // Server i (from 0), or the zero address beyond dnsServerCount().
  Ip6Addr dnsServer(U32 i) const noexcept {
    Ip6Addr a;
    if (i < dnsServerCount()) a.copyFromBuffer(bytesAt(fixed + i * Ip6Addr::size));
    return a;
  }
  // Changes nothing beyond dnsServerCount().
  void dnsServerIs(U32 i, Ip6Addr const& a) noexcept {
    if (i < dnsServerCount()) a.copyToBuffer(bytesAt(fixed + i * Ip6Addr::size));
  }
};

class Icmp6HdrDnsSuffixInfoOptionWrapper : public Icmp6DnsOptionWrapperOf<Icmp6HdrDnsSuffixInfoOption> {
 public:
  using Icmp6DnsOptionWrapperOf::Icmp6DnsOptionWrapperOf;

  // The search list from byte 8 to the end of the option, as far as the packet holds it.
  Kel::String8 dnsSuffixes() const { return dnsSearchListText(bytesAt(fixed), heldOptionBytesFrom(fixed)); }
  // Rewrites the whole list area of the option, which the packet must hold; false, with
  // nothing written, when it does not or the names do not fit (see dnsSearchListIs).
  bool dnsSuffixesIs(Kel::String8 const& text) noexcept {
    if (!this->holds(2)) return false;
    U32 const end = U32(header_->length()) * Icmp6OptionCommonHdr::lengthUnit;
    if (end < fixed || !this->holds(end)) return false;
    return dnsSearchListIs(text, bytesAt(fixed), end - fixed);
  }
};

Kel::Ptr<Icmp6HdrWrapper> icmp6HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6RouterAdvertisementHdrWrapper> icmp6RouterAdvertisementHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                         U32 offset);
Kel::Ptr<Icmp6RouterSolicitationHdrWrapper> icmp6RouterSolicitationHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset);
Kel::Ptr<Icmp6NeighborSolicitationHdrWrapper> icmp6NeighborSolicitationHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                           U32 offset);
Kel::Ptr<Icmp6NeighborAdvertisementHdrWrapper> icmp6NeighborAdvertisementHdrWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6PacketTooBigHdrWrapper> icmp6PacketTooBigHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6HdrSrcLinkLayerAddrOptionWrapper> icmp6HdrSrcLinkLayerAddrOptionWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6HdrTgtLinkLayerAddrOptionWrapper> icmp6HdrTgtLinkLayerAddrOptionWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6HdrPrefixInfoOptionWrapper> icmp6HdrPrefixInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                 U32 offset);
Kel::Ptr<Icmp6HdrMtuOptionWrapper> icmp6HdrMtuOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Icmp6HdrDnsServerInfoOptionWrapper> icmp6HdrDnsServerInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset);
Kel::Ptr<Icmp6HdrDnsSuffixInfoOptionWrapper> icmp6HdrDnsSuffixInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset);

}  // namespace Orvan
