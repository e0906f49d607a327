/*
 * Converts pseudowire types between number, name and enumerator through one shared table, and
 * streams the identifier types as bare numbers. Both PseudowireTypeInstance overloads and
 * stringValue() rely on that table, so a new enumerator needs an entry there.
 */
#include <Orvan/PseudowireTypes.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Pseudowire {

namespace {
Kel::EnumInfo const& pseudowireTypeInfo() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static Kel::EnumInfo const info("PseudowireType",
                                  {{"pwTypeNone", pwTypeNone}, {"pwType4", pwType4}, {"pwType5", pwType5}});
  return info;
}
}  // namespace

std::ostream& operator<<(std::ostream& out, GroupId v) { return out << v.value(); }
std::ostream& operator<<(std::ostream& out, PseudowireId v) { return out << v.value(); }

PseudowireType PseudowireTypeInstance(U32 v) { return PseudowireType(pseudowireTypeInfo().instance(v)); }
PseudowireType PseudowireTypeInstance(Kel::String8 const& name) {
  return PseudowireType(pseudowireTypeInfo().instance(name));
}
Kel::String8 stringValue(PseudowireType v) { return pseudowireTypeInfo().stringValue(S32(v)); }
std::ostream& operator<<(std::ostream& out, PseudowireType v) { return out << stringValue(v); }

}  // namespace Pseudowire
