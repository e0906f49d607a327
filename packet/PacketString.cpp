/*
 * Holds packet bytes either as an owned block or as a shallow view of the caller's memory, and
 * keeps one PacketContents per distinct byte string. data() and size() choose between the two
 * forms, and hashing and comparison go through them, so equal bytes match whichever form holds
 * them. The deduplicating lookup relies on this when it is given a shallow key.
 */
#include <Orvan/PacketString.h>

#include <Kel/Assert.h>
#include <Kel/ValueText.h>

#include <algorithm>
#include <cstring>

namespace Orvan {

namespace {
Kel::String const noBytes;

Kel::TypeInfo const packetContentsType("Orvan::PacketContents", &Kel::Entity::typeInfo(),
                                       {{"contents", PacketContents::contentsId}});
Kel::TypeInfo const dedupedPacketContentsType("Orvan::DedupedPacketContents", &Kel::Entity::typeInfo(),
                                              {{"packetContents", DedupedPacketContents::packetContentsId}});
}  // namespace

PacketString::PacketString(Kel::String const& s) { strIs(s); }

PacketString::PacketString(PacketString const& o) : owned_(o.owned_) {
  // A copy is never shallow: viewed bytes are duplicated, so the copy does not depend on the
  // lifetime of the source's memory.
  if (o.shallow_) owned_ = o.slen_ ? new Bytes(Kel::String(reinterpret_cast<char const*>(o.sdata_), o.slen_)) : nullptr;
}

// Copied first, so that assigning a string to itself also leaves it owned.
PacketString& PacketString::operator=(PacketString const& o) {
  PacketString copy(o);
  owned_ = std::move(copy.owned_);
  sdata_ = nullptr;
  slen_ = 0;
  shallow_ = false;
  return *this;
}

// Reads the owned bytes even while the string is shallow; the viewed bytes are reached through
// data() and size().
Kel::String const& PacketString::str() const noexcept { return owned_ ? owned_->str() : noBytes; }

void PacketString::strIs(Kel::String const& s) {
  owned_ = s.empty() ? nullptr : new Bytes(s);
  sdata_ = nullptr;
  slen_ = 0;
  shallow_ = false;
}

// Nothing is copied, so the memory at s must outlive the view. Owned bytes stay in place, hidden
// until strIs replaces them.
void PacketString::shallowDataIs(U8 const* s, U32 l) {
  KEL_ASSERT(s != 0 || l == 0);
  sdata_ = s;
  slen_ = l;
  shallow_ = true;
}

U8 const* PacketString::data() const noexcept {
  return shallow_ ? sdata_ : reinterpret_cast<U8 const*>(str().data());
}

U32 PacketString::size() const noexcept { return shallow_ ? slen_ : U32(str().size()); }

U32 PacketString::hash() const noexcept {
  // Equal strings must hash alike, so this reads the same bytes that operator== compares.
  U32 n = size();
  return n ? Kel::paulHsiehHash(data(), n) : 0;
}

bool operator==(PacketString const& a, PacketString const& b) noexcept {
  U32 n = a.size();
  // Length zero is settled before memcmp, since an empty view may have a null pointer.
  return n == b.size() && (n == 0 || std::memcmp(a.data(), b.data(), n) == 0);
}

bool operator<(PacketString const& a, PacketString const& b) noexcept {
  U32 n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;  // memcmp compares as unsigned bytes
  // With an equal common prefix the shorter string sorts first: "ab" comes before "abc".
  return c != 0 ? c < 0 : a.size() < b.size();
}

Kel::String8 PacketString::stringValue() const {
  return Kel::ValueText("Orvan::PacketString")
      .field("str", str())
      .fieldText("sdata", Kel::valueToStrepOfRawPtr(sdata_))
      .field("slen", slen_)
      .field("shallow", shallow_)
      .str();
}

Kel::TypeInfo const& PacketContents::fwkType() const { return packetContentsType; }
Kel::TypeInfo const& DedupedPacketContents::fwkType() const { return dedupedPacketContentsType; }

Kel::Ptr<PacketContents> DedupedPacketContents::packetContentsIs(PacketString const& s) {
  // A new entry is keyed by its own owned contents, whose bytes the key then shares: the
  // caller's bytes are copied once, and no key points into the caller's memory.
  Kel::Ptr<PacketContents> made;
  if (!packetContents_.find(s)) made = new PacketContents(s);
  // When the find succeeded, made is null and s itself serves as the key.
  return packetContents_.is(made ? made->contents() : s, [&] { return made; });
}

Kel::Ptr<DedupedPacketContents> dedupedPacketContentsFactory(Kel::Name const& name) {
  return new DedupedPacketContents(name);
}

}  // namespace Orvan
