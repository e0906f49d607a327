#pragma once
// Ethernet VPN identifiers: the 10-octet Ethernet segment identifier and its optional form,
// the Ethernet tag, the designated-forwarder election hold time and the multihoming and
// encapsulation enumerations.
#include <Kel/String8.h>

#include <array>
#include <compare>
#include <iosfwd>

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
class DFElectionHoldTime {
 public:
  static constexpr U16 min = 1;
  static constexpr U16 max = 1800;
  static constexpr U16 defaultHoldTime = 3;

  constexpr DFElectionHoldTime() noexcept = default;
  // Outside min..max: Kel::RangeException, the value is kept.
  explicit DFElectionHoldTime(U32 v) { valueIs(v); }
  void valueIs(U32 v);
  constexpr U16 value() const noexcept { return value_; }
  constexpr U32 hash() const noexcept { return value_; }
  constexpr auto operator<=>(DFElectionHoldTime const&) const noexcept = default;
  // A decimal number.
  void stringValueIs(Kel::String8 const& text);

 private:
  U16 value_ = defaultHoldTime;
};

// An Ethernet tag identifier; the default is `max`, not 0.
class Etid {
 public:
  static constexpr U32 zero = 0;
  static constexpr U32 max = 0xFFFFFFFF;

  constexpr Etid() noexcept = default;
  constexpr explicit Etid(U32 v) noexcept : value_(v) {}
  constexpr U32 value() const noexcept { return value_; }
  constexpr U32 hash() const noexcept { return value_; }
  constexpr auto operator<=>(Etid const&) const noexcept = default;
  // A decimal number of at most 32 bits.
  void stringValueIs(Kel::String8 const& text);

 private:
  U32 value_ = max;
};

// Both read a run of decimal digits and leave `it` behind it; a refused text changes neither
// `it` nor *v.
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end,
                     DFElectionHoldTime* v);
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end, Etid* v);
std::ostream& operator<<(std::ostream& out, DFElectionHoldTime v);
std::ostream& operator<<(std::ostream& out, Etid v);

enum MultihomeMode : U32 { multihomeModeUnknown = 0, multihomeModeAllActive = 1, multihomeModeSingleActive = 2 };
enum EncapType : U32 { encapUnknown = 0, encapVxlan = 1, encapMpls = 2 };

MultihomeMode MultihomeModeInstance(U32 v);
MultihomeMode MultihomeModeInstance(Kel::String8 const& name);
Kel::String8 stringValue(MultihomeMode v);
std::ostream& operator<<(std::ostream& out, MultihomeMode v);

EncapType EncapTypeInstance(U32 v);
EncapType EncapTypeInstance(Kel::String8 const& name);
Kel::String8 stringValue(EncapType v);
std::ostream& operator<<(std::ostream& out, EncapType v);

}  // namespace Evpn
