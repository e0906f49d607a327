#include <Orvan/OrvanNetns.h>

#include <Orvan/NetnsUtils.h>

#include <Kel/Trace.h>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("OrvanNetns");
char const* const traceName = "<unknown>";
}  // namespace

Kel::TypeInfo const& Netns::typeInfo() {
  static Kel::TypeInfo const* const info =
      new Kel::TypeInfo("Orvan::Netns", &Kel::Entity::typeInfo(), {{"ns", nsId}});
  return *info;
}
Kel::TypeInfo const& Netns::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& NetnsFactory::typeInfo() {
  static Kel::TypeInfo const* const info =
      new Kel::TypeInfo("Orvan::NetnsFactory", &Kel::Entity::typeInfo(), {{"netns", netnsId}});
  return *info;
}
Kel::TypeInfo const& NetnsFactory::fwkType() const { return typeInfo(); }

namespace {
// Registered when the library is loaded, so that the types are found by name before any
// entity exists.
[[maybe_unused]] Kel::TypeInfo const* const registeredTypes[] = {&Netns::typeInfo(), &NetnsFactory::typeInfo()};
}  // namespace

// A replicated value has no caller to catch an exception: setNsByName's trace reports a
// failure and the name stays as it was.
void Netns::nsIs(NamespaceName const& ns) {
  KTRACE(trace, 0, traceName, "void Orvan::Netns::nsIs(Orvan::NamespaceName) ns is " << ns);
  if (setNsByName(ns.cStr()) == 0) attrIs(ns_, ns);
}

void NetnsFactory::netnsIs(NamespaceName const& netns) {
  KTRACE(trace, 0, traceName, "void Orvan::NetnsFactory::netnsIs(Orvan::NamespaceName) netns is " << netns);
  if (netNsAddEvenIfPresent(netns.cStr()) == 0) attrIs(netns_, netns);
}

Kel::Ptr<Netns> netnsFactory(Kel::Name const& name) { return new Netns(name); }
Kel::Ptr<NetnsFactory> netnsFactoryFactory(Kel::Name const& name) { return new NetnsFactory(name); }

}  // namespace Orvan
