#pragma once
// Shared by the value tests: what a whole-text parser says of a text.
#include <Kel/Exception.h>

#include <string>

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

}  // namespace ValueTests
