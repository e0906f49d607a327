#pragma once
// Ethernet VPN identifiers: the 10-octet Ethernet segment identifier and its optional form,
// the Ethernet tag, the designated-forwarder election hold time, the multihoming and
// encapsulation enumerations, and the label word that carries an encapsulation type with
// either a VXLAN network identifier or an MPLS label.
#include <Orvan/MplsLabel.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>
#include <Orvan/VxlanTypes.h>

#include <array>
#include <compare>

namespace Evpn {

// The ten octets in wire order; octet 0 is the ESI type. Text: five groups of four
// hexadecimal digits, 0102:0304:0506:0708:090a. The parser also takes ten one-octet groups,
// with ':', '-' or '.' as the one separator of the whole text; a refused text leaves the
// ESI as it was.
class Esid {
 public:
  static constexpr U32 words = 5;
  static constexpr U32 octets = 10;
  static Esid const zero;
  static Esid const max;

  constexpr Esid() noexcept = default;
  // Indices outside the ESI: Kel::RangeException "Esid::<operation>: index out of range".
  U16 word(U32 i) const;
  void wordIs(U32 i, U16 v);
  U8 byte(U32 i) const;
  void byteIs(U32 i, U8 b);
  U8 type() const noexcept { return octet_[0]; }
  void typeIs(U8 t) noexcept { octet_[0] = t; }
  // An ESI always has all its octets: Kel::NondeletableAttrException.
  [[noreturn]] void wordDel(U32 i);
  [[noreturn]] void byteDel(U32 i);
  // Octet by octet from octet 0.
  constexpr auto operator<=>(Esid const&) const noexcept = default;
  U32 hash() const noexcept;
  Kel::String8 stringValue() const;
  void stringValueIs(Kel::String8 const& text);

 private:
  constexpr explicit Esid(U8 fill) noexcept { octet_.fill(fill); }
  constexpr U16 wordAt(U32 i) const noexcept { return U16(octet_[2 * i] << 8 | octet_[2 * i + 1]); }
  std::array<U8, octets> octet_{};
};

inline constexpr Esid Esid::zero{};
inline constexpr Esid Esid::max{0xFF};

// The range must hold one ESI and nothing else; `it` is left at the end. A refused text
// changes neither `it` nor *v.
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end, Esid* v);
std::ostream& operator<<(std::ostream& out, Esid const& v);

// An ESI or none (the default). Setting the ESI in any way clears `none`; the text "none"
// is not read.
class EsiOrNone {
 public:
  EsiOrNone() noexcept = default;
  Esid const& value() const noexcept { return value_; }
  bool none() const noexcept { return none_; }
  void valueIs(Esid const& v) noexcept {
    value_ = v;
    none_ = false;
  }
  void stringValueIs(Kel::String8 const& text);
  // The ESI first, then `none`.
  auto operator<=>(EsiOrNone const&) const noexcept = default;

 private:
  Esid value_;
  bool none_ = true;
};

// Value('Evpn::EsiOrNone', ** {'value': <ESI text>, 'none': <bool>})
std::ostream& operator<<(std::ostream& out, EsiOrNone const& v);

// Seconds, 1 to 1800.
class DFElectionHoldTime
    : public Orvan::RangeValueOf<DFElectionHoldTime, U16, 1, 1800, Orvan::Compare::ordering> {
 public:
  static constexpr char rangeErrorText[] =
      "DFElectionHoldTime::value < DFElectionHoldTime::min or > DFElectionHoldTime::max not allowed";
  static constexpr U16 defaultHoldTime = 3;
  constexpr DFElectionHoldTime() noexcept : RangeValueOf(defaultHoldTime) {}
  using RangeValueOf::RangeValueOf;
  constexpr U32 hash() const noexcept { return value(); }
  // A decimal number; a refused text leaves the value as it was.
  void stringValueIs(Kel::String8 const& text);
};

// An Ethernet tag identifier; the default is `max`, not 0.
class Etid : public Orvan::ValueOf<Etid, U32, Orvan::Compare::ordering> {
 public:
  static constexpr U32 zero = 0;
  static constexpr U32 max = 0xFFFFFFFF;
  constexpr Etid() noexcept : ValueOf(max) {}
  using ValueOf::ValueOf;
  constexpr U32 hash() const noexcept { return value(); }
  // A decimal number of at most 32 bits; a refused text leaves the value as it was.
  void stringValueIs(Kel::String8 const& text);
};

// Both read a run of decimal digits and leave `it` behind it; a refused text changes neither
// `it` nor *v.
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end,
                     DFElectionHoldTime* v);
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end, Etid* v);

enum class MultihomeMode : U32 { multihomeModeUnknown = 0, multihomeModeAllActive = 1, multihomeModeSingleActive = 2 };
ORVAN_ENUM(MultihomeMode, "MultihomeMode", {"multihomeModeUnknown", 0}, {"multihomeModeAllActive", 1},
           {"multihomeModeSingleActive", 2})
enum class EncapType : U32 { encapUnknown = 0, encapVxlan = 1, encapMpls = 2 };
ORVAN_ENUM(EncapType, "EncapType", {"encapUnknown", 0}, {"encapVxlan", 1}, {"encapMpls", 2})

// One word: the EncapType code in bits 24..31, and in bits 0..23 a VNI (encapVxlan) or a
// 20-bit MPLS label shifted left by 4 (encapMpls). Bits 0..23 in network order are the
// 3-octet label field of an EVPN route. 0, the default, is the invalid label.
class EncapTypeLabel : public Orvan::OrderFromLess<EncapTypeLabel> {
 public:
  constexpr EncapTypeLabel() noexcept = default;
  constexpr explicit EncapTypeLabel(U32 storage) noexcept : storage_(storage) {}
  constexpr U32 storage() const noexcept { return storage_; }
  constexpr void storageIs(U32 s) noexcept { storage_ = s; }
  constexpr U8 encapTypeRaw() const noexcept { return U8(storage_ >> 24); }
  constexpr void encapTypeRawIs(U8 t) noexcept { storage_ = (storage_ & 0xFFFFFF) | U32(t) << 24; }
  // Not checked against the enumeration.
  constexpr EncapType encapType() const noexcept { return EncapType(encapTypeRaw()); }
  constexpr U32 value() const noexcept { return storage_ & 0xFFFFFF; }
  constexpr void valueIs(U32 v) noexcept { storage_ = (storage_ & 0xFF000000) | (v & 0xFFFFFF); }
  constexpr bool isInvalid() const noexcept { return encapTypeRaw() == 0; }

  // For the invalid label the empty value of each kind; asking a label of the other kind
  // is a violated precondition.
  Vxlan::VniOrNone vxlanVni() const;
  Orvan::MplsLabel mplsLabel() const;
  // No VNI, or the null label, gives the invalid label.
  void vxlanVniIs(Vxlan::VniOrNone v) noexcept;
  // A label beyond 20 bits (the wildcard) would spill into the type code: Kel::RangeException,
  // the label is kept.
  void mplsLabelIs(Orvan::MplsLabel l);

  // The three octets of bits 0..23, most significant first.
  Kel::String8 serialize() const;
  // "VNI: 100", "MplsLabel: 16", "Invalid"; the empty text for another type code.
  Kel::String8 stringValue(bool dottedVniNotation = false) const;
  Kel::String8 toStrep() const { return stringValue(false); }
  // "vni=100", "mplsLabel=16", "invalid".
  Kel::String8 toStrepNoSpace() const;

  constexpr U32 hash() const noexcept { return Orvan::OneAtATimeHash().add(storage_).value(); }
  constexpr bool operator==(EncapTypeLabel const& o) const noexcept { return storage_ == o.storage_; }
  constexpr bool operator<(EncapTypeLabel const& o) const noexcept { return storage_ < o.storage_; }

 private:
  U32 storage_ = 0;
};

// The framework's text of the storage word: a bare decimal number.
std::ostream& operator<<(std::ostream& out, EncapTypeLabel const& label);

}  // namespace Evpn
