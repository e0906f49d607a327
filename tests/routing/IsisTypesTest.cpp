#include <Orvan/IsisTypes.h>

#include "RoutingTest.h"

#include <vector>

using RoutingTest::rangeError;
using RoutingTest::streamed;
using namespace Routing::Isis;

namespace {

struct Refused {
  char const* text;
  char const* error;
};

char const* const indexError = "AreaIdU8Index::value < AreaIdU8Index::min or > AreaIdU8Index::max not allowed";

TEST(SystemId, Texts) {
  struct Case {
    char const* text;
    std::vector<U8> octets;
    char const* printed;
  };
  Case const accepted[] = {
      {"0000.0C07.AC01", {0x00, 0x00, 0x0c, 0x07, 0xac, 0x01}, "0000.0c07.ac01"},
      {"0000.0000.0000", {0, 0, 0, 0, 0, 0}, "0000.0000.0000"},
      {"ffff.FFFF.fFfF", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ffff.ffff.ffff"},
      {"1234.5678.9abc", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, "1234.5678.9abc"},
  };
  for (auto const& c : accepted) {
    SCOPED_TRACE(c.text);
    SystemId id(c.text);
    for (U32 i = 0; i < SystemId::octets; ++i) EXPECT_EQ(id.byte(i), c.octets[i]) << i;
    EXPECT_EQ(id.stringValue(), c.printed);
    EXPECT_EQ(streamed(id), c.printed);
    EXPECT_EQ(SystemId(id.stringValue()), id);
  }
  Refused const refused[] = {
      {"0000.0C07.AC01 ", "Unexpected trailing characters"},
      {"0000.0c07.ac01.0000", "Unexpected trailing characters"},
      {"0000.0c07.ac0", "Two hex digits expected, but got only 1"},
      {"", "Two hex digits expected, but got only 0"},
      {"0000.0c07.", "Two hex digits expected, but got only 0"},
      {"0000.0c07ac01", "'.' expected"},
      {"0000", "'.' expected"},
      {"0000.0g07.ac01", "Hex digit expected, but got: 'g'"},
      {" 0000.0c07.ac01", "Hex digit expected, but got: ' '"},
  };
  SystemId const before("0102.0304.0506");
  for (auto const& c : refused) {
    SCOPED_TRACE(c.text);
    SystemId id = before;
    EXPECT_EQ(rangeError([&] { id.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(id, before);  // nothing half-written
  }
}

TEST(SystemId, SequenceReadsOnlyItsOwnCharacters) {
  Kel::String8 const text("0000.0c07.ac01/rest");
  auto it = text.cbegin();
  SystemId id("0102.0304.0506");
  sequenceToValue(it, text.cend(), &id);
  EXPECT_EQ(id, SystemId("0000.0c07.ac01"));
  EXPECT_EQ(Kel::String8(it, text.cend()), "/rest");

  Kel::String8 const bad("0000.0c07.zz01");
  auto at = bad.cbegin();
  EXPECT_EQ(rangeError([&] { sequenceToValue(at, bad.cend(), &id); }), "Hex digit expected, but got: 'z'");
  EXPECT_EQ(at, bad.cbegin());
  EXPECT_EQ(id, SystemId("0000.0c07.ac01"));
}

TEST(SystemId, DefaultIndexAndClear) {
  EXPECT_EQ(SystemId(), SystemId("0000.0000.0000"));
  SystemId id("1234.5678.9abc");
  id.byteIs(5, 0xff);
  EXPECT_EQ(id.stringValue(), "1234.5678.9aff");
  EXPECT_NE(id, SystemId("1234.5678.9abc"));
  EXPECT_EQ(rangeError([&] { id.byte(6); }), "SystemIdU8Index::value < 0 or > 5 not allowed");
  EXPECT_EQ(rangeError([&] { id.byteIs(0xFFFFFFFF, 1); }), "SystemIdU8Index::value < 0 or > 5 not allowed");
  EXPECT_EQ(rangeError([&] { id.byteIs(256, 1); }), "SystemIdU8Index::value < 0 or > 5 not allowed");  // not octet 0
  EXPECT_EQ(id.stringValue(), "1234.5678.9aff");
  id.byteDelAll();
  EXPECT_EQ(id, SystemId());
  EXPECT_EQ(streamed(SystemIdU8Index(5)), "5");
}

TEST(AreaId, Texts) {
  struct Case {
    char const* text;
    std::vector<U8> octets;
    char const* printed;
  };
  Case const accepted[] = {
      {"49", {0x49}, "49"},
      {"00", {0x00}, "00"},
      {"4900", {0x49, 0x00}, "4900"},
      {"49.0001", {0x49, 0x00, 0x01}, "49.0001"},
      {"4900.0102", {0x49, 0x00, 0x01, 0x02}, "4900.0102"},
      {"AB.CDEF", {0xab, 0xcd, 0xef}, "ab.cdef"},
      {"49.0001.0203.0405.0607.0809.0a0b",
       {0x49, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b},
       "49.0001.0203.0405.0607.0809.0a0b"},
      {"4900.0102.0304.0506.0708.090a",
       {0x49, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a},
       "4900.0102.0304.0506.0708.090a"},
  };
  AreaId const full("ff.ffff.ffff.ffff.ffff.ffff.ffff");
  for (auto const& c : accepted) {
    SCOPED_TRACE(c.text);
    AreaId id = full;
    id.stringValueIs(c.text);
    EXPECT_EQ(id.length(), c.octets.size());
    for (U32 i = 0; i < AreaId::octets; ++i) {
      EXPECT_EQ(id.byte(i), i < c.octets.size() ? c.octets[i] : 0) << i;  // slots beyond are cleared
    }
    EXPECT_EQ(id.stringValue(), c.printed);
    EXPECT_EQ(streamed(id), c.printed);
    EXPECT_EQ(AreaId(c.text), id);
    EXPECT_EQ(AreaId(id.stringValue()), id);
  }
  Refused const refused[] = {
      {"49.0001.0203.0405.0607.0809.0a0b.0c0d", indexError},  // a fourteenth octet
      {"4900.0102.0304.0506.0708.090a.0b0c", indexError},
      {"", "Two hex digits expected, but got only 0"},
      {"49.", "Two hex digits expected, but got only 0"},
      {"49.00", "Two hex digits expected, but got only 0"},
      {"4", "Two hex digits expected, but got only 1"},
      {"490", "Two hex digits expected, but got only 1"},
      {"49.000", "Two hex digits expected, but got only 1"},
      {"49x", "Hex digit expected, but got: 'x'"},
      {"49.00g1", "Hex digit expected, but got: 'g'"},
      {"49.0001 ", "'.' expected"},
      {"4900-0102", "'.' expected"},
      {"49..0001", "Hex digit expected, but got: '.'"},
  };
  AreaId const before("49.0001.0203");
  for (auto const& c : refused) {
    SCOPED_TRACE(c.text);
    AreaId id = before;
    EXPECT_EQ(rangeError([&] { id.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(id, before);  // nothing half-written, the length kept
    EXPECT_EQ(id.length(), 5);
  }
}

TEST(AreaId, SameTextGivesEqualValues) {
  AreaId id("49.0001.0203");
  id.stringValueIs("49");
  EXPECT_EQ(id.stringValue(), "49");
  EXPECT_EQ(id, AreaId("49"));
  EXPECT_EQ(AreaId(), AreaId("00"));
  EXPECT_EQ(AreaId().length(), 1);

  Kel::String8 const text("49.0001");
  auto it = text.cbegin();
  sequenceToValue(it, text.cend(), &id);
  EXPECT_EQ(it, text.cend());
  EXPECT_EQ(id, AreaId("49.0001"));
}

TEST(AreaId, LengthAndSlots) {
  AreaId id("49.0001");
  id.lengthIs(0);
  EXPECT_EQ(id.stringValue(), "");
  EXPECT_EQ(rangeError([&] { AreaId(id.stringValue()); }), "Two hex digits expected, but got only 0");
  id.lengthIs(13);
  EXPECT_EQ(id.stringValue(), "49.0001.0000.0000.0000.0000.0000");
  EXPECT_EQ(rangeError([&] { id.lengthIs(14); }), "AreaId::length < 0 or > Expr @IsisTypes:43 not allowed");
  EXPECT_EQ(id.length(), 13);
  EXPECT_EQ(rangeError([&] { id.byte(13); }), indexError);
  EXPECT_EQ(rangeError([&] { id.byteIs(256 + 1, 7); }), indexError);
  EXPECT_EQ(id.byte(1), 0x00);
  // A slot beyond the length still counts for equality.
  AreaId a("49"), b("49");
  b.byteIs(12, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.stringValue(), b.stringValue());
  b.byteDelAll();
  EXPECT_EQ(b.length(), 1);
  EXPECT_EQ(b, AreaId("00"));
  EXPECT_EQ(streamed(AreaIdU8Index(AreaIdU8Index::max)), "12");
}

TEST(Level, ConvertsMembersOnly) {
  using enum Level;
  for (auto name : {"level1", "level2", "level1_2", "levelNone"}) {
    SCOPED_TRACE(name);
    Level const l = LevelInstance(Kel::String8(name));
    EXPECT_EQ(stringValue(l), name);
    EXPECT_EQ(LevelInstance(U32(l)), l);
  }
  EXPECT_EQ(rangeError([] { LevelInstance(0u); }), "Level");
  EXPECT_EQ(rangeError([] { LevelInstance(5u); }), "Level");
  EXPECT_EQ(rangeError([] { LevelInstance(Kel::String8("Level1")); }), "Level");
  EXPECT_EQ(stringValue(Level(5)), "Level(5)");
  EXPECT_EQ(streamed(level1_2), "level1_2");
}

}  // namespace
