// The PIM common header: the whole-byte type decoder, its text form, and its checksum
// against messages that scapy builds.
#include <Orvan/PimHdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <sstream>

#include "ChecksumTestSupport.h"
#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Python source. scapy fills in the checksum while building each message inside an IP packet. emit
// then cuts off the IP header, whose length is the low four bits of its first byte times 4 (0x45
// gives 20), and prints the rest in hex. The fixed seed repeats the same random choices, and
// payloads of 0 to 39 bytes cover even and odd lengths.
char const scapyMessages[] = R"PY(
import random
from scapy.all import IP, Raw, raw
from scapy.contrib.pim import PIMv2Hdr, PIMv2Hello, PIMv2HelloHoldtime, PIMv2HelloDRPriority
random.seed(118)
def emit(p):
    b = raw(IP(src="10.0.0.2", dst="224.0.0.13") / p)
    print("pim", b[(b[0] & 15) * 4:].hex())
emit(PIMv2Hdr(type=0) / PIMv2Hello(option=[PIMv2HelloHoldtime(holdtime=105), PIMv2HelloDRPriority(dr_priority=7)]))
for n in range(40):
    emit(PIMv2Hdr(type=random.choice([0, 2, 3, 4, 5, 6, 7, 8, 10])) / Raw(bytes(random.randrange(256) for _ in range(n))))
)PY";

TEST(PimHdr, ChecksumsAgreeWithScapy) {
  auto const frames = HdrTest::frames(HdrTest::python(scapyMessages));
  // One hello and 40 random messages. Without this check, a script that printed nothing would let
  // the loop pass.
  ASSERT_EQ(frames.size(), 41u);
  for (auto const& f : frames) {
    SCOPED_TRACE(HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    auto w = pimCommonHdrWrapperFactory(p, 0);
    EXPECT_NE(w->messageType(), PimMessageType::pimUnknownType);
    ChecksumTest::expectToolsChecksum(*w, U16(f.bytes.size()));
  }
}

// The high four bits are the version and the low four the type. 0x25 is version 2, type 5; 0x10
// and 0x30 carry the hello's type 0 under another version and so decode as unknown.
TEST(PimHdr, TheTypeDecoderReadsTheWholeFirstByte) {
  struct Case {
    U8 byte;
    PimMessageType type;
  } const cases[] = {
      {0x20, PimMessageType::pimHello},         {0x21, PimMessageType::pimRegister},
      {0x25, PimMessageType::pimAssert},        {0x28, PimMessageType::pimCrpAdvertisement},
      {0x2A, PimMessageType::pimDfElection},    {0x29, PimMessageType::pimUnknownType},
      {0x10, PimMessageType::pimUnknownType},   {0x30, PimMessageType::pimUnknownType},
      {0x00, PimMessageType::pimUnknownType},   {0x2F, PimMessageType::pimUnknownType},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(int(c.byte));
    PimCommonHdr h;
    h.mTypeIs(PimImplMessageType(c.byte));
    EXPECT_EQ(h.messageType(), c.type);
  }
  PimImplMessageType const t(0x25);
  EXPECT_EQ(t.version(), 2);
  EXPECT_EQ(t.type(), 5);

  PimCommonHdr h;
  // Setting the type fills in the version as well: type 3 becomes 0x23. Unknown has no code of its
  // own and clears the byte.
  h.messageTypeIs(PimMessageType::pimJoinPrune);
  EXPECT_EQ(h.mType().value(), 0x23);
  h.messageTypeIs(PimMessageType::pimUnknownType);
  EXPECT_EQ(h.mType().value(), 0);
}

TEST(PimHdr, TextsOfTheTypeAndTheHeader) {
  // 41 is 0x29, a gap between the known 0x28 and 0x2A. Printing such a value falls back to its
  // number, while converting from it throws.
  EXPECT_EQ(stringValue(PimMessageType(41)), "PimMessageType(41)");
  EXPECT_EQ(stringValue(PimMessageType::pimUnknownType), "pimUnknownType");
  EXPECT_EQ(PimMessageTypeInstance(U32(42)), PimMessageType::pimDfElection);
  EXPECT_THROW(PimMessageTypeInstance(U32(41)), Kel::RangeException);

  Pkt::Ptr const p = pktOf(bytes({0x20, 0, 0x12, 0x34}));
  auto w = pimCommonHdrWrapperFactory(p, 0);
  std::ostringstream os;
  os << w->header();
  // The bytes 0x12 0x34 are read in network order: 0x1234 is 4660.
  EXPECT_EQ(os.str(), "version: 2 type: pimHello reserved: 0 checksum: 4660");
  w->reservedIs(NetU8(9));
  // The write goes straight through to the packet and leaves the checksum bytes as they were.
  EXPECT_EQ(p->stringValue(), bytes({0x20, 9, 0x12, 0x34}));
}

TEST(PimHdrDeathTest, TheWrapperBindsUpToTheSegmentEnd) {
  Pkt::Ptr const p = pktOf(zeros(10));
  // The header takes 4 bytes: from offset 6 it ends exactly at byte 10, from offset 7 it would
  // need one more.
  EXPECT_TRUE(pimCommonHdrWrapperFactory(p, 6)->header() != nullptr);
  EXPECT_DEATH(pimCommonHdrWrapperFactory(p, 7), HdrTest::bindPattern("PimHdr", "PimCommonHdr"));
}

}  // namespace
