/*
 * Specialises the raw IPv6 module for VRRP. The constructor runs the set-up, which in socket mode
 * creates a socket for the VRRP protocol and in every mode starts the group at the VRRP address.
 * Joining and leaving then work per interface through the one shared mcastGroup_, which a caller
 * can point at another group.
 */
#include <Orvan/Ip6PamVrrp.h>

#include <Kel/Trace.h>

namespace Orvan {

namespace {
// The raw IPv6 module's own facility.
Kel::TraceHandle const trace("Ip6Pam");
char const* const traceName = "<unknown>";

Kel::TypeInfo const ip6PamVrrpType("Orvan::Ip6PamVrrp", &Ip6Pam::typeInfo(),
                                   {{"doJoinDefaultMcastGroup", Ip6PamVrrp::doJoinDefaultMcastGroupId},
                                    {"doLeaveDefaultMcastGroup", Ip6PamVrrp::doLeaveDefaultMcastGroupId},
                                    {"initializedVrrp", Ip6PamVrrp::initializedVrrpId},
                                    {"handleInitializedVrrp", Ip6PamVrrp::handleInitializedVrrpId},
                                    {"mcastGroup", Ip6PamVrrp::mcastGroupId}});
}  // namespace

Kel::TypeInfo const& Ip6PamVrrp::typeInfo() { return ip6PamVrrpType; }
Kel::TypeInfo const& Ip6PamVrrp::fwkType() const { return ip6PamVrrpType; }

Kel::Ptr<Ip6PamVrrp> ip6PamVrrpFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs) {
  return new Ip6PamVrrp(name, mode, netNs);
}

Ip6PamVrrp::Ip6PamVrrp(Kel::Name const& name, Mode mode, NamespaceName const& netNs) : Ip6Pam(name, mode, netNs) {
  handleInitializedVrrp();
}

void Ip6PamVrrp::handleInitializedVrrp() {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6PamVrrp::handleInitializedVrrp() mode is: " << mode());
  // Other modes get no socket here but still get the flag and the group below, so a true
  // initializedVrrp does not prove that a socket was made.
  if (mode() == modeSocket) {
    doCreateSocket(vrrpProto);
    doSetOnLinkFilter();
  }
  // Written directly during construction, so onInitializedVrrp is not called as it can be through
  // initializedVrrpIs.
  initializedVrrp_ = true;
  mcastGroup_.initialIs(ip6AddrVrrp);
}

// Touches only the flag and its notification; setting it to true does not run the set-up again.
void Ip6PamVrrp::initializedVrrpIs(bool v) {
  attrNotifyIs(initializedVrrp_, v, initializedVrrpId, &NotifieeConst::onInitializedVrrp);
}
void Ip6PamVrrp::mcastGroupIs(Ip6Addr const& group) { mcastGroup_.is(group); }

bool Ip6PamVrrp::doJoinDefaultMcastGroup(S32 ifIndex) {
  KTRACE(trace, 3, traceName, "bool Orvan::Ip6PamVrrp::doJoinDefaultMcastGroup(S32)");
  return mcastGroup_.join(ifIndex);
}
bool Ip6PamVrrp::doLeaveDefaultMcastGroup(S32 ifIndex) {
  KTRACE(trace, 3, traceName, "bool Orvan::Ip6PamVrrp::doLeaveDefaultMcastGroup(S32)");
  return mcastGroup_.leave(ifIndex);
}

}  // namespace Orvan
