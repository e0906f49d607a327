/*
 * Checks the value text in both directions: what the writer prints for scalars, strings, records
 * and enumerations, and what the reader accepts, refuses and leaves unread. Most tests are tables
 * of cases run by a small helper: expectTexts compares printed texts, readAll parses one value,
 * and expectErrors requires an exception with an exact message. The round trip tests join both
 * halves by reading back what the writer printed. The records and the enumeration come from
 * SampleRecord.h, so a change to a field there changes the texts expected here.
 */
#include "SampleRecord.h"

#include <Kel/ValueText.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using Kel::String8;
using Sample::Colour;
using Sample::Pair;
using Sample::Record;

struct TextCase {
  // Already computed when the table is built; expectTexts only compares.
  String8 text;
  char const* expected;
};

void expectTexts(TextCase const* begin, TextCase const* end) {
  for (auto c = begin; c != end; ++c) {
    // EXPECT and not ASSERT, so one wrong text does not hide the cases after it.
    EXPECT_EQ(c->text, c->expected);
  }
}

// Covers both ends of the integer ranges. The smallest S32 is written as -2147483647 - 1 because
// the literal 2147483648 does not fit a 32-bit int.
TEST(ValueText, ScalarTexts) {
  TextCase const cases[] = {
      {Kel::valueToStrep(true), "True"},
      {Kel::valueToStrep(false), "False"},
      {Kel::valueToStrep(U8(65)), "65"},  // a byte prints as a number, not 'A'
      {Kel::valueToStrep(U8(255)), "255"},
      {Kel::valueToStrep(S8(-128)), "-128"},
      {Kel::valueToStrep(U16(65535)), "65535"},
      {Kel::valueToStrep(S16(-32768)), "-32768"},
      {Kel::valueToStrep(U32(4294967295u)), "4294967295"},
      {Kel::valueToStrep(S32(-2147483647 - 1)), "-2147483648"},
      {Kel::valueToStrep(std::numeric_limits<U64>::max()), "18446744073709551615"},
      {Kel::valueToStrep(std::numeric_limits<S64>::min()), "-9223372036854775808"},
      {Kel::valueToStrep(U32(0)), "0"},
  };
  expectTexts(std::begin(cases), std::end(cases));
}

// The expected texts are Python's repr of the same doubles.
TEST(ValueText, DoubleTextsArePythonRepr) {
  // The digits are the fewest that read back to the same double, so 0.1 + 0.2 needs 17 of them. A
  // whole number keeps ".0". The exponent form starts at 1e16 and below 0.0001, with at least two
  // exponent digits: 0.0001 prints plainly, 0.00001 as 1e-05. Zero keeps its sign, a NaN loses it.
  TextCase const cases[] = {
      {Kel::valueToStrep(0.0), "0.0"},
      {Kel::valueToStrep(-0.0), "-0.0"},
      {Kel::valueToStrep(1.0), "1.0"},
      {Kel::valueToStrep(100.0), "100.0"},
      {Kel::valueToStrep(-3.25), "-3.25"},
      {Kel::valueToStrep(1234.5), "1234.5"},
      {Kel::valueToStrep(0.1), "0.1"},
      {Kel::valueToStrep(0.1 + 0.2), "0.30000000000000004"},
      {Kel::valueToStrep(1.0 / 3), "0.3333333333333333"},
      {Kel::valueToStrep(0.0001), "0.0001"},
      {Kel::valueToStrep(0.00001), "1e-05"},
      {Kel::valueToStrep(2.5e-7), "2.5e-07"},
      {Kel::valueToStrep(1e15), "1000000000000000.0"},
      {Kel::valueToStrep(9999999999999998.0), "9999999999999998.0"},
      {Kel::valueToStrep(1e16), "1e+16"},
      {Kel::valueToStrep(123456789012345678.0), "1.2345678901234568e+17"},
      {Kel::valueToStrep(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Kel::valueToStrep(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {Kel::valueToStrep(Kel::infinity), "inf"},
      {Kel::valueToStrep(-Kel::infinity), "-inf"},
      {Kel::valueToStrep(std::nan("")), "nan"},
      {Kel::valueToStrep(-std::nan("")), "nan"},
  };
  expectTexts(std::begin(cases), std::end(cases));
}

TEST(ValueText, StringAndPointerTexts) {
  String8 allBytes;
  // The counter is an int because a byte could never reach 256 and the loop would not end. The
  // bytes go in ascending order, so the neighbours looked for below are known.
  for (int b = 0; b < 256; ++b) allBytes += char(b);
  String8 const quoted = Kel::valueToStrep(allBytes);
  // Nine characters: the opening quote and two escapes of four.
  EXPECT_EQ(quoted.substr(0, 9), "'\\x00\\x01");
  // Printing starts at the space, 0x20; 0x1f before it is still escaped. The double quote stays
  // bare, and only the single quote, which would end the text, gets a backslash.
  EXPECT_NE(quoted.find("\\x1f !\"#$%&\\'()"), String8::npos);
  EXPECT_NE(quoted.find("Z[\\\\]^_`a"), String8::npos);
  // 0x7e is the last byte printed as itself; from 0x7f up they are escaped, so the text stays
  // plain ASCII.
  EXPECT_NE(quoted.find("}~\\x7f\\x80"), String8::npos);
  EXPECT_EQ(quoted.substr(quoted.size() - 5), "\\xff'");

  // Newline and tab come out as \x0a and \x09, although the reader also takes \n and \t. The text
  // with a zero byte is built with its length, 3, since a plain literal would end at the zero. A
  // null char pointer prints like an empty text.
  TextCase const cases[] = {
      {Kel::valueToStrep(String8()), "''"},
      {Kel::valueToStrep("it's"), "'it\\'s'"},
      {Kel::valueToStrep("a\\b"), "'a\\\\b'"},
      {Kel::valueToStrep("line\n\ttab"), "'line\\x0a\\x09tab'"},
      {Kel::valueToStrep(String8(std::string("a\0b", 3))), "'a\\x00b'"},
      {Kel::valueToStrep(static_cast<char const*>(nullptr)), "''"},
      {Kel::valueToStrepOfRawPtr(nullptr), "0x0"},
      {Kel::valueToStrepOfRawPtr(reinterpret_cast<void const*>(std::uintptr_t(0xdeadbeef))), "0xdeadbeef"},
  };
  expectTexts(std::begin(cases), std::end(cases));
  // The full pointer width, whatever the build.
  EXPECT_EQ(Kel::valueToStrepOfRawPtr(reinterpret_cast<void const*>(~std::uintptr_t(0))),
            "0x" + String8(2 * sizeof(void*), 'f'));
}

TEST(ValueText, RecordTexts) {
  Record r;
  r.flag = true;
  r.small = 7;
  // Above the largest signed 32-bit number, 2147483647; printed as signed it would come out as
  // -294967296.
  r.count = 4000000000u;
  r.ratio = 0.5;
  r.label = "it's";
  r.colour = Colour::blue;
  TextCase const cases[] = {
      {Kel::ValueText("Ns::Empty").str(), "Value('Ns::Empty', ** {})"},
      {Kel::ValueText("T").fieldText("raw", "10.0.0.1").fieldText("b", "x").str(), "Value('T', ** {'raw': 10.0.0.1, 'b': x})"},
      {valueToStrep(Record()),
       "Value('Sample::Record', ** {'flag': False, 'small': 0, 'count': 0, 'ratio': 0.0, 'label': '', 'colour': 'red'})"},
      {valueToStrep(r),
       "Value('Sample::Record', ** {'flag': True, 'small': 7, 'count': 4000000000, 'ratio': 0.5, 'label': 'it\\'s', "
       "'colour': 'blue'})"},
      {valueToStrep(Pair{3, Record()}),
       "Value('Sample::Pair', ** {'id': 3, 'inner': Value('Sample::Record', ** {'flag': False, 'small': 0, 'count': 0, "
       "'ratio': 0.0, 'label': '', 'colour': 'red'})})"},
  };
  expectTexts(std::begin(cases), std::end(cases));
}

// T must be named by the caller, since it appears only in the return type. sequenceToValue is
// found through the namespace of T, so a new type needs its reader beside it. When the reader
// throws, neither a value nor a consumed count comes back.
template <class T>
T readAll(String8 const& text, size_t* consumed = nullptr) {
  T v;
  auto pos = text.cbegin();
  sequenceToValue(pos, text.cend(), &v);
  // The reader moves pos itself, so the distance from the start is the number of bytes it took.
  if (consumed) *consumed = size_t(pos - text.cbegin());
  return v;
}

TEST(ValueTextReader, RoundTripsWhatTheWriterPrints) {
  String8 allBytes;
  for (int b = 255; b >= 0; --b) allBytes += char(b);
  // No NaN can stand in this table: Record's == compares ratio as a double, and a NaN is not equal
  // to itself. The label with all 256 bytes exercises the escapes, and the one holding a single
  // zero byte must keep its length of 1.
  Record const records[] = {
      Record(),
      {true, 255, 0xFFFFFFFFu, -0.0, "x", Colour::green},
      {false, 1, 1, 1e-300, allBytes, Colour::blue},
      {true, 0, 12345, Kel::infinity, "\\'", Colour::red},
      {false, 128, 42, 123456789012345678.0, String8(std::string("\0", 1)), Colour::green},
  };
  for (auto const& r : records) {
    String8 const text = valueToStrep(r);
    SCOPED_TRACE(text);
    size_t consumed = 0;
    EXPECT_EQ(readAll<Record>(text, &consumed), r);
    // The writer's text must be used up to its last byte, or a value nested in another would leave
    // the outer reader in the wrong place.
    EXPECT_EQ(consumed, text.size());
    // The same record once more as a nested value, where the inner reader has to stop exactly at
    // its own closing parenthesis.
    Pair const p{r.count, r};
    EXPECT_EQ(readAll<Pair>(valueToStrep(p)), p);
  }
}

TEST(ValueTextReader, DoublesRoundTripBitForBit) {
  // The fixed seed gives the same 20000 patterns in every run, so a failure can be repeated.
  std::mt19937_64 gen(20240607);
  // Random bit patterns: every exponent and mantissa shape, subnormals and infinities.
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(gen());
    // "nan" carries neither sign nor payload, so the bits cannot survive the text. About one
    // pattern in 2048 is skipped here; the line after the loop checks that NaN is read at all.
    if (std::isnan(d)) continue;
    Record r;
    r.ratio = d;
    Record const back = readAll<Record>(valueToStrep(r));
    // Compares bits because == would accept 0.0 for -0.0. ASSERT stops at the first mismatch
    // instead of reporting thousands.
    ASSERT_EQ(std::bit_cast<U64>(back.ratio), std::bit_cast<U64>(d)) << Kel::valueToStrep(d);
  }
  EXPECT_TRUE(std::isnan(readAll<Record>("Value('Sample::Record', ** {'ratio': nan})").ratio));
}

struct ReadCase {
  char const* name;
  char const* text;
  Record expected;
  size_t leftover;  // bytes the reader leaves behind the record
};

TEST(ValueTextReader, FieldsInAnyOrderDefaultsAndRepeats) {
  // Fields may come in any order, a missing one keeps its default and the later of two equal names
  // wins, so count 1 and then 2 gives 2. The reader stops right behind the closing parenthesis:
  // the blank after it stays unread, leftover 1, as does "x, y", leftover 4. In the case for
  // false, flag is first set to true, since false alone would look the same as the default.
  ReadCase const cases[] = {
      {"empty", "Value('Sample::Record', ** {})", Record(), 0},
      {"reversed order",
       "Value('Sample::Record', ** {'colour': 'green', 'label': 'b', 'ratio': 2.5, 'count': 9, 'small': 3, 'flag': "
       "True})",
       {true, 3, 9, 2.5, "b", Colour::green},
       0},
      {"missing fields default", "Value('Sample::Record', ** {'count': 17})", {false, 0, 17, 0.0, "", Colour::red}, 0},
      {"repeated field takes the later value", "Value('Sample::Record', ** {'count': 1, 'label': 'a', 'count': 2})",
       {false, 0, 2, 0.0, "a", Colour::red},
       0},
      {"blanks between tokens",
       " \n Value ( 'Sample::Record' ,\t* * {\r 'flag' : true , 'ratio' :\n-1e-05 } ) ",
       {true, 0, 0, -1e-05, "", Colour::red},
       1},
      {"stops behind the record", "Value('Sample::Record', ** {'flag': 1})x, y", {true, 0, 0, 0.0, "", Colour::red}, 4},
      {"booleans false and 0", "Value('Sample::Record', ** {'flag': true, 'flag': false})", Record(), 0},
      {"boolean 0", "Value('Sample::Record', ** {'flag': 0})", Record(), 0},
      {"integral double without a dot", "Value('Sample::Record', ** {'ratio': 3})", {false, 0, 0, 3.0, "", Colour::red},
       0},
      {"reader escapes", "Value('Sample::Record', ** {'label': '\\n\\t\\r\\\"\\x41\\x7F'})",
       {false, 0, 0, 0.0, "\n\t\r\"A\x7f", Colour::red},
       0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    String8 const text(c.text);
    size_t consumed = 0;
    EXPECT_EQ(readAll<Record>(text, &consumed), c.expected);
    // Counted from the end of the text, so an expected leftover does not depend on how long the
    // record's text is.
    EXPECT_EQ(text.size() - consumed, c.leftover);
  }
}

struct ErrorCase {
  char const* text;
  // The whole message, compared exactly; rewording an error in the library means changing it here.
  char const* message;
};

// Reads each text as a T and requires a RangeException. An exception of another type is not caught
// here and ends the whole table, not just its case.
template <class T>
void expectErrors(ErrorCase const* begin, ErrorCase const* end) {
  for (auto c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    try {
      readAll<T>(c->text);
      // Reached only when the read succeeded; the value itself is thrown away.
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), c->message);
    }
  }
}

TEST(ValueTextReader, RecordErrors) {
  // A text that merely stops too early gives "premature end", while a wrong character gives
  // "expected" with what was due there. The attribute suffix is added only for a failure behind
  // the field's colon: "{'flag':" has it, "{'flag' True" has not. The numbers sit just past their
  // limits: 256 for the U8, 4294967296 for the U32. A trailing comma is refused, and so is
  // 'Sample::Colour(3)', which the writer prints for a code without a name.
  ErrorCase const cases[] = {
      {"", "premature end of value type Record"},
      {"Valu", "premature end of value type Record"},
      {"Value('Sample::Rec", "premature end of value type Record"},
      {"Value('Sample::Record', ** {", "premature end of value type Record"},
      {"Value('Sample::Record', ** {'flag': True", "premature end of value type Record"},
      {"Value('Sample::Record', ** {'flag': True, ", "premature end of value type Record"},
      {"Value('Sample::Record', ** {'fla", "premature end of value type Record"},
      {"Value('Sample::Record', ** {}", "premature end of value type Record"},
      {"Value('Sample::Record', ** {'flag':", "premature end of value type Record (attribute flag)"},
      {"Value('Sample::Record', ** {'label': 'abc", "premature end of value type Record (attribute label)"},
      {"Value('Sample::Record', ** {'label': 'a\\x4", "premature end of value type Record (attribute label)"},
      {"Value('Sample::Record', ** {'bogus': 1})", "Record has no such attribute: bogus"},
      {"Value('Sample::Record', ** {'': 1})", "Record has no such attribute: "},
      {"Value('Sample::Record', ** {'flag': maybe})", "Invalid bool (attribute flag)"},
      {"Value('Sample::Record', ** {'flag': Truex})", "Invalid bool (attribute flag)"},
      {"Value('Sample::Record', ** {'flag': 2})", "Invalid bool (attribute flag)"},
      {"Value('Sample::Record', ** {'small': 256})", "Number out of range (attribute small)"},
      {"Value('Sample::Record', ** {'count': 4294967296})", "Number out of range (attribute count)"},
      {"Value('Sample::Record', ** {'count': 99999999999999999999999})", "Number out of range (attribute count)"},
      {"Value('Sample::Record', ** {'count': -1})", "Invalid unsigned number (attribute count)"},
      {"Value('Sample::Record', ** {'count': +1})", "Invalid unsigned number (attribute count)"},
      {"Value('Sample::Record', ** {'ratio': x})", "Invalid double (attribute ratio)"},
      {"Value('Sample::Record', ** {'ratio': 1e999})", "Invalid double (attribute ratio)"},
      {"Value('Sample::Record', ** {'label': '\\q'})", "Invalid string escape (attribute label)"},
      {"Value('Sample::Record', ** {'label': '\\x4g'})", "Invalid string escape (attribute label)"},
      {"Value('Sample::Record', ** {'label': abc})",
       "invalid text of value type Record: expected a quoted text (attribute label)"},
      {"Value('Sample::Record', ** {'colour': 'purple'})", "Colour (attribute colour)"},
      {"Value('Sample::Record', ** {'colour': 'Sample::Colour(3)'})", "Colour (attribute colour)"},
      {"Vxlue('Sample::Record', ** {})", "invalid text of value type Record: expected Value"},
      {"Value['Sample::Record', ** {})", "invalid text of value type Record: expected '('"},
      {"Value(Sample::Record, ** {})", "invalid text of value type Record: expected the type name"},
      {"Value('Sample::Other', ** {})", "invalid text of value type Record: type 'Sample::Other'"},
      {"Value('Sample::Record' ** {})", "invalid text of value type Record: expected ','"},
      {"Value('Sample::Record', * {})", "invalid text of value type Record: expected '*'"},
      {"Value('Sample::Record', ** ())", "invalid text of value type Record: expected '{'"},
      {"Value('Sample::Record', ** {'flag': True 'count': 1})", "invalid text of value type Record: expected ','"},
      {"Value('Sample::Record', ** {'flag': True)", "invalid text of value type Record: expected ','"},
      {"Value('Sample::Record', ** {'flag': True,})", "invalid text of value type Record: expected a field name"},
      {"Value('Sample::Record', ** {flag: True})", "invalid text of value type Record: expected a field name"},
      {"Value('Sample::Record', ** {'flag' True})", "invalid text of value type Record: expected ':'"},
      {"Value('Sample::Record', ** {}]", "invalid text of value type Record: expected ')'"},
  };
  expectErrors<Record>(std::begin(cases), std::end(cases));
}

TEST(ValueTextReader, ErrorsInsideANestedRecordNameEveryField) {
  // Suffixes are added from the inside out, so flag comes before inner. In the first case the text
  // ends where the nested record should begin, and the message already names Record. In the fourth
  // the nested record is complete and the end is missed by the outer reader, so Pair is named and
  // no attribute.
  ErrorCase const cases[] = {
      {"Value('Sample::Pair', ** {'inner': ", "premature end of value type Record (attribute inner)"},
      {"Value('Sample::Pair', ** {'inner': Value('Sample::Record', ** {'flag': ",
       "premature end of value type Record (attribute flag) (attribute inner)"},
      {"Value('Sample::Pair', ** {'inner': Value('Sample::Record', ** {'id': 1})})",
       "Record has no such attribute: id (attribute inner)"},
      {"Value('Sample::Pair', ** {'inner': Value('Sample::Record', ** {})", "premature end of value type Pair"},
      {"Value('Sample::Pair', ** {'flag': True})", "Pair has no such attribute: flag"},
  };
  expectErrors<Pair>(std::begin(cases), std::end(cases));
}

TEST(ValueTextReader, ClosedReaderReadsNoMore) {
  // Two values in a row, so that a reader running on past its own closing parenthesis would show.
  String8 const text = "Value('T', ** {}) Value('T', ** {})";
  auto pos = text.cbegin();
  Kel::ValueTextReader in(pos, text.cend(), "T");
  String8 name = "untouched";
  EXPECT_FALSE(in.nextField(name));
  // Asking again after the end is allowed: it returns false once more, leaving name and position
  // alone.
  EXPECT_FALSE(in.nextField(name));
  EXPECT_EQ(name, "untouched");
  // "Value('T', ** {})" is 17 characters long; the blank and the second value are still unread.
  EXPECT_EQ(size_t(pos - text.cbegin()), 17u);
}

TEST(EnumInfo, TextsAndConversions) {
  Kel::EnumInfo const& info = Sample::colourInfo();
  EXPECT_STREQ(info.qualifiedName(), "Sample::Colour");
  // The short name is what follows the last "::"; a name without one is its own short name.
  EXPECT_EQ(info.shortName(), "Colour");
  EXPECT_EQ(Kel::EnumInfo("Mode", {{"on", 1}}).shortName(), "Mode");
  EXPECT_EQ(Kel::EnumInfo("A::B::Mode", {{"on", 1}}).shortName(), "Mode");

  // A code outside the table still prints, as the qualified name with the number, so writing does
  // not fail on it. stringValue gives the bare text, valueToStrep the same in quotes.
  TextCase const texts[] = {
      {info.stringValue(0), "red"},
      {info.stringValue(5), "blue"},
      {info.stringValue(3), "Sample::Colour(3)"},
      {info.stringValue(-1), "Sample::Colour(-1)"},
      {info.valueToStrep(1), "'green'"},
      {info.valueToStrep(3), "'Sample::Colour(3)'"},
      {valueToStrep(Colour::blue), "'blue'"},
  };
  expectTexts(std::begin(texts), std::end(texts));

  EXPECT_TRUE(info.isMember(5));
  EXPECT_FALSE(info.isMember(2));
  EXPECT_EQ(info.instance(U32(5)), 5);
  EXPECT_EQ(info.instance(String8("green")), 1);
  // 2 lies in the gap between green (1) and blue (5), 6 is just past the last member, and
  // 0xFFFFFFFF is the pattern of -1, which is no member here.
  for (U32 bad : {2u, 6u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    try {
      info.instance(bad);
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      // A refused number reports the qualified name, a refused text further down only the short
      // one. The short form is what RecordErrors expects in front of "(attribute colour)".
      EXPECT_EQ(e.message(), "Sample::Colour");
    }
  }
  // Signed codes: a negative member comes as its 32-bit pattern, and only a member does.
  Kel::EnumInfo const codes("Codes", {{"tooShort", -1}, {"badSum", -50}, {"none", 0}});
  // The pattern is taken as a signed 32-bit number: 0xFFFFFFFF is -1, and U32(-50), which is
  // 4294967246, is -50.
  EXPECT_EQ(codes.instance(0xFFFFFFFFu), -1);
  EXPECT_EQ(codes.instance(U32(-50)), -50);
  EXPECT_EQ(codes.instance(0u), 0);
  EXPECT_EQ(codes.stringValue(-50), "badSum");
  // Near misses: -49 lies beside -50, 1 and 50 are members with the sign dropped, and the last is
  // 2147483647, the pattern of -1 without its top bit.
  for (U32 bad : {U32(-5), U32(-49), 1u, 50u, 0xFFFFFFFFu >> 1}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(codes.instance(bad), Kel::RangeException);
  }
  // A name has to match exactly: no other case, blanks, shortened or qualified form. "1" is
  // refused as well, although green has the code 1, because a text is looked up by name only.
  for (char const* bad : {"", "Green", "green ", " green", "gree", "Sample::Colour::green", "1"}) {
    SCOPED_TRACE(bad);
    try {
      info.instance(String8(bad));
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), "Colour");
    }
  }
}

}  // namespace
