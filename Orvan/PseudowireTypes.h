#pragma once
// Pseudowire names: group identifiers, pseudowire identifiers and the pseudowire type.
#include <Orvan/ValueType.h>

namespace Pseudowire {

// Both identifiers are made with their number and cannot be changed afterwards.
class GroupId : public Orvan::ValueOf<GroupId, U32, Orvan::Compare::ordering> {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 0xFFFFFFFF;
  using ValueOf::ValueOf;
  constexpr U32 hash() const noexcept { return value(); }

 private:
  using ValueOf::valueIs;
};

// 0 (`invalid`) names no pseudowire.
class PseudowireId : public Orvan::ValueOf<PseudowireId, U32, Orvan::Compare::ordering> {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 0xFFFFFFFF;
  static constexpr U32 invalid = 0;
  using ValueOf::ValueOf;
  constexpr U32 hash() const noexcept { return value(); }

 private:
  using ValueOf::valueIs;
};

// Ethernet tagged mode (4) and Ethernet (5); 1 to 3 are no members.
enum class PseudowireType : U32 { pwTypeNone = 0, pwType4 = 4, pwType5 = 5 };
ORVAN_ENUM(PseudowireType, "PseudowireType", {"pwTypeNone", 0}, {"pwType4", 4}, {"pwType5", 5})

}  // namespace Pseudowire
