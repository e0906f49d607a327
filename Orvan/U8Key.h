#pragma once
// Index types of one byte restricted to 0..max, as the byte-array attributes of the address
// types use them: construction or assignment of a larger value throws RangeException with
// the type's own text, and the value prints as a bare decimal number.
#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

// Traits: `static constexpr U8 max` and `static constexpr char const* rangeText`.
template <class Traits>
class U8Key {
 public:
  static constexpr U8 max = Traits::max;
  constexpr U8Key() noexcept = default;
  U8Key(U8 value) { valueIs(value); }  // NOLINT: an index converts implicitly
  constexpr U8 value() const noexcept { return value_; }
  void valueIs(U8 v) {
    if (v > Traits::max) throw Kel::RangeException(Traits::rangeText);
    value_ = v;
  }
  constexpr bool operator==(U8Key o) const noexcept { return value_ == o.value_; }
  constexpr bool operator!=(U8Key o) const noexcept { return value_ != o.value_; }

  friend std::ostream& operator<<(std::ostream& os, U8Key k) { return os << unsigned(k.value_); }
  friend Kel::String8 valueToStrep(U8Key k) { return Kel::valueToStrep(k.value_); }

 private:
  U8 value_ = 0;
};

}  // namespace Orvan
