#pragma once
// Pseudowire names: group identifiers, pseudowire identifiers and the pseudowire type.
#include <Kel/String8.h>

#include <compare>
#include <iosfwd>

namespace Pseudowire {

class GroupId {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 0xFFFFFFFF;

  constexpr GroupId() noexcept = default;
  constexpr explicit GroupId(U32 v) noexcept : value_(v) {}
  constexpr U32 value() const noexcept { return value_; }
  constexpr U32 hash() const noexcept { return value_; }
  constexpr auto operator<=>(GroupId const&) const noexcept = default;

 private:
  U32 value_ = 0;
};

// 0 (`invalid`) names no pseudowire.
class PseudowireId {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 0xFFFFFFFF;
  static constexpr U32 invalid = 0;

  constexpr PseudowireId() noexcept = default;
  constexpr explicit PseudowireId(U32 v) noexcept : value_(v) {}
  constexpr U32 value() const noexcept { return value_; }
  constexpr U32 hash() const noexcept { return value_; }
  constexpr auto operator<=>(PseudowireId const&) const noexcept = default;

 private:
  U32 value_ = 0;
};

std::ostream& operator<<(std::ostream& out, GroupId v);
std::ostream& operator<<(std::ostream& out, PseudowireId v);

// Ethernet tagged mode (4) and Ethernet (5); 1 to 3 are no members.
enum PseudowireType : U32 { pwTypeNone = 0, pwType4 = 4, pwType5 = 5 };

PseudowireType PseudowireTypeInstance(U32 v);
PseudowireType PseudowireTypeInstance(Kel::String8 const& name);
Kel::String8 stringValue(PseudowireType v);
std::ostream& operator<<(std::ostream& out, PseudowireType v);

}  // namespace Pseudowire
