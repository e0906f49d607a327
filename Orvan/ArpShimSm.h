#pragma once
// The ARP shim: mirrors the rows of the shared ARP table into the neighbour directories of
// this process. Rows of VRF 0 go to one NeighborDir (arpStatus), rows of any other VRF to the
// NeighborDir of that VRF's name inside an ArpVrfStatusDir (arpVrfStatusDir); inside a
// directory, to the ArpIntfStatus of the row's interface name.
//
// VRF identifiers become names through the shared VRF table. The shim keeps its own name map,
// fed by a reverse mapper, whose changes tell it when a name appears (its rows are copied,
// also those dropped earlier for want of a name) or goes (its directory is removed). For the
// copy it keeps, per table and VRF identifier, the keys it has seen: at its replay, those it
// could not mirror, and those whose mirroring added an entry (a changed row whose entry is
// there is known already). A name published late thus costs that VRF's rows, not a walk of
// the whole table; each key is looked up afresh, and a row not delivered yet comes by its
// delivery.
//
// Rows come from another process and are not trusted: a row whose family does not match its
// table ("arpEntry" IPv4, "neighborEntry" IPv6) or whose interface has no name in this
// process's registry is skipped with a trace on every path. A VRF name published again under
// a new identifier leaves its directory holding exactly the rows of the new identifier,
// whichever of the two changes arrives first.
//
// The shim writes the directories and never the tables. It holds the tables and directories
// it was given, owns its two reactors and its reverse mapper, and leaves the directories'
// contents in place when it goes.
#include <Kel/HashMap.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>
#include <Orvan/ArpTable.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <unordered_map>
#include <vector>

namespace Arp {

class ArpShimSm : public Kel::PtrInterface {
 public:
  using VrfId = Vrf::VrfIdMap::VrfId;

  // Builds the shim (which replays the tables) and switches its notifications on. Stops the
  // process unless v4 or v6 is set, arpDrumo and vrfIdMap are given, arpStatus is given
  // unless vrfOfInterest names a VRF other than "default", and arpVrfStatusDir is given
  // unless vrfOfInterest is "default".
  static Kel::Ptr<ArpShimSm> ArpShimSmIs(Kel::Ptr<Table::Status const> const& arpDrumo,
                                         Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap,
                                         Kel::String8 vrfOfInterest, bool v4, bool v6,
                                         Kel::Ptr<NeighborDir> const& arpStatus,
                                         Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir);

  Kel::Ptr<Table::Status const> arpDrumo() const;
  Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap() const noexcept { return vrfIdMap_; }
  // Empty: every VRF.
  Kel::String8 const& vrfOfInterest() const noexcept { return vrfOfInterest_; }
  bool v4() const noexcept { return v4_; }
  bool v6() const noexcept { return v6_; }
  Kel::Ptr<NeighborDir> const& arpStatus() const noexcept { return arpStatus_; }
  Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir() const noexcept { return arpVrfStatusDir_; }
  Kel::Ptr<Vrf::VrfIdMap::NameToIdMap> vrfNameToIdMap() const;
  Kel::Ptr<Vrf::VrfIdMap::ReverseMapper> const& vrfIdReverseMapper() const noexcept { return reverseMapper_; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  // The reactor on the table (a new one, moved, or removed for null).
  void arpDrumoIs(Kel::Ptr<Table::Status const> const& status);
  Kel::Ptr<Table::Status const> arpDrumoDel();
  void vrfNameToIdMapIs(Kel::Ptr<Vrf::VrfIdMap::NameToIdMap> const& map);
  Kel::Ptr<Vrf::VrfIdMap::NameToIdMap> vrfNameToIdMapDel();
  // The present mapper when made from these two, otherwise a new one in its place.
  Kel::Ptr<Vrf::VrfIdMap::ReverseMapper> vrfIdReverseMapperIs(Kel::Ptr<Vrf::VrfIdMap::Status const> const& status,
                                                              Kel::Ptr<Vrf::VrfIdMap::NameToIdMap> const& nameToIdMap);
  // Detached, its notifications off.
  Kel::Ptr<Vrf::VrfIdMap::ReverseMapper> vrfIdReverseMapperDel();

  bool hasNotificationActive() const noexcept { return notificationActive_; }
  // A change reaches the table's reactor, the name map's reactor and the reverse mapper.
  void hasNotificationActiveIs(bool active);

  void handleInitialized();
  void handleArpEntry(Table::ArpKey const& key);
  void handleNeighEntry(Table::ArpKey const& key);
  void handleVrfName(Kel::String8 vrfName);
  void handleVrfCreate(Kel::String8 vrfName, VrfId vrfId);
  void handleVrfDelete(Kel::String8 vrfName);
  void addArpOrNeighEntry(Table::ArpEntry const& entry, bool isArp);
  void delArpOrNeighEntry(Table::ArpKey const& key, bool isArp);
  bool isVrfOfInterest(Kel::String8 const& vrfName) const noexcept {
    return vrfOfInterest_.empty() || vrfName == vrfOfInterest_;
  }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  ~ArpShimSm() override;

 private:
  class KelArpDrumo;
  class KelVrfNameToIdMap;
  // The keys of one table the shim has seen, and per VRF identifier the order they came in. A
  // VRF's list keeps the keys deleted since (and a key added again twice) until it holds twice
  // its live keys or is read.
  class KeyIndex {
   public:
    void add(Table::ArpKey const& key);
    void del(Table::ArpKey const& key);
    // The live keys of the VRF, each once.
    std::vector<Table::ArpKey> keys(VrfId id);

   private:
    struct Vrf {
      std::vector<Table::ArpKey> keys;
      U32 live = 0;
    };
    void compact(Vrf& vrf);
    Kel::HashMap<Table::ArpKey, bool> keys_;
    std::unordered_map<U32, Vrf> byVrf_;
  };
  // Where one row goes.
  struct Place {
    Kel::String8 vrfName;
    Kel::String8 intfName;
    Kel::Ptr<NeighborDir> dir;  // null when the VRF has no directory yet
  };

  ArpShimSm(Kel::Ptr<Table::Status const> const& arpDrumo, Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap,
            Kel::String8 vrfOfInterest, bool v4, bool v6, Kel::Ptr<NeighborDir> const& arpStatus,
            Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir);
  Table::Status const* table() const noexcept;
  void handleEntry(Table::ArpKey const& key, bool isArp);
  void replay(Table::Status::Table const& rows, bool isArp);
  // remember: index the key whatever happens (the replay).
  void addEntry(Table::ArpEntry const& entry, bool isArp, bool remember);
  bool mirrors(Table::ArpKey const& key, bool isArp) const;
  bool placeOf(Table::ArpKey const& key, char const* signature, Place* place) const;
  // Both stop once the shim no longer reads `from`, the table `rows` belongs to.
  void pruneVrf(Table::Status const& from, Table::Status::Table const& rows, NeighborDir& dir, VrfId vrfId,
                bool isArp);
  void copyVrf(Table::Status const& from, Table::Status::Table const& rows, NeighborDir& dir,
               Kel::String8 const& vrfName, VrfId vrfId, bool isArp);
  KeyIndex& index(bool isArp) noexcept { return isArp ? arpKeys_ : neighborKeys_; }

  Kel::Ptr<KelArpDrumo> kelArpDrumo_;
  Kel::Ptr<Vrf::VrfIdMap::Status const> vrfIdMap_;
  Kel::String8 vrfOfInterest_;
  bool v4_;
  bool v6_;
  Kel::Ptr<NeighborDir> arpStatus_;
  Kel::Ptr<ArpVrfStatusDir> arpVrfStatusDir_;
  Kel::Ptr<KelVrfNameToIdMap> kelVrfNameToIdMap_;
  Kel::Ptr<Vrf::VrfIdMap::ReverseMapper> reverseMapper_;
  bool initialized_ = false;
  bool notificationActive_ = false;
  KeyIndex arpKeys_;
  KeyIndex neighborKeys_;
};

// The same as ArpShimSm::ArpShimSmIs.
Kel::Ptr<ArpShimSm> arpShimSmFactory(Kel::Ptr<Table::Status const> const& arpDrumo,
                                     Kel::Ptr<Vrf::VrfIdMap::Status const> const& vrfIdMap, Kel::String8 vrfOfInterest,
                                     bool v4, bool v6, Kel::Ptr<NeighborDir> const& arpStatus,
                                     Kel::Ptr<ArpVrfStatusDir> const& arpVrfStatusDir);

}  // namespace Arp
