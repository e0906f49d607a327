/*
 * Registers the attributes of three virtual subnet entity types with the Kel framework and lets
 * each class return its registration. Both fwkType and typeInfo of a class return the same object,
 * so their answers cannot differ. A factory creates the directory entity.
 */
#include <Orvan/ArpVirtualSubnet.h>

namespace Arp {

namespace {
// Attribute ids come from the class's own constants, so the name table follows if their values
// change.
Kel::TypeInfo const virtualSubnetStatusType("Arp::VirtualSubnetStatus", &Kel::Entity::typeInfo(),
                                            {{"subnet", VirtualSubnetStatus::subnetId},
                                             {"srcIp", VirtualSubnetStatus::srcIpId},
                                             {"ipAddrs", VirtualSubnetStatus::ipAddrsId}});
Kel::TypeInfo const arpVirtualSubnetIntfStatusType("Arp::ArpVirtualSubnetIntfStatus", &Kel::Entity::typeInfo(),
                                                   {{"intfId", ArpVirtualSubnetIntfStatus::intfIdId},
                                                    {"virtualSubnet", ArpVirtualSubnetIntfStatus::virtualSubnetId}});
// The long-lived object is returned by reference below, so it has to stay at file scope.
Kel::TypeInfo const arpVirtualSubnetStatusDirType(
    "Arp::ArpVirtualSubnetStatusDir", &Kel::Entity::typeInfo(),
    {{"vmac", ArpVirtualSubnetStatusDir::vmacId},
     {"virtualSubnetIntfStatus", ArpVirtualSubnetStatusDir::virtualSubnetIntfStatusId}});
}  // namespace

Kel::TypeInfo const& VirtualSubnetStatus::fwkType() const { return virtualSubnetStatusType; }
Kel::TypeInfo const& VirtualSubnetStatus::typeInfo() { return virtualSubnetStatusType; }
Kel::TypeInfo const& ArpVirtualSubnetIntfStatus::fwkType() const { return arpVirtualSubnetIntfStatusType; }
Kel::TypeInfo const& ArpVirtualSubnetIntfStatus::typeInfo() { return arpVirtualSubnetIntfStatusType; }
Kel::TypeInfo const& ArpVirtualSubnetStatusDir::fwkType() const { return arpVirtualSubnetStatusDirType; }
Kel::TypeInfo const& ArpVirtualSubnetStatusDir::typeInfo() { return arpVirtualSubnetStatusDirType; }

// The new object goes straight into the returned Ptr, and the name is passed to its constructor.
Kel::Ptr<ArpVirtualSubnetStatusDir> arpVirtualSubnetStatusDirFactory(Kel::Name const& name) {
  return new ArpVirtualSubnetStatusDir(name);
}

}  // namespace Arp
