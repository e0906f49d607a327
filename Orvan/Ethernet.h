/*
 * Lays typed views over the raw bytes of a frame's link-layer headers, so fields are read and
 * written in place in the packet. The header classes give the layout, and the wrappers forward to
 * one through header_. Decoding runs outside in: typeOrLen of the Ethernet header or of a tag says
 * whether a length, another tag or a network protocol comes next, and ipHdrOffset walks that
 * chain. The LLC and SNAP classes serve the length case, where no EtherType stands in that field.
 */
#pragma once
// Link-layer headers: Ethernet II, the 802.1Q tag, IEEE 802.2 LLC and SNAP, the EtherTypes,
// and the search for the IP header behind any number of 802.1Q tags.
#include <Orvan/EthAddr.h>
#include <Orvan/HdrWrapper.h>

#include <type_traits>

namespace Orvan {

// The numbers are in host order, as typeOrLen() returns them, and fit 16 bits, so the U16 casts
// below lose nothing.
enum class EthType : U32 {
  ethTypeUnknown = 0x0000,
  ethTypeIp = 0x0800,
  ethTypeArpIp = 0x0806,
  ethTypeDot1Q = 0x8100,
  ethTypeQinQ = 0x9100,
  ethTypeIp6 = 0x86DD,
  ethTypePtp = 0x88F7,
  ethTypeMpls = 0x8847,
  ethTypeDot1ah = 0x88E7,
  ethTypeDot1ad = 0x88A8,
  ethTypeLoopProtect = 0x88B7,
  ethTypeCfm = 0x8902,
  ethTypeTolvek = 0xD28B,
};
// The table repeats each enumerator with its number, so a new EthType goes into both lists.
ORVAN_ENUM(EthType, "EthType", {"ethTypeUnknown", 0x0000}, {"ethTypeIp", 0x0800}, {"ethTypeArpIp", 0x0806},
           {"ethTypeDot1Q", 0x8100}, {"ethTypeQinQ", 0x9100}, {"ethTypeIp6", 0x86DD}, {"ethTypePtp", 0x88F7},
           {"ethTypeMpls", 0x8847}, {"ethTypeDot1ah", 0x88E7}, {"ethTypeDot1ad", 0x88A8},
           {"ethTypeLoopProtect", 0x88B7}, {"ethTypeCfm", 0x8902}, {"ethTypeTolvek", 0xD28B})

enum class EthSubType : U32 { ethSubTypeTapAggHeaderTimestamping = 1 };
ORVAN_ENUM(EthSubType, "EthSubType", {"ethSubTypeTapAggHeaderTimestamping", 1})

// A typeOrLen below this is the length of an 802.2 frame; from it on, an EtherType.
inline constexpr U16 ethTypeMin = 0x600;

// The EtherType decoders of the wrappers: the member for the values they know (`also`, when
// given, besides the common set), ethTypeUnknown for every other value.
constexpr EthType ethTypeOf(U16 v, EthType also = EthType::ethTypeUnknown) noexcept {
  // The cast is defined for every U16 because the enum has a fixed underlying type. With also =
  // ethTypeQinQ, 0x9100 comes back as itself; without it, the same value gives ethTypeUnknown. An
  // enumerator missing from the cases, such as ethTypeDot1ad, is unknown too unless passed as
  // also.
  switch (EthType const t = EthType(v)) {
    case EthType::ethTypeIp:
    case EthType::ethTypeArpIp:
    case EthType::ethTypeDot1Q:
    case EthType::ethTypeIp6:
    case EthType::ethTypeMpls:
    case EthType::ethTypePtp:
    case EthType::ethTypeCfm:
      return t;
    default:
      return t == also ? t : EthType::ethTypeUnknown;
  }
}

class EthHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(EthHdr)
  ORVAN_HDR_FIELD(EthAddr, dst)
  ORVAN_HDR_FIELD(EthAddr, src)
  ORVAN_HDR_FIELD_HOST(NetU16, typeOrLen)

 public:
  // 0x05DC (1500) is a length and gives true; 0x0600 is the first value that gives false.
  constexpr bool llcType() const noexcept { return typeOrLen() < ethTypeMin; }
};
// ipHdrOffset steps over the header by its sizeof, so padding here would shift everything read
// behind it.
ORVAN_HDR_SIZE(EthHdr, 14);

// The 16 bits behind the tag's EtherType: priority in bits 15..13, CFI in bit 12, VLAN id in bits
// 11..0. For example 0x6064 is priority 3, CFI clear, VLAN 100.
class Eth8021QTagControl : public NetBytes<Eth8021QTagControl, U16> {
  using Priority = Bits<U16, 13, 3>;
  using Cfi = Bits<U16, 12, 1>;
  using VlanId = Bits<U16, 0, 12>;

 public:
  static constexpr char typeName[] = "Orvan::Eth8021QTagControl";
  using NetBytes::NetBytes;
  constexpr U8 priority() const noexcept { return U8(Priority::of(*this)); }
  constexpr void priorityIs(U8 p) noexcept { Priority::in(*this, p); }
  constexpr bool cfi() const noexcept { return Cfi::of(*this) != 0; }
  constexpr void cfiIs(bool c) noexcept { Cfi::in(*this, c); }
  constexpr U16 vlanId() const noexcept { return VlanId::of(*this); }
  constexpr void vlanIdIs(U16 v) noexcept { VlanId::in(*this, v); }
};

// The four bytes behind a typeOrLen of 0x8100, seen from their own start.
class Eth8021QHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Eth8021QHdr)
  ORVAN_HDR_FIELD(Eth8021QTagControl, tagControl)
  ORVAN_HDR_FIELD_HOST(NetU16, typeOrLen)

 public:
  // Judges what follows this tag, not the tag itself: a tagged 802.2 frame carries its length
  // here.
  constexpr bool llcType() const noexcept { return typeOrLen() < ethTypeMin; }
  constexpr U8 tagControlPriority() const noexcept { return tagControl_.priority(); }
  constexpr void tagControlPriorityIs(U8 p) noexcept { tagControl_.priorityIs(p); }
  constexpr bool tagControlCfi() const noexcept { return tagControl_.cfi(); }
  constexpr void tagControlCfiIs(bool c) noexcept { tagControl_.cfiIs(c); }
  constexpr U16 tagControlVlanId() const noexcept { return tagControl_.vlanId(); }
  constexpr void tagControlVlanIdIs(U16 v) noexcept { tagControl_.vlanIdIs(v); }
};
ORVAN_HDR_SIZE(Eth8021QHdr, 4);

class Eth8022LlcSap : public ValueOf<Eth8022LlcSap, U8, Compare::equality> {
 public:
  using ValueOf::ValueOf;
};

class Eth8022LlcControl : public ValueOf<Eth8022LlcControl, U8, Compare::equality> {
 public:
  using ValueOf::ValueOf;
};

// Follows the length field of an 802.2 frame, directly behind the Ethernet header or behind its
// last tag.
class Eth8022LlcHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Eth8022LlcHdr)
  ORVAN_HDR_FIELD(Eth8022LlcSap, dsap)
  ORVAN_HDR_FIELD(Eth8022LlcSap, ssap)
  ORVAN_HDR_FIELD(Eth8022LlcControl, control)

 public:
  static constexpr Eth8022LlcSap stpSap() noexcept { return Eth8022LlcSap(0x42); }
  static constexpr Eth8022LlcSap snapSap() noexcept { return Eth8022LlcSap(0xAA); }
  static constexpr Eth8022LlcControl pduControl() noexcept { return Eth8022LlcControl(0x03); }
  constexpr bool snap() const noexcept {
    // All three bytes must match, AA AA 03; only then does an Eth8022SnapHdr start right behind
    // this header.
    return dsap() == snapSap() && ssap() == snapSap() && control() == pduControl();
  }
};
ORVAN_HDR_SIZE(Eth8022LlcHdr, 3);

class Eth8022SnapHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(Eth8022SnapHdr)
  ORVAN_HDR_FIELD(U8, orgCode0)
  ORVAN_HDR_FIELD(U8, orgCode1)
  ORVAN_HDR_FIELD(U8, orgCode2)
  ORVAN_HDR_FIELD(NetU16, localCode)

 public:
  // Per-VLAN spanning tree.
  static constexpr U32 pvstOrgCode() noexcept { return 0x00000C; }
  static constexpr U16 pvstLocalCode() noexcept { return 0x010B; }
  // The first byte on the wire is the most significant: 01 80 C2 gives 0x0180C2.
  constexpr U32 orgCode() const noexcept { return U32(orgCode0()) << 16 | U32(orgCode1()) << 8 | orgCode2(); }
  // Bits 31..24 of v are dropped.
  constexpr void orgCodeIs(U32 v) noexcept {
    orgCode0Is(U8(v >> 16));
    orgCode1Is(U8(v >> 8));
    orgCode2Is(U8(v));
  }
  // localCode() hands out the NetU16 as stored; this pair lets callers work with a plain U16
  // instead.
  constexpr U16 localCodeU16() const noexcept { return localCode().value(); }
  constexpr void localCodeU16Is(U16 v) noexcept { localCodeIs(NetU16(v)); }
};
ORVAN_HDR_SIZE(Eth8022SnapHdr, 5);

// The offset of the IPv4 or IPv6 header from the start of an Ethernet header or an 802.1Q
// tag, following 0x8100 tags one after the other, or 0 when there is none. length is the
// number of bytes available from header on; every header and tag followed lies within it
// (the IP header itself need not). Bounded by length: each tag consumes four of its bytes.
template <class H>
U32 ipHdrOffset(H const* header, U32 length) noexcept {
  static_assert(std::is_same_v<H, EthHdr> || std::is_same_v<H, Eth8021QHdr>);
  // The length test must come first: llcType() reads the header, which may not be there when
  // length is too small.
  if (length < sizeof(H) || header->llcType()) return 0;
  U8 const* const start = reinterpret_cast<U8 const*>(header);
  // The offset of the first byte not yet examined. It never exceeds length, so the unsigned length
  // - at below cannot wrap.
  U32 at = sizeof(H);
  U16 type = header->typeOrLen();
  // With an Ethernet header, one tag and type 0x0800, at goes from 14 to 18 and 18 is returned; a
  // second tag makes it 22. If length is 16, only 2 bytes remain for the tag and the result is 0.
  // Types 0x88A8 and 0x9100 end the loop and give 0, as they are not followed.
  while (type == U16(EthType::ethTypeDot1Q)) {
    if (length - at < sizeof(Eth8021QHdr)) return 0;
    Eth8021QHdr const* tag = reinterpret_cast<Eth8021QHdr const*>(start + at);
    if (tag->llcType()) return 0;
    type = tag->typeOrLen();
    at += sizeof(Eth8021QHdr);
  }
  // 0 can't be mistaken for a hit, since at is at least 4 by now. A hit may equal length: 14 bytes
  // ending in type 0x0800 return 14, so check the room for the IP header before reading it.
  return type == U16(EthType::ethTypeIp) || type == U16(EthType::ethTypeIp6) ? at : 0;
}

// The field accessors go straight through header_ and need it set; ethType() is the one that tests
// it for null.
class EthHdrWrapper : public HdrWrapper<EthHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  EthAddr dst() const noexcept { return header_->dst(); }
  void dstIs(EthAddr const& a) noexcept { header_->dstIs(a); }
  EthAddr src() const noexcept { return header_->src(); }
  void srcIs(EthAddr const& a) noexcept { header_->srcIs(a); }
  U16 typeOrLen() const noexcept { return header_->typeOrLen(); }
  void typeOrLenIs(U16 v) noexcept { header_->typeOrLenIs(v); }
  bool llcType() const noexcept { return header_->llcType(); }
  // Knows 0x0800, 0x0806, 0x8100, 0x86DD, 0x8847, 0x88F7, 0x8902 and 0x9100.
  EthType ethType() const noexcept {
    return header_ ? ethTypeOf(header_->typeOrLen(), EthType::ethTypeQinQ) : EthType::ethTypeUnknown;
  }
  // Reading back can differ: after ethTypeIs(ethTypeDot1ad), ethType() says ethTypeUnknown while
  // typeOrLen() says 0x88A8. Storing ethTypeUnknown writes 0, which makes llcType() true.
  void ethTypeIs(EthType t) noexcept { header_->typeOrLenIs(U16(t)); }
  U32 ipHdrOffset() const noexcept {
    U32 const n = heldBytes();
    // The result counts from this header, not from the start of the packet. The Orvan:: is needed
    // because the member hides the function of the same name.
    return n > 13 ? Orvan::ipHdrOffset(header_, n) : 0;
  }
};

class Eth8021QHdrWrapper : public HdrWrapper<Eth8021QHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  Eth8021QTagControl tagControl() const noexcept { return header_->tagControl(); }
  void tagControlIs(Eth8021QTagControl t) noexcept { header_->tagControlIs(t); }
  U16 typeOrLen() const noexcept { return header_->typeOrLen(); }
  void typeOrLenIs(U16 v) noexcept { header_->typeOrLenIs(v); }
  U8 tagControlPriority() const noexcept { return header_->tagControlPriority(); }
  void tagControlPriorityIs(U8 p) noexcept { header_->tagControlPriorityIs(p); }
  bool tagControlCfi() const noexcept { return header_->tagControlCfi(); }
  void tagControlCfiIs(bool c) noexcept { header_->tagControlCfiIs(c); }
  U16 tagControlVlanId() const noexcept { return header_->tagControlVlanId(); }
  void tagControlVlanIdIs(U16 v) noexcept { header_->tagControlVlanIdIs(v); }
  // Knows 0x0800, 0x0806, 0x8100, 0x86DD, 0x8847, 0x88F7 and 0x8902 (not 0x9100).
  EthType ethType() const noexcept { return header_ ? ethTypeOf(header_->typeOrLen()) : EthType::ethTypeUnknown; }
  // Sets the type of what follows the tag; the 0x8100 announcing this tag lies in the header
  // before it.
  void ethTypeIs(EthType t) noexcept { header_->typeOrLenIs(U16(t)); }
  U32 ipHdrOffset() const noexcept {
    U32 const n = heldBytes();
    // Counts from the tag: a single tag before IPv4 gives 4 here, where the Ethernet header in
    // front of it gives 18.
    return n > 3 ? Orvan::ipHdrOffset(header_, n) : 0;
  }
};

class Eth8022LlcHdrWrapper : public HdrWrapper<Eth8022LlcHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  Eth8022LlcSap dsap() const noexcept { return header_->dsap(); }
  void dsapIs(Eth8022LlcSap s) noexcept { header_->dsapIs(s); }
  Eth8022LlcSap ssap() const noexcept { return header_->ssap(); }
  void ssapIs(Eth8022LlcSap s) noexcept { header_->ssapIs(s); }
  Eth8022LlcControl control() const noexcept { return header_->control(); }
  void controlIs(Eth8022LlcControl c) noexcept { header_->controlIs(c); }
  bool snap() const noexcept { return header_->snap(); }
};

class Eth8022SnapHdrWrapper : public HdrWrapper<Eth8022SnapHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U8 orgCode0() const noexcept { return header_->orgCode0(); }
  void orgCode0Is(U8 v) noexcept { header_->orgCode0Is(v); }
  U8 orgCode1() const noexcept { return header_->orgCode1(); }
  void orgCode1Is(U8 v) noexcept { header_->orgCode1Is(v); }
  U8 orgCode2() const noexcept { return header_->orgCode2(); }
  void orgCode2Is(U8 v) noexcept { header_->orgCode2Is(v); }
  U32 orgCode() const noexcept { return header_->orgCode(); }
  void orgCodeIs(U32 v) noexcept { header_->orgCodeIs(v); }
  // Returns a plain U16, unlike the header's own localCode(), which returns a NetU16.
  U16 localCode() const noexcept { return header_->localCodeU16(); }
  void localCodeIs(U16 v) noexcept { header_->localCodeU16Is(v); }
};

// In an untagged frame a SNAP header starts 17 bytes after the Ethernet header's start, 14 for
// that header and 3 for LLC; each 802.1Q tag in between adds 4.
Kel::Ptr<EthHdrWrapper> ethHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Eth8021QHdrWrapper> eth8021QHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Eth8022LlcHdrWrapper> eth8022LlcHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<Eth8022SnapHdrWrapper> eth8022SnapHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
