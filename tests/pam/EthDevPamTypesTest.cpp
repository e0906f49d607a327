// The filter and ring value types: the kernel's layouts, comparison by pointer, the texts,
// and the ring index's unchecked sum beside its checked construction.
#include "PamTestSupport.h"

#include <Orvan/EthDevPamTypes.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Orvan::PktArrayIndx;
using Orvan::SockFilter;
using Orvan::SockFilterProgram;
using PamTest::rangeError;

// Renders a value through its own operator<<, so the tests below can compare the exact text.
template <class T>
std::string streamed(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(SockFilter, FieldsAreStoredApartAndTheTextNamesEach) {
  SockFilter f;
  EXPECT_EQ(f, SockFilter(0, 0, 0, 0));
  f.jtIs(7);
  EXPECT_EQ(f, SockFilter(0, 7, 0, 0));
  // Each case sets one field on a zeroed filter and compares the whole value, so a setter that
  // also touched a neighbouring field would fail.
  struct Case {
    char const* name;
    void (*set)(SockFilter&);
    SockFilter want;
  } const cases[] = {
      {"code", [](SockFilter& s) { s.codeIs(0x28); }, {0x28, 0, 0, 0}},
      {"jt", [](SockFilter& s) { s.jtIs(0xFF); }, {0, 0xFF, 0, 0}},
      {"jf", [](SockFilter& s) { s.jfIs(3); }, {0, 0, 3, 0}},
      {"k", [](SockFilter& s) { s.kIs(0xFFFFFFFF); }, {0, 0, 0, 0xFFFFFFFF}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SockFilter s;
    c.set(s);
    EXPECT_EQ(s, c.want);
  }
  // The text is decimal whatever the field's width: 0x15 gives 21 and 0x88b5 gives 34997, and the
  // jumps come out as digits, not characters.
  EXPECT_EQ(streamed(SockFilter(0x15, 1, 2, 0x88b5)), "Value('Orvan::SockFilter', ** {'code': 21, 'jt': 1, 'jf': 2, 'k': 34997})");
}

TEST(SockFilterProgram, EqualOnlyForTheSameArrayAndLength) {
  SockFilter a[2] = {{6, 0, 0, 0x40000}, {6, 0, 0, 0}};
  SockFilter b[2] = {{6, 0, 0, 0x40000}, {6, 0, 0, 0}};
  EXPECT_EQ(SockFilterProgram(), SockFilterProgram(0, nullptr));
  EXPECT_EQ(SockFilterProgram(2, a), SockFilterProgram(2, a));
  EXPECT_NE(SockFilterProgram(2, a), SockFilterProgram(2, b));  // the same instructions elsewhere
  EXPECT_NE(SockFilterProgram(2, a), SockFilterProgram(1, a));
  SockFilterProgram const p(2, a);
  // Both programs point at a, so an edit to the array cannot make them differ.
  a[1].kIs(0xFFFF);  // changed in place
  EXPECT_EQ(p, SockFilterProgram(2, a));
}

TEST(SockFilterProgram, TextShowsTheLengthAndThePointer) {
  EXPECT_EQ(streamed(SockFilterProgram()), "Value('Orvan::SockFilterProgram', ** {'len': 0, 'filter': 0x0})");
  // No array lies behind this address, so printing must format the pointer without reading through
  // it.
  auto* const at = reinterpret_cast<SockFilter*>(0x7f001234abc0);
  EXPECT_EQ(streamed(SockFilterProgram(12, at)),
            "Value('Orvan::SockFilterProgram', ** {'len': 12, 'filter': 0x7f001234abc0})");
}

TEST(PktArrayIndx, SumsWrapAt256AndOnlyConstructionChecks) {
  // Both operands are within 0 to 128, yet the sum is kept modulo 256: 128 + 1 stays 129, above
  // the maximum, and 128 + 128 becomes 0.
  struct Case {
    U32 a, b, sum;
  } const cases[] = {{128, 1, 129}, {128, 128, 0}, {0, 0, 0}, {100, 28, 128}, {127, 128, 255}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ((PktArrayIndx(c.a) + PktArrayIndx(c.b)).value(), c.sum);
    PktArrayIndx i(c.a);
    // The result of += and the object itself are checked separately, since the sum must also be
    // stored in place.
    EXPECT_EQ((i += PktArrayIndx(c.b)).value(), c.sum);
    EXPECT_EQ(i.value(), c.sum);
  }
  EXPECT_EQ(streamed(PktArrayIndx(128) + PktArrayIndx(1)), "129");
}

TEST(PktArrayIndx, NumbersAndTextsOutsideTheRingAreRefused) {
  std::string const refused = "PktArrayIndx::value < PktArrayIndx::min or > PktArrayIndx::max not allowed";
  EXPECT_EQ(PktArrayIndx(Kel::String8("128")).value(), 128);
  EXPECT_EQ(PktArrayIndx(Kel::String8("0")).value(), 0);
  // A number too large gets the range error, even at twenty digits, more than 64 bits hold; text
  // that is not purely digits, a minus sign included, gets the other.
  struct Case {
    char const* text;
    std::string error;
  } const texts[] = {{"129", refused},
                     {"256", refused},
                     {"99999999999999999999", refused},
                     {"", "Invalid PktArrayIndx"},
                     {"12x", "Invalid PktArrayIndx"},
                     {"-1", "Invalid PktArrayIndx"}};
  for (auto const& c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rangeError([&] { PktArrayIndx(Kel::String8(c.text)); }), c.error);
    // A refused assignment must leave the earlier value in place.
    PktArrayIndx kept(5);
    EXPECT_EQ(rangeError([&] { kept.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(kept.value(), 5);
  }
  // Narrowed to a byte before the check, 256 would pass as 0.
  for (U32 n : {129u, 255u, 256u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    // The braces matter: with parentheses this statement would declare a new variable n instead of
    // converting the number.
    EXPECT_EQ(rangeError([&] { PktArrayIndx{n}; }), refused);
  }
}

}  // namespace
