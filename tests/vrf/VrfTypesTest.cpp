// The VRF value types: identifiers, name indices, rows and the constants.
#include <Kel/Exception.h>
#include <Orvan/VrfConstants.h>
#include <Orvan/VrfIdMapTypes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

using namespace Vrf::VrfIdMap;

// Goes through the stream operator, so each expectation on a text also covers operator<< of the
// type.
template <class T>
std::string text(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Reads one value from a whole text. The reader moves pos, and stopping short of the end fails the
// test, so leftover characters do not pass unnoticed. A reader that throws leaves before that
// check, which the refusal cases rely on.
template <class T>
T parse(std::string const& s) {
  Kel::String8 text(s);
  auto pos = text.cbegin();
  T v;
  sequenceToValue(pos, text.cend(), &v);
  EXPECT_EQ(pos, text.cend()) << s;
  return v;
}

// The same message is expected from the constructor, the text reader and a write to a row, so it
// is kept in one place.
char const rangeText[] = "VrfNameIndex::value < VrfNameIndex::min or > VrfNameIndex::max not allowed";

TEST(VrfTypes, VrfIdConstantsOrderHashAndWrappingSums) {
  EXPECT_EQ(VrfId::defaultVrf().value(), 0u);
  EXPECT_EQ(VrfId::null().value(), 0xFFFFFFFFu);
  EXPECT_EQ(VrfId::last(), VrfId::null());
  EXPECT_EQ(VrfId(7).hash(), 7u);
  EXPECT_LT(VrfId(1), VrfId(2));
  EXPECT_EQ(VrfId::null() + VrfId(2), VrfId(1));
  // 0xFFFFFFFE + 3 is 0x100000001, which leaves 1 in 32 bits; the sum passes over null and 0
  // without stopping at either.
  VrfId v(0xFFFFFFFE);
  v += VrfId(3);
  EXPECT_EQ(v, VrfId(1));
  EXPECT_EQ(text(VrfId(0)), "0");
  EXPECT_EQ(text(VrfId::null()), "4294967295");
  EXPECT_EQ(parse<VrfId>("4294967295"), VrfId::null());
  // No digits, a character that is no digit, and 2^32, the first number too large for 32 bits.
  for (char const* bad : {"", "x", "4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse<VrfId>(bad), Kel::RangeException);
  }
}

TEST(VrfTypes, NameIndexRefusesMoreThanOneHundredButAddsModulo256) {
  EXPECT_EQ(VrfNameIndex(100).value(), 100);
  EXPECT_EQ(parse<VrfNameIndex>("100").value(), 100);
  try {
    VrfNameIndex i(101);
    FAIL() << int(i.value());
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), rangeText);
  }
  try {
    parse<VrfNameIndex>("101");
    FAIL();
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), rangeText);
  }
  EXPECT_EQ((VrfNameIndex(100) + VrfNameIndex(100)).value(), 200);  // unchecked
  // 100 + 78 gives 178, already above the constructor's limit and kept; the second 78 makes 256,
  // which is 0 in eight bits.
  VrfNameIndex w(100);
  for (int i = 0; i < 2; ++i) w += VrfNameIndex(78);
  EXPECT_EQ(w.value(), 0);  // 256 wraps
  EXPECT_EQ(text(VrfNameIndex(42)), "42");
}

TEST(VrfTypes, EntryStoresTheFirstHundredBytesThenAZero) {
  // The used length counts the closing zero: min(length, 100) + 1, so 7 bytes give 8 and 150 give
  // 101. An inner zero shortens only what is read back: five bytes use 6, yet the string ends
  // after "ab".
  struct Case {
    char const* name;
    std::string stored;  // the name as given to the row
    std::string readBack;
    U32 used;
  } const cases[] = {
      {"default", "default", "default", 8},
      {"empty", "", "", 1},
      {"100 bytes", std::string(100, 'x'), std::string(100, 'x'), 101},
      {"150 bytes", std::string(150, 'y'), std::string(100, 'y'), 101},
      {"zero byte inside", std::string("ab\0cd", 5), "ab", 6},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    VrfEntry e(VrfId(5), c.stored);
    EXPECT_EQ(e.key(), VrfId(5));
    EXPECT_EQ(e.nameString(), c.readBack);
    EXPECT_EQ(e.nameArray().used(), c.used);
    // The largest index here is 101 - 1 = 100, the highest the index type accepts.
    EXPECT_EQ(e.name(VrfNameIndex(U8(c.used - 1))), 0);
  }
  EXPECT_EQ(VrfEntry().nameString(), "");
  EXPECT_EQ(VrfEntry().key(), VrfId::null());
}

TEST(VrfTypes, EntryByteArraySemantics) {
  VrfEntry e(VrfId(1));
  // Writing past the end stretches the name: index 3 in an empty one makes 4 used bytes, with
  // zeros in the gap.
  e.nameIs(VrfNameIndex(3), 'c');
  EXPECT_EQ(e.nameArray().used(), 4u);
  EXPECT_EQ(e.name(VrfNameIndex(0)), 0);
  e.nameIs(VrfNameIndex(1), 'a');
  // The bytes are 0, 'a', 0, 'c' here. Dropping 'c' also drops the zero at index 2, so 'a' at
  // index 1 becomes the last used byte.
  e.nameDel(VrfNameIndex(3));  // the last used byte: shortened past every trailing zero
  EXPECT_EQ(e.nameArray().used(), 2u);
  e.nameDel(VrfNameIndex(0));  // not the last: only zeroed
  EXPECT_EQ(e.nameArray().used(), 2u);
  EXPECT_EQ(e.nameString(), "");  // read back up to the first zero byte
  e.nameIs(VrfNameIndex(100), 'z');
  EXPECT_EQ(e.nameArray().used(), 101u);
  // The sum 101 comes about without a check, so it is the row's own write that must refuse it.
  try {
    e.nameIs(VrfNameIndex(100) + VrfNameIndex(1), 'q');
    FAIL();
  } catch (Kel::RangeException const& ex) {
    EXPECT_EQ(ex.message(), rangeText);
  }
  e.nameDelAll();
  EXPECT_EQ(e.nameArray().used(), 0u);
  // A row built from a key alone has no used bytes, unlike one built with an empty name, which
  // uses one for its zero.
  EXPECT_EQ(e, VrfEntry(VrfId(1)));
}

TEST(VrfTypes, EntryEqualityLooksAtTheUsedBytesOnly) {
  VrfEntry a(VrfId(5), "ab");
  VrfEntry b(VrfId(5), "ab");
  b.nameIs(VrfNameIndex(40), 'q');
  b.nameDel(VrfNameIndex(40));  // shortened past every trailing zero: "ab" without its zero
  EXPECT_EQ(b.nameArray().used(), 2u);
  EXPECT_NE(a, b);  // "ab" + zero (3 used) against "ab" (2 used): the same text, unequal
  EXPECT_EQ(a.nameString(), b.nameString());
  EXPECT_NE(VrfEntry(VrfId(5), "ab"), VrfEntry(VrfId(6), "ab"));
  EXPECT_EQ(VrfEntry(VrfId(5), "ab"), VrfEntry(VrfId(5), "ab"));
  // Bytes beyond the used length never count: a row image with a stray byte there.
  static_assert(sizeof(VrfEntry) == 112);
  VrfEntry c;
  std::memcpy(static_cast<void*>(&c), &a, sizeof c);
  // Byte 50 lies far beyond the three used bytes copied from a. The offset holds only for this
  // layout, which the size assertion helps to pin.
  reinterpret_cast<U8*>(&c)[4 + 50] = 7;  // the key, then the name's bytes
  EXPECT_EQ(c, a);
}

TEST(VrfTypes, EntryTextAndItsReader) {
  struct Case {
    VrfEntry entry;
    char const* text;
  } const cases[] = {
      {VrfEntry(), "Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 4294967295, 'name': []})"},
      {VrfEntry(VrfId(5), "ab"), "Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 5, 'name': [97, 98, 0]})"},
      {VrfEntry(VrfId(0), "default"),
       "Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 0, 'name': [100, 101, 102, 97, 117, 108, 116, 0]})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(c.entry), c.text);
    // The round trip gives an equal row because the list spells out the closing zero too, and with
    // it the used length.
    EXPECT_EQ(parse<VrfEntry>(c.text), c.entry);
  }
  // Spacing and the order of the attributes are free, and the reader adds no closing zero: two
  // listed bytes stay two.
  EXPECT_EQ(parse<VrfEntry>("Value( 'Vrf::VrfIdMap::VrfEntry' , ** { 'name' : [ 1 ,2 ] , 'key' : 3 } )").nameArray().used(), 2u);
  std::string tooLong = "Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 1, 'name': [";
  // Indices 0 to 100 hold 101 bytes, so the 102nd value is the first without a place and brings
  // the index type's message.
  for (int i = 0; i < 102; ++i) tooLong += i ? ", 1" : "1";
  tooLong += "]})";
  struct Bad {
    std::string text;
    std::string message;
  } const bads[] = {
      {"Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 1, 'name': [1, 2", "premature end of value type VrfEntry (attribute name)"},
      {"Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 1, 'name': [1; 2]})",
       "invalid text of value type VrfEntry: expected ',' (attribute name)"},
      {"Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 1, 'name': [256]})", "Number out of range (attribute name)"},
      {"Value('Vrf::VrfIdMap::VrfEntry', ** {'colour': 1})", "VrfEntry has no such attribute: colour"},
      {tooLong, std::string(rangeText) + " (attribute name)"},
  };
  for (Bad const& b : bads) {
    SCOPED_TRACE(b.text);
    try {
      parse<VrfEntry>(b.text);
      FAIL();
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(VrfTypes, ConstantsAreAllEqualAndPrintNothing) {
  EXPECT_EQ(Vrf::Constants::maxVrfs, 2048u);
  EXPECT_STREQ(Vrf::Constants::defaultVrfName, "default");
  EXPECT_EQ(Vrf::Constants(), Vrf::Constants());
  EXPECT_EQ(text(Vrf::Constants()), "");
}

}  // namespace
