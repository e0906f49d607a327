/*
 * Reads and writes a 16-bit EtherType and a 32-bit tag as typed fields of one header. The
 * accessors of MimHdrWrapper forward to the MimHdr behind header_, which passes the service
 * identifier on to MimInterfaceTag, where the bit positions are set. The wrapper adds no decoded
 * copy of its own, so its setters act on that header directly.
 */
#pragma once
// The service-instance part of an 802.1ah (MAC-in-MAC) header: its EtherType and I-tag.
#include <Orvan/HdrWrapper.h>

namespace Orvan {

class MimServiceIntfEthType : public NetBytes<MimServiceIntfEthType, U16> {
 public:
  static constexpr char typeName[] = "Orvan::MimServiceIntfEthType";
  using NetBytes::NetBytes;
};

// Isid takes the low 24 bits and Reserved the top 8: a tag value of 0x05001234 has isid 0x1234 and
// reserved 5.
class MimInterfaceTag : public NetBytes<MimInterfaceTag, U32> {
  using Isid = Bits<U32, 0, 24>;
  using Reserved = Bits<U32, 24, 8>;

 public:
  static constexpr char typeName[] = "Orvan::MimInterfaceTag";
  using NetBytes::NetBytes;
  // The 24-bit service instance identifier.
  constexpr U32 isid() const noexcept { return Isid::of(*this); }
  constexpr void isidIs(U32 v) noexcept { Isid::in(*this, v); }
  constexpr U8 reserved() const noexcept { return U8(Reserved::of(*this)); }
  constexpr void reservedIs(U8 v) noexcept { Reserved::in(*this, v); }
};

class MimHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(MimHdr)
  ORVAN_HDR_FIELD(MimServiceIntfEthType, serviceIntfEthType)
  ORVAN_HDR_FIELD(MimInterfaceTag, serviceIntfTag)

 public:
  constexpr U16 serviceEthTypeU16() const noexcept { return serviceIntfEthType_.value(); }
  constexpr void serviceEthTypeU16Is(U16 v) noexcept { serviceIntfEthType_.valueIs(v); }
  constexpr U32 isid() const noexcept { return serviceIntfTag_.isid(); }
  constexpr void isidIs(U32 v) noexcept { serviceIntfTag_.isidIs(v); }
};
// 2 bytes of EtherType plus 4 of tag, with no padding between them.
ORVAN_HDR_SIZE(MimHdr, 6);

class MimHdrWrapper : public HdrWrapper<MimHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  U16 serviceIntfEthType() const noexcept { return header_->serviceEthTypeU16(); }
  void serviceIntfEthTypeIs(U16 v) noexcept { header_->serviceEthTypeU16Is(v); }
  // Returns a copy: after reservedIs on it, pass it to serviceIntfTagIs to change the header.
  MimInterfaceTag serviceIntfTag() const noexcept { return header_->serviceIntfTag(); }
  void serviceIntfTagIs(MimInterfaceTag t) noexcept { header_->serviceIntfTagIs(t); }
  U32 isid() const noexcept { return header_->isid(); }
  void isidIs(U32 v) noexcept { header_->isidIs(v); }
};

Kel::Ptr<MimHdrWrapper> mimHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
