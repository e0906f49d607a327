/*
 * Supplies the type description of a status entity, derived from Kel's base entity type with one
 * attribute, boundary, and a factory that creates it by name.
 */
#include <Orvan/IntfBoundaryStatus.h>

namespace Orvan {

namespace {
Kel::TypeInfo const intfBoundaryStatusType("Orvan::IntfBoundaryStatus", &Kel::Entity::typeInfo(),
                                           {{"boundary", IntfBoundaryStatus::boundaryId}});
}  // namespace

Kel::TypeInfo const& IntfBoundaryStatus::fwkType() const { return intfBoundaryStatusType; }

Kel::Ptr<IntfBoundaryStatus> intfBoundaryStatusFactory(Kel::Name const& name) {
  return new IntfBoundaryStatus(name);
}

}  // namespace Orvan
