/*
 * Describes the namespace status entity and its directory to the framework, pairing attribute
 * names with their ids, and makes directories by name.
 */
#include <Orvan/NamespaceStatus.h>

namespace Orvan {

namespace {
Kel::TypeInfo const namespaceStatusLocalType(
    "Orvan::NamespaceStatusLocal", &Kel::Entity::typeInfo(),
    {{"nsName", NamespaceStatusLocal::nsNameId}, {"state", NamespaceStatusLocal::stateId}});
Kel::TypeInfo const namespaceStatusLocalDirType("Orvan::NamespaceStatusLocalDir", &Kel::Entity::typeInfo(),
                                                {{"ns", NamespaceStatusLocalDir::nsId}});
}  // namespace

// The description has static storage, so the reference stays valid after the entity is gone.
Kel::TypeInfo const& NamespaceStatusLocal::fwkType() const { return namespaceStatusLocalType; }
Kel::TypeInfo const& NamespaceStatusLocalDir::fwkType() const { return namespaceStatusLocalDirType; }

Kel::Ptr<NamespaceStatusLocalDir> namespaceStatusLocalDirFactory(Kel::Name const& name) {
  return new NamespaceStatusLocalDir(name);
}

}  // namespace Orvan
