#pragma once
// The ordering operators every value type derives from its own operator<, in the one way
// the whole library uses: a <= b is !(b < a), a > b is b < a, a >= b is !(a < b).
namespace Orvan {

template <class T>
struct OrderFromLess {
  friend constexpr bool operator<=(T const& a, T const& b) noexcept { return !(b < a); }
  friend constexpr bool operator>(T const& a, T const& b) noexcept { return b < a; }
  friend constexpr bool operator>=(T const& a, T const& b) noexcept { return !(a < b); }
};

}  // namespace Orvan
