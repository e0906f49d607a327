#pragma once
// The 8-byte VXLAN header (RFC 7348).
#include <Orvan/HdrWrapper.h>

#include <iosfwd>

namespace Orvan {

class VxlanFlags : public NetBytes<VxlanFlags, U32> {
  using Reserved1 = Bits<U32, 28, 4>;
  using VniValid = Bits<U32, 27, 1>;
  using Reserved0 = Bits<U32, 0, 27>;

 public:
  static constexpr char typeName[] = "Orvan::VxlanFlags";
  using NetBytes::NetBytes;
  constexpr U32 reserved1() const noexcept { return Reserved1::of(*this); }
  constexpr void reserved1Is(U32 v) noexcept { Reserved1::in(*this, v); }
  // The I flag.
  constexpr U32 vniValid() const noexcept { return VniValid::of(*this); }
  constexpr void vniValidIs(U32 v) noexcept { VniValid::in(*this, v); }
  constexpr U32 reserved0() const noexcept { return Reserved0::of(*this); }
  constexpr void reserved0Is(U32 v) noexcept { Reserved0::in(*this, v); }
};

// The VNI fills bits 31..8 and the low byte is reserved: VNI 5000 (0x1388) with a reserved byte of
// 0 is the word 0x00138800.
class VxlanVniReserved : public NetBytes<VxlanVniReserved, U32> {
  using Vni = Bits<U32, 8, 24>;
  using Reserved = Bits<U32, 0, 8>;

 public:
  static constexpr char typeName[] = "Orvan::VxlanVniReserved";
  using NetBytes::NetBytes;
  constexpr U32 vni() const noexcept { return Vni::of(*this); }
  constexpr void vniIs(U32 v) noexcept { Vni::in(*this, v); }
  constexpr U32 reserved() const noexcept { return Reserved::of(*this); }
  constexpr void reservedIs(U32 v) noexcept { Reserved::in(*this, v); }
};

class VxlanHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(VxlanHdr)
  ORVAN_HDR_FIELD(VxlanFlags, flags)
  ORVAN_HDR_FIELD(VxlanVniReserved, vniAndReserved)

 public:
  constexpr U32 flagsReserved1() const noexcept { return flags_.reserved1(); }
  constexpr void flagsReserved1Is(U32 v) noexcept { flags_.reserved1Is(v); }
  constexpr bool flagsVniValid() const noexcept { return flags_.vniValid() != 0; }
  // The bool converts to 1 or 0, which fits the one-bit field.
  constexpr void flagsVniValidIs(bool b) noexcept { flags_.vniValidIs(b); }
  constexpr U32 flagsReserved0() const noexcept { return flags_.reserved0(); }
  constexpr void flagsReserved0Is(U32 v) noexcept { flags_.reserved0Is(v); }
  constexpr U32 vni() const noexcept { return vniAndReserved_.vni(); }
  constexpr void vniIs(U32 v) noexcept { vniAndReserved_.vniIs(v); }
  // The field is eight bits wide, so the narrowing to U8 loses nothing.
  constexpr U8 vniReserved() const noexcept { return U8(vniAndReserved_.reserved()); }
  constexpr void vniReservedIs(U8 b) noexcept { vniAndReserved_.reservedIs(b); }
};
ORVAN_HDR_SIZE(VxlanHdr, 8);

// "I: <0 or 1> vni: <decimal>", no end of line.
std::ostream& operator<<(std::ostream& os, VxlanHdr const* h);

// Each accessor dereferences header_ without a test, so the wrapper must be standing on a header
// before one is called.
class VxlanHdrWrapper : public HdrWrapper<VxlanHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  bool flagsVniValid() const noexcept { return header_->flagsVniValid(); }
  void flagsVniValidIs(bool b) noexcept { header_->flagsVniValidIs(b); }
  U32 flagsReserved0() const noexcept { return header_->flagsReserved0(); }
  void flagsReserved0Is(U32 v) noexcept { header_->flagsReserved0Is(v); }
  U32 flagsReserved1() const noexcept { return header_->flagsReserved1(); }
  void flagsReserved1Is(U32 v) noexcept { header_->flagsReserved1Is(v); }
  U32 vni() const noexcept { return header_->vni(); }
  void vniIs(U32 v) noexcept { header_->vniIs(v); }
  U8 vniReserved() const noexcept { return header_->vniReserved(); }
  void vniReservedIs(U8 b) noexcept { header_->vniReservedIs(b); }
};

Kel::Ptr<VxlanHdrWrapper> vxlanHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
