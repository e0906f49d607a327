/*
 * Converts VXLAN network identifiers between a 24-bit number and dotted text of three parts, one
 * byte each. Parsing builds the number first and passes it to the derived type's valueIs last, so
 * refused text leaves the value untouched.
 */
#include <Orvan/VxlanTypes.h>

namespace Vxlan {

// Each part supplies one byte, highest first: "10.0.1" gives 10 << 16 plus 0 plus 1, 655361. A
// missing part throws.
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

template <class V>
Kel::String8 VniText<V>::stringValue(bool dottedNotation) const {
  U32 const v = static_cast<V const&>(*this).value();
  if (!dottedNotation) return Kel::format("%u", v);
  return Kel::format("%u.%u.%u", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

template <class V>
void VniText<V>::stringValueIs(Kel::String8 const& vniStr) {
  auto it = vniStr.cbegin();
  U32 const v = sequenceToValueHelper(it, vniStr.cend());
  if (it != vniStr.cend()) throw Kel::RangeException("Invalid Vni");
  static_cast<V&>(*this).valueIs(v);
}

template class VniText<Vni>;
template class VniText<VniOrNone>;

}  // namespace Vxlan
