/*
 * Exercises the MPLS value types from the single label, through the index into a label stack, up
 * to the operation that carries four labels, a stack size and a control word. Labels and indices
 * check their range when they are set, and rangeText() turns each refusal into a text that is
 * compared whole. An operation accepts a stack size or action outside the usual values, and such a
 * size is refused only when a text is made. The operation tests build their values through one
 * helper that goes through the setters.
 */
#include <Orvan/MplsLabel.h>

#include "ValueTestUtil.h"

#include <gtest/gtest.h>


namespace {

using ValueTest::printed;
using ValueTest::rangeText;
using Kel::String8;
using Orvan::MplsLabel;
using Orvan::MplsLabelAction;
using Orvan::MplsLabelOperation;
using Orvan::MplsStackEntryIndex;
using WellKnown = MplsLabel::WellKnownValue;

// The upper limit named here is any, not max: the two values just above the valid labels can be
// stored, and refusal begins at 0x100002.
char const labelRangeText[] = "MplsLabel::value < MplsLabel::min or > MplsLabel::any not allowed";
char const indexRangeText[] =
    "MplsStackEntryIndex::value < MplsStackEntryIndex::min or > MplsStackEntryIndex::max not allowed";
char const labelStackText[] = "MplsLabelOperation::labelStack: index out of range";

TEST(MplsLabel, RangeAndValidity) {
  // There are three zones. Values up to 1048575 (0xFFFFF) are valid labels, 0x100000 and 0x100001
  // can be held but are not valid, and anything higher throws. Only prettyString() uses names,
  // while stringValue() gives the plain number throughout.
  struct Case {
    U32 value;
    bool valid;
    char const* pretty;
  };
  Case const cases[] = {
      {0, true, "exp-null-v4(0)"},     {1, true, "router-alert(1)"}, {2, true, "exp-null-v6(2)"},
      {3, true, "imp-null(3)"},        {4, true, "4"},               {16, true, "16"},
      {1048575, true, "1048575"},      {0x100000, false, "N/A"},     {0x100001, false, "(any)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    MplsLabel const l(c.value);
    EXPECT_EQ(l.isValid(), c.valid);
    EXPECT_EQ(l.prettyString(), c.pretty);
    EXPECT_EQ(l.stringValue(), std::to_string(c.value));
    EXPECT_EQ(printed(l), std::to_string(c.value));
  }
  EXPECT_EQ(rangeText([] { MplsLabel(0x100002); }), labelRangeText);
  EXPECT_EQ(rangeText([] { MplsLabel(0xFFFFFFFF); }), labelRangeText);
  MplsLabel l(5);
  EXPECT_EQ(rangeText([&] { l.valueIs(0x100002); }), labelRangeText);
  // The refused valueIs() left the earlier value untouched.
  EXPECT_EQ(l.value(), 5u);
}

TEST(MplsLabel, Constants) {
  EXPECT_EQ(MplsLabel::min, 0u);
  EXPECT_EQ(MplsLabel::max, 0xFFFFFu);
  EXPECT_EQ(MplsLabel::null, 0x100000u);
  EXPECT_EQ(MplsLabel::any, 0x100001u);
  EXPECT_EQ(MplsLabel::anyLabelValueU32, 0x100001u);
  EXPECT_EQ(MplsLabel::unassignedMin, 16u);
  EXPECT_EQ(MplsLabel::explicitNullIpv4, 0);
  EXPECT_EQ(MplsLabel::routerAlert, 1);
  EXPECT_EQ(MplsLabel::explicitNullIpv6, 2);
  EXPECT_EQ(MplsLabel::implicitNull, 3);
  // The comparisons above would also pass for a wider integer type, so the type is pinned at
  // compile time.
  static_assert(std::is_same_v<decltype(MplsLabel::implicitNull), U8 const>);
}

TEST(MplsLabel, HashIsTheIntegerMix) {
  // The arithmetic relies on U32 wrapping modulo 2^32. Value 0, for example, starts as 0 - 0 - 1,
  // which is 0xFFFFFFFF.
  auto reference = [](U32 v) {
    U32 h = (v << 15) - v - 1;
    h ^= h >> 12;
    h *= 5;
    h ^= h >> 4;
    h *= 2057;
    h ^= h >> 16;
    return h;
  };
  for (U32 v : {0u, 1u, 3u, 16u, 0xFFFFFu, 0x100001u}) EXPECT_EQ(MplsLabel(v).hash(), reference(v)) << v;
}

TEST(MplsLabel, EnumerationTables) {
  // A row gathers all conversions of one enumerator: its number, its text, and the results of
  // looking it up by number and by text.
  struct Case {
    char const* name;
    U32 number;
    String8 text;
    U32 fromNumber;
    U32 fromText;
  };
// #member turns the enumerator's own spelling into the expected text, so the name cannot drift
// from the member it stands for.
#define WK(member) \
  Case { #member, U32(WellKnown::member), stringValue(WellKnown::member), \
         U32(MplsLabel::WellKnownValueInstance(U32(WellKnown::member))), U32(MplsLabel::WellKnownValueInstance(String8(#member))) }
#define ACT(member) \
  Case { #member, U32(MplsLabelAction::member), stringValue(MplsLabelAction::member), \
         U32(Orvan::MplsLabelActionInstance(U32(MplsLabelAction::member))), U32(Orvan::MplsLabelActionInstance(String8(#member))) }
  Case const cases[] = {WK(explicitNullIpv4Value), WK(routerAlertValue), WK(explicitNullIpv6Value),
                        WK(implicitNullValue),     WK(maxValue),         WK(nullValue),
                        WK(anyLabelValue),         ACT(push),            ACT(pop),
                        ACT(swap),                 ACT(forward),         ACT(unknown)};
#undef WK
#undef ACT
  // These numbers are matched to the cases by position, so a new case needs its number at the same
  // place. They are written out so that a renumbered enumerator is noticed.
  U32 const numbers[] = {0, 1, 2, 3, 0xFFFFF, 0x100000, 0x100001, 0, 1, 2, 3, 255};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto const& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.number, numbers[i]);
    EXPECT_EQ(c.text, c.name);
    EXPECT_EQ(c.fromNumber, c.number);
    EXPECT_EQ(c.fromText, c.number);
  }
  // The qualified name for numbers and non-members, the last component for texts.
  EXPECT_EQ(rangeText([] { MplsLabel::WellKnownValueInstance(4); }), "MplsLabel::WellKnownValue");
  // Lookup by text is case-sensitive: "maxvalue" differs from maxValue in one letter's case only.
  EXPECT_EQ(rangeText([] { MplsLabel::WellKnownValueInstance(String8("maxvalue")); }), "WellKnownValue");
  // Converting a non-member to text does not throw, unlike the lookup. It gives the type name and
  // the number.
  EXPECT_EQ(stringValue(WellKnown(4)), "MplsLabel::WellKnownValue(4)");
  EXPECT_EQ(printed(WellKnown::nullValue), "nullValue");
  EXPECT_EQ(Orvan::MplsLabelActionInstance(255), MplsLabelAction::unknown);
  EXPECT_EQ(rangeText([] { Orvan::MplsLabelActionInstance(4); }), "MplsLabelAction");
  EXPECT_EQ(rangeText([] { Orvan::MplsLabelActionInstance(String8("Swap")); }), "MplsLabelAction");
  EXPECT_EQ(stringValue(MplsLabelAction(7)), "MplsLabelAction(7)");
}

TEST(MplsStackEntryIndex, RefusesAboveThree) {
  EXPECT_EQ(MplsStackEntryIndex(3).value(), 3);
  EXPECT_EQ(MplsStackEntryIndex::min, 0);
  EXPECT_EQ(MplsStackEntryIndex::max, 3);
  EXPECT_EQ(rangeText([] { MplsStackEntryIndex(4); }), indexRangeText);
  MplsStackEntryIndex i;
  // The index is left at 0 after this refusal.
  EXPECT_EQ(rangeText([&] { i.valueIs(255); }), indexRangeText);
  EXPECT_EQ(i.value(), 0);
}

// All four labels are set whatever stackSize says, so labels beyond the size may hold values too.
// Size and action go in unchecked, which lets the tests build operations with size 255 or action
// 9.
MplsLabelOperation operation(MplsLabelAction a, U8 stackSize, U32 l0, U32 l1 = 0, U32 l2 = 0, U32 l3 = 0) {
  MplsLabelOperation op;
  op.operationIs(a);
  op.stackSizeIs(stackSize);
  op.labelStackIs(0, MplsLabel(l0));
  op.labelStackIs(1, MplsLabel(l1));
  op.labelStackIs(2, MplsLabel(l2));
  op.labelStackIs(3, MplsLabel(l3));
  return op;
}

TEST(MplsLabelOperation, LabelStackAddressesTheFourLabels) {
  MplsLabelOperation op = operation(MplsLabelAction::push, 4, 10, 11, 12, 13);
  EXPECT_EQ(op.label0(), MplsLabel(10));
  EXPECT_EQ(op.label3(), MplsLabel(13));
  for (U32 i = 0; i < 4; ++i) EXPECT_EQ(op.labelStack(i).value(), 10 + i);
  // The named accessors and labelStack() reach the same labels, so a change through one shows
  // through the other.
  op.label2Is(MplsLabel(99));
  EXPECT_EQ(op.labelStack(2).value(), 99u);
  EXPECT_EQ(rangeText([&] { op.labelStack(4); }), labelStackText);
  EXPECT_EQ(rangeText([&] { op.labelStackIs(4, MplsLabel(1)); }), labelStackText);
  // The largest 32-bit index has to be refused like 4 and must not wrap round to a valid place.
  EXPECT_EQ(rangeText([&] { op.labelStackIs(0x100000000ull - 1, MplsLabel(1)); }), labelStackText);
}

TEST(MplsLabelOperation, Texts) {
  MplsLabelOperation op = operation(MplsLabelAction::swap, 2, 100, 200);
  // The top of the stack is the label with the highest index below the stack size, so label1 (200)
  // precedes label0 (100). Labels 2 and 3 are left out.
  EXPECT_EQ(op.stringValue(), "Operation: swap Stack Size: 2 MPLS Label Stack: TOP ( 200 100 ) BOTTOM");
  // Each label is followed by a blank, the last one included.
  EXPECT_EQ(op.stackStringValue(), "200 100 ");
  op.controlWordIs(true);
  // Unlike stringValue(), this form lists all four labels whatever the stack size, and the control
  // word.
  EXPECT_EQ(printed(op),
            "Value('Orvan::MplsLabelOperation', ** {'operation': 'swap', 'stackSize': 2, 'label0': 100, "
            "'label1': 200, 'label2': 0, 'label3': 0, 'controlWord': True})");

  MplsLabelOperation const empty;
  EXPECT_EQ(empty.stringValue(), "Operation: push Stack Size: 0 MPLS Label Stack: TOP ( ) BOTTOM");
  EXPECT_EQ(empty.stackStringValue(), "");
  EXPECT_EQ(operation(MplsLabelAction::pop, 4, 1, 2, 3, 4).stackStringValue(), "4 3 2 1 ");

  // Printing starts at the top, so size 5 asks for index 4, above the maximum of 3, and the
  // refusal carries the index type's text.
  for (U8 tooMany : {U8(5), U8(255)}) {
    MplsLabelOperation const bad = operation(MplsLabelAction::push, tooMany, 1);
    EXPECT_EQ(rangeText([&] { bad.stringValue(); }), indexRangeText);
    EXPECT_EQ(rangeText([&] { bad.stackStringValue(); }), indexRangeText);
  }
  MplsLabelOperation nonMember = operation(MplsLabelAction(9), 0, 0);
  EXPECT_EQ(nonMember.stringValue(), "Operation: MplsLabelAction(9) Stack Size: 0 MPLS Label Stack: TOP ( ) BOTTOM");
}

// Equality ignores stackSize and controlWord; the ordering uses stackSize, on purpose.
TEST(MplsLabelOperation, EqualityAndOrdering) {
  // These differ only in stackSize, so a == b and a < b hold together. An ordered container would
  // keep both, while a hashed one would treat them as one key.
  MplsLabelOperation const a = operation(MplsLabelAction::push, 1, 100);
  MplsLabelOperation const b = operation(MplsLabelAction::push, 2, 100);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_FALSE(a > b);
  EXPECT_FALSE(a >= b);
  EXPECT_TRUE(b > a);
  EXPECT_EQ(a.hash(), b.hash());  // the hash follows equality

  // The control word takes part in neither equality nor ordering, so the changed copy ranks level
  // with the original.
  MplsLabelOperation withWord = a;
  withWord.controlWordIs(true);
  EXPECT_TRUE(withWord == a);
  EXPECT_TRUE(withWord <= a && withWord >= a && !(withWord < a) && !(withWord > a));

  // Lexicographic: operation, then stackSize, then label0 .. label3, first difference decides.
  MplsLabelOperation const ordered[] = {
      operation(MplsLabelAction::push, 0, 5, 9, 9, 9), operation(MplsLabelAction::push, 1, 0),
      operation(MplsLabelAction::push, 1, 1),          operation(MplsLabelAction::push, 1, 1, 0, 0, 1),
      operation(MplsLabelAction::push, 1, 1, 0, 1, 0), operation(MplsLabelAction::push, 1, 1, 1, 0, 0),
      operation(MplsLabelAction::pop, 0, 0),           operation(MplsLabelAction::unknown, 0, 0),
  };
  // The array is in strictly ascending order, so positions predict the result of every comparison,
  // the diagonal included. A new entry has to go in at its sorted place. The first two entries
  // show that stackSize outranks the labels: 0 with label 5 precedes 1 with label 0.
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      auto const &x = ordered[i], &y = ordered[j];
      EXPECT_EQ(x < y, i < j);
      EXPECT_EQ(x <= y, i <= j);
      EXPECT_EQ(x > y, i > j);
      EXPECT_EQ(x >= y, i >= j);
      EXPECT_EQ(x > y, !(x <= y));
      EXPECT_EQ(x < y, !(x >= y));
    }
  }
}

TEST(MplsLabelOperation, HashIsOneAtATimeOverOperationAndLabels) {
  // Five words go in, in this order. stackSize and controlWord stay out, because equal operations
  // must have equal hashes.
  auto reference = [](MplsLabelOperation const& op) {
    return ValueTest::oneAtATime({U32(op.operation()), op.label0().value(), op.label1().value(),
                                  op.label2().value(), op.label3().value()});
  };
  for (auto const& op : {MplsLabelOperation(), operation(MplsLabelAction::swap, 2, 100, 200),
                         operation(MplsLabelAction::unknown, 4, 0xFFFFF, 0x100000, 0x100001, 3)}) {
    EXPECT_EQ(op.hash(), reference(op));
  }
}

}  // namespace
