/*
 * Checks the text forms and ranges of Vni and VniOrNone and the conversions of AllowLearnMode.
 * Both number types run through the same tables in checkTexts, since they accept and refuse the
 * same texts; their own tests cover where they differ, which is the one extra value 16777216 that
 * VniOrNone uses for no VNI. Printing gives a decimal number by default, but parsing takes only
 * the dotted form, so a round trip has to ask for stringValue(true).
 */
#include <Orvan/VxlanTypes.h>

#include "RoutingTest.h"

using RoutingTest::rangeError;
using RoutingTest::streamed;

namespace {

// The value packs the three parts as bytes, first part highest: 1.2.3 is 1 * 65536 + 2 * 256 + 3 =
// 66051, and 0.19.136 is 19 * 256 + 136 = 5000.
struct VniText {
  char const* text;
  U32 value;
  char const* dotted;  // printed back in the dotted form
};

// The separator is any single character and one trailing character is skipped.
VniText const acceptedVnis[] = {
    {"1.2.3", 66051, "1.2.3"},
    {"255.255.255", 16777215, "255.255.255"},
    {"0.0.0", 0, "0.0.0"},
    {"0.19.136", 5000, "0.19.136"},
    {"1-2-3", 66051, "1.2.3"},
    {"1:2:3", 66051, "1.2.3"},
    {"1 2 3", 66051, "1.2.3"},
    {"1.2.3.", 66051, "1.2.3"},
    {"1.2.3x", 66051, "1.2.3"},
    {"001.002.003", 66051, "1.2.3"},
};

struct RefusedVni {
  char const* text;
  char const* error;
};

// Two messages tell the failures apart. Invalid Vni String means that three numbers of at most 255
// could not be read; Invalid Vni means that they were, but more than the one skipped character
// followed, as the 4 does in 1.2.3.4.
RefusedVni const refusedVnis[] = {
    {"", "Invalid Vni String"},
    {"256.0.0", "Invalid Vni String"},
    {"1.256.0", "Invalid Vni String"},
    {"1.2.256", "Invalid Vni String"},
    {"1.2", "Invalid Vni String"},
    {"1.2.", "Invalid Vni String"},
    {"1..3", "Invalid Vni String"},
    {"5000", "Invalid Vni String"},
    {"255", "Invalid Vni String"},
    {" 1.2.3", "Invalid Vni String"},
    {"a.b.c", "Invalid Vni String"},
    {"-1.2.3", "Invalid Vni String"},
    // Would wrap to 1 in 32 bits; the digit run saturates instead.
    {"4294967297.2.3", "Invalid Vni String"},
    {"1.2.99999999999999999999", "Invalid Vni String"},
    {"1.2.3.4", "Invalid Vni"},
    {"1.2.3..", "Invalid Vni"},
};

// The start value must differ from every value in the accepted table, or a parse that stored
// nothing could pass; 77 and the no-VNI default both do.
template <class T>
void checkTexts(T start) {
  for (auto const& c : acceptedVnis) {
    SCOPED_TRACE(c.text);
    T v = start;
    v.stringValueIs(c.text);
    EXPECT_EQ(v.value(), c.value);
    EXPECT_EQ(v.stringValue(true), c.dotted);
    EXPECT_EQ(v.stringValue(false), std::to_string(c.value));
    EXPECT_EQ(v.stringValue(), std::to_string(c.value));
    T back = start;
    back.stringValueIs(v.stringValue(true));
    EXPECT_EQ(back, v);
  }
  for (auto const& c : refusedVnis) {
    SCOPED_TRACE(c.text);
    T v = start;
    EXPECT_EQ(rangeError([&] { v.stringValueIs(c.text); }), c.error);
    // A refused text must leave the old value, even when its first parts were good, as in 1.2.256.
    EXPECT_EQ(v, start);
  }
}

TEST(Vni, Texts) { checkTexts(Vxlan::Vni(77)); }
TEST(VniOrNone, Texts) { checkTexts(Vxlan::VniOrNone()); }

TEST(Vni, RangeAndPrinting) {
  Vxlan::Vni v(5000);
  EXPECT_EQ(v.stringValue(false), "5000");
  EXPECT_EQ(v.stringValue(true), "0.19.136");
  EXPECT_EQ(streamed(v), "5000");
  EXPECT_EQ(v.hash(), 5000u);
  EXPECT_EQ(rangeError([&] { v.valueIs(16777216); }), "Vni::value < Vni::min or > Vni::max not allowed");
  EXPECT_EQ(v.value(), 5000u);
  // The constructor applies the same range check as valueIs.
  EXPECT_EQ(rangeError([] { Vxlan::Vni(0xFFFFFFFF); }), "Vni::value < Vni::min or > Vni::max not allowed");
  v.valueIs(Vxlan::Vni::max);
  EXPECT_EQ(v.value(), 16777215u);
  EXPECT_EQ(Vxlan::Vni().value(), 0u);
  EXPECT_LT(Vxlan::Vni(1), Vxlan::Vni(2));
}

TEST(VniOrNone, RangeAndPrinting) {
  Vxlan::VniOrNone none;
  EXPECT_EQ(none.value(), Vxlan::VniOrNone::invalidVni);
  EXPECT_EQ(none.stringValue(false), "16777216");
  // 16777216 is 0x1000000, whose low 24 bits are all zero, so the dotted form cannot tell no VNI
  // from VNI 0.
  EXPECT_EQ(none.stringValue(true), "0.0.0");
  EXPECT_EQ(streamed(none), "16777216");
  Vxlan::VniOrNone v(7);
  v.valueIs(16777216);
  EXPECT_EQ(v, none);
  EXPECT_EQ(rangeError([&] { v.valueIs(16777217); }), "VniOrNone::value < 0 or > 16777216 not allowed");
  EXPECT_EQ(v, none);
  // The dotted text of no VNI reads back as VNI 0, not as no VNI.
  v.stringValueIs(none.stringValue(true));
  EXPECT_EQ(v.value(), 0u);
}

TEST(AllowLearnMode, ConvertsMembersOnly) {
  using namespace Vxlan;
  using enum AllowLearnMode;
  // Each name goes from text to member and back, then through its number.
  for (auto name : {"learnFromDefault", "learnFromAny", "learnFromFloodList", "learnFromList"}) {
    SCOPED_TRACE(name);
    AllowLearnMode const m = AllowLearnModeInstance(Kel::String8(name));
    EXPECT_EQ(stringValue(m), name);
    EXPECT_EQ(AllowLearnModeInstance(U32(m)), m);
  }
  EXPECT_EQ(AllowLearnModeInstance(3u), learnFromList);
  // 4 is the first number past the last member, learnFromList.
  EXPECT_EQ(rangeError([] { AllowLearnModeInstance(4u); }), "AllowLearnMode");
  EXPECT_EQ(rangeError([] { AllowLearnModeInstance(Kel::String8("learnfromany")); }), "AllowLearnMode");
  EXPECT_EQ(stringValue(AllowLearnMode(7)), "AllowLearnMode(7)");
  EXPECT_EQ(streamed(learnFromAny), "learnFromAny");
}

}  // namespace
