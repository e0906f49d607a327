/*
 * Overlays for IPv6 header bytes, each paired with a wrapper that binds the overlay to a packet
 * and an offset. A wrapper accessor forwards to the overlay behind header_, which takes the value
 * from its own field or, for version, traffic class and flow label, from bits of one shared word.
 * Setters follow the same path back into the header. The padding wrappers go further: they
 * construct their option at the bound place, so they serve to build headers and not to inspect
 * them.
 */
#pragma once
// The IPv6 fixed header and its first word, and the options of hop-by-hop and destination
// options headers: their common start, router alert, Pad1 and PadN.
#include <Orvan/HdrWrapper.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpHdr.h>

#include <iosfwd>
#include <new>

namespace Orvan {

// The upper six bits are the DSCP and the lower two the ECN field: 0xB8 is DSCP 46 with ECN 0.
class IpTrafficClass : public ValueOf<IpTrafficClass, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// 20 bits on the wire.
class IpFlowLabel : public ValueOf<IpFlowLabel, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// The three fields fill the 32 bits exactly (4 + 8 + 20), but the traffic class straddles the
// first two wire bytes, so they are handled as one word. Wire bytes 6B 81 23 45 form 0x6B812345:
// version 6, traffic class 0xB8, flow label 0x12345.
class IpVersionTrafficClassAndFlowLabel : public NetBytes<IpVersionTrafficClassAndFlowLabel, U32> {
  using Version = Bits<U32, 28, 4>;
  using TrafficClass = Bits<U32, 20, 8>;
  using FlowLabel = Bits<U32, 0, 20>;

 public:
  static constexpr char typeName[] = "Orvan::IpVersionTrafficClassAndFlowLabel";
  using NetBytes::NetBytes;
  constexpr U32 version() const noexcept { return Version::of(*this); }
  constexpr void versionIs(U32 v) noexcept { Version::in(*this, v); }
  constexpr U32 trafficClass() const noexcept { return TrafficClass::of(*this); }
  constexpr void trafficClassIs(U32 v) noexcept { TrafficClass::in(*this, v); }
  constexpr U32 flowLabel() const noexcept { return FlowLabel::of(*this); }
  constexpr void flowLabelIs(U32 v) noexcept { FlowLabel::in(*this, v); }
};

// Splits the option byte into its top three bits, which tell a node how to treat the option, and
// the low five. 0x05 gives action 0 and header type 5; 0xC2 gives action 6 and header type 2.
// Comparing headerType() alone therefore ignores the action bits.
class Ip6HdrOptionType : public NetU8 {
  using Action = Bits<U8, 5, 3>;
  using HeaderType = Bits<U8, 0, 5>;

 public:
  using NetU8::NetU8;
  constexpr U8 action() const noexcept { return Action::of(*this); }
  constexpr void actionIs(U8 v) noexcept { Action::in(*this, v); }
  constexpr U8 headerType() const noexcept { return HeaderType::of(*this); }
  constexpr void headerTypeIs(U8 v) noexcept { HeaderType::in(*this, v); }
};

// A next-header byte as the member it names, for the values an IPv6 header chain carries
// (0, 1, 2, 6, 17, 43, 44, 58, 59, 60, 103, 112, 253, 254); every other byte is
// ipProtoUnknown. It knows a different set than the IPv4 decoder.
constexpr IpProtocolNumber ipProtocolNumberOfIp6(U8 b) noexcept {
  // 6 comes back as protocol 6, while 4 and 50 are not in the set and both come back as
  // ipProtoUnknown.
  constexpr ByteSet known{0, 1, 2, 6, 17, 43, 44, 58, 59, 60, 103, 112, 253, 254};
  return known.has(b) ? IpProtocolNumber(b) : IpProtocolNumber::ipProtoUnknown;
}

class Ip6Hdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Ip6Hdr)
  ORVAN_HDR_FIELD(IpVersionTrafficClassAndFlowLabel, versionTrafficClassAndFlowLabel)
  ORVAN_HDR_FIELD_HOST(NetU16, payloadLen)
  ORVAN_HDR_FIELD(U8, nextHeader)
  ORVAN_HDR_FIELD(U8, hopLimit)
  ORVAN_HDR_FIELD(Ip6Addr, src)
  ORVAN_HDR_FIELD(Ip6Addr, dst)

 public:
  static constexpr IpVersion ipVersion6() noexcept { return IpVersion(6); }

  constexpr IpVersion version() const noexcept { return IpVersion(U8(versionTrafficClassAndFlowLabel_.version())); }
  constexpr void versionIs(IpVersion v) noexcept { versionTrafficClassAndFlowLabel_.versionIs(v.value()); }
  constexpr IpTrafficClass trafficClass() const noexcept {
    return IpTrafficClass(U8(versionTrafficClassAndFlowLabel_.trafficClass()));
  }
  constexpr void trafficClassIs(IpTrafficClass v) noexcept {
    versionTrafficClassAndFlowLabel_.trafficClassIs(v.value());
  }
  constexpr IpFlowLabel flowLabel() const noexcept { return IpFlowLabel(versionTrafficClassAndFlowLabel_.flowLabel()); }
  constexpr void flowLabelIs(IpFlowLabel v) noexcept { versionTrafficClassAndFlowLabel_.flowLabelIs(v.value()); }
  // The decoding loses information: for a byte outside the known set only nextHeader() still tells
  // which one it was. Copying a header's protocol through protocolNum() and protocolNumIs() would
  // not preserve such a byte.
  constexpr IpProtocolNumber protocolNum() const noexcept { return ipProtocolNumberOfIp6(nextHeader_); }
  // Writes the number without consulting the known set, so a protocol outside it, such as 50, is
  // stored as given but reads back through protocolNum() as ipProtoUnknown.
  constexpr void protocolNumIs(IpProtocolNumber p) noexcept { nextHeader_ = U8(p); }
};
// 4 + 2 + 1 + 1 + 16 + 16 bytes. The fields stand in wire order without gaps; reordering or
// inserting one would move the later ones off their wire positions.
ORVAN_HDR_SIZE(Ip6Hdr, 40);

// Two lines: addresses, hop limit, next header and payload length; then version, flow
// label and traffic class, each line flushed.
std::ostream& operator<<(std::ostream& os, Ip6Hdr const* h);

// The first two bytes of a hop-by-hop or destination options header.
class Ip6HdrOptionCommon : public Kel::NrcPtrInterface {
 public:
  // optionLength counts units of eight bytes beyond the first eight, so 0 means a header of 8
  // bytes and 1 means 16.
  ORVAN_HDR_UNIT(Ip6HdrOptionCommon)
  ORVAN_HDR_FIELD(U8, nextHeader)
  ORVAN_HDR_FIELD(U8, optionLength)

 public:
  constexpr IpProtocolNumber nextHdrNum() const noexcept { return ipProtocolNumberOfIp6(nextHeader_); }
  constexpr void nextHdrNumIs(IpProtocolNumber p) noexcept { nextHeader_ = U8(p); }
};
ORVAN_HDR_SIZE(Ip6HdrOptionCommon, 2);

// The overlay starts at the extension header and not at the option itself, because the two common
// bytes are its base. It fits only where router alert is the first option.
class Ip6HdrRouterAlertOption : public Ip6HdrOptionCommon {
 public:
  ORVAN_HDR_UNIT(Ip6HdrRouterAlertOption)
  ORVAN_HDR_FIELD(Ip6HdrOptionType, optionType)
  ORVAN_HDR_FIELD(U8, length)
  ORVAN_HDR_FIELD(NetU16, optionValue)

 public:
  static constexpr U8 headerTypeValue() noexcept { return 5; }
  static constexpr U8 actionValue() noexcept { return 0; }

  // 0x00 0x00 0x05 0x02 0x00 0x00.
  constexpr Ip6HdrRouterAlertOption() noexcept {
    // Type and action share one byte, 0 << 5 | 5 = 0x05. The length of 2 covers just optionValue,
    // not the type and length bytes. The inherited optionLength of 0 stands for eight bytes, so
    // these six need two bytes of padding to complete the header.
    headerTypeIs(headerTypeValue());
    actionIs(actionValue());
    lengthIs(2);
  }
  constexpr U8 headerType() const noexcept { return optionType_.headerType(); }
  constexpr void headerTypeIs(U8 v) noexcept { optionType_.headerTypeIs(v); }
  constexpr U8 action() const noexcept { return optionType_.action(); }
  constexpr void actionIs(U8 v) noexcept { optionType_.actionIs(v); }
  constexpr U16 optionValueU16() const noexcept { return optionValue_.value(); }
  constexpr void optionValueU16Is(U16 v) noexcept { optionValue_.valueIs(v); }
};
ORVAN_HDR_SIZE(Ip6HdrRouterAlertOption, 6);

// A lone byte without a length field. It fills a gap of one, which PadN cannot do since it takes
// at least two bytes.
class Ip6HdrPad1 : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Ip6HdrPad1)
  ORVAN_HDR_FIELD(U8, pad)

 public:
  static constexpr U8 padValue() noexcept { return 0; }
};
ORVAN_HDR_SIZE(Ip6HdrPad1, 1);

// The padding bytes behind the two are not part of the overlay.
class Ip6HdrPadN : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Ip6HdrPadN)
  ORVAN_HDR_FIELD(U8, pad)
  ORVAN_HDR_FIELD(U8, length)

 public:
  // Sets just the option type; the caller supplies the length, which leaves out these two bytes. A
  // gap of four bytes needs length 2, a gap of two needs length 0.
  constexpr Ip6HdrPadN() noexcept { padIs(1); }
};
ORVAN_HDR_SIZE(Ip6HdrPadN, 2);

class Ip6HdrWrapper : public HdrWrapper<Ip6Hdr> {
 public:
  using HdrWrapper::HdrWrapper;

  IpVersion version() const noexcept { return header_->version(); }
  void versionIs(IpVersion v) noexcept { header_->versionIs(v); }
  IpTrafficClass trafficClass() const noexcept { return header_->trafficClass(); }
  void trafficClassIs(IpTrafficClass v) noexcept { header_->trafficClassIs(v); }
  IpFlowLabel flowLabel() const noexcept { return header_->flowLabel(); }
  void flowLabelIs(IpFlowLabel v) noexcept { header_->flowLabelIs(v); }
  // Excludes the fixed 40 bytes but includes extension headers: a bare 20-byte TCP header behind
  // this one gives 20.
  U16 payloadLen() const noexcept { return header_->payloadLen(); }
  void payloadLenIs(U16 v) noexcept { header_->payloadLenIs(v); }
  U8 nextHeader() const noexcept { return header_->nextHeader(); }
  void nextHeaderIs(U8 v) noexcept { header_->nextHeaderIs(v); }
  IpProtocolNumber protocolNum() const noexcept { return header_->protocolNum(); }
  void protocolNumIs(IpProtocolNumber p) noexcept { header_->protocolNumIs(p); }
  U8 hopLimit() const noexcept { return header_->hopLimit(); }
  void hopLimitIs(U8 v) noexcept { header_->hopLimitIs(v); }
  // Returns a copy, as dst() does: it does not follow later changes to the packet, and changing it
  // has no effect until it is passed to srcIs.
  Ip6Addr src() const noexcept { return header_->src(); }
  void srcIs(Ip6Addr const& a) noexcept { header_->srcIs(a); }
  Ip6Addr dst() const noexcept { return header_->dst(); }
  void dstIs(Ip6Addr const& a) noexcept { header_->dstIs(a); }
};

class Ip6HdrOptionCommonWrapper : public HdrWrapper<Ip6HdrOptionCommon> {
 public:
  using HdrWrapper::HdrWrapper;

  U8 nextHeader() const noexcept { return header_->nextHeader(); }
  void nextHeaderIs(U8 v) noexcept { header_->nextHeaderIs(v); }
  U8 optionLength() const noexcept { return header_->optionLength(); }
  void optionLengthIs(U8 v) noexcept { header_->optionLengthIs(v); }
  IpProtocolNumber nextHdrNum() const noexcept { return header_->nextHdrNum(); }
  void nextHdrNumIs(IpProtocolNumber p) noexcept { header_->nextHdrNumIs(p); }
};

// raHeader() can be null, so each accessor here tests it: getters then return a zero or default
// value and setters do nothing. As 0 is also a valid option value, a caller that must tell the
// cases apart has to check raHeader() itself.
class Ip6HdrRouterAlertOptionWrapper
    : public RouterAlertOptionWrapperOf<Ip6HdrOptionCommonWrapper, Ip6HdrRouterAlertOption> {
 public:
  using RouterAlertOptionWrapperOf::RouterAlertOptionWrapperOf;

  Ip6HdrOptionType optionType() const noexcept { return raHeader() ? raHeader()->optionType() : Ip6HdrOptionType(); }
  void optionTypeIs(Ip6HdrOptionType t) noexcept {
    if (auto* ra = raHeader()) ra->optionTypeIs(t);
  }
  U8 length() const noexcept { return raHeader() ? raHeader()->length() : 0; }
  void lengthIs(U8 v) noexcept {
    if (auto* ra = raHeader()) ra->lengthIs(v);
  }
  U16 optionValue() const noexcept { return raHeader() ? raHeader()->optionValueU16() : 0; }
  void optionValueIs(U16 v) noexcept {
    if (auto* ra = raHeader()) ra->optionValueU16Is(v);
  }
};

// A padding option's wrapper: making it, or binding it again, writes the option's default
// bytes at the bound place.
template <class H>
class Ip6HdrPadWrapperOf : public HdrWrapper<H> {
 public:
  // The explicit call is needed because, while the base constructor runs, even a virtual call
  // would not reach this class's handleHeader.
  Ip6HdrPadWrapperOf(Kel::Ptr<Pkt> const& pkt, U32 offset) : HdrWrapper<H>(pkt, offset) { instantiate(); }
  // The base goes first so that header_ is up to date when the option is constructed; in the
  // reverse order the bytes would land at the previous place.
  void handleHeader() {
    HdrWrapper<H>::handleHeader();
    instantiate();
  }
  U8 pad() const noexcept { return this->header_->pad(); }
  void padIs(U8 v) noexcept { this->header_->padIs(v); }

 private:
  // Placement new runs H's constructor on the packet's own bytes and allocates nothing. header_
  // must already point to room for a whole H: one byte for Pad1, two for PadN.
  void instantiate() noexcept { new (static_cast<void*>(this->header_)) H(); }
};

class Ip6HdrPad1Wrapper : public Ip6HdrPadWrapperOf<Ip6HdrPad1> {
 public:
  using Ip6HdrPadWrapperOf::Ip6HdrPadWrapperOf;
};

class Ip6HdrPadNWrapper : public Ip6HdrPadWrapperOf<Ip6HdrPadN> {
 public:
  using Ip6HdrPadWrapperOf::Ip6HdrPadWrapperOf;
  U8 length() const noexcept { return header_->length(); }
  // Set this after binding, since binding again constructs a fresh option. The padding bytes that
  // the length announces are not written here; the caller has to provide them.
  void lengthIs(U8 v) noexcept { header_->lengthIs(v); }
};

Kel::Ptr<Ip6HdrWrapper> ip6HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Ip6HdrOptionCommonWrapper> ip6HdrOptionCommonWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
// The offset is that of the extension header, two bytes before the option type.
Kel::Ptr<Ip6HdrRouterAlertOptionWrapper> ip6HdrRouterAlertOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
// Constructing a pad wrapper overwrites the packet at the offset, so call this, and the PadN
// factory, only where padding is to be written.
Kel::Ptr<Ip6HdrPad1Wrapper> ip6HdrPad1WrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Ip6HdrPadNWrapper> ip6HdrPadNWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
