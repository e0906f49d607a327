// The fixed part of a DHCP message: where its fields lie (against scapy's BOOTP), the op
// decoder, the flags view and the hop counter.
#include <Orvan/DhcpHdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::pktOf;
using HdrTest::zeros;

// Reads a scapy-built message through the wrapper, then writes the same values onto zeroed bytes
// and compares the two images. The other tests take a bare DhcpHdr or a wrapper over zeros through
// the op decoder, the flags, the hop counter and the last offset that still binds. Each test makes
// its own packets, so none depends on another's order.
char const scapyBootp[] = R"PY(
from scapy.all import BOOTP, raw
b = raw(BOOTP(op=2, htype=1, hlen=6, hops=3, xid=0x01020304, secs=0x0506, flags=0x8001,
              ciaddr="10.0.0.1", yiaddr="10.0.0.2", siaddr="10.0.0.3", giaddr="10.0.0.4",
              chaddr=bytes.fromhex("0a0b0c0d0e0f")))
print("bootp", b.hex())
)PY";

TEST(DhcpHdr, FieldsLieWhereScapyPutsThem) {
  auto const frames = HdrTest::frames(HdrTest::python(scapyBootp));
  ASSERT_EQ(frames.size(), 1u);
  Pkt::Ptr const p = pktOf(frames[0].bytes);
  auto w = dhcpHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->op(), BootpOp(2));
  EXPECT_EQ(w->header()->bootpOp(), BootpOpType::bootpRep);
  EXPECT_EQ(w->htype(), 1);
  EXPECT_EQ(w->hlen(), 6);
  EXPECT_EQ(w->hops(), 3);
  EXPECT_EQ(w->xid(), 0x01020304u);
  EXPECT_EQ(w->secs(), 0x0506);
  EXPECT_EQ(w->flags(), 0x8001);
  EXPECT_EQ(w->ciaddr(), IpAddr(0x0A000001));
  EXPECT_EQ(w->yiaddr(), IpAddr(0x0A000002));
  EXPECT_EQ(w->siaddr(), IpAddr(0x0A000003));
  EXPECT_EQ(w->giaddr(), IpAddr(0x0A000004));
  EXPECT_EQ(w->chaddr(), EthAddr(Kel::String8("0a:0b:0c:0d:0e:0f")));

  // Written back through the wrapper, the bytes are scapy's again.
  Pkt::Ptr const q = pktOf(zeros(frames[0].bytes.size()));
  auto v = dhcpHdrWrapperFactory(q, 0);
  v->opIs(w->op());
  v->htypeIs(1);
  v->hlenIs(6);
  v->hopsIs(3);
  v->xidIs(0x01020304);
  v->secsIs(0x0506);
  v->flagsIs(0x8001);
  v->ciaddrIs(w->ciaddr());
  v->yiaddrIs(w->yiaddr());
  v->siaddrIs(w->siaddr());
  v->giaddrIs(w->giaddr());
  v->chaddrIs(w->chaddr());
  // Only 34 bytes are compared: 28 up to the end of giaddr plus the six bytes of the Ethernet
  // address. Scapy's message runs on past them.
  EXPECT_EQ(HdrTest::hex(q->stringValue().substr(0, 34)), HdrTest::hex(frames[0].bytes.substr(0, 34)));
}

TEST(DhcpHdr, OpDecoderFlagsAndHops) {
  DhcpHdr h;
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(&h), sizeof h), zeros(34));
  for (U8 op : {0, 3, 255}) {
    h.opIs(BootpOp(op));
    EXPECT_EQ(h.bootpOp(), BootpOpType::bootpOpUnknown);
  }
  h.bootpOpIs(BootpOpType::bootpReq);
  EXPECT_EQ(h.op(), BootpOp(1));
  EXPECT_EQ(h.bootpOp(), BootpOpType::bootpReq);
  // Conversion is strict where the decoder is lenient: 3 throws here, while bootpOp() answers
  // bootpOpUnknown for it.
  EXPECT_THROW(BootpOpTypeInstance(U32(3)), Kel::RangeException);
  EXPECT_EQ(stringValue(BootpOpType(3)), "BootpOpType(3)");

  h.hopsIs(255);
  // The counter is one byte, so 255 + 1 wraps to 0, and the call returns the new count.
  EXPECT_EQ(h.hopsInc(1), 0);
  EXPECT_EQ(h.hops(), 0);
  EXPECT_EQ(h.broadcastFlag(), NetU16(0x8000));

  Flags f(0x8001);
  EXPECT_TRUE(f.broadcast());
  EXPECT_EQ(f.mbz(), 1);
  f.broadcastIs(false);
  EXPECT_EQ(f.value(), 0x0001);
  Flags g(0x8001);
  g.mbzIs(0);
  EXPECT_EQ(g.value(), 0x8000);

  h.xidU32Is(0x01020304);
  auto const* b = reinterpret_cast<U8 const*>(&h);
  EXPECT_EQ(HdrTest::Bytes(reinterpret_cast<char const*>(b + 4), 4), HdrTest::bytes({1, 2, 3, 4}));
}

TEST(DhcpHdr, TheWrapperCountsHopsOnlyWithAHeader) {
  Pkt::Ptr const p = pktOf(zeros(34));
  auto w = dhcpHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->hopsInc(2), 2);
  w->headerIs(nullptr);
  // Without a header the call returns 0 and leaves the packet alone: byte 3 still holds the 2 from
  // the first call.
  EXPECT_EQ(w->hopsInc(2), 0);
  EXPECT_EQ(U8(p->front()[3]), 2);
}

TEST(DhcpHdrDeathTest, TheWrapperBindsUpToTheSegmentEnd) {
  Pkt::Ptr const p = pktOf(zeros(40));
  // 40 - 6 leaves exactly the 34 bytes needed; offset 7 leaves 33, and binding there ends the
  // process.
  EXPECT_TRUE(dhcpHdrWrapperFactory(p, 6)->header() != nullptr);
  EXPECT_DEATH(dhcpHdrWrapperFactory(p, 7), HdrTest::bindPattern("DhcpHdr", "DhcpHdr"));
}

}  // namespace
