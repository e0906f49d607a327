#include <Orvan/PseudowireTypes.h>

#include "RoutingTest.h"

using RoutingTest::rangeError;
using RoutingTest::streamed;

namespace {

template <class T>
concept Settable = requires(T v) { v.valueIs(1u); };

TEST(PseudowireIds, OrderUnsignedAndPrintBareDecimal) {
  using Pseudowire::GroupId;
  using Pseudowire::PseudowireId;
  EXPECT_EQ(PseudowireId(), PseudowireId(PseudowireId::invalid));
  PseudowireId const top(PseudowireId::max);
  for (U32 v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(v);
    EXPECT_LT(PseudowireId(v), top);
    EXPECT_LE(PseudowireId(v), top);
    EXPECT_GT(top, PseudowireId(v));
    EXPECT_GE(top, PseudowireId(v));
    EXPECT_NE(PseudowireId(v), top);
    EXPECT_EQ(PseudowireId(v).hash(), v);
    EXPECT_EQ(GroupId(v).hash(), v);
  }
  EXPECT_EQ(streamed(top), "4294967295");
  EXPECT_EQ(streamed(GroupId(17)), "17");
  EXPECT_LT(GroupId(1), GroupId(2));
  EXPECT_EQ(GroupId(), GroupId(0));
  static_assert(!Settable<GroupId> && !Settable<PseudowireId>, "an identifier keeps the number it was made with");
}

TEST(PseudowireType, ConvertsMembersOnly) {
  using namespace Pseudowire;
  using enum PseudowireType;
  for (auto name : {"pwTypeNone", "pwType4", "pwType5"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stringValue(PseudowireTypeInstance(Kel::String8(name))), name);
  }
  EXPECT_EQ(PseudowireTypeInstance(0u), pwTypeNone);
  EXPECT_EQ(PseudowireTypeInstance(4u), pwType4);
  EXPECT_EQ(PseudowireTypeInstance(5u), pwType5);
  for (U32 v : {1u, 2u, 3u, 6u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(rangeError([&] { PseudowireTypeInstance(v); }), "PseudowireType");
  }
  for (auto text : {"pwtype4", "", "pwType4 ", "4"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rangeError([&] { PseudowireTypeInstance(Kel::String8(text)); }), "PseudowireType");
  }
  EXPECT_EQ(stringValue(PseudowireType(2)), "PseudowireType(2)");
  EXPECT_EQ(streamed(pwType5), "pwType5");
  EXPECT_EQ(streamed(PseudowireType(3)), "PseudowireType(3)");
}

}  // namespace
