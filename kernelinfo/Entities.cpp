// The mirror's replicated entities: interfaces, the root that indexes them, and the neighbour
// caps every Manager of the process shares. Their type names and attribute ids are how readers
// find them, so they are registered when the library loads, before any object exists; the
// setters notify only on a change, so that a dump confirming what is held wakes nobody.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// Types

Kel::TypeInfo const& Interface::typeInfo() {
  // The TypeInfo is built on the first call and never deleted, so the reference stays good during
  // static construction in other files and through process exit. Each name is paired with the id
  // its setter passes to notify, as ifNameIs does with ifNameId, so a new attribute needs its
  // entry here as well as its setter.
  static Kel::TypeInfo const* const info = new Kel::TypeInfo(
      "KernelNetworkInfo::Interface", &Kel::Entity::typeInfo(),
      {{"ifIndex", ifIndexId}, {"ifName", ifNameId}, {"flags", flagsId}, {"mtu", mtuId}, {"addr", addrId},
       {"addr6", addr6Id}, {"addr6flags", addr6flagsId}, {"macAddr", macAddrId}});
  return *info;
}
Kel::TypeInfo const& Interface::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& Root::typeInfo() {
  static Kel::TypeInfo const* const info =
      new Kel::TypeInfo("KernelNetworkInfo::Root", &Kel::Entity::typeInfo(),
                        {{"interface", interfaceId}, {"interfaceByName", interfaceByNameId}});
  return *info;
}
Kel::TypeInfo const& Root::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& ArpNeighborSharedData::typeInfo() {
  // The ids reach notify by another path than in Interface: each Counter carries its own, and
  // countIs passes on c.id. An id listed here therefore has to be the one its Counter holds.
  static Kel::TypeInfo const* const info = new Kel::TypeInfo(
      "KernelNetworkInfo::ArpNeighborSharedData", &Kel::Entity::typeInfo(),
      {{"maxArpEntriesInNeighborDirByDeviceName", maxArpEntriesInNeighborDirByDeviceNameId},
       {"neighborDirNumArpEntry", neighborDirNumArpEntryId},
       {"neighborDirNumArpRetryEntry", neighborDirNumArpRetryEntryId},
       {"maybeDoProcessArpRetryList", maybeDoProcessArpRetryListId},
       {"maxIp6NeighborEntriesInNeighborDirByDeviceName", maxIp6NeighborEntriesInNeighborDirByDeviceNameId},
       {"neighborDirNumIp6NeighborEntry", neighborDirNumIp6NeighborEntryId},
       {"neighborDirNumIp6NeighborRetryEntry", neighborDirNumIp6NeighborRetryEntryId},
       {"maybeDoProcessIp6NeighborRetryList", maybeDoProcessIp6NeighborRetryListId},
       {"resyncCount", resyncCountId}});
  return *info;
}
Kel::TypeInfo const& ArpNeighborSharedData::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& ResyncHelperSm::typeInfo() {
  // No parent type and an empty attribute list: the state machine can be found by its type name,
  // but it offers readers no attributes.
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("KernelNetworkInfo::ResyncHelperSm", nullptr, {});
  return *info;
}
Kel::TypeInfo const& ResyncHelperSm::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& PeriodicResyncSm::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("KernelNetworkInfo::PeriodicResyncSm", nullptr, {});
  return *info;
}
Kel::TypeInfo const& PeriodicResyncSm::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& Manager::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("KernelNetworkInfo::Manager", nullptr, {});
  return *info;
}
Kel::TypeInfo const& Manager::fwkType() const { return typeInfo(); }

namespace {
// Registered when the library is loaded, so that the types are found by name before any
// object exists.
[[maybe_unused]] Kel::TypeInfo const* const registeredTypes[] = {
    &Interface::typeInfo(), &Root::typeInfo(),         &ArpNeighborSharedData::typeInfo(),
    &ResyncHelperSm::typeInfo(), &PeriodicResyncSm::typeInfo(), &Manager::typeInfo()};
}  // namespace

// Interface and Root

Kel::Ptr<Interface> Interface::InterfaceIs(U32 ifIndex) { return new Interface(ifIndex); }

// Changes the name on the interface alone. The Root's name index does not follow, so the caller
// must also call interfaceByNameIs.
void Interface::ifNameIs(Kel::String8 const& name) {
  if (attrIs(ifName_, name)) notify(ifNameId, &NotifieeConst::onIfName);
}
void Interface::flagsIs(U32 flags) {
  if (attrIs(flags_, flags)) notify(flagsId, &NotifieeConst::onFlags);
}
void Interface::mtuIs(U32 mtu) {
  if (attrIs(mtu_, mtu)) notify(mtuId, &NotifieeConst::onMtu);
}
void Interface::macAddrIs(Orvan::EthAddr mac) {
  if (attrIs(macAddr_, mac)) notify(macAddrId, &NotifieeConst::onMacAddr);
}

// The body of a destructor runs before the members are destroyed, so both collections are emptied
// while the Root still has them.
Root::~Root() {
  interface_.delAll();
  interfaceByName_.clearSilently();
}

// The collection gets a maker rather than a finished object, and the index serves both as key and
// as the interface's own ifIndex, so the two agree. The interface is not reachable by name until
// interfaceByNameIs is called for it.
Kel::Ptr<Interface> Root::interfaceIs(U32 ifIndex) {
  return interface_.is(ifIndex, [&] { return Kel::Ptr<Interface>(new Interface(ifIndex)); });
}

// A null interface removes the name. The name is not compared with intf->ifName(), so the caller
// keeps them in step: renaming eth1 to eth5 takes one call with "eth1" and null, and another with
// "eth5" and the interface.
void Root::interfaceByNameIs(Kel::String8 const& name, Kel::Ptr<Interface> const& intf) {
  if (intf)
    interfaceByName_.is(name, intf);
  else
    interfaceByName_.del(name);
}

Kel::Ptr<Root> rootFactory(Kel::Name const& name) { return new Root(name); }

// ArpNeighborSharedData

U32 ArpNeighborSharedData::countIs(Counter& c, U32 v) {
  // The shared path of the counter setters: the Counter brings its value, its attribute id and the
  // handler to call. The value is read again after notify, so if a handler changes the counter
  // meanwhile, the caller gets the newer number.
  if (attrIs(c.value, v)) notify(c.id, c.onChange);
  return c.value;
}

// The wake counter is a signal: its change, not its size, tells notifiees to look at the waiting
// entries. With 3 waiting, wake 7 and count 1 it becomes 8 and they are notified; with 0 waiting
// it stays 7 and nobody is.
void ArpNeighborSharedData::wakeInc(Counter& wake, Counter const& waiting, U32 count, char const* signature,
                                    char const* waitingText, char const* wakeText) {
  // Traced before the test, so a call that wakes nobody shows up too, and the wake value printed
  // is the old one.
  KNI_TRACE(8, signature << waitingText << waiting.value << wakeText << wake.value);
  if (waiting.value != 0) countIs(wake, wake.value + count);
}

// Stores the cap without comparing it to numArpEntry_: lowering it below the current count removes
// nothing here, and raising it does not itself bump the wake counter.
void ArpNeighborSharedData::maxArpEntriesInNeighborDirByDeviceNameIs(U32 v) { countIs(maxArpEntries_, v); }
void ArpNeighborSharedData::neighborDirNumArpEntryIs(U32 v) { countIs(numArpEntry_, v); }
U32 ArpNeighborSharedData::neighborDirNumArpEntryInc(U32 count) {
  return countIs(numArpEntry_, numArpEntry_.value + count);
}
U32 ArpNeighborSharedData::neighborDirNumArpEntryDec(U32 count) {
  // The count must not exceed what is held: the arithmetic is unsigned, so 0 - 1 would give
  // 4294967295, not a negative number.
  return countIs(numArpEntry_, numArpEntry_.value - count);
}
void ArpNeighborSharedData::neighborDirNumArpRetryEntryIs(U32 v) { countIs(numArpRetryEntry_, v); }
// This is the number wakeInc tests, so waiting entries must be counted here before a wake for them
// has any effect.
U32 ArpNeighborSharedData::neighborDirNumArpRetryEntryInc(U32 count) {
  return countIs(numArpRetryEntry_, numArpRetryEntry_.value + count);
}
U32 ArpNeighborSharedData::neighborDirNumArpRetryEntryDec(U32 count) {
  return countIs(numArpRetryEntry_, numArpRetryEntry_.value - count);
}
// Sets the wake counter directly, without the test for waiting entries that the Inc form makes.
void ArpNeighborSharedData::maybeDoProcessArpRetryListIs(U32 v) { countIs(maybeDoProcessArpRetryList_, v); }
void ArpNeighborSharedData::maybeDoProcessArpRetryListInc(U32 count) {
  // The signature is passed as text so that the trace names this method and not the shared helper.
  wakeInc(maybeDoProcessArpRetryList_, numArpRetryEntry_, count,
          "void KernelNetworkInfo::ArpNeighborSharedData::maybeDoProcessArpRetryListInc(U32)",
          "  neighborDirNumArpRetryEntry ", ", maybeDoProcessArpRetryList: ");
}

void ArpNeighborSharedData::maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(U32 v) {
  countIs(maxIp6NeighborEntries_, v);
}
void ArpNeighborSharedData::neighborDirNumIp6NeighborEntryIs(U32 v) { countIs(numIp6NeighborEntry_, v); }
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborEntryInc(U32 count) {
  return countIs(numIp6NeighborEntry_, numIp6NeighborEntry_.value + count);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborEntryDec(U32 count) {
  return countIs(numIp6NeighborEntry_, numIp6NeighborEntry_.value - count);
}
void ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryIs(U32 v) { countIs(numIp6NeighborRetryEntry_, v); }
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryInc(U32 count) {
  return countIs(numIp6NeighborRetryEntry_, numIp6NeighborRetryEntry_.value + count);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryDec(U32 count) {
  // As with the ARP count, taking off more than is held wraps round; a wrapped count is not 0, so
  // wakeInc would go on waking with nothing waiting.
  return countIs(numIp6NeighborRetryEntry_, numIp6NeighborRetryEntry_.value - count);
}
void ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListIs(U32 v) {
  countIs(maybeDoProcessIp6NeighborRetryList_, v);
}
void ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListInc(U32 count) {
  // Tests the IPv6 waiting count alone, so waiting ARP entries do not cause an IPv6 wake.
  wakeInc(maybeDoProcessIp6NeighborRetryList_, numIp6NeighborRetryEntry_, count,
          "void KernelNetworkInfo::ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListInc(U32)",
          "  neighborDirNumIp6NeighborRetryEntry ", ", maybeDoProcessIp6NeighborRetryList: ");
}

void ArpNeighborSharedData::resyncCountIs(U32 v) { countIs(resyncCount_, v); }
U32 ArpNeighborSharedData::resyncCountInc(U32 count) { return countIs(resyncCount_, resyncCount_.value + count); }

Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataFactory() { return new ArpNeighborSharedData; }

// ResyncState

Kel::String8 valueToStrep(ResyncState const& s) {
  return Kel::ValueText("KernelNetworkInfo::ResyncState")
      .field("arpIntfStatusBookmark", s.arpIntfStatusBookmark())
      .field("arpEntryBookmark", s.arpEntryBookmark())
      .field("neighEntryBookmark", s.neighEntryBookmark())
      .str();
}
// Goes through valueToStrep, so streamed and converted text stay the same when a field is added
// there.
std::ostream& operator<<(std::ostream& os, ResyncState const& s) { return os << valueToStrep(s); }

}  // namespace KernelNetworkInfo
