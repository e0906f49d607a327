#pragma once
// The common header of PIM messages; the message bodies are not covered.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrChecksum.h>

#include <iosfwd>

namespace Orvan {

// The first byte: version in bits 7..4, type in bits 3..0.
class PimImplMessageType : public ValueOf<PimImplMessageType, U8, Compare::ordering> {
  using Version = Bits<U8, 4, 4>;
  using Type = Bits<U8, 0, 4>;

 public:
  using ValueOf::ValueOf;
  constexpr U8 version() const noexcept { return Version::get(value()); }
  constexpr void versionIs(U8 v) noexcept { valueIs(Version::set(value(), v)); }
  constexpr U8 type() const noexcept { return Type::get(value()); }
  constexpr void typeIs(U8 v) noexcept { valueIs(Type::set(value(), v)); }
};

// Whole first bytes of a version 2 header; pimUnknownType lies outside the byte range.
enum class PimMessageType : U32 {
  pimHello = 32,
  pimRegister = 33,
  pimRegisterStop = 34,
  pimJoinPrune = 35,
  pimBootstrap = 36,
  pimAssert = 37,
  pimGraft = 38,
  pimGraftAck = 39,
  pimCrpAdvertisement = 40,
  pimDfElection = 42,
  pimUnknownType = 256,
};
ORVAN_ENUM(PimMessageType, "PimMessageType", {"pimHello", 32}, {"pimRegister", 33}, {"pimRegisterStop", 34},
           {"pimJoinPrune", 35}, {"pimBootstrap", 36}, {"pimAssert", 37}, {"pimGraft", 38}, {"pimGraftAck", 39},
           {"pimCrpAdvertisement", 40}, {"pimDfElection", 42}, {"pimUnknownType", 256})

class PimCommonHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(PimCommonHdr)
  ORVAN_HDR_FIELD(PimImplMessageType, mType)
  ORVAN_HDR_FIELD(NetU8, reserved)
  ORVAN_HDR_FIELD(IpChecksum, checksum)

 public:
  // The first byte as a whole: 32 to 40 and 42 are members, anything else (41, another
  // version) is pimUnknownType.
  constexpr PimMessageType messageType() const noexcept {
    U8 const b = mType_.value();
    return (b >= 32 && b <= 40) || b == 42 ? PimMessageType(b) : PimMessageType::pimUnknownType;
  }
  // Sets version and type together; pimUnknownType writes 0.
  constexpr void messageTypeIs(PimMessageType m) noexcept { mType_.valueIs(U8(U32(m))); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }

  // The checksum of the `length` bytes of the message from this header's start, the
  // checksum field as it is: 0 for a message whose checksum is right. The caller makes sure
  // those bytes are there (the wrapper does).
  IpChecksum computedChecksum(U16 length) const noexcept { return ipChecksumCalc(this, length); }
  U16 computedChecksumU16(U16 length) const noexcept { return computedChecksum(length).value(); }
};
ORVAN_HDR_SIZE(PimCommonHdr, 4);

// "version: 2 type: pimHello reserved: 0 checksum: 4660", no end of line.
std::ostream& operator<<(std::ostream& os, PimCommonHdr const* h);

class PimCommonHdrWrapper : public ChecksumHdrWrapper<PimCommonHdr> {
 public:
  using ChecksumHdrWrapper::ChecksumHdrWrapper;

  PimMessageType messageType() const noexcept { return header_->messageType(); }
  void messageTypeIs(PimMessageType m) noexcept { header_->messageTypeIs(m); }
  NetU8 reserved() const noexcept { return header_->reserved(); }
  void reservedIs(NetU8 v) noexcept { header_->reservedIs(v); }
};

Kel::Ptr<PimCommonHdrWrapper> pimCommonHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
