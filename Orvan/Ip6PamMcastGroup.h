#pragma once
// The default multicast group of the raw IPv6 modules that have one (Icmp6Pam and its
// subclasses, Ip6PamVrrp): their mcastGroup attribute, and its joining and leaving on one
// interface through the module's own socket. A module keeps one as a member; its constructor
// stores the group untold (no reactor can be registered yet), its mcastGroupIs follows the
// setter rule (stored, counted and told only on a change) and tells the module's own reactors.
// Nothing is joined until the user asks for an interface; memberships end with the socket.
#include <Kel/Collections.h>
#include <Orvan/Ip6Pam.h>

#include <utility>

namespace Orvan {

class Ip6PamMcastGroup {
 public:
  // notify tells the module's observers of mcastGroup (the module's onMcastGroup).
  Ip6PamMcastGroup(Ip6Pam& pam, Kel::NotifyHook<void()> notify) : pam_(pam), notify_(std::move(notify)) {}
  Ip6PamMcastGroup(Ip6PamMcastGroup const&) = delete;
  Ip6PamMcastGroup& operator=(Ip6PamMcastGroup const&) = delete;

  Ip6Addr group() const noexcept { return group_; }
  void initialIs(Ip6Addr const& group) noexcept { group_ = group; }
  void is(Ip6Addr const& group) {
    if (group_ == group) return;
    group_ = group;
    pam_.versionInc();
    notify_();
  }
  // The base's answer: false for interface 0 or a refusal, traced there.
  bool join(S32 ifIndex) { return pam_.doJoinMcastGroup(ifIndex, group_); }
  bool leave(S32 ifIndex) { return pam_.doLeaveMcastGroup(ifIndex, group_); }

 private:
  Ip6Pam& pam_;
  Kel::NotifyHook<void()> notify_;
  Ip6Addr group_;
};

}  // namespace Orvan
