/*
 * Mirrors ARP and neighbor rows, keyed by VRF and interface identifiers, into directories keyed by
 * VRF and interface names. A table change reaches handleEntry as a bare key; the row is read
 * again, and its presence decides between adding and deleting. VRF names take a second path: the
 * reverse mapper fills a name-to-identifier map, whose reactor calls handleVrfName to fill or
 * remove a VRF's directory. The two paths share the key index, which lets a name that comes after
 * its rows find them. The table reactor must exist before handleInitialized runs, since the shim
 * reads its table through it.
 */
#include <Orvan/ArpShimSm.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <algorithm>

namespace Arp {
namespace {

using Table::ArpKey;
using Vrf::VrfIdMap::NameToIdMap;
using Vrf::VrfIdMap::ReverseMapper;

Kel::TraceHandle const trace("ArpShim");
char const unknown[] = "<unknown>";

// Text for the trace lines; nothing depends on it matching a declaration.
char const initSig[] = "void Arp::ArpShimSm::handleInitialized()";
char const createSig[] = "void Arp::ArpShimSm::handleVrfCreate(Kel::String, Vrf::VrfIdMap::VrfId)";
char const deleteSig[] = "void Arp::ArpShimSm::handleVrfDelete(Kel::String)";
char const nameSig[] = "void Arp::ArpShimSm::handleVrfName(Kel::String)";
char const arpSig[] = "void Arp::ArpShimSm::handleArpEntry(const Arp::Table::ArpKey&)";
char const neighSig[] = "void Arp::ArpShimSm::handleNeighEntry(const Arp::Table::ArpKey&)";
char const addSig[] = "void Arp::ArpShimSm::addArpOrNeighEntry(const Arp::Table::ArpEntry&, bool)";
char const delSig[] = "void Arp::ArpShimSm::delArpOrNeighEntry(const Arp::Table::ArpKey&, bool)";
char const notOfInterest[] = " update not for vrf of interest: ";

// What a lookup of an absent key or identifier gives.
Table::ArpEntry const none;
Vrf::VrfIdMap::VrfEntry const noVrf;

// Attribute identifiers count up from the framework's first one, so attr(9) is
// Kel::firstAttributeId + 9.
constexpr Kel::AttributeId attr(U32 n) { return Kel::firstAttributeId + n; }
Kel::TypeInfo const shimType("Arp::ArpShimSm", nullptr,
                             {{"arpDrumo", attr(0)}, {"vrfIdMap", attr(1)}, {"vrfOfInterest", attr(2)},
                              {"v4", attr(3)}, {"v6", attr(4)}, {"arpStatus", attr(5)},
                              {"arpVrfStatusDir", attr(6)}, {"vrfNameToIdMap", attr(7)},
                              {"vrfIdReverseMapper", attr(8)}, {"initialized", attr(9)}});

}  // namespace

// --- the reactors ---------------------------------------------------------------------------

class ArpShimSm::KelArpDrumo : public Table::Status::NotifieeConst {
 public:
  // Hands the keys of changed rows to the shim. It can outlive its place in the shim if something
  // else still holds it, so each delivery tests the back pointer first.
  KelArpDrumo(Kel::Ptr<Table::Status const> const& s, ArpShimSm* shim) : NotifieeConst(s), shim_(shim) {}
  void shimIs(ArpShimSm* shim) noexcept { shim_ = shim; }
  void onArpEntry(ArpKey const& key) override {
    if (shim_) shim_->handleArpEntry(key);
  }
  void onNeighborEntry(ArpKey const& key) override {
    if (shim_) shim_->handleNeighEntry(key);
  }
  // A change of a table as a whole carries no key to mirror.
  void onArpEntrykelImmediate() override {}
  void onNeighborEntrykelImmediate() override {}

 private:
  ArpShimSm* shim_;  // plain back pointer, cleared by the shim's destructor
};

// Passes on the name alone, for an added as for a removed mapping; handleVrfName looks up which of
// the two it was.
class ArpShimSm::KelVrfNameToIdMap : public NameToIdMap::Notifiee {
 public:
  KelVrfNameToIdMap(Kel::Ptr<NameToIdMap> const& m, ArpShimSm* shim) : Notifiee(m.ptr()), shim_(shim) {}
  void shimIs(ArpShimSm* shim) noexcept { shim_ = shim; }
  void onVrfNameToId(Kel::String8 const& name) override {
    if (shim_) shim_->handleVrfName(name);
  }
  void onVrfNameToIdkelImmediate() override {}

 private:
  ArpShimSm* shim_;  // plain back pointer, cleared by the shim's destructor
};

// --- the key index --------------------------------------------------------------------------

void ArpShimSm::KeyIndex::add(ArpKey const& key) {
  // A key already present is not counted again, so live is the number of distinct keys the VRF has
  // in keys_.
  if (!keys_.insert(key, true).second) return;
  Vrf& vrf = byVrf_[key.vrfId().value()];
  vrf.keys.push_back(key);
  ++vrf.live;
}

// The key leaves keys_ at once but stays in the VRF's vector, as searching the vector on each
// deletion would be slow. Stale keys are swept out when they outnumber the live ones: with 5 in
// the vector, the deletions down to 4 and 3 live leave it alone, and at 2 live 5 > 4 compacts it.
void ArpShimSm::KeyIndex::del(ArpKey const& key) {
  if (!keys_.erase(key)) return;
  auto vrf = byVrf_.find(key.vrfId().value());
  // The find above needs no test: a key that was in keys_ was counted by add(), and the VRF's
  // record stays while its count is above zero.
  if (--vrf->second.live == 0) {
    byVrf_.erase(vrf);
  } else if (vrf->second.keys.size() > 2 * size_t(vrf->second.live)) {
    compact(vrf->second);
  }
}

// A key deleted and added again before a sweep is in the vector twice. Sorting puts the copies
// side by side for unique, and the last step drops keys no longer in keys_, after which the
// vector's size equals live.
void ArpShimSm::KeyIndex::compact(Vrf& vrf) {
  std::sort(vrf.keys.begin(), vrf.keys.end());
  vrf.keys.erase(std::unique(vrf.keys.begin(), vrf.keys.end()), vrf.keys.end());
  std::erase_if(vrf.keys, [&](ArpKey const& k) { return !keys_.find(k); });
}

// Returns a sorted copy, so copyVrf can delete from the index while it walks the result.
std::vector<ArpKey> ArpShimSm::KeyIndex::keys(VrfId id) {
  auto vrf = byVrf_.find(id.value());
  if (vrf == byVrf_.end()) return {};
  compact(vrf->second);
  return vrf->second.keys;
}

// --- construction, attributes -----------------------------------------------------------------

Kel::Ptr<ArpShimSm> ArpShimSm::ArpShimSmIs(Kel::Ptr<Table::Status const> const& arpDrumo,
                                           Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap,
                                           Kel::String8 vrfOfInterest, bool v4, bool v6,
                                           Kel::Ptr<NeighborDir> const& arpStatus,
                                           Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir) {
  Kel::Ptr<ArpShimSm> shim = new ArpShimSm(arpDrumo, vrfIdMap, std::move(vrfOfInterest), v4, v6, arpStatus,
                                           arpVrfStatusDir);
  // By now the constructor has mirrored the rows already in the table; this turns on the
  // notifications that follow.
  shim->hasNotificationActiveIs(true);
  return shim;
}

Kel::Ptr<ArpShimSm> arpShimSmFactory(Kel::Ptr<Table::Status const> const& arpDrumo,
                                     Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap, Kel::String8 vrfOfInterest,
                                     bool v4, bool v6, Kel::Ptr<NeighborDir> const& arpStatus,
                                     Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir) {
  return ArpShimSm::ArpShimSmIs(arpDrumo, vrfIdMap, std::move(vrfOfInterest), v4, v6, arpStatus, arpVrfStatusDir);
}

ArpShimSm::ArpShimSm(Kel::Ptr<Table::Status const> const& arpDrumo,
                     Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap, Kel::String8 vrfOfInterest, bool v4,
                     bool v6, Kel::Ptr<NeighborDir> const& arpStatus, Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir)
    : vrfIdMap_(vrfIdMap),
      vrfOfInterest_(std::move(vrfOfInterest)),
      v4_(v4),
      v6_(v6),
      arpStatus_(arpStatus),
      arpVrfStatusDir_(arpVrfStatusDir) {
  // Comes before handleInitialized, which asserts that there is a table and replays from it.
  if (arpDrumo) kelArpDrumo_ = new KelArpDrumo(arpDrumo, this);
  handleInitialized();
}

// Each reactor retired and cut from the shim; the directories keep what it wrote.
ArpShimSm::~ArpShimSm() {
  arpDrumoDel();
  vrfNameToIdMapDel();
  vrfIdReverseMapperDel();
}

Kel::TypeInfo const& ArpShimSm::fwkType() const { return shimType; }

// The reactor's notifier is the one record of the current table, so without a reactor there is no
// table.
Table::Status const* ArpShimSm::table() const noexcept { return kelArpDrumo_ ? kelArpDrumo_->notifier() : nullptr; }

Kel::Ptr<Table::Status const> ArpShimSm::arpDrumo() const { return table(); }

// Null retires the reactor, a first table makes one, and a different table moves the existing one
// over. Setting the table it already has does nothing.
void ArpShimSm::arpDrumoIs(Kel::Ptr<Table::Status const> const& status) {
  if (!status) {
    arpDrumoDel();
  } else if (!kelArpDrumo_) {
    kelArpDrumo_ = new KelArpDrumo(status, this);
  } else if (kelArpDrumo_->notifier() != status.ptr()) {
    kelArpDrumo_->notifierIs(status);
  }
}

Kel::Ptr<Table::Status const> ArpShimSm::arpDrumoDel() {
  // Read before the reactor goes, because arpDrumo() finds the table through it.
  Kel::Ptr<Table::Status const> old = arpDrumo();
  if (kelArpDrumo_) {
    kelArpDrumo_->zombieIs(true);
    // Dropping the Ptr below may not destroy the reactor, so its way back to the shim is cut
    // first.
    kelArpDrumo_->shimIs(nullptr);
    kelArpDrumo_ = nullptr;
  }
  return old;
}

Kel::Ptr<NameToIdMap> ArpShimSm::vrfNameToIdMap() const {
  return kelVrfNameToIdMap_ ? kelVrfNameToIdMap_->notifier() : nullptr;
}

// Follows the same cases as arpDrumoIs: null removes, the first map makes a reactor, another map
// moves it, the same map changes nothing.
void ArpShimSm::vrfNameToIdMapIs(Kel::Ptr<NameToIdMap> const& map) {
  if (!map) {
    vrfNameToIdMapDel();
  } else if (!kelVrfNameToIdMap_) {
    kelVrfNameToIdMap_ = new KelVrfNameToIdMap(map, this);
  } else if (kelVrfNameToIdMap_->notifier() != map.ptr()) {
    kelVrfNameToIdMap_->notifierIs(map.ptr());
  }
}

Kel::Ptr<NameToIdMap> ArpShimSm::vrfNameToIdMapDel() {
  Kel::Ptr<NameToIdMap> old = vrfNameToIdMap();
  if (kelVrfNameToIdMap_) {
    kelVrfNameToIdMap_->zombieIs(true);
    kelVrfNameToIdMap_->shimIs(nullptr);
    kelVrfNameToIdMap_ = nullptr;
  }
  return old;
}

Kel::Ptr<ReverseMapper> ArpShimSm::vrfIdReverseMapperIs(Kel::Ptr<Vrf::VrfIdMap::Status const> const& status,
                                                        Kel::Ptr<NameToIdMap> const& nameToIdMap) {
  // The same pair of table and map keeps the running mapper. Any other pair retires it first, so
  // two mappers do not write for the shim at the same time.
  if (reverseMapper_ && reverseMapper_->status().ptr() == status.ptr() &&
      reverseMapper_->nameToIdMap().ptr() == nameToIdMap.ptr())
    return reverseMapper_;
  vrfIdReverseMapperDel();
  reverseMapper_ = ReverseMapper::ReverseMapperIs(status, nameToIdMap);
  reverseMapper_->hasNotificationActiveIs(true);
  return reverseMapper_;
}

Kel::Ptr<ReverseMapper> ArpShimSm::vrfIdReverseMapperDel() {
  // The local Ptr keeps the mapper alive for the switch-off and the return, while the member is
  // already null for any code that runs meanwhile.
  Kel::Ptr<ReverseMapper> old = reverseMapper_;
  reverseMapper_ = nullptr;
  if (old) old->hasNotificationActiveIs(false);
  return old;
}

void ArpShimSm::hasNotificationActiveIs(bool active) {
  // Repeating the current state is not passed on to the reactors or the mapper.
  if (active == notificationActive_) return;
  notificationActive_ = active;
  if (kelArpDrumo_) kelArpDrumo_->hasNotificationActiveIs(active);
  if (kelVrfNameToIdMap_) kelVrfNameToIdMap_->hasNotificationActiveIs(active);
  if (reverseMapper_) reverseMapper_->hasNotificationActiveIs(active);
}

// --- the handlers ---------------------------------------------------------------------------

void ArpShimSm::handleInitialized() {
  KTRACE(trace, 2, unknown,
         initSig << " v4: " << v4_ << " v6: " << v6_
                 << " vrf(s) of interest: " << (vrfOfInterest_.empty() ? Kel::String8("<ALL>") : vrfOfInterest_));
  KEL_ASSERT(v4() || v6());
  KEL_ASSERT(arpDrumo());
  KEL_ASSERT(vrfIdMap());
  // An empty name means every VRF, so both destinations are needed. "default" alone is written to
  // arpStatus, and any other single VRF to its directory under arpVrfStatusDir.
  if (vrfOfInterest_.empty()) {
    KEL_ASSERT(arpStatus());
    KEL_ASSERT(arpVrfStatusDir());
  } else if (vrfOfInterest_ == "default") {
    KEL_ASSERT(arpStatus());
  } else {
    KEL_ASSERT(arpVrfStatusDir());
  }
  Kel::Ptr<NameToIdMap> map = Vrf::VrfIdMap::nameToIdMapFactory();
  // The map is new and still empty. Its reactor has to be attached before the mapper starts to
  // fill it.
  vrfNameToIdMapIs(map);
  // Its replay names every VRF of the table now; handleVrfCreate leaves them to the replay
  // below, which copies each row once.
  vrfIdReverseMapperIs(vrfIdMap_, map);
  // Up to here handleVrfCreate returns early; from here on, a new name copies its rows itself.
  initialized_ = true;
  if (v4_) replay(table()->arpEntryTable(), true);
  if (v6_) replay(table()->neighborEntryTable(), false);
}

void ArpShimSm::replay(Table::Status::Table const& rows, bool isArp) {
  // A corruption ends this table's replay; the handler has the report.
  rows.safeForEach([&](Table::ArpEntry const& row) { addEntry(row, isArp, true); });
}

void ArpShimSm::handleArpEntry(ArpKey const& key) { handleEntry(key, true); }

void ArpShimSm::handleNeighEntry(ArpKey const& key) { handleEntry(key, false); }

// Every write into a directory tells its watchers, which may release the shim, switch it off or
// take its table away: the handlers keep the shim to their end, and stop writing what they
// read from a table the shim no longer has.
void ArpShimSm::handleEntry(ArpKey const& key, bool isArp) {
  Kel::Keep const keep(this);
  KTRACE(trace, 6, unknown, (isArp ? arpSig : neighSig) << " key: " << key);
  // A delivery says which key changed but not how, so several changes to one row come down to its
  // present state. Without a table the row reads as absent too, and the deletion path runs.
  Table::Status const* s = table();
  // A corrupt table reads as an absent row, and the key is deleted.
  Table::ArpEntry const row = !s ? none : isArp ? s->arpEntry(key) : s->neighborEntry(key);
  if (row == none)
    delArpOrNeighEntry(key, isArp);
  else
    addArpOrNeighEntry(row, isArp);
}

// Adding and deleting both pass this filter, so a key that would not be mirrored is not deleted
// from the directories either.
bool ArpShimSm::mirrors(ArpKey const& key, bool isArp) const {
  if (isArp ? !v4_ : !v6_) {
    KTRACE(trace, 6, unknown, "  don't care about this IP version");
    return false;
  }
  // Read as the other family, the address would become 0.0.0.0 or ::, and its deletion would
  // remove what is filed there.
  if (key.addr().af() != (isArp ? Orvan::AddressFamily::ipv4 : Orvan::AddressFamily::ipv6)) {
    KTRACE(trace, 6, unknown, "  address family does not match the table");
    return false;
  }
  return true;
}

// Turns a key's identifiers into a directory and an interface name. A true result can still leave
// dir null, when the VRF has a name but no directory yet: addEntry then makes one, and a deletion
// has nothing to do.
bool ArpShimSm::placeOf(ArpKey const& key, char const* signature, Place* place) const {
  VrfId const id = key.vrfId();
  // The default VRF is known by its identifier and needs no row in the VRF table.
  if (id == VrfId::defaultVrf()) {
    place->vrfName = "default";
    if (!isVrfOfInterest(place->vrfName)) {
      KTRACE(trace, 8, unknown, signature << notOfInterest << place->vrfName);
      return false;
    }
    place->dir = arpStatus_;
  } else {
    // A corrupt VRF table reads as an unknown identifier.
    Vrf::VrfIdMap::VrfEntry const vrf = vrfIdMap_->vrfIdToName(id);
    if (vrf == noVrf) {
      KTRACE(trace, 6, unknown, "  can't find vrf name for vrf id: " << id.value());
      return false;
    }
    place->vrfName = vrf.nameString();
    // The directory of VRFs may be absent only when "default" alone is of interest, which a
    // row naming another identifier "default" must not reach.
    if (!isVrfOfInterest(place->vrfName) || !arpVrfStatusDir_) {
      KTRACE(trace, 8, unknown, signature << notOfInterest << place->vrfName);
      return false;
    }
    place->dir = arpVrfStatusDir_->vrfStatus(place->vrfName);
  }
  if (!Table::intfIdName(key.intfId(), &place->intfName)) {
    KTRACE(trace, 6, unknown, "  no interface name for intfId " << Table::intfIdText(key.intfId()));
    return false;
  }
  return true;
}

void ArpShimSm::addArpOrNeighEntry(Table::ArpEntry const& entry, bool isArp) { addEntry(entry, isArp, false); }

void ArpShimSm::addEntry(Table::ArpEntry const& entry, bool isArp, bool remember) {
  Kel::Keep const keep(this);
  // Held, as the copy of a VRF holds it: a table taken away meanwhile and another made at its
  // address would pass for the one read.
  Kel::Ptr<Table::Status const> const from = table();
  KTRACE(trace, 6, unknown, addSig << " arp entry: " << entry);
  ArpKey const key = entry.key();
  if (!mirrors(key, isArp)) return;
  // Keys are remembered for the copy a late VRF name starts: at the replay, when they cannot be
  // mirrored, and when their mirroring adds an entry. A changed row whose entry is there is
  // known from before, and the lookup is spared on the path of every delivery.
  if (remember) index(isArp).add(key);
  Place p;
  if (!placeOf(key, addSig, &p)) {
    index(isArp).add(key);
    return;
  }
  // Not the default VRF here: handleInitialized asserts arpStatus whenever "default" is of
  // interest. placeOf has also found arpVrfStatusDir_ set, so it can be used below.
  if (!p.dir) {
    KTRACE(trace, 6, unknown, "  creating vrfStatus for vrf " << p.vrfName);
    p.dir = arpVrfStatusDir_->vrfStatusIs(p.vrfName);
    if (table() != from.ptr()) return;
  }
  Kel::Ptr<ArpIntfStatus> intf = p.dir->arpIntfStatus(p.intfName);
  if (!intf) {
    KTRACE(trace, 6, unknown, "  creating arpIntfStatus for " << p.intfName);
    intf = p.dir->arpIntfStatusIs(p.intfName);
    if (table() != from.ptr()) return;
  }
  // The count tells an addition from an overwrite: 3 before and 4 after is a new entry, whose key
  // is remembered, while 4 and 4 is a changed one.
  U32 const before = isArp ? intf->arpEntries() : intf->ip6NeighborEntries();
  if (isArp)
    intf->arpEntryIs(ArpEntryStatus(key.addr().v4Addr(), entry.ethAddr(), entry.isStatic()));
  else
    intf->ip6NeighborEntryIs(NeighborEntryStatus(key.addr().v6Addr(), entry.ethAddr(), entry.isStatic()));
  if ((isArp ? intf->arpEntries() : intf->ip6NeighborEntries()) != before) index(isArp).add(key);
}

void ArpShimSm::delArpOrNeighEntry(ArpKey const& key, bool isArp) {
  Kel::Keep const keep(this);
  KTRACE(trace, 6, unknown, delSig << " arp key: " << key);
  if (!mirrors(key, isArp)) return;
  // Comes before placeOf, because the key must be forgotten even when its VRF or interface has no
  // name; a later copy would otherwise look it up for nothing.
  index(isArp).del(key);
  Place p;
  if (!placeOf(key, delSig, &p)) return;
  if (!p.dir) {
    KTRACE(trace, 6, unknown, "  can't find vrfStatus entry for vrf " << p.vrfName);
    return;
  }
  Kel::Ptr<ArpIntfStatus> intf = p.dir->arpIntfStatus(p.intfName);
  if (!intf) {
    KTRACE(trace, 6, unknown, "  can't find arpIntfStatus entry for " << p.intfName);
    return;
  }
  if (isArp)
    intf->arpEntryDel(key.addr().v4Addr());
  else
    intf->ip6NeighborEntryDel(key.addr().v6Addr());
  // The interface goes with its last entry of either family: with no ARP entries but one neighbor
  // left, it stays. The VRF's directory stays even when empty.
  if (intf->arpEntries() == 0 && intf->ip6NeighborEntries() == 0) p.dir->arpIntfStatusDel(p.intfName);
}

// Null for the identifier means the mapping is gone, as does a missing map. The name is taken by
// value, so it can be moved on to the handler that is chosen.
void ArpShimSm::handleVrfName(Kel::String8 vrfName) {
  Kel::Keep const keep(this);
  if (!isVrfOfInterest(vrfName)) {
    KTRACE(trace, 8, unknown, nameSig << notOfInterest << vrfName);
    return;
  }
  Kel::Ptr<NameToIdMap> map = vrfNameToIdMap();
  VrfId const id = map ? map->vrfNameToId(vrfName) : VrfId::null();
  if (id != VrfId::null())
    handleVrfCreate(std::move(vrfName), id);
  else
    handleVrfDelete(std::move(vrfName));
}

void ArpShimSm::handleVrfCreate(Kel::String8 vrfName, VrfId vrfId) {
  Kel::Keep const keep(this);
  KTRACE(trace, 5, unknown, createSig << " vrf: " << vrfName << " id: " << vrfId.value());
  if (!initialized_) {
    KTRACE(trace, 5, unknown, "  shim sm not initialized");
    return;
  }
  Kel::Ptr<NeighborDir> dir;
  // Stays true for the default VRF, whose directory is not made here. It turns false for a
  // directory about to be created, which has nothing to prune.
  bool existed = true;
  if (vrfId == VrfId::defaultVrf()) {
    dir = arpStatus_;
  } else if (arpVrfStatusDir_) {
    dir = arpVrfStatusDir_->vrfStatus(vrfName);
    existed = bool(dir);
    if (!existed) dir = arpVrfStatusDir_->vrfStatusIs(vrfName);
  }
  // Held: a watcher may take it away from the shim while its rows are read.
  Kel::Ptr<Table::Status const> const s = table();
  // dir is null when a VRF other than the default arrives and there is no directory of VRFs to
  // hold it.
  if (!dir || !s) return;
  for (bool const isArp : {true, false}) {
    if (table() != s.ptr()) return;
    if (isArp ? !v4_ : !v6_) continue;
    Table::Status::Table const& rows = isArp ? s->arpEntryTable() : s->neighborEntryTable();
    // The try is inside the loop, so corruption found in one table is reported to that table and
    // the other family still gets its turn.
    try {
      // The directory may still hold the rows of the name's previous identifier, whose
      // deletions would later find no name.
      if (existed) pruneVrf(*s, rows, *dir, vrfId, isArp);
      copyVrf(*s, rows, *dir, vrfName, vrfId, isArp);
    } catch (Fenna::CorruptionDetectedException const& e) {
      rows.corruptionReport(e.what());
    }
  }
}

void ArpShimSm::pruneVrf(Table::Status const& from, Table::Status::Table const& rows, NeighborDir& dir, VrfId vrfId,
                         bool isArp) {
  for (auto it = dir.arpIntfStatusIter(); it.valid(); ++it) {
    if (table() != &from) return;
    Kel::Name const intfName = it.key();
    Orvan::IntfId intfId;
    // Directories are keyed by interface name and rows by identifier, so the name is converted
    // back to build the keys to look for.
    try {
      intfId = Orvan::IntfId(intfName);
    } catch (Kel::RangeException const&) {
      continue;  // no row names it: not the shim's
    }
    Kel::Ptr<ArpIntfStatus> intf = it.value();
    bool removed = false;
    if (isArp) {
      for (auto e = intf->arpEntryIter(); e.valid(); ++e) {
        Orvan::IpAddr const a = e.key();
        if (rows.contains(ArpKey(vrfId, intfId, a))) continue;
        intf->arpEntryDel(a);
        removed = true;
        if (table() != &from) return;
      }
    } else {
      for (auto e = intf->ip6NeighborEntryIter(); e.valid(); ++e) {
        Orvan::Ip6Addr const a = e.key();
        if (rows.contains(ArpKey(vrfId, intfId, a))) continue;
        intf->ip6NeighborEntryDel(a);
        removed = true;
        if (table() != &from) return;
      }
    }
    // An interface that was already empty before this pass is left alone.
    if (removed && intf->arpEntries() == 0 && intf->ip6NeighborEntries() == 0) dir.arpIntfStatusDel(intfName);
  }
}

void ArpShimSm::copyVrf(Table::Status const& from, Table::Status::Table const& rows, NeighborDir& dir,
                        Kel::String8 const& vrfName, VrfId vrfId, bool isArp) {
  // Rows not delivered yet are not in the index; they come by their delivery.
  for (ArpKey const& key : index(isArp).keys(vrfId)) {
    if (table() != &from) return;
    Table::ArpEntry const row = rows.lookup(key);
    if (row == none) {
      // The row is gone though its key was remembered, so the index is corrected here.
      index(isArp).del(key);
      continue;
    }
    Kel::String8 intfName;
    if (!Table::intfIdName(key.intfId(), &intfName)) {
      KTRACE(trace, 6, unknown, "  no interface name for intfId " << Table::intfIdText(key.intfId()));
      // The key stays in the index, so a later copy of this VRF tries it again.
      continue;
    }
    Kel::Ptr<ArpIntfStatus> intf = dir.arpIntfStatusIs(intfName);
    if (table() != &from) return;
    if (isArp) {
      ArpEntryStatus const e(key.addr().v4Addr(), row.ethAddr(), row.isStatic());
      KTRACE(trace, 9, unknown, "  adding arp entry on vrf " << vrfName << ", " << intfName << ": " << e);
      intf->arpEntryIs(e);
    } else {
      NeighborEntryStatus const e(key.addr().v6Addr(), row.ethAddr(), row.isStatic());
      KTRACE(trace, 9, unknown, "  adding neighbor entry on vrf " << vrfName << ", " << intfName << ": " << e);
      intf->ip6NeighborEntryIs(e);
    }
  }
}

void ArpShimSm::handleVrfDelete(Kel::String8 vrfName) {
  Kel::Keep const keep(this);
  KTRACE(trace, 5, unknown, deleteSig << " vrf: " << vrfName);
  // The default VRF's directory is never removed.
  if (vrfName == "default") return;
  if (!arpVrfStatusDir_ || !arpVrfStatusDir_->vrfStatus(vrfName)) {
    KTRACE(trace, 5, unknown, "  can't find vrfStatus entry for vrf " << vrfName);
    return;
  }
  // The interfaces below go with the directory, but the index keeps its keys. If the name comes
  // back with the same identifier, handleVrfCreate can fill a new directory without waiting for
  // the rows to be delivered again.
  arpVrfStatusDir_->vrfStatusDel(vrfName);
}

}  // namespace Arp
