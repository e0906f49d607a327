#pragma once
// The shapes every small value type and enumeration of the library is declared with, so
// that hundreds of header field types share one implementation of their checks, texts and
// conversions:
//
//   ValueOf<D, T, Compare>          one attribute `value` of type T, default 0, bare text;
//   RangeValueOf<D, T, lo, hi, ...> the same, refusing values outside lo..hi with the text
//                                   D::rangeErrorText, given in full by each type;
//   ORVAN_ENUM / ORVAN_NESTED_ENUM  the member table of an enumeration and its conversions;
//   OneAtATimeHash, hash32shift     the two hashes of the value types.
//
// Example:
//   class VlanId : public RangeValueOf<VlanId, U16, 0, 4095, Compare::ordering> {
//    public:
//     static constexpr char rangeErrorText[] = "VlanId::value < VlanId::min or > VlanId::max not allowed";
//     using RangeValueOf::RangeValueOf;
//   };
//   enum class Colour : U32 { red = 0, blue = 5 };
//   ORVAN_ENUM(Colour, "Colour", {"red", 0}, {"blue", 5})
#include <Kel/Exception.h>
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Kel/ValueText.h>

#include <compare>
#include <concepts>
#include <limits>
#include <ostream>
#include <type_traits>

namespace Orvan {

// The comparisons a value type offers: a type declared without ordering must not silently
// gain one.
enum class Compare { none, equality, ordering };

[[noreturn]] void throwRangeException(char const* text);

// D derives from ValueOf<D, ...>; the base gives the accessors, the comparisons chosen and
// the framework's text of the one number (valueToStrep, operator<<).
template <class D, class T, Compare C = Compare::none>
class ValueOf {
 public:
  using ValueType = T;
  constexpr ValueOf() noexcept = default;
  constexpr explicit ValueOf(T v) noexcept : value_(v) {}
  constexpr T value() const noexcept { return value_; }
  constexpr void valueIs(T v) noexcept { value_ = v; }

  friend constexpr bool operator==(D const& a, D const& b) noexcept
    requires(C != Compare::none)
  {
    return a.value() == b.value();
  }
  friend constexpr auto operator<=>(D const& a, D const& b) noexcept
    requires(C == Compare::ordering)
  {
    return a.value() <=> b.value();
  }
  friend Kel::String8 valueToStrep(D const& d) { return Kel::valueToStrep(d.value()); }
  friend std::ostream& operator<<(std::ostream& os, D const& d) { return os << valueToStrep(d); }

 private:
  T value_{};
};

// A value restricted to lo..hi, lo by default. Construction and valueIs refuse anything else
// with a Kel::RangeException carrying D::rangeErrorText. min and max are lo and hi unless D
// declares constants of its own (MplsLabel's range runs past its max).
template <class D, class T, T lo, T hi, Compare C = Compare::none>
class RangeValueOf : public ValueOf<D, T, C> {
  static_assert(std::is_integral_v<T> && lo <= hi);

 public:
  static constexpr T min = lo;
  static constexpr T max = hi;
  constexpr RangeValueOf() noexcept : ValueOf<D, T, C>(lo) {}
  constexpr explicit RangeValueOf(T v) : ValueOf<D, T, C>(checked(v)) {}
  constexpr void valueIs(T v) { ValueOf<D, T, C>::valueIs(checked(v)); }
  static constexpr bool inRange(T v) noexcept {
    if constexpr (lo != std::numeric_limits<T>::min()) {
      if (v < lo) return false;
    }
    if constexpr (hi != std::numeric_limits<T>::max()) {
      if (v > hi) return false;
    }
    return true;
  }

 private:
  static constexpr T checked(T v) {
    if (!inRange(v)) throwRangeException(D::rangeErrorText);
    return v;
  }
};

// Thomas Wang's 32-bit integer mix (hash32shift).
constexpr U32 hash32shift(U32 k) noexcept {
  k = (k << 15) - k - 1;
  k = k ^ (k >> 12);
  k = k * 5;
  k = k ^ (k >> 4);
  k = k * 2057;
  k = k ^ (k >> 16);
  return k;
}

// Jenkins' one-at-a-time hash, fed value by value, each value least significant byte first.
class OneAtATimeHash {
 public:
  template <std::unsigned_integral T>
  constexpr OneAtATimeHash& add(T v) noexcept {
    for (unsigned i = 0; i < sizeof(T); ++i) {
      h_ += U32(v & 0xFF);
      h_ += h_ << 10;
      h_ ^= h_ >> 6;
      if constexpr (sizeof(T) > 1) v >>= 8;
    }
    return *this;
  }
  // Folds a whole word into the running state (HostAndPort mixes its host name's hash so).
  constexpr OneAtATimeHash& xorIn(U32 v) noexcept {
    h_ ^= v;
    return *this;
  }
  constexpr U32 value() const noexcept {
    U32 h = h_;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
  }

 private:
  U32 h_ = 0;
};

// The text of an enumeration value: a 32-bit enumeration prints a number that is no member
// as C's "%d" does, so 0xFFFFFFFF is "E(-1)".
template <class E>
Kel::String8 enumStringValue(Kel::EnumInfo const& info, E e) {
  auto v = static_cast<S64>(e);
  if constexpr (sizeof(E) == 4) {
    if (!info.isMember(v)) v = S32(v);
  }
  return info.stringValue(v);
}

}  // namespace Orvan

// The member table of an enumeration declared just before, in the same namespace, and the
// functions every enumeration offers, found by argument-dependent lookup:
//   enumInfo(e)       the Kel::EnumInfo table;
//   stringValue(e)    the member name, or "<QualifiedName>(<number>)";
//   operator<<        writes stringValue(e);
//   valueToStrep(e)   the quoted name used inside record texts;
//   <E>Instance(U32), <E>Instance(Kel::String8 const&)  the conversions, throwing
//                     Kel::RangeException with the qualified name (number) or the last name
//                     component (text).
// QNAME is the name the texts show, qualified from inside the library's namespace
// ("MplsLabel::WellKnownValue"). Members are given as {"name", number} pairs.
// Inside a member function of a class that has its own stringValue(), call the namespace's
// one explicitly (Orvan::stringValue(e)): the member hides it from argument-dependent lookup.
#define ORVAN_ENUM_FUNCTIONS_(E, QNAME, FN, SFN, ...)                                      \
  FN Kel::EnumInfo const& enumInfo(E) {                                                    \
    static Kel::EnumInfo const info(QNAME, {__VA_ARGS__});                                 \
    return info;                                                                           \
  }                                                                                        \
  FN Kel::String8 stringValue(E e) { return ::Orvan::enumStringValue(enumInfo(e), e); }      \
  FN Kel::String8 valueToStrep(E e) { return Kel::valueToStrep(::Orvan::enumStringValue(enumInfo(e), e)); } \
  FN std::ostream& operator<<(std::ostream& os, E e) { return os << ::Orvan::enumStringValue(enumInfo(e), e); } \
  SFN E E##Instance(U32 v) { return static_cast<E>(enumInfo(E{}).instance(v)); }          \
  SFN E E##Instance(Kel::String8 const& text) { return static_cast<E>(enumInfo(E{}).instance(text)); }

// At namespace scope, after the enumeration.
#define ORVAN_ENUM(E, QNAME, ...) ORVAN_ENUM_FUNCTIONS_(E, QNAME, inline, inline, __VA_ARGS__)
// Inside the class that declares the enumeration, after it: the conversions become static
// members (MplsLabel::WellKnownValueInstance), the rest hidden friends.
#define ORVAN_NESTED_ENUM(E, QNAME, ...) ORVAN_ENUM_FUNCTIONS_(E, QNAME, friend, static, __VA_ARGS__)
