#pragma once
// VXLAN network identifiers: the 24-bit VNI, the same number with a value for "no VNI",
// and the learning mode of a VXLAN interface.
#include <Kel/String8.h>

#include <compare>
#include <iosfwd>

namespace Vxlan {

// Reads three decimal parts of 0 to 255, most significant first, each followed by one
// separator character of any kind (the last one optional), and leaves `it` behind them.
// Throws Kel::RangeException "Invalid Vni String".
U32 sequenceToValueHelper(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end);

class Vni {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 0xFFFFFF;

  constexpr Vni() noexcept = default;
  explicit Vni(U32 v) { valueIs(v); }
  constexpr U32 value() const noexcept { return value_; }
  // Above `max`: Kel::RangeException, the value is kept.
  void valueIs(U32 v);
  constexpr U32 hash() const noexcept { return value_; }
  // Decimal, or the three octets joined by '.' (5000 is 0.19.136).
  Kel::String8 stringValue(bool dottedNotation = false) const;
  // The dotted form only; a refused text leaves the value as it was.
  void stringValueIs(Kel::String8 const& vniStr);
  constexpr auto operator<=>(Vni const&) const noexcept = default;

 private:
  U32 value_ = 0;
};

// `invalidVni`, one above the largest VNI, stands for no VNI; it is the default. Its dotted
// text shows the low 24 bits only (0.0.0), and no text parses to it.
class VniOrNone {
 public:
  static constexpr U32 invalidVni = 0x1000000;

  constexpr VniOrNone() noexcept = default;
  explicit VniOrNone(U32 v) { valueIs(v); }
  constexpr U32 value() const noexcept { return value_; }
  // Above `invalidVni`: Kel::RangeException, the value is kept.
  void valueIs(U32 v);
  constexpr U32 hash() const noexcept { return value_; }
  Kel::String8 stringValue(bool dottedNotation = false) const;
  void stringValueIs(Kel::String8 const& vniStr);
  constexpr auto operator<=>(VniOrNone const&) const noexcept = default;

 private:
  U32 value_ = invalidVni;
};

std::ostream& operator<<(std::ostream& out, Vni v);
std::ostream& operator<<(std::ostream& out, VniOrNone v);

enum AllowLearnMode : U32 { learnFromDefault = 0, learnFromAny = 1, learnFromFloodList = 2, learnFromList = 3 };

AllowLearnMode AllowLearnModeInstance(U32 v);
AllowLearnMode AllowLearnModeInstance(Kel::String8 const& name);
Kel::String8 stringValue(AllowLearnMode v);
std::ostream& operator<<(std::ostream& out, AllowLearnMode v);

}  // namespace Vxlan
