/*
 * Keeps VRF names and their 32-bit identifiers matched in both directions. Writer picks an
 * identifier for a name, publishes the pair as a row in Status, and remembers it in its own map;
 * the last identifier tried lives in shared memory. On the reading side, ReverseMapper is told
 * which identifier changed, looks up the row, and brings a NameToIdMap into line. It also caches
 * the name last seen for an identifier, because a removed row can no longer tell which name has to
 * go.
 */
#include <Orvan/VrfIdMap.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <cstdio>

namespace Vrf {
namespace VrfIdMap {
namespace {

Kel::TraceHandle const trace("VrfIdMap");
char const unknown[] = "<unknown>";

char const vrfIsSignature[] = "const Vrf::VrfIdMap::VrfId Vrf::VrfIdMap::Writer::vrfIs(Kel::String)";
char const handleSignature[] = "void Vrf::VrfIdMap::ReverseMapper::handleVrfIdToName(Vrf::VrfIdMap::VrfId)";
char const replaySignature[] = "void Vrf::VrfIdMap::ReverseMapper::handleInitialized()";

// What a lookup of an absent identifier gives.
VrfEntry const none;

constexpr Kel::AttributeId attr(U32 n) { return Kel::firstAttributeId + n; }
Kel::TypeInfo const writerType("Vrf::VrfIdMap::Writer", nullptr,
                               {{"status", attr(0)}, {"writerName", attr(1)}, {"vrfNameToId", attr(2)},
                                {"shmem", attr(3)}, {"lastVrfIdPtr", attr(4)}, {"initialized", attr(5)},
                                {"vrfIdToName", attr(6)}});
Kel::TypeInfo const nameToIdMapType("Vrf::VrfIdMap::NameToIdMap", &Kel::Entity::typeInfo(),
                                    {{"vrfNameToId", NameToIdMap::vrfNameToIdId}});
Kel::TypeInfo const wrapperType("Vrf::VrfIdMap::NameToIdMapWrapper", &Kel::Entity::typeInfo(),
                                {{"nameToIdMap", NameToIdMapWrapper::nameToIdMapId}});
Kel::TypeInfo const reverseMapperType("Vrf::VrfIdMap::ReverseMapper", nullptr,
                                      {{"status", attr(0)}, {"nameToIdMap", attr(1)}, {"vrfIdToNameCache", attr(2)},
                                       {"initialized", attr(3)}});

}  // namespace

Kel::LogHandle const vrfMapOverflow(
    "VRF_MAP_OVERFLOW", 3, "A VRF table used internally to map VRF names to VRF identifiers has overflowed at %u values.",
    "When this happens, the device may not be able to forward traffic in some VRFs. This is likely caused by "
    "configuring more VRFs that than the device can support, so a possible solution would be to unconfigure some "
    "VRFs.",
    Kel::ContactSupport, 0.0, 1.0, 0);

// --- Writer ---------------------------------------------------------------------------------

Kel::Ptr<Writer> writerFactory(Kel::Ptr<Status> const& status, Kel::String8 writerName) {
  // The status must already be attached for writing, since the Writer constructor publishes the
  // default VRF at once.
  if (!status) throw Kel::RangeException("status");
  KelDrumo::CollectionControl const& c = status->vrfIdToNameControl();
  if (!c.attached() || c.mode() != KelDrumo::Mode::write)
    throw Fenna::AssertException("DrumoMap " + c.tableName() + ": not attached as writer");
  return new Writer(status, std::move(writerName));
}

Writer::Writer(Kel::Ptr<Status> const& status, Kel::String8 writerName)
    : status_(status), writerName_(std::move(writerName)) {
  handleInitialized();
}

Writer::~Writer() { doCleanup(); }

Kel::TypeInfo const& Writer::fwkType() const { return writerType; }

void Writer::handleInitialized() {
  KTRACE(trace, 5, unknown, "void Vrf::VrfIdMap::Writer::handleInitialized()");
  if (initialized_) return;
  shmem_ = std::make_unique<Quib::Shared>(writerName_, writerName_, true, Quib::Shared::SHARED_DEFAULT_FLAGS, false);
  // Four bytes hold a single U32, the last identifier tried by allocateVrfId.
  lastVrfIdPtr_ = static_cast<U32*>(shmem_->attach(4, 0));
  // Has to be set before addDefaultVrf, because vrfIs asserts that the writer is initialized.
  initialized_ = true;
  addDefaultVrf();
  // After a restart this gives the writer every name its predecessor published.
  for (Status::VrfIdToNameIterator it = status_->vrfIdToNameIter(); it.valid(); status_->vrfIdToNameIterInc(it))
    vrfNameToIdIs(it.row().nameString(), it.row().key());
}

// Returns the identifier of a name and creates one if needed. Callers must check for
// VrfId::null(), which stands both for a refused name and for a table that is out of room.
VrfId Writer::vrfIs(Kel::String8 const& name) {
  KTRACE(trace, 3, unknown, vrfIsSignature << name);
  KEL_ASSERT(initialized());
  // A known name gets its old identifier back, so repeated calls neither write a row nor use up
  // identifiers.
  if (VrfId const* id = vrfNameToId_.find(name); id && *id != VrfId::null()) return *id;
  // A row that cannot hold the name exactly would publish another name, and a restarted
  // writer would give the name a second identifier.
  if (VrfEntry(VrfId::null(), name).nameString() != name) {
    KTRACE(trace, 0, unknown,
           vrfIsSignature << " refused: a name of " << name.bytes() << " bytes, which no row holds exactly (at most "
                          << VrfEntry::nameBytes << " bytes, no zero byte)");
    return VrfId::null();
  }
  // The default VRF has a fixed identifier and leaves the shared counter alone.
  VrfId id = name == "default" ? VrfId::defaultVrf() : allocateVrfId();
  KTRACE(trace, 3, unknown, vrfIsSignature << " vrfName: " << name << " vrfId: " << id.value());
  try {
    // The row goes first: if the table is full, the exception skips the local map, and a later
    // call for the same name tries again instead of returning an identifier that has no row.
    status_->vrfIdToNameIs(VrfEntry(id, name));
    vrfNameToIdIs(name, id);
  } catch (Kel::MemoryLimitExceededException const&) {
    // The identifier stays consumed: the region already holds it.
    vrfMapOverflow.log(status_->vrfIdToNames());
    return VrfId::null();
  }
  return id;
}

// Searches upwards from the shared counter for an identifier without a row, storing each candidate
// as it goes, so freed identifiers come back only after the counter has wrapped. Zero belongs to
// the default VRF and 0xFFFFFFFF is null, so both are skipped. With 0xFFFFFFFE stored, the search
// passes 0xFFFFFFFF, wraps to 0, passes that as well, and takes 1 if it has no row.
VrfId Writer::allocateVrfId() {
  KEL_ASSERT(initialized());
  U32 const start = *lastVrfIdPtr_;
  U32 candidate;
  for (;;) {
    candidate = *lastVrfIdPtr_ + 1;
    *lastVrfIdPtr_ = candidate;
    // A row's key is its identifier, so "no row" is "the lookup gives VrfEntry()", without
    // copying the row out.
    if (candidate != 0 && candidate != 0xFFFFFFFF && !status_->vrfIdToNameTable().safeContains(VrfId(candidate))) break;
    // Back at the starting value, the whole 32-bit range has been tried. The loop ends here and
    // the first assertion below fails.
    if (candidate == start) break;
  }
  KTRACE(trace, 3, unknown, "const Vrf::VrfIdMap::VrfId Vrf::VrfIdMap::Writer::allocateVrfId() allocated vrfId " << candidate);
  KEL_ASSERT_TEXT(candidate != start, "vrfId != lastVrfId");
  KEL_ASSERT_TEXT(candidate != 0, "vrfId != Vrf::VrfIdMap::VrfId::defaultVrf()");
  KEL_ASSERT_TEXT(candidate != 0xFFFFFFFF, "vrfId != Vrf::VrfIdMap::VrfId::null()");
  return VrfId(candidate);
}

// Unknown names are ignored, and the default VRF cannot be deleted by this call.
void Writer::vrfDel(Kel::String8 const& name) {
  KTRACE(trace, 3, unknown, "void Vrf::VrfIdMap::Writer::vrfDel(Kel::String)" << name);
  KEL_ASSERT(initialized());
  if (name == "default") return;
  VrfId const* found = vrfNameToId_.find(name);
  if (!found || *found == VrfId::defaultVrf() || *found == VrfId::null()) return;
  // The found pointer refers to the entry inside vrfNameToId_, so it has to be used before
  // vrfNameToIdDel erases that entry.
  status_->vrfIdToNameDel(*found);  // the row first
  vrfNameToIdDel(name);
}

// Empties the table and the local map, then replaces the counter's file. The default VRF comes
// last, since the deletions above would otherwise take it away again.
void Writer::reset() {
  vrfIdToNameDelAll();
  vrfNameToIdDelAll();
  // After doCleanup there is no shared region object, so one is made before the file can be
  // removed.
  if (!shmem_)
    shmem_ = std::make_unique<Quib::Shared>(writerName_, writerName_, true, Quib::Shared::SHARED_DEFAULT_FLAGS, false);
  shmem_->detach();
  shmem_->removeFile();
  lastVrfIdPtr_ = static_cast<U32*>(shmem_->attach(4, 0));
  addDefaultVrf();
}

// Makes the next allocation wrap: the candidate after 0xFFFFFFFF is 0, which is skipped, so the
// search goes on from 1.
void Writer::prepareVrfIdWrapAround() {
  KEL_ASSERT(lastVrfIdPtr_ != nullptr);
  *lastVrfIdPtr_ = 0xFFFFFFFF;
}

void Writer::addDefaultVrf() { vrfIs("default"); }

// A second call does nothing. The rows in Status are left in place for a later writer to pick up,
// and the counter pointer is cleared because it pointed into the detached region.
void Writer::doCleanup() {
  KTRACE(trace, 5, unknown, "void Vrf::VrfIdMap::Writer::doCleanup()");
  if (!shmem_) return;
  shmem_->detach();
  shmem_.reset();
  lastVrfIdPtr_ = nullptr;
}

void Writer::vrfIdToNameDelAll() { status_->vrfIdToNameDelAll(); }

// An unknown name gives VrfId::null(), not an error.
VrfId Writer::vrfNameToId(Kel::String8 const& name) const {
  VrfId const* id = vrfNameToId_.find(name);
  return id ? *id : VrfId::null();
}

void Writer::vrfNameToIdIs(Kel::String8 const& name, VrfId id) {
  if (VrfId* stored = vrfNameToId_.find(name))
    *stored = id;
  else
    vrfNameToId_.insert(name, id);
}

VrfId Writer::vrfNameToIdDel(Kel::String8 const& name) {
  VrfId id = VrfId::null();
  vrfNameToId_.erase(name, &id);
  return id;
}

VrfId Writer::vrfNameToIdDel(VrfNameToIdIterator& it) {
  VrfId id = VrfId::null();
  vrfNameToId_.erase(it, &id);
  return id;
}

void Writer::vrfNameToIdDelAll() {
  // Erases the entry under the iterator and then advances that same iterator, so this relies on
  // the map's iterators surviving the erase.
  for (VrfNameToIdIterator it = vrfNameToId_.begin(); it.valid(); ++it) vrfNameToIdDel(it);
}

// --- NameToIdMap, NameToIdMapWrapper --------------------------------------------------------

Kel::TypeInfo const& NameToIdMap::fwkType() const { return nameToIdMapType; }

Kel::Ptr<NameToIdMap> nameToIdMapFactory() { return new NameToIdMap; }

Kel::TypeInfo const& NameToIdMapWrapper::fwkType() const { return wrapperType; }

// Answers false while no map is set. The local Ptr holds the map for the length of the lookup.
bool NameToIdMapWrapper::vrfIdExists(Kel::String8 const& name) const {
  Kel::Ptr<NameToIdMap> m = nameToIdMap_.get();
  return m && m->vrfNameToIdHas(name);
}

Kel::Ptr<NameToIdMapWrapper> nameToIdMapWrapperFactory(Kel::Name name) { return new NameToIdMapWrapper(name); }

// --- ReverseMapper --------------------------------------------------------------------------

class ReverseMapper::KelStatus : public Status::NotifieeConst {
 public:
  KelStatus(Kel::Ptr<Status const> const& status, ReverseMapper* rm) : Status::NotifieeConst(status), rm_(rm) {}
  void mapperIs(ReverseMapper* rm) { rm_ = rm; }
  void onVrfIdToName(VrfId id) override {
    // Drops a notification that arrives once the mapper is gone or being shut down. The back
    // pointer does not keep the mapper alive, so both tests matter.
    if (rm_ && !zombie()) rm_->handleVrfIdToName(id);
  }
  // A change of the table as a whole leaves the names alone.
  void onVrfIdToNamekelImmediate() override {}

 private:
  ReverseMapper* rm_;  // plain back pointer, cleared by the mapper's destructor
};

Kel::Ptr<ReverseMapper> ReverseMapper::ReverseMapperIs(Kel::Ptr<Status const> const& status,
                                                       Kel::Ptr<NameToIdMap> const& nameToIdMap) {
  if (!status) throw Kel::RangeException("status");
  if (!nameToIdMap) throw Kel::RangeException("nameToIdMap");
  Kel::Ptr<ReverseMapper> rm = new ReverseMapper(status, nameToIdMap);
  // Notifications are switched on only after the constructor has replayed the table and a Ptr
  // holds the mapper.
  rm->hasNotificationActiveIs(true);
  return rm;
}

Kel::Ptr<ReverseMapper> reverseMapperFactory(Kel::Ptr<Status const> const& status,
                                             Kel::Ptr<NameToIdMap> const& nameToIdMap) {
  return ReverseMapper::ReverseMapperIs(status, nameToIdMap);
}

ReverseMapper::ReverseMapper(Kel::Ptr<Status const> const& status, Kel::Ptr<NameToIdMap> const& nameToIdMap)
    : kelStatus_(new KelStatus(status, this)), nameToIdMap_(nameToIdMap) {
  // Off during the replay below, which feeds the rows to the handler itself.
  kelStatus_->hasNotificationActiveIs(false);
  handleInitialized();
}

// The notifiee is silenced and its back pointer cleared before the cache goes, so no callback can
// reach a half-destroyed mapper.
ReverseMapper::~ReverseMapper() {
  kelStatus_->zombieIs(true);
  kelStatus_->mapperIs(nullptr);
  cache_.clear();
}

Kel::TypeInfo const& ReverseMapper::fwkType() const { return reverseMapperType; }

Kel::Ptr<Status const> ReverseMapper::status() const { return kelStatus_->notifier(); }

void ReverseMapper::statusIs(Kel::Ptr<Status const> const& status) { kelStatus_->notifierIs(status); }

Kel::Ptr<Status const> ReverseMapper::statusDel() {
  // Taken before the notifier is cleared, both to return it and to hold a reference to it.
  Kel::Ptr<Status const> old = status();
  kelStatus_->notifierIs(nullptr);
  return old;
}

void ReverseMapper::hasNotificationActiveIs(bool active) { kelStatus_->hasNotificationActiveIs(active); }

void ReverseMapper::kelDoZombieReactors(bool zombie) { kelStatus_->zombieIs(zombie); }

void ReverseMapper::handleInitialized() {
  Kel::Keep const keep(this);
  KTRACE(trace, 5, unknown, replaySignature);
  if (initialized_) return;
  Kel::Ptr<Status const> s = status();
  // The replay comes before the sweep so that a name which moved is updated, not deleted and added
  // again. If the map holds red at 7 and the table has red at 9, the replay sets red to 9, and the
  // sweep then finds a row for 9 and keeps the name.
  for (Status::VrfIdToNameIterator it = s->vrfIdToNameIter(); it.valid(); s->vrfIdToNameIterInc(it))
    handleVrfIdToName(it.key());
  // Names the map held before this mapper stay only where their identifier has a row.
  for (auto it = nameToIdMap_->vrfNameToIdIter(); it.valid(); ++it) {
    VrfId id = it.value();
    if (s->vrfIdToName(id) != none) continue;
    KTRACE(trace, 3, unknown, replaySignature << " delete vrfId: " << id.value() << " vrfName: " << it.key());
    nameToIdMap_->vrfNameToIdDel(it);
  }
  initialized_ = true;
}

void ReverseMapper::deleteName(VrfId id, Kel::String8 const& name, char const* signature) {
  KTRACE(trace, 3, unknown, signature << " delete vrfId: " << id.value() << " vrfName: " << name);
  nameToIdMap_->vrfNameToIdDel(name);
}

// Each change of the map tells its listeners, which may release this mapper: it is kept to the
// end of the call, which records what it published.
void ReverseMapper::handleVrfIdToName(VrfId id) {
  Kel::Keep const keep(this);
  KTRACE(trace, 3, unknown, handleSignature << " vrfId: " << id.value());
  Kel::Ptr<Status const> s = status();
  // The notification carries only an identifier, so the row as it stands now decides: present
  // means add or rename, absent means delete. Several changes delivered as one therefore settle on
  // the latest state.
  VrfEntry row = s ? s->vrfIdToName(id) : VrfEntry();
  if (row != none) {
    Kel::String8 name = row.nameString();
    KTRACE(trace, 3, unknown, handleSignature << " add vrfId: " << id.value() << " vrfName: " << name);
    // The identifier's row came with another name (a reset reused it, and its removal and
    // the new row arrived as one delivery): the old name goes, unless it moved elsewhere.
    if (Kel::String8 const* old = cache_.find(id);
        old && *old != name && nameToIdMap_->vrfNameToIdHas(*old) && nameToIdMap_->vrfNameToId(*old) == id)
      deleteName(id, *old, handleSignature);
    // If row 5 changes from red to blue, red has just been removed and blue is added here. Had red
    // meanwhile moved to 8, the test above would have left it alone.
    nameToIdMap_->vrfNameToIdIs(name, id);
    // Updated last, because the comparison above needs the previous name.
    vrfIdToNameCacheIs(id, name);
    return;
  }
  // The row is gone, so the cache is the only place that still links the identifier to its name.
  Kel::String8 const* cached = cache_.find(id);
  if (!cached) {
    KTRACE(trace, 0, unknown, handleSignature << " delete vrfId: " << id.value() << " could not find vrfName");
    return;
  }
  Kel::String8 name = *cached;
  VrfId id2 = nameToIdMap_->vrfNameToId(name);
  // The name is deleted only while it still points at this identifier. If red moved from 5 to 9
  // and row 9 was handled first, the removal of 5 must not take away the newer entry.
  if (id2 == id) {
    deleteName(id, name, handleSignature);
  } else {
    KTRACE(trace, 3, unknown, handleSignature << " delete vrfId: " << id.value() << " vrfName: " << name);
    KTRACE(trace, 3, unknown,
           "ReverseMapper::handleVrfIdToName vrfId mismatch between nameToIdMap vrfId "
               << id2.value() << " and vrfId getting deleted " << id.value() << ". Skipping deletion from nameToIdMap");
    // Fine when the name was added again under id2 and that was handled already.
    Kel::String8 const* again = cache_.find(id2);
    // A disagreement between map and cache is only reported on stderr; the call carries on.
    if (!again || *again != name) {
      Kel::String8 line = "Failed(vrfIdToNameCache( vrfId2 ) == vrfName)  vrfIdToNameCache( " +
                          std::to_string(id2.value()) + " ) is " + (again ? *again : Kel::String8()) + " vrfName " +
                          name + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // Done in both cases, since the identifier no longer has a row.
  vrfIdToNameCacheDel(id);
}

Kel::String8 ReverseMapper::vrfIdToNameCache(VrfId id) const {
  Kel::String8 const* name = cache_.find(id);
  return name ? *name : Kel::String8();
}

void ReverseMapper::vrfIdToNameCacheIs(VrfId id, Kel::String8 const& name) {
  if (Kel::String8* stored = cache_.find(id))
    *stored = name;
  else
    cache_.insert(id, name);
}

// Returns the removed name, or an empty string if the identifier was not cached.
Kel::String8 ReverseMapper::vrfIdToNameCacheDel(VrfId id) {
  Kel::String8 name;
  cache_.erase(id, &name);
  return name;
}

Kel::String8 ReverseMapper::vrfIdToNameCacheDel(VrfIdToNameCacheIterator& it) {
  Kel::String8 name;
  cache_.erase(it, &name);
  return name;
}

void ReverseMapper::vrfIdToNameCacheDelAll() {
  for (VrfIdToNameCacheIterator it = cache_.begin(); it.valid(); ++it) vrfIdToNameCacheDel(it);
}

}  // namespace VrfIdMap
}  // namespace Vrf
