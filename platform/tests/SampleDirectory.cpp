/*
 * Builds one static type description per entity, tying the attribute names "label" and "member" to
 * their ids, and returns it by reference from fwkType().
 */
#include "SampleDirectory.h"

namespace Sample {

namespace {
Kel::TypeInfo const memberType("Sample::Member", &Kel::Entity::typeInfo(), {{"label", Member::labelId}});
Kel::TypeInfo const directoryType("Sample::Directory", &Kel::Entity::typeInfo(),
                                  {{"member", Directory::memberId}});
}  // namespace

Kel::TypeInfo const& Member::fwkType() const { return memberType; }
Kel::TypeInfo const& Directory::fwkType() const { return directoryType; }

}  // namespace Sample
