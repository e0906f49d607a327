#pragma once
// The ICMP (IPv4) message header and its wrapper. Types and codes are plain numbers.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrChecksum.h>

namespace Orvan {

class IcmpType : public ValueOf<IcmpType, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IcmpCode : public ValueOf<IcmpCode, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class IcmpHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(IcmpHdr)
  ORVAN_HDR_FIELD(IcmpType, type)
  ORVAN_HDR_FIELD(IcmpCode, code)
  ORVAN_HDR_FIELD(IpChecksum, checksum)
  // The four bytes whose meaning depends on the type.
  ORVAN_HDR_FIELD(NetU32, restOfHeader)

 public:
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }
  constexpr U32 restOfHeaderU32() const noexcept { return restOfHeader_.value(); }
  constexpr void restOfHeaderU32Is(U32 v) noexcept { restOfHeader_.valueIs(v); }

  // The checksum of the whole message of `length` bytes from this header's start, the
  // checksum field as it is: 0 for a message whose checksum is right. The caller makes sure
  // those bytes are there (the wrapper does).
  IpChecksum computedChecksum(U16 length) const noexcept { return ipChecksumCalc(this, length); }
  U16 computedChecksumU16(U16 length) const noexcept { return computedChecksum(length).value(); }
};
ORVAN_HDR_SIZE(IcmpHdr, 8);

class IcmpHdrWrapper : public ChecksumHdrWrapper<IcmpHdr> {
 public:
  using ChecksumHdrWrapper::ChecksumHdrWrapper;

  IcmpType type() const noexcept { return header_->type(); }
  void typeIs(IcmpType t) noexcept { header_->typeIs(t); }
  IcmpCode code() const noexcept { return header_->code(); }
  void codeIs(IcmpCode c) noexcept { header_->codeIs(c); }
  U32 restOfHeader() const noexcept { return header_->restOfHeaderU32(); }
  void restOfHeaderIs(U32 v) noexcept { header_->restOfHeaderU32Is(v); }
};

Kel::Ptr<IcmpHdrWrapper> icmpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
