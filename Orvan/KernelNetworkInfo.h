#pragma once
// The mirror of one network namespace's kernel network state: its interfaces with their
// names, flags, MTU, MAC and IP addresses (Root, Interface) and, optionally, its ARP and IPv6
// neighbour entries in an Arp::NeighborDir, under caps shared by every mirror of the process
// (ArpNeighborSharedData).
//
// One Manager per namespace is the only writer. It dumps the kernel's tables on a dump socket
// while the events queue, unread, on a subscription socket joined before the first request;
// after the last reply it reads the events. When events may have been lost (ENOBUFS), when
// what is mirrored changes, and periodically, it resynchronises: new sockets, a fresh dump
// into shadow collections, then a sweep of whatever the dump did not confirm. Kernel input is
// hostile: what it does not understand is traced and dropped; it never stops the process on
// it, only on a caller's broken precondition.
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

  U32 maxArpEntriesInNeighborDirByDeviceName() const noexcept { return maxArpEntries_; }
  void maxArpEntriesInNeighborDirByDeviceNameIs(U32 v);
  U32 neighborDirNumArpEntry() const noexcept { return numArpEntry_; }
  void neighborDirNumArpEntryIs(U32 v);
  U32 neighborDirNumArpEntryInc(U32 count);
  U32 neighborDirNumArpEntryDec(U32 count);
  U32 neighborDirNumArpRetryEntry() const noexcept { return numArpRetryEntry_; }
  void neighborDirNumArpRetryEntryIs(U32 v);
  U32 neighborDirNumArpRetryEntryInc(U32 count);
  U32 neighborDirNumArpRetryEntryDec(U32 count);
  U32 maybeDoProcessArpRetryList() const noexcept { return maybeDoProcessArpRetryList_; }
  void maybeDoProcessArpRetryListIs(U32 v);
  // Raises the counter, which wakes every Manager, only while some ARP entry waits.
  void maybeDoProcessArpRetryListInc(U32 count);

  U32 maxIp6NeighborEntriesInNeighborDirByDeviceName() const noexcept { return maxIp6NeighborEntries_; }
  void maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(U32 v);
  U32 neighborDirNumIp6NeighborEntry() const noexcept { return numIp6NeighborEntry_; }
  void neighborDirNumIp6NeighborEntryIs(U32 v);
  U32 neighborDirNumIp6NeighborEntryInc(U32 count);
  U32 neighborDirNumIp6NeighborEntryDec(U32 count);
  U32 neighborDirNumIp6NeighborRetryEntry() const noexcept { return numIp6NeighborRetryEntry_; }
  void neighborDirNumIp6NeighborRetryEntryIs(U32 v);
  U32 neighborDirNumIp6NeighborRetryEntryInc(U32 count);
  U32 neighborDirNumIp6NeighborRetryEntryDec(U32 count);
  U32 maybeDoProcessIp6NeighborRetryList() const noexcept { return maybeDoProcessIp6NeighborRetryList_; }
  void maybeDoProcessIp6NeighborRetryListIs(U32 v);
  void maybeDoProcessIp6NeighborRetryListInc(U32 count);

  U32 resyncCount() const noexcept { return resyncCount_; }
  void resyncCountIs(U32 v);
  U32 resyncCountInc(U32 count);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~ArpNeighborSharedData() override = default;

 private:
  using Callback = void (NotifieeConst::*)();
  U32 countIs(U32& field, U32 v, AttrId id, Callback cb);

  U32 maxArpEntries_ = 0;
  U32 numArpEntry_ = 0;
  U32 numArpRetryEntry_ = 0;
  U32 maybeDoProcessArpRetryList_ = 0;
  U32 maxIp6NeighborEntries_ = 0;
  U32 numIp6NeighborEntry_ = 0;
  U32 numIp6NeighborRetryEntry_ = 0;
  U32 maybeDoProcessIp6NeighborRetryList_ = 0;
  U32 resyncCount_ = 0;
};

Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataFactory();

// Where the next burst of a resync's sweep resumes: a device of the neighbour directory and,
// in it, an ARP and an IPv6 entry. The defaults (empty, 0.0.0.0, ::) mean from the first.
class ResyncState {
 public:
  ResyncState() = default;
  ResyncState(Kel::String const& arpIntfStatus, Orvan::IpAddr arpEntry, Orvan::Ip6Addr const& neighEntry)
      : arpIntfStatusBookmark_(arpIntfStatus), arpEntryBookmark_(arpEntry), neighEntryBookmark_(neighEntry) {}

  Kel::String const& arpIntfStatusBookmark() const noexcept { return arpIntfStatusBookmark_; }
  void arpIntfStatusBookmarkIs(Kel::String const& name) { arpIntfStatusBookmark_ = name; }
  Orvan::IpAddr arpEntryBookmark() const noexcept { return arpEntryBookmark_; }
  void arpEntryBookmarkIs(Orvan::IpAddr a) noexcept { arpEntryBookmark_ = a; }
  Orvan::Ip6Addr const& neighEntryBookmark() const noexcept { return neighEntryBookmark_; }
  void neighEntryBookmarkIs(Orvan::Ip6Addr const& a) noexcept { neighEntryBookmark_ = a; }

  friend bool operator==(ResyncState const& a, ResyncState const& b) noexcept {
    return a.arpIntfStatusBookmark_ == b.arpIntfStatusBookmark_ && a.arpEntryBookmark_ == b.arpEntryBookmark_ &&
           a.neighEntryBookmark_ == b.neighEntryBookmark_;
  }
  friend bool operator!=(ResyncState const& a, ResyncState const& b) noexcept { return !(a == b); }

 private:
  Kel::String arpIntfStatusBookmark_;
  Orvan::IpAddr arpEntryBookmark_;
  Orvan::Ip6Addr neighEntryBookmark_;
};
// The framework's record text: Value('KernelNetworkInfo::ResyncState', ** {...}).
Kel::String8 valueToStrep(ResyncState const& s);
std::ostream& operator<<(std::ostream& os, ResyncState const& s);

class Manager;

// The resync and cleanup clocks of one Manager, which owns it. Each clock fires once per
// deadline set; +infinity parks it. The delays are plain stores: a deadline already set keeps
// its value.
class ResyncHelperSm : public Kel::PtrInterface {
 public:
  static constexpr Kel::Seconds delayBeforeResyncDefault = 3.0;
  static constexpr Kel::Seconds delayBeforeCleanupDefault = 0.0;

  static Kel::Ptr<ResyncHelperSm> ResyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                   Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                   Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi);

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }
  void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }
  Kel::Ptr<Kel::Clock const> resyncClock() const noexcept;
  Kel::Ptr<Kel::Clock const> cleanupClock() const noexcept;
  // The deadlines set now; +infinity when nothing is scheduled.
  Kel::Seconds resyncClockTimeMin() const noexcept;
  Kel::Seconds cleanupClockTimeMin() const noexcept;
  // Not counted: the Manager owns this object and clears the pointer when it goes.
  Manager* dozi() const noexcept { return dozi_; }
  void doziIs(Manager* m) noexcept { dozi_ = m; }
  Kel::Seconds delayBeforeResync() const noexcept { return delayBeforeResync_; }
  void delayBeforeResyncIs(Kel::Seconds d) noexcept { delayBeforeResync_ = d; }
  Kel::Seconds delayBeforeCleanup() const noexcept { return delayBeforeCleanup_; }
  void delayBeforeCleanupIs(Kel::Seconds d) noexcept { delayBeforeCleanup_ = d; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  void hasNotificationActiveIs(bool active);
  // Retires both clock reactors: nothing fires afterwards.
  void kelDoZombieReactors(bool zombie);

  void doScheduleResync();
  void doCancelScheduledResync();
  void doScheduleCleanup();
  void doCancelScheduledCleanup();
  void handleInitialized();
  // A socket failure of the resync it starts is traced and leaves the next one scheduled.
  void handleResyncTimeout();
  void handleCleanupTimeout();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~ResyncHelperSm() override;

 private:
  class KelClock;
  ResyncHelperSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::Clock const> const& resyncClock,
                 Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi);

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<KelClock> resyncClock_;
  Kel::Ptr<KelClock> cleanupClock_;
  Manager* dozi_;
  Kel::Seconds delayBeforeResync_ = delayBeforeResyncDefault;
  Kel::Seconds delayBeforeCleanup_ = delayBeforeCleanupDefault;
  bool initialized_ = false;
};

// The periodic resync of a Manager that mirrors neighbours: every `periodicResyncTime`
// seconds it schedules a resync unless one runs or is scheduled already.
class PeriodicResyncSm : public Kel::PtrInterface {
 public:
  static Kel::Ptr<PeriodicResyncSm> PeriodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);

  Kel::Ptr<Kel::Clock const> periodicResyncClock() const noexcept;
  Kel::Seconds periodicResyncClockTimeMin() const noexcept;
  Manager* dozi() const noexcept { return dozi_; }
  void doziIs(Manager* m) noexcept { dozi_ = m; }
  U32 periodicResyncTime() const noexcept { return periodicResyncTime_; }
  // Applies from the next re-arming.
  void periodicResyncTimeIs(U32 seconds) noexcept { periodicResyncTime_ = seconds; }

  void hasNotificationActiveIs(bool active);
  void kelDoZombieReactors(bool zombie);
  void handleInitialized();
  void handlePeriodicResyncTimeout();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~PeriodicResyncSm() override;

 private:
  class KelClock;
  PeriodicResyncSm(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);

  Kel::Ptr<KelClock> clock_;
  Manager* dozi_;
  U32 periodicResyncTime_ = 1800;
};

// The mirror of one namespace. Created by managerFactory, which returns only after the first
// dump of the namespace was read; a namespace that does not exist yet (or cannot be entered)
// leaves it without sockets, retrying every `delayBeforeResync`. Dropping it closes its sockets
// and gives its share of the shared counts back; the root and the neighbour directory stay as
// they are, they belong to the caller.
//
// DOZI_RCVBUFSIZE forces the sockets' receive buffers (a whole decimal number of bytes);
// DOZI_DUMP_INTR, set to anything, counts every message as coming from an interrupted dump;
// DOZI_DO_PARTIAL_RESYNC, set to anything, makes a resync reopen the sockets without a dump.
// Such a partial resync never ends: `resyncInProgress` stays true, so the periodic resync
// never schedules another one (the other triggers still do).
class Manager : public Kel::PtrInterface {
 public:
  using Ptr = Kel::Ptr<Manager>;

  enum RequestDumpState : U32 {
    rdsStart = 0,
    rdsCouldSendIpRequest = 1,
    rdsCouldSendNeighborRequest = 2,
    rdsCouldCleanup = 3,
    rdsEnd = 4
  };
  ORVAN_NESTED_ENUM(RequestDumpState, "Manager::RequestDumpState", {"rdsStart", 0}, {"rdsCouldSendIpRequest", 1},
                    {"rdsCouldSendNeighborRequest", 2}, {"rdsCouldCleanup", 3}, {"rdsEnd", 4})

  static constexpr U32 maxNeighborUpdateBurstSizeDefault = 32;
  static constexpr Kel::Seconds serviceNetlinkFdMaxProcessTime = 1.0;

  using InterfaceDuringSyncColl = Kel::HashMap<U32, Kel::Ptr<Interface>>;
  using InterfaceByNameDuringSyncColl = Kel::HashMap<Kel::String8, U32>;

  // Runs the whole start-up, the first dump included, then switches notifications on.
  // Failures to open or bind the sockets other than a missing or unusable namespace, and
  // failures to send or receive, throw Kel::ErrnoException; nothing is left open then.
  static Ptr ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                       Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                       Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName const& netNs);

  Kel::Ptr<Kel::ActivityConfig> const& kelFwkActivity() const noexcept { return config_; }
  void kelFwkActivityIs(Kel::Ptr<Kel::ActivityConfig> const& config);
  Kel::Ptr<Root> const& root() const noexcept { return root_; }
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceName() const noexcept { return neighborDir_; }
  Kel::Ptr<ArpNeighborSharedData> const& arpNeighborSharedData() const noexcept { return sharedData_; }
  Orvan::NamespaceName const& netNs() const noexcept { return netNs_; }

  // What is mirrored. A change starts a synchronous resync inside the call.
  bool neighborInfo() const noexcept { return neighborInfo_; }
  void neighborInfoIs(bool b);
  bool ipInfo() const noexcept { return ipInfo_; }
  void ipInfoIs(bool b);
  bool ip6Info() const noexcept { return ip6Info_; }
  void ip6InfoIs(bool b);

  // Plain stores; increments return the new value. The Manager never resets a counter.
  U32 doneCount() const noexcept { return doneCount_; }
  void doneCountIs(U32 v) noexcept { doneCount_ = v; }
  U32 doneCountInc(U32 n) noexcept { return doneCount_ += n; }
  U32 seq() const noexcept { return seq_; }
  void seqIs(U32 v) noexcept { seq_ = v; }
  U32 seqInc(U32 n) noexcept { return seq_ += n; }
  RequestDumpState requestDumpState() const noexcept { return requestDumpState_; }
  void requestDumpStateIs(RequestDumpState s) noexcept;
  U32 recvBufferSize() const noexcept { return recvBufferSize_; }
  void recvBufferSizeIs(U32 v) noexcept { recvBufferSize_ = v; }
  S32 netlinkSubscriptionSocket() const noexcept { return netlinkSubscriptionSocket_; }
  void netlinkSubscriptionSocketIs(S32 fd) noexcept { netlinkSubscriptionSocket_ = fd; }
  bool skipNetlinkMessageProcessing() const noexcept { return skipNetlinkMessageProcessing_; }
  void skipNetlinkMessageProcessingIs(bool b) noexcept { skipNetlinkMessageProcessing_ = b; }
  bool pretendInterrupted() const noexcept { return pretendInterrupted_; }
  void pretendInterruptedIs(bool b) noexcept { pretendInterrupted_ = b; }
  U32 serviceNetlinkFdYieldCount() const noexcept { return serviceNetlinkFdYieldCount_; }
  void serviceNetlinkFdYieldCountIs(U32 v) noexcept { serviceNetlinkFdYieldCount_ = v; }
  U32 serviceNetlinkFdYieldCountInc(U32 n) noexcept { return serviceNetlinkFdYieldCount_ += n; }
  U32 enobufs() const noexcept { return enobufs_; }
  void enobufsIs(U32 v) noexcept { enobufs_ = v; }
  U32 enobufsInc(U32 n) noexcept { return enobufs_ += n; }
  // Receive failures other than EAGAIN and ENOBUFS; each closed the socket and scheduled a resync.
  U32 recvErrors() const noexcept { return recvErrors_; }
  void recvErrorsIs(U32 v) noexcept { recvErrors_ = v; }
  U32 recvErrorsInc(U32 n) noexcept { return recvErrors_ += n; }
  U32 edumpintrs() const noexcept { return edumpintrs_; }
  void edumpintrsIs(U32 v) noexcept { edumpintrs_ = v; }
  U32 edumpintrsInc(U32 n) noexcept { return edumpintrs_ += n; }
  U32 einvalCount() const noexcept { return einvalCount_; }
  void einvalCountIs(U32 v) noexcept { einvalCount_ = v; }
  U32 enoentCount() const noexcept { return enoentCount_; }
  void enoentCountIs(U32 v) noexcept { enoentCount_ = v; }
  U32 countAddNeighNoNeighborDirByDeviceName() const noexcept { return countAddNeighNoNeighborDir_; }
  void countAddNeighNoNeighborDirByDeviceNameIs(U32 v) noexcept { countAddNeighNoNeighborDir_ = v; }
  U32 countAddNeighNoNeighborDirByDeviceNameInc(U32 n) noexcept { return countAddNeighNoNeighborDir_ += n; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }
  // The receive buffer of an activation: 16384 bytes, more once a longer datagram came.
  size_t recvSize() const noexcept { return recvSize_; }

  // Resync bookkeeping.
  bool resyncInProgress() const noexcept { return resyncInProgress_; }
  void resyncInProgressIs(bool b) noexcept { resyncInProgress_ = b; }
  U32 resyncAttempts() const noexcept { return resyncAttempts_; }
  void resyncAttemptsIs(U32 v) noexcept { resyncAttempts_ = v; }
  ResyncState const& resyncState() const noexcept { return resyncState_; }
  void resyncStateIs(ResyncState const& s) { resyncState_ = s; }
  // Stored neighbour entries one sweep turn removes at most; 0: no limit.
  U32 maxNeighborUpdateBurstSize() const noexcept { return maxNeighborUpdateBurstSize_; }
  void maxNeighborUpdateBurstSizeIs(U32 v) noexcept { maxNeighborUpdateBurstSize_ = v; }

  // The shadow collections of a running resync: what its dump confirmed so far. Empty, and no
  // shadow directory, whenever no resync runs.
  Kel::Ptr<Interface> interfaceDuringSync(U32 ifIndex) const;
  // A null interface removes the entry.
  void interfaceDuringSyncIs(U32 ifIndex, Kel::Ptr<Interface> const& intf);
  Kel::Ptr<Interface> interfaceDuringSyncDel(U32 ifIndex);
  void interfaceDuringSyncDelAll() { interfaceDuringSync_.clear(); }
  U32 interfaceDuringSyncs() const noexcept { return interfaceDuringSync_.size(); }
  InterfaceDuringSyncColl::Iterator interfaceDuringSyncIter() const noexcept { return interfaceDuringSync_.begin(); }
  // 0 for an absent name.
  U32 interfaceByNameDuringSync(Kel::String8 const& name) const;
  void interfaceByNameDuringSyncIs(Kel::String8 const& name, U32 ifIndex);
  U32 interfaceByNameDuringSyncDel(Kel::String8 const& name);
  void interfaceByNameDuringSyncDelAll() { interfaceByNameDuringSync_.clear(); }
  U32 interfaceByNameDuringSyncs() const noexcept { return interfaceByNameDuringSync_.size(); }
  InterfaceByNameDuringSyncColl::Iterator interfaceByNameDuringSyncIter() const noexcept {
    return interfaceByNameDuringSync_.begin();
  }
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceNameDuringSync() const noexcept { return syncNd_; }
  void neighborDirByDeviceNameDuringSyncIs(Kel::Ptr<Arp::NeighborDir> const& dir) { syncNd_ = dir; }

  // The retry directories "arpRetryNd" and "ip6NeighRetryNd", made at start-up, and how many
  // entries wait in each (their shares of the shared retry counts).
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceNamePending() const noexcept { return arpRetryNd_; }
  void neighborDirByDeviceNamePendingIs(Kel::Ptr<Arp::NeighborDir> const& dir) { arpRetryNd_ = dir; }
  Kel::Ptr<Arp::NeighborDir> const& ip6NeighborDirByDeviceNamePending() const noexcept { return ip6RetryNd_; }
  void ip6NeighborDirByDeviceNamePendingIs(Kel::Ptr<Arp::NeighborDir> const& dir) { ip6RetryNd_ = dir; }
  U32 neighborDirNumArpRetryEntry() const noexcept { return numArpRetryEntry_; }
  void neighborDirNumArpRetryEntryIs(U32 v) noexcept { numArpRetryEntry_ = v; }
  U32 neighborDirNumIp6NeighborRetryEntry() const noexcept { return numIp6NeighborRetryEntry_; }
  void neighborDirNumIp6NeighborRetryEntryIs(U32 v) noexcept { numIp6NeighborRetryEntry_ = v; }

  // The clocks. Made by start-up, dropped by the destructor.
  Kel::Ptr<ResyncHelperSm> const& resyncHelperSm() const noexcept { return resyncHelperSm_; }
  // The same clocks and Manager keep the existing one (given `config`); otherwise a new one.
  Kel::Ptr<ResyncHelperSm> resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                            Kel::Ptr<Kel::Clock const> const& resyncClock,
                                            Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi);
  Kel::Ptr<ResyncHelperSm> resyncHelperSmDel();
  Kel::Ptr<PeriodicResyncSm> const& periodicResyncSm() const noexcept { return periodicResyncSm_; }
  Kel::Ptr<PeriodicResyncSm> periodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);
  Kel::Ptr<PeriodicResyncSm> periodicResyncSmDel();

  // The activity reading the current socket ("netlink"); null until sockets were first opened.
  Kel::Ptr<Kel::FileDescriptor> const& netlinkFd() const noexcept { return netlinkFd_; }
  // The first call makes the activity and its reactor, and runs handleNetlinkFdReadable once.
  Kel::Ptr<Kel::FileDescriptor> netlinkFdIs(Kel::Name const& name);
  // Closes the socket read; the activity, its descriptor -1, is returned.
  Kel::Ptr<Kel::FileDescriptor> netlinkFdDel();

  // Switches every reactor of the Manager: descriptor, shared data, clocks.
  void hasNotificationActiveIs(bool active);
  bool hasNotificationActive() const noexcept { return notificationActive_; }
  void kelDoZombieReactors(bool zombie);

  // Start-up and teardown; ManagerIs and the destructor call them.
  void handleInitialized();
  void handleDestruction();
  // A change of what is mirrored: a synchronous resync. Needs initialized().
  void handleInfoChange();

  // Sockets and dumps. doInitializeNetlinkSocket replaces both sockets; a namespace that is
  // missing (ENOENT) or cannot be entered (EINVAL) leaves none open, counted.
  void doInitializeNetlinkSocket(bool requestDump, bool synchronous);
  void adjustRecvBufSize(S32 sock);
  // Needs requestDumpState() == rdsEnd. A synchronous dump reads until its sequence ends.
  void doRequestDump(bool synchronous);
  // One stage further: the next request, the sweep of a resync, or the end. Not from rdsEnd.
  void doRunRequestDumpSm();
  // Reads and handles datagrams for at most maxProcessTime (0: one datagram; +infinity:
  // until none is left). False when it stopped because a resync was triggered or started,
  // or the descriptor was taken away.
  bool doServiceNetlinkFd(Kel::Seconds const& maxProcessTime);
  bool doServiceNetlinkFdOnce();
  bool doServiceNetlinkFdIndefinitely();
  void handleNetlinkFdReadable();
  // The subscription socket becomes the read socket; the dump socket is closed.
  void doSwitchNetlinkSockets();

  // One routing message, by type. The message lies in the receive buffer of the current
  // activation and is valid only for the call.
  void handleNetlinkMessage(nlmsghdr* const& msg);
  void handleNewLinkMessage(nlmsghdr* const& msg);
  void handleDelLinkMessage(nlmsghdr* const& msg);
  void handleAddrMessage(nlmsghdr* const& msg);
  // One family's address message, whatever the switches say.
  void handleIpAddrMessage(nlmsghdr* const& msg);
  void handleIp6AddrMessage(nlmsghdr* const& msg);
  void handleNeighborMessage(nlmsghdr* const& msg);

  // Resynchronisation. doTriggerResync closes the read socket and schedules a resync;
  // doResync starts one now, dropping whatever an earlier one left.
  void doTriggerResync();
  void doResync(bool synchronous);
  // One turn of the sweep after a resync's dump. Needs resyncInProgress().
  void doCleanupOldState();

  // Neighbours. A usable entry of a known interface is updated in place, or stored under the
  // interface's name while the process-wide count of its family is below the shared cap, or
  // else waits in this Manager's retry directory of its family; during a resync the kernel's
  // entries are also recorded in the shadow directory (addToSyncAis). A message shorter than
  // its header or without a whole NDA_DST is traced and ignored. Without shared data adds are
  // traced and ignored and removals touch no count; a count found at 0 stays 0.
  void handleIpNeighborMessage(nlmsghdr* const& msg);
  void handleIp6NeighborMessage(nlmsghdr* const& msg);
  void doAddNeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr,
                          bool permanent, bool addToSyncAis);
  void doAddIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr,
                             Orvan::Ip6Addr const& ipAddr, bool permanent, bool addToSyncAis);
  // A removal frees a place: one waiting entry of this Manager takes it, then every Manager
  // is woken while entries wait anywhere.
  void doRemoveIpNeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr);
  void doRemoveIp6NeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::Ip6Addr const& ipAddr);

  // Asks the kernel to revalidate one neighbour (RTM_NEWNEIGH with NTF_USE, no acknowledgement)
  // on the read socket; an unknown device name sends nothing. A failed send throws
  // Kel::ErrnoException (EBADF while no socket is open), `seq` advanced all the same.
  void doRefreshIpNeighborEntry(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr);
  void doRefreshIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr);

  // The shared entity. Another one is watched from now on, carrying no counts: this Manager
  // takes waiting entries into the room it offers, then resyncs under its caps. Null: none.
  void arpNeighborSharedDataIs(Kel::Ptr<ArpNeighborSharedData> const& data);
  Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataDel();
  // A changed cap: a synchronous resync, unless both caps are 0.
  void handleMaxArpEntriesInNeighborDirByDeviceNameChange();

  // The retry lists. The counters change this Manager's count and the shared one (which is
  // left at 0 rather than wrapping); a Dec beyond the own count is a broken precondition.
  void neighborDirNumArpRetryEntryInc(U32 count);
  void neighborDirNumArpRetryEntryDec(U32 count);
  void neighborDirNumIp6NeighborRetryEntryInc(U32 count);
  void neighborDirNumIp6NeighborRetryEntryDec(U32 count);
  void doDeleteFromArpRetryList(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr);
  void doDeleteFromIp6NeighborRetryList(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr);
  void doDeleteAllArpsFromArpRetryList(Kel::String8 const& deviceName);
  void doDeleteAllEntriesFromIp6NeighborRetryList(Kel::String8 const& deviceName);
  // One waiting entry, the first, gets another try.
  void doProcessArpRetryList();
  void doProcessIp6NeighborRetryList();
  // A wake-up: waiting entries are taken while the shared count is below the cap.
  void handleMaybeDoProcessArpRetryList();
  void handleMaybeDoProcessIp6NeighborRetryList();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~Manager() override;

 private:
  class KelNetlinkFd;
  class KelArpNeighborSharedData;
  // What a handler that starts a resync changes: the outer activation then stops.
  struct ResyncMark {
    U32 attempts;
    int descriptor;
  };

  Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
          Kel::Ptr<Arp::NeighborDir> const& neighborDir, Kel::Ptr<ArpNeighborSharedData> const& sharedData,
          Orvan::NamespaceName const& netNs);
  int readDescriptor() const noexcept { return netlinkFd_ ? netlinkFd_->descriptor() : -1; }
  ResyncMark resyncMark() const noexcept { return {resyncAttempts_, readDescriptor()}; }
  bool resyncStartedSince(ResyncMark const& mark) const noexcept;
  U32 groups() const noexcept;
  // The messages of one received datagram; false when the activation must stop.
  bool handleDatagram(char* data, size_t len, ResyncMark const& mark);
  bool handleControlMessage(nlmsghdr* msg);
  // False when the message was dropped unread, which changes nothing.
  bool dispatchMessage(nlmsghdr* msg);
  bool neighborMessage(nlmsghdr* msg);
  void neighborMessageByFamily(nlmsghdr* msg, ndmsg const* nd);
  void openingFailed(char const* call);
  void sendRequest(unsigned short type, RequestDumpState next);
  // The dump sequence cannot go on: it ends, and a resync follows.
  void abandonDump();
  int closeReadSocket();
  void closeSubscriptionSocket(int closedRead);
  void giveBackSharedCounts();

  // The twins of the neighbour handling, one template per operation over a family's traits
  // (ArpFamily, Ip6Family: types, accessors and texts, in the source).
  struct ArpFamily;
  struct Ip6Family;
  template <class F>
  void handleFamilyNeighborMessage(nlmsghdr* msg);
  template <class F>
  void doAddEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr,
                  bool permanent, bool addToSyncAis);
  template <class F>
  void doRemoveEntry(nlmsghdr* msg, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr);
  template <class F>
  bool waitingHas(Kel::String8 const& deviceName, typename F::Addr const& addr) const;
  template <class F>
  void storedEntryRemoved(char const* check, U32 count = 1);
  // RTM_DELLINK's neighbour steps: the link's status in the directory, and in the shadow.
  void linkNeighborsDel(S32 ifIndex, Kel::String8 const& name);
  void linkShadowNeighborsDel(Kel::String8 const& name);
  template <class F>
  void retryEntryInc(U32 count);
  template <class F>
  void retryEntryDec(U32 count);
  template <class F>
  void doDeleteFromRetryList(Kel::String8 const& deviceName, typename F::Addr const& addr);
  template <class F>
  void doDeleteAllFromRetryList(Kel::String8 const& deviceName);
  template <class F>
  void doProcessRetryList();
  template <class F>
  void handleMaybeDoProcessRetryList();
  template <class F>
  void doRefreshEntry(Kel::String8 const& deviceName, typename F::Addr const& addr);
  // The sweep's steps over the root, the retry lists and the neighbour directory: false when
  // the turn ends there (at its burst limit, or because a resync started meanwhile).
  bool sweepInterfaces(ResyncMark const& mark);
  U64 interfaceVersions() const noexcept;  // the sum of the root's interfaces' change counts
  bool sweepRetryLists(ResyncMark const& mark);
  template <class F>
  bool sweepRetryList(ResyncMark const& mark);
  bool sweepNeighborDir(ResyncState& bookmark, ResyncMark const& mark);
  template <class F>
  bool sweepStoredEntries(Kel::String8 const& name, Arp::ArpIntfStatus& status, Arp::ArpIntfStatus const* shadow,
                          typename F::Iter from, ResyncState& bookmark, U32& burst, ResyncMark const& mark);
  void keptMayBeStale() noexcept { ++sweepEpoch_; }

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<Root> root_;
  Kel::Ptr<Arp::NeighborDir> neighborDir_;
  Kel::Ptr<ArpNeighborSharedData> sharedData_;
  Kel::Ptr<KelArpNeighborSharedData> kelArpNeighborSharedData_;
  // Moved from one shared entity to another: the counts given back at the end were partly
  // counted in the one before.
  bool movedSharedData_ = false;
  // The entries this Manager stored and counted in the shared entity it watches, less those
  // it removed: what its end gives back.
  U32 numArpEntryHeld_ = 0;
  U32 numIp6NeighborEntryHeld_ = 0;
  Orvan::NamespaceName netNs_;
  bool neighborInfo_ = false;
  bool ipInfo_ = false;
  bool ip6Info_ = false;
  U32 doneCount_ = 0;
  U32 seq_ = 0;
  RequestDumpState requestDumpState_ = rdsEnd;
  Kel::Ptr<Kel::FileDescriptor> netlinkFd_;
  Kel::Ptr<KelNetlinkFd> kelNetlinkFd_;
  U32 recvBufferSize_ = 0;
  S32 netlinkSubscriptionSocket_ = -1;
  bool skipNetlinkMessageProcessing_ = false;
  bool pretendInterrupted_ = false;
  U32 serviceNetlinkFdYieldCount_ = 0;
  U32 enobufs_ = 0;
  U32 recvErrors_ = 0;
  U32 edumpintrs_ = 0;
  bool resyncInProgress_ = false;
  InterfaceDuringSyncColl interfaceDuringSync_;
  InterfaceByNameDuringSyncColl interfaceByNameDuringSync_;
  Kel::Ptr<Arp::NeighborDir> syncNd_;
  ResyncState resyncState_;
  U32 resyncAttempts_ = 0;
  U32 maxNeighborUpdateBurstSize_ = maxNeighborUpdateBurstSizeDefault;
  Kel::Ptr<ResyncHelperSm> resyncHelperSm_;
  Kel::Ptr<PeriodicResyncSm> periodicResyncSm_;
  U32 einvalCount_ = 0;
  U32 enoentCount_ = 0;
  U32 countAddNeighNoNeighborDir_ = 0;
  Kel::Ptr<Arp::NeighborDir> arpRetryNd_;
  U32 numArpRetryEntry_ = 0;
  Kel::Ptr<Arp::NeighborDir> ip6RetryNd_;
  U32 numIp6NeighborRetryEntry_ = 0;
  bool initialized_ = false;
  bool notificationActive_ = false;
  // The request whose replies are being read, until its NLMSG_DONE.
  bool dumpOutstanding_ = false;
  U32 dumpSeq_ = 0;
  U64 datagrams_ = 0;  // received, for the synchronous wait
  size_t recvSize_;
  // Rises whenever an entry the sweep keeps may have lost its confirmation: a new waiting
  // entry the shadow directory does not hold, or a removal from the shadow directory. A
  // resumed sweep turn skips what nothing changed behind since the turn before.
  U64 sweepEpoch_ = 0;
  struct LinkSwept {
    Kel::Ptr<Arp::NeighborDir> syncNd;  // the resync whose shadow the root was swept against
    U64 rootVersion = 0;
    U64 interfaceVersions = 0;
    bool operator==(LinkSwept const&) const = default;
  } linkSwept_;
  struct RetrySwept {
    Kel::Ptr<Arp::NeighborDir> syncNd;  // the resync whose shadow the retry lists were swept against
    U64 epoch = 0;
  } retrySwept_;
  // The device a turn stopped in, as it was then.
  struct SweepStop {
    Kel::Ptr<Arp::NeighborDir> syncNd;
    Kel::Ptr<Arp::ArpIntfStatus> status;
    U64 version = 0;
    U64 epoch = 0;
  } sweepStop_;
};

Manager::Ptr managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                            Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                            Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName netNs);

// Drops a resync's shadow collections and bookmark and ends the dump sequence (rdsEnd);
// leaves resyncInProgress, the clocks and the sockets alone.
void clearResyncState(Manager::Ptr const& manager);

}  // namespace KernelNetworkInfo
