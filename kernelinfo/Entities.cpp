// The mirror's replicated entities: interfaces, the root that indexes them, and the neighbour
// caps every Manager of the process shares. Their type names and attribute ids are how readers
// find them, so they are registered when the library loads, before any object exists; the
// setters notify only on a change, so that a dump confirming what is held wakes nobody.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// Types

Kel::TypeInfo const& Interface::typeInfo() {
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

Root::~Root() {
  interface_.delAll();
  interfaceByName_.clearSilently();
}

Kel::Ptr<Interface> Root::interfaceIs(U32 ifIndex) {
  return interface_.is(ifIndex, [&] { return Kel::Ptr<Interface>(new Interface(ifIndex)); });
}

void Root::interfaceByNameIs(Kel::String8 const& name, Kel::Ptr<Interface> const& intf) {
  if (intf)
    interfaceByName_.is(name, intf);
  else
    interfaceByName_.del(name);
}

Kel::Ptr<Root> rootFactory(Kel::Name const& name) { return new Root(name); }

// ArpNeighborSharedData

U32 ArpNeighborSharedData::countIs(U32& field, U32 v, AttrId id, Callback cb) {
  if (attrIs(field, v)) notify(id, cb);
  return field;
}

void ArpNeighborSharedData::maxArpEntriesInNeighborDirByDeviceNameIs(U32 v) {
  countIs(maxArpEntries_, v, maxArpEntriesInNeighborDirByDeviceNameId,
          &NotifieeConst::onMaxArpEntriesInNeighborDirByDeviceName);
}
void ArpNeighborSharedData::neighborDirNumArpEntryIs(U32 v) {
  countIs(numArpEntry_, v, neighborDirNumArpEntryId, &NotifieeConst::onNeighborDirNumArpEntry);
}
U32 ArpNeighborSharedData::neighborDirNumArpEntryInc(U32 count) {
  return countIs(numArpEntry_, numArpEntry_ + count, neighborDirNumArpEntryId, &NotifieeConst::onNeighborDirNumArpEntry);
}
U32 ArpNeighborSharedData::neighborDirNumArpEntryDec(U32 count) {
  return countIs(numArpEntry_, numArpEntry_ - count, neighborDirNumArpEntryId, &NotifieeConst::onNeighborDirNumArpEntry);
}
void ArpNeighborSharedData::neighborDirNumArpRetryEntryIs(U32 v) {
  countIs(numArpRetryEntry_, v, neighborDirNumArpRetryEntryId, &NotifieeConst::onNeighborDirNumArpRetryEntry);
}
U32 ArpNeighborSharedData::neighborDirNumArpRetryEntryInc(U32 count) {
  return countIs(numArpRetryEntry_, numArpRetryEntry_ + count, neighborDirNumArpRetryEntryId,
                 &NotifieeConst::onNeighborDirNumArpRetryEntry);
}
U32 ArpNeighborSharedData::neighborDirNumArpRetryEntryDec(U32 count) {
  return countIs(numArpRetryEntry_, numArpRetryEntry_ - count, neighborDirNumArpRetryEntryId,
                 &NotifieeConst::onNeighborDirNumArpRetryEntry);
}
void ArpNeighborSharedData::maybeDoProcessArpRetryListIs(U32 v) {
  countIs(maybeDoProcessArpRetryList_, v, maybeDoProcessArpRetryListId, &NotifieeConst::onMaybeDoProcessArpRetryList);
}
void ArpNeighborSharedData::maybeDoProcessArpRetryListInc(U32 count) {
  KNI_TRACE(8, "void KernelNetworkInfo::ArpNeighborSharedData::maybeDoProcessArpRetryListInc(U32)"
                   << "  neighborDirNumArpRetryEntry " << numArpRetryEntry_ << ", maybeDoProcessArpRetryList: "
                   << maybeDoProcessArpRetryList_);
  if (numArpRetryEntry_ != 0) maybeDoProcessArpRetryListIs(maybeDoProcessArpRetryList_ + count);
}

void ArpNeighborSharedData::maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(U32 v) {
  countIs(maxIp6NeighborEntries_, v, maxIp6NeighborEntriesInNeighborDirByDeviceNameId,
          &NotifieeConst::onMaxIp6NeighborEntriesInNeighborDirByDeviceName);
}
void ArpNeighborSharedData::neighborDirNumIp6NeighborEntryIs(U32 v) {
  countIs(numIp6NeighborEntry_, v, neighborDirNumIp6NeighborEntryId, &NotifieeConst::onNeighborDirNumIp6NeighborEntry);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborEntryInc(U32 count) {
  return countIs(numIp6NeighborEntry_, numIp6NeighborEntry_ + count, neighborDirNumIp6NeighborEntryId,
                 &NotifieeConst::onNeighborDirNumIp6NeighborEntry);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborEntryDec(U32 count) {
  return countIs(numIp6NeighborEntry_, numIp6NeighborEntry_ - count, neighborDirNumIp6NeighborEntryId,
                 &NotifieeConst::onNeighborDirNumIp6NeighborEntry);
}
void ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryIs(U32 v) {
  countIs(numIp6NeighborRetryEntry_, v, neighborDirNumIp6NeighborRetryEntryId,
          &NotifieeConst::onNeighborDirNumIp6NeighborRetryEntry);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryInc(U32 count) {
  return countIs(numIp6NeighborRetryEntry_, numIp6NeighborRetryEntry_ + count, neighborDirNumIp6NeighborRetryEntryId,
                 &NotifieeConst::onNeighborDirNumIp6NeighborRetryEntry);
}
U32 ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryDec(U32 count) {
  return countIs(numIp6NeighborRetryEntry_, numIp6NeighborRetryEntry_ - count, neighborDirNumIp6NeighborRetryEntryId,
                 &NotifieeConst::onNeighborDirNumIp6NeighborRetryEntry);
}
void ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListIs(U32 v) {
  countIs(maybeDoProcessIp6NeighborRetryList_, v, maybeDoProcessIp6NeighborRetryListId,
          &NotifieeConst::onMaybeDoProcessIp6NeighborRetryList);
}
void ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListInc(U32 count) {
  KNI_TRACE(8, "void KernelNetworkInfo::ArpNeighborSharedData::maybeDoProcessIp6NeighborRetryListInc(U32)"
                   << "  neighborDirNumIp6NeighborRetryEntry " << numIp6NeighborRetryEntry_
                   << ", maybeDoProcessIp6NeighborRetryList: " << maybeDoProcessIp6NeighborRetryList_);
  if (numIp6NeighborRetryEntry_ != 0) maybeDoProcessIp6NeighborRetryListIs(maybeDoProcessIp6NeighborRetryList_ + count);
}

void ArpNeighborSharedData::resyncCountIs(U32 v) { countIs(resyncCount_, v, resyncCountId, &NotifieeConst::onResyncCount); }
U32 ArpNeighborSharedData::resyncCountInc(U32 count) {
  return countIs(resyncCount_, resyncCount_ + count, resyncCountId, &NotifieeConst::onResyncCount);
}

Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataFactory() { return new ArpNeighborSharedData; }

// ResyncState

Kel::String8 valueToStrep(ResyncState const& s) {
  return Kel::ValueText("KernelNetworkInfo::ResyncState")
      .field("arpIntfStatusBookmark", s.arpIntfStatusBookmark())
      .field("arpEntryBookmark", s.arpEntryBookmark())
      .field("neighEntryBookmark", s.neighEntryBookmark())
      .str();
}
std::ostream& operator<<(std::ostream& os, ResyncState const& s) { return os << valueToStrep(s); }

}  // namespace KernelNetworkInfo
