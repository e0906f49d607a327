#pragma once
// IS-IS identifiers in their dotted hexadecimal notation: the 6-octet system identifier, the
// area address of up to 13 octets, and the routing level.
//
// The parsers are strict and all-or-nothing: a refused text leaves the identifier exactly
// as it was, and a parsed area address has every octet beyond its length zero, so two area
// addresses read from the same text are equal. The identifiers have equality only.
#include <Kel/String8.h>

#include <array>
#include <iosfwd>

namespace Routing::Isis {

class SystemIdU8Index {
 public:
  // Above 5: Kel::RangeException.
  SystemIdU8Index(U32 v);  // implicit: an index is written as a plain number
  constexpr U8 value() const noexcept { return value_; }

 private:
  U8 value_;
};

class AreaIdU8Index {
 public:
  static constexpr U8 min = 0;
  static constexpr U8 max = 12;
  // Above `max`: Kel::RangeException.
  AreaIdU8Index(U32 v);  // implicit: an index is written as a plain number
  constexpr U8 value() const noexcept { return value_; }

 private:
  U8 value_;
};

std::ostream& operator<<(std::ostream& out, SystemIdU8Index i);
std::ostream& operator<<(std::ostream& out, AreaIdU8Index i);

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

enum Level : U32 { level1 = 1, level2 = 2, level1_2 = 3, levelNone = 4 };

Level LevelInstance(U32 v);
Level LevelInstance(Kel::String8 const& name);
Kel::String8 stringValue(Level v);
std::ostream& operator<<(std::ostream& out, Level v);

}  // namespace Routing::Isis
