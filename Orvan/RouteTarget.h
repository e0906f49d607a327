#pragma once
// The BGP route-target extended community (RFC 4360) in its two-octet-AS form (AS:number)
// and its IPv4-address form (address:number), with one typed view per form.
//
// The community is packed into one host-order number, `repValue`: the type code in bits
// 0..15 (2 for the AS form, 258 for the address form), then the global administrator, then
// the local one. `localType` only records how an AS-form local administrator was written (a
// number or a dotted address) and chooses the text; equality, ordering and hash, of the
// community and of its views alike, are those of `repValue`.
//
// The parser refuses anything but a whole operator text: both parts present, every number
// running to the colon or to the end, digit runs never wrapping, and the address form's
// local number within 16 bits. A refused text leaves the value as it was.
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>

#include <iosfwd>

namespace Orvan {

// The community's type code (type octet times 256 plus sub-type), not a running number.
enum class RouteTargetType : U32 { rtTypeUnknown = 0, rtTypeInvalid = 1, rtTypeTransAsn = 2, rtTypeTransIp = 258 };
ORVAN_ENUM(RouteTargetType, "RouteTargetType", {"rtTypeUnknown", 0}, {"rtTypeInvalid", 1}, {"rtTypeTransAsn", 2},
           {"rtTypeTransIp", 258})
enum class RouteTargetLocalAdminType : U32 { rtLocalUnknown = 0, rtLocalIpAddr = 1, rtLocalAsn = 2 };
ORVAN_ENUM(RouteTargetLocalAdminType, "RouteTargetLocalAdminType", {"rtLocalUnknown", 0}, {"rtLocalIpAddr", 1},
           {"rtLocalAsn", 2})

class RouteTarget : public OrderFromLess<RouteTarget> {
 public:
  constexpr RouteTarget() noexcept = default;
  constexpr U64 repValue() const noexcept { return repValue_; }
  constexpr void repValueIs(U64 v) noexcept { repValue_ = v; }
  constexpr RouteTargetLocalAdminType localType() const noexcept { return localType_; }
  constexpr void localTypeIs(RouteTargetLocalAdminType t) noexcept { localType_ = t; }
  // The low 16 bits of repValue; writing replaces only those.
  constexpr RouteTargetType type() const noexcept { return RouteTargetType(repValue_ & 0xFFFF); }
  constexpr void typeIs(RouteTargetType t) noexcept { repValue_ = (repValue_ & ~U64(0xFFFF)) | (U64(t) & 0xFFFF); }

  Kel::String8 stringValue() const;
  // Either form.
  void stringValueIs(Kel::String8 const& text);

  constexpr U32 hash() const noexcept { return OneAtATimeHash().add(repValue_).value(); }
  constexpr bool operator==(RouteTarget const& o) const noexcept { return repValue_ == o.repValue_; }
  constexpr bool operator<(RouteTarget const& o) const noexcept { return repValue_ < o.repValue_; }

 private:
  U64 repValue_ = U64(RouteTargetType::rtTypeInvalid);
  RouteTargetLocalAdminType localType_ = RouteTargetLocalAdminType::rtLocalUnknown;
};

// `expected` rtTypeUnknown accepts both forms, rtTypeTransAsn and rtTypeTransIp only theirs.
RouteTarget rtBaseFromString(Kel::String8 const& text, RouteTargetType expected);
// "INVALID" for the default; the empty text for a type code of no form.
Kel::String8 rtBaseStringValue(RouteTarget const& rt);

// The framework's record texts, not the operator texts.
std::ostream& operator<<(std::ostream& out, RouteTarget const& rt);

// What both views share: the community itself and its text read as the view's form.
template <class View, RouteTargetType form>
class RouteTargetView : public OrderFromLess<View> {
 public:
  constexpr RouteTarget baseRt() const noexcept { return rt_; }
  constexpr void baseRtIs(RouteTarget const& rt) noexcept { rt_ = rt; }
  constexpr U64 repValue() const noexcept { return rt_.repValue(); }
  constexpr void repValueIs(U64 v) noexcept { rt_.repValueIs(v); }
  constexpr RouteTargetLocalAdminType localType() const noexcept { return rt_.localType(); }
  constexpr void localTypeIs(RouteTargetLocalAdminType t) noexcept { rt_.localTypeIs(t); }
  Kel::String8 stringValue() const { return rtBaseStringValue(rt_); }
  void stringValueIs(Kel::String8 const& text) { rt_ = rtBaseFromString(text, form); }
  constexpr U32 hash() const noexcept { return rt_.hash(); }
  friend constexpr bool operator==(View const& a, View const& b) noexcept { return a.rt_ == b.rt_; }
  friend constexpr bool operator<(View const& a, View const& b) noexcept { return a.rt_ < b.rt_; }

 protected:
  constexpr U64 bits(unsigned shift, U64 mask) const noexcept { return (rt_.repValue() >> shift) & mask; }
  constexpr void bitsIs(unsigned shift, U64 mask, U64 v) noexcept {
    rt_.repValueIs((rt_.repValue() & ~(mask << shift)) | ((v & mask) << shift));
  }

 private:
  RouteTarget rt_;
};

class RouteTargetTypeTransAsn : public RouteTargetView<RouteTargetTypeTransAsn, RouteTargetType::rtTypeTransAsn> {
 public:
  constexpr AutonomousSystem administrator() const noexcept { return AutonomousSystem(U32(bits(16, 0xFFFF))); }
  constexpr void administratorIs(AutonomousSystem as) noexcept { bitsIs(16, 0xFFFF, as.value()); }
  constexpr U32 locallyAssignedNumber() const noexcept { return U32(bits(32, 0xFFFFFFFF)); }
  constexpr void locallyAssignedNumberIs(U32 n) noexcept { bitsIs(32, 0xFFFFFFFF, n); }
  constexpr IpAddr locallyAssignedIpAddr() const noexcept { return IpAddr(locallyAssignedNumber()); }
  constexpr void locallyAssignedIpAddrIs(IpAddr a) noexcept { locallyAssignedNumberIs(a.value()); }
};

class RouteTargetTypeTransIp : public RouteTargetView<RouteTargetTypeTransIp, RouteTargetType::rtTypeTransIp> {
 public:
  constexpr IpAddr administrator() const noexcept { return IpAddr(U32(bits(16, 0xFFFFFFFF))); }
  constexpr void administratorIs(IpAddr a) noexcept { bitsIs(16, 0xFFFFFFFF, a.value()); }
  constexpr U16 locallyAssignedNumber() const noexcept { return U16(bits(48, 0xFFFF)); }
  constexpr void locallyAssignedNumberIs(U16 n) noexcept { bitsIs(48, 0xFFFF, n); }
};

std::ostream& operator<<(std::ostream& out, RouteTargetTypeTransAsn const& rt);
std::ostream& operator<<(std::ostream& out, RouteTargetTypeTransIp const& rt);

}  // namespace Orvan
