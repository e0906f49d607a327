#pragma once
// The kernel mirror's replicated entities: one namespace's interfaces (Interface) indexed by
// the Root, and the neighbour caps and counters every Manager of the process shares
// (ArpNeighborSharedData). Readers watch these; only the namespace's Manager writes them, so
// a reader never needs the Manager's own header.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/HashMap.h>
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ip6Prefix.h>
#include <Orvan/IpAddr.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/Prefix.h>
#include <Orvan/ValueType.h>

#include <cstddef>
#include <iosfwd>

struct nlmsghdr;
struct ndmsg;

namespace KernelNetworkInfo {

// One kernel interface, keyed by its index. Replicated: the attribute names are part of the
// published state. Setting a value equal to the stored one tells nobody.
class Interface : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    ifIndexId = Kel::firstAttributeId,
    ifNameId,
    flagsId,
    mtuId,
    addrId,
    addr6Id,
    addr6flagsId,
    macAddrId
  };
  class NotifieeConst : public Kel::NotifieeOf<Interface, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIfName() {}
    virtual void onFlags() {}
    virtual void onMtu() {}
    virtual void onAddr(Orvan::IpAddrWithMask const&) {}
    virtual void onAddr() {}
    virtual void onAddr6(Orvan::Ip6AddrWithMask const&) {}
    virtual void onAddr6() {}
    virtual void onAddr6flags(Orvan::Ip6AddrWithMask const&) {}
    virtual void onAddr6flags() {}
    virtual void onMacAddr() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Interface* notifier() const { return const_cast<Interface*>(NotifieeConst::notifier()); }
  };

  // Every member's value is true: presence is the fact.
  using AddrColl = Kel::ValueColl<Orvan::IpAddrWithMask, bool>;
  using Addr6Coll = Kel::ValueColl<Orvan::Ip6AddrWithMask, bool>;
  // The ifa_flags byte of each IPv6 address's latest message.
  using Addr6flagsColl = Kel::ValueColl<Orvan::Ip6AddrWithMask, U32>;

  explicit Interface(U32 ifIndex) : ifIndex_(ifIndex) {}
  // An interface of no root: the resync's shadow collections hold such placeholders.
  static Kel::Ptr<Interface> InterfaceIs(U32 ifIndex);

  U32 ifIndex() const noexcept { return ifIndex_; }
  Kel::String8 const& ifName() const noexcept { return ifName_; }
  void ifNameIs(Kel::String8 const& name);
  U32 flags() const noexcept { return flags_; }
  void flagsIs(U32 flags);
  U32 mtu() const noexcept { return mtu_; }
  void mtuIs(U32 mtu);
  Orvan::EthAddr macAddr() const noexcept { return macAddr_; }
  void macAddrIs(Orvan::EthAddr mac);

  // Absent keys read false (or 0); deleting one returns that and tells nobody.
  bool addr(Orvan::IpAddrWithMask const& k) const { return addr_.get(k); }
  void addrIs(Orvan::IpAddrWithMask const& k, bool v) { addr_.is(k, v); }
  bool addrDel(Orvan::IpAddrWithMask const& k) { return addr_.del(k); }
  bool addrDel(AddrColl::Iterator const& it) { return addr_.del(it); }
  void addrDelAll() { addr_.delAll(); }
  void addrNotify(Orvan::IpAddrWithMask const& k) { notify(addrId, &NotifieeConst::onAddr, k); }
  U32 addrs() const noexcept { return addr_.size(); }
  AddrColl::Iterator addrIter() const noexcept { return addr_.begin(); }

  bool addr6(Orvan::Ip6AddrWithMask const& k) const { return addr6_.get(k); }
  void addr6Is(Orvan::Ip6AddrWithMask const& k, bool v) { addr6_.is(k, v); }
  bool addr6Del(Orvan::Ip6AddrWithMask const& k) { return addr6_.del(k); }
  bool addr6Del(Addr6Coll::Iterator const& it) { return addr6_.del(it); }
  void addr6DelAll() { addr6_.delAll(); }
  void addr6Notify(Orvan::Ip6AddrWithMask const& k) { notify(addr6Id, &NotifieeConst::onAddr6, k); }
  U32 addr6s() const noexcept { return addr6_.size(); }
  Addr6Coll::Iterator addr6Iter() const noexcept { return addr6_.begin(); }

  U32 addr6flags(Orvan::Ip6AddrWithMask const& k) const { return addr6flags_.get(k); }
  void addr6flagsIs(Orvan::Ip6AddrWithMask const& k, U32 v) { addr6flags_.is(k, v); }
  U32 addr6flagsDel(Orvan::Ip6AddrWithMask const& k) { return addr6flags_.del(k); }
  U32 addr6flagsDel(Addr6flagsColl::Iterator const& it) { return addr6flags_.del(it); }
  void addr6flagsDelAll() { addr6flags_.delAll(); }
  void addr6flagsNotify(Orvan::Ip6AddrWithMask const& k) { notify(addr6flagsId, &NotifieeConst::onAddr6flags, k); }
  U32 addr6flagss() const noexcept { return addr6flags_.size(); }
  Addr6flagsColl::Iterator addr6flagsIter() const noexcept { return addr6flags_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  // The collections go silently.
  ~Interface() override = default;

 private:
  U32 const ifIndex_;
  Kel::String8 ifName_;
  U32 flags_ = 0;
  U32 mtu_ = 0;
  AddrColl addr_{*this, addrId, [this](Orvan::IpAddrWithMask const& k) { addrNotify(k); }};
  Addr6Coll addr6_{*this, addr6Id, [this](Orvan::Ip6AddrWithMask const& k) { addr6Notify(k); }};
  Addr6flagsColl addr6flags_{*this, addr6flagsId, [this](Orvan::Ip6AddrWithMask const& k) { addr6flagsNotify(k); }};
  Orvan::EthAddr macAddr_;
};

// The interfaces of one namespace by index, and an index by name that the link handling keeps
// (an entry keeps its interface alive after the interface left `interface`). Replicated.
class Root : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { interfaceId = Kel::firstAttributeId, interfaceByNameId };
  class NotifieeConst : public Kel::NotifieeOf<Root, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onInterface(U32) {}
    virtual void onInterface() {}
    virtual void onInterfaceByName(Kel::String8 const&) {}
    virtual void onInterfaceByName() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Root* notifier() const { return const_cast<Root*>(NotifieeConst::notifier()); }
  };

  using InterfaceColl = Kel::InstColl<U32, Interface>;
  using InterfaceByNameColl = Kel::ValueColl<Kel::String8, Kel::Ptr<Interface>>;

  explicit Root(Kel::Name const& name) : Entity(name) {}

  Kel::Ptr<Interface> interface(U32 ifIndex) const { return interface_.get(ifIndex); }
  // Find or create; only a creation tells.
  Kel::Ptr<Interface> interfaceIs(U32 ifIndex);
  Kel::Ptr<Interface> interfaceDel(U32 ifIndex) { return interface_.del(ifIndex); }
  Kel::Ptr<Interface> interfaceDel(InterfaceColl::Iterator const& it) { return interface_.del(it); }
  void interfaceDelAll() { interface_.delAll(); }
  void interfaceNotify(U32 ifIndex) { notify(interfaceId, &NotifieeConst::onInterface, ifIndex); }
  U32 interfaces() const noexcept { return interface_.size(); }
  InterfaceColl::Iterator interfaceIter() const noexcept { return interface_.begin(); }

  Kel::Ptr<Interface> interfaceByName(Kel::String8 const& name) const { return interfaceByName_.get(name); }
  // Null removes the entry; the interface it already holds changes nothing.
  void interfaceByNameIs(Kel::String8 const& name, Kel::Ptr<Interface> const& intf);
  Kel::Ptr<Interface> interfaceByNameDel(Kel::String8 const& name) { return interfaceByName_.del(name); }
  Kel::Ptr<Interface> interfaceByNameDel(InterfaceByNameColl::Iterator const& it) { return interfaceByName_.del(it); }
  void interfaceByNameDelAll() { interfaceByName_.delAll(); }
  void interfaceByNameNotify(Kel::String8 const& name) {
    notify(interfaceByNameId, &NotifieeConst::onInterfaceByName, name);
  }
  U32 interfaceByNames() const noexcept { return interfaceByName_.size(); }
  InterfaceByNameColl::Iterator interfaceByNameIter() const noexcept { return interfaceByName_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  // Every interface leaves `interface`, each notified; then `interfaceByName` goes silently.
  ~Root() override;

 private:
  InterfaceColl interface_{*this, interfaceId, [this](U32 const& k) { interfaceNotify(k); }};
  InterfaceByNameColl interfaceByName_{*this, interfaceByNameId,
                                       [this](Kel::String8 const& k) { interfaceByNameNotify(k); }};
};

Kel::Ptr<Root> rootFactory(Kel::Name const& name);

// The neighbour caps, counts and wake-up counters that every Manager of the process shares.
// All unsigned 32-bit, 0 when made; increments and decrements wrap, and tell only on a change.
class ArpNeighborSharedData : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    maxArpEntriesInNeighborDirByDeviceNameId = Kel::firstAttributeId,
    neighborDirNumArpEntryId,
    neighborDirNumArpRetryEntryId,
    maybeDoProcessArpRetryListId,
    maxIp6NeighborEntriesInNeighborDirByDeviceNameId,
    neighborDirNumIp6NeighborEntryId,
    neighborDirNumIp6NeighborRetryEntryId,
    maybeDoProcessIp6NeighborRetryListId,
    resyncCountId
  };
  class NotifieeConst : public Kel::NotifieeOf<ArpNeighborSharedData, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onMaxArpEntriesInNeighborDirByDeviceName() {}
    virtual void onNeighborDirNumArpEntry() {}
    virtual void onNeighborDirNumArpRetryEntry() {}
    virtual void onMaybeDoProcessArpRetryList() {}
    virtual void onMaxIp6NeighborEntriesInNeighborDirByDeviceName() {}
    virtual void onNeighborDirNumIp6NeighborEntry() {}
    virtual void onNeighborDirNumIp6NeighborRetryEntry() {}
    virtual void onMaybeDoProcessIp6NeighborRetryList() {}
    virtual void onResyncCount() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ArpNeighborSharedData* notifier() const { return const_cast<ArpNeighborSharedData*>(NotifieeConst::notifier()); }
  };

  ArpNeighborSharedData() = default;

  U32 maxArpEntriesInNeighborDirByDeviceName() const noexcept { return maxArpEntries_.value; }
  void maxArpEntriesInNeighborDirByDeviceNameIs(U32 v);
  U32 neighborDirNumArpEntry() const noexcept { return numArpEntry_.value; }
  void neighborDirNumArpEntryIs(U32 v);
  U32 neighborDirNumArpEntryInc(U32 count);
  U32 neighborDirNumArpEntryDec(U32 count);
  U32 neighborDirNumArpRetryEntry() const noexcept { return numArpRetryEntry_.value; }
  void neighborDirNumArpRetryEntryIs(U32 v);
  U32 neighborDirNumArpRetryEntryInc(U32 count);
  U32 neighborDirNumArpRetryEntryDec(U32 count);
  U32 maybeDoProcessArpRetryList() const noexcept { return maybeDoProcessArpRetryList_.value; }
  void maybeDoProcessArpRetryListIs(U32 v);
  // Raises the counter, which wakes every Manager, only while some ARP entry waits.
  void maybeDoProcessArpRetryListInc(U32 count);

  U32 maxIp6NeighborEntriesInNeighborDirByDeviceName() const noexcept { return maxIp6NeighborEntries_.value; }
  void maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(U32 v);
  U32 neighborDirNumIp6NeighborEntry() const noexcept { return numIp6NeighborEntry_.value; }
  void neighborDirNumIp6NeighborEntryIs(U32 v);
  U32 neighborDirNumIp6NeighborEntryInc(U32 count);
  U32 neighborDirNumIp6NeighborEntryDec(U32 count);
  U32 neighborDirNumIp6NeighborRetryEntry() const noexcept { return numIp6NeighborRetryEntry_.value; }
  void neighborDirNumIp6NeighborRetryEntryIs(U32 v);
  U32 neighborDirNumIp6NeighborRetryEntryInc(U32 count);
  U32 neighborDirNumIp6NeighborRetryEntryDec(U32 count);
  U32 maybeDoProcessIp6NeighborRetryList() const noexcept { return maybeDoProcessIp6NeighborRetryList_.value; }
  void maybeDoProcessIp6NeighborRetryListIs(U32 v);
  void maybeDoProcessIp6NeighborRetryListInc(U32 count);

  U32 resyncCount() const noexcept { return resyncCount_.value; }
  void resyncCountIs(U32 v);
  U32 resyncCountInc(U32 count);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~ArpNeighborSharedData() override = default;

 private:
  // A counter with the attribute and the notification a change of it tells.
  struct Counter {
    U32 value;
    AttrId id;
    void (NotifieeConst::*onChange)();
  };
  // Stores `v`, notifying on a change; the value held after the readers ran.
  U32 countIs(Counter& c, U32 v);
  // Raises a family's wake-up counter while entries of the family wait; the texts name the
  // operation, the waiting count and the wake-up counter in the trace.
  void wakeInc(Counter& wake, Counter const& waiting, U32 count, char const* signature, char const* waitingText,
               char const* wakeText);

  Counter maxArpEntries_{0, maxArpEntriesInNeighborDirByDeviceNameId,
                         &NotifieeConst::onMaxArpEntriesInNeighborDirByDeviceName};
  Counter numArpEntry_{0, neighborDirNumArpEntryId, &NotifieeConst::onNeighborDirNumArpEntry};
  Counter numArpRetryEntry_{0, neighborDirNumArpRetryEntryId, &NotifieeConst::onNeighborDirNumArpRetryEntry};
  Counter maybeDoProcessArpRetryList_{0, maybeDoProcessArpRetryListId, &NotifieeConst::onMaybeDoProcessArpRetryList};
  Counter maxIp6NeighborEntries_{0, maxIp6NeighborEntriesInNeighborDirByDeviceNameId,
                                 &NotifieeConst::onMaxIp6NeighborEntriesInNeighborDirByDeviceName};
  Counter numIp6NeighborEntry_{0, neighborDirNumIp6NeighborEntryId, &NotifieeConst::onNeighborDirNumIp6NeighborEntry};
  Counter numIp6NeighborRetryEntry_{0, neighborDirNumIp6NeighborRetryEntryId,
                                    &NotifieeConst::onNeighborDirNumIp6NeighborRetryEntry};
  Counter maybeDoProcessIp6NeighborRetryList_{0, maybeDoProcessIp6NeighborRetryListId,
                                              &NotifieeConst::onMaybeDoProcessIp6NeighborRetryList};
  Counter resyncCount_{0, resyncCountId, &NotifieeConst::onResyncCount};
};

Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataFactory();

}  // namespace KernelNetworkInfo
