// The ICMP header: its checksum against messages that scapy builds, odd lengths, and the
// wrapper's refusal to sum bytes the packet does not hold.
#include <Orvan/IcmpHdr.h>

#include <gtest/gtest.h>

#include <sstream>

#include "ChecksumTestSupport.h"
#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// The seed is fixed, so each run sums the same 48 messages. Payloads of 0 to 47 bytes give both
// even and odd lengths, and the slice drops the IP header by its own length field.
char const scapyMessages[] = R"PY(
import random
from scapy.all import IP, ICMP, Raw, raw
random.seed(114)
for n in range(48):
    p = IP(src="10.0.0.2", dst="10.0.0.1") / ICMP(type=random.choice([0, 3, 5, 8, 11, 13, random.randrange(256)]),
                                  code=random.randrange(16), id=random.randrange(65536),
                                  seq=random.randrange(65536)) / Raw(bytes(random.randrange(256) for _ in range(n)))
    b = raw(p)
    print("icmp", b[(b[0] & 15) * 4:].hex())
)PY";

TEST(IcmpHdr, ChecksumsAgreeWithScapy) {
  auto const frames = HdrTest::frames(HdrTest::python(scapyMessages));
  // Without this count a script that printed nothing would leave the loop empty and the test
  // passing.
  ASSERT_EQ(frames.size(), 48u);
  for (auto const& f : frames) {
    SCOPED_TRACE(HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    ChecksumTest::expectToolsChecksum(*icmpHdrWrapperFactory(p, 0), U16(f.bytes.size()));
  }
}

TEST(IcmpHdr, AnEchoRequestAndOddLengths) {
  Pkt::Ptr const p = pktOf(bytes({8, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
  auto* h = reinterpret_cast<IcmpHdr*>(p->front());
  // Only the first word is not zero: 0x0800, whose complement is 0xF7FF.
  EXPECT_EQ(h->computedChecksumU16(8), 0xF7FF);
  h->checksumU16Is(0xF7FF);
  // The stored checksum is part of the sum: 0x0800 + 0xF7FF = 0xFFFF, which complements to 0, the
  // mark of an intact message.
  EXPECT_EQ(h->computedChecksumU16(8), 0);
  EXPECT_EQ(h->computedChecksumU16(0), 0xFFFF);
  // The ninth byte counts as the high byte of a last word: 0x08AB, complemented.
  h->checksumU16Is(0);
  EXPECT_EQ(h->computedChecksumU16(9), U16(~(0x0800 + 0xAB00)));
}

TEST(IcmpHdr, FieldsInWireOrder) {
  Pkt::Ptr const p = pktOf(zeros(8));
  auto w = icmpHdrWrapperFactory(p, 0);
  w->typeIs(IcmpType(3));
  w->codeIs(IcmpCode(1));
  w->checksumIs(0x1234);
  // 258 is 0x00000102, so it goes out high byte first as 0, 0, 1, 2.
  w->restOfHeaderIs(258);
  EXPECT_EQ(p->stringValue(), bytes({3, 1, 0x12, 0x34, 0, 0, 1, 2}));
  EXPECT_EQ(w->type(), IcmpType(3));
  EXPECT_EQ(w->code(), IcmpCode(1));
  EXPECT_EQ(w->restOfHeader(), 258u);
  std::ostringstream os;
  // The type must print as a number, not as the character with code 3.
  os << w->type();
  EXPECT_EQ(os.str(), "3");
}

TEST(IcmpHdr, TheWrapperSumsOnlyTheBytesThePacketHolds) {
  Pkt::Ptr const p = pktOf(zeros(20));
  // From offset 4 the 20-byte packet holds 16 bytes, so 16 is the longest length that can be
  // summed.
  auto w = icmpHdrWrapperFactory(p, 4);
  EXPECT_EQ(w->computedChecksum(16), 0xFFFF);  // all zero bytes held: the plain result
  EXPECT_EQ(w->computedChecksum(17), IcmpHdrWrapper::truncatedChecksum);
  EXPECT_EQ(w->computedChecksum(0xFFFF), IcmpHdrWrapper::truncatedChecksum);
  w->typeIs(IcmpType(8));
  EXPECT_EQ(w->computedChecksum(16), 0xF7FF);
}

TEST(IcmpHdrDeathTest, TheWrapperBindsUpToTheSegmentEnd) {
  Pkt::Ptr const p = pktOf(zeros(20));
  // An 8-byte header at offset 12 ends exactly at byte 20; at 13 its last byte would lie outside.
  EXPECT_TRUE(icmpHdrWrapperFactory(p, 12)->header() != nullptr);
  EXPECT_DEATH(icmpHdrWrapperFactory(p, 13), HdrTest::bindPattern("IcmpHdr", "IcmpHdr"));
}

}  // namespace
