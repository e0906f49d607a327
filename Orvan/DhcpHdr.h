#pragma once
// The fixed part of a BOOTP/DHCP message up to the client's MAC address. The rest of the
// hardware address field, the server and file names and the options are not covered.
#include <Orvan/BasicTypes.h>
#include <Orvan/EthAddr.h>
#include <Orvan/HdrWrapper.h>
#include <Orvan/IpAddr.h>

namespace Orvan {

class BootpOp : public ValueOf<BootpOp, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

enum class BootpOpType : U32 {
  bootpOpUnknown = 0,
  bootpReq = 1,
  bootpRep = 2,
};
ORVAN_ENUM(BootpOpType, "BootpOpType", {"bootpOpUnknown", 0}, {"bootpReq", 1}, {"bootpRep", 2})

// A view of the flags word: the broadcast bit (15) and the 15 bits that must be zero.
class Flags : public NetBytes<Flags, U16> {
  using Broadcast = Bits<U16, 15, 1>;
  using Mbz = Bits<U16, 0, 15>;

 public:
  static constexpr char typeName[] = "Orvan::Flags";
  using NetBytes::NetBytes;
  constexpr bool broadcast() const noexcept { return Broadcast::of(*this) != 0; }
  constexpr void broadcastIs(bool b) noexcept { Broadcast::in(*this, b); }
  constexpr U16 mbz() const noexcept { return Mbz::of(*this); }
  constexpr void mbzIs(U16 v) noexcept { Mbz::in(*this, v); }
};

class DhcpHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(DhcpHdr)
  ORVAN_HDR_FIELD(BootpOp, op)
  ORVAN_HDR_FIELD(U8, htype)
  ORVAN_HDR_FIELD(U8, hlen)
  ORVAN_HDR_FIELD(U8, hops)
  ORVAN_HDR_FIELD(NetU32, xid)
  ORVAN_HDR_FIELD(NetU16, secs)
  ORVAN_HDR_FIELD(NetU16, flags)
  ORVAN_HDR_FIELD(IpAddr, ciaddr)
  ORVAN_HDR_FIELD(IpAddr, yiaddr)
  ORVAN_HDR_FIELD(IpAddr, siaddr)
  ORVAN_HDR_FIELD(IpAddr, giaddr)
  // The first six bytes of the client hardware address field.
  ORVAN_HDR_FIELD(EthAddr, chaddr)

 public:
  constexpr U32 xidU32() const noexcept { return xid_.value(); }
  constexpr void xidU32Is(U32 v) noexcept { xid_.valueIs(v); }
  constexpr U16 secsU16() const noexcept { return secs_.value(); }
  constexpr void secsU16Is(U16 v) noexcept { secs_.valueIs(v); }
  constexpr U16 flagsU16() const noexcept { return flags_.value(); }
  constexpr void flagsU16Is(U16 v) noexcept { flags_.valueIs(v); }
  // The mask of the broadcast bit in flags.
  static constexpr NetU16 broadcastFlag() noexcept { return NetU16(0x8000); }

  // Adds n modulo 256 and returns the new count.
  constexpr U8 hopsInc(U8 n) noexcept { return hops_ = U8(hops_ + n); }

  // 1 and 2 are members; every other byte is bootpOpUnknown.
  constexpr BootpOpType bootpOp() const noexcept {
    return op_.value() == 1 || op_.value() == 2 ? BootpOpType(op_.value()) : BootpOpType::bootpOpUnknown;
  }
  constexpr void bootpOpIs(BootpOpType t) noexcept { op_ = BootpOp(U8(t)); }
};
ORVAN_HDR_SIZE(DhcpHdr, 34);

class DhcpHdrWrapper : public HdrWrapper<DhcpHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  BootpOp op() const noexcept { return header_->op(); }
  void opIs(BootpOp v) noexcept { header_->opIs(v); }
  U8 htype() const noexcept { return header_->htype(); }
  void htypeIs(U8 v) noexcept { header_->htypeIs(v); }
  U8 hlen() const noexcept { return header_->hlen(); }
  void hlenIs(U8 v) noexcept { header_->hlenIs(v); }
  U8 hops() const noexcept { return header_->hops(); }
  void hopsIs(U8 v) noexcept { header_->hopsIs(v); }
  // 0, changing nothing, when the wrapper was given a null header.
  U8 hopsInc(U8 n) noexcept { return header_ ? header_->hopsInc(n) : 0; }
  U32 xid() const noexcept { return header_->xidU32(); }
  void xidIs(U32 v) noexcept { header_->xidU32Is(v); }
  U16 secs() const noexcept { return header_->secsU16(); }
  void secsIs(U16 v) noexcept { header_->secsU16Is(v); }
  U16 flags() const noexcept { return header_->flagsU16(); }
  void flagsIs(U16 v) noexcept { header_->flagsU16Is(v); }
  IpAddr ciaddr() const noexcept { return header_->ciaddr(); }
  void ciaddrIs(IpAddr a) noexcept { header_->ciaddrIs(a); }
  IpAddr yiaddr() const noexcept { return header_->yiaddr(); }
  void yiaddrIs(IpAddr a) noexcept { header_->yiaddrIs(a); }
  IpAddr siaddr() const noexcept { return header_->siaddr(); }
  void siaddrIs(IpAddr a) noexcept { header_->siaddrIs(a); }
  IpAddr giaddr() const noexcept { return header_->giaddr(); }
  void giaddrIs(IpAddr a) noexcept { header_->giaddrIs(a); }
  EthAddr chaddr() const noexcept { return header_->chaddr(); }
  void chaddrIs(EthAddr const& a) noexcept { header_->chaddrIs(a); }
};

Kel::Ptr<DhcpHdrWrapper> dhcpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
