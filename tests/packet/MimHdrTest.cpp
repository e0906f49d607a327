// The 802.1ah service instance: EtherType and I-tag.
#include <Orvan/MimHdr.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;

TEST(MimHdr, ServiceInstanceTag) {
  // EtherType 0x88E7 comes first, then a 32-bit tag: reserved byte 0xAB above the 24-bit isid
  // 0x123456.
  Pkt::Ptr const p = pktOf(bytes({0x88, 0xE7, 0xAB, 0x12, 0x34, 0x56}));
  auto w = mimHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->serviceIntfEthType(), 0x88E7);
  EXPECT_EQ(w->isid(), 0x123456u);
  EXPECT_EQ(w->serviceIntfTag().reserved(), 0xAB);
  // Cut to 24 bits, 0xFF000001 leaves 1, so the top byte cannot spill into the reserved one.
  w->isidIs(0xFF000001);
  EXPECT_EQ(w->serviceIntfTag().value(), 0xAB000001u) << "the reserved byte is kept";
  w->serviceIntfEthTypeIs(0x8100);
  MimInterfaceTag t(0);
  t.reservedIs(0x01);
  t.isidIs(0x20);
  w->serviceIntfTagIs(t);
  EXPECT_EQ(p->stringValue(), bytes({0x81, 0x00, 0x01, 0x00, 0x00, 0x20}));
  // These two values would order the other way if compared with their bytes swapped, 0xFF00
  // against 0x0001.
  EXPECT_LT(MimServiceIntfEthType(0x00FF), MimServiceIntfEthType(0x0100));
}

}  // namespace
