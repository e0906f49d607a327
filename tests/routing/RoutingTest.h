#pragma once
// Helpers shared by the routing identifier tests.
#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace RoutingTest {

// The text of the Kel::RangeException that f throws; "no exception" when it returns.
// Any other exception escapes and fails the test.
template <class F>
std::string rangeError(F&& f) {
  try {
    f();
  } catch (Kel::RangeException const& e) {
    return e.message();
  }
  return "no exception";
}

template <class T>
std::string streamed(T const& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace RoutingTest
