#include <Orvan/IgmpHdr.h>

#include <cmath>
#include <cstring>
#include <ostream>

namespace Orvan {

namespace {

constexpr U16 codeValue(unsigned c) noexcept {
  return c < 128 ? U16(c) : U16((0x10u | (c & 0x0Fu)) << (((c >> 4) & 0x07u) + 3));
}

// A maximum response time in tenths of a second from this on takes the largest code.
constexpr double maxResponseTenthsMax = 31744;
// A query interval above this takes the largest code.
constexpr double queryIntervalMax = 31744;

// The address at byte `at` of the bytes from p on.
IpAddr addressAt(void const* p, U32 at) noexcept {
  IpAddr a;
  std::memcpy(static_cast<void*>(&a), static_cast<U8 const*>(p) + at, sizeof a);
  return a;
}

}  // namespace

// Constant data from the start, so that no initialisation of the process reads it unfilled.
#define ORVAN_CODES4_(c) codeValue(c), codeValue(c + 1), codeValue(c + 2), codeValue(c + 3)
#define ORVAN_CODES16_(c) ORVAN_CODES4_(c), ORVAN_CODES4_(c + 4), ORVAN_CODES4_(c + 8), ORVAN_CODES4_(c + 12)
#define ORVAN_CODES64_(c) ORVAN_CODES16_(c), ORVAN_CODES16_(c + 16), ORVAN_CODES16_(c + 32), ORVAN_CODES16_(c + 48)
constinit U16 qqic_mrt_lookup_table[256] = {ORVAN_CODES64_(0), ORVAN_CODES64_(64), ORVAN_CODES64_(128),
                                            ORVAN_CODES64_(192)};
#undef ORVAN_CODES64_
#undef ORVAN_CODES16_
#undef ORVAN_CODES4_

std::ostream& operator<<(std::ostream& os, IgmpV12Hdr const* h) {
  return os << " type: " << stringValue(h->messageType()) << " maxResponse: " << unsigned(h->maxResponseTime().value())
            << " groupAddr: " << h->groupAddress();
}

double IgmpV3QueryHdr::maxResponseSeconds() const noexcept {
  return qqic_mrt_lookup_table[maxResponseCode().value()] * 0.1;
}

void IgmpV3QueryHdr::maxResponseSecondsIs(double s) noexcept {
  // The 0.1 absorbs the rounding of the product (12.7 s is 126.99999... tenths).
  double const tenths = std::floor(10 * s + 0.1);
  U8 code = 0;
  if (tenths >= maxResponseTenthsMax) {
    code = 255;
  } else if (tenths > 0) {
    for (unsigned c = 255; c > 0; --c) {
      if (qqic_mrt_lookup_table[c] <= tenths) {
        code = U8(c);
        break;
      }
    }
  }
  maxResponseCodeIs(NetU8(code));
}

double IgmpV3QueryHdr::queryIntervalSeconds() const noexcept { return qqic_mrt_lookup_table[qqic().value()]; }

void IgmpV3QueryHdr::queryIntervalSecondsIs(double s) noexcept {
  U8 code = 255;
  if (std::isnan(s)) {
    code = 0;
  } else if (s <= queryIntervalMax) {
    for (unsigned c = 0; c < 256; ++c) {
      if (qqic_mrt_lookup_table[c] >= s) {
        code = U8(c);
        break;
      }
    }
  }
  qqicIs(NetU8(code));
}

IpAddr IgmpV3QueryHdr::getSourceIp(U16 i) const noexcept {
  return i < numSourcesU16() ? addressAt(this, sizeof(IgmpV3QueryHdr) + 4 * U32(i)) : IpAddr();
}

IpAddr IgmpReportGroupRecordHeader::getSourceIp(U16 i) const noexcept {
  return i < numSourcesU16() ? addressAt(this, sizeof(IgmpReportGroupRecordHeader) + 4 * U32(i)) : IpAddr();
}

IpAddr IgmpV3QueryHdrWrapper::getSourceIp(U16 i) const noexcept {
  if (!header_ || i >= header_->numSourcesU16()) return IpAddr();
  IpAddr const* a = heldAt<IpAddr>(sizeof(IgmpV3QueryHdr) + 4 * U64(i));
  return a ? *a : IpAddr();
}

U16 IgmpV3QueryHdrWrapper::addSourceIp(IpAddr a) noexcept {
  if (!header_) return 0;
  U16 const n = header_->numSourcesU16();
  if (n == 0xFFFF) return 0;  // the count cannot say one more
  IpAddr* slot = heldAt<IpAddr>(sizeof(IgmpV3QueryHdr) + 4 * U64(n));
  if (!slot) return 0;
  *slot = a;
  header_->numSourcesU16Is(U16(n + 1));
  return U16(n + 1);
}

U16 IgmpV3QueryHdrWrapper::sizeV3QueryMsg() const noexcept {
  return header_ ? U16(sizeof(IgmpV3QueryHdr) + 4 * U32(header_->numSourcesU16())) : U16(sizeof(IgmpV3QueryHdr));
}

IgmpV3ReportHdrWrapper::IgmpV3ReportHdrWrapper(Kel::Ptr<Pkt> const& pkt, U32 offset) : IgmpHdrWrapperOf(pkt, offset) {
  indexGroups();
}

void IgmpV3ReportHdrWrapper::handleHeader() {
  HdrWrapper::handleHeader();
  // The segment may have been cut or moved since the last walk: what no longer lies in it
  // goes before the new walk adds what does.
  for (GroupIterator it = group_.begin(); it.valid(); ++it)
    if (!held(it.value())) group_.erase(it);
  indexGroups();
}

void IgmpV3ReportHdrWrapper::indexGroups() {
  U64 const held = heldBytes();
  U64 used = sizeof(IgmpV3ReportHdr);
  U16 const n = header_->numGroupRecordsU16();
  for (U32 i = 0; i < n; ++i) {
    if (used + sizeof(IgmpReportGroupRecordHeader) > held) break;
    auto* r = reinterpret_cast<IgmpReportGroupRecordHeader*>(reinterpret_cast<U8*>(header_) + used);
    used += r->recordBytes();
    if (used > held) break;
    groupIs(r->mcastAddr(), r);
  }
}

// Addresses are compared as numbers: a stale pointer may point anywhere, even into a buffer
// released since. Not even the record's count is read unless its fixed part is held.
bool IgmpV3ReportHdrWrapper::lies(IgmpReportGroupRecordHeader const* r, U64 bytes) const noexcept {
  U8 const* const front = pkt_->front();
  auto const at = reinterpret_cast<uintptr_t>(r);
  auto const begin = reinterpret_cast<uintptr_t>(front);
  U64 const end = U64(begin) + pkt_->frontBytes();
  return front && r && at >= begin && U64(at) + bytes <= end;
}

bool IgmpV3ReportHdrWrapper::held(IgmpReportGroupRecordHeader const* r) const noexcept {
  return lies(r, sizeof(IgmpReportGroupRecordHeader)) && lies(r, r->recordBytes());
}

IgmpReportGroupRecordHeader* IgmpV3ReportHdrWrapper::group(IpAddr g) const noexcept {
  IgmpReportGroupRecordHeader* const* r = group_.find(g);
  return r && held(*r) ? *r : nullptr;
}

void IgmpV3ReportHdrWrapper::groupIs(IpAddr g, IgmpReportGroupRecordHeader* r) {
  if (!r) {
    group_.erase(g);
  } else if (IgmpReportGroupRecordHeader** stored = group_.find(g)) {
    *stored = r;
  } else {
    group_.insert(g, r);
  }
}

IgmpReportGroupRecordHeader* IgmpV3ReportHdrWrapper::groupDel(IpAddr g) {
  IgmpReportGroupRecordHeader* r = nullptr;
  group_.erase(g, &r);
  return held(r) ? r : nullptr;
}

IgmpReportGroupRecordHeader* IgmpV3ReportHdrWrapper::groupDel(GroupIterator const& it) {
  IgmpReportGroupRecordHeader* r = nullptr;
  group_.erase(it, &r);
  return held(r) ? r : nullptr;
}

IpAddr IgmpV3ReportHdrWrapper::getGroupSourceIp(IpAddr g, U16 sourceIndex) const noexcept {
  IgmpReportGroupRecordHeader* const* stored = group_.find(g);
  IgmpReportGroupRecordHeader const* r = stored ? *stored : nullptr;
  // A source is read where it is held, even when the record's tail is cut.
  if (!lies(r, sizeof(IgmpReportGroupRecordHeader)) || sourceIndex >= r->numSourcesU16()) return IpAddr();
  if (!lies(r, sizeof(IgmpReportGroupRecordHeader) + 4 * U64(sourceIndex) + sizeof(IpAddr))) return IpAddr();
  return r->getSourceIp(sourceIndex);
}

U16 IgmpV3ReportHdrWrapper::sizeV3ReportMsg() const noexcept {
  U32 n = sizeof(IgmpV3ReportHdr);
  for (GroupIterator it = group_.begin(); it.valid(); ++it)
    if (held(it.value())) n += it.value()->sizeGroupRecord();
  return U16(n);
}

Kel::Ptr<IgmpV12HdrWrapper> igmpV12HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IgmpV12HdrWrapper(pkt, offset);
}
Kel::Ptr<IgmpV3QueryHdrWrapper> igmpV3QueryHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IgmpV3QueryHdrWrapper(pkt, offset);
}
Kel::Ptr<IgmpV3ReportHdrWrapper> igmpV3ReportHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IgmpV3ReportHdrWrapper(pkt, offset);
}
Kel::Ptr<DvmrpHdrWrapper> dvmrpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new DvmrpHdrWrapper(pkt, offset);
}
Kel::Ptr<IgmpMrdHdrWrapper> igmpMrdHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new IgmpMrdHdrWrapper(pkt, offset);
}

}  // namespace Orvan
