#pragma once
// What the value type tests share: texts of values and refusals, and references written
// out independently of the library.
#include <Kel/Exception.h>
#include <Kel/Types.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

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

// Jenkins' one-at-a-time hash over bytes; a whole word may be folded into the running state
// after the first `xorAt` bytes (HostAndPort folds its host name's hash in so).
inline U32 oneAtATimeBytes(std::vector<U8> const& bytes, size_t xorAt = SIZE_MAX, U32 xorWord = 0) {
  U32 h = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == xorAt) h ^= xorWord;
    if (i == bytes.size()) break;
    h += bytes[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// The same over 32-bit words, each least significant byte first.
inline U32 oneAtATime(std::initializer_list<U32> words) {
  std::vector<U8> bytes;
  for (U32 w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(U8(w >> (8 * i)));
  return oneAtATimeBytes(bytes);
}

// a < b as given; <=, > and >= must agree with it as every ordered type defines them.
template <class T>
void expectOrder(T const& a, T const& b, bool less) {
  EXPECT_EQ(a < b, less);
  EXPECT_EQ(a <= b, !(b < a));
  EXPECT_EQ(a > b, b < a);
  EXPECT_EQ(a >= b, !(a < b));
}

}  // namespace ValueTest
