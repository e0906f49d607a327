// The VXLAN header's two words and its dump.
#include <Orvan/VxlanHdr.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;

TEST(VxlanHdr, FieldsAndDump) {
  Pkt::Ptr const p = pktOf(bytes({0x08, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00}));
  auto w = vxlanHdrWrapperFactory(p, 0);
  EXPECT_TRUE(w->flagsVniValid());
  EXPECT_EQ(w->flagsReserved0(), 0u);
  EXPECT_EQ(w->flagsReserved1(), 0u);
  // The VNI is the upper 24 bits of the second word: 0x00123400 gives 0x1234, which the dump
  // prints as 4660.
  EXPECT_EQ(w->vni(), 0x1234u);
  EXPECT_EQ(w->vniReserved(), 0);
  std::ostringstream os;
  os << w->header();
  EXPECT_EQ(os.str(), "I: 1 vni: 4660");

  w->vniReservedIs(0x5A);
  w->vniIs(0x1ABCDEF);  // masked to 24 bits, the reserved byte kept
  EXPECT_EQ(w->vni(), 0xABCDEFu);
  w->flagsReserved1Is(0x1F);
  EXPECT_EQ(p->stringValue(), bytes({0xF8, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x5A}));
  // Keeps the low 27 bits, 0x7FFFFFF; the flag and the four bits above it must survive.
  w->flagsReserved0Is(0xFFFFFFFF);
  EXPECT_TRUE(w->flagsVniValid());
  EXPECT_EQ(w->flagsReserved1(), 0xFu);
  EXPECT_EQ(w->flagsReserved0(), 0x7FFFFFFu);
  w->flagsVniValidIs(false);
  std::ostringstream cleared;
  cleared << w->header();
  EXPECT_EQ(cleared.str(), "I: 0 vni: 11259375") << "the VNI is reported without the I flag";

  VxlanHdr h;
  h.flagsVniValidIs(true);
  EXPECT_EQ(HdrTest::hex(HdrTest::image(h)), "0800000000000000");
}

}  // namespace
