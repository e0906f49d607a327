#include <Orvan/VxlanTypes.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Vxlan {

namespace {

Kel::String8 vniText(U32 v, bool dotted) {
  if (!dotted) return Kel::format("%u", v);
  return Kel::format("%u.%u.%u", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The whole text in the dotted form.
U32 vniFromText(Kel::String8 const& text) {
  auto it = text.cbegin();
  U32 const v = sequenceToValueHelper(it, text.cend());
  if (it != text.cend()) throw Kel::RangeException("Invalid Vni");
  return v;
}

Kel::EnumInfo const& allowLearnModeInfo() {
  static Kel::EnumInfo const info("AllowLearnMode", {{"learnFromDefault", learnFromDefault},
                                                     {"learnFromAny", learnFromAny},
                                                     {"learnFromFloodList", learnFromFloodList},
                                                     {"learnFromList", learnFromList}});
  return info;
}

}  // namespace

U32 sequenceToValueHelper(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end) {
  U32 v = 0;
  for (int shift : {16, 8, 0}) {
    if (it == end || *it < '0' || *it > '9') throw Kel::RangeException("Invalid Vni String");
    U32 const part = Kel::dectol(it, end);  // saturates, so a long run is refused here too
    if (part > 255) throw Kel::RangeException("Invalid Vni String");
    v += part << shift;
    if (it != end) ++it;  // any one character separates the parts
  }
  return v;
}

void Vni::valueIs(U32 v) {
  if (v == value_) return;
  if (v > max) throw Kel::RangeException("Vni::value < Vni::min or > Vni::max not allowed");
  value_ = v;
}

Kel::String8 Vni::stringValue(bool dottedNotation) const { return vniText(value_, dottedNotation); }
void Vni::stringValueIs(Kel::String8 const& vniStr) { valueIs(vniFromText(vniStr)); }

void VniOrNone::valueIs(U32 v) {
  if (v == value_) return;
  if (v > invalidVni) throw Kel::RangeException("VniOrNone::value < 0 or > 16777216 not allowed");
  value_ = v;
}

Kel::String8 VniOrNone::stringValue(bool dottedNotation) const { return vniText(value_, dottedNotation); }
void VniOrNone::stringValueIs(Kel::String8 const& vniStr) { valueIs(vniFromText(vniStr)); }

std::ostream& operator<<(std::ostream& out, Vni v) { return out << v.value(); }
std::ostream& operator<<(std::ostream& out, VniOrNone v) { return out << v.value(); }

AllowLearnMode AllowLearnModeInstance(U32 v) { return AllowLearnMode(allowLearnModeInfo().instance(v)); }
AllowLearnMode AllowLearnModeInstance(Kel::String8 const& name) {
  return AllowLearnMode(allowLearnModeInfo().instance(name));
}
Kel::String8 stringValue(AllowLearnMode v) { return allowLearnModeInfo().stringValue(S32(v)); }
std::ostream& operator<<(std::ostream& out, AllowLearnMode v) { return out << stringValue(v); }

}  // namespace Vxlan
