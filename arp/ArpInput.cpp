/*
 * Builds the runtime type descriptions of the ARP input configuration, the input status, the
 * static entry status and the hardware status, and makes new objects of five of these types. A
 * description pairs attribute names with the identifier constants of its class and has the
 * description of Kel::Entity as its parent. The fwkType() and typeInfo() of a class return the
 * same description object, so both routes lead to one identity. The factories pass the name on and
 * keep no record of what they made.
 */
#include <Orvan/ArpInput.h>

namespace Arp {

namespace {
// Static objects that last until the program ends, so the references handed out below stay valid.
// An attribute appears in a description by its pair here, so one added to a class needs a pair as
// well.
Kel::TypeInfo const staticArpIntfStatusType("Arp::StaticArpIntfStatus", &Kel::Entity::typeInfo(),
                                            {{"intfId", StaticArpIntfStatus::intfIdId},
                                             {"staticArp", StaticArpIntfStatus::staticArpId}});
Kel::TypeInfo const staticNeighborIntfStatusType("Arp::StaticNeighborIntfStatus", &Kel::Entity::typeInfo(),
                                                 {{"intfId", StaticNeighborIntfStatus::intfIdId},
                                                  {"staticNeighbor", StaticNeighborIntfStatus::staticNeighborId}});
Kel::TypeInfo const arpInputVrfConfigType("Arp::ArpInputVrfConfig", &Kel::Entity::typeInfo(),
                                          {{"ipv6", ArpInputVrfConfig::ipv6Id}, {"ipv4", ArpInputVrfConfig::ipv4Id}});
// The configuration lists a priority, which the status description below does not have; vrf and
// doInit are in both.
Kel::TypeInfo const arpInputConfigType("Arp::ArpInputConfig", &Kel::Entity::typeInfo(),
                                       {{"priority", ArpInputConfig::priorityId},
                                        {"vrf", ArpInputConfig::vrfId},
                                        {"doInit", ArpInputConfig::doInitId}});
Kel::TypeInfo const arpInputVrfStatusType("Arp::ArpInputVrfStatus", &Kel::Entity::typeInfo(),
                                          {{"ipv6", ArpInputVrfStatus::ipv6Id}, {"ipv4", ArpInputVrfStatus::ipv4Id}});
Kel::TypeInfo const arpInputStatusType("Arp::ArpInputStatus", &Kel::Entity::typeInfo(),
                                       {{"vrf", ArpInputStatus::vrfId}, {"doInit", ArpInputStatus::doInitId}});
// ARP and neighbor values are separate attributes, and each table size has its default beside it.
// The type name carries the inner Hardware scope, which keeps it apart from another Status.
Kel::TypeInfo const hardwareStatusType("Arp::Hardware::Status", &Kel::Entity::typeInfo(),
                                       {{"arpTableSize", Hardware::Status::arpTableSizeId},
                                        {"defaultArpTableSize", Hardware::Status::defaultArpTableSizeId},
                                        {"arpDosRate", Hardware::Status::arpDosRateId},
                                        {"neighborTableSize", Hardware::Status::neighborTableSizeId},
                                        {"defaultNeighborTableSize", Hardware::Status::defaultNeighborTableSizeId},
                                        {"neighborDosRate", Hardware::Status::neighborDosRateId}});
}  // namespace

// The descriptions have internal linkage, so other source files reach them through these
// accessors.
Kel::TypeInfo const& StaticArpIntfStatus::fwkType() const { return staticArpIntfStatusType; }
Kel::TypeInfo const& StaticArpIntfStatus::typeInfo() { return staticArpIntfStatusType; }
Kel::TypeInfo const& StaticNeighborIntfStatus::fwkType() const { return staticNeighborIntfStatusType; }
Kel::TypeInfo const& StaticNeighborIntfStatus::typeInfo() { return staticNeighborIntfStatusType; }
Kel::TypeInfo const& ArpInputVrfConfig::fwkType() const { return arpInputVrfConfigType; }
Kel::TypeInfo const& ArpInputVrfConfig::typeInfo() { return arpInputVrfConfigType; }
Kel::TypeInfo const& ArpInputConfig::fwkType() const { return arpInputConfigType; }
Kel::TypeInfo const& ArpInputConfig::typeInfo() { return arpInputConfigType; }
Kel::TypeInfo const& ArpInputVrfStatus::fwkType() const { return arpInputVrfStatusType; }
Kel::TypeInfo const& ArpInputVrfStatus::typeInfo() { return arpInputVrfStatusType; }
Kel::TypeInfo const& ArpInputStatus::fwkType() const { return arpInputStatusType; }
Kel::TypeInfo const& ArpInputStatus::typeInfo() { return arpInputStatusType; }
Kel::TypeInfo const& Hardware::Status::fwkType() const { return hardwareStatusType; }
Kel::TypeInfo const& Hardware::Status::typeInfo() { return hardwareStatusType; }

// Each call makes a new object, and the returned Ptr holds it; two calls with the same name give
// two objects.
Kel::Ptr<ArpInputConfig> arpInputConfigFactory(Kel::Name const& name) { return new ArpInputConfig(name); }
Kel::Ptr<ArpInputVrfConfig> arpInputVrfConfigFactory(Kel::Name const& name) { return new ArpInputVrfConfig(name); }
Kel::Ptr<ArpInputStatus> arpInputStatusFactory(Kel::Name const& name) { return new ArpInputStatus(name); }
Kel::Ptr<ArpInputVrfStatus> arpInputVrfStatusFactory(Kel::Name const& name) { return new ArpInputVrfStatus(name); }
// The return type needs its Hardware:: prefix because it is read before the function's scope is
// entered. In the body a plain Status already means Hardware::Status.
Kel::Ptr<Hardware::Status> Hardware::statusFactory(Kel::Name const& name) { return new Status(name); }

}  // namespace Arp
