// The messages of IP protocol 2: type and code decoders, the IGMPv3 time codes and their
// seconds encoders, the query's sources, the report's group-record walk (bounded by the
// packet however the counts lie), and checksums against scapy.
#include <Orvan/IgmpHdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "ChecksumTestSupport.h"
#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Messages of every kind here with their checksums, and scapy's own encoding of every
// maximum response time from 0 to 31744 tenths of a second into its code.
char const scapyMessages[] = R"PY(
import random
from scapy.all import IP, raw
from scapy.utils import checksum
from scapy.contrib.igmp import IGMP
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mq, IGMPv3mr, IGMPv3gr
random.seed(117)
def v4(): return ".".join(str(random.randrange(256)) for _ in range(4))
def emit(kind, p):
    b = raw(IP(src="10.0.0.1", dst="224.0.0.1") / p)
    print(kind, b[(b[0] & 15) * 4:].hex())
def emitRaw(kind, b):
    c = checksum(b)
    print(kind, (b[:2] + bytes([c >> 8, c & 255]) + b[4:]).hex())
for t in (0x11, 0x12, 0x16, 0x17):
    emit("igmp12", IGMP(type=t, mrcode=random.randrange(256), gaddr=v4()))
for n in range(6):
    emit("v3query", IGMPv3(type=0x11, mrcode=random.randrange(256)) /
         IGMPv3mq(gaddr=v4(), s=random.randrange(2), qrv=random.randrange(8), qqic=random.randrange(256),
                  numsrc=n, srcaddrs=[v4() for _ in range(n)]))
for n in range(6):
    recs = [IGMPv3gr(rtype=random.randrange(1, 7), maddr=v4(), srcaddrs=[v4() for _ in range(random.randrange(4))])
            for _ in range(n)]
    emit("v3report", IGMPv3(type=0x22) / IGMPv3mr(records=recs))
emitRaw("dvmrp", bytes([0x13, 1, 0, 0, 0, 0, 0xFF, 3]))
emitRaw("mrd", bytes([0x30, 20, 0, 0, 0, 125, 0, 2]))
def enc(v):
    p = IGMPv3(mrcode=v)
    p.encode_maxrespcode()
    return p.mrcode
print("mrcodes", bytes(enc(v) for v in range(31745)).hex())
)PY";

// The script runs once, on the first call, and the tests that need its output share the result.
// The static vector is not changed afterwards, so a caller may keep a pointer to one of its
// frames.
std::vector<HdrTest::Frame> const& scapyFrames() {
  static std::vector<HdrTest::Frame> const frames = HdrTest::frames(HdrTest::python(scapyMessages));
  return frames;
}

TEST(IgmpHdr, ChecksumsAgreeWithScapy) {
  size_t n = 0;
  for (auto const& f : scapyFrames()) {
    // This line carries the table of encoded response times, one byte per time, and is no message
    // to sum.
    if (f.kind == "mrcodes") continue;
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    ++n;
    Pkt::Ptr const p = pktOf(f.bytes);
    U16 const len = U16(f.bytes.size());
    if (f.kind == "igmp12") {
      ChecksumTest::expectToolsChecksum(*igmpV12HdrWrapperFactory(p, 0), len);
    } else if (f.kind == "v3query") {
      auto w = igmpV3QueryHdrWrapperFactory(p, 0);
      ChecksumTest::expectToolsChecksum(*w, len);
      // Scapy's queries carry 0 to 5 sources, so the size worked out from the count, 12 + 4 * n,
      // has to match lengths from 12 to 32 bytes.
      EXPECT_EQ(w->sizeV3QueryMsg(), len);
    } else if (f.kind == "v3report") {
      auto w = igmpV3ReportHdrWrapperFactory(p, 0);
      ChecksumTest::expectToolsChecksum(*w, len);
      EXPECT_EQ(w->messageType(), IgmpMessageType::igmpV3Report);
      // groups() counts the distinct addresses indexed, while numGroupRecords() is the count in
      // the header. They agree only if the walk reached the last record.
      EXPECT_EQ(w->groups(), w->numGroupRecords());  // random groups: no two alike
      EXPECT_EQ(w->sizeV3ReportMsg(), len);
    } else if (f.kind == "dvmrp") {
      auto w = dvmrpHdrWrapperFactory(p, 0);
      ChecksumTest::expectToolsChecksum(*w, len);
      EXPECT_EQ(w->code(), DvmrpMessageCode::dvmrpProbe);
      // The minor version is byte 6 and the major version byte 7. The values 0xFF and 3 differ so
      // that swapped fields would show.
      EXPECT_EQ(w->minorVersion(), NetU8(0xFF));
      EXPECT_EQ(w->majorVersion(), NetU8(3));
    } else if (f.kind == "mrd") {
      auto w = igmpMrdHdrWrapperFactory(p, 0);
      ChecksumTest::expectToolsChecksum(*w, len);
      EXPECT_EQ(w->messageType(), IgmpMessageType::igmpMrdAdvert);
      // The advertisement interval sits in byte 1, where the other messages keep a response code.
      // The query interval and robustness are the 16-bit words at bytes 4 and 6.
      EXPECT_EQ(w->adInterval(), NetU8(20));
      EXPECT_EQ(w->queryInterval(), 125);
      EXPECT_EQ(w->robustness(), 2);
    }
  }
  // Counts the messages summed: four of versions 1 and 2, six queries, six reports, and one each
  // of DVMRP and MRD. A script that printed too few would otherwise pass unnoticed.
  EXPECT_EQ(n, 4u + 6 + 6 + 2);
}

TEST(IgmpHdr, QueryFieldsLieWhereScapyPutsThem) {
  for (auto const& f : scapyFrames()) {
    if (f.kind != "v3query") continue;
    SCOPED_TRACE(HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    auto w = igmpV3QueryHdrWrapperFactory(p, 0);
    // The expected values come straight from the raw bytes, so the accessors are not checked
    // against one another.
    auto const* b = reinterpret_cast<U8 const*>(f.bytes.data());
    EXPECT_EQ(w->maxResponseCode(), NetU8(b[1]));
    // Byte 8 packs two fields: bit 3 is the S flag and the low three bits are the robustness
    // value.
    EXPECT_EQ(w->sFlag(), (b[8] & 0x08) != 0);
    EXPECT_EQ(w->qrv(), b[8] & 0x07);
    EXPECT_EQ(w->qqic(), NetU8(b[9]));
    // The fixed part takes 12 bytes and a source takes 4. The test stops here on a mismatch,
    // because the loop below uses this count to index the raw bytes.
    ASSERT_EQ(w->numSourcesU16(), (f.bytes.size() - 12) / 4);
    for (U16 i = 0; i < w->numSourcesU16(); ++i) {
      EXPECT_EQ(w->getSourceIp(i).valueNbo(), reinterpret_cast<IpAddr const*>(b + 12 + 4 * i)->valueNbo());
    }
    // An index equal to the count is one past the last source and yields the default address.
    EXPECT_EQ(w->getSourceIp(w->numSourcesU16()), IpAddr());
  }
}

// Codes below 128 stand for themselves. From 128 up, the low four bits plus 16 are shifted left by
// 3 plus the value of bits 4 to 6: 0x81 gives 17 << 3 = 136, and 0xFF gives 31 << 10 = 31744.
TEST(IgmpHdr, TheCodeTableHoldsTheStandardsValues) {
  EXPECT_EQ(qqic_mrt_lookup_table[0], 0);
  EXPECT_EQ(qqic_mrt_lookup_table[127], 127);
  EXPECT_EQ(qqic_mrt_lookup_table[128], 128);
  EXPECT_EQ(qqic_mrt_lookup_table[129], 136);
  EXPECT_EQ(qqic_mrt_lookup_table[0x8F], 31 << 3);
  EXPECT_EQ(qqic_mrt_lookup_table[0xF0], 16 << 10);
  EXPECT_EQ(qqic_mrt_lookup_table[255], 31744);
  // Strict growth means no two codes share a value. The round trip from code to seconds and back,
  // tested further down, depends on that.
  for (unsigned c = 1; c < 256; ++c) EXPECT_LT(qqic_mrt_lookup_table[c - 1], qqic_mrt_lookup_table[c]) << c;
}

TEST(IgmpHdr, MaxResponseTimesEncodeAsScapyEncodesThem) {
  // Every time from 0 to 3174.4 s, in tenths: the largest code worth at most that time.
  HdrTest::Frame const* codes = nullptr;
  for (auto const& f : scapyFrames()) {
    if (f.kind == "mrcodes") codes = &f;
  }
  ASSERT_TRUE(codes != nullptr);
  // One code for each time from 0 to 31744, both ends included; the loop below indexes the bytes
  // by tenths without a further check.
  ASSERT_EQ(codes->bytes.size(), 31745u);
  IgmpV3QueryHdr h;
  U32 wrong = 0;
  for (U32 tenths = 0; tenths <= 31744; ++tenths) {
    // Most tenths have no exact double, so this also tests that the encoder does not slip to the
    // tenth below.
    h.maxResponseSecondsIs(tenths / 10.0);
    // wrong goes up on each mismatch, but only the first four are printed, so a broken encoder
    // does not flood the log with thousands of lines.
    if (h.maxResponseCode().value() != U8(codes->bytes[tenths]) && ++wrong < 5) {
      ADD_FAILURE() << tenths << " tenths: code " << int(h.maxResponseCode().value()) << ", scapy "
                    << int(U8(codes->bytes[tenths]));
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(IgmpHdr, SecondsEncodersRoundAsTheyShould) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double seconds;
    U8 code;
  };
  // Rounded down.
  Case const maxResponse[] = {{12.7, 127}, {12.9, 128}, {13.5, 128}, {3174.4, 255}, {5000, 255}, {0, 0},
                              {0.05, 0},   {-3, 0},     {nan, 0},    {1e300, 255}};
  // The code counts tenths of a second. 12.9 s is 129 tenths, between code 128 (worth 128) and
  // code 129 (worth 136), so rounding down gives 128. Times above 3174.4 s stop at 255; negative
  // times and NaN give 0.
  for (Case const& c : maxResponse) {
    SCOPED_TRACE(c.seconds);
    IgmpV3QueryHdr h;
    h.maxResponseSecondsIs(c.seconds);
    EXPECT_EQ(h.maxResponseCode().value(), c.code);
  }
  // Rounded up.
  Case const queryInterval[] = {{125, 125}, {127.5, 128}, {129, 129}, {31744, 255}, {40000, 255},
                                {0, 0},     {-1, 0},      {nan, 0},   {0.5, 1}};
  // This code counts whole seconds. 129 s is more than code 128 is worth, so rounding up gives
  // code 129, worth 136 s. Even half a second becomes 1, while negative values and NaN still give
  // 0.
  for (Case const& c : queryInterval) {
    SCOPED_TRACE(c.seconds);
    IgmpV3QueryHdr h;
    h.queryIntervalSecondsIs(c.seconds);
    EXPECT_EQ(h.qqic().value(), c.code);
  }
  // Every code's own value gives that code back, through both encoders.
  for (unsigned c = 0; c < 256; ++c) {
    // Rounding down is the delicate direction. Code 129 reads back as 13.6 s, which no double
    // holds exactly; if the encoder took it for less than 136 tenths it would answer 128.
    SCOPED_TRACE(c);
    IgmpV3QueryHdr h;
    h.maxResponseCodeIs(NetU8(U8(c)));
    h.maxResponseSecondsIs(h.maxResponseSeconds());
    EXPECT_EQ(h.maxResponseCode().value(), c);
    h.qqicIs(NetU8(U8(c)));
    h.queryIntervalSecondsIs(h.queryIntervalSeconds());
    EXPECT_EQ(h.qqic().value(), c);
  }
  IgmpV3QueryHdr h;
  h.maxResponseCodeIs(NetU8(129));
  // The same code byte means 136 tenths here and 136 whole seconds in the query interval below.
  EXPECT_DOUBLE_EQ(h.maxResponseSeconds(), 13.6);
  h.qqicIs(NetU8(129));
  EXPECT_EQ(h.queryIntervalSeconds(), 136);
}

TEST(IgmpHdr, DecodersKnowTheirOwnSetsOnly) {
  struct Case {
    U8 byte;
    IgmpMessageType type;
  } const cases[] = {
      {0x11, IgmpMessageType::igmpV1Query},     {0x12, IgmpMessageType::igmpV1Report},
      {0x13, IgmpMessageType::igmpDvmrp},       {0x16, IgmpMessageType::igmpV2Report},
      {0x17, IgmpMessageType::igmpV2Leave},     {0x22, IgmpMessageType::igmpV3Report},
      {0x30, IgmpMessageType::igmpMrdAdvert},   {0x31, IgmpMessageType::igmpMrdSolicit},
      {0x32, IgmpMessageType::igmpMrdTerminate}, {1, IgmpMessageType::igmpUnknownType},
      {2, IgmpMessageType::igmpUnknownType},    {3, IgmpMessageType::igmpUnknownType},
      {0x14, IgmpMessageType::igmpUnknownType}, {0xFF, IgmpMessageType::igmpUnknownType},
  };
  // Bytes 1, 2 and 3 must decode as unknown even though the enum has a member with the value 1, as
  // the lines after this loop show.
  for (Case const& c : cases) {
    SCOPED_TRACE(int(c.byte));
    IgmpCommonHdr h;
    h.mTypeIs(MessageType(c.byte));
    EXPECT_EQ(h.messageType(), c.type);
  }
  IgmpCommonHdr h;
  // The setter stores the enumerator's number as it is, including one that the decoder would not
  // give back from the byte.
  h.messageTypeIs(IgmpMessageType::igmpNoCacheAlert);
  EXPECT_EQ(h.mType(), MessageType(1));

  DvmrpHdr d;
  // The enumerators equal their wire codes, so a plain numeric comparison is enough. The codes 3
  // to 6 between them are gaps and decode as unknown.
  for (U8 code : {1, 2, 7, 8, 9}) {
    d.rawCodeIs(NetU8(code));
    EXPECT_EQ(U32(d.code()), code);
  }
  for (U8 code : {0, 3, 6, 10, 255}) {
    d.rawCodeIs(NetU8(code));
    EXPECT_EQ(d.code(), DvmrpMessageCode::dvmrpUnknownType);
  }
  d.codeIs(DvmrpMessageCode::dvmrpGraftAck);
  EXPECT_EQ(d.rawCode(), NetU8(9));

  // A value without an enumerator prints as the type's name with the number in brackets, so
  // formatting an odd value still yields readable text.
  EXPECT_EQ(stringValue(IgmpMessageType(99)), "IgmpMessageType(99)");
  EXPECT_EQ(stringValue(IgmpV3GroupRecordType::igmpV3BlockOldSources), "igmpV3BlockOldSources");
  EXPECT_EQ(stringValue(DvmrpMessageCode(3)), "DvmrpMessageCode(3)");
  // Building an enum from a number or a name is strict, unlike the decoders: what has no
  // enumerator throws. Names are matched by case, so "dvmrpprobe" is refused.
  EXPECT_THROW(IgmpMessageTypeInstance(U32(4)), Kel::RangeException);
  EXPECT_THROW(IgmpV3GroupRecordTypeInstance(U32(7)), Kel::RangeException);
  EXPECT_THROW(DvmrpMessageCodeInstance(Kel::String8("dvmrpprobe")), Kel::RangeException);
  EXPECT_EQ(DvmrpMessageCodeInstance(Kel::String8("dvmrpProbe")), DvmrpMessageCode::dvmrpProbe);
}

TEST(IgmpHdr, Version1And2Messages) {
  Pkt::Ptr const p = pktOf(bytes({0x16, 100, 0, 0, 224, 1, 2, 3}));
  auto w = igmpV12HdrWrapperFactory(p, 0);
  // The field holds 100 tenths of a second, hence 10 s.
  EXPECT_EQ(w->maxResponseSeconds(), 10);
  EXPECT_EQ(w->groupAddress(), IpAddr(0xE0010203));
  std::ostringstream os;
  os << w->header();
  EXPECT_EQ(os.str(), " type: igmpV2Report maxResponse: 100 groupAddr: 224.1.2.3");
  // Both names reach the same byte, byte 1, so writing through one shows through the other.
  w->unusedIs(NetU8(7));
  EXPECT_EQ(w->maxResponseTime(), NetU8(7));
}

TEST(IgmpHdr, QuerySourcesAreReadAndAddedOnlyWhereHeld) {
  // numSources 2 in a segment of 18 bytes: the second source's bytes 16..19 are not held.
  Bytes b = zeros(18);
  b[0] = 0x11;
  b[11] = 2;
  b[12] = 10, b[13] = 0, b[14] = 0, b[15] = 1;
  b[16] = 10, b[17] = 0;
  Pkt::Ptr const p = pktOf(b);
  auto w = igmpV3QueryHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->getSourceIp(0), IpAddr(0x0A000001));
  EXPECT_EQ(w->getSourceIp(1), IpAddr());
  EXPECT_EQ(w->getSourceIp(2), IpAddr());
  // A third source would start at offset 20, beyond the 18 bytes held. The call reports failure
  // with 0 and leaves the count as it was.
  EXPECT_EQ(w->addSourceIp(IpAddr(0x0A000003)), 0);
  EXPECT_EQ(w->numSourcesU16(), 2);
  // The size follows from the count alone, 12 + 4 * 2 = 20, and so can exceed the bytes the
  // segment holds.
  EXPECT_EQ(w->sizeV3QueryMsg(), 20);

  // With room for one more, the source goes after the last and the count follows.
  Pkt::Ptr const q = pktOf(zeros(20));
  auto v = igmpV3QueryHdrWrapperFactory(q, 0);
  // Success returns the new count, which is never 0, so 0 can stand for failure. The 20 bytes have
  // room for two sources after the fixed 12, and the third call fails.
  EXPECT_EQ(v->addSourceIp(IpAddr(0x0A000003)), 1);
  EXPECT_EQ(v->addSourceIp(IpAddr(0x0A000004)), 2);
  EXPECT_EQ(v->addSourceIp(IpAddr(0x0A000005)), 0);
  EXPECT_EQ(v->getSourceIp(1), IpAddr(0x0A000004));
  // Bytes 10 and 11 are the count, now 2, and the sources follow in the order they were added.
  EXPECT_EQ(q->stringValue().substr(10), bytes({0, 2, 10, 0, 0, 3, 10, 0, 0, 4}));
  // A count that cannot grow adds nothing, whatever room there is.
  v->header()->numSourcesU16Is(0xFFFF);
  // One more than 0xFFFF would wrap the 16-bit count to 0.
  EXPECT_EQ(v->addSourceIp(IpAddr(1)), 0);
  // With no header bound, reading and adding do nothing, and the size falls back to the 12 bytes
  // of the fixed part.
  v->headerIs(nullptr);
  EXPECT_EQ(v->addSourceIp(IpAddr(1)), 0);
  EXPECT_EQ(v->getSourceIp(0), IpAddr());
  EXPECT_EQ(v->sizeV3QueryMsg(), 12);
}

// A report of the given records, each {mcast address, numSources, auxDataLen}.
struct Record {
  U32 group;
  U16 sources;
  // Counted in words of four bytes, as in the record itself.
  U8 aux;
};
// Builds the bytes of a report. The count in the header is a separate argument and need not match
// the records, so that tests can make it too high or too low. The checksum stays zero.
Bytes report(U16 numGroupRecords, std::initializer_list<Record> records) {
  Bytes b = bytes({0x22, 0, 0, 0, 0, 0, U8(numGroupRecords >> 8), U8(numGroupRecords)});
  // Source addresses run on from record to record, so no two are alike and a read from the wrong
  // record shows. If the first record has one source, the second record's begin at 0x01000001.
  U32 src = 0x01000000;
  for (Record const& r : records) {
    b += bytes({1, r.aux, U8(r.sources >> 8), U8(r.sources), U8(r.group >> 24), U8(r.group >> 16), U8(r.group >> 8),
                U8(r.group)});
    for (U16 i = 0; i < r.sources; ++i, ++src) b += bytes({U8(src >> 24), U8(src >> 16), U8(src >> 8), U8(src)});
    b += Bytes(4 * r.aux, '\xAA');
  }
  return b;
}

TEST(IgmpHdr, TheReportWalkIndexesTheRecordsThatFit) {
  U32 const g1 = 0xEF010101, g2 = 0xEF020202, g3 = 0xEF030303;
  struct Case {
    char const* name;
    Bytes bytes;
    S32 cut;  // bytes taken off the end of the segment
    std::vector<U32> groups;
    U16 size;
  } const cases[] = {
      {"two records, segment ends after them", report(2, {{g1, 1, 0}, {g2, 0, 0}}), 0, {g1, g2}, 28},
      {"second record one byte short", report(2, {{g1, 1, 0}, {g2, 0, 0}}), 1, {g1}, 20},
      {"second record's fixed part not held", report(2, {{g1, 1, 0}, {g2, 0, 0}}), 8, {g1}, 20},
      {"auxiliary data counted", report(2, {{g1, 1, 2}, {g2, 0, 0}}), 0, {g1, g2}, 36},
      {"same group twice: one entry", report(2, {{g1, 0, 0}, {g1, 2, 0}}), 0, {g1}, 24},
      {"count above the records held", report(0xFFFF, {{g1, 0, 0}, {g2, 0, 0}}), 0, {g1, g2}, 24},
      {"count below the records held", report(1, {{g1, 0, 0}, {g2, 0, 0}}), 0, {g1}, 16},
      {"third record's sources not held", report(3, {{g1, 0, 0}, {g2, 0, 0}, {g3, 1, 0}}), 4, {g1, g2}, 24},
      {"no records", report(0, {}), 0, {}, 8},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Cutting the packet leaves the counts in the header and records untouched, so they claim more
    // than is there.
    Pkt::Ptr const p = pktOf(c.bytes.substr(0, c.bytes.size() - c.cut));
    auto w = igmpV3ReportHdrWrapperFactory(p, 0);
    EXPECT_EQ(w->groups(), c.groups.size());
    std::vector<U32> seen;
    // The addresses in each case are listed in ascending order, which is also their order in the
    // packet.
    for (auto it = w->groupIter(); it.valid(); ++it) seen.push_back(it.key().value());
    EXPECT_EQ(seen, c.groups);
    for (U32 g : c.groups) EXPECT_TRUE(w->group(IpAddr(g)) != nullptr);
    // The size is 8 plus the lengths of the indexed records, not of the bytes present. For the
    // group given twice it is 8 + 16 = 24: the later record, with two sources, has taken the place
    // of the earlier one of 8 bytes.
    EXPECT_EQ(w->sizeV3ReportMsg(), c.size);
  }
}

TEST(IgmpHdr, ARecordClaimingMoreThanThePacketHoldsEndsTheWalk) {
  // 65535 sources and 255 words of auxiliary data: over 260 KB claimed in 32 bytes.
  Bytes b = report(3, {{0xEF010101, 0, 0}, {0xEF020202, 0, 0}, {0xEF030303, 0, 0}});
  // Byte 1 of the record is the auxiliary length and bytes 2 and 3 are the source count. The claim
  // comes to 8 + 4 * 65535 + 4 * 255 = 263168 bytes.
  b[8 + 1] = char(0xFF);
  b[8 + 2] = char(0xFF);
  b[8 + 3] = char(0xFF);
  Pkt::Ptr const p = pktOf(b);
  auto w = igmpV3ReportHdrWrapperFactory(p, 0);
  // The two records behind it are intact but are not indexed, since where a record starts depends
  // on the length of the one before.
  EXPECT_EQ(w->groups(), 0u);
  EXPECT_EQ(w->sizeV3ReportMsg(), 8);
}

TEST(IgmpHdr, TheIndexPointsIntoThePacketAndReadsSourcesOnlyWhereHeld) {
  U32 const g1 = 0xEF010101, g2 = 0xEF020202;
  // The first record takes 8 + 4 + 8 = 20 bytes and the second 8 + 8 = 16, so the packet is 44
  // bytes long.
  Pkt::Ptr const p = pktOf(report(2, {{g1, 1, 2}, {g2, 2, 0}}));
  auto w = igmpV3ReportHdrWrapperFactory(p, 0);
  IgmpReportGroupRecordHeader* r1 = w->group(IpAddr(g1));
  IgmpReportGroupRecordHeader* r2 = w->group(IpAddr(g2));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(reinterpret_cast<U8*>(r1), p->front() + 8);
  EXPECT_EQ(r1->sizeGroupRecord(), 20);
  EXPECT_EQ(reinterpret_cast<U8*>(r2), p->front() + 28);  // 20 bytes after the first
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g1), 0), IpAddr(0x01000000));
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g2), 1), IpAddr(0x01000002));
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g2), 2), IpAddr());
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(0xEF090909), 0), IpAddr());

  // A record whose count grew after the walk reads no source past the segment.
  r2->numSourcesU16Is(3);
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g2), 2), IpAddr());
  r2->numSourcesU16Is(2);

  // The index is the wrapper's own: changing it leaves the packet as it is.
  Bytes const before = p->stringValue();
  // Deleting hands back the pointer that was indexed, or null if the group has no entry.
  EXPECT_EQ(w->groupDel(IpAddr(g1)), r1);
  EXPECT_EQ(w->groupDel(IpAddr(g1)), nullptr);
  w->groupIs(IpAddr(g1), r2);
  EXPECT_EQ(w->group(IpAddr(g1)), r2);
  // Setting a null record removes the entry. For a group that is not indexed it does nothing, so
  // only g2 is left to count.
  w->groupIs(IpAddr(g1), nullptr);
  EXPECT_EQ(w->group(IpAddr(g1)), nullptr);
  w->groupIs(IpAddr(0xEF090909), nullptr);
  EXPECT_EQ(w->groups(), 1u);
  EXPECT_EQ(w->groupDel(w->groupIter()), r2);
  EXPECT_EQ(w->groups(), 0u);
  EXPECT_EQ(p->stringValue(), before);

  // Once the segment is cut short, a source is read only where it is still held, and the
  // record that no longer lies wholly in the segment is not handed out.
  w->handleHeader();
  // The segment now ends at byte 40. The second record's source 1 lay in bytes 40 to 43 and is
  // gone, while source 0 in bytes 36 to 39 is still held.
  p->delSharedTailData(4);
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g2), 1), IpAddr());
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g2), 0), IpAddr(0x01000001));
  EXPECT_EQ(w->group(IpAddr(g2)), nullptr);
  EXPECT_EQ(w->group(IpAddr(g1)), r1);
  // Only the first record counts now, 8 + 20. The second still has its index entry but no longer
  // lies wholly in the segment.
  EXPECT_EQ(w->sizeV3ReportMsg(), 28);

  // Binding again keeps the entries whose records still lie in the segment, those added
  // too, and drops the rest.
  w->groupIs(IpAddr(0xEF090909), r1);
  w->handleHeader();
  EXPECT_EQ(w->groups(), 2u);  // g1 and the one added; g2 is cut short
  EXPECT_EQ(w->group(IpAddr(0xEF090909)), r1);
  w->groupDelAll();
  EXPECT_EQ(w->groups(), 0u);
  EXPECT_EQ(w->sizeV3ReportMsg(), 8);
}

// The packet's bytes move to a bigger buffer and the old one is released: no accessor reads
// a record at the old place, not even its count, and binding again indexes the records at
// the new place and drops those that are not there. Run under ASan, which sees a read of the
// released buffer.
TEST(IgmpHdr, RecordsLeftInAReleasedBufferAreNeverRead) {
  U32 const g1 = 0xEF010101, g2 = 0xEF020202;
  Pkt::Ptr const p = pktOf(report(2, {{g1, 1, 0}, {g2, 0, 0}}));
  auto w = igmpV3ReportHdrWrapperFactory(p, 0);
  ASSERT_EQ(w->groups(), 2u);
  // With room already in front, the bytes could stay where they are and the test would prove
  // nothing.
  ASSERT_EQ(p->sharedBuffer()->headRoom(), 0u);
  // Adding 64 bytes in front and taking them off again leaves the same report at the front, but at
  // a new address. The index still holds the old addresses until handleHeader runs.
  p->newSharedHeadData(64);
  p->delSharedHeadData(64);
  EXPECT_EQ(w->group(IpAddr(g1)), nullptr);
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g1), 0), IpAddr());
  EXPECT_EQ(w->sizeV3ReportMsg(), 8);

  // The segment shrinks from 28 bytes to 20, which is exactly the header and g1's record of 12
  // bytes.
  p->delSharedTailData(8);  // g2's record is not in the new segment
  w->handleHeader();
  EXPECT_EQ(w->groups(), 1u);
  EXPECT_EQ(reinterpret_cast<U8*>(w->group(IpAddr(g1))), p->front() + 8);
  EXPECT_EQ(w->group(IpAddr(g2)), nullptr);
  EXPECT_EQ(w->groupDel(IpAddr(g2)), nullptr);
  EXPECT_EQ(w->getGroupSourceIp(IpAddr(g1), 0), IpAddr(0x01000000));
  EXPECT_EQ(w->sizeV3ReportMsg(), 20);
}

TEST(IgmpHdr, ReportCounters) {
  IgmpV3ReportHdr h;
  h.numGroupRecordsU16Is(0xFFFF);
  // The increment returns the new count and wraps at 16 bits: 0xFFFF + 1 gives 0.
  EXPECT_EQ(h.numGroupRecordsInc(NetU16(1)), NetU16(0));
  EXPECT_EQ(h.numGroupRecordsU16(), 0);
  EXPECT_EQ(h.numGroupRecordsInc(NetU16(3)).value(), 3);
  IgmpReportGroupRecordHeader r;
  r.numSourcesU16Is(0xFFFF);
  r.auxDataLenIs(0xFF);
  // recordBytes() keeps the full length, 263168, while sizeGroupRecord() cuts it to 16 bits,
  // leaving 1024. A bounds check needs the full value.
  EXPECT_EQ(r.recordBytes(), 8u + 4 * 0xFFFF + 4 * 0xFF);
  EXPECT_EQ(r.sizeGroupRecord(), U16(8u + 4 * 0xFFFF + 4 * 0xFF));
  // Valid indexes end at 0xFFFE here. This header stands alone with no sources behind it, so the
  // refusal must come from the count, before any read.
  EXPECT_EQ(r.getSourceIp(0xFFFF), IpAddr());
}

TEST(IgmpHdrDeathTest, WrappersBindUpToTheSegmentEnd) {
  struct Binding {
    // The overlay's name as it appears in the failure message, so that a death for some other
    // reason does not pass.
    char const* overlay;
    U32 size;
    std::function<void(Pkt::Ptr const&, U32)> make;
  } const bindings[] = {
      {"IgmpV12Hdr", 8, [](Pkt::Ptr const& p, U32 o) { igmpV12HdrWrapperFactory(p, o); }},
      {"IgmpV3QueryHdr", 12, [](Pkt::Ptr const& p, U32 o) { igmpV3QueryHdrWrapperFactory(p, o); }},
      {"IgmpV3ReportHdr", 8, [](Pkt::Ptr const& p, U32 o) { igmpV3ReportHdrWrapperFactory(p, o); }},
      {"DvmrpHdr", 8, [](Pkt::Ptr const& p, U32 o) { dvmrpHdrWrapperFactory(p, o); }},
      {"IgmpMrdHdr", 8, [](Pkt::Ptr const& p, U32 o) { igmpMrdHdrWrapperFactory(p, o); }},
  };
  for (auto const& b : bindings) {
    SCOPED_TRACE(b.overlay);
    Pkt::Ptr const p = pktOf(zeros(30));
    // The fixed part ends exactly at byte 30 and binds. A query, for example, fits at offset 18
    // and must die at 19.
    b.make(p, 30 - b.size);
    EXPECT_DEATH(b.make(p, 30 - b.size + 1), HdrTest::bindPattern("IgmpHdr", b.overlay));
  }
}

}  // namespace
