/*
 * Registers the request set, response set and response directory of RIB next hops as Kel entity
 * types, and supplies their type lookups plus factories for the request set and the directory.
 */
#include <Orvan/RibNextHop.h>

namespace Arp::RibNextHop {

namespace {
Kel::TypeInfo const requestSetType("Arp::RibNextHop::RequestSet", &Kel::Entity::typeInfo(),
                                   {{"request", RequestSet::requestId}});
Kel::TypeInfo const responseSetType("Arp::RibNextHop::ResponseSet", &Kel::Entity::typeInfo(),
                                    {{"response", ResponseSet::responseId}});
// The parent is Entity's registration, obtained by a call and not by naming an object defined
// elsewhere.
Kel::TypeInfo const responseDirType("Arp::RibNextHop::ResponseDir", &Kel::Entity::typeInfo(),
                                    {{"vrf", ResponseDir::vrfId}});
}  // namespace

Kel::TypeInfo const& RequestSet::fwkType() const { return requestSetType; }
Kel::TypeInfo const& RequestSet::typeInfo() { return requestSetType; }
Kel::TypeInfo const& ResponseSet::fwkType() const { return responseSetType; }
Kel::TypeInfo const& ResponseSet::typeInfo() { return responseSetType; }
Kel::TypeInfo const& ResponseDir::fwkType() const { return responseDirType; }
Kel::TypeInfo const& ResponseDir::typeInfo() { return responseDirType; }

// Returns the set already held by a Ptr, so the caller never handles a raw pointer.
Kel::Ptr<RequestSet> requestSetFactory(Kel::Name const& name) { return new RequestSet(name); }
Kel::Ptr<ResponseDir> responseDirFactory(Kel::Name const& name) { return new ResponseDir(name); }

}  // namespace Arp::RibNextHop
