/*
 * Registers the entity types for monitored next hops, on an Input side and an outer side, and
 * supplies their type lookups and factories. The two sides use the same class names, Status and
 * VrfStatusDir, so each has its own registration object and qualified type name.
 */
#include <Orvan/MonitoredNexthop.h>

namespace Arp::MonitoredNexthop {

namespace {
Kel::TypeInfo const inputStatusType("Arp::MonitoredNexthop::Input::Status", &Kel::Entity::typeInfo(),
                                    {{"nextHop", Input::Status::nextHopId}});
Kel::TypeInfo const inputVrfStatusDirType("Arp::MonitoredNexthop::Input::VrfStatusDir", &Kel::Entity::typeInfo(),
                                          {{"vrfStatus", Input::VrfStatusDir::vrfStatusId}});
Kel::TypeInfo const clientAppsType("Arp::MonitoredNexthop::ClientApps", &Kel::Entity::typeInfo(),
                                   {{"entry", ClientApps::entryId}, {"client", ClientApps::clientId}});
Kel::TypeInfo const statusType("Arp::MonitoredNexthop::Status", &Kel::Entity::typeInfo(),
                               {{"nextHop", Status::nextHopId}});
Kel::TypeInfo const vrfStatusDirType("Arp::MonitoredNexthop::VrfStatusDir", &Kel::Entity::typeInfo(),
                                     {{"vrfStatus", VrfStatusDir::vrfStatusId}});
}  // namespace

Kel::TypeInfo const& Input::Status::fwkType() const { return inputStatusType; }
Kel::TypeInfo const& Input::Status::typeInfo() { return inputStatusType; }
// VrfStatusDir is an instance of a class template, so its type lookup is written as an explicit
// specialization. It must be declared before any use that would instantiate the general member,
// such as the factories below.
template <>
Kel::TypeInfo const& Input::VrfStatusDir::fwkType() const {
  return inputVrfStatusDirType;
}
template <>
Kel::TypeInfo const& Input::VrfStatusDir::typeInfo() {
  return inputVrfStatusDirType;
}
Kel::TypeInfo const& ClientApps::fwkType() const { return clientAppsType; }
Kel::TypeInfo const& ClientApps::typeInfo() { return clientAppsType; }
Kel::TypeInfo const& Status::fwkType() const { return statusType; }
Kel::TypeInfo const& Status::typeInfo() { return statusType; }
template <>
Kel::TypeInfo const& VrfStatusDir::fwkType() const {
  return vrfStatusDirType;
}
template <>
Kel::TypeInfo const& VrfStatusDir::typeInfo() {
  return vrfStatusDirType;
}

// The body looks names up in Input first, so this creates Input::VrfStatusDir and not the outer
// class. The return type precedes that scope and needs the full name.
Kel::Ptr<Input::VrfStatusDir> Input::vrfStatusDirFactory(Kel::Name const& name) { return new VrfStatusDir(name); }
Kel::Ptr<Input::Status> Input::statusFactory(Kel::Name const& name) { return new Status(name); }
Kel::Ptr<VrfStatusDir> vrfStatusDirFactory(Kel::Name const& name) { return new VrfStatusDir(name); }
// Here the unqualified Status is the outer one.
Kel::Ptr<Status> statusFactory(Kel::Name const& name) { return new Status(name); }

}  // namespace Arp::MonitoredNexthop
