/*
 * Parses, prints and packs the Evpn value types. Text is read into a scratch value first and
 * assigned only once accepted, so a refused text leaves the target as it was. The stringValueIs
 * methods require the whole text to be used up, while the decimal sequenceToValue overloads stop
 * after the digits and advance the caller's iterator. EncapTypeLabel keeps an encapsulation type
 * in the top byte of one 32-bit word and the label or VNI below it, and its accessors must match
 * the type stored there.
 */
#include <Orvan/EvpnTypes.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <ostream>
#include <sstream>

#include "TextScan.h"

namespace Evpn {

namespace {

using It = Kel::String8::IteratorConst;

using Routing::Text::hexDigit;

[[noreturn]] void invalidEsi() { throw Kel::RangeException("Invalid ESI"); }

// Five 16-bit groups or ten octets, one separator throughout. Reads [it, end) to its end.
std::array<U16, Esid::words> sequenceToWords(It it, It const& end) {
  // Sized for the ten-octet form; the five-group form fills only the first half.
  U32 group[Esid::octets];
  U32 count = 0;
  char separator = 0;
  bool wide = false;
  for (;;) {
    if (it == end || hexDigit(*it) < 0) invalidEsi();
    U32 v = 0;
    for (; it != end && hexDigit(*it) >= 0; ++it) {
      v = v * 16 + U32(hexDigit(*it));
      if (v > 0xFFFF) invalidEsi();  // at once, so no run of digits can overflow
    }
    // The first separator seen fixes the one that later gaps must use. A lone group with nothing
    // after it is refused here.
    if (separator == 0) {
      if (it == end || (*it != ':' && *it != '-' && *it != '.')) invalidEsi();
      separator = *it;
    }
    // A group above 0xFF cannot be an octet, so it settles the five-group form and a sixth group
    // is refused. Without such a group the count decides: "1:2:3:4:5" ends after five and is read
    // as five words.
    if (v > 0xFF) wide = true;
    if (wide && count >= Esid::words) invalidEsi();
    group[count++] = v;
    // Ten groups complete the octet form, so anything after the tenth is an error, even a
    // separator.
    if (count == Esid::octets) {
      if (it != end) invalidEsi();
      std::array<U16, Esid::words> w;
      // Octets pair up high one first: the groups 12 and 34 become the word 0x1234.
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
  // Works on a copy, so a refused run leaves the caller's iterator where it was.
  It at = it;
  bool over = false;
  U32 const v = Kel::dectol(at, end, &over);
  if (at == it || over) throw Kel::RangeException(error);
  it = at;
  return v;
}

// Unlike decimal(), also refuses anything left after the digits.
U32 wholeDecimal(Kel::String8 const& text, char const* error) {
  auto it = text.cbegin();
  U32 const v = decimal(it, text.cend(), error);
  if (it != text.cend()) throw Kel::RangeException(error);
  return v;
}

}  // namespace

U16 Esid::word(U32 i) const {
  if (i >= words) throw Kel::RangeException("Esid::word: index out of range");
  return wordAt(i);
}

void Esid::wordIs(U32 i, U16 v) {
  if (i >= words) throw Kel::RangeException("Esid::wordIs: index out of range");
  // The high octet is stored first whatever the host's byte order: setting word 0 to 0x1234 makes
  // byte(0) 0x12 and byte(1) 0x34.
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

// The identifier has a fixed size, so its words and bytes can be overwritten but not removed; the
// index is ignored.
void Esid::wordDel(U32) { throw Kel::NondeletableAttrException("Esid::word"); }
void Esid::byteDel(U32) { throw Kel::NondeletableAttrException("Esid::byte"); }

U32 Esid::hash() const noexcept {
  // Word by word, the low-order octet of each word first.
  Orvan::OneAtATimeHash h;
  for (U32 i = 0; i < words; ++i) h.add(wordAt(i));
  return h.value();
}

Kel::String8 Esid::stringValue() const {
  return Kel::format("%04x:%04x:%04x:%04x:%04x", wordAt(0), wordAt(1), wordAt(2), wordAt(3), wordAt(4));
}

void Esid::stringValueIs(Kel::String8 const& text) { *this = esidFromText(text.cbegin(), text.cend()); }

// Takes the whole remaining range, so text following the identifier makes the parse fail instead
// of being left for the caller.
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
  Kel::ValueText text("Evpn::EsiOrNone");
  return out << text.fieldText("value", v.value().stringValue()).field("none", v.none()).str();
}

void DFElectionHoldTime::stringValueIs(Kel::String8 const& text) {
  auto it = text.cbegin();
  DFElectionHoldTime parsed;
  sequenceToValue(it, text.cend(), &parsed);
  // The reader stops at the first character that is no digit, so the tail of a text such as "3s"
  // is caught here.
  if (it != text.cend()) throw Kel::RangeException("Invalid DFElectionHoldTime");
  *this = parsed;
}

void sequenceToValue(It& it, It const& end, DFElectionHoldTime* v) {
  It at = it;
  bool over = false;
  U32 const n = Kel::dectol(at, end, &over);
  if (at == it) throw Kel::RangeException("Invalid DFElectionHoldTime");
  // Checked before it is cut to 16 bits; a saturated run is out of range too.
  if (over || n > DFElectionHoldTime::max) Orvan::throwRangeException(DFElectionHoldTime::rangeErrorText);
  *v = DFElectionHoldTime(U16(n));
  it = at;
}

void Etid::stringValueIs(Kel::String8 const& text) { valueIs(wholeDecimal(text, "Invalid Etid")); }

void sequenceToValue(It& it, It const& end, Etid* v) { *v = Etid(decimal(it, end, "Invalid Etid")); }

// An invalid label gives the none value, but a label of the other encapsulation is a caller's
// error and trips the assertion. mplsLabel() follows the same rule with the null label.
Vxlan::VniOrNone EncapTypeLabel::vxlanVni() const {
  if (isInvalid()) return Vxlan::VniOrNone();
  KEL_ASSERT_TEXT(encapType() == EncapType::encapVxlan, "encapType() == encapVxlan()");
  return Vxlan::VniOrNone(value());
}

Orvan::MplsLabel EncapTypeLabel::mplsLabel() const {
  if (isInvalid()) return Orvan::MplsLabel(Orvan::MplsLabel::null);
  KEL_ASSERT_TEXT(encapType() == EncapType::encapMpls, "encapType() == encapMpls()");
  // The 20-bit label sits above four low bits, which are dropped here: a value of 0x000640 gives
  // label 100.
  return Orvan::MplsLabel(value() >> 4);
}

void EncapTypeLabel::vxlanVniIs(Vxlan::VniOrNone v) noexcept {
  // None is stored as an all-zero word, with no type in the top byte.
  storage_ = v == Vxlan::VniOrNone() ? 0 : U32(EncapType::encapVxlan) << 24 | v.value();
}

void EncapTypeLabel::mplsLabelIs(Orvan::MplsLabel l) {
  // Handled before the range check, so the null label clears the word whatever its number is.
  if (l == Orvan::MplsLabel(Orvan::MplsLabel::null)) {
    storage_ = 0;
    return;
  }
  // One bit more would reach the type byte once the label is shifted left by four.
  if (l.value() > Orvan::MplsLabel::max) {
    throw Kel::RangeException("EncapTypeLabel::mplsLabelIs: label does not fit 20 bits");
  }
  storage_ = U32(EncapType::encapMpls) << 24 | l.value() << 4;
}

// Emits the low 24 bits, high octet first. The type byte is left out, so the encapsulation cannot
// be recovered from these three octets.
Kel::String8 EncapTypeLabel::serialize() const {
  char const octets[3] = {char(storage_ >> 16), char(storage_ >> 8), char(storage_)};
  return Kel::String8(octets, sizeof octets);
}

namespace {

Kel::String8 evpnEncapTypeLabelStringValue(EncapTypeLabel label, bool dottedVniNotation, bool noSpace) {
  std::ostringstream out;
  // Choosing the accessor by the stored type keeps the assertions in vxlanVni() and mplsLabel()
  // satisfied.
  switch (label.encapType()) {
    case EncapType::encapVxlan:
      return (noSpace ? "vni=" : "VNI: ") + label.vxlanVni().stringValue(dottedVniNotation);
    case EncapType::encapMpls:
      out << (noSpace ? "mplsLabel=" : "MplsLabel: ") << label.mplsLabel();
      return out.str();
    case EncapType::encapUnknown:
      return noSpace ? "invalid" : "Invalid";
  }
  // Reached for a type value that no case names, which prints as nothing.
  return Kel::String8();
}

}  // namespace

Kel::String8 EncapTypeLabel::stringValue(bool dottedVniNotation) const {
  return evpnEncapTypeLabelStringValue(*this, dottedVniNotation, false);
}

Kel::String8 EncapTypeLabel::toStrepNoSpace() const { return evpnEncapTypeLabelStringValue(*this, false, true); }

// Streams the packed word as a number, type byte included, not the readable form of stringValue().
std::ostream& operator<<(std::ostream& out, EncapTypeLabel const& label) { return out << label.storage(); }

}  // namespace Evpn
