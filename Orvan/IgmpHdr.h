#pragma once
// The messages of IP protocol 2: IGMP versions 1 to 3, DVMRP and multicast router
// discovery, the table of IGMPv3 time codes, and one wrapper per message. The IGMPv3 report
// wrapper indexes the report's group records by multicast address, never past the bytes
// the packet holds.
#include <Kel/HashMap.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/HdrChecksum.h>
#include <Orvan/IpAddr.h>

#include <iosfwd>

namespace Orvan {

// The value of each one-byte IGMPv3 code (maximum response code, querier's query interval
// code): c itself below 128, else the mantissa (bits 3..0, with bit 4 set) shifted left by
// the exponent (bits 6..4) plus 3. Writable: the seconds conversions read it as it stands.
extern U16 qqic_mrt_lookup_table[256];

class MessageType : public ValueOf<MessageType, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

enum class IgmpMessageType : U32 {
  igmpUnknownType = 0,
  igmpNoCacheAlert = 1,
  igmpWrongVifAlert = 2,
  igmpWholePktAlert = 3,
  igmpV1Query = 17,
  igmpV1Report = 18,
  igmpDvmrp = 19,
  igmpV2Report = 22,
  igmpV2Leave = 23,
  igmpV3Report = 34,
  igmpMrdAdvert = 48,
  igmpMrdSolicit = 49,
  igmpMrdTerminate = 50,
};
ORVAN_ENUM(IgmpMessageType, "IgmpMessageType", {"igmpUnknownType", 0}, {"igmpNoCacheAlert", 1},
           {"igmpWrongVifAlert", 2}, {"igmpWholePktAlert", 3}, {"igmpV1Query", 17}, {"igmpV1Report", 18},
           {"igmpDvmrp", 19}, {"igmpV2Report", 22}, {"igmpV2Leave", 23}, {"igmpV3Report", 34},
           {"igmpMrdAdvert", 48}, {"igmpMrdSolicit", 49}, {"igmpMrdTerminate", 50})

enum class IgmpV3GroupRecordType : U32 {
  igmpV3UnknownRecordType = 0,
  igmpV3ModeIsInclude = 1,
  igmpV3ModeIsExclude = 2,
  igmpV3ChangeToInclude = 3,
  igmpV3ChangeToExclude = 4,
  igmpV3AllowNewSources = 5,
  igmpV3BlockOldSources = 6,
};
ORVAN_ENUM(IgmpV3GroupRecordType, "IgmpV3GroupRecordType", {"igmpV3UnknownRecordType", 0},
           {"igmpV3ModeIsInclude", 1}, {"igmpV3ModeIsExclude", 2}, {"igmpV3ChangeToInclude", 3},
           {"igmpV3ChangeToExclude", 4}, {"igmpV3AllowNewSources", 5}, {"igmpV3BlockOldSources", 6})

enum class DvmrpMessageCode : U32 {
  dvmrpUnknownType = 0,
  dvmrpProbe = 1,
  dvmrpReport = 2,
  dvmrpPrune = 7,
  dvmrpGraft = 8,
  dvmrpGraftAck = 9,
};
ORVAN_ENUM(DvmrpMessageCode, "DvmrpMessageCode", {"dvmrpUnknownType", 0}, {"dvmrpProbe", 1}, {"dvmrpReport", 2},
           {"dvmrpPrune", 7}, {"dvmrpGraft", 8}, {"dvmrpGraftAck", 9})

// The first four bytes of every message here; the derived overlays give byte 1 their own
// names.
class IgmpCommonHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(IgmpCommonHdr)
  ORVAN_HDR_FIELD(MessageType, mType)
  ORVAN_HDR_FIELD(NetU8, unused)
  ORVAN_HDR_FIELD(IpChecksum, checksum)

 public:
  // The types of the messages a host or router sends; the other bytes, the three alert
  // values among them, are igmpUnknownType.
  constexpr IgmpMessageType messageType() const noexcept {
    switch (mType_.value()) {
      case 17: case 18: case 19: case 22: case 23: case 34: case 48: case 49: case 50:
        return IgmpMessageType(mType_.value());
      default:
        return IgmpMessageType::igmpUnknownType;
    }
  }
  constexpr void messageTypeIs(IgmpMessageType m) noexcept { mType_ = MessageType(U8(m)); }
  constexpr U16 checksumU16() const noexcept { return checksum_.value(); }
  constexpr void checksumU16Is(U16 v) noexcept { checksum_.valueIs(v); }

  // The checksum of the `length` bytes of the message from its start, the checksum field as
  // it is: 0 for a message whose checksum is right. The caller makes sure those bytes are
  // there (the wrappers do).
  IpChecksum computedChecksum(U16 length) const noexcept { return ipChecksumCalc(this, length); }
  U16 computedChecksumU16(U16 length) const noexcept { return computedChecksum(length).value(); }
};
ORVAN_HDR_SIZE(IgmpCommonHdr, 4);

// Byte 1 of the versions 1 to 3.
class IgmpV123Hdr : public IgmpCommonHdr {
 public:
  ORVAN_HDR_UNIT(IgmpV123Hdr)

 public:
  constexpr NetU8 maxResponseTime() const noexcept { return unused(); }
  constexpr void maxResponseTimeIs(NetU8 v) noexcept { unusedIs(v); }
};
ORVAN_HDR_SIZE(IgmpV123Hdr, 4);

class IgmpV12Hdr : public IgmpV123Hdr {
 public:
  ORVAN_HDR_UNIT(IgmpV12Hdr)
  ORVAN_HDR_FIELD(IpAddr, groupAddress)

 public:
  // Byte 1 is in tenths of a second.
  constexpr double maxResponseSeconds() const noexcept { return maxResponseTime().value() * 0.1; }
};
ORVAN_HDR_SIZE(IgmpV12Hdr, 8);

// " type: igmpV1Query maxResponse: 100 groupAddr: 224.0.0.1", no end of line.
std::ostream& operator<<(std::ostream& os, IgmpV12Hdr const* h);

// Reserved bits 7..4, the S flag (bit 3), the querier's robustness variable (2..0).
class SFlagAndQrv : public NetU8 {
  using Reserved = Bits<U8, 4, 4>;
  using SFlag = Bits<U8, 3, 1>;
  using Qrv = Bits<U8, 0, 3>;

 public:
  using NetU8::NetU8;
  constexpr U8 reserved() const noexcept { return Reserved::of(*this); }
  constexpr void reservedIs(U8 v) noexcept { Reserved::in(*this, v); }
  constexpr bool sFlag() const noexcept { return SFlag::of(*this) != 0; }
  constexpr void sFlagIs(bool b) noexcept { SFlag::in(*this, b); }
  constexpr U8 qrv() const noexcept { return Qrv::of(*this); }
  constexpr void qrvIs(U8 v) noexcept { Qrv::in(*this, v); }
};

// The 12 fixed bytes; numSources IPv4 addresses follow.
class IgmpV3QueryHdr : public IgmpV123Hdr {
 public:
  ORVAN_HDR_UNIT(IgmpV3QueryHdr)
  ORVAN_HDR_FIELD(IpAddr, groupAddress)
  ORVAN_HDR_FIELD(SFlagAndQrv, sFlagAndQrv)
  ORVAN_HDR_FIELD(NetU8, qqic)
  ORVAN_HDR_FIELD(NetU16, numSources)

 public:
  constexpr NetU8 maxResponseCode() const noexcept { return unused(); }
  constexpr void maxResponseCodeIs(NetU8 v) noexcept { unusedIs(v); }
  constexpr U8 queryReserved() const noexcept { return sFlagAndQrv_.reserved(); }
  constexpr void queryReservedIs(U8 v) noexcept { sFlagAndQrv_.reservedIs(v); }
  constexpr bool sFlag() const noexcept { return sFlagAndQrv_.sFlag(); }
  constexpr void sFlagIs(bool b) noexcept { sFlagAndQrv_.sFlagIs(b); }
  constexpr U8 qrv() const noexcept { return sFlagAndQrv_.qrv(); }
  constexpr void qrvIs(U8 v) noexcept { sFlagAndQrv_.qrvIs(v); }
  constexpr U16 numSourcesU16() const noexcept { return numSources_.value(); }
  constexpr void numSourcesU16Is(U16 v) noexcept { numSources_.valueIs(v); }

  // The maximum response code's value, in tenths of a second.
  double maxResponseSeconds() const noexcept;
  // The largest code worth at most s (a time between two codes is rounded down); 255 from
  // 3174.4 s on, 0 for a negative or not-a-number s.
  void maxResponseSecondsIs(double s) noexcept;
  // The query interval code's value, in seconds.
  double queryIntervalSeconds() const noexcept;
  // The smallest code worth at least s (rounded up); 255 above 31744 s, 0 for not-a-number.
  void queryIntervalSecondsIs(double s) noexcept;

  // Source i, 0.0.0.0 from numSources on. Nothing is tested against the packet: the
  // wrapper's getSourceIp is the one for received bytes.
  IpAddr getSourceIp(U16 i) const noexcept;
};
ORVAN_HDR_SIZE(IgmpV3QueryHdr, 12);

// The 8 fixed bytes of one group record of a report; numSources IPv4 addresses and
// auxDataLen 32-bit words of auxiliary data follow.
class IgmpReportGroupRecordHeader : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(IgmpReportGroupRecordHeader)
  // An IgmpV3GroupRecordType value, read as the byte it is.
  ORVAN_HDR_FIELD(U8, recordType)
  ORVAN_HDR_FIELD(U8, auxDataLen)
  ORVAN_HDR_FIELD(NetU16, numSources)
  ORVAN_HDR_FIELD(IpAddr, mcastAddr)

 public:
  constexpr U16 numSourcesU16() const noexcept { return numSources_.value(); }
  constexpr void numSourcesU16Is(U16 v) noexcept { numSources_.valueIs(v); }
  // The whole record's bytes, where the next record begins; the full size, before it is
  // cut to 16 bits.
  constexpr U32 recordBytes() const noexcept { return 8 + 4 * U32(numSourcesU16()) + 4 * U32(auxDataLen_); }
  constexpr U16 sizeGroupRecord() const noexcept { return U16(recordBytes()); }
  // Source i, 0.0.0.0 from numSources on. Nothing is tested against the packet.
  IpAddr getSourceIp(U16 i) const noexcept;
};
ORVAN_HDR_SIZE(IgmpReportGroupRecordHeader, 8);

// The 8 fixed bytes of a version 3 report; the group records follow back to back.
class IgmpV3ReportHdr : public IgmpCommonHdr {
 public:
  ORVAN_HDR_UNIT(IgmpV3ReportHdr)
  ORVAN_HDR_FIELD(NetU16, reserved)
  ORVAN_HDR_FIELD(NetU16, numGroupRecords)

 public:
  constexpr NetU8 reserved1() const noexcept { return unused(); }
  constexpr void reserved1Is(NetU8 v) noexcept { unusedIs(v); }
  constexpr U16 reservedU16() const noexcept { return reserved_.value(); }
  constexpr void reservedU16Is(U16 v) noexcept { reserved_.valueIs(v); }
  constexpr U16 numGroupRecordsU16() const noexcept { return numGroupRecords_.value(); }
  constexpr void numGroupRecordsU16Is(U16 v) noexcept { numGroupRecords_.valueIs(v); }
  // Adds delta modulo 65536 and returns the new count.
  constexpr NetU16 numGroupRecordsInc(NetU16 delta) noexcept {
    numGroupRecords_.valueIs(U16(numGroupRecords_.value() + delta.value()));
    return numGroupRecords_;
  }
};
ORVAN_HDR_SIZE(IgmpV3ReportHdr, 8);

class DvmrpHdr : public IgmpCommonHdr {
 public:
  ORVAN_HDR_UNIT(DvmrpHdr)
  ORVAN_HDR_FIELD(NetU16, reserved)
  ORVAN_HDR_FIELD(NetU8, minorVersion)
  ORVAN_HDR_FIELD(NetU8, majorVersion)

 public:
  constexpr NetU8 rawCode() const noexcept { return unused(); }
  constexpr void rawCodeIs(NetU8 v) noexcept { unusedIs(v); }
  // The codes this library knows; any other byte is dvmrpUnknownType.
  constexpr DvmrpMessageCode code() const noexcept {
    switch (rawCode().value()) {
      case 1: case 2: case 7: case 8: case 9:
        return DvmrpMessageCode(rawCode().value());
      default:
        return DvmrpMessageCode::dvmrpUnknownType;
    }
  }
  constexpr void codeIs(DvmrpMessageCode c) noexcept { rawCodeIs(NetU8(U8(c))); }
  constexpr U16 reservedU16() const noexcept { return reserved_.value(); }
  constexpr void reservedU16Is(U16 v) noexcept { reserved_.valueIs(v); }
};
ORVAN_HDR_SIZE(DvmrpHdr, 8);

class IgmpMrdHdr : public IgmpCommonHdr {
 public:
  ORVAN_HDR_UNIT(IgmpMrdHdr)
  ORVAN_HDR_FIELD(NetU16, queryInterval)
  ORVAN_HDR_FIELD(NetU16, robustness)

 public:
  constexpr NetU8 adInterval() const noexcept { return unused(); }
  constexpr void adIntervalIs(NetU8 v) noexcept { unusedIs(v); }
  constexpr U16 queryIntervalU16() const noexcept { return queryInterval_.value(); }
  constexpr void queryIntervalU16Is(U16 v) noexcept { queryInterval_.valueIs(v); }
  constexpr U16 robustnessU16() const noexcept { return robustness_.value(); }
  constexpr void robustnessU16Is(U16 v) noexcept { robustness_.valueIs(v); }
};
ORVAN_HDR_SIZE(IgmpMrdHdr, 8);

// What every wrapper of these messages offers: the type and the checksum.
template <class H>
class IgmpHdrWrapperOf : public ChecksumHdrWrapper<H> {
 public:
  using ChecksumHdrWrapper<H>::ChecksumHdrWrapper;

  IgmpMessageType messageType() const noexcept { return this->header_->messageType(); }
  void messageTypeIs(IgmpMessageType m) noexcept { this->header_->messageTypeIs(m); }
};

class IgmpV12HdrWrapper : public IgmpHdrWrapperOf<IgmpV12Hdr> {
 public:
  using IgmpHdrWrapperOf::IgmpHdrWrapperOf;

  NetU8 unused() const noexcept { return header_->unused(); }
  void unusedIs(NetU8 v) noexcept { header_->unusedIs(v); }
  NetU8 maxResponseTime() const noexcept { return header_->maxResponseTime(); }
  void maxResponseTimeIs(NetU8 v) noexcept { header_->maxResponseTimeIs(v); }
  double maxResponseSeconds() const noexcept { return header_->maxResponseSeconds(); }
  IpAddr groupAddress() const noexcept { return header_->groupAddress(); }
  void groupAddressIs(IpAddr a) noexcept { header_->groupAddressIs(a); }
};

// Sources are read and added only where their four bytes lie in the first segment; the
// wrapper never grows the packet.
class IgmpV3QueryHdrWrapper : public IgmpHdrWrapperOf<IgmpV3QueryHdr> {
 public:
  using IgmpHdrWrapperOf::IgmpHdrWrapperOf;

  NetU8 maxResponseCode() const noexcept { return header_->maxResponseCode(); }
  void maxResponseCodeIs(NetU8 v) noexcept { header_->maxResponseCodeIs(v); }
  double maxResponseSeconds() const noexcept { return header_->maxResponseSeconds(); }
  void maxResponseSecondsIs(double s) noexcept { header_->maxResponseSecondsIs(s); }
  IpAddr groupAddress() const noexcept { return header_->groupAddress(); }
  void groupAddressIs(IpAddr a) noexcept { header_->groupAddressIs(a); }
  U8 queryReserved() const noexcept { return header_->queryReserved(); }
  void queryReservedIs(U8 v) noexcept { header_->queryReservedIs(v); }
  bool sFlag() const noexcept { return header_->sFlag(); }
  void sFlagIs(bool b) noexcept { header_->sFlagIs(b); }
  U8 qrv() const noexcept { return header_->qrv(); }
  void qrvIs(U8 v) noexcept { header_->qrvIs(v); }
  NetU8 qqic() const noexcept { return header_->qqic(); }
  void qqicIs(NetU8 v) noexcept { header_->qqicIs(v); }
  double queryIntervalSeconds() const noexcept { return header_->queryIntervalSeconds(); }
  void queryIntervalSecondsIs(double s) noexcept { header_->queryIntervalSecondsIs(s); }
  U16 numSourcesU16() const noexcept { return header_->numSourcesU16(); }

  // 0.0.0.0 without a header, from numSources on, or when the address is not held.
  IpAddr getSourceIp(U16 i) const noexcept;
  // Writes a after the last source when its four bytes are held and returns the new count;
  // otherwise (or without a header) changes nothing and returns 0.
  U16 addSourceIp(IpAddr a) noexcept;
  // 12 + 4 × numSources (12 without a header).
  U16 sizeV3QueryMsg() const noexcept;
};

// The report and an index of its group records by multicast address, filled when the
// wrapper binds. The walk indexes the records one after the other while each lies wholly
// in the first segment and ends silently at the first that does not; a later record of the
// same group replaces an earlier one. The index holds pointers into the packet and changes
// only the wrapper, never the packet. The segment may be cut or moved after the walk: no
// accessor reads, or hands out, a record that does not lie wholly in the first segment as
// it is now, and binding again drops such records. The iterator hands out the entries as
// they stand; take the record through group(key).
class IgmpV3ReportHdrWrapper : public IgmpHdrWrapperOf<IgmpV3ReportHdr> {
 public:
  using GroupMap = Kel::HashMap<IpAddr, IgmpReportGroupRecordHeader*>;
  using GroupIterator = GroupMap::Iterator;

  IgmpV3ReportHdrWrapper(Kel::Ptr<Pkt> const& pkt, U32 offset);

  // Binds again, drops the entries whose records no longer lie wholly in the first segment
  // and walks again, adding or replacing entries; groupDelAll() first for a fresh index.
  void handleHeader();

  NetU8 reserved1() const noexcept { return header_->reserved1(); }
  void reserved1Is(NetU8 v) noexcept { header_->reserved1Is(v); }
  U16 reserved2() const noexcept { return header_->reservedU16(); }
  void reserved2Is(U16 v) noexcept { header_->reservedU16Is(v); }
  U16 numGroupRecords() const noexcept { return header_->numGroupRecordsU16(); }
  void numGroupRecordsIs(U16 v) noexcept { header_->numGroupRecordsU16Is(v); }

  // Null when g has no entry or its record does not lie wholly in the first segment now.
  IgmpReportGroupRecordHeader* group(IpAddr g) const noexcept;
  // A null record removes the entry of g; any other adds or replaces it.
  void groupIs(IpAddr g, IgmpReportGroupRecordHeader* r);
  // The record the entry held, null when there was none or it no longer lies in the segment.
  IgmpReportGroupRecordHeader* groupDel(IpAddr g);
  IgmpReportGroupRecordHeader* groupDel(GroupIterator const& it);
  void groupDelAll() { group_.clear(); }
  U32 groups() const noexcept { return group_.size(); }
  // In the order the groups were first indexed.
  GroupIterator groupIter() const noexcept { return group_.begin(); }

  // Source i of g's record; 0.0.0.0 when g has none, from its numSources on, or when the
  // address does not lie in the first segment.
  IpAddr getGroupSourceIp(IpAddr g, U16 sourceIndex) const noexcept;
  // 8 + the size of every indexed record that lies in the first segment, each once.
  U16 sizeV3ReportMsg() const noexcept;

 private:
  void indexGroups();
  // Whether the first `bytes` bytes of r lie in the first segment as it is now.
  bool lies(IgmpReportGroupRecordHeader const* r, U64 bytes) const noexcept;
  // Whether all of r does.
  bool held(IgmpReportGroupRecordHeader const* r) const noexcept;
  GroupMap group_;
};

class DvmrpHdrWrapper : public IgmpHdrWrapperOf<DvmrpHdr> {
 public:
  using IgmpHdrWrapperOf::IgmpHdrWrapperOf;

  DvmrpMessageCode code() const noexcept { return header_->code(); }
  void codeIs(DvmrpMessageCode c) noexcept { header_->codeIs(c); }
  U16 reserved() const noexcept { return header_->reservedU16(); }
  void reservedIs(U16 v) noexcept { header_->reservedU16Is(v); }
  NetU8 minorVersion() const noexcept { return header_->minorVersion(); }
  void minorVersionIs(NetU8 v) noexcept { header_->minorVersionIs(v); }
  NetU8 majorVersion() const noexcept { return header_->majorVersion(); }
  void majorVersionIs(NetU8 v) noexcept { header_->majorVersionIs(v); }
};

class IgmpMrdHdrWrapper : public IgmpHdrWrapperOf<IgmpMrdHdr> {
 public:
  using IgmpHdrWrapperOf::IgmpHdrWrapperOf;

  NetU8 adInterval() const noexcept { return header_->adInterval(); }
  void adIntervalIs(NetU8 v) noexcept { header_->adIntervalIs(v); }
  U16 queryInterval() const noexcept { return header_->queryIntervalU16(); }
  void queryIntervalIs(U16 v) noexcept { header_->queryIntervalU16Is(v); }
  U16 robustness() const noexcept { return header_->robustnessU16(); }
  void robustnessIs(U16 v) noexcept { header_->robustnessU16Is(v); }
};

Kel::Ptr<IgmpV12HdrWrapper> igmpV12HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<IgmpV3QueryHdrWrapper> igmpV3QueryHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<IgmpV3ReportHdrWrapper> igmpV3ReportHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<DvmrpHdrWrapper> dvmrpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);
Kel::Ptr<IgmpMrdHdrWrapper> igmpMrdHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
