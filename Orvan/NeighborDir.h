#pragma once
// The neighbour directories, the published form of the neighbour tables:
//   ArpVrfStatusDir  VRF name       -> NeighborDir
//   NeighborDir      interface name -> ArpIntfStatus
//   ArpIntfStatus    IPv4 address   -> ArpEntryStatus, IPv6 address -> NeighborEntryStatus
// The ARP shim and the kernel mirror write them; reactors in the same process read them.
//
// Every change counts on the entity and then notifies its reactors synchronously, inside the
// mutating call, so a handler sees the collection as it is after the change (a deletion's
// handler finds the key absent). Rewriting an equal value, reading, and deleting an absent
// key change nothing and tell nobody; finding an existing member with arpIntfStatusIs (or
// vrfStatusIs) counts a change but tells nobody.
//
// A member deleted from its directory loses its parent but keeps its contents for whoever
// still holds it. A directory destroyed deletes its members one by one, each notified, then
// detaches its reactors; an ArpIntfStatus destroyed drops its entries silently. Deleting the
// last entry of an interface leaves its (empty) ArpIntfStatus in place.
//
// The collections iterate in insertion order (an entry deleted and added again goes last),
// and the first member is found at constant cost however many went before it. A walk may
// erase any member and go on, and may restart at a key's place (the ...IterAt readers).
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/ArpTypes.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>

namespace Arp {

class ArpIntfStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { arpEntryId = Kel::firstAttributeId, ip6NeighborEntryId };
  class NotifieeConst : public Kel::NotifieeOf<ArpIntfStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onArpEntry(Orvan::IpAddr) {}
    virtual void onArpEntrykelImmediate() {}
    virtual void onArpEntry() {}
    virtual void onIp6NeighborEntry(Orvan::Ip6Addr const&) {}
    virtual void onIp6NeighborEntrykelImmediate() {}
    virtual void onIp6NeighborEntry() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpIntfStatus* notifier() const { return const_cast<ArpIntfStatus*>(NotifieeConst::notifier()); }
  };

  using ArpEntryColl = Kel::ValueColl<Orvan::IpAddr, ArpEntryStatus>;
  using Ip6NeighborEntryColl = Kel::ValueColl<Orvan::Ip6Addr, NeighborEntryStatus>;

  explicit ArpIntfStatus(Kel::Name const& n) : Entity(n) {}

  // The stored value, or the zero value when the address is absent.
  ArpEntryStatus arpEntry(Orvan::IpAddr a) const { return arpEntry_.get(a); }
  bool arpEntryHas(Orvan::IpAddr a) const { return arpEntry_.has(a); }
  // Insert or replace under the value's ipAddr.
  void arpEntryIs(ArpEntryStatus const& e) { arpEntry_.is(e.ipAddr(), e); }
  // The removed value, or the zero value when there was none.
  ArpEntryStatus arpEntryDel(Orvan::IpAddr a) { return arpEntry_.del(a); }
  ArpEntryStatus arpEntryDel(ArpEntryColl::Iterator const& it) { return arpEntry_.del(it); }
  void arpEntryDelAll() { arpEntry_.delAll(); }
  void arpEntryNotify(Orvan::IpAddr a) { notify(arpEntryId, &NotifieeConst::onArpEntry, a); }
  U32 arpEntries() const noexcept { return arpEntry_.size(); }
  ArpEntryColl::Iterator arpEntryIter() const noexcept { return arpEntry_.begin(); }
  // The member of the address, from which a walk goes on in order; invalid when absent.
  ArpEntryColl::Iterator arpEntryIterAt(Orvan::IpAddr a) const { return arpEntry_.at(a); }

  NeighborEntryStatus ip6NeighborEntry(Orvan::Ip6Addr const& a) const { return ip6NeighborEntry_.get(a); }
  bool ip6NeighborEntryHas(Orvan::Ip6Addr const& a) const { return ip6NeighborEntry_.has(a); }
  // Insert or replace under the value's ip6Addr.
  void ip6NeighborEntryIs(NeighborEntryStatus const& e) { ip6NeighborEntry_.is(e.ip6Addr(), e); }
  NeighborEntryStatus ip6NeighborEntryDel(Orvan::Ip6Addr const& a) { return ip6NeighborEntry_.del(a); }
  NeighborEntryStatus ip6NeighborEntryDel(Ip6NeighborEntryColl::Iterator const& it) {
    return ip6NeighborEntry_.del(it);
  }
  void ip6NeighborEntryDelAll() { ip6NeighborEntry_.delAll(); }
  void ip6NeighborEntryNotify(Orvan::Ip6Addr const& a) {
    notify(ip6NeighborEntryId, &NotifieeConst::onIp6NeighborEntry, a);
  }
  U32 ip6NeighborEntries() const noexcept { return ip6NeighborEntry_.size(); }
  Ip6NeighborEntryColl::Iterator ip6NeighborEntryIter() const noexcept { return ip6NeighborEntry_.begin(); }
  Ip6NeighborEntryColl::Iterator ip6NeighborEntryIterAt(Orvan::Ip6Addr const& a) const {
    return ip6NeighborEntry_.at(a);
  }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  ArpEntryColl arpEntry_{*this, arpEntryId, [this](Orvan::IpAddr const& a) { arpEntryNotify(a); }};
  Ip6NeighborEntryColl ip6NeighborEntry_{*this, ip6NeighborEntryId,
                                         [this](Orvan::Ip6Addr const& a) { ip6NeighborEntryNotify(a); }};
};

class NeighborDir : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { arpIntfStatusId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<NeighborDir, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onArpIntfStatus(Kel::Name const&) {}
    virtual void onArpIntfStatuskelImmediate() {}
    virtual void onArpIntfStatus() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    NeighborDir* notifier() const { return const_cast<NeighborDir*>(NotifieeConst::notifier()); }
  };

  using ArpIntfStatusColl = Kel::InstColl<Kel::Name, ArpIntfStatus>;

  explicit NeighborDir(Kel::Name const& n) : Entity(n) {}
  ~NeighborDir() override { arpIntfStatus_.delAll(); }  // members deleted one by one, notified

  // Lookup only (counts a read); null when absent.
  Kel::Ptr<ArpIntfStatus> arpIntfStatus(Kel::Name const& n) const { return arpIntfStatus_.get(n); }
  // Find or create; never null.
  Kel::Ptr<ArpIntfStatus> arpIntfStatusIs(Kel::Name const& n) {
    return arpIntfStatus_.is(n, [&] { return Kel::Ptr<ArpIntfStatus>(new ArpIntfStatus(n)); });
  }
  // The removed member, or null when there was none.
  Kel::Ptr<ArpIntfStatus> arpIntfStatusDel(Kel::Name const& n) { return arpIntfStatus_.del(n); }
  Kel::Ptr<ArpIntfStatus> arpIntfStatusDel(ArpIntfStatusColl::Iterator const& it) { return arpIntfStatus_.del(it); }
  void arpIntfStatusDelAll() { arpIntfStatus_.delAll(); }
  void arpIntfStatusNotify(Kel::Name const& n) { notify(arpIntfStatusId, &NotifieeConst::onArpIntfStatus, n); }
  U32 arpIntfStatuses() const noexcept { return arpIntfStatus_.size(); }
  ArpIntfStatusColl::Iterator arpIntfStatusIter() const noexcept { return arpIntfStatus_.begin(); }
  ArpIntfStatusColl::Iterator arpIntfStatusIterAt(Kel::Name const& n) const { return arpIntfStatus_.at(n); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  ArpIntfStatusColl arpIntfStatus_{*this, arpIntfStatusId, [this](Kel::Name const& n) { arpIntfStatusNotify(n); }};
};

class ArpVrfStatusDir : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { vrfStatusId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<ArpVrfStatusDir, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVrfStatus(Kel::Name const&) {}
    virtual void onVrfStatuskelImmediate() {}
    virtual void onVrfStatus() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpVrfStatusDir* notifier() const { return const_cast<ArpVrfStatusDir*>(NotifieeConst::notifier()); }
  };

  using VrfStatusColl = Kel::InstColl<Kel::Name, NeighborDir>;

  explicit ArpVrfStatusDir(Kel::Name const& n) : Entity(n) {}
  ~ArpVrfStatusDir() override { vrfStatus_.delAll(); }  // members deleted one by one, notified

  Kel::Ptr<NeighborDir> vrfStatus(Kel::Name const& vrf) const { return vrfStatus_.get(vrf); }
  Kel::Ptr<NeighborDir> vrfStatusIs(Kel::Name const& vrf) {
    return vrfStatus_.is(vrf, [&] { return Kel::Ptr<NeighborDir>(new NeighborDir(vrf)); });
  }
  Kel::Ptr<NeighborDir> vrfStatusDel(Kel::Name const& vrf) { return vrfStatus_.del(vrf); }
  Kel::Ptr<NeighborDir> vrfStatusDel(VrfStatusColl::Iterator const& it) { return vrfStatus_.del(it); }
  void vrfStatusDelAll() { vrfStatus_.delAll(); }
  void vrfStatusNotify(Kel::Name const& vrf) { notify(vrfStatusId, &NotifieeConst::onVrfStatus, vrf); }
  U32 vrfStatuses() const noexcept { return vrfStatus_.size(); }
  VrfStatusColl::Iterator vrfStatusIter() const noexcept { return vrfStatus_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  VrfStatusColl vrfStatus_{*this, vrfStatusId, [this](Kel::Name const& vrf) { vrfStatusNotify(vrf); }};
};

Kel::Ptr<NeighborDir> neighborDirFactory(Kel::Name const& name);
Kel::Ptr<ArpVrfStatusDir> arpVrfStatusDirFactory(Kel::Name const& name);

}  // namespace Arp
