#include <Orvan/EvpnTypes.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <ostream>

#include "HexDigit.h"

namespace Evpn {

namespace {

using It = Kel::String8::IteratorConst;

using Routing::Text::hexDigit;

// Bob Jenkins' one-at-a-time hash.
class OneAtATime {
 public:
  void add(U8 b) noexcept {
    h_ += b;
    h_ += h_ << 10;
    h_ ^= h_ >> 6;
  }
  U32 done() const noexcept {
    U32 h = h_;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
  }

 private:
  U32 h_ = 0;
};

[[noreturn]] void invalidEsi() { throw Kel::RangeException("Invalid ESI"); }

// Five 16-bit groups or ten octets, one separator throughout. Reads [it, end) to its end.
std::array<U16, Esid::words> sequenceToWords(It it, It const& end) {
  U32 group[Esid::octets];
  U32 count = 0;
  char separator = 0;
  bool wide = false;
  for (;;) {
    if (it == end || hexDigit(*it) < 0) invalidEsi();
    U32 v = 0;
    for (; it != end && hexDigit(*it) >= 0; ++it) {
      v = v * 16 + U32(hexDigit(*it));
      if (v > 0xFFFF) invalidEsi();  // stops before any long run of zeros can matter
    }
    if (separator == 0) {
      if (it == end || (*it != ':' && *it != '-' && *it != '.')) invalidEsi();
      separator = *it;
    }
    if (v > 0xFF) wide = true;
    if (wide && count >= Esid::words) invalidEsi();
    group[count++] = v;
    if (count == Esid::octets) {
      if (it != end) invalidEsi();
      std::array<U16, Esid::words> w;
      for (U32 i = 0; i < Esid::words; ++i) w[i] = U16(group[2 * i] << 8 | group[2 * i + 1]);
      return w;
    }
    if (count == Esid::words && it == end) {
      std::array<U16, Esid::words> w;
      for (U32 i = 0; i < Esid::words; ++i) w[i] = U16(group[i]);
      return w;
    }
    if (it == end || *it != separator) invalidEsi();
    ++it;
    if (it == end) invalidEsi();
  }
}

Esid esidFromText(It const& begin, It const& end) {
  Esid e;
  auto const w = sequenceToWords(begin, end);
  for (U32 i = 0; i < Esid::words; ++i) e.wordIs(i, w[i]);
  return e;
}

// A run of decimal digits; none, or a run beyond 32 bits, is refused with `error`.
U32 decimal(It& it, It const& end, char const* error) {
  It at = it;
  bool over = false;
  U32 const v = Kel::dectol(at, end, &over);
  if (at == it || over) throw Kel::RangeException(error);
  it = at;
  return v;
}

U32 wholeDecimal(Kel::String8 const& text, char const* error) {
  auto it = text.cbegin();
  U32 const v = decimal(it, text.cend(), error);
  if (it != text.cend()) throw Kel::RangeException(error);
  return v;
}

Kel::EnumInfo const& multihomeModeInfo() {
  static Kel::EnumInfo const info("MultihomeMode", {{"multihomeModeUnknown", multihomeModeUnknown},
                                                    {"multihomeModeAllActive", multihomeModeAllActive},
                                                    {"multihomeModeSingleActive", multihomeModeSingleActive}});
  return info;
}

Kel::EnumInfo const& encapTypeInfo() {
  static Kel::EnumInfo const info("EncapType",
                                  {{"encapUnknown", encapUnknown}, {"encapVxlan", encapVxlan}, {"encapMpls", encapMpls}});
  return info;
}

}  // namespace

U16 Esid::word(U32 i) const {
  if (i >= words) throw Kel::RangeException("Esid::word: index out of range");
  return U16(octet_[2 * i] << 8 | octet_[2 * i + 1]);
}

void Esid::wordIs(U32 i, U16 v) {
  if (i >= words) throw Kel::RangeException("Esid::wordIs: index out of range");
  octet_[2 * i] = U8(v >> 8);
  octet_[2 * i + 1] = U8(v);
}

U8 Esid::byte(U32 i) const {
  if (i >= octets) throw Kel::RangeException("Esid::byte: index out of range");
  return octet_[i];
}

void Esid::byteIs(U32 i, U8 b) {
  if (i >= octets) throw Kel::RangeException("Esid::byteIs: index out of range");
  octet_[i] = b;
}

void Esid::wordDel(U32) { throw Kel::NondeletableAttrException("Esid::word"); }
void Esid::byteDel(U32) { throw Kel::NondeletableAttrException("Esid::byte"); }

U32 Esid::hash() const noexcept {
  // Word by word, the low-order octet of each word first.
  OneAtATime h;
  for (U32 i = 0; i < octets; i += 2) {
    h.add(octet_[i + 1]);
    h.add(octet_[i]);
  }
  return h.done();
}

Kel::String8 Esid::stringValue() const {
  return Kel::format("%04x:%04x:%04x:%04x:%04x", word(0), word(1), word(2), word(3), word(4));
}

void Esid::stringValueIs(Kel::String8 const& text) { *this = esidFromText(text.cbegin(), text.cend()); }

void sequenceToValue(It& it, It const& end, Esid* v) {
  *v = esidFromText(it, end);
  it = end;
}

std::ostream& operator<<(std::ostream& out, Esid const& v) { return out << v.stringValue(); }

void EsiOrNone::stringValueIs(Kel::String8 const& text) {
  Esid parsed;
  parsed.stringValueIs(text);
  valueIs(parsed);
}

std::ostream& operator<<(std::ostream& out, EsiOrNone const& v) {
  return out << Kel::ValueText("Evpn::EsiOrNone").fieldText("value", v.value().stringValue()).field("none", v.none()).str();
}

void DFElectionHoldTime::valueIs(U32 v) {
  if (v < min || v > max) {
    throw Kel::RangeException(
        "DFElectionHoldTime::value < DFElectionHoldTime::min or > DFElectionHoldTime::max not allowed");
  }
  value_ = U16(v);
}

void DFElectionHoldTime::stringValueIs(Kel::String8 const& text) {
  auto it = text.cbegin();
  DFElectionHoldTime parsed;
  sequenceToValue(it, text.cend(), &parsed);
  if (it != text.cend()) throw Kel::RangeException("Invalid DFElectionHoldTime");
  *this = parsed;
}

void sequenceToValue(It& it, It const& end, DFElectionHoldTime* v) {
  It at = it;
  bool over = false;
  U32 const n = Kel::dectol(at, end, &over);
  if (at == it) throw Kel::RangeException("Invalid DFElectionHoldTime");
  DFElectionHoldTime parsed;
  parsed.valueIs(over ? 0 : n);  // a run beyond 32 bits is out of range as well
  *v = parsed;
  it = at;
}

void Etid::stringValueIs(Kel::String8 const& text) { value_ = wholeDecimal(text, "Invalid Etid"); }

void sequenceToValue(It& it, It const& end, Etid* v) { *v = Etid(decimal(it, end, "Invalid Etid")); }

std::ostream& operator<<(std::ostream& out, DFElectionHoldTime v) { return out << v.value(); }
std::ostream& operator<<(std::ostream& out, Etid v) { return out << v.value(); }

MultihomeMode MultihomeModeInstance(U32 v) { return MultihomeMode(multihomeModeInfo().instance(v)); }
MultihomeMode MultihomeModeInstance(Kel::String8 const& name) {
  return MultihomeMode(multihomeModeInfo().instance(name));
}
Kel::String8 stringValue(MultihomeMode v) { return multihomeModeInfo().stringValue(S32(v)); }
std::ostream& operator<<(std::ostream& out, MultihomeMode v) { return out << stringValue(v); }

EncapType EncapTypeInstance(U32 v) { return EncapType(encapTypeInfo().instance(v)); }
EncapType EncapTypeInstance(Kel::String8 const& name) { return EncapType(encapTypeInfo().instance(name)); }
Kel::String8 stringValue(EncapType v) { return encapTypeInfo().stringValue(S32(v)); }
std::ostream& operator<<(std::ostream& out, EncapType v) { return out << stringValue(v); }

}  // namespace Evpn
