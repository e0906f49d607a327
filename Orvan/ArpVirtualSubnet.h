/*
 * Holds a tree of observable entities in which a change at one level is reported to the notifiees
 * of that level's own entity. A single-valued setter stores through `attrIs` and notifies when
 * that returns true. A collection change comes back through the callback given to the collection,
 * which calls the owner's public notify method and from there the notifiee's keyed handler.
 * Children are built by the parent's `make` from the collection key, so each child carries its own
 * key as a const field.
 */
#pragma once
// The virtual subnets the platform's processes publish (nothing in the library reads them):
//   ArpVirtualSubnetStatusDir   vmac; interface -> ArpVirtualSubnetIntfStatus
//   ArpVirtualSubnetIntfStatus  IPv4 subnet -> VirtualSubnetStatus
//   VirtualSubnetStatus         srcIp; IpAddr -> bool (ipAddrs)
//
// The type names, attribute names and identifiers of each TypeInfo are what other processes
// read. The collections keep the neighbour directories' rules (Orvan/NeighborDir.h); the
// members have empty names and are told apart by their key attribute. Destroying a directory
// deletes its interfaces one by one, each notified, and each of those its subnets the same
// way, so the destruction cascades through the tree; the addresses go silently.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/EthAddr.h>
#include <Orvan/IntfId.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Prefix.h>

namespace Arp {

class VirtualSubnetStatus : public Kel::Entity {
 public:
  // Numbered in declaration order from `firstAttributeId`, so `srcIpId` is one above it and
  // `ipAddrsId` two above. Inserting an enumerator in the middle shifts the later identifiers.
  enum AttrId : Kel::AttributeId { subnetId = Kel::firstAttributeId, srcIpId, ipAddrsId };
  class NotifieeConst : public Kel::NotifieeOf<VirtualSubnetStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onSrcIp() {}
    // Shares its name with the handler without arguments below. A subclass that overrides just one
    // of them hides the other from calls made through the subclass.
    virtual void onIpAddrs(Orvan::IpAddr) {}
    virtual void onIpAddrskelImmediate() {}
    virtual void onIpAddrs() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    // Hides the const accessor of the base and gives write access to the same entity. The cast is
    // sound only if the entity itself was not created const.
    VirtualSubnetStatus* notifier() const { return const_cast<VirtualSubnetStatus*>(NotifieeConst::notifier()); }
  };

  using IpAddrsColl = Kel::ValueColl<Orvan::IpAddr, bool>;
  using KelIpAddrs = IpAddrsColl::Map::Entry;

  explicit VirtualSubnetStatus(Orvan::Prefix const& subnet) : subnet_(subnet) {}

  Orvan::Prefix subnet() const noexcept { return subnet_; }

  Orvan::IpAddr srcIp() const noexcept { return srcIp_; }
  // The address is stored before `notify` runs, so `onSrcIp`, which gets no argument, can read the
  // new value from `srcIp()`.
  void srcIpIs(Orvan::IpAddr a) {
    if (attrIs(srcIp_, a)) notify(srcIpId, &NotifieeConst::onSrcIp);
  }

  // Gives the flag stored for the address, not membership. An address stored with false is still
  // in the collection, so ask `ipAddrsHas` whether it is there.
  bool ipAddrs(Orvan::IpAddr a) const { return ipAddrs_.get(a); }
  bool ipAddrsHas(Orvan::IpAddr a) const { return ipAddrs_.has(a); }
  void ipAddrsIs(Orvan::IpAddr a, bool v) { ipAddrs_.is(a, v); }
  IpAddrsColl::Iterator newIpAddrs(Orvan::IpAddr a, bool v) { return ipAddrs_.create(a, v); }
  // The removed value: false both when nothing was removed and when false was.
  bool ipAddrsDel(Orvan::IpAddr a) { return ipAddrs_.del(a); }
  bool ipAddrsDel(IpAddrsColl::Iterator const& it) { return ipAddrs_.del(it); }
  void ipAddrsDelAll() { ipAddrs_.delAll(); }
  // The collection's callback ends here. Calling it directly raises the notification for that
  // address without changing the collection.
  void ipAddrsNotify(Orvan::IpAddr a) { notify(ipAddrsId, &NotifieeConst::onIpAddrs, a); }
  U32 ipAddrsCount() const noexcept { return ipAddrs_.size(); }
  IpAddrsColl::Iterator ipAddrsIter() const noexcept { return ipAddrs_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Orvan::Prefix const subnet_;
  Orvan::IpAddr srcIp_;
  // The callback captures `this`, so the collection is tied to this one object and must not be
  // moved to another.
  IpAddrsColl ipAddrs_{*this, ipAddrsId, [this](Orvan::IpAddr const& a) { ipAddrsNotify(a); }};
};

class ArpVirtualSubnetIntfStatus : public Kel::Entity {
 public:
  // `intfIdId` has the same number as `subnetId` and `vmacId`, since each enumeration restarts at
  // `firstAttributeId`. An identifier means something only together with its type.
  enum AttrId : Kel::AttributeId { intfIdId = Kel::firstAttributeId, virtualSubnetId };
  class NotifieeConst : public Kel::NotifieeOf<ArpVirtualSubnetIntfStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVirtualSubnet(Orvan::Prefix const&) {}
    virtual void onVirtualSubnetkelImmediate() {}
    virtual void onVirtualSubnet() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpVirtualSubnetIntfStatus* notifier() const {
      return const_cast<ArpVirtualSubnetIntfStatus*>(NotifieeConst::notifier());
    }
  };

  using VirtualSubnetColl = Kel::InstColl<Orvan::Prefix, VirtualSubnetStatus>;

  explicit ArpVirtualSubnetIntfStatus(Orvan::IntfId intfId) : intfId_(intfId) {}
  // Done in the body because each deletion calls back into `notify` on this object, and here the
  // members and the Entity base still exist.
  ~ArpVirtualSubnetIntfStatus() override { virtualSubnet_.delAll(); }  // each notified

  Orvan::IntfId intfId() const noexcept { return intfId_; }

  Kel::Ptr<VirtualSubnetStatus> virtualSubnet(Orvan::Prefix const& p) const { return virtualSubnet_.get(p); }
  // Hands over a maker instead of a finished entity, leaving it to the collection whether to build
  // one. The lambda holds `p` by reference, so it is usable only during this call.
  Kel::Ptr<VirtualSubnetStatus> virtualSubnetIs(Orvan::Prefix const& p) {
    return virtualSubnet_.is(p, [&] { return make(p); });
  }
  Kel::Ptr<VirtualSubnetStatus> newVirtualSubnet(Orvan::Prefix const& p) {
    return virtualSubnet_.create(p, [&] { return make(p); });
  }
  // The removed entity is returned, so the caller can still read it after it has left the
  // collection.
  Kel::Ptr<VirtualSubnetStatus> virtualSubnetDel(Orvan::Prefix const& p) { return virtualSubnet_.del(p); }
  Kel::Ptr<VirtualSubnetStatus> virtualSubnetDel(VirtualSubnetColl::Iterator const& it) {
    return virtualSubnet_.del(it);
  }
  void virtualSubnetDelAll() { virtualSubnet_.delAll(); }
  // The handler gets the prefix alone, for a deletion as for an addition, and has to look the key
  // up to learn what is there now.
  void virtualSubnetNotify(Orvan::Prefix const& p) { notify(virtualSubnetId, &NotifieeConst::onVirtualSubnet, p); }
  U32 virtualSubnets() const noexcept { return virtualSubnet_.size(); }
  VirtualSubnetColl::Iterator virtualSubnetIter() const noexcept { return virtualSubnet_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  static Kel::Ptr<VirtualSubnetStatus> make(Orvan::Prefix const& p) { return new VirtualSubnetStatus(p); }

  Orvan::IntfId const intfId_;
  VirtualSubnetColl virtualSubnet_{*this, virtualSubnetId,
                                   [this](Orvan::Prefix const& p) { virtualSubnetNotify(p); }};
};

class ArpVirtualSubnetStatusDir : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { vmacId = Kel::firstAttributeId, virtualSubnetIntfStatusId };
  class NotifieeConst : public Kel::NotifieeOf<ArpVirtualSubnetStatusDir, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVmac() {}
    virtual void onVirtualSubnetIntfStatus(Orvan::IntfId) {}
    virtual void onVirtualSubnetIntfStatuskelImmediate() {}
    virtual void onVirtualSubnetIntfStatus() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpVirtualSubnetStatusDir* notifier() const {
      return const_cast<ArpVirtualSubnetStatusDir*>(NotifieeConst::notifier());
    }
  };

  using VirtualSubnetIntfStatusColl = Kel::InstColl<Orvan::IntfId, ArpVirtualSubnetIntfStatus>;

  // The directory passes a name to Entity; the constructors of the two lower levels pass none.
  explicit ArpVirtualSubnetStatusDir(Kel::Name const& n) : Entity(n) {}
  ~ArpVirtualSubnetStatusDir() override { virtualSubnetIntfStatus_.delAll(); }  // each notified

  Orvan::EthAddr vmac() const noexcept { return vmac_; }
  // One MAC address serves the whole tree: neither the interface nor the subnet level stores its
  // own.
  void vmacIs(Orvan::EthAddr const& m) {
    if (attrIs(vmac_, m)) notify(vmacId, &NotifieeConst::onVmac);
  }

  Kel::Ptr<ArpVirtualSubnetIntfStatus> virtualSubnetIntfStatus(Orvan::IntfId i) const {
    return virtualSubnetIntfStatus_.get(i);
  }
  Kel::Ptr<ArpVirtualSubnetIntfStatus> virtualSubnetIntfStatusIs(Orvan::IntfId i) {
    return virtualSubnetIntfStatus_.is(i, [i] { return make(i); });
  }
  Kel::Ptr<ArpVirtualSubnetIntfStatus> newVirtualSubnetIntfStatus(Orvan::IntfId i) {
    return virtualSubnetIntfStatus_.create(i, [i] { return make(i); });
  }
  // Taking an interface out does not itself empty it. Its subnets are deleted by its destructor,
  // so they stay readable while the returned pointer keeps it alive.
  Kel::Ptr<ArpVirtualSubnetIntfStatus> virtualSubnetIntfStatusDel(Orvan::IntfId i) {
    return virtualSubnetIntfStatus_.del(i);
  }
  Kel::Ptr<ArpVirtualSubnetIntfStatus> virtualSubnetIntfStatusDel(VirtualSubnetIntfStatusColl::Iterator const& it) {
    return virtualSubnetIntfStatus_.del(it);
  }
  void virtualSubnetIntfStatusDelAll() { virtualSubnetIntfStatus_.delAll(); }
  void virtualSubnetIntfStatusNotify(Orvan::IntfId i) {
    notify(virtualSubnetIntfStatusId, &NotifieeConst::onVirtualSubnetIntfStatus, i);
  }
  U32 virtualSubnetIntfStatuses() const noexcept { return virtualSubnetIntfStatus_.size(); }
  VirtualSubnetIntfStatusColl::Iterator virtualSubnetIntfStatusIter() const noexcept {
    return virtualSubnetIntfStatus_.begin();
  }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // Interface and key come from the same `i`, so `intfId()` on the child matches the key it is
  // filed under.
  static Kel::Ptr<ArpVirtualSubnetIntfStatus> make(Orvan::IntfId i) { return new ArpVirtualSubnetIntfStatus(i); }

  Orvan::EthAddr vmac_;
  VirtualSubnetIntfStatusColl virtualSubnetIntfStatus_{
      *this, virtualSubnetIntfStatusId, [this](Orvan::IntfId const& i) { virtualSubnetIntfStatusNotify(i); }};
};

Kel::Ptr<ArpVirtualSubnetStatusDir> arpVirtualSubnetStatusDirFactory(Kel::Name const& name);

}  // namespace Arp
