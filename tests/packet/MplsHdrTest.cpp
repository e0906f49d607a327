// MPLS label stack entries in packets, whole label stacks as values, and the experimental
// bits' range.
#include <Kel/Exception.h>
#include <Orvan/MplsHdr.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::bytes;
using HdrTest::pktOf;

TEST(MplsHdr, EntryBitFields) {
  // The word 0x00010140 holds label 0x00010 in its top 20 bits, then 3 bits of cos (0), the
  // bottom-of-stack bit (1) and ttl 0x40.
  Pkt::Ptr const p = pktOf(bytes({0x00, 0x01, 0x01, 0x40}));
  auto w = mplsHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->label(), 16u);
  EXPECT_EQ(w->cos(), 0);
  EXPECT_TRUE(w->bos());
  EXPECT_EQ(w->ttl(), 64);

  w->labelIs(MplsHdrWrapper::null());  // the bit above the twentieth falls out
  EXPECT_EQ(w->label(), 0u);
  EXPECT_TRUE(w->bos());
  EXPECT_EQ(w->ttl(), 64);
  w->labelIs(MplsHdrWrapper::max());
  // Cut to 3 bits, 9 becomes 1. With bos cleared, the half byte after the label is 001 and 0, so
  // the third byte ends as 0xF2.
  w->cosIs(9);
  EXPECT_EQ(w->cos(), 1);
  w->bosIs(false);
  w->ttlIs(0xFE);
  EXPECT_EQ(p->stringValue(), bytes({0xFF, 0xFF, 0xF2, 0xFE}));
  EXPECT_EQ(MplsHdrWrapper::min(), 0u);
}

TEST(MplsHdr, StackValidity) {
  MplsLabelStack s;
  EXPECT_FALSE(s.valid()) << "empty";
  s.labelEntryIs(0, MplsLabelEntry(0x00010040));
  s.labelEntryIs(1, MplsLabelEntry(0x00020040));
  s.labelEntryIs(2, MplsLabelEntry(0x00030140));  // bottom of stack
  s.sizeIs(3);
  EXPECT_TRUE(s.valid());
  // Positions 0 and 1 lack the bottom-of-stack bit 0x100, so a size of 2 leaves the stack without
  // a bottom. The entry at position 2 stays stored and counts again once the size grows.
  s.sizeIs(2);
  EXPECT_FALSE(s.valid());
  // A size beyond the addressable positions looks at the 256 there are.
  s.sizeIs(1000);
  EXPECT_TRUE(s.valid());
  s.labelEntryIs(255, MplsLabelEntry(0x100));
  EXPECT_EQ(s.labelEntryDel(2), MplsLabelEntry(0x00030140));
  // A deleted position reads as a default entry.
  EXPECT_EQ(s.labelEntry(2), MplsLabelEntry());
  EXPECT_TRUE(s.valid()) << "position 255 is the bottom now";
  // Deleting the entries does not touch the size, which is still 1000 below.
  s.labelEntryDelAll();
  EXPECT_FALSE(s.valid());
  EXPECT_EQ(s.size(), 1000u);
}

TEST(MplsHdr, StackEquality) {
  MplsLabelStack a, b;
  a.sizeIs(2);
  b.sizeIs(2);
  a.labelEntryIs(0, MplsLabelEntry(7));
  b.labelEntryIs(0, MplsLabelEntry(7));
  EXPECT_EQ(a, b);
  a.labelEntryIs(9, MplsLabelEntry(1));  // beyond both sizes, still compared
  EXPECT_NE(a, b);
  a.labelEntryDel(9);
  EXPECT_EQ(a, b) << "a deleted position equals one never written";
  a.sizeIs(3);
  EXPECT_NE(a, b);

  // The text lists just the written position 0 although the size is 2. The entry's value 7 appears
  // as four bytes, high byte first, so it lands in v3.
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(),
            "Value('Orvan::MplsLabelStack', ** {'labelEntry': {0: Value('Orvan::MplsLabelEntry', ** {'v0': 0, 'v1': 0, "
            "'v2': 0, 'v3': 7})}, 'size': 2})");
}

// Valid values are 0 to 7. Text that is a number outside the range and text that is no number both
// throw RangeException, with different messages. A number too big for 32 bits counts as out of
// range instead of wrapping, and trailing characters make the whole text invalid.
TEST(MplsHdr, ExperimentalBitsRange) {
  ExperimentalBits e;
  e.stringValueIs("7");
  EXPECT_EQ(e, ExperimentalBits(7));
  struct Refusal {
    char const* text;
    char const* error;
  } const refusals[] = {
      {"8", "ExperimentalBits::value < ExperimentalBits::min or > ExperimentalBits::max not allowed"},
      {"99999999999", "ExperimentalBits::value < ExperimentalBits::min or > ExperimentalBits::max not allowed"},
      {"", "Invalid ExperimentalBits"},
      {"x", "Invalid ExperimentalBits"},
      {"3 ", "Invalid ExperimentalBits"},
  };
  for (Refusal const& r : refusals) {
    SCOPED_TRACE(r.text);
    try {
      e.stringValueIs(r.text);
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& x) {
      EXPECT_STREQ(x.what(), r.error);
    }
    // The same object goes through all refusals, so a refused text that left a partial result
    // behind would show here.
    EXPECT_EQ(e, ExperimentalBits(7)) << "kept when refused";
  }
  EXPECT_THROW(ExperimentalBits(8), Kel::RangeException);

  Kel::String8 const text = "5 rest";
  auto pos = text.cbegin();
  ExperimentalBits out;
  // Unlike stringValueIs, this reads a value off the front of a longer text: it leaves pos on the
  // first character it did not use, here the space after 5.
  sequenceToValue(pos, text.cend(), &out);
  EXPECT_EQ(out, ExperimentalBits(5));
  EXPECT_EQ(*pos, ' ');
}

}  // namespace
