/*
 * Holds the descriptors that say how an interface type's names are spelt and how their numbers are
 * packed, and the registry that feeds them to the name trie. Creating the registry installs the
 * trie and then loads the plug-ins; handleIntfIdDesc rebuilds the trie from the descriptors
 * present at that moment. GenericIntfId reads and changes identifiers through the same trie, so it
 * obtains the registry first.
 */
#include <Orvan/IntfIdDesc.h>

#include <Orvan/IntfIdTrie.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>
#include <Kel/ValueText.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace Orvan {

namespace {

// Everything a plug-in reaches while the library is still initialising is made on first
// use: plug-ins are loaded from the static initialisation of the first unit that obtains
// the registry, before this unit's own namespace-scope objects exist.
Kel::TraceHandle const& trace() {
  static Kel::TraceHandle const* const th = new Kel::TraceHandle("IntfIdDesc");
  return *th;
}

IntfIdTrie& processTrie() {
  // The registry's constructor installs the trie, so the registry must be obtained before trie()
  // is read. The pointer can be cached because a rebuild refills the same object.
  static IntfIdTrie* const t = [] {
    (void)Kel::Entity::singleton<IntfIdMgr>();
    return IntfIdTrie::trie();
  }();
  return *t;
}

// The name of an identifier for a trace line; an identifier without a record has none, and
// a trace must never be what throws.
Kel::String8 traceName(IntfId id) {
  try {
    return id.stringValue();
  } catch (Kel::RangeException const&) {
    return Kel::format("0x%llx", static_cast<unsigned long long>(id.intfId()));
  }
}

}  // namespace

// Small value types.

ShortPrefix::ShortPrefix(Kel::String8 text) : text_(std::move(text)) {
  // The trie later copies this text into a record and asserts that it is shorter than 6 bytes;
  // refusing it here gives the caller an exception instead.
  if (text_.bytes() > maxBytes) throw Kel::RangeException("ShortPrefix::bytes > 5 not allowed");
}

Kel::String8 valueToStrep(ShortPrefix const& sp) { return sp.text(); }
Kel::String8 valueToStrep(IntfIdPart const& p) {
  return Kel::ValueText("Orvan::IntfIdPart")
      .field("size", p.size)
      .field("zeroBased", p.zeroBased)
      .field("separator", p.separator)
      .str();
}

std::ostream& operator<<(std::ostream& os, ShortPrefix const& sp) { return os << sp.text(); }
std::ostream& operator<<(std::ostream& os, IntfIdPart const& p) { return os << valueToStrep(p); }

// IntfIdDesc

IntfIdDesc::IntfIdDesc(U8 typeId, Kel::String8 firstPrefix, U8 minPart)
    : typeId_(typeId), firstPrefix_(std::move(firstPrefix)), minPart_(minPart) {
  if (typeId > intfIdDescMaxTypeId) throw Kel::RangeException("IntfIdDesc::typeId > Expr @IntfIdDesc:66 not allowed");
  // Going through prefixIs also sets the presence bit of subtype 0; the trie skips prefixes that
  // are not marked present.
  prefixIs(0, firstPrefix_);
}

Kel::String8 IntfIdDesc::prefix(SubIntfIdKey k) const { return hasPrefix(k) ? prefix_[k.value()] : Kel::String8(); }

// Even an empty text marks the subtype as present. The trie copies prefixes when it is built, so a
// change to a registered descriptor shows in names only after the next build.
void IntfIdDesc::prefixIs(SubIntfIdKey k, Kel::String8 const& text) {
  prefix_[k.value()] = text;
  prefixPresent_ = U8(prefixPresent_ | (1u << k.value()));
}

Kel::String8 IntfIdDesc::prefixDel(SubIntfIdKey k) {
  Kel::String8 old = prefix(k);
  prefix_[k.value()].clear();
  prefixPresent_ = U8(prefixPresent_ & ~(1u << k.value()));
  return old;
}

void IntfIdDesc::prefixDelAll() {
  for (U32 k = 0; k < prefixes; ++k) prefixDel(k);
}

void IntfIdDesc::shortPrefixIs(ShortPrefix const& sp) {
  if (sp == shortPrefix_) return;
  shortPrefix_ = sp;
  shortPrefixSubTypeIs(0, sp);
}

ShortPrefix IntfIdDesc::shortPrefixSubType(SubIntfIdKey k) const {
  return (shortPrefixPresent_ & (1u << k.value())) ? shortPrefixSubType_[k.value()] : ShortPrefix();
}

void IntfIdDesc::shortPrefixSubTypeIs(SubIntfIdKey k, ShortPrefix const& sp) {
  bool present = shortPrefixPresent_ & (1u << k.value());
  // Equal text is no change only if the bit is set too: an empty short prefix given to an absent
  // subtype must still be marked present.
  if (present && shortPrefixSubType_[k.value()] == sp) return;
  shortPrefixSubType_[k.value()] = sp;
  shortPrefixPresent_ = U8(shortPrefixPresent_ | (1u << k.value()));
  checkShortPrefix(k);
}

ShortPrefix IntfIdDesc::shortPrefixSubTypeDel(SubIntfIdKey k) {
  ShortPrefix old = shortPrefixSubType(k);
  shortPrefixSubType_[k.value()] = ShortPrefix();
  shortPrefixPresent_ = U8(shortPrefixPresent_ & ~(1u << k.value()));
  checkShortPrefix(k);
  return old;
}

void IntfIdDesc::shortPrefixSubTypeDelAll() {
  for (U32 k = 0; k < prefixes; ++k) shortPrefixSubTypeDel(k);
}

void IntfIdDesc::checkShortPrefix(SubIntfIdKey subintfId) const {
  // An absent full prefix counts as 0 bytes, so set a subtype's full prefix before its short one:
  // "Ethernet" with 8 bytes admits "Et" with 2.
  KEL_ASSERT(shortPrefixSubType( subintfId ).bytes() <= prefix( subintfId ).bytes());
}

IntfIdPart IntfIdDesc::partDel(IntfIdPartKey k) {
  IntfIdPart old = part_[k.value()];
  part_[k.value()] = IntfIdPart();
  return old;
}

void IntfIdDesc::partDelAll() {
  for (U32 k = 0; k < parts; ++k) partDel(k);
}

// IntfIdMgr

namespace {
Kel::TypeInfo const& intfIdMgrTypeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo(
      "Orvan::IntfIdMgr", &Kel::Entity::typeInfo(),
      {{"intfIdDesc", IntfIdMgr::intfIdDescId},
       {"testMode", IntfIdMgr::testModeId},
       {"initialized", IntfIdMgr::initializedId}});
  return *info;
}
}  // namespace

Kel::TypeInfo const& IntfIdMgr::typeInfo() { return intfIdMgrTypeInfo(); }
Kel::TypeInfo const& IntfIdMgr::fwkType() const { return intfIdMgrTypeInfo(); }

IntfIdMgr::IntfIdMgr(Kel::Name const& name) : Entity(name) { handleInitialized(); }

void IntfIdMgr::handleInitialized() {
  KEL_ASSERT(!initialized());
  IntfIdTrie* trie = IntfIdTrie::trie();
  KEL_ASSERT(!trie);
  trie = new IntfIdTrie(this);
  // Published before the plug-ins load, because handleIntfIdDesc fetches the trie through this
  // accessor to rebuild it.
  IntfIdTrie::trieIs(trie);

  IntfIdDescModvaneLoader::Loader* loader = IntfIdDescModvaneLoader::DefaultModvaneLoader();
  loader->contextIs(this);
  Modvane::Impl::LoaderImpl::loadModvanes(loader->kind(), "IntfIdModvane", "", "");
  loader->contextIs(nullptr);
  // Must come after loading: handleIntfIdDesc asserts that the registry is not yet initialised
  // unless test mode is on.
  initializedIs(true);
}

void IntfIdMgr::intfIdDescIs(Kel::Ptr<IntfIdDesc> const& desc) {
  if (!desc)
    throw Kel::RangeException("null _intfIdDesc parameter to mutator for Orvan::IntfIdMgr::intfIdDesc not allowed\"");
  intfIdDesc_.is(desc->typeId(), desc);
}

Kel::Ptr<IntfIdDesc> IntfIdMgr::intfIdDescDel(U8 typeId) { return intfIdDesc_.del(typeId); }

void IntfIdMgr::intfIdDescDelAll() { intfIdDesc_.delAll(); }

void IntfIdMgr::handleIntfIdDesc(U8 typeId) {
  KEL_ASSERT(!initialized() || testMode());
  IntfIdTrie* trie = IntfIdTrie::trie();
  Kel::Ptr<IntfIdDesc> desc = intfIdDesc_.get(typeId);
  if (desc) {
    // The trie still holds the records of the previous build, so a prefix found here belongs to an
    // earlier descriptor with this type id. The lookup covers subtype 0 alone: type id 5 means
    // record 20.
    if (char const* inUse = trie->typeIdPrefix(typeId)) {
      std::fprintf(stderr, "typeId %u prefix %s already in use with prefix %s\n", unsigned(typeId),
                   desc->prefix(0).c_str(), inUse);
      std::fflush(stderr);
      KEL_ASSERT(0);
    }
    KTRACE(trace(), 0, name().c_str(),
           "Registering " << Kel::valueToStrepOfRawPtr(desc.ptr()) << " with typeId " << unsigned(typeId));
  } else {
    KTRACE(trace(), 0, name().c_str(),
           "Removing " << Kel::valueToStrepOfRawPtr(desc.ptr()) << " with typeId " << unsigned(typeId));
  }
  KEL_ASSERT_TEXT(typeId <= intfIdDescMaxTypeId, "typeId <= intfIdDescMaxTypeId()");
  // Additions and removals both rebuild everything; after a removal this is what frees the type id
  // for the check above.
  trie->build();
}

namespace {
// Made at load, after the first unit that obtained it (and with it the plug-ins).
Kel::Ptr<IntfIdMgr> const keptRegistry = Kel::Entity::singleton<IntfIdMgr>();
}  // namespace

// GenericIntfId

U32 GenericIntfId::part(IntfId id, U8 n) { return processTrie().part(id.intfId(), n); }

// Replaces the bits of one part and keeps the others, type id and subtype included. Part 0 is the
// rightmost number, or the dot part where the type has one; an n past the type's parts fails an
// assertion in the trie.
IntfId GenericIntfId::partIs(IntfId id, U8 n, U32 v) {
  return IntfId(processTrie().intfIdWithPart(id.intfId(), n, v));
}

// Counts the parts in use: a zero in a part that is not zero-based ends the count, except that an
// absent dot part is merely skipped.
U8 GenericIntfId::parts(IntfId id) { return processTrie().numParts(id.intfId()); }

IntfId GenericIntfId::typeIdIs(IntfId id, U8 t) {
  (void)processTrie();
  KTRACE(trace(), 5, "<unknown>", "Converting " << traceName(id));
  // Bits 0 to 24 are kept and the 7-bit type id goes to bits 25 to 31, so type id 3 adds
  // 0x6000000. Everything from bit 32 up is cleared, which includes dot parts and the subtype at
  // bit 62.
  IntfId out((id.intfId() & 0x1FFFFFFull) | (U64(t & 0x7F) << 25));
  KTRACE(trace(), 5, "<unknown>", "Converted " << traceName(id));
  return out;
}

// Prints the raw number rather than the name, so it also works for an identifier without a record.
Kel::String8 valueToStrep(GenericIntfId g) { return Kel::valueToStrep(g.intfId().intfId()); }

std::ostream& operator<<(std::ostream& os, GenericIntfId g) { return os << valueToStrep(g); }

// IntfIdDescModvaneLoader

IntfIdDescModvaneLoader::Loader* IntfIdDescModvaneLoader::DefaultModvaneLoader() {
  static Loader* const loader = [] {
    auto* l = new Loader("IntfIdModvane", nullptr);
    // The handler reads the static pointer when the process exits, by which time its
    // initialisation has finished.
    std::atexit([] { delete loader; });
    return l;
  }();
  return loader;
}

}  // namespace Orvan
