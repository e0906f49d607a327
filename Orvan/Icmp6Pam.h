#pragma once
// Raw ICMPv6 modules. On their sockets the kernel computes the checksum of what is sent and
// verifies that of what arrives (offset 2 of the ICMPv6 header): a datagram with a wrong
// checksum never reaches a user.
//
// Icmp6Pam receives every ICMPv6 type; its owner opens the socket (doCreateIcmp6Socket) and
// chooses mcastGroup. Icmp6PamRa and Icmp6PamNd open their socket in the constructor when the
// mode is modeSocket, send with hop limit 255 and receive only router solicitations (133) or
// only neighbour solicitations (135); their default groups are ff02::2 and ff02::1. No
// constructor joins a group: the user calls doJoinDefaultMcastGroup per interface.
// Receiving, sending and test mode are Ip6Pam's. A set-up failure throws
// Kel::ErrnoException naming the call; from a constructor it leaves no module and no socket.
#include <Orvan/Ip6Pam.h>
#include <Orvan/Ip6PamMcastGroup.h>

namespace Orvan {

class Icmp6Pam : public Ip6Pam {
 public:
  enum AttrId : Kel::AttributeId {
    doSetIcmp6FilterId = Ip6Pam::endAttributeId,
    doCreateIcmp6SocketId,
    doJoinDefaultMcastGroupId,
    doLeaveDefaultMcastGroupId,
    mcastGroupId,
  };
  static constexpr Kel::AttributeId endAttributeId = mcastGroupId + 1;
  static constexpr U32 icmp6Proto = 58;

  class NotifieeConst : public Kel::NotifieeOf<Icmp6Pam, Ip6Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onMcastGroup() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Icmp6Pam* notifier() const { return const_cast<Icmp6Pam*>(NotifieeConst::notifier()); }
  };

  // Opens the ICMPv6 socket (an open one is kept) and sets the receive options on it.
  void doCreateIcmp6Socket();
  // Packet information, hop limit and the kernel's checksum at offset 2 on the open socket;
  // a refusal throws and leaves the socket open.
  void doSetIcmp6Filter();
  bool doJoinDefaultMcastGroup(S32 ifIndex) { return mcastGroup_.join(ifIndex); }
  bool doLeaveDefaultMcastGroup(S32 ifIndex) { return mcastGroup_.leave(ifIndex); }

  Ip6Addr mcastGroup() const noexcept { return mcastGroup_.group(); }
  virtual void mcastGroupIs(Ip6Addr const& group);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  Icmp6Pam(Kel::Name const& name, Mode mode, NamespaceName const& netNs) : Ip6Pam(name, mode, netNs) {}
  ~Icmp6Pam() override = default;
  // Hop limit 255 on what is sent and a receive filter passing one ICMPv6 type alone.
  void doSetOnLinkTypeFilter(U8 type);
  // Set by the subclasses' constructors, untold.
  Ip6PamMcastGroup mcastGroup_{*this, [this] { notify(mcastGroupId, &NotifieeConst::onMcastGroup); }};

 private:
  friend Kel::Ptr<Icmp6Pam> icmp6PamFactory(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
};

class Icmp6PamRa : public Icmp6Pam {
 public:
  enum AttrId : Kel::AttributeId {
    doCreateIcmp6RaSocketId = Icmp6Pam::endAttributeId,
    doSetRaFilterId,
    initializedRaId,
    handleInitializedRaId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleInitializedRaId + 1;

  class NotifieeConst : public Kel::NotifieeOf<Icmp6PamRa, Icmp6Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onInitializedRa() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Icmp6PamRa* notifier() const { return const_cast<Icmp6PamRa*>(NotifieeConst::notifier()); }
  };

  void doCreateIcmp6RaSocket();
  // Hop limit 255 and a filter passing router solicitations alone.
  void doSetRaFilter() { doSetOnLinkTypeFilter(133); }
  bool initializedRa() const noexcept { return initializedRa_; }
  virtual void initializedRaIs(bool v);
  void handleInitializedRa();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  Icmp6PamRa(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  ~Icmp6PamRa() override = default;

 private:
  friend Kel::Ptr<Icmp6PamRa> icmp6PamRaFactory(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  bool initializedRa_ = false;
};

class Icmp6PamNd : public Icmp6Pam {
 public:
  enum AttrId : Kel::AttributeId {
    doCreateIcmp6NdSocketId = Icmp6Pam::endAttributeId,
    doSetNdFilterId,
    initializedNdId,
    handleInitializedNdId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleInitializedNdId + 1;

  class NotifieeConst : public Kel::NotifieeOf<Icmp6PamNd, Icmp6Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onInitializedNd() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Icmp6PamNd* notifier() const { return const_cast<Icmp6PamNd*>(NotifieeConst::notifier()); }
  };

  void doCreateIcmp6NdSocket();
  // Hop limit 255 and a filter passing neighbour solicitations alone.
  void doSetNdFilter() { doSetOnLinkTypeFilter(135); }
  bool initializedNd() const noexcept { return initializedNd_; }
  virtual void initializedNdIs(bool v);
  void handleInitializedNd();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  Icmp6PamNd(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  ~Icmp6PamNd() override = default;

 private:
  friend Kel::Ptr<Icmp6PamNd> icmp6PamNdFactory(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  bool initializedNd_ = false;
};

Kel::Ptr<Icmp6Pam> icmp6PamFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs);
Kel::Ptr<Icmp6PamRa> icmp6PamRaFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs);
Kel::Ptr<Icmp6PamNd> icmp6PamNdFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs);

}  // namespace Orvan
