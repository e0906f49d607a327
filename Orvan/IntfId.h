#pragma once
// The interface identifier: one 64-bit number naming an interface of the platform.
//
// Tables key, compare and hash identifiers by the number alone; only the text conversions
// (construction from a name, stringValue(), shortName(), operator<<) go through the
// interface-type registry, whose plug-in descriptors say how a name's numbers are packed.
//
// Layout: bits 0..24 the "/" parts, bits 25..31 the type id, bits 32..61 the "." part,
// bits 62..63 the subtype. 0x00000000FFFFFFFF is the empty identifier, the only false one.
#include <Orvan/ValueType.h>

#include <Kel/String8.h>

#include <compare>
#include <iosfwd>

namespace Orvan {

class IntfId {
 public:
  static constexpr U64 emptyIntfId = 0x00000000FFFFFFFFull;

  constexpr IntfId() noexcept = default;
  constexpr explicit IntfId(U64 value) noexcept : intfId_(value) {}
  // Null or empty text is the empty identifier; any other name is converted by the
  // registry and throws Kel::RangeException ("Invalid IntfId ...") when it is not valid.
  explicit IntfId(Kel::String8 const& name);
  explicit IntfId(char const* name) : IntfId(Kel::String8(name)) {}

  constexpr U64 intfId() const noexcept { return intfId_; }
  constexpr void intfIdIs(U64 value) noexcept { intfId_ = value; }
  // Sets the value from a name; on a failure the value is left as it was.
  void handleInitialized(Kel::String8 const& name);

  constexpr explicit operator bool() const noexcept { return intfId_ != emptyIntfId; }
  friend constexpr bool operator==(IntfId a, IntfId b) noexcept { return a.intfId_ == b.intfId_; }
  friend constexpr std::strong_ordering operator<=>(IntfId a, IntfId b) noexcept {
    return a.intfId_ <=> b.intfId_;
  }

  // Jenkins' one-at-a-time hash of the eight bytes, least significant byte first.
  constexpr U32 hash() const noexcept { return OneAtATimeHash().add(intfId_).value(); }

  // The full name; the empty identifier gives the empty text; an identifier whose type and
  // subtype are not registered throws Kel::RangeException "Invalid IntfId 0x<hex>".
  Kel::String8 stringValue() const;
  // The same with the short prefix of the type's record where it has one.
  Kel::String8 shortName() const;

 private:
  U64 intfId_ = emptyIntfId;
};

std::ostream& operator<<(std::ostream& os, IntfId id);

// The framework text form: the full name between single quotes ('' for the empty one).
Kel::String8 valueToStrep(IntfId id);
// Reads that form at pos and leaves pos behind the closing quote; a missing quote throws
// Kel::RangeException "Error deserializing IntfId".
void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, IntfId* out);

}  // namespace Orvan

template <>
struct std::hash<Orvan::IntfId> {
  size_t operator()(Orvan::IntfId id) const noexcept { return id.hash(); }
};
