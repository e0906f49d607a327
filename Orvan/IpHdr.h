#pragma once
// The IPv4 header, its field types, the IP protocol numbers, and the option type byte and
// router-alert option.
#include <Kel/Assert.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrWrapper.h>
#include <Orvan/IpAddr.h>

#include <iosfwd>
#include <new>

namespace Orvan {

class OrdinalU8 : public ValueOf<OrdinalU8, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IpVersion : public ValueOf<IpVersion, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// In 32-bit words.
class IpHdrLen : public ValueOf<IpHdrLen, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IpTos : public ValueOf<IpTos, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// Time to live, or hop limit.
class IpTtl : public ValueOf<IpTtl, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IpFlags : public ValueOf<IpFlags, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IpProto : public ValueOf<IpProto, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
  constexpr U32 hash() const noexcept { return value(); }
};

// In 8-byte units.
class IpFragmentOffset : public ValueOf<IpFragmentOffset, U16, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IpVersionAndHeaderLen : public NetU8 {
  using Version = Bits<U8, 4, 4>;
  using HeaderLen = Bits<U8, 0, 4>;

 public:
  using NetU8::NetU8;
  constexpr U8 version() const noexcept { return Version::of(*this); }
  constexpr void versionIs(U8 v) noexcept { Version::in(*this, v); }
  constexpr U8 headerLen() const noexcept { return HeaderLen::of(*this); }
  constexpr void headerLenIs(U8 v) noexcept { HeaderLen::in(*this, v); }
};

class IpTotalLen : public NetBytes<IpTotalLen, U16> {
 public:
  static constexpr char typeName[] = "Orvan::IpTotalLen";
  using NetBytes::NetBytes;
};

class IpId : public NetBytes<IpId, U16> {
 public:
  static constexpr char typeName[] = "Orvan::IpId";
  using NetBytes::NetBytes;
};

class IpFragmentOffsetAndFlags : public NetBytes<IpFragmentOffsetAndFlags, U16> {
  using Offset = Bits<U16, 0, 13>;
  using MoreFrag = Bits<U16, 13, 1>;
  using DontFrag = Bits<U16, 14, 1>;
  using Reserved = Bits<U16, 15, 1>;

 public:
  static constexpr char typeName[] = "Orvan::IpFragmentOffsetAndFlags";
  using NetBytes::NetBytes;
  constexpr U16 offset() const noexcept { return Offset::of(*this); }
  constexpr void offsetIs(U16 v) noexcept { Offset::in(*this, v); }
  constexpr bool moreFrag() const noexcept { return MoreFrag::of(*this) != 0; }
  constexpr void moreFragIs(bool b) noexcept { MoreFrag::in(*this, b); }
  constexpr bool dontFrag() const noexcept { return DontFrag::of(*this) != 0; }
  constexpr void dontFragIs(bool b) noexcept { DontFrag::in(*this, b); }
  constexpr bool reserved() const noexcept { return Reserved::of(*this) != 0; }
  constexpr void reservedIs(bool b) noexcept { Reserved::in(*this, b); }
};

enum class IpProtocolNumber : U32 {
  ipProtoUnknown = 255,
  ipProtoIpv6HopByHop = 0,
  ipProtoIcmp = 1,
  ipProtoIgmp = 2,
  ipProtoTcp = 6,
  ipProtoUdp = 17,
  ipProtoRsvp = 46,
  ipProtoGre = 47,
  ipProtoAh = 51,
  ipProtoOspf = 89,
  ipProtoIpip = 94,
  ipProtoPim = 103,
  ipProtoVrrp = 112,
  ipProtoL2tp = 115,
  ipProtoIsis = 124,
  ipProtoSctp = 132,
  ipProtoExperimental1 = 253,
  ipProtoExperimental2 = 254,
  ipProtoIpv6Route = 43,
  ipProtoIpv6Frag = 44,
  ipProtoIcmpv6 = 58,
  ipProtoIpv6NoNxt = 59,
  ipProtoIpv6Opts = 60,
};
ORVAN_ENUM(IpProtocolNumber, "IpProtocolNumber", {"ipProtoUnknown", 255}, {"ipProtoIpv6HopByHop", 0},
           {"ipProtoIcmp", 1}, {"ipProtoIgmp", 2}, {"ipProtoTcp", 6}, {"ipProtoUdp", 17}, {"ipProtoRsvp", 46},
           {"ipProtoGre", 47}, {"ipProtoAh", 51}, {"ipProtoOspf", 89}, {"ipProtoIpip", 94}, {"ipProtoPim", 103},
           {"ipProtoVrrp", 112}, {"ipProtoL2tp", 115}, {"ipProtoIsis", 124}, {"ipProtoSctp", 132},
           {"ipProtoExperimental1", 253}, {"ipProtoExperimental2", 254}, {"ipProtoIpv6Route", 43},
           {"ipProtoIpv6Frag", 44}, {"ipProtoIcmpv6", 58}, {"ipProtoIpv6NoNxt", 59}, {"ipProtoIpv6Opts", 60})

// The protocol byte of an IPv4 header as the member it names, for the protocols an IPv4
// header carries (1, 2, 6, 17, 46, 47, 51, 89, 94, 103, 112, 115, 124, 132, 253, 254);
// every other byte is ipProtoUnknown.
constexpr IpProtocolNumber ipProtocolNumberOfIp(U8 b) noexcept {
  constexpr ByteSet known{1, 2, 6, 17, 46, 47, 51, 89, 94, 103, 112, 115, 124, 132, 253, 254};
  return known.has(b) ? IpProtocolNumber(b) : IpProtocolNumber::ipProtoUnknown;
}

// The 20 fixed bytes; options, when headerLen is above 5, follow in the packet.
class IpHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(IpHdr)
  ORVAN_HDR_FIELD(IpVersionAndHeaderLen, versionAndHeaderLen)
  ORVAN_HDR_FIELD(IpTos, tos)
  ORVAN_HDR_FIELD(IpTotalLen, totalLen)
  ORVAN_HDR_FIELD(IpId, id)
  ORVAN_HDR_FIELD(IpFragmentOffsetAndFlags, fragmentOffsetAndFlags)
  ORVAN_HDR_FIELD(IpTtl, ttl)
  ORVAN_HDR_FIELD(IpProto, protocol)
  ORVAN_HDR_FIELD(IpChecksum, checksum)
  ORVAN_HDR_FIELD(IpAddr, src)
  ORVAN_HDR_FIELD(IpAddr, dst)

 public:
  static constexpr IpVersion ipVersion4() noexcept { return IpVersion(4); }
  static constexpr U16 headerLenByteMultiplier() noexcept { return 4; }

  constexpr IpVersion version() const noexcept { return IpVersion(versionAndHeaderLen_.version()); }
  constexpr void versionIs(IpVersion v) noexcept { versionAndHeaderLen_.versionIs(v.value()); }
  constexpr IpHdrLen headerLen() const noexcept { return IpHdrLen(versionAndHeaderLen_.headerLen()); }
  constexpr void headerLenIs(IpHdrLen v) noexcept { versionAndHeaderLen_.headerLenIs(v.value()); }
  constexpr U16 headerBytes() const noexcept { return U16(headerLen().value() * headerLenByteMultiplier()); }
  void headerBytesIs(U16 b) noexcept {
    KEL_ASSERT((b % 4) == 0);
    headerLenIs(IpHdrLen(U8(b / headerLenByteMultiplier())));
  }

  constexpr IpFragmentOffset fragmentOffset() const noexcept {
    return IpFragmentOffset(fragmentOffsetAndFlags_.offset());
  }
  constexpr void fragmentOffsetIs(IpFragmentOffset v) noexcept { fragmentOffsetAndFlags_.offsetIs(v.value()); }
  constexpr bool moreFrag() const noexcept { return fragmentOffsetAndFlags_.moreFrag(); }
  constexpr void moreFragIs(bool b) noexcept { fragmentOffsetAndFlags_.moreFragIs(b); }
  constexpr bool dontFrag() const noexcept { return fragmentOffsetAndFlags_.dontFrag(); }
  constexpr void dontFragIs(bool b) noexcept { fragmentOffsetAndFlags_.dontFragIs(b); }
  constexpr bool reservedFragFlag() const noexcept { return fragmentOffsetAndFlags_.reserved(); }
  constexpr void reservedFragFlagIs(bool b) noexcept { fragmentOffsetAndFlags_.reservedIs(b); }

  constexpr U16 totalLenU16() const noexcept { return totalLen_.value(); }
  constexpr void totalLenU16Is(U16 v) noexcept { totalLen_.valueIs(v); }
  constexpr U16 idU16() const noexcept { return id_.value(); }
  constexpr void idU16Is(U16 v) noexcept { id_.valueIs(v); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }

  // totalLen - headerBytes, modulo 65536: never validated.
  constexpr U16 payloadLen() const noexcept { return U16(totalLenU16() - headerBytes()); }

  constexpr IpProtocolNumber protocolNum() const noexcept { return ipProtocolNumberOfIp(protocol_.value()); }
  constexpr void protocolNumIs(IpProtocolNumber p) noexcept { protocol_ = IpProto(U8(p)); }

  // The Internet checksum of headerBytes() bytes from this header's start, options and the
  // checksum field as they are: 0 for a header whose checksum is right. The caller makes
  // sure those bytes are there (IpHdrWrapper::computedChecksum does).
  IpChecksum computedChecksum() const noexcept {
    KEL_ASSERT((headerBytes() % 2) == 0);
    return ipChecksumCalc(this, headerBytes());
  }
  U16 computedChecksumU16() const noexcept { return computedChecksum().value(); }
};
ORVAN_HDR_SIZE(IpHdr, 20);


// The option type byte.
class IpHdrOptionCommon : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(IpHdrOptionCommon)
  ORVAN_HDR_FIELD(U8, value)
  using Copied = Bits<U8, 7, 1>;
  using OptionClass = Bits<U8, 5, 2>;
  using Number = Bits<U8, 0, 5>;

 public:
  constexpr bool copied() const noexcept { return Copied::get(value_) != 0; }
  constexpr void copiedIs(bool b) noexcept { value_ = Copied::set(value_, b); }
  constexpr U8 optionClass() const noexcept { return OptionClass::get(value_); }
  constexpr void optionClassIs(U8 c) noexcept { value_ = OptionClass::set(value_, c); }
  constexpr U8 number() const noexcept { return Number::get(value_); }
  constexpr void numberIs(U8 n) noexcept { value_ = Number::set(value_, n); }
};
ORVAN_HDR_SIZE(IpHdrOptionCommon, 1);

class IpHdrRouterAlertOption : public IpHdrOptionCommon {
 public:
  ORVAN_HDR_UNIT(IpHdrRouterAlertOption)
  ORVAN_HDR_FIELD(NetU8, length)
  ORVAN_HDR_FIELD(NetU16, optionValue)

 public:
  static constexpr bool copiedValue() noexcept { return true; }
  static constexpr U8 optionClassValue() noexcept { return 0; }
  static constexpr U8 numberValue() noexcept { return 20; }

  // 0x94 0x04 0x00 0x00.
  constexpr IpHdrRouterAlertOption() noexcept {
    lengthIs(NetU8(4));
    copiedIs(copiedValue());
    optionClassIs(optionClassValue());
    numberIs(numberValue());
  }
  constexpr U16 optionValueU16() const noexcept { return optionValue_.value(); }
  constexpr void optionValueU16Is(U16 v) noexcept { optionValue_.valueIs(v); }
};
ORVAN_HDR_SIZE(IpHdrRouterAlertOption, 4);

class IpHdrWrapper : public HdrWrapper<IpHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  IpVersion version() const noexcept { return header_->version(); }
  void versionIs(IpVersion v) noexcept { header_->versionIs(v); }
  IpHdrLen headerLen() const noexcept { return header_->headerLen(); }
  void headerLenIs(IpHdrLen v) noexcept { header_->headerLenIs(v); }
  U16 headerBytes() const noexcept { return header_->headerBytes(); }
  void headerBytesIs(U16 b) noexcept { header_->headerBytesIs(b); }
  IpTos tos() const noexcept { return header_->tos(); }
  void tosIs(IpTos t) noexcept { header_->tosIs(t); }
  U16 totalLen() const noexcept { return header_->totalLenU16(); }
  void totalLenIs(U16 v) noexcept { header_->totalLenU16Is(v); }
  U16 id() const noexcept { return header_->idU16(); }
  void idIs(U16 v) noexcept { header_->idU16Is(v); }
  IpFragmentOffset fragmentOffset() const noexcept { return header_->fragmentOffset(); }
  void fragmentOffsetIs(IpFragmentOffset v) noexcept { header_->fragmentOffsetIs(v); }
  bool moreFrag() const noexcept { return header_->moreFrag(); }
  void moreFragIs(bool b) noexcept { header_->moreFragIs(b); }
  bool dontFrag() const noexcept { return header_->dontFrag(); }
  void dontFragIs(bool b) noexcept { header_->dontFragIs(b); }
  bool reservedFragFlag() const noexcept { return header_->reservedFragFlag(); }
  void reservedFragFlagIs(bool b) noexcept { header_->reservedFragFlagIs(b); }
  IpTtl ttl() const noexcept { return header_->ttl(); }
  void ttlIs(IpTtl t) noexcept { header_->ttlIs(t); }
  IpProto protocol() const noexcept { return header_->protocol(); }
  void protocolIs(IpProto p) noexcept { header_->protocolIs(p); }
  U16 checksum() const noexcept { return header_->checksumU16(); }
  void checksumIs(U16 v) noexcept { header_->checksumU16Is(v); }
  IpProtocolNumber protocolNum() const noexcept { return header_->protocolNum(); }
  void protocolNumIs(IpProtocolNumber p) noexcept { header_->protocolNumIs(p); }
  IpAddr src() const noexcept { return header_->src(); }
  void srcIs(IpAddr a) noexcept { header_->srcIs(a); }
  IpAddr dst() const noexcept { return header_->dst(); }
  void dstIs(IpAddr a) noexcept { header_->dstIs(a); }

  // The header's checksum over headerBytes() bytes, read only when the packet holds them;
  // a header whose length runs past the bytes held gives 0xFFFF, which a header with a right
  // checksum never gives.
  U16 computedChecksum() const noexcept {
    return holds(header_->headerBytes()) ? header_->computedChecksumU16() : truncatedChecksum;
  }
  static constexpr U16 truncatedChecksum = 0xFFFF;
};

// Two lines: addresses, protocol and lengths; then id, ttl and both checksums, each line
// flushed. The computed checksum is the wrapper's, over the bytes held only: a header is
// printed where its packet failed a check, and its length may claim more bytes than there
// are. The overlay alone cannot know that, so it has no printer.
std::ostream& operator<<(std::ostream& os, IpHdrWrapper const& w);

class IpHdrOptionCommonWrapper : public HdrWrapper<IpHdrOptionCommon> {
 public:
  using HdrWrapper::HdrWrapper;

  bool copied() const noexcept { return header_->copied(); }
  void copiedIs(bool b) noexcept { header_->copiedIs(b); }
  U8 optionClass() const noexcept { return header_->optionClass(); }
  void optionClassIs(U8 c) noexcept { header_->optionClassIs(c); }
  U8 number() const noexcept { return header_->number(); }
  void numberIs(U8 n) noexcept { header_->numberIs(n); }
};

// An option wrapper bound like its base, on the option's common part, that reaches the
// whole router-alert option at the same address only when the packet holds all of it.
// Otherwise raHeader() is null, the option's fields read 0, writes to them change nothing
// and raHeaderInstantiate() gives false.
template <class Base, class Option>
class RouterAlertOptionWrapperOf : public Base {
 public:
  using Base::Base;

  Option* raHeader() const noexcept { return this->template heldAt<Option>(0); }
  // Writes the option's default bytes at the header.
  bool raHeaderInstantiate() noexcept {
    Option* ra = raHeader();
    if (ra) new (static_cast<void*>(ra)) Option();
    return ra != nullptr;
  }
};

class IpHdrRouterAlertOptionWrapper
    : public RouterAlertOptionWrapperOf<IpHdrOptionCommonWrapper, IpHdrRouterAlertOption> {
 public:
  using RouterAlertOptionWrapperOf::RouterAlertOptionWrapperOf;

  NetU8 length() const noexcept { return raHeader() ? raHeader()->length() : NetU8(); }
  void lengthIs(NetU8 v) noexcept {
    if (auto* ra = raHeader()) ra->lengthIs(v);
  }
  U16 optionValue() const noexcept { return raHeader() ? raHeader()->optionValueU16() : 0; }
  void optionValueIs(U16 v) noexcept {
    if (auto* ra = raHeader()) ra->optionValueU16Is(v);
  }
};

Kel::Ptr<IpHdrWrapper> ipHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<IpHdrOptionCommonWrapper> ipHdrOptionCommonWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<IpHdrRouterAlertOptionWrapper> ipHdrRouterAlertOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
