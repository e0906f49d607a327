/*
 * Registers the per-interface status, the neighbor directory and the per-VRF directory as Kel
 * entity types, and creates the two directories on request. Each class returns one shared
 * registration from both of its type lookups.
 */
#include <Orvan/NeighborDir.h>

namespace Arp {

namespace {
// Keeps ARP entries and IPv6 neighbor entries as separate attributes, each with its own id.
Kel::TypeInfo const arpIntfStatusType("Arp::ArpIntfStatus", &Kel::Entity::typeInfo(),
                                      {{"arpEntry", ArpIntfStatus::arpEntryId},
                                       {"ip6NeighborEntry", ArpIntfStatus::ip6NeighborEntryId}});
Kel::TypeInfo const neighborDirType("Arp::NeighborDir", &Kel::Entity::typeInfo(),
                                    {{"arpIntfStatus", NeighborDir::arpIntfStatusId}});
Kel::TypeInfo const arpVrfStatusDirType("Arp::ArpVrfStatusDir", &Kel::Entity::typeInfo(),
                                        {{"vrfStatus", ArpVrfStatusDir::vrfStatusId}});
}  // namespace

// The reference points to a file-scope object, so callers may keep it without owning it.
Kel::TypeInfo const& ArpIntfStatus::fwkType() const { return arpIntfStatusType; }
Kel::TypeInfo const& ArpIntfStatus::typeInfo() { return arpIntfStatusType; }
Kel::TypeInfo const& NeighborDir::fwkType() const { return neighborDirType; }
Kel::TypeInfo const& NeighborDir::typeInfo() { return neighborDirType; }
Kel::TypeInfo const& ArpVrfStatusDir::fwkType() const { return arpVrfStatusDirType; }
Kel::TypeInfo const& ArpVrfStatusDir::typeInfo() { return arpVrfStatusDirType; }

Kel::Ptr<NeighborDir> neighborDirFactory(Kel::Name const& name) { return new NeighborDir(name); }
Kel::Ptr<ArpVrfStatusDir> arpVrfStatusDirFactory(Kel::Name const& name) { return new ArpVrfStatusDir(name); }

}  // namespace Arp
