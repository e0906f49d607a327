#pragma once
// The 8-byte route distinguisher of BGP/MPLS IP VPNs (RFC 4364), in its operator texts
// AS:number (type 0 for a 2-byte AS, type 2 for a 4-byte AS) and address:number (type 1).
//
// The bytes are kept in wire order. Beside them the value keeps whether it was ever set and,
// for type 0, how the assigned number was written (a number or a dotted address), which
// only chooses the text. Equality looks at the bytes and the flag alone, while the ordering
// also looks at that hint: two values that differ only in type0LocalType are equal, yet one
// is less than the other. The hash follows equality.
//
// The parser refuses anything but a whole operator text: every number runs to the colon or
// to the end, digit runs never wrap, and a type without an operator text is written "0x" and
// sixteen hexadecimal digits. A refused text leaves the value as it was.
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>

#include <iosfwd>

namespace Orvan {

class RouteDistinguisher : public OrderFromLess<RouteDistinguisher> {
 public:
  // The type field is read without a range check: 3 and above are no members.
  enum class Type : U32 { type0 = 0, type1 = 1, type2 = 2 };
  ORVAN_NESTED_ENUM(Type, "RouteDistinguisher::Type", {"type0", 0}, {"type1", 1}, {"type2", 2})
  enum class Type0LocalType : U32 { localInvalid = 0, localIpAddr = 1, localNumber = 2 };
  ORVAN_NESTED_ENUM(Type0LocalType, "RouteDistinguisher::Type0LocalType", {"localInvalid", 0},
                    {"localIpAddr", 1}, {"localNumber", 2})

  constexpr RouteDistinguisher() noexcept = default;

  // Stores the wire-order word and marks the value valid; the type-0 hint is kept.
  void rdNboIs(U64 const& v) noexcept {
    rdNbo_ = v;
    valid_ = true;
  }
  bool valid() const noexcept { return valid_; }
  Type0LocalType type0LocalType() const noexcept { return type0LocalType_; }
  U64 rdNboInternal() const noexcept { return rdNbo_; }

  // Each accessor asserts valid(); the per-type ones also assert the type.
  U64 rdNbo() const;
  // The eight bytes as one big-endian number: the type field is its top 16 bits.
  U64 rdHbo() const;
  Type rdType() const;
  AutonomousSystem type0Administrator() const;
  U32 type0LocallyAssignedNumber() const;
  IpAddr type0LocallyAssignedIpAddr() const;
  IpAddr type1Administrator() const;
  U16 type1LocallyAssignedNumber() const;
  AutonomousSystem type2Administrator() const;
  U16 type2LocallyAssignedNumber() const;

  // "INVALID" for a value never set, "0x" and 16 hexadecimal digits for types 3 and above.
  Kel::String8 stringValue() const;
  // "INVALID" changes nothing.
  void stringValueIs(Kel::String8 const& text);

  U32 hash() const noexcept;
  bool operator==(RouteDistinguisher const& o) const noexcept { return rdNbo_ == o.rdNbo_ && valid_ == o.valid_; }
  // The stored word as a native number, then valid, then the type-0 hint.
  bool operator<(RouteDistinguisher const& o) const noexcept;

 private:
  U64 rdNbo_ = 0;
  bool valid_ = false;
  Type0LocalType type0LocalType_ = Type0LocalType::localInvalid;
};

// The enumerations' texts are defined as friends of the class, which only an unqualified
// call finds; declared here too, Orvan::stringValue(RouteDistinguisher::Type) works as well.
Kel::String8 stringValue(RouteDistinguisher::Type e);
Kel::String8 stringValue(RouteDistinguisher::Type0LocalType e);

// The framework's record text, not the operator text.
std::ostream& operator<<(std::ostream& out, RouteDistinguisher const& rd);

}  // namespace Orvan
