#pragma once
// Shared by the value tests: what a whole-text parser says of a text.
#include <Kel/Exception.h>

#include <Kel/String8.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ValueTests {

// The RangeException text, or "accepted".
template <class T>
std::string parseError(std::string const& text) {
  try {
    T v;
    v.stringValueIs(text);
  } catch (Kel::RangeException const& e) {
    return e.message();
  }
  return "accepted";
}

// Reads a T at the start of `text` with sequenceToValue: the value (also stored through the
// out pointer) and how many characters it took.
template <class T>
std::pair<T, long> readEmbedded(std::string const& text) {
  Kel::String8 s(text);
  auto pos = s.cbegin();
  T out{};
  T v = sequenceToValue(pos, s.cend(), &out);
  EXPECT_TRUE(v == out);
  return {v, long(pos - s.cbegin())};
}

// The text of the exception E that f throws, or "no exception".
template <class E, class F>
std::string thrownText(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.message();
  }
  return "no exception";
}

}  // namespace ValueTests
