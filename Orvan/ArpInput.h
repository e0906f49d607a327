/*
 * Keeps IPv4 and IPv6 neighbour bindings in two separate trees of observable objects, both split
 * by VRF name, beside one flat object of hardware numbers. A write goes from a root through its
 * VRF member to a collection, which was handed a lambda at construction; through it the changed
 * key reaches the owner's Notify method, which passes an attribute identifier and a callback to
 * notify. Plain attributes skip the collection and notify from their setter. Nothing here carries
 * entries from the config tree to the status tree. Owners of child objects delete them in their
 * destructors, while they can still notify.
 */
#pragma once
// The static and input ARP configuration and the neighbour tables' hardware limits, which the
// platform's processes exchange (nothing in the library reads them):
//   ArpInputConfig            priority; VRF name -> ArpInputVrfConfig
//   ArpInputVrfConfig         ipv6: NeighborEntryKey -> NeighborEntryConfigInput
//                             ipv4: IpAddr -> ArpEntryInput
//   ArpInputStatus            VRF name -> ArpInputVrfStatus
//   ArpInputVrfStatus         ipv6: interface -> StaticNeighborIntfStatus
//                             ipv4: interface -> StaticArpIntfStatus
//   StaticArpIntfStatus       IpAddr -> ArpEntry
//   StaticNeighborIntfStatus  Ip6Addr -> NeighborEntry
//   Hardware::Status          table sizes and DoS rates; the default sizes are type constants
//
// The type names, attribute names and identifiers of each TypeInfo are what other processes
// read: in both per-VRF types ipv6 is registered before ipv4, and no identifier may move.
// The collections keep the neighbour directories' rules (Orvan/NeighborDir.h); a value
// collection's entry record (KelIpv6, ...) is its map entry, and newX(value) hands back the
// iterator standing on it. The two input roots are born holding the VRF "default" (counted
// once, told nobody, since no reactor can be registered yet); deleting it is for good.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/ArpTypes.h>
#include <Orvan/IntfId.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>

namespace Arp {

// The IPv4 leaf of the status tree: one interface's entries by address. Entries go in and come out
// whole and by value, so a stored entry is changed by handing a complete new one to staticArpIs.
class StaticArpIntfStatus : public Kel::Entity {
 public:
  // The numbers follow from position: staticArpId is firstAttributeId + 1. intfIdId has no
  // callback below because the identifier is const and cannot change after construction.
  enum AttrId : Kel::AttributeId { intfIdId = Kel::firstAttributeId, staticArpId };
  class NotifieeConst : public Kel::NotifieeOf<StaticArpIntfStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    // staticArpNotify passes the form that takes the address. A reactor class that overrides one
    // onStaticArp hides the other overload from calls made through its own type; virtual calls
    // through this base still arrive.
    virtual void onStaticArp(Orvan::IpAddr) {}
    virtual void onStaticArpkelImmediate() {}
    virtual void onStaticArp() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    // The same object the const reactor watches, with const cast off so that the reactor may write
    // to it. A reactor that just reads can derive from NotifieeConst and do without the cast.
    StaticArpIntfStatus* notifier() const {
      return const_cast<StaticArpIntfStatus*>(NotifieeConst::notifier());
    }
  };

  using StaticArpColl = Kel::ValueColl<Orvan::IpAddr, ArpEntry>;
  using KelStaticArp = StaticArpColl::Map::Entry;

  // The Entity base gets no name here, unlike in the VRF and root types: the interface identifier
  // is what tells one of these objects from another.
  explicit StaticArpIntfStatus(Orvan::IntfId intfId) : intfId_(intfId) {}

  Orvan::IntfId intfId() const noexcept { return intfId_; }

  ArpEntry staticArp(Orvan::IpAddr a) const { return staticArp_.get(a); }
  bool staticArpHas(Orvan::IpAddr a) const { return staticArp_.has(a); }
  void staticArpIs(ArpEntry const& e) { staticArp_.is(e.ipAddr(), e); }
  StaticArpColl::Iterator newStaticArp(ArpEntry const& e) { return staticArp_.create(e.ipAddr(), e); }
  ArpEntry staticArpDel(Orvan::IpAddr a) { return staticArp_.del(a); }
  ArpEntry staticArpDel(StaticArpColl::Iterator const& it) { return staticArp_.del(it); }
  void staticArpDelAll() { staticArp_.delAll(); }
  // Public, so a caller can also announce an address without changing its entry. Nothing here
  // checks that the address is present, so a reactor should look it up and be ready to find none.
  void staticArpNotify(Orvan::IpAddr a) { notify(staticArpId, &NotifieeConst::onStaticArp, a); }
  U32 staticArps() const noexcept { return staticArp_.size(); }
  StaticArpColl::Iterator staticArpIter() const noexcept { return staticArp_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Orvan::IntfId const intfId_;
  // The lambda holds this object's address, so the collection serves the object it was built in
  // and must not be handed to another one.
  StaticArpColl staticArp_{*this, staticArpId, [this](Orvan::IpAddr const& a) { staticArpNotify(a); }};
};

// The IPv6 leaf. The address alone is enough as key because the object already stands for one
// interface; ArpInputVrfConfig has no such level and needs the interface inside its IPv6 key.
class StaticNeighborIntfStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { intfIdId = Kel::firstAttributeId, staticNeighborId };
  class NotifieeConst : public Kel::NotifieeOf<StaticNeighborIntfStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    // The address comes by reference, where the IPv4 callback gets a copy, so a reactor that keeps
    // it past the call has to copy it.
    virtual void onStaticNeighbor(Orvan::Ip6Addr const&) {}
    virtual void onStaticNeighborkelImmediate() {}
    virtual void onStaticNeighbor() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    StaticNeighborIntfStatus* notifier() const {
      return const_cast<StaticNeighborIntfStatus*>(NotifieeConst::notifier());
    }
  };

  using StaticNeighborColl = Kel::ValueColl<Orvan::Ip6Addr, NeighborEntry>;
  using KelStaticNeighbor = StaticNeighborColl::Map::Entry;

  explicit StaticNeighborIntfStatus(Orvan::IntfId intfId) : intfId_(intfId) {}

  Orvan::IntfId intfId() const noexcept { return intfId_; }

  NeighborEntry staticNeighbor(Orvan::Ip6Addr const& a) const { return staticNeighbor_.get(a); }
  bool staticNeighborHas(Orvan::Ip6Addr const& a) const { return staticNeighbor_.has(a); }
  void staticNeighborIs(NeighborEntry const& e) { staticNeighbor_.is(e.ip6Addr(), e); }
  StaticNeighborColl::Iterator newStaticNeighbor(NeighborEntry const& e) {
    return staticNeighbor_.create(e.ip6Addr(), e);
  }
  NeighborEntry staticNeighborDel(Orvan::Ip6Addr const& a) { return staticNeighbor_.del(a); }
  NeighborEntry staticNeighborDel(StaticNeighborColl::Iterator const& it) { return staticNeighbor_.del(it); }
  void staticNeighborDelAll() { staticNeighbor_.delAll(); }
  void staticNeighborNotify(Orvan::Ip6Addr const& a) {
    notify(staticNeighborId, &NotifieeConst::onStaticNeighbor, a);
  }
  U32 staticNeighbors() const noexcept { return staticNeighbor_.size(); }
  StaticNeighborColl::Iterator staticNeighborIter() const noexcept { return staticNeighbor_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Orvan::IntfId const intfId_;
  // Declared after intfId_, so it is built later and destroyed earlier, and the identifier is
  // there for as long as the collection is.
  StaticNeighborColl staticNeighbor_{*this, staticNeighborId,
                                     [this](Orvan::Ip6Addr const& a) { staticNeighborNotify(a); }};
};

// The config tree's VRF node. It holds the entries of both families directly, with no interface
// level between, so it has no child objects to delete and needs no destructor of its own.
class ArpInputVrfConfig : public Kel::Entity {
 public:
  // The same two numbers as in ArpInputVrfStatus, where the keys are interfaces instead of entry
  // keys; an identifier means something only together with its type.
  enum AttrId : Kel::AttributeId { ipv6Id = Kel::firstAttributeId, ipv4Id };
  class NotifieeConst : public Kel::NotifieeOf<ArpInputVrfConfig, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIpv6(NeighborEntryKey const&) {}
    virtual void onIpv6kelImmediate() {}
    virtual void onIpv6() {}
    virtual void onIpv4(Orvan::IpAddr) {}
    virtual void onIpv4kelImmediate() {}
    virtual void onIpv4() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpInputVrfConfig* notifier() const { return const_cast<ArpInputVrfConfig*>(NotifieeConst::notifier()); }
  };

  using Ipv6Coll = Kel::ValueColl<NeighborEntryKey, NeighborEntryConfigInput>;
  using KelIpv6 = Ipv6Coll::Map::Entry;
  using Ipv4Coll = Kel::ValueColl<Orvan::IpAddr, ArpEntryInput>;
  using KelIpv4 = Ipv4Coll::Map::Entry;

  explicit ArpInputVrfConfig(Kel::Name const& n) : Entity(n) {}

  // Filed by address and interface: one address on two interfaces is two entries.
  NeighborEntryConfigInput ipv6(NeighborEntryKey const& k) const { return ipv6_.get(k); }
  bool ipv6Has(NeighborEntryKey const& k) const { return ipv6_.has(k); }
  // Moving a binding to another interface changes its key, so this call alone leaves the entry
  // under the old key standing; that one has to go through ipv6Del.
  void ipv6Is(NeighborEntryConfigInput const& v) { ipv6_.is(v.key(), v); }
  Ipv6Coll::Iterator newIpv6(NeighborEntryConfigInput const& v) { return ipv6_.create(v.key(), v); }
  NeighborEntryConfigInput ipv6Del(NeighborEntryKey const& k) { return ipv6_.del(k); }
  NeighborEntryConfigInput ipv6Del(Ipv6Coll::Iterator const& it) { return ipv6_.del(it); }
  void ipv6DelAll() { ipv6_.delAll(); }
  void ipv6Notify(NeighborEntryKey const& k) { notify(ipv6Id, &NotifieeConst::onIpv6, k); }
  U32 ipv6s() const noexcept { return ipv6_.size(); }
  Ipv6Coll::Iterator ipv6Iter() const noexcept { return ipv6_.begin(); }

  ArpEntryInput ipv4(Orvan::IpAddr a) const { return ipv4_.get(a); }
  bool ipv4Has(Orvan::IpAddr a) const { return ipv4_.has(a); }
  void ipv4Is(ArpEntryInput const& v) { ipv4_.is(v.ipAddr(), v); }
  Ipv4Coll::Iterator newIpv4(ArpEntryInput const& v) { return ipv4_.create(v.ipAddr(), v); }
  ArpEntryInput ipv4Del(Orvan::IpAddr a) { return ipv4_.del(a); }
  ArpEntryInput ipv4Del(Ipv4Coll::Iterator const& it) { return ipv4_.del(it); }
  void ipv4DelAll() { ipv4_.delAll(); }
  void ipv4Notify(Orvan::IpAddr a) { notify(ipv4Id, &NotifieeConst::onIpv4, a); }
  U32 ipv4s() const noexcept { return ipv4_.size(); }
  Ipv4Coll::Iterator ipv4Iter() const noexcept { return ipv4_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Ipv6Coll ipv6_{*this, ipv6Id, [this](NeighborEntryKey const& k) { ipv6Notify(k); }};
  Ipv4Coll ipv4_{*this, ipv4Id, [this](Orvan::IpAddr const& a) { ipv4Notify(a); }};
};

// The root of the config tree. Its onVrf tells of VRFs, not of the entries inside them; those are
// notified by each ArpInputVrfConfig, so a reactor interested in entries has to register on the
// VRF objects too.
class ArpInputConfig : public Kel::Entity {
 public:
  // doInitId holds a number although no notify call here uses it. Standing last, at
  // firstAttributeId + 2, it leaves priorityId and vrfId where they are.
  enum AttrId : Kel::AttributeId { priorityId = Kel::firstAttributeId, vrfId, doInitId };
  class NotifieeConst : public Kel::NotifieeOf<ArpInputConfig, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onPriority() {}
    virtual void onVrf(Kel::Name const&) {}
    virtual void onVrfkelImmediate() {}
    virtual void onVrf() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpInputConfig* notifier() const { return const_cast<ArpInputConfig*>(NotifieeConst::notifier()); }
  };

  using VrfColl = Kel::InstColl<Kel::Name, ArpInputVrfConfig>;

  // The body runs after the member initialisers, so vrf_ and its lambda exist by the time doInit
  // adds the first VRF.
  explicit ArpInputConfig(Kel::Name const& n) : Entity(n) { doInit(); }
  // Done in the body because vrf_, its lambda and the Entity base that notify needs are all still
  // alive at that point.
  ~ArpInputConfig() override { vrf_.delAll(); }  // members deleted one by one, notified

  U8 priority() const noexcept { return priority_; }
  void priorityIs(U8 p) {
    // attrIs also does the storing, since nothing else here assigns priority_ after construction;
    // its answer decides whether reactors are told.
    if (attrIs(priority_, p)) notify(priorityId, &NotifieeConst::onPriority);
  }

  Kel::Ptr<ArpInputVrfConfig> vrf(Kel::Name const& n) const { return vrf_.get(n); }
  // The lambda captures n by reference, so it is good for the length of this call alone. A member
  // is built only if the collection runs it.
  Kel::Ptr<ArpInputVrfConfig> vrfIs(Kel::Name const& n) { return vrf_.is(n, [&] { return make(n); }); }
  Kel::Ptr<ArpInputVrfConfig> newVrf(Kel::Name const& n) { return vrf_.create(n, [&] { return make(n); }); }
  // The removed VRF comes back in a Ptr, so the caller can still read it after it has left the
  // tree.
  Kel::Ptr<ArpInputVrfConfig> vrfDel(Kel::Name const& n) { return vrf_.del(n); }
  Kel::Ptr<ArpInputVrfConfig> vrfDel(VrfColl::Iterator const& it) { return vrf_.del(it); }
  void vrfDelAll() { vrf_.delAll(); }
  void vrfNotify(Kel::Name const& n) { notify(vrfId, &NotifieeConst::onVrf, n); }
  U32 vrfs() const noexcept { return vrf_.size(); }
  VrfColl::Iterator vrfIter() const noexcept { return vrf_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // The member gets as its own name the key it is filed under, so the two agree from the start.
  static Kel::Ptr<ArpInputVrfConfig> make(Kel::Name const& n) { return new ArpInputVrfConfig(n); }
  // Takes the same path as any later VRF, which makes "default" an ordinary member: a new root
  // answers 1 to vrfs(), walks it with vrfIter() and lets vrfDel remove it.
  void doInit() { vrfIs("default"); }

  U8 priority_ = 0;
  VrfColl vrf_{*this, vrfId, [this](Kel::Name const& n) { vrfNotify(n); }};
};

class ArpInputVrfStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { ipv6Id = Kel::firstAttributeId, ipv4Id };
  class NotifieeConst : public Kel::NotifieeOf<ArpInputVrfStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    // Carries the interface, not an address. A changed address is told by the interface's own
    // object, through onStaticNeighbor.
    virtual void onIpv6(Orvan::IntfId) {}
    virtual void onIpv6kelImmediate() {}
    virtual void onIpv6() {}
    virtual void onIpv4(Orvan::IntfId) {}
    virtual void onIpv4kelImmediate() {}
    virtual void onIpv4() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpInputVrfStatus* notifier() const { return const_cast<ArpInputVrfStatus*>(NotifieeConst::notifier()); }
  };

  using Ipv6Coll = Kel::InstColl<Orvan::IntfId, StaticNeighborIntfStatus>;
  using Ipv4Coll = Kel::InstColl<Orvan::IntfId, StaticArpIntfStatus>;

  explicit ArpInputVrfStatus(Kel::Name const& n) : Entity(n) {}
  // Every IPv6 member is deleted, each notified, before the first IPv4 one.
  ~ArpInputVrfStatus() override {
    // Spelled out because members are destroyed in reverse order of declaration, which would take
    // ipv4_ down before ipv6_.
    ipv6_.delAll();
    ipv4_.delAll();
  }

  Kel::Ptr<StaticNeighborIntfStatus> ipv6(Orvan::IntfId i) const { return ipv6_.get(i); }
  Kel::Ptr<StaticNeighborIntfStatus> ipv6Is(Orvan::IntfId i) { return ipv6_.is(i, [i] { return make6(i); }); }
  Kel::Ptr<StaticNeighborIntfStatus> newIpv6(Orvan::IntfId i) { return ipv6_.create(i, [i] { return make6(i); }); }
  Kel::Ptr<StaticNeighborIntfStatus> ipv6Del(Orvan::IntfId i) { return ipv6_.del(i); }
  Kel::Ptr<StaticNeighborIntfStatus> ipv6Del(Ipv6Coll::Iterator const& it) { return ipv6_.del(it); }
  void ipv6DelAll() { ipv6_.delAll(); }
  void ipv6Notify(Orvan::IntfId i) { notify(ipv6Id, &NotifieeConst::onIpv6, i); }
  U32 ipv6s() const noexcept { return ipv6_.size(); }
  Ipv6Coll::Iterator ipv6Iter() const noexcept { return ipv6_.begin(); }

  Kel::Ptr<StaticArpIntfStatus> ipv4(Orvan::IntfId i) const { return ipv4_.get(i); }
  Kel::Ptr<StaticArpIntfStatus> ipv4Is(Orvan::IntfId i) { return ipv4_.is(i, [i] { return make4(i); }); }
  Kel::Ptr<StaticArpIntfStatus> newIpv4(Orvan::IntfId i) { return ipv4_.create(i, [i] { return make4(i); }); }
  Kel::Ptr<StaticArpIntfStatus> ipv4Del(Orvan::IntfId i) { return ipv4_.del(i); }
  Kel::Ptr<StaticArpIntfStatus> ipv4Del(Ipv4Coll::Iterator const& it) { return ipv4_.del(it); }
  void ipv4DelAll() { ipv4_.delAll(); }
  void ipv4Notify(Orvan::IntfId i) { notify(ipv4Id, &NotifieeConst::onIpv4, i); }
  U32 ipv4s() const noexcept { return ipv4_.size(); }
  Ipv4Coll::Iterator ipv4Iter() const noexcept { return ipv4_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // The identifier serves as both key and constructor argument, so intfId() of a member made here
  // equals the key it is filed under.
  static Kel::Ptr<StaticNeighborIntfStatus> make6(Orvan::IntfId i) { return new StaticNeighborIntfStatus(i); }
  static Kel::Ptr<StaticArpIntfStatus> make4(Orvan::IntfId i) { return new StaticArpIntfStatus(i); }

  Ipv6Coll ipv6_{*this, ipv6Id, [this](Orvan::IntfId const& i) { ipv6Notify(i); }};
  Ipv4Coll ipv4_{*this, ipv4Id, [this](Orvan::IntfId const& i) { ipv4Notify(i); }};
};

// The root of the status tree. It shares no members with ArpInputConfig: a VRF added there appears
// here only once vrfIs is called on this root as well, though both start with "default".
class ArpInputStatus : public Kel::Entity {
 public:
  // Without a priority, vrfId is firstAttributeId here but one higher in ArpInputConfig, so the
  // two cannot stand in for each other.
  enum AttrId : Kel::AttributeId { vrfId = Kel::firstAttributeId, doInitId };
  class NotifieeConst : public Kel::NotifieeOf<ArpInputStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVrf(Kel::Name const&) {}
    virtual void onVrfkelImmediate() {}
    virtual void onVrf() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpInputStatus* notifier() const { return const_cast<ArpInputStatus*>(NotifieeConst::notifier()); }
  };

  using VrfColl = Kel::InstColl<Kel::Name, ArpInputVrfStatus>;

  explicit ArpInputStatus(Kel::Name const& n) : Entity(n) { doInit(); }
  // The interfaces below a VRF are not deleted here but in that VRF's own destructor.
  ~ArpInputStatus() override { vrf_.delAll(); }  // members deleted one by one, notified

  Kel::Ptr<ArpInputVrfStatus> vrf(Kel::Name const& n) const { return vrf_.get(n); }
  Kel::Ptr<ArpInputVrfStatus> vrfIs(Kel::Name const& n) { return vrf_.is(n, [&] { return make(n); }); }
  Kel::Ptr<ArpInputVrfStatus> newVrf(Kel::Name const& n) { return vrf_.create(n, [&] { return make(n); }); }
  Kel::Ptr<ArpInputVrfStatus> vrfDel(Kel::Name const& n) { return vrf_.del(n); }
  Kel::Ptr<ArpInputVrfStatus> vrfDel(VrfColl::Iterator const& it) { return vrf_.del(it); }
  void vrfDelAll() { vrf_.delAll(); }
  void vrfNotify(Kel::Name const& n) { notify(vrfId, &NotifieeConst::onVrf, n); }
  U32 vrfs() const noexcept { return vrf_.size(); }
  VrfColl::Iterator vrfIter() const noexcept { return vrf_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  static Kel::Ptr<ArpInputVrfStatus> make(Kel::Name const& n) { return new ArpInputVrfStatus(n); }
  void doInit() { vrfIs("default"); }

  VrfColl vrf_{*this, vrfId, [this](Kel::Name const& n) { vrfNotify(n); }};
};

namespace Hardware {

class Status : public Kel::Entity {
 public:
  // The two default sizes take numbers inside the run, so arpDosRateId is firstAttributeId + 2 and
  // neighborDosRateId firstAttributeId + 5. They have no callbacks, being constants.
  enum AttrId : Kel::AttributeId {
    arpTableSizeId = Kel::firstAttributeId,
    defaultArpTableSizeId,
    arpDosRateId,
    neighborTableSizeId,
    defaultNeighborTableSizeId,
    neighborDosRateId
  };
  class NotifieeConst : public Kel::NotifieeOf<Status, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onArpTableSize() {}
    virtual void onArpDosRate() {}
    virtual void onNeighborTableSize() {}
    virtual void onNeighborDosRate() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Status* notifier() const { return const_cast<Status*>(NotifieeConst::notifier()); }
  };

  explicit Status(Kel::Name const& n) : Entity(n) {}

  // Constants of the type, the same in every process; nothing copies them into the sizes.
  static constexpr U32 defaultArpTableSize() noexcept { return 10240; }
  // Equal to the ARP default but a constant of its own, so changing one leaves the other as it is.
  static constexpr U32 defaultNeighborTableSize() noexcept { return 10240; }

  U32 arpTableSize() const noexcept { return arpTableSize_; }
  // The default size is no bound here: a value above 10240 goes to attrIs like any other. Each of
  // the four setters notifies for itself, so a reactor can hear of one new number before the next
  // is written.
  void arpTableSizeIs(U32 v) {
    if (attrIs(arpTableSize_, v)) notify(arpTableSizeId, &NotifieeConst::onArpTableSize);
  }
  U32 arpDosRate() const noexcept { return arpDosRate_; }
  void arpDosRateIs(U32 v) {
    if (attrIs(arpDosRate_, v)) notify(arpDosRateId, &NotifieeConst::onArpDosRate);
  }
  U32 neighborTableSize() const noexcept { return neighborTableSize_; }
  void neighborTableSizeIs(U32 v) {
    if (attrIs(neighborTableSize_, v)) notify(neighborTableSizeId, &NotifieeConst::onNeighborTableSize);
  }
  U32 neighborDosRate() const noexcept { return neighborDosRate_; }
  void neighborDosRateIs(U32 v) {
    if (attrIs(neighborDosRate_, v)) notify(neighborDosRateId, &NotifieeConst::onNeighborDosRate);
  }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // All four start at 0, so a new object answers 0 to arpTableSize() while defaultArpTableSize()
  // answers 10240. A reader that wants the default as a fallback has to choose it itself.
  U32 arpTableSize_ = 0;
  U32 arpDosRate_ = 0;
  U32 neighborTableSize_ = 0;
  U32 neighborDosRate_ = 0;
};

Kel::Ptr<Status> statusFactory(Kel::Name const& name);

}  // namespace Hardware

// The factories take a name and so cover the types built from one. The two per-interface types are
// built from an interface identifier instead, by make4 and make6 in ArpInputVrfStatus.
Kel::Ptr<ArpInputConfig> arpInputConfigFactory(Kel::Name const& name);
Kel::Ptr<ArpInputVrfConfig> arpInputVrfConfigFactory(Kel::Name const& name);
Kel::Ptr<ArpInputStatus> arpInputStatusFactory(Kel::Name const& name);
Kel::Ptr<ArpInputVrfStatus> arpInputVrfStatusFactory(Kel::Name const& name);

}  // namespace Arp
