/*
 * Parses the experimental bits of an MPLS label from decimal text, and edits, checks, compares and
 * prints a label stack held in a fixed number of slots. The slots and the stack's size are
 * separate state: deleting entries resets slots to the default entry and leaves the size as it
 * was.
 */
#include <Kel/Exception.h>
#include <Kel/ValueText.h>
#include <Orvan/MplsHdr.h>

#include <ostream>

namespace Orvan {

ExperimentalBits sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                 ExperimentalBits* out) {
  auto at = position;
  bool overflowed = false;
  U32 const v = Kel::dectol(at, end, &overflowed);
  if (at == position) throw Kel::RangeException("Invalid ExperimentalBits");
  // Tested before the narrowing to U8, where 256 would turn into 0.
  if (overflowed || v > ExperimentalBits::max) throw Kel::RangeException(ExperimentalBits::rangeErrorText);
  ExperimentalBits const bits{U8(v)};
  // Reached only after every check, so a failed parse leaves position and out untouched.
  position = at;
  if (out) *out = bits;
  return bits;
}

void ExperimentalBits::stringValueIs(Kel::String8 const& text) {
  auto pos = text.cbegin();
  ExperimentalBits const bits = sequenceToValue(pos, text.cend(), nullptr);
  // Text left after the digits is refused: "3x" stops at the x and throws before the value is
  // assigned.
  if (pos != text.cend()) throw Kel::RangeException("Invalid ExperimentalBits");
  *this = bits;
}

// The caller must keep i below positions; it is not checked here.
MplsLabelEntry MplsLabelStack::labelEntryDel(U8 i) noexcept {
  MplsLabelEntry const was = entries_[i];
  entries_[i] = MplsLabelEntry();
  return was;
}

void MplsLabelStack::labelEntryDelAll() noexcept {
  for (MplsLabelEntry& e : entries_) e = MplsLabelEntry();
}

bool MplsLabelStack::valid() const noexcept {
  // Clamped so that a size above positions cannot read past the slots; with size 0 the result is
  // false.
  U32 const n = size_ < positions ? size_ : positions;
  for (U32 i = 0; i < n; ++i) {
    if (entries_[i].bos()) return true;
  }
  return false;
}

bool operator==(MplsLabelStack const& a, MplsLabelStack const& b) noexcept {
  for (U32 i = 0; i < MplsLabelStack::positions; ++i) {
    if (!(a.entries_[i] == b.entries_[i])) return false;
  }
  return a.size_ == b.size_;
}

Kel::String8 valueToStrep(MplsLabelStack const& s) {
  Kel::String8 entries = "{";
  bool first = true;
  for (U32 i = 0; i < MplsLabelStack::positions; ++i) {
    MplsLabelEntry const e = s.labelEntry(U8(i));
    // Default entries are skipped but indexes are kept, so slots 0 and 2 print as "0: ..., 2:
    // ...".
    if (e == MplsLabelEntry()) continue;
    if (!first) entries += ", ";
    first = false;
    entries += Kel::valueToStrep(i) + ": " + valueToStrep(e);
  }
  entries += "}";
  return Kel::ValueText("Orvan::MplsLabelStack").fieldText("labelEntry", entries).field("size", s.size()).str();
}

std::ostream& operator<<(std::ostream& os, MplsLabelStack const& s) { return os << valueToStrep(s); }

Kel::Ptr<MplsHdrWrapper> mplsHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new MplsHdrWrapper(pkt, offset);
}

}  // namespace Orvan
