#pragma once
// What the value type tests share: texts of values and refusals, and references written
// out independently of the library.
#include <Kel/Exception.h>
#include <Kel/Types.h>

#include <initializer_list>
#include <sstream>
#include <string>

namespace ValueTest {

template <class T>
std::string printed(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The RangeException text f throws, or "(no exception)".
template <class F>
std::string rangeText(F f) {
  try {
    f();
  } catch (Kel::RangeException const& e) {
    return e.what();
  }
  return "(no exception)";
}

// Jenkins' one-at-a-time hash over 32-bit words, each least significant byte first.
inline U32 oneAtATime(std::initializer_list<U32> words) {
  U32 h = 0;
  for (U32 w : words) {
    for (int i = 0; i < 4; ++i) {
      h += (w >> (8 * i)) & 0xFF;
      h += h << 10;
      h ^= h >> 6;
    }
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

}  // namespace ValueTest
