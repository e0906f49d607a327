#pragma once
// IS-IS identifiers in their dotted hexadecimal notation: the 6-octet system identifier, the
// area address of up to 13 octets, and the routing level.
//
// The parsers are strict and all-or-nothing: a refused text leaves the identifier exactly
// as it was, and a parsed area address has every octet beyond its length zero, so two area
// addresses read from the same text are equal. The identifiers have equality only.
#include <Orvan/ValueType.h>

#include <array>

namespace Routing::Isis {

// The octet indices. Any unsigned number converts, and one beyond the range, however wide,
// is refused with the index type's message rather than cut to 8 bits.
template <class Index>
constexpr U8 narrowedIndex(U32 v) {
  if (v > Index::max) Orvan::throwRangeException(Index::rangeErrorText);
  return U8(v);
}

class SystemIdU8Index : public Orvan::RangeValueOf<SystemIdU8Index, U8, 0, 5> {
 public:
  static constexpr char rangeErrorText[] = "SystemIdU8Index::value < 0 or > 5 not allowed";
  constexpr SystemIdU8Index() noexcept = default;
  constexpr SystemIdU8Index(U32 v) : RangeValueOf(narrowedIndex<SystemIdU8Index>(v)) {}  // implicit
};

class AreaIdU8Index : public Orvan::RangeValueOf<AreaIdU8Index, U8, 0, 12> {
 public:
  static constexpr char rangeErrorText[] =
      "AreaIdU8Index::value < AreaIdU8Index::min or > AreaIdU8Index::max not allowed";
  constexpr AreaIdU8Index() noexcept = default;
  constexpr AreaIdU8Index(U32 v) : RangeValueOf(narrowedIndex<AreaIdU8Index>(v)) {}  // implicit
};

// Text: 0000.0c07.ac01.
class SystemId {
 public:
  static constexpr size_t octets = 6;

  SystemId() noexcept = default;
  explicit SystemId(Kel::String8 const& text) { stringValueIs(text); }
  U8 byte(SystemIdU8Index i) const noexcept { return byte_[i.value()]; }
  void byteIs(SystemIdU8Index i, U8 b) noexcept { byte_[i.value()] = b; }
  void byteDelAll() noexcept { byte_.fill(0); }
  bool operator==(SystemId const&) const noexcept = default;
  Kel::String8 stringValue() const;
  // Exactly the text form, nothing after it.
  void stringValueIs(Kel::String8 const& text);

 private:
  std::array<U8, octets> byte_{};
};

// Text: one leading octet for an odd length (49.0001.0203), a leading pair for an even one
// (4900.0102), then groups of two octets; length 0 is the empty text, which does not parse.
class AreaId {
 public:
  static constexpr size_t octets = 13;

  AreaId() noexcept = default;
  explicit AreaId(Kel::String8 const& text) : length_(0) { stringValueIs(text); }
  U8 byte(AreaIdU8Index i) const noexcept { return byte_[i.value()]; }
  void byteIs(AreaIdU8Index i, U8 b) noexcept { byte_[i.value()] = b; }
  // Leaves the length.
  void byteDelAll() noexcept { byte_.fill(0); }
  U8 length() const noexcept { return length_; }
  // Above 13: Kel::RangeException.
  void lengthIs(U32 n);
  // Every slot counts, also those beyond the length.
  bool operator==(AreaId const&) const noexcept = default;
  Kel::String8 stringValue() const;
  void stringValueIs(Kel::String8 const& text);

 private:
  std::array<U8, octets> byte_{};
  U8 length_ = 1;
};

std::ostream& operator<<(std::ostream& out, SystemId const& v);
std::ostream& operator<<(std::ostream& out, AreaId const& v);

// Reads one system identifier from the front of the range and leaves `it` behind it; what
// follows is the caller's. A refused text changes neither `it` nor *v.
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end, SystemId* v);
// Reads an area address that fills the range to its end. A refused text changes neither
// `it` nor *v.
void sequenceToValue(Kel::String8::IteratorConst& it, Kel::String8::IteratorConst const& end, AreaId* v);

enum class Level : U32 { level1 = 1, level2 = 2, level1_2 = 3, levelNone = 4 };
ORVAN_ENUM(Level, "Level", {"level1", 1}, {"level2", 2}, {"level1_2", 3}, {"levelNone", 4})

}  // namespace Routing::Isis
