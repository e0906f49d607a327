// The identifier value: equality, order, hash and truth on the 64-bit number alone, its
// text forms and its reader.
#include "IntfIdFixture.h"

#include <Orvan/IntfId.h>

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

using namespace IntfIdTestSupport;
using Orvan::IntfId;

namespace {

// With no type registered at all: nothing below may need the registry.
class IntfIdValueTest : public KelTest::PlatformTest {
 protected:
  RegistryScope noTypes_;
};

TEST_F(IntfIdValueTest, EmptyAndZero) {
  EXPECT_EQ(IntfId().intfId(), 0x00000000FFFFFFFFull);
  EXPECT_EQ(IntfId("").intfId(), IntfId::emptyIntfId);
  EXPECT_EQ(IntfId(static_cast<char const*>(nullptr)).intfId(), IntfId::emptyIntfId);
  EXPECT_EQ(IntfId(Kel::String8()).intfId(), IntfId::emptyIntfId);
  EXPECT_FALSE(IntfId());
  EXPECT_TRUE(IntfId(U64(0)));
  EXPECT_TRUE(IntfId(0x00000000FFFFFFFEull));
  EXPECT_TRUE(IntfId(0x00000001FFFFFFFFull));
  EXPECT_TRUE(IntfId(~U64(0)));
  EXPECT_EQ(IntfId().stringValue(), "");
  EXPECT_EQ(IntfId().shortName(), "");
  // 0 names type 0 with no parts, which is not registered.
  try {
    (void)IntfId(U64(0)).stringValue();
    FAIL() << "printed an unregistered type";
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), "Invalid IntfId 0x0");
  }
}

TEST_F(IntfIdValueTest, HashOfTheEightBytesLeastSignificantFirst) {
  struct Case {
    U64 value;
    U32 hash;
  };
  // Reference values from an independent implementation of the one-at-a-time hash.
  Case const cases[] = {
      {0, 0},
      {0x00000000FFFFFFFFull, 0x782CC522u},
      {0x0000000402000203ull, 0x5B13C35Au},
      {0x0100000000000000ull, 0x124EA49Du},
      {1, 0x98ADB391u},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IntfId(c.value).hash(), c.hash);
    EXPECT_EQ(std::hash<IntfId>()(IntfId(c.value)), c.hash);
  }
  static_assert(IntfId(U64(0)).hash() == 0);
  std::unordered_set<IntfId> set{IntfId(1), IntfId(0x0100000000000000ull), IntfId(1)};
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(IntfIdValueTest, OrderIsUnsignedOverTheWholeValue) {
  // Ascending; unregistered values throughout.
  U64 const ascending[] = {0,
                           1,
                           0x00000000FFFFFFFEull,
                           IntfId::emptyIntfId,
                           0x0000000100000000ull,
                           0x3FFFFFFF00000000ull,
                           0x4000000000000000ull,
                           0x8000000000000000ull,
                           ~U64(0)};
  for (U64 a : ascending) {
    for (U64 b : ascending) {
      SCOPED_TRACE(testing::Message() << std::hex << a << " " << b);
      IntfId x(a), y(b);
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x != y, a != b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x <= y, a <= b);
      EXPECT_EQ(x > y, a > b);
      EXPECT_EQ(x >= y, a >= b);
    }
  }
}

TEST_F(IntfIdValueTest, ReaderOfTheFrameworkForm) {
  struct Case {
    char const* text;
    char const* error;  // null: reads the empty identifier and leaves `rest`
    char const* rest;
  };
  Case const cases[] = {
      {"''", nullptr, ""},
      {"'' tail", nullptr, " tail"},
      {"", "Error deserializing IntfId", nullptr},
      {"X'", "Error deserializing IntfId", nullptr},
      {"'X", "Error deserializing IntfId", nullptr},
      {"'", "Error deserializing IntfId", nullptr},
      {" ''", "Error deserializing IntfId", nullptr},
      // A name the registry refuses keeps its own error.
      {"'Pa3'", "Invalid IntfId <Pa3>", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Kel::String8 text(c.text);
    auto pos = text.cbegin();
    IntfId id(U64(7));
    if (c.error) {
      try {
        Orvan::sequenceToValue(pos, text.cend(), &id);
        ADD_FAILURE() << "accepted";
      } catch (Kel::RangeException const& e) {
        EXPECT_EQ(e.message(), c.error);
      }
      EXPECT_EQ(id.intfId(), 7u);
      EXPECT_EQ(pos, text.cbegin());
    } else {
      Orvan::sequenceToValue(pos, text.cend(), &id);
      EXPECT_EQ(id.intfId(), IntfId::emptyIntfId);
      EXPECT_EQ(Kel::String8(pos, text.cend()), c.rest);
    }
  }
  EXPECT_EQ(Orvan::valueToStrep(IntfId()), "''");
}

// The same value with the two-type registry: texts go through it.
class IntfIdTextTest : public TwoTypeTest {};

TEST_F(IntfIdTextTest, TextFormsGoThroughTheRegistry) {
  IntfId id("Pa02/3.4");
  EXPECT_EQ(id.intfId(), 0x0000000402000203ull);
  EXPECT_EQ(id.stringValue(), "Pa2/3.4");
  EXPECT_EQ(IntfId(id.stringValue()), id);
  std::ostringstream os;
  os << id;
  EXPECT_EQ(os.str(), "Pa2/3.4");
  EXPECT_EQ(Orvan::valueToStrep(id), "'Pa2/3.4'");

  Kel::String8 text = "'Pb7',next";
  auto pos = text.cbegin();
  IntfId read;
  Orvan::sequenceToValue(pos, text.cend(), &read);
  EXPECT_EQ(read, IntfId("Pb7"));
  EXPECT_EQ(*pos, ',');

  // A failing name leaves the identifier as it was.
  IntfId kept("Pb1");
  EXPECT_THROW(kept.handleInitialized("Pb1.2"), Kel::RangeException);
  EXPECT_EQ(kept, IntfId("Pb1"));
  kept.handleInitialized("");
  EXPECT_FALSE(kept);
}

}  // namespace
