#pragma once
// VXLAN network identifiers: the 24-bit VNI, the same number with a value for "no VNI",
// and the learning mode of a VXLAN interface.
//
// Both number types print in decimal or in a dotted form of their three octets, and parse
// the dotted form only. That reader is lenient by design: any one character separates the
// parts, and one character after the last part is skipped.
#include <Orvan/ValueType.h>

namespace Vxlan {

// Reads three decimal parts of 0 to 255, most significant first, each followed by one
// separator character of any kind (the last one optional), and leaves `it` behind them.
// Throws Kel::RangeException "Invalid Vni String".
U32 sequenceToValueHelper(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end);

// The shared text forms; V is Vni or VniOrNone.
template <class V>
class VniText {
 public:
  // Decimal, or the low three octets joined by '.' (5000 is 0.19.136).
  Kel::String8 stringValue(bool dottedNotation = false) const;
  // The dotted form, nothing after it but the one skipped character; a refused text
  // leaves the value as it was.
  void stringValueIs(Kel::String8 const& vniStr);
};

class Vni : public Orvan::RangeValueOf<Vni, U32, 0, 0xFFFFFF, Orvan::Compare::ordering>, public VniText<Vni> {
 public:
  static constexpr char rangeErrorText[] = "Vni::value < Vni::min or > Vni::max not allowed";
  using RangeValueOf::RangeValueOf;
  constexpr U32 hash() const noexcept { return value(); }
};

// `invalidVni`, one above the largest VNI, stands for no VNI; it is the default. Its dotted
// text shows the low 24 bits only (0.0.0), and no text parses to it.
class VniOrNone : public Orvan::RangeValueOf<VniOrNone, U32, 0, 0x1000000, Orvan::Compare::ordering>,
                  public VniText<VniOrNone> {
 public:
  static constexpr char rangeErrorText[] = "VniOrNone::value < 0 or > 16777216 not allowed";
  static constexpr U32 invalidVni = 0x1000000;
  constexpr VniOrNone() noexcept : RangeValueOf(invalidVni) {}
  using RangeValueOf::RangeValueOf;
  constexpr U32 hash() const noexcept { return value(); }
};

extern template class VniText<Vni>;
extern template class VniText<VniOrNone>;

enum class AllowLearnMode : U32 { learnFromDefault = 0, learnFromAny = 1, learnFromFloodList = 2, learnFromList = 3 };
ORVAN_ENUM(AllowLearnMode, "AllowLearnMode", {"learnFromDefault", 0}, {"learnFromAny", 1}, {"learnFromFloodList", 2},
           {"learnFromList", 3})

}  // namespace Vxlan
