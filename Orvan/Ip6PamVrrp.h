#pragma once
// The raw IPv6 module of VRRP (protocol 112). In modeSocket the constructor opens the socket
// with hop limit 255 on what it sends; no checksum offset is configured, so packets leave
// with the checksum their user wrote. Its default group is ff02::12, joined per interface by
// doJoinDefaultMcastGroup. Receiving, sending and test mode are Ip6Pam's.
#include <Orvan/Ip6Pam.h>
#include <Orvan/Ip6PamMcastGroup.h>

namespace Orvan {

class Ip6PamVrrp : public Ip6Pam {
 public:
  enum AttrId : Kel::AttributeId {
    doJoinDefaultMcastGroupId = Ip6Pam::endAttributeId,
    doLeaveDefaultMcastGroupId,
    initializedVrrpId,
    handleInitializedVrrpId,
    mcastGroupId,
  };
  static constexpr Kel::AttributeId endAttributeId = mcastGroupId + 1;
  static constexpr U32 vrrpProto = 112;

  class NotifieeConst : public Kel::NotifieeOf<Ip6PamVrrp, Ip6Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onInitializedVrrp() {}
    virtual void onMcastGroup() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Ip6PamVrrp* notifier() const { return const_cast<Ip6PamVrrp*>(NotifieeConst::notifier()); }
  };

  bool doJoinDefaultMcastGroup(S32 ifIndex);
  bool doLeaveDefaultMcastGroup(S32 ifIndex);
  bool initializedVrrp() const noexcept { return initializedVrrp_; }
  virtual void initializedVrrpIs(bool v);
  void handleInitializedVrrp();
  Ip6Addr mcastGroup() const noexcept { return mcastGroup_.group(); }
  virtual void mcastGroupIs(Ip6Addr const& group);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  Ip6PamVrrp(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  ~Ip6PamVrrp() override = default;

 private:
  friend Kel::Ptr<Ip6PamVrrp> ip6PamVrrpFactory(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  bool initializedVrrp_ = false;
  Ip6PamMcastGroup mcastGroup_{*this, [this] { notify(mcastGroupId, &NotifieeConst::onMcastGroup); }};
};

Kel::Ptr<Ip6PamVrrp> ip6PamVrrpFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs);

}  // namespace Orvan
